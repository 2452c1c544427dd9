// Item phases and how far a file or a job has come.
import { TERMINAL, WAITING } from './jobs.js';

export const PH = {
  queued: ['Đang chờ', 'gray'],
  matching: ['Dò vị trí', 'blue spin'],
  noresolume: ['Chờ Resolume', 'amber'],
  skip: ['Không có', 'dim'],
  same: ['Đã đúng', 'teal'],
  downloading: ['Đang nhận', 'blue spin'],
  verifying: ['Kiểm tra', 'blue spin'],
  ready: ['Sẵn sàng', 'violet'],
  choose: ['Cần chọn', 'orange'],
  waitlive: ['Chờ clip tắt', 'amber spin'],
  applying: ['Đang thay', 'blue spin'],
  done: ['Đã thay', 'green'],
  error: ['Lỗi', 'red'],
  cancelled: ['Đã huỷ', 'dim'],
  undoing: ['Hoàn tác…', 'blue spin'],
  undone: ['Đã hoàn tác', 'dim'],
  offline: ['Máy offline', 'amber'],
  locked: ['Đang khoá', 'red'],
  saved: ['Đã lưu', 'green'],
};
// Label and colour class of a phase; an unknown phase shows its own name in gray.
export function phaseOf(phase) {
  return Object.prototype.hasOwnProperty.call(PH, phase) ? PH[phase] : [String(phase || ''), 'gray'];
}

export function itemPct(item, file) {
  const ph = item && item.phase;
  if (!ph) return 0;
  if (TERMINAL.has(ph)) return 100;
  switch (ph) {
    case 'queued':
    case 'offline':
    case 'locked':
    case 'noresolume':
      return 2;
    case 'matching':
      return 8;
    case 'downloading': {
      const done = item.done || 0;
      const size = (file && file.size) || 1;
      return 10 + 70 * Math.min(1, done / Math.max(size, 1));
    }
    case 'verifying':
      return 84;
    case 'ready':
    case 'choose':
    case 'waitlive':
      return 90;
    case 'applying':
    case 'undoing':
      return 95;
    default:
      return 0;
  }
}
export function pctKind(phase) {
  if (phase === 'done' || phase === 'saved') return 'ok';
  if (phase === 'same') return 'same';
  if (phase === 'error') return 'err';
  if (TERMINAL.has(phase)) return 'dim';
  if (WAITING.has(phase)) return 'wait';
  return 'run';
}
// How a file's progress bar looks: its kind (the colour), its text and the width
// of its fill in percent.
export function pbarLook(item, file) {
  const phase = (item && item.phase) || 'queued';
  const kind = pctKind(phase);
  const pct = itemPct(Object.assign({}, item, { phase }), file);
  const full = kind === 'err' || kind === 'dim';
  return { kind, text: kind === 'err' ? 'Lỗi' : kind === 'dim' ? '—' : Math.round(pct) + '%', width: full ? 100 : pct };
}

export function jobPct(jv) {
  const job = (jv && jv.job) || {};
  const states = (jv && jv.states) || {};
  const files = job.files || [];
  let sum = 0;
  let weights = 0;
  let finished = true;
  let err = 0;
  let done = 0;
  let undone = 0;
  for (const t of job.targets || []) {
    const items = states[t.id] || [];
    files.forEach((f, i) => {
      const it = items[i];
      const w = Math.max((f && f.size) || 0, 1);
      weights += w;
      sum += (itemPct(it, f) / 100) * w;
      const ph = it && it.phase;
      if (!ph || !TERMINAL.has(ph)) finished = false;
      if (ph === 'error') err++;
      if (ph === 'done' || ph === 'same' || ph === 'saved') done++;
      if (ph === 'undone') undone++;
    });
  }
  const pct = weights > 0 ? Math.min(100, (sum / weights) * 100) : 0;
  return { pct, finished, err, done, undone };
}
export function jobBarKind(p) {
  if (!p.finished) return '';
  if (p.err) return 'err';
  if (p.done) return 'ok';
  return 'dim';
}
export function jobPctText(jv) {
  const p = jobPct(jv);
  if (!p.finished) return Math.floor(p.pct) + '%';
  if (p.err) return 'Xong · ' + p.err + ' lỗi';
  if (p.done) return '100% · Xong';
  return p.undone ? 'Đã hoàn tác' : 'Không có gì để thay';
}
