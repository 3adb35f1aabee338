"""compare-heaps under a hostile user: every signal that ends a process, a
disk that fills, a standard output that will not take the output, failed
blocks, a damaged or shared Wine prefix, bad input, heaps of one's own
given side by side or under names of their own, and odd surroundings.
Each stop says why in one line and leaves no process and no file behind.

usage: compare_heaps_hostile_test.py PROBE ONEFAILHEAP NOSIZEHEAP [--long] [unittest arguments]

ONEFAILHEAP is the C library's heap with the third report block failing.
With --long, the cases that wait out fixed times or hunt for races run,
and none of the others; without it, all the others."""

import concurrent.futures
import fcntl
import functools
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
import unittest.mock

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "tools", "compare-heaps")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import binaries, inputs, registry, runs, state, wine  # noqa: E402
from compare_heaps.processes import Session, Stopped  # noqa: E402
from compare_heaps_test import SIZES, fake_sizes, has_matplotlib, processes_with  # noqa: E402
import leftovers  # noqa: E402

PROBE = ONEFAILHEAP = NOSIZEHEAP = None
LONG = False
NATIVE = ["--build", "linux-x86_64"]
# Every heap of that build, a row each.
NATIVE_HEAPS = [h for h in registry.HEAPS.values() if registry.listed(h, registry.NATIVE)]
ADDRESSES = [4096, 4128, 4160, 4192, 4224, 4256, 4288, 4320]


def long_case(test):
    """Marks a case that waits out fixed times or hunts for a race: it runs
    with --long, apart from the others, so that they take a minute or so."""
    test.long = True
    return test


def load_tests(loader, tests, pattern):
    """The long cases with --long, the others without."""
    def cases(suite):
        for test in suite:
            yield from cases(test) if isinstance(test, unittest.TestSuite) else [test]
    return unittest.TestSuite(t for t in cases(tests)
                              if getattr(getattr(t, t._testMethodName, None), "long", False) == LONG)


def report(addresses, size=24):
    """What heap_probe prints for blocks at these addresses; 0 for a block it could not get."""
    return "--------\n" + "".join(f"used[{100003:5d}]    len[{size if a else 0:5d}]   c[{a:8d}]\n"
                                  for a in addresses)


def script(work, name, body):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def fake_probe(work, output="", then=""):
    """A probe that marks its start, prints output, then runs the shell commands."""
    with open(os.path.join(work, "canned"), "w") as f:
        f.write(output)
    return script(work, "heap_probe", f"touch '{work}/started'\ncat '{work}/canned'\n{then}")


def hanging_unless_preloaded(work):
    """A probe that reports at once for a heap of one's own and hangs for the system heap."""
    with open(os.path.join(work, "canned"), "w") as f:
        f.write(report(ADDRESSES))
    return script(work, "heap_probe", f'if [ -n "$LD_PRELOAD" ]; then cat \'{work}/canned\'; exit 0; fi\n'
                                      f"touch '{work}/started'\nexec sleep 300")


def end_group(p):
    """Ends p and every process of its group, and waits for p."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # ended already
    p.wait()


def tool(*args, env=None, timeout=120, **kw):
    return subprocess.run([TOOL, *args], capture_output=True, env=env, timeout=timeout, **kw)


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


@functools.lru_cache(None)
def nobody_may_run_the_tool():
    """Whether the test can become nobody, and nobody can reach the tool: a
    checkout in a folder of root's alone (mktemp -d makes one 0700) is not
    theirs to read."""
    return os.geteuid() == 0 and shutil.which("setpriv") is not None and \
        subprocess.run([*NOBODY, "/usr/bin/test", "-r", os.path.join(ROOT, "tools", "compare_heaps", "cli.py")],
                       capture_output=True).returncode == 0


def as_a_user():
    """The command prefix and environment a user's run has: nobody's, when
    nobody may run the tool here, with Debian's PATH and a home that is not there."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8"}
    return (NOBODY if nobody_may_run_the_tool() else []), env


def as_nobody(case):
    """as_a_user's prefix and environment for a case that needs a user who
    is not root, as one who cannot write everywhere; skipped without one."""
    if not nobody_may_run_the_tool():
        case.skipTest("needs root to become nobody, and a tree that nobody may read")
    return as_a_user()


def users_folder():
    """A folder that the user of as_a_user can write in, removed at the end."""
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o777)
    return folder


def wait_for(check, what, limit=60):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {limit} s")
        time.sleep(0.02)


def blocked_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", f.read(), re.M)[1], 16)


def saved_rows(path, count):
    """A --json file of count rows, as the tool writes them."""
    row = {"build": "linux-x86_64", "heap": "system", "version": "2.36", "library": "/lib/libc.so.6",
           "options": None, "outcome": "ok", "detail": None, "size": [24] * 8, "slot": 32,
           "addresses": ADDRESSES, "gaps": [32] * 7, "placement": "ascending", "repeats": None,
           "runs": [{"size": [24] * 8, "addresses": ADDRESSES}]}
    with open(path, "w") as f:
        json.dump([dict(row, heap=f"heap{i}") for i in range(count)], f)
    return path


def needs_matplotlib(case):
    if not has_matplotlib():
        case.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")


def hide_matplotlib(folder):
    """A folder that, first on PYTHONPATH, makes matplotlib look not installed."""
    os.makedirs(os.path.join(folder, "matplotlib"))
    with open(os.path.join(folder, "matplotlib", "__init__.py"), "w") as f:
        f.write("raise ModuleNotFoundError(\"No module named 'matplotlib'\", name='matplotlib')\n")
    return folder


def ends_a_process(signum):
    """Whether the signal ends a process that left it to its default action."""
    with subprocess.Popen(["sleep", "30"]) as p:  # once sleep runs, with what Python ignores set back
        os.kill(p.pid, signum)
        try:
            return p.wait(timeout=0.3) == -signum
        except subprocess.TimeoutExpired:  # ignored, or stopped
            p.kill()
            return False


class Leftovers:
    def assertLeftNothing(self, tmp):
        time.sleep(0.2)  # what a SIGKILL ends is gone a moment later
        self.assertEqual(processes_with(f"TMPDIR={tmp}"), [])
        self.assertEqual(os.listdir(tmp), [])


class signals(unittest.TestCase, Leftovers):
    """A run stopped by a signal, from outside, as a closed terminal, a
    Ctrl-C or a supervisor stops it."""

    def start(self, work, tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """A run of two rows: the system heap's hangs, the other one's is printed."""
        probe = hanging_unless_preloaded(work)
        return subprocess.Popen([TOOL, "--json", *NATIVE, "--heap", f"mine={NOSIZEHEAP}", "--heap", "system",
                                 probe], env=dict(os.environ, TMPDIR=tmp), stdout=stdout, stderr=stderr,
                                start_new_session=True)

    def ended(self, p, limit=2):
        try:
            return p.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            self.fail(f"still running {limit} s after the signal")

    def test_each_ending_signal_stops_the_run_and_prints_what_finished(self):
        # Every signal that ends a process left to its defaults, but those
        # that cannot be caught (SIGKILL, and the two glibc keeps for its
        # threads below SIGRTMIN), the two Python ignores so that a write
        # fails instead, the processor's faults, and a profiler's tick.
        left = {signal.SIGKILL, *range(32, signal.SIGRTMIN), signal.SIGPIPE, signal.SIGXFSZ, signal.SIGSEGV,
                signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGPROF}
        ending = [n for n in range(1, signal.SIGRTMAX + 1) if n not in left and ends_a_process(n)]
        self.assertIn(signal.SIGTERM, ending)
        for signum in ending:
            name = signal.Signals(signum).name if signum in signal.Signals._value2member_map_ else None
            name = name or f"signal {signum}"
            with self.subTest(name), tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as tmp:
                p = self.start(work, tmp)
                first = b""
                while not first.endswith(b"]}"):  # the row of one's own heap, printed once done
                    data = os.read(p.stdout.fileno(), 65536)
                    self.assertTrue(data, "the output ended before the first row")
                    first += data
                wait_for(lambda: os.path.exists(os.path.join(work, "started")), "the system row started")
                # Signals wait for a moment while a row's bytes are accounted for, never longer.
                wait_for(lambda: blocked_signals(p.pid) == 0, "the signals let through", 2)
                os.kill(p.pid, signum)
                out, err = self.ended(p)
                self.assertEqual(p.returncode, 128 + signum, err)
                self.assertEqual(err.decode(), f"compare-heaps: stopped by {name}; 1 of 2 rows finished\n")
                rows = json.loads(first + out)
                self.assertEqual([(r["heap"], r["outcome"], r["detail"]) for r in rows],
                                 [("mine", "ok", None), ("system", "stopped", f"by {name}")])
                self.assertEqual(rows[0]["addresses"], ADDRESSES)
                self.assertLeftNothing(tmp)

    @long_case
    def test_a_stop_while_rows_start_leaves_no_folder(self):
        # Eight rows of a hundred quick runs, each in a folder of its own,
        # stopped at a different moment each time: a folder made while the
        # run's folder goes would keep it.
        prefix, env = as_a_user()
        work = users_folder()
        self.addCleanup(shutil.rmtree, work)
        probe = fake_probe(work, report(ADDRESSES))
        heaps = [a for n in range(8) for a in ("--heap", f"h{n}={NOSIZEHEAP}")]
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                tmp = users_folder()
                self.addCleanup(shutil.rmtree, tmp, True)
                if os.path.exists(os.path.join(work, "started")):
                    os.remove(os.path.join(work, "started"))
                p = subprocess.Popen([*prefix, TOOL, *NATIVE, "--runs", "100", *heaps, probe],
                                     env=dict(env, TMPDIR=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
                wait_for(lambda: os.path.exists(os.path.join(work, "started")), "a row started", 10)
                time.sleep(0.02 * attempt)
                os.killpg(p.pid, signal.SIGHUP)
                err = self.ended(p)[1].decode()
                self.assertEqual(p.returncode, 129, err)
                self.assertRegex(err, r"^compare-heaps: stopped by SIGHUP; \d of 8 rows finished\n$")
                self.assertLeftNothing(tmp)

    def test_a_second_signal_while_standard_output_is_full_is_not_a_second_stop(self):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as tmp:
            read_end, write_end = os.pipe()
            p = self.start(work, tmp, stdout=write_end)
            first = b""
            while not first.endswith(b"]}"):  # the row of one's own heap, printed once done
                data = os.read(read_end, 65536)
                self.assertTrue(data, "the output ended before the first row")
                first += data
            wait_for(lambda: os.path.exists(os.path.join(work, "started")), "the system row started")
            os.set_blocking(write_end, False)
            try:
                while True:
                    os.write(write_end, b"x" * 65536)  # as a reader that stopped reading: `| sleep 60`
            except BlockingIOError:
                pass
            os.close(write_end)
            os.kill(p.pid, signal.SIGTERM)
            time.sleep(0.3)
            os.kill(p.pid, signal.SIGINT)
            _, err = self.ended(p)
            os.close(read_end)
            self.assertEqual(p.returncode, 128 + signal.SIGTERM)
            self.assertEqual(err.decode(), "compare-heaps: stopped by SIGTERM; 1 of 2 rows finished\n")
            self.assertLeftNothing(tmp)

    def test_with_standard_error_closed_the_output_stays_json(self):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as tmp:
            p = subprocess.Popen([TOOL, "--json", *NATIVE, "--heap", "system", fake_probe(work, "", "exec sleep 300")],
                                 env=dict(os.environ, TMPDIR=tmp), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 start_new_session=True, preexec_fn=lambda: os.close(2))
            wait_for(lambda: os.path.exists(os.path.join(work, "started")), "the probe started")
            os.kill(p.pid, signal.SIGINT)
            out, _ = self.ended(p)
            self.assertEqual(p.returncode, 130)
            self.assertEqual([r["outcome"] for r in json.loads(out)], ["stopped"])
            self.assertLeftNothing(tmp)

    @long_case
    def test_a_signal_while_the_modules_load(self):
        needs_matplotlib(self)
        for delay in (0, 0.05, 0.1, 0.2):
            with self.subTest(delay=delay), tempfile.TemporaryDirectory() as work:
                p = subprocess.Popen([TOOL, "--chart", os.path.join(work, "x.svg"), *NATIVE, "--heap", "system",
                                      fake_probe(work, "", "exec sleep 300")], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
                # Once the launcher has blocked the signals, before anything is loaded.
                wait_for(lambda: blocked_signals(p.pid) != 0 or p.poll() is not None, "the launcher started", 10)
                time.sleep(delay)
                os.kill(p.pid, signal.SIGTERM)
                _, err = self.ended(p, 10)
                self.assertEqual(p.returncode, 143, err)
                self.assertRegex(err.decode(), r"^compare-heaps: stopped by SIGTERM(; 0 of 1 rows finished)?\n$")


class suspended(unittest.TestCase):
    """The tool stopped (Ctrl-Z, SIGSTOP) for longer than the time limit
    while its probes run on in sessions of their own, then let go on."""

    def test_finished_rows_keep_their_report_and_a_hang_still_times_out(self):
        prefix, env = as_a_user()
        work = users_folder()
        self.addCleanup(shutil.rmtree, work)
        with open(os.path.join(work, "canned"), "w") as f:
            f.write(report(ADDRESSES))
        for name in ("slow", "hang"):
            shutil.copy(NOSIZEHEAP, os.path.join(work, f"{name}.so"))
        # system: done while the tool is stopped; slow: done after it goes
        # on, within the limit counted without the stop; hang: never done.
        probe = script(work, "heap_probe", f'case "$LD_PRELOAD" in\n'
                       f"*/slow.so) touch '{work}/slow'; sleep 4 ;;\n"
                       f"*/hang.so) touch '{work}/hang'; exec sleep 300 ;;\n"
                       f"*) touch '{work}/system'; sleep 0.5 ;;\nesac\ncat '{work}/canned'")
        p = subprocess.Popen([*prefix, TOOL, "--json", "--time-limit", "2", *NATIVE, "--heap", "system",
                              "--heap", f"slow={work}/slow.so", "--heap", f"hang={work}/hang.so", probe],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            wait_for(lambda: all(os.path.exists(os.path.join(work, n)) for n in ("system", "slow", "hang")),
                     "all three rows started", 10)
            os.killpg(p.pid, signal.SIGSTOP)
            time.sleep(3.5)
            os.killpg(p.pid, signal.SIGCONT)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
        rows = [(d["heap"], d["outcome"], d["detail"], d["addresses"]) for d in json.loads(out)]
        self.assertEqual(rows, [("system", "ok", None, ADDRESSES), ("slow", "ok", None, ADDRESSES),
                                ("hang", "timed out", "after 2 s", None)], err)
        self.assertEqual((p.returncode, err), (0, b""))


# Each kind of launcher a build runs under, hidden in turn: (case, build, program).
LAUNCHERS = [
    ("qemu_user", "linux-armhf", "qemu-arm-static"),
    ("qemu_system", "baremetal-picolibc-cortex-m3", "qemu-system-arm"),
    ("wine", "windows-i686", "wine"),
    ("wineboot", "windows-i686", "wineboot"),
    ("wineserver", "windows-i686", "wineserver"),
]


class missing_launchers(unittest.TestCase):
    def test_each_makes_its_build_unable_to_run_and_the_run_fail(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to hide a launcher in a mount namespace of the test's own")
        prefix, env = as_a_user()
        for name, build, program in LAUNCHERS:
            with self.subTest(name):
                path = shutil.which(program, path=registry.SYSTEM_PATH)
                if path is None or not os.path.exists(registry.BUILDS[build].probe):
                    self.skipTest(f"needs {program} and the {build} build")
                # /dev/null over the program: the tool finds no program there.
                r = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"',
                                    path, *prefix, TOOL, "--json", "--build", build, "--heap", "system"],
                                   capture_output=True, env=env, timeout=120)
                rows = [(d["build"], d["heap"], d["outcome"], d["detail"]) for d in json.loads(r.stdout)]
                self.assertEqual(rows, [(build, "system", "cannot run", f"{program} is not installed")])
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, f"compare-heaps: the {build} rows cannot run: {program} is not installed\n"))


class a_disk_that_fills(unittest.TestCase, Leftovers):
    """TMPDIR or the chart's folder on a tmpfs that is full, mounted by the test."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a small tmpfs needs root")
        self.disk = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, self.disk)

    def mount(self, options):
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.disk], capture_output=True, text=True)
        if r.returncode:
            self.skipTest(f"cannot mount a tmpfs: {r.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", self.disk])

    def test_a_run_folder_that_cannot_be_made_ends_the_run_at_once(self):
        # Room for the run's folder and one row's: the other rows find no room.
        self.mount("size=1m,nr_inodes=4")
        with tempfile.TemporaryDirectory() as work:
            probe = fake_probe(work, "", "exec sleep 300")
            r = tool(*NATIVE, "--heap", "system", "--heap", "jemalloc", "--heap", "glibc-debug", probe,
                     env=dict(os.environ, TMPDIR=self.disk), timeout=30)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertRegex(r.stderr.decode(), rf"^compare-heaps: No space left on device: "
                             rf"{re.escape(self.disk)}/compare-heaps\.[^\n]+\n$")
            self.assertLeftNothing(self.disk)

    def test_a_chart_that_does_not_fit_leaves_no_part_of_itself(self):
        needs_matplotlib(self)
        self.mount("size=8k")
        with tempfile.TemporaryDirectory() as work:
            chart = os.path.join(self.disk, "heaps.svg")
            r = tool("--chart", chart, *NATIVE, "--heap", "system", fake_probe(work, report(ADDRESSES)))
            self.assertEqual((r.returncode, r.stderr.decode()),
                             (1, f"compare-heaps: --chart {chart!r}: No space left on device\n"))
            self.assertEqual(os.listdir(self.disk), [])

    def test_a_row_that_fails_is_not_held_up_by_the_rows_before_it(self):
        # The ordering itself, where which row finds the disk full is not left to chance.
        release = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            first = pool.submit(release.wait, 30)
            later = pool.submit(os.mkdir, "/nonexistent/folder")
            ordered = pool.submit(next, state.in_order([[first], [later]], lambda: None))
            try:
                self.assertIsInstance(ordered.exception(timeout=10), FileNotFoundError)
            finally:
                release.set()


class failed_blocks(unittest.TestCase):
    """heap_probe prints len 0 at c 0 for a block it could not get; the
    reports of such blocks are tables in the unit test and compare_heaps_test."""

    def test_a_heap_that_fails_one_allocation(self):
        r = tool("--json", *NATIVE, "--heap", f"onefail={ONEFAILHEAP}", PROBE)
        [row] = json.loads(r.stdout)
        self.assertEqual((row["outcome"], row["detail"]), ("blocks failed", "1 of 8 report blocks"))
        self.assertEqual(row["runs"][0]["size"][2], 0)
        self.assertEqual((row["slot"], row["placement"], len(row["addresses"])), (32, "ascending", 7))


class standard_output(unittest.TestCase):
    def late_reader(self, args, rows):
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        p = subprocess.Popen([TOOL, "--json", *args], stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        time.sleep(1)
        with os.fdopen(read_end, "rb") as f:
            out = f.read()
        err = p.communicate(timeout=120)[1]
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertEqual(len(json.loads(out)), rows)

    def test_a_non_blocking_pipe_with_a_late_reader_gets_everything(self):
        with tempfile.TemporaryDirectory() as work:
            self.late_reader(["--from", saved_rows(os.path.join(work, "rows.json"), 3000)], 3000)

    @long_case
    def test_a_non_blocking_pipe_with_a_late_reader_gets_every_row_of_a_run(self):
        with tempfile.TemporaryDirectory() as work:
            self.late_reader(["--runs", "100", *NATIVE, fake_probe(work, report(ADDRESSES))],
                             len(NATIVE_HEAPS))  # every linux-x86_64 heap


class order_of_rows(unittest.TestCase):
    def test_a_row_that_took_long_here_starts_first_next_time(self):
        # On one processor the rows run one at a time, in their order of start.
        with tempfile.TemporaryDirectory() as work:
            for name in ("quick", "slow"):
                shutil.copy(NOSIZEHEAP, os.path.join(work, f"{name}.so"))
            with open(os.path.join(work, "canned"), "w") as f:
                f.write(report(ADDRESSES))
            probe = script(work, "heap_probe", f'echo "${{LD_PRELOAD##*/}}" >> \'{work}/started\'\n'
                           f'case "$LD_PRELOAD" in */slow.so) sleep 1 ;; esac\ncat \'{work}/canned\'')
            env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"))
            for _ in range(2):
                r = tool("--json", *NATIVE, "--heap", f"quick={work}/quick.so", "--heap", f"slow={work}/slow.so",
                         probe, env=env, preexec_fn=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertGreaterEqual(json.loads(r.stdout)[1]["seconds"], 1)
            with open(os.path.join(work, "started")) as f:
                self.assertEqual(f.read().split(), ["quick.so", "slow.so", "slow.so", "quick.so"])


class wine_prefix(unittest.TestCase):
    """The prefix's making and locking, with stand-ins for Wine's programs
    that make what a prefix must hold; and once with Wine, where it is."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        made = os.path.join(self.work, "wineboot-ran")
        self.made = made
        self.said = []  # what the runs said they wait for
        self.programs = {
            "wineboot": script(self.work, "wineboot", f'echo x >> "{made}"\nmkdir -p "$WINEPREFIX" && cd "$WINEPREFIX" || exit 1\n'
                               "mkdir -p drive_c/windows/system32 && touch drive_c/windows/system32/kernel32.dll "
                               "user.reg && : > system.reg\n"
                               # As Wine links the user's folders to HOME.
                               "mkdir -p drive_c/users/u/AppData && ln -s \"$HOME\" drive_c/users/u/Documents && "
                               "ln -s \"$HOME/Templates\" drive_c/users/u/AppData/Templates"),
            "wine": script(self.work, "wine", 'echo "[$3]" >> "$WINEPREFIX/system.reg"'),
            "wineserver": script(self.work, "wineserver", "exit 0"),
        }
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = {"PATH": "/usr/bin:/bin", "WINEPREFIX": os.path.join(self.work, "cache", "wine"), "HOME": self.tmp}

    def make(self, version):
        session = Session(self.tmp)
        lock = wine.make_prefix(session, self.env, version, self.programs, self.said.append)
        lock.close()

    def boots(self):
        with open(self.made) as f:
            return len(f.read().split())

    def test_a_damaged_prefix_is_made_again(self):
        self.make("wine-9")
        self.make("wine-9")
        self.assertEqual(self.boots(), 1)
        shutil.rmtree(os.path.join(self.env["WINEPREFIX"], "drive_c"))
        # What a run killed (SIGKILL) while making one leaves beside it.
        os.makedirs(self.env["WINEPREFIX"] + ".new/drive_c/half-made")
        self.make("wine-9")
        self.assertEqual(self.boots(), 2)
        self.assertTrue(wine.prefix_ready(self.env["WINEPREFIX"], "wine-9"))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.env["WINEPREFIX"]))), ["wine", "wine.lock"])
        self.assertFalse(os.path.exists(os.path.join(self.env["WINEPREFIX"], "drive_c", "half-made")))

    def test_is_known_to_be_in_the_making_while_it_is_made_and_only_then(self):
        # What the line of progress says, a run's first on a fresh cache.
        seen = []
        made = wine.build_prefix

        def build(*args):
            seen.append(wine.MAKING.is_set())
            made(*args)
        with unittest.mock.patch.object(wine, "build_prefix", build):
            self.make("wine-9")
            self.make("wine-9")  # ready: not made again
        self.assertEqual((seen, wine.MAKING.is_set()), ([True], False))

    def test_leads_nowhere_outside_itself_once_made(self):
        # HOME is the run's folder, which goes with the run.
        self.make("wine-9")
        users = os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "u")
        for path in ("Documents", "AppData/Templates"):
            with self.subTest(path):
                self.assertFalse(os.path.islink(os.path.join(users, path)))
                self.assertEqual(os.listdir(os.path.join(users, path)), [])

    def test_a_prefix_in_use_is_not_remade_under_its_run(self):
        self.make("wine-8")
        with open(self.env["WINEPREFIX"] + ".lock") as held:
            fcntl.flock(held, fcntl.LOCK_SH)  # another run, using the prefix
            other = threading.Thread(target=self.make, args=("wine-9",))
            other.start()
            other.join(0.5)
            self.assertTrue(other.is_alive(), "the prefix was remade while in use")
            self.assertEqual(self.boots(), 1)
        other.join(30)
        self.assertEqual(self.boots(), 2)
        self.assertTrue(wine.prefix_ready(self.env["WINEPREFIX"], "wine-9"))

    def test_a_lock_held_too_long_is_waited_for_within_a_bound_and_named(self):
        self.make("wine-9")
        os.remove(os.path.join(self.env["WINEPREFIX"], "user.reg"))  # to be remade, under the lock alone
        saved = wine.LOCK_WAIT
        self.addCleanup(setattr, wine, "LOCK_WAIT", saved)
        wine.LOCK_WAIT = 1
        lock = self.env["WINEPREFIX"] + ".lock"
        for name, how in (("a_run_using_it", "--shared"), ("a_run_making_it", "--exclusive")):
            with self.subTest(name):
                # The lock held by flock alone, not by the sleep it waits for;
                # the two in a group of their own, which ends with them both.
                other = subprocess.Popen(["flock", "--close", how, lock, "sleep", "60"], start_new_session=True)
                self.addCleanup(end_group, other)
                wait_for(lambda: f" {other.pid} " in open("/proc/locks").read(), "the other run holds the lock", 10)
                said = []
                start = time.monotonic()
                with self.assertRaises(wine.WineFailure) as failed:
                    wine.make_prefix(Session(self.tmp), self.env, "wine-9", self.programs, said.append)
                self.assertLess(time.monotonic() - start, 10)
                self.assertEqual(str(failed.exception), f"the Wine prefix's lock {lock} is still held by process "
                                                        f"{other.pid} after 1 s")
                self.assertEqual(said, [f"waiting up to 1 s for the Wine prefix's lock {lock}, held by process "
                                        f"{other.pid}"])
                self.assertEqual(self.boots(), 1)
                end_group(other)

    def test_a_stop_while_it_is_made_stops_the_rows_and_leaves_no_half_made_prefix(self):
        prefix = self.env["WINEPREFIX"]
        left = []  # what is in the cache when the stop is over, and the tool exits

        def stopped_in_wineboot(session, command, cwd, env, limit):
            os.makedirs(os.path.join(env["WINEPREFIX"], "drive_c", "windows"))
            session.stop()  # as a signal's handler does
            left.append(sorted(os.listdir(os.path.dirname(prefix))))
            return -signal.SIGKILL, "", "", False

        script(self.work, "wineboot", 'mkdir -p "$WINEPREFIX/drive_c/windows"\n'
                                      "echo 'wine: could not load kernel32.dll' >&2; exit 1")
        failed = f"cannot run: Wine could not make a prefix in {prefix}: wineboot -i: wine: could not load kernel32.dll"
        # How wineboot ends, and the row.
        for name, capture, row in (("stopped", stopped_in_wineboot, None), ("failing", wine.capture, failed)):
            with self.subTest(name), mock.patch.object(wine, "prefix_path", return_value=prefix), \
                    mock.patch.object(wine, "programs", return_value=None), \
                    mock.patch.object(wine, "capture", side_effect=capture):
                session = Session(tempfile.mkdtemp(dir=self.tmp))
                runner = wine.Wine({"PATH": "/usr/bin:/bin"}, self.said.append, 1)
                runner.programs, runner.version = self.programs, "wine-9"
                job = runs.windows_job(registry.BUILDS["windows-i686"], ["wine", "heap_probe.exe"],
                                       registry.HEAPS["system"])
                if row is None:
                    with self.assertRaises(Stopped):
                        runs.run_row(session, job, runner, 1, 10)
                    self.assertEqual(left, [["wine.lock"]])
                else:
                    result = runs.run_row(session, job, runner, 1, 10).result
                    self.assertEqual(f"{result.outcome.value}: {result.detail}", row)
                self.assertEqual(os.listdir(os.path.dirname(prefix)), ["wine.lock"])

    def test_a_relative_cache_home_is_ignored(self):
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(XDG_CACHE_HOME="relcache", HOME=self.work)
        self.assertEqual(wine.prefix_path(), os.path.join(self.work, ".cache", "heap-probe", "wine"))

    def test_with_wine_a_stop_while_the_prefix_is_made_leaves_only_its_lock(self):
        probe = os.path.join(ROOT, "build", "windows-i686", "heap_probe.exe")
        if not wine.programs() or not os.path.exists(probe):
            self.skipTest("needs Wine and the windows-i686 build")
        cache = os.path.join(self.work, "cache")
        p = subprocess.Popen([TOOL, "--json", "--build", "windows-i686"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=dict(os.environ, XDG_CACHE_HOME=cache, TMPDIR=self.tmp))
        self.addCleanup(p.wait)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        wait_for(lambda: os.path.exists(os.path.join(cache, "heap-probe", "wine.new", "drive_c", "windows")),
                 "wineboot began the prefix", 120)
        os.kill(p.pid, signal.SIGHUP)
        out, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, err), (129, "compare-heaps: stopped by SIGHUP; 0 of 2 rows finished\n"))
        self.assertEqual([(r["outcome"], r["detail"]) for r in json.loads(out)], [("stopped", "by SIGHUP")] * 2)
        self.assertEqual(os.listdir(os.path.join(cache, "heap-probe")), ["wine.lock"])

    def test_with_wine_a_prefix_without_drive_c_is_made_again(self):
        probe = os.path.join(ROOT, "build", "windows-i686", "heap_probe.exe")
        if not wine.programs() or not os.path.exists(probe):
            self.skipTest("needs Wine and the windows-i686 build")
        # A cache of its own: the user's prefix, which other runs may be using, is left alone.
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(self.work, "cache"))
        r = tool("--json", "--build", "windows-i686", "--heap", "system", timeout=600, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        shutil.rmtree(os.path.join(self.work, "cache", "heap-probe", "wine", "drive_c"))
        r = tool("--json", "--build", "windows-i686", "--heap", "system", timeout=600, env=env)
        self.assertEqual((r.returncode, [d["outcome"] for d in json.loads(r.stdout)]), (0, ["ok"]), r.stderr)


def static_probe(work):
    """A static program that prints a report, or None without a C compiler that links one."""
    source = os.path.join(work, "probe.c")
    with open(source, "w") as f:
        f.write('#include <stdio.h>\nint main(void) { puts("--------"); for (int i = 0; i < 8; i++) '
                'printf("used[%5d]    len[%5d]   c[%8d]\\n", 100003, 24, 4096 + 32 * i); return 0; }\n')
    cc = shutil.which("cc")
    path = os.path.join(work, "static_probe")
    if not cc or subprocess.run([cc, "-static", "-o", path, source], capture_output=True).returncode:
        return None
    return path


# Command lines and surroundings that fail at once: the arguments (with
# {work}, {probe} and {library} filled in), the environment added, the
# folder to run in, and the exit status and line wanted.
BAD_INPUT = [
    ("time_limit_too_small", ["--time-limit", "1e-9", "{probe}"], {}, None, 2,
     "'1e-9' is not a number of seconds from 0.1 to 86400"),
    ("time_limit_underscore", ["--time-limit", "1_0", "{probe}"], {}, None, 2, "'1_0' is not a number of seconds"),
    ("time_limit_space", ["--time-limit", " 5", "{probe}"], {}, None, 2, "' 5' is not a number of seconds"),
    ("time_limit_arabic_indic", ["--time-limit", "\u0665", "{probe}"], {}, None, 2, "is not a number of seconds"),
    ("time_limit_past_a_day", ["--time-limit", "86401", "{probe}"], {}, None, 2, "is not a number of seconds"),
    ("time_limit_under_a_tenth", ["--time-limit", "0.09", "{probe}"], {}, None, 2, "is not a number of seconds"),
    ("probe_a_fifo", ["{work}/fifo"], {}, None, 1, "{work}/fifo is not a regular file"),
    ("probe_a_shared_library", ["{library}"], {}, None, 1, "{library} is a shared library, not a program"),
    ("relative_heap_in_a_gone_folder", ["--heap", "x=./lib.so", "{probe}"], {}, "gone", 1,
     "--heap './lib.so': a relative path, and the current directory is gone"),
    ("relative_chart_in_a_gone_folder", ["--chart", "x.svg", "{probe}"], {}, "gone", 1,
     "--chart 'x.svg': a relative path, and the current directory is gone"),
    ("relative_tmpdir_in_a_gone_folder", ["{probe}"], {"TMPDIR": "reltmp"}, "gone", 1,
     "TMPDIR 'reltmp': a relative path, and the current directory is gone"),
    ("too_many_rows_for_strips", ["--from", "{work}/many.json", "--strips", "{work}/x.png"], {}, None, 1,
     "--strips: 1625 rows are too many for one chart"),
    ("too_many_heaps_for_the_matrix", ["--from", "{work}/many.json", "--matrix", "{work}/x.svg"], {}, None, 1,
     "--matrix: 1625 heaps are too many for one matrix (at most 300); choose some with --heap"),
    # Said as it is, not as the missing matplotlib it would need to draw anything.
    ("too_many_rows_for_a_chart_without_matplotlib", ["--from", "{work}/many.json", "--chart", "{work}/x.svg"],
     {"PYTHONPATH": "{work}/hidden"}, None, 1, "--chart: 1625 rows are too many for one chart"),
    ("charts_without_matplotlib", ["--chart", "{work}/x.svg", "{probe}"], {"PYTHONPATH": "{work}/hidden"}, None, 1,
     "the charts need matplotlib (Debian's python3-matplotlib)"),
    ("chart_into_a_loop_of_links", ["--chart", "{work}/loop.svg", "{probe}"], {}, None, 1,
     "--chart '{work}/loop.svg': Too many levels of symbolic links"),
    ("two_charts_into_a_link_and_its_file", ["--chart", "{work}/x.svg", "--matrix", "{work}/link.svg", "{probe}"], {},
     None, 2, "--chart and --matrix name the same file"),
]


class bad_input(unittest.TestCase):
    def test_gets_one_line_and_no_traceback(self):
        for name, args, env, cwd, status, message in BAD_INPUT:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                probe = fake_probe(work, report(ADDRESSES))
                os.mkfifo(os.path.join(work, "fifo"))
                os.chmod(os.path.join(work, "fifo"), 0o755)
                saved_rows(os.path.join(work, "many.json"), 1625)
                hide_matplotlib(os.path.join(work, "hidden"))
                os.symlink("x.svg", os.path.join(work, "link.svg"))
                os.symlink("loop.svg", os.path.join(work, "loop.svg"))
                fill = {"work": work, "probe": probe, "library": NOSIZEHEAP}
                folder = None
                if cwd:
                    folder = os.path.join(work, cwd)
                    os.mkdir(folder)
                    # The folder goes once the tool is in it.
                    args = ["/bin/sh", "-c", f'cd "{folder}" && rmdir "{folder}" && exec "$0" "$@"', TOOL, *args]
                else:
                    args = [TOOL, *args]
                r = subprocess.run([a.format(**fill) for a in args], capture_output=True, timeout=60,
                                   env=dict(os.environ, **{k: v.format(**fill) for k, v in env.items()}))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertRegex(r.stderr.decode(), rf"^compare-heaps: [^\n]*{re.escape(message.format(**fill))}"
                                                    r"[^\n]*\n$")
                self.assertFalse(os.path.exists(os.path.join(work, "started")), "a probe ran")

    def test_help_onto_a_full_device(self):
        with open("/dev/full", "w") as full:
            r = subprocess.run([TOOL, "--help"], stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (1, b"compare-heaps: cannot write standard output: "
                                                      b"No space left on device\n"))

    def test_an_installed_tool_with_another_build(self):
        with tempfile.TemporaryDirectory() as prefix:
            os.makedirs(os.path.join(prefix, "bin"))
            shutil.copy(TOOL, os.path.join(prefix, "bin"))
            shutil.copytree(os.path.join(ROOT, "tools", "compare_heaps"),
                            os.path.join(prefix, "share", "heap-probe", "compare_heaps"))
            r = subprocess.run([os.path.join(prefix, "bin", "compare-heaps"), "--build", "windows-i686"],
                               capture_output=True, timeout=60)
            self.assertEqual((r.returncode, r.stderr.decode()), (2, "compare-heaps: an installed compare-heaps "
                             "runs the linux-x86_64 build alone; the other builds run from the source tree\n"))


class chart_files(unittest.TestCase):
    """A chart goes into what its path names: a FIFO or a device is written
    as it is, never replaced by a file, and a reader that never comes ends
    the run in one line."""

    def setUp(self):
        needs_matplotlib(self)
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.saved = saved_rows(os.path.join(self.work, "rows.json"), 3)

    def at(self, name):
        return os.path.join(self.work, name)

    def test_a_fifo_takes_the_whole_chart(self):
        # option, the FIFO, the name given (itself or a link to it), and how the picture starts and ends.
        for option, fifo, given, start, end in [
            ("--matrix", "m.svg", "m.svg", b"<?xml", b"</svg>\n"),
            ("--chart", "pipe", "chart.png", b"\x89PNG", b"IEND\xaeB`\x82"),
            ("--strips", "s.svg", "link.svg", b"<?xml", b"</svg>\n"),
        ]:
            with self.subTest(option):
                os.mkfifo(self.at(fifo))
                if given != fifo:
                    os.symlink(fifo, self.at(given))
                got = []

                def read(path=self.at(fifo)):
                    with open(path, "rb") as f:
                        got.append(f.read())
                reader = threading.Thread(target=read, daemon=True)
                reader.start()
                r = tool("--from", self.saved, option, self.at(given))
                reader.join(10)
                if reader.is_alive():  # nothing opened it to write: the reader's open is let go
                    os.close(os.open(self.at(fifo), os.O_WRONLY | os.O_NONBLOCK))
                    reader.join(10)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(stat.S_ISFIFO(os.stat(self.at(fifo)).st_mode), "the FIFO was replaced")
                self.assertTrue(got[0].startswith(start) and got[0].endswith(end), got[0][:60])

    @long_case
    def test_a_fifo_nobody_reads_ends_the_run_in_one_line(self):
        # The saved run's matrix is over 100 kB: more than a pipe holds unread.
        saved = os.path.join(ROOT, "docs", "heaps.json")
        for case, opened, said in [("nothing opens it", False, "a FIFO that nothing opened to read within 10 s"),
                                   ("its reader reads nothing", True, "its reader did not take the chart within 10 s")]:
            with self.subTest(case):
                os.mkfifo(self.at("m.svg"))
                reader = os.open(self.at("m.svg"), os.O_RDONLY | os.O_NONBLOCK) if opened else None
                try:
                    r = tool("--from", saved, "--matrix", self.at("m.svg"))
                finally:
                    if reader is not None:
                        os.close(reader)
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, f"compare-heaps: --matrix {self.at('m.svg')!r}: {said}\n"))
                self.assertTrue(stat.S_ISFIFO(os.stat(self.at("m.svg")).st_mode), "the FIFO was replaced")
                self.assertEqual(sorted(os.listdir(self.work)), ["m.svg", "rows.json"])
                os.remove(self.at("m.svg"))

    def test_a_fifo_or_device_in_a_folder_the_user_cannot_write_takes_the_chart(self):
        # What a user may write, in a folder of someone else's as /dev is; a
        # new file there is not writable.
        prefix, env = as_nobody(self)
        tmp = users_folder()
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(self.work, 0o755)
        os.chmod(self.saved, 0o644)
        theirs = self.at("theirs")
        os.mkdir(theirs)
        os.mkfifo(os.path.join(theirs, "m.svg"), 0o666)
        os.chmod(os.path.join(theirs, "m.svg"), 0o666)
        os.symlink("/dev/null", os.path.join(theirs, "null.svg"))
        os.chmod(theirs, 0o555)
        self.addCleanup(os.chmod, theirs, 0o755)
        for given, reads, status, said in [
            ("m.svg", True, 0, ""),
            ("null.svg", False, 0, ""),
            ("new.svg", False, 1, "compare-heaps: --matrix {!r}: not writable\n"),
        ]:
            with self.subTest(given):
                path = os.path.join(theirs, given)
                got = []
                reader = threading.Thread(target=lambda: got.append(open(path, "rb").read()), daemon=True)
                if reads:
                    reader.start()
                r = subprocess.run([*prefix, TOOL, "--from", self.saved, "--matrix", path], capture_output=True,
                                   env=dict(env, TMPDIR=tmp), timeout=120)
                if reads:
                    reader.join(10)
                    if reader.is_alive():  # nothing opened it to write: the reader's open is let go
                        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                        reader.join(10)
                    self.assertTrue(got and got[0].endswith(b"</svg>\n"), got)
                self.assertEqual((r.returncode, r.stderr.decode()), (status, said.format(path)))
                self.assertEqual(sorted(os.listdir(theirs)), ["m.svg", "null.svg"])

    def test_a_link_to_a_pipe_through_proc_takes_the_chart(self):
        # /dev/stderr leads to /proc/self/fd/2, and on to a pipe that has no name.
        os.symlink("/dev/stderr", self.at("err.svg"))
        r = tool("--from", self.saved, "--matrix", self.at("err.svg"))
        self.assertEqual(r.returncode, 0, r.stderr[-300:])
        self.assertTrue(r.stderr.startswith(b"<?xml") and r.stderr.endswith(b"</svg>\n"), r.stderr[:300])
        self.assertEqual(sorted(os.listdir(self.work)), ["err.svg", "rows.json"])

    def test_a_socket_is_no_fifo_to_wait_for(self):
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(self.at("m.svg"))
            listening.listen()
            r = tool("--from", self.saved, "--matrix", self.at("m.svg"))
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, f"compare-heaps: --matrix {self.at('m.svg')!r}: No such device or address\n"))
        self.assertTrue(stat.S_ISSOCK(os.stat(self.at("m.svg")).st_mode), "the socket was replaced")

    def test_a_device_takes_the_chart_as_it_is(self):
        if os.geteuid() != 0:
            self.skipTest("making a device needs root")
        # The device (its major and minor number), the name given, then the exit status and what is said.
        for device, number, given, status, said in [
            ("null.svg", (1, 3), "null.svg", 0, ""),
            # A link named .svg to a device named otherwise: the format is the name's that was given.
            ("null", (1, 3), "link.svg", 0, ""),
            ("full", (1, 7), "link.png", 1, "compare-heaps: --matrix {!r}: No space left on device\n"),
        ]:
            with self.subTest(given):
                os.mknod(self.at(device), 0o666 | stat.S_IFCHR, os.makedev(*number))
                if given != device:
                    os.symlink(device, self.at(given))
                r = tool("--from", self.saved, "--matrix", self.at(given))
                self.assertEqual((r.returncode, r.stderr.decode()), (status, said.format(self.at(given))))
                self.assertTrue(stat.S_ISCHR(os.stat(self.at(device)).st_mode), "the device was replaced")
                self.assertEqual(sorted(os.listdir(self.work)), sorted({"rows.json", device, given}))
                for name in {device, given}:
                    os.remove(self.at(name))


LAB = {"name": "lab", "os": "Debian GNU/Linux 12 (bookworm)", "processor": "x86_64", "libc": "glibc 2.36"}


def saved_text(*rows, size=None):
    """A --json file's text of rows, each the system row on linux-x86_64 of
    the lab machine but for what it sets, padded with spaces to size bytes."""
    row = {"machine": LAB, "build": "linux-x86_64", "heap": "system", "version": "2.36", "library": None,
           "options": None, "outcome": "ok", "detail": None, "runs": [{"size": [24] * 8, "addresses": ADDRESSES}]}
    text = json.dumps([dict(row, **r) for r in rows]).encode()
    return text + b" " * (size - len(text)) if size else text


# Saved runs and captured reports that must not be drawn: the files in
# {work} (name -> the rows' changes, or bytes), the arguments, what goes to
# standard input, and the exit status and the whole line wanted. Every case
# asks for a matrix too, which must not be made.
ELSEWHERE = [
    ("saved_run_that_does_not_parse", {"torn.json": b'[{"build": '}, ["--from", "{work}/torn.json"], None, 1,
     "--from '{work}/torn.json': not rows saved by --json (Expecting value: line 1 column 12 (char 11))"),
    ("two_machines_under_one_name", {"a.json": [{}], "b.json": [{"machine": dict(LAB, processor="aarch64"),
                                                                 "build": "linux-aarch64"}]},
     ["--from", "{work}/a.json", "--from", "{work}/b.json"], None, 1,
     "--from '{work}/b.json': rows of two machines under the name 'lab': processor 'aarch64' here, 'x86_64' in "
     "--from '{work}/a.json'"),
    ("two_machines_behind_a_saved_report_of_their_name",
     {"report.json": [{"machine": dict(LAB, os=None, processor=None, libc=None), "build": "windows-i686"}],
      "a.json": [{}], "b.json": [{"machine": dict(LAB, processor="aarch64"), "build": "linux-aarch64"}]},
     ["--from", "{work}/report.json", "--from", "{work}/a.json", "--from", "{work}/b.json"], None, 1,
     "--from '{work}/b.json': rows of two machines under the name 'lab': processor 'aarch64' here, 'x86_64' in "
     "--from '{work}/a.json'"),
    ("a_row_that_took_less_than_no_time", {"a.json": [{"seconds": -1}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': not rows saved by --json (a row of 'linux-x86_64' took -1 seconds, not a time a run "
     "takes)"),
    ("a_growth_heap_sizes_does_not_print", {"a.json": [{"held": 18.431, "measure": "resident pages"}]},
     ["--from", "{work}/a.json"], None, 1, "--from '{work}/a.json': not rows saved by --json (a row of linux-x86_64 "
     "system with a growth of 18.431 by 'resident pages', not one heap_sizes prints)"),
    ("the_same_row_twice_in_one_file", {"a.json": [{}, {"version": "2.37"}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': the row linux-x86_64 system of 'lab' is given twice"),
    ("the_same_file_twice", {"a.json": [{}]}, ["--from", "{work}/a.json", "--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': the row linux-x86_64 system of 'lab' is given twice"),
    ("a_report_of_a_saved_row", {"a.json": [{}], "r.txt": report(ADDRESSES).encode()},
     ["--from", "{work}/a.json", "--report", "{work}/r.txt", "--machine", "lab", "--build", "linux-x86_64",
      "--heap", "system"], None, 1,
     "--report '{work}/r.txt': the row linux-x86_64 system of 'lab' is given twice, first in --from '{work}/a.json'"),
    ("two_files_that_name_no_machine", {"old.json": [{"machine": None}], "older.json": [{"machine": None}]},
     ["--from", "{work}/old.json", "--from", "{work}/older.json"], None, 1,
     "--from '{work}/older.json': the row linux-x86_64 system of the unnamed machine is given twice, first in "
     "--from '{work}/old.json'"),
    ("saved_run_a_byte_past_16_mib", {"big.json": saved_text({}, size=16 * 2 ** 20 + 1)},
     ["--from", "{work}/big.json"], None, 1,
     "--from '{work}/big.json': larger than 16 MiB, the most compare-heaps reads of one"),
    ("saved_run_from_dev_zero", {}, ["--from", "/dev/zero"], None, 1,
     "--from '/dev/zero': larger than 16 MiB, the most compare-heaps reads of one"),
    ("report_from_dev_zero", {}, ["--report", "/dev/zero", "--machine", "m", "--build", "linux-x86_64", "--heap",
                                  "system"], None, 1,
     "--report '/dev/zero': larger than 4096 bytes, the most compare-heaps reads of one"),
    ("report_on_standard_input_a_byte_past_4096", {}, ["--report", "-", "--machine", "m", "--build",
                                                       "linux-x86_64", "--heap", "system"],
     report(ADDRESSES) + "x" * (4097 - len(report(ADDRESSES))), 1,
     "--report '-': larger than 4096 bytes, the most compare-heaps reads of one"),
    ("build_name_with_an_escape", {"a.json": [{"build": "linux\x1bx86_64"}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': a build name with a control character: 'linux\\x1bx86_64'"),
    ("machine_name_with_a_newline", {"a.json": [{"machine": dict(LAB, name="lab\nB")}]},
     ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': a machine name with a control character: 'lab\\nB'"),
    ("heap_name_with_a_byte_that_is_not_utf_8", {"a.json": b'[{"build": "linux-x86_64", "heap": "sys\xfftem", '
                                                          b'"version": null, "library": null, "options": null, '
                                                          b'"outcome": "not built", "detail": null, "runs": []}]'},
     ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': a heap name with a byte that is not UTF-8: 'sys\\udcfftem'"),
    ("machine_with_an_empty_name", {"a.json": [{"machine": dict(LAB, name="")}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': a machine with an empty name"),
    ("build_with_an_empty_name", {"a.json": [{"build": ""}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': a build with an empty name"),
    ("machine_with_a_name_of_spaces", {"a.json": [{"machine": dict(LAB, name="  ")}]}, ["--from", "{work}/a.json"],
     None, 1, "--from '{work}/a.json': a machine with an empty name"),
    ("machine_option_of_a_space", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--machine", " ", "--build", "linux-x86_64", "--heap", "system"], None, 2,
     "--machine ' ': a machine needs a name without control characters"),
    ("machine_option_with_a_newline", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--machine", "a\nb", "--build", "linux-x86_64", "--heap", "system"], None, 2,
     "--machine 'a\\nb': a machine needs a name without control characters"),
    ("report_without_its_machine", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--build", "linux-x86_64", "--heap", "system"], None, 2,
     "--report needs --machine, one --build and one --heap to name its row"),
    ("machine_for_saved_rows", {"a.json": [{}]}, ["--from", "{work}/a.json", "--machine", "x"], None, 2,
     "--machine names a run here or a captured report; saved rows carry their own"),
    ("matrix_path_with_a_newline", {"a.json": [{}]}, ["--from", "{work}/a.json", "--matrix", "{work}/no\nfolder/m.svg"],
     None, 1, "--matrix '{work}/no\\nfolder/m.svg': no folder '{work}/no\\nfolder'"),
    # Saved rows that no run gives.
    ("ok_row_without_runs", {"a.json": [{"runs": []}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': not rows saved by --json (a row of linux-x86_64 system with 0 runs, not 1 to 100)"),
    ("row_of_101_runs", {"a.json": [{"runs": [{"size": [24] * 8, "addresses": ADDRESSES}] * 101}]},
     ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': not rows saved by --json (a row of linux-x86_64 system with 101 runs, not 1 to 100)"),
    ("ok_row_of_blocks_all_at_0", {"a.json": [{"runs": [{"size": [0] * 8, "addresses": [0] * 8}]}]},
     ["--from", "{work}/a.json"], None, 1, "--from '{work}/a.json': not rows saved by --json (a run of linux-x86_64 "
     "system that is out of memory: all 8 report blocks failed)"),
    ("no_size_row_with_sizes", {"a.json": [{"outcome": "no size"}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': not rows saved by --json (a row of linux-x86_64 system that is no size, of runs that "
     "are ok)"),
    ("saved_size_below_minus_1", {"a.json": [{"runs": [{"size": [-5] * 8, "addresses": ADDRESSES}]}]},
     ["--from", "{work}/a.json"], None, 1, "--from '{work}/a.json': not rows saved by --json (len neither -1 nor a "
     "32-bit size: 'used[    0]    len[   -5]   c[    4096]')"),
    ("saved_64_bit_address_on_i686", {"a.json": [{"build": "linux-i686", "runs": [
        {"size": [24] * 8, "addresses": [2 ** 32 + a for a in ADDRESSES]}]}]}, ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': not rows saved by --json (c beyond the build's 32-bit addresses: "
     "'used[    0]    len[   24]   c[4294971392]')"),
    ("machine_name_with_a_line_separator", {"a.json": [{"machine": dict(LAB, name="lab\u2028B")}]},
     ["--from", "{work}/a.json"], None, 1,
     "--from '{work}/a.json': a machine name with a control character: 'lab\\u2028B'"),
    ("heap_name_that_turns_the_text_around", {"a.json": [{"heap": "sys\u202emet"}]}, ["--from", "{work}/a.json"],
     None, 1, "--from '{work}/a.json': a heap name with a control character: 'sys\\u202emet'"),
    # Captures no probe of the build they are named as prints, or of a row
    # that cannot exist.
    ("64_bit_report_as_linux_i686", {"r.txt": report([2 ** 40 + a for a in ADDRESSES]).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "linux-i686", "--heap", "system"], None, 1,
     "--report '{work}/r.txt': malformed: c beyond the build's 32-bit addresses: "
     "'used[100003]    len[   24]   c[1099511631872]'"),
    ("64_bit_report_as_a_cortex_m3_board", {"r.txt": report([2 ** 40 + a for a in ADDRESSES]).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "baremetal-newlib-cortex-m3", "--heap", "system"],
     None, 1, "--report '{work}/r.txt': malformed: c beyond the build's 32-bit addresses: "
     "'used[100003]    len[   24]   c[1099511631872]'"),
    ("report_of_a_size_no_heap_gives", {"r.txt": report(ADDRESSES, size=-5).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "linux-x86_64", "--heap", "system"], None, 1,
     "--report '{work}/r.txt': malformed: len neither -1 nor a 32-bit size: "
     "'used[100003]    len[   -5]   c[    4096]'"),
    ("jemalloc_on_static_musl", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "linux-musl-x86_64", "--heap", "jemalloc"], None, 1,
     "--report '{work}/r.txt': no jemalloc row of linux-musl-x86_64 can exist: a static probe ignores LD_PRELOAD"),
    ("tsan_on_linux_i686", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "linux-i686", "--heap", "tsan"], None, 1,
     "--report '{work}/r.txt': no tsan row of linux-i686 can exist: clang 14 refuses -fsanitize=thread for i386"),
    ("glibc_mte_on_x86_64", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "linux-x86_64", "--heap", "glibc-mte"], None, 1,
     "--report '{work}/r.txt': no glibc-mte row of linux-x86_64 can exist: glibc-mte runs on linux-aarch64 alone"),
    ("parameter_checking_on_linux", {"r.txt": report(ADDRESSES).encode()},
     ["--report", "{work}/r.txt", "--machine", "m", "--build", "linux-x86_64", "--heap", "parameter-checking"],
     None, 1, "--report '{work}/r.txt': no parameter-checking row of linux-x86_64 can exist: parameter-checking is a "
     "Windows heap"),
]


class input_from_elsewhere(unittest.TestCase):
    def test_gets_one_line_before_any_output_or_drawing(self):
        for name, files, args, stdin, status, line in ELSEWHERE:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                for file, content in files.items():
                    with open(os.path.join(work, file), "wb") as f:
                        f.write(content if isinstance(content, bytes) else saved_text(*content))
                matrix = os.path.join(work, "m.svg")
                chart = [] if "--matrix" in args else ["--matrix", matrix]
                r = tool(*(a.format(work=work) for a in args), *chart, input=stdin.encode() if stdin else b"")
                self.assertEqual((r.returncode, r.stderr.decode(), r.stdout), (status, f"compare-heaps: "
                                 f"{line.format(work=work)}\n", b""))
                self.assertFalse(os.path.exists(matrix), "a matrix was drawn")


class a_fifo_to_read(unittest.TestCase):
    def test_that_nothing_writes_to_is_given_up_after_the_wait_and_one_written_is_read(self):
        for option in (["--from"], ["--report"]):
            with self.subTest(option[0]), tempfile.TemporaryDirectory() as work:
                fifo = os.path.join(work, "fifo")
                os.mkfifo(fifo)
                more = ["--machine", "m", *NATIVE, "--heap", "system"] if option == ["--report"] else []
                r = tool(*option, fifo, *more, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", f"compare-heaps: "
                                 f"{option[0]} {fifo!r}: a FIFO that nothing wrote to within {inputs.READER_WAIT} s\n"))
                # A writer that comes a second late is waited for.
                content = saved_text({}).decode() if option == ["--from"] else report(ADDRESSES)
                writer = subprocess.Popen(["sh", "-c", 'sleep 1; printf %s "$1" > "$2"', "sh", content, fifo])
                r = tool("--json", *option, fifo, *more, timeout=60)
                writer.wait(10)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([row["addresses"] for row in json.loads(r.stdout)], [ADDRESSES])


class heaps_of_ones_own(unittest.TestCase):
    """Two libraries of one's own, each with its settings, and a library
    that is a known heap's however it is named."""

    def rows(self, work, *args):
        """The rows of a run of the fake probe, and heap_sizes beside it,
        under copies of the heap without a size query, a.so and b.so: each
        run leaves the environment it had in work, named by program and
        library, and heap_sizes gives a's row a growth of 1.25 and b's 2.50."""
        for name in ("a.so", "b.so"):
            shutil.copy(NOSIZEHEAP, os.path.join(work, name))
        seen = 'env > "{work}/{program}.${{LD_PRELOAD##*/}}"'
        probe = fake_probe(work, report(ADDRESSES), seen.format(work=work, program="probe"))
        # Every request line heap_sizes prints, by a heap without a size query.
        requests = re.sub(r"len\[ *[0-9]+\]", "len[   -1]", SIZES.rsplit("held", 1)[0])
        fake_sizes(work, requests,
                   'case "$LD_PRELOAD" in\n'
                   "*/a.so) echo 'held[1.25] per one-byte block, by resident pages' ;;\n"
                   "*/b.so) echo 'held[2.50] per one-byte block, by resident pages' ;;\n"
                   "esac\n" + seen.format(work=work, program="sizes"))
        r = tool("--json", *NATIVE, *args, probe)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_a_setting_reaches_the_heap_it_was_given_for_and_no_other(self):
        with tempfile.TemporaryDirectory() as work:
            rows = self.rows(work, "--heap", f"a={work}/a.so", "--heap", f"b={work}/b.so",
                             "--set", "a:HEAP_SETTING=1", "--set", "b:OTHER_SETTING=2")
            self.assertEqual([(d["heap"], d["outcome"], d["options"]) for d in rows],
                             [("a", "ok", "environment: HEAP_SETTING=1"), ("b", "ok", "environment: OTHER_SETTING=2")])
            for program in ("probe", "sizes"):
                for library, wanted in (("a.so", {"HEAP_SETTING": "1"}), ("b.so", {"OTHER_SETTING": "2"})):
                    with self.subTest(program=program, library=library), \
                            open(os.path.join(work, f"{program}.{library}")) as f:
                        got = dict(line.split("=", 1) for line in f.read().splitlines())
                        self.assertEqual({k: v for k, v in got.items() if k.endswith("_SETTING")}, wanted)

    def test_the_held_column_is_each_rows_own_after_a_row_decided_without_a_run(self):
        with tempfile.TemporaryDirectory() as work:
            rows = self.rows(work, "--heap", "gone=libnosuch.so.9", "--heap", f"a={work}/a.so",
                             "--heap", f"b={work}/b.so")
            self.assertEqual([(d["heap"], d["outcome"], d["held"]) for d in rows],
                             [("gone", "refused", None), ("a", "ok", 1.25), ("b", "ok", 2.5)])

    def test_jemalloc_refusing_a_setting_is_refused_however_it_was_named(self):
        jemalloc = registry.HEAPS["jemalloc"]
        [soname] = jemalloc.libraries
        library = binaries.find_library([soname], registry.NATIVE, binaries.loader_cache())
        if library is None:
            self.skipTest(f"jemalloc is not installed (Debian's {jemalloc.package})")
        refused = ("refused", "<jemalloc>: Invalid conf pair: bogus:true")
        with tempfile.TemporaryDirectory() as work:
            copy = shutil.copy(library, os.path.join(work, "libmine.so"))
            # How the library is given, and whether heap_sizes runs in the probe's place.
            for name, given, program in (("by_soname", soname, []), ("by_path", library, []),
                                         ("by_a_copy_of_another_name", copy, []),
                                         ("by_soname_with_sizes", soname, ["--sizes"])):
                with self.subTest(name):
                    r = tool("--json", *program, *NATIVE, "--heap", f"j={given}", "--set", "j:MALLOC_CONF=bogus:true",
                             PROBE)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    [row] = json.loads(r.stdout)
                    self.assertEqual((row["outcome"], row["detail"]), refused)


class odd_surroundings(unittest.TestCase):
    """What runs, though around it things are not as they usually are."""

    def test_a_truncated_library_is_cut_short(self):
        with tempfile.TemporaryDirectory() as work:
            cut = os.path.join(work, "libcut.so")
            with open(NOSIZEHEAP, "rb") as f, open(cut, "wb") as out:
                out.write(f.read(3000))
            r = tool("--json", *NATIVE, "--heap", f"cut={cut}", fake_probe(work, report(ADDRESSES)))
            [row] = json.loads(r.stdout)
            self.assertEqual((row["outcome"], row["detail"]), ("refused", f"{cut} is cut short: its tables lie "
                                                                          "past its end"))

    def test_a_chart_onto_a_link_writes_the_file_it_names(self):
        needs_matplotlib(self)
        with tempfile.TemporaryDirectory() as work:
            os.symlink("real.svg", os.path.join(work, "link.svg"))
            r = tool("--chart", os.path.join(work, "link.svg"), *NATIVE, "--heap", "system",
                     fake_probe(work, report(ADDRESSES)))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.readlink(os.path.join(work, "link.svg")), "real.svg")
            with open(os.path.join(work, "real.svg")) as f:
                self.assertIn("<svg", f.read())

    def test_matplotlib_keeps_nothing_and_says_nothing_for_a_user_without_a_home(self):
        if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode:
            self.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")
        prefix, env = as_a_user()
        work = users_folder()
        self.addCleanup(shutil.rmtree, work)
        probe = fake_probe(work, report(ADDRESSES))
        saved = saved_rows(os.path.join(work, "rows.json"), 2)
        for name, args in (("runs", [*NATIVE, "--heap", "system", probe]), ("saved_rows", ["--from", saved])):
            with self.subTest(name):
                tmp = users_folder()
                self.addCleanup(shutil.rmtree, tmp, True)
                chart = os.path.join(work, f"{name}.svg")
                r = subprocess.run([*prefix, TOOL, "--chart", chart, *args], capture_output=True,
                                   env=dict(env, TMPDIR=tmp), timeout=120)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(os.path.getsize(chart))
                self.assertEqual(os.listdir(tmp), [])

    def test_a_users_matplotlib_settings_change_no_chart(self):
        needs_matplotlib(self)
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        saved = saved_rows(os.path.join(work, "rows.json"), 3)
        settings = os.path.join(work, "settings")
        os.mkdir(settings)
        with open(os.path.join(settings, "matplotlibrc"), "w") as f:
            f.write("backend: nosuchbackend\nsavefig.facecolor: red\nfont.family: nosuchfont\n")
        # A user's own Python: a matplotlib that fails to import and a
        # usercustomize that speaks, in the user's site folder.
        home = os.path.join(work, "home")
        site = os.path.join(home, ".local", "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                            "site-packages")
        os.makedirs(os.path.join(site, "matplotlib"))
        with open(os.path.join(site, "matplotlib", "__init__.py"), "w") as f:
            f.write("raise ImportError('a matplotlib in the user site folder')\n")
        with open(os.path.join(site, "usercustomize.py"), "w") as f:
            f.write("import sys; sys.stderr.write('usercustomize ran\\n')\n")
        plain = os.path.join(work, "plain.svg")
        cache = os.path.join(work, "cache")
        r = tool("--from", saved, "--matrix", plain, cwd=work, env=dict(os.environ, XDG_CACHE_HOME=cache))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        # matplotlib's font cache is kept in the tool's own, for the next run.
        fonts = os.path.join(cache, "heap-probe", "matplotlib")
        self.assertTrue([f for f in os.listdir(fonts) if f.startswith("fontlist-")], os.listdir(fonts))
        config = os.path.join(work, "config")
        os.makedirs(os.path.join(config, "matplotlib"))
        shutil.copy(os.path.join(settings, "matplotlibrc"), os.path.join(config, "matplotlib"))
        # Where the settings are: the current directory's matplotlibrc, the
        # environment's, or the user's own in their settings folder; and the
        # user's site folder of Python's modules.
        for name, cwd, env in [
            ("matplotlibrc_in_the_current_directory", settings, {}),
            ("matplotlibrc_in_the_users_settings", work, {"XDG_CONFIG_HOME": config}),
            ("MATPLOTLIBRC", work, {"MATPLOTLIBRC": os.path.join(settings, "matplotlibrc")}),
            ("MPLBACKEND", work, {"MPLBACKEND": "nosuchbackend"}),
            ("pythons_user_site_folder", work, {"HOME": home}),
        ]:
            with self.subTest(name):
                drawn = os.path.join(work, f"{name}.svg")
                r = tool("--from", saved, "--matrix", drawn, cwd=cwd, env=dict(os.environ, **env))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                with open(plain, "rb") as a, open(drawn, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_a_chart_from_a_folder_the_user_may_enter_but_not_read(self):
        needs_matplotlib(self)
        prefix, env = as_nobody(self)
        work = users_folder()
        self.addCleanup(shutil.rmtree, work, True)
        saved = saved_rows(os.path.join(work, "rows.json"), 3)
        os.chmod(saved, 0o644)
        folder = os.path.join(work, "enter-only")
        os.mkdir(folder, 0o311)
        os.chmod(folder, 0o311)
        tmp = users_folder()
        self.addCleanup(shutil.rmtree, tmp, True)
        r = subprocess.run([*prefix, TOOL, "--from", saved, "--matrix", "../m.svg"], capture_output=True,
                           env=dict(env, TMPDIR=tmp), cwd=folder, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.getsize(os.path.join(work, "m.svg")))
        self.assertEqual(os.listdir(tmp), [])

    def test_words_from_a_saved_file_stay_on_their_line(self):
        # A name with a control character is refused; the other words are written escaped.
        with tempfile.TemporaryDirectory() as work:
            saved = os.path.join(work, "rows.json")
            with open(saved, "w") as f:
                json.dump([{"build": "linux-x86_64", "heap": "a|b", "version": "2.36\n1", "library": None,
                            "options": "X=1\r|Y=2", "outcome": "not built", "detail": "no\nprobe", "runs": [
                                {"size": [24] * 8, "addresses": ADDRESSES}] * 2}], f)
            # The line of what the numbers are and a blank one, then the
            # heading and the row: in the table its reason and options under it.
            for form, lines, reason in (([], 6, "\n    no\\x0aprobe\n"), (["--markdown"], 5, "not built: no\\x0aprobe")):
                with self.subTest(form or "table"):
                    r = tool(*form, "--all", "--from", saved)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    out = r.stdout.decode()
                    self.assertEqual(len(out.splitlines()), lines, out)
                    for word in ("2.36\\x0a1", "X=1\\x0d", reason):
                        self.assertIn(word, out)
                    self.assertNotIn("repeats", out)

    def test_a_profiler_in_the_tool_stops_nothing(self):
        # glibc's profiler of a library, asked for in the tool's own
        # environment, ticks with SIGPROF for as long as the tool runs.
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, LD_PROFILE="libc.so.6", LD_PROFILE_OUTPUT=work)
            r = tool("--json", *NATIVE, "--heap", "system", fake_probe(work, report(ADDRESSES)), env=env)
            self.assertTrue(os.path.exists(os.path.join(work, "libc.so.6.profile")), "no profile was kept")
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            [row] = json.loads(r.stdout)
            self.assertEqual((row["outcome"], row["addresses"]), ("ok", ADDRESSES))

    def test_static_rows_carry_no_options(self):
        with tempfile.TemporaryDirectory() as work:
            probe = static_probe(work)
            if probe is None:
                self.skipTest("no C compiler that links a static program")
            r = tool("--json", *NATIVE, "--heap", "system", "--heap", "valgrind", "--heap", "asan", probe)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = json.loads(r.stdout)
            self.assertEqual([(d["heap"], d["outcome"], d["options"]) for d in rows],
                             [("system", "ok", None), ("valgrind", "static build", None), ("asan", "static build", None)])

    def test_names_go_out_as_they_came_in_an_iso_8859_1_locale(self):
        localedef = shutil.which("localedef")
        if not localedef or not os.path.exists("/usr/share/i18n/locales/en_US"):
            self.skipTest("needs localedef and Debian's locales to make an ISO-8859-1 locale")
        with tempfile.TemporaryDirectory() as work:
            locales = os.path.join(work, "locales")
            os.mkdir(locales)
            made = subprocess.run([localedef, "-i", "en_US", "-f", "ISO-8859-1",
                                   os.path.join(locales, "en_US.ISO-8859-1")], capture_output=True)
            if made.returncode:
                self.skipTest(f"localedef: {made.stderr.decode().strip()}")
            folder = os.path.join(work, "\u20ac").encode()
            os.mkdir(folder)
            shutil.copy(NOSIZEHEAP, os.path.join(folder, b"lib.so"))
            env = dict(os.environ, LOCPATH=locales, LANG="en_US.ISO-8859-1", LC_ALL="en_US.ISO-8859-1")
            r = subprocess.run([TOOL.encode(), *[a.encode() for a in NATIVE], b"--heap", b"x=" + folder + b"/lib.so",
                                PROBE.encode()], capture_output=True, env=env, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(folder + b"/lib.so has no malloc_usable_size", r.stdout)
            r = subprocess.run([TOOL.encode(), *[a.encode() for a in NATIVE], b"--heap", b"y=" + folder + b"/none.so",
                                PROBE.encode()], capture_output=True, env=env, timeout=120)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (1, b"", b"compare-heaps: --heap y=" + folder + b"/none.so: No such file or directory\n"))


if __name__ == "__main__":
    PROBE, ONEFAILHEAP, NOSIZEHEAP = (os.path.realpath(a) for a in sys.argv[1:4])
    LONG = sys.argv[4:5] == ["--long"]
    leftovers.main(argv=sys.argv[:1] + sys.argv[4 + LONG:], verbosity=2)
