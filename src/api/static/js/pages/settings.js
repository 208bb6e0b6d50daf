import { api, act, el, setText, showOk, showError, clearMessage, startStatus } from '../orbelo.js';

// A key test that ends on a bare status ("Erreur 503", "Test échoué: Erreur 503") is said as a
// sentence: what happened and what to do.
function keyTestSentence(message) {
  const text = String(message || '');
  const m = /(?:^|: )Erreur (\d{3})$/.exec(text);
  if (!m) return text;
  const status = Number(m[1]);
  if (status === 429) return `Le service a reçu trop de demandes (erreur ${status}) : réessayez dans une minute.`;
  if (status === 403) return `Le service refuse l'accès avec cette clé (erreur ${status}) : vérifiez ses droits sur votre compte.`;
  if (status >= 500) return `Le service ne répond pas correctement pour le moment (erreur ${status}) : réessayez dans quelques minutes. La clé n'est pas en cause.`;
  return `Le service n'a pas accepté le test (erreur ${status}) : vérifiez la clé.`;
}

function keyRow(k, section) {
  const id = `key-${k.id}`;
  const input = el('input', { id, type: 'password', autocomplete: 'off', maxlength: '512',
    placeholder: k.configured ? k.masked : 'Non configurée' });
  const ok = el('span', { class: 'ok', role: 'status' });
  const err = el('span', { class: 'error', role: 'alert' });
  const save = el('button', { type: 'submit' }, 'Tester et enregistrer');
  const test = el('button', { type: 'button' }, 'Tester');
  const del = el('button', { type: 'button', class: 'danger' }, 'Supprimer');
  const form = el('form', { class: 'key-row', dataset: { provider: k.id } },
    el('label', { for: id }, `${k.name} (${k.env_var})`),
    input,
    el('span', { class: 'muted mask' }, k.configured ? k.masked : 'Non configurée'),
    el('div', { class: 'actions' }, save, test, del, ok, err));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    clearMessage(ok);
    act(save, err, async () => {
      if (!input.value.trim()) throw new Error('Saisissez une clé.');
      let r;
      try {
        r = await api('PUT', `/api/settings/api-keys/${encodeURIComponent(k.id)}`, { api_key: input.value, test: true });
      } catch (e) {
        const sentence = keyTestSentence(e.message);
        throw sentence === e.message ? e : new Error(`Clé non enregistrée. ${sentence}`);
      }
      input.value = '';
      await loadKeys();
      showOk(document.querySelector(`form[data-provider="${k.id}"] .ok`), r.message);
    });
  });
  test.addEventListener('click', () => act(test, err, async () => {
    clearMessage(ok);
    const body = input.value.trim() ? { api_key: input.value } : {};
    const r = await fetchTest(k.id, body);
    if (r.ok) showOk(ok, r.message); else showError(err, keyTestSentence(r.message));
  }));
  del.addEventListener('click', () => act(del, err, async () => {
    if (!window.confirm(`Supprimer la clé ${k.name} ?`)) return;
    await api('DELETE', `/api/settings/api-keys/${encodeURIComponent(k.id)}`);
    await loadKeys();
  }));
  section.append(form);
}

async function fetchTest(id, body) {
  try {
    return await api('POST', `/api/settings/api-keys/${encodeURIComponent(id)}/test`, body);
  } catch (e) {
    return { ok: false, message: e.message };
  }
}

async function loadKeys() {
  const data = await api('GET', '/api/settings/api-keys');
  const list = document.getElementById('keys-list');
  list.replaceChildren();
  const all = [...data.llm_providers, ...data.other_keys];
  for (const k of all) keyRow(k, list);
  loadProviders(all.filter((k) => !k.builtin));
}

// ---- user-defined providers

function loadProviders(custom) {
  const list = document.getElementById('providers-list');
  if (!custom.length) {
    list.replaceChildren(el('li', { class: 'muted' }, 'Aucun fournisseur personnalisé.'));
    return;
  }
  list.replaceChildren(...custom.map((p) => {
    const err = el('span', { class: 'error', role: 'alert' });
    const del = el('button', { type: 'button', class: 'danger', 'aria-label': `Supprimer le fournisseur ${p.name}` }, 'Supprimer');
    del.addEventListener('click', () => act(del, err, async () => {
      if (!window.confirm(`Supprimer le fournisseur ${p.name} et sa clé ?`)) return;
      await api('DELETE', `/api/settings/api-providers/${encodeURIComponent(p.id)}`);
      await loadKeys();
    }));
    const used = (p.used_by_mcps || []).length ? ` — utilisée par ${p.used_by_mcps.join(', ')}` : '';
    return el('li', { dataset: { provider: p.id } }, `${p.name} (${p.env_var})${used} `, del, err);
  }));
}

document.getElementById('form-provider').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('prov-ok');
  act(ev.submitter, 'prov-error', async () => {
    const r = await api('POST', '/api/settings/api-providers', {
      name: document.getElementById('prov-name').value.trim(),
      env_var: document.getElementById('prov-var').value.trim(),
      description: document.getElementById('prov-desc').value.trim(),
      category: document.getElementById('prov-cat').value,
    });
    document.getElementById('form-provider').reset();
    await loadKeys();
    showOk('prov-ok', `${r.provider.name} ajouté : saisissez sa clé ci-dessus.`);
  });
});

// ---- orchestrator

async function loadOrchestrator() {
  const [providers, settings] = await Promise.all([api('GET', '/api/orchestrator/providers'),
    api('GET', '/api/orchestrator/settings')]);
  const select = document.getElementById('orch-provider');
  select.replaceChildren(...providers.map((p) => el('option', { value: p.id },
    p.available ? p.name : `${p.name} (indisponible)`)));
  select.value = settings.provider || 'mistral';
  document.getElementById('orch-model').value = settings.model || '';
  document.getElementById('orch-enabled').checked = settings.enabled !== false;
}

document.getElementById('form-orch').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('orch-ok');
  act(ev.submitter, 'orch-error', async () => {
    const model = document.getElementById('orch-model').value.trim();
    await api('PUT', '/api/orchestrator/settings', {
      provider: document.getElementById('orch-provider').value,
      model: model || null,
      enabled: document.getElementById('orch-enabled').checked,
    });
    await loadOrchestrator();
    showOk('orch-ok', 'Orchestrateur enregistré');
  });
});

async function loadSettings() {
  const s = await api('GET', '/api/settings');
  document.getElementById('set-stt').value = s.models.stt;
  document.getElementById('set-llm').value = s.models.llm;
  document.getElementById('set-maxrec').value = s.audio.max_recording_seconds;
  document.getElementById('set-layout').value = s.keyboard.layout;
  document.getElementById('set-enter').checked = !!s.system_hotkeys.enter_to_finish;
  document.getElementById('set-screens').checked = !!s.permissions.allow_screenshots;
  const v = await api('GET', '/api/settings/vocabulary');
  document.getElementById('vocab-words').value = v.words.join(', ');
  setText('vocab-count', `${v.words.length}/${v.max_words} mots`);
}

document.getElementById('form-general').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('general-ok');
  act(ev.submitter, 'general-error', async () => {
    const max = Number(document.getElementById('set-maxrec').value);
    if (!Number.isInteger(max)) throw new Error('La durée doit être un nombre entier de secondes.');
    await api('PUT', '/api/settings', {
      models: { stt: document.getElementById('set-stt').value.trim(), llm: document.getElementById('set-llm').value.trim() },
      audio: { max_recording_seconds: max },
      keyboard: { layout: document.getElementById('set-layout').value },
      system_hotkeys: { enter_to_finish: document.getElementById('set-enter').checked },
      permissions: { allow_screenshots: document.getElementById('set-screens').checked },
    });
    await loadSettings();
    showOk('general-ok', 'Réglages enregistrés');
  });
});

document.getElementById('form-vocab').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('vocab-ok');
  act(ev.submitter, 'vocab-error', async () => {
    const r = await api('PUT', '/api/settings/vocabulary', { words: [document.getElementById('vocab-words').value] });
    setText('vocab-count', `${r.words.length}/100 mots`);
    showOk('vocab-ok', 'Vocabulaire enregistré');
  });
});

function showUpdate(info) {
  setText('current-version', info.current_version);
  const list = document.getElementById('update-changelog');
  list.replaceChildren(...(info.changelog || []).map((c) => el('li', {}, typeof c === 'string' ? c : JSON.stringify(c))));
  const apply = document.getElementById('btn-apply');
  apply.hidden = !info.update_available;
  if (info.error) showError('update-error', info.error);
  else showOk('update-ok', info.update_available ? `Version ${info.latest_version} disponible` : 'Orbelo est à jour');
}

document.getElementById('btn-check').addEventListener('click', (ev) => act(ev.currentTarget, 'update-error', async () => {
  clearMessage('update-ok');
  showUpdate(await api('GET', '/api/update/check?force=1'));
}));
document.getElementById('btn-apply').addEventListener('click', (ev) => act(ev.currentTarget, 'update-error', async () => {
  showOk('update-ok', 'Téléchargement et vérification…');
  const r = await api('POST', '/api/update/apply');
  showOk('update-ok', r.message);
}));
document.getElementById('btn-folder').addEventListener('click', (ev) => act(ev.currentTarget, 'folder-error', async () => {
  await api('POST', '/api/settings/open-data-folder');
}));
document.getElementById('form-reset').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('reset-ok');
  act(ev.submitter, 'reset-error', async () => {
    if (!window.confirm('Tout réinitialiser ? Cette action ne peut pas être annulée.')) return;
    const r = await api('POST', '/api/settings/reset', { preserve_memory: document.getElementById('reset-memory').checked });
    showOk('reset-ok', r.message);
    await Promise.all([loadKeys(), loadSettings()]);
  });
});

const IMPORT_MAX_BYTES = 2 * 1024 * 1024;
const TOKEN = document.querySelector('meta[name="orbelo-token"]')?.content || '';

document.getElementById('btn-export').addEventListener('click', (ev) => act(ev.currentTarget, 'export-error', async () => {
  clearMessage('export-ok');
  let response;
  try {
    response = await fetch('/api/settings/export-config', { headers: { 'X-Orbelo-Token': TOKEN }, credentials: 'same-origin' });
  } catch (e) {
    throw new Error('Orbelo ne répond pas. Vérifiez que l\'application tourne.');
  }
  if (!response.ok) throw new Error('L\'export a échoué.');
  const name = /filename=([^;]+)/.exec(response.headers.get('Content-Disposition') || '')?.[1] || 'orbelo-config.json';
  const url = URL.createObjectURL(await response.blob());
  // In the program's window the file is saved by the window, which says where it went.
  const inWindow = !!window.__orbeloInWindow;
  if (inWindow) {
    window.__orbeloDownloadDone = (ok, text) => {
      URL.revokeObjectURL(url);
      if (ok) showOk('export-ok', `Configuration enregistrée dans ${text}`);
      else showError('export-error', `L'enregistrement a échoué${text ? ` : ${text}` : ''}.`);
    };
  }
  const link = el('a', { href: url, download: name.trim() });
  document.body.append(link);
  link.click();
  link.remove();
  if (inWindow) {
    showOk('export-ok', 'Enregistrement du fichier…');
  } else {
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    showOk('export-ok', `Configuration exportée : ${name.trim()}`);
  }
}));

// The page draws its own file control, in French whatever the browser's language.
const importFile = document.getElementById('import-file');
importFile.addEventListener('change', () => {
  setText('import-file-name', importFile.files[0] ? importFile.files[0].name : 'Aucun fichier choisi');
});

function plural(n, one, many) { return `${n} ${n > 1 ? many : one}`; }

document.getElementById('form-import').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('import-ok');
  const details = document.getElementById('import-details');
  details.replaceChildren();
  act(ev.submitter, 'import-error', async () => {
    const file = document.getElementById('import-file').files[0];
    if (!file) throw new Error('Choisissez un fichier à importer.');
    if (file.size > IMPORT_MAX_BYTES) throw new Error('Fichier trop volumineux (max 2 Mo)');
    let content;
    try {
      content = JSON.parse(await file.text());
    } catch (e) {
      throw new Error('JSON invalide');
    }
    const r = await api('POST', '/api/settings/import-config', content);
    const { agents, mcps } = r.imported;
    showOk('import-ok', `Importé : ${plural(agents.imported, 'agent', 'agents')}, ${plural(mcps.custom_imported, 'connecteur', 'connecteurs')}`
      + ` ; déjà présents : ${agents.skipped + mcps.skipped}${r.imported.settings ? ' ; réglages appliqués' : ''}`
      + (mcps.custom_imported ? ' ; connecteurs importés désactivés : vérifiez leur commande dans Connexions avant de les activer' : ''));
    const lines = [
      ...agents.hotkey_conflicts.map((n) => `${n} : importé sans son raccourci (déjà utilisé)`),
      ...agents.errors, ...mcps.errors,
    ];
    details.replaceChildren(...lines.map((l) => el('li', {}, l)));
    document.getElementById('form-import').reset();
    setText('import-file-name', 'Aucun fichier choisi');
    await loadSettings();
  });
});

async function loadBanner() {
  const b = await api('GET', '/api/update/cached-status');
  const banner = document.getElementById('update-banner');
  banner.hidden = !b.update_available;
  if (b.update_available) banner.textContent = `La version ${b.latest_version} est disponible (installée : ${b.current_version}).`;
}

startStatus((s) => {
  setText('current-version', s.version);
  // A development update runs on its own: its progress comes with the status.
  const u = s.update_apply;
  if (u && u.success === false) showError('update-error', u.message);
  else if (u) showOk('update-ok', u.message);
});
Promise.all([loadKeys(), loadSettings(), loadBanner(), loadOrchestrator()]).catch((e) => showError('general-error', e));
