// What this guest sent lately, file by file.
import { G, machineName, putHTML } from './state.js';
import { api } from '../lib/calls.js';
import { bytes, fullTime, kindLabel, linkShort, soon } from '../lib/format.js';
import { TERMINAL } from '../lib/jobs.js';
import { copyWhere, prefixOf, stampFolder } from '../lib/names.js';
import { jobPct, pbarHTML } from '../lib/progress.js';
import { esc, stemOf } from '../lib/text.js';
import { compareModal, oldLabel, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { numBadgeHTML, phaseChipHTML, rerouteBtns, routeOf } from '../views/widgets.js';

// Step 4: history

export const drawHistorySoon = soon(() => drawHistory(), 200);
export function waitLine(jv, node, it) {
  if (!it || it.phase !== 'downloading') return '';
  const link = it.link || routeOf(jv, node);
  let h;
  if (it.wait) h = esc(it.msg || 'Chờ đường ' + kindLabel(link));
  else h = esc('Đang nhận' + (link ? ' qua ' + linkShort(link) : ''));
  const m = G.machines.find((x) => x.id === node) || G.store.find((x) => x.id === node);
  if (it.wait && m && G.host && jv.job.origin && jv.job.origin.id === G.host.id && jv.job.guest) h += ' ' + rerouteBtns(jv, node, m.links);
  return '<div class="hwait">' + h + '</div>';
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
export function fileRowHTML(r) {
  const { jv, node, file, item: it } = r;
  let label = '';
  let cls = '';
  if (it.phase === 'ready') label = it.diff ? 'Chờ máy chủ duyệt' : 'Đã nhận — chờ áp dụng';
  if (it.phase === 'downloading' && it.wait) {
    label = 'Chờ đường';
    cls = 'amber';
  }
  const chip = cls ? '<span class="ph amber">' + esc(label) + '</span>' : phaseChipHTML(it.phase, label);
  let h = '<div class="hrow"><div class="hhead">' + numBadgeHTML(prefixOf(stemOf(file.name))) + '<b class="hname">' + esc(file.name) + '</b>' + chip + '</div>';
  h += '<div class="hsub">' + esc((machineName(node) || node) + ((it.slots || []).length ? ' · ' + it.slots.join(', ') : '')) + '</div>';
  h += pbarHTML(it, file, true);
  h += waitLine(jv, node, it);
  h += '<div class="htime">' + esc(it.phase === 'done'
    ? '✓ Đã thay ' + fullTime(it.doneAt || it.at) + (it.link ? ' · qua ' + linkShort(it.link) : '')
    : 'Gửi ' + fullTime(jv.job.created)) + '</div>';
  if (it.diff) h += '<div class="warnline">' + esc('⚠ ' + it.diff) + '</div>';
  if (it.phase === 'error' && it.msg) h += '<div class="smsg">' + esc(it.msg) + '</div>';
  const old = (it.old || [])[0];
  if (old) {
    h += '<div class="hold">' + esc('Trước: ' + oldLabel(old));
    if (old.path) h += ' <button type="button" class="btn xs" data-hview="' + esc(jv.job.id) + '|' + esc(node) + '|' + r.idx + '">Xem</button>';
    h += '</div>';
  }
  return h + '</div>';
}
export function copyRowHTML(r) {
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
    if (it.phase === 'downloading') {
      speed += it.speed || 0;
      if (it.wait && firstWait < 0) firstWait = i;
    }
  });
  const one = { job, states: { [node]: items } };
  const p = jobPct(one);
  const total = files.reduce((s, f) => s + (f.size || 0), 0);
  const top = files.length ? (files[0].rel || '').split('/')[0] : '';
  const name = top ? stampFolder(top, job.stamp) : job.label;
  let phase;
  if (open) phase = '<span class="ph blue spin">' + esc('Đang chép' + (speed ? ' ' + bytes(speed) + '/s' : '')) + '</span>';
  else if (failed) phase = '<span class="ph red">' + esc(failed + ' lỗi') + '</span>';
  else phase = '<span class="ph green">Đã lưu</span>';
  const pct = open ? Math.min(99, p.pct) : 100;
  const barKind = open ? '' : failed ? 'err' : 'ok';
  let h = '<div class="hrow copy"><div class="hhead"><span class="tag">📁 thư mục</span><b class="hname" title="' + esc(copyWhere(job)) + '">' +
    esc(name || '') + '</b>' + phase + '</div>';
  h += '<div class="hsub">' + esc((machineName(node) || node) + ' · ' + saved + '/' + files.length + ' file · ' + bytes(total)) + '</div>';
  h += '<div class="pbar wide ' + barKind + '"><i data-css-width="' + pct.toFixed(1) + '%"></i><span>' +
    esc(!open && failed ? 'Lỗi' : Math.round(pct) + '%') + '</span></div>';
  h += '<div class="htime">' + esc(!open && !failed ? '✓ Đã lưu ' + fullTime(fin) : 'Gửi ' + fullTime(job.created)) + '</div>';
  if (firstWait >= 0) h += waitLine(jv, node, items[firstWait]);
  if (place) h += '<div class="hplace">' + esc(place) + '</div>';
  if (lastErr) h += '<div class="smsg">' + esc(lastErr) + '</div>';
  return h + '</div>';
}
export function drawHistory() {
  const rows = histRows();
  putHTML($('#gHist'), rows.length ? rows.map((r) => (r.copy ? copyRowHTML(r) : fileRowHTML(r))).join('') : '<div class="empty">Chưa thay file nào.</div>');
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
    toast(esc(machineName(b.dataset.node) + ': nhận tiếp qua ') + '<b>' + esc(kindLabel(b.dataset.reroute)) + '</b>' + esc(' — phần đã nhận giữ nguyên.'), 'ok');
  } catch (e) {
    toast(esc(e.message), 'err');
  } finally {
    b.disabled = false;
  }
});
