import { api, act, el, startStatus, showError } from '../orbelo.js';

// Where each fix is made, in the words of this interface.
const FIXES = {
  mistral_api: 'Ouvrez la page Réglages et saisissez votre clé Mistral dans « Clés API ».',
  microphone: 'Vérifiez que votre microphone est branché et que le système autorise Orbelo à l\'utiliser.',
  accessibility: 'Autorisez Orbelo à contrôler l\'ordinateur dans les réglages d\'accessibilité du système.',
};

async function loadHealth() {
  const h = await api('GET', '/api/system-health');
  document.getElementById('health-list').replaceChildren(...h.checks.map((c) => el('li', {},
    el('strong', {}, `${c.ok ? '✅' : '⚠'} ${c.name} : `), c.message,
    c.ok ? null : el('div', { class: 'muted' }, FIXES[c.id] || c.fix))));
}

document.getElementById('btn-health').addEventListener('click', (ev) => act(ev.currentTarget, 'health-error', loadHealth));
startStatus();
loadHealth().catch((e) => showError('health-error', e));
