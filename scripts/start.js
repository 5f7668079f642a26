'use strict';
// `npm start`: installs what is missing (npm packages, system packages),
// builds, and runs the demo.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..');

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...opts });
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

if (!fs.existsSync(path.join(root, 'node_modules', 'node-addon-api'))) {
  // Its install step builds the addon as well.
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  run(npm, ['install', '--no-audit', '--no-fund']);
} else {
  require('./build').build();
}
run(process.execPath, [path.join(root, 'examples', 'demo.js')]);
