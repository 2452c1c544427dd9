// The dialog of a Resolume machine without Cuebolt (an agentless machine).
import { api } from '../lib/calls.js';
import { IS_LOCAL, kindLabel } from '../lib/format.js';
import { esc } from '../lib/text.js';
import { kindChip, loadRemotes, remoteOf } from './machines.js';
import { pickPaths } from './send.js';
import { ask, closeModal, modal, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';

// Agentless machine dialog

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
  return kindChip(kind, '<b>' + esc(label) + '</b> ' + esc(ip || ''));
}
export function foundHTML() {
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
export function testHTML() {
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
export function runningHTML(rv) {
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
export function drawRemote() {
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
    toast(esc(e.message), 'err');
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
    toast(esc(e.message), 'err');
  }
  RM.testing = false;
  redrawRemote();
}
export async function remoteSave() {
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
export async function remoteRemove() {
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
export async function remotePick() {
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
