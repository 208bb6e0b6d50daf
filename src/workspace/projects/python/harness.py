"""Runs one mode of a project script in this child process and answers on standard output.

Usage: harness.py <script_path> <describe|run|check> [--sig HEX] [--sig-key-version N]

The process first limits its own resources (address space, processor time, file size) from
the ORBELO_MINIAPP_RLIMIT_* variables, unless ORBELO_SCRIPT_TRUSTED is "1", then loads the
script as a fresh module and calls describe(), run(inputs) or check(). In mode "run" the
inputs come as JSON on standard input, and every progress event the script yields is written
at once as one JSON line; the answer is the last line. An error is the object {"__error__":
text} with exit code 1.

The script's bytes are compiled from the file at every load: no bytecode cache is read or
written for it. On Linux this process is the subreaper of everything the script starts: when
the script has answered, when this process is asked to stop or when the runner goes away, it
kills every process left below it, wherever it moved (its own group, a session of its own, a
double fork). When ORBELO_SUBREAPER is "0" the tree is kept above this process (the runner's
sandbox or supervisor, which also outlive a script that ends this process) and it keeps none.
"""

import _thread
import atexit
import json
import os
import select
import signal
import sys
import types
from collections.abc import Mapping

import supervisor  # the module beside this one: how a process tree is ended

EVENT_KINDS = ("progress", "step", "log")
MODULE_NAME = "orbelo_miniapp_script"
MEBIBYTE = 1048576
PR_SET_CHILD_SUBREAPER = 36
# How long the processes killed at the end are waited for.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

sys.dont_write_bytecode = True

_out = sys.stdout


class HarnessError(Exception):
    """A failure of the script contract, reported with its French text."""


def write_line(obj, ascii_only=False):
    _out.write(json.dumps(obj, ensure_ascii=ascii_only) + "\n")
    _out.flush()


def fail(text):
    end_tree()
    write_line({"__error__": text}, ascii_only=True)
    sys.exit(1)


# The address-space limit set on this process, in mebibytes as the runner gave it, or None.
_memory_limit_mb = None


def failure_text(error):
    if isinstance(error, MemoryError):
        if _memory_limit_mb is None:
            return "script interrompu : mémoire insuffisante"
        return "script interrompu : mémoire insuffisante (limite de %s Mo)" % _memory_limit_mb
    text = str(error)
    return text if text else type(error).__name__


def apply_limits():
    global _memory_limit_mb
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
        # Processor time: the hard limit one second above, so that the script first gets
        # SIGXCPU and its end tells its cause (at the hard limit the kernel sends SIGKILL).
        wanted_hard = value + 1 if limit == resource.RLIMIT_CPU else value
        try:
            _soft, hard = resource.getrlimit(limit)
            new_hard = wanted_hard if hard == resource.RLIM_INFINITY else min(wanted_hard, hard)
            resource.setrlimit(limit, (min(value, new_hard), new_hard))
        except (ValueError, OSError):
            continue
        if limit == resource.RLIMIT_AS:
            _memory_limit_mb = raw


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


# ---- the script's process tree (Linux)
#
# This process is the subreaper of everything the script starts (set by the runner before it
# started this program, else here): a process whose parent ends is handed to this one, so the
# whole tree stays below it, whatever session or group it moved to. The tree is ended before
# the answer is written, when the runner asks this process to stop (SIGTERM) and when the
# runner goes away (its end of standard output is closed).


_supervising = False


def end_tree():
    """Kills every process below this one and reaps them; a killed process's own children
    come here (this process is their subreaper) and are killed in turn."""
    if not _supervising:
        return
    supervisor.end_tree()


def _on_stop(signum, _frame):
    end_tree()
    os._exit(128 + signum)


def _watch_runner():
    """Waits until the runner closes its end of standard output (it went away)."""
    poller = select.poll()
    # No events asked: only an error or a hang-up of the pipe is reported.
    poller.register(1, 0)
    while True:
        try:
            ready = poller.poll()
        except InterruptedError:
            continue
        if any(ev & (select.POLLERR | select.POLLHUP | select.POLLNVAL) for _fd, ev in ready):
            end_tree()
            os._exit(1)


def _become_subreaper():
    keeper = os.environ.get("ORBELO_SUBREAPER")
    if keeper == "1":
        return True  # set by the runner when it started this process
    if keeper == "0":
        return False  # the tree is kept above this process (the sandbox, the supervisor)
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except Exception:  # noqa: BLE001 - without it the tree is ended only as far as it is seen
        return False


def supervise():
    """Makes this process the keeper of the script's process tree (Linux only)."""
    global _supervising
    if not sys.platform.startswith("linux") or not _become_subreaper():
        return
    _supervising = True
    for sig in STOP_SIGNALS:
        signal.signal(sig, _on_stop)
    atexit.register(end_tree)
    try:
        _thread.start_new_thread(_watch_runner, ())
    except RuntimeError:
        pass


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
    end_tree()
    _out.write(line + "\n")
    _out.flush()
    sys.exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
