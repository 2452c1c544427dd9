// Each page asks for one script, its modules bundled at build time, and works
// from it: the login page and the guest page on another address of the node, the
// operator page on this machine. A page that still loads its modules one by one
// pays a round of requests per level of imports before it can draw. Each bundle
// has a source map holding the page folder's modules as they are, for the
// browser's tools.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const rig = require('./rig.js');

const PAGE_DIR = path.join(rig.ROOT, 'internal', 'node', 'web', 'assets');

// The scripts a page asked for (a module found through an import is one too), by
// path, in order, and the answers' types.
function scriptsOf(page) {
  const got = [];
  page.on('response', (r) => {
    if (r.request().resourceType() === 'script')
      got.push({ path: new URL(r.url()).pathname, status: r.status(), type: r.headers()['content-type'] });
  });
  return got;
}
const JS = 'text/javascript; charset=utf-8';

test('one script per page, with its source map', { skip: rig.NO_GUEST ? 'guest tests skipped: ' + rig.NO_GUEST : false }, async (t) => {
  const node = await rig.startNode({ guest: true, config: { nodeName: 'Máy chủ' } });
  const browser = await rig.launchBrowser();
  t.after(async () => {
    await browser.close();
    await node.stop();
  });
  await node.op('/ui/password', { kind: 'guest', password: 'khach-1234' });
  const guestAt = 'http://' + rig.GUEST_IPS[0] + ':' + node.port + '/';

  await t.test('the operator page', async () => {
    const ctx = await rig.newContext(browser);
    const { page, clean } = await rig.watchedPage(ctx);
    const scripts = scriptsOf(page);
    await page.goto(node.base + '/');
    // Connected and drawn from the node's state.
    await page.waitForFunction(() => S.connected && S.status);
    await page.locator('#selfChip', { hasText: 'Máy chủ' }).waitFor();
    // The shared exports and the QR code generator are the page's globals, as
    // the page tests and the share dialog use them.
    assert.deepEqual(await page.evaluate(() => [typeof collectFiles, typeof html, typeof qrcode, typeof onMsg]),
      ['function', 'function', 'function', 'function']);
    await page.click('#shareBtn');
    await page.locator('#modal[open]').waitFor();
    assert.deepEqual(scripts, [{ path: '/app.js', status: 200, type: JS }]);
    await clean();
    await ctx.close();
  });

  await t.test('the login page, then the guest page', async () => {
    const ctx = await rig.newContext(browser);
    const { page, clean } = await rig.watchedPage(ctx);
    const scripts = scriptsOf(page);
    await page.goto(guestAt);
    await page.locator('#host b', { hasText: 'Máy chủ' }).waitFor();
    assert.deepEqual(scripts, [{ path: '/login.js', status: 200, type: JS }]);
    await page.fill('#pw', 'khach-1234');
    await Promise.all([page.waitForSelector('body.guest-page'), page.press('#pw', 'Enter')]);
    await page.locator('#gMachines .mach').first().waitFor();
    assert.equal(await page.evaluate(() => typeof collectFiles), 'function');
    assert.deepEqual(scripts.map((s) => s.path), ['/login.js', '/guest.js']);
    assert.ok(scripts.every((s) => s.status === 200 && s.type === JS), JSON.stringify(scripts));
    await clean();
    await ctx.close();
  });

  await t.test('each bundle names its source map, which holds the page modules as written', async () => {
    for (const [bundle, modules] of [
      ['app.js', ['app.js', 'lib/bridge.js', 'op/live.js', 'views/jobs.js', 'views/lit.js']],
      ['guest.js', ['guest.js', 'lib/bridge.js', 'guest/live.js', 'views/grid.js']],
      ['login.js', ['login.js']],
    ]) {
      const js = await rig.call(node.base + '/' + bundle);
      assert.equal(js.status, 200, bundle);
      assert.match(js.body.toString(), new RegExp('\\n//# sourceMappingURL=' + bundle.replace('.', '\\.') + '\\.map\\n?$'), bundle);
      const r = await rig.call(node.base + '/' + bundle + '.map');
      assert.equal(r.status, 200, bundle);
      assert.equal(r.headers['content-type'], 'application/json; charset=utf-8', bundle);
      const map = r.json();
      assert.equal(map.version, 3);
      assert.ok(map.mappings.length > 0, bundle);
      const named = new Map(map.sources.map((s, i) => [s, map.sourcesContent[i]]));
      for (const m of modules) {
        const src = 'internal/node/web/assets/' + m;
        assert.ok(named.has(src), bundle + ' maps ' + src);
        assert.equal(named.get(src), fs.readFileSync(path.join(PAGE_DIR, m), 'utf8'), src);
      }
      if (bundle !== 'login.js')
        assert.ok(map.sources.some((s) => /lit-html\/src\/lit-html\.ts$/.test(s)), bundle + ' maps the template library to its sources');
    }
  });
});
