// Lets Node.js import the page modules as a page does: the node serves lit-html
// beside them (assets/lit-html/...), from the npm package, whose Node.js build
// loads without a document. Registered by a test before it imports a view.
import { register } from 'node:module';

export async function resolve(spec, ctx, next) {
  const url = ctx.parentURL ? new URL(spec, ctx.parentURL).href : spec;
  const m = /\/internal\/node\/web\/assets\/lit-html\/(.+)$/.exec(url);
  if (m) return next(new URL('../../node_modules/lit-html/node/' + m[1], import.meta.url).href, ctx);
  return next(spec, ctx);
}

// Imports the page modules given by their path in the page folder, once the
// resolver above is in place; answers their exports merged into one object.
export async function pageModules(...files) {
  register(import.meta.url);
  const out = {};
  for (const f of files) Object.assign(out, await import(new URL('../../internal/node/web/assets/' + f, import.meta.url).href));
  return out;
}
