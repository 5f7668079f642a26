'use strict';
// The script code the addon compiles comes from the files of src/kovren_js/js
// and says so: a stack frame through it names its file there, never an
// anonymous script.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { root, addon, h, config, task, until } = require('./fixtures/kernel_common');

const scriptDir = path.join(root, 'src', 'kovren_js', 'js');
const named = /kovren-js\/src\/kovren_js\/js\/([A-Za-z0-9_]+\.js):\d+:\d+/;

// The frames below the callback's own: what the addon put between the event
// loop and the callback.
function addonFrames(stack) {
  return stack.split('\n').slice(2).filter((line) => !line.includes(__filename));
}

test('every script file opens with a line saying what it holds', () => {
  const files = fs.readdirSync(scriptDir).filter((f) => f.endsWith('.js'));
  assert.ok(files.length > 0);
  for (const f of files) {
    const first = fs.readFileSync(path.join(scriptDir, f), 'utf8').split('\n')[0];
    assert.match(first, /^\/\/ \S/, f);
  }
});

test('a callback called through the addon\'s script code sees that code named by its file', async () => {
  h.reset();
  const kernel = new addon.Kernel(config());
  const stacks = [];
  kernel.AssignTask(task({ tasker_id: 41 }), () => { stacks.push(new Error('inside').stack); });
  await until(() => stacks.length === 1, 'the task result');
  const frames = addonFrames(stacks[0]);
  assert.ok(frames.some((line) => named.test(line)), stacks[0]);
  for (const line of frames) {
    assert.doesNotMatch(line, /<anonymous|anonymous_script/, stacks[0]);
    const m = named.exec(line);
    if (m) assert.ok(fs.existsSync(path.join(scriptDir, m[1])), `${m[1]} is a file of src/kovren_js/js`);
  }
});
