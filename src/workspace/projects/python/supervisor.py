"""Keeps a script's whole process tree below it where no sandbox can be made.

Usage: supervisor.py <program> [arguments...]

The runner starts this process as the subreaper of everything below it, with a parent-death
signal: every process the command starts is handed to this one when its own parent ends,
whatever session or group it moved to. When the command's first process ends, for whatever
reason (its answer, os._exit, a crash, a resource limit), and when the runner goes away or asks
this process to stop (SIGTERM, SIGINT, SIGHUP), every process left below this one is killed and
reaped; then this one ends with the command's exit code, or 128 plus the signal that ended it.

Run as root (or with any capability), the command gets none, and no exec can give it one back:
the bounding and ambient sets are emptied, the three sets cleared and no_new_privs set before
it starts. When that fails the command does not start (exit code 126).
"""

import os
import signal
import sys
import time

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# Signals the interpreter ignores or handles from its start: the command gets them back as
# the system gives them.
COMMAND_SIGNALS = STOP_SIGNALS + (signal.SIGPIPE, signal.SIGXFSZ)
# How long the processes killed at the end are waited for.
TREE_END_BOUND_S = 5.0
_supervisor = os.getpid()


def _children_of(pid):
    """Direct children from /proc/<pid>/task/*/children, or None when the kernel has none."""
    out = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid), "rb") as f:
                out.extend(int(x) for x in f.read().split())
        except OSError:
            return None
    return out


def _descendants(root):
    """Ids of every process below root, zombies included."""
    if _children_of(root) == []:
        return []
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


def _reap_all():
    while True:
        try:
            pid, _status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        except InterruptedError:
            continue
        if pid == 0:
            return


def end_tree():
    """Kills every process below this one until none is left; a killed process's children
    come here (this process is their subreaper) and are killed in turn."""
    me = os.getpid()
    deadline = time.monotonic() + TREE_END_BOUND_S
    while True:
        left = _descendants(me)
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        _reap_all()
        if time.monotonic() > deadline:
            return
        time.sleep(0.002)


PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38
PR_CAP_AMBIENT = 47
PR_CAP_AMBIENT_CLEAR_ALL = 4
_LINUX_CAPABILITY_VERSION_3 = 0x20080522


def _capability_sets():
    """CapPrm, CapEff and CapBnd of this process, or None when unreadable."""
    try:
        with open("/proc/self/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return [int(fields[name].strip(), 16) for name in ("CapPrm", "CapEff", "CapBnd", "CapAmb")]
    except (OSError, KeyError, ValueError):
        return None


def drop_capabilities():
    """Leaves this process (about to exec the command) no capability to use or regain; False
    when that could not be done. Nothing to do for an account that holds none."""
    if os.geteuid() != 0 and (_capability_sets() or [1])[:2] == [0, 0]:
        return True
    import ctypes

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/proc/sys/kernel/cap_last_cap") as f:
            last = int(f.read())
        for cap in range(last + 1):
            libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)
        libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
        header, data = Header(_LINUX_CAPABILITY_VERSION_3, 0), (Data * 2)()
        if libc.capset(ctypes.byref(header), data) != 0:
            return False
        if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            return False
    except (OSError, ValueError, AttributeError):
        return False
    return _capability_sets() == [0, 0, 0, 0]


def _on_stop(signum, _frame):
    if os.getpid() == _supervisor:  # else the command's process before its program started
        end_tree()
    os._exit(128 + signum)


def main(argv):
    if not argv:
        sys.stderr.write("usage: supervisor.py <program> [arguments...]\n")
        return 2
    for sig in STOP_SIGNALS:
        signal.signal(sig, _on_stop)
    pid = os.fork()
    if pid == 0:
        try:
            for sig in COMMAND_SIGNALS:
                signal.signal(sig, signal.SIG_DFL)
            if not drop_capabilities():
                os.write(2, "supervisor: capacités impossibles à retirer\n".encode("utf-8"))
                os._exit(126)
            os.execvp(argv[0], argv)
        except OSError as error:
            os.write(2, ("supervisor: %s: %s\n" % (argv[0], error)).encode("utf-8", "replace"))
        os._exit(127)
    # The command's standard input and output are its own: the runner sees their end with it.
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(null, 1)
    os.close(null)
    status = None
    while status is None:
        try:
            done, st = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if done == pid:
            status = st
    end_tree()
    if status is None:
        os._exit(1)
    if os.WIFSIGNALED(status):
        os._exit(128 + os.WTERMSIG(status))
    os._exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
