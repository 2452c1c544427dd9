// The shared widgets of common.js in a page of a real node, in chromium: the
// in-page questions, the notes about replaced files, the Resolume grid and the
// file tray dragged with a pointer.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const rig = require('./rig.js');

const HOSTILE = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';

test('shared widgets', async (t) => {
  const node = await rig.startNode();
  const browser = await rig.launchBrowser();
  const ctx = await rig.newContext(browser);
  const { page, clean } = await rig.watchedPage(ctx);
  t.after(async () => {
    await browser.close();
    await node.stop();
  });
  await page.goto(node.base + '/');
  await page.waitForFunction(() => typeof makeTray === 'function');
  // The elements a page gives the widgets.
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend',
      '<div id="notice" class="notice hidden"></div><dialog id="modal" class="modal"><div id="modalBody"></div></dialog>' +
      '<div id="clips"></div><div id="trayBox"></div>');
    // Through the style object: the page's policy refuses a style attribute.
    document.getElementById('clips').style.width = '900px';
  });

  await t.test('questions: Escape answers no, two in a row each get their own answer', async () => {
    const first = page.evaluate(() => confirmBox('Thay?', 'x'));
    await page.locator('#modal [data-ans="1"]').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await first, false);
    // The second question opens from the first one's answer, as pages chain them.
    const both = page.evaluate(async () => {
      const a = await confirmBox('Một?', '', 'Có');
      const b = await confirmBox('Hai?', '', 'Có');
      return [a, b];
    });
    await page.locator('#modal h3:text("Một?")').waitFor();
    await page.click('#modal [data-ans="1"]');
    await page.locator('#modal h3:text("Hai?")').waitFor();
    await page.click('#modal [data-ans="0"]');
    assert.deepEqual(await both, [true, false]);
    // A typed answer, and a closed one.
    const typed = page.evaluate(() => askText('Tên bài', 'cũ'));
    await page.locator('#modal .mfield').waitFor();
    await page.waitForFunction(() => document.activeElement.classList.contains('mfield'));
    await page.keyboard.type('Mới');
    await page.keyboard.press('Enter');
    assert.equal(await typed, 'Mới');
    const closed = page.evaluate(() => askText('Tên bài', 'cũ'));
    await page.locator('#modal .mfield').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await closed, undefined);
  });

  await t.test('notes: one per machine and burst, none for the past, five at most', async () => {
    const r = await page.evaluate(async () => {
      const wait = (ms) => new Promise((res) => setTimeout(res, ms));
      const cards = () => Array.from(document.querySelectorAll('#notes .note'), (n) => n.querySelector('b').textContent);
      Notes.nameOf = (id) => ({ m1: 'Máy 1', m2: 'Máy 2' })[id] || id;
      const files = (n) => Array.from({ length: n }, (_, i) => ({ name: '1.' + (i + 1) + ' A.mov', size: 1000 }));
      const old = { job: { id: 'old', files: files(2), targets: [{ id: 'm1' }] },
        states: { m1: [{ phase: 'done', at: 1 }, { phase: 'done', at: 1 }] } };
      primeNotes([old]);
      // The same finished items again: nothing to tell.
      old.states.m1.forEach((it, i) => noteItem(old, 'm1', i, it));
      const jv = { job: { id: 'j1', files: files(3), targets: [{ id: 'm1' }] }, states: { m1: [] } };
      for (let i = 0; i < 3; i++) {
        noteItem(jv, 'm1', i, { phase: 'done', at: Date.now(), slots: ['L1·C' + (i + 1)] });
        await wait(200);
      }
      const before = cards().length;
      await wait(1000);
      const burst = cards();
      // A copy-only send of five files: one note once the fifth is done.
      const cp = { job: { id: 'c1', copy: true, label: 'SHOW', files: files(5), targets: [{ id: 'm2' }] }, states: { m2: [] } };
      const counts = [];
      for (let i = 0; i < 5; i++) {
        const it = i === 3 ? { phase: 'error', msg: 'hết chỗ' } : { phase: 'saved', msg: 'đã lưu vào D:/update/SHOW' };
        cp.states.m2[i] = it;
        noteItem(cp, 'm2', i, it);
        counts.push(cards().length);
      }
      const copyNote = cards()[0];
      const copyLines = Array.from(document.querySelectorAll('#notes .note')[0].querySelectorAll('.nline'), (e) => e.textContent);
      // Six notes in a row leave five, the newest first.
      for (let i = 0; i < 6; i++) popNote('ok', 'note ' + i, [], 0);
      return { before, burst, counts, copyNote, copyLines, last: cards() };
    });
    assert.equal(r.before, 0, 'gathered for 900 ms');
    assert.deepEqual(r.burst, ['✓ Đã thay xong 3 file trên Máy 1']);
    assert.deepEqual(r.counts, [1, 1, 1, 1, 2]);
    assert.equal(r.copyNote, '⚠ 1 file lỗi khi lưu vào thư mục trên Máy 2');
    assert.deepEqual(r.copyLines, ['📁 SHOW · 4 KB', 'D:/update/SHOW', 'hết chỗ']);
    assert.deepEqual(r.last, ['note 5', 'note 4', 'note 3', 'note 2', 'note 1']);
  });

  await t.test('notes on a phone leave most of the page in sight and scroll', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const r = await page.evaluate(() => {
      document.querySelectorAll('#notes .note').forEach((n) => n.remove());
      const lines = ['1 · clip một.mov', 'L1 C1, L2 C3', 'D:/update/SHOW/clip một.mov', 'đã lưu'];
      for (let i = 0; i < 5; i++) popNote('ok', '✓ Đã thay xong 4 file trên Máy ' + i, lines, 0);
      const box = document.getElementById('notes');
      const top = box.getBoundingClientRect().top;
      box.scrollTop = box.scrollHeight;
      return { top, view: innerHeight, notes: box.querySelectorAll('.note').length, scrolled: box.scrollTop > 0 };
    });
    await page.setViewportSize({ width: 1400, height: 900 });
    assert.equal(r.notes, 5);
    assert.ok(r.top >= r.view / 2, `the notes reach up to ${r.top} px of a ${r.view} px view`);
    assert.ok(r.scrolled, 'the notes out of sight are reached by scrolling the notes');
  });

  // A grid of three layers with a hostile clip name; layer 2 is locked.
  async function drawGrid() {
    await page.evaluate((bad) => {
      const st = newDeck('n1');
      deckApply(st, { full: true, shape: 1, version: 3, live: true, deck: 'Show', layers: ['Nền', 'Layer 2', 'Chữ'],
        columns: ['Column 1', 'Intro', 'Column 3'], cells: [
          { l: 1, c: 1, k: 'f', n: '1.1 Intro', p: '/m/1.1 Intro.mov', on: true, t: 'a' },
          { l: 2, c: 2, k: 'f', n: bad, p: '/m/x.mov', t: 'b' },
          { l: 3, c: 3, k: 's', n: 'Camera' }] });
      window.GRID = { node: 'n1', deck: st, iv: { lockedSlots: ['L2'] }, jobs: [] };
      renderDeckGrid(document.querySelector('#clips'), GRID);
    }, HOSTILE);
  }

  await t.test('the grid: the top layer first, names as text, locks and playing clips marked', async () => {
    await drawGrid();
    const g = await page.evaluate(() => ({
      heads: Array.from(document.querySelectorAll('#clips .ghd'), (e) => e.textContent),
      order: Array.from(document.querySelectorAll('#clips .gcell'), (e) => e.dataset.l + ',' + e.dataset.c),
      kinds: Array.from(document.querySelectorAll('#clips .gcell'), (e) => e.className.replace('gcell ', '')),
      bad: document.querySelector('#gc-2-2 .gname').textContent,
      imgs: document.querySelectorAll('#clips .gcell img').length,
    }));
    assert.deepEqual(g.heads, ['Show● realtime', '1', '2 Intro', '3', 'Layer 3Chữ', 'Layer 2', 'Layer 1Nền']);
    assert.deepEqual(g.order, ['3,1', '3,2', '3,3', '2,1', '2,2', '2,3', '1,1', '1,2', '1,3']);
    assert.deepEqual(g.kinds, ['e', 'e', 's', 'e', 'f lk', 'e', 'f on', 'e', 'e']);
    assert.equal(g.bad, HOSTILE);
    assert.equal(g.imgs, 3, 'no markup from the name');
    const strip = await page.evaluate((bad) => {
      const st = newDeck('n1');
      deckApply(st, { full: true, shape: 1, live: true, layers: ['a', 'b'], columns: ['c'], cells: [
        { l: 1, c: 1, k: 'f', n: bad, on: true }, { l: 2, c: 1, k: 's', n: 'Cam', on: true }] });
      const el = document.createElement('div');
      render(nowPlaying(st, {}, 'M', '1.7.0'), el);
      return Array.from(el.querySelectorAll('.npchip'), (c) => [c.dataset.np, c.textContent, c.classList.contains('src')]);
    }, HOSTILE);
    assert.deepEqual(strip, [['2,1', 'L2·C1 Cam', true], ['1,1', 'L1·C1 ' + HOSTILE, false]]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test('sizes drawn without style attributes: grid places and tracks, bar widths, a bar kept when unchanged', async () => {
    await drawGrid();
    // A send under way to L1·C2: downloading half of its 100 bytes, a bar of 45%.
    const job = (done) => ({ job: { id: 'j', created: 1, files: [{ idx: 0, name: 'x.mov', size: 100 }] },
      states: { n1: [{ phase: 'downloading', done, slots: ['L1·C2'], at: Date.now() }] } });
    const got = await page.evaluate(async (jv) => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const el = document.querySelector('#clips');
      GRID.jobs = [jv];
      refreshDeckBars(el, GRID);
      const bar = document.querySelector('#gc-1-2 .gbar');
      refreshDeckBars(el, GRID);
      // A bar drawn anywhere else is sized as it is drawn.
      const drawn = document.createElement('div');
      drawn.id = 'pb';
      render(pbar({ phase: 'error' }, { size: 1 }), drawn);
      document.body.append(drawn);
      await new Promise((r) => requestAnimationFrame(r));
      const pb = document.querySelector('#pb .pbar');
      const out = {
        top: box('gc-3-1').top < box('gc-2-1').top && box('gc-2-1').top < box('gc-1-1').top,
        left: box('gc-1-1').left < box('gc-1-2').left && box('gc-1-2').left < box('gc-1-3').left,
        col: Math.round(box('gc-1-2').width),
        row: Math.round(box('gc-1-2').height),
        bar: Math.round((document.querySelector('#gc-1-2 .gbar i').getBoundingClientRect().width / document.querySelector('#gc-1-2 .gbar').clientWidth) * 100),
        kept: document.querySelector('#gc-1-2 .gbar') === bar,
        full: Math.round(pb.querySelector('i').getBoundingClientRect().width) === pb.clientWidth && pb.clientWidth > 0,
      };
      document.getElementById('pb').remove();
      return out;
    }, job(50));
    assert.deepEqual(got, { top: true, left: true, col: 108, row: 78, bar: 45, kept: true, full: true });
    const moved = await page.evaluate((jv) => {
      GRID.jobs = [jv];
      const bar = document.querySelector('#gc-1-2 .gbar');
      refreshDeckBars(document.querySelector('#clips'), GRID);
      const now = document.querySelector('#gc-1-2 .gbar');
      return [now !== bar, Math.round((now.querySelector('i').getBoundingClientRect().width / now.clientWidth) * 100)];
    }, job(100));
    assert.deepEqual(moved, [true, 80], 'a bar that moved is drawn again');
  });

  await t.test('the tray: a chip dragged onto a cell is marked only when the drop worked', async () => {
    await drawGrid();
    await page.evaluate(() => {
      window.DROPS = [];
      window.TRAY = makeTray(document.querySelector('#trayBox'), document.querySelector('#clips'), (item, l, c) => {
        DROPS.push([item.name, l, c]);
        return !slotLocked(GRID.iv, l, c);
      }, async () => []);
      TRAY.addFiles([new File(['x'], '2.1 B.mov'), new File(['y'], '1.1 A.mov'), new File(['z'], 'notes.txt')]);
    });
    assert.equal(await page.textContent('#notice'), 'Bỏ qua 1 mục không phải file media (thư mục / file khác).');
    assert.deepEqual(await page.$$eval('#trayBox .tname', (l) => l.map((e) => e.textContent)), ['1.1 A.mov', '2.1 B.mov']);
    const drag = async (chip, cell) => {
      const a = await page.locator(`#trayBox .tchip:has-text("${chip}") .tname`).boundingBox();
      const b = await page.locator(cell).boundingBox();
      await page.mouse.move(a.x + 5, a.y + 5);
      await page.mouse.down();
      await page.mouse.move(a.x + 20, a.y + 20, { steps: 3 });
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
      assert.equal(await page.locator('#clips .drop-on').count(), 1, 'the cell under the pointer is marked');
      await page.mouse.up();
    };
    // Onto the locked layer: the drop action refuses, the chip stays unmarked.
    await drag('2.1 B.mov', '#gc-2-1');
    // Onto a free cell: marked with the cell.
    await drag('1.1 A.mov', '#gc-1-2');
    await page.waitForFunction(() => document.querySelector('#trayBox .tused'));
    assert.deepEqual(await page.evaluate(() => DROPS), [['2.1 B.mov', 2, 1], ['1.1 A.mov', 1, 2]]);
    assert.deepEqual(await page.$$eval('#trayBox .tchip', (l) => l.map((e) => [e.querySelector('.tname').textContent,
      (e.querySelector('.tused') || {}).textContent || ''])), [['1.1 A.mov', '✓ L1·C2'], ['2.1 B.mov', '']]);
    // A press and a release without moving is no drag; Escape ends one without a drop.
    const a = await page.locator('#trayBox .tchip .tname').first().boundingBox();
    await page.mouse.move(a.x + 5, a.y + 5);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.down();
    const b = await page.locator('#gc-1-3').boundingBox();
    await page.mouse.move(b.x + 10, b.y + 10, { steps: 6 });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    assert.equal(await page.evaluate(() => DROPS.length), 2);
    assert.equal(await page.locator('.tfloat').count(), 0);
  });

  await t.test('no browser dialog and no script error came up', async () => {
    await clean();
  });
});
