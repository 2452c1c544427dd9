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

// The parts of the state that views subscribe to are kept in the store; S reads
// and writes them there, so that setting one tells the views that read it. Those
// parts are replaced, never changed in place.
const STORE = createStore({
  status: null,
  peers: [],
  jobs: new Map(),
  expanded: new Set(),
  tab: 'send',
  songs: null,
  histQuery: '',
  logs: [],
  logQuery: '',
  logErrOnly: false,
});
const S = {
  config: null,
  manual: [],
  remotes: [],
  logsAfter: 0,
  mapNode: '',
  mapData: null,
  mapLimit: 400,
  mapOpenNone: false,
  deck: null,
  mapMode: readMapMode(),
  connected: false,
  tray: null,
};
for (const key of ['status', 'peers', 'jobs', 'expanded', 'tab', 'logs'])
  Object.defineProperty(S, key, { enumerable: true, get: () => STORE.get()[key], set: (v) => STORE.set({ [key]: v }) });
// The page keeps the newest jobs the node keeps, and older ones only while they run.
const JOB_KEEP = 60;
// Loads done so far: the first one primes the notes and does not reload the map.
let loads = 0;
let lastSongs = null;
// The jobs that news came for by the stream while a state load was on its way, one
// set per load. The node may have made its answer before that news: taken whole, the
// answer would put an older state back for good, as no later message comes for an
// item that has ended.
const STATE_LOADS = new Set();
function noteNews(jobId) {
  for (const news of STATE_LOADS) news.add(jobId);
}
// The state answer's job, with each item that came since by the stream kept where
// the node has changed it more often (its seq).
function newerItems(answer, held) {
  answer.states = answer.states || {};
  for (const [node, items] of Object.entries(held.states || {})) {
    const out = answer.states[node] || (answer.states[node] = []);
    (items || []).forEach((it, i) => {
      if (it && (!out[i] || (it.seq || 0) > (out[i].seq || 0))) out[i] = it;
    });
  }
  return answer;
}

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
  fillHTML(el, html);
}

// ---------------------------------------------------------------------------
// Tabs

// The notice strip lives in the send view's work area, under the boxes; on the
// other tabs it floats over the page, or what it says (a refused lock, a failed
// replacement) would be hidden with the send view. It does not go into the tab's
// own flow: coming and going there, it would move the clip cards under a file
// being dragged onto one of them.
const NOTICE_HOME = { parent: null, next: null };
function placeNotice(t) {
  const n = $('#notice');
  if (!NOTICE_HOME.parent) {
    NOTICE_HOME.parent = n.parentNode;
    NOTICE_HOME.next = n.nextSibling;
  }
  if (t === 'send' || !$('#v-' + t)) NOTICE_HOME.parent.insertBefore(n, NOTICE_HOME.next);
  else $('#floatStatus').prepend(n);
}

function switchTab(t) {
  S.tab = t;
  for (const b of $$('#tabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === t);
  for (const v of $$('.view')) v.classList.toggle('on', v.id === 'v-' + t);
  placeNotice(t);
  if (t === 'map') openMap();
  if (t === 'settings') renderSettings();
  if (t === 'logs') {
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
  const news = new Set();
  STATE_LOADS.add(news);
  try {
    st = await api('/ui/state');
  } catch (e) {
    console.warn('state load failed', e);
    return;
  } finally {
    STATE_LOADS.delete(news);
  }
  const first = loads === 0;
  loads++;
  S.config = st.config || null;
  S.manual = st.manual || [];
  const held = S.jobs;
  const jobs = new Map();
  for (const jv of st.jobs || []) {
    if (!jv || !jv.job || !jv.job.id) continue;
    const id = jv.job.id;
    jobs.set(id, news.has(id) && held.has(id) ? newerItems(jv, held.get(id)) : jv);
  }
  // A job the node made after its answer.
  for (const id of news) if (!jobs.has(id) && held.has(id)) jobs.set(id, held.get(id));
  STORE.set({ status: st.status || null, peers: st.peers || [], jobs: pruneJobs(jobs, JOB_KEEP) });
  keepSentTicks();
  primeNotes(Array.from(S.jobs.values()));
  renderTop();
  renderPeers();
  renderTicks();
  renderWatch();
  renderNetWarn();
  renderLocks();
  renderCovers();
  loadRemotes();
  if (!first && S.tab === 'map') reloadMap(true);
  if (S.tab === 'settings' && !settingsDirty())
    renderSettings();
}

function onMsg(m) {
  if (!m || typeof m !== 'object') return;
  switch (m.t) {
    case 'status': {
      const was = S.status ? !!S.status.locked : null;
      S.status = m.status || S.status;
      keepSentTicks();
      renderTop();
      renderPeers();
      renderWatch();
      renderNetWarn();
      renderLocks();
      renderTicks();
      renderCovers();
      if (S.tab === 'map' && S.mapNode === selfId() && was !== null && was !== !!S.status.locked)
        reloadMapSoon();
      break;
    }
    case 'peers':
      S.manual = m.manual || [];
      S.peers = m.peers || [];
      keepSentTicks();
      renderPeers();
      renderTicks();
      renderLocks();
      if (S.tab === 'map') renderMapNodes();
      break;
    case 'job': {
      const jv = m.job;
      if (!jv || !jv.job || !jv.job.id) return;
      S.jobs = pruneJobs(new Map(S.jobs).set(jv.job.id, jv), JOB_KEEP);
      noteNews(jv.job.id);
      for (const [node, items] of Object.entries(jv.states || {})) (items || []).forEach((it, i) => noteItem(jv, node, i, it));
      // A job can arrive with its items past their first step (a file already
      // waiting for "Áp dụng"): the cards show them as item messages would.
      if (S.tab === 'map') refreshMapBarsSoon();
      break;
    }
    case 'items': {
      let jobs = null;
      for (const e of m.items || []) {
        const held = e && (jobs || S.jobs).get(e.job);
        if (!held || !e.item || !(e.idx >= 0)) continue;
        const jv = withItem(held, e.node, e.idx, e.item);
        (jobs || (jobs = new Map(S.jobs))).set(e.job, jv);
        noteNews(e.job);
        noteItem(jv, e.node, e.idx, e.item);
        const ph = e.item.phase;
        if (S.tab === 'map' && e.node === S.mapNode && (ph === 'done' || ph === 'undone'))
          reloadMapSoon();
      }
      if (jobs) S.jobs = jobs;
      if (S.tab === 'map') refreshMapBarsSoon();
      break;
    }
    case 'logs':
      if (S.tab === 'logs') readLogs();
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
    if (S.tab === 'map' && S.mapData) renderMap();
    if (!firstCall) STORE.set({ songs: SONG_NAMES });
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
  const open = !!cfg.hasGuestPass && !cfg.guestOff;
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
      const jobs = new Map(S.jobs);
      jobs.delete(id);
      S.jobs = jobs;
    } catch (e) {
      toast(esc(e.message), 'err');
    }
    return;
  }
  if (act === 'undo' && !(await ask('Hoàn tác: trả file cũ về mọi ô đã thay trong lần gửi này, trên tất cả các máy?'))) return;
  if (act === 'cancel' && !(await ask('Huỷ lần gửi này trên mọi máy?', 'Huỷ lần gửi', 'Không huỷ'))) return;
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
  if (d.more) S.expanded = new Set(S.expanded).add(d.more);
  else if (d.reroute) reroute(d.job, d.node, d.reroute);
  else if (d.act) itemAction(d.act, d.job, d.node, Number(d.idx));
  else if (d.jact) jobAction(d.jact, d.job);
}

// ---------------------------------------------------------------------------
// Replacement history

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
// Machines: the machine column, manual addresses, renaming and machine locks

function resLine(res, agentless) {
  if (res === 'none') return '<div class="mres dim">— không dùng Resolume</div>';
  if (res === 'ok') return '<div class="mres green">● Resolume đã kết nối</div>';
  if (agentless) return '<div class="mres red">● Chưa nối được Resolume (máy tắt, rút dây, hoặc chưa bật Webserver)</div>';
  return '<div class="mres red">● Resolume chưa bật Webserver</div>';
}
function kindChip(kind, label, tip) {
  return '<span class="kchip k-' + esc(kind || 'other') + '"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + label + '</span>';
}
function remoteOf(id) {
  return S.remotes.find((r) => r.id === id) || null;
}
function selfCardHTML() {
  const st = S.status;
  const res = st.res || {};
  const state = !res.enabled ? 'none' : res.online ? 'ok' : 'off';
  let h = '<div class="pcard self">';
  h += '<div class="ptop"><i class="dot on"></i><b class="pname">' + esc(st.name || '') + '</b>';
  h += '<button type="button" class="btn xs ren" data-rename="" title="Đổi tên máy này">✎</button>';
  if (st.locked) h += '<span class="tag lockt">🔒 Khoá</span>';
  h += '<span class="tag me">Máy này</span></div>';
  h += '<div class="psub">' + esc(st.os || '') + ' <span class="mono">:' + esc(st.port || '') + '</span> ' + esc('nhóm “' + (st.group || '') + '”') + '</div>';
  h += resLine(state, false);
  h += '<div class="prow"><label class="sw" title="Máy này cũng nhận file và thay clip trong Resolume của chính nó"><input type="checkbox" data-selfrecv="1"' +
    (st.receive ? ' checked' : '') + '><span>Thay clip trên máy này</span></label>';
  const free = bytes(st.free);
  if (st.free && free) h += '<span class="dim free">' + esc('trống ' + free) + '</span>';
  h += '</div>';
  h += '<div class="prow"><button type="button" class="btn xs" data-share="1" title="1 địa chỉ IP + mật khẩu cho máy khác mở giao diện thay file">Chia sẻ IP cho máy khác</button></div>';
  return h + '</div>';
}
function remoteShareLines(rv) {
  let h = '';
  if (!rv.shareOK) {
    const err = rv.shareErr || 'chưa ghi được';
    h += '<div class="mres red" title="' + esc(err) + '">' + esc('● Thư mục chia sẻ: ' + err) + '</div>';
  } else h += '<div class="mres green" title="' + esc(rv.shareUsed || '') + '">● Thư mục chia sẻ OK</div>';
  const shares = rv.shares || [];
  if (shares.length > 1)
    h += '<div class="smarks">' + shares.map((s) => {
      const tip = (s.path || '') + (s.err ? ' — ' + s.err : '');
      return '<span class="smark ' + (s.ok ? 'green' : 'red') + '" title="' + esc(tip) + '">' + (s.ok ? '✓' : '✗') + ' ' + esc(linkShort(s.kind)) + '</span>';
    }).join('') + '</div>';
  if (!rv.remoteDir) h += '<div class="mres amber">● Chưa biết đường dẫn thư mục trên máy đó — bấm Sửa</div>';
  return h;
}
function peerSwitch(p) {
  const st = S.status || {};
  const copyOn = !(st.copyOff || []).includes(p.id);
  let label, on, kind, dis = false;
  if (p.recv) [label, on, kind] = ['Gửi tới máy này', !p.excluded, 'recv'];
  else if (p.keep) [label, on, kind] = ['Gửi vào thư mục (không Resolume)', copyOn, 'keep'];
  else [label, on, kind, dis] = ['Máy này tắt nhận file', copyOn, 'none', true];
  let h = '<div class="prow"><label class="sw" title="Tắt nếu không muốn gửi file tới máy này"><input type="checkbox" data-peersw="' + esc(kind) +
    '" data-id="' + esc(p.id) + '"' + (on ? ' checked' : '') + (dis ? ' disabled' : '') + '><span>' + esc(label) + '</span></label>';
  const links = p.links || [];
  if (links.length > 1) {
    const tip = links.map((l) => (l.label || kindLabel(l.kind)) + ' ' + (l.ip || '') + (l.up ? '' : ' (mất kết nối)')).join('\n');
    h += '<span class="dim nlinks" title="' + esc(tip) + '">' + esc(links.filter((l) => l.up).length + ' đường') + '</span>';
  }
  return h + '</div>';
}
function peerCardHTML(p) {
  const st = S.status || {};
  const al = !!p.agentless;
  const rv = al ? remoteOf(p.id) : null;
  let h = '<div class="pcard' + (p.online ? '' : ' offline') + (al ? ' al' : '') + '" data-peer="' + esc(p.id) + '">';
  h += '<div class="ptop"><i class="dot' + (p.online ? ' on' : '') + '"></i><b class="pname" title="' + esc(p.id) + '">' + esc(p.name || p.id) + '</b>';
  if (p.online) h += '<button type="button" class="btn xs ren" data-rename="' + esc(p.id) + '" title="Đổi tên máy này">✎</button>';
  if (p.locked) h += '<span class="tag lockt">🔒</span>';
  const lk = p.link && (p.links || []).find((l) => l.kind === p.link);
  if (p.link) {
    const label = (lk && lk.label) || kindLabel(p.link);
    h += kindChip(p.link, '<b>' + esc(label) + '</b>', 'File gửi tới máy này đi qua ' + label + ' — đổi ở ô gửi file');
  } else if (p.kind && (!al || p.res === 'ok')) h += kindChip(p.kind, '<b>' + esc(p.kindLabel || kindLabel(p.kind)) + '</b>');
  h += '</div><div class="psub">';
  if (al) {
    h += '<span class="tag altag" title="Máy này không chạy Cuebolt — máy bạn thay clip giùm qua Resolume Webserver">không cài app</span> Resolume <span class="mono">' +
      esc(p.viaIP || '') + '</span>';
  } else {
    h += esc(p.os || '') + ' <span class="mono">' + esc(p.ip || '') + '</span>';
    if (p.online) {
      if (p.rtt > 0) h += ' ' + esc(p.rtt.toFixed(1) + ' ms');
    } else h += ' ' + esc('offline · ' + (p.seen ? ago(p.seen) : ''));
    if (p.ver && p.ver !== st.ver) h += ' <span class="amber">' + esc('bản ' + p.ver) + '</span>';
  }
  h += '</div>';
  h += resLine(p.res || 'off', al);
  if (rv) h += remoteShareLines(rv);
  h += peerSwitch(p);
  if (p.online) {
    h += '<div class="prow pbtns"><button type="button" class="btn xs" data-viewmap="' + esc(p.id) + '" title="Xem / thay clip theo vị trí trên máy này">Xem clip</button>';
    if (p.res !== 'none')
      h += p.locked
        ? '<button type="button" class="btn xs on" data-lock="' + esc(p.id) + '" data-want="0">🔒 Đang khoá — mở</button>'
        : '<button type="button" class="btn xs" data-lock="' + esc(p.id) + '" data-want="1">Khoá thay file</button>';
    if (rv) h += '<button type="button" class="btn xs" data-editremote="' + esc(p.id) + '" title="IP, thư mục chia sẻ của máy này">Sửa</button>';
    h += '</div>';
  }
  return h + '</div>';
}
// A manual address that does not answer: what it means, in the operator's words;
// the system's own text (English, with addresses and ports) stays in the tooltip.
function manualErr(err) {
  const e = String(err || '');
  if (/refused/i.test(e)) return 'không nối được — máy đó chưa mở Cuebolt hoặc sai cổng';
  if (/time-?out|timed out|deadline/i.test(e)) return 'không trả lời — kiểm tra mạng / IP';
  if (/unreachable|no route/i.test(e)) return 'không tới được địa chỉ này — kiểm tra mạng';
  if (/^[\x00-\x7F]*$/.test(e)) return 'chưa nối được';
  return e;
}
function manualHTML() {
  return S.manual.map((m) => {
    const state = m.ok ? '<span class="green">đã nối</span>'
      : m.err ? '<span class="red merr" title="' + esc(m.err) + '">' + esc(manualErr(m.err)) + '</span>' : '<span class="red merr">đang thử…</span>';
    return '<div class="mline"><span class="mono">' + esc(m.addr) + '</span> ' + state +
      '<button type="button" class="btn xs" data-unaddr="' + esc(m.addr) + '" title="Bỏ">✕</button></div>';
  }).join('');
}
function remoteListHTML() {
  const shown = new Set(S.peers.map((p) => p.id));
  return S.remotes.filter((r) => !shown.has(r.id)).map((r) => {
    const state = r.off ? '<span class="dim">đang tắt</span>' : r.running ? '<span class="red">đang kết nối…</span>' : '<span class="red">chưa chạy</span>';
    return '<div class="mline"><b>' + esc(r.name || '') + '</b> ' + state +
      '<button type="button" class="btn xs" data-editremote="' + esc(r.id) + '">Sửa</button></div>';
  }).join('');
}
function renderPeers() {
  if (!S.status) return;
  let h = selfCardHTML();
  if (!S.peers.length) h += '<p class="hint">Chưa thấy máy nào khác. Mở Cuebolt trên các máy Resolume còn lại (cùng mạng, cùng mã nhóm).</p>';
  for (const p of S.peers) h += peerCardHTML(p);
  setHTML($('#peerList'), h);
  setHTML($('#manualList'), manualHTML());
  setHTML($('#remoteList'), remoteListHTML());
}

function anyLocked() {
  return !!(S.status && S.status.locked) || S.peers.some((p) => p.online && p.locked);
}
function renderLocks() {
  const b = $('#lockBtn');
  const locked = !!(S.status && S.status.locked);
  b.textContent = locked ? '🔒 ĐANG KHOÁ THAY FILE' : 'Khoá thay file';
  b.title = locked ? 'Bấm để mở khoá' : 'Chặn mọi việc thay clip trên máy này';
  b.classList.toggle('on', locked);
  b.classList.toggle('active', locked);
  $('#btnLockAll').textContent = anyLocked() ? 'Mở khoá tất cả' : 'Khoá tất cả';
}

// node: '' or this machine's id for this machine, "all", or a peer's id.
async function toggleLock(node, locked) {
  if (node === selfId()) node = '';
  const name = node === 'all' ? 'TẤT CẢ các máy' : node ? nodeName(node) : (S.status && S.status.name) || '';
  const yes = locked
    ? await confirmBox('Khoá thay file trên ' + name + '?', esc('File gửi tới vẫn được nhận nhưng KHÔNG thay vào Resolume cho tới khi mở khoá.'), 'Khoá')
    : await ask('Mở khoá ' + name + '?\nCác file đang chờ sẽ được thay (vẫn chờ clip tắt nếu đang phát).', 'Mở khoá');
  if (!yes) return;
  try {
    await api('/ui/lock', { json: { node, locked } });
  } catch (e) {
    toast(esc(e.message), 'err');
  }
  setTimeout(() => {
    if (S.tab === 'map') reloadMap(true);
  }, 600);
}

async function renameNode(node) {
  const cur = node ? nodeName(node) : (S.status && S.status.name) || '';
  const got = await askText('Đổi tên máy “' + cur + '” (máy khách sẽ thấy tên này):', cur);
  const name = String(got == null ? '' : got).trim();
  if (!name || name === cur) return;
  try {
    await api('/ui/rename', { json: { node, name } });
    toast('Đã đổi tên: <b>' + esc(name) + '</b>', 'ok');
  } catch (e) {
    toast(esc(e.message), 'err');
  }
}

async function addManual() {
  const input = $('#ipInput');
  const addr = input.value.trim();
  if (!addr) return;
  try {
    await api('/ui/peers/add', { json: { addr } });
    input.value = '';
  } catch (e) {
    toast(esc(e.message), 'err');
  }
}

// A switch the node refused is drawn again from what the page holds.
function redrawPeers() {
  $('#peerList')._html = null;
  renderPeers();
}
async function onPeerChange(ev) {
  const t = ev.target;
  if (t.matches('[data-selfrecv]')) {
    if (!(await saveConfig({ receive: t.checked }))) redrawPeers();
    return;
  }
  if (!t.matches('[data-peersw]')) return;
  const id = t.dataset.id;
  if (t.dataset.peersw === 'recv') {
    api('/ui/peers/exclude', { json: { id, excluded: !t.checked } }).catch((e) => {
      toast(esc(e.message), 'err');
      redrawPeers();
    });
  } else if (t.dataset.peersw === 'keep') {
    const st = S.status || {};
    const off = new Set(st.copyOff || []);
    if (t.checked) off.delete(id);
    else off.add(id);
    st.copyOff = Array.from(off);
    drawTicks();
    postSendTo({ box: 'copy', id, on: t.checked });
  }
}
function onPeerClick(ev) {
  const b = ev.target.closest('button');
  if (!b) return;
  const d = b.dataset;
  if (d.rename !== undefined) renameNode(d.rename);
  else if (d.share) shareModal();
  else if (d.lock) toggleLock(d.lock, d.want === '1');
  else if (d.viewmap) showMapNode(d.viewmap);
  else if (d.editremote) openRemote(remoteOf(d.editremote));
  else if (d.unaddr) api('/ui/peers/remove', { json: { addr: d.unaddr } }).catch(() => {});
}

// Agentless machines: listed by the node, loaded on every state load and every
// 5 s while the page is visible.
async function loadRemotes() {
  let r;
  try {
    r = await api('/ui/remote');
  } catch (e) {
    return;
  }
  S.remotes = (r && r.remotes) || [];
  renderPeers();
}
function startMachineTimers() {
  // Ages of offline machines advance while the list is in view.
  setInterval(() => {
    if (S.tab === 'send' && !quitDone) renderPeers();
  }, 15000);
  setInterval(() => {
    if (document.visibilityState === 'visible' && S.connected && !quitDone) loadRemotes();
  }, 5000);
}

// ---------------------------------------------------------------------------
// Agentless machine dialog

const RM = { v: null };

function remoteValues(rv) {
  return {
    id: (rv && rv.id) || '', name: (rv && rv.name) || '', hosts: (rv && rv.hosts) || [], port: (rv && rv.port) || 8080,
    share: (rv && rv.share) || [], remoteDir: (rv && rv.remoteDir) || '', off: !!(rv && rv.off),
  };
}
function openRemote(rv) {
  RM.v = remoteValues(rv);
  RM.known = !!(rv && rv.id);
  RM.found = null;
  RM.tried = 0;
  RM.finding = false;
  RM.test = null;
  RM.testing = false;
  drawRemote();
}
function splitHosts(text) {
  return String(text || '').split(/[\s,;]+/).filter(Boolean);
}
// The typed values, read back before every redraw and every action.
function readRemote() {
  const body = $('#modalBody');
  const f = (n) => $('[data-rf="' + n + '"]', body);
  if (!f('hosts')) return RM.v;
  const v = RM.v;
  v.hosts = splitHosts(f('hosts').value);
  v.name = f('name').value.trim();
  const port = parseInt(f('port').value, 10);
  v.port = String(port) === f('port').value.trim() && port > 0 ? port : 8080;
  v.share = f('share').value.split('\n').map((s) => s.trim()).filter(Boolean);
  v.remoteDir = f('remoteDir').value.trim();
  v.off = f('inuse') ? !f('inuse').checked : false;
  return v;
}
function addrChip(kind, label, ip) {
  return kindChip(kind, '<b>' + esc(label) + '</b> ' + esc(ip || ''));
}
function foundHTML() {
  if (!RM.found) return '';
  if (!RM.found.length)
    return '<div class="rfound"><span class="red">Không thấy Resolume nào khác</span> <span class="dim">' +
      esc('(đã thử ' + RM.tried + ' địa chỉ). Máy đó đã bật Resolume › Preferences › Webserver chưa? Có thể nhập IP tay bên dưới.') + '</span></div>';
  return '<div class="rfound">' + RM.found.map((f, i) => {
    let right;
    if (f.self) right = '<span class="dim">Resolume của máy này</span>';
    else if (f.app) right = '<span class="dim">' + esc('máy “' + f.app + '” đang chạy Cuebolt — không cần thêm') + '</span>';
    else if (f.known) right = '<span class="dim">' + esc('đã thêm: ' + f.known) + '</span>';
    else right = '<button type="button" class="btn xs primary" data-use="' + i + '">Dùng máy này</button>';
    return '<div class="fline"><b>' + esc(f.product || '') + '</b> ' + (f.hosts || []).map((a) => addrChip(a.kind, a.kindLabel || kindLabel(a.kind), a.ip)).join(' ') +
      '<span class="grow"></span>' + right + '</div>';
  }).join('') + '</div>';
}
function testHTML() {
  const t = RM.test;
  if (!t) return '';
  let h = '<div class="rtest"><b>Kết quả kiểm tra</b>';
  for (const a of t.hosts || [])
    h += '<div>' + (a.ok ? '<span class="green">✓</span> ' : '<span class="red">✗</span> ') + addrChip(a.kind || 'other', a.kindLabel || kindLabel(a.kind), a.ip) + ' ' +
      (a.ok ? esc(a.product || '') : '<span class="red">' + esc(a.err || '') + '</span>') + '</div>';
  if (t.same === false) h += '<div class="red">⚠ Các IP trên không cùng một máy Resolume — chỉ ghi các IP của <b>một</b> máy.</div>';
  for (const s of t.shares || [])
    h += '<div>' + (s.ok ? '<span class="green">✓</span> ' : '<span class="red">✗</span> ') + '<code>' + esc(s.path || '') + '</code> ' +
      (s.ok ? 'ghi được' : '<span class="red">' + esc(s.err || '') + '</span>') + '</div>';
  if (!(t.shares || []).length) h += '<div class="red">✗ Chưa chọn thư mục chia sẻ</div>';
  return h + '</div>';
}
function runningHTML(rv) {
  let h = '<div class="rrun"><b>Đang chạy</b>';
  if (rv.online)
    h += '<div><span class="green">●</span> ' + esc(rv.product || '') + ' qua ' + addrChip(rv.via, rv.viaLabel || kindLabel(rv.via), rv.viaIP) + esc(' · ' + (rv.clips || 0) + ' clip') + '</div>';
  else h += '<div class="red">' + esc('● ' + (rv.resErr || 'chưa nối được Resolume')) + '</div>';
  if (rv.shareOK) h += '<div><span class="green">●</span> Thư mục chia sẻ: <code>' + esc(rv.shareUsed || '') + '</code></div>';
  else h += '<div class="red">' + esc('● ' + (rv.shareErr || 'thư mục chia sẻ chưa ghi được')) + '</div>';
  if (rv.remoteDir)
    h += '<div><span class="green">●</span> Trên máy đó là <code>' + esc(rv.remoteDir) + '</code>' +
      (rv.inShare > 0 ? esc(' · ' + rv.inShare + ' clip trong deck đang dùng file ở thư mục này') : '') + '</div>';
  else h += '<div><span class="red">● Chưa biết đường dẫn thư mục này trên máy đó</span>' +
    esc(' — nhập ở bước 2, hoặc kéo 1 clip từ thư mục chia sẻ vào Resolume máy đó để Cuebolt tự tìm.') + '</div>';
  return h + '</div>';
}
function drawRemote() {
  const v = RM.v;
  const rv = RM.known ? remoteOf(v.id) : null;
  let h = '<h3>' + (RM.known ? 'Máy Resolume không cài app' : 'Thêm máy Resolume không cài app') + '</h3>';
  h += '<p class="mtext">Máy này sẽ <b>chép file vào thư mục chia sẻ</b> của máy kia rồi <b>thay clip qua Resolume Webserver</b> của máy đó — khách gửi tới máy này là thay được cả 2 máy. Máy kia chỉ cần: Resolume bật <b>Preferences › Webserver</b> và <b>chia sẻ 1 thư mục</b> (File Sharing).</p>';
  h += '<div class="rstep"><div class="rsh"><span class="stepn">1</span> Máy Resolume</div>';
  h += '<button type="button" class="btn sm" data-rfind="1"' + (RM.finding ? ' disabled' : '') + '>' + (RM.finding ? 'Đang tìm trong mạng…' : 'Tìm Resolume trong mạng') + '</button>';
  h += foundHTML();
  h += '<div class="rlab">Địa chỉ IP của máy đó <span class="dim">— ưu tiên trước → sau</span></div>';
  h += '<input type="text" data-rf="hosts" value="' + esc(v.hosts.join(', ')) + '" placeholder="vd 169.254.9.2, 10.40.4.12, 192.168.1.12">';
  h += '<p class="hint">Ghi đủ các đường (Thunderbolt, LAN, Wi‑Fi): đứt đường đầu thì tự chuyển sang đường kế, nối lại thì quay về. IP của máy đó xem trong Resolume máy đó: <b>Preferences › Webserver</b>.</p>';
  h += '<div class="rpair"><label class="rl">Tên máy<input type="text" data-rf="name" maxlength="40" value="' + esc(v.name) + '" placeholder="vd Resolume phụ"></label>';
  h += '<label class="rl">Cổng Webserver<input type="number" data-rf="port" min="1" max="65535" value="' + esc(v.port) + '"></label></div></div>';
  h += '<div class="rstep"><div class="rsh"><span class="stepn">2</span> <b>Thư mục chia sẻ của máy đó</b> <span class="dim">— đã mở trên máy này</span></div>';
  h += '<div class="rshare"><textarea data-rf="share" rows="2" placeholder="\\\\192.168.1.12\\Show">' + esc(v.share.join('\n')) + '</textarea>' +
    '<button type="button" class="btn sm" data-rpick="1">Chọn…</button></div>';
  h += '<p class="hint">Mở thư mục chia sẻ: gõ <code>\\\\IP-máy-đó</code> trong File Explorer, hoặc ghi thẳng <code>\\\\IP\\tên-chia-sẻ</code> — Cuebolt tự thêm đường qua các IP còn lại. File gửi sang nằm trong <code>…/Cuebolt/</code> trên <b>ổ của máy đó</b>: Resolume máy đó đọc file từ ổ của chính nó, không phát qua mạng.</p>';
  h += '<div class="rlab">Đường dẫn thư mục này <b>trên máy đó</b> <span class="dim">— để trống = tự tìm từ clip trong deck</span></div>';
  h += '<input type="text" data-rf="remoteDir" value="' + esc(v.remoteDir) + '" placeholder="vd /Users/show/Show hoặc D:\\Show"></div>';
  h += testHTML();
  if (rv && rv.running) h += runningHTML(rv);
  if (RM.known)
    h += '<label class="sw"><input type="checkbox" data-rf="inuse"' + (v.off ? '' : ' checked') + '><span>Đang dùng máy này (tắt = tạm ngưng, giữ cài đặt)</span></label>';
  h += '<div class="mbtns">';
  if (RM.known) h += '<button type="button" class="btn red" data-rremove="1">Bỏ máy này</button><span class="grow"></span>';
  h += '<button type="button" class="btn" data-rtest="1"' + (RM.testing ? ' disabled' : '') + '>' + (RM.testing ? 'Đang kiểm tra…' : 'Kiểm tra') + '</button>';
  h += '<button type="button" class="btn" data-rclose="1">Huỷ</button><button type="button" class="btn primary" data-rsave="1">Lưu</button></div>';
  const body = modal(h, 'remote');
  if (body) body.onclick = onRemoteClick;
}
function redrawRemote() {
  if (!$('#modal').open || !$('[data-rf="hosts"]', $('#modalBody'))) return;
  readRemote();
  drawRemote();
}
async function remoteFind() {
  const v = readRemote();
  RM.finding = true;
  drawRemote();
  try {
    const r = (await api('/ui/remote/find', { json: { port: v.port, extra: v.hosts } })) || {};
    RM.found = r.found || [];
    RM.tried = r.tried || 0;
  } catch (e) {
    toast(esc(e.message), 'err');
  }
  RM.finding = false;
  redrawRemote();
}
async function remoteTest() {
  const v = readRemote();
  RM.testing = true;
  drawRemote();
  try {
    RM.test = await api('/ui/remote/test', { json: v });
  } catch (e) {
    toast(esc(e.message), 'err');
  }
  RM.testing = false;
  redrawRemote();
}
async function remoteSave() {
  const v = readRemote();
  if (!v.hosts.length) return toast(esc('Cần địa chỉ IP của máy Resolume.'), 'warn');
  if (!v.share.length) return toast(esc('Cần thư mục chia sẻ của máy đó (đã mở trên máy này).'), 'warn');
  try {
    await api('/ui/remote/save', { json: v });
  } catch (e) {
    return toast(esc(e.message), 'err');
  }
  toast('Đã lưu <b>' + esc(v.name || 'máy Resolume') + '</b>' + esc(' — máy này sẽ thay clip giùm máy đó.'), 'ok');
  closeModal();
  loadRemotes();
}
async function remoteRemove() {
  const v = readRemote();
  if (!(await ask('Bỏ máy “' + v.name + '”? (không xoá file nào trên máy đó)', 'Bỏ máy'))) return drawRemote();
  try {
    await api('/ui/remote/remove', { json: { id: v.id } });
  } catch (e) {
    return toast(esc(e.message), 'err');
  }
  toast(esc('Đã bỏ máy.'), 'ok');
  closeModal();
  loadRemotes();
}
async function remotePick() {
  readRemote();
  // The folder dialog would open on the node's own screen, which on a show
  // machine may be an output: only the page on that machine may open it.
  if (!IS_LOCAL) return toast(esc('Chọn thư mục chỉ làm được trên chính máy này — gõ đường dẫn vào ô.'), 'warn');
  let paths;
  try {
    paths = await pickPaths('folder');
  } catch (e) {
    return toast(esc(e.message), 'err');
  }
  const p = (paths || [])[0];
  if (p && !RM.v.share.includes(p)) RM.v.share.push(p);
  drawRemote();
}
function onRemoteClick(ev) {
  const b = ev.target.closest('button');
  if (!b || !$('[data-rf="hosts"]', $('#modalBody'))) return;
  const d = b.dataset;
  if (d.rfind) remoteFind();
  else if (d.rtest) remoteTest();
  else if (d.rsave) remoteSave();
  else if (d.rremove) remoteRemove();
  else if (d.rpick) remotePick();
  else if (d.rclose) closeModal();
  else if (d.use !== undefined) {
    const f = RM.found && RM.found[Number(d.use)];
    if (!f) return;
    readRemote();
    RM.v.hosts = (f.hosts || []).map((a) => a.ip);
    if (!RM.v.name) RM.v.name = 'Resolume phụ';
    RM.test = null;
    drawRemote();
  }
}

// ---------------------------------------------------------------------------
// Share dialog: passwords, guest access and one address with its QR code

const NET_ORDER = ['ethernet', 'wifi', 'thunderbolt', 'direct', 'other'];
const SH = { kind: '', plain: false };

function shareAddrs() {
  const rank = (k) => (NET_ORDER.indexOf(k) < 0 ? NET_ORDER.length : NET_ORDER.indexOf(k));
  return ((S.status && S.status.ifaces) || [])
    .filter((f) => f && f.ip && !String(f.ip).includes(':'))
    .map((f, i) => ({ f, i }))
    .sort((a, b) => rank(a.f.kind) - rank(b.f.kind) || a.i - b.i)
    .map((x) => x.f);
}
function storedNet() {
  try {
    return localStorage.getItem('cbtshareNet') || '';
  } catch (e) {
    return '';
  }
}
function qrSVG(text) {
  try {
    const q = qrcode(0, 'M');
    q.addData(text);
    q.make();
    return q.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  } catch (e) {
    return '';
  }
}
function shareURL() {
  const f = shareAddrs().find((a) => a.kind === SH.kind);
  return f ? 'http://' + f.ip + ':' + ((S.status && S.status.port) || '') : '';
}
function drawShare() {
  const cfg = S.config || {};
  const addrs = shareAddrs();
  if (!addrs.some((a) => a.kind === SH.kind)) SH.kind = addrs.length ? addrs[0].kind : '';
  const has = !!cfg.hasGuestPass;
  let h = '<h3>Chia sẻ cho máy khác</h3>';
  h += '<p class="mtext">Máy khác (laptop, điện thoại…) <b>không cần cài app</b>: mở địa chỉ dưới đây bằng trình duyệt, nhập mật khẩu, rồi chọn máy Resolume để thay file.</p>';
  h += '<div class="rstep"><div class="rsh"><span class="stepn">1</span> <b>Mật khẩu cho máy khác</b> ';
  if (has) h += cfg.guestOff ? '<span class="dim">● đã đặt — đang tắt</span>' : '<span class="green">● đã đặt — đang mở</span>';
  else h += '<span class="red">● chưa đặt — máy khác chưa vào được</span>';
  h += '</div><div class="pwrow"><input type="' + (SH.plain ? 'text' : 'password') + '" data-pw="guest" autocomplete="new-password" placeholder="' +
    (has ? 'Nhập để đổi mật khẩu' : 'Tạo mật khẩu (từ 4 ký tự)') + '">';
  h += '<button type="button" class="btn sm" data-eye="1" title="Hiện / ẩn">👁</button>';
  h += '<button type="button" class="btn sm primary" data-setpw="guest">' + (has ? 'Đổi' : 'Lưu') + '</button></div>';
  if (has)
    h += '<label class="sw"><input type="checkbox" data-guestsw="1"' + (cfg.guestOff ? '' : ' checked') + '><span>Cho máy khác vào (tắt = chặn ngay, giữ mật khẩu)</span></label>';
  h += '</div>';
  h += '<div class="rstep"><div class="rsh"><span class="stepn">2</span> <b>Địa chỉ IP duy nhất</b> <span class="dim">— chọn đường mạng máy khác đang dùng:</span></div>';
  if (!addrs.length) h += '<div class="red">Máy chưa có mạng</div>';
  else
    h += '<div class="segs netsegs">' + addrs.map((a) =>
      '<button type="button" class="seg' + (a.kind === SH.kind ? ' on' : '') + '" data-net="' + esc(a.kind) + '">' + esc(kindLabel(a.kind)) + '</button>').join('') + '</div>';
  if (SH.kind) {
    const url = shareURL();
    h += '<div class="shurl"><div class="qr">' + qrSVG(url) + '</div><div class="shaddr"><div class="bigurl mono">' + esc(url) + '</div>';
    h += '<button type="button" class="btn sm" data-copyurl="1">Sao chép</button>';
    h += '<p class="hint">' + esc('Máy khác cắm cùng ' + kindLabel(SH.kind) + ' với máy này. Rớt đường này thì giao diện bên máy khác tự chuyển sang đường còn lại (LAN / Wi‑Fi / Thunderbolt) nếu có.') + '</p></div></div>';
  }
  h += '</div>';
  h += '<details class="admin"><summary>Mật khẩu quản trị (tuỳ chọn) — điều khiển toàn bộ từ máy khác</summary>';
  h += '<p class="hint">Đăng nhập bằng mật khẩu này sẽ vào giao diện đầy đủ như trên máy này (khoá / mở khoá, cài đặt). Để trống = không cho.</p>';
  h += '<div class="pwrow"><input type="password" data-pw="admin" autocomplete="new-password" placeholder="' + (cfg.hasAdminPass ? 'Đã đặt — nhập để đổi' : 'Chưa đặt') + '">';
  h += '<button type="button" class="btn sm" data-setpw="admin">Lưu</button>';
  if (cfg.hasAdminPass) h += '<button type="button" class="btn sm" data-unadmin="1">Bỏ</button>';
  h += '</div></details>';
  h += '<div class="mbtns">' + (has ? '<button type="button" class="btn red" data-unguest="1">Bỏ mật khẩu</button>' : '') +
    '<span class="grow"></span><button type="button" class="btn" data-shclose="1">Đóng</button></div>';
  const adminOpen = $('#modal').open && $('details.admin', $('#modalBody'));
  const body = modal(h, 'share');
  if (!body) return;
  if (adminOpen && adminOpen.open) $('details.admin', body).open = true;
  body.onclick = onShareClick;
  body.onchange = onShareChange;
  body.onkeydown = (ev) => {
    if (ev.key === 'Enter' && ev.target.matches('[data-pw="guest"]')) {
      ev.preventDefault();
      setGuestPass();
    }
  };
}
function shareModal() {
  SH.kind = storedNet();
  SH.plain = false;
  drawShare();
}
// share: the share dialog is drawn again afterwards even when a question closed it.
async function setPassword(body, okText, share) {
  let cfg;
  try {
    cfg = await api('/ui/password', { json: body });
  } catch (e) {
    if (share) drawShare();
    return toast(esc(e.message), 'err');
  }
  if (cfg) S.config = cfg;
  renderTop();
  if (S.tab === 'settings' && !settingsDirty()) renderSettings();
  if (share || ($('#modal').open && $('[data-pw="guest"]', $('#modalBody')))) drawShare();
  toast(esc(okText), 'ok');
}
function pwValue(kind) {
  const el = $('[data-pw="' + kind + '"]', $('#modalBody'));
  return el ? el.value : '';
}
function setGuestPass() {
  const password = pwValue('guest');
  if ([...password].length < 4) return toast(esc('Mật khẩu cần từ 4 ký tự.'), 'warn');
  setPassword({ kind: 'guest', password }, 'Đã lưu mật khẩu cho máy khác.');
}
async function copyURL(btn) {
  const url = shareURL();
  try {
    await navigator.clipboard.writeText(url);
    btn.textContent = 'Đã chép ✓';
  } catch (e) {
    await askText('Sao chép địa chỉ (⌘C / Ctrl+C):', url);
    drawShare();
  }
}
async function onShareClick(ev) {
  const b = ev.target.closest('button');
  if (!b || !$('[data-pw="guest"]', $('#modalBody'))) return;
  const d = b.dataset;
  if (d.net) {
    SH.kind = d.net;
    try {
      localStorage.setItem('cbtshareNet', d.net);
    } catch (e) {
      // The choice still holds for this dialog.
    }
    drawShare();
  } else if (d.eye) {
    SH.plain = !SH.plain;
    const f = $('[data-pw="guest"]', $('#modalBody'));
    f.type = SH.plain ? 'text' : 'password';
  } else if (d.setpw === 'guest') setGuestPass();
  else if (d.setpw === 'admin') {
    const password = pwValue('admin');
    if ([...password].length < 4) return toast(esc('Mật khẩu cần từ 4 ký tự.'), 'warn');
    setPassword({ kind: 'admin', password }, 'Đã lưu mật khẩu quản trị.');
  } else if (d.unadmin) setPassword({ kind: 'admin', password: '' }, 'Đã bỏ mật khẩu quản trị.');
  else if (d.unguest) {
    if (await ask('Bỏ mật khẩu? Máy khác sẽ không vào được nữa.', 'Bỏ mật khẩu'))
      setPassword({ kind: 'guest', password: '' }, 'Đã bỏ mật khẩu — máy khác không vào được.', true);
    else drawShare();
  } else if (d.copyurl) copyURL(b);
  else if (d.shclose) closeModal();
}
function onShareChange(ev) {
  if (!ev.target.matches('[data-guestsw]')) return;
  const on = ev.target.checked;
  setPassword({ off: !on }, on ? 'Đã mở cho máy khác.' : 'Đã chặn máy khác.');
}

// ---------------------------------------------------------------------------
// Settings form and system buttons

let cfgDirty = false;
let cfgDrawnMedia = '';
let quitDone = false;

function settingsDirty() {
  return cfgDirty;
}
async function saveConfig(part) {
  try {
    const cfg = await api('/ui/config', { json: part });
    if (cfg) S.config = cfg;
    return true;
  } catch (e) {
    toast(esc(e.message), 'err');
    return false;
  }
}
function rtText(cfg, res) {
  if (cfg.noRealtime) return 'đã tắt';
  const rt = res && res.rt;
  if (!rt) return '—';
  if (!rt.live) return rt.errors ? 'chưa theo dõi được (' + rt.errors + ' lỗi)' : 'chưa kết nối';
  let t = 'đang theo dõi · ' + (rt.replies || 0) + '/' + (rt.subs || 0) + ' thông số · ' + (rt.updates || 0) + ' lần đổi';
  if (rt.compBytes > 0) t += ' · deck ' + (rt.compBytes / 1e6).toFixed(1) + ' MB';
  if (rt.mode === 'id') t += ' · theo id';
  if (rt.errors) t += ' · ' + rt.errors + ' lỗi';
  return t;
}
function tickHTML(name, on, label, hint) {
  return '<label class="tick"><input type="checkbox" data-k="' + name + '"' + (on ? ' checked' : '') + '><span><span class="tl">' + label + '</span>' +
    (hint ? '<small class="dim">' + hint + '</small>' : '') + '</span></label>';
}
function choiceHTML(name, cur, opts) {
  return opts.map(([v, label, small]) =>
    '<label class="tick"><input type="radio" name="' + name + '" value="' + v + '"' + (v === cur ? ' checked' : '') + '><span><span class="tl">' + label + '</span>' +
    (small ? '<small class="dim">' + small + '</small>' : '') + '</span></label>').join('');
}
function kvHTML(key, valueHTML) {
  return '<div class="kv"><span class="k">' + key + '</span><span class="v">' + valueHTML + '</span></div>';
}
function ruleRowHTML(r) {
  return '<tr class="rule"><td><input type="text" data-rk="key" value="' + esc(r.key || '') + '" placeholder="Số (30.1 / 30,1) hoặc tên file"></td>' +
    '<td><input type="number" data-rk="layer" min="1" value="' + esc(r.layer || '') + '" placeholder="Layer"></td>' +
    '<td><input type="number" data-rk="clip" min="1" value="' + esc(r.clip || '') + '" placeholder="Clip"></td>' +
    '<td><button type="button" class="btn xs" data-unrule="1">✕</button></td></tr>';
}
function renderSettings() {
  const cfg = S.config;
  const st = S.status;
  if (!cfg || !st) return;
  const res = st.res || {};
  const v = (x) => esc(x === undefined || x === null ? '' : x);
  let h = '<fieldset><legend>Máy này</legend>';
  h += '<label class="fl">Tên máy<input type="text" data-k="nodeName" maxlength="40" value="' + v(cfg.nodeName) + '"></label>';
  h += '<label class="fl">Mã nhóm<input type="text" data-k="group" value="' + v(cfg.group) + '"></label>';
  h += '<p class="hint">Chỉ các máy cùng mã nhóm mới thấy nhau. Đặt mã riêng (khác cbt) để máy lạ trong mạng không nối vào được.</p>';
  h += kvHTML('Mã máy', '<span class="mono">' + v(cfg.nodeId) + '</span>') + kvHTML('Cổng', v(st.port + ' (TCP + UDP)')) + kvHTML('Phiên bản', v(st.ver));
  h += '</fieldset><fieldset><legend>Máy khác truy cập</legend>';
  h += kvHTML('Mật khẩu máy khác', cfg.hasGuestPass ? (cfg.guestOff ? 'đã đặt — đang chặn' : 'đã đặt — đang mở') : 'chưa đặt (máy khác không vào được)');
  h += kvHTML('Mật khẩu quản trị', cfg.hasAdminPass ? 'đã đặt' : 'chưa đặt');
  h += '<button type="button" class="btn sm" data-cfg="share">Đặt mật khẩu / lấy địa chỉ IP…</button>';
  h += '<p class="hint">Máy khác nhập đúng mật khẩu mới vào được; sai 5 lần bị chặn tạm. Máy khác chỉ thay được file, không mở khoá / không đổi cài đặt.</p>';
  h += '</fieldset><fieldset><legend>Resolume</legend>';
  h += tickHTML('useResolume', cfg.useResolume, 'Máy này chạy Resolume', 'Tắt nếu máy chỉ dùng để gửi file (laptop điều khiển).');
  h += '<label class="fl">Địa chỉ Webserver<span class="frow"><input type="text" data-k="resolumeHost" value="' + v(cfg.resolumeHost) +
    '"><input type="number" data-k="resolumePort" class="port" min="1" max="65535" value="' + v(cfg.resolumePort) + '"></span></label>';
  h += '<p class="hint">Trong Resolume: <b>Preferences › Webserver › Enable Webserver</b> &amp; <b>REST API</b> (cổng mặc định 8080).</p>';
  h += kvHTML('Trạng thái', res.online ? v('đã kết nối ' + (res.product || '')) : v(res.err || st.err || 'chưa kết nối'));
  h += kvHTML('Đã gọi Resolume', v((res.requests || 0) + ' lần · chậm nhất ' + (res.maxMs || 0) + ' ms'));
  h += kvHTML('Realtime', '<span data-rt="1">' + v(rtText(cfg, res)) + '</span>');
  h += tickHTML('realtime', !cfg.noRealtime, 'Theo dõi Resolume realtime (khuyên dùng)',
    'Lưới Layer × Column, clip đang phát, file vừa thay hiện ngay — qua websocket của Resolume 7.8+, không làm chậm Resolume. Tắt = chỉ cập nhật khi quét deck.');
  h += '<label class="fl">Tự quét lại deck<span class="frow"><input type="number" data-k="rescanMinutes" class="port" min="0" value="' + v(cfg.rescanMinutes) +
    '"><span class="dim">phút (0 = chỉ khi cần)</span></span></label>';
  h += '</fieldset><fieldset><legend>Thay clip</legend>';
  h += tickHTML('receive', cfg.receive, 'Nhận file và thay clip trên máy này');
  h += tickHTML('autoApply', cfg.autoApply, 'Tự thay ngay khi nhận xong', 'Tắt để nhận trước, bấm “Áp dụng” khi muốn.');
  h += '<div class="fl">Clip đang phát' + choiceHTML('livePolicy', cfg.livePolicy || 'wait', [
    ['wait', 'Chờ clip tắt rồi mới thay', 'An toàn nhất khi đang diễn (mặc định)'],
    ['now', 'Thay ngay', 'Clip trên màn hình đổi tức thì'],
    ['skip', 'Bỏ qua clip đang phát', ''],
  ]) + '</div>';
  h += tickHTML('restoreSettings', cfg.restoreSettings, 'Giữ nguyên thiết lập clip',
    'Opacity, blend, effect hình &amp; effect âm thanh, volume, tốc độ, play mode… được giữ lại sau khi thay file.');
  h += tickHTML('keepClipName', cfg.keepClipName, 'Giữ tên clip đã đặt riêng trong Resolume (khuyên dùng)',
    'Cuebolt nhận diện theo tên trong Resolume nên tên đặt riêng được giữ. Clip mang tên mặc định (= tên file) luôn đổi theo file mới, có ngày giờ như tên file, vd 30.1. GAUZE_v2 28.10.2026 21h30p. Tắt = luôn đổi tên theo file mới.');
  h += tickHTML('sameFile', !cfg.noSameFile, 'Thay luôn mọi clip dùng cùng file (kể cả clip đã đổi tên, bản copy giống hệt)',
    'Vd 9.mov nằm ở L1·C1, L3·C7 (clip đổi tên “INTRO”) và 9 copy.mov giống hệt ở L4·C2: gửi 9.mov mới một lần là thay cả 3 ô. Tắt = chỉ thay ô khớp tên.');
  h += tickHTML('dxvOnly', cfg.dxvOnly, 'Chỉ tự thay file DXV (.mov) — file khác hỏi trước',
    'File .mp4, .png, .wav… hoặc .mov không phải DXV (H.264, ProRes, HAP) phải xác nhận / bấm “Áp dụng” mới thay.');
  h += tickHTML('holdMismatch', cfg.holdMismatch, 'Giữ lại chờ “Áp dụng” khi file mới khác độ phân giải / codec file cũ',
    'Vd 1920×1080 thay cho 3402×2160 — tránh lệch hình trên LED, tụt FPS giữa show. File có tiếng vẫn thay bình thường.');
  h += tickHTML('keepSelection', cfg.keepSelection, 'Giữ clip đang chọn trong Resolume', 'Không làm nhảy bảng Clip của người đang thao tác.');
  h += '</fieldset><fieldset><legend>Lưu file nhận</legend>';
  h += '<div class="fl">Nơi lưu' + choiceHTML('saveBeside', cfg.saveBeside ? '1' : '0', [
    ['0', 'Thư mục media của Cuebolt', 'Giữ nguyên tên file, thêm ngày giờ phía sau: &lt;thư mục media&gt;/30.1 GAUZE_v2 28.10.2026 21h30p.mov (file trong thư mục bài: 1. MO MAN/…)'],
    ['1', 'Cạnh file cũ đang dùng trong Resolume', 'File mới (tên + ngày giờ) nằm ngay trong thư mục chứa file cũ'],
  ]) + '</div>';
  h += '<label class="fl">Thư mục media<span class="frow"><input type="text" data-k="mediaRoot" value="' + v(cfg.mediaRoot) +
    '"><button type="button" class="btn sm" data-cfg="pick" data-field="mediaRoot">Chọn…</button><button type="button" class="btn sm" data-cfg="reveal">Mở</button></span></label>';
  h += '<label class="fl">Giới hạn tốc độ<span class="frow"><input type="number" data-k="speedLimitMBps" class="port" min="0" value="' + v(cfg.speedLimitMBps) +
    '"><span class="dim">MB/s (0 = không giới hạn)</span></span></label>';
  h += '<p class="hint">Mỗi máy nhận file <b>thẳng từ máy gửi</b> (không qua máy khác), qua đường chọn cho máy đó ở ô gửi file — Thunderbolt, LAN hay Wi‑Fi. Đường đó rớt: file chờ đường đó (giữ phần đã nhận), bấm “Đổi sang …” để gửi tiếp qua đường khác.</p>';
  h += '<p class="hint">Không bao giờ ghi đè hay xoá file cũ. File chép xong + kiểm tra SHA‑256 mới hiện tên thật, Resolume không thấy file đang chép dở.</p>';
  h += tickHTML('copyLocal', cfg.copyLocal, 'Máy gửi cũng chép file vào thư mục media', 'Tắt: Resolume trên máy gửi dùng file ngay tại chỗ.');
  h += '</fieldset><fieldset><legend>Thư mục theo dõi</legend>';
  h += tickHTML('watchEnabled', cfg.watchEnabled, 'Tự gửi file mới chép vào thư mục này');
  h += '<label class="fl">Thư mục<span class="frow"><input type="text" data-k="watchPath" value="' + v(cfg.watchPath) +
    '" placeholder="vd /Users/show/update"><button type="button" class="btn sm" data-cfg="pick" data-field="watchPath">Chọn…</button></span></label>';
  h += '<p class="hint">File được gửi khi đã chép xong (kích thước đứng yên vài giây).</p>';
  h += '</fieldset><fieldset class="wide"><legend>Quy tắc thủ công (máy này)</legend>';
  h += '<p class="hint">Ép một số / tên file vào đúng ô, kể cả ô trống. Ưu tiên hơn tự dò.</p>';
  h += '<table class="rules"><tbody>' + (cfg.rules || []).map(ruleRowHTML).join('') + '</tbody></table>';
  h += '<button type="button" class="btn sm" data-cfg="addrule">+ Thêm quy tắc</button>';
  h += '</fieldset><fieldset><legend>Hệ thống</legend>';
  h += tickHTML('autostart', cfg.autostart, 'Tự chạy Cuebolt khi mở máy');
  h += tickHTML('lowPriority', cfg.lowPriority, 'Ưu tiên thấp (nhường CPU cho Resolume)');
  h += kvHTML('Bộ nhớ', v(Number(st.heapMB || 0).toFixed(1) + ' MB · ' + (st.goroutines || 0) + ' luồng · ' + (st.busy || 0) + ' việc đang chạy'));
  h += kvHTML('Thư mục cấu hình', '<span class="mono">' + v(st.configDir) + '</span>');
  h += '<div class="sysbtns">';
  if (st.os === 'Windows') h += '<button type="button" class="btn sm" data-cfg="firewall">Mở Firewall cho Cuebolt</button>';
  h += '<button type="button" class="btn sm" data-cfg="restart">Khởi động lại dịch vụ</button><button type="button" class="btn sm red" data-cfg="quit">Thoát Cuebolt</button></div>';
  h += '</fieldset><div class="savebar"><button type="submit" class="btn primary">Lưu cài đặt</button><span id="cfgMsg" class="cfgmsg"></span></div>';
  const form = $('#cfgForm');
  form.innerHTML = h;
  form._html = null;
  cfgDirty = false;
  cfgDrawnMedia = cfg.mediaRoot || '';
}
function markDirty() {
  cfgDirty = true;
  $('#cfgMsg').textContent = 'Có thay đổi chưa lưu';
}
function formNumber(el) {
  const n = Number(el.value);
  return el.value.trim() === '' || !Number.isFinite(n) ? 0 : n;
}
// The whole form as the node's configuration keys.
function formValues() {
  const f = $('#cfgForm');
  // Fields are found by data-k: a control named "nodeName" would hide the form's own nodeName.
  const el = (n) => f.querySelector('[data-k="' + n + '"]');
  const on = (n) => !!el(n).checked;
  const radio = (n) => (f.querySelector('input[name="' + n + '"]:checked') || {}).value;
  const rules = [];
  for (const tr of $$('tr.rule', f)) {
    const key = $('[data-rk="key"]', tr).value.trim();
    const layer = formNumber($('[data-rk="layer"]', tr));
    const clip = formNumber($('[data-rk="clip"]', tr));
    if (key && layer > 0 && clip > 0) rules.push({ key, layer, clip });
  }
  return {
    nodeName: el('nodeName').value, group: el('group').value, useResolume: on('useResolume'), resolumeHost: el('resolumeHost').value,
    resolumePort: formNumber(el('resolumePort')), rescanMinutes: formNumber(el('rescanMinutes')), receive: on('receive'), autoApply: on('autoApply'),
    livePolicy: radio('livePolicy'), restoreSettings: on('restoreSettings'), keepSelection: on('keepSelection'), keepClipName: on('keepClipName'),
    holdMismatch: on('holdMismatch'), dxvOnly: on('dxvOnly'), noSameFile: !on('sameFile'), noRealtime: !on('realtime'),
    saveBeside: radio('saveBeside') === '1', mediaRoot: el('mediaRoot').value, speedLimitMBps: formNumber(el('speedLimitMBps')),
    copyLocal: on('copyLocal'), watchEnabled: on('watchEnabled'), watchPath: el('watchPath').value, autostart: on('autostart'),
    lowPriority: on('lowPriority'), rules,
  };
}
async function saveForm(ev) {
  ev.preventDefault();
  const msg = $('#cfgMsg');
  let cfg;
  try {
    cfg = await api('/ui/config', { json: formValues() });
  } catch (e) {
    msg.textContent = 'Lỗi: ' + e.message;
    msg.className = 'cfgmsg red';
    return;
  }
  if (cfg) S.config = cfg;
  cfgDirty = false;
  msg.textContent = 'Đã lưu ✓';
  msg.className = 'cfgmsg green';
  const rt = $('[data-rt]', $('#cfgForm'));
  if (rt) rt.textContent = rtText(S.config || {}, (S.status && S.status.res) || {});
  renderTicks();
}
async function pickInto(field) {
  if (!IS_LOCAL) return toast(esc('Chọn thư mục chỉ làm được trên chính máy này — gõ đường dẫn vào ô.'), 'warn');
  let paths;
  try {
    paths = await pickPaths('folder');
  } catch (e) {
    return toast(esc(e.message), 'err');
  }
  if (!paths || !paths.length) return;
  $('[data-k="' + field + '"]', $('#cfgForm')).value = paths[0];
  markDirty();
}
async function quitNode() {
  if (!(await ask('Thoát Cuebolt? Máy này sẽ ngừng nhận file.', 'Thoát'))) return;
  try {
    await api('/ui/quit', { json: {} });
  } catch (e) {
    return;
  }
  quitDone = true;
  clearTimeout(LIVE.retry);
  if (LIVE.es) LIVE.es.close();
  LIVE.es = null;
  document.body.className = 'app-page op quit';
  document.body.innerHTML = '<p class="quitline">Cuebolt đã thoát. Mở lại ứng dụng để dùng tiếp.</p>';
}
async function onCfgClick(ev) {
  const b = ev.target.closest('button');
  if (!b) return;
  const d = b.dataset;
  if (b.matches('[data-unrule]')) {
    b.closest('tr').remove();
    return markDirty();
  }
  switch (d.cfg) {
    case 'share':
      return shareModal();
    case 'addrule':
      $('#cfgForm table.rules tbody').insertAdjacentHTML('beforeend', ruleRowHTML({}));
      return markDirty();
    case 'pick':
      return pickInto(d.field);
    case 'reveal':
      return api('/ui/reveal', { json: { path: cfgDrawnMedia } }).catch((e) => toast(esc(e.message), 'err'));
    case 'firewall':
      try {
        await api('/ui/firewall', { json: {} });
        toast(esc('Đã thêm luật Firewall cho Cuebolt.'), 'ok');
      } catch (e) {
        toast(esc(e.message), 'err');
      }
      return;
    case 'restart':
      if (await ask('Khởi động lại dịch vụ Cuebolt? Việc đang chép sẽ tự chạy tiếp.', 'Khởi động lại')) api('/ui/restart', { json: {} }).catch(() => {});
      return;
    case 'quit':
      return quitNode();
    default:
  }
}

// ---------------------------------------------------------------------------
// Logs

const LOG_KEEP = 3000;
const LOGS = { busy: false, again: false };

// Reads the lines after the last one held; the page keeps the newest LOG_KEEP.
async function readLogs() {
  if (LOGS.busy) {
    LOGS.again = true;
    return;
  }
  LOGS.busy = true;
  try {
    do {
      LOGS.again = false;
      const after = S.logsAfter;
      let r = null;
      try {
        r = await api('/ui/logs?after=' + after);
      } catch (e) {
        r = null;
      }
      // A tab opened again meanwhile starts over: this answer is stale.
      if (!r || S.logsAfter !== after) continue;
      const lines = r.lines || [];
      if (!lines.length) continue;
      S.logsAfter = lines[lines.length - 1].n;
      S.logs = S.logs.concat(lines).slice(-LOG_KEEP);
    } while (LOGS.again);
  } finally {
    LOGS.busy = false;
  }
}

// Wiring of the machine column, the share button, the settings form and the logs.
$('#peerList').addEventListener('click', onPeerClick);
$('#peerList').addEventListener('change', onPeerChange);
$('#manualList').addEventListener('click', onPeerClick);
$('#remoteList').addEventListener('click', onPeerClick);
$('#ipAdd').addEventListener('click', addManual);
$('#ipInput').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') addManual();
});
$('#btnKick').addEventListener('click', () => {
  api('/ui/kick', { json: {} }).catch(() => {});
  toast(esc('Đã gửi tín hiệu tìm máy.'), 'ok');
});
$('#btnLockAll').addEventListener('click', () => toggleLock('all', !anyLocked()));
$('#lockBtn').addEventListener('click', () => toggleLock('', !(S.status && S.status.locked)));
$('#remoteAdd').addEventListener('click', () => openRemote(null));
$('#shareBtn').addEventListener('click', shareModal);
$('#cfgForm').addEventListener('submit', saveForm);
$('#cfgForm').addEventListener('click', onCfgClick);
$('#cfgForm').addEventListener('input', markDirty);
$('#cfgForm').addEventListener('change', markDirty);
$('#logFilter').addEventListener('input', (ev) => STORE.set({ logQuery: ev.target.value }));
$('#logErrOnly').addEventListener('change', (ev) => STORE.set({ logErrOnly: ev.target.checked }));
$('#logOpen').addEventListener('click', () => api('/ui/openlogs', { json: {} }).catch((e) => toast(esc(e.message), 'err')));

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
      al: !!p.agentless, links: p.links, link: p.link, ver: p.ver,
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
    const old = !p.agentless && !verAtLeast(p.ver, COPY_VERSION);
    out.push({
      id: p.id, name: p.name, on: !off.has(p.id), dis: !p.online || old,
      why: !p.online ? 'offline' : old ? 'bản ' + (p.ver || 'cũ') + ' — cần cập nhật' : '',
      al: !!p.agentless, links: p.links, link: p.link, ver: p.ver,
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
// Ticks reach the node one after another, in the order they were clicked: sent
// side by side, "Tất cả" and a quick untick after it could land the other way
// round and leave the machine ticked.
let SENDTO_LINE = Promise.resolve();
// Ticks sent that the node has not answered yet, in click order. A status or
// peer list the node sent before it took them would draw them undone for a
// moment, and a click in that moment would send the opposite of what the person
// meant: news from the node is drawn with these laid over it.
const TICKS_SENT = new Map();
function setTick(t) {
  const st = S.status || {};
  if (t.box === 'copy') {
    const off = new Set(st.copyOff || []);
    if (t.all) off.clear();
    else if (t.on) off.delete(t.id);
    else off.add(t.id);
    st.copyOff = Array.from(off);
  } else if (t.all) {
    st.selfOff = false;
    for (const p of S.peers || []) p.excluded = false;
  } else if (t.id === st.id) st.selfOff = !t.on;
  else {
    const p = peerOf(t.id);
    if (p) p.excluded = !t.on;
  }
}
function keepSentTicks() {
  for (const t of TICKS_SENT.values()) setTick(t);
}
function postSendTo(body) {
  const tick = { box: body.box, id: body.id, on: body.all ? true : body.on, all: !!body.all };
  const key = body.box + '\n' + (body.all ? '' : body.id);
  if (body.all) for (const [k, t] of TICKS_SENT) if (t.box === body.box) TICKS_SENT.delete(k);
  TICKS_SENT.delete(key);
  TICKS_SENT.set(key, tick);
  SENDTO_LINE = SENDTO_LINE.then(async () => {
    let failed = null;
    try {
      await api('/ui/sendto', { json: body });
    } catch (e) {
      failed = e;
    }
    if (TICKS_SENT.get(key) === tick) TICKS_SENT.delete(key);
    if (failed) {
      toast(esc(failed.message), 'err');
      loadState();
    }
  });
  return SENDTO_LINE;
}
function onTick(ev) {
  const input = ev.target;
  if (!input.matches || !input.matches('input[data-box]')) return;
  const body = { box: input.dataset.box, id: input.dataset.id, on: input.checked };
  setTick(body);
  drawTicks();
  renderPeers();
  postSendTo(body);
}
function onTickClick(ev) {
  const all = ev.target.closest('[data-all-box]');
  if (all) {
    const body = { box: all.dataset.allBox, all: true };
    setTick(body);
    drawTicks();
    postSendTo(body);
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
  renderPeers();
  try {
    await api('/ui/link', { json: { id, kind } });
    toast('File gửi tới <b>' + esc(p.name) + '</b> sẽ đi qua <b>' + esc(kindLabel(kind)) + '</b>.');
  } catch (e) {
    [p.link, p.linkSet] = was;
    drawTicks();
    renderPeers();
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
  S.jobs = pruneJobs(new Map(S.jobs).set(job.id, { job, states: {}, mine: true }), JOB_KEEP);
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
  const onMap = mapDropTarget(ev.target) || mapDrops.take();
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
  drawGridSize($('#mapMore'), S.deck);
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
    } else patchDeckGrid(o.grid, o, r.changed);
    drawGridMore();
  } else if (patchDeckCards(o.grid, o, r.changed, first)) reloadMapSoon();
}

// Progress on the clips after job and item messages, at most every 200 ms.
const refreshMapBarsSoon = soon(() => {
  if (S.tab !== 'map' || !S.mapData) return;
  const o = mapOpts();
  if (mapMode() === 'grid') {
    if (gridDrawn()) refreshDeckBars(o.grid, o);
  } else refreshSlotStatus(o);
}, 200);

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
  STORE.set({ songs: SONG_NAMES });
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
// The question before a clip is replaced: what is there now, and whether it plays.
function slotWords(node, l, c, pos, dc) {
  const slot = findSlot(l, c);
  const verb = slot.path ? 'Thay' : 'Thêm file vào';
  const place = pos + ' trên ' + nodeName(node);
  const oldLine = slot.path ? 'File đang dùng: <b>' + esc(baseName(slot.path)) + '</b>' : esc('(ô đang trống)');
  const live = dc ? !!dc.on : !!slot.live;
  const liveLine = live ? '<div class="red">' + esc('Clip này ĐANG PHÁT — sẽ chờ clip tắt rồi mới thay.') + '</div>' : '';
  return { verb, place, oldLine, liveLine };
}

// A file on this machine (picked here, or dropped with its path) goes into the
// clip by its path: nothing is uploaded.
async function slotByPath(node, l, c, path) {
  const pos = posOf(l, c);
  const w = slotWords(node, l, c, pos, deckCell(l, c));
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
  if (!a.approved && !(await confirmBox(w.verb + ' ' + w.place + '?', 'File mới: <b>' + esc(baseName(p)) + '</b><br>' + w.oldLine + w.liveLine, 'Thay')))
    return false;
  try {
    await api('/ui/slot/path', { json: { node, layer: l, clip: c, path: p, approved: !!a.approved } });
  } catch (e) {
    failBox('Không thay được ' + pos, e.message);
    return false;
  }
  reloadMapSoon();
  toast(esc('Đang ' + w.verb.toLowerCase() + ' ' + w.place + '…'));
  return true;
}

async function slotReplace(l, c, files, path) {
  const node = S.mapNode;
  const iv = S.mapData || {};
  const self = (S.status && S.status.name) || '';
  const box = $('#mapUpload');
  // The words of the question, kept for what is said once the file is on its way.
  let words = null;
  return replaceSlot(l, c, files && files.length ? files[0] : null, {
    node,
    deckCell,
    locked: (l, c, pos) => (iv.locked || nodeLocked(node) || slotLocked(iv, l, c) ? pos + ' đang khoá — mở khoá trước khi thay.' : ''),
    source: (pos, dc) =>
      failBox(pos + ' là nguồn / generator', 'Ô này đang là “' + (dc.n || 'nguồn') + '” (camera, text, effect…) chứ không phải file. Cuebolt không thay để khỏi mất nguồn — muốn đưa file vào ô này thì xoá clip đó trong Resolume trước.'),
    byPath: (given) => (!given && (IS_LOCAL || path) ? slotByPath(node, l, c, path) : undefined),
    async approve(f, pos, dc) {
      if (S.config && S.config.dxvOnly) {
        const bad = await notDXV([f]);
        if (bad.length) return { go: await askNotDXV(bad, false), approved: true };
      }
      const w = (words = slotWords(node, l, c, pos, dc));
      const html =
        'File mới: <b>' + esc(f.name) + '</b> (' + esc(bytes(f.size)) + ')<br>' + w.oldLine + w.liveLine +
        '<div class="dim">' + esc('File mới được lưu vào thư mục “Thay tay …” trên máy ' + self + '.') + '</div>';
      return { go: await confirmBox(w.verb + ' ' + w.place + '?', html, 'Thay'), approved: false };
    },
    query: (approved) => '&approved=' + (approved ? 1 : 0),
    line() {
      box.classList.remove('hidden');
      return { el: box, end: () => box.classList.add('hidden') };
    },
    sending: 'Đang chép',
    onto: ' lên ' + self,
    sent(pos) {
      const w = words || slotWords(node, l, c, pos, deckCell(l, c));
      toast(esc('Đang ' + w.verb.toLowerCase() + ' ' + w.place + '…'));
    },
  });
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
  if (S.mapNode) toggleLock(S.mapNode, !(S.mapData && S.mapData.locked));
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
$('#histSearch').addEventListener('input', (ev) => STORE.set({ histQuery: ev.target.value }));
$('#logoutBtn').addEventListener('click', async () => {
  try {
    await api('/ui/logout', { json: {} });
  } catch (e) {
    // Signed out either way.
  }
  location.replace('/');
});
startMachineTimers();
connect();
