"""tests/leftovers.py's runner over small suites of its own: a case that
leaves a process running fails, naming it, whether the process's parent is
still there or has ended, and so does a class's fixture that leaves one; a
case that ends what it started passes.

usage: leftovers_test.py [unittest arguments]"""

import os
import subprocess
import sys
import tempfile
import unittest

import leftovers

HERE = os.path.dirname(os.path.realpath(__file__))

# What the suite's class runs before its case and in it, and then the
# suite's exit status, the heading of its failure and what it left.
SUITES = [
    ("a_child_ended", "pass", "subprocess.run(['sleep', '0'])", 0, None, None),
    ("a_child_left_running", "pass", "subprocess.Popen(['sleep', '61'])", 1, "FAIL: test_it", "sleep 61"),
    ("an_orphan_left_running", "pass", "subprocess.run(['sh', '-c', 'sleep 62 &'])", 1, "FAIL: test_it", "sleep 62"),
    ("a_child_left_by_a_class_fixture", "subprocess.Popen(['sleep', '63'])", "pass", 1, "ERROR: the suite's end",
     "sleep 63"),
]

SUITE = """\
import subprocess
import sys
import unittest
sys.path.insert(0, {here!r})
import leftovers


class case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        {before}

    def test_it(self):
        {body}


leftovers.main()
"""


class the_runner(unittest.TestCase):
    # What the suite's runner leaves running, this one's finds.
    def test_fails_a_case_that_leaves_a_process_running_naming_it(self):
        for name, before, body, status, heading, left in SUITES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "suite.py")
                with open(path, "w") as f:
                    f.write(SUITE.format(here=HERE, before=before, body=body))
                # Into a file: a process left holding a pipe would hold up its reader.
                with open(os.path.join(work, "said"), "w+") as said:
                    ended = subprocess.run([sys.executable, path], stderr=said, timeout=60).returncode
                    said.seek(0)
                    text = said.read()
                self.assertEqual(ended, status, text)
                if heading:
                    self.assertIn(heading, text)
                    self.assertRegex(text, rf"left running: [0-9]+ \({left}\)\n")


if __name__ == "__main__":
    leftovers.main(verbosity=2)
