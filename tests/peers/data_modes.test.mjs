// The modes of what the real program writes in its data folder over a session of every feature
// (settings, keys, agents, hotkeys, connectors, memory, chat with its uploads, dictation and
// answers, documents with their exports and templates, projects and their runs, automations, a
// meeting recording, the configuration's export and import, the academy), under umask 000 and
// 022, as root and as the account nobody (65534): every folder 0700, every file 0600.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, chownSync, lstatSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { download, postForm } from './documents_support.mjs';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const KEY = 'test-mistral-key-0123456789';
const NOBODY = 65534;
const BOUND_MS = 30000 * SLOWDOWN;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn) {
  const deadline = Date.now() + BOUND_MS;
  while (Date.now() < deadline) {
    const v = await fn();
    if (v) return v;
    await pause(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function completion(content) {
  return { id: 'cmpl-modes', object: 'chat.completion', created: 0, model: 'mistral-small-latest',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

// One second of a 440 Hz tone, 16 kHz mono 16-bit WAV.
function wav() {
  const rate = 16000;
  const samples = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; ++i) samples.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + samples.length, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(samples.length, 40);
  return Buffer.concat([head, samples]);
}

// Every entry under `dir` as "<mode> <path>" (the modes of `find -printf '%m %p'`), links left
// out; those that are not 700 (folders) or 600 (files).
function notPrivate(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      let st;
      try { st = lstatSync(p); } catch { continue; /* gone meanwhile */ }
      if (st.isSymbolicLink()) continue;
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isDirectory()) {
        if (mode !== '700') out.push(`${mode} ${relative(dir, p)}/`);
        walk(p);
      } else if (mode !== '600') {
        out.push(`${mode} ${relative(dir, p)}`);
      }
    }
  };
  walk(dir);
  return out;
}

// The folders of the desktop's sound server passable by another account (its socket lets anyone
// in), up to the check's own folder.
function openPulseTo(others) {
  const server = process.env.PULSE_SERVER ?? '';
  if (!others || !server.startsWith('unix:')) return;
  for (let d = dirname(server.slice(5)); d.startsWith(tmpdir()) && d !== tmpdir(); d = dirname(d))
    chmodSync(d, statSync(d).mode & 0o7777 | 0o011);
}

const PROJECT_SCRIPT = `def describe():
    return {"title": "Somme", "form": []}

def run(inputs):
    return {"report": "Total : 3"}
`;

// A session of every feature against `app`; each step checked to have been done.
async function session(app, mistral) {
  const ok = async (method, path, body) => {
    const r = await app.call(method, path, body);
    assert.equal(r.status, 200, `${method} ${path} -> ${r.status} ${r.text.slice(0, 400)}`);
    return r.body;
  };
  await ok('PUT', '/api/settings', { language: 'fr', audio: { max_recording_seconds: 60 } });
  await ok('PUT', '/api/settings/api-keys/mistral', { api_key: KEY });
  const agent = (await ok('POST', '/api/agents', { name: 'Rédacteur', hotkey: 'ctrl+alt+r', system_prompt: 'Réponds.' })).agent;
  await ok('POST', `/api/agents/${agent.id}/favorite`);
  await ok('POST', '/api/hotkeys', { key: 'ctrl+alt+k', label: 'Mon raccourci' });
  await ok('POST', '/api/mcps/custom', { name: 'Mon Outil', command: 'npx', args: ['-y', 'mon-outil'] });
  await ok('POST', '/api/memory', { name: 'Léa', entityType: 'personne', observations: ['joue du piano'] });

  // Chat: a conversation, an answer streamed, an uploaded table and an uploaded recording
  // (recompressed by ffmpeg), a dictation, a rename.
  const conversation = (await ok('POST', '/api/chat/conversations', { title: 'Ventes' })).conversation
    ?? (await ok('GET', '/api/chat/conversations')).conversations[0];
  await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Bonjour', body: completion('Bonjour à vous.') });
  const answer = await app.call('POST', `/api/chat/conversations/${conversation.id}/messages`, { content: 'Bonjour' });
  assert.equal(answer.status, 200, answer.text);
  for (const [name, data] of [['ventes.csv', 'mois,total\njanvier,3\n'], ['note.wav', wav()]]) {
    const up = await postForm(app, `/api/chat/conversations/${conversation.id}/upload-file`, [{ name: 'file', data, filename: name }]);
    assert.equal(up.status, 200, `${name}: ${JSON.stringify(up.body)}`);
  }
  const dictated = await postForm(app, '/api/chat/transcribe', [{ name: 'audio', data: wav(), filename: 'dictee.wav' }]);
  assert.equal(dictated.status, 200, JSON.stringify(dictated.body));
  await ok('PATCH', `/api/chat/conversations/${conversation.id}`, { title: 'Ventes de janvier' });

  // Documents: one written, exported in every format, made a template and filled.
  const artifact = (await ok('POST', '/api/artifacts', { title: 'Rapport', content: '# Rapport\n\nUn texte **gras**.' })).artifact;
  let exported;
  for (const format of ['docx', 'pptx', 'pdf', 'html']) {
    const r = await download(app, `/api/artifacts/${artifact.id}/export/${format}`);
    assert.equal(r.status, 200, format);
    if (format === 'docx') exported = r.bytes;
  }
  await ok('POST', `/api/artifacts/${artifact.id}/promote-template`, { name: 'Modèle rapport' });
  const imported = await postForm(app, '/api/artifacts/templates', [
    { name: 'file', data: exported, filename: 'Rapport.docx' }, { name: 'name', value: 'Rapport Word' }]);
  assert.equal(imported.status, 200, JSON.stringify(imported.body));
  const filled = await postForm(app, `/api/artifacts/templates/${imported.body.template.id}/apply`, [
    { name: 'data', value: '{}' }, { name: 'title', value: 'Rapport rempli' }]);
  assert.equal(filled.status, 200, JSON.stringify(filled.body));

  // A project, its script, a run, and an automation run at once.
  const project = (await ok('POST', '/api/miniapp/projects', { name: 'Somme', description: '' })).project;
  await ok('POST', `/api/miniapp/projects/${project.id}/script`, { source: PROJECT_SCRIPT, grant_llm_access: false });
  const run = await app.call('POST', `/api/miniapp/projects/${project.id}/run`, { inputs: {} });
  assert.equal(run.status, 200, run.text.slice(0, 400));
  const automation = await ok('POST', '/api/automation/automations',
    { name: 'Somme du soir', project_id: project.id, trigger: { type: 'interval', every_minutes: 60 } });
  const automationId = automation.automation?.id ?? automation.id;
  await ok('POST', `/api/automation/automations/${automationId}/run-now`);
  await until('the automation run', async () =>
    ((await app.call('GET', `/api/automation/automations/${automationId}/runs`)).body.runs ?? []).some((r) => r.status !== 'running'));

  // The agent run on a text, its answer kept in the history.
  await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Relis ceci', body: completion('Relu.') });
  await ok('POST', `/api/agents/${agent.id}/run`, { text: 'Relis ceci' });
  await until('the run in the history', async () => (await app.call('GET', '/api/history')).body.length > 0);

  // A meeting recorded for a moment.
  await ok('POST', '/api/meeting/record/start');
  await pause(1500);
  const stopped = await ok('POST', '/api/meeting/record/stop');
  assert.ok(stopped.path, JSON.stringify(stopped));

  // The configuration exported and imported back; the academy.
  const config = await app.call('GET', '/api/settings/export-config');
  assert.equal(config.status, 200);
  await ok('POST', '/api/settings/import-config', config.text);
  await ok('POST', '/api/academy/complete/1');
  await ok('POST', '/api/onboarding/complete');
  await ok('GET', '/');
}

const CASES = [
  { umask: 0o000, uid: undefined }, { umask: 0o022, uid: undefined },
  { umask: 0o000, uid: NOBODY }, { umask: 0o022, uid: NOBODY },
];

for (const c of CASES) {
  const who = c.uid === undefined ? `uid ${process.getuid()}` : `uid ${c.uid}`;
  test(`every folder 0700 and file 0600 after a session, umask ${c.umask.toString(8).padStart(3, '0')}, ${who}`, async (t) => {
    if (!requirePrerequisite(t, spawnSync('python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
    if (!requirePrerequisite(t, spawnSync('ffmpeg', ['-version']).status === 0, 'ffmpeg absent')) return;
    if (!requirePrerequisite(t, Boolean(process.env.PULSE_SERVER), 'no sound server')) return;
    if (c.uid !== undefined && !requirePrerequisite(t, process.getuid() === 0, 'not root: cannot run as another account')) return;
    const root = mkdtempSync(join(tmpdir(), 'orbelo-modes-'));
    const mistral = await startFake('mistral');
    const before = process.umask(c.umask);
    let app = null;
    try {
      openPulseTo(c.uid !== undefined);
      // Its HOME is the account's too.
      if (c.uid !== undefined) chownSync(root, c.uid, c.uid);
      app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY },
        { desktop: true, account: c.uid === undefined ? null : { uid: c.uid, gid: c.uid } });
      await session(app, mistral);
      const running = notPrivate(app.data);
      await app.stop();
      app = null;
      const stopped = notPrivate(join(root, 'data'));
      assert.deepEqual({ running, stopped }, { running: [], stopped: [] });
    } finally {
      process.umask(before);
      if (app) await app.stop().catch(() => {});
      await mistral.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
}
