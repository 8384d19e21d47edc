// Turning notifications on and off for one computer: the browser's push subscription (one per
// phone, made with the relay's public key) registered on each computer's channel under one ID
// of this phone's own. The permission is asked for only from the person's tap.
import { base64Decode, hexLowercase, nowSinceReference } from './protocol/bytes.js';
import { seenState } from './protocol/notify_rule.js';

export class NotifyError extends Error {}

const relayURL = (pairing, tail) => `${pairing.relayBaseURL.replace(/\/+$/, '')}/v1/${tail}`;
const request = { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };

export function notificationsSupported() {
  return 'serviceWorker' in navigator && 'PushManager' in globalThis && 'Notification' in globalThis;
}

function fromBase64URL(text) {
  if (typeof text !== 'string') return null;
  const padded = text.replace(/-/g, '+').replace(/_/g, '/');
  return base64Decode(padded + '='.repeat((4 - (padded.length % 4)) % 4));
}

export async function subscriptionID(store) {
  let id = await store.setting('subscriptionID');
  if (!id) {
    id = hexLowercase(crypto.getRandomValues(new Uint8Array(16)));
    await store.putSetting('subscriptionID', id);
  }
  return id;
}

async function relayKey(pairing) {
  let response;
  try {
    response = await fetch(relayURL(pairing, 'push/public-key'), request);
  } catch {
    throw new NotifyError('The relay cannot be reached — try again when it can');
  }
  const key = response.ok ? fromBase64URL((await response.json().catch(() => ({}))).publicKey) : null;
  if (!key || key.length !== 65) throw new NotifyError('This relay does not send notifications');
  return key;
}

const sameKey = (a, b) => a && b && a.byteLength === b.length && new Uint8Array(a).every((v, i) => v === b[i]);

// The phone's subscription made with this relay's key (a subscription made with another key
// is replaced: the push service would refuse the relay's pushes to it).
// The page's service worker; it may fail to install (a private window, an old browser).
function worker() {
  return Promise.race([
    navigator.serviceWorker.ready,
    new Promise((_, reject) => setTimeout(() => reject(new NotifyError('The page’s background worker is not running — reload the page and try again')), 10000)),
  ]);
}

async function subscription(pairing) {
  const registration = await worker();
  const key = await relayKey(pairing);
  const existing = await registration.pushManager.getSubscription();
  if (existing && sameKey(existing.options.applicationServerKey, key)) return existing;
  await existing?.unsubscribe();
  try {
    return await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key });
  } catch {
    throw new NotifyError('The browser’s push service could not be reached — try again later');
  }
}

// PUT the subscription's JSON on the computer's channel, or DELETE it (body null).
export async function register(pairing, id, body) {
  let response;
  try {
    response = await fetch(relayURL(pairing, `channels/${pairing.channelID}/push-subscriptions/${id}`), {
      ...request,
      method: body ? 'PUT' : 'DELETE',
      headers: { Authorization: `Bearer ${pairing.accessToken}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body,
    });
  } catch {
    throw new NotifyError('The relay cannot be reached — try again when it can');
  }
  if (response.ok) return;
  if (response.status === 404) throw new NotifyError(`${pairing.companionName} has not sent anything to the relay yet — try again once it shows here`);
  if (response.status === 409) throw new NotifyError('The relay already sends notifications about this computer to 16 browsers — turn them off on another one first');
  if (response.status === 401 || response.status === 403) throw new NotifyError('The relay no longer accepts this pairing — remove the computer and pair again');
  throw new NotifyError(`The relay refused the notifications (${response.status})`);
}

// Called from the tap on "Notify Me". Everything the page shows now counts as already told.
export async function enableNotifications(store, pairing) {
  if (!notificationsSupported())
    throw new NotifyError('This browser cannot show notifications from this page — on an iPhone, add the page to the Home Screen first');
  const permission = await Notification.requestPermission();
  if (permission !== 'granted')
    throw new NotifyError('Notifications are blocked for this page — allow them in the browser’s site settings');
  const sub = await subscription(pairing);
  await register(pairing, await subscriptionID(store), JSON.stringify(sub.toJSON()));
  const shown = pairing.last;
  const seen = shown ? seenState(shown.payload, shown.sequence, nowSinceReference()) : { sequence: 0, waiting: [], failed: [], quota: {} };
  await store.putNotified(pairing.companionID, seen);
  pairing.notify = true;
  await store.put(pairing);
}

// Stops the relay pushing for this computer; the browser's subscription goes with the last one.
// `others`: whether another computer still notifies.
export async function disableNotifications(store, pairing, others) {
  await register(pairing, await subscriptionID(store), null).catch((e) => {
    // A relay that no longer knows the channel holds no subscription either.
    if (!(e instanceof NotifyError) || !/no longer accepts|has not sent/.test(e.message)) throw e;
  });
  pairing.notify = false;
  await store.put(pairing);
  if (!others && notificationsSupported()) {
    const registration = await worker();
    await (await registration.pushManager.getSubscription())?.unsubscribe();
  }
}

// At start: a browser may have replaced its subscription meanwhile; the relay gets the current one.
export async function refreshRegistrations(store, pairings) {
  const notifying = pairings.filter((p) => p.notify);
  if (!notifying.length || !notificationsSupported() || Notification.permission !== 'granted') return;
  const registration = await worker();
  const sub = await registration.pushManager.getSubscription();
  if (!sub) return;
  const id = await subscriptionID(store);
  await Promise.all(notifying.map((p) => register(p, id, JSON.stringify(sub.toJSON())).catch(() => {})));
}
