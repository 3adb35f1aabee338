"""The end-to-end suite against another build of the probe, started through
the build's launcher as compare-heaps starts it; a Windows build must also
import no DLL beyond KERNEL32.dll and msvcrt.dll. A probe with a heap linked
in, named by its preset, runs with its heap's settings, as the tool runs it.
A build that is not built, or whose launcher is not installed, is skipped
with the reason, but fails under CI=true, where every build is made and
every launcher installed; a probe that is there but not the build's fails.

usage: build_test.py BUILD|HEAP_PRESET HEAP_PROBE_TESTS [NAME=VALUE...]"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools"))
from compare_heaps import probes, processes, registry, report, runs, wine  # noqa: E402

SKIP = 77


def skip(why):
    if os.environ.get("CI") == "true":
        print(f"failed: {why}, on CI, which makes every build")
        sys.exit(1)
    print(f"skipped: {why}")
    sys.exit(SKIP)


# Probes too slow for the suite's forty-odd runs and its 20-second waits on
# a read; the heap table still checks their rows against direct runs.
TOO_SLOW = {"linux-aarch64-msan": "MemorySanitizer under qemu-aarch64 takes 15 s a run, filling 2.4 GB of shadow"}


def linked_in(preset):
    """The heap and build of a probe whose heap is linked in, by its preset."""
    for heap in registry.HEAPS.values():
        for build, its_preset in heap.probes:
            if its_preset == preset:
                return heap, registry.BUILDS[build]
    return None, registry.BUILDS[preset]


def heap_env(heap, session):
    """The heap's settings; a profile it would write to standard error goes
    to a folder of the session's instead, as the cases check that the probe
    alone writes there. Any user may write it: some cases run the probe as
    nobody."""
    if not heap:
        return {}
    folder = os.path.join(session.tmp, "profiles")
    os.mkdir(folder)
    os.chmod(session.tmp, 0o755)
    os.chmod(folder, 0o1777)
    profile = f"log_path={os.path.join(folder, 'profile')}"
    return {k: v.replace("log_path=stderr", profile) for k, v in heap.env}


def main(name, tests, extra):
    if name in TOO_SLOW:
        print(f"skipped: {TOO_SLOW[name]}")
        sys.exit(SKIP)
    heap, build = linked_in(name)
    probe = heap.probe(build.name) if heap else build.probe
    problem = probes.probe_problem(probe, build, heap)
    if problem and problem[0] is report.Outcome.NOT_BUILT:
        skip(f"{problem[0].value}: {problem[1]}")
    if problem:
        print(f"{problem[0].value}: {problem[1]}")
        return 1
    launcher = processes.find_program(build.launcher[0]) if build.launcher else None
    if build.launcher and not launcher:
        skip(f"{build.launcher[0]} is not installed")
    session = processes.Session(tempfile.mkdtemp(prefix="build_test."))
    try:
        env = runs.run_env(session.tmp)
        if build.windows:
            dlls = subprocess.run(["objdump", "-p", build.probe], capture_output=True, text=True).stdout
            dlls = sorted(line.split()[-1] for line in dlls.splitlines() if "DLL Name:" in line)
            if dlls != ["KERNEL32.dll", "msvcrt.dll"]:
                print(f"{build.probe} imports {' '.join(dlls)}")
                return 1
            # No rows to count down: the session's end ends the server.
            env = wine.Wine(runs.clean_env(), lambda line: print(f"{name}: {line}"), 0).ready(session)
        started = " ".join([launcher, *build.launcher[1:]] if launcher else [])
        # Node.js opens /dev/null on a closed standard output as it starts.
        reopens = {"HEAP_PROBE_REOPENS_CLOSED_OUTPUT": "1"} if build.wasm else {}
        cycle = registry.SIZE_CYCLE.get(dict(build.toolchain).get("emscripten_malloc"))
        if cycle:
            reopens["HEAP_PROBE_LEN_CYCLE"] = str(cycle)
        # A sanitizer's run time reads /proc/self/maps, which qemu-user
        # makes in a file of its own: a file size limit cuts it short.
        if heap and build.launcher and not heap.toolchain:
            reopens["HEAP_PROBE_CAP_REACHES_LAUNCHER"] = "qemu-user's /proc/self/maps, which the sanitizer reads"
        unreadable = runs.sizes_problem(heap, build) if heap else None
        if unreadable:
            reopens["HEAP_SIZES_UNSUPPORTED"] = unreadable
        if heap:
            reopens["HEAP_PROBE_LINKED_HEAP"] = heap.name
        env = dict(env, **heap_env(heap, session), **reopens, HEAP_PROBE=probe, HEAP_PROBE_LAUNCHER=started,
                   HEAP_PROBE_LIBC=build.libc or "",
                   **dict(e.split("=", 1) for e in extra))
        return subprocess.run([tests], env=env).returncode
    except wine.WineFailure as e:
        print(f"{name}: {e}")
        return 1
    finally:
        session.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
