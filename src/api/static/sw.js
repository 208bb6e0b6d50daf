// Service worker of the phone application: the launcher page and its files stay available
// when the computer cannot be reached. Pages with a pairing token and the API are never kept.
const CACHE = 'orbelo-phone-v1';
const SHELL = ['/connect', '/static/css/phone.css', '/static/js/phone/connect.js', '/static/phone.json',
  '/static/favicon.svg'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== location.origin) return;
  const shell = url.pathname === '/connect' || SHELL.includes(url.pathname);
  if (!shell) return;
  // The network first, so that a new version shows at once; the copy when it fails.
  event.respondWith(fetch(event.request).catch(() => caches.match(url.pathname)));
});
