// Sending files by their clip number, and copy-only sends, each with its own line
// in the progress box.
import { G } from './state.js';
import { boxRefused, copyTargets, jobLinks, sendTargets } from './ticks.js';
import { api, upload } from '../lib/calls.js';
import { batchStamp, copySummary } from '../lib/files.js';
import { bytes, rate } from '../lib/format.js';
import { notDXV } from '../lib/movie.js';
import { copyable, mediaOnly, prefixOf, sortFiles } from '../lib/names.js';
import { enc, isolate, stemOf } from '../lib/text.js';
import { confirmBox, toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';
import { cssWidth, html, nothing, render } from '../views/lit.js';
import { askNotDXV } from '../views/notes.js';
import { copyLines, fullText, pickFiles, uploadBatch } from '../views/upload.js';
import { flashBox, numBadge } from '../views/widgets.js';

let copyBusy = false;

// Each send in progress has its own line in the progress box: two sends at once
// show two lines, and the box hides when the last one ends. On a phone the box is
// fixed to the bottom of the screen, so the line is in view wherever the send
// was started.
export function upLine(what) {
  const box = $('#gUpload');
  const el = document.createElement('div');
  el.className = 'upone';
  el.dataset.what = what;
  box.appendChild(el);
  box.classList.remove('hidden');
  let ended = false;
  return {
    el,
    end() {
      if (ended) return;
      ended = true;
      el.remove();
      if (!box.children.length) box.classList.add('hidden');
    },
  };
}
// The notes keep clear of the status area fixed at a phone's foot.
if (window.ResizeObserver)
  new ResizeObserver(() => {
    const st = $('#gStatus');
    const fixed = getComputedStyle(st).position === 'fixed';
    document.body.style.setProperty('--statush', (fixed ? st.offsetHeight : 0) + 'px');
  }).observe($('#gStatus'));
// The job of a send's reply joins the list with empty states, unless the stream
// brought it first.
export function addJob(ans) {
  const job = ans && ans.job;
  if (!job || !job.id) return;
  if (!G.jobs.has(job.id)) G.jobs = new Map(G.jobs).set(job.id, { job, states: {}, mine: true });
}
// What a send by number did: n files sent, `held` of them waiting for the host's
// approval (not DXV), the others being placed.
export function sentText(n, held, names) {
  if (!held) return 'Đã gửi ' + n + ' file — đang thay trên ' + names + '.';
  if (held >= n) return 'Đã gửi ' + n + ' file — chờ máy chủ duyệt (bấm Áp dụng) rồi mới thay trên ' + names + '.';
  return 'Đã gửi ' + n + ' file — đang thay trên ' + names + '; ' + held + ' file không phải DXV chờ máy chủ duyệt.';
}
export async function sendByNumber(files) {
  if (boxRefused('drop')) return;
  const list = sortFiles(mediaOnly(Array.from(files || [])));
  if (!list.length) {
    toast('Không có file media nào.', 'warn');
    return;
  }
  const targets = sendTargets();
  if (!targets.length) {
    toast('Chưa tích máy nào ở “Thay trên” — tích máy cần thay clip rồi gửi lại.', 'warn');
    flashBox($('#drop'));
    return;
  }
  const names = targets.map((m) => isolate(m.name)).join(', ');
  const bad = await notDXV(list);
  if (bad.length && !(await askNotDXV(bad, true))) return;
  const text = html`Cuebolt tự thay đúng bài / đúng ô theo số đầu tên file.<div class="mlist">${list
    .slice(0, 12)
    .map(
      (f) => html`<div>${numBadge(prefixOf(stemOf(f.name)), true)} ${f.name}${f.relDir ? html` <span class="dim">(${f.relDir})</span>` : nothing}</div>`,
    )}${list.length > 12 ? html`<div>${'… và ' + (list.length - 12) + ' file nữa'}</div>` : nothing}</div>`;
  if (!(await confirmBox('Gửi ' + list.length + ' file tới ' + names + '?', text, 'Gửi & thay'))) return;
  const batch = batchStamp();
  const total = list.reduce((s, f) => s + (f.size || 0), 0);
  // Files that are not DXV wait on their machines for the host's approval.
  const notDxv = new Set(bad.map((b) => b.name));
  let held = 0;
  const line = upLine(list.length === 1 ? list[0].name : list.length + ' file (' + list[0].name + '…)');
  const paths = [];
  let before = 0;
  for (let i = 0; i < list.length; i++) {
    const f = list[i];
    const draw = (n) => {
      const done = before + n;
      const pct = total ? Math.min(100, (done / total) * 100) : 100;
      render(
        html`<div class="up-line">Đang gửi ${i + 1}/${list.length}: <b>${f.name}</b> — ${bytes(done)} / ${bytes(total)}</div><div class="pbar wide"><i ${cssWidth(
          pct.toFixed(1) + '%',
        )}></i></div>`,
        line.el,
      );
    };
    draw(0);
    try {
      const ans = await upload('/ui/upload?name=' + enc(f.name) + '&batch=' + enc(batch) + '&dir=' + enc(f.relDir || ''), f, draw);
      if (ans && ans.path) {
        paths.push(ans.path);
        if (notDxv.has(f.name)) held++;
      }
    } catch (e) {
      if (e.status === 423) {
        line.end();
        toast('🔒 ' + e.message, 'warn');
        return;
      }
      if (e.status === 507) {
        toast(fullText({ full: isolate(f.name) + ': ' + e.message, left: list.length - i - 1 }, 'Không gửi được'), 'err');
        break;
      }
      toast('Không gửi được ' + f.name + ': ' + e.message, 'err');
    }
    before += f.size || 0;
  }
  line.end();
  if (!paths.length) return;
  const ids = targets.map((m) => m.id);
  try {
    const ans = await api('/ui/job', {
      json: { paths, label: list.length === 1 ? list[0].name : list.length + ' file', targets: ids, links: jobLinks(ids) },
    });
    addJob(ans);
    toast(sentText(paths.length, held, names), 'ok');
  } catch (e) {
    toast(e.message, 'err');
  }
}
export async function copySend(files) {
  if (boxRefused('copy')) return;
  const list = copyable(Array.from(files || []));
  if (!list.length) {
    toast('Không có file nào để lưu.', 'warn');
    return;
  }
  if (copyBusy) {
    toast('Đang gửi đợt trước — chờ xong rồi thả tiếp.', 'warn');
    return;
  }
  const targets = copyTargets();
  if (!targets.length) {
    toast('Chưa chọn máy nhận (tích ít nhất một máy ở “Lưu vào”).', 'warn');
    return;
  }
  const names = targets.map((m) => isolate(m.name)).join(', ');
  const sum = copySummary(list);
  const size = list.reduce((s, f) => s + (f.size || 0), 0);
  const text = html`Chỉ chép file vào thư mục — <b>không thay clip nào</b>. Thư mục giữ nguyên cấu trúc.<div class="mlist">${copyLines(sum)}</div>`;
  if (!(await confirmBox('Lưu ' + list.length + ' file (' + bytes(size) + ') vào thư mục update của ' + names + '?', text, 'Gửi vào thư mục')))
    return;
  copyBusy = true;
  const line = upLine(list.length === 1 ? list[0].name : list.length + ' file (' + list[0].name + '…)');
  try {
    const batch = batchStamp();
    const res = await uploadBatch(
      list,
      (f) => '/ui/upload?copy=1&name=' + enc(f.name) + '&batch=' + enc(batch) + '&rel=' + enc(f.relPath || ''),
      line.el,
      'Đang gửi lên máy chủ',
    );
    line.end();
    if (res.locked) {
      toast('🔒 ' + res.locked, 'warn');
      return;
    }
    if (res.failed.length) toast('Không gửi được ' + res.failed.length + ' file: ' + res.failed.slice(0, 3).join('; '), 'err');
    if (res.full) toast(fullText(res, 'Không gửi được'), 'err');
    if (!res.paths.length) return;
    const tops = new Set(list.map((f) => (f.relPath || '').split('/')[0]));
    const top = tops.size === 1 ? Array.from(tops)[0] : '';
    const label = top || (list.length === 1 ? list[0].name : list.length + ' file');
    const ids = targets.map((m) => m.id);
    const ans = await api('/ui/job', { json: { copy: true, root: res.root, paths: res.paths, targets: ids, label, links: jobLinks(ids) } });
    addJob(ans);
    let text = '✓ Đã gửi lên ' + bytes(res.bytes) + ' trong ' + Math.max(1, Math.round(res.secs)) + ' giây (' + (rate(res.bytes, res.secs) || '—') +
      ') — đang lưu vào ' + names + '.';
    const skipped = (ans && ans.skipped) || [];
    if (skipped.length) text += ' (' + skipped.slice(0, 3).map(isolate).join('; ') + ')';
    toast(text, 'ok');
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    line.end();
    copyBusy = false;
  }
}
for (const b of $$('[data-pick]'))
  b.addEventListener('click', async () => {
    const which = b.dataset.pick;
    const copy = which.startsWith('copy');
    if (boxRefused(copy ? 'copy' : 'drop')) return;
    const files = await pickFiles({ multiple: true, folder: which.endsWith('dir') });
    if (!files) return;
    if (copy) copySend(files);
    else sendByNumber(files);
  });
