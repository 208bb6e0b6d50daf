import { api, apiForm, act, el, showError, clearMessage, NOT_RUNNING } from '../orbelo.js';
import { renderMarkdown } from '../markdown.js';

const tokenMeta = document.querySelector('meta[name="orbelo-token"]');
const TOKEN = tokenMeta ? tokenMeta.content : '';
const byId = (id) => document.getElementById(id);
const convPath = (id, suffix = '') => `/api/chat/conversations/${encodeURIComponent(id)}${suffix}`;
const PAGE_SIZE = 50;
// The server refuses longer messages (code points, after trimming).
const MAX_MESSAGE_CHARS = 50000;
const TOO_LONG = `Message trop long (max ${MAX_MESSAGE_CHARS} caracteres)`;
const PROGRAM_GONE = "Orbelo ne répond plus : la réponse a été interrompue. Relance le programme puis rouvre la conversation.";
const CONFIRM_EXPIRED = "Cette confirmation n'est plus valable : redemande l'action pour la confirmer à nouveau.";
const FORM_EXPIRED = "Ce formulaire n'est plus valable : redemande l'action.";
const STEP_INTERRUPTED = 'interrompu avant sa fin';
const text = (v) => (v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

let conversations = [];
let listEnd = false;    // every conversation of the listing is loaded
let search = '';
let projects = [];
let current = null;     // the open conversation
let images = [];        // base64 PNG images of the next message
// Threads with a stream running, by conversation id: switching away and back finds the
// answer still coming instead of what was stored so far.
const live = new Map();
// Threads whose first message waits for its conversation to be created: not sent twice.
const creating = new WeakSet();
// Bumped each time the page is asked to show another conversation: an older request that
// answers late shows nothing.
let shownSeq = 0;

// ---- conversations

async function loadConversations(more = false) {
  const offset = more ? conversations.length : 0;
  const q = search ? `&q=${encodeURIComponent(search)}` : '';
  const data = await api('GET', `/api/chat/conversations?limit=${PAGE_SIZE}&offset=${offset}${q}`);
  const page = data.conversations || [];
  conversations = more ? [...conversations, ...page.filter((c) => !conversations.some((k) => k.id === c.id))] : page;
  listEnd = page.length < PAGE_SIZE;
  renderConversations();
}

function closeMenus(except) {
  document.querySelectorAll('.conv-menu').forEach((m) => { if (m !== except) m.hidden = true; });
  document.querySelectorAll('.conv-menu-button').forEach((b) => {
    if (!except || b.nextElementSibling !== except) b.setAttribute('aria-expanded', 'false');
  });
}

function renderConversations() {
  byId('conv-empty').hidden = conversations.length > 0;
  byId('conv-empty').textContent = search ? 'Aucune conversation ne correspond.' : "Aucune conversation pour l'instant.";
  byId('conv-more').hidden = listEnd;
  byId('conv-list').replaceChildren(...conversations.map((c) => {
    const title = c.title || 'Sans titre';
    const open = el('button', { type: 'button', class: 'conv-open', title }, title);
    open.addEventListener('click', () => act(open, 'conv-error', () => openConversation(c.id)));
    const menuButton = el('button', { type: 'button', class: 'conv-menu-button', 'aria-haspopup': 'true',
      'aria-expanded': 'false', 'aria-label': `Actions pour « ${title} »` }, '⋯');
    const rename = el('button', { type: 'button', role: 'menuitem' }, 'Renommer');
    const del = el('button', { type: 'button', role: 'menuitem', class: 'danger' }, 'Supprimer');
    const menu = el('div', { class: 'conv-menu', role: 'menu', hidden: true }, rename, del);
    menuButton.addEventListener('click', (e) => {
      e.stopPropagation();
      const opening = menu.hidden;
      closeMenus(menu);
      menu.hidden = !opening;
      menuButton.setAttribute('aria-expanded', String(opening));
      if (opening) rename.focus();
    });
    menu.addEventListener('keydown', (e) => { if (e.key === 'Escape') { closeMenus(); menuButton.focus(); } });
    rename.addEventListener('click', () => act(rename, 'conv-error', async () => {
      closeMenus();
      const next = window.prompt('Nouveau titre de la conversation', c.title || '');
      if (next === null) return;
      await api('PATCH', convPath(c.id), { title: next });
      titleOf(c.id, next.trim());
    }));
    del.addEventListener('click', () => act(del, 'conv-error', async () => {
      closeMenus();
      if (!window.confirm(`Supprimer la conversation « ${title} » ?`)) return;
      const running = live.get(c.id);
      if (running) running.abort();
      await api('DELETE', convPath(c.id));
      if (current && current.id === c.id) showEmpty();
      conversations = conversations.filter((k) => k.id !== c.id);
      renderConversations();
    }));
    return el('li', { dataset: { id: c.id }, 'aria-current': current && current.id === c.id ? 'true' : null },
      open, menuButton, menu);
  }));
}

// A title named for conversation `id`: its row, its running thread (reopened from there while
// it streams) and the header only while that conversation is the one open.
function titleOf(id, title) {
  const c = conversations.find((k) => k.id === id);
  if (c) c.title = title;
  const running = live.get(id);
  if (running) running.conversation.title = title;
  if (current && current.id === id) { current.title = title; byId('chat-title').textContent = title; }
  renderConversations();
}

function showEmpty() {
  shownSeq += 1;
  current = null;
  byId('chat-log').replaceChildren();
  byId('chat-title').textContent = 'Nouvelle conversation';
  updateControls();
}

async function openConversation(id) {
  const seq = ++shownSeq;
  const running = live.get(id);
  let thread;
  if (running) {
    thread = running.thread;
    current = running.conversation;
  } else {
    const data = await api('GET', convPath(id));
    if (seq !== shownSeq) return;  // another conversation was opened meanwhile
    current = data.conversation;
    thread = el('div', { class: 'chat-thread' });
    renderStored(thread, data.messages || []);
  }
  byId('chat-title').textContent = current.title;
  byId('chat-project').value = current.project_id || '';
  byId('chat-log').replaceChildren(thread);
  updateControls();
  renderConversations();
  byId('chat-log').scrollTop = byId('chat-log').scrollHeight;
}

// The thread shown, made if the log is empty.
function shownThread() {
  let thread = byId('chat-log').firstChild;
  if (!thread) { thread = el('div', { class: 'chat-thread' }); byId('chat-log').replaceChildren(thread); }
  return thread;
}

// The conversation of `thread`, the one shown: created when it is a new one. If another
// conversation is opened before the creation answers, the new one goes on out of sight.
async function ensureConversation(thread) {
  if (current) return current;
  const pid = byId('chat-project').value;
  creating.add(thread);
  updateControls();
  try {
    const conversation = (await api('POST', '/api/chat/conversations', {})).conversation;
    if (byId('chat-log').firstChild === thread) {
      current = conversation;
      byId('chat-title').textContent = conversation.title;
    }
    if (pid) {
      try {
        await api('PATCH', convPath(conversation.id), { project_id: pid });
      } catch (e) {
        await forgetConversation(conversation);
        throw e;
      }
      conversation.project_id = pid;
    }
    await loadConversations();
    return conversation;
  } finally {
    creating.delete(thread);
    updateControls();
  }
}

// A conversation made for a message that was refused: it holds nothing, so it goes.
async function forgetConversation(conversation) {
  try { await api('DELETE', convPath(conversation.id)); } catch (e) { /* already gone */ }
  conversations = conversations.filter((k) => k.id !== conversation.id);
  if (current && current.id === conversation.id) { current = null; byId('chat-title').textContent = 'Nouvelle conversation'; }
  renderConversations();
}

// A conversation that just changed goes to the top of the list, as the server orders it.
function touched(id) {
  const index = conversations.findIndex((k) => k.id === id);
  if (index < 0) return;
  const [c] = conversations.splice(index, 1);
  c.updated_at = new Date().toISOString();
  conversations.unshift(c);
  renderConversations();
}

// ---- projects

async function loadProjects() {
  const data = await api('GET', '/api/chat/projects');
  projects = data.projects || [];
  const select = byId('chat-project');
  select.replaceChildren(el('option', { value: '' }, 'Aucun projet'),
    ...projects.map((p) => el('option', { value: p.id }, p.name || p.id)));
}

function updateControls() {
  const p = projects.find((x) => x.id === byId('chat-project').value);
  byId('chat-run').hidden = !(p && p.script_filename);
  const streaming = !!(current && live.has(current.id));
  const busy = streaming || creating.has(byId('chat-log').firstChild);
  byId('chat-send').disabled = busy;
  byId('chat-run').disabled = busy;
  byId('chat-stop').hidden = !streaming;
}

// ---- what a thread shows

function answerNode(content) {
  const node = el('div', { class: 'chat-msg assistant' });
  node.append(renderMarkdown(content));
  return node;
}

function docCard(title, id, body) {
  const card = el('div', { class: 'chat-doc' }, el('strong', {}, title || 'Document'));
  if (id) card.append(' — enregistré ', el('a', { href: '/v3/artifacts' }, 'Ouvrir dans Documents'));
  else if (body) card.append(' — non enregistré', el('div', { class: 'doc-body' }, body));
  return card;
}

const STATE_WORDS = { ok: 'OK', warn: 'Attention', error: 'Erreur', done: 'terminé', running: 'en cours', pending: 'à venir' };

// The dashboard items of a script result: figures, statuses, tables, bars and notes.
function dashboard(widgets) {
  const box = el('div', { class: 'chat-dashboard' });
  let stats = null;
  for (const w of Array.isArray(widgets) ? widgets : []) {
    if (!w || typeof w !== 'object') continue;
    if (w.type !== 'stat') stats = null;
    switch (w.type) {
      case 'stat': {
        if (!stats) { stats = el('div', { class: 'stat-row' }); box.append(stats); }
        stats.append(el('div', { class: `stat${w.status ? ` state-${w.status}` : ''}` },
          el('span', { class: 'muted' }, text(w.label)), el('strong', {}, text(w.value)),
          w.delta !== undefined && w.delta !== null ? el('span', { class: 'muted' }, text(w.delta)) : null));
        break;
      }
      case 'status':
        box.append(el('div', {}, el('span', { class: `state-${w.state}` }, `● ${text(w.label)} : ${STATE_WORDS[w.state] || text(w.state)}`),
          w.detail ? el('span', { class: 'muted' }, ` — ${text(w.detail)}`) : null));
        break;
      case 'markdown': {
        const note = el('div', { class: 'chat-msg assistant' });
        note.append(renderMarkdown(text(w.content)));
        box.append(note);
        break;
      }
      case 'table': {
        const columns = Array.isArray(w.columns) ? w.columns : [];
        const rows = Array.isArray(w.rows) ? w.rows : [];
        box.append(el('div', { class: 'md-table' }, el('table', {}, w.label ? el('caption', {}, text(w.label)) : null,
          el('thead', {}, el('tr', {}, ...columns.map((c) => el('th', { scope: 'col' }, text(c))))),
          el('tbody', {}, ...rows.map((r) => el('tr', {}, ...(Array.isArray(r)
            ? r.map((v) => el('td', {}, text(v)))
            : columns.map((c) => el('td', {}, text(r && typeof r === 'object' ? r[c] : r))))))))));
        break;
      }
      case 'bars': {
        const items = Array.isArray(w.items) ? w.items : [];
        const top = Math.max(1e-9, ...items.map((i) => Math.abs(Number(i && i.value) || 0)));
        box.append(el('div', {}, w.label ? el('strong', {}, text(w.label)) : null,
          ...items.map((i) => {
            const v = Number(i && i.value) || 0;
            const fill = el('span', { class: 'fill', style: `width:${Math.round((Math.abs(v) / top) * 100)}%` });
            return el('div', { class: 'bar' }, el('span', {}, text(i && i.label)), el('span', { role: 'img', 'aria-label': `${text(i && i.label)} : ${v}` }, fill), el('span', {}, String(v)));
          })));
        break;
      }
      default: break;  // an unknown item is left out
    }
  }
  return box;
}

function stepLine(label, ok, result) {
  return el('div', { class: `chat-step ${ok ? 'done' : 'failed error'}` },
    ok ? label : `${label} : ${result || 'échec'}`);
}

// A step that was running when its answer stopped: the program went away, or the user stopped.
function interruptedStep(label) {
  return el('div', { class: 'chat-step failed interrupted' }, `${label} : ${STEP_INTERRUPTED}`);
}

function note(words) {
  return el('div', { class: 'chat-note' }, words);
}

// What a stored conversation shows, message by message.
function renderStored(thread, messages) {
  const shown = messages.filter((m) => m.role === 'user' || m.role === 'assistant');
  shown.forEach((m, index) => {
    const meta = m.metadata || {};
    if (m.role === 'user') {
      if (meta.confirm_response) thread.append(note('Action confirmée'));
      else if (meta.form_response) thread.append(note('Formulaire rempli'));
      else thread.append(el('div', { class: 'chat-msg user' }, m.content));
      return;
    }
    const streamed = Array.isArray(meta.tool_calls) && meta.tool_calls.some((t) => 'result_snippet' in t);
    if (streamed) {
      for (const t of meta.tool_calls) {
        const label = t.label || (t.name || '').replace(/^agent_/, '') || 'outil';
        thread.append(t.interrupted ? interruptedStep(label) : stepLine(label, t.ok, t.result_snippet));
      }
    }
    if (meta.raw && Array.isArray(meta.raw.dashboard) && meta.raw.dashboard.length) thread.append(dashboard(meta.raw.dashboard));
    if (m.content) thread.append(answerNode(m.content));
    for (const a of meta.artifacts || []) thread.append(docCard(a.title, a.id, a.content));
    if (meta.error) thread.append(el('div', { class: 'error', role: 'alert' }, `Erreur LLM : ${meta.error}`));
    if (meta.interrupted) thread.append(note('Réponse interrompue'));
    if (meta.awaiting_form && meta.pending_form) {
      const last = index === shown.length - 1;
      // Its kept arguments are gone (the program restarted): shown settled, not answerable.
      const expired = last && meta.pending_expired;
      const confirm = !!(meta.pending_form.resume && meta.pending_form.resume._confirm);
      thread.append(formCard(meta.pending_form, thread, !last || expired,
        expired ? (confirm ? CONFIRM_EXPIRED : FORM_EXPIRED) : ''));
    }
  });
}

// ---- streamed answers

function liveTurn(thread) {
  let answer = null;     // the piece of answer text being written: { node, text }
  const dirty = new Set();
  let doc = null;
  let progress = null;
  let logBox = null;
  const steps = [];  // { id, name, label, node, open }
  const stepsByLabel = new Map();
  const put = (node) => { thread.append(node); answer = null; return node; };
  // Text pieces are rendered once a frame, each piece of answer as a whole.
  const paint = () => {
    for (const a of dirty) a.node.replaceChildren(renderMarkdown(a.text));
    dirty.clear();
  };
  const handle = (ev) => {
    switch (ev.type) {
      case 'text':
        if (!answer) { answer = { node: el('div', { class: 'chat-msg assistant' }), text: '' }; thread.append(answer.node); }
        answer.text += ev.delta || '';
        if (!dirty.size) requestAnimationFrame(paint);
        dirty.add(answer);
        break;
      case 'tool': {
        const label = ev.label || ev.name || 'outil';
        if (ev.status === 'running') {
          const node = put(el('div', { class: 'chat-step running' }, `${label}…`));
          steps.push({ id: ev.call_id || '', name: ev.name || '', label, node, open: true });
          break;
        }
        // The step it ends: the same call id, else the oldest open step of that tool.
        let step = ev.call_id ? steps.find((s) => s.open && s.id === ev.call_id) : null;
        if (!step) step = steps.find((s) => s.open && s.name === (ev.name || '') && (!ev.call_id || !s.id));
        const ok = ev.status === 'done';
        const line = stepLine(label, ok, ev.result);
        if (step) { step.node.replaceWith(line); step.open = false; } else put(line);
        answer = null;
        break;
      }
      case 'artifact_start':
        doc = put(el('div', { class: 'chat-doc' }, el('strong', {}, ev.title || 'Document'), el('div', { class: 'doc-body' })));
        break;
      case 'artifact_delta': if (doc) doc.lastChild.append(ev.delta || ''); break;
      case 'artifact_end':
        if (doc) {
          const body = doc.lastChild.textContent;
          if (!ev.id && !body.trim()) doc.remove();
          else doc.replaceWith(docCard(ev.title, ev.id, ev.id ? '' : body));
        }
        doc = null;
        break;
      case 'form': put(formCard(ev, thread, false)); break;
      case 'progress': {
        if (!progress) {
          progress = put(el('div', { class: 'chat-progress', role: 'status' }, el('progress', { max: 100, value: 0 }), el('span', {})));
        }
        const value = Math.max(0, Math.min(100, Number(ev.value ?? ev.percent) || 0));
        progress.firstChild.value = value;
        progress.lastChild.textContent = `${value}%${ev.label || ev.message ? ` ${ev.label || ev.message}` : ''}`;
        break;
      }
      case 'step': {
        const label = text(ev.label);
        const words = STATE_WORDS[ev.state] || text(ev.state);
        const node = stepsByLabel.get(label);
        if (node) node.textContent = `${label} — ${words}`;
        else stepsByLabel.set(label, put(el('div', { class: 'chat-step' }, `${label} — ${words}`)));
        break;
      }
      case 'log': {
        if (!logBox) {
          logBox = put(el('details', { class: 'chat-step' }, el('summary', {}, 'Journal'), el('pre', {})));
        }
        logBox.lastChild.append(`${text(ev.line)}\n`);
        logBox.firstChild.textContent = `Journal (${logBox.lastChild.textContent.split('\n').length - 1} lignes)`;
        break;
      }
      case 'dashboard': put(dashboard(ev.dashboard)); break;
      case 'error': put(el('div', { class: 'error', role: 'alert' }, ev.message || 'Erreur')); break;
      default: break;
    }
    if (thread.isConnected) byId('chat-log').scrollTop = byId('chat-log').scrollHeight;
  };
  // The answer stopped: the steps still running will never end.
  handle.interrupted = () => {
    for (const step of steps) {
      if (!step.open) continue;
      step.node.replaceWith(interruptedStep(step.label));
      step.open = false;
    }
  };
  return handle;
}

// A failure of the connection itself (the program stopped, the network went away), told apart
// from the user's own stop.
function transportError(e) {
  if (e && e.name === 'AbortError') return e;
  return new Error(PROGRAM_GONE);
}

// The turn's events shown in `thread`. With `refusable`, a message the server refused before
// storing anything (a bad body, or a stream that is only an "error" then "done" without id)
// throws an error marked `refused` and shows nothing.
async function stream(conversation, path, body, thread = null, { refusable = false } = {}) {
  const id = conversation.id;
  const view = thread || (current && current.id === id && byId('chat-log').firstChild) || el('div', { class: 'chat-thread' });
  if (!view.isConnected && current && current.id === id) byId('chat-log').replaceChildren(view);
  const controller = new AbortController();
  const run = { thread: view, conversation, abort: () => controller.abort() };
  live.set(id, run);
  updateControls();
  const handle = liveTurn(view);
  let held = null;     // a first "error" event, until the next one tells a refusal from a failure
  let events = 0;
  let answered = false;
  const refused = (message) => Object.assign(new Error(message), { refused: true });
  const take = (ev) => {
    events += 1;
    if (refusable && events === 1 && ev.type === 'error') { held = ev; return; }
    if (held) {
      if (ev.type === 'done' && !ev.message_id && events === 2) throw refused(held.message || 'Erreur');
      handle(held);
      held = null;
    }
    if (ev.type === 'title') titleOf(id, ev.title);
    else handle(ev);
    if (ev.type !== 'error') answered = true;
  };
  try {
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Orbelo-Token': TOKEN },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
    } catch (e) {
      // Nothing reached the program: the message was not sent, and no answer was interrupted.
      if (e && e.name === 'AbortError') throw e;
      throw refused(NOT_RUNNING);
    }
    if (!response.ok || !response.body) {
      let message = `Erreur ${response.status} du serveur local.`;
      try { const j = await response.json(); if (j && j.error) message = j.error; } catch (e) { /* keep the status text */ }
      throw response.status >= 400 && response.status < 500 ? refused(message) : new Error(message);
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (e) {
        throw transportError(e);
      }
      const { value, done } = chunk;
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let cut;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        if (!frame.startsWith('data: ')) continue;
        let ev;
        try { ev = JSON.parse(frame.slice(6)); } catch (e) { continue; /* a damaged frame is skipped */ }
        take(ev);
      }
    }
    if (held) { handle(held); held = null; }
  } catch (e) {
    if (e.refused) throw e;
    if (held) handle(held);
    // What came stays on screen, marked; nothing more is added.
    handle.interrupted();
    if (events || e.name === 'AbortError') view.append(note('Réponse interrompue'));
    if (e.name !== 'AbortError') throw e;
  } finally {
    live.delete(id);
    updateControls();
    if (answered) touched(id);
  }
}

function formCard(ev, thread, settled, why = '') {
  const confirm = !!(ev.resume && ev.resume._confirm);
  const card = el('form', { class: `chat-card${settled ? ' settled' : ''}` },
    el('h3', {}, confirm ? (settled ? 'Confirmation' : 'Confirmation requise') : (settled ? 'Informations' : 'Informations demandées')));
  const message = el('div', { class: 'chat-msg assistant' });
  message.append(renderMarkdown(ev.message || ''));
  card.append(message);
  const resume = ev.resume || {};
  const inputs = { ...(resume.inputs || {}) };
  const fields = Array.isArray(ev.form) ? ev.form : [];
  const error = el('span', { class: 'error', role: 'alert' });
  const submit = async (extra) => {
    if (!current) return;
    const conversation = current;
    card.querySelectorAll('button, input, select, textarea').forEach((c) => { c.disabled = true; });
    card.classList.add('settled');
    const values = { ...inputs, ...extra };
    for (const f of fields) {
      if (f.type === 'action') continue;
      const control = card.querySelector(`[data-field="${CSS.escape(f.id)}"]`);
      if (!control) continue;
      values[f.id] = control.type === 'checkbox' ? control.checked : control.value;
    }
    await stream(conversation, convPath(conversation.id, '/messages'), { form_response: { ...resume, inputs: values } }, thread);
  };
  for (const f of fields) {
    if (f.type === 'action') {
      const b = el('button', { type: 'button', class: f.variant === 'primary' ? 'primary' : null, disabled: settled }, f.label || f.value);
      b.addEventListener('click', () => submit({ [f.id]: f.value }).catch((e) => showError(error, e)));
      card.append(b, ' ');
      continue;
    }
    const fid = `field-${Math.random().toString(36).slice(2)}`;
    card.append(el('label', { for: fid }, f.label || f.id));
    let control;
    if (f.type === 'select' && Array.isArray(f.options)) {
      control = el('select', { id: fid }, ...f.options.map((o) => el('option', { value: typeof o === 'object' ? o.value : o }, typeof o === 'object' ? (o.label || o.value) : o)));
    } else if (f.type === 'file') {
      control = el('input', { id: fid, type: 'file', disabled: settled });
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
      control = el('input', { id: fid, type: 'checkbox' });
    } else {
      control = el('input', { id: fid, type: f.type === 'number' ? 'number' : 'text' });
    }
    control.dataset.field = f.id;
    control.disabled = settled;
    if (inputs[f.id] !== undefined && control.type !== 'checkbox') control.value = inputs[f.id];
    card.append(control);
  }
  if (!settled && !fields.some((f) => f.type === 'action')) {
    const ok = el('button', { type: 'submit' }, 'Valider');
    card.append(ok);
    card.addEventListener('submit', (e) => { e.preventDefault(); submit({}).catch((err) => showError(error, err)); });
  } else {
    card.addEventListener('submit', (e) => e.preventDefault());
  }
  if (why) card.append(note(why));
  card.append(error);
  return card;
}

// ---- sending

async function sendMessage() {
  const input = byId('chat-input');
  const content = input.value.trim();
  const thread = shownThread();
  if (!content || creating.has(thread) || (current && live.has(current.id))) return;
  // Refused here as the server would: the text stays in the box and nothing is created.
  if ([...content].length > MAX_MESSAGE_CHARS) throw new Error(TOO_LONG);
  // Taken from the page now: it may show another conversation by the time this one exists.
  const body = { content, web_search: byId('chat-web').checked, thinking: byId('chat-thinking').checked };
  const model = byId('chat-model').value;
  if (model) body.model = model;
  if (images.length) body.images = images;
  images = [];
  byId('chat-images').textContent = '';
  input.value = '';
  const asked = el('div', { class: 'chat-msg user' }, content);
  thread.append(asked);
  // Not sent: the message goes back to the input, unless another one was typed since.
  const giveBack = () => {
    asked.remove();
    if (!input.value) input.value = content;
    if (!images.length && body.images) images = body.images;
    byId('chat-images').textContent = images.length ? `${images.length} image(s) jointe(s)` : '';
  };
  const fresh = !current;
  let conv;
  try {
    conv = await ensureConversation(thread);
  } catch (e) {
    giveBack();
    throw e;
  }
  try {
    await stream(conv, convPath(conv.id, '/messages'), body, thread, { refusable: true });
  } catch (e) {
    if (e.refused) {
      giveBack();
      if (fresh) await forgetConversation(conv);
    }
    throw e;
  }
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
byId('chat-stop').addEventListener('click', () => {
  const running = current && live.get(current.id);
  if (running) running.abort();
});
byId('conv-new').addEventListener('click', () => {
  showEmpty();
  renderConversations();
  byId('chat-input').focus();
});
byId('conv-more').addEventListener('click', () => act(byId('conv-more'), 'conv-error', () => loadConversations(true)));
let searchTimer = null;
byId('conv-search').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    search = byId('conv-search').value.trim();
    act(null, 'conv-error', () => loadConversations());
  }, 250);
});
document.addEventListener('click', (e) => { if (!e.target.closest('.conv-menu')) closeMenus(); });
byId('chat-project').addEventListener('change', () => act(byId('chat-project'), 'project-error', async () => {
  updateControls();
  if (!current) return;
  const pid = byId('chat-project').value;
  await api('PATCH', convPath(current.id), { project_id: pid || null });
  current.project_id = pid || null;
}));
byId('chat-run').addEventListener('click', () => act(byId('chat-run'), 'chat-error', async () => {
  const thread = shownThread();
  if (creating.has(thread)) return;
  const conv = await ensureConversation(thread);
  await stream(conv, convPath(conv.id, '/run-script'), {}, thread);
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
