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
const { stats, deckDeltas, printDeltas } = require('./grid_frames.js');

const CELLS = 8000;
const LOADS = 5;
const DELTAS = 30;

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
    const runs = [];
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
            // The grid holds the cells in and near its view: drawn once the deck
            // holds every cell and the view's are in the page.
            const drawn = !!document.querySelector('#slotGrid .dgrid .gcell.f') && S.deck && S.deck.cells.size >= cells;
            if (drawn && !b.index) b.index = performance.now();
            if (drawn && S.deck.live && S.deck.shape !== -1 && !b.live) b.live = performance.now();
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
        if (i === 0) runs.push(await page.evaluate(deckDeltas, { rounds: DELTAS, guest: false }));
        await ctx.close();
      }
    }
    console.log('operator page clip map, ' + CELLS + ' cells, Chromium headless, ' + LOADS + ' loads / ' + DELTAS + ' deltas (ms):');
    console.log('  map tab opened → grid drawn from the clip index:', JSON.stringify(stats(index)));
    console.log('  map tab opened → grid drawn from the live deck: ', JSON.stringify(stats(live)));
    console.log('  map tab opened → song view (240 cards) drawn:   ', JSON.stringify(stats(song)));
    printDeltas(runs);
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
