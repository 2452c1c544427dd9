// Script shared by the operator page and the guest page, loaded before each page's
// own script: plain global constants and functions in the page's one script scope.
//
// It must also load without a page (under Node.js, for the tests of its pure
// functions): nothing here touches the document, the window or storage when the
// file is read, only when a function that needs them is called.
//
// Every piece of markup built from data goes through `esc`: names of machines,
// clips and files come from other computers and are never markup.
'use strict';

// ---------------------------------------------------------------------------
// Text and names

function $(sel, root) {
  return (root || document).querySelector(sel);
}
function $$(sel, root) {
  return Array.from((root || document).querySelectorAll(sel));
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(s) {
  if (s === undefined || s === null) return '';
  return String(s).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}
function enc(s) {
  return encodeURIComponent(s === undefined || s === null ? '' : String(s));
}

function baseName(p) {
  const parts = String(p || '').split(/[\\/]/);
  return parts[parts.length - 1];
}
function dirName(p) {
  const parts = String(p || '').split(/[\\/]/);
  return parts.length >= 2 ? parts[parts.length - 2] : '';
}
function relFolder(p) {
  const parts = String(p || '').replace(/\\/g, '/').split('/').filter((x) => x !== '');
  parts.pop();
  return parts.join('/');
}
// The name without its extension; "30.1" keeps its ".1" (a clip number, not an
// extension).
function stemOf(name) {
  const s = String(name || '');
  const m = /\.([^.\s]{1,5})$/.exec(s);
  if (!m || /^\d+$/.test(m[1])) return s;
  return s.slice(0, m.index);
}
function posOf(layer, clip) {
  return 'L' + layer + '\u00b7C' + clip;
}
function hashStr(s) {
  let h = 0;
  for (const ch of String(s === undefined || s === null ? '' : s)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return (h >>> 0).toString(36);
}

// ---------------------------------------------------------------------------
// Formats (local time)

function pad2(n) {
  return String(n).padStart(2, '0');
}
function bytes(n) {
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
function clock(d) {
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}
function when(t) {
  const d = new Date(t);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return clock(d);
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + ' ' + clock(d);
}
function ago(t) {
  const s = Math.max(0, (Date.now() - t) / 1000);
  if (s < 60) return Math.round(s) + ' giây trước';
  if (s < 3600) return Math.round(s / 60) + ' phút trước';
  return Math.round(s / 3600) + ' giờ trước';
}
function fullTime(t) {
  if (!t) return '';
  const d = new Date(t);
  return clock(d) + ' · ' + pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear();
}
function rate(n, secs) {
  if (!(secs > 0.25)) return '';
  return bytes(n / secs) + '/s';
}
function etaText(secs) {
  if (!(secs > 0) || !isFinite(secs)) return '';
  const s = Math.round(secs);
  if (s < 60) return 'còn ' + s + ' giây';
  if (s < 3600) return 'còn ' + Math.floor(s / 60) + ' phút ' + (s % 60) + ' giây';
  return 'còn ' + Math.floor(s / 3600) + ' giờ ' + Math.floor((s % 3600) / 60) + ' phút';
}
const KIND_LABELS = {
  thunderbolt: 'Thunderbolt',
  direct: 'Cáp trực tiếp',
  ethernet: 'LAN',
  wifi: 'Wi\u2011Fi',
  manual: 'IP tay',
  other: 'Mạng khác',
  local: 'máy này',
};
function kindLabel(kind) {
  return Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) ? KIND_LABELS[kind] : 'Mạng';
}
const LINK_SHORT = {
  thunderbolt: 'Thunderbolt',
  direct: 'Cáp',
  ethernet: 'LAN',
  wifi: 'Wi\u2011Fi',
  manual: 'IP tay',
  other: 'Mạng khác',
};
function linkShort(kind) {
  return Object.prototype.hasOwnProperty.call(LINK_SHORT, kind) ? LINK_SHORT[kind] : kindLabel(kind);
}

// ---------------------------------------------------------------------------
// Filters and versions

const IS_LOCAL =
  typeof location !== 'undefined' && ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
const MEDIA =
  /\.(mov|mp4|m4v|avi|wmv|mkv|webm|flv|mpg|mpeg|3gp|ogv|ts|mxf|dxv|hap|png|jpg|jpeg|gif|bmp|tif|tiff|tga|webp|exr|hdr|psd|wav|mp3|aif|aiff|m4a|ogg|flac|aac)$/i;
const COPY_VERSION = '1.4.3';
const ROUTE_VERSION = '1.7.0';

function mediaOnly(files) {
  return Array.from(files || []).filter((f) => MEDIA.test(f.name) && !f.name.startsWith('.'));
}
function junkFile(name) {
  const n = String(name || '');
  if (n === '' || n.startsWith('.') || n.startsWith('~$')) return true;
  const l = n.toLowerCase();
  return l.endsWith('.cbtpart') || l.endsWith('.tmp') || l === 'thumbs.db' || l === 'desktop.ini';
}
function copyable(files) {
  return Array.from(files || []).filter(
    (f) => !junkFile(f.name) && !String(f.relPath || '').split('/').some((p) => p.startsWith('.')),
  );
}
function verAtLeast(v, min) {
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

// ---------------------------------------------------------------------------
// Page API

// Run on a 401: the session ended. A page script may replace it.
let onAuthLost = function () {
  location.replace('/');
};

function fail(text, status, final) {
  const e = new Error(text);
  if (status !== undefined) e.status = status;
  e.final = !!final;
  return e;
}

async function api(path, opts) {
  const o = opts || {};
  const headers = Object.assign({ 'X-Cbt-UI': '1' }, o.headers || {});
  let body = o.body;
  if (o.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(o.json);
  }
  const method = o.method || (body !== undefined ? 'POST' : 'GET');
  const res = await fetch(path, { method, headers, body, credentials: 'same-origin' });
  if (res.status === 401) {
    onAuthLost();
    throw fail('cần nhập mật khẩu', 401, true);
  }
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (res.status < 200 || res.status > 299) {
    throw fail((data && data.error) || 'HTTP ' + res.status, res.status, false);
  }
  return data;
}

function thumbURL(node, layer, clip, path, tok) {
  return (
    '/ui/thumb?node=' + enc(node) + '&layer=' + layer + '&clip=' + clip + '&v=' + hashStr((path || '') + '|' + (tok || ''))
  );
}
function mediaURL(node, path) {
  return '/ui/media?node=' + enc(node) + '&path=' + enc(path);
}

// ---------------------------------------------------------------------------
// Uploads

// One POST of the body; progress(sent) as bytes leave. Fails with the status and
// whether trying again is pointless (final).
function uploadOnce(url, body, progress) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', url);
    x.setRequestHeader('X-Cbt-UI', '1');
    x.upload.onprogress = (ev) => {
      if (progress) progress(ev.loaded);
    };
    x.onload = () => {
      let data = null;
      try {
        data = JSON.parse(x.responseText);
      } catch (e) {
        data = null;
      }
      if (x.status === 401) {
        onAuthLost();
        reject(fail('cần nhập mật khẩu', 401, true));
        return;
      }
      if (x.status === 200) {
        resolve(data && typeof data === 'object' ? data : {});
        return;
      }
      const final = x.status >= 400 && x.status <= 499 && x.status !== 408 && x.status !== 409;
      reject(fail((data && data.error) || 'HTTP ' + x.status, x.status, final));
    };
    x.onerror = () => reject(fail('mất kết nối khi chép file', 0, false));
    x.onabort = x.onerror;
    x.send(body);
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// The address that tells how much of an upload the node holds.
function partURL(url) {
  if (url.includes('/ui/slot/upload?')) return url.replace('/ui/slot/upload?', '/ui/upload/part?kind=slot&');
  return url.replace('/ui/upload?', '/ui/upload/part?');
}

// One file, resumed where the node's part ends after a dropped connection.
// progress(bytes of this file done) never goes back; retry(error, n) before
// each pause.
async function upload(url, file, progress, retry) {
  let offset = 0;
  let tries = 0;
  let high = 0;
  const report = (n) => {
    if (n > high) high = n;
    if (progress) progress(high);
  };
  for (;;) {
    const addr = offset > 0 ? url + '&offset=' + offset : url;
    try {
      const from = offset;
      return await uploadOnce(addr, file.slice(from), (sent) => report(from + sent));
    } catch (err) {
      tries++;
      if (err.final || tries > 15) throw err;
      if (retry) retry(err, tries);
      await sleep(Math.min(8000, 600 * tries));
      if (err.status === 409) {
        offset = 0;
        continue;
      }
      let res = null;
      try {
        res = await fetch(partURL(url), { headers: { 'X-Cbt-UI': '1' }, cache: 'no-store', credentials: 'same-origin' });
      } catch (e) {
        res = null;
      }
      let data = null;
      if (res) {
        try {
          data = await res.json();
        } catch (e) {
          data = null;
        }
      }
      if (res && res.status === 423) throw fail((data && data.error) || 'ô này đang khoá', 423, true);
      const have = data && typeof data.have === 'number' ? data.have : 0;
      offset = res && res.status >= 200 && res.status <= 299 && have > 0 && have <= file.size ? have : 0;
    }
  }
}

function batchStamp() {
  const d = new Date();
  return (
    d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
    pad2(d.getHours()) + '.' + pad2(d.getMinutes()) + '.' + pad2(d.getSeconds())
  );
}

// Files one after another to urlOf(file, i); the progress box shows the batch.
async function uploadBatch(files, urlOf, box, verb) {
  const list = Array.from(files || []);
  const total = list.reduce((s, f) => s + (f.size || 0), 0);
  const start = Date.now();
  const out = { paths: [], root: '', failed: [], locked: '', secs: 0, bytes: total };
  if (box) box.classList.remove('hidden');
  let before = 0;
  for (let i = 0; i < list.length; i++) {
    const f = list[i];
    let note = '';
    let done = before;
    const draw = () => {
      if (!box) return;
      const secs = (Date.now() - start) / 1000;
      let line =
        esc(verb) + ' ' + (i + 1) + '/' + list.length + ': <b>' + esc((f.relPath ? f.relPath + '/' : '') + f.name) +
        '</b> — ' + esc(bytes(done)) + ' / ' + esc(bytes(total));
      const r = rate(done, secs);
      if (r) {
        line += ' · ' + esc(r);
        const eta = etaText((total - done) / (done / secs));
        if (eta) line += ' · ' + esc(eta);
      }
      if (note) line += ' ' + esc(note);
      const pct = total > 0 ? Math.min(100, (done / total) * 100) : 100;
      box.innerHTML =
        '<div class="up-line">' + line + '</div><div class="pbar wide"><i style="width:' + pct.toFixed(1) + '%"></i></div>';
    };
    draw();
    try {
      const ans = await upload(
        urlOf(f, i),
        f,
        (n) => {
          done = before + n;
          note = '';
          draw();
        },
        (err, n) => {
          note = '(mạng chập chờn — đang gửi tiếp, lần ' + n + ')';
          draw();
        },
      );
      if (ans && ans.path) out.paths.push(ans.path);
      if (ans && ans.root && !out.root) out.root = ans.root;
    } catch (err) {
      if (err.status === 423) {
        out.locked = err.message;
        break;
      }
      out.failed.push(f.name + ': ' + err.message);
    }
    before += f.size || 0;
  }
  if (box) box.classList.add('hidden');
  out.secs = (Date.now() - start) / 1000;
  return out;
}

// What a copy-only send holds: the total size and a line per top folder.
function copySummary(files) {
  const list = Array.from(files || []);
  const groups = new Map();
  let total = 0;
  for (const f of list) {
    total += f.size || 0;
    const top = String(f.relPath || '').split('/').filter(Boolean)[0] || '';
    if (!groups.has(top)) groups.set(top, { count: 0, size: 0 });
    const g = groups.get(top);
    g.count++;
    g.size += f.size || 0;
  }
  const lines = [];
  for (const [top, g] of groups) {
    if (lines.length === 8) break;
    const tail = ' — ' + g.count + ' file · ' + esc(bytes(g.size));
    lines.push(top ? '📁 <b>' + esc(top) + '</b>' + tail : '📄 file lẻ' + tail);
  }
  if (groups.size > 8) lines.push('… và ' + (groups.size - 8) + ' mục nữa');
  return { total, lines };
}

// ---------------------------------------------------------------------------
// File intake

function hasFiles(ev) {
  const dt = ev && ev.dataTransfer;
  return !!dt && Array.from(dt.types || []).includes('Files');
}

const MAX_DEPTH = 10;

function readBatch(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}
function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// Every file of a drop, folders walked (the browser hands a folder's entries out
// in batches: read until one comes back empty).
async function collectFiles(dt) {
  // The entries must be taken before the first wait: the drop's items go stale.
  const entries = [];
  for (const it of Array.from((dt && dt.items) || [])) {
    const e = it.webkitGetAsEntry ? it.webkitGetAsEntry() : null;
    if (e) entries.push(e);
  }
  if (!entries.length) return Array.from((dt && dt.files) || []);
  const out = [];
  const walk = async (entry, depth) => {
    try {
      if (entry.isFile) {
        const f = await entryFile(entry);
        f.relDir = dirName(entry.fullPath);
        f.relPath = relFolder(entry.fullPath);
        out.push(f);
      } else if (entry.isDirectory && depth < MAX_DEPTH) {
        const reader = entry.createReader();
        for (;;) {
          const batch = await readBatch(reader);
          if (!batch.length) break;
          for (const child of batch) await walk(child, depth + 1);
        }
      }
    } catch (e) {
      // An entry that cannot be read is left out.
    }
  };
  for (const e of entries) await walk(e, 0);
  return out;
}

// The browser's own picker. A cancelled picker never answers.
function pickFiles(opts) {
  const o = opts || {};
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = !!o.multiple;
    if (o.folder) input.webkitdirectory = true;
    input.style.display = 'none';
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      for (const f of files) {
        const rel = f.webkitRelativePath || '';
        f.relDir = rel ? dirName(rel) : '';
        f.relPath = rel ? relFolder(rel) : '';
      }
      input.remove();
      resolve(files.length ? files : null);
    });
    document.body.appendChild(input);
    input.click();
  });
}

// ---------------------------------------------------------------------------
// Item phases and progress

const PH = {
  queued: ['Đang chờ', 'gray'],
  matching: ['Dò vị trí', 'blue spin'],
  noresolume: ['Chờ Resolume', 'amber'],
  skip: ['Không có', 'dim'],
  same: ['Đã đúng', 'teal'],
  downloading: ['Đang nhận', 'blue spin'],
  verifying: ['Kiểm tra', 'blue spin'],
  ready: ['Sẵn sàng', 'violet'],
  choose: ['Cần chọn', 'orange'],
  waitlive: ['Chờ clip tắt', 'amber spin'],
  applying: ['Đang thay', 'blue spin'],
  done: ['Đã thay', 'green'],
  error: ['Lỗi', 'red'],
  cancelled: ['Đã huỷ', 'dim'],
  undoing: ['Hoàn tác…', 'blue spin'],
  undone: ['Đã hoàn tác', 'dim'],
  offline: ['Máy offline', 'amber'],
  locked: ['Đang khoá', 'red'],
  saved: ['Đã lưu', 'green'],
};
// Label and colour class of a phase; an unknown phase shows its own name in gray.
function phaseOf(phase) {
  return Object.prototype.hasOwnProperty.call(PH, phase) ? PH[phase] : [String(phase || ''), 'gray'];
}
const TERMINAL = new Set(['skip', 'same', 'done', 'error', 'cancelled', 'undone', 'saved']);
const WAITING = new Set(['ready', 'choose', 'waitlive', 'noresolume', 'offline', 'locked']);

function itemPct(item, file) {
  const ph = item && item.phase;
  if (!ph) return 0;
  if (TERMINAL.has(ph)) return 100;
  switch (ph) {
    case 'queued':
    case 'offline':
    case 'locked':
    case 'noresolume':
      return 2;
    case 'matching':
      return 8;
    case 'downloading': {
      const done = item.done || 0;
      const size = (file && file.size) || 1;
      return 10 + 70 * Math.min(1, done / Math.max(size, 1));
    }
    case 'verifying':
      return 84;
    case 'ready':
    case 'choose':
    case 'waitlive':
      return 90;
    case 'applying':
    case 'undoing':
      return 95;
    default:
      return 0;
  }
}
function pctKind(phase) {
  if (phase === 'done' || phase === 'saved') return 'ok';
  if (phase === 'same') return 'same';
  if (phase === 'error') return 'err';
  if (TERMINAL.has(phase)) return 'dim';
  if (WAITING.has(phase)) return 'wait';
  return 'run';
}
function pbarHTML(item, file, wide) {
  const phase = (item && item.phase) || 'queued';
  const kind = pctKind(phase);
  const pct = itemPct(Object.assign({}, item, { phase }), file);
  const text = kind === 'err' ? 'Lỗi' : kind === 'dim' ? '—' : Math.round(pct) + '%';
  const width = kind === 'err' || kind === 'dim' ? 100 : pct;
  return (
    '<div class="pbar ' + kind + (wide ? ' wide' : '') + '"><i style="width:' + width.toFixed(1) + '%"></i><span>' +
    esc(text) + '</span></div>'
  );
}

function jobPct(jv) {
  const job = (jv && jv.job) || {};
  const states = (jv && jv.states) || {};
  const files = job.files || [];
  let sum = 0;
  let weights = 0;
  let finished = true;
  let err = 0;
  let done = 0;
  let undone = 0;
  for (const t of job.targets || []) {
    const items = states[t.id] || [];
    files.forEach((f, i) => {
      const it = items[i];
      const w = Math.max((f && f.size) || 0, 1);
      weights += w;
      sum += (itemPct(it, f) / 100) * w;
      const ph = it && it.phase;
      if (!ph || !TERMINAL.has(ph)) finished = false;
      if (ph === 'error') err++;
      if (ph === 'done' || ph === 'same' || ph === 'saved') done++;
      if (ph === 'undone') undone++;
    });
  }
  const pct = weights > 0 ? Math.min(100, (sum / weights) * 100) : 0;
  return { pct, finished, err, done, undone };
}
function jobBarKind(p) {
  if (!p.finished) return '';
  if (p.err) return 'err';
  if (p.done) return 'ok';
  return 'dim';
}
function jobPctHTML(jv) {
  const p = jobPct(jv);
  if (!p.finished) return Math.floor(p.pct) + '%';
  if (p.err) return 'Xong · ' + p.err + ' lỗi';
  if (p.done) return '100% · Xong';
  return p.undone ? 'Đã hoàn tác' : 'Không có gì để thay';
}

// ---------------------------------------------------------------------------
// Clip numbers and song names (the node's name rules, page side)

// White space as the node's patterns know it.
const WS = '[\\t\\n\\f\\r ]';
const RE_NUMBER = new RegExp('^' + WS + '*(\\d+(?:[.,]\\d+)*)(?:[.,_\\-\\t\\n\\f\\r ]+|$)');

function numberGroups(name) {
  const m = RE_NUMBER.exec(String(name || ''));
  return m ? { groups: m[1].split(/[.,]/), len: m[0].length } : null;
}
function noZeros(g) {
  return g.replace(/^0+(?=\d)/, '');
}
function prefixOf(name) {
  const m = numberGroups(name);
  return m ? m.groups.map(noZeros).join('.') : '';
}
function folderSongOf(name) {
  const m = numberGroups(name);
  if (!m) return '';
  const first = noZeros(m.groups[0]);
  if (first.length > 3) return '';
  if (m.groups.length >= 3 && m.groups[m.groups.length - 1].length === 4) return '';
  return first;
}
function restOf(name) {
  const s = String(name || '');
  const m = numberGroups(s);
  return (m ? s.slice(m.len) : s).trim();
}
function songOf(num) {
  return String(num || '').split('.')[0];
}
function inSong(num, song) {
  return !!song && (num === song || String(num || '').startsWith(song + '.'));
}
// Numbers as digit strings of any length: the longer one (without zeros in
// front) is the larger.
function cmpDigits(a, b) {
  const x = noZeros(a);
  const y = noZeros(b);
  if (x.length !== y.length) return x.length < y.length ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}
function comparePrefix(a, b) {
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
function sortFiles(files) {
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

function slotRows(slots) {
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

// Song number → title typed by the operator; the page script sets it.
let SONG_NAMES = {};

function storedSongs() {
  try {
    const v = JSON.parse(localStorage.getItem('cbtsongs') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}
function songTitle(song, rows) {
  if (SONG_NAMES && Object.prototype.hasOwnProperty.call(SONG_NAMES, song) && SONG_NAMES[song]) return SONG_NAMES[song];
  const list = Array.from(rows || []);
  let found = '';
  for (const r of list) {
    if (r.fsong === song && restOf(r.folder)) {
      found = restOf(r.folder);
      break;
    }
  }
  if (!found) {
    for (const r of list) {
      if (r.pfx === song && restOf(r.name)) {
        found = restOf(r.name);
        break;
      }
    }
  }
  const stored = storedSongs();
  if (found) {
    if (stored[song] !== found) {
      stored[song] = found;
      try {
        localStorage.setItem('cbtsongs', JSON.stringify(stored));
      } catch (e) {
        // A full or missing store only loses the memory of old titles.
      }
    }
    return found;
  }
  return typeof stored[song] === 'string' ? stored[song] : '';
}
function bySongOrder(a, b) {
  return comparePrefix(a.pfx, b.pfx) || a.layer - b.layer || a.clip - b.clip;
}
function byLayerOrder(a, b) {
  return a.layer - b.layer || a.clip - b.clip;
}
function songGroups(rows) {
  const list = Array.from(rows || []);
  const bySong = new Map();
  const none = [];
  for (const r of list) {
    if (!r.song) {
      none.push(r);
      continue;
    }
    if (!bySong.has(r.song)) bySong.set(r.song, []);
    bySong.get(r.song).push(r);
  }
  const songs = Array.from(bySong.keys()).sort(comparePrefix);
  const groups = songs.map((s) => ({
    key: 's' + s,
    song: s,
    title: songTitle(s, list),
    rows: bySong.get(s).sort(bySongOrder),
  }));
  if (none.length) groups.push({ key: 'none', song: '', title: 'Clip không có số', rows: none.sort(byLayerOrder) });
  return groups;
}
function layerGroups(rows) {
  const sorted = Array.from(rows || []).sort(byLayerOrder);
  const groups = [];
  for (const r of sorted) {
    let g = groups[groups.length - 1];
    if (!g || g.layer !== r.layer) {
      const ln = r.layerName || '';
      g = { key: 'L' + r.layer, layer: r.layer, title: ln === 'Layer ' + r.layer ? '' : ln, rows: [] };
      groups.push(g);
    }
    g.rows.push(r);
  }
  return groups;
}
function rowMatches(row, q) {
  const song = row.song ? 'bai ' + row.song + ' bài ' + row.song + ' ' : '';
  const text =
    (row.pfx || '') + ' ' + song + (row.name || '') + ' ' + baseName(row.path || '') + ' ' + (row.folder || '') +
    ' l' + row.layer + ' c' + row.clip + ' l' + row.layer + '·c' + row.clip + ' ' + (row.layerName || '');
  return text.toLowerCase().includes(q);
}

// ---------------------------------------------------------------------------
// Name stamps: the date and time the node appends to received names

const RE_STAMP = new RegExp(WS + '+\\d{1,2}\\.\\d{1,2}\\.\\d{4}' + WS + '+\\d{1,2}h\\d{1,2}p(?:' + WS + '*\\(\\d{1,3}\\))?$');

function stripStamp(s) {
  let cur = String(s || '');
  for (let i = 0; i < 3; i++) {
    const next = cur.replace(RE_STAMP, '');
    if (next === cur || !next.trim()) break;
    cur = next;
  }
  return cur;
}
function stampName(name, stamp) {
  const n = String(name || '');
  if (!stamp) return n;
  const stem = stemOf(n);
  return stripStamp(stem) + ' ' + stamp + n.slice(stem.length);
}
function stampFolder(name, stamp) {
  return stamp ? stripStamp(name) + ' ' + stamp : String(name || '');
}
function copyWhere(job) {
  const files = (job && job.files) || [];
  if (!job || !job.stamp) return '‹update›/' + ((job && job.folder) || '');
  const tops = files.map((f) => String(f.rel || '').split('/').filter(Boolean)[0] || '');
  if (files.length && tops[0] && tops.every((t) => t === tops[0])) return '‹update›/' + stampFolder(tops[0], job.stamp);
  if (files.length === 1) return '‹update›/' + stampName(files[0].name, job.stamp);
  return '‹update›';
}

// ---------------------------------------------------------------------------
// DXV check: walk the QuickTime boxes of a chosen file, reading small pieces

async function readAt(file, pos, len) {
  return new Uint8Array(await file.slice(pos, pos + len).arrayBuffer());
}
function fourCC(b, at) {
  return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
}
function u32(b, at) {
  return ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
}

// The boxes between start and end: {type, start (of the content), end}.
async function boxesIn(file, start, end, max) {
  const out = [];
  let pos = start;
  while (pos + 8 <= end && out.length < max) {
    const b = await readAt(file, pos, 16);
    if (b.length < 8) break;
    let size = u32(b, 0);
    const type = fourCC(b, 4);
    let hdr = 8;
    if (size === 1) {
      if (b.length < 16) break;
      size = u32(b, 8) * 4294967296 + u32(b, 12);
      hdr = 16;
    } else if (size === 0) {
      size = end - pos;
    }
    if (size < hdr || pos + size > end) break;
    out.push({ type, start: pos + hdr, end: pos + size });
    pos += size;
  }
  return out;
}
async function child(file, box, type) {
  return (await boxesIn(file, box.start, box.end, 256)).find((b) => b.type === type) || null;
}

const CODEC_NAMES = {
  avc1: 'H.264',
  avc3: 'H.264',
  hvc1: 'H.265',
  hev1: 'H.265',
  apcn: 'ProRes',
  apch: 'ProRes',
  apcs: 'ProRes',
  apco: 'ProRes',
  ap4h: 'ProRes 4444',
  ap4x: 'ProRes 4444',
  mp4v: 'MPEG-4',
  jpeg: 'Photo-JPEG',
  nclc: 'NotchLC',
};

// The codec of the first video track: its name, '' for no video, null when the
// file cannot be read (cut off, not rendered yet).
async function videoCodec(file) {
  try {
    const top = await boxesIn(file, 0, file.size, 64);
    const moov = top.find((b) => b.type === 'moov');
    if (!moov) return null;
    for (const trak of await boxesIn(file, moov.start, moov.end, 256)) {
      if (trak.type !== 'trak') continue;
      const mdia = await child(file, trak, 'mdia');
      if (!mdia) continue;
      const hdlr = await child(file, mdia, 'hdlr');
      if (!hdlr || hdlr.end - hdlr.start < 12) continue;
      if (fourCC(await readAt(file, hdlr.start + 8, 4), 0) !== 'vide') continue;
      const minf = await child(file, mdia, 'minf');
      const stbl = minf && (await child(file, minf, 'stbl'));
      const stsd = stbl && (await child(file, stbl, 'stsd'));
      if (!stsd || stsd.end - stsd.start < 16) continue;
      const code = fourCC(await readAt(file, stsd.start + 12, 4), 0);
      if (code.startsWith('DX')) return 'DXV';
      if (code.startsWith('Hap')) return 'HAP';
      return Object.prototype.hasOwnProperty.call(CODEC_NAMES, code) ? CODEC_NAMES[code] : code.trim();
    }
    return '';
  } catch (e) {
    return null;
  }
}

const AUDIO_EXTS = new Set(['wav', 'mp3', 'aif', 'aiff', 'm4a', 'ogg', 'flac', 'aac']);

// The files that are not DXV in .mov, with why.
async function notDXV(files) {
  const out = [];
  for (const f of Array.from(files || [])) {
    const name = String(f.name || '');
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot).toLowerCase() : '';
    if (ext === '.mov' || ext === '.mp4' || ext === '.m4v') {
      const codec = await videoCodec(f);
      if (codec === 'DXV' && ext === '.mov') continue;
      let what;
      if (codec === null) what = 'file ' + ext + ' lỗi / chưa render xong';
      else if (codec === '') what = 'không có hình ' + ext;
      else what = codec + ' ' + ext;
      out.push({ name, what });
      continue;
    }
    let what = ext || 'không rõ';
    if (AUDIO_EXTS.has(ext.slice(1))) what = 'âm thanh ' + ext;
    out.push({ name, what });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Live deck model: a page-side copy of a machine's clip grid

function newDeck(node) {
  return { node: node || '', version: 0, shape: 0, live: false, deck: '', layers: [], columns: [], cells: new Map(), ok: true };
}
function cellKey(layer, clip) {
  return layer + ',' + clip;
}
function sameCell(a, b) {
  return (
    !!a.on === !!b.on && (a.n || '') === (b.n || '') && (a.p || '') === (b.p || '') && (a.t || '') === (b.t || '')
  );
}
// Applies a full or delta view; tells whether the grid's shape changed and which
// cells changed (a removed cell comes back with an empty kind).
function deckApply(st, view) {
  const v = view || {};
  const changed = [];
  let shapeChanged = false;
  st.live = !!v.live;
  if (v.full) {
    shapeChanged = st.shape !== v.shape || st.layers.length === 0;
    st.layers = Array.from(v.layers || []);
    st.columns = Array.from(v.columns || []);
    st.deck = v.deck || '';
    const cells = new Map();
    for (const c of v.cells || []) cells.set(cellKey(c.l, c.c), c);
    for (const [k, c] of cells) {
      const old = st.cells.get(k);
      if (!old || !sameCell(old, c)) changed.push(c);
    }
    for (const [k, old] of st.cells) if (!cells.has(k)) changed.push({ l: old.l, c: old.c, k: '' });
    st.cells = cells;
  } else {
    for (const c of v.cells || []) {
      if (!c.k) st.cells.delete(cellKey(c.l, c.c));
      else st.cells.set(cellKey(c.l, c.c), c);
      changed.push(c);
    }
  }
  st.version = v.version || 0;
  st.shape = v.shape;
  return { shapeChanged, changed };
}
// A grid from a machine's clip list, for a node without a live deck.
function deckFromIndex(st, iv) {
  const slots = (iv && iv.slots) || [];
  const cells = slots.map((s) => ({ l: s.layer, c: s.clip, n: s.name, p: s.path, k: 'f', on: !!s.live }));
  let layers = (iv && iv.info && iv.info.layers) || 0;
  let cols = 0;
  for (const c of cells) {
    layers = Math.max(layers, c.l);
    cols = Math.max(cols, c.c);
  }
  const names = (n, word) => Array.from({ length: n }, (_, i) => word + ' ' + (i + 1));
  return deckApply(st, {
    full: true,
    shape: -1,
    version: 0,
    live: false,
    layers: names(layers, 'Layer'),
    columns: names(cols, 'Column'),
    cells,
  });
}
// The picture token of a machine's cell: the same token gives the same picture
// address in every view.
function deckTok(st, node) {
  return (layer, clip, path) => {
    if (!st || st.node !== node) return '';
    const c = st.cells.get(cellKey(layer, clip));
    if (!c || !c.t) return '';
    if (path && c.p && c.p !== path) return '';
    return c.t;
  };
}

// The latest change and the pending work per cell of one machine, from the jobs
// the page holds.
function slotJobs(jobs, node, now) {
  const t = now === undefined ? Date.now() : now;
  const changed = {};
  const pending = {};
  const list = Array.from(jobs || []).sort((a, b) => ((a.job && a.job.created) || 0) - ((b.job && b.job.created) || 0));
  for (const jv of list) {
    const job = jv.job || {};
    const items = (jv.states && jv.states[node]) || [];
    (job.files || []).forEach((f, i) => {
      const it = items[i];
      if (!it || !it.phase) return;
      const ph = it.phase;
      if (ph === 'done' && it.old) for (const o of it.old) changed[o.pos] = { job: jv, idx: i, item: it, old: o, file: f };
      if (ph === 'undone' && it.old) for (const o of it.old) delete changed[o.pos];
      const cells = f.pin ? [posOf(f.pin.layer, f.pin.clip)] : it.slots || [];
      const fresh = t - (it.doneAt || it.at || 0) < 120000;
      for (const cell of cells) {
        const kept = ph === 'error' || (!!f.pin && ph === 'same') || ((ph === 'done' || ph === 'same') && fresh);
        if (TERMINAL.has(ph) && !kept) delete pending[cell];
        else pending[cell] = { job: jv, idx: i, item: it, file: f };
      }
    });
  }
  return { changed, pending };
}
function slotLocked(iv, layer, clip) {
  const keys = (iv && iv.lockedSlots) || [];
  return keys.includes('L' + layer + 'C' + clip) || keys.includes('L' + layer);
}

// Under Node.js (tests) the functions are handed out as a module; in a page they
// are globals of the script scope.
if (typeof module === 'object' && module && module.exports) {
  module.exports = {
    $, $$, esc, enc, baseName, dirName, relFolder, stemOf, posOf, hashStr,
    bytes, when, ago, fullTime, rate, etaText, kindLabel, linkShort,
    IS_LOCAL, MEDIA, COPY_VERSION, ROUTE_VERSION, mediaOnly, junkFile, copyable, verAtLeast,
    api, thumbURL, mediaURL, uploadOnce, upload, batchStamp, uploadBatch, copySummary,
    hasFiles, collectFiles, pickFiles,
    PH, phaseOf, TERMINAL, WAITING, itemPct, pctKind, pbarHTML, jobPct, jobBarKind, jobPctHTML,
    prefixOf, folderSongOf, restOf, songOf, inSong, comparePrefix, sortFiles,
    slotRows, songTitle, bySongOrder, songGroups, layerGroups, rowMatches,
    stripStamp, stampName, stampFolder, copyWhere, videoCodec, notDXV,
    newDeck, cellKey, deckApply, deckFromIndex, deckTok, slotJobs, slotLocked,
  };
  Object.defineProperty(module.exports, 'SONG_NAMES', {
    get: () => SONG_NAMES,
    set: (v) => {
      SONG_NAMES = v;
    },
  });
}
