"""heap_reuse's parser over hand-written output: what it takes, what it
refuses with the reason, how a run is judged, the rows it saves and reads
back, and the table it makes of them within a terminal's width.

usage: reuse_unit_test.py [unittest arguments]"""

import json
import os
import sys
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import registry, runs  # noqa: E402
from compare_heaps.report import Machine, Malformed, Outcome, Result, Row  # noqa: E402
from compare_heaps.reuse import Reuse, from_json, judge_reuse, parse_reuse, rendered, to_json  # noqa: E402
import leftovers  # noqa: E402

X86_64, I686 = registry.BUILDS["linux-x86_64"], registry.BUILDS["linux-i686"]
BOARD = registry.BUILDS["baremetal-picolibc-cortex-m3"]
LAB = Machine("lab", "Debian GNU/Linux 12 (bookworm)", "x86_64", "glibc 2.36")

# What heap_reuse prints under glibc's heap on x86-64.
GLIBC = """again[    1]   yes
again[   24]   yes
again[  100]   yes
again[ 1000]   yes
again[ 5000]   yes
pairs[   32]   1
order[   32]   mixed   back[100]   fresh[0]   lifo[6] fifo[69] ascending[0] descending[0] given[0]
merge[   64]   apart   gap[80]
merge[ 4000]   merged   gap[4016]
threads   apart   gap[45849275542800]
"""
# Under valgrind: a freed-block queue past any of the 100, and a merge's
# two blocks far apart.
VALGRIND = GLIBC.replace("yes", "no").replace("pairs[   32]   1", "pairs[   32]   more than 1000000") \
    .replace("order[   32]   mixed   back[100]   fresh[0]   lifo[6] fifo[69]",
             "order[   32]   none   back[0]   fresh[100]   lifo[0] fifo[0]") \
    .replace("merge[   64]   apart   gap[80]", "merge[   64]   distant   gap[-4160]")
# A board's, with no threads.
BOARD_LINES = GLIBC.replace("threads   apart   gap[45849275542800]", "threads   none")


def changed(old, new, text=GLIBC):
    assert old in text, old
    return text.replace(old, new)


class Parse(unittest.TestCase):
    def test_takes_heap_reuses_lines_with_either_line_end(self):
        for text in (GLIBC, GLIBC.replace("\n", "\r\n")):
            self.assertEqual(parse_reuse(text, X86_64),
                             Reuse((True,) * 5, 1, "mixed", 100, 0, (6, 69, 0, 0, 0), (("apart", 80), ("merged", 4016)),
                                   "apart", 45849275542800))

    def test_takes_a_quarantine_past_the_bound_and_a_build_without_threads(self):
        r = parse_reuse(VALGRIND, X86_64)
        self.assertEqual((r.again, r.pairs, r.order, r.back, r.fresh, r.merges[0]),
                         ((False,) * 5, None, "none", 0, 100, ("distant", -4160)))
        r = parse_reuse(BOARD_LINES, BOARD)
        self.assertEqual((r.threads, r.gap), (None, None))

    def test_refuses_what_heap_reuse_never_prints(self):
        cases = [
            ("nothing", "", X86_64, "no lines"),
            ("a_line_missing", GLIBC.replace("again[  100]   yes\n", ""), X86_64,
             "9 lines, where heap_reuse prints 10"),
            ("a_size_it_never_asks", changed("again[   24]", "again[   25]"), X86_64,
             "again of 25 bytes, where heap_reuse asks 24"),
            ("no_pairs", changed("pairs[   32]   1", "pairs[   32]   0"), X86_64,
             "a count of pairs heap_reuse never takes: 'pairs[   32]   0'"),
            ("a_guess_past_the_bound", changed("pairs[   32]   1", "pairs[   32]   1000001"), X86_64,
             "a count of pairs heap_reuse never takes: 'pairs[   32]   1000001'"),
            ("a_word_its_counts_do_not_give", changed("mixed   back[100]", "fifo   back[100]"), X86_64,
             "an order no run of heap_reuse gives: 'order[   32]   fifo   back[100]   fresh[0]   lifo[6] fifo[69'"),
            ("blocks_that_do_not_add_up", changed("fresh[0]", "fresh[1]"), X86_64,
             "an order no run of heap_reuse gives: 'order[   32]   mixed   back[100]   fresh[1]   lifo[6] fifo[6'"),
            ("neighbours_called_distant", changed("merge[   64]   apart", "merge[   64]   distant"), X86_64,
             "a merge no run of heap_reuse gives: 'merge[   64]   distant   gap[80]'"),
            ("a_gap_past_32_bits", changed("gap[4016]", "gap[4016]").replace("gap[45849275542800]", "gap[-8]")
             .replace("threads   apart", "threads   line").replace("gap[80]", "gap[-4294967296]")
             .replace("merge[   64]   apart", "merge[   64]   distant"), I686,
             "a merge no run of heap_reuse gives: 'merge[   64]   distant   gap[-4294967296]'"),
            ("a_line_wider_than_one", changed("threads   apart   gap[45849275542800]", "threads   line   gap[64]"),
             X86_64, "threads no run of heap_reuse gives: 'threads   line   gap[64]'"),
            ("no_threads_where_it_has_them", BOARD_LINES, X86_64,
             "no threads, where heap_reuse has them on the build: 'threads   none'"),
            ("threads_on_a_board", GLIBC, BOARD,
             "threads, where heap_reuse has none on the build: 'threads   apart   gap[45849275542800]'"),
            ("a_leading_zero", changed("gap[80]", "gap[080]"), X86_64,
             "not a merge line: 'merge[   64]   apart   gap[080]'"),
        ]
        for name, text, build, said in cases:
            with self.subTest(name):
                with self.assertRaises(Malformed) as e:
                    parse_reuse(text, build)
                self.assertEqual(str(e.exception), said)


class Judge(unittest.TestCase):
    HEAP = registry.HEAPS["system"]

    def test_judges_a_run_by_how_it_ended(self):
        cases = [
            ("ok", 0, GLIBC, "", Outcome.OK, None),
            ("a_block_that_failed", 1, "again[    1]   yes\n", "heap_reuse: no block of 24 bytes could be had\n",
             Outcome.OUT_OF_MEMORY, "no block of 24 bytes could be had"),
            ("no_thread", 1, GLIBC.rsplit("threads", 1)[0], "heap_reuse: no thread could be started\n",
             Outcome.EXITED, "with status 1: heap_reuse: no thread could be started"),
            ("killed", -11, "", "", Outcome.KILLED_BEFORE, "by SIGSEGV"),
            ("lines_that_are_not_its", 0, "used[    0]    len[   24]   c[4096]\n", "", Outcome.MALFORMED,
             "1 lines, where heap_reuse prints 10"),
            ("timed_out", None, "", "", Outcome.TIMED_OUT, "after 60 s"),
        ]
        for name, status, out, err, outcome, detail in cases:
            with self.subTest(name):
                result = judge_reuse(status, out, err, False, 60, X86_64, self.HEAP)
                self.assertEqual((result.outcome, result.detail), (outcome, detail))
        self.assertEqual(judge_reuse(0, GLIBC, "", False, 60, X86_64, self.HEAP).runs[0]["pairs"], 1)

    def test_runs_none_under_a_heap_that_tags_its_addresses(self):
        # A block given back under a new tag has another address: it would
        # count as fresh. The same heap where it keeps no tags runs.
        for build, heap, unsupported in [("linux-aarch64", "hwasan", True), ("linux-x86_64", "hwasan", True),
                                         ("linux-aarch64", "glibc-mte", True), ("linux-aarch64", "system", False)]:
            with self.subTest(build=build, heap=heap):
                job = runs.reuse_job(runs.Job(Row(build, heap), registry.HEAPS[heap], ["heap_probe"]))
                self.assertEqual(job.row.outcome is Outcome.UNSUPPORTED, unsupported)
                if unsupported:
                    self.assertEqual((job.command, job.row.detail), (None, "its tags lie in the address bits by "
                                                                     "which heap_reuse knows a block given back"))


def row_of(text, build="linux-x86_64", heap="system"):
    reuse = parse_reuse(text, registry.BUILDS[build])
    return Row(build, heap, "2.36-9", None, None, Result(Outcome.OK, None, (reuse.to_json(),)), LAB)


class Saved(unittest.TestCase):
    def test_reads_back_what_it_saved(self):
        for text in (GLIBC, VALGRIND):
            saved = json.loads(json.dumps(to_json(row_of(text))))
            self.assertEqual(to_json(from_json(saved)), saved)
        failed = Row("linux-x86_64", "asan", None, None, None, Result(Outcome.EXITED, "with status 1"), LAB)
        self.assertEqual(to_json(from_json(to_json(failed)))["reuse"], None)

    def test_refuses_what_no_run_of_heap_reuse_gives(self):
        good = to_json(row_of(GLIBC))

        def measures(**changes):
            return dict(good, reuse=dict(good["reuse"], **changes))

        cases = [
            ("a_count_of_true", measures(pairs=True),
             "a row of linux-x86_64 system: not the pairs line: 'pairs[   32]   True'"),
            ("a_float_count", measures(back=100.0),
             "a row of linux-x86_64 system whose measures are not heap_reuse's again, back, fresh, gap, merges, "
             "order, pairs, steps, threads"),
            ("an_again_of_1", measures(again=[1, 1, 1, 1, 1]),
             "a row of linux-x86_64 system whose measures, as heap_reuse prints them, read back otherwise"),
            ("a_measure_missing", dict(good, reuse={k: v for k, v in good["reuse"].items() if k != "gap"}),
             "a row of linux-x86_64 system whose measures are not heap_reuse's again, back, fresh, gap, merges, "
             "order, pairs, steps, threads"),
            ("a_word_its_counts_do_not_give", measures(order="lifo"),
             "a row of linux-x86_64 system: an order no run of heap_reuse gives: 'order[   32]   lifo   back[100]   "
             "fresh[0]   lifo[6] fifo[69'"),
            ("a_line_slipped_into_a_word", measures(threads="apart   gap[1]\nthreads   apart"),
             "a row of linux-x86_64 system: 11 lines, where heap_reuse prints 10"),
            ("a_failed_row_with_measures", dict(good, outcome="exited"),
             "a row of linux-x86_64 system that is exited, with heap_reuse's measures"),
            ("an_ok_row_without_them", dict(good, reuse=None),
             "a row of linux-x86_64 system that is ok, without heap_reuse's measures"),
            ("a_row_no_run_of_heap_reuse_is", dict(good, outcome="no size", reuse=None),
             "a row of linux-x86_64 system that is no size, which no run of heap_reuse is"),
        ]
        for name, d, said in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as e:
                    from_json(d)
                self.assertEqual(str(e.exception), said)


class Table(unittest.TestCase):
    def test_says_each_rows_measures_in_words(self):
        failed = Row("linux-x86_64", "asan", None, None, None, Result(Outcome.EXITED, "with status 1"), LAB)
        text = rendered([row_of(GLIBC), row_of(VALGRIND, heap="valgrind"),
                         row_of(BOARD_LINES, "baremetal-picolibc-cortex-m3", None), failed], "table", None)
        self.assertEqual(text.splitlines()[1:], [
            "linux-x86_64 system: again 5 of 5; pairs 1; order mixed: 100 back (lifo 6, fifo 69); "
            "merge 64 apart, 4000 merged; threads apart, +45,849,275,542,800 bytes",
            "linux-x86_64 valgrind: again 0 of 5; pairs more than 1,000,000; order none of 100 back; "
            "merge 64 distant, 4000 merged; threads apart, +45,849,275,542,800 bytes",
            "baremetal-picolibc-cortex-m3: again 5 of 5; pairs 1; order mixed: 100 back (lifo 6, fifo 69); "
            "merge 64 apart, 4000 merged; threads no threads",
            "linux-x86_64 asan: exited: with status 1",
        ])

    def test_folds_a_row_within_the_width_and_names_a_partial_again(self):
        text = changed("again[ 1000]   yes", "again[ 1000]   no").replace("again[ 5000]   yes", "again[ 5000]   no")
        lines = rendered([row_of(text)], "table", 40).splitlines()
        body = lines[lines.index(next(line for line in lines if line.startswith("linux-x86_64"))):]
        self.assertTrue(all(len(line) <= 40 for line in lines), lines)
        self.assertEqual(" ".join(line.strip() for line in body),
                         "linux-x86_64 system: again 3 of 5 (1, 24, 100); pairs 1; order mixed: 100 back (lifo 6, "
                         "fifo 69); merge 64 apart, 4000 merged; threads apart, +45,849,275,542,800 bytes")
        self.assertTrue(all(line.startswith("    ") for line in body[1:]), body)

    def test_saves_a_row_a_line(self):
        text = rendered([row_of(GLIBC), row_of(VALGRIND, heap="valgrind")], "json", None)
        self.assertEqual(text.count("\n"), 4)
        self.assertEqual([d["heap"] for d in json.loads(text)], ["system", "valgrind"])


class Matrix(unittest.TestCase):
    def test_a_cell_says_the_pairs_and_the_order(self):
        from compare_heaps.reuse import matrix_cell, matrix_marks
        quarantined = changed("pairs[   32]   1", "pairs[   32]   625002", VALGRIND.replace(
            "pairs[   32]   more than 1000000", "pairs[   32]   1"))
        rows = [row_of(GLIBC), row_of(VALGRIND, heap="valgrind"), row_of(quarantined, heap="q"),
                row_of(changed("pairs[   32]   1", "pairs[   32]   6121"), heap="scudo-classic")]
        self.assertEqual([matrix_cell(r) for r in rows],
                         [("1/mixed", 1), (">1M/none", 1000000), ("625k/none", 625002), ("6.1k/mixed", 6121)])
        failed = Row("linux-x86_64", "asan", None, None, None, Result(Outcome.EXITED, "with status 1"), LAB)
        self.assertEqual(matrix_cell(failed), (None, None))
        self.assertEqual(matrix_marks(rows + [failed]), [
            "pairs/order: pairs until a freed block comes back, and the order of 100 freed blocks",
            ">1M: more than 1,000,000 pairs", "none: none came back", "mixed: in no one order"])


if __name__ == "__main__":
    leftovers.main()
