// The guest page's state: what the node says of this guest, the chosen machine and
// its live deck, and what the page keeps in the browser's storage.
import { newDeck } from '../lib/deck.js';
import { createStore } from '../lib/store.js';
import { Notes } from '../views/notes.js';

export function ssGet(key) {
  try {
    return sessionStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
export function ssJSON(key, want) {
  try {
    const v = JSON.parse(ssGet(key));
    if (want === 'array' ? Array.isArray(v) : v && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch (e) {
    /* unreadable: absent */
  }
  return null;
}
export function ssSet(key, value) {
  try {
    sessionStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
  } catch (e) {
    /* a failed write is ignored */
  }
}
export function lsGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

export const MODES = ['song', 'layer', 'grid'];
// The parts of the state that views subscribe to are kept in the store; G reads and
// writes them there, so that setting one tells the views that read it. Those parts
// are replaced, never changed in place.
export const GSTORE = createStore({
  host: null,
  machines: [],
  store: [],
  jobs: new Map(),
  node: ssGet('cbtgnode') || '',
  sendOn: ssJSON('cbtgsendon', 'array'),
  // The clip view: the chosen machine's clip index (G.d), the mode, the cards
  // shown, whether the clips without a number are open, the search (trimmed, lower
  // case), and what the last guest view said of the machine and the jobs (view).
  index: null,
  mode: MODES.includes(lsGet('cbtmapMode')) ? lsGet('cbtmapMode') : 'song',
  limit: 240,
  openNone: false,
  query: '',
  view: '',
});
export const G = {
  handoff: '',
  sendTouched: ssGet('cbtgsendtouched') === '1',
  copyOff: new Set(ssJSON('cbtgcopyoff', 'array') || []),
  links: ssJSON('cbtglinks') || {},
  sig: '', // what the clip view was last drawn from
  tag: '', // the node's tag of the guest view last loaded
};
for (const key of ['host', 'machines', 'store', 'jobs', 'node', 'sendOn', 'mode', 'limit', 'openNone', 'query'])
  Object.defineProperty(G, key, { enumerable: true, get: () => GSTORE.get()[key], set: (v) => GSTORE.set({ [key]: v }) });
Object.defineProperty(G, 'd', { enumerable: true, get: () => GSTORE.get().index, set: (v) => GSTORE.set({ index: v }) });
// The chosen machine's live deck. It stays out of the store: each delta changes it
// in place and the clip view patches the cells that changed.
export const LD = { st: newDeck(''), busy: false, pauseUntil: 0, first: true };

Notes.guest = true;
Notes.nameOf = (id) => machineName(id) || id;

export function machineName(id) {
  const m = G.machines.find((x) => x.id === id) || G.store.find((x) => x.id === id);
  if (m) return m.name;
  return G.host && G.host.id === id ? G.host.name : '';
}
export function chosen() {
  return G.machines.find((m) => m.id === G.node) || null;
}
export function isHost(id) {
  return !!G.host && G.host.id === id;
}
export function ipv4Addrs() {
  return ((G.host && G.host.addrs) || []).filter((a) => a.ip && !a.ip.includes(':'));
}
