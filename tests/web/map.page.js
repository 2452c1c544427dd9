// The clip map of the operator page, on the machine of a node (A, with a fake
// Resolume) that has a second node (B) as a manual peer: the song, layer and grid
// views, the live deck and its repaint of single cells, locks, the cell dialog,
// one-slot replacement by path, by upload and from the file tray, trying a file
// name, song names, a peer whose deck cannot be read, and the layouts.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const http = require('node:http');
const path = require('node:path');
const rig = require('./rig.js');
const { dxvMovie } = require('./movies.js');

const SHOTS = '/tmp/map-shots';
const MANY = 300;

// Song 1 in a song folder (its first clip plays), song 2, a camera, a clip without
// a number, two empty cells, and a long song 7 on layer 3 that goes past the
// first 240 cards.
function showA() {
  const many = [];
  for (let i = 1; i <= MANY; i++) many.push({ path: '/show/7. DÀI/7.' + i + ' Cảnh ' + i + '.mov', name: '7.' + i + ' Cảnh ' + i });
  return {
    layers: [
      { name: 'Songs', clips: [
        { path: '/show/1. MỞ MÀN/1.1 Mo man.mov', name: '1.1 Mở màn', connected: 'Connected' },
        { path: '/show/1. MỞ MÀN/1.2 Intro.mov', name: '1.2 Intro' },
        { path: '/show/2.1 Verse.mov', name: '2.1 Verse' },
        {},
      ] },
      { name: 'Nền', clips: [{ source: 'Camera 1' }, { path: '/show/Loop.mov', name: 'Loop' }, { path: '/show/2.2 Hoa.mov', name: '2.2 Hoa' }, {}] },
      { name: 'Dài', clips: many },
    ],
  };
}
const SHOW_B = { layers: [{ name: 'B', clips: [{ path: '/media/1.1 Intro.mov', name: '1.1 Intro' }, {}] }] };
const SONG_ROWS = 4 + MANY; // every clip with a number
const CLIPS = SONG_ROWS + 1; // and the loop

test('clip map', async (t) => {
  const { fakeA, fakeB, nodeA, nodeB, browser, aId, bId } = await rig.startPair(t, { showA: showA(), showB: SHOW_B });
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-map-src-'));
  t.after(() => fs.rmSync(src, { recursive: true, force: true }));
  await rig.until('B online with its Resolume, A scanned', async () => {
    const st = await nodeA.op('/ui/state');
    const b = (st.peers || []).find((p) => p.id === bId);
    return b && b.online && b.res === 'ok' && (await nodeA.op('/ui/index')).info.clips === CLIPS;
  }, 60000);

  const ctx = await rig.newContext(browser);
  const { page, posts, clean } = await rig.watchedPage(ctx);
  const decks = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/ui/deck') decks.push({ node: u.searchParams.get('node'), since: u.searchParams.get('since'), at: Date.now() });
  });
  const posted = (p) => posts.filter((x) => x.url === p).map((x) => JSON.parse(x.body));
  const cards = () => page.locator('#slotGrid .card').count();
  const notice = () => page.textContent('#notice');
  async function yes(title) {
    await page.locator('#modal h3', { hasText: title }).waitFor({ timeout: 10000 }).catch(async (e) => {
      throw new Error(e.message + '\nthe dialog: ' + (await page.textContent('#modal')) + '\nnotice: ' + (await notice()));
    });
    assert.equal(await page.textContent('#modal h3'), title);
    await page.click('#modal [data-ans="1"]');
  }
  // A DXV movie in the source folder (a free box makes each one different).
  function movie(name, tag) {
    const p = path.join(src, name);
    fs.writeFileSync(p, Buffer.concat([Buffer.from(dxvMovie()), Buffer.from([0, 0, 0, 12, 0x66, 0x72, 0x65, 0x65, 1, 2, 3, tag || 0])]));
    return p;
  }
  const clipHas = async (fake, l, c, text) => JSON.stringify(await fake.clip(l, c)).includes(text);
  // Waits for a file to reach A's cell; a wait in vain says where A's items stood.
  async function placed(l, c, text) {
    await rig.until('placed in L' + l + '·C' + c, () => clipHas(fakeA, l, c, text), 60000).catch(async (e) => {
      const items = ((await nodeA.op('/ui/state').catch(() => ({}))).jobs || []).flatMap((jv) =>
        Object.values(jv.states || {}).flatMap((list) =>
          (list || []).map((it, i) => [((jv.job.files || [])[i] || {}).name, it && it.phase, (it && it.msg) || ''])));
      throw new Error(e.message + '\nA\'s items: ' + JSON.stringify(items) + '\nnotice: ' + (await notice()));
    });
  }

  await page.goto(nodeA.base + '/');
  await page.waitForFunction(() => S.connected && S.status);
  await page.click('#tabs [data-tab="map"]');

  await t.test('the song view: machines, summary, song groups, now playing, more and search', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#slotGrid .card').length > 0);
    assert.deepEqual(await page.$$eval('#mapNodes button', (bs) => bs.map((b) => [b.textContent, b.classList.contains('on')])), [
      ['Máy A (máy này)', true],
      ['Máy B', false],
    ]);
    assert.match(await page.textContent('#mapInfo'), new RegExp('^3 layer · ' + CLIPS + ' clip · quét \\d+ giây trước$'));
    assert.equal(await page.textContent('#mapLock'), 'Khoá thay file máy này');
    const heads = await page.$$eval('#slotGrid .ghead b', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(heads.slice(0, 3), ['Bài 1 · MỞ MÀN', 'Bài 2', 'Bài 7 · DÀI']);
    // The live deck names the playing clip.
    await page.waitForFunction(() => /● ĐANG PHÁT/.test(document.querySelector('#nowPlay').textContent));
    assert.equal(await page.textContent('#nowPlay [data-np="1,1"]'), 'L1·C1 1.1 Mở màn');
    assert.equal(await page.locator('#slotGrid .card.live').count(), 1);
    // 240 cards, then 400 more.
    assert.equal(await cards(), 240);
    assert.equal(await page.textContent('#mapMore'), 'Hiện thêm (' + (SONG_ROWS - 240) + ')');
    await page.click('#mapMore [data-more]');
    assert.equal(await cards(), SONG_ROWS);
    assert.equal(await page.textContent('#mapMore'), CLIPS + ' ô clip');
    assert.equal(await page.textContent('#slotGrid [data-opennone]'), '— Clip không có số · 1 clip · bấm để xem');
    await page.click('#slotGrid [data-opennone]');
    assert.equal(await cards(), CLIPS);
    // Searching goes back to 240 and filters the cards.
    await page.fill('#mapSearch', 'hoa');
    assert.equal(await page.evaluate(() => S.mapLimit), 240);
    assert.deepEqual(await page.$$eval('#slotGrid .card .pos', (els) => els.map((e) => e.textContent)), ['L2·C3']);
    await page.fill('#mapSearch', '');
    // The layer view, stored for the next visit.
    await page.click('#mapMode [data-mode="layer"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('cbtmapMode')), 'layer');
    assert.deepEqual((await page.$$eval('#slotGrid .ghead > b', (bs) => bs.map((b) => b.textContent))), ['Layer 1', 'Layer 2', 'Layer 3']);
    assert.equal(await page.$eval('#mapMode [data-mode="layer"]', (b) => b.classList.contains('on')), true);
  });

  await t.test('the grid: a one-cell delta repaints that cell only and keeps pictures and the scroll', async () => {
    await page.click('#mapMode [data-mode="grid"]');
    await page.waitForFunction(() => document.querySelector('#slotGrid .dgrid .rt'));
    const rows = await page.$$eval('#slotGrid .ghd.lay b', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(rows, ['Layer 3', 'Layer 2', 'Layer 1']);
    assert.equal(await page.textContent('#mapMore'), '3 layer × ' + MANY + ' column · ' + (CLIPS + 1) + ' clip');
    // Polls ask for changes since the version held.
    const held = await page.evaluate(() => S.deck.version);
    await rig.until('a poll since the version held', () => decks.some((d) => d.since === String(held) && d.node === aId));
    // Scroll the grid to its right, let the pictures there load, then mark them.
    await page.$eval('#slotGrid .dgrid-scroll', (b) => {
      b.scrollLeft = 1500;
      b.scrollTop = 40;
    });
    // Pictures load a few at a time: the watch starts once all asked for are in.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#slotGrid .gcell img')).filter((i) => i.complete && i.getAttribute('src')).length > 10 &&
      (typeof PICS === 'undefined' || (PICS.busy === 0 && !PICS.queue.some((i) => i._want))));
    const before = await page.evaluate(() => {
      const box = document.querySelector('#slotGrid .dgrid-scroll');
      // The cell about to change gets a new picture address; every other keeps its picture.
      const imgs = Array.from(document.querySelectorAll('#slotGrid .gcell img')).filter((i) => i.getAttribute('src') && !i.closest('#gc-3-16'));
      imgs.forEach((i) => (i.__kept = true));
      const watch = { seen: new Set() };
      window.__watch = watch;
      watch.mo = new MutationObserver((ms) => {
        for (const m of ms) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          const cell = el.closest('.gcell');
          watch.seen.add(cell ? cell.id : 'OTHER:' + el.tagName + '#' + el.id + '.' + el.className);
        }
      });
      watch.mo.observe(document.querySelector('#slotGrid'), { subtree: true, childList: true, attributes: true, characterData: true });
      return { left: box.scrollLeft, top: box.scrollTop, imgs: imgs.length, version: S.deck.version, shape: S.deck.shape };
    });
    assert.ok(before.left > 0);
    // The next poll brings one changed cell: L3·C5 starts playing under a new name.
    let served = 0;
    const deckOfA = (u) => u.pathname === '/ui/deck';
    await page.route(deckOfA, (r) => {
      if (served++) return r.continue();
      r.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ full: false, version: before.version + 1, shape: before.shape, live: true,
          cells: [{ l: 3, c: 16, k: 'f', n: '7.16 Đổi tên', p: '/show/7. DÀI/7.16 Cảnh 16.mov', on: true, t: 'new' }] }),
      });
    });
    await page.waitForFunction(() => /7\.16 Đổi tên/.test(document.querySelector('#gc-3-16').textContent));
    await page.unroute(deckOfA);
    const after = await page.evaluate(() => {
      window.__watch.mo.disconnect();
      const box = document.querySelector('#slotGrid .dgrid-scroll');
      const imgs = Array.from(document.querySelectorAll('#slotGrid .gcell img')).filter((i) => i.__kept && i.getAttribute('src'));
      return { seen: Array.from(window.__watch.seen), left: box.scrollLeft, top: box.scrollTop, kept: imgs.length,
        on: document.querySelector('#gc-3-16').classList.contains('on') };
    });
    assert.deepEqual(after.seen, ['gc-3-16']);
    assert.equal(after.on, true);
    assert.deepEqual([after.left, after.top], [before.left, before.top]);
    // Every loaded picture is still the same element (none of them reloads).
    assert.equal(after.kept, before.imgs);
    // The now-playing strip follows.
    await page.waitForFunction(() => !!document.querySelector('#nowPlay [data-np="3,16"]'));
    // Only the cells near the view are in the page: the first columns scrolled away.
    assert.equal(await page.locator('#gc-3-1').count(), 0);
    assert.ok((await page.locator('#slotGrid .gcell').count()) < MANY, 'cells held');
    // Grid search: marks only, the first hit brought into view.
    await page.fill('#mapSearch', 'hoa');
    await page.waitForFunction(() => !!document.querySelector('#gc-2-3.hit'));
    const marks = () => page.$$eval('#slotGrid .gcell', (cs) => ({
      hit: cs.filter((c) => c.classList.contains('hit')).map((c) => c.id),
      miss: cs.filter((c) => c.classList.contains('miss')).length,
      all: cs.length,
    }));
    let m = await marks();
    assert.deepEqual([m.hit, m.miss], [['gc-2-3'], m.all - 1]);
    // Cells drawn later carry the marks too: the far end of the grid.
    await page.$eval('#slotGrid .dgrid-scroll', (b) => (b.scrollLeft = b.scrollWidth));
    await page.waitForFunction((n) => /7\.\d+ Cảnh/.test((document.querySelector('#gc-3-' + n) || {}).textContent || ''), MANY);
    m = await marks();
    assert.deepEqual([m.hit, m.miss], [[], m.all]);
    await page.fill('#mapSearch', '');
    assert.equal(await page.locator('#slotGrid .gcell.miss, #slotGrid .gcell.hit').count(), 0);
    await page.$eval('#slotGrid .dgrid-scroll', (b) => (b.scrollLeft = 0));
    await page.locator('#gc-1-1').waitFor();
  });

  await t.test('locks: a cell from the dialog, a layer from its heading; locked and source cells refuse', async () => {
    await page.click('#gc-1-2');
    assert.equal(await page.textContent('#modal h3'), 'L1·C2 — Máy A');
    assert.deepEqual(await page.$$eval('#modal [data-cm]', (bs) => bs.map((b) => b.textContent)), ['Thay file…', 'Xem / so sánh', '🔒 Khoá ô', 'Đóng']);
    assert.match(await page.textContent('#modal'), /Mẹo: kéo file thả thẳng vào ô trên lưới để thay đúng ô đó\./);
    posts.length = 0;
    await page.click('#modal [data-cm="lock"]');
    await rig.until('lockslot posted', () => posted('/ui/lockslot').length === 1);
    assert.deepEqual(posted('/ui/lockslot')[0], { node: aId, key: 'L1C2', locked: true });
    await rig.until('L1C2 locked on the node', async () => JSON.stringify((await nodeA.op('/ui/index')).lockedSlots) === '["L1C2"]');
    await page.waitForFunction(() => document.querySelector('#gc-1-2').classList.contains('lk'));
    // A locked cell refuses a replacement before anything is asked or sent.
    posts.length = 0;
    assert.equal(await page.evaluate(() => slotReplace(1, 2, null, '/x/1.2 Nope.mov')), false);
    assert.equal(await notice(), 'L1·C2 đang khoá — mở khoá trước khi thay.');
    assert.equal(await page.isVisible('#notice'), true, 'the notice shows on the map tab');
    // The dialog offers the unlock.
    await page.click('#gc-1-2');
    assert.equal(await page.textContent('#modal [data-cm="lock"]'), '🔓 Mở khoá ô');
    await page.click('#modal [data-cm="lock"]');
    await rig.until('unlocked on the node', async () => !(await nodeA.op('/ui/index')).lockedSlots).catch((e) => {
      throw new Error(e.message + ' ' + JSON.stringify(posted('/ui/lockslot')));
    });
    // The first dialog's buttons are gone with it: the click asked the unlock alone.
    assert.deepEqual(posted('/ui/lockslot'), [{ node: aId, key: 'L1C2', locked: false }]);
    // The page shows the unlock once it has read it back, by drawing the grid again.
    // That redraw replaces every cell, and a mouse click whose press and release land
    // on two different cells is lost: the cells below are opened by a click event
    // each, which no redraw can split.
    await page.waitForFunction(() => !document.querySelector('#gc-1-2').classList.contains('lk'));
    // A source: no replace button, and a drop is refused with the source dialog.
    await page.locator('#gc-2-1').dispatchEvent('click');
    assert.equal(await page.textContent('#modal h3'), 'L2·C1 — Máy A');
    assert.deepEqual(await page.$$eval('#modal [data-cm]', (bs) => bs.map((b) => b.textContent)), ['🔒 Khoá ô', 'Đóng']);
    assert.match(await page.textContent('#modal .cm-file'), /^nguồn \/ generator \(không phải file\)$/);
    await page.click('#modal [data-cm="close"]');
    assert.equal(await page.evaluate(() => slotReplace(2, 1, null, '/x/2.9 Nope.mov')), false);
    assert.equal(await page.textContent('#modal h3'), 'L2·C1 là nguồn / generator');
    await page.click('#modal [data-close]');
    // An empty cell.
    await page.locator('#gc-1-4').dispatchEvent('click');
    assert.equal(await page.textContent('#modal .cm-name'), 'Ô trống');
    assert.equal(await page.textContent('#modal [data-cm="replace"]'), 'Đưa file vào ô này…');
    await page.click('#modal [data-cm="close"]');
    // A whole layer from the layer view.
    await page.click('#mapMode [data-mode="layer"]');
    await page.click('#slotGrid [data-lockkey="L2"]');
    await rig.until('layer 2 locked', async () => ((await nodeA.op('/ui/index')).lockedSlots || []).includes('L2'));
    await page.waitForFunction(() => /🔒 Layer đang khoá/.test(document.querySelector('#slotGrid [data-lockkey="L2"]').textContent));
    assert.equal(await page.textContent('.card[data-l="2"][data-c="3"] [data-act="replace"]'), 'Đang khoá');
    assert.equal(await page.evaluate(() => slotReplace(2, 3, null, '/x/2.2 Nope.mov')), false);
    assert.equal(await notice(), 'L2·C3 đang khoá — mở khoá trước khi thay.');
    await page.click('#slotGrid [data-lockkey="L2"]');
    await rig.until('layer 2 unlocked', async () => !(await nodeA.op('/ui/index')).lockedSlots);
    assert.deepEqual(posted('/ui/slot/path'), []);
  });

  await t.test('the machine lock of the map asks in the page; "Xem clip" of a card shows that machine', async () => {
    posts.length = 0;
    await page.click('#mapLock');
    assert.match(await page.textContent('#modal h3'), /^Khoá thay file trên Máy A\?$/);
    await page.click('#modal [data-ans="1"]');
    await rig.until('lock posted', () => posted('/ui/lock').length === 1);
    assert.deepEqual(posted('/ui/lock')[0], { node: '', locked: true });
    await rig.until('A locked', async () => (await nodeA.op('/ui/state')).status.locked === true);
    await page.waitForFunction(() => S.mapData && S.mapData.locked === true);
    await page.click('#mapLock');
    assert.match(await page.textContent('#modal h3'), /^Mở khoá Máy A\?/);
    await page.click('#modal [data-ans="1"]');
    await rig.until('A unlocked', async () => (await nodeA.op('/ui/state')).status.locked === false);
    // From the send tab's machine card of B straight to B's clips.
    await page.click('#tabs [data-tab="send"]');
    await page.click('#peerList [data-viewmap="' + bId + '"]');
    await page.waitForFunction((b) => S.tab === 'map' && S.mapNode === b, bId);
    assert.match(await page.textContent('#mapNodes .on'), /Máy B/);
    await page.click('#mapNodes [data-mapnode="' + aId + '"]');
    await page.waitForFunction((a) => S.mapNode === a && !!S.mapData, aId);
  });

  await t.test('one slot replaced by path, by upload and from the tray', async () => {
    // By path: the picker's file; the node finds it is not DXV, so the page asks
    // that question instead of its own and sends the slot approved.
    const picked = movie('1.2 Mới.mov', 1);
    await page.evaluate((f) => {
      window.__nativeCbtPick = () => window.__nativeCbtPicked([f]);
    }, picked);
    await page.waitForFunction(() => !!document.querySelector('.card[data-l="1"][data-c="2"]:not(.locked)'));
    posts.length = 0;
    await page.click('.card[data-l="1"][data-c="2"] [data-act="replace"]');
    await yes('1 file không phải DXV .mov');
    await rig.until('slot path posted', () => posted('/ui/slot/path').length === 1);
    assert.deepEqual(posted('/ui/slot/path')[0], { node: aId, layer: 1, clip: 2, path: picked, approved: true });
    await page.waitForFunction(() => document.querySelector('#notice').textContent === 'Đang thay L1·C2 trên Máy A…');
    await placed(1, 2, '1.2 Mới');
    // By upload: a browser file for L1·C3. The browser finds it DXV and asks its
    // own question; the node's media check holds it until "Áp dụng" on the card.
    const bytes = Array.from(fs.readFileSync(movie('2.1 Tải lên.mov', 2)));
    const started = page.evaluate((b) => slotReplace(1, 3, [new File([new Uint8Array(b)], '2.1 Tải lên.mov')]), bytes);
    await page.locator('#modal h3', { hasText: 'Thay L1·C3 trên Máy A?' }).waitFor();
    assert.match(await page.textContent('#modal .mtext'),
      /^File mới: 2\.1 Tải lên\.mov \(\d+ B\)File đang dùng: 2\.1 Verse\.movFile mới được lưu vào thư mục “Thay tay …” trên máy Máy A\.$/);
    await page.click('#modal [data-ans="1"]');
    assert.equal(await started, true);
    const apply = page.locator('.card[data-l="1"][data-c="3"] [data-act="apply"]');
    await apply.waitFor({ timeout: 30000 });
    await apply.click();
    await placed(1, 3, '2.1 T');
    // From the tray: a picked file dragged with the mouse onto a card.
    const trayFile = movie('2.2 Khay.mov', 3);
    await page.evaluate((f) => {
      window.__nativeCbtPick = () => window.__nativeCbtPicked([f]);
    }, trayFile);
    await page.click('#tray [data-tray="pick"]');
    await page.locator('#tray .tchip').waitFor();
    // The tray and the card in view together, and where they stay: the cards are
    // drawn anew when the index reloads after the replacements above, and the cards
    // of layer 1 above grow by a line as those end, so wait for both first: the jobs
    // ended and the page's own cards showing the new clips, which come with the
    // node's read-back of the slots after the replacements. A stillness of a moment
    // alone is not enough on a busy machine, where that read-back can come later.
    await page.setViewportSize({ width: 1400, height: 1800 });
    await page.$eval('#v-map', (v) => (v.scrollTop = 0));
    let seen = '';
    const [chip, to] = await rig.until('the tray and the card in view and still', async () => {
      const ended = await page.evaluate(() => Array.from(S.jobs.values()).every((jv) =>
        Object.values(jv.states || {}).every((items) => items.every((it) => TERMINAL.has(it.phase)))) &&
        /1\.2 Mới/.test(document.querySelector('.card[data-l="1"][data-c="2"]').textContent) &&
        /2\.1 Tải lên/.test(document.querySelector('.card[data-l="1"][data-c="3"]').textContent));
      await page.waitForTimeout(300);
      const boxes = [await page.locator('#tray .tchip').boundingBox(), await page.locator('.card[data-l="2"][data-c="3"]').boundingBox()];
      const still = JSON.stringify(boxes) === seen;
      seen = JSON.stringify(boxes);
      return ended && still && boxes[0] && boxes[1] && boxes[1].y + boxes[1].height < 1700 && boxes;
    });
    // A notice that comes or goes (its timer runs out in the middle of a drag) and
    // the progress of an upload leave every card where it was: a card that moved
    // under the pointer would take a file meant for its neighbour.
    const moved = await page.evaluate(() => {
      const top = () => document.querySelector('.card[data-l="2"][data-c="3"]').getBoundingClientRect().top;
      const up = document.querySelector('#mapUpload');
      const before = top();
      toast('Một thông báo');
      up.classList.remove('hidden');
      const shown = top();
      document.querySelector('#notice').classList.add('hidden');
      up.classList.add('hidden');
      return [shown - before, top() - before];
    });
    assert.deepEqual(moved, [0, 0], 'a notice and an upload box move no card');
    await page.mouse.move(chip.x + 10, chip.y + chip.height / 2);
    await page.mouse.down();
    await page.mouse.move(chip.x + 30, chip.y + chip.height / 2, { steps: 3 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
    await page.mouse.up();
    await yes('1 file không phải DXV .mov');
    await page.waitForFunction(() => /✓ L2·C3/.test(document.querySelector('#tray .tchip').textContent));
    await placed(2, 3, '2.2 Khay');
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.evaluate(() => delete window.__nativeCbtPick);
  });

  await t.test('a job first heard of at a later step shows that step on its card', async () => {
    // The job message can be the first the page hears of a job whose file already
    // waits for "Áp dụng" (its item messages went out before it); the card offers
    // the button all the same.
    const at = Date.now();
    const file = { idx: 0, name: '2.2 Chờ.mov', size: 1000, pin: { layer: 2, clip: 3 } };
    const item = (phase, done) => ({ phase, done, slots: ['L2·C3'], at });
    await page.evaluate(([a, f, it]) => onMsg({ t: 'job', job: { job: { id: 'jlate', created: Date.now(), files: [f] }, states: { [a]: [it] } } }),
      [aId, file, item('ready', 1000)]);
    await page.locator('.card[data-l="2"][data-c="3"] [data-act="apply"]').waitFor({ timeout: 5000 });
    await page.evaluate(([a, it]) => onMsg({ t: 'items', items: [{ job: 'jlate', node: a, idx: 0, item: it }] }), [aId, item('cancelled', 0)]);
    await page.waitForFunction(() => document.querySelector('#ss-2-3').textContent === '');
  });

  await t.test('trying a file name asks every machine', async () => {
    await page.click('.trybox summary');
    await page.fill('#tryName', '1.1 Thử.mov');
    await page.press('#tryName', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#tryOut .trycard').length === 2);
    const cardsOut = await page.$$eval('#tryOut .tryhead', (hs) => hs.map((h) => h.textContent).sort());
    assert.deepEqual(cardsOut, ['Máy ASẽ thayL1·C1', 'Máy BSẽ thayL1·C1']);
  });

  await t.test('renaming a song reaches both machines and redraws its heading', async () => {
    await page.click('#mapMode [data-mode="song"]');
    await page.click('#slotGrid [data-songname="2"]');
    assert.match(await page.textContent('#modal h3'), /^Tên bài 2 \(hiện trên mọi máy và máy khách; để trống = tên tự động từ thư mục \/ clip\):$/);
    await page.fill('#modal .mfield', '  Điệp khúc ');
    await page.click('#modal [data-ans="1"]');
    await rig.until('songname posted', () => posted('/ui/songname').length > 0);
    assert.deepEqual(posted('/ui/songname').pop(), { song: '2', name: 'Điệp khúc' });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#slotGrid .ghead b')).some((b) => b.textContent === 'Bài 2 · Điệp khúc'));
    await rig.until('B has the name', async () => ((await nodeB.op('/ui/state')).status.songNames || {})['2'] === 'Điệp khúc');
  });

  await t.test('a peer whose deck cannot be read: grid from its clip list, asked again after 30 s', async () => {
    const deckOfB = (u) => u.pathname === '/ui/deck' && u.searchParams.get('node') === bId;
    await page.route(deckOfB, (r) =>
      r.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"no deck"}' }));
    await page.click('#mapMode [data-mode="grid"]');
    decks.length = 0;
    await page.click('#mapNodes [data-mapnode="' + bId + '"]');
    await page.waitForFunction(() => /Máy B/.test(document.querySelector('#nowPlay').textContent));
    assert.match(await page.textContent('#nowPlay'), /^Đang phát—⚠ Máy B chạy Cuebolt \S+ — chỉ thấy ảnh chụp lúc quét \(\d+ (giây|phút) trước\), không thấy clip đang phát ngay\./);
    await page.waitForFunction(() => document.querySelector('#slotGrid .corner .snap'));
    assert.deepEqual(await page.$$eval('#slotGrid .gcell', (cs) => cs.map((c) => c.id + ':' + c.className)), ['gc-1-1:gcell f']);
    // B is asked once: the next two ticks of the deck poll go by without asking it.
    // Each tick ends by setting its successor's timer, so two new timer ids mean two
    // ticks that ran to their end.
    await page.evaluate(() => new Promise((resolve) => {
      const seen = new Set([MAP.tick]);
      const look = setInterval(() => {
        if (MAP.tick) seen.add(MAP.tick);
        if (seen.size >= 3) {
          clearInterval(look);
          resolve();
        }
      }, 20);
    }));
    assert.equal(decks.filter((d) => d.node === bId).length, 1);
    // 30 s later it is asked again, and now answers.
    await page.unroute(deckOfB);
    await page.evaluate(() => (MAP.failedAt -= 30000));
    await rig.until('B asked again', () => decks.filter((d) => d.node === bId).length === 2, 5000);
    await page.waitForFunction(() => S.deck.ok && !/chỉ thấy ảnh chụp/.test(document.querySelector('#nowPlay').textContent), null, { timeout: 10000 });
    assert.equal(await page.locator('#slotGrid #gc-1-1').count(), 1);
  });

  await t.test('choosing another machine while the index loads shows only that machine', async () => {
    // A's index answers late; B is chosen meanwhile.
    let release;
    const held = new Promise((r) => (release = r));
    let passed;
    const through = new Promise((r) => (passed = r));
    const indexOfA = (u) => u.pathname === '/ui/index' && u.searchParams.get('node') === aId;
    await page.route(indexOfA, async (r) => {
      await held;
      await r.continue();
      passed();
    });
    // The page's read of A's late answer, seen from inside the page: the test goes on
    // once the page has had it, not after a pause.
    await page.evaluate((a) => {
      const fetch0 = window.fetch;
      window.__lateRead = false;
      window.fetch = async (...args) => {
        const res = await fetch0(...args);
        const u = new URL(res.url);
        if (u.pathname === '/ui/index' && u.searchParams.get('node') === a) {
          const json = res.json.bind(res);
          res.json = () => json().finally(() => setTimeout(() => (window.__lateRead = true), 0));
        }
        return res;
      };
      window.__fetch0 = fetch0;
    }, aId);
    await page.click('#mapNodes [data-mapnode="' + aId + '"]');
    await page.waitForFunction(() => document.querySelector('#mapInfo').textContent === 'đang tải…');
    await page.click('#mapNodes [data-mapnode="' + bId + '"]');
    await page.waitForFunction(() => document.querySelector('#mapInfo').textContent.startsWith('1 layer'));
    release();
    await through;
    await page.unroute(indexOfA);
    await page.waitForFunction(() => window.__lateRead);
    await page.evaluate(() => (window.fetch = window.__fetch0));
    assert.equal(await page.evaluate(() => S.mapData.node), bId);
    // B's one layer (its deck may show the empty cell beside its clip by now), none of A's three.
    const ids = await page.$$eval('#slotGrid .gcell', (cs) => cs.map((c) => c.id));
    assert.ok(ids.includes('gc-1-1') && ids.every((id) => /^gc-1-[12]$/.test(id)), ids.slice(0, 5).join(' '));
    assert.match(await page.textContent('#mapInfo'), /^1 layer · 1 clip · /);
  });

  await t.test('a playing clip folded away: its chip shows the grid for the moment', async () => {
    await page.click('#mapNodes [data-mapnode="' + aId + '"]');
    await page.click('#mapMode [data-mode="song"]');
    await page.waitForFunction(() => document.querySelectorAll('#slotGrid .card').length > 0);
    // The loop (no number, folded) plays, started in Resolume itself: a state
    // written into the page alone would be undone by the deck's next poll.
    await fakeA.setConnected(2, 2, 'Connected');
    await page.click('#nowPlay [data-np="2,2"]');
    await page.waitForFunction(() => document.querySelector('#gc-2-2.flash'));
    assert.equal(await page.evaluate(() => localStorage.getItem('cbtmapMode')), 'song');
    assert.equal(await page.$eval('#mapMode [data-mode="grid"]', (b) => b.classList.contains('on')), true);
    await fakeA.setConnected(2, 2, 'Disconnected');
    await page.waitForFunction(() => !document.querySelector('#nowPlay [data-np="2,2"]'));
  });

  await t.test('pictures that answer slowly never hold up the page\'s own calls', async () => {
    // A relay in front of A that answers every picture 4 s late, as a busy machine does.
    let thumbs = 0;
    const relay = http.createServer((req, res) => {
      const go = () => {
        const up = http.request({ host: '127.0.0.1', port: nodeA.port, method: req.method, path: req.url, headers: req.headers }, (ures) => {
          res.writeHead(ures.statusCode, ures.headers);
          ures.pipe(res);
        });
        up.on('error', () => res.destroy());
        req.pipe(up);
      };
      if (req.url.startsWith('/ui/thumb')) {
        thumbs++;
        setTimeout(go, 4000);
      } else go();
    });
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    const slow = await rig.newContext(browser);
    try {
      const p = await slow.newPage();
      await p.goto('http://127.0.0.1:' + relay.address().port + '/');
      await p.waitForFunction(() => S.connected && S.status);
      await p.click('#tabs [data-tab="map"]');
      // The grid: dozens of cells with pictures in view at once.
      await p.click('#mapMode [data-mode="grid"]');
      await p.locator('#slotGrid .gcell').first().waitFor();
      // As many as the browser has connections to one address.
      await rig.until('the pictures asked for', () => thumbs >= 6, 20000).catch(async (e) => {
        throw new Error(e.message + ': ' + thumbs + ' asked; the page: ' + JSON.stringify(await p.evaluate(() =>
          [PICS.busy, PICS.queue.length, document.querySelectorAll('#slotGrid img').length, document.querySelectorAll('#slotGrid img[data-src]').length, S.mapNode, location.href])));
      });
      const ms = await p.evaluate(async () => {
        const t0 = performance.now();
        await api('/ui/state');
        return performance.now() - t0;
      });
      assert.ok(ms < 2000, 'a state load took ' + Math.round(ms) + ' ms behind ' + thumbs + ' pictures');
    } finally {
      await slow.close();
      relay.closeAllConnections();
      relay.close();
    }
  });

  await t.test('layouts at two widths, without browser dialogs', async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    // The notes of the replacements above would cover the map in the pictures.
    await page.evaluate(() => {
      document.querySelectorAll('.note').forEach((n) => n.remove());
      document.querySelector('.trybox').open = false;
    });
    for (const mode of ['song', 'grid']) {
      await page.click('#mapMode [data-mode="' + mode + '"]');
      for (const w of [1400, 560]) {
        await page.setViewportSize({ width: w, height: 900 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.screenshot({ path: path.join(SHOTS, 'map-' + mode + '-' + w + '.png') });
        const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(over <= 1, 'wider than the window at ' + w + ' in ' + mode + ': ' + over);
        // The map's own rules hold at every width, not only on a phone.
        const styled = await page.evaluate(() => ({
          modes: getComputedStyle(document.querySelector('#mapMode')).display,
          tryBox: getComputedStyle(document.querySelector('.trybox')).borderTopStyle,
        }));
        assert.deepEqual(styled, { modes: 'flex', tryBox: 'solid' }, 'map styles at ' + w);
      }
    }
    // A card beside a taller one (a long clip name) keeps its lines together and
    // its buttons their own height, instead of spreading over the row's height.
    await page.click('#mapMode [data-mode="song"]');
    await page.setViewportSize({ width: 1400, height: 900 });
    const beside = await page.evaluate(() => {
      const [a, b] = document.querySelectorAll('#slotGrid .card');
      a.querySelector('.cname').textContent += ' ' + 'Rấtdàiliềnmộtmạch'.repeat(20);
      const btn = b.querySelector('.cbtns button').getBoundingClientRect();
      const head = b.querySelector('.chead').getBoundingClientRect();
      const name = b.querySelector('.cname').getBoundingClientRect();
      return { row: a.getBoundingClientRect().top === b.getBoundingClientRect().top, tall: b.offsetHeight > 200,
        button: btn.height <= 40, name: name.top - head.bottom <= 10 };
    });
    assert.deepEqual(beside, { row: true, tall: true, button: true, name: true });
    await page.setViewportSize({ width: 1400, height: 900 });
    await clean();
  });
});
