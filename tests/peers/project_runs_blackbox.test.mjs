// Project scripts run by the real program (local mode) with real python3, from the project
// routes: a script replaced by another of the same size within the same second (or with the
// same time, beside a stale bytecode cache of the old one) runs its new bytes; every process a
// script leaves behind ends with its run, which answers as soon as the script returned even
// while a child holds its output open, and with the program when it stops during a run; a
// script that declares the model provider's key as its secret sees it only with model access
// the user granted, and the page says so in its secret row; a run past its time-out is told
// in French.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { chromiumInstalled, launchChromium } from './browser.mjs';

const KEY = 'test-mistral-key-0123456789';
// Long enough that a run waiting for its children's end of the output would show as a
// time-out, short enough to end the check.
const RUN_TIMEOUT_S = 60;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Server-sent events of a streamed run, parsed.
async function events(response) {
  const text = await response.text();
  return text.split('\n\n').filter((c) => c.startsWith('data: ')).map((c) => JSON.parse(c.slice(6)));
}

// The processes started by a script ("sleep <marker>") still there, zombies left out: they are
// told by their arguments, their ids being those of the script's own namespace.
function aliveWith(marker) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(marker)) continue;
      if (!/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))) out.push(Number(pid));
    } catch { /* gone meanwhile */ }
  }
  return out;
}

async function project(app, name) {
  const made = await app.call('POST', '/api/miniapp/projects', { name, description: '' });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  return made.body.project.id;
}

async function upload(app, id, source, grant = false) {
  const r = await app.call('POST', `/api/miniapp/projects/${id}/script`, { source, grant_llm_access: grant });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
}

function run(app, id, inputs = {}) {
  return fetch(`${app.base}/api/miniapp/projects/${id}/run`, {
    method: 'POST', headers: { 'X-Orbelo-Token': app.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ inputs }),
  });
}

async function lastRun(app, id) {
  const detail = await app.call('GET', `/api/miniapp/projects/${id}`);
  return detail.body.runs[0];
}

// Same length whatever the word (five letters each).
const versioned = (word) => `def describe():
    return {"title": "${word}", "form": []}

def run(inputs):
    return {"report": "${word}", "version": "${word}"}
`;

const CHILDREN = `import subprocess

def run(inputs):
    m = inputs["marker"]
    kept = subprocess.Popen(["sleep", m])
    redirected = subprocess.Popen(["sleep", m], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = subprocess.Popen(["sleep", m], start_new_session=True, stdout=subprocess.DEVNULL)
    return {"report": "lancés", "started": 3}
`;

const LINGERS = `import os, subprocess, time

def run(inputs):
    child = subprocess.Popen(["sleep", inputs["marker"]], start_new_session=True, stdout=subprocess.DEVNULL)
    with open(inputs["pid_file"] + ".tmp", "w") as f:
        f.write(str(child.pid))
    os.rename(inputs["pid_file"] + ".tmp", inputs["pid_file"])
    time.sleep(300)
    return {}
`;

const SLOW = `import time

def describe():
    return {"title": "Lent", "form": []}

def run(inputs):
    time.sleep(30)
    return {}
`;

const keyScript = (head, secret = 'mistral') => `# /// script
# [tool.orbelo]
${head}# secrets = ["${secret}"]
# ///
import os

def run(inputs):
    seen = sorted(k for k, v in os.environ.items() if inputs["probe"] in v)
    return {"report": "vu", "seen": seen, "data_dir": "ORBELO_DATA_DIR" in os.environ}
`;

test('project scripts run what was stored, end with their run and keep the user\'s keys', async (t) => {
  if (!requirePrerequisite(t, spawnSync('python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-projruns-'));
  // The model API answers the explanation at each upload at once.
  const mistral = await startFake('mistral');
  let app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY },
    { files: { 'settings.yaml': `miniapp:\n  run_timeout_s: ${RUN_TIMEOUT_S}\n` } });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-projruns-profile-'));
  let context = null;
  try {
    // Replaced by a script of the same size: the new one is described and run. Uploads come
    // back to back (how many fall in one second depends on the machine's speed); then a stale
    // bytecode cache of the old script is put where the interpreter would look for it, and the
    // new file is given the old one's time, which such a cache cannot tell apart.
    const id = await project(app, 'Versions');
    const folder = join(app.data, 'projects', id);
    const script = join(folder, 'script.py');
    const words = [['Alpha', 'Bravo'], ['Delta', 'Gamma'], ['Kappa', 'Sigma']];
    let sameSecond = 0;
    for (const [first, second] of words) {
      await upload(app, id, versioned(first));
      const before = statSync(script).mtimeMs;
      await upload(app, id, versioned(second));
      if (Math.floor(statSync(script).mtimeMs / 1000) === Math.floor(before / 1000)) sameSecond += 1;
      const detail = await app.call('GET', `/api/miniapp/projects/${id}`);
      assert.equal(detail.body.describe.title, second);
      const streamed = await events(await run(app, id));
      assert.equal(streamed.at(-1).type, 'done', JSON.stringify(streamed));
      assert.equal((await lastRun(app, id)).result.version, second);
    }
    t.diagnostic(`uploads in the same second: ${sameSecond} of ${words.length}`);
    assert.equal(existsSync(join(folder, '__pycache__')), false);
    await upload(app, id, versioned('Omega'));
    const stamp = Math.floor(Date.now() / 1000) - 60;
    utimesSync(script, stamp, stamp);
    const compiled = spawnSync('python3', ['-c', 'import py_compile, sys; py_compile.compile(sys.argv[1])', script]);
    assert.equal(compiled.status, 0, String(compiled.stderr));
    const cached = readdirSync(join(folder, '__pycache__'));
    assert.equal(cached.length, 1);
    await upload(app, id, versioned('Theta'));
    utimesSync(script, stamp, stamp);
    assert.equal((await events(await run(app, id))).at(-1).type, 'done');
    assert.equal((await lastRun(app, id)).result.version, 'Theta');
    assert.deepEqual(readdirSync(join(folder, '__pycache__')), cached);
    // Three children left behind, one holding the script's output: the run answers done, and
    // none of them is left.
    const tree = await project(app, 'Enfants');
    await upload(app, tree, CHILDREN);
    const marker = `303.${process.pid}1`;
    const streamed = await events(await run(app, tree, { marker }));
    assert.deepEqual(streamed.filter((e) => e.type === 'error'), []);
    assert.equal(streamed.at(-1).type, 'done', JSON.stringify(streamed));
    const record = await lastRun(app, tree);
    assert.equal(record.ok, true, JSON.stringify(record));
    assert.equal(record.result.started, 3);
    assert.deepEqual(aliveWith(marker), []);

    // The provider's key: never without the model access the user granted.
    const keys = await project(app, 'Clés');
    const cases = [
      { head: '', grant: false, seen: false },
      { head: '', grant: true, seen: false },
      { head: '# llm_access = true\n', grant: false, seen: false },
      { head: '# llm_access = true\n', grant: true, seen: true },
      // Other spellings whose variable is the provider's are the same key.
      { head: '', grant: false, seen: false, secret: 'Mistral' },
      { head: '# llm_access = true\n', grant: false, seen: false, secret: 'MISTRAL' },
    ];
    for (const c of cases) {
      await upload(app, keys, keyScript(c.head, c.secret), c.grant);
      await events(await run(app, keys, { probe: KEY }));
      const r = await lastRun(app, keys);
      assert.equal(r.ok, true, JSON.stringify(r));
      const label = JSON.stringify(c);
      assert.deepEqual(r.result.seen.length > 0, c.seen, `${label}: ${r.result.seen}`);
      assert.equal(r.result.data_dir, false, label);
      const secrets = await app.call('GET', `/api/miniapp/projects/${keys}/secrets`);
      assert.equal(secrets.body.secrets[0].usable, c.seen, label);
      assert.equal(secrets.text.includes(KEY), false);
    }
    // The page's row for a script without that access says the key is not handed over.
    await t.test('the secret row on the page', async (st) => {
      if (!requirePrerequisite(st, chromiumInstalled(), 'chromium not installed')) return;
      await upload(app, keys, keyScript(''));
      context = await launchChromium(profile);
      const page = context.pages()[0] || await context.newPage();
      page.setDefaultTimeout(20000);
      await page.goto(`${app.base}/?token=${app.token}`);
      await page.goto(`${app.base}/v3/projects?id=${keys}`);
      await page.waitForSelector('#secrets-box:not([hidden]) #secrets li');
      const row = await page.textContent('#secrets li');
      assert.match(row, /non transmise/);
      assert.doesNotMatch(row, /transmise au script/);
      assert.equal(row.includes(KEY), false);

      // A run past its time-out is told in French, in the live view and in the history.
      const slow = await project(app, 'Lent');
      await upload(app, slow, SLOW);
      writeFileSync(join(app.data, 'settings.yaml'), 'miniapp:\n  run_timeout_s: 2\n');
      try {
        await page.goto(`${app.base}/v3/projects?id=${slow}`);
        await page.waitForSelector('#run-box:not([hidden]) #run-start');
        await page.click('#run-start');
        await page.waitForFunction(() => document.getElementById('run-error').textContent !== '');
        assert.match(await page.textContent('#run-error'), /n'a pas terminé dans le temps imparti/);
        await page.waitForFunction(() => document.getElementById('run-progress-label').textContent === 'Échec');
        await page.waitForFunction(() => /temps imparti/.test(document.getElementById('runs').textContent));
        assert.doesNotMatch(await page.textContent('#runs'), /timeout/);
      } finally {
        writeFileSync(join(app.data, 'settings.yaml'), `miniapp:\n  run_timeout_s: ${RUN_TIMEOUT_S}\n`);
      }
    });

    // The program stopping during a run ends the script's tree with it.
    const stopping = await project(app, 'Arrêt');
    await upload(app, stopping, LINGERS);
    const pidFile = join(root, 'lingering.pid');
    const lingering = `303.${process.pid}2`;
    const pending = run(app, stopping, { pid_file: pidFile, marker: lingering }).then((r) => r.text()).catch(() => '');
    const deadline = Date.now() + 30000;
    while (!existsSync(pidFile) && Date.now() < deadline) await pause(20);
    assert.ok(Number(readFileSync(pidFile, 'utf8')) > 0);
    assert.equal(aliveWith(lingering).length, 1);
    await app.stop();
    app = null;
    await pending;
    const gone = Date.now() + 10000;
    while (aliveWith(lingering).length && Date.now() < gone) await pause(20);
    assert.deepEqual(aliveWith(lingering), []);
  } finally {
    if (context) await context.close();
    if (app) await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
