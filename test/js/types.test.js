'use strict';
// The hand-written typings: they compile under --strict together with a
// typed use of every call (test/types/usage.ts) and a list of calls that must
// not compile (test/types/errors.ts), and they declare exactly the exports and
// methods that the loaded addon has; the same for kovren-js/promises
// (test/types/promises, nodenext, reached by the package's own name) and
// kovren-js/diagnostics (test/types/diagnostics).
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const project = path.join(root, 'test', 'types');

for (const [what, dir] of [['the package root', project], ['kovren-js/promises', path.join(project, 'promises')]]) {
  test(`typings of ${what} compile with the usage files and every expected error`, () => {
    const r = spawnSync(process.execPath, [tsc, '-p', dir, '--pretty', 'false'], { cwd: root, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `tsc failed:\n${r.stdout}${r.stderr}`);
  });
}

function declared(file = path.join(root, 'index.d.ts')) {
  const ts = require(path.join(root, 'node_modules', 'typescript'));
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const moduleSymbol = checker.getSymbolAtLocation(source);
  const values = checker.getExportsOfModule(moduleSymbol)
    .filter((s) => s.flags & (ts.SymbolFlags.Function | ts.SymbolFlags.Class));
  // Keep the order in which the declarations stand in the file.
  values.sort((a, b) => a.declarations[0].pos - b.declarations[0].pos);
  const classes = {};
  for (const s of values.filter((v) => v.flags & ts.SymbolFlags.Class)) {
    const decl = s.declarations[0];
    classes[s.name] = [...new Set(decl.members.filter(ts.isMethodDeclaration).map((m) => m.name.text))];
  }
  return { exports: values.map((s) => s.name), classes };
}

test('declared exports and methods match the addon', () => {
  const addon = require(root);
  const d = declared();
  assert.deepStrictEqual(d.exports, Object.keys(addon));
  for (const [name, methods] of Object.entries(d.classes)) {
    assert.strictEqual(typeof addon[name], 'function', name);
    const actual = Object.getOwnPropertyNames(addon[name].prototype).filter((m) => m !== 'constructor');
    assert.deepStrictEqual(methods, actual, name);
  }
  assert.deepStrictEqual(Object.keys(d.classes).sort(), ['Create', 'GetCreate', 'Kernel']);
});

test('kovren-js/promises declares exactly the functions it exports, in order', () => {
  const d = declared(path.join(root, 'promises', 'index.d.ts'));
  assert.deepStrictEqual(d.exports, Object.keys(require(path.join(root, 'promises'))));
  assert.deepStrictEqual(d.classes, {});
});

test('typings of kovren-js/diagnostics compile with their usage files and every expected error', () => {
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(project, 'diagnostics'), '--pretty', 'false'],
    { cwd: root, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, `tsc failed:\n${r.stdout}${r.stderr}`);
});

test('kovren-js/diagnostics declares exactly the functions it exports, in order', () => {
  const d = declared(path.join(root, 'diagnostics', 'index.d.ts'));
  assert.deepStrictEqual(d.exports, Object.keys(require(path.join(root, 'diagnostics'))));
  assert.deepStrictEqual(d.classes, {});
});
