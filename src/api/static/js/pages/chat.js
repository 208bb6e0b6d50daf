import { api, apiForm, act, el, showError, clearMessage } from '../orbelo.js';

const tokenMeta = document.querySelector('meta[name="orbelo-token"]');
const TOKEN = tokenMeta ? tokenMeta.content : '';
const byId = (id) => document.getElementById(id);
const convPath = (id, suffix = '') => `/api/chat/conversations/${encodeURIComponent(id)}${suffix}`;

let conversations = [];
let projects = [];
let current = null;     // the open conversation
let images = [];        // base64 PNG images of the next message
let streaming = false;

// ---- conversations

async function loadConversations() {
  const data = await api('GET', '/api/chat/conversations');
  conversations = data.conversations || [];
  renderConversations();
}

function renderConversations() {
  byId('conv-empty').hidden = conversations.length > 0;
  byId('conv-list').replaceChildren(...conversations.map((c) => {
    const open = el('button', { type: 'button', 'aria-label': `Ouvrir ${c.title}` }, c.title || 'Sans titre');
    open.addEventListener('click', () => act(open, 'conv-error', () => openConversation(c.id)));
    const rename = el('button', { type: 'button', 'aria-label': `Renommer ${c.title}` }, 'Renommer');
    rename.addEventListener('click', () => act(rename, 'conv-error', async () => {
      const title = window.prompt('Nouveau titre de la conversation', c.title || '');
      if (title === null) return;
      await api('PATCH', convPath(c.id), { title });
      await loadConversations();
      if (current && current.id === c.id) byId('chat-title').textContent = title.trim();
    }));
    const del = el('button', { type: 'button', 'aria-label': `Supprimer ${c.title}` }, 'Supprimer');
    del.addEventListener('click', () => act(del, 'conv-error', async () => {
      if (!window.confirm(`Supprimer la conversation « ${c.title} » ?`)) return;
      await api('DELETE', convPath(c.id));
      if (current && current.id === c.id) { current = null; byId('chat-log').replaceChildren(); byId('chat-title').textContent = 'Conversation'; }
      await loadConversations();
    }));
    return el('li', { dataset: { id: c.id }, 'aria-current': current && current.id === c.id ? 'true' : null }, open, rename, del);
  }));
}

async function openConversation(id) {
  const data = await api('GET', convPath(id));
  current = data.conversation;
  byId('chat-title').textContent = current.title;
  byId('chat-project').value = current.project_id || '';
  updateRunButton();
  const log = byId('chat-log');
  log.replaceChildren();
  for (const m of data.messages || []) {
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    log.append(el('div', { class: `chat-msg ${m.role}` }, m.content));
    for (const a of (m.metadata && m.metadata.artifacts) || []) log.append(docCard(a.title, a.id));
  }
  renderConversations();
  log.scrollTop = log.scrollHeight;
}

async function ensureConversation() {
  if (current) return current;
  const data = await api('POST', '/api/chat/conversations', {});
  current = data.conversation;
  byId('chat-title').textContent = current.title;
  const pid = byId('chat-project').value;
  if (pid) await api('PATCH', convPath(current.id), { project_id: pid });
  await loadConversations();
  return current;
}

// ---- projects

async function loadProjects() {
  const data = await api('GET', '/api/chat/projects');
  projects = data.projects || [];
  const select = byId('chat-project');
  select.replaceChildren(el('option', { value: '' }, 'Aucun projet'),
    ...projects.map((p) => el('option', { value: p.id }, p.name || p.id)));
}

function updateRunButton() {
  const p = projects.find((x) => x.id === byId('chat-project').value);
  byId('chat-run').hidden = !(p && p.script_filename);
}

// ---- streamed answers

function docCard(title, id) {
  const card = el('div', { class: 'chat-doc' }, el('strong', {}, title || 'Document'));
  if (id) card.append(' ', el('a', { href: '/v3/artifacts' }, 'Ouvrir dans Documents'));
  return card;
}

async function stream(path, body) {
  streaming = true;
  byId('chat-send').disabled = true;
  const log = byId('chat-log');
  let answer = null;
  let doc = null;
  const steps = new Map();
  const textNode = () => {
    if (!answer) { answer = el('div', { class: 'chat-msg assistant' }); log.append(answer); }
    return answer;
  };
  const handle = (ev) => {
    switch (ev.type) {
      case 'text': textNode().append(ev.delta || ''); break;
      case 'tool': {
        const label = ev.label || ev.name || 'outil';
        const text = ev.status === 'running' ? `⏳ ${label}…` : ev.status === 'done' ? `✓ ${label}` : `⚠ ${label ? label + ' : ' : ''}${ev.result || ''}`;
        const key = ev.call_id || `${ev.name}-${steps.size}`;
        let step = ev.status !== 'running' ? steps.get(key) : null;
        if (!step) { step = el('div', { class: 'chat-step' }); log.append(step); steps.set(key, step); }
        step.textContent = text;
        answer = null;
        break;
      }
      case 'artifact_start': doc = el('div', { class: 'chat-doc' }, el('strong', {}, ev.title || 'Document'), el('div', {})); log.append(doc); answer = null; break;
      case 'artifact_delta': if (doc) doc.lastChild.append(ev.delta || ''); break;
      case 'artifact_end':
        if (doc) {
          doc.lastChild.remove();
          doc.append(ev.id ? ' — enregistré ' : ' — non enregistré');
          if (ev.id) doc.append(el('a', { href: '/v3/artifacts' }, 'Ouvrir dans Documents'));
        }
        doc = null;
        break;
      case 'title':
        if (current) { current.title = ev.title; byId('chat-title').textContent = ev.title; }
        loadConversations().catch(() => {});
        break;
      case 'form': log.append(formCard(ev)); break;
      case 'progress': case 'step': case 'log':
        log.append(el('div', { class: 'chat-step' }, ev.type === 'progress'
          ? `${ev.value ?? 0}%${ev.label ? ` ${ev.label}` : ''}` : (ev.line || ev.label || ev.message || '')));
        break;
      case 'dashboard': log.append(el('div', { class: 'chat-card' }, `Tableau de bord : ${(ev.dashboard || []).length} élément(s)`)); break;
      case 'error': log.append(el('div', { class: 'error', role: 'alert' }, ev.message || 'Erreur')); break;
      default: break;
    }
    log.scrollTop = log.scrollHeight;
  };
  try {
    const response = await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Orbelo-Token': TOKEN },
      body: JSON.stringify(body),
    });
    if (!response.ok || !response.body) {
      let message = `Erreur ${response.status} du serveur local.`;
      try { const j = await response.json(); if (j && j.error) message = j.error; } catch (e) { /* keep the status text */ }
      throw new Error(message);
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let cut;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        if (!frame.startsWith('data: ')) continue;
        try { handle(JSON.parse(frame.slice(6))); } catch (e) { /* a damaged frame is skipped */ }
      }
    }
  } finally {
    streaming = false;
    byId('chat-send').disabled = false;
  }
}

function formCard(ev) {
  const card = el('form', { class: 'chat-card' }, el('p', {}, ev.message || ''));
  const resume = ev.resume || {};
  const inputs = { ...(resume.inputs || {}) };
  const fields = Array.isArray(ev.form) ? ev.form : [];
  const error = el('span', { class: 'error', role: 'alert' });
  const submit = async (extra) => {
    if (!current) return;
    card.querySelectorAll('button, input, select, textarea').forEach((c) => { c.disabled = true; });
    const values = { ...inputs, ...extra };
    for (const f of fields) {
      if (f.type === 'action') continue;
      const control = card.querySelector(`[data-field="${CSS.escape(f.id)}"]`);
      if (!control) continue;
      values[f.id] = control.type === 'checkbox' ? control.checked : control.value;
    }
    await stream(convPath(current.id, '/messages'), { form_response: { ...resume, inputs: values } });
  };
  for (const f of fields) {
    if (f.type === 'action') {
      const b = el('button', { type: 'button', class: f.variant === 'primary' ? 'primary' : null }, f.label || f.value);
      b.addEventListener('click', () => submit({ [f.id]: f.value }).catch((e) => showError(error, e)));
      card.append(b, ' ');
      continue;
    }
    const id = `field-${Math.random().toString(36).slice(2)}`;
    card.append(el('label', { for: id }, f.label || f.id));
    let control;
    if (f.type === 'select' && Array.isArray(f.options)) {
      control = el('select', { id }, ...f.options.map((o) => el('option', { value: typeof o === 'object' ? o.value : o }, typeof o === 'object' ? (o.label || o.value) : o)));
    } else if (f.type === 'file') {
      control = el('input', { id, type: 'file' });
      const holder = el('input', { type: 'hidden', 'data-field': f.id });
      control.addEventListener('change', () => act(control, error, async () => {
        const fd = new FormData();
        fd.append('file', control.files[0]);
        if (f.accept) fd.append('accept', Array.isArray(f.accept) ? f.accept.join(',') : String(f.accept));
        const up = await apiForm('POST', convPath(current.id, '/upload-file'), fd);
        holder.value = up.path;
      }));
      card.append(control, holder);
      continue;
    } else if (f.type === 'checkbox' || f.type === 'boolean') {
      control = el('input', { id, type: 'checkbox' });
    } else {
      control = el('input', { id, type: f.type === 'number' ? 'number' : 'text' });
    }
    control.dataset.field = f.id;
    if (inputs[f.id] !== undefined && control.type !== 'checkbox') control.value = inputs[f.id];
    card.append(control);
  }
  if (!fields.some((f) => f.type === 'action')) {
    const ok = el('button', { type: 'submit' }, 'Valider');
    card.append(ok);
    card.addEventListener('submit', (e) => { e.preventDefault(); submit({}).catch((err) => showError(error, err)); });
  }
  card.append(error);
  return card;
}

// ---- sending

async function sendMessage() {
  const input = byId('chat-input');
  const content = input.value.trim();
  if (!content || streaming) return;
  const conv = await ensureConversation();
  byId('chat-log').append(el('div', { class: 'chat-msg user' }, content));
  input.value = '';
  const body = { content, web_search: byId('chat-web').checked, thinking: byId('chat-thinking').checked };
  const model = byId('chat-model').value;
  if (model) body.model = model;
  if (images.length) body.images = images;
  images = [];
  byId('chat-images').textContent = '';
  await stream(convPath(conv.id, '/messages'), body);
}

function readImage(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('Image illisible'));
    reader.readAsDataURL(file);
  });
}

// ---- dictation

let recorder = null;
async function toggleDictation() {
  const button = byId('chat-dictate');
  if (recorder) { recorder.stop(); return; }
  if (!navigator.mediaDevices || !window.MediaRecorder) throw new Error('Micro indisponible dans ce navigateur.');
  const media = await navigator.mediaDevices.getUserMedia({ audio: true });
  const chunks = [];
  recorder = new MediaRecorder(media);
  recorder.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
  recorder.onstop = async () => {
    media.getTracks().forEach((t) => t.stop());
    recorder = null;
    button.textContent = 'Dicter';
    button.setAttribute('aria-pressed', 'false');
    const fd = new FormData();
    fd.append('audio', new Blob(chunks, { type: 'audio/webm' }), 'dictee.webm');
    await act(button, 'chat-error', async () => {
      const data = await apiForm('POST', '/api/chat/transcribe', fd);
      const input = byId('chat-input');
      input.value = [input.value.trim(), data.text || ''].filter(Boolean).join(' ');
    });
  };
  recorder.start();
  button.textContent = 'Arrêter la dictée';
  button.setAttribute('aria-pressed', 'true');
}

// ---- wiring

byId('chat-form').addEventListener('submit', (e) => {
  e.preventDefault();
  act(null, 'chat-error', sendMessage);
});
byId('chat-input').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); act(null, 'chat-error', sendMessage); }
});
byId('conv-new').addEventListener('click', () => {
  current = null;
  byId('chat-log').replaceChildren();
  byId('chat-title').textContent = 'Nouvelle conversation';
  renderConversations();
  byId('chat-input').focus();
});
byId('chat-project').addEventListener('change', () => act(byId('chat-project'), 'project-error', async () => {
  updateRunButton();
  if (!current) return;
  const pid = byId('chat-project').value;
  await api('PATCH', convPath(current.id), { project_id: pid || null });
  current.project_id = pid || null;
}));
byId('chat-run').addEventListener('click', () => act(byId('chat-run'), 'chat-error', async () => {
  const conv = await ensureConversation();
  await stream(convPath(conv.id, '/run-script'), {});
}));
byId('chat-image').addEventListener('change', () => act(null, 'chat-error', async () => {
  const files = Array.from(byId('chat-image').files || []).slice(0, 4 - images.length);
  for (const f of files) images.push(await readImage(f));
  byId('chat-images').textContent = images.length ? `${images.length} image(s) jointe(s)` : '';
  byId('chat-image').value = '';
}));
byId('chat-dictate').addEventListener('click', () => act(null, 'chat-error', toggleDictation));

clearMessage('chat-error');
Promise.all([loadProjects(), loadConversations()]).catch((e) => showError('conv-error', e));
