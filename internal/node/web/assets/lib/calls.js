// Server calls and uploads of the pages: every call carries the page's header,
// a 401 sends the page back to its start, and an upload resumes where the node's
// part ends.
import { enc, hashStr } from './text.js';

// Run on a 401: the session ended; the start page tells why. A page may put its
// own in place.
let authLost = () => location.replace('/');
export function getAuthLost() {
  return authLost;
}
export function setAuthLost(fn) {
  authLost = fn;
}

export function fail(text, status, final) {
  const e = new Error(text);
  if (status !== undefined) e.status = status;
  e.final = !!final;
  return e;
}

export async function api(path, opts) {
  const o = opts || {};
  const headers = Object.assign({ 'X-Cbt-UI': '1' }, o.headers || {});
  let body = o.body;
  if (o.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(o.json);
  }
  const method = o.method || (body !== undefined ? 'POST' : 'GET');
  const res = await fetch(path, { method, headers, body, credentials: 'same-origin' });
  if (res.status === 401) {
    authLost();
    throw fail('cần nhập mật khẩu', 401, true);
  }
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (res.status < 200 || res.status > 299) {
    throw fail((data && data.error) || 'HTTP ' + res.status, res.status, false);
  }
  return data;
}

export function thumbURL(node, layer, clip, path, tok) {
  return (
    '/ui/thumb?node=' + enc(node) + '&layer=' + layer + '&clip=' + clip + '&v=' + hashStr((path || '') + '|' + (tok || ''))
  );
}
export function mediaURL(node, path) {
  return '/ui/media?node=' + enc(node) + '&path=' + enc(path);
}

// ---------------------------------------------------------------------------
// Uploads

// One POST of the body; progress(sent) as bytes leave. Fails with the status and
// whether trying again is pointless (final).
export function uploadOnce(url, body, progress) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', url);
    x.setRequestHeader('X-Cbt-UI', '1');
    x.upload.onprogress = (ev) => {
      if (progress) progress(ev.loaded);
    };
    x.onload = () => {
      let data = null;
      try {
        data = JSON.parse(x.responseText);
      } catch (e) {
        data = null;
      }
      if (x.status === 401) {
        authLost();
        reject(fail('cần nhập mật khẩu', 401, true));
        return;
      }
      if (x.status === 200) {
        resolve(data && typeof data === 'object' ? data : {});
        return;
      }
      // A full disk stays full however often the file is sent again: a 507 is as
      // final as a refusal.
      const final = (x.status >= 400 && x.status <= 499 && x.status !== 408 && x.status !== 409) || x.status === 507;
      reject(fail((data && data.error) || 'HTTP ' + x.status, x.status, final));
    };
    x.onerror = () => reject(fail('mất kết nối khi chép file', 0, false));
    x.onabort = x.onerror;
    x.send(body);
  });
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A random id for one upload (the page may be served over plain http, where
// crypto.randomUUID is missing but getRandomValues is not).
export function uploadId() {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// The address that tells how much of an upload the node holds.
export function partURL(url) {
  if (url.includes('/ui/slot/upload?')) return url.replace('/ui/slot/upload?', '/ui/upload/part?kind=slot&');
  return url.replace('/ui/upload?', '/ui/upload/part?');
}

// One file, resumed where the node's part ends after a dropped connection.
// progress(bytes of this file done) never goes back; retry(error, n) before
// each pause.
export async function upload(url, file, progress, retry) {
  // Every request of this file carries one id, so a resume continues this upload's
  // own part and never another file's of the same name.
  url += '&up=' + uploadId();
  let offset = 0;
  let tries = 0;
  let high = 0;
  const report = (n) => {
    if (n > high) high = n;
    if (progress) progress(high);
  };
  for (;;) {
    const addr = offset > 0 ? url + '&offset=' + offset : url;
    try {
      const from = offset;
      return await uploadOnce(addr, file.slice(from), (sent) => report(from + sent));
    } catch (err) {
      tries++;
      if (err.final || tries > 15) throw err;
      if (retry) retry(err, tries);
      await sleep(Math.min(8000, 600 * tries));
      if (err.status === 409) {
        offset = 0;
        continue;
      }
      let res = null;
      try {
        res = await fetch(partURL(url), { headers: { 'X-Cbt-UI': '1' }, cache: 'no-store', credentials: 'same-origin' });
      } catch (e) {
        res = null;
      }
      let data = null;
      if (res) {
        try {
          data = await res.json();
        } catch (e) {
          data = null;
        }
      }
      if (res && res.status === 423) throw fail((data && data.error) || 'ô này đang khoá', 423, true);
      const have = data && typeof data.have === 'number' ? data.have : 0;
      offset = res && res.status >= 200 && res.status <= 299 && have > 0 && have <= file.size ? have : 0;
    }
  }
}

// The live stream of the node's messages. `live` holds the open stream (`es`) and
// the timer of the next try (`retry`); the returned function opens the stream,
// closing the one before. A stream answered with anything but 200 (a session or
// password that ended, a node restarting) is closed for good by the browser:
// `lost(true)` is told so, and the stream is opened again after `retryMs`. A
// message that is no JSON is dropped.
export function liveStream(live, { retryMs, opened, lost, message }) {
  const connect = () => {
    clearTimeout(live.retry);
    if (live.es) live.es.close();
    const es = new EventSource('/ui/events');
    live.es = es;
    es.onopen = () => {
      if (live.es === es) opened();
    };
    es.onerror = () => {
      if (live.es !== es) return;
      const closed = es.readyState === EventSource.CLOSED;
      if (closed) {
        es.close();
        live.es = null;
        live.retry = setTimeout(connect, retryMs);
      }
      lost(closed);
    };
    es.onmessage = (ev) => {
      if (live.es !== es) return;
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      message(m);
    };
  };
  return connect;
}
