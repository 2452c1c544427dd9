// Sizes and grid places of drawn markup. The page's content policy refuses style
// attributes, so markup names these in data attributes, and they are set here
// through the element's style object, which the policy allows. Only the listed
// properties are set: markup cannot style an element in any other way.
const PROPS = [
  ['cssWidth', 'width'],
  ['cssArea', 'gridArea'],
  ['cssCols', 'gridTemplateColumns'],
  ['cssRows', 'gridTemplateRows'],
];
const SELECTOR = '[data-css-width],[data-css-area],[data-css-cols],[data-css-rows]';

// What each element was given: setting the same again would still be a change of
// the page that its watchers see.
const given = new WeakMap();
function apply(el) {
  const want = PROPS.map(([key]) => el.dataset[key] || '').join('|');
  if (given.get(el) === want) return;
  given.set(el, want);
  for (const [key, prop] of PROPS) {
    const v = el.dataset[key];
    if (v !== undefined) el.style[prop] = v;
  }
}

// Sets the sizes of root (an element or a fragment) and of everything in it.
// Markup put in with fillHTML is sized on the way in; other drawing is sized by
// the watch below before the next frame, or by a call here where the layout is
// read at once.
export function sized(root) {
  const element = root && root.nodeType === 1;
  if (!element && !(root && root.nodeType === 11)) return root;
  if (element && root.matches(SELECTOR)) apply(root);
  for (const el of root.querySelectorAll(SELECTOR)) apply(el);
  return root;
}

// Puts markup into el, sized before it enters the page: an element's children
// change once, as with innerHTML.
export function fillHTML(el, html) {
  const tpl = el.ownerDocument.createElement('template');
  tpl.innerHTML = html;
  el.replaceChildren(sized(tpl.content));
  return el;
}


// Sizes every element the page adds, whoever adds it.
export function watchSizes(doc) {
  const seen = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) sized(n);
  });
  seen.observe(doc.documentElement, { childList: true, subtree: true });
  sized(doc.documentElement);
  return seen;
}
