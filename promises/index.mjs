// ES module entry of kovren-js/promises: the same functions as index.js, as
// named exports and, whole, as the default export. index.js is loaded through
// require, as the package root's index.mjs loads its index.js: an import
// would leave the file's format to the runtime, and Deno takes a .js file
// outside node_modules (a linked package, a checkout) for CommonJS only by
// the "type" of package.json or when told --unstable-detect-cjs.
import { createRequire } from 'node:module';

const promises = createRequire(import.meta.url)('./index.js');

export const { assignTask, directCall, subscribeInfo, subscribeData } = promises;
export default promises;
