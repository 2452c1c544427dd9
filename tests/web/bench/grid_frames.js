// What the two grid benchmarks share: the figures' summary, and the deck deltas
// measured inside the page.
'use strict';

function stats(list) {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5).toFixed(1), p90: at(0.9).toFixed(1), max: s[s.length - 1].toFixed(1) };
}

// Runs in the page (operator page, or guest page with guest set): `rounds` deck
// deltas of 10 changed cells in view, each applied at the start of a frame
// through the page's own handling of a poll's answer, with the page's own poll
// held, each followed by a frame with nothing changed; then the grid scrolled
// one view to the right at a time, to the next frame, and at a wheel's pace. Answers { deltas: [[script,
// main thread, main thread unchanged, interval, interval unchanged]], scrolls,
// held }.
async function deckDeltas({ rounds, guest }) {
  /* global S, LD, MAP, applyDeck, applyDeckChange, deckApply, cellKey */
  const st = guest ? LD.st : S.deck;
  if (guest) LD.pauseUntil = Infinity;
  else {
    MAP.busy = true;
    clearTimeout(MAP.tick);
  }
  const apply = (r) => (guest ? applyDeckChange(r, false) : applyDeck(r, false));
  // Answers the work's script time, the frame's main-thread time (a message
  // posted in the frame is handled once the main thread has drawn it; tasks
  // waiting meanwhile count too), and the time from this frame's start to the
  // next one's: one frame interval when the frame fit, more when frames were dropped.
  const afterFrame = (work) =>
    new Promise((res) => {
      requestAnimationFrame((start) => {
        const t0 = performance.now();
        const t1 = work() || t0;
        const ch = new MessageChannel();
        let main = 0;
        ch.port1.onmessage = () => (main = performance.now() - t0);
        ch.port2.postMessage(0);
        requestAnimationFrame((next) => setTimeout(() => res([t1 - t0, main, next - start]), 0));
      });
    });
  // Cells in view: a change of a cell out of view draws nothing.
  const view = document.querySelector('#slotGrid .dgrid-scroll').getBoundingClientRect();
  const keys = Array.from(document.querySelectorAll('#slotGrid .gcell.f'))
    .filter((e) => {
      const r = e.getBoundingClientRect();
      return r.right > view.left && r.left < view.right && r.bottom > view.top && r.top < view.bottom;
    })
    .map((e) => cellKey(e.dataset.l, e.dataset.c));
  const deltas = [];
  for (let k = 0; k < rounds; k++) {
    const cells = [];
    for (let j = 0; j < 10; j++) {
      const c = st.cells.get(keys[(k * 37 + j * 19) % keys.length]);
      cells.push(Object.assign({}, c, { on: !c.on, n: (c.n || '') + '*', t: 'b' + k + '-' + j }));
    }
    const delta = { full: false, version: st.version + 1, shape: st.shape, live: true, cells };
    const [script, frame, gap] = await afterFrame(() => {
      apply(deckApply(st, delta));
      return performance.now();
    });
    if (!cells.every((c) => document.getElementById('gc-' + c.l + '-' + c.c).textContent.includes(c.n)))
      throw new Error('a changed cell was not repainted');
    const [, idle, idleGap] = await afterFrame(() => 0);
    deltas.push([script, frame, idle, gap, idleGap]);
    // The changed cells' new pictures load before the next delta.
    await new Promise((res) => setTimeout(res, 150));
  }
  const box = document.querySelector('#slotGrid .dgrid-scroll');
  const scrolls = [];
  for (let k = 0; k < rounds; k++) {
    await new Promise((res) => requestAnimationFrame(res));
    const t0 = performance.now();
    box.scrollLeft += box.clientWidth;
    await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    scrolls.push(performance.now() - t0);
  }
  // A wheel's pace: 40 px a frame to the right for 120 frames, from the left end.
  box.scrollLeft = 0;
  await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
  await new Promise((res) => setTimeout(res, 300));
  const wheel = [];
  let last = await new Promise((res) => requestAnimationFrame(res));
  for (let k = 0; k < 120; k++) {
    box.scrollLeft += 40;
    const now = await new Promise((res) => requestAnimationFrame(res));
    wheel.push(now - last);
    last = now;
  }
  return { deltas, scrolls, wheel, held: document.querySelectorAll('#slotGrid .gcell').length };
}

// Prints the figures of deckDeltas' answers.
function printDeltas(runs) {
  const col = (i) => runs.flatMap((r) => r.deltas.map((d) => d[i]));
  console.log('  delta of 10 cells in view, script (apply + patch):', JSON.stringify(stats(col(0))));
  console.log('  delta of 10 cells, main thread of the frame showing it:', JSON.stringify(stats(col(1))));
  console.log('  a frame with nothing changed, main thread:', JSON.stringify(stats(col(2))));
  const fit = (i) => col(i).filter((t) => t < 25).length + ' of ' + col(i).length;
  console.log('  delta frame → next frame:', JSON.stringify(stats(col(3))), '· in one frame interval:', fit(3));
  console.log('  nothing changed → next frame:', JSON.stringify(stats(col(4))), '· in one frame interval:', fit(4));
  console.log('  scroll by one view → next frame:', JSON.stringify(stats(runs.flatMap((r) => r.scrolls))));
  const wheel = runs.flatMap((r) => r.wheel);
  const dropped = wheel.reduce((n, t) => n + Math.max(0, Math.round(t / 16.7) - 1), 0);
  console.log('  scrolling 40 px a frame for ' + wheel.length + ' frames: frames dropped', dropped, '· intervals', JSON.stringify(stats(wheel)));
  console.log('  cells in the page after scrolling:', runs.map((r) => r.held).join(', '));
}

module.exports = { stats, deckDeltas, printDeltas };
