// The login page in a browser on another address of the node: the closed node,
// the node's name shown as text, both passwords landing on their role's page,
// and the node's lock-out text after the failed tries.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const rig = require('./rig.js');

// At most 40 characters: the node cuts longer names.
const HOSTILE = '<img src=x onerror=window.__pwned=1>Máy';

test('login page', { skip: rig.NO_GUEST ? 'guest tests skipped: ' + rig.NO_GUEST : false }, async (t) => {
  const node = await rig.startNode({ guest: true });
  const browser = await rig.launchBrowser();
  t.after(async () => {
    await browser.close();
    await node.stop();
  });
  const at = (ip) => 'http://' + ip + ':' + node.port + '/';
  const [ip1, ip2] = rig.GUEST_IPS;

  await t.test('a node without passwords is closed to other machines', async () => {
    const ctx = await rig.newContext(browser);
    const page = await ctx.newPage();
    await page.goto(at(ip1));
    await page.locator('#msg.bad').waitFor();
    assert.equal(
      await page.textContent('#msg'),
      'Máy này chưa mở cho máy khác. Trên máy chạy Cuebolt: bấm “Chia sẻ cho máy khác” và đặt mật khẩu.',
    );
    assert.equal(await page.isVisible('#pw'), false);
    await ctx.close();
  });

  await node.op('/ui/password', { kind: 'guest', password: 'khach-1234' });
  await node.op('/ui/password', { kind: 'admin', password: 'quantri-99' });
  await node.op('/ui/rename', { node: '', name: HOSTILE });

  await t.test('the node name is text and the page looks finished', async () => {
    fs.mkdirSync(rig.SHOTS, { recursive: true });
    for (const width of [1400, 560]) {
      const ctx = await rig.newContext(browser, { viewport: { width, height: 900 } });
      const page = await ctx.newPage();
      await page.goto(at(ip1));
      assert.equal(await page.title(), 'Cuebolt · Đăng nhập');
      await page.locator('#host b').waitFor();
      assert.equal(await page.textContent('#host'), 'Máy chủ: ' + HOSTILE);
      assert.equal(await page.locator('#host img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'pw', 'the field has the focus');
      assert.equal(await page.getAttribute('#pw', 'placeholder'), 'Nhập mật khẩu');
      // The pictures loaded at their sizes.
      const pics = await page.evaluate(() =>
        Array.from(document.images, (i) => [i.getAttribute('src'), i.naturalWidth, i.naturalHeight]),
      );
      assert.deepEqual(pics, [['/logo.png', 256, 256], ['/mascot.png', 420, 335]]);
      // The card fits the window: nothing to scroll sideways.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await page.screenshot({ path: path.join(rig.SHOTS, `login-${width}.png`), fullPage: true });
      await ctx.close();
    }
  });

  await t.test('the eye shows the password and gives the focus back', async () => {
    const ctx = await rig.newContext(browser);
    const page = await ctx.newPage();
    await page.goto(at(ip1));
    await page.fill('#pw', 'abc');
    await page.click('#eye');
    assert.equal(await page.getAttribute('#pw', 'type'), 'text');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
    await page.click('#eye');
    assert.equal(await page.getAttribute('#pw', 'type'), 'password');
    // An empty password sends nothing.
    await page.fill('#pw', '');
    await page.click('#go');
    assert.equal(await page.isVisible('#msg'), false);
    await ctx.close();
  });

  for (const [password, role, bodyClass] of [
    ['khach-1234', 'guest', 'guest-page'],
    ['quantri-99', 'op', 'app-page'],
  ]) {
    await t.test(`the ${role} password lands on the ${role} page`, async () => {
      const ctx = await rig.newContext(browser);
      const page = await ctx.newPage();
      await page.goto(at(ip1));
      await page.locator('#host b').waitFor();
      await page.fill('#pw', password);
      await Promise.all([page.waitForURL(at(ip1)), page.waitForSelector('body.' + bodyClass), page.press('#pw', 'Enter')]);
      const me = await page.evaluate(() => fetch('/ui/whoami').then((r) => r.json()));
      assert.equal(me.role, role);
      // Signed in already: the login page replaces itself by "/".
      await page.goto(at(ip1) + 'login.html');
      await page.waitForSelector('body.' + bodyClass);
      assert.equal(page.url(), at(ip1));
      await ctx.close();
    });
  }

  await t.test('wrong passwords, then the lock-out text of the node', async () => {
    // Another address of the namespace: a caller of its own for the failure count.
    const ctx = await rig.newContext(browser);
    const page = await ctx.newPage();
    await page.goto(at(ip2));
    await page.locator('#host b').waitFor();
    await page.fill('#pw', 'sai-mat-khau');
    await page.click('#go');
    await page.locator('#msg.bad').waitFor();
    assert.match(await page.textContent('#msg'), /^sai mật khẩu \(còn \d+ lần thử\)$/);
    assert.equal(await page.isEnabled('#go'), true);
    const sel = await page.evaluate(() => {
      const f = document.getElementById('pw');
      return [f.selectionStart, f.selectionEnd, f.value.length];
    });
    assert.deepEqual(sel, [0, 12, 12], 'the typed text is selected');
    let text = '';
    for (let i = 0; i < 10 && !text.startsWith('nhập sai'); i++) {
      await page.evaluate(() => {
        document.getElementById('msg').textContent = '';
      });
      await page.click('#go');
      await page.waitForFunction(() => document.getElementById('msg').textContent.length > 0 &&
        document.getElementById('msg').textContent !== 'Đang kiểm tra…');
      text = await page.textContent('#msg');
    }
    assert.match(text, /^nhập sai nhiều lần — thử lại sau \d+ giây$/);
    assert.equal(await page.getAttribute('#msg', 'class'), 'login-msg bad');
    await page.screenshot({ path: path.join(rig.SHOTS, 'login-locked.png') });
    await ctx.close();
  });

  await t.test('on the node\u2019s own machine the login page is never shown', async () => {
    const ctx = await rig.newContext(browser);
    const page = await ctx.newPage();
    await page.goto('http://127.0.0.1:' + node.port + '/login.html');
    await page.waitForSelector('body.app-page');
    assert.equal(page.url(), 'http://127.0.0.1:' + node.port + '/');
    await ctx.close();
  });
});
