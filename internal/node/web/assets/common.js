// Script shared by the operator page and the guest page, loaded before each page's
// own script: plain global constants and functions in the page's one script scope.
// The pure parts (text and escaping, the name rules, the DXV check, the live deck
// model, server calls and uploads) are modules in lib/, which lib/bridge.js hands
// to this scope as globals.
//
// It must also load without a page (under Node.js, for the tests of its pure
// functions, once the bridge has run): nothing here touches the document, the
// window or storage when the file is read, only when a function that needs them
// is called.
//
// Every piece of markup built from data goes through `esc`: names of machines,
// clips and files come from other computers and are never markup.
'use strict';

// ---------------------------------------------------------------------------
// Elements

function $(sel, root) {
  return (root || document).querySelector(sel);
}
function $$(sel, root) {
  return Array.from((root || document).querySelectorAll(sel));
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
// Versions

const IS_LOCAL =
  typeof location !== 'undefined' && ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
const COPY_VERSION = '1.4.3';
const ROUTE_VERSION = '1.7.0';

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

// A caller that runs fn once, ms after the first of a burst of calls; calls made
// meanwhile ride on that run. Waiting for a pause after the last call instead
// would never run while calls keep coming (the progress of a long send), and what
// they changed would stay undrawn.
function soon(fn, ms) {
  let timer = 0;
  return () => {
    if (timer) return;
    timer = setTimeout(() => {
      timer = 0;
      fn();
    }, ms);
  };
}

// ---------------------------------------------------------------------------
// Batches of uploads (one file at a time goes through upload() of lib/calls.js)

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
      fillHTML(box, '<div class="up-line">' + line + '</div><div class="pbar wide"><i data-css-width="' + pct.toFixed(1) + '%"></i></div>');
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

// The one media file a cell is replaced with: the one given (dropped), or one
// picked now; null when the picker is cancelled or the file is no media (told).
async function pickMediaFile(given) {
  let f = given;
  if (!f) {
    const got = await pickFiles({ multiple: false });
    if (!got || !got.length) return null;
    f = got[0];
  }
  if (!MEDIA.test(f.name)) {
    toast(esc('Không phải file media: ' + f.name), 'warn');
    return null;
  }
  return f;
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
    '<div class="pbar ' + kind + (wide ? ' wide' : '') + '"><i data-css-width="' + width.toFixed(1) + '%"></i><span>' +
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
// Song titles and groups (the name rules themselves are in lib/names.js)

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

// ---------------------------------------------------------------------------
// Shared widgets: ticks and links, box covers, notices and dialogs, notes, clip
// cards, the Resolume grid, the now-playing strip, the file tray and the drag
// tracker. Each writes markup into an element the page gives it; actions hang on
// data attributes that the page script handles.

const BOX_NAME = { drop: 'Thả vào Resolume', copy: 'Thả vào thư mục update' };

// A phase chip: the leading dot pulses for the "spin" colours.
function phaseChip(phase, label) {
  const [text, cls] = phaseOf(phase);
  return '<span class="ph ' + esc(cls) + '">' + esc(label || text) + '</span>';
}
function numBadge(num) {
  return num ? '<span class="num">' + esc(num) + '</span>' : '';
}

// ---- Ticks and links ----

function shownLinks(m) {
  return (m.links || []).filter((l) => l.up || l.kind === m.link);
}
function linkPicker(m) {
  if (m.via && m.via.kind) {
    const tip = 'File đi từ máy bạn tới máy chủ qua ' + kindLabel(m.via.kind) + ' ' + (m.via.ip || '');
    return '<span class="lchip fixed" title="' + esc(tip) + '">' + esc(linkShort(m.via.kind)) + '</span>';
  }
  if (m.self) return '';
  const links = shownLinks(m);
  if (!links.length) return '';
  if (!m.al && !verAtLeast(m.ver, ROUTE_VERSION)) {
    const tip = 'Cuebolt ' + (m.ver || '') + ' trên máy này tự chọn đường — cập nhật lên ' + ROUTE_VERSION + ' để chọn';
    return '<span class="lchip fixed" title="' + esc(tip) + '">tự chọn đường</span>';
  }
  const btns = links.map((l) => {
    const on = l.kind === m.link;
    const tip =
      (on ? 'Đang gửi qua ' : 'Gửi qua ') + kindLabel(l.kind) + (l.ip ? ' — ' + l.ip : '') +
      (l.up ? '' : ' · mất kết nối: file sẽ chờ đường này');
    return (
      '<button type="button" class="lchip' + (on ? ' on' : '') + (l.up ? '' : ' down') + '" data-lid="' + esc(m.id) +
      '" data-lk="' + esc(l.kind) + '" title="' + esc(tip) + '">' + esc(linkShort(l.kind)) + '</button>'
    );
  });
  return '<span class="lpick" role="group" aria-label="' + esc('Đường gửi tới ' + m.name) + '">' + btns.join('') + '</span>';
}
function machineChips(box, list) {
  return (list || [])
    .map((m) => {
      const tip =
        m.why ||
        (m.self ? (box === 'copy' ? 'máy đang mở trang này' : 'máy này') : m.al ? 'máy chỉ chạy Resolume (không cài app) — máy chủ thay giùm' : '');
      const marks =
        (m.host ? ' <span class="mark">máy chủ</span>' : '') +
        (m.al ? ' <span class="mark">không cài app</span>' : '') +
        (m.tag ? ' <span class="tag">' + esc(m.tag) + '</span>' : '') +
        (m.why ? ' <span class="why">' + esc(m.why) + '</span>' : '');
      return (
        '<div class="mrow' + (m.dis ? ' dis' : '') + '" title="' + esc(tip) + '"><label class="mtick"><input type="checkbox" data-box="' +
        esc(box) + '" data-id="' + esc(m.id) + '"' + (m.on && !m.dis ? ' checked' : '') + (m.dis ? ' disabled' : '') +
        '><span class="mname">' + esc(m.name) + '</span>' + marks + '</label>' + linkPicker(m) + '</div>'
      );
    })
    .join('');
}
function routeOf(jv, node) {
  const r = jv && jv.job && jv.job.routes && jv.job.routes[node];
  return (r && r.kind) || '';
}
function rerouteBtns(jv, node, links) {
  const cur = routeOf(jv, node);
  return (links || [])
    .filter((l) => l.up && l.kind !== cur)
    .map((l) => {
      const tip = 'Gửi tiếp phần còn lại qua ' + kindLabel(l.kind) + (l.ip ? ' — ' + l.ip : '') + ' (phần đã nhận giữ nguyên)';
      return (
        '<button type="button" class="btn xs" data-reroute="' + esc(l.kind) + '" data-node="' + esc(node) + '" data-job="' +
        esc(jv.job.id) + '" title="' + esc(tip) + '">Đổi sang ' + esc(linkShort(l.kind)) + '</button>'
      );
    })
    .join('');
}
// A row whose links do not fit beside the name goes onto two lines.
function fitRows(root) {
  for (const row of $$('.mrow', root)) {
    row.classList.remove('wrap');
    if (row.scrollWidth > row.clientWidth + 1) row.classList.add('wrap');
  }
}
function watchRows(root) {
  if (!root || root._rowWatch || typeof ResizeObserver !== 'function') return fitRows(root);
  root._rowWatch = new ResizeObserver(() => fitRows(root));
  root._rowWatch.observe(root);
  fitRows(root);
}

// ---- Box covers and flashes ----

function renderBoxLock(boxEl, cover, box, locked, guest) {
  if (!boxEl || !cover) return;
  boxEl.classList.toggle('locked', !!locked);
  const own = $('[data-boxlock-btn]', boxEl);
  if (own) own.classList.toggle('hidden', !!locked);
  let html = '';
  if (locked) {
    const name = BOX_NAME[box] || box;
    html =
      '<div class="cover-in"><div class="cover-ic">🔒</div><b>ĐÃ KHOÁ Ô NÀY</b><p>' +
      (guest
        ? esc('Máy chủ đã khoá ô “' + name + '” — chờ máy chủ mở khoá.')
        : esc('Ô “' + name + '” không nhận file thả / chọn vào (máy này và máy khách) — tránh thả nhầm khi đang diễn.') +
          '</p><p><button type="button" class="btn" data-boxlock="' + esc(box) + '">🔓 Mở khoá</button>') +
      '</p></div>';
  }
  cover.classList.toggle('hidden', !locked);
  if (cover._html !== html) {
    cover._html = html;
    cover.innerHTML = html;
  }
}
function flashEl(el) {
  if (!el) return;
  el.classList.remove('flash');
  void el.offsetWidth;
  el.classList.add('flash');
  clearTimeout(el._flash);
  el._flash = setTimeout(() => el.classList.remove('flash'), 1800);
}
function flashBox(el) {
  flashEl(el);
}
function flashSlot(layer, clip) {
  const el = $('.card[data-l="' + layer + '"][data-c="' + clip + '"]') || $('.gcell[data-l="' + layer + '"][data-c="' + clip + '"]') ||
    revealGridCell(+layer, +clip);
  if (!el) return false;
  const box = el.closest('.dgrid-scroll');
  if (box) {
    const b = box.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    box.scrollLeft += r.left - b.left - (b.width - r.width) / 2;
    box.scrollTop += r.top - b.top - (b.height - r.height) / 2;
  }
  el.scrollIntoView({ behavior: 'smooth', block: 'center' });
  flashEl(el);
  return true;
}

// ---- Notice and dialogs ----

function toast(html, kind) {
  const el = $('#notice');
  if (!el) return;
  el.className = 'notice ' + (kind || 'info');
  el.innerHTML = html;
  clearTimeout(el._hide);
  el._hide = setTimeout(() => el.classList.add('hidden'), kind === 'err' ? 12000 : 6000);
  // An open dialog covers the page and its notice: the warning shows in the
  // dialog too, where the user is looking.
  const dlg = $('#modal');
  if (dlg && dlg.open) {
    let m = $('.mnotice', dlg);
    if (!m) {
      m = document.createElement('div');
      dlg.appendChild(m);
    }
    m.className = 'notice mnotice ' + (kind || 'info');
    m.setAttribute('role', 'alert');
    m.innerHTML = html;
    m.scrollIntoView({ block: 'nearest' });
  }
}
function modal(html, cls) {
  const dlg = $('#modal');
  const body = $('#modalBody');
  if (!dlg || !body) return null;
  if (!dlg._wired) {
    dlg._wired = true;
    // A click on the backdrop lands on the dialog element itself.
    dlg.addEventListener('click', (ev) => {
      if (ev.target === dlg) closeModal();
    });
    dlg.addEventListener('close', () => {
      const m = $('.mnotice', dlg);
      if (m) m.remove();
    });
  }
  // A warning of the dialog before this one does not belong to this one.
  if (!dlg.open && $('.mnotice', dlg)) $('.mnotice', dlg).remove();
  dlg.className = 'modal' + (cls ? ' ' + cls : '');
  // Each dialog gets a body of its own: a listener an earlier dialog put on its
  // body must not answer a click in this one (the lock button of a cell would
  // also run the lock of the cell asked before).
  const fresh = body.cloneNode(false);
  fresh.innerHTML = html;
  body.replaceWith(fresh);
  if (!dlg.open) dlg.showModal();
  return fresh;
}
function closeModal() {
  const dlg = $('#modal');
  if (dlg && dlg.open) dlg.close();
}
// no: the label of the answer that does nothing ("Huỷ" unless the question is
// itself about cancelling).
function confirmBox(title, html, yes, no) {
  return new Promise((resolve) => {
    const body = modal(
      '<h3>' + esc(title) + '</h3><div class="mtext">' + (html || '') + '</div><div class="mbtns">' +
        '<button type="button" class="btn" data-ans="0">' + esc(no || 'Huỷ') + '</button>' +
        '<button type="button" class="btn primary" data-ans="1">' + esc(yes || 'Thay') + '</button></div>',
    );
    if (!body) return resolve(false);
    const dlg = $('#modal');
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      dlg.removeEventListener('close', onClose);
      resolve(v);
    };
    const onClose = () => finish(false);
    for (const b of $$('[data-ans]', body))
      b.addEventListener('click', () => {
        finish(b.dataset.ans === '1');
        closeModal();
      });
    // Attached after the current event: the close of the dialog before this one
    // (two questions in a row) must not answer this one.
    setTimeout(() => {
      if (!done) dlg.addEventListener('close', onClose);
    }, 0);
    $('[data-ans="1"]', body).focus();
  });
}
function ask(text, yes, no) {
  const lines = String(text || '').split('\n');
  return confirmBox(lines[0], lines.slice(1).map(esc).join('<br>'), yes || 'Đồng ý', no);
}
function askText(title, def) {
  return new Promise((resolve) => {
    const body = modal(
      '<h3>' + esc(title) + '</h3><input type="text" class="mfield" value="' + esc(def || '') + '"><div class="mbtns">' +
        '<button type="button" class="btn" data-ans="0">Huỷ</button><button type="button" class="btn primary" data-ans="1">OK</button></div>',
    );
    if (!body) return resolve(undefined);
    const dlg = $('#modal');
    const field = $('.mfield', body);
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      dlg.removeEventListener('close', onClose);
      resolve(v);
      closeModal();
    };
    const onClose = () => finish(undefined);
    $('[data-ans="1"]', body).addEventListener('click', () => finish(field.value));
    $('[data-ans="0"]', body).addEventListener('click', () => finish(undefined));
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        finish(field.value);
      }
    });
    setTimeout(() => {
      if (!done) dlg.addEventListener('close', onClose);
    }, 0);
    // Selected at once: a selection made later would swallow what was typed meanwhile.
    field.focus();
    field.select();
  });
}

// ---- Files side by side ----

const PIC_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp']);
function extOf(name) {
  const m = /\.([^.\\/]+)$/.exec(name || '');
  return m ? m[1].toLowerCase() : '';
}
// pic: the dialog shows Resolume's own picture below, which the fallback text
// then points to.
function mediaBlock(node, path, pic) {
  if (!path) return '<div class="mblock none">Không có file</div>';
  const ext = extOf(path);
  const src = esc(mediaURL(node, path));
  const bad = esc('Trình duyệt không xem được codec này (HAP/DXV/ProRes…).' + (pic ? ' Xem ảnh thumbnail của Resolume bên dưới.' : ''));
  const onerr = ' data-bad="' + bad + '"';
  if (PIC_EXTS.has(ext)) return '<div class="mblock"><img src="' + src + '" alt=""' + onerr + '></div>';
  if (AUDIO_EXTS.has(ext)) return '<div class="mblock"><audio controls preload="metadata" src="' + src + '"' + onerr + '></audio></div>';
  return '<div class="mblock"><video controls muted preload="metadata" src="' + src + '"' + onerr + '></video></div>';
}
// The media blocks of a dialog fall back to a text when the browser cannot play them.
function wireMedia(root) {
  for (const el of $$('[data-bad]', root))
    el.addEventListener('error', () => {
      const box = el.closest('.mblock');
      if (box) box.textContent = el.dataset.bad;
    });
}
function oldLabel(o) {
  return o && o.path ? baseName(o.path) : '(ô trống)';
}
function compareModal(node, title, old, newPath, pic, item) {
  const o = old && old.path ? old : null;
  const col = (head, path, extra) =>
    '<div class="ccol"><h4>' + esc(head) + '</h4>' + mediaBlock(node, path, !!pic) + '<div class="cname">' + esc(baseName(path) || '—') +
    '</div>' + (extra || '') + '<div class="cpath">' + esc(path || '') + '</div></div>';
  const media = item && item.media ? '<div class="cmedia">' + esc(item.media) + '</div>' : '';
  let html = '<h3>' + esc(title) + '</h3><div class="ccols">';
  html += o ? col('File cũ', o.path) + col('File mới (đang dùng)', newPath, media) : col('File đang dùng', newPath, media);
  html += '</div>';
  if (item && item.diff) html += '<div class="warnline">' + esc('⚠ ' + item.diff) + '</div>';
  if (pic) html += '<div class="cpic"><h4>Ảnh Resolume đang hiển thị</h4><img src="' + esc(pic) + '" alt=""></div>';
  html += '<div class="mbtns"><button type="button" class="btn" data-close>Đóng</button></div>';
  const body = modal(html, 'wide');
  if (!body) return;
  wireMedia(body);
  const img = $('.cpic img', body);
  if (img) img.addEventListener('error', () => img.closest('.cpic').remove());
  $('[data-close]', body).addEventListener('click', closeModal);
}

// ---- Notes about replaced files ----

const Notes = {
  seen: new Map(),
  primed: false,
  buf: new Map(),
  timer: 0,
  guest: false,
  nameOf: (id) => id,
  copied: new Set(),
};
function noteKey(jobId, node, idx) {
  return jobId + '|' + node + '|' + idx;
}
function primeNotes(jobs) {
  for (const jv of jobs || []) {
    const id = jv.job && jv.job.id;
    for (const [node, items] of Object.entries(jv.states || {}))
      (items || []).forEach((it, i) => {
        if (it && it.phase) Notes.seen.set(noteKey(id, node, i), it.phase);
      });
  }
  Notes.primed = true;
}
function noteItem(jv, node, idx, item) {
  if (!jv || !jv.job || !item) return;
  const key = noteKey(jv.job.id, node, idx);
  const before = Notes.seen.get(key);
  Notes.seen.set(key, item.phase);
  if (!Notes.primed || before === item.phase || item.ph) return;
  const job = jv.job;
  const files = job.files || [];
  if (job.copy) {
    const copyKey = job.id + '|' + node;
    if (Notes.copied.has(copyKey)) return;
    const items = Array.from((jv.states && jv.states[node]) || []);
    items[idx] = item;
    for (let i = 0; i < files.length; i++) if (!items[i] || !TERMINAL.has(items[i].phase)) return;
    Notes.copied.add(copyKey);
    let n = 0;
    let size = 0;
    let folder = '';
    let errs = 0;
    let lastErr = '';
    files.forEach((f, i) => {
      const it = items[i];
      if (it.phase === 'saved') {
        n++;
        size += f.size || 0;
        if (!folder && it.msg) folder = it.msg.replace(/^đã lưu vào /, '');
      } else if (it.phase === 'error') {
        errs++;
        lastErr = it.msg || lastErr;
      }
    });
    const name = Notes.nameOf(node);
    const title = errs ? '⚠ ' + errs + ' file lỗi khi lưu vào thư mục trên ' + name : '✓ Đã lưu ' + n + ' file vào thư mục trên ' + name;
    const lines = ['📁 ' + (job.label || '') + ' · ' + bytes(size)];
    if (folder) lines.push(folder);
    if (lastErr) lines.push(lastErr);
    popNote(errs ? 'err' : 'ok', title, lines, Date.now());
    return;
  }
  let kind = '';
  if (item.phase === 'done') kind = 'done';
  else if (item.phase === 'error') kind = 'error';
  else if (item.phase === 'ready' && item.diff) kind = 'held';
  if (!kind) return;
  const gk = job.id + '|' + node + '|' + kind;
  if (!Notes.buf.has(gk)) Notes.buf.set(gk, { kind, node, job: jv, items: new Map() });
  Notes.buf.get(gk).items.set(idx, { file: files[idx] || {}, item });
  clearTimeout(Notes.timer);
  Notes.timer = setTimeout(flushNotes, 900);
}
function flushNotes() {
  clearTimeout(Notes.timer);
  const groups = Array.from(Notes.buf.values());
  Notes.buf.clear();
  for (const g of groups) {
    const list = Array.from(g.items.values());
    const n = list.length;
    const name = Notes.nameOf(g.node);
    const many = n > 1 ? n + ' file ' : '';
    let title;
    let cls;
    if (g.kind === 'done') {
      title = '✓ Đã thay xong ' + many + 'trên ' + name;
      cls = 'ok';
    } else if (g.kind === 'error') {
      title = '⚠ Lỗi khi thay ' + many + 'trên ' + name;
      cls = 'err';
    } else {
      title = Notes.guest ? '⚠ Chờ máy chủ duyệt ' + many + '— ' + name : '⚠ Chờ “Áp dụng” trên ' + name;
      cls = 'held';
    }
    const lines = list.slice(0, 4).map(({ file, item }) => {
      const fname = file.name || '';
      const num = prefixOf(stemOf(fname));
      let line = (num ? num + ' · ' : '') + fname + ((item.slots || []).length ? ' → ' + item.slots.join(', ') : '');
      if (g.kind !== 'done' && (item.diff || item.msg)) line += ' — ' + (item.diff || item.msg);
      return line;
    });
    if (n > 4) lines.push('… và ' + (n - 4) + ' file nữa');
    const at = Math.max(...list.map(({ item }) => item.doneAt || item.at || 0));
    popNote(cls, title, lines, at);
  }
}
function popNote(cls, title, lines, at) {
  if (typeof document === 'undefined') return;
  let box = $('#notes');
  if (!box) {
    box = document.createElement('div');
    box.id = 'notes';
    box.className = 'notes';
    document.body.append(box);
    // The page keeps room below its content for the notes, so that whatever they
    // cover (a job's buttons, the very "Áp dụng" a note asks for) scrolls clear.
    if (typeof ResizeObserver === 'function')
      new ResizeObserver(() => document.body.style.setProperty('--notesh', box.offsetHeight + 'px')).observe(box);
  }
  const card = document.createElement('div');
  card.className = 'note ' + cls;
  card.innerHTML =
    '<button type="button" class="note-x" title="Đóng">✕</button><b>' + esc(title) + '</b>' +
    (lines || []).map((l) => '<div class="nline">' + esc(l) + '</div>').join('') +
    (at ? '<div class="ntime">' + esc(fullTime(at)) + '</div>' : '');
  $('.note-x', card).addEventListener('click', () => card.remove());
  box.prepend(card);
  while (box.children.length > 5) box.lastElementChild.remove();
  setTimeout(() => card.remove(), cls === 'ok' ? 12000 : 30000);
}

// ---- Files that are not DXV ----

function askNotDXV(list, guest) {
  const n = list.length;
  let html = 'Resolume của show chạy file <b>DXV (.mov)</b>. Các file này khác:<div class="mlist">';
  html += list
    .slice(0, 12)
    .map((x) => '<div>• <b>' + esc(x.name) + '</b> — ' + esc(x.what) + '</div>')
    .join('');
  if (n > 12) html += '<div>' + esc('… và ' + (n - 12) + ' file nữa') + '</div>';
  html += '</div>';
  html += guest ? 'Gửi đi thì máy chủ phải bấm <b>Áp dụng</b> mới thay.' : 'Vẫn thay bằng các file này?';
  return confirmBox(n + ' file không phải DXV .mov', html, guest ? 'Vẫn gửi' : 'Vẫn thay');
}

// ---- Pictures: one watcher per page ----

// A browser opens six connections to the node at most, and a grid of clips asks
// for a hundred pictures: pictures load a few at a time, so the page's own calls
// (a lock, a deck poll, a send) always find a free connection.
const PIC_MAX = 3;
const PICS = { queue: [], busy: 0 };
function loadPic(img, src) {
  img.removeAttribute('data-src');
  img._want = src;
  PICS.queue.push(img);
  nextPics();
}
function nextPics() {
  while (PICS.busy < PIC_MAX && PICS.queue.length) {
    const img = PICS.queue.shift();
    const src = img._want;
    img._want = '';
    // Gone from the page, or given another picture meanwhile: nothing to load.
    if (!src || !img.isConnected) continue;
    PICS.busy++;
    let done = false;
    const end = () => {
      if (done) return;
      done = true;
      clearTimeout(t);
      img.removeEventListener('load', end);
      img.removeEventListener('error', end);
      PICS.busy--;
      nextPics();
    };
    // A picture that never ends gives its turn up all the same.
    const t = setTimeout(end, 15000);
    img.addEventListener('load', end);
    img.addEventListener('error', end);
    img.src = src;
  }
}
let PIC_WATCH = null;
function watchPictures(root, scrollBox, margin) {
  if (PIC_WATCH) PIC_WATCH.disconnect();
  PIC_WATCH = null;
  const imgs = $$('img[data-src]', root);
  const show = (img) => loadPic(img, img.dataset.src);
  if (typeof IntersectionObserver !== 'function') return imgs.forEach(show);
  PIC_WATCH = new IntersectionObserver(
    (entries) => {
      for (const e of entries)
        if (e.isIntersecting) {
          PIC_WATCH.unobserve(e.target);
          show(e.target);
        }
    },
    { root: scrollBox || null, rootMargin: margin + 'px' },
  );
  imgs.forEach((img) => PIC_WATCH.observe(img));
}
function watchPicture(img) {
  if (!img || !img.dataset.src) return;
  if (PIC_WATCH) PIC_WATCH.observe(img);
  else loadPic(img, img.dataset.src);
}
// A picture that fails gets the class noimg (wired once per container).
function wireNoImg(root) {
  if (!root || root._noimg) return;
  root._noimg = true;
  root.addEventListener('error', (ev) => {
    if (ev.target && ev.target.tagName === 'IMG') ev.target.classList.add('noimg');
  }, true);
}

// ---- Clip cards and the clip list ----

function machineLocked(iv) {
  return !!(iv && iv.locked);
}
function slotStatus(p, guest) {
  if (!p) return '';
  const it = p.item || {};
  const label = guest && it.phase === 'ready' ? 'Chờ máy chủ duyệt' : '';
  let html = '<div class="sst">' + phaseChip(it.phase, label) + ' <span class="sfile">' + esc((p.file && p.file.name) || '') + '</span>' +
    pbarHTML(it, p.file) + '</div>';
  if (it.diff) html += '<div class="warnline">' + esc('⚠ ' + it.diff) + '</div>';
  if (it.msg && (it.phase === 'error' || it.phase === 'offline' || it.phase === 'noresolume'))
    html += '<div class="smsg">' + esc(it.msg) + '</div>';
  if (!guest) {
    const ids = ' data-node="' + esc(p.node || '') + '" data-job="' + esc(p.job.job.id) + '" data-idx="' + p.idx + '"';
    if (it.phase === 'waitlive') html += '<button type="button" class="btn xs" data-act="force"' + ids + '>Thay ngay</button>';
    if (it.phase === 'ready') html += '<button type="button" class="btn xs" data-act="apply"' + ids + '>Áp dụng</button>';
  }
  return html;
}
function slotCard(r, o) {
  const iv = o.iv || {};
  const pos = posOf(r.layer, r.clip);
  const locked = machineLocked(iv) || slotLocked(iv, r.layer, r.clip);
  const live = o.liveOf ? o.liveOf(r) : !!r.live;
  const tok = o.tok ? o.tok(r.layer, r.clip, r.path) : '';
  const conflict = iv.conflicts && r.pfx && iv.conflicts[r.pfx];
  const ch = o.sj.changed[pos];
  const pend = o.sj.pending[pos];
  let h =
    '<div class="card' + (live ? ' live' : '') + (locked ? ' locked' : '') + '" data-l="' + r.layer + '" data-c="' + r.clip +
    '" data-t="' + esc(tok) + '"><div class="cthumb"><img alt="" data-src="' + esc(thumbURL(o.node, r.layer, r.clip, r.path, tok)) +
    '"></div><div class="cbody"><div class="chead">' + numBadge(r.pfx) + '<span class="pos">' + esc(pos) + '</span>' +
    (live ? '<span class="onair">● ĐANG PHÁT</span>' : '') + (locked ? '<span class="lk">🔒</span>' : '') +
    (conflict ? '<span class="dup" title="Nhiều file khác nhau dùng số này">trùng số</span>' : '') + '</div>' +
    '<div class="cname">' + esc(r.name || baseName(r.path)) + '</div><div class="cfile">' + esc(baseName(r.path)) + '</div>';
  if (ch) h += '<div class="cchg">' + esc('✓ Đã thay ' + when(ch.item.doneAt || ch.item.at) + ' · Trước: ' + oldLabel(ch.old)) + '</div>';
  h += '<div class="sbox" id="ss-' + r.layer + '-' + r.clip + '">' + slotStatus(pend && Object.assign({ node: o.node }, pend), o.guest) + '</div>';
  h += '<div class="cbtns"><button type="button" class="btn xs" data-act="replace"' + (locked ? ' disabled>Đang khoá' : '>Thay file…') +
    '</button><button type="button" class="btn xs" data-act="view">Xem</button>';
  if (!o.guest) {
    if (ch) h += '<button type="button" class="btn xs" data-act="undoslot" title="Trả lại file cũ">Hoàn tác</button>';
    const cl = slotLocked(iv, r.layer, r.clip) && (iv.lockedSlots || []).includes('L' + r.layer + 'C' + r.clip);
    h += '<button type="button" class="btn xs" data-lockkey="L' + r.layer + 'C' + r.clip + '" data-locked="' + (cl ? 1 : 0) + '" title="' +
      (cl ? 'Mở khoá ô này' : 'Khoá ô này: không cho thay file') + '">' + (cl ? '🔒' : '🔓') + '</button>';
  }
  return h + '</div></div></div>';
}
function deckUsable(o) {
  const d = o.deck;
  return !!(d && d.node === o.node && d.ok && d.layers.length);
}
function renderSlotGrid(o) {
  const grid = o.grid;
  const iv = o.iv || {};
  const limit = o.limit || 400;
  const sj = slotJobs(o.jobs, o.node);
  const useDeck = deckUsable(o);
  const cardOpts = {
    node: o.node,
    iv,
    sj,
    guest: o.guest,
    tok: useDeck ? deckTok(o.deck, o.node) : null,
    liveOf: useDeck ? (r) => { const c = o.deck.cells.get(cellKey(r.layer, r.clip)); return !!(c && c.on); } : null,
  };
  let rows = slotRows(iv.slots || []);
  const total = rows.length;
  if (o.query) rows = rows.filter((r) => rowMatches(r, o.query));
  let html = '';
  let shown = 0;
  let counted = 0;
  if (!rows.length) {
    html = '<div class="empty">' + esc(iv.online ? (o.query ? 'Không có clip nào khớp.' : 'Deck chưa có clip nào (hoặc chưa quét).')
      : o.emptyMsg || 'Resolume trên máy này chưa bật Webserver.') + '</div>';
  } else if (o.mode === 'layer') {
    counted = rows.length;
    for (const g of layerGroups(rows)) {
      if (shown >= limit) break;
      const layer = g.rows[0].layer;
      html += '<div class="grp"><div class="ghead"><b>Layer ' + layer + '</b>' + (g.title ? ' <span class="gtitle">' + esc(g.title) + '</span>' : '') +
        ' <span class="gcount">' + g.rows.length + ' clip</span>';
      if (!o.guest) {
        const ll = (iv.lockedSlots || []).includes('L' + layer);
        html += '<button type="button" class="btn xs" data-addslot="' + layer + '" title="Đưa file vào một ô trống của layer này">＋ Ô trống…</button>' +
          '<button type="button" class="btn xs" data-lockkey="L' + layer + '" data-locked="' + (ll ? 1 : 0) + '" title="Khoá / mở khoá cả layer">' +
          (ll ? '🔒 Layer đang khoá' : 'Khoá layer') + '</button>';
      }
      html += '</div><div class="cards">';
      for (const r of g.rows) {
        if (shown >= limit) break;
        html += slotCard(r, cardOpts);
        shown++;
      }
      html += '</div></div>';
    }
  } else {
    const all = !!(o.query || o.openNone);
    counted = all ? rows.length : rows.filter((r) => r.song).length;
    for (const g of songGroups(rows)) {
      if (shown >= limit) break;
      if (g.key === 'none' && !all) {
        html += '<button type="button" class="grp-none" data-opennone="1">— ' + esc(g.title) + ' · ' + g.rows.length + ' clip · bấm để xem</button>';
        continue;
      }
      const song = g.key.slice(1);
      const layers = Array.from(new Set(g.rows.map((r) => r.layer))).sort((a, b) => a - b);
      const title = g.key === 'none' ? g.title : 'Bài ' + song + (g.title ? ' · ' + g.title : '');
      html += '<div class="grp"><div class="ghead">' + (g.key === 'none' ? '' : numBadge(song)) + '<b>' + esc(title) + '</b>';
      if (!o.guest && g.key !== 'none')
        html += '<button type="button" class="btn xs" data-songname="' + esc(song) + '" data-title="' + esc(g.title || '') +
          '" title="Đổi tên bài (hiện trên mọi máy và máy khách)">✎</button>';
      html += ' <span class="gcount">' + g.rows.length + ' clip' + (g.key === 'none' ? '' : ' · layer ' + layers.slice(0, 6).join(', ') +
        (layers.length > 6 ? '…' : '')) + '</span></div><div class="cards">';
      for (const r of g.rows) {
        if (shown >= limit) break;
        html += slotCard(r, cardOpts);
        shown++;
      }
      html += '</div></div>';
    }
  }
  fillHTML(grid, html);
  grid.classList.remove('deckmode');
  wireNoImg(grid);
  watchPictures(grid, null, 300);
  if (o.more) {
    const hidden = Math.max(0, counted - shown);
    o.more.innerHTML = hidden > 0 ? '<button type="button" class="btn" data-more="1">Hiện thêm (' + hidden + ')</button>' : esc(total + ' ô clip');
  }
  return { shown, total };
}
function refreshSlotStatus(o) {
  const sj = slotJobs(o.jobs, o.node);
  for (const box of $$('.sbox', o.grid)) {
    const [, l, c] = box.id.split('-');
    const p = sj.pending[posOf(l, c)];
    const html = slotStatus(p && Object.assign({ node: o.node }, p), o.guest);
    if (box._html === undefined) box._html = box.innerHTML;
    if (box._html !== html) {
      box._html = html;
      fillHTML(box, html);
    }
  }
}

// ---- The Resolume grid ----

function gridBar(p) {
  if (!p) return '';
  const it = p.item || {};
  const kind = pctKind(it.phase || 'queued');
  const [label] = phaseOf(it.phase);
  const text = kind === 'err' ? 'Lỗi' : WAITING.has(it.phase) ? label : Math.round(itemPct(it, p.file)) + '%';
  const w = kind === 'err' || kind === 'dim' ? 100 : itemPct(it, p.file);
  return '<div class="gbar ' + kind + '" title="' + esc(((p.file && p.file.name) || '') + ' — ' + label) + '"><i data-css-width="' +
    w.toFixed(0) + '%"></i><span>' + esc(text) + '</span></div>';
}
// One cell of the grid; c is the deck cell (none or an empty kind for an empty cell).
// The cell's content sits in an inner box of its own size: a change in there is
// laid out inside that box alone, where a change of the grid item itself would
// lay out the whole grid again. Each cell names its own grid place, since only
// the cells near the view are in the page.
function gcellHTML(layer, clip, c, o) {
  const pos = posOf(layer, clip);
  const bar = gridBar(o.pending && o.pending[pos]);
  const place = o.rows ? ' data-css-area="' + (o.rows - layer + 2) + '/' + (+clip + 1) + '"' : '';
  const attrs = ' data-l="' + layer + '" data-c="' + clip + '" id="gc-' + layer + '-' + clip + '"' + place;
  const mark = o.query ? (cellHit(layer, clip, c, o.query) ? ' hit' : ' miss') : '';
  if (!c || !c.k) {
    return '<div class="gcell e' + mark + '"' + attrs + ' title="' + esc(pos + ' — ô trống: kéo file vào để đưa clip vào ô này') + '"><div class="gin"><span class="gpos">' +
      esc(pos) + '</span><span class="gplus">＋</span>' + bar + '</div></div>';
  }
  const locked = o.machineLocked || slotLocked(o.iv, layer, clip);
  const name = c.n || baseName(c.p) || '(clip)';
  const num = prefixOf(c.n || '') || prefixOf(stemOf(baseName(c.p || '')));
  const tip = pos + ' · ' + name + (c.p ? '\n' + c.p : '') + (c.on ? '\n▶ ĐANG PHÁT' : '');
  const src = thumbURL(o.node, layer, clip, c.p || '', c.t || '');
  return '<div class="gcell ' + (c.k === 's' ? 's' : 'f') + (c.on ? ' on' : '') + (locked ? ' lk' : '') + mark + '"' + attrs + ' data-t="' +
    esc(c.t || '') + '" title="' + esc(tip) + '"><div class="gin"><img alt="" data-src="' + esc(src) + '"><span class="gpos">' + esc(pos) +
    '</span>' + numBadge(num) + (c.on ? '<span class="gon">▶</span>' : '') + (locked ? '<span class="glk">🔒</span>' : '') +
    '<span class="gname">' + esc(name) + '</span>' + bar + '</div></div>';
}
// The grid's size under it; written only when it changed, since a new text lays
// out the whole page again.
function drawGridSize(el, st) {
  const text = st ? st.layers.length + ' layer × ' + st.columns.length + ' column · ' + st.cells.size + ' clip' : '';
  if (el && el.textContent !== text) el.textContent = text;
}
// A search hit: the query (trimmed, lower case) is in a filled cell's position,
// layer, name or file name.
function cellHit(layer, clip, c, q) {
  if (!c || !c.k) return false;
  return (posOf(layer, clip) + ' l' + layer + ' ' + (c.n || '') + ' ' + baseName(c.p || '')).toLowerCase().includes(q);
}
function gridOpts(o, el) {
  return {
    node: o.node,
    iv: o.iv || {},
    machineLocked: machineLocked(o.iv) || !!o.locked,
    pending: slotJobs(o.jobs, o.node).pending,
    rows: o.deck ? o.deck.layers.length : 0,
    query: (el && el._grid && el._grid.query) || '',
  };
}

// The grid holds only the cells in and near its view. A composition has
// thousands of cells, and every element in the page costs each frame (style,
// layout, paint, commit): with all of them drawn, a change of ten cells took
// several frames. Scrolling draws the cells that come near the view and drops
// those far from it; the grid's tracks keep its full size all the time.
// Cells are drawn to moreCols/moreRows beyond the view, and drawn again once the
// view comes within needCols/needRows of the drawn edge: a few columns at a time,
// so that scrolling draws a little often rather than much at once.
const DGRID = { pad: 3, gap: 3, first: 112, col: 108, row: 78, moreCols: 4, moreRows: 3, needCols: 2, needRows: 1 };
function gridHeadHTML(st) {
  return '<div class="ghd corner"><b>' + esc(st.deck || 'Deck') + '</b>' + (st.live
    ? '<span class="rt" title="Theo Resolume từng giây">● realtime</span>'
    : '<span class="snap" title="Máy này chỉ có ảnh chụp deck lần quét gần nhất">ảnh chụp</span>') + '</div>';
}
function gridColHTML(st, n) {
  const name = st.columns[n - 1];
  return '<div class="ghd col" data-col="' + n + '" data-css-area="1/' + (n + 1) + '"><b>' + n + '</b>' +
    (name && name !== 'Column ' + n ? ' <span>' + esc(name) + '</span>' : '') + '</div>';
}
function renderDeckGrid(el, o) {
  const st = o.deck;
  const prev = $('.dgrid-scroll', el);
  const keep = prev && el._gridNode === o.node ? [prev.scrollLeft, prev.scrollTop] : null;
  const query = el._grid ? el._grid.query : '';
  if (el._grid && el._grid.ro) el._grid.ro.disconnect();
  el._grid = null;
  el._gridNode = o.node;
  el.classList.add('deckmode');
  if (!st || !st.layers.length || !st.columns.length) {
    el.innerHTML = '<div class="empty">' + esc(o.offline ? 'Resolume trên máy này chưa kết nối.' : 'Chưa đọc được deck Resolume.') + '</div>';
    return;
  }
  const rows = st.layers.length;
  const cols = st.columns.length;
  const parts = ['<div class="dgrid-scroll"><div class="dgrid" data-css-cols="' + DGRID.first + 'px repeat(' + cols + ',' + DGRID.col +
    'px)" data-css-rows="auto repeat(' + rows + ',' + DGRID.row + 'px)">', gridHeadHTML(st)];
  for (let l = rows; l >= 1; l--) {
    const name = st.layers[l - 1];
    parts.push('<div class="ghd lay" data-css-area="' + (rows - l + 2) + '/1"><b>Layer ' + l + '</b>' +
      (name && name !== 'Layer ' + l ? '<span>' + esc(name) + '</span>' : '') + '</div>');
  }
  parts.push('</div></div>');
  // Sized at once: the scroll place below needs the grid's tracks.
  el.innerHTML = parts.join('');
  sized(el);
  const box = $('.dgrid-scroll', el);
  const g = { box, grid: $('.dgrid', el), st, rows, cols, query, c0: 1, c1: 0, r0: 0, r1: -1, ro: null };
  el._grid = g;
  g.go = gridOpts(o, el);
  box._gridEl = el;
  g.head = $('.corner', el).offsetHeight;
  if (keep) [box.scrollLeft, box.scrollTop] = keep;
  wireNoImg(el);
  watchPictures(el, box, 200);
  drawGridWindow(el);
  box.addEventListener('scroll', () => drawGridWindow(el), { passive: true });
  if (typeof ResizeObserver === 'function') {
    g.ro = new ResizeObserver(() => drawGridWindow(el));
    g.ro.observe(box);
  }
}
// Draws the cells in and near the grid's view and drops the others. A hidden
// grid (no size yet) draws the top left corner; it is drawn again once shown.
function drawGridWindow(el) {
  const g = el._grid;
  if (!g || !g.box.isConnected) return;
  const box = g.box;
  const w = box.clientWidth || 1400;
  const h = box.clientHeight || 900;
  if (!g.head && box.clientHeight) g.head = $('.corner', g.grid).offsetHeight;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const colAt = (x) => clamp(Math.floor((x - DGRID.pad - DGRID.first - DGRID.gap) / (DGRID.col + DGRID.gap)) + 1, 1, g.cols);
  const rowAt = (y) => clamp(Math.floor((y - DGRID.pad - g.head - DGRID.gap) / (DGRID.row + DGRID.gap)), 0, g.rows - 1);
  const [vc0, vc1] = [colAt(box.scrollLeft), colAt(box.scrollLeft + w)];
  const [vr0, vr1] = [rowAt(box.scrollTop), rowAt(box.scrollTop + h)];
  const held = (lo, hi, d0, d1, n, max) => d0 <= Math.max(1, lo - n) && Math.min(max, hi + n) <= d1;
  if (held(vc0, vc1, g.c0, g.c1, DGRID.needCols, g.cols) && held(vr0 + 1, vr1 + 1, g.r0 + 1, g.r1 + 1, DGRID.needRows, g.rows)) return;
  const c0 = Math.max(1, vc0 - DGRID.moreCols);
  const c1 = Math.min(g.cols, vc1 + DGRID.moreCols);
  const r0 = Math.max(0, vr0 - DGRID.moreRows);
  const r1 = Math.min(g.rows - 1, vr1 + DGRID.moreRows);
  for (const e of Array.from(g.grid.children)) {
    const c = +(e.dataset.c || e.dataset.col || 0);
    if (!c) continue;
    const r = e.dataset.l ? g.rows - +e.dataset.l : r0;
    if (c >= c0 && c <= c1 && r >= r0 && r <= r1) continue;
    // A picture not loaded yet is no longer watched.
    if (PIC_WATCH) for (const img of $$('img[data-src]', e)) PIC_WATCH.unobserve(img);
    e.remove();
  }
  const had = (c, r) => c >= g.c0 && c <= g.c1 && r >= g.r0 && r <= g.r1;
  const heads = [];
  for (let c = c0; c <= c1; c++) if (c < g.c0 || c > g.c1) heads.push(gridColHTML(g.st, c));
  const cells = [];
  for (let r = r0; r <= r1; r++) {
    const l = g.rows - r;
    for (let c = c0; c <= c1; c++) if (!had(c, r)) cells.push(gcellHTML(l, c, g.st.cells.get(cellKey(l, c)), g.go));
  }
  Object.assign(g, { c0, c1, r0, r1 });
  const frag = (parts) => {
    const tpl = document.createElement('template');
    tpl.innerHTML = parts.join('');
    return sized(tpl.content);
  };
  // Column heads go before the layer heads, cells after everything.
  if (heads.length) g.grid.insertBefore(frag(heads), $('.ghd.lay', g.grid));
  if (!cells.length) return;
  const more = frag(cells);
  const imgs = $$('img[data-src]', more);
  g.grid.append(more);
  imgs.forEach(watchPicture);
}
// Brings a cell of a drawn grid into its view and answers its element (none
// when the page has no grid holding that cell).
function revealGridCell(layer, clip) {
  for (const box of $$('.dgrid-scroll')) {
    const el = box._gridEl;
    const g = el && el._grid;
    if (!g || layer < 1 || layer > g.rows || clip < 1 || clip > g.cols) continue;
    const x = DGRID.pad + DGRID.first + DGRID.gap + (clip - 1) * (DGRID.col + DGRID.gap);
    const y = DGRID.pad + g.head + DGRID.gap + (g.rows - layer) * (DGRID.row + DGRID.gap);
    box.scrollLeft = x - (box.clientWidth - DGRID.col) / 2;
    box.scrollTop = y - (box.clientHeight - DGRID.row) / 2;
    drawGridWindow(el);
    return document.getElementById('gc-' + layer + '-' + clip);
  }
  return null;
}
// New markup for grid cells, read in one go: [old cell, its markup] pairs.
function swapCells(pairs) {
  if (!pairs.length) return;
  const tpl = document.createElement('template');
  tpl.innerHTML = pairs.map((p) => p[1]).join('');
  const cells = Array.from(tpl.content.children);
  pairs.forEach((p, i) => swapCell(p[0], cells[i]));
}
// Puts a new cell's content into a grid cell in place, keeping a picture already
// loaded from the same address. The cell's box stays, so the grid around it is not
// laid out again.
function swapCell(old, cell) {
  const oldImg = $('img', old);
  const img = $('img', cell);
  const keep = img && oldImg && !oldImg.dataset.src && oldImg.getAttribute('src') === img.dataset.src;
  if (keep) img.replaceWith(oldImg);
  // The style comes from the sizes' data attributes, set through the style object:
  // the page's policy refuses a style attribute written as such.
  for (const a of Array.from(old.attributes)) if (a.name !== 'style' && !cell.hasAttribute(a.name)) old.removeAttribute(a.name);
  for (const a of Array.from(cell.attributes)) if (a.name !== 'style' && old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
  const inOld = old.firstElementChild;
  const inNew = cell.firstElementChild;
  if (inOld && inNew && inOld.className === 'gin' && inNew.className === 'gin') inOld.replaceChildren(...inNew.childNodes);
  else old.replaceChildren(...cell.childNodes);
  sized(old);
  const now = $('img', old);
  if (now && now.dataset.src) watchPicture(now);
  return old;
}
// Cells not drawn now are drawn from the deck and these options when they come into view.
function patchDeckGrid(el, o, changed) {
  const st = o.deck;
  const go = gridOpts(o, el);
  if (el._grid) el._grid.go = go;
  const pairs = [];
  for (const ch of changed || []) {
    const old = document.getElementById('gc-' + ch.l + '-' + ch.c);
    if (old && el.contains(old)) pairs.push([old, gcellHTML(ch.l, ch.c, st.cells.get(cellKey(ch.l, ch.c)), go)]);
  }
  swapCells(pairs);
  return pairs.length;
}
function refreshDeckBars(el, o) {
  const st = o.deck;
  const go = gridOpts(o, el);
  if (el._grid) el._grid.go = go;
  const pairs = [];
  for (const old of $$('.gcell', el)) {
    const pos = posOf(old.dataset.l, old.dataset.c);
    const bar = $('.gbar', old);
    if (!bar && !go.pending[pos]) continue;
    const l = +old.dataset.l;
    const c = +old.dataset.c;
    if (drawnHTML(bar) !== gridBar(go.pending[pos])) pairs.push([old, gcellHTML(l, c, st.cells.get(cellKey(l, c)), go)]);
  }
  swapCells(pairs);
}
// Search marks on a grid: hits are outlined and the rest faded, on the cells
// drawn now and on those drawn later; an empty query clears the marks. With
// scroll the first hit (top layer first) is brought into view. Answers the
// number of hits.
function markDeckSearch(el, st, q, scroll) {
  const g = el._grid;
  if (!g) return 0;
  g.query = q;
  g.go.query = q;
  for (const cell of $$('.gcell', el)) {
    const hit = !!q && cellHit(cell.dataset.l, cell.dataset.c, st && st.cells.get(cellKey(cell.dataset.l, cell.dataset.c)), q);
    cell.classList.toggle('hit', hit);
    cell.classList.toggle('miss', !!q && !hit);
  }
  if (!q || !st) return 0;
  let first = null;
  let hits = 0;
  for (let l = g.rows; l >= 1; l--) {
    for (let c = 1; c <= g.cols; c++) {
      if (!cellHit(l, c, st.cells.get(cellKey(l, c)), q)) continue;
      hits++;
      if (!first) first = [l, c];
    }
  }
  if (scroll && first) {
    const cell = revealGridCell(first[0], first[1]);
    if (cell) cell.scrollIntoView({ block: 'nearest', inline: 'center' });
  }
  return hits;
}
// Live changes for the card views; answers true when the clip list must be read again.
function patchDeckCards(grid, o, changed, first) {
  const iv = o.iv || {};
  const slots = new Map((iv.slots || []).map((s) => [cellKey(s.layer, s.clip), s]));
  let reload = false;
  for (const ch of changed || []) {
    const key = cellKey(ch.l, ch.c);
    const c = o.deck.cells.get(key);
    const s = slots.get(key);
    if (s) s.live = !!(c && c.on);
    if (!first && c && c.k === 'f' && (!s || !c.p || c.p !== s.path || (c.n || '') !== (s.name || ''))) reload = true;
    if (!first && s && (!c || !c.k)) reload = true;
    const card = $('.card[data-l="' + ch.l + '"][data-c="' + ch.c + '"]', grid);
    if (!card) continue;
    const on = !!(c && c.on);
    card.classList.toggle('live', on);
    const head = $('.chead', card);
    const badge = $('.onair', card);
    if (on && !badge && head) head.insertAdjacentHTML('beforeend', '<span class="onair">● ĐANG PHÁT</span>');
    if (!on && badge) badge.remove();
    if (c && c.k === 'f' && c.t && s && c.p === s.path && card.dataset.t !== c.t) {
      card.dataset.t = c.t;
      const img = $('.cthumb img', card);
      const src = thumbURL(o.node, ch.l, ch.c, c.p, c.t);
      if (img) {
        if (img.dataset.src) img.dataset.src = src;
        else loadPic(img, src);
      }
    }
  }
  return reload;
}

// ---- Clips now playing ----

function nowPlayingHTML(st, iv, name, ver) {
  const deckOK = !!(st && st.ok);
  const live = deckOK && st.live;
  let playing = [];
  if (st && st.ok && st.layers.length) {
    for (const c of st.cells.values())
      if (c.on) playing.push({ l: c.l, c: c.c, name: c.n || baseName(c.p) || '(clip)', src: c.k === 's' });
  } else {
    for (const s of (iv && iv.slots) || [])
      if (s.live) playing.push({ l: s.layer, c: s.clip, name: s.name || baseName(s.path) || '(clip)', src: false });
  }
  playing.sort((a, b) => b.l - a.l || a.c - b.c);
  const info = (iv && iv.info) || {};
  let h = '<span class="nph' + (live ? ' live' : '') + '">' + (live ? '● ĐANG PHÁT' : 'Đang phát') + '</span>';
  if (!playing.length) h += '<span class="npnone">' + (live ? 'không có clip nào đang phát' : '—') + '</span>';
  for (const p of playing.slice(0, 24))
    h += '<button type="button" class="npchip' + (p.src ? ' src' : '') + '" data-np="' + p.l + ',' + p.c + '"><b>' + esc(posOf(p.l, p.c)) +
      '</b> ' + esc(p.name) + '</button>';
  if (playing.length > 24) h += '<span class="npmore">+' + (playing.length - 24) + '</span>';
  let note = '';
  if (!deckOK) {
    note = '⚠ ' + (name || 'Máy này') + (ver ? ' chạy Cuebolt ' + ver : ' chạy Cuebolt bản cũ') + ' — chỉ thấy ảnh chụp lúc quét' +
      (info.at ? ' (' + ago(info.at) + ')' : '') + ', không thấy clip đang phát ngay. Cài Cuebolt mới trên máy đó (sau show) để xem realtime.';
  } else if (!live) {
    note = (iv && iv.online === false ? 'Resolume chưa kết nối' : 'Chưa theo dõi realtime (Resolume cũ hơn 7.8 hoặc đã tắt trong Cài đặt)') +
      (info.at ? ' — theo lần quét ' + ago(info.at) : '');
  }
  if (note) h += '<div class="npnote">' + esc(note) + '</div>';
  return h;
}

// ---- The file tray ----

function trayOrder(a, b) {
  const na = prefixOf(stemOf(a.name));
  const nb = prefixOf(stemOf(b.name));
  if (!na !== !nb) return na ? -1 : 1;
  if (na && nb) {
    const pa = na.split('.').map(Number);
    const pb = nb.split('.').map(Number);
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const d = (pa[i] || 0) - (pb[i] || 0);
      if (d) return d;
    }
  }
  return a.name.localeCompare(b.name);
}
function makeTray(box, clipsEl, dropAction, pickAction) {
  const items = [];
  let next = 1;
  let drag = null;
  const tray = {
    items,
    add(list) {
      let skipped = 0;
      let added = 0;
      for (const it of list) {
        if (!MEDIA.test(it.name) || it.name.startsWith('.')) {
          skipped++;
          continue;
        }
        if (items.some((x) => x.key === it.key)) continue;
        items.push(Object.assign({ id: next++, used: '' }, it));
        added++;
      }
      items.sort(trayOrder);
      if (skipped) toast(esc('Bỏ qua ' + skipped + ' mục không phải file media (thư mục / file khác).'), 'warn');
      draw();
      return added;
    },
    addFiles(files) {
      return tray.add(Array.from(files || [], (f) => ({ name: f.name, size: f.size, file: f, key: 'f:' + f.name + ':' + f.size + ':' + f.lastModified })));
    },
    addPaths(paths) {
      return tray.add(Array.from(paths || [], (p) => ({ name: baseName(p.path || p), size: p.size || 0, path: p.path || p, key: 'p:' + (p.path || p) })));
    },
    clear() {
      items.length = 0;
      draw();
    },
    draw,
  };
  function draw() {
    let h = '<div class="trayhead"><b>Khay file</b><span class="trayhint">' +
      esc(items.length ? 'Giữ 1 file rồi kéo thả vào đúng ô clip để thay (ô trống = thêm vào)' : 'Kéo file vào đây hoặc bấm ＋, rồi giữ từng file kéo thả vào đúng ô clip') +
      '</span><button type="button" class="btn xs" data-tray="pick">＋ Thêm file…</button>' +
      (items.length ? '<button type="button" class="btn xs" data-tray="clear">Xoá khay</button>' : '') + '</div><div class="traychips">';
    for (const it of items) {
      const num = prefixOf(stemOf(it.name));
      h += '<div class="tchip' + (it.used ? ' used' : '') + '" data-tid="' + it.id + '" title="' + esc((it.path || it.name) + '\nGiữ rồi kéo thả vào ô clip') +
        '"><span class="grip">⠿</span>' + numBadge(num) + '<span class="tname">' + esc(it.name) + '</span><span class="tsize">' + esc(bytes(it.size)) + '</span>' +
        (it.used ? '<span class="tused">' + esc('✓ ' + it.used) + '</span>' : '') +
        '<button type="button" class="tx" data-tx="' + it.id + '" title="Bỏ khỏi khay">✕</button></div>';
    }
    box.innerHTML = h + '</div>';
    box.classList.toggle('has', items.length > 0);
  }
  box.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.dataset.tray === 'pick') {
      try {
        const got = await pickAction();
        if (got && got.length) tray.add(got);
      } catch (e) {
        toast(esc(e.message), 'err');
      }
    } else if (b.dataset.tray === 'clear') {
      tray.clear();
    } else if (b.dataset.tx) {
      const i = items.findIndex((x) => String(x.id) === b.dataset.tx);
      if (i >= 0) items.splice(i, 1);
      draw();
    }
  });
  function targetAt(x, y) {
    const el = document.elementFromPoint(x, y);
    const t = el && el.closest('.card, .gcell');
    return t && clipsEl.contains(t) ? t : null;
  }
  function mark(t) {
    if (drag.target === t) return;
    if (drag.target) drag.target.classList.remove('drop-on');
    drag.target = t;
    if (t) t.classList.add('drop-on');
  }
  function place(x, y) {
    const f = drag.float;
    if (!f) return;
    let left = drag.touch ? x - 50 : x + 14;
    let top = drag.touch ? y - 78 : y + 14;
    if (drag.touch) {
      left = Math.max(4, Math.min(left, window.innerWidth - f.offsetWidth - 4));
      top = Math.max(4, Math.min(top, window.innerHeight - f.offsetHeight - 4));
    }
    f.style.left = left + 'px';
    f.style.top = top + 'px';
  }
  function start() {
    drag.on = true;
    clearTimeout(drag.hold);
    const f = document.createElement('div');
    f.className = 'tfloat';
    f.innerHTML = '<b>' + esc(drag.item.name) + '</b><span>thả vào ô clip</span>';
    document.body.append(f);
    drag.float = f;
    document.body.classList.add('tray-drag');
    if (navigator.vibrate) try { navigator.vibrate(12); } catch (e) { /* not allowed here */ }
    place(drag.x, drag.y);
    mark(targetAt(drag.x, drag.y));
    const tick = () => {
      if (!drag || !drag.on) return;
      edgeScroll(drag.x, drag.y);
      drag.raf = requestAnimationFrame(tick);
    };
    drag.raf = requestAnimationFrame(tick);
  }
  function edgeScroll(x, y) {
    const Z = 56;
    const S = 16;
    const try1 = (el, r, extraLeft) => {
      let dx = 0;
      let dy = 0;
      if (x < r.left + Z + (extraLeft || 0)) dx = -S;
      else if (x > r.right - Z) dx = S;
      if (y < r.top + Z) dy = -S;
      else if (y > r.bottom - Z) dy = S;
      if (!dx && !dy) return false;
      const [l0, t0] = [el.scrollLeft, el.scrollTop];
      el.scrollLeft += dx;
      el.scrollTop += dy;
      return el.scrollLeft !== l0 || el.scrollTop !== t0;
    };
    const g = $('.dgrid-scroll', clipsEl);
    if (g) {
      const r = g.getBoundingClientRect();
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom && try1(g, r, 110)) return;
    }
    const view = document.scrollingElement || document.documentElement;
    const vr = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    if (try1(view, vr)) return;
    try1(document.documentElement, vr);
  }
  function end(drop) {
    if (!drag) return;
    const d = drag;
    drag = null;
    clearTimeout(d.hold);
    cancelAnimationFrame(d.raf);
    if (d.float) d.float.remove();
    document.body.classList.remove('tray-drag');
    if (d.target) d.target.classList.remove('drop-on');
    window.removeEventListener('pointermove', onMove, true);
    window.removeEventListener('pointerup', onUp, true);
    window.removeEventListener('pointercancel', onCancel, true);
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('touchmove', noScroll, { capture: true, passive: false });
    if (drop && d.on && d.target) {
      const l = +d.target.dataset.l;
      const c = +d.target.dataset.c;
      Promise.resolve(dropAction(d.item, l, c)).then((ok) => {
        if (ok) {
          d.item.used = posOf(l, c);
          draw();
        }
      });
    }
  }
  function onMove(ev) {
    if (!drag || ev.pointerId !== drag.pid) return;
    drag.x = ev.clientX;
    drag.y = ev.clientY;
    if (!drag.on) {
      const dist = Math.hypot(ev.clientX - drag.x0, ev.clientY - drag.y0);
      if (dist > (drag.touch ? 8 : 5)) start();
      return;
    }
    ev.preventDefault();
    place(drag.x, drag.y);
    mark(targetAt(drag.x, drag.y));
  }
  const onUp = (ev) => {
    if (drag && ev.pointerId === drag.pid) end(true);
  };
  const onCancel = (ev) => {
    if (drag && ev.pointerId === drag.pid) end(false);
  };
  const onKey = (ev) => {
    if (ev.key === 'Escape') end(false);
  };
  const noScroll = (ev) => {
    if (drag && drag.touch) ev.preventDefault();
  };
  box.addEventListener('pointerdown', (ev) => {
    const chip = ev.target.closest('.tchip');
    if (!chip || ev.target.closest('button')) return;
    if (ev.pointerType === 'mouse' && ev.button !== 0) return;
    const item = items.find((x) => String(x.id) === chip.dataset.tid);
    if (!item) return;
    end(false);
    const touch = ev.pointerType !== 'mouse';
    drag = { item, pid: ev.pointerId, touch, x0: ev.clientX, y0: ev.clientY, x: ev.clientX, y: ev.clientY, on: false, target: null };
    if (touch) drag.hold = setTimeout(() => drag && !drag.on && start(), 230);
    try { chip.releasePointerCapture(ev.pointerId); } catch (e) { /* no capture */ }
    window.addEventListener('pointermove', onMove, true);
    window.addEventListener('pointerup', onUp, true);
    window.addEventListener('pointercancel', onCancel, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('touchmove', noScroll, { capture: true, passive: false });
  });
  box.style.touchAction = 'pan-y';
  draw();
  return tray;
}

// ---- The element under a file drag from the desktop ----

function dropTracker(pick) {
  let depth = 0;
  let marked = null;
  let clear = 0;
  const setMark = (el) => {
    if (marked === el) return;
    if (marked) marked.classList.remove('drop-on');
    marked = el;
    if (el) el.classList.add('drop-on');
  };
  document.addEventListener('dragenter', (ev) => {
    if (!hasFiles(ev)) return;
    depth++;
    clearTimeout(clear);
    document.body.classList.add('file-drag');
  });
  document.addEventListener('dragover', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    clearTimeout(clear);
    setMark(pick(ev.target) || null);
  });
  document.addEventListener('dragleave', (ev) => {
    if (!hasFiles(ev)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) {
      clearTimeout(clear);
      clear = setTimeout(() => {
        if (depth === 0) {
          setMark(null);
          document.body.classList.remove('file-drag');
        }
      }, 500);
    }
  });
  document.addEventListener('drop', () => {
    depth = 0;
    document.body.classList.remove('file-drag');
  }, true);
  return {
    take() {
      const el = marked;
      setMark(null);
      return el;
    },
  };
}

// Under Node.js (tests) the functions are handed out as a module; in a page they
// are globals of the script scope.
if (typeof module === 'object' && module && module.exports) {
  module.exports = {
    $, $$, bytes, when, ago, fullTime, rate, etaText, kindLabel, linkShort, soon,
    IS_LOCAL, COPY_VERSION, ROUTE_VERSION, verAtLeast,
    batchStamp, uploadBatch, copySummary,
    hasFiles, collectFiles, pickFiles,
    PH, phaseOf, TERMINAL, WAITING, itemPct, pctKind, pbarHTML, jobPct, jobBarKind, jobPctHTML,
    songTitle, bySongOrder, songGroups, layerGroups, rowMatches,
    slotJobs, slotLocked, markDeckSearch,
    BOX_NAME, shownLinks, linkPicker, machineChips, routeOf, rerouteBtns, oldLabel, Notes, primeNotes, noteItem,
    flushNotes, gcellHTML, nowPlayingHTML, slotStatus,
  };
  Object.defineProperty(module.exports, 'SONG_NAMES', {
    get: () => SONG_NAMES,
    set: (v) => {
      SONG_NAMES = v;
    },
  });
}
