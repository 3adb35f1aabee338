"""The runner of the tree's Python suites: a case that leaves a process
running fails, naming it, and the process is ended, so that the case after
it is not blamed for it and nothing outlives the suite to hold ctest's pipe.

The runner is the subreaper of everything its cases start
(PR_SET_CHILD_SUBREAPER): a process whose parent has ended is still its
descendant, found among its children."""

import ctypes
import os
import signal
import time
import unittest
import unittest.suite

PR_SET_CHILD_SUBREAPER = 36
# What a case ended is gone a moment later; what is still there after this
# long was left.
GRACE = 1.0


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(errno)}")


def descendants():
    """The pids of the runner's descendants still running: a zombie has
    ended, and holds nothing."""
    children = {}
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # it ended as the folder was read
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if state != "Z":
            children.setdefault(int(parent), []).append(int(name))
    found, todo = set(), [os.getpid()]
    while todo:
        for pid in children.get(todo.pop(), ()):
            found.add(pid)
            todo.append(pid)
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().rstrip(b"\0").split(b"\0")
    except OSError:
        return "ended"
    return " ".join(w.decode("utf-8", "replace") for w in words)


def left_since(before):
    """The processes started since, still running once GRACE has passed."""
    deadline = time.monotonic() + GRACE
    while True:
        left = descendants() - before
        if not left or time.monotonic() > deadline:
            return sorted(left)
        time.sleep(0.01)


def end(pids):
    """Each process, with the command line it had, ended."""
    named = [f"{pid} ({command_line(pid)})" for pid in pids]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return named


class Result(unittest.TextTestResult):
    """Fails a case that leaves a process running, once its cleanups are done."""

    def startTest(self, test):
        self.before = descendants()
        self.checked = False
        super().startTest(test)

    def addSuccess(self, test):
        if not self.check(test):
            super().addSuccess(test)

    def stopTest(self, test):
        # A case that failed or was skipped is checked here, after its cleanups.
        if not self.checked:
            self.check(test)
        super().stopTest(test)

    def stopTestRun(self):
        # What a class's or module's fixtures started and left.
        left = left_since(set())
        if left:
            self.errors.append((unittest.suite._ErrorHolder("the suite's end"),
                                "left running: " + ", ".join(end(left))))
        super().stopTestRun()

    def check(self, test):
        self.checked = True
        left = left_since(self.before)
        if not left:
            return False
        try:
            raise AssertionError("left running: " + ", ".join(end(left)))
        except AssertionError as e:
            self.addFailure(test, (type(e), e, None))
        return True


class Runner(unittest.TextTestRunner):
    resultclass = Result


def main(**kw):
    """unittest.main, with every case held to ending what it started."""
    become_subreaper()
    return unittest.main(testRunner=Runner, **kw)
