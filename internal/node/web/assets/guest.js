// The guest page: a guest picks a Resolume machine of the group, sends files by
// clip number, into one cell or into the update folder, follows what happened,
// and stays connected when the host's network changes under it.
import { slotReplace } from './guest/cells.js';
import { applyDeckChange, drawClips } from './guest/clips.js';
import { drawHistory } from './guest/history.js';
import { LIVE, connect, onMessage, setConn } from './guest/live.js';
import { sendByNumber } from './guest/send.js';
import { G, LD } from './guest/state.js';

drawHistory();
drawClips();
connect();

// What the page tests (and a look from the console) reach of the page's state and
// its message handler.
Object.assign(globalThis, { G, LD, LIVE, onMessage, setConn, slotReplace, applyDeckChange, sendByNumber, drawHistory });
