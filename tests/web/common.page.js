// common.js inside the operator page of a real node, in chromium: the same tables
// as under Node.js, a real folder drop walked in full, the DXV check on files the
// browser holds, and hostile names that must stay text.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rig = require('./rig.js');
const cases = require('./cases.js');
const { dxvCases, otherFiles } = require('./movies.js');

const HOSTILE = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';

test('common.js in the page', async (t) => {
  const node = await rig.startNode();
  const browser = await rig.launchBrowser();
  const ctx = await rig.newContext(browser);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(async () => {
    await browser.close();
    await node.stop();
  });
  await page.goto(node.base + '/');
  await page.waitForFunction(() => typeof collectFiles === 'function' && typeof qrcode === 'function');

  await t.test('the tables read alike in the browser', async () => {
    const got = await page.evaluate((c) => ({
      itemPct: c.itemPct.map(([phase, done, size]) => itemPct(phase ? { phase, done } : null, { size })),
      jobPct: c.jobPct.map(([v]) => [Math.round(jobPct(v).pct * 100) / 100, jobPct(v).finished, jobBarKind(jobPct(v)), jobPctText(v)]),
      numbers: c.numbers.map(([n]) => [prefixOf(n), folderSongOf(n), restOf(n)]),
      order: [...c.prefixOrder.input].sort(comparePrefix),
      show: sortFiles(c.showOrder.map(([name, relDir]) => ({ name, relDir })).reverse()).map((f) => f.name),
      slots: slotRows(c.slotSongs.map(([name, p], i) => ({ layer: 1, clip: i + 1, name, path: p }))).map((r) => [r.pfx, r.song]),
      stamps: c.stamps.map(([name, stamp]) => [stripStamp(name), stampName(name, stamp)]),
    }), cases);
    assert.deepEqual(got.itemPct, cases.itemPct.map((r) => r[3]));
    assert.deepEqual(got.jobPct, cases.jobPct.map((r) => r.slice(1)));
    assert.deepEqual(got.numbers, cases.numbers.map((r) => r.slice(1)));
    assert.deepEqual(got.order, cases.prefixOrder.sorted);
    assert.deepEqual(got.show, cases.showOrder.map((r) => r[0]));
    assert.deepEqual(got.slots, cases.slotSongs.map((r) => r.slice(2)));
    cases.stamps.forEach(([name, , stripped, stamped], i) => {
      if (stripped) assert.equal(got.stamps[i][0], stripped, name);
      if (stamped) assert.equal(got.stamps[i][1], stamped, name);
    });
  });

  await t.test('the DXV check on files the browser holds', async () => {
    const list = dxvCases().map(([name, bytes, codec, what]) => [name, Array.from(bytes), codec, what]);
    const got = await page.evaluate(async ([movies, others]) => {
      const files = movies.map(([name, bytes]) => new File([Uint8Array.from(bytes)], name));
      const codecs = [];
      for (const f of files) codecs.push(await videoCodec(f));
      const all = files.concat(others.map(([name]) => new File(['x'], name)));
      return { codecs, not: await notDXV(all) };
    }, [list, otherFiles]);
    assert.deepEqual(got.codecs, list.map((r) => r[2]));
    const want = list.filter((r) => r[3]).map(([name, , , what]) => ({ name, what }))
      .concat(otherFiles.map(([name, what]) => ({ name, what })));
    assert.deepEqual(got.not, want);
  });

  await t.test('a dropped folder is walked in full, ten levels down', async (tt) => {
    // 150 files in one folder: the browser hands them out 100 at a time.
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-drop-'));
    tt.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const show = path.join(root, '3. Hoa');
    fs.mkdirSync(show);
    const want = [];
    for (let i = 1; i <= 150; i++) {
      fs.writeFileSync(path.join(show, `3.${i} clip.mov`), 'x');
      want.push([`3.${i} clip.mov`, '3. Hoa', '3. Hoa']);
    }
    // A chain of folders twelve deep under the dropped one, a file in each.
    let dir = show;
    let rel = '3. Hoa';
    for (let d = 1; d <= 12; d++) {
      dir = path.join(dir, 'd' + d);
      rel += '/d' + d;
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, `deep${d}.mov`), 'y');
      // The dropped folder is depth 0; folders below depth 10 are not opened.
      if (d <= 9) want.push([`deep${d}.mov`, 'd' + d, rel]);
    }
    fs.writeFileSync(path.join(root, 'loose.mov'), 'z');
    want.push(['loose.mov', '', '']);

    await page.evaluate(() => {
      const z = document.createElement('div');
      z.id = 'dropzone';
      z.style.cssText = 'position:fixed;inset:0;z-index:99';
      z.addEventListener('dragover', (e) => e.preventDefault());
      z.addEventListener('drop', (e) => {
        e.preventDefault();
        window.__dropped = collectFiles(e.dataTransfer).then((fs) => fs.map((f) => [f.name, f.relDir, f.relPath]));
      });
      document.body.append(z);
    });
    const cdp = await ctx.newCDPSession(page);
    const data = { items: [], files: [show, path.join(root, 'loose.mov')], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
    }
    await page.waitForFunction(() => window.__dropped);
    const got = await page.evaluate(() => window.__dropped);
    await page.evaluate(() => document.getElementById('dropzone').remove());
    const key = (r) => r.join('|');
    assert.equal(got.length, want.length);
    assert.deepEqual(got.map(key).sort(), want.map(key).sort());

    // The browser's own folder picker gives the same folders from the relative paths.
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      page.evaluate(() => {
        window.__picked = pickFiles({ multiple: true, folder: true }).then((fs) =>
          fs.map((f) => [f.name, f.relDir, f.relPath]));
      }),
    ]);
    await chooser.setFiles(show);
    const picked = await page.evaluate(() => window.__picked);
    const deep = picked.find((r) => r[0] === 'deep12.mov');
    assert.deepEqual(deep, ['deep12.mov', 'd12', rel], 'a picked folder is whole: the browser walked it');
    assert.ok(picked.some((r) => key(r) === key(['3.150 clip.mov', '3. Hoa', '3. Hoa'])));
    assert.equal(picked.length, 150 + 12);
  });

  await t.test('hostile machine, clip and file names stay text', async () => {
    // The detector works: the same markup put in raw would run, and the page's
    // content policy refuses its handler and says so.
    await page.evaluate((h) => {
      const probe = document.createElement('div');
      probe.innerHTML = h;
      document.body.append(probe);
    }, HOSTILE);
    await rig.until('the probe refused', () => ctx.cspRefused.length > 0);
    assert.deepEqual(ctx.takeRefused().map((t) => t.split(':')[0]), ['script-src-attr'], 'only the probe’s handler');

    // A machine name fits in 40 characters.
    await node.op('/ui/rename', { node: '', name: '<img src=x onerror=__pwned++>' });
    const evilName = HOSTILE + '.mov';
    const shown = await page.evaluate(async ([h, name]) => {
      const out = document.createElement('div');
      document.body.append(out);
      const box = document.createElement('div');
      out.append(box);
      // Each markup the box showed, as drawn: the bar's size, set through the style
      // object, would come back as a style attribute the page's policy refuses.
      const lines = [];
      new MutationObserver(() => lines.push(box.innerHTML.replace(/ style="[^"]*"/g, ''))).observe(box, { childList: true, subtree: true });
      const f = new File(['abc'], name);
      f.relPath = h + '/sub';
      const res = await uploadBatch([f], (x) => '/ui/upload?name=' + enc(x.name) + '&batch=' + enc(h) + '&dir=' + enc(h),
        box, h);
      const rows = slotRows([{ layer: 1, clip: 1, name: '1 ' + h, path: 'D:/' + h + '/1 ' + h + '.mov', layerName: h }]);
      const groups = songGroups(rows);
      // Each piece drawn as the pages draw, and put in as markup again: a name
      // that came out as markup would make an element here. (Sizes, set through
      // the style object, are left out, as for the box's markup above.)
      const drawn = (value) => {
        const el = document.createElement('div');
        render(value, el);
        return el.innerHTML.replace(/ style="[^"]*"/g, '');
      };
      const whoami = (await api('/ui/whoami')).name;
      const pieces = [
        drawn(copyLines(copySummary([f]))),
        drawn(pbar({ phase: 'downloading', done: 1 }, { size: 2 })),
        drawn(html`<b>${res.paths[0] || res.failed[0]}</b><i>${groups[0].title}</i><i>${rows[0].name}</i><i>${rows[0].layerName}</i><i>${whoami}</i>`),
      ];
      out.insertAdjacentHTML('beforeend', pieces.join(''));
      box.classList.remove('hidden');
      out.insertAdjacentHTML('beforeend', lines.join(''));
      await new Promise((r) => setTimeout(r, 300));
      return { text: out.textContent, imgs: out.querySelectorAll('img').length, res };
    }, [HOSTILE, evilName]).catch((e) => ({ error: e.message }));
    assert.ok(!shown.error, shown.error);
    assert.equal(shown.imgs, 0, 'no element came out of a name');
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no handler ran');
    assert.deepEqual(ctx.takeRefused(), [], 'no markup came out of a name');
    assert.ok(shown.text.includes(HOSTILE), 'the names show as written');
    assert.equal(shown.res.failed.length, 0, shown.res.failed.join());
    assert.equal(fs.readFileSync(shown.res.paths[0], 'utf8'), 'abc');
    assert.deepEqual(errors, []);
  });
});
