// The fault soak's recovery accounting on recorded sequences, and the stand-in's records of
// connections the client closes. Run: node --test e2e/soak/recovery.test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const crypto = require('node:crypto');

const { recoveryOf, nextAttempt, survived } = require('./recovery');
const { createFaultVenues } = require('../lib/fault-venues');

const conn = (opened, up, closed, cause) => ({ path: '/socket.io/', link: '/socket.io/', opened, up, closed, cause });

// A Bitbank stream as a soak recorded it (ms from the first connect): a long connection dropped,
// a short one dropped for a close at subscription, two connections whose open packet the stand-in
// withheld (the client gave each up at its 10 s log-in deadline), a half-open one the client left
// after its silence limit, a short one dropped, a third withheld opening, then the next connection.
// By the seventh failure the client waits at its 60 s cap: 67 974 ms after the last deadline.
function bitbank() {
  const c = [
    conn(0, 150, 73084, 'drop'),
    conn(75700, 75770, 77486, 'drop-for-close-sub'),
    conn(82700, null, 92714, 'close-sub'),
    conn(105450, null, 115453, 'close-sub'),
    conn(138500, 138542, 183560, 'halfopen'),
    conn(240600, 240654, 288558, 'drop-for-close-sub'),
    conn(357150, null, 367152, 'close-sub'),
    conn(435124, 435125, null, null),
  ];
  const faults = {
    drop: { kind: 'drop', at: 73084, link: '/socket.io/', connection: c[0] },
    firstCloseSub: { kind: 'close-sub', at: 82700, link: '/socket.io/', connection: c[2] },
    halfopen: { kind: 'halfopen', at: 140000, link: '/socket.io/', connection: c[4] },
    lastCloseSub: { kind: 'close-sub', at: 357150, link: '/socket.io/', connection: c[6] },
  };
  const standIn = { family: { id: 'bitbank', silenceMs: 45000, checkMs: 5000 }, connections: c, refused: [], faults: Object.values(faults) };
  return { standIn, faults, c };
}

function judge(standIn, f) {
  const owed = recoveryOf(standIn, f);
  const next = nextAttempt(standIn, f, owed.origin);
  return { ...owed, next, late: next === null || next - owed.origin > owed.bound };
}

test('recoveries: failures counted and timed as the client counts and times them', () => {
  const cases = [
    // The withheld opening fails at the log-in deadline; seven failures since the long connection.
    { name: 'withheld opening at the cap', pick: 'lastCloseSub', origin: 367150, k: 7, late: false },
    // The wait runs from the deadline, not from the connect: 81 s after it is within 72 s + slack.
    { name: 'timed from the deadline', pick: 'lastCloseSub', origin: 367150, k: 7, late: false,
      mutate: (c) => { c[7].opened = 367150 + 81000; } },
    { name: 'a client 82.1 s after that deadline is late', pick: 'lastCloseSub', k: 7, late: true,
      mutate: (c) => { c[7].opened = 367150 + 82001; } },
    { name: 'a first withheld opening', pick: 'firstCloseSub', origin: 92700, k: 3, late: false },
    // An opening held past the 10 s deadline does not move the origin: the wait is late with it.
    { name: 'a withheld opening held 40 s', pick: 'firstCloseSub', origin: 92700, k: 3, late: true,
      mutate: (c) => { c[2].closed = 122700; c[3].opened = 125000; } },
    // The half-open connection's end, when the client gave it up, is its failure, counted once.
    { name: 'half-open after four failures', pick: 'halfopen', origin: 183560, k: 5, late: false },
    // The end of a long connection is the first failure: 3 s (+20 %) and the slack.
    { name: 'end of a long connection', pick: 'drop', origin: 73084, k: 1, late: false },
  ];
  for (const c of cases) {
    const { standIn, faults, c: records } = bitbank();
    if (c.mutate) c.mutate(records);
    const got = judge(standIn, faults[c.pick]);
    if (c.origin !== undefined) assert.strictEqual(got.origin, c.origin, c.name);
    assert.strictEqual(got.k, c.k, c.name);
    assert.strictEqual(got.late, c.late, `${c.name}: back after ${got.next - got.origin} ms, bound ${got.bound} ms`);
  }
});

test('recoveries: a client that does not start over after a long connection is late', () => {
  // Two failures, then a connection up 73 s dropped, or left half-open (the client gives it up
  // within its silence limit, 45 s + 5 s): the next wait is the 3 s step, bound 3.6 s + 10 s after
  // the failure.
  const table = [
    { kind: 'drop', at: 73084, closed: 73084, next: 73084 + 13600, late: false },
    { kind: 'drop', at: 73084, closed: 73084, next: 73084 + 13700, late: true },
    { kind: 'halfopen', at: 30000, closed: 72000, next: 72000 + 13600, late: false },
    { kind: 'halfopen', at: 30000, closed: 72000, next: 72000 + 13700, late: true },
    // given up 20 s past the limit: timed from the limit
    { kind: 'halfopen', at: 30000, closed: 100000, next: 103000, late: true },
    // the client has yet to give it up: its end is taken at the limit
    { kind: 'halfopen', at: 30000, closed: null, next: 80000 + 13600, late: false },
    { kind: 'halfopen', at: 30000, closed: null, next: 80000 + 13700, late: true },
  ];
  for (const row of table) {
    const long = conn(0, 150, row.closed, row.kind);
    const standIn = {
      family: { silenceMs: 45000, checkMs: 5000 },
      connections: [conn(-20000, -19950, -15000, 'drop'), conn(-9000, null, -8000, 'close-sub'), long,
        conn(row.next, row.next + 50, null, null)],
      refused: [],
    };
    const got = judge(standIn, { kind: row.kind, at: row.at, link: '/socket.io/', connection: long });
    assert.strictEqual(got.k, 1, JSON.stringify(row));
    assert.strictEqual(got.late, row.late, JSON.stringify(row));
  }
});

test('recoveries: a connection up less than a second past the reset limit does not start the count over', () => {
  const table = [
    // up from the first subscription; the connect came 0.6 s earlier
    { up: 600, closed: 600 + 60500, k: 3 },
    { up: 600, closed: 600 + 61000, k: 2 },
    // never up (its opening failed): however long it lasted
    { up: null, closed: 70000, k: 3 },
  ];
  for (const row of table) {
    const before = conn(-10000, -9950, -5000, 'drop');
    const first = conn(0, row.up, row.closed, 'drop');
    const second = conn(row.closed + 3000, row.closed + 3050, row.closed + 5000, 'drop');
    const standIn = { family: { silenceMs: 45000 }, connections: [before, first, second], refused: [] };
    const f = { kind: 'drop', at: second.closed, link: '/socket.io/', connection: second };
    assert.strictEqual(recoveryOf(standIn, f).k, row.k, JSON.stringify(row));
  }
});

test('recoveries: a refused upgrade is its own failure once, and the attempt after it is a new one', () => {
  const first = conn(0, 10, 1000, 'drop-for-refuse429');
  const refusal = { path: '/ws', link: '/socket.io/', at: 4000, kind: 'refuse429' };
  const again = conn(9000, 9010, null, null);
  const standIn = { family: { silenceMs: 45000 }, connections: [first, again], refused: [refusal], faults: [] };
  const f = { kind: 'refuse429', at: 4000, link: '/socket.io/', refusal };
  const got = judge(standIn, f);
  assert.strictEqual(got.k, 2);
  assert.strictEqual(got.next, 9000);
  assert.strictEqual(survived(f), false);
});

// ---- the stand-in's records of connections the client closes ----

function upgrade(port, path) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    socket.once('data', (chunk) => (/^HTTP\/1\.1 101/.test(chunk.toString('latin1')) ? resolve(socket) : reject(new Error('no upgrade'))));
    socket.once('error', reject);
  });
}

// An unmasked text frame (the stand-in reads either).
function text(socket, body) {
  const payload = Buffer.from(body);
  socket.write(Buffer.concat([Buffer.from([0x81, payload.length]), payload]));
}

// Resolves when the stand-in's end of the next upgraded connection closes.
function serverClose(standIn) {
  return new Promise((resolve) => standIn.server.once('upgrade', (req, socket) => socket.once('close', resolve)));
}

test('stand-in: the client\'s close of a connection the stand-in no longer writes to is recorded', { timeout: 30000 }, async (t) => {
  const venues = await createFaultVenues({ pushMs: 200 });
  t.after(() => venues.close());
  const bitbank = venues.families.get('bitbank');
  bitbank.setBook('soak0_jpy', { bid: 10, ask: 10.01, mark: 10.005 });

  // An opening the stand-in never answers (close at subscription, open packet withheld).
  bitbank.inject('close-sub', 0);
  let closed = serverClose(bitbank);
  let socket = await upgrade(bitbank.port, '/socket.io/?EIO=4&transport=websocket');
  const withheld = bitbank.connections[bitbank.connections.length - 1];
  assert.strictEqual(withheld.cause, 'close-sub');
  const endedAt = Date.now();
  socket.end();
  await closed;
  assert.ok(withheld.closed !== null && withheld.closed >= endedAt, `closed ${withheld.closed}`);
  assert.strictEqual(withheld.up, null);

  // A connection that subscribed and then went half-open.
  closed = serverClose(bitbank);
  socket = await upgrade(bitbank.port, '/socket.io/?EIO=4&transport=websocket');
  const live = bitbank.connections[bitbank.connections.length - 1];
  const joined = new Promise((resolve) => {
    const seen = () => (live.up !== null ? resolve() : setImmediate(seen));
    seen();
  });
  text(socket, '40');
  text(socket, '42["join-room","depth_whole_soak0_jpy"]');
  await joined;
  assert.strictEqual(bitbank.inject('halfopen', 0), true);
  assert.strictEqual(live.cause, 'halfopen');
  socket.end();
  await closed;
  assert.ok(live.closed !== null && live.closed >= live.up, `closed ${live.closed}, up ${live.up}`);
});
