// The page scripts app.js and guest.js are still classic scripts that share one
// global scope. Until they become modules that import what they use, this module
// hands them the modules' exports as globals. The pages load it as the first of
// their scripts; those are deferred, and module and deferred scripts run in page
// order, so every global is there before the first classic script runs.
import * as deck from './deck.js';
import * as movie from './movie.js';
import * as names from './names.js';
import * as calls from './calls.js';
import * as jobs from './jobs.js';
import * as store from './store.js';
import * as sizes from './sized.js';
import * as text from './text.js';
import * as format from './format.js';
import * as files from './files.js';
import * as progress from './progress.js';
import * as songs from './songs.js';
import * as dom from '../views/dom.js';
import * as upload from '../views/upload.js';
import * as widgets from '../views/widgets.js';
import * as dialogs from '../views/dialogs.js';
import * as notes from '../views/notes.js';
import * as slots from '../views/slots.js';
import * as grid from '../views/grid.js';
import * as tray from '../views/tray.js';

Object.assign(globalThis, text, names, movie, deck, calls, sizes, jobs, store, format, files, progress, songs, dom, upload, widgets,
  dialogs, notes, slots, grid, tray);
// The hook run on a 401, which a page script reads, calls and replaces as a
// global of its own; the operator's song titles likewise.
Object.defineProperty(globalThis, 'onAuthLost', {
  get: calls.getAuthLost,
  set: calls.setAuthLost,
  configurable: true,
  enumerable: true,
});
Object.defineProperty(globalThis, 'SONG_NAMES', {
  get: () => songs.SONG_NAMES,
  set: songs.setSongNames,
  configurable: true,
  enumerable: true,
});
if (typeof document !== 'undefined') sizes.watchSizes(document);
