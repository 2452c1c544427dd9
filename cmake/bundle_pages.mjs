// node bundle_pages.mjs <page folder> <node_modules folder> <out folder> <depfile>
//
// Bundles each page's script modules into one file with esbuild, so the browser
// asks for one script per page instead of finding some fifty modules import by
// import: app.js (operator page), guest.js and login.js, each with its source map
// (app.js.map, ...) for the browser's tools. The modules stay as they are in the
// page folder; only these bundles are built into the program.
//
// The modules import the template library by a path beside them
// ("../lit-html/lit-html.js"), as the node once served it; here that path is the
// npm package's browser build. A bundle is an ES module with no imports left, run
// under the same content policy: it needs no inline script and no eval.
//
// Writes a Ninja depfile of every file the bundles were made from.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [pageDir, npmDir, outDir, depfile] = process.argv.slice(2).map((p) => path.resolve(p));
if (!depfile) {
  console.error('usage: node bundle_pages.mjs <page folder> <node_modules folder> <out folder> <depfile>');
  process.exit(2);
}
const esbuild = createRequire(path.join(npmDir, 'package.json'))('esbuild');

// What each page's bundle runs, in order. The shared modules' exports go onto the
// page's globals first (lib/bridge.js), as the page tests and a look from the
// console use them; the operator page's share dialog draws its QR code with the
// `qrcode` global.
const PAGES = {
  app: ['./lib/bridge.js', 'page:qrcode', './app.js'],
  guest: ['./lib/bridge.js', './guest.js'],
  login: ['./login.js'],
};
const VIRTUAL = {
  qrcode: "import qrcode from 'qrcode-generator';\nglobalThis.qrcode = qrcode;\n",
};

const litDir = path.join(pageDir, 'lit-html') + path.sep;
const pagesPlugin = {
  name: 'cuebolt-pages',
  setup(build) {
    build.onResolve({ filter: /^page:/ }, (args) => ({ path: args.path.slice(5), namespace: 'page' }));
    build.onLoad({ filter: /.*/, namespace: 'page' }, (args) => {
      const list = PAGES[args.path];
      const contents = list ? list.map((m) => `import ${JSON.stringify(m)};`).join('\n') : VIRTUAL[args.path];
      return { contents, resolveDir: pageDir, loader: 'js' };
    });
    // "../lit-html/x.js" from a page module: the package's own file.
    build.onResolve({ filter: /\/lit-html\// }, (args) => {
      const p = path.resolve(args.resolveDir, args.path);
      if (!p.startsWith(litDir)) return undefined;
      return { path: path.join(npmDir, 'lit-html', p.slice(litDir.length)) };
    });
  },
};

const result = await esbuild.build({
  entryPoints: Object.keys(PAGES).map((name) => ({ in: 'page:' + name, out: name })),
  absWorkingDir: pageDir,
  nodePaths: [npmDir],
  bundle: true,
  format: 'esm',
  platform: 'browser',
  // The page texts are Vietnamese: kept as UTF-8 (the scripts are served as such)
  // rather than escaped, which would make them larger and the bundle unreadable.
  charset: 'utf8',
  minify: true,
  sourcemap: 'linked',
  // The sources are named by their place in the repository, not by where this
  // build folder happens to be, so that every build makes the same bytes.
  sourceRoot: '',
  outdir: outDir,
  write: false,
  metafile: true,
  logLevel: 'warning',
  plugins: [pagesPlugin],
});

const repo = path.dirname(npmDir);
fs.mkdirSync(outDir, { recursive: true });
for (const f of result.outputFiles) {
  let bytes = f.contents;
  if (f.path.endsWith('.map')) {
    const map = JSON.parse(f.text);
    map.sources = map.sources.map((s) => {
      if (s.startsWith('page:')) return 'pages/' + s.slice(5) + '.js';
      return path.relative(repo, path.resolve(outDir, s)).split(path.sep).join('/');
    });
    bytes = Buffer.from(JSON.stringify(map));
  }
  fs.writeFileSync(f.path, bytes);
}

// Ninja's depfile: every output depends on every input (an input is one path each,
// spaces escaped).
const esc = (p) => p.replace(/ /g, '\\ ');
const inputs = Object.keys(result.metafile.inputs)
  .filter((i) => !i.startsWith('page:'))
  .map((i) => esc(path.resolve(pageDir, i)));
inputs.push(esc(path.join(npmDir, 'esbuild', 'package.json')));
// The first target is the build's first output: the first page's script.
const outputs = Object.keys(PAGES).flatMap((name) => [name + '.js', name + '.js.map']).map((f) => esc(path.join(outDir, f)));
fs.writeFileSync(depfile, outputs.join(' ') + ': ' + inputs.join(' \\\n  ') + '\n');
