// What this guest sent lately, file by file.
import { G, machineName } from './state.js';
import { api } from '../lib/calls.js';
import { bytes, fullTime, kindLabel, linkShort, soon } from '../lib/format.js';
import { TERMINAL, awayItem } from '../lib/jobs.js';
import { copyWhere, prefixOf, stampFolder } from '../lib/names.js';
import { jobPct } from '../lib/progress.js';
import { isolate, stemOf } from '../lib/text.js';
import { compareModal, oldLabel, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { cssWidth, html, nothing, render, repeat } from '../views/lit.js';
import { numBadge, pbar, phaseChip, rerouteBtns, routeOf } from '../views/widgets.js';

export const drawHistorySoon = soon(() => drawHistory(), 200);
// A machine the host's view counts offline: a file on its way there waits for it.
function offline(node) {
  const m = G.machines.find((x) => x.id === node) || G.store.find((x) => x.id === node);
  return !!(m && m.online === false);
}
export function waitLine(jv, node, it) {
  if (awayItem(it, node, offline)) return html`<div class="hwait">${'Chờ ' + isolate(machineName(node) || node) + ' online lại'}</div>`;
  if (!it || it.phase !== 'downloading') return nothing;
  const link = it.link || routeOf(jv, node);
  const text = it.wait ? it.msg || 'Chờ đường ' + kindLabel(link) : 'Đang nhận' + (link ? ' qua ' + linkShort(link) : '');
  const m = G.machines.find((x) => x.id === node) || G.store.find((x) => x.id === node);
  const btns = it.wait && m && G.host && jv.job.origin && jv.job.origin.id === G.host.id && jv.job.guest ? html` ${rerouteBtns(jv, node, m.links)}` : nothing;
  return html`<div class="hwait">${text}${btns}</div>`;
}
export function histRows() {
  const list = Array.from(G.jobs.values()).sort((a, b) => (b.job.created || 0) - (a.job.created || 0));
  const rows = [];
  // Targets are records of id and name.
  const ids = (job) => (job.targets || []).map((x) => (x && typeof x === 'object' ? x.id : x));
  for (const jv of list) {
    const job = jv.job;
    if (job.copy) {
      for (const node of ids(job)) rows.push({ copy: true, jv, node });
      continue;
    }
    for (const node of ids(job)) {
      const items = (jv.states && jv.states[node]) || [];
      (job.files || []).forEach((f, i) => {
        const it = items[i];
        if (it && it.phase !== 'skip') rows.push({ jv, node, idx: i, file: f, item: it });
      });
    }
    if (rows.length > 60) break;
  }
  return rows.slice(0, 40);
}
export function fileRow(r) {
  const { jv, node, file, item: it } = r;
  let label = '';
  let cls = '';
  if (it.phase === 'ready') label = it.diff ? 'Chờ máy chủ duyệt' : 'Đã nhận — chờ áp dụng';
  if (it.phase === 'downloading' && it.wait) {
    label = 'Chờ đường';
    cls = 'amber';
  }
  if (awayItem(it, node, offline)) {
    label = 'Máy offline';
    cls = 'amber';
  }
  const chip = cls ? html`<span class="ph amber">${label}</span>` : phaseChip(it.phase, label);
  const old = (it.old || [])[0];
  return html`<div class="hrow"><div class="hhead">${numBadge(prefixOf(stemOf(file.name)))}<b class="hname">${file.name}</b>${chip}</div><div class="hsub">${
    (machineName(node) || node) + ((it.slots || []).length ? ' · ' + it.slots.join(', ') : '')
  }</div>${pbar(it, file, true)}${waitLine(jv, node, it)}<div class="htime">${
    it.phase === 'done'
      ? '✓ Đã thay ' + fullTime(it.doneAt || it.at) + (it.link ? ' · qua ' + linkShort(it.link) : '')
      : 'Gửi ' + fullTime(jv.job.created)
  }</div>${it.diff ? html`<div class="warnline">${'⚠ ' + it.diff}</div>` : nothing}${
    it.phase === 'error' && it.msg ? html`<div class="smsg">${it.msg}</div>` : nothing
  }${
    old
      ? html`<div class="hold">${'Trước: ' + oldLabel(old)}${
          old.path ? html` <button type="button" class="btn xs" data-hview=${jv.job.id + '|' + node + '|' + r.idx}>Xem</button>` : nothing
        }</div>`
      : nothing
  }</div>`;
}
export function copyRow(r) {
  const { jv, node } = r;
  const job = jv.job;
  const files = job.files || [];
  const items = (jv.states && jv.states[node]) || [];
  let saved = 0;
  let failed = 0;
  let open = 0;
  let speed = 0;
  let place = '';
  let fin = 0;
  let lastErr = '';
  let firstWait = -1;
  const away = offline(node);
  files.forEach((f, i) => {
    const it = items[i];
    if (!it || !it.phase || !TERMINAL.has(it.phase)) open++;
    if (!it) return;
    if (it.phase === 'saved') {
      saved++;
      if (!place && it.msg) place = it.msg.replace(/^đã lưu vào /, '');
      fin = Math.max(fin, it.doneAt || it.at || 0);
    }
    if (it.phase === 'error') {
      failed++;
      lastErr = it.msg || lastErr;
    }
    if (it.phase === 'downloading' && !away) {
      speed += it.speed || 0;
      if (it.wait && firstWait < 0) firstWait = i;
    }
    if (away && awayItem(it, node, offline) && firstWait < 0) firstWait = i;
  });
  const one = { job, states: { [node]: items } };
  const p = jobPct(one);
  const total = files.reduce((s, f) => s + (f.size || 0), 0);
  const top = files.length ? (files[0].rel || '').split('/')[0] : '';
  const name = top ? stampFolder(top, job.stamp) : job.label;
  let phase;
  if (open && away) phase = html`<span class="ph amber">Máy offline</span>`;
  else if (open) phase = html`<span class="ph blue spin">${'Đang chép' + (speed ? ' ' + bytes(speed) + '/s' : '')}</span>`;
  else if (failed) phase = html`<span class="ph red">${failed + ' lỗi'}</span>`;
  else phase = html`<span class="ph green">Đã lưu</span>`;
  const pct = open ? Math.min(99, p.pct) : 100;
  const barKind = open ? '' : failed ? 'err' : 'ok';
  return html`<div class="hrow copy"><div class="hhead"><span class="tag">📁 thư mục</span><b class="hname" title=${copyWhere(job)}>${name || ''}</b>${phase}</div><div class="hsub">${
    (machineName(node) || node) + ' · ' + saved + '/' + files.length + ' file · ' + bytes(total)
  }</div><div class="pbar wide ${barKind}"><i ${cssWidth(pct.toFixed(1) + '%')}></i><span>${!open && failed ? 'Lỗi' : Math.round(pct) + '%'}</span></div><div class="htime">${
    !open && !failed ? '✓ Đã lưu ' + fullTime(fin) : 'Gửi ' + fullTime(job.created)
  }</div>${firstWait >= 0 ? waitLine(jv, node, items[firstWait]) : nothing}${place ? html`<div class="hplace">${place}</div>` : nothing}${
    lastErr ? html`<div class="smsg">${lastErr}</div>` : nothing
  }</div>`;
}
export function drawHistory() {
  const rows = histRows();
  // A row per file (or per copy-only send) and machine, kept by job, machine and file.
  const key = (r) => r.jv.job.id + '|' + r.node + '|' + (r.copy ? 'copy' : r.idx);
  render(
    rows.length ? repeat(rows, key, (r) => (r.copy ? copyRow(r) : fileRow(r))) : html`<div class="empty">Chưa thay file nào.</div>`,
    $('#gHist'),
  );
}
$('#gHist').addEventListener('click', async (ev) => {
  const v = ev.target.closest('[data-hview]');
  if (v) {
    const [jobId, node, idx] = v.dataset.hview.split('|');
    const jv = G.jobs.get(jobId);
    const it = jv && ((jv.states || {})[node] || [])[+idx];
    const f = jv && jv.job.files[+idx];
    if (!it || !f) return;
    compareModal(node, f.name + ' — ' + (machineName(node) || node) + ' ' + (it.slots || []).join(', '), (it.old || [])[0], it.new || '', '', it);
    return;
  }
  const b = ev.target.closest('[data-reroute]');
  if (!b) return;
  b.disabled = true;
  try {
    await api('/ui/route', { json: { job: b.dataset.job, node: b.dataset.node, kind: b.dataset.reroute } });
    toast(html`${machineName(b.dataset.node)}: nhận tiếp qua <b>${kindLabel(b.dataset.reroute)}</b> — phần đã nhận giữ nguyên.`, 'ok');
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    b.disabled = false;
  }
});
