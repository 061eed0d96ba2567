/*
 * Holds the playlist manager as one constant HTML text, styles and script included, into which a
 * single function writes the publishable key. In the browser, signing in swaps a code, or a device
 * ID and key, for a token hash and that for a session, then registers the browser as a device and
 * shows the playlists. An edit reads the row and patches it only where updated_at still has the
 * value read; if another device was faster, no row comes back and the script starts again from
 * fresh data, three rounds at most.
 */
#include "manage_page.h"

#include <nlohmann/json.hpp>

namespace account {
namespace {

// The page keeps its session in sessionStorage (this tab only) and speaks the same HTTP protocol as the player.
constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Harborview playlists</title>
<style>
body{font-family:system-ui,sans-serif;background:#0d1117;color:#e6edf3;margin:0;padding:2rem;max-width:40rem}
input,select,button{font:inherit;padding:.4rem .6rem;margin:.2rem 0;border-radius:6px;border:1px solid #445}
input,select{background:#161b22;color:inherit;width:100%;box-sizing:border-box}
button{background:#2f81f7;color:#fff;border:0;cursor:pointer}button.plain{background:#30363d}
.error{color:#ff7b72}.muted{color:#8b949e}li{margin:.4rem 0}form{margin:1rem 0}[hidden]{display:none}
</style></head><body>
<h1>Harborview playlists</h1>
<section id="from-link" hidden>
<h2>Link this browser?</h2>
<p>This link carries the code <strong id="link-code"></strong>. Using it signs this browser in to the account of
the Harborview app that shows this code: the playlists you add here, with their passwords, go to that account.</p>
<p>Link only with a code that your own app shows you.</p>
<button id="link-yes">Link this browser</button> <button class="plain" id="link-no">Not now</button>
</section>
<section id="signin" hidden>
<p>Sign in with a code from the app, or with its Device ID and Device key.</p>
<form id="code-form"><label>Code <input id="code" name="code" placeholder="ABC 123" maxlength="8" required></label>
<button type="submit">Use code</button></form>
<form id="key-form"><label>Device ID <input id="device-id" required></label>
<label>Device key <input id="device-key" required></label><button type="submit">Sign in</button></form>
</section>
<section id="lists" hidden>
<h2>Your playlists</h2><ul id="sources"></ul>
<form id="add-form"><h3>Add a playlist</h3>
<label>Kind <select id="kind"><option value="xtream">Xtream Codes</option><option value="m3u">M3U link</option></select></label>
<label>Name <input id="name" required></label>
<div id="xtream-fields"><label>Server <input id="server" placeholder="http://example.com:8080"></label>
<label>User name <input id="username"></label><label>Password <input id="password" type="password"></label></div>
<div id="m3u-fields" hidden><label>Link <input id="url" placeholder="https://example.com/list.m3u"></label></div>
<button type="submit">Add</button></form>
<button class="plain" id="sign-out">Sign out</button>
</section>
<p id="status" class="muted" role="status"></p><p id="error" class="error" role="alert"></p>
<script>
const KEY = %KEY%;
const base = location.origin;
const $ = (id) => document.getElementById(id);
let session = JSON.parse(sessionStorage.getItem('harborview.manage.session') || 'null');
function save(s) { session = s; if (s) sessionStorage.setItem('harborview.manage.session', JSON.stringify(s)); else sessionStorage.removeItem('harborview.manage.session'); }
function show(msg, isError) { $('error').textContent = isError ? msg : ''; $('status').textContent = isError ? '' : msg; }
async function call(path, { method = 'POST', body, headers = {} } = {}) {
  const h = { apikey: KEY, Authorization: 'Bearer ' + (session ? session.access_token : KEY), ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(base + path, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  const data = text ? JSON.parse(text) : null;
  if (!res.ok) throw new Error((data && (data.error || data.message || data.msg)) || 'Server error. Please try again.');
  return data;
}
async function signInWith(body) {
  const { tokenHash } = await call('/functions/v1/manage', { body });
  save(await call('/auth/v1/verify', { body: { type: 'email', token_hash: tokenHash } }));
  let key = localStorage.getItem('harborview.manage.device');
  if (!key) { key = crypto.randomUUID(); localStorage.setItem('harborview.manage.device', key); }
  await call('/rest/v1/rpc/register_device', { body: { p_device_key: key, p_name: 'Browser', p_platform: 'manage' } });
  await showLists();
}
async function readRow() {
  const rows = await call('/rest/v1/user_data?select=sources,sources_updated,updated_at', { method: 'GET' });
  if (!rows.length) throw new Error('Could not read your playlists.');
  return rows[0];
}
async function change(edit) {
  for (let round = 0; round < 3; round++) {
    const row = await readRow();
    const sources = edit(Array.isArray(row.sources) ? row.sources : []);
    const q = '?updated_at=eq.' + encodeURIComponent(row.updated_at) + '&select=sources';
    const done = await call('/rest/v1/user_data' + q, { method: 'PATCH', headers: { Prefer: 'return=representation' },
      body: { sources, sources_updated: Date.now(), updated_at: new Date().toISOString() } });
    if (done.length) return render(done[0].sources);
  }
  throw new Error('Your playlists kept changing on another device. Please try again.');
}
function render(sources) {
  const list = $('sources'); list.textContent = '';
  if (!sources.length) { const li = document.createElement('li'); li.className = 'muted'; li.textContent = 'No playlists yet.'; list.append(li); }
  for (const s of sources) {
    const li = document.createElement('li');
    li.textContent = s.name + ' (' + (s.kind === 'xtream' ? 'Xtream Codes' : 'M3U link') + ') ';
    const rm = document.createElement('button'); rm.className = 'plain'; rm.textContent = 'Remove';
    rm.onclick = () => run(() => change((all) => all.filter((x) => x.id !== s.id)), 'Removed.');
    li.append(rm); list.append(li);
  }
}
async function showLists() { $('signin').hidden = true; $('lists').hidden = false; render((await readRow()).sources || []); }
async function run(action, done) { show('Working…'); try { await action(); show(done || ''); } catch (e) { show(e.message, true); } }
$('kind').onchange = () => { const x = $('kind').value === 'xtream'; $('xtream-fields').hidden = !x; $('m3u-fields').hidden = x; };
$('code-form').onsubmit = (e) => { e.preventDefault(); run(() => signInWith({ action: 'claim', code: $('code').value }), 'Linked.'); };
$('key-form').onsubmit = (e) => { e.preventDefault(); run(() => signInWith({ action: 'signin', deviceId: $('device-id').value, key: $('device-key').value }), 'Signed in.'); };
$('add-form').onsubmit = (e) => {
  e.preventDefault();
  const kind = $('kind').value, name = $('name').value.trim(), id = crypto.randomUUID();
  const src = kind === 'xtream' ? { id, name, kind, server: $('server').value.trim(), username: $('username').value.trim(), password: $('password').value }
                                : { id, name, kind, url: $('url').value.trim() };
  run(() => change((all) => [...all, src]), 'Added. It reaches your devices within seconds.').then(() => $('add-form').reset());
};
$('sign-out').onclick = () => run(async () => { try { await call('/auth/v1/logout?scope=local'); } finally { save(null); $('lists').hidden = true; $('signin').hidden = false; } }, 'Signed out.');
const code = new URLSearchParams(location.search).get('code');
if (session) run(showLists).then(() => { if ($('lists').hidden) { save(null); $('signin').hidden = false; } });
else if (code) {
  // A link may carry anyone's code: say what it does, and use it only when the visitor agrees.
  history.replaceState(null, '', location.pathname);
  $('link-code').textContent = code;
  $('from-link').hidden = false;
  $('link-yes').onclick = () => { $('from-link').hidden = true; run(() => signInWith({ action: 'claim', code }), 'Linked.').then(() => { if (!session) $('signin').hidden = false; }); };
  $('link-no').onclick = () => { $('from-link').hidden = true; $('signin').hidden = false; };
}
else $('signin').hidden = false;
</script></body></html>
)HTML";

}  // namespace

// Builds the page anew on each call from kPage and the key and keeps nothing between calls. The
// key becomes the script's constant KEY, which call() sends as the apikey header and, while there
// is no session, as the bearer token too. Whoever loads the page can read it there, so only a key
// meant to be public belongs here. It must be valid UTF-8, because dump() throws on other bytes by
// default.
std::string manage_page_html(const std::string& publishable_key) {
  // A copy, since kPage is constant and shared by all calls. Its script finds elements by the ids
  // in the same text: rename an id in one place only and the lookup gives null, so setting a
  // handler on it throws and the rest of the script does not run. That rest matters, because all
  // three sections start hidden and the last statements choose what to show: the playlists for a
  // stored session, else the question about a code from the link, else the sign-in forms.
  std::string page = kPage;
  // As a JSON string with "<" escaped, so that no key can close the script element.
  std::string key = nlohmann::json(publishable_key).dump();
  // dump() has already added the surrounding quotes and escaped quotes, backslashes and control
  // characters inside. That is why %KEY% stands without quotes in the template; quotes there would
  // end up doubled and break the script.
  std::string safe;
  for (char c : key) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  // 5 is the length of %KEY%. Only the first occurrence is replaced, so the marker must not turn
  // up earlier in the page, not even in a comment. If it were gone from the template, find() would
  // return npos and replace() would throw std::out_of_range. Other percent signs, such as
  // width:100%, need no doubling, as the text is not a printf format.
  page.replace(page.find("%KEY%"), 5, safe);
  // The inserted text is not searched again, so a key that itself contains %KEY% arrives
  // unchanged.
  return page;
}

}  // namespace account
