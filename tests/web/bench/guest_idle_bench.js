// What an idle guest page costs the show's network: a host node with a second
// machine in its group, the fake Resolume (2,000 cells) and 7 jobs of 90 files
// held; a signed-in guest page left alone for SECONDS (30 by default) after it
// settled. Prints the bytes per second the browser received (every response's
// bytes on the wire, headers included, from its network events), the requests by
// address, and the size of one whole guest view. A benchmark, not a test.
//
// The guest must come from another address: as root, the script runs itself in a
// network namespace of its own (as tests/web/run.sh does), where nothing leaves.
// CBT_PAGES_FROM=<dir> serves another revision's page files (see rig.pagesFrom).
//
//   CBT_BUILD_DIR=build CBT_CHROMIUM=$(command -v chromium) node tests/web/bench/guest_idle_bench.js [runs]
'use strict';
const { spawnSync } = require('node:child_process');

if (!process.env.CBT_GUEST_IPS) {
  const ns = 'cbtbench-' + process.pid;
  const ip = (...a) => spawnSync('ip', a, { stdio: 'inherit' }).status === 0;
  if (!(ip('netns', 'add', ns) && ip('-n', ns, 'link', 'set', 'lo', 'up') && ip('-n', ns, 'link', 'add', 'cbtb0', 'type', 'veth', 'peer', 'name', 'cbtb1') &&
    ip('-n', ns, 'addr', 'add', '198.18.7.1/24', 'dev', 'cbtb0') && ip('-n', ns, 'addr', 'add', '198.18.7.2/24', 'dev', 'cbtb0') &&
    ip('-n', ns, 'link', 'set', 'cbtb0', 'up') && ip('-n', ns, 'link', 'set', 'cbtb1', 'up'))) {
    spawnSync('ip', ['netns', 'del', ns]);
    console.error('needs root and a network namespace of its own');
    process.exit(2);
  }
  const r = spawnSync('ip', ['netns', 'exec', ns, process.execPath, __filename, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: Object.assign({}, process.env, { CBT_GUEST_IPS: '198.18.7.1 198.18.7.2' }),
  });
  spawnSync('ip', ['netns', 'del', ns]);
  process.exit(r.status === null ? 1 : r.status);
}

const rig = require('../rig.js');
const { dxvMovie } = require('../movies.js');

const RUNS = Number(process.argv[2] || 3);
const SECONDS = Number(process.env.SECONDS_IDLE || 30);
const PASS = 'khach-1234';
const JOBS = 7;
const FILES = 90;

const median = (a) => {
  const s = a.slice().sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  const [ip1] = rig.GUEST_IPS;
  const fake = await rig.startFakeResolume(2000);
  const other = await rig.startNode({ config: { nodeName: 'Máy B' } });
  const host = await rig.startNode({ guest: true, config: { resolumePort: fake.port, nodeName: 'Máy A', manualPeers: ['127.0.0.1:' + other.port] } });
  const browser = await rig.launchBrowser();
  try {
    await host.op('/ui/password', { kind: 'guest', password: PASS });
    const hostId = (await host.op('/ui/config')).nodeId;
    await rig.until('the clips scanned', async () => (await host.op('/ui/guest')).machines.some((m) => m.clips === 2000), 120000);
    // The jobs of a show: files sent by number to the host.
    const movie = Buffer.from(dxvMovie());
    for (let j = 0; j < JOBS; j++) {
      const batch = 'bench-' + j;
      const paths = [];
      for (let i = 0; i < FILES; i++) {
        const name = ((j * FILES + i) % 120) + 1 + '.' + (j + 1) + ' Cảnh ' + j + '-' + i + '.mov';
        const r = await rig.call(host.base + '/ui/upload?name=' + encodeURIComponent(name) + '&batch=' + batch, {
          method: 'POST', headers: { 'X-Cbt-UI': '1', 'Content-Type': 'application/octet-stream' }, body: movie,
        });
        if (r.status !== 200) throw new Error('upload: ' + r.status + ' ' + r.body);
        paths.push(r.json().path);
      }
      await host.op('/ui/job', { paths, label: FILES + ' file', targets: [hostId] });
    }
    // Settled: the jobs there and the view the same for 3 s (items may rest
    // waiting for the operator, which is idle all the same).
    let last = '';
    let since = Date.now();
    let phases = '';
    await rig.until('the jobs settled', async () => {
      const v = await host.op('/ui/guest');
      delete v.handoff;
      const now = JSON.stringify(v);
      if (now !== last) {
        last = now;
        since = Date.now();
      }
      phases = JSON.stringify([...new Set(v.jobs.flatMap((jv) => Object.values(jv.states || {}).flat().map((it) => it && it.phase)))]);
      return v.jobs.length === JOBS && Date.now() - since > 3000;
    }, 180000);
    console.log('jobs held: ' + JOBS + ' of ' + FILES + ' files; their items: ' + phases);
    const whole = (await rig.call(host.base + '/ui/guest', { headers: { 'X-Cbt-UI': '1' } })).body.length;
    const rates = [];
    for (let run = 1; run <= RUNS; run++) {
      const ctx = await rig.newContext(browser);
      if (process.env.CBT_PAGES_FROM) await rig.pagesFrom(ctx, process.env.CBT_PAGES_FROM);
      const page = await ctx.newPage();
      // The browser's network events from the first request on; bytes count
      // only inside the window. A finished response counts its bytes on the
      // wire, headers included; the event stream, which never finishes, what
      // arrives of it.
      const cdp = await ctx.newCDPSession(page);
      const reqs = new Map();
      const byPath = new Map();
      let counting = false;
      const entry = (id) => {
        const p = reqs.get(id) || '?';
        if (!byPath.has(p)) byPath.set(p, { n: 0, bytes: 0, statuses: {} });
        return byPath.get(p);
      };
      const streamed = new Map();
      const inWindow = new Set();
      cdp.on('Network.requestWillBeSent', (e) => {
        reqs.set(e.requestId, new URL(e.request.url).pathname);
        if (counting) inWindow.add(e.requestId);
      });
      cdp.on('Network.dataReceived', (e) => {
        if (counting && !inWindow.has(e.requestId)) streamed.set(e.requestId, (streamed.get(e.requestId) || 0) + e.encodedDataLength);
      });
      cdp.on('Network.responseReceived', (e) => {
        if (!counting || !inWindow.has(e.requestId)) return;
        const b = entry(e.requestId);
        b.n++;
        b.statuses[e.response.status] = (b.statuses[e.response.status] || 0) + 1;
      });
      // A bare 304 reports no bytes at its end: its header lines count.
      const heads = new Map();
      const finished = new Map();
      cdp.on('Network.responseReceivedExtraInfo', (e) => heads.set(e.requestId, (e.headersText || '').length));
      cdp.on('Network.loadingFinished', (e) => {
        if (counting && inWindow.has(e.requestId)) finished.set(e.requestId, e.encodedDataLength);
      });
      await cdp.send('Network.enable');
      await page.goto('http://' + ip1 + ':' + host.port + '/');
      await page.locator('#pw').waitFor();
      await page.fill('#pw', PASS);
      await page.click('#go');
      await page.waitForFunction(() => document.title === 'Cuebolt · Thay file');
      await page.locator('#gMachines .mach').first().waitFor();
      await page.waitForFunction((n) => typeof G === 'object' && G.jobs.size === n, JOBS, { timeout: 30000 });
      await new Promise((r) => setTimeout(r, 5000));
      counting = true;
      const t0 = Date.now();
      await new Promise((r) => setTimeout(r, SECONDS * 1000));
      const secs = (Date.now() - t0) / 1000;
      counting = false;
      for (const [id, n] of finished) entry(id).bytes += Math.max(n, heads.get(id) || 0);
      let open = 0;
      for (const [id, n] of streamed) {
        entry(id).bytes += n;
        open++;
      }
      await ctx.close();
      let total = 0;
      for (const b of byPath.values()) total += b.bytes;
      rates.push(total / secs);
      console.log('run ' + run + ': ' + (total / secs / 1024).toFixed(2) + ' KB/s over ' + secs.toFixed(1) + ' s (' + total + ' bytes; ' + open + ' responses begun before the window counted as far as they came in it)');
      for (const [p, b] of [...byPath].sort((a, c) => c[1].bytes - a[1].bytes))
        console.log('  ' + p.padEnd(16) + String(b.n).padStart(4) + ' replies ' + JSON.stringify(b.statuses) + ' ' + b.bytes + ' bytes');
    }
    console.log('one whole guest view: ' + whole + ' bytes');
    console.log('KB/s median ' + (median(rates) / 1024).toFixed(2) + ', range ' + (Math.min(...rates) / 1024).toFixed(2) + '–' + (Math.max(...rates) / 1024).toFixed(2));
  } finally {
    await browser.close();
    await host.stop();
    await other.stop();
    await fake.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
