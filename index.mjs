// ES module entry: the same addon as index.js (one load per environment),
// with its five exports as named exports and the whole module as default.
// Node cannot see the names of a CommonJS module whose exports are set at
// run time, so they are listed here. index.js is loaded through require
// rather than imported: Node 20's loader reports a CommonJS module that
// throws while it is imported as uncaught even when the import is caught.
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const { Version, GetKernel, GetCreate, Kernel, Create } = addon;
export default addon;
