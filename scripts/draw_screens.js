#!/usr/bin/env node
// Draws the README's pictures of the pages from real nodes: the operator page of a
// machine ("Máy A") that sent a folder of clips to a second one ("Máy B"), and the
// guest page on a phone, both against the stand-in Resolume of the page tests.
// Run through scripts/draw_screens.sh, which gives the guest a second address.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rig = require('../tests/web/rig.js');
const { dxvMovie } = require('../tests/web/movies.js');

const OUT = path.join(rig.ROOT, 'docs');
const GUEST_PASS = 'khach-1234';

// The clips' files are real movies, so that what a send replaces shows as it does
// in a show.
const OLD = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-pictures-old-'));
const clip = (name, extra) => {
  const p = path.join(OLD, name + '.mov');
  fs.writeFileSync(p, Buffer.concat([Buffer.from(dxvMovie()), Buffer.from([0, 0, 0, 12, 0x66, 0x72, 0x65, 0x65, 1, 2, 3, 4])]));
  return Object.assign({ path: p, name }, extra || {});
};
const SHOW_A = {
  layers: [
    { name: 'Intro', clips: [clip('1.1 Mở màn', { connected: 'Connected' }), clip('1.2 Logo'), {}] },
    { name: 'Bài 2', clips: [clip('2.1 Hoa sen'), clip('2.2 Sóng'), clip('2.3 Mưa'), {}] },
  ],
};
const SHOW_B = {
  layers: [
    { name: 'LED trái', clips: [clip('1.1 Mở màn'), clip('2.1 Hoa sen'), clip('2.2 Sóng'), {}] },
    { name: 'LED phải', clips: [clip('3.1 Pháo hoa'), clip('3.2 Kết'), {}] },
  ],
};

async function main() {
  if (rig.NO_GUEST) throw new Error('the guest picture needs a second address: ' + rig.NO_GUEST);
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'cbt-pictures-'));
  try {
    const { nodeA, browser, bId } = await rig.startPair(t, { showA: SHOW_A, showB: SHOW_B, guestA: true });
    await nodeA.op('/ui/password', { kind: 'guest', password: GUEST_PASS });
    await rig.until('both machines online', async () => {
      const v = await nodeA.op('/ui/guest');
      return v.machines.length === 2 && v.machines.every((m) => m.online && m.res === 'ok');
    }, 60000);

    // A folder of new versions of B's clips, sent from A: each lands in its clip.
    const names = ['1.1 Mở màn.mov', '2.1 Hoa sen.mov', '2.2 Sóng.mov', '3.1 Pháo hoa.mov'];
    const paths = names.map((n) => {
      const p = path.join(src, n);
      fs.writeFileSync(p, Buffer.from(dxvMovie()));
      return p;
    });
    await nodeA.op('/ui/job', { paths, label: 'Bản sửa cho đêm diễn', targets: [bId], self: false, approved: true });
    await rig.until('the clips placed on B', async () => {
      const st = await nodeA.op('/ui/state');
      const items = st.jobs.flatMap((j) => Object.values(j.states || {}).flat());
      return items.length === names.length && items.every((it) => it && it.phase === 'done');
    }, 60000);

    fs.mkdirSync(OUT, { recursive: true });
    const op = await (await rig.newContext(browser, { viewport: { width: 1280, height: 800 } })).newPage();
    await op.goto(nodeA.base + '/');
    await op.waitForFunction(() => document.querySelector('tr.frow') !== null);
    await op.waitForTimeout(500);  // the last repaint of the bars
    await op.screenshot({ path: path.join(OUT, 'operator.png') });

    const phone = await (await rig.newContext(browser, {
      viewport: { width: 390, height: 760 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    })).newPage();
    await phone.goto('http://' + rig.GUEST_IPS[0] + ':' + nodeA.port + '/');
    await phone.locator('#pw').waitFor();
    await phone.fill('#pw', GUEST_PASS);
    await phone.click('#go');
    await phone.locator('#gMachines .mach').first().waitFor();
    await phone.waitForTimeout(500);
    await phone.screenshot({ path: path.join(OUT, 'guest-phone.png') });
    console.log('drew docs/operator.png and docs/guest-phone.png');
  } finally {
    for (const fn of cleanups.reverse()) await fn().catch((e) => console.error(e.message));
    fs.rmSync(src, { recursive: true, force: true });
    fs.rmSync(OLD, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
