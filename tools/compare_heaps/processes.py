"""Child processes: every one in a session of its own, so that a stop can
end it and all it started; output captured within limits."""

import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from .registry import SYSTEM_PATH

STDERR_KEPT = 4096  # of standard error only the end is kept, for its last line
POLL = 0.1  # how often a wait looks again


class Stopped(Exception):
    pass


class OverMemory(Exception):
    """The child held more resident memory than its bound, and was ended."""

    def __init__(self, resident, seconds):
        super().__init__(resident, seconds)
        self.resident, self.seconds = resident, seconds


PAGE = os.sysconf("SC_PAGE_SIZE")


def resident(pid):
    """The bytes a process holds in memory, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return None


def find_program(name):
    """A program's full path on the system's PATH, so that what runs is what
    was found, whatever the user's PATH holds; None when it is not there."""
    return shutil.which(name, path=SYSTEM_PATH)


class Session:
    """Everything one run of the tool starts, and the folder its runs use."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.lock = threading.Lock()
        self.stopping = False
        self.running = set()
        self.enders = []  # called at the stop, for what is not a child of ours (Wine's processes)

    def folder(self):
        """A new folder for a row's run, made under the lock that stop
        takes, so that none is made once the stop has begun."""
        with self.lock:
            if self.stopping:
                raise Stopped()
            return tempfile.mkdtemp(dir=self.tmp)

    def spawn(self, command, **kw):
        with self.lock:
            if self.stopping:
                raise Stopped()
            p = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
            self.running.add(p)
        return p

    def reap(self, p):
        """Ends whatever the process left in its group, and forgets it."""
        kill_group(p.pid)
        with self.lock:
            self.running.discard(p)

    def stop(self):
        """Ends every process of the run, then removes its files."""
        with self.lock:
            self.stopping = True
            running = list(self.running)
        for p in running:
            kill_group(p.pid)
        for end in self.enders:
            end()
        remove_tree(self.tmp)


def remove_tree(path):
    """Removes a folder that a process just sent SIGKILL may still add a
    file to: again until it is gone, for a while."""
    for _ in range(20):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            break
        time.sleep(0.05)


class Deadline:
    """A time limit that counts only time the tool was there to watch: a gap
    between two looks longer than POLL is time the tool was stopped (Ctrl-Z,
    SIGSTOP) or not let run, and moves the deadline on by as much. The clock
    itself cannot tell, as CLOCK_MONOTONIC keeps running while the tool is
    stopped, and what it waits for (a probe in a session of its own) does not
    stop with it."""

    def __init__(self, limit):
        self.last = time.monotonic()
        self.end = self.last + limit

    def left(self):
        """The seconds left; called once each look, at most POLL apart while the tool runs."""
        now = time.monotonic()
        self.end += max(0.0, now - self.last - POLL)
        self.last = now
        return self.end - now


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def quiet(command, env, limit):
    """Runs a helper command outside the session's bookkeeping; True on status 0."""
    try:
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=limit).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def exit_watch(pid):
    """A descriptor that turns readable when the child exits, so that its
    end is seen at once, not at the next look, once its pipes are closed or
    held by a server it started; None where the kernel has no pidfd."""
    try:
        return os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None


def capture(session, command, cwd, env, limit, report_limit=None, memory=None):
    """(status, stdout, stderr, overflow); status is None on a time-out and -N
    for signal N. Reading stops once the child has exited, since a server it
    started (Wine's) may hold its pipes open, and past report_limit bytes of
    standard output; of standard error only the end is kept. A child that
    holds more than memory bytes is ended, and OverMemory raised."""
    p = session.spawn(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err, overflow = bytearray(), bytearray(), False
    start = time.monotonic()
    deadline = Deadline(limit)
    ended = exit_watch(p.pid)
    try:
        with selectors.DefaultSelector() as sel:
            for f in (p.stdout, p.stderr):
                os.set_blocking(f.fileno(), False)
                sel.register(f, selectors.EVENT_READ)
            if ended is not None:
                sel.register(ended, selectors.EVENT_READ)
            status = None
            while True:
                exited = p.poll() is not None
                # Once it has exited, what it wrote is all in the pipes already.
                for key, _ in sel.select(0 if exited else max(0.0, min(POLL, deadline.left()))):
                    if key.fileobj is ended:
                        continue
                    try:
                        data = os.read(key.fileobj.fileno(), 65536)
                    except BlockingIOError:
                        continue
                    if not data:
                        sel.unregister(key.fileobj)
                    elif key.fileobj is p.stdout and report_limit is not None:
                        out += data
                        overflow = overflow or len(out) > report_limit
                    else:
                        err = (err + data)[-STDERR_KEPT:]
                if exited:
                    status = p.returncode
                    break
                # A probe that exited while the tool was stopped is done, not late:
                # the next look reads the rest of what it wrote.
                if overflow or deadline.left() < 0 and p.poll() is None:
                    kill_group(p.pid)
                    p.wait()
                    break
                held = resident(p.pid) if memory else None
                if held is not None and held > memory:
                    kill_group(p.pid)
                    p.wait()
                    raise OverMemory(held, time.monotonic() - start)
    finally:
        p.stdout.close()
        p.stderr.close()
        if ended is not None:
            os.close(ended)
        session.reap(p)
    # Read as the arguments and file names were, so that a path it prints
    # goes out as it came.
    return status, os.fsdecode(bytes(out)), os.fsdecode(bytes(err)), overflow
