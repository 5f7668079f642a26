'use strict';
// The benchmark table's "met" column judges each ratio as the table prints
// it (two decimals), so a row never reads "1.00x" against "ratio <= 1" and
// "no".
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
