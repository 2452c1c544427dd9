// Small synthetic QuickTime files: just the boxes the DXV check walks, with the
// sample-entry code of their video track.
'use strict';

function u32(n) {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}
function ascii(s) {
  return Array.from(s, (c) => c.charCodeAt(0));
}
function box(type, ...content) {
  const body = content.flat();
  return [...u32(8 + body.length), ...ascii(type), ...body];
}
// A box with a 64-bit size (size field 1).
function bigBox(type, ...content) {
  const body = content.flat();
  return [...u32(1), ...ascii(type), ...u32(0), ...u32(16 + body.length), ...body];
}
function track(handler, code) {
  const hdlr = box('hdlr', u32(0), u32(0), ascii(handler), u32(0), u32(0), u32(0), [0]);
  const entry = box(code, new Array(8).fill(0));
  const stsd = box('stsd', u32(0), u32(1), entry);
  return box('trak', box('tkhd', new Array(20).fill(0)), box('mdia', box('mdhd', new Array(24).fill(0)), hdlr,
    box('minf', box('vmhd', new Array(12).fill(0)), box('stbl', stsd, box('stts', u32(0), u32(0))))));
}
function movie(tracks, opts = {}) {
  const ftyp = box('ftyp', ascii('qt  '), u32(0x200), ascii('qt  '));
  const mdat = opts.bigMdat ? bigBox('mdat', new Array(64).fill(7)) : box('mdat', new Array(64).fill(7));
  const moov = box('moov', box('mvhd', new Array(100).fill(0)), ...tracks);
  // Most writers put the movie box last; a file cut before it is unfinished.
  const bytes = opts.moovFirst ? [...ftyp, ...moov, ...mdat] : [...ftyp, ...mdat, ...moov];
  if (opts.trailingToEnd) bytes.push(...u32(0), ...ascii('free'), 1, 2, 3);
  return Uint8Array.from(bytes);
}
// A render cut off while the media data was written: the mdat box claims more
// bytes than the file holds and no movie box follows.
function cutOff() {
  const ftyp = box('ftyp', ascii('qt  '), u32(0x200), ascii('qt  '));
  return Uint8Array.from([...ftyp, ...u32(1 << 20), ...ascii('mdat'), ...new Array(200).fill(1)]);
}

// [file name, bytes, what videoCodec says (null: unreadable), what notDXV says ('' : passes)]
function dxvCases() {
  const audio = track('soun', 'sowt');
  return [
    ['show.mov', movie([audio, track('vide', 'DXDI')]), 'DXV', ''],
    ['show.mp4', movie([track('vide', 'DXD3')], { moovFirst: true }), 'DXV', 'DXV .mp4'],
    ['h264.mp4', movie([track('vide', 'avc1')], { moovFirst: true }), 'H.264', 'H.264 .mp4'],
    ['H265.MOV', movie([audio, track('vide', 'hvc1')], { bigMdat: true }), 'H.265', 'H.265 .mov'],
    ['hap.mov', movie([track('vide', 'Hap1')], { trailingToEnd: true }), 'HAP', 'HAP .mov'],
    ['pro.mov', movie([track('vide', 'ap4h')]), 'ProRes 4444', 'ProRes 4444 .mov'],
    ['odd.m4v', movie([track('vide', 'xyz ')]), 'xyz', 'xyz .m4v'],
    ['sound.mov', movie([audio]), '', 'không có hình .mov'],
    ['cut.mov', cutOff(), null, 'file .mov lỗi / chưa render xong'],
    ['empty.mov', new Uint8Array(0), null, 'file .mov lỗi / chưa render xong'],
  ];
}
// Files that are no movies at all: [name, what notDXV says].
const otherFiles = [
  ['song.WAV', 'âm thanh .wav'],
  ['still.png', '.png'],
  ['README', 'không rõ'],
];

// A DXV movie as the show runs them.
function dxvMovie() {
  return movie([track('vide', 'DXDI')]);
}

module.exports = { dxvCases, otherFiles, dxvMovie };
