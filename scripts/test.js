'use strict';
// The whole test run: build, native tests (ctest), then the script tests
// (node --test). Extra suites (sanitizer builds, stress runs) hang off the
// same list so `npm test` stays the one command.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { build } = require('./build');

const root = path.resolve(__dirname, '..');

function run(title, cmd, args, env = {}) {
  console.log(`\n=== ${title}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, env: { ...process.env, ...env } });
  if (r.status !== 0) {
    console.error(`${title}: failed (${r.status === null ? r.signal : `exit ${r.status}`})`);
    process.exit(1);
  }
}

function scriptTests(dir) {
  return fs.readdirSync(path.join(root, dir))
    .filter((f) => f.endsWith('.test.js'))
    .sort()
    .map((f) => path.join(dir, f));
}

const buildDir = build();
run('native tests', 'ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '4']);
run('script tests', process.execPath, [path.join('test', 'run_files.js'), ...scriptTests('test/js')], { KOVREN_JS_BUILD_DIR: buildDir });

const extra = path.join(root, 'test', 'extra.js');
if (fs.existsSync(extra)) run('extra suites', process.execPath, [extra]);
