// Small shared widgets: phase chips, the machine ticks with their links, box
// covers and flashes. Actions hang on data attributes that the page handles.
import { ROUTE_VERSION, kindLabel, linkShort, verAtLeast } from '../lib/format.js';
import { pbarLook, phaseOf } from '../lib/progress.js';
import { $, $$ } from './dom.js';
import { revealGridCell } from './grid.js';
import { cssWidth, html, nothing, render, repeat } from './lit.js';

export const BOX_NAME = { drop: 'Thả vào Resolume', copy: 'Thả vào thư mục update' };

// A phase chip: the leading dot pulses for the "spin" colours.
export function phaseChip(phase, label) {
  const [text, cls] = phaseOf(phase);
  return html`<span class="ph ${cls}">${label || text}</span>`;
}
// A clip number; with dash, a dash where there is none.
export function numBadge(num, dash) {
  if (num) return html`<span class="num">${num}</span>`;
  return dash ? html`<span class="num">—</span>` : nothing;
}

// A file's progress bar.
export function pbar(item, file, wide) {
  const { kind, text, width } = pbarLook(item, file);
  return html`<div class="pbar ${kind}${wide ? ' wide' : ''}"><i ${cssWidth(width.toFixed(1) + '%')}></i><span>${text}</span></div>`;
}

// ---- Ticks and links ----

export function shownLinks(m) {
  return (m.links || []).filter((l) => l.up || l.kind === m.link);
}
export function linkPicker(m) {
  if (m.via && m.via.kind) {
    const tip = 'File đi từ máy bạn tới máy chủ qua ' + kindLabel(m.via.kind) + ' ' + (m.via.ip || '');
    return html`<span class="lchip fixed" title=${tip}>${linkShort(m.via.kind)}</span>`;
  }
  if (m.self) return nothing;
  const links = shownLinks(m);
  if (!links.length) return nothing;
  if (!m.al && !verAtLeast(m.ver, ROUTE_VERSION)) {
    const tip = 'Cuebolt ' + (m.ver || '') + ' trên máy này tự chọn đường — cập nhật lên ' + ROUTE_VERSION + ' để chọn';
    return html`<span class="lchip fixed" title=${tip}>tự chọn đường</span>`;
  }
  const btn = (l) => {
    const on = l.kind === m.link;
    const tip =
      (on ? 'Đang gửi qua ' : 'Gửi qua ') + kindLabel(l.kind) + (l.ip ? ' — ' + l.ip : '') +
      (l.up ? '' : ' · mất kết nối: file sẽ chờ đường này');
    return html`<button type="button" class="lchip${on ? ' on' : ''}${l.up ? '' : ' down'}" data-lid=${m.id} data-lk=${l.kind} title=${tip}>${linkShort(l.kind)}</button>`;
  };
  return html`<span class="lpick" role="group" aria-label=${'Đường gửi tới ' + m.name}>${links.map(btn)}</span>`;
}
function machineRow(box, m) {
  const tip =
    m.why ||
    (m.self ? (box === 'copy' ? 'máy đang mở trang này' : 'máy này') : m.al ? 'máy chỉ chạy Resolume (không cài app) — máy chủ thay giùm' : '');
  return html`<div class="mrow${m.dis ? ' dis' : ''}" title=${tip}><label class="mtick"><input type="checkbox" data-box=${box} data-id=${m.id} .checked=${
    !!(m.on && !m.dis)
  } ?disabled=${!!m.dis}><span class="mname">${m.name}</span>${m.host ? html` <span class="mark">máy chủ</span>` : nothing}${
    m.al ? html` <span class="mark">không cài app</span>` : nothing
  }${m.tag ? html` <span class="tag">${m.tag}</span>` : nothing}${m.why ? html` <span class="why">${m.why}</span>` : nothing}</label>${linkPicker(m)}</div>`;
}
// The ticks of a send box, a row per machine kept by its id.
export function machineChips(box, list) {
  return repeat(list || [], (m) => m.id, (m) => machineRow(box, m));
}
export function routeOf(jv, node) {
  const r = jv && jv.job && jv.job.routes && jv.job.routes[node];
  return (r && r.kind) || '';
}
export function rerouteBtns(jv, node, links) {
  const cur = routeOf(jv, node);
  return (links || [])
    .filter((l) => l.up && l.kind !== cur)
    .map((l) => {
      const tip = 'Gửi tiếp phần còn lại qua ' + kindLabel(l.kind) + (l.ip ? ' — ' + l.ip : '') + ' (phần đã nhận giữ nguyên)';
      return html`<button type="button" class="btn xs" data-reroute=${l.kind} data-node=${node} data-job=${jv.job.id} title=${tip}>Đổi sang ${linkShort(
        l.kind,
      )}</button>`;
    });
}
// A row whose links do not fit beside the name goes onto two lines.
export function fitRows(root) {
  for (const row of $$('.mrow', root)) {
    row.classList.remove('wrap');
    if (row.scrollWidth > row.clientWidth + 1) row.classList.add('wrap');
  }
}
export function watchRows(root) {
  if (!root || root._rowWatch || typeof ResizeObserver !== 'function') return fitRows(root);
  root._rowWatch = new ResizeObserver(() => fitRows(root));
  root._rowWatch.observe(root);
  fitRows(root);
}

// ---- Box covers and flashes ----

export function renderBoxLock(boxEl, cover, box, locked, guest) {
  if (!boxEl || !cover) return;
  boxEl.classList.toggle('locked', !!locked);
  const own = $('[data-boxlock-btn]', boxEl);
  if (own) own.classList.toggle('hidden', !!locked);
  cover.classList.toggle('hidden', !locked);
  if (!locked) return render(nothing, cover);
  const name = BOX_NAME[box] || box;
  render(
    html`<div class="cover-in"><div class="cover-ic">🔒</div><b>ĐÃ KHOÁ Ô NÀY</b>${
      guest
        ? html`<p>${'Máy chủ đã khoá ô “' + name + '” — chờ máy chủ mở khoá.'}</p>`
        : html`<p>${'Ô “' + name + '” không nhận file thả / chọn vào (máy này và máy khách) — tránh thả nhầm khi đang diễn.'}</p><p><button type="button" class="btn" data-boxlock=${box}>🔓 Mở khoá</button></p>`
    }</div>`,
    cover,
  );
}
export function flashEl(el) {
  if (!el) return;
  el.classList.remove('flash');
  void el.offsetWidth;
  el.classList.add('flash');
  clearTimeout(el._flash);
  el._flash = setTimeout(() => el.classList.remove('flash'), 1800);
}
export function flashBox(el) {
  flashEl(el);
}
export function flashSlot(layer, clip) {
  const el = $('.card[data-l="' + layer + '"][data-c="' + clip + '"]') || $('.gcell[data-l="' + layer + '"][data-c="' + clip + '"]') ||
    revealGridCell(+layer, +clip);
  if (!el) return false;
  const box = el.closest('.dgrid-scroll');
  if (box) {
    const b = box.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    box.scrollLeft += r.left - b.left - (b.width - r.width) / 2;
    box.scrollTop += r.top - b.top - (b.height - r.height) / 2;
  }
  el.scrollIntoView({ behavior: 'smooth', block: 'center' });
  flashEl(el);
  return true;
}
