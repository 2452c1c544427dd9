// The host chip and the machines a guest may choose.
import { loadIndex } from './clips.js';
import { followTicks } from './live.js';
import { G, GSTORE, LD, ipv4Addrs, ssSet } from './state.js';
import { api } from '../lib/calls.js';
import { newDeck } from '../lib/deck.js';
import { kindLabel } from '../lib/format.js';
import { $ } from '../views/dom.js';
import { html, nothing, render, repeat } from '../views/lit.js';

export function drawHostChip() {
  const h = G.host;
  const el = $('#hostChip');
  if (!h) return render(nothing, el);
  render(
    html`<span class="hname">Máy chủ <b>${h.name}</b></span>${
      h.via && h.via.kind ? html`<span class="hvia"> qua <span class="lchip fixed">${kindLabel(h.via.kind) + (h.via.ip ? ' ' + h.via.ip : '')}</span></span>` : nothing
    }${
      ipv4Addrs().length > 1
        ? html`<button type="button" class="btn xs" id="swapRoute" title="Nối máy chủ qua đường khác (LAN, Wi‑Fi, Thunderbolt…)">Đổi đường</button>`
        : nothing
    }`,
    el,
  );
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
  if (!G.machines.length) return render(html`<div class="empty">Chưa có máy Resolume nào.</div>`, el);
  const button = (m) => {
    const ok = m.online && m.res === 'ok';
    const state = !m.online ? 'offline' : m.res === 'ok' ? 'Resolume ✓' + (m.clips ? ' · ' + m.clips + ' clip' : '') : 'Resolume chưa bật Webserver';
    return html`<button type="button" class="mach${m.id === G.node ? ' on' : ''}${ok ? '' : ' off'}" data-mid=${m.id}><span class="mtop"><span class="dot${
      m.online ? ' lit' : ''
    }"></span><b class="mn">${m.name}</b>${
      m.self ? html`<span class="mark">máy chủ</span>` : m.kind ? html`<span class="lchip fixed">${kindLabel(m.kind)}</span>` : nothing
    }</span><span class="msub">${(m.agentless ? 'không cài app' : m.os || '') + ' · ' + state}</span>${
      m.locked ? html`<span class="mlock">🔒 Đang khoá thay file</span>` : nothing
    }</button>`;
  };
  render(repeat(G.machines, (m) => m.id, button), el);
}
$('#gMachines').addEventListener('click', (ev) => {
  const b = ev.target.closest('[data-mid]');
  if (!b || b.dataset.mid === G.node) return;
  const node = b.dataset.mid;
  ssSet('cbtgnode', node);
  LD.st = newDeck(node);
  LD.first = true;
  LD.pauseUntil = 0;
  GSTORE.set({ node, index: null, openNone: false, limit: 240 });
  followTicks();
  loadIndex(false);
  if (window.innerWidth < 900) $('#work .step').scrollIntoView({ behavior: 'smooth', block: 'start' });
});
