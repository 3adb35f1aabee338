"""The recorder, heap_record.so, run by compare-heaps --record over a
program of the tests' own whose calls are known: each kind of call and
the ids the trace gives them, a forked child's calls left out, threads'
calls in an order whose ids add up, and a trace left unfinished. The
trace is read here by a reader of the test's own.

End to end, a trace of sort(1) replayed by heap_replay makes every call
the recorder saw, and asks for the bytes it saw at their peak.

usage: record_test.py RECORD_FIXTURE HEAP_REPLAY [unittest arguments]"""

import os
import subprocess
import sys
import tempfile
import unittest

import leftovers

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))
from compare_heaps import replay  # noqa: E402

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
TOOL = os.path.join(ROOT, "tools", "compare-heaps")
NUMBERS = {"m": 2, "c": 2, "a": 3, "r": 2, "f": 1}


def number(data, at):
    n = shift = 0
    while True:
        b = data[at]
        n |= (b & 0x7F) << shift
        at += 1
        shift += 7
        if not b & 0x80:
            return n, at


def records(data):
    at, out = 64, []
    while at < len(data):
        kind, at = chr(data[at]), at + 1
        fields = [kind]
        for _ in range(NUMBERS[kind]):
            n, at = number(data, at)
            fields.append(n)
        out.append(tuple(fields))
    return out


def field(data, at):
    return int.from_bytes(data[at:at + 8], "little")


class Recorder(unittest.TestCase):
    def record(self, mode, trace=None):
        with tempfile.TemporaryDirectory() as tmp:
            trace = trace or os.path.join(tmp, "trace")
            r = subprocess.run([TOOL, "--record", trace, "--", FIXTURE, mode], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=60)
            data = b""
            if os.path.isfile(trace):
                with open(trace, "rb") as f:
                    data = f.read()
        r.stderr = r.stderr.replace(trace, "TRACE")
        return r, data

    def test_each_call_by_its_id_in_order(self):
        r, data = self.record("calls")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(records(data), [
            ("m", 0, 10), ("c", 1, 12), ("r", 0, 100), ("f", 1),
            ("a", 1, 64, 20), ("a", 2, 32, 64), ("a", 3, 16, 8), ("m", 4, 5), ("f", 4),
            ("f", 0), ("f", 1), ("f", 2), ("f", 3)])
        self.assertEqual(data[:10], b"HEAPTRC\x01\x08\x01")
        # Thirteen records, five ids, 197 bytes at the peak.
        self.assertEqual((field(data, 16), field(data, 24), field(data, 32)), (13, 5, 197))
        self.assertRegex(r.stderr, r"^compare-heaps: TRACE: 13 calls, 0.0 MiB requested at the peak; "
                                   r"the program grew \d+\.\d MiB at its peak\n$")

    def test_a_forked_childs_calls_are_left_out(self):
        r, data = self.record("fork")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(records(data), [("m", 0, 7), ("f", 0)])

    def test_threads_calls_are_recorded_whole_and_their_ids_add_up(self):
        r, data = self.record("threads")
        self.assertEqual(r.returncode, 0, r.stderr)
        live, blocks = set(), 0
        for kind, id_, *rest in records(data):
            if kind == "f" or kind == "r":
                self.assertIn(id_, live)
            else:
                self.assertNotIn(id_, live)
                live.add(id_)
            if kind == "f":
                live.remove(id_)
            blocks += (kind, *rest) == ("m", 16)
        self.assertEqual(blocks, 4000)

    def test_a_program_past_its_exit_handlers_leaves_its_trace_unfinished(self):
        r, data = self.record("quit")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "compare-heaps: TRACE is unfinished: the program ended without its exit handlers\n"))
        self.assertEqual(data[9], 0)

    def test_a_trace_that_cannot_be_written_is_said_in_one_line_and_the_program_goes_on(self):
        r, _ = self.record("calls", "/dev/full")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "heap_record: cannot write the trace: No space left on device\n"
                             "compare-heaps: TRACE is no heap trace\n"))
        self.assertTrue(os.path.exists("/dev/full"))


class Replay(unittest.TestCase):
    def test_a_trace_of_sort_replays_every_call_it_recorded(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = os.path.join(tmp, "lines")
            with open(lines, "w") as f:
                f.writelines(f"{i * 7919 % 10007} line\n" for i in range(20000))
            trace = os.path.join(tmp, "trace")
            r = subprocess.run([TOOL, "--record", trace, "--", "sort", "-n", lines], capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(trace, "rb") as f:
                data = f.read()
            r = subprocess.run([REPLAY, trace], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                               timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        figures = replay.read_figures(r.stdout)
        self.assertIsNotNone(figures, r.stdout)
        kinds = {"m": "malloc", "c": "calloc", "a": "aligned", "r": "realloc", "f": "free"}
        counted = {name: sum(rec[0] == kind for rec in records(data)) for kind, name in kinds.items()}
        self.assertEqual((figures.calls, figures.made, figures.peak_requested, figures.refused),
                         (field(data, 16), counted, field(data, 32), None))
        # sort holds its input: every page of it is resident.
        self.assertGreaterEqual(figures.peak_resident, figures.peak_requested, r.stdout)


if __name__ == "__main__":
    FIXTURE, REPLAY = (os.path.abspath(a) for a in sys.argv[1:3])
    leftovers.main(argv=sys.argv[:1] + sys.argv[3:])
