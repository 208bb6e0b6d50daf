// An agent with a project script as its connector, in the real program (local mode, the fake
// Mistral API): the model is offered the script as a tool, picks it, the script runs in its
// python3 child and its report comes back to the model; the run is recorded in the project.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';

const KEY = 'test-mistral-key-0123456789';
const PROJECT = '7d1c2b0e-5f4a-4c3b-9a8d-0123456789ab';

function completion(content) {
  return { id: 'cmpl-script', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

function writeProject(data) {
  const folder = join(data, 'projects', PROJECT);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({
    id: PROJECT, name: 'Somme', description: 'Additionne deux nombres', script_filename: 'script.py',
    updated_at: '2030-01-01T00:00:00+00:00', available_as_connector: true,
  }));
  writeFileSync(join(folder, 'describe.json'), JSON.stringify({
    title: 'Somme', form: [{ id: 'a', type: 'number', label: 'Premier nombre', required: true },
      { id: 'b', type: 'number', label: 'Second nombre' }],
  }));
  writeFileSync(join(folder, 'script.py'), [
    'import os',
    'from sdk import progress, stat',
    '',
    'def run(inputs):',
    '    yield progress(50, "calcul")',
    '    total = inputs["a"] + inputs.get("b", 0)',
    '    leaked = sorted(k for k in os.environ if "KEY" in k)',
    '    return {"report": "Total : %s (variables sensibles vues : %d)" % (total, len(leaked)),',
    '            "dashboard": [stat("Total", total)]}',
    '',
  ].join('\n'));
  return folder;
}

test('an agent runs its project script', async (t) => {
  const python = spawnSync('python3', ['-c', 'print(1)']).status === 0;
  if (!requirePrerequisite(t, python, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-scripts-'));
  const data = join(root, 'data');
  const folder = writeProject(data);
  const mistral = await startFake('mistral');
  let app = null;
  try {
    app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
    const call = async (method, path, body) => {
      const r = await fetch(`http://127.0.0.1:${app.port}${path}`, {
        method, headers: { 'X-Orbelo-Token': app.token, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    };

    const made = await call('POST', '/api/agents', { name: 'Calculateur', hotkey: '', script_connectors: [PROJECT],
      system_prompt: 'Utilise le script pour calculer.' });
    assert.equal(made.status, 200, JSON.stringify(made.body));

    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion(JSON.stringify({
      reasoning: 'Je lance le script', action: { tool: `script_${PROJECT}`, params: { inputs: { a: 2, b: 3 } } }, done: false,
    })) });
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion(JSON.stringify({
      reasoning: 'Fini', action: null, done: true, response: 'La somme vaut 5.',
    })) });
    const before = (await mistral.control('/__fake/requests')).length;
    const run = await call('POST', `/api/agents/${made.body.agent.id}/run`, { text: 'Combien font 2 et 3 ?' });
    assert.equal(run.status, 200, JSON.stringify(run.body));
    assert.equal(run.body.result, 'La somme vaut 5.');

    const chats = (await mistral.control('/__fake/requests')).slice(before)
      .filter((r) => r.path === '/v1/chat/completions').map((r) => JSON.stringify(JSON.parse(r.body).messages));
    assert.equal(chats.length, 2);
    assert.match(chats[0], new RegExp(`script_${PROJECT}: Additionne deux nombres`));
    assert.match(chats[0], /a: number — Premier nombre \(requis\)/);
    // The script's report, with no secret-looking variable in its environment.
    assert.match(chats[1], /Total : 5 \(variables sensibles vues : 0\)/);

    const runs = readdirSync(join(folder, 'runs')).filter((n) => n.endsWith('.json'));
    assert.equal(runs.length, 1);
    const record = JSON.parse(readFileSync(join(folder, 'runs', runs[0]), 'utf8'));
    assert.equal(record.ok, true);
    assert.deepEqual(record.inputs, { a: 2, b: 3 });
    assert.equal(record.project_id, PROJECT);
  } finally {
    if (app) await app.stop();
    await mistral.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
