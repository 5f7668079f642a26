'use strict';
// The hand-written typings: they compile under --strict together with a
// typed use of every call (test/types/usage.ts) and a list of calls that must
// not compile (test/types/errors.ts), and they declare exactly the exports and
// methods that the loaded addon has; the same for kovren-js/promises
// (test/types/promises, nodenext, reached by the package's own name) and
// kovren-js/diagnostics (test/types/diagnostics). Both on the TypeScript
// the package is developed with and on the lowest it supports (a dev
// dependency of its own). The ES module typings (*.d.mts) declare exactly
// what the ES module entries export.
const test = require('node:test');
const assert = require('node:assert');
const { WAIT_MS, ranToEnd } = require('../deadline');
const path = require('path');
const { pathToFileURL } = require('url');

const root = path.resolve(__dirname, '..', '..');
const project = path.join(root, 'test', 'types');
// The newest TypeScript and the lowest the typings support (5.0).
const compilers = ['typescript', 'typescript-5.0'];

for (const compiler of compilers) {
  const tsc = path.join(root, 'node_modules', compiler, 'bin', 'tsc');
  const { version } = require(path.join(root, 'node_modules', compiler, 'package.json'));
  for (const [what, dir] of [['the package root', project], ['kovren-js/promises', path.join(project, 'promises')],
    ['kovren-js/diagnostics', path.join(project, 'diagnostics')]]) {
    test(`typings of ${what} compile with the usage files and every expected error (TypeScript ${version})`, () => {
      const r = ranToEnd(process.execPath, [tsc, '-p', dir, '--pretty', 'false'], `tsc ${version} on ${what}`, { cwd: root }, 4 * WAIT_MS);
      assert.strictEqual(r.status, 0, `tsc ${version} failed:\n${r.stdout}${r.stderr}`);
    });
  }
}

function declared(file = path.join(root, 'index.d.ts')) {
  const ts = require(path.join(root, 'node_modules', 'typescript'));
  const program = ts.createProgram([file], {
    strict: true, noEmit: true, types: [], module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext,
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const moduleSymbol = checker.getSymbolAtLocation(source);
  const all = checker.getExportsOfModule(moduleSymbol);
  const values = all.filter((s) => s.flags & (ts.SymbolFlags.Function | ts.SymbolFlags.Class));
  // Keep the order in which the declarations stand in the file.
  values.sort((a, b) => a.declarations[0].pos - b.declarations[0].pos);
  const classes = {};
  for (const s of values.filter((v) => v.flags & ts.SymbolFlags.Class)) {
    const decl = s.declarations[0];
    classes[s.name] = [...new Set(decl.members.filter(ts.isMethodDeclaration).map((m) => m.name.text))];
  }
  // The value members of the default export, in the order they are declared.
  const def = all.find((s) => s.escapedName === 'default');
  const target = def && def.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(def) : def;
  const defaultExport = target && checker.getTypeOfSymbol(target).getProperties().map((p) => p.name);
  return { exports: values.map((s) => s.name), classes, defaultExport };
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

test('kovren-js/diagnostics declares exactly the functions it exports, in order', () => {
  const d = declared(path.join(root, 'diagnostics', 'index.d.ts'));
  assert.deepStrictEqual(d.exports, Object.keys(require(path.join(root, 'diagnostics'))));
  assert.deepStrictEqual(d.classes, {});
});

// The .d.mts files re-export the declarations of the .d.ts files beside them;
// what they declare must be what the ES module entries, whose names are
// listed by hand, export: the same named exports, and the whole CommonJS
// module as the default.
for (const [entry, dir] of [['kovren-js', root], ['kovren-js/promises', path.join(root, 'promises')],
  ['kovren-js/diagnostics', path.join(root, 'diagnostics')]]) {
  test(`the ES module typings of ${entry} declare what its ES module entry exports`, async () => {
    const d = declared(path.join(dir, 'index.d.mts'));
    const esm = await import(pathToFileURL(path.join(dir, 'index.mjs')).href);
    const names = Object.keys(esm).filter((k) => k !== 'default');
    assert.deepStrictEqual([...d.exports].sort(), names);
    assert.deepStrictEqual(d.defaultExport, Object.keys(require(dir)));
    assert.strictEqual(esm.default, require(dir));
    assert.deepStrictEqual(d.exports, declared(path.join(dir, 'index.d.ts')).exports);
  });
}
