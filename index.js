'use strict';
// Loads the built addon.
//
// By default that is <package>/build/Release/addon.node. KOVREN_JS_BUILD_DIR
// names another build folder (for example one linked against the product's
// own libraries); then only <dir>/Release/addon.node and <dir>/addon.node are
// tried, so a wrong folder is reported instead of quietly loading the default
// build. When nothing loads, the error names every path tried and why it
// failed, including a library the addon links against that cannot be found.
const fs = require('fs');
const path = require('path');

function candidates() {
  const dir = process.env.KOVREN_JS_BUILD_DIR;
  if (dir) {
    const d = path.resolve(dir);
    return {
      from: `KOVREN_JS_BUILD_DIR=${dir}`,
      files: [path.join(d, 'Release', 'addon.node'), path.join(d, 'addon.node')],
    };
  }
  return { from: 'the default build folder', files: [path.join(__dirname, 'build', 'Release', 'addon.node')] };
}

// Why loading an existing addon file failed, in one line. A dlopen failure
// for a missing dependency reads "libX.so: cannot open shared object file:
// No such file or directory"; name that library plainly.
function reason(file, err) {
  let text = String(err && err.message).split('\n')[0];
  if (text.startsWith(`${file}: `)) text = text.slice(file.length + 2);
  const missing = /([^\s:/]+\.so[^\s:]*): cannot open shared object file(?:: (.*))?/.exec(text);
  if (missing) {
    return `a library it links against cannot be loaded: ${missing[1]} (cannot open shared object file` +
      `${missing[2] ? `: ${missing[2]}` : ''})`;
  }
  return text;
}

// Node and Bun mark a failed dlopen with ERR_DLOPEN_FAILED; Deno throws an
// error without a code, the loader's text followed by "\n  path: <file>".
function dlopenFailed(file, err) {
  if (!err) return false;
  return err.code === 'ERR_DLOPEN_FAILED' ||
    (err.code === undefined && String(err.message).endsWith(`\n  path: ${file}`));
}

function load() {
  const { from, files } = candidates();
  const tried = [];
  for (const file of files) {
    if (!fs.existsSync(file)) {
      tried.push(`${file}: not found`);
      continue;
    }
    try {
      return require(file);
    } catch (err) {
      // Only a failure to load the shared object is explained here; an error
      // raised while the addon initialises is the addon's own and goes on.
      if (!dlopenFailed(file, err)) throw err;
      tried.push(`${file}: ${reason(file, err)}`);
    }
  }
  const e = new Error(`kovren-js: could not load the native addon from ${from}; tried:\n  ${tried.join('\n  ')}\n` +
    'Build it with "npm rebuild kovren-js" (in a checkout of this package: "node scripts/build.js"), ' +
    'or set KOVREN_JS_BUILD_DIR to a build folder.');
  e.code = 'KOVREN_JS_LOAD_FAILED';
  e.tried = files.slice();
  throw e;
}

module.exports = load();
