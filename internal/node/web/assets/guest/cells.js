// A cell of the clip view: its menu, the files side by side, and putting a file
// into it.
import { upLine } from './send.js';
import { G, LD, chosen, isHost } from './state.js';
import { linkOf } from './ticks.js';
import { thumbURL } from '../lib/calls.js';
import { cellKey, deckTok } from '../lib/deck.js';
import { bytes } from '../lib/format.js';
import { notDXV } from '../lib/movie.js';
import { prefixOf } from '../lib/names.js';
import { slotJobs, slotLocked } from '../lib/songs.js';
import { baseName, enc, isolate, posOf, stemOf } from '../lib/text.js';
import { compareModal, confirmBox, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing } from '../views/lit.js';
import { askNotDXV } from '../views/notes.js';
import { replaceSlot } from '../views/replace.js';
import { cellMenuBox } from '../views/slots.js';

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
  const cell = filled && {
    name,
    playing: dc ? dc.on : s && s.live,
    source,
    file: baseName(path),
    pic: thumbURL(G.node, l, c, path, deckTok(LD.st, G.node)(l, c, path)),
  };
  const replace =
    !source &&
    (cellLocked(l, c)
      ? { text: '🔒 Đang khoá', disabled: true }
      : { cm: 'replace', text: filled ? 'Thay file…' : 'Đưa file vào ô này…', primary: true });
  cellMenuBox(pos + ' — ' + ((m && m.name) || ''), cell, [replace, path && { cm: 'view', text: 'Xem' }], (act) => {
    if (act === 'replace') slotReplace(l, c, null);
    else if (act === 'view') viewCell(l, c);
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
  // A file that is not DXV waits for the host's approval before it replaces.
  let held = false;
  return replaceSlot(l, c, file, {
    node: G.node,
    deckCell,
    locked: (l, c, pos) => (cellLocked(l, c) ? pos + ' đang khoá — không thay được.' : ''),
    source: (pos, dc) => toast(pos + ' là nguồn / generator (“' + (dc.n || 'nguồn') + '”), không phải file — không thay.', 'warn'),
    async approve(f, pos, dc) {
      const bad = await notDXV([f]);
      held = bad.length > 0;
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
    sent: (pos) =>
      toast(held ? 'Đã gửi — chờ máy chủ duyệt (bấm Áp dụng) rồi mới thay ' + pos + ' trên ' + isolate(m.name) + '.' : 'Đã gửi — đang thay ' + pos + ' trên ' + isolate(m.name) + '…', 'ok'),
  });
}
$('#slotGrid').addEventListener('click', (ev) => {
  const t = ev.target;
  const none = t.closest('[data-opennone]');
  if (none) {
    G.openNone = true;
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
