import { api, act, el, setText, startStatus, showError, formatLabel } from '../orbelo.js';

function renderStatus(s) {
  setText('st-version', s.version);
  setText('st-paused', s.paused ? 'En pause' : 'Actifs');
  setText('st-activity', s.recording ? 'Enregistrement en cours' : s.processing ? 'Traitement en cours' : 'Au repos');
  setText('st-mcps', `${s.mcps.active} sur ${s.mcps.total}`);
  setText('st-last', s.last_action || 'Aucune');
  document.getElementById('btn-pause').textContent = s.paused ? 'Reprendre' : 'Mettre en pause';
  const upd = document.getElementById('st-update');
  upd.hidden = !s.update_available;
  if (s.update_available) upd.textContent = `La version ${s.update_version} est disponible : installez-la depuis les Réglages.`;
}

async function loadShortcuts() {
  const data = await api('GET', '/api/shortcuts');
  const body = document.getElementById('agents-body');
  body.replaceChildren(...data.agents.map((a) => el('tr', {},
    el('td', {}, `${a.icon} ${a.name}`),
    el('td', {}, a.hotkey ? formatLabel(a.hotkey) : 'Aucun'),
    el('td', {}, a.enabled ? 'Actif' : 'Désactivé'),
    el('td', {}, String(a.use_count)))));
  const list = document.getElementById('utility-list');
  list.replaceChildren(...[...data.utilities, ...data.system].map((u) => el('li', {}, `${u.icon} ${u.name} — ${u.hotkey}`)));
}

document.getElementById('btn-pause').addEventListener('click', (ev) => act(ev.currentTarget, 'control-error', async () => {
  await api('POST', '/api/pause');
  renderStatus(await api('GET', '/api/status'));
}));
document.getElementById('btn-restart').addEventListener('click', (ev) => act(ev.currentTarget, 'control-error', async () => {
  const r = await api('POST', '/api/restart');
  setText('control-error', r.message);
}));
document.getElementById('btn-quit').addEventListener('click', (ev) => act(ev.currentTarget, 'control-error', async () => {
  if (!window.confirm('Quitter Orbelo ?')) return;
  const r = await api('POST', '/api/quit');
  setText('control-error', r.message);
}));

startStatus(renderStatus);
loadShortcuts().catch((e) => showError('control-error', e));
