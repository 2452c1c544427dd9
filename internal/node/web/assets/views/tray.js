// The file tray (files held to drag onto cells) and the element under a file drag
// from the desktop.
import { hasFiles } from '../lib/files.js';
import { bytes } from '../lib/format.js';
import { MEDIA, prefixOf } from '../lib/names.js';
import { baseName, posOf, stemOf } from '../lib/text.js';
import { toast } from './dialogs.js';
import { $ } from './dom.js';
import { html, nothing, render, repeat } from './lit.js';
import { numBadge } from './widgets.js';

// ---- The file tray ----

export function trayOrder(a, b) {
  const na = prefixOf(stemOf(a.name));
  const nb = prefixOf(stemOf(b.name));
  if (!na !== !nb) return na ? -1 : 1;
  if (na && nb) {
    const pa = na.split('.').map(Number);
    const pb = nb.split('.').map(Number);
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const d = (pa[i] || 0) - (pb[i] || 0);
      if (d) return d;
    }
  }
  return a.name.localeCompare(b.name);
}
export function makeTray(box, clipsEl, dropAction, pickAction) {
  const items = [];
  let next = 1;
  let drag = null;
  const tray = {
    items,
    add(list) {
      let skipped = 0;
      let added = 0;
      for (const it of list) {
        if (!MEDIA.test(it.name) || it.name.startsWith('.')) {
          skipped++;
          continue;
        }
        if (items.some((x) => x.key === it.key)) continue;
        items.push(Object.assign({ id: next++, used: '' }, it));
        added++;
      }
      items.sort(trayOrder);
      if (skipped) toast('Bỏ qua ' + skipped + ' mục không phải file media (thư mục / file khác).', 'warn');
      draw();
      return added;
    },
    addFiles(files) {
      return tray.add(Array.from(files || [], (f) => ({ name: f.name, size: f.size, file: f, key: 'f:' + f.name + ':' + f.size + ':' + f.lastModified })));
    },
    addPaths(paths) {
      return tray.add(Array.from(paths || [], (p) => ({ name: baseName(p.path || p), size: p.size || 0, path: p.path || p, key: 'p:' + (p.path || p) })));
    },
    clear() {
      items.length = 0;
      draw();
    },
    draw,
  };
  function draw() {
    // A chip per file, kept by its id: a chip being dragged stays the same element.
    const chip = (it) =>
      html`<div class="tchip${it.used ? ' used' : ''}" data-tid=${it.id} title=${(it.path || it.name) + '\nGiữ rồi kéo thả vào ô clip'}><span class="grip">⠿</span>${numBadge(
        prefixOf(stemOf(it.name)),
      )}<span class="tname">${it.name}</span><span class="tsize">${bytes(it.size)}</span>${
        it.used ? html`<span class="tused">${'✓ ' + it.used}</span>` : nothing
      }<button type="button" class="tx" data-tx=${it.id} title="Bỏ khỏi khay">✕</button></div>`;
    render(
      html`<div class="trayhead"><b>Khay file</b><span class="trayhint">${
        items.length ? 'Giữ 1 file rồi kéo thả vào đúng ô clip để thay (ô trống = thêm vào)' : 'Kéo file vào đây hoặc bấm ＋, rồi giữ từng file kéo thả vào đúng ô clip'
      }</span><button type="button" class="btn xs" data-tray="pick">＋ Thêm file…</button>${
        items.length ? html`<button type="button" class="btn xs" data-tray="clear">Xoá khay</button>` : nothing
      }</div><div class="traychips">${repeat(items, (it) => it.id, chip)}</div>`,
      box,
    );
    box.classList.toggle('has', items.length > 0);
  }
  box.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.dataset.tray === 'pick') {
      try {
        const got = await pickAction();
        if (got && got.length) tray.add(got);
      } catch (e) {
        toast(e.message, 'err');
      }
    } else if (b.dataset.tray === 'clear') {
      tray.clear();
    } else if (b.dataset.tx) {
      const i = items.findIndex((x) => String(x.id) === b.dataset.tx);
      if (i >= 0) items.splice(i, 1);
      draw();
    }
  });
  function targetAt(x, y) {
    const el = document.elementFromPoint(x, y);
    const t = el && el.closest('.card, .gcell');
    return t && clipsEl.contains(t) ? t : null;
  }
  function mark(t) {
    if (drag.target === t) return;
    if (drag.target) drag.target.classList.remove('drop-on');
    drag.target = t;
    if (t) t.classList.add('drop-on');
  }
  function place(x, y) {
    const f = drag.float;
    if (!f) return;
    let left = drag.touch ? x - 50 : x + 14;
    let top = drag.touch ? y - 78 : y + 14;
    if (drag.touch) {
      left = Math.max(4, Math.min(left, window.innerWidth - f.offsetWidth - 4));
      top = Math.max(4, Math.min(top, window.innerHeight - f.offsetHeight - 4));
    }
    f.style.left = left + 'px';
    f.style.top = top + 'px';
  }
  function start() {
    drag.on = true;
    clearTimeout(drag.hold);
    const f = document.createElement('div');
    f.className = 'tfloat';
    render(html`<b>${drag.item.name}</b><span>thả vào ô clip</span>`, f);
    document.body.append(f);
    drag.float = f;
    document.body.classList.add('tray-drag');
    if (navigator.vibrate) try { navigator.vibrate(12); } catch (e) { /* not allowed here */ }
    place(drag.x, drag.y);
    mark(targetAt(drag.x, drag.y));
    const tick = () => {
      if (!drag || !drag.on) return;
      edgeScroll(drag.x, drag.y);
      drag.raf = requestAnimationFrame(tick);
    };
    drag.raf = requestAnimationFrame(tick);
  }
  function edgeScroll(x, y) {
    const Z = 56;
    const S = 16;
    const try1 = (el, r, extraLeft) => {
      let dx = 0;
      let dy = 0;
      if (x < r.left + Z + (extraLeft || 0)) dx = -S;
      else if (x > r.right - Z) dx = S;
      if (y < r.top + Z) dy = -S;
      else if (y > r.bottom - Z) dy = S;
      if (!dx && !dy) return false;
      const [l0, t0] = [el.scrollLeft, el.scrollTop];
      el.scrollLeft += dx;
      el.scrollTop += dy;
      return el.scrollLeft !== l0 || el.scrollTop !== t0;
    };
    const g = $('.dgrid-scroll', clipsEl);
    if (g) {
      const r = g.getBoundingClientRect();
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom && try1(g, r, 110)) return;
    }
    const view = document.scrollingElement || document.documentElement;
    const vr = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    if (try1(view, vr)) return;
    try1(document.documentElement, vr);
  }
  function end(drop) {
    if (!drag) return;
    const d = drag;
    drag = null;
    clearTimeout(d.hold);
    cancelAnimationFrame(d.raf);
    if (d.float) d.float.remove();
    document.body.classList.remove('tray-drag');
    if (d.target) d.target.classList.remove('drop-on');
    window.removeEventListener('pointermove', onMove, true);
    window.removeEventListener('pointerup', onUp, true);
    window.removeEventListener('pointercancel', onCancel, true);
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('touchmove', noScroll, { capture: true, passive: false });
    if (drop && d.on && d.target) {
      const l = +d.target.dataset.l;
      const c = +d.target.dataset.c;
      Promise.resolve(dropAction(d.item, l, c)).then((ok) => {
        if (ok) {
          d.item.used = posOf(l, c);
          draw();
        }
      });
    }
  }
  function onMove(ev) {
    if (!drag || ev.pointerId !== drag.pid) return;
    drag.x = ev.clientX;
    drag.y = ev.clientY;
    if (!drag.on) {
      const dist = Math.hypot(ev.clientX - drag.x0, ev.clientY - drag.y0);
      if (dist > (drag.touch ? 8 : 5)) start();
      return;
    }
    ev.preventDefault();
    place(drag.x, drag.y);
    mark(targetAt(drag.x, drag.y));
  }
  const onUp = (ev) => {
    if (drag && ev.pointerId === drag.pid) end(true);
  };
  const onCancel = (ev) => {
    if (drag && ev.pointerId === drag.pid) end(false);
  };
  const onKey = (ev) => {
    if (ev.key === 'Escape') end(false);
  };
  const noScroll = (ev) => {
    if (drag && drag.touch) ev.preventDefault();
  };
  box.addEventListener('pointerdown', (ev) => {
    const chip = ev.target.closest('.tchip');
    if (!chip || ev.target.closest('button')) return;
    if (ev.pointerType === 'mouse' && ev.button !== 0) return;
    const item = items.find((x) => String(x.id) === chip.dataset.tid);
    if (!item) return;
    end(false);
    const touch = ev.pointerType !== 'mouse';
    drag = { item, pid: ev.pointerId, touch, x0: ev.clientX, y0: ev.clientY, x: ev.clientX, y: ev.clientY, on: false, target: null };
    if (touch) drag.hold = setTimeout(() => drag && !drag.on && start(), 230);
    try { chip.releasePointerCapture(ev.pointerId); } catch (e) { /* no capture */ }
    window.addEventListener('pointermove', onMove, true);
    window.addEventListener('pointerup', onUp, true);
    window.addEventListener('pointercancel', onCancel, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('touchmove', noScroll, { capture: true, passive: false });
  });
  box.style.touchAction = 'pan-y';
  draw();
  return tray;
}

// ---- The element under a file drag from the desktop ----

export function dropTracker(pick) {
  let depth = 0;
  let marked = null;
  let clear = 0;
  const setMark = (el) => {
    if (marked === el) return;
    if (marked) marked.classList.remove('drop-on');
    marked = el;
    if (el) el.classList.add('drop-on');
  };
  document.addEventListener('dragenter', (ev) => {
    if (!hasFiles(ev)) return;
    depth++;
    clearTimeout(clear);
    document.body.classList.add('file-drag');
  });
  document.addEventListener('dragover', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    clearTimeout(clear);
    setMark(pick(ev.target) || null);
  });
  document.addEventListener('dragleave', (ev) => {
    if (!hasFiles(ev)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) {
      clearTimeout(clear);
      clear = setTimeout(() => {
        if (depth === 0) {
          setMark(null);
          document.body.classList.remove('file-drag');
        }
      }, 500);
    }
  });
  document.addEventListener('drop', () => {
    depth = 0;
    document.body.classList.remove('file-drag');
  }, true);
  return {
    take() {
      const el = marked;
      setMark(null);
      return el;
    },
  };
}
