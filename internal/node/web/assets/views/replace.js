// Putting one file into one clip of the Resolume grid, from either page: the
// checks before (a locked cell, a cell that holds a source rather than a file),
// the file, the question, the upload with its progress line, and what is said
// after. What differs between the pages comes in `how`:
//   node             the machine whose grid it is
//   deckCell(l, c)   the live deck's cell, or null
//   locked(l, c, pos)  a text when the cell may not be changed, else ''
//   source(pos, dc)  says that the cell holds a source (dc.k === 's')
//   byPath(given)    optional: places a file by its path on the node's own disk;
//                    returns a promise of the result, or undefined to upload
//   approve(f, pos, dc)  asks (the DXV check, the question); a promise of
//                    { go, approved }
//   query(approved)  more of the upload address ('' or '&name=value...')
//   line(f)          { el, end() }: where the progress is drawn, and its end
//   sending          the words of the progress line: "Đang gửi" or "Đang chép"
//   onto             the words after the sizes' lead: '' or " lên <machine>"
//   sent(pos)        says the file is on its way
import { upload } from '../lib/calls.js';
import { batchStamp } from '../lib/files.js';
import { bytes } from '../lib/format.js';
import { enc, posOf } from '../lib/text.js';
import { toast } from './dialogs.js';
import { cssWidth, html, render } from './lit.js';
import { pickMediaFile } from './upload.js';

// An upload's progress: the file's name, what has gone and a bar.
export function drawUpload(el, verb, name, onto, done, size) {
  const pct = size ? Math.min(100, (done / size) * 100) : 100;
  render(
    html`<div class="up-line">${verb} <b>${name}</b>${onto} — ${bytes(done)} / ${bytes(size)}</div><div class="pbar wide"><i ${cssWidth(
      pct.toFixed(1) + '%',
    )}></i></div>`,
    el,
  );
}

export async function replaceSlot(l, c, given, how) {
  if (!how.node) return false;
  const pos = posOf(l, c);
  const locked = how.locked(l, c, pos);
  if (locked) {
    toast(locked, 'warn');
    return false;
  }
  const dc = how.deckCell(l, c);
  if (dc && dc.k === 's') {
    how.source(pos, dc);
    return false;
  }
  if (how.byPath) {
    const placed = how.byPath(given);
    if (placed !== undefined) return placed;
  }
  const f = await pickMediaFile(given);
  if (!f) return false;
  const a = await how.approve(f, pos, dc);
  if (!a.go) return false;
  const url =
    '/ui/slot/upload?node=' + enc(how.node) + '&layer=' + l + '&clip=' + c + '&name=' + enc(f.name) + '&batch=' + enc(batchStamp()) +
    how.query(a.approved);
  const line = how.line(f);
  const draw = (n) => drawUpload(line.el, how.sending, f.name, how.onto, n, f.size);
  draw(0);
  try {
    await upload(url, f, draw);
  } catch (e) {
    toast(e.message, 'err');
    return false;
  } finally {
    line.end();
  }
  how.sent(pos);
  return true;
}
