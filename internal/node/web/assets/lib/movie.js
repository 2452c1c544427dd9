// The DXV check: walks the QuickTime boxes of a chosen file, reading small pieces
// of it, to tell the codec of its first video track before anything is sent.
// A file is outside input: every size is checked against its box and the file,
// and the walk is bounded in boxes.

export async function readAt(file, pos, len) {
  return new Uint8Array(await file.slice(pos, pos + len).arrayBuffer());
}
export function fourCC(b, at) {
  return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
}
export function u32(b, at) {
  return ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
}

// The boxes between start and end: {type, start (of the content), end}.
export async function boxesIn(file, start, end, max) {
  const out = [];
  let pos = start;
  while (pos + 8 <= end && out.length < max) {
    const b = await readAt(file, pos, 16);
    if (b.length < 8) break;
    let size = u32(b, 0);
    const type = fourCC(b, 4);
    let hdr = 8;
    if (size === 1) {
      if (b.length < 16) break;
      size = u32(b, 8) * 4294967296 + u32(b, 12);
      hdr = 16;
    } else if (size === 0) {
      size = end - pos;
    }
    if (size < hdr || pos + size > end) break;
    out.push({ type, start: pos + hdr, end: pos + size });
    pos += size;
  }
  return out;
}
export async function child(file, box, type) {
  return (await boxesIn(file, box.start, box.end, 256)).find((b) => b.type === type) || null;
}

export const CODEC_NAMES = {
  avc1: 'H.264',
  avc3: 'H.264',
  hvc1: 'H.265',
  hev1: 'H.265',
  apcn: 'ProRes',
  apch: 'ProRes',
  apcs: 'ProRes',
  apco: 'ProRes',
  ap4h: 'ProRes 4444',
  ap4x: 'ProRes 4444',
  mp4v: 'MPEG-4',
  jpeg: 'Photo-JPEG',
  nclc: 'NotchLC',
};

// The codec of the first video track: its name, '' for no video, null when the
// file cannot be read (cut off, not rendered yet).
export async function videoCodec(file) {
  try {
    const top = await boxesIn(file, 0, file.size, 64);
    const moov = top.find((b) => b.type === 'moov');
    if (!moov) return null;
    for (const trak of await boxesIn(file, moov.start, moov.end, 256)) {
      if (trak.type !== 'trak') continue;
      const mdia = await child(file, trak, 'mdia');
      if (!mdia) continue;
      const hdlr = await child(file, mdia, 'hdlr');
      if (!hdlr || hdlr.end - hdlr.start < 12) continue;
      if (fourCC(await readAt(file, hdlr.start + 8, 4), 0) !== 'vide') continue;
      const minf = await child(file, mdia, 'minf');
      const stbl = minf && (await child(file, minf, 'stbl'));
      const stsd = stbl && (await child(file, stbl, 'stsd'));
      if (!stsd || stsd.end - stsd.start < 16) continue;
      const code = fourCC(await readAt(file, stsd.start + 12, 4), 0);
      if (code.startsWith('DX')) return 'DXV';
      if (code.startsWith('Hap')) return 'HAP';
      return Object.prototype.hasOwnProperty.call(CODEC_NAMES, code) ? CODEC_NAMES[code] : code.trim();
    }
    return '';
  } catch (e) {
    return null;
  }
}

export const AUDIO_EXTS = new Set(['wav', 'mp3', 'aif', 'aiff', 'm4a', 'ogg', 'flac', 'aac']);

// The files that are not DXV in .mov, with why.
export async function notDXV(files) {
  const out = [];
  for (const f of Array.from(files || [])) {
    const name = String(f.name || '');
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot).toLowerCase() : '';
    if (ext === '.mov' || ext === '.mp4' || ext === '.m4v') {
      const codec = await videoCodec(f);
      if (codec === 'DXV' && ext === '.mov') continue;
      let what;
      if (codec === null) what = 'file ' + ext + ' lỗi / chưa render xong';
      else if (codec === '') what = 'không có hình ' + ext;
      else what = codec + ' ' + ext;
      out.push({ name, what });
      continue;
    }
    let what = ext || 'không rõ';
    if (AUDIO_EXTS.has(ext.slice(1))) what = 'âm thanh ' + ext;
    out.push({ name, what });
  }
  return out;
}
