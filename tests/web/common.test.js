// The shared page modules under Node.js, imported as a page imports them (no
// page needed until a function touches the document): numbers, stamps, progress,
// song titles, the ticks and the copy summary read as the node does.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const cases = require('./cases.js');
let C;
let names;
let songs;
let markup;
test.before(async () => {
  const page = await import(path.join(__dirname, 'page_modules.mjs'));
  markup = page.markup;
  C = await page.pageModules('lib/format.js', 'lib/files.js', 'lib/progress.js', 'lib/songs.js', 'views/widgets.js', 'views/upload.js', 'lib/jobs.js');
  const pageModules = page.pageModules;
  names = await pageModules('lib/names.js');
  songs = await pageModules('lib/songs.js');
});

test('formats', () => {
  for (const [n, text] of [[0, '0 B'], [1023, '1023 B'], [1536, '2 KB'], [1048576, '1.00 MB'],
    [5 * 1048576, '5.00 MB'], [15 * 1048576, '15.0 MB'], [3 * 1073741824, '3.00 GB'], [undefined, '']]) {
    assert.equal(C.bytes(n), text, String(n));
  }
  for (const [s, text] of [[0, ''], [-3, ''], [Infinity, ''], [NaN, ''], [12.4, 'còn 12 giây'],
    [125, 'còn 2 phút 5 giây'], [7260, 'còn 2 giờ 1 phút']]) {
    assert.equal(C.etaText(s), text, String(s));
  }
  assert.equal(C.rate(1048576, 0.25), '');
  assert.equal(C.rate(2097152, 2), '1.00 MB/s');
  const now = Date.now();
  assert.equal(C.ago(now + 5000), '0 giây trước');
  assert.equal(C.ago(now - 90 * 1000), '2 phút trước');
  assert.equal(C.ago(now - 5 * 3600 * 1000), '5 giờ trước');
  const t = new Date(2026, 2, 5, 9, 7, 3).getTime();
  assert.equal(C.fullTime(t), '09:07:03 · 05/03/2026');
  assert.equal(C.when(t), '05/03 09:07:03');
  assert.match(C.when(now), /^\d\d:\d\d:\d\d$/);
  assert.equal(C.kindLabel('wifi'), 'Wi\u2011Fi');
  assert.equal(C.kindLabel('nope'), 'Mạng');
  assert.equal(C.linkShort('direct'), 'Cáp');
  assert.equal(C.linkShort('local'), 'máy này');
  assert.match(C.batchStamp(), /^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/);
});

test('versions', () => {
  for (const [v, min, ok] of [['1.4.2', '1.4.3', false], ['1.4.3', '1.4.3', true], ['', '1.4.3', false],
    ['1.7', '1.7.0', true], ['1.10.0', '1.7.0', true], ['v1.7.1', '1.7.0', true], ['x1', '0.0.0', false],
    ['2', '1.9.9', true]]) {
    assert.equal(C.verAtLeast(v, min), ok, v + ' ≥ ' + min);
  }
});

test('item and send progress', () => {
  for (const [phase, done, size, pct] of cases.itemPct) {
    assert.equal(C.itemPct(phase ? { phase, done } : null, { size }), pct, `${phase} ${done}/${size}`);
  }
  for (const [view, pct, finished, kind, text] of cases.jobPct) {
    const p = C.jobPct(view);
    assert.equal(Math.round(p.pct * 100) / 100, pct);
    assert.equal(p.finished, finished);
    assert.equal(C.jobBarKind(p), kind);
    assert.equal(C.jobPctText(view), text);
  }
  assert.deepEqual(C.pbarLook({ phase: 'error' }, { size: 1 }), { kind: 'err', text: 'Lỗi', width: 100 });
  assert.deepEqual(C.pbarLook(null, { size: 1 }), { kind: 'run', text: '2%', width: 2 });
  assert.deepEqual(C.pbarLook({ phase: 'ready' }, {}), { kind: 'wait', text: '90%', width: 90 });
  assert.deepEqual(C.pbarLook({ phase: 'cancelled' }, {}), { kind: 'dim', text: '—', width: 100 });
  assert.deepEqual(C.phaseOf('strange'), ['strange', 'gray']);
});

test('a repaint asked for without pause still runs, once per wait', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let runs = 0;
  const ask = C.soon(() => runs++, 200);
  // Asked every 50 ms for a second, as item messages of a long send come.
  for (let ms = 0; ms < 1000; ms += 50) {
    ask();
    t.mock.timers.tick(50);
  }
  assert.equal(runs, 5);
  ask();
  ask();
  t.mock.timers.tick(200);
  assert.equal(runs, 6);
});

test('song titles, groups and search', () => {
  const rows = names.slotRows([
    { layer: 2, clip: 1, name: '5.2 Verse', path: 'D:/show/5. Hoa Sữa/5.2.mov', layerName: 'Layer 2' },
    { layer: 1, clip: 3, name: '5.1 Intro', path: 'D:/show/5. Hoa Sữa/5.1.mov', layerName: 'Nền' },
    // The first row of a layer names it.
    { layer: 1, clip: 1, name: '3 Mưa', path: 'D:/loose/3 Mưa.mov', layerName: 'Nền' },
    { layer: 1, clip: 2, name: 'Logo', path: 'D:/loose/logo.mov' },
  ]);
  songs.setSongNames({});
  assert.equal(C.songTitle('5', rows), 'Hoa Sữa', 'from the song folder');
  assert.equal(C.songTitle('3', rows), 'Mưa', 'from the clip named by the song number');
  songs.setSongNames({ 3: 'Cơn mưa' });
  assert.equal(C.songTitle('3', rows), 'Cơn mưa', 'the operator\u2019s name wins');
  songs.setSongNames({});
  const groups = C.songGroups(rows);
  assert.deepEqual(groups.map((g) => [g.key, g.title, g.rows.map((r) => r.name)]), [
    ['s3', 'Mưa', ['3 Mưa']],
    ['s5', 'Hoa Sữa', ['5.1 Intro', '5.2 Verse']],
    ['none', 'Clip không có số', ['Logo']],
  ]);
  assert.deepEqual(C.layerGroups(rows).map((g) => [g.key, g.title, g.rows.map((r) => r.clip)]), [
    ['L1', 'Nền', [1, 2, 3]],
    ['L2', '', [1]],
  ]);
  const verse = rows[0];
  for (const [q, hit] of [['bài 5', true], ['bai 5', true], ['l2·c1', true], ['l2 c1', true], ['l2 c9', false], ['5.2.mov', true],
    ['hoa sữa', true], ['nền', false], ['verse', true]]) {
    assert.equal(C.rowMatches(verse, q), hit, q);
  }
});

test('changed and pending cells from the job history', () => {
  const now = 10_000_000;
  const jv = (created, files, items) => ({ job: { created, files }, states: { m: items } });
  const f = { idx: 0, name: 'a.mov' };
  const pinned = { idx: 0, name: 'p.mov', pin: { layer: 4, clip: 4 } };
  const jobs = [
    jv(3, [f], [{ phase: 'undone', slots: ['L1·C1'], old: [{ pos: 'L1·C1' }], at: now }]),
    jv(1, [f], [{ phase: 'done', slots: ['L1·C1', 'L1·C2'], old: [{ pos: 'L1·C1' }, { pos: 'L1·C2' }], doneAt: now - 1000 }]),
    jv(2, [f], [{ phase: 'done', slots: ['L2·C1'], old: [{ pos: 'L2·C1' }], doneAt: now - 200000 }]),
    jv(4, [f], [{ phase: 'error', slots: ['L3·C1'], at: now - 999999 }]),
    jv(5, [pinned], [{ phase: 'same', at: now - 999999 }]),
    jv(6, [f], [{ phase: 'downloading', slots: ['L5·C5'], at: now }]),
    jv(7, [f], [null]),
  ];
  const { changed, pending } = C.slotJobs(jobs, 'm', now);
  assert.deepEqual(Object.keys(changed).sort(), ['L1·C2', 'L2·C1'], 'the undone cell shows no change');
  assert.deepEqual(Object.keys(pending).sort(), ['L1·C2', 'L3·C1', 'L4·C4', 'L5·C5'],
    'an old done leaves, an error and a pinned same stay, the undone one is over');
  assert.equal(C.slotLocked({ lockedSlots: ['L2C3', 'L5'] }, 2, 3), true);
  assert.equal(C.slotLocked({ lockedSlots: ['L2C3', 'L5'] }, 5, 9), true);
  assert.equal(C.slotLocked({ lockedSlots: ['L2C3', 'L5'] }, 2, 4), false);
  assert.equal(C.slotLocked({}, 1, 1), false);
});

test('copy summary groups by top folder and escapes names', () => {
  const files = [];
  for (let i = 0; i < 10; i++) files.push({ name: i + '.mov', size: 1024, relPath: 'F' + i + '/sub' });
  files.push({ name: 'x.mov', size: 2048, relPath: '' }, { name: 'y.mov', size: 1024, relPath: 'F0' });
  const lines = (sum) => Array.from(markup(C.copyLines(sum)).matchAll(/<div>(.*?)<\/div>/g), (m) => m[1]);
  const s = C.copySummary(files);
  assert.equal(s.total, 13 * 1024);
  const shown = lines(s);
  assert.equal(shown.length, 9);
  assert.equal(shown[0], '📁 <b>F0</b> — 2 file · 2 KB');
  assert.equal(shown[8], '… và 3 mục nữa');
  const evil = lines(C.copySummary([{ name: 'a', size: 1, relPath: '<img src=x onerror=alert(1)>/b' }, { name: 'b', size: 1 }]));
  assert.equal(evil[0], '📁 <b>&lt;img src=x onerror=alert(1)&gt;</b> — 1 file · 1 B');
  assert.equal(evil[1], '📄 file lẻ — 1 file · 1 B');
});

test('link pickers of the send boxes', () => {
  const lan = { kind: 'ethernet', ip: '10.0.0.2', up: true };
  const wifi = { kind: 'wifi', ip: '10.1.0.2', up: true };
  const tbDown = { kind: 'thunderbolt', ip: '169.254.1.2', up: false };
  // What a row offers: [fixed chips, link buttons as kind+state].
  const offered = (m) => {
    const html = markup(C.linkPicker(Object.assign({ id: 'm', name: 'M' }, m)));
    const fixed = Array.from(html.matchAll(/class="lchip fixed"[^>]*>([^<]*)</g), (x) => x[1]);
    const btns = Array.from(html.matchAll(/<button type="button" class="lchip([^"]*)"[^>]*data-lk="([^"]*)"/g),
      (x) => x[2] + x[1].replace(/ /g, '.'));
    return [fixed, btns];
  };
  for (const [what, m, want] of [
    ['a current node: every link up, the one in use marked', { ver: '1.7.0', links: [lan, wifi], link: 'wifi' }, [[], ['ethernet', 'wifi.on']]],
    ['a down link stays while it is in use', { ver: '1.8.2', links: [lan, tbDown], link: 'thunderbolt' }, [[], ['ethernet', 'thunderbolt.on.down']]],
    ['a down link not in use is left out', { ver: '1.8.2', links: [lan, tbDown], link: 'ethernet' }, [[], ['ethernet.on']]],
    ['an old node picks its own link', { ver: '1.6.0', links: [lan, wifi], link: 'wifi' }, [['tự chọn đường'], []]],
    ['an agentless machine is never too old', { al: true, ver: '', links: [lan], link: 'ethernet' }, [[], ['ethernet.on']]],
    ['the host: the link this device came in on', { via: { kind: 'wifi', ip: '10.1.0.1' }, links: [lan] }, [['Wi‑Fi'], []]],
    ['this machine itself', { self: true, links: [lan], ver: '1.8.0' }, [[], []]],
    ['no links', { ver: '1.8.0', links: [] }, [[], []]],
  ])
    assert.deepEqual(offered(m), want, what);
  // Names stay text in the ticks.
  const row = markup(C.machineChips('drop', [{ id: 'a"b', name: '<b>x</b>', on: true, why: 'offline', dis: true }]));
  assert.ok(row.includes('&lt;b&gt;x&lt;/b&gt;') && row.includes('data-id="a&quot;b"') && row.includes(' disabled'), row);
  assert.ok(!row.includes(' checked'), 'a machine that cannot be chosen is not ticked');
  // Re-routing offers every other link that is up.
  const jv = { job: { id: 'j', routes: { m: { kind: 'ethernet' } } } };
  assert.equal(C.routeOf(jv, 'm'), 'ethernet');
  assert.deepEqual(Array.from(markup(C.rerouteBtns(jv, 'm', [lan, wifi, tbDown])).matchAll(/data-reroute="([^"]*)"/g), (x) => x[1]), ['wifi']);
});
