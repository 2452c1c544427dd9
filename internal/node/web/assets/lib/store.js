// The state of a page, in one place. A change goes through set or update, which
// make a new state object; a view subscribes to the part of the state it reads and
// is told only when that part changed (by identity, so a part is replaced, never
// changed in place). The store itself knows nothing of the document.

// selectors: a function of the state, or a list of them (the view then depends on
// each, and fn gets their values as an array).
export function createStore(initial) {
  let state = Object.freeze(Object.assign({}, initial));
  const subs = new Set();

  const pick = (sel) => (Array.isArray(sel) ? sel.map((f) => f(state)) : sel(state));
  const same = (a, b, many) => (many ? a.length === b.length && a.every((v, i) => Object.is(v, b[i])) : Object.is(a, b));

  function notify() {
    // A subscriber may set the state again: each sees the newest state, and one
    // that drops itself or another while the list runs is not called after that.
    for (const sub of Array.from(subs)) {
      if (!subs.has(sub)) continue;
      const now = pick(sub.sel);
      if (same(now, sub.last, sub.many)) continue;
      const was = sub.last;
      sub.last = now;
      sub.fn(now, was);
    }
  }

  return {
    get: () => state,
    // Merges patch into the state; keys whose values stay the same change nothing.
    set(patch) {
      if (!patch || typeof patch !== 'object') return;
      let changed = false;
      for (const k of Object.keys(patch)) if (!Object.is(state[k], patch[k])) changed = true;
      if (!changed) return;
      state = Object.freeze(Object.assign({}, state, patch));
      notify();
    },
    // fn(state) returns the patch to merge (or nothing).
    update(fn) {
      this.set(fn(state));
    },
    // Calls fn(value, previous) after each change of the selected value; returns
    // the function that ends the subscription. fn is not called for the value the
    // state holds now: a view draws that itself when it starts.
    subscribe(sel, fn) {
      const sub = { sel, fn, many: Array.isArray(sel), last: undefined };
      sub.last = pick(sel);
      subs.add(sub);
      return () => subs.delete(sub);
    },
  };
}
