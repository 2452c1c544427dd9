// The sign-in page: asks the node who the caller is, and sends the password.
const form = document.getElementById('form');
const pw = document.getElementById('pw');
const go = document.getElementById('go');
const msg = document.getElementById('msg');
const host = document.getElementById('host');

// Texts from the node go in as text, never as markup.
function show(text, bad) {
  msg.textContent = text || '';
  msg.classList.toggle('bad', !!bad);
  msg.classList.toggle('hidden', !text);
}

async function whoami() {
  let me;
  try {
    const res = await fetch('/ui/whoami', { credentials: 'same-origin', cache: 'no-store' });
    me = await res.json();
    if (!me || typeof me !== 'object') throw new Error('not json');
  } catch (e) {
    show('Không kết nối được máy chủ — kiểm tra mạng (LAN / Wi\u2011Fi / Thunderbolt) rồi tải lại trang.', true);
    return;
  }
  if (me.role) {
    // The fragment goes along: a page that moved here from another address
    // says in it what the move cut off. At "/" already, a change of fragment
    // alone would not load the page again.
    if (location.hash && location.pathname === '/' && !location.search) location.reload();
    else location.replace('/' + location.hash);
    return;
  }
  const b = document.createElement('b');
  b.textContent = me.name || 'Cuebolt';
  host.replaceChildren('Máy chủ: ', b);
  if (!me.open) {
    form.classList.add('hidden');
    show('Máy này chưa mở cho máy khác. Trên máy chạy Cuebolt: bấm “Chia sẻ cho máy khác” và đặt mật khẩu.', true);
  }
}

document.getElementById('eye').addEventListener('click', () => {
  pw.type = pw.type === 'password' ? 'text' : 'password';
  pw.focus();
});

form.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if (!pw.value) {
    pw.focus();
    return;
  }
  go.disabled = true;
  show('Đang kiểm tra…', false);
  let res;
  try {
    res = await fetch('/ui/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Cbt-UI': '1' },
      body: JSON.stringify({ password: pw.value }),
    });
  } catch (e) {
    show('Mất kết nối máy chủ', true);
    go.disabled = false;
    return;
  }
  let data = {};
  try {
    data = (await res.json()) || {};
  } catch (e) {
    data = {};
  }
  if (res.status >= 200 && res.status <= 299) {
    show('Đúng mật khẩu ✓', false);
    location.replace('/');
    return;
  }
  show((data && data.error) || 'Không vào được', true);
  pw.select();
  go.disabled = false;
});

pw.focus();
whoami();

