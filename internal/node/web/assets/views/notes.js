// Notes about replaced files, the question about files that are not DXV, and the
// page's one picture loader.
import { bytes, fullTime } from '../lib/format.js';
import { TERMINAL } from '../lib/jobs.js';
import { prefixOf } from '../lib/names.js';
import { stemOf } from '../lib/text.js';
import { confirmBox } from './dialogs.js';
import { $, $$ } from './dom.js';
import { html, nothing, render } from './lit.js';

// ---- Notes about replaced files ----

export const Notes = {
  seen: new Map(),
  primed: false,
  buf: new Map(),
  timer: 0,
  guest: false,
  nameOf: (id) => id,
  copied: new Set(),
};
export function noteKey(jobId, node, idx) {
  return jobId + '|' + node + '|' + idx;
}
export function primeNotes(jobs) {
  for (const jv of jobs || []) {
    const id = jv.job && jv.job.id;
    for (const [node, items] of Object.entries(jv.states || {}))
      (items || []).forEach((it, i) => {
        if (it && it.phase) Notes.seen.set(noteKey(id, node, i), it.phase);
      });
  }
  Notes.primed = true;
}
export function noteItem(jv, node, idx, item) {
  if (!jv || !jv.job || !item) return;
  const key = noteKey(jv.job.id, node, idx);
  const before = Notes.seen.get(key);
  Notes.seen.set(key, item.phase);
  if (!Notes.primed || before === item.phase || item.ph) return;
  const job = jv.job;
  const files = job.files || [];
  if (job.copy) {
    const copyKey = job.id + '|' + node;
    if (Notes.copied.has(copyKey)) return;
    const items = Array.from((jv.states && jv.states[node]) || []);
    items[idx] = item;
    for (let i = 0; i < files.length; i++) if (!items[i] || !TERMINAL.has(items[i].phase)) return;
    Notes.copied.add(copyKey);
    let n = 0;
    let size = 0;
    let folder = '';
    let errs = 0;
    let lastErr = '';
    files.forEach((f, i) => {
      const it = items[i];
      if (it.phase === 'saved') {
        n++;
        size += f.size || 0;
        if (!folder && it.msg) folder = it.msg.replace(/^đã lưu vào /, '');
      } else if (it.phase === 'error') {
        errs++;
        lastErr = it.msg || lastErr;
      }
    });
    const name = Notes.nameOf(node);
    const title = errs ? '⚠ ' + errs + ' file lỗi khi lưu vào thư mục trên ' + name : '✓ Đã lưu ' + n + ' file vào thư mục trên ' + name;
    const lines = ['📁 ' + (job.label || '') + ' · ' + bytes(size)];
    if (folder) lines.push(folder);
    if (lastErr) lines.push(lastErr);
    popNote(errs ? 'err' : 'ok', title, lines, Date.now());
    return;
  }
  let kind = '';
  if (item.phase === 'done') kind = 'done';
  else if (item.phase === 'error') kind = 'error';
  else if (item.phase === 'ready' && item.diff) kind = 'held';
  if (!kind) return;
  const gk = job.id + '|' + node + '|' + kind;
  if (!Notes.buf.has(gk)) Notes.buf.set(gk, { kind, node, job: jv, items: new Map() });
  Notes.buf.get(gk).items.set(idx, { file: files[idx] || {}, item });
  clearTimeout(Notes.timer);
  Notes.timer = setTimeout(flushNotes, 900);
}
export function flushNotes() {
  clearTimeout(Notes.timer);
  const groups = Array.from(Notes.buf.values());
  Notes.buf.clear();
  for (const g of groups) {
    const list = Array.from(g.items.values());
    const n = list.length;
    const name = Notes.nameOf(g.node);
    const many = n > 1 ? n + ' file ' : '';
    let title;
    let cls;
    if (g.kind === 'done') {
      title = '✓ Đã thay xong ' + many + 'trên ' + name;
      cls = 'ok';
    } else if (g.kind === 'error') {
      title = '⚠ Lỗi khi thay ' + many + 'trên ' + name;
      cls = 'err';
    } else {
      title = Notes.guest ? '⚠ Chờ máy chủ duyệt ' + many + '— ' + name : '⚠ Chờ “Áp dụng” trên ' + name;
      cls = 'held';
    }
    const lines = list.slice(0, 4).map(({ file, item }) => {
      const fname = file.name || '';
      const num = prefixOf(stemOf(fname));
      let line = (num ? num + ' · ' : '') + fname + ((item.slots || []).length ? ' → ' + item.slots.join(', ') : '');
      if (g.kind !== 'done' && (item.diff || item.msg)) line += ' — ' + (item.diff || item.msg);
      return line;
    });
    if (n > 4) lines.push('… và ' + (n - 4) + ' file nữa');
    const at = Math.max(...list.map(({ item }) => item.doneAt || item.at || 0));
    popNote(cls, title, lines, at);
  }
}
export function popNote(cls, title, lines, at) {
  if (typeof document === 'undefined') return;
  let box = $('#notes');
  if (!box) {
    box = document.createElement('div');
    box.id = 'notes';
    box.className = 'notes';
    document.body.append(box);
    // The page keeps room below its content for the notes, so that whatever they
    // cover (a job's buttons, the very "Áp dụng" a note asks for) scrolls clear.
    if (typeof ResizeObserver === 'function')
      new ResizeObserver(() => document.body.style.setProperty('--notesh', box.offsetHeight + 'px')).observe(box);
  }
  const card = document.createElement('div');
  card.className = 'note ' + cls;
  render(
    html`<button type="button" class="note-x" title="Đóng">✕</button><b>${title}</b>${(lines || []).map((l) => html`<div class="nline">${l}</div>`)}${
      at ? html`<div class="ntime">${fullTime(at)}</div>` : nothing
    }`,
    card,
  );
  $('.note-x', card).addEventListener('click', () => card.remove());
  box.prepend(card);
  while (box.children.length > 5) box.lastElementChild.remove();
  setTimeout(() => card.remove(), cls === 'ok' ? 12000 : 30000);
}

// ---- Files that are not DXV ----

export function askNotDXV(list, guest) {
  const n = list.length;
  const text = html`Resolume của show chạy file <b>DXV (.mov)</b>. Các file này khác:<div class="mlist">${list
    .slice(0, 12)
    .map((x) => html`<div>• <b>${x.name}</b> — ${x.what}</div>`)}${n > 12 ? html`<div>${'… và ' + (n - 12) + ' file nữa'}</div>` : nothing}</div>${
    guest ? html`Gửi đi thì máy chủ phải bấm <b>Áp dụng</b> mới thay.` : 'Vẫn thay bằng các file này?'
  }`;
  return confirmBox(n + ' file không phải DXV .mov', text, guest ? 'Vẫn gửi' : 'Vẫn thay');
}

// ---- Pictures: one watcher per page ----

// A browser opens six connections to the node at most, and a grid of clips asks
// for a hundred pictures: pictures load a few at a time, so the page's own calls
// (a lock, a deck poll, a send) always find a free connection.
export const PIC_MAX = 3;
export const PICS = { queue: [], busy: 0 };
export function loadPic(img, src) {
  img.removeAttribute('data-src');
  img._want = src;
  PICS.queue.push(img);
  nextPics();
}
export function nextPics() {
  while (PICS.busy < PIC_MAX && PICS.queue.length) {
    const img = PICS.queue.shift();
    const src = img._want;
    img._want = '';
    // Gone from the page, or given another picture meanwhile: nothing to load.
    if (!src || !img.isConnected) continue;
    PICS.busy++;
    let done = false;
    const end = () => {
      if (done) return;
      done = true;
      clearTimeout(t);
      img.removeEventListener('load', end);
      img.removeEventListener('error', end);
      PICS.busy--;
      nextPics();
    };
    // A picture that never ends gives its turn up all the same.
    const t = setTimeout(end, 15000);
    img.addEventListener('load', end);
    img.addEventListener('error', end);
    img.src = src;
  }
}
export let PIC_WATCH = null;
export function watchPictures(root, scrollBox, margin) {
  if (PIC_WATCH) PIC_WATCH.disconnect();
  PIC_WATCH = null;
  const imgs = $$('img[data-src]', root);
  const show = (img) => loadPic(img, img.dataset.src);
  if (typeof IntersectionObserver !== 'function') return imgs.forEach(show);
  PIC_WATCH = new IntersectionObserver(
    (entries) => {
      for (const e of entries)
        if (e.isIntersecting) {
          PIC_WATCH.unobserve(e.target);
          show(e.target);
        }
    },
    { root: scrollBox || null, rootMargin: margin + 'px' },
  );
  imgs.forEach((img) => PIC_WATCH.observe(img));
}
export function watchPicture(img) {
  if (!img || !img.dataset.src) return;
  if (PIC_WATCH) PIC_WATCH.observe(img);
  else loadPic(img, img.dataset.src);
}
// A picture that fails gets the class noimg (wired once per container).
export function wireNoImg(root) {
  if (!root || root._noimg) return;
  root._noimg = true;
  root.addEventListener('error', (ev) => {
    if (ev.target && ev.target.tagName === 'IMG') ev.target.classList.add('noimg');
  }, true);
}
