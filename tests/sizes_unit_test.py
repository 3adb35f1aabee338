"""heap_sizes's parser over hand-written output: what it takes, what it
refuses with the reason, the classes it reads off the lines, and the
table it makes of them within a terminal's width.

usage: sizes_unit_test.py [unittest arguments]"""

import json
import os
import sys
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import registry  # noqa: E402
from compare_heaps.report import Malformed, Outcome, Result, Row  # noqa: E402
from compare_heaps import sizes  # noqa: E402
from compare_heaps.report import Machine  # noqa: E402
from compare_heaps.sizes import SIZE_LINE, Size, Sizes, by_request, judge_sizes, left_out, parse_sizes, rendered  # noqa: E402
import leftovers  # noqa: E402

X86_64, I686 = registry.BUILDS["linux-x86_64"], registry.BUILDS["linux-i686"]
# The requests heap_sizes asks, as heap_sizes(1) gives them.
REQUESTS = [*range(1, 257), *(2 ** k + d for k in range(9, 17) for d in (-1, 0, 1))]


def glibc_line(request, placement="ascending"):
    """A request as glibc's heap on x86-64 serves it: 16-byte chunks of at
    least 32 bytes, each with 8 bytes of header."""
    size = max(24, (request + 23) // 16 * 16 - 8)
    return f"request[{request:5d}]    len[{size:5d}]   slot[{size + 8:5d}]   {placement}\n"


# What heap_sizes prints under glibc's heap, its last block placed downward.
GLIBC = "".join(glibc_line(r) for r in REQUESTS[:-1]) + glibc_line(65537, "descending") + \
    "held[33.99] per one-byte block, by resident pages\n"


class Parse(unittest.TestCase):
    def test_takes_heap_sizes_lines_with_either_line_end(self):
        for text in (GLIBC, GLIBC.replace("\n", "\r\n")):
            sizes = parse_sizes(text, X86_64)
            self.assertEqual(sizes.sizes[0], Size(1, 24, 32, "ascending"))
            self.assertEqual(sizes.sizes[-1], Size(65537, 65544, 65552, "descending"))
            self.assertEqual((sizes.held, sizes.measure), (33.99, "resident pages"))

    def test_keeps_a_size_under_the_request_as_the_heap_gave_it(self):
        sizes = parse_sizes(GLIBC.replace("len[   40]", "len[   16]", 1), X86_64)
        self.assertEqual(sizes.sizes[24], Size(25, 16, 48, "ascending"))

    def test_reads_a_share_a_range_and_a_line_of_one_batch(self):
        for name, line, size in [
                ("a_cycles_share", "request[    1]    len[    8]   slot[18.67]   ascending", Size(1, 8, 18.67, "ascending")),
                ("a_slot_that_varies", "request[    1]    len[    8]   slot[   16..18.67]   ascending",
                 Size(1, 8, (16, 18.67), "ascending")),
                ("no_room_for_a_second_batch", "request[65537]    len[65540]   slot[65544]   ascending   once",
                 Size(65537, 65540, 65544, "ascending", True))]:
            with self.subTest(name):
                request = size.request
                last = "descending" if request == 65537 else "ascending"
                text = GLIBC.replace(glibc_line(request, last), line + "\n")
                self.assertIn(size, parse_sizes(text, X86_64).sizes)

    def test_keeps_an_unknown_growth_unknown(self):
        board = registry.BUILDS["baremetal-nano-cortex-m3"]
        sizes = parse_sizes(GLIBC.replace("held[33.99]", "held[unknown]").replace("resident pages", "heap end"), board)
        self.assertEqual((sizes.held, sizes.measure), (None, "heap end"))

    def test_takes_the_widest_growth_a_32_bit_heap_sizes_prints(self):
        sizes = parse_sizes(GLIBC.replace("held[33.99]", "held[-21474.83]"), I686)
        self.assertEqual(sizes.held, -21474.83)

    def test_refuses_what_heap_sizes_cannot_print(self):
        first = "request[    1]    len[   24]   slot[   32]   ascending"
        last = "held[33.99] per one-byte block, by resident pages\n"
        cases = {
            "no growth line": (GLIBC.rsplit("held", 1)[0], X86_64, "no growth line at the end"),
            "empty": ("", X86_64, "no lines"),
            "growth alone": (last, X86_64, "no request lines"),
            "a torn line": (GLIBC.replace(first, first[:30]), X86_64, "not a request line"),
            "a negative slot": (GLIBC.replace("slot[   32]", "slot[  -32]", 1), X86_64, "not a request line"),
            "requests out of order": (GLIBC.replace("[   25]", "[    2]", 1), X86_64, "request 2, where heap_sizes asks 25"),
            "one request line alone": (first + "\n" + last, X86_64, "1 of heap_sizes's 280 request lines"),
            "a request missing": (GLIBC.replace(glibc_line(2), ""), X86_64,
                                  "request 3, where heap_sizes asks 2"),
            "a request past the last": (GLIBC.replace(last, glibc_line(70000) + last), X86_64,
                                        "request 70000, where heap_sizes asks no more"),
            "a size past 32 bits": (GLIBC.replace("len[   40]", "len[99999999999]"), X86_64,
                                    "a number no heap gives"),
            "a size below the marks": (GLIBC.replace("len[   40]", "len[   -3]"), X86_64, "not a request line"),
            "a zero slot": (GLIBC.replace("slot[   48]", "slot[    0]"), X86_64, "a number no heap gives"),
            "a slot past 32-bit addresses": (GLIBC.replace("slot[   48]", "slot[9223372036854775808]", 1), I686,
                                             "a number no heap gives: 'request[   25]    len[   40]   "
                                             "slot[9223372036854775808]"),
            "a range that goes down": (GLIBC.replace("slot[   48]", "slot[   48..32]", 1), X86_64, "a number no heap gives"),
            "a range of one figure": (GLIBC.replace("slot[   48]", "slot[   48..48]", 1), X86_64, "a number no heap gives"),
            "a share past the hundredth": (GLIBC.replace("slot[   48]", "slot[18.667]", 1), X86_64, "not a request line"),
            "a word after the placement": (GLIBC.replace("ascending", "ascending   twice", 1), X86_64,
                                           "not a request line"),
            "an unknown count": (GLIBC.replace("resident pages", "guesses"), X86_64, "no growth line at the end"),
            "a growth of 301 digits": (GLIBC.replace("held[33.99]", f"held[1{'0' * 300}.00]"), X86_64,
                                       "no growth line at the end"),
            "a growth past 32 bits": (GLIBC.replace("held[33.99]", "held[21474.84]"), I686,
                                      "a growth no 32-bit heap_sizes prints: 'held[21474.84] per"),
            "a growth of minus nothing": (GLIBC.replace("held[33.99]", "held[-0.00]"), X86_64,
                                          "a growth no 64-bit heap_sizes prints: 'held[-0.00] per"),
            "a count of Windows on Linux": (GLIBC.replace("resident pages", "private bytes"), X86_64,
                                            "a growth by private bytes, which heap_sizes on linux-x86_64 does not count"),
            "a count of WebAssembly on Linux": (GLIBC.replace("resident pages", "module memory"), I686,
                                                "a growth by module memory, which heap_sizes on linux-i686 does not "
                                                "count"),
            "a byte that is no UTF-8": (os.fsdecode(b"\xff\x01 it's\n") + GLIBC, X86_64,
                                        "not a request line: '\\xff\\x01 it\\'s'"),
        }
        for name, (text, build, reason) in cases.items():
            with self.subTest(name):
                with self.assertRaises(Malformed) as caught:
                    parse_sizes(text, build)
                self.assertIn(reason, str(caught.exception))


class Judge(unittest.TestCase):
    def test_a_heap_that_was_not_the_runs_gives_no_numbers(self):
        # What heap_sizes printed is another heap's when the loader could not
        # preload this one, or this one ran without the setting it refused.
        jemalloc = registry.HEAPS["jemalloc"]
        for name, err, outcome, detail in [
            ("refused_setting", "<jemalloc>: Invalid conf pair: bogus:true\n", "refused",
             "<jemalloc>: Invalid conf pair: bogus:true"),
            ("not_preloaded", "ERROR: ld.so: object 'x.so' from LD_PRELOAD cannot be preloaded: ignored.\n",
             "refused", "ERROR: ld.so: object 'x.so' from LD_PRELOAD cannot be preloaded: ignored."),
            ("quiet", "", "ok", None),
        ]:
            with self.subTest(name):
                result = judge_sizes(0, GLIBC, err, False, 60, X86_64, jemalloc)
                self.assertEqual((result.outcome.value, result.detail), (outcome, detail))


class Classes(unittest.TestCase):
    def test_joins_the_requests_a_heap_serves_alike(self):
        for name, lines, classes in [
            ("glibc_by_size_and_slot", """\
request[    1]    len[   24]   slot[   32]   ascending
request[    2]    len[   24]   slot[   32]   ascending
request[   24]    len[   24]   slot[   32]   ascending
request[   25]    len[   40]   slot[   48]   ascending
request[   40]    len[   40]   slot[   48]   scattered
request[   41]    len[   56]   slot[   64]   ascending
request[  511]    len[   -1]   slot[  512]   ascending
request[  512]    len[   -1]   slot[  512]   ascending
""", [(1, 24, 24, 24, 32), (25, 40, 40, 40, 48), (41, 41, 56, 56, 64), (511, 512, -1, -1, 512)]),
            # A heap that reports the request: its sizes keep pace with it.
            ("musl_by_the_request", """\
request[    1]    len[    1]   slot[   16]   ascending
request[   12]    len[   12]   slot[   16]   ascending
request[   13]    len[   13]   slot[   32]   ascending
""", [(1, 12, 1, 12, 16), (13, 13, 13, 13, 32)]),
            # jemalloc's large blocks: the gaps' divisor is 64 whatever the
            # size, so the slot alone would join 32 KiB blocks with 40 KiB ones.
            ("jemalloc_parted_by_size", """\
request[32767]    len[32768]   slot[   64]   ascending
request[32768]    len[32768]   slot[   64]   ascending
request[32769]    len[40960]   slot[   64]   ascending
request[65535]    len[65536]   slot[   64]   ascending
""", [(32767, 32768, 32768, 32768, 64), (32769, 32769, 40960, 40960, 64), (65535, 65535, 65536, 65536, 64)]),
        ]:
            with self.subTest(name):
                sizes = Sizes(tuple(Size(int(m[1]), int(m[2]), int(m[3]), m[4])
                                    for m in map(SIZE_LINE.fullmatch, lines.splitlines())))
                self.assertEqual(sizes.classes(), classes)


class Marks(unittest.TestCase):
    def test_shows_a_size_past_32_bits_as_such_in_its_class(self):
        # A heap that answers 2^32 + 24: heap_sizes marks it -2, never 24.
        wide = "".join(f"request[{r:5d}]    len[   -2]   slot[65552]   ascending\n" for r in (65535, 65536, 65537))
        lines = GLIBC.split("request[65535]")[0] + wide + "held[33.99] per one-byte block, by resident pages\n"
        sizes = parse_sizes(lines, X86_64)
        self.assertEqual(sizes.sizes[-3], Size(65535, -2, 65552, "ascending"))
        run = {"sizes": [[s.request, s.len, s.slot, s.placement] for s in sizes.sizes], "held": 33.99,
               "measure": "resident pages"}
        row = Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (run,)))
        self.assertEqual(rendered([row], "table", 80).split("\n")[-3:], [
            "    8191-8193: 8200/8208  16383-16385: 16392/16400  32767-32769: 32776/32784", "    65535-65537: 2G+/65552",
            ""])


    def test_names_the_requests_of_one_batch_alone(self):
        # A board with no room for large requests' second batches.
        once = "".join(f"request[{r:5d}]    len[{r + 4:5d}]   slot[{r + 12:5d}]   ascending   once\n"
                       for r in (65535, 65536, 65537))
        lines = GLIBC.split("request[65535]")[0] + once + "held[12.00] per one-byte block, by heap end\n"
        sizes = parse_sizes(lines, registry.BUILDS["baremetal-nano-cortex-m3"])
        run = {"sizes": [s.to_json() for s in sizes.sizes], "held": 12.0, "measure": "heap end"}
        row = Row("baremetal-nano-cortex-m3", "system", result=Result(Outcome.OK, None, (run,)))
        self.assertEqual(rendered([row], "table", 80).split("\n")[-4:], [
            "    65535: 65539/65547  65536: 65540/65548  65537: 65541/65549",
            "    one batch alone, with no room for a second, for 3 of 280 requests: 65535,",
            "      65536, 65537", ""])


class Folding(unittest.TestCase):
    RUN = {"sizes": [[1, 24, 32, "ascending"], [24, 24, 32, "ascending"], [25, 40, 48, "ascending"],
                     [40, 40, 48, "ascending"], [41, 56, 64, "ascending"], [56, 56, 64, "ascending"],
                     [57, 72, 80, "ascending"], [72, 72, 80, "ascending"], [16383, 16392, 16400, "ascending"]],
           "held": 33.99, "measure": "resident pages"}

    def test_folds_between_classes_never_inside_one(self):
        row = Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (self.RUN,)))
        self.assertEqual(rendered([row], "table", 37).split("\n")[-6:], [
            "linux-x86_64 system: held 33.99 bytes",
            "    by resident pages",
            "    1-24: 24/32  25-40: 40/48",
            "    41-56: 56/64  57-72: 72/80",
            "    16383: 16392/16400", ""])

    def test_folds_what_it_leaves_out_to_the_width(self):
        rows = [Row(build, "jemalloc", result=Result(Outcome.STATIC, "a static probe ignores LD_PRELOAD")) for build in
                ("linux-musl-x86_64", "linux-musl-i686")]
        self.assertEqual(left_out(rows, 40), "Left out, static build: a static probe\n"
                                             "    ignores LD_PRELOAD:\n"
                                             "    linux-musl-x86_64 jemalloc,\n"
                                             "    linux-musl-i686 jemalloc\n")
        self.assertEqual(left_out(rows, 10**6), "Left out, static build: a static probe ignores LD_PRELOAD: "
                                                "linux-musl-x86_64 jemalloc, linux-musl-i686 jemalloc\n")


class Table(unittest.TestCase):
    def test_gives_each_row_its_growth_as_measured_and_its_classes(self):
        def measured(held, measure):
            run = {"sizes": [[1, 24, 32, "ascending"], [24, 24, 32, "ascending"], [25, 40, 48, "ascending"],
                             [511, -1, 512, "ascending"], [512, -1, 512, "scattered"]],
                   "held": held, "measure": measure}
            return Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (run,)))
        for name, row, lines in [
                ("growth_to_the_hundredth", measured(33.99, "resident pages"),
                 ["linux-x86_64 system: held 33.99 bytes by resident pages",
                  "    1-24: 24/32  25: 40/48  511-512: -/512"]),
                ("growth_unknown", measured(None, "heap end"),
                 ["linux-x86_64 system: held unknown by heap end", "    1-24: 24/32  25: 40/48  511-512: -/512"]),
                ("no_numbers", Row("linux-i686", "jemalloc", result=Result(Outcome.EXITED, "with status 3")),
                 ["linux-i686 jemalloc: exited: with status 3"]),
                # uClibc-ng's answer, a word short: the class is marked, and a
                # line says what the heap answered.
                ("sizes_below_the_request", Row("linux-uclibc-x86_64", "system", result=Result(Outcome.OK, None, ({
                    "sizes": [[1, 16, 32, "ascending"], [16, 16, 32, "ascending"], [17, 16, 32, "ascending"],
                              [24, 16, 32, "ascending"], [25, 32, 48, "ascending"]],
                    "held": 32.03, "measure": "resident pages"},))),
                 ["linux-uclibc-x86_64 system: held 32.03 bytes by resident", "    pages",
                  "    1-24: 16!/32  25: 32/48",
                  "    size query below the request (!) for 2 of 5 requests: 16", "      for 17, 16 for 24"])]:
            with self.subTest(name):
                out = rendered([row], "table", 60)
                self.assertEqual(out[out.index("linux-"):].splitlines(), lines)

    def test_keeps_a_row_without_numbers_in_json(self):
        run = {"sizes": [[1, 24, 32, "ascending"], [24, 24, 32, "ascending"]], "held": 33.99,
               "measure": "resident pages"}
        rows = [Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (run,))),
                Row("linux-i686", "jemalloc", result=Result(Outcome.EXITED, "with status 3"))]
        got = [{k: r[k] for k in ("build", "heap", "outcome", "detail", "held", "measure", "classes", "short",
                                  "sizes")}
               for r in json.loads(rendered(rows, "json", 60))]
        self.assertEqual(got, [
            {"build": "linux-x86_64", "heap": "system", "outcome": "ok", "detail": None, "held": 33.99,
             "measure": "resident pages", "classes": [[1, 24, 24, 24, 32]], "short": [],
             "sizes": [[1, 24, 32, "ascending"], [24, 24, 32, "ascending"]]},
            {"build": "linux-i686", "heap": "jemalloc", "outcome": "exited", "detail": "with status 3", "held": None,
             "measure": None, "classes": None, "short": None, "sizes": None}])

    def test_names_in_json_each_size_below_the_request_and_a_range_and_one_batch_as_heap_sizes_gave_them(self):
        run = {"sizes": [[16, 16, 32, "ascending"], [17, 16, [32, 40], "ascending"], [24, 16, 18.67, "ascending"],
                         [65537, 65544, 65552, "ascending", "once"]], "held": 32.03, "measure": "resident pages"}
        [got] = json.loads(rendered([Row("linux-uclibc-x86_64", "system", result=Result(Outcome.OK, None, (run,)))],
                                    "json", 60))
        self.assertEqual((got["short"], got["sizes"], got["classes"]),
                         ([[17, 16], [24, 16]], run["sizes"],
                          [[16, 16, 16, 16, 32], [17, 17, 16, 16, [32, 40]], [24, 24, 16, 16, 18.67],
                           [65537, 65537, 65544, 65544, 65552]]))

    def test_gives_the_spread_of_several_runs_and_reads_it_back(self):
        lines = [s.to_json() for s in parse_sizes(GLIBC, registry.BUILDS["linux-x86_64"]).sizes]

        def run(held):
            return {"sizes": lines, "held": held, "measure": "resident pages"}
        row = Row("linux-x86_64", "system", result=Result(Outcome.OK, None, (run(33.34), run(34.32), run(33.90))))
        out = rendered([row], "table", 60)
        self.assertEqual(out[out.index("linux-"):].splitlines()[0],
                         "linux-x86_64 system: held 33.3..34.3 bytes by resident pages")
        [got] = json.loads(rendered([row], "json", 60))
        self.assertEqual((got["held"], got["spread"]), (33.9, [33.34, 34.32]))
        again = sizes.from_json(got)
        self.assertEqual(json.loads(rendered([again], "json", 60)), [got])
        for name, spread in [("not_about_the_figure", [33.95, 34.32]), ("one_figure", [33.9, 33.9]),
                             ("an_infinite_end", [33.34, float("inf")]), ("an_end_past_the_builds_integers", [33.34, 1e308]),
                             ("an_end_of_minus_zero", [-0.0, 34.32])]:
            with self.subTest(name), self.assertRaisesRegex(ValueError, "spread of held"):
                sizes.from_json(dict(got, spread=spread))


def sized(build, heap, lines, machine=Machine("here")):
    run = {"sizes": lines, "held": 8.0, "measure": "resident pages"}
    return Row(build, heap, result=Result(Outcome.OK, None, (run,)), machine=machine)


# Three requests as glibc's heap, jemalloc's and uClibc-ng's serve them, one
# with no size query, and Electric Fence's page and its guard.
GLIBC_AT = sized("linux-x86_64", "system", [[1, 24, 32, "ascending"], [24, 24, 32, "ascending"],
                                            [4096, 4104, 4112, "ascending"]])
JEMALLOC_AT = sized("linux-x86_64", "jemalloc", [[1, 8, 8, "ascending"], [24, 32, 32, "ascending"],
                                                 [4096, 4096, [4160, 4352], "scattered"]])
UCLIBC_AT = sized("linux-uclibc-x86_64", "system", [[1, 16, 32, "ascending"], [24, 16, 32, "ascending"],
                                                    [4096, -2, 4112, "ascending"]])
DMALLOC_AT = sized("linux-i686", "dmalloc", [[1, -1, 16, "descending"], [24, -1, 32, "descending"],
                                             [4096, -1, 4112, "descending"]])


class ByRequest(unittest.TestCase):
    def test_gives_each_heaps_block_of_each_request_a_row_under_its_build(self):
        exited = Row("linux-i686", "jemalloc", result=Result(Outcome.EXITED, "with status 3"), machine=Machine("here"))
        for case, rows, requests, width, lines in [
                ("a_column_a_request", [GLIBC_AT, JEMALLOC_AT], (1, 24, 4096), 80,
                 ["heap      1      24     4096",
                  "",
                  "linux-x86_64",
                  "system    24/32  24/32  4104/4112",
                  "jemalloc  8/8    32/32  4096/4160..4352"]),
                # The size below the request marked, past 32 bits and none
                # said as such, and a row without lines by its outcome.
                ("marks_and_outcomes", [UCLIBC_AT, DMALLOC_AT, exited], (24, 4096), 80,
                 ["heap      24      4096",
                  "",
                  "linux-uclibc-x86_64",
                  "system    16!/32  2G+/4112",
                  "",
                  "linux-i686",
                  "dmalloc   -/32    -/4112",
                  "jemalloc  exited",
                  "    with status 3"]),
                ("bands_where_the_width_holds_not_every_column", [GLIBC_AT, JEMALLOC_AT], (1, 24, 4096), 26,
                 ["heap      1      24",
                  "",
                  "linux-x86_64",
                  "system    24/32  24/32",
                  "jemalloc  8/8    32/32",
                  "",
                  "heap      4096",
                  "",
                  "linux-x86_64",
                  "system    4104/4112",
                  "jemalloc  4096/4160..4352"]),
                ("blocks_under_the_row_where_the_width_holds_no_column_beside_it", [JEMALLOC_AT, exited],
                 (1, 24, 4096), 20,
                 ["linux-x86_64",
                  "jemalloc",
                  "    1: 8/8",
                  "    24: 32/32",
                  "    4096:",
                  "    4096/4160..4352",
                  "",
                  "linux-i686",
                  "jemalloc",
                  "    exited: with",
                  "      status 3"]),
                ("into_a_pipe_one_band", [GLIBC_AT], (1, 24, 4096), None,
                 ["heap    1      24     4096", "", "linux-x86_64", "system  24/32  24/32  4104/4112"])]:
            with self.subTest(case):
                out = by_request(rows, requests, "table", width)
                self.assertEqual(out.split("\n\n", 1)[1].splitlines(), lines)

    def test_heads_each_machines_build_where_rows_of_several_are_together(self):
        lab = sized("linux-x86_64", "system", GLIBC_AT.runs[0]["sizes"], Machine("lab"))
        out = by_request([GLIBC_AT, lab], (1,), "table", 80, with_machine=True)
        self.assertEqual(out.split("\n\n", 1)[1].splitlines(), [
            "heap    1", "", "here: linux-x86_64", "system  24/32", "", "lab: linux-x86_64", "system  24/32"])

    def test_keeps_in_json_the_lines_of_the_requests_alone(self):
        exited = Row("linux-i686", "jemalloc", result=Result(Outcome.EXITED, "with status 3"), machine=Machine("here"))
        got = [{k: r[k] for k in ("build", "heap", "outcome", "detail", "sizes")}
               for r in json.loads(by_request([JEMALLOC_AT, exited], (24, 4096), "json", 80))]
        self.assertEqual(got, [
            {"build": "linux-x86_64", "heap": "jemalloc", "outcome": "ok", "detail": None,
             "sizes": [[24, 32, 32, "ascending"], [4096, 4096, [4160, 4352], "scattered"]]},
            {"build": "linux-i686", "heap": "jemalloc", "outcome": "exited", "detail": "with status 3",
             "sizes": None}])
        self.assertEqual(by_request([], (24,), "json", 80), "[]\n")


if __name__ == "__main__":
    leftovers.main()
