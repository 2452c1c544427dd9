// The Resolume grid: every layer and column of a machine's deck, drawn near its
// view only.
import { thumbURL } from '../lib/calls.js';
import { cellKey } from '../lib/deck.js';
import { WAITING } from '../lib/jobs.js';
import { prefixOf } from '../lib/names.js';
import { itemPct, pctKind, phaseOf } from '../lib/progress.js';
import { slotJobs, slotLocked } from '../lib/songs.js';
import { baseName, posOf, stemOf } from '../lib/text.js';
import { $, $$ } from './dom.js';
import { cssWidth, html, keyed, nothing, render } from './lit.js';
import { PIC_WATCH, loadPic, watchPicture, watchPictures, wireNoImg } from './notes.js';
import { machineLocked } from './slots.js';
import { numBadge } from './widgets.js';

// ---- The Resolume grid ----

// A cell's progress bar. A bar that changed is drawn anew; one that did not keeps
// its element.
export function gridBar(p) {
  if (!p) return nothing;
  const it = p.item || {};
  const kind = pctKind(it.phase || 'queued');
  const [label] = phaseOf(it.phase);
  const text = kind === 'err' ? 'Lỗi' : WAITING.has(it.phase) ? label : Math.round(itemPct(it, p.file)) + '%';
  const w = (kind === 'err' || kind === 'dim' ? 100 : itemPct(it, p.file)).toFixed(0) + '%';
  const tip = ((p.file && p.file.name) || '') + ' — ' + label;
  return keyed(
    kind + '|' + w + '|' + text + '|' + tip,
    html`<div class="gbar ${kind}" title=${tip}><i ${cssWidth(w)}></i><span>${text}</span></div>`,
  );
}
// Draws one cell of the grid into its element; c is the deck cell (none or an
// empty kind for an empty cell). The cell's content sits in an inner box of its
// own size: a change in there is laid out inside that box alone, where a change of
// the grid item itself would lay out the whole grid again. Each cell names its
// own grid place, since only the cells near the view are in the page. Drawn again,
// a cell keeps its element and its picture, and only what changed is written.
export function drawCell(el, layer, clip, c, o) {
  const pos = posOf(layer, clip);
  const bar = gridBar(o.pending && o.pending[pos]);
  const mark = o.query ? (cellHit(layer, clip, c, o.query) ? ' hit' : ' miss') : '';
  const area = o.rows ? o.rows - layer + 2 + '/' + (+clip + 1) : '';
  if (area && el.style.gridArea !== area) el.style.gridArea = area;
  const set = (cls, tip, tok) => {
    if (el.className !== cls) el.className = cls;
    if (el.title !== tip) el.title = tip;
    if (tok === null) el.removeAttribute('data-t');
    else if (el.dataset.t !== tok) el.dataset.t = tok;
  };
  if (!c || !c.k) {
    set('gcell e' + mark, pos + ' — ô trống: kéo file vào để đưa clip vào ô này', null);
    render(html`<div class="gin"><span class="gpos">${pos}</span><span class="gplus">＋</span>${bar}</div>`, el);
    return el;
  }
  const locked = o.machineLocked || slotLocked(o.iv, layer, clip);
  const name = c.n || baseName(c.p) || '(clip)';
  const num = prefixOf(c.n || '') || prefixOf(stemOf(baseName(c.p || '')));
  set(
    'gcell ' + (c.k === 's' ? 's' : 'f') + (c.on ? ' on' : '') + (locked ? ' lk' : '') + mark,
    pos + ' · ' + name + (c.p ? '\n' + c.p : '') + (c.on ? '\n▶ ĐANG PHÁT' : ''),
    c.t || '',
  );
  render(
    html`<div class="gin"><img alt="" data-src=${thumbURL(o.node, layer, clip, c.p || '', c.t || '')}><span class="gpos">${pos}</span>${numBadge(num)}${
      c.on ? html`<span class="gon">▶</span>` : nothing
    }${locked ? html`<span class="glk">🔒</span>` : nothing}<span class="gname">${name}</span>${bar}</div>`,
    el,
  );
  return el;
}
function newCell(layer, clip, c, o) {
  const el = document.createElement('div');
  el.dataset.l = layer;
  el.dataset.c = clip;
  el.id = 'gc-' + layer + '-' + clip;
  return drawCell(el, layer, clip, c, o);
}
// A cell drawn again, and its picture watched when it is a new one.
function redrawCell(el, o, st) {
  const l = +el.dataset.l;
  const c = +el.dataset.c;
  drawCell(el, l, c, st.cells.get(cellKey(l, c)), o);
  const img = $('img[data-src]', el);
  if (img) watchPicture(img);
}
// The grid's size under it; written only when it changed, since a new text lays
// out the whole page again.
export function drawGridSize(el, st) {
  const text = st ? st.layers.length + ' layer × ' + st.columns.length + ' column · ' + st.cells.size + ' clip' : '';
  if (el && el.textContent !== text) el.textContent = text;
}
// A search hit: the query (trimmed, lower case) is in a filled cell's position,
// layer, name or file name.
export function cellHit(layer, clip, c, q) {
  if (!c || !c.k) return false;
  return (posOf(layer, clip) + ' l' + layer + ' ' + (c.n || '') + ' ' + baseName(c.p || '')).toLowerCase().includes(q);
}
export function gridOpts(o, el) {
  return {
    node: o.node,
    iv: o.iv || {},
    machineLocked: machineLocked(o.iv) || !!o.locked,
    pending: slotJobs(o.jobs, o.node).pending,
    rows: o.deck ? o.deck.layers.length : 0,
    query: (el && el._grid && el._grid.query) || '',
  };
}

// The grid holds only the cells in and near its view. A composition has
// thousands of cells, and every element in the page costs each frame (style,
// layout, paint, commit): with all of them drawn, a change of ten cells took
// several frames. Scrolling draws the cells that come near the view and drops
// those far from it; the grid's tracks keep its full size all the time.
// Cells are drawn to moreCols/moreRows beyond the view, and drawn again once the
// view comes within needCols/needRows of the drawn edge: a few columns at a time,
// so that scrolling draws a little often rather than much at once.
export const DGRID = { pad: 3, gap: 3, first: 112, col: 108, row: 78, moreCols: 4, moreRows: 3, needCols: 2, needRows: 1 };
function head(cls, area, content) {
  const el = document.createElement('div');
  el.className = 'ghd ' + cls;
  if (area) el.style.gridArea = area;
  render(content, el);
  return el;
}
export function gridCorner(st) {
  return head(
    'corner',
    '',
    html`<b>${st.deck || 'Deck'}</b>${
      st.live
        ? html`<span class="rt" title="Theo Resolume từng giây">● realtime</span>`
        : html`<span class="snap" title="Máy này chỉ có ảnh chụp deck lần quét gần nhất">ảnh chụp</span>`
    }`,
  );
}
export function gridCol(st, n) {
  const name = st.columns[n - 1];
  const el = head('col', '1/' + (n + 1), html`<b>${n}</b>${name && name !== 'Column ' + n ? html` <span>${name}</span>` : nothing}`);
  el.dataset.col = n;
  return el;
}
export function gridLayer(st, l) {
  const name = st.layers[l - 1];
  return head('lay', st.layers.length - l + 2 + '/1', html`<b>Layer ${l}</b>${name && name !== 'Layer ' + l ? html`<span>${name}</span>` : nothing}`);
}
export function renderDeckGrid(el, o) {
  const st = o.deck;
  const prev = $('.dgrid-scroll', el);
  const keep = prev && el._gridNode === o.node ? [prev.scrollLeft, prev.scrollTop] : null;
  const query = el._grid ? el._grid.query : '';
  if (el._grid && el._grid.ro) el._grid.ro.disconnect();
  el._grid = null;
  el._gridNode = o.node;
  el.classList.add('deckmode');
  if (!st || !st.layers.length || !st.columns.length) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = o.offline ? 'Resolume trên máy này chưa kết nối.' : 'Chưa đọc được deck Resolume.';
    el.replaceChildren(empty);
    return;
  }
  const rows = st.layers.length;
  const cols = st.columns.length;
  const scroll = document.createElement('div');
  scroll.className = 'dgrid-scroll';
  const grid = document.createElement('div');
  grid.className = 'dgrid';
  grid.style.gridTemplateColumns = DGRID.first + 'px repeat(' + cols + ',' + DGRID.col + 'px)';
  grid.style.gridTemplateRows = 'auto repeat(' + rows + ',' + DGRID.row + 'px)';
  grid.append(gridCorner(st));
  for (let l = rows; l >= 1; l--) grid.append(gridLayer(st, l));
  scroll.append(grid);
  el.replaceChildren(scroll);
  const box = $('.dgrid-scroll', el);
  const g = { box, grid: $('.dgrid', el), st, rows, cols, query, c0: 1, c1: 0, r0: 0, r1: -1, ro: null };
  el._grid = g;
  g.go = gridOpts(o, el);
  box._gridEl = el;
  g.head = $('.corner', el).offsetHeight;
  if (keep) [box.scrollLeft, box.scrollTop] = keep;
  wireNoImg(el);
  watchPictures(el, box, 200);
  drawGridWindow(el);
  box.addEventListener('scroll', () => drawGridWindow(el), { passive: true });
  if (typeof ResizeObserver === 'function') {
    g.ro = new ResizeObserver(() => drawGridWindow(el));
    g.ro.observe(box);
  }
}
// Draws the cells in and near the grid's view and drops the others. A hidden
// grid (no size yet) draws the top left corner; it is drawn again once shown.
export function drawGridWindow(el) {
  const g = el._grid;
  if (!g || !g.box.isConnected) return;
  const box = g.box;
  const w = box.clientWidth || 1400;
  const h = box.clientHeight || 900;
  if (!g.head && box.clientHeight) g.head = $('.corner', g.grid).offsetHeight;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const colAt = (x) => clamp(Math.floor((x - DGRID.pad - DGRID.first - DGRID.gap) / (DGRID.col + DGRID.gap)) + 1, 1, g.cols);
  const rowAt = (y) => clamp(Math.floor((y - DGRID.pad - g.head - DGRID.gap) / (DGRID.row + DGRID.gap)), 0, g.rows - 1);
  const [vc0, vc1] = [colAt(box.scrollLeft), colAt(box.scrollLeft + w)];
  const [vr0, vr1] = [rowAt(box.scrollTop), rowAt(box.scrollTop + h)];
  const held = (lo, hi, d0, d1, n, max) => d0 <= Math.max(1, lo - n) && Math.min(max, hi + n) <= d1;
  if (held(vc0, vc1, g.c0, g.c1, DGRID.needCols, g.cols) && held(vr0 + 1, vr1 + 1, g.r0 + 1, g.r1 + 1, DGRID.needRows, g.rows)) return;
  const c0 = Math.max(1, vc0 - DGRID.moreCols);
  const c1 = Math.min(g.cols, vc1 + DGRID.moreCols);
  const r0 = Math.max(0, vr0 - DGRID.moreRows);
  const r1 = Math.min(g.rows - 1, vr1 + DGRID.moreRows);
  for (const e of Array.from(g.grid.children)) {
    const c = +(e.dataset.c || e.dataset.col || 0);
    if (!c) continue;
    const r = e.dataset.l ? g.rows - +e.dataset.l : r0;
    if (c >= c0 && c <= c1 && r >= r0 && r <= r1) continue;
    // A picture not loaded yet is no longer watched.
    if (PIC_WATCH) for (const img of $$('img[data-src]', e)) PIC_WATCH.unobserve(img);
    e.remove();
  }
  const had = (c, r) => c >= g.c0 && c <= g.c1 && r >= g.r0 && r <= g.r1;
  const heads = document.createDocumentFragment();
  for (let c = c0; c <= c1; c++) if (c < g.c0 || c > g.c1) heads.append(gridCol(g.st, c));
  const cells = document.createDocumentFragment();
  for (let r = r0; r <= r1; r++) {
    const l = g.rows - r;
    for (let c = c0; c <= c1; c++) if (!had(c, r)) cells.append(newCell(l, c, g.st.cells.get(cellKey(l, c)), g.go));
  }
  Object.assign(g, { c0, c1, r0, r1 });
  // Column heads go before the layer heads, cells after everything.
  if (heads.childNodes.length) g.grid.insertBefore(heads, $('.ghd.lay', g.grid));
  if (!cells.childNodes.length) return;
  const imgs = $$('img[data-src]', cells);
  g.grid.append(cells);
  imgs.forEach(watchPicture);
}
// Brings a cell of a drawn grid into its view and answers its element (none
// when the page has no grid holding that cell).
export function revealGridCell(layer, clip) {
  for (const box of $$('.dgrid-scroll')) {
    const el = box._gridEl;
    const g = el && el._grid;
    if (!g || layer < 1 || layer > g.rows || clip < 1 || clip > g.cols) continue;
    const x = DGRID.pad + DGRID.first + DGRID.gap + (clip - 1) * (DGRID.col + DGRID.gap);
    const y = DGRID.pad + g.head + DGRID.gap + (g.rows - layer) * (DGRID.row + DGRID.gap);
    box.scrollLeft = x - (box.clientWidth - DGRID.col) / 2;
    box.scrollTop = y - (box.clientHeight - DGRID.row) / 2;
    drawGridWindow(el);
    return document.getElementById('gc-' + layer + '-' + clip);
  }
  return null;
}
// Cells not drawn now are drawn from the deck and these options when they come into view.
export function patchDeckGrid(el, o, changed) {
  const go = gridOpts(o, el);
  if (el._grid) el._grid.go = go;
  let n = 0;
  for (const ch of changed || []) {
    const old = document.getElementById('gc-' + ch.l + '-' + ch.c);
    if (!old || !el.contains(old)) continue;
    redrawCell(old, go, o.deck);
    n++;
  }
  return n;
}
// The bars of the cells drawn now, after news of the jobs.
export function refreshDeckBars(el, o) {
  const go = gridOpts(o, el);
  if (el._grid) el._grid.go = go;
  for (const old of $$('.gcell', el))
    if ($('.gbar', old) || go.pending[posOf(old.dataset.l, old.dataset.c)]) redrawCell(old, go, o.deck);
}
// Search marks on a grid: hits are outlined and the rest faded, on the cells
// drawn now and on those drawn later; an empty query clears the marks. With
// scroll the first hit (top layer first) is brought into view. Answers the
// number of hits.
export function markDeckSearch(el, st, q, scroll) {
  const g = el._grid;
  if (!g) return 0;
  g.query = q;
  g.go.query = q;
  for (const cell of $$('.gcell', el)) {
    const hit = !!q && cellHit(cell.dataset.l, cell.dataset.c, st && st.cells.get(cellKey(cell.dataset.l, cell.dataset.c)), q);
    cell.classList.toggle('hit', hit);
    cell.classList.toggle('miss', !!q && !hit);
  }
  if (!q || !st) return 0;
  let first = null;
  let hits = 0;
  for (let l = g.rows; l >= 1; l--) {
    for (let c = 1; c <= g.cols; c++) {
      if (!cellHit(l, c, st.cells.get(cellKey(l, c)), q)) continue;
      hits++;
      if (!first) first = [l, c];
    }
  }
  if (scroll && first) {
    const cell = revealGridCell(first[0], first[1]);
    if (cell) cell.scrollIntoView({ block: 'nearest', inline: 'center' });
  }
  return hits;
}
// Live changes for the card views; answers true when the clip list must be read again.
export function patchDeckCards(grid, o, changed, first) {
  const iv = o.iv || {};
  const slots = new Map((iv.slots || []).map((s) => [cellKey(s.layer, s.clip), s]));
  let reload = false;
  for (const ch of changed || []) {
    const key = cellKey(ch.l, ch.c);
    const c = o.deck.cells.get(key);
    const s = slots.get(key);
    if (s) s.live = !!(c && c.on);
    if (!first && c && c.k === 'f' && (!s || !c.p || c.p !== s.path || (c.n || '') !== (s.name || ''))) reload = true;
    if (!first && s && (!c || !c.k)) reload = true;
    const card = $('.card[data-l="' + ch.l + '"][data-c="' + ch.c + '"]', grid);
    if (!card) continue;
    const on = !!(c && c.on);
    card.classList.toggle('live', on);
    const badge = $('.onair', card);
    if (badge) badge.hidden = !on;
    if (c && c.k === 'f' && c.t && s && c.p === s.path && card.dataset.t !== c.t) {
      card.dataset.t = c.t;
      const img = $('.cthumb img', card);
      const src = thumbURL(o.node, ch.l, ch.c, c.p, c.t);
      if (img) {
        if (img.dataset.src) img.dataset.src = src;
        else loadPic(img, src);
      }
    }
  }
  return reload;
}
