// Typed use of kovren-js/diagnostics from an ES module by the package's own
// name, with the failure details of the root's errors and statuses. Checked
// with `tsc -p test/types/diagnostics` (never run).
import { Kernel, Create, GetCreate, KernelConfig, KernelConfigError, CreateError, Status, Task } from 'kovren-js';
import diagnostics, { outstandingWork, OutstandingWork, OutstandingSubscription } from 'kovren-js/diagnostics';

declare const config: KernelConfig;
declare const task: Task;
declare function print(...values: unknown[]): void;

const work: OutstandingWork = outstandingWork();
const same: OutstandingWork = diagnostics.outstandingWork();
const alive: boolean = work.keepsProcessAlive && same.keepsProcessAlive;
for (const t of work.tasks) {
  const kernel: Kernel | null = t.object;
  print(t.taskerId, t.ageMs, kernel, t.holdsObject, t.keepsProcessAlive);
}
for (const c of work.calls) {
  const through: Create | GetCreate = c.object;
  print(c.callerId, c.plugin, through);
}
const subs: OutstandingSubscription[] = work.subscriptions;
for (const s of subs) {
  const stream: 'info' | 'data' = s.stream;
  print(s.plugin, stream, s.number, s.queuedEvents);
}
print(work.testAsync.map((t) => t.object), work.queuedDeliveries, work.otherEnvironments.tasks,
  work.otherEnvironments.calls, work.otherEnvironments.subscriptions, work.otherEnvironments.testAsync, alive);

try {
  new Kernel(config);
} catch (e) {
  const where: string = (e as KernelConfigError).key_path;
  print(where);
}
try {
  new Create('echo');
} catch (e) {
  const plugin: string = (e as CreateError).plugin_name;
  print(plugin);
}
const status = new Kernel(config).AssignTask(task, () => {});
const key: string | undefined = status.key_path;
const plain: Status = status;
print(key, plain);
