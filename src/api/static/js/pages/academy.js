import { api, showError, startStatus } from '../orbelo.js';

// The count, the bar and the next lesson to open, from the progress of the settings.
async function loadProgress() {
  const p = await api('GET', '/api/academy/progress');
  document.getElementById('academy-count').textContent = p.completed === p.total
    ? `Bravo : les ${p.total} leçons sont terminées.`
    : `${p.completed} leçon${p.completed > 1 ? 's' : ''} terminée${p.completed > 1 ? 's' : ''} sur ${p.total}`;
  document.getElementById('academy-bar').value = p.completed;
  for (const li of document.querySelectorAll('#lesson-list li')) {
    const done = p.progress[li.dataset.lesson] === true;
    li.toggleAttribute('data-done', done);
    li.querySelector('.ok').textContent = done ? '✅ Terminée' : '';
  }
  const next = Object.keys(p.progress).map(Number).sort((a, b) => a - b).find((n) => !p.progress[n]);
  const link = document.getElementById('academy-next');
  link.href = `/v3/lesson/${next || 1}`;
  link.textContent = next ? (p.completed ? `Continuer : leçon ${next}` : 'Commencer') : 'Revoir la première leçon';
}

startStatus();
loadProgress().catch((e) => showError('academy-error', e));
