// The chat page in headless Chromium against the real program and the fake Mistral API: a
// message answered as a stream with a document in it, the document saved and listed, a write
// confirmed from its card (run once, its secret argument never stored), the
// conversation named, renamed and deleted from the list; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { startFake } from './fake_services.mjs';

const KEY = 'test-mistral-key-0123456789';
const BOUND_MS = 20000;

function completion(content) {
  return { id: 'cmpl-chat', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

test('chat page: streamed answer, document saved, conversation named, renamed, deleted', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-chatpage-'));
  const agents = `agents:
  - id: redacteur
    name: Rédacteur
    hotkey: ""
    enabled: true
    interaction_mode: text
    write_mode: auto
`;
  const app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY },
    { files: { 'agents.yaml': agents } });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-chatpage-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(BOUND_MS);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.click('nav a[href="/v3/chat"]');
    await page.waitForSelector('#chat-input');

    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion(
      'Voici le devis. <orbelo:artifact title="Devis Dupont" type="html"><p>Total : 120 €</p></orbelo:artifact> Bonne journée.') });
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion('Devis pour Dupont') });
    await page.fill('#chat-input', 'Prépare un devis pour Dupont');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-doc a[href="/v3/artifacts"]');
    assert.match(await page.textContent('.chat-doc'), /Devis Dupont.*enregistré/);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Devis pour Dupont');
    const answer = await page.textContent('.chat-msg.assistant');
    assert.match(answer, /Voici le devis\./);
    assert.doesNotMatch(answer, /orbelo:artifact/);
    const docs = await app.call('GET', '/api/artifacts');
    assert.equal(docs.body.artifacts[0].title, 'Devis Dupont');

    // A write asked by the model: a confirmation card; confirmed, the agent runs once.
    const call = { id: 'call_w', type: 'function', function: { name: 'agent_redacteur',
      arguments: JSON.stringify({ instruction: 'Écris le mail de relance', token: 'secret-123' }) } };
    await mistral.control('/__fake/push', { endpoint: 'chat', body: { ...completion(''),
      choices: [{ index: 0, message: { role: 'assistant', content: '', tool_calls: [call] }, finish_reason: 'tool_calls' }] } });
    await page.fill('#chat-input', 'Relance Dupont par mail');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-card button:text("Confirmer")');
    assert.match(await page.textContent('.chat-card'), /Rédacteur|redacteur/);
    await page.click('.chat-card button:text("Confirmer")');
    // The agent's answer ends the turn, shown below the card.
    await page.waitForFunction(() => document.querySelectorAll('.chat-card button:disabled').length === 2
      && document.querySelector('.chat-card').nextElementSibling?.classList.contains('chat-msg'));
    const stored = await app.call('GET', '/api/chat/conversations');
    const conv = await app.call('GET', `/api/chat/conversations/${stored.body.conversations[0].id}`);
    const confirmed = conv.body.messages.findIndex((m) => m.content === '(action confirmee)');
    assert.ok(confirmed > 0);
    const result = conv.body.messages[confirmed + 1];
    assert.equal(result.metadata.tool_calls[0].name, 'agent_redacteur');
    assert.equal(result.metadata.tool_calls[0].arguments.token, '[REDACTED]');
    assert.ok(!conv.text.includes('secret-123'));

    // Listed, renamed through the prompt, deleted through the confirmation.
    await page.waitForSelector('#conv-list li button:text("Devis pour Dupont")');
    page.once('dialog', (d) => d.accept('Devis client'));
    await page.click('#conv-list li button:text("Renommer")');
    await page.waitForSelector('#conv-list li button:text("Devis client")');
    page.once('dialog', (d) => d.accept());
    await page.click('#conv-list li button:text("Supprimer")');
    await page.waitForSelector('#conv-empty:not([hidden])');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
