// A node whose media folder lies on a file system of a few MiB: an upload from
// the operator's page on another machine and from a guest's page is refused 507
// at once, and each page says the disk is full at once instead of retrying as
// if the network were flaky.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rig = require('./rig.js');

const MiB = 1048576;
const ADMIN = 'quantri-99';
const GUEST = 'khach-1234';
const ROOT_ONLY = process.getuid && process.getuid() === 0 ? '' : 'mounting a small file system needs root';
const SKIP = rig.NO_GUEST ? 'needs a second address: ' + rig.NO_GUEST : ROOT_ONLY;

function file(name, size) {
  const buffer = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4096) buffer[i] = i & 255;
  return { name, mimeType: 'video/quicktime', buffer };
}

test('a full media disk', { skip: SKIP || false }, async (t) => {
  // A media folder of 4 MiB: every upload asks for more room than it has.
  const media = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-full-'));
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=4m', 'tmpfs', media]);
  t.after(() => {
    try {
      execFileSync('umount', [media]);
    } finally {
      fs.rmSync(media, { recursive: true, force: true });
    }
  });
  const node = await rig.startNode({ guest: true, config: { nodeName: 'Máy A', mediaRoot: media } });
  t.after(() => node.stop());
  await node.op('/ui/password', { kind: 'admin', password: ADMIN });
  await node.op('/ui/password', { kind: 'guest', password: GUEST });
  const browser = await rig.launchBrowser();
  t.after(() => browser.close());
  const base = 'http://' + rig.GUEST_IPS[0] + ':' + node.port + '/';

  // Signs in at another address; counts the uploads the page sends.
  async function signedIn(password, ready, viewport) {
    const ctx = await rig.newContext(browser, viewport ? { viewport } : {});
    t.after(() => ctx.close());
    const w = await rig.watchedPage(ctx);
    w.uploads = [];
    w.page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().includes('/ui/upload?')) w.uploads.push(new URL(r.url()).searchParams.get('name'));
    });
    await w.page.goto(base);
    await w.page.locator('#pw').waitFor();
    await w.page.fill('#pw', password);
    await w.page.click('#go');
    await w.page.waitForFunction(ready);
    return w;
  }
  // The notice as soon as it starts with `start`: a full disk is told within
  // seconds (a retried upload would take over a minute before it failed).
  async function noticeFor(page, start) {
    try {
      await page.waitForFunction((s) => document.querySelector('#notice').textContent.startsWith(s), start, { timeout: 15000 });
    } catch (e) {
      const up = await page.evaluate(() => (document.querySelector('#upload, #gUpload') || {}).textContent || '');
      throw new Error('no notice "' + start + '…"; the page shows: ' + (await page.textContent('#notice')) + ' / uploading: ' + up);
    }
    return page.textContent('#notice');
  }
  const full = 'ổ đĩa không đủ chỗ';
  // A file name is set apart (FSI … PDI), so that a writing direction it leaves
  // open never turns the rest of the notice around.
  const iso = (s) => '\u2068' + s + '\u2069';
  fs.mkdirSync(rig.SHOTS, { recursive: true });

  await t.test('the operator\u2019s page on another machine: one send, the disk named, the batch stopped', async () => {
    const w = await signedIn(ADMIN, () => typeof S === 'object' && S.connected && S.status, { width: 900, height: 700 });
    const { page } = w;
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#copyFiles')]);
    await chooser.setFiles([file('big.mov', 6 * MiB), file('small.mov', 4096)]);
    const text = await noticeFor(page, '💾');
    assert.equal(text, '💾 Không chép được ' + iso('big.mov') + ': ' + full + ' — dừng gửi, 1 file sau chưa gửi. Dọn bớt ổ đĩa rồi gửi lại.');
    assert.deepEqual(w.uploads, ['big.mov'], 'sent once, and nothing after it');
    assert.equal(await page.isVisible('#upload'), false, 'the progress is gone');
    assert.doesNotMatch(await page.textContent('body'), /mạng chập chờn/);
    await page.screenshot({ path: path.join(rig.SHOTS, 'disk-full-operator-900.png') });
    await w.clean();
  });

  await t.test('the guest\u2019s page: by number and into the update folder, the disk named at once', async () => {
    const w = await signedIn(GUEST, () => document.title === 'Cuebolt · Thay file' && document.querySelector('#copyTo input'), { width: 390, height: 760 });
    const { page } = w;
    const [copy] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-pick=copy]')]);
    await copy.setFiles([file('big.mov', 6 * MiB), file('small.mov', 4096)]);
    await page.click('#modal [data-ans="1"]');
    assert.equal(await noticeFor(page, '💾'), '💾 Không gửi được ' + iso('big.mov') + ': ' + full + ' — dừng gửi, 1 file sau chưa gửi. Dọn bớt ổ đĩa rồi gửi lại.');
    assert.deepEqual(w.uploads, ['big.mov']);
    await page.screenshot({ path: path.join(rig.SHOTS, 'disk-full-guest-390.png') });

    // By number: the host itself is the one Resolume machine, ticked.
    w.uploads.length = 0;
    await page.evaluate(() => document.querySelector('#notice').replaceChildren());
    await page.waitForFunction(() => document.querySelector('#sendTo input:checked'));
    const [drop] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-pick=drop]')]);
    await drop.setFiles([file('1.1 Big.mov', 6 * MiB)]);
    // Not DXV: asked first, then asked to send.
    await page.locator('#modal h3', { hasText: 'không phải DXV' }).waitFor();
    await page.click('#modal [data-ans="1"]');
    await page.locator('#modal h3', { hasText: 'Gửi 1 file' }).waitFor();
    await page.click('#modal [data-ans="1"]');
    assert.equal(await noticeFor(page, '💾'), '💾 Không gửi được ' + iso('1.1 Big.mov') + ': ' + full + ' — dừng gửi. Dọn bớt ổ đĩa rồi gửi lại.');
    assert.deepEqual(w.uploads, ['1.1 Big.mov']);
    assert.equal(await page.isVisible('#gUpload'), false);
    await w.clean();
  });
});
