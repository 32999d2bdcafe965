// The browser-test harness: the real server started as the trader starts it (a copy of the
// binary in a temp folder, a temp HOME and working folder, the listener on a free loopback port,
// every venue and download address at a loopback stand-in of this harness), and Chromium headless
// with the chart libraries' CDN addresses served from the pinned npm copies, so that the pages'
// integrity checks run against the very bytes they name.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { endpointEntries, freePort, startServer, FOREIGN_HOST, REPO, SEED_PASSWORD } = require('./server');

// Without these Chromium reaches for the network at start (there is none on the test machines)
// and floods the log with refused connections.
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // A host name that is not this machine's, for the pages opened as a rebinding page would be.
  `--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1`,
];

// The CDN addresses the pages name (kept in one place, chart-libs.js), each mapped to the file of
// the npm copy that package.json pins; a page and the pin that disagree on a version stop the run.
function cdnFiles() {
  const text = fs.readFileSync(path.join(REPO, 'server', 'web', 'chart-libs.js'), 'utf8');
  const out = {};
  const re = /src: '(https:\/\/cdn\.jsdelivr\.net\/npm\/([^@']+)@([^/']+)\/([^']+))'/g;
  let m;
  while ((m = re.exec(text)) !== null) {
    const [, url, pkg, version, file] = m;
    const pinned = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'node_modules', pkg, 'package.json'))).version;
    if (pinned !== version) throw new Error(`chart-libs.js names ${pkg}@${version}, e2e pins ${pinned}`);
    out[url] = path.join(__dirname, '..', 'node_modules', pkg, file);
  }
  if (Object.keys(out).length === 0) throw new Error('no CDN addresses found in chart-libs.js');
  return out;
}
const CDN_FILES = cdnFiles();

async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// A fresh context (its own storage) whose pages reach only the server under test and the CDN
// copies; every console error and page error is kept for the test's end. Local storage is set
// before any script of the page runs.
async function newContext(browser, server, { storage = {} } = {}) {
  const context = await browser.newContext();
  const errors = [];
  const allowed = [];
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`console: ${msg.text()} (${msg.location().url})`);
    });
    page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
  };
  context.on('page', watch);
  await context.addInitScript((items) => {
    if (window.location.protocol !== 'http:') return;  // the blank start page has no storage
    for (const [k, v] of Object.entries(items)) window.localStorage.setItem(k, v);
  }, storage);
  const own = new Set([`127.0.0.1:${server.port}`, `${FOREIGN_HOST}:${server.port}`]);
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    const file = CDN_FILES[url];
    if (file !== undefined) {
      await route.fulfill({
        status: 200,
        headers: { 'content-type': 'application/javascript', 'access-control-allow-origin': '*' },
        body: fs.readFileSync(file),
      });
      return;
    }
    if (own.has(new URL(url).host)) {
      await route.continue();
      return;
    }
    errors.push(`request outside the server under test: ${url}`);
    await route.abort();
  });
  return {
    context,
    errors,
    // Errors the test provokes itself (a refused login answers 401, which Chromium logs).
    allow(pattern) {
      allowed.push(pattern);
    },
    async newPage() {
      return context.newPage();
    },
    // The errors nobody asked for.
    unexpected() {
      return errors.filter((e) => !allowed.some((p) => p.test(e)));
    },
    async close() {
      await context.close();
    },
  };
}

// Waits until the element's text is the expected one; the text it has then otherwise, so that a
// failing assertion shows it.
async function textWhen(page, selector, expected, timeout = 20000) {
  try {
    await page.waitForFunction(
      ([sel, text]) => {
        const el = document.querySelector(sel);
        return el !== null && el.textContent === text;
      },
      [selector, expected],
      { timeout },
    );
  } catch (e) {
    // fall through to the text as it is
  }
  return page.locator(selector).textContent();
}

// Counts, in the page, the answer bodies the page's own code has read, by request path; call it
// before the page loads. The page's handling of an answer runs before its next task, so a count
// the test sees is an answer the page has taken in (a response the browser merely received may
// not be). `waitRead(path, n)` waits until n answers of that path were read.
async function trackAnswers(page) {
  await page.addInitScript(() => {
    const text = Response.prototype.text;
    window.__answersRead = {};
    Response.prototype.text = function () {
      const path = new URL(this.url, location.href).pathname;
      const read = text.call(this);
      read.then(() => { window.__answersRead[path] = (window.__answersRead[path] || 0) + 1; }, () => {});
      return read;
    };
  });
  return {
    read: (path) => page.evaluate((p) => window.__answersRead[p] || 0, path),
    waitRead: (path, n) => page.waitForFunction(([p, v]) => (window.__answersRead[p] || 0) >= v, [path, n], { polling: 20 }),
  };
}

// Counts, in window.__applied, the snapshots the page's applyState takes in from here on.
async function countApplied(page) {
  await page.evaluate(() => {
    const apply = window.applyState;
    window.__applied = 0;
    window.applyState = (s) => {
      window.__applied += 1;
      return apply(s);
    };
  });
}

// Runs the body with a page of a fresh context of the shared browser and server, then fails on
// any error the body did not allow.
async function withPage(browser, server, storage, body) {
  const assert = require('node:assert/strict');
  const ctx = await newContext(browser, server, { storage });
  try {
    const page = await ctx.newPage();
    await body({ ctx, page });
    assert.deepEqual(ctx.unexpected(), []);
  } finally {
    await ctx.close();
  }
}

// A JSON request to the server at `base`; the parsed answer, null for an empty one.
async function apiJson(base, method, path, body) {
  const r = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text === '' ? null : JSON.parse(text);
}

// Polls a condition of the server or the stand-ins until it holds (20 s at most on a loaded
// machine; it ends as soon as the condition holds). `what` names it, or is a function giving the
// name at the time-out.
async function until(condition, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

module.exports = {
  withPage, endpointEntries, freePort, apiJson, until, trackAnswers, countApplied,
  textWhen, CDN_FILES, FOREIGN_HOST, SEED_PASSWORD, launchBrowser, newContext, startServer };
