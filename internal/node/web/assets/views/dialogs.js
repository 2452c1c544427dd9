// The notice, dialogs and questions, and two files shown side by side.
import { mediaURL } from '../lib/calls.js';
import { AUDIO_EXTS } from '../lib/movie.js';
import { baseName } from '../lib/text.js';
import { $, $$ } from './dom.js';
import { html, nothing, render } from './lit.js';

// ---- Notice and dialogs ----
//
// What a notice or a dialog says is a lit-html drawing or a plain text, shown as
// text: names in it are never markup.

// Draws content into el, which gets it alone: a drawing made anew each time, as
// the notice and the dialog body are written by nothing else.
function drawInto(el, content) {
  const box = document.createElement('div');
  render(content, box);
  el.replaceChildren(...box.childNodes);
}

export function toast(content, kind) {
  const el = $('#notice');
  if (!el) return;
  el.className = 'notice ' + (kind || 'info');
  drawInto(el, content);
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
    drawInto(m, content);
    m.scrollIntoView({ block: 'nearest' });
  }
}
export function modal(content, cls) {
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
  render(content, fresh);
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
export function confirmBox(title, content, yes, no) {
  return new Promise((resolve) => {
    const body = modal(
      html`<h3>${title}</h3><div class="mtext">${content || ''}</div><div class="mbtns"><button type="button" class="btn" data-ans="0">${
        no || 'Huỷ'
      }</button><button type="button" class="btn primary" data-ans="1">${yes || 'Thay'}</button></div>`,
    );
    if (!body) return resolve(false);
    const finish = answerOnce(resolve, false);
    for (const b of $$('[data-ans]', body)) b.addEventListener('click', () => finish(b.dataset.ans === '1'));
    $('[data-ans="1"]', body).focus();
  });
}
// The answer to the question in the dialog, given once: by the returned function,
// or by closing the dialog (`dismissed`); either closes it. The close is heeded
// from after the current event on: the close of the dialog before this one (two
// questions in a row) must not answer this one.
function answerOnce(resolve, dismissed) {
  const dlg = $('#modal');
  let done = false;
  const onClose = () => finish(dismissed);
  const finish = (v) => {
    if (done) return;
    done = true;
    dlg.removeEventListener('close', onClose);
    resolve(v);
    closeModal();
  };
  setTimeout(() => {
    if (!done) dlg.addEventListener('close', onClose);
  }, 0);
  return finish;
}
// Lines of text, broken where the text breaks.
export function textLines(lines) {
  return lines.map((l, i) => (i ? html`<br>${l}` : l));
}
export function ask(text, yes, no) {
  const lines = String(text || '').split('\n');
  return confirmBox(lines[0], textLines(lines.slice(1)), yes || 'Đồng ý', no);
}
export function askText(title, def) {
  return new Promise((resolve) => {
    const body = modal(
      html`<h3>${title}</h3><input type="text" class="mfield" .value=${def || ''}><div class="mbtns"><button type="button" class="btn" data-ans="0">Huỷ</button><button type="button" class="btn primary" data-ans="1">OK</button></div>`,
    );
    if (!body) return resolve(undefined);
    const field = $('.mfield', body);
    const finish = answerOnce(resolve, undefined);
    $('[data-ans="1"]', body).addEventListener('click', () => finish(field.value));
    $('[data-ans="0"]', body).addEventListener('click', () => finish(undefined));
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        finish(field.value);
      }
    });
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
  if (!path) return html`<div class="mblock none">Không có file</div>`;
  const ext = extOf(path);
  const src = mediaURL(node, path);
  const bad = 'Trình duyệt không xem được codec này (HAP/DXV/ProRes…).' + (pic ? ' Xem ảnh thumbnail của Resolume bên dưới.' : '');
  if (PIC_EXTS.has(ext)) return html`<div class="mblock"><img src=${src} alt="" data-bad=${bad}></div>`;
  if (AUDIO_EXTS.has(ext)) return html`<div class="mblock"><audio controls preload="metadata" src=${src} data-bad=${bad}></audio></div>`;
  return html`<div class="mblock"><video controls muted preload="metadata" src=${src} data-bad=${bad}></video></div>`;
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
    html`<div class="ccol"><h4>${head}</h4>${mediaBlock(node, path, !!pic)}<div class="cname">${baseName(path) || '—'}</div>${extra || nothing}<div class="cpath">${
      path || ''
    }</div></div>`;
  const media = item && item.media ? html`<div class="cmedia">${item.media}</div>` : nothing;
  const body = modal(
    html`<h3>${title}</h3><div class="ccols">${o ? [col('File cũ', o.path), col('File mới (đang dùng)', newPath, media)] : col('File đang dùng', newPath, media)}</div>${
      item && item.diff ? html`<div class="warnline">${'⚠ ' + item.diff}</div>` : nothing
    }${pic ? html`<div class="cpic"><h4>Ảnh Resolume đang hiển thị</h4><img src=${pic} alt=""></div>` : nothing}<div class="mbtns"><button type="button" class="btn" data-close>Đóng</button></div>`,
    'wide',
  );
  if (!body) return;
  wireMedia(body);
  const img = $('.cpic img', body);
  if (img) img.addEventListener('error', () => img.closest('.cpic').remove());
  $('[data-close]', body).addEventListener('click', closeModal);
}
