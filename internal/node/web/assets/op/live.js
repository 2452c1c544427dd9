// Tabs, and the live connection to the node: the state load and the stream of
// messages, each of which changes the store.
import { api, liveStream } from '../lib/calls.js';
import { pruneJobs, withItem, withJob } from '../lib/jobs.js';
import { readLogs } from './logs.js';
import { loadRemotes } from './machines.js';
import { openMap, reloadMap, reloadMapSoon } from './map.js';
import { keepSentTicks } from './send.js';
import { renderSettings } from './settings.js';
import { JOB_KEEP, S, STATE_LOADS, STORE, newerItems, noteNews } from './state.js';
import { $, $$ } from '../views/dom.js';
import { noteItem, primeNotes } from '../views/notes.js';
import { selfId } from '../views/who.js';

// The notice strip lives in the send view's work area, under the boxes; on the
// other tabs it floats over the page, or what it says (a refused lock, a failed
// replacement) would be hidden with the send view. It does not go into the tab's
// own flow: coming and going there, it would move the clip cards under a file
// being dragged onto one of them.
export const NOTICE_HOME = { parent: null, next: null };
export function placeNotice(t) {
  const n = $('#notice');
  if (!NOTICE_HOME.parent) {
    NOTICE_HOME.parent = n.parentNode;
    NOTICE_HOME.next = n.nextSibling;
  }
  if (t === 'send' || !$('#v-' + t)) NOTICE_HOME.parent.insertBefore(n, NOTICE_HOME.next);
  else $('#floatStatus').prepend(n);
}

export function switchTab(t) {
  S.tab = t;
  for (const b of $$('#tabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === t);
  for (const v of $$('.view')) v.classList.toggle('on', v.id === 'v-' + t);
  placeNotice(t);
  if (t === 'map') openMap();
  if (t === 'settings') renderSettings();
  if (t === 'logs') {
    S.logsAfter = 0;
    S.logs = [];
    readLogs();
  }
}

// Live connection

export const LIVE = { es: null, retry: 0 };
// Loads done so far: the first one primes the notes and does not reload the map.
export let loads = 0;

export function setConn(on) {
  S.connected = on;
  const el = $('#conn');
  el.classList.toggle('off', !on);
  el.classList.toggle('on', on);
  el.title = on ? 'Đã kết nối dịch vụ Cuebolt' : 'Mất kết nối dịch vụ Cuebolt — đang thử lại';
}

// A stream closed for good (an expired session, a node restarting behind a
// proxy) is opened again after 1.5 s; the state load meanwhile sends a 401 to the
// login page.
export const connect = liveStream(LIVE, {
  retryMs: 1500,
  opened() {
    setConn(true);
    loadState();
  },
  lost(closed) {
    setConn(false);
    if (closed) loadState();
  },
  message: (m) => onMsg(m),
});

export async function loadState() {
  let st;
  const news = new Set();
  STATE_LOADS.add(news);
  try {
    st = await api('/ui/state');
  } catch (e) {
    console.warn('state load failed', e);
    return;
  } finally {
    STATE_LOADS.delete(news);
  }
  const first = loads === 0;
  loads++;
  const held = S.jobs;
  const jobs = new Map();
  for (const jv of st.jobs || []) {
    if (!jv || !jv.job || !jv.job.id) continue;
    const id = jv.job.id;
    jobs.set(id, news.has(id) && held.has(id) ? newerItems(jv, held.get(id)) : jv);
  }
  // A job the node made after its answer.
  for (const id of news) if (!jobs.has(id) && held.has(id)) jobs.set(id, held.get(id));
  const status = st.status || null;
  const peers = st.peers || [];
  keepSentTicks(status, peers);
  // One change of the store: each view that reads any of these draws once.
  STORE.set({ config: st.config || null, manual: st.manual || [], status, peers, jobs: pruneJobs(jobs, JOB_KEEP) });
  primeNotes(Array.from(S.jobs.values()));
  loadRemotes();
  if (!first && S.tab === 'map') reloadMap(true);
}

export function onMsg(m) {
  if (!m || typeof m !== 'object') return;
  switch (m.t) {
    case 'status': {
      const was = S.status ? !!S.status.locked : null;
      const status = m.status || S.status;
      keepSentTicks(status, S.peers);
      S.status = status;
      if (S.tab === 'map' && S.mapNode === selfId() && was !== null && was !== !!S.status.locked)
        reloadMapSoon();
      break;
    }
    case 'peers':
      keepSentTicks(S.status, m.peers || []);
      STORE.set({ manual: m.manual || [], peers: m.peers || [] });
      break;
    case 'job': {
      const jv = m.job;
      if (!jv || !jv.job || !jv.job.id) return;
      S.jobs = withJob(S.jobs, jv, JOB_KEEP);
      noteNews(jv.job.id);
      for (const [node, items] of Object.entries(jv.states || {})) (items || []).forEach((it, i) => noteItem(jv, node, i, it));
      break;
    }
    case 'items': {
      let jobs = null;
      for (const e of m.items || []) {
        const held = e && (jobs || S.jobs).get(e.job);
        if (!held || !e.item || !(e.idx >= 0)) continue;
        const jv = withItem(held, e.node, e.idx, e.item);
        (jobs || (jobs = new Map(S.jobs))).set(e.job, jv);
        noteNews(e.job);
        noteItem(jv, e.node, e.idx, e.item);
        const ph = e.item.phase;
        if (S.tab === 'map' && e.node === S.mapNode && (ph === 'done' || ph === 'undone'))
          reloadMapSoon();
      }
      if (jobs) S.jobs = jobs;
      break;
    }
    case 'logs':
      if (S.tab === 'logs') readLogs();
      break;
    default:
      break;
  }
}
