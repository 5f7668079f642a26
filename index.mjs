// ES module entry: the same addon as index.js (one load per environment),
// with its five exports as named exports and the whole module as default.
// Node cannot see the names of a CommonJS module whose exports are set at
// run time, so they are listed here.
import addon from './index.js';

export const { Version, GetKernel, GetCreate, Kernel, Create } = addon;
export default addon;
