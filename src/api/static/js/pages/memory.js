import { api, act, el, setText, showOk, clearMessage, startStatus } from '../orbelo.js';

let types = [];          // [{id, icon, color}]
let graph = { entities: [], relations: [] };   // what is shown (the search's matches)
let allRelations = [];
let query = '';

const DEFAULT_TYPE = { icon: '📎', color: '#6b7280' };
const HEX_COLOR = /^#[0-9a-fA-F]{3,8}$/;

function typeInfo(id) {
  return types.find((t) => t.id === id) || DEFAULT_TYPE;
}

function path(name, suffix = '') {
  return `/api/memory/${encodeURIComponent(name)}${suffix}`;
}

async function refresh() {
  const all = await api('GET', '/api/memory');
  allRelations = all.relations;
  fillEntitySelects(all.entities);
  graph = query ? await api('GET', `/api/memory/search?q=${encodeURIComponent(query)}`) : all;
  render();
}

function fillEntitySelects(entities) {
  for (const id of ['rel-from', 'rel-to']) {
    const select = document.getElementById(id);
    const current = select.value;
    select.replaceChildren(...entities.map((e) => el('option', { value: e.name }, e.name)));
    if (entities.some((e) => e.name === current)) select.value = current;
  }
}

function relationItem(r, err) {
  const del = el('button', { type: 'button', class: 'link', 'aria-label': `Supprimer la relation ${r.from} ${r.relationType} ${r.to}` }, 'Retirer');
  del.addEventListener('click', () => act(del, err, async () => {
    await api('DELETE', '/api/memory/relations', { from: r.from, to: r.to, relationType: r.relationType });
    await refresh();
  }));
  return el('li', { class: 'relation', dataset: { from: r.from, to: r.to, type: r.relationType } },
    el('span', {}, `${r.from} → ${r.relationType} → ${r.to}`), ' ', del);
}

function observationItem(entity, o, err) {
  const del = el('button', { type: 'button', class: 'link', 'aria-label': `Retirer l'observation ${o}` }, 'Retirer');
  del.addEventListener('click', () => act(del, err, async () => {
    await api('DELETE', path(entity.name, '/observations'), { observation: o });
    await refresh();
  }));
  return el('li', {}, el('span', {}, o), ' ', del);
}

function entityCard(e, index) {
  const info = typeInfo(e.entityType);
  const err = el('span', { class: 'error', role: 'alert' });
  const card = el('article', { class: 'entity', dataset: { name: e.name }, 'aria-label': e.name });
  if (HEX_COLOR.test(info.color)) card.style.borderLeftColor = info.color;

  const title = el('h4', {}, el('span', { 'aria-hidden': 'true' }, `${info.icon} `), e.name);
  const renameBtn = el('button', { type: 'button', class: 'rename' }, 'Renommer');
  const deleteBtn = el('button', { type: 'button', class: 'danger' }, 'Supprimer');

  const renameId = `rename-${index}`;
  const typeId = `retype-${index}`;
  const renameInput = el('input', { id: renameId, maxlength: '200', autocomplete: 'off' });
  const typeInput = el('input', { id: typeId, list: 'ent-types', maxlength: '100', autocomplete: 'off' });
  renameInput.value = e.name;
  typeInput.value = e.entityType;
  const renameForm = el('form', { class: 'grid rename-form', hidden: true },
    el('label', { for: renameId }, 'Nouveau nom'), renameInput,
    el('label', { for: typeId }, 'Type'), typeInput,
    el('div', { class: 'actions span' }, el('button', { type: 'submit' }, 'Enregistrer'),
      el('button', { type: 'button', class: 'cancel' }, 'Annuler')));
  renameBtn.addEventListener('click', () => {
    renameForm.hidden = !renameForm.hidden;
    if (!renameForm.hidden) renameInput.focus();
  });
  renameForm.querySelector('.cancel').addEventListener('click', () => { renameForm.hidden = true; });
  renameForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(renameForm.querySelector('button[type=submit]'), err, async () => {
      const name = renameInput.value.trim();
      if (!name) throw new Error('Le nom ne peut pas être vide.');
      const body = {};
      if (name !== e.name) body.name = name;
      if (typeInput.value.trim() && typeInput.value.trim() !== e.entityType) body.entityType = typeInput.value.trim();
      if (!Object.keys(body).length) { renameForm.hidden = true; return; }
      try {
        await api('PUT', path(e.name), body);
      } catch (x) {
        if (x.status === 404) throw new Error(`Impossible de renommer : « ${name} » existe déjà ou l'entité a disparu.`);
        throw x;
      }
      await refresh();
    });
  });
  deleteBtn.addEventListener('click', () => act(deleteBtn, err, async () => {
    if (!window.confirm(`Supprimer « ${e.name} » et ses relations ?`)) return;
    await api('DELETE', path(e.name));
    await refresh();
  }));

  const observations = el('ul', { class: 'observations' }, ...e.observations.map((o) => observationItem(e, o, err)));
  const obsId = `obs-${index}`;
  const obsInput = el('input', { id: obsId, maxlength: '2000', autocomplete: 'off' });
  const obsForm = el('form', { class: 'actions obs-form' },
    el('label', { for: obsId, class: 'muted' }, 'Nouvelle observation'), obsInput,
    el('button', { type: 'submit' }, 'Ajouter'));
  obsForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(obsForm.querySelector('button'), err, async () => {
      const o = obsInput.value.trim();
      if (!o) throw new Error('Saisissez une observation.');
      await api('POST', path(e.name, '/observations'), { observation: o });
      await refresh();
    });
  });

  const related = allRelations.filter((r) => r.from === e.name || r.to === e.name);
  const relations = el('ul', { class: 'relations' }, ...related.map((r) => relationItem(r, err)));

  // append() writes a null as the text "null": only the parts there are.
  card.append(...[title,
    el('p', { class: 'muted type' }, `Type : ${e.entityType || 'aucun'}`),
    observations, obsForm,
    related.length ? el('h5', {}, 'Relations') : null, relations,
    el('div', { class: 'actions' }, renameBtn, deleteBtn, err),
    renameForm].filter(Boolean));
  return card;
}

function render() {
  const groups = document.getElementById('mem-groups');
  const byType = new Map();
  for (const e of graph.entities) {
    const key = e.entityType || 'autre';
    if (!byType.has(key)) byType.set(key, []);
    byType.get(key).push(e);
  }
  // Suggested types first, in their order, then the others by name.
  const order = [...types.map((t) => t.id).filter((id) => byType.has(id)),
    ...[...byType.keys()].filter((k) => !types.some((t) => t.id === k)).sort()];
  let index = 0;
  groups.replaceChildren(...order.map((type) => {
    const info = typeInfo(type);
    const heading = el('h3', {}, el('span', { class: 'type-dot', 'aria-hidden': 'true' }, info.icon), ` ${type} (${byType.get(type).length})`);
    if (HEX_COLOR.test(info.color)) heading.style.color = info.color;
    return el('section', { class: 'type-group', dataset: { type } }, heading,
      ...byType.get(type).map((e) => entityCard(e, index++)));
  }));
  document.getElementById('mem-empty').hidden = graph.entities.length > 0;
  const n = graph.entities.length;
  setText('mem-count', query ? `${n} résultat${n > 1 ? 's' : ''}` : `${n} entité${n > 1 ? 's' : ''}`);
}

async function loadTypes() {
  const data = await api('GET', '/api/memory/types');
  types = data.entityTypes;
  document.getElementById('ent-types').replaceChildren(...types.map((t) => el('option', { value: t.id }, `${t.icon} ${t.id}`)));
  document.getElementById('rel-types').replaceChildren(...data.relationTypes.map((t) => el('option', { value: t })));
}

document.getElementById('form-entity').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const ok = document.getElementById('entity-ok');
  clearMessage(ok);
  act(ev.submitter || ev.target.querySelector('button'), 'entity-error', async () => {
    const name = document.getElementById('ent-name').value.trim();
    if (!name) throw new Error('Saisissez un nom.');
    const entityType = document.getElementById('ent-type').value.trim() || 'autre';
    const observations = document.getElementById('ent-obs').value.split('\n').map((s) => s.trim()).filter(Boolean);
    try {
      await api('POST', '/api/memory', { name, entityType, observations });
    } catch (x) {
      if (x.message === 'Entity already exists') throw new Error(`« ${name} » existe déjà.`);
      throw x;
    }
    ev.target.reset();
    await refresh();
    showOk(ok, `« ${name} » ajoutée`);
  });
});

document.getElementById('form-relation').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const ok = document.getElementById('relation-ok');
  clearMessage(ok);
  act(ev.submitter || ev.target.querySelector('button'), 'relation-error', async () => {
    const from = document.getElementById('rel-from').value;
    const to = document.getElementById('rel-to').value;
    const relationType = document.getElementById('rel-type').value.trim();
    if (!from || !to || !relationType) throw new Error('Choisissez les deux entités et la relation.');
    try {
      await api('POST', '/api/memory/relations', { from, to, relationType });
    } catch (x) {
      if (x.status === 400 && x.message === 'Entities not found or relation exists') throw new Error('Cette relation existe déjà, ou une des entités a disparu.');
      throw x;
    }
    document.getElementById('rel-type').value = '';
    await refresh();
    showOk(ok, 'Relation ajoutée');
  });
});

let searchTimer = null;
document.getElementById('form-search').addEventListener('submit', (ev) => ev.preventDefault());
document.getElementById('mem-q').addEventListener('input', (ev) => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    query = ev.target.value.trim();
    act(null, 'search-error', refresh);
  }, 200);
});

async function start() {
  await act(null, 'search-error', async () => {
    await loadTypes();
    await refresh();
    const loc = await api('GET', '/api/memory/location');
    setText('mem-location', loc.path);
  });
  startStatus();
}
start();
