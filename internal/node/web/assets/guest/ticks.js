// The ticks of the machines each send box sends to, with their links.
import { G, isHost, machineName, ssSet } from './state.js';
import { kindLabel } from '../lib/format.js';
import { toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing, render } from '../views/lit.js';
import { BOX_NAME, flashBox, machineChips, renderBoxLock, watchRows } from '../views/widgets.js';

export function linkOf(m) {
  const kinds = (m.links || []).map((l) => l.kind);
  const pick = G.links[m.id];
  if (pick && kinds.includes(pick)) return pick;
  return m.link || '';
}
export function dropEntries() {
  return G.machines.map((m) => {
    const dis = !m.online || m.locked || m.noRecv;
    const why = !m.online ? 'offline' : m.noRecv ? 'tắt nhận file' : m.res !== 'ok' ? 'Resolume chưa bật Webserver' : '';
    return machineEntry(m, { on: (G.sendOn || []).includes(m.id), dis, why, tag: m.locked ? '🔒 khoá' : '' });
  });
}
export function copyEntries() {
  return G.store.map((m) => {
    const dis = !m.online || m.old;
    const why = !m.online ? 'offline' : m.old ? 'Cuebolt ' + (m.ver || 'cũ') + ' — cần cập nhật' : '';
    return machineEntry(m, { on: !G.copyOff.has(m.id), dis, why });
  });
}
export function machineEntry(m, extra) {
  const host = isHost(m.id);
  const via = host && G.host.via && G.host.via.kind !== 'local' ? G.host.via : null;
  return Object.assign(
    { id: m.id, name: m.name, host, al: !!m.agentless, links: host ? [] : m.links || [], link: linkOf(m), ver: m.ver || '', via },
    extra,
  );
}
export function drawTicks() {
  const drop = dropEntries();
  const copy = copyEntries();
  const row = (box, list, none) =>
    list.length
      ? html`${machineChips(box, list)}${
          list.some((m) => !m.dis && !m.on) ? html`<button type="button" class="btn xs" data-all=${box} title="Tích mọi máy">Tất cả</button>` : nothing
        }`
      : html`<span class="none">${none}</span>`;
  render(row('drop', drop, 'chưa có máy Resolume nào'), $('#sendTo'));
  watchRows($('#sendTo'));
  render(row('copy', copy, 'chưa có máy nào nhận file'), $('#copyTo'));
  watchRows($('#copyTo'));
}
export function sendTargets() {
  return dropEntries().filter((m) => m.on && !m.dis);
}
export function copyTargets() {
  return G.store.filter((m) => m.online && !m.old && !G.copyOff.has(m.id));
}
export function jobLinks(ids) {
  const out = {};
  for (const id of ids) {
    if (isHost(id)) continue;
    const m = G.machines.find((x) => x.id === id) || G.store.find((x) => x.id === id);
    const k = m && linkOf(m);
    if (k) out[id] = k;
  }
  return out;
}
export function onTick(ev) {
  const t = ev.target;
  if (t.matches('input[data-box]')) {
    const id = t.dataset.id;
    if (t.dataset.box === 'drop') {
      const on = new Set(G.sendOn || []);
      if (t.checked) on.add(id);
      else on.delete(id);
      G.sendOn = Array.from(on);
      G.sendTouched = true;
      ssSet('cbtgsendon', G.sendOn);
      ssSet('cbtgsendtouched', '1');
    } else {
      if (t.checked) G.copyOff.delete(id);
      else G.copyOff.add(id);
      ssSet('cbtgcopyoff', Array.from(G.copyOff));
    }
    drawTicks();
  }
}
export function onTickClick(ev) {
  const b = ev.target.closest('button');
  if (!b) return;
  if (b.dataset.all === 'drop') {
    G.sendOn = dropEntries().filter((m) => !m.dis).map((m) => m.id);
    G.sendTouched = true;
    ssSet('cbtgsendon', G.sendOn);
    ssSet('cbtgsendtouched', '1');
    drawTicks();
  } else if (b.dataset.all === 'copy') {
    G.copyOff.clear();
    ssSet('cbtgcopyoff', []);
    drawTicks();
  } else if (b.dataset.lid) {
    G.links[b.dataset.lid] = b.dataset.lk;
    ssSet('cbtglinks', G.links);
    drawTicks();
    toast(html`File gửi tới <b>${machineName(b.dataset.lid)}</b> sẽ đi qua <b>${kindLabel(b.dataset.lk)}</b>.`, 'info');
  }
}
for (const id of ['#sendTo', '#copyTo']) {
  $(id).addEventListener('change', onTick);
  $(id).addEventListener('click', onTickClick);
}
export function drawCovers() {
  renderBoxLock($('#drop'), $('#dropCover'), 'drop', G.host && G.host.lockDrop, true);
  renderBoxLock($('#dropCopy'), $('#copyCover'), 'copy', G.host && G.host.lockCopy, true);
}
// A send into a locked box is refused before anything moves.
export function boxRefused(box) {
  const locked = G.host && (box === 'drop' ? G.host.lockDrop : G.host.lockCopy);
  if (!locked) return false;
  toast('🔒 Máy chủ đã khoá ô “' + BOX_NAME[box] + '” — chờ máy chủ mở khoá.', 'warn');
  flashBox($(box === 'drop' ? '#drop' : '#dropCopy'));
  return true;
}
