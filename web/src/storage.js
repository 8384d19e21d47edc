// Pairings and the last opened payload of each computer, in IndexedDB (never in a cookie, the
// URL or localStorage). The ChaCha20-Poly1305 key has to stay raw bytes: WebCrypto has no
// ChaCha20, so no non-extractable key object can stand in for it. The service worker shares
// the database: it reads the pairings and settings and keeps, per computer, what it last
// announced ("notified"); only the page writes pairings and settings.
const databaseName = 'tallyloom';
const storeName = 'pairings';
const notifiedName = 'notified';
const settingsName = 'settings';

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export async function openPairings() {
  const open = indexedDB.open(databaseName, 2);
  open.onupgradeneeded = () => {
    const db = open.result;
    const names = db.objectStoreNames;
    if (!names.contains(storeName)) db.createObjectStore(storeName, { keyPath: 'companionID' });
    if (!names.contains(notifiedName)) db.createObjectStore(notifiedName, { keyPath: 'companionID' });
    if (!names.contains(settingsName)) db.createObjectStore(settingsName);
  };
  const db = await request(open);
  // Another tab or the service worker may hold an older version open; let it go on upgrade.
  db.onversionchange = () => db.close();
  const store = (name, mode) => db.transaction(name, mode).objectStore(name);
  return {
    all: () => request(store(storeName, 'readonly').getAll()),
    get: (companionID) => request(store(storeName, 'readonly').get(companionID)),
    put: (pairing) => request(store(storeName, 'readwrite').put(pairing)),
    remove: async (companionID) => {
      await request(store(notifiedName, 'readwrite').delete(companionID));
      return request(store(storeName, 'readwrite').delete(companionID));
    },
    notified: (companionID) => request(store(notifiedName, 'readonly').get(companionID)),
    putNotified: (companionID, state) => request(store(notifiedName, 'readwrite').put({ ...state, companionID })),
    setting: (name) => request(store(settingsName, 'readonly').get(name)),
    putSetting: (name, value) => request(store(settingsName, 'readwrite').put(value, name)),
  };
}
