"""Starting the real program on a fresh data directory for the benches of this folder."""
import http.client
import os
import subprocess
import time

START_BOUND_S = 30.0


def start(exe, root, data, extra_env=None):
    """Starts `exe` headless on `data`; (process, port, token) once it answers."""
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "ORBELO_DATA_DIR": data,
           "ORBELO_HEADLESS": "1", "SUPABASE_URL": "", "SUPABASE_ANON_KEY": "",
           "ORBELO_MISTRAL_BASE_URL": "http://127.0.0.1:9", "ORBELO_RELEASE_BASE_URL": "http://127.0.0.1:9"}
    env.update(extra_env or {})
    proc = subprocess.Popen([exe], env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + START_BOUND_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("the program ended at start")
        try:
            port = int(open(os.path.join(data, ".orbelo_port")).read())
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/api/auth/status")
            ok = c.getresponse().status == 200
            c.close()
            if ok:
                return proc, port, open(os.path.join(data, ".orbelo_csrf")).read().strip()
        except (OSError, ValueError, http.client.HTTPException):
            pass
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("the program did not start")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
