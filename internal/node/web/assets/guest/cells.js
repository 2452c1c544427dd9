// A cell of the clip view: its menu, the files side by side, and putting a file
// into it.
import { drawClips } from './clips.js';
import { upLine } from './send.js';
import { G, LD, chosen, isHost } from './state.js';
import { linkOf } from './ticks.js';
import { thumbURL } from '../lib/calls.js';
import { cellKey, deckTok } from '../lib/deck.js';
import { bytes } from '../lib/format.js';
import { notDXV } from '../lib/movie.js';
import { prefixOf } from '../lib/names.js';
import { slotJobs, slotLocked } from '../lib/songs.js';
import { baseName, enc, posOf, stemOf } from '../lib/text.js';
import { closeModal, compareModal, confirmBox, modal, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing } from '../views/lit.js';
import { askNotDXV } from '../views/notes.js';
import { replaceSlot } from '../views/replace.js';

export function slotAt(l, c) {
  return ((G.d && G.d.slots) || []).find((s) => s.layer === l && s.clip === c) || null;
}
export function cellLocked(l, c) {
  const m = chosen();
  return !!((m && m.locked) || (G.d && G.d.locked) || slotLocked(G.d, l, c));
}
export function deckCell(l, c) {
  return LD.st.node === G.node ? LD.st.cells.get(cellKey(l, c)) : null;
}
export function cellMenu(l, c) {
  const m = chosen();
  const pos = posOf(l, c);
  const dc = deckCell(l, c);
  const s = slotAt(l, c);
  const filled = (dc && dc.k) || s;
  const path = (dc && dc.p) || (s && s.path) || '';
  const name = (dc && dc.n) || (s && s.name) || baseName(path) || '(clip)';
  const source = dc && dc.k === 's';
  let about = html`<div class="cm-name">Ô trống</div>`;
  if (filled) {
    const tok = deckTok(LD.st, G.node)(l, c, path);
    about = html`<div class="cm-name"><b>${name}</b>${(dc ? dc.on : s && s.live) ? html` <span class="onair">▶ ĐANG PHÁT</span>` : nothing}</div><div class="cm-file">${
      source ? 'nguồn / generator (không phải file)' : baseName(path)
    }</div><div class="cm-pic"><img alt="" src=${thumbURL(G.node, l, c, path, tok)}></div>`;
  }
  let replace = nothing;
  if (!source)
    replace = cellLocked(l, c)
      ? html`<button type="button" class="btn" disabled>🔒 Đang khoá</button>`
      : html`<button type="button" class="btn primary" data-cm="replace">${filled ? 'Thay file…' : 'Đưa file vào ô này…'}</button>`;
  const body = modal(
    html`<h3>${pos + ' — ' + ((m && m.name) || '')}</h3>${about}<div class="mbtns">${replace}${
      path ? html`<button type="button" class="btn" data-cm="view">Xem</button>` : nothing
    }<button type="button" class="btn" data-cm="close">Đóng</button></div><p class="hint">Mẹo: kéo file thả thẳng vào ô trên lưới để thay đúng ô đó.</p>`,
  );
  const img = $('.cm-pic img', body);
  if (img) img.addEventListener('error', () => img.remove());
  body.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-cm]');
    if (!b) return;
    closeModal();
    if (b.dataset.cm === 'replace') slotReplace(l, c, null);
    else if (b.dataset.cm === 'view') viewCell(l, c);
  });
}
export function viewCell(l, c) {
  const m = chosen();
  const s = slotAt(l, c);
  const dc = deckCell(l, c);
  const slot = s || (dc ? { layer: l, clip: c, name: dc.n, path: dc.p } : { layer: l, clip: c });
  const pos = posOf(l, c);
  const ch = slotJobs(Array.from(G.jobs.values()), G.node).changed[pos];
  const path = slot.path || (ch && ch.item.new) || '';
  const tok = deckTok(LD.st, G.node)(l, c, path);
  compareModal(G.node, pos + ' · ' + (slot.name || baseName(path)) + ' — ' + ((m && m.name) || ''), ch && ch.old, path,
    thumbURL(G.node, l, c, path, tok), ch && ch.item);
}
export async function slotReplace(l, c, file) {
  const m = chosen();
  if (!G.d || !m) return false;
  return replaceSlot(l, c, file, {
    node: G.node,
    deckCell,
    locked: (l, c, pos) => (cellLocked(l, c) ? pos + ' đang khoá — không thay được.' : ''),
    source: (pos, dc) => toast(pos + ' là nguồn / generator (“' + (dc.n || 'nguồn') + '”), không phải file — không thay.', 'warn'),
    async approve(f, pos, dc) {
      const bad = await notDXV([f]);
      if (bad.length) return { go: await askNotDXV(bad, true), approved: false };
      const s = slotAt(l, c);
      const cur = (dc && dc.p) || (s && s.path) || '';
      const filled = !!((dc && dc.k) || s);
      const live = dc ? !!dc.on : !!(s && s.live);
      const num = prefixOf(stemOf(f.name));
      const title = (filled ? 'Thay' : 'Thêm file vào') + ' ' + (num ? num + ' ' : '') + pos + ' trên ' + m.name + '?';
      const text = html`File mới: <b>${f.name}</b> (${bytes(f.size)})<br>${cur ? html`File đang dùng: <b>${baseName(cur)}</b>` : '(ô đang trống)'}${
        live ? html`<br><span class="red">Clip này ĐANG PHÁT — sẽ chờ clip tắt rồi mới thay.</span>` : nothing
      }`;
      return { go: await confirmBox(title, text, 'Thay'), approved: false };
    },
    query() {
      const link = !isHost(G.node) && linkOf(m);
      return link ? '&link=' + enc(link) : '';
    },
    line: (f) => upLine(f.name),
    sending: 'Đang gửi',
    onto: '',
    sent: (pos) => toast('Đã gửi — đang thay ' + pos + ' trên ' + m.name + '…', 'ok'),
  });
}
$('#slotGrid').addEventListener('click', (ev) => {
  const t = ev.target;
  const none = t.closest('[data-opennone]');
  if (none) {
    G.openNone = true;
    drawClips();
    return;
  }
  const cell = t.closest('.gcell');
  if (cell) {
    cellMenu(+cell.dataset.l, +cell.dataset.c);
    return;
  }
  const b = t.closest('[data-act]');
  const card = t.closest('.card');
  if (!b || !card) return;
  const l = +card.dataset.l;
  const c = +card.dataset.c;
  if (b.dataset.act === 'replace') slotReplace(l, c, null);
  else if (b.dataset.act === 'view') viewCell(l, c);
});
