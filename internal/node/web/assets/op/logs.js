// Reading the node's log into the store while its tab is open.
import { api } from '../lib/calls.js';
import { S } from './state.js';

export const LOG_KEEP = 3000;
export const LOGS = { busy: false, again: false };

// Reads the lines after the last one held; the page keeps the newest LOG_KEEP.
export async function readLogs() {
  if (LOGS.busy) {
    LOGS.again = true;
    return;
  }
  LOGS.busy = true;
  try {
    do {
      LOGS.again = false;
      const after = S.logsAfter;
      let r = null;
      try {
        r = await api('/ui/logs?after=' + after);
      } catch (e) {
        r = null;
      }
      // A tab opened again meanwhile starts over: this answer is stale.
      if (!r || S.logsAfter !== after) continue;
      const lines = r.lines || [];
      if (!lines.length) continue;
      S.logsAfter = lines[lines.length - 1].n;
      S.logs = S.logs.concat(lines).slice(-LOG_KEEP);
    } while (LOGS.again);
  } finally {
    LOGS.busy = false;
  }
}
