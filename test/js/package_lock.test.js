'use strict';
// package-lock.json agrees with package.json: the install a fresh clone's
// `npm start` runs leaves it byte for byte as committed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');

test('npm keeps the committed lock file as it is', (t) => {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kovren-lock-'));
  t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(root, f), path.join(d, f));
  // Lock-only and offline: npm settles the tree from the lock file alone,
  // with a HOME of its own so no npmrc of this machine's takes part.
  const home = path.join(d, 'home');
  fs.mkdirSync(home);
  const r = spawnSync('npm', ['install', '--package-lock-only', '--ignore-scripts', '--offline', '--no-audit', '--no-fund'],
    { cwd: d, encoding: 'utf8', env: { ...process.env, HOME: home }, timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(fs.readFileSync(path.join(d, 'package-lock.json'), 'utf8'),
    fs.readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const lock = JSON.parse(fs.readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.deepStrictEqual(lock.packages[''].engines, pkg.engines);
});
