'use strict';
// The reference model of a program: what the addon must answer to each step
// and which callbacks must (or may) follow, given only what the program knows
// for certain.
//
// Certain: an object the program still holds, in an environment that is
// still alive. Uncertain: an object the program dropped (the collector may or
// may not have run its finaliser), or one in an environment being torn down.
// Gone: an object of an environment that has ended, or a Create proven
// collected because its name was taken again.
//
// Collection: work asked for through an object in the object's own
// environment (a task of a Kernel, also one through GetKernel() that reached
// a Kernel of the same environment; a call or a subscription made through
// the Create itself) holds that object until the work is done, so a dropped
// object is still certain to its own outstanding work. Work through a
// GetCreate holds the GetCreate, not the Create behind it, and work from
// another environment holds nothing there: for those only a certain owner
// counts.
//
// Rules checked:
//  - every accepted asynchronous task and call is reported at most once, to
//    its own callback, with its own id and the result its resolution implies;
//    exactly once when its owner (the Kernel, or the Create behind the handle)
//    is certain or held by the work itself, and the calling environment is
//    certain, at the time it was resolved or at the end; a refused one never;
//  - every event raised while a subscription is active reaches it at most
//    once, exactly once when the Create is certain (or held by that
//    subscription) then and the subscriber's environment lives to the end;
//    an event raised while it is not active (before its subscribe, after its
//    unsubscribe, or to another Create) never does; ticks of one subscription
//    come in order;
//  - synchronous answers, statuses, dispatch replies and construction
//    outcomes as the addon's documentation gives them, strictly where the
//    state is certain and within the possible outcomes where it is not;
//  - Taskers the kernel still holds read back as they were given.
const { text } = require('./common');

class Model {
  constructor() {
    this.failures = [];
    this.envs = new Map([[0, 'alive']]); // alive | dying | dead
    this.objs = new Map(); // obj -> { obj, env, kind, name, state, create }
    this.registered = new Map(); // name -> Create obj
    this.current = null; // the Kernel obj constructed last, while no collection can have emptied the pointer
    this.rejected = new Set(); // environments holding a rejected Kernel object
    this.throwingLibrary = false; // the library builds may throw from SetCallback_Task/SetCallback
    // The library hands a reported id out again before the report reaches
    // the addon: two outstanding tasks (or calls) may then share an id, and
    // the first report for it goes to the later one. Which result reaches
    // which callback, and whether the earlier one is answered at all, is
    // then open; each is still answered at most once, with its own id.
    this.reusedIds = false;
    // Caller ids shared by outstanding calls: only the library hands them
    // out again (a script chooses tasker ids, never caller ids).
    this.reusedCallerIds = false;
    this.tasks = new Map();
    this.calls = new Map();
    this.subs = new Map();
    this.raises = new Map(); // seq -> { bulk }
  }

  fail(what) {
    this.failures.push(what);
  }

  // --- object states --------------------------------------------------------

  state(obj) {
    const o = this.objs.get(obj);
    if (!o) return 'none';
    if (o.state !== 'held') return o.state;
    if (o.unsure) return 'dropped';
    const e = this.envs.get(o.env);
    return e === 'alive' ? 'held' : e === 'dying' ? 'dropped' : 'gone';
  }

  certain(obj) {
    return obj !== null && obj !== undefined && this.state(obj) === 'held';
  }

  envAlive(env) {
    return this.envs.get(env) === 'alive';
  }

  // Whether outstanding work asked for in `env` through `obj` certainly
  // still has `obj`: held by the program, or dropped by it but held by that
  // work, which an object of another environment cannot be.
  keptFor(obj, env) {
    if (this.certain(obj)) return true;
    const o = this.objs.get(obj);
    return !!o && o.state === 'dropped' && !o.unsure && o.env === env && this.envAlive(env);
  }

  // Whether an accepted task or call must be answered, as of now.
  taskOwed(t) {
    return this.keptFor(t.owner, t.env) && this.envAlive(t.env) && !this.reusedIds;
  }

  callOwed(c) {
    const held = this.certain(c.create) || (c.via === c.create && this.keptFor(c.create, c.env));
    return held && this.envAlive(c.env) && !this.reusedCallerIds;
  }

  exists(obj) {
    const s = this.state(obj);
    return s === 'held';
  }

  // The Kernel object GetKernel() certainly reaches, or null. Collecting any
  // Kernel object empties the pointer, so none may be waiting for collection.
  currentKernel() {
    if (this.current === null || !this.certain(this.current)) return null;
    for (const o of this.objs.values()) if (o.kind === 'kernel' && this.state(o.obj) === 'dropped') return null;
    for (const e of this.rejected) if (this.envs.get(e) !== 'dead') return null;
    return this.current;
  }

  kernelCertain() {
    for (const o of this.objs.values()) if (this.certain(o.obj)) return true;
    return false;
  }

  // The Create behind a handle, or null when it is not known.
  createOf(obj) {
    const o = this.objs.get(obj);
    if (!o) return null;
    return o.kind === 'create' ? o.obj : o.create;
  }

  envEnding(env) {
    this.envs.set(env, 'dying');
    // Its Kernel objects, rejected ones included, go: each empties the
    // current pointer.
    this.current = null;
  }

  envEnded(env) {
    this.envs.set(env, 'dead');
    // Its subscriptions ended with it.
    for (const s of this.subs.values()) if (s.env === env) s.active = false;
    this.current = null;
    this.rejected.delete(env);
  }

  // --- construction ---------------------------------------------------------

  kernel(step, out) {
    if (out.error !== undefined) {
      // A library that may throw from its receiver calls (allowed by its
      // interface) can make a construction fail; the rejected object is
      // then current until it is collected.
      if (!this.throwingLibrary || out.error.startsWith('JS_Kernel')) {
        this.fail(`step ${step.n}: new Kernel threw "${out.error}"`);
      }
      this.rejected.add(step.env);
      this.current = null;
      return;
    }
    this.objs.set(step.obj, { obj: step.obj, env: step.env, kind: 'kernel', state: 'held' });
    this.current = step.obj;
  }

  badKernel(step, out) {
    if (out.error !== text.kernelCount) this.fail(`step ${step.n}: new Kernel() gave ${JSON.stringify(out)}`);
    this.rejected.add(step.env); // its collection empties the current pointer
  }

  // `group`: the create steps for one name that ran at the same moment (one
  // step when sequential). `before`: the registered Create's state and
  // whether a kernel was certain, taken before the group ran.
  creates(group, before) {
    const ok = group.filter(({ out }) => out.error === undefined);
    const { regState, reg, kernel } = before;
    const name = group[0].step.name;
    const where = group.map(({ step }) => step.n).join(',');
    for (const { step, out } of group) {
      if (out.error === undefined) continue;
      const allowed = [text.exists(name)];
      if (!kernel) allowed.push(text.createNoKernel);
      if (!allowed.includes(out.error)) this.fail(`step ${step.n}: new Create("${name}") threw "${out.error}"`);
    }
    if (regState === 'held' && ok.length) {
      this.fail(`step ${where}: new Create("${name}") succeeded while Create ${reg} holds the name`);
    }
    if (ok.length > 1) {
      this.fail(`steps ${where}: ${ok.length} concurrent new Create("${name}") succeeded, at most one may`);
    }
    if ((regState === 'none' || regState === 'gone') && kernel && !ok.length) {
      this.fail(`step ${where}: new Create("${name}") failed with the name free and a kernel held`);
    }
    if (ok.length && reg !== undefined && regState === 'dropped') this.objs.get(reg).state = 'gone';
    for (const { step } of ok) {
      // After a duplicate nothing about the name is certain any more: only
      // the duplicate itself is reported, not what follows from it.
      this.objs.set(step.obj, { obj: step.obj, env: step.env, kind: 'create', name, state: 'held', unsure: ok.length > 1 });
      this.registered.set(name, step.obj);
    }
  }

  beforeCreate(name) {
    const reg = this.registered.get(name);
    return { reg, regState: reg === undefined ? 'none' : this.state(reg), kernel: this.kernelCertain() };
  }

  getCreate(step, out, before, known = true) {
    const { reg, regState } = before;
    const name = step.name;
    if (out.error !== undefined) {
      if (out.error !== text.attachMissing(name)) {
        this.fail(`step ${step.n}: new GetCreate("${name}") threw "${out.error}"`);
      } else if (regState === 'held' && known) {
        this.fail(`step ${step.n}: new GetCreate("${name}") failed while Create ${reg} holds the name`);
      }
      return;
    }
    if ((regState === 'none' || regState === 'gone') && known) {
      this.fail(`step ${step.n}: new GetCreate("${name}") attached with no Create registered`);
    }
    const create = known && (regState === 'held' || regState === 'dropped') ? reg : null;
    this.objs.set(step.obj, { obj: step.obj, env: step.env, kind: 'getCreate', name, state: 'held', create });
  }

  drop(step) {
    const o = this.objs.get(step.obj);
    if (!o || o.state !== 'held') return;
    o.state = 'dropped';
  }

  // --- tasks ------------------------------------------------------------------

  task(step, out) {
    const current = this.currentKernel();
    const owner = step.obj === null ? current : step.obj;
    const t = {
      token: step.token, env: step.env, owner, mode: step.mode, ms: step.ms, n: step.n,
      taskerId: 0, accepted: false, got: [], must: false, cancel: null, resolved: null,
    };
    this.tasks.set(step.token, t);
    const where = `step ${step.n} (${step.sync ? 'sync' : 'async'} ${step.mode} task ${step.token})`;
    if (out.error !== undefined) {
      this.fail(`${where}: AssignTask threw "${out.error}"`);
      return;
    }
    const v = out.value;
    const empty = v.return_info === text.noKernel || (current === null && v.return_info === text.kernelEmpty);
    if (step.obj === null && v.return_code === -1 && v.tasker_id === 0 && empty) {
      if (current !== null) this.fail(`${where}: GetKernel() found no kernel while Kernel ${current} is current`);
      return;
    }
    const expect = (obj, why) => {
      const same = Object.keys(obj).every((k) => v[k] === obj[k]) && Object.keys(v).length === Object.keys(obj).length;
      if (!same) this.fail(`${where}: ${why}: got ${JSON.stringify(v)}, expected ${JSON.stringify(obj)}`);
      return same;
    };
    if (step.mode === 'refuse') {
      expect({ return_code: -7, return_info: 'busy', tasker_id: 0 }, 'refused task');
      return;
    }
    if (step.sync) {
      // Through GetKernel() with no certain Kernel, the one reached may be
      // going with its environment: its waiter may then only time out.
      if (t.owner === null && v.tasker_id === 0 && v.return_code < 0 && v.return_info.startsWith(text.timeoutPrefix)) return;
      if (this.reusedIds) return;
      if (step.mode === 'hold') {
        expect({ return_code: -1, return_info: text.timeoutCancelled, tasker_id: 0 }, 'timed out task');
      } else {
        const id = v.tasker_id;
        const data = step.token;
        const [code, info] = step.mode === 'inline' ? [4, 'inline'] : [0, 'ok'];
        if (!(id > 0)) this.fail(`${where}: no tasker id in ${JSON.stringify(v)}`);
        expect({ return_code: code, return_info: info, tasker_id: id, serialize_type: 0, result_data: data }, 'sync result');
      }
      return;
    }
    if (v.return_code !== 0 || v.return_info !== text.asyncAssigned || !(v.tasker_id > 0)) {
      this.fail(`${where}: not accepted: ${JSON.stringify(v)}`);
      return;
    }
    t.accepted = true;
    t.taskerId = v.tasker_id;
    t.held = step.mode === 'hold';
  }

  latestTask(owner, taskerId) {
    let last = null;
    // A task through GetKernel() whose Kernel is not known may be this one's.
    const unknown = [];
    for (const t of this.tasks.values()) {
      if (!t.accepted || t.taskerId !== taskerId) continue;
      if (t.owner === owner) last = t;
      else if (t.owner === null) unknown.push(t);
    }
    if (last && last.got.length && unknown.some((t) => !t.got.length)) return unknown.find((t) => !t.got.length);
    return last;
  }

  // The results a task may be reported with.
  taskResults(t) {
    const stopped = [[-9, 'task cancelled', ''], [-10, 'kernel stopped', '']];
    switch (t.mode) {
      case 'echo': return [[0, 'ok', t.token], ...stopped];
      case 'wait': return [[0, 'ok', String(t.ms)], ...stopped];
      case 'inline': return [[4, 'inline', t.token]];
      case 'hold': return [[5, 'held', t.token], [5, 'held', 'bulk'], [6, 'end', ''], ...stopped];
      default: return [];
    }
  }

  // The checks every task or call result shares: its own environment, only
  // when accepted, at most once, its own id. Returns the item when its
  // result is still to be judged.
  firstResult(kind, item, env, r, idKey, id) {
    if (!item) return this.fail(`${kind} callback for an unknown token`);
    const where = `${kind} ${item.token} (step ${item.n}, ${item.mode})`;
    item.got.push(r);
    if (env !== item.env) this.fail(`${where}: delivered in environment ${env}, asked for in ${item.env}`);
    if (!item.accepted) return this.fail(`${where}: delivered although not accepted: ${JSON.stringify(r)}`);
    if (item.got.length > 1) return this.fail(`${where}: delivered ${item.got.length} times`);
    if (r[idKey] !== id) this.fail(`${where}: delivered with ${idKey} ${r[idKey]}, given ${id}`);
    return (kind === 'call' ? this.reusedCallerIds : this.reusedIds) ? undefined : where;
  }

  taskDelivered(env, rec) {
    const t = this.tasks.get(rec.token);
    const r = rec.r;
    const where = this.firstResult('task', t, env, r, 'tasker_id', t && t.taskerId);
    if (!where) return undefined;
    const ok = this.taskResults(t).some(([c, i, d]) => r.return_code === c && r.return_info === i && r.result_data === d);
    if (!ok) this.fail(`${where}: delivered ${JSON.stringify(r)}`);
    if (t.cancel === 'issued' && r.return_code !== -9 && r.return_code !== -10) {
      this.fail(`${where}: cancel was issued, yet delivered ${JSON.stringify(r)}`);
    }
    if (t.cancel === 'missing' && r.return_code === -9) this.fail(`${where}: cancel found nothing, yet delivered cancelled`);
    if (t.cancel !== 'issued' && t.mode !== 'wait' && t.mode !== 'hold' && r.return_code === -9) {
      this.fail(`${where}: delivered cancelled, never cancelled`);
    }
    if (t.resolved === 'report' && t.mustReport && r.return_code !== 5) {
      this.fail(`${where}: reported by the harness, delivered ${JSON.stringify(r)}`);
    }
    return undefined;
  }

  cancel(step, out) {
    const t = this.tasks.get(step.task);
    const where = `step ${step.n} (CancelTask of ${step.task})`;
    if (out.error !== undefined) return this.fail(`${where}: threw "${out.error}"`);
    const v = out.value;
    if (this.reusedIds) return undefined;
    if (v.return_code === 0 && v.return_info === text.cancelIssued && v.tasker_id === t.taskerId) {
      // The Kernel cancels by id: when the library hands out reported ids
      // again, that is the latest task of this object with the id.
      const target = this.latestTask(t.owner, t.taskerId) || t;
      target.cancel = 'issued';
      if (target.got.length && target.got[0].return_code !== -9) {
        this.fail(`${where}: cancel issued for task ${target.token}, already delivered ${JSON.stringify(target.got[0])}`);
      }
      return undefined;
    }
    const missing = v.return_code === -1 && v.return_info === text.cancelMissing && v.tasker_id === 0;
    const refused = v.return_code < 0 && v.return_info.startsWith(text.cancelRefused) && v.tasker_id === 0;
    if (!missing && !refused) return this.fail(`${where}: ${JSON.stringify(v)}`);
    t.cancel = 'missing';
    if (t.held && t.resolved === null && this.certain(t.owner)) {
      this.fail(`${where}: held task of a held Kernel not found: ${JSON.stringify(v)}`);
    }
    return undefined;
  }

  // A held task reported by the harness (`how`: 'report' or 'end').
  reported(t, how, outcome) {
    t.resolved = how;
    const sure = this.taskOwed(t);
    if (sure) t.must = true;
    t.mustReport = sure && how === 'report';
    if (sure && outcome !== null) this.fail(`task ${t.token} (step ${t.n}): ReturnTask answered ${JSON.stringify(outcome)} for a task its Kernel is held for`);
  }

  // The harness's view of held Taskers, read through the addon's pointers.
  probe(step, held) {
    const byId = new Map();
    for (const t of this.tasks.values()) if (t.accepted && t.held) byId.set(t.taskerId, t);
    const tokens = new Set([...this.tasks.values()].filter((t) => t.mode === 'hold').map((t) => t.token));
    for (const k of held) {
      // Ids shared by two outstanding tasks leave only "one of ours" to check.
      if (this.reusedIds) {
        if (!tokens.has(k.commonArgs) || k.methodId !== 0) this.fail(`step ${step.n}: a held Tasker reads ${JSON.stringify(k).slice(0, 200)}`);
        continue;
      }
      const t = byId.get(k.taskerId);
      if (!t) {
        this.fail(`step ${step.n}: the kernel holds a Tasker with unknown id ${k.taskerId} (${JSON.stringify(k).slice(0, 200)})`);
      } else if (k.commonArgs !== t.token || k.methodId !== 0 || k.timeoutWait !== 5) {
        this.fail(`step ${step.n}: held Tasker of ${t.token} reads ${JSON.stringify(k).slice(0, 200)}`);
      }
    }
  }

  // --- direct calls -----------------------------------------------------------

  call(step, out) {
    const create = this.createOf(step.obj);
    const c = {
      token: step.token, env: step.env, create, via: step.obj, mode: step.mode, n: step.n,
      callerId: 0, accepted: false, got: [], must: false, resolved: null,
    };
    this.calls.set(step.token, c);
    const where = `step ${step.n} (${step.sync ? 'sync' : 'async'} ${step.mode} call ${step.token} on ${step.name} via ${step.obj})`;
    const sure = this.certain(create);
    if (out.error !== undefined) {
      const viaGet = this.objs.get(step.obj).kind === 'getCreate';
      if (!viaGet || out.error !== text.attachMissing(step.name) || sure) this.fail(`${where}: threw "${out.error}"`);
      return;
    }
    if (step.sync) {
      if (out.value !== step.token) this.fail(`${where}: answered ${JSON.stringify(out.value)}`);
      return;
    }
    let reply;
    try {
      reply = JSON.parse(out.value);
    } catch (_) {
      this.fail(`${where}: reply is not JSON: ${out.value}`);
      return;
    }
    if (step.mode === 'refuse') {
      const want = JSON.stringify({ caller_id: 0, result_data: null, return_code: -5, return_info: text.dispatchFailed });
      if (out.value !== want) this.fail(`${where}: reply ${out.value}, expected ${want}`);
      return;
    }
    const want = JSON.stringify({ caller_id: reply.caller_id, result_data: null, return_code: 0, return_info: text.dispatched });
    if (out.value !== want || !(reply.caller_id > 0)) {
      this.fail(`${where}: reply ${out.value}`);
      return;
    }
    c.accepted = true;
    c.callerId = reply.caller_id;
    c.held = step.mode === 'hold';
  }

  callDelivered(env, rec) {
    const c = this.calls.get(rec.token);
    const r = rec.r;
    const where = this.firstResult('call', c, env, r, 'caller_id', c && c.callerId);
    if (!where) return undefined;
    const results = {
      echo: [[0, 'ok', c.token]],
      inline: [[4, 'inline', c.token]],
      hold: [[5, 'held', c.token], [6, 'end', '']],
    }[c.mode] || [];
    const ok = results.some(([code, i, d]) => r.return_code === code && r.return_info === i && r.result_data === d);
    if (!ok || r.serialize_type !== 0) this.fail(`${where}: delivered ${JSON.stringify(r)}`);
    return undefined;
  }

  raisedCall(c, how, outcome) {
    c.resolved = how;
    const sure = this.callOwed(c);
    if (sure) c.must = true;
    if (sure && outcome !== null) this.fail(`call ${c.token} (step ${c.n}): ReturnCall answered ${JSON.stringify(outcome)} for a call its Create is held for`);
  }

  // --- subscriptions ------------------------------------------------------------

  sub(step, out) {
    const create = this.createOf(step.obj);
    const where = `step ${step.n} (Subscribe${step.list === 'info' ? 'Info' : 'Data'} ${step.token} on ${step.name} via ${step.obj})`;
    if (out.error !== undefined) {
      const viaGet = this.objs.get(step.obj).kind === 'getCreate';
      if (!viaGet || out.error !== text.attachMissing(step.name) || this.certain(create)) this.fail(`${where}: threw "${out.error}"`);
      return;
    }
    const number = out.value;
    if (!Number.isInteger(number) || number < 1) return this.fail(`${where}: number ${number}`);
    if (create !== null) {
      for (const s of this.subs.values()) {
        // A subscription of an environment that is ending or gone may have
        // been ended by its teardown, and its number handed out again.
        if (s.active && s.create === create && s.list === step.list && s.number === number &&
            this.certain(create) && this.envAlive(s.env)) {
          this.fail(`${where}: number ${number} is already active for ${s.token}`);
        }
      }
    }
    this.subs.set(step.token, {
      token: step.token, env: step.env, create, list: step.list, number, active: true, n: step.n,
      allowed: new Map(), got: new Map(), lastTick: 0, handle: step.obj, name: step.name,
    });
    return undefined;
  }

  unsub(step, out) {
    const s = this.subs.get(step.sub);
    if (!s) return undefined;
    if (out.error !== undefined) {
      const viaGet = this.objs.get(step.obj).kind === 'getCreate';
      if (!viaGet || out.error !== text.attachMissing(s.name) || this.certain(s.create)) {
        this.fail(`step ${step.n} (unsubscribe ${s.token}): threw "${out.error}"`);
      }
    } else if (out.value !== undefined) {
      this.fail(`step ${step.n} (unsubscribe ${s.token}): returned ${JSON.stringify(out.value)}`);
    }
    s.active = false;
    return undefined;
  }

  // An event (or a batch) raised on `name`'s registered Create.
  raised(step, keys, outcome) {
    this.raises.set(step.seq, { bulk: !!step.bulk, kind: step.kind });
    const reg = this.registered.get(step.name);
    const regState = reg === undefined ? 'none' : this.state(reg);
    if (regState === 'held') {
      const bad = step.bulk ? outcome.thrown !== 0 : outcome !== null;
      if (bad) this.fail(`step ${step.n}: raising on held Create ${reg} answered ${JSON.stringify(outcome)}`);
    }
    for (const s of this.subs.values()) {
      if (!s.active || s.list !== step.kind) continue;
      if (regState === 'gone' || regState === 'none') continue;
      if (s.create !== null && s.create !== reg) continue;
      // An active subscription made through the Create itself holds it.
      const held = regState === 'held' || (s.handle === s.create && this.keptFor(s.create, s.env));
      const sure = s.create === reg && held && this.envAlive(s.env);
      for (const k of keys) s.allowed.set(k, sure ? 'must' : 'may');
    }
  }

  subDelivered(env, rec) {
    const s = this.subs.get(rec.token);
    if (!s) return this.fail(`subscriber callback for unknown token ${rec.token}`);
    const ev = rec.ev;
    const where = `subscription ${s.token} (step ${s.n}, ${s.list})`;
    if (env !== s.env) this.fail(`${where}: delivered in environment ${env}, subscribed in ${s.env}`);
    let key = null;
    if (s.list === 'info') {
      if (typeof ev.info !== 'string') return this.fail(`${where}: info event ${JSON.stringify(ev)}`);
      if (ev.info.startsWith('tick ')) {
        if (ev.info !== `tick ${ev.call}` || ev.call <= s.lastTick) this.fail(`${where}: tick ${ev.info} after tick ${s.lastTick}`);
        s.lastTick = ev.call;
        return undefined;
      }
      const seq = Number(ev.info.slice(1));
      key = this.eventKey(seq, ev);
    } else {
      if (ev.size === 8 && ev.form === 0) {
        if (ev.call <= s.lastTick) this.fail(`${where}: data tick ${ev.call} after ${s.lastTick}`);
        s.lastTick = ev.call;
        return undefined;
      }
      key = this.eventKey(ev.size - 100, ev);
    }
    const allowed = s.allowed.get(key);
    if (!allowed) return this.fail(`${where}: event ${key} ${JSON.stringify(ev)} reached it while it was not subscribed`);
    const n = (s.got.get(key) || 0) + 1;
    s.got.set(key, n);
    if (n > 1) this.fail(`${where}: event ${key} delivered ${n} times`);
    return undefined;
  }

  eventKey(seq, ev) {
    const r = this.raises.get(seq);
    if (!r) return `?${seq}`;
    return r.bulk ? `${seq}:${ev.func}:${ev.call}` : `${seq}`;
  }

  // --- the end ------------------------------------------------------------------

  // Whatever is still owed once every held task and call has been resolved.
  settleAtEnd() {
    for (const t of this.tasks.values()) {
      if (t.accepted && this.taskOwed(t)) t.must = true;
    }
    for (const c of this.calls.values()) {
      if (c.accepted && this.callOwed(c)) c.must = true;
    }
  }

  outstanding() {
    const left = [];
    for (const t of this.tasks.values()) if (t.must && this.envAlive(t.env) && t.got.length === 0) left.push(`task ${t.token}`);
    for (const c of this.calls.values()) if (c.must && this.envAlive(c.env) && c.got.length === 0) left.push(`call ${c.token}`);
    for (const s of this.subs.values()) {
      if (!this.envAlive(s.env)) continue;
      for (const [k, a] of s.allowed) if (a === 'must' && !s.got.get(k)) left.push(`event ${k} for ${s.token}`);
    }
    return left;
  }

  finalCheck() {
    const left = this.outstanding();
    for (const what of left.slice(0, 20)) this.fail(`never delivered: ${what}`);
    if (left.length > 20) this.fail(`... and ${left.length - 20} more never delivered`);
  }

  figures() {
    const count = (m, f) => [...m.values()].filter(f).length;
    return {
      tasks: this.tasks.size,
      accepted: count(this.tasks, (t) => t.accepted),
      taskDeliveries: count(this.tasks, (t) => t.got.length),
      calls: this.calls.size,
      callDeliveries: count(this.calls, (c) => c.got.length),
      subs: this.subs.size,
      events: [...this.subs.values()].reduce((s, x) => s + x.got.size, 0),
      objects: this.objs.size,
      envs: this.envs.size,
    };
  }
}

module.exports = { Model };
