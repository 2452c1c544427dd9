// The settings form and the system buttons.
import { api } from '../lib/calls.js';
import { IS_LOCAL } from '../lib/format.js';
import { esc } from '../lib/text.js';
import { LIVE } from './live.js';
import { pickPaths } from './send.js';
import { shareModal } from './share.js';
import { S } from './state.js';
import { renderTicks } from './top.js';
import { ask, toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';

// Settings form and system buttons

export let cfgDirty = false;
export let cfgDrawnMedia = '';
export let quitDone = false;

export function settingsDirty() {
  return cfgDirty;
}
export async function saveConfig(part) {
  try {
    const cfg = await api('/ui/config', { json: part });
    if (cfg) S.config = cfg;
    return true;
  } catch (e) {
    toast(esc(e.message), 'err');
    return false;
  }
}
export function rtText(cfg, res) {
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
export function tickHTML(name, on, label, hint) {
  return '<label class="tick"><input type="checkbox" data-k="' + name + '"' + (on ? ' checked' : '') + '><span><span class="tl">' + label + '</span>' +
    (hint ? '<small class="dim">' + hint + '</small>' : '') + '</span></label>';
}
export function choiceHTML(name, cur, opts) {
  return opts.map(([v, label, small]) =>
    '<label class="tick"><input type="radio" name="' + name + '" value="' + v + '"' + (v === cur ? ' checked' : '') + '><span><span class="tl">' + label + '</span>' +
    (small ? '<small class="dim">' + small + '</small>' : '') + '</span></label>').join('');
}
export function kvHTML(key, valueHTML) {
  return '<div class="kv"><span class="k">' + key + '</span><span class="v">' + valueHTML + '</span></div>';
}
export function ruleRowHTML(r) {
  return '<tr class="rule"><td><input type="text" data-rk="key" value="' + esc(r.key || '') + '" placeholder="Số (30.1 / 30,1) hoặc tên file"></td>' +
    '<td><input type="number" data-rk="layer" min="1" value="' + esc(r.layer || '') + '" placeholder="Layer"></td>' +
    '<td><input type="number" data-rk="clip" min="1" value="' + esc(r.clip || '') + '" placeholder="Clip"></td>' +
    '<td><button type="button" class="btn xs" data-unrule="1">✕</button></td></tr>';
}
export function renderSettings() {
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
export function markDirty() {
  cfgDirty = true;
  $('#cfgMsg').textContent = 'Có thay đổi chưa lưu';
}
export function formNumber(el) {
  const n = Number(el.value);
  return el.value.trim() === '' || !Number.isFinite(n) ? 0 : n;
}
// The whole form as the node's configuration keys.
export function formValues() {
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
export async function saveForm(ev) {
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
export async function pickInto(field) {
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
export async function quitNode() {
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
export async function onCfgClick(ev) {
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
