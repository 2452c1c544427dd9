// Benchmark of the guest page in Chromium with a composition of 2,000 cells: the
// time from navigation to the Resolume grid drawn, and from a deck delta of 10
// changed cells to their repaint. Not a test: run by hand,
//
//   node tests/web/bench/guest_bench.js [build folder]
//
// The node and the fake Resolume run on loopback (BOLTCUE_QUIET); the page is
// opened from this machine, whose calls the node answers like a guest's.
// CBT_PAGES_FROM=<dir> serves another revision's page files (see rig.pagesFrom).
'use strict';
const path = require('node:path');

process.env.CBT_BUILD_DIR = path.resolve(process.argv[2] || path.join(__dirname, '../../../build'));
process.env.CBT_CHROMIUM = process.env.CBT_CHROMIUM || '/usr/bin/chromium';
const rig = require('../rig.js');
const { stats, deckDeltas, printDeltas } = require('./grid_frames.js');

const CELLS = 2000;
const LOADS = 5;
const DELTAS = 30;

(async () => {
  const fake = await rig.startFakeResolume(CELLS);
  const node = await rig.startNode({ config: { resolumePort: fake.port, nodeName: 'Bench' } });
  const browser = await rig.launchBrowser();
  try {
    await rig.until('the node to scan 2,000 clips', async () => (await node.op('/ui/guest')).machines[0].clips === CELLS, 120000);
    const drawn = [];
    const live = [];
    const runs = [];
    for (let i = 0; i < LOADS; i++) {
      const ctx = await rig.newContext(browser, { viewport: { width: 1400, height: 900 } });
      if (process.env.CBT_PAGES_FROM) await rig.pagesFrom(ctx, process.env.CBT_PAGES_FROM);
      await ctx.addInitScript((cells) => {
        localStorage.setItem('cbtmapMode', 'grid');
        // The first frame after the grid is drawn, from the scanned list and
        // from the live deck.
        window.__bench = {};
        const tick = () => {
          // The grid holds the cells in and near its view.
          const full = typeof LD === 'object' && LD.st.cells.size >= cells && !!document.querySelector('#slotGrid .dgrid .gcell.f');
          if (full && !window.__bench.drawn) window.__bench.drawn = performance.now();
          if (full && LD.st.live && !window.__bench.live) window.__bench.live = performance.now();
          if (!window.__bench.live) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }, CELLS);
      const page = await ctx.newPage();
      await page.goto(node.base + '/guest.html');
      await page.waitForFunction(() => window.__bench.live, null, { timeout: 60000 });
      const b = await page.evaluate(() => window.__bench);
      drawn.push(b.drawn);
      live.push(b.live);
      if (i === 0) runs.push(await page.evaluate(deckDeltas, { rounds: DELTAS, guest: true }));
      await ctx.close();
    }
    console.log('guest page, ' + CELLS + ' cells, Chromium headless, ' + LOADS + ' loads / ' + DELTAS + ' deltas (ms):');
    console.log('  navigation → grid drawn from the clip list:', JSON.stringify(stats(drawn)));
    console.log('  navigation → grid drawn from the live deck:', JSON.stringify(stats(live)));
    printDeltas(runs);
  } finally {
    await browser.close();
    await node.stop();
    await fake.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
