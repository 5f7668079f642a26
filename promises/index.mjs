// ES module entry of kovren-js/promises: the same functions as index.js, as
// named exports and, whole, as the default export. index.js is loaded through
// require, as the package root's index.mjs loads its index.js: an import of a
// CommonJS file takes a runtime's guess at its format, and Deno, outside a
// node_modules folder (a linked package, a checkout), reads a .js file as an
// ES module unless told --unstable-detect-cjs.
import { createRequire } from 'node:module';

const promises = createRequire(import.meta.url)('./index.js');

export const { assignTask, directCall, subscribeInfo, subscribeData } = promises;
export default promises;
