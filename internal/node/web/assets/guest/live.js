// The guest view loaded from the node, the live stream of messages, and moving to
// another address of the host when its network changes.
import { loadIndex, loadIndexQuiet } from './clips.js';
import { drawHistory } from './history.js';
import { G, GSTORE, ipv4Addrs, isHost, ssSet } from './state.js';
import { getAuthLost, liveStream } from '../lib/calls.js';
import { kindLabel } from '../lib/format.js';
import { setSongNames } from '../lib/songs.js';
import { closeModal, modal, toast } from '../views/dialogs.js';
import { $, $$ } from '../views/dom.js';
import { html } from '../views/lit.js';
import { noteItem, primeNotes } from '../views/notes.js';

// The view is asked for at every status beat of the group, and mostly nothing
// changed: the page sends back the tag of the view it holds, and the node answers
// 304 without a body when it is still the same.
export async function loadGuest() {
  let v;
  try {
    const headers = { 'X-Cbt-UI': '1' };
    if (G.tag) headers['If-None-Match'] = G.tag;
    const res = await fetch('/ui/guest', { headers, cache: 'no-store', credentials: 'same-origin' });
    if (res.status === 401) {
      getAuthLost()();
      return;
    }
    if (res.status === 304 || !res.ok) return;
    v = await res.json();
    G.tag = res.headers.get('ETag') || '';
  } catch (e) {
    return;
  }
  if (v.handoff) G.handoff = v.handoff;
  setSongNames(v.songNames);
  const jobs = new Map();
  for (const jv of v.jobs || []) if (jv && jv.job) jobs.set(jv.job.id, jv);
  primeNotes(v.jobs || []);
  const machines = v.machines || [];
  const patch = { host: v.host || null, machines, store: v.store || [], jobs, node: G.node };
  if (!machines.some((m) => m.id === patch.node)) {
    const pick = machines.find((m) => m.online && m.res === 'ok') || machines[0];
    patch.node = pick ? pick.id : '';
    ssSet('cbtgnode', patch.node);
    patch.index = null;
  }
  patch.view = viewSig(machines.find((m) => m.id === patch.node) || null, jobs);
  // One change of the store: each view that reads any of these draws once.
  GSTORE.set(patch);
  followTicks();
  if (G.node && !G.d) loadIndex(false);
}
// What the clip view shows of the guest view: it is drawn again only when that
// changed, not at every status beat (a grid of thousands of cells is no small
// redraw).
export function viewSig(machine, jobs) {
  return JSON.stringify([machine, Array.from(jobs.values())]);
}
// Untouched drop ticks follow the chosen machine.
export function followTicks() {
  if (G.node && (!G.sendOn || !G.sendTouched)) {
    G.sendOn = [G.node];
    ssSet('cbtgsendon', G.sendOn);
  }
}

// The live connection

export const LIVE = { es: null, lostSince: 0, lastMsg: 0, retry: 0 };
export let guestTimer = 0;
export function setConn(on) {
  $('#conn').classList.toggle('off', !on);
}
export function markLost() {
  if (!LIVE.lostSince) LIVE.lostSince = Date.now();
  setConn(false);
}
// A stream closed for good is opened again after 2 s; asking for the view
// meanwhile sends a 401 (the guest password changed) to the login page.
export const connect = liveStream(LIVE, {
  retryMs: 2000,
  opened() {
    LIVE.lostSince = 0;
    LIVE.lastMsg = Date.now();
    setConn(true);
    $('#netLost').classList.add('hidden');
    loadGuest();
  },
  lost(closed) {
    markLost();
    if (closed) loadGuest();
  },
  message(m) {
    LIVE.lastMsg = Date.now();
    onMessage(m);
  },
});
export function onMessage(m) {
  if (!m || typeof m !== 'object') return;
  if (m.t === 'status' || m.t === 'peers') {
    // The host's cell locks are in its clip index, not in the guest view: when
    // their number differs from the index shown, the index is loaded again.
    if (m.t === 'status' && m.status && isHost(G.node) && G.d && (G.d.lockedSlots || []).length !== (m.status.lockedSlots || 0))
      loadIndexQuiet();
    clearTimeout(guestTimer);
    guestTimer = setTimeout(loadGuest, 800);
  } else if (m.t === 'job' && m.job && m.job.job) {
    const jv = m.job;
    G.jobs = new Map(G.jobs).set(jv.job.id, jv);
    for (const [node, items] of Object.entries(jv.states || {})) (items || []).forEach((it, i) => noteItem(jv, node, i, it));
  } else if (m.t === 'items') {
    let jobs = null;
    for (const e of m.items || []) {
      const held = (jobs || G.jobs).get(e.job);
      if (!held || !e.item) continue;
      // The job and its machine's list replaced, the others kept.
      const states = Object.assign({}, held.states);
      states[e.node] = Array.from(states[e.node] || []);
      states[e.node][e.idx] = e.item;
      const jv = Object.assign({}, held, { states });
      (jobs || (jobs = new Map(G.jobs))).set(e.job, jv);
      noteItem(jv, e.node, e.idx, e.item);
      if (e.node === G.node && (e.item.phase === 'done' || e.item.phase === 'undone')) loadIndexQuiet();
    }
    if (jobs) G.jobs = jobs;
  }
}
// Silence for 20 s, or a host that does not answer, counts as lost even while the
// stream looks open: a pulled cable closes nothing by itself.
setInterval(async () => {
  if (LIVE.lostSince) return;
  let ok = Date.now() - LIVE.lastMsg < 20000;
  if (ok) {
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 4000);
    try {
      const r = await fetch('/favicon.png?alive=' + Date.now(), { cache: 'no-store', signal: ctl.signal });
      ok = r.status >= 200 && r.status < 300;
    } catch (e) {
      ok = false;
    } finally {
      clearTimeout(t);
    }
  }
  if (!ok && !LIVE.lostSince) {
    LIVE.lostSince = Date.now() - 4000;
    setConn(false);
    if (LIVE.es) LIVE.es.close();
    LIVE.es = null;
    setTimeout(connect, 1000);
  }
}, 5000);
// The sends in progress, by what they hold.
export function sendsOpen() {
  return $$('#gUpload .upone').map((el) => el.dataset.what || 'file');
}
// A move starts the page again at the other address: a file being sent cannot go
// along (the browser gives it to this page only). What was cut off rides in the
// address's fragment, which survives the node's redirect, and the page there says
// plainly that it was not sent.
export function moveTo(ip) {
  const open = sendsOpen();
  const cut = open.length ? '#unsent=' + encodeURIComponent(open.join(', ').slice(0, 400)) : '';
  location.replace('http://' + ip + ':' + G.host.port + '/?t=' + encodeURIComponent(G.handoff) + cut);
}
// How long a lost page with a send in progress waits for its own address before
// moving: a node restarted or a cable plugged back within that time lets the send
// go on at the node's byte.
export const MOVE_WAIT_SENDING = 20000;
export function probe(ip, limit) {
  return new Promise((resolve) => {
    const img = new Image();
    let t = 0;
    const done = (ok) => {
      clearTimeout(t);
      img.onload = img.onerror = null;
      resolve(ok);
    };
    img.onload = () => done(true);
    img.onerror = () => done(false);
    if (limit) t = setTimeout(() => done(false), limit);
    img.src = 'http://' + ip + ':' + G.host.port + '/favicon.png?probe=' + Date.now();
  });
}
setInterval(() => {
  if (!LIVE.lostSince || Date.now() - LIVE.lostSince < 4000 || !G.host) return;
  const others = ipv4Addrs().filter((a) => a.ip !== location.hostname);
  const list = others.map((a) => kindLabel(a.kind) + ' ' + a.ip).join(', ');
  const el = $('#netLost');
  el.textContent = 'Mất kết nối tới máy chủ' + (others.length ? ' — đang thử đường khác: ' + list : '') + '…';
  const open = sendsOpen();
  if (open.length && others.length) {
    el.textContent += ' Đang gửi dở ' + open.join(', ') + ' — chờ đường này nối lại để gửi tiếp; đổi đường thì lần gửi này dừng.';
    if (Date.now() - LIVE.lostSince < MOVE_WAIT_SENDING) {
      el.classList.remove('hidden');
      return;
    }
  }
  el.classList.remove('hidden');
  for (const a of others)
    probe(a.ip, 0).then((ok) => {
      if (ok && LIVE.lostSince && G.handoff) moveTo(a.ip);
    });
}, 3000);

// "Đổi đường": the guest picks another address of the host by hand.
export function routeDialog() {
  const h = G.host;
  if (!h) return;
  const route = (a) => {
    const cur = a.ip === location.hostname;
    return html`<div class="rrow"><button type="button" class="btn${cur ? ' on' : ''}" data-ip=${a.ip} data-kind=${a.kind} ?disabled=${cur}>${
      kindLabel(a.kind) + ' ' + a.ip + (cur ? ' — đang dùng' : '')
    }</button><span class="rtry"></span></div>`;
  };
  const body = modal(
    html`<h3>${'Nối máy chủ ' + h.name + ' qua đường khác'}</h3><p class="hint">File bạn gửi đi từ máy bạn tới máy chủ qua đường này. Máy bạn phải cắm / bắt được mạng đó.</p><div class="routes">${ipv4Addrs().map(
      route,
    )}</div><div class="mbtns"><button type="button" class="btn" data-close>Đóng</button></div>`,
  );
  $('[data-close]', body).addEventListener('click', closeModal);
  body.addEventListener('click', async (ev) => {
    const b = ev.target.closest('[data-ip]');
    if (!b || b.disabled) return;
    b.disabled = true;
    const note = b.nextElementSibling;
    note.textContent = 'đang thử…';
    const ok = await probe(b.dataset.ip, 4000);
    if (ok && G.handoff) return moveTo(b.dataset.ip);
    b.disabled = false;
    note.textContent = '';
    toast('Máy bạn chưa vào được máy chủ qua ' + kindLabel(b.dataset.kind) + ' (' + b.dataset.ip + ') — kiểm tra dây / mạng của máy bạn.', 'warn');
  });
}
$('#hostChip').addEventListener('click', (ev) => {
  if (ev.target.closest('#swapRoute')) routeDialog();
});

setInterval(() => {
  if (!LIVE.lostSince) drawHistory();
}, 30000);

// Sends cut off by a move to this address (see moveTo).
(function unsentNotice() {
  const m = /^#unsent=(.*)$/.exec(location.hash);
  if (!m) return;
  let what = '';
  try {
    what = decodeURIComponent(m[1]);
  } catch (e) {
    what = '';
  }
  history.replaceState(null, '', location.pathname + location.search);
  toast('⚠ Đã đổi sang đường ' + location.hostname + ' khi đang gửi dở: ' + (what || 'file') +
    ' — lần gửi đó CHƯA tới máy chủ. Hãy gửi lại.', 'err');
  // Stays until the next notice: the guest must not miss it.
  clearTimeout($('#notice')._hide);
})();
