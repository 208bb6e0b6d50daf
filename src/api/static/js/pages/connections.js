import { api, act, el, showOk, showError, clearMessage, poll, startStatus, bringIntoView } from '../orbelo.js';

const MASK = '\u2022'.repeat(8);
const SIGN_IN_IDS = ['outlook', 'outlook-graph', 'orbelo-gmail', 'orbelo-outlook', 'google-workspace'];
const AUTH_POLL_MS = 2000;
let stopAuthPoll = null;

function idOf(text) {
  return text.replace(/[^a-zA-Z0-9_-]/g, '_');
}

async function refreshAll() {
  await Promise.all([loadCategories(), loadMine(), loadGenerated(), loadUpdates(), loadLibrary()]);
}

// ---- library and catalogue

let libraryCategories = {};

function entryCategories(entry) {
  if (Array.isArray(entry.categories) && entry.categories.length) return entry.categories;
  return entry.category ? [entry.category] : ['autres'];
}

function libraryItem(id, entry, installed) {
  const key = idOf(id);
  const err = el('span', { class: 'error', role: 'alert' });
  const facts = [];
  facts.push(entry.source === 'catalog' ? 'Catalogue' : 'Livré avec Orbelo');
  for (const p of entry.prerequisites || []) {
    if (!p || !p.cmd) continue;
    facts.push(`Prérequis : ${p.label || p.cmd}${p.install ? ` (installer avec : ${p.install})` : ''}`);
  }
  if (entry.required_api_key) facts.push(`Clé API requise : ${entry.required_api_key}`);
  if (entry.auth_type && entry.auth_type !== 'none' && entry.auth_type !== 'api_key') facts.push('Connexion au compte requise');
  if (entry.config_hint) facts.push(entry.config_hint);
  const cell = [];
  if (installed) {
    cell.push(el('span', { class: 'muted' }, 'Installé'));
  } else {
    const b = el('button', { type: 'button', id: `install-${key}`, 'aria-label': `Installer ${entry.name || id}` }, 'Installer');
    b.addEventListener('click', () => act(b, err, async () => {
      const r = await api('POST', `/api/mcps/${encodeURIComponent(id)}/install`);
      showOk('library-ok', `${r.name} installé`);
      await refreshAll();
    }));
    cell.push(b);
  }
  return el('li', { dataset: { id } },
    el('strong', {}, entry.name || id), entry.description ? ` — ${entry.description}` : '',
    el('div', { class: 'muted' }, facts.join(' · ')), ...cell, err);
}

async function loadLibrary() {
  const [data, mine] = await Promise.all([api('GET', '/api/mcps/library'), api('GET', '/api/mcps/list')]);
  libraryCategories = data.categories || {};
  const installed = new Set(mine.map((m) => m.id));
  const select = document.getElementById('library-category');
  const chosen = select.value;
  const used = new Set();
  for (const entry of Object.values(data.library || {})) for (const c of entryCategories(entry)) used.add(c);
  select.replaceChildren(el('option', { value: '' }, 'Toutes les catégories'),
    ...[...used].sort((x, y) => String(libraryCategories[x] || x).localeCompare(String(libraryCategories[y] || y), 'fr'))
      .map((c) => el('option', { value: c }, libraryCategories[c] || (c === 'autres' ? 'Autres' : c))));
  select.value = used.has(chosen) ? chosen : '';
  const groups = new Map();
  for (const [id, entry] of Object.entries(data.library || {})) {
    for (const c of entryCategories(entry)) {
      if (select.value && c !== select.value) continue;
      if (!groups.has(c)) groups.set(c, []);
      groups.get(c).push([id, entry]);
    }
  }
  const box = document.getElementById('library-list');
  if (!groups.size) {
    box.replaceChildren(el('p', { class: 'muted' }, 'Aucun connecteur dans la bibliothèque.'));
    return;
  }
  box.replaceChildren(...[...groups.entries()].map(([c, entries]) => el('div', { class: 'category', dataset: { category: c } },
    el('h3', {}, libraryCategories[c] || (c === 'autres' ? 'Autres' : c)),
    el('ul', { class: 'connectors' }, ...entries
      .sort((x, y) => String(x[1].name || x[0]).localeCompare(String(y[1].name || y[0]), 'fr'))
      .map(([id, entry]) => libraryItem(id, entry, installed.has(id)))))));
  clearMessage('library-error');
}

async function loadCategories() {
  const box = document.getElementById('categories');
  try {
    const cats = await api('GET', '/api/mcps/categories');
    box.replaceChildren(...cats.filter((c) => c.mcps.length).map((c) => el('div', { class: 'category' },
      el('h3', {}, c.name),
      el('ul', { class: 'connectors' }, ...c.mcps.map((m) => connectorItem(m))))));
    clearMessage('categories-error');
  } catch (e) {
    showError('categories-error', e);
  }
}

function connectorItem(m) {
  const key = idOf(m.id);
  const err = el('span', { class: 'error', role: 'alert', id: `err-${key}` });
  const box = el('input', { type: 'checkbox', id: `switch-${key}`, checked: m.enabled });
  box.addEventListener('change', () => act(box, err, async () => {
    try {
      await api('POST', `/api/mcps/${encodeURIComponent(m.id)}/toggle`, { enabled: box.checked });
    } catch (e) {
      box.checked = !box.checked;
      throw e;
    }
    await refreshAll();
  }));
  const actions = [];
  if (m.auth_type === 'oauth' || SIGN_IN_IDS.includes(m.id)) {
    const b = el('button', { type: 'button', id: `signin-${key}` }, 'Se connecter');
    b.addEventListener('click', () => act(b, err, () => signIn(m.id)));
    actions.push(b);
  }
  const conf = el('button', { type: 'button', id: `configure-${key}` }, 'Configurer');
  conf.addEventListener('click', () => act(conf, err, () => openConfig(m.id, m.name)));
  actions.push(conf);
  return el('li', { dataset: { id: m.id } },
    box, el('label', { for: `switch-${key}` }, `${m.name} — ${m.enabled ? 'activé' : 'désactivé'}`),
    el('span', { class: 'muted' }, m.description ? ` ${m.description}` : ''),
    ' ', ...actions, err);
}

async function signIn(id) {
  if (stopAuthPoll) { stopAuthPoll(); stopAuthPoll = null; }
  const card = document.getElementById('auth-card');
  card.hidden = false;
  clearMessage('auth-error');
  document.getElementById('auth-status').textContent = '';
  document.getElementById('auth-instructions').textContent = '';
  document.getElementById('device-box').hidden = true;
  document.getElementById('setup-box').hidden = true;
  bringIntoView(card);
  let answer;
  try {
    answer = await api('POST', `/api/mcps/${encodeURIComponent(id)}/auth`);
  } catch (e) {
    const body = e.body || {};
    if (!body.needs_setup) throw e;
    // Not an error: the connector needs its credentials first, and the card says how.
    document.getElementById('auth-instructions').textContent = body.setup_instructions || '';
    if (body.setup_url) {
      document.getElementById('setup-box').hidden = false;
      const link = document.getElementById('setup-url');
      link.textContent = body.setup_url;
      link.href = /^https:\/\//.test(body.setup_url) ? body.setup_url : '#';
    }
    return;
  }
  if (answer.coming_soon) {
    document.getElementById('auth-instructions').textContent = answer.message || '';
    return;
  }
  document.getElementById('auth-instructions').textContent = answer.instructions || '';
  if (answer.device_code) {
    document.getElementById('device-box').hidden = false;
    document.getElementById('device-code').textContent = answer.device_code;
    const link = document.getElementById('device-url');
    link.textContent = answer.url;
    link.href = /^https:\/\//.test(answer.url) ? answer.url : '#';
  }
  if (answer.poll) {
    const status = document.getElementById('auth-status');
    status.textContent = 'En attente de la connexion…';
    stopAuthPoll = poll(async () => {
      let r;
      try {
        r = await api('POST', `/api/mcps/${encodeURIComponent(id)}/auth/poll`);
      } catch (e) {
        showError('auth-error', e);
        if (stopAuthPoll) { stopAuthPoll(); stopAuthPoll = null; }
        return;
      }
      if (r.status === 'pending') return;
      if (stopAuthPoll) { stopAuthPoll(); stopAuthPoll = null; }
      if (r.status === 'success') {
        status.textContent = r.message || 'Connecté';
        await refreshAll();
      } else {
        showError('auth-error', r.message || 'Connexion interrompue');
        status.textContent = '';
      }
    }, AUTH_POLL_MS);
  }
}

// ---- configuration form

let configId = null;

function fieldControl(f, value) {
  const id = `cfg-${idOf(f.id)}`;
  let input;
  if (f.type === 'select') {
    input = el('select', { id, name: f.id }, ...(f.options || []).map((o) => el('option', { value: o.value }, o.label || o.value)));
    if (value !== undefined && value !== null) input.value = String(value);
  } else if (f.type === 'textarea' || f.type === 'folder_list' || f.type === 'key_value') {
    input = el('textarea', { id, name: f.id, rows: 3 });
    input.value = Array.isArray(value) ? value.join('\n') : (value && typeof value === 'object'
      ? Object.entries(value).map(([k, v]) => `${k}=${v}`).join('\n') : (value || ''));
  } else if (f.type === 'oauth_button') {
    input = el('button', { type: 'button', id }, f.label || 'Se connecter');
    input.addEventListener('click', () => act(input, 'config-error', () => signIn(configId)));
    return [el('span', {}, ''), input];
  } else {
    input = el('input', { id, name: f.id, type: f.type === 'password' || f.type === 'api_key_link' ? 'password' : 'text',
      autocomplete: 'off' });
    input.value = value === undefined || value === null ? '' : String(value);
  }
  input.dataset.type = f.type;
  const hint = f.hint ? el('span', { class: 'muted span' }, f.hint) : null;
  return [el('label', { for: id }, f.label || f.id), input, hint, el('span', { class: 'error span', role: 'alert', id: `${id}-error` })];
}

async function openConfig(id, name) {
  const data = await api('GET', `/api/mcps/${encodeURIComponent(id)}/config-schema`);
  configId = id;
  document.getElementById('config-name').textContent = name;
  const fields = (data.schema && data.schema.fields) || [];
  const values = data.current_values || {};
  document.getElementById('config-fields').replaceChildren(...fields.flatMap((f) => fieldControl(f, values[f.id])).filter(Boolean));
  const card = document.getElementById('config-card');
  card.hidden = false;
  clearMessage('config-ok');
  clearMessage('config-error');
  bringIntoView(card);
  const first = card.querySelector('#config-fields input, #config-fields select, #config-fields textarea');
  if (first) first.focus({ preventScroll: true });
}

function readConfig() {
  const values = {};
  for (const input of document.querySelectorAll('#config-fields input, #config-fields select, #config-fields textarea')) {
    const t = input.dataset.type;
    if (t === 'folder_list') values[input.name] = input.value.split('\n').map((s) => s.trim()).filter(Boolean);
    else if (t === 'key_value') {
      values[input.name] = Object.fromEntries(input.value.split('\n').map((l) => l.trim()).filter(Boolean)
        .map((l) => [l.slice(0, l.indexOf('=') < 0 ? l.length : l.indexOf('=')), l.indexOf('=') < 0 ? '' : l.slice(l.indexOf('=') + 1)]));
    } else values[input.name] = input.value;
  }
  return values;
}

// A message naming a field goes beside it; else beside the form's buttons.
function showFieldError(error, fallback) {
  const message = error instanceof Error ? error.message : String(error);
  for (const label of document.querySelectorAll('#config-fields label')) {
    if (label.textContent && message.includes(label.textContent)) {
      showError(`${label.htmlFor}-error`, message);
      return;
    }
  }
  showError(fallback, message);
}

// ---- my connectors

// An enabled connector that cannot be reached says why instead of « Activé ».
const OBSTACLES = {
  auth_missing: 'Non connecté : connexion requise',
  auth_expired: 'Connexion expirée : reconnectez-le',
  timeout: 'Injoignable : délai dépassé',
  error: 'Injoignable',
};

function stateText(m) {
  if (!m.enabled) return 'Désactivé';
  if (m.obstacle) return OBSTACLES[m.obstacle] || 'Injoignable';
  return 'Activé';
}

async function loadMine() {
  const data = await api('GET', '/api/mcps/my-mcps');
  // Every connector the user has stays listed when switched off, built-in ones too, with the
  // switch to turn it back on.
  const rows = [...data.my_mcps, ...(data.available || [])];
  document.getElementById('mine-body').replaceChildren(...rows.map((m) => {
    const key = idOf(m.id);
    const err = el('span', { class: 'error', role: 'alert' });
    const cells = [];
    // A connector that arrived by import starts off: its command line stands beside the
    // switch, so the user knows what turning it on runs.
    const toggle = el('button', { type: 'button', id: `toggle-${key}` }, m.enabled ? 'Désactiver' : 'Activer');
    toggle.addEventListener('click', () => act(toggle, err, async () => {
      await api('POST', `/api/mcps/${encodeURIComponent(m.id)}/toggle`, { enabled: !m.enabled });
      await refreshAll();
    }));
    cells.push(toggle);
    if (m.source === 'custom') {
      const edit = el('button', { type: 'button', id: `edit-${key}` }, 'Modifier');
      edit.addEventListener('click', () => act(edit, err, () => editCustom(m.id)));
      cells.push(edit);
    }
    const del = el('button', { type: 'button', id: `delete-${key}`, 'aria-label': `Supprimer ${m.name}` }, 'Supprimer');
    del.addEventListener('click', () => act(del, err, async () => {
      await api('DELETE', `/api/mcps/${encodeURIComponent(m.id)}`);
      await refreshAll();
    }));
    cells.push(del, err);
    const line = m.command_line || [];
    // A remote connector is known by its address, a local one by the command it runs.
    const command = m.transport === 'http' && m.url
      ? el('div', { class: 'muted', id: `address-${key}` }, 'Adresse : ', el('code', {}, m.url))
      : line.length
        ? el('div', { class: 'muted', id: `command-${key}` }, 'Commande lancée : ', el('code', {}, line.join(' ')))
        : null;
    return el('tr', { dataset: { id: m.id } },
      el('td', {}, m.name, ...(command ? [command] : [])),
      el('td', {}, m.source === 'custom' ? 'Personnalisé' : m.source === 'builtin' ? 'Intégré' : 'Bibliothèque'),
      el('td', { id: `state-${key}` }, stateText(m)),
      el('td', {}, ...cells));
  }));
}

async function editCustom(id) {
  const data = await api('GET', `/api/mcps/custom/${encodeURIComponent(id)}`);
  const m = data.mcp;
  document.getElementById('custom-id').value = m.id;
  document.getElementById('custom-name').value = m.name;
  document.getElementById('custom-command').value = m.command;
  document.getElementById('custom-args').value = (m.args || []).join('\n');
  document.getElementById('custom-env').value = Object.entries(m.env || {}).map(([k, v]) => `${k}=${v}`).join('\n');
  const secret = (m.custom_params || []).find((p) => p.type === 'password');
  document.getElementById('custom-secret-var').value = secret ? secret.env_var : '';
  document.getElementById('custom-secret').value = secret ? secret.value : '';
  document.getElementById('custom-submit').textContent = 'Enregistrer';
  document.getElementById('custom-name').focus();
}

function resetCustom() {
  document.getElementById('form-custom').reset();
  document.getElementById('custom-id').value = '';
  document.getElementById('custom-submit').textContent = 'Ajouter';
}

function customBody() {
  const lines = (id) => document.getElementById(id).value.split('\n').map((s) => s.trim()).filter(Boolean);
  const env = {};
  for (const line of lines('custom-env')) {
    const at = line.indexOf('=');
    if (at < 0) throw new Error(`Ligne sans « = » : ${line}`);
    env[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  const body = {
    name: document.getElementById('custom-name').value.trim(),
    command: document.getElementById('custom-command').value,
    args: lines('custom-args'),
    env,
  };
  const secretVar = document.getElementById('custom-secret-var').value.trim();
  if (secretVar) {
    body.custom_params = [{ env_var: secretVar, label: 'Mot de passe', type: 'password',
      value: document.getElementById('custom-secret').value }];
  }
  return body;
}

// ---- generated configuration and updates

async function loadGenerated() {
  const rows = await api('GET', '/api/mcps/config');
  document.getElementById('generated-list').replaceChildren(...rows.map((r) =>
    el('li', { dataset: { id: r.id } }, r.id, r.description ? ` — ${r.description}` : '')));
}

async function loadUpdates() {
  const data = await api('GET', '/api/mcp-updates');
  const list = document.getElementById('updates-list');
  if (!data.updates.length) {
    list.replaceChildren(el('li', { class: 'muted' }, 'Tous les connecteurs sont à jour.'));
    return;
  }
  list.replaceChildren(...data.updates.map((u) => {
    const err = el('span', { class: 'error', role: 'alert' });
    const b = el('button', { type: 'button' }, 'Appliquer');
    b.addEventListener('click', () => act(b, err, async () => {
      const r = await api('POST', `/api/mcp-updates/${encodeURIComponent(u.mcp_id)}/apply`);
      showOk('updates-ok', r.message);
      await refreshAll();
    }));
    return el('li', { dataset: { id: u.mcp_id } }, `${u.name} : version ${u.current_version} → ${u.library_version}`,
      u.changelog ? ` (${u.changelog})` : '', u.has_config_changes ? ' — de nouveaux réglages sont à remplir' : '',
      ' ', b, err);
  }));
}

// ---- imports

async function previewClaude() {
  const data = await api('GET', '/api/mcps/import-claude');
  const box = document.getElementById('claude-box');
  box.hidden = false;
  document.getElementById('claude-list').replaceChildren(...data.mcps.map((m) => {
    const id = `claude-${idOf(m.id)}`;
    return el('li', {}, el('input', { type: 'checkbox', id, value: m.id, disabled: m.already_exists }),
      el('label', { for: id }, `${m.id} — ${m.command} ${(m.args || []).join(' ')}${m.already_exists ? ' (déjà présent)' : ''}`));
  }));
}

document.getElementById('form-custom').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const button = document.getElementById('custom-submit');
  act(button, 'custom-error', async () => {
    clearMessage('custom-ok');
    const body = customBody();
    const id = document.getElementById('custom-id').value;
    const r = id ? await api('PUT', `/api/mcps/custom/${encodeURIComponent(id)}`, body)
      : await api('POST', '/api/mcps/custom', body);
    showOk('custom-ok', id ? `${r.mcp.name} enregistré` : `${r.mcp.name} ajouté`);
    resetCustom();
    await refreshAll();
  });
});
document.getElementById('custom-reset').addEventListener('click', resetCustom);

document.getElementById('form-config').addEventListener('submit', (ev) => {
  ev.preventDefault();
  for (const e of document.querySelectorAll('#config-fields .error')) e.textContent = '';
  clearMessage('config-ok');
  clearMessage('config-error');
  const button = ev.submitter || document.querySelector('#form-config button[type=submit]');
  button.disabled = true;
  api('PUT', `/api/mcps/${encodeURIComponent(configId)}/config`, { values: readConfig() })
    .then(async () => { showOk('config-ok', 'Configuration enregistrée'); await refreshAll(); })
    .catch((e) => showFieldError(e, 'config-error'))
    .finally(() => { button.disabled = false; });
});
document.getElementById('config-cancel').addEventListener('click', () => {
  document.getElementById('config-card').hidden = true;
});

document.getElementById('form-import').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(ev.submitter, 'import-error', async () => {
    clearMessage('import-ok');
    let config;
    try {
      config = JSON.parse(document.getElementById('import-json').value);
    } catch (e) {
      throw new Error('JSON invalide : vérifiez la syntaxe.');
    }
    const r = await api('POST', '/api/mcps/import-json', { config, name: document.getElementById('import-name').value });
    showOk('import-ok', `${r.mcp.name} importé, désactivé : vérifiez sa commande dans « Mes connecteurs » avant de l'activer`);
    await refreshAll();
  });
});
const claudeButton = document.getElementById('claude-preview');
claudeButton.addEventListener('click', () => act(claudeButton, 'import-error', previewClaude));
const claudeImport = document.getElementById('claude-import');
claudeImport.addEventListener('click', () => act(claudeImport, 'claude-error', async () => {
  const ids = [...document.querySelectorAll('#claude-list input:checked')].map((i) => i.value);
  const r = await api('POST', '/api/mcps/import-claude', { mcp_ids: ids });
  const parts = [`${r.imported.length} importé(s), désactivé(s) : vérifiez leur commande dans « Mes connecteurs » avant de les activer`];
  if (r.skipped.length) parts.push(`${r.skipped.length} déjà présent(s)`);
  showOk('claude-ok', parts.join(', '));
  if (r.errors.length) showError('claude-error', r.errors.map((e) => `${e.id} : ${e.error}`).join(' ; '));
  await refreshAll();
  await previewClaude();
}));

document.getElementById('library-category').addEventListener('change', () => loadLibrary().catch((e) => showError('library-error', e)));
const refreshButton = document.getElementById('catalog-refresh');
refreshButton.addEventListener('click', () => act(refreshButton, 'library-error', async () => {
  clearMessage('library-ok');
  await api('POST', '/api/mcps/catalog/refresh');
  await loadLibrary();
  showOk('library-ok', 'Catalogue actualisé');
}));

startStatus();
refreshAll().catch((e) => showError('categories-error', e));
