// The operator page's state: the store the views subscribe to, the rest of the
// page's state beside it, and lookups of machines by id.
import { createStore } from '../lib/store.js';
import { Notes } from '../views/notes.js';
import { setLookups } from '../views/who.js';

export function readMapMode() {
  try {
    const v = localStorage.getItem('cbtmapMode');
    return v === 'layer' || v === 'grid' || v === 'song' ? v : 'song';
  } catch (e) {
    return 'song';
  }
}

// The parts of the state that views subscribe to are kept in the store; S reads
// and writes them there, so that setting one tells the views that read it. Those
// parts are replaced, never changed in place.
export const STORE = createStore({
  status: null,
  peers: [],
  jobs: new Map(),
  expanded: new Set(),
  tab: 'send',
  songs: null,
  histQuery: '',
  logs: [],
  logQuery: '',
  logErrOnly: false,
  config: null,
  manual: [],
  remotes: [],
  // The clip map: the machine shown, its clip index, the mode chosen and the grid
  // shown for the moment instead (mapOnce), the cards shown, whether the clips
  // without a number are open, and the search (trimmed, lower case).
  mapNode: '',
  mapData: null,
  mapMode: readMapMode(),
  mapOnce: false,
  mapLimit: 400,
  mapOpenNone: false,
  mapQuery: '',
});
// The live deck (deck) stays out of the store: each delta changes it in place and
// the map patches the cells that changed, where a new deck in the store would draw
// the whole grid again at every poll.
export const S = {
  logsAfter: 0,
  deck: null,
  connected: false,
  tray: null,
};
for (const key of ['status', 'peers', 'jobs', 'expanded', 'tab', 'logs', 'config', 'manual', 'remotes', 'mapNode', 'mapData', 'mapMode', 'mapLimit', 'mapOpenNone'])
  Object.defineProperty(S, key, { enumerable: true, get: () => STORE.get()[key], set: (v) => STORE.set({ [key]: v }) });
// The page keeps the newest jobs the node keeps, and older ones only while they run.
export const JOB_KEEP = 60;
// The jobs that news came for by the stream while a state load was on its way, one
// set per load. The node may have made its answer before that news: taken whole, the
// answer would put an older state back for good, as no later message comes for an
// item that has ended.
export const STATE_LOADS = new Set();
export function noteNews(jobId) {
  for (const news of STATE_LOADS) news.add(jobId);
}
// The state answer's job, with each item that came since by the stream kept where
// the node has changed it more often (its seq).
export function newerItems(answer, held) {
  answer.states = answer.states || {};
  for (const [node, items] of Object.entries(held.states || {})) {
    const out = answer.states[node] || (answer.states[node] = []);
    (items || []).forEach((it, i) => {
      if (it && (!out[i] || (it.seq || 0) > (out[i].seq || 0))) out[i] = it;
    });
  }
  return answer;
}

function ownId() {
  return (S.status && S.status.id) || '';
}
function peerById(id) {
  return S.peers.find((p) => p.id === id) || null;
}
export function nameOfNode(id) {
  if (S.status && id === S.status.id) return S.status.name || id;
  const p = peerById(id);
  if (p && p.name) return p.name;
  for (const jv of S.jobs.values()) {
    const job = jv.job || {};
    const t = (job.targets || []).find((x) => x && x.id === id && x.name);
    if (t) return t.name;
    if (job.origin && job.origin.id === id && job.origin.name) return job.origin.name;
  }
  return String(id || '').slice(0, 6);
}
export function nodeLocked(id) {
  if (S.status && id === S.status.id) return !!S.status.locked;
  const p = peerById(id);
  return p ? !!p.locked : false;
}
setLookups({ nodeName: nameOfNode, selfId: ownId, peerOf: peerById });
Notes.nameOf = nameOfNode;

