// The chat page in headless Chromium against the real program and the fake Mistral API: a
// message answered as a stream with a document in it, the document saved and listed, a write
// confirmed from its card (run once, its secret argument never stored), the
// conversation named, renamed and deleted from the list; a project picked, its script (real
// python3) run from the page and its form card answered with a text and an uploaded file; an
// image attached to a message; a message dictated from the page's microphone (Chromium's fake
// device playing an espeak-ng take); no console error. One program and one browser for the
// four cases, each named for what it checks.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHROMIUM_ARGS, chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { startFake } from './fake_services.mjs';

const KEY = 'test-mistral-key-0123456789';
const BOUND_MS = 20000;
const PROJECT = 'proj-analyse';
// A 1x1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const SCRIPT = [
  'from sdk import progress, field_text',
  '',
  'def run(inputs):',
  '    if not inputs.get("fichier"):',
  '        return {"need_input": {"message": "Quel fichier analyser ?", "form": [',
  '            field_text("client", "Client", required=True),',
  '            {"id": "fichier", "type": "file", "label": "Fichier CSV", "accept": ".csv"}]}}',
  '    yield progress(50, "lecture")',
  '    with open(inputs["fichier"], encoding="utf-8") as f:',
  '        lines = f.read().splitlines()',
  '    return {"report": "%s : %d lignes" % (inputs["client"], len(lines))}',
  '',
].join('\n');
const ran = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' });

// The loudest sample of an audio file, in dB, as ffmpeg's volumedetect measures it.
function maxVolume(file) {
  const r = ran('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af', 'volumedetect', '-f', 'null', '-']);
  const m = /max_volume: (-?[\d.]+) dB/.exec(r.stderr);
  return m ? Number(m[1]) : -Infinity;
}

function completion(content) {
  return { id: 'cmpl-chat', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

// The program, the fake API and the browser, started by the first case that needs them: null
// (with the reason in `missing`) when a prerequisite is absent.
let shared;
async function setup(t) {
  shared ??= (async () => {
    if (!chromiumInstalled()) return { missing: 'chromium not installed' };
    for (const [tool, flag] of [['python3', '--version'], ['espeak-ng', '--version'], ['ffmpeg', '-version']])
      if (ran(tool, [flag]).status !== 0) return { missing: `${tool} absent` };
    const s = { problems: [] };
    s.root = mkdtempSync(join(tmpdir(), 'orbelo-chatpage-'));
    s.profile = mkdtempSync(join(tmpdir(), 'orbelo-chatpage-profile-'));
    const folder = join(s.root, 'data', 'projects', PROJECT);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: PROJECT, name: 'Analyse CSV', script_filename: 'script.py',
      updated_at: '2030-01-01T00:00:00+00:00' }));
    writeFileSync(join(folder, 'script.py'), SCRIPT);
    s.media = join(s.root, 'media');
    mkdirSync(s.media);
    const take = join(s.media, 'dictee.wav');
    assert.equal(ran('espeak-ng', ['-v', 'fr', '-w', take, 'Bonjour, prépare le devis de Dupont']).status, 0);
    s.csv = join(s.media, 'clients.csv');
    writeFileSync(s.csv, 'nom;ville\nDupont;Lyon\nMartin;Nantes\n');
    s.image = join(s.media, 'carre.png');
    writeFileSync(s.image, Buffer.from(PNG, 'base64'));
    const agents = `agents:
  - id: redacteur
    name: Rédacteur
    hotkey: ""
    enabled: true
    interaction_mode: text
    write_mode: auto
`;
    s.mistral = await startFake('mistral');
    s.app = await startOrbelo(s.root, 'data', { ORBELO_MISTRAL_BASE_URL: s.mistral.url, MISTRAL_API_KEY: KEY },
      { files: { 'agents.yaml': agents } });
    s.context = await launchChromium(s.profile, { args: [...CHROMIUM_ARGS, '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${take}`] });
    const page = s.context.pages()[0] || await s.context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') s.problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => s.problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(BOUND_MS);
    await page.goto(`${s.app.base}/?token=${s.app.token}`);
    await page.click('nav a[href="/v3/chat"]');
    await page.waitForSelector('#chat-input');
    s.page = page;
    return s;
  })();
  const s = await shared;
  return requirePrerequisite(t, !s.missing, s.missing) ? s : null;
}

after(async () => {
  const s = await shared?.catch(() => null);
  if (!s || s.missing) return;
  await s.context?.close();
  await s.app?.stop();
  await s.mistral?.stop();
  rmSync(s.profile, { recursive: true, force: true });
  rmSync(s.root, { recursive: true, force: true });
});

test('chat page: streamed answer, document saved, a write confirmed, conversation named, renamed, deleted', async (t) => {
  const s = await setup(t);
  if (!s) return;
  const { page, app, mistral } = s;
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
  assert.deepEqual(s.problems.splice(0), []);
});

test('chat page: a project script run from the page, its form answered with a text and an uploaded file', async (t) => {
  const s = await setup(t);
  if (!s) return;
  const { page, app } = s;
  // A project picked before the conversation exists; its script run from the page asks for
  // a client and a file, uploaded from the form card; the script reads it.
  assert.ok(await page.locator('#chat-run').isHidden());
  await page.selectOption('#chat-project', { label: 'Analyse CSV' });
  await page.click('#chat-run');
  const card = page.locator('form.chat-card', { hasText: 'Quel fichier analyser ?' });
  await card.waitFor();
  await card.getByLabel('Client').fill('Dupont');
  await card.getByLabel('Fichier CSV').setInputFiles(s.csv);
  await page.waitForFunction(() => document.querySelector('form.chat-card input[data-field="fichier"]').value.endsWith('clients.csv'));
  await card.locator('button', { hasText: 'Valider' }).click();
  await page.waitForSelector('.chat-msg.assistant:text("Dupont : 3 lignes")');
  assert.ok(await page.locator('.chat-step', { hasText: '50% lecture' }).count() === 1);
  const run = (await app.call('GET', '/api/chat/conversations')).body.conversations[0];
  assert.equal(run.project_id, PROJECT);
  const runMessages = (await app.call('GET', `/api/chat/conversations/${run.id}`)).body.messages;
  assert.deepEqual(runMessages.map((m) => m.content), ['(formulaire rempli)', 'Dupont : 3 lignes']);
  assert.match(runMessages[1].metadata.tool_calls[0].arguments.inputs.fichier, /chat-uploads\/.*clients\.csv$/);
  assert.deepEqual(s.problems.splice(0), []);
});

test('chat page: an image attached to a message reaches the model, only its count is stored', async (t) => {
  const s = await setup(t);
  if (!s) return;
  const { page, app, mistral } = s;
  await page.setInputFiles('#chat-image', s.image);
  await page.waitForFunction(() => document.getElementById('chat-images').textContent === '1 image(s) jointe(s)');
  await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Que montre cette image', body: completion('Un point.') });
  await page.fill('#chat-input', 'Que montre cette image ?');
  await page.click('#chat-send');
  await page.waitForSelector('.chat-msg.assistant:text("Un point.")');
  assert.equal(await page.textContent('#chat-images'), '');
  const asked = (await mistral.control('/__fake/requests')).filter((r) => r.path === '/v1/chat/completions'
    && r.body.includes('Que montre cette image') && !r.body.includes('Tu donnes un titre court'));
  const last = JSON.parse(asked.at(-1).body).messages.at(-1);
  assert.deepEqual(last.content.map((p) => p.type), ['text', 'image_url']);
  assert.equal(JSON.stringify(last.content[1].image_url).includes(`data:image/png;base64,${PNG}`), true);
  let withImage;
  for (const c of (await app.call('GET', '/api/chat/conversations')).body.conversations) {
    withImage ??= (await app.call('GET', `/api/chat/conversations/${c.id}`)).body.messages
      .find((m) => m.content === 'Que montre cette image ?');
  }
  assert.ok(withImage, 'the message is stored');
  assert.equal(withImage.metadata.images, 1);
  assert.ok(!JSON.stringify(withImage).includes(PNG));
  assert.deepEqual(s.problems.splice(0), []);
});

test('chat page: a message dictated from the microphone, its text put in the box', async (t) => {
  const s = await setup(t);
  if (!s) return;
  const { page, mistral } = s;
  // The microphone (the espeak-ng take) recorded, sent, its text put in the box.
  await page.click('#chat-dictate');
  await page.waitForSelector('#chat-dictate[aria-pressed="true"]');
  await page.waitForTimeout(1500);  // the length of the take
  await page.click('#chat-dictate');
  await page.waitForFunction(() => document.getElementById('chat-input').value === 'Bonjour, ceci est une transcription de test.');
  assert.equal(await page.getAttribute('#chat-dictate', 'aria-pressed'), 'false');
  const heard = await mistral.control('/__fake/transcriptions');
  assert.equal(heard.length, 1);
  assert.equal(heard[0].model.base64, Buffer.from('voxtral-mini-latest').toString('base64'));
  const recorded = join(s.media, 'recorded.webm');
  writeFileSync(recorded, Buffer.from(heard[0].file.base64, 'base64'));
  assert.equal(heard[0].file.filename, 'dictee.webm');
  assert.ok(maxVolume(recorded) > -30, 'the recording is silent');
  assert.deepEqual(s.problems.splice(0), []);
});
