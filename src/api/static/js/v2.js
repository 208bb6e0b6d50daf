// The older interface: one list per page, read from the same API as the current pages.
import { api, act, el, formatLabel } from './orbelo.js';

const yesNo = (b) => (b ? 'activé' : 'désactivé');
const scalar = (v) => v === null || ['string', 'number', 'boolean'].includes(typeof v);

const PAGES = {
  agents: {
    path: '/api/agents',
    items: (list) => list.map((a) => `${a.name} — ${a.hotkey ? formatLabel(a.hotkey) : 'sans raccourci'} (${yesNo(a.enabled)})`),
  },
  hotkeys: {
    path: '/api/hotkeys',
    items: (list) => list.map((h) => `${h.label} — ${h.usedBy || 'Libre'}`),
  },
  memory: {
    path: '/api/memory',
    items: (g) => (g.entities || []).map((e) => `${e.name} (${e.entityType || e.type || 'entité'})`),
  },
  connections: {
    path: '/api/mcps/list',
    items: (list) => list.map((m) => `${m.name || m.id} — ${yesNo(m.enabled)}`),
  },
  settings: {
    path: '/api/settings',
    items: (s) => Object.entries(s).filter(([, v]) => scalar(v)).map(([k, v]) => `${k} : ${v}`),
  },
  help: {
    path: '/api/system-health',
    items: (h) => (h.checks || []).map((c) => `${c.ok ? '✅' : '⚠'} ${c.name} : ${c.message}`),
  },
};

const page = PAGES[document.body.dataset.page];

async function load() {
  const items = page.items(await api('GET', page.path));
  const list = document.getElementById('v2-list');
  list.replaceChildren(...(items.length ? items : ['Rien à afficher.']).map((t) => el('li', {}, t)));
}

const refresh = document.getElementById('v2-refresh');
refresh.addEventListener('click', () => act(refresh, 'v2-error', load));
act(null, 'v2-error', load);
