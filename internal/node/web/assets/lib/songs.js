// Song titles and groups of clips, and what the page's jobs did to each cell (the
// name rules themselves are in lib/names.js).
import { TERMINAL } from './jobs.js';
import { comparePrefix, restOf } from './names.js';
import { baseName, posOf } from './text.js';

// Song number → title typed by the operator; the page script sets it.
export let SONG_NAMES = {};
export function setSongNames(v) {
  SONG_NAMES = v || {};
}

export function storedSongs() {
  try {
    const v = JSON.parse(localStorage.getItem('cbtsongs') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}
export function songTitle(song, rows) {
  if (SONG_NAMES && Object.prototype.hasOwnProperty.call(SONG_NAMES, song) && SONG_NAMES[song]) return SONG_NAMES[song];
  const list = Array.from(rows || []);
  let found = '';
  for (const r of list) {
    if (r.fsong === song && restOf(r.folder)) {
      found = restOf(r.folder);
      break;
    }
  }
  if (!found) {
    for (const r of list) {
      if (r.pfx === song && restOf(r.name)) {
        found = restOf(r.name);
        break;
      }
    }
  }
  const stored = storedSongs();
  if (found) {
    if (stored[song] !== found) {
      stored[song] = found;
      try {
        localStorage.setItem('cbtsongs', JSON.stringify(stored));
      } catch (e) {
        // A full or missing store only loses the memory of old titles.
      }
    }
    return found;
  }
  return typeof stored[song] === 'string' ? stored[song] : '';
}
export function bySongOrder(a, b) {
  return comparePrefix(a.pfx, b.pfx) || a.layer - b.layer || a.clip - b.clip;
}
export function byLayerOrder(a, b) {
  return a.layer - b.layer || a.clip - b.clip;
}
export function songGroups(rows) {
  const list = Array.from(rows || []);
  const bySong = new Map();
  const none = [];
  for (const r of list) {
    if (!r.song) {
      none.push(r);
      continue;
    }
    if (!bySong.has(r.song)) bySong.set(r.song, []);
    bySong.get(r.song).push(r);
  }
  const songs = Array.from(bySong.keys()).sort(comparePrefix);
  const groups = songs.map((s) => ({
    key: 's' + s,
    song: s,
    title: songTitle(s, list),
    rows: bySong.get(s).sort(bySongOrder),
  }));
  if (none.length) groups.push({ key: 'none', song: '', title: 'Clip không có số', rows: none.sort(byLayerOrder) });
  return groups;
}
export function layerGroups(rows) {
  const sorted = Array.from(rows || []).sort(byLayerOrder);
  const groups = [];
  for (const r of sorted) {
    let g = groups[groups.length - 1];
    if (!g || g.layer !== r.layer) {
      const ln = r.layerName || '';
      g = { key: 'L' + r.layer, layer: r.layer, title: ln === 'Layer ' + r.layer ? '' : ln, rows: [] };
      groups.push(g);
    }
    g.rows.push(r);
  }
  return groups;
}
export function rowMatches(row, q) {
  const song = row.song ? 'bai ' + row.song + ' bài ' + row.song + ' ' : '';
  const text =
    (row.pfx || '') + ' ' + song + (row.name || '') + ' ' + baseName(row.path || '') + ' ' + (row.folder || '') +
    ' l' + row.layer + ' c' + row.clip + ' l' + row.layer + '·c' + row.clip + ' ' + (row.layerName || '');
  return text.toLowerCase().includes(q);
}

// The latest change and the pending work per cell of one machine, from the jobs
// the page holds.
export function slotJobs(jobs, node, now) {
  const t = now === undefined ? Date.now() : now;
  const changed = {};
  const pending = {};
  const list = Array.from(jobs || []).sort((a, b) => ((a.job && a.job.created) || 0) - ((b.job && b.job.created) || 0));
  for (const jv of list) {
    const job = jv.job || {};
    const items = (jv.states && jv.states[node]) || [];
    (job.files || []).forEach((f, i) => {
      const it = items[i];
      if (!it || !it.phase) return;
      const ph = it.phase;
      if (ph === 'done' && it.old) for (const o of it.old) changed[o.pos] = { job: jv, idx: i, item: it, old: o, file: f };
      if (ph === 'undone' && it.old) for (const o of it.old) delete changed[o.pos];
      const cells = f.pin ? [posOf(f.pin.layer, f.pin.clip)] : it.slots || [];
      const fresh = t - (it.doneAt || it.at || 0) < 120000;
      for (const cell of cells) {
        const kept = ph === 'error' || (!!f.pin && ph === 'same') || ((ph === 'done' || ph === 'same') && fresh);
        if (TERMINAL.has(ph) && !kept) delete pending[cell];
        else pending[cell] = { job: jv, idx: i, item: it, file: f };
      }
    });
  }
  return { changed, pending };
}
export function slotLocked(iv, layer, clip) {
  const keys = (iv && iv.lockedSlots) || [];
  return keys.includes('L' + layer + 'C' + clip) || keys.includes('L' + layer);
}
