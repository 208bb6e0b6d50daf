import { api, act, el, setText, showOk, showError, clearMessage, startStatus } from '../orbelo.js';

const byId = (id) => document.getElementById(id);
const autoPath = (id, suffix = '') => `/api/automation/automations/${encodeURIComponent(id)}${suffix}`;

let automations = [];
let editing = null;   // id of the automation being edited
let selected = null;  // id whose runs and webhook are shown

function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' });
}

function triggerLabel(t) {
  if (!t || !t.type) return '—';
  if (t.type === 'interval') return Number(t.every_minutes) === 1 ? 'Toutes les minutes' : `Toutes les ${t.every_minutes} min`;
  if (t.type === 'daily') return `Chaque jour à ${t.at}`;
  if (t.type === 'webhook') return 'Webhook';
  return t.type;
}

// The next start as the scheduler sees it (local clock, 30 s ticks).
function nextRun(a) {
  const t = a.trigger || {};
  if (!a.enabled) return 'Désactivée';
  if (a.hosted) return 'Exécutée hors de cette application';
  if (t.type === 'webhook') return "À l'appel du webhook";
  const last = a.last_run ? new Date(a.last_run) : null;
  const now = new Date();
  if (t.type === 'interval') {
    if (!last || Number.isNaN(last.getTime())) return 'Au prochain passage';
    const next = new Date(last.getTime() + t.every_minutes * 60000);
    return next <= now ? 'Au prochain passage' : when(next.toISOString());
  }
  if (t.type === 'daily') {
    const [h, m] = String(t.at).split(':').map(Number);
    const today = new Date(now.getFullYear(), now.getMonth(), now.getDate(), h, m, 0, 0);
    const doneToday = last && !Number.isNaN(last.getTime()) && last >= today;
    if (now >= today && !doneToday) return 'Au prochain passage';
    const next = now < today ? today : new Date(today.getTime() + 86400000);
    return when(next.toISOString());
  }
  return '—';
}

function resultLabel(a) {
  if (a.last_run_ok === true) return '✅ Réussie';
  if (a.last_run_ok === false) return '❌ Échec';
  return '—';
}

function render() {
  const body = byId('auto-list');
  body.replaceChildren(...automations.map((a) => {
    const run = el('button', { type: 'button', 'aria-label': `Lancer ${a.name} maintenant` }, 'Lancer maintenant');
    run.addEventListener('click', () => act(run, 'list-error', () => runNow(a.id)));
    const edit = el('button', { type: 'button', 'aria-label': `Modifier ${a.name}` }, 'Modifier');
    edit.addEventListener('click', () => startEdit(a));
    const details = el('button', { type: 'button', 'aria-label': `Exécutions de ${a.name}` }, 'Exécutions');
    details.addEventListener('click', () => act(details, 'list-error', () => select(a.id)));
    const del = el('button', { type: 'button', class: 'danger', 'aria-label': `Supprimer ${a.name}` }, 'Supprimer');
    del.addEventListener('click', () => act(del, 'list-error', () => remove(a)));
    return el('tr', { dataset: { id: a.id } },
      el('td', {}, a.name || 'Sans nom'),
      el('td', {}, a.project_name || a.project_id),
      el('td', {}, triggerLabel(a.trigger)),
      el('td', { class: 'next-run' }, nextRun(a)),
      el('td', { class: 'last-result' }, resultLabel(a)),
      el('td', { class: 'actions' }, run, edit, details, del));
  }));
  byId('auto-table').hidden = automations.length === 0;
  byId('auto-empty').hidden = automations.length > 0;
}

// The project picker, filled from the projects list; a project that is gone keeps its own entry
// while its automation is edited.
async function loadProjects() {
  const select = byId('auto-project');
  let projects = [];
  try {
    projects = (await api('GET', '/api/miniapp/projects')).projects || [];
  } catch (e) {
    showError('form-error', new Error(`Liste des projets indisponible : ${e.message}`));
  }
  const names = new Map();
  for (const p of projects) names.set(p.name, (names.get(p.name) || 0) + 1);
  select.replaceChildren(el('option', { value: '' }, 'Choisir un projet…'),
    ...projects.map((p) => el('option', { value: p.id },
      names.get(p.name) > 1 || !p.name ? `${p.name || 'Sans nom'} (${p.id})` : p.name)));
}

function pickProject(a) {
  const select = byId('auto-project');
  if (![...select.options].some((o) => o.value === a.project_id))
    select.append(el('option', { value: a.project_id, dataset: { missing: 'true' } }, a.project_name || a.project_id));
  select.value = a.project_id;
}

async function refresh() {
  automations = (await api('GET', '/api/automation/automations')).automations;
  render();
}

function showTriggerFields() {
  const type = byId('auto-type').value;
  for (const id of ['auto-every', 'auto-every-label']) byId(id).hidden = type !== 'interval';
  for (const id of ['auto-at', 'auto-at-label']) byId(id).hidden = type !== 'daily';
}

function readForm() {
  const type = byId('auto-type').value;
  const trigger = { type };
  if (type === 'interval') trigger.every_minutes = Number.parseInt(byId('auto-every').value, 10);
  if (type === 'daily') trigger.at = byId('auto-at').value;
  const text = byId('auto-inputs').value.trim();
  let inputs = {};
  if (text) {
    try { inputs = JSON.parse(text); } catch (e) { throw new Error('Valeurs des champs : JSON invalide'); }
  }
  return {
    name: byId('auto-name').value,
    project_id: byId('auto-project').value,
    trigger,
    inputs,
    enabled: byId('auto-enabled').checked,
  };
}

function resetForm() {
  editing = null;
  byId('form-auto').reset();
  byId('auto-project').querySelectorAll('option[data-missing]').forEach((o) => o.remove());
  byId('auto-project').disabled = false;
  byId('form-titre').textContent = 'Nouvelle automatisation';
  byId('auto-save').textContent = "Créer l'automatisation";
  byId('auto-cancel').hidden = true;
  showTriggerFields();
}

function startEdit(a) {
  editing = a.id;
  byId('auto-name').value = a.name;
  pickProject(a);
  byId('auto-project').disabled = true;
  byId('auto-type').value = a.trigger?.type || 'interval';
  if (a.trigger?.type === 'interval') byId('auto-every').value = a.trigger.every_minutes;
  if (a.trigger?.type === 'daily') byId('auto-at').value = a.trigger.at;
  byId('auto-inputs').value = Object.keys(a.inputs || {}).length ? JSON.stringify(a.inputs, null, 2) : '';
  byId('auto-enabled').checked = !!a.enabled;
  byId('form-titre').textContent = `Modifier « ${a.name} »`;
  byId('auto-save').textContent = 'Enregistrer';
  byId('auto-cancel').hidden = false;
  showTriggerFields();
  byId('auto-name').focus();
}

async function save() {
  clearMessage('form-ok');
  const body = readForm();
  let answer;
  if (editing) {
    delete body.project_id;
    answer = await api('PATCH', autoPath(editing), body);
  } else {
    answer = await api('POST', '/api/automation/automations', body);
  }
  const done = editing ? 'Automatisation enregistrée.' : 'Automatisation créée.';
  resetForm();
  await refresh();
  showOk('form-ok', done);
  await select(answer.automation.id, answer.generated_webhook_secret);
}

async function runNow(id) {
  clearMessage('list-ok');
  clearMessage('list-error');
  const { ok, run } = await api('POST', autoPath(id, '/run-now'));
  // A failed run is a failure on the page, in the error colour, not a success message.
  if (ok) showOk('list-ok', `Exécution réussie${run.summary ? ' : ' + run.summary : '.'}`);
  else showError('list-error', `Échec de l'exécution : ${run.error || 'erreur inconnue'}`);
  await refresh();
  await select(id);
}

async function remove(a) {
  if (!window.confirm(`Supprimer l'automatisation « ${a.name} » et ses exécutions ?`)) return;
  await api('DELETE', autoPath(a.id));
  if (selected === a.id) {
    selected = null;
    byId('runs-box').hidden = true;
    byId('webhook-box').hidden = true;
  }
  await refresh();
}

async function select(id, secret) {
  selected = id;
  const a = automations.find((x) => x.id === id);
  const { runs } = await api('GET', autoPath(id, '/runs'));
  byId('runs-box').hidden = false;
  setText('runs-titre', `Exécutions de « ${a ? a.name : ''} »`);
  byId('runs-list').replaceChildren(...runs.map((r) => el('li', { class: r.ok ? 'ok' : 'error' },
    `${r.ok ? '✅' : '❌'} ${when(r.started_at)} — ${r.ok ? (r.summary || 'Réussie') : (r.error || 'Échec')}`)));
  byId('runs-empty').hidden = runs.length > 0;
  const box = byId('webhook-box');
  if (a && a.trigger?.type === 'webhook') {
    box.hidden = false;
    clearMessage('webhook-error');
    try {
      setText('webhook-url', (await api('GET', `/api/automation/webhook-url/${encodeURIComponent(id)}`)).url);
    } catch (e) {
      setText('webhook-url', '');
      showError('webhook-error', e);
    }
    byId('webhook-secret-box').hidden = !secret;
    setText('webhook-secret', secret || '');
  } else {
    box.hidden = true;
  }
}

async function rotate() {
  if (!selected) return;
  const answer = await api('PATCH', autoPath(selected), { webhook_secret: '' });
  await select(selected, answer.generated_webhook_secret);
}

byId('auto-type').addEventListener('change', showTriggerFields);
byId('form-auto').addEventListener('submit', (e) => {
  e.preventDefault();
  act(byId('auto-save'), 'form-error', save);
});
byId('auto-cancel').addEventListener('click', resetForm);
byId('webhook-rotate').addEventListener('click', () => act(byId('webhook-rotate'), 'webhook-error', rotate));
showTriggerFields();
startStatus();
act(null, 'list-error', refresh);
loadProjects();
