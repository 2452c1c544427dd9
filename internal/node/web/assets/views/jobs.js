// The operator's jobs list: one card per job, newest first, keyed by job id. A
// card is drawn again only when its job view, its unfolding or the names it shows
// changed, and then in place: a job message brings every item anew, most of them
// as they were, and only the texts, classes and buttons whose values changed are
// written (a card made anew for each message cost a page holding many jobs more
// than the message itself).
//
// The machine lookups (nodeName, selfId, peerOf) are the page's own, given in
// views/who.js.
import { IS_LOCAL, bytes, fullTime, kindLabel, linkShort, when } from '../lib/format.js';
import { awayItem, counts, itemAt, sortedJobs, targetIds } from '../lib/jobs.js';
import { copyWhere, folderSongOf, prefixOf, restOf, songOf } from '../lib/names.js';
import { jobBarKind, jobPct, jobPctText, pbarLook, phaseOf } from '../lib/progress.js';
import { SONG_NAMES, storedSongs } from '../lib/songs.js';
import { baseName, isolate, relFolder } from '../lib/text.js';
import { oldLabel } from './dialogs.js';
import { cssWidth, html, nothing, render } from './lit.js';
import { nodeName, peerOf, selfId } from './who.js';
import { routeOf } from './widgets.js';

// Files shown before "Hiện thêm".
const FOLDED = 8;

// How the cards are drawn: a page may hold 120 running jobs of many files, some
// 17,000 elements, and every frame that restyles part of the list walks the
// nodes around what changed. The template library marks each place a value goes
// in between elements with a comment node, and each item of a list with two, so
// a card is drawn from fixed markup as far as it goes: texts go in as the text of
// an element of their own, pieces that come and go as one value where one piece
// is the usual case (a cell's one button, a job's one count), and lists only
// where a card really holds many (its rows, its machines).

// None, one or more pieces as one value: a single piece goes in as it is, only
// two or more make a list.
function some(list) {
  const l = list.filter((x) => x && x !== nothing);
  return l.length === 0 ? nothing : l.length === 1 ? l[0] : l;
}

function sumChips(c) {
  const chip = (n, sign, cls, tip) => (n > 0 ? html`<span class=${'sc ' + cls} title=${tip} .textContent=${sign + ' ' + n}></span>` : nothing);
  return some([
    chip(c.done, '✓', 'green', 'Đã thay / đã đúng'),
    chip(c.run, '⇣', 'blue', 'Đang chạy'),
    chip(c.wait, '‖', 'amber', 'Đang chờ thao tác / chờ clip tắt / chờ Áp dụng'),
    chip(c.err, '⚠', 'red', 'Lỗi'),
    chip(c.skip, '–', 'plain', 'Không có trong deck / đã huỷ'),
  ]);
}
function jobButtons(jv, c) {
  const id = jv.job.id;
  const b = (act, label, cls, tip) =>
    html`<button type="button" class=${'btn xs' + (cls ? ' ' + cls : '')} data-jact=${act} data-job=${id} title=${tip || nothing} .textContent=${label}></button>`;
  return some([
    c.ready ? b('apply', 'Áp dụng tất cả', 'primary') : nothing,
    c.err > 0 ? b('retry', 'Thử lại lỗi') : nothing,
    c.undo ? b('undo', 'Hoàn tác', '', 'Trả file cũ về các ô đã thay') : nothing,
    c.active ? b('cancel', 'Huỷ') : b('delete', 'Xoá', '', 'Xoá khỏi lịch sử (không xoá file)'),
  ]);
}

function waitsForLink(it) {
  return !!(it && it.phase === 'downloading' && it.wait);
}
function rerouteButtons(jv, node, links) {
  const cur = routeOf(jv, node);
  return (links || [])
    .filter((l) => l.up && l.kind !== cur)
    .map((l) => {
      const tip = 'Gửi tiếp phần còn lại qua ' + kindLabel(l.kind) + (l.ip ? ' — ' + l.ip : '') + ' (phần đã nhận giữ nguyên)';
      return html`<button type="button" class="btn xs" data-reroute=${l.kind} data-node=${node} data-job=${jv.job.id} title=${tip} .textContent=${'Đổi sang ' + linkShort(l.kind)}></button>`;
    });
}

// A cell's buttons: what each does, and before them the moves to another link a
// file waiting for its link offers.
function cellActs(jv, node, it) {
  const ph = it.phase;
  const b = (act, label, cls, tip, hover) => ({ act, label, cls: 'btn xs' + (cls ? ' ' + cls : '') + (hover ? ' hov' : ''), tip });
  if (ph === 'choose') return [b('pick', 'Chọn clip…', 'primary'), b('cancel', 'Bỏ qua')];
  if (ph === 'ready') return [b('apply', 'Áp dụng', 'primary'), b('cancel', 'Bỏ qua')];
  if (ph === 'waitlive') return [b('force', 'Thay ngay', '', 'Thay ngay cả khi clip đang phát trên màn hình')];
  if (ph === 'error' || ph === 'cancelled') return [b('retry', 'Thử lại')];
  if (ph === 'skip') return [b('retry', 'Dò lại', '', 'Quét lại deck và thử khớp lại', true)];
  if (ph === 'done') return [b('undo', 'Hoàn tác ô này', '', '', true)];
  if (ph === 'saved') return IS_LOCAL && node === selfId() && it.new ? [b('reveal', 'Mở thư mục', '', '', true)] : [];
  if (['downloading', 'matching', 'noresolume', 'offline', 'queued'].includes(ph)) return [b('cancel', 'Huỷ')];
  return [];
}
function cellButtons(jv, node, idx, it) {
  const acts = cellActs(jv, node, it);
  const p = acts.length && waitsForLink(it) && jv.mine ? peerOf(node) : null;
  const moves = p ? rerouteButtons(jv, node, p.links) : [];
  if (!acts.length) return nothing;
  const id = jv.job.id;
  // One button, the usual case, in markup of its own.
  if (acts.length === 1 && !moves.length) {
    const a = acts[0];
    return html`<div class="cbtns"><button type="button" class=${a.cls} data-act=${a.act} data-job=${id} data-node=${node} data-idx=${idx} title=${
      a.tip || nothing
    } .textContent=${a.label}></button></div>`;
  }
  const btn = (a) =>
    html`<button type="button" class=${a.cls} data-act=${a.act} data-job=${id} data-node=${node} data-idx=${idx} title=${a.tip || nothing} .textContent=${a.label}></button>`;
  return html`<div class="cbtns">${moves.concat(acts.map(btn))}</div>`;
}

const line = (cls, text) => html`<div class=${cls} .textContent=${text}></div>`;
function oldLine(jv, node, idx, old) {
  const names = old.map((o, i) =>
    i ? html`, <span title=${o.path || ''} .textContent=${oldLabel(o)}></span>` : html`<span title=${o.path || ''} .textContent=${oldLabel(o)}></span>`,
  );
  return html`<div class="cline old">Trước: ${some(names)} <button type="button" class="btn xs" data-act="view" data-job=${jv.job.id} data-node=${node} data-idx=${idx}>Xem</button></div>`;
}

// Another machine that the peer table counts offline: what its items last said
// is no news of now.
function offline(node) {
  const p = node !== selfId() ? peerOf(node) : null;
  return !!(p && p.online === false);
}

// A file's state on one machine: its chip and bar always, the lines and buttons
// its phase has between and after them.
function cell(jv, node, idx) {
  const it = itemAt(jv, node, idx);
  const file = (jv.job.files || [])[idx] || {};
  if (!it || !it.phase) return { chip: 'ph gray', chipText: 'Đang chờ', top: nothing, bar: null, lines: nothing, btns: nothing };
  const ph = it.phase;
  // A file on its way to a machine that went offline waits for it: no speed, no
  // time left, until the machine tells again.
  const away = awayItem(it, node, offline);
  const [text, cls] = away ? phaseOf('offline') : waitsForLink(it) ? ['Chờ đường', 'amber'] : phaseOf(ph);
  const slots = it.slots && it.slots.length ? it.slots.join(' ') : '';
  const done = ph === 'done' || ph === 'saved' ? '✓ ' + fullTime(it.doneAt || it.at) + (it.link ? ' · qua ' + linkShort(it.link) : '') : '';
  let top = nothing;
  if (slots && done) top = html` <span class="mono slots" .textContent=${slots}></span><div class="cline ok" .textContent=${done}></div>`;
  else if (slots) top = html` <span class="mono slots" .textContent=${slots}></span>`;
  else if (done) top = line('cline ok', done);
  let moving = nothing;
  if (away) {
    const t = 'Chờ ' + isolate(targetName(jv, node)) + ' online lại';
    moving = line('cline', ph === 'downloading' && file.size > 0 ? t + ' — đã nhận ' + bytes(it.done || 0) + ' / ' + bytes(file.size) : t);
  } else if (ph === 'downloading' && file.size > 0) {
    const link = (it && it.link) || routeOf(jv, node);
    let t = (it.wait ? 'Đã nhận' : 'Đang nhận') + (link ? ' qua ' + linkShort(link) : '') + ' ' + bytes(it.done || 0) + ' / ' + bytes(file.size);
    if (it.speed > 0) t += ' · ' + bytes(it.speed) + '/s' + ' · còn ' + Math.max(1, Math.round((file.size - (it.done || 0)) / it.speed)) + ' s';
    moving = line('cline', t);
  }
  const warn = (w) => (w ? line('cline warnl', '⚠ ' + w) : nothing);
  const lines = some([
    moving,
    it.msg && !away && (ph !== 'downloading' || !(it.speed > 0)) ? line('cline msg', it.msg) : nothing,
    it.old && it.old.length ? oldLine(jv, node, idx, it.old) : nothing,
    it.media && ['done', 'ready', 'applying', 'waitlive'].includes(ph) ? line('cline dim', it.media) : nothing,
    warn(it.diff),
    warn(it.warn),
  ]);
  return { chip: 'ph ' + cls, chipText: text, top, bar: ph !== 'skip' ? pbarLook(it, file) : null, lines, btns: cellButtons(jv, node, idx, it) };
}

function targetName(jv, node) {
  const t = (jv.job.targets || []).find((x) => x && x.id === node);
  return (t && t.name) || nodeName(node);
}
function targetLabel(jv, node) {
  const name = targetName(jv, node);
  return node === selfId() ? name + ' (máy này)' : name;
}
function fileSong(f) {
  const pre = f.prefix || prefixOf(f.name || '');
  if (pre) return songOf(pre);
  return f.dir ? folderSongOf(baseName(f.dir)) || '' : '';
}
function songRow(song, f, cols) {
  let t = song ? 'Bài ' + song : 'Không có số';
  if (song) {
    let title = SONG_NAMES[song] || '';
    if (!title && f.dir && folderSongOf(baseName(f.dir)) === song) title = restOf(baseName(f.dir));
    if (!title && typeof storedSongs()[song] === 'string') title = storedSongs()[song];
    if (title) t += ' · ' + title;
  }
  return html`<tr class="songrow"><td colspan=${cols}><span class="num" .textContent=${song || '—'}></span>${' ' + t}</td></tr>`;
}

// A file's box on one machine. The bar is there in every box and hidden where
// the phase has none, so that a box changes its texts and classes in place as
// its file moves on.
function targetCell(jv, node, idx, label) {
  const c = cell(jv, node, idx);
  const bar = c.bar || { kind: '', text: '', width: 0 };
  return html`<td class="tcell" data-label=${label}><div class="tlabel" .textContent=${label}></div><div class="cell" id=${'c-' + jv.job.id + '-' + node + '-' + idx}><span class=${
    c.chip
  } .textContent=${c.chipText}></span>${c.top}<div class=${c.bar ? 'pbar ' + bar.kind : 'pbar hidden'}><i ${cssWidth(bar.width.toFixed(1) + '%')}></i><span .textContent=${
    bar.text
  }></span></div>${c.lines}${c.btns}</div></td>`;
}

function rows(jv, nodes, shown) {
  const job = jv.job;
  const files = job.files || [];
  const songs = !job.copy && new Set(files.map(fileSong)).size > 1;
  const labels = nodes.map((n) => {
    const r = routeOf(jv, n);
    return targetLabel(jv, n) + (r ? ' · qua ' + linkShort(r) : '');
  });
  const out = [];
  let lastSong = null;
  for (let i = 0; i < shown; i++) {
    const f = files[i] || {};
    if (songs) {
      const s = fileSong(f);
      if (s !== lastSong) out.push(songRow(s, f, nodes.length + 1));
      lastSong = s;
    }
    let sub = bytes(f.size || 0);
    if (job.copy) {
      const rel = f.rel ? relFolder(f.rel) : '';
      if (rel) sub += ' · 📁 ' + rel;
    } else if (f.dir) sub += ' · ' + f.dir;
    out.push(html`<tr class="frow"><td class="fcell"><span class="num" .textContent=${f.prefix || '—'}></span> <span class="fname" .textContent=${
      f.name || ''
    }></span><div class="fsub" .textContent=${sub}></div></td>${some(nodes.map((n, k) => targetCell(jv, n, i, labels[k])))}</tr>`);
  }
  return some(out);
}

function headCell(jv, node) {
  const r = routeOf(jv, node);
  const label = targetLabel(jv, node);
  if (!r) return html`<th .textContent=${label}></th>`;
  return html`<th>${label}<div class="via"><span class=${'lk-' + r} .textContent=${'qua ' + linkShort(r)}></span></div></th>`;
}

// What a job's card holds; the card itself (the article) is made once per job by
// the list, which keeps its classes.
function cardBody(jv, expanded) {
  const job = jv.job;
  const id = job.id;
  const c = counts(jv, offline);
  const nodes = targetIds(job);
  const files = job.files || [];
  const p = jobPct(jv);
  const origin = (job.origin && (job.origin.name || nodeName(job.origin.id))) || '';
  const size = files.reduce((a, f) => a + (f.size || 0), 0);
  const shown = expanded ? files.length : Math.min(FOLDED, files.length);
  const title = some([
    job.copy ? html`<span class="tag copy">📁 Lưu thư mục</span> ` : nothing,
    job.guest ? html`<span class="tag guest">Khách</span> ` : nothing,
    job.label || '',
  ]);
  const meta = ' · ' + when(job.created) + ' · ' + files.length + ' file · ' + bytes(size);
  return html`<div class="jhead"><div class="jtitle"><div class="jlabel" title=${job.label || ''}>${title}</div><div class="jmeta">từ <b .textContent=${origin}></b>${
    job.copy ? html`${meta} · vào <span class="mono" .textContent=${copyWhere(job)}></span> · không thay clip` : meta
  }</div></div><div class="jsum" id=${'sum-' + id}>${sumChips(c)}</div><div class="jact" id=${'act-' + id}>${jobButtons(jv, c)}</div></div><div class="jbar"><div class=${
    'pbar ' + jobBarKind(p) + ' wide'
  }><i id=${'bar-' + id} ${cssWidth((p.finished ? 100 : p.pct).toFixed(1) + '%')}></i><span id=${'pct-' + id} .textContent=${jobPctText(
    jv,
  )}></span></div></div><div class="jtable"><table><thead><tr><th>File</th>${some(nodes.map((n) => headCell(jv, n)))}</tr></thead><tbody>${rows(
    jv,
    nodes,
    shown,
  )}</tbody></table></div>${
    files.length > shown ? html`<button type="button" class="btn sm more" data-more=${id} .textContent=${'Hiện thêm ' + (files.length - shown) + ' file'}></button>` : nothing
  }`;
}

// A card whose table does not fit its box stacks each file's machines under it.
// All widths are read before any class changes, so a refit costs one layout
// however many cards there are; a stacked card keeps the width its table needed.
export function fitJobs(cards) {
  const want = cards.map((card) => {
    const t = card.querySelector('table');
    if (!t) return false;
    if (!card.classList.contains('stacked')) card._need = t.scrollWidth;
    return card._need > card.clientWidth + 1;
  });
  cards.forEach((card, i) => card.classList.toggle('stacked', want[i]));
}

// Which cards lie far from sight (more than two screens away): their bodies are
// not drawn (class far, op.css), and near(c, away) is told of each change. The
// screen is that of the list's scrolling box: the view on a wide page, the page
// itself on a narrow one (op.css), looked up again when the window's width changes.
// A card is watched once drawn, so it is far only with the size it was drawn at.
function farCards(el, near) {
  const watched = new Map();
  if (typeof IntersectionObserver !== 'function') return { watch() {}, forget() {} };
  let io = null;
  let root;
  const seen = (entries) => {
    for (const e of entries) {
      const c = watched.get(e.target);
      // A card or a list not shown (another tab) is neither near nor far: it
      // keeps what it was until it shows again.
      if (!c || !e.boundingClientRect.width || (e.rootBounds && !e.rootBounds.height)) continue;
      const away = !e.isIntersecting;
      if (e.target.classList.contains('far') !== away) e.target.classList.toggle('far', away);
      near(c, away);
    }
  };
  const make = () => {
    const view = el.closest('.view');
    const r = view && getComputedStyle(view).overflowY !== 'visible' ? view : null;
    if (io && r === root) return;
    if (io) io.disconnect();
    root = r;
    io = new IntersectionObserver(seen, { root, rootMargin: '200% 0px' });
    for (const card of watched.keys()) io.observe(card);
  };
  addEventListener('resize', make);
  return {
    watch(c) {
      if (!io) make();
      watched.set(c.el, c);
      io.observe(c.el);
    },
    forget(c) {
      watched.delete(c.el);
      if (io) io.unobserve(c.el);
    },
  };
}

// What of the machines a card shows: this machine's id and name, the others'
// names, whether they are online, and the links up for a move to another link. Status and machine
// messages come every few seconds with other news (free space, round trips): a
// card is drawn again only when this changed.
const NAMES = { status: undefined, peers: undefined, key: '' };
function namesKey(status, peers) {
  if (status !== NAMES.status || peers !== NAMES.peers) {
    const self = status ? status.id + '\u0001' + (status.name || '') : '';
    const others = (peers || []).map(
      (p) =>
        p.id + '\u0001' + (p.name || '') + '\u0001' + (p.online === false ? 'off' : 'on') + '\u0001' +
        (p.links || []).filter((l) => l.up).map((l) => l.kind + ' ' + (l.ip || '')).join(','),
    );
    Object.assign(NAMES, { status, peers, key: self + '\u0002' + others.join('\u0002') });
  }
  return NAMES.key;
}

// The store's parts the list reads: a card shows names of machines and songs.
const READS = [(s) => s.jobs, (s) => s.expanded, (s) => namesKey(s.status, s.peers), (s) => s.songs];

// Draws the list into el (and shows empty while there is no job) as the store's
// parts it reads change. Each card is drawn on its own, into an article the list
// keeps by job id: a job message costs the cards whose job changed, not a walk
// through every card the page holds (a page may hold 120 running jobs, and
// messages come many a second). Cards are sorted only when one comes in.
export function mountJobs(store, el, empty) {
  const far = farCards(el, (c, away) => skipping(c, away));
  // Each card drawn: its article, and the job view, unfolding, names and songs it
  // was drawn with.
  const cards = new Map();
  // The cards drawn since the last fit, and those of them whose job object is new
  // (a job message).
  const drawn = new Set();
  const fresh = new Set();
  const draw = () => {
    const s = store.get();
    const names = namesKey(s.status, s.peers);
    empty.classList.toggle('hidden', s.jobs.size > 0);
    for (const [id, c] of cards)
      if (!s.jobs.has(id)) {
        far.forget(c);
        c.el.remove();
        cards.delete(id);
      }
    let added = false;
    for (const jv of s.jobs.values()) {
      const job = jv.job;
      const id = job.id;
      const open = s.expanded.has(id);
      let c = cards.get(id);
      // A job whose time changed goes in again at its new place.
      if (c && c.created !== (job.created || 0)) {
        c.el.remove();
        c = null;
      }
      if (!c) {
        const art = document.createElement('article');
        art.className = 'jobcard';
        art.id = 'job-' + id;
        art.dataset.job = id;
        const body = document.createElement('div');
        body.className = 'jbody';
        art.append(body);
        c = { el: art, body, jv: null, job: null, open, names, songs: s.songs, created: job.created || 0, skipped: false, stale: false, restack: false };
        cards.set(id, c);
        far.watch(c);
        added = true;
      } else if (c.jv === jv && c.open === open && c.names === names && c.songs === s.songs) continue;
      // Toggled, so that a stacked card stays stacked.
      c.el.classList.toggle('guest', !!job.guest);
      c.el.classList.toggle('copyjob', !!job.copy);
      render(cardBody(jv, open), c.body);
      drawn.add(id);
      if (c.job !== job) fresh.add(id);
      Object.assign(c, { jv, job, open, names, songs: s.songs });
    }
    if (!added) return;
    // Newest first: each card is put where it belongs, those already there stay.
    let next = el.firstChild;
    for (const jv of sortedJobs(s.jobs)) {
      const card = cards.get(jv.job.id).el;
      if (card === next) next = next.nextSibling;
      else el.insertBefore(card, next);
    }
  };
  // A job message may bring other files or machines: a stacked card of one
  // measures its table again, as a card drawn for the first time does.
  // (Removing a class the card lacks would still write its class attribute.)
  const unstack = (c) => {
    if (c.el.classList.contains('stacked')) c.el.classList.remove('stacked');
  };
  // A card out of sight is measured when it comes into sight: measured at once,
  // the browser would lay out the whole card it skips for the width alone.
  const fit = () => {
    const list = [];
    for (const id of drawn) {
      const c = cards.get(id);
      if (!c) continue;
      if (c.skipped) {
        c.stale = true;
        if (fresh.has(id)) c.restack = true;
        continue;
      }
      if (fresh.has(id)) unstack(c);
      list.push(c.el);
    }
    drawn.clear();
    fresh.clear();
    if (list.length) fitJobs(list);
  };
  function skipping(c, skipped) {
    c.skipped = skipped;
    if (skipped || !c.stale || cards.get(c.el.dataset.job) !== c) return;
    c.stale = false;
    if (c.restack) unstack(c);
    c.restack = false;
    fitJobs([c.el]);
  }
  let pending = 0;
  const now = () => {
    if (pending) cancelAnimationFrame(pending);
    pending = 0;
    draw();
    fit();
  };
  const drawer = {
    now,
    soon() {
      if (!pending) pending = requestAnimationFrame(now);
    },
  };
  store.subscribe(READS, drawer.soon);
  // A job unfolded by a click shows its files at once, not a frame later.
  store.subscribe((s) => s.expanded, drawer.now);
  drawer.now();

  // Only a change of width can change what fits: cells growing in height do not.
  let width = 0;
  let frame = 0;
  if (typeof ResizeObserver === 'function')
    new ResizeObserver((entries) => {
      const w = Math.round(entries[entries.length - 1].contentRect.width);
      if (w === width || frame) return;
      width = w;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const list = [];
        for (const c of cards.values()) {
          if (c.skipped) c.stale = true;
          else list.push(c.el);
        }
        fitJobs(list);
      });
    }).observe(el);
  return drawer;
}
