"""The tool's version, read where it is kept: CMakeLists.txt's project() in
the source tree, the file CMake installs beside the package once installed."""

import errno
import os
import re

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
    with open(path, encoding="utf-8", errors="replace") as f:
        found = re.search(pattern, f.read())
    if not found:
        raise OSError(errno.EINVAL, "no version in it", path)
    return found[1]
