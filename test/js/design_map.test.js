'use strict';
// The map of the addon's design (src/kovren_js/README.md) held against the
// folder it maps: its list of units names every unit of the folder exactly
// once, and every file it names anywhere exists. A unit added, removed or
// renamed fails here, by name, until the map says so.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const dir = path.join(root, 'src', 'kovren_js');
const mapFile = path.join(dir, 'README.md');
const map = fs.readFileSync(mapFile, 'utf8');

// Every file of the folder but the map itself and hidden files (an
// editor's), as a path inside it ("task_table.h", "js/read_task.js").
function folderFiles(sub = '') {
  const out = [];
  for (const entry of fs.readdirSync(path.join(dir, sub), { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const rel = sub ? `${sub}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...folderFiles(rel));
    else if (rel !== 'README.md') out.push(rel);
  }
  return out;
}

// A unit as the map writes it, "name.h/.cc" for a pair, as its files.
function filesOf(unit) {
  const pair = /^(.+)\.h\/\.cc$/.exec(unit);
  return pair ? [`${pair[1]}.h`, `${pair[1]}.cc`] : [unit];
}

// Files back as units, a pair whose two files both appear written as one.
function asUnits(files) {
  const set = new Set(files);
  const units = [];
  for (const f of [...set].sort()) {
    const stem = f.endsWith('.h') ? f.slice(0, -2) : f.endsWith('.cc') ? f.slice(0, -3) : null;
    if (stem !== null && set.has(`${stem}.h`) && set.has(`${stem}.cc`)) {
      if (f.endsWith('.h')) units.push(`${stem}.h/.cc`);
    } else {
      units.push(f);
    }
  }
  return units.map((u) => `\`${u}\``).join(', ');
}

// The lines of the "Units" section: "- `unit`: what it holds".
function listedUnits() {
  const section = /^## Units$([\s\S]*?)(?=^## )/m.exec(map);
  assert.ok(section, `${path.relative(root, mapFile)} has no "## Units" section`);
  return [...section[1].matchAll(/^- `([^`]+)`:/gm)].map((m) => m[1]);
}

test('the map lists every unit of src/kovren_js once, and no other', () => {
  const onDisk = new Set(folderFiles());
  const listed = new Map();
  for (const unit of listedUnits()) {
    for (const f of filesOf(unit)) listed.set(f, (listed.get(f) || 0) + 1);
  }
  const missing = [...onDisk].filter((f) => !listed.has(f));
  const extra = [...listed.keys()].filter((f) => !onDisk.has(f));
  const twice = [...listed].filter(([, n]) => n > 1).map(([f]) => f);
  const problems = [];
  if (missing.length) problems.push(`units of src/kovren_js the map does not list: ${asUnits(missing)}`);
  if (extra.length) problems.push(`units the map lists that src/kovren_js does not have: ${asUnits(extra)}`);
  if (twice.length) problems.push(`units the map lists more than once: ${asUnits(twice)}`);
  assert.deepStrictEqual(problems, [], `src/kovren_js/README.md is out of date:\n  ${problems.join('\n  ')}`);
});

test('every file the map names in its text exists', () => {
  // A name in backticks that ends like a file: a unit of the folder
  // ("channel.cc", "js/status.js", "kernel_ref.h/.cc") or, with a folder
  // in front, a path from the project's root ("test/js/...").
  const named = new Set();
  for (const [, token] of map.matchAll(/`([^`\s]+)`/g)) {
    if (/^[\w-]+\.h\/\.cc$|^[\w-]+(\/[\w.-]+)*\.(h|cc|js|cmake|txt|md|ts)$/.test(token)) named.add(token);
  }
  assert.ok(named.size > 0, 'the map names no file at all');
  const gone = [];
  for (const token of named) {
    const inFolder = !token.includes('/') || token.startsWith('js/') || /\.h\/\.cc$/.test(token);
    for (const f of filesOf(token)) {
      const where = inFolder ? path.join(dir, f) : path.join(root, f);
      if (!fs.existsSync(where)) gone.push(`\`${path.relative(root, where)}\` (written \`${token}\`)`);
    }
  }
  assert.deepStrictEqual(gone, [], `src/kovren_js/README.md names files that do not exist: ${gone.join(', ')}`);
});
