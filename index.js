'use strict';
// Loads the built addon. KOVREN_JS_BUILD_DIR names another build folder (for
// example one linked against the product's own libraries).
const path = require('path');

function candidates() {
  const dirs = [];
  if (process.env.KOVREN_JS_BUILD_DIR) {
    const d = path.resolve(process.env.KOVREN_JS_BUILD_DIR);
    dirs.push(path.join(d, 'Release', 'addon.node'), path.join(d, 'addon.node'));
  }
  dirs.push(path.join(__dirname, 'build', 'Release', 'addon.node'));
  return dirs;
}

function load() {
  const tried = [];
  for (const file of candidates()) {
    try {
      return require(file);
    } catch (err) {
      const missingSelf = err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(file);
      if (!missingSelf && !(err && /cannot open shared object file/.test(String(err.message)))) throw err;
      tried.push(`${file}: ${String(err.message).split('\n')[0]}`);
    }
  }
  const e = new Error(`kovren-js: could not load the native addon; tried:\n  ${tried.join('\n  ')}\n` +
    'Build it with "npm run build" (or set KOVREN_JS_BUILD_DIR to a build folder).');
  e.code = 'KOVREN_JS_LOAD_FAILED';
  throw e;
}

module.exports = load();
