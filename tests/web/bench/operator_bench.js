// Operator page under load, in chromium against a real node: 200 jobs of 20
// files on two machines are handed to the page's message handler, then 1,000
// item updates arrive spread over one second. Prints the frames dropped (gaps of
// more than 1.5 frame times), the main-thread time spent in the handler and in
// the redraws, and the long tasks the browser reports. A benchmark, not a test.
//
//   CBT_BUILD_DIR=build CBT_CHROMIUM=$(command -v chromium) node tests/web/bench/operator_bench.js
'use strict';
const rig = require('../rig.js');

(async () => {
  const node = await rig.startNode();
  const browser = await rig.launchBrowser();
  try {
    const ctx = await rig.newContext(browser);
    const page = await ctx.newPage();
    await page.goto(node.base + '/');
    await page.waitForFunction(() => S.connected && S.status);
    const out = await page.evaluate(async () => {
      const ids = ['peer-one', 'peer-two'];
      const t0 = performance.now();
      for (let j = 0; j < 200; j++) {
        const files = [];
        for (let i = 0; i < 20; i++) files.push({ idx: i, name: (i + 1) + '.1 Clip.mov', size: 1e8, prefix: (i + 1) + '.1' });
        const states = {};
        for (const id of ids) states[id] = files.map(() => ({ phase: 'downloading', done: 0, speed: 0, seq: 1, at: Date.now() }));
        onMsg({ t: 'job', job: { job: { id: 'j' + j, created: Date.now() + j, label: 'Job ' + j, origin: { id: 'o', name: 'O' }, files,
          targets: ids.map((id) => ({ id, name: id })) }, states, mine: true } });
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const load = performance.now() - t0;
      const longs = [];
      const po = new PerformanceObserver((l) => longs.push(...l.getEntries().map((e) => e.duration)));
      try {
        po.observe({ type: 'longtask', buffered: false });
      } catch (e) {
        // Not every build reports long tasks.
      }
      const gaps = [];
      let last = performance.now();
      let run = true;
      const tick = (now) => {
        gaps.push(now - last);
        last = now;
        if (run) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      let handler = 0;
      // Wrap the frame flush to time the redraws.
      let flush = 0;
      const realFlush = flushCells;
      flushCells = function () {
        const s = performance.now();
        realFlush();
        flush += performance.now() - s;
      };
      await new Promise((resolve) => {
        let sent = 0;
        const start = performance.now();
        const step = () => {
          // 10 messages every 10 ms, each for a random item.
          for (let k = 0; k < 10 && sent < 1000; k++, sent++) {
            const j = Math.floor(Math.random() * 200);
            const i = Math.floor(Math.random() * 20);
            const s = performance.now();
            onMsg({ t: 'items', items: [{ job: 'j' + j, node: ids[sent % 2], idx: i,
              item: { phase: 'downloading', done: sent * 1e5, speed: 5e7, seq: 2 + sent, at: Date.now() } }] });
            handler += performance.now() - s;
          }
          if (sent < 1000) setTimeout(step, 10);
          else setTimeout(resolve, 100);
        };
        step();
        void start;
      });
      run = false;
      po.disconnect();
      const frame = 1000 / 60;
      return {
        loadMs: load,
        frames: gaps.length,
        dropped: gaps.filter((g) => g > frame * 1.5).reduce((a, g) => a + Math.round(g / frame) - 1, 0),
        worstGapMs: Math.max(...gaps),
        handlerMs: handler,
        redrawMs: flush,
        longTasks: longs.length,
        longTaskMs: longs.reduce((a, b) => a + b, 0),
      };
    });
    for (const [k, v] of Object.entries(out)) console.log(k.padEnd(12), typeof v === 'number' ? v.toFixed(1) : v);
  } finally {
    await browser.close();
    await node.stop();
  }
})();
