'use strict';
// Leak check: valgrind memcheck over test/sanitize/leak_workload.js with the
// normal build (KOVREN_JS_BUILD_DIR or build/). Definite leaks whose
// allocation stack passes through the addon or the library builds fail the
// run, and so does every other memcheck error (invalid read or write, use of
// uninitialised memory, bad free) with a frame in them; node's own are
// listed by count only.
//
// --fair-sched=yes: valgrind runs one thread at a time; with its default lock
// a thread that waits for another can starve it for minutes.
// --xml: the report is parsed by object file (<obj>), not by text.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const OURS = /\/(addon\.node|harness\.node|libkovren_kernel\.so|liblutami_plugin\.so)$/;
const xml = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-vg-')), 'memcheck.xml');

const t0 = Date.now();
const r = spawnSync('valgrind', [
  '--tool=memcheck', '--fair-sched=yes', '--leak-check=full', '--show-leak-kinds=definite',
  '--errors-for-leak-kinds=definite', '--num-callers=60', '--xml=yes', `--xml-file=${xml}`,
  process.execPath, '--expose-gc', path.join(__dirname, 'leak_workload.js'),
], { cwd: root, encoding: 'utf8', env: process.env, timeout: 10 * 60000, killSignal: 'SIGKILL' });
if (r.error) {
  console.log(`FAIL valgrind did not run: ${r.error.message}`);
  process.exit(1);
}
process.stdout.write(r.stdout || '');
if (r.status !== 0 || r.signal) {
  console.log(`FAIL the workload under valgrind ended with ${r.signal || `exit ${r.status}`}\n${(r.stderr || '').slice(-3000)}`);
  process.exit(1);
}

const text = fs.readFileSync(xml, 'utf8');
const errors = text.split('<error>').slice(1).map((e) => e.split('</error>')[0]);
const leaks = errors.filter((e) => /<kind>Leak_DefinitelyLost<\/kind>/.test(e));
const bytes = (e) => Number((/<leakedbytes>(\d+)<\/leakedbytes>/.exec(e) || [0, 0])[1]);
const inOurs = (e) => [...e.matchAll(/<obj>([^<]*)<\/obj>/g)].some((m) => OURS.test(m[1]));
const ours = leaks.filter(inOurs);
const leakKind = /<kind>Leak_[A-Za-z]+<\/kind>/;
const oursOther = errors.filter((e) => !leakKind.test(e) && inOurs(e));
const kinds = {};
for (const e of errors) {
  const k = (/<kind>([^<]*)<\/kind>/.exec(e) || [0, '?'])[1];
  kinds[k] = (kinds[k] || 0) + 1;
}
console.log(`FIGURES leaks ${JSON.stringify({
  definiteLeaks: leaks.length, definiteBytes: leaks.reduce((s, e) => s + bytes(e), 0),
  oursLeaks: ours.length, oursErrors: oursOther.length, oursBytes: ours.reduce((s, e) => s + bytes(e), 0), reportKinds: kinds, ms: Date.now() - t0,
})}`);
for (const e of ours) {
  const fns = [...e.matchAll(/<fn>([^<]*)<\/fn>/g)].map((m) => m[1]).slice(0, 15);
  console.log(`FAIL definite leak of ${bytes(e)} bytes through our code:\n    ${fns.join('\n    ')}`);
}
for (const e of oursOther) {
  const kind = (/<kind>([^<]*)<\/kind>/.exec(e) || [0, '?'])[1];
  const what = (/<what>([^<]*)<\/what>/.exec(e) || [0, ''])[1];
  const fns = [...e.matchAll(/<fn>([^<]*)<\/fn>/g)].map((m) => m[1]).slice(0, 15);
  console.log(`FAIL ${kind} in our code: ${what}\n    ${fns.join('\n    ')}`);
}
if (ours.length || oursOther.length) process.exitCode = 1;
else fs.rmSync(path.dirname(xml), { recursive: true, force: true });
