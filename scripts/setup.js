'use strict';
// The system packages the native build needs: check() names what is missing
// with the exact command to get it and never changes the system (it runs on
// every install, also as someone's dependency); install() runs apt-get for
// what is missing and is called only by the project's own `npm start` and CI.
//
//   node scripts/setup.js [--tests] [--install]
const fs = require('fs');
const { spawnSync } = require('child_process');

function hasCommand(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

const BUILD_NEEDS = [
  { what: 'cmake', pkg: 'cmake', ok: () => hasCommand('cmake') },
  { what: 'a C++ compiler (g++)', pkg: 'g++', ok: () => hasCommand('g++') || hasCommand('c++') },
  { what: 'make (or ninja)', pkg: 'make', ok: () => hasCommand('make') || hasCommand('ninja') },
  { what: 'the fmt headers', pkg: 'libfmt-dev', ok: () => fs.existsSync('/usr/include/fmt/format.h') },
  { what: 'the nlohmann json headers', pkg: 'nlohmann-json3-dev', ok: () => fs.existsSync('/usr/include/nlohmann/json.hpp') },
];
// The project's own build adds the native tests.
const TEST_NEEDS = [
  { what: 'the GoogleTest headers', pkg: 'libgtest-dev', ok: () => fs.existsSync('/usr/include/gtest/gtest.h') },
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
