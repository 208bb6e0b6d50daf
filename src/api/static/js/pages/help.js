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

const FEATURE_NAMES = {
  stt_minutes: 'Minutes de dictée', llm_tokens: 'Jetons de modèle', agent_execution: 'Agents lancés',
  academy_lesson_completed: 'Leçons de l\'académie', unknown: 'Type inconnu',
};

async function loadStats() {
  let s;
  try {
    s = await api('GET', '/api/monitoring/stats');
  } catch (e) {
    if (e.status === 403) throw new Error('Statistiques réservées aux administrateurs.');
    if (e.status === 500) throw new Error('Les statistiques n\'ont pas pu être lues sur le service en ligne.');
    throw e;
  }
  if (!s.configured) throw new Error('Statistiques disponibles seulement avec le service en ligne.');
  const nf = new Intl.NumberFormat('fr-FR');
  document.getElementById('stats-total').textContent = nf.format(s.users.total);
  document.getElementById('stats-active').textContent = nf.format(s.users.active_30d);
  document.getElementById('stats-new').textContent = nf.format(s.users.new_7d);
  document.getElementById('stats-cost').textContent = s.business.error
    ? 'indisponible'
    : new Intl.NumberFormat('fr-FR', { style: 'currency', currency: 'USD', maximumFractionDigits: 4 }).format(s.business.total_cost_usd);
  document.getElementById('stats-features').replaceChildren(...s.top_features.map((f) =>
    el('li', { dataset: { feature: f.feature } }, `${FEATURE_NAMES[f.feature] || f.feature} : ${nf.format(f.count)}`)));
  document.getElementById('stats-daily').replaceChildren(...s.daily_volume.map((d) =>
    el('tr', {}, el('td', {}, d.date), el('td', {}, nf.format(d.count)))));
  document.getElementById('stats').hidden = false;
}

// Shown to the administrators of a hosted account only.
const statsButton = document.getElementById('btn-stats');
if (statsButton) {
  statsButton.addEventListener('click', () => act(statsButton, 'stats-error', loadStats));
  api('GET', '/api/auth/status').then((s) => {
    if (!s.user || !s.user.is_admin) return;
    document.getElementById('stats-card').hidden = false;
    act(statsButton, 'stats-error', loadStats);
  }).catch((e) => showError('health-error', e));
}
