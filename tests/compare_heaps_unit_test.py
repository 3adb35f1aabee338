"""compare-heaps's parts over hand-written inputs, without a probe: what a
report's numbers make of a row, how a run's end decides its outcome, which
binaries each build takes, and that the registry agrees with the presets
and the files that name its heaps.

usage: compare_heaps_unit_test.py [unittest arguments]"""

import ast
import dataclasses
import fcntl
import fnmatch
import io
import json
import math
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from unittest import mock

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import compare_heaps  # noqa: E402
from compare_heaps import binaries, inputs, packages, presets, probes, processes, registry, report, runs, sizes, text, wine, wrap  # noqa: E402
from compare_heaps.report import Machine, Outcome, Result, Row  # noqa: E402
import leftovers  # noqa: E402

# The machine the tool records for a run here.
# What Debian 12 ships, kept by hand and apart from the registry on purpose,
# as the registry cannot say it of itself: the heaps' packages it has for
# fewer of the builds' architectures than all (every other one it has for
# each, and for riscv64 and s390x none that installs beside the host's,
# which the registry's builds say).
DEBIAN_SHIPS_FOR_FEWER = {"electric-fence": {"amd64"}, "duma": {"amd64"}, "afl++": {"amd64"}}
HERE = Machine("here", "Debian GNU/Linux 12 (bookworm)", "x86_64", "glibc 2.36")


def report_text(sizes, addresses):
    return "--------\n" + "".join(f"used[{0:5d}]    len[{s:5d}]   c[{a:8d}]\n" for s, a in zip(sizes, addresses))


SYSTEM = registry.HEAPS["system"]


def row_of(sizes, addresses, status=0, err=""):
    return Row("b", "h", result=report.judge(status, report_text(sizes, addresses), err, False, 60, registry.NATIVE,
                                             SYSTEM))


def cells(row):
    return (row.outcome.value, row.detail, row.size, row.addresses, row.slot, report.gap_text(row.gaps) if row.gaps
            else None, row.placement, row.takes)


EIGHT = [24] * 8
NANO_BOARD = registry.BUILDS["baremetal-nano-cortex-m3"]
NANO = [538072520, 538072536, 538072544, 538072560, 538072568, 538072584, 538072592, 538072608]
# name, sizes, addresses, then what the row shows: outcome, detail, size,
# addresses, slot, gap, placement, and the bytes each block takes.
NUMBERS = [
    ("equal_gaps", EIGHT, [1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224],
     ("ok", None, EIGHT, [1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224], 32, "32", "ascending", [32])),
    ("ascending_with_one_jump", [8] * 8, [0x10, 0x20, 0x30, 0x40, 0x1010, 0x1020, 0x1030, 0x1040],
     ("ok", None, [8] * 8, [16, 32, 48, 64, 4112, 4128, 4144, 4160], 16, "16", "ascending", [16])),
    # Three blocks to each page of 4096 bytes: a third of the page each.
    ("ascending_with_two_jumps", [8] * 8, [16, 32, 48, 4112, 4128, 4144, 8208, 8224],
     ("ok", None, [8] * 8, [16, 32, 48, 4112, 4128, 4144, 8208, 8224], 1365.33, "16..4064", "ascending",
      [1365.33])),
    # A jump that is no multiple of the step: each block takes 48.
    ("even_steps_and_an_odd_jump", EIGHT, [1000, 1048, 1096, 1144, 1192, 1240, 1288, 5388],
     ("ok", None, EIGHT, [1000, 1048, 1096, 1144, 1192, 1240, 1288, 5388], 48, "48", "ascending", [48])),
    # newlib-nano: 12-byte chunks aligned to 8, so 16 and 8 bytes by turns,
    # 12 each.
    ("ascending_by_unequal_turns", [8, 4] * 4, NANO,
     ("ok", None, [8, 4] * 4, [538072520, 538072536, 538072544, 538072560, 538072568, 538072584, 538072592,
                               538072608], 12, "8..16", "ascending", [12])),
    ("descending_by_unequal_turns", [8] * 8, [1000, 984, 976, 960, 952, 936, 928, 912],
     ("ok", None, [8] * 8, [1000, 984, 976, 960, 952, 936, 928, 912], 12, "-16..-8", "descending", [12])),
    # emmalloc: 16, 16 and 24, 56 bytes every three blocks.
    ("a_cycle_of_three_gaps", [8, 8, 12] * 2 + [8, 8], [64, 80, 96, 120, 136, 152, 176, 192],
     ("ok", None, [8, 8, 12] * 2 + [8, 8], [64, 80, 96, 120, 136, 152, 176, 192], 18.67, "16..24", "ascending",
      [18.67])),
    # No cycle and no one step: the slot varies.
    ("one_way_by_uneven_steps", EIGHT, [0x100, 0x110, 0x128, 0x150, 0x160, 0x198, 0x1b0, 0x1b8],
     ("ok", None, EIGHT, [256, 272, 296, 336, 352, 408, 432, 440], (8, 56), "8..56", "ascending", [8, 56])),
    ("descending", [8] * 8, [800, 792, 784, 776, 768, 760, 752, 744],
     ("ok", None, [8] * 8, [800, 792, 784, 776, 768, 760, 752, 744], 8, "-8", "descending", [8])),
    ("scattered", [1] * 8, [3008, 0x40, 96, 5280, 48, 1024, 2080, 160],
     ("ok", None, [1] * 8, [3008, 64, 96, 5280, 48, 1024, 2080, 160], 16, "-5232..5184", "scattered", [16])),
    ("a_zero_gap", [8] * 8, [64, 80, 80, 96, 112, 128, 144, 160],
     ("ok", None, [8] * 8, [64, 80, 80, 96, 112, 128, 144, 160], 16, "0..16", "scattered", [16])),
    ("one_failed_block", [24, 24, 0, 24, 24, 24, 24, 24], [1000, 1032, 0, 1064, 1096, 1128, 1160, 1192],
     ("blocks failed", "1 of 8 report blocks", [24] * 7, [1000, 1032, 1064, 1096, 1128, 1160, 1192], 32, "32",
      "ascending", [32])),
    ("seven_failed_blocks", [0] * 7 + [16], [0] * 7 + [4096],
     ("blocks failed", "7 of 8 report blocks", [16], [4096], None, None, None, None)),
    ("every_block_failed", [0] * 8, [0] * 8,
     ("out of memory", "all 8 report blocks failed", None, None, None, None, None, None)),
    ("no_size", [-1] * 8, [96, 80, 64, 48, 32, 16, 0x100000, 0x100010],
     ("no size", None, None, [96, 80, 64, 48, 32, 16, 1048576, 1048592], 16, "-16..1048560", "scattered", [16])),
    ("no_size_and_a_failed_block", [-1, 0] + [-1] * 6, [16, 0, 48, 64, 80, 96, 112, 128],
     ("blocks failed", "1 of 8 report blocks", None, [16, 48, 64, 80, 96, 112, 128], 16, "16", "ascending", [16])),
    ("no_size_on_some_lines", [-1, 8] * 4, [16, 32, 48, 64, 80, 96, 112, 128],
     ("malformed", "a size of -1 on only some lines", None, None, None, None, None, None)),
    # A size past the probe's 32-bit field is none the row can show, on one line or all.
    ("size_past_32_bits", [-2] * 8, [16, 32, 48, 64, 80, 96, 112, 128],
     ("no size", "the heap's sizes are past 32 bits (len -2)", None, [16, 32, 48, 64, 80, 96, 112, 128], 16, "16",
      "ascending", [16])),
    ("size_past_32_bits_on_some_lines", [24, -2] * 4, [16, 32, 48, 64, 80, 96, 112, 128],
     ("no size", "the heap's sizes are past 32 bits (len -2)", None, [16, 32, 48, 64, 80, 96, 112, 128], 16, "16",
      "ascending", [16])),
    ("negative_32_bit_addresses", [12] * 8, [-16, -32, -48, -64, -80, -96, -112, -128],
     ("ok", None, [12] * 8, [-16, -32, -48, -64, -80, -96, -112, -128], 16, "-16", "descending", [16])),
    ("all_at_one_address", [8] * 8, [4096] * 8,
     ("ok", None, [8] * 8, [4096] * 8, None, "0", "scattered", None)),
]


class a_reports_numbers(unittest.TestCase):
    def test_make_the_rows_cells(self):
        for name, sizes, addresses, want in NUMBERS:
            with self.subTest(name):
                self.assertEqual(cells(row_of(sizes, addresses)), want)

    def test_keep_the_tables_columns_in_line(self):
        # A scattered heap's gap range is wider than a step, and a heap
        # without a size says so under its row, apart from the tool's reason.
        scattered = [1000, 52040, 4000, 50336, 3000, 8000, 2000, 9000]
        rows = [Row("linux-x86_64", "system", "2.36", result=report.judge(0, report_text(EIGHT, [
                    1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224]), "", False, 60, registry.NATIVE, SYSTEM),
                    machine=HERE, held=33.9, measure="resident pages"),
                Row("linux-x86_64", "scudo-classic", options="launcher: qemu-x86_64 -L /",
                    result=report.judge(0, report_text([16] * 8, scattered), "", False, 60, registry.NATIVE,
                                        registry.HEAPS["scudo-classic"]), machine=HERE),
                Row("linux-x86_64", "dmalloc", result=report.judge(0, report_text([-1, 0] + [-1] * 6, [
                    16, 0, 48, 64, 80, 96, 112, 128]), "heap_probe: libdmalloc.so.5 has no malloc_usable_size\n",
                    False, 60, registry.NATIVE, registry.HEAPS["dmalloc"]), machine=HERE),
                Row("baremetal-nano-cortex-m3", "system", result=report.judge(0, report_text([8, 4] * 4, NANO), "",
                                                                              False, 60, NANO_BOARD, SYSTEM),
                    machine=HERE)]
        self.assertEqual(printed("table", rows).splitlines()[2:], [
            "build                     heap           size  slot  held   gap            placement  outcome        version",
            "linux-x86_64              system         24    32    33.90  32             ascending  ok             2.36",
            "linux-x86_64              scudo-classic  16    8     -      -48040..51040  scattered  ok             -",
            "    launcher: qemu-x86_64 -L /",
            "linux-x86_64              dmalloc        -     16    -      16             ascending  blocks failed  -",
            "    1 of 8 report blocks. heap_probe: libdmalloc.so.5 has no malloc_usable_size",
            "baremetal-nano-cortex-m3  system         4..8  12    -      8..16          ascending  ok             -"])

    def test_only_an_outcome_with_numbers_keeps_them_in_every_output(self):
        run = {"size": EIGHT, "addresses": [1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224]}
        for outcome in Outcome:
            with self.subTest(outcome.value):
                row = Row("b", "h", result=Result(outcome, None, (run, run)))
                d = row.to_json()
                kept = outcome in (Outcome.OK, Outcome.NO_SIZE, Outcome.SOME_FAILED, Outcome.KILLED_AFTER)
                numbers = (d["size"], d["slot"], d["addresses"], d["gaps"], d["placement"], d["repeats"])
                if kept:
                    self.assertEqual(numbers[:2], (EIGHT, 32))
                else:
                    self.assertEqual(numbers, (None,) * 6)
                    self.assertEqual(d["runs"], [])
                    self.assertEqual(Row.from_json(json.loads(json.dumps(d))).runs, ())


FULL = report_text(EIGHT, [1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224])
REFUSAL = "ERROR: ld.so: object '/x/libheap.so' from LD_PRELOAD cannot be preloaded (wrong ELF class): ignored.\n"
# What Node.js prints as it stops on an error, here one that came before
# the program ran: the program it could not read.
NODE_STOPPED = """node:fs:448
    return binding.readFileUtf8(path, stringToFlags(options.flag));
                   ^

Error: EACCES: permission denied, open '/x/heap_probe.js'
    at Object.readFileSync (node:fs:448:20)
    at node:internal/main/run_main_module:28:49 {
  errno: -13,
  code: 'EACCES'
}

Node.js v20.20.2
"""
# name, exit status (None: timed out, -N: signal N), stdout, stderr, overflow,
# then the outcome and detail, and whether the row keeps the report.
ENDINGS = [
    ("clean", 0, FULL, "", False, "ok", None, True),
    ("refused_preload_with_a_report", 0, FULL, REFUSAL, False, "refused", REFUSAL.strip(), False),
    ("exited_after_a_report", 3, FULL, "probe: gone\n", False, "exited", "with status 3: probe: gone", False),
    ("timed_out_after_a_report", None, FULL, "", False, "timed out", "after 60 s", False),
    ("killed_after_a_report", -6, FULL, "", False, "killed after its report", "by SIGABRT", True),
    ("killed_before_a_report", -11, "--------\n", "heap: out\n", False, "killed before its report",
     "by SIGSEGV: heap: out", False),
    ("killed_by_a_signal_without_a_name", -200, "", "", False, "killed before its report", "by signal 200", False),
    ("stopped_by_nodejs_on_an_error", 1, "", NODE_STOPPED, False, "exited",
     "with status 1: Error: EACCES: permission denied, open '/x/heap_probe.js'", False),
    ("flooded", 0, FULL, "", True, "malformed", "more than 4096 bytes of output", False),
    ("no_separator", 0, FULL[9:], "", False, "malformed", "no separator line", False),
    ("seven_lines", 0, FULL[:FULL.rindex("used")], "", False, "malformed", "7 report lines, not 8", False),
]


class a_runs_end(unittest.TestCase):
    def test_decides_its_outcome(self):
        for name, status, out, err, overflow, outcome, detail, kept in ENDINGS:
            with self.subTest(name):
                result = report.judge(status, out, err, overflow, 60, registry.NATIVE, SYSTEM)
                self.assertEqual((result.outcome.value, result.detail, bool(result.runs)), (outcome, detail, kept))

    def test_with_its_heaps_complaint_of_a_setting_is_refused(self):
        invalid = "<jemalloc>: Invalid conf pair: prof:true"
        # The heap, what the run said on standard error, and the outcome and detail.
        for name, heap, err, outcome, detail in [
            ("jemalloc_without_its_profiler", "jemalloc", f"{invalid}\n", "refused", invalid),
            ("jemalloc_after_other_words", "jemalloc", f"note: starting\n{invalid}\n", "refused", invalid),
            ("jemalloc_saying_something_else", "jemalloc", "<jemalloc>: a note\n", "ok", None),
            ("another_heap_with_jemallocs_words", "tcmalloc", f"{invalid}\n", "ok", None),
        ]:
            with self.subTest(name):
                result = report.judge(0, FULL, err, False, 60, registry.NATIVE, registry.HEAPS[heap])
                self.assertEqual((result.outcome.value, result.detail, bool(result.runs)),
                                 (outcome, detail, outcome == "ok"))


LINE = "used[    0]    len[   24]   c[94452755760816]"
LOW = "used[    0]    len[   24]   c[    4096]"  # of every build
# name, the build, the report's line that varies (the other seven as LOW),
# and why it is not the probe's, or None for one that is.
PRINTABLE = [
    ("size_of_32_bits", "linux-x86_64", "used[    0]    len[2147483647]   c[94452755760816]", None),
    ("size_past_32_bits", "linux-x86_64", "used[    0]    len[2147483648]   c[94452755760816]",
     "len neither -1 nor a 32-bit size"),
    ("size_of_23_digits", "linux-x86_64", "used[    0]    len[99999999999999999999999]   c[94452755760816]",
     "len neither -1 nor a 32-bit size"),
    ("size_below_minus_1", "linux-x86_64", "used[    0]    len[   -5]   c[94452755760816]",
     "len neither -1 nor a 32-bit size"),
    ("size_marked_past_32_bits", "linux-x86_64", "used[    0]    len[   -2]   c[94452755760816]", None),
    ("size_below_the_mark_past_32_bits", "linux-x86_64", "used[    0]    len[   -3]   c[94452755760816]",
     "len neither -1 nor a 32-bit size"),
    ("size_at_address_0", "linux-x86_64", "used[    0]    len[   24]   c[       0]", "a size at address 0"),
    ("used_past_32_bits", "linux-x86_64", "used[2147483648]    len[   24]   c[94452755760816]", "used beyond 32 bits"),
    ("used_below_32_bits", "linux-x86_64", "used[-2147483649]    len[   24]   c[94452755760816]",
     "used beyond 32 bits"),
    ("lowest_64_bit_address", "linux-x86_64", "used[    0]    len[   24]   c[-9223372036854775808]", None),
    ("address_past_64_bits", "linux-x86_64", "used[    0]    len[   24]   c[9223372036854775808]",
     "c beyond the build's 64-bit addresses"),
    ("address_of_26_digits", "linux-x86_64", "used[    0]    len[   24]   c[99999999999999999999999999]",
     "c beyond the build's 64-bit addresses"),
    ("lowest_32_bit_address", "linux-i686", "used[    0]    len[   24]   c[-2147483648]", None),
    ("highest_32_bit_address", "linux-i686", "used[    0]    len[   24]   c[2147483647]", None),
    ("address_past_32_bits_on_i686", "linux-i686", "used[    0]    len[   24]   c[2147483648]",
     "c beyond the build's 32-bit addresses"),
    ("64_bit_address_on_a_board", "baremetal-newlib-cortex-m3", LINE, "c beyond the build's 32-bit addresses"),
    ("64_bit_address_on_windows_i686", "windows-i686", LINE, "c beyond the build's 32-bit addresses"),
    ("64_bit_address_on_wasm32", "wasm32-wasi", LINE, "c beyond the build's 32-bit addresses"),
    ("64_bit_address_on_windows_x86_64", "windows-x86_64", LINE, None),
    ("unpadded", "linux-x86_64", "used[0]    len[   24]   c[94452755760816]", "not a report line"),
    ("leading_zeros", "linux-x86_64", "used[    0]    len[00024]   c[94452755760816]", "not a report line"),
]


class a_report_holds(unittest.TestCase):
    def test_only_what_the_probe_prints_on_its_build(self):
        for name, build, line, why in PRINTABLE:
            with self.subTest(name):
                text = "--------\n" + "\n".join([line] + [LOW] * 7) + "\n"
                bits = registry.BUILDS[build].bits
                if why is None:
                    self.assertEqual(len(report.parse_report(text, bits)), 8)
                    continue
                with self.assertRaises(report.Malformed) as caught:
                    report.parse_report(text, bits)
                self.assertEqual(str(caught.exception), f"{why}: {line[:60]!r}")

    def test_a_byte_that_is_no_utf8_named_as_that_byte(self):
        # Read as the tool reads a run's output: such a byte becomes a
        # stand-in character, which the reason must not show.
        for name, text, why in [
            ("another_programs_line", b"--------\n\xff\x01 it's\n",
             "a line that is not the probe's: '\\xff\\x01 it\\'s'"),
            ("a_report_line", b"--------\nused[\xfe]\n", "not a report line: 'used[\\xfe]'"),
        ]:
            with self.subTest(name):
                with self.assertRaises(report.Malformed) as caught:
                    report.parse_report(os.fsdecode(text + (LOW + "\n").encode() * 7), 64)
                self.assertEqual(str(caught.exception), why)


class a_mapping_limit(unittest.TestCase):
    def test_is_named_with_what_the_program_of_the_row_needs(self):
        # Electric Fence's two mappings a block, for the blocks each program
        # holds at its end: the probe's 100,008, heap_sizes's 106,336.
        killed = Result(Outcome.KILLED_BEFORE, "by SIGSEGV")
        for sizes, need, raised in [(False, "200,016", "200016"), (True, "213,248", "213248")]:
            with self.subTest(sizes=sizes), mock.patch.object(runs, "max_map_count", return_value=65530):
                job = runs.Job(Row("linux-x86_64", "efence"), registry.HEAPS["efence"], ["heap_probe"], sizes=sizes)
                self.assertEqual(runs.map_note(job, killed),
                                 f"by SIGSEGV. vm.max_map_count is 65,530, and the run needs about {need} mappings: "
                                 f"sysctl -w vm.max_map_count={raised} raises it, as root, until the next boot")

    def test_runs_no_heap_sizes_beside_a_row_that_the_limit_would_stop_it_in(self):
        # heap_sizes under Electric Fence needs 213,248 mappings: below that its
        # figure cannot come, so it does not run; glibc's maps none a block.
        for limit, heap, runs_beside in [(213247, "efence", False), (213248, "efence", True),
                                         (65530, "system", True), (None, "efence", True)]:
            with self.subTest(limit=limit, heap=heap), \
                    mock.patch.object(runs, "max_map_count", return_value=limit), \
                    mock.patch.object(runs, "sizes_job", side_effect=lambda job: dataclasses.replace(
                        job, command=["heap_sizes"], sizes=True)):
                job = runs.Job(Row("linux-x86_64", heap), registry.HEAPS[heap], ["heap_probe"])
                jobs, held = runs.with_sizes([job])
                self.assertEqual((jobs, list(held)), ([job], [0] if runs_beside else []))

    def test_counts_the_blocks_the_programs_own_source_says_they_hold(self):
        # The tool cannot ask a program killed before its output, so it keeps
        # the counts itself: they must be what src/probe.h and src/sizes.h say.
        def constants(header):
            found = {}
            with open(os.path.join(ROOT, "src", header)) as f:
                for name, value in re.findall(r"inline constexpr [\w:]+ (\w+) = ([\w *+]+);", f.read()):
                    found[name] = eval(value, {"__builtins__": {}}, dict(found))
            return found
        probe, sizes = constants("probe.h"), constants("sizes.h")
        powers = (sizes["last_power"] // sizes["first_power"]).bit_length()
        self.assertEqual(runs.PROBE_BLOCKS, probe["blocks_without_usedtxt"])
        # At most: a large request's second batch is as many as a small one's.
        self.assertEqual(runs.SIZES_BLOCKS, sizes["held_blocks"] +
                         sizes["small_sizes"] * (sizes["small_blocks"] + sizes["second_blocks"]) +
                         powers * 3 * (sizes["large_blocks"] + sizes["small_blocks"]))



class the_users_cache(unittest.TestCase):
    def test_is_made_where_the_home_is_and_never_makes_a_home(self):
        # As root with HOME=/nonexistent, as a service account has it: the
        # tool's three folders in the cache must not leave that home behind.
        from compare_heaps import targets
        with tempfile.TemporaryDirectory() as work:
            session = processes.Session(os.path.join(work, "run"))
            row = Row("linux-x86_64", "system", result=Result(Outcome.OK), seconds=1.0)
            job = runs.Job(row, registry.HEAPS["system"], [os.path.join(work, "probe")])
            for name, home, made in [("home_there", os.path.join(work, "home"), True),
                                     ("home_missing", os.path.join(work, "nonexistent"), False)]:
                with self.subTest(name), mock.patch.dict(os.environ, {"HOME": home}):
                    os.environ.pop("XDG_CACHE_HOME", None)
                    if made:
                        os.mkdir(home)
                    chart = targets.chart_cache(session)
                    runs.keep_times([job], [row], 1)
                    try:
                        wine.open_lock(wine.prefix_path()).close()
                    except (wine.WineFailure, OSError):
                        self.assertFalse(made)
                    self.assertEqual(os.path.isdir(home), made)
                    self.assertEqual(chart, os.path.join(home, ".cache", "heap-probe", "matplotlib") if made else
                                     os.path.join(session.tmp, "matplotlib"))
                    self.assertEqual(os.path.isfile(os.path.join(home, ".cache", "heap-probe", "wine.lock")), made)

    def test_keeps_matplotlibs_fonts_only_where_it_holds_their_lists_alone(self):
        from compare_heaps import targets

        def write(path, text="{}"):
            with open(path, "w") as f:
                f.write(text)
        with tempfile.TemporaryDirectory() as work:
            session = processes.Session(os.path.join(work, "run"))
            for name, damage, kept in [
                    ("a_list_as_matplotlib_writes_it", lambda fonts: write(os.path.join(fonts, "fontlist-v330.json")), True),
                    ("a_fifo_in_a_lists_place", lambda fonts: os.mkfifo(os.path.join(fonts, "fontlist-v330.json")),
                     False),
                    ("a_folder_in_a_lists_place", lambda fonts: os.mkdir(os.path.join(fonts, "fontlist-v330.json")),
                     False),
                    ("a_link_in_a_lists_place",
                     lambda fonts: os.symlink("/dev/zero", os.path.join(fonts, "fontlist-v330.json")), False),
                    ("settings_beside_the_list", lambda fonts: write(os.path.join(fonts, "matplotlibrc"),
                                                                     "savefig.facecolor: red\n"), False)]:
                with self.subTest(name):
                    cache = os.path.join(work, name)
                    fonts = os.path.join(cache, "heap-probe", "matplotlib")
                    os.makedirs(fonts)
                    damage(fonts)
                    with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
                        self.assertEqual(targets.chart_cache(session),
                                         fonts if kept else os.path.join(session.tmp, "matplotlib"))


class a_file_of_rows(unittest.TestCase):
    def test_a_file_it_cannot_read_leaves_no_descriptor_open(self):
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "fifo")
            os.mkfifo(fifo)
            for name, path, why in [("directory", work, f"--from {work!r}: Is a directory"),
                                    ("fifo_with_no_writer", fifo,
                                     f"--from {fifo!r}: a FIFO that nothing wrote to within 0 s")]:
                with self.subTest(name), mock.patch.object(inputs, "READER_WAIT", 0):
                    before = os.listdir("/proc/self/fd")
                    with self.assertRaises(inputs.BadInput) as caught:
                        inputs.read_saved(path)
                    self.assertEqual(str(caught.exception), why)
                    self.assertEqual(os.listdir("/proc/self/fd"), before)

    def test_a_fifo_whose_writer_holds_it_open_is_given_up_at_the_wait(self):
        # As (cat saved; sleep 40) > fifo leaves it: the rows are written, the
        # end is not. The wait is the whole read's, not the first byte's.
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "fifo")
            os.mkfifo(fifo)
            writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            try:
                for name, read, where in [
                        ("saved", lambda: inputs.read_saved(fifo), "--from"),
                        ("captured", lambda: inputs.read_captured(fifo, HERE, "linux-x86_64", "system"), "--report")]:
                    with self.subTest(name), mock.patch.object(inputs, "READER_WAIT", 0), hang_guard():
                        os.write(writer, b"[]\n" if name == "saved" else report_text(EIGHT, range(4096, 4352, 32)).encode())
                        with self.assertRaises(inputs.BadInput) as caught:
                            read()
                        self.assertEqual(str(caught.exception),
                                         f"{where} {fifo!r}: a FIFO whose writer did not close it within 0 s")
            finally:
                os.close(writer)

    def test_reads_back_a_row_of_as_many_runs_as_one_may_make(self):
        run = {"size": [24] * 8, "addresses": [4096 + 32 * i for i in range(8)]}
        row = Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (run,) * 100), machine=HERE)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump([row.to_json()], f)
            f.flush()
            _, rows = inputs.read_saved(f.name)
        self.assertEqual(len(rows[0].runs), 100)


def captured_rows(text, build, heap):
    """The row of a report captured from the text, as --report reads it."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write(text)
        f.flush()
        return inputs.read_captured(f.name, HERE, build, heap)[1]


class a_captured_report(unittest.TestCase):
    def test_takes_the_probes_own_note_and_blank_lines_and_no_other_line(self):
        note = "heap_probe: /usr/lib/x86_64-linux-gnu/libdmalloc.so.5 has no malloc_usable_size; len shows -1"
        lines = report_text([-1] * 8, range(4096, 4352, 32)).splitlines(keepends=True)
        versioned = note.replace("libdmalloc.so.5", "libdmalloc.so.5.5.2")
        threaded = note.replace("libdmalloc.so.5", "libdmallocth.so.5")
        # The capture and the heap it is given as; the outcome and detail of
        # its row, or why it is refused.
        for name, heap, text, outcome, detail in [
                ("note_first_as_2_and_1_into_a_file_has_it", "dmalloc", f"{note}\n" + "".join(lines), "no size", note),
                ("note_among_the_lines_as_a_terminal_has_it", "dmalloc",
                 "".join(lines[:3]) + f"{note}\r\n" + "".join(lines[3:]), "no size", note),
                ("note_of_the_file_the_soname_leads_to", "dmalloc", f"{versioned}\n" + "".join(lines), "no size",
                 versioned),
                ("blank_lines_around_the_report", "dmalloc", "\n \n" + "".join(lines) + "\n", "no size", None),
                ("another_programs_line", "dmalloc", "qemu: warning: something\n" + "".join(lines), None,
                 "malformed: a line that is not the probe's: 'qemu: warning: something'"),
                ("a_note_of_another_program", "dmalloc",
                 note.replace("heap_probe", "heap_sizes") + "\n" + "".join(lines), None,
                 "malformed: a line that is not the probe's: 'heap_sizes: /usr/lib/x86_64-linux-gnu/libdmalloc.so.5 "
                 "has no'"),
                ("dmallocs_note_as_the_system_heap_which_preloads_nothing", "system", f"{note}\n" + "".join(lines),
                 None, "malformed: the probe's note is of another heap than system: it names "
                 "'/usr/lib/x86_64-linux-gnu/libdmalloc.so.5'"),
                ("dmallocs_note_as_jemalloc", "jemalloc", "".join(lines) + f"{note}\n", None,
                 "malformed: the probe's note is of another heap than jemalloc: it names "
                 "'/usr/lib/x86_64-linux-gnu/libdmalloc.so.5'"),
                ("a_library_whose_name_begins_as_dmallocs", "dmalloc", f"{threaded}\n" + "".join(lines), None,
                 "malformed: the probe's note is of another heap than dmalloc: it names "
                 "'/usr/lib/x86_64-linux-gnu/libdmallocth.so.5'")]:
            with self.subTest(name):
                if outcome is None:
                    with self.assertRaises(inputs.BadInput) as caught:
                        captured_rows(text, "linux-x86_64", heap)
                    self.assertRegex(str(caught.exception), f"^--report '[^']+': {re.escape(detail)}$")
                    continue
                [row] = captured_rows(text, "linux-x86_64", heap)
                self.assertEqual((row.outcome.value, row.detail, row.addresses), (outcome, detail,
                                                                                  list(range(4096, 4352, 32))))


class a_tagged_heaps_report(unittest.TestCase):
    def test_is_taken_by_report_as_its_saved_row_is_by_from(self):
        # Blocks 32 bytes apart, their tags where the heap keeps them, or a
        # byte on top that no address of the build holds; the row's
        # addresses, or why both doors refuse it.
        beyond = "c beyond the build's 64-bit addresses"
        for name, build, heap, printed, addresses, why in [
                ("mte_in_bits_56_to_59", "linux-aarch64", "glibc-mte",
                 [(t << 56) | 0xffff80001000 + 32 * i for i, t in enumerate([3, 1, 4, 1, 5, 9, 2, 6])],
                 [281472829231104 + 32 * i for i in range(8)], None),
                ("mte_with_the_top_bit_set", "linux-aarch64", "glibc-mte",
                 [-9006917781911760896 + 32 * i for i in range(8)], [9223653509684006912 + 32 * i for i in range(8)],
                 "c[-9006917781911760896] beyond the build's 64-bit addresses once its tag is off"),
                ("hwasan_in_bits_39_to_41", "linux-x86_64", "hwasan",
                 [(t << 39) | 0x500000001000 + 32 * i for i, t in enumerate([3, 1, 4, 1, 5, 7, 2, 6])],
                 [87960930226176 + 32 * i for i in range(8)], None),
                ("hwasan_with_a_top_byte", "linux-x86_64", "hwasan", [-6557101419474710528 + 32 * i for i in range(8)],
                 [11889639355699957760 + 32 * i for i in range(8)],
                 "c[-6557101419474710528] beyond the build's 64-bit addresses once its tag is off")]:
            with self.subTest(name):
                saved = dict(Row(build, heap, machine=HERE).to_json(), outcome="ok",
                             runs=[{"size": EIGHT, "addresses": addresses}])
                text = report_text(EIGHT, printed)
                if why is None:
                    [row] = captured_rows(text, build, heap)
                    self.assertEqual(row.addresses, addresses)
                    self.assertEqual(saved_rows([row.to_json()])[0].addresses, addresses)
                    continue
                with self.assertRaises(inputs.BadInput) as caught:
                    captured_rows(text, build, heap)
                self.assertIn(f": malformed: {why}", str(caught.exception))
                with self.assertRaises(inputs.BadInput) as caught:
                    saved_rows([saved])
                self.assertIn(beyond, str(caught.exception))

    def test_saved_with_its_tag_still_on_is_refused(self):
        tagged = [(3 << 56) | 0xffff80001000 + 32 * i for i in range(8)]
        saved = dict(Row("linux-aarch64", "glibc-mte", machine=HERE).to_json(), outcome="ok",
                     runs=[{"size": EIGHT, "addresses": tagged}])
        with self.assertRaises(inputs.BadInput) as caught:
            saved_rows([saved])
        self.assertIn("(a run of linux-aarch64 glibc-mte whose addresses hold its tag)", str(caught.exception))


def sized(held, measure="resident pages", outcome=Outcome.OK, *more):
    """A row of heap_sizes's runs beside a row of the probe's: one run, or
    one more for each further growth."""
    runs = tuple({"sizes": [[1, 1, 16, "ascending"]], "held": h, "measure": measure} for h in (held, *more))
    return Row("linux-musl-x86_64", "system", result=Result(outcome, None if outcome is Outcome.OK else "with status 1",
                                                            runs))


MUSL = Row("linux-musl-x86_64", "system", result=Result(Outcome.OK, None, (
    {"size": [1] * 8, "addresses": list(range(4096, 4224, 16))},)), machine=HERE)
# The row run three times, as heap_sizes is beside it where it shows a spread.
THRICE = dataclasses.replace(MUSL, result=Result(Outcome.OK, None, MUSL.runs * 3))


def saved_rows(saved):
    """The rows of a file of the given --json rows, as --from reads them."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(saved, f)
        f.flush()
        return inputs.read_saved(f.name)[1]


class a_saved_rows_detail_and_seconds(unittest.TestCase):
    def test_are_what_a_run_of_its_outcome_gives(self):
        whole = {"size": EIGHT, "addresses": [4096 + 32 * i for i in range(8)]}
        one_failed = {"size": [24] * 7 + [0], "addresses": [4096 + 32 * i for i in range(7)] + [0]}
        # What the saved row says over an ok row of whole runs; None where
        # --from takes it, else the reason it gives.
        for name, saved, refusal in [
                ("ok_in_hundredths", {"seconds": 0.07}, None),
                ("as_long_as_100_runs_of_a_day", {"seconds": 8640000}, None),
                ("ok_that_says_it_was_killed", {"detail": "by SIGSEGV"},
                 "a row of linux-x86_64 system that is ok: 'by SIGSEGV', which no run of it says"),
                ("longer_than_100_runs_of_a_day", {"seconds": 8640000.01},
                 "a row of 'linux-x86_64' took 8640000.01 seconds, not a time a run takes"),
                ("past_any_run", {"seconds": 1e300}, "a row of 'linux-x86_64' took 1e+300 seconds, not a time a run "
                 "takes"),
                ("finer_than_a_hundredth", {"seconds": 1.234},
                 "a row of 'linux-x86_64' took 1.234 seconds, not a time a run takes"),
                ("failed_blocks_counted", {"outcome": "blocks failed", "detail": "1 of 8 report blocks",
                                           "runs": [one_failed]}, None),
                ("failed_blocks_and_what_the_probe_said", {"outcome": "blocks failed", "runs": [one_failed],
                                                           "detail": "1 of 8 report blocks. heapcount: out of blocks"},
                 None),
                ("failed_blocks_miscounted", {"outcome": "blocks failed", "detail": "2 of 8 report blocks",
                                              "runs": [one_failed]},
                 "a row of linux-x86_64 system that is blocks failed: '2 of 8 report blocks', which no run of it says"),
                ("killed_by_its_signal", {"outcome": "killed after its report",
                                          "detail": "by SIGSEGV: killheap: out of blocks"}, None),
                ("killed_by_a_signal_without_a_name", {"outcome": "killed after its report", "detail": "by signal 40"},
                 None),
                ("killed_by_an_exit_status", {"outcome": "killed after its report", "detail": "with status 1"},
                 "a row of linux-x86_64 system that is killed after its report: 'with status 1', which no run of it "
                 "says"),
                ("killed_by_nothing_it_names", {"outcome": "killed after its report", "detail": None},
                 "a row of linux-x86_64 system that is killed after its report: None, which no run of it says")]:
            with self.subTest(name):
                row = dict(Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (whole,)),
                               machine=HERE).to_json(), **saved)
                if refusal is None:
                    [read] = saved_rows([row])
                    self.assertEqual((read.outcome.value, read.detail, read.seconds),
                                     (row["outcome"], row["detail"], row["seconds"]))
                    continue
                with self.assertRaises(inputs.BadInput) as caught:
                    saved_rows([row])
                self.assertEqual(str(caught.exception).split(": ", 1)[1], f"not rows saved by --json ({refusal})")


class the_held_column(unittest.TestCase):
    def test_shows_heap_sizes_figure_of_the_row_and_no_other(self):
        exited = dataclasses.replace(MUSL, result=Result(Outcome.EXITED, "with status 3"))
        # The probe's row, heap_sizes's row beside it, and the cell and what --json keeps.
        for name, row, beside, cell, kept in [
                ("as_heap_sizes_printed_it", MUSL, sized(18.43), "18.43", (18.43, "resident pages")),
                ("a_whole_number_with_its_decimals", MUSL, sized(4096.0, "heap end"), "4096.00", (4096.0, "heap end")),
                ("a_shrinking_process", MUSL, sized(-0.5), "-0.50", (-0.5, "resident pages")),
                ("heap_sizes_failed", MUSL, sized(18.43, outcome=Outcome.EXITED), "-", (None, None)),
                ("heap_sizes_could_not_say", MUSL, sized(None, "private bytes"), "-", (None, None)),
                # Unsupported under the heap, or not built beside the probe: no run.
                ("no_heap_sizes_run", MUSL, None, "-", (None, None)),
                ("a_row_without_numbers", exited, sized(18.43), "-", (None, None))]:
            with self.subTest(name):
                row = sizes.with_held(row, beside)
                self.assertEqual(text.fields(row)["held"], cell)
                d = row.to_json()
                self.assertEqual((d["held"], d["measure"]), kept)

    def test_shows_the_spread_of_several_runs_to_the_decimal_it_supports(self):
        # heap_sizes's runs beside the row, the cell, and what --json keeps:
        # held, the middle figure, and the spread.
        for name, figures, cell, kept in [
                ("runs_that_agree", (33.34, 33.34, 33.34), "33.34", (33.34, None)),
                ("a_spread_of_two_bytes_in_whole_bytes", (9.21, 11.10, 10.02), "9..11", (10.02, [9.21, 11.10])),
                ("a_spread_under_a_byte_to_the_tenth", (33.34, 34.32), "33.3..34.3", (33.34, [33.34, 34.32])),
                ("a_spread_of_hundredths_to_the_hundredth", (18.43, 18.47, 18.44), "18.43..18.47",
                 (18.44, [18.43, 18.47])),
                ("a_run_that_could_not_say_left_out", (18.43, None, 18.45), "18.43..18.45", (18.43, [18.43, 18.45]))]:
            with self.subTest(name):
                row = sizes.with_held(THRICE, sized(figures[0], "resident pages", Outcome.OK, *figures[1:]))
                self.assertEqual(text.fields(row)["held"], cell)
                d = row.to_json()
                self.assertEqual((d["held"], d["spread"]), kept)
                [read] = saved_rows([d])
                self.assertEqual(text.fields(read)["held"], cell)

    def test_refuses_a_saved_spread_that_is_not_about_its_held(self):
        for name, held, spread in [("not_about_the_figure", 18.43, [18.44, 18.50]),
                                   ("the_greatest_first", 18.43, [18.50, 18.40]),
                                   ("one_figure_twice", 18.43, [18.43, 18.43]),
                                   ("past_two_decimals", 18.43, [18.401, 18.5]),
                                   ("of_three_figures", 18.43, [18.4, 18.43, 18.5]),
                                   ("beside_no_figure", None, [18.4, 18.5]),
                                   ("an_infinite_end", 18.43, [18.4, float("inf")]),
                                   ("an_end_past_the_builds_integers", 18.43, [18.4, 1e308]),
                                   ("an_end_of_minus_zero", 18.43, [-0.0, 18.5])]:
            with self.subTest(name):
                d = dict(sizes.with_held(THRICE, sized(18.43)).to_json(), held=held, spread=spread)
                if held is None:
                    d["measure"] = None
                with self.assertRaises(inputs.BadInput) as caught:
                    saved_rows([d])
                self.assertIn("spread", str(caught.exception))

    def test_refuses_a_spread_of_one_run(self):
        d = dict(sizes.with_held(MUSL, sized(18.43)).to_json(), spread=[18.4, 18.5])
        with self.assertRaises(inputs.BadInput) as caught:
            saved_rows([d])
        self.assertIn("(a row of linux-musl-x86_64 system whose held has a spread, of 1 run)", str(caught.exception))
        self.assertEqual(saved_rows([dict(d, runs=d["runs"] * 2)])[0].spread, (18.4, 18.5))

    def test_reads_back_what_json_wrote_and_a_file_saved_before_it(self):
        saved = [sizes.with_held(MUSL, sized(18.43)).to_json(), dataclasses.replace(MUSL, build="linux-i686").to_json()]
        read = saved_rows(saved)
        self.assertEqual([r.to_json() for r in read], saved)
        self.assertEqual([(r.held, r.measure) for r in read], [(18.43, "resident pages"), (None, None)])
        older = [{k: v for k, v in d.items() if k not in ("held", "measure")} for d in saved]
        self.assertEqual([(r.held, r.measure) for r in saved_rows(older)], [(None, None), (None, None)])

    def test_refuses_a_saved_figure_heap_sizes_would_not_print_in_one_line(self):
        # A 32-bit build, whose heap_sizes prints at most 21474.83.
        with_figure = "a row of linux-musl-i686 system with a growth of"
        for name, held, measure, outcome, why in [
                ("past_two_decimals", 18.431, "resident pages", "ok",
                 f"{with_figure} 18.431 by 'resident pages', not one heap_sizes prints"),
                ("a_string", "18.43", "resident pages", "ok",
                 f"{with_figure} '18.43' by 'resident pages', not one heap_sizes prints"),
                # --json writes heap_sizes's 18.00 as 18.0, as --sizes --json does.
                ("a_whole_number", 18, "resident pages", "ok",
                 f"{with_figure} 18 by 'resident pages', not one heap_sizes prints"),
                ("true", True, "resident pages", "ok", f"{with_figure} True by 'resident pages', not one heap_sizes prints"),
                ("not_a_number", math.nan, "resident pages", "ok",
                 f"{with_figure} nan by 'resident pages', not one heap_sizes prints"),
                ("a_count_heap_sizes_has_not", 18.43, "guesses", "ok",
                 f"{with_figure} 18.43 by 'guesses', not one heap_sizes prints"),
                ("a_figure_without_its_count", 18.43, None, "ok", f"{with_figure} 18.43 by None, not one heap_sizes prints"),
                ("a_count_without_its_figure", None, "resident pages", "ok",
                 f"{with_figure} None by 'resident pages', not one heap_sizes prints"),
                ("beside_no_numbers", 18.43, "resident pages", "exited",
                 f"{with_figure} 18.43 by 'resident pages', beside no numbers of its own"),
                ("of_301_digits", 1e300, "resident pages", "ok",
                 f"{with_figure} 1e+300 by 'resident pages', not one heap_sizes prints"),
                ("past_the_builds_integers", 99999.5, "resident pages", "ok",
                 f"{with_figure} 99999.5 by 'resident pages', not one heap_sizes prints"),
                ("minus_nothing", -0.0, "resident pages", "ok",
                 f"{with_figure} -0.0 by 'resident pages', not one heap_sizes prints"),
                ("a_count_of_another_platform", 18.43, "private bytes", "ok",
                 f"{with_figure} 18.43 by 'private bytes', not one heap_sizes prints")]:
            with self.subTest(name):
                d = dict(MUSL.to_json(), build="linux-musl-i686", held=held, measure=measure, outcome=outcome)
                if outcome != "ok":
                    d["runs"] = []
                with self.assertRaises(inputs.BadInput) as caught:
                    saved_rows([d])
                self.assertRegex(str(caught.exception), rf"^--from '[^']+': not rows saved by --json \({re.escape(why)}\)$")


def elf(wide, machine, kind=2, interpreter=None, big=False, stack=False, defined=None, undefined=(), glibc=False,
        symtab=False, loaded=None):
    """A minimal ELF file: a header; a program header naming a loader when
    there is one, one of the stack's permissions when stack, a note
    segment of glibc's ABI note after the build id's when glibc, and a
    loaded segment of the bytes loaded; with defined, a dynamic symbol table
    of those names and the undefined ones, or a static program's symbol
    table when symtab."""
    order = ">" if big else "<"
    phoff = 64 if wide else 52
    phentsize, shentsize = (56, 64) if wide else (32, 40)
    segments = [(3 if interpreter else 6, interpreter.encode() + b"\0" if interpreter else b"")]
    if loaded is not None:
        segments.append((1, loaded))
    if stack:
        segments.append((0x6474e551, b""))
    if glibc:
        note = order + "III"
        segments.append((4, struct.pack(note, 4, 20, 3) + b"GNU\0" + bytes(20) +
                         struct.pack(note, 4, 16, 1) + b"GNU\0" + struct.pack(order + "IIII", 0, 3, 2, 0)))
    at = phoff + phentsize * len(segments)
    phs, data = b"", b""
    for kind_of, content in segments:
        where = at + len(data)
        if wide:
            phs += struct.pack(order + "IIQQQQQQ", kind_of, 4, where, where, where, len(content), len(content), 1)
        else:
            phs += struct.pack(order + "IIIIIIII", kind_of, where, where, where, len(content), len(content), 4, 1)
        data += content
    shoff = shnum = 0
    if defined is not None:
        names = [*defined, *undefined]
        strings = b"\0" + b"".join(n.encode() + b"\0" for n in names)
        table = bytes(24 if wide else 16)  # the null symbol
        offset = 1
        for i, name in enumerate(names):
            shndx = 1 if i < len(defined) else 0
            if wide:
                table += struct.pack(order + "IBBHQQ", offset, 0x12, 0, shndx, 0x1000, 8)
            else:
                table += struct.pack(order + "IIIBBH", offset, 0x1000, 8, 0x12, 0, shndx)
            offset += len(name) + 1
        strings_at = at + len(data)
        table_at = strings_at + len(strings)
        data += strings + table
        shoff, shnum = at + len(data), 3
        # The null section, the symbols, and their names (section 2).
        symbols = 2 if symtab else 11
        for kind_of, where, size, link, entry in ((0, 0, 0, 0, 0), (symbols, table_at, len(table), 2, 24 if wide else 16),
                                                  (3, strings_at, len(strings), 0, 0)):
            if wide:
                data += struct.pack(order + "IIQQQQIIQQ", 0, kind_of, 0, 0, where, size, link, 0, 8, entry)
            else:
                data += struct.pack(order + "IIIIIIIIII", 0, kind_of, 0, 0, where, size, link, 0, 4, entry)
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big else 1, 1]) + bytes(9)
    if wide:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", kind, machine, 1, 0, phoff, shoff, 0, 64, phentsize,
                                     len(segments), shentsize, shnum, 0)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", kind, machine, 1, 0, phoff, shoff, 0, 52, phentsize,
                                     len(segments), shentsize, shnum, 0)
    return header + phs + data


def pe(machine):
    return b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0" + struct.pack("<H", machine)


def rom(libc=None, board=None):
    """A board image's loaded bytes, with the words that name its C library
    and its board, those given, among its code's."""
    words = (f"heap_probe C library: {libc}\0" if libc else "") + (f"heap_probe board: {board}\0" if board else "")
    return b"\x70\x47" * 8 + words.encode() + b"\x70\x47" * 8


# A module's magic and version, then an empty type section.
WASM = b"\0asm\x01\0\0\0" + b"\x01\x01\x00"
B = registry.BUILDS
AN385, LM3S = B["baremetal-newlib-cortex-m3"].board, B["baremetal-newlib-lm3s6965"].board
X86_64_LOADER, I386_LOADER = "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux.so.2"
ARMHF_LOADER = "/lib/ld-linux-armhf.so.3"
# name, the file, the build it is given for, the heap whose own probe it is
# (None for the build's), and what the row makes of it.
PROBES = [
    ("x86_64_for_linux_x86_64", elf(True, 62, 3, X86_64_LOADER, glibc=True, stack=True, defined=["main"]),
     "linux-x86_64", None,
     None),
    ("static_i386_for_musl_i686", elf(False, 3, stack=True), "linux-musl-i686", None, None),
    # glibc's programs carry its ABI note, musl's do not.
    ("static_glibc_x86_64_for_linux_x86_64", elf(True, 62, stack=True, glibc=True), "linux-x86_64", None, None),
    ("static_musl_x86_64_for_linux_x86_64", elf(True, 62, stack=True), "linux-x86_64", None,
     "wrong probe: {} is static, without glibc's ABI note; the build runs glibc"),
    ("dynamic_musl_x86_64_for_linux_x86_64", elf(True, 62, 3, "/lib/ld-musl-x86_64.so.1", stack=True), "linux-x86_64",
     None, "wrong probe: {} is loaded by /lib/ld-musl-x86_64.so.1, without glibc's ABI note; the build runs glibc"),
    ("glibc_x86_64_for_musl_x86_64", elf(True, 62, 3, X86_64_LOADER, stack=True, defined=["main"], glibc=True),
     "linux-musl-x86_64", None, "wrong probe: {} is linked to glibc; the build runs musl"),
    ("static_glibc_i386_for_musl_i686", elf(False, 3, stack=True, glibc=True), "linux-musl-i686", None,
     "wrong probe: {} is linked to glibc; the build runs musl"),
    # dietlibc's carry none either; armhf's glibc is "gnueabihf" in its triple.
    ("static_dietlibc_x86_64_for_dietlibc_x86_64", elf(True, 62, stack=True), "linux-dietlibc-x86_64", None, None),
    ("static_glibc_i386_for_dietlibc_i686", elf(False, 3, stack=True, glibc=True), "linux-dietlibc-i686", None,
     "wrong probe: {} is linked to glibc; the build runs dietlibc"),
    ("static_armhf_without_note_for_linux_armhf", elf(False, 40, stack=True), "linux-armhf", None,
     "wrong probe: {} is static, without glibc's ABI note; the build runs glibc"),
    ("big_endian_static_glibc_s390x_for_linux_s390x", elf(True, 22, big=True, stack=True, glibc=True),
     "linux-s390x", None, None),
    ("i386_for_linux_x86_64", elf(False, 3, 3, I386_LOADER), "linux-x86_64", None,
     "wrong architecture: {} is ELF32 i386; the build is ELF64 x86-64"),
    ("x86_64_for_linux_i686", elf(True, 62, 3, X86_64_LOADER), "linux-i686", None,
     "wrong architecture: {} is ELF64 x86-64; the build is ELF32 i386"),
    ("aarch64_for_linux_armhf", elf(True, 183, 3, "/lib/ld-linux-aarch64.so.1"), "linux-armhf", None,
     "wrong architecture: {} is ELF64 AArch64; the build is ELF32 ARM"),
    ("big_endian_s390x_for_linux_s390x", elf(True, 22, 3, "/lib/ld64.so.1", glibc=True, big=True),
     "linux-s390x", None, None),
    ("shared_library_for_linux_x86_64", elf(True, 62, 3, stack=True), "linux-x86_64", None,
     "cannot run: {} is a shared library, not a program"),
    ("cut_short", elf(True, 62, 3, X86_64_LOADER)[:70], "linux-x86_64", None,
     "cannot run: {} is cut short: its tables lie past its end"),
    ("not_elf_for_linux_x86_64", b"\0" * 64, "linux-x86_64", None,
     "wrong probe: {} is not ELF; the build runs a Linux program"),
    ("pe_for_linux_x86_64", pe(0x8664), "linux-x86_64", None,
     "wrong probe: {} is a Windows program; the build runs a Linux program"),
    ("elf_for_windows_i686", elf(False, 3, 2), "windows-i686", None,
     "wrong probe: {} is not a Windows program; the build is one for machine 0x14c"),
    ("pe_x86_64_for_windows_i686", pe(0x8664), "windows-i686", None,
     "wrong architecture: {} is a Windows program for machine 0x8664; the build is for machine 0x14c"),
    ("pe_i386_for_windows_i686", pe(0x14c), "windows-i686", None, None),
    # A bare-metal image has neither a loader nor the stack's permissions;
    # a static Linux program has the stack's.
    ("image_for_a_board", elf(False, 40, loaded=rom("newlib", AN385)), "baremetal-newlib-cortex-m3", None, None),
    ("riscv32_image_for_its_board", elf(False, 243, loaded=rom("picolibc", B["baremetal-picolibc-rv32imac"].board)),
     "baremetal-picolibc-rv32imac",
     None, None),
    # A board's image names its C library and its board in the bytes it
    # loads, which a strip leaves.
    ("image_that_names_no_c_library", elf(False, 40, defined=["main"], symtab=True, loaded=rom(board=AN385)),
     "baremetal-newlib-cortex-m3", None, "wrong probe: {} is an image that names no C library; the build runs newlib"),
    ("image_that_names_no_board", elf(False, 40, defined=["main"], symtab=True, loaded=rom("newlib")),
     "baremetal-newlib-cortex-m3", None,
     "wrong probe: {} is an image that names no board; the build runs on mps2-an385"),
    ("stripped_image_for_its_board", elf(False, 40, defined=[], symtab=True, loaded=rom("nano", AN385)),
     "baremetal-nano-cortex-m3", None, None),
    ("stripped_nano_image_for_the_newlib_board", elf(False, 40, defined=[], symtab=True, loaded=rom("nano", AN385)),
     "baremetal-newlib-cortex-m3", None, "wrong probe: {} is an image with nano; the build runs newlib"),
    ("stripped_image_for_another_board_of_its_processor_and_c_library",
     elf(False, 40, defined=[], symtab=True, loaded=rom("newlib", AN385)), "baremetal-newlib-lm3s6965", None,
     "wrong probe: {} is an image for mps2-an385; the build runs on lm3s6965evb"),
    # Words of a C library's or a board's name that the image does not load
    # are none of its own.
    ("image_naming_its_c_library_outside_its_loaded_bytes",
     elf(False, 40, defined=[], symtab=True, loaded=rom(board=AN385)) + rom("newlib"), "baremetal-newlib-cortex-m3",
     None, "wrong probe: {} is an image that names no C library; the build runs newlib"),
    ("image_naming_its_board_outside_its_loaded_bytes",
     elf(False, 40, defined=[], symtab=True, loaded=rom("newlib")) + rom(board=AN385), "baremetal-newlib-cortex-m3",
     None, "wrong probe: {} is an image that names no board; the build runs on mps2-an385"),
    ("riscv64_image_for_the_riscv32_board", elf(True, 243), "baremetal-picolibc-rv32imac", None,
     "wrong architecture: {} is ELF64 RISC-V; the build is ELF32 RISC-V"),
    ("linux_armhf_program_for_a_board", elf(False, 40, 3, ARMHF_LOADER, stack=True), "baremetal-newlib-cortex-m3",
     None, "wrong probe: {} is a Linux program; the build runs a bare-metal image"),
    ("static_linux_armhf_program_for_a_board", elf(False, 40, stack=True), "baremetal-picolibc-cortex-m33", None,
     "wrong probe: {} is a Linux program; the build runs a bare-metal image"),
    ("image_for_linux_armhf", elf(False, 40), "linux-armhf", None,
     "wrong probe: {} is a bare-metal image; the build runs a Linux program"),
    ("static_i386_image_for_musl_i686", elf(False, 3), "linux-musl-i686", None,
     "wrong probe: {} is a bare-metal image; the build runs a Linux program"),
    # A heap's own probe carries its run time; a build's carries none.
    ("tsan_probe", elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main", "__tsan_init"]),
     "linux-x86_64", "tsan", None),
    ("plain_probe_for_tsan", elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main", "malloc"]),
     "linux-x86_64", "tsan",
     "wrong probe: {} does not carry tsan: it defines no __tsan_init"),
    ("tsan_init_only_used_for_tsan",
     elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main"], undefined=["__tsan_init"]), "linux-x86_64", "tsan",
     "wrong probe: {} does not carry tsan: it defines no __tsan_init"),
    ("no_symbols_for_tsan", elf(True, 62, 3, X86_64_LOADER, glibc=True), "linux-x86_64", "tsan",
     "wrong probe: {} does not carry tsan: it defines no __tsan_init"),
    ("lsan_probe_for_tsan", elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["__lsan_init"]),
     "linux-x86_64", "tsan",
     "wrong probe: {} does not carry tsan: it defines no __tsan_init"),
    ("msan_probe_for_msan", elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["__msan_init"]),
     "linux-x86_64", "msan", None),
    ("i386_lsan_probe_for_lsan", elf(False, 3, 3, I386_LOADER, glibc=True, defined=["__lsan_init"]),
     "linux-i686", "lsan", None),
    ("x86_64_lsan_probe_for_i686_lsan", elf(True, 62, 3, X86_64_LOADER, defined=["__lsan_init"]), "linux-i686",
     "lsan", "wrong architecture: {} is ELF64 x86-64; the build is ELF32 i386"),
    ("tsan_probe_for_the_build", elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main", "__tsan_init"]),
     "linux-x86_64",
     None, "wrong probe: {} carries tsan, which defines __tsan_init in it"),
    # A static program has no dynamic symbols: its own table tells which of
    # uClibc-ng's heaps it carries.
    ("static_uclibc_probe_for_its_build", elf(True, 62, stack=True, defined=["main", "__uClibc_main", "__malloc_state"],
                                              symtab=True),
     "linux-uclibc-x86_64", None, None),
    ("uclibc_malloc_probe", elf(True, 62, stack=True, defined=["main", "__uClibc_main", "__malloc_heap"], symtab=True),
     "linux-uclibc-x86_64", "uclibc-malloc", None),
    ("uclibc_malloc_simple_probe", elf(True, 62, stack=True, defined=["__uClibc_main", "__libc_free_aligned"], symtab=True),
     "linux-uclibc-x86_64", "uclibc-malloc-simple", None),
    ("uclibc_standard_probe_for_uclibc_malloc", elf(True, 62, stack=True, defined=["main", "__uClibc_main", "__malloc_state"],
                                                    symtab=True),
     "linux-uclibc-x86_64", "uclibc-malloc", "wrong probe: {} does not carry uclibc-malloc: it defines no __malloc_heap"),
    ("uclibc_malloc_probe_for_malloc_simple", elf(True, 62, stack=True, defined=["main", "__uClibc_main", "__malloc_heap"], symtab=True),
     "linux-uclibc-x86_64", "uclibc-malloc-simple",
     "wrong probe: {} does not carry uclibc-malloc-simple: it defines no __libc_free_aligned"),
    ("uclibc_malloc_simple_probe_for_the_build", elf(True, 62, stack=True, defined=["__uClibc_main", "__libc_free_aligned"],
                                                     symtab=True),
     "linux-uclibc-x86_64", None, "wrong probe: {} carries uclibc-malloc-simple, which defines __libc_free_aligned in it"),
    ("heap_symbol_only_used_in_a_static_probe", elf(True, 62, stack=True, defined=["main", "__uClibc_main"],
                                                    undefined=["__malloc_heap"], symtab=True),
     "linux-uclibc-x86_64", "uclibc-malloc", "wrong probe: {} does not carry uclibc-malloc: it defines no __malloc_heap"),
    ("glibc_probe_for_uclibc", elf(True, 62, 3, X86_64_LOADER, stack=True, defined=["main"], glibc=True),
     "linux-uclibc-x86_64", None, "wrong probe: {} is linked to glibc; the build runs uclibc"),
    # The static builds' C libraries but glibc leave no note: each program's
    # start code names its own, and one with no symbols left tells nothing.
    ("klibc_probe_for_musl", elf(True, 62, stack=True, defined=["main", "__libc_init"], symtab=True),
     "linux-musl-x86_64", None, "wrong probe: {} is static with klibc; the build runs musl"),
    ("musl_probe_for_klibc", elf(True, 62, stack=True, defined=["main", "__init_libc"], symtab=True),
     "linux-klibc-x86_64", None, "wrong probe: {} is static with musl; the build runs klibc"),
    ("dietlibc_probe_for_uclibc", elf(False, 3, stack=True, symtab=True,
                                      defined=["main", "__you_tried_to_link_a_dietlibc_object_against_glibc"]),
     "linux-uclibc-i686", None, "wrong probe: {} is static with dietlibc; the build runs uclibc"),
    ("uclibc_probe_for_dietlibc", elf(True, 62, stack=True, defined=["main", "__uClibc_main"], symtab=True),
     "linux-dietlibc-x86_64", None, "wrong probe: {} is static with uclibc; the build runs dietlibc"),
    ("klibc_probe_for_its_build", elf(False, 3, stack=True, defined=["main", "__libc_init"], symtab=True),
     "linux-klibc-i686", None, None),
    ("static_probe_of_no_known_libc_for_musl", elf(True, 62, stack=True, defined=["main", "_start"], symtab=True),
     "linux-musl-x86_64", None, "wrong probe: {} is static without musl: it defines no __init_libc; the build runs musl"),
    ("stripped_static_probe_for_klibc", elf(True, 62, stack=True, defined=[], symtab=True),
     "linux-klibc-x86_64", None, None),
    ("klibc_probe_for_uclibc_malloc", elf(True, 62, stack=True, defined=["main", "__libc_init"], symtab=True),
     "linux-uclibc-x86_64", "uclibc-malloc", "wrong probe: {} is static with klibc; the build runs uclibc"),
    # A WebAssembly module, by its magic and version, runs on the WASI build alone.
    ("wasm_module_for_wasi", WASM, "wasm32-wasi", None, None),
    ("linux_program_for_wasi", elf(True, 62, 3, X86_64_LOADER, defined=["main"]), "wasm32-wasi", None,
     "wrong probe: {} is not a WebAssembly module; the build runs a WebAssembly module"),
    ("windows_program_for_wasi", pe(0x8664), "wasm32-wasi", None,
     "wrong probe: {} is not a WebAssembly module; the build runs a WebAssembly module"),
    ("wasm_version_2_for_wasi", b"\0asm\x02\0\0\0", "wasm32-wasi", None,
     "wrong probe: {} is not a WebAssembly module; the build runs a WebAssembly module"),
    ("wasm_module_for_linux", WASM, "linux-x86_64", None,
     "wrong probe: {} is a WebAssembly module; the build runs a Linux program"),
    ("wasm_module_for_windows", WASM, "windows-x86_64", None,
     "wrong probe: {} is a WebAssembly module; the build runs a Windows program"),
    ("wasm_module_for_a_board", WASM, "baremetal-picolibc-cortex-m3", None,
     "wrong probe: {} is a WebAssembly module; the build runs a bare-metal image"),
]


class a_runs_memory(unittest.TestCase):
    HOLD = "import sys, time; kept = b'x' * (64 << 20); print('held', flush=True); time.sleep(int(sys.argv[1]))"

    def test_past_its_bound_ends_it_saying_how_much_it_held_and_when(self):
        with tempfile.TemporaryDirectory() as work:
            session = processes.Session(work)
            for name, bound, seconds in [("over_the_bound", 16 << 20, 30), ("within_the_bound", 256 << 20, 0)]:
                with self.subTest(name):
                    started = time.monotonic()
                    try:
                        status, out, _, _ = processes.capture(session, [sys.executable, "-c", self.HOLD, str(seconds)],
                                                              work, None, 60, 4096, memory=bound)
                    except processes.OverMemory as e:
                        self.assertEqual(name, "over_the_bound")
                        self.assertGreater(e.resident, bound)
                        self.assertLess(e.seconds, time.monotonic() - started)
                        self.assertEqual(session.running, set())  # ended, not left running
                    else:
                        self.assertEqual((name, status, out), ("within_the_bound", 0, "held\n"))


# The order of start by the estimates alone, and with linux-x86_64/system
# kept as slow and linux-aarch64/msan as quick.
ESTIMATED = ["linux-aarch64/msan", "linux-i686/helgrind", "windows-i686/system", "linux-aarch64/lsan",
             "linux-x86_64/efence", "linux-x86_64/valgrind", "linux-aarch64/jemalloc", "linux-x86_64/system",
             "linux-armhf/efence"]
SWAPPED = ["linux-x86_64/system", "linux-i686/helgrind", "windows-i686/system", "linux-aarch64/lsan",
           "linux-x86_64/efence", "linux-x86_64/valgrind", "linux-aarch64/jemalloc", "linux-aarch64/msan",
           "linux-armhf/efence"]
# What earlier runs here kept, batch by batch: (rows of (build, heap,
# seconds), --runs), or a build whose probe was removed then; or the file's
# bytes; and the order of start wanted.
KEPT = [
    ("never_run_here", [], ESTIMATED),
    ("run_here_before", [([("linux-x86_64", "system", 20), ("linux-aarch64", "msan", 0.2)], 1)], SWAPPED),
    ("a_later_run_adds_to_what_is_kept", [([("linux-x86_64", "system", 20)], 1), ([("linux-aarch64", "msan", 0.2)], 1)],
     SWAPPED),
    ("a_row_run_twice_kept_by_one_run", [([("linux-x86_64", "valgrind", 16)], 2)],
     ["linux-aarch64/msan", "linux-x86_64/valgrind", "linux-i686/helgrind", "windows-i686/system",
      "linux-aarch64/lsan", "linux-x86_64/efence", "linux-aarch64/jemalloc", "linux-x86_64/system",
      "linux-armhf/efence"]),
    ("a_row_that_never_ran_keeps_no_time", [([("linux-x86_64", "system", None)], 1)], ESTIMATED),
    ("a_probe_removed_since_is_forgotten", [([("linux-x86_64", "system", 20)], 1), "linux-x86_64",
                                            ([("linux-aarch64", "msan", 0.2)], 1)],
     ["linux-i686/helgrind", "windows-i686/system", "linux-aarch64/lsan", "linux-x86_64/efence",
      "linux-x86_64/valgrind", "linux-aarch64/jemalloc", "linux-x86_64/system", "linux-aarch64/msan",
      "linux-armhf/efence"]),
    ("a_damaged_file", b'{"linux-x86_64": {"system": "slow"', ESTIMATED),
    # What a float cannot hold, and what the parser cannot nest, are no
    # times, and their file is ignored whole.
    ("a_number_past_a_float", b'{"{cache}/linux-x86_64": {"system": 1' + b"0" * 400 + b"}}", ESTIMATED),
    ("nested_past_the_parser", b"[" * 100000 + b"]" * 100000, ESTIMATED),
    # Good times in a file past the bound are not read.
    ("larger_than_the_bound", b'{"{cache}/linux-x86_64": {"system": 20}}' + b" " * 262144, ESTIMATED),
]


class the_runs(unittest.TestCase):
    def test_start_longest_first_by_what_each_took_here_else_by_its_kind(self):
        kinds = [  # in the table's order: (build, heap, under Wine, has a command)
            ("linux-x86_64", "system", False, True), ("linux-x86_64", "valgrind", False, True),
            ("linux-i686", "helgrind", False, True), ("windows-i686", "system", True, True),
            ("linux-aarch64", "jemalloc", False, True), ("linux-aarch64", "lsan", False, True),
            ("linux-aarch64", "msan", False, True), ("linux-x86_64", "efence", False, True),
            ("linux-armhf", "efence", False, False)]
        for name, kept, wanted in KEPT:
            with self.subTest(name), tempfile.TemporaryDirectory() as cache, \
                    mock.patch.dict(os.environ, XDG_CACHE_HOME=cache):
                def probe(build):
                    return os.path.join(cache, build)
                for build, *_ in kinds:
                    open(probe(build), "w").close()
                jobs = [runs.Job(Row(b, h), registry.HEAPS[h], [probe(b)] if ran else None, wine=wine)
                        for b, h, wine, ran in kinds]
                if isinstance(kept, bytes):
                    os.makedirs(os.path.join(cache, "heap-probe"))
                    with open(os.path.join(cache, "heap-probe", "seconds.json"), "wb") as f:
                        f.write(kept.replace(b"{cache}", os.fsencode(cache)))
                for batch in [] if isinstance(kept, bytes) else kept:
                    if isinstance(batch, str):
                        os.remove(probe(batch))
                        continue
                    rows, count = batch
                    runs.keep_times([runs.Job(Row(b, h), registry.HEAPS[h], [probe(b)]) for b, h, _ in rows],
                                    [Row(b, h, seconds=s) for b, h, s in rows], count)
                started = [f"{jobs[i].row.build}/{jobs[i].row.heap}" for i in runs.order_of_start(jobs, runs.last_times())]
                self.assertEqual(started, wanted)


    def test_kept_in_what_is_not_a_file_are_ignored_unread_and_replaced(self):
        with tempfile.TemporaryDirectory() as cache, mock.patch.dict(os.environ, XDG_CACHE_HOME=cache):
            kept = os.path.join(cache, "heap-probe", "seconds.json")
            probe = os.path.join(cache, "linux-x86_64")
            open(probe, "w").close()
            job = runs.Job(Row("linux-x86_64", "system"), registry.HEAPS["system"], [probe])
            for name, make in [("a_fifo_nothing_writes_to", os.mkfifo),
                               ("a_link_to_an_endless_device", lambda path: os.symlink("/dev/zero", path))]:
                with self.subTest(name):
                    os.makedirs(os.path.dirname(kept), exist_ok=True)
                    if os.path.lexists(kept):
                        os.remove(kept)
                    make(kept)
                    # Were it waited for, the reader's wait would be the run's.
                    with mock.patch.object(inputs, "READER_WAIT", 3600), hang_guard():
                        self.assertEqual(runs.last_times(), {})
                        runs.keep_times([job], [Row("linux-x86_64", "system", seconds=3.0)], 1)
                    self.assertTrue(os.path.isfile(kept) and not os.path.islink(kept))
                    self.assertEqual(runs.last_times(), {(probe, "system"): 3.0})


class hang_guard:
    """Ends a test that would wait on a reader that never comes with an
    error of its own, rather than leave it waiting."""

    def __enter__(self):
        signal.signal(signal.SIGALRM, self.hung)
        signal.alarm(30)

    def __exit__(self, *_):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)

    @staticmethod
    def hung(*_):
        raise AssertionError("still waiting after 30 s")


class a_heap_of_ones_own(unittest.TestCase):
    def test_runs_with_its_settings_where_they_reach_the_probe(self):
        tuned = dataclasses.replace(registry.HEAPS["system"], name="tuned", env=(("GLIBC_TUNABLES", "x=1"),))
        plain = dataclasses.replace(registry.HEAPS["system"], name="plain")
        linux = elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main"])
        # The build, its probe, the heap, and the row: its outcome, and what its
        # run is given and its options, or why it does not run.
        cases = [("linux-x86_64", linux, tuned, "ok", ({"GLIBC_TUNABLES": "x=1"}, "environment: GLIBC_TUNABLES=x=1")),
                 ("baremetal-nano-cortex-m3", elf(False, 40, loaded=rom("nano", AN385)), tuned, "static build",
                  "the settings would reach qemu-system-arm, not the probe"),
                 ("baremetal-nano-cortex-m3", elf(False, 40, loaded=rom("nano", AN385)), plain, "ok",
                  ({}, "launcher: qemu-system-arm -M mps2-an385 -nic user,restrict=on -display none -monitor none "
                       "-serial none -semihosting-config enable=on,target=native -kernel")),
                 ("wasm32-wasi", WASM, tuned, "static build", "the settings would reach node, not the probe")]
        for build, probe, heap, outcome, given in cases:
            with self.subTest(f"{heap.name} on {build}"), tempfile.TemporaryDirectory() as work, \
                    mock.patch.object(runs, "find_program", side_effect=lambda name: f"/usr/bin/{name}"):
                path = os.path.join(work, "heap_probe")
                with open(path, "wb") as f:
                    f.write(probe)
                [job] = runs.plan({B[build]: path}, [heap.name], {heap.name: heap}, {})
                self.assertEqual(job.row.heap, heap.name)
                if job.command:
                    self.assertEqual((job.row.result.outcome.value, (job.env, job.row.options)), (outcome, given))
                else:
                    self.assertEqual((job.row.result.outcome.value, job.row.result.detail), (outcome, given))


    def test_of_a_known_heaps_own_probe_runs_it_with_the_heaps_settings_and_its_own(self):
        plain = elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main"])
        linux = elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main", "__lsan_init"])
        leaky = dataclasses.replace(registry.HEAPS["lsan"], name="leaky", env=(("LSAN_OPTIONS", "report_objects=1"),))
        memprof = elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main", "__memprof_init"])
        for heap, custom, probe, env in [
                ("memprof", {}, memprof, {"MEMPROF_OPTIONS": "print_text=true:log_path=stderr"}),
                ("leaky", {"leaky": leaky}, linux, {"LSAN_OPTIONS": "report_objects=1"})]:
            with self.subTest(heap), tempfile.TemporaryDirectory() as root:
                preset = dict((custom.get(heap) or registry.HEAPS[heap]).probes)["linux-x86_64"]
                for folder, content in (("release", plain), (preset, probe)):
                    os.makedirs(os.path.join(root, "build", folder))
                    with open(os.path.join(root, "build", folder, "heap_probe"), "wb") as f:
                        f.write(content)
                with mock.patch.object(probes, "ROOT", root), mock.patch.object(registry, "ROOT", root):
                    [job] = runs.plan({B["linux-x86_64"]: os.path.join(root, "build", "release", "heap_probe")},
                                      [heap], custom, {})
                self.assertEqual((job.row.result.outcome, job.env), (Outcome.OK, env))

    def test_of_a_known_heaps_own_probe_takes_that_probe(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "heap_probe")
            with open(path, "wb") as f:
                f.write(elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main", "__tsan_init"]))
            racy = dataclasses.replace(registry.HEAPS["tsan"], name="racy")
            self.assertEqual([probes.probe_problem(path, B["linux-x86_64"], heap) for heap in (racy, None)],
                             [None, (Outcome.WRONG_PROBE, f"{path} carries tsan, which defines __tsan_init in it")])


class a_probe(unittest.TestCase):
    def test_must_be_of_its_builds_kind_class_and_machine_and_carry_its_heap(self):
        with tempfile.TemporaryDirectory() as work:
            for name, data, build, heap, want in PROBES:
                with self.subTest(name):
                    path = os.path.join(work, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    problem = probes.probe_problem(path, B[build], heap and registry.HEAPS[heap])
                    got = f"{problem[0].value}: {problem[1]}" if problem else None
                    self.assertEqual(got, want.format(path) if want else None)

    def test_of_emscripten_is_the_script_that_a_webassembly_module_beside_it_runs(self):
        with tempfile.TemporaryDirectory() as work:
            script, module = os.path.join(work, "heap_probe.js"), os.path.join(work, "heap_probe.wasm")
            for name, files, want in (
                    ("module_beside_it", {script: b"var Module;", module: WASM}, None),
                    ("no_module", {script: b"var Module;"},
                     f"wrong probe: {script} has no heap_probe.wasm beside it; the build runs a WebAssembly module"),
                    ("a_linux_program_beside_it", {script: b"var Module;", module: elf(True, 62, 3, X86_64_LOADER)},
                     f"wrong probe: {module} is not a WebAssembly module; the build runs a WebAssembly module")):
                with self.subTest(name):
                    for path in (script, module):
                        if os.path.exists(path):
                            os.remove(path)
                    for path, data in files.items():
                        with open(path, "wb") as f:
                            f.write(data)
                    problem = probes.probe_problem(script, B["wasm32-emscripten"], None)
                    self.assertEqual(f"{problem[0].value}: {problem[1]}" if problem else None, want)

    # Each board's processor, C library and memory map, as its image shows them.
    BOARDS = {b.name: (binaries.describe(b.elf), b.libc, b.board) for b in B.values() if b.bare}

    def test_of_a_board_is_refused_on_every_other_board_by_processor_c_library_or_memory_map_stripped_or_not(self):
        # Each board's image as the build makes it: its processor, and the
        # words that name its C library and its board among its loaded
        # bytes; stripped, its symbols are gone and the words stay.
        with tempfile.TemporaryDirectory() as work:
            for image, (_, libc, board) in self.BOARDS.items():
                for stripped in (False, True):
                    path = os.path.join(work, f"{image}{'-stripped' if stripped else ''}")
                    with open(path, "wb") as f:
                        f.write(elf(B[image].elf[0] == registry.ELF64, B[image].elf[1], symtab=True,
                                    defined=[] if stripped else ["main"], loaded=rom(libc, board)))
            for image, (machine, libc, board) in self.BOARDS.items():
                for build, (its_machine, its_libc, its_board) in self.BOARDS.items():
                    for stripped in (False, True):
                        path = os.path.join(work, f"{image}{'-stripped' if stripped else ''}")
                        if (machine, libc, board) == (its_machine, its_libc, its_board):
                            want = None
                        elif machine != its_machine:
                            want = f"wrong architecture: {path} is {machine}; the build is {its_machine}"
                        elif libc != its_libc:
                            want = f"wrong probe: {path} is an image with {libc}; the build runs {its_libc}"
                        else:
                            want = f"wrong probe: {path} is an image for {board}; the build runs on {its_board}"
                        with self.subTest(f"{image}{' stripped' if stripped else ''} on {build}"):
                            problem = probes.probe_problem(path, B[build])
                            self.assertEqual(f"{problem[0].value}: {problem[1]}" if problem else None, want)

    def test_of_a_board_as_built_names_its_c_library_and_board_stripped_or_not(self):
        # The words the check reads must be in the images the builds make.
        built = [(b, os.path.join(os.path.dirname(B[b].probe), p)) for b in self.BOARDS
                 for p in ("heap_probe", "heap_sizes", "heap_reuse") if os.path.isfile(B[b].probe)]
        if not built:
            self.skipTest("no board's image is built")
        strip = shutil.which("llvm-strip")
        with tempfile.TemporaryDirectory() as work:
            for build, path in built:
                with self.subTest(path):
                    image = binaries.Binary(path)
                    self.assertEqual((image.libc, image.board), (B[build].libc, B[build].board))
                    if strip:
                        copy = os.path.join(work, "image")
                        subprocess.run([strip, "-o", copy, path], check=True)
                        stripped = binaries.Binary(copy)
                        self.assertFalse(stripped.symbols)
                        self.assertEqual((stripped.libc, stripped.board), (B[build].libc, B[build].board))

    def test_is_checked_whichever_way_the_row_found_it(self):
        linux = elf(True, 62, 3, X86_64_LOADER, glibc=True, defined=["main"])
        i386 = elf(False, 3, 3, I386_LOADER, glibc=True, defined=["main"])
        armhf = elf(False, 40, 3, ARMHF_LOADER, stack=True)
        # The heap, the build, the build's probe and the heap's own (by preset),
        # and the row: a heap's own probe decides its heap's row, a build's
        # probe the build's one row.
        cases = [
            ("tsan", "linux-x86_64", linux, ("linux-x86_64-tsan", linux), "tsan", "wrong probe",
             "does not carry tsan: it defines no __tsan_init"),
            ("lsan", "linux-i686", i386, ("linux-i686-lsan", linux), "lsan", "wrong architecture",
             "is ELF64 x86-64; the build is ELF32 i386"),
            ("system", "baremetal-newlib-cortex-m3", armhf, None, None, "wrong probe",
             "is a Linux program; the build runs a bare-metal image"),
        ]
        for heap, build, probe, own, row_heap, outcome, detail in cases:
            with self.subTest(f"{heap} on {build}"), tempfile.TemporaryDirectory() as root:
                for folder, content in (("probe", probe), own or (None, None)):
                    if folder:
                        os.makedirs(os.path.join(root, "build", folder))
                        with open(os.path.join(root, "build", folder, "heap_probe"), "wb") as f:
                            f.write(content)
                with mock.patch.object(probes, "ROOT", root), mock.patch.object(registry, "ROOT", root):
                    [job] = runs.plan({B[build]: os.path.join(root, "build", "probe", "heap_probe")}, [heap], {}, {})
                self.assertIsNone(job.command)
                self.assertEqual((job.row.heap, job.row.result.outcome.value), (row_heap, outcome))
                self.assertIn(detail, job.row.result.detail)


# A board's own image, and what its heap_sizes may be instead: another C
# library's or another board's, stripped, or a Linux program of its processor.
NEWLIB_M3 = elf(False, 40, loaded=rom("newlib", AN385))
NOT_ITS_SIZES = [
    ("of_another_c_library_stripped", elf(False, 40, defined=[], symtab=True, loaded=rom("nano", AN385)),
     "is an image with nano; the build runs newlib"),
    ("of_another_board_stripped", elf(False, 40, defined=[], symtab=True, loaded=rom("newlib", LM3S)),
     "is an image for lm3s6965evb; the build runs on mps2-an385"),
    ("a_linux_program", elf(False, 40, 3, ARMHF_LOADER, stack=True),
     "is a Linux program; the build runs a bare-metal image"),
]

# The tool's run of the board's rows, its probe the one in the folder given,
# its launcher taken as found.
BOARD_ROWS = """
import sys
sys.path.insert(0, sys.argv[1])
from compare_heaps import cli, registry, runs
build = registry.BUILDS["baremetal-newlib-cortex-m3"]
cli.find_probes = lambda given, selected, home: {build: sys.argv[2]}
runs.find_program = lambda name: name
cli.run(["--json", "--build", build.name], sys.argv[1])
"""


class heap_sizes_beside_a_row(unittest.TestCase):
    """The held column's heap_sizes is checked as every probe is: one that
    is not the build's decides its row, which says why."""

    def board(self, work, sizes):
        """The board's image in work, with heap_sizes beside it unless None."""
        for name, content in (("heap_probe", NEWLIB_M3), ("heap_sizes", sizes)):
            if content is not None:
                with open(os.path.join(work, name), "wb") as f:
                    f.write(content)
        return os.path.join(work, "heap_probe"), os.path.join(work, "heap_sizes")

    def test_of_the_build_runs_beside_its_row_and_any_other_decides_the_row(self):
        build = B["baremetal-newlib-cortex-m3"]
        cases = [("its_own", NEWLIB_M3, None), ("none", None, None),
                 *((name, content, f"wrong probe: {{}} {why}") for name, content, why in NOT_ITS_SIZES)]
        for name, content, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as work, \
                    mock.patch.object(runs, "find_program", side_effect=lambda program: program):
                probe, program = self.board(work, content)
                jobs, held = runs.with_sizes(runs.plan({build: probe}, ["system"], {}, {}))
                [job] = jobs
                if want:
                    self.assertEqual((job.command, f"{job.row.outcome.value}: {job.row.detail}", held),
                                     (None, want.format(program), {}))
                else:
                    self.assertEqual((job.command[-1], job.row.outcome), (probe, Outcome.OK))
                    self.assertEqual({i: j.command[-1] for i, j in held.items()},
                                     {0: program} if content else {})

    def test_of_another_build_fails_the_run_and_is_said_under_its_row(self):
        for name, content, why in NOT_ITS_SIZES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                probe, program = self.board(work, content)
                r = subprocess.run([sys.executable, "-c", BOARD_ROWS, os.path.join(ROOT, "tools"), probe],
                                   capture_output=True, text=True, env=dict(os.environ, TMPDIR=work), timeout=60)
                [row] = json.loads(r.stdout)
                self.assertEqual((row["heap"], row["outcome"], row["detail"], row["held"]),
                                 ("system", "wrong probe", f"{program} {why}", None))
                self.assertEqual((r.returncode, r.stderr),
                                 (1, "compare-heaps: the baremetal-newlib-cortex-m3 probe fails under the system "
                                     f"heap: wrong probe: {program} {why}\n"))


# The tool with one planned row of the build linux-x86_64, its heap and
# outcome given, and nothing run.
ONE_ROW = """
import sys
sys.path.insert(0, sys.argv[1])
from compare_heaps import cli, report, runs
heap = None if sys.argv[2] == "-" else sys.argv[2]  # - for the build's own row, of no heap
row = report.Row("linux-x86_64", heap, result=report.Result(report.Outcome[sys.argv[3]], "its reason"))
cli.find_probes = lambda given, selected, home: {}
cli.plan = lambda probes, heaps, custom, cache: [runs.Job(row)]
cli.run(["--json"], sys.argv[1])
"""


class a_rows_outcome(unittest.TestCase):
    # A build's system row that cannot run, with a probe that is not the
    # build's or that fails under the system heap, is the build failing,
    # and the run exits 1; any other outcome, and any outcome of another
    # heap's row, leaves it 0.
    SYSTEM_ROW_STATUS = {
        Outcome.OK: 0, Outcome.NO_SIZE: 0, Outcome.SOME_FAILED: 0, Outcome.OUT_OF_MEMORY: 0,
        Outcome.NOT_INSTALLED: 0, Outcome.NO_PACKAGE: 0, Outcome.NOT_BUILT: 0, Outcome.UNSUPPORTED: 0,
        Outcome.WRONG_ARCHITECTURE: 1, Outcome.WRONG_PROBE: 1, Outcome.STATIC: 0, Outcome.STOPPED: 0,
        Outcome.CANNOT_RUN: 1, Outcome.REFUSED: 1, Outcome.KILLED_BEFORE: 1, Outcome.KILLED_AFTER: 1,
        Outcome.EXITED: 1, Outcome.TIMED_OUT: 1, Outcome.MALFORMED: 1, Outcome.OVER_MEMORY: 1}
    # The one row of a build whose own probe was refused: a build not built
    # is left out, one whose probe is another's cannot run.
    BUILD_ROW_STATUS = {Outcome.NOT_BUILT: 0, Outcome.WRONG_PROBE: 1, Outcome.WRONG_ARCHITECTURE: 1,
                        Outcome.CANNOT_RUN: 1}

    def test_fails_the_run_by_its_outcome_on_the_system_row_alone(self):
        self.assertEqual(set(self.SYSTEM_ROW_STATUS), set(Outcome))
        cases = [("system", o, status) for o, status in self.SYSTEM_ROW_STATUS.items()]
        cases += [("-", o, status) for o, status in self.BUILD_ROW_STATUS.items()]
        cases += [("jemalloc", o, 0) for o, status in self.SYSTEM_ROW_STATUS.items() if status]
        with tempfile.TemporaryDirectory() as work:
            for heap, outcome, status in cases:
                with self.subTest(f"{heap} {outcome.value}"):
                    r = subprocess.run([sys.executable, "-c", ONE_ROW, os.path.join(ROOT, "tools"), heap, outcome.name],
                                       capture_output=True, text=True, env=dict(os.environ, TMPDIR=work), timeout=60)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertEqual(json.loads(r.stdout)[0]["outcome"], outcome.value)
                    self.assertEqual(r.stderr.count("\n"), status)


class a_platform_test(unittest.TestCase):
    def test_skips_what_is_not_made_or_installed_but_not_on_ci_and_fails_a_wrong_probe(self):
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import build_test
        not_built = (Outcome.NOT_BUILT, "no build/linux-armhf/heap_probe")
        wrong = (Outcome.WRONG_ARCHITECTURE, "build/linux-armhf/heap_probe is ELF32 ARM")
        for name, ci, problem, launcher, status, said in [
                ("not_built", None, not_built, "/usr/bin/qemu-arm-static", 77, "skipped: not built:"),
                ("not_built_on_ci", "true", not_built, "/usr/bin/qemu-arm-static", 1, "failed: not built:"),
                ("no_launcher", None, None, None, 77, "skipped: qemu-arm-static is not installed"),
                ("no_launcher_on_ci", "true", None, None, 1, "failed: qemu-arm-static is not installed"),
                ("wrong_probe", None, wrong, "/usr/bin/qemu-arm-static", 1, "wrong architecture: "),
                ("wrong_probe_on_ci", "true", wrong, "/usr/bin/qemu-arm-static", 1, "wrong architecture: ")]:
            with self.subTest(name), mock.patch.dict(os.environ, {"CI": ci} if ci else {}), \
                    mock.patch.object(build_test.probes, "probe_problem", return_value=problem), \
                    mock.patch.object(build_test.processes, "find_program", return_value=launcher), \
                    mock.patch("sys.stdout", new_callable=io.StringIO) as out:
                if not ci:
                    os.environ.pop("CI", None)
                try:
                    got = build_test.main("linux-armhf", "/nonexistent/heap_probe_tests", [])
                except SystemExit as e:
                    got = e.code
                self.assertEqual(got, status)
                self.assertTrue(out.getvalue().startswith(said), out.getvalue())


def a_terminal(test, columns):
    """A terminal of the columns, as (master, slave), closed when the test ends."""
    master, slave = pty.openpty()
    test.addCleanup(os.close, master)
    test.addCleanup(os.close, slave)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return master, slave


def read_all(master):
    """What the terminal's program wrote, which it hands over in pieces."""
    got = b""
    while select.select([master], [], [], 0.5)[0]:
        got += os.read(master, 4096)
    return got.decode()


def printed(form, rows, every_row=False):
    """What the table prints of the rows, as the tool gives them to it."""
    with tempfile.TemporaryFile() as out:
        printer = text.Printer(form, rows, False, every_row)
        printer.out = text.Output(out.fileno())
        printer.begin()
        for row in rows:
            printer.row(row)
        printer.end()
        out.seek(0)
        return out.read().decode()


def ran(build, heap):
    return Row(build, heap, result=Result(Outcome.OK, None, ({"size": [8] * 8, "addresses": list(range(64, 128, 8))},)),
               machine=HERE)


def unbuilt(build, heap=None):
    return Row(build, heap, result=Result(Outcome.NOT_BUILT, "no build/x/heap_probe (cmake --preset x)"), machine=HERE)


# With the native build alone built: two probes of its own missing, and two
# whole builds; one row that cannot exist.
ONLY_RELEASE = [ran("linux-x86_64", "system"), unbuilt("linux-x86_64", "tsan"), ran("linux-x86_64", "jemalloc"),
                unbuilt("linux-x86_64", "lsan"), unbuilt("linux-i686"),
                Row("linux-musl-x86_64", "jemalloc",
                    result=Result(Outcome.STATIC, "a static probe ignores LD_PRELOAD"), machine=HERE),
                unbuilt("windows-i686")]
NOT_BUILT_LINE = ("Not built, so left out: linux-x86_64 (tsan, lsan), linux-i686, windows-i686; "
                  "tools/build-all builds them all")


class the_table(unittest.TestCase):
    def test_leaves_out_what_is_not_built_and_names_it_in_one_line_under_it(self):
        for form in ("table", "markdown"):
            with self.subTest(form):
                out = printed(form, ONLY_RELEASE)
                self.assertNotIn("not built", out)
                self.assertEqual(out.splitlines()[-1], NOT_BUILT_LINE)
                self.assertEqual(out.count("Not built"), 1)
                shown = [line.replace("|", " ").split()[:2] for line in out.splitlines()
                         if line.startswith(("linux-", "| linux-"))]
                self.assertEqual(shown, [["linux-x86_64", "system"], ["linux-x86_64", "jemalloc"]])
                self.assertIn("jemalloc on linux-musl-x86_64: static build: a static probe ignores LD_PRELOAD\n", out)

    def test_leaves_out_what_cannot_exist_in_one_line_per_reason_naming_its_heaps_and_builds(self):
        def cannot(build, heap, outcome, detail, machine=HERE):
            return Row(build, heap, result=Result(outcome, detail), machine=machine)
        static, no_package = "a static probe ignores LD_PRELOAD", "Debian's duma installs for one architecture only"
        rows = [ran("linux-x86_64", "system"),
                *(cannot(b, h, Outcome.STATIC, static) for b in ("linux-musl-x86_64", "linux-klibc-i686")
                  for h in ("jemalloc", "asan")),
                cannot("linux-musl-x86_64", "glibc-mmap", Outcome.STATIC, "a static probe has no glibc to set"),
                *(cannot(b, "duma", Outcome.NO_PACKAGE, no_package) for b in ("linux-i686", "linux-armhf"))]
        out = printed("table", rows).split("\n\n")[-1]
        self.assertEqual(out.splitlines(), [
            "Left out, as no such row can exist here (--all shows them):",
            "  jemalloc, asan on linux-musl-x86_64, linux-klibc-i686: static build: a static probe ignores LD_PRELOAD",
            "  glibc-mmap on linux-musl-x86_64: static build: a static probe has no glibc to set",
            "  duma on linux-i686, linux-armhf: no such package: Debian's duma installs for one architecture only"])
        # Each machine's builds apart.
        lab = Machine("lab")
        out = printed("table", rows[:2] + [cannot("linux-musl-x86_64", "jemalloc", Outcome.STATIC, static, lab)])
        self.assertEqual(out.split("\n\n")[-1].splitlines()[1:], [
            "  here: jemalloc on linux-musl-x86_64: static build: a static probe ignores LD_PRELOAD",
            "  lab: jemalloc on linux-musl-x86_64: static build: a static probe ignores LD_PRELOAD"])

    def test_keeps_what_is_not_built_as_rows_with_all_and_in_json(self):
        out = printed("table", ONLY_RELEASE, every_row=True)
        self.assertEqual(out.count("not built"), 4)
        self.assertEqual(out.count("\n    no build/x/heap_probe (cmake --preset x)\n"), 4)
        self.assertNotIn("Not built", out)
        rows = json.loads(printed("json", ONLY_RELEASE))
        self.assertEqual([(r["build"], r["heap"], r["outcome"]) for r in rows if r["outcome"] == "not built"],
                         [("linux-x86_64", "tsan", "not built"), ("linux-x86_64", "lsan", "not built"),
                          ("linux-i686", None, "not built"), ("windows-i686", None, "not built")])

    def test_keeps_a_markdown_row_in_its_cells_whatever_its_names_hold(self):
        # A | of a name's own would end its cell and push the others along.
        row = dataclasses.replace(ran("linux-x86_64", "system"), heap="a|b", options="X=1|Y=2")
        self.assertEqual(printed("markdown", [row]).splitlines()[-1],
                         "| linux-x86_64 | a/b | 8 | 8 | - | 8 | ascending | ok | - | X=1/Y=2 |")

    def test_writes_a_cells_control_characters_as_escapes(self):
        # A terminal acts on them rather than showing them: a DEL or an
        # escape sequence would show one version as another.
        for given, shown in [("2.36\n1", "2.36\\x0a1"), ("\x1b[31m2.36", "\\x1b[31m2.36"), ("2.36\x7f", "2.36\\x7f"),
                             ("\x00", "\\x00"), ("d\u00e9j\u00e0 2.36", "d\u00e9j\u00e0 2.36")]:
            with self.subTest(repr(given)):
                self.assertEqual(text.printable(given), shown)

    def test_keeps_to_the_width_of_its_terminal_when_it_is_written(self):
        # The terminal is resized from 83 columns to 50 during the runs.
        rows = [dataclasses.replace(ran("linux-x86_64", "tcmalloc-minimal"), version="2.10-1", held=7.98,
                                    measure="resident pages"), ran("linux-x86_64", "system")]
        master, slave = a_terminal(self, 83)
        with mock.patch.dict(os.environ):
            os.environ.pop("COLUMNS", None)
            printer = text.Printer("table", rows, False, False)
            printer.out = text.Output(slave)
            printer.begin()
            for row in rows:
                printer.row(row)
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 50, 0, 0))
            printer.end()
        # The build is a heading over its rows, whose held stays on the line.
        self.assertEqual(read_all(master).split("\r\n\r\n", 1)[1].split("\r\n"), [
            "heap              size  slot  held  outcome",
            "",
            "linux-x86_64",
            "tcmalloc-minimal  8     8     7.98  ok",
            "    gap 8; placement ascending; version 2.10-1",
            "system            8     8     -     ok",
            "    gap 8; placement ascending", ""])

    def test_shows_a_saved_rows_words_as_escapes_as_it_refuses_them_in_a_name(self):
        # A terminal's other escape, a line separator, and a character that
        # turns the text after it around.
        saved = dict(ran("linux-x86_64", "system").to_json(), version="\u202e63.2", outcome="killed after its report",
                     detail="by SIGSEGV: \u009b2J\u2028", machine=dict(HERE.to_json(), os="Debian\u009b2J"))
        [row] = saved_rows([saved])
        self.assertEqual((row.version, row.detail, row.machine.os), ("\\u202e63.2", "by SIGSEGV: \\x9b2J\\u2028",
                                                                     "Debian\\x9b2J"))
        self.assertEqual(printed("table", [row]).splitlines()[-2:], [
            "linux-x86_64  system  8     8     -     8    ascending  killed after its report  \\u202e63.2",
            "    by SIGSEGV: \\x9b2J\\u2028"])
        with self.assertRaises(inputs.BadInput) as caught:
            inputs.merge([("--from 'saved.json'", saved_rows([dict(saved, heap="\u202esystem")]))])
        self.assertIn("a heap name with a control character: '\\u202esystem'", str(caught.exception))

    def test_says_nothing_of_builds_when_all_are_built(self):
        out = printed("table", ONLY_RELEASE[:1])
        self.assertEqual(out.splitlines()[2:], [
            "build         heap    size  slot  held  gap  placement  outcome  version",
            "linux-x86_64  system  8     8     -     8    ascending  ok       -"])

    def test_says_first_what_its_numbers_are(self):
        for form in ("table", "markdown"):
            with self.subTest(form):
                self.assertEqual(printed(form, ONLY_RELEASE[:1]).splitlines()[:2], [
                    "Size is what the heap reports for the one-byte block (the report's len), slot what a block "
                    "takes, held the bytes the process's memory grew by per one-byte block, as heap_sizes measured it "
                    "for the row (by resident pages on Linux, private bytes under Wine, heap end on a board, module "
                    "memory on WebAssembly), and gap the distance to the next block, negative where the blocks go "
                    "down.", ""])


class a_fold(unittest.TestCase):
    def test_breaks_between_words_and_never_inside_a_number(self):
        for case, args, lines in [
                ("prose_between_words", ("held 33.99 bytes by resident pages", 12, "", "  "),
                 ["held 33.99", "  bytes by", "  resident", "  pages"]),
                ("a_name_after_its_hyphens_too", ("linux-uclibc-x86_64 system", 14, "", "", True),
                 ["linux-uclibc-", "x86_64 system"]),
                ("the_indent_gives_way_to_a_number", ("held 4138.55", 10, "    ", "      "), ["    held", "   4138.55"]),
                ("a_number_wider_than_the_line_whole", ("4138.55", 4), ["4138.55"]),
                ("a_range_whole_with_its_sign", ("gap -51040..46336", 8), ["gap", "-51040..46336"]),
                ("a_range_whole_where_the_indent_gives_way", ("gap -54144..57632", 10, "    ", "    "),
                 ["    gap", "-54144..57632"]),
                ("a_word_wider_than_the_line_after_a_mark", ("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0", 20),
                 ["GLIBC_TUNABLES=", "glibc.malloc.mmap_", "threshold=0"]),
                # Its 40 columns whole at the left edge read as a row of the table.
                ("a_word_as_wide_as_the_line_after_a_mark_not_at_its_edge",
                 ("environment: GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0:glibc.malloc.mmap_max=200000", 40,
                  "    ", "      "),
                 ["    environment:", "      GLIBC_TUNABLES=glibc.malloc.mmap_", "      threshold=0:glibc.malloc.mmap_max=",
                  "      200000"]),
                ("a_names_digits_after_its_underscore_kept", ("probe: build/linux-x86_64-tsan", 22, "    ", "      "),
                 ["    probe:", "      build/linux-", "      x86_64-tsan"]),
                ("into_a_pipe_whole", ("held 33.99 bytes by resident pages", None, "  "),
                 ["  held 33.99 bytes by resident pages"])]:
            with self.subTest(case):
                self.assertEqual(wrap.folded(*args), lines)

    def test_keeps_an_item_whole_where_a_line_holds_it(self):
        # heap_sizes's classes, and the cells a narrow table puts under its row.
        for case, args, lines in [
                ("classes", (["1-24: 24/32", "25-40: 40/48", "16383: 16392/16400"], 30, "    ", "    "),
                 ["    1-24: 24/32  25-40: 40/48", "    16383: 16392/16400"]),
                ("a_class_wider_than_the_line_at_its_space", (["16383-16385: 16392/16400"], 12, "    ", "    "),
                 ["16383-16385:", " 16392/16400"]),
                ("a_class_of_requests_whole_on_a_narrower_line", (["16383-16385: 16392/16400"], 10, "    ", "    "),
                 ["16383-16385:", "    16392/", "    16400"]),
                ("cells", (["held 7.98", "gap 8", "version 2.10-1"], 20, "    ", "      ", "; "),
                 ["    held 7.98; gap 8", "      version 2.10-1"])]:
            with self.subTest(case):
                self.assertEqual(wrap.listed(*args), lines)


class the_line_of_progress(unittest.TestCase):
    def test_says_how_far_the_rows_are_and_that_the_wine_prefix_is_being_made(self):
        aarch64, windows = Row("linux-aarch64", "msan"), Row("windows-i686", "system")
        sized = Row("linux-aarch64", "msan")  # a row with heap_sizes's job beside its own
        making = "making the Wine prefix (about 1.4 GB, once)"
        # What has begun and ended, at which seconds, whether a prefix is
        # being made, and the line at second 12.
        for name, began, ended, prefix, want in [
                ("before_the_rows", [], [], False, "0 of 0 rows started are done"),
                ("the_longest_running_named", [(aarch64, 1), (windows, 3)], [], False,
                 "0 of 2 rows started are done; linux-aarch64 msan has run 11 s"),
                ("a_finished_row_is_not_running", [(aarch64, 1), (windows, 3)], [aarch64], False,
                 "1 of 2 rows started are done; windows-i686 system has run 9 s"),
                ("a_build_that_did_not_run", [(Row("linux-i686", None), 2)], [], False,
                 "0 of 1 rows started are done; linux-i686 has run 10 s"),
                ("while_the_prefix_is_made", [(windows, 3)], [], True,
                 f"0 of 1 rows started are done; windows-i686 system has run 9 s; {making}"),
                ("all_done", [(aarch64, 1)], [aarch64], False, "1 of 1 rows started are done"),
                # A row's own runs and heap_sizes's beside them: one row, running until both end.
                ("a_row_with_one_of_its_jobs_ended", [(sized, 1), (sized, 4)], [sized], False,
                 "0 of 1 rows started are done; linux-aarch64 msan has run 11 s"),
                ("a_row_with_both_its_jobs_ended", [(sized, 1), (sized, 4)], [sized, sized], False,
                 "1 of 1 rows started are done")]:
            with self.subTest(name):
                status = text.Status(on=False, jobs={id(sized): 2})
                for row, second in began:
                    with mock.patch.object(time, "monotonic", return_value=second):
                        status.began(id(row), row)
                for row in ended:
                    status.ended(id(row))
                if prefix:
                    wine.MAKING.set()
                try:
                    self.assertEqual(status.text(12), want)
                finally:
                    wine.MAKING.clear()

    def test_counts_a_row_done_once_its_last_job_ends(self):
        # heap_sizes's job beside a row's own may begin once that one has
        # ended: between the two the row runs nothing, and is not done.
        row, started = Row("linux-aarch64", "msan"), "0 of 1 rows started are done"
        status = text.Status(on=False, jobs={1: 2})
        for step, second, want in [(status.began, 1, f"{started}; linux-aarch64 msan has run 11 s"),
                                   (status.ended, None, started),
                                   (status.began, 4, f"{started}; linux-aarch64 msan has run 8 s"),
                                   (status.ended, None, "1 of 1 rows started are done")]:
            with mock.patch.object(time, "monotonic", return_value=second):
                step(1, row) if second else step(1)
            self.assertEqual(status.text(12), want)

    def test_keeps_to_one_line_of_a_terminal_and_is_erased_before_anything_else(self):
        master, slave = a_terminal(self, 30)
        status = text.Status(slave)
        status.began(1, Row("linux-aarch64", "msan"))
        status.paint()
        status.say("compare-heaps: waiting\n")
        status.clear()  # nothing to erase once a line of its own took its place
        status.paint()
        status.clear()
        self.assertEqual(read_all(master).split("\r\n"), [
            "\r0 of 1 rows started are done\x1b[K\r\x1b[Kcompare-heaps: waiting",  # 28 columns of 30
            "\r0 of 1 rows started are done\x1b[K\r\x1b[K"])
        with tempfile.TemporaryFile() as file:
            status = text.Status(file.fileno())
            status.began(1, Row("linux-aarch64", "msan"))
            status.paint()
            status.clear()
            self.assertEqual(os.fstat(file.fileno()).st_size, 0)

    def test_keeps_each_phrase_of_its_line_whole(self):
        # At 59 columns a cut at the edge left "has run 1" of 11 s, and a
        # cut between words left "...; making the Wine" at 80.
        started, running = "0 of 1 rows started are done", "linux-aarch64 msan has run 11 s"
        making = "making the Wine prefix (about 1.4 GB, once)"
        board = Row("baremetal-picolibc-cortex-m33", "system")  # 79 columns with the first phrase
        for case, columns, row, prefix, shown in [
                ("every_phrase_where_all_fit", 62, Row("linux-aarch64", "msan"), False, f"{started}; {running}"),
                ("a_phrase_too_wide_left_out_whole", 59, Row("linux-aarch64", "msan"), False, started),
                ("a_later_phrase_kept_where_it_fits", 75, board, True, f"{started}; {making}"),
                ("a_first_phrase_too_wide_cut_at_a_word", 20, board, False, "0 of 1 rows started")]:
            with self.subTest(case):
                master, slave = a_terminal(self, columns)
                status = text.Status(slave)
                with mock.patch.object(time, "monotonic", return_value=1):
                    status.began(1, row)
                if prefix:
                    wine.MAKING.set()
                    self.addCleanup(wine.MAKING.clear)
                with mock.patch.object(time, "monotonic", return_value=12):
                    status.paint()
                wine.MAKING.clear()
                self.assertEqual(os.read(master, 4096).decode(), f"\r{shown}\x1b[K")


class the_registry(unittest.TestCase):
    def presets(self):
        with open(os.path.join(ROOT, "CMakePresets.json")) as f:
            return json.load(f)

    def test_and_the_presets_name_the_same_probes(self):
        in_file = self.presets()
        configure = {p["name"]: p for p in in_file["configurePresets"]}
        probe_only = {n for n, p in configure.items() if not p.get("hidden") and p.get("inherits") in
                      ("probe-only", "probe-sanitizer", "linux-aarch64-sanitizer", "cross-linux", "baremetal", "musl",
                       "mingw", "dietlibc", "klibc", "wasi", "emscripten", "uclibc")}
        self.assertEqual(probe_only, {b.preset for b in registry.BUILDS.values()} - {"release"} |
                         set(registry.heap_presets()))
        self.assertEqual({b["name"] for b in in_file["buildPresets"]} >= probe_only, True)

    def test_renders_each_boards_presets_from_its_entry_alone(self):
        in_file = self.presets()
        self.assertEqual(presets.rendered_presets(in_file), in_file,
                         "CMakePresets.json is not what the registry renders: "
                         "python3 -m compare_heaps.presets")
        configure = {p["name"]: p for p in in_file["configurePresets"]}
        self.assertEqual(configure["baremetal-picolibc-rv64imac"], {
            "name": "baremetal-picolibc-rv64imac",
            "displayName": "64-bit RISC-V (QEMU virt) bare-metal build of the probe with picolibc, run under "
                           "qemu-system-riscv64",
            "inherits": "baremetal",
            "cacheVariables": {"baremetal_triple": "riscv64-unknown-elf",
                               "baremetal_flags": "-march=rv64imac -mabi=lp64 -mcmodel=medany",
                               "baremetal_libc": "picolibc", "baremetal_board": "virt"}})
        # One board more is its entry: both its presets follow from it.
        board = registry.Build("baremetal-newlib-cortex-m4", "baremetal-newlib-cortex-m4", (registry.ELF32, 40),
                               bare=True, kind="baremetal", title="Cortex-M4", toolchain=(("baremetal_libc", "newlib"),))
        registry.BUILDS[board.name] = board
        try:
            more = presets.rendered_presets(in_file)
        finally:
            del registry.BUILDS[board.name]
        self.assertIn({"name": board.name, "displayName": "Cortex-M4", "inherits": "baremetal",
                       "cacheVariables": {"baremetal_libc": "newlib"}}, more["configurePresets"])
        self.assertIn({"name": board.name, "configurePreset": board.name}, more["buildPresets"])
        self.assertEqual(len(more["configurePresets"]), len(in_file["configurePresets"]) + 1)

    def test_names_a_board_by_its_machine_whichever_memory_map_it_shares(self):
        board = registry.board_build(registry.Board(
            "baremetal-picolibc-cortex-m4", "Cortex-M4", (registry.ELF32, 40),
            registry.qemu_system("qemu-system-arm", "mps2-an386"), "arm-none-eabi", "-mcpu=cortex-m4 -mthumb",
            "picolibc", memory_map="mps2-an385"))
        self.assertEqual(board.board, "mps2-an386")
        self.assertEqual(presets.toolchain_settings(board), {
            "baremetal_triple": "arm-none-eabi", "baremetal_flags": "-mcpu=cortex-m4 -mthumb",
            "baremetal_libc": "picolibc", "baremetal_board": "mps2-an386", "baremetal_memory_map": "mps2-an385"})

    def test_renders_a_heaps_own_probes_presets_after_its_builds(self):
        in_file = self.presets()
        configure = [p["name"] for p in in_file["configurePresets"]]
        at = configure.index("linux-uclibc-x86_64")
        self.assertEqual(configure[at:at + 3], ["linux-uclibc-x86_64", "linux-uclibc-x86_64-malloc",
                                                "linux-uclibc-x86_64-malloc-simple"])
        self.assertEqual(in_file["configurePresets"][at + 2], {
            "name": "linux-uclibc-x86_64-malloc-simple",
            "displayName": "64-bit Linux build of the probe, static with uClibc-ng, with its MALLOC_SIMPLE heap",
            "inherits": "uclibc",
            "cacheVariables": {"uclibc_arch": "x86_64", "uclibc_malloc": "MALLOC_SIMPLE",
                               "heap_linked": "__libc_free_aligned"}})
        self.assertIn({"name": "linux-uclibc-x86_64-malloc", "configurePreset": "linux-uclibc-x86_64-malloc"},
                      in_file["buildPresets"])
        # One heap more of that kind is its entry: its probe's presets follow from it.
        heap = registry.Heap("uclibc-other", "linux", probes=(("linux-uclibc-x86_64", "linux-uclibc-x86_64-other"),),
                             linked_symbol="__other_heap", toolchain=(("uclibc_malloc", "OTHER"),), title="another heap")
        registry.HEAPS[heap.name] = heap
        try:
            more = presets.rendered_presets(in_file)
        finally:
            del registry.HEAPS[heap.name]
        self.assertEqual(more["configurePresets"][at + 3], {
            "name": "linux-uclibc-x86_64-other",
            "displayName": "64-bit Linux build of the probe, static with uClibc-ng, with another heap",
            "inherits": "uclibc",
            "cacheVariables": {"uclibc_arch": "x86_64", "uclibc_malloc": "OTHER", "heap_linked": "__other_heap"}})
        self.assertIn({"name": "linux-uclibc-x86_64-other", "configurePreset": "linux-uclibc-x86_64-other"},
                      more["buildPresets"])
        self.assertEqual(len(more["buildPresets"]), len(in_file["buildPresets"]) + 1)

    def test_renders_no_presets_of_an_entry_taken_out(self):
        # One of a kind that others share, the last of its kind, and a heap's own probes.
        for name, entries, key, gone in (
                ("a_build_of_a_kind_with_others", registry.BUILDS, "linux-s390x", ["linux-s390x"]),
                ("the_last_build_of_its_kind", registry.BUILDS, "wasm32-emscripten", ["wasm32-emscripten"]),
                ("a_heaps_own_probes", registry.HEAPS, "uclibc-malloc-simple",
                 ["linux-uclibc-x86_64-malloc-simple", "linux-uclibc-i686-malloc-simple"])):
            with self.subTest(name), mock.patch.dict(entries), tempfile.TemporaryDirectory() as tree:
                in_file = self.presets()
                del entries[key]
                less = presets.rendered_presets(in_file)
                for kind in ("configurePresets", "buildPresets"):
                    self.assertEqual([p["name"] for p in in_file[kind] if p not in less[kind]], gone)
                    self.assertEqual(len(less[kind]), len(in_file[kind]) - len(gone))
                # CMake refuses every preset of a file where one names a configure preset that is not there.
                with open(os.path.join(tree, "CMakePresets.json"), "w") as f:
                    json.dump(less, f)
                listed = subprocess.run(["cmake", "--list-presets=all"], cwd=tree, capture_output=True, text=True)
                self.assertEqual((listed.returncode, listed.stderr), (0, ""))
                self.assertIn('"linux-musl-x86_64"', listed.stdout)

    def test_says_which_heaps_exist_for_which_build(self):
        every = {b.arch for b in B.values() if b.arch}
        for build in (b for b in B.values() if b.libc == "glibc"):
            with self.subTest(build.name):
                linux = [h for h in registry.HEAPS.values() if h.system == "linux" and registry.listed(h, build)]
                arch = build.arch
                # A heap of its own architectures is so by Debian's package, or by the heap's entry.
                want = [h.name for h in linux if h.package and arch not in
                        DEBIAN_SHIPS_FOR_FEWER.get(h.package, every) & set(h.archs or every)]
                self.assertEqual([h.name for h in linux if not registry.packaged(h, build)], want)

    def test_says_which_rows_cannot_exist_anywhere_and_why(self):
        # heap, build, and the reason no machine has that row, or None.
        for heap, build, why in [
            ("jemalloc", "linux-musl-x86_64", "a static probe ignores LD_PRELOAD"),
            ("valgrind", "linux-klibc-i686", "a static probe ignores LD_PRELOAD"),
            ("glibc-mmap", "linux-uclibc-x86_64", "a static probe has no glibc to set"),
            ("tsan", "linux-i686", "clang 14 refuses -fsanitize=thread for i386"),
            ("tsan", "linux-musl-x86_64", "tsan runs in a probe of its own, made for linux-x86_64 alone"),
            ("glibc-mte", "linux-x86_64", "glibc-mte runs on linux-aarch64 alone"),
            ("parameter-checking", "linux-x86_64", "parameter-checking is a Windows heap"),
            ("jemalloc", "windows-x86_64", "jemalloc is a Linux heap"),
            ("jemalloc", "baremetal-newlib-cortex-m3", "baremetal-newlib-cortex-m3 has its C library's heap alone"),
            ("system", "baremetal-newlib-cortex-m3", None),
            ("uclibc-malloc", "linux-uclibc-i686", None),
            ("glibc-mte", "linux-aarch64", None),
            # Run here under qemu-user, valgrind does not start; on an arm64 machine it does.
            ("valgrind", "linux-aarch64", None),
            # Debian 12 has no riscv64 jemalloc; a machine of another system may.
            ("jemalloc", "linux-riscv64", None),
        ]:
            with self.subTest(f"{heap} on {build}"):
                self.assertEqual(registry.why_unmeasurable(registry.HEAPS[heap], B[build]), why)

    def test_gives_ci_every_heap_package_for_every_architecture_debian_has(self):
        wanted = packages.packages()
        for package in ["libjemalloc2:amd64", "libjemalloc2:ppc64el", "libdmalloc5:arm64", "libdmalloc5:armhf",
                        "libdmalloc5:ppc64el", "libdmalloc5:i386", "electric-fence:amd64", "duma:amd64", "afl++:amd64",
                        "valgrind", "libclang-rt-14-dev", "libgoogle-perftools4:armhf",
                        "libclang-rt-14-dev:arm64", "libclang-rt-14-dev:armhf", "libclang-rt-14-dev:ppc64el"]:
            self.assertIn(package, wanted)
        for package in ["electric-fence:i386", "duma:arm64", "afl++:i386", "libclang-rt-14-dev:i386", "libclang-rt-14-dev:amd64",
                        "libjemalloc2:riscv64", "valgrind:arm64"]:
            self.assertNotIn(package, wanted)

    def test_loads_clangs_libraries_of_the_version_it_installs_whatever_else_is_there(self):
        # Debian 12 installs clang 14's libraries; other versions may be installed beside them.
        for heap, path, loaded in [
                ("asan", "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.so", True),
                ("asan", "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-i386.so", True),
                ("asan", "/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.asan-x86_64.so", False),
                ("asan", "/usr/lib/llvm-22/lib/clang/22/lib/linux/libclang_rt.asan-x86_64.so", False),
                ("scudo", "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.scudo_standalone-x86_64.so", True),
                ("scudo", "/usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.scudo_standalone-x86_64.so", False),
                ("scudo", "/usr/lib/llvm-140/lib/clang/140/lib/linux/libclang_rt.scudo_standalone-x86_64.so", False)]:
            with self.subTest(path):
                [pattern] = registry.HEAPS[heap].libraries
                self.assertEqual(fnmatch.fnmatchcase(path, pattern), loaded)
                self.assertEqual(registry.HEAPS[heap].package, "libclang-rt-14-dev")

    def test_gives_a_fresh_machine_the_packages_of_every_build_and_test(self):
        wanted = packages.to_install()
        # A tool of the tests', a build's compiler, C library, launcher and board, and a heap's.
        for package in ["lintian", "hyperfine", "libbenchmark-dev", "libgtest-dev", "g++-multilib", "wine32:i386",
                        "libstdc++-12-dev-riscv64-cross", "binutils-s390x-linux-gnu", "libc6:ppc64el",
                        "libstdc++6:armhf", "qemu-user-static", "gcc-arm-none-eabi", "libnewlib-arm-none-eabi",
                        "picolibc-arm-none-eabi", "picolibc-riscv64-unknown-elf", "qemu-system-misc",
                        "libjemalloc2:arm64", "uclibc-source"]:
            self.assertIn(package, wanted)
        # The cross C library is the cross packages'; Debian 12 has no riscv64 architecture.
        for package in ["libc6:riscv64", "libc6:s390x", "libstdc++6:s390x"]:
            self.assertNotIn(package, wanted)
        self.assertEqual(len(wanted), len(set(wanted)))

    def test_leaves_out_what_only_the_builds_left_out_need(self):
        i386_linux = ["linux-i686", "linux-musl-i686", "linux-dietlibc-i686", "linux-klibc-i686", "linux-uclibc-i686"]
        # The builds left out, packages that go with them, packages another
        # build keeps, and the foreign architectures that go: the rest of the
        # builds' architectures other than the host's stay.
        foreign = [a for a in dict.fromkeys(b.arch for b in B.values()) if a and a != registry.NATIVE.arch]
        for name, without, gone, kept, archs_gone in [
                # The static i386 builds load no heap: linux-i686's heaps go with it.
                ("linux_i686", ["linux-i686"], ["libc6-dbg:i386", "libjemalloc2:i386", "libdmalloc5:i386"],
                 ["dietlibc-dev:i386", "wine32:i386", "valgrind", "libjemalloc2:amd64"], []),
                # Wine's 32-bit half is an i386 package of its own.
                ("every_i386_linux_build", i386_linux, ["dietlibc-dev:i386", "libjemalloc2:i386"], ["wine32:i386"], []),
                ("and_windows_i686", [*i386_linux, "windows-i686"], ["wine32:i386"], ["wine64"], ["i386"]),
                ("linux_armhf", ["linux-armhf"], ["libc6:armhf", "libjemalloc2:armhf", "libclang-rt-14-dev:armhf"],
                 ["libclang-rt-14-dev", "libjemalloc2:arm64"], ["armhf"])]:
            with self.subTest(name):
                wanted = packages.to_install(without)
                self.assertEqual([p for p in gone + kept if p in wanted], kept)
                self.assertEqual(packages.foreign_architectures(without), [a for a in foreign if a not in archs_gone])

    def test_gives_a_board_the_packages_of_its_compiler_c_library_and_qemu(self):
        for triple, libc, qemu, want in [
            ("arm-none-eabi", "newlib", "qemu-system-arm",
             ("gcc-arm-none-eabi", "libnewlib-arm-none-eabi", "qemu-system-arm")),
            ("arm-none-eabi", "nano", "qemu-system-arm",
             ("gcc-arm-none-eabi", "libnewlib-arm-none-eabi", "qemu-system-arm")),
            ("riscv64-unknown-elf", "picolibc", "qemu-system-riscv32",
             ("gcc-riscv64-unknown-elf", "picolibc-riscv64-unknown-elf", "qemu-system-misc")),
        ]:
            with self.subTest(f"{libc} on {triple}"):
                board = registry.Board("b", "a board", (registry.ELF32, 40), (qemu, "-M", "b"), triple, "", libc, "b")
                self.assertEqual(registry.board_packages(board), want)
        self.assertEqual(sorted(registry.BUILD_PACKAGES), sorted(B))

    def test_names_the_machine_of_every_builds_probe(self):
        # A machine without a name is said as its number: "ELF64 machine 8".
        self.assertEqual(binaries.describe((registry.ELF64, 8)), "ELF64 machine 8")
        self.assertEqual([b.name for b in B.values() if b.elf and b.elf[1] not in registry.MACHINES], [])

    def test_is_the_only_file_that_names_a_heaps_package(self):
        tracked = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True).stdout.split()
        if not tracked:
            self.skipTest("not a git checkout")
        # A package named as its heap or its program is a word of the prose too.
        words = {h.name for h in registry.HEAPS.values()} | {h.launcher[0] for h in registry.HEAPS.values() if h.launcher}
        names = {h.package for h in registry.HEAPS.values() if h.package} - words
        # The registry, and what the tool writes from it.
        own = {"tools/compare_heaps/registry.py", "tests/compare_heaps_unit_test.py", "docs/heaps.md"}
        for path in tracked:
            if path in own or path.endswith((".svg", ".png", ".json")):
                continue
            with open(os.path.join(ROOT, path), errors="replace") as f:
                text = f.read()
            for name in names:
                named = re.search(rf"(?<![\w.+-]){re.escape(name)}(?![\w+-])", text)
                self.assertIsNone(named, f"{path} names {name}")

    def test_names_each_part_of_a_rows_options_by_its_kind(self):
        for heap, build, want in [
                ("system", "linux-x86_64", None),
                ("hwasan", "linux-x86_64", "probe: build/linux-x86_64-hwasan; addresses: tag bits 39-41 masked"),
                ("glibc-mte", "linux-aarch64", "environment: GLIBC_TUNABLES=glibc.mem.tagging=3; "
                                               "launcher: qemu-aarch64-static -L /; addresses: tag bits 56-59 masked"),
                ("glibc-mte", "linux-x86_64", "environment: GLIBC_TUNABLES=glibc.mem.tagging=3"),
                ("memprof", "linux-x86_64", "environment: MEMPROF_OPTIONS=print_text=true:log_path=stderr; "
                                            "probe: build/linux-x86_64-memprof"),
                ("valgrind", "linux-x86_64", "launcher: valgrind --tool=memcheck -q --fair-sched=yes --leak-check=no"),
                # The build's launcher, with what it is given for the heap.
                ("scudo", "linux-aarch64", "launcher: qemu-aarch64-static -L / -cpu cortex-a72"),
                ("parameter-checking", "windows-i686", "launcher: wine; registry: GlobalFlag=0x40"),
                # A file of the tree's by the tree's name, wherever it lies.
                ("system", "wasm32-wasi", "launcher: node --no-warnings --experimental-wasi-unstable-preview1 "
                                          "tools/wasi-run.mjs"),
                ("system", "baremetal-picolibc-rv32imac", "launcher: qemu-system-riscv32 -M virt -bios none -nic none "
                 "-display none -monitor none -serial none -semihosting-config enable=on,target=native -kernel")]:
            with self.subTest(heap=heap, build=build):
                self.assertEqual(registry.HEAPS[heap].options(build), want)


class a_runs_environment(unittest.TestCase):
    def test_is_the_system_path_the_locale_a_home_of_its_own_and_the_rows_settings(self):
        users = {"PATH": "/home/u/bin:/usr/bin", "HOME": "/home/u", "TMPDIR": "/home/u/tmp", "LANG": "de_DE.UTF-8",
                 "LC_ALL": "C", "LC_NUMERIC": "de_DE.UTF-8", "LD_PRELOAD": "/x.so", "LD_LIBRARY_PATH": "/home/u/lib",
                 "MALLOC_CONF": "junk:true", "VALGRIND_OPTS": "--alignment=256", "WINEPREFIX": "/home/u/.wine",
                 "DISPLAY": ":0", "SLANG": "x", "LC_": "x", "lc_all": "x", "MALLOC_CHECK_": "1"}
        with mock.patch.dict(os.environ, users, clear=True):
            got = runs.run_env("/run", [("MALLOC_CHECK_", "3"), ("LD_PRELOAD", "/heap.so")])
        self.assertEqual(got, {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin", "HOME": "/run",
                               "TMPDIR": "/run", "LANG": "de_DE.UTF-8", "LC_ALL": "C", "LC_NUMERIC": "de_DE.UTF-8",
                               "MALLOC_CHECK_": "3", "LD_PRELOAD": "/heap.so"})


class the_package(unittest.TestCase):
    def test_imports_run_one_way(self):
        folder = os.path.join(ROOT, "tools", "compare_heaps")
        order = compare_heaps.ORDER
        self.assertCountEqual(order, [n[:-3] for n in os.listdir(folder) if n.endswith(".py") and n != "__init__.py"])
        for i, name in enumerate(order):
            with open(os.path.join(folder, name + ".py")) as f:
                tree = ast.parse(f.read())
            imported = {node.module or alias.name for node in ast.walk(tree)
                        if isinstance(node, ast.ImportFrom) and node.level == 1 for alias in node.names}
            with self.subTest(module=name):
                self.assertLessEqual(imported, set(order[:i]))


if __name__ == "__main__":
    leftovers.main(verbosity=2)
