// The operator's jobs list through a show, in chromium against a real node: 40
// finished jobs are on the page, then 160 sends arrive one after another as the
// node tells of them (a new job, its files on the way, its files done, each a job
// message some tens of milliseconds apart, with item messages between). Prints the
// long tasks (over 50 ms) the browser reports meanwhile, then the main-thread time
// of one job message on the page that has seen 200 jobs (and, apart, on a page
// fed 200 jobs that all still run): the browser's own busy time from the message
// to two frames later, minus that of the same round trip without a message. A
// benchmark, not a test.
//
// Busy time is wall time of the main thread and moves with the machine's load;
// beside it each message's script, style and layout time is printed (the
// renderer's own counters), which a loaded machine stretches far less.
//
// CBT_PAGES_FROM=<dir> serves the page files from dir (a checkout's page folder,
// e.g. one made with `git archive <rev> internal/node/web/assets`) instead of those
// built into the node, to set two revisions side by side on one node.
//
//   CBT_BUILD_DIR=build CBT_CHROMIUM=$(command -v chromium) node tests/web/bench/jobs_bench.js [runs]
'use strict';
const rig = require('../rig.js');

const PAGES_FROM = process.env.CBT_PAGES_FROM || '';

const RUNS = Number(process.argv[2] || 3);
const MESSAGES = 30;

// In the page: the messages of the node's event stream, handed to the page's own
// handler. A job of 5 files on two machines, as a show sends them.
function feedInit() {
  window.__ids = ['peer-one', 'peer-two'];
  window.__job = (n, phase, done) => {
    const files = [];
    for (let i = 0; i < 5; i++) files.push({ idx: i, name: (n % 40) + 1 + '.' + (i + 1) + ' Clip ' + n + '.mov', size: 2e8, prefix: (n % 40) + 1 + '.' + (i + 1) });
    const states = {};
    for (const id of window.__ids)
      states[id] = files.map(() => ({ phase, done: phase === 'done' ? 2e8 : done || 0, speed: phase === 'downloading' ? 5e7 : 0, seq: 1, at: Date.now() }));
    return { t: 'job', job: { job: { id: 'j' + n, created: 1e12 + n * 1000, label: 'Gửi ' + n, origin: { id: 'o', name: 'Máy gửi' }, files,
      targets: window.__ids.map((id) => ({ id, name: id })) }, states, mine: true } };
  };
}

// The 40 jobs the page holds before the show.
function before() {
  for (let n = 0; n < 40; n++) onMsg(__job(n, 'done'));
  return new Promise((r) => setTimeout(r, 500));
}
// The 160 sends; resolves with the long tasks seen.
function sends() {
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  return (async () => {
    const longs = [];
    const po = new PerformanceObserver((l) => longs.push(...l.getEntries().map((e) => e.duration)));
    po.observe({ type: 'longtask', buffered: false });
    for (let n = 40; n < 200; n++) {
      onMsg(__job(n, 'queued'));
      await pause(30);
      onMsg(__job(n, 'downloading', 5e7));
      for (let k = 0; k < 4; k++) {
        onMsg({ t: 'items', items: [{ job: 'j' + n, node: __ids[k % 2], idx: k, item: { phase: 'downloading', done: 1e8, speed: 5e7, seq: 2 + k, at: Date.now() } }] });
        await pause(10);
      }
      onMsg(__job(n, 'done'));
      await pause(30);
    }
    await pause(500);
    po.disconnect();
    return { longs, held: S.jobs.size, cards: document.querySelectorAll('#jobs .jobcard').length };
  })();
}

// The tasks of the page's main thread in a trace; dur is wall time, tdur the
// thread's CPU time (µs).
function mainTasks(trace) {
  const ev = trace.traceEvents || trace;
  const main = ev.find((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain');
  return ev.filter((e) => main && e.name === 'RunTask' && e.ph === 'X' && e.pid === main.pid && e.tid === main.tid);
}

// The renderer's running totals (ms): busy time, and script + style + layout time.
async function busy(cdp) {
  const m = {};
  for (const x of (await cdp.send('Performance.getMetrics')).metrics) m[x.name] = x.value * 1000;
  return { task: m.TaskDuration, cpu: m.ScriptDuration + m.RecalcStyleDuration + m.LayoutDuration };
}
const less = (a, b) => ({ task: a.task - b.task, cpu: a.cpu - b.cpu });
// Main-thread time of each of MESSAGES job messages, and of the same round trips
// with no message (what measuring costs).
async function perMessage(page, cdp) {
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
  const held = await page.evaluate(() => Array.from(S.jobs.keys()));
  const one = [];
  const bare = [];
  for (let k = 0; k < MESSAGES; k++) {
    await settle();
    let t = await busy(cdp);
    await page.evaluate(() => 0);
    await settle();
    bare.push(less(await busy(cdp), t));
    t = await busy(cdp);
    // A job of those held changes: one of its files fails on one machine.
    await page.evaluate((id) => {
      const m = __job(Number(id.slice(1)), 'done');
      const st = m.job.states[__ids[0]];
      st[1] = Object.assign({}, st[1], { phase: 'error', err: 'hết chỗ' + Math.random() });
      onMsg(m);
    }, held[(k * 7) % held.length]);
    await settle();
    one.push(less(await busy(cdp), t));
  }
  return { one, bare, held: held.length };
}

const median = (a) => {
  const s = a.slice().sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const f1 = (n) => n.toFixed(1);
function perLine(what, r) {
  const task = r.one.map((x) => x.task);
  const cpu = r.one.map((x) => x.cpu);
  const bare = (k) => median(r.bare.map((x) => x[k]));
  return (
    '       one job message ' + what + ' (page holds ' + r.held + '): median ' + f1(median(task) - bare('task')) + ' ms' +
    ' (raw ' + f1(median(task)) + ', round trip alone ' + f1(bare('task')) + ', worst ' + f1(Math.max(...task)) + ');' +
    ' script+style+layout ' + f1(median(cpu) - bare('cpu')) + ' ms (raw ' + f1(median(cpu)) + ', worst ' + f1(Math.max(...cpu)) + ')'
  );
}

(async () => {
  const node = await rig.startNode();
  const browser = await rig.launchBrowser();
  try {
    for (let run = 1; run <= RUNS; run++) {
      const ctx = await rig.newContext(browser);
      if (PAGES_FROM) await rig.pagesFrom(ctx, PAGES_FROM);
      await ctx.addInitScript(feedInit);
      const page = await ctx.newPage();
      await page.goto(node.base + '/');
      await page.waitForFunction(() => S.connected && S.status);
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('Performance.enable');
      await page.evaluate(before);
      await browser.startTracing(page, { categories: ['toplevel', 'disabled-by-default-devtools.timeline'] });
      const s = await page.evaluate(sends);
      const cpu = mainTasks(JSON.parse((await browser.stopTracing()).toString())).filter((e) => e.tdur > 50000).map((e) => e.tdur / 1000);
      const a = await perMessage(page, cdp);
      await ctx.close();

      // A page fed 200 jobs that all still run.
      const ctx2 = await rig.newContext(browser);
      if (PAGES_FROM) await rig.pagesFrom(ctx2, PAGES_FROM);
      await ctx2.addInitScript(feedInit);
      const page2 = await ctx2.newPage();
      await page2.goto(node.base + '/');
      await page2.waitForFunction(() => S.connected && S.status);
      const cdp2 = await ctx2.newCDPSession(page2);
      await cdp2.send('Performance.enable');
      await page2.evaluate(async () => {
        for (let n = 0; n < 200; n++) onMsg(__job(n, 'downloading', 1e7));
        await new Promise((r) => setTimeout(r, 500));
      });
      const b = await perMessage(page2, cdp2);
      await ctx2.close();

      console.log(
        'run ' + run + ': 160 sends: long tasks ' + s.longs.length + ', longest ' + f1(Math.max(0, ...s.longs)) + ' ms, in all ' +
          f1(s.longs.reduce((x, y) => x + y, 0)) + ' ms; by CPU time ' + cpu.length + ', longest ' + f1(Math.max(0, ...cpu)) + ' ms; jobs held ' +
          s.held + ', cards ' + s.cards,
      );
      console.log(perLine('after 200 jobs', a));
      console.log(perLine('after 200 running jobs', b));
    }
  } finally {
    await browser.close();
    await node.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
