// The clip map: one machine's clips by song, by layer or as the Resolume grid,
// with the live deck and the now-playing strip.
import { api } from '../lib/calls.js';
import { cellKey, deckApply, deckFromIndex, newDeck } from '../lib/deck.js';
import { ago, soon } from '../lib/format.js';
import { enc } from '../lib/text.js';
import { switchTab } from './live.js';
import { S, STORE, nodeLocked } from './state.js';
import { toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';
import { drawGridSize, markDeckSearch, patchDeckCards, patchDeckGrid, refreshDeckBars, renderDeckGrid } from '../views/grid.js';
import { html, nothing, render, repeat } from '../views/lit.js';
import { nowPlaying, refreshSlotStatus, renderSlotGrid } from '../views/slots.js';
import { nodeName } from '../views/who.js';
import { flashSlot } from '../views/widgets.js';

export const MAP = {
  seq: 0, // index loads asked so far: only the latest answer is drawn
  reload: 0, // debounced index reload
  tick: 0, // the one pending deck tick
  busy: false, // a deck poll is in flight
  failedAt: 0, // when the shown machine's deck last failed
  fromIndex: null, // the index the fallback deck was built from
  opening: 0,
  trySeq: 0,
};

// This machine first, then every online peer that has a Resolume.
export function mapMachines() {
  const st = S.status;
  if (!st) return [];
  const out = [{ id: st.id, name: st.name || '', label: (st.name || '') + ' (máy này)', self: true }];
  for (const p of S.peers)
    if (p.online && p.res !== 'none') out.push({ id: p.id, name: p.name || '', label: p.name || String(p.id).slice(0, 6), ver: p.ver || '' });
  return out;
}
// The mode shown: the grid for the moment (a playing clip shown from its chip),
// else the one chosen.
export function shownMode(s) {
  return s.mapOnce ? 'grid' : s.mapMode;
}
export function mapMode() {
  return shownMode(STORE.get());
}
export function mapQuery() {
  return STORE.get().mapQuery;
}
export function mapOpts() {
  const iv = S.mapData || {};
  return {
    grid: $('#slotGrid'),
    more: $('#mapMore'),
    node: S.mapNode,
    iv,
    jobs: Array.from(S.jobs.values()),
    guest: false,
    mode: mapMode(),
    query: mapQuery(),
    limit: S.mapLimit,
    openNone: S.mapOpenNone,
    deck: S.deck,
    locked: nodeLocked(S.mapNode),
    offline: iv.online === false,
  };
}
export function gridDrawn() {
  const el = $('#slotGrid');
  return !!$('.dgrid', el) && el._gridNode === S.mapNode;
}
export function deckCell(l, c) {
  return S.deck && S.deck.node === S.mapNode ? S.deck.cells.get(cellKey(l, c)) || null : null;
}
export function indexSlot(l, c) {
  return ((S.mapData && S.mapData.slots) || []).find((s) => s.layer === l && s.clip === c) || null;
}
// The slot at a position: the index's, else one made from the deck cell, else an empty one.
export function findSlot(l, c) {
  const s = indexSlot(l, c);
  if (s) return s;
  const dc = deckCell(l, c);
  if (dc && dc.k) return { layer: l, clip: c, name: dc.n || '', path: dc.p || '', live: !!dc.on };
  return { layer: l, clip: c, name: '', path: '', live: false };
}

// What only the cards read: the grid draws nothing again when it changes.
const cardsOnly = (f) => (s) => (shownMode(s) === 'grid' ? null : f(s));
const GRID_QUERY = 7;

// The map draws when what it reads changed. The live deck is not among that: its
// deltas patch the cells that changed (applyDeck), and the whole grid is drawn
// again only for another machine, index, mode or song names.
export function mountMap(store) {
  // The machine and mode buttons, once the map is open.
  store.subscribe([(s) => s.tab === 'map', (s) => !!s.status, (s) => s.peers, (s) => s.mapNode, shownMode], () => {
    if (S.tab === 'map') renderMapNodes();
  });
  store.subscribe(
    [
      (s) => s.mapNode,
      (s) => s.mapData,
      shownMode,
      (s) => s.songs,
      cardsOnly((s) => s.mapLimit),
      cardsOnly((s) => s.mapOpenNone),
      cardsOnly((s) => s.mapQuery),
      (s) => (shownMode(s) === 'grid' ? s.mapQuery : null),
    ],
    (now, was) => {
      // A search alone marks the cells of a drawn grid and brings the first hit
      // into view; the grid itself stays.
      if (now.every((v, i) => i === GRID_QUERY || Object.is(v, was[i])) && gridDrawn())
        markDeckSearch($('#slotGrid'), S.deck, now[GRID_QUERY], true);
      else renderMap();
    },
  );
  // Progress on the clips follows the jobs. A job can arrive with its items past
  // their first step (a file already waiting for "Áp dụng"): the cards show them
  // as item messages would.
  store.subscribe((s) => s.jobs, () => {
    if (S.tab === 'map') refreshMapBarsSoon();
  });
}
export function renderMapNodes() {
  const list = mapMachines();
  if (!list.length) return;
  if (!list.some((m) => m.id === S.mapNode)) {
    // The machine shown went away: show this one instead. Either change of the
    // machine draws the buttons again.
    if (S.mapNode) showMapNode(list[0].id);
    else S.mapNode = list[0].id;
    return;
  }
  render(
    repeat(
      list,
      (m) => m.id,
      (m) => html`<button type="button" class="btn sm${m.id === S.mapNode ? ' on' : ''}" data-mapnode=${m.id}>${nodeLocked(m.id) ? '🔒 ' : ''}${m.label}</button>`,
    ),
    $('#mapNodes'),
  );
  for (const b of $$('#mapMode [data-mode]')) b.classList.toggle('on', b.dataset.mode === mapMode());
}

// Shows a machine on the map (also "Xem clip" of a machine card).
export function showMapNode(id) {
  S.deck = null;
  MAP.failedAt = 0;
  MAP.fromIndex = null;
  STORE.set({ mapNode: id, mapData: null, mapOpenNone: false, mapOnce: false });
  if (S.tab !== 'map') switchTab('map');
  else openMap();
}

export function openMap() {
  clearTimeout(MAP.opening);
  if (S.tab !== 'map') return;
  if (!S.status) {
    MAP.opening = setTimeout(openMap, 300);
    return;
  }
  reloadMap(false);
  deckTick();
}

// Loads the shown machine's clip index; keep: a quiet reload that keeps the
// number of cards shown.
export async function reloadMap(keep) {
  const node = S.mapNode;
  if (!node) return;
  const seq = ++MAP.seq;
  if (!keep) mapInfo('đang tải…');
  let iv;
  try {
    iv = await api('/ui/index?node=' + enc(node));
  } catch (e) {
    if (node !== S.mapNode || seq !== MAP.seq) return;
    mapInfo(html`<span class="red">${e.message}</span>`);
    $('#slotGrid').innerHTML = '';
    $('#mapMore').textContent = '';
    return;
  }
  if (node !== S.mapNode || seq !== MAP.seq) return;
  STORE.set(keep ? { mapData: iv || {} } : { mapData: iv || {}, mapLimit: 240 });
}
export function reloadMapSoon() {
  clearTimeout(MAP.reload);
  MAP.reload = setTimeout(() => {
    if (S.tab === 'map') reloadMap(true);
  }, 600);
}

// The line above the clips: a drawing or a text.
function mapInfo(content) {
  render(content, $('#mapInfo'));
}
export function drawMapInfo() {
  const iv = S.mapData || {};
  const info = iv.info || {};
  if (info.at) {
    const dup = Object.keys(iv.conflicts || {}).length;
    mapInfo(
      html`${(info.layers || 0) + ' layer · ' + (info.clips || 0) + ' clip · quét ' + ago(info.at)}${
        dup ? html`<span class="acc">${' · ' + dup + ' số bị trùng'}</span>` : nothing
      }`,
    );
  } else mapInfo(iv.online ? 'chưa quét' : 'Resolume chưa kết nối');
  const b = $('#mapLock');
  b.textContent = iv.locked ? '🔒 Máy này đang khoá' : 'Khoá thay file máy này';
  b.classList.toggle('on', !!iv.locked);
}
export function drawNowPlaying() {
  const m = mapMachines().find((x) => x.id === S.mapNode);
  const deck = S.deck && S.deck.node === S.mapNode ? S.deck : null;
  render(nowPlaying(deck, S.mapData, m ? m.name : nodeName(S.mapNode), m && !m.self ? m.ver : undefined), $('#nowPlay'));
}
export function drawGridMore() {
  drawGridSize($('#mapMore'), S.deck);
}

// The clips of the machine shown; none while its index loads. A map not in view
// is drawn when it opens, from the index it loads then.
export function renderMap() {
  if (!S.mapData) {
    $('#slotGrid').innerHTML = '';
    render(nothing, $('#nowPlay'));
    $('#mapMore').textContent = '';
    return;
  }
  if (S.tab !== 'map') return;
  drawMapInfo();
  if (mapMode() === 'grid') {
    if (!S.deck || S.deck.node !== S.mapNode) S.deck = newDeck(S.mapNode);
    if (!S.deck.layers.length) deckFromIndex(S.deck, S.mapData);
    drawNowPlaying();
    const o = mapOpts();
    renderDeckGrid(o.grid, o);
    if (o.query) markDeckSearch(o.grid, S.deck, o.query, false);
    drawGridMore();
  } else {
    drawNowPlaying();
    renderSlotGrid(mapOpts());
  }
}

// The live deck: one poll in flight, one tick pending, a tick a second while the
// map is open (1.5 s while the page is hidden). After a failure the grid comes
// from the clip index and the machine is asked again after 30 s.
export async function deckTick() {
  clearTimeout(MAP.tick);
  MAP.tick = 0;
  if (S.tab !== 'map' || !S.mapNode) return;
  if (document.hidden) {
    MAP.tick = setTimeout(deckTick, 1500);
    return;
  }
  if (MAP.busy) return;
  const node = S.mapNode;
  if (!S.deck || S.deck.node !== node) S.deck = newDeck(node);
  const st = S.deck;
  let next = 1000;
  if (!st.ok && Date.now() - MAP.failedAt < 30000) {
    deckFallback(st);
  } else {
    MAP.busy = true;
    let v;
    let failed = false;
    try {
      v = await api('/ui/deck?node=' + enc(node) + '&since=' + st.version + '&shape=' + st.shape);
    } catch (e) {
      failed = true;
    }
    MAP.busy = false;
    if (S.deck !== st || S.mapNode !== node) {
      // Another machine was chosen meanwhile: its first poll goes at once.
      next = 0;
    } else if (failed) {
      st.ok = false;
      MAP.failedAt = Date.now();
      deckFallback(st);
    } else if (v && v.full && !(v.layers || []).length) {
      // A deck the machine has not read yet: the grid from its clip index meanwhile.
      const wasOK = st.ok;
      st.ok = true;
      st.live = !!v.live;
      if (!wasOK) drawNowPlaying();
      deckFallback(st);
    } else {
      const first = !st.layers.length || st.shape === -1 || !st.ok;
      st.ok = true;
      MAP.fromIndex = null;
      applyDeck(deckApply(st, v || {}), first);
    }
  }
  if (S.tab === 'map') {
    clearTimeout(MAP.tick);
    MAP.tick = setTimeout(deckTick, next);
  }
}
// A machine without a readable deck: its grid from the clip index held, drawn
// once per index.
export function deckFallback(st) {
  if (!S.mapData || MAP.fromIndex === S.mapData) return;
  MAP.fromIndex = S.mapData;
  applyDeck(deckFromIndex(st, S.mapData), true);
}
export function applyDeck(r, first) {
  if (!S.mapData) return;
  if (r.changed.length || r.shapeChanged || first) drawNowPlaying();
  const o = mapOpts();
  if (mapMode() === 'grid') {
    if (r.shapeChanged || first || !gridDrawn()) {
      renderDeckGrid(o.grid, o);
      if (o.query) markDeckSearch(o.grid, S.deck, o.query, false);
    } else patchDeckGrid(o.grid, o, r.changed);
    drawGridMore();
  } else if (patchDeckCards(o.grid, o, r.changed, first)) reloadMapSoon();
}

// Progress on the clips after job and item messages, at most every 200 ms.
export const refreshMapBarsSoon = soon(() => {
  if (S.tab !== 'map' || !S.mapData) return;
  const o = mapOpts();
  if (mapMode() === 'grid') {
    if (gridDrawn()) refreshDeckBars(o.grid, o);
  } else refreshSlotStatus(o);
}, 200);

export function setMapMode(mode) {
  try {
    localStorage.setItem('cbtmapMode', mode);
  } catch (e) {
    // Not stored: the page keeps the mode until it is reloaded.
  }
  STORE.set({ mapMode: mode, mapOnce: false });
}

// A search starts again from the first cards.
export function onMapSearch() {
  STORE.set({ mapQuery: $('#mapSearch').value.trim().toLowerCase(), mapLimit: 240 });
}

export function onNowPlaying(ev) {
  const b = ev.target.closest('[data-np]');
  if (!b) return;
  const [l, c] = b.dataset.np.split(',').map(Number);
  if (flashSlot(l, c) || mapMode() === 'grid') return;
  // Folded away or beyond the cards shown: the grid has every cell.
  STORE.set({ mapOnce: true });
  setTimeout(() => flashSlot(l, c), 50);
}

export async function mapRescan() {
  const node = S.mapNode;
  if (!node) return;
  try {
    await api('/ui/rescan', { json: { node } });
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
  if (node !== S.mapNode) return;
  mapInfo('đang quét…');
  setTimeout(() => {
    if (S.tab === 'map' && node === S.mapNode) reloadMap(true);
  }, 2500);
}
