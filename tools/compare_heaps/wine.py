"""Wine: one prefix in the user's cache, made once per Wine version, where
the heaps with a GlobalFlag have it set for their program's name alone.
A run holds the prefix's lock shared while it uses the prefix, and
exclusively while it makes one, so that no run remakes it under another."""

import errno
import fcntl
import os
import shutil
import signal
import subprocess
import threading
import time

from .processes import POLL, Deadline, Stopped, capture, find_program, quiet, remove_tree
from .registry import HEAPS
from .report import last_line

WINE_SETUP_LIMIT = 300  # a new prefix takes a while; it is not the probe's time
PREFIX_SIZE = 1.4e9  # what a new prefix takes, as measured with Wine 8
LOCK_WAIT = WINE_SETUP_LIMIT  # another run makes a prefix in about as long as this one would
PROGRAMS = ("wine", "wineboot", "wineserver")
MAKING = threading.Event()  # set while a new prefix is being made


class WineFailure(Exception):
    """Why no Windows row can run: one line."""


def image(heap):
    """The name a heap with a GlobalFlag runs the probe under."""
    return f"heap_probe-{heap.name}.exe"


def programs():
    """Wine's programs by full path, or None when one is missing."""
    found = {name: find_program(name) for name in PROGRAMS}
    return found if all(found.values()) else None


def cache_home():
    # A relative XDG_CACHE_HOME is to be ignored.
    cache = os.environ.get("XDG_CACHE_HOME", "")
    return cache if os.path.isabs(cache) else os.path.join(os.path.expanduser("~"), ".cache")


def cache_folder(path):
    """Makes the folder path with what is missing above it, where path is in
    the user's cache; never a home that is not there, which a run as root
    with HOME=/nonexistent would otherwise leave behind as a folder of root's."""
    home = os.path.dirname(cache_home())
    if path.startswith(cache_home() + os.sep) and not os.path.isdir(home):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), home)
    os.makedirs(path, exist_ok=True)
    return path


def prefix_path():
    return os.path.join(cache_home(), "heap-probe", "wine")


class Wine:
    def __init__(self, env, notice, rows):
        self.base_env = env
        self.notice = notice  # says in one line what the run waits for
        self.rows = rows  # the Windows rows not yet ended: the last one ends the server
        self.lock = threading.Lock()
        self.env = None
        self.failure = None
        self.held = None  # the prefix's lock file, held shared while the prefix is in use
        self.programs = programs()
        self.version = self.ask_version()

    def ask_version(self):
        if not self.programs:
            return None
        try:
            words = subprocess.run([self.programs["wine"], "--version"], capture_output=True, timeout=60,
                                   env=self.base_env, stdin=subprocess.DEVNULL).stdout.split()
        except (OSError, subprocess.TimeoutExpired):
            return None
        return words[0].decode("utf-8", "replace") if words else None

    def ready(self, session):
        """The environment the runs take, once the prefix and a server are up."""
        with self.lock:
            if self.env is None and self.failure is None:
                try:
                    self.env = self.start(session)
                except WineFailure as e:
                    if session.stopping:
                        raise Stopped() from None  # Wine was ended by the stop, and failed for it
                    self.failure = str(e)
            if self.failure:
                raise WineFailure(self.failure)
            return self.env

    def start(self, session):
        if not self.programs:
            raise WineFailure("Wine is not installed")
        if not self.version:
            # A prefix that cannot be checked is not remade.
            raise WineFailure(f"{self.programs['wine']} --version gave no version")
        # The server's socket lives under TMPDIR, which goes with the run, and
        # so does HOME, that no file of the user's is read. With no DISPLAY,
        # Wine opens no window.
        env = dict(self.base_env, WINEPREFIX=prefix_path(), WINEDEBUG="-all", HOME=session.tmp, TMPDIR=session.tmp)
        session.enders.append(lambda: self.end(session, at_once=True))
        self.held = make_prefix(session, env, self.version, self.programs, self.notice)
        status, _, err, _ = capture(session, [self.programs["wineserver"], "-p"], "/", env, 60)
        if status != 0:
            raise WineFailure(joined_reason("the Wine server did not start", err, status))
        return env

    def row_ended(self, session):
        """Ends the server with the last Windows row, while other rows run on."""
        with self.lock:
            self.rows -= 1
            last = self.rows == 0
        if last:
            self.end(session)

    def end(self, session, at_once=False):
        """Ends the Wine server and every Wine process of the run. They are
        known by the TMPDIR they were given, which is the run's own."""
        if self.env is not None and not at_once:
            quiet([self.programs["wineserver"], "-k"], self.env, 30)
        mark = f"TMPDIR={session.tmp}\0".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read():
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        if self.held:
            self.held.close()
            self.held = None


def joined_reason(what, err, status):
    why = last_line(err) or (f"status {status}" if status is not None else "timed out")
    return f"{what}: {why}"


def prefix_ready(prefix, version):
    """Made by this Wine version, whole, with the flags in its registry."""
    try:
        with open(os.path.join(prefix, "made-for-heap-probe")) as f, \
                open(os.path.join(prefix, "system.reg"), errors="replace") as reg:
            made_by, registry = f.read(), reg.read()
        os.stat(os.path.join(prefix, "user.reg"))
        os.stat(os.path.join(prefix, "drive_c", "windows", "system32", "kernel32.dll"))
    except OSError:
        return False
    flagged = [image(h) for h in HEAPS.values() if h.global_flag]
    return made_by == version and all(f"\\{name}]" in registry for name in flagged)


def open_lock(prefix):
    try:
        cache_folder(os.path.dirname(prefix))
        return open(prefix + ".lock", "a+")
    except OSError as e:
        if os.path.exists(prefix + ".lock"):
            try:
                return open(prefix + ".lock")  # read-only is enough to lock, and to use a ready prefix
            except OSError:
                pass
        raise WineFailure(f"no Wine prefix: {e.strerror}: {e.filename}")


def make_prefix(session, env, version, wine, notice):
    """The prefix's lock, held shared, once the prefix is ready. A lock that
    changes from shared to exclusive or back is let go in between, and
    another run may remake the prefix then: it is looked at again each time."""
    prefix = env["WINEPREFIX"]
    lock = open_lock(prefix)
    try:
        while True:
            acquire(lock, fcntl.LOCK_SH, notice)
            if prefix_ready(prefix, version):
                return lock
            # Another run may be using it: wait for it to finish before remaking.
            acquire(lock, fcntl.LOCK_EX, notice)
            if not prefix_ready(prefix, version):
                MAKING.set()  # a run's line of progress says so while it lasts
                try:
                    build_prefix(session, env, version, wine, prefix)
                finally:
                    MAKING.clear()
                if not prefix_ready(prefix, version):
                    raise WineFailure(f"Wine made a prefix in {prefix} that lacks what the runs need")
    except BaseException:
        lock.close()
        raise


def acquire(lock, how, notice):
    """Takes the lock, waiting at most LOCK_WAIT for another run that holds it,
    and saying once which process that is."""
    deadline = Deadline(LOCK_WAIT)
    told = False
    while True:
        try:
            fcntl.flock(lock, how | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            pass
        except OSError as e:
            raise WineFailure(f"cannot lock {lock.name}: {e.strerror}")
        if not told:
            notice(f"waiting up to {LOCK_WAIT} s for the Wine prefix's lock {lock.name}, held by "
                   f"{holders(lock)}")
            told = True
        if deadline.left() < 0:
            raise WineFailure(f"the Wine prefix's lock {lock.name} is still held by {holders(lock)} "
                              f"after {LOCK_WAIT} s")
        time.sleep(POLL)


def holders(lock):
    """Who holds the lock, as the kernel lists it in /proc/locks. Not this
    run: a lock that fails to change from shared to exclusive is let go."""
    st = os.fstat(lock.fileno())
    mark = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    pids = []
    try:
        with open("/proc/locks") as f:
            for line in f:
                words = line.split()
                # A lock being waited for is listed after "->"; it is not held.
                if len(words) > 5 and words[1] == "FLOCK" and words[5] == mark:
                    pids.append(words[4])
    except OSError:
        pass
    pids = list(dict.fromkeys(pids))
    if not pids:
        return "another process"
    return f"process{'es' if len(pids) > 1 else ''} {', '.join(pids)}"


class Making:
    """A prefix being made beside its place, under the prefix's lock, and
    renamed into it once whole: a stop or a failure on the way removes it,
    as a half-made prefix takes hundreds of megabytes. The stop's removal
    and the run's rename or removal take turns."""

    def __init__(self, session, prefix):
        self.path = prefix + ".new"
        self.lock = threading.Lock()
        self.over = False
        remove_tree(self.path)  # what a run killed while making one left
        session.enders.append(self.discard)

    def discard(self):
        with self.lock:
            if not self.over:
                remove_tree(self.path)
                self.over = True

    def finish(self, prefix):
        with self.lock:
            if self.over:
                raise Stopped()
            os.rename(self.path, prefix)
            self.over = True


def build_prefix(session, env, version, wine, prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    making = Making(session, prefix)  # before the space is counted, as a killed run's takes some
    free = shutil.disk_usage(os.path.dirname(prefix)).free
    if free < PREFIX_SIZE:
        raise WineFailure(f"a Wine prefix takes {PREFIX_SIZE / 1e9:.1f} GB; {free / 1e9:.1f} GB free in "
                          f"{os.path.dirname(prefix)}")
    try:
        make_in(session, dict(env, WINEPREFIX=making.path), version, wine)
        making.finish(prefix)
    except OSError as e:
        raise WineFailure(f"Wine could not make a prefix in {prefix}: {e.strerror}")
    except WineFailure as e:
        raise WineFailure(f"Wine could not make a prefix in {prefix}: {e}") from None
    finally:
        making.discard()  # unless it is in place


def make_in(session, env, version, wine):
    """Makes a prefix in env's WINEPREFIX, or says in WineFailure which step failed and why."""
    prefix = env["WINEPREFIX"]
    steps = [[wine["wineboot"], "-i"]]
    ifeo = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Image File Execution Options"
    for heap in HEAPS.values():
        if heap.global_flag:
            steps.append([wine["wine"], "reg", "add", f"{ifeo}\\{image(heap)}", "/v", "GlobalFlag",
                          "/t", "REG_DWORD", "/d", f"{heap.global_flag:#x}", "/f"])
    steps.append([wine["wineserver"], "-w"])  # the registry reaches the disk
    for step in steps:
        status, _, err, _ = capture(session, step, "/", env, WINE_SETUP_LIMIT)
        if status != 0:
            name = f"{os.path.basename(step[0])} {step[1]}"
            raise WineFailure(joined_reason(name, err, status))
    unlink_home(prefix, env["HOME"])
    with open(os.path.join(prefix, "made-for-heap-probe"), "w") as f:
        f.write(version)


def unlink_home(prefix, home):
    """Wine links the Windows user's Desktop, Documents and the like to HOME,
    which is the run's folder and goes with it: each becomes a folder of the
    prefix's own, so that the prefix leads nowhere outside itself."""
    for folder, dirs, files in os.walk(os.path.join(prefix, "drive_c", "users")):
        for name in dirs + files:  # links are not followed, and one to nothing is among the files
            path = os.path.join(folder, name)
            target = os.readlink(path) if os.path.islink(path) else ""
            if os.path.isabs(target) and os.path.commonpath([home, target]) == home:
                os.unlink(path)
                os.mkdir(path)
