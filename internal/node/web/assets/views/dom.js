// Finding elements: the first match of a selector, or all of them as an array.

export function $(sel, root) {
  return (root || document).querySelector(sel);
}
export function $$(sel, root) {
  return Array.from((root || document).querySelectorAll(sel));
}
