// Text helpers of the pages: escaping for addresses, and the parts of a path.
// Markup is drawn by the template library alone, which writes every value as text.

export function enc(s) {
  return encodeURIComponent(s === undefined || s === null ? '' : String(s));
}

// A name from outside, set apart from the sentence around it: a writing direction
// it leaves open (a right-to-left override in a file name) ends with the name and
// never turns the rest of the sentence around. The marks (FSI … PDI) are invisible.
export function isolate(s) {
  return '\u2068' + String(s === undefined || s === null ? '' : s) + '\u2069';
}

export function baseName(p) {
  const parts = String(p || '').split(/[\\/]/);
  return parts[parts.length - 1];
}
export function dirName(p) {
  const parts = String(p || '').split(/[\\/]/);
  return parts.length >= 2 ? parts[parts.length - 2] : '';
}
export function relFolder(p) {
  const parts = String(p || '').replace(/\\/g, '/').split('/').filter((x) => x !== '');
  parts.pop();
  return parts.join('/');
}
// The name without its extension; "30.1" keeps its ".1" (a clip number, not an
// extension).
export function stemOf(name) {
  const s = String(name || '');
  const m = /\.([^.\s]{1,5})$/.exec(s);
  if (!m || /^\d+$/.test(m[1])) return s;
  return s.slice(0, m.index);
}
export function posOf(layer, clip) {
  return 'L' + layer + '\u00b7C' + clip;
}
export function hashStr(s) {
  let h = 0;
  for (const ch of String(s === undefined || s === null ? '' : s)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return (h >>> 0).toString(36);
}
