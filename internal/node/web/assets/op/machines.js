// The machine column: machines in the network, manual addresses, renaming and
// machine locks.
import { api } from '../lib/calls.js';
import { ago, bytes, kindLabel, linkShort } from '../lib/format.js';
import { esc } from '../lib/text.js';
import { reloadMap, showMapNode } from './map.js';
import { openRemote } from './remote.js';
import { drawTicks, postSendTo } from './send.js';
import { quitDone, saveConfig } from './settings.js';
import { shareModal } from './share.js';
import { S, setHTML } from './state.js';
import { ask, askText, confirmBox, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { nodeName, selfId } from '../views/who.js';

// Machines: the machine column, manual addresses, renaming and machine locks

export function resLine(res, agentless) {
  if (res === 'none') return '<div class="mres dim">— không dùng Resolume</div>';
  if (res === 'ok') return '<div class="mres green">● Resolume đã kết nối</div>';
  if (agentless) return '<div class="mres red">● Chưa nối được Resolume (máy tắt, rút dây, hoặc chưa bật Webserver)</div>';
  return '<div class="mres red">● Resolume chưa bật Webserver</div>';
}
export function kindChip(kind, label, tip) {
  return '<span class="kchip k-' + esc(kind || 'other') + '"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + label + '</span>';
}
export function remoteOf(id) {
  return S.remotes.find((r) => r.id === id) || null;
}
export function selfCardHTML() {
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
export function remoteShareLines(rv) {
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
export function peerSwitch(p) {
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
export function peerCardHTML(p) {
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
export function manualErr(err) {
  const e = String(err || '');
  if (/refused/i.test(e)) return 'không nối được — máy đó chưa mở Cuebolt hoặc sai cổng';
  if (/time-?out|timed out|deadline/i.test(e)) return 'không trả lời — kiểm tra mạng / IP';
  if (/unreachable|no route/i.test(e)) return 'không tới được địa chỉ này — kiểm tra mạng';
  if (/^[\x00-\x7F]*$/.test(e)) return 'chưa nối được';
  return e;
}
export function manualHTML() {
  return S.manual.map((m) => {
    const state = m.ok ? '<span class="green">đã nối</span>'
      : m.err ? '<span class="red merr" title="' + esc(m.err) + '">' + esc(manualErr(m.err)) + '</span>' : '<span class="red merr">đang thử…</span>';
    return '<div class="mline"><span class="mono">' + esc(m.addr) + '</span> ' + state +
      '<button type="button" class="btn xs" data-unaddr="' + esc(m.addr) + '" title="Bỏ">✕</button></div>';
  }).join('');
}
export function remoteListHTML() {
  const shown = new Set(S.peers.map((p) => p.id));
  return S.remotes.filter((r) => !shown.has(r.id)).map((r) => {
    const state = r.off ? '<span class="dim">đang tắt</span>' : r.running ? '<span class="red">đang kết nối…</span>' : '<span class="red">chưa chạy</span>';
    return '<div class="mline"><b>' + esc(r.name || '') + '</b> ' + state +
      '<button type="button" class="btn xs" data-editremote="' + esc(r.id) + '">Sửa</button></div>';
  }).join('');
}
export function renderPeers() {
  if (!S.status) return;
  let h = selfCardHTML();
  if (!S.peers.length) h += '<p class="hint">Chưa thấy máy nào khác. Mở Cuebolt trên các máy Resolume còn lại (cùng mạng, cùng mã nhóm).</p>';
  for (const p of S.peers) h += peerCardHTML(p);
  setHTML($('#peerList'), h);
  setHTML($('#manualList'), manualHTML());
  setHTML($('#remoteList'), remoteListHTML());
}

export function anyLocked() {
  return !!(S.status && S.status.locked) || S.peers.some((p) => p.online && p.locked);
}
export function renderLocks() {
  const b = $('#lockBtn');
  const locked = !!(S.status && S.status.locked);
  b.textContent = locked ? '🔒 ĐANG KHOÁ THAY FILE' : 'Khoá thay file';
  b.title = locked ? 'Bấm để mở khoá' : 'Chặn mọi việc thay clip trên máy này';
  b.classList.toggle('on', locked);
  b.classList.toggle('active', locked);
  $('#btnLockAll').textContent = anyLocked() ? 'Mở khoá tất cả' : 'Khoá tất cả';
}

// node: '' or this machine's id for this machine, "all", or a peer's id.
export async function toggleLock(node, locked) {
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

export async function renameNode(node) {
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

export async function addManual() {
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
export function redrawPeers() {
  $('#peerList')._html = null;
  renderPeers();
}
export async function onPeerChange(ev) {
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
export function onPeerClick(ev) {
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
export async function loadRemotes() {
  let r;
  try {
    r = await api('/ui/remote');
  } catch (e) {
    return;
  }
  S.remotes = (r && r.remotes) || [];
  renderPeers();
}
export function startMachineTimers() {
  // Ages of offline machines advance while the list is in view.
  setInterval(() => {
    if (S.tab === 'send' && !quitDone) renderPeers();
  }, 15000);
  setInterval(() => {
    if (document.visibilityState === 'visible' && S.connected && !quitDone) loadRemotes();
  }, 5000);
}
