'use strict';
// A short run of the seeded model programs (test/model): the same twenty
// seeds every time, so a failure here replays exactly with the command the
// runner prints. The long runs with fresh seeds are in test/extra.js.
const test = require('node:test');
const assert = require('assert');
const path = require('path');
const { spawnSync } = require('child_process');

test('seeded random programs (seeds 1 to 20) end as the reference model says', () => {
  const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'model', 'run.js'), '--seeds', '20', '--first', '1'], {
    encoding: 'utf8', timeout: 240000, killSignal: 'SIGKILL',
  });
  assert.strictEqual(r.status, 0, `${r.stdout}${r.stderr}`);
});
