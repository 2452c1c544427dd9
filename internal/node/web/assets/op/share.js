// The share dialog: passwords, guest access and one address with its QR code.
import { api } from '../lib/calls.js';
import { kindLabel } from '../lib/format.js';
import { S } from './state.js';
import { ask, askText, closeModal, modal, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing } from '../views/lit.js';

export const NET_ORDER = ['ethernet', 'wifi', 'thunderbolt', 'direct', 'other'];
// The chosen address (ip) and its network kind: a machine may have two addresses
// of one kind (two LAN cards), each offered on its own.
export const SH = { kind: '', ip: '', plain: false };

export function shareAddrs() {
  const rank = (k) => (NET_ORDER.indexOf(k) < 0 ? NET_ORDER.length : NET_ORDER.indexOf(k));
  return ((S.status && S.status.ifaces) || [])
    .filter((f) => f && f.ip && !String(f.ip).includes(':'))
    .map((f, i) => ({ f, i }))
    .sort((a, b) => rank(a.f.kind) - rank(b.f.kind) || a.i - b.i)
    .map((x) => x.f);
}
// The kind (cbtshareNet) and the address (cbtshareIp) chosen last.
export function storedNet(key = 'cbtshareNet') {
  try {
    return localStorage.getItem(key) || '';
  } catch (e) {
    return '';
  }
}
// The address to show: the one chosen when it is still there, else the first of
// the chosen kind, else the first.
function pickAddr(addrs) {
  return addrs.find((a) => a.ip === SH.ip) || addrs.find((a) => a.kind === SH.kind) || addrs[0] || null;
}
// The QR code of text as an SVG element (none when the text does not fit one).
export function qrSVG(text) {
  try {
    const q = qrcode(0, 'M');
    q.addData(text);
    q.make();
    const doc = new DOMParser().parseFromString(q.createSvgTag({ cellSize: 4, margin: 2, scalable: true }), 'image/svg+xml');
    return doc.documentElement.nodeName === 'svg' ? document.importNode(doc.documentElement, true) : nothing;
  } catch (e) {
    return nothing;
  }
}
export function shareURL() {
  const f = shareAddrs().find((a) => a.kind === SH.kind && a.ip === SH.ip);
  return f ? 'http://' + f.ip + ':' + ((S.status && S.status.port) || '') : '';
}
export function drawShare() {
  const cfg = S.config || {};
  const addrs = shareAddrs();
  const at = pickAddr(addrs);
  SH.kind = at ? at.kind : '';
  SH.ip = at ? at.ip : '';
  const has = !!cfg.hasGuestPass;
  const state = has
    ? cfg.guestOff
      ? html`<span class="dim">● đã đặt — đang tắt</span>`
      : html`<span class="green">● đã đặt — đang mở</span>`
    : html`<span class="red">● chưa đặt — máy khác chưa vào được</span>`;
  const nets = addrs.length
    ? html`<div class="segs netsegs">${addrs.map(
        (a) =>
          html`<button type="button" class="seg${a.ip === SH.ip ? ' on' : ''}" data-net=${a.kind} data-ip=${a.ip}>${kindLabel(a.kind)} <span class="mono">${a.ip}</span></button>`,
      )}</div>`
    : html`<div class="red">Máy chưa có mạng</div>`;
  const url = SH.kind ? shareURL() : '';
  const where = SH.kind
    ? html`<div class="shurl"><div class="qr">${qrSVG(url)}</div><div class="shaddr"><div class="bigurl mono">${url}</div><button type="button" class="btn sm" data-copyurl="1">Sao chép</button><p class="hint">${
        'Máy khác cắm cùng ' + kindLabel(SH.kind) + ' với máy này. Rớt đường này thì giao diện bên máy khác tự chuyển sang đường còn lại (LAN / Wi‑Fi / Thunderbolt) nếu có.'
      }</p></div></div>`
    : nothing;
  const h = html`<h3>Chia sẻ cho máy khác</h3><p class="mtext">Máy khác (laptop, điện thoại…) <b>không cần cài app</b>: mở địa chỉ dưới đây bằng trình duyệt, nhập mật khẩu, rồi chọn máy Resolume để thay file.</p><div class="rstep"><div class="rsh"><span class="stepn">1</span> <b>Mật khẩu cho máy khác</b> ${state}</div><div class="pwrow"><input type=${
    SH.plain ? 'text' : 'password'
  } data-pw="guest" autocomplete="new-password" placeholder=${
    has ? 'Nhập để đổi mật khẩu' : 'Tạo mật khẩu (từ 4 ký tự)'
  }><button type="button" class="btn sm" data-eye="1" title="Hiện / ẩn">👁</button><button type="button" class="btn sm primary" data-setpw="guest">${has ? 'Đổi' : 'Lưu'}</button></div>${
    has
      ? html`<label class="sw"><input type="checkbox" data-guestsw="1" .checked=${!cfg.guestOff}><span>Cho máy khác vào (tắt = chặn ngay, giữ mật khẩu)</span></label>`
      : nothing
  }</div><div class="rstep"><div class="rsh"><span class="stepn">2</span> <b>Địa chỉ IP duy nhất</b> <span class="dim">— chọn đường mạng máy khác đang dùng:</span></div>${nets}${where}</div><details class="admin"><summary>Mật khẩu quản trị (tuỳ chọn) — điều khiển toàn bộ từ máy khác</summary><p class="hint">Đăng nhập bằng mật khẩu này sẽ vào giao diện đầy đủ như trên máy này (khoá / mở khoá, cài đặt). Để trống = không cho.</p><div class="pwrow"><input type="password" data-pw="admin" autocomplete="new-password" placeholder=${
    cfg.hasAdminPass ? 'Đã đặt — nhập để đổi' : 'Chưa đặt'
  }><button type="button" class="btn sm" data-setpw="admin">Lưu</button>${
    cfg.hasAdminPass ? html`<button type="button" class="btn sm" data-unadmin="1">Bỏ</button>` : nothing
  }</div></details><div class="mbtns">${
    has ? html`<button type="button" class="btn red" data-unguest="1">Bỏ mật khẩu</button>` : nothing
  }<span class="grow"></span><button type="button" class="btn" data-shclose="1">Đóng</button></div>`;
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
export function shareModal() {
  SH.kind = storedNet();
  SH.ip = storedNet('cbtshareIp');
  SH.plain = false;
  drawShare();
}
// share: the share dialog is drawn again afterwards even when a question closed it.
export async function setPassword(body, okText, share) {
  let cfg;
  try {
    cfg = await api('/ui/password', { json: body });
  } catch (e) {
    if (share) drawShare();
    return toast(e.message, 'err');
  }
  if (cfg) S.config = cfg;
  if (share || ($('#modal').open && $('[data-pw="guest"]', $('#modalBody')))) drawShare();
  toast(okText, 'ok');
}
export function pwValue(kind) {
  const el = $('[data-pw="' + kind + '"]', $('#modalBody'));
  return el ? el.value : '';
}
export function setGuestPass() {
  const password = pwValue('guest');
  if ([...password].length < 4) return toast('Mật khẩu cần từ 4 ký tự.', 'warn');
  setPassword({ kind: 'guest', password }, 'Đã lưu mật khẩu cho máy khác.');
}
export async function copyURL(btn) {
  const url = shareURL();
  try {
    await navigator.clipboard.writeText(url);
    btn.textContent = 'Đã chép ✓';
  } catch (e) {
    await askText('Sao chép địa chỉ (⌘C / Ctrl+C):', url);
    drawShare();
  }
}
export async function onShareClick(ev) {
  const b = ev.target.closest('button');
  if (!b || !$('[data-pw="guest"]', $('#modalBody'))) return;
  const d = b.dataset;
  if (d.net) {
    SH.kind = d.net;
    SH.ip = d.ip || '';
    try {
      localStorage.setItem('cbtshareNet', d.net);
      localStorage.setItem('cbtshareIp', SH.ip);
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
    if ([...password].length < 4) return toast('Mật khẩu cần từ 4 ký tự.', 'warn');
    setPassword({ kind: 'admin', password }, 'Đã lưu mật khẩu quản trị.');
  } else if (d.unadmin) setPassword({ kind: 'admin', password: '' }, 'Đã bỏ mật khẩu quản trị.');
  else if (d.unguest) {
    if (await ask('Bỏ mật khẩu? Máy khác sẽ không vào được nữa.', 'Bỏ mật khẩu'))
      setPassword({ kind: 'guest', password: '' }, 'Đã bỏ mật khẩu — máy khác không vào được.', true);
    else drawShare();
  } else if (d.copyurl) copyURL(b);
  else if (d.shclose) closeModal();
}
export function onShareChange(ev) {
  if (!ev.target.matches('[data-guestsw]')) return;
  const on = ev.target.checked;
  setPassword({ off: !on }, on ? 'Đã mở cho máy khác.' : 'Đã chặn máy khác.');
}
