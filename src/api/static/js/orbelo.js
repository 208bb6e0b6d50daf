// Shared helpers of the web interface: requests with the local token, French error
// messages beside the control that caused them, text-only DOM building, paused polling.
const tokenMeta = document.querySelector('meta[name="orbelo-token"]');
const TOKEN = tokenMeta ? tokenMeta.content : '';

// What a request that never reached the program says.
export const NOT_RUNNING = 'Orbelo ne répond pas. Vérifiez que l\'application tourne.';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

function messageFor(status, body) {
  if (body && typeof body === 'object') {
    if (typeof body.error === 'string' && body.error) return body.error;
    if (typeof body.message === 'string' && body.message && (body.success === false || body.ok === false)) return body.message;
  }
  if (status === 403) return 'Accès refusé : rouvrez Orbelo depuis l\'application.';
  if (status === 401) return 'Connexion requise.';
  if (status === 429) return 'Trop de demandes : réessayez dans une minute.';
  return `Erreur ${status} du serveur local.`;
}

async function send(method, path, init) {
  init.method = method;
  init.headers = { 'X-Orbelo-Token': TOKEN, ...(init.headers || {}) };
  init.credentials = 'same-origin';
  try {
    return await fetch(path, init);
  } catch (e) {
    throw new ApiError(NOT_RUNNING, 0, null);
  }
}

async function readJson(response) {
  let data = null;
  const text = await response.text();
  if (text) {
    try { data = JSON.parse(text); } catch (e) { data = null; }
  }
  const refused = data && typeof data === 'object' &&
    (data.success === false || (data.ok === false && typeof data.error === 'string'));
  if (!response.ok || refused) throw new ApiError(messageFor(response.status, data), response.status, data);
  return data;
}

// JSON request; throws ApiError with a French message on failure.
export async function api(method, path, body) {
  const init = {};
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return readJson(await send(method, path, init));
}

// A multipart form (files included) answered with JSON.
export async function apiForm(method, path, formData) {
  return readJson(await send(method, path, { body: formData }));
}

// A text answer (a page, a file); an error answer throws as for api().
export async function apiText(method, path) {
  const response = await send(method, path, {});
  if (!response.ok) await readJson(response);
  return response.text();
}

// Shows a message in the error place of a control (an element, or its id).
export function showError(target, error) {
  const el = typeof target === 'string' ? document.getElementById(target) : target;
  const message = error instanceof Error ? error.message : String(error);
  if (!el) {
    showGlobalError(message);
    return;
  }
  el.textContent = message;
  el.hidden = false;
}

export function clearMessage(target) {
  const el = typeof target === 'string' ? document.getElementById(target) : target;
  if (el) el.textContent = '';
}

export function showOk(target, message) {
  const el = typeof target === 'string' ? document.getElementById(target) : target;
  if (el) el.textContent = message;
}

export function showGlobalError(message) {
  const el = document.getElementById('global-error');
  if (!el) return;
  el.textContent = message;
  el.hidden = !message;
}

// Runs an action from a control: clears its messages, disables it meanwhile, shows the error.
export async function act(control, errorTarget, fn) {
  clearMessage(errorTarget);
  if (control) control.disabled = true;
  try {
    return await fn();
  } catch (e) {
    showError(errorTarget, e);
    return undefined;
  } finally {
    if (control) control.disabled = false;
  }
}

// Scrolls a panel that just opened to the top of the window, under the sticky page header.
export function bringIntoView(node) {
  const header = document.querySelector('header.top');
  const below = header ? header.getBoundingClientRect().bottom : 0;
  window.scrollTo({ top: Math.max(0, node.getBoundingClientRect().top + window.scrollY - below - 8) });
}

// An element with attributes and a text child; children may be nodes or texts.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) {
    if (c === undefined || c === null) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function setText(id, value) {
  const node = document.getElementById(id);
  if (node) node.textContent = value === undefined || value === null ? '—' : String(value);
}

// Polling that stops while the settings window hides the page.
const pollers = new Set();
let paused = false;
export function poll(fn, periodMs) {
  const p = { fn, periodMs, timer: null };
  const tick = async () => {
    if (paused) return;
    try { await fn(); } catch (e) { /* each poller reports its own errors */ }
    if (!paused && pollers.has(p)) p.timer = setTimeout(tick, periodMs);
  };
  p.start = () => { clearTimeout(p.timer); p.timer = setTimeout(tick, periodMs); };
  pollers.add(p);
  p.start();
  return () => { pollers.delete(p); clearTimeout(p.timer); };
}
window.__orbeloPausePolling = () => {
  paused = true;
  for (const p of pollers) clearTimeout(p.timer);
};
window.__orbeloResumePolling = () => {
  if (!paused) return;
  paused = false;
  for (const p of pollers) p.start();
};

export function formatMinutes(minutes) {
  const m = Number(minutes) || 0;
  if (m < 60) return `${m.toFixed(1).replace('.', ',')} min`;
  const h = Math.floor(m / 60);
  return `${h} h ${Math.round(m - h * 60)} min`;
}

export function formatLabel(key) {
  if (!key) return '';
  return key.split('+').map((p) => (['ctrl', 'alt', 'shift', 'space'].includes(p)
    ? p[0].toUpperCase() + p.slice(1) : p.toUpperCase())).join('+');
}

// A stored time (ISO 8601, local when it has no offset) as the user reads it.
export function formatDateTime(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.toLocaleString('fr-FR', { dateStyle: 'medium', timeStyle: 'short' });
}

// The small status line of the frame, from a status answer.
export function showStatus(s) {
  const parts = [];
  if (s.paused) parts.push('En pause');
  else if (s.recording) parts.push('Enregistrement…');
  else if (s.processing) parts.push('Traitement…');
  else parts.push('Prêt');
  if (s.update_available && s.update_version) parts.push(`Mise à jour ${s.update_version} disponible`);
  setText('app-status', parts.join(' · '));
}

// Said while the program does not answer (stopped, or stopping).
export function showStopped(text = 'Orbelo ne répond pas') {
  setText('app-status', text);
}

async function refreshStatus() {
  const s = await api('GET', '/api/status');
  showStatus(s);
  showGlobalError('');
  return s;
}

// An agent that waits for the user's answer: its question and an answer field in the frame.
async function refreshDelegation() {
  const form = document.getElementById('delegation');
  if (!form) return;
  const d = await api('GET', '/api/agent/delegation-status');
  if (!d.waiting) {
    form.hidden = true;
    return;
  }
  setText('delegation-question', `Un agent attend votre réponse : ${d.question || 'répondez pour qu\'il continue.'}`);
  if (form.hidden) {
    form.hidden = false;
    document.getElementById('delegation-answer').value = '';
  }
}

const delegationForm = document.getElementById('delegation');
if (delegationForm) {
  delegationForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(delegationForm.querySelector('button'), 'delegation-error', async () => {
      const text = document.getElementById('delegation-answer').value.trim();
      if (!text) throw new Error('Saisissez votre réponse.');
      await api('POST', '/api/agent/resume', { text });
      delegationForm.hidden = true;
    });
  });
}

// The badge of what the library offers anew (agents, connectors, projects), read once a page.
export async function loadUpdatesBadge() {
  const badge = document.getElementById('updates-badge');
  if (!badge) return;
  const u = await api('GET', '/api/updates-summary');
  const names = [...u.agents.items, ...u.mcps.items, ...u.projects.items].map((i) =>
    `${i.name} (${i.kind === 'update' ? 'mise à jour' : i.kind === 'group' ? 'groupe complété' : 'nouveau'})`);
  badge.textContent = `${u.total} nouveauté${u.total > 1 ? 's' : ''}`;
  badge.title = names.join('\n');
  badge.setAttribute('aria-label', `${u.total} nouveauté${u.total > 1 ? 's' : ''} dans la bibliothèque : ${names.join(', ')}`);
  badge.hidden = u.total === 0;
  badge.dataset.total = String(u.total);
}

export function startStatus(onStatus) {
  loadUpdatesBadge().catch(() => { /* the badge stays hidden */ });
  const run = async () => {
    try {
      const s = await refreshStatus();
      if (onStatus) onStatus(s);
    } catch (e) {
      showStopped();
      showGlobalError(e.message);
      return;
    }
    try {
      await refreshDelegation();
    } catch (e) {
      /* the status line says what matters */
    }
  };
  run();
  poll(run, 3000);
}
