// Drops from the desktop and the file tray.
import { slotReplace } from './cells.js';
import { copySend, sendByNumber } from './send.js';
import { collectFiles, hasFiles } from '../lib/files.js';
import { mediaOnly } from '../lib/names.js';
import { toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { dropTracker, makeTray } from '../views/tray.js';
import { pickFiles } from '../views/upload.js';

const tray = makeTray($('#tray'), $('#slotGrid'), (item, l, c) => slotReplace(l, c, item.file), async () => {
  const files = await pickFiles({ multiple: true });
  return files ? Array.from(files, (f) => ({ name: f.name, size: f.size, file: f, key: 'f:' + f.name + ':' + f.size + ':' + f.lastModified })) : [];
});
export const pickDrop = (el) => (el && el.closest ? el.closest('#dropCopy, #tray, .card, .gcell') : null);
export const tracker = dropTracker(pickDrop);
document.addEventListener('dragover', (ev) => {
  if (!hasFiles(ev)) return;
  $('#drop').classList.toggle('hot', !pickDrop(ev.target));
});
document.addEventListener('dragleave', () => setTimeout(() => {
  if (!document.body.classList.contains('file-drag')) $('#drop').classList.remove('hot');
}, 600));
document.addEventListener('drop', async (ev) => {
  if (!hasFiles(ev)) return;
  ev.preventDefault();
  $('#drop').classList.remove('hot');
  const target = pickDrop(ev.target) || tracker.take();
  tracker.take();
  const files = await collectFiles(ev.dataTransfer);
  if (target && target.id === 'dropCopy') return copySend(files);
  const media = mediaOnly(files);
  if (target && target.id === 'tray') {
    const n = tray.addFiles(media);
    if (n) toast('Đã đưa ' + n + ' file vào khay — giữ từng file kéo thả vào đúng ô clip.', 'info');
    return;
  }
  if (target) {
    if (!media.length) return toast('Không có file media nào.', 'warn');
    if (media.length > 1) {
      const n = tray.addFiles(media);
      if (n) toast('Đã đưa ' + n + ' file vào khay — giữ từng file kéo thả vào đúng ô clip.', 'info');
      return;
    }
    return slotReplace(+target.dataset.l, +target.dataset.c, media[0]);
  }
  sendByNumber(files);
});
