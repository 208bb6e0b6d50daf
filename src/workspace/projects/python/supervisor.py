"""Keeps a script's whole process tree below it where no sandbox can be made.

Usage: supervisor.py <program> [arguments...]

The runner starts this process as the subreaper of everything below it, with a parent-death
signal: every process the command starts is handed to this one when its own parent ends,
whatever session or group it moved to. When the command's first process ends, for whatever
reason (its answer, os._exit, a crash, a resource limit), and when the runner goes away or asks
this process to stop (SIGTERM, SIGINT, SIGHUP), every process left below this one is killed and
reaped; then this one ends with the command's exit code, or 128 plus the signal that ended it.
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
