'use strict';
// The whole test run: build, native tests (ctest), then the script tests
// (node --test). Extra suites (sanitizer builds, stress runs) hang off the
// same list so `npm test` stays the one command.
//
//   node scripts/test.js                        everything
//   node scripts/test.js --script-tests [--node=PATH] [--build-dir=DIR] [FILE...]
//     only the script tests, over an existing build (build/ or DIR), run by
//     the given node binary (CI runs them so on each Node version it names);
//     FILE... picks test files (default: all of test/js)
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..');

function arg(name) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : undefined;
}

function run(title, cmd, args, env = {}) {
  console.log(`\n=== ${title}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, env: { ...process.env, ...env } });
  if (r.status !== 0) {
    console.error(`${title}: failed (${r.status === null ? r.signal : `exit ${r.status}`})`);
    process.exit(1);
  }
}

function scriptTests(dir) {
  const picked = process.argv.slice(2).filter((a) => !a.startsWith('--'));
  if (picked.length) return picked;
  return fs.readdirSync(path.join(root, dir))
    .filter((f) => f.endsWith('.test.js'))
    .sort()
    .map((f) => path.join(dir, f));
}

const scriptsOnly = process.argv.includes('--script-tests');
const node = arg('node') ? path.resolve(arg('node')) : process.execPath;
const buildDir = scriptsOnly
  ? path.resolve(root, arg('build-dir') || process.env.KOVREN_JS_BUILD_DIR || 'build')
  : require('./build').build();
if (!scriptsOnly) run('native tests', 'ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '4']);
run(`script tests (node ${spawnSync(node, ['--version'], { encoding: 'utf8' }).stdout.trim()})`,
  node, [path.join('test', 'run_files.js'), ...scriptTests('test/js')], { KOVREN_JS_BUILD_DIR: buildDir });

const extra = path.join(root, 'test', 'extra.js');
if (!scriptsOnly && fs.existsSync(extra)) run('extra suites', process.execPath, [extra]);
