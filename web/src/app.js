// The page's shell: screens, IndexedDB, the camera and the relay. Everything it decides about
// the protocol comes from ./protocol (plain modules, tested under Node).
import { nowSinceReference } from './protocol/bytes.js';
import { acceptInvitation, refusalText } from './protocol/invitation.js';
import { pairingFromInvitation } from './protocol/keys.js';
import { openEnvelope } from './protocol/envelope.js';
import {
  agoText, decodePayload, needsAttention, pendingActionText, providerName, quotaRows, quotaWindowName,
  resetText, stateText, taskRows, usedText,
} from './protocol/snapshot_view.js';
import { recordPayload } from './protocol/pace.js';
import { paceElements } from './pace_view.js';
import { openPairings } from './storage.js';
import { LinkState, RelayFollower } from './live.js';
import { NotifyError, disableNotifications, enableNotifications, refreshRegistrations } from './notify.js';
import { defaultKinds } from './protocol/notify_rule.js';

const main = document.getElementById('main');

// The smallest DOM builder: text only ever goes in as text nodes.
function h(tag, attributes = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) {
    if (v === undefined || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}

const app = {
  store: null,
  computers: new Map(), // companionID -> { pairing, payload, state, follower }
  screen: 'live',
  refusal: '',
  confirming: null, // the pairing whose code is shown for comparison
  removing: null, // companionID awaiting confirmation
  scanner: null,
  kinds: { ...defaultKinds }, // which changes notify
  notifyBusy: null, // companionID whose notifications are being turned on or off
  notifyRefusal: null, // { companionID, text }
  focus: null, // companionID a notification was tapped for
};

function show(screen, changes = {}) {
  Object.assign(app, { screen }, changes);
  render();
}

// ---------------------------------------------------------------- pairing

async function pairWith(text) {
  const accepted = acceptInvitation(text, nowSinceReference(), location.origin);
  if (accepted.error) return show('pair', { refusal: refusalText(accepted.error, accepted) });
  let derived;
  try {
    derived = await pairingFromInvitation(accepted.invitation);
  } catch {
    // WebCrypto exists only in a secure context.
    return show('pair', { refusal: 'This page can pair only when opened over HTTPS — open the relay’s https:// address' });
  }
  const pairing = { ...derived, pairedAt: nowSinceReference(), lastSequence: 0, last: null };
  delete pairing.verificationCode; // shown once, never kept
  await app.store.put(pairing);
  stopFollowing(pairing.companionID);
  addComputer(pairing);
  show('confirm', { refusal: '', confirming: { name: pairing.companionName, code: derived.verificationCode, companionID: pairing.companionID } });
}

async function remove(companionID) {
  const pairing = app.computers.get(companionID)?.pairing;
  // The relay stops pushing for it; a relay that cannot be reached now lets it go with the channel.
  if (pairing?.notify) await disableNotifications(app.store, pairing, othersNotify(companionID)).catch(() => {});
  stopFollowing(companionID);
  app.computers.delete(companionID);
  await app.store.remove(companionID);
  show(app.computers.size ? 'live' : 'pair', { removing: null, confirming: null });
}

async function startScan() {
  show('scan', { refusal: '' });
  const video = document.getElementById('camera');
  // The decoder is only needed for scanning, so it is not part of the first load.
  const { CameraError, Scanner } = await import('./scanner.js');
  app.scanner = new Scanner(video);
  try {
    const text = await app.scanner.scan();
    if (text !== null) await pairWith(text);
  } catch (e) {
    const why = e === CameraError.refused
      ? 'Camera access was refused — allow it for this page, or paste the pairing code’s text below'
      : 'No camera is available — paste the pairing code’s text below';
    show('pair', { refusal: why });
  }
}

function cancelScan() {
  app.scanner?.stop();
  show(app.computers.size ? 'live' : 'pair');
}

// ---------------------------------------------------------------- following the relay

function addComputer(pairing) {
  const payload = pairing.last ? pairing.last.payload : null;
  const computer = { pairing, payload, state: LinkState.connecting, follower: null };
  app.computers.set(pairing.companionID, computer);
  computer.follower = new RelayFollower(pairing, {
    onEnvelope: (text) => received(computer, text),
    onState: (state) => {
      if (computer.state === state) return;
      computer.state = state;
      refresh();
    },
  });
  computer.follower.start();
}

function stopFollowing(companionID) {
  app.computers.get(companionID)?.follower.stop();
}

function received(computer, text) {
  // A removed or replaced pairing's last answers arrive after it is gone; they must not store it again.
  if (app.computers.get(computer.pairing.companionID) !== computer) return;
  const { pairing } = computer;
  const opened = openEnvelope(text, pairing, pairing.lastSequence);
  // What does not open is never shown; a repeat after reconnecting is the common case.
  if (opened.error) return;
  const payload = decodePayload(opened.payloadBytes);
  if (!payload) return;
  pairing.lastSequence = opened.envelope.sequence;
  pairing.companionName = opened.envelope.sourceName || pairing.companionName;
  pairing.last = { payload, generatedAt: opened.envelope.generatedAt, sequence: opened.envelope.sequence };
  pairing.quotaHistory = recordPayload(pairing.quotaHistory, payload, nowSinceReference());
  computer.payload = payload;
  computer.state = LinkState.live;
  app.store.put(pairing).catch(() => {});
  refresh();
}

// ---------------------------------------------------------------- notifications

const othersNotify = (companionID) => [...app.computers.values()].some((c) => c.pairing.notify && c.pairing.companionID !== companionID);

async function setNotify(computer, on) {
  const { pairing } = computer;
  show('live', { notifyBusy: pairing.companionID, notifyRefusal: null });
  try {
    if (on) await enableNotifications(app.store, pairing);
    else await disableNotifications(app.store, pairing, othersNotify(pairing.companionID));
    show('live', { notifyBusy: null });
  } catch (e) {
    const text = e instanceof NotifyError ? e.message : 'Notifications could not be changed — try again';
    show('live', { notifyBusy: null, notifyRefusal: { companionID: pairing.companionID, text } });
  }
}

async function setKind(kind, on) {
  app.kinds = { ...app.kinds, [kind]: on };
  await app.store.putSetting('notifyKinds', app.kinds).catch(() => {});
  refresh();
}

function notifyControl(computer) {
  const { pairing } = computer;
  const busy = app.notifyBusy === pairing.companionID;
  const refusal = app.notifyRefusal?.companionID === pairing.companionID ? app.notifyRefusal.text : null;
  return h('div', { class: 'notify' },
    pairing.notify
      ? [h('span', { class: 'notify-on' }, 'Notifications on'),
         h('button', { class: 'link', disabled: busy, onclick: () => setNotify(computer, false) }, 'Stop Notifications')]
      : h('button', { class: 'notify-me', disabled: busy, onclick: () => setNotify(computer, true) }, busy ? 'Turning on…' : 'Notify Me'),
    refusal ? h('p', { class: 'refusal', role: 'alert' }, refusal) : null);
}

function kindsSection() {
  if (![...app.computers.values()].some((c) => c.pairing.notify)) return null;
  const box = (kind, label) => h('label', {},
    h('input', { type: 'checkbox', checked: app.kinds[kind], onchange: (e) => setKind(kind, e.target.checked) }), ` ${label}`);
  return h('fieldset', { class: 'kinds' },
    h('legend', {}, 'Notify me about'),
    box('waiting', 'Approvals and questions'),
    box('failed', 'Failed tasks'),
    box('quota', 'Quotas reaching 80% and 100%'));
}

// A tapped notification names its computer: bring it into view.
function focusComputer(companionID) {
  app.focus = companionID;
  // Marked for a moment, long enough to find it among the others.
  setTimeout(() => {
    if (app.focus !== companionID) return;
    app.focus = null;
    refresh();
  }, 4000);
  if (app.screen !== 'live') return;
  render();
  const section = [...document.querySelectorAll('section.computer')].find((s) => s.dataset.companion === companionID);
  section?.scrollIntoView({ block: 'start' });
}

// ---------------------------------------------------------------- screens

function pairScreen() {
  const field = h('textarea', { id: 'pairing-text', rows: 3, placeholder: 'Paste the text of the pairing code here', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Pairing code text' });
  return h('section', { class: 'pair' },
    h('h1', {}, app.computers.size ? 'Pair Another Computer' : 'Watch your coding agents'),
    h('p', { class: 'lead' }, 'On the computer, open Tallyloom Companion and choose “Generate Pairing Code”. Then scan the code it shows.'),
    app.refusal ? h('p', { class: 'refusal', role: 'alert' }, app.refusal) : null,
    h('button', { class: 'primary', id: 'scan', onclick: startScan }, 'Scan Pairing Code'),
    h('form', { class: 'paste', onsubmit: (e) => { e.preventDefault(); pairWith(field.value); } },
      h('label', { for: 'pairing-text' }, 'Or paste the code’s text'),
      field,
      h('button', { type: 'submit', id: 'pair' }, 'Pair')),
    app.computers.size ? h('button', { class: 'link', onclick: () => show('live', { refusal: '' }) }, 'Back') : null);
}

function scanScreen() {
  return h('section', { class: 'scan' },
    h('h1', {}, 'Scan Pairing Code'),
    h('video', { id: 'camera', playsinline: true, muted: true, autoplay: true }),
    h('p', { class: 'lead' }, 'Point the camera at the pairing code on the computer.'),
    h('button', { onclick: cancelScan }, 'Cancel'));
}

function confirmScreen() {
  const c = app.confirming;
  const code = `${c.code.slice(0, 3)} ${c.code.slice(3)}`;
  return h('section', { class: 'confirm' },
    h('h1', {}, `Paired with ${c.name}`),
    h('p', { class: 'lead' }, 'Check that the computer shows the same verification code:'),
    h('p', { class: 'code', id: 'verification-code', 'aria-label': `Verification code ${c.code.split('').join(' ')}` }, code),
    h('button', { class: 'primary', onclick: () => show('live', { confirming: null }) }, 'Done'),
    h('button', { class: 'link danger', onclick: () => remove(c.companionID) }, 'The codes differ — Remove'));
}

function linkNotice(computer, now) {
  const { state, payload, pairing } = computer;
  if (state === LinkState.refused)
    return h('p', { class: 'notice', role: 'status' }, 'The relay no longer accepts this pairing — the computer was probably paired again. Remove it and scan a new code.');
  if (state === LinkState.unreachable) {
    const age = pairing.last ? ` Showing what ${pairing.companionName} sent ${agoText(pairing.last.generatedAt, now)}.` : '';
    return h('p', { class: 'notice', role: 'status' }, `The relay cannot be reached.${age}`);
  }
  if (!payload && state === LinkState.waiting)
    return h('p', { class: 'notice', role: 'status' }, `Waiting for the first update from ${pairing.companionName}.`);
  if (!payload) return h('p', { class: 'notice', role: 'status' }, 'Connecting to the relay…');
  return null;
}

function quotaSection(payload, now, history) {
  const rows = quotaRows(payload);
  if (!rows.length) return null;
  return h('div', { class: 'quotas' },
    h('h3', {}, 'Quotas'),
    rows.map((row) => h('div', { class: 'quota' },
      h('h4', {}, `${providerName(row.provider)} · ${row.accountID}`),
      row.windows.length === 0 ? h('p', { class: 'secondary' }, 'No quota window reported') : null,
      row.windows.map((w) => {
        const fill = h('span', { class: 'fill' });
        fill.style.width = `${Math.max(0, Math.min(100, Math.round(w.usedPercentage)))}%`;
        if (w.usedPercentage >= 90) fill.classList.add('high');
        return h('div', { class: 'window' },
          h('span', { class: 'name' }, quotaWindowName(w)),
          h('span', { class: 'bar', role: 'img', 'aria-label': `${quotaWindowName(w)} ${usedText(w.usedPercentage)}` }, fill),
          h('span', { class: 'used' }, usedText(w.usedPercentage)),
          h('span', { class: 'reset secondary' }, resetText(w.resetsAt, now)),
          paceElements(history, row, w, now));
      }))));
}

function taskSection(payload, now) {
  const rows = taskRows(payload);
  return h('div', { class: 'tasks' },
    h('h3', {}, 'Tasks'),
    rows.length === 0 ? h('p', { class: 'secondary' }, 'No tasks reported') : null,
    h('ul', {}, rows.map((row) => {
      const attention = needsAttention(row);
      const state = [stateText(row.state), ...row.pendingActions.map(pendingActionText)].join(' · ');
      return h('li', { class: `task ${attention ? 'attention' : ''} state-${row.state}` },
        h('span', { class: 'title' }, row.title || 'Untitled task'),
        h('span', { class: 'state' }, state),
        h('span', { class: 'meta secondary' }, `${providerName(row.provider)} · ${row.accountID} · ${agoText(row.updatedAt, now)}`));
    })));
}

function computerSection(computer, now) {
  const { pairing, payload } = computer;
  const removing = app.removing === pairing.companionID;
  return h('section', { class: `computer ${app.focus === pairing.companionID ? 'focused' : ''}`, 'data-companion': pairing.companionID },
    h('header', {},
      h('h2', {}, pairing.companionName),
      pairing.last ? h('p', { class: 'updated secondary' }, `Updated ${agoText(pairing.last.generatedAt, now)}`) : null),
    notifyControl(computer),
    linkNotice(computer, now),
    payload ? quotaSection(payload, now, pairing.quotaHistory) : null,
    payload ? taskSection(payload, now) : null,
    removing
      ? h('div', { class: 'remove-confirm' },
          h('p', {}, `Forget the key for ${pairing.companionName}? This phone will stop showing it until you pair again.`),
          h('button', { class: 'danger', onclick: () => remove(pairing.companionID) }, 'Remove'),
          h('button', { onclick: () => show('live', { removing: null }) }, 'Keep'))
      : h('button', { class: 'link danger', onclick: () => show('live', { removing: pairing.companionID }) }, 'Remove'));
}

function liveScreen() {
  const now = nowSinceReference();
  return h('div', { class: 'live' },
    [...app.computers.values()].map((c) => computerSection(c, now)),
    kindsSection(),
    h('button', { class: 'primary', id: 'pair-another', onclick: () => show('pair', { refusal: '' }) }, 'Pair Another Computer'));
}

// Background changes redraw only the live view: the pairing screens keep what is typed.
function refresh() {
  if (app.screen === 'live') render();
}

function render() {
  if (app.screen === 'scan' && document.getElementById('camera')) return; // keep the running camera
  let screen = app.screen;
  if (screen === 'live' && app.computers.size === 0) screen = 'pair';
  const view = { pair: pairScreen, scan: scanScreen, confirm: confirmScreen, live: liveScreen }[screen]();
  main.replaceChildren(view);
  document.body.dataset.screen = screen;
}

// ---------------------------------------------------------------- start

async function start() {
  if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js').catch(() => {});
  try {
    app.store = await openPairings();
  } catch {
    main.replaceChildren(h('p', { class: 'refusal', role: 'alert' }, 'This browser does not let the page keep pairings (private mode?) — open it in a normal window.'));
    return;
  }
  app.kinds = { ...defaultKinds, ...((await app.store.setting('notifyKinds').catch(() => null)) ?? {}) };
  const pairings = await app.store.all();
  for (const pairing of pairings) addComputer(pairing);
  render();
  // Opened from a notification: the computer is in the fragment, which never leaves the phone.
  const followFragment = () => {
    const wanted = /^#computer=(.*)$/.exec(location.hash);
    if (!wanted) return;
    history.replaceState(null, '', location.pathname + location.search);
    try {
      focusComputer(decodeURIComponent(wanted[1]));
    } catch {
      // Not a fragment a notification made.
    }
  };
  followFragment();
  addEventListener('hashchange', followFragment);
  navigator.serviceWorker?.addEventListener('message', (e) => typeof e.data?.showComputer === 'string' && focusComputer(e.data.showComputer));
  refreshRegistrations(app.store, pairings).catch(() => {});
  // Relative times move on; a returning network or page is tried at once.
  setInterval(refresh, 30000);
  const retry = () => app.computers.forEach((c) => c.follower.retryNow());
  addEventListener('online', retry);
  document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && retry());
}

start();
