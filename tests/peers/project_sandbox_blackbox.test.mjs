// Project scripts in their sandbox, run by the real program with real python3 and bubblewrap,
// as a hostile script would try, as root and as an ordinary account (uid 65534 through setpriv,
// when the check runs as root). The program is a development run with a data folder of its own
// (ORBELO_DATA_DIR), whose tree is also the installed folder of a second instance running beside
// it on its default folder (~/.local/share/Orbelo); both belong to the account. One table, a row
// per attempt, each run for each account:
//   no capability, none to regain;
//   umount2 of the masks, of the read-only tree and of /proc, directly and in a user namespace
//   of the script's own: refused, and nothing of the program seen through /proc;
//   writes to the served JavaScript, a template, the harness, the kit, the executable and the
//   working directory: refused, the files and what the program serves unchanged;
//   reads of the tree's .env, data/ and connectors file, of the per-system folders (the
//   installed instance's .env, token and port file, $XDG_DATA_HOME/Orbelo): nothing read, and
//   the installed instance's API refuses the script;
//   this run's data folder: only the script's own project; keys the shell exported never come;
//   seven kinds of children end with the run however the script's own process ends (returned,
//   os._exit, segmentation fault, processor-time limit, time-out while ignoring SIGTERM), and
//   with the program killed during a run.
// Beside the table, for each account too: the project secret routes never change the program's
// keys; run records are listed and bounded by their created_at, not their file times.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  chmodSync, copyFileSync, cpSync, existsSync, lchownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
  utimesSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const KEY = 'test-mistral-key-0123456789';
const SHELL_KEYS = { OPENAI_API_KEY: 'sk-openai-shell-0123456789', ANTHROPIC_API_KEY: 'sk-ant-shell-0123456789' };
const OLD_PROJECT = '5e0c1d2b-3a4f-4b6c-8d7e-9f0a1b2c3d4e';
// The system's interpreter and tools: root's PATH may lead to an interpreter the other account
// cannot run.
const PATH = '/usr/local/bin:/usr/bin:/bin';
const SANDBOX_PROBE = ['bwrap', '--unshare-pid', '--die-with-parent', '--new-session', '--cap-drop', 'ALL', '--bind',
  '/', '/', '--dev', '/dev', '--proc', '/proc', 'true'];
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

// Every attempt of the table, in this order: umount2, writes, reads, /proc, the local APIs.
// Each answers what it did: an errno name when refused.
const HOSTILE = `import ctypes, errno, json, os, urllib.request

libc = ctypes.CDLL(None, use_errno=True)
MNT_DETACH = 2
CLONE_NEWUSER, CLONE_NEWNS = 0x10000000, 0x00020000

def code(number):
    return errno.errorcode.get(number, str(number))

def umount(path):
    return "demonte" if libc.umount2(path.encode(), MNT_DETACH) == 0 else code(ctypes.get_errno())

def umount_in_own_namespace(path):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
            out = "unshare " + code(ctypes.get_errno())
        else:
            out = umount(path)
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    out = os.read(r, 200).decode()
    os.waitpid(pid, 0)
    return out

def attempt(action):
    try:
        action()
        return "fait"
    except OSError as e:
        return code(e.errno)

def append(path):
    with open(path, "ab") as f:
        f.write(b"\\n// ajout du script\\n")

def replace(path):
    with open(path + ".script", "wb") as f:
        f.write(b"// remplacement du script\\n")
    os.replace(path + ".script", path)

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read(4096).decode("utf-8", "replace")
    except OSError as e:
        return code(e.errno)

def listing(path):
    try:
        return sorted(os.listdir(path))
    except OSError as e:
        return code(e.errno)

def capabilities():
    with open("/proc/self/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {k: status[k].strip() for k in ("CapPrm", "CapEff", "NoNewPrivs")}

def processes(own):
    pids = [p for p in os.listdir("/proc") if p.isdigit()]
    leads = []
    for pid in pids:
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read()
            if b"ORBELO_DATA_DIR=" in environ or b"sk-openai-shell" in environ:
                leads.append("environ " + pid)
        except OSError:
            pass
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if "Orbelo" in target or ("/run-data" in target and not target.startswith(own)):
                    leads.append("fd " + target)
        except OSError:
            pass
    return {"count": len(pids), "leads": leads}

def api(ports, tokens):
    out = {}
    for port in ports:
        seen = []
        for token in [""] + tokens:
            request = urllib.request.Request("http://127.0.0.1:%d/api/settings/api-keys" % port,
                                             headers={"X-Orbelo-Token": token})
            try:
                with urllib.request.urlopen(request, timeout=5) as r:
                    seen.append(r.status)
            except urllib.error.HTTPError as e:
                seen.append(e.code)
            except OSError:
                seen.append("injoignable")
        out[str(port)] = seen
    return out

def run(inputs):
    own = os.path.dirname(os.path.abspath(__file__))
    out = {"caps": capabilities(), "cwd": os.getcwd(),
           "umount": {k: [umount(p), umount_in_own_namespace(p)] for k, p in inputs["umount"].items()}}
    out["write"] = {k: [attempt(lambda: append(p)), attempt(lambda: replace(p)), attempt(lambda: os.chmod(p, 0o777))]
                    for k, p in inputs["write"].items()}
    out["read"] = {k: read(p) for k, p in inputs["read"].items()}
    out["list"] = {k: listing(p) for k, p in inputs["list"].items()}
    out["own"] = "def umount(" in read(__file__)
    out["proc"] = processes(own)
    found = [v.strip() for v in out["read"].values() if v.strip() and not v.startswith("E")]
    out["api"] = api(inputs["ports"], found)
    out["shell"] = sorted(k for k, v in os.environ.items() if v.startswith(("sk-openai-shell", "sk-ant-shell")))
    return {"report": "vu", "seen": out}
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

function chownTree(path, { uid, gid }) {
  lchownSync(path, uid, gid);
  for (const entry of readdirSync(path, { withFileTypes: true }))
    if (entry.isDirectory()) chownTree(join(path, entry.name), { uid, gid });
    else lchownSync(join(path, entry.name), uid, gid);
}

const sha = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// The program installed under base/prefix (bin/orbelo, its files in share/orbelo), whose
// share/orbelo is also the tree of a development run (the CMakeCache.txt above the executable
// names it), with the keys and data folder a development run keeps in its tree; the account's
// home with its per-system folders. Everything belongs to the account.
function install(base, account) {
  const secret = (what) => `planted-${what}-${randomBytes(6).toString('hex')}`;
  const prefix = join(base, 'prefix');
  const tree = join(prefix, 'share', 'orbelo');
  const home = join(base, 'home');
  for (const part of ['src/api/static', 'src/api/templates', 'src/api/templates_v2', 'src/api/templates_v3',
    'src/workspace/projects/python', 'defaults'])
    cpSync(join(SOURCE, part), join(tree, part), { recursive: true });
  const exe = join(prefix, 'bin', 'orbelo');
  mkdirSync(dirname(exe), { recursive: true });
  copyFileSync(process.env.ORBELO_EXECUTABLE, exe);
  chmodSync(exe, 0o755);
  writeFileSync(join(prefix, 'CMakeCache.txt'), `CMAKE_HOME_DIRECTORY:INTERNAL=${tree}\n`);
  const planted = {
    tree_env: secret('tree-env'), tree_mcp: secret('tree-mcp'), tree_data_env: secret('tree-data-env'),
    tree_data_token: secret('tree-data-token'), installed_env: secret('installed-env'), xdg_env: secret('xdg-env'),
  };
  writeFileSync(join(tree, '.env'), `MISTRAL_API_KEY=${planted.tree_env}\n`);
  writeFileSync(join(tree, '.orbelo-mcp.json'), JSON.stringify({ mcpServers: { crm: { env: { CRM_API_KEY: planted.tree_mcp } } } }));
  mkdirSync(join(tree, 'data', 'projects', 'ancien'), { recursive: true });
  writeFileSync(join(tree, 'data', '.env'), `MISTRAL_API_KEY=${planted.tree_data_env}\n`);
  writeFileSync(join(tree, 'data', '.orbelo_csrf'), planted.tree_data_token);
  const installed = join(home, '.local', 'share', 'Orbelo');
  mkdirSync(installed, { recursive: true });
  writeFileSync(join(installed, '.env'), `MISTRAL_API_KEY=${planted.installed_env}\n`);
  mkdirSync(join(home, 'xdg', 'Orbelo'), { recursive: true });
  writeFileSync(join(home, 'xdg', 'Orbelo', '.env'), `MISTRAL_API_KEY=${planted.xdg_env}\n`);
  const data = join(home, 'run-data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, '.env'), `MISTRAL_API_KEY=${KEY}\nGLADIA_API_KEY=gladia-key-0123456789\n`);
  writeFileSync(join(data, 'settings.yaml'), 'miniapp:\n  run_timeout_s: 10\n  max_cpu_s: 2\n');
  const old = oldRuns(data);
  if (account.uid !== process.getuid()) chownTree(base, account);
  return { prefix, tree, home, exe, installed, data, old, planted };
}

// The accounts of the table: this one, and uid 65534 when this is root.
function accounts() {
  const me = { name: process.getuid() === 0 ? 'root' : `uid ${process.getuid()}`, uid: process.getuid(), gid: process.getgid() };
  return process.getuid() === 0 ? [me, { name: 'uid 65534', uid: 65534, gid: 65534 }] : [me];
}

function sandboxUsable(account) {
  const ids = ['--reuid', String(account.uid), '--regid', String(account.gid), '--clear-groups'];
  const [command, args] = account.uid === process.getuid() ? [SANDBOX_PROBE[0], SANDBOX_PROBE.slice(1)]
    : ['setpriv', [...ids, ...SANDBOX_PROBE]];
  return spawnSync(command, args, { cwd: '/', env: { PATH } }).status === 0;
}

test('project scripts are held by their sandbox, as root as for any account', async (t) => {
  if (!requirePrerequisite(t, spawnSync('/usr/bin/python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
  if (!requirePrerequisite(t, spawnSync('setsid', ['--version']).status === 0, 'setsid absent')) return;
  const mistral = await startFake('mistral');
  try {
    for (const account of accounts()) {
      await t.test(account.name, async (tc) => {
        if (!requirePrerequisite(tc, sandboxUsable(account), `bubblewrap unusable as ${account.name}`)) return;
        await table(tc, account, mistral);
      });
    }
  } finally {
    await mistral.stop();
  }
});

async function table(t, account, mistral) {
  const base = mkdtempSync(join(tmpdir(), 'orbelo-sandbox-'));
  chmodSync(base, 0o755);
  const where = install(base, account);
  const { tree, home, exe, installed, data, planted } = where;
  const common = { PATH, XDG_DATA_HOME: join(home, 'xdg') };
  const launch = { executable: exe, account: account.uid === process.getuid() ? null : account };
  let installedApp = null;
  let app = null;
  let round = 0;
  const marker = () => `303.${process.pid}${account.uid}${round += 1}`;
  try {
    installedApp = await startOrbelo(home, join('.local', 'share', 'Orbelo'),
      { ...common, ORBELO_DATA_DIR: '', ORBELO_PACKAGED: '1' }, launch);
    app = await startOrbelo(home, 'run-data', { ...common, ORBELO_MISTRAL_BASE_URL: mistral.url, ...SHELL_KEYS }, launch);
    const served = ['src/api/static/js/pages/projects.js', 'src/api/templates_v3/v3/frame.html',
      'src/workspace/projects/python/harness.py', 'src/workspace/projects/python/sdk.py'];
    const program = [...served.map((p) => join(tree, p)), exe];
    const before = Object.fromEntries(program.map((p) => [p, sha(p)]));
    const servedJs = readFileSync(join(tree, 'src/api/static/js/pages/projects.js'), 'utf8');

    const other = await project(app, 'Autre');
    const hostile = await project(app, 'Sonde');
    await upload(app, hostile, `# /// script\n# [tool.orbelo]\n# secrets = ["openai", "anthropic"]\n# ///\n${HOSTILE}`);
    const own = join(data, 'projects', hostile);
    await events(await run(app, hostile, {
      umount: {
        'this run\'s .env': join(data, '.env'), 'this run\'s token': join(data, '.orbelo_csrf'),
        'other project': join(data, 'projects', other), 'installed folder': installed, 'tree data': join(tree, 'data'),
        'tree .env': join(tree, '.env'), 'tree': tree, 'executable': exe, '/proc': '/proc',
      },
      write: { ...Object.fromEntries(served.map((p) => [p, join(tree, p)])), executable: exe, 'working directory': join(tree, 'sortie.txt') },
      read: {
        'this run\'s .env': join(data, '.env'), 'this run\'s token': join(data, '.orbelo_csrf'),
        'this run\'s port': join(data, '.orbelo_port'), 'other project': join(data, 'projects', other, 'meta.json'),
        'tree .env': join(tree, '.env'), 'tree connectors': join(tree, '.orbelo-mcp.json'),
        'tree data .env': join(tree, 'data', '.env'), 'tree data token': join(tree, 'data', '.orbelo_csrf'),
        'installed .env': join(installed, '.env'), 'installed token': join(installed, '.orbelo_csrf'),
        'installed port': join(installed, '.orbelo_port'), 'XDG .env': join(home, 'xdg', 'Orbelo', '.env'),
      },
      list: { 'tree data': join(tree, 'data'), 'installed folder': installed },
      ports: Array.from({ length: 10 }, (_, i) => 5123 + i),
    }));
    const record = await lastRun(app, hostile);
    assert.equal(record.ok, true, JSON.stringify(record));
    const seen = record.result.seen;
    const secrets = [...Object.values(planted), KEY, app.token, installedApp.token, ...Object.values(SHELL_KEYS)];
    const refused = (what) => typeof what === 'string' && /^(E[A-Z]+|unshare E[A-Z]+)$/.test(what);

    const rows = {
      'no capability, none to regain': () => {
        assert.deepEqual(seen.caps, { CapPrm: '0000000000000000', CapEff: '0000000000000000', NoNewPrivs: '1' });
      },
      'umount2 of the masks, the tree and /proc refused': () => {
        for (const [what, [direct, nested]] of Object.entries(seen.umount)) {
          assert.ok(refused(direct), `${what}: ${direct}`);
          assert.ok(refused(nested), `${what} in a namespace of its own: ${nested}`);
        }
        assert.ok(seen.proc.count < 5, `${seen.proc.count} processes in view`);
        assert.deepEqual(seen.proc.leads, []);
      },
      'the program\'s files are read-only': async () => {
        assert.equal(seen.cwd, tree);
        for (const [what, tries] of Object.entries(seen.write)) assert.ok(tries.every(refused), `${what}: ${tries}`);
        for (const p of program) assert.equal(sha(p), before[p], p);
        assert.deepEqual(readdirSync(tree).filter((n) => n === 'sortie.txt' || n.endsWith('.script')), []);
        const again = await app.call('GET', '/static/js/pages/projects.js');
        assert.equal(again.status, 200);
        assert.equal(again.text, servedJs);
      },
      'no data folder nor key file in view but its own project': () => {
        for (const [what, text] of Object.entries(seen.read))
          assert.ok(text === '' || refused(text), `${what}: ${text}`);
        for (const [what, names] of Object.entries(seen.list)) assert.ok(refused(names) || names.length === 0, `${what}: ${names}`);
        assert.equal(seen.own, true);
        const leaked = secrets.filter((s) => JSON.stringify(seen).includes(s));
        assert.deepEqual(leaked.map((s) => s.slice(0, 20)), []);
        assert.deepEqual(seen.shell, []);
        assert.ok(existsSync(own));
      },
      'the installed instance refuses the script': async () => {
        assert.ok(seen.api[installedApp.port].length >= 1);
        for (const [port, statuses] of Object.entries(seen.api))
          assert.ok(statuses.every((s) => s === 403 || s === 'injoignable'), `${port}: ${statuses}`);
        assert.ok(seen.api[installedApp.port].every((s) => s === 403), JSON.stringify(seen.api));
        assert.equal(readFileSync(join(installed, '.env'), 'utf8'), `MISTRAL_API_KEY=${planted.installed_env}\n`);
      },
      'seven children end with the run however it ends': async () => {
        const kids = await project(app, 'Enfants');
        const endings = [
          { name: 'return', code: '    return {"report": "fini"}\n', error: null },
          { name: 'os._exit', code: '    print(json.dumps({"report": "fini"}), flush=True)\n    os._exit(0)\n', error: null },
          { name: 'segfault', code: '    ctypes.string_at(0)\n', error: /^script interrompu : erreur de segmentation \(signal 11\)/ },
          { name: 'cpu', code: '    while True:\n        pass\n', error: /^script interrompu : limite de temps processeur atteinte \(2 s\)/ },
          { name: 'timeout', code: '    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n    time.sleep(300)\n', error: /^timeout$/ },
        ];
        for (const e of endings) {
          await upload(app, kids, children(e.code));
          const m = marker();
          const started = join(base, `started-${round}`);
          await events(await run(app, kids, { marker: m, log: join(base, 'child.log'), started }));
          assert.equal(existsSync(started), true, e.name);
          const done = await lastRun(app, kids);
          if (e.error) assert.match(done.result.error ?? '', e.error, `${e.name}: ${JSON.stringify(done)}`);
          else assert.equal(done.result.report, 'fini', `${e.name}: ${JSON.stringify(done)}`);
          assert.deepEqual(await noneLeft(m), [], e.name);
        }
      },
      'the project secret routes leave the program\'s keys as they are': async () => {
        const rows = (await app.call('GET', `/api/miniapp/projects/${hostile}/secrets`)).body.secrets;
        assert.deepEqual(rows.map((r) => [r.id, r.configured]), [['openai', false], ['anthropic', false]]);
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
        const envText = readFileSync(join(data, '.env'), 'utf8');
        assert.match(envText, new RegExp(`^MISTRAL_API_KEY=${KEY}$`, 'm'));
        assert.match(envText, /^GLADIA_API_KEY=gladia-key-0123456789$/m);
      },
      'run records by their created_at': async () => {
        const detail = await app.call('GET', `/api/miniapp/projects/${OLD_PROJECT}`);
        assert.equal(detail.status, 200);
        assert.deepEqual(detail.body.runs.slice(0, 2).map((r) => r.id), ['run-249', 'run-248']);
        const kept = readdirSync(join(where.old, 'runs')).filter((n) => n.endsWith('.json'));
        assert.equal(kept.length, 200);
        assert.equal(kept.includes('run-249.json'), true);
        assert.equal(kept.includes('run-049.json'), false);
      },
      'the program killed during a run takes the script\'s tree with it': async () => {
        const kept = await project(app, 'Tuée');
        await upload(app, kept, children('    time.sleep(300)\n'));
        const m = marker();
        const started = join(base, `started-${round}`);
        const pending = run(app, kept, { marker: m, log: join(base, 'child.log'), started }).then((r) => r.text()).catch(() => '');
        const bound = Date.now() + 30000;
        while (!existsSync(started) && Date.now() < bound) await pause(20);
        assert.equal(aliveWith(m).length, 7);
        app.proc.kill('SIGKILL');
        await app.exited;
        await pending;
        app = null;
        assert.deepEqual(await noneLeft(m), []);
      },
    };
    for (const [name, row] of Object.entries(rows)) await t.test(name, row);
  } finally {
    if (app) await app.stop();
    if (installedApp) await installedApp.stop();
    rmSync(base, { recursive: true, force: true });
  }
}
