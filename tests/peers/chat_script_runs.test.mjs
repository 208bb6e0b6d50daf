// A project script run from the chat, in the real program with the fake Mistral API: the model
// calls the script tool, the script (real python3) asks for a city; the two forms answered at
// once run the script, ten progress events each. The script prints each next event only once the
// client has seen the one before (a gate file the test writes on its arrival), so a relay that
// held events back would leave the script waiting: the client that stays sees every progress
// event while the script still runs; the one that leaves at the first event still gets its
// result stored, once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, mkdtempSync, mkdirSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const KEY = 'test-mistral-key-0123456789';
const PROJECT = '3f2a9c1e-8b7d-4e6f-a5c4-0123456789cd';
const STORED_BOUND_MS = 30000 * SLOWDOWN;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Bound of the script's wait for the gate of one event.
const GATE_BOUND_S = 60 * SLOWDOWN;
// Ten progress events, each next one printed once the gate of the one before is there.
const script = (gates) => [
  'import os, time',
  'from sdk import progress, field_text',
  '',
  `GATES = ${JSON.stringify(gates)}`,
  '',
  'def run(inputs):',
  '    ville = inputs.get("ville")',
  '    if not ville:',
  '        return {"need_input": {"message": "Pour quelle ville ?",',
  '                               "form": [field_text("ville", "Ville", required=True)]}}',
  '    for i in range(1, 11):',
  '        yield progress(i * 10, "%s %d" % (ville, i))',
  '        gate = os.path.join(GATES, "%s-%d" % (ville, i))',
  `        deadline = time.time() + ${GATE_BOUND_S}`,
  '        while not os.path.exists(gate) and time.time() < deadline:',
  '            time.sleep(0.01)',
  '        if not os.path.exists(gate):',
  '            return {"report": "%s : progression %d jamais recue" % (ville, i)}',
  '    return {"report": "Releves de %s termines" % ville}',
  '',
].join('\n');
const openGate = (gates, city, i) => closeSync(openSync(join(gates, `${city}-${i}`), 'w'));

function toolCall(id) {
  const call = { id, type: 'function', function: { name: `script_${PROJECT}`, arguments: '{"inputs": {}}' } };
  return { id: 'cmpl-run', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
    choices: [{ index: 0, message: { role: 'assistant', content: '', tool_calls: [call] }, finish_reason: 'tool_calls' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

// POSTs a chat stream; onEvent(event, arrivalMs) may return 'leave' to drop the connection.
async function stream(app, path, body, onEvent = () => {}) {
  const abort = new AbortController();
  const r = await fetch(`${app.base}${path}`, { method: 'POST', signal: abort.signal,
    headers: { 'X-Orbelo-Token': app.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(r.status, 200);
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  const events = [];
  let buffer = '';
  for (;;) {
    let chunk;
    try { chunk = await reader.read(); } catch (e) { if (abort.signal.aborted) return events; throw e; }
    if (chunk.done) return events;
    buffer += decoder.decode(chunk.value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf('\n\n')) >= 0) {
      const frame = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      assert.ok(frame.startsWith('data: '), frame);
      const event = JSON.parse(frame.slice(6));
      events.push(event);
      if (onEvent(event, Date.now()) === 'leave') { abort.abort(); return events; }
    }
  }
}

test('a script run from the chat: progress relayed live, result stored once when the client leaves', async (t) => {
  const python = spawnSync('python3', ['-c', 'print(1)']).status === 0;
  if (!requirePrerequisite(t, python, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-chatrun-'));
  const folder = join(root, 'data', 'projects', PROJECT);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: PROJECT, name: 'Relevés', script_filename: 'script.py',
    updated_at: '2030-01-01T00:00:00+00:00' }));
  const gates = join(root, 'gates');
  mkdirSync(gates);
  writeFileSync(join(folder, 'script.py'), script(gates));
  const mistral = await startFake('mistral');
  let app = null;
  try {
    app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });

    // One conversation per city; the model calls the script, which asks for the city.
    const resumes = {};
    const conversations = {};
    await Promise.all(['Lyon', 'Nantes'].map(async (city) => {
      const made = await app.call('POST', '/api/chat/conversations', { title: city });
      const id = made.body.conversation.id;
      conversations[city] = id;
      assert.deepEqual((await app.call('PATCH', `/api/chat/conversations/${id}`, { project_id: PROJECT })).body, { ok: true });
      const ask = `Lance les releves pour ${city}`;
      await mistral.control('/__fake/push', { endpoint: 'chat', when: ask, body: toolCall(`call_${city}`) });
      const events = await stream(app, `/api/chat/conversations/${id}/messages`, { content: ask });
      const kinds = events.map((e) => e.type).filter((k) => k !== 'usage');
      assert.deepEqual(kinds, ['tool', 'form', 'done'], JSON.stringify(events));
      const form = events.find((e) => e.type === 'form');
      assert.equal(form.message, 'Pour quelle ville ?');
      assert.deepEqual(form.form.map((f) => f.id), ['ville']);
      assert.deepEqual(form.resume, { tool_name: `script_${PROJECT}`, inputs: {} });
      resumes[city] = form.resume;
    }));

    // Both forms answered at once: Lyon's client stays to the end, opening each event's gate as
    // the event arrives; Nantes's leaves at once, its gates open from the start.
    for (let i = 1; i <= 10; i += 1) openGate(gates, 'Nantes', i);
    const arrivals = [];
    const stays = stream(app, `/api/chat/conversations/${conversations.Lyon}/messages`,
      { form_response: { ...resumes.Lyon, inputs: { ville: 'Lyon' } } },
      (e) => {
        if (e.type !== 'progress') return;
        arrivals.push({ value: e.value, label: e.label });
        openGate(gates, 'Lyon', arrivals.length);
      });
    const leaves = stream(app, `/api/chat/conversations/${conversations.Nantes}/messages`,
      { form_response: { ...resumes.Nantes, inputs: { ville: 'Nantes' } } },
      (e) => (e.type === 'progress' ? 'leave' : undefined));

    const left = await leaves;
    assert.deepEqual(left.map((e) => e.type), ['progress']);
    assert.equal(left[0].value, 10);
    const stayed = await stays;
    assert.deepEqual(arrivals.map((a) => a.value), [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]);
    assert.deepEqual(arrivals.map((a) => a.label), arrivals.map((a, i) => `Lyon ${i + 1}`));
    // Each event reached the client while the script waited for it: the run got to its end.
    const tail = stayed.filter((e) => e.type !== 'progress');
    assert.deepEqual(tail.map((e) => e.type), ['text', 'done']);
    assert.equal(tail[0].delta, 'Releves de Lyon termines');
    assert.ok(tail[1].message_id);

    // The left run went on and stored its result; each conversation holds it exactly once.
    const stored = async (city) => {
      const got = await app.call('GET', `/api/chat/conversations/${conversations[city]}`);
      return got.body.messages;
    };
    const deadline = Date.now() + STORED_BOUND_MS;
    while (!(await stored('Nantes')).some((m) => m.content === 'Releves de Nantes termines')) {
      assert.ok(Date.now() < deadline, 'the left run was never stored');
      await pause(100);  // polling pace while the worker finishes the left run
    }
    for (const city of ['Lyon', 'Nantes']) {
      const messages = await stored(city);
      assert.equal(messages.filter((m) => m.content === '(formulaire rempli)').length, 1, city);
      const results = messages.filter((m) => m.content === `Releves de ${city} termines`);
      assert.equal(results.length, 1, city);
      assert.deepEqual(results[0].metadata.tool_calls,
        [{ name: `script_${PROJECT}`, arguments: { inputs: { ville: city } }, ok: true }]);
      assert.equal(messages.at(-1).content, `Releves de ${city} termines`);
    }
    assert.equal((await stored('Lyon')).at(-1).id, tail[1].message_id);
  } finally {
    if (app) await app.stop();
    await mistral.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
