// Guest page script: runs after common.js in the same script scope. A guest picks
// a Resolume machine of the group, sends files by clip number, into one cell or
// into the update folder, follows what happened, and stays connected when the
// host's network changes under it.
'use strict';

// ---------------------------------------------------------------------------
// State

function ssGet(key) {
  try {
    return sessionStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
function ssJSON(key, want) {
  try {
    const v = JSON.parse(ssGet(key));
    if (want === 'array' ? Array.isArray(v) : v && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch (e) {
    /* unreadable: absent */
  }
  return null;
}
function ssSet(key, value) {
  try {
    sessionStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
  } catch (e) {
    /* a failed write is ignored */
  }
}
function lsGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

const MODES = ['song', 'layer', 'grid'];
const G = {
  host: null,
  machines: [],
  store: [],
  jobs: new Map(),
  handoff: '',
  node: ssGet('cbtgnode') || '',
  sendOn: ssJSON('cbtgsendon', 'array'),
  sendTouched: ssGet('cbtgsendtouched') === '1',
  copyOff: new Set(ssJSON('cbtgcopyoff', 'array') || []),
  links: ssJSON('cbtglinks') || {},
  d: null,
  limit: 240,
  openNone: false,
  mode: MODES.includes(lsGet('cbtmapMode')) ? lsGet('cbtmapMode') : 'song',
  sig: '', // what the clip view was last drawn from
  tag: '', // the node's tag of the guest view last loaded
};
// The chosen machine's live deck.
const LD = { st: newDeck(''), busy: false, pauseUntil: 0, first: true };
let copyBusy = false;
let tray = null;

Notes.guest = true;
Notes.nameOf = (id) => machineName(id) || id;

// Writes an element's HTML only when it differs from what was written last: a
// redraw that changes nothing leaves the elements (and a tick box being clicked)
// alone.
function putHTML(el, html) {
  if (!el || el._html === html) return false;
  el._html = html;
  fillHTML(el, html);
  return true;
}
function machineName(id) {
  const m = G.machines.find((x) => x.id === id) || G.store.find((x) => x.id === id);
  if (m) return m.name;
  return G.host && G.host.id === id ? G.host.name : '';
}
function chosen() {
  return G.machines.find((m) => m.id === G.node) || null;
}
function isHost(id) {
  return !!G.host && G.host.id === id;
}
function ipv4Addrs() {
  return ((G.host && G.host.addrs) || []).filter((a) => a.ip && !a.ip.includes(':'));
}

// ---------------------------------------------------------------------------
// The guest view

// The view is asked for at every status beat of the group, and mostly nothing
// changed: the page sends back the tag of the view it holds, and the node answers
// 304 without a body when it is still the same.
async function loadGuest() {
  let v;
  try {
    const headers = { 'X-Cbt-UI': '1' };
    if (G.tag) headers['If-None-Match'] = G.tag;
    const res = await fetch('/ui/guest', { headers, cache: 'no-store', credentials: 'same-origin' });
    if (res.status === 401) {
      onAuthLost();
      return;
    }
    if (res.status === 304 || !res.ok) return;
    v = await res.json();
    G.tag = res.headers.get('ETag') || '';
  } catch (e) {
    return;
  }
  G.host = v.host || null;
  G.machines = v.machines || [];
  G.store = v.store || [];
  if (v.handoff) G.handoff = v.handoff;
  SONG_NAMES = v.songNames || {};
  G.jobs = new Map();
  for (const jv of v.jobs || []) if (jv && jv.job) G.jobs.set(jv.job.id, jv);
  primeNotes(v.jobs || []);
  if (!chosen()) {
    const pick = G.machines.find((m) => m.online && m.res === 'ok') || G.machines[0];
    G.node = pick ? pick.id : '';
    ssSet('cbtgnode', G.node);
    G.d = null;
  }
  followTicks();
  drawHostChip();
  drawMachines();
  drawTicks();
  drawCovers();
  drawHistory();
  if (G.node && !G.d) loadIndex(false);
  else if (viewSig() !== G.sig) drawClips();
  else drawInfo();
}
// What the clip view shows of the guest view: it is drawn again only when that
// changed, not at every status beat (a grid of thousands of cells is no small
// redraw).
function viewSig() {
  return JSON.stringify([chosen(), Array.from(G.jobs.values())]);
}
// Untouched drop ticks follow the chosen machine.
function followTicks() {
  if (G.node && (!G.sendOn || !G.sendTouched)) {
    G.sendOn = [G.node];
    ssSet('cbtgsendon', G.sendOn);
  }
}

// ---------------------------------------------------------------------------
// Header: host chip, sign-out, connection dot

function drawHostChip() {
  const h = G.host;
  const el = $('#hostChip');
  if (!h) {
    putHTML(el, '');
    return;
  }
  let html = '<span class="hname">Máy chủ <b>' + esc(h.name) + '</b></span>';
  if (h.via && h.via.kind)
    html += '<span class="hvia"> qua <span class="lchip fixed">' + esc(kindLabel(h.via.kind) + (h.via.ip ? ' ' + h.via.ip : '')) + '</span></span>';
  if (ipv4Addrs().length > 1)
    html += '<button type="button" class="btn xs" id="swapRoute" title="' + esc('Nối máy chủ qua đường khác (LAN, Wi‑Fi, Thunderbolt…)') + '">Đổi đường</button>';
  putHTML(el, html);
}

$('#logout').addEventListener('click', async () => {
  try {
    await api('/ui/logout', { json: {} });
  } catch (e) {
    /* signed out either way */
  }
  location.replace('/');
});

// ---------------------------------------------------------------------------
// Step 1: machines

function drawMachines() {
  const el = $('#gMachines');
  if (!G.machines.length) {
    putHTML(el, '<div class="empty">Chưa có máy Resolume nào.</div>');
    return;
  }
  putHTML(el, G.machines
    .map((m) => {
      const ok = m.online && m.res === 'ok';
      const state = !m.online ? 'offline' : m.res === 'ok' ? 'Resolume ✓' + (m.clips ? ' · ' + m.clips + ' clip' : '') : 'Resolume chưa bật Webserver';
      return (
        '<button type="button" class="mach' + (m.id === G.node ? ' on' : '') + (ok ? '' : ' off') + '" data-mid="' + esc(m.id) + '">' +
        '<span class="mtop"><span class="dot' + (m.online ? ' lit' : '') + '"></span><b class="mn">' + esc(m.name) + '</b>' +
        (m.self ? '<span class="mark">máy chủ</span>' : m.kind ? '<span class="lchip fixed">' + esc(kindLabel(m.kind)) + '</span>' : '') +
        '</span><span class="msub">' + esc((m.agentless ? 'không cài app' : m.os || '') + ' · ' + state) + '</span>' +
        (m.locked ? '<span class="mlock">🔒 Đang khoá thay file</span>' : '') + '</button>'
      );
    })
    .join(''));
}
$('#gMachines').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mid]');
  if (!b || b.dataset.mid === G.node) return;
  G.node = b.dataset.mid;
  ssSet('cbtgnode', G.node);
  G.d = null;
  LD.st = newDeck(G.node);
  LD.first = true;
  LD.pauseUntil = 0;
  G.openNone = false;
  G.limit = 240;
  followTicks();
  drawMachines();
  drawTicks();
  loadIndex(false);
  if (window.innerWidth < 900) $('#work .step').scrollIntoView({ behavior: 'smooth', block: 'start' });
});

// ---------------------------------------------------------------------------
// Step 2: ticks, links and box covers

function linkOf(m) {
  const kinds = (m.links || []).map((l) => l.kind);
  const pick = G.links[m.id];
  if (pick && kinds.includes(pick)) return pick;
  return m.link || '';
}
function dropEntries() {
  return G.machines.map((m) => {
    const dis = !m.online || m.locked || m.noRecv;
    const why = !m.online ? 'offline' : m.noRecv ? 'tắt nhận file' : m.res !== 'ok' ? 'Resolume chưa bật Webserver' : '';
    return machineEntry(m, { on: (G.sendOn || []).includes(m.id), dis, why, tag: m.locked ? '🔒 khoá' : '' });
  });
}
function copyEntries() {
  return G.store.map((m) => {
    const dis = !m.online || m.old;
    const why = !m.online ? 'offline' : m.old ? 'Cuebolt ' + (m.ver || 'cũ') + ' — cần cập nhật' : '';
    return machineEntry(m, { on: !G.copyOff.has(m.id), dis, why });
  });
}
function machineEntry(m, extra) {
  const host = isHost(m.id);
  const via = host && G.host.via && G.host.via.kind !== 'local' ? G.host.via : null;
  return Object.assign(
    { id: m.id, name: m.name, host, al: !!m.agentless, links: host ? [] : m.links || [], link: linkOf(m), ver: m.ver || '', via },
    extra,
  );
}
function drawTicks() {
  const drop = dropEntries();
  const copy = copyEntries();
  const all = (box, list) =>
    list.some((m) => !m.dis && !m.on) ? '<button type="button" class="btn xs" data-all="' + box + '" title="Tích mọi máy">Tất cả</button>' : '';
  if (putHTML($('#sendTo'), drop.length ? machineChips('drop', drop) + all('drop', drop) : '<span class="none">chưa có máy Resolume nào</span>'))
    watchRows($('#sendTo'));
  if (putHTML($('#copyTo'), copy.length ? machineChips('copy', copy) + all('copy', copy) : '<span class="none">chưa có máy nào nhận file</span>'))
    watchRows($('#copyTo'));
}
function sendTargets() {
  return dropEntries().filter((m) => m.on && !m.dis);
}
function copyTargets() {
  return G.store.filter((m) => m.online && !m.old && !G.copyOff.has(m.id));
}
function jobLinks(ids) {
  const out = {};
  for (const id of ids) {
    if (isHost(id)) continue;
    const m = G.machines.find((x) => x.id === id) || G.store.find((x) => x.id === id);
    const k = m && linkOf(m);
    if (k) out[id] = k;
  }
  return out;
}
function onTick(ev) {
  const t = ev.target;
  if (t.matches('input[data-box]')) {
    const id = t.dataset.id;
    if (t.dataset.box === 'drop') {
      const on = new Set(G.sendOn || []);
      if (t.checked) on.add(id);
      else on.delete(id);
      G.sendOn = Array.from(on);
      G.sendTouched = true;
      ssSet('cbtgsendon', G.sendOn);
      ssSet('cbtgsendtouched', '1');
    } else {
      if (t.checked) G.copyOff.delete(id);
      else G.copyOff.add(id);
      ssSet('cbtgcopyoff', Array.from(G.copyOff));
    }
    drawTicks();
  }
}
function onTickClick(ev) {
  const b = ev.target.closest('button');
  if (!b) return;
  if (b.dataset.all === 'drop') {
    G.sendOn = dropEntries().filter((m) => !m.dis).map((m) => m.id);
    G.sendTouched = true;
    ssSet('cbtgsendon', G.sendOn);
    ssSet('cbtgsendtouched', '1');
    drawTicks();
  } else if (b.dataset.all === 'copy') {
    G.copyOff.clear();
    ssSet('cbtgcopyoff', []);
    drawTicks();
  } else if (b.dataset.lid) {
    G.links[b.dataset.lid] = b.dataset.lk;
    ssSet('cbtglinks', G.links);
    drawTicks();
    toast('File gửi tới <b>' + esc(machineName(b.dataset.lid)) + '</b> sẽ đi qua <b>' + esc(kindLabel(b.dataset.lk)) + '</b>.', 'info');
  }
}
for (const id of ['#sendTo', '#copyTo']) {
  $(id).addEventListener('change', onTick);
  $(id).addEventListener('click', onTickClick);
}
function drawCovers() {
  renderBoxLock($('#drop'), $('#dropCover'), 'drop', G.host && G.host.lockDrop, true);
  renderBoxLock($('#dropCopy'), $('#copyCover'), 'copy', G.host && G.host.lockCopy, true);
}
// A send into a locked box is refused before anything moves.
function boxRefused(box) {
  const locked = G.host && (box === 'drop' ? G.host.lockDrop : G.host.lockCopy);
  if (!locked) return false;
  toast(esc('🔒 Máy chủ đã khoá ô “' + BOX_NAME[box] + '” — chờ máy chủ mở khoá.'), 'warn');
  flashBox($(box === 'drop' ? '#drop' : '#dropCopy'));
  return true;
}

// ---------------------------------------------------------------------------
// Step 3: the clip view

let indexSeq = 0;
let quietTimer = 0;
function loadIndexQuiet() {
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => loadIndex(true), 1200);
}
async function loadIndex(quiet) {
  const node = G.node;
  if (!node) {
    drawClips();
    return;
  }
  const seq = ++indexSeq;
  if (!quiet) {
    // The heading names the machine being loaded, not the one shown before.
    const m = chosen();
    $('#gName').textContent = m ? m.name : '—';
    $('#mapInfo').textContent = 'đang tải…';
    $('#mapInfo').title = '';
    $('#slotGrid').innerHTML = '';
    // Nothing of the machine shown before stays beside the new name.
    putHTML($('#nowPlay'), '');
    $('#mapMore').innerHTML = '';
  }
  try {
    const iv = await api('/ui/index?node=' + enc(node));
    if (node !== G.node || seq !== indexSeq) return;
    G.d = iv;
    if (LD.st.node !== node) {
      LD.st = newDeck(node);
      LD.first = true;
    }
    drawClips();
    // A machine just chosen gets its live deck at once, not at the next turn.
    if (LD.first) pollDeck();
  } catch (e) {
    if (node !== G.node || seq !== indexSeq || quiet) return;
    // The node's own error names addresses and ports in English: the guest reads
    // what it means, the detail stays in the tooltip.
    const m = chosen();
    const name = (m && m.name) || 'máy này';
    const info = $('#mapInfo');
    info.textContent = m && !m.online ? name + ' đang offline — chưa xem được clip của máy này.'
      : 'Chưa đọc được danh sách clip của ' + name + ' — máy đó chưa trả lời, thử chọn lại sau ít phút.';
    info.title = e.message;
    $('#slotGrid').innerHTML = '';
  }
}
function gridOptions() {
  const m = chosen();
  return {
    grid: $('#slotGrid'),
    more: $('#mapMore'),
    node: G.node,
    iv: G.d,
    jobs: Array.from(G.jobs.values()),
    guest: true,
    mode: G.mode,
    query: $('#gSearch').value.trim().toLowerCase(),
    limit: G.limit,
    openNone: G.openNone,
    emptyMsg: 'Resolume trên máy này chưa bật Webserver.',
    deck: LD.st,
    locked: !!(m && m.locked),
    offline: !!(m && !m.online) || (G.d && G.d.online === false),
  };
}
function drawClips() {
  G.sig = viewSig();
  const m = chosen();
  $('#gName').textContent = m ? m.name : '—';
  for (const b of $$('#modes [data-mode]')) b.classList.toggle('on', b.dataset.mode === G.mode);
  const iv = G.d;
  $('#gLocked').classList.toggle('hidden', !((m && m.locked) || (iv && iv.locked)));
  if (!iv) {
    if (!G.node) {
      $('#mapInfo').textContent = '';
      $('#slotGrid').innerHTML = '<div class="empty">Chưa có máy Resolume nào.</div>';
    }
    return;
  }
  drawInfo();
  drawNowPlaying();
  const o = gridOptions();
  if (G.mode === 'grid') {
    if (!LD.st.layers.length) deckFromIndex(LD.st, iv);
    renderDeckGrid(o.grid, o);
    markSearch(false);
    drawGridSize($('#mapMore'), LD.st);
  } else {
    renderSlotGrid(o);
  }
}
function drawInfo() {
  const iv = G.d;
  if (!iv) return;
  const info = iv.info || {};
  $('#mapInfo').textContent = info.at
    ? (info.clips || 0) + ' clip · ' + (info.layers || 0) + ' layer · cập nhật ' + ago(info.at)
    : iv.online ? 'chưa quét' : 'Resolume chưa kết nối';
}
function drawNowPlaying() {
  const m = chosen();
  if (!G.d) return;
  putHTML($('#nowPlay'), nowPlayingHTML(LD.st.node === G.node ? LD.st : null, G.d, m && m.name, m && (m.self ? G.host.ver : m.ver)));
}
// The scan's age ("28 giây trước") moves on while nothing else changes.
setInterval(() => {
  if (document.hidden || !G.d) return;
  drawInfo();
  drawNowPlaying();
}, 5000);
// Search marks in the grid view.
function markSearch(scroll) {
  markDeckSearch($('#slotGrid'), LD.st, $('#gSearch').value.trim().toLowerCase(), scroll);
}
$('#modes').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mode]');
  if (!b) return;
  G.mode = b.dataset.mode;
  try {
    localStorage.setItem('cbtmapMode', G.mode);
  } catch (e) {
    /* ignored */
  }
  drawClips();
});
$('#gSearch').addEventListener('input', () => {
  G.limit = 240;
  if (G.mode === 'grid') markSearch(true);
  else drawClips();
});
$('#mapMore').addEventListener('click', (ev) => {
  if (!ev.target.closest('[data-more]')) return;
  G.limit += 400;
  drawClips();
});
$('#nowPlay').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-np]');
  if (!b) return;
  const [l, c] = b.dataset.np.split(',').map(Number);
  if (!flashSlot(l, c)) toast(esc(posOf(l, c) + ' không có trong danh sách đang hiện'), 'warn');
});

// The live deck, every 1.5 s.
async function pollDeck() {
  if (!G.node || document.hidden || LD.busy || !G.d || Date.now() < LD.pauseUntil) return;
  const node = G.node;
  if (LD.st.node !== node) LD.st = newDeck(node);
  const st = LD.st;
  LD.busy = true;
  try {
    const v = await api('/ui/deck?node=' + enc(node) + '&since=' + st.version + '&shape=' + st.shape);
    if (node !== G.node || LD.st !== st || (v && !v.full && (v.version || 0) < st.version)) return;
    // A good poll after a failed one ends the fallback to the scanned list.
    const first = !st.layers.length || st.shape === -1 || LD.first || !st.ok;
    LD.first = false;
    st.ok = true;
    const r = deckApply(st, v);
    applyDeckChange(r, first);
  } catch (e) {
    LD.pauseUntil = Date.now() + 30000;
    LD.st.ok = false;
    drawNowPlaying();
  } finally {
    LD.busy = false;
  }
}
function applyDeckChange(r, first) {
  const grid = $('#slotGrid');
  const o = gridOptions();
  if (G.mode === 'grid') {
    if (r.shapeChanged || first || !$('.dgrid', grid)) {
      renderDeckGrid(grid, o);
      drawGridSize($('#mapMore'), LD.st);
      if ($('#gSearch').value.trim()) markSearch(false);
    } else patchDeckGrid(grid, o, r.changed);
  } else if (patchDeckCards(grid, o, r.changed, first)) {
    loadIndexQuiet();
  }
  if (r.changed.length || first) drawNowPlaying();
}
setInterval(pollDeck, 1500);

// Progress on the clips after job and item messages, at most every 250 ms.
const refreshBarsSoon = soon(() => {
  const o = gridOptions();
  if (G.mode === 'grid' && $('.dgrid', o.grid)) refreshDeckBars(o.grid, o);
  else refreshSlotStatus(o);
}, 250);

// ---------------------------------------------------------------------------
// Cells: menu, view, putting one file into one cell

function slotAt(l, c) {
  return ((G.d && G.d.slots) || []).find((s) => s.layer === l && s.clip === c) || null;
}
function cellLocked(l, c) {
  const m = chosen();
  return !!((m && m.locked) || (G.d && G.d.locked) || slotLocked(G.d, l, c));
}
function deckCell(l, c) {
  return LD.st.node === G.node ? LD.st.cells.get(cellKey(l, c)) : null;
}
function cellMenu(l, c) {
  const m = chosen();
  const pos = posOf(l, c);
  const dc = deckCell(l, c);
  const s = slotAt(l, c);
  const filled = (dc && dc.k) || s;
  const path = (dc && dc.p) || (s && s.path) || '';
  const name = (dc && dc.n) || (s && s.name) || baseName(path) || '(clip)';
  const source = dc && dc.k === 's';
  let html = '<h3>' + esc(pos + ' — ' + ((m && m.name) || '')) + '</h3>';
  if (filled) {
    html += '<div class="cm-name"><b>' + esc(name) + '</b>' + ((dc ? dc.on : s && s.live) ? ' <span class="onair">▶ ĐANG PHÁT</span>' : '') + '</div>';
    html += '<div class="cm-file">' + esc(source ? 'nguồn / generator (không phải file)' : baseName(path)) + '</div>';
    const tok = deckTok(LD.st, G.node)(l, c, path);
    html += '<div class="cm-pic"><img alt="" src="' + esc(thumbURL(G.node, l, c, path, tok)) + '"></div>';
  } else {
    html += '<div class="cm-name">Ô trống</div>';
  }
  html += '<div class="mbtns">';
  if (!source) {
    if (cellLocked(l, c)) html += '<button type="button" class="btn" disabled>🔒 Đang khoá</button>';
    else html += '<button type="button" class="btn primary" data-cm="replace">' + (filled ? 'Thay file…' : 'Đưa file vào ô này…') + '</button>';
  }
  if (path) html += '<button type="button" class="btn" data-cm="view">Xem</button>';
  html += '<button type="button" class="btn" data-cm="close">Đóng</button></div>';
  html += '<p class="hint">Mẹo: kéo file thả thẳng vào ô trên lưới để thay đúng ô đó.</p>';
  const body = modal(html);
  const img = $('.cm-pic img', body);
  if (img) img.addEventListener('error', () => img.remove());
  body.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-cm]');
    if (!b) return;
    closeModal();
    if (b.dataset.cm === 'replace') slotReplace(l, c, null);
    else if (b.dataset.cm === 'view') viewCell(l, c);
  });
}
function viewCell(l, c) {
  const m = chosen();
  const s = slotAt(l, c);
  const dc = deckCell(l, c);
  const slot = s || (dc ? { layer: l, clip: c, name: dc.n, path: dc.p } : { layer: l, clip: c });
  const pos = posOf(l, c);
  const ch = slotJobs(Array.from(G.jobs.values()), G.node).changed[pos];
  const path = slot.path || (ch && ch.item.new) || '';
  const tok = deckTok(LD.st, G.node)(l, c, path);
  compareModal(G.node, pos + ' · ' + (slot.name || baseName(path)) + ' — ' + ((m && m.name) || ''), ch && ch.old, path,
    thumbURL(G.node, l, c, path, tok), ch && ch.item);
}
async function slotReplace(l, c, file) {
  const m = chosen();
  if (!G.d || !m) return false;
  return replaceSlot(l, c, file, {
    node: G.node,
    deckCell,
    locked: (l, c, pos) => (cellLocked(l, c) ? pos + ' đang khoá — không thay được.' : ''),
    source: (pos, dc) => toast(esc(pos + ' là nguồn / generator (“' + (dc.n || 'nguồn') + '”), không phải file — không thay.'), 'warn'),
    async approve(f, pos, dc) {
      const bad = await notDXV([f]);
      if (bad.length) return { go: await askNotDXV(bad, true), approved: false };
      const s = slotAt(l, c);
      const cur = (dc && dc.p) || (s && s.path) || '';
      const filled = !!((dc && dc.k) || s);
      const live = dc ? !!dc.on : !!(s && s.live);
      const num = prefixOf(stemOf(f.name));
      const title = (filled ? 'Thay' : 'Thêm file vào') + ' ' + (num ? num + ' ' : '') + pos + ' trên ' + m.name + '?';
      let html = 'File mới: <b>' + esc(f.name) + '</b> (' + esc(bytes(f.size)) + ')<br>' +
        (cur ? 'File đang dùng: <b>' + esc(baseName(cur)) + '</b>' : '(ô đang trống)');
      if (live) html += '<br><span class="red">Clip này ĐANG PHÁT — sẽ chờ clip tắt rồi mới thay.</span>';
      return { go: await confirmBox(title, html, 'Thay'), approved: false };
    },
    query() {
      const link = !isHost(G.node) && linkOf(m);
      return link ? '&link=' + enc(link) : '';
    },
    line: (f) => upLine(f.name),
    sending: 'Đang gửi',
    onto: '',
    sent: (pos) => toast(esc('Đã gửi — đang thay ' + pos + ' trên ' + m.name + '…'), 'ok'),
  });
}
$('#slotGrid').addEventListener('click', (ev) => {
  const t = ev.target;
  const none = t.closest('[data-opennone]');
  if (none) {
    G.openNone = true;
    drawClips();
    return;
  }
  const cell = t.closest('.gcell');
  if (cell) {
    cellMenu(+cell.dataset.l, +cell.dataset.c);
    return;
  }
  const b = t.closest('[data-act]');
  const card = t.closest('.card');
  if (!b || !card) return;
  const l = +card.dataset.l;
  const c = +card.dataset.c;
  if (b.dataset.act === 'replace') slotReplace(l, c, null);
  else if (b.dataset.act === 'view') viewCell(l, c);
});

// ---------------------------------------------------------------------------
// Sending by number and copy-only sends

// Each send in progress has its own line in the progress box: two sends at once
// show two lines, and the box hides when the last one ends. On a phone the box is
// fixed to the bottom of the screen, so the line is in view wherever the send
// was started.
function upLine(what) {
  const box = $('#gUpload');
  const el = document.createElement('div');
  el.className = 'upone';
  el.dataset.what = what;
  box.appendChild(el);
  box.classList.remove('hidden');
  let ended = false;
  return {
    el,
    end() {
      if (ended) return;
      ended = true;
      el.remove();
      if (!box.children.length) box.classList.add('hidden');
    },
  };
}
// The notes keep clear of the status area fixed at a phone's foot.
if (window.ResizeObserver)
  new ResizeObserver(() => {
    const st = $('#gStatus');
    const fixed = getComputedStyle(st).position === 'fixed';
    document.body.style.setProperty('--statush', (fixed ? st.offsetHeight : 0) + 'px');
  }).observe($('#gStatus'));
// The job of a send's reply joins the list with empty states, unless the stream
// brought it first.
function addJob(ans) {
  const job = ans && ans.job;
  if (!job || !job.id) return;
  if (!G.jobs.has(job.id)) G.jobs.set(job.id, { job, states: {}, mine: true });
  drawHistory();
}
async function sendByNumber(files) {
  if (boxRefused('drop')) return;
  const list = sortFiles(mediaOnly(Array.from(files || [])));
  if (!list.length) {
    toast('Không có file media nào.', 'warn');
    return;
  }
  const targets = sendTargets();
  if (!targets.length) {
    toast(esc('Chưa tích máy nào ở “Thay trên” — tích máy cần thay clip rồi gửi lại.'), 'warn');
    flashBox($('#drop'));
    return;
  }
  const names = targets.map((m) => m.name).join(', ');
  const bad = await notDXV(list);
  if (bad.length && !(await askNotDXV(bad, true))) return;
  let html = 'Cuebolt tự thay đúng bài / đúng ô theo số đầu tên file.<div class="mlist">';
  html += list
    .slice(0, 12)
    .map((f) => '<div>' + (numBadge(prefixOf(stemOf(f.name))) || '<span class="num">—</span>') + ' ' + esc(f.name) +
      (f.relDir ? ' <span class="dim">(' + esc(f.relDir) + ')</span>' : '') + '</div>')
    .join('');
  if (list.length > 12) html += '<div>' + esc('… và ' + (list.length - 12) + ' file nữa') + '</div>';
  html += '</div>';
  if (!(await confirmBox('Gửi ' + list.length + ' file tới ' + names + '?', html, 'Gửi & thay'))) return;
  const batch = batchStamp();
  const total = list.reduce((s, f) => s + (f.size || 0), 0);
  const line = upLine(list.length === 1 ? list[0].name : list.length + ' file (' + list[0].name + '…)');
  const paths = [];
  let before = 0;
  for (let i = 0; i < list.length; i++) {
    const f = list[i];
    const draw = (n) => {
      const done = before + n;
      const pct = total ? Math.min(100, (done / total) * 100) : 100;
      fillHTML(line.el, '<div class="up-line">Đang gửi ' + (i + 1) + '/' + list.length + ': <b>' + esc(f.name) + '</b> — ' + esc(bytes(done)) +
        ' / ' + esc(bytes(total)) + '</div><div class="pbar wide"><i data-css-width="' + pct.toFixed(1) + '%"></i></div>');
    };
    draw(0);
    try {
      const ans = await upload('/ui/upload?name=' + enc(f.name) + '&batch=' + enc(batch) + '&dir=' + enc(f.relDir || ''), f, draw);
      if (ans && ans.path) paths.push(ans.path);
    } catch (e) {
      if (e.status === 423) {
        line.end();
        toast(esc('🔒 ' + e.message), 'warn');
        return;
      }
      toast(esc('Không gửi được ' + f.name + ': ' + e.message), 'err');
    }
    before += f.size || 0;
  }
  line.end();
  if (!paths.length) return;
  const ids = targets.map((m) => m.id);
  try {
    const ans = await api('/ui/job', {
      json: { paths, label: list.length === 1 ? list[0].name : list.length + ' file', targets: ids, links: jobLinks(ids) },
    });
    addJob(ans);
    toast(esc('Đã gửi ' + paths.length + ' file — đang thay trên ' + names + '.'), 'ok');
  } catch (e) {
    toast(esc(e.message), 'err');
  }
}
async function copySend(files) {
  if (boxRefused('copy')) return;
  const list = copyable(Array.from(files || []));
  if (!list.length) {
    toast('Không có file nào để lưu.', 'warn');
    return;
  }
  if (copyBusy) {
    toast('Đang gửi đợt trước — chờ xong rồi thả tiếp.', 'warn');
    return;
  }
  const targets = copyTargets();
  if (!targets.length) {
    toast(esc('Chưa chọn máy nhận (tích ít nhất một máy ở “Lưu vào”).'), 'warn');
    return;
  }
  const names = targets.map((m) => m.name).join(', ');
  const sum = copySummary(list);
  const size = list.reduce((s, f) => s + (f.size || 0), 0);
  const html = 'Chỉ chép file vào thư mục — <b>không thay clip nào</b>. Thư mục giữ nguyên cấu trúc.<div class="mlist">' +
    (sum.lines || []).map((l) => '<div>' + l + '</div>').join('') + '</div>';
  if (!(await confirmBox('Lưu ' + list.length + ' file (' + bytes(size) + ') vào thư mục update của ' + names + '?', html, 'Gửi vào thư mục')))
    return;
  copyBusy = true;
  const line = upLine(list.length === 1 ? list[0].name : list.length + ' file (' + list[0].name + '…)');
  try {
    const batch = batchStamp();
    const res = await uploadBatch(
      list,
      (f) => '/ui/upload?copy=1&name=' + enc(f.name) + '&batch=' + enc(batch) + '&rel=' + enc(f.relPath || ''),
      line.el,
      'Đang gửi lên máy chủ',
    );
    line.end();
    if (res.locked) {
      toast(esc('🔒 ' + res.locked), 'warn');
      return;
    }
    if (res.failed.length) toast(esc('Không gửi được ' + res.failed.length + ' file: ' + res.failed.slice(0, 3).join('; ')), 'err');
    if (!res.paths.length) return;
    const tops = new Set(list.map((f) => (f.relPath || '').split('/')[0]));
    const top = tops.size === 1 ? Array.from(tops)[0] : '';
    const label = top || (list.length === 1 ? list[0].name : list.length + ' file');
    const ids = targets.map((m) => m.id);
    const ans = await api('/ui/job', { json: { copy: true, root: res.root, paths: res.paths, targets: ids, label, links: jobLinks(ids) } });
    addJob(ans);
    let text = '✓ Đã gửi lên ' + bytes(res.bytes) + ' trong ' + Math.max(1, Math.round(res.secs)) + ' giây (' + (rate(res.bytes, res.secs) || '—') +
      ') — đang lưu vào ' + names + '.';
    const skipped = (ans && ans.skipped) || [];
    if (skipped.length) text += ' (' + skipped.slice(0, 3).join('; ') + ')';
    toast(esc(text), 'ok');
  } catch (e) {
    toast(esc(e.message), 'err');
  } finally {
    line.end();
    copyBusy = false;
  }
}
for (const b of $$('[data-pick]'))
  b.addEventListener('click', async () => {
    const which = b.dataset.pick;
    const copy = which.startsWith('copy');
    if (boxRefused(copy ? 'copy' : 'drop')) return;
    const files = await pickFiles({ multiple: true, folder: which.endsWith('dir') });
    if (!files) return;
    if (copy) copySend(files);
    else sendByNumber(files);
  });

// ---------------------------------------------------------------------------
// Drag and drop, and the tray

tray = makeTray($('#tray'), $('#slotGrid'), (item, l, c) => slotReplace(l, c, item.file), async () => {
  const files = await pickFiles({ multiple: true });
  return files ? Array.from(files, (f) => ({ name: f.name, size: f.size, file: f, key: 'f:' + f.name + ':' + f.size + ':' + f.lastModified })) : [];
});
const pickDrop = (el) => (el && el.closest ? el.closest('#dropCopy, #tray, .card, .gcell') : null);
const tracker = dropTracker(pickDrop);
document.addEventListener('dragover', (ev) => {
  if (!hasFiles(ev)) return;
  $('#drop').classList.toggle('hot', !pickDrop(ev.target));
});
document.addEventListener('dragleave', () => setTimeout(() => {
  if (!document.body.classList.contains('file-drag')) $('#drop').classList.remove('hot');
}, 600));
document.addEventListener('drop', async (ev) => {
  if (!hasFiles(ev)) return;
  ev.preventDefault();
  $('#drop').classList.remove('hot');
  const target = pickDrop(ev.target) || tracker.take();
  tracker.take();
  const files = await collectFiles(ev.dataTransfer);
  if (target && target.id === 'dropCopy') return copySend(files);
  const media = mediaOnly(files);
  if (target && target.id === 'tray') {
    const n = tray.addFiles(media);
    if (n) toast(esc('Đã đưa ' + n + ' file vào khay — giữ từng file kéo thả vào đúng ô clip.'), 'info');
    return;
  }
  if (target) {
    if (!media.length) return toast('Không có file media nào.', 'warn');
    if (media.length > 1) {
      const n = tray.addFiles(media);
      if (n) toast(esc('Đã đưa ' + n + ' file vào khay — giữ từng file kéo thả vào đúng ô clip.'), 'info');
      return;
    }
    return slotReplace(+target.dataset.l, +target.dataset.c, media[0]);
  }
  sendByNumber(files);
});

// ---------------------------------------------------------------------------
// Step 4: history

const drawHistorySoon = soon(() => drawHistory(), 200);
function waitLine(jv, node, it) {
  if (!it || it.phase !== 'downloading') return '';
  const link = it.link || routeOf(jv, node);
  let h;
  if (it.wait) h = esc(it.msg || 'Chờ đường ' + kindLabel(link));
  else h = esc('Đang nhận' + (link ? ' qua ' + linkShort(link) : ''));
  const m = G.machines.find((x) => x.id === node) || G.store.find((x) => x.id === node);
  if (it.wait && m && G.host && jv.job.origin && jv.job.origin.id === G.host.id && jv.job.guest) h += ' ' + rerouteBtns(jv, node, m.links);
  return '<div class="hwait">' + h + '</div>';
}
function histRows() {
  const list = Array.from(G.jobs.values()).sort((a, b) => (b.job.created || 0) - (a.job.created || 0));
  const rows = [];
  // Targets are records of id and name.
  const ids = (job) => (job.targets || []).map((x) => (x && typeof x === 'object' ? x.id : x));
  for (const jv of list) {
    const job = jv.job;
    if (job.copy) {
      for (const node of ids(job)) rows.push({ copy: true, jv, node });
      continue;
    }
    for (const node of ids(job)) {
      const items = (jv.states && jv.states[node]) || [];
      (job.files || []).forEach((f, i) => {
        const it = items[i];
        if (it && it.phase !== 'skip') rows.push({ jv, node, idx: i, file: f, item: it });
      });
    }
    if (rows.length > 60) break;
  }
  return rows.slice(0, 40);
}
function fileRowHTML(r) {
  const { jv, node, file, item: it } = r;
  let label = '';
  let cls = '';
  if (it.phase === 'ready') label = it.diff ? 'Chờ máy chủ duyệt' : 'Đã nhận — chờ áp dụng';
  if (it.phase === 'downloading' && it.wait) {
    label = 'Chờ đường';
    cls = 'amber';
  }
  const chip = cls ? '<span class="ph amber">' + esc(label) + '</span>' : phaseChip(it.phase, label);
  let h = '<div class="hrow"><div class="hhead">' + numBadge(prefixOf(stemOf(file.name))) + '<b class="hname">' + esc(file.name) + '</b>' + chip + '</div>';
  h += '<div class="hsub">' + esc((machineName(node) || node) + ((it.slots || []).length ? ' · ' + it.slots.join(', ') : '')) + '</div>';
  h += pbarHTML(it, file, true);
  h += waitLine(jv, node, it);
  h += '<div class="htime">' + esc(it.phase === 'done'
    ? '✓ Đã thay ' + fullTime(it.doneAt || it.at) + (it.link ? ' · qua ' + linkShort(it.link) : '')
    : 'Gửi ' + fullTime(jv.job.created)) + '</div>';
  if (it.diff) h += '<div class="warnline">' + esc('⚠ ' + it.diff) + '</div>';
  if (it.phase === 'error' && it.msg) h += '<div class="smsg">' + esc(it.msg) + '</div>';
  const old = (it.old || [])[0];
  if (old) {
    h += '<div class="hold">' + esc('Trước: ' + oldLabel(old));
    if (old.path) h += ' <button type="button" class="btn xs" data-hview="' + esc(jv.job.id) + '|' + esc(node) + '|' + r.idx + '">Xem</button>';
    h += '</div>';
  }
  return h + '</div>';
}
function copyRowHTML(r) {
  const { jv, node } = r;
  const job = jv.job;
  const files = job.files || [];
  const items = (jv.states && jv.states[node]) || [];
  let saved = 0;
  let failed = 0;
  let open = 0;
  let speed = 0;
  let place = '';
  let fin = 0;
  let lastErr = '';
  let firstWait = -1;
  files.forEach((f, i) => {
    const it = items[i];
    if (!it || !it.phase || !TERMINAL.has(it.phase)) open++;
    if (!it) return;
    if (it.phase === 'saved') {
      saved++;
      if (!place && it.msg) place = it.msg.replace(/^đã lưu vào /, '');
      fin = Math.max(fin, it.doneAt || it.at || 0);
    }
    if (it.phase === 'error') {
      failed++;
      lastErr = it.msg || lastErr;
    }
    if (it.phase === 'downloading') {
      speed += it.speed || 0;
      if (it.wait && firstWait < 0) firstWait = i;
    }
  });
  const one = { job, states: { [node]: items } };
  const p = jobPct(one);
  const total = files.reduce((s, f) => s + (f.size || 0), 0);
  const top = files.length ? (files[0].rel || '').split('/')[0] : '';
  const name = top ? stampFolder(top, job.stamp) : job.label;
  let phase;
  if (open) phase = '<span class="ph blue spin">' + esc('Đang chép' + (speed ? ' ' + bytes(speed) + '/s' : '')) + '</span>';
  else if (failed) phase = '<span class="ph red">' + esc(failed + ' lỗi') + '</span>';
  else phase = '<span class="ph green">Đã lưu</span>';
  const pct = open ? Math.min(99, p.pct) : 100;
  const barKind = open ? '' : failed ? 'err' : 'ok';
  let h = '<div class="hrow copy"><div class="hhead"><span class="tag">📁 thư mục</span><b class="hname" title="' + esc(copyWhere(job)) + '">' +
    esc(name || '') + '</b>' + phase + '</div>';
  h += '<div class="hsub">' + esc((machineName(node) || node) + ' · ' + saved + '/' + files.length + ' file · ' + bytes(total)) + '</div>';
  h += '<div class="pbar wide ' + barKind + '"><i data-css-width="' + pct.toFixed(1) + '%"></i><span>' +
    esc(!open && failed ? 'Lỗi' : Math.round(pct) + '%') + '</span></div>';
  h += '<div class="htime">' + esc(!open && !failed ? '✓ Đã lưu ' + fullTime(fin) : 'Gửi ' + fullTime(job.created)) + '</div>';
  if (firstWait >= 0) h += waitLine(jv, node, items[firstWait]);
  if (place) h += '<div class="hplace">' + esc(place) + '</div>';
  if (lastErr) h += '<div class="smsg">' + esc(lastErr) + '</div>';
  return h + '</div>';
}
function drawHistory() {
  const rows = histRows();
  putHTML($('#gHist'), rows.length ? rows.map((r) => (r.copy ? copyRowHTML(r) : fileRowHTML(r))).join('') : '<div class="empty">Chưa thay file nào.</div>');
}
$('#gHist').addEventListener('click', async (ev) => {
  const v = ev.target.closest('[data-hview]');
  if (v) {
    const [jobId, node, idx] = v.dataset.hview.split('|');
    const jv = G.jobs.get(jobId);
    const it = jv && ((jv.states || {})[node] || [])[+idx];
    const f = jv && jv.job.files[+idx];
    if (!it || !f) return;
    compareModal(node, f.name + ' — ' + (machineName(node) || node) + ' ' + (it.slots || []).join(', '), (it.old || [])[0], it.new || '', '', it);
    return;
  }
  const b = ev.target.closest('[data-reroute]');
  if (!b) return;
  b.disabled = true;
  try {
    await api('/ui/route', { json: { job: b.dataset.job, node: b.dataset.node, kind: b.dataset.reroute } });
    toast(esc(machineName(b.dataset.node) + ': nhận tiếp qua ') + '<b>' + esc(kindLabel(b.dataset.reroute)) + '</b>' + esc(' — phần đã nhận giữ nguyên.'), 'ok');
  } catch (e) {
    toast(esc(e.message), 'err');
  } finally {
    b.disabled = false;
  }
});

// ---------------------------------------------------------------------------
// The live connection

const LIVE = { es: null, lostSince: 0, lastMsg: 0, retry: 0 };
let guestTimer = 0;
function setConn(on) {
  $('#conn').classList.toggle('off', !on);
}
function markLost() {
  if (!LIVE.lostSince) LIVE.lostSince = Date.now();
  setConn(false);
}
function connect() {
  clearTimeout(LIVE.retry);
  if (LIVE.es) LIVE.es.close();
  const es = new EventSource('/ui/events');
  LIVE.es = es;
  es.onopen = () => {
    if (LIVE.es !== es) return;
    LIVE.lostSince = 0;
    LIVE.lastMsg = Date.now();
    setConn(true);
    $('#netLost').classList.add('hidden');
    loadGuest();
  };
  es.onerror = () => {
    if (LIVE.es !== es) return;
    markLost();
    // A stream answered with anything but 200 (a 401 once the guest password
    // changed, a node restarting) is closed for good by the browser. Asking for
    // the view sends a 401 to the login page; else the stream opens again here.
    if (es.readyState === EventSource.CLOSED) {
      es.close();
      LIVE.es = null;
      loadGuest();
      LIVE.retry = setTimeout(connect, 2000);
    }
  };
  es.onmessage = (ev) => {
    if (LIVE.es !== es) return;
    LIVE.lastMsg = Date.now();
    let m;
    try {
      m = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    onMessage(m);
  };
}
function onMessage(m) {
  if (!m || typeof m !== 'object') return;
  if (m.t === 'status' || m.t === 'peers') {
    // The host's cell locks are in its clip index, not in the guest view: when
    // their number differs from the index shown, the index is loaded again.
    if (m.t === 'status' && m.status && isHost(G.node) && G.d && (G.d.lockedSlots || []).length !== (m.status.lockedSlots || 0))
      loadIndexQuiet();
    clearTimeout(guestTimer);
    guestTimer = setTimeout(loadGuest, 800);
  } else if (m.t === 'job' && m.job && m.job.job) {
    const jv = m.job;
    G.jobs.set(jv.job.id, jv);
    for (const [node, items] of Object.entries(jv.states || {})) (items || []).forEach((it, i) => noteItem(jv, node, i, it));
    drawHistorySoon();
    // It can arrive with its items past their first step: the cells show them.
    refreshBarsSoon();
  } else if (m.t === 'items') {
    for (const e of m.items || []) {
      const jv = G.jobs.get(e.job);
      if (!jv || !e.item) continue;
      jv.states = jv.states || {};
      if (!jv.states[e.node]) jv.states[e.node] = [];
      jv.states[e.node][e.idx] = e.item;
      noteItem(jv, e.node, e.idx, e.item);
      if (e.node === G.node && (e.item.phase === 'done' || e.item.phase === 'undone')) loadIndexQuiet();
    }
    drawHistorySoon();
    refreshBarsSoon();
  }
}
// Silence for 20 s, or a host that does not answer, counts as lost even while the
// stream looks open: a pulled cable closes nothing by itself.
setInterval(async () => {
  if (LIVE.lostSince) return;
  let ok = Date.now() - LIVE.lastMsg < 20000;
  if (ok) {
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 4000);
    try {
      const r = await fetch('/favicon.png?alive=' + Date.now(), { cache: 'no-store', signal: ctl.signal });
      ok = r.status >= 200 && r.status < 300;
    } catch (e) {
      ok = false;
    } finally {
      clearTimeout(t);
    }
  }
  if (!ok && !LIVE.lostSince) {
    LIVE.lostSince = Date.now() - 4000;
    setConn(false);
    if (LIVE.es) LIVE.es.close();
    LIVE.es = null;
    setTimeout(connect, 1000);
  }
}, 5000);
// The sends in progress, by what they hold.
function sendsOpen() {
  return $$('#gUpload .upone').map((el) => el.dataset.what || 'file');
}
// A move starts the page again at the other address: a file being sent cannot go
// along (the browser gives it to this page only). What was cut off rides in the
// address's fragment, which survives the node's redirect, and the page there says
// plainly that it was not sent.
function moveTo(ip) {
  const open = sendsOpen();
  const cut = open.length ? '#unsent=' + encodeURIComponent(open.join(', ').slice(0, 400)) : '';
  location.replace('http://' + ip + ':' + G.host.port + '/?t=' + encodeURIComponent(G.handoff) + cut);
}
// How long a lost page with a send in progress waits for its own address before
// moving: a node restarted or a cable plugged back within that time lets the send
// go on at the node's byte.
const MOVE_WAIT_SENDING = 20000;
function probe(ip, limit) {
  return new Promise((resolve) => {
    const img = new Image();
    let t = 0;
    const done = (ok) => {
      clearTimeout(t);
      img.onload = img.onerror = null;
      resolve(ok);
    };
    img.onload = () => done(true);
    img.onerror = () => done(false);
    if (limit) t = setTimeout(() => done(false), limit);
    img.src = 'http://' + ip + ':' + G.host.port + '/favicon.png?probe=' + Date.now();
  });
}
setInterval(() => {
  if (!LIVE.lostSince || Date.now() - LIVE.lostSince < 4000 || !G.host) return;
  const others = ipv4Addrs().filter((a) => a.ip !== location.hostname);
  const list = others.map((a) => kindLabel(a.kind) + ' ' + a.ip).join(', ');
  const el = $('#netLost');
  el.textContent = 'Mất kết nối tới máy chủ' + (others.length ? ' — đang thử đường khác: ' + list : '') + '…';
  const open = sendsOpen();
  if (open.length && others.length) {
    el.textContent += ' Đang gửi dở ' + open.join(', ') + ' — chờ đường này nối lại để gửi tiếp; đổi đường thì lần gửi này dừng.';
    if (Date.now() - LIVE.lostSince < MOVE_WAIT_SENDING) {
      el.classList.remove('hidden');
      return;
    }
  }
  el.classList.remove('hidden');
  for (const a of others)
    probe(a.ip, 0).then((ok) => {
      if (ok && LIVE.lostSince && G.handoff) moveTo(a.ip);
    });
}, 3000);

// "Đổi đường": the guest picks another address of the host by hand.
function routeDialog() {
  const h = G.host;
  if (!h) return;
  let html = '<h3>' + esc('Nối máy chủ ' + h.name + ' qua đường khác') + '</h3><p class="hint">' +
    esc('File bạn gửi đi từ máy bạn tới máy chủ qua đường này. Máy bạn phải cắm / bắt được mạng đó.') + '</p><div class="routes">';
  for (const a of ipv4Addrs()) {
    const cur = a.ip === location.hostname;
    html += '<div class="rrow"><button type="button" class="btn' + (cur ? ' on' : '') + '" data-ip="' + esc(a.ip) + '" data-kind="' + esc(a.kind) + '"' +
      (cur ? ' disabled' : '') + '>' + esc(kindLabel(a.kind) + ' ' + a.ip + (cur ? ' — đang dùng' : '')) + '</button><span class="rtry"></span></div>';
  }
  html += '</div><div class="mbtns"><button type="button" class="btn" data-close>Đóng</button></div>';
  const body = modal(html);
  $('[data-close]', body).addEventListener('click', closeModal);
  body.addEventListener('click', async (ev) => {
    const b = ev.target.closest('[data-ip]');
    if (!b || b.disabled) return;
    b.disabled = true;
    const note = b.nextElementSibling;
    note.textContent = 'đang thử…';
    const ok = await probe(b.dataset.ip, 4000);
    if (ok && G.handoff) return moveTo(b.dataset.ip);
    b.disabled = false;
    note.textContent = '';
    toast(esc('Máy bạn chưa vào được máy chủ qua ' + kindLabel(b.dataset.kind) + ' (' + b.dataset.ip + ') — kiểm tra dây / mạng của máy bạn.'), 'warn');
  });
}
$('#hostChip').addEventListener('click', (ev) => {
  if (ev.target.closest('#swapRoute')) routeDialog();
});

setInterval(() => {
  if (!LIVE.lostSince) drawHistory();
}, 30000);

// Sends cut off by a move to this address (see moveTo).
(function unsentNotice() {
  const m = /^#unsent=(.*)$/.exec(location.hash);
  if (!m) return;
  let what = '';
  try {
    what = decodeURIComponent(m[1]);
  } catch (e) {
    what = '';
  }
  history.replaceState(null, '', location.pathname + location.search);
  toast(esc('⚠ Đã đổi sang đường ' + location.hostname + ' khi đang gửi dở: ' + (what || 'file') +
    ' — lần gửi đó CHƯA tới máy chủ. Hãy gửi lại.'), 'err');
  // Stays until the next notice: the guest must not miss it.
  clearTimeout($('#notice')._hide);
})();

drawHistory();
drawClips();
connect();
