// The agents routes of the real program over loopback HTTP (its own data directory, the fake
// Mistral API, the fake hosted backend with a signed-in user): the create and update checks,
// the library detach guard, one usage row per text run, a run refused while a take records;
// and, on a second program in local mode, the create limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const BOUND_MS = 30000 * SLOWDOWN;
const KEY = 'test-mistral-key-0123456789';

async function until(what, fn) {
  const deadline = Date.now() + BOUND_MS;
  while (Date.now() < deadline) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function completion(content) {
  return { id: 'cmpl-agents', object: 'chat.completion', created: 0, model: 'mistral-medium-latest',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

async function expectAnswers(app, cases) {
  for (const [method, path, body, status, error] of cases) {
    const r = await app.call(method, path, body);
    assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(body)} -> ${JSON.stringify(r.body)}`);
    if (error instanceof RegExp) assert.match(r.body.error, error);
    else if (error !== undefined) assert.equal(r.body.error, error, JSON.stringify(body));
  }
}

test('agents routes of the signed-in program', async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-agents-'));
  const mistral = await startFake('mistral');
  const backend = await startFake('supabase');
  let app = null;
  try {
    await backend.control('/__fake/users', { email: 'agents@example.com', password: 'mot-de-passe-solide' });
    // On the desktop: the agent's key is pressed there and a take recorded.
    app = await startOrbelo(root, 'data', {
      SUPABASE_URL: backend.url, SUPABASE_ANON_KEY: 'fake-anon-key', ORBELO_MISTRAL_BASE_URL: mistral.url,
      MISTRAL_API_KEY: KEY,
    }, { desktop: true });
    // Signed out, the guard refuses first; then sign in.
    assert.equal((await app.call('GET', '/api/agents')).status, 401);
    const login = await app.call('POST', '/api/auth/login', { email: 'agents@example.com', password: 'mot-de-passe-solide' });
    assert.equal(login.body.success, true, JSON.stringify(login.body));

    // Create: the checks, in their order, and the stored defaults.
    const made = await app.call('POST', '/api/agents', { name: 'Porteur', hotkey: 'ctrl+shift+a', system_prompt: 'Réponds brièvement.' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const holder = made.body.agent;
    await expectAnswers(app, [
      ['POST', '/api/agents', {}, 400, 'No data'],
      ['POST', '/api/agents', '[1', 400, undefined],
      ['POST', '/api/agents', { name: 'x'.repeat(201) }, 400, 'Agent name too long (max 200 chars)'],
      ['POST', '/api/agents', { system_prompt: 'p'.repeat(10001) }, 400, 'System prompt too long (max 10000 chars)'],
      ['POST', '/api/agents', { output_mode: 'voix' }, 400, 'Invalid output_mode. Must be one of: paste, capsule'],
      ['POST', '/api/agents', { max_retries: 'x' }, 400, 'max_retries must be an integer'],
      ['POST', '/api/agents', { max_retries: 9 }, 400, 'max_retries must be between 0 and 5'],
      ['POST', '/api/agents', { max_writes: 2.5 }, 400, 'max_writes doit être un entier entre 1 et 6'],
      ['POST', '/api/agents', { mcp_permissions: { gmail: { max_writes: 7 } } }, 400, 'max_writes invalide pour gmail'],
      ['POST', '/api/agents', { blocked_tools: Array(51).fill('a') }, 400, 'blocked_tools max 50 items'],
      ['POST', '/api/agents', { allowed_tools: [3] }, 400, 'allowed_tools items must be strings (max 100 chars)'],
      ['POST', '/api/agents', { name: 'porteur ' }, 409, 'Un agent nommé "porteur" existe déjà'],
      ['POST', '/api/agents', { name: 'Autre', hotkey: 'Shift+CTRL+A' }, 400, 'Raccourci deja utilise par "Porteur"'],
    ]);
    const risky = await app.call('POST', '/api/agents', { name: 'Fichiers', mcps: ['filesystem'], hotkey: '' });
    assert.equal(risky.status, 200);
    assert.equal(risky.body.agent.write_mode, 'auto');
    assert.deepEqual(risky.body.agent.blocked_tools, ['send_*', 'delete_*', 'trash_*']);
    assert.equal(risky.body.agent.hotkey ?? '', '');

    // Update: the checks, in their order.
    const path = `/api/agents/${risky.body.agent.id}`;
    await expectAnswers(app, [
      ['PUT', path, {}, 400, 'No data'],
      ['PUT', path, { hotkey: 'f5' }, 400, 'Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)'],
      ['PUT', path, { hotkey: 'ctrl+SHIFT+a' }, 400, 'Raccourci deja utilise par "Porteur"'],
      ['PUT', path, { output_mode: 'x' }, 400, 'output_mode invalide. Valeurs: paste, capsule'],
      ['PUT', path, { capture_screenshot: 'parfois' }, 400, 'capture_screenshot: never, auto ou always'],
      ['PUT', path, { routing_keywords: ['k'.repeat(51)] }, 400, 'routing_keywords: chaque mot-cle max 50 chars'],
      ['PUT', path, { memory_max_writes: 0 }, 400, 'memory_max_writes doit être entre 1 et 6'],
      ['PUT', path, { stt_model: 'whisper' }, 400, 'stt_model invalide'],
      ['PUT', path, { name: 'PORTEUR' }, 409, 'Un agent nommé "PORTEUR" existe déjà'],
      ['PUT', '/api/agents/inconnu', { name: 'X' }, 404, 'Agent not found'],
      ['PUT', '/api/agents/inconnu', { llm_tier: 'x' }, 400, 'llm_tier invalide'],
    ]);
    const renamed = await app.call('PUT', path, { name: 'Fichiers 2', llm_tier: 'fast', is_chain: true, favorite: true });
    assert.equal(renamed.status, 200);
    assert.equal(renamed.body.agent.llm_tier, 'thinking', 'connectors keep the thinking tier');
    assert.equal(renamed.body.agent.is_chain ?? false, false);
    assert.equal(renamed.body.agent.favorite ?? false, false);

    // Library detach guard.
    const lib = await app.call('POST', '/api/agents/add-from-library/simplification');
    assert.equal(lib.status, 200, JSON.stringify(lib.body));
    const libPath = `/api/agents/${lib.body.agent_id}`;
    const libPrompt = (await app.call('GET', libPath)).body.agent.system_prompt;
    const guard = await app.call('PUT', libPath, { system_prompt: 'Mon prompt à moi' });
    assert.equal(guard.status, 409);
    assert.equal(guard.body.detach_required, true);
    assert.equal((await app.call('GET', libPath)).body.agent.system_prompt, libPrompt);
    assert.equal((await app.call('PUT', libPath, { system_prompt: libPrompt })).status, 200);
    const detached = await app.call('PUT', libPath, { system_prompt: 'Mon prompt à moi', confirm_detach: true });
    assert.equal(detached.status, 200);
    assert.equal((await app.call('GET', `${libPath}/library-status`)).body.customized, true);

    // A text run: its answer, and one agent_execution row on the hosted backend.
    const before = (await backend.control('/__fake/requests')).length;
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion('Voici la réponse courte.') });
    const run = await app.call('POST', `/api/agents/${holder.id}/run`, { text: '  Bonjour  ' });
    assert.equal(run.status, 200, JSON.stringify(run.body));
    assert.deepEqual(run.body, { ok: true, result: 'Voici la réponse courte.', agent_name: 'Porteur' });
    const rows = await until('the usage row', async () => {
      const list = (await backend.control('/__fake/requests')).slice(before)
        .filter((r) => r.method === 'POST' && r.path === '/rest/v1/usage_metrics')
        .flatMap((r) => [JSON.parse(r.body)].flat())
        .filter((row) => row.metric_type === 'agent_execution');
      return list.length ? list : null;
    });
    assert.equal(rows.length, 1);
    assert.equal(rows[0].metadata.agent_id, holder.id);
    await expectAnswers(app, [
      ['POST', `/api/agents/${holder.id}/run`, { text: '   ' }, 400, 'Le champ "text" est requis'],
      ['POST', `/api/agents/${holder.id}/run`, { text: 'x', via_mcp: true }, 403, 'Agent not accessible via MCP'],
    ]);

    // A run while the agent's own key records a take: refused with 409, nothing run.
    const desktop = process.env.DISPLAY && existsSync('/usr/bin/xdotool');
    if (requirePrerequisite(t, desktop, 'no X display with xdotool')) {
      const status = async () => (await app.call('GET', '/api/status')).body;
      await until('the agent key to be bound', async () =>
        (await app.call('GET', `/api/agents/${holder.id}/hotkey-status`)).body.registered);
      execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+a']);
      await until('the take to record', async () => (await status()).recording);
      const busy = await app.call('POST', `/api/agents/${holder.id}/run`, { text: 'Encore' });
      assert.equal(busy.status, 409, JSON.stringify(busy.body));
      assert.equal(busy.body.error, 'Un traitement est déjà en cours');
      execFileSync('xdotool', ['key', 'Escape']);
      await until('the take to end', async () => !(await status()).recording);
    }
  } finally {
    if (app) await app.stop();
    await mistral.stop();
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('the 21st create within a minute is refused', async () => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-agents-limit-'));
  let app = null;
  try {
    app = await startOrbelo(root, 'data', { SUPABASE_URL: '', SUPABASE_ANON_KEY: '' });
    for (let i = 0; i < 20; i++) {
      const r = await app.call('POST', '/api/agents', { name: `Agent ${i}`, hotkey: '' });
      assert.equal(r.status, 200, `${i}: ${JSON.stringify(r.body)}`);
    }
    const refused = await app.call('POST', '/api/agents', { name: 'Agent 20', hotkey: '' });
    assert.equal(refused.status, 429);
    assert.equal(refused.body.ok, false);
    assert.equal((await app.call('GET', '/api/agents')).body.filter((a) => a.name.startsWith('Agent ')).length, 20);
  } finally {
    if (app) await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
