'use strict';
// A first-in first-out buffer with constant-time push and shift (an array
// read from a moving head, compacted once the read part dominates).
//
// A slot is not cleared when its value is taken: a store into the array on
// every shift cost a `for await` over bursts of events some 60% more
// young-generation collections (bench row 7), and a taken value is let go
// soon anyway, when the buffer runs empty or at the next compaction (so at
// most 1024 of them are kept, or as many as are still waiting).

class Fifo {
  constructor() {
    this.items = [];
    this.head = 0;
  }

  get length() {
    return this.items.length - this.head;
  }

  push(value) {
    this.items.push(value);
  }

  shift() {
    const { items } = this;
    const value = items[this.head];
    this.head += 1;
    if (this.head === items.length) {
      this.items = [];
      this.head = 0;
    } else if (this.head >= 1024 && this.head * 2 >= items.length) {
      this.items = items.slice(this.head);
      this.head = 0;
    }
    return value;
  }

  clear() {
    this.items = [];
    this.head = 0;
  }
}

module.exports = { Fifo };
