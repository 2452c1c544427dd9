// The settings form and the system buttons.
import { api } from '../lib/calls.js';
import { LIVE } from './live.js';
import { drawTicks, pickFolder } from './send.js';
import { shareModal } from './share.js';
import { S } from './state.js';
import { ask, toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';
import { html, nothing, render } from '../views/lit.js';

export let cfgDirty = false;
export let cfgDrawnMedia = '';
export let quitDone = false;

// A form not being edited follows the node's settings.
export function mountSettings(store) {
  store.subscribe((s) => s.config, () => {
    if (S.tab === 'settings' && !cfgDirty) renderSettings();
  });
}
export function settingsDirty() {
  return cfgDirty;
}
export async function saveConfig(part) {
  try {
    const cfg = await api('/ui/config', { json: part });
    if (cfg) S.config = cfg;
    return true;
  } catch (e) {
    toast(e.message, 'err');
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
export function tick(name, on, label, hint) {
  return html`<label class="tick"><input type="checkbox" data-k=${name} .checked=${!!on}><span><span class="tl">${label}</span>${
    hint ? html`<small class="dim">${hint}</small>` : nothing
  }</span></label>`;
}
export function choice(name, cur, opts) {
  return opts.map(
    ([v, label, small]) =>
      html`<label class="tick"><input type="radio" name=${name} value=${v} .checked=${v === cur}><span><span class="tl">${label}</span>${
        small ? html`<small class="dim">${small}</small>` : nothing
      }</span></label>`,
  );
}
export function kv(key, value) {
  return html`<div class="kv"><span class="k">${key}</span><span class="v">${value}</span></div>`;
}
export function ruleRow(r) {
  return html`<tr class="rule"><td><input type="text" data-rk="key" .value=${String(r.key || '')} placeholder="Số (30.1 / 30,1) hoặc tên file"></td><td><input type="number" data-rk="layer" min="1" .value=${String(
    r.layer || '',
  )} placeholder="Layer"></td><td><input type="number" data-rk="clip" min="1" .value=${String(
    r.clip || '',
  )} placeholder="Clip"></td><td><button type="button" class="btn xs" data-unrule="1">✕</button></td></tr>`;
}
// The form drawn anew from the node's settings: what was typed and not saved goes.
export function renderSettings() {
  const cfg = S.config;
  const st = S.status;
  if (!cfg || !st) return;
  const res = st.res || {};
  const v = (x) => (x === undefined || x === null ? '' : String(x));
  const form = $('#cfgForm');
  render(nothing, form);
  render(
    html`<fieldset><legend>Máy này</legend><label class="fl">Tên máy<input type="text" data-k="nodeName" maxlength="40" .value=${v(
      cfg.nodeName,
    )}></label><label class="fl">Mã nhóm<input type="text" data-k="group" .value=${v(
      cfg.group,
    )}></label><p class="hint">Chỉ các máy cùng mã nhóm mới thấy nhau. Đặt mã riêng (khác cbt) để máy lạ trong mạng không nối vào được.</p>${kv(
      'Mã máy',
      html`<span class="mono">${v(cfg.nodeId)}</span>`,
    )}${kv('Cổng', st.port + ' (TCP + UDP)')}${kv('Phiên bản', v(st.ver))}</fieldset><fieldset><legend>Máy khác truy cập</legend>${kv(
      'Mật khẩu máy khác',
      cfg.hasGuestPass ? (cfg.guestOff ? 'đã đặt — đang chặn' : 'đã đặt — đang mở') : 'chưa đặt (máy khác không vào được)',
    )}${kv(
      'Mật khẩu quản trị',
      cfg.hasAdminPass ? 'đã đặt' : 'chưa đặt',
    )}<button type="button" class="btn sm" data-cfg="share">Đặt mật khẩu / lấy địa chỉ IP…</button><p class="hint">Máy khác nhập đúng mật khẩu mới vào được; sai 5 lần bị chặn tạm. Máy khác chỉ thay được file, không mở khoá / không đổi cài đặt.</p></fieldset><fieldset><legend>Resolume</legend>${tick(
      'useResolume',
      cfg.useResolume,
      'Máy này chạy Resolume',
      'Tắt nếu máy chỉ dùng để gửi file (laptop điều khiển).',
    )}<label class="fl">Địa chỉ Webserver<span class="frow"><input type="text" data-k="resolumeHost" .value=${v(
      cfg.resolumeHost,
    )}><input type="number" data-k="resolumePort" class="port" min="1" max="65535" .value=${v(
      cfg.resolumePort,
    )}></span></label><p class="hint">Trong Resolume: <b>Preferences › Webserver › Enable Webserver</b> &amp; <b>REST API</b> (cổng mặc định 8080).</p>${kv(
      'Trạng thái',
      res.online ? 'đã kết nối ' + (res.product || '') : v(res.err || st.err || 'chưa kết nối'),
    )}${kv('Đã gọi Resolume', (res.requests || 0) + ' lần · chậm nhất ' + (res.maxMs || 0) + ' ms')}${kv(
      'Realtime',
      html`<span data-rt="1">${rtText(cfg, res)}</span>`,
    )}${tick(
      'realtime',
      !cfg.noRealtime,
      'Theo dõi Resolume realtime (khuyên dùng)',
      'Lưới Layer × Column, clip đang phát, file vừa thay hiện ngay — qua websocket của Resolume 7.8+, không làm chậm Resolume. Tắt = chỉ cập nhật khi quét deck.',
    )}<label class="fl">Tự quét lại deck<span class="frow"><input type="number" data-k="rescanMinutes" class="port" min="0" .value=${v(
      cfg.rescanMinutes,
    )}><span class="dim">phút (0 = chỉ khi cần)</span></span></label></fieldset><fieldset><legend>Thay clip</legend>${tick(
      'receive',
      cfg.receive,
      'Nhận file và thay clip trên máy này',
    )}${tick('autoApply', cfg.autoApply, 'Tự thay ngay khi nhận xong', 'Tắt để nhận trước, bấm “Áp dụng” khi muốn.')}<div class="fl">Clip đang phát${choice(
      'livePolicy',
      cfg.livePolicy || 'wait',
      [
        ['wait', 'Chờ clip tắt rồi mới thay', 'An toàn nhất khi đang diễn (mặc định)'],
        ['now', 'Thay ngay', 'Clip trên màn hình đổi tức thì'],
        ['skip', 'Bỏ qua clip đang phát', ''],
      ],
    )}</div>${tick(
      'restoreSettings',
      cfg.restoreSettings,
      'Giữ nguyên thiết lập clip',
      'Opacity, blend, effect hình & effect âm thanh, volume, tốc độ, play mode… được giữ lại sau khi thay file.',
    )}${tick(
      'keepClipName',
      cfg.keepClipName,
      'Giữ tên clip đã đặt riêng trong Resolume (khuyên dùng)',
      'Cuebolt nhận diện theo tên trong Resolume nên tên đặt riêng được giữ. Clip mang tên mặc định (= tên file) luôn đổi theo file mới, có ngày giờ như tên file, vd 30.1. GAUZE_v2 28.10.2026 21h30p. Tắt = luôn đổi tên theo file mới.',
    )}${tick(
      'sameFile',
      !cfg.noSameFile,
      'Thay luôn mọi clip dùng cùng file (kể cả clip đã đổi tên, bản copy giống hệt)',
      'Vd 9.mov nằm ở L1·C1, L3·C7 (clip đổi tên “INTRO”) và 9 copy.mov giống hệt ở L4·C2: gửi 9.mov mới một lần là thay cả 3 ô. Tắt = chỉ thay ô khớp tên.',
    )}${tick(
      'dxvOnly',
      cfg.dxvOnly,
      'Chỉ tự thay file DXV (.mov) — file khác hỏi trước',
      'File .mp4, .png, .wav… hoặc .mov không phải DXV (H.264, ProRes, HAP) phải xác nhận / bấm “Áp dụng” mới thay.',
    )}${tick(
      'holdMismatch',
      cfg.holdMismatch,
      'Giữ lại chờ “Áp dụng” khi file mới khác độ phân giải / codec file cũ',
      'Vd 1920×1080 thay cho 3402×2160 — tránh lệch hình trên LED, tụt FPS giữa show. File có tiếng vẫn thay bình thường.',
    )}${tick(
      'keepSelection',
      cfg.keepSelection,
      'Giữ clip đang chọn trong Resolume',
      'Không làm nhảy bảng Clip của người đang thao tác.',
    )}</fieldset><fieldset><legend>Lưu file nhận</legend><div class="fl">Nơi lưu${choice('saveBeside', cfg.saveBeside ? '1' : '0', [
      [
        '0',
        'Thư mục media của Cuebolt',
        'Giữ nguyên tên file, thêm ngày giờ phía sau: <thư mục media>/30.1 GAUZE_v2 28.10.2026 21h30p.mov (file trong thư mục bài: 1. MO MAN/…)',
      ],
      ['1', 'Cạnh file cũ đang dùng trong Resolume', 'File mới (tên + ngày giờ) nằm ngay trong thư mục chứa file cũ'],
    ])}</div><label class="fl">Thư mục media<span class="frow"><input type="text" data-k="mediaRoot" .value=${v(
      cfg.mediaRoot,
    )}><button type="button" class="btn sm" data-cfg="pick" data-field="mediaRoot">Chọn…</button><button type="button" class="btn sm" data-cfg="reveal">Mở</button></span></label><label class="fl">Giới hạn tốc độ<span class="frow"><input type="number" data-k="speedLimitMBps" class="port" min="0" .value=${v(
      cfg.speedLimitMBps,
    )}><span class="dim">MB/s (0 = không giới hạn)</span></span></label><p class="hint">Mỗi máy nhận file <b>thẳng từ máy gửi</b> (không qua máy khác), qua đường chọn cho máy đó ở ô gửi file — Thunderbolt, LAN hay Wi‑Fi. Đường đó rớt: file chờ đường đó (giữ phần đã nhận), bấm “Đổi sang …” để gửi tiếp qua đường khác.</p><p class="hint">Không bao giờ ghi đè hay xoá file cũ. File chép xong + kiểm tra SHA‑256 mới hiện tên thật, Resolume không thấy file đang chép dở.</p>${tick(
      'copyLocal',
      cfg.copyLocal,
      'Máy gửi cũng chép file vào thư mục media',
      'Tắt: Resolume trên máy gửi dùng file ngay tại chỗ.',
    )}</fieldset><fieldset><legend>Thư mục theo dõi</legend>${tick(
      'watchEnabled',
      cfg.watchEnabled,
      'Tự gửi file mới chép vào thư mục này',
    )}<label class="fl">Thư mục<span class="frow"><input type="text" data-k="watchPath" .value=${v(
      cfg.watchPath,
    )} placeholder="vd /Users/show/update"><button type="button" class="btn sm" data-cfg="pick" data-field="watchPath">Chọn…</button></span></label><p class="hint">File được gửi khi đã chép xong (kích thước đứng yên vài giây).</p></fieldset><fieldset class="wide"><legend>Quy tắc thủ công (máy này)</legend><p class="hint">Ép một số / tên file vào đúng ô, kể cả ô trống. Ưu tiên hơn tự dò.</p><table class="rules"><tbody>${(
      cfg.rules || []
    ).map(ruleRow)}</tbody></table><button type="button" class="btn sm" data-cfg="addrule">+ Thêm quy tắc</button></fieldset><fieldset><legend>Hệ thống</legend>${tick(
      'autostart',
      cfg.autostart,
      'Tự chạy Cuebolt khi mở máy',
    )}${tick('lowPriority', cfg.lowPriority, 'Ưu tiên thấp (nhường CPU cho Resolume)')}${kv(
      'Bộ nhớ',
      Number(st.heapMB || 0).toFixed(1) + ' MB · ' + (st.goroutines || 0) + ' luồng · ' + (st.busy || 0) + ' việc đang chạy',
    )}${kv('Thư mục cấu hình', html`<span class="mono">${v(st.configDir)}</span>`)}<div class="sysbtns">${
      st.os === 'Windows' ? html`<button type="button" class="btn sm" data-cfg="firewall">Mở Firewall cho Cuebolt</button>` : nothing
    }<button type="button" class="btn sm" data-cfg="restart">Khởi động lại dịch vụ</button><button type="button" class="btn sm red" data-cfg="quit">Thoát Cuebolt</button></div></fieldset><div class="savebar"><button type="submit" class="btn primary">Lưu cài đặt</button><span id="cfgMsg" class="cfgmsg"></span></div>`,
    form,
  );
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
  drawTicks();
}
export async function pickInto(field) {
  const p = await pickFolder();
  if (!p) return;
  $('[data-k="' + field + '"]', $('#cfgForm')).value = p;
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
      {
        // A row of its own beside those of the drawing; the next drawing of the form drops it.
        const row = document.createElement('tbody');
        render(ruleRow({}), row);
        $('#cfgForm table.rules tbody').append(...row.children);
      }
      return markDirty();
    case 'pick':
      return pickInto(d.field);
    case 'reveal':
      return api('/ui/reveal', { json: { path: cfgDrawnMedia } }).catch((e) => toast(e.message, 'err'));
    case 'firewall':
      try {
        await api('/ui/firewall', { json: {} });
        toast('Đã thêm luật Firewall cho Cuebolt.', 'ok');
      } catch (e) {
        toast(e.message, 'err');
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
