// The top bar: this machine, Resolume, links, locks, warnings.
import { IS_LOCAL, kindLabel } from '../lib/format.js';
import { SONG_NAMES, setSongNames } from '../lib/songs.js';
import { drawWatch } from './send.js';
import { S, STORE } from './state.js';
import { $ } from '../views/dom.js';
import { html, nothing, render } from '../views/lit.js';
import { renderBoxLock } from '../views/widgets.js';

let lastSongs = null;

export function resLook(res) {
  if (!res || !res.enabled) return ['Không dùng Resolume', 'gray'];
  if (!res.online) return ['Chưa kết nối Resolume', 'red'];
  const ix = res.index || {};
  if (ix.scanning) return [(res.product || 'Resolume') + ' · đang quét layer ' + (ix.scanLayer || 0), 'amber pulse'];
  let t = res.product || 'Resolume';
  if (ix.at) t += ' · ' + (ix.layers || 0) + ' layer · ' + (ix.clips || 0) + ' clip';
  return [t, 'green glow'];
}

export function renderTop() {
  const st = S.status;
  if (!st) return;
  const songs = JSON.stringify(st.songNames || {});
  if (songs !== lastSongs) {
    const firstCall = lastSongs === null;
    lastSongs = songs;
    setSongNames(st.songNames);
    if (!firstCall) STORE.set({ songs: SONG_NAMES });
  }
  const self = $('#selfChip');
  self.textContent = [st.name, st.os].filter(Boolean).join(' · ');
  self.title = 'Mã máy ' + (st.id || '') + ' · cổng ' + (st.port || '') + ' · nhóm "' + (st.group || '') + '" · bản ' + (st.ver || '');
  const res = st.res || {};
  const [text, look] = resLook(res);
  const pill = $('#resPill');
  render(html`<i class="dot ${look}"></i><span>${text}</span>`, pill);
  pill.title = st.err || 'Resolume ' + (res.target || '');
  const chip = (f) => {
    const warm = f.kind === 'thunderbolt' || f.kind === 'direct';
    return html`<span class="ichip${warm ? ' warm' : ''}" title=${f.label || f.name || ''}><b>${kindLabel(f.kind)}</b> ${f.ip || f.addr || ''}</span>`;
  };
  render(html`${(st.ifaces || []).map(chip)}${st.listening === false ? html`<span class="ichip off">dò máy tắt</span>` : nothing}`, $('#links'));
  const cfg = S.config || {};
  const open = !!cfg.hasGuestPass && !cfg.guestOff;
  const share = $('#shareBtn');
  share.textContent = open ? 'Máy khác: đang mở' : 'Chia sẻ cho máy khác';
  share.classList.toggle('open', open);
  share.title = '1 địa chỉ IP + mật khẩu để máy khác vào thay file';
  $('#logoutBtn').classList.toggle('hidden', IS_LOCAL);
}

export function renderNetWarn() {
  const st = S.status || {};
  const el = $('#netWarn');
  if (st.netErr) render(html`<b>Không gửi được tín hiệu tìm máy</b>${' (' + st.netErr + '). Kiểm tra Firewall / quyền mạng.'}`, el);
  el.classList.toggle('hidden', !st.netErr);
  $('#privWarn').classList.add('hidden');
}

export function renderCovers() {
  const st = S.status || {};
  renderBoxLock($('#drop'), $('#dropCover'), 'drop', !!st.lockDrop, false);
  renderBoxLock($('#dropCopy'), $('#copyCover'), 'copy', !!st.lockCopy, false);
}

// Each part of the top bar and the boxes draws when what it reads changed.
export function mountTop(store) {
  store.subscribe([(s) => s.status, (s) => s.config], renderTop);
  store.subscribe((s) => s.status, () => {
    renderNetWarn();
    renderCovers();
    drawWatch();
  });
}
