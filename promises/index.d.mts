// Type declarations of the ES module entry of kovren-js/promises
// (index.mjs): those of index.d.ts, which is where they are written, as named
// exports, and the whole module as the default export.
import promises from './index.js';

export * from './index.js';
export default promises;
