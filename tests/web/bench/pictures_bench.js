// The page's own calls while the clip grid of a big composition loads its
// pictures, in chromium against a real node and the fake Resolume (2,000 cells).
// A relay in front of the node answers every picture DELAY ms late (800 by
// default: 125 pictures took 17 s over six connections on a busy show machine);
// 1.5 s after the grid opens the page asks for its state and locks and frees a
// cell, one call every 600 ms until 125 pictures have come (60 s at most). The
// time each call takes to answer is printed with the pictures asked for and
// answered by then, and the time the 125 pictures took. A benchmark, not a test.
//
//   CBT_BUILD_DIR=build CBT_CHROMIUM=$(command -v chromium) node tests/web/bench/pictures_bench.js [runs]
'use strict';
const http = require('node:http');
const rig = require('../rig.js');

const RUNS = Number(process.argv[2] || 3);
const CELLS = 2000;
const DELAY = Number(process.env.DELAY || 800);
const PICS = 125;

const median = (a) => {
  const s = a.slice().sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  const fake = await rig.startFakeResolume(CELLS);
  const node = await rig.startNode({ config: { resolumePort: fake.port, nodeName: 'Bench' } });
  let asked = 0;
  let answered = 0;
  const relay = http.createServer((req, res) => {
    const go = () => {
      const up = http.request({ host: '127.0.0.1', port: node.port, method: req.method, path: req.url, headers: req.headers }, (ures) => {
        res.writeHead(ures.statusCode, ures.headers);
        ures.pipe(res);
        if (req.url.startsWith('/ui/thumb')) ures.on('end', () => answered++);
      });
      up.on('error', () => res.destroy());
      req.pipe(up);
    };
    if (req.url.startsWith('/ui/thumb')) {
      asked++;
      setTimeout(go, DELAY);
    } else go();
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  const browser = await rig.launchBrowser();
  try {
    await rig.until('the node to scan the clips', async () => (await node.op('/ui/index')).info.clips === CELLS, 120000);
    const all = [];
    for (let run = 1; run <= RUNS; run++) {
      const ctx = await rig.newContext(browser, { viewport: { width: 1400, height: 900 } });
      await ctx.addInitScript(() => localStorage.setItem('cbtmapMode', 'grid'));
      const page = await ctx.newPage();
      await page.goto('http://127.0.0.1:' + relay.address().port + '/');
      await page.waitForFunction(() => S.connected && S.status);
      asked = 0;
      answered = 0;
      await page.evaluate(() => switchTab('map'));
      await page.locator('#slotGrid .gcell img').first().waitFor();
      const opened = Date.now();
      await new Promise((r) => setTimeout(r, 1500));
      const lines = [];
      let full = 0;
      for (let k = 0; answered < PICS && Date.now() - opened < 60000; k++) {
        const ms = await page.evaluate(async (i) => {
          const t0 = performance.now();
          if (i % 2 === 0) await api('/ui/state');
          else await api('/ui/lockslot', { json: { node: '', key: 'L1C1', locked: i % 4 === 1 } });
          return performance.now() - t0;
        }, k);
        lines.push({ ms, at: Date.now() - opened, asked, answered });
        await new Promise((r) => setTimeout(r, 600));
      }
      if (answered >= PICS) full = Date.now() - opened;
      const pics = await page.evaluate(() => document.querySelectorAll('#slotGrid .gcell img').length);
      await ctx.close();
      const ms = lines.map((l) => l.ms);
      all.push(...ms);
      console.log('run ' + run + ': ' + pics + ' pictures in the grid; calls (ms, at s after the grid opened, pictures asked/answered by the relay):');
      console.log('  ' + lines.map((l) => Math.round(l.ms) + ' @' + (l.at / 1000).toFixed(1) + ' (' + l.asked + '/' + l.answered + ')').join(', '));
      console.log('  ' + PICS + ' pictures in ' + (full ? (full / 1000).toFixed(1) + ' s' : 'over 60 s') + '; calls: median ' + Math.round(median(ms)) + ' ms, longest ' + Math.round(Math.max(...ms)) + ' ms, over 300 ms: ' + ms.filter((x) => x > 300).length);
    }
    console.log('all runs: median ' + Math.round(median(all)) + ' ms, longest ' + Math.round(Math.max(...all)) + ' ms, over 300 ms: ' + all.filter((x) => x > 300).length + ' of ' + all.length);
  } finally {
    await browser.close();
    relay.closeAllConnections();
    relay.close();
    await node.stop();
    await fake.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
