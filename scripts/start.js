'use strict';
// `npm start`, the project's own set-up: installs the system packages the
// build needs (apt-get, as root; otherwise it prints the command), then the
// npm packages (whose install step builds the addon) or, when they are
// there, builds; then runs the demo. Only this and CI change the system.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { install } = require('./setup');

const root = path.resolve(__dirname, '..');

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...opts });
  if (r.status !== 0) {
    console.error(`kovren-js: "${path.basename(cmd)} ${args.join(' ')}" failed (${r.error ? r.error.message : `exit ${r.status}`})`);
    process.exit(1);
  }
}

install({ withTests: fs.existsSync(path.join(root, 'test', 'native_libs', 'CMakeLists.txt')) });
if (!fs.existsSync(path.join(root, 'node_modules', 'cmake-js'))) {
  run(process.platform === 'win32' ? 'npm.cmd' : 'npm', ['install', '--no-audit', '--no-fund']);
} else {
  require('./build').build();
}
run(process.execPath, [path.join(root, 'examples', 'demo.js')]);
