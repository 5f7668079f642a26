// Type declarations of the ES module entry (index.mjs): those of index.d.ts,
// which is where they are written, as named exports, and the whole module as
// the default export.
import diagnostics from './index.js';

export * from './index.js';
export default diagnostics;
