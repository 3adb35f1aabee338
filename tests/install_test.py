"""The probe and the tool as a user gets them: installed into a prefix of
their own, and unpacked from the Debian package; the manual pages lint
clean and render. Nothing is installed onto the machine.

usage: install_test.py BUILD_DIR CMAKE CPACK [unittest arguments]"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_heaps import registry, state  # noqa: E402
from compare_heaps.report import parse_report  # noqa: E402
import leftovers  # noqa: E402
BUILD = CMAKE = CPACK = None


def project_version():
    """The version CMakeLists.txt's project() gives, by the test's own reading."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"(?m)^project\(heap_probe VERSION (\S+) ", f.read())[1]


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kw)


def recorder():
    """The recorder's place, where the build makes one: the sanitizer build
    does not."""
    made = os.path.exists(os.path.join(BUILD, "heap_record.so"))
    return ["lib/heap-probe/preload/heap_record.so"] if made else []


def probe_in_an_empty_directory(test, probe):
    with tempfile.TemporaryDirectory() as cwd:
        r = run([probe], cwd=cwd)
        test.assertEqual(r.returncode, 0, r.stderr)
        fields = parse_report(r.stdout, registry.NATIVE.bits)
        test.assertEqual({used for used, _, _ in fields}, {0})
        test.assertTrue(all(size > 0 for _, size, _ in fields), r.stdout)
        test.assertEqual(os.listdir(cwd), [])


class installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.TemporaryDirectory()
        cls.install = run([CMAKE, "--install", BUILD, "--prefix", cls.prefix.name])

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()

    def test_puts_each_file_in_its_place(self):
        self.assertEqual(self.install.returncode, 0, self.install.stderr)
        for path in ("bin/heap_probe", "bin/heap_sizes", "bin/heap_reuse", "bin/compare-heaps",
                     "share/heap-probe/compare_heaps/cli.py", "share/man/man1/heap_probe.1.gz",
                     "share/man/man1/heap_sizes.1.gz", "share/man/man1/heap_reuse.1.gz",
                     "share/man/man1/compare-heaps.1.gz", "share/man/man1/heap_replay.1.gz",
                     "bin/heap_replay", *recorder(), "share/doc/heap-probe/README.md",
                     "share/doc/heap-probe/copyright", "share/doc/heap-probe/changelog.gz",
                     "share/doc/heap-probe/docs/heaps.svg", "share/doc/heap-probe/docs/heaps-strips.svg",
                     "share/doc/heap-probe/docs/heaps-sizes.svg", "share/doc/heap-probe/docs/sizes.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix.name, path)), path)
        for program in ("heap_probe", "heap_sizes", "heap_reuse", "compare-heaps"):
            self.assertTrue(os.access(os.path.join(self.prefix.name, "bin", program), os.X_OK))

    def test_probe_runs_in_an_empty_directory(self):
        probe_in_an_empty_directory(self, os.path.join(self.prefix.name, "bin", "heap_probe"))

    def test_tool_finds_the_probe_beside_it_from_any_directory(self):
        tool = os.path.join(self.prefix.name, "bin", "compare-heaps")
        with tempfile.TemporaryDirectory() as cwd:
            env = dict(os.environ, PATH="/usr/bin:/bin:/usr/sbin:/sbin")
            r = run([tool, "--heap", "system"], cwd=cwd, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()[2:]  # under the line that says what the numbers are
        # Installed, there is no source tree: only the native build has a row.
        self.assertEqual(len(lines), 2, r.stdout)
        self.assertRegex(lines[1], r"^linux-x86_64 +system .* ascending +ok +\S+$")

    def test_records_and_replays_with_the_programs_it_installed(self):
        if not recorder():
            self.skipTest("this build makes no recorder")
        tool = os.path.join(self.prefix.name, "bin", "compare-heaps")
        with tempfile.TemporaryDirectory() as cwd:
            r = run([tool, "--record", "trace", "--", "sort", "/dev/null"], cwd=cwd)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run([os.path.join(self.prefix.name, "bin", "heap_replay"), "trace"], cwd=cwd)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^calls\[\d+\] malloc\[")

    def test_says_what_it_runs_installed(self):
        tool = os.path.join(self.prefix.name, "bin", "compare-heaps")
        r = run([tool, "--version"], cwd="/")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"compare-heaps {project_version()}\n", ""))
        r = run([tool, "--help"], cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("builds (--build NAME): linux-x86_64 alone, as installed; the others run\n"
                      "from heap_probe's source tree\n", r.stdout)
        self.assertIn("compare-heaps(1) (man compare-heaps)", r.stdout)
        self.assertEqual([b for b in registry.BUILDS if b != "linux-x86_64" and b in r.stdout], [])

    def test_says_in_one_line_why_a_damaged_version_file_gives_no_version(self):
        kept = os.path.join(self.prefix.name, "share", "heap-probe", "version")
        moved = kept + ".kept"
        os.rename(kept, moved)
        self.addCleanup(os.rename, moved, kept)
        for name, damage, said in [
                ("none", lambda: None, f"No such file or directory: {kept}"),
                ("empty", lambda: open(kept, "w").close(), f"no version in it: {kept}"),
                ("a_fifo_nothing_writes_to", lambda: os.mkfifo(kept), f"not a regular file: {kept}"),
                ("a_folder", lambda: os.mkdir(kept), f"not a regular file: {kept}")]:
            with self.subTest(name):
                damage()
                try:
                    # A FIFO that nothing writes to would be waited on for ever.
                    r = subprocess.run([os.path.join(self.prefix.name, "bin", "compare-heaps"), "--version"], cwd="/",
                                       capture_output=True, text=True, timeout=60)
                finally:
                    if os.path.isdir(kept):
                        os.rmdir(kept)
                    elif os.path.lexists(kept):
                        os.unlink(kept)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", f"compare-heaps: {said}\n"))

    def test_as_nobody_in_an_empty_folder_names_no_file_it_lacks(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv, to run the tool as nobody")
        os.chmod(self.prefix.name, 0o755)
        tool = os.path.join(self.prefix.name, "bin", "compare-heaps")
        with tempfile.TemporaryDirectory() as cwd:
            os.chmod(cwd, 0o777)
            for args in ([], ["--help"], ["--build", "linux-i686"], ["--heap", "tsan"], ["--all"]):
                with self.subTest(args):
                    r = run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", tool, *args],
                            cwd=cwd, env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
                    said = r.stdout + r.stderr
                    self.assertNotIn("Traceback", said)
                    # A word with a slash names a file, from here or from the root.
                    named = {w.rstrip(".,:;)") for w in re.findall(r"[\w.~-]*/[\w./~-]*", said)}
                    self.assertEqual(sorted(w for w in named if not os.path.exists(os.path.join(cwd, w))), [], said)
                    self.assertEqual(os.listdir(cwd), [])

    def test_sanitizer_rows_say_they_need_the_source_tree(self):
        tool = os.path.join(self.prefix.name, "bin", "compare-heaps")
        r = run([tool, "--json", "--heap", "tsan", "--heap", "msan", "--heap", "lsan"], cwd="/",
                env=dict(os.environ, PATH="/usr/bin:/bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [(d["heap"], d["outcome"], d["detail"]) for d in json.loads(r.stdout)]
        self.assertEqual(rows, [(heap, "not built", f"{heap} runs a probe of its own, built in heap_probe's source "
                                 f"tree (cmake --preset linux-x86_64-{heap}): run compare-heaps from there")
                                for heap in ("tsan", "msan", "lsan")])


class manual_pages(unittest.TestCase):
    PAGES = [os.path.join(ROOT, "man", p) for p in ("heap_probe.1", "heap_sizes.1", "heap_reuse.1", "compare-heaps.1",
                                                    "heap_replay.1")]

    def test_lint_clean(self):
        if not shutil.which("mandoc"):
            self.skipTest("mandoc is not installed")
        r = run(["mandoc", "-Tlint", "-Wwarning", *self.PAGES])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_compare_heaps_lists_every_exit_status_its_stops_give(self):
        with open(os.path.join(ROOT, "man", "compare-heaps.1")) as f:
            page = f.read()
        section = page[page.index(".Sh EXIT STATUS"):page.index(".Sh EXAMPLES")]
        listed = re.findall(r"(?m)^\.It (.*)$", section)
        self.assertEqual(listed, ["0", "1", "2", "70", "141", "128 + Ar n"])
        # Every status the tool names, a signal's as 128 and its number.
        given = [value for name, value in vars(state).items() if name.startswith("EXIT_")]
        self.assertCountEqual([str(v) if v != state.EXIT_SIGNAL else "128 + Ar n" for v in given], listed)

    def test_compare_heaps_names_every_build_the_registry_has(self):
        with open(os.path.join(ROOT, "man", "compare-heaps.1")) as f:
            page = f.read()
        at = page.index('.\\" BEGIN builds\n')
        section = page[at:page.index('.\\" END builds\n', at)]
        self.assertEqual(sorted(re.findall(r"(?m)^\.Cm (\S+)", section)), sorted(registry.BUILDS))

    def test_render_with_every_section(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        for page in self.PAGES:
            with self.subTest(os.path.basename(page)):
                r = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(r.returncode, 0, r.stderr)
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
                    self.assertRegex(r.stdout, rf"(?m)^{section}$")


class debian_package(unittest.TestCase):
    def test_unpacks_and_runs(self):
        if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
            self.skipTest("dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed")
        with tempfile.TemporaryDirectory() as work:
            r = run([CPACK, "-G", "DEB", "-B", work, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            arch = run(["dpkg", "--print-architecture"]).stdout.strip()
            [deb] = glob.glob(os.path.join(work, "heap-probe_*.deb"))
            self.assertRegex(os.path.basename(deb), rf"^heap-probe_\d+\.\d+\.\d+_{arch}\.deb$")
            depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
            self.assertRegex(depends, r"\blibc6 \(>= [\d.]+\)")
            self.assertRegex(depends, r"\bpython3\b")
            root = os.path.join(work, "root")
            self.assertEqual(run(["dpkg-deb", "-x", deb, root]).returncode, 0)
            for path in ("usr/bin/compare-heaps", "usr/share/heap-probe/compare_heaps/registry.py",
                         "usr/share/man/man1/heap_probe.1.gz", "usr/bin/heap_sizes",
                         "usr/share/man/man1/heap_sizes.1.gz", "usr/bin/heap_reuse",
                         "usr/share/man/man1/heap_reuse.1.gz",
                         "usr/share/man/man1/compare-heaps.1.gz", "usr/share/doc/heap-probe/README.md"):
                self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
            probe_in_an_empty_directory(self, os.path.join(root, "usr", "bin", "heap_probe"))

    def test_its_maintainer_is_whoever_builds_it(self):
        if not all(shutil.which(p) for p in ("dpkg-deb", "dpkg-shlibdeps", "dpkg-buildflags", "lintian")):
            self.skipTest("dpkg-deb, dpkg-shlibdeps, dpkg-buildflags (dpkg-dev) and lintian are needed")
        them = "Test Builder <builder@heap-probe.invalid>"
        nobody = "the builder of this package <>"
        missing = ["-- No DEBEMAIL when configuring: the package builds, and lintian names its maintainer's missing "
                   "address"]
        # What the builder's environment says at each configure of one build
        # folder, then the package's maintainer, what the last configure says
        # of it, and every tag lintian gives, of a
        # package built as the package preset builds it.
        for name, configures, maintainer, said, tags in [
            ("name_and_address", [{"DEBFULLNAME": "Test Builder", "DEBEMAIL": "builder@heap-probe.invalid"}], them,
             [], []),
            ("address_with_the_name_in_it", [{"DEBEMAIL": them}], them, [], []),
            ("neither", [{}], nobody, missing, ["E: bogus-mail-host-in-debian-changelog", "E: malformed-contact"]),
            ("an_earlier_builder_not_kept", [{"DEBEMAIL": them}, {}], nobody, missing,
             ["E: bogus-mail-host-in-debian-changelog", "E: malformed-contact"]),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                for given in configures:
                    env = {k: v for k, v in os.environ.items() if not k.startswith("DEB")} | given
                    configure = run([CMAKE, "-S", ROOT, "-B", work, "-DCMAKE_BUILD_TYPE=Release",
                                     "-DBUILD_TESTING=OFF", "-DHEAP_PROBE_AS_DEBIAN=ON"], env=env)
                    self.assertEqual(configure.returncode, 0, configure.stderr)
                self.assertEqual([line for line in configure.stdout.splitlines() if "DEB" in line], said)
                for command in ([CMAKE, "--build", work], [CPACK, "-G", "DEB", "-B", work, "--config",
                                                           os.path.join(work, "CPackConfig.cmake")]):
                    r = run(command, env=env)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                [deb] = glob.glob(os.path.join(work, "heap-probe_*.deb"))
                self.assertEqual(run(["dpkg-deb", "-f", deb, "Maintainer"]).stdout.strip(), maintainer)
                found = run(["lintian", "--display-info", "--tag-display-limit", "0", deb]).stdout
                self.assertEqual(sorted(" ".join(line.split()[:3:2]) for line in found.splitlines()
                                        if not line.startswith("N: ")), tags, found)

if __name__ == "__main__":
    BUILD, CMAKE, CPACK = sys.argv[1:4]
    leftovers.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
