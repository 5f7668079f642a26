'use strict';
// Makes sure the system packages the native build needs are present. As root
// it installs what is missing with apt-get; otherwise it stops and prints the
// exact command to run.
const fs = require('fs');
const { execFileSync, spawnSync } = require('child_process');

function hasCommand(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

const BUILD_NEEDS = [
  { pkg: 'cmake', ok: () => hasCommand('cmake') },
  { pkg: 'g++', ok: () => hasCommand('g++') || hasCommand('c++') },
  { pkg: 'make', ok: () => hasCommand('make') },
  { pkg: 'libfmt-dev', ok: () => fs.existsSync('/usr/include/fmt/format.h') },
  { pkg: 'nlohmann-json3-dev', ok: () => fs.existsSync('/usr/include/nlohmann/json.hpp') },
];
const TEST_NEEDS = [
  { pkg: 'libgtest-dev', ok: () => fs.existsSync('/usr/include/gtest/gtest.h') },
  { pkg: 'valgrind', ok: () => hasCommand('valgrind') },
];

function ensure({ withTests = false } = {}) {
  const needs = withTests ? BUILD_NEEDS.concat(TEST_NEEDS) : BUILD_NEEDS;
  const missing = needs.filter((n) => !n.ok()).map((n) => n.pkg);
  if (missing.length === 0) return;
  const cmd = `apt-get install -y ${missing.join(' ')}`;
  if (typeof process.getuid === 'function' && process.getuid() === 0 && hasCommand('apt-get')) {
    console.log(`kovren-js: installing ${missing.join(', ')}`);
    execFileSync('sh', ['-c', `apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive ${cmd} >/dev/null`], { stdio: 'inherit' });
    return;
  }
  console.error(`kovren-js: missing system packages: ${missing.join(', ')}\nRun: sudo ${cmd}`);
  process.exit(1);
}

module.exports = { ensure };

if (require.main === module) ensure({ withTests: process.argv.includes('--tests') });
