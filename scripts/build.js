'use strict';
// Configures and builds everything with CMake: the local library builds, the
// addon, the test harness and the native tests. Nothing is downloaded.
//
//   node scripts/build.js [--sanitize=address|thread] [--build-dir=DIR]
//                         [--kernel-lib=PATH --plugin-lib=PATH] [--no-tests]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensure } = require('./setup');

const root = path.resolve(__dirname, '..');

function arg(name) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : undefined;
}

function nodeApiIncludeDir() {
  const candidates = [];
  if (process.env.NODE_API_INCLUDE_DIR) candidates.push(process.env.NODE_API_INCLUDE_DIR);
  candidates.push(path.resolve(path.dirname(process.execPath), '..', 'include', 'node'));
  candidates.push('/usr/include/node', '/usr/local/include/node');
  try {
    candidates.push(require('node-api-headers').include_dir);
  } catch (_) { /* optional fallback */ }
  const found = candidates.find((d) => d && fs.existsSync(path.join(d, 'node_api.h')));
  if (!found) {
    console.error(`kovren-js: no node_api.h found; tried:\n  ${candidates.join('\n  ')}`);
    process.exit(1);
  }
  return found;
}

function nodeAddonApiDir() {
  try {
    return require('node-addon-api').include_dir.replace(/^"|"$/g, '');
  } catch (e) {
    console.error('kovren-js: node-addon-api is not installed; run npm install');
    process.exit(1);
  }
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

function build() {
  const sanitize = arg('sanitize') || '';
  const kernelLib = arg('kernel-lib') || process.env.KOVREN_KERNEL_LIBRARY || '';
  const pluginLib = arg('plugin-lib') || process.env.KOVREN_PLUGIN_LIBRARY || '';
  const withTests = !process.argv.includes('--no-tests') && !kernelLib &&
    fs.existsSync(path.join(root, 'test', 'native'));
  ensure({ withTests });
  const buildDir = path.resolve(root, arg('build-dir') || (sanitize ? `build-${sanitize}` : 'build'));
  const defs = [
    `-DNODE_API_INCLUDE_DIR=${nodeApiIncludeDir()}`,
    `-DNODE_ADDON_API_DIR=${nodeAddonApiDir()}`,
    `-DKOVREN_SANITIZE=${sanitize}`,
    `-DKOVREN_KERNEL_LIBRARY=${kernelLib}`,
    `-DKOVREN_PLUGIN_LIBRARY=${pluginLib}`,
    `-DKOVREN_BUILD_TESTS=${withTests ? 'ON' : 'OFF'}`,
  ];
  if (sanitize) defs.push('-DCMAKE_BUILD_TYPE=Debug');
  run('cmake', ['-S', root, '-B', buildDir, ...defs]);
  run('cmake', ['--build', buildDir, '-j', String(Math.max(2, os.cpus().length))]);
  return buildDir;
}

module.exports = { build };

if (require.main === module) build();
