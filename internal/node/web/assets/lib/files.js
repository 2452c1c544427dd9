// Files into the page: a drop's files with their folders walked, the name of a
// batch, and what a copy-only send holds.
import { pad2 } from './format.js';
import { dirName, relFolder } from './text.js';


export function batchStamp() {
  const d = new Date();
  return (
    d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
    pad2(d.getHours()) + '.' + pad2(d.getMinutes()) + '.' + pad2(d.getSeconds())
  );
}


// What a copy-only send holds: the total size and a line per top folder.
export function copySummary(files) {
  const list = Array.from(files || []);
  const groups = new Map();
  let total = 0;
  for (const f of list) {
    total += f.size || 0;
    const top = String(f.relPath || '').split('/').filter(Boolean)[0] || '';
    if (!groups.has(top)) groups.set(top, { count: 0, size: 0 });
    const g = groups.get(top);
    g.count++;
    g.size += f.size || 0;
  }
  // The first eight top folders ('' for the files outside any), and how many more.
  const shown = Array.from(groups, ([top, g]) => ({ top, count: g.count, size: g.size })).slice(0, 8);
  return { total, groups: shown, more: Math.max(0, groups.size - 8) };
}

export function hasFiles(ev) {
  const dt = ev && ev.dataTransfer;
  return !!dt && Array.from(dt.types || []).includes('Files');
}

export const MAX_DEPTH = 10;

export function readBatch(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}
export function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// Every file of a drop, folders walked (the browser hands a folder's entries out
// in batches: read until one comes back empty).
export async function collectFiles(dt) {
  // The entries must be taken before the first wait: the drop's items go stale.
  const entries = [];
  for (const it of Array.from((dt && dt.items) || [])) {
    const e = it.webkitGetAsEntry ? it.webkitGetAsEntry() : null;
    if (e) entries.push(e);
  }
  if (!entries.length) return Array.from((dt && dt.files) || []);
  const out = [];
  const walk = async (entry, depth) => {
    try {
      if (entry.isFile) {
        const f = await entryFile(entry);
        f.relDir = dirName(entry.fullPath);
        f.relPath = relFolder(entry.fullPath);
        out.push(f);
      } else if (entry.isDirectory && depth < MAX_DEPTH) {
        const reader = entry.createReader();
        for (;;) {
          const batch = await readBatch(reader);
          if (!batch.length) break;
          for (const child of batch) await walk(child, depth + 1);
        }
      }
    } catch (e) {
      // An entry that cannot be read is left out.
    }
  };
  for (const e of entries) await walk(e, 0);
  return out;
}
