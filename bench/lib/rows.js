'use strict';
// The rows of the benchmark table: which group's figures each row compares,
// against which floor or baseline, and the target it is read against.
//
// addon / base: [group id, side, metric]. better: which direction is good for
// the figure itself. target kinds: ratio_max / ratio_min (addon median /
// baseline median), abs_max (the addon's median itself), vs_row_min (the
// addon's median / another row's addon median, at least `value`).
// derive(pick) replaces addon/base for rows computed from other figures.
const { WIDTHS } = require('./in_flight');

const SUBS = [1, 4, 16, 64];
const subsGroup = (s) => `info${s}`;

function rows() {
  const out = [
    { id: 'direct', label: '1 DirectCall sync, echo', unit: 'ns/call', better: 'lower',
      addon: ['direct', 'addon', 'ns_per_call'], base: ['direct', 'baseline', 'ns_per_call'],
      baseLabel: 'raw wrapped method', target: { kind: 'ratio_max', value: 1.0 } },

    { id: 'info1_rate', label: '2 info events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['info1', 'addon', 'rate'], base: ['info1', 'floor', 'rate'],
      baseLabel: 'batched floor', target: { kind: 'ratio_min', value: 0.85 } },
    { id: 'info1_rate_best', label: '2 info events, 1 subscriber', unit: 'events/s', better: 'higher',
      baseLabel: 'best per-item floor', needs: ['info1'],
      derive: (pick) => ({ addon: pick(['info1', 'addon', 'rate']), baseline: best(pick, 'info1') }),
      target: { kind: 'ratio_min', value: 0.85 } },
    { id: 'info1_rate_lib', label: '2 info events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['info1', 'addon', 'rate'], base: ['info1', 'floor_lib', 'rate'],
      baseLabel: 'floor through plugin lib', target: null },
    { id: 'info1_rate_noscope', label: '2 info events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['info1', 'addon', 'rate'], base: ['info1', 'floor_noscope', 'rate'],
      baseLabel: 'floor, one scope/batch', target: null },
    { id: 'info1_rate_raw', label: '2 info events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['info1', 'addon', 'rate'], base: ['info1', 'raw', 'rate'],
      baseLabel: 'raw tsfn per event', target: null },
    { id: 'info1_gaps', label: '2 microtask gaps in 10,000 events', unit: 'events', better: 'lower',
      addon: ['info1', 'addon', 'microtask_gaps'], base: ['info1', 'floor', 'microtask_gaps'],
      baseLabel: 'batched floor', target: null },
    { id: 'info1_gaps_noscope', label: '2 microtask gaps in 10,000 events', unit: 'events', better: 'lower',
      addon: ['info1', 'addon', 'microtask_gaps'], base: ['info1', 'floor_noscope', 'microtask_gaps'],
      baseLabel: 'floor, one scope/batch', target: null },
    { id: 'info1_producer', label: '2 info producer cost, 1 sub', unit: 'ns/event', better: 'lower',
      addon: ['info1', 'addon', 'producer'], base: ['info1', 'floor', 'producer'],
      baseLabel: 'batched floor', target: null },
    { id: 'info1_producer_lib', label: '2 same, both through the library', unit: 'ns/event', better: 'lower',
      addon: ['info1', 'addon', 'producer'], base: ['info1', 'floor_lib', 'producer'],
      baseLabel: 'floor through plugin lib', target: null },
    { id: 'info1_producer_net', label: '2 same, minus library path', unit: 'ns/event', better: 'lower',
      addon: ['info1', 'addon', 'producer'], minus: ['libpath', 'baseline', 'info_floor_ns'],
      base: ['info1', 'floor', 'producer'], baseLabel: 'batched floor', target: null },
    { id: 'info_libpath', label: '2 library path alone (no-op Plugin_C)', unit: 'ns/event', better: 'lower',
      addon: null, base: ['libpath', 'baseline', 'info_floor_ns'], baseLabel: 'harness publish', target: null },
  ];

  // Subscriber growth (info events).
  for (const s of SUBS) {
    const g = subsGroup(s);
    out.push({ id: `subs${s}_rate`, label: `3 info, ${s} subscriber${s > 1 ? 's' : ''}`, unit: 'deliv/s',
      better: 'higher', addon: [g, 'addon', 'rate'], base: [g, 'raw', 'rate'], baseLabel: 'raw tsfn per sub',
      target: s === 1 ? null : { kind: 'vs_row_min', row: 'subs1_rate', value: s === 64 ? 0.8 : null, what: '1 sub' } });
    if (s > 1) {
      out.push({ id: `subs${s}_rate_floor`, label: `3 info, ${s} subscribers`, unit: 'deliv/s', better: 'higher',
        addon: [g, 'addon', 'rate'], base: [g, 'floor', 'rate'], baseLabel: 'floor, per (event, sub)',
        target: { kind: 'ratio_min', value: 0.75 } });
    }
    out.push({ id: `subs${s}_per_sub`, label: `3 info, ${s} sub${s > 1 ? 's' : ''}: producer per sub`, unit: 'ns/ev/sub',
      better: 'lower', addon: [g, 'addon', 'producer_per_sub'], base: [g, 'raw', 'producer_per_sub'],
      baseLabel: 'raw tsfn per sub', target: null });
    if (s > 1) {
      out.push({ id: `subs${s}_extra`, label: `3 info, ${s} subs: cost per extra sub`, unit: 'ns/event',
        better: 'lower', baseLabel: 'raw tsfn per sub', needs: [g, 'info1'],
        derive: (pick) => {
          const slope = (side) => {
            const a = pick([g, side, 'producer']);
            const b = pick(['info1', side, 'producer']);
            return a && b ? single((a.median - b.median) / (s - 1)) : null;
          };
          return { addon: slope('addon'), baseline: slope('raw') };
        },
        target: { kind: 'abs_max', value: s === 64 ? 20 : 100 } });
    }
  }

  out.push(
    { id: 'data1_rate', label: '3 data events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['data1', 'addon', 'rate'], base: ['data1', 'floor', 'rate'],
      baseLabel: 'batched floor', target: { kind: 'ratio_min', value: 0.85 } },
    { id: 'data1_rate_best', label: '3 data events, 1 subscriber', unit: 'events/s', better: 'higher',
      baseLabel: 'best per-item floor', needs: ['data1'],
      derive: (pick) => ({ addon: pick(['data1', 'addon', 'rate']), baseline: best(pick, 'data1') }),
      target: { kind: 'ratio_min', value: 0.85 } },
    { id: 'data1_rate_lib', label: '3 data events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['data1', 'addon', 'rate'], base: ['data1', 'floor_lib', 'rate'],
      baseLabel: 'floor through plugin lib', target: null },
    { id: 'data1_rate_raw', label: '3 data events, 1 subscriber', unit: 'events/s', better: 'higher',
      addon: ['data1', 'addon', 'rate'], base: ['data1', 'raw', 'rate'],
      baseLabel: 'raw tsfn per event', target: null },
    { id: 'data1_producer', label: '3 data producer cost, 1 sub', unit: 'ns/event', better: 'lower',
      addon: ['data1', 'addon', 'producer'], base: ['data1', 'floor', 'producer'],
      baseLabel: 'batched floor', target: null },
    { id: 'data1_producer_lib', label: '3 same, both through the library', unit: 'ns/event', better: 'lower',
      addon: ['data1', 'addon', 'producer'], base: ['data1', 'floor_lib', 'producer'],
      baseLabel: 'floor through plugin lib', target: null },
    { id: 'data1_producer_net', label: '3 same, minus library path', unit: 'ns/event', better: 'lower',
      addon: ['data1', 'addon', 'producer'], minus: ['libpath', 'baseline', 'data_floor_ns'],
      base: ['data1', 'floor', 'producer'], baseLabel: 'batched floor', target: null },
    { id: 'data_libpath', label: '3 library path alone (no-op Plugin_C)', unit: 'ns/event', better: 'lower',
      addon: null, base: ['libpath', 'baseline', 'data_floor_ns'], baseLabel: 'harness publish', target: null },
    { id: 'data4_rate', label: '3 data events, 4 subscribers', unit: 'deliv/s', better: 'higher',
      addon: ['data4', 'addon', 'rate'], base: ['data4', 'raw', 'rate'], baseLabel: 'raw tsfn per sub',
      target: { kind: 'vs_row_min', row: 'data1_rate', value: null, what: '1 sub' } },
  );

  // Work in flight: tasks, then asynchronous calls.
  for (const [group, what, unit, raw] of [['async', 'AssignTask async', 'tasks/s', 'raw tsfn per task'],
    ['calls', 'DirectCall async', 'calls/s', 'raw tsfn per call']]) {
    for (const w of WIDTHS) {
      out.push({ id: `${group}_w${w}`, label: `4 ${what}, ${w.toLocaleString('en')} in flight`, unit,
        better: 'higher', addon: [group, 'addon', `rate_w${w}`], base: [group, 'baseline', `rate_w${w}`],
        baseLabel: raw,
        target: w >= 10000 ? { kind: 'vs_row_min', row: `${group}_w100`, value: 0.9, what: '100 in flight' } : null });
    }
    out.push(
      { id: `${group}_script`, label: `4 ${what} script-thread wall`, unit: 'ns/call', better: 'lower',
        addon: [group, 'addon', 'script_ns'], base: [group, 'baseline', 'script_ns'], baseLabel: raw, target: null },
      { id: `${group}_script_cpu`, label: `4 ${what} script-thread CPU`, unit: 'ns/call', better: 'lower',
        addon: [group, 'addon', 'script_cpu_ns'], base: [group, 'baseline', 'script_cpu_ns'], baseLabel: raw, target: null },
    );
  }
  out.push(
    { id: 'async_own_cpu', label: '4 AssignTask binding own CPU (held)', unit: 'ns/call', better: 'lower',
      addon: ['async', 'addon', 'own_cpu_ns'], base: ['async', 'baseline', 'own_cpu_ns'],
      baseLabel: 'raw tsfn per task', target: { kind: 'abs_max', value: 2000 } },
    { id: 'async_own_cycle', label: '4 same, issue+delivery+finalise', unit: 'ns/task', better: 'lower',
      addon: ['async', 'addon', 'own_cycle_cpu_ns'], base: ['async', 'baseline', 'own_cycle_cpu_ns'],
      baseLabel: 'raw tsfn per task', target: null },
    { id: 'async_tsfn_cycle', label: '4 tsfn create+release+finalise', unit: 'ns/tsfn', better: 'lower',
      addon: null, base: ['async', 'baseline', 'tsfn_cycle_cpu_ns'], baseLabel: 'script-thread CPU', target: null },
    { id: 'async_kernel', label: '4 kernel AssignTask alone (C++)', unit: 'ns/call', better: 'lower',
      addon: null, base: ['async', 'baseline', 'kernel_ns'], baseLabel: 'C++ loop, no binding', target: null },

    { id: 'sync', label: '5 AssignTask sync round trip', unit: 'us/call', better: 'lower',
      addon: ['sync', 'addon', 'us_per_round_trip'], base: ['sync', 'floor', 'us_per_round_trip'],
      baseLabel: 'hand-off, notify unlocked', target: { kind: 'ratio_max', value: 1.1 } },
    { id: 'sync_spin', label: '5 AssignTask sync round trip', unit: 'us/call', better: 'lower',
      addon: ['sync', 'addon', 'us_per_round_trip'], base: ['sync', 'spin', 'us_per_round_trip'],
      baseLabel: 'hand-off, spin then block', target: null },

    { id: 'flood_latency', label: '8 result latency during a flood (1 ms/event)', unit: 'ms', better: 'lower',
      addon: ['flood', 'addon', 'result_latency_ms'], base: null, baseLabel: 'worst of 10 per run',
      target: { kind: 'abs_max', value: 50 } },
    { id: 'flood_loop_gap', label: '8 loop-turn gap during a flood', unit: 'ms', better: 'lower',
      addon: ['flood', 'addon', 'loop_gap_ms'], base: null, baseLabel: 'longest per run',
      target: { kind: 'abs_max', value: 50 } },

    { id: 'burst_first_turn', label: '9 first timer after a burst (6.4 M queued, 64 subs)', unit: 'ms', better: 'lower',
      addon: ['burst', 'addon', 'first_turn_ms'], base: null, baseLabel: 'from publish return',
      target: { kind: 'abs_max', value: 50 } },
    { id: 'burst_before_first', label: '9 deliveries before that timer', unit: 'events', better: 'lower',
      addon: ['burst', 'addon', 'before_first_turn'], base: null, baseLabel: '', target: null },
    { id: 'burst_longest_turn', label: '9 most deliveries in one loop turn of the burst', unit: 'events', better: 'lower',
      addon: ['burst', 'addon', 'longest_turn'], base: null, baseLabel: 'runtime limit shows 999',
      target: { kind: 'abs_max', value: 998 } },

    { id: 'share2_fast_p99', label: '10 1 us sub beside a 1 ms sub, one stream: 1 us p99', unit: 'ms', better: 'lower',
      addon: ['share2', 'addon', 'p99_ms_0'], base: null, baseLabel: 'publish to callback', target: { kind: 'abs_max', value: 50 } },
    { id: 'share2_fast_missing', label: '10 same: 1 us sub missing 50 ms after', unit: 'events', better: 'lower',
      addon: ['share2', 'addon', 'missing_0'], base: null, baseLabel: '', target: { kind: 'abs_max', value: 0 } },
    { id: 'share2_slow_missing', label: '10 same: 1 ms sub missing 50 ms after', unit: 'events', better: 'lower',
      addon: ['share2', 'addon', 'missing_1'], base: null, baseLabel: 'falls behind', target: null },
    { id: 'share2_slow_share', label: '10 same: 1 ms sub share of the time', unit: 'fraction', better: 'higher',
      addon: ['share2', 'addon', 'share_1'], base: null, baseLabel: 'due: 1/2 at least', target: { kind: 'abs_min', value: 0.5 } },
    { id: 'share3_fast_p99', label: '11 1 us / 100 us / 1 ms subs: 1 us p99', unit: 'ms', better: 'lower',
      addon: ['share3', 'addon', 'p99_ms_0'], base: null, baseLabel: 'publish to callback', target: { kind: 'abs_max', value: 50 } },
    { id: 'share3_mid_p99', label: '11 same: 100 us p99', unit: 'ms', better: 'lower',
      addon: ['share3', 'addon', 'p99_ms_1'], base: null, baseLabel: 'publish to callback', target: { kind: 'abs_max', value: 50 } },
    { id: 'share3_fast_missing', label: '11 same: 1 us sub missing 50 ms after', unit: 'events', better: 'lower',
      addon: ['share3', 'addon', 'missing_0'], base: null, baseLabel: '', target: { kind: 'abs_max', value: 0 } },
    { id: 'share3_mid_missing', label: '11 same: 100 us sub missing 50 ms after', unit: 'events', better: 'lower',
      addon: ['share3', 'addon', 'missing_1'], base: null, baseLabel: 'needs 1/5 of the time', target: { kind: 'abs_max', value: 0 } },
    { id: 'share3_slow_share', label: '11 same: 1 ms sub share of the time', unit: 'fraction', better: 'higher',
      addon: ['share3', 'addon', 'share_2'], base: null, baseLabel: 'due: 1/3 at least', target: { kind: 'abs_min', value: 0.33 } },
    { id: 'share3_loop_gap', label: '11 same: loop-turn gap', unit: 'ms', better: 'lower',
      addon: ['share3', 'addon', 'loop_gap_ms'], base: null, baseLabel: 'longest per run', target: { kind: 'abs_max', value: 50 } },
  );

  // The promise forms against the callback forms they are built on, in the
  // same process: each at most 1.3x the callback form's script-thread CPU.
  const PROMISE_CPU = { kind: 'ratio_max', value: 1.3 };
  for (const [what, label, unit] of [['task', 'assignTask', 'tasks/s'], ['call', 'directCall', 'calls/s']]) {
    const pair = (metric) => ({ addon: ['promises', 'promise', metric], base: ['promises', 'callback', metric] });
    for (const w of [1, 100, 10000]) {
      out.push({ id: `promises_${what}_w${w}`, label: `7 ${label} promise, ${w.toLocaleString('en')} in flight`, unit,
        better: 'higher', ...pair(`${what}_w${w}`), baseLabel: 'callback form', target: null });
    }
    out.push(
      { id: `promises_${what}_cpu`, label: `7 ${label} promise script-thread CPU`, unit: 'ns/call',
        better: 'lower', ...pair(`${what}_cpu_ns`), baseLabel: 'callback form', target: PROMISE_CPU },
      { id: `promises_${what}_cycle_cpu`, label: `7 ${label} promise, burst of 10,000: CPU`, unit: 'ns/call',
        better: 'lower', ...pair(`${what}_cycle_cpu_ns`), baseLabel: 'callback form', target: PROMISE_CPU },
    );
    for (const w of [100, 10000]) {
      out.push({ id: `promises_${what}_w${w}_cpu`, label: `7 ${label} promise, ${w.toLocaleString('en')} in flight: CPU`,
        unit: 'ns/call', better: 'lower', ...pair(`${what}_w${w}_cpu_ns`), baseLabel: 'callback form',
        target: PROMISE_CPU });
    }
    out.push({ id: `promises_${what}_signal`, label: `7 ${label}, 10,000 on one signal: CPU`, unit: 'ns/call',
      better: 'lower', addon: ['promises', 'promise', `${what}_signal_cycle_cpu_ns`],
      base: ['promises', 'promise', `${what}_cycle_cpu_ns`], baseLabel: 'promise, no signal', target: PROMISE_CPU });
  }
  for (const [kind, Kind] of [['info', 'Info'], ['data', 'Data']]) {
    out.push({ id: `promises_${kind}_events`, label: `7 for await subscribe${Kind}, CPU per event`, unit: 'ns/event',
      better: 'lower', addon: ['promises', 'promise', `${kind}_event_cpu_ns`],
      base: ['promises', 'callback', `${kind}_event_cpu_ns`], baseLabel: `Subscribe${Kind} callback`,
      target: PROMISE_CPU });
  }
  // What the runtime's own async iteration costs over its own listener, fed
  // by the same events: how far a for await can come down at all.
  out.push({ id: 'promises_events_on', label: '7 Node events.on for await, CPU per event', unit: 'ns/event',
    better: 'lower', addon: ['promises', 'callback', 'info_events_on_cpu_ns'],
    base: ['promises', 'callback', 'info_emitter_cpu_ns'], baseLabel: 'EventEmitter listener', target: null });
  // What any for await over the same deliveries pays at least: a bare
  // iterator that hands a turn's events over together, as subscribeInfo does.
  out.push({ id: 'promises_bare_loop', label: '7 bare iterator for await, CPU per event', unit: 'ns/event',
    better: 'lower', addon: ['promises', 'callback', 'info_bare_loop_cpu_ns'],
    base: ['promises', 'callback', 'info_event_cpu_ns'], baseLabel: 'SubscribeInfo callback', target: null });

  for (const m of MEMORY) {
    const g = memoryGroup(m);
    const label = `6 memory per queued event, ${m.n === 1e6 ? '10^6' : '10^5'} x ${m.bytes} B`;
    out.push({ id: `${g}`, label, unit: 'B/event', better: 'lower',
      addon: [g, 'addon', 'bytes_per_event'], base: [g, 'baseline', 'bytes_per_event'],
      baseLabel: 'raw tsfn per event', target: m.n === 1e6 && m.bytes === 9 ? { kind: 'abs_max', value: 96 } : null });
    out.push({ id: `${g}_floor`, label, unit: 'B/event', better: 'lower',
      addon: [g, 'addon', 'bytes_per_event'], base: [g, 'floor', 'bytes_per_event'],
      baseLabel: 'batched floor', target: null });
  }
  return out;
}

const MEMORY = [{ n: 1e5, bytes: 9 }, { n: 1e5, bytes: 64 }, { n: 1e6, bytes: 9 }, { n: 1e6, bytes: 64 }];
const memoryGroup = (m) => `memory_${m.n === 1e6 ? '1e6' : '1e5'}_${m.bytes}`;

// The fastest of a group's per-item floors in this run (the batched floor,
// the same fed through the plugin library, one raw function call per event):
// the rate the addon's 1-subscriber row is read against.
const best = (pick, group) => ['floor', 'floor_lib', 'raw']
  .map((side) => pick([group, side, 'rate']))
  .filter((f) => f && Number.isFinite(f.median))
  .reduce((a, f) => (a && a.median >= f.median ? a : f), null);

const single = (v) => (Number.isFinite(v) ? { n: 1, median: v, min: v, max: v, values: [v] } : null);

// A ratio is judged as the table prints it (two decimals): a row showing
// 1.00x against "ratio <= 1" meets it.
const asShown = (x) => Number(x.toFixed(2));

function evaluate(rowsOut) {
  const byId = Object.fromEntries(rowsOut.map((r) => [r.id, r]));
  for (const r of rowsOut) {
    const t = r.target;
    r.targetText = '';
    r.meets = null;
    if (!t) continue;
    const a = r.addon && r.addon.median;
    if (t.kind === 'ratio_max') {
      r.targetText = `ratio <= ${t.value}`;
      if (r.ratio !== null) r.meets = asShown(r.ratio) <= t.value;
    } else if (t.kind === 'ratio_min') {
      r.targetText = `ratio >= ${t.value}`;
      if (r.ratio !== null) r.meets = asShown(r.ratio) >= t.value;
    } else if (t.kind === 'abs_max') {
      r.targetText = `addon <= ${t.value}`;
      if (Number.isFinite(a)) r.meets = a <= t.value;
    } else if (t.kind === 'abs_min') {
      r.targetText = `addon >= ${t.value}`;
      if (Number.isFinite(a)) r.meets = a >= t.value;
    } else if (t.kind === 'vs_row_min') {
      const other = byId[t.row] && byId[t.row].addon && byId[t.row].addon.median;
      r.vsRow = Number.isFinite(a) && Number.isFinite(other) ? a / other : null;
      const shown = r.vsRow === null ? 'n/a' : `${r.vsRow.toFixed(2)}x`;
      r.targetText = t.value === null ? `vs ${t.what}: ${shown}` : `>= ${t.value}x ${t.what} (${shown})`;
      if (t.value !== null && r.vsRow !== null) r.meets = asShown(r.vsRow) >= t.value;
    }
  }
}

module.exports = { rows, evaluate, SUBS, subsGroup, MEMORY, memoryGroup };
