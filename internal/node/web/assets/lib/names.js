// The node's name rules, page side: which files count as media or junk, clip
// numbers and songs, the show order, and the date stamps the node appends to
// received names. The page must read a name exactly as the node will, so these
// follow the node's matcher, pattern for pattern.
import { baseName, dirName, stemOf } from './text.js';

// Files worth sending, and files that are never sent.
export const MEDIA =
  /\.(mov|mp4|m4v|avi|wmv|mkv|webm|flv|mpg|mpeg|3gp|ogv|ts|mxf|dxv|hap|png|jpg|jpeg|gif|bmp|tif|tiff|tga|webp|exr|hdr|psd|wav|mp3|aif|aiff|m4a|ogg|flac|aac)$/i;

export function mediaOnly(files) {
  return Array.from(files || []).filter((f) => MEDIA.test(f.name) && !f.name.startsWith('.'));
}
export function junkFile(name) {
  const n = String(name || '');
  if (n === '' || n.startsWith('.') || n.startsWith('~$')) return true;
  const l = n.toLowerCase();
  return l.endsWith('.cbtpart') || l.endsWith('.tmp') || l === 'thumbs.db' || l === 'desktop.ini';
}
export function copyable(files) {
  return Array.from(files || []).filter(
    (f) => !junkFile(f.name) && !String(f.relPath || '').split('/').some((p) => p.startsWith('.')),
  );
}

// White space as the node's patterns know it.
export const WS = '[\\t\\n\\f\\r ]';
export const RE_NUMBER = new RegExp('^' + WS + '*(\\d+(?:[.,]\\d+)*)(?:[.,_\\-\\t\\n\\f\\r ]+|$)');

export function numberGroups(name) {
  const m = RE_NUMBER.exec(String(name || ''));
  return m ? { groups: m[1].split(/[.,]/), len: m[0].length } : null;
}
export function noZeros(g) {
  return g.replace(/^0+(?=\d)/, '');
}
export function prefixOf(name) {
  const m = numberGroups(name);
  return m ? m.groups.map(noZeros).join('.') : '';
}
export function folderSongOf(name) {
  const m = numberGroups(name);
  if (!m) return '';
  const first = noZeros(m.groups[0]);
  if (first.length > 3) return '';
  if (m.groups.length >= 3 && m.groups[m.groups.length - 1].length === 4) return '';
  return first;
}
export function restOf(name) {
  const s = String(name || '');
  const m = numberGroups(s);
  return (m ? s.slice(m.len) : s).trim();
}
export function songOf(num) {
  return String(num || '').split('.')[0];
}
export function inSong(num, song) {
  return !!song && (num === song || String(num || '').startsWith(song + '.'));
}
// Numbers as digit strings of any length: the longer one (without zeros in
// front) is the larger.
export function cmpDigits(a, b) {
  const x = noZeros(a);
  const y = noZeros(b);
  if (x.length !== y.length) return x.length < y.length ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}
export function comparePrefix(a, b) {
  a = String(a || '');
  b = String(b || '');
  if (a === b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  const ga = a.split('.');
  const gb = b.split('.');
  for (let i = 0; i < Math.min(ga.length, gb.length); i++) {
    const c = cmpDigits(ga[i], gb[i]);
    if (c) return c;
  }
  return ga.length === gb.length ? 0 : ga.length < gb.length ? -1 : 1;
}
export function sortFiles(files) {
  const keyed = Array.from(files || []).map((f) => {
    const num = prefixOf(stemOf(f.name));
    return { f, num, song: num ? songOf(num) : folderSongOf(f.relDir || '') };
  });
  keyed.sort(
    (a, b) =>
      comparePrefix(a.song, b.song) ||
      (a.num ? 0 : 1) - (b.num ? 0 : 1) ||
      comparePrefix(a.num, b.num) ||
      String(a.f.name).localeCompare(String(b.f.name)),
  );
  return keyed.map((k) => k.f);
}

export function slotRows(slots) {
  return Array.from(slots || []).map((s) => {
    const name = String(s.name || '');
    const pfx = name.trim() ? prefixOf(name) : prefixOf(stemOf(baseName(s.path || '')));
    const folder = dirName(s.path || '');
    const fsong = folderSongOf(folder);
    let song = songOf(pfx);
    // Numbers that start again in every song folder belong to the folder's song.
    if (fsong && (!song || !inSong(pfx, fsong))) song = fsong;
    return Object.assign({}, s, { pfx, song, folder, fsong });
  });
}

export const RE_STAMP = new RegExp(WS + '+\\d{1,2}\\.\\d{1,2}\\.\\d{4}' + WS + '+\\d{1,2}h\\d{1,2}p(?:' + WS + '*\\(\\d{1,3}\\))?$');

export function stripStamp(s) {
  let cur = String(s || '');
  for (let i = 0; i < 3; i++) {
    const next = cur.replace(RE_STAMP, '');
    if (next === cur || !next.trim()) break;
    cur = next;
  }
  return cur;
}
export function stampName(name, stamp) {
  const n = String(name || '');
  if (!stamp) return n;
  const stem = stemOf(n);
  return stripStamp(stem) + ' ' + stamp + n.slice(stem.length);
}
export function stampFolder(name, stamp) {
  return stamp ? stripStamp(name) + ' ' + stamp : String(name || '');
}
export function copyWhere(job) {
  const files = (job && job.files) || [];
  if (!job || !job.stamp) return '‹update›/' + ((job && job.folder) || '');
  const tops = files.map((f) => String(f.rel || '').split('/').filter(Boolean)[0] || '');
  if (files.length && tops[0] && tops.every((t) => t === tops[0])) return '‹update›/' + stampFolder(tops[0], job.stamp);
  if (files.length === 1) return '‹update›/' + stampName(files[0].name, job.stamp);
  return '‹update›';
}
