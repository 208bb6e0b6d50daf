import { api, act, formatLabel, showError, showOk, startStatus } from '../orbelo.js';

const lesson = document.getElementById('lesson');
const num = Number(lesson.dataset.lesson);

// The user's own key for the agent the lesson uses, in every place the steps name it.
async function loadHotkey() {
  const { hotkeys } = await api('GET', '/api/academy/hotkeys');
  const agent = hotkeys[lesson.dataset.key];
  const missing = document.getElementById('lesson-missing');
  const label = agent && agent.hotkey ? formatLabel(agent.hotkey) : 'aucun raccourci';
  for (const k of document.querySelectorAll('.lesson-hotkey')) k.textContent = label;
  document.getElementById('lesson-agent').textContent = agent ? `(agent « ${agent.name} »)` : '';
  if (!agent) {
    missing.textContent = 'Aucun agent de ce type n\'est installé : ajoutez-le depuis la bibliothèque de la page Accueil.';
  } else if (!agent.hotkey) {
    missing.textContent = `L'agent « ${agent.name} » n'a pas encore de raccourci : attribuez-lui-en un dans la page Raccourcis.`;
  }
  missing.hidden = !!(agent && agent.hotkey);
}

const button = document.getElementById('btn-complete');
button.addEventListener('click', () => act(button, 'complete-error', async () => {
  const r = await api('POST', `/api/academy/complete/${num}`);
  lesson.toggleAttribute('data-done', true);
  showOk('complete-ok', r.changed ? '✅ Leçon terminée' : '✅ Leçon déjà terminée');
}));

startStatus();
loadHotkey().catch((e) => showError('lesson-missing', e));
