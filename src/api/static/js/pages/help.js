import { api, act, el, startStatus, showError } from '../orbelo.js';

async function loadHealth() {
  const h = await api('GET', '/api/system-health');
  document.getElementById('health-list').replaceChildren(...h.checks.map((c) => el('li', {},
    el('strong', {}, `${c.ok ? '✅' : '⚠'} ${c.name} : `), c.message,
    c.ok ? null : el('div', { class: 'muted' }, c.fix))));
}

document.getElementById('btn-health').addEventListener('click', (ev) => act(ev.currentTarget, 'health-error', loadHealth));
startStatus();
loadHealth().catch((e) => showError('health-error', e));
