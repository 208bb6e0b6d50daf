// The phone remote control: trackpad, keys, agents, dictation and screen view, sent to the
// computer over Socket.IO with the pairing token of the page.
import { PhoneSocket } from './socket.js';

const TOKEN = document.querySelector('meta[name="pairing-token"]').content;
const $ = (id) => document.getElementById(id);
const MOVE_GAIN = 1.6;          // pointer pixels per finger pixel
const TAP_MAX_MS = 250;         // a touch this short that barely moved is a click
const TAP_MAX_TRAVEL = 8;       // px
const SCROLL_STEP = 24;         // finger pixels per wheel click
const RECORDING_TYPES = ['audio/webm', 'audio/mp4', 'audio/ogg'];

const socket = new PhoneSocket(TOKEN);
let audioSource = 'mac';

function say(text, isError = false) {
  const n = $('notice');
  n.textContent = text;
  n.hidden = !text;
  n.classList.toggle('error', isError);
}

function setState(text) { $('link-state').textContent = text; }

socket
  .on('connect', () => { setState('Connecté'); say(''); })
  .on('disconnect', () => setState('Déconnecté'))
  .on('connected', () => setState('Connecté'))
  .on('audio_mode', (d) => {
    audioSource = d && d.source === 'phone' ? 'phone' : 'mac';
    $('dictate-state').textContent = audioSource === 'phone'
      ? 'Dictée avec le micro du téléphone.' : 'Dictée avec le micro de l\'ordinateur.';
  })
  .on('connect_error', (e) => {
    const reason = e && e.data && e.data.reason === 'disabled' ? 'disabled' : 'expired';
    location.replace(`/connect?reason=${reason}`);
  })
  .on('replaced', () => {
    socket.stop();
    location.replace('/connect?reason=replaced');
  })
  .on('server_disabled', () => {
    socket.stop();
    location.replace('/connect?reason=disabled');
  })
  .on('agent_result', (d) => { $('agent-result').textContent = d && typeof d.text === 'string' ? d.text : ''; })
  .on('transcription_result', (d) => {
    if (d && typeof d.error === 'string') $('dictate-state').textContent = `Erreur : ${d.error}`;
    else if (d && d.text) $('dictate-state').textContent = `Collé : ${d.text}`;
    else $('dictate-state').textContent = 'Rien entendu.';
  })
  .on('screen_frame', (d) => { if (d && typeof d.data === 'string') drawFrame(d.data); })
  .on('stream_error', () => {
    streaming = false;
    updateStreamButton();
    $('stream-state').textContent = 'Capture d\'écran refusée par l\'ordinateur : autorisez l\'enregistrement de l\'écran puis réessayez.';
  });
socket.connect();

// ---- tabs -------------------------------------------------------------------------------
const tabs = [...document.querySelectorAll('[role=tab]')];
for (const tab of tabs) {
  tab.addEventListener('click', () => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      $(t.getAttribute('aria-controls')).hidden = !on;
    }
  });
}

// ---- trackpad ---------------------------------------------------------------------------
const pad = $('pad');
let touch = null;  // {x, y, start, travel, fingers, scrollRest}

function centroid(list) {
  let x = 0;
  let y = 0;
  for (const t of list) { x += t.clientX; y += t.clientY; }
  return { x: x / list.length, y: y / list.length };
}

pad.addEventListener('touchstart', (ev) => {
  ev.preventDefault();
  const c = centroid(ev.touches);
  if (!touch) touch = { start: performance.now(), travel: 0, fingers: ev.touches.length, scrollRest: 0, ...c };
  else { touch.fingers = Math.max(touch.fingers, ev.touches.length); Object.assign(touch, c); }
}, { passive: false });

pad.addEventListener('touchmove', (ev) => {
  ev.preventDefault();
  if (!touch) return;
  const c = centroid(ev.touches);
  const dx = c.x - touch.x;
  const dy = c.y - touch.y;
  touch.travel += Math.abs(dx) + Math.abs(dy);
  touch.x = c.x;
  touch.y = c.y;
  if (ev.touches.length >= 2) {
    touch.scrollRest += dy;
    const clicks = Math.trunc(touch.scrollRest / SCROLL_STEP);
    if (clicks) {
      touch.scrollRest -= clicks * SCROLL_STEP;
      socket.emit('mouse_scroll', { dy: -clicks });
    }
  } else {
    socket.emit('mouse_move', { dx: dx * MOVE_GAIN, dy: dy * MOVE_GAIN });
  }
}, { passive: false });

pad.addEventListener('touchend', (ev) => {
  ev.preventDefault();
  if (!touch || ev.touches.length > 0) return;
  const quick = performance.now() - touch.start < TAP_MAX_MS && touch.travel < TAP_MAX_TRAVEL;
  if (quick) socket.emit('mouse_click', { button: touch.fingers >= 2 ? 'right' : 'left' });
  touch = null;
}, { passive: false });
pad.addEventListener('touchcancel', () => { touch = null; });

// A mouse on the pad (a tablet with a pointer, a desktop browser) drives the pointer too.
let drag = null;
pad.addEventListener('mousedown', (ev) => { drag = { x: ev.clientX, y: ev.clientY, travel: 0 }; });
pad.addEventListener('mousemove', (ev) => {
  if (!drag) return;
  const dx = ev.clientX - drag.x;
  const dy = ev.clientY - drag.y;
  drag.travel += Math.abs(dx) + Math.abs(dy);
  drag.x = ev.clientX;
  drag.y = ev.clientY;
  socket.emit('mouse_move', { dx: dx * MOVE_GAIN, dy: dy * MOVE_GAIN });
});
pad.addEventListener('mouseup', () => {
  if (drag && drag.travel < TAP_MAX_TRAVEL) socket.emit('mouse_click', { button: 'left' });
  drag = null;
});

for (const b of document.querySelectorAll('[data-click]')) {
  b.addEventListener('click', () => socket.emit('mouse_click', { button: b.dataset.click }));
}
for (const b of document.querySelectorAll('[data-scroll]')) {
  b.addEventListener('click', () => socket.emit('mouse_scroll', { dy: Number(b.dataset.scroll) }));
}

// ---- keys -------------------------------------------------------------------------------
for (const b of document.querySelectorAll('[data-key]')) {
  b.addEventListener('click', () => socket.emit('key_press', { combo: b.dataset.key }));
}
$('btn-paste').addEventListener('click', () => {
  const text = $('paste-text').value;
  if (!text) return;
  if (socket.emit('paste_text', { text })) $('paste-text').value = '';
});
$('combo-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const combo = $('combo').value.trim().toLowerCase();
  if (combo) socket.emit('key_press', { combo });
});

// ---- agents and dictation ---------------------------------------------------------------
function label(key) {
  if (!key) return '';
  return key.split('+').map((p) => (['ctrl', 'alt', 'shift', 'space'].includes(p)
    ? p[0].toUpperCase() + p.slice(1) : p.toUpperCase())).join('+');
}

async function readList(path) {
  const r = await fetch(`${path}?token=${encodeURIComponent(TOKEN)}`, { credentials: 'omit' });
  if (!r.ok) throw new Error(r.status === 403 ? 'Lien expiré : scannez à nouveau le QR code.' : `Erreur ${r.status}`);
  return r.json();
}

async function loadAgents() {
  try {
    const [agents, hotkeys] = await Promise.all([readList('/api/agents'), readList('/api/hotkeys')]);
    const labels = new Map((Array.isArray(hotkeys) ? hotkeys : []).map((h) => [h.key, h.label]));
    const list = $('agent-list');
    list.replaceChildren();
    for (const a of Array.isArray(agents) ? agents : []) {
      if (a.archived || a.enabled === false || !a.hotkey) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.agent = a.id;
      const name = document.createElement('span');
      name.textContent = a.name;
      const key = document.createElement('small');
      key.textContent = labels.get(a.hotkey) || label(a.hotkey);
      b.append(name, key);
      b.addEventListener('click', () => {
        $('agent-result').textContent = '…';
        socket.emit('agent_run', { agent_id: a.id });
      });
      const li = document.createElement('li');
      li.append(b);
      list.append(li);
    }
    $('agents-error').textContent = list.children.length ? '' : 'Aucun agent avec un raccourci.';
  } catch (e) {
    $('agents-error').textContent = e.message;
  }
}
loadAgents();

let recorder = null;
async function toggleDictation() {
  if (audioSource !== 'phone') {
    // The computer's microphone: the first press starts the take, the second ends it.
    socket.emit('agent_run', { agent_id: '__transcription__' });
    return;
  }
  if (recorder) {
    recorder.stop();
    return;
  }
  if (!navigator.mediaDevices || !window.MediaRecorder) {
    $('dictate-state').textContent = 'Micro du téléphone indisponible ici (il faut une adresse https, par exemple le tunnel).';
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    $('dictate-state').textContent = 'Accès au micro refusé.';
    return;
  }
  const mimeType = RECORDING_TYPES.find((t) => MediaRecorder.isTypeSupported(t));
  recorder = new MediaRecorder(stream, mimeType ? { mimeType } : undefined);
  const chunks = [];
  recorder.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
  recorder.onstop = () => {
    for (const t of stream.getTracks()) t.stop();
    const type = recorder.mimeType || 'audio/webm';
    recorder = null;
    $('btn-dictate').textContent = 'Dictée';
    const blob = new Blob(chunks, { type });
    const reader = new FileReader();
    reader.onload = () => {
      const data = String(reader.result).split(',')[1] || '';
      if (!data) return;
      $('dictate-state').textContent = 'Transcription…';
      socket.emit('audio_data', { data, mime: type });
    };
    reader.readAsDataURL(blob);
  };
  recorder.start();
  $('btn-dictate').textContent = 'Arrêter la dictée';
  $('dictate-state').textContent = 'Enregistrement… touchez à nouveau pour arrêter.';
}
$('btn-dictate').addEventListener('click', () => { toggleDictation(); });

// ---- screen -----------------------------------------------------------------------------
const canvas = $('screen');
let streaming = false;

function updateStreamButton() {
  $('btn-stream').textContent = streaming ? 'Arrêter l\'écran' : 'Voir l\'écran';
  $('btn-stream').setAttribute('aria-pressed', String(streaming));
}

async function drawFrame(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  try {
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close();
  } catch (e) { /* one bad frame */ }
}

$('btn-stream').addEventListener('click', () => {
  streaming = !streaming;
  socket.emit(streaming ? 'start_stream' : 'stop_stream');
  $('stream-state').textContent = 'Touchez l\'image pour cliquer à cet endroit.';
  updateStreamButton();
});

canvas.addEventListener('click', (ev) => {
  const box = canvas.getBoundingClientRect();
  if (!box.width || !box.height) return;
  socket.emit('tap_position', {
    x_ratio: (ev.clientX - box.left) / box.width,
    y_ratio: (ev.clientY - box.top) / box.height,
  });
});

if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {});
