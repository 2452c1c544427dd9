// The guest page in a browser on another address of a node (the host) that has a
// second node as a manual peer, each with a fake Resolume: choosing and ticking
// machines, sends by number, one file into one cell, the history, the guest's
// limits, the live connection moving to another address, and phone-sized layouts.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const rig = require('./rig.js');
const { dxvMovie } = require('./movies.js');

const PASS = 'khach-1234';
const SHOW_A = {
  layers: [
    { name: 'Songs', clips: [
      { path: '/media/1.1 Intro.mov', name: '1.1 Intro' },
      { path: '/media/1.2 Verse.mov', name: '1.2 Verse', connected: 'Connected' },
      { source: 'Camera 1' },
      {},
    ] },
    { name: 'Nền', clips: [{ path: '/media/2.1 Hoa.mov', name: '2.1 Hoa' }, {}, { path: '/media/loop.mov', name: 'Loop' }, {}] },
  ],
};
const SHOW_B = { layers: [{ name: 'B', clips: [{ path: '/media/1.1 Intro.mov', name: '1.1 Intro' }, {}] }] };
// Every control that belongs to the operator alone.
const OPERATOR_ONLY = '[data-act=apply], [data-act=force], [data-act=undoslot], [data-lockkey], [data-boxlock], [data-addslot], [data-songname]';

function movieFile(name) {
  return { name, mimeType: 'video/quicktime', buffer: Buffer.from(dxvMovie()) };
}
const MOVIE = Array.from(dxvMovie());
const WIDTHS = [1400, 900, 560, 390];
// Whether an element is whole on screen and not covered where it starts.
function onScreen(page, sel) {
  return page.evaluate((q) => {
    const el = document.querySelector(q);
    if (!el) return q + ' missing';
    const r = el.getBoundingClientRect();
    if (!(r.height > 0) || r.top < 0 || r.bottom > innerHeight) return q + ' at ' + Math.round(r.top) + '–' + Math.round(r.bottom) + ' of ' + innerHeight;
    const hit = document.elementFromPoint(r.left + 4, r.top + 4);
    return hit && el.contains(hit) ? 'ok' : q + ' covered by ' + (hit && hit.className);
  }, sel);
}

test('guest page', { skip: rig.NO_GUEST ? 'guest tests skipped: ' + rig.NO_GUEST : false }, async (t) => {
  const [ip1, ip2] = rig.GUEST_IPS;
  const pair = await rig.startPair(t, { showA: SHOW_A, showB: SHOW_B, guestA: true, oneWay: true });
  const { fakeA, fakeB, nodeB, browser, bId } = pair;
  const host = pair.nodeA;
  await host.op('/ui/password', { kind: 'guest', password: PASS });
  const hostId = pair.aId;
  // Both machines online with their Resolume before the guest comes.
  await rig.until('both machines online', async () => {
    const v = await host.op('/ui/guest');
    return v.machines.length === 2 && v.machines.every((m) => m.online && m.res === 'ok');
  }, 60000);

  // A signed-in guest in a fresh browser context; every browser dialog is counted.
  const contexts = [];
  async function guestPage(base, opts = {}) {
    const ctx = await rig.newContext(browser, opts);
    contexts.push(ctx);
    const { page, clean } = await rig.watchedPage(ctx);
    page.clean = clean;
    await page.goto(base);
    await page.locator('#pw').waitFor();
    await page.fill('#pw', PASS);
    await page.click('#go');
    await page.waitForFunction(() => document.title === 'Cuebolt · Thay file');
    await page.locator('#gMachines .mach').first().waitFor();
    return page;
  }
  const noBrowserDialogs = (page) => page.clean();
  // Machine names in a sentence are set apart (FSI … PDI), so that a writing
  // direction a name leaves open never turns the rest of the sentence around.
  const iso = (s) => '\u2068' + s + '\u2069';
  const notice = (page) => page.locator('#notice').textContent();
  // Waits for a notice that begins with `start`; a time-out tells what showed instead.
  async function noticeFor(page, start, ms = 30000) {
    try {
      await page.waitForFunction((s) => document.querySelector('#notice').textContent.startsWith(s), start, { timeout: ms });
    } catch (e) {
      throw new Error('no notice "' + start + '…"; the page shows: ' + (await notice(page)) + ' / ' +
        (await page.locator('#modal').textContent()));
    }
    return notice(page);
  }
  const at = (ip) => 'http://' + ip + ':' + host.port + '/';

  await t.test('the first machine is chosen and ticked until the guest ticks by hand', async () => {
    const page = await guestPage(at(ip1));
    await page.locator('#gMachines .mach.on').waitFor();
    assert.equal(await page.getAttribute('#gMachines .mach.on', 'data-mid'), hostId);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('cbtgnode')), hostId);
    const ticked = () => page.$$eval('#sendTo input:checked', (l) => l.map((i) => i.dataset.id));
    assert.deepEqual(await ticked(), [hostId]);
    // The ticks follow a new choice...
    await page.click(`#gMachines [data-mid="${bId}"]`);
    await page.waitForFunction((id) => document.querySelector('#gMachines .mach.on').dataset.mid === id, bId);
    assert.deepEqual(await ticked(), [bId]);
    assert.equal(await page.textContent('#gName'), 'Máy B');
    // ...until the guest ticks by hand: then a choice leaves them alone.
    await page.check(`#sendTo input[data-id="${hostId}"]`);
    await page.click(`#gMachines [data-mid="${hostId}"]`);
    await page.waitForFunction((id) => document.querySelector('#gMachines .mach.on').dataset.mid === id, hostId);
    assert.deepEqual((await ticked()).sort(), [hostId, bId].sort());
    assert.equal(await page.evaluate(() => sessionStorage.getItem('cbtgsendtouched')), '1');
    // A reload in the same tab keeps all of it.
    await page.reload();
    await page.locator('#gMachines .mach.on').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#sendTo input:checked').length === 2);
    await noBrowserDialogs(page);
  });

  await t.test('two files by number: one batch, one job; a 423 on the first upload makes none', async () => {
    const page = await guestPage(at(ip1));
    await page.waitForFunction(() => document.querySelectorAll('#sendTo input:checked').length === 1);
    await page.check(`#sendTo input[data-id="${bId}"]`);
    const jobs = [];
    const uploads = [];
    page.on('request', (r) => {
      if (r.url().includes('/ui/job')) jobs.push(r.postDataJSON());
      if (r.url().includes('/ui/upload?')) uploads.push(new URL(r.url()));
    });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-pick=drop]')]);
    await chooser.setFiles([movieFile('1.2 Verse.mov'), movieFile('1.1 Intro.mov')]);
    await page.locator('#modal h3').waitFor();
    assert.equal(await page.textContent('#modal h3'), 'Gửi 2 file tới ' + iso('Máy A') + ', ' + iso('Máy B') + '?');
    await page.click('#modal [data-ans="1"]');
    assert.equal(await noticeFor(page, 'Đã gửi'), 'Đã gửi 2 file — đang thay trên ' + iso('Máy A') + ', ' + iso('Máy B') + '.');
    assert.equal(uploads.length, 2);
    // Sorted by number, one batch stamp for both.
    assert.deepEqual(uploads.map((u) => u.searchParams.get('name')), ['1.1 Intro.mov', '1.2 Verse.mov']);
    assert.equal(uploads[0].searchParams.get('batch'), uploads[1].searchParams.get('batch'));
    assert.equal(jobs.length, 1);
    const job = jobs[0];
    assert.equal(job.label, '2 file');
    assert.deepEqual(job.targets.sort(), [hostId, bId].sort());
    assert.deepEqual(job.links, { [bId]: 'manual' }, 'the host itself needs no link');
    assert.equal(job.paths.length, 2);
    assert.equal(path.dirname(job.paths[0]), path.dirname(job.paths[1]), 'one batch folder');
    // The history as the host reports it: both files on A, and only 1.1 on B,
    // whose deck has no clip 1.2 (a skipped item makes no row). B's states come
    // through the host, later on a loaded machine.
    await rig.until('B skipped 1.2', async () => {
      const jv = (await host.op('/ui/state')).jobs.find((j) => j.states && j.states[bId]);
      return jv && jv.states[bId][jv.job.files.findIndex((f) => f.name === '1.2 Verse.mov')].phase === 'skip';
    }, 45000);
    await page.waitForFunction(() => document.querySelectorAll('#gHist .hrow').length === 3, null, { timeout: 15000 });
    const rows = await page.$$eval('#gHist .hname', (l) => l.map((e) => e.textContent).sort());
    assert.deepEqual(rows, ['1.1 Intro.mov', '1.1 Intro.mov', '1.2 Verse.mov']);

    // The box is locked while the guest sends: the first upload answers 423.
    const text = 'ô “Thả vào Resolume” đang khoá — mở khoá trên máy A rồi gửi lại';
    jobs.length = 0;
    uploads.length = 0;
    await page.route('**/ui/upload?*', (route) =>
      route.fulfill({ status: 423, contentType: 'application/json', body: JSON.stringify({ error: text }) }));
    const [again] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-pick=drop]')]);
    await again.setFiles([movieFile('1.1 Intro.mov'), movieFile('1.2 Verse.mov')]);
    await page.click('#modal [data-ans="1"]');
    assert.equal(await noticeFor(page, '🔒'), '🔒 ' + text);
    assert.equal(uploads.length, 1, 'nothing after the lock');
    await page.waitForTimeout(300);
    assert.equal(jobs.length, 0);
    assert.equal(await page.isVisible('#gUpload'), false);
    await page.unroute('**/ui/upload?*');
    await noBrowserDialogs(page);
  });

  await t.test('files that are not DXV: the notice says they wait for the host\u2019s approval', async () => {
    const page = await guestPage(at(ip1));
    await page.waitForFunction(() => document.querySelectorAll('#sendTo input:checked').length >= 1);
    const plain = (name) => ({ name, mimeType: 'video/mp4', buffer: Buffer.from('not a movie at all') });
    const send = async (files) => {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-pick=drop]')]);
      await chooser.setFiles(files);
      await page.locator('#modal h3', { hasText: 'không phải DXV' }).waitFor();
      assert.match(await page.textContent('#modal'), /máy chủ phải bấm Áp dụng mới thay/);
      await page.click('#modal [data-ans="1"]');
      await page.locator('#modal h3', { hasText: /^Gửi \d file/ }).waitFor();
      await page.click('#modal [data-ans="1"]');
    };
    await send([plain('1.1 Intro.mp4')]);
    const all = await noticeFor(page, 'Đã gửi');
    assert.match(all, /^Đã gửi 1 file — chờ máy chủ duyệt \(bấm Áp dụng\) rồi mới thay trên /);
    assert.doesNotMatch(all, /đang thay/);
    // One DXV file and one that is not: the one waits, the other is placed.
    await page.evaluate(() => document.querySelector('#notice').replaceChildren());
    await send([plain('1.2 Verse.mp4'), movieFile('1.1 Intro.mov')]);
    assert.match(await noticeFor(page, 'Đã gửi'), /^Đã gửi 2 file — đang thay trên .*; 1 file không phải DXV chờ máy chủ duyệt\.$/);
    await noBrowserDialogs(page);
  });

  await t.test('a folder into the update folder: its tree in one batch, junk and dot folders left out', async () => {
    const tree = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'cbt-tree-'));
    t.after(() => fs.rmSync(tree, { recursive: true, force: true }));
    const put = (rel, text) => {
      fs.mkdirSync(path.dirname(path.join(tree, rel)), { recursive: true });
      fs.writeFileSync(path.join(tree, rel), text);
    };
    put('SHOW/1.1 Intro.mov', 'a'.repeat(3000));
    put('SHOW/sub/ghi chú.txt', 'b'.repeat(100));
    put('SHOW/.cache/x.mov', 'c');
    put('SHOW/Thumbs.db', 'd');
    const page = await guestPage(at(ip1));
    await page.waitForFunction(() => document.querySelectorAll('#copyTo input:checked').length === 2);
    const jobs = [];
    const uploads = [];
    page.on('request', (r) => {
      if (r.url().includes('/ui/job')) jobs.push(r.postDataJSON());
      if (r.url().includes('/ui/upload?')) uploads.push(new URL(r.url()));
    });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-pick=copydir]')]);
    await chooser.setFiles(path.join(tree, 'SHOW'));
    await page.locator('#modal h3').waitFor();
    assert.equal(await page.textContent('#modal h3'), 'Lưu 2 file (3 KB) vào thư mục update của ' + iso('Máy A') + ', ' + iso('Máy B') + '?');
    assert.match(await page.textContent('#modal .mlist'), /^📁 SHOW — 2 file · 3 KB$/);
    await page.click('#modal [data-ans="1"]');
    assert.match(await noticeFor(page, '✓'), /^✓ Đã gửi lên 3 KB trong \d+ giây \(.+\) — đang lưu vào \u2068Máy A\u2069, \u2068Máy B\u2069\.$/);
    assert.deepEqual(uploads.map((u) => [u.searchParams.get('name'), u.searchParams.get('rel'), u.searchParams.get('copy')]).sort(),
      [['1.1 Intro.mov', 'SHOW', '1'], ['ghi chú.txt', 'SHOW/sub', '1']]);
    assert.equal(new Set(uploads.map((u) => u.searchParams.get('batch'))).size, 1, 'one batch stamp');
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].copy, true);
    assert.equal(jobs[0].label, 'SHOW');
    assert.ok(jobs[0].root, 'the batch root goes along');
    assert.deepEqual(jobs[0].targets.sort(), [hostId, bId].sort());
    // The copy row of each machine in the history.
    await page.waitForFunction(() => document.querySelectorAll('#gHist .hrow.copy').length === 2, null, { timeout: 15000 });
    await noBrowserDialogs(page);
  });

  await t.test('one clip replaced from the grid lands in that cell; a locked cell sends nothing', async () => {
    await host.op('/ui/lockslot', { node: '', key: 'L2C1', locked: true });
    const page = await guestPage(at(ip1));
    const slotPosts = [];
    page.on('request', (r) => {
      if (r.url().includes('/ui/slot/upload')) slotPosts.push(new URL(r.url()));
    });
    await page.click('[data-mode=grid]');
    await page.locator('#gc-1-4').waitFor();
    // The empty cell L1·C4.
    await page.click('#gc-1-4');
    assert.equal(await page.textContent('#modal h3'), 'L1·C4 — Máy A');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-cm=replace]')]);
    await chooser.setFiles(movieFile('9.9 Mới.mov'));
    await page.locator('#modal h3').waitFor();
    assert.equal(await page.textContent('#modal h3'), 'Thêm file vào 9.9 L1·C4 trên Máy A?');
    await page.click('#modal [data-ans="1"]');
    assert.equal(await noticeFor(page, 'Đã gửi'), 'Đã gửi — đang thay L1·C4 trên ' + iso('Máy A') + '…');
    assert.equal(slotPosts.length, 1);
    assert.equal(slotPosts[0].searchParams.get('layer'), '1');
    assert.equal(slotPosts[0].searchParams.get('clip'), '4');
    assert.equal(slotPosts[0].searchParams.get('node'), hostId);
    // The test movie is no real DXV: the host holds it for the operator, and the
    // guest sees that in the history.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#gHist .hrow'), (r) => r.textContent)
      .some((t) => t.includes('9.9 Mới.mov') && t.includes('Chờ máy chủ duyệt')), null, { timeout: 15000 });
    const held = (await host.op('/ui/state')).jobs.find((j) => j.job.files[0].name === '9.9 Mới.mov');
    await host.op('/ui/cmd', { node: '', job: held.job.id, idx: 0, action: 'apply' });
    // The fake Resolume opened the file in that exact cell, and nowhere else.
    const fileOf = (c) => (c && c.video && c.video.fileinfo && c.video.fileinfo.path) || '';
    await rig.until('the file in L1·C4', async () => fileOf(await fakeA.clip(1, 4)).includes('9.9 Mới'), 30000).catch(async (e) => {
      throw new Error(e.message + '; the cell holds ' + JSON.stringify(await fakeA.clip(1, 4)) + '; the jobs: ' +
        JSON.stringify((await host.op('/ui/state')).jobs));
    });
    for (const [l, c] of [[1, 1], [1, 2], [2, 2], [2, 4]])
      assert.ok(!fileOf(await fakeA.clip(l, c)).includes('9.9 Mới'), 'L' + l + 'C' + c);
    // The grid shows the new clip.
    await page.waitForFunction(() => /9\.9 Mới/.test(document.querySelector('#gc-1-4').textContent), null, { timeout: 15000 });

    // A locked cell: the menu offers no replacement, and a tray drop onto it stops
    // before any byte is sent.
    await page.click('#gc-2-1');
    assert.equal(await page.isDisabled('#modal .mbtns button:has-text("🔒 Đang khoá")'), true);
    assert.equal(await page.locator('[data-cm=replace]').count(), 0);
    await page.click('[data-cm=close]');
    const sent = await page.evaluate(() => slotReplace(2, 1, new File([new Uint8Array(10)], '2.1 Khác.mov')));
    assert.equal(sent, false);
    assert.equal(await notice(page), 'L2·C1 đang khoá — không thay được.');
    // A source cell is no file.
    assert.equal(await page.evaluate(() => slotReplace(1, 3, new File([new Uint8Array(10)], '1.3 X.mov'))), false);
    assert.equal(await notice(page), 'L1·C3 là nguồn / generator (“Camera 1”), không phải file — không thay.');
    assert.equal(slotPosts.length, 1, 'no upload for a refused cell');
    // A file that is not DXV, sent into a cell once the guest agrees: it waits for
    // the host's approval, and the notice says so instead of "đang thay".
    await page.evaluate(() => document.querySelector('#notice').replaceChildren());
    const held2 = page.evaluate(() => slotReplace(1, 4, new File([new Uint8Array(10)], '9.9 Khác.mp4')));
    await page.locator('#modal h3', { hasText: 'không phải DXV' }).waitFor();
    await page.click('#modal [data-ans="1"]');
    assert.equal(await held2, true);
    assert.equal(await noticeFor(page, 'Đã gửi'), 'Đã gửi — chờ máy chủ duyệt (bấm Áp dụng) rồi mới thay L1·C4 trên ' + iso('Máy A') + '.');
    await noBrowserDialogs(page);
    await host.op('/ui/lockslot', { node: '', key: 'L2C1', locked: false });
  });

  await t.test('the grid: a one-cell delta repaints that cell only, every other cell keeps its element', async () => {
    const page = await guestPage(at(ip1));
    await page.click('[data-mode=grid]');
    await page.waitForFunction(() => LD.st.ok && LD.st.live && !!document.querySelector('#gc-2-3') && !!document.querySelector('#slotGrid .rt'),
      null, { timeout: 15000 });
    // Pictures come in a few at a time after the grid is drawn, each one a change in
    // its cell: on a slow machine the bottom row's were still loading when the watch
    // began. The watch starts once every picture in view is in.
    await page.waitForFunction(() => PICS.busy === 0 && !PICS.queue.some((i) => i._want) &&
      Array.from(document.querySelectorAll('#slotGrid .gcell img')).every((i) => {
        const r = i.getBoundingClientRect();
        const inView = r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
        return !inView || (i.complete && !!i.getAttribute('src'));
      }), null, { timeout: 15000 });
    const before = await page.evaluate(() => {
      const cells = Array.from(document.querySelectorAll('#slotGrid .gcell'));
      cells.forEach((c) => (c.__kept = true));
      const watch = { seen: new Set(), what: [] };
      window.__watch = watch;
      watch.mo = new MutationObserver((ms) => {
        for (const m of ms) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          const cell = el.closest('.gcell');
          watch.seen.add(cell ? cell.id : 'OTHER:' + el.tagName + '#' + el.id + '.' + el.className);
          watch.what.push((cell ? cell.id : '-') + ' ' + m.type + ' ' + el.tagName + (m.attributeName ? '@' + m.attributeName : ''));
        }
      });
      watch.mo.observe(document.querySelector('#slotGrid'), { subtree: true, childList: true, attributes: true, characterData: true });
      return { cells: cells.length, version: LD.st.version, shape: LD.st.shape };
    });
    assert.ok(before.cells >= 8, before.cells + ' cells');
    // The next poll brings one changed cell: the loop starts playing under a new name.
    let served = 0;
    const deck = (u) => u.pathname === '/ui/deck';
    await page.route(deck, (r) => {
      if (served++) return r.continue();
      r.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ full: false, version: before.version + 1, shape: before.shape, live: true,
          cells: [{ l: 2, c: 3, k: 'f', n: 'Loop đổi tên', p: '/media/loop.mov', on: true, t: 'new' }] }),
      });
    });
    await page.waitForFunction(() => /Loop đổi tên/.test(document.querySelector('#gc-2-3').textContent), null, { timeout: 10000 });
    const after = await page.evaluate(() => {
      window.__watch.mo.disconnect();
      const cells = Array.from(document.querySelectorAll('#slotGrid .gcell'));
      return { seen: Array.from(window.__watch.seen), what: window.__watch.what, kept: cells.filter((c) => c.__kept).length, on: document.querySelector('#gc-2-3').classList.contains('on') };
    });
    await page.unroute(deck);
    assert.deepEqual(after.seen, ['gc-2-3'], after.what.join('; '));
    assert.equal(after.kept, before.cells);
    assert.equal(after.on, true);
    await noBrowserDialogs(page);
  });

  await t.test('sends and notices stay in view and apart: two sends, a phone, a failed route, the step numbers', async () => {
    const page = await guestPage(at(ip1), { viewport: { width: 390, height: 844 } });
    await page.waitForFunction(() => document.querySelectorAll('#sendTo input:checked').length === 1);
    // The step numbers are the guest page's own round badges, and the accent is defined.
    const step = await page.$eval('.stepn', (el) => {
      const cs = getComputedStyle(el);
      return [cs.width, /gradient/.test(cs.backgroundImage), getComputedStyle(document.body).getPropertyValue('--accent').trim() !== ''];
    });
    assert.deepEqual(step, ['26px', true, true]);
    // The big send is held on the way; the small one goes through.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route((u) => u.pathname === '/ui/upload' && u.searchParams.get('name') === '7.1 Lớn.mov', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    const send = async (name) => {
      await page.evaluate(([b, n]) => {
        window.__sends = window.__sends || [];
        window.__sends.push(sendByNumber([new File([new Uint8Array(b)], n, { type: 'video/quicktime' })]));
      }, [MOVIE, name]);
      await page.click('#modal[open] [data-ans="1"]');
    };
    // The guest has scrolled down to the clips, far from the send boxes.
    await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
    await send('7.1 Lớn.mov');
    await page.waitForFunction(() => document.querySelectorAll('#gUpload .upone').length === 1);
    await send('7.2 Nhỏ.mov');
    assert.equal(await noticeFor(page, 'Đã gửi'), 'Đã gửi 1 file — đang thay trên ' + iso('Máy A') + '.');
    // How long the notice stays is no part of this check, where it stands is: on a
    // loaded machine the screenshots at four widths below outlast its timer.
    await page.evaluate(() => clearTimeout(document.querySelector('#notice')._hide));
    // The big one still shows, in its own line, and both are on screen.
    assert.equal(await page.isVisible('#gUpload'), true);
    assert.deepEqual(await page.$$eval('#gUpload .upone', (l) => l.map((e) => /7\.1 Lớn\.mov/.test(e.textContent))), [true]);
    assert.equal(await onScreen(page, '#gUpload'), 'ok');
    assert.equal(await onScreen(page, '#notice'), 'ok');
    fs.mkdirSync(rig.SHOTS, { recursive: true });
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: w < 900 ? 844 : 900 });
      // A desktop too: the guest is far below the send boxes.
      assert.equal(await onScreen(page, '#gUpload'), 'ok', w + ' px');
      assert.equal(await onScreen(page, '#notice'), 'ok', w + ' px');
      await page.screenshot({ path: path.join(rig.SHOTS, 'guest-sending-' + w + '.png') });
    }
    release();
    await page.waitForFunction(() => document.querySelector('#gUpload').classList.contains('hidden'), null, { timeout: 20000 });
    await page.evaluate(() => Promise.all(window.__sends));

    // "Đổi đường" to an address that does not answer: the warning shows in the
    // dialog, in view, on a phone.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#swapRoute');
    await page.$eval(`#modal [data-ip="${ip2}"]`, (b) => (b.dataset.ip = '198.18.7.9'));
    await page.click('#modal [data-ip="198.18.7.9"]');
    await page.locator('#modal[open] .mnotice').waitFor({ timeout: 15000 });
    assert.match(await page.textContent('#modal .mnotice'), /^Máy bạn chưa vào được máy chủ qua .* \(198\.18\.7\.9\) — kiểm tra dây \/ mạng của máy bạn\.$/);
    assert.equal(await onScreen(page, '#modal .mnotice'), 'ok');
    for (const w of WIDTHS) {
      await page.setViewportSize({ width: w, height: w < 900 ? 844 : 900 });
      await page.screenshot({ path: path.join(rig.SHOTS, 'guest-route-failed-' + w + '.png') });
    }
    await page.click('#modal [data-close]');
    await noBrowserDialogs(page);
  });

  await t.test('idle: an unchanged view costs a bare 304 and redraws nothing; the scan\'s age moves on', async () => {
    const page = await guestPage(at(ip1));
    await page.waitForFunction(() => document.querySelectorAll('#sendTo input:checked').length === 1 && G.tag);
    const views = [];
    page.on('response', async (r) => {
      if (new URL(r.url()).pathname === '/ui/guest') views.push({ status: r.status(), size: (await r.body().catch(() => Buffer.alloc(0))).length });
    });
    // The status beats of the group keep asking; once the view is settled each
    // answer is a bare 304.
    await rig.until('a 304', () => views.some((v) => v.status === 304), 15000).catch((e) => {
      throw new Error(e.message + ': ' + JSON.stringify(views));
    });
    await page.evaluate(() => {
      for (const q of ['#sendTo input', '#gMachines .mach', '#gHist > *', '#hostChip > *']) document.querySelector(q).__kept = q;
    });
    const from = views.length;
    await page.evaluate(() => onMessage({ t: 'status' }));
    await rig.until('two more views asked for', () => views.length >= from + 2, 15000);
    assert.deepEqual(views.slice(from, from + 2).map((v) => [v.status, v.size]), [[304, 0], [304, 0]]);
    const kept = await page.evaluate(() =>
      ['#sendTo input', '#gMachines .mach', '#gHist > *', '#hostChip > *'].filter((q) => document.querySelector(q).__kept === q));
    assert.deepEqual(kept, ['#sendTo input', '#gMachines .mach', '#gHist > *', '#hostChip > *']);
    // The scan's age in the info line is not frozen at the time of drawing.
    await page.evaluate(() => {
      G.d.info.at = Date.now() - 3 * 60000;
    });
    await page.waitForFunction(() => /cập nhật 3 phút trước/.test(document.querySelector('#mapInfo').textContent), null, { timeout: 8000 });
    await noBrowserDialogs(page);
  });

  await t.test('a machine that cannot be read, a lock set meanwhile, a deck poll that failed once', async () => {
    const page = await guestPage(at(ip1));
    await page.waitForFunction(() => LD.st.ok && LD.st.live && document.querySelector('#nowPlay').textContent !== '', null, { timeout: 15000 });
    // B's index fails as an unreachable machine does: the guest reads what it
    // means, and nothing of A stays beside B's name.
    const raw = 'GET "http://127.0.0.1:1/api/v1/index": dial tcp 127.0.0.1:1: connect: connection refused';
    const indexOfB = (u) => u.pathname === '/ui/index' && u.searchParams.get('node') === bId;
    await page.route(indexOfB, (route) =>
      route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: raw }) }));
    await page.click(`#gMachines [data-mid="${bId}"]`);
    await page.waitForFunction(() => document.querySelector('#mapInfo').textContent !== 'đang tải…');
    const shown = await page.evaluate(() => [document.querySelector('#gName').textContent, document.querySelector('#mapInfo').textContent,
      document.querySelector('#nowPlay').textContent, document.querySelector('#mapMore').textContent, document.querySelector('#mapInfo').title]);
    assert.equal(shown[0], 'Máy B');
    assert.match(shown[1], /Máy B/);
    assert.doesNotMatch(shown[1], /dial|tcp|GET|refused/);
    assert.deepEqual(shown.slice(2), ['', '', raw]);
    await page.unroute(indexOfB);
    await page.click(`#gMachines [data-mid="${hostId}"]`);
    await page.locator('#slotGrid .card[data-l="1"][data-c="2"]').waitFor();

    // A cell lock set by the operator reaches the cards without a reload.
    await host.op('/ui/lockslot', { node: '', key: 'L1C2', locked: true });
    try {
      await page.locator('#slotGrid .card.locked[data-l="1"][data-c="2"]').waitFor({ timeout: 15000 }).catch(async (e) => {
        throw new Error(e.message + '; the page holds ' + JSON.stringify(await page.evaluate(() => [G.d.lockedSlots, G.node, G.mode])));
      });
    } finally {
      await host.op('/ui/lockslot', { node: '', key: 'L1C2', locked: false });
    }

    // One failed deck poll: the scanned list for a while, then the live deck again.
    await page.waitForFunction(() => LD.st.ok && LD.st.live, null, { timeout: 15000 });
    await page.route('**/ui/deck?*', (route) => route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"x"}' }));
    await page.waitForFunction(() => !LD.st.ok, null, { timeout: 10000 });
    assert.match(await page.textContent('#nowPlay'), /chỉ thấy ảnh chụp lúc quét/);
    await page.unroute('**/ui/deck?*');
    // The 30 s of the fallback have passed.
    await page.evaluate(() => (LD.pauseUntil = Date.now()));
    await page.waitForFunction(() => LD.st.ok && !/chỉ thấy ảnh chụp/.test(document.querySelector('#nowPlay').textContent), null, { timeout: 10000 });
    await noBrowserDialogs(page);
  });

  await t.test('no operator controls in any view; the history keeps at most 40 rows', async () => {
    const page = await guestPage(at(ip1));
    for (const mode of ['song', 'layer', 'grid']) {
      await page.click(`[data-mode=${mode}]`);
      await page.locator(mode === 'grid' ? '.gcell' : '.card').first().waitFor();
      assert.equal(await page.locator(OPERATOR_ONLY).count(), 0, mode);
      const texts = await page.$$eval('button', (l) => l.map((b) => b.textContent));
      for (const word of ['Áp dụng', 'Thay ngay', 'Hoàn tác', 'Mở khoá', 'Khoá layer'])
        assert.ok(!texts.some((x) => x.includes(word)), mode + ': ' + word);
    }
    // The history as the event stream fills it: 50 jobs of one file each.
    const rows = await page.evaluate(() => {
      G.jobs.clear();
      drawHistory();
      const empty = document.querySelector('#gHist').textContent;
      for (let i = 0; i < 50; i++)
        onMessage({ t: 'job', job: { job: { id: 'j' + i, created: 1e12 + i, label: 'x', files: [{ name: i + '.1 A.mov', size: 5 }],
          targets: [{ id: 'm', name: 'M' }] }, states: { m: [{ phase: 'done', at: 1e12 + i, slots: ['L1·C1'] }] } } });
      drawHistory();
      const names = Array.from(document.querySelectorAll('#gHist .hname'), (e) => e.textContent);
      return { empty, names };
    });
    assert.equal(rows.empty, 'Chưa thay file nào.');
    assert.equal(rows.names.length, 40);
    assert.equal(rows.names[0], '49.1 A.mov', 'newest first');
    await noBrowserDialogs(page);
  });

  await t.test('"Đổi đường" moves the guest to the other address of the host, signed in', async () => {
    const page = await guestPage(at(ip1));
    await page.click('#swapRoute');
    assert.equal(await page.textContent('#modal h3'), 'Nối máy chủ Máy A qua đường khác');
    const btns = await page.$$eval('#modal [data-ip]', (l) => l.map((b) => [b.dataset.ip, b.textContent, b.disabled]));
    const mine = btns.find((b) => b[0] === ip1);
    const other = btns.find((b) => b[0] === ip2);
    assert.ok(mine && / 198\.18\.7\.1 — đang dùng$/.test(mine[1]) && mine[2], JSON.stringify(btns));
    assert.ok(other && !other[2], JSON.stringify(btns));
    await page.click(`#modal [data-ip="${ip2}"]`);
    await page.waitForURL(at(ip2), { timeout: 15000 });
    await page.waitForFunction(() => document.title === 'Cuebolt · Thay file');
    await page.locator('#gMachines .mach').first().waitFor();
    assert.equal(await page.evaluate(() => G.host.via.ip), ip2, 'the host now sees the guest on the new address');
    await noBrowserDialogs(page);
  });

  await t.test('a silent host is lost after 20 s; the page moves to its other address still signed in', async () => {
    // A relay on the second address that can fall silent on the event stream while
    // the host itself still answers everything else, as a half-dead network does.
    let silent = false;
    const relay = http.createServer((req, res) => {
      const up = http.request(
        { host: ip1, port: host.port, localAddress: ip2, method: req.method, path: req.url, headers: req.headers },
        (ures) => {
          res.writeHead(ures.statusCode, ures.headers);
          ures.on('data', (c) => {
            if (!(silent && req.url.startsWith('/ui/events'))) res.write(c);
          });
          ures.on('end', () => res.end());
        },
      );
      up.on('error', () => res.destroy());
      req.pipe(up);
    });
    await new Promise((r) => relay.listen(0, ip2, r));
    t.after(() => {
      relay.closeAllConnections();
      relay.close();
    });
    const page = await guestPage('http://' + ip2 + ':' + relay.address().port + '/');
    await page.waitForFunction(() => !document.querySelector('#conn').classList.contains('off'));
    await page.waitForFunction(() => G.handoff !== '');
    // The notice is recorded as it shows: the page may move away right after.
    const seen = [];
    await page.exposeFunction('__lostNotice', (text, dotOff) => seen.push([Date.now(), text, dotOff]));
    await page.evaluate(() => {
      const el = document.querySelector('#netLost');
      new MutationObserver(() => {
        if (!el.classList.contains('hidden'))
          window.__lostNotice(el.textContent, document.querySelector('#conn').classList.contains('off'));
      }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    const from = Date.now();
    silent = true;
    await page.waitForURL(at(ip1), { timeout: 50000 });
    assert.ok(seen.length > 0, 'the lost notice showed before the move');
    const [when, lost, dotOff] = seen[0];
    assert.equal(dotOff, true, 'the connection dot is off');
    assert.ok(when - from >= 15000, 'lost only after the silence: ' + (when - from) + ' ms');
    assert.match(lost, /^Mất kết nối tới máy chủ — đang thử đường khác: .*198\.18\.7\.1.*…$/);
    // Signed in at the new address: the guest page, not the login page.
    await page.waitForFunction(() => document.title === 'Cuebolt · Thay file');
    await page.locator('#gMachines .mach').first().waitFor();
    await page.waitForFunction(() => !document.querySelector('#conn').classList.contains('off'));
    await noBrowserDialogs(page);
  });

  await t.test('a move while a send is on: it waits for its own address a while, then says the send was not made', async () => {
    const page = await guestPage(at(ip1));
    await page.waitForFunction(() => G.handoff !== '' && document.querySelectorAll('#sendTo input:checked').length === 1);
    await page.route((u) => u.pathname === '/ui/upload', () => {});
    await page.evaluate((b) => {
      window.__send = sendByNumber([new File([new Uint8Array(b)], '7.3 Dở.mov', { type: 'video/quicktime' })]);
    }, MOVIE);
    await page.click('#modal[open] [data-ans="1"]');
    await page.waitForFunction(() => document.querySelectorAll('#gUpload .upone').length === 1);
    // Lost for 5 s: the page stays, says what it waits for, and keeps the send.
    await page.evaluate(() => {
      LIVE.es.close();
      LIVE.es = null;
      LIVE.lostSince = Date.now() - 5000;
      setConn(false);
    });
    await page.waitForFunction(() => /Đang gửi dở 7\.3 Dở\.mov/.test(document.querySelector('#netLost').textContent), null, { timeout: 8000 });
    assert.equal(new URL(page.url()).hostname, ip1);
    // Lost for long: it moves, and the page there says plainly the send was not made.
    await page.evaluate(() => (LIVE.lostSince = Date.now() - 25000));
    await page.waitForURL((u) => u.hostname === ip2, { timeout: 15000 });
    await page.waitForFunction(() => document.title === 'Cuebolt · Thay file');
    assert.equal(await noticeFor(page, '⚠'), '⚠ Đã đổi sang đường ' + ip2 + ' khi đang gửi dở: 7.3 Dở.mov — lần gửi đó CHƯA tới máy chủ. Hãy gửi lại.');
    assert.equal(new URL(page.url()).hash, '');
    await noBrowserDialogs(page);
  });

  await t.test('a stream refused 401 on its reconnect leads to the login page', async () => {
    // A relay on the second address that can drop every connection, as a pulled cable does.
    let down = false;
    const relay = http.createServer((req, res) => {
      if (down) return req.socket.destroy();
      const up = http.request(
        { host: ip1, port: host.port, localAddress: ip2, method: req.method, path: req.url, headers: req.headers },
        (ures) => {
          res.writeHead(ures.statusCode, ures.headers);
          ures.pipe(res);
        },
      );
      up.on('error', () => res.destroy());
      req.pipe(up);
    });
    await new Promise((r) => relay.listen(0, ip2, r));
    try {
      const page = await guestPage('http://' + ip2 + ':' + relay.address().port + '/');
      await page.waitForFunction(() => !document.querySelector('#conn').classList.contains('off'));
      // The link goes down; the page knows no other address to move to.
      down = true;
      relay.closeAllConnections();
      await page.waitForFunction(() => document.querySelector('#conn').classList.contains('off'));
      // No deck poll meanwhile (a hidden page, or a machine without a live
      // deck): only the stream can tell.
      await page.evaluate(() => {
        G.host.addrs = G.host.addrs.filter((a) => a.ip === location.hostname);
        LD.pauseUntil = Infinity;
      });
      // The guest password is set anew meanwhile; then the link comes back and
      // the stream's own retry is refused.
      await host.op('/ui/password', { kind: 'guest', password: 'khach-5678' });
      down = false;
      await page.locator('#pw').waitFor({ timeout: 30000 });
      await noBrowserDialogs(page);
    } finally {
      await host.op('/ui/password', { kind: 'guest', password: PASS });
      relay.closeAllConnections();
      relay.close();
    }
  });

  await t.test('the page fits a phone, a tablet and a desktop', async () => {
    fs.mkdirSync(rig.SHOTS, { recursive: true });
    for (const width of [390, 900, 1400]) {
      for (const mode of ['song', 'grid']) {
        const page = await guestPage(at(ip1), { viewport: { width, height: 900 } });
        await page.click(`[data-mode=${mode}]`);
        await page.locator(mode === 'grid' ? '.gcell' : '.card').first().waitFor();
        // The live deck has answered once: sources and the realtime mark show.
        await page.waitForFunction(() => LD.st.live, null, { timeout: 15000 });
        await page.waitForTimeout(300);
        // Grid cells out of view are not painted: on a narrow window the grid is
        // brought into view for the picture.
        await page.evaluate((w) => {
          if (w < 900 && document.querySelector('.dgrid')) document.querySelector('#slotGrid').scrollIntoView({ block: 'center' });
          else window.scrollTo(0, 0);
        }, width);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        // Nothing reaches past the window's width (the grid scrolls inside its box).
        const over = await page.evaluate(() => {
          const w = document.documentElement.clientWidth;
          return Array.from(document.querySelectorAll('body *'))
            .filter((e) => !e.closest('.dgrid-scroll, dialog') && e.getBoundingClientRect().right > w + 1)
            .map((e) => e.tagName + '.' + e.className);
        });
        assert.deepEqual(over, [], width + ' ' + mode);
        await page.screenshot({ path: path.join(rig.SHOTS, `guest-${mode}-${width}.png`), fullPage: true });
        await noBrowserDialogs(page);
      }
    }
  });

  for (const ctx of contexts) await ctx.close().catch(() => {});
});
