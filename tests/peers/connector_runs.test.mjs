// Agent runs against the real program with connectors that misbehave or need a sign-in: stdio
// MCP servers (python3) that never answer their handshake, or whose tool answers with content
// that is not a list, a line that is not JSON, another request's id, a null id, or nothing; and
// mail connectors of which only one needs no sign-in. The fake Mistral AI API plays the model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const KEY = 'test-mistral-key-0123456789';
const SERVER = join(import.meta.dirname, 'fixtures', 'odd_mcp_server.py');
const ASK = 'Lis mes notes, rang';
// The run's own bound is 40 s; the answer comes within it and a margin, never after the MCP
// client's 60 s.
const ANSWER_BOUND_MS = 55000 * SLOWDOWN;

function completion(content) {
  return { id: 'cmpl-runs', object: 'chat.completion', created: 0, model: 'mistral-small-latest',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}
const callTool = JSON.stringify({ reasoning: 'Je lis les notes.', action: { tool: 'lire_notes', params: {} }, done: false });
const finish = (text) => JSON.stringify({ reasoning: 'Fini.', response: text, action: null, done: true });

const connector = (id, mode, extra = {}) => ({
  id, name: id, command: 'python3', args: [SERVER, mode, id], builtin: false, source: 'custom', enabled: true, ...extra,
});
const yamlOf = (value) => JSON.stringify(value);  // JSON is YAML

const agent = (id, name, fields) => ({
  id, name, hotkey: '', enabled: true, category: '', mcps: [], system_prompt: 'Tu aides.', output_mode: 'capsule',
  capture_selection: false, capture_screenshot: 'never', capture_window: false, is_chain: false, llm_tier: 'fast',
  write_mode: 'none', routing_keywords: ['lire'], description: 'Lit des notes', ...fields,
});

// One program with its own data directory and its own fake model service.
async function start(name, connectors, agents, { output = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), `orbelo-runs-${name}-`));
  const mistral = await startFake('mistral');
  const files = { 'mcps.yaml': yamlOf({ mcps: connectors }), 'agents.yaml': yamlOf({ agents }) };
  let app;
  try {
    app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY },
      { files, output });
  } catch (e) {
    await mistral.stop();
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
  return {
    app, mistral, root,
    push: (body, when = ASK) => mistral.control('/__fake/push', { endpoint: 'chat', when, body }),
    chats: async () => (await mistral.control('/__fake/requests')).filter((r) => r.path === '/v1/chat/completions'),
    async stop() {
      await app.stop();
      await mistral.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

async function runWithin(app, id, text) {
  const answer = app.call('POST', `/api/agents/${id}/run`, { text });
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer to the run of ${id} within ${ANSWER_BOUND_MS} ms`)), ANSWER_BOUND_MS);
  });
  try {
    return await Promise.race([answer, bound]);
  } finally {
    clearTimeout(timer);
  }
}

test('a tool call or a handshake the connector never answers ends at the run bound, as a failure', async () => {
  const rows = [
    { mode: 'silent_handshake', what: 'no answer to initialize', handshake: true },
    { mode: 'garbage', what: 'a line that is not JSON' },
    { mode: 'wrong_id', what: "another request's id" },
    { mode: 'null_id', what: 'a null id' },
    { mode: 'silent', what: 'nothing at all' },
  ];
  const programs = await Promise.all(rows.map((r) => start(r.mode, [connector('notes', r.mode)], [
    agent('lecteur', 'Lecteur', { mcps: ['notes'] }),
    agent('autre', 'Autre', { routing_keywords: ['parler'], description: 'Parle' }),
  ])));
  try {
    await Promise.all(rows.map(async (r, i) => {
      const p = programs[i];
      await p.push(completion(callTool));
      await p.push(completion(finish('Jamais vu')));
      const run = await runWithin(p.app, 'lecteur', ASK);
      assert.equal(run.status, 500, `${r.what}: ${JSON.stringify(run.body)}`);
      assert.deepEqual(run.body, { ok: false, error: 'Agent timeout après 40s' }, r.what);
      // A run that never got its tools never asked the model.
      const asked = (await p.chats()).filter((c) => c.body.includes('rang')).length;
      assert.equal(asked, r.handshake ? 0 : 1, `${r.what}: the model was asked ${asked} times`);
      // The run let go of the session: another agent runs at once.
      await p.push(completion('Bonjour !'), 'Dis bonjour');
      const next = await runWithin(p.app, 'autre', 'Dis bonjour');
      assert.equal(next.status, 200, `${r.what}, the next run: ${JSON.stringify(next.body)}`);
      assert.equal(next.body.result, 'Bonjour !');
    }));
  } finally {
    await Promise.all(programs.map((p) => p.stop()));
  }
});

test('a tool answer whose content is not a list is a failed call', async () => {
  const p = await start('not-a-list', [connector('notes', 'not_a_list')], [agent('lecteur', 'Lecteur', { mcps: ['notes'] })]);
  try {
    await p.push(completion(callTool));
    await p.push(completion(finish('Les notes sont illisibles.')));
    const run = await runWithin(p.app, 'lecteur', ASK);
    assert.equal(run.status, 200, JSON.stringify(run.body));
    const turns = (await p.chats()).filter((r) => r.body.includes('rang'));
    assert.equal(turns.length, 2, 'the model is told of the failure');
    assert.match(turns[1].body, /Error executing lire_notes: Invalid tools\/call result: content is not a list/);
    assert.doesNotMatch(turns[1].body, /OK \(empty result\)/);
  } finally {
    await p.stop();
  }
});

test('the mail connector the user can use is kept and chosen; a warning when none can be', async () => {
  const google = connector('google-workspace', 'ok', { auth_type: 'oauth', categories: ['email'] });
  const courrier = agent('courrier', 'Courrier', { required_categories: ['email'] });
  // Google needs a sign-in nobody made; mail-b needs none.
  const usable = await start('mail-usable', [google, connector('mail-b', 'ok', { categories: ['email'] })], [courrier]);
  try {
    const list = await usable.app.call('GET', '/api/mcps/list');
    const enabled = Object.fromEntries(list.body.map((m) => [m.id, m.enabled]));
    assert.deepEqual([enabled['google-workspace'], enabled['mail-b']], [false, true], JSON.stringify(list.body));
    const saved = readFileSync(join(usable.app.data, 'mcps.yaml'), 'utf8');
    assert.match(saved, /id: mail-b[^]*?enabled: true/);
    await usable.push(completion(callTool));
    await usable.push(completion(finish('Rien de neuf.')));
    const run = await runWithin(usable.app, 'courrier', ASK);
    assert.equal(run.status, 200, JSON.stringify(run.body));
    const turns = (await usable.chats()).filter((r) => r.body.includes('rang'));
    assert.match(turns.at(-1).body, /notes de mail-b/);
  } finally {
    await usable.stop();
  }

  // Both need a sign-in nobody made: the first is used, and the run's answer says so to the
  // one who asked for it.
  const other = connector('outlook-mail', 'ok', { auth_type: 'oauth', categories: ['email'] });
  const none = await start('mail-none', [google, other], [courrier], { output: true });
  try {
    await none.push(completion(callTool));
    await none.push(completion(finish('Rien de neuf.')));
    const run = await runWithin(none.app, 'courrier', ASK);
    assert.equal(run.status, 200, JSON.stringify(run.body));
    const warning = "Catégorie 'email' : aucun connecteur authentifié, utilisation de 'google-workspace' (à connecter).";
    assert.equal(run.body.result, `Rien de neuf.\n\n⚠️ ${warning}`);
    assert.ok(none.app.output.includes(warning), 'the console has it too');
  } finally {
    await none.stop();
  }
});
