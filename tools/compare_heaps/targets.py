"""Where the charts go: each chart's target, checked before the runs;
matplotlib, loaded in the run's folder; and each picture drawn whole, then
put in place: a file replaced once it is whole, a FIFO or a device written
as it is, with a deadline for its reader."""

import dataclasses
import errno
import io
import os
import stat
import time

from . import charts
from .inputs import READER_WAIT
from .state import PROGRESS, Failure, Usage, absolute, remove_partial
from .text import OutputLost, signals_held, write_all
from .wine import cache_folder, cache_home


@dataclasses.dataclass(frozen=True)
class Chart:
    """A chart asked for: where it goes and how it is drawn."""
    option: str
    name: str  # as given
    path: str  # a link followed to its file; a FIFO or a device by the path given
    form: str  # "svg" or "png", by the name given: a link may lead to a file named otherwise, or a device
    select: object  # what it draws of the rows, or ChartFailure; needs no matplotlib
    draw: object


def chart_target(option, path, select, draw):
    """Where the chart goes, a link followed to its file; known before the
    runs, which take a while. A FIFO or a device is opened by the path
    given, as a link to one in /proc (/dev/stderr) leads to no name."""
    form = os.path.splitext(path)[1].lower()[1:]
    if form not in ("svg", "png"):
        raise Usage(f"{option} {path!r}: the file must end in .svg or .png")
    given = absolute(path, option)
    try:
        mode = os.stat(given).st_mode
    except FileNotFoundError:  # a new file, or a link to one
        mode = None
    except OSError as e:  # a loop of links, a folder that cannot be searched
        raise Failure(f"{option} {path!r}: {e.strerror}")
    if mode is not None and stat.S_ISDIR(mode):
        raise Failure(f"{option} {path!r}: is a directory")
    # A file is made beside its target, in a folder that must be writable; a
    # FIFO or a device is written as it is, whoever owns its folder (/dev).
    in_place = mode is not None and not stat.S_ISREG(mode)
    target = given if in_place else os.path.realpath(given)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise Failure(f"{option} {path!r}: no folder {folder!r}")
    if not (in_place or os.access(folder, os.W_OK)) or (mode is not None and not os.access(target, os.W_OK)):
        raise Failure(f"{option} {path!r}: not writable")
    return Chart(option, path, target, form, select, draw)


def draw_charts(plt, wanted, rows):
    """Each chart drawn whole, then written where its path leads."""
    for chart in wanted:
        picture = io.BytesIO()
        chart.draw(plt, rows, picture, chart.form)
        try:
            mode = os.stat(chart.path).st_mode
        except FileNotFoundError:
            mode = None
        except OSError as e:
            raise Failure(f"{chart.option} {chart.name!r}: {e.strerror}")
        if mode is None or stat.S_ISREG(mode):
            replace_file(chart, picture.getbuffer())
        else:
            write_in_place(chart, picture.getbuffer(), stat.S_ISFIFO(mode))


def replace_file(chart, data):
    """A file goes to one beside it that takes its name when whole, so that
    a stopped or failed run leaves no half of one."""
    partial = os.path.join(os.path.dirname(chart.path), f".{os.path.basename(chart.path)}.part")
    PROGRESS.charts.append(partial)
    try:
        with open(partial, "wb") as f:
            f.write(data)
        os.replace(partial, chart.path)
    except OSError as e:
        raise Failure(f"{chart.option} {chart.name!r}: {e.strerror}")
    finally:
        remove_partial(partial)
        PROGRESS.charts.remove(partial)


def write_in_place(chart, data, fifo):
    """A FIFO or a device takes the chart as it is: it is opened and written,
    never replaced. A FIFO's reader may come a while after; one that does not
    come, or stops reading, ends the tool after READER_WAIT seconds rather
    than holding it for good."""
    deadline = time.monotonic() + READER_WAIT
    while True:
        try:
            fd = os.open(chart.path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            break
        except OSError as e:
            if not (fifo and e.errno == errno.ENXIO):  # ENXIO: the FIFO has no reader yet
                raise Failure(f"{chart.option} {chart.name!r}: {e.strerror}")
            if time.monotonic() > deadline:
                raise Failure(f"{chart.option} {chart.name!r}: a FIFO that nothing opened to read "
                              f"within {READER_WAIT} s")
            time.sleep(0.05)
    try:
        if not write_all(fd, data, time.monotonic() + READER_WAIT):
            raise Failure(f"{chart.option} {chart.name!r}: its reader did not take the chart within {READER_WAIT} s")
    except OutputLost as lost:
        raise Failure(f"{chart.option} {chart.name!r}: {lost.args[0].strerror}")
    finally:
        os.close(fd)


def pyplot():
    """matplotlib, loaded with the signals held: a signal raised inside the
    import machinery is taken for a failed import, and can leave a module's
    lock taken. A signal that came meanwhile is taken after. It loads in the
    run's folder, as a matplotlibrc in the current directory would set the
    charts' colours and fonts, or a backend that cannot write them."""
    with signals_held():
        here = os.open(".", os.O_PATH | os.O_DIRECTORY)  # even where it cannot be read, or is gone
        try:
            os.chdir(PROGRESS.session.tmp)
            return charts.import_pyplot()
        finally:
            os.fchdir(here)
            os.close(here)


def chart_cache(session):
    """matplotlib's folder: the tool's own, beside the Wine prefix, or the
    run's where that cannot be made or written, as matplotlib would say so
    and make one of its own that nobody removes. The tool's own is used
    while it holds matplotlib's font lists alone: a FIFO in a list's place
    would hold matplotlib's import, and the signals with it, for ever, a
    list that cannot be read would fail every chart, and a matplotlibrc
    there would change what they draw."""
    folder = os.path.join(cache_home(), "heap-probe", "matplotlib")
    try:
        cache_folder(folder)
        usable = os.access(folder, os.W_OK | os.X_OK) and \
            all(font_list(os.path.join(folder, name)) for name in os.listdir(folder))
    except OSError:
        usable = False
    return folder if usable else os.path.join(session.tmp, "matplotlib")


def font_list(path):
    """Whether path is one of matplotlib's font lists as it writes them: a
    regular file, named fontlist-*.json, that can be read and replaced."""
    name = os.path.basename(path)
    return name.startswith("fontlist-") and name.endswith(".json") and stat.S_ISREG(os.lstat(path).st_mode) \
        and os.access(path, os.R_OK | os.W_OK)
