// The pure functions of common.js under Node.js: the page script loads without a
// page, and reads names, numbers, stamps and progress as the node does.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const C = require(path.join(__dirname, '../../internal/node/web/assets/common.js'));
const cases = require('./cases.js');
const { dxvCases, otherFiles } = require('./movies.js');

test('text helpers', () => {
  assert.equal(C.esc(`<img src=x onerror="a('&')">`), '&lt;img src=x onerror=&quot;a(&#39;&amp;&#39;)&quot;&gt;');
  assert.equal(C.esc(undefined), '');
  assert.equal(C.esc(null), '');
  assert.equal(C.hashStr('abc'), '22ci');
  assert.equal(C.hashStr(''), '0');
  // Wraps as a signed 32-bit number and is read back unsigned.
  assert.equal(C.hashStr('a long clip name that overflows'), (() => {
    let h = 0;
    for (const ch of 'a long clip name that overflows') h = (h * 31 + ch.charCodeAt(0)) | 0;
    return (h >>> 0).toString(36);
  })());
  for (const [p, base, dir, rel] of [
    ['D:\\show\\5. SONG\\clip.mov', 'clip.mov', '5. SONG', 'D:/show/5. SONG'],
    ['/a//b/c.mov', 'c.mov', 'b', 'a/b'],
    ['clip.mov', 'clip.mov', '', ''],
  ]) {
    assert.equal(C.baseName(p), base, p);
    assert.equal(C.dirName(p), dir, p);
    assert.equal(C.relFolder(p), rel, p);
  }
  for (const [n, stem] of [['Song 1.5', 'Song 1.5'], ['clip.mov', 'clip'], ['a.longext', 'a.longext'],
    ['30.1', '30.1'], ['x.tar.gz', 'x.tar'], ['odd. mov', 'odd. mov']]) {
    assert.equal(C.stemOf(n), stem, n);
  }
  assert.equal(C.posOf(2, 14), 'L2·C14');
  assert.equal(C.thumbURL('n 1&', 1, 2, '/p', 'tok'), '/ui/thumb?node=n%201%26&layer=1&clip=2&v=' + C.hashStr('/p|tok'));
  assert.equal(C.mediaURL('n', 'D:\\a b.mov'), '/ui/media?node=n&path=D%3A%5Ca%20b.mov');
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

test('filters and versions', () => {
  const f = (name, relPath = '') => ({ name, relPath });
  assert.deepEqual(C.mediaOnly([f('a.MOV'), f('.b.mov'), f('c.txt'), f('d.flac')]).map((x) => x.name), ['a.MOV', 'd.flac']);
  for (const [n, junk] of [['', true], ['.DS_Store', true], ['~$x.doc', true], ['a.CBTPART', true], ['b.tmp', true],
    ['Thumbs.db', true], ['desktop.INI', true], ['clip.mov', false]]) {
    assert.equal(C.junkFile(n), junk, n);
  }
  assert.deepEqual(C.copyable([f('a.mov', 'x/y'), f('b.mov', 'x/.git'), f('c.tmp'), f('d.mov')]).map((x) => x.name),
    ['a.mov', 'd.mov']);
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
    assert.equal(C.jobPctHTML(view), text);
  }
  assert.equal(C.pbarHTML({ phase: 'error' }, { size: 1 }), '<div class="pbar err"><i style="width:100.0%"></i><span>Lỗi</span></div>');
  assert.equal(C.pbarHTML(null, { size: 1 }, true), '<div class="pbar run wide"><i style="width:2.0%"></i><span>2%</span></div>');
  assert.equal(C.pbarHTML({ phase: 'ready' }, {}), '<div class="pbar wait"><i style="width:90.0%"></i><span>90%</span></div>');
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

test('clip numbers, songs and show order', () => {
  for (const [name, pfx, song, rest] of cases.numbers) {
    assert.equal(C.prefixOf(name), pfx, 'prefixOf ' + name);
    assert.equal(C.folderSongOf(name), song, 'folderSongOf ' + name);
    assert.equal(C.restOf(name), rest, 'restOf ' + name);
  }
  assert.deepEqual([...cases.prefixOrder.input].sort(C.comparePrefix), cases.prefixOrder.sorted);
  assert.equal(C.comparePrefix('99999999999999999999', '100000000000000000000'), -1, 'numbers of any length');
  assert.ok(C.inSong('5.2', '5') && C.inSong('5', '5') && !C.inSong('52', '5') && !C.inSong('5', ''));
  const files = cases.showOrder.map(([name, relDir]) => ({ name, relDir })).reverse();
  assert.deepEqual(C.sortFiles(files).map((f) => f.name), cases.showOrder.map(([n]) => n));
  const rows = C.slotRows(cases.slotSongs.map(([name, p], i) => ({ layer: 1, clip: i + 1, name, path: p })));
  cases.slotSongs.forEach(([name, , pfx, song], i) => {
    assert.equal(rows[i].pfx, pfx, name);
    assert.equal(rows[i].song, song, name);
  });
});

test('song titles, groups and search', () => {
  const rows = C.slotRows([
    { layer: 2, clip: 1, name: '5.2 Verse', path: 'D:/show/5. Hoa Sữa/5.2.mov', layerName: 'Layer 2' },
    { layer: 1, clip: 3, name: '5.1 Intro', path: 'D:/show/5. Hoa Sữa/5.1.mov', layerName: 'Nền' },
    // The first row of a layer names it.
    { layer: 1, clip: 1, name: '3 Mưa', path: 'D:/loose/3 Mưa.mov', layerName: 'Nền' },
    { layer: 1, clip: 2, name: 'Logo', path: 'D:/loose/logo.mov' },
  ]);
  C.SONG_NAMES = {};
  assert.equal(C.songTitle('5', rows), 'Hoa Sữa', 'from the song folder');
  assert.equal(C.songTitle('3', rows), 'Mưa', 'from the clip named by the song number');
  C.SONG_NAMES = { 3: 'Cơn mưa' };
  assert.equal(C.songTitle('3', rows), 'Cơn mưa', 'the operator\u2019s name wins');
  C.SONG_NAMES = {};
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

test('name stamps', () => {
  for (const [name, stamp, stripped, stamped] of cases.stamps) {
    if (stripped) assert.equal(C.stripStamp(name), stripped, 'stripStamp ' + name);
    if (stamped) assert.equal(C.stampName(name, stamp), stamped, 'stampName ' + name);
  }
  assert.equal(C.stampFolder('SHOW 1.2', '1.1.2026 1h1p'), 'SHOW 1.2 1.1.2026 1h1p');
  assert.equal(C.stampFolder('SHOW 1.1.2025 3h3p', '1.1.2026 1h1p'), 'SHOW 1.1.2026 1h1p');
  assert.equal(C.stampFolder('SHOW', ''), 'SHOW');
  const s = '2.2.2026 2h2p';
  for (const [job, where] of [
    [{ folder: 'Gửi 1', files: [{ name: 'a.mov' }] }, '‹update›/Gửi 1'],
    [{ stamp: s, files: [{ name: 'a.mov', rel: 'SHOW/x' }, { name: 'b.mov', rel: 'SHOW' }] }, '‹update›/SHOW ' + s],
    [{ stamp: s, files: [{ name: 'a.mov' }] }, '‹update›/a ' + s + '.mov'],
    [{ stamp: s, files: [{ name: 'a.mov', rel: 'A' }, { name: 'b.mov', rel: 'B' }] }, '‹update›'],
    [{ stamp: s, files: [{ name: 'a.mov', rel: 'A' }, { name: 'b.mov' }] }, '‹update›'],
  ]) {
    assert.equal(C.copyWhere(job), where, JSON.stringify(job));
  }
});

test('DXV check on small synthetic files', async () => {
  for (const [name, bytes, codec, what] of dxvCases()) {
    assert.equal(await C.videoCodec(new Blob([bytes])), codec, name);
    const found = await C.notDXV([Object.assign(new Blob([bytes]), { name })]);
    assert.deepEqual(found, what ? [{ name, what }] : [], name);
  }
  for (const [name, what] of otherFiles) {
    assert.deepEqual(await C.notDXV([Object.assign(new Blob(['x']), { name })]), [{ name, what }], name);
  }
});

test('live deck model over full and delta views', () => {
  const st = C.newDeck('m1');
  const cell = (l, c, n, extra = {}) => Object.assign({ l, c, n, p: `D:/${n}.mov`, k: 'f', t: 't' + n }, extra);
  let r = C.deckApply(st, { version: 3, shape: 7, full: true, live: true, deck: 'Show', layers: ['A', 'B'],
    columns: ['1', '2'], cells: [cell(1, 1, 'a'), cell(2, 2, 'b')] });
  assert.equal(r.shapeChanged, true, 'a first grid');
  assert.equal(r.changed.length, 2);
  assert.deepEqual([st.version, st.shape, st.live, st.deck], [3, 7, true, 'Show']);
  // The same shape again: only differing cells, and removed cells with an empty kind.
  r = C.deckApply(st, { version: 4, shape: 7, full: true, live: true, layers: ['A', 'B'], columns: ['1', '2'],
    cells: [cell(1, 1, 'a'), cell(1, 2, 'c')] });
  assert.equal(r.shapeChanged, false);
  assert.deepEqual(r.changed.map((c) => [c.l, c.c, c.k]), [[1, 2, 'f'], [2, 2, '']]);
  r = C.deckApply(st, { version: 5, shape: 7, full: true, layers: ['A'], cells: [cell(1, 1, 'a', { on: true })] });
  assert.deepEqual(r.changed.map((c) => [c.l, c.c]), [[1, 1], [1, 2]], 'on air flips count');
  assert.equal(st.live, false);
  // A delta: an empty kind removes, others are stored, every listed cell counts.
  r = C.deckApply(st, { version: 6, shape: 7, full: false, live: true, cells: [{ l: 1, c: 1, k: '' }, cell(3, 1, 'z')] });
  assert.equal(r.shapeChanged, false);
  assert.equal(r.changed.length, 2);
  assert.deepEqual([...st.cells.keys()], ['3,1']);
  r = C.deckApply(st, { version: 7, shape: 8, full: true, layers: ['A'], cells: [cell(3, 1, 'z')] });
  assert.equal(r.shapeChanged, true, 'a composition change');
  assert.equal(r.changed.length, 0);

  const tok = C.deckTok(st, 'm1');
  assert.equal(tok(3, 1, ''), 'tz');
  assert.equal(tok(3, 1, 'D:/z.mov'), 'tz');
  assert.equal(tok(3, 1, 'D:/other.mov'), '');
  assert.equal(tok(1, 1, ''), '');
  assert.equal(C.deckTok(st, 'm2')(3, 1, ''), '');

  const ix = C.newDeck('m2');
  r = C.deckFromIndex(ix, { info: { layers: 3 }, slots: [{ layer: 1, clip: 4, name: 'x', path: 'D:/x.mov', live: true }] });
  assert.equal(r.shapeChanged, true);
  assert.deepEqual([ix.shape, ix.version, ix.live], [-1, 0, false]);
  assert.deepEqual(ix.layers, ['Layer 1', 'Layer 2', 'Layer 3']);
  assert.deepEqual(ix.columns, ['Column 1', 'Column 2', 'Column 3', 'Column 4']);
  assert.deepEqual(ix.cells.get('1,4'), { l: 1, c: 4, n: 'x', p: 'D:/x.mov', k: 'f', on: true });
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
  const s = C.copySummary(files);
  assert.equal(s.total, 13 * 1024);
  assert.equal(s.lines.length, 9);
  assert.equal(s.lines[0], '📁 <b>F0</b> — 2 file · 2 KB');
  assert.equal(s.lines[8], '… và 3 mục nữa');
  const evil = C.copySummary([{ name: 'a', size: 1, relPath: '<img src=x onerror=alert(1)>/b' }, { name: 'b', size: 1 }]);
  assert.equal(evil.lines[0], '📁 <b>&lt;img src=x onerror=alert(1)&gt;</b> — 1 file · 1 B');
  assert.equal(evil.lines[1], '📄 file lẻ — 1 file · 1 B');
});

test('link pickers of the send boxes', () => {
  const lan = { kind: 'ethernet', ip: '10.0.0.2', up: true };
  const wifi = { kind: 'wifi', ip: '10.1.0.2', up: true };
  const tbDown = { kind: 'thunderbolt', ip: '169.254.1.2', up: false };
  // What a row offers: [fixed chips, link buttons as kind+state].
  const offered = (m) => {
    const html = C.linkPicker(Object.assign({ id: 'm', name: 'M' }, m));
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
  const row = C.machineChips('drop', [{ id: 'a"b', name: '<b>x</b>', on: true, why: 'offline', dis: true }]);
  assert.ok(row.includes('&lt;b&gt;x&lt;/b&gt;') && row.includes('data-id="a&quot;b"') && row.includes(' disabled'), row);
  assert.ok(!row.includes(' checked'), 'a machine that cannot be chosen is not ticked');
  // Re-routing offers every other link that is up.
  const jv = { job: { id: 'j', routes: { m: { kind: 'ethernet' } } } };
  assert.equal(C.routeOf(jv, 'm'), 'ethernet');
  assert.deepEqual(Array.from(C.rerouteBtns(jv, 'm', [lan, wifi, tbDown]).matchAll(/data-reroute="([^"]*)"/g), (x) => x[1]), ['wifi']);
});
