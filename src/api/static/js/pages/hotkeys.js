import { api, act, el, setText, showOk, showError, clearMessage, startStatus, formatLabel } from '../orbelo.js';

let layoutMap = {};
const MODIFIERS = { Control: 'ctrl', Alt: 'alt', Shift: 'shift', Meta: 'cmd', AltGraph: 'alt' };
const NAMED = { Space: 'space', Enter: 'enter', Backspace: 'backspace', Escape: 'escape', Delete: 'delete',
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Home: 'home', End: 'end',
  PageUp: 'page_up', PageDown: 'page_down', Insert: 'insert' };

// The combination of a key press, the key named as the global hook names it.
function comboOf(ev) {
  if (MODIFIERS[ev.key]) return null;
  let key = layoutMap[ev.code];
  if (!key) {
    if (NAMED[ev.code]) key = NAMED[ev.code];
    else if (/^F\d{1,2}$/.test(ev.code)) key = ev.code.toLowerCase();
    else if (/^Key[A-Z]$/.test(ev.code)) key = ev.code.slice(3).toLowerCase();
    else if (/^Digit\d$/.test(ev.code)) key = ev.code.slice(5);
    else key = (ev.key || '').toLowerCase();
  }
  if (!key) return null;
  const mods = [];
  if (ev.altKey) mods.push('alt');
  if (ev.metaKey) mods.push('cmd');
  if (ev.ctrlKey) mods.push('ctrl');
  if (ev.shiftKey) mods.push('shift');
  return [...mods, key].join('+');
}

async function loadPool() {
  const [pool, all] = await Promise.all([api('GET', '/api/hotkeys'), api('GET', '/api/hotkeys/all')]);
  const body = document.getElementById('pool-body');
  body.replaceChildren(...pool.map((h) => {
    const err = el('span', { class: 'error', role: 'alert' });
    const del = el('button', { type: 'button', 'aria-label': `Retirer ${h.label}` }, 'Retirer');
    del.addEventListener('click', () => act(del, err, async () => {
      await api('DELETE', `/api/hotkeys/${encodeURIComponent(h.key)}`);
      await loadPool();
    }));
    // The combination itself, and the label beside it when the label says something else.
    const shown = formatLabel(h.key);
    const label = h.label && h.label.toLowerCase() !== shown.toLowerCase() && h.label.toLowerCase() !== h.key
      ? el('span', { class: 'muted' }, ` ${h.label}`) : null;
    return el('tr', { dataset: { key: h.key } },
      el('td', {}, el('kbd', {}, shown), label),
      el('td', {}, h.usedBy || 'Libre'),
      el('td', {}, del, err));
  }));
  const agents = await api('GET', '/api/shortcuts');
  const agentSelect = document.getElementById('assign-agent');
  const current = agentSelect.value;
  agentSelect.replaceChildren(...agents.agents.map((a) => el('option', { value: a.id }, `${a.name}${a.hotkey ? ` (${formatLabel(a.hotkey)})` : ''}`)));
  if (current) agentSelect.value = current;
  document.getElementById('assign-key').replaceChildren(
    el('option', { value: '' }, 'Aucun raccourci'),
    ...all.available.map((h) => el('option', { value: h.key }, h.label)));
}

async function loadSystem() {
  const data = await api('GET', '/api/hotkeys/system');
  document.getElementById('system-body').replaceChildren(...data.hotkeys.map((h) => {
    let setting = el('span', { class: 'muted' }, h.editable === false ? 'Non modifiable' : '');
    if (h.mode_options) {
      const id = `mode-${h.id}`;
      const select = el('select', { id }, ...h.mode_options.map((o) => el('option', { value: o.value }, o.label)));
      select.value = h.mode;
      select.addEventListener('change', () => act(select, 'system-error', async () => {
        clearMessage('system-ok');
        const r = await api('PUT', '/api/hotkeys/system', { id: h.id, mode: select.value });
        showOk('system-ok', r.message);
        await loadSystem();
      }));
      setting = el('span', {}, el('label', { for: id, class: 'muted' }, 'Sortie : '), select);
    }
    const inactive = h.active === false && h.key
      ? el('span', { class: 'muted' }, h.id === 'history' ? ' (inactif : le dernier résultat reste dans le presse-papier)' : ' (inactif)')
      : null;
    return el('tr', { dataset: { id: h.id } }, el('td', {}, h.description), el('td', {}, h.category),
      el('td', {}, h.label, inactive), el('td', {}, setting));
  }));
}

async function loadLayout() {
  const data = await api('GET', '/api/hotkeys/layout-map');
  layoutMap = data.map || {};
  // The detection's own name may be English ("QWERTY (heuristic)"): said here in French.
  const family = (data.layout.family || '').toUpperCase();
  const name = data.layout.id === 'heuristic' ? `${family} (estimée d'après les touches)`
    : data.layout.id === 'unknown' ? 'inconnue' : (data.layout.name || family);
  setText('layout-name', name);
  setText('layout-source', data.source === 'override' ? 'choisie dans les réglages' : 'détectée');
}

const keyInput = document.getElementById('new-key');
keyInput.addEventListener('focus', () => api('POST', '/api/hotkeys/pause').catch((e) => showError('add-error', e)));
keyInput.addEventListener('blur', () => api('POST', '/api/hotkeys/resume').catch((e) => showError('add-error', e)));
keyInput.addEventListener('keydown', (ev) => {
  if (ev.key === 'Tab' && !ev.ctrlKey && !ev.altKey && !ev.metaKey) return;
  if (!ev.ctrlKey && !ev.altKey && !ev.metaKey) return;  // plain typing writes the combination
  const combo = comboOf(ev);
  if (!combo) return;
  ev.preventDefault();
  keyInput.value = combo;
});

document.getElementById('form-add').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('add-ok');
  act(ev.submitter, 'add-error', async () => {
    const r = await api('POST', '/api/hotkeys', { key: keyInput.value, label: document.getElementById('new-label').value });
    keyInput.value = '';
    document.getElementById('new-label').value = '';
    await loadPool();
    showOk('add-ok', `${formatLabel(r.key)} ajouté`);
  });
});

document.getElementById('form-assign').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessage('assign-ok');
  act(ev.submitter, 'assign-error', async () => {
    const id = document.getElementById('assign-agent').value;
    if (!id) throw new Error('Choisissez un agent.');
    const r = await api('POST', '/api/hotkeys/reassign', { type: 'agent', id, new_key: document.getElementById('assign-key').value });
    await loadPool();
    showOk('assign-ok', r.new_key ? `Raccourci ${formatLabel(r.new_key)} attribué` : 'Raccourci retiré');
  });
});

startStatus();
Promise.all([loadLayout(), loadPool(), loadSystem()]).catch((e) => showError('add-error', e));
