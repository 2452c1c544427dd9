// The chosen machine's clips by song, by layer or as the Resolume grid, with its
// live deck and the now-playing strip.
import { viewSig } from './live.js';
import { G, GSTORE, LD, chosen } from './state.js';
import { api } from '../lib/calls.js';
import { deckApply, deckFromIndex, newDeck } from '../lib/deck.js';
import { ago, soon } from '../lib/format.js';
import { enc, posOf } from '../lib/text.js';
import { toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';
import { drawGridSize, markDeckSearch, patchDeckCards, patchDeckGrid, refreshDeckBars, renderDeckGrid } from '../views/grid.js';
import { nothing, render } from '../views/lit.js';
import { nowPlaying, refreshSlotStatus, renderSlotGrid } from '../views/slots.js';
import { flashSlot } from '../views/widgets.js';

export let indexSeq = 0;
export let quietTimer = 0;
export function loadIndexQuiet() {
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => loadIndex(true), 1200);
}
// Loads the chosen machine's clip index into the store; the clip view draws from it.
export async function loadIndex(quiet) {
  const node = G.node;
  if (!node) return;
  const seq = ++indexSeq;
  if (!quiet) {
    // The heading names the machine being loaded, not the one shown before.
    const m = chosen();
    $('#gName').textContent = m ? m.name : '—';
    $('#mapInfo').textContent = 'đang tải…';
    $('#mapInfo').title = '';
    $('#slotGrid').innerHTML = '';
    // Nothing of the machine shown before stays beside the new name.
    render(nothing, $('#nowPlay'));
    $('#mapMore').innerHTML = '';
  }
  try {
    const iv = await api('/ui/index?node=' + enc(node));
    if (node !== G.node || seq !== indexSeq) return;
    if (LD.st.node !== node) {
      LD.st = newDeck(node);
      LD.first = true;
    }
    G.d = iv;
    // A machine just chosen gets its live deck at once, not at the next turn.
    if (LD.first) pollDeck();
  } catch (e) {
    if (node !== G.node || seq !== indexSeq || quiet) return;
    // The node's own error names addresses and ports in English: the guest reads
    // what it means, the detail stays in the tooltip.
    const m = chosen();
    const name = (m && m.name) || 'máy này';
    const info = $('#mapInfo');
    info.textContent = m && !m.online ? name + ' đang offline — chưa xem được clip của máy này.'
      : 'Chưa đọc được danh sách clip của ' + name + ' — máy đó chưa trả lời, thử chọn lại sau ít phút.';
    info.title = e.message;
    $('#slotGrid').innerHTML = '';
  }
}
export function gridOptions() {
  const m = chosen();
  return {
    grid: $('#slotGrid'),
    more: $('#mapMore'),
    node: G.node,
    iv: G.d,
    jobs: Array.from(G.jobs.values()),
    guest: true,
    mode: G.mode,
    query: G.query,
    limit: G.limit,
    openNone: G.openNone,
    emptyMsg: 'Resolume trên máy này chưa bật Webserver.',
    deck: LD.st,
    locked: !!(m && m.locked),
    offline: !!(m && !m.online) || (G.d && G.d.online === false),
  };
}
// What only the cards read: the grid draws nothing again when it changes.
const cardsOnly = (f) => (s) => (s.mode === 'grid' ? null : f(s));
const VIEW = 3;
const GRID_QUERY = 7;

// The clip view draws when what it reads changed. The live deck is not among that:
// its deltas patch the cells that changed (applyDeckChange).
export function mountClips(store) {
  store.subscribe(
    [
      (s) => s.node,
      (s) => s.index,
      (s) => s.mode,
      (s) => s.view,
      cardsOnly((s) => s.limit),
      cardsOnly((s) => s.openNone),
      cardsOnly((s) => s.query),
      (s) => (s.mode === 'grid' ? s.query : null),
    ],
    (now, was) => {
      const only = (k) => now.every((v, i) => i === k || Object.is(v, was[i]));
      // A search alone marks the grid's cells and brings the first hit into view.
      if (only(GRID_QUERY)) markSearch(true);
      // A guest view that says of the machine and the jobs what the clips were
      // drawn from: a grid of thousands of cells is no small redraw.
      else if (only(VIEW) && now[VIEW] === G.sig) drawInfo();
      else drawClips();
    },
  );
}
export function drawClips() {
  G.sig = viewSig(chosen(), G.jobs);
  const m = chosen();
  $('#gName').textContent = m ? m.name : '—';
  for (const b of $$('#modes [data-mode]')) b.classList.toggle('on', b.dataset.mode === G.mode);
  const iv = G.d;
  $('#gLocked').classList.toggle('hidden', !((m && m.locked) || (iv && iv.locked)));
  if (!iv) {
    if (!G.node) {
      $('#mapInfo').textContent = '';
      $('#slotGrid').innerHTML = '<div class="empty">Chưa có máy Resolume nào.</div>';
    }
    return;
  }
  drawInfo();
  drawNowPlaying();
  const o = gridOptions();
  if (G.mode === 'grid') {
    if (!LD.st.layers.length) deckFromIndex(LD.st, iv);
    renderDeckGrid(o.grid, o);
    markSearch(false);
    drawGridSize($('#mapMore'), LD.st);
  } else {
    renderSlotGrid(o);
  }
}
export function drawInfo() {
  const iv = G.d;
  if (!iv) return;
  const info = iv.info || {};
  $('#mapInfo').textContent = info.at
    ? (info.clips || 0) + ' clip · ' + (info.layers || 0) + ' layer · cập nhật ' + ago(info.at)
    : iv.online ? 'chưa quét' : 'Resolume chưa kết nối';
}
export function drawNowPlaying() {
  const m = chosen();
  if (!G.d) return;
  render(nowPlaying(LD.st.node === G.node ? LD.st : null, G.d, m && m.name, m && (m.self ? G.host.ver : m.ver)), $('#nowPlay'));
}
// The scan's age ("28 giây trước") moves on while nothing else changes.
setInterval(() => {
  if (document.hidden || !G.d) return;
  drawInfo();
  drawNowPlaying();
}, 5000);
// Search marks in the grid view.
export function markSearch(scroll) {
  markDeckSearch($('#slotGrid'), LD.st, G.query, scroll);
}
$('#modes').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mode]');
  if (!b) return;
  try {
    localStorage.setItem('cbtmapMode', b.dataset.mode);
  } catch (e) {
    /* ignored */
  }
  G.mode = b.dataset.mode;
});
// A search starts again from the first cards.
$('#gSearch').addEventListener('input', () => {
  GSTORE.set({ query: $('#gSearch').value.trim().toLowerCase(), limit: 240 });
});
$('#mapMore').addEventListener('click', (ev) => {
  if (!ev.target.closest('[data-more]')) return;
  G.limit += 400;
});
$('#nowPlay').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-np]');
  if (!b) return;
  const [l, c] = b.dataset.np.split(',').map(Number);
  if (!flashSlot(l, c)) toast(posOf(l, c) + ' không có trong danh sách đang hiện', 'warn');
});

// The live deck, every 1.5 s.
export async function pollDeck() {
  if (!G.node || document.hidden || LD.busy || !G.d || Date.now() < LD.pauseUntil) return;
  const node = G.node;
  if (LD.st.node !== node) LD.st = newDeck(node);
  const st = LD.st;
  LD.busy = true;
  try {
    const v = await api('/ui/deck?node=' + enc(node) + '&since=' + st.version + '&shape=' + st.shape);
    if (node !== G.node || LD.st !== st || (v && !v.full && (v.version || 0) < st.version)) return;
    // A good poll after a failed one ends the fallback to the scanned list.
    const first = !st.layers.length || st.shape === -1 || LD.first || !st.ok;
    LD.first = false;
    st.ok = true;
    const r = deckApply(st, v);
    applyDeckChange(r, first);
  } catch (e) {
    LD.pauseUntil = Date.now() + 30000;
    LD.st.ok = false;
    drawNowPlaying();
  } finally {
    LD.busy = false;
  }
}
export function applyDeckChange(r, first) {
  const grid = $('#slotGrid');
  const o = gridOptions();
  if (G.mode === 'grid') {
    if (r.shapeChanged || first || !$('.dgrid', grid)) {
      renderDeckGrid(grid, o);
      drawGridSize($('#mapMore'), LD.st);
      if (G.query) markSearch(false);
    } else patchDeckGrid(grid, o, r.changed);
  } else if (patchDeckCards(grid, o, r.changed, first)) {
    loadIndexQuiet();
  }
  if (r.changed.length || first) drawNowPlaying();
}
setInterval(pollDeck, 1500);

// Progress on the clips after job and item messages, at most every 250 ms.
export const refreshBarsSoon = soon(() => {
  const o = gridOptions();
  if (G.mode === 'grid' && $('.dgrid', o.grid)) refreshDeckBars(o.grid, o);
  else refreshSlotStatus(o);
}, 250);
