// The notice, dialogs and questions, and two files shown side by side.
import { mediaURL } from '../lib/calls.js';
import { AUDIO_EXTS } from '../lib/movie.js';
import { baseName, esc } from '../lib/text.js';
import { $, $$ } from './dom.js';

// ---- Notice and dialogs ----

export function toast(html, kind) {
  const el = $('#notice');
  if (!el) return;
  el.className = 'notice ' + (kind || 'info');
  el.innerHTML = html;
  clearTimeout(el._hide);
  el._hide = setTimeout(() => el.classList.add('hidden'), kind === 'err' ? 12000 : 6000);
  // An open dialog covers the page and its notice: the warning shows in the
  // dialog too, where the user is looking.
  const dlg = $('#modal');
  if (dlg && dlg.open) {
    let m = $('.mnotice', dlg);
    if (!m) {
      m = document.createElement('div');
      dlg.appendChild(m);
    }
    m.className = 'notice mnotice ' + (kind || 'info');
    m.setAttribute('role', 'alert');
    m.innerHTML = html;
    m.scrollIntoView({ block: 'nearest' });
  }
}
export function modal(html, cls) {
  const dlg = $('#modal');
  const body = $('#modalBody');
  if (!dlg || !body) return null;
  if (!dlg._wired) {
    dlg._wired = true;
    // A click on the backdrop lands on the dialog element itself.
    dlg.addEventListener('click', (ev) => {
      if (ev.target === dlg) closeModal();
    });
    dlg.addEventListener('close', () => {
      const m = $('.mnotice', dlg);
      if (m) m.remove();
    });
  }
  // A warning of the dialog before this one does not belong to this one.
  if (!dlg.open && $('.mnotice', dlg)) $('.mnotice', dlg).remove();
  dlg.className = 'modal' + (cls ? ' ' + cls : '');
  // Each dialog gets a body of its own: a listener an earlier dialog put on its
  // body must not answer a click in this one (the lock button of a cell would
  // also run the lock of the cell asked before).
  const fresh = body.cloneNode(false);
  fresh.innerHTML = html;
  body.replaceWith(fresh);
  if (!dlg.open) dlg.showModal();
  return fresh;
}
export function closeModal() {
  const dlg = $('#modal');
  if (dlg && dlg.open) dlg.close();
}
// no: the label of the answer that does nothing ("Huỷ" unless the question is
// itself about cancelling).
export function confirmBox(title, html, yes, no) {
  return new Promise((resolve) => {
    const body = modal(
      '<h3>' + esc(title) + '</h3><div class="mtext">' + (html || '') + '</div><div class="mbtns">' +
        '<button type="button" class="btn" data-ans="0">' + esc(no || 'Huỷ') + '</button>' +
        '<button type="button" class="btn primary" data-ans="1">' + esc(yes || 'Thay') + '</button></div>',
    );
    if (!body) return resolve(false);
    const dlg = $('#modal');
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      dlg.removeEventListener('close', onClose);
      resolve(v);
    };
    const onClose = () => finish(false);
    for (const b of $$('[data-ans]', body))
      b.addEventListener('click', () => {
        finish(b.dataset.ans === '1');
        closeModal();
      });
    // Attached after the current event: the close of the dialog before this one
    // (two questions in a row) must not answer this one.
    setTimeout(() => {
      if (!done) dlg.addEventListener('close', onClose);
    }, 0);
    $('[data-ans="1"]', body).focus();
  });
}
export function ask(text, yes, no) {
  const lines = String(text || '').split('\n');
  return confirmBox(lines[0], lines.slice(1).map(esc).join('<br>'), yes || 'Đồng ý', no);
}
export function askText(title, def) {
  return new Promise((resolve) => {
    const body = modal(
      '<h3>' + esc(title) + '</h3><input type="text" class="mfield" value="' + esc(def || '') + '"><div class="mbtns">' +
        '<button type="button" class="btn" data-ans="0">Huỷ</button><button type="button" class="btn primary" data-ans="1">OK</button></div>',
    );
    if (!body) return resolve(undefined);
    const dlg = $('#modal');
    const field = $('.mfield', body);
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      dlg.removeEventListener('close', onClose);
      resolve(v);
      closeModal();
    };
    const onClose = () => finish(undefined);
    $('[data-ans="1"]', body).addEventListener('click', () => finish(field.value));
    $('[data-ans="0"]', body).addEventListener('click', () => finish(undefined));
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        finish(field.value);
      }
    });
    setTimeout(() => {
      if (!done) dlg.addEventListener('close', onClose);
    }, 0);
    // Selected at once: a selection made later would swallow what was typed meanwhile.
    field.focus();
    field.select();
  });
}

// ---- Files side by side ----

export const PIC_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp']);
export function extOf(name) {
  const m = /\.([^.\\/]+)$/.exec(name || '');
  return m ? m[1].toLowerCase() : '';
}
// pic: the dialog shows Resolume's own picture below, which the fallback text
// then points to.
export function mediaBlock(node, path, pic) {
  if (!path) return '<div class="mblock none">Không có file</div>';
  const ext = extOf(path);
  const src = esc(mediaURL(node, path));
  const bad = esc('Trình duyệt không xem được codec này (HAP/DXV/ProRes…).' + (pic ? ' Xem ảnh thumbnail của Resolume bên dưới.' : ''));
  const onerr = ' data-bad="' + bad + '"';
  if (PIC_EXTS.has(ext)) return '<div class="mblock"><img src="' + src + '" alt=""' + onerr + '></div>';
  if (AUDIO_EXTS.has(ext)) return '<div class="mblock"><audio controls preload="metadata" src="' + src + '"' + onerr + '></audio></div>';
  return '<div class="mblock"><video controls muted preload="metadata" src="' + src + '"' + onerr + '></video></div>';
}
// The media blocks of a dialog fall back to a text when the browser cannot play them.
export function wireMedia(root) {
  for (const el of $$('[data-bad]', root))
    el.addEventListener('error', () => {
      const box = el.closest('.mblock');
      if (box) box.textContent = el.dataset.bad;
    });
}
export function oldLabel(o) {
  return o && o.path ? baseName(o.path) : '(ô trống)';
}
export function compareModal(node, title, old, newPath, pic, item) {
  const o = old && old.path ? old : null;
  const col = (head, path, extra) =>
    '<div class="ccol"><h4>' + esc(head) + '</h4>' + mediaBlock(node, path, !!pic) + '<div class="cname">' + esc(baseName(path) || '—') +
    '</div>' + (extra || '') + '<div class="cpath">' + esc(path || '') + '</div></div>';
  const media = item && item.media ? '<div class="cmedia">' + esc(item.media) + '</div>' : '';
  let html = '<h3>' + esc(title) + '</h3><div class="ccols">';
  html += o ? col('File cũ', o.path) + col('File mới (đang dùng)', newPath, media) : col('File đang dùng', newPath, media);
  html += '</div>';
  if (item && item.diff) html += '<div class="warnline">' + esc('⚠ ' + item.diff) + '</div>';
  if (pic) html += '<div class="cpic"><h4>Ảnh Resolume đang hiển thị</h4><img src="' + esc(pic) + '" alt=""></div>';
  html += '<div class="mbtns"><button type="button" class="btn" data-close>Đóng</button></div>';
  const body = modal(html, 'wide');
  if (!body) return;
  wireMedia(body);
  const img = $('.cpic img', body);
  if (img) img.addEventListener('error', () => img.closest('.cpic').remove());
  $('[data-close]', body).addEventListener('click', closeModal);
}
