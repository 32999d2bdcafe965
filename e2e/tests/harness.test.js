// The test harness itself: a server whose venue streams are connected to the loopback stand-ins
// is stopped completely, and leaves nothing of itself in the temp folder.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, until } = require('../lib/harness');
const { createVenues } = require('../lib/venues');

const CONFIG = {
  tabs: [{
    name: 'STREAMS', token: '', account_id_a: '', symbol_a: 'ETHUSDT', account_id_b: '', symbol_b: 'ETH-USDT-SWAP',
    exchange_type_a: 'bybit', exchange_type_b: 'okx', product_type_a: 'USDT-FUTURES', product_type_b: 'USDT-FUTURES',
    size1: '300', size2: '300', threshold1: '0.3', threshold2: '0.3', max_position_value: '400', delta_limit_multiplier: '0',
  }],
};

// The deadline only bounds a failing run; a passing stop() ends as soon as its work is done.
test('stop() ends while the stand-ins hold the server\'s stream connections, and removes the temp root', { timeout: 120000 }, async () => {
  const venues = createVenues();
  venues.bybit.setBook('ETHUSDT', { bid: 2010, bidSize: 3, ask: 2011, askSize: 2 });
  venues.okx.setBook('ETH-USDT-SWAP', { bid: 2011, bidSize: 3, ask: 2012, askSize: 2 });
  let server = null;
  try {
    server = await startServer({ standIn: venues.hooks(), prepare: venues.prepare({ config: CONFIG }) });
    // The temp root holds the copy of the binary and the server's folders.
    const root = path.dirname(server.install);
    assert.equal(fs.existsSync(root), true);
    await until(() => venues.bybit.peers.size > 0 && venues.okx.peers.size > 0, 'the server\'s stream connections');
    await server.stop();
    assert.equal(fs.existsSync(root), false);
    // The server's side of every stream connection is gone with it.
    assert.equal(venues.bybit.peers.size + venues.okx.peers.size, 0);
    // A second stop of a stopped server ends too.
    await server.stop();
    server = null;
  } finally {
    venues.stop();
    if (server !== null) await server.stop();
  }
});
