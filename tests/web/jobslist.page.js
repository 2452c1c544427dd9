// The jobs list of a 900×700 operator page holding many jobs of different sizes,
// scrolled through as a person does: every card in view shows its files in the
// first frame it is seen, and the list keeps its height.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const rig = require('./rig.js');

test('a long jobs list, scrolled', async (t) => {
  const node = await rig.startNode({ config: { nodeName: 'Máy A' } });
  t.after(() => node.stop());
  const src = path.join(node.dir, 'src');
  fs.mkdirSync(src);
  // 30 jobs of 1 to 12 files: cards of many heights.
  for (let j = 0; j < 30; j++) {
    const paths = [];
    for (let f = 0; f <= j % 12; f++) {
      const p = path.join(src, 'job' + j + '-' + f + '.txt');
      fs.writeFileSync(p, 'bytes of ' + j + '/' + f);
      paths.push(p);
    }
    await node.op('/ui/job', { paths, copy: true, targets: [], self: true });
  }
  await rig.until('every file saved', async () => {
    const jobs = (await node.op('/ui/state')).jobs;
    return jobs.length === 30 && jobs.every((jv) => Object.values(jv.states || {}).every((l) => l.every((it) => it && it.phase === 'saved')));
  }, 60000);

  const browser = await rig.launchBrowser();
  t.after(() => browser.close());
  const ctx = await rig.newContext(browser, { viewport: { width: 900, height: 700 } });
  const { page, clean } = await rig.watchedPage(ctx);
  await page.goto(node.base + '/');
  await page.waitForFunction(() => document.querySelectorAll('#jobs .jobcard').length === 30);
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await frame();

  // Down the page a viewport at a time, as a wheel or a page key goes, and back up.
  const seen = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const out = { heights: new Set(), empty: [] };
    const scroller = document.scrollingElement;
    // What shows on the first frame after a scroll is what the page holds when the
    // scroll is made: cards come into view as they were before it.
    const walk = async (y) => {
      scroller.scrollTop = y;
      out.heights.add(scroller.scrollHeight);
      for (const card of document.querySelectorAll('#jobs .jobcard')) {
        const r = card.getBoundingClientRect();
        if (r.bottom <= 0 || r.top >= innerHeight) continue;
        const body = card.querySelector('.jbody');
        if (!body.checkVisibility({ contentVisibilityAuto: true })) out.empty.push(card.id + ' at ' + Math.round(r.top));
      }
      await frame();
      await frame();
    };
    const end = () => scroller.scrollHeight - innerHeight;
    for (let y = 0; y < end(); y += 600) await walk(y);
    await walk(end());
    for (let y = end(); y > 0; y -= 600) await walk(y);
    return { heights: Array.from(out.heights), empty: out.empty };
  });
  assert.deepEqual(seen.empty, [], 'cards in view drawn in the frame they are seen');
  assert.equal(seen.heights.length, 1, 'the list keeps its height while scrolled: ' + seen.heights.join(', '));
  fs.mkdirSync(rig.SHOTS, { recursive: true });
  await page.evaluate(() => (document.scrollingElement.scrollTop = 2400));
  await frame();
  await page.screenshot({ path: path.join(rig.SHOTS, 'jobs-scrolled-900.png') });
  await clean();
});
