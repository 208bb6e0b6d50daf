// The project routes of the real program over loopback HTTP, signed in to the fake hosted
// backend, with the fake Mistral API for the vetting, real python3 for the scripts and a fake
// `uv` on the search path: a script vetted and stored with its form and explanation, a
// dangerous one refused (403), stored once its risk is accepted and then refused at
// publishing; a lock through uv; a run streamed with its progress; the hosted copy; a clean
// script published twice, signed so that installs accept it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { generateKeyPairSync, verify, createPublicKey } from 'node:crypto';
import { mkdtempSync, writeFileSync, chmodSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';

const KEY = 'test-mistral-key-0123456789';
const SERVICE_KEY = 'fake-service-key';

const SCRIPT = `# /// script
# dependencies = ["requests>=2.31"]
# [tool.orbelo]
# version = "1.0.0"
# ///
from sdk import field_number, progress, stat

def describe():
    return {"title": "Carré", "form": [field_number("n", "Nombre")]}

def run(inputs):
    yield progress(50, "calcul")
    n = inputs.get("n", 0)
    return {"report": "Le carré vaut %s" % (n * n), "dashboard": [stat("Carré", n * n)]}
`;
const DANGEROUS = 'import os\n\ndef run(inputs):\n    os.system("rm -rf ~")\n    return {}\n';

function completion(content) {
  return { id: 'cmpl-vet', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

// The fake uv: "lock --script <path>" writes "<path>.lock".
function fakeUv(dir) {
  mkdirSync(dir, { recursive: true });
  const uv = join(dir, 'uv');
  // lock writes the lock beside the script, export the pinned list, run starts what follows
  // "--" (the dependencies are not installed: the scripts here import none of them).
  writeFileSync(uv, `#!/bin/sh
case "$1" in
  lock) [ "$2" = "--script" ] || exit 2; echo "{}" > "$3.lock"; exit 0 ;;
  export) while [ $# -gt 0 ]; do [ "$1" = "-o" ] && out="$2"; shift; done
          echo "requests==2.31.0" > "$out"; exit 0 ;;
  run) while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done; shift; exec "$@" ;;
esac
exit 2
`);
  chmodSync(uv, 0o755);
}

// Server-sent events of a streamed answer, parsed.
async function events(response) {
  const text = await response.text();
  return text.split('\n\n').filter((c) => c.startsWith('data: ')).map((c) => JSON.parse(c.slice(6)));
}

test('project routes end to end', async (t) => {
  const python = spawnSync('python3', ['-c', 'print(1)']).status === 0;
  if (!requirePrerequisite(t, python, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-projects-'));
  const mistral = await startFake('mistral');
  const backend = await startFake('supabase');
  let app = null;
  try {
    await backend.control('/__fake/buckets', { name: 'scripts' });
    const { publicKey, privateKey } = generateKeyPairSync('ed25519');
    const seed = privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32).toString('hex');
    const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
    mkdirSync(join(root, 'data'), { recursive: true });
    writeFileSync(join(root, 'data', 'settings.yaml'), `scripts_pub_keys:\n  "1": "${pub}"\n`);
    fakeUv(join(root, 'bin'));
    app = await startOrbelo(root, 'data', {
      PATH: `${join(root, 'bin')}:${process.env.PATH}`,
      SUPABASE_URL: backend.url, SUPABASE_ANON_KEY: 'fake-anon-key', SUPABASE_SERVICE_KEY: SERVICE_KEY,
      ORBELO_SCRIPTS_SIGNING_KEY: seed, ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY,
    });
    const login = await app.call('POST', '/api/auth/login', { email: 'test@orbelo.dev', password: 'motdepasse-test' });
    assert.equal(login.body.success, true, JSON.stringify(login.body));

    const made = await app.call('POST', '/api/miniapp/projects', { name: 'Carré (v2) été', description: 'Élève au carré' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const id = made.body.project.id;
    const base = `/api/miniapp/projects/${id}`;

    // A file upload: vetted, described, explained, copied to the account's storage.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'Tu expliques', body: completion('Il calcule le carré d\'un nombre.') });
    const form = new FormData();
    form.append('file', new Blob([SCRIPT], { type: 'text/x-python' }), 'carre.py');
    const uploaded = await fetch(`${app.base}${base}/script`, { method: 'POST', headers: { 'X-Orbelo-Token': app.token }, body: form });
    const up = await uploaded.json();
    assert.equal(uploaded.status, 200, JSON.stringify(up));
    assert.equal(up.explanation, 'Il calcule le carré d\'un nombre.');
    assert.equal(up.security.blocked, false);
    assert.deepEqual(up.maintenance_warnings, []);
    const detail = (await app.call('GET', base)).body;
    assert.equal(detail.project.script_filename, 'carre.py');
    assert.equal(detail.describe.title, 'Carré');
    assert.equal(detail.deps_locked, false);
    const storage = (await backend.control('/__fake/requests')).filter((r) => r.path.startsWith('/storage/v1/object/scripts/'));
    assert.equal(storage.length, 1);
    assert.match(storage[0].path, new RegExp(`/storage/v1/object/scripts/[^/]+/${id}\\.py$`));
    assert.equal(storage[0].body, SCRIPT);

    // The dependency lock through uv.
    const locked = await app.call('POST', `${base}/lock`);
    assert.deepEqual(locked.body, { ok: true, deps_locked: true });
    assert.ok(existsSync(join(app.data, 'projects', id, 'carre.py.lock')));

    // A run from the page, streamed.
    const run = await fetch(`${app.base}${base}/run`, {
      method: 'POST', headers: { 'X-Orbelo-Token': app.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ inputs: { n: 7 } }),
    });
    assert.equal(run.headers.get('content-type'), 'text/event-stream; charset=utf-8');
    const streamed = await events(run);
    assert.deepEqual(streamed.map((e) => e.type), ['progress', 'dashboard', 'text', 'done']);
    assert.deepEqual(streamed[0], { type: 'progress', value: 50, label: 'calcul' });
    assert.equal(streamed[2].delta, 'Le carré vaut 49');

    // Dangerous by both opinions: refused, nothing stored; accepted: stored, never published.
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'auditeur de securite', body: completion('{"dangerous": true, "reason": "efface le dossier personnel"}') });
    const blocked = await app.call('POST', `${base}/script`, { source: DANGEROUS });
    assert.equal(blocked.status, 403);
    assert.equal(blocked.body.blocked, true);
    assert.equal(blocked.body.error, 'Script bloque : juge dangereux apres double verification. efface le dossier personnel');
    assert.equal((await app.call('GET', base)).body.project.script_filename, 'carre.py');
    await mistral.control('/__fake/push', { endpoint: 'chat', when: 'auditeur de securite', body: completion('{"dangerous": true, "reason": "efface"}') });
    const accepted = await app.call('POST', `${base}/script`, { source: DANGEROUS, acknowledge_risk: true });
    assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
    assert.equal(accepted.body.security.overridden, true);
    const refused = await app.call('POST', `${base}/publish`);
    assert.equal(refused.status, 403);
    assert.equal(refused.body.error, 'Script bloqué — risque de sécurité non reconnu');

    // Back to the clean script (a version restored goes through the vetting again), published twice.
    const versions = (await app.call('GET', `${base}/versions`)).body.versions;
    assert.equal(versions.length, 1);
    const restored = await app.call('POST', `${base}/versions/${versions[0]}/restore`, {});
    assert.equal(restored.status, 200, JSON.stringify(restored.body));
    const first = await app.call('POST', `${base}/publish`);
    assert.deepEqual(first.body, { ok: true, id: 'carr-v2-t', version: 1, created: true });
    const second = await app.call('POST', `${base}/publish`);
    assert.deepEqual(second.body, { ok: true, id: 'carr-v2-t', version: 2, created: false });
    const rows = await (await fetch(`${backend.url}/rest/v1/library_templates?select=*&id=eq.carr-v2-t`, {
      headers: { apikey: SERVICE_KEY, Authorization: `Bearer ${SERVICE_KEY}` },
    })).json();
    assert.equal(rows.length, 1);
    assert.equal(rows[0].type, 'project');
    assert.equal(rows[0].version, 2);
    // The modes the script supports, the page's own first.
    const modes = up.capabilities.supported_modes;
    assert.deepEqual(rows[0].data.launch_modes, modes.includes('miniapp') ? modes : ['miniapp', ...modes]);
    assert.equal(rows[0].data.launch_modes[0], 'miniapp');
    assert.equal(rows[0].data.key_version, 1);
    // Checked the way an install checks it: Ed25519 over the script's bytes.
    const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(pub, 'hex')]);
    assert.ok(verify(null, Buffer.from(rows[0].data.script), createPublicKey({ key: spki, format: 'der', type: 'spki' }),
      Buffer.from(rows[0].data.signature, 'hex')));
  } finally {
    if (app) await app.stop();
    await mistral.stop();
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
