"""Runs one mode of a project script in this child process and answers on standard output.

Usage: harness.py <script_path> <describe|run|check> [--sig HEX] [--sig-key-version N]

The process first limits its own resources (address space, processor time, file size) from
the ORBELO_MINIAPP_RLIMIT_* variables, unless ORBELO_SCRIPT_TRUSTED is "1", then loads the
script as a fresh module and calls describe(), run(inputs) or check(). In mode "run" the
inputs come as JSON on standard input, and every progress event the script yields is written
at once as one JSON line; the answer is the last line. An error is the object {"__error__":
text} with exit code 1.

The script's bytes are compiled from the file at every load: no bytecode cache is read or
written for it. On Linux this process stays the supervisor of the script: it becomes the
subreaper of everything the script starts, runs the script in a forked child, and when that
child ends (or this process is asked to stop, or the runner goes away) it kills every process
left below it, wherever it moved (its own group, a session of its own, a double fork).
"""

import json
import os
import select
import signal
import sys
import time
import types
from collections.abc import Mapping

EVENT_KINDS = ("progress", "step", "log")
MODULE_NAME = "orbelo_miniapp_script"
MEBIBYTE = 1048576
PR_SET_CHILD_SUBREAPER = 36
# How long the supervisor waits for the processes it killed to be gone.
TREE_END_BOUND_S = 5.0
# The supervisor's longest sleep between looks at its child and its output.
SUPERVISE_SLICE_S = 1.0
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

sys.dont_write_bytecode = True

_out = sys.stdout


class HarnessError(Exception):
    """A failure of the script contract, reported with its French text."""


def write_line(obj, ascii_only=False):
    _out.write(json.dumps(obj, ensure_ascii=ascii_only) + "\n")
    _out.flush()


def fail(text):
    write_line({"__error__": text}, ascii_only=True)
    sys.exit(1)


def failure_text(error):
    text = str(error)
    return text if text else type(error).__name__


def apply_limits():
    if os.environ.get("ORBELO_SCRIPT_TRUSTED") == "1":
        return
    try:
        import resource
    except ImportError:  # no POSIX resource limits here: the runner's time-out is the bound
        return
    for variable, limit, scale in (
        ("ORBELO_MINIAPP_RLIMIT_AS_MB", resource.RLIMIT_AS, MEBIBYTE),
        ("ORBELO_MINIAPP_RLIMIT_CPU_S", resource.RLIMIT_CPU, 1),
        ("ORBELO_MINIAPP_RLIMIT_FSIZE_MB", resource.RLIMIT_FSIZE, MEBIBYTE),
    ):
        raw = os.environ.get(variable, "").strip()
        if not raw:
            continue
        try:
            product = float(raw) * scale
            if not product > 0:
                continue
            value = int(product)
        except (ValueError, OverflowError):
            continue
        if value <= 0:
            continue
        try:
            _soft, hard = resource.getrlimit(limit)
            new_hard = value if hard == resource.RLIM_INFINITY else min(value, hard)
            resource.setrlimit(limit, (min(value, new_hard), new_hard))
        except (ValueError, OSError):
            pass


def read_options(args):
    options = {"sig": None, "key_version": 1}
    i = 0
    while i < len(args):
        name = args[i]
        if name in ("--sig", "--sig-key-version") and i + 1 < len(args):
            value = args[i + 1]
            if name == "--sig":
                options["sig"] = value
            else:
                try:
                    options["key_version"] = int(value)
                except ValueError:
                    pass
            i += 2
        else:
            i += 1
    return options


def verify_signature(data, signature_hex, key_version):
    """Ed25519 check against the trusted keys given in ORBELO_SCRIPT_PUB_KEYS ({version: hex})."""
    try:
        keys = json.loads(os.environ.get("ORBELO_SCRIPT_PUB_KEYS") or "{}")
        key_hex = keys.get(str(key_version)) if isinstance(keys, dict) else None
        if not isinstance(key_hex, str) or not key_hex.strip():
            return False
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(key_hex.strip()))
        key.verify(bytes.fromhex(signature_hex.strip()), data)
        return True
    except Exception:  # noqa: BLE001 - any doubt refuses the script
        return False


def load_script(path):
    """The script as a fresh module compiled from its bytes on disk (never a cached .pyc)."""
    try:
        with open(path, "rb") as f:
            source = f.read()
    except OSError:
        raise HarnessError("Impossible de charger le script: %s" % path) from None
    code = compile(source, path, "exec", dont_inherit=True)
    module = types.ModuleType(MODULE_NAME)
    module.__file__ = path
    exec(code, module.__dict__)
    return module


# ---- supervision of the script's process tree (Linux)


def _descendants(root):
    """Ids of every process below root, zombies included, from /proc."""
    children = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return []
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2 :].split()
        if len(fields) < 2:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for pid in children.get(todo.pop(), ()):
            out.append(pid)
            todo.append(pid)
    return out


def _reap(child, status):
    """Reaps every ended child; gives back the status of `child` once it is known."""
    while True:
        try:
            pid, code = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return status
        except InterruptedError:
            continue
        if pid == 0:
            return status
        if pid == child:
            status = code


def _end_tree(child, status):
    """Kills every process below this one and reaps them all; a killed process's own
    children land here (this process is their subreaper) and are killed in turn."""
    me = os.getpid()
    deadline = time.monotonic() + TREE_END_BOUND_S
    while True:
        left = _descendants(me)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        status = _reap(child, status)
        if not left or time.monotonic() > deadline:
            return status
        time.sleep(0.005)


def _become_subreaper():
    if not sys.platform.startswith("linux") or not hasattr(os, "fork"):
        return False
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except Exception:  # noqa: BLE001 - without it the script runs in this process
        return False


def _exit_like(status):
    if status is None:
        os._exit(1)
    if os.WIFEXITED(status):
        os._exit(os.WEXITSTATUS(status))
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            signal.signal(sig, signal.SIG_DFL)
            os.kill(os.getpid(), sig)
        except (OSError, ValueError):
            pass
        os._exit(128 + sig)
    os._exit(1)


def supervise():
    """Forks the script's process and returns in it; this process waits for its end, then ends
    everything the script left behind and exits as the script's process did. Returns at once
    (nothing forked) where it cannot supervise."""
    if not _become_subreaper():
        return
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    stop = []

    def on_stop(signum, _frame):
        stop.append(signum)

    for sig in STOP_SIGNALS:
        signal.signal(sig, on_stop)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.set_wakeup_fd(wake_w)
    child = os.fork()
    if child == 0:
        signal.set_wakeup_fd(-1)
        os.close(wake_r)
        os.close(wake_w)
        for sig in STOP_SIGNALS + (signal.SIGCHLD,):
            signal.signal(sig, signal.SIG_DFL)
        return
    try:
        os.close(0)  # the inputs are the script's
    except OSError:
        pass
    poller = select.poll()
    poller.register(wake_r, select.POLLIN)
    # No events asked: only an error or a hang-up of standard output is reported, that is the
    # runner closing its end (it went away).
    poller.register(1, 0)
    status = None
    runner_gone = False
    while status is None and not stop and not runner_gone:
        status = _reap(child, status)
        if status is not None:
            break
        try:
            ready = poller.poll(SUPERVISE_SLICE_S * 1000)
        except InterruptedError:
            continue
        for fd, events in ready:
            if fd == wake_r:
                try:
                    os.read(wake_r, 512)
                except OSError:
                    pass
            elif events & (select.POLLERR | select.POLLHUP | select.POLLNVAL):
                runner_gone = True
    status = _end_tree(child, status)
    if stop:
        os._exit(128 + stop[0])
    _exit_like(status)


def is_event(value):
    return isinstance(value, dict) and value.get("event") in EVENT_KINDS


def call_run(module):
    run = getattr(module, "run", None)
    if not callable(run):
        raise HarnessError("run(inputs) est requise")
    raw = sys.stdin.read()
    inputs = json.loads(raw) if raw.strip() else {}
    value = run(inputs)
    if not isinstance(value, types.GeneratorType):
        if not isinstance(value, dict):
            raise HarnessError("run() doit renvoyer un dict")
        return value
    result = None
    while True:
        try:
            item = next(value)
        except StopIteration as stop:
            if stop.value is not None:
                result = stop.value
            break
        if is_event(item):
            write_line(item)
        else:
            result = item
    if not isinstance(result, dict):
        raise HarnessError("le resultat final de run() doit etre un dict")
    return result


def dispatch(module, mode):
    if mode == "describe":
        describe = getattr(module, "describe", None)
        if not callable(describe):
            return {"title": "", "form": []}
        answer = describe()
        if not isinstance(answer, dict):
            raise HarnessError("describe() doit renvoyer un dict")
        return answer
    if mode == "run":
        return call_run(module)
    if mode == "check":
        check = getattr(module, "check", None)
        if not callable(check):
            return {"supported": False}
        answer = check()
        if not isinstance(answer, Mapping):
            raise HarnessError("check() doit renvoyer un mapping")
        answer = dict(answer)
        answer.setdefault("supported", True)
        return answer
    raise HarnessError("mode inconnu: %s" % mode)


def main(argv):
    if len(argv) < 2:
        fail("usage: harness <script_path> <describe|run>")
    supervise()
    apply_limits()
    script_path, mode = argv[0], argv[1]
    options = read_options(argv[2:])
    if options["sig"] is not None:
        with open(script_path, "rb") as f:
            data = f.read()
        if not verify_signature(data, options["sig"], options["key_version"]):
            fail("signature invalide — script library refuse")
    try:
        module = load_script(script_path)
        answer = dispatch(module, mode)
        line = json.dumps(answer, ensure_ascii=False)
    except Exception as error:  # noqa: BLE001 - every failure of the script is its answer
        fail(failure_text(error))
    _out.write(line + "\n")
    _out.flush()
    sys.exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
