'use strict';
// The part of a model program that runs inside one script environment (the
// main thread or a worker): it keeps that environment's Kernel, Create and
// GetCreate objects by their program ids, carries out the program's steps on
// them, and reports every callback it receives through `emit`. It judges
// nothing; the coordinator's reference model does.
const common = require('./common');

class Agent {
  constructor(addon, emit) {
    this.addon = addon;
    this.emit = emit;
    this.objects = new Map(); // program id -> script object
    // subscription token -> the object it was made through, while it may be
    // active: a subscription holds that object, so dropping the object does
    // not end it, and the end of the program still can.
    this.subscribed = new Map();
  }

  // Runs one step; returns its raw outcome ({ value } or { error }).
  run(step) {
    try {
      return { value: this[step.op](step) };
    } catch (e) {
      return { error: String(e && e.message) };
    }
  }

  handle(step) {
    const o = this.objects.get(step.obj);
    if (!o) throw new Error(`no object ${step.obj}`);
    return o;
  }

  kernel(step) {
    this.objects.set(step.obj, new this.addon.Kernel(common.config()));
    return 'ok';
  }

  badKernel() {
    new this.addon.Kernel(); // eslint-disable-line no-new
    return 'constructed';
  }

  create(step) {
    this.objects.set(step.obj, new this.addon.Create(step.name));
    return 'ok';
  }

  getCreate(step) {
    this.objects.set(step.obj, new this.addon.GetCreate(step.name));
    return 'ok';
  }

  drop(step) {
    this.objects.delete(step.obj);
    return 'ok';
  }

  gc(step) {
    for (let i = 0; i < (step.times || 1); i++) global.gc();
    return 'ok';
  }

  dropAll() {
    this.objects.clear();
    this.subscribed.clear();
    return 'ok';
  }

  // A task through a Kernel object, or through GetKernel() when `obj` is
  // null. Asynchronous tasks report to a callback of their own token.
  task(step) {
    const target = step.obj === null ? this.addon.GetKernel() : this.handle(step);
    const t = common.task(step);
    if (step.sync) return target.AssignTask(t);
    return target.AssignTask(t, (r) => this.emit({ kind: 'task', token: step.token, r: { ...r } }));
  }

  cancel(step) {
    return this.handle(step).CancelTask(step.taskerId);
  }

  call(step) {
    const o = this.handle(step);
    if (step.sync) return o.DirectCall(1, 2, step.token);
    return o.DirectCall(3, 4, step.token, (r) => this.emit({ kind: 'call', token: step.token, r: { ...r } }));
  }

  sub(step) {
    const o = this.handle(step);
    const token = step.token;
    const number = step.list === 'info'
      ? o.SubscribeInfo((ev) => this.emit({ kind: 'sub', token, ev: { ...ev } }))
      : o.SubscribeData((ev) => this.emit({
        kind: 'sub', token, ev: { call: ev.call, func: ev.func, form: ev.form, type: ev.type, size: ev.size },
      }));
    this.subscribed.set(token, o);
    return number;
  }

  unsub(step) {
    this.subscribed.delete(step.sub);
    return this.unsubscribe(this.handle(step), step);
  }

  // Ends subscription `step.sub` through the object it was made through,
  // which the program may have dropped since.
  endSub(step) {
    const o = this.subscribed.get(step.sub);
    if (!o) throw new Error(`no subscription ${step.sub}`);
    this.subscribed.delete(step.sub);
    return this.unsubscribe(o, step);
  }

  unsubscribe(o, step) {
    return step.list === 'info' ? o.UnsubscribeInfo(step.number) : o.UnsubscribeData(step.number);
  }
}

module.exports = { Agent };
