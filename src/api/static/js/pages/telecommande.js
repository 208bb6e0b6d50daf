import { api, act, setText, startStatus, showError, showOk, clearMessage, poll } from '../orbelo.js';

let shownUrl = null;

function render(s) {
  setText('tc-state', s.enabled ? 'Activée' : 'Désactivée');
  setText('tc-phone', s.enabled ? (s.connected ? 'Connecté' : 'En attente d\'un téléphone') : '—');
  setText('tc-access', s.enabled
    ? (s.tunnel ? 'Par Internet (tunnel cloudflared)' : `Réseau local (${s.ip}:${s.port})`) : '—');
  document.getElementById('btn-toggle').textContent = s.enabled ? 'Désactiver la télécommande' : 'Activer la télécommande';
  const card = document.getElementById('qr-card');
  card.hidden = !s.enabled;
  if (s.enabled && s.url && s.url !== shownUrl) {
    shownUrl = s.url;
    document.getElementById('tc-qr').src = `/api/telecommande/qr.png?v=${Date.now()}`;
    const link = document.getElementById('tc-url');
    link.textContent = s.url;
    link.href = s.url;
  }
  if (!s.enabled) shownUrl = null;
  // The server's choice, unless the user is on the list right now.
  for (const [id, value] of [['tc-mic', s.mic_mode], ['tc-source', s.audio_source]]) {
    const select = document.getElementById(id);
    if (value && document.activeElement !== select) select.value = value;
  }
}

async function refresh() {
  render(await api('GET', '/api/telecommande/status'));
}

document.getElementById('btn-toggle').addEventListener('click', (ev) => act(ev.currentTarget, 'toggle-error', async () => {
  await api('POST', '/api/telecommande/toggle');
  await refresh();
}));

for (const [id, path, key] of [['tc-mic', '/api/telecommande/mic-mode', 'mode'], ['tc-source', '/api/telecommande/audio-source', 'source']]) {
  const select = document.getElementById(id);
  select.addEventListener('change', () => act(select, 'opt-error', async () => {
    clearMessage('opt-ok');
    await api('POST', path, { [key]: select.value });
    showOk('opt-ok', 'Option enregistrée.');
  }));
}

startStatus();
refresh().catch((e) => showError('toggle-error', e));
poll(() => refresh().catch((e) => showError('toggle-error', e)), 2000);
