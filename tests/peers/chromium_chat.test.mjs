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
import { SLOWDOWN } from './sanitizer_env.mjs';

const KEY = 'test-mistral-key-0123456789';
const BOUND_MS = 20000 * SLOWDOWN;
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

  // Listed, renamed and deleted from the row's own menu.
  await page.waitForSelector('#conv-list li button.conv-open:text("Devis pour Dupont")');
  assert.equal(await page.locator('#conv-list li button:visible').count(), 2, 'one line: its title and its menu');
  page.once('dialog', (d) => d.accept('Devis client'));
  await page.click('#conv-list li .conv-menu-button');
  await page.click('#conv-list li .conv-menu button:text("Renommer")');
  await page.waitForSelector('#conv-list li button.conv-open:text("Devis client")');
  page.once('dialog', (d) => d.accept());
  await page.click('#conv-list li .conv-menu-button');
  await page.click('#conv-list li .conv-menu button:text("Supprimer")');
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
  await page.waitForSelector('.chat-msg.assistant:has-text("Dupont : 3 lignes")');
  assert.ok(await page.locator('.chat-progress', { hasText: '50% lecture' }).count() === 1);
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
  await page.waitForSelector('.chat-msg.assistant:has-text("Un point.")');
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

const frame = (content) => `data: ${JSON.stringify({ id: 'cmpl-held', object: 'chat.completion.chunk', created: 0,
  model: 'mistral-small-2603', choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;
const SHOTS = process.env.ORBELO_SHOTS_DIR;
const shot = async (page, name) => { if (SHOTS) await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: false }); };

// Markdown of links and images, and the HTML the chat renders of it.
const LINK_CASES = [
  ['[Paris](https://fr.wikipedia.org/wiki/Paris_(France))', '<p><a href="https://fr.wikipedia.org/wiki/Paris_(France)">Paris</a></p>'],
  ['(voir [a](https://x.org/a_(b)_(c)))', '<p>(voir <a href="https://x.org/a_(b)_(c)">a</a>)</p>'],
  ['[a](https://x.org/((b)))', '<p><a href="https://x.org/((b))">a</a></p>'],
  ['[a](https://x.org/a\\)b)', '<p><a href="https://x.org/a)b">a</a></p>'],
  ['[a](<https://x.org/a b)>)', '<p><a href="https://x.org/a b)">a</a></p>'],
  ['[a](https://x.org/ "titre")', '<p><a href="https://x.org/">a</a></p>'],
  ['[a](https://x.org/(b)', '<p>[a](https://x.org/(b)</p>'],
  ['[a](https://x.org/a b)', '<p>[a](https://x.org/a b)</p>'],
  ['![carte](https://x.org/carte_(1).png)', '<p><a href="https://x.org/carte_(1).png">carte</a></p>'],
  ['[a](javascript:alert(1))', '<p>[a](javascript:alert(1))</p>'],
  ['[a](https://x.org/1) et [b](https://x.org/(2))', '<p><a href="https://x.org/1">a</a> et <a href="https://x.org/(2)">b</a></p>'],
];

test('chat page: Markdown rendered, reload mid-answer, confirmation reopened, failed sub-agent, write mode kept', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  if (!requirePrerequisite(t, ran('python3', ['--version']).status === 0, 'python3 absent')) return;
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-chatpage2-'));
  const folder = join(root, 'data', 'projects', PROJECT);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: PROJECT, name: 'Analyse CSV', script_filename: 'script.py',
    updated_at: '2030-01-01T00:00:00+00:00' }));
  writeFileSync(join(folder, 'script.py'), SCRIPT);
  const agents = `agents:
  - id: redacteur
    name: Rédacteur
    hotkey: ""
    enabled: true
    orchestrable: true
    write_mode: auto
  - id: analyste
    name: Analyste
    hotkey: ""
    enabled: true
    orchestrable: true
    system_prompt: Tu analyses les chiffres de vente.
    mcps: [orbelo-system]
    write_mode: none
  - id: courrier
    name: Courrier
    hotkey: ""
    enabled: true
    mcps: [orbelo-gmail]
    write_mode: none
`;
  const env = { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY };
  let app = await startOrbelo(root, 'data', env, { files: { 'agents.yaml': agents } });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-chatpage2-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(BOUND_MS);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.goto(`${app.base}/v3/chat`);
    await page.waitForSelector('#chat-input');

    // An answer with a heading, a table, code and a script tag: rendered, the tag as text.
    const markdown = '## Résultats du trimestre\n\nLes ventes sont **en hausse**.\n\n| Mois | Ventes |\n|---|---:|\n'
      + '| Janvier | 120 |\n| Février | 140 |\n\n```python\nprint("total", 260)\n```\n\n- premier point\n- second point\n\n'
      + '<script>window.__owned = 1</script><img src=x onerror="window.__owned = 2">\n\n'
      + 'Voir [Paris](https://fr.wikipedia.org/wiki/Paris_(France)) et ![la carte](https://example.com/carte_(2024).png).';
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Fais le bilan', body: completion(markdown) });
    await page.fill('#chat-input', 'Fais le bilan du trimestre');
    await page.click('#chat-send');
    const answer = page.locator('.chat-msg.assistant').last();
    await answer.locator('table td', { hasText: 'Février' }).waitFor();
    assert.equal(await answer.locator('h4').textContent(), 'Résultats du trimestre');
    assert.equal(await answer.locator('strong').first().textContent(), 'en hausse');
    assert.equal(await answer.locator('th').first().textContent(), 'Mois');
    assert.equal(await answer.locator('pre code').textContent(), 'print("total", 260)');
    assert.equal(await answer.locator('li').count(), 2);
    assert.equal(await answer.locator('script, img').count(), 0);
    assert.match(await answer.textContent(), /<script>window.__owned = 1<\/script>/);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    // Balanced parentheses belong to the address, of a link as of an image.
    assert.deepEqual(await answer.locator('a').evaluateAll((l) => l.map((a) => [a.textContent, a.getAttribute('href')])),
      [['Paris', 'https://fr.wikipedia.org/wiki/Paris_(France)'], ['la carte', 'https://example.com/carte_(2024).png']]);
    assert.match(await answer.textContent(), /Voir Paris et la carte\.$/);

    // The renderer's links, case by case, as CommonMark reads them.
    const links = await page.evaluate(async (cases) => {
      const { renderMarkdown } = await import('/static/js/markdown.js');
      return cases.map((md) => {
        const box = document.createElement('div');
        box.append(renderMarkdown(md));
        return box.innerHTML.replaceAll(' target="_blank" rel="noopener noreferrer"', '');
      });
    }, LINK_CASES.map((c) => c[0]));
    assert.deepEqual(links, LINK_CASES.map((c) => c[1]));
    // The answer area takes the page's width.
    const width = await page.evaluate(() => document.getElementById('chat-log').getBoundingClientRect().width);
    assert.ok(width > 800, `answer area ${width}px wide`);
    await shot(page, 'chat-markdown');

    // A sub-agent whose replies are never readable: its step shows as failed, with its reason.
    const failing = { id: 'call_a', type: 'function', function: { name: 'agent_analyste',
      arguments: JSON.stringify({ instruction: 'Lis les chiffres de vente de janvier' }) } };
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Analyse les ventes', body: { ...completion(''),
      choices: [{ index: 0, message: { role: 'assistant', content: '', tool_calls: [failing] }, finish_reason: 'tool_calls' }] } });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'format JSON',
      body: completion("L'analyste n'a pas pu répondre.") });
    await page.fill('#chat-input', 'Analyse les ventes de janvier');
    await page.click('#chat-send');
    const ended = page.locator('.chat-step:not(.running)', { hasText: 'analyste' });
    await ended.waitFor();
    assert.match(await ended.getAttribute('class'), /failed/, await ended.textContent());
    assert.match(await ended.textContent(), /Erreur répétée de format JSON/);
    await page.waitForSelector('.chat-msg.assistant:has-text("L\'analyste n\'a pas pu répondre.")');
    const first = (await app.call('GET', '/api/chat/conversations')).body.conversations[0];
    const turns = (await app.call('GET', `/api/chat/conversations/${first.id}`)).body.messages;
    assert.equal(turns.at(-1).metadata.tool_calls[0].ok, false);
    await shot(page, 'chat-failed-agent');

    // A write left waiting: the page is reloaded and the conversation opened again; its card
    // is still there, names the agent and what it will do, and can be confirmed.
    const write = { id: 'call_w', type: 'function', function: { name: 'agent_redacteur',
      arguments: JSON.stringify({ instruction: 'Écris le mail de relance à Dupont' }) } };
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Relance Dupont', body: { ...completion(''),
      choices: [{ index: 0, message: { role: 'assistant', content: '', tool_calls: [write] }, finish_reason: 'tool_calls' }] } });
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Relance Dupont par mail');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-card button:text("Confirmer")');
    await page.waitForSelector('#chat-send:not([disabled])');
    await page.reload();
    await page.waitForSelector('#conv-list li');
    await page.click('#conv-list li button.conv-open >> nth=0');
    const card = page.locator('.chat-card');
    await card.waitFor();
    const cardText = await card.textContent();
    assert.match(cardText, /L'agent « Rédacteur » va effectuer une action d'écriture/);
    assert.match(cardText, /agent_redacteur/);
    assert.match(cardText, /Écris le mail de relance à Dupont/);
    await shot(page, 'chat-confirmation-reopened');
    await card.locator('button:text("Confirmer")').click();
    await page.waitForSelector('.chat-msg.assistant:has-text("Écris le mail de relance à Dupont")');
    await page.reload();
    await page.click('#conv-list li button.conv-open >> nth=0');
    await page.waitForSelector('.chat-note:text("Action confirmée")');
    assert.equal(await page.locator('.chat-msg.user', { hasText: '(action confirmee)' }).count(), 0);
    assert.ok(await page.locator('.chat-card.settled').count() === 1, 'the answered card stays as a settled note');

    // An answer still coming when the page reloads: what came is kept, marked interrupted, and
    // both stream slots are free while the model still holds the rest of its answer.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Raconte une longue histoire', body: {
      pieces: [{ text: frame('Il était une fois un dragon') }, { text: frame(' qui dormait.'), wait_ms: 60000 },
        { text: 'data: [DONE]\n\n' }] } });
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Raconte une longue histoire');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-msg.assistant:has-text("Il était une fois un dragon")');
    await page.reload();
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Sonde un', body: completion('Un.') });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Sonde deux', body: completion('Deux.') });
    const probe = async (words) => {
      const c = (await app.call('POST', '/api/chat/conversations', { title: words })).body.conversation;
      return (await app.call('POST', `/api/chat/conversations/${c.id}/messages`, { content: words })).text;
    };
    const deadline = Date.now() + BOUND_MS;
    let story;
    while (Date.now() < deadline) {
      const list = (await app.call('GET', '/api/chat/conversations?q=longue')).body.conversations;
      const found = list.length ? (await app.call('GET', `/api/chat/conversations/${list[0].id}`)).body.messages : [];
      story = found.find((m) => m.metadata && m.metadata.interrupted);
      if (story) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(story, 'the partial answer is stored');
    assert.equal(story.content, 'Il était une fois un dragon');
    const [one, two] = await Promise.all([probe('Sonde un'), probe('Sonde deux')]);
    assert.doesNotMatch(one + two, /Trop de conversations en cours/);
    // The list the reload fetched may predate the server's naming of the interrupted turn.
    await page.reload();
    await page.click('#conv-list li button.conv-open:text("Raconte une longue histoire")');
    await page.waitForSelector('.chat-msg.assistant:has-text("Il était une fois un dragon")');
    await page.waitForSelector('.chat-note:text("Réponse interrompue")');
    await shot(page, 'chat-interrupted');

    // A long title wraps in the list rather than widening it.
    const long = 'Un titre de conversation vraiment très long qui ne tient pas sur une seule ligne de la liste';
    await app.call('POST', '/api/chat/conversations', { title: long });
    await page.reload();
    const row = page.locator('#conv-list li button.conv-open', { hasText: long });
    await row.waitFor();
    const box = await row.boundingBox();
    const short = await page.locator('#conv-list li button.conv-open', { hasText: 'Sonde un' }).boundingBox();
    assert.ok(box.height > short.height * 1.5, 'the long title wraps');
    assert.ok(box.width <= short.width + 1, 'and keeps the list as wide as it was');
    assert.deepEqual(problems, []);

    // An agent whose read-only mode the user chose keeps it across a restart.
    const before = await app.call('GET', '/api/agents/courrier');
    assert.equal(before.body.agent?.write_mode, 'ask', before.text);
    const saved = await app.call('PUT', '/api/agents/courrier', { write_mode: 'none' });
    assert.equal(saved.status, 200, saved.text);
    await app.stop();
    app = await startOrbelo(root, 'data', env);
    let after;
    for (const end = Date.now() + BOUND_MS; Date.now() < end;) {
      after = await app.call('GET', '/api/agents/courrier');
      if (after.status === 200) break;  // the store may still be loading
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(after.body.agent?.write_mode, 'none', after.text);
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});

// A script that reports its work (a step, progress three times) and ends with a dashboard.
const DASHBOARD_SCRIPT = [
  'from sdk import progress, step, stat, table, bars, status',
  '',
  'def run(inputs):',
  '    yield step("Lecture des ventes")',
  '    for value in (20, 60, 100):',
  '        yield progress(value, "calcul")',
  '    yield step("Lecture des ventes", "done")',
  '    return {"report": "Ventes lues", "dashboard": [',
  '        stat("Total", 260, delta="+8 %"), stat("Clients", 2),',
  '        table(["Mois", "Ventes"], [["Janvier", 120], ["Février", 140]], label="Par mois"),',
  '        bars([{"label": "Janvier", "value": 120}, {"label": "Février", "value": 140}], label="Ventes"),',
  '        status("Import", "ok", detail="complet")]}',
  '',
].join('\n');

// The page's first `method` request to `path`, held until `release()`: `arrived` resolves once
// the page has sent it, `answered` with the answer's JSON once it went through.
async function holdRequest(page, path, method) {
  let arrived, release, answered;
  const hold = { arrived: new Promise((r) => { arrived = r; }), answered: new Promise((r) => { answered = r; }) };
  const gate = new Promise((r) => { release = r; });
  hold.release = release;
  let used = false;
  hold.matcher = (url) => url.pathname === path;
  hold.handler = async (route) => {
    if (used || route.request().method() !== method) return route.fallback();
    used = true;
    arrived();
    await gate;
    const response = await route.fetch();
    answered(await response.json());
    await route.fulfill({ response });
  };
  await page.route(hold.matcher, hold.handler);
  return hold;
}

test('chat page: every conversation reachable, a dashboard live and reopened, progress, steps, a broken stream, stop, titles while switching, a conversation created while others open, the page\'s size', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  if (!requirePrerequisite(t, ran('python3', ['--version']).status === 0, 'python3 absent')) return;
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-chatpage3-'));
  const folder = join(root, 'data', 'projects', 'proj-tableau');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: 'proj-tableau', name: 'Tableau des ventes',
    script_filename: 'script.py', updated_at: '2030-01-01T00:00:00+00:00' }));
  writeFileSync(join(folder, 'script.py'), DASHBOARD_SCRIPT);
  const app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-chatpage3-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  const rows = (page) => page.locator('#conv-list li button.conv-open');
  const openId = (page) => page.getAttribute('#conv-list li[aria-current="true"]', 'data-id');
  const messagesOf = async (id) => (await app.call('GET', `/api/chat/conversations/${id}`)).body.messages;
  const idOf = async (title) => (await app.call('GET', `/api/chat/conversations?q=${encodeURIComponent(title)}`))
    .body.conversations.find((c) => c.title === title)?.id;
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(BOUND_MS);

    // 55 conversations: the list shows a page of them, the rest one click further, and a
    // search finds any of them.
    const titles = Array.from({ length: 55 }, (_, i) => `Archive ${String(i + 1).padStart(2, '0')}`);
    for (const title of titles) {
      const made = await app.call('POST', '/api/chat/conversations', { title });
      assert.ok(made.status >= 200 && made.status < 300, made.text);
    }
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.goto(`${app.base}/v3/chat`);
    await page.waitForSelector('#conv-list li');
    assert.equal(await rows(page).count(), 50);
    await page.click('#conv-more');
    await page.waitForFunction(() => document.querySelectorAll('#conv-list li').length === 55);
    assert.deepEqual((await rows(page).allTextContents()).sort(), titles);
    assert.ok(await page.locator('#conv-more').isHidden(), 'nothing more to load');
    const shown = new Set((await rows(page).allTextContents()));
    await page.fill('#conv-search', 'archive 01');
    await page.waitForFunction(() => document.querySelectorAll('#conv-list li').length === 1);
    await rows(page).first().click();
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Archive 01');
    await page.fill('#conv-search', '');
    await page.waitForFunction(() => document.querySelectorAll('#conv-list li').length === 50);
    assert.equal(shown.size, 55);

    // The answer area takes the page's width and height, and follows the window.
    const area = () => page.evaluate(() => {
      const r = document.getElementById('chat-log').getBoundingClientRect();
      const card = document.querySelector('.chat-main').getBoundingClientRect();
      return { width: r.width, height: r.height, cardBottom: card.bottom, vw: innerWidth, vh: innerHeight };
    });
    const small = await area();
    assert.ok(small.width > small.vw * 0.6, `answer area ${small.width}px wide of ${small.vw}`);
    // Down to the window's bottom: what the header and the message box leave is the answers'.
    assert.ok(small.cardBottom > small.vh - 24, `the chat ends ${small.vh - small.cardBottom}px above the bottom`);
    assert.ok(small.height > small.vh * 0.35, `answer area ${small.height}px high of ${small.vh}`);
    await page.setViewportSize({ width: 1600, height: 800 });
    const wide = await area();
    assert.ok(Math.abs(wide.width - small.width - 320) < 24, `${small.width}px then ${wide.width}px wide`);
    await page.setViewportSize({ width: 1600, height: 1000 });
    const tall = await area();
    assert.ok(Math.abs(tall.height - wide.height - 200) < 24, `${wide.height}px then ${tall.height}px high`);
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot(page, 'chat-many-conversations');

    // A project's script run from the page: its step and its progress each one line that
    // updates, its dashboard's items shown as they are, and again once the conversation is
    // opened anew.
    await page.click('#conv-new');
    await page.selectOption('#chat-project', { label: 'Tableau des ventes' });
    await page.evaluate(() => {
      window.__progressLines = 0;
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes)
          if (n.nodeType === 1 && n.matches('.chat-progress')) window.__progressLines += 1;
      }).observe(document.getElementById('chat-log'), { childList: true, subtree: true });
    });
    await page.click('#chat-run');
    await page.waitForSelector('.chat-msg.assistant:has-text("Ventes lues")');
    const checkDashboard = async () => {
      const board = page.locator('.chat-dashboard');
      assert.equal(await board.count(), 1);
      assert.deepEqual(await board.locator('.stat').allInnerTexts(), ['Total\n260\n+8 %', 'Clients\n2']);
      assert.equal(await board.locator('table caption').textContent(), 'Par mois');
      assert.deepEqual(await board.locator('tbody tr').allInnerTexts(), ['Janvier\t120', 'Février\t140']);
      assert.deepEqual(await board.locator('.bar [role="img"]').evaluateAll((bars) => bars.map((b) => b.getAttribute('aria-label'))),
        ['Janvier : 120', 'Février : 140']);
      assert.match(await board.textContent(), /● Import : OK — complet/);
      assert.doesNotMatch(await page.textContent('#chat-log'), /élément\(s\)/);
    };
    await checkDashboard();
    assert.equal(await page.evaluate(() => window.__progressLines), 1, 'progress is one line');
    assert.equal(await page.locator('.chat-progress').count(), 1);
    assert.equal(await page.textContent('.chat-progress span'), '100% calcul');
    assert.equal(await page.locator('.chat-progress progress').evaluate((p) => p.value), 100);
    assert.deepEqual(await page.locator('.chat-step', { hasText: 'Lecture des ventes' }).allTextContents(),
      ['Lecture des ventes — terminé']);
    await shot(page, 'chat-dashboard');
    const runId = await openId(page);
    await page.reload();
    await page.click(`#conv-list li[data-id="${runId}"] button.conv-open`);
    await page.waitForSelector('.chat-msg.assistant:has-text("Ventes lues")');
    await checkDashboard();

    // A tool call the model sends without an id: its step still ends, as done.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Lis les ventes', body: { ...completion(''),
      choices: [{ index: 0, finish_reason: 'tool_calls', message: { role: 'assistant', content: '',
        tool_calls: [{ type: 'function', function: { name: 'script_proj-tableau', arguments: '{}' } }] } }] } });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Ventes lues', body: completion('Les ventes sont lues.') });
    await page.fill('#chat-input', 'Lis les ventes du trimestre');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-msg.assistant:has-text("Les ventes sont lues.")');
    assert.equal(await page.locator('.chat-step.running').count(), 0);
    assert.equal(await page.locator('.chat-step.done', { hasText: 'script_proj-tableau' }).count(), 1);

    // A broken frame in the model's stream: the fault is shown, the text before it kept, and
    // both are there when the conversation is opened again.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Résume la réunion', body: {
      pieces: [{ text: frame('La réunion a porté sur') }, { text: 'data: {"choices": [{"delta": {"content": "le bud\n\n' },
        { text: frame(' jamais lu.') }, { text: 'data: [DONE]\n\n' }] } });
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Résume la réunion de lundi');
    await page.click('#chat-send');
    const fault = page.locator('#chat-log .error[role="alert"]');
    await fault.waitFor();
    assert.match(await fault.textContent(), /trame JSON invalide/);
    await page.waitForSelector('#chat-send:not([disabled])');
    assert.equal(await page.locator('.chat-msg.assistant').last().textContent(), 'La réunion a porté sur');
    assert.doesNotMatch(await page.textContent('#chat-log'), /jamais lu/);
    const meetingId = await openId(page);
    const meeting = (await messagesOf(meetingId)).at(-1);
    assert.equal(meeting.content, 'La réunion a porté sur');
    assert.match(meeting.metadata.error, /trame JSON invalide/);
    await page.reload();
    await page.click(`#conv-list li[data-id="${meetingId}"] button.conv-open`);
    await page.waitForSelector('.chat-msg.assistant:has-text("La réunion a porté sur")');
    assert.match(await page.textContent('#chat-log .error[role="alert"]'), /Erreur LLM : .*trame JSON invalide/);

    // Switching conversation while one streams: the title the model gives the one left behind
    // goes to its own row, not to the conversation open.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Écris un poème', body: {
      pieces: [{ text: frame('Sous la neige') }, { text: frame(' tombe le soir.'), wait_ms: 1500 }, { text: 'data: [DONE]\n\n' }] } });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Écris un poème', body: completion("Poème d'hiver") });
    await page.click('#conv-new');
    await page.fill('#chat-input', "Écris un poème sur l'hiver");
    await page.click('#chat-send');
    await page.waitForSelector('.chat-msg.assistant:has-text("Sous la neige")');
    const other = await idOf('Archive 55');
    await page.click(`#conv-list li[data-id="${other}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Archive 55');
    await page.waitForSelector('#conv-list li button.conv-open:text("Poème d\'hiver")');
    assert.equal(await page.textContent('#chat-title'), 'Archive 55');
    assert.equal(await rows(page).filter({ hasText: 'Archive 55' }).count(), 1);
    assert.doesNotMatch(await page.textContent('#chat-log'), /Sous la neige/);
    const poem = await idOf("Poème d'hiver");
    await page.click(`#conv-list li[data-id="${poem}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === "Poème d'hiver");
    await page.waitForSelector('.chat-msg.assistant:has-text("Sous la neige tombe le soir.")');

    // The poem's next answer still coming: renamed from its row while another conversation is
    // open, it is found under its new name when opened again mid-answer; then the stop button
    // ends the answer and what came stays.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Une deuxième strophe', body: {
      pieces: [{ text: frame('Le givre') }, { text: frame(' jamais écrit.'), wait_ms: 60000 }, { text: 'data: [DONE]\n\n' }] } });
    await page.fill('#chat-input', 'Une deuxième strophe');
    await page.click('#chat-send');
    await page.waitForSelector('.chat-msg.assistant:has-text("Le givre")');
    await page.click(`#conv-list li[data-id="${other}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Archive 55');
    assert.ok(await page.locator('#chat-stop').isHidden(), 'the conversation open is not streaming');
    page.once('dialog', (d) => d.accept('Poèmes'));
    await page.click(`#conv-list li[data-id="${poem}"] .conv-menu-button`);
    await page.click(`#conv-list li[data-id="${poem}"] .conv-menu button:text("Renommer")`);
    await page.waitForSelector('#conv-list li button.conv-open:text("Poèmes")');
    assert.equal(await page.textContent('#chat-title'), 'Archive 55');
    await page.click(`#conv-list li[data-id="${poem}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Poèmes');
    await page.waitForSelector('#chat-stop:visible');
    await page.click('#chat-stop');
    await page.waitForSelector('.chat-note:text("Réponse interrompue")');
    await page.waitForSelector('#chat-send:not([disabled])');
    assert.ok(await page.locator('#chat-stop').isHidden());
    assert.match(await page.textContent('#chat-log'), /Le givre/);
    let kept;
    for (const end = Date.now() + BOUND_MS; !kept && Date.now() < end;) {
      kept = (await messagesOf(poem)).find((m) => m.metadata?.interrupted);
      if (!kept) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(kept?.content, 'Le givre');
    await page.reload();
    await page.click(`#conv-list li[data-id="${poem}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Poèmes');
    await page.waitForSelector('.chat-note:text("Réponse interrompue")');
    // A first message sent in a new conversation, and two others opened before the page hears
    // that it was created, the first of them answering last: the page stays on the one opened
    // last, and the new conversation goes on out of sight with its own message and answer.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Écris au maire', body: {
      pieces: [{ text: frame('Monsieur le maire,') }, { text: frame(' je vous écris.'), wait_ms: 1500 }, { text: 'data: [DONE]\n\n' }] } });
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Écris au maire', body: completion('Lettre au maire') });
    const older = await idOf('Archive 54');
    const creation = await holdRequest(page, '/api/chat/conversations', 'POST');
    const slowOpen = await holdRequest(page, `/api/chat/conversations/${older}`, 'GET');
    await page.click('#conv-new');
    await page.fill('#chat-input', 'Écris au maire pour la fête du village');
    await page.click('#chat-send');
    await creation.arrived;
    // Shown at once, and not sent a second time while the conversation is being created.
    await page.waitForSelector('.chat-msg.user:text("Écris au maire pour la fête du village")');
    assert.ok(await page.locator('#chat-send').isDisabled(), 'no second send while the conversation is created');
    await page.click(`#conv-list li[data-id="${older}"] button.conv-open`);
    await slowOpen.arrived;
    await page.click(`#conv-list li[data-id="${other}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Archive 55');
    slowOpen.release();
    await slowOpen.answered;
    creation.release();
    const letter = (await creation.answered).conversation.id;
    await page.waitForSelector(`#conv-list li[data-id="${letter}"]`);
    const still = async () => {
      assert.equal(await page.textContent('#chat-title'), 'Archive 55');
      assert.equal(await openId(page), other);
      assert.doesNotMatch(await page.textContent('#chat-log'), /maire/);
      assert.ok(await page.locator('#chat-stop').isHidden(), 'the conversation open is not streaming');
      assert.equal(await page.locator('#chat-send').isDisabled(), false);
    };
    await still();
    await page.waitForSelector(`#conv-list li[data-id="${letter}"] button.conv-open:text("Lettre au maire")`);
    await still();
    await page.click(`#conv-list li[data-id="${letter}"] button.conv-open`);
    await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Lettre au maire');
    await page.waitForSelector('.chat-msg.assistant:has-text("Monsieur le maire, je vous écris.")');
    assert.deepEqual(await page.locator('.chat-msg.user').allTextContents(), ['Écris au maire pour la fête du village']);
    assert.deepEqual((await messagesOf(letter)).map((m) => [m.role, m.content]),
      [['user', 'Écris au maire pour la fête du village'], ['assistant', 'Monsieur le maire, je vous écris.']]);
    assert.deepEqual(await messagesOf(older), []);
    assert.deepEqual(await messagesOf(other), []);
    await page.unroute(creation.matcher, creation.handler);
    await page.unroute(slowOpen.matcher, slowOpen.handler);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
