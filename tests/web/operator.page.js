// The operator page in a browser on the machine of a node (A, with a fake
// Resolume) that has a second node (B) as a manual peer: the state and the event
// stream, single-cell updates, the jobs list with its item and job commands, the
// choose dialog, a stream answered with an error, and the layouts at four widths.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rig = require('./rig.js');
const { dxvMovie } = require('./movies.js');

const SHOTS = '/tmp/op-shots';

// Twenty numbered clips on layer 1 of A, and three clips sharing the number 30
// under different names (the file "30 Finale.mov" cannot choose by itself). The
// old files exist in `dir`, so that an undo can put them back.
function showA(dir) {
  const clip = (name) => {
    const p = path.join(dir, name + '.mov');
    fs.writeFileSync(p, Buffer.from(dxvMovie()));
    return { path: p, name };
  };
  const clips = [];
  for (let i = 1; i <= 20; i++) clips.push(clip(i + '.1 Clip ' + i));
  const other = [clip('30 Sky'), clip('30 Sea'), clip('30 Sand'), {}];
  // Two clips on screen, and one a non-DXV file is held for.
  const live = [Object.assign(clip('40 Live'), { connected: 'Connected' }), Object.assign(clip('41 Live'), { connected: 'Connected' }), clip('50 Hold')];
  return { layers: [{ name: 'Songs', clips }, { name: 'Ends', clips: other }, { name: 'Live', clips: live }] };
}
const SHOW_B = { layers: [{ name: 'B', clips: [{ path: '/media/1.1 Clip 1.mov', name: '1.1 Clip 1' }, {}] }] };

test('operator page', async (t) => {
  const oldDir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-op-old-'));
  // Each knows the other by address: B answers A's offers and reports back.
  const { fakeA, fakeB, nodeA, nodeB, browser, aId, bId } = await rig.startPair(t, {
    showA: showA(oldDir),
    showB: SHOW_B,
    guestA: !rig.NO_GUEST,
  });
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-op-src-'));
  t.after(() => {
    fs.rmSync(src, { recursive: true, force: true });
    fs.rmSync(oldDir, { recursive: true, force: true });
  });
  await rig.until('B seen by A', async () => {
    const st = await nodeA.op('/ui/state');
    return (st.peers || []).some((p) => p.id === bId && p.online !== false);
  }, 60000);

  const ctx = await rig.newContext(browser);
  await ctx.addInitScript(() => {
    // Runs `fn` with the nodes' own messages held back (replayed after), once the
    // renders they already asked for are done: a job message rightly redraws its
    // card, and one arriving mid-check must not be taken for the check's doing.
    window.__streamHeld = async (fn) => {
      const es = LIVE.es;
      const feed = es.onmessage;
      const held = [];
      es.onmessage = (ev) => held.push(ev);
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      try {
        await frame();
        await frame();
        return await fn(frame);
      } finally {
        es.onmessage = feed;
        for (const ev of held) feed(ev);
      }
    };
  });
  const { page, posts, clean } = await rig.watchedPage(ctx);
  // State loads still on their way: a late answer redraws the tick rows with
  // what the node held when it was asked.
  let statesOut = 0;
  const isState = (r) => /\/ui\/state$/.test(new URL(r.url()).pathname);
  page.on('request', (r) => isState(r) && statesOut++);
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => isState(r) && statesOut--);
  const stateLoads = () => page.evaluate(() => performance.getEntriesByType('resource').filter((e) => /\/ui\/state$/.test(e.name)).length);

  await page.goto(nodeA.base + '/');
  await page.waitForFunction(() => S.connected && S.status);

  // Sends a job of files written here, from A to the given targets.
  async function sendJob(names, targets, label) {
    const paths = names.map((n) => {
      const p = path.join(src, n);
      // A trailing free box: new content, not the clip's old file.
      fs.writeFileSync(p, Buffer.concat([Buffer.from(dxvMovie()), Buffer.from([0, 0, 0, 12, 0x66, 0x72, 0x65, 0x65, 1, 2, 3, 4])]));
      return p;
    });
    const before = new Set((await nodeA.op('/ui/state')).jobs.map((j) => j.job.id));
    await nodeA.op('/ui/job', { paths, label, targets, self: targets.includes(aId), approved: true });
    return rig.until('the job ' + label, async () => {
      const jv = (await nodeA.op('/ui/state')).jobs.find((j) => !before.has(j.job.id));
      return jv && jv.job.id;
    });
  }
  const phaseOn = (job, node, idx) =>
    page.evaluate(([j, n, i]) => {
      const jv = S.jobs.get(j);
      const it = jv && jv.states && jv.states[n] && jv.states[n][i];
      return (it && it.phase) || '';
    }, [job, node, idx]);

  await t.test('the shell: top bar, tabs, one state load per opening, no log-out on a local page', async () => {
    // The stream's first message can fill the page before the state load ends, and
    // a load is listed only once its answer is in: wait for it, then count.
    await rig.until('the state load listed', async () => (await stateLoads()) >= 1);
    assert.equal(await stateLoads(), 1);
    assert.match(await page.textContent('#selfChip'), /^Máy A · /);
    assert.match(await page.getAttribute('#selfChip', 'title'), new RegExp('^Mã máy ' + aId + ' · cổng ' + nodeA.port + ' · nhóm "'));
    await page.waitForFunction(() => /layer/.test(document.querySelector('#resPill').textContent));
    assert.equal(await page.getAttribute('#conn', 'title'), 'Đã kết nối dịch vụ Cuebolt');
    assert.equal(await page.isVisible('#logoutBtn'), false);
    assert.equal(await page.textContent('#shareBtn'), 'Chia sẻ cho máy khác');
    const tabs = await page.$$eval('#tabs [data-tab]', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(tabs, ['Gửi file', 'Clip theo bài / vị trí', 'Lịch sử thay', 'Cài đặt', 'Nhật ký']);
    for (const [tab, view] of [['hist', '#v-hist'], ['logs', '#v-logs'], ['send', '#v-send']]) {
      await page.click('#tabs [data-tab="' + tab + '"]');
      const shown = await page.$$eval('.view', (vs) => vs.filter((v) => getComputedStyle(v).display !== 'none').map((v) => '#' + v.id));
      assert.deepEqual(shown, [view]);
    }
    assert.equal(await page.isVisible('#jobsEmpty'), true);
  });

  let big;
  await t.test('a job of 20 files: 8 rows, then all; item updates touch only their cell and head', async () => {
    const names = [];
    for (let i = 1; i <= 20; i++) names.push(i + '.1 Clip ' + i + '.mov');
    big = await sendJob(names, [aId, bId], 'Hai mươi file');
    await page.locator('#job-' + big).waitFor();
    assert.equal(await page.locator('#job-' + big + ' tr.frow').count(), 8);
    assert.equal(await page.textContent('#job-' + big + ' [data-more]'), 'Hiện thêm 12 file');
    await page.click('#job-' + big + ' [data-more]');
    assert.equal(await page.locator('#job-' + big + ' tr.frow').count(), 20);
    assert.equal(await page.locator('#job-' + big + ' [data-more]').count(), 0);
    // Head: "Máy A (máy này)" and B.
    const heads = await page.$$eval('#job-' + big + ' thead th', (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(heads.slice(0, 1), ['File']);
    assert.ok(heads.includes('Máy A (máy này)'), heads.join('|'));

    // A mutation observer over the list while a synthetic item update arrives
    // through the same handler the stream feeds.
    const touched = await page.evaluate((job) => __streamHeld(async (frame) => {
      const seen = new Set();
      const list = document.querySelector('#jobs');
      const mo = new MutationObserver((ms) => {
        for (const m of ms) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          // A bar inside a cell is the cell's.
          const owner = el.closest('[id^="c-"]') || el.closest('[id^="sum-"], [id^="act-"], [id^="pct-"], [id^="bar-"], .pbar');
          seen.add(owner ? (owner.id || 'pbar:' + (owner.querySelector('[id]') || {}).id) : 'OTHER:' + el.tagName + '.' + el.className);
        }
      });
      mo.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
      const jv = S.jobs.get(job);
      const node = jv.job.targets[1].id;
      const cardBefore = document.getElementById('job-' + job);
      onMsg({ t: 'items', items: [{ job, node, idx: 3, item: { phase: 'error', msg: 'hỏng <b>x</b>', seq: 999999, at: Date.now() } }] });
      await frame();
      mo.disconnect();
      return {
        seen: Array.from(seen),
        sameCard: cardBefore === document.getElementById('job-' + job),
        cell: document.getElementById('c-' + job + '-' + node + '-3').textContent,
      };
    }), big);
    assert.equal(touched.sameCard, true);
    assert.ok(touched.seen.length > 0);
    for (const s of touched.seen) assert.match(s, new RegExp('^(c-' + big + '-' + bId + '-3|sum-' + big + '|act-' + big + '|pct-' + big + '|bar-' + big + '|pbar:bar-' + big + ')$'), s);
    assert.match(touched.cell, /Lỗi.*hỏng <b>x<\/b>.*Thử lại/);
    // An item of a job the page does not hold changes nothing.
    const same = await page.evaluate(() => __streamHeld(async (frame) => {
      const before = document.querySelector('#jobs').innerHTML;
      onMsg({ t: 'items', items: [{ job: 'nope', node: 'x', idx: 0, item: { phase: 'done' } }] });
      onMsg({ t: 'ping' });
      await frame();
      return before === document.querySelector('#jobs').innerHTML;
    }));
    assert.equal(same, true);
    // The real state comes back with the next update of that item or a reload.
    await page.evaluate(() => loadState());
  });

  await t.test('machine news that changes no name leaves the cards alone; a new name reaches them', async () => {
    // Status and machine messages come every few seconds with a new free space or
    // round trip: a list of cards drawn again for each would cost every page that
    // holds many jobs a redraw it does not need. A job whose targets carry no name
    // shows the machine's own.
    const r = await page.evaluate((b) => __streamHeld(async (frame) => {
      onMsg({ t: 'job', job: { job: { id: 'noname', created: Date.now(), label: 'n', files: [{ name: '1.1 a.mov', size: 5 }],
        targets: [{ id: b }], origin: { id: S.status.id } }, states: {} } });
      await frame();
      const list = document.querySelector('#jobs');
      let changes = 0;
      const mo = new MutationObserver((ms) => (changes += ms.length));
      mo.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
      const st = S.status;
      const peers = S.peers;
      onMsg({ t: 'status', status: Object.assign({}, st, { free: (st.free || 0) + 4096 }) });
      onMsg({ t: 'peers', peers: peers.map((p) => Object.assign({}, p, { rtt: (p.rtt || 0) + 1 })), manual: S.manual });
      await frame();
      mo.disconnect();
      const heads = () => Array.from(document.querySelectorAll('#job-noname thead th')).map((th) => th.textContent);
      const before = heads();
      onMsg({ t: 'peers', peers: peers.map((p) => (p.id === b ? Object.assign({}, p, { name: 'Máy <B> mới' }) : p)), manual: S.manual });
      await frame();
      const renamed = heads();
      onMsg({ t: 'peers', peers, manual: S.manual });
      await frame();
      return { changes, before, renamed };
    }), bId);
    assert.equal(r.changes, 0);
    assert.deepEqual(r.before, ['File', 'Máy B']);
    assert.deepEqual(r.renamed, ['File', 'Máy <B> mới']);
    await page.evaluate(() => loadState());
    await page.waitForFunction(() => !document.getElementById('job-noname'));
  });

  await t.test('item and job commands act on the real items', async () => {
    // Every file ends placed on A (its clips carry the numbers).
    await rig.until('the 20 files done on A', async () => {
      for (let i = 0; i < 20; i++) if ((await phaseOn(big, aId, i)) !== 'done') return false;
      return true;
    }, 90000);
    const cell0 = '#c-' + big + '-' + aId + '-0';
    await page.waitForFunction((s) => /Đã thay/.test(document.querySelector(s).textContent), cell0);
    // Undo one cell: asked in the page, then the real item is undone.
    // The undo button of a cell shows while its row is hovered.
    await page.hover(cell0);
    await page.click(cell0 + ' [data-act="undo"]');
    await page.locator('#modal [data-ans="1"]').click();
    await rig.until('item 0 undone', async () => (await phaseOn(big, aId, 0)) === 'undone', 30000);
    // The old file is back in its clip.
    assert.ok(JSON.stringify(await fakeA.clip(1, 1)).includes(JSON.stringify(path.join(oldDir, '1.1 Clip 1.mov')).slice(1, -1)));
    // Retry from the error a cancel leaves: cancel the job, then see retry bring it back.
    const cmdBodies = () => posts.filter((p) => p.url === '/ui/cmd').map((p) => JSON.parse(p.body));
    posts.length = 0;
    await page.click('#act-' + big + ' [data-jact="undo"]');
    await page.locator('#modal [data-ans="1"]').click();
    await rig.until('undo posted to both targets', () => cmdBodies().length === 2);
    assert.deepEqual(cmdBodies().map((b) => [b.node, b.idx, b.action]).sort(), [[aId, -1, 'undo'], [bId, -1, 'undo']].sort());
    await rig.until('all A items undone', async () => {
      for (let i = 0; i < 20; i++) if ((await phaseOn(big, aId, i)) !== 'undone') return false;
      return true;
    }, 60000);
    // The history counts undone replacements and shows them faded, without undo.
    await page.click('#tabs [data-tab="hist"]');
    await page.waitForFunction(() => /lần thay/.test(document.querySelector('#histInfo').textContent));
    const faded = await page.$$eval('#histRows tr', (rows) => rows.map((r) => [r.className, !!r.querySelector('[data-hact="undo"]')]));
    assert.ok(faded.length >= 20);
    assert.ok(faded.every(([c, undo]) => c === 'undone' && !undo), JSON.stringify(faded.slice(0, 3)));
    await page.click('#tabs [data-tab="send"]');
    // Retry: an undone item goes again.
    posts.length = 0;
    await page.evaluate((job) => cmd(S.status.id, job, 4, 'retry'), big);
    await rig.until('item 4 placed again', async () => (await phaseOn(big, aId, 4)) === 'done', 60000);
  });

  await t.test('news that came while the state loaded is kept over the older answer', async () => {
    // The answer is made by the node, then held back until an item of a held job
    // and a new job have come by the stream: both are newer than the answer.
    let made, release;
    const answerMade = new Promise((r) => (made = r));
    const answerHeld = new Promise((r) => (release = r));
    await page.route('**/ui/state', async (route) => {
      const res = await route.fetch();
      made();
      await answerHeld;
      await route.fulfill({ response: res });
    });
    try {
      const loading = page.evaluate(() => loadState());
      await answerMade;
      const seq = await page.evaluate(([job, node]) => {
        const it = S.jobs.get(job).states[node][5];
        onMsg({ t: 'items', items: [{ job, node, idx: 5, item: Object.assign({}, it, { seq: it.seq + 1, phase: 'error', msg: 'tin mới hơn' }) }] });
        const late = JSON.parse(JSON.stringify(S.jobs.get(job)));
        late.job.id = 'late-job';
        onMsg({ t: 'job', job: late });
        return it.seq;
      }, [big, aId]);
      release();
      await loading;
      const kept = await page.evaluate(([job, node]) => {
        const it = S.jobs.get(job).states[node][5];
        return [it.seq, it.phase, S.jobs.has('late-job')];
      }, [big, aId]);
      assert.deepEqual(kept, [seq + 1, 'error', true]);
      await page.waitForFunction((s) => /tin mới hơn/.test(document.querySelector(s).textContent), '#c-' + big + '-' + aId + '-5');
    } finally {
      release();
      await page.unroute('**/ui/state');
    }
    // A load with no news meanwhile takes the node's state whole again.
    await page.evaluate(() => loadState());
    const back = await page.evaluate(([job, node]) => [S.jobs.get(job).states[node][5].phase, S.jobs.has('late-job')], [big, aId]);
    assert.deepEqual(back, ['undone', false]);
  });

  await t.test('the choose dialog offers all three clips and posts their keys', async () => {
    const job = await sendJob(['30 Finale.mov'], [aId], 'Ba ứng viên');
    const cell = '#c-' + job + '-' + aId + '-0';
    await page.locator(cell + ' [data-act="pick"]').waitFor({ timeout: 60000 });
    await page.click(cell + ' [data-act="pick"]');
    assert.equal(await page.locator('#modal .cand').count(), 3);
    assert.equal(await page.textContent('#modal [data-all]'), 'Thay tất cả 3 clip');
    const keys = await page.evaluate((j) => S.jobs.get(j).states[S.status.id][0].cands.map((c) => c.key || c.path), job);
    posts.length = 0;
    await page.click('#modal [data-all]');
    await page.locator('#modal [data-ans="1"]').click();
    await rig.until('choose posted', () => posts.some((p) => p.url === '/ui/cmd'));
    const body = JSON.parse(posts.find((p) => p.url === '/ui/cmd').body);
    assert.equal(body.action, 'choose');
    assert.equal(body.arg, 'keys:' + keys.join('\n'));
    await rig.until('placed into three clips', async () => (await phaseOn(job, aId, 0)) === 'done', 60000);
    for (const c of [1, 2, 3]) assert.match(JSON.stringify(await fakeA.clip(2, c)), /30 Finale/);
  });

  await t.test('apply, force and cancel act on the real items', async () => {
    const cellOf = (job, i) => '#c-' + job + '-' + aId + '-' + i;
    // Two clips on screen: the items wait for them to go off air.
    const live = await sendJob(['40 Live.mov', '41 Live.mov'], [aId], 'Đang phát');
    for (const i of [0, 1]) await page.locator(cellOf(live, i) + ' [data-act="force"]').waitFor({ timeout: 60000 });
    await page.click(cellOf(live, 0) + ' [data-act="force"]');
    await page.locator('#modal [data-ans="1"]').click();
    await rig.until('the forced item placed', async () => (await phaseOn(live, aId, 0)) === 'done', 30000);
    const forced = JSON.stringify(await fakeA.clip(3, 1));
    assert.ok(/40 Live/.test(forced) && !forced.includes(JSON.stringify(oldDir).slice(1, -1)), forced.slice(0, 300));
    // The other one is cancelled from its job card: the clip keeps its old file.
    await page.click('#act-' + live + ' [data-jact="cancel"]');
    // The question is about cancelling: its answers say what each does.
    assert.deepEqual(await page.$$eval('#modal[open] [data-ans]', (bs) => bs.map((b) => b.textContent)), ['Không huỷ', 'Huỷ lần gửi']);
    await page.locator('#modal [data-ans="1"]').click();
    await rig.until('the waiting item cancelled', async () => (await phaseOn(live, aId, 1)) === 'cancelled', 30000);
    assert.ok(JSON.stringify(await fakeA.clip(3, 2)).includes(JSON.stringify(path.join(oldDir, '41 Live.mov')).slice(1, -1)));

    // A file that is no DXV, sent without approval, is held until "Áp dụng".
    const p = path.join(src, '50 Hold.mp4');
    fs.writeFileSync(p, Buffer.from(require('./movies.js').dxvCases().find((c) => c[0] === 'h264.mp4')[1]));
    const before = new Set((await nodeA.op('/ui/state')).jobs.map((j) => j.job.id));
    await nodeA.op('/ui/job', { paths: [p], label: 'Giữ lại', targets: [aId], self: true, approved: false });
    const held = await rig.until('the held job', async () => {
      const jv = (await nodeA.op('/ui/state')).jobs.find((j) => !before.has(j.job.id));
      return jv && jv.job.id;
    });
    await page.locator(cellOf(held, 0) + ' [data-act="apply"]').waitFor({ timeout: 60000 });
    assert.equal(await phaseOn(held, aId, 0), 'ready');
    assert.match(await page.textContent(cellOf(held, 0)), /DXV/);
    const oldHold = JSON.stringify(path.join(oldDir, '50 Hold.mov')).slice(1, -1);
    assert.ok(JSON.stringify(await fakeA.clip(3, 3)).includes(oldHold));
    // A held file that differs from the old one is asked about once more.
    const differs = await page.evaluate((j) => !!S.jobs.get(j).states[S.status.id][0].diff, held);
    await page.click(cellOf(held, 0) + ' [data-act="apply"]');
    if (differs) await page.locator('#modal [data-ans="1"]').click();
    await rig.until('the held file placed', async () => (await phaseOn(held, aId, 0)) === 'done', 30000);
    const placed = JSON.stringify(await fakeA.clip(3, 3));
    assert.ok(!placed.includes(oldHold) && /50 Hold/.test(placed), placed.slice(0, 300));
  });

  await t.test('a refused delete shows the node\'s reason and keeps the job', async () => {
    // A job whose item is still running on this node cannot be deleted.
    await page.route('**/ui/job/delete', (r) =>
      r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: 'job đang chạy, huỷ trước khi xoá' }) }),
    );
    await page.evaluate((j) => jobAction('delete', j), big);
    await page.waitForFunction(() => /job đang chạy, huỷ trước khi xoá/.test(document.querySelector('#notice').textContent));
    assert.equal(await page.getAttribute('#notice', 'class'), 'notice err');
    assert.equal(await page.locator('#job-' + big).count(), 1);
    await page.unroute('**/ui/job/delete');
  });

  await t.test('a stream answered with an error reloads the state and reconnects', async () => {
    const loads = await stateLoads();
    let refused = 0;
    await page.route('**/ui/events', (r) => {
      if (refused++ < 2) return r.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"x"}' });
      return r.continue();
    });
    // Drop the open stream: the browser's own retry meets the 401s.
    await page.evaluate(() => LIVE.es.close() || LIVE.es.onerror());
    await page.waitForFunction(() => !S.connected);
    await page.waitForFunction(() => S.connected, null, { timeout: 20000 });
    assert.ok(refused >= 3, 'stream opened again after the refusals: ' + refused);
    assert.ok((await stateLoads()) >= loads + 2);
    await page.unroute('**/ui/events');
  });

  await t.test('sending from the local page: ticks, warnings, a locked box, a path reaching B', async () => {
    const sendtos = () => posts.filter((p) => p.url === '/ui/sendto').map((p) => JSON.parse(p.body));
    const jobPosts = () => posts.filter((p) => p.url === '/ui/job').length;
    await page.waitForFunction((b) => !!document.querySelector('#sendTo input[data-id="' + b + '"]'), bId);
    await page.waitForFunction(() => S.connected);
    await rig.until('no state load on its way', () => statesOut === 0);
    // Clicks until the node holds the untick and the box shows it.
    const untick = async (sel, took) => {
      await rig.until('the untick of ' + sel, async () => {
        const box = page.locator(sel);
        if (await box.isChecked()) await box.click();
        return took(await nodeA.op('/ui/state')) && !(await box.isChecked());
      });
    };
    const peerOff = (id) => (s) => (s.peers || []).some((p) => p.id === id && p.excluded);
    posts.length = 0;
    // Unticking this machine in both boxes.
    await untick('#sendTo input[data-id="' + aId + '"]', (s) => s.status.selfOff === true);
    await untick('#copyToApp input[data-id="' + aId + '"]', (s) => (s.status.copyOff || []).includes(aId));
    const distinct = [...new Set(sendtos().map((b) => JSON.stringify(b)))].map((b) => JSON.parse(b));
    assert.deepEqual(distinct, [{ box: 'drop', id: aId, on: false }, { box: 'copy', id: aId, on: false }], JSON.stringify(posts));
    // Nothing ticked: each box warns and posts nothing.
    await untick('#sendTo input[data-id="' + bId + '"]', peerOff(bId));
    await untick('#copyToApp input[data-id="' + bId + '"]', (s) => (s.status.copyOff || []).includes(bId));
    const file = path.join(src, '1.1 Clip 1.mov');
    await page.evaluate((f) => {
      window.__nativeCbtPick = () => window.__nativeCbtPicked([f]);
    }, file);
    for (const [btn, text] of [
      ['#pickFiles', 'Chưa tích máy nào ở “Thay trên” — tích máy cần thay clip rồi gửi lại.'],
      ['#copyFiles', 'Chưa tích máy nào ở “Lưu vào”.'],
    ]) {
      await page.click(btn);
      await page.waitForFunction((t) => document.querySelector('#notice').textContent === t, text);
      assert.equal(await page.getAttribute('#notice', 'class'), 'notice warn');
    }
    // "Tất cả" ticks every machine of the box again.
    posts.length = 0;
    await page.click('#sendTo [data-all-box="drop"]');
    await rig.until('sendto all', () => sendtos().some((b) => b.all === true && b.box === 'drop'));
    // A request seen leaving the page may not have reached the node yet. Until
    // the node took it, its state still shows this machine unticked, and the
    // untick below would take that for its own and click nothing; the late
    // "Tất cả" would then tick it again for good.
    await rig.until('the node took “Tất cả”', async () => {
      const s = await nodeA.op('/ui/state');
      return s.status.selfOff === false && !peerOff(bId)(s);
    });
    await untick('#sendTo input[data-id="' + aId + '"]', (s) => s.status.selfOff === true);
    await page.waitForFunction(() => S.status.selfOff === true && !document.querySelector('#sendTo input[data-id="' + S.status.id + '"]').checked);
    // A locked box refuses before anything is posted.
    await page.click('#drop [data-boxlock-btn]');
    await page.waitForFunction(() => !document.querySelector('#dropCover').classList.contains('hidden'));
    posts.length = 0;
    await page.evaluate(() => sendPaths(['/x/1.mov']));
    await page.waitForFunction(() => /đang khoá — bấm “Mở khoá” trên ô đó rồi gửi lại\./.test(document.querySelector('#notice').textContent));
    assert.equal(await page.textContent('#notice'), '🔒 Ô “Thả vào Resolume” đang khoá — bấm “Mở khoá” trên ô đó rồi gửi lại.');
    assert.equal(jobPosts(), 0);
    await page.click('#dropCover [data-boxlock="drop"]');
    await page.waitForFunction(() => document.querySelector('#dropCover').classList.contains('hidden'));
    // By path through the window bridge, to B only: placed in B's Resolume.
    // The node finds the file is not DXV: the page asks first, and a yes sends
    // the job approved.
    posts.length = 0;
    await page.click('#pickFiles');
    await page.locator('#modal h3', { hasText: '1 file không phải DXV .mov' }).waitFor();
    assert.equal(jobPosts(), 0);
    await page.click('#modal [data-ans="1"]');
    await rig.until('a job posted', () => jobPosts() === 1);
    const body = JSON.parse(posts.find((p) => p.url === '/ui/job').body);
    assert.deepEqual([body.paths, body.targets, body.self, body.approved], [[file], [bId], false, true]);
    await rig.until('the file placed on B', async () => JSON.stringify(await fakeB.clip(1, 1)).includes('/Media/1.1 Clip 1'), 60000);
    await page.evaluate(() => delete window.__nativeCbtPick);
  });

  await t.test('a tick the node has not answered yet stays as clicked while older news arrives', async () => {
    // Left by the test before: both machines unticked in the copy box, this one
    // unticked in the drop box.
    const box = page.locator('#copyToApp input[data-id="' + bId + '"]');
    await rig.until('B unticked in the copy box', async () => (await nodeA.op('/ui/state')).status.copyOff.includes(bId));
    await page.waitForFunction((b) => (S.status.copyOff || []).includes(b), bId);
    const held = [];
    await page.route('**/ui/sendto', (route) => held.push(route));
    await box.click();
    await rig.until('the tick held on its way', () => held.length === 1);
    // The node now sends news from before the tick: this machine ticked in the
    // drop box, B still unticked in the copy box.
    await nodeA.op('/ui/sendto', { box: 'drop', id: aId, on: true });
    await page.waitForFunction(() => S.status.selfOff === false);
    assert.equal(await box.isChecked(), true);
    await held[0].continue();
    await page.unroute('**/ui/sendto');
    await rig.until('the node took the tick', async () => !(await nodeA.op('/ui/state')).status.copyOff.includes(bId));
    assert.equal(await box.isChecked(), true);
    // As the next test expects: this machine unticked in the drop box again.
    await nodeA.op('/ui/sendto', { box: 'drop', id: aId, on: false });
    await page.waitForFunction(() => S.status.selfOff === true);
  });

  await t.test('sending by upload from a page on another machine', { skip: rig.NO_GUEST || false }, async () => {
    await nodeA.op('/ui/password', { kind: 'admin', password: 'quantri-99' });
    const rctx = await rig.newContext(browser);
    const rp = await rctx.newPage();
    const rerr = [];
    rp.on('pageerror', (e) => rerr.push(e.message));
    const base = 'http://' + rig.GUEST_IPS[0] + ':' + nodeA.port;
    await rp.goto(base + '/');
    await rp.locator('#pw').waitFor();
    await rp.fill('#pw', 'quantri-99');
    await rp.click('#go');
    await rp.waitForFunction(() => typeof S === 'object' && S.connected && S.status);
    assert.equal(await rp.isVisible('#logoutBtn'), true);
    // B is the only ticked machine of the drop box (A was unticked above).
    const chooser = rp.waitForEvent('filechooser');
    await rp.click('#pickFiles');
    const fc = await chooser;
    await fc.setFiles([{ name: '1.1 Remote.mov', mimeType: 'video/quicktime', buffer: Buffer.from(dxvMovie()) }]);
    // The node checks DXV only: the page asks before it uploads.
    await rp.locator('#modal h3', { hasText: '1 file không phải DXV .mov' }).waitFor();
    await rp.click('#modal [data-ans="1"]');
    await rig.until('placed on B from the upload', async () => JSON.stringify(await fakeB.clip(1, 1)).includes('1.1 Remote'), 30000).catch(async (e) => {
      await rp.screenshot({ path: '/tmp/op-shots/debug-remote.png' });
      throw e;
    });
    // Log-out goes back to the login page.
    await rp.click('#logoutBtn');
    await rp.locator('#pw').waitFor();
    assert.deepEqual(rerr, []);
    await rctx.close();
  });

  await t.test('a page left open: jobs pruned as the node prunes, a job message redraws what changed on its card, notes clear of buttons', async () => {
    // The preview of a file from the jobs list has no Resolume picture below it,
    // and does not promise one.
    await page.evaluate((j) => viewItem(S.jobs.get(j), S.status.id, 1), big);
    assert.equal(await page.locator('#modal[open] .cpic').count(), 0);
    for (const bad of await page.$$eval('#modal [data-bad]', (l) => l.map((e) => e.dataset.bad))) assert.doesNotMatch(bad, /bên dưới/);
    await page.click('#modal [data-close]');

    // 200 finished jobs through the stream: the page keeps the newest 60, as the
    // node does, and each message redraws its own card only.
    const r = await page.evaluate(() => __streamHeld(async (frame) => {
      // A job keeps the time it was made through its messages.
      const t0 = Date.now() + 1000;
      const job = (i, phase) => ({
        job: { id: 'syn' + i, created: t0 + i, label: 'x' + i, files: [{ name: i + '.1 A.mov', size: 5 }],
          targets: [{ id: S.status.id, name: 'A' }], origin: { id: S.status.id, name: 'A' } },
        states: { [S.status.id]: [{ phase, at: Date.now() }] },
      });
      for (let i = 0; i < 200; i++) onMsg({ t: 'job', job: job(i, 'done') });
      await frame();
      const cards = document.querySelectorAll('#jobs .jobcard').length;
      const kept = S.jobs.size;
      const mark = document.getElementById('job-syn150');
      // What the message changes in the list: the card it is drawn into, and
      // there the cell or head part (as the item test above names them).
      const seen = new Set();
      const mo = new MutationObserver((ms) => {
        for (const m of ms) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          // A card marked near or far from sight is not drawn again.
          if (m.type === 'attributes' && m.attributeName === 'class' && el.classList.contains('jobcard')) {
            const was = new Set((m.oldValue || '').split(/\s+/).filter(Boolean));
            const now = new Set(el.classList);
            const changed = [...was, ...now].filter((k) => was.has(k) !== now.has(k));
            if (changed.every((k) => k === 'far')) continue;
          }
          const card = el.closest('.jobcard');
          // A bar inside a cell is the cell's.
          const owner = el.closest('[id^="c-"]') || el.closest('[id^="sum-"], [id^="act-"], [id^="pct-"], [id^="bar-"], .pbar');
          seen.add((card ? card.id : 'LIST') + ' ' + (owner ? owner.id || 'pbar:' + (owner.querySelector('[id]') || {}).id : 'OTHER:' + el.tagName + '.' + el.className));
        }
      });
      mo.observe(document.querySelector('#jobs'), { subtree: true, childList: true, characterData: true, attributes: true, attributeOldValue: true });
      onMsg({ t: 'job', job: job(199, 'error') });
      await frame();
      mo.disconnect();
      return {
        kept, cards, newest: !!document.getElementById('job-syn199'), oldest: !!document.getElementById('job-syn139'),
        same: mark === document.getElementById('job-syn150'), seen: Array.from(seen).sort(),
        error: /Lỗi/.test(document.getElementById('job-syn199').textContent),
        order: document.querySelector('#jobs .jobcard').id,
      };
    }));
    // Its own card alone is redrawn, and in it only what the message changed: the
    // file's cell, the counts, the buttons and the bar.
    assert.ok(r.seen.length > 0);
    for (const s of r.seen) assert.match(s, /^job-syn199 (c-syn199-.+-0|sum-syn199|act-syn199|pct-syn199|bar-syn199|pbar:bar-syn199)$/, s);
    delete r.seen;
    assert.deepEqual(r, { kept: 60, cards: 60, newest: true, oldest: false, same: true, error: true, order: 'job-syn199' });

    // 130 running jobs, one of them arriving last: the page keeps 120 (running
    // jobs stay up to twice the count), newest first, the late one at its place
    // by age. A message of a job that still runs changes its own card alone; one
    // that ends a job takes its card out and leaves the others as they were.
    const run = await page.evaluate(() => __streamHeld(async (frame) => {
      const t0 = Date.now() + 5000;
      const job = (i, phases) => ({
        job: { id: 'run' + i, created: t0 + i, label: 'r' + i, files: phases.map((p, k) => ({ name: i + '.' + (k + 1) + ' A.mov', size: 5 })),
          targets: [{ id: S.status.id, name: 'A' }], origin: { id: S.status.id, name: 'A' } },
        states: { [S.status.id]: phases.map((phase) => ({ phase, done: 1, at: Date.now() })) },
      });
      const cards = () => Array.from(document.querySelectorAll('#jobs > *'), (c) => c.id);
      const byAge = () => Array.from(S.jobs.values()).sort((a, b) => b.job.created - a.job.created).map((jv) => 'job-' + jv.job.id);
      for (let i = 0; i < 130; i++) if (i !== 64) onMsg({ t: 'job', job: job(i, ['downloading', 'downloading']) });
      await frame();
      onMsg({ t: 'job', job: job(64, ['downloading', 'downloading']) });
      await frame();
      const held = S.jobs.size;
      // The drawing's own markers (comment nodes) stay fewer than the list's
      // elements: every style pass walks them, and cells drawn as lists of lists
      // leave more of them than elements.
      const count = (what) => {
        const w = document.createTreeWalker(document.querySelector('#jobs'), what);
        let n = 0;
        while (w.nextNode()) n++;
        return n;
      };
      const markers = count(NodeFilter.SHOW_COMMENT);
      const elements = count(NodeFilter.SHOW_ELEMENT);
      // Cards out of sight are left undrawn by the browser (their bars and chips
      // move on every running job), the card in sight is drawn.
      document.querySelector('#jobs > .jobcard').scrollIntoView();
      await frame();
      await frame();
      const drawn = (card) => card.querySelector('table').checkVisibility({ contentVisibilityAuto: true });
      const skipping = [drawn(document.querySelector('#jobs > .jobcard')), drawn(document.querySelector('#jobs > .jobcard:last-child'))];
      const ordered = JSON.stringify(cards()) === JSON.stringify(byAge());
      const late = cards().indexOf('job-run64') === cards().indexOf('job-run65') + 1;
      const before = cards();
      const seen = new Set();
      const mo = new MutationObserver((ms) => {
        for (const m of ms) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          // A card marked near or far from sight is not drawn again.
          if (m.type === 'attributes' && m.attributeName === 'class' && el.classList.contains('jobcard')) {
            const was = new Set((m.oldValue || '').split(/\s+/).filter(Boolean));
            const now = new Set(el.classList);
            const changed = [...was, ...now].filter((k) => was.has(k) !== now.has(k));
            if (changed.every((k) => k === 'far')) continue;
          }
          const card = el.closest('.jobcard');
          if (card) seen.add(card.id);
          else {
            // Of the list's own children only elements count (not a drawing's markers).
            const elems = (l) => Array.from(l).filter((n) => n.nodeType === 1);
            if (m.type !== 'childList' || elems(m.addedNodes).length || elems(m.removedNodes).length)
              seen.add((el.id || el.tagName) + ' -' + elems(m.removedNodes).map((n) => n.id).join(',') + ' +' + elems(m.addedNodes).length);
          }
        }
      });
      mo.observe(document.querySelector('#jobs'), { subtree: true, childList: true, characterData: true, attributes: true });
      const card100 = document.getElementById('job-run100');
      onMsg({ t: 'job', job: job(100, ['error', 'downloading']) });
      await frame();
      const still = Array.from(seen);
      seen.clear();
      onMsg({ t: 'job', job: job(90, ['done', 'done']) });
      await frame();
      mo.disconnect();
      const rest = JSON.stringify(cards()) === JSON.stringify(before.filter((id) => id !== 'job-run90'));
      // A card out of sight whose news brings six machines is fitted by the time
      // it has come into sight: its machines stack.
      const lastId = cards().pop();
      const wide = job(Number(lastId.slice('job-run'.length)), ['downloading', 'downloading']);
      wide.job.targets = [S.status.id, 'm1', 'm2', 'm3', 'm4', 'm5'].map((id, k) => ({ id, name: 'Máy ' + k }));
      onMsg({ t: 'job', job: wide });
      await frame();
      const last = document.getElementById(lastId);
      last.scrollIntoView();
      for (let k = 0; k < 10 && !last.classList.contains('stacked'); k++) await frame();
      return {
        held, markers, elements, skipping, ordered, late, still, same: card100 === document.getElementById('job-run100'), ended: Array.from(seen),
        rest, stacked: last.classList.contains('stacked'),
      };
    }));
    assert.ok(run.markers < run.elements, run.markers + ' markers, ' + run.elements + ' elements');
    delete run.markers;
    delete run.elements;
    assert.deepEqual(run, { held: 120, skipping: [true, false], ordered: true, late: true, still: ['job-run100'], same: true, ended: ['jobs -job-run90 +0'], rest: true, stacked: true });

    // Notes over the foot of the list: the last card's buttons scroll clear of them.
    try {
      await page.evaluate(() => {
        for (let i = 0; i < 5; i++) popNote('held', '⚠ Chờ “Áp dụng” trên Máy ' + i, ['1.1 a.mov → L1·C1', '1.2 b.mov → L1·C2', '1.3 c.mov', '1.4 d.mov']);
      });
      for (const w of [1400, 560]) {
        await page.setViewportSize({ width: w, height: 900 });
        const hit = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
          const view = document.querySelector('#v-send');
          const box = view.scrollHeight > view.clientHeight + 1 ? view : document.scrollingElement;
          box.scrollTop = box.scrollHeight;
          // The button lowest in the list (of those shown without a hover).
          const shown = (x) => {
            const cs = getComputedStyle(x);
            return x.getClientRects().length && cs.visibility === 'visible' && cs.pointerEvents !== 'none' && Number(cs.opacity) > 0;
          };
          const btns = Array.from(document.querySelectorAll('#jobs button')).filter(shown);
          const low = (x) => x.getBoundingClientRect().bottom;
          const b = btns.reduce((a, x) => (low(x) > low(a) ? x : a));
          const rc = b.getBoundingClientRect();
          const notes = document.querySelector('#notes').getBoundingClientRect();
          const where = () => b.textContent + ' at ' + Math.round(rc.top) + '–' + Math.round(rc.bottom) + ', notes from ' + Math.round(notes.top);
          // Scrolled to the end of the list, it has come clear above the notes.
          done(rc.bottom <= notes.top || rc.left >= notes.right ? 'ok' : where());
        }))));
        assert.equal(hit, 'ok', w + ' px');
        await page.screenshot({ path: path.join(SHOTS, 'notes-' + w + '.png') });
      }
    } finally {
      await page.setViewportSize({ width: 1400, height: 900 });
      await page.evaluate(() => document.querySelectorAll('#notes .note').forEach((n) => n.remove()));
      await page.evaluate(() => loadState());
      await page.locator('#job-' + big).waitFor();
    }
  });

  await t.test('layouts at four widths, without browser dialogs', async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const w of [1400, 1100, 900, 560]) {
      await page.setViewportSize({ width: w, height: 900 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: path.join(SHOTS, 'send-' + w + '.png') });
      // Nothing sticks out of the page sideways.
      const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      const wide = await page.evaluate(() =>
        Array.from(document.querySelectorAll('body *'))
          .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 && e.offsetParent)
          .slice(0, 4)
          .map((e) => e.tagName + '#' + e.id + '.' + e.className),
      );
      assert.ok(over <= 1, 'wider than the window at ' + w + ': ' + over + ' ' + wide.join(' '));
      if (w <= 560) {
        // A card is fitted to the width while it is in sight: the operator scrolls to it.
        await page.locator('#job-' + big).scrollIntoViewIfNeeded();
        await page.waitForFunction((id) => document.getElementById('job-' + id).classList.contains('stacked'), big,
          { timeout: 5000 });
      }
    }
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.$eval('#job-' + big, (c) => c.classList.contains('stacked')), false);
    await page.click('#tabs [data-tab="hist"]');
    for (const w of [1400, 900]) {
      await page.setViewportSize({ width: w, height: 900 });
      await page.screenshot({ path: path.join(SHOTS, 'hist-' + w + '.png') });
    }
    await clean();
  });
});
