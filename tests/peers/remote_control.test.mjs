// The phone remote control of the real program, driven by socket.io-client as a phone on the
// LAN: run by in_netns.sh inside a network namespace of its own where 198.18.0.1 is the
// computer's LAN address, so the phone's requests come from a non-loopback address. Pointer
// effects are read with xdotool, pastes in the Qt test window, frames decoded with ffmpeg,
// the QR code with zbarimg; the phone page itself runs in headless Chromium. A second program
// on a black X server of its own, with a fake `cloudflared` on PATH, gives the tunnel and the
// black-frame path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, existsSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import http from 'node:http';
import { connect } from 'node:net';
import { io } from 'socket.io-client';
import { chromiumInstalled, launchChromiumBrowser } from './browser.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const LAN = '198.18.0.1';
const WAIT_MS = 20000 * SLOWDOWN;
const KEY = 'test-mistral-key-0123456789';
const FAKE_TEXT = 'Bonjour, ceci est une transcription de test.';
const TUNNEL = 'https://quick-fox-12.trycloudflare.com';

function has(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

async function until(what, fn, bound = WAIT_MS) {
  const deadline = Date.now() + bound;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// One phone: a socket.io-client session to the LAN address, every event it receives kept.
function phone(port, auth) {
  const socket = io(`http://${LAN}:${port}`, {
    transports: ['websocket'], reconnection: false, forceNew: true, ...(auth === undefined ? {} : { auth }),
  });
  socket.seen = [];
  socket.onAny((event, data) => socket.seen.push({ event, data }));
  socket.on('disconnect', (reason) => socket.seen.push({ event: 'disconnect', data: reason }));
  socket.on('connect_error', (e) => socket.seen.push({ event: 'connect_error', data: e.data ?? null }));
  return socket;
}
const got = (socket, event, n = 1) => until(`${event} x${n}`,
  () => { const all = socket.seen.filter((s) => s.event === event); return all.length >= n ? all[n - 1] : null; });

function pointer() {
  const out = spawnSync('xdotool', ['getmouselocation', '--shell'], { encoding: 'utf8' }).stdout;
  return { x: Number(/X=(\d+)/.exec(out)?.[1]), y: Number(/Y=(\d+)/.exec(out)?.[1]) };
}
const pointerAt = (x, y) => until(`pointer at ${x},${y}`, () => { const p = pointer(); return p.x === x && p.y === y ? p : null; });

function zbar(png, dir) {
  const file = join(dir, `qr-${Date.now()}.png`);
  writeFileSync(file, png);
  return spawnSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).stdout.trim();
}

// A request as a browser coming through the tunnel would make it: from loopback, under the
// tunnel's host name.
function viaHost(port, host, path) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path, headers: { Host: host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

// The Qt window of the desktop tests: it holds the focus and reports its text.
async function startTestWindow() {
  const child = spawn(process.env.ORBELO_TEST_WINDOW, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QT_QPA_PLATFORM: 'xcb' } });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => { try { lines.push(JSON.parse(l)); } catch { /* not ours */ } });
  await until('the test window', () => lines.some((l) => l.event === 'ready'));
  return {
    async command(line) {
      const before = lines.length;
      child.stdin.write(`${line}\n`);
      const name = line.split(' ')[0];
      return until(`reply to ${name}`, () => lines.slice(before).find((l) => l.reply === name));
    },
    async text() { return (await this.command('text')).text; },
    stop() { child.kill('SIGTERM'); },
  };
}

// An X server of the test's own with a black root window: its display name. The number is
// given (Xvfb picking one with -displayfd locks nothing, and would only see the sockets of this
// network namespace): a taken one, locked in /tmp by another server, makes Xvfb end at once and
// the next is tried; it is ready once the lock names it and its socket file answers.
async function startBlackXvfb() {
  const answers = (path) => new Promise((resolve) => {
    const s = connect(path, () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
  for (let attempt = 0; attempt < 64; attempt++) {
    const number = 100 + ((process.pid + attempt) % 900);
    const child = spawn('Xvfb', [`:${number}`, '-screen', '0', '640x400x24', '-br', '-nolisten', 'tcp', '-noreset',
      '+extension', 'XTEST'], { stdio: 'ignore' });
    const deadline = Date.now() + WAIT_MS;
    while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
      let holder = null;
      try { holder = Number(readFileSync(`/tmp/.X${number}-lock`, 'utf8').trim()); } catch { /* not yet */ }
      if (holder === child.pid && await answers(`/tmp/.X11-unix/X${number}`))
        return { display: `:${number}`, stop: () => child.kill('SIGTERM') };
      await new Promise((r) => setTimeout(r, 20));
    }
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      break;
    }
  }
  throw new Error('Xvfb did not start');
}

// A `cloudflared` that records its process id and prints `stderr` like the real tool.
function fakeCloudflared(dir, stderr) {
  const bin = join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'cloudflared'), `#!/bin/sh\necho $$ > '${join(dir, 'cloudflared.pid')}'\n${stderr}\nexec sleep 600\n`);
  chmodSync(join(bin, 'cloudflared'), 0o755);
  return bin;
}

// One second of a 440 Hz tone, 16 kHz mono 16-bit WAV.
function toneWav() {
  const rate = 16000;
  const data = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8); head.write('fmt ', 12);
  head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22); head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34); head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

function frameSize(jpeg) {
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', '-i', 'pipe:0'],
    { input: jpeg, encoding: 'utf8' });
  const decoded = spawnSync('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'], { input: jpeg });
  return { size: probe.stdout.trim(), bytes: decoded.status === 0 ? decoded.stdout.length : -1 };
}

test('the phone remote control from the LAN', async (t) => {
  const inNamespace = Object.values(networkInterfaces()).flat().some((a) => a && a.address === LAN);
  if (!requirePrerequisite(t, inNamespace, `${LAN} absent: run through in_netns.sh`)) return;
  const missing = ['xdotool', 'zbarimg', 'ffmpeg', 'ffprobe', 'Xvfb'].filter((p) => !has(p));
  if (!requirePrerequisite(t, missing.length === 0, `missing: ${missing.join(', ')}`)) return;
  if (!requirePrerequisite(t, !!process.env.DISPLAY && !!process.env.ORBELO_TEST_WINDOW, 'no X display or test window')) return;
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;

  const root = mkdtempSync(join(tmpdir(), 'orbelo-remote-'));
  const mistral = await startFake('mistral');
  const cleanups = [() => mistral.stop()];
  try {
    mkdirSync(join(root, 'data'), { recursive: true });
    writeFileSync(join(root, 'data', 'agents.yaml'), JSON.stringify({ agents: [{
      id: 'dictee', name: 'Dictée', hotkey: 'ctrl+alt+shift+d', enabled: true, category: '', mcps: [],
      system_prompt: '', output_mode: 'paste', capture_selection: false, capture_screenshot: 'never',
      capture_window: false, is_chain: false, llm_tier: 'none', write_mode: 'none' }] }));
    // A tool that is there and never opens a tunnel: whatever this machine has installed.
    const quiet = fakeCloudflared(join(root, 'quiet'), 'echo "INF no tunnel here" >&2; exit 0');
    // The capsule draws off-screen: nothing of the program covers the screen it streams or
    // takes the taps meant for the desktop.
    const env = (extra) => ({
      DISPLAY: process.env.DISPLAY, QT_QPA_PLATFORM: 'offscreen', ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY,
      ...(process.env.XDG_RUNTIME_DIR ? { XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR } : {}),
      ...(process.env.PULSE_SERVER ? { PULSE_SERVER: process.env.PULSE_SERVER } : {}),
      ...extra,
    });
    const app = await startOrbelo(root, 'data', env({ PATH: `${quiet}:${process.env.PATH}` }), { output: true });
    cleanups.unshift(() => app.stop());
    const window = await startTestWindow();
    cleanups.unshift(() => window.stop());
    const tokens = [];
    const status = async () => (await app.call('GET', '/api/telecommande/status')).body;

    await t.test('nothing connects while off, nor with a wrong token or none', async () => {
      const early = phone(app.port, { token: 'x'.repeat(22) });
      assert.deepEqual((await got(early, 'connect_error')).data, { reason: 'disabled' });
      const on = await app.call('POST', '/api/telecommande/toggle');
      assert.deepEqual(on.body, { enabled: true, tunnel: false });
      const s = await status();
      tokens.push(s.token);
      for (const auth of [{ token: `${s.token}x` }, { token: '' }, { token: 12 }, undefined]) {
        const p = phone(app.port, auth);
        assert.deepEqual((await got(p, 'connect_error')).data, { reason: 'expired' }, JSON.stringify(auth));
        assert.equal(p.seen.filter((x) => x.event === 'connected').length, 0);
      }
    });

    await t.test('the QR code and the phone pages name the LAN address', async () => {
      const s = await status();
      assert.equal(s.ip, LAN);
      assert.equal(s.port, app.port);
      assert.equal(s.url, `http://${LAN}:${app.port}/trackpad?token=${s.token}`);
      const png = Buffer.from(await (await fetch(`${app.base}/api/telecommande/qr.png`, { headers: { 'X-Orbelo-Token': app.token } })).arrayBuffer());
      assert.equal(zbar(png, root), s.url);
      const page = await fetch(s.url, { redirect: 'manual' });
      assert.equal(page.status, 200);
      assert.match(await page.text(), /name="pairing-token"/);
      const agents = await fetch(`http://${LAN}:${app.port}/api/agents?token=${s.token}`);
      assert.equal(agents.status, 200);
      assert.ok((await agents.json()).some((a) => a.id === 'dictee'));
      assert.equal((await fetch(`http://${LAN}:${app.port}/api/agents?token=${app.token}`)).status, 403);
      assert.equal((await fetch(`http://${LAN}:${app.port}/api/telecommande/status?token=${s.token}`)).status, 403);
    });

    const s = await status();
    const first = phone(app.port, { token: s.token });

    await t.test('a phone with the token is accepted and the desktop is told', async () => {
      assert.deepEqual((await got(first, 'connected')).data, { status: 'ok' });
      assert.deepEqual((await got(first, 'audio_mode')).data, { source: 'mac' });
      await until('the connection line', () => app.output.includes(`Téléphone connecté depuis ${LAN}`));
      assert.equal((await status()).connected, true);
    });

    const screen = (await app.call('GET', '/api/telecommande/screen-info')).body;

    await t.test('taps and moves reach the pointer', async () => {
      first.emit('tap_position', { x_ratio: 1.0, y_ratio: 1.0 });
      await pointerAt(screen.width - 1, screen.height - 1);
      first.emit('tap_position', { x_ratio: -1, y_ratio: 0.5 });
      await pointerAt(0, Math.trunc(screen.height / 2));
      first.emit('tap_position', { x_ratio: 0.25, y_ratio: 0.25 });
      const base = await pointerAt(Math.trunc(screen.width / 4), Math.trunc(screen.height / 4));
      first.emit('mouse_move', { dx: 10.9, dy: 5.2 });
      await pointerAt(base.x + 10, base.y + 5);
    });

    await t.test('a paste of 6,000 characters gives the first 5,000', async () => {
      await window.command('focus');
      await window.command('set ""');
      const text = 'Télécommande '.repeat(500).slice(0, 6000);
      first.emit('paste_text', { text });
      const pasted = await until('the paste', async () => { const w = await window.text(); return w.length ? w : null; });
      assert.equal(pasted, text.slice(0, 5000));
    });

    await t.test('phone audio is transcribed and pasted while the phone is the source', async () => {
      await window.command('set ""');
      const set = await app.call('POST', '/api/telecommande/audio-source', { source: 'phone' });
      assert.deepEqual(set.body, { ok: true, audio_source: 'phone' });
      assert.deepEqual((await got(first, 'audio_mode', 2)).data, { source: 'phone' });
      first.emit('audio_data', { data: toneWav().toString('base64'), mime: 'audio/wav' });
      assert.deepEqual((await got(first, 'transcription_result')).data, { text: FAKE_TEXT });
      assert.equal(await until('the pasted take', async () => { const w = await window.text(); return w.length ? w : null; }), FAKE_TEXT);
      const forms = (await mistral.control('/__fake/requests')).filter((r) => r.path === '/v1/audio/transcriptions');
      assert.equal(forms.length, 1);
      await app.call('POST', '/api/telecommande/audio-source', { source: 'mac' });
      assert.deepEqual((await got(first, 'audio_mode', 3)).data, { source: 'mac' });
    });

    await t.test('an agent run from the phone sends back its result', async () => {
      await window.command('set ""');
      const state = async () => (await app.call('GET', '/api/status')).body;
      // A take of the computer's microphone; its stream may need a moment before the first
      // samples come, and a take without any is dropped: each try holds the key longer. A press
      // the program's debounce refuses (it says so) is sent again; one it takes starts or ends
      // the take.
      const press = async (recording) => {
        for (;;) {
          const from = app.output.length;
          first.emit('agent_run', { agent_id: 'dictee' });
          const seen = await until(recording ? 'the take to record' : 'the take to end', async () => {
            if (/Ignoré \(debounce/.test(app.output.slice(from))) return 'refused';
            const st = await state();
            return (recording ? st.recording : !st.recording && !st.processing) ? 'taken' : null;
          });
          if (seen === 'taken') return;
        }
      };
      // The history entry follows the result, so once it is there the result is on its way.
      const done = async () => (await app.call('GET', '/api/history')).body.length > 0;
      for (let hold = 1000; hold <= 8000 && !(await done()); hold *= 2) {
        await press(true);
        await new Promise((r) => setTimeout(r, hold));  // the take's length, what each try changes
        await press(false);
      }
      assert.deepEqual((await got(first, 'agent_result')).data, { text: FAKE_TEXT });
    });

    await t.test('screen frames are 640 pixels wide JPEG images', async () => {
      first.emit('start_stream');
      const frame = await got(first, 'screen_frame', 2);
      const { size, bytes } = frameSize(Buffer.from(frame.data.data, 'base64'));
      const height = Math.trunc((screen.height * 640) / screen.width);
      assert.equal(size, `640,${height}`);
      assert.equal(bytes, 640 * height * 3);
      first.emit('stop_stream');
    });

    let second;
    await t.test('a second phone replaces the first, whose late events change nothing', async () => {
      first.emit('tap_position', { x_ratio: 0.5, y_ratio: 0.5 });
      const at = await pointerAt(Math.trunc(screen.width / 2), Math.trunc(screen.height / 2));
      // The first phone answers its replacement with a move, sent before the server lets it go.
      first.once('replaced', () => first.emit('mouse_move', { dx: 200, dy: 0 }));
      second = phone(app.port, { token: s.token });
      await got(second, 'connected');
      await got(first, 'replaced');
      assert.equal((await got(first, 'disconnect')).data, 'io server disconnect');
      second.emit('mouse_move', { dx: 0, dy: 1 });
      await pointerAt(at.x, at.y + 1);
      assert.equal((await status()).connected, true);
    });

    await t.test('the phone page works in a phone browser, and the desktop page switches it off', async () => {
      const profile = mkdtempSync(join(tmpdir(), 'orbelo-remote-chromium-'));
      const browser = await launchChromiumBrowser();
      cleanups.unshift(() => browser.close());
      const problems = [];
      const watch = (page) => {
        page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
        page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
        page.setDefaultTimeout(WAIT_MS);
      };
      const handset = await browser.newContext({ hasTouch: true, isMobile: true, viewport: { width: 390, height: 780 } });
      const mobile = await handset.newPage();
      watch(mobile);
      await mobile.goto(s.url);
      await mobile.waitForFunction(() => document.getElementById('link-state').textContent === 'Connecté');
      await got(second, 'replaced');
      // The screen view, then a tap on its centre.
      await mobile.click('#tab-screen');
      await mobile.click('#btn-stream');
      await mobile.waitForFunction(() => document.getElementById('screen').width === 640);
      const box = await mobile.locator('#screen').boundingBox();
      await mobile.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await until('the tap from the screen view', () => {
        const p = pointer();
        return Math.abs(p.x - screen.width / 2) <= 3 && Math.abs(p.y - screen.height / 2) <= 3;
      });
      await mobile.click('#btn-stream');
      // The agents read with the pairing token; one panel shows at a time.
      await mobile.click('#tab-agents');
      await mobile.waitForSelector('#agent-list button[data-agent="dictee"]');
      for (const other of ['#panel-pad', '#panel-keys', '#panel-screen']) assert.equal(await mobile.isVisible(other), false, other);
      // Text typed on the phone lands in the focused window.
      await window.command('focus');
      await window.command('set ""');
      await mobile.click('#tab-keys');
      await mobile.fill('#paste-text', 'Envoyé du téléphone');
      await mobile.click('#btn-paste');
      assert.equal(await until('the phone paste', async () => { const w = await window.text(); return w.length ? w : null; }), 'Envoyé du téléphone');

      const desk = await (await browser.newContext()).newPage();
      watch(desk);
      await desk.goto(`http://localhost:${app.port}/?token=${app.token}`);
      await desk.goto(`http://localhost:${app.port}/v3/telecommande`);
      await desk.waitForFunction(() => document.getElementById('tc-phone').textContent === 'Connecté');
      // The choices shown are the ones in force, whoever made them.
      await app.call('POST', '/api/telecommande/mic-mode', { mode: 'corrected' });
      await desk.waitForFunction(() => document.getElementById('tc-mic').value === 'corrected');
      await desk.waitForFunction(() => { const img = document.getElementById('tc-qr'); return img.complete && img.naturalWidth > 0; });
      assert.equal(await desk.textContent('#tc-url'), s.url);
      await desk.click('#btn-toggle');
      await desk.waitForFunction(() => document.getElementById('tc-state').textContent === 'Désactivée');
      await mobile.waitForURL(/\/connect\?reason=disabled$/);
      assert.match(await mobile.textContent('#reason'), /désactivée/);
      assert.deepEqual(problems, []);
    });

    await t.test('switched off, the token opens nothing and never reached the logs', async () => {
      assert.equal((await status()).enabled, false);
      const late = phone(app.port, { token: s.token });
      assert.deepEqual((await got(late, 'connect_error')).data, { reason: 'disabled' });
      assert.equal((await fetch(`http://${LAN}:${app.port}/api/agents?token=${s.token}`)).status, 403);
      const page = await fetch(s.url, { redirect: 'manual' });
      assert.equal(page.headers.get('location'), '/connect?reason=disabled');
      const logs = (await app.call('GET', '/api/logs')).text;
      for (const token of tokens) {
        assert.equal(app.output.includes(token), false, 'token in the output');
        assert.equal(logs.includes(token), false, 'token in the log ring');
      }
    });

    for (const p of [first, second]) p.close();

    await t.test('with cloudflared the QR code leads through the tunnel; a black screen ends the stream', async () => {
      const x = await startBlackXvfb();
      cleanups.unshift(() => x.stop());
      const dir = join(root, 'tunnel');
      const bin = fakeCloudflared(dir, `echo "INF +----+" >&2; echo "INF |  ${TUNNEL}  |" >&2`);
      cleanups.unshift(() => { try { process.kill(Number(readFileSync(join(dir, 'cloudflared.pid'), 'utf8')), 'SIGKILL'); } catch { /* gone */ } });
      const other = await startOrbelo(root, 'data2', env({ DISPLAY: x.display, PATH: `${bin}:${process.env.PATH}` }));
      cleanups.unshift(() => other.stop());
      assert.deepEqual((await other.call('POST', '/api/telecommande/toggle')).body, { enabled: true, tunnel: true });
      const st = (await other.call('GET', '/api/telecommande/status')).body;
      assert.equal(st.url, `${TUNNEL}/trackpad?token=${st.token}`);
      const png = Buffer.from(await (await fetch(`${other.base}/api/telecommande/qr.png`, { headers: { 'X-Orbelo-Token': other.token } })).arrayBuffer());
      assert.equal(zbar(png, root), st.url);
      const host = new URL(TUNNEL).host;
      assert.equal(await viaHost(other.port, host, `/trackpad?token=${st.token}`), 200);
      assert.equal(await viaHost(other.port, 'evil.example', `/trackpad?token=${st.token}`), 403);
      assert.equal(await viaHost(other.port, host, '/api/status'), 403);

      const viewer = phone(other.port, { token: st.token });
      cleanups.unshift(() => viewer.close());
      await got(viewer, 'connected');
      viewer.emit('start_stream');
      assert.deepEqual((await got(viewer, 'stream_error')).data, { reason: 'permission' });
      assert.equal(viewer.seen.filter((e) => e.event === 'screen_frame').length, 0);

      const pid = Number(readFileSync(join(dir, 'cloudflared.pid'), 'utf8'));
      assert.deepEqual((await other.call('POST', '/api/telecommande/toggle')).body, { enabled: false, tunnel: false });
      await until('the tunnel to end', () => { try { process.kill(pid, 0); return false; } catch { return true; } });
    });
  } finally {
    for (const c of cleanups) {
      try { await c(); } catch { /* best effort */ }
    }
  }
});
