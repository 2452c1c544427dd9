// The dialog of a Resolume machine without Cuebolt (an agentless machine).
import { api } from '../lib/calls.js';
import { kindLabel } from '../lib/format.js';
import { kindChip, loadRemotes, remoteOf } from './machines.js';
import { pickFolder } from './send.js';
import { ask, closeModal, modal, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing } from '../views/lit.js';

export const RM = { v: null };

export function remoteValues(rv) {
  return {
    id: (rv && rv.id) || '', name: (rv && rv.name) || '', hosts: (rv && rv.hosts) || [], port: (rv && rv.port) || 8080,
    share: (rv && rv.share) || [], remoteDir: (rv && rv.remoteDir) || '', off: !!(rv && rv.off),
  };
}
export function openRemote(rv) {
  RM.v = remoteValues(rv);
  RM.known = !!(rv && rv.id);
  RM.found = null;
  RM.tried = 0;
  RM.finding = false;
  RM.test = null;
  RM.testing = false;
  drawRemote();
}
export function splitHosts(text) {
  return String(text || '').split(/[\s,;]+/).filter(Boolean);
}
// The typed values, read back before every redraw and every action.
export function readRemote() {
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
export function addrChip(kind, label, ip) {
  return kindChip(kind, html`<b>${label}</b> ${ip || ''}`);
}
const addrChips = (hosts) => (hosts || []).map((a, i) => html`${i ? ' ' : ''}${addrChip(a.kind, a.kindLabel || kindLabel(a.kind), a.ip)}`);
export function foundLines() {
  if (!RM.found) return nothing;
  if (!RM.found.length)
    return html`<div class="rfound"><span class="red">Không thấy Resolume nào khác</span> <span class="dim">${
      '(đã thử ' + RM.tried + ' địa chỉ). Máy đó đã bật Resolume › Preferences › Webserver chưa? Có thể nhập IP tay bên dưới.'
    }</span></div>`;
  const line = (f, i) => {
    let right;
    if (f.self) right = html`<span class="dim">Resolume của máy này</span>`;
    else if (f.app) right = html`<span class="dim">${'máy “' + f.app + '” đang chạy Cuebolt — không cần thêm'}</span>`;
    else if (f.known) right = html`<span class="dim">${'đã thêm: ' + f.known}</span>`;
    else right = html`<button type="button" class="btn xs primary" data-use=${i}>Dùng máy này</button>`;
    return html`<div class="fline"><b>${f.product || ''}</b> ${addrChips(f.hosts)}<span class="grow"></span>${right}</div>`;
  };
  return html`<div class="rfound">${RM.found.map(line)}</div>`;
}
const okMark = (ok) => (ok ? html`<span class="green">✓</span> ` : html`<span class="red">✗</span> `);
export function testLines() {
  const t = RM.test;
  if (!t) return nothing;
  return html`<div class="rtest"><b>Kết quả kiểm tra</b>${(t.hosts || []).map(
    (a) =>
      html`<div>${okMark(a.ok)}${addrChip(a.kind || 'other', a.kindLabel || kindLabel(a.kind), a.ip)} ${
        a.ok ? a.product || '' : html`<span class="red">${a.err || ''}</span>`
      }</div>`,
  )}${t.same === false ? html`<div class="red">⚠ Các IP trên không cùng một máy Resolume — chỉ ghi các IP của <b>một</b> máy.</div>` : nothing}${(t.shares || []).map(
    (s) => html`<div>${okMark(s.ok)}<code>${s.path || ''}</code> ${s.ok ? 'ghi được' : html`<span class="red">${s.err || ''}</span>`}</div>`,
  )}${(t.shares || []).length ? nothing : html`<div class="red">✗ Chưa chọn thư mục chia sẻ</div>`}</div>`;
}
export function runningLines(rv) {
  return html`<div class="rrun"><b>Đang chạy</b>${
    rv.online
      ? html`<div><span class="green">●</span> ${rv.product || ''} qua ${addrChip(rv.via, rv.viaLabel || kindLabel(rv.via), rv.viaIP)}${' · ' + (rv.clips || 0) + ' clip'}</div>`
      : html`<div class="red">${'● ' + (rv.resErr || 'chưa nối được Resolume')}</div>`
  }${
    rv.shareOK
      ? html`<div><span class="green">●</span> Thư mục chia sẻ: <code>${rv.shareUsed || ''}</code></div>`
      : html`<div class="red">${'● ' + (rv.shareErr || 'thư mục chia sẻ chưa ghi được')}</div>`
  }${
    rv.remoteDir
      ? html`<div><span class="green">●</span> Trên máy đó là <code>${rv.remoteDir}</code>${
          rv.inShare > 0 ? ' · ' + rv.inShare + ' clip trong deck đang dùng file ở thư mục này' : ''
        }</div>`
      : html`<div><span class="red">● Chưa biết đường dẫn thư mục này trên máy đó</span>${
          ' — nhập ở bước 2, hoặc kéo 1 clip từ thư mục chia sẻ vào Resolume máy đó để Cuebolt tự tìm.'
        }</div>`
  }</div>`;
}
export function drawRemote() {
  const v = RM.v;
  const rv = RM.known ? remoteOf(v.id) : null;
  const body = modal(
    html`<h3>${RM.known ? 'Máy Resolume không cài app' : 'Thêm máy Resolume không cài app'}</h3><p class="mtext">Máy này sẽ <b>chép file vào thư mục chia sẻ</b> của máy kia rồi <b>thay clip qua Resolume Webserver</b> của máy đó — khách gửi tới máy này là thay được cả 2 máy. Máy kia chỉ cần: Resolume bật <b>Preferences › Webserver</b> và <b>chia sẻ 1 thư mục</b> (File Sharing).</p><div class="rstep"><div class="rsh"><span class="stepn">1</span> Máy Resolume</div><button type="button" class="btn sm" data-rfind="1" ?disabled=${
      RM.finding
    }>${RM.finding ? 'Đang tìm trong mạng…' : 'Tìm Resolume trong mạng'}</button>${foundLines()}<div class="rlab">Địa chỉ IP của máy đó <span class="dim">— ưu tiên trước → sau</span></div><input type="text" data-rf="hosts" .value=${v.hosts.join(
      ', ',
    )} placeholder="vd 169.254.9.2, 10.40.4.12, 192.168.1.12"><p class="hint">Ghi đủ các đường (Thunderbolt, LAN, Wi‑Fi): đứt đường đầu thì tự chuyển sang đường kế, nối lại thì quay về. IP của máy đó xem trong Resolume máy đó: <b>Preferences › Webserver</b>.</p><div class="rpair"><label class="rl">Tên máy<input type="text" data-rf="name" maxlength="40" .value=${
      v.name
    } placeholder="vd Resolume phụ"></label><label class="rl">Cổng Webserver<input type="number" data-rf="port" min="1" max="65535" .value=${String(
      v.port,
    )}></label></div></div><div class="rstep"><div class="rsh"><span class="stepn">2</span> <b>Thư mục chia sẻ của máy đó</b> <span class="dim">— đã mở trên máy này</span></div><div class="rshare"><textarea data-rf="share" rows="2" placeholder="\\\\192.168.1.12\\Show" .value=${v.share.join(
      '\n',
    )}></textarea><button type="button" class="btn sm" data-rpick="1">Chọn…</button></div><p class="hint">Mở thư mục chia sẻ: gõ <code>\\\\IP-máy-đó</code> trong File Explorer, hoặc ghi thẳng <code>\\\\IP\\tên-chia-sẻ</code> — Cuebolt tự thêm đường qua các IP còn lại. File gửi sang nằm trong <code>…/Cuebolt/</code> trên <b>ổ của máy đó</b>: Resolume máy đó đọc file từ ổ của chính nó, không phát qua mạng.</p><div class="rlab">Đường dẫn thư mục này <b>trên máy đó</b> <span class="dim">— để trống = tự tìm từ clip trong deck</span></div><input type="text" data-rf="remoteDir" .value=${
      v.remoteDir
    } placeholder="vd /Users/show/Show hoặc D:\\Show"></div>${testLines()}${rv && rv.running ? runningLines(rv) : nothing}${
      RM.known
        ? html`<label class="sw"><input type="checkbox" data-rf="inuse" .checked=${!v.off}><span>Đang dùng máy này (tắt = tạm ngưng, giữ cài đặt)</span></label>`
        : nothing
    }<div class="mbtns">${
      RM.known ? html`<button type="button" class="btn red" data-rremove="1">Bỏ máy này</button><span class="grow"></span>` : nothing
    }<button type="button" class="btn" data-rtest="1" ?disabled=${RM.testing}>${
      RM.testing ? 'Đang kiểm tra…' : 'Kiểm tra'
    }</button><button type="button" class="btn" data-rclose="1">Huỷ</button><button type="button" class="btn primary" data-rsave="1">Lưu</button></div>`,
    'remote',
  );
  if (body) body.onclick = onRemoteClick;
}
export function redrawRemote() {
  if (!$('#modal').open || !$('[data-rf="hosts"]', $('#modalBody'))) return;
  readRemote();
  drawRemote();
}
export async function remoteFind() {
  const v = readRemote();
  RM.finding = true;
  drawRemote();
  try {
    const r = (await api('/ui/remote/find', { json: { port: v.port, extra: v.hosts } })) || {};
    RM.found = r.found || [];
    RM.tried = r.tried || 0;
  } catch (e) {
    toast(e.message, 'err');
  }
  RM.finding = false;
  redrawRemote();
}
export async function remoteTest() {
  const v = readRemote();
  RM.testing = true;
  drawRemote();
  try {
    RM.test = await api('/ui/remote/test', { json: v });
  } catch (e) {
    toast(e.message, 'err');
  }
  RM.testing = false;
  redrawRemote();
}
export async function remoteSave() {
  const v = readRemote();
  if (!v.hosts.length) return toast('Cần địa chỉ IP của máy Resolume.', 'warn');
  if (!v.share.length) return toast('Cần thư mục chia sẻ của máy đó (đã mở trên máy này).', 'warn');
  try {
    await api('/ui/remote/save', { json: v });
  } catch (e) {
    return toast(e.message, 'err');
  }
  toast(html`Đã lưu <b>${v.name || 'máy Resolume'}</b> — máy này sẽ thay clip giùm máy đó.`, 'ok');
  closeModal();
  loadRemotes();
}
export async function remoteRemove() {
  const v = readRemote();
  if (!(await ask('Bỏ máy “' + v.name + '”? (không xoá file nào trên máy đó)', 'Bỏ máy'))) return drawRemote();
  try {
    await api('/ui/remote/remove', { json: { id: v.id } });
  } catch (e) {
    return toast(e.message, 'err');
  }
  toast('Đã bỏ máy.', 'ok');
  closeModal();
  loadRemotes();
}
export async function remotePick() {
  readRemote();
  const p = await pickFolder();
  if (p && !RM.v.share.includes(p)) RM.v.share.push(p);
  drawRemote();
}
export function onRemoteClick(ev) {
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
