#!/usr/bin/env node
// Resident memory over a long stream: the real server with 50 tabs over every venue variant, its
// market streams on the loopback stand-ins of e2e/lib/fault-venues.js (no faults), each venue
// family sending 50 frames a second, for TOLVEK_BENCH_RSS_MINUTES (default 10). VmRSS of the
// process is sampled every 10 s. Rows: the peak (target at most 100 MB) and the least-squares
// slope of the samples after the first minute, in MiB per minute (target: no growth beyond noise,
// taken as 0.5 MiB/min).
//
// Rows (bench/support/figures.hpp) go to $TOLVEK_BENCH_ROWS when set; every row is printed.
// BENCH_BUILD_DIR names the build folder (default build/); TOLVEK_BENCH_SMALL=1 makes the run 30 s
// with a sample every 2 s and the slope taken after the first 10 s (the test run's smoke).
// Exits non-zero when the server failed to start, died during the run, or no tab got its books.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(REPO, process.env.BENCH_BUILD_DIR || 'build');
process.env.TOLVEK_BIN = path.join(BUILD, 'server', 'tolvek');
const { login, request, startServer } = require('../../e2e/lib/server');
const { createFaultVenues, soakTabs, setSoakBooks, FAMILIES, VARIANTS } = require('../../e2e/lib/fault-venues');
const { writeConfig } = require('../../e2e/lib/venues');
const { emit } = require('../support/rows');

const SMALL = process.env.TOLVEK_BENCH_SMALL === '1';
const MINUTES = SMALL ? 0.5 : Number(process.env.TOLVEK_BENCH_RSS_MINUTES || 10);
const SAMPLE_MS = SMALL ? 2000 : 10000;
const SETTLE_MS = SMALL ? 10000 : 60000;
const TABS = 50;
const FRAMES_PER_SECOND = 50;
const PEAK_TARGET_MB = 100;
const SLOPE_NOISE = 0.5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// Least-squares slope of (minutes, MiB) points; null with fewer than two.
function slope(points) {
  if (points.length < 2) return null;
  const n = points.length;
  const mx = points.reduce((a, p) => a + p.x, 0) / n;
  const my = points.reduce((a, p) => a + p.y, 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (const p of points) {
    sxy += (p.x - mx) * (p.y - my);
    sxx += (p.x - mx) ** 2;
  }
  return sxx === 0 ? null : sxy / sxx;
}


// Waits until every tab side shows a book.
async function waitBooks(server, cookie) {
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    const r = await request(`${server.base}/api/state`, { headers: { cookie } });
    if (r.status === 200) {
      const tabs = JSON.parse(r.body.toString('utf8')).tabs || [];
      const waiting = tabs.filter((t) => !(t.book_a && t.book_a.best_bid_price > 0) || !(t.book_b && t.book_b.best_bid_price > 0));
      if (waiting.length === 0 && tabs.length === TABS) return;
    }
    await sleep(500);
  }
  throw new Error('the tabs did not get their books within 60 s');
}

async function main() {
  if (!fs.existsSync(process.env.TOLVEK_BIN)) throw new Error(`the server is not built: ${process.env.TOLVEK_BIN}`);
  const venues = await createFaultVenues({ framesPerSecond: FRAMES_PER_SECOND });
  const tabs = soakTabs(TABS);
  setSoakBooks(venues, tabs);
  const server = await startServer({ prepare: ({ work }) => writeConfig(work, { tabs }), urls: venues.urls(), env: { TOLVEK_LOG: 'warn' } });
  try {
    const cookie = await login(server);
    await waitBooks(server, cookie);
    const start = Date.now();
    const framesBefore = venues.framesSent();
    const samples = [];
    while (Date.now() - start <= MINUTES * 60000) {
      samples.push({ x: (Date.now() - start) / 60000, y: rssKb(server.pid) / 1024 });
      await sleep(SAMPLE_MS);
    }
    try {
      process.kill(server.pid, 0);
    } catch (e) {
      throw new Error('the server died during the run');
    }
    const seconds = (Date.now() - start) / 1000;
    const frames = venues.framesSent() - framesBefore;
    const streaming = FAMILIES.filter((f) => venues.families.get(f.id).framesSent > 0).length;
    const peak = Math.max(...samples.map((p) => p.y));
    const after = samples.filter((p) => p.x * 60000 >= SETTLE_MS);
    const s = slope(after);
    const context = `${TABS} tabs over ${VARIANTS.length} variants, ${streaming} of ${FAMILIES.length} stand-in families ` +
      `streaming ${FRAMES_PER_SECOND} frames/s each (${(frames / seconds).toFixed(0)} frames/s in all), ` +
      `${samples.length} samples over ${(seconds / 60).toFixed(1)} min, first ${samples[0].y.toFixed(1)} MiB, ` +
      `last ${samples[samples.length - 1].y.toFixed(1)} MiB`;
    emit([
      { figure: '8. resident memory peak, 50 tabs streaming', ours: peak * 1.048576, reference: null, ratio: null, unit: 'MB',
        target: `<= ${PEAK_TARGET_MB} MB`, met: peak * 1.048576 <= PEAK_TARGET_MB, note: context },
      { figure: '8. resident memory slope after the first minute', ours: s, reference: null, ratio: null, unit: 'MiB/min',
        target: `<= ${SLOPE_NOISE} MiB/min`, met: s === null ? null : s <= SLOPE_NOISE,
        note: `least squares over ${after.length} samples after ${SETTLE_MS / 1000} s${SMALL ? ' (short run)' : ''}` },
    ]);
  } finally {
    await server.stop();
    await venues.close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
