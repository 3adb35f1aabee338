"""The Debian packages a fresh machine installs, from the registry's heaps
and builds, with the foreign architectures they come from, and which of
them dpkg has not installed.

    python3 -m compare_heaps.packages packages|host
    python3 -m compare_heaps.packages architectures|missing [BUILD...]   (but for what only those builds need)"""

import subprocess
import sys

from .registry import BUILD_PACKAGES, BUILDS, HEAPS, HOST_TOOL_PACKAGES, NATIVE, archs_of, listed, why_unmeasurable


def packages(without=()):
    """Every heap's Debian packages, by qualified name where the same
    package is installed for several architectures: those of the
    architectures whose builds load the heap, but for the builds left out."""
    wanted = []
    for heap in HEAPS.values():
        archs = [a for a in archs_of(heap) if runs_on(heap, a, without)] if heap.package else []
        if heap.host_package and any(a in host_archs() for a in archs):
            wanted.append(heap.package)
        wanted += [f"{heap.package}:{a}" for a in archs if not heap.host_package or a not in host_archs()]
    return list(dict.fromkeys(wanted))


def to_install(without=()):
    """Every package a fresh machine needs for every build, heap and test,
    but for the builds left out."""
    return list(dict.fromkeys([*HOST_TOOL_PACKAGES,
                               *(p for name in BUILDS if name not in without for p in BUILD_PACKAGES[name]),
                               *packages(without)]))


def host_archs():
    """The architectures of the builds that run on this processor, without a launcher."""
    return {b.arch for b in BUILDS.values() if b.arch and not b.launcher}


def runs_on(heap, arch, without=()):
    """Whether a build of the architecture, but for those left out, has rows
    of the heap: a static one of another C library than glibc has none."""
    return any(listed(heap, b) and not why_unmeasurable(heap, b) for b in BUILDS.values()
               if b.arch == arch and b.name not in without)


def foreign_architectures(without=()):
    """The architectures other than the host's that the packages to install
    come from, as their names qualify them."""
    qualified = (p.rpartition(":")[2] for p in to_install(without) if ":" in p)
    return [a for a in dict.fromkeys(qualified) if a != NATIVE.arch]


def missing(names):
    """Those of the packages that are not installed, asked of dpkg at once.
    A name without an architecture is the host's package, or one for all
    architectures: asked of dpkg bare, a package installed for several
    architectures answers once for each."""
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Package}:${Architecture}\n", *names],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    except OSError as e:
        raise OSError(f"dpkg-query: {e.strerror}") from None
    if done.returncode not in (0, 1):  # 1: some name that dpkg has never seen
        raise OSError(f"dpkg-query: exit status {done.returncode}")
    installed = {line[3:] for line in done.stdout.splitlines() if line.startswith("ii ")}
    return [n for n in names
            if not ({n} if ":" in n else {f"{n}:{NATIVE.arch}", f"{n}:all"}) & installed]


if __name__ == "__main__":
    answers = {"packages": to_install, "architectures": lambda *without: foreign_architectures(without),
               "host": lambda: [NATIVE.arch], "missing": lambda *without: missing(to_install(without))}
    query, builds = sys.argv[1] if len(sys.argv) > 1 else None, sys.argv[2:]
    if query not in answers or builds and query not in ("architectures", "missing"):
        sys.exit("usage: " + "\n       ".join(line.strip() for line in __doc__.strip().splitlines()[-2:]))
    unknown = [b for b in builds if b not in BUILDS]
    if unknown:
        sys.exit(f"compare_heaps.packages {query}: no build {unknown[0]}; compare-heaps --help lists them")
    try:
        print(*answers[query](*builds))
    except OSError as e:
        sys.exit(f"compare_heaps.packages {query}: {e}")
