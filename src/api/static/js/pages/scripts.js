import { api, act, el, showOk, startStatus } from '../orbelo.js';

const byId = (id) => document.getElementById(id);
const projectHref = (id) => `/v3/projects?id=${encodeURIComponent(id)}`;

function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' });
}

async function refresh() {
  const { projects } = await api('GET', '/api/miniapp/projects');
  byId('proj-list').replaceChildren(...projects.map((p) => el('li', { dataset: { id: p.id } },
    el('a', { href: projectHref(p.id), class: 'doc-title' }, p.name || 'Sans nom'),
    el('span', { class: 'muted' }, p.description || ''),
    el('span', { class: 'muted' }, when(p.updated_at)))));
  byId('proj-empty').hidden = projects.length > 0;
}

byId('form-new').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const button = ev.target.querySelector('button[type=submit]');
  act(button, 'new-error', async () => {
    const { project } = await api('POST', '/api/miniapp/projects', {
      name: byId('new-name').value, description: byId('new-description').value,
    });
    showOk('new-ok', `« ${project.name} » créé`);
    window.location.assign(projectHref(project.id));
  });
});

act(null, 'list-error', refresh);
startStatus();
