'use strict';
// The system packages the native build needs: check() names what is missing
// with the exact command to get it and never changes the system (it runs on
// every install, also as someone's dependency); install() runs apt-get for
// what is missing and is called only by the project's own `npm start` and CI.
// Headers are looked for by asking the compiler the build will use (CXX, else
// c++ or g++) to preprocess a one-line file with the build's flags, so a
// header it finds anywhere (its own folders, CPATH, CPLUS_INCLUDE_PATH)
// counts, and one it cannot find does not.
//
//   node scripts/setup.js [--tests] [--install]
const { spawnSync } = require('child_process');

function hasCommand(name) {
  return spawnSync('sh', ['-c', `command -v "$0"`, name], { stdio: 'ignore' }).status === 0;
}

// The compiler cmake picks: CXX when set (its first word is the command),
// else c++, else g++.
function compiler() {
  if (process.env.CXX) return process.env.CXX;
  return ['c++', 'g++'].find(hasCommand) || 'g++';
}

// The flags of the build that decide what an #include finds or means.
const BUILD_FLAGS = ['-std=c++17', '-DFMT_HEADER_ONLY=1'];

function compiles(source) {
  const [cmd, ...pre] = compiler().trim().split(/\s+/);
  const r = spawnSync(cmd, [...pre, ...BUILD_FLAGS, '-E', '-x', 'c++', '-', '-o', '/dev/null'],
    { input: `${source}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
  return r.status === 0;
}

const BUILD_NEEDS = [
  { what: 'cmake', pkg: 'cmake', ok: () => hasCommand('cmake') },
  { what: 'a C++ compiler (g++)', pkg: 'g++', ok: () => hasCommand(compiler().trim().split(/\s+/)[0]) },
  { what: 'make (or ninja)', pkg: 'make', ok: () => hasCommand('make') || hasCommand('ninja') },
  { what: 'the fmt headers', pkg: 'libfmt-dev', ok: () => compiles('#include <fmt/format.h>') },
  { what: 'the nlohmann json headers', pkg: 'nlohmann-json3-dev', ok: () => compiles('#include <nlohmann/json.hpp>') },
];
// The project's own build adds the native tests.
const TEST_NEEDS = [
  { what: 'the GoogleTest headers', pkg: 'libgtest-dev', ok: () => compiles('#include <gtest/gtest.h>') },
];

const isRoot = () => typeof process.getuid === 'function' && process.getuid() === 0;

function missing({ withTests = false } = {}) {
  return (withTests ? BUILD_NEEDS.concat(TEST_NEEDS) : BUILD_NEEDS).filter((n) => !n.ok());
}

function installCommand(needs) {
  return `${isRoot() ? '' : 'sudo '}apt-get install -y ${needs.map((n) => n.pkg).join(' ')}`;
}

// Stops the process with one plain message when something is missing.
function check(opts) {
  const m = missing(opts);
  if (m.length === 0) return;
  console.error(`kovren-js: cannot build the native addon; missing: ${m.map((n) => `${n.what} (${n.pkg})`).join(', ')}\n` +
    `Install with: ${installCommand(m)}`);
  process.exit(1);
}

// Installs what is missing as root; otherwise stops as check() does.
function install(opts) {
  const m = missing(opts);
  if (m.length === 0) return;
  if (!isRoot() || !hasCommand('apt-get')) check(opts);
  console.log(`kovren-js: installing ${m.map((n) => n.pkg).join(', ')} with apt-get`);
  for (const args of [['update', '-qq'], ['install', '-y', '-qq', ...m.map((n) => n.pkg)]]) {
    const r = spawnSync('apt-get', args, {
      stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
    });
    if (r.status !== 0) {
      console.error(`kovren-js: "apt-get ${args.join(' ')}" failed (${r.error ? r.error.message : `exit ${r.status}`}); ` +
        `install by hand: ${installCommand(m)}`);
      process.exit(1);
    }
  }
  check(opts);
}

module.exports = { check, install, missing };

if (require.main === module) {
  const opts = { withTests: process.argv.includes('--tests') };
  if (process.argv.includes('--install')) install(opts);
  else check(opts);
}
