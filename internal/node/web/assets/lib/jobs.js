// Jobs as the pages hold them (a job view: { job, states: { node: [item] }, mine }):
// what a job's items add up to, the page's rules for which jobs it keeps, the
// replacement history, and new job views made from stream messages. A job view is
// never changed in place: a change makes a new one, so that the views drawing it
// see the change by identity.

// Phases after which an item moves no more, and those that wait for someone.
export const TERMINAL = new Set(['skip', 'same', 'done', 'error', 'cancelled', 'undone', 'saved']);
export const WAITING = new Set(['ready', 'choose', 'waitlive', 'noresolume', 'offline', 'locked']);
const DONE_PH = new Set(['done', 'same', 'saved']);
const SKIP_PH = new Set(['skip', 'cancelled', 'undone']);

export function targetIds(job) {
  return ((job && job.targets) || []).map((t) => (t && typeof t === 'object' ? t.id : t));
}
export function itemAt(jv, node, idx) {
  const list = jv.states && jv.states[node];
  return (list && list[idx]) || null;
}

// Whether an item is on its way on a machine that went offline: it moves no more
// until the machine is back, and what it last told of its speed is old news. Its
// node keeps the phase it last reported; the pages show it as waiting for the
// machine. offline(node) tells whether a machine is known to be offline.
export function awayItem(it, node, offline) {
  return !!(it && it.phase && !TERMINAL.has(it.phase) && !WAITING.has(it.phase) && offline && offline(node));
}

// How many items of the job are done, failed, waiting, skipped or running, and
// which of the job's commands apply; an item of a machine that went offline
// (offline(node), optional) waits.
export function counts(jv, offline) {
  const c = { done: 0, err: 0, wait: 0, skip: 0, run: 0, undo: false, ready: false, active: false };
  const job = jv.job || {};
  for (const node of targetIds(job))
    (job.files || []).forEach((f, i) => {
      const it = itemAt(jv, node, i);
      const ph = it && it.phase;
      if (DONE_PH.has(ph)) c.done++;
      else if (ph === 'error') c.err++;
      else if (WAITING.has(ph) || awayItem(it, node, offline)) c.wait++;
      else if (SKIP_PH.has(ph)) c.skip++;
      else c.run++;
      if (ph === 'done') c.undo = true;
      if (ph === 'ready') c.ready = true;
      if (ph && !TERMINAL.has(ph)) c.active = true;
    });
  return c;
}

// Newest first.
export function sortedJobs(jobs) {
  return Array.from(jobs.values()).sort((a, b) => (b.job.created || 0) - (a.job.created || 0));
}

// A job still moves while any of its items does (or it has none yet).
export function jobActive(jv) {
  const lists = Object.values(jv.states || {});
  if (!lists.length) return true;
  return lists.some((items) => (items || []).some((it) => !it || !TERMINAL.has(it.phase)));
}

// The page keeps the jobs the node keeps: the newest `keep`, and older ones only
// while they still run and the list holds no more than twice as many. Returns
// jobs itself when nothing goes, else a new map without the jobs let go.
export function pruneJobs(jobs, keep) {
  if (jobs.size <= keep) return jobs;
  const out = letGo(new Map(jobs), keep);
  return out.size === jobs.size ? jobs : out;
}

// The jobs with jv put in (a new job, or news of one held) and then pruned as
// pruneJobs does, in one new map: a job message comes many times a second on a
// page that may hold 120 jobs. The map given is left as it was.
export function withJob(jobs, jv, keep) {
  const out = new Map(jobs).set(jv.job.id, jv);
  return out.size <= keep ? out : letGo(out, keep);
}

// Takes the jobs let go out of out itself.
function letGo(out, keep) {
  const old = Array.from(out.values()).sort((a, b) => (a.job.created || 0) - (b.job.created || 0));
  for (const jv of old) {
    if (out.size <= keep) break;
    if (jobActive(jv) && out.size <= 2 * keep) continue;
    out.delete(jv.job.id);
  }
  return out;
}

// The job view with one item replaced: its other items, and the lists of its
// other machines, are shared with the one before.
export function withItem(jv, node, idx, item) {
  const states = Object.assign({}, jv.states);
  const list = (states[node] || []).slice();
  list[idx] = item;
  states[node] = list;
  return Object.assign({}, jv, { states });
}

// Every replacement (an item done or undone) of the jobs, newest first.
export function historyRows(jobs) {
  const rows = [];
  for (const jv of jobs.values()) {
    const job = jv.job;
    for (const node of targetIds(job))
      (job.files || []).forEach((f, i) => {
        const it = itemAt(jv, node, i);
        if (!it || (it.phase !== 'done' && it.phase !== 'undone')) return;
        const t = it.doneAt || it.at;
        if (t) rows.push({ jv, node, idx: i, file: f || {}, item: it, t });
      });
  }
  return rows.sort((a, b) => b.t - a.t);
}
