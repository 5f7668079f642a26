'use strict';
// Builds the addon with cmake-js (a dependency; the Node-API headers come from
// node-api-headers, so nothing is downloaded). It never changes the system:
// a missing tool or package stops it with the command that gets it.
//
// In the project's own checkout it builds everything: the local library
// builds, the addon, the test harness, the native tests and the benchmark
// baseline. Installed as a dependency (no test/ folder), or built against the
// real libraries, it builds the addon and what it links only.
//
//   node scripts/build.js [--sanitize=address|thread] [--build-dir=DIR]
//                         [--kernel-lib=PATH --plugin-lib=PATH]
//                         [--kernel-include=DIR --plugin-include=DIR] [--no-tests]
// The library and header options can also come from KOVREN_KERNEL_LIBRARY,
// KOVREN_PLUGIN_LIBRARY, KOVREN_KERNEL_INCLUDE_DIR, KOVREN_PLUGIN_INCLUDE_DIR.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { check } = require('./setup');

const root = path.resolve(__dirname, '..');

function arg(name) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : undefined;
}

function option(name, envName) {
  const v = arg(name) || process.env[envName] || '';
  return v && path.resolve(v);
}

function cmakeJs() {
  for (const pkg of ['cmake-js', 'node-addon-api', 'node-api-headers']) {
    try {
      require.resolve(`${pkg}/package.json`, { paths: [root] });
    } catch (_) {
      console.error(`kovren-js: the npm package ${pkg} is missing; run "npm install" in ${root}`);
      process.exit(1);
    }
  }
  return require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
}

function run(args) {
  const r = spawnSync(process.execPath, [cmakeJs(), ...args], { stdio: 'inherit', cwd: root });
  if (r.status !== 0) {
    console.error(`kovren-js: the build failed (cmake-js ${args[0]}: ${r.error ? r.error.message : `exit ${r.status}`}); the output above says why`);
    process.exit(1);
  }
}

// A folder configured before keeps its generator (cmake refuses to switch);
// a new one gets cmake-js's choice, ninja when it is there.
function keptGenerator(buildDir) {
  let cache = '';
  try { cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8'); } catch (_) { return []; }
  const m = /^CMAKE_GENERATOR:INTERNAL=(.+)$/m.exec(cache);
  return m ? ['--generator', m[1]] : [];
}

function build() {
  const sanitize = arg('sanitize') || '';
  const kernelLib = option('kernel-lib', 'KOVREN_KERNEL_LIBRARY');
  const pluginLib = option('plugin-lib', 'KOVREN_PLUGIN_LIBRARY');
  const withTests = !process.argv.includes('--no-tests') && !kernelLib &&
    fs.existsSync(path.join(root, 'test', 'native_libs', 'CMakeLists.txt'));
  check({ withTests });
  const buildDir = path.resolve(root, arg('build-dir') || (sanitize ? `build-${sanitize}` : 'build'));
  const defs = {
    KOVREN_SANITIZE: sanitize,
    KOVREN_KERNEL_LIBRARY: kernelLib,
    KOVREN_PLUGIN_LIBRARY: pluginLib,
    KOVREN_KERNEL_INCLUDE_DIR: option('kernel-include', 'KOVREN_KERNEL_INCLUDE_DIR'),
    KOVREN_PLUGIN_INCLUDE_DIR: option('plugin-include', 'KOVREN_PLUGIN_INCLUDE_DIR'),
    KOVREN_BUILD_TESTS: withTests ? 'ON' : 'OFF',
    KOVREN_BUILD_BENCH: withTests ? 'ON' : 'OFF',
  };
  const common = ['--directory', root, '--out', buildDir, '--config', sanitize ? 'Debug' : 'Release',
    ...keptGenerator(buildDir)];
  // Configured every time: a changed option must not meet a stale cache.
  run(['configure', ...common, ...Object.entries(defs).map(([k, v]) => `--CD${k}=${v}`)]);
  run(['build', ...common, '--parallel', String(Math.max(2, os.availableParallelism ? os.availableParallelism() : os.cpus().length))]);
  return buildDir;
}

module.exports = { build };

if (require.main === module) build();
