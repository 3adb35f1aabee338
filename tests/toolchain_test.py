"""The toolchain files that unpack another architecture's C library into the
build tree, configured with stand-ins for apt-get and dpkg-deb: an
unpacking stopped half way, as by Ctrl-C, is made again by the next
configure rather than taken as done. uClibc-ng's, whose make runs on
the jobserver that build-all gives the configure. And emscripten's, whose
link runs Node.js: the user's NODE_OPTIONS do not reach it.

usage: toolchain_test.py CMAKE"""

import fcntl
import glob
import os
import subprocess
import sys
import tempfile
import unittest

import leftovers

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
CMAKE = sys.argv.pop(1) if len(sys.argv) > 1 else "cmake"

# apt-get download notes each call and leaves an empty package per name;
# dpkg-deb, the first time, writes part of the library and then stops the
# configure as Ctrl-C stops a terminal's process group.
APT_GET = """#!/bin/sh
echo "$*" >> "$CALLS"
shift
for name; do : > "${name%%:*}_1_i386.deb"; done
"""
DPKG_DEB = """#!/bin/sh
mkdir -p "$(dirname "$LIBRARY")"
echo half > "$LIBRARY"
if [ ! -e "$CALLS.stopped" ]; then
	: > "$CALLS.stopped"
	kill -INT 0
	sleep 10
fi
"""


# The toolchain file, what it is given, the library its package holds, and
# the packages it downloads.
UNPACKED = [
    ("klibc", ["-Dklibc_deb_arch=i386"], "usr/lib/klibc/lib/libc.a", "libklibc-dev:i386 linux-libc-dev:i386"),
    ("musl", ["-Dmusl_arch=i386", "-Dmusl_deb_arch=i386", "-Dmusl_flags=-m32"], "usr/lib/i386-linux-musl/libc.a",
     "musl-dev:i386"),
]


class an_unpacked_c_library(unittest.TestCase):
    def test_stopped_half_way_is_unpacked_again_by_the_next_configure(self):
        for kind, settings, library, packages in UNPACKED:
            with self.subTest(kind), tempfile.TemporaryDirectory() as work:
                tools, tree = os.path.join(work, "bin"), os.path.join(work, "build")
                os.makedirs(tools)
                for name, text in (("apt-get", APT_GET), ("dpkg-deb", DPKG_DEB)):
                    with open(os.path.join(tools, name), "w") as f:
                        f.write(text)
                    os.chmod(os.path.join(tools, name), 0o755)
                calls = os.path.join(work, "calls")
                env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", CALLS=calls, LIBRARY=library)
                command = [CMAKE, "-S", ROOT, "-B", tree, f"--toolchain={ROOT}/cmake/{kind}.cmake", *settings]
                for _ in range(2):
                    # A session of its own, as a terminal's job is a group of its own.
                    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, timeout=120)
                with open(calls) as f:
                    self.assertEqual(f.read(), f"download {packages}\n" * 2)


# uClibc-ng's source, for a tree that tar, a stand-in, makes instead: a
# Makefile whose configuration is empty and whose library's make writes
# down the MAKEFLAGS it was run with, then fails the configure.
UCLIBC_SOURCE = glob.glob("/usr/src/uClibc-ng-*.tar.xz")
UCLIBC_TAR = """#!/bin/sh
printf '%s\\n' 'defconfig:' '\t@echo "# empty" > .config' 'olddefconfig pregen startfiles:' '\t@:' \\
	'lib/libc.a:' '\t@echo "$$MAKEFLAGS" > "$$MADE_WITH"; exit 1' > Makefile
"""


class uclibcs_build(unittest.TestCase):
    @unittest.skipUnless(UCLIBC_SOURCE, "Debian's uclibc-source is not installed")
    def test_runs_its_make_on_the_jobserver_build_all_gives_it(self):
        with tempfile.TemporaryDirectory() as work:
            tools = os.path.join(work, "bin")
            os.makedirs(tools)
            with open(os.path.join(tools, "tar"), "w") as f:
                f.write(UCLIBC_TAR)
            os.chmod(os.path.join(tools, "tar"), 0o755)
            # Above the descriptors a make would take for a jobserver of its own.
            read, write = os.pipe()
            jobserver = [fcntl.fcntl(fd, fcntl.F_DUPFD, 50) for fd in (read, write)]
            for fd in (read, write):
                os.close(fd)
            made_with = os.path.join(work, "made-with")
            env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", MADE_WITH=made_with,
                       HEAP_PROBE_MAKEFLAGS=f"-j2 --jobserver-auth={jobserver[0]},{jobserver[1]}")
            try:
                subprocess.run([CMAKE, "-S", ROOT, "-B", os.path.join(work, "build"),
                                f"--toolchain={ROOT}/cmake/uclibc.cmake", "-Duclibc_arch=x86_64",
                                "-Duclibc_malloc=MALLOC_STANDARD", f"-Duclibc_dir={work}/uclibc"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=jobserver,
                               timeout=120)
            finally:
                for fd in jobserver:
                    os.close(fd)
            with open(made_with) as f:
                self.assertEqual(f.read().split(), ["s", "-j2", f"--jobserver-auth={jobserver[0]},{jobserver[1]}",
                                                    "--", "ARCH=x86_64"])


EMSCRIPTEN = "/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake"


class emscriptens_build(unittest.TestCase):
    @unittest.skipUnless(os.path.exists(EMSCRIPTEN), "Debian's emscripten is not installed")
    def test_links_with_none_of_the_users_nodejs_options(self):
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "build")
            # A module to preload that is not there stops every Node.js it reaches.
            env = dict(os.environ, NODE_OPTIONS=f"--require {work}/nonexistent.js")
            for command in ([CMAKE, "-S", ROOT, "-B", tree, f"--toolchain={ROOT}/cmake/emscripten.cmake",
                             "-Demscripten_malloc=emmalloc", "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                            [CMAKE, "--build", tree, "--target", "heap_probe"]):
                r = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
            self.assertTrue(os.path.isfile(os.path.join(tree, "heap_probe.wasm")))


if __name__ == "__main__":
    leftovers.main(verbosity=2)
