'use strict';
// The published package: `npm pack` holds what a user's machine needs to
// build and use the addon (sources, build files, interfaces, the library
// builds' sources, loader, typings, README) and nothing of the build output,
// the tests or the benchmarks; installed into a fresh folder from the npm
// registry, it builds the addon and its two libraries only, needs nothing
// else at run time, and works by its package name from CommonJS, an ES
// module and TypeScript (the newest and the lowest it supports),
// kovren-js/promises too (and kovren-js/diagnostics, whose hook a release
// build has as well), and on Deno without --unstable-detect-cjs;
// `npm rebuild kovren-js` builds it again. The package checkers find nothing
// to report in the tarball.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
const { spawnSync } = require('child_process');
const { runtime, byRuntime } = require('../runtime');

const root = path.resolve(__dirname, '..', '..');
const npmCli = process.env.npm_execpath && /npm-cli\.js$/.test(process.env.npm_execpath)
  ? process.env.npm_execpath
  : path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js');
const cache = path.join(root, 'node_modules', '.cache', 'npm-pack-test');

// A clean environment: no npm settings of the running npm, no build folder of
// the project, a HOME of nothing.
const leftOut = (k) => /^npm_/i.test(k) || /^KOVREN_/.test(k) || k === 'NODE_OPTIONS' || k === 'INIT_CWD';
function cleanEnv(home) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!leftOut(k)) env[k] = v;
  env.HOME = home;
  return env;
}
// Deno's child_process passes on a variable of this process's environment
// that an env option leaves out (docs/api.md), so on Deno those variables
// leave this process's environment too (nothing here reads them after npmCli).
if (runtime === 'deno') for (const k of Object.keys(process.env)) if (leftOut(k)) delete process.env[k];

function npm(args, opts) {
  const hasCli = fs.existsSync(npmCli);
  const cmd = hasCli ? process.execPath : 'npm';
  return spawnSync(cmd, hasCli ? [npmCli, ...args] : args, { encoding: 'utf8', ...opts });
}

function packed(t) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-pack-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  const dest = path.join(tmp, 'pack');
  fs.mkdirSync(dest);
  const r = npm(['pack', '--json', '--pack-destination', dest], { cwd: root, env: cleanEnv(home) });
  assert.strictEqual(r.status, 0, `npm pack failed:\n${r.stdout}\n${r.stderr}`);
  const [info] = JSON.parse(r.stdout);
  const tarball = path.join(dest, info.filename);
  assert.ok(fs.existsSync(tarball), tarball);
  return { tmp, home, tarball, files: info.files.map((f) => f.path) };
}

test('the tarball holds the sources and nothing built or test-only', (t) => {
  const { files } = packed(t);
  for (const must of ['package.json', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'CMakeLists.txt',
    'scripts/build.js', 'scripts/setup.js', 'src/kovren_js/CMakeLists.txt', 'src/kovren_js/addon.cc',
    'interfaces/kernel/Kernel.h', 'interfaces/plugin/Plugin.h',
    'libs/kernel/CMakeLists.txt', 'libs/plugin/CMakeLists.txt', 'docs/api.md',
    'examples/kernel_tasks.js', 'examples/plugin_calls.js', 'examples/workers.js', 'examples/promises.js',
    'index.d.mts', 'promises/index.js', 'promises/index.mjs', 'promises/index.d.ts', 'promises/index.d.mts',
    'diagnostics/index.js', 'diagnostics/index.mjs', 'diagnostics/index.d.ts', 'diagnostics/index.d.mts']) {
    assert.ok(files.includes(must), `${must} is packed`);
  }
  // Every source of the addon and of the library builds that git knows.
  const git = spawnSync('git', ['ls-files', 'src', 'libs', 'interfaces', 'promises', 'diagnostics'], { cwd: root, encoding: 'utf8' });
  if (git.status === 0) {
    for (const f of git.stdout.split('\n').filter(Boolean)) assert.ok(files.includes(f), `${f} is packed`);
  }
  const unwanted = files.filter((f) =>
    /^(build[^/]*|test|bench|node_modules|\.ci)\//.test(f) || /(^|\/)build\//.test(f) ||
    /\.(node|so|o|a|tgz)$/.test(f) || /CMakeCache\.txt$/.test(f) || f === 'scripts/test.js');
  assert.deepStrictEqual(unwanted, []);
});

// The two package checkers, from the project's dev dependencies, over the
// tarball itself: @arethetypeswrong/cli resolves every entry point as each
// TypeScript module setting does (node10, node16 from CommonJS and from an ES
// module, bundler) and compares the typings found with the JavaScript found;
// publint checks package.json against the packed files. Neither needs the
// network for a local tarball.
test('@arethetypeswrong/cli and publint find nothing to report in the tarball', async (t) => {
  const { tmp, home, tarball } = packed(t);
  const attw = spawnSync(process.execPath,
    [path.join(root, 'node_modules', '@arethetypeswrong', 'cli', 'dist', 'index.js'), tarball, '--format', 'json'],
    { cwd: tmp, env: cleanEnv(home), encoding: 'utf8', timeout: 120000 });
  assert.ok(attw.stdout.startsWith('{'), `attw printed no analysis:\n${attw.stdout}\n${attw.stderr}`);
  const { analysis } = JSON.parse(attw.stdout);
  assert.deepStrictEqual(analysis.problems, []);
  assert.strictEqual(attw.status, 0, attw.stderr);
  for (const entry of ['.', './promises']) assert.ok(entry in analysis.entrypoints, `attw checked ${entry}`);

  // publint is an ES module; imported by its file (a specifier Deno cannot
  // follow before the run), since Deno type-checks a test file's imports and
  // publint's typings want Node's, which the project does not install.
  const load = (name) => import(pathToFileURL(require.resolve(name)).href);
  const { publint } = await load('publint');
  const { formatMessage } = await load('publint/utils');
  const data = fs.readFileSync(tarball);
  const { messages, pkg } = await publint({
    pack: { tarball: data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) },
  });
  assert.deepStrictEqual(messages.map((m) => `${m.type}: ${formatMessage(m, pkg)}`), []);
});

const config = {
  work_path: '.', local_cpu_thread: 2,
  network_client: {
    work_thread: 1, data_length: 1024, con_timeout: 100, heart_check: 0,
    debug_infos: 0, max_msg_cache: 16, max_con_total: 1, clients: [],
  },
  plugins: [{ work: true, name: 'echo', version: '1.0' }],
};

const useScript = `
  const fs = require('fs');
  const { Version, Kernel, Create, GetCreate } = require('kovren-js');
  const { assignTask, directCall } = require('kovren-js/promises');
  const kernel = new Kernel(${JSON.stringify(config)});
  const task = { tasker_id: 0, method_id: 0, plugin_id: '', grain_size: 1, split_size: 1,
    timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: 'packed', custom_args: [] };
  const echo = new Create('echo');
  const out = { version: Version(), sync: kernel.AssignTask(task).result_data,
    call: new GetCreate('echo').DirectCall(1, 2, 'plugin side'),
    addon: require.resolve('kovren-js'),
    mapped: [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
      .map((l) => l.split(/\\s+/)[5]).filter((p) => p && /(addon\\.node|\\.so)$/.test(p) && /kovren|lutami|addon/.test(p)))].sort() };
  let pending = 4;
  const done = () => { if (--pending === 0) console.log(JSON.stringify(out)); };
  kernel.AssignTask(task, (r) => { out.async = r.result_data; done(); });
  echo.DirectCall(1, 2, 'later', (r) => { out.asyncCall = r.result_data; done(); });
  assignTask(kernel, task).then((r) => { out.promisedTask = r.result_data; done(); });
  directCall(echo, 1, 2, 'promised').then((r) => { out.promisedCall = r.result_data; done(); });
  // Each of the four is an entry or, once reported, a delivery waiting for this turn to end.
  const work = require('kovren-js/diagnostics').outstandingWork();
  out.outstanding = { open: work.tasks.length + work.calls.length + work.queuedDeliveries,
    keepsProcessAlive: work.keepsProcessAlive };
  process.on('exit', () => [kernel, echo]);
`;

test('installed from its tarball, the package builds and works by name', { timeout: 900000 }, (t) => {
  const { tmp, home, tarball } = packed(t);
  const env = cleanEnv(home);

  const ping = npm(['view', 'node-addon-api@8', 'version', '--cache', cache], { cwd: tmp, env, timeout: 120000 });
  if (ping.status !== 0) {
    t.skip(`the npm registry is unreachable, so the packed install cannot be tried: ${(ping.stderr || String(ping.error)).split('\n')[0]}`);
    return;
  }

  const app = path.join(tmp, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const inst = npm(['install', tarball, '--no-audit', '--no-fund', '--cache', cache, '--foreground-scripts'],
    { cwd: app, env });
  assert.strictEqual(inst.status, 0, `npm install failed:\n${inst.stdout}\n${inst.stderr}`);

  const pkg = path.join(app, 'node_modules', 'kovren-js');
  const release = path.join(pkg, 'build', 'Release');
  // The addon and the two library builds, nothing of the tests or benchmarks.
  assert.deepStrictEqual(fs.readdirSync(release).sort(), ['addon.node', 'libkovren_kernel.so', 'liblutami_plugin.so']);

  // At run time the addon needs the two libraries and the C++ runtime only.
  const elf = spawnSync('readelf', ['-d', path.join(release, 'addon.node')], { encoding: 'utf8' });
  assert.strictEqual(elf.status, 0, elf.stderr);
  const needed = [...elf.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]).sort();
  const runtime = /^lib(stdc\+\+|gcc_s|c|m)\.so\.\d+$/;
  assert.deepStrictEqual(needed.filter((l) => !runtime.test(l)), ['libkovren_kernel.so', 'liblutami_plugin.so'], needed.join(' '));

  const run = spawnSync(process.execPath, ['-e', useScript], { cwd: app, env, encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(run.status, 0, `${run.stdout}\n${run.stderr}`);
  const got = JSON.parse(run.stdout);
  assert.strictEqual(got.version, 'V0.3.1-Beta Build 20240925');
  assert.strictEqual(got.sync, 'packed');
  assert.strictEqual(got.async, 'packed');
  assert.strictEqual(got.call, 'plugin side');
  assert.strictEqual(got.asyncCall, 'later');
  assert.strictEqual(got.promisedTask, 'packed');
  assert.strictEqual(got.promisedCall, 'promised');
  assert.deepStrictEqual(got.outstanding, { open: 4, keepsProcessAlive: true });
  assert.strictEqual(got.addon, path.join(pkg, 'index.js'));
  assert.deepStrictEqual(got.mapped,
    ['addon.node', 'libkovren_kernel.so', 'liblutami_plugin.so'].map((f) => path.join(release, f)).sort());

  // As an ES module: named imports, the default import and require all give
  // the same functions.
  const esm = `
    import kovren, { Version, GetKernel, GetCreate, Kernel, Create } from 'kovren-js';
    import promises, { directCall } from 'kovren-js/promises';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('kovren-js');
    const same = [[Version, kovren.Version, required.Version], [GetKernel, kovren.GetKernel, required.GetKernel],
      [GetCreate, kovren.GetCreate, required.GetCreate], [Kernel, kovren.Kernel, required.Kernel],
      [Create, kovren.Create, required.Create]].every(([a, b, c]) => a === b && a === c);
    const kernel = new Kernel(${JSON.stringify(config)});
    const echo = new Create('echo');
    const text = echo.DirectCall(1, 2, 'from esm');
    const promised = (await directCall(echo, 1, 2, 'promised from esm')).result_data;
    console.log(JSON.stringify({ version: Version(), same, keys: Object.keys(kovren), text, kernel: typeof kernel,
      promises: Object.keys(promises), promised, named: promises.directCall === directCall }));
  `;
  // (`deno test` prints the script's line among lines of its own.)
  const expectEsm = (r, how = 'use.mjs') => {
    assert.strictEqual(r.status, 0, `${how}:\n${r.stdout}\n${r.stderr}`);
    const line = r.stdout.split('\n').find((l) => l.startsWith('{'));
    assert.ok(line, `${how} printed no result:\n${r.stdout}\n${r.stderr}`);
    assert.deepStrictEqual(JSON.parse(line), { version: 'V0.3.1-Beta Build 20240925', same: true,
      keys: ['Version', 'GetKernel', 'GetCreate', 'Kernel', 'Create'], text: 'from esm', kernel: 'object',
      promises: ['assignTask', 'directCall', 'subscribeInfo', 'subscribeData'], promised: 'promised from esm', named: true },
    how);
  };
  fs.writeFileSync(path.join(app, 'use.mjs'), esm);
  expectEsm(spawnSync(process.execPath, ['use.mjs'], { cwd: app, env, encoding: 'utf8', timeout: 120000 }));

  // TypeScript, strict, as CommonJS (node16) and as an ES module (nodenext,
  // .mts), on the newest TypeScript and on the lowest the typings support:
  // both compile against the typings and the emitted .mjs runs.
  const tsc = (compiler, files, compilerOptions) => {
    fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { strict: true, types: [], target: 'es2020', ...compilerOptions }, files,
    }));
    const r = spawnSync(process.execPath, [path.join(root, 'node_modules', compiler, 'bin', 'tsc'), '-p', app],
      { cwd: app, env, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `${compiler}: ${r.stdout}\n${r.stderr}`);
  };
  fs.writeFileSync(path.join(app, 'use.ts'),
    "import { Kernel, TaskResult, Status } from 'kovren-js';\n" +
    "import { assignTask } from 'kovren-js/promises';\n" +
    'export function run(k: Kernel): TaskResult | Status { return k.StartRemote(); }\n' +
    "export const later = (k: Kernel): Promise<TaskResult> => assignTask(k, { tasker_id: 0, method_id: 0, plugin_id: '',\n" +
    "  grain_size: 1, split_size: 1, timeout_wait: 5, serialize_type: 0, distribute_type: 0, common_args: '', custom_args: [] });\n");
  const compilers = ['typescript', 'typescript-5.0'];
  for (const compiler of compilers) tsc(compiler, ['use.ts'], { module: 'node16', noEmit: true });
  // (No node typings here: the .mts leaves require out.)
  fs.writeFileSync(path.join(app, 'use.mts'), esm
    .replace("import { createRequire } from 'node:module';", '')
    .replace("createRequire(import.meta.url)('kovren-js')", 'kovren')
    .replace('const kernel =', 'const kernel: Kernel =').replace('const text =', 'const text: string =')
    .replace('const promised =', 'const promised: string ='));
  for (const compiler of compilers) {
    const out = `out-${compiler}`;
    tsc(compiler, ['use.mts'], { module: 'nodenext', moduleResolution: 'nodenext', outDir: out });
    expectEsm(spawnSync(process.execPath, [path.join(out, 'use.mjs')], { cwd: app, env, encoding: 'utf8', timeout: 120000 }),
      `${out}/use.mjs`);
  }

  // The ES modules as a user starts them, with no switch. Deno's own
  // commands take no --unstable-detect-cjs here (a spawn of Deno's path with
  // Node's arguments, as above, turns it on), and `deno test` type-checks
  // use.mts against the ES module typings; Bun runs the .mts as it is. From
  // the installed package, and from the same package linked in from a folder
  // outside any node_modules (as `npm install <folder>` and `npm link` leave
  // it), where Deno takes a .js file for CommonJS only by package.json's
  // "type" or when told --unstable-detect-cjs.
  // (Deno type-checks a linked package's own .mjs files, which import
  // node:module, so `deno test` wants Node's typings installed there: the
  // linked package is only run.)
  const linkedApp = path.join(tmp, 'linked-app');
  const linkedPkg = path.join(tmp, 'linked', 'kovren-js');
  fs.cpSync(pkg, linkedPkg, { recursive: true });
  fs.mkdirSync(path.join(linkedApp, 'node_modules'), { recursive: true });
  fs.symlinkSync(linkedPkg, path.join(linkedApp, 'node_modules', 'kovren-js'));
  for (const f of ['package.json', 'use.mjs', 'use.mts']) fs.copyFileSync(path.join(app, f), path.join(linkedApp, f));
  const plainRuns = byRuntime({
    node: [[app, 'use.mjs'], [linkedApp, 'use.mjs']],
    bun: [[app, 'use.mjs'], [app, 'use.mts'], [linkedApp, 'use.mjs']],
    deno: [[app, 'run', '-A', 'use.mjs'], [app, 'test', '-A', 'use.mts'], [linkedApp, 'run', '-A', 'use.mjs']],
  });
  for (const [dir, ...args] of plainRuns) {
    const r = spawnSync(process.execPath, args, { cwd: dir, env: { ...env, NO_COLOR: '1' }, encoding: 'utf8', timeout: 120000 });
    expectEsm(r, `${path.basename(dir)}: ${args.join(' ')}`);
  }

  // `npm rebuild kovren-js` runs the build again: a removed addon is back.
  fs.rmSync(path.join(release, 'addon.node'));
  const rebuild = npm(['rebuild', 'kovren-js', '--foreground-scripts', '--cache', cache], { cwd: app, env });
  assert.strictEqual(rebuild.status, 0, `npm rebuild failed:\n${rebuild.stdout}\n${rebuild.stderr}`);
  expectEsm(spawnSync(process.execPath, ['use.mjs'], { cwd: app, env, encoding: 'utf8', timeout: 120000 }));
});

// The install step never changes the system, even as root with apt-get at
// hand: without cmake it stops with one line naming it and the command that
// gets it, and apt-get is not run.
test('a build without cmake names it and the command to get it, and runs no apt-get', (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-no-cmake-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  for (const tool of ['sh', 'g++', 'c++', 'make', 'ninja']) {
    const where = spawnSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
    if (where) fs.symlinkSync(where, path.join(bin, tool));
  }
  const calls = path.join(tmp, 'apt-get-called');
  fs.writeFileSync(path.join(bin, 'apt-get'), `#!/bin/sh\necho "$@" >> ${calls}\n`, { mode: 0o755 });
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), `--build-dir=${path.join(tmp, 'b')}`, '--no-tests'],
    { cwd: root, encoding: 'utf8', env: { ...cleanEnv(tmp), PATH: bin } });
  assert.strictEqual(r.status, 1, `${r.stdout}\n${r.stderr}`);
  const root0 = typeof process.getuid === 'function' && process.getuid() === 0;
  assert.strictEqual(r.stderr, 'kovren-js: cannot build the native addon; missing: cmake (cmake)\n' +
    `Install with: ${root0 ? '' : 'sudo '}apt-get install -y cmake\n`);
  assert.ok(!fs.existsSync(calls), 'apt-get was run');
  assert.ok(!fs.existsSync(path.join(tmp, 'b')), 'nothing was configured');
});
