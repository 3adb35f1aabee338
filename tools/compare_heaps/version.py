"""The tool's version, read where it is kept: CMakeLists.txt's project() in
the source tree, the file CMake installs beside the package once installed."""

import errno
import os
import re
import stat

from .registry import IN_TREE, ROOT


def version():
    """The tool's version, which CMakeLists.txt's project() owns: read from
    there in the source tree, and from the file CMake installs beside the
    package once installed. Raises OSError where it cannot be read."""
    if IN_TREE:
        path, pattern = os.path.join(ROOT, "CMakeLists.txt"), r"(?m)^project\(\S+ VERSION ([0-9.]+)[ )]"
    else:
        path, pattern = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "version"), \
            r"\A([0-9.]+)\n\Z"
    found = re.search(pattern, read_file(path))
    if not found:
        raise OSError(errno.EINVAL, "no version in it", path)
    return found[1]


def read_file(path):
    """The text of a regular file, opened without waiting, so that a FIFO or
    a device put in the version's place is refused rather than waited on
    for ever or read without end."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        with open(fd, encoding="utf-8", errors="replace", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)
