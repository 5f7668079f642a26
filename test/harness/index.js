'use strict';
// Loads the test harness addon from the same build folder as the addon
// (KOVREN_JS_BUILD_DIR, or build/ at the repository root).
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.KOVREN_JS_BUILD_DIR
  ? path.resolve(process.env.KOVREN_JS_BUILD_DIR)
  : path.join(root, 'build');

module.exports = require(path.join(buildDir, 'Release', 'harness.node'));
