// Benchmark of the guest page in Chromium with a composition of 2,000 cells: the
// time from navigation to the Resolume grid drawn, and from a deck delta of 10
// changed cells to their repaint. Not a test: run by hand,
//
//   node tests/web/bench/guest_bench.js [build folder]
//
// The node and the fake Resolume run on loopback (BOLTCUE_QUIET); the page is
// opened from this machine, whose calls the node answers like a guest's.
'use strict';
const path = require('node:path');

process.env.CBT_BUILD_DIR = path.resolve(process.argv[2] || path.join(__dirname, '../../../build'));
process.env.CBT_CHROMIUM = process.env.CBT_CHROMIUM || '/usr/bin/chromium';
const rig = require('../rig.js');

const CELLS = 2000;
const LOADS = 5;
const DELTAS = 30;

function stats(list) {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5).toFixed(1), p90: at(0.9).toFixed(1), max: s[s.length - 1].toFixed(1) };
}

(async () => {
  const fake = await rig.startFakeResolume(CELLS);
  const node = await rig.startNode({ config: { resolumePort: fake.port, nodeName: 'Bench' } });
  const browser = await rig.launchBrowser();
  try {
    await rig.until('the node to scan 2,000 clips', async () => (await node.op('/ui/guest')).machines[0].clips === CELLS, 120000);
    const drawn = [];
    const live = [];
    const script = [];
    const frame = [];
    const idleFrame = [];
    for (let i = 0; i < LOADS; i++) {
      const ctx = await rig.newContext(browser, { viewport: { width: 1400, height: 900 } });
      await ctx.addInitScript((cells) => {
        localStorage.setItem('cbtmapMode', 'grid');
        // The first frame after the grid holds every cell, from the scanned list and
        // from the live deck.
        window.__bench = {};
        const tick = () => {
          const n = document.querySelectorAll('#slotGrid .gcell.f').length;
          if (n >= cells && !window.__bench.drawn) window.__bench.drawn = performance.now();
          if (n >= cells && typeof LD === 'object' && LD.st.live && !window.__bench.live) window.__bench.live = performance.now();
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
      if (i === 0) {
        // Deck deltas of 10 changed cells through the page's own reply handling.
        const r = await page.evaluate(async (rounds) => {
          const out = [];
          // The page's own poll stays out of the figures.
          LD.pauseUntil = Infinity;
          const keys = Array.from(LD.st.cells.keys());
          for (let k = 0; k < rounds; k++) {
            const cells = [];
            for (let j = 0; j < 10; j++) {
              const c = LD.st.cells.get(keys[(k * 37 + j * 191) % keys.length]);
              cells.push(Object.assign({}, c, { on: !c.on, n: (c.n || '') + '*', t: 'b' + k + '-' + j }));
            }
            const view = { full: false, version: LD.st.version + 1, shape: LD.st.shape, live: true, cells };
            await new Promise((res) => requestAnimationFrame(res));
            const t0 = performance.now();
            applyDeckChange(deckApply(LD.st, view), false);
            const t1 = performance.now();
            // The frame that shows the change has been produced.
            await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
            const t2 = performance.now();
            const shown = cells.every((c) => document.getElementById('gc-' + c.l + '-' + c.c).textContent.includes(c.n));
            if (!shown) throw new Error('a changed cell was not repainted');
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
    console.log('guest page, ' + CELLS + ' cells, Chromium headless, ' + LOADS + ' loads / ' + DELTAS + ' deltas (ms):');
    console.log('  navigation → grid drawn from the clip list:', JSON.stringify(stats(drawn)));
    console.log('  navigation → grid drawn from the live deck:', JSON.stringify(stats(live)));
    console.log('  delta of 10 cells, script (apply + patch):', JSON.stringify(stats(script)));
    console.log('  delta of 10 cells → next frame:           ', JSON.stringify(stats(frame)));
    console.log('  an idle frame of the same page:            ', JSON.stringify(stats(idleFrame)));
  } finally {
    await browser.close();
    await node.stop();
    await fake.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
