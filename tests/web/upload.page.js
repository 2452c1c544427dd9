// common.js uploads in a browser against a real node, through a proxy that cuts
// a connection or answers for the node the way a locked box would.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const rig = require('./rig.js');

const MiB = 1048576;

test('uploads', async (t) => {
  const node = await rig.startNode();
  const proxy = await rig.startProxy(node.base);
  const browser = await rig.launchBrowser();
  const ctx = await rig.newContext(browser);
  const page = await ctx.newPage();
  t.after(async () => {
    await browser.close();
    await proxy.stop();
    await node.stop();
  });
  // The operator page of this machine loads common.js.
  await page.goto(proxy.base + '/');
  await page.waitForFunction(() => typeof uploadBatch === 'function');
  await page.evaluate(() => {
    window.U = (name, extra) =>
      '/ui/upload?name=' + enc(name) + '&batch=' + enc('2026-01-02 03.04.05') + '&dir=' + (extra || '');
    // Files of a given size with bytes that differ from file to file.
    window.mkFile = (name, size, seed) => {
      const b = new Uint8Array(size);
      let x = seed | 1;
      for (let i = 0; i < size; i += 4) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        b[i] = x;
        b[i + 1] = x >>> 8;
        b[i + 2] = x >>> 16;
        b[i + 3] = x >>> 24;
      }
      return new File([b], name);
    };
  });
  const posts = (name) => proxy.log.filter((e) => e.method === 'POST' && e.url.includes('name=' + name));

  await t.test('api: JSON in and out, the node\u2019s error texts, a 401 once to the hook', async () => {
    proxy.reset();
    proxy.rule((req) => req.url === '/ui/nothing-json', { status: 502 });
    proxy.rule((req) => req.url === '/ui/gone', { status: 401, json: { error: 'cần nhập mật khẩu' } });
    const r = await page.evaluate(async () => {
      const out = {};
      let lost = 0;
      const keep = onAuthLost;
      onAuthLost = () => lost++;
      const text = (p) => p.then(() => 'ok', (e) => e.message);
      out.me = await api('/ui/whoami');
      out.refused = await text(api('/ui/upload/part?name=notes.txt&batch=x&dir='));
      out.bare = await text(api('/ui/nothing-json'));
      out.gone = await text(api('/ui/gone'));
      out.lost = lost;
      out.posted = await text(api('/ui/login', { json: { password: 'x' } }));
      onAuthLost = keep;
      return out;
    });
    assert.equal(r.me.role, 'op');
    assert.equal(r.refused, 'không phải file media: notes.txt');
    assert.equal(r.bare, 'HTTP 502');
    assert.equal(r.gone, 'cần nhập mật khẩu');
    assert.equal(r.lost, 1);
    // A JSON body goes as a POST with the page header (the node would refuse it
    // without): no password is open here.
    assert.equal(r.posted, 'máy này chưa mở cho máy khác — đặt mật khẩu trong Cuebolt (Chia sẻ IP)');
    assert.equal(proxy.log.find((e) => e.url === '/ui/login').method, 'POST');
  });

  await t.test('a 200 MiB upload cut after 40 MiB resumes at the node\u2019s byte', async () => {
    proxy.reset();
    proxy.rule((req) => req.method === 'POST' && req.url.startsWith('/ui/upload?'), { cutAfter: 40 * MiB });
    const r = await page.evaluate(async (size) => {
      const f = mkFile('big.mov', size, 7);
      const hash = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await f.arrayBuffer())),
        (b) => b.toString(16).padStart(2, '0')).join('');
      const seen = [];
      const retries = [];
      const ans = await upload(U('big.mov'), f, (n) => seen.push(n), (err, n) => retries.push([err.message, n]));
      const backwards = seen.some((n, i) => i > 0 && n < seen[i - 1]);
      return { ans, hash, backwards, last: seen[seen.length - 1], retries };
    }, 200 * MiB);
    assert.deepEqual(r.retries, [['mất kết nối khi chép file', 1]]);
    assert.equal(r.backwards, false, 'the progress never moves back');
    assert.equal(r.last, 200 * MiB);
    const steps = proxy.log.map((e) => e.method + ' ' + e.url.split('?')[0]);
    assert.deepEqual(steps, ['POST /ui/upload', 'GET /ui/upload/part', 'POST /ui/upload']);
    const have = JSON.parse(proxy.log[1].reply).have;
    assert.ok(have > 0 && have <= 40 * MiB, 'the node held part of the file: ' + have);
    assert.equal(new URL(proxy.base + proxy.log[2].url).searchParams.get('offset'), String(have));
    assert.ok(proxy.log[1].url.includes('name=big.mov') && proxy.log[1].url.includes('batch='), 'same query keys');
    assert.ok(r.ans.path.startsWith(node.dir), r.ans.path);
    assert.equal(await rig.sha256File(r.ans.path), r.hash, 'the node\u2019s file is the source byte for byte');
    assert.equal(fs.statSync(r.ans.path).size, 200 * MiB);
  });

  await t.test('a 409 starts the file again after the pause, without asking the part', async () => {
    proxy.reset();
    proxy.rule((req) => req.method === 'POST' && req.url.includes('name=r409.mov'), {
      status: 409,
      json: { error: 'phần đã nhận không khớp — gửi lại từ đầu' },
    });
    const ans = await page.evaluate(() => upload(U('r409.mov'), mkFile('r409.mov', 4096, 3)));
    const p = posts('r409.mov');
    assert.equal(proxy.log.length, 2, proxy.log.map((e) => e.url).join('\n'));
    assert.equal(p.length, 2);
    assert.ok(!p[1].url.includes('offset='), 'from the start');
    assert.ok(p[1].at - p[0].at >= 550, 'after the pause: ' + (p[1].at - p[0].at) + ' ms');
    assert.equal(fs.statSync(ans.path).size, 4096);
  });

  await t.test('a batch: 400 is not retried, 500 is, 423 stops the batch', async () => {
    proxy.reset();
    proxy.rule((req) => req.method === 'POST' && req.url.includes('name=b.mov'), { status: 500, json: { error: 'tải lên lỗi: x' } });
    const locked = 'ô “Thả vào Resolume” đang khoá — mở khoá trên máy A rồi gửi lại';
    proxy.rule((req) => req.method === 'POST' && req.url.includes('name=c.mov'), { status: 423, json: { error: locked } });
    const r = await page.evaluate(async () => {
      const box = document.createElement('div');
      box.className = 'hidden';
      document.body.append(box);
      const notes = [];
      new MutationObserver(() => notes.push(box.textContent)).observe(box, { childList: true, subtree: true });
      const files = [mkFile('notes.txt', 100, 1), mkFile('a.mov', 5000, 2), mkFile('b.mov', 6000, 3),
        mkFile('c.mov', 7000, 4), mkFile('d.mov', 8000, 5)];
      const res = await uploadBatch(files, (f) => U(f.name), box, 'Đang gửi');
      await new Promise((r) => setTimeout(r, 0));
      return { res, notes, hidden: box.classList.contains('hidden') };
    });
    assert.deepEqual(r.res.failed, ['notes.txt: không phải file media: notes.txt']);
    assert.equal(posts('notes.txt').length, 1, 'a refused name is not sent again');
    assert.equal(posts('b.mov').length, 2, 'a server failure is retried');
    assert.ok(r.notes.some((n) => n.includes('(mạng chập chờn — đang gửi tiếp, lần 1)')), 'the retry note shows');
    assert.equal(r.res.locked, locked);
    assert.equal(posts('c.mov').length, 1);
    assert.equal(posts('d.mov').length, 0, 'nothing after the lock');
    assert.equal(r.res.paths.length, 2);
    assert.ok(r.res.paths[0].endsWith('a.mov') && r.res.paths[1].endsWith('b.mov'), r.res.paths.join());
    assert.equal(r.res.bytes, 100 + 5000 + 6000 + 7000 + 8000);
    assert.equal(r.hidden, true);
    assert.ok(r.notes.some((n) => n.startsWith('Đang gửi 2/5: a.mov — ')), r.notes.join('\n'));
  });

  await t.test('a 423 from the part address stops the file as locked', async () => {
    proxy.reset();
    proxy.rule((req) => req.method === 'POST' && req.url.includes('name=e.mov'), { cutAfter: 1000 });
    proxy.rule((req) => req.url.startsWith('/ui/upload/part?'), { status: 423, json: {} });
    const r = await page.evaluate(() =>
      upload(U('e.mov'), mkFile('e.mov', 3 * 1048576, 9)).then(
        () => 'sent',
        (e) => [e.message, e.status, e.final],
      ),
    );
    assert.deepEqual(r, ['ô này đang khoá', 423, true], JSON.stringify(proxy.log));
  });
});
