// The machine column: machines in the network, manual addresses, renaming and
// machine locks.
import { api } from '../lib/calls.js';
import { ago, bytes, kindLabel, linkShort } from '../lib/format.js';
import { reloadMap, showMapNode } from './map.js';
import { openRemote } from './remote.js';
import { postSendTo, touchMachines } from './send.js';
import { quitDone, saveConfig } from './settings.js';
import { shareModal } from './share.js';
import { S } from './state.js';
import { ask, askText, confirmBox, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing, render, repeat } from '../views/lit.js';
import { nodeName, selfId } from '../views/who.js';

export function resLine(res, agentless) {
  if (res === 'none') return html`<div class="mres dim">— không dùng Resolume</div>`;
  if (res === 'ok') return html`<div class="mres green">● Resolume đã kết nối</div>`;
  if (agentless) return html`<div class="mres red">● Chưa nối được Resolume (máy tắt, rút dây, hoặc chưa bật Webserver)</div>`;
  return html`<div class="mres red">● Resolume chưa bật Webserver</div>`;
}
// label: a drawing or a text.
export function kindChip(kind, label, tip) {
  return html`<span class="kchip k-${kind || 'other'}" title=${tip || nothing}>${label}</span>`;
}
export function remoteOf(id) {
  return S.remotes.find((r) => r.id === id) || null;
}
export function selfCard() {
  const st = S.status;
  const res = st.res || {};
  const state = !res.enabled ? 'none' : res.online ? 'ok' : 'off';
  const free = bytes(st.free);
  return html`<div class="pcard self"><div class="ptop"><i class="dot on"></i><b class="pname">${st.name || ''}</b><button type="button" class="btn xs ren" data-rename="" title="Đổi tên máy này">✎</button>${
    st.locked ? html`<span class="tag lockt">🔒 Khoá</span>` : nothing
  }<span class="tag me">Máy này</span></div><div class="psub">${st.os || ''} <span class="mono">:${st.port || ''}</span> ${'nhóm “' + (st.group || '') + '”'}</div>${resLine(
    state,
    false,
  )}<div class="prow"><label class="sw" title="Máy này cũng nhận file và thay clip trong Resolume của chính nó"><input type="checkbox" data-selfrecv="1" .checked=${!!st.receive}><span>Thay clip trên máy này</span></label>${
    st.free && free ? html`<span class="dim free">${'trống ' + free}</span>` : nothing
  }</div><div class="prow"><button type="button" class="btn xs" data-share="1" title="1 địa chỉ IP + mật khẩu cho máy khác mở giao diện thay file">Chia sẻ IP cho máy khác</button></div></div>`;
}
export function remoteShareLines(rv) {
  const err = rv.shareErr || 'chưa ghi được';
  const shares = rv.shares || [];
  const mark = (s) =>
    html`<span class="smark ${s.ok ? 'green' : 'red'}" title=${(s.path || '') + (s.err ? ' — ' + s.err : '')}>${s.ok ? '✓' : '✗'} ${linkShort(s.kind)}</span>`;
  return html`${
    rv.shareOK
      ? html`<div class="mres green" title=${rv.shareUsed || ''}>● Thư mục chia sẻ OK</div>`
      : html`<div class="mres red" title=${err}>${'● Thư mục chia sẻ: ' + err}</div>`
  }${shares.length > 1 ? html`<div class="smarks">${shares.map(mark)}</div>` : nothing}${
    rv.remoteDir ? nothing : html`<div class="mres amber">● Chưa biết đường dẫn thư mục trên máy đó — bấm Sửa</div>`
  }`;
}
export function peerSwitch(p) {
  const st = S.status || {};
  const copyOn = !(st.copyOff || []).includes(p.id);
  let label, on, kind, dis = false;
  if (p.recv) [label, on, kind] = ['Gửi tới máy này', !p.excluded, 'recv'];
  else if (p.keep) [label, on, kind] = ['Gửi vào thư mục (không Resolume)', copyOn, 'keep'];
  else [label, on, kind, dis] = ['Máy này tắt nhận file', copyOn, 'none', true];
  const links = p.links || [];
  const tip = links.map((l) => (l.label || kindLabel(l.kind)) + ' ' + (l.ip || '') + (l.up ? '' : ' (mất kết nối)')).join('\n');
  return html`<div class="prow"><label class="sw" title="Tắt nếu không muốn gửi file tới máy này"><input type="checkbox" data-peersw=${kind} data-id=${p.id} .checked=${on} ?disabled=${dis}><span>${label}</span></label>${
    links.length > 1 ? html`<span class="dim nlinks" title=${tip}>${links.filter((l) => l.up).length + ' đường'}</span>` : nothing
  }</div>`;
}
function peerSub(p, al) {
  if (al)
    return html`<span class="tag altag" title="Máy này không chạy Cuebolt — máy bạn thay clip giùm qua Resolume Webserver">không cài app</span> Resolume <span class="mono">${
      p.viaIP || ''
    }</span>`;
  const st = S.status || {};
  let net = '';
  if (p.online) net = p.rtt > 0 ? ' ' + p.rtt.toFixed(1) + ' ms' : '';
  else net = ' offline · ' + (p.seen ? ago(p.seen) : '');
  return html`${p.os || ''} <span class="mono">${p.ip || ''}</span>${net}${p.ver && p.ver !== st.ver ? html` <span class="amber">${'bản ' + p.ver}</span>` : nothing}`;
}
export function peerCard(p) {
  const al = !!p.agentless;
  const rv = al ? remoteOf(p.id) : null;
  const lk = p.link && (p.links || []).find((l) => l.kind === p.link);
  let chip = nothing;
  if (p.link) {
    const label = (lk && lk.label) || kindLabel(p.link);
    chip = kindChip(p.link, html`<b>${label}</b>`, 'File gửi tới máy này đi qua ' + label + ' — đổi ở ô gửi file');
  } else if (p.kind && (!al || p.res === 'ok')) chip = kindChip(p.kind, html`<b>${p.kindLabel || kindLabel(p.kind)}</b>`);
  const lock = p.locked
    ? html`<button type="button" class="btn xs on" data-lock=${p.id} data-want="0">🔒 Đang khoá — mở</button>`
    : html`<button type="button" class="btn xs" data-lock=${p.id} data-want="1">Khoá thay file</button>`;
  const btns = p.online
    ? html`<div class="prow pbtns"><button type="button" class="btn xs" data-viewmap=${p.id} title="Xem / thay clip theo vị trí trên máy này">Xem clip</button>${
        p.res !== 'none' ? lock : nothing
      }${rv ? html`<button type="button" class="btn xs" data-editremote=${p.id} title="IP, thư mục chia sẻ của máy này">Sửa</button>` : nothing}</div>`
    : nothing;
  return html`<div class="pcard${p.online ? '' : ' offline'}${al ? ' al' : ''}" data-peer=${p.id}><div class="ptop"><i class="dot${p.online ? ' on' : ''}"></i><b class="pname" title=${
    p.id
  }>${p.name || p.id}</b>${p.online ? html`<button type="button" class="btn xs ren" data-rename=${p.id} title="Đổi tên máy này">✎</button>` : nothing}${
    p.locked ? html`<span class="tag lockt">🔒</span>` : nothing
  }${chip}</div><div class="psub">${peerSub(p, al)}</div>${resLine(p.res || 'off', al)}${rv ? remoteShareLines(rv) : nothing}${peerSwitch(p)}${btns}</div>`;
}
// A manual address that does not answer: what it means, in the operator's words;
// the system's own text (English, with addresses and ports) stays in the tooltip.
export function manualErr(err) {
  const e = String(err || '');
  // The node words the common failures in Vietnamese; older nodes in English.
  if (/refused|từ chối kết nối/i.test(e)) return 'không nối được — máy đó chưa mở Cuebolt hoặc sai cổng';
  if (/time-?out|timed out|deadline|hết thời gian chờ/i.test(e)) return 'không trả lời — kiểm tra mạng / IP';
  if (/unreachable|no route|không có đường tới/i.test(e)) return 'không tới được địa chỉ này — kiểm tra mạng';
  if (/^[\x00-\x7F]*$/.test(e)) return 'chưa nối được';
  return e;
}
export function manualLine(m) {
  const state = m.ok
    ? html`<span class="green">đã nối</span>`
    : m.err
      ? html`<span class="red merr" title=${m.err}>${manualErr(m.err)}</span>`
      : html`<span class="red merr">đang thử…</span>`;
  return html`<div class="mline"><span class="mono">${m.addr}</span> ${state}<button type="button" class="btn xs" data-unaddr=${m.addr} title="Bỏ">✕</button></div>`;
}
export function remoteLine(r) {
  const state = r.off
    ? html`<span class="dim">đang tắt</span>`
    : r.running
      ? html`<span class="red">đang kết nối…</span>`
      : html`<span class="red">chưa chạy</span>`;
  return html`<div class="mline"><b>${r.name || ''}</b> ${state}<button type="button" class="btn xs" data-editremote=${r.id}>Sửa</button></div>`;
}
export function renderPeers() {
  if (!S.status) return;
  render(
    html`${selfCard()}${
      S.peers.length ? nothing : html`<p class="hint">Chưa thấy máy nào khác. Mở Cuebolt trên các máy Resolume còn lại (cùng mạng, cùng mã nhóm).</p>`
    }${repeat(S.peers, (p) => p.id, peerCard)}`,
    $('#peerList'),
  );
  render(repeat(S.manual, (m) => m.addr, manualLine), $('#manualList'));
  const shown = new Set(S.peers.map((p) => p.id));
  render(
    repeat(S.remotes.filter((r) => !shown.has(r.id)), (r) => r.id, remoteLine),
    $('#remoteList'),
  );
}

// The column draws when the machines change, the lock buttons when a lock does.
export function mountMachines(store) {
  store.subscribe([(s) => s.status, (s) => s.peers, (s) => s.manual, (s) => s.remotes], renderPeers);
  store.subscribe([(s) => s.status, (s) => s.peers], renderLocks);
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
    ? await confirmBox('Khoá thay file trên ' + name + '?', 'File gửi tới vẫn được nhận nhưng KHÔNG thay vào Resolume cho tới khi mở khoá.', 'Khoá')
    : await ask('Mở khoá ' + name + '?\nCác file đang chờ sẽ được thay (vẫn chờ clip tắt nếu đang phát).', 'Mở khoá');
  if (!yes) return;
  try {
    await api('/ui/lock', { json: { node, locked } });
  } catch (e) {
    toast(e.message, 'err');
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
    toast(html`Đã đổi tên: <b>${name}</b>`, 'ok');
  } catch (e) {
    toast(e.message, 'err');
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
    toast(e.message, 'err');
  }
}

// A switch the node refused is drawn again from what the page holds.
export function redrawPeers() {
  render(nothing, $('#peerList'));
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
      toast(e.message, 'err');
      redrawPeers();
    });
  } else if (t.dataset.peersw === 'keep') {
    const st = S.status || {};
    const off = new Set(st.copyOff || []);
    if (t.checked) off.delete(id);
    else off.add(id);
    st.copyOff = Array.from(off);
    touchMachines();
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
