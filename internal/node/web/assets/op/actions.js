// Commands on jobs and items (retry, choose, undo, re-route) from the jobs list
// and the replacement history.
import { api } from '../lib/calls.js';
import { kindLabel } from '../lib/format.js';
import { itemAt, targetIds } from '../lib/jobs.js';
import { S } from './state.js';
import { ask, closeModal, compareModal, modal, toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';
import { html, nothing } from '../views/lit.js';
import { nodeName } from '../views/who.js';

export async function cmd(node, job, idx, action, arg, quiet) {
  try {
    await api('/ui/cmd', { json: { node, job, idx, action, arg: arg || '' } });
    return true;
  } catch (e) {
    const t = String(e.message || '');
    if (!(quiet && (t.includes('không nhận job') || t.includes('không có job')))) toast(nodeName(node) + ': ' + t, 'err');
    return false;
  }
}

export function chooseDialog(jv, node, idx) {
  const it = itemAt(jv, node, idx);
  const f = (jv.job.files || [])[idx] || {};
  const cands = (it && it.cands) || [];
  const keyOf = (c) => c.key || c.path;
  const cand = (c, i) =>
    html`<button type="button" class="cand" data-cand=${i}><b>${c.name || c.base || ''}</b><small>${
      (c.slots || []).join(' ') + ' · file ' + (c.base || '') + ' · giống ' + Math.round((c.score || 0) * 100) + '%'
    }</small></button>`;
  const body = modal(
    html`<h3>${'Chọn clip cần thay trên ' + nodeName(node)}</h3><div class="mtext">File <b>${f.name || ''}</b> có số <code>${
      f.prefix || ''
    }</code> trùng với nhiều clip khác nhau (theo tên trong Resolume). Chọn clip sẽ được thay:</div><div class="cands">${cands.map(cand)}</div><div class="mbtns">${
      cands.length > 1 ? html`<button type="button" class="btn" data-all="1">${'Thay tất cả ' + cands.length + ' clip'}</button>` : nothing
    }<button type="button" class="btn" data-close="1">Đóng</button></div>`,
    'choose',
  );
  if (!body) return;
  for (const b of $$('[data-cand]', body))
    b.addEventListener('click', () => {
      closeModal();
      cmd(node, jv.job.id, idx, 'choose', keyOf(cands[Number(b.dataset.cand)]));
    });
  const all = $('[data-all]', body);
  if (all)
    all.addEventListener('click', async () => {
      if (!(await ask('Thay file ' + (f.name || '') + ' vào cả ' + cands.length + ' clip?'))) return;
      closeModal();
      cmd(node, jv.job.id, idx, 'choose', 'keys:' + cands.map(keyOf).join('\n'));
    });
  $('[data-close]', body).addEventListener('click', closeModal);
}

export function viewItem(jv, node, idx) {
  const it = itemAt(jv, node, idx) || {};
  const f = (jv.job.files || [])[idx] || {};
  const title = (f.name || '') + ' — ' + nodeName(node) + ((it.slots || []).length ? ' ' + it.slots.join(' ') : '');
  compareModal(node, title, (it.old || [])[0], it.new || '', false, it);
}

export async function itemAction(act, job, node, idx) {
  const jv = S.jobs.get(job);
  if (!jv) return;
  const it = itemAt(jv, node, idx) || {};
  if (act === 'reveal') {
    try {
      await api('/ui/reveal', { json: { path: it.new || '' } });
    } catch (e) {
      toast(e.message, 'err');
    }
    return;
  }
  if (act === 'pick') return chooseDialog(jv, node, idx);
  if (act === 'view') return viewItem(jv, node, idx);
  if (act === 'force' && !(await ask('Clip đang phát trên màn hình. Thay ngay?'))) return;
  if (act === 'undo' && !(await ask('Hoàn tác? Ô clip về lại như trước (file cũ, hoặc trống nếu file được thêm vào ô trống).'))) return;
  if (act === 'apply' && it.diff && !(await ask('File mới khác file cũ:\n' + it.diff + '\n\nVẫn thay vào Resolume?'))) return;
  cmd(node, job, idx, act);
}

export async function jobAction(act, id) {
  const jv = S.jobs.get(id);
  if (!jv) return;
  if (act === 'delete') {
    try {
      await api('/ui/job/delete', { json: { job: id } });
      const jobs = new Map(S.jobs);
      jobs.delete(id);
      S.jobs = jobs;
    } catch (e) {
      toast(e.message, 'err');
    }
    return;
  }
  if (act === 'undo' && !(await ask('Hoàn tác: trả file cũ về mọi ô đã thay trong lần gửi này, trên tất cả các máy?'))) return;
  if (act === 'cancel' && !(await ask('Huỷ lần gửi này trên mọi máy?', 'Huỷ lần gửi', 'Không huỷ'))) return;
  if (act === 'apply') {
    const lines = [];
    for (const n of targetIds(jv.job))
      (jv.job.files || []).forEach((f, i) => {
        const it = itemAt(jv, n, i);
        if (it && it.phase === 'ready' && it.diff) lines.push(nodeName(n) + ': ' + (f.name || '') + ' — ' + it.diff);
      });
    if (lines.length && !(await ask('Có file khác file cũ:\n' + lines.slice(0, 8).join('\n') + '\n\nVẫn thay tất cả?'))) return;
  }
  for (const n of targetIds(jv.job)) cmd(n, id, -1, act, '', true);
}

export async function reroute(job, node, kind) {
  try {
    await api('/ui/route', { json: { job, node, kind } });
    toast(html`${nodeName(node)}: nhận tiếp qua <b>${kindLabel(kind)}</b> — phần đã nhận giữ nguyên.`);
  } catch (e) {
    toast(e.message, 'err');
  }
}

export function onListClick(ev) {
  const b = ev.target.closest('button');
  if (!b) return;
  const d = b.dataset;
  if (d.more) S.expanded = new Set(S.expanded).add(d.more);
  else if (d.reroute) reroute(d.job, d.node, d.reroute);
  else if (d.act) itemAction(d.act, d.job, d.node, Number(d.idx));
  else if (d.jact) jobAction(d.jact, d.job);
}

// Replacement history

export async function onHistClick(ev) {
  const b = ev.target.closest('[data-hact]');
  if (!b) return;
  const jv = S.jobs.get(b.dataset.job);
  if (!jv) return;
  const node = b.dataset.node;
  const idx = Number(b.dataset.idx);
  if (b.dataset.hact === 'view') return viewItem(jv, node, idx);
  if (await ask('Hoàn tác? Ô về lại như trước (file cũ, hoặc trống).')) cmd(node, jv.job.id, idx, 'undo');
}
