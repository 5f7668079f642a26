'use strict';
// The install check (scripts/setup.js): a header counts as there when the
// compiler the build uses finds it, wherever that is (CPATH included), and
// anything missing is named with its Debian package and the command, in the
// words the README quotes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const sudo = process.getuid() === 0 ? '' : 'sudo ';
// Each case runs the check (a few compiler calls) in a process of its own.
const TIMEOUT = { timeout: 120000 };

// g++'s own search folders, as it lists them.
function searchFolders() {
  const r = spawnSync('g++', ['-xc++', '-E', '-v', '/dev/null', '-o', '/dev/null'], { encoding: 'utf8' });
  const text = r.stderr;
  return text.slice(text.indexOf('#include <...> search starts here:'), text.indexOf('End of search list.'))
    .split('\n').slice(1).map((l) => l.trim()).filter(Boolean);
}

// A folder holding:
//   sysinc/   /usr/include without fmt/ and nlohmann/ (links to the rest);
//   bin/c++   g++ searching sysinc/ in place of /usr/include, so those two
//             headers are found only where CPATH points;
//   bin/cc-fails  a compiler that refuses everything;
//   headers/  copies of fmt/ and nlohmann/, for CPATH;
//   bin/      also sh, make and cmake, for a PATH that can leave one out.
function sandbox(t) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-setup-'));
  t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  const sysinc = path.join(d, 'sysinc');
  fs.mkdirSync(sysinc);
  for (const name of fs.readdirSync('/usr/include')) {
    if (name !== 'fmt' && name !== 'nlohmann') fs.symlinkSync(path.join('/usr/include', name), path.join(sysinc, name));
  }
  for (const name of ['fmt', 'nlohmann']) {
    fs.cpSync(path.join('/usr/include', name), path.join(d, 'headers', name), { recursive: true });
  }
  const bin = path.join(d, 'bin');
  fs.mkdirSync(bin);
  const folders = searchFolders().map((f) => (f === '/usr/include' ? sysinc : f));
  fs.writeFileSync(path.join(bin, 'c++'), `#!/bin/sh\nexec g++ -nostdinc ${folders.map((f) => `-isystem ${f}`).join(' ')} "$@"\n`,
    { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'cc-fails'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
  for (const tool of ['sh', 'make', 'cmake', 'g++']) {
    const r = spawnSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' });
    fs.symlinkSync(r.stdout.trim(), path.join(bin, tool));
  }
  return { d, bin, headers: path.join(d, 'headers') };
}

function check(env) {
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'setup.js')], {
    encoding: 'utf8', env,
  });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const refusal = (needs) => ({
  status: 1,
  out: '',
  err: `kovren-js: cannot build the native addon; missing: ${needs.map(([what, pkg]) => `${what} (${pkg})`).join(', ')}\n` +
    `Install with: ${sudo}apt-get install -y ${needs.map(([, pkg]) => pkg).join(' ')}\n`,
});
const FMT = ['the fmt headers', 'libfmt-dev'];
const JSON_HEADERS = ['the nlohmann json headers', 'nlohmann-json3-dev'];

test('headers are looked for by the compiler, CPATH included, and what is missing is named with its package', TIMEOUT, (t) => {
  const s = sandbox(t);
  const base = { PATH: s.bin, CXX: path.join(s.bin, 'c++') };
  const onlyFmt = path.join(s.d, 'only-fmt');
  fs.cpSync(path.join(s.headers, 'fmt'), path.join(onlyFmt, 'fmt'), { recursive: true });
  const cases = [
    ['both headers on CPATH only', { ...base, CPATH: s.headers }, { status: 0, out: '', err: '' }],
    ['CPLUS_INCLUDE_PATH does as well', { ...base, CPLUS_INCLUDE_PATH: s.headers }, { status: 0, out: '', err: '' }],
    ['neither header anywhere the compiler looks', base, refusal([FMT, JSON_HEADERS])],
    ['fmt alone on CPATH', { ...base, CPATH: onlyFmt }, refusal([JSON_HEADERS])],
    ['a compiler that fails, with the headers in /usr/include', { PATH: s.bin, CXX: path.join(s.bin, 'cc-fails') },
      refusal([FMT, JSON_HEADERS])],
    ['no cmake on PATH', { ...base, CPATH: s.headers, PATH: fs.mkdtempSync(path.join(s.d, 'p-')) }, null],
  ];
  // The last case: a PATH with everything but cmake.
  const noCmake = cases[cases.length - 1];
  for (const tool of ['sh', 'make', 'g++', 'c++']) fs.symlinkSync(path.join(s.bin, tool), path.join(noCmake[1].PATH, tool));
  noCmake[2] = refusal([['cmake', 'cmake']]);
  for (const [name, env, expected] of cases) {
    assert.deepStrictEqual(check(env), expected, name);
  }
});

test('the README quotes what a missing package prints', TIMEOUT, (t) => {
  const s = sandbox(t);
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const quoted = /a missing tool or package stops it\s+with these\s+two lines[\s\S]*?```text\n([\s\S]*?)```/.exec(readme);
  assert.ok(quoted, 'the README quotes the check\'s output in a text block');
  const onlyJson = path.join(s.d, 'only-json');
  fs.cpSync(path.join(s.headers, 'nlohmann'), path.join(onlyJson, 'nlohmann'), { recursive: true });
  const missingFmt = check({ PATH: s.bin, CXX: path.join(s.bin, 'c++'), CPATH: onlyJson });
  assert.strictEqual(missingFmt.err.replace('Install with: apt-get', 'Install with: sudo apt-get'), quoted[1]);
});
