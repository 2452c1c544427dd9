// Files from the browser's picker, and batches of uploads with their progress
// (one file at a time goes through upload() of lib/calls.js).
import { upload } from '../lib/calls.js';
import { bytes, etaText, rate } from '../lib/format.js';
import { MEDIA } from '../lib/names.js';
import { fillHTML } from '../lib/sized.js';
import { dirName, esc, relFolder } from '../lib/text.js';
import { toast } from './dialogs.js';


// Files one after another to urlOf(file, i); the progress box shows the batch.
export async function uploadBatch(files, urlOf, box, verb) {
  const list = Array.from(files || []);
  const total = list.reduce((s, f) => s + (f.size || 0), 0);
  const start = Date.now();
  const out = { paths: [], root: '', failed: [], locked: '', secs: 0, bytes: total };
  if (box) box.classList.remove('hidden');
  let before = 0;
  for (let i = 0; i < list.length; i++) {
    const f = list[i];
    let note = '';
    let done = before;
    const draw = () => {
      if (!box) return;
      const secs = (Date.now() - start) / 1000;
      let line =
        esc(verb) + ' ' + (i + 1) + '/' + list.length + ': <b>' + esc((f.relPath ? f.relPath + '/' : '') + f.name) +
        '</b> — ' + esc(bytes(done)) + ' / ' + esc(bytes(total));
      const r = rate(done, secs);
      if (r) {
        line += ' · ' + esc(r);
        const eta = etaText((total - done) / (done / secs));
        if (eta) line += ' · ' + esc(eta);
      }
      if (note) line += ' ' + esc(note);
      const pct = total > 0 ? Math.min(100, (done / total) * 100) : 100;
      fillHTML(box, '<div class="up-line">' + line + '</div><div class="pbar wide"><i data-css-width="' + pct.toFixed(1) + '%"></i></div>');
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
      out.failed.push(f.name + ': ' + err.message);
    }
    before += f.size || 0;
  }
  if (box) box.classList.add('hidden');
  out.secs = (Date.now() - start) / 1000;
  return out;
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
    toast(esc('Không phải file media: ' + f.name), 'warn');
    return null;
  }
  return f;
}
