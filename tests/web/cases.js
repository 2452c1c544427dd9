// Tables of cases for the pure functions of common.js. The same tables run under
// Node.js (common.test.js) and inside a real page in the browser
// (browser.test.js), so both engines must read names and numbers alike.
'use strict';

const MiB = 1048576;

// [phase, done bytes, file size, percent]
const itemPct = [
  [undefined, 0, 100, 0],
  ['queued', 0, 100, 2],
  ['offline', 0, 100, 2],
  ['locked', 0, 100, 2],
  ['noresolume', 0, 100, 2],
  ['matching', 0, 100, 8],
  ['downloading', 0, 100, 10],
  ['downloading', 50, 100, 45],
  ['downloading', 100, 100, 80],
  ['downloading', 5000, 100, 80],
  ['downloading', 1, 0, 80],
  ['verifying', 0, 100, 84],
  ['ready', 0, 100, 90],
  ['choose', 0, 100, 90],
  ['waitlive', 0, 100, 90],
  ['applying', 0, 100, 95],
  ['undoing', 0, 100, 95],
  ['done', 0, 100, 100],
  ['same', 0, 100, 100],
  ['skip', 0, 100, 100],
  ['error', 0, 100, 100],
  ['cancelled', 0, 100, 100],
  ['undone', 0, 100, 100],
  ['saved', 0, 100, 100],
  ['someday', 0, 100, 0],
];

// A job view of two files over the given targets' phases: {node: [phase per file]}.
function jobView(files, phases) {
  const targets = Object.keys(phases).map((id) => ({ id }));
  const states = {};
  for (const [id, list] of Object.entries(phases)) states[id] = list.map((p) => (p ? { phase: p } : null));
  return { job: { files, targets }, states };
}
const twoFiles = [{ idx: 0, size: 3 * MiB }, { idx: 1, size: MiB }];
// [view, pct, finished, bar kind, text]
const jobPct = [
  [jobView(twoFiles, { a: ['skip', 'skip'] }), 100, true, 'dim', 'Không có gì để thay'],
  [jobView(twoFiles, { a: ['done', 'error'] }), 100, true, 'err', 'Xong · 1 lỗi'],
  [jobView(twoFiles, { a: ['done', 'same'], b: ['saved', 'done'] }), 100, true, 'ok', '100% · Xong'],
  [jobView(twoFiles, { a: ['undone', 'skip'] }), 100, true, 'dim', 'Đã hoàn tác'],
  // Weighted by size: 3/4 of the bytes done, the rest queued (2 %).
  [jobView(twoFiles, { a: ['done', 'queued'] }), 75.5, false, '', '75%'],
  [jobView(twoFiles, { a: ['done', null] }), 75, false, '', '75%'],
  // A send with no targets has nothing left to do.
  [jobView(twoFiles, {}), 0, true, 'dim', 'Không có gì để thay'],
];

// [name, prefixOf, folderSongOf, restOf]
const numbers = [
  ['30,1 NAME', '30.1', '30', 'NAME'],
  ['30.1. NAME', '30.1', '30', 'NAME'],
  ['007.02 x', '7.2', '7', 'x'],
  ['1. MO MAN', '1', '1', 'MO MAN'],
  ['12.03.2024 show', '12.3.2024', '', 'show'],
  ['2024 show', '2024', '', 'show'],
  ['0123 x', '123', '123', 'x'],
  ['  5_intro', '5', '5', 'intro'],
  ['5-intro', '5', '5', 'intro'],
  ['30abc', '', '', '30abc'],
  ['Intro', '', '', 'Intro'],
  ['12', '12', '12', ''],
  ['', '', '', ''],
];

// Sorted order of clip numbers.
const prefixOrder = { input: ['10', '2', '1.10', '1.2', '1', ''], sorted: ['1', '1.2', '1.10', '2', '10', ''] };

// [file name, relDir] in show order (the input is this reversed).
const showOrder = [
  ['1.1 Intro.mov', ''],
  ['1.2 Verse.mov', ''],
  ['outro.mov', '1. SONG'],
  ['2 Chorus.mov', ''],
  ['2.1 Chorus b.mov', ''],
  ['10 End.mov', ''],
  ['a.mov', ''],
  ['b.mov', ''],
];

// [slot name, slot path, number, song]
const slotSongs = [
  ['2 VERSE', 'D:/show/5. SONG/2 VERSE.mov', '2', '5'],
  ['5.2 VERSE', 'D:/show/5. SONG/5.2 VERSE.mov', '5.2', '5'],
  ['1. INTRO', 'D:/show/3. HOA/x.mov', '1', '3'],
  ['', 'D:/show/misc/7.3 Loop.mov', '7.3', '7'],
  ['Loop', 'D:/show/12.03.2024 show/loop.mov', '', ''],
];

// [name, stamp, stripStamp(name), stampName(name, stamp)]
const stamps = [
  ['file 1.mov', '28.10.2026 21h30p', 'file 1.mov', 'file 1 28.10.2026 21h30p.mov'],
  ['Intro 05.03.2026 09h07p', '', 'Intro', 'Intro 05.03.2026 09h07p'],
  ['Intro 05.03.2026 09h07p (2)', '', 'Intro', 'Intro 05.03.2026 09h07p (2)'],
  ['Intro 1.2.2026 9h7p 05.03.2026 09h07p 6.3.2026 10h00p', '', 'Intro', ''],
  ['Intro 05.03.2026 09H07P', '', 'Intro 05.03.2026 09H07P', ''],
  ['Show 05.03.2026 09h07', '', 'Show 05.03.2026 09h07', ''],
  [' 05.03.2026 09h07p', '', ' 05.03.2026 09h07p', ''],
  ['A 1.1.2026 1h1p 2.2.2026 2h2p', '', 'A', ''],
  ['Clip 1.1.2026 1h1p.mov', '9.9.2026 9h9p', '', 'Clip 9.9.2026 9h9p.mov'],
  ['Song 1.5', '2.2.2026 2h2p', '', 'Song 1.5 2.2.2026 2h2p'],
];

module.exports = { MiB, itemPct, jobPct, numbers, prefixOrder, showOrder, slotSongs, stamps };
