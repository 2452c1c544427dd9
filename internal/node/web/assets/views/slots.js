// Clip cards and the clip list of one machine, and the strip of clips now playing.
import { thumbURL } from '../lib/calls.js';
import { cellKey, deckTok } from '../lib/deck.js';
import { ago, when } from '../lib/format.js';
import { slotRows } from '../lib/names.js';
import { pbarHTML } from '../lib/progress.js';
import { fillHTML } from '../lib/sized.js';
import { layerGroups, rowMatches, slotJobs, slotLocked, songGroups } from '../lib/songs.js';
import { baseName, esc, posOf } from '../lib/text.js';
import { oldLabel } from './dialogs.js';
import { $$ } from './dom.js';
import { watchPictures, wireNoImg } from './notes.js';
import { numBadgeHTML, phaseChipHTML } from './widgets.js';

// ---- Clip cards and the clip list ----

export function machineLocked(iv) {
  return !!(iv && iv.locked);
}
export function slotStatus(p, guest) {
  if (!p) return '';
  const it = p.item || {};
  const label = guest && it.phase === 'ready' ? 'Chờ máy chủ duyệt' : '';
  let html = '<div class="sst">' + phaseChipHTML(it.phase, label) + ' <span class="sfile">' + esc((p.file && p.file.name) || '') + '</span>' +
    pbarHTML(it, p.file) + '</div>';
  if (it.diff) html += '<div class="warnline">' + esc('⚠ ' + it.diff) + '</div>';
  if (it.msg && (it.phase === 'error' || it.phase === 'offline' || it.phase === 'noresolume'))
    html += '<div class="smsg">' + esc(it.msg) + '</div>';
  if (!guest) {
    const ids = ' data-node="' + esc(p.node || '') + '" data-job="' + esc(p.job.job.id) + '" data-idx="' + p.idx + '"';
    if (it.phase === 'waitlive') html += '<button type="button" class="btn xs" data-act="force"' + ids + '>Thay ngay</button>';
    if (it.phase === 'ready') html += '<button type="button" class="btn xs" data-act="apply"' + ids + '>Áp dụng</button>';
  }
  return html;
}
export function slotCard(r, o) {
  const iv = o.iv || {};
  const pos = posOf(r.layer, r.clip);
  const locked = machineLocked(iv) || slotLocked(iv, r.layer, r.clip);
  const live = o.liveOf ? o.liveOf(r) : !!r.live;
  const tok = o.tok ? o.tok(r.layer, r.clip, r.path) : '';
  const conflict = iv.conflicts && r.pfx && iv.conflicts[r.pfx];
  const ch = o.sj.changed[pos];
  const pend = o.sj.pending[pos];
  let h =
    '<div class="card' + (live ? ' live' : '') + (locked ? ' locked' : '') + '" data-l="' + r.layer + '" data-c="' + r.clip +
    '" data-t="' + esc(tok) + '"><div class="cthumb"><img alt="" data-src="' + esc(thumbURL(o.node, r.layer, r.clip, r.path, tok)) +
    '"></div><div class="cbody"><div class="chead">' + numBadgeHTML(r.pfx) + '<span class="pos">' + esc(pos) + '</span>' +
    (live ? '<span class="onair">● ĐANG PHÁT</span>' : '') + (locked ? '<span class="lk">🔒</span>' : '') +
    (conflict ? '<span class="dup" title="Nhiều file khác nhau dùng số này">trùng số</span>' : '') + '</div>' +
    '<div class="cname">' + esc(r.name || baseName(r.path)) + '</div><div class="cfile">' + esc(baseName(r.path)) + '</div>';
  if (ch) h += '<div class="cchg">' + esc('✓ Đã thay ' + when(ch.item.doneAt || ch.item.at) + ' · Trước: ' + oldLabel(ch.old)) + '</div>';
  h += '<div class="sbox" id="ss-' + r.layer + '-' + r.clip + '">' + slotStatus(pend && Object.assign({ node: o.node }, pend), o.guest) + '</div>';
  h += '<div class="cbtns"><button type="button" class="btn xs" data-act="replace"' + (locked ? ' disabled>Đang khoá' : '>Thay file…') +
    '</button><button type="button" class="btn xs" data-act="view">Xem</button>';
  if (!o.guest) {
    if (ch) h += '<button type="button" class="btn xs" data-act="undoslot" title="Trả lại file cũ">Hoàn tác</button>';
    const cl = slotLocked(iv, r.layer, r.clip) && (iv.lockedSlots || []).includes('L' + r.layer + 'C' + r.clip);
    h += '<button type="button" class="btn xs" data-lockkey="L' + r.layer + 'C' + r.clip + '" data-locked="' + (cl ? 1 : 0) + '" title="' +
      (cl ? 'Mở khoá ô này' : 'Khoá ô này: không cho thay file') + '">' + (cl ? '🔒' : '🔓') + '</button>';
  }
  return h + '</div></div></div>';
}
export function deckUsable(o) {
  const d = o.deck;
  return !!(d && d.node === o.node && d.ok && d.layers.length);
}
export function renderSlotGrid(o) {
  const grid = o.grid;
  const iv = o.iv || {};
  const limit = o.limit || 400;
  const sj = slotJobs(o.jobs, o.node);
  const useDeck = deckUsable(o);
  const cardOpts = {
    node: o.node,
    iv,
    sj,
    guest: o.guest,
    tok: useDeck ? deckTok(o.deck, o.node) : null,
    liveOf: useDeck ? (r) => { const c = o.deck.cells.get(cellKey(r.layer, r.clip)); return !!(c && c.on); } : null,
  };
  let rows = slotRows(iv.slots || []);
  const total = rows.length;
  if (o.query) rows = rows.filter((r) => rowMatches(r, o.query));
  let html = '';
  let shown = 0;
  let counted = 0;
  if (!rows.length) {
    html = '<div class="empty">' + esc(iv.online ? (o.query ? 'Không có clip nào khớp.' : 'Deck chưa có clip nào (hoặc chưa quét).')
      : o.emptyMsg || 'Resolume trên máy này chưa bật Webserver.') + '</div>';
  } else if (o.mode === 'layer') {
    counted = rows.length;
    for (const g of layerGroups(rows)) {
      if (shown >= limit) break;
      const layer = g.rows[0].layer;
      html += '<div class="grp"><div class="ghead"><b>Layer ' + layer + '</b>' + (g.title ? ' <span class="gtitle">' + esc(g.title) + '</span>' : '') +
        ' <span class="gcount">' + g.rows.length + ' clip</span>';
      if (!o.guest) {
        const ll = (iv.lockedSlots || []).includes('L' + layer);
        html += '<button type="button" class="btn xs" data-addslot="' + layer + '" title="Đưa file vào một ô trống của layer này">＋ Ô trống…</button>' +
          '<button type="button" class="btn xs" data-lockkey="L' + layer + '" data-locked="' + (ll ? 1 : 0) + '" title="Khoá / mở khoá cả layer">' +
          (ll ? '🔒 Layer đang khoá' : 'Khoá layer') + '</button>';
      }
      html += '</div><div class="cards">';
      for (const r of g.rows) {
        if (shown >= limit) break;
        html += slotCard(r, cardOpts);
        shown++;
      }
      html += '</div></div>';
    }
  } else {
    const all = !!(o.query || o.openNone);
    counted = all ? rows.length : rows.filter((r) => r.song).length;
    for (const g of songGroups(rows)) {
      if (shown >= limit) break;
      if (g.key === 'none' && !all) {
        html += '<button type="button" class="grp-none" data-opennone="1">— ' + esc(g.title) + ' · ' + g.rows.length + ' clip · bấm để xem</button>';
        continue;
      }
      const song = g.key.slice(1);
      const layers = Array.from(new Set(g.rows.map((r) => r.layer))).sort((a, b) => a - b);
      const title = g.key === 'none' ? g.title : 'Bài ' + song + (g.title ? ' · ' + g.title : '');
      html += '<div class="grp"><div class="ghead">' + (g.key === 'none' ? '' : numBadgeHTML(song)) + '<b>' + esc(title) + '</b>';
      if (!o.guest && g.key !== 'none')
        html += '<button type="button" class="btn xs" data-songname="' + esc(song) + '" data-title="' + esc(g.title || '') +
          '" title="Đổi tên bài (hiện trên mọi máy và máy khách)">✎</button>';
      html += ' <span class="gcount">' + g.rows.length + ' clip' + (g.key === 'none' ? '' : ' · layer ' + layers.slice(0, 6).join(', ') +
        (layers.length > 6 ? '…' : '')) + '</span></div><div class="cards">';
      for (const r of g.rows) {
        if (shown >= limit) break;
        html += slotCard(r, cardOpts);
        shown++;
      }
      html += '</div></div>';
    }
  }
  fillHTML(grid, html);
  grid.classList.remove('deckmode');
  wireNoImg(grid);
  watchPictures(grid, null, 300);
  if (o.more) {
    const hidden = Math.max(0, counted - shown);
    o.more.innerHTML = hidden > 0 ? '<button type="button" class="btn" data-more="1">Hiện thêm (' + hidden + ')</button>' : esc(total + ' ô clip');
  }
  return { shown, total };
}
export function refreshSlotStatus(o) {
  const sj = slotJobs(o.jobs, o.node);
  for (const box of $$('.sbox', o.grid)) {
    const [, l, c] = box.id.split('-');
    const p = sj.pending[posOf(l, c)];
    const html = slotStatus(p && Object.assign({ node: o.node }, p), o.guest);
    if (box._html === undefined) box._html = box.innerHTML;
    if (box._html !== html) {
      box._html = html;
      fillHTML(box, html);
    }
  }
}

// ---- Clips now playing ----

export function nowPlayingHTML(st, iv, name, ver) {
  const deckOK = !!(st && st.ok);
  const live = deckOK && st.live;
  let playing = [];
  if (st && st.ok && st.layers.length) {
    for (const c of st.cells.values())
      if (c.on) playing.push({ l: c.l, c: c.c, name: c.n || baseName(c.p) || '(clip)', src: c.k === 's' });
  } else {
    for (const s of (iv && iv.slots) || [])
      if (s.live) playing.push({ l: s.layer, c: s.clip, name: s.name || baseName(s.path) || '(clip)', src: false });
  }
  playing.sort((a, b) => b.l - a.l || a.c - b.c);
  const info = (iv && iv.info) || {};
  let h = '<span class="nph' + (live ? ' live' : '') + '">' + (live ? '● ĐANG PHÁT' : 'Đang phát') + '</span>';
  if (!playing.length) h += '<span class="npnone">' + (live ? 'không có clip nào đang phát' : '—') + '</span>';
  for (const p of playing.slice(0, 24))
    h += '<button type="button" class="npchip' + (p.src ? ' src' : '') + '" data-np="' + p.l + ',' + p.c + '"><b>' + esc(posOf(p.l, p.c)) +
      '</b> ' + esc(p.name) + '</button>';
  if (playing.length > 24) h += '<span class="npmore">+' + (playing.length - 24) + '</span>';
  let note = '';
  if (!deckOK) {
    note = '⚠ ' + (name || 'Máy này') + (ver ? ' chạy Cuebolt ' + ver : ' chạy Cuebolt bản cũ') + ' — chỉ thấy ảnh chụp lúc quét' +
      (info.at ? ' (' + ago(info.at) + ')' : '') + ', không thấy clip đang phát ngay. Cài Cuebolt mới trên máy đó (sau show) để xem realtime.';
  } else if (!live) {
    note = (iv && iv.online === false ? 'Resolume chưa kết nối' : 'Chưa theo dõi realtime (Resolume cũ hơn 7.8 hoặc đã tắt trong Cài đặt)') +
      (info.at ? ' — theo lần quét ' + ago(info.at) : '');
  }
  if (note) h += '<div class="npnote">' + esc(note) + '</div>';
  return h;
}
