// Typed use of kovren-js/promises from a CommonJS module by the package's
// own name. Checked with `tsc -p test/types/promises` (never run).
import kovren = require('kovren-js');
import promises = require('kovren-js/promises');

declare const task: kovren.Task;

export async function run(kernel: kovren.Kernel): Promise<string> {
  const result: kovren.TaskResult = await promises.assignTask(kernel, task);
  const it: promises.EventIterator<kovren.InfoEvent> = promises.subscribeInfo(new kovren.Create('ticker'));
  await it.return();
  const call: kovren.CallResult = await promises.directCall(new kovren.GetCreate('echo'), 1, 2, 'x');
  return result.result_data + call.result_data;
}
