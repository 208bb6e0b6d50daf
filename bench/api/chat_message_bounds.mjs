// Chat limits measured against the real program and the fake Mistral API, in a network
// namespace of its own (run through tests/peers/run_peer.mjs, which also ends all it started):
//   a 10 MiB message (status, time), a 50,000-character turn (time), the next turn's first
//   event, and how soon two new streams are accepted once the clients of two held ones leave.
// Run from the tree once built:
//   ORBELO_EXECUTABLE=$PWD/build/default/launcher/orbelo \
//     ORBELO_FAKE_SERVICES=$PWD/build/default/tests/orbelo_fake_services \
//     node tests/peers/run_peer.mjs bench/api/chat_message_bounds.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

const peers = join(process.cwd(), 'tests', 'peers');
const { startOrbelo } = await import(join(peers, 'orbelo_app.mjs'));
const { startFake } = await import(join(peers, 'fake_services.mjs'));
const KEY = 'test-mistral-key-0123456789';
const now = () => performance.now();
const ms = (t) => `${t.toFixed(0)} ms`;
const frame = (content) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 0,
  model: 'mistral-small-2603', choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;

test('chat limits', { timeout: 600000 }, async () => {
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-chat-bounds-'));
  const app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
  const out = [];
  try {
    const headers = { 'Content-Type': 'application/json', 'X-Orbelo-Token': app.token };
    const conversation = async (title) => (await app.call('POST', '/api/chat/conversations', { title })).body.conversation.id;
    // POST a message; resolves {status, first (ms to the first SSE event or the body), end (ms), text}.
    const send = async (id, body, signal) => {
      const t0 = now();
      const r = await fetch(`${app.base}/api/chat/conversations/${id}/messages`,
        { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body), signal });
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      let text = '';
      let first = null;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (first === null) first = now() - t0;
        text += decoder.decode(value, { stream: true });
      }
      return { status: r.status, first, end: now() - t0, text };
    };

    // 10 MiB of text in one message.
    const big = await conversation('Gros message');
    const tenMiB = JSON.stringify({ content: 'a'.repeat(10 * 1024 * 1024) });
    const r1 = await send(big, tenMiB);
    out.push(`10 MiB message: HTTP ${r1.status} in ${ms(r1.end)} — ${r1.text.slice(0, 120)}`);
    const r1b = await send(big, 'x'.repeat(10 * 1024 * 1024));
    out.push(`10 MiB that is not JSON (reading alone): HTTP ${r1b.status} in ${ms(r1b.end)}`);
    const r1c = await send(big, { content: 'Et après ce gros message ?' });
    const stored = (await app.call('GET', `/api/chat/conversations/${big}`)).body.messages.length;
    out.push(`that conversation's next turn: HTTP ${r1c.status}, first event ${ms(r1c.first)}, `
      + `turn ${ms(r1c.end)}; ${stored} message(s) stored`);

    // 50,000 characters (the most a message may hold), then a short turn in the same conversation.
    const long = await conversation('Long message');
    const r2 = await send(long, { content: 'é'.repeat(49990) + ' fin.' + 'x'.repeat(5) });
    out.push(`50,000-character message: HTTP ${r2.status}, first event ${ms(r2.first)}, turn ${ms(r2.end)}`);
    const r3 = await send(long, { content: 'Et ensuite ?' });
    out.push(`next turn: HTTP ${r3.status}, first event ${ms(r3.first)}, turn ${ms(r3.end)}`);
    const r2b = await send(long, { content: 'é'.repeat(50001) });
    out.push(`50,001 characters: HTTP ${r2b.status} in ${ms(r2b.end)} — ${r2b.text.slice(0, 120)}`);

    // Two streams held by the model; both clients leave; two new streams at once, retried
    // until both are accepted.
    for (const w of ['Tenu un', 'Tenu deux'])
      await mistral.control('/__fake/push', { endpoint: 'chat', when: w,
        body: { pieces: [{ text: frame('Début') }, { text: frame(' suite'), wait_ms: 120000 }, { text: 'data: [DONE]\n\n' }] } });
    const held = [];
    for (const w of ['Tenu un', 'Tenu deux']) {
      const c = new AbortController();
      const id = await conversation(w);
      const r = await fetch(`${app.base}/api/chat/conversations/${id}/messages`,
        { method: 'POST', headers, body: JSON.stringify({ content: w }), signal: c.signal });
      const reader = r.body.getReader();
      await reader.read();  // the stream has begun: its slot is taken
      held.push({ c, reader });
    }
    const busy = await send(await conversation('Sonde occupée'), { content: 'Sonde occupée' });
    out.push(`while both are held: HTTP ${busy.status} — ${busy.text.slice(0, 100)}`);
    const probes = [await conversation('Sonde un'), await conversation('Sonde deux')];
    const left = now();
    for (const h of held) h.c.abort();
    let refused = 0;
    const accepted = await Promise.all(probes.map(async (id, i) => {
      for (;;) {
        const r = await send(id, { content: `Sonde ${i}` });
        if (r.status === 200 && !r.text.includes('Trop de conversations')) return now() - left;
        refused += 1;
        await new Promise((res) => setTimeout(res, 10));
      }
    }));
    out.push(`after both clients left: new streams accepted at +${ms(accepted[0])} and +${ms(accepted[1])} `
      + `(${refused} refusal(s) before)`);
  } finally {
    console.log(out.join('\n'));
    await app.stop();
    await mistral.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
