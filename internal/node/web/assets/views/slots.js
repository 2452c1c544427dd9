// Clip cards and the clip list of one machine, and the strip of clips now playing.
import { thumbURL } from '../lib/calls.js';
import { cellKey, deckTok } from '../lib/deck.js';
import { ago, when } from '../lib/format.js';
import { slotRows } from '../lib/names.js';
import { layerGroups, rowMatches, slotJobs, slotLocked, songGroups } from '../lib/songs.js';
import { baseName, posOf } from '../lib/text.js';
import { closeModal, modal, oldLabel } from './dialogs.js';
import { $, $$ } from './dom.js';
import { html, nothing, render, repeat } from './lit.js';
import { watchPictures, wireNoImg } from './notes.js';
import { numBadge, pbar, phaseChip } from './widgets.js';

// ---- Clip cards and the clip list ----

export function machineLocked(iv) {
  return !!(iv && iv.locked);
}
export function slotStatus(p, guest) {
  if (!p) return nothing;
  const it = p.item || {};
  const label = guest && it.phase === 'ready' ? 'Chờ máy chủ duyệt' : '';
  const btn = (act, text) =>
    html`<button type="button" class="btn xs" data-act=${act} data-node=${p.node || ''} data-job=${p.job.job.id} data-idx=${p.idx}>${text}</button>`;
  return html`<div class="sst">${phaseChip(it.phase, label)} <span class="sfile">${(p.file && p.file.name) || ''}</span>${pbar(it, p.file)}</div>${
    it.diff ? html`<div class="warnline">${'⚠ ' + it.diff}</div>` : nothing
  }${it.msg && (it.phase === 'error' || it.phase === 'offline' || it.phase === 'noresolume') ? html`<div class="smsg">${it.msg}</div>` : nothing}${
    !guest && it.phase === 'waitlive' ? btn('force', 'Thay ngay') : nothing
  }${!guest && it.phase === 'ready' ? btn('apply', 'Áp dụng') : nothing}`;
}
// A clip card. Its status box (.sbox) is drawn apart, by refreshSlotStatus; what
// the live deck changes on it (playing, its picture) patchDeckCards of views/grid.js
// writes between two drawings, to the same values a drawing would.
export function slotCard(r, o) {
  const iv = o.iv || {};
  const pos = posOf(r.layer, r.clip);
  const locked = machineLocked(iv) || slotLocked(iv, r.layer, r.clip);
  const live = o.liveOf ? o.liveOf(r) : !!r.live;
  const tok = o.tok ? o.tok(r.layer, r.clip, r.path) : '';
  const conflict = iv.conflicts && r.pfx && iv.conflicts[r.pfx];
  const ch = o.sj.changed[pos];
  const key = 'L' + r.layer + 'C' + r.clip;
  const cl = !o.guest && slotLocked(iv, r.layer, r.clip) && (iv.lockedSlots || []).includes(key);
  return html`<div class="card${live ? ' live' : ''}${locked ? ' locked' : ''}" data-l=${r.layer} data-c=${r.clip} data-t=${tok}><div class="cthumb"><img alt="" data-src=${thumbURL(
    o.node,
    r.layer,
    r.clip,
    r.path,
    tok,
  )}></div><div class="cbody"><div class="chead">${numBadge(r.pfx)}<span class="pos">${pos}</span><span class="onair" ?hidden=${!live}>● ĐANG PHÁT</span>${
    locked ? html`<span class="lk">🔒</span>` : nothing
  }${conflict ? html`<span class="dup" title="Nhiều file khác nhau dùng số này">trùng số</span>` : nothing}</div><div class="cname">${
    r.name || baseName(r.path)
  }</div><div class="cfile">${baseName(r.path)}</div>${
    ch ? html`<div class="cchg">${'✓ Đã thay ' + when(ch.item.doneAt || ch.item.at) + ' · Trước: ' + oldLabel(ch.old)}</div>` : nothing
  }<div class="sbox" id=${'ss-' + r.layer + '-' + r.clip}></div><div class="cbtns"><button type="button" class="btn xs" data-act="replace" ?disabled=${locked}>${
    locked ? 'Đang khoá' : 'Thay file…'
  }</button><button type="button" class="btn xs" data-act="view">Xem</button>${
    o.guest
      ? nothing
      : html`${
          ch ? html`<button type="button" class="btn xs" data-act="undoslot" title="Trả lại file cũ">Hoàn tác</button>` : nothing
        }<button type="button" class="btn xs" data-lockkey=${key} data-locked=${cl ? 1 : 0} title=${cl ? 'Mở khoá ô này' : 'Khoá ô này: không cho thay file'}>${
          cl ? '🔒' : '🔓'
        }</button>`
  }</div></div></div>`;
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
  let shown = 0;
  let counted = 0;
  // The cards of a group, as many as the limit leaves.
  const cards = (list) => {
    const take = list.slice(0, Math.max(0, limit - shown));
    shown += take.length;
    return repeat(take, (r) => r.layer + ',' + r.clip, (r) => slotCard(r, cardOpts));
  };
  const out = [];
  if (!rows.length) {
    out.push(
      html`<div class="empty">${
        iv.online ? (o.query ? 'Không có clip nào khớp.' : 'Deck chưa có clip nào (hoặc chưa quét).') : o.emptyMsg || 'Resolume trên máy này chưa bật Webserver.'
      }</div>`,
    );
  } else if (o.mode === 'layer') {
    counted = rows.length;
    for (const g of layerGroups(rows)) {
      if (shown >= limit) break;
      const layer = g.rows[0].layer;
      const ll = (iv.lockedSlots || []).includes('L' + layer);
      const btns = o.guest
        ? nothing
        : html`<button type="button" class="btn xs" data-addslot=${layer} title="Đưa file vào một ô trống của layer này">＋ Ô trống…</button><button type="button" class="btn xs" data-lockkey=${
            'L' + layer
          } data-locked=${ll ? 1 : 0} title="Khoá / mở khoá cả layer">${ll ? '🔒 Layer đang khoá' : 'Khoá layer'}</button>`;
      out.push({
        key: 'L' + layer,
        view: html`<div class="grp"><div class="ghead"><b>Layer ${layer}</b>${g.title ? html` <span class="gtitle">${g.title}</span>` : nothing} <span class="gcount">${
          g.rows.length
        } clip</span>${btns}</div><div class="cards">${cards(g.rows)}</div></div>`,
      });
    }
  } else {
    const all = !!(o.query || o.openNone);
    counted = all ? rows.length : rows.filter((r) => r.song).length;
    for (const g of songGroups(rows)) {
      if (shown >= limit) break;
      if (g.key === 'none' && !all) {
        out.push({
          key: 'none-shut',
          view: html`<button type="button" class="grp-none" data-opennone="1">— ${g.title} · ${g.rows.length} clip · bấm để xem</button>`,
        });
        continue;
      }
      const song = g.key.slice(1);
      const layers = Array.from(new Set(g.rows.map((r) => r.layer))).sort((a, b) => a - b);
      const title = g.key === 'none' ? g.title : 'Bài ' + song + (g.title ? ' · ' + g.title : '');
      const rename =
        !o.guest && g.key !== 'none'
          ? html`<button type="button" class="btn xs" data-songname=${song} data-title=${g.title || ''} title="Đổi tên bài (hiện trên mọi máy và máy khách)">✎</button>`
          : nothing;
      const count = g.rows.length + ' clip' + (g.key === 'none' ? '' : ' · layer ' + layers.slice(0, 6).join(', ') + (layers.length > 6 ? '…' : ''));
      out.push({
        key: g.key,
        view: html`<div class="grp"><div class="ghead">${g.key === 'none' ? nothing : numBadge(song)}<b>${title}</b>${rename} <span class="gcount">${count}</span></div><div class="cards">${cards(
          g.rows,
        )}</div></div>`,
      });
    }
  }
  const root = cardsRoot(grid);
  render(out.length && out[0].key ? repeat(out, (g) => g.key, (g) => g.view) : out, root);
  grid.classList.remove('deckmode');
  refreshSlotStatus(o);
  wireNoImg(grid);
  watchPictures(grid, null, 300);
  if (o.more) {
    const hidden = Math.max(0, counted - shown);
    // Written by hand: the deck's grid writes its size here too.
    if (hidden > 0) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn';
      b.dataset.more = '1';
      b.textContent = 'Hiện thêm (' + hidden + ')';
      o.more.replaceChildren(b);
    } else o.more.textContent = total + ' ô clip';
  }
  return { shown, total };
}
// The cards are drawn into an element of their own in the grid, which the deck's
// grid (drawn in the same place) takes out and this puts back.
function cardsRoot(grid) {
  if (!grid._cards) grid._cards = document.createElement('div');
  if (grid.firstChild !== grid._cards || grid.childNodes.length > 1) grid.replaceChildren(grid._cards);
  return grid._cards;
}
export function refreshSlotStatus(o) {
  const sj = slotJobs(o.jobs, o.node);
  for (const box of $$('.sbox', o.grid)) {
    const [, l, c] = box.id.split('-');
    const p = sj.pending[posOf(l, c)];
    render(slotStatus(p && Object.assign({ node: o.node }, p), o.guest), box);
  }
}

// ---- Clips now playing ----

export function nowPlaying(st, iv, name, ver) {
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
  let note = '';
  if (!deckOK) {
    note = '⚠ ' + (name || 'Máy này') + (ver ? ' chạy Cuebolt ' + ver : ' chạy Cuebolt bản cũ') + ' — chỉ thấy ảnh chụp lúc quét' +
      (info.at ? ' (' + ago(info.at) + ')' : '') + ', không thấy clip đang phát ngay. Cài Cuebolt mới trên máy đó (sau show) để xem realtime.';
  } else if (!live) {
    note = (iv && iv.online === false ? 'Resolume chưa kết nối' : 'Chưa theo dõi realtime (Resolume cũ hơn 7.8 hoặc đã tắt trong Cài đặt)') +
      (info.at ? ' — theo lần quét ' + ago(info.at) : '');
  }
  return html`<span class="nph${live ? ' live' : ''}">${live ? '● ĐANG PHÁT' : 'Đang phát'}</span>${
    playing.length ? nothing : html`<span class="npnone">${live ? 'không có clip nào đang phát' : '—'}</span>`
  }${playing.slice(0, 24).map(
    (p) => html`<button type="button" class="npchip${p.src ? ' src' : ''}" data-np=${p.l + ',' + p.c}><b>${posOf(p.l, p.c)}</b> ${p.name}</button>`,
  )}${playing.length > 24 ? html`<span class="npmore">+${playing.length - 24}</span>` : nothing}${note ? html`<div class="npnote">${note}</div>` : nothing}`;
}

// The menu of one clip cell, alike on both pages: what the cell holds (`cell`:
// null when empty, else its name, whether it plays, its file or that it is a
// source, and its picture), the page's own buttons (each { cm, text, primary,
// disabled }; a falsy one is left out) and a button to close. A click on a button
// closes the menu and hands its `cm` to `act`.
export function cellMenuBox(title, cell, buttons, act) {
  const about = cell
    ? html`<div class="cm-name"><b>${cell.name}</b>${cell.playing ? html` <span class="livechip">▶ ĐANG PHÁT</span>` : nothing}</div><div class="cm-file">${
        cell.source ? 'nguồn / generator (không phải file)' : cell.file
      }</div><div class="cm-pic"><img alt="" src=${cell.pic}></div>`
    : html`<div class="cm-name">Ô trống</div>`;
  const button = (b) =>
    html`<button type="button" class=${b.primary ? 'btn primary' : 'btn'} data-cm=${b.cm || nothing} ?disabled=${!!b.disabled}>${b.text}</button>`;
  const body = modal(
    html`<h3>${title}</h3>${about}<div class="mbtns">${buttons.filter(Boolean).map(button)}${button({
      cm: 'close',
      text: 'Đóng',
    })}</div><p class="hint">Mẹo: kéo file thả thẳng vào ô trên lưới để thay đúng ô đó.</p>`,
  );
  if (!body) return;
  const img = $('.cm-pic img', body);
  if (img) img.addEventListener('error', () => img.remove());
  body.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-cm]');
    if (!b) return;
    closeModal();
    act(b.dataset.cm);
  });
}
