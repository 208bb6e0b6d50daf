import { api, apiForm, act, el, setText, showOk, showError, clearMessage, poll, startStatus, ApiError } from '../orbelo.js';
import { renderMarkdown } from '../markdown.js';

const byId = (id) => document.getElementById(id);
const PROJECT_ID = new URLSearchParams(window.location.search).get('id') || '';
const base = `/api/miniapp/projects/${encodeURIComponent(PROJECT_ID)}`;
const tokenMeta = document.querySelector('meta[name="orbelo-token"]');
const TOKEN = tokenMeta ? tokenMeta.content : '';

const LEVELS = { low: 'faible', medium: 'moyen', high: 'élevé', none: 'aucun' };
const SEVERITIES = { info: 'information', low: 'faible', medium: 'moyen', high: 'élevé' };
const STATES = { running: 'en cours', done: 'terminé', error: 'erreur', ok: 'ok', warning: 'attention' };

let project = null;
let detail = null;       // the last GET of the project
let formFields = [];     // the fields shown in the run form
let carried = {};        // values entered before the script asked for more
let reviewed = null;     // {source, file} of the last analysis
let stopMeetingPoll = null;
let runText = '';        // the report of the run in progress, as it arrives
let askedThisRun = false;
let runFailed = false;
const uploads = new Set();  // file fields still being sent

function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'medium' });
}

function asText(value) {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// ---- the project

// Said once on this machine: scripts run without their sandbox (bubblewrap cannot make its
// namespaces here); the run still ends every process of the script.
const ISOLATION_SEEN = 'orbelo.projects.isolationNotice';
function showIsolation(isolated) {
  const box = byId('isolation-notice');
  if (!box) return;
  let seen = false;
  try { seen = window.localStorage.getItem(ISOLATION_SEEN) === '1'; } catch { /* storage off: say it */ }
  box.hidden = isolated !== false || seen;
}
byId('isolation-ok')?.addEventListener('click', () => {
  try { window.localStorage.setItem(ISOLATION_SEEN, '1'); } catch { /* said again next time */ }
  byId('isolation-notice').hidden = true;
});

async function load() {
  if (!PROJECT_ID) throw new ApiError('Projet introuvable', 404, null);
  detail = await api('GET', base);
  project = detail.project;
  byId('proj-view').hidden = false;
  document.querySelector('main h1').textContent = project.name || 'Projet';
  showIsolation(detail.isolated);
  setText('proj-name', project.name || 'Sans nom');
  setText('proj-description', project.description || '');
  const meta = detail.metadata || {};
  const parts = [];
  if (detail.has_script) {
    parts.push(`Script : ${project.script_filename}`);
    if (meta.version) parts.push(`version ${meta.version}`);
    parts.push(detail.deps_locked ? 'dépendances verrouillées' : 'dépendances non verrouillées');
    if (detail.security && detail.security.overridden) parts.push('risque accepté');
  } else {
    parts.push('Aucun script pour l\'instant.');
  }
  setText('proj-script-state', parts.join(' · '));
  fillSettings();
  byId('script-tools').hidden = !detail.has_script;
  byId('run-box').hidden = !detail.has_script;
  byId('publish-box').hidden = !detail.has_script;
  renderRuns();
  if (detail.has_script && formFields.length === 0 && Object.keys(carried).length === 0) {
    renderFields(describedForm());
  }
  await Promise.all([loadSecrets(), loadVersions()]);
}

// The form the script describes (cached at upload); the same array each time for one load.
function describedForm() {
  const describe = (detail && detail.describe) || {};
  return Array.isArray(describe.form) ? describe.form : [];
}

function fillSettings() {
  byId('set-name').value = project.name || '';
  byId('set-description').value = project.description || '';
  byId('set-keywords').value = (project.routing_keywords || []).join(', ');
  byId('set-model').value = project.model || '';
  byId('set-connector').checked = !!project.available_as_connector;
  byId('set-miniapp').checked = project.mini_app_enabled !== false;
}

async function loadModels() {
  const { models } = await api('GET', '/api/miniapp/models');
  const select = byId('set-model');
  for (const m of models) select.append(el('option', { value: m.id }, m.label));
  if (project) select.value = project.model || '';
}

byId('form-settings').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(ev.target.querySelector('button[type=submit]'), 'settings-error', async () => {
    const keywords = byId('set-keywords').value.split(',').map((k) => k.trim()).filter(Boolean);
    const model = byId('set-model').value;
    const answer = await api('PATCH', base, {
      name: byId('set-name').value,
      description: byId('set-description').value,
      routing_keywords: keywords,
      model: model || null,
      available_as_connector: byId('set-connector').checked,
      mini_app_enabled: byId('set-miniapp').checked,
    });
    project = answer.project;
    await load();
    showOk('settings-ok', 'Réglages enregistrés');
  });
});

// ---- review before storing

// The launch modes of the script analysis, as the user reads them.
const MODE_LABELS = { miniapp: 'formulaire (mini-app)', connector: 'connecteur d\'agent',
  schedule: 'lancement planifié', webhook: 'appel web (webhook)' };

function renderReview(answer) {
  byId('review').hidden = false;
  const security = answer.security || {};
  byId('review-explanation').replaceChildren(answer.explanation
    ? renderMarkdown(answer.explanation)
    : document.createTextNode('Pas d\'explication disponible (modèle injoignable).'));
  const level = LEVELS[security.level] || security.level || 'inconnu';
  const verdict = security.llm_verdict || {};
  let levelText = `Niveau de risque : ${level}.`;
  if (security.blocked) levelText += ' Script jugé dangereux après double vérification.';
  if (verdict.reason) levelText += ` Avis du modèle : ${verdict.reason}`;
  setText('review-level', levelText);
  byId('review-level').className = security.blocked ? 'error' : '';
  // Each finding: [severity, category, message, line].
  byId('review-findings').replaceChildren(...(security.findings || []).map((f) => {
    const [severity, category, message, line] = Array.isArray(f) ? f : [f.severity, f.category, f.message, f.line];
    return el('li', {}, `${SEVERITIES[severity] || asText(severity)} — ${asText(category)}${line ? ` (ligne ${line})` : ''} : ${asText(message)}`);
  }));
  const meta = answer.metadata || {};
  const caps = answer.capabilities || {};
  const facts = [
    ['Version', meta.version],
    ['Dépendances', (meta.dependencies || []).join(', ') || 'aucune'],
    ['Secrets demandés', (meta.secrets || []).join(', ') || 'aucun'],
    ['Accès au modèle', meta.llm_access ? 'demandé' : 'non'],
    ['Modes de lancement', (caps.supported_modes || []).map((m) => MODE_LABELS[m] || asText(m)).join(', ')],
  ];
  byId('review-facts').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, asText(v) || '—')]));
  const wantsLlm = !!meta.llm_access;
  byId('grant-llm').hidden = !wantsLlm;
  byId('grant-llm-label').hidden = !wantsLlm;
  byId('grant-llm').checked = false;
  const blocked = !!security.blocked;
  byId('ack-risk').hidden = !blocked;
  byId('ack-risk-label').hidden = !blocked;
  byId('ack-risk').checked = false;
  byId('save-warnings').replaceChildren();
  clearMessage('save-ok');
  clearMessage('save-error');
}

byId('form-script').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(byId('script-analyse'), 'analyse-error', async () => {
    const file = byId('script-file').files[0] || null;
    const source = file ? await file.text() : byId('script-source').value;
    setText('analyse-state', 'Analyse en cours…');
    try {
      const answer = await api('POST', '/api/miniapp/validate-script', { source });
      reviewed = { source, file };
      renderReview(answer);
    } finally {
      setText('analyse-state', '');
    }
  });
});

byId('script-save').addEventListener('click', () => {
  act(byId('script-save'), 'save-error', async () => {
    if (!reviewed) throw new Error('Analysez d\'abord le script.');
    const grant = byId('grant-llm').checked;
    const ack = byId('ack-risk').checked;
    let answer;
    try {
      if (reviewed.file) {
        const form = new FormData();
        form.append('file', reviewed.file, reviewed.file.name);
        form.append('grant_llm_access', grant ? 'true' : 'false');
        form.append('acknowledge_risk', ack ? 'true' : 'false');
        answer = await apiForm('POST', `${base}/script`, form);
      } else {
        answer = await api('POST', `${base}/script`, { source: reviewed.source, grant_llm_access: grant, acknowledge_risk: ack });
      }
    } catch (e) {
      if (e.body && e.body.blocked) {
        byId('ack-risk').hidden = false;
        byId('ack-risk-label').hidden = false;
      }
      throw e;
    }
    const warnings = [];
    if (answer.version_warning) warnings.push(answer.version_warning);
    for (const w of answer.maintenance_warnings || []) warnings.push(w);
    byId('save-warnings').replaceChildren(...warnings.map((w) => el('li', { class: 'notice' }, w)));
    formFields = [];
    carried = {};
    await load();
    showOk('save-ok', 'Script enregistré');
  });
});

byId('script-check').addEventListener('click', () => {
  act(byId('script-check'), 'tools-error', async () => {
    clearMessage('tools-ok');
    const answer = await api('POST', `${base}/check`);
    if (!answer.ok) {
      showError('tools-error', `La vérification a échoué : ${runError(answer.error)}`);
      return;
    }
    if (!answer.supported) {
      showOk('tools-ok', 'Ce script ne propose pas de vérification.');
      return;
    }
    showOk('tools-ok', `Vérification réussie${answer.details === null || answer.details === undefined ? '.' : ` : ${detailsSentence(answer.details)}`}`);
  });
});

byId('script-lock').addEventListener('click', () => {
  act(byId('script-lock'), 'tools-error', async () => {
    clearMessage('tools-ok');
    await api('POST', `${base}/lock`);
    await load();
    showOk('tools-ok', 'Dépendances verrouillées');
  });
});

// What a check found, in words: "clé : valeur" pairs rather than JSON.
function detailsSentence(details) {
  if (details && typeof details === 'object' && !Array.isArray(details)) {
    const parts = Object.entries(details).map(([k, v]) => `${k} : ${typeof v === 'boolean' ? (v ? 'oui' : 'non') : asText(v)}`);
    return parts.length ? `${parts.join(', ')}.` : 'rien à signaler.';
  }
  if (Array.isArray(details)) return `${details.map(asText).join(', ')}.`;
  return `${asText(details)}.`;
}

// The runner's error words, as a sentence for the user.
function runError(error) {
  if (error === 'timeout') return 'le script n\'a pas terminé dans le temps imparti et a été arrêté.';
  return asText(error) || 'erreur inconnue.';
}

// ---- the run form

// Extensions of a file field's `accept` ("csv, .xlsx"), each with its dot.
function acceptList(accept) {
  return asText(accept).split(',').map((x) => x.trim().toLowerCase()).filter(Boolean)
    .map((x) => (x.startsWith('.') ? x : `.${x}`));
}

// A file field: the chosen file is sent to the upload route at once; the field's value is
// the local path it was stored under.
function fileControl(field, id) {
  const input = el('input', { id, type: 'file' });
  const accept = acceptList(field.accept);
  if (accept.length) input.accept = accept.join(',');
  const state = el('span', { class: 'muted', role: 'status' });
  const box = el('span', { class: 'file-field' }, input, ' ', state);
  box.dataset.file = '1';
  box.path = null;
  box.input = input;
  input.addEventListener('change', () => {
    box.path = null;
    const file = input.files[0];
    if (!file) {
      state.textContent = '';
      return;
    }
    state.className = 'muted';
    state.textContent = 'Envoi du fichier…';
    const form = new FormData();
    form.append('file', file, file.name);
    if (accept.length) form.append('accept', accept.join(','));
    const sending = apiForm('POST', `/api/chat/conversations/${encodeURIComponent(`projet-${PROJECT_ID}`)}/upload-file`, form)
      .then((answer) => {
        box.path = answer.path;
        state.textContent = `Fichier prêt : ${answer.filename}`;
      })
      .catch((e) => {
        state.className = 'error';
        state.textContent = e.message || 'Envoi impossible';
      })
      .finally(() => uploads.delete(sending));
    uploads.add(sending);
  });
  return box;
}

function optionList(options) {
  return (Array.isArray(options) ? options : []).map((o) => (o && typeof o === 'object'
    ? { value: asText(o.value ?? o.id ?? o.label), label: asText(o.label ?? o.value ?? o.id) }
    : { value: asText(o), label: asText(o) }));
}

function fieldControl(field, prefix) {
  const id = `${prefix}${field.id}`;
  const type = field.type || 'text';
  let control;
  if (type === 'select' || type === 'select-linked') {
    control = el('select', { id });
    const fill = (options) => {
      control.replaceChildren(el('option', { value: '' }, field.placeholder || '—'),
        ...optionList(options).map((o) => el('option', { value: o.value }, o.label)));
      if (field.default !== undefined) control.value = asText(field.default);
    };
    if (type === 'select') fill(field.options);
    else {
      fill([]);
      control.dataset.source = field.source || '';
      control.dataset.linked = '1';
      control.refill = (sourceValue) => fill((field.options_map || {})[sourceValue] || []);
    }
  } else if (type === 'dynamic-list') {
    control = el('div', { id, class: 'span', role: 'group', 'aria-label': field.label || field.id });
    const items = el('div', {});
    const add = el('button', { type: 'button' }, field.add_label || 'Ajouter');
    const addItem = () => {
      const n = items.children.length;
      if (field.max && n >= field.max) return;
      const row = el('fieldset', { class: 'grid' }, el('legend', {}, `${field.label || field.id} ${n + 1}`));
      for (const sub of field.item_fields || []) {
        const c = fieldControl(sub, `${id}-${n}-`);
        row.append(el('label', { for: c.id }, sub.label || sub.id), c);
      }
      items.append(row);
    };
    add.addEventListener('click', addItem);
    control.append(items, add);
    control.collect = () => [...items.children].map((row) => {
      const value = {};
      for (const sub of field.item_fields || []) {
        const c = row.querySelector(`[data-field="${CSS.escape(sub.id)}"]`);
        if (c) value[sub.id] = readControl(c, sub);
      }
      return value;
    });
    for (let i = 0; i < (field.min || 0); i += 1) addItem();
  } else if (type === 'checkbox') {
    control = el('input', { id, type: 'checkbox' });
    control.checked = field.default === true;
  } else if (type === 'multiselect') {
    const options = optionList(field.options);
    control = el('select', { id, multiple: true, size: Math.min(6, Math.max(2, options.length)) },
      ...options.map((o) => el('option', { value: o.value }, o.label)));
    const chosen = Array.isArray(field.default) ? field.default.map(asText) : [];
    for (const option of control.options) option.selected = chosen.includes(option.value);
  } else if (type === 'date') {
    control = el('input', { id, type: 'date' });
    if (typeof field.default === 'string') control.value = field.default;
  } else if (type === 'file') {
    control = fileControl(field, id);
  } else if (type === 'number') {
    control = el('input', { id, type: 'number', step: 'any', min: field.min, max: field.max });
    if (field.default !== undefined && field.default !== null) control.value = asText(field.default);
  } else if (type === 'textarea') {
    control = el('textarea', { id, rows: 4 });
  } else {
    control = el('input', { id, type: 'text', autocomplete: 'off' });
    if (field.default !== undefined && field.default !== null) control.value = asText(field.default);
  }
  control.dataset.field = field.id;
  if (field.required && control.tagName !== 'DIV' && type !== 'checkbox') {
    if (type === 'file') control.input.required = true;
    else control.required = true;
  }
  return control;
}

function readControl(control, field) {
  if (control.collect) return control.collect();
  const type = field.type || 'text';
  if (type === 'checkbox') return control.checked;
  if (type === 'multiselect') return [...control.selectedOptions].map((o) => o.value);
  if (type === 'file') return control.path;
  const raw = control.value;
  if ((field.type || 'text') === 'number') return raw === '' ? null : Number(raw);
  return raw;
}

function renderFields(fields, message) {
  formFields = fields;
  const box = byId('run-fields');
  const controls = fields.map((f) => [f, fieldControl(f, 'in-')]);
  box.replaceChildren(...controls.flatMap(([f, c]) => (c.tagName === 'DIV'
    ? [el('span', { class: 'span' }, f.label || f.id), c]
    : [el('label', { for: c.input ? c.input.id : c.id }, `${f.label || f.id}${f.required ? ' *' : ''}`), c])));
  // A linked list follows the value of its source field.
  for (const [, c] of controls) {
    if (!c.dataset.linked) continue;
    const source = box.querySelector(`[data-field="${CSS.escape(c.dataset.source)}"]`);
    if (source) {
      source.addEventListener('change', () => c.refill(source.value));
      c.refill(source.value);
    }
  }
  byId('run-message').hidden = !message;
  if (message) byId('run-message').textContent = message;
  byId('meeting').hidden = false;
}

function collectInputs() {
  const inputs = { ...carried };
  for (const f of formFields) {
    const c = byId('run-fields').querySelector(`[data-field="${CSS.escape(f.id)}"]`);
    if (!c) continue;
    const v = readControl(c, f);
    if (v !== null && v !== '') inputs[f.id] = v;
  }
  return inputs;
}

// ---- a run, streamed

const DASHBOARD = {
  stat: (w) => el('div', { class: 'card stat' }, el('span', { class: 'muted' }, asText(w.label)), ' ',
    el('strong', {}, asText(w.value)), w.delta !== undefined ? el('span', { class: 'muted' }, ` (${asText(w.delta)})`) : null),
  status: (w) => el('div', { class: 'card' }, `${asText(w.label)} : ${STATES[w.state] || asText(w.state)}`,
    w.detail ? el('span', { class: 'muted' }, ` — ${asText(w.detail)}`) : null),
  markdown: (w) => { const box = el('div', { class: 'answer markdown' }); box.append(renderMarkdown(asText(w.content))); return box; },
  table: (w) => {
    const columns = Array.isArray(w.columns) ? w.columns : [];
    const rows = Array.isArray(w.rows) ? w.rows : [];
    return el('table', { class: 'list' }, w.label ? el('caption', {}, asText(w.label)) : null,
      el('thead', {}, el('tr', {}, ...columns.map((c) => el('th', { scope: 'col' }, asText(c))))),
      el('tbody', {}, ...rows.map((r) => el('tr', {}, ...(Array.isArray(r)
        ? r.map((v) => el('td', {}, asText(v)))
        : columns.map((c) => el('td', {}, asText(r && typeof r === 'object' ? r[c] : r))))))));
  },
  bars: (w) => {
    const items = Array.isArray(w.items) ? w.items : [];
    const top = Math.max(1, ...items.map((i) => Number(i.value) || 0));
    return el('div', { class: 'card' }, w.label ? el('h4', {}, asText(w.label)) : null,
      ...items.map((i) => el('div', {}, el('label', {}, asText(i.label)), ' ',
        el('meter', { min: 0, max: top, value: Number(i.value) || 0 }), ` ${asText(i.value)}`)));
  },
};

function renderDashboard(widgets) {
  byId('dashboard').replaceChildren(...widgets.filter((w) => w && DASHBOARD[w.type]).map((w) => DASHBOARD[w.type](w)));
}

function handleEvent(e) {
  switch (e.type) {
    case 'progress':
      byId('run-progress').value = Number(e.value) || 0;
      setText('run-progress-label', `${Number(e.value) || 0} %${e.label ? ` — ${e.label}` : ''}`);
      break;
    case 'step': {
      // One line per step: a later state of the same step replaces the earlier one.
      const text = `${asText(e.label)} (${STATES[e.state] || asText(e.state)})`;
      const known = [...byId('run-steps').children].find((li) => li.dataset.step === asText(e.label));
      if (known) known.textContent = text;
      else byId('run-steps').append(el('li', { 'data-step': asText(e.label) }, text));
      break;
    }
    case 'log':
      byId('run-logs').textContent += `${asText(e.line)}\n`;
      break;
    case 'form':
      askedThisRun = true;
      carried = collectInputs();
      renderFields(Array.isArray(e.form) ? e.form : [], e.message || 'Le script a besoin d\'informations.');
      break;
    case 'dashboard':
      byId('run-outcome').hidden = false;
      renderDashboard(Array.isArray(e.dashboard) ? e.dashboard : []);
      break;
    case 'text':
      byId('run-outcome').hidden = false;
      runText += asText(e.delta);
      byId('run-result').replaceChildren(renderMarkdown(runText));
      break;
    case 'error':
      runFailed = true;
      showError('run-error', asText(e.message));
      break;
    default:
      break;
  }
}

async function streamRun(inputs) {
  let response;
  try {
    response = await fetch(`${base}/run`, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'X-Orbelo-Token': TOKEN, 'Content-Type': 'application/json' },
      body: JSON.stringify({ inputs }),
    });
  } catch (e) {
    throw new Error('Orbelo ne répond pas. Vérifiez que l\'application tourne.');
  }
  if (!response.ok) {
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    throw new Error((body && body.error) || `Erreur ${response.status} du serveur local.`);
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let cut = buffer.indexOf('\n\n');
    while (cut >= 0) {
      const chunk = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      for (const line of chunk.split('\n')) {
        if (!line.startsWith('data: ')) continue;
        try { handleEvent(JSON.parse(line.slice(6))); } catch (e) { /* a malformed event is skipped */ }
      }
      cut = buffer.indexOf('\n\n');
    }
  }
}

byId('form-run').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act(byId('run-start'), 'run-error', async () => {
    if (uploads.size) {
      setText('run-progress-label', 'Envoi des fichiers…');
      await Promise.all([...uploads]);
    }
    const inputs = collectInputs();
    carried = {};
    askedThisRun = false;
    runFailed = false;
    runText = '';
    byId('run-live').hidden = false;
    byId('run-outcome').hidden = true;
    byId('run-progress').value = 0;
    setText('run-progress-label', 'Démarrage…');
    byId('run-steps').replaceChildren();
    byId('run-logs').textContent = '';
    byId('run-result').replaceChildren();
    byId('dashboard').replaceChildren();
    byId('run-message').hidden = true;
    try {
      await streamRun(inputs);
    } finally {
      const label = byId('run-progress-label');
      if (askedThisRun) label.textContent = 'En attente de vos réponses';
      else if (runFailed) label.textContent = 'Échec';
      else if (label.textContent === 'Démarrage…' || byId('run-progress').value < 100) {
        byId('run-progress').value = 100;
        label.textContent = 'Terminé';
      }
    }
    // After an answered request for more input, the next run starts from the whole form.
    if (!askedThisRun && formFields !== describedForm()) renderFields(describedForm());
    const fresh = await api('GET', base);
    detail.runs = fresh.runs;
    renderRuns();
  });
});

function renderRuns() {
  const runs = detail.runs || [];
  byId('runs-box').hidden = runs.length === 0;
  byId('runs').replaceChildren(...runs.map((r) => el('li', {},
    `${when(r.created_at)} — ${r.ok ? 'réussi' : `échec${r.result && r.result.error ? ` : ${runError(r.result.error)}` : ''}`}`)));
}

// ---- meeting recording

function meetingButtons(s) {
  byId('meeting-start').disabled = s.recording;
  byId('meeting-pause').disabled = !s.recording || s.paused;
  byId('meeting-resume').disabled = !s.recording || !s.paused;
  byId('meeting-stop').disabled = !s.recording;
  if (s.recording) {
    let text = `${s.paused ? 'En pause' : 'Enregistrement'} — ${Number(s.duration_s).toFixed(1).replace('.', ',')} s`;
    if (s.duration_warning) text += ' (plus de 90 minutes : pensez à arrêter)';
    if (s.warning) text += ` — ${s.warning}`;
    setText('meeting-status', text);
  }
}

async function refreshMeeting() {
  meetingButtons(await api('GET', '/api/meeting/record/status'));
}

function watchMeeting(on) {
  if (stopMeetingPoll) stopMeetingPoll();
  stopMeetingPoll = on ? poll(refreshMeeting, 1000) : null;
}

byId('meeting-start').addEventListener('click', () => act(byId('meeting-start'), 'meeting-error', async () => {
  await api('POST', '/api/meeting/record/start');
  await refreshMeeting();
  watchMeeting(true);
}));
byId('meeting-pause').addEventListener('click', () => act(null, 'meeting-error', async () => {
  meetingButtons(await api('POST', '/api/meeting/record/pause'));
}));
byId('meeting-resume').addEventListener('click', () => act(null, 'meeting-error', async () => {
  meetingButtons(await api('POST', '/api/meeting/record/resume'));
}));
byId('meeting-stop').addEventListener('click', () => act(byId('meeting-stop'), 'meeting-error', async () => {
  watchMeeting(false);
  let done;
  try {
    done = await api('POST', '/api/meeting/record/stop');
  } finally {
    // A stop refused (nothing could be kept) has stopped the recording all the same.
    setText('meeting-status', '');
    meetingButtons(await api('GET', '/api/meeting/record/status').catch(() => ({ recording: false, paused: false })));
  }
  if (!done.path) {
    setText('meeting-status', 'Aucun enregistrement en cours');
    return;
  }
  // The recording is handed to the script as its "recording" field.
  const field = byId('run-fields').querySelector('[data-field="recording"]');
  if (field) field.value = done.path;
  else carried.recording = done.path;
  const kept = `Enregistré : ${Number(done.duration_s).toFixed(1).replace('.', ',')} s`;
  setText('meeting-status', done.warning ? `${kept} — ${done.warning}` : kept);
}));

// ---- secrets and versions

// Why a secret is (or is not) handed to the script. A secret named after a model provider is
// that provider's key, set in Réglages › Clés API and handed over only with the model access
// the user granted; its row changes nothing.
function secretState(s) {
  if (s.provider) {
    if (!s.configured) return `clé ${s.provider} non configurée`;
    if (s.usable) return `clé ${s.provider} (${s.masked}), transmise au script : vous lui avez accordé l'accès au modèle`;
    return `clé ${s.provider} (${s.masked}), non transmise : le script ne la reçoit que s'il déclare llm_access et que vous l'y autorisez en l'enregistrant`;
  }
  if (!s.configured) return 'non configuré';
  return `configuré (${s.masked})`;
}

function secretRow(s, index) {
  const input = el('input', {
    id: /^[\w-]+$/.test(s.id) ? `secret-${s.id}` : `secret-${index}`, type: 'password', autocomplete: 'off', maxlength: 4096,
    disabled: Boolean(s.provider), placeholder: s.provider ? (s.masked || '') : null,
  });
  const error = el('span', { class: 'error', role: 'alert' });
  const ok = el('span', { class: 'ok', role: 'status' });
  const state = el('span', { class: 'muted secret-state' }, secretState(s));
  if (s.provider) {
    const where = el('p', { class: 'muted' }, `${s.reserved} `,
      el('a', { href: '/v3/settings#keys-titre' }, 'Ouvrir les réglages'));
    return el('li', {}, el('div', { class: 'key-row' },
      el('label', { for: input.id }, s.label), input, state,
      el('div', { class: 'actions' }, where, el('code', {}, s.env_var))));
  }
  const save = el('button', { type: 'submit' }, 'Enregistrer');
  const remove = el('button', { type: 'button', class: 'danger' }, 'Effacer');
  const form = el('form', { class: 'key-row' },
    el('label', { for: input.id }, s.label), input, state,
    el('div', { class: 'actions' }, save, s.configured ? remove : null, el('code', {}, s.env_var), ok, error));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(save, error, async () => {
      await api('POST', `${base}/secrets`, { id: s.id, value: input.value });
      await loadSecrets();
    });
  });
  remove.addEventListener('click', () => act(remove, error, async () => {
    await api('DELETE', `${base}/secrets/${encodeURIComponent(s.id)}`);
    await loadSecrets();
  }));
  return el('li', {}, form);
}

async function loadSecrets() {
  if (!detail.has_script) {
    byId('secrets-box').hidden = true;
    return;
  }
  const { secrets } = await api('GET', `${base}/secrets`);
  byId('secrets-box').hidden = secrets.length === 0;
  byId('secrets').replaceChildren(...secrets.map(secretRow));
}

async function loadVersions() {
  const { versions } = await api('GET', `${base}/versions`);
  byId('versions-box').hidden = versions.length === 0;
  byId('versions').replaceChildren(...versions.map((name) => {
    const view = el('button', { type: 'button' }, 'Voir');
    const restore = el('button', { type: 'button' }, 'Restaurer');
    view.addEventListener('click', () => act(view, 'versions-error', async () => {
      const v = await api('GET', `${base}/versions/${encodeURIComponent(name)}`);
      byId('version-source').hidden = false;
      byId('version-source').textContent = v.source;
    }));
    restore.addEventListener('click', () => act(restore, 'versions-error', async () => {
      clearMessage('versions-ok');
      await api('POST', `${base}/versions/${encodeURIComponent(name)}/restore`, { acknowledge_risk: byId('restore-ack').checked });
      formFields = [];
      carried = {};
      await load();
      showOk('versions-ok', 'Version restaurée');
    }));
    return el('li', { class: 'tpl-row' }, el('span', { class: 'tpl-name' }, name), view, restore);
  }));
}

byId('publish').addEventListener('click', () => act(byId('publish'), 'publish-error', async () => {
  clearMessage('publish-ok');
  const answer = await api('POST', `${base}/publish`);
  showOk('publish-ok', `Publié : ${answer.id} (version ${answer.version})`);
}));

byId('proj-delete').addEventListener('click', () => act(byId('proj-delete'), 'delete-error', async () => {
  if (!window.confirm(`Supprimer le projet « ${project.name} » et son script ?`)) return;
  await api('DELETE', base);
  window.location.assign('/v3/scripts');
}));

(async () => {
  try {
    await load();
    await loadModels();
    await refreshMeeting();
    const status = await api('GET', '/api/meeting/record/status');
    if (status.recording) watchMeeting(true);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) byId('proj-missing').hidden = false;
    else showError('proj-missing', e);
  }
})();
startStatus();
