// Benchmark of the operator page's clip map in Chromium with a composition of
// 8,000 cells (16 layers × 500 columns): the time from opening the map tab of a
// loaded page to the first full paint of the Resolume grid, the page's memory
// with that grid, and the repaint of a deck delta of 10 changed cells. Not a test: run by hand,
//
//   node tests/web/bench/map_bench.js [build folder]
//
// The node and the fake Resolume run on loopback (BOLTCUE_QUIET); the page is
// opened from this machine.
'use strict';
const path = require('node:path');

process.env.CBT_BUILD_DIR = path.resolve(process.argv[2] || path.join(__dirname, '../../../build'));
process.env.CBT_CHROMIUM = process.env.CBT_CHROMIUM || '/usr/bin/chromium';
const rig = require('../rig.js');

const CELLS = 8000;
const LOADS = 5;
const DELTAS = 30;

function stats(list) {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5).toFixed(1), p90: at(0.9).toFixed(1), max: s[s.length - 1].toFixed(1) };
}
const mib = (n) => (n / 1048576).toFixed(1);

(async () => {
  const fake = await rig.startFakeResolume(CELLS);
  const node = await rig.startNode({ config: { resolumePort: fake.port, nodeName: 'Bench' } });
  const browser = await rig.launchBrowser();
  try {
    await rig.until('the node to scan 8,000 clips', async () => (await node.op('/ui/index')).info.clips === CELLS, 300000);
    const index = [];
    const live = [];
    const song = [];
    const heap = [];
    const nodes = [];
    const script = [];
    const frame = [];
    const idleFrame = [];
    for (let i = 0; i < LOADS; i++) {
      for (const mode of ['grid', 'song']) {
        const ctx = await rig.newContext(browser, { viewport: { width: 1400, height: 900 } });
        await ctx.addInitScript(([cells, m]) => {
          localStorage.setItem('cbtmapMode', m);
          // The map tab opens once the page holds the node's state; then the first
          // frame after every cell is drawn, from the clip index and from the live deck.
          window.__bench = {};
          const open = () => {
            if (typeof S !== 'object' || !S.status) return requestAnimationFrame(open);
            window.__bench.open = performance.now();
            switchTab('map');
            requestAnimationFrame(tick);
          };
          const tick = () => {
            const b = window.__bench;
            if (m === 'song') {
              if (document.querySelectorAll('#slotGrid .card').length >= 240) b.song = performance.now();
              else requestAnimationFrame(tick);
              return;
            }
            const n = document.querySelectorAll('#slotGrid .gcell.f').length;
            if (n >= cells && !b.index) b.index = performance.now();
            if (n >= cells && S.deck && S.deck.live && S.deck.shape !== -1 && !b.live) b.live = performance.now();
            if (!b.live) requestAnimationFrame(tick);
          };
          requestAnimationFrame(open);
        }, [CELLS, mode]);
        const page = await ctx.newPage();
        await page.goto(node.base + '/');
        await page.waitForFunction((m) => (m === 'song' ? window.__bench.song : window.__bench.live), mode, { timeout: 120000 });
        const b = await page.evaluate(() => window.__bench);
        if (mode === 'song') {
          song.push(b.song - b.open);
          await ctx.close();
          continue;
        }
        index.push(b.index - b.open);
        live.push(b.live - b.open);
        const cdp = await ctx.newCDPSession(page);
        await cdp.send('HeapProfiler.collectGarbage');
        await cdp.send('Performance.enable');
        const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
        heap.push(m.JSHeapUsedSize);
        nodes.push(m.Nodes);
        if (i === 0) {
          // Deck deltas of 10 changed cells through the page's own handling of a
          // poll's answer; the page's own poll is held meanwhile.
          const r = await page.evaluate(async (rounds) => {
            const out = [];
            MAP.busy = true;
            clearTimeout(MAP.tick);
            const keys = Array.from(S.deck.cells.keys());
            for (let k = 0; k < rounds; k++) {
              const cells = [];
              for (let j = 0; j < 10; j++) {
                const c = S.deck.cells.get(keys[(k * 37 + j * 191) % keys.length]);
                cells.push(Object.assign({}, c, { on: !c.on, n: (c.n || '') + '*', t: 'b' + k + '-' + j }));
              }
              const view = { full: false, version: S.deck.version + 1, shape: S.deck.shape, live: true, cells };
              await new Promise((res) => requestAnimationFrame(res));
              const t0 = performance.now();
              applyDeck(deckApply(S.deck, view), false);
              const t1 = performance.now();
              // The frame that shows the change has been produced.
              await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
              const t2 = performance.now();
              if (!cells.every((c) => document.getElementById('gc-' + c.l + '-' + c.c).textContent.includes(c.n)))
                throw new Error('a changed cell was not repainted');
              // The same wait with nothing changed: what a frame costs here anyway.
              await new Promise((res) => requestAnimationFrame(res));
              const b0 = performance.now();
              await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
              out.push([t1 - t0, t2 - t0, performance.now() - b0]);
            }
            return out;
          }, DELTAS);
          for (const [s, f, idle] of r) {
            script.push(s);
            frame.push(f);
            idleFrame.push(idle);
          }
        }
        await ctx.close();
      }
    }
    console.log('operator page clip map, ' + CELLS + ' cells, Chromium headless, ' + LOADS + ' loads / ' + DELTAS + ' deltas (ms):');
    console.log('  map tab opened → grid drawn from the clip index:', JSON.stringify(stats(index)));
    console.log('  map tab opened → grid drawn from the live deck: ', JSON.stringify(stats(live)));
    console.log('  map tab opened → song view (240 cards) drawn:   ', JSON.stringify(stats(song)));
    console.log('  delta of 10 cells, script (apply + patch):   ', JSON.stringify(stats(script)));
    console.log('  delta of 10 cells → next frame:              ', JSON.stringify(stats(frame)));
    console.log('  an idle frame of the same page:              ', JSON.stringify(stats(idleFrame)));
    console.log('  JS heap used with the grid (MiB):', heap.map(mib).join(', '), '· DOM nodes:', nodes.join(', '));
  } finally {
    await browser.close();
    await node.stop();
    await fake.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
