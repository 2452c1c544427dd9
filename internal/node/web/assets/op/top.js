// The top bar: this machine, Resolume, links, locks, warnings.
import { IS_LOCAL, kindLabel } from '../lib/format.js';
import { SONG_NAMES, setSongNames } from '../lib/songs.js';
import { esc } from '../lib/text.js';
import { renderMap } from './map.js';
import { drawTicks, drawWatch } from './send.js';
import { S, STORE, setHTML } from './state.js';
import { $ } from '../views/dom.js';
import { renderBoxLock } from '../views/widgets.js';

// Top bar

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

export function renderNetWarn() {
  const st = S.status || {};
  const el = $('#netWarn');
  if (st.netErr) setHTML(el, '<b>Không gửi được tín hiệu tìm máy</b>' + esc(' (' + st.netErr + '). Kiểm tra Firewall / quyền mạng.'));
  el.classList.toggle('hidden', !st.netErr);
  $('#privWarn').classList.add('hidden');
}

export function renderTicks() {
  drawTicks();
}
export function renderCovers() {
  const st = S.status || {};
  renderBoxLock($('#drop'), $('#dropCover'), 'drop', !!st.lockDrop, false);
  renderBoxLock($('#dropCopy'), $('#copyCover'), 'copy', !!st.lockCopy, false);
}
export function renderWatch() {
  drawWatch();
}
