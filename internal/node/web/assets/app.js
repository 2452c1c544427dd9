// The operator page: its modules, wired to the page's elements.
import { api } from './lib/calls.js';
import { collectFiles, hasFiles } from './lib/files.js';
import { IS_LOCAL } from './lib/format.js';
import { mediaOnly } from './lib/names.js';
import { baseName } from './lib/text.js';
import { cmd, jobAction, onHistClick, onListClick, viewItem } from './op/actions.js';
import { LIVE, connect, loadState, loads, onMsg, switchTab } from './op/live.js';
import { addManual, anyLocked, mountMachines, onPeerChange, onPeerClick, renderLocks, renderPeers, startMachineTimers, toggleLock } from './op/machines.js';
import { MAP, applyDeck, mapRescan, mountMap, onMapSearch, onNowPlaying, setMapMode, showMapNode } from './op/map.js';
import { dropOnMap, mapDropTarget, mapDrops, onMapClick, slotReplace, tryResolve } from './op/mapclicks.js';
import { openRemote } from './op/remote.js';
import { copyUpload, mountSend, onPick, onTick, onTickClick, pickPaths, sendPaths, toggleBoxLock, uploadAndSend } from './op/send.js';
import { markDirty, mountSettings, onCfgClick, saveForm } from './op/settings.js';
import { shareModal } from './op/share.js';
import { S, STORE } from './op/state.js';
import { mountTop } from './op/top.js';
import { toast } from './views/dialogs.js';
import { $ } from './views/dom.js';
import { mountHistory } from './views/history.js';
import { mountJobs } from './views/jobs.js';
import { mountLogs } from './views/logs.js';
import { makeTray } from './views/tray.js';
import { pickFiles } from './views/upload.js';
import { nodeName } from './views/who.js';

// Wiring of the machine column, the share button, the settings form and the logs.
$('#peerList').addEventListener('click', onPeerClick);
$('#peerList').addEventListener('change', onPeerChange);
$('#manualList').addEventListener('click', onPeerClick);
$('#remoteList').addEventListener('click', onPeerClick);
$('#ipAdd').addEventListener('click', addManual);
$('#ipInput').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') addManual();
});
$('#btnKick').addEventListener('click', () => {
  api('/ui/kick', { json: {} }).catch(() => {});
  toast('Đã gửi tín hiệu tìm máy.', 'ok');
});
$('#btnLockAll').addEventListener('click', () => toggleLock('all', !anyLocked()));
$('#lockBtn').addEventListener('click', () => toggleLock('', !(S.status && S.status.locked)));
$('#remoteAdd').addEventListener('click', () => openRemote(null));
$('#shareBtn').addEventListener('click', shareModal);
$('#cfgForm').addEventListener('submit', saveForm);
$('#cfgForm').addEventListener('click', onCfgClick);
$('#cfgForm').addEventListener('input', markDirty);
$('#cfgForm').addEventListener('change', markDirty);
$('#logFilter').addEventListener('input', (ev) => STORE.set({ logQuery: ev.target.value }));
$('#logErrOnly').addEventListener('change', (ev) => STORE.set({ logErrOnly: ev.target.checked }));
$('#logOpen').addEventListener('click', () => api('/ui/openlogs', { json: {} }).catch((e) => toast(e.message, 'err')));

// Drops anywhere on the page: the copy box takes everything worth copying, any
// other place sends the media files through the drop box.
let dragDepth = 0;
function dragLight(on, overCopy) {
  $('#drop').classList.toggle('drop-on', on && !overCopy);
  $('#dragover').classList.toggle('hidden', !on || S.tab === 'send' || S.tab === 'map');
}
document.addEventListener('dragenter', (ev) => {
  if (!hasFiles(ev)) return;
  dragDepth++;
  dragLight(true, false);
});
document.addEventListener('dragover', (ev) => {
  if (!hasFiles(ev)) return;
  ev.preventDefault();
  if (S.tab === 'send') dragLight(true, !!(ev.target.closest && ev.target.closest('#dropCopy')));
});
document.addEventListener('dragleave', (ev) => {
  if (!hasFiles(ev)) return;
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) dragLight(false);
});
document.addEventListener('drop', async (ev) => {
  if (!hasFiles(ev)) return;
  ev.preventDefault();
  dragDepth = 0;
  dragLight(false);
  const onCopy = S.tab === 'send' && ev.target.closest && ev.target.closest('#dropCopy');
  const onMap = mapDropTarget(ev.target) || mapDrops.take();
  const files = await collectFiles(ev.dataTransfer);
  if (onCopy) return copyUpload(files);
  if (onMap) return dropOnMap(onMap, files);
  if (S.tab !== 'send' && S.tab !== 'map') switchTab('send');
  const media = mediaOnly(files);
  if (!media.length) return toast('Không có file media nào trong mục vừa thả.', 'warn');
  uploadAndSend(media);
});

S.tray = makeTray(
  $('#tray'),
  $('#slotGrid'),
  (item, l, c) => slotReplace(l, c, item.file ? [item.file] : null, item.path),
  async () => {
    if (IS_LOCAL) return (await pickPaths('files')).map((p) => ({ name: baseName(p), path: p, key: 'p:' + p }));
    const files = await pickFiles({ multiple: true });
    return files ? Array.from(files, (f) => ({ name: f.name, size: f.size, file: f, key: 'f:' + f.name + ':' + f.size + ':' + f.lastModified })) : [];
  },
);
$('#mapNodes').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mapnode]');
  if (b && b.dataset.mapnode !== S.mapNode) showMapNode(b.dataset.mapnode);
});
$('#mapMode').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mode]');
  if (b) setMapMode(b.dataset.mode);
});
$('#mapSearch').addEventListener('input', onMapSearch);
$('#mapMore').addEventListener('click', (ev) => {
  if (!ev.target.closest('[data-more]')) return;
  S.mapLimit += 400;
});
$('#nowPlay').addEventListener('click', onNowPlaying);
$('#mapRescan').addEventListener('click', mapRescan);
$('#mapLock').addEventListener('click', () => {
  if (S.mapNode) toggleLock(S.mapNode, !(S.mapData && S.mapData.locked));
});
$('#tryBtn').addEventListener('click', tryResolve);
$('#tryName').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') tryResolve();
});
$('#slotGrid').addEventListener('click', onMapClick);

// Start

for (const row of ['#sendTo', '#copyToApp']) {
  $(row).addEventListener('change', onTick);
  $(row).addEventListener('click', onTickClick);
}
for (const [id, box, mode] of [['#pickFiles', 'drop', 'files'], ['#pickFolder', 'drop', 'folder'], ['#copyFiles', 'copy', 'files'], ['#copyFolder', 'copy', 'folder']])
  $(id).addEventListener('click', () => onPick(box, mode));
document.addEventListener('click', (ev) => {
  const b = ev.target.closest && ev.target.closest('[data-boxlock]');
  if (b) toggleBoxLock(b.dataset.boxlock);
});
$('#tabs').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-tab]');
  if (b) switchTab(b.dataset.tab);
});
$('#jobs').addEventListener('click', onListClick);
$('#histRows').addEventListener('click', onHistClick);
$('#histSearch').addEventListener('input', (ev) => STORE.set({ histQuery: ev.target.value }));
$('#logoutBtn').addEventListener('click', async () => {
  try {
    await api('/ui/logout', { json: {} });
  } catch (e) {
    // Signed out either way.
  }
  location.replace('/');
});
mountJobs(STORE, $('#jobs'), $('#jobsEmpty'));
mountHistory(STORE, { el: $('#histRows'), info: $('#histInfo'), empty: $('#histEmpty') });
mountLogs(STORE, $('#logs'));
mountTop(STORE);
mountMachines(STORE);
mountSend(STORE);
mountMap(STORE);
mountSettings(STORE);
startMachineTimers();
connect();

// What the page tests (and a look from the console) reach of the page's state and
// its message handler.
Object.assign(globalThis, {
  S, STORE, MAP, LIVE, onMsg, loadState, cmd, jobAction, viewItem, connect, switchTab, nodeName, applyDeck, slotReplace, sendPaths, renderPeers,
  renderLocks, shareModal,
});
Object.defineProperty(globalThis, 'loads', { get: () => loads, configurable: true });
