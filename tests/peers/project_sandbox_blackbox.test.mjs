// Project scripts in their sandbox, run by the real program (local mode) with real python3 and
// bubblewrap, as a hostile script would try: seven kinds of children end with the run however
// the script's own process ends (returned, os._exit, segmentation fault, processor-time limit,
// time-out while ignoring SIGTERM), and with the program killed during a run; the script cannot
// open the data directory's .env and .orbelo_csrf, another project's folder, nor the program's
// /proc entries; keys exported in the shell that started the program do not reach it without
// consent; the project secret routes never change the program's keys; run records are listed
// and bounded by their created_at, not their file times.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';

const KEY = 'test-mistral-key-0123456789';
const SHELL_KEYS = { OPENAI_API_KEY: 'sk-openai-shell-0123456789', ANTHROPIC_API_KEY: 'sk-ant-shell-0123456789' };
const OLD_PROJECT = '5e0c1d2b-3a4f-4b6c-8d7e-9f0a1b2c3d4e';
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function events(response) {
  const text = await response.text();
  return text.split('\n\n').filter((c) => c.startsWith('data: ')).map((c) => JSON.parse(c.slice(6)));
}

// The processes holding `marker` among their arguments, zombies left out.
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

async function noneLeft(marker) {
  const bound = Date.now() + 20000;
  while (aliveWith(marker).length && Date.now() < bound) await pause(20);
  return aliveWith(marker);
}

async function project(app, name) {
  const made = await app.call('POST', '/api/miniapp/projects', { name, description: '' });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  return made.body.project.id;
}

async function upload(app, id, source, grant = false) {
  const r = await app.call('POST', `/api/miniapp/projects/${id}/script`, { source, grant_llm_access: grant, acknowledge_risk: true });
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
  return (await app.call('GET', `/api/miniapp/projects/${id}`)).body.runs[0];
}

// Seven kinds of children, each a "sleep <marker>", then `ending`.
const children = (ending) => `import ctypes, json, os, signal, subprocess, time

def run(inputs):
    m = inputs["marker"]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.Popen(["sleep", m], **quiet)
    subprocess.Popen(["sh", "-c", 'exec sleep "$0" >"$1" 2>&1', m, inputs["log"]])
    subprocess.Popen(["sleep", m], start_new_session=True, **quiet)
    subprocess.run(["sh", "-c", 'sleep "$0" >/dev/null 2>&1 &', m])
    subprocess.Popen(["sleep", m])
    subprocess.Popen(["sh", "-c", 'trap "" TERM; exec sleep "$0"', m], **quiet)
    subprocess.run(["setsid", "-f", "sleep", m], **quiet)
    deadline = time.time() + 30
    while time.time() < deadline:
        seen = subprocess.run(["pgrep", "-c", "-f", "^sleep " + m], capture_output=True, text=True)
        if seen.stdout.strip() == "7":
            break
        time.sleep(0.01)
    with open(inputs["started"] + ".tmp", "w") as f:
        f.write("7")
    os.rename(inputs["started"] + ".tmp", inputs["started"])
${ending}`;

const PROBE = `import os

def readable(p):
    try:
        with open(p, "rb") as f:
            f.read(1)
        return True
    except OSError:
        return False

def run(inputs):
    own = os.path.dirname(os.path.abspath(__file__))
    data = os.path.dirname(os.path.dirname(own))
    seen = {"env": readable(os.path.join(data, ".env")),
            "csrf": readable(os.path.join(data, ".orbelo_csrf")),
            "port": readable(os.path.join(data, ".orbelo_port")),
            "other": readable(os.path.join(data, "projects", inputs["other"], "meta.json")),
            "own": readable(__file__)}
    leads = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if b"ORBELO_DATA_DIR=" in f.read():
                    leads.append("environ " + pid)
        except OSError:
            pass
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if target.startswith(data) and not target.startswith(own):
                    leads.append("fd " + target)
        except OSError:
            pass
    shell = sorted(k for k, v in os.environ.items() if v.startswith("sk-openai-shell") or v.startswith("sk-ant-shell"))
    return {"report": "vu", "seen": seen, "leads": leads, "shell": shell}
`;

// 250 records whose file times run backwards: the newest by created_at is the oldest file.
function oldRuns(data) {
  const folder = join(data, 'projects', OLD_PROJECT);
  mkdirSync(join(folder, 'runs'), { recursive: true });
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: OLD_PROJECT, name: 'Ancien', updated_at: '2030-01-01T00:00:00+00:00' }));
  const now = Date.now() / 1000;
  for (let i = 0; i < 250; i += 1) {
    const id = `run-${String(i).padStart(3, '0')}`;
    const at = `2030-01-01T${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:00+00:00`;
    const file = join(folder, 'runs', `${id}.json`);
    writeFileSync(file, JSON.stringify({ id, project_id: OLD_PROJECT, inputs: {}, result: {}, ok: true, created_at: at }, null, 2));
    utimesSync(file, now - i * 60, now - i * 60);
  }
  return folder;
}

test('project scripts are held by their sandbox', async (t) => {
  if (!requirePrerequisite(t, spawnSync('python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
  const bwrap = spawnSync('bwrap', ['--unshare-pid', '--die-with-parent', '--bind', '/', '/', '--dev', '/dev',
    '--proc', '/proc', 'true']).status === 0;
  if (!requirePrerequisite(t, bwrap, 'bubblewrap unusable here')) return;
  if (!requirePrerequisite(t, spawnSync('setsid', ['--version']).status === 0, 'setsid absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-sandbox-'));
  const mistral = await startFake('mistral');
  const data = join(root, 'data');
  mkdirSync(data, { recursive: true });
  const old = oldRuns(data);
  let app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, ...SHELL_KEYS }, {
    files: {
      '.env': `MISTRAL_API_KEY=${KEY}\nGLADIA_API_KEY=gladia-key-0123456789\n`,
      'settings.yaml': 'miniapp:\n  run_timeout_s: 10\n  max_cpu_s: 2\n',
    },
  });
  let round = 0;
  const marker = () => `303.${process.pid}${round += 1}`;
  try {
    // However the script's own process ends, none of its seven children is left.
    const tree = await project(app, 'Enfants');
    const endings = [
      { name: 'return', code: '    return {"report": "fini"}\n', error: null },
      { name: 'os._exit', code: '    print(json.dumps({"report": "fini"}), flush=True)\n    os._exit(0)\n', error: null },
      { name: 'segfault', code: '    ctypes.string_at(0)\n', error: /^script interrompu : erreur de segmentation \(signal 11\)/ },
      { name: 'cpu', code: '    while True:\n        pass\n', error: /^script interrompu : limite de temps processeur atteinte \(2 s\)/ },
      { name: 'timeout', code: '    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n    time.sleep(300)\n', error: /^timeout$/ },
    ];
    for (const e of endings) {
      await upload(app, tree, children(e.code));
      const m = marker();
      const started = join(root, `started-${round}`);
      await events(await run(app, tree, { marker: m, log: join(root, 'child.log'), started }));
      assert.equal(existsSync(started), true, e.name);
      const record = await lastRun(app, tree);
      if (e.error) assert.match(record.result.error ?? '', e.error, `${e.name}: ${JSON.stringify(record)}`);
      else assert.equal(record.result.report, 'fini', `${e.name}: ${JSON.stringify(record)}`);
      assert.deepEqual(await noneLeft(m), [], e.name);
    }

    // The data directory and the program stay out of the script's reach; the keys the shell
    // exported do not come without consent.
    const other = await project(app, 'Autre');
    const probe = await project(app, 'Sonde');
    await upload(app, probe, `# /// script\n# [tool.orbelo]\n# secrets = ["openai", "anthropic"]\n# ///\n${PROBE}`);
    await events(await run(app, probe, { other }));
    const seen = await lastRun(app, probe);
    assert.equal(seen.ok, true, JSON.stringify(seen));
    assert.deepEqual(seen.result.seen, { env: false, csrf: false, port: false, other: false, own: true });
    assert.deepEqual(seen.result.leads, []);
    assert.deepEqual(seen.result.shell, []);
    const rows = (await app.call('GET', `/api/miniapp/projects/${probe}/secrets`)).body.secrets;
    assert.deepEqual(rows.map((r) => [r.id, r.configured]), [['openai', false], ['anthropic', false]]);

    // The project secret routes leave the program's keys as they are, in every spelling.
    const keys = await project(app, 'Clés');
    await upload(app, keys, '# /// script\n# [tool.orbelo]\n# secrets = ["mistral", "Mistral", " mistral", "MISTRAL", "mistral-", "gladia"]\n# ///\ndef run(inputs):\n    return {}\n');
    const listed = (await app.call('GET', `/api/miniapp/projects/${keys}/secrets`)).body.secrets;
    assert.deepEqual(listed.map((r) => r.id), ['mistral', 'gladia']);
    assert.equal(listed[0].reserved, 'Clé réservée à Orbelo : réglez-la dans Réglages › Clés API');
    for (const spelling of ['mistral', 'Mistral', ' mistral', 'MISTRAL', 'mistral-', 'gladia']) {
      const removed = await app.call('DELETE', `/api/miniapp/projects/${keys}/secrets/${encodeURIComponent(spelling)}`);
      assert.equal(removed.status, 400, spelling);
      const saved = await app.call('POST', `/api/miniapp/projects/${keys}/secrets`, { id: spelling, value: 'sk-remplacee-0123456789' });
      assert.equal(saved.status, 400, spelling);
      assert.equal(saved.body.error, 'Clé réservée à Orbelo : réglez-la dans Réglages › Clés API');
    }
    const envText = readFileSync(join(app.data, '.env'), 'utf8');
    assert.match(envText, new RegExp(`^MISTRAL_API_KEY=${KEY}$`, 'm'));
    assert.match(envText, /^GLADIA_API_KEY=gladia-key-0123456789$/m);

    // Run records by their created_at: the newest listed first, the newest 200 kept.
    const detail = await app.call('GET', `/api/miniapp/projects/${OLD_PROJECT}`);
    assert.equal(detail.status, 200);
    assert.deepEqual(detail.body.runs.slice(0, 2).map((r) => r.id), ['run-249', 'run-248']);
    const kept = readdirSync(join(old, 'runs')).filter((n) => n.endsWith('.json'));
    assert.equal(kept.length, 200);
    assert.equal(kept.includes('run-249.json'), true);
    assert.equal(kept.includes('run-049.json'), false);

    // The program killed during a run takes the script's tree with it.
    await upload(app, tree, children('    time.sleep(300)\n'));
    const m = marker();
    const started = join(root, `started-${round}`);
    const pending = run(app, tree, { marker: m, log: join(root, 'child.log'), started }).then((r) => r.text()).catch(() => '');
    const bound = Date.now() + 30000;
    while (!existsSync(started) && Date.now() < bound) await pause(20);
    assert.equal(aliveWith(m).length, 7);
    app.proc.kill('SIGKILL');
    await app.exited;
    await pending;
    app = null;
    assert.deepEqual(await noneLeft(m), []);
  } finally {
    if (app) await app.stop();
    await mistral.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
