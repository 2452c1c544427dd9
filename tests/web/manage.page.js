// The operator page's machine column, machine locks, share dialog, settings and
// logs, in a browser on the machine of a node (A, with a fake Resolume) that has
// a second node (B) as a manual peer. The agentless-machine dialog is tested in
// manage_remote.page.js, inside a network namespace.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const qrcode = require('qrcode-generator');
const rig = require('./rig.js');

const SHOTS = '/tmp/manage-shots';
const SHOW = { layers: [{ name: 'L', clips: [{ path: '/show/1.1 A.mov', name: '1.1 A' }, {}] }] };

// The keys a settings save must send: every one, and nothing else.
const FORM_KEYS = [
  'autoApply', 'autostart', 'copyLocal', 'dxvOnly', 'group', 'holdMismatch', 'keepClipName', 'keepSelection', 'livePolicy', 'lowPriority',
  'mediaRoot', 'noRealtime', 'noSameFile', 'nodeName', 'receive', 'rescanMinutes', 'resolumeHost', 'resolumePort', 'restoreSettings', 'rules',
  'saveBeside', 'speedLimitMBps', 'useResolume', 'watchEnabled', 'watchPath',
];

// The dark modules of a QR code drawn as an SVG path of one square per module:
// "M x,y" starts each square, the view box holds the margin on each side.
function svgMatrix(svg, cell, margin) {
  const size = Number(/viewBox="0 0 (\d+) \d+"/.exec(svg)[1]);
  const n = (size - 2 * margin) / cell;
  const m = Array.from({ length: n }, () => Array(n).fill(false));
  for (const [, x, y] of svg.matchAll(/M(\d+),(\d+)/g)) m[(Number(y) - margin) / cell][(Number(x) - margin) / cell] = true;
  return m;
}
function libMatrix(text) {
  const q = qrcode(0, 'M');
  q.addData(text);
  q.make();
  const n = q.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => q.isDark(r, c)));
}
test('operator page: machines, locks, share, settings, logs', async (t) => {
  const { fakeA, fakeB, nodeA, nodeB, browser, bId } = await rig.startPair(t, { showA: SHOW, showB: SHOW });
  await rig.until('B online at A with Resolume', async () => {
    const st = await nodeA.op('/ui/state');
    return (st.peers || []).some((p) => p.id === bId && p.online && p.res === 'ok');
  }, 60000);

  const ctx = await rig.newContext(browser);
  const { page, posts, clean } = await rig.watchedPage(ctx);
  const gets = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() !== 'POST') gets.push(u.pathname + u.search);
  });
  const postsTo = (p) => posts.filter((x) => x.url === p).map((x) => JSON.parse(x.body || 'null'));
  const notice = () => page.textContent('#notice');
  const answer = async (yes) => {
    await page.locator('#modal[open] [data-ans="' + (yes ? 1 : 0) + '"]').click();
  };
  // Screenshots at two widths, scrolled to the part in question.
  const shoot = async (name, show) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const w of [1400, 560]) {
      await page.setViewportSize({ width: w, height: 900 });
      await page.waitForTimeout(150);
      if (show) await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'start' }), show);
      await page.screenshot({ path: path.join(SHOTS, name + '-' + w + '.png') });
    }
    await page.setViewportSize({ width: 1400, height: 900 });
  };

  await page.goto(nodeA.base + '/');
  await page.waitForFunction(() => S.connected && S.status);
  const card = '[data-peer="' + bId + '"]';
  await page.locator(card).waitFor();

  await t.test('machine cards, manual addresses and the search signal', async () => {
    const self = await page.textContent('#peerList .pcard.self');
    assert.match(self, /Máy A✎Máy này/);
    assert.match(self, /● Resolume đã kết nối/);
    assert.match(self, new RegExp(':' + nodeA.port + ' nhóm “cbt”'));
    assert.match(await page.textContent(card), /Máy B.*● Resolume đã kết nối.*Gửi tới máy này.*Xem clip.*Khoá thay file/);
    assert.match(await page.textContent('#manualList'), new RegExp('127\\.0\\.0\\.1:' + nodeB.port + ' đã nối'));

    // A switch of a machine that takes files posts the exclusion; the node keeps it.
    await page.locator(card + ' [data-peersw="recv"]').uncheck();
    await rig.until('B excluded', async () => (await nodeA.op('/ui/state')).peers.find((p) => p.id === bId).excluded);
    assert.deepEqual(postsTo('/ui/peers/exclude').pop(), { id: bId, excluded: true });
    await page.locator(card + ' [data-peersw="recv"]').check();
    await rig.until('B included', async () => !(await nodeA.op('/ui/state')).peers.find((p) => p.id === bId).excluded);

    // Adding needs text; the field empties on success; ✕ takes the address out.
    await page.click('#ipAdd');
    assert.equal(postsTo('/ui/peers/add').length, 0);
    await page.fill('#ipInput', '  127.0.0.1:9  ');
    await page.press('#ipInput', 'Enter');
    await page.waitForFunction(() => document.querySelector('#ipInput').value === '');
    assert.deepEqual(postsTo('/ui/peers/add'), [{ addr: '127.0.0.1:9' }]);
    const line = page.locator('#manualList .mline', { hasText: '127.0.0.1:9 ' });
    await line.waitFor();
    // Nothing answers there: the line says so in Vietnamese (the node's own text
    // in the tooltip), and the address reads whole on one line, at any width.
    await page.waitForFunction(() => {
      const l = Array.from(document.querySelectorAll('#manualList .mline')).find((x) => x.textContent.startsWith('127.0.0.1:9 '));
      return l && !/đang thử/.test(l.textContent);
    }, null, { timeout: 20000 });
    for (const width of [1400, 900, 390]) {
      await page.setViewportSize({ width, height: 900 });
      const shown = await page.evaluate(() => {
        const l = Array.from(document.querySelectorAll('#manualList .mline')).find((x) => x.textContent.startsWith('127.0.0.1:9 '));
        return { text: l.textContent, lines: l.querySelector('.mono').getClientRects().length };
      });
      assert.doesNotMatch(shown.text, /[Cc]onnect|refused|dial|tcp|error/, width + ': ' + shown.text);
      assert.equal(shown.lines, 1, width + ': the address broke over lines');
    }
    await page.setViewportSize({ width: 1400, height: 900 });
    await line.locator('[data-unaddr]').click();
    await line.waitFor({ state: 'detached' });
    assert.deepEqual(postsTo('/ui/peers/remove'), [{ addr: '127.0.0.1:9' }]);

    await page.click('#btnKick');
    assert.equal(await notice(), 'Đã gửi tín hiệu tìm máy.');
    await rig.until('kick posted', () => postsTo('/ui/kick').length === 1);
    await shoot('machines', '.mcol');
  });

  await t.test('machine locks: top bar, a peer card and "all", each asked inside the page', async () => {
    assert.equal(await page.textContent('#lockBtn'), 'Khoá thay file');
    assert.equal(await page.textContent('#btnLockAll'), 'Khoá tất cả');
    // A "no" sends nothing.
    await page.click('#lockBtn');
    assert.equal(await page.textContent('#modal[open] h3'), 'Khoá thay file trên Máy A?');
    await answer(false);
    await page.click('#lockBtn');
    await answer(true);
    await page.waitForFunction(() => document.querySelector('#lockBtn').textContent === '🔒 ĐANG KHOÁ THAY FILE');
    assert.deepEqual(postsTo('/ui/lock'), [{ node: '', locked: true }]);
    assert.equal((await nodeA.op('/ui/state')).status.locked, true);
    assert.equal(await page.textContent('#btnLockAll'), 'Mở khoá tất cả');
    assert.match(await page.textContent('#peerList .pcard.self'), /🔒 Khoá/);

    // "Mở khoá tất cả" unlocks every machine with "all".
    await page.click('#btnLockAll');
    assert.equal(await page.textContent('#modal[open] h3'), 'Mở khoá TẤT CẢ các máy?');
    await answer(true);
    await page.waitForFunction(() => document.querySelector('#lockBtn').textContent === 'Khoá thay file');
    assert.deepEqual(postsTo('/ui/lock').pop(), { node: 'all', locked: false });

    // A peer's lock posts its id and the peer itself is locked; an online locked
    // peer turns the all-button into unlocking.
    await page.locator(card + ' [data-lock]').click();
    assert.equal(await page.textContent('#modal[open] h3'), 'Khoá thay file trên Máy B?');
    await answer(true);
    await page.locator(card + ' [data-lock][data-want="0"]').waitFor();
    assert.equal(await page.textContent(card + ' [data-lock]'), '🔒 Đang khoá — mở');
    assert.deepEqual(postsTo('/ui/lock').pop(), { node: bId, locked: true });
    assert.equal((await nodeB.op('/ui/state')).status.locked, true);
    assert.equal(await page.textContent('#btnLockAll'), 'Mở khoá tất cả');
    await page.click('#btnLockAll');
    await answer(true);
    await page.locator(card + ' [data-lock][data-want="1"]').waitFor();
    assert.equal((await nodeB.op('/ui/state')).status.locked, false);
    assert.equal(await page.textContent('#btnLockAll'), 'Khoá tất cả');

    // "Khoá tất cả" locks every machine with "all".
    await page.click('#btnLockAll');
    assert.equal(await page.textContent('#modal[open] h3'), 'Khoá thay file trên TẤT CẢ các máy?');
    await answer(true);
    await page.locator(card + ' [data-lock][data-want="0"]').waitFor();
    await page.waitForFunction(() => document.querySelector('#lockBtn').classList.contains('active'));
    assert.deepEqual(postsTo('/ui/lock').pop(), { node: 'all', locked: true });
    assert.equal((await nodeA.op('/ui/state')).status.locked, true);
    assert.equal((await nodeB.op('/ui/state')).status.locked, true);
    await page.click('#btnLockAll');
    await answer(true);
    await page.locator(card + ' [data-lock][data-want="1"]').waitFor();
    await page.waitForFunction(() => document.querySelector('#lockBtn').textContent === 'Khoá thay file');
  });

  await t.test('cards of offline, agentless, copy-only and closed machines', async () => {
    // Drawn from peers given to the page. The node's own messages are held back
    // meanwhile (a peers or status message would put its own machines back) and
    // replayed at the end.
    const out = await page.evaluate(() => {
      window.__held = [];
      window.__feed = LIVE.es.onmessage;
      LIVE.es.onmessage = (ev) => window.__held.push(ev);
      const hour = Date.now() - 2 * 3600 * 1000;
      const peers = [
        { id: 'off1', name: 'Tắt', os: 'Windows', ver: '1.0.0', online: false, ip: '10.0.0.9', res: 'ok', recv: true, locked: true, seen: hour },
        { id: 'keep1', name: 'Kho', os: 'macOS', ver: S.status.ver, online: true, ip: '10.0.0.8', res: 'none', recv: false, keep: true, rtt: 2.345,
          links: [{ kind: 'ethernet', label: 'LAN', ip: '10.0.0.8', up: true }, { kind: 'wifi', label: 'Wi-Fi', ip: '10.1.0.8', up: false }] },
        { id: 'shut1', name: 'Đóng', os: 'Linux', ver: S.status.ver, online: true, ip: '10.0.0.7', res: 'off', recv: false },
        { id: 'al1', name: 'Phụ', online: true, agentless: true, viaIP: '10.0.0.6', res: 'off', recv: true, kind: 'ethernet' },
      ];
      S.peers = peers;
      S.remotes = [{ id: 'al1', name: 'Phụ', hosts: ['10.0.0.6'], shareOK: false, shareErr: 'từ chối <ghi>', remoteDir: '',
        shares: [{ path: '/a', ok: true, kind: 'ethernet' }, { path: '/b', ok: false, err: 'hỏng', kind: 'wifi' }] },
        { id: 'gone1', name: 'Chưa <thấy>', hosts: ['10.0.0.5'], running: true }];
      renderPeers();
      renderLocks();
      const text = (id) => document.querySelector('[data-peer="' + id + '"]').textContent;
      const sw = (id) => document.querySelector('[data-peer="' + id + '"] [data-peersw]');
      return {
        off: text('off1'), offRename: !!document.querySelector('[data-peer="off1"] [data-rename]'),
        offButtons: !!document.querySelector('[data-peer="off1"] .pbtns'),
        keep: text('keep1'), keepTip: document.querySelector('[data-peer="keep1"] .nlinks').title, keepSw: sw('keep1').dataset.peersw,
        keepLock: !!document.querySelector('[data-peer="keep1"] [data-lock]'),
        shut: text('shut1'), shutDis: sw('shut1').disabled,
        al: text('al1'), alEdit: !!document.querySelector('[data-peer="al1"] [data-editremote="al1"]'),
        remotes: document.querySelector('#remoteList').textContent,
        all: document.querySelector('#btnLockAll').textContent,
      };
    });
    assert.match(out.off, /Windows 10\.0\.0\.9 offline · 2 giờ trước bản 1\.0\.0/);
    assert.equal(out.offRename, false);
    assert.equal(out.offButtons, false);
    // An offline locked machine does not make "all" unlock.
    assert.equal(out.all, 'Khoá tất cả');
    assert.match(out.keep, /macOS 10\.0\.0\.8 2\.3 ms— không dùng Resolume/);
    assert.match(out.keep, /Gửi vào thư mục \(không Resolume\)1 đường/);
    assert.equal(out.keepTip, 'LAN 10.0.0.8\nWi-Fi 10.1.0.8 (mất kết nối)');
    assert.equal(out.keepSw, 'keep');
    assert.equal(out.keepLock, false);
    assert.match(out.shut, /Máy này tắt nhận file/);
    assert.equal(out.shutDis, true);
    assert.match(out.al, /không cài app Resolume 10\.0\.0\.6● Chưa nối được Resolume \(máy tắt, rút dây, hoặc chưa bật Webserver\)/);
    assert.match(out.al, /● Thư mục chia sẻ: từ chối <ghi>✓ LAN✗ Wi‑Fi● Chưa biết đường dẫn thư mục trên máy đó — bấm Sửa/);
    assert.equal(out.alEdit, true);
    assert.equal(out.remotes, 'Chưa <thấy> đang kết nối…Sửa');

    // The switch of a machine that only keeps files leaves copyOff at once and posts the copy box.
    await page.locator('[data-peer="keep1"] [data-peersw]').uncheck();
    assert.deepEqual(await page.evaluate(() => S.status.copyOff.includes('keep1')), true);
    await rig.until('sendto posted', () => postsTo('/ui/sendto').length === 1);
    assert.deepEqual(postsTo('/ui/sendto')[0], { box: 'copy', id: 'keep1', on: false });
    // A refused change shows the node's text and loads the whole state again.
    await page.route('**/ui/sendto', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"không được <x>"}' }));
    await page.locator('[data-peer="keep1"] [data-peersw]').check();
    await page.waitForFunction(() => !S.peers.some((p) => p.id === 'keep1'));
    assert.equal(await notice(), 'không được <x>');
    await page.unroute('**/ui/sendto');
    await page.evaluate(() => {
      LIVE.es.onmessage = window.__feed;
      for (const ev of window.__held) window.__feed(ev);
    });
  });

  await t.test('renaming asks inside the page; an unchanged name sends nothing', async () => {
    await page.locator(card + ' [data-rename]').click();
    assert.equal(await page.textContent('#modal[open] h3'), 'Đổi tên máy “Máy B” (máy khách sẽ thấy tên này):');
    assert.equal(await page.inputValue('#modal .mfield'), 'Máy B');
    await page.locator('#modal [data-ans="1"]').click();
    await page.locator(card + ' [data-rename]').click();
    await page.fill('#modal .mfield', '  Máy B2 ');
    await page.press('#modal .mfield', 'Enter');
    await rig.until('B renamed', async () => (await nodeB.op('/ui/config')).nodeName === 'Máy B2');
    assert.deepEqual(postsTo('/ui/rename'), [{ node: bId, name: 'Máy B2' }]);
    await page.waitForFunction((sel) => /Máy B2/.test(document.querySelector(sel).textContent), card);
  });

  await t.test('share dialog: a short password is refused on the page, the QR code holds the address', async () => {
    await page.click('#shareBtn');
    await page.locator('#modal[open] [data-pw="guest"]').waitFor();
    assert.equal(await page.textContent('#modal h3'), 'Chia sẻ cho máy khác');
    assert.match(await page.textContent('#modal'), /● chưa đặt — máy khác chưa vào được/);
    await page.fill('[data-pw="guest"]', 'abc');
    await page.press('[data-pw="guest"]', 'Enter');
    assert.equal(await notice(), 'Mật khẩu cần từ 4 ký tự.');
    // The page's notice is behind the dialog: the warning shows in the dialog, in view.
    const warn = page.locator('#modal[open] .mnotice');
    assert.equal(await warn.textContent(), 'Mật khẩu cần từ 4 ký tự.');
    const seen = await warn.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + 8, r.top + r.height / 2);
      return r.height > 0 && r.bottom <= innerHeight && r.top >= 0 && !!hit && el.contains(hit);
    });
    assert.equal(seen, true, 'the warning is on screen, not covered');
    await page.click('[data-setpw="guest"]');
    assert.equal(postsTo('/ui/password').length, 0);

    // Addresses by link kind, IPv4 only; a stored kind that is gone falls back to
    // the first in the order ethernet, wifi, thunderbolt, direct, other. The page
    // is given these interfaces (a quiet node announces none).
    const port = nodeA.port;
    const draw = (ifaces, stored) =>
      page.evaluate(([ifs, kind]) => {
        S.status.ifaces = ifs;
        if (kind) localStorage.setItem('cbtshareNet', kind);
        else localStorage.removeItem('cbtshareNet');
        shareModal();
        const m = document.querySelector('#modal');
        return {
          url: (m.querySelector('.bigurl') || {}).textContent || '',
          svg: (m.querySelector('.qr') || {}).innerHTML || '',
          nets: Array.from(m.querySelectorAll('[data-net]')).map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')),
          text: m.textContent,
        };
      }, [ifaces, stored]);
    const ifaces = [
      { kind: 'wifi', ip: '192.0.2.7', label: 'Wi-Fi' },
      { kind: 'other', ip: 'fe80::1', label: 'x' },
      { kind: 'ethernet', ip: '198.51.100.4', label: 'LAN' },
    ];
    let d = await draw(ifaces, 'thunderbolt');
    assert.deepEqual(d.nets, ['LAN 198.51.100.4*', 'Wi‑Fi 192.0.2.7']);
    assert.equal(d.url, 'http://198.51.100.4:' + port);
    assert.deepEqual(svgMatrix(d.svg, 4, 2), libMatrix(d.url));
    d = await draw(ifaces, 'wifi');
    assert.equal(d.url, 'http://192.0.2.7:' + port);
    assert.deepEqual(svgMatrix(d.svg, 4, 2), libMatrix('http://192.0.2.7:' + port));
    assert.match(d.text, /Máy khác cắm cùng Wi‑Fi với máy này\./);
    // The node's own status (no interfaces) may come in meanwhile: the click
    // goes with the interfaces the page is given.
    const picked = await page.evaluate((ifs) => {
      S.status.ifaces = ifs;
      document.querySelector('#modal [data-net="ethernet"]').click();
      return [localStorage.getItem('cbtshareNet'), (document.querySelector('#modal .bigurl') || {}).textContent];
    }, ifaces);
    assert.deepEqual(picked, ['ethernet', 'http://198.51.100.4:' + port]);
    // Two LAN cards: a button for each address, labelled with it; the second one
    // shows its own address, and stays chosen when the dialog opens again.
    const twoLan = [
      { kind: 'ethernet', ip: '198.51.100.4', label: 'LAN' },
      { kind: 'ethernet', ip: '203.0.113.9', label: 'LAN 2' },
      { kind: 'wifi', ip: '192.0.2.7', label: 'Wi-Fi' },
    ];
    d = await draw(twoLan, 'ethernet');
    assert.deepEqual(d.nets, ['LAN 198.51.100.4*', 'LAN 203.0.113.9', 'Wi‑Fi 192.0.2.7']);
    const second = await page.evaluate((ifs) => {
      S.status.ifaces = ifs;
      document.querySelector('#modal [data-ip="203.0.113.9"]').click();
      const m = document.querySelector('#modal');
      return [m.querySelector('.bigurl').textContent, Array.from(m.querySelectorAll('[data-net].on')).map((b) => b.textContent)];
    }, twoLan);
    assert.deepEqual(second, ['http://203.0.113.9:' + port, ['LAN 203.0.113.9']]);
    d = await draw(twoLan, '');
    assert.equal(d.url, 'http://203.0.113.9:' + port, 'the address chosen last');
    assert.deepEqual(svgMatrix(d.svg, 4, 2), libMatrix(d.url));
    await page.evaluate(() => localStorage.removeItem('cbtshareIp'));
    d = await draw([{ kind: 'ethernet', ip: 'fe80::2' }], '');
    assert.deepEqual([d.nets, d.url, d.svg], [[], '', '']);
    assert.match(d.text, /Máy chưa có mạng/);
    await draw(ifaces, 'ethernet');
    await shoot('share');

    // A password of four characters is set; the switch closes guest access but
    // keeps the password, and the top bar follows.
    await page.fill('[data-pw="guest"]', 'abcd');
    await page.click('[data-setpw="guest"]');
    await page.locator('#modal [data-guestsw]').waitFor();
    assert.deepEqual(postsTo('/ui/password'), [{ kind: 'guest', password: 'abcd' }]);
    assert.equal(await page.textContent('#shareBtn'), 'Máy khác: đang mở');
    await page.locator('#modal [data-guestsw]').uncheck();
    await page.waitForFunction(() => /● đã đặt — đang tắt/.test(document.querySelector('#modal').textContent));
    assert.deepEqual(postsTo('/ui/password').pop(), { off: true });
    assert.equal(await page.textContent('#shareBtn'), 'Chia sẻ cho máy khác');
    const cfg = await nodeA.op('/ui/config');
    assert.equal(cfg.hasGuestPass, true);
    assert.equal(cfg.guestOff, true);
    // Removing the guest password asks first; a "no" keeps it.
    await page.click('#modal [data-unguest]');
    assert.equal(await page.textContent('#modal[open] h3'), 'Bỏ mật khẩu? Máy khác sẽ không vào được nữa.');
    await answer(false);
    assert.equal(postsTo('/ui/password').length, 2);
    // A "yes" removes it, and the dialog is drawn again with the new state.
    await page.click('#modal [data-unguest]');
    await answer(true);
    await page.waitForFunction(() => /● chưa đặt — máy khác chưa vào được/.test((document.querySelector('#modal[open]') || {}).textContent || ''));
    assert.deepEqual(postsTo('/ui/password').pop(), { kind: 'guest', password: '' });
    assert.equal(await page.locator('#modal[open] .mnotice').textContent(), 'Đã bỏ mật khẩu — máy khác không vào được.');
    await page.locator('#modal[open] [data-shclose]').click();
    // A warning of a closed dialog does not come back with the next one.
    await page.click('#shareBtn');
    await page.locator('#modal[open] [data-pw="guest"]').waitFor();
    assert.equal(await page.locator('#modal .mnotice').count(), 0);
    await page.locator('#modal[open] [data-shclose]').click();
  });

  await t.test('settings: a save posts exactly the form keys; edits survive a reconnect', async () => {
    await page.click('#tabs [data-tab="settings"]');
    await page.locator('#cfgForm [data-k="nodeName"]').waitFor();
    assert.equal(await page.locator('#cfgForm fieldset').count(), 8);
    assert.equal(await page.locator('#cfgForm .savebar [type="submit"]').textContent(), 'Lưu cài đặt');
    await page.fill('#cfgForm [data-k="nodeName"]', 'Máy A mới');
    assert.equal(await page.textContent('#cfgMsg'), 'Có thay đổi chưa lưu');
    await page.locator('#cfgForm [data-k="realtime"]').uncheck();
    for (const [key, layer, clip] of [['30.1', '2', '3'], ['9', '0', '1'], ['', '1', '1']]) {
      await page.click('#cfgForm [data-cfg="addrule"]');
      const row = page.locator('#cfgForm tr.rule').last();
      await row.locator('[data-rk="key"]').fill(key);
      await row.locator('[data-rk="layer"]').fill(layer);
      await row.locator('[data-rk="clip"]').fill(clip);
    }
    // The stream drops and comes back: the state is loaded again, the form is not redrawn.
    const loads = await page.evaluate(() => loads);
    await page.evaluate(() => {
      LIVE.es.close();
      connect();
    });
    await page.waitForFunction((n) => loads > n, loads);
    assert.equal(await page.inputValue('#cfgForm [data-k="nodeName"]'), 'Máy A mới');
    assert.equal(await page.locator('#cfgForm tr.rule').count(), 3);

    await page.click('#cfgForm [type="submit"]');
    await page.waitForFunction(() => document.querySelector('#cfgMsg').textContent === 'Đã lưu ✓');
    const body = postsTo('/ui/config').pop();
    assert.deepEqual(Object.keys(body).sort(), FORM_KEYS);
    assert.equal(body.noRealtime, true);
    assert.equal(body.noSameFile, false);
    assert.equal(body.saveBeside, false);
    assert.equal(body.livePolicy, 'wait');
    assert.equal(typeof body.resolumePort, 'number');
    assert.deepEqual(body.rules, [{ key: '30.1', layer: 2, clip: 3 }]);
    assert.match(await page.textContent('#v-settings'), /Realtimeđã tắt/);
    const cfg = await nodeA.op('/ui/config');
    assert.equal(cfg.noRealtime, true);
    assert.equal(cfg.nodeName, 'Máy A mới');
    assert.deepEqual(cfg.rules, [{ key: '30.1', layer: 2, clip: 3 }]);

    // A clean form is drawn again on the next state load.
    await page.evaluate(() => {
      document.querySelector('#cfgForm [data-k="group"]').value = 'not-typed';
      LIVE.es.close();
      connect();
    });
    await page.waitForFunction(() => document.querySelector('#cfgForm [data-k="group"]').value === 'cbt');

    // A refused save keeps the edit and says why.
    await page.fill('#cfgForm [data-k="mediaRoot"]', '/proc/no/such/folder');
    await page.click('#cfgForm [type="submit"]');
    await page.waitForFunction(() => /^Lỗi: /.test(document.querySelector('#cfgMsg').textContent));
    assert.equal(await page.inputValue('#cfgForm [data-k="mediaRoot"]'), '/proc/no/such/folder');
    await shoot('settings', '#cfgForm');

    // The save bar stays whole on screen at every scroll position, at every width.
    for (const width of [1400, 900, 560, 390]) {
      await page.setViewportSize({ width, height: 700 });
      for (const at of [0, 0.5, 1]) {
        const r = await page.evaluate((f) => {
          const view = document.querySelector('#v-settings');
          const box = view.scrollHeight > view.clientHeight + 1 ? view : document.scrollingElement;
          box.scrollTop = f * (box.scrollHeight - box.clientHeight);
          const b = document.querySelector('#cfgForm .savebar [type="submit"]').getBoundingClientRect();
          return { top: b.top, bottom: b.bottom, h: innerHeight };
        }, at);
        assert.ok(r.top >= 0 && r.bottom <= r.h, width + ' px at ' + at + ': the button spans ' + r.top + '–' + r.bottom + ' of ' + r.h);
      }
      if (width <= 900) await page.screenshot({ path: path.join(SHOTS, 'savebar-' + width + '.png') });
    }
    await page.setViewportSize({ width: 1400, height: 900 });
  });

  await t.test('logs: after=0 on opening, then after the last line on each logs message; at most 3000 kept; filters', async () => {
    gets.length = 0;
    await page.click('#tabs [data-tab="logs"]');
    await page.waitForFunction(() => S.logs.length > 0);
    const reads = () => gets.filter((g) => g.startsWith('/ui/logs'));
    assert.equal(reads()[0], '/ui/logs?after=0');
    const last = await page.evaluate(() => S.logsAfter);
    assert.ok(last > 0);
    // The node logs a password change; its "logs" message makes the page read after the last line.
    await nodeA.op('/ui/password', { kind: 'admin', password: 'wxyz' });
    await page.waitForFunction((n) => S.logsAfter > n, last);
    assert.ok(reads().includes('/ui/logs?after=' + last), reads().join(' '));
    assert.ok(!reads().slice(1).includes('/ui/logs?after=0'), reads().join(' '));
    await shoot('logs');

    // Lines answered by a stand-in: 1,200 per read, every third one a warning.
    let n = 0;
    await page.route('**/ui/logs?*', (route) => {
      const lines = [];
      for (let i = 0; i < 1200; i++) {
        n++;
        lines.push({ n, at: Date.now(), level: n % 3 ? 'info' : 'warn', msg: 'dòng ' + n + (n === 3600 ? ' <b>cuối</b>' : '') });
      }
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ lines }) });
    });
    await page.click('#tabs [data-tab="send"]');
    await page.click('#tabs [data-tab="logs"]');
    await page.waitForFunction(() => S.logsAfter === 1200);
    for (const want of [2400, 3600]) {
      await page.evaluate(() => onMsg({ t: 'logs' }));
      await page.waitForFunction((w) => S.logsAfter === w, want);
    }
    const kept = await page.evaluate(() => [S.logs.length, S.logs[0].n, document.querySelectorAll('#logs .ll').length]);
    assert.deepEqual(kept, [3000, 601, 3000]);
    assert.equal(await page.locator('#logs .ll').last().textContent().then((s) => s.endsWith('dòng 3600 <b>cuối</b>')), true);
    await page.check('#logErrOnly');
    assert.equal(await page.locator('#logs .ll').count(), 1000);
    assert.equal(await page.locator('#logs .ll.amber').count(), 1000);
    // 3000 to 3009 hold the text; 3000, 3003, 3006 and 3009 are warnings.
    await page.fill('#logFilter', '  DÒNG 300');
    assert.equal(await page.locator('#logs .ll').count(), 4);
    await page.uncheck('#logErrOnly');
    assert.equal(await page.locator('#logs .ll').count(), 10);
    await page.fill('#logFilter', '');
    // Each message adds its lines at the end and lets the oldest go: the lines
    // already drawn stay the same elements.
    const kept2 = await page.evaluate(() => {
      const mark = document.querySelector('#logs .ll:last-child');
      mark.__kept = true;
      return mark.dataset.n || mark.textContent;
    });
    await page.evaluate(() => onMsg({ t: 'logs' }));
    await page.waitForFunction(() => S.logsAfter === 4800);
    assert.equal(await page.evaluate(() => {
      const ls = document.querySelectorAll('#logs .ll');
      return [ls.length, ls[0].textContent.endsWith('dòng 1801'), ls[ls.length - 1].textContent.endsWith('dòng 4800'),
        Array.from(ls).some((l) => l.__kept)].join(' ');
    }), '3000 true true true', 'line ' + kept2 + ' drawn again');
    await page.unroute('**/ui/logs?*');
  });

  await t.test('quit asks, then the page says the node has gone', async () => {
    await clean();
    await page.click('#tabs [data-tab="settings"]');
    await page.click('#cfgForm [data-cfg="quit"]');
    assert.equal(await page.textContent('#modal[open] h3'), 'Thoát Cuebolt? Máy này sẽ ngừng nhận file.');
    await answer(true);
    await page.waitForFunction(() => document.body.textContent.trim() === 'Cuebolt đã thoát. Mở lại ứng dụng để dùng tiếp.');
    assert.equal(postsTo('/ui/quit').length, 1);
  });
});
