// The pages' pure modules under Node.js, imported as the pages import them: text,
// the name rules, the DXV check and the live deck model read names, files and
// views as the node does.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import * as calls from '../../internal/node/web/assets/lib/calls.js';
import * as deck from '../../internal/node/web/assets/lib/deck.js';
import * as movie from '../../internal/node/web/assets/lib/movie.js';
import * as names from '../../internal/node/web/assets/lib/names.js';
import * as text from '../../internal/node/web/assets/lib/text.js';

const require = createRequire(import.meta.url);
const cases = require('./cases.js');
const { dxvCases, otherFiles } = require('./movies.js');
const C = Object.assign({}, text, names, movie, deck, calls);

test('text helpers', () => {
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

test('media and junk filters', () => {
  const f = (name, relPath = '') => ({ name, relPath });
  assert.deepEqual(C.mediaOnly([f('a.MOV'), f('.b.mov'), f('c.txt'), f('d.flac')]).map((x) => x.name), ['a.MOV', 'd.flac']);
  for (const [n, junk] of [['', true], ['.DS_Store', true], ['~$x.doc', true], ['a.CBTPART', true], ['b.tmp', true],
    ['Thumbs.db', true], ['desktop.INI', true], ['clip.mov', false]]) {
    assert.equal(C.junkFile(n), junk, n);
  }
  assert.deepEqual(C.copyable([f('a.mov', 'x/y'), f('b.mov', 'x/.git'), f('c.tmp'), f('d.mov')]).map((x) => x.name),
    ['a.mov', 'd.mov']);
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

test('page store: a subscriber hears only changes of what it reads', async () => {
  const { createStore } = await import('../../internal/node/web/assets/lib/store.js');
  const jobs = new Map([['j1', { id: 'j1' }]]);
  const store = createStore({ jobs, tab: 'send', query: '' });
  const heard = { jobs: [], pair: [] };
  const offJobs = store.subscribe((s) => s.jobs, (now, was) => heard.jobs.push([now, was]));
  store.subscribe([(s) => s.tab, (s) => s.query], (now) => heard.pair.push(now));

  store.set({ tab: 'send', jobs }); // the same values: no change at all
  const before = store.get();
  store.set({ query: 'a' });
  assert.notEqual(store.get(), before, 'a change makes a new state');
  assert.equal(before.query, '', 'the old state is left as it was');
  const next = new Map(jobs).set('j2', { id: 'j2' });
  store.update((s) => ({ jobs: s.jobs === jobs ? next : s.jobs }));
  store.set({ tab: 'hist' });
  assert.deepEqual(heard.jobs, [[next, jobs]]);
  assert.deepEqual(heard.pair, [['send', 'a'], ['hist', 'a']]);
  // A change in place is no change: parts are replaced, and the state cannot be written.
  assert.throws(() => { store.get().tab = 'x'; }, TypeError);

  offJobs();
  store.set({ jobs: new Map() });
  assert.equal(heard.jobs.length, 1);
  for (const bad of [null, undefined, 'tab', 3]) store.set(bad);
  assert.equal(store.get().tab, 'hist');
});

test('page store: subscribers that change the state or each other while told', async () => {
  const { createStore } = await import('../../internal/node/web/assets/lib/store.js');
  const store = createStore({ a: 0, b: 0 });
  const seen = [];
  // The first keeps b at twice a; the second must see that b, not the one before.
  store.subscribe((s) => s.a, (a) => store.set({ b: a * 2 }));
  store.subscribe((s) => s.b, (b) => seen.push(['b', b, store.get().a]));
  let offLate = null;
  store.subscribe((s) => s.a, () => offLate && offLate());
  offLate = store.subscribe((s) => s.a, () => seen.push(['late']));
  store.set({ a: 1 });
  store.set({ a: 2 });
  assert.deepEqual(seen, [['b', 2, 1], ['b', 4, 2]]);
});

test('jobs as a page holds them: items replaced without changing the job before', async () => {
  const J = await import('../../internal/node/web/assets/lib/jobs.js');
  const a = { phase: 'done', at: 5, doneAt: 7 };
  const b = { phase: 'downloading', at: 6 };
  const jv = { job: { id: 'j', files: [{ name: '1.1 x.mov' }, { name: '1.2 y.mov' }], targets: [{ id: 'n1' }, 'n2'] }, states: { n1: [a, b], n2: [] } };
  const frozen = JSON.stringify(jv);
  const next = J.withItem(jv, 'n1', 1, { phase: 'error', at: 9 });
  assert.equal(JSON.stringify(jv), frozen, 'the job before is left as it was');
  assert.equal(next.job, jv.job);
  assert.equal(next.states.n2, jv.states.n2, 'other machines share their lists');
  assert.equal(next.states.n1[0], a);
  assert.equal(J.itemAt(next, 'n1', 1).phase, 'error');
  // An item of a machine the job had no list for yet.
  assert.equal(J.withItem(jv, 'n3', 1, b).states.n3[1], b);

  assert.deepEqual(J.counts(next), { done: 1, err: 1, wait: 0, skip: 0, run: 2, undo: true, ready: false, active: false });
  assert.deepEqual(J.targetIds(jv.job), ['n1', 'n2']);
  // Replacements only (done or undone, with a time), newest first.
  const later = J.withItem(J.withItem(next, 'n2', 0, { phase: 'undone', at: 8 }), 'n2', 1, { phase: 'done' });
  assert.deepEqual(J.historyRows(new Map([['j', later]])).map((r) => [r.node, r.idx, r.t]), [['n2', 0, 8], ['n1', 0, 7]]);
});

test('jobs as a page holds them: the page keeps what the node keeps', async () => {
  const J = await import('../../internal/node/web/assets/lib/jobs.js');
  const job = (n, phase) => [
    'j' + n,
    { job: { id: 'j' + n, created: n, files: [{}], targets: [{ id: 'n' }] }, states: phase ? { n: [{ phase }] } : {} },
  ];
  // [jobs (created order, phase of the one item or none), keep, ids kept]
  const cases = [
    [['done', 'done'], 2, ['j0', 'j1']],
    [['done', 'done', 'done'], 2, ['j1', 'j2']],
    // An old job that still runs stays while the list is at most twice keep: a
    // newer finished one goes in its place.
    [['downloading', 'done', 'done'], 2, ['j0', 'j2']],
    [[null, 'done', 'done'], 2, ['j0', 'j2']],
    [['downloading', 'downloading', 'done', 'done', 'done'], 2, ['j1', 'j4']],
    [['downloading', 'downloading'], 1, ['j0', 'j1']],
    [['error', 'skip', 'cancelled', 'done'], 1, ['j3']],
  ];
  for (const [phases, keep, want] of cases) {
    const jobs = new Map(phases.map((ph, n) => job(n, ph)));
    const out = J.pruneJobs(jobs, keep);
    assert.deepEqual(Array.from(out.keys()).sort(), want, JSON.stringify(phases));
    assert.equal(jobs.size, phases.length, 'the map given is left as it was');
    if (want.length === phases.length) assert.equal(out, jobs, 'nothing let go: the same map');
    // The newest job put in by a message: the same jobs kept.
    const [id, jv] = job(phases.length - 1, phases[phases.length - 1]);
    const held = new Map(jobs);
    held.delete(id);
    assert.deepEqual(Array.from(J.withJob(held, jv, keep).keys()).sort(), want, 'put in: ' + JSON.stringify(phases));
    assert.equal(held.size, phases.length - 1, 'the map put into is left as it was');
  }
  // News of a held job: it takes its place, and once it has ended it goes like
  // any finished job; the map given is left as it was.
  const running = new Map([job(0, 'downloading'), job(1, 'done'), job(2, 'done')]);
  const ended = J.withJob(running, job(0, 'done')[1], 2);
  assert.deepEqual(Array.from(ended.keys()).sort(), ['j1', 'j2']);
  assert.deepEqual(Array.from(running.keys()), ['j0', 'j1', 'j2']);
  const still = J.withJob(running, job(0, 'error')[1], 3);
  assert.equal(still.get('j0').states.n[0].phase, 'error');
  assert.equal(running.get('j0').states.n[0].phase, 'downloading');
  assert.deepEqual(J.sortedJobs(new Map([job(1), job(3), job(2)])).map((jv) => jv.job.id), ['j3', 'j2', 'j1']);
});

// Each page asks for its one bundle (made at build time from its modules) and for
// no module of the page folder: a module found import by import costs a round of
// requests per level before the page can draw.
const PAGE_DIR = new URL('../../internal/node/web/assets/', import.meta.url).pathname;
test('each page names only its own bundle', () => {
  for (const [page, bundle] of [['index.html', '/app.js'], ['guest.html', '/guest.js'], ['login.html', '/login.js']]) {
    const html = fs.readFileSync(path.join(PAGE_DIR, page), 'utf8');
    const scripts = Array.from(html.matchAll(/<script\b[^>]*>/g), (m) => m[0]);
    assert.deepEqual(scripts, [`<script type="module" src="${bundle}">`], page);
    assert.doesNotMatch(html, /modulepreload|rel="preload"/, page);
  }
});
