// Texts for people (local time, sizes, speeds, network kinds), version checks, and
// a timer that runs a burst of calls once. Nothing here touches the document.

// Formats (local time)

export function pad2(n) {
  return String(n).padStart(2, '0');
}
export function bytes(n) {
  if (n === undefined || n === null || n === '' || isNaN(n)) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  if (i < 2) return v.toFixed(0) + ' ' + units[i];
  return v.toFixed(Math.abs(v) < 10 ? 2 : 1) + ' ' + units[i];
}
export function clock(d) {
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}
export function when(t) {
  const d = new Date(t);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return clock(d);
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + ' ' + clock(d);
}
export function ago(t) {
  const s = Math.max(0, (Date.now() - t) / 1000);
  if (s < 60) return Math.round(s) + ' giây trước';
  if (s < 3600) return Math.round(s / 60) + ' phút trước';
  return Math.round(s / 3600) + ' giờ trước';
}
export function fullTime(t) {
  if (!t) return '';
  const d = new Date(t);
  return clock(d) + ' · ' + pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear();
}
export function rate(n, secs) {
  if (!(secs > 0.25)) return '';
  return bytes(n / secs) + '/s';
}
export function etaText(secs) {
  if (!(secs > 0) || !isFinite(secs)) return '';
  const s = Math.round(secs);
  if (s < 60) return 'còn ' + s + ' giây';
  if (s < 3600) return 'còn ' + Math.floor(s / 60) + ' phút ' + (s % 60) + ' giây';
  return 'còn ' + Math.floor(s / 3600) + ' giờ ' + Math.floor((s % 3600) / 60) + ' phút';
}
export const KIND_LABELS = {
  thunderbolt: 'Thunderbolt',
  direct: 'Cáp trực tiếp',
  ethernet: 'LAN',
  wifi: 'Wi\u2011Fi',
  manual: 'IP tay',
  other: 'Mạng khác',
  local: 'máy này',
};
export function kindLabel(kind) {
  return Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) ? KIND_LABELS[kind] : 'Mạng';
}
export const LINK_SHORT = {
  thunderbolt: 'Thunderbolt',
  direct: 'Cáp',
  ethernet: 'LAN',
  wifi: 'Wi\u2011Fi',
  manual: 'IP tay',
  other: 'Mạng khác',
};
export function linkShort(kind) {
  return Object.prototype.hasOwnProperty.call(LINK_SHORT, kind) ? LINK_SHORT[kind] : kindLabel(kind);
}

// Versions

export const IS_LOCAL =
  typeof location !== 'undefined' && ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
export const COPY_VERSION = '1.4.3';
export const ROUTE_VERSION = '1.7.0';

export function verAtLeast(v, min) {
  const parts = (s) =>
    String(s || '')
      .trim()
      .replace(/^v/, '')
      .split('.')
      .map((p) => (/^\d/.test(p) ? parseInt(p, 10) : NaN));
  const a = parts(v);
  const b = parts(min);
  if (!(a[0] >= 0)) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] >= 0 ? a[i] : 0;
    const y = b[i] >= 0 ? b[i] : 0;
    if (x !== y) return x > y;
  }
  return true;
}

// A caller that runs fn once, ms after the first of a burst of calls; calls made
// meanwhile ride on that run. Waiting for a pause after the last call instead
// would never run while calls keep coming (the progress of a long send), and what
// they changed would stay undrawn.
export function soon(fn, ms) {
  let timer = 0;
  return () => {
    if (timer) return;
    timer = setTimeout(() => {
      timer = 0;
      fn();
    }, ms);
  };
}
