#!/usr/bin/env node
// Draws the three brand pictures of the pages (favicon.png 64×64, logo.png 256×256,
// mascot.png 420×335) into internal/node/web/assets/, and the Windows program's icon
// (cmd/cuebolt/cuebolt.ico, the logo at seven sizes): our own art, made from a few
// shapes, so the pictures can be changed here and drawn again.
//   node scripts/draw_pictures.js
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

// ---- a tiny canvas: shapes as signed distances, 4×4 samples per pixel ----
function canvas(w, h) {
  return { w, h, px: new Float64Array(w * h * 4) };  // premultiplied RGBA, 0..1
}
const SS = 4;
// Fills the shape whose signed distance (negative inside) is dist(x, y) with the
// colour color(x, y) = [r, g, b, a] (0..255, a 0..1).
function fill(c, dist, color, bounds) {
  const [x0, y0, x1, y1] = bounds || [0, 0, c.w, c.h];
  for (let y = Math.max(0, Math.floor(y0)); y < Math.min(c.h, Math.ceil(y1)); y++) {
    for (let x = Math.max(0, Math.floor(x0)); x < Math.min(c.w, Math.ceil(x1)); x++) {
      let cov = 0;
      for (let sy = 0; sy < SS; sy++)
        for (let sx = 0; sx < SS; sx++) {
          if (dist(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS) <= 0) cov++;
        }
      if (!cov) continue;
      const [r, g, b, a] = color(x + 0.5, y + 0.5);
      const al = (a === undefined ? 1 : a) * cov / (SS * SS);
      const i = (y * c.w + x) * 4;
      c.px[i] = r / 255 * al + c.px[i] * (1 - al);
      c.px[i + 1] = g / 255 * al + c.px[i + 1] * (1 - al);
      c.px[i + 2] = b / 255 * al + c.px[i + 2] * (1 - al);
      c.px[i + 3] = al + c.px[i + 3] * (1 - al);
    }
  }
}
const solid = (r, g, b, a = 1) => () => [r, g, b, a];
const mix = (p, q, t) => p.map((v, i) => v + (q[i] - v) * Math.min(1, Math.max(0, t)));
// A linear gradient from p0 (colour c0) to p1 (colour c1).
function linear(x0, y0, x1, y1, c0, c1) {
  const dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
  return (x, y) => mix(c0, c1, ((x - x0) * dx + (y - y0) * dy) / len2);
}

// Signed distances.
const circle = (cx, cy, r) => (x, y) => Math.hypot(x - cx, y - cy) - r;
const ellipse = (cx, cy, rx, ry) => (x, y) => (Math.hypot((x - cx) / rx, (y - cy) / ry) - 1) * Math.min(rx, ry);
function roundRect(x0, y0, x1, y1, r) {
  const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hw = (x1 - x0) / 2 - r, hh = (y1 - y0) / 2 - r;
  return (x, y) => {
    const qx = Math.abs(x - cx) - hw, qy = Math.abs(y - cy) - hh;
    return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
  };
}
// A polygon by its points (even-odd inside test, distance to the nearest edge).
function polygon(pts) {
  return (x, y) => {
    let d = Infinity, inside = false;
    for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
      const [ax, ay] = pts[j], [bx, by] = pts[i];
      const ex = bx - ax, ey = by - ay;
      const t = Math.max(0, Math.min(1, ((x - ax) * ex + (y - ay) * ey) / (ex * ex + ey * ey)));
      d = Math.min(d, Math.hypot(x - ax - ex * t, y - ay - ey * t));
      if ((ay > y) !== (by > y) && x < ax + (y - ay) * ex / ey) inside = !inside;
    }
    return inside ? -d : d;
  };
}
// A thick arc: centre, radius, from and to angles (radians), half thickness.
function arc(cx, cy, r, a0, a1, half) {
  return (x, y) => {
    let a = Math.atan2(y - cy, x - cx);
    if (a < a0 - Math.PI) a += 2 * Math.PI;
    if (a >= a0 && a <= a1) return Math.abs(Math.hypot(x - cx, y - cy) - r) - half;
    const e = (t) => Math.hypot(x - cx - r * Math.cos(t), y - cy - r * Math.sin(t)) - half;
    return Math.min(e(a0), e(a1));
  };
}
// A thick segment from (ax, ay) to (bx, by) with round ends.
function capsule(ax, ay, bx, by, half) {
  const ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
  return (x, y) => {
    const t = Math.max(0, Math.min(1, ((x - ax) * ex + (y - ay) * ey) / len2));
    return Math.hypot(x - ax - ex * t, y - ay - ey * t) - half;
  };
}
const union = (...ds) => (x, y) => Math.min(...ds.map((d) => d(x, y)));
const cut = (d, e) => (x, y) => Math.max(d(x, y), -e(x, y));

// The bolt: a zig-zag lightning bolt in a box of the given size at (x, y).
function bolt(x, y, s) {
  const p = [[0.58, 0.02], [0.16, 0.56], [0.45, 0.56], [0.34, 0.98], [0.84, 0.40], [0.54, 0.40], [0.70, 0.02]];
  return polygon(p.map(([u, v]) => [x + u * s, y + v * s]));
}
function sparkle(c, x, y, r, col) {
  const d = polygon([[x, y - r], [x + r * 0.22, y - r * 0.22], [x + r, y], [x + r * 0.22, y + r * 0.22],
    [x, y + r], [x - r * 0.22, y + r * 0.22], [x - r, y], [x - r * 0.22, y - r * 0.22]]);
  fill(c, d, col, [x - r - 1, y - r - 1, x + r + 1, y + r + 1]);
}

const CYAN = [34, 211, 238], VIOLET = [139, 92, 246], PINK = [236, 72, 153], INK = [15, 18, 32];
const GOLD1 = [255, 236, 140], GOLD2 = [255, 176, 32];

// The logo: a rounded tile in a cyan-to-violet glow with a golden bolt.
function drawLogo(size) {
  const c = canvas(size, size), s = size;
  const m = s * 0.04;
  fill(c, roundRect(m, m, s - m, s - m, s * 0.22), linear(0, 0, s, s, [...CYAN, 1], [...VIOLET, 1]));
  fill(c, roundRect(m + s * 0.05, m + s * 0.05, s - m - s * 0.05, s - m - s * 0.05, s * 0.18),
    linear(0, 0, s, s, [24, 28, 48, 1], [...INK, 1]));
  // A faint film strip across the tile: the clips the bolt lands in.
  if (s >= 128) {
    for (let i = 0; i < 5; i++) {
      const x = s * (0.17 + i * 0.14);
      fill(c, roundRect(x, s * 0.74, x + s * 0.1, s * 0.8, s * 0.015), solid(255, 255, 255, 0.14));
    }
  }
  const b = s * 0.66;
  fill(c, bolt(s * 0.19 + s * 0.012, s * 0.13 + s * 0.02, b), solid(0, 0, 0, 0.35));
  fill(c, bolt(s * 0.19, s * 0.13, b), linear(0, s * 0.15, 0, s * 0.8, [...GOLD1, 1], [...GOLD2, 1]));
  return c;
}

// The mascot: a round little clip monitor with a bolt antenna, waving.
function drawMascot() {
  const W = 420, H = 335, c = canvas(W, H);
  const cx = 210;
  // Glow behind and a soft shadow under it.
  fill(c, ellipse(cx, 175, 190, 150), (x, y) => {
    const t = Math.hypot((x - cx) / 190, (y - 175) / 150);
    return [...mix(CYAN, VIOLET, (x - 20) / 380), 0.22 * (1 - t) * (1 - t)];
  });
  fill(c, ellipse(cx, 312, 120, 14), solid(0, 0, 0, 0.35));
  // Feet.
  fill(c, roundRect(150, 280, 196, 310, 14), solid(...INK));
  fill(c, roundRect(224, 280, 270, 310, 14), solid(...INK));
  // Antenna with a bolt on top.
  fill(c, roundRect(cx - 5, 40, cx + 5, 92, 5), solid(70, 78, 110));
  fill(c, bolt(cx - 30, 0, 60), linear(0, 0, 0, 60, [...GOLD1, 1], [...GOLD2, 1]));
  // Arms: one resting, one waving.
  fill(c, arc(96, 200, 34, Math.PI * 0.45, Math.PI * 1.05, 10), solid(...VIOLET));
  fill(c, circle(62, 206, 14), solid(...GOLD1));
  fill(c, union(capsule(318, 196, 356, 168, 10), capsule(356, 168, 372, 120, 10)), solid(...CYAN));
  fill(c, circle(374, 108, 15), solid(...GOLD1));
  // Motion lines of the wave.
  fill(c, arc(374, 108, 30, -Math.PI * 0.35, -Math.PI * 0.05, 2.5), solid(255, 255, 255, 0.5));
  fill(c, arc(374, 108, 40, -Math.PI * 0.33, -Math.PI * 0.07, 2.5), solid(255, 255, 255, 0.3));
  // Body: a rounded screen with a gradient rim.
  fill(c, roundRect(86, 84, 334, 292, 48), linear(86, 84, 334, 292, [...CYAN, 1], [...VIOLET, 1]));
  fill(c, roundRect(102, 100, 318, 276, 36), linear(0, 100, 0, 276, [30, 35, 60, 1], [...INK, 1]));
  // A glint on the screen.
  fill(c, cut(roundRect(116, 112, 200, 190, 26), roundRect(126, 122, 214, 204, 24)), solid(255, 255, 255, 0.16));
  // Eyes with light dots, cheeks, smile.
  for (const ex of [164, 256]) {
    fill(c, ellipse(ex, 170, 20, 25), solid(240, 245, 255));
    fill(c, circle(ex + 3, 174, 11), solid(...INK));
    fill(c, circle(ex + 7, 168, 4), solid(255, 255, 255));
  }
  fill(c, ellipse(134, 214, 16, 9), solid(...PINK, 0.55));
  fill(c, ellipse(286, 214, 16, 9), solid(...PINK, 0.55));
  fill(c, arc(cx, 196, 34, Math.PI * 0.2, Math.PI * 0.8, 5), solid(240, 245, 255));
  // Play mark on the belly: it plays clips.
  fill(c, polygon([[198, 240], [198, 264], [220, 252]]), solid(...GOLD2));
  // Sparkles.
  sparkle(c, 52, 70, 14, solid(...GOLD1, 0.9));
  sparkle(c, 372, 250, 11, solid(...CYAN, 0.9));
  sparkle(c, 330, 40, 8, solid(255, 255, 255, 0.8));
  sparkle(c, 40, 272, 8, solid(...VIOLET, 0.9));
  return c;
}

// ---- PNG writer (8-bit RGBA, no filter) ----
const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4), crc = Buffer.alloc(4), td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  len.writeUInt32BE(data.length);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(c) {
  const raw = Buffer.alloc(c.h * (c.w * 4 + 1));
  for (let y = 0; y < c.h; y++) {
    raw[y * (c.w * 4 + 1)] = 0;
    for (let x = 0; x < c.w; x++) {
      const i = (y * c.w + x) * 4, o = y * (c.w * 4 + 1) + 1 + x * 4, a = c.px[i + 3];
      for (let k = 0; k < 3; k++) raw[o + k] = a > 0 ? Math.round(Math.min(1, c.px[i + k] / a) * 255) : 0;
      raw[o + 3] = Math.round(a * 255);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(c.w, 0);
  ihdr.writeUInt32BE(c.h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

// A Windows icon file of PNG pictures, each drawn at its own size so the small ones stay sharp.
function ico(sizes) {
  const pics = sizes.map((s) => png(drawLogo(s)));
  const head = Buffer.alloc(6 + 16 * pics.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);  // an icon, not a cursor
  head.writeUInt16LE(pics.length, 4);
  let offset = head.length;
  pics.forEach((p, i) => {
    const e = 6 + 16 * i;
    head[e] = sizes[i] % 256;  // 0 means 256
    head[e + 1] = sizes[i] % 256;
    head.writeUInt16LE(1, e + 4);  // planes
    head.writeUInt16LE(32, e + 6);  // bits per pixel
    head.writeUInt32LE(p.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += p.length;
  });
  return Buffer.concat([head, ...pics]);
}

const out = path.join(__dirname, '..', 'internal', 'node', 'web', 'assets');
fs.writeFileSync(path.join(out, 'favicon.png'), png(drawLogo(64)));
fs.writeFileSync(path.join(out, 'logo.png'), png(drawLogo(256)));
fs.writeFileSync(path.join(out, 'mascot.png'), png(drawMascot()));
fs.writeFileSync(path.join(__dirname, '..', 'cmd', 'cuebolt', 'cuebolt.ico'), ico([16, 24, 32, 48, 64, 128, 256]));
