// The agentless-machine dialog of the operator page against a fake Resolume on
// another machine. The dialog's search sweeps whole subnets, so this file runs
// only inside the network namespace run.sh makes; there it makes one more
// namespace (the other machine) joined to it by a link of its own, and the sweep
// covers nothing but those two namespaces' links.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rig = require('./rig.js');

const SHOTS = '/tmp/manage-shots';
// The namespace of the page tests holds this interface (see run.sh); without it
// the search would sweep a real network.
const inTestNamespace = !rig.NO_GUEST && Object.keys(os.networkInterfaces()).includes('cbtw0');
const SKIP = inTestNamespace ? false : 'the search sweeps subnets: only inside the page tests\' network namespace (' + (rig.NO_GUEST || 'cbtw0 missing') + ')';

const HERE_IP = '198.18.9.1';
const THERE_IP = '198.18.9.2';

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The other machine: a namespace with one end of a new link, a fake Resolume on it.
async function otherMachine() {
  const ns = 'cbtrem-' + process.pid;
  ip('netns', 'add', ns);
  try {
    ip('link', 'add', 'cbtm0', 'type', 'veth', 'peer', 'name', 'cbtm1', 'netns', ns);
    ip('addr', 'add', HERE_IP + '/24', 'dev', 'cbtm0');
    ip('link', 'set', 'cbtm0', 'up');
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'addr', 'add', THERE_IP + '/24', 'dev', 'cbtm1');
    ip('-n', ns, 'link', 'set', 'cbtm1', 'up');
  } catch (e) {
    ip('netns', 'del', ns);
    throw e;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-rem-'));
  const fixture = { layers: [{ name: 'L', clips: [{ path: '/show/1.1 A.mov', name: '1.1 A', raw: { id: 4242 } }] }] };
  fs.writeFileSync(path.join(dir, 'fixture.json'), JSON.stringify(fixture));
  const prog = path.join(process.env.CBT_BUILD_DIR, 'tests', 'web', 'cuebolt_fake_resolume');
  const child = spawn('ip', ['netns', 'exec', ns, prog, '--listen', '0.0.0.0', path.join(dir, 'fixture.json')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /^port (\d+)/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error('fake Resolume exited: ' + code)));
  });
  return {
    port,
    async stop() {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      // The link's other end goes with the namespace.
      ip('netns', 'del', ns);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('agentless machine dialog: find, test, save and remove', { skip: SKIP }, async (t) => {
  const there = await otherMachine();
  // The share is a folder of the test, mounted there as far as the node knows: a
  // folder that is no mount is never a share.
  const share = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-share-'));
  const node = await rig.startNode({
    config: { nodeName: 'Máy chủ', useResolume: false },
    env: { BOLTCUE_TEST_MOUNTS: share + '=//' + THERE_IP + '/Clips' },
  });
  const browser = await rig.launchBrowser();
  t.after(async () => {
    await browser.close();
    await node.stop();
    await there.stop();
    fs.rmSync(share, { recursive: true, force: true });
  });
  const page = await (await rig.newContext(browser)).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ url: new URL(r.url()).pathname, body: JSON.parse(r.postData() || 'null') });
  });
  const postsTo = (p) => posts.filter((x) => x.url === p).map((x) => x.body);
  await page.goto(node.base + '/');
  await page.waitForFunction(() => S.connected && S.status);

  await page.click('#remoteAdd');
  await page.locator('#modal[open] [data-rf="hosts"]').waitFor();
  assert.equal(await page.textContent('#modal h3'), 'Thêm máy Resolume không cài app');
  assert.equal(await page.locator('#modal [data-rremove]').count(), 0);
  await page.fill('[data-rf="port"]', String(there.port));

  // Saving needs an address, then a share; both are refused on the page.
  await page.click('[data-rsave]');
  assert.equal(await page.textContent('#notice'), 'Cần địa chỉ IP của máy Resolume.');
  await page.fill('[data-rf="hosts"]', '10.255.0.1');
  await page.click('[data-rsave]');
  assert.equal(await page.textContent('#notice'), 'Cần thư mục chia sẻ của máy đó (đã mở trên máy này).');
  assert.equal(postsTo('/ui/remote/save').length, 0);
  await page.fill('[data-rf="hosts"]', '');

  await page.click('[data-rfind]');
  assert.equal(await page.textContent('[data-rfind]'), 'Đang tìm trong mạng…');
  assert.equal(await page.isDisabled('[data-rfind]'), true);
  const use = page.locator('#modal [data-use]');
  await use.waitFor({ timeout: 40000 });
  assert.deepEqual(postsTo('/ui/remote/find'), [{ port: there.port, extra: [] }]);
  assert.match(await page.textContent('#modal .rfound'), new RegExp('Arena.*' + THERE_IP.replace(/\./g, '\\.') + '.*Dùng máy này'));
  assert.equal(await use.count(), 1);
  await use.click();
  assert.equal(await page.inputValue('[data-rf="hosts"]'), THERE_IP);
  assert.equal(await page.inputValue('[data-rf="name"]'), 'Resolume phụ');

  await page.fill('[data-rf="share"]', share + '\n\n');
  await page.click('[data-rtest]');
  await page.locator('#modal .rtest').waitFor();
  assert.deepEqual(postsTo('/ui/remote/test'), [{ id: '', name: 'Resolume phụ', hosts: [THERE_IP], port: there.port, share: [share], remoteDir: '', off: false }]);
  const result = await page.textContent('#modal .rtest');
  assert.match(result, new RegExp('Kết quả kiểm tra✓ .*' + THERE_IP.replace(/\./g, '\\.') + ' Arena'));
  assert.match(result, /ghi được/);
  await page.setViewportSize({ width: 1400, height: 900 });
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, 'remote-1400.png') });
  await page.setViewportSize({ width: 560, height: 900 });
  await page.screenshot({ path: path.join(SHOTS, 'remote-560.png') });
  await page.setViewportSize({ width: 1400, height: 900 });

  await page.click('[data-rsave]');
  await page.waitForFunction(() => !document.querySelector('#modal').open);
  assert.equal(await page.textContent('#notice'), 'Đã lưu Resolume phụ — máy này sẽ thay clip giùm máy đó.');
  const saved = (await node.op('/ui/remote')).remotes;
  assert.equal(saved.length, 1);
  assert.deepEqual(saved[0].hosts, [THERE_IP]);
  assert.deepEqual(saved[0].share, [share]);

  // Listed under the agentless box until it runs as a machine card; either way "Sửa" opens it.
  const edit = page.locator('[data-editremote="' + saved[0].id + '"]').first();
  await edit.waitFor();
  // Once it runs and is announced it is a machine card with its share lines, and
  // leaves the list under the agentless box.
  const card = page.locator('#peerList [data-peer="' + saved[0].id + '"]');
  await card.waitFor({ timeout: 60000 });
  await page.waitForFunction((id) => /● Thư mục chia sẻ OK/.test((document.querySelector('[data-peer="' + id + '"]') || {}).textContent || ''), saved[0].id, { timeout: 30000 });
  assert.match(await card.textContent(), new RegExp('Resolume phụ.*không cài app Resolume'));
  // The sending boxes mark it as a machine without the app, and it may take copies.
  const tickRow = (box) => page.evaluate(([b, id]) => {
    const input = document.querySelector(b + ' input[data-id="' + id + '"]');
    return input ? input.closest('.mrow').textContent : '';
  }, [box, saved[0].id]);
  assert.match(await tickRow('#sendTo'), /không cài app/);
  assert.match(await tickRow('#copyToApp'), /không cài app/);
  assert.equal(await page.locator('#remoteList [data-editremote]').count(), 0);
  await page.evaluate(() => document.querySelector('.mcol').scrollIntoView({ block: 'start' }));
  await page.screenshot({ path: path.join(SHOTS, 'remote-card-1400.png') });
  await edit.click();
  await page.locator('#modal[open] [data-rremove]').waitFor();
  assert.equal(await page.textContent('#modal h3'), 'Máy Resolume không cài app');
  assert.equal(await page.inputValue('[data-rf="hosts"]'), THERE_IP);
  assert.equal(await page.isChecked('[data-rf="inuse"]'), true);
  await page.click('[data-rremove]');
  assert.equal(await page.textContent('#modal[open] h3'), 'Bỏ máy “Resolume phụ”? (không xoá file nào trên máy đó)');
  await page.click('#modal [data-ans="1"]');
  await page.waitForFunction(() => document.querySelector('#notice').textContent === 'Đã bỏ máy.');
  assert.deepEqual(postsTo('/ui/remote/remove'), [{ id: saved[0].id }]);
  assert.deepEqual((await node.op('/ui/remote')).remotes, []);
  await page.locator('[data-editremote]').first().waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});
