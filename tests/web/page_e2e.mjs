// The phone page as a person uses it, end to end with real parts: two real companion apps
// (each in its own UTS namespace, so each has its own computer name) upload to the real
// vigilorb-relay over TLS; Debian's Chromium, headless at a phone's size, trusts the test CA
// through its NSS database and sees the invitation's QR code through its fake camera.
// Run by ctest (web_page_e2e) under in_private_network.sh and with_test_ca.sh.
//   node page_e2e.mjs BIN_DIR ARTIFACTS_DIR [--bench N]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { children, eventually, httpsRequest, run, start, y4mOf } from './e2e_support.mjs';

const [binDir, artifacts] = process.argv.slice(2);
const benchIndex = process.argv.indexOf('--bench');
const benchEvents = benchIndex > 0 ? Number(process.argv[benchIndex + 1]) : 0;
const certs = process.env.TEST_CERTS;
assert.ok(binDir && artifacts && certs, 'usage: page_e2e.mjs BIN_DIR ARTIFACTS_DIR (under with_test_ca.sh)');
mkdirSync(artifacts, { recursive: true });
const scratch = mkdtempSync(join(process.env.HOME, 'page-e2e-'));
const ca = readFileSync(join(certs, 'trusted-ca.pem'));
const step = (text) => process.stdout.write(`-- ${text}\n`);
// `path` goes out exactly as written (no client-side normalisation of "..").
const get = (path, headers = {}, method = 'GET') => httpsRequest(port, ca, path, headers, method);

// ------------------------------------------------------------------ the relay

function startRelay(port = 0) {
  const relay = start(join(binDir, 'vigilorb-relay'), [
    '--listen', `127.0.0.1:${port}`, '--data', join(scratch, 'relay'),
    '--tls-cert', join(certs, 'server.pem'), '--tls-key', join(certs, 'server.key'),
    '--push-allow-private-endpoints',
  ]);
  return eventually(() => /listening on https:\/\/127\.0\.0\.1:(\d+)/.exec(relay.out)?.[1], 'the relay').then((p) => ({ relay, port: Number(p) }));
}

mkdirSync(join(scratch, 'relay'));
mkdirSync(join(scratch, 'relay-proxied'));
let { relay, port } = await startRelay();
const origin = `https://127.0.0.1:${port}`;

step('the relay serves the page with its headers');
{
  const page = await get('/', { 'Accept-Encoding': 'gzip, br' });
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-encoding'], 'gzip');
  assert.equal(page.headers['cache-control'], 'no-cache');
  const csp = page.headers['content-security-policy'];
  assert.match(csp, /default-src 'self'/);
  assert.match(csp, /frame-ancestors 'none'/);
  assert.doesNotMatch(csp, /unsafe-(inline|eval)/);
  assert.equal(page.headers['referrer-policy'], 'no-referrer');
  assert.equal(page.headers['x-content-type-options'], 'nosniff');
  const html = gunzipSync(page.body).toString();
  assert.doesNotMatch(html, /<script>|<style>| style=| on[a-z]+=/, 'nothing inline');
  const assets = [...html.matchAll(/(?:href|src)="(assets\/[^"]+)"/g)].map((m) => m[1]);
  assert.ok(assets.length >= 4, html);
  for (const asset of assets) {
    const a = await get(`/${asset}`, { 'Accept-Encoding': 'gzip' });
    assert.equal(a.status, 200, asset);
    assert.match(a.headers['cache-control'], /max-age=31536000/, asset);
    assert.match(asset, /-[A-Za-z0-9]{8,}\.[a-z]+$/, 'hashed name');
  }
  const plain = await get('/');
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.match(plain.body.toString(), /<!doctype html>/);
  for (const path of ['/index.html', '/assets/../sw.js', '/assets/%2e%2e/index.html', '/assets/', '//etc/passwd', '/assets/x/../../sw.js'])
    assert.equal((await get(path)).status, 404, path);
  assert.equal((await get('/', {}, 'DELETE')).status, 405);
  // Behind a TLS proxy: plain HTTP on loopback with --trust-proxy, the same page and headers.
  const proxied = start(join(binDir, 'vigilorb-relay'), ['--listen', '127.0.0.1:0', '--data', join(scratch, 'relay-proxied'), '--trust-proxy']);
  const proxiedURL = await eventually(() => /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(proxied.out)?.[1], 'the proxied relay');
  const behindProxy = await fetch(`${proxiedURL}/`, { headers: { 'X-Real-IP': '203.0.113.9', 'Accept-Encoding': 'gzip' } });
  assert.equal(behindProxy.status, 200);
  assert.match(behindProxy.headers.get('content-security-policy'), /default-src 'self'/);
  assert.match(await behindProxy.text(), /<!doctype html>/);
  proxied.kill('SIGTERM');
  const api = await get(`/v1/channels/${'0'.repeat(64)}/sources`, { Authorization: `Bearer ${'1'.repeat(64)}` });
  assert.equal(api.status, 404, 'the API is still there');
}

// ------------------------------------------------------------------ two computers

async function startCompanion(name) {
  const dir = join(scratch, name);
  mkdirSync(join(dir, 'run'), { recursive: true, mode: 0o700 });
  const env = {
    HOME: join(dir, 'home'), XDG_DATA_HOME: join(dir, 'data'), XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_RUNTIME_DIR: join(dir, 'run'), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vigilorb-bus',
    DISPLAY: '', WAYLAND_DISPLAY: '',
  };
  const exe = join(binDir, 'vigilorb-companion');
  const app = start('unshare', ['--uts', '--', 'sh', '-c', `hostname ${name} && exec "$0" --headless`, exe], env);
  await eventually(() => existsSync(join(dir, 'run', 'VigilorbCompanion', 'control.sock')) || app.exitCode !== null, `${name} to start`);
  assert.equal(app.exitCode, null, app.err);
  const c = { name, dir, env, exe, app };
  c.cli = (args, input) => run(exe, args, { env, input });
  assert.equal((await c.cli(['--relay-address', origin])).status, 0);
  return c;
}

const studio = await startCompanion('studio-mac');
const build = await startCompanion('build-server');

const titles = ['Refactor the parser for tabs', 'Ship the release notes', 'Fix the flaky login test'];
async function hook(c, event) {
  const r = await c.cli(['--claude-hook', 'work'], JSON.stringify(event));
  assert.equal(r.status, 0, r.err);
}
const resetsAt = Math.floor(Date.now() / 1000) + 2 * 3600 + 5 * 60 + 30;
assert.equal((await studio.cli(['--claude-statusline', 'work'], JSON.stringify({ rate_limits: { five_hour: { used_percentage: 42, resets_at: resetsAt }, seven_day: { used_percentage: 17 } } }))).status, 0);
await hook(studio, { session_id: 's1', hook_event_name: 'TaskCreated', task_id: '1', task_subject: titles[0] });
await hook(studio, { session_id: 's2', hook_event_name: 'PermissionRequest', task_id: '1', task_subject: titles[1], tool_name: 'Bash' });
await hook(build, { session_id: 'b1', hook_event_name: 'TaskCompleted', task_id: '1', task_subject: 'Nightly build' });

async function pair(c) {
  const r = await c.cli(['--pair']);
  assert.equal(r.status, 0, r.err);
  const invitation = JSON.parse(r.out);
  const code = /\d{6}/.exec(r.err)?.[0];
  assert.ok(code, r.err);
  return { text: r.out.trim(), invitation, code };
}
const studioPairing = await pair(studio);

// ------------------------------------------------------------------ the camera's picture (e2e_support.mjs draws it)

const camera = join(scratch, 'pairing-code.y4m');
writeFileSync(camera, y4mOf(studioPairing.text));

// ------------------------------------------------------------------ the push service

// The stand-in push service opens what the relay sends with the keys of the subscription below.
// The browser's own push service (Google's) cannot be reached in here, so the page's
// PushManager hands out that subscription instead; the push event itself is delivered to the
// real service worker over the DevTools protocol.
const pushService = start('python3', [join(import.meta.dirname, '..', 'relay', 'push_service.py'), '--cert', join(certs, 'server.pem'), '--key', join(certs, 'server.key')]);
const pushKeys = await eventually(() => { try { return JSON.parse(pushService.out.split('\n')[0]); } catch { return null; } }, 'the push service');
const pushEndpoint = `https://127.0.0.1:${pushKeys.port}/push/phone/201`;
let pushLinesRead = 1;
// The messages the relay pushed since the last call, opened by the push service, up to the
// one of `sequence` (the relay may have merged it with earlier ones).
async function pushesUpTo(sequence) {
  const messages = [];
  await eventually(() => {
    const lines = pushService.out.split('\n').filter((l) => l);
    const events = lines.slice(pushLinesRead).map((l) => JSON.parse(l));
    pushLinesRead = lines.length;
    for (const e of events) assert.ok(e.message && e.vapid?.valid, JSON.stringify(e));
    messages.push(...events.map((e) => e.message));
    return messages.some((m) => m.sequence >= sequence);
  }, `the push of sequence ${sequence}`);
  return messages;
}

// ------------------------------------------------------------------ the browser

const browserHome = join(scratch, 'browser-home');
const nss = join(browserHome, '.pki', 'nssdb');
mkdirSync(nss, { recursive: true });
execFileSync('certutil', ['-d', `sql:${nss}`, '-N', '--empty-password']);
execFileSync('certutil', ['-d', `sql:${nss}`, '-A', '-t', 'C,,', '-n', 'vigilorb-test-ca', '-i', join(certs, 'trusted-ca.pem')]);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  env: { ...process.env, HOME: browserHome },
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${camera}`,
  ],
});
const context = await browser.newContext({ viewport: { width: 412, height: 915 }, deviceScaleFactor: 1 });
await context.addInitScript(({ endpoint, p256dh, auth }) => {
  let current = null;
  const fake = (key) => ({
    endpoint,
    options: { applicationServerKey: key.buffer, userVisibleOnly: true },
    toJSON: () => ({ endpoint, expirationTime: null, keys: { p256dh, auth } }),
    unsubscribe: async () => { current = null; return true; },
  });
  PushManager.prototype.subscribe = async function (options) { current = fake(options.applicationServerKey); return current; };
  PushManager.prototype.getSubscription = async function () { return current; };
}, { ...pushKeys, endpoint: pushEndpoint });
const page = await context.newPage();
const requests = [];
page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() ?? '' }));
context.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() ?? '' }));
const problems = [];
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
// The browser logs every refused request as a console error without saying which; refusals
// are checked from the responses instead, where the address shows whether one was expected.
const refusedLoad = /^Failed to load resource: the server responded with a status of \d+/;
page.on('console', (m) => m.type() === 'error' && !refusedLoad.test(m.text()) && problems.push(`console: ${m.text()}`));
context.on('response', (r) => {
  if (r.status() < 400) return;
  const what = `${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`;
  // A computer just paired may not have sent anything yet: the page shows it as waiting.
  if (/^GET \/v1\/channels\/[0-9a-f]{64}\/(sources\/[^/ ]+|events) 404$/.test(what)) return;
  problems.push(`refused: ${what}`);
});
let shot = 0;
const screenshot = (name) => page.screenshot({ path: join(artifacts, `page-${String(++shot).padStart(2, '0')}-${name}.png`), fullPage: true });
const bodyText = () => page.evaluate(() => document.body.innerText);
const waitForText = (text, seconds = 40) => page.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout: seconds * 1000, polling: 100 });

step('first screen');
await page.goto(`${origin}/`);
await page.getByRole('button', { name: 'Scan Pairing Code' }).waitFor();
await screenshot('first-screen');

step('refusals, pasted');
const paste = async (text) => {
  await page.locator('#pairing-text').fill(text);
  await page.getByRole('button', { name: 'Pair', exact: true }).click();
};
const expired = { ...studioPairing.invitation, issuedAt: studioPairing.invitation.issuedAt - 600, expiresAt: studioPairing.invitation.expiresAt - 600 };
const withoutRelay = { ...studioPairing.invitation };
delete withoutRelay.relayBaseURL;
for (const [text, refusal] of [
  ['https://example.com/some-link', 'This is not a pairing code'],
  [JSON.stringify(expired), 'This pairing code has expired — generate a new one on the computer'],
  [JSON.stringify(withoutRelay), 'The computer has no Cloud Sync Address set'],
]) {
  await paste(text);
  await page.getByRole('alert').filter({ hasText: refusal }).waitFor();
}
await screenshot('refusal-no-relay');

step('scan the pairing code with the camera');
const scanStarted = Date.now();
await page.getByRole('button', { name: 'Scan Pairing Code' }).click();
await screenshot('scanning'); // the camera screen, or already the code if the scan was quicker
await page.locator('#verification-code').waitFor({ timeout: 30000 });
const scanSeconds = (Date.now() - scanStarted) / 1000;
assert.equal((await page.locator('#verification-code').innerText()).replace(/\s/g, ''), studioPairing.code);
assert.match(await bodyText(), /Paired with studio-mac/);
await screenshot('verification-code');
await page.getByRole('button', { name: 'Done' }).click();

step('live view: quota and tasks');
await waitForText(titles[1]);
await waitForText('5-hour');
const live = await bodyText();
for (const text of ['studio-mac', '42% used', '17% used', '7-day', 'resets in 2 h 5 min', 'Waiting for approval · Command approval', titles[0], 'Running', 'Updated just now'])
  assert.ok(live.includes(text), `live view shows "${text}":\n${live}`);
assert.ok(live.indexOf(titles[1]) < live.indexOf(titles[0]), 'the waiting task comes first');
await screenshot('live');

step('the pace of a quota window, from the readings the page keeps');
assert.ok(!live.includes('At this pace'), 'one reading is too little for a pace');
// The page has kept the 5-hour window's reading; give it two earlier ones, as if it had
// opened payloads 20 and 10 minutes ago, and open it again.
const seeded = await page.evaluate(() => new Promise((resolve, reject) => {
  const open = indexedDB.open('tallyloom');
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const store = open.result.transaction('pairings', 'readwrite').objectStore('pairings');
    const all = store.getAll();
    all.onsuccess = () => {
      const pairing = all.result[0];
      const window = pairing.quotaHistory?.find((w) => w.provider === 'claude' && w.accountID === 'work' && w.kind === 'fiveHour');
      if (!window || window.samples.length !== 1) return resolve(JSON.stringify(pairing.quotaHistory ?? null));
      const [kept] = window.samples;
      window.samples.unshift({ ...kept, usedPercentage: 30, capturedAt: kept.capturedAt - 1200 }, { ...kept, usedPercentage: 36, capturedAt: kept.capturedAt - 600 });
      store.put(pairing).onsuccess = () => resolve(kept.usedPercentage);
    };
  };
}));
assert.equal(seeded, 42, `the page kept the reading it was sent: ${seeded}`);
await page.reload();
await waitForText('At this pace: reaches the limit at');
// 6 points per 10 minutes from 42 % reaches 100 % in about 97 minutes, half an hour before the reset.
assert.match(await bodyText(), /5-hour[\s\S]*At this pace: reaches the limit at \d\d:\d\d, (2\d|3\d) min before the reset/);
assert.equal(await page.locator('.window svg.spark polyline.ahead').count(), 1, 'the sparkline draws the pace ahead');
await screenshot('pace');
await page.emulateMedia({ colorScheme: 'dark' });
await screenshot('pace-dark');
await page.emulateMedia({ colorScheme: 'light' });

step('a new hook event appears without a reload');
let navigations = 0;
page.on('framenavigated', () => navigations++);
const hookExit = Date.now();
await hook(studio, { session_id: 's3', hook_event_name: 'StopFailure', task_id: '1', task_subject: titles[2] });
await waitForText(titles[2]);
const firstEventMs = Date.now() - hookExit;
assert.equal(navigations, 0);
assert.match(await bodyText(), /Failed/);

step('notifications: Notify Me, the relay pushes, the service worker decides');
const studioSection = page.locator('section.computer', { hasText: 'studio-mac' });
await studioSection.getByRole('button', { name: 'Notify Me' }).click();
await studioSection.getByRole('alert').filter({ hasText: 'Notifications are blocked for this page' }).waitFor();
await screenshot('notify-blocked');
await context.grantPermissions(['notifications'], { origin }); // Browser.grantPermissions
await studioSection.getByRole('button', { name: 'Notify Me' }).click();
await studioSection.getByText('Notifications on').waitFor({ timeout: 10000 }).catch(async (e) => { throw new Error(`${e.message}\n${await studioSection.innerText()}`); });
await page.getByText('Notify me about').waitFor();
await screenshot('notify-on');
const cdp = await context.newCDPSession(page);
const registrations = [];
cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
await cdp.send('ServiceWorker.enable');
const registrationId = await eventually(() => registrations.find((r) => r.scopeURL === `${origin}/` && !r.isDeleted)?.registrationId, 'the service worker');
const notifications = () => page.evaluate(async () =>
  (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => `${n.title} | ${n.body}`.replace(/ · resets in .*$/, ' · resets later')).sort());
// The newest sequence in a store of the page's database: what the page showed ('pairings',
// lastSequence) or what the service worker opened ('notified', sequence).
const storedSequence = (store, field) => page.evaluate(([store, field]) => new Promise((resolve) => {
  const open = indexedDB.open('tallyloom');
  open.onsuccess = () => {
    const all = open.result.transaction(store).objectStore(store).getAll();
    all.onsuccess = () => { resolve(Math.max(0, ...all.result.map((n) => n[field]))); open.result.close(); };
  };
}), [store, field]);
// Each change goes computer -> relay -> push service; what arrived there is handed to the
// service worker as the browser would hand it on.
let quietUpTo = 0;
async function pushAfter(change, shown, { withoutEnvelope = false } = {}) {
  await change();
  await waitForText(shown);
  const messages = await pushesUpTo(await storedSequence('pairings', 'lastSequence'));
  for (const m of messages) {
    assert.ok(m.sequence > quietUpTo, `a push of sequence ${m.sequence}, whose upload asked for none`);
    if (withoutEnvelope) delete m.envelope;
    await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId, data: JSON.stringify(m) });
  }
  const newest = Math.max(...messages.map((m) => m.sequence));
  await eventually(async () => (await storedSequence('notified', 'sequence')) >= newest, 'the service worker to open the push');
  return notifications();
}
// A change the phone does not notify about: the computer asks for no push. A subscription's
// pushes arrive in order, so the next pushAfter sees any push of it before its own.
async function quietAfter(change, shown) {
  await change();
  await waitForText(shown);
  quietUpTo = await storedSequence('pairings', 'lastSequence');
}
const expected = [];
expected.push('Approval needed | Answer the reviewer · studio-mac');
assert.deepEqual(await pushAfter(() => hook(studio, { session_id: 's4', hook_event_name: 'PermissionRequest', task_id: '1', task_subject: 'Answer the reviewer', tool_name: 'Edit' }), 'Answer the reviewer'), expected.sort());
await quietAfter(() => hook(studio, { session_id: 's5', hook_event_name: 'TaskCreated', task_id: '1', task_subject: 'Tidy the imports' }), 'Tidy the imports'); // a new running task
const quotaAt = async (used) => {
  const r = await studio.cli(['--claude-statusline', 'work'], JSON.stringify({ rate_limits: { five_hour: { used_percentage: used, resets_at: resetsAt }, seven_day: { used_percentage: 17 } } }));
  assert.equal(r.status, 0, r.err);
};
expected.push('Claude 5-hour quota at 80% | work · studio-mac · resets later');
assert.deepEqual(await pushAfter(() => quotaAt(85), '85% used'), expected.sort());
await quietAfter(() => quotaAt(90), '90% used'); // no second 80 % in one window
expected.push('Claude 5-hour quota at 100% | work · studio-mac · resets later');
assert.deepEqual(await pushAfter(() => quotaAt(100), '100% used', { withoutEnvelope: true }), expected.sort(), 'a push without the envelope: fetched from the relay');
expected.push('Task failed | Break the build · studio-mac');
assert.deepEqual(await pushAfter(() => hook(studio, { session_id: 's6', hook_event_name: 'StopFailure', task_id: '1', task_subject: 'Break the build' }), 'Break the build'), expected.sort());
// Which kinds notify is the phone's setting.
await page.getByRole('checkbox', { name: 'Approvals and questions' }).uncheck();
assert.deepEqual(await pushAfter(() => hook(studio, { session_id: 's7', hook_event_name: 'PermissionRequest', task_id: '1', task_subject: 'Asked while muted', tool_name: 'Bash' }), 'Asked while muted'), expected, 'approvals switched off');
await page.getByRole('checkbox', { name: 'Approvals and questions' }).check();
// Tapping a notification opens the page at its computer (in the fragment, never sent).
await page.goto(`${origin}/#computer=${encodeURIComponent(studioPairing.invitation.companionID)}`);
await page.locator('section.computer.focused', { hasText: 'studio-mac' }).waitFor();
assert.equal(new URL(page.url()).hash, '');

step('pair another computer by pasting its code');
const buildPairing = await pair(build);
await page.getByRole('button', { name: 'Pair Another Computer' }).click();
await paste(buildPairing.text);
await page.locator('#verification-code').waitFor();
assert.equal((await page.locator('#verification-code').innerText()).replace(/\s/g, ''), buildPairing.code);
await page.getByRole('button', { name: 'Done' }).click();
await waitForText('Nightly build');
assert.match(await bodyText(), /studio-mac[\s\S]*build-server/);
await screenshot('two-computers');

let bench = null;
if (benchEvents > 0) {
  step(`benchmark: ${benchEvents} hook events, hook exit to text on the page`);
  const latencies = [];
  for (let i = 0; i < benchEvents; i++) {
    const title = `Benchmark event ${i} ${Math.random().toString(36).slice(2, 8)}`;
    const seen = page.evaluate((t) => new Promise((resolve) => {
      const check = () => document.body.innerText.includes(t) && (observer.disconnect(), resolve(performance.timeOrigin + performance.now()));
      const observer = new MutationObserver(check);
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      check();
    }), title);
    const exit = await run(studio.exe, ['--claude-hook', 'work'], { env: studio.env, input: JSON.stringify({ session_id: `bench-${i}`, hook_event_name: 'TaskCreated', task_id: '1', task_subject: title }) })
      .then(() => Date.now());
    latencies.push((await seen) - exit);
    await new Promise((r) => setTimeout(r, 700)); // past the upload debounce, so each event is its own upload
  }
  const sorted = (list) => [...list].sort((a, b) => a - b);
  const pct = (list, p) => sorted(list)[Math.min(list.length - 1, Math.floor((p / 100) * list.length))];
  bench = { events: latencies.length, p50: pct(latencies, 50), p95: pct(latencies, 95), min: Math.min(...latencies), max: Math.max(...latencies) };

  step('benchmark: first render on loopback, and bytes on the wire of a first visit');
  // A paired phone reopening the page: navigation start to the newest task title drawn.
  const reopen = [];
  for (let i = 0; i < 10; i++) {
    await page.reload();
    reopen.push(await (await page.waitForFunction((t) => document.body.innerText.includes(t) && performance.now(), titles[2], { polling: 'raf' })).jsonValue());
  }
  // A first visit: a fresh profile, navigation start to "Scan Pairing Code" drawn; every byte
  // the browser received for it (headers included), and again once the service worker has
  // fetched the rest of the shell.
  const fresh = [];
  let firstVisit = null;
  for (let i = 0; i < 5; i++) {
    const visitor = await browser.newContext({ viewport: { width: 412, height: 915 } });
    const p = await visitor.newPage();
    const sizes = [];
    p.on('requestfinished', (r) => sizes.push(r.sizes().then((z) => ({ url: r.url(), bytes: z.responseBodySize + z.responseHeadersSize }))));
    await p.goto(`${origin}/`);
    fresh.push(await (await p.waitForFunction(() => document.body.innerText.includes('Scan Pairing Code') && performance.now(), null, { polling: 'raf' })).jsonValue());
    await p.waitForFunction(() => navigator.serviceWorker.controller !== null || navigator.serviceWorker.ready.then(() => true));
    await p.waitForTimeout(500);
    if (i === 0) {
      const all = await Promise.all(sizes);
      // What the service worker then keeps for offline starts, as the relay sends it.
      const worker = (await get('/sw.js', { 'Accept-Encoding': 'gzip' }));
      const shell = JSON.parse(/(\["\.\/"[^\]]*\])/.exec(gunzipSync(worker.body).toString())[1]);
      let shellBytes = worker.body.length;
      for (const entry of shell) shellBytes += (await get(`/${entry.replace(/^\.\//, '')}`, { 'Accept-Encoding': 'gzip' })).body.length;
      firstVisit = { pageBytes: all.reduce((n, s) => n + s.bytes, 0), pageRequests: all.map((s) => `${s.url.slice(origin.length)} ${s.bytes}`), shellBytesWithWorker: shellBytes };
    }
    await visitor.close();
  }
  bench.reopenMs = { p50: pct(reopen, 50), max: Math.max(...reopen) };
  bench.firstVisitMs = { p50: pct(fresh, 50), max: Math.max(...fresh) };
  bench.firstVisit = firstVisit;
}

step('remove a computer');
const buildSection = page.locator('section.computer', { hasText: 'build-server' });
await buildSection.getByRole('button', { name: 'Remove' }).click();
await screenshot('remove-confirm');
await buildSection.getByRole('button', { name: 'Remove' }).click();
await page.waitForFunction(() => !document.body.innerText.includes('build-server'));
const stored = await page.evaluate(() => new Promise((resolve) => {
  const open = indexedDB.open('tallyloom');
  open.onsuccess = () => {
    const all = open.result.transaction('pairings').objectStore('pairings').getAll();
    all.onsuccess = () => resolve(all.result.map((p) => p.companionName));
  };
}));
assert.deepEqual(stored, ['studio-mac'], 'the removed key is gone from IndexedDB');

step('stop notifications: the relay forgets the subscription');
const deleted = page.waitForResponse((r) => r.url().includes('/push-subscriptions/') && r.request().method() === 'DELETE');
await studioSection.getByRole('button', { name: 'Stop Notifications' }).click();
await studioSection.getByRole('button', { name: 'Notify Me' }).waitFor();
assert.equal((await deleted).status(), 204);

step('nothing readable left the page or rests on the relay');
const secrets = [];
for (const p of [studioPairing, buildPairing]) {
  const secret = p.invitation.secret;
  const derived = await run(join(binDir, 'protocol_vectors'), ['derive', String(p.invitation.issuedAt)], { input: p.text });
  const keyHex = JSON.parse(derived.out).key;
  secrets.push(secret, Buffer.from(secret, 'base64').toString('hex'), keyHex, Buffer.from(keyHex, 'hex').toString('base64'));
}
const readable = [...titles, 'Nightly build', ...secrets];
for (const r of requests) {
  const all = `${r.url}\n${JSON.stringify(r.headers)}\n${r.body}`;
  for (const s of readable) assert.ok(!all.includes(s) && !all.includes(encodeURIComponent(s)), `a request carries "${s.slice(0, 12)}…": ${r.url}`);
  assert.ok(r.url.startsWith(origin), `a request to another origin: ${r.url}`);
}
assert.ok(requests.some((r) => r.url.includes('/events') && /^Bearer [0-9a-f]{64}$/.test(r.headers.authorization ?? '')), 'the event stream is authorised by header');
assert.equal(await page.evaluate(() => document.cookie + localStorage.length + sessionStorage.length), '00');
const relayFiles = [];
const walk = (d) => readdirSync(d).forEach((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : relayFiles.push(join(d, n))));
walk(join(scratch, 'relay'));
assert.ok(relayFiles.length > 0);
for (const f of relayFiles) {
  const bytes = readFileSync(f);
  for (const s of readable) assert.equal(bytes.indexOf(s), -1, `${f} holds "${s.slice(0, 12)}…"`);
}

// From here on the browser reports the refused connections to the stopped relay.
assert.deepEqual(problems, []);
problems.length = 0;
page.removeAllListeners('console');

step('the relay stops: a reload shows the last state and says so');
relay.kill('SIGTERM');
await relay.exited;
await page.waitForFunction(() => document.body.innerText.includes('The relay cannot be reached'), null, { timeout: 30000 });
await page.reload();
await waitForText('The relay cannot be reached');
const offline = await bodyText();
for (const text of [titles[2], titles[1], '100% used', 'studio-mac']) assert.ok(offline.includes(text), `offline view shows "${text}":\n${offline}`);
await screenshot('relay-unreachable');

step('the relay comes back: the page follows again without a reload');
({ relay } = await startRelay(port));
await page.waitForFunction(() => !document.body.innerText.includes('The relay cannot be reached'), null, { timeout: 60000 });

assert.deepEqual(problems, []);
await browser.close();

step('a browser without a camera says so and leaves the paste field');
const noCamera = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  env: { ...process.env, HOME: browserHome },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
{
  const p = await (await noCamera.newContext({ viewport: { width: 412, height: 915 } })).newPage();
  await p.goto(`${origin}/`);
  await p.getByRole('button', { name: 'Scan Pairing Code' }).click();
  await p.getByRole('alert').filter({ hasText: /No camera is available|Camera access was refused/ }).waitFor();
  await p.locator('#pairing-text').waitFor();
  await p.screenshot({ path: join(artifacts, `page-${String(++shot).padStart(2, '0')}-no-camera.png`), fullPage: true });
}
await noCamera.close();
const firstLoad = await (async () => {
  // Bytes a phone fetches on its first visit: the page, its script, style, icon and manifest.
  const html = await get('/', { 'Accept-Encoding': 'gzip' });
  let bytes = html.body.length;
  const text = gunzipSync(html.body).toString();
  for (const m of text.matchAll(/(?:href|src)="(assets\/[^"]+)"/g)) bytes += (await get(`/${m[1]}`, { 'Accept-Encoding': 'gzip' })).body.length;
  return bytes;
})();
const result = { scanSeconds, firstEventMs, firstLoadBytes: firstLoad, ...(bench ? { bench } : {}) };
writeFileSync(join(artifacts, 'page-e2e.json'), JSON.stringify(result, null, 2));
step(`done: ${JSON.stringify(result)}`);
for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
