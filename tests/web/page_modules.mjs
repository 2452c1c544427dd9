// Lets Node.js import the page modules as a page does: the node serves lit-html
// beside them (assets/lit-html/...), from the npm package, whose Node.js build
// loads without a document. Registered by a test before it imports a view.
import { register } from 'node:module';

export async function resolve(specifier, ctx, next) {
  const url = ctx.parentURL ? new URL(specifier, ctx.parentURL).href : specifier;
  const m = /\/internal\/node\/web\/assets\/lit-html\/(.+)$/.exec(url);
  if (m) return next(new URL('../../node_modules/lit-html/node/' + m[1], import.meta.url).href, ctx);
  return next(specifier, ctx);
}

// Imports the page modules given by their path in the page folder, once the
// resolver above is in place; answers their exports merged into one object.
export async function pageModules(...files) {
  register(import.meta.url);
  const out = {};
  for (const f of files) Object.assign(out, await import(new URL('../../internal/node/web/assets/' + f, import.meta.url).href));
  return out;
}

// A drawing written out as markup the way the browser would hold it, for checks
// under Node.js: text and attribute values escaped, a boolean attribute (?name)
// or a property (.name) written as an attribute only when true, lists and keyed
// lists (repeat) drawn item by item.
const escText = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escAttr = (s) => escText(s).replace(/"/g, '&quot;');
function inTag(out) {
  return out.lastIndexOf('<') > out.lastIndexOf('>');
}
function bind(out, value) {
  if (!inTag(out)) return out + markup(value);
  const bare = /\s([.?@]?)([\w:-]+)=$/.exec(out);
  if (!bare) return out + (typeof value === 'symbol' || value == null ? '' : escAttr(value));
  out = out.slice(0, out.length - bare[0].length);
  const [, kind, name] = bare;
  if (kind === '@' || typeof value === 'symbol' || value == null) return out;
  if (kind === '?' || (kind === '.' && typeof value === 'boolean')) return value ? out + ' ' + name : out;
  return out + ' ' + name + '="' + escAttr(value) + '"';
}
export function markup(v) {
  if (v == null || v === false || typeof v === 'symbol') return '';
  if (v._$litType$) {
    let out = '';
    v.strings.forEach((s, i) => {
      out += s;
      if (i < v.values.length) out = bind(out, v.values[i]);
    });
    return out;
  }
  if (v._$litDirective$) {
    const args = v.values;
    const draw = args[args.length - 1];
    if (typeof draw === 'function' && args[0] && typeof args[0][Symbol.iterator] === 'function')
      return Array.from(args[0], (x, i) => markup(draw(x, i))).join('');
    return '';
  }
  if (typeof v === 'object' && typeof v[Symbol.iterator] === 'function') return Array.from(v, markup).join('');
  return escText(v);
}
