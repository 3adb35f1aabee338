"""The two scripts a fresh machine starts with. tools/build-all: which
presets it builds, in which order, and the one line it makes of a failed
build's log; run in a small tree of its own, over a cmake and a
compare-heaps that stand in for the real ones, as it succeeds, fails, is
stopped, and is killed, what it left running then ended by the next. tools/install-packages: which packages it asks for, from which
host, and how it waits for apt's locks. The registry's packages of each
build against what that build's toolchain file and launcher use.

usage: build_all_test.py [unittest arguments]"""

import fnmatch
import importlib.machinery
import importlib.util
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import unittest.mock

import leftovers

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
loader = importlib.machinery.SourceFileLoader("build_all", os.path.join(ROOT, "tools", "build-all"))
build_all = importlib.util.module_from_spec(importlib.util.spec_from_loader("build_all", loader))
loader.exec_module(build_all)
registry, packages = build_all.registry, build_all.packages
from compare_heaps import presets  # noqa: E402

# A failed build's log, as CMake, the compiler, the linker or neither write
# it, and the line that says why.
LOGS = [
    ("cmake_message_under_its_heading",
     "$ cmake --preset release\n"
     "CMake Error at /usr/share/cmake-3.25/Modules/CMakeDetermineCXXCompiler.cmake:48 (message):\n"
     "  Could not find compiler set in environment variable CXX:\n\n  no-such-c++.\n\n"
     "Call Stack (most recent call first):\n  CMakeLists.txt:2 (project)\n\n\n"
     "CMake Error: CMAKE_CXX_COMPILER not set, after EnableLanguage\n-- Configuring incomplete, errors occurred!\n",
     "Could not find compiler set in environment variable CXX: no-such-c++."),
    ("cmake_error_on_one_line", "-- The C compiler identification is GNU 12.2.0\nCMake Error: The source directory "
     "\"/x\" does not exist.\n-- Configuring incomplete, errors occurred!\n",
     "CMake Error: The source directory \"/x\" does not exist."),
    ("compiler_error",
     "[ 50%] Building CXX object CMakeFiles/heap_probe.dir/src/main.cpp.o\n"
     "/t/src/main.cpp:3:1: error: 'x' does not name a type\n    3 | x\n      | ^\n"
     "gmake[2]: *** [CMakeFiles/heap_probe.dir/build.make:76: CMakeFiles/heap_probe.dir/src/main.cpp.o] Error 1\n",
     "/t/src/main.cpp:3:1: error: 'x' does not name a type"),
    ("linker_without_the_word_error",
     "[100%] Linking CXX executable heap_probe\n/usr/bin/ld: cannot find -lfoo: No such file or directory\n"
     "collect2: error: ld returned 1 exit status\n",
     "/usr/bin/ld: cannot find -lfoo: No such file or directory"),
    ("nothing_said_but_the_last_line", "$ cmake --build --preset x\nKilled\n\n", "Killed"),
    ("no_output_at_all", "", "no output"),
]


# The one fact here that the registry cannot give: which Debian package
# holds each program a build's launcher names. The rest of what a toolchain
# file uses follows from the build's own entry, in uses() below.
DEBIAN_SHIPS_LAUNCHERS = {"wine": "wine", "node": "nodejs", "qemu-*-static": "qemu-user-static",
                          "qemu-system-arm": "qemu-system-arm", "qemu-system-riscv*": "qemu-system-misc"}


def uses(build):
    """What the build's toolchain file or launcher takes from a Debian
    package, by the name it calls it or the file it reads: g++ -m32
    (g++-multilib), a C library's own folder or source, a cross linker and
    C++ headers, a board's compiler and C library, Wine, qemu, Node.js; each
    found from the build's entry, as the file finds it."""
    settings = presets.toolchain_settings(build)
    host = build.arch == registry.NATIVE.arch
    used = set()
    if build.arch == "i386" and not build.launcher:  # g++ -m32, on this processor
        used.add("g++-multilib")
    if build.kind == "dietlibc":
        used.add("dietlibc-dev" if host else f"dietlibc-dev:{build.arch}")
    if build.kind == "klibc" and host:  # another architecture's is unpacked by the build
        used.add("libklibc-dev")
    if build.kind == "uclibc":
        used.add("uclibc-source")
    if build.kind == "mingw":
        used |= {"g++-mingw-w64-" + settings["mingw_arch"].replace("_", "-"),
                 "wine32:i386" if build.bits == 32 else "wine64"}
    if build.kind == "cross-linux":
        used |= {f"libstdc++-12-dev-{build.arch or build.triple.split('-')[0]}-cross", f"binutils-{build.triple}"}
        used |= {f"libc6:{build.arch}"} if build.arch else set()
    if build.kind == "wasi":
        version = settings["clang_version"]
        used |= {f"clang-{version}", f"lld-{version}", "wasi-libc", f"libclang-rt-{version}-dev-wasm32"}
    if build.kind == "emscripten":
        used.add("emscripten")
    if build.bare:
        triple = settings["baremetal_triple"]
        used |= {f"gcc-{triple}", f"picolibc-{triple}" if build.libc == "picolibc" else f"libnewlib-{triple}"}
    if build.launcher:
        program = os.path.basename(build.launcher[0])
        used |= {package for pattern, package in DEBIAN_SHIPS_LAUNCHERS.items() if fnmatch.fnmatchcase(program, pattern)}
    return used


# Stand-ins, put first on PATH. dpkg-query prints the lines of DPKG_LINES,
# or else says that every name it is asked of is installed, but those in
# MISSING. cmake fails the preset named in FAIL, and a configure not given
# build-all's jobserver in HEAP_PROBE_MAKEFLAGS; with SLOW, it waits for a
# child, writing both their process ids into that file.
DPKG_QUERY = """#!/bin/sh
if [ -n "${DPKG_LINES+x}" ]; then printf '%s' "$DPKG_LINES"; exit "${DPKG_STATUS:-1}"; fi
shift 3
for n; do
	case " ${MISSING:-} " in *" $n "*) continue ;; esac
	case $n in *:*) echo "ii $n" ;; *) echo "ii $n:all" ;; esac
done
"""
CMAKE = """#!/bin/sh
case " $* " in *" --preset $FAIL "*) echo "CMake Error: boom"; exit 1 ;; esac
if [ "$1" = --preset ]; then
	auth=${HEAP_PROBE_MAKEFLAGS#*--jobserver-auth=}
	[ -p "/proc/self/fd/${auth%,*}" ] && [ -p "/proc/self/fd/${auth#*,}" ] || { echo "CMake Error: no jobserver"; exit 1; }
fi
if [ -n "${SLOW:-}" ]; then sleep 30 & echo "$$ $!" >> "$SLOW"; wait; fi
"""
# compare-heaps draws the matrix it is given; with STOPPABLE, it waits after
# its first row, and a stop makes it print one more before it ends.
COMPARE_HEAPS = """#!/bin/sh
[ -z "${STOPPABLE:-}" ] || trap 'sleep 0.5; echo "row 2 after the stop"; exit 130' INT TERM
echo "row 1"
[ -z "${STOPPABLE:-}" ] || { sleep 30 & wait; }
: > "$2"
echo "row 2"
"""


def stand_ins(folder, scripts):
    """Writes each script into the folder as a program of its name, and gives the folder."""
    os.makedirs(folder, exist_ok=True)
    for name, text in scripts.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(folder, name), 0o755)
    return folder


class build_all_(unittest.TestCase):
    """tools/build-all's parts, over the registry and a stand-in dpkg-query."""

    def setUp(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        self.path = dict(os.environ, PATH=f"{stand_ins(tmp, {'dpkg-query': DPKG_QUERY})}:{os.environ['PATH']}")

    def test_says_in_one_line_why_a_build_failed(self):
        for name, log, want in LOGS:
            with self.subTest(name):
                self.assertEqual(build_all.reason(log), want)

    def test_builds_the_native_probe_alone_then_every_preset_of_the_registrys(self):
        wanted = build_all.presets()
        self.assertEqual(wanted[0], ("release", "probe"))
        self.assertEqual(len(wanted), len(set(wanted)))
        names = {configure for configure, _ in wanted}
        for preset in ("linux-i686", "windows-x86_64", "linux-s390x", "baremetal-picolibc-rv64imac",
                       "baremetal-nano-cortex-m3", "linux-x86_64-msan", "linux-i686-lsan"):
            self.assertIn(preset, names)
        self.assertEqual([(c, t) for c, t in wanted[1:] if c != t], [])


    def test_a_heaps_probe_that_its_builds_toolchain_file_makes_starts_once_that_build_has_built(self):
        first, after = build_all.order()
        self.assertEqual(sorted(first + [p for heaps in after.values() for p in heaps]), sorted(build_all.presets()))
        self.assertEqual(set(after), {"linux-uclibc-x86_64", "linux-uclibc-i686"})
        for build in after:
            self.assertEqual(after[build], [(f"{build}-malloc", f"{build}-malloc"),
                                            (f"{build}-malloc-simple", f"{build}-malloc-simple")])
        self.assertIn(("release", "probe"), first)
        self.assertIn(("linux-x86_64-msan", "linux-x86_64-msan"), first)

    def test_a_failed_build_names_the_packages_it_lacks_before_its_log(self):
        log = "-- The C compiler identification is unknown\nCMake Error at CMakeLists.txt:2 (project):\n  No CMAKE_CXX_COMPILER could be found.\n"
        for preset, missing, want in (
                ("linux-uclibc-x86_64", "uclibc-source", "missing uclibc-source (sudo tools/install-packages installs them)"),
                ("linux-uclibc-i686-malloc", "g++-multilib uclibc-source",
                 "missing uclibc-source g++-multilib (sudo tools/install-packages installs them)"),
                ("windows-i686", "wine32:i386", "missing wine32:i386 (sudo tools/install-packages installs them)"),
                ("windows-i686", "", "No CMAKE_CXX_COMPILER could be found."),
                ("linux-x86_64-msan", "clang", "No CMAKE_CXX_COMPILER could be found.")):
            with self.subTest(preset=preset, missing=missing), unittest.mock.patch.dict(os.environ, self.path, MISSING=missing):
                self.assertEqual(build_all.why_failed(preset, log), want)

    def test_asks_dpkg_once_which_packages_are_not_installed(self):
        lines = "ii cmake:amd64\nii libc6:i386\nrc wine32:i386\nii python3-six:all\nii zlib1g:i386\n"
        names = ["cmake", "libc6:i386", "wine32:i386", "python3-six", "nosuch", "libc6:s390x", "zlib1g"]
        with unittest.mock.patch.dict(os.environ, self.path, DPKG_LINES=lines):
            self.assertEqual(packages.missing(names), ["wine32:i386", "nosuch", "libc6:s390x", "zlib1g"])
        with unittest.mock.patch.dict(os.environ, self.path, DPKG_LINES="", DPKG_STATUS="2"):
            self.assertRaisesRegex(OSError, "dpkg-query: exit status 2", packages.missing, names)

    def test_each_build_brings_the_packages_its_toolchain_file_and_launcher_use(self):
        installed = set(packages.to_install())
        for build in registry.BUILDS.values():
            with self.subTest(build.name):
                self.assertLessEqual(uses(build), set(registry.BUILD_PACKAGES[build.name]))
                self.assertLessEqual(uses(build), installed)


def alive(pid):
    """Whether the process is there and not a zombie (one whose parent went
    is reparented, and not every container's first process reaps it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(what, seconds=20):
    """Waits until what() is true, failing the case after the seconds given."""
    end = time.monotonic() + seconds
    while not what():
        if time.monotonic() > end:
            raise AssertionError("waited too long")
        time.sleep(0.05)


def end(run):
    """Stops a build-all that a failed case left running, as a user would."""
    if run.poll() is None:
        run.terminate()
        try:
            run.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()


class build_all_in_a_small_tree(unittest.TestCase):
    """tools/build-all in a tree of its own: the registry and the presets,
    over stand-ins for cmake and compare-heaps."""

    def setUp(self):
        self.tree = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tree)
        os.chmod(self.tree, 0o755)  # for nobody
        shutil.copytree(os.path.join(ROOT, "tools", "compare_heaps"), os.path.join(self.tree, "tools", "compare_heaps"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(os.path.join(ROOT, "tools", "build-all"), os.path.join(self.tree, "tools"))
        shutil.copy(os.path.join(ROOT, "CMakePresets.json"), self.tree)
        stand_ins(os.path.join(self.tree, "tools"), {"compare-heaps": COMPARE_HEAPS})
        bin = stand_ins(os.path.join(self.tree, "bin"), {"cmake": CMAKE, "dpkg-query": DPKG_QUERY})
        self.pids = os.path.join(self.tree, "pids")
        self.env = dict(os.environ, PATH=f"{bin}:{os.environ['PATH']}", FAIL="none")

    def start(self, prefix=(), **env):
        run = subprocess.Popen([*prefix, os.path.join(self.tree, "tools", "build-all")], cwd=self.tree,
                               env=dict(self.env, **env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(end, run)
        return run

    def recorded(self):
        """The process ids the stand-ins have written, of themselves and their children."""
        try:
            with open(self.pids) as f:
                return [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            return []

    def started(self):
        wait_for(self.recorded)
        return self.recorded()

    def kill_recorded(self):
        """Ends what a case left running where build-all did not."""
        for pid in self.recorded():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)

    def assertNothingLeftRunning(self, pids):
        time.sleep(0.2)  # a SIGKILL is sent; the kernel ends the process a moment later
        self.assertEqual([p for p in pids if alive(p)], [])

    def test_says_what_built_and_what_failed_and_exits_by_it(self):
        # On one processor, a failed build that kept its job would leave none for the rest.
        one = ["taskset", "--cpu-list", str(min(os.sched_getaffinity(0)))]
        every = len(registry.BUILDS) + len(registry.heap_presets())  # each build's preset, and each heap's own
        built = "[{}/%d] linux-uclibc-i686-malloc: built" % every
        failed = "[{}/%d] linux-uclibc-i686-malloc: failed: CMake Error: boom (see build/logs/linux-uclibc-i686-malloc.log)" % every
        for name, prefix, fail, status, line in (
                ("every_processor", (), "none", 0, built),
                ("one_failed", (), "linux-uclibc-i686-malloc", 1, failed),
                ("one_failed_on_one_processor", one, "linux-uclibc-i686-malloc", 1, failed),
                ("the_first_failed_on_one_processor", one, "release", 1, built)):
            with self.subTest(name):
                run = self.start(prefix, FAIL=fail)
                out, err = run.communicate(timeout=20)
                lines = out.splitlines()
                self.assertEqual((err, lines[-1]), ("", "matrix: build/heaps-matrix.svg"))
                at = next(n for n, l in enumerate(lines) if "linux-uclibc-i686-malloc:" in l)
                self.assertEqual(lines[at], line.format(at))
                self.assertEqual(sum(": built" in l for l in lines), every - status)
                self.assertIn(f"{every - status} of {every} built", out)
                self.assertEqual(run.returncode, status)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "becomes nobody with setpriv, as root")
    def test_ends_in_one_line_where_it_cannot_go_on(self):
        full = os.path.join(self.tree, "build", "logs", "linux-i686.log")
        os.makedirs(os.path.dirname(full))
        os.symlink("/dev/full", full)
        for name, prefix, want in (
                ("a_user_who_cannot_write_the_tree", ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"],
                 "build-all: build/build-all.lock: Permission denied\n"),
                ("a_full_disk", (), "build-all: build/logs/linux-i686.log: No space left on device\n")):
            with self.subTest(name):
                if os.path.exists(self.pids):
                    os.remove(self.pids)
                run = self.start(prefix, SLOW=self.pids)
                out, err = run.communicate(timeout=20)
                self.assertEqual((run.returncode, err), (1, want))
                self.assertNotIn("Traceback", out)
                self.assertNothingLeftRunning(self.recorded())

    def test_a_second_in_the_same_tree_is_refused_while_the_first_builds(self):
        first = self.start(SLOW=self.pids)
        self.started()
        second = self.start()
        self.assertEqual((second.communicate(timeout=20)[1], second.returncode),
                         ("build-all: another tools/build-all is building in this tree; "
                          "run it again once that one has ended\n", 1))
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=20)
        self.assertEqual(first.returncode, 128 + signal.SIGTERM)

    def test_the_next_ends_what_a_killed_one_left_running_before_it_builds(self):
        self.addCleanup(self.kill_recorded)
        first = self.start(SLOW=self.pids)
        left = self.started()
        first.kill()  # SIGKILL, which build-all cannot pass on
        first.communicate(timeout=20)
        self.assertEqual([p for p in left if not alive(p)], [])
        second = self.start()
        out, err = second.communicate(timeout=20)
        self.assertEqual((second.returncode, err), (0, ""))
        self.assertEqual(out.splitlines()[0], "ended what a killed tools/build-all left running in this tree")
        self.assertNothingLeftRunning(self.recorded())
        # Once what it left has ended, the next starts as any does.
        third = self.start()
        out, err = third.communicate(timeout=20)
        self.assertEqual((third.returncode, err), (0, ""))
        self.assertNotIn("ended", out)

    def test_a_stop_ends_every_build_and_waits_for_compare_heaps(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                if os.path.exists(self.pids):
                    os.remove(self.pids)
                run = self.start(SLOW=self.pids)
                pids = self.started()
                run.send_signal(signum)  # to build-all alone, as kill does; a Ctrl-C reaches it alone too
                out, err = run.communicate(timeout=20)
                self.assertEqual((run.returncode, err), (128 + signum, f"build-all: stopped by {signal.Signals(signum).name}\n"))
                self.assertNothingLeftRunning(pids)
                self.assertNotIn("compare-heaps", out)
        # In its last stage, compare-heaps has the stop, and ends as it does.
        run = self.start(STOPPABLE="1")
        while run.stdout.readline() not in ("row 1\n", ""):
            pass
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=20)
        self.assertEqual((run.returncode, out, err), (130, "row 2 after the stop\n", "build-all: stopped by SIGINT\n"))



# install-packages's stand-ins: root, a host of HOST_ARCH with the foreign
# architectures FOREIGN names (the registry's, unless a case says), a dpkg and an
# apt-get that note what they are asked, and a lock of the package lists
# held while the file LOCKED is there.
APT = {
    "id": "#!/bin/sh\necho 0\n",
    "dpkg": """#!/bin/sh
case $1 in
--print-architecture) echo "$HOST_ARCH" ;;
--print-foreign-architectures) printf '%s\\n' $FOREIGN ;;
*) echo "dpkg $*" >> "$CALLS" ;;
esac
""",
    "dpkg-query": DPKG_QUERY,
    "apt-get": '#!/bin/sh\necho "apt-get $*" >> "$CALLS"\n',
    "lslocks": '#!/bin/sh\n[ ! -e "$LOCKED" ] || echo /var/lib/apt/lists/lock\n',
}
UPDATE = "apt-get -o DPkg::Lock::Timeout=900 update"
INSTALL = "apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends"


class install_packages(unittest.TestCase):
    """tools/install-packages over its stand-ins, as root on a host of HOST_ARCH."""

    def setUp(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        self.calls, self.locked = os.path.join(tmp, "calls"), os.path.join(tmp, "locked")
        self.env = dict(os.environ, PATH=f"{stand_ins(os.path.join(tmp, 'bin'), APT)}:{os.environ['PATH']}",
                        CALLS=self.calls, LOCKED=self.locked, HOST_ARCH="amd64", MISSING="",
                        FOREIGN=" ".join(packages.foreign_architectures()))
        # It runs in a folder that holds one file, named as a build is.
        self.here = os.path.join(tmp, "here")
        os.mkdir(self.here)
        open(os.path.join(self.here, "wasm32-emscripten"), "w").close()

    def start(self, *args, **env):
        return subprocess.Popen([os.path.join(ROOT, "tools", "install-packages"), *args], env=dict(self.env, **env),
                                cwd=self.here, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def said(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_installs_what_is_missing_on_the_hosts_it_knows(self):
        for name, args, env, status, out, err, calls in (
                ("nothing_missing", (), {}, 0, "install-packages: every package is installed\n", "", []),
                ("two_missing", (), {"MISSING": "wine32:i386 uclibc-source"}, 0, "", "",
                 [UPDATE, f"{INSTALL} uclibc-source wine32:i386"]),
                ("another_host", (), {"HOST_ARCH": "arm64", "MISSING": "uclibc-source"}, 1, "",
                 "install-packages: the registry's packages are those of amd64 hosts; this one is arm64\n", []),
                # Node.js stays, for wasm32-wasi.
                ("a_build_left_out", ("--without", "wasm32-emscripten"), {"MISSING": "emscripten nodejs"}, 0, "", "",
                 [UPDATE, f"{INSTALL} nodejs"]),
                # The architecture that only the build's packages come from goes with it.
                ("a_build_of_its_own_architecture_left_out", ("--without", "linux-aarch64"),
                 {"MISSING": "libc6:arm64 libc6:armhf",
                  "FOREIGN": " ".join(a for a in packages.foreign_architectures() if a != "arm64")}, 0, "", "",
                 [UPDATE, f"{INSTALL} libc6:armhf"]),
                ("an_unknown_build_left_out", ("--without", "wasm64"), {"MISSING": "emscripten"}, 1, "",
                 "compare_heaps.packages missing: no build wasm64; compare-heaps --help lists them\n", []),
                ("without_a_build", ("--without",), {"MISSING": "emscripten"}, 2, "",
                 "install-packages: --without needs a build's name\n", []),
                ("an_empty_build_name", ("--without", ""), {"MISSING": "emscripten"}, 2, "",
                 "install-packages: --without needs a build's name\n", []),
                # Not matched against the names of the files where it runs.
                ("a_pattern", ("--without", "*"), {"MISSING": "emscripten nodejs"}, 1, "",
                 "compare_heaps.packages missing: no build *; compare-heaps --help lists them\n", [])):
            with self.subTest(name):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                run = self.start(*args, **env)
                self.assertEqual((*run.communicate(timeout=60), run.returncode, self.said()), (out, err, status, calls))

    def test_waits_for_the_lock_of_the_package_lists_before_it_updates_them(self):
        open(self.locked, "w").close()
        run = self.start(MISSING="uclibc-source")
        self.assertEqual(run.stderr.readline(), "install-packages: waiting for the apt that holds /var/lib/apt/lists/lock\n")
        time.sleep(1)
        self.assertEqual(self.said(), [])
        os.remove(self.locked)
        run.communicate(timeout=60)
        self.assertEqual((run.returncode, self.said()), (0, [UPDATE, f"{INSTALL} uclibc-source"]))


if __name__ == "__main__":
    leftovers.main(verbosity=2)
