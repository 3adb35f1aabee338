"""Planning the rows, and running them: each row's Result is decided by
plan, when no run is needed, or by run_row from its runs' own Results."""

import dataclasses
import json
import math
import os
import re
import shutil
import subprocess
import time

from .binaries import Binary, find_library, is_script, library_problem
from .inputs import BadInput, read_bounded
from .probes import probe_problem
from .processes import OverMemory, Stopped, capture, find_program
from .registry import BUILDS, ELF32, HEAPS, IN_TREE, SYSTEM_PATH, Heap, listed, packaged, static_reason
from .report import REPORT_LIMIT, Outcome, Result, Row, joined, judge, sentences
from .reuse import REUSE_BLOCKS, REUSE_LIMIT, judge_reuse
from .sizes import SIZES_LIMIT, judge_sizes
from .wine import PROGRAMS, WineFailure, cache_folder, cache_home, image

LOCALE = re.compile(r"LANG|LC_[A-Z]+")


# As many rows run at once as there are processors; a sanitizer under qemu
# reserves and fills shadow memory by the gigabyte (MemorySanitizer on arm64
# holds 2.4 GB), and a run past this would starve the others.
MEMORY_BOUND = 4 << 30


def clean_env():
    """All that a run takes of the tool's own environment: the user's locale,
    for the language of what a heap or launcher says, and the system's PATH.
    Nothing else passes, so that no setting of the user's, known or not, can
    change what a heap or the loader does."""
    return dict({k: v for k, v in os.environ.items() if LOCALE.fullmatch(k)}, PATH=SYSTEM_PATH)


# What the tool gives every run, and a preloaded heap its library by: no setting of a row's is either.
RUN_OWN = ("PATH", "HOME", "TMPDIR", "LD_PRELOAD")


def run_env(folder, settings=()):
    """A run's whole environment: clean_env's, a HOME and TMPDIR in the run's
    own folder, and the row's settings. With HOME there, no file of the
    user's is read (valgrind's ~/.valgrindrc), and what a launcher leaves in
    TMPDIR (valgrind's pipes) goes with the folder."""
    return dict(clean_env(), HOME=folder, TMPDIR=folder, **dict(settings))


@dataclasses.dataclass
class Job:
    """One row to run: the row as planned, and the command and settings that run it."""

    row: Row  # the row as planned; its Result stands when there is no command
    heap: Heap = None
    command: list = None
    env: dict = None  # what the row sets, beyond what every run has (run_env)
    wine: bool = False
    sizes: bool = False  # the command runs heap_sizes, in the probe's place
    reuse: bool = False  # the command runs heap_reuse, in the probe's place


def plan(probes, heaps, custom, cache):
    """A job per row, in the order of the table."""
    jobs = []
    for build, probe in probes.items():
        # A heap of one's own has no rows under Wine, which takes no settings
        # of a row's; one's own library is preloaded wherever a loader may be.
        chosen = [h for h in heaps if h in HEAPS and listed(HEAPS[h], build)] if build.windows else \
            [h for h in heaps if h in custom and custom[h].users_library or
             listed(custom.get(h) or HEAPS[h], build)]
        if not chosen:
            continue
        problem = probe_problem(probe, build)
        if problem:
            jobs.append(Job(Row(build.name, None, result=Result(*problem))))
            continue
        # Every program the build's rows need, Wine's three for Windows.
        found = {name: find_program(name) for name in (PROGRAMS if build.windows else build.launcher[:1])}
        missing = [name for name, path in found.items() if path is None]
        if missing:
            result = Result(Outcome.CANNOT_RUN, f"{missing[0]} is not installed")
            jobs += [Job(Row(build.name, name, result=result)) for name in chosen]
            continue
        command = [found[build.launcher[0]], *build.launcher[1:], probe] if build.launcher else [probe]
        if build.windows:
            jobs += [windows_job(build, command, HEAPS[name]) for name in chosen]
            continue
        static = not is_script(probe) and not Binary(probe).interpreter
        jobs += [linux_job(build, command, name, custom, cache, static) for name in chosen]
    return jobs


def linux_job(build, command, name, custom, cache, static):
    """The job of the named heap's row on a Linux build: its library
    preloaded, its launcher or its own probe, or the row decided at once
    where it cannot run here."""
    heap = custom.get(name) or HEAPS[name]

    def decided(outcome, detail=None):
        return Job(Row(build.name, name, result=Result(outcome, detail)), heap)

    def runs(library=None, env=(), launcher=()):
        return Job(Row(build.name, name, library=library, options=heap.options(build.name)), heap,
                   [*command[:-1], *heap.launcher_words(build.name), *launcher, command[-1]],
                   dict(env))

    if build.name in dict(heap.impossible_builds):
        return decided(Outcome.UNSUPPORTED, dict(heap.impossible_builds)[build.name])
    if heap.probes:
        preset = dict(heap.probes)[build.name]
        if not IN_TREE:
            return decided(Outcome.NOT_BUILT, f"{name} runs a probe of its own, built in heap_probe's source tree "
                                              f"(cmake --preset {preset}): run compare-heaps from there")
        probe = heap.probe(build.name)
        problem = probe_problem(probe, build, heap)
        if problem:
            return decided(*problem)
        command = [*command[:-1], probe]
        return runs(env=heap.env)  # the options name the probe; the heap is in it
    libc = None if static else find_library(("libc.so.6",), build, cache)
    if heap.system == "any":
        if heap.env and build.static:
            return decided(Outcome.STATIC, f"the settings would reach {os.path.basename(build.launcher[0])}, "
                                           "not the probe")
        return runs(libc, heap.env)
    if static:
        return decided(Outcome.STATIC, static_reason(heap))
    if not packaged(heap, build):
        return decided(Outcome.NO_PACKAGE, build.why_no_heaps or heap.why_archs)
    if not heap.libraries and not heap.launcher:
        return runs(libc, heap.env)  # the C library's heap, set by its own settings
    if heap.launcher:
        path = find_program(heap.launcher[0])
        if path is None:
            return decided(Outcome.NOT_INSTALLED, f"no {heap.launcher[0]} on {os.defpath}")
        return runs(path, heap.env, (path, *heap.launcher[1:]))
    if heap.users_library:
        library = heap.libraries[0]
        if "/" not in library:
            # A soname of one's own is no Debian package's: the loader would
            # refuse to preload it, as it has none of the build's.
            library = find_library((library,), build, cache)
            if library is None:
                return decided(Outcome.REFUSED, f"no {heap.libraries[0]} for {build.name}, in the loader's cache "
                                                "or the build's library folders")
    else:
        library = find_library(heap.libraries, build, cache)
        if library is None:
            return decided(Outcome.NOT_INSTALLED, f"Debian's {heap.package}" if heap.package else None)
    problem = library_problem(library, build)
    if problem:
        return decided(*problem)
    if heap.users_library:
        heap = judged_as_known(heap, library)
    return runs(library, [*heap.env, ("LD_PRELOAD", library)])


def judged_as_known(heap, library):
    """A library of one's own that is a known heap's is judged as that heap
    is: its words refusing a setting, and the mappings each block takes. It
    is known by its soname, else by the name of the file a link leads to,
    whatever name it was given by."""
    name = Binary(library).soname or os.path.basename(os.path.realpath(library))
    for known in HEAPS.values():
        if known.owns(name):
            return dataclasses.replace(heap, complaint=known.complaint, maps_per_block=known.maps_per_block)
    return heap


def sizes_problem(heap, build):
    """Why heap_sizes's lines cannot be read under the heap on the build, or
    None. x86-64's HWAddressSanitizer also fails in its own size query
    there, partway through the requests."""
    if heap.tag_mask(build.name):
        return "its tags lie in the address bits whose gaps heap_sizes reads"
    return None


def sizes_job(job):
    """The job with heap_sizes, which the probe's preset makes beside it, in
    the probe's place, checked as the probe is; a row decided without a run
    stays as it is."""
    if job.command is None:
        return job
    build, heap = BUILDS[job.row.build], job.heap
    folder, name = os.path.split(job.command[-1])
    program = os.path.join(folder, name.replace("heap_probe", "heap_sizes", 1))

    def decided(outcome, detail):
        return Job(dataclasses.replace(job.row, result=Result(outcome, detail)), heap)

    if sizes_problem(heap, build):
        return decided(Outcome.UNSUPPORTED, sizes_problem(heap, build))
    problem = probe_problem(program, build, heap if heap.probes else None)
    if problem:
        return decided(*problem)
    return dataclasses.replace(job, command=[*job.command[:-1], program], sizes=True)


def reuse_job(job):
    """The job with heap_reuse, which the probe's preset makes beside it, in
    the probe's place, checked as the probe is; a row decided without a run
    stays as it is."""
    if job.command is None:
        return job
    build, heap = BUILDS[job.row.build], job.heap
    if heap.tag_mask(build.name):
        # A tagged heap gives a freed block back under a new tag: by its
        # address heap_reuse would count it a fresh one.
        why = "its tags lie in the address bits by which heap_reuse knows a block given back"
        return Job(dataclasses.replace(job.row, result=Result(Outcome.UNSUPPORTED, why)), heap)
    folder, name = os.path.split(job.command[-1])
    program = os.path.join(folder, name.replace("heap_probe", "heap_reuse", 1))
    problem = probe_problem(program, build, heap if heap.probes else None)
    if problem:
        return Job(dataclasses.replace(job.row, result=Result(*problem)), heap)
    return dataclasses.replace(job, command=[*job.command[:-1], program], reuse=True)


def with_sizes(jobs):
    """The rows' jobs, and heap_sizes's job beside each row that runs the
    probe, for the held column, by the row's place. A heap_sizes that the
    check of every probe refuses decides its row, as it decides the row
    under --sizes, so that the row says why rather than show a figure of
    another build's program, or none; one not built, or whose lines cannot
    be read under the heap, leaves the cell empty."""
    rows, held = list(jobs), {}
    for i, job in enumerate(jobs):
        sized = sizes_job(job)
        if sized.command and beyond_map_limit(sized):
            continue  # the kernel would stop it before its last line
        if sized.command:
            held[i] = sized
        elif job.command and sized.row.outcome not in (Outcome.NOT_BUILT, Outcome.UNSUPPORTED):
            rows[i] = sized
    return rows, held


def windows_job(build, command, heap):
    """The job of a heap's row under Wine, whose heap is the C run-time's."""
    row = Row(build.name, heap.name, library="msvcrt.dll", options=heap.options(build.name))
    return Job(row, heap, command, wine=True)


def preloadable(library, work):
    """The loader splits LD_PRELOAD at spaces and colons: a path that holds
    either is preloaded through a link of a plain name."""
    if not re.search(r"[\s:]", library):
        return library
    link = os.path.join(work, "heap.so")
    if re.search(r"[\s:]", link):
        return None
    os.symlink(library, link)
    return link


def run_row(session, job, wine, runs, limit):
    """The row as it came out: its Result decided from its runs'. A run
    without numbers decides the row; otherwise the first run that is not
    plainly ok does, and every run's numbers are kept."""
    if job.command is None:
        return job.row
    try:
        env = wine.ready(session) if job.wine else job.env
        start = time.monotonic()  # the row's own time, not the prefix's making
        result = results_of(session, job, env, runs, limit)
        return dataclasses.replace(job.row, result=result, seconds=round(time.monotonic() - start, 2))
    except WineFailure as e:
        return dataclasses.replace(job.row, result=Result(Outcome.CANNOT_RUN, str(e)))
    finally:
        if job.wine:
            wine.row_ended(session)


def results_of(session, job, env, runs, limit):
    """The row's Result over its runs, each in a folder of its own: the first
    that is not ok gives its outcome, and one that gave no numbers, or was
    killed after its report, is the last."""
    results = []
    for i in range(runs):
        work = session.folder()
        try:
            result = run_once(session, job, env, work, limit)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if not result.runs:
            which = f"run {i + 1} of {runs}" if runs > 1 else None
            return Result(result.outcome, joined(which, map_note(job, result)))
        results.append(result)
        if result.outcome is Outcome.KILLED_AFTER:
            break
    first = next((r for r in results if r.outcome is not Outcome.OK), results[0])
    return Result(first.outcome, first.detail, tuple(run for r in results for run in r.runs))


# The blocks a run holds at its end, as it frees none: the probe's polls and
# report; heap_sizes's one-byte blocks, then 16 and 8 more of each small
# request and 4 and at most 16 more of each power of two's three
# (src/sizes.h: 16 where the heap scattered a small request's blocks, as
# Electric Fence's does a few).
PROBE_BLOCKS = 100_008
SIZES_BLOCKS = 100_000 + 256 * (16 + 8) + 8 * 3 * (4 + 16)


def maps_needed(job):
    """The memory mappings the job's run takes at its end: none counted for a
    heap that does not map pages a block."""
    return job.heap.maps_per_block * (SIZES_BLOCKS if job.sizes else REUSE_BLOCKS if job.reuse else PROBE_BLOCKS)


def beyond_map_limit(job):
    limit = max_map_count()
    return limit is not None and limit < maps_needed(job)


def map_note(job, result):
    """A heap that maps pages by the hundred thousand is stopped by the
    kernel's limit on mappings; the row says so."""
    if not job.heap.maps_per_block or result.outcome is not Outcome.KILLED_BEFORE or not beyond_map_limit(job):
        return result.detail
    need = maps_needed(job)
    return sentences(result.detail, f"vm.max_map_count is {max_map_count():,}, and the run needs about {need:,} "
                                    f"mappings: sysctl -w vm.max_map_count={need} raises it, as root, until the "
                                    "next boot")


def max_map_count():
    """The kernel's limit on a process's mappings, or None where it cannot be read."""
    try:
        with open("/proc/sys/vm/max_map_count") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def run_once(session, job, env, work, limit):
    """One run in the folder work, and its Result."""
    cwd = os.path.join(work, "run")
    os.mkdir(cwd)
    command = list(job.command)
    env = dict(env) if job.wine else run_env(work, env)
    if job.wine and job.heap.global_flag:
        # The flag is set for this name alone, so the system row keeps Wine's plain heap.
        command[-1] = shutil.copy(command[-1], os.path.join(work, image(job.heap)))
    if "LD_PRELOAD" in env:
        env["LD_PRELOAD"] = preloadable(env["LD_PRELOAD"], work)
        if env["LD_PRELOAD"] is None:
            return Result(Outcome.REFUSED, f"{job.row.library} cannot be preloaded: its path and TMPDIR "
                                           "both hold a space or colon")
    kept = SIZES_LIMIT if job.sizes else REUSE_LIMIT if job.reuse else REPORT_LIMIT
    try:
        status, out, err, overflow = capture(session, command, cwd, env, limit, kept, MEMORY_BOUND)
    except OSError as e:
        return Result(Outcome.CANNOT_RUN, f"{command[0]}: {e.strerror}")
    except OverMemory as e:
        return Result(Outcome.OVER_MEMORY, f"ended after {e.seconds:.1f} s holding {e.resident / 2**30:.1f} GiB; "
                                           f"a run may hold {MEMORY_BOUND >> 30} GiB")
    if session.stopping:
        raise Stopped()  # the run was ended by the tool, not by its heap
    if job.sizes:
        return judge_sizes(status, out, err, overflow, limit, BUILDS[job.row.build], job.heap)
    if job.reuse:
        return judge_reuse(status, out, err, overflow, limit, BUILDS[job.row.build], job.heap)
    return judge(status, out, err, overflow, limit, BUILDS[job.row.build], job.heap)


def expected_seconds(job):
    """What a run of the job's kind was measured to take on a machine like
    this one: under qemu, MemorySanitizer fills 2.4 GB of shadow (15 s) and
    the other sanitizers' probes take about 3 s; valgrind's tools take 7 s
    on the 32-bit builds and 1.5 s on the 64-bit ones; Wine starts in 5 s;
    a heap that maps every block takes 2 s, a preloaded one under qemu 1 s."""
    if job.command is None:
        return 0
    if job.wine:
        return 5
    build, heap = BUILDS[job.row.build], job.heap
    if heap.launcher:
        return 7 if build.elf[0] == ELF32 else 1.5
    if heap.probes and build.launcher:
        return 15 if heap.name == "msan" else 3
    if heap.maps_per_block:
        return 2
    return 1 if build.launcher else 0.5


def order_of_start(jobs, took):
    """The longest runs first, so that none of them is the last begun: a full
    run then takes little more than its slowest row. What a row took last
    time here (took, from last_times) knows this machine; the estimates
    serve the rows never run on it."""
    def seconds(job):
        return 0 if job.command is None else took.get((job.command[-1], job.row.heap), expected_seconds(job))
    return sorted(range(len(jobs)), key=lambda i: -seconds(jobs[i]))


# A row's time is some 25 bytes and a probe's path a line: every build's
# rows under every heap keep under 100 KiB.
TIMES_LIMIT = 256 * 1024


def times_path():
    """What one run of each row took last time, kept beside the Wine prefix."""
    return os.path.join(cache_home(), "heap-probe", "seconds.json")


def last_times():
    """(probe, heap) -> the seconds one run of that row took last time here;
    none when nothing is kept, or what is kept is not as keep_times writes
    it: then the estimates order the run. Only a regular file is read, of
    TIMES_LIMIT bytes at most, so that a kept file made a FIFO, a device or
    a giant never holds up a run, and the next keep replaces it."""
    try:
        kept = json.loads(read_bounded(times_path(), TIMES_LIMIT, "kept times", files_only=True))
        times = {(probe, heap): s for probe, heaps in kept.items() for heap, s in heaps.items()}
        if all(type(s) in (int, float) and 0 <= float(s) < math.inf for s in times.values()):
            return {key: float(s) for key, s in times.items()}
    except (BadInput, ValueError, AttributeError, OverflowError, RecursionError):
        pass
    return {}


def keep_times(jobs, rows, runs):
    """Adds what one run of each row took to what is kept, by the probe the
    row ran, so that a probe made for a test and gone since is forgotten. A
    cache that cannot be written costs the next run its order, never this
    run its table."""
    kept = {}
    for (probe, heap), seconds in last_times().items():
        if os.path.exists(probe):
            kept.setdefault(probe, {})[heap] = seconds
    for job, row in zip(jobs, rows):
        if row.seconds is not None:
            kept.setdefault(job.command[-1], {})[row.heap] = round(row.seconds / runs, 2)
    path = times_path()
    partial = f"{path}.{os.getpid()}"
    try:
        cache_folder(os.path.dirname(path))
        with open(partial, "w") as f:
            json.dump(kept, f, indent=1, sort_keys=True)
        os.replace(partial, path)
    except OSError:
        try:
            os.remove(partial)
        except OSError:
            pass  # never made


def package_versions(paths):
    """path -> the version of the Debian package that holds it, for the paths
    some package holds: two dpkg-query calls in all."""
    names = {}
    for path in paths:
        real = os.path.realpath(path)
        # dpkg knows Debian 12's libraries by /lib, which is a link to /usr/lib.
        for name in (path, real, re.sub(r"^/usr/(lib|bin|sbin)/", r"/\1/", real)):
            names.setdefault(name, path)
    if not names:
        return {}
    try:
        owners = dpkg_query("-S", *names)
        package = {}
        for line in owners.splitlines():
            packages, _, name = line.partition(": ")
            if name in names and not line.startswith("diversion "):
                package.setdefault(names[name], packages.split(", ")[0])
        if not package:
            return {}
        listing = dpkg_query("-W", "-f", "${binary:Package} ${Version}\n", *sorted(set(package.values())))
    except (OSError, subprocess.TimeoutExpired):
        return {}
    version = dict(line.split(" ", 1) for line in listing.splitlines() if " " in line)
    found = {}
    for path, pkg in package.items():
        v = version.get(pkg) or version.get(pkg.split(":")[0])
        if v:
            found[path] = v
    return found


def dpkg_query(*args):
    """dpkg-query's answer, decoded as the file names it holds are, so that a
    path in any locale's encoding matches the one asked about."""
    program = find_program("dpkg-query")
    if program is None:
        return ""
    out = subprocess.run([program, *args], capture_output=True, timeout=60, stdin=subprocess.DEVNULL).stdout
    return os.fsdecode(out)
