// How soon the pages show, in chromium against real nodes: the first paint of the
// operator page on a node with no jobs and on one holding 200 jobs (5 files on two
// machines each, all saved), the moment the 200-job page has drawn its 40 newest
// job cards, and the first paint of the guest page. Each load is a fresh browser
// context (nothing cached), in a browser already running, as a crew member opens
// the page. Prints each load and the median of the rounds. A benchmark, not a test.
//
// Given more than one build folder, each round loads the pages of every build in
// turn (their nodes side by side), so two revisions meet the same load of the
// machine; print `uptime` beside the figures, the machine's load moves them.
//
//   CBT_CHROMIUM=$(command -v chromium) node tests/web/bench/paint_bench.js [rounds] build [other build ...]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rig = require('../rig.js');

const args = process.argv.slice(2);
const ROUNDS = /^\d+$/.test(args[0] || '') ? Number(args.shift()) : 5;
const BUILDS = (args.length ? args : [process.env.CBT_BUILD_DIR || path.join(rig.ROOT, 'build')]).map((b) => path.resolve(b));
const JOBS = 200;
const DRAWN = 40;
const SELF = 'b0b0b0b0b0b0b0b0';

// 200 finished jobs of this node, newest last, as the job store saves them.
function jobsFile() {
  const targets = [{ id: 'peer-one', name: 'Máy một' }, { id: 'peer-two', name: 'Máy hai' }];
  const out = [];
  const t0 = Date.now() - JOBS * 60000;
  for (let n = 0; n < JOBS; n++) {
    const files = [];
    for (let i = 0; i < 5; i++) {
      const pre = (n % 40) + 1 + '.' + (i + 1);
      files.push({ idx: i, name: pre + ' Clip ' + n + '.mov', size: 2e8 + i, mtime: 0, fp: 'fp' + n + '-' + i, prefix: pre });
    }
    const states = {};
    for (const t of targets)
      states[t.id] = files.map((f, i) => ({ phase: 'done', msg: 'xong', done: f.size, slots: ['L' + (i + 1) + '·C' + ((n % 40) + 1)], seq: 3, at: t0 + n * 60000 + 5000 }));
    out.push({ job: { id: 'bench' + String(n).padStart(4, '0'), created: t0 + n * 60000, label: 'Gửi ' + n, origin: { id: SELF, name: 'Máy gửi' }, files, targets }, states, seen: t0 + n * 60000 });
  }
  return JSON.stringify(out);
}

// In the page, from its first script on: when the 40 newest job cards are in, the
// first chance after that frame is painted.
function watchCards(want) {
  window.__drawn = new Promise((resolve) => {
    const tick = () => {
      if (document.querySelectorAll('#jobs .jobcard').length >= want) setTimeout(() => resolve(performance.now()), 0);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}
function paints() {
  return new Promise((resolve) => {
    const get = () => {
      const p = {};
      for (const e of performance.getEntriesByType('paint')) p[e.name] = e.startTime;
      if (p['first-contentful-paint'] !== undefined) resolve(p);
      else setTimeout(get, 20);
    };
    get();
  });
}

async function load(browser, url, cards) {
  const ctx = await rig.newContext(browser);
  try {
    if (cards) await ctx.addInitScript(watchCards, DRAWN);
    const page = await ctx.newPage();
    const scripts = [];
    page.on('request', (r) => {
      if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname);
    });
    // A loaded machine may take long; the figures then say so.
    await page.goto(url, { timeout: 120000 });
    const p = await page.evaluate(paints);
    const out = { fp: p['first-paint'], fcp: p['first-contentful-paint'], scripts: scripts.length };
    if (cards) out.cards = await page.evaluate(() => window.__drawn);
    return out;
  } finally {
    await ctx.close();
  }
}

const median = (l) => {
  const s = l.filter((x) => x !== undefined).sort((a, b) => a - b);
  return s.length ? s[(s.length - 1) >> 1] : NaN;
};
const ms = (x) => (x === undefined ? '   -' : x.toFixed(0).padStart(4));

(async () => {
  const nodes = [];
  const of = new Map();
  const browser = await rig.launchBrowser();
  try {
    for (const build of BUILDS) {
      const program = path.join(build, 'cmd', 'cuebolt', 'cuebolt');
      const empty = await rig.startNode({ program, config: { nodeId: SELF, nodeName: 'Máy gửi' } });
      nodes.push(empty);
      const full = await rig.startNode({ program, config: { nodeId: SELF, nodeName: 'Máy gửi' }, files: { 'jobs.json': jobsFile() } });
      nodes.push(full);
      const held = (await full.op('/ui/state')).jobs.length;
      if (held < DRAWN) throw new Error('the page state gives only ' + held + ' jobs');
      of.set(build, { empty, full, held, runs: [] });
    }
    // The browser's own start is not a page's: one page before the rounds.
    const warm = await rig.newContext(browser);
    await (await warm.newPage()).goto('about:blank');
    await warm.close();
    console.log('load', os.loadavg().map((x) => x.toFixed(2)).join(' '), '(1, 5, 15 min)');
    for (let r = 0; r < ROUNDS; r++) {
      for (const build of BUILDS) {
        const b = of.get(build);
        const op0 = await load(browser, b.empty.base + '/', false);
        const op200 = await load(browser, b.full.base + '/', true);
        const guest = await load(browser, b.empty.base + '/guest.html', false);
        b.runs.push({ op0, op200, guest });
        console.log(`round ${r + 1} ${build}: operator, 0 jobs: first paint ${ms(op0.fp)} ms; 200 jobs: first paint ${ms(op200.fp)} ms, ` +
          `${DRAWN} jobs drawn ${ms(op200.cards)} ms; guest: first paint ${ms(guest.fp)} ms; scripts asked for ${op0.scripts}/${guest.scripts}`);
      }
    }
    console.log('load', os.loadavg().map((x) => x.toFixed(2)).join(' '), '(1, 5, 15 min)');
    for (const build of BUILDS) {
      const b = of.get(build);
      const col = (f) => median(b.runs.map(f));
      console.log(`median of ${ROUNDS}, ${build} (its page state gives ${b.held} of the node's ${JOBS} jobs):`);
      console.log(`  operator, 0 jobs:   first paint ${ms(col((x) => x.op0.fp))} ms, first contentful paint ${ms(col((x) => x.op0.fcp))} ms`);
      console.log(`  operator, 200 jobs: first paint ${ms(col((x) => x.op200.fp))} ms, ${DRAWN} jobs drawn ${ms(col((x) => x.op200.cards))} ms`);
      console.log(`  guest:              first paint ${ms(col((x) => x.guest.fp))} ms, first contentful paint ${ms(col((x) => x.guest.fcp))} ms`);
    }
  } finally {
    await browser.close();
    for (const n of nodes) await n.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
