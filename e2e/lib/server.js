// The real server started as the trader starts it, for the browser tests and the load scripts: a
// copy of the binary in a temp folder, a temp HOME and working folder, the listener on a free
// loopback port, every venue and download address at a loopback stand-in. Needs nothing beyond
// Node's own modules, so that bench/load can use it without the browser packages installed.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const BINARY = process.env.TOLVEK_BIN || path.join(path.resolve(REPO, process.env.BUILD_DIR || 'build'), 'server', 'tolvek');
const SEED_PASSWORD = 'seed-password-1';
const FOREIGN_HOST = 'rebind.example';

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

// A loopback port for a server process. The kernel hands out the ports of its ephemeral range to
// every outgoing connection and every listen on port 0, so a port found free there can be taken by
// another test's connection before the server binds it: the port is drawn at random below that
// range and checked free, and only another explicit draw can collide with it.
function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
  });
}
function kernelPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
async function freePort() {
  const LOWEST = 10000;
  let low = 32768;
  try {
    const [lo] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (lo > 0) low = lo;
  } catch (e) {
    // not Linux: the usual range
  }
  if (low > LOWEST + 1000) {
    for (let attempt = 0; attempt < 200; attempt++) {
      const port = LOWEST + crypto.randomInt(low - LOWEST);
      if (await bindable(port)) return port;
    }
  }
  return kernelPort();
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
  // Every connection, so that close() can end them: an upgraded stream connection leaves the HTTP
  // server's own list, and Node keeps it half open after the peer's FIN, so server.close() would
  // wait on it for ever.
  const sockets = new Set();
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
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  server.on('upgrade', (req, socket, head) => {
    standIn.requests.push({ method: 'UPGRADE', url: req.url, headers: req.headers, body: '' });
    if (standIn.upgrade !== null && standIn.upgrade(req, socket, head) === true) return;
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  standIn.port = server.address().port;
  // Ends once the listener is closed and every connection's own close handlers (a stream
  // stand-in's among them) have run.
  standIn.close = async () => {
    const closed = new Promise((resolve) => server.close(() => resolve()));
    const ended = [...sockets].map((socket) => new Promise((resolve) => {
      socket.once('close', resolve);
      socket.destroy();
    }));
    await Promise.all([closed, ...ended]);
  };
  return standIn;
}

// One request on a connection of its own, closed after the answer (a pooled connection kept
// open would hold one of the server's connection slots for this address): status, headers, body.
function request(url, { method = 'GET', headers = {}, body = null, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false, headers: { connection: 'close', ...headers } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer from ${url}`)));
    if (body !== null) req.write(body);
    req.end();
  });
}

async function waitServing(base, child, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      if ((await request(`${base}/api/version`, { timeoutMs: 2000 })).status === 200) return;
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
  // The server's own settings come from the test alone; the leak capture of a whole-suite secret
  // check (scripts/test-secrets) reaches every server started.
  for (const [k, v] of Object.entries(process.env))
    if (!k.startsWith('TOLVEK_') || k === 'TOLVEK_LEAK_CAPTURE_DIR') env[k] = v;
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
    pid: child.pid,
    port,
    base,
    foreignBase: `http://${FOREIGN_HOST}:${port}`,
    home: dirs.home,
    work: dirs.work,
    // The folder of the running copy, where it keeps trades.db.
    install: dirs.install,
    output: path.join(dirs.install, 'output.txt'),
    standIn,
    // The temp folder that holds all of the above; stop() removes it.
    root,
    passwordFile: path.join(dirs.home, '.tolvek', 'password.hash'),
    async stop() {
      try {
        if (child.exitCode === null && child.signalCode === null) {
          const ended = new Promise((resolve) => child.once('exit', resolve));
          child.kill('SIGKILL');
          await ended;
        }
        await standIn.close();
      } finally {
        fs.rmSync(root, { recursive: true, force: true });
      }
    },
  };
  try {
    // Start-up on a loaded two-core machine can take well over ten seconds.
    await waitServing(base, child, 60000);
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}

// Logs in with the seeded password; the session cookie ("tolvek_session=...").
async function login(server) {
  const r = await request(`${server.base}/api/auth/login`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password: SEED_PASSWORD }),
  });
  const cookie = [].concat(r.headers['set-cookie'] || []).find((c) => c.startsWith('tolvek_session='));
  if (r.status !== 200 || !cookie) throw new Error(`login answered ${r.status}`);
  return cookie.split(';')[0];
}

module.exports = { endpointEntries, freePort, kernelPort, login, passwordFileText, request, startServer, BINARY, FOREIGN_HOST, REPO, SEED_PASSWORD };
