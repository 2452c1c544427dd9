// The shared page modules' exports, with the template library's html and render,
// as globals of the page. The page code imports what it uses; these globals are for
// the page tests, which call the shared functions inside a page, and for a look from
// the console. Each page loads this module before its own.
import * as deck from './deck.js';
import * as movie from './movie.js';
import * as names from './names.js';
import * as calls from './calls.js';
import * as jobs from './jobs.js';
import * as store from './store.js';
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
import { html, render } from '../views/lit.js';

Object.assign(globalThis, text, names, movie, deck, calls, jobs, store, format, files, progress, songs, dom, upload, widgets,
  dialogs, notes, slots, grid, tray, { html, render });
// The hook run on a 401 and the operator's song titles, read and replaced as
// globals.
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
