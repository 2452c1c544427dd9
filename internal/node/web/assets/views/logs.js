// The node's log, as far as the page keeps it: one line per entry, keyed by its
// number, so that new lines are added at the end and the oldest leave from the
// top while the lines in between stay the same elements. Drawn at once on each
// change (a read of the log is one change), and only while its tab is open.
import { html, render, repeat } from './lit.js';

const READS = [(s) => s.tab, (s) => s.logs, (s) => s.logQuery, (s) => s.logErrOnly];

function time(at) {
  return new Date(at).toLocaleTimeString('vi-VN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
}
function line(l) {
  const cls = l.level === 'warn' ? ' amber' : l.level === 'error' ? ' red' : '';
  return html`<div class="ll${cls}" data-n=${l.n}><span class="lt">${time(l.at)}</span> ${l.msg}</div>`;
}

export function mountLogs(store, el) {
  const draw = () => {
    const s = store.get();
    if (s.tab !== 'logs') return;
    const q = (s.logQuery || '').trim().toLowerCase();
    const shown = s.logs.filter((l) => !(s.logErrOnly && l.level === 'info') && !(q && !String(l.msg || '').toLowerCase().includes(q)));
    // A reader at the end of the log stays there as lines come.
    const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= 30;
    render(repeat(shown, (l) => l.n, line), el);
    if (atEnd) el.scrollTop = el.scrollHeight;
  };
  store.subscribe(READS, draw);
  draw();
}
