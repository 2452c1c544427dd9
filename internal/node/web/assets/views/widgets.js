// Small shared widgets: phase chips, the machine ticks with their links, box
// covers and flashes. Actions hang on data attributes that the page handles.
import { ROUTE_VERSION, kindLabel, linkShort, verAtLeast } from '../lib/format.js';
import { phaseOf } from '../lib/progress.js';
import { esc } from '../lib/text.js';
import { $, $$ } from './dom.js';
import { revealGridCell } from './grid.js';

export const BOX_NAME = { drop: 'Thả vào Resolume', copy: 'Thả vào thư mục update' };

// A phase chip: the leading dot pulses for the "spin" colours.
export function phaseChipHTML(phase, label) {
  const [text, cls] = phaseOf(phase);
  return '<span class="ph ' + esc(cls) + '">' + esc(label || text) + '</span>';
}
export function numBadgeHTML(num) {
  return num ? '<span class="num">' + esc(num) + '</span>' : '';
}

// ---- Ticks and links ----

export function shownLinks(m) {
  return (m.links || []).filter((l) => l.up || l.kind === m.link);
}
export function linkPicker(m) {
  if (m.via && m.via.kind) {
    const tip = 'File đi từ máy bạn tới máy chủ qua ' + kindLabel(m.via.kind) + ' ' + (m.via.ip || '');
    return '<span class="lchip fixed" title="' + esc(tip) + '">' + esc(linkShort(m.via.kind)) + '</span>';
  }
  if (m.self) return '';
  const links = shownLinks(m);
  if (!links.length) return '';
  if (!m.al && !verAtLeast(m.ver, ROUTE_VERSION)) {
    const tip = 'Cuebolt ' + (m.ver || '') + ' trên máy này tự chọn đường — cập nhật lên ' + ROUTE_VERSION + ' để chọn';
    return '<span class="lchip fixed" title="' + esc(tip) + '">tự chọn đường</span>';
  }
  const btns = links.map((l) => {
    const on = l.kind === m.link;
    const tip =
      (on ? 'Đang gửi qua ' : 'Gửi qua ') + kindLabel(l.kind) + (l.ip ? ' — ' + l.ip : '') +
      (l.up ? '' : ' · mất kết nối: file sẽ chờ đường này');
    return (
      '<button type="button" class="lchip' + (on ? ' on' : '') + (l.up ? '' : ' down') + '" data-lid="' + esc(m.id) +
      '" data-lk="' + esc(l.kind) + '" title="' + esc(tip) + '">' + esc(linkShort(l.kind)) + '</button>'
    );
  });
  return '<span class="lpick" role="group" aria-label="' + esc('Đường gửi tới ' + m.name) + '">' + btns.join('') + '</span>';
}
export function machineChips(box, list) {
  return (list || [])
    .map((m) => {
      const tip =
        m.why ||
        (m.self ? (box === 'copy' ? 'máy đang mở trang này' : 'máy này') : m.al ? 'máy chỉ chạy Resolume (không cài app) — máy chủ thay giùm' : '');
      const marks =
        (m.host ? ' <span class="mark">máy chủ</span>' : '') +
        (m.al ? ' <span class="mark">không cài app</span>' : '') +
        (m.tag ? ' <span class="tag">' + esc(m.tag) + '</span>' : '') +
        (m.why ? ' <span class="why">' + esc(m.why) + '</span>' : '');
      return (
        '<div class="mrow' + (m.dis ? ' dis' : '') + '" title="' + esc(tip) + '"><label class="mtick"><input type="checkbox" data-box="' +
        esc(box) + '" data-id="' + esc(m.id) + '"' + (m.on && !m.dis ? ' checked' : '') + (m.dis ? ' disabled' : '') +
        '><span class="mname">' + esc(m.name) + '</span>' + marks + '</label>' + linkPicker(m) + '</div>'
      );
    })
    .join('');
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
      return (
        '<button type="button" class="btn xs" data-reroute="' + esc(l.kind) + '" data-node="' + esc(node) + '" data-job="' +
        esc(jv.job.id) + '" title="' + esc(tip) + '">Đổi sang ' + esc(linkShort(l.kind)) + '</button>'
      );
    })
    .join('');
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
  let html = '';
  if (locked) {
    const name = BOX_NAME[box] || box;
    html =
      '<div class="cover-in"><div class="cover-ic">🔒</div><b>ĐÃ KHOÁ Ô NÀY</b><p>' +
      (guest
        ? esc('Máy chủ đã khoá ô “' + name + '” — chờ máy chủ mở khoá.')
        : esc('Ô “' + name + '” không nhận file thả / chọn vào (máy này và máy khách) — tránh thả nhầm khi đang diễn.') +
          '</p><p><button type="button" class="btn" data-boxlock="' + esc(box) + '">🔓 Mở khoá</button>') +
      '</p></div>';
  }
  cover.classList.toggle('hidden', !locked);
  if (cover._html !== html) {
    cover._html = html;
    cover.innerHTML = html;
  }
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
