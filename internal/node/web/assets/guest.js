// The guest page: a guest picks a Resolume machine of the group, sends files by
// clip number, into one cell or into the update folder, follows what happened,
// and stays connected when the host's network changes under it.
import { slotReplace } from './guest/cells.js';
import { applyDeckChange, drawClips, mountClips, refreshBarsSoon } from './guest/clips.js';
import { drawHistory, drawHistorySoon } from './guest/history.js';
import { LIVE, connect, onMessage, setConn } from './guest/live.js';
import { drawHostChip, drawMachines } from './guest/machines.js';
import { sendByNumber } from './guest/send.js';
import { G, GSTORE, LD } from './guest/state.js';
import { drawCovers, drawTicks } from './guest/ticks.js';

// Each view draws when the state it reads changed.
GSTORE.subscribe((s) => s.host, () => {
  drawHostChip();
  drawCovers();
});
GSTORE.subscribe([(s) => s.machines, (s) => s.node], drawMachines);
GSTORE.subscribe([(s) => s.machines, (s) => s.store, (s) => s.host, (s) => s.node, (s) => s.sendOn], drawTicks);
GSTORE.subscribe([(s) => s.jobs, (s) => s.machines, (s) => s.store], drawHistorySoon);
// A job can arrive with its items past their first step: the cells show them.
GSTORE.subscribe((s) => s.jobs, refreshBarsSoon);
mountClips(GSTORE);
drawHistory();
drawClips();
connect();

// What the page tests (and a look from the console) reach of the page's state and
// its message handler.
Object.assign(globalThis, { G, LD, LIVE, onMessage, setConn, slotReplace, applyDeckChange, sendByNumber, drawHistory });
