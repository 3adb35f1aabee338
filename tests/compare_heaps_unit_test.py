"""compare-heaps's parts over hand-written inputs, without a probe: what a
report's numbers make of a row, how a run's end decides its outcome, which
binaries each build takes, and that the registry agrees with the presets
and the files that name its heaps.

usage: compare_heaps_unit_test.py [unittest arguments]"""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import processes, registry, report, runs  # noqa: E402
from compare_heaps.report import Outcome, Result, Row  # noqa: E402


def report_text(sizes, addresses):
    return "--------\n" + "".join(f"used[{0:5d}]    len[{s:5d}]   c[{a:8d}]\n" for s, a in zip(sizes, addresses))


def row_of(sizes, addresses, status=0, err=""):
    return Row("b", "h", result=report.judge(status, report_text(sizes, addresses), err, False, 60))


def cells(row):
    return (row.outcome.value, row.detail, row.size, row.addresses, row.slot, report.gap_text(row.gaps) if row.gaps
            else None, row.placement)


EIGHT = [24] * 8
# name, sizes, addresses, then what the row shows: outcome, detail, size,
# addresses, slot, gap, placement.
NUMBERS = [
    ("equal_gaps", EIGHT, [1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224],
     ("ok", None, EIGHT, [1000, 1032, 1064, 1096, 1128, 1160, 1192, 1224], 32, "32", "ascending")),
    ("ascending_with_one_jump", [8] * 8, [0x10, 0x20, 0x30, 0x40, 0x1010, 0x1020, 0x1030, 0x1040],
     ("ok", None, [8] * 8, [16, 32, 48, 64, 4112, 4128, 4144, 4160], 16, "16", "ascending")),
    ("ascending_with_two_jumps", [8] * 8, [16, 32, 48, 4112, 4128, 4144, 8208, 8224],
     ("ok", None, [8] * 8, [16, 32, 48, 4112, 4128, 4144, 8208, 8224], 16, "16..4064", "scattered")),
    ("descending", [8] * 8, [800, 792, 784, 776, 768, 760, 752, 744],
     ("ok", None, [8] * 8, [800, 792, 784, 776, 768, 760, 752, 744], 8, "-8", "descending")),
    ("scattered", [1] * 8, [3008, 0x40, 96, 5280, 48, 1024, 2080, 160],
     ("ok", None, [1] * 8, [3008, 64, 96, 5280, 48, 1024, 2080, 160], 16, "-5232..5184", "scattered")),
    ("a_zero_gap", [8] * 8, [64, 80, 80, 96, 112, 128, 144, 160],
     ("ok", None, [8] * 8, [64, 80, 80, 96, 112, 128, 144, 160], 16, "0..16", "scattered")),
    ("one_failed_block", [24, 24, 0, 24, 24, 24, 24, 24], [1000, 1032, 0, 1064, 1096, 1128, 1160, 1192],
     ("blocks failed", "1 of 8 report blocks", [24] * 7, [1000, 1032, 1064, 1096, 1128, 1160, 1192], 32, "32",
      "ascending")),
    ("seven_failed_blocks", [0] * 7 + [16], [0] * 7 + [4096],
     ("blocks failed", "7 of 8 report blocks", [16], [4096], None, None, None)),
    ("every_block_failed", [0] * 8, [0] * 8,
     ("out of memory", "all 8 report blocks failed", None, None, None, None, None)),
    ("no_size", [-1] * 8, [96, 80, 64, 48, 32, 16, 0x100000, 0x100010],
     ("no size", None, None, [96, 80, 64, 48, 32, 16, 1048576, 1048592], 16, "-16..1048560", "scattered")),
    ("no_size_and_a_failed_block", [-1, 0] + [-1] * 6, [16, 0, 48, 64, 80, 96, 112, 128],
     ("blocks failed", "1 of 8 report blocks", None, [16, 48, 64, 80, 96, 112, 128], 16, "16", "ascending")),
    ("no_size_on_some_lines", [-1, 8] * 4, [16, 32, 48, 64, 80, 96, 112, 128],
     ("malformed", "a size of -1 on only some lines", None, None, None, None, None)),
    ("negative_32_bit_addresses", [12] * 8, [-16, -32, -48, -64, -80, -96, -112, -128],
     ("ok", None, [12] * 8, [-16, -32, -48, -64, -80, -96, -112, -128], 16, "-16", "descending")),
]


class a_reports_numbers(unittest.TestCase):
    def test_make_the_rows_cells(self):
        for name, sizes, addresses, want in NUMBERS:
            with self.subTest(name):
                self.assertEqual(cells(row_of(sizes, addresses)), want)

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
    ("flooded", 0, FULL, "", True, "malformed", "more than 4096 bytes of output", False),
    ("no_separator", 0, FULL[9:], "", False, "malformed", "no separator line", False),
    ("seven_lines", 0, FULL[:FULL.rindex("used")], "", False, "malformed", "7 report lines, not 8", False),
]


class a_runs_end(unittest.TestCase):
    def test_decides_its_outcome(self):
        for name, status, out, err, overflow, outcome, detail, kept in ENDINGS:
            with self.subTest(name):
                result = report.judge(status, out, err, overflow, 60)
                self.assertEqual((result.outcome.value, result.detail, bool(result.runs)), (outcome, detail, kept))


def elf(wide, machine, kind=2, interpreter=None, big=False):
    """A minimal ELF file: a header, and a program header naming a loader when
    there is one."""
    order = ">" if big else "<"
    phoff = 64 if wide else 52
    phentsize = 56 if wide else 32
    data = interpreter.encode() + b"\0" if interpreter else b""
    at = phoff + phentsize
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big else 1, 1]) + bytes(9)
    if wide:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", kind, machine, 1, 0, phoff, 0, 0, 64, phentsize,
                                     1, 64, 0, 0)
        ph = struct.pack(order + "IIQQQQQQ", 3 if interpreter else 6, 4, at, at, at, len(data), len(data), 1)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", kind, machine, 1, 0, phoff, 0, 0, 52, phentsize,
                                     1, 40, 0, 0)
        ph = struct.pack(order + "IIIIIIII", 3 if interpreter else 6, at, at, at, len(data), len(data), 4, 1)
    return header + ph + data


B = registry.BUILDS
# name, the file, the build it is given for, and what the build makes of it.
PROBES = [
    ("x86_64_for_linux_x86_64", elf(True, 62, 3, "/lib64/ld-linux-x86-64.so.2"), "linux-x86_64", None),
    ("static_i386_for_musl_i686", elf(False, 3), "linux-musl-i686", None),
    ("i386_for_linux_x86_64", elf(False, 3, 3, "/lib/ld-linux.so.2"), "linux-x86_64",
     "wrong architecture: {} is ELF32 i386; the build is ELF64 x86-64"),
    ("x86_64_for_linux_i686", elf(True, 62, 3, "/lib64/ld-linux-x86-64.so.2"), "linux-i686",
     "wrong architecture: {} is ELF64 x86-64; the build is ELF32 i386"),
    ("aarch64_for_linux_armhf", elf(True, 183, 3, "/lib/ld-linux-aarch64.so.1"), "linux-armhf",
     "wrong architecture: {} is ELF64 AArch64; the build is ELF32 ARM"),
    ("big_endian_s390x_for_linux_s390x", elf(True, 22, 3, "/lib/ld64.so.1", big=True), "linux-s390x", None),
    ("shared_library_for_linux_x86_64", elf(True, 62, 3), "linux-x86_64",
     "cannot run: {} is a shared library, not a program"),
    ("cut_short", elf(True, 62, 3, "/lib64/ld-linux-x86-64.so.2")[:70], "linux-x86_64",
     "cannot run: {} is cut short: its tables lie past its end"),
    ("not_elf_for_linux_x86_64", b"\0" * 64, "linux-x86_64", "wrong architecture: {} is not ELF; the build is ELF64 x86-64"),
    ("elf_for_windows_i686", elf(False, 3, 2), "windows-i686",
     "wrong architecture: {} is not a Windows program; the build is for machine 0x14c"),
    ("pe_x86_64_for_windows_i686", b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0" + struct.pack("<H", 0x8664),
     "windows-i686", "wrong architecture: {} is a Windows program for machine 0x8664; the build is for machine 0x14c"),
    ("pe_i386_for_windows_i686", b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0" + struct.pack("<H", 0x14c),
     "windows-i686", None),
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


class the_runs(unittest.TestCase):
    def test_start_longest_kind_first_whatever_the_tables_order(self):
        kinds = [  # in the table's order: (build, heap, under Wine, has a command)
            ("linux-x86_64", "system", False, True), ("linux-x86_64", "valgrind", False, True),
            ("linux-i686", "helgrind", False, True), ("windows-i686", "system", True, True),
            ("linux-aarch64", "jemalloc", False, True), ("linux-aarch64", "lsan", False, True),
            ("linux-aarch64", "msan", False, True), ("linux-x86_64", "efence", False, True),
            ("linux-armhf", "efence", False, False)]
        jobs = [runs.Job(Row(b, h), registry.HEAPS[h], ["probe"] if ran else None, wine=wine)
                for b, h, wine, ran in kinds]
        started = [f"{jobs[i].row.build}/{jobs[i].row.heap}" for i in runs.order_of_start(jobs)]
        self.assertEqual(started, ["linux-aarch64/msan", "linux-i686/helgrind", "windows-i686/system",
                                   "linux-aarch64/lsan", "linux-x86_64/efence", "linux-x86_64/valgrind",
                                   "linux-aarch64/jemalloc", "linux-x86_64/system", "linux-armhf/efence"])


class a_builds_probe(unittest.TestCase):
    def test_must_be_a_program_of_its_class_and_machine(self):
        with tempfile.TemporaryDirectory() as work:
            for name, data, build, want in PROBES:
                with self.subTest(name):
                    path = os.path.join(work, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    problem = runs.probe_problem(path, B[build])
                    got = f"{problem[0].value}: {problem[1]}" if problem else None
                    self.assertEqual(got, want.format(path) if want else None)


class the_registry(unittest.TestCase):
    def presets(self):
        with open(os.path.join(ROOT, "CMakePresets.json")) as f:
            return json.load(f)

    def test_and_the_presets_name_the_same_probes(self):
        presets = self.presets()
        configure = {p["name"]: p for p in presets["configurePresets"]}
        probe_only = {n for n, p in configure.items() if not p.get("hidden") and p.get("inherits") in
                      ("probe-only", "probe-sanitizer", "linux-aarch64-sanitizer", "cross-linux", "baremetal", "musl",
                       "mingw")}
        self.assertEqual(probe_only, {b.preset for b in registry.BUILDS.values()} - {"release"} |
                         {"linux-x86_64-tsan", "linux-x86_64-msan", "linux-x86_64-lsan", "linux-i686-lsan",
                          "linux-x86_64-hwasan", "linux-x86_64-memprof", "linux-aarch64-hwasan",
                          "linux-aarch64-lsan", "linux-aarch64-msan"})
        self.assertEqual({b["name"] for b in presets["buildPresets"]} >= probe_only, True)

    def test_renders_each_boards_presets_from_its_entry_alone(self):
        presets = self.presets()
        self.assertEqual(registry.rendered_presets(presets), presets,
                         "CMakePresets.json is not what the registry renders: "
                         "python3 -m compare_heaps.registry render-presets")
        configure = {p["name"]: p for p in presets["configurePresets"]}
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
            more = registry.rendered_presets(presets)
        finally:
            del registry.BUILDS[board.name]
        self.assertIn({"name": board.name, "displayName": "Cortex-M4", "inherits": "baremetal",
                       "cacheVariables": {"baremetal_libc": "newlib"}}, more["configurePresets"])
        self.assertIn({"name": board.name, "configurePreset": board.name}, more["buildPresets"])
        self.assertEqual(len(more["configurePresets"]), len(presets["configurePresets"]) + 1)

    def test_says_which_heaps_exist_for_which_build(self):
        # Hand-kept from Debian 12's archive: the combinations no machine like this one has.
        missing = {
            "linux-x86_64": [], "linux-i686": ["efence", "duma"],
            "linux-aarch64": ["efence", "duma"], "linux-armhf": ["efence", "duma"], "linux-ppc64le": ["efence", "duma"],
            "linux-riscv64": ["jemalloc", "tcmalloc-minimal", "tcmalloc", "tcmalloc-debug", "mimalloc", "tbbmalloc",
                              "scudo", "scudo-classic", "asan", "dmalloc", "efence", "duma"],
        }
        missing["linux-s390x"] = missing["linux-riscv64"]
        for build, heaps in missing.items():
            with self.subTest(build):
                linux = [h for h in registry.HEAPS.values() if h.system == "linux" and registry.applies(h, B[build])]
                self.assertEqual([h.name for h in linux if not registry.exists(h, B[build])], heaps)

    def test_gives_ci_every_heap_package_for_every_architecture_debian_has(self):
        wanted = registry.packages()
        for package in ["libjemalloc2:amd64", "libjemalloc2:ppc64el", "libdmalloc5:arm64", "libdmalloc5:armhf",
                        "libdmalloc5:ppc64el", "libdmalloc5:i386", "electric-fence:amd64", "duma:amd64",
                        "valgrind", "libclang-rt-14-dev", "libgoogle-perftools4:armhf",
                        "libclang-rt-14-dev:arm64", "libclang-rt-14-dev:armhf", "libclang-rt-14-dev:ppc64el"]:
            self.assertIn(package, wanted)
        for package in ["electric-fence:i386", "duma:arm64", "libclang-rt-14-dev:i386", "libclang-rt-14-dev:amd64",
                        "libjemalloc2:riscv64", "valgrind:arm64"]:
            self.assertNotIn(package, wanted)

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

    def test_names_the_tag_bits_a_heap_masks_on_the_build_that_has_them(self):
        for heap, build, want in [
                ("hwasan", "linux-x86_64", "probe: build/linux-x86_64-hwasan (tag bits 39-41 masked)"),
                ("glibc-mte", "linux-aarch64", "GLIBC_TUNABLES=glibc.mem.tagging=3 (tag bits 56-59 masked)"),
                ("glibc-mte", "linux-x86_64", "GLIBC_TUNABLES=glibc.mem.tagging=3"),
                ("memprof", "linux-x86_64", "MEMPROF_OPTIONS=print_text=true:log_path=stderr "
                                            "probe: build/linux-x86_64-memprof")]:
            with self.subTest(heap=heap, build=build):
                self.assertEqual(registry.HEAPS[heap].options(build), want)

    def test_clears_the_users_heap_settings(self):
        for name in ["LD_PRELOAD", "MALLOC_CONF", "GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "TCMALLOC_SAMPLE_PARAMETER",
                     "HEAPCHECK", "MIMALLOC_VERBOSE", "ASAN_OPTIONS", "LSAN_OPTIONS", "VALGRIND_OPTS", "EF_ALIGNMENT",
                     "DUMA_ALIGNMENT", "DMALLOC_OPTIONS", "SCUDO_OPTIONS", "MEMPROF_OPTIONS", "HWASAN_OPTIONS", "QEMU_LD_PREFIX", "WINEPREFIX",
                     "MALLOC_CHECK_"]:
            self.assertTrue(registry.CLEARED.fullmatch(name), name)
        for name in ["PATH", "HOME", "LANG", "TMPDIR"]:
            self.assertFalse(registry.CLEARED.fullmatch(name), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
