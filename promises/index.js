'use strict';
// kovren-js/promises: promise and async-iteration forms of the asynchronous
// calls, over the objects of the package root (Kernel, Create, GetCreate),
// with cancellation by AbortSignal. It loads nothing native itself.
const { assignTask } = require('./task');
const { directCall } = require('./call');
const { subscribeInfo, subscribeData } = require('./events');

module.exports = { assignTask, directCall, subscribeInfo, subscribeData };
