// Keeps the page's shell for when the relay cannot be reached, and turns pushes into
// notifications. The relay's API (/v1/) is never cached here: what a computer sends lives only
// in IndexedDB. A push carries the sealed envelope (or only its source and sequence when it did
// not fit); it is opened here with the pairing key, and only what the person asked to hear about
// becomes a notification.
import { openEnvelope } from './protocol/envelope.js';
import { decide, defaultKinds } from './protocol/notify_rule.js';
import { decodePayload } from './protocol/snapshot_view.js';
import { nowSinceReference } from './protocol/bytes.js';
import { openPairings } from './storage.js';
import { register, subscriptionID } from './notify.js';

// Filled in by the build.
const version = __VERSION__;
const shell = __SHELL__;
const icon = __ICON__;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(version).then((cache) => cache.addAll(shell)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== version).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== self.location.origin || url.pathname.includes('/v1/')) return;
  if (request.mode === 'navigate') {
    // The newest page when the relay answers, the kept one when it does not.
    event.respondWith(
      fetch(request)
        .then((response) => {
          if (response.ok) {
            const copy = response.clone();
            caches.open(version).then((cache) => cache.put('./', copy));
          }
          return response;
        })
        .catch(() => caches.match('./')),
    );
    return;
  }
  event.respondWith(caches.match(request).then((hit) => hit ?? fetch(request)));
});

// ---------------------------------------------------------------- pushes

function sourceURL(pairing) {
  return `${pairing.relayBaseURL.replace(/\/+$/, '')}/v1/channels/${pairing.channelID}/sources/${encodeURIComponent(pairing.companionID)}`;
}

// The envelope text of a push, fetched from the relay when the push was too small to carry it.
async function envelopeText(message, pairing) {
  if (message.envelope !== null && typeof message.envelope === 'object') return JSON.stringify(message.envelope);
  const response = await fetch(sourceURL(pairing), {
    headers: { Authorization: `Bearer ${pairing.accessToken}` },
    cache: 'no-store',
    credentials: 'omit',
    referrerPolicy: 'no-referrer',
  });
  return response.ok ? response.text() : null;
}

async function handlePush(message) {
  if (message === null || typeof message !== 'object' || typeof message.sourceID !== 'string') return;
  const store = await openPairings();
  const pairing = await store.get(message.sourceID);
  if (!pairing?.notify) return;
  const previous = (await store.notified(pairing.companionID)) ?? null;
  const text = await envelopeText(message, pairing).catch(() => null);
  if (text === null) return;
  // Pushes may repeat or overtake each other: only a newer envelope than the last one seen counts.
  const opened = openEnvelope(text, pairing, previous?.sequence ?? 0);
  if (opened.error) return;
  const payload = decodePayload(opened.payloadBytes);
  if (!payload) return;
  const kinds = { ...defaultKinds, ...((await store.setting('notifyKinds')) ?? {}) };
  const { notifications, state } = decide(previous, payload, {
    sequence: opened.envelope.sequence,
    now: nowSinceReference(),
    computerName: opened.envelope.sourceName || pairing.companionName,
    companionID: pairing.companionID,
    kinds,
  });
  // Shown first, remembered then: a push cut short is told again by the next one (its tag
  // replaces a notification already there, so nothing shows twice).
  await Promise.all(notifications.map((n) => self.registration.showNotification(n.title, {
    body: n.body,
    tag: n.tag,
    icon,
    data: { companionID: pairing.companionID },
  })));
  await store.putNotified(pairing.companionID, state);
}

// One push at a time, so two quick ones never compare with the same old state.
let pushes = Promise.resolve();

self.addEventListener('push', (event) => {
  let message = null;
  try {
    message = event.data ? event.data.json() : null;
  } catch {
    // Not a message of ours.
  }
  pushes = pushes.then(() => handlePush(message)).catch(() => {});
  event.waitUntil(pushes);
});

// Opens the page at the computer the notification is about.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const companionID = event.notification.data?.companionID ?? '';
  event.waitUntil((async () => {
    const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    const open = windows.find((c) => new URL(c.url).origin === self.location.origin);
    if (open) {
      open.postMessage({ showComputer: companionID });
      await open.focus();
      return;
    }
    // In the fragment: never sent to the relay.
    await self.clients.openWindow(new URL(`./#computer=${encodeURIComponent(companionID)}`, self.registration.scope).href);
  })());
});

// A browser that replaced its push subscription (Firefox does, when its push service asks):
// every computer that notifies gets the new one.
self.addEventListener('pushsubscriptionchange', (event) => {
  event.waitUntil((async () => {
    const subscription = event.newSubscription ??
      (await self.registration.pushManager.subscribe(event.oldSubscription?.options ?? { userVisibleOnly: true }));
    const store = await openPairings();
    const id = await subscriptionID(store);
    const body = JSON.stringify(subscription.toJSON());
    await Promise.all((await store.all()).filter((p) => p.notify).map((p) => register(p, id, body).catch(() => {})));
  })());
});
