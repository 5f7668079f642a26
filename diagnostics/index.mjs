// ES module entry of kovren-js/diagnostics: the same function as index.js,
// as a named export and, in its module object, as the default export. It
// is loaded through require, as the package root's entry loads the addon.
import { createRequire } from 'node:module';

const diagnostics = createRequire(import.meta.url)('./index.js');

export const { outstandingWork } = diagnostics;
export default diagnostics;
