'use strict';
// The benchmark table's "met" column judges each ratio as the table prints
// it (two decimals), so a row never reads "1.00x" against "ratio <= 1" and
// "no"; and the README's table is the run output kept in
// bench/results/README-run.txt.
const test = require('node:test');
const assert = require('node:assert');
const { evaluate } = require('../../bench/lib/rows');

test('targets are judged on the printed ratio', () => {
  // [target, ratio or vsRow, met]
  const cases = [
    [{ kind: 'ratio_max', value: 1 }, 839 / 838, true],
    [{ kind: 'ratio_max', value: 1 }, 1.0051, false],
    [{ kind: 'ratio_max', value: 1.1 }, 1.1049, true],
    [{ kind: 'ratio_min', value: 0.85 }, 0.8496, true],
    [{ kind: 'ratio_min', value: 0.85 }, 0.8449, false],
  ];
  for (const [target, ratio, met] of cases) {
    const row = { id: 'r', target, ratio };
    evaluate([row]);
    assert.strictEqual(row.meets, met, `${ratio.toFixed(2)}x against ${row.targetText}`);
  }
  const rows = [
    { id: 'base', target: null, ratio: null, addon: { median: 1000 } },
    { id: 'vs', target: { kind: 'vs_row_min', row: 'base', value: 0.9, what: 'base' }, ratio: null, addon: { median: 899.6 } },
  ];
  evaluate(rows);
  assert.strictEqual(rows[1].targetText, '>= 0.9x base (0.90x)');
  assert.strictEqual(rows[1].meets, true);
});

test('the README\'s benchmark table is the one in the run output kept beside it', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const root = path.resolve(__dirname, '..', '..');
  const trimmed = (text) => text.split('\n').map((l) => l.trimEnd());
  const raw = trimmed(fs.readFileSync(path.join(root, 'bench', 'results', 'README-run.txt'), 'utf8'));
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const table = /\n```\n(row [\s\S]*?)```\n/.exec(readme);
  assert.ok(table, 'the README has the table');
  const rows = trimmed(table[1]).filter(Boolean);
  const at = raw.indexOf(rows[0]);
  assert.ok(at > 0, 'the raw output has the README\'s header row');
  assert.deepStrictEqual(raw.slice(at, at + rows.length), rows);
});
