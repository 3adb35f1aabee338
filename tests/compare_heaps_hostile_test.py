"""compare-heaps under a hostile user: every signal that ends a process, a
disk that fills, a standard output that will not take the output, failed
blocks, a damaged or shared Wine prefix, bad input and odd surroundings.
Each stop says why in one line and leaves no process and no file behind.

usage: compare_heaps_hostile_test.py PROBE HEAPCOUNT NOSIZEHEAP [unittest arguments]"""

import concurrent.futures
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "tools", "compare-heaps")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import cli, wine  # noqa: E402
from compare_heaps.processes import Session  # noqa: E402
from compare_heaps_test import processes_with  # noqa: E402

PROBE = HEAPCOUNT = NOSIZEHEAP = None
NATIVE = ["--build", "linux-x86_64"]
ADDRESSES = [4096, 4128, 4160, 4192, 4224, 4256, 4288, 4320]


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


def tool(*args, env=None, timeout=120, **kw):
    return subprocess.run([TOOL, *args], capture_output=True, env=env, timeout=timeout, **kw)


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


class Leftovers:
    def assertLeftNothing(self, tmp):
        time.sleep(0.2)  # what a SIGKILL ends is gone a moment later
        self.assertEqual(processes_with(f"TMPDIR={tmp}"), [])
        self.assertEqual(os.listdir(tmp), [])


class signals(unittest.TestCase, Leftovers):
    """A run stopped by a signal, from outside, as a closed terminal, a
    Ctrl-C or a supervisor stops it."""

    def test_every_signal_whose_default_ends_a_process_is_caught(self):
        # From signal(7): all that terminate or dump core, but the one that
        # cannot be caught, the two Python ignores and the processor's faults.
        expected = {1, 2, 3, 5, 6, 10, 12, 14, 15, 16, 24, 26, 27, 29, 30, 31, *range(34, 65)}
        self.assertEqual(set(cli.ENDING), expected)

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
        for signum in sorted(cli.ENDING):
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

    def test_a_second_signal_while_standard_output_is_full_is_not_a_second_stop(self):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as tmp:
            read_end, write_end = os.pipe()
            p = self.start(work, tmp, stdout=write_end)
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

    def test_a_signal_while_the_modules_load(self):
        if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode:
            self.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")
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
        if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode:
            self.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")
        self.mount("size=8k")
        with tempfile.TemporaryDirectory() as work:
            chart = os.path.join(self.disk, "heaps.svg")
            r = tool("--chart", chart, *NATIVE, "--heap", "system", fake_probe(work, report(ADDRESSES)))
            self.assertEqual((r.returncode, r.stderr.decode()),
                             (1, f"compare-heaps: --chart {chart}: No space left on device\n"))
            self.assertEqual(os.listdir(self.disk), [])

    def test_a_row_that_fails_is_not_held_up_by_the_rows_before_it(self):
        # The ordering itself, where which row finds the disk full is not left to chance.
        release = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            first = pool.submit(release.wait, 30)
            later = pool.submit(os.mkdir, "/nonexistent/folder")
            ordered = pool.submit(next, cli.in_order([first, later]))
            try:
                self.assertIsInstance(ordered.exception(timeout=10), FileNotFoundError)
            finally:
                release.set()


class failed_blocks(unittest.TestCase):
    """heap_probe prints len 0 at c 0 for a block it could not get."""

    def row(self, text):
        with tempfile.TemporaryDirectory() as work:
            r = tool("--json", *NATIVE, "--heap", "system", fake_probe(work, text))
            self.assertEqual(r.returncode, 0, r.stderr)
            [row] = json.loads(r.stdout)
            return row

    def test_one_failed_block_is_left_out_of_the_numbers(self):
        row = self.row(report([4096, 4128, 0, 4160, 4192, 4224, 4256, 4288]))
        self.assertEqual((row["outcome"], row["detail"]), ("blocks failed", "1 of 8 report blocks"))
        self.assertEqual(row["addresses"], [4096, 4128, 4160, 4192, 4224, 4256, 4288])
        self.assertEqual((row["size"], row["gaps"], row["slot"], row["placement"]),
                         ([24] * 7, [32] * 6, 32, "ascending"))

    def test_eight_failed_blocks_are_out_of_memory_with_no_numbers(self):
        row = self.row(report([0] * 8))
        self.assertEqual((row["outcome"], row["detail"]), ("out of memory", "all 8 report blocks failed"))
        self.assertEqual([row[k] for k in ("size", "slot", "addresses", "gaps", "placement", "runs")],
                         [None, None, None, None, None, []])

    def test_a_heap_that_fails_one_allocation(self):
        env = dict(os.environ, HEAPCOUNT_OUT=os.devnull, HEAPCOUNT_FAIL_FROM="100003", HEAPCOUNT_FAIL_COUNT="1")
        r = tool("--json", *NATIVE, "--heap", f"onefail={HEAPCOUNT}", PROBE, env=env)
        [row] = json.loads(r.stdout)
        self.assertEqual((row["outcome"], row["detail"]), ("blocks failed", "1 of 8 report blocks"))
        self.assertEqual(row["runs"][0]["size"][2], 0)
        self.assertEqual((row["slot"], row["placement"], len(row["addresses"])), (32, "ascending", 7))


class standard_output(unittest.TestCase):
    def test_a_non_blocking_pipe_with_a_late_reader_gets_everything(self):
        with tempfile.TemporaryDirectory() as work:
            saved = saved_rows(os.path.join(work, "rows.json"), 3000)
            probe = fake_probe(work, report(ADDRESSES))
            for name, args, rows in (("from", ["--from", saved], 3000),
                                     ("runs", ["--runs", "100", *NATIVE, probe], 25)):  # every linux-x86_64 heap
                with self.subTest(name):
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


class wine_prefix(unittest.TestCase):
    """The prefix's making and locking, with stand-ins for Wine's programs
    that make what a prefix must hold; and once with Wine, where it is."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        made = os.path.join(self.work, "wineboot-ran")
        self.made = made
        self.programs = {
            "wineboot": script(self.work, "wineboot", f'echo x >> "{made}"\nmkdir -p "$WINEPREFIX" && cd "$WINEPREFIX" || exit 1\n'
                               "mkdir -p drive_c/windows/system32 && touch drive_c/windows/system32/kernel32.dll "
                               "user.reg && : > system.reg"),
            "wine": script(self.work, "wine", 'echo "[$3]" >> "$WINEPREFIX/system.reg"'),
            "wineserver": script(self.work, "wineserver", "exit 0"),
        }
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = {"PATH": "/usr/bin:/bin", "WINEPREFIX": os.path.join(self.work, "cache", "wine")}

    def make(self, version):
        session = Session(self.tmp)
        lock = wine.make_prefix(session, self.env, version, self.programs)
        lock.close()

    def boots(self):
        with open(self.made) as f:
            return len(f.read().split())

    def test_a_damaged_prefix_is_made_again(self):
        self.make("wine-9")
        self.make("wine-9")
        self.assertEqual(self.boots(), 1)
        shutil.rmtree(os.path.join(self.env["WINEPREFIX"], "drive_c"))
        self.make("wine-9")
        self.assertEqual(self.boots(), 2)
        self.assertTrue(wine.prefix_ready(self.env["WINEPREFIX"], "wine-9"))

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

    def test_a_relative_cache_home_is_ignored(self):
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(XDG_CACHE_HOME="relcache", HOME=self.work)
        self.assertEqual(wine.prefix_path(), os.path.join(self.work, ".cache", "heap-probe", "wine"))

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
     "--heap ./lib.so: a relative path, and the current directory is gone"),
    ("relative_chart_in_a_gone_folder", ["--chart", "x.svg", "{probe}"], {}, "gone", 1,
     "--chart x.svg: a relative path, and the current directory is gone"),
    ("relative_tmpdir_in_a_gone_folder", ["{probe}"], {"TMPDIR": "reltmp"}, "gone", 1,
     "TMPDIR reltmp: a relative path, and the current directory is gone"),
    ("too_many_rows_for_strips", ["--from", "{work}/many.json", "--strips", "{work}/x.png"], {}, None, 1,
     "--strips: 1625 rows are too many for one chart"),
]


class bad_input(unittest.TestCase):
    def test_gets_one_line_and_no_traceback(self):
        for name, args, env, cwd, status, message in BAD_INPUT:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                probe = fake_probe(work, report(ADDRESSES))
                os.mkfifo(os.path.join(work, "fifo"))
                os.chmod(os.path.join(work, "fifo"), 0o755)
                saved_rows(os.path.join(work, "many.json"), 1625)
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
                                   env=dict(os.environ, **env))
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
        if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode:
            self.skipTest("matplotlib is not installed (Debian's python3-matplotlib)")
        with tempfile.TemporaryDirectory() as work:
            os.symlink("real.svg", os.path.join(work, "link.svg"))
            r = tool("--chart", os.path.join(work, "link.svg"), *NATIVE, "--heap", "system",
                     fake_probe(work, report(ADDRESSES)))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.readlink(os.path.join(work, "link.svg")), "real.svg")
            with open(os.path.join(work, "real.svg")) as f:
                self.assertIn("<svg", f.read())

    def test_names_from_a_saved_file_stay_on_their_line(self):
        with tempfile.TemporaryDirectory() as work:
            saved = os.path.join(work, "rows.json")
            with open(saved, "w") as f:
                json.dump([{"build": "linux\nx86_64", "heap": "a\nb|c", "version": None, "library": None,
                            "options": None, "outcome": "not built", "detail": None, "runs": [
                                {"size": [24] * 8, "addresses": ADDRESSES}] * 2}], f)
            for form, lines in (([], 2), (["--markdown"], 3)):
                with self.subTest(form or "table"):
                    r = tool(*form, "--all", "--from", saved)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    out = r.stdout.decode()
                    self.assertEqual(len(out.splitlines()), lines, out)
                    self.assertIn("linux\\x0ax86_64", out)
                    self.assertNotIn("repeats", out)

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

    def test_a_probe_that_exits_after_its_report_has_no_numbers(self):
        with tempfile.TemporaryDirectory() as work:
            r = tool("--json", "--runs", "2", *NATIVE, "--heap", "system", fake_probe(work, report(ADDRESSES), "exit 3"))
            [row] = json.loads(r.stdout)
            self.assertEqual((r.returncode, row["outcome"], row["detail"]), (1, "exited", "run 1 of 2: with status 3"))
            self.assertEqual((row["addresses"], row["repeats"], row["runs"]), (None, None, []))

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
                                b"--heap", b"y=" + folder + b"/none.so", PROBE.encode()],
                               capture_output=True, env=env, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"no file " + folder + b"/none.so\n", r.stdout)
            self.assertIn(folder + b"/lib.so has no malloc_usable_size", r.stdout)


if __name__ == "__main__":
    PROBE, HEAPCOUNT, NOSIZEHEAP = (os.path.realpath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
