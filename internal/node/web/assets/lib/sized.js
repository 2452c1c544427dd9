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

function apply(el) {
  for (const [key, prop] of PROPS) {
    const v = el.dataset[key];
    if (v !== undefined && el.style[prop] !== v) el.style[prop] = v;
  }
}

// Sets the sizes of root (an element or a fragment) and of everything in it. Code that reads the layout
// right after drawing calls it itself; otherwise the watch below does it before
// the next frame.
export function sized(root) {
  const element = root && root.nodeType === 1;
  if (!element && !(root && root.nodeType === 11)) return root;
  if (element && root.matches(SELECTOR)) apply(root);
  for (const el of root.querySelectorAll(SELECTOR)) apply(el);
  return root;
}

// An element's markup as drawn: without the style the sizes put on it, so that
// it compares equal to the markup that drew it.
export function drawnHTML(el) {
  return el ? el.outerHTML.replace(/ style="[^"]*"/g, '') : '';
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
