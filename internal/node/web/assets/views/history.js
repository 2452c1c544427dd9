// The replacement history: every file put into a clip (or taken back out), newest
// first, found by machine, file, number, slot or old clip. Drawn while its tab is
// open, a row per item keyed by job, machine and file.
import { fullTime, linkShort } from '../lib/format.js';
import { historyRows } from '../lib/jobs.js';
import { baseName } from '../lib/text.js';
import { oldLabel } from './dialogs.js';
import { frameDrawer, html, nothing, repeat } from './lit.js';
import { nodeName } from './who.js';
import { numBadge } from './widgets.js';

const READS = [(s) => s.tab, (s) => s.jobs, (s) => s.histQuery, (s) => s.status, (s) => s.peers];
// Rows drawn at most: the count above says how many there are.
const SHOWN = 500;

function matches(r, q) {
  return [nodeName(r.node), r.file.name, r.file.prefix, (r.item.slots || []).join(' '), (r.item.old || []).map(oldLabel).join(' ')]
    .join(' ')
    .toLowerCase()
    .includes(q);
}

function row(r) {
  const { jv, node, idx, file: f, item: it } = r;
  const undone = it.phase === 'undone';
  const old = (it.old || []).map(oldLabel).join(', ');
  const nb = it.new ? baseName(it.new) : '';
  const origin = (jv.job.origin && (jv.job.origin.name || nodeName(jv.job.origin.id))) || '';
  const btn = (act, label) => html`<button type="button" class="btn xs" data-hact=${act} data-job=${jv.job.id} data-node=${node} data-idx=${idx}>${label}</button>`;
  return html`<tr class=${undone ? 'undone' : ''}><td class="mono">${fullTime(r.t)}${undone ? html` <span class="tag">đã hoàn tác</span>` : nothing}</td><td><b>${nodeName(
    node,
  )}</b></td><td class="mono">${(it.slots || []).join(' ')}</td><td>${numBadge(f.prefix)} ${f.name || ''}${
    nb && nb !== f.name ? html`<div class="fsub" title=${it.new}>→ ${nb}</div>` : nothing
  }${it.media ? html`<div class="fsub">${it.media}</div>` : nothing}</td><td class="hold" data-pre="Trước:">${old || '—'}</td><td class="hfrom" data-pre="Gửi từ:">${origin}${
    jv.job.guest ? html` <span class="tag guest">Khách</span>` : nothing
  }${it.link ? html`<div class="fsub">qua ${linkShort(it.link)}</div>` : nothing}</td><td class="hbtns">${(it.old || []).length ? btn('view', 'Xem') : nothing}${
    undone ? nothing : btn('undo', 'Hoàn tác')
  }</td></tr>`;
}

// Draws into the table body el, the count into info and empty while there is none.
export function mountHistory(store, { el, info, empty }) {
  const draw = () => {
    const s = store.get();
    const all = historyRows(s.jobs);
    const q = (s.histQuery || '').trim().toLowerCase();
    const shown = (q ? all.filter((r) => matches(r, q)) : all).slice(0, SHOWN);
    info.textContent = all.length + ' lần thay';
    empty.classList.toggle('hidden', all.length > 0);
    return repeat(shown, (r) => r.jv.job.id + '\u0000' + r.node + '\u0000' + r.idx, row);
  };
  const drawer = frameDrawer(el, draw);
  // A hidden history is not kept up: opening its tab draws it.
  store.subscribe(READS, () => {
    if (store.get().tab === 'hist') drawer.soon();
  });
  if (store.get().tab === 'hist') drawer.now();
  return drawer;
}
