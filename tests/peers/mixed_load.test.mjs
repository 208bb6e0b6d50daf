// Keep-alive clients mixing the program's routes (plain, streamed, file and page answers,
// errors, refusals, Socket.IO's handshake, a target naming another server) beside connections
// that take a worker and stay silent, so that together they outnumber the server's workers and
// it has to make room: every request is answered, and a connection the server ends was told
// so in its last answer. A short run; bench/api/mixed_load.mjs runs it long.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROUTES, SERVER_WORKERS, mixedLoad } from './mixed_load.mjs';
import { startOrbelo } from './orbelo_app.mjs';

const CLIENTS = 50;
const SECONDS = 4;

test('mixed load beyond the workers: every request answered, every end announced', async () => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-mixed-'));
  const app = await startOrbelo(root);
  try {
    const r = await mixedLoad({ port: app.port, token: app.token, clients: CLIENTS, seconds: SECONDS,
      holders: SERVER_WORKERS });
    assert.deepEqual(r.lost, [], 'requests lost');
    assert.deepEqual(r.unannounced, [], 'connections ended after an answer that did not say so');
    assert.deepEqual(r.unexpected, [], 'answers of an unexpected status');
    for (const route of ROUTES) assert.ok(r.byRoute[route.name], `${route.name}: never answered`);
    assert.equal((await app.call('GET', '/api/status')).status, 200);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
