"""The toolchain files that unpack another architecture's C library into the
build tree, configured with stand-ins for apt-get and dpkg-deb: an
unpacking stopped half way, as by Ctrl-C, is made again by the next
configure rather than taken as done.

usage: toolchain_test.py CMAKE"""

import os
import subprocess
import sys
import tempfile
import unittest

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
mkdir -p usr/lib/klibc/lib
echo half > usr/lib/klibc/lib/libc.a
if [ ! -e "$CALLS.stopped" ]; then
	: > "$CALLS.stopped"
	kill -INT 0
	sleep 10
fi
"""


class an_unpacked_c_library(unittest.TestCase):
    def test_stopped_half_way_is_unpacked_again_by_the_next_configure(self):
        with tempfile.TemporaryDirectory() as work:
            tools, tree = os.path.join(work, "bin"), os.path.join(work, "build")
            os.makedirs(tools)
            for name, text in (("apt-get", APT_GET), ("dpkg-deb", DPKG_DEB)):
                with open(os.path.join(tools, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(tools, name), 0o755)
            calls = os.path.join(work, "calls")
            env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", CALLS=calls)
            command = [CMAKE, "-S", ROOT, "-B", tree, f"--toolchain={ROOT}/cmake/klibc.cmake",
                       "-Dklibc_deb_arch=i386"]
            for _ in range(2):
                # A session of its own, as a terminal's job is a group of its own.
                subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True, timeout=120)
            with open(calls) as f:
                self.assertEqual(f.read(), "download libklibc-dev:i386 linux-libc-dev:i386\n" * 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
