// What the clip map answers: trying a file name, clicks on cards, groups and grid
// cells, and putting a file into one clip.
import { api, thumbURL } from '../lib/calls.js';
import { deckTok } from '../lib/deck.js';
import { IS_LOCAL, bytes } from '../lib/format.js';
import { notDXV } from '../lib/movie.js';
import { MEDIA, mediaOnly } from '../lib/names.js';
import { SONG_NAMES, setSongNames, slotJobs, slotLocked } from '../lib/songs.js';
import { baseName, enc, posOf } from '../lib/text.js';
import { cmd } from './actions.js';
import { MAP, deckCell, findSlot, indexSlot, reloadMap, reloadMapSoon } from './map.js';
import { approvePaths, failBox, pickPaths } from './send.js';
import { S, STORE, nodeLocked } from './state.js';
import { ask, askText, compareModal, confirmBox, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing, render } from '../views/lit.js';
import { askNotDXV } from '../views/notes.js';
import { replaceSlot } from '../views/replace.js';
import { cellMenuBox } from '../views/slots.js';
import { dropTracker } from '../views/tray.js';
import { nodeName } from '../views/who.js';

// ---- Trying a file name on every machine ----

export const TRY_KIND = { match: ['Sẽ thay', 'green'], rule: ['Theo quy tắc', 'green'], none: ['Không có', 'dim'], ambiguous: ['Cần chọn', 'orange'] };
export function tryCard(v) {
  const [text, cls] = v.err ? ['Lỗi', 'red'] : TRY_KIND[v.kind] || [v.kind || '', 'gray'];
  const why = v.err || v.reason;
  return html`<div class="trycard"><div class="tryhead"><b>${v.name || String(v.node || '').slice(0, 6)}</b><span class="tchipk ${cls}">${text}</span><span class="mono">${(
    v.slots || []
  ).join(' ')}</span></div>${why ? html`<div class="tryline">${why}</div>` : nothing}${
    (v.files || []).length ? html`<div class="tryline">${'clip: ' + v.files.join(', ')}</div>` : nothing
  }${(v.cands || []).map(
    (c) => html`<div class="tryline">${'• ' + (c.name || c.base || baseName(c.path)) + ' '}<span class="mono">${(c.slots || []).join(' ')}</span></div>`,
  )}</div>`;
}
export async function tryResolve() {
  const name = $('#tryName').value.trim();
  if (!name) return;
  const out = $('#tryOut');
  const seq = ++MAP.trySeq;
  render(html`<span class="dim">Đang hỏi các máy…</span>`, out);
  let list;
  try {
    list = await api('/ui/resolve?name=' + enc(name));
  } catch (e) {
    if (seq === MAP.trySeq) render(html`<span class="red">${e.message}</span>`, out);
    return;
  }
  if (seq === MAP.trySeq) render((Array.isArray(list) ? list : []).map(tryCard), out);
}

// ---- Clicks on cards, groups and grid cells ----

export async function lockSlot(key, locked) {
  const node = S.mapNode;
  try {
    await api('/ui/lockslot', { json: { node, key, locked } });
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
  if (node === S.mapNode) reloadMap(true);
}
export async function renameSong(song, title) {
  const name = await askText('Tên bài ' + song + ' (hiện trên mọi máy và máy khách; để trống = tên tự động từ thư mục / clip):', title);
  if (name === undefined) return;
  let r;
  try {
    r = (await api('/ui/songname', { json: { song, name: name.trim() } })) || {};
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
  setSongNames(r.songNames);
  STORE.set({ songs: SONG_NAMES });
  if ((r.failed || []).length) toast('Chưa đổi được trên: ' + r.failed.join(', '), 'warn');
}
export async function addToLayer(layer) {
  const v = await askText('Đưa file vào ô trống nào của Layer ' + layer + '? Nhập số clip (cột):', '');
  const t = String(v || '').trim();
  if (/^\d{1,6}$/.test(t) && Number(t) > 0) slotReplace(layer, Number(t));
}
export function undoItem(node, ch, text) {
  return ask(text).then((yes) => yes && cmd(node, ch.job.job.id, ch.idx, 'undo'));
}
export async function onMapClick(ev) {
  const t = ev.target;
  if (t.closest('[data-opennone]')) {
    S.mapOpenNone = true;
    return;
  }
  const cell = t.closest('.gcell');
  if (cell) return gridCellMenu(+cell.dataset.l, +cell.dataset.c);
  const b = t.closest('button');
  if (b && b.dataset.songname !== undefined) return renameSong(b.dataset.songname, b.dataset.title || '');
  if (b && b.dataset.lockkey) return lockSlot(b.dataset.lockkey, b.dataset.locked !== '1');
  if (b && b.dataset.addslot) return addToLayer(+b.dataset.addslot);
  const card = t.closest('.card');
  if (!card) return;
  const l = +card.dataset.l;
  const c = +card.dataset.c;
  if (!b) {
    if (t.closest('.cthumb')) viewSlot(l, c);
    return;
  }
  const d = b.dataset;
  if (d.act === 'view') viewSlot(l, c);
  else if (d.act === 'replace') slotReplace(l, c);
  else if (d.act === 'force') {
    if (await ask('Clip đang phát. Thay ngay?')) cmd(d.node, d.job, Number(d.idx), 'force');
  } else if (d.act === 'apply') cmd(d.node, d.job, Number(d.idx), 'apply');
  else if (d.act === 'undoslot') {
    const node = S.mapNode;
    const ch = slotJobs(S.jobs.values(), node).changed[posOf(l, c)];
    if (ch) undoItem(node, ch, 'Hoàn tác? Ô về lại như trước (file cũ, hoặc trống).');
  }
}

export function gridCellMenu(l, c) {
  const node = S.mapNode;
  const iv = S.mapData || {};
  const pos = posOf(l, c);
  const dc = deckCell(l, c);
  const s = indexSlot(l, c);
  const filled = dc ? !!dc.k : !!s;
  const source = !!(dc && dc.k === 's');
  const path = (dc && dc.k ? dc.p : s && s.path) || '';
  const playing = dc ? !!dc.on : !!(s && s.live);
  const ch = slotJobs(S.jobs.values(), node).changed[pos];
  const own = (iv.lockedSlots || []).includes('L' + l + 'C' + c);
  const cell = filled && {
    name: (dc && dc.n) || (s && s.name) || baseName(path) || '(clip)',
    playing,
    source,
    file: path,
    pic: thumbURL(node, l, c, path, deckTok(S.deck, node)(l, c, path)),
  };
  const buttons = [
    !source && { cm: 'replace', text: filled ? 'Thay file…' : 'Đưa file vào ô này…', primary: true },
    path && { cm: 'view', text: 'Xem / so sánh' },
    ch && { cm: 'undo', text: 'Hoàn tác lần thay' },
    { cm: 'lock', text: own ? '🔓 Mở khoá ô' : '🔒 Khoá ô' },
  ];
  cellMenuBox(pos + ' — ' + nodeName(node), cell, buttons, (act) => {
    if (act === 'replace') slotReplace(l, c);
    else if (act === 'view') viewSlot(l, c);
    else if (act === 'lock') lockSlot('L' + l + 'C' + c, !own);
    else if (act === 'undo') {
      const empty = !ch.old || ch.old.empty || !ch.old.path;
      undoItem(node, ch, empty ? 'Xoá clip vừa thêm, trả ô này về trống?' : 'Trả file cũ về ô này?');
    }
  });
}

export async function viewSlot(l, c) {
  const node = S.mapNode;
  try {
    const iv = await api('/ui/index?node=' + enc(node));
    // A newer index is kept, and the map drawn from it; the same one again draws nothing.
    if (iv && node === S.mapNode && (!iv.node || iv.node === node) && JSON.stringify(iv) !== JSON.stringify(S.mapData)) S.mapData = iv;
  } catch (e) {
    // The index held stands.
  }
  if (node !== S.mapNode) return;
  const slot = findSlot(l, c);
  const pos = posOf(l, c);
  const ch = slotJobs(S.jobs.values(), node).changed[pos];
  const cur = slot.path || (ch && ch.item.new) || '';
  const pic = cur ? thumbURL(node, l, c, cur, deckTok(S.deck, node)(l, c, cur)) : '';
  compareModal(node, pos + ' · ' + (slot.name || baseName(cur)) + ' — ' + nodeName(node), ch ? ch.old : null, cur, pic, ch ? ch.item : null);
}

// Replaces one slot of the shown machine with browser files (the first one is
// used), a path on this machine, or, given neither, one picked now. Answers
// whether the replacement was started.
// The question before a clip is replaced: what is there now, and whether it plays.
export function slotWords(node, l, c, pos, dc) {
  const slot = findSlot(l, c);
  const verb = slot.path ? 'Thay' : 'Thêm file vào';
  const place = pos + ' trên ' + nodeName(node);
  const oldLine = slot.path ? html`File đang dùng: <b>${baseName(slot.path)}</b>` : '(ô đang trống)';
  const live = dc ? !!dc.on : !!slot.live;
  const liveLine = live ? html`<div class="red">Clip này ĐANG PHÁT — sẽ chờ clip tắt rồi mới thay.</div>` : nothing;
  return { verb, place, oldLine, liveLine };
}

// A file on this machine (picked here, or dropped with its path) goes into the
// clip by its path: nothing is uploaded.
export async function slotByPath(node, l, c, path) {
  const pos = posOf(l, c);
  const w = slotWords(node, l, c, pos, deckCell(l, c));
  let p = path;
  if (!p) {
    let got;
    try {
      got = await pickPaths('files');
    } catch (e) {
      toast(e.message, 'err');
      return false;
    }
    if (!got || !got.length) return false;
    p = got[0];
  }
  if (!MEDIA.test(p)) {
    toast('Không phải file media: ' + baseName(p), 'warn');
    return false;
  }
  const a = await approvePaths([p]);
  if (!a.go) return false;
  if (!a.approved && !(await confirmBox(w.verb + ' ' + w.place + '?', html`File mới: <b>${baseName(p)}</b><br>${w.oldLine}${w.liveLine}`, 'Thay')))
    return false;
  try {
    await api('/ui/slot/path', { json: { node, layer: l, clip: c, path: p, approved: !!a.approved } });
  } catch (e) {
    failBox('Không thay được ' + pos, e.message);
    return false;
  }
  reloadMapSoon();
  toast('Đang ' + w.verb.toLowerCase() + ' ' + w.place + '…');
  return true;
}

export async function slotReplace(l, c, files, path) {
  const node = S.mapNode;
  const iv = S.mapData || {};
  const self = (S.status && S.status.name) || '';
  const box = $('#mapUpload');
  // The words of the question, kept for what is said once the file is on its way.
  let words = null;
  return replaceSlot(l, c, files && files.length ? files[0] : null, {
    node,
    deckCell,
    locked: (l, c, pos) => (iv.locked || nodeLocked(node) || slotLocked(iv, l, c) ? pos + ' đang khoá — mở khoá trước khi thay.' : ''),
    source: (pos, dc) =>
      failBox(pos + ' là nguồn / generator', 'Ô này đang là “' + (dc.n || 'nguồn') + '” (camera, text, effect…) chứ không phải file. Cuebolt không thay để khỏi mất nguồn — muốn đưa file vào ô này thì xoá clip đó trong Resolume trước.'),
    byPath: (given) => (!given && (IS_LOCAL || path) ? slotByPath(node, l, c, path) : undefined),
    async approve(f, pos, dc) {
      if (S.config && S.config.dxvOnly) {
        const bad = await notDXV([f]);
        if (bad.length) return { go: await askNotDXV(bad, false), approved: true };
      }
      const w = (words = slotWords(node, l, c, pos, dc));
      const text = html`File mới: <b>${f.name}</b> (${bytes(f.size)})<br>${w.oldLine}${w.liveLine}<div class="dim">${
        'File mới được lưu vào thư mục “Thay tay …” trên máy ' + self + '.'
      }</div>`;
      return { go: await confirmBox(w.verb + ' ' + w.place + '?', text, 'Thay'), approved: false };
    },
    query: (approved) => '&approved=' + (approved ? 1 : 0),
    line() {
      box.classList.remove('hidden');
      return { el: box, end: () => box.classList.add('hidden') };
    },
    sending: 'Đang chép',
    onto: ' lên ' + self,
    sent(pos) {
      const w = words || slotWords(node, l, c, pos, deckCell(l, c));
      toast('Đang ' + w.verb.toLowerCase() + ' ' + w.place + '…');
    },
  });
}

// Drops from the desktop on the map: the tray, a card or a grid cell.
export function mapDropTarget(el) {
  return S.tab === 'map' && el && el.closest ? el.closest('#tray, #slotGrid .card, #slotGrid .gcell') : null;
}
export const mapDrops = dropTracker(mapDropTarget);
export function dropOnMap(target, files) {
  const media = mediaOnly(files);
  if (target.id === 'tray') {
    const n = S.tray.addFiles(media);
    if (n) toast('Đã đưa ' + n + ' file vào khay — giữ từng file kéo thả vào ô clip.');
    return;
  }
  if (!media.length) return toast('Không có file media nào trong mục vừa thả.', 'warn');
  if (media.length > 1) {
    S.tray.addFiles(media);
    return toast(media.length + ' file đã vào khay — giữ từng file kéo thả vào đúng ô clip.', 'warn');
  }
  slotReplace(+target.dataset.l, +target.dataset.c, media);
}
