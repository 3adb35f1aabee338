"""tools/build-all's parts: which presets it builds, and the one line it
makes of a failed build's log.

usage: build_all_test.py [unittest arguments]"""

import importlib.machinery
import importlib.util
import os
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
loader = importlib.machinery.SourceFileLoader("build_all", os.path.join(ROOT, "tools", "build-all"))
build_all = importlib.util.module_from_spec(importlib.util.spec_from_loader("build_all", loader))
loader.exec_module(build_all)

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


class build_all_(unittest.TestCase):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
