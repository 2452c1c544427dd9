// Files from the browser's picker, and batches of uploads with their progress
// (one file at a time goes through upload() of lib/calls.js).
import { upload } from '../lib/calls.js';
import { bytes, etaText, rate } from '../lib/format.js';
import { MEDIA } from '../lib/names.js';
import { dirName, isolate, relFolder } from '../lib/text.js';
import { toast } from './dialogs.js';
import { cssWidth, html, keyed, nothing, render } from './lit.js';


// A line per top folder of a copy-only send (copySummary of lib/files.js).
export function copyLines(sum) {
  return html`${sum.groups.map(
    (g) => html`<div>${g.top ? html`📁 <b>${g.top}</b>` : '📄 file lẻ'}${' — ' + g.count + ' file · ' + bytes(g.size)}</div>`,
  )}${sum.more ? html`<div>${'… và ' + sum.more + ' mục nữa'}</div>` : nothing}`;
}

// Files one after another to urlOf(file, i); the progress box shows the batch.
// A locked box (423) or a full disk (507) stops the batch: `locked` or `full`
// holds the node's text, `left` the files not sent after it.
export async function uploadBatch(files, urlOf, box, verb) {
  const list = Array.from(files || []);
  const total = list.reduce((s, f) => s + (f.size || 0), 0);
  const start = Date.now();
  const out = { paths: [], root: '', failed: [], locked: '', full: '', left: 0, secs: 0, bytes: total };
  if (box) box.classList.remove('hidden');
  let before = 0;
  for (let i = 0; i < list.length; i++) {
    const f = list[i];
    let note = '';
    let done = before;
    const draw = () => {
      if (!box) return;
      const secs = (Date.now() - start) / 1000;
      let tail = '';
      const r = rate(done, secs);
      if (r) {
        tail += ' · ' + r;
        const eta = etaText((total - done) / (done / secs));
        if (eta) tail += ' · ' + eta;
      }
      const pct = total > 0 ? Math.min(100, (done / total) * 100) : 100;
      // Each file's line is drawn anew; its progress then changes the line's text.
      render(
        keyed(
          i,
          html`<div class="up-line">${verb + ' ' + (i + 1) + '/' + list.length + ': '}<b>${(f.relPath ? f.relPath + '/' : '') + f.name}</b>${
          ' — ' + bytes(done) + ' / ' + bytes(total) + tail
          }${note ? html` <span class="upnote">${note}</span>` : nothing}</div><div class="pbar wide"><i ${cssWidth(pct.toFixed(1) + '%')}></i></div>`,
        ),
        box,
      );
    };
    draw();
    try {
      const ans = await upload(
        urlOf(f, i),
        f,
        (n) => {
          done = before + n;
          note = '';
          draw();
        },
        (err, n) => {
          note = '(mạng chập chờn — đang gửi tiếp, lần ' + n + ')';
          draw();
        },
      );
      if (ans && ans.path) out.paths.push(ans.path);
      if (ans && ans.root && !out.root) out.root = ans.root;
    } catch (err) {
      if (err.status === 423) {
        out.locked = err.message;
        break;
      }
      if (err.status === 507) {
        out.full = isolate(f.name) + ': ' + err.message;
        out.left = list.length - i - 1;
        break;
      }
      out.failed.push(f.name + ': ' + err.message);
    }
    before += f.size || 0;
  }
  if (box) box.classList.add('hidden');
  out.secs = (Date.now() - start) / 1000;
  return out;
}

// The notice of a batch stopped by a full disk: which file (after lead, "Không
// gửi được" or "Không chép được"), and how many were not sent after it.
export function fullText(out, lead) {
  return '💾 ' + lead + ' ' + out.full + ' — dừng gửi' + (out.left ? ', ' + out.left + ' file sau chưa gửi' : '') + '. Dọn bớt ổ đĩa rồi gửi lại.';
}

// The browser's own picker. A cancelled picker never answers.
export function pickFiles(opts) {
  const o = opts || {};
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = !!o.multiple;
    if (o.folder) input.webkitdirectory = true;
    input.style.display = 'none';
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      for (const f of files) {
        const rel = f.webkitRelativePath || '';
        f.relDir = rel ? dirName(rel) : '';
        f.relPath = rel ? relFolder(rel) : '';
      }
      input.remove();
      resolve(files.length ? files : null);
    });
    document.body.appendChild(input);
    input.click();
  });
}

// The one media file a cell is replaced with: the one given (dropped), or one
// picked now; null when the picker is cancelled or the file is no media (told).
export async function pickMediaFile(given) {
  let f = given;
  if (!f) {
    const got = await pickFiles({ multiple: false });
    if (!got || !got.length) return null;
    f = got[0];
  }
  if (!MEDIA.test(f.name)) {
    toast('Không phải file media: ' + f.name, 'warn');
    return null;
  }
  return f;
}
