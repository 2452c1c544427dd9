// The host chip and the machines a guest may choose.
import { loadIndex } from './clips.js';
import { followTicks } from './live.js';
import { G, LD, ipv4Addrs, putHTML, ssSet } from './state.js';
import { drawTicks } from './ticks.js';
import { api } from '../lib/calls.js';
import { newDeck } from '../lib/deck.js';
import { kindLabel } from '../lib/format.js';
import { esc } from '../lib/text.js';
import { $ } from '../views/dom.js';

// Header: host chip, sign-out, connection dot

export function drawHostChip() {
  const h = G.host;
  const el = $('#hostChip');
  if (!h) {
    putHTML(el, '');
    return;
  }
  let html = '<span class="hname">Máy chủ <b>' + esc(h.name) + '</b></span>';
  if (h.via && h.via.kind)
    html += '<span class="hvia"> qua <span class="lchip fixed">' + esc(kindLabel(h.via.kind) + (h.via.ip ? ' ' + h.via.ip : '')) + '</span></span>';
  if (ipv4Addrs().length > 1)
    html += '<button type="button" class="btn xs" id="swapRoute" title="' + esc('Nối máy chủ qua đường khác (LAN, Wi‑Fi, Thunderbolt…)') + '">Đổi đường</button>';
  putHTML(el, html);
}

$('#logout').addEventListener('click', async () => {
  try {
    await api('/ui/logout', { json: {} });
  } catch (e) {
    /* signed out either way */
  }
  location.replace('/');
});

// Step 1: machines

export function drawMachines() {
  const el = $('#gMachines');
  if (!G.machines.length) {
    putHTML(el, '<div class="empty">Chưa có máy Resolume nào.</div>');
    return;
  }
  putHTML(el, G.machines
    .map((m) => {
      const ok = m.online && m.res === 'ok';
      const state = !m.online ? 'offline' : m.res === 'ok' ? 'Resolume ✓' + (m.clips ? ' · ' + m.clips + ' clip' : '') : 'Resolume chưa bật Webserver';
      return (
        '<button type="button" class="mach' + (m.id === G.node ? ' on' : '') + (ok ? '' : ' off') + '" data-mid="' + esc(m.id) + '">' +
        '<span class="mtop"><span class="dot' + (m.online ? ' lit' : '') + '"></span><b class="mn">' + esc(m.name) + '</b>' +
        (m.self ? '<span class="mark">máy chủ</span>' : m.kind ? '<span class="lchip fixed">' + esc(kindLabel(m.kind)) + '</span>' : '') +
        '</span><span class="msub">' + esc((m.agentless ? 'không cài app' : m.os || '') + ' · ' + state) + '</span>' +
        (m.locked ? '<span class="mlock">🔒 Đang khoá thay file</span>' : '') + '</button>'
      );
    })
    .join(''));
}
$('#gMachines').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mid]');
  if (!b || b.dataset.mid === G.node) return;
  G.node = b.dataset.mid;
  ssSet('cbtgnode', G.node);
  G.d = null;
  LD.st = newDeck(G.node);
  LD.first = true;
  LD.pauseUntil = 0;
  G.openNone = false;
  G.limit = 240;
  followTicks();
  drawMachines();
  drawTicks();
  loadIndex(false);
  if (window.innerWidth < 900) $('#work .step').scrollIntoView({ behavior: 'smooth', block: 'start' });
});
