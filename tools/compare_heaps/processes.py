"""Child processes: every one in a session of its own, so that a stop can
end it and all it started; output captured within limits."""

import os
import selectors
import shutil
import signal
import subprocess
import threading
import time

from .registry import SYSTEM_PATH

STDERR_KEPT = 4096  # of standard error only the end is kept, for its last line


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
        shutil.rmtree(self.tmp, ignore_errors=True)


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


def capture(session, command, cwd, env, limit, report_limit=None, memory=None):
    """(status, stdout, stderr, overflow); status is None on a time-out and -N
    for signal N. Reading stops once the child has exited, since a server it
    started (Wine's) may hold its pipes open, and past report_limit bytes of
    standard output; of standard error only the end is kept. A child that
    holds more than memory bytes is ended, and OverMemory raised."""
    p = session.spawn(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err, overflow = bytearray(), bytearray(), False
    start = time.monotonic()
    deadline = start + limit
    try:
        with selectors.DefaultSelector() as sel:
            for f in (p.stdout, p.stderr):
                os.set_blocking(f.fileno(), False)
                sel.register(f, selectors.EVENT_READ)
            status = None
            while True:
                exited = p.poll() is not None
                # Once it has exited, what it wrote is all in the pipes already.
                for key, _ in sel.select(0 if exited else max(0.0, min(0.1, deadline - time.monotonic()))):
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
                if overflow or time.monotonic() > deadline:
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
        session.reap(p)
    # Read as the arguments and file names were, so that a path it prints
    # goes out as it came.
    return status, os.fsdecode(bytes(out)), os.fsdecode(bytes(err)), overflow
