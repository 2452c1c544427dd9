// The live deck model: a page-side copy of a machine's clip grid, kept from the
// full and delta views the node sends, or made from a machine's clip list.

export function newDeck(node) {
  return { node: node || '', version: 0, shape: 0, live: false, deck: '', layers: [], columns: [], cells: new Map(), ok: true };
}
export function cellKey(layer, clip) {
  return layer + ',' + clip;
}
export function sameCell(a, b) {
  return (
    !!a.on === !!b.on && (a.n || '') === (b.n || '') && (a.p || '') === (b.p || '') && (a.t || '') === (b.t || '')
  );
}
// Applies a full or delta view; tells whether the grid's shape changed and which
// cells changed (a removed cell comes back with an empty kind).
export function deckApply(st, view) {
  const v = view || {};
  const changed = [];
  let shapeChanged = false;
  st.live = !!v.live;
  if (v.full) {
    shapeChanged = st.shape !== v.shape || st.layers.length === 0;
    st.layers = Array.from(v.layers || []);
    st.columns = Array.from(v.columns || []);
    st.deck = v.deck || '';
    const cells = new Map();
    for (const c of v.cells || []) cells.set(cellKey(c.l, c.c), c);
    for (const [k, c] of cells) {
      const old = st.cells.get(k);
      if (!old || !sameCell(old, c)) changed.push(c);
    }
    for (const [k, old] of st.cells) if (!cells.has(k)) changed.push({ l: old.l, c: old.c, k: '' });
    st.cells = cells;
  } else {
    for (const c of v.cells || []) {
      if (!c.k) st.cells.delete(cellKey(c.l, c.c));
      else st.cells.set(cellKey(c.l, c.c), c);
      changed.push(c);
    }
  }
  st.version = v.version || 0;
  st.shape = v.shape;
  return { shapeChanged, changed };
}
// A grid from a machine's clip list, for a node without a live deck.
export function deckFromIndex(st, iv) {
  const slots = (iv && iv.slots) || [];
  const cells = slots.map((s) => ({ l: s.layer, c: s.clip, n: s.name, p: s.path, k: 'f', on: !!s.live }));
  let layers = (iv && iv.info && iv.info.layers) || 0;
  let cols = 0;
  for (const c of cells) {
    layers = Math.max(layers, c.l);
    cols = Math.max(cols, c.c);
  }
  const names = (n, word) => Array.from({ length: n }, (_, i) => word + ' ' + (i + 1));
  return deckApply(st, {
    full: true,
    shape: -1,
    version: 0,
    live: false,
    layers: names(layers, 'Layer'),
    columns: names(cols, 'Column'),
    cells,
  });
}
// The picture token of a machine's cell: the same token gives the same picture
// address in every view.
export function deckTok(st, node) {
  return (layer, clip, path) => {
    if (!st || st.node !== node) return '';
    const c = st.cells.get(cellKey(layer, clip));
    if (!c || !c.t) return '';
    if (path && c.p && c.p !== path) return '';
    return c.t;
  };
}
