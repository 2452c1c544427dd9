// The send boxes: ticks of the machines to send to, links, box locks, picking and
// uploading files, and the watched folder line.
import { api } from '../lib/calls.js';
import { batchStamp } from '../lib/files.js';
import { COPY_VERSION, IS_LOCAL, bytes, kindLabel, rate, verAtLeast } from '../lib/format.js';
import { withJob } from '../lib/jobs.js';
import { notDXV } from '../lib/movie.js';
import { copyable, mediaOnly, sortFiles } from '../lib/names.js';
import { enc, isolate } from '../lib/text.js';
import { loadState } from './live.js';
import { JOB_KEEP, S, STORE } from './state.js';
import { closeModal, modal, toast } from '../views/dialogs.js';
import { $ } from '../views/dom.js';
import { html, nothing, render } from '../views/lit.js';
import { askNotDXV } from '../views/notes.js';
import { fullText, pickFiles, uploadBatch } from '../views/upload.js';
import { peerOf } from '../views/who.js';
import { BOX_NAME, flashBox, machineChips, watchRows } from '../views/widgets.js';

export function dropTargets() {
  const st = S.status || {};
  const out = [];
  if (st.res && st.res.enabled)
    out.push({
      id: st.id, name: 'máy này', self: true, on: !!st.receive && !st.selfOff, dis: !st.receive,
      why: st.receive ? '' : 'đã tắt “Thay clip trên máy này”', tag: st.locked ? '🔒 khoá' : '',
    });
  for (const p of S.peers) {
    if (!p.recv) continue;
    out.push({
      id: p.id, name: p.name, on: !p.excluded, dis: !p.online, why: p.online ? '' : 'offline', tag: p.locked ? '🔒 khoá' : '',
      al: !!p.agentless, links: p.links, link: p.link, ver: p.ver,
    });
  }
  return out;
}
export function copyTargets() {
  const st = S.status || {};
  const off = new Set(st.copyOff || []);
  const out = [];
  if (st.receive) out.push({ id: st.id, name: 'máy này', self: true, on: !off.has(st.id), dis: false, why: '' });
  for (const p of S.peers) {
    if (!p.recv && !p.keep) continue;
    const old = !p.agentless && !verAtLeast(p.ver, COPY_VERSION);
    out.push({
      id: p.id, name: p.name, on: !off.has(p.id), dis: !p.online || old,
      why: !p.online ? 'offline' : old ? 'bản ' + (p.ver || 'cũ') + ' — cần cập nhật' : '',
      al: !!p.agentless, links: p.links, link: p.link, ver: p.ver,
    });
  }
  return out;
}
export function boxPick(box) {
  const list = (box === 'copy' ? copyTargets() : dropTargets()).filter((m) => m.on && !m.dis);
  return { self: list.some((m) => m.self), targets: list.filter((m) => !m.self).map((m) => m.id), names: list.map((m) => m.name) };
}
export function tickRow(box, list) {
  if (!list.length) return html`<span class="amber">Chưa có máy nào nhận</span>`;
  return html`${machineChips(box, list)}${
    list.some((m) => !m.on && !m.dis) ? html`<button type="button" class="btn xs" data-all-box=${box} title="Tích mọi máy">Tất cả</button>` : nothing
  }`;
}
// The ticks draw when the machines change.
export function mountSend(store) {
  store.subscribe([(s) => s.status, (s) => s.peers], drawTicks);
}
export function drawTicks() {
  render(tickRow('drop', dropTargets()), $('#sendTo'));
  render(tickRow('copy', copyTargets()), $('#copyToApp'));
  watchRows($('#sendTo'));
  watchRows($('#copyToApp'));
}
// Ticks reach the node one after another, in the order they were clicked: sent
// side by side, "Tất cả" and a quick untick after it could land the other way
// round and leave the machine ticked.
export let SENDTO_LINE = Promise.resolve();
// Ticks sent that the node has not answered yet, in click order. A status or
// peer list the node sent before it took them would draw them undone for a
// moment, and a click in that moment would send the opposite of what the person
// meant: news from the node is drawn with these laid over it.
export const TICKS_SENT = new Map();
// Lays a tick over the status and the peer list given (the page's own, or the
// node's news before it goes into the store).
export function setTick(t, status, peers) {
  const st = status || {};
  if (t.box === 'copy') {
    const off = new Set(st.copyOff || []);
    if (t.all) off.clear();
    else if (t.on) off.delete(t.id);
    else off.add(t.id);
    st.copyOff = Array.from(off);
  } else if (t.all) {
    st.selfOff = false;
    for (const p of peers || []) p.excluded = false;
  } else if (t.id === st.id) st.selfOff = !t.on;
  else {
    const p = (peers || []).find((x) => x.id === t.id);
    if (p) p.excluded = !t.on;
  }
}
export function keepSentTicks(status, peers) {
  for (const t of TICKS_SENT.values()) setTick(t, status, peers);
}
// The status and the peer list were changed in place by a click: the views that
// read them are told by putting copies into the store.
export function touchMachines() {
  STORE.set({ status: S.status && Object.assign({}, S.status), peers: S.peers.slice() });
}
export function postSendTo(body) {
  const tick = { box: body.box, id: body.id, on: body.all ? true : body.on, all: !!body.all };
  const key = body.box + '\n' + (body.all ? '' : body.id);
  if (body.all) for (const [k, t] of TICKS_SENT) if (t.box === body.box) TICKS_SENT.delete(k);
  TICKS_SENT.delete(key);
  TICKS_SENT.set(key, tick);
  SENDTO_LINE = SENDTO_LINE.then(async () => {
    let failed = null;
    try {
      await api('/ui/sendto', { json: body });
    } catch (e) {
      failed = e;
    }
    if (TICKS_SENT.get(key) === tick) TICKS_SENT.delete(key);
    if (failed) {
      toast(failed.message, 'err');
      loadState();
    }
  });
  return SENDTO_LINE;
}
export function onTick(ev) {
  const input = ev.target;
  if (!input.matches || !input.matches('input[data-box]')) return;
  const body = { box: input.dataset.box, id: input.dataset.id, on: input.checked };
  setTick(body, S.status, S.peers);
  touchMachines();
  postSendTo(body);
}
export function onTickClick(ev) {
  const all = ev.target.closest('[data-all-box]');
  if (all) {
    const body = { box: all.dataset.allBox, all: true };
    setTick(body, S.status, S.peers);
    touchMachines();
    postSendTo(body);
    return;
  }
  const lk = ev.target.closest('[data-lid]');
  if (lk) pickLink(lk.dataset.lid, lk.dataset.lk);
}
export async function pickLink(id, kind) {
  const p = peerOf(id);
  if (!p || p.link === kind) return;
  const was = [p.link, p.linkSet];
  p.link = kind;
  p.linkSet = true;
  touchMachines();
  try {
    await api('/ui/link', { json: { id, kind } });
    toast(html`File gửi tới <b>${p.name}</b> sẽ đi qua <b>${kindLabel(kind)}</b>.`);
  } catch (e) {
    [p.link, p.linkSet] = was;
    touchMachines();
    toast(e.message, 'err');
  }
}
export async function toggleBoxLock(box) {
  const st = S.status || {};
  const locked = !(box === 'copy' ? st.lockCopy : st.lockDrop);
  try {
    const r = (await api('/ui/boxlock', { json: { box, locked } })) || {};
    st.lockDrop = !!r.lockDrop;
    st.lockCopy = !!r.lockCopy;
    touchMachines();
    toast((locked ? '🔒 Đã khoá' : '🔓 Đã mở khoá') + ' ô “' + BOX_NAME[box] + '”' + (locked ? ' — ở máy này và máy khách.' : '.'));
  } catch (e) {
    toast(e.message, 'err');
  }
}
export function boxLocked(box) {
  const st = S.status || {};
  return !!(box === 'copy' ? st.lockCopy : st.lockDrop);
}
export function refuseLocked(box) {
  if (!boxLocked(box)) return false;
  toast('🔒 Ô “' + BOX_NAME[box] + '” đang khoá — bấm “Mở khoá” trên ô đó rồi gửi lại.', 'warn');
  flashBox($(box === 'copy' ? '#dropCopy' : '#drop'));
  return true;
}
export const NO_DROP_TICK = 'Chưa tích máy nào ở “Thay trên” — tích máy cần thay clip rồi gửi lại.';
export const NO_COPY_TICK = 'Chưa tích máy nào ở “Lưu vào”.';

export function failBox(title, text) {
  const body = modal(
    html`<h3>${title}</h3><div class="mtext failtext">${text}</div><div class="mbtns"><button type="button" class="btn" data-close="1">Đóng</button></div>`,
  );
  if (body) $('[data-close]', body).addEventListener('click', closeModal);
}

export function pickPaths(mode) {
  if (typeof window.__nativeCbtPick === 'function') {
    return new Promise((resolve) => {
      window.__nativeCbtPicked = (list) => {
        window.__nativeCbtPicked = null;
        resolve(Array.isArray(list) ? list : []);
      };
      window.__nativeCbtPick(mode);
    });
  }
  return api('/ui/pick', { json: { mode } }).then((r) => (r && r.paths) || []);
}
// One folder of this machine, chosen in its own folder dialog; nothing when the
// dialog was cancelled or failed (said in a notice). The dialog would open on the
// node's own screen, which on a show machine may be an output: only the page on
// that machine may open it.
export async function pickFolder() {
  if (!IS_LOCAL) {
    toast('Chọn thư mục chỉ làm được trên chính máy này — gõ đường dẫn vào ô.', 'warn');
    return '';
  }
  try {
    return (await pickPaths('folder'))[0] || '';
  } catch (e) {
    toast(e.message, 'err');
    return '';
  }
}
export async function approvePaths(paths) {
  let r;
  try {
    r = await api('/ui/probe', { json: { paths } });
  } catch (e) {
    return { go: true, approved: false };
  }
  if (!r || !r.dxvOnly || !(r.notDXV || []).length) return { go: true, approved: false };
  const yes = await askNotDXV(r.notDXV, false);
  return { go: yes, approved: yes };
}
export function skippedWarn(skipped) {
  if (!skipped || !skipped.length) return false;
  toast('Bỏ qua: ' + skipped.slice(0, 6).map(isolate).join('; ') + (skipped.length > 6 ? '…' : ''), 'warn');
  return true;
}
export function addJob(job) {
  if (!job || !job.id || S.jobs.has(job.id)) return;
  S.jobs = withJob(S.jobs, { job, states: {}, mine: true }, JOB_KEEP);
}
export async function sendPaths(paths, label, approved) {
  if (!paths || !paths.length) return;
  if (refuseLocked('drop')) return;
  const pick = boxPick('drop');
  if (!pick.self && !pick.targets.length) return toast(NO_DROP_TICK, 'warn');
  if (approved === undefined) {
    const a = await approvePaths(paths);
    if (!a.go) return;
    approved = a.approved;
  }
  const body = { paths, approved: !!approved, targets: pick.targets, self: pick.self };
  if (label) body.label = label;
  try {
    const r = (await api('/ui/job', { json: body })) || {};
    skippedWarn(r.skipped);
    if (r.job) {
      addJob(r.job);
      if (S.tab !== 'send') toast(html`Đã gửi <b>${r.job.label || ''}</b> — xem tiến trình ở tab Gửi file.`);
    }
  } catch (e) {
    failBox('Không gửi được', e.message);
  }
}
export async function copyPaths(paths) {
  paths = (paths || []).filter(Boolean);
  if (!paths.length) return;
  if (refuseLocked('copy')) return;
  const pick = boxPick('copy');
  if (!pick.self && !pick.targets.length) return toast(NO_COPY_TICK, 'warn');
  try {
    const r = (await api('/ui/job', { json: { paths, copy: true, targets: pick.targets, self: pick.self } })) || {};
    const skipped = skippedWarn(r.skipped);
    if (r.job) {
      addJob(r.job);
      if (!skipped) {
        const files = r.job.files || [];
        const size = files.reduce((a, f) => a + (f.size || 0), 0);
        toast(html`📁 Đang lưu <b>${r.job.label || ''}</b>${
          ' (' + files.length + ' file · ' + bytes(size) + ') vào thư mục update của ' + (r.job.targets || []).length + ' máy — không thay clip.'
        }`);
      }
    }
  } catch (e) {
    failBox('Không gửi được', e.message);
  }
}
export async function uploadAndSend(files) {
  files = Array.from(files || []);
  if (!files.length) return;
  if (refuseLocked('drop')) return;
  const pick = boxPick('drop');
  if (!pick.self && !pick.targets.length) return toast(NO_DROP_TICK, 'warn');
  files = sortFiles(files);
  let approved;
  if (S.config && S.config.dxvOnly) {
    const bad = await notDXV(files);
    if (bad.length) {
      if (!(await askNotDXV(bad, false))) return;
      approved = true;
    }
  }
  const batch = batchStamp();
  const verb = pick.self ? 'Đang chép vào máy này' : 'Đang gửi qua máy này';
  const out = await uploadBatch(files, (f) => '/ui/upload?name=' + enc(f.name) + '&batch=' + enc(batch) + '&dir=' + enc(f.relDir || ''), $('#upload'), verb);
  if (out.locked) return toast('🔒 ' + out.locked, 'warn');
  for (const f of out.failed) toast('Không chép được ' + f, 'err');
  if (out.full) toast(fullText(out, 'Không chép được'), 'err');
  if (!out.paths.length) return;
  await sendPaths(out.paths, files.length === 1 ? files[0].name : files.length + ' file thả vào', approved);
}
export async function copyUpload(files) {
  if (refuseLocked('copy')) return;
  files = copyable(Array.from(files || []));
  if (!files.length) return toast('Không có file nào để lưu.', 'warn');
  const pick = boxPick('copy');
  if (!pick.self && !pick.targets.length) return toast(NO_COPY_TICK, 'warn');
  const batch = batchStamp();
  const verb = pick.self ? 'Đang chép vào máy này' : 'Đang gửi qua máy này';
  const out = await uploadBatch(files, (f) => '/ui/upload?copy=1&name=' + enc(f.name) + '&batch=' + enc(batch) + '&rel=' + enc(f.relPath || ''), $('#upload'), verb);
  if (out.locked) return toast('🔒 ' + out.locked, 'warn');
  if (out.failed.length) toast('Không chép được ' + out.failed.length + ' file: ' + out.failed.slice(0, 3).join('; '), 'err');
  if (out.full) toast(fullText(out, 'Không chép được'), 'err');
  if (!out.paths.length) return;
  const tops = new Set(files.map((f) => String(f.relPath || '').split('/').filter(Boolean)[0] || ''));
  const top = tops.size === 1 ? Array.from(tops)[0] : '';
  const label = top || (files.length === 1 ? files[0].name : files.length + ' file');
  try {
    const r = (await api('/ui/job', { json: { paths: out.paths, root: out.root, copy: true, label, targets: pick.targets, self: pick.self } })) || {};
    if (r.job) addJob(r.job);
    if (skippedWarn(r.skipped)) return;
    toast('📁 Đã gửi ' + bytes(out.bytes) + ' lên máy này trong ' + Math.max(1, Math.round(out.secs)) + ' giây (' +
      (rate(out.bytes, out.secs) || '—') + ') — đang lưu vào các máy được tích.');
  } catch (e) {
    failBox('Không gửi được', e.message);
  }
}
export async function onPick(box, mode) {
  if (refuseLocked(box)) return;
  if (IS_LOCAL) {
    let paths;
    try {
      paths = await pickPaths(mode);
    } catch (e) {
      return toast(e.message, 'err');
    }
    return box === 'copy' ? copyPaths(paths) : sendPaths(paths);
  }
  const files = await pickFiles({ multiple: true, folder: mode === 'folder' });
  if (!files) return;
  return box === 'copy' ? copyUpload(files) : uploadAndSend(mediaOnly(files));
}
export function drawWatch() {
  const w = (S.status && S.status.watch) || {};
  const el = $('#watchInfo');
  if (!w.enabled) return render(nothing, el);
  if (w.err) return render(html`<span class="red">${'Thư mục theo dõi: ' + w.err}</span>`, el);
  render(html`Theo dõi <code>${w.path || ''}</code>${' (' + (w.files || 0) + ' file)' + (w.last ? ' · lần gửi cuối ' + w.last : '')}`, el);
}
