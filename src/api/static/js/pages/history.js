import { api, act, el, setText, startStatus, showError, formatMinutes, formatDateTime } from '../orbelo.js';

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

// What a history entry stands for: the agent that ran, as the server names it (an agent's run
// is kept under its id, which may also be a built-in mode's name), or by its id in the agent
// list; else a built-in mode; else an agent that no longer exists.
const MODE_NAMES = { transcription: 'Transcription', traduction: 'Traduction', ghostwriter: 'Assistant',
  correction: 'Correction' };

function entryName(entry, agents) {
  if (entry.agent_name) return entry.agent_name;
  const mode = entry.mode || '';
  const agent = agents.get(mode) || (mode.startsWith('agent_') ? agents.get(mode.slice(6)) : undefined);
  if (agent) return agent.name;
  if (MODE_NAMES[mode]) return MODE_NAMES[mode];
  return 'Agent supprimé';
}

async function loadHistory() {
  const [entries, list] = await Promise.all([api('GET', '/api/history'), api('GET', '/api/agents')]);
  const agents = new Map(list.map((a) => [a.id, a]));
  const box = document.getElementById('history-list');
  document.getElementById('history-empty').hidden = entries.length > 0;
  box.replaceChildren(...entries.map((e) => {
    const when = formatDateTime(e.timestamp);
    const del = el('button', { type: 'button', 'aria-label': `Supprimer l'action du ${when}` }, 'Supprimer');
    const err = el('span', { class: 'error', role: 'alert' });
    del.addEventListener('click', () => act(del, err, async () => {
      await api('DELETE', `/api/history/${encodeURIComponent(e.id)}`);
      await Promise.all([loadHistory(), loadStats()]);
    }));
    return el('li', { dataset: { id: e.id } },
      el('div', { class: 'meta' }, el('time', { datetime: e.timestamp }, when), ` · ${entryName(e, agents)}${e.success ? '' : ' · échec'}`),
      el('div', { class: 'output' }, e.output_text || e.input_text || '(vide)'),
      el('div', { class: 'actions' }, del, err));
  }));
}

startStatus();
Promise.all([loadStats(), loadHistory()]).catch((e) => showError('history-error', e));
