import { api, apiForm, apiText, act, el, setText, showOk, clearMessage, startStatus } from '../orbelo.js';

const SOURCES = { manual: 'manuel', chat: 'conversation', project: 'projet' };
const KINDS = { html: 'HTML', docx: 'Word', pptx: 'PowerPoint' };
const FORMATS = ['docx', 'pptx', 'pdf', 'html'];

let artifacts = [];
let templates = [];
let current = null;   // the artifact shown
let filling = null;   // the template being filled

const byId = (id) => document.getElementById(id);
const artifactPath = (id, suffix = '') => `/api/artifacts/${encodeURIComponent(id)}${suffix}`;

function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' });
}

function renderList() {
  const list = byId('doc-list');
  list.replaceChildren(...artifacts.map((a) => {
    const open = el('button', { type: 'button', class: 'open', 'aria-label': `Ouvrir ${a.title || 'le document'}` }, 'Ouvrir');
    open.addEventListener('click', () => act(open, 'list-error', () => show(a.id)));
    const source = SOURCES[a.source?.type] || 'manuel';
    return el('li', { dataset: { id: a.id }, 'aria-current': current && current.id === a.id ? 'true' : null },
      el('span', { class: 'doc-title' }, a.title || 'Sans titre'),
      el('span', { class: 'muted' }, `${a.format === 'html' ? 'HTML' : 'Markdown'} · ${source} · ${when(a.updated_at)}`),
      open);
  }));
  byId('doc-empty').hidden = artifacts.length > 0;
}

async function refreshArtifacts() {
  artifacts = (await api('GET', '/api/artifacts')).artifacts;
  renderList();
}

async function show(id) {
  const { artifact } = await api('GET', artifactPath(id));
  // The document as its HTML export, in a frame without scripts nor the page's origin.
  const page = withoutScripts(await apiText('GET', artifactPath(id, '/export/html')));
  current = artifact;
  byId('doc-view').hidden = false;
  setText('doc-view-title', artifact.title || 'Sans titre');
  const source = SOURCES[artifact.source?.type] || 'manuel';
  setText('doc-view-meta', `${artifact.format === 'html' ? 'HTML' : 'Markdown'} · ${source} · modifié le ${when(artifact.updated_at)}`
    + (artifact.template_id ? ' · rempli depuis un modèle' : ''));
  for (const f of FORMATS) byId(`export-${f}`).href = artifactPath(id, `/export/${f}`);
  byId('edit-title').value = artifact.title;
  byId('edit-format').value = artifact.format === 'html' ? 'html' : 'markdown';
  byId('edit-content').value = artifact.content;
  byId('promote-name').value = artifact.title;
  for (const m of ['edit-ok', 'edit-error', 'promote-ok', 'promote-error', 'delete-error', 'view-error']) clearMessage(m);
  byId('doc-frame').srcdoc = page;
  renderList();
}

// The sandbox already keeps a document's scripts from running; they are also taken out, so
// that the blocked attempts leave no errors in the console. Parsing here runs and loads nothing.
function withoutScripts(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const s of doc.querySelectorAll('script')) s.remove();
  for (const node of doc.querySelectorAll('*')) {
    for (const a of [...node.attributes]) if (a.name.toLowerCase().startsWith('on')) node.removeAttribute(a.name);
  }
  return `<!DOCTYPE html>\n${doc.documentElement.outerHTML}`;
}

function hideView() {
  current = null;
  byId('doc-view').hidden = true;
  byId('doc-frame').srcdoc = '';
}

function templateRow(t) {
  const fill = el('button', { type: 'button', class: 'fill', 'aria-label': `Remplir ${t.name}` }, 'Remplir');
  const del = el('button', { type: 'button', class: 'danger', 'aria-label': `Supprimer le modèle ${t.name}` }, 'Supprimer');
  fill.addEventListener('click', () => openFill(t));
  del.addEventListener('click', () => act(del, 'tpl-error', async () => {
    if (!window.confirm(`Supprimer le modèle « ${t.name} » ?`)) return;
    await api('DELETE', `/api/artifacts/templates/${encodeURIComponent(t.id)}`);
    if (filling && filling.id === t.id) closeFill();
    await refreshTemplates();
  }));
  const fields = t.placeholders.length ? t.placeholders.map((p) => p.key).join(', ') : 'aucun champ';
  return el('li', { class: 'tpl-row', dataset: { id: t.id } },
    el('span', { class: 'tpl-name' }, t.name),
    el('span', { class: 'muted' }, `${KINDS[t.kind] || t.kind} · ${fields}`),
    fill, del);
}

async function refreshTemplates() {
  templates = (await api('GET', '/api/artifacts/templates')).templates;
  byId('tpl-list').replaceChildren(...templates.map(templateRow));
  byId('tpl-empty').hidden = templates.length > 0;
}

function openFill(t) {
  filling = t;
  byId('fill-box').hidden = false;
  setText('fill-title', `Remplir « ${t.name} »`);
  byId('fill-doc-title').value = t.name;
  clearMessage('fill-ok');
  clearMessage('fill-error');
  const fields = byId('fill-fields');
  fields.replaceChildren();
  t.placeholders.forEach((p, i) => {
    const id = `fill-${i}`;
    let input;
    let hint = null;
    if (p.type === 'image') {
      input = el('input', { id, type: 'file', accept: 'image/*', dataset: { key: p.key, type: p.type } });
    } else if (p.type === 'table') {
      input = el('textarea', { id, rows: '4', dataset: { key: p.key, type: p.type }, 'aria-describedby': `${id}-hint` });
      hint = el('span', { id: `${id}-hint`, class: 'muted span' }, 'Une ligne par rangée, cellules séparées par « ; ».');
    } else {
      input = el('input', { id, autocomplete: 'off', dataset: { key: p.key, type: p.type } });
    }
    fields.append(el('label', { for: id }, p.key), input);
    if (hint) fields.append(hint);
  });
  if (!t.placeholders.length) fields.append(el('p', { class: 'muted span' }, 'Ce modèle n’a aucun champ à remplir.'));
  byId('fill-doc-title').focus();
}

function closeFill() {
  filling = null;
  byId('fill-box').hidden = true;
}

// Rows of a table field: one line per row, cells split on ";" (or tabs, pasted from a sheet).
function tableRows(text) {
  return text.split('\n').map((line) => line.trim()).filter(Boolean)
    .map((line) => line.split(line.includes('\t') ? '\t' : ';').map((c) => c.trim()));
}

byId('form-new').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('new-ok');
  act(ev.submitter || ev.target.querySelector('button'), 'new-error', async () => {
    const title = byId('new-title').value.trim();
    if (!title) throw new Error('Saisissez un titre.');
    const { artifact } = await api('POST', '/api/artifacts', {
      title, format: byId('new-format').value, content: byId('new-content').value,
    });
    ev.target.reset();
    await refreshArtifacts();
    await show(artifact.id);
    showOk('new-ok', `« ${artifact.title} » créé`);
  });
});

byId('form-edit').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('edit-ok');
  act(ev.submitter || ev.target.querySelector('button'), 'edit-error', async () => {
    if (!current) return;
    const title = byId('edit-title').value.trim();
    if (!title) throw new Error('Le titre ne peut pas être vide.');
    await api('PATCH', artifactPath(current.id), {
      title, format: byId('edit-format').value, content: byId('edit-content').value,
    });
    await refreshArtifacts();
    await show(current.id);
    showOk('edit-ok', 'Modifications enregistrées');
  });
});

byId('form-promote').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('promote-ok');
  act(ev.submitter || ev.target.querySelector('button'), 'promote-error', async () => {
    if (!current) return;
    const name = byId('promote-name').value.trim();
    if (!name) throw new Error('Donnez un nom au modèle.');
    const { template } = await api('POST', artifactPath(current.id, '/promote-template'), { name });
    await refreshTemplates();
    showOk('promote-ok', `Modèle « ${template.name} » créé`);
  });
});

byId('doc-delete').addEventListener('click', (ev) => act(ev.currentTarget, 'delete-error', async () => {
  if (!current || !window.confirm(`Supprimer « ${current.title} » ?`)) return;
  await api('DELETE', artifactPath(current.id));
  hideView();
  await refreshArtifacts();
}));

// The name follows the chosen file until the user writes one of their own.
let suggestedName = '';
byId('tpl-file').addEventListener('change', (ev) => {
  const file = ev.target.files[0];
  const name = byId('tpl-name');
  if (!file || (name.value.trim() && name.value !== suggestedName)) return;
  suggestedName = file.name.replace(/\.[^.]+$/, '');
  name.value = suggestedName;
});

byId('form-import').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('import-ok');
  act(ev.submitter || ev.target.querySelector('button'), 'import-error', async () => {
    const file = byId('tpl-file').files[0];
    if (!file) throw new Error('Choisissez un fichier.');
    if (file.size > 10 * 1024 * 1024) throw new Error('Fichier trop volumineux (max 10 Mo)');
    const form = new FormData();
    form.append('file', file, file.name);
    form.append('name', byId('tpl-name').value.trim());
    const { template } = await apiForm('POST', '/api/artifacts/templates', form);
    ev.target.reset();
    await refreshTemplates();
    const n = template.placeholders.length;
    showOk('import-ok', `Modèle « ${template.name} » importé (${n} champ${n > 1 ? 's' : ''})`);
  });
});

byId('form-fill').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('fill-ok');
  act(ev.submitter || ev.target.querySelector('button[type=submit]'), 'fill-error', async () => {
    if (!filling) return;
    const data = {};
    const form = new FormData();
    for (const input of byId('fill-fields').querySelectorAll('[data-key]')) {
      const { key, type } = input.dataset;
      if (type === 'image') {
        const file = input.files[0];
        if (!file) continue;
        if (file.size > 10 * 1024 * 1024) throw new Error(`Image « ${key} » trop volumineuse (max 10 Mo)`);
        form.append(key, file, file.name);
      } else if (type === 'table') {
        if (input.value.trim()) data[key] = tableRows(input.value);
      } else if (input.value !== '') {
        data[key] = input.value;
      }
    }
    form.append('data', JSON.stringify(data));
    form.append('title', byId('fill-doc-title').value.trim());
    const { artifact } = await apiForm('POST', `/api/artifacts/templates/${encodeURIComponent(filling.id)}/apply`, form);
    closeFill();
    await refreshArtifacts();
    await show(artifact.id);
    byId('doc-view').scrollIntoView();
  });
});

byId('fill-cancel').addEventListener('click', closeFill);

async function start() {
  await act(null, 'list-error', refreshArtifacts);
  await act(null, 'tpl-error', refreshTemplates);
  startStatus();
}
start();
