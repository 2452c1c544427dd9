// Operator page script: runs after common.js in the same script scope.
'use strict';

// ---------------------------------------------------------------------------
// State and lookups

function readMapMode() {
  try {
    const v = localStorage.getItem('cbtmapMode');
    return v === 'layer' || v === 'grid' || v === 'song' ? v : 'song';
  } catch (e) {
    return 'song';
  }
}

const S = {
  status: null,
  config: null,
  peers: [],
  manual: [],
  remotes: [],
  jobs: new Map(),
  tab: 'send',
  logsAfter: 0,
  logs: [],
  mapNode: '',
  mapData: null,
  mapLimit: 400,
  mapOpenNone: false,
  deck: null,
  mapMode: readMapMode(),
  expanded: new Set(),
  connected: false,
  tray: null,
};
// Loads done so far: the first one primes the notes and does not reload the map.
let loads = 0;
let lastSongs = null;

function selfId() {
  return (S.status && S.status.id) || '';
}
function peerOf(id) {
  return S.peers.find((p) => p.id === id) || null;
}
function nodeName(id) {
  if (S.status && id === S.status.id) return S.status.name || id;
  const p = peerOf(id);
  if (p && p.name) return p.name;
  for (const jv of S.jobs.values()) {
    const job = jv.job || {};
    const t = (job.targets || []).find((x) => x && x.id === id && x.name);
    if (t) return t.name;
    if (job.origin && job.origin.id === id && job.origin.name) return job.origin.name;
  }
  return String(id || '').slice(0, 6);
}
function nodeLocked(id) {
  if (S.status && id === S.status.id) return !!S.status.locked;
  const p = peerOf(id);
  return p ? !!p.locked : false;
}
Notes.nameOf = nodeName;

// Writes markup only when it changed, so that a redraw with the same content
// does not disturb focus, hover or a running animation.
function setHTML(el, html) {
  if (!el || el._html === html) return;
  el._html = html;
  el.innerHTML = html;
}

// ---------------------------------------------------------------------------
// Tabs

function switchTab(t) {
  S.tab = t;
  for (const b of $$('#tabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === t);
  for (const v of $$('.view')) v.classList.toggle('on', v.id === 'v-' + t);
  if (t === 'hist') renderHistory();
  if (t === 'map' && typeof openMap === 'function') openMap();
  if (t === 'settings' && typeof renderSettings === 'function') renderSettings();
  if (t === 'logs' && typeof readLogs === 'function') {
    S.logsAfter = 0;
    S.logs = [];
    readLogs();
  }
}

// ---------------------------------------------------------------------------
// Live connection

const LIVE = { es: null, retry: 0 };

function setConn(on) {
  S.connected = on;
  const el = $('#conn');
  el.classList.toggle('off', !on);
  el.classList.toggle('on', on);
  el.title = on ? 'Đã kết nối dịch vụ Cuebolt' : 'Mất kết nối dịch vụ Cuebolt — đang thử lại';
}

function connect() {
  clearTimeout(LIVE.retry);
  if (LIVE.es) LIVE.es.close();
  const es = new EventSource('/ui/events');
  LIVE.es = es;
  es.onopen = () => {
    if (LIVE.es !== es) return;
    setConn(true);
    loadState();
  };
  es.onerror = () => {
    if (LIVE.es !== es) return;
    setConn(false);
    // A stream answered with anything but 200 (an expired session, a node
    // restarting behind a proxy) is closed for good by the browser. Load the state
    // so that a 401 reaches the login page, and open the stream again ourselves.
    if (es.readyState === EventSource.CLOSED) {
      es.close();
      LIVE.es = null;
      loadState();
      LIVE.retry = setTimeout(connect, 1500);
    }
  };
  es.onmessage = (ev) => {
    if (LIVE.es !== es) return;
    try {
      onMsg(JSON.parse(ev.data));
    } catch (e) {
      console.error('event dropped', e, ev.data);
    }
  };
}

async function loadState() {
  let st;
  try {
    st = await api('/ui/state');
  } catch (e) {
    console.warn('state load failed', e);
    return;
  }
  const first = loads === 0;
  loads++;
  S.status = st.status || null;
  S.config = st.config || null;
  S.peers = st.peers || [];
  S.manual = st.manual || [];
  S.jobs = new Map();
  for (const jv of st.jobs || []) if (jv && jv.job && jv.job.id) S.jobs.set(jv.job.id, jv);
  primeNotes(Array.from(S.jobs.values()));
  renderTop();
  if (typeof renderPeers === 'function') renderPeers();
  renderJobs();
  renderTicks();
  renderWatch();
  renderNetWarn();
  if (typeof renderLocks === 'function') renderLocks();
  renderCovers();
  if (typeof loadRemotes === 'function') loadRemotes();
  if (!first && S.tab === 'map' && typeof reloadMap === 'function') reloadMap(true);
  if (S.tab === 'settings' && typeof renderSettings === 'function' && !(typeof settingsDirty === 'function' && settingsDirty()))
    renderSettings();
}

function onMsg(m) {
  if (!m || typeof m !== 'object') return;
  switch (m.t) {
    case 'status': {
      const was = S.status ? !!S.status.locked : null;
      S.status = m.status || S.status;
      renderTop();
      if (typeof renderPeers === 'function') renderPeers();
      renderWatch();
      renderNetWarn();
      if (typeof renderLocks === 'function') renderLocks();
      renderTicks();
      renderCovers();
      if (S.tab === 'map' && S.mapNode === selfId() && was !== null && was !== !!S.status.locked && typeof reloadMapSoon === 'function')
        reloadMapSoon();
      break;
    }
    case 'peers':
      S.peers = m.peers || [];
      S.manual = m.manual || [];
      if (typeof renderPeers === 'function') renderPeers();
      renderTicks();
      if (typeof renderLocks === 'function') renderLocks();
      queueWaitingCells();
      if (S.tab === 'map' && typeof renderMapNodes === 'function') renderMapNodes();
      break;
    case 'job': {
      const jv = m.job;
      if (!jv || !jv.job || !jv.job.id) return;
      S.jobs.set(jv.job.id, jv);
      scheduleJobs();
      for (const [node, items] of Object.entries(jv.states || {})) (items || []).forEach((it, i) => noteItem(jv, node, i, it));
      break;
    }
    case 'items':
      for (const e of m.items || []) {
        const jv = e && S.jobs.get(e.job);
        if (!jv || !e.item || !(e.idx >= 0)) continue;
        jv.states = jv.states || {};
        if (!jv.states[e.node]) jv.states[e.node] = [];
        jv.states[e.node][e.idx] = e.item;
        noteItem(jv, e.node, e.idx, e.item);
        queueCell(e.job, e.node, e.idx);
        const ph = e.item.phase;
        if (S.tab === 'hist' && (ph === 'done' || ph === 'undone')) scheduleJobs();
        if (S.tab === 'map' && e.node === S.mapNode && (ph === 'done' || ph === 'undone') && typeof reloadMapSoon === 'function')
          reloadMapSoon();
      }
      if (S.tab === 'map' && typeof refreshMapBarsSoon === 'function') refreshMapBarsSoon();
      break;
    case 'logs':
      if (S.tab === 'logs' && typeof readLogs === 'function') readLogs();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Top bar

function resLook(res) {
  if (!res || !res.enabled) return ['Không dùng Resolume', 'gray'];
  if (!res.online) return ['Chưa kết nối Resolume', 'red'];
  const ix = res.index || {};
  if (ix.scanning) return [(res.product || 'Resolume') + ' · đang quét layer ' + (ix.scanLayer || 0), 'amber pulse'];
  let t = res.product || 'Resolume';
  if (ix.at) t += ' · ' + (ix.layers || 0) + ' layer · ' + (ix.clips || 0) + ' clip';
  return [t, 'green glow'];
}

function renderTop() {
  const st = S.status;
  if (!st) return;
  const songs = JSON.stringify(st.songNames || {});
  if (songs !== lastSongs) {
    const firstCall = lastSongs === null;
    lastSongs = songs;
    SONG_NAMES = st.songNames || {};
    if (S.tab === 'map' && S.mapData && typeof renderMap === 'function') renderMap();
    if (!firstCall) scheduleJobs();
  }
  const self = $('#selfChip');
  setHTML(self, esc([st.name, st.os].filter(Boolean).join(' · ')));
  self.title = 'Mã máy ' + (st.id || '') + ' · cổng ' + (st.port || '') + ' · nhóm "' + (st.group || '') + '" · bản ' + (st.ver || '');
  const res = st.res || {};
  const [text, look] = resLook(res);
  const pill = $('#resPill');
  setHTML(pill, '<i class="dot ' + esc(look) + '"></i><span>' + esc(text) + '</span>');
  pill.title = st.err || 'Resolume ' + (res.target || '');
  let links = (st.ifaces || [])
    .map((f) => {
      const warm = f.kind === 'thunderbolt' || f.kind === 'direct';
      return (
        '<span class="ichip' + (warm ? ' warm' : '') + '" title="' + esc(f.label || f.name || '') + '"><b>' + esc(kindLabel(f.kind)) +
        '</b> ' + esc(f.ip || f.addr || '') + '</span>'
      );
    })
    .join('');
  if (st.listening === false) links += '<span class="ichip off">dò máy tắt</span>';
  setHTML($('#links'), links);
  const cfg = S.config || {};
  const open = !!cfg.guestPassword && !cfg.guestOff;
  const share = $('#shareBtn');
  share.textContent = open ? 'Máy khác: đang mở' : 'Chia sẻ cho máy khác';
  share.classList.toggle('open', open);
  share.title = '1 địa chỉ IP + mật khẩu để máy khác vào thay file';
  $('#logoutBtn').classList.toggle('hidden', IS_LOCAL);
}

function renderNetWarn() {
  const st = S.status || {};
  const el = $('#netWarn');
  if (st.netErr) setHTML(el, '<b>Không gửi được tín hiệu tìm máy</b>' + esc(' (' + st.netErr + '). Kiểm tra Firewall / quyền mạng.'));
  el.classList.toggle('hidden', !st.netErr);
  $('#privWarn').classList.add('hidden');
}

function renderTicks() {
  drawTicks();
}
function renderCovers() {
  const st = S.status || {};
  renderBoxLock($('#drop'), $('#dropCover'), 'drop', !!st.lockDrop, false);
  renderBoxLock($('#dropCopy'), $('#copyCover'), 'copy', !!st.lockCopy, false);
}
function renderWatch() {
  drawWatch();
}

// ---------------------------------------------------------------------------
// Jobs list

const DONE_PH = new Set(['done', 'same', 'saved']);
const SKIP_PH = new Set(['skip', 'cancelled', 'undone']);

function targetIds(job) {
  return (job.targets || []).map((t) => (t && typeof t === 'object' ? t.id : t));
}
function itemAt(jv, node, idx) {
  const list = jv.states && jv.states[node];
  return (list && list[idx]) || null;
}
function counts(jv) {
  const c = { done: 0, err: 0, wait: 0, skip: 0, run: 0, undo: false, ready: false, active: false };
  const job = jv.job || {};
  for (const node of targetIds(job))
    (job.files || []).forEach((f, i) => {
      const it = itemAt(jv, node, i);
      const ph = it && it.phase;
      if (DONE_PH.has(ph)) c.done++;
      else if (ph === 'error') c.err++;
      else if (WAITING.has(ph)) c.wait++;
      else if (SKIP_PH.has(ph)) c.skip++;
      else c.run++;
      if (ph === 'done') c.undo = true;
      if (ph === 'ready') c.ready = true;
      if (ph && !TERMINAL.has(ph)) c.active = true;
    });
  return c;
}

function sumHTML(c) {
  const chip = (n, sign, cls, tip) =>
    n > 0 ? '<span class="sc ' + cls + '" title="' + esc(tip) + '">' + sign + ' ' + n + '</span>' : '';
  return (
    chip(c.done, '✓', 'green', 'Đã thay / đã đúng') +
    chip(c.run, '⇣', 'blue', 'Đang chạy') +
    chip(c.wait, '‖', 'amber', 'Đang chờ thao tác / chờ clip tắt / chờ Áp dụng') +
    chip(c.err, '⚠', 'red', 'Lỗi') +
    chip(c.skip, '–', 'plain', 'Không có trong deck / đã huỷ')
  );
}
function actHTML(jv, c) {
  const id = esc(jv.job.id);
  const b = (act, label, cls, tip) =>
    '<button type="button" class="btn xs' + (cls ? ' ' + cls : '') + '" data-jact="' + act + '" data-job="' + id + '"' +
    (tip ? ' title="' + esc(tip) + '"' : '') + '>' + esc(label) + '</button>';
  let h = '';
  if (c.ready) h += b('apply', 'Áp dụng tất cả', 'primary');
  if (c.err > 0) h += b('retry', 'Thử lại lỗi');
  if (c.undo) h += b('undo', 'Hoàn tác', '', 'Trả file cũ về các ô đã thay');
  h += c.active ? b('cancel', 'Huỷ') : b('delete', 'Xoá', '', 'Xoá khỏi lịch sử (không xoá file)');
  return h;
}
function barParts(jv) {
  const p = jobPct(jv);
  return { kind: jobBarKind(p), width: p.finished ? 100 : p.pct, text: jobPctHTML(jv) };
}

function linkOfCell(jv, node, it) {
  return (it && it.link) || routeOf(jv, node);
}
function waitsForLink(it) {
  return !!(it && it.phase === 'downloading' && it.wait);
}

function cellHTML(jv, node, idx) {
  const it = itemAt(jv, node, idx);
  const file = (jv.job.files || [])[idx] || {};
  if (!it || !it.phase) return phaseChip('queued', 'Đang chờ');
  const ph = it.phase;
  const jid = esc(jv.job.id);
  const nd = esc(node);
  let h = waitsForLink(it) ? '<span class="ph amber">Chờ đường</span>' : phaseChip(ph);
  if (it.slots && it.slots.length) h += ' <span class="mono slots">' + esc(it.slots.join(' ')) + '</span>';
  if (ph === 'done' || ph === 'saved') {
    h += '<div class="cline ok">✓ ' + esc(fullTime(it.doneAt || it.at)) + (it.link ? esc(' · qua ' + linkShort(it.link)) : '') + '</div>';
  }
  if (ph !== 'skip') h += pbarHTML(it, file);
  if (ph === 'downloading' && file.size > 0) {
    const link = linkOfCell(jv, node, it);
    let t = (it.wait ? 'Đã nhận' : 'Đang nhận') + (link ? ' qua ' + linkShort(link) : '') + ' ' + bytes(it.done || 0) + ' / ' + bytes(file.size);
    if (it.speed > 0) {
      t += ' · ' + bytes(it.speed) + '/s';
      t += ' · còn ' + Math.max(1, Math.round((file.size - (it.done || 0)) / it.speed)) + ' s';
    }
    h += '<div class="cline">' + esc(t) + '</div>';
  }
  if (it.msg && (ph !== 'downloading' || !(it.speed > 0))) h += '<div class="cline msg">' + esc(it.msg) + '</div>';
  if (it.old && it.old.length) {
    h +=
      '<div class="cline old">Trước: ' +
      it.old.map((o) => '<span title="' + esc(o.path || '') + '">' + esc(oldLabel(o)) + '</span>').join(', ') +
      ' <button type="button" class="btn xs" data-act="view" data-job="' + jid + '" data-node="' + nd + '" data-idx="' + idx + '">Xem</button></div>';
  }
  if (it.media && ['done', 'ready', 'applying', 'waitlive'].includes(ph)) h += '<div class="cline dim">' + esc(it.media) + '</div>';
  if (it.diff) h += '<div class="cline warnl">⚠ ' + esc(it.diff) + '</div>';
  if (it.warn) h += '<div class="cline warnl">⚠ ' + esc(it.warn) + '</div>';
  const btn = (act, label, cls, tip, hover) =>
    '<button type="button" class="btn xs' + (cls ? ' ' + cls : '') + (hover ? ' hov' : '') + '" data-act="' + act + '" data-job="' + jid +
    '" data-node="' + nd + '" data-idx="' + idx + '"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + esc(label) + '</button>';
  let b = '';
  if (ph === 'choose') b = btn('pick', 'Chọn clip…', 'primary') + btn('cancel', 'Bỏ qua');
  else if (ph === 'ready') b = btn('apply', 'Áp dụng', 'primary') + btn('cancel', 'Bỏ qua');
  else if (ph === 'waitlive') b = btn('force', 'Thay ngay', '', 'Thay ngay cả khi clip đang phát trên màn hình');
  else if (ph === 'error' || ph === 'cancelled') b = btn('retry', 'Thử lại');
  else if (ph === 'skip') b = btn('retry', 'Dò lại', '', 'Quét lại deck và thử khớp lại', true);
  else if (ph === 'done') b = btn('undo', 'Hoàn tác ô này', '', '', true);
  else if (ph === 'saved') {
    if (IS_LOCAL && node === selfId() && it.new) b = btn('reveal', 'Mở thư mục', '', '', true);
  } else if (['downloading', 'matching', 'noresolume', 'offline', 'queued'].includes(ph)) {
    if (waitsForLink(it) && jv.mine) {
      const p = peerOf(node);
      if (p) b += rerouteBtns(jv, node, p.links);
    }
    b += btn('cancel', 'Huỷ');
  }
  if (b) h += '<div class="cbtns">' + b + '</div>';
  return h;
}

function targetLabel(jv, node) {
  const t = (jv.job.targets || []).find((x) => x && x.id === node);
  const name = (t && t.name) || nodeName(node);
  return node === selfId() ? name + ' (máy này)' : name;
}

function fileSong(f) {
  const pre = f.prefix || prefixOf(f.name || '');
  if (pre) return songOf(pre);
  return f.dir ? folderSongOf(baseName(f.dir)) || '' : '';
}
function songRowHTML(song, f, cols) {
  let t = song ? 'Bài ' + song : 'Không có số';
  if (song) {
    let title = SONG_NAMES[song] || '';
    if (!title && f.dir && folderSongOf(baseName(f.dir)) === song) title = restOf(baseName(f.dir));
    if (!title && typeof storedSongs()[song] === 'string') title = storedSongs()[song];
    if (title) t += ' · ' + title;
  }
  return '<tr class="songrow"><td colspan="' + cols + '">' + (song ? numBadge(song) : '<span class="num">—</span>') + ' ' + esc(t) + '</td></tr>';
}

function fileCellHTML(jv, f) {
  let sub = bytes(f.size || 0);
  if (jv.job.copy) {
    const rel = f.rel ? relFolder(f.rel) : '';
    if (rel) sub += ' · 📁 ' + rel;
  } else if (f.dir) sub += ' · ' + f.dir;
  return (
    (f.prefix ? numBadge(f.prefix) : '<span class="num">—</span>') + ' <span class="fname">' + esc(f.name || '') + '</span>' +
    '<div class="fsub">' + esc(sub) + '</div>'
  );
}

function jobHTML(jv) {
  const job = jv.job;
  const id = job.id;
  const c = counts(jv);
  const nodes = targetIds(job);
  const files = job.files || [];
  const bar = barParts(jv);
  const cls = 'jobcard' + (job.guest ? ' guest' : '') + (job.copy ? ' copyjob' : '');
  let title = '';
  if (job.copy) title += '<span class="tag copy">📁 Lưu thư mục</span> ';
  if (job.guest) title += '<span class="tag guest">Khách</span> ';
  const origin = (job.origin && (job.origin.name || nodeName(job.origin.id))) || '';
  const size = files.reduce((a, f) => a + (f.size || 0), 0);
  let meta = 'từ <b>' + esc(origin) + '</b>' + esc(' · ' + when(job.created) + ' · ' + files.length + ' file · ' + bytes(size));
  if (job.copy) meta += esc(' · vào ') + '<span class="mono">' + esc(copyWhere(job)) + '</span>' + esc(' · không thay clip');
  let head = '<tr><th>File</th>';
  for (const n of nodes) {
    const r = routeOf(jv, n);
    head +=
      '<th>' + esc(targetLabel(jv, n)) + (r ? '<div class="via"><span class="lk-' + esc(r) + '">qua ' + esc(linkShort(r)) + '</span></div>' : '') + '</th>';
  }
  head += '</tr>';
  const shown = S.expanded.has(id) ? files.length : Math.min(8, files.length);
  const songs = !job.copy && new Set(files.map(fileSong)).size > 1;
  let rows = '';
  let lastSong = null;
  for (let i = 0; i < shown; i++) {
    const f = files[i] || {};
    if (songs) {
      const s = fileSong(f);
      if (s !== lastSong) rows += songRowHTML(s, f, nodes.length + 1);
      lastSong = s;
    }
    rows += '<tr class="frow"><td class="fcell">' + fileCellHTML(jv, f) + '</td>';
    for (const n of nodes) {
      const r = routeOf(jv, n);
      const lab = targetLabel(jv, n) + (r ? ' · qua ' + linkShort(r) : '');
      rows +=
        '<td class="tcell" data-label="' + esc(lab) + '"><div class="tlabel">' + esc(lab) + '</div><div class="cell" id="' +
        esc('c-' + id + '-' + n + '-' + i) + '">' + cellHTML(jv, n, i) + '</div></td>';
    }
    rows += '</tr>';
  }
  const more =
    files.length > shown
      ? '<button type="button" class="btn sm more" data-more="' + esc(id) + '">Hiện thêm ' + (files.length - shown) + ' file</button>'
      : '';
  return (
    '<article class="' + cls + '" id="' + esc('job-' + id) + '" data-job="' + esc(id) + '">' +
    '<div class="jhead"><div class="jtitle"><div class="jlabel" title="' + esc(job.label || '') + '">' + title + esc(job.label || '') +
    '</div><div class="jmeta">' + meta + '</div></div>' +
    '<div class="jsum" id="' + esc('sum-' + id) + '">' + sumHTML(c) + '</div>' +
    '<div class="jact" id="' + esc('act-' + id) + '">' + actHTML(jv, c) + '</div></div>' +
    '<div class="jbar"><div class="pbar ' + esc(bar.kind) + ' wide"><i id="' + esc('bar-' + id) + '" style="width:' + bar.width.toFixed(1) +
    '%"></i><span id="' + esc('pct-' + id) + '">' + esc(bar.text) + '</span></div></div>' +
    '<div class="jtable"><table><thead>' + head + '</thead><tbody>' + rows + '</tbody></table></div>' + more +
    '</article>'
  );
}

function sortedJobs() {
  return Array.from(S.jobs.values()).sort((a, b) => (b.job.created || 0) - (a.job.created || 0));
}

function renderJobs() {
  const list = sortedJobs();
  $('#jobsEmpty').classList.toggle('hidden', list.length > 0);
  const el = $('#jobs');
  el.innerHTML = list.map(jobHTML).join('');
  el._html = null;
  fitJobs();
  if (S.tab === 'hist') renderHistory();
}

let jobsFrame = 0;
function scheduleJobs() {
  if (jobsFrame) return;
  jobsFrame = requestAnimationFrame(() => {
    jobsFrame = 0;
    renderJobs();
  });
}

// Single cells and their jobs' heads, redrawn once per animation frame however
// many item messages arrive in between.
const pendingCells = new Map();
let cellsFrame = 0;
function queueCell(job, node, idx) {
  pendingCells.set(job + '\u0000' + node + '\u0000' + idx, [job, node, idx]);
  if (!cellsFrame) cellsFrame = requestAnimationFrame(flushCells);
}
function flushCells() {
  cellsFrame = 0;
  const jobs = new Set();
  for (const [job, node, idx] of pendingCells.values()) {
    const jv = S.jobs.get(job);
    if (!jv) continue;
    jobs.add(job);
    const el = document.getElementById('c-' + job + '-' + node + '-' + idx);
    if (el) el.innerHTML = cellHTML(jv, node, idx);
  }
  pendingCells.clear();
  for (const id of jobs) {
    const jv = S.jobs.get(id);
    const c = counts(jv);
    const sum = document.getElementById('sum-' + id);
    if (sum) setHTML(sum, sumHTML(c));
    const act = document.getElementById('act-' + id);
    if (act) setHTML(act, actHTML(jv, c));
    const bar = barParts(jv);
    const b = document.getElementById('bar-' + id);
    if (b) {
      b.style.width = bar.width.toFixed(1) + '%';
      b.parentElement.className = 'pbar ' + bar.kind + ' wide';
    }
    const p = document.getElementById('pct-' + id);
    if (p && p.textContent !== bar.text) p.textContent = bar.text;
  }
}
function queueWaitingCells() {
  for (const jv of S.jobs.values()) {
    if (!jv.mine) continue;
    for (const [node, items] of Object.entries(jv.states || {}))
      (items || []).forEach((it, i) => {
        if (waitsForLink(it)) queueCell(jv.job.id, node, i);
      });
  }
}

// A card whose table does not fit its box stacks each file's machines under it.
// All widths are read before any class changes, so a refit costs one layout
// however many cards there are; a stacked card keeps the width its table needed.
function fitJobs() {
  const cards = $$('#jobs .jobcard');
  const want = cards.map((card) => {
    const t = $('table', card);
    if (!t) return false;
    if (!card.classList.contains('stacked')) card._need = t.scrollWidth;
    return card._need > card.clientWidth + 1;
  });
  cards.forEach((card, i) => card.classList.toggle('stacked', want[i]));
}
let fitFrame = 0;
let fitWidth = 0;
if (typeof ResizeObserver === 'function') {
  // Only a change of width can change what fits: cells growing in height do not.
  new ResizeObserver((entries) => {
    const w = Math.round(entries[entries.length - 1].contentRect.width);
    if (w === fitWidth || fitFrame) return;
    fitWidth = w;
    fitFrame = requestAnimationFrame(() => {
      fitFrame = 0;
      fitJobs();
    });
  }).observe($('#jobs'));
}

// ---------------------------------------------------------------------------
// Commands

async function cmd(node, job, idx, action, arg, quiet) {
  try {
    await api('/ui/cmd', { json: { node, job, idx, action, arg: arg || '' } });
    return true;
  } catch (e) {
    const t = String(e.message || '');
    if (!(quiet && (t.includes('không nhận job') || t.includes('không có job')))) toast(esc(nodeName(node) + ': ' + t), 'err');
    return false;
  }
}

function chooseDialog(jv, node, idx) {
  const it = itemAt(jv, node, idx);
  const f = (jv.job.files || [])[idx] || {};
  const cands = (it && it.cands) || [];
  const keyOf = (c) => c.key || c.path;
  let h =
    '<h3>' + esc('Chọn clip cần thay trên ' + nodeName(node)) + '</h3><div class="mtext">File <b>' + esc(f.name || '') + '</b> có số <code>' +
    esc(f.prefix || '') + '</code> trùng với nhiều clip khác nhau (theo tên trong Resolume). Chọn clip sẽ được thay:</div><div class="cands">';
  cands.forEach((c, i) => {
    h +=
      '<button type="button" class="cand" data-cand="' + i + '"><b>' + esc(c.name || c.base || '') + '</b><small>' +
      esc((c.slots || []).join(' ') + ' · file ' + (c.base || '') + ' · giống ' + Math.round((c.score || 0) * 100) + '%') + '</small></button>';
  });
  h += '</div><div class="mbtns">';
  if (cands.length > 1) h += '<button type="button" class="btn" data-all="1">' + esc('Thay tất cả ' + cands.length + ' clip') + '</button>';
  h += '<button type="button" class="btn" data-close="1">Đóng</button></div>';
  const body = modal(h, 'choose');
  if (!body) return;
  for (const b of $$('[data-cand]', body))
    b.addEventListener('click', () => {
      closeModal();
      cmd(node, jv.job.id, idx, 'choose', keyOf(cands[Number(b.dataset.cand)]));
    });
  const all = $('[data-all]', body);
  if (all)
    all.addEventListener('click', async () => {
      if (!(await ask('Thay file ' + (f.name || '') + ' vào cả ' + cands.length + ' clip?'))) return;
      closeModal();
      cmd(node, jv.job.id, idx, 'choose', 'keys:' + cands.map(keyOf).join('\n'));
    });
  $('[data-close]', body).addEventListener('click', closeModal);
}

function viewItem(jv, node, idx) {
  const it = itemAt(jv, node, idx) || {};
  const f = (jv.job.files || [])[idx] || {};
  const title = (f.name || '') + ' — ' + nodeName(node) + ((it.slots || []).length ? ' ' + it.slots.join(' ') : '');
  compareModal(node, title, (it.old || [])[0], it.new || '', false, it);
}

async function itemAction(act, job, node, idx) {
  const jv = S.jobs.get(job);
  if (!jv) return;
  const it = itemAt(jv, node, idx) || {};
  if (act === 'reveal') {
    try {
      await api('/ui/reveal', { json: { path: it.new || '' } });
    } catch (e) {
      toast(esc(e.message), 'err');
    }
    return;
  }
  if (act === 'pick') return chooseDialog(jv, node, idx);
  if (act === 'view') return viewItem(jv, node, idx);
  if (act === 'force' && !(await ask('Clip đang phát trên màn hình. Thay ngay?'))) return;
  if (act === 'undo' && !(await ask('Hoàn tác? Ô clip về lại như trước (file cũ, hoặc trống nếu file được thêm vào ô trống).'))) return;
  if (act === 'apply' && it.diff && !(await ask('File mới khác file cũ:\n' + it.diff + '\n\nVẫn thay vào Resolume?'))) return;
  cmd(node, job, idx, act);
}

async function jobAction(act, id) {
  const jv = S.jobs.get(id);
  if (!jv) return;
  if (act === 'delete') {
    try {
      await api('/ui/job/delete', { json: { job: id } });
      S.jobs.delete(id);
      renderJobs();
    } catch (e) {
      toast(esc(e.message), 'err');
    }
    return;
  }
  if (act === 'undo' && !(await ask('Hoàn tác: trả file cũ về mọi ô đã thay trong lần gửi này, trên tất cả các máy?'))) return;
  if (act === 'cancel' && !(await ask('Huỷ lần gửi này trên mọi máy?'))) return;
  if (act === 'apply') {
    const lines = [];
    for (const n of targetIds(jv.job))
      (jv.job.files || []).forEach((f, i) => {
        const it = itemAt(jv, n, i);
        if (it && it.phase === 'ready' && it.diff) lines.push(nodeName(n) + ': ' + (f.name || '') + ' — ' + it.diff);
      });
    if (lines.length && !(await ask('Có file khác file cũ:\n' + lines.slice(0, 8).join('\n') + '\n\nVẫn thay tất cả?'))) return;
  }
  for (const n of targetIds(jv.job)) cmd(n, id, -1, act, '', true);
}

async function reroute(job, node, kind) {
  try {
    await api('/ui/route', { json: { job, node, kind } });
    toast(esc(nodeName(node) + ': nhận tiếp qua ') + '<b>' + esc(kindLabel(kind)) + '</b>' + esc(' — phần đã nhận giữ nguyên.'));
  } catch (e) {
    toast(esc(e.message), 'err');
  }
}

function onListClick(ev) {
  const b = ev.target.closest('button');
  if (!b) return;
  const d = b.dataset;
  if (d.more) {
    S.expanded.add(d.more);
    renderJobs();
  } else if (d.reroute) reroute(d.job, d.node, d.reroute);
  else if (d.act) itemAction(d.act, d.job, d.node, Number(d.idx));
  else if (d.jact) jobAction(d.jact, d.job);
}

// ---------------------------------------------------------------------------
// Replacement history

function histRows() {
  const rows = [];
  for (const jv of S.jobs.values()) {
    const job = jv.job;
    for (const node of targetIds(job))
      (job.files || []).forEach((f, i) => {
        const it = itemAt(jv, node, i);
        if (!it || (it.phase !== 'done' && it.phase !== 'undone')) return;
        const t = it.doneAt || it.at;
        if (t) rows.push({ jv, node, idx: i, file: f, item: it, t });
      });
  }
  return rows.sort((a, b) => b.t - a.t);
}
function histRowHTML(r) {
  const { jv, node, idx, file: f, item: it } = r;
  const undone = it.phase === 'undone';
  const old = (it.old || []).map(oldLabel).join(', ');
  const nb = it.new ? baseName(it.new) : '';
  const data = ' data-job="' + esc(jv.job.id) + '" data-node="' + esc(node) + '" data-idx="' + idx + '"';
  const origin = (jv.job.origin && (jv.job.origin.name || nodeName(jv.job.origin.id))) || '';
  return (
    '<tr class="' + (undone ? 'undone' : '') + '"><td class="mono">' + esc(fullTime(r.t)) + (undone ? ' <span class="tag">đã hoàn tác</span>' : '') +
    '</td><td><b>' + esc(nodeName(node)) + '</b></td><td class="mono">' + esc((it.slots || []).join(' ')) + '</td><td>' +
    (f.prefix ? numBadge(f.prefix) : '') + ' ' + esc(f.name || '') +
    (nb && nb !== f.name ? '<div class="fsub" title="' + esc(it.new) + '">→ ' + esc(nb) + '</div>' : '') +
    (it.media ? '<div class="fsub">' + esc(it.media) + '</div>' : '') +
    '</td><td class="hold" data-pre="Trước:">' + esc(old || '—') + '</td><td class="hfrom" data-pre="Gửi từ:">' + esc(origin) +
    (jv.job.guest ? ' <span class="tag guest">Khách</span>' : '') + (it.link ? '<div class="fsub">qua ' + esc(linkShort(it.link)) + '</div>' : '') +
    '</td><td class="hbtns">' + ((it.old || []).length ? '<button type="button" class="btn xs" data-hact="view"' + data + '>Xem</button>' : '') +
    (undone ? '' : '<button type="button" class="btn xs" data-hact="undo"' + data + '>Hoàn tác</button>') + '</td></tr>'
  );
}
function renderHistory() {
  const all = histRows();
  const q = ($('#histSearch').value || '').trim().toLowerCase();
  const shown = (q
    ? all.filter((r) =>
        [nodeName(r.node), r.file.name, r.file.prefix, (r.item.slots || []).join(' '), (r.item.old || []).map(oldLabel).join(' ')]
          .join(' ')
          .toLowerCase()
          .includes(q),
      )
    : all
  ).slice(0, 500);
  $('#histInfo').textContent = all.length + ' lần thay';
  $('#histEmpty').classList.toggle('hidden', all.length > 0);
  $('#histRows').innerHTML = shown.map(histRowHTML).join('');
}
async function onHistClick(ev) {
  const b = ev.target.closest('[data-hact]');
  if (!b) return;
  const jv = S.jobs.get(b.dataset.job);
  if (!jv) return;
  const node = b.dataset.node;
  const idx = Number(b.dataset.idx);
  if (b.dataset.hact === 'view') return viewItem(jv, node, idx);
  if (await ask('Hoàn tác? Ô về lại như trước (file cũ, hoặc trống).')) cmd(node, jv.job.id, idx, 'undo');
}

// ---------------------------------------------------------------------------
// Sending

function dropTargets() {
  const st = S.status || {};
  const out = [];
  if (st.res && st.res.enabled)
    out.push({
      id: st.id, name: 'máy này', self: true, on: !!st.receive && !st.selfOff, dis: !st.receive,
      why: st.receive ? '' : 'đã tắt “Thay clip trên máy này”', tag: st.locked ? '🔒 khoá' : '',
    });
  for (const p of S.peers) {
    if (!p.recv) continue;
    out.push({
      id: p.id, name: p.name, on: !p.excluded, dis: !p.online, why: p.online ? '' : 'offline', tag: p.locked ? '🔒 khoá' : '',
      al: p.al, links: p.links, link: p.link, ver: p.ver,
    });
  }
  return out;
}
function copyTargets() {
  const st = S.status || {};
  const off = new Set(st.copyOff || []);
  const out = [];
  if (st.receive) out.push({ id: st.id, name: 'máy này', self: true, on: !off.has(st.id), dis: false, why: '' });
  for (const p of S.peers) {
    if (!p.recv && !p.keep) continue;
    const old = !p.al && !verAtLeast(p.ver, COPY_VERSION);
    out.push({
      id: p.id, name: p.name, on: !off.has(p.id), dis: !p.online || old,
      why: !p.online ? 'offline' : old ? 'bản ' + (p.ver || 'cũ') + ' — cần cập nhật' : '',
      al: p.al, links: p.links, link: p.link, ver: p.ver,
    });
  }
  return out;
}
function boxPick(box) {
  const list = (box === 'copy' ? copyTargets() : dropTargets()).filter((m) => m.on && !m.dis);
  return { self: list.some((m) => m.self), targets: list.filter((m) => !m.self).map((m) => m.id), names: list.map((m) => m.name) };
}
function tickRowHTML(box, list) {
  if (!list.length) return '<span class="amber">Chưa có máy nào nhận</span>';
  let h = machineChips(box, list);
  if (list.some((m) => !m.on && !m.dis)) h += '<button type="button" class="btn xs" data-all-box="' + box + '" title="Tích mọi máy">Tất cả</button>';
  return h;
}
function drawTicks() {
  setHTML($('#sendTo'), tickRowHTML('drop', dropTargets()));
  setHTML($('#copyToApp'), tickRowHTML('copy', copyTargets()));
  watchRows($('#sendTo'));
  watchRows($('#copyToApp'));
}
async function postSendTo(body) {
  try {
    await api('/ui/sendto', { json: body });
  } catch (e) {
    toast(esc(e.message), 'err');
    loadState();
  }
}
function onTick(ev) {
  const input = ev.target;
  if (!input.matches || !input.matches('input[data-box]')) return;
  const box = input.dataset.box;
  const id = input.dataset.id;
  const on = input.checked;
  const st = S.status || {};
  if (box === 'drop') {
    if (id === st.id) st.selfOff = !on;
    else {
      const p = peerOf(id);
      if (p) p.excluded = !on;
    }
  } else {
    const off = new Set(st.copyOff || []);
    if (on) off.delete(id);
    else off.add(id);
    st.copyOff = Array.from(off);
  }
  drawTicks();
  if (typeof renderPeers === 'function') renderPeers();
  postSendTo({ box, id, on });
}
function onTickClick(ev) {
  const all = ev.target.closest('[data-all-box]');
  if (all) {
    const box = all.dataset.allBox;
    const st = S.status || {};
    if (box === 'drop') {
      st.selfOff = false;
      for (const p of S.peers) p.excluded = false;
    } else st.copyOff = [];
    drawTicks();
    postSendTo({ box, all: true });
    return;
  }
  const lk = ev.target.closest('[data-lid]');
  if (lk) pickLink(lk.dataset.lid, lk.dataset.lk);
}
async function pickLink(id, kind) {
  const p = peerOf(id);
  if (!p || p.link === kind) return;
  const was = [p.link, p.linkSet];
  p.link = kind;
  p.linkSet = true;
  drawTicks();
  if (typeof renderPeers === 'function') renderPeers();
  try {
    await api('/ui/link', { json: { id, kind } });
    toast('File gửi tới <b>' + esc(p.name) + '</b> sẽ đi qua <b>' + esc(kindLabel(kind)) + '</b>.');
  } catch (e) {
    [p.link, p.linkSet] = was;
    drawTicks();
    if (typeof renderPeers === 'function') renderPeers();
    toast(esc(e.message), 'err');
  }
}
async function toggleBoxLock(box) {
  const st = S.status || {};
  const locked = !(box === 'copy' ? st.lockCopy : st.lockDrop);
  try {
    const r = (await api('/ui/boxlock', { json: { box, locked } })) || {};
    st.lockDrop = !!r.lockDrop;
    st.lockCopy = !!r.lockCopy;
    renderCovers();
    toast(esc((locked ? '🔒 Đã khoá' : '🔓 Đã mở khoá') + ' ô “' + BOX_NAME[box] + '”' + (locked ? ' — ở máy này và máy khách.' : '.')));
  } catch (e) {
    toast(esc(e.message), 'err');
  }
}
function boxLocked(box) {
  const st = S.status || {};
  return !!(box === 'copy' ? st.lockCopy : st.lockDrop);
}
function refuseLocked(box) {
  if (!boxLocked(box)) return false;
  toast(esc('🔒 Ô “' + BOX_NAME[box] + '” đang khoá — bấm “Mở khoá” trên ô đó rồi gửi lại.'), 'warn');
  flashBox($(box === 'copy' ? '#dropCopy' : '#drop'));
  return true;
}
const NO_DROP_TICK = 'Chưa tích máy nào ở “Thay trên” — tích máy cần thay clip rồi gửi lại.';
const NO_COPY_TICK = 'Chưa tích máy nào ở “Lưu vào”.';

function failBox(title, text) {
  const body = modal(
    '<h3>' + esc(title) + '</h3><div class="mtext failtext">' + esc(text) + '</div><div class="mbtns"><button type="button" class="btn" data-close="1">Đóng</button></div>',
  );
  if (body) $('[data-close]', body).addEventListener('click', closeModal);
}

function pickPaths(mode) {
  if (typeof window.__nativeCbtPick === 'function') {
    return new Promise((resolve) => {
      window.__nativeCbtPicked = (list) => {
        window.__nativeCbtPicked = null;
        resolve(Array.isArray(list) ? list : []);
      };
      window.__nativeCbtPick(mode);
    });
  }
  return api('/ui/pick', { json: { mode } }).then((r) => (r && r.paths) || []);
}
async function approvePaths(paths) {
  let r;
  try {
    r = await api('/ui/probe', { json: { paths } });
  } catch (e) {
    return { go: true, approved: false };
  }
  if (!r || !r.dxvOnly || !(r.notDXV || []).length) return { go: true, approved: false };
  const yes = await askNotDXV(r.notDXV, false);
  return { go: yes, approved: yes };
}
function skippedWarn(skipped) {
  if (!skipped || !skipped.length) return false;
  toast(esc('Bỏ qua: ' + skipped.slice(0, 6).join('; ') + (skipped.length > 6 ? '…' : '')), 'warn');
  return true;
}
function addJob(job) {
  if (!job || !job.id || S.jobs.has(job.id)) return;
  S.jobs.set(job.id, { job, states: {}, mine: true });
  renderJobs();
}
async function sendPaths(paths, label, approved) {
  if (!paths || !paths.length) return;
  if (refuseLocked('drop')) return;
  const pick = boxPick('drop');
  if (!pick.self && !pick.targets.length) return toast(esc(NO_DROP_TICK), 'warn');
  if (approved === undefined) {
    const a = await approvePaths(paths);
    if (!a.go) return;
    approved = a.approved;
  }
  const body = { paths, approved: !!approved, targets: pick.targets, self: pick.self };
  if (label) body.label = label;
  try {
    const r = (await api('/ui/job', { json: body })) || {};
    skippedWarn(r.skipped);
    if (r.job) {
      addJob(r.job);
      if (S.tab !== 'send') toast('Đã gửi <b>' + esc(r.job.label || '') + '</b>' + esc(' — xem tiến trình ở tab Gửi file.'));
    }
  } catch (e) {
    failBox('Không gửi được', e.message);
  }
}
async function copyPaths(paths) {
  paths = (paths || []).filter(Boolean);
  if (!paths.length) return;
  if (refuseLocked('copy')) return;
  const pick = boxPick('copy');
  if (!pick.self && !pick.targets.length) return toast(esc(NO_COPY_TICK), 'warn');
  try {
    const r = (await api('/ui/job', { json: { paths, copy: true, targets: pick.targets, self: pick.self } })) || {};
    const skipped = skippedWarn(r.skipped);
    if (r.job) {
      addJob(r.job);
      if (!skipped) {
        const files = r.job.files || [];
        const size = files.reduce((a, f) => a + (f.size || 0), 0);
        toast('📁 Đang lưu <b>' + esc(r.job.label || '') + '</b>' +
          esc(' (' + files.length + ' file · ' + bytes(size) + ') vào thư mục update của ' + (r.job.targets || []).length + ' máy — không thay clip.'));
      }
    }
  } catch (e) {
    failBox('Không gửi được', e.message);
  }
}
async function uploadAndSend(files) {
  files = Array.from(files || []);
  if (!files.length) return;
  if (refuseLocked('drop')) return;
  const pick = boxPick('drop');
  if (!pick.self && !pick.targets.length) return toast(esc(NO_DROP_TICK), 'warn');
  files = sortFiles(files);
  let approved;
  if (S.config && S.config.dxvOnly) {
    const bad = await notDXV(files);
    if (bad.length) {
      if (!(await askNotDXV(bad, false))) return;
      approved = true;
    }
  }
  const batch = batchStamp();
  const verb = pick.self ? 'Đang chép vào máy này' : 'Đang gửi qua máy này';
  const out = await uploadBatch(files, (f) => '/ui/upload?name=' + enc(f.name) + '&batch=' + enc(batch) + '&dir=' + enc(f.relDir || ''), $('#upload'), verb);
  if (out.locked) return toast(esc('🔒 ' + out.locked), 'warn');
  for (const f of out.failed) toast(esc('Không chép được ' + f), 'err');
  if (!out.paths.length) return;
  await sendPaths(out.paths, files.length === 1 ? files[0].name : files.length + ' file thả vào', approved);
}
async function copyUpload(files) {
  if (refuseLocked('copy')) return;
  files = copyable(Array.from(files || []));
  if (!files.length) return toast(esc('Không có file nào để lưu.'), 'warn');
  const pick = boxPick('copy');
  if (!pick.self && !pick.targets.length) return toast(esc(NO_COPY_TICK), 'warn');
  const batch = batchStamp();
  const verb = pick.self ? 'Đang chép vào máy này' : 'Đang gửi qua máy này';
  const out = await uploadBatch(files, (f) => '/ui/upload?copy=1&name=' + enc(f.name) + '&batch=' + enc(batch) + '&rel=' + enc(f.relPath || ''), $('#upload'), verb);
  if (out.locked) return toast(esc('🔒 ' + out.locked), 'warn');
  if (out.failed.length) toast(esc('Không chép được ' + out.failed.length + ' file: ' + out.failed.slice(0, 3).join('; ')), 'err');
  if (!out.paths.length) return;
  const tops = new Set(files.map((f) => String(f.relPath || '').split('/').filter(Boolean)[0] || ''));
  const top = tops.size === 1 ? Array.from(tops)[0] : '';
  const label = top || (files.length === 1 ? files[0].name : files.length + ' file');
  try {
    const r = (await api('/ui/job', { json: { paths: out.paths, root: out.root, copy: true, label, targets: pick.targets, self: pick.self } })) || {};
    if (r.job) addJob(r.job);
    if (skippedWarn(r.skipped)) return;
    toast(esc('📁 Đã gửi ' + bytes(out.bytes) + ' lên máy này trong ' + Math.max(1, Math.round(out.secs)) + ' giây (' +
      (rate(out.bytes, out.secs) || '—') + ') — đang lưu vào các máy được tích.'));
  } catch (e) {
    failBox('Không gửi được', e.message);
  }
}
async function onPick(box, mode) {
  if (refuseLocked(box)) return;
  if (IS_LOCAL) {
    let paths;
    try {
      paths = await pickPaths(mode);
    } catch (e) {
      return toast(esc(e.message), 'err');
    }
    return box === 'copy' ? copyPaths(paths) : sendPaths(paths);
  }
  const files = await pickFiles({ multiple: true, folder: mode === 'folder' });
  if (!files) return;
  return box === 'copy' ? copyUpload(files) : uploadAndSend(mediaOnly(files));
}
function drawWatch() {
  const w = (S.status && S.status.watch) || {};
  const el = $('#watchInfo');
  if (!w.enabled) return setHTML(el, '');
  if (w.err) return setHTML(el, '<span class="red">' + esc('Thư mục theo dõi: ' + w.err) + '</span>');
  setHTML(el, 'Theo dõi <code>' + esc(w.path || '') + '</code>' + esc(' (' + (w.files || 0) + ' file)' + (w.last ? ' · lần gửi cuối ' + w.last : '')));
}

// Drops anywhere on the page: the copy box takes everything worth copying, any
// other place sends the media files through the drop box.
let dragDepth = 0;
function dragLight(on, overCopy) {
  $('#drop').classList.toggle('drop-on', on && !overCopy);
  $('#dragover').classList.toggle('hidden', !on || S.tab === 'send' || S.tab === 'map');
}
document.addEventListener('dragenter', (ev) => {
  if (!hasFiles(ev)) return;
  dragDepth++;
  dragLight(true, false);
});
document.addEventListener('dragover', (ev) => {
  if (!hasFiles(ev)) return;
  ev.preventDefault();
  if (S.tab === 'send') dragLight(true, !!(ev.target.closest && ev.target.closest('#dropCopy')));
});
document.addEventListener('dragleave', (ev) => {
  if (!hasFiles(ev)) return;
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) dragLight(false);
});
document.addEventListener('drop', async (ev) => {
  if (!hasFiles(ev)) return;
  ev.preventDefault();
  dragDepth = 0;
  dragLight(false);
  const onCopy = S.tab === 'send' && ev.target.closest && ev.target.closest('#dropCopy');
  const onMap = typeof mapDropTarget === 'function' ? mapDropTarget(ev.target) || mapDrops.take() : null;
  const files = await collectFiles(ev.dataTransfer);
  if (onCopy) return copyUpload(files);
  if (onMap) return dropOnMap(onMap, files);
  if (S.tab !== 'send' && S.tab !== 'map') switchTab('send');
  const media = mediaOnly(files);
  if (!media.length) return toast(esc('Không có file media nào trong mục vừa thả.'), 'warn');
  uploadAndSend(media);
});

// ---------------------------------------------------------------------------
// Clip map

const MAP = {
  seq: 0, // index loads asked so far: only the latest answer is drawn
  reload: 0, // debounced index reload
  bars: 0, // debounced progress marks
  tick: 0, // the one pending deck tick
  busy: false, // a deck poll is in flight
  failedAt: 0, // when the shown machine's deck last failed
  fromIndex: null, // the index the fallback deck was built from
  gridOnce: false, // the grid shown for the moment, without storing the mode
  opening: 0,
  trySeq: 0,
};

// This machine first, then every online peer that has a Resolume.
function mapMachines() {
  const st = S.status;
  if (!st) return [];
  const out = [{ id: st.id, name: st.name || '', label: (st.name || '') + ' (máy này)', self: true }];
  for (const p of S.peers)
    if (p.online && p.res !== 'none') out.push({ id: p.id, name: p.name || '', label: p.name || String(p.id).slice(0, 6), ver: p.ver || '' });
  return out;
}
function mapMode() {
  return MAP.gridOnce ? 'grid' : S.mapMode;
}
function mapQuery() {
  return $('#mapSearch').value.trim().toLowerCase();
}
function mapOpts() {
  const iv = S.mapData || {};
  return {
    grid: $('#slotGrid'),
    more: $('#mapMore'),
    node: S.mapNode,
    iv,
    jobs: Array.from(S.jobs.values()),
    guest: false,
    mode: mapMode(),
    query: mapQuery(),
    limit: S.mapLimit,
    openNone: S.mapOpenNone,
    deck: S.deck,
    locked: nodeLocked(S.mapNode),
    offline: iv.online === false,
  };
}
function gridDrawn() {
  const el = $('#slotGrid');
  return !!$('.dgrid', el) && el._gridNode === S.mapNode;
}
function deckCell(l, c) {
  return S.deck && S.deck.node === S.mapNode ? S.deck.cells.get(cellKey(l, c)) || null : null;
}
function indexSlot(l, c) {
  return ((S.mapData && S.mapData.slots) || []).find((s) => s.layer === l && s.clip === c) || null;
}
// The slot at a position: the index's, else one made from the deck cell, else an empty one.
function findSlot(l, c) {
  const s = indexSlot(l, c);
  if (s) return s;
  const dc = deckCell(l, c);
  if (dc && dc.k) return { layer: l, clip: c, name: dc.n || '', path: dc.p || '', live: !!dc.on };
  return { layer: l, clip: c, name: '', path: '', live: false };
}

function renderMapNodes() {
  const list = mapMachines();
  if (!list.length) return;
  if (!list.some((m) => m.id === S.mapNode)) {
    const had = !!S.mapNode;
    S.mapNode = list[0].id;
    // The machine shown went away: show this one instead.
    if (had) return showMapNode(S.mapNode);
  }
  setHTML(
    $('#mapNodes'),
    list
      .map((m) =>
        '<button type="button" class="btn sm' + (m.id === S.mapNode ? ' on' : '') + '" data-mapnode="' + esc(m.id) + '">' +
        (nodeLocked(m.id) ? '🔒 ' : '') + esc(m.label) + '</button>',
      )
      .join(''),
  );
  for (const b of $$('#mapMode [data-mode]')) b.classList.toggle('on', b.dataset.mode === mapMode());
}

// Shows a machine on the map (also "Xem clip" of a machine card).
function showMapNode(id) {
  S.mapNode = id;
  S.mapData = null;
  S.mapOpenNone = false;
  S.deck = null;
  MAP.failedAt = 0;
  MAP.fromIndex = null;
  MAP.gridOnce = false;
  $('#slotGrid').innerHTML = '';
  setHTML($('#nowPlay'), '');
  $('#mapMore').textContent = '';
  if (S.tab !== 'map') switchTab('map');
  else openMap();
}

function openMap() {
  clearTimeout(MAP.opening);
  if (S.tab !== 'map') return;
  if (!S.status) {
    MAP.opening = setTimeout(openMap, 300);
    return;
  }
  renderMapNodes();
  reloadMap(false);
  deckTick();
}

// Loads the shown machine's clip index; keep: a quiet reload that keeps the
// number of cards shown.
async function reloadMap(keep) {
  const node = S.mapNode;
  if (!node) return;
  const seq = ++MAP.seq;
  if (!keep) setHTML($('#mapInfo'), 'đang tải…');
  let iv;
  try {
    iv = await api('/ui/index?node=' + enc(node));
  } catch (e) {
    if (node !== S.mapNode || seq !== MAP.seq) return;
    setHTML($('#mapInfo'), '<span class="red">' + esc(e.message) + '</span>');
    $('#slotGrid').innerHTML = '';
    $('#mapMore').textContent = '';
    return;
  }
  if (node !== S.mapNode || seq !== MAP.seq) return;
  S.mapData = iv || {};
  if (!keep) S.mapLimit = 240;
  renderMap();
}
function reloadMapSoon() {
  clearTimeout(MAP.reload);
  MAP.reload = setTimeout(() => {
    if (S.tab === 'map') reloadMap(true);
  }, 600);
}

function drawMapInfo() {
  const iv = S.mapData || {};
  const info = iv.info || {};
  let h;
  if (info.at) {
    h = esc((info.layers || 0) + ' layer · ' + (info.clips || 0) + ' clip · quét ' + ago(info.at));
    const dup = Object.keys(iv.conflicts || {}).length;
    if (dup) h += '<span class="acc">' + esc(' · ' + dup + ' số bị trùng') + '</span>';
  } else h = esc(iv.online ? 'chưa quét' : 'Resolume chưa kết nối');
  setHTML($('#mapInfo'), h);
  const b = $('#mapLock');
  b.textContent = iv.locked ? '🔒 Máy này đang khoá' : 'Khoá thay file máy này';
  b.classList.toggle('on', !!iv.locked);
}
function drawNowPlaying() {
  const m = mapMachines().find((x) => x.id === S.mapNode);
  const deck = S.deck && S.deck.node === S.mapNode ? S.deck : null;
  setHTML($('#nowPlay'), nowPlayingHTML(deck, S.mapData, m ? m.name : nodeName(S.mapNode), m && !m.self ? m.ver : undefined));
}
function drawGridMore() {
  const d = S.deck;
  $('#mapMore').textContent = d ? d.layers.length + ' layer × ' + d.columns.length + ' column · ' + d.cells.size + ' clip' : '';
}

function renderMap() {
  if (!S.mapData) return;
  renderMapNodes();
  // The machine shown went away: the map is opening another one.
  if (!S.mapData) return;
  drawMapInfo();
  if (mapMode() === 'grid') {
    if (!S.deck || S.deck.node !== S.mapNode) S.deck = newDeck(S.mapNode);
    if (!S.deck.layers.length) deckFromIndex(S.deck, S.mapData);
    drawNowPlaying();
    const o = mapOpts();
    renderDeckGrid(o.grid, o);
    if (o.query) markDeckSearch(o.grid, S.deck, o.query, false);
    drawGridMore();
  } else {
    drawNowPlaying();
    renderSlotGrid(mapOpts());
  }
}

// The live deck: one poll in flight, one tick pending, a tick a second while the
// map is open (1.5 s while the page is hidden). After a failure the grid comes
// from the clip index and the machine is asked again after 30 s.
async function deckTick() {
  clearTimeout(MAP.tick);
  MAP.tick = 0;
  if (S.tab !== 'map' || !S.mapNode) return;
  if (document.hidden) {
    MAP.tick = setTimeout(deckTick, 1500);
    return;
  }
  if (MAP.busy) return;
  const node = S.mapNode;
  if (!S.deck || S.deck.node !== node) S.deck = newDeck(node);
  const st = S.deck;
  let next = 1000;
  if (!st.ok && Date.now() - MAP.failedAt < 30000) {
    deckFallback(st);
  } else {
    MAP.busy = true;
    let v;
    let failed = false;
    try {
      v = await api('/ui/deck?node=' + enc(node) + '&since=' + st.version + '&shape=' + st.shape);
    } catch (e) {
      failed = true;
    }
    MAP.busy = false;
    if (S.deck !== st || S.mapNode !== node) {
      // Another machine was chosen meanwhile: its first poll goes at once.
      next = 0;
    } else if (failed) {
      st.ok = false;
      MAP.failedAt = Date.now();
      deckFallback(st);
    } else if (v && v.full && !(v.layers || []).length) {
      // A deck the machine has not read yet: the grid from its clip index meanwhile.
      const wasOK = st.ok;
      st.ok = true;
      st.live = !!v.live;
      if (!wasOK) drawNowPlaying();
      deckFallback(st);
    } else {
      const first = !st.layers.length || st.shape === -1 || !st.ok;
      st.ok = true;
      MAP.fromIndex = null;
      applyDeck(deckApply(st, v || {}), first);
    }
  }
  if (S.tab === 'map') {
    clearTimeout(MAP.tick);
    MAP.tick = setTimeout(deckTick, next);
  }
}
// A machine without a readable deck: its grid from the clip index held, drawn
// once per index.
function deckFallback(st) {
  if (!S.mapData || MAP.fromIndex === S.mapData) return;
  MAP.fromIndex = S.mapData;
  applyDeck(deckFromIndex(st, S.mapData), true);
}
function applyDeck(r, first) {
  if (!S.mapData) return;
  if (r.changed.length || r.shapeChanged || first) drawNowPlaying();
  const o = mapOpts();
  if (mapMode() === 'grid') {
    if (r.shapeChanged || first || !gridDrawn()) {
      renderDeckGrid(o.grid, o);
      if (o.query) markDeckSearch(o.grid, S.deck, o.query, false);
    } else if (patchDeckGrid(o.grid, o, r.changed) && o.query) markDeckSearch(o.grid, S.deck, o.query, false);
    drawGridMore();
  } else if (patchDeckCards(o.grid, o, r.changed, first)) reloadMapSoon();
}

// Progress on the clips after item messages, 200 ms after the last one.
function refreshMapBarsSoon() {
  clearTimeout(MAP.bars);
  MAP.bars = setTimeout(() => {
    if (S.tab !== 'map' || !S.mapData) return;
    const o = mapOpts();
    if (mapMode() === 'grid') {
      if (gridDrawn()) refreshDeckBars(o.grid, o);
    } else refreshSlotStatus(o);
  }, 200);
}

function setMapMode(mode) {
  S.mapMode = mode;
  MAP.gridOnce = false;
  try {
    localStorage.setItem('cbtmapMode', mode);
  } catch (e) {
    // Not stored: the page keeps the mode until it is reloaded.
  }
  renderMapNodes();
  renderMap();
}

function onMapSearch() {
  S.mapLimit = 240;
  if (mapMode() === 'grid' && gridDrawn()) markDeckSearch($('#slotGrid'), S.deck, mapQuery(), true);
  else renderMap();
}

function onNowPlaying(ev) {
  const b = ev.target.closest('[data-np]');
  if (!b) return;
  const [l, c] = b.dataset.np.split(',').map(Number);
  if (flashSlot(l, c) || mapMode() === 'grid') return;
  // Folded away or beyond the cards shown: the grid has every cell.
  MAP.gridOnce = true;
  renderMapNodes();
  renderMap();
  setTimeout(() => flashSlot(l, c), 50);
}

async function mapRescan() {
  const node = S.mapNode;
  if (!node) return;
  try {
    await api('/ui/rescan', { json: { node } });
  } catch (e) {
    toast(esc(e.message), 'err');
    return;
  }
  if (node !== S.mapNode) return;
  setHTML($('#mapInfo'), 'đang quét…');
  setTimeout(() => {
    if (S.tab === 'map' && node === S.mapNode) reloadMap(true);
  }, 2500);
}

// ---- Trying a file name on every machine ----

const TRY_KIND = { match: ['Sẽ thay', 'green'], rule: ['Theo quy tắc', 'green'], none: ['Không có', 'dim'], ambiguous: ['Cần chọn', 'orange'] };
function tryCardHTML(v) {
  const [text, cls] = v.err ? ['Lỗi', 'red'] : TRY_KIND[v.kind] || [v.kind || '', 'gray'];
  let h = '<div class="trycard"><div class="tryhead"><b>' + esc(v.name || String(v.node || '').slice(0, 6)) + '</b><span class="tchipk ' + cls + '">' +
    esc(text) + '</span><span class="mono">' + esc((v.slots || []).join(' ')) + '</span></div>';
  const why = v.err || v.reason;
  if (why) h += '<div class="tryline">' + esc(why) + '</div>';
  if ((v.files || []).length) h += '<div class="tryline">' + esc('clip: ' + v.files.join(', ')) + '</div>';
  for (const c of v.cands || [])
    h += '<div class="tryline">' + esc('• ' + (c.name || c.base || baseName(c.path)) + ' ') + '<span class="mono">' + esc((c.slots || []).join(' ')) + '</span></div>';
  return h + '</div>';
}
async function tryResolve() {
  const name = $('#tryName').value.trim();
  if (!name) return;
  const out = $('#tryOut');
  const seq = ++MAP.trySeq;
  out.innerHTML = '<span class="dim">' + esc('Đang hỏi các máy…') + '</span>';
  let list;
  try {
    list = await api('/ui/resolve?name=' + enc(name));
  } catch (e) {
    if (seq === MAP.trySeq) out.innerHTML = '<span class="red">' + esc(e.message) + '</span>';
    return;
  }
  if (seq === MAP.trySeq) out.innerHTML = (Array.isArray(list) ? list : []).map(tryCardHTML).join('');
}

// ---- Clicks on cards, groups and grid cells ----

async function lockSlot(key, locked) {
  const node = S.mapNode;
  try {
    await api('/ui/lockslot', { json: { node, key, locked } });
  } catch (e) {
    toast(esc(e.message), 'err');
    return;
  }
  if (node === S.mapNode) reloadMap(true);
}
async function renameSong(song, title) {
  const name = await askText('Tên bài ' + song + ' (hiện trên mọi máy và máy khách; để trống = tên tự động từ thư mục / clip):', title);
  if (name === undefined) return;
  let r;
  try {
    r = (await api('/ui/songname', { json: { song, name: name.trim() } })) || {};
  } catch (e) {
    toast(esc(e.message), 'err');
    return;
  }
  SONG_NAMES = r.songNames || {};
  renderMap();
  scheduleJobs();
  if ((r.failed || []).length) toast(esc('Chưa đổi được trên: ' + r.failed.join(', ')), 'warn');
}
async function addToLayer(layer) {
  const v = await askText('Đưa file vào ô trống nào của Layer ' + layer + '? Nhập số clip (cột):', '');
  const t = String(v || '').trim();
  if (/^\d{1,6}$/.test(t) && Number(t) > 0) slotReplace(layer, Number(t));
}
function undoItem(node, ch, text) {
  return ask(text).then((yes) => yes && cmd(node, ch.job.job.id, ch.idx, 'undo'));
}
async function onMapClick(ev) {
  const t = ev.target;
  if (t.closest('[data-opennone]')) {
    S.mapOpenNone = true;
    renderMap();
    return;
  }
  const cell = t.closest('.gcell');
  if (cell) return gridCellMenu(+cell.dataset.l, +cell.dataset.c);
  const b = t.closest('button');
  if (b && b.dataset.songname !== undefined) return renameSong(b.dataset.songname, b.dataset.title || '');
  if (b && b.dataset.lockkey) return lockSlot(b.dataset.lockkey, b.dataset.locked !== '1');
  if (b && b.dataset.addslot) return addToLayer(+b.dataset.addslot);
  const card = t.closest('.card');
  if (!card) return;
  const l = +card.dataset.l;
  const c = +card.dataset.c;
  if (!b) {
    if (t.closest('.cthumb')) viewSlot(l, c);
    return;
  }
  const d = b.dataset;
  if (d.act === 'view') viewSlot(l, c);
  else if (d.act === 'replace') slotReplace(l, c);
  else if (d.act === 'force') {
    if (await ask('Clip đang phát. Thay ngay?')) cmd(d.node, d.job, Number(d.idx), 'force');
  } else if (d.act === 'apply') cmd(d.node, d.job, Number(d.idx), 'apply');
  else if (d.act === 'undoslot') {
    const node = S.mapNode;
    const ch = slotJobs(S.jobs.values(), node).changed[posOf(l, c)];
    if (ch) undoItem(node, ch, 'Hoàn tác? Ô về lại như trước (file cũ, hoặc trống).');
  }
}

function gridCellMenu(l, c) {
  const node = S.mapNode;
  const iv = S.mapData || {};
  const pos = posOf(l, c);
  const dc = deckCell(l, c);
  const s = indexSlot(l, c);
  const filled = dc ? !!dc.k : !!s;
  const source = !!(dc && dc.k === 's');
  const path = (dc && dc.k ? dc.p : s && s.path) || '';
  const playing = dc ? !!dc.on : !!(s && s.live);
  const ch = slotJobs(S.jobs.values(), node).changed[pos];
  const own = (iv.lockedSlots || []).includes('L' + l + 'C' + c);
  let h = '<h3>' + esc(pos + ' — ' + nodeName(node)) + '</h3>';
  if (filled) {
    const name = (dc && dc.n) || (s && s.name) || baseName(path) || '(clip)';
    h += '<div class="cm-name"><b>' + esc(name) + '</b>' + (playing ? ' <span class="livechip">▶ ĐANG PHÁT</span>' : '') + '</div>';
    h += '<div class="cm-file">' + esc(source ? 'nguồn / generator (không phải file)' : path) + '</div>';
    const tok = deckTok(S.deck, node)(l, c, path);
    h += '<div class="cm-pic"><img alt="" src="' + esc(thumbURL(node, l, c, path, tok)) + '"></div>';
  } else h += '<div class="cm-name">Ô trống</div>';
  h += '<div class="mbtns">';
  if (!source) h += '<button type="button" class="btn primary" data-cm="replace">' + (filled ? 'Thay file…' : 'Đưa file vào ô này…') + '</button>';
  if (path) h += '<button type="button" class="btn" data-cm="view">Xem / so sánh</button>';
  if (ch) h += '<button type="button" class="btn" data-cm="undo">Hoàn tác lần thay</button>';
  h += '<button type="button" class="btn" data-cm="lock">' + (own ? '🔓 Mở khoá ô' : '🔒 Khoá ô') + '</button>';
  h += '<button type="button" class="btn" data-cm="close">Đóng</button></div>';
  h += '<p class="hint">Mẹo: kéo file thả thẳng vào ô trên lưới để thay đúng ô đó.</p>';
  const body = modal(h);
  if (!body) return;
  const img = $('.cm-pic img', body);
  if (img) img.addEventListener('error', () => img.remove());
  body.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-cm]');
    if (!b) return;
    closeModal();
    const act = b.dataset.cm;
    if (act === 'replace') slotReplace(l, c);
    else if (act === 'view') viewSlot(l, c);
    else if (act === 'lock') lockSlot('L' + l + 'C' + c, !own);
    else if (act === 'undo') {
      const empty = !ch.old || ch.old.empty || !ch.old.path;
      undoItem(node, ch, empty ? 'Xoá clip vừa thêm, trả ô này về trống?' : 'Trả file cũ về ô này?');
    }
  });
}

async function viewSlot(l, c) {
  const node = S.mapNode;
  try {
    const iv = await api('/ui/index?node=' + enc(node));
    if (iv && node === S.mapNode && (!iv.node || iv.node === node)) S.mapData = iv;
  } catch (e) {
    // The index held stands.
  }
  if (node !== S.mapNode) return;
  const slot = findSlot(l, c);
  const pos = posOf(l, c);
  const ch = slotJobs(S.jobs.values(), node).changed[pos];
  const cur = slot.path || (ch && ch.item.new) || '';
  const pic = cur ? thumbURL(node, l, c, cur, deckTok(S.deck, node)(l, c, cur)) : '';
  compareModal(node, pos + ' · ' + (slot.name || baseName(cur)) + ' — ' + nodeName(node), ch ? ch.old : null, cur, pic, ch ? ch.item : null);
}

// Replaces one slot of the shown machine with browser files (the first one is
// used), a path on this machine, or, given neither, one picked now. Answers
// whether the replacement was started.
async function slotReplace(l, c, files, path) {
  const node = S.mapNode;
  const iv = S.mapData || {};
  const pos = posOf(l, c);
  if (!node) return false;
  if (iv.locked || nodeLocked(node) || slotLocked(iv, l, c)) {
    toast(esc(pos + ' đang khoá — mở khoá trước khi thay.'), 'warn');
    return false;
  }
  const dc = deckCell(l, c);
  if (dc && dc.k === 's') {
    failBox(pos + ' là nguồn / generator', 'Ô này đang là “' + (dc.n || 'nguồn') + '” (camera, text, effect…) chứ không phải file. Cuebolt không thay để khỏi mất nguồn — muốn đưa file vào ô này thì xoá clip đó trong Resolume trước.');
    return false;
  }
  const slot = findSlot(l, c);
  const verb = slot.path ? 'Thay' : 'Thêm file vào';
  const place = pos + ' trên ' + nodeName(node);
  const oldLine = slot.path ? 'File đang dùng: <b>' + esc(baseName(slot.path)) + '</b>' : esc('(ô đang trống)');
  const live = dc ? !!dc.on : !!slot.live;
  const liveLine = live ? '<div class="red">' + esc('Clip này ĐANG PHÁT — sẽ chờ clip tắt rồi mới thay.') + '</div>' : '';
  const started = () => {
    toast(esc('Đang ' + verb.toLowerCase() + ' ' + place + '…'));
    return true;
  };
  const given = files && files.length ? files[0] : null;
  if (!given && (IS_LOCAL || path)) {
    let p = path;
    if (!p) {
      let got;
      try {
        got = await pickPaths('files');
      } catch (e) {
        toast(esc(e.message), 'err');
        return false;
      }
      if (!got || !got.length) return false;
      p = got[0];
    }
    if (!MEDIA.test(p)) {
      toast(esc('Không phải file media: ' + baseName(p)), 'warn');
      return false;
    }
    const a = await approvePaths([p]);
    if (!a.go) return false;
    if (!a.approved && !(await confirmBox(verb + ' ' + place + '?', 'File mới: <b>' + esc(baseName(p)) + '</b><br>' + oldLine + liveLine, 'Thay')))
      return false;
    try {
      await api('/ui/slot/path', { json: { node, layer: l, clip: c, path: p, approved: !!a.approved } });
    } catch (e) {
      failBox('Không thay được ' + pos, e.message);
      return false;
    }
    reloadMapSoon();
    return started();
  }
  let f = given;
  if (!f) {
    const got = await pickFiles({ multiple: false });
    if (!got || !got.length) return false;
    f = got[0];
  }
  if (!MEDIA.test(f.name)) {
    toast(esc('Không phải file media: ' + f.name), 'warn');
    return false;
  }
  let approved = false;
  if (S.config && S.config.dxvOnly) {
    const bad = await notDXV([f]);
    if (bad.length) {
      if (!(await askNotDXV(bad, false))) return false;
      approved = true;
    }
  }
  const self = (S.status && S.status.name) || '';
  if (
    !approved &&
    !(await confirmBox(
      verb + ' ' + place + '?',
      'File mới: <b>' + esc(f.name) + '</b> (' + esc(bytes(f.size)) + ')<br>' + oldLine + liveLine +
        '<div class="dim">' + esc('File mới được lưu vào thư mục “Thay tay …” trên máy ' + self + '.') + '</div>',
      'Thay',
    ))
  )
    return false;
  const url = '/ui/slot/upload?node=' + enc(node) + '&layer=' + l + '&clip=' + c + '&name=' + enc(f.name) + '&batch=' + enc(batchStamp()) +
    '&approved=' + (approved ? 1 : 0);
  const box = $('#mapUpload');
  const draw = (n) => {
    const pct = f.size ? Math.min(100, (n / f.size) * 100) : 100;
    box.innerHTML = '<div class="up-line">Đang chép <b>' + esc(f.name) + '</b>' + esc(' lên ' + self + ' — ' + bytes(n) + ' / ' + bytes(f.size)) +
      '</div><div class="pbar wide"><i style="width:' + pct.toFixed(1) + '%"></i></div>';
  };
  draw(0);
  box.classList.remove('hidden');
  try {
    await upload(url, f, draw);
  } catch (e) {
    toast(esc(e.message), 'err');
    return false;
  } finally {
    box.classList.add('hidden');
  }
  return started();
}

// Drops from the desktop on the map: the tray, a card or a grid cell.
function mapDropTarget(el) {
  return S.tab === 'map' && el && el.closest ? el.closest('#tray, #slotGrid .card, #slotGrid .gcell') : null;
}
const mapDrops = dropTracker(mapDropTarget);
function dropOnMap(target, files) {
  const media = mediaOnly(files);
  if (target.id === 'tray') {
    const n = S.tray.addFiles(media);
    if (n) toast(esc('Đã đưa ' + n + ' file vào khay — giữ từng file kéo thả vào ô clip.'));
    return;
  }
  if (!media.length) return toast(esc('Không có file media nào trong mục vừa thả.'), 'warn');
  if (media.length > 1) {
    S.tray.addFiles(media);
    return toast(esc(media.length + ' file đã vào khay — giữ từng file kéo thả vào đúng ô clip.'), 'warn');
  }
  slotReplace(+target.dataset.l, +target.dataset.c, media);
}

S.tray = makeTray(
  $('#tray'),
  $('#slotGrid'),
  (item, l, c) => slotReplace(l, c, item.file ? [item.file] : null, item.path),
  async () => {
    if (IS_LOCAL) return (await pickPaths('files')).map((p) => ({ name: baseName(p), path: p, key: 'p:' + p }));
    const files = await pickFiles({ multiple: true });
    return files ? Array.from(files, (f) => ({ name: f.name, size: f.size, file: f, key: 'f:' + f.name + ':' + f.size + ':' + f.lastModified })) : [];
  },
);
$('#mapNodes').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mapnode]');
  if (b && b.dataset.mapnode !== S.mapNode) showMapNode(b.dataset.mapnode);
});
$('#mapMode').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mode]');
  if (b) setMapMode(b.dataset.mode);
});
$('#mapSearch').addEventListener('input', onMapSearch);
$('#mapMore').addEventListener('click', (ev) => {
  if (!ev.target.closest('[data-more]')) return;
  S.mapLimit += 400;
  renderMap();
});
$('#nowPlay').addEventListener('click', onNowPlaying);
$('#mapRescan').addEventListener('click', mapRescan);
$('#mapLock').addEventListener('click', () => {
  if (typeof toggleLock === 'function' && S.mapNode) toggleLock(S.mapNode, !(S.mapData && S.mapData.locked));
});
$('#tryBtn').addEventListener('click', tryResolve);
$('#tryName').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') tryResolve();
});
$('#slotGrid').addEventListener('click', onMapClick);

// ---------------------------------------------------------------------------
// Start

for (const row of ['#sendTo', '#copyToApp']) {
  $(row).addEventListener('change', onTick);
  $(row).addEventListener('click', onTickClick);
}
for (const [id, box, mode] of [['#pickFiles', 'drop', 'files'], ['#pickFolder', 'drop', 'folder'], ['#copyFiles', 'copy', 'files'], ['#copyFolder', 'copy', 'folder']])
  $(id).addEventListener('click', () => onPick(box, mode));
document.addEventListener('click', (ev) => {
  const b = ev.target.closest && ev.target.closest('[data-boxlock]');
  if (b) toggleBoxLock(b.dataset.boxlock);
});
$('#tabs').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-tab]');
  if (b) switchTab(b.dataset.tab);
});
$('#jobs').addEventListener('click', onListClick);
$('#histRows').addEventListener('click', onHistClick);
$('#histSearch').addEventListener('input', renderHistory);
$('#logoutBtn').addEventListener('click', async () => {
  try {
    await api('/ui/logout', { json: {} });
  } catch (e) {
    // Signed out either way.
  }
  location.replace('/');
});
if (typeof startMachineTimers === 'function') startMachineTimers();
connect();
