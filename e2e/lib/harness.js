// The browser-test harness: the real server started as the trader starts it (a copy of the
// binary in a temp folder, a temp HOME and working folder, the listener on a free loopback port,
// every venue and download address at a loopback stand-in of this harness), and Chromium headless
// with the chart libraries' CDN addresses served from the pinned npm copies, so that the pages'
// integrity checks run against the very bytes they name.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const BINARY = process.env.TOLVEK_BIN || path.join(path.resolve(REPO, process.env.BUILD_DIR || 'build'), 'server', 'tolvek');
const SEED_PASSWORD = 'seed-password-1';
const FOREIGN_HOST = 'rebind.example';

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

// The endpoint table's entry names and whether each is a stream address.
function endpointEntries() {
  const text = fs.readFileSync(path.join(REPO, 'core', 'src', 'net', 'endpoints.cpp'), 'utf8');
  const out = [];
  const re = /\{\s*"([A-Z0-9_]+)",\s*"(wss?|https?):\/\//g;
  let m;
  while ((m = re.exec(text)) !== null) out.push({ name: m[1], ws: m[2].startsWith('ws') });
  if (out.length === 0) throw new Error('no endpoint entries found in endpoints.cpp');
  return out;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function passwordFileText(password) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  let salt = '';
  while (salt.length < 16) {
    const v = crypto.randomBytes(1)[0] >> 2;
    if (v < 62) salt += alphabet[v];
  }
  const digest = crypto.createHash('sha256').update(`${salt}:${password}`, 'utf8').digest('hex');
  return `${salt}:${digest}`;
}

// The loopback stand-in of every outside service. Every request is logged (method, url, headers,
// body text); a test's `handle(req, res, body)` answers first when it returns true, then the update
// manifest, then 404. A test's `upgrade(req, socket, head)` takes a stream upgrade when it returns
// true; other upgrades are closed.
async function startStandIn({ handle = null, upgrade = null } = {}) {
  const standIn = { manifest: null, requests: [], handle, upgrade };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      standIn.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (standIn.handle !== null && standIn.handle(req, res, body) === true) return;
      if (req.url.endsWith('/version.json') && standIn.manifest !== null) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(standIn.manifest));
        return;
      }
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not here');
    });
  });
  server.on('upgrade', (req, socket, head) => {
    standIn.requests.push({ method: 'UPGRADE', url: req.url, headers: req.headers, body: '' });
    if (standIn.upgrade !== null && standIn.upgrade(req, socket, head) === true) return;
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  standIn.port = server.address().port;
  standIn.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return standIn;
}

async function waitServing(base, child, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const r = await fetch(`${base}/api/version`);
      if (r.status === 200) return;
    } catch (e) {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('server did not answer /api/version in time');
}

// Starts the server; `password` null starts it without a password file. `prepare`, when given, is
// called with the home and working folders before the server starts, to place files there.
// `standIn` ({handle, upgrade}) answers outside requests from the first one on (see startStandIn);
// `urls` maps endpoint entry names to addresses of a test's own stand-ins; `env` adds variables.
async function startServer({ password = SEED_PASSWORD, prepare = null, standIn: standInHooks = {}, urls = {}, env: extraEnv = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvek-e2e-'));
  const dirs = { install: path.join(root, 'install'), work: path.join(root, 'work'), home: path.join(root, 'home') };
  for (const d of Object.values(dirs)) fs.mkdirSync(d);
  const exe = path.join(dirs.install, 'tolvek');
  fs.copyFileSync(BINARY, exe);
  fs.chmodSync(exe, 0o755);
  if (password !== null) {
    fs.mkdirSync(path.join(dirs.home, '.tolvek'), { mode: 0o700 });
    fs.writeFileSync(path.join(dirs.home, '.tolvek', 'password.hash'), passwordFileText(password), { mode: 0o600 });
  }
  if (prepare !== null) prepare({ home: dirs.home, work: dirs.work });
  const standIn = await startStandIn(standInHooks);
  const port = await freePort();
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TOLVEK_')) env[k] = v;
  env.HOME = dirs.home;
  delete env.USERPROFILE;
  env.TOLVEK_LISTEN = `127.0.0.1:${port}`;
  for (const e of endpointEntries())
    env[`TOLVEK_URL_${e.name}`] = `${e.ws ? 'ws' : 'http'}://127.0.0.1:${standIn.port}`;
  for (const [name, url] of Object.entries(urls)) env[`TOLVEK_URL_${name}`] = url;
  Object.assign(env, extraEnv);
  const log = fs.openSync(path.join(dirs.install, 'output.txt'), 'a');
  const child = spawn(exe, [], { cwd: dirs.work, env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const base = `http://127.0.0.1:${port}`;
  const server = {
    port,
    base,
    foreignBase: `http://${FOREIGN_HOST}:${port}`,
    home: dirs.home,
    work: dirs.work,
    output: path.join(dirs.install, 'output.txt'),
    standIn,
    passwordFile: path.join(dirs.home, '.tolvek', 'password.hash'),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await ended;
      }
      await standIn.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  try {
    await waitServing(base, child, 15000);
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}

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

module.exports = {
  withPage, endpointEntries, freePort,
  textWhen, CDN_FILES, FOREIGN_HOST, SEED_PASSWORD, launchBrowser, newContext, startServer };
