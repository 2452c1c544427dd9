// The page test rig: real nodes started from the build, Debian's chromium driven
// by playwright-core, and a small proxy that can cut or answer a request the way
// a flaky network or a locked box would.
//
// run.sh sets the environment: CBT_BUILD_DIR (the build folder), CBT_CHROMIUM
// (the browser), and CBT_GUEST_IPS when the tests run inside a network namespace
// of their own in which these addresses are on an interface: a browser that opens
// the node at one of them is a caller from another address (a guest).
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.CBT_BUILD_DIR || path.join(ROOT, 'build');
const PROGRAM = path.join(BUILD, 'cmd', 'cuebolt', 'cuebolt');
const GUEST_IPS = (process.env.CBT_GUEST_IPS || '').split(/\s+/).filter(Boolean);
// Why guest tests cannot run here ('' when they can).
const NO_GUEST = GUEST_IPS.length ? '' : process.env.CBT_NO_NETNS || 'no network namespace for a second address';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last ? ': ' + last.message : ''));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One HTTP exchange; resolves {status, headers, body (Buffer), json()}.
function call(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: buf, json: () => JSON.parse(buf.toString()) });
      });
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('time-out')));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A node program in a temporary folder on a free port. A node that must be seen
// from another address (guest) listens beyond loopback: allowed only inside the
// test's own network namespace.
//
// config: settings written into the node's config.json before it starts.
// files: more files of its configuration folder ({"jobs.json": text}), written
// before it starts.
// env: more environment for the node (a test mount table, say).
// program: another build's node program (a benchmark setting revisions side by side).
async function startNode({ guest = false, config, files, env: extraEnv, program = PROGRAM } = {}) {
  if (guest && NO_GUEST) throw new Error('guest nodes need the test namespace: ' + NO_GUEST);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-web-'));
  const port = await freePort();
  if (config || files) fs.mkdirSync(path.join(dir, 'data'), { recursive: true });
  if (config) fs.writeFileSync(path.join(dir, 'data', 'config.json'), JSON.stringify(config));
  for (const [name, text] of Object.entries(files || {})) fs.writeFileSync(path.join(dir, 'data', name), text);
  // A home of its own: the media folder (and the upload staging in it) lies there.
  const env = Object.assign({}, process.env, { BOLTCUE_QUIET: guest ? '' : '1', HOME: dir }, extraEnv || {});
  const out = fs.openSync(path.join(dir, 'node.out'), 'w');
  const child = spawn(program, ['--headless', '--dir', path.join(dir, 'data'), '--port', String(port)], {
    env,
    stdio: ['ignore', out, out],
  });
  let exited = null;
  child.on('exit', (code, sig) => {
    exited = code === null ? sig : code;
  });
  const base = 'http://127.0.0.1:' + port;
  await until('the node at ' + base, async () => {
    if (exited !== null) throw new Error('node exited: ' + exited + '\n' + fs.readFileSync(path.join(dir, 'node.out'), 'utf8'));
    return (await call(base + '/ui/whoami')).status === 200;
  });
  const node = {
    port,
    dir,
    base,
    data: path.join(dir, 'data'),
    // An operator call from this machine.
    async op(p, json) {
      const r = await call(base + p, {
        method: json === undefined ? 'GET' : 'POST',
        headers: { 'X-Cbt-UI': '1', 'Content-Type': 'application/json' },
        body: json === undefined ? undefined : JSON.stringify(json),
      });
      if (r.status !== 200) throw new Error(p + ': ' + r.status + ' ' + r.body.toString());
      return r.json();
    },
    // Ends the node at once (SIGKILL by default), as a machine that dies; its
    // folder stays until stop().
    async kill(sig = 'SIGKILL') {
      if (exited === null) child.kill(sig);
      await until('the node to end', () => exited !== null, 20000);
    },
    async stop() {
      if (exited === null) {
        child.kill('SIGTERM');
        await until('the node to stop', () => exited !== null, 20000).catch(() => child.kill('SIGKILL'));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return node;
}

// The fake Resolume program on loopback: a composition fixture (an object, see
// tests/fakes/fake_resolume.h) or a number of file cells. Its REST API answers
// at `base` + "/api/v1".
async function startFakeResolume(fixture) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-res-'));
  const args = [];
  if (typeof fixture === 'number') args.push('--cells', String(fixture));
  else {
    fs.writeFileSync(path.join(dir, 'fixture.json'), JSON.stringify(fixture));
    args.push(path.join(dir, 'fixture.json'));
  }
  const child = spawn(path.join(BUILD, 'tests', 'web', 'cuebolt_fake_resolume'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /^port (\d+)/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('fake Resolume exited: ' + code)));
  });
  const base = 'http://127.0.0.1:' + port;
  return {
    port,
    base,
    // The clip object of a cell, as Resolume answers it.
    async clip(layer, clip) {
      const r = await call(base + '/api/v1/composition/layers/' + layer + '/clips/' + clip);
      return r.status === 200 ? r.json() : null;
    },
    // Sets a clip's "connected" parameter ('Connected' plays it, 'Disconnected'
    // stops it) as Resolume's own controls would: the subscribed node hears it.
    async setConnected(layer, clip, value) {
      const r = await call(base + '/api/v1/composition/layers/' + layer + '/clips/' + clip);
      if (r.status !== 200) throw new Error('no clip L' + layer + ' C' + clip + ': ' + r.status);
      const id = r.json().connected.id;
      const put = await call(base + '/api/v1/parameter/by-id/' + id, {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ value }),
      });
      if (put.status !== 204) throw new Error('connected of L' + layer + ' C' + clip + ' not set: ' + put.status);
    },
    async stop() {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A proxy in front of a node. Every request is logged ({method, url, at}); a rule
// may answer it instead of the node ({status, json}) or cut the connection after
// `cutAfter` bytes of its body have gone through.
async function startProxy(target) {
  const log = [];
  let rules = [];
  const server = http.createServer((req, res) => {
    const entry = { method: req.method, url: req.url, at: Date.now() };
    log.push(entry);
    const rule = rules.find((r) => !r.used && r.match(req));
    if (rule) rule.used = true;
    if (rule && rule.status) {
      req.resume();
      req.on('end', () => {
        res.writeHead(rule.status, { 'Content-Type': 'application/json; charset=utf-8', Connection: 'close' });
        res.end(JSON.stringify(rule.json || {}));
      });
      return;
    }
    const up = http.request(
      target + req.url,
      { method: req.method, headers: req.headers },
      (ures) => {
        const chunks = [];
        ures.on('data', (c) => chunks.push(c));
        ures.on('end', () => {
          const body = Buffer.concat(chunks);
          entry.status = ures.statusCode;
          entry.reply = body.toString();
          // No connection is used twice: a browser sends a request again by
          // itself when a kept-alive connection breaks, which would hide a cut.
          res.writeHead(ures.statusCode, Object.assign({}, ures.headers, { connection: 'close' }));
          res.end(body);
        });
      },
    );
    up.on('error', () => res.destroy());
    if (rule && rule.cutAfter) {
      let passed = 0;
      req.on('data', (c) => {
        if (passed >= rule.cutAfter) return;
        const take = c.subarray(0, rule.cutAfter - passed);
        passed += take.length;
        up.write(take);
        if (passed >= rule.cutAfter) {
          entry.cut = passed;
          // Both ends go down as if the cable had been pulled.
          setTimeout(() => {
            req.socket.destroy();
            up.destroy();
          }, 50);
        }
      });
      req.on('end', () => up.end());
      return;
    }
    req.pipe(up);
  });
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  return {
    base: 'http://127.0.0.1:' + port,
    log,
    rule(match, action) {
      rules.push(Object.assign({ match, used: false }, action));
    },
    reset() {
      log.length = 0;
      rules = [];
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

// What the pages' content policy refused, in every page of every browser this
// rig started: "directive: blocked where" texts. A page that needs an inline script, a
// style attribute or a call elsewhere is broken under the policy even where the
// test would pass without it, so closing a browser fails on any of them.
const refused = new WeakMap();

async function launchBrowser() {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.CBT_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Root in a container has no sandbox for the renderer.
    chromiumSandbox: false,
    args: ['--disable-gpu', '--disable-dev-shm-usage'],
    timeout: 60000,
  });
  refused.set(browser, []);
  const close = browser.close.bind(browser);
  browser.close = async (...a) => {
    await close(...a);
    assert.deepEqual(refused.get(browser), [], 'the content policy refused something');
  };
  return browser;
}
async function newContext(browser, opts = {}) {
  const ctx = await browser.newContext(
    Object.assign({ locale: 'vi-VN', timezoneId: 'Asia/Ho_Chi_Minh', viewport: { width: 1400, height: 900 } }, opts),
  );
  const list = [];
  ctx.cspRefused = list;
  const all = refused.get(browser);
  const note = (text) => {
    list.push(text);
    if (all) all.push(text);
  };
  // The refusals so far, taken out of the record: for a test that makes one on
  // purpose.
  ctx.takeRefused = () => {
    const taken = list.splice(0);
    if (all) for (const t of taken) all.splice(all.indexOf(t), 1);
    return taken;
  };
  // The page's own report of each refusal: Chromium's "Refused to" log lines did
  // not come through as console messages here.
  await ctx.exposeBinding('__cbtRefused', (src, text) => note(text));
  await ctx.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cbtRefused(e.violatedDirective + ': ' + (e.blockedURI || '') + ' ' + (e.sourceFile || '') + ':' + (e.lineNumber || 0));
    }, true);
  });
  return ctx;
}

// Screenshots go outside the repository, for a person to look at.
const SHOTS = process.env.CBT_SHOTS || path.join(os.tmpdir(), 'cuebolt-shots');

// A page that keeps what must never happen on it, browser dialogs (the page's
// own calls and the browser's), script errors and refusals of the content policy,
// and the POSTs it sends; `clean` checks the first three are none.
async function watchedPage(ctx) {
  await ctx.addInitScript(() => {
    window.__dialogs = [];
    for (const k of ['alert', 'confirm', 'prompt']) window[k] = (...a) => window.__dialogs.push([k, ...a]);
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.type());
    d.dismiss().catch(() => {});
  });
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ url: new URL(r.url()).pathname, body: r.postData() });
  });
  const clean = async () => {
    assert.deepEqual(ctx.cspRefused || [], [], 'the content policy refused something');
    assert.deepEqual(dialogs, []);
    assert.deepEqual(await page.evaluate(() => window.__dialogs), []);
    assert.deepEqual(errors, []);
  };
  return { page, errors, posts, clean };
}

// Two nodes, "Máy A" and "Máy B", each with a fake Resolume of its own, A told of B
// by address (and B of A unless oneWay), and a browser; everything is stopped when
// test t ends. guestA: A listens beyond loopback too (inside the test namespace).
// Resolves {fakeA, fakeB, nodeA, nodeB, browser, aId, bId}.
async function startPair(t, { showA, showB, guestA = false, oneWay = false }) {
  const fakeA = await startFakeResolume(showA);
  const fakeB = await startFakeResolume(showB);
  const nodeB = await startNode({ config: { resolumePort: fakeB.port, nodeName: 'Máy B' } });
  const nodeA = await startNode({
    guest: guestA,
    config: { resolumePort: fakeA.port, nodeName: 'Máy A', manualPeers: ['127.0.0.1:' + nodeB.port] },
  });
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await nodeA.stop();
    await nodeB.stop();
    await fakeA.stop();
    await fakeB.stop();
  });
  if (!oneWay) await nodeB.op('/ui/peers/add', { addr: '127.0.0.1:' + nodeA.port });
  const aId = (await nodeA.op('/ui/config')).nodeId;
  const bId = (await nodeB.op('/ui/config')).nodeId;
  return { fakeA, fakeB, nodeA, nodeB, browser, aId, bId };
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}
function sha256File(p) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('sha256');
    fs.createReadStream(p)
      .on('data', (c) => h.update(c))
      .on('end', () => resolve(h.digest('hex')))
      .on('error', reject);
  });
}

// For benchmarks: the page files of another revision (a checkout's page folder,
// e.g. one made with `git archive <rev> internal/node/web/assets`), served with the
// headers the node gives its own, to set two revisions side by side on one node.
const PAGE_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };
async function pagesFrom(ctx, dir) {
  await ctx.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.join(dir, rel);
    if (rel.includes('..') || !fs.existsSync(file) || !fs.statSync(file).isFile()) return route.continue();
    const resp = await route.fetch();
    const headers = Object.assign({}, resp.headers());
    delete headers['content-encoding'];
    delete headers['content-length'];
    // A file this node does not have (answered 404) still goes out as its kind.
    const kind = PAGE_TYPES[path.extname(file)];
    if (kind) headers['content-type'] = kind;
    await route.fulfill({ status: 200, headers, body: fs.readFileSync(file) });
  });
}

module.exports = {
  ROOT, GUEST_IPS, NO_GUEST, SHOTS, freePort, until, call, startNode, startFakeResolume, startProxy, launchBrowser, newContext,
  watchedPage, startPair, sha256, sha256File, pagesFrom,
};
