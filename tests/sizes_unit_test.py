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
from compare_heaps.sizes import Size, judge_sizes, left_out, parse_sizes, rendered  # noqa: E402

GLIBC = """\
request[    1]    len[   24]   slot[   32]   ascending
request[    2]    len[   24]   slot[   32]   ascending
request[   25]    len[   40]   slot[   48]   ascending
request[65537]    len[65544]   slot[65552]   descending
held[33.99] per one-byte block, by resident pages
"""


class Parse(unittest.TestCase):
    def test_takes_heap_sizes_lines_with_either_line_end(self):
        for text in (GLIBC, GLIBC.replace("\n", "\r\n")):
            sizes = parse_sizes(text)
            self.assertEqual(sizes.sizes[0], Size(1, 24, 32, "ascending"))
            self.assertEqual(sizes.sizes[-1], Size(65537, 65544, 65552, "descending"))
            self.assertEqual((sizes.held, sizes.measure), (33.99, "resident pages"))

    def test_keeps_a_size_under_the_request_as_the_heap_gave_it(self):
        sizes = parse_sizes(GLIBC.replace("len[   40]", "len[   16]"))
        self.assertEqual(sizes.sizes[2], Size(25, 16, 48, "ascending"))

    def test_reads_a_share_a_range_and_a_line_of_one_batch(self):
        for name, line, size in [
                ("a_cycles_share", "request[    1]    len[    8]   slot[18.67]   ascending", Size(1, 8, 18.67, "ascending")),
                ("a_slot_that_varies", "request[    1]    len[    8]   slot[   16..18.67]   ascending",
                 Size(1, 8, (16, 18.67), "ascending")),
                ("no_room_for_a_second_batch", "request[65537]    len[65540]   slot[65544]   ascending   once",
                 Size(65537, 65540, 65544, "ascending", True))]:
            with self.subTest(name):
                self.assertEqual(parse_sizes(line + "\nheld[12.00] per one-byte block, by heap end\n").sizes[0], size)

    def test_keeps_an_unknown_growth_unknown(self):
        sizes = parse_sizes(GLIBC.replace("held[33.99]", "held[unknown]").replace("resident pages", "heap end"))
        self.assertEqual((sizes.held, sizes.measure), (None, "heap end"))

    def test_refuses_what_heap_sizes_cannot_print(self):
        first = "request[    1]    len[   24]   slot[   32]   ascending"
        cases = {
            "no growth line": (GLIBC.rsplit("held", 1)[0], "no growth line at the end"),
            "empty": ("", "no lines"),
            "growth alone": ("held[1.00] per one-byte block, by heap end\n", "no request lines"),
            "a torn line": (GLIBC.replace(first, first[:30]), "not a request line"),
            "a negative slot": (GLIBC.replace("slot[   32]", "slot[  -32]", 1), "not a request line"),
            "requests out of order": (GLIBC.replace("[   25]", "[    2]", 1), "request 2 after 2"),
            "a size past 32 bits": (GLIBC.replace("len[   40]", "len[99999999999]"), "a number no heap gives"),
            "a zero slot": (GLIBC.replace("slot[   48]", "slot[    0]"), "a number no heap gives"),
            "a range that goes down": (GLIBC.replace("slot[   48]", "slot[   48..32]"), "a number no heap gives"),
            "a range of one figure": (GLIBC.replace("slot[   48]", "slot[   48..48]"), "a number no heap gives"),
            "a share past the hundredth": (GLIBC.replace("slot[   48]", "slot[18.667]"), "not a request line"),
            "a word after the placement": (GLIBC.replace("ascending", "ascending   twice", 1), "not a request line"),
            "an unknown count": (GLIBC.replace("resident pages", "guesses"), "no growth line at the end"),
            "a byte that is no UTF-8": (os.fsdecode(b"\xff\x01 it's\n") + GLIBC,
                                        "not a request line: '\\xff\\x01 it\\'s'"),
        }
        for name, (text, reason) in cases.items():
            with self.subTest(name):
                with self.assertRaises(Malformed) as caught:
                    parse_sizes(text)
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
                result = judge_sizes(0, GLIBC, err, False, 60, jemalloc)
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
                sizes = parse_sizes(lines + "held[unknown] per one-byte block, by resident pages\n")
                self.assertEqual(sizes.classes(), classes)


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


if __name__ == "__main__":
    unittest.main()
