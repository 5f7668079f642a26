'use strict';
// Building against libraries from outside the project: the project's own
// kernel and plugin builds, copied to a folder of their own, stand in for the
// product's libraries, and copies of the interface headers in folders of
// their own stand in for the libraries' own headers. The build links the
// libraries as they are (no local library is built or copied into the build
// folder), compiles against the header copies (never interfaces/), and the
// addon loads the libraries from where they lie.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ranToEnd } = require('../deadline');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.env.KOVREN_JS_BUILD_DIR || path.join(root, 'build'));
const LIBS = ['libkovren_kernel.so', 'liblutami_plugin.so'];

function filesUnder(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

const cleanEnv = { ...process.env, KOVREN_KERNEL_LIBRARY: '', KOVREN_PLUGIN_LIBRARY: '',
  KOVREN_KERNEL_INCLUDE_DIR: '', KOVREN_PLUGIN_INCLUDE_DIR: '' };

function build(args) {
  return spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), ...args],
    { cwd: root, encoding: 'utf8', env: cleanEnv });
}

// Libraries and header copies laid out as a product install might be.
function productCopy(t) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-real-libs-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const lib = path.join(tmp, 'lib');
  fs.mkdirSync(lib);
  for (const f of LIBS) fs.copyFileSync(path.join(buildDir, 'Release', f), path.join(lib, f));
  const include = { kernel: path.join(tmp, 'include', 'kovren'), plugin: path.join(tmp, 'include', 'lutami') };
  for (const [side, dir] of Object.entries(include)) {
    fs.cpSync(path.join(root, 'interfaces', side), dir, { recursive: true });
  }
  const args = [`--kernel-lib=${path.join(lib, LIBS[0])}`, `--plugin-lib=${path.join(lib, LIBS[1])}`,
    `--kernel-include=${include.kernel}`, `--plugin-include=${include.plugin}`];
  return { tmp, lib, include, args };
}

test('a build through the library and header options links, compiles against and loads what it is given', { timeout: 600000 }, (t) => {
  const { tmp, lib, include, args } = productCopy(t);
  const b = path.join(tmp, 'b');
  const r = build([`--build-dir=${b}`, ...args]);
  assert.strictEqual(r.status, 0, `build failed:\n${r.stdout}\n${r.stderr}`);

  assert.ok(fs.existsSync(path.join(b, 'Release', 'addon.node')), 'the addon is built');
  const own = filesUnder(b).filter((f) => /lib(kovren_kernel|lutami_plugin)\.so/.test(path.basename(f)));
  assert.deepStrictEqual(own, [], 'the build folder has no library of its own');

  // The build's dependency records (make's .d files or ninja's log of
  // headers, both holding plain paths) name the header copies, and nothing
  // under interfaces/.
  const records = filesUnder(b).map((f) => fs.readFileSync(f).toString('latin1')).join('\n');
  assert.ok(records.includes(path.join(include.kernel, 'Kernel.h')), 'the kernel header copy is used');
  assert.ok(records.includes(path.join(include.plugin, 'Plugin.h')), 'the plugin header copy is used');
  assert.ok(!records.includes(path.join(root, 'interfaces')), 'nothing is compiled against interfaces/');

  // Load it from its build folder; report which library files got mapped.
  const script = `
    const fs = require('fs');
    const { Version, Kernel } = require(${JSON.stringify(root)});
    const kernel = new Kernel({
      work_path: ${JSON.stringify(tmp)}, local_cpu_thread: 2,
      network_client: { work_thread: 1, data_length: 1024, con_timeout: 100, heart_check: 0,
        debug_infos: 0, max_msg_cache: 16, max_con_total: 1, clients: [] },
      plugins: [],
    });
    const mapped = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
      .map((l) => l.split(/\\s+/)[5]).filter((p) => p && /lib(kovren_kernel|lutami_plugin)\\.so/.test(p)))].sort();
    console.log(JSON.stringify({ version: Version(), test: kernel.Test(),
      echo: kernel.AssignTask({ tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
        timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: 'real', custom_args: [] }).result_data,
      mapped }));`;
  const run = ranToEnd(process.execPath, ['-e', script], 'the end of the process using the real libraries', {
    env: { ...process.env, KOVREN_JS_BUILD_DIR: b },
  });
  assert.strictEqual(run.status, 0, `${run.stdout}\n${run.stderr}`);
  const got = JSON.parse(run.stdout);
  assert.strictEqual(got.version, 'V0.3.1-Beta Build 20240925');
  assert.strictEqual(typeof got.test, 'number');
  assert.strictEqual(got.echo, 'real');
  assert.deepStrictEqual(got.mapped, LIBS.map((f) => path.join(lib, f)).sort());
});

test('a header folder without the library header stops the build with its name', (t) => {
  const { tmp, args } = productCopy(t);
  const empty = path.join(tmp, 'empty');
  fs.mkdirSync(empty);
  const r = build([`--build-dir=${path.join(tmp, 'b')}`, ...args.slice(0, 3), `--plugin-include=${empty}`]);
  assert.notStrictEqual(r.status, 0);
  // CMake wraps long messages.
  assert.match(`${r.stdout}${r.stderr}`.replace(/\s+/g, ' '), new RegExp(`KOVREN_PLUGIN_INCLUDE_DIR=${empty.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} has no Plugin.h`));
});
