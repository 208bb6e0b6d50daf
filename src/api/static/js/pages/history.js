import { api, act, el, setText, startStatus, showError, formatMinutes } from '../orbelo.js';

async function loadStats() {
  const s = await api('GET', '/api/stats');
  setText('hs-total', s.total_actions);
  setText('hs-saved', formatMinutes(s.total_saved_minutes));
  const p = s.periods;
  setText('hs-30', `${formatMinutes(p.last_30_days.saved_minutes)} (${p.last_30_days.count} actions)`);
  setText('hs-prev', `${formatMinutes(p.prev_30_days.saved_minutes)} (${p.prev_30_days.count} actions)`);
  setText('hs-month', formatMinutes(p.monthly_average.saved_minutes));
  setText('hs-note', `Calcul : ${s.formula_note}`);
}

async function loadHistory() {
  const entries = await api('GET', '/api/history');
  const list = document.getElementById('history-list');
  document.getElementById('history-empty').hidden = entries.length > 0;
  list.replaceChildren(...entries.map((e) => {
    const del = el('button', { type: 'button', 'aria-label': `Supprimer l'action du ${e.timestamp}` }, 'Supprimer');
    const err = el('span', { class: 'error', role: 'alert' });
    del.addEventListener('click', () => act(del, err, async () => {
      await api('DELETE', `/api/history/${encodeURIComponent(e.id)}`);
      await Promise.all([loadHistory(), loadStats()]);
    }));
    return el('li', { dataset: { id: e.id } },
      el('div', { class: 'meta' }, `${e.timestamp.replace('T', ' ').slice(0, 19)} · ${e.mode}${e.success ? '' : ' · échec'}`),
      el('div', { class: 'output' }, e.output_text || e.input_text || '(vide)'),
      el('div', { class: 'actions' }, del, err));
  }));
}

startStatus();
Promise.all([loadStats(), loadHistory()]).catch((e) => showError('history-error', e));
