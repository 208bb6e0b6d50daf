import { api, act, el, setText, showOk, showError, clearMessage, startStatus, showStatus, showStopped, formatLabel, formatDateTime } from '../orbelo.js';

let agents = [];
let connectors = [];
let connectorsLoaded = null;
let loadedTier = null;  // the tier shown when the editor opened
let loadedModules = [];
let editing = null;   // the agent being edited, or null for a new one
let running = null;   // the agent of the run panel
let writeChosen = false;  // the user set the new agent's write policy by hand
let suggestedBlocked = '';  // the blocked patterns last put in the form by the suggestion

function renderStatus(s) {
  setText('st-version', s.version);
  setText('st-paused', s.paused ? 'En pause' : 'Actifs');
  setText('st-activity', s.recording ? 'Enregistrement en cours' : s.processing ? 'Traitement en cours' : 'Au repos');
  setText('st-mcps', `${s.mcps.active} sur ${s.mcps.total}`);
  setText('st-last', s.last_action ? formatDateTime(s.last_action) : 'Aucune');
  document.getElementById('btn-pause').textContent = s.paused ? 'Reprendre' : 'Mettre en pause';
  const upd = document.getElementById('st-update');
  upd.hidden = !s.update_available;
  if (s.update_available) upd.textContent = `La version ${s.update_version} est disponible : installez-la depuis les Réglages.`;
}

// ---- list

function matches(a, query) {
  if (!query) return true;
  const q = query.toLowerCase();
  return (a.name || '').toLowerCase().includes(q) || (a.description || '').toLowerCase().includes(q);
}

function rowFor(a) {
  const err = el('span', { class: 'error', role: 'alert' });
  const button = (label, aria, fn) => {
    const b = el('button', { type: 'button', 'aria-label': `${aria} ${a.name}` }, label);
    b.addEventListener('click', () => act(b, err, fn));
    return b;
  };
  const fav = button(a.favorite ? '★' : '☆', a.favorite ? 'Retirer des favoris' : 'Ajouter aux favoris', async () => {
    await api('POST', `/api/agents/${encodeURIComponent(a.id)}/favorite`);
    await loadAgents();
  });
  fav.setAttribute('aria-pressed', a.favorite ? 'true' : 'false');
  const actions = [fav,
    button('Modifier', 'Modifier', async () => openEditor(a, a.id)),
    button('Exécuter', 'Exécuter', async () => openRun(a, a.id))];
  if (a.archived) {
    actions.push(button('Restaurer', 'Restaurer', async () => {
      await api('POST', `/api/agents/${encodeURIComponent(a.id)}/restore`);
      await loadAgents();
    }));
  } else {
    actions.push(button('Archiver', 'Archiver', async () => {
      await api('POST', `/api/agents/${encodeURIComponent(a.id)}/archive`);
      await loadAgents();
    }));
  }
  const del = button('Supprimer', 'Supprimer', async () => {
    if (!window.confirm(`Supprimer l'agent « ${a.name} » ?`)) return;
    await api('DELETE', `/api/agents/${encodeURIComponent(a.id)}`);
    if (editing && editing.id === a.id) closeEditor();
    await loadAgents();
  });
  del.classList.add('danger');
  actions.push(del);
  let state = a.enabled === false ? 'Désactivé' : 'Actif';
  if (a.archived) state = 'Archivé';
  if (a.library_status && a.library_status.has_update) state += ' · mise à jour disponible';
  return el('tr', { dataset: { id: a.id } },
    el('td', {}, el('strong', {}, a.name), a.description ? el('div', { class: 'muted' }, a.description) : null),
    // An archived agent's key is free again: it is not shown as its own.
    el('td', {}, a.archived ? el('span', { class: 'muted' }, 'Aucun (libéré à l\'archivage)')
      : a.hotkey ? formatLabel(a.hotkey) : 'Aucun'),
    el('td', {}, state),
    el('td', {}, el('div', { class: 'actions' }, ...actions, err)));
}

// The editor and the run panel open right under the row (or the button) that was clicked;
// `anchor` is an agent id, or null for the place under the list's buttons.
function placePanel(panel, anchor) {
  const body = document.getElementById('agents-body');
  const row = anchor ? body.querySelector(`tr[data-id="${CSS.escape(anchor)}"]`) : null;
  if (row) {
    const holder = el('tr', { class: 'panel-row', dataset: { for: anchor } }, el('td', { colspan: 4 }));
    holder.firstChild.append(panel);
    row.after(holder);
  } else {
    document.getElementById('panel-slot').append(panel);
  }
  panel.dataset.anchor = anchor || '';
}

// Puts the panels back in their resting place before the rows are rebuilt.
function parkPanels() {
  const park = document.getElementById('panel-park');
  for (const id of ['editor', 'run']) {
    const panel = document.getElementById(id);
    if (panel.closest('#agents-body')) park.append(panel);
  }
}

function renderAgents() {
  const query = document.getElementById('agent-search').value.trim();
  const archived = document.getElementById('show-archived').checked;
  const shown = agents.filter((a) => (archived || !a.archived) && matches(a, query));
  const body = document.getElementById('agents-body');
  const editor = document.getElementById('editor');
  const runPanel = document.getElementById('run');
  const open = [[editor, editor.dataset.anchor], [runPanel, runPanel.dataset.anchor]]
    .filter(([panel]) => !panel.hidden);
  parkPanels();
  if (!shown.length) body.replaceChildren(el('tr', {}, el('td', { colspan: 4, class: 'muted' }, 'Aucun agent')));
  else body.replaceChildren(...shown.map(rowFor));
  for (const [panel, anchor] of open) placePanel(panel, anchor || null);
}

async function loadAgents() {
  agents = await api('GET', '/api/agents');
  renderAgents();
}

async function loadShortcuts() {
  const data = await api('GET', '/api/shortcuts');
  document.getElementById('utility-list').replaceChildren(
    ...[...data.utilities, ...data.system].map((u) => el('li', { dataset: { id: u.id } },
      `${u.icon} ${u.name} — ${u.label || (u.hotkey ? formatLabel(u.hotkey) : 'non assigné')}`,
      u.enabled === false ? el('span', { class: 'muted' }, ` (inactif${u.note ? ` : ${u.note}` : ''})`) : null)));
}

// ---- editor

const FIELD_ERRORS = [
  [/memory_|capture_screenshot/i, 'err-options'],
  [/name|nommé/i, 'err-name'],
  [/raccourci|hotkey/i, 'err-hotkey'],
  [/prompt|détache/i, 'err-prompt'],
  [/output_mode/i, 'err-output'],
  [/llm_tier/i, 'err-tier'],
  [/mcp_permissions|pour /i, 'err-mcps'],
  [/write_mode|max_writes|blocked_tools|allowed_tools/i, 'err-write'],
  [/module|cha[iî]ne/i, 'err-modules'],
  [/orchestrator/i, 'err-scope'],
];

function errorPlace(message) {
  for (const [re, id] of FIELD_ERRORS) if (re.test(message)) return id;
  return 'err-form';
}

function clearFieldErrors() {
  for (const [, id] of FIELD_ERRORS) clearMessage(id);
  clearMessage('err-form');
  clearMessage('save-ok');
}

const RISK_LABELS = { low: 'faible', medium: 'moyen', high: 'élevé' };

function connectorRow(c, a) {
  const chosen = (a && a.mcps) || [];
  const perms = (a && a.mcp_permissions) || {};
  const p = perms[c.id] || {};
  const id = `mcp-${c.id}`;
  const box = el('input', { type: 'checkbox', id, value: c.id, checked: chosen.includes(c.id) });
  const mode = el('select', { 'aria-label': `Écritures de ${c.name}`, dataset: { role: 'mode' } },
    el('option', { value: '' }, 'Politique de l\'agent'),
    el('option', { value: 'none' }, 'Aucune écriture'),
    el('option', { value: 'ask' }, 'Demander confirmation'),
    el('option', { value: 'auto' }, 'Automatiques'));
  mode.value = p.write_mode || '';
  const max = el('input', { type: 'number', min: 1, max: 6, step: 1, value: p.max_writes || 1,
    'aria-label': `Écritures par exécution de ${c.name}`, dataset: { role: 'max' } });
  const risk = c.write_risk && c.write_risk !== 'none' ? ` (risque d'écriture : ${RISK_LABELS[c.write_risk] || c.write_risk})` : '';
  const off = c.enabled === false ? ' — désactivé' : '';
  return el('div', { class: 'mcp-row', dataset: { id: c.id } },
    box, el('label', { for: id }, `${c.name}${risk}${off}`), mode, max);
}

// Every enabled connector, and those the agent holds whatever their state: nothing the agent
// uses is left out of the form, so nothing is lost when it is saved.
function connectorsFor(a) {
  const chosen = (a && a.mcps) || [];
  const list = connectors.filter((c) => c.enabled !== false || chosen.includes(c.id));
  for (const id of chosen) {
    if (!list.some((c) => c.id === id)) list.push({ id, name: `${id} (introuvable)`, enabled: false });
  }
  return list;
}

function renderConnectors(a) {
  const list = connectorsFor(a);
  document.getElementById('ag-mcps').replaceChildren(
    ...(list.length ? list.map((c) => connectorRow(c, a)) : [el('p', { class: 'muted' }, 'Aucun connecteur disponible')]));
}

// A new agent shows the policy it will be saved with (the one the server gives its connectors),
// until the user picks one.
let writeAsk = 0;
async function showSuggestedWrites() {
  if (editing || writeChosen) return;
  const ids = [...document.querySelectorAll('#ag-mcps .mcp-row input[type=checkbox]:checked')].map((b) => b.value);
  const asked = ++writeAsk;
  const s = ids.length
    ? await api('GET', `/api/agents/write-defaults?mcps=${encodeURIComponent(ids.join(','))}`).catch(() => ({}))
    : {};
  if (asked !== writeAsk || editing || writeChosen) return;
  document.getElementById('ag-write-mode').value = s.write_mode || 'none';
  document.getElementById('ag-max-writes').value = s.max_writes || 1;
  const suggested = (s.blocked_tools || []).join(', ');
  const blocked = document.getElementById('ag-blocked');
  if (!blocked.value.trim() || blocked.value === suggestedBlocked) blocked.value = suggested;
  suggestedBlocked = suggested;
  setText('write-hint', s.write_mode
    ? 'Politique proposée d\'après le risque d\'écriture des connecteurs choisis : modifiable.' : '');
}

function moduleRow(m, index) {
  const n = index + 1;
  return el('div', { class: 'module-row', dataset: { source: m.source === undefined ? '' : String(m.source) } },
    el('label', { for: `mod-name-${n}` }, `Module ${n}`),
    el('input', { id: `mod-name-${n}`, value: m.name || `Module ${n}`, dataset: { role: 'name' } }),
    el('label', { for: `mod-step-${n}` }, 'Étape'),
    el('input', { id: `mod-step-${n}`, type: 'number', min: 1, max: 6, value: m.step || n, dataset: { role: 'step' } }),
    el('label', { for: `mod-prompt-${n}` }, 'Instructions'),
    el('textarea', { id: `mod-prompt-${n}`, rows: 2, dataset: { role: 'prompt' } }, m.system_prompt || ''),
    el('button', { type: 'button', 'aria-label': `Retirer le module ${n}`, onclick: (ev) => { ev.currentTarget.parentElement.remove(); } }, 'Retirer'));
}

function renderModules(list) {
  document.getElementById('ag-modules').replaceChildren(...list.map(moduleRow));
}

// The modules as shown; a module that was stored keeps its other fields (type, connectors,
// inputs).
function readModules() {
  return [...document.querySelectorAll('#ag-modules .module-row')].map((row, i) => {
    const stored = row.dataset.source === '' ? null : loadedModules[Number(row.dataset.source)];
    const base = stored ? { ...stored } : { id: i + 1, type: 'llm', inputs: [] };
    base.step = Number(row.querySelector('[data-role=step]').value) || 1;
    base.name = row.querySelector('[data-role=name]').value;
    base.system_prompt = row.querySelector('[data-role=prompt]').value;
    return base;
  });
}

function renderScope(a) {
  const scope = (a && a.orchestrator_scope) || [];
  const others = agents.filter((o) => !o.archived && (!a || o.id !== a.id));
  document.getElementById('ag-scope').replaceChildren(...others.map((o) => {
    const id = `scope-${o.id}`;
    return el('div', { class: 'scope-row' },
      el('input', { type: 'checkbox', id, value: o.id, checked: scope.includes(o.id) }),
      el('label', { for: id }, o.name));
  }));
}

async function fillHotkeys(a) {
  const q = a ? `?exclude=${encodeURIComponent(a.id)}` : '';
  const keys = await api('GET', `/api/agents/hotkeys${q}`);
  const select = document.getElementById('ag-hotkey');
  const options = [el('option', { value: '' }, 'Aucun raccourci')];
  if (!a) options.unshift(el('option', { value: '__auto' }, 'Premier raccourci libre'));
  for (const k of keys.available) options.push(el('option', { value: k }, formatLabel(k)));
  if (a && a.hotkey && !keys.available.includes(a.hotkey)) options.push(el('option', { value: a.hotkey }, formatLabel(a.hotkey)));
  select.replaceChildren(...options);
  select.value = a ? (a.hotkey || '') : '__auto';
}

async function openEditor(a, anchor = null) {
  await connectorsLoaded;
  editing = a || null;
  const editor = document.getElementById('editor');
  parkPanels();
  placePanel(editor, anchor);
  clearFieldErrors();
  document.getElementById('editor-titre').textContent = a ? `Modifier « ${a.name} »` : 'Nouvel agent';
  document.getElementById('ag-name').value = a ? a.name : '';
  document.getElementById('ag-enabled').checked = a ? a.enabled !== false : true;
  document.getElementById('ag-prompt').value = a ? (a.system_prompt || '') : '';
  document.getElementById('ag-description').value = a ? (a.description || '') : '';
  document.getElementById('ag-output').value = a ? (a.output_mode || 'capsule') : 'capsule';
  document.getElementById('ag-tier').value = a && a.llm_tier === 'fast' ? 'fast' : 'thinking';
  loadedTier = document.getElementById('ag-tier').value;
  document.getElementById('ag-write-mode').value = a ? (a.write_mode || 'none') : 'none';
  document.getElementById('ag-max-writes').value = a ? (a.max_writes || 1) : 1;
  document.getElementById('ag-blocked').value = a ? (a.blocked_tools || []).join(', ') : '';
  writeChosen = false;
  suggestedBlocked = '';
  document.getElementById('write-hint').textContent = '';
  const chain = document.getElementById('ag-chain');
  chain.checked = !!(a && a.is_chain);
  chain.disabled = !!a;  // a chain is chosen when the agent is made
  loadedModules = (a && a.modules) || [];
  renderModules(loadedModules.map((m, i) => ({ ...m, source: i })));
  document.getElementById('ag-orchestrator').checked = !!(a && a.is_orchestrator);
  document.getElementById('ag-mcp-accessible').checked = !!(a && a.mcp_accessible);
  document.getElementById('ag-web-search').checked = !!(a && a.web_search_enabled);
  document.getElementById('ag-followup').checked = !!(a && a.accepts_followup);
  document.getElementById('ag-capture').value = (a && a.capture_screenshot) || 'never';
  document.getElementById('ag-memory').checked = !!(a && a.memory_enabled);
  document.getElementById('ag-memory-mode').value = (a && a.memory_write_mode) || 'none';
  document.getElementById('ag-memory-max').value = (a && a.memory_max_writes) || 1;
  renderConnectors(a);
  renderScope(a);
  editor.hidden = false;
  await fillHotkeys(a);
  editor.scrollIntoView({ block: 'nearest' });
  document.getElementById('ag-name').focus();
}

function closeEditor() {
  editing = null;
  const editor = document.getElementById('editor');
  editor.hidden = true;
  parkPanels();
  editor.dataset.anchor = '';
}

function readForm() {
  const mcps = [];
  // Permissions of connectors this page does not list are kept.
  const permissions = { ...((editing && editing.mcp_permissions) || {}) };
  for (const row of document.querySelectorAll('#ag-mcps .mcp-row')) delete permissions[row.dataset.id];
  for (const row of document.querySelectorAll('#ag-mcps .mcp-row')) {
    const id = row.dataset.id;
    if (!row.querySelector('input[type=checkbox]').checked) continue;
    mcps.push(id);
    const mode = row.querySelector('[data-role=mode]').value;
    if (mode) permissions[id] = { write_mode: mode, max_writes: Number(row.querySelector('[data-role=max]').value) };
  }
  const body = {
    name: document.getElementById('ag-name').value.trim(),
    enabled: document.getElementById('ag-enabled').checked,
    system_prompt: document.getElementById('ag-prompt').value,
    description: document.getElementById('ag-description').value.trim(),
    output_mode: document.getElementById('ag-output').value,
    mcps,
    mcp_permissions: permissions,
    max_writes: Number(document.getElementById('ag-max-writes').value),
    blocked_tools: document.getElementById('ag-blocked').value.split(',').map((s) => s.trim()).filter(Boolean),
    modules: readModules(),
    is_orchestrator: document.getElementById('ag-orchestrator').checked,
    mcp_accessible: document.getElementById('ag-mcp-accessible').checked,
    web_search_enabled: document.getElementById('ag-web-search').checked,
    accepts_followup: document.getElementById('ag-followup').checked,
    capture_screenshot: document.getElementById('ag-capture').value,
    memory_enabled: document.getElementById('ag-memory').checked,
    memory_write_mode: document.getElementById('ag-memory-mode').value,
    memory_max_writes: Number(document.getElementById('ag-memory-max').value),
  };
  // The tier is sent only when chosen here: stored tiers such as "none" are kept.
  const tier = document.getElementById('ag-tier').value;
  if (!editing || tier !== loadedTier) body.llm_tier = tier;
  if (body.is_orchestrator) body.orchestrator_scope = [...document.querySelectorAll('#ag-scope input:checked')].map((i) => i.value);
  // The policy shown is the one saved (for a new agent, the form shows its connectors' suggestion).
  body.write_mode = document.getElementById('ag-write-mode').value;
  const key = document.getElementById('ag-hotkey').value;
  if (key !== '__auto') body.hotkey = key;
  if (!editing) body.is_chain = document.getElementById('ag-chain').checked;
  if (!body.modules.length) delete body.modules;
  if (!body.description) delete body.description;
  return body;
}

async function confirmKey(agent) {
  if (!agent.hotkey) return 'sans raccourci';
  const s = await api('GET', `/api/agents/${encodeURIComponent(agent.id)}/hotkey-status`);
  return s.registered ? `raccourci ${formatLabel(agent.hotkey)} actif` : `raccourci ${formatLabel(agent.hotkey)} non enregistré`;
}

async function save() {
  clearFieldErrors();
  const body = readForm();
  let answer;
  try {
    if (editing) {
      try {
        answer = await api('PUT', `/api/agents/${encodeURIComponent(editing.id)}`, body);
      } catch (e) {
        if (!(e.body && e.body.detach_required)) throw e;
        if (!window.confirm(`${e.message} Continuer ?`)) {
          showError('err-prompt', e);
          return;
        }
        answer = await api('PUT', `/api/agents/${encodeURIComponent(editing.id)}`, { ...body, confirm_detach: true });
      }
    } else {
      answer = await api('POST', '/api/agents', body);
    }
  } catch (e) {
    showError(errorPlace(e.message), e);
    return;
  }
  const agent = answer.agent;
  await loadAgents();
  const key = await confirmKey(agent).catch(() => '');
  editing = agents.find((a) => a.id === agent.id) || agent;
  document.getElementById('editor-titre').textContent = `Modifier « ${editing.name} »`;
  document.getElementById('ag-chain').disabled = true;
  document.getElementById('ag-tier').value = editing.llm_tier === 'fast' ? 'fast' : 'thinking';
  loadedTier = document.getElementById('ag-tier').value;
  loadedModules = editing.modules || [];
  renderModules(loadedModules.map((m, i) => ({ ...m, source: i })));
  await fillHotkeys(editing);
  showOk('save-ok', `Agent « ${agent.name} » enregistré${key ? ` — ${key}` : ''}`);
}

// ---- run

function openRun(a, anchor = null) {
  running = a;
  const panel = document.getElementById('run');
  parkPanels();
  placePanel(panel, anchor);
  document.getElementById('run-titre').textContent = `Exécuter « ${a.name} »`;
  document.getElementById('run-result').textContent = '';
  clearMessage('run-error');
  panel.hidden = false;
  panel.scrollIntoView({ block: 'nearest' });
  document.getElementById('run-text').focus();
}

async function run() {
  if (!running) return;
  const text = document.getElementById('run-text').value;
  setText('run-progress', 'Exécution en cours…');
  document.getElementById('run-result').textContent = '';
  try {
    const r = await api('POST', `/api/agents/${encodeURIComponent(running.id)}/run`, { text });
    document.getElementById('run-result').textContent = r.result;
  } finally {
    document.getElementById('run-progress').textContent = '';
  }
}

// ---- library

async function showDiff(agentId, err) {
  const d = await api('GET', `/api/agents/${encodeURIComponent(agentId)}/library-diff`);
  setText('diff-current', d.current_version);
  setText('diff-latest', d.latest_version);
  setText('diff-changelog', d.changelog || 'Aucune');
  document.getElementById('diff-mine').textContent = d.current_prompt;
  document.getElementById('diff-library').textContent = d.library_prompt;
  document.getElementById('library-diff').hidden = false;
  clearMessage(err);
}

async function loadLibrary() {
  const [data] = await Promise.all([api('GET', '/api/agents/library'), loadAgents()]);
  const byLibrary = new Map(agents.filter((a) => a.library_id).map((a) => [a.library_id, a]));
  const entries = Object.entries(data.library || {});
  entries.sort((x, y) => String(x[1].name || x[0]).localeCompare(String(y[1].name || y[0]), 'fr'));
  document.getElementById('library-body').replaceChildren(...entries.map(([id, t]) => {
    const err = el('span', { class: 'error', role: 'alert' });
    const installed = byLibrary.get(id) || agents.find((a) => a.id === id);
    const cell = el('div', { class: 'actions' });
    if (!installed) {
      const b = el('button', { type: 'button', 'aria-label': `Installer ${t.name || id}` }, 'Installer');
      b.addEventListener('click', () => act(b, err, async () => {
        const r = await api('POST', `/api/agents/add-from-library/${encodeURIComponent(id)}`);
        showOk(err, r.message);
        await loadLibrary();
      }));
      cell.append(b);
    } else {
      cell.append(el('span', { class: 'muted' }, 'Installé'));
      // Differences and reset compare with the connected library's templates only.
      if (installed.library_id && t.source === 'connected') {
        const diff = el('button', { type: 'button', 'aria-label': `Différences de ${t.name || id}` }, 'Différences');
        diff.addEventListener('click', () => act(diff, err, () => showDiff(installed.id, err)));
        const reset = el('button', { type: 'button', 'aria-label': `Réinitialiser ${t.name || id}` }, 'Réinitialiser');
        reset.addEventListener('click', () => act(reset, err, async () => {
          if (!window.confirm('Remettre les instructions de la bibliothèque ?')) return;
          await api('POST', `/api/agents/${encodeURIComponent(installed.id)}/reset-to-library`);
          showOk(err, 'Instructions réinitialisées');
          await loadAgents();
        }));
        cell.append(diff, reset);
      }
    }
    cell.append(err);
    return el('tr', { dataset: { id } },
      el('td', {}, el('strong', {}, t.name || id)),
      el('td', {}, t.description || ''),
      el('td', {}, cell));
  }));
}

// ---- files a store could not read

async function loadStoreProblems() {
  const data = await api('GET', '/api/store-problems');
  const card = document.getElementById('store-problems');
  card.hidden = !data.problems.length;
  document.getElementById('store-problems-list').replaceChildren(...data.problems.map((p) =>
    el('li', { dataset: { file: p.file } }, p.message)));
}

// ---- first run

async function loadFirstRun() {
  const data = await api('GET', '/api/mcps/templates');
  const card = document.getElementById('first-run');
  card.hidden = !data.first_run || !data.templates.length;
  card.dataset.loaded = 'true';
  if (card.hidden) return;
  document.getElementById('personas-list').replaceChildren(...data.templates.map((t) => {
    const err = el('span', { class: 'error', role: 'alert' });
    const b = el('button', { type: 'button', 'aria-label': `Choisir le profil ${t.name}` }, 'Choisir');
    b.addEventListener('click', () => act(b, err, async () => {
      await api('POST', `/api/mcps/templates/${encodeURIComponent(t.id)}/apply`);
      await finishFirstRun(`Profil « ${t.name} » appliqué`);
    }));
    return el('li', { dataset: { id: t.id } }, el('strong', {}, t.name), t.description ? ` — ${t.description}` : '',
      t.info ? el('div', { class: 'muted' }, t.info) : null, b, err);
  }));
}

async function finishFirstRun(message) {
  document.getElementById('first-run').hidden = true;
  showOk('control-ok', message);
  connectorsLoaded = loadConnectors();
  await connectorsLoaded;
}

document.getElementById('btn-skip-setup').addEventListener('click', (ev) => act(ev.currentTarget, 'first-error', async () => {
  // The connectors on now stay on; the first run is over.
  const list = await api('GET', '/api/mcps/list');
  await api('POST', '/api/mcps/complete-setup', { mcps: list.filter((m) => m.enabled).map((m) => m.id) });
  await finishFirstRun('Connecteurs actuels gardés');
}));

// ---- wiring

function selectTab(which) {
  const library = which === 'library';
  document.getElementById('tab-mine').setAttribute('aria-selected', String(!library));
  document.getElementById('tab-library').setAttribute('aria-selected', String(library));
  document.getElementById('panel-mine').hidden = library;
  document.getElementById('panel-library').hidden = !library;
  if (library) loadLibrary().catch((e) => showError('library-error', e));
  else loadAgents().catch((e) => showError('list-error', e));
}

document.getElementById('tab-mine').addEventListener('click', () => selectTab('mine'));
document.getElementById('tab-library').addEventListener('click', () => selectTab('library'));
document.getElementById('agent-search').addEventListener('input', renderAgents);
document.getElementById('show-archived').addEventListener('change', renderAgents);
document.getElementById('btn-new').addEventListener('click', (ev) => act(ev.currentTarget, 'list-error', () => openEditor(null, null)));
document.getElementById('btn-cancel').addEventListener('click', closeEditor);
document.getElementById('btn-add-module').addEventListener('click', () => {
  const box = document.getElementById('ag-modules');
  const n = box.querySelectorAll('.module-row').length;
  box.append(moduleRow({ step: n + 1 }, n));
});
document.getElementById('agent-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(document.getElementById('btn-save'), 'err-form', save);
});
document.getElementById('run-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(document.getElementById('btn-run'), 'run-error', run);
});

document.getElementById('btn-pause').addEventListener('click', (ev) => act(ev.currentTarget, 'control-error', async () => {
  await api('POST', '/api/pause');
  const s = await api('GET', '/api/status');
  renderStatus(s);
  showStatus(s);
}));
document.getElementById('btn-restart').addEventListener('click', (ev) => act(ev.currentTarget, 'control-error', async () => {
  const r = await api('POST', '/api/restart');
  showOk('control-ok', r.message);
}));
document.getElementById('btn-quit').addEventListener('click', (ev) => act(ev.currentTarget, 'control-error', async () => {
  if (!window.confirm('Quitter Orbelo ?')) return;
  const r = await api('POST', '/api/quit');
  showOk('control-ok', r.message);
  showStopped('Arrêt en cours…');
}));

startStatus(renderStatus);
loadAgents().catch((e) => showError('list-error', e));
loadShortcuts().catch((e) => showError('list-error', e));
// The connectors an agent may use: every registered one (the memory connector included),
// with the details of the agent-editing list where it has them.
function loadConnectors() {
  return Promise.all([api('GET', '/api/mcps/list'), api('GET', '/api/mcps')])
    .then(([all, editable]) => {
      const details = new Map(editable.map((c) => [c.id, c]));
      connectors = all.map((c) => ({ ...c, ...(details.get(c.id) || {}) }));
    })
    .catch((e) => showError('list-error', e));
}
connectorsLoaded = loadConnectors();
document.getElementById('ag-mcps').addEventListener('change', (ev) => {
  if (ev.target.matches('input[type=checkbox]')) showSuggestedWrites().catch((e) => showError('err-write', e));
});
for (const id of ['ag-write-mode', 'ag-max-writes', 'ag-blocked']) {
  document.getElementById(id).addEventListener('input', () => { writeChosen = true; setText('write-hint', ''); });
}
loadFirstRun().catch((e) => showError('first-error', e));
loadStoreProblems().catch((e) => showError('list-error', e));
