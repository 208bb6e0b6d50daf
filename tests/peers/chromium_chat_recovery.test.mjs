// The chat page in headless Chromium against the real program and the fake Mistral API
// streaming chosen pieces: the program killed (SIGKILL) mid-answer and started again keeps the
// text shown before the kill, marked interrupted, with its documents, and the page said in
// French that the program was gone; a confirmation left waiting comes back settled, unlike a
// waiting one; a message refused (too long, a bad body, no stream slot free) stays in the box
// and leaves no conversation behind; a sub-agent whose tools are the user's scripts and whose
// replies are never readable shows failed, under its name, and is stored failed; a rename made
// while the first answer streams survives its end and a reload; a Markdown image shows no "!";
// a sub-agent's step running when the program is killed reads interrupted, on the page and
// after the restart, and a message typed while the program is gone says it does not answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { startFake } from './fake_services.mjs';

const KEY = 'test-mistral-key-0123456789';
const BOUND_MS = 20000;
const PROJECT = 'proj-devis';
const SCRIPT = ['def run(inputs):', '    return {"report": "Devis calculé"}', ''].join('\n');
const frame = (content) => `data: ${JSON.stringify({ id: 'cmpl-held', object: 'chat.completion.chunk', created: 0,
  model: 'mistral-small-2603', choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;
const completion = (content) => ({ id: 'cmpl-chat', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
  choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
const toolCall = (name, args) => ({ ...completion(''), choices: [{ index: 0, finish_reason: 'tool_calls',
  message: { role: 'assistant', content: '', tool_calls: [{ id: `call_${name}`, type: 'function',
    function: { name, arguments: JSON.stringify(args) } }] } }] });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Until `check` gives something truthy (polled), or fails after BOUND_MS.
async function until(what, check) {
  for (const end = Date.now() + BOUND_MS; Date.now() < end; await pause(50)) {
    const v = await check();
    if (v) return v;
  }
  throw new Error(`not seen within ${BOUND_MS} ms: ${what}`);
}

const AGENTS = `agents:
  - id: redacteur
    name: Rédacteur
    hotkey: ""
    enabled: true
    orchestrable: true
    write_mode: auto
  - id: scripts-devis
    name: Scripteur
    hotkey: ""
    enabled: true
    orchestrable: true
    script_connectors: [${PROJECT}]
    write_mode: none
`;

test('chat page: an answer survives a kill, refused messages stay in the box, a failed script sub-agent, a rename mid-stream', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  if (!requirePrerequisite(t, spawnSync('python3', ['--version']).status === 0, 'python3 absent')) return;
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-chatrecovery-'));
  const folder = join(root, 'data', 'projects', PROJECT);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: PROJECT, name: 'Devis', script_filename: 'script.py',
    updated_at: '2030-01-01T00:00:00+00:00' }));
  writeFileSync(join(folder, 'script.py'), SCRIPT);
  const env = { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY };
  let app = await startOrbelo(root, 'data', env, { files: { 'agents.yaml': AGENTS } });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-chatrecovery-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  const holds = [];
  const messagesOf = async (id) => (await app.call('GET', `/api/chat/conversations/${id}`)).body.messages;
  const conversationCount = async () => (await app.call('GET', '/api/chat/conversations?limit=200')).body.conversations.length;
  const openId = (page) => page.getAttribute('#conv-list li[aria-current="true"]', 'data-id');
  const chatDir = join(root, 'data', 'chat');
  const draftText = () => (existsSync(chatDir) ? readdirSync(chatDir) : []).filter((f) => f.endsWith('.draft'))
    .map((f) => readFileSync(join(chatDir, f), 'utf8')).join('');
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    // The browser's own lines for the stream the kill cut and for the body refused on purpose
    // are expected; any other is a fault.
    page.on('console', (m) => {
      if (m.type() === 'error' && !/ERR_CONNECTION_REFUSED|ERR_INCOMPLETE_CHUNKED_ENCODING|network error|status of 400/i.test(m.text()))
        problems.push(`${page.url()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(BOUND_MS);
    const open = async (base, token) => {
      await page.goto(`${base}/?token=${token}`);
      await page.goto(`${base}/v3/chat`);
      await page.waitForSelector('#chat-input');
    };
    await open(app.base, app.token);

    // A write left waiting for its confirmation, to be found again after the restart.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Relance Dupont',
      body: toolCall('agent_redacteur', { instruction: 'Écris le mail de relance à Dupont' }) });
    await page.fill('#chat-input', 'Relance Dupont par mail');
    await page.click('#chat-send');
    const pending = page.locator('.chat-card:not(.settled)');
    await pending.locator('button:text("Confirmer")').waitFor();
    const pendingBorder = await pending.evaluate((n) => getComputedStyle(n).borderTopStyle);
    const confirmId = await openId(page);
    await page.waitForSelector('#chat-send:not([disabled])');

    // An answer with a finished document and one half written, then the model goes silent:
    // once the page shows it all and the draft holds it, the program is killed.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Prépare le devis', body: { pieces: [
      { text: frame('Voici le devis. ') }, { text: frame('<orbelo:artifact title="Devis Dupont" type="html"><p>Total') },
      { text: frame(' : 120 €</p></orbelo:art') }, { text: frame('ifact> Et la lettre : <orbelo:artifact title="Lettre">Madame, ') },
      { text: frame('Monsieur') }, { text: frame(' jamais écrit'), wait_ms: 60000 }, { text: 'data: [DONE]\n\n' }] } });
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Prépare le devis et la lettre pour Dupont');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-doc .doc-body:has-text("Madame, Monsieur")');
    const killedId = await until('the conversation in the list', () => openId(page));
    await until('the draft holding what the page shows', () => draftText().includes('Monsieur'));
    app.proc.kill('SIGKILL');
    assert.equal((await app.exited).signal, 'SIGKILL');
    // Said in French, not the browser's words.
    const gone = page.locator('#chat-error');
    await until('the page telling the program is gone', async () => /ne répond plus/.test(await gone.textContent()));
    assert.doesNotMatch(await gone.textContent(), /network|fetch/i);
    await page.waitForSelector('.chat-note:text("Réponse interrompue")');

    app = await startOrbelo(root, 'data', env);
    await open(app.base, app.token);
    await page.click(`#conv-list li[data-id="${killedId}"] button.conv-open`);
    await page.waitForSelector('.chat-note:text("Réponse interrompue")');
    const shown = await page.textContent('#chat-log');
    assert.match(shown, /Voici le devis\./);
    assert.match(shown, /Et la lettre :/);
    assert.doesNotMatch(shown, /jamais écrit|orbelo:artifact/);
    assert.match(await page.textContent('.chat-doc:has-text("Devis Dupont")'), /enregistré/);
    assert.match(await page.textContent('.chat-doc:has-text("Lettre")'), /Madame, Monsieur/);
    const [, stored] = await messagesOf(killedId);
    assert.equal(stored.metadata.interrupted, true);
    assert.deepEqual(stored.metadata.artifacts.map((a) => [a.title, a.id === null]), [['Devis Dupont', false], ['Lettre', true]]);
    assert.equal(draftText(), '', 'the draft is gone once read back');

    // The confirmation left waiting can no longer be confirmed: shown settled, and unlike one
    // that waits.
    await page.click(`#conv-list li[data-id="${confirmId}"] button.conv-open`);
    const settled = page.locator('.chat-card.settled');
    await settled.waitFor();
    assert.match(await settled.textContent(), /Cette confirmation n'est plus valable/);
    assert.ok(await settled.locator('button:text("Confirmer")').isDisabled());
    assert.notEqual(await settled.evaluate((n) => getComputedStyle(n).borderTopStyle), pendingBorder);

    // Refused messages: the text stays in the box, nothing shows as sent, no conversation made.
    const before = await conversationCount();
    const refusedHere = async (text, why) => {
      await page.click('#conv-new');
      await page.fill('#chat-input', text);
      await page.click('#chat-send');
      await until(`the refusal ${why}`, async () => why.test(await page.textContent('#chat-error')));
      assert.equal(await page.inputValue('#chat-input'), text);
      assert.equal(await page.locator('#chat-log .chat-msg.user').count(), 0);
      await until('no conversation left behind', async () => (await conversationCount()) === before);
      await page.waitForSelector('#chat-send:not([disabled])');
    };
    await refusedHere('a'.repeat(50001), /Message trop long/);
    // A body the server refuses.
    await page.evaluate(() => { const s = document.getElementById('chat-model'); s.append(new Option('Grand', 'large')); s.value = 'large'; });
    await refusedHere('Avec un modèle inconnu', /Modele invalide/);
    await page.selectOption('#chat-model', '');
    // Both stream slots held by other clients.
    const held = await Promise.all([1, 2].map(async (n) => {
      const id = (await app.call('POST', '/api/chat/conversations', { title: `Occupée ${n}` })).body.conversation.id;
      await mistral.control('/__fake/push', { endpoint: 'chat', when: `Occupe ${n}`, body: { pieces: [
        { text: frame('Attente') }, { text: frame('.'), wait_ms: 60000 }, { text: 'data: [DONE]\n\n' }] } });
      const controller = new AbortController();
      holds.push(controller);
      const r = await fetch(`${app.base}/api/chat/conversations/${id}/messages`, { method: 'POST', signal: controller.signal,
        headers: { 'Content-Type': 'application/json', 'X-Orbelo-Token': app.token }, body: JSON.stringify({ content: `Occupe ${n}` }) });
      await r.body.getReader().read();
      return id;
    }));
    const busyBefore = await conversationCount();
    assert.equal(busyBefore, before + held.length);
    try {
      await (async () => {
        await page.click('#conv-new');
        await page.fill('#chat-input', 'Un message de trop');
        await page.click('#chat-send');
        await until('the busy refusal', async () => /Trop de conversations en cours/.test(await page.textContent('#chat-error')));
        assert.equal(await page.inputValue('#chat-input'), 'Un message de trop');
        assert.equal(await page.locator('#chat-log .chat-msg.user').count(), 0);
        await until('no conversation left behind', async () => (await conversationCount()) === busyBefore);
      })();
    } finally {
      for (const c of holds.splice(0)) c.abort();
    }

    // A sub-agent working with the user's scripts whose replies are never readable: failed,
    // under its name, and stored failed.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Calcule le devis',
      body: toolCall('agent_scripts-devis', { instruction: 'Calcule le devis de Dupont' }) });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'format JSON', body: completion("Le calcul n'a pas pu se faire.") });
    await page.fill('#chat-input', 'Calcule le devis de Dupont');
    await page.click('#chat-send');
    const step = page.locator('.chat-step:not(.running)', { hasText: 'Scripteur' });
    await step.waitFor();
    assert.match(await step.getAttribute('class'), /failed/, await step.textContent());
    assert.match(await step.textContent(), /Erreur répétée de format JSON/);
    await page.waitForSelector('.chat-msg.assistant:has-text("Le calcul n\'a pas pu se faire.")');
    const scriptId = await openId(page);
    const entry = (await messagesOf(scriptId)).at(-1).metadata.tool_calls[0];
    assert.equal(entry.ok, false);
    assert.equal(entry.label, 'Scripteur');

    // Renamed while its first answer streams: the user's title stays after the turn's end
    // and a reload, though the model offers its own. The answer shows its image as a link.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Présente le client', body: { pieces: [
      { text: frame('Voici ![le logo](https://example.com/logo.png) du client') },
      { text: frame(' Dupont.'), wait_ms: 5000 }, { text: 'data: [DONE]\n\n' }] } });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Présente le client', body: completion('Titre du modèle') });
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Présente le client Dupont');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-msg.assistant:has-text("du client")');
    const renamedId = await until('the new conversation in the list', () => openId(page));
    page.once('dialog', (d) => d.accept('Client Dupont'));
    await page.click(`#conv-list li[data-id="${renamedId}"] .conv-menu-button`);
    await page.click(`#conv-list li[data-id="${renamedId}"] .conv-menu button:text("Renommer")`);
    await page.waitForSelector('#conv-list li button.conv-open:text("Client Dupont")');
    assert.ok(await page.locator('#chat-stop').isVisible(), 'renamed while the answer still streams');
    await page.waitForSelector('.chat-msg.assistant:has-text("du client Dupont.")');
    await page.waitForSelector('#chat-send:not([disabled])');
    const answer = page.locator('.chat-msg.assistant').last();
    assert.equal(await answer.textContent(), 'Voici le logo du client Dupont.');
    assert.equal(await answer.locator('a[href="https://example.com/logo.png"]').textContent(), 'le logo');
    assert.equal((await app.call('GET', `/api/chat/conversations/${renamedId}`)).body.conversation.title, 'Client Dupont');
    await page.reload();
    await page.waitForSelector(`#conv-list li[data-id="${renamedId}"] button.conv-open:text("Client Dupont")`);
    assert.equal(await page.locator('#conv-list li button.conv-open:text("Titre du modèle")').count(), 0);
    // The conversation answered last leads the list.
    assert.equal(await page.getAttribute('#conv-list li >> nth=0', 'data-id'), renamedId);

    // The program killed while a sub-agent works: its step reads interrupted, on the page at
    // once and after the restart; a message then typed in the open conversation never leaves
    // the page and says the program does not answer, not that an answer was cut.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Additionne pour Martin',
      body: toolCall('agent_scripts-devis', { instruction: 'Somme les devis de Martin' }) });
    // The sub-agent's model answers only long after the kill.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Somme les devis de Martin', delay_ms: 60000,
      body: completion('{}') });
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Additionne pour Martin');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-step.running:has-text("Scripteur")');
    const workingId = await until('the conversation in the list', () => openId(page));
    await until('the draft naming the running step', () => draftText().includes('"tool_started"'));
    app.proc.kill('SIGKILL');
    assert.equal((await app.exited).signal, 'SIGKILL');
    const cut = page.locator('.chat-step.interrupted', { hasText: 'Scripteur' });
    await cut.waitFor();
    assert.equal(await cut.textContent(), 'Scripteur : interrompu avant sa fin');
    assert.equal(await page.locator('.chat-step.running').count(), 0);
    await page.waitForSelector('#chat-send:not([disabled])');
    const notes = await page.locator('.chat-note').count();
    await page.fill('#chat-input', 'Tu es là ?');
    await page.click('#chat-send');
    await until('the page telling the program does not answer',
      async () => /Orbelo ne répond pas/.test(await page.textContent('#chat-error')));
    assert.doesNotMatch(await page.textContent('#chat-error'), /interrompue/);
    assert.equal(await page.inputValue('#chat-input'), 'Tu es là ?');
    assert.equal(await page.locator('.chat-note').count(), notes, 'no answer shown as interrupted');
    assert.equal(await page.locator('.chat-msg.user', { hasText: 'Tu es là ?' }).count(), 0);

    app = await startOrbelo(root, 'data', env);
    await open(app.base, app.token);
    await page.click(`#conv-list li[data-id="${workingId}"] button.conv-open`);
    await page.waitForSelector('.chat-note:text("Réponse interrompue")');
    assert.equal(await page.textContent('.chat-step.interrupted'), 'Scripteur : interrompu avant sa fin');
    assert.equal(await page.locator('.chat-step.running').count(), 0);
    const [, kept] = await messagesOf(workingId);
    assert.deepEqual(kept.metadata.tool_calls.map((c) => [c.name, c.ok, c.interrupted]),
      [['agent_scripts-devis', false, true]]);
    assert.deepEqual(problems, []);
  } finally {
    for (const c of holds) c.abort();
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
