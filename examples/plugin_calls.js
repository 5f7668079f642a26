'use strict';
// Plugin calls: direct calls in both forms, their JSON dispatch replies, and
// info and data subscriptions, through a Create object and a GetCreate object
// attached to it. Runs over the project's own plugin build: plugin "echo"
// answers with the text it was given, plugin "ticker" publishes an info event
// and a data event per tick while subscribed. Ends by itself once the last
// call result arrived and every subscription ended.
//
//   node examples/plugin_calls.js
const path = require('path');
const { Kernel, Create, GetCreate } = require('..');

// Create needs a running kernel; the plugin service hosts the plugins that the
// kernel's configuration enables.
const kernel = new Kernel({
  work_path: path.join(__dirname, '..'),
  local_cpu_thread: 1,
  network_client: {
    work_thread: 1, data_length: 65536, con_timeout: 500, heart_check: 0,
    debug_infos: 0, max_msg_cache: 1024, max_con_total: 4, clients: [],
  },
  plugins: [
    { work: true, name: 'echo', version: '1.0' },
    { work: true, name: 'ticker', version: '1.0' },
  ],
});

// JSON.stringify does not take BigInts (a data event's address is one).
const text = (v) => JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `${x}n` : x));
const show = (label, value) => console.log(`${label}: ${typeof value === 'string' ? value : text(value)}`);

const echo = new Create('echo');

// Synchronous form (three arguments): the plugin's answer as it stands.
show('sync DirectCall', echo.DirectCall(1, 2, 'hello plugin'));
// Argument failures come back as a dispatch reply, never thrown.
show('DirectCall(1)', echo.DirectCall(1));
show('DirectCall("1", 2, "x")', echo.DirectCall('1', 2, 'x'));

// Asynchronous form (four arguments): a dispatch reply now, the call result
// object later.
let calls = 0;
const reply = echo.DirectCall(1, 2, 'hello later', (result) => {
  show('async call result', result);
  calls -= 1;
  finish();
});
calls += 1;
show('async DirectCall', reply);
show('dispatched caller_id', JSON.parse(reply).caller_id);

// A GetCreate object reaches the same Create object (here in the same
// thread; see workers.js for other threads).
const attached = new GetCreate('echo');
show('GetCreate sync DirectCall', attached.DirectCall(3, 4, 'through GetCreate'));
calls += 1;
show('GetCreate async DirectCall', attached.DirectCall(3, 4, 'later, through GetCreate', (result) => {
  show('GetCreate async call result', result);
  calls -= 1;
  finish();
}));

// Subscriptions: each event reaches every active subscriber of its stream.
// Each subscription ends itself after a few events; events already queued may
// still arrive after that, so they are ignored.
const ticker = new Create('ticker');
const tickerToo = new GetCreate('ticker');
let subscriptions = 0;

function subscribe(label, handle, kind, wanted) {
  let seen = 0;
  let number = 0;
  const fn = (event) => {
    if (seen >= wanted) return;
    seen += 1;
    if (seen === 1) show(`${label} first event`, event);
    if (seen === wanted) {
      handle[`Unsubscribe${kind}`](number);
      show(`${label} ended after events`, seen);
      subscriptions -= 1;
      finish();
    }
  };
  number = handle[`Subscribe${kind}`](fn);
  subscriptions += 1;
  show(`${label} subscription number`, number);
}

subscribe('info', ticker, 'Info', 3);
subscribe('data', ticker, 'Data', 3);
// Through the GetCreate object: numbered in the same Create object's lists.
subscribe('info (GetCreate)', tickerToo, 'Info', 2);

function finish() {
  if (calls === 0 && subscriptions === 0) {
    console.log('all calls answered and all subscriptions ended; the process ends by itself');
  }
}

// Keep the Create objects reachable until the end: work asked for through a
// GetCreate object holds that object, not the Create, and a collected Create
// leaves the registry and drops its pending calls and subscriptions.
process.on('exit', () => [kernel, echo, attached, ticker, tickerToo]);
