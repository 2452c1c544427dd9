// A receiver that dies in the middle of a file, seen on the sender's operator
// page: once the peer table counts the machine offline, its item says it waits
// for that machine, with no speed and no time left.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const rig = require('./rig.js');

const MiB = 1048576;

test('a receiver that died mid-file', async (t) => {
  // B takes 1 MB/s at most: a 24 MiB file is still on its way when B dies.
  const nodeB = await rig.startNode({ config: { nodeName: 'Máy B', speedLimitMBps: 1 } });
  const nodeA = await rig.startNode({ config: { nodeName: 'Máy A', manualPeers: ['127.0.0.1:' + nodeB.port] } });
  t.after(async () => {
    await nodeA.stop();
    await nodeB.stop();
  });
  await nodeB.op('/ui/peers/add', { addr: '127.0.0.1:' + nodeA.port });
  const bId = (await nodeB.op('/ui/config')).nodeId;
  await rig.until('A sees B online', async () => (await nodeA.op('/ui/state')).peers.some((p) => p.id === bId && p.online), 30000);
  const src = path.join(nodeA.dir, 'src');
  fs.mkdirSync(src);
  const big = Buffer.alloc(24 * MiB);
  for (let i = 0; i < big.length; i += 4096) big[i] = (i >> 12) & 255;
  fs.writeFileSync(path.join(src, 'big.mov'), big);

  const browser = await rig.launchBrowser();
  t.after(() => browser.close());
  const ctx = await rig.newContext(browser, { viewport: { width: 900, height: 700 } });
  const { page, clean } = await rig.watchedPage(ctx);
  await page.goto(nodeA.base + '/');
  await page.waitForFunction(() => typeof S === 'object' && S.connected && S.status);

  const ans = await nodeA.op('/ui/job', { paths: [path.join(src, 'big.mov')], copy: true, targets: [bId], self: false });
  const cell = '#c-' + ans.job.id + '-' + bId + '-0';
  const text = () => page.textContent(cell);
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el && /Đang nhận/.test(el.textContent) && /\/s/.test(el.textContent);
  }, cell, { timeout: 30000 });
  assert.match(await text(), /còn \d+ s/, 'while B receives, its speed and time left show');

  await nodeB.kill();
  // The peer table counts a machine offline 9 s after it was last heard; the
  // page hears of it with the next machine message.
  try {
    await page.waitForFunction((sel) => /Máy offline/.test(document.querySelector(sel).textContent), cell, { timeout: 30000 });
  } catch (e) {
    throw new Error('B dead 30 s, its cell still says: ' + (await text()));
  }
  const t1 = await text();
  assert.match(t1, /Chờ \u2068Máy B\u2069 online lại — đã nhận \d/, 'the name set apart from the sentence');
  assert.doesNotMatch(t1, /\/s|còn \d|Đang nhận/, 'no speed, no time left: ' + t1);
  // The job's summary counts it as waiting, not running.
  const sum = await page.textContent('#sum-' + ans.job.id);
  assert.match(sum, /‖ 1/);
  assert.doesNotMatch(sum, /⇣/);
  fs.mkdirSync(rig.SHOTS, { recursive: true });
  const card = page.locator('#job-' + ans.job.id);
  await card.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(rig.SHOTS, 'receiver-offline-900.png') });
  await page.setViewportSize({ width: 390, height: 760 });
  await card.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(rig.SHOTS, 'receiver-offline-390.png') });
  await clean();
});
