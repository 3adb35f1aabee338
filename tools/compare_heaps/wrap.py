"""Text folded to a terminal's width, for both tables and the line of
progress: broken between words, a name also after its hyphens, and a word
too long for any line broken where no number is, so that every number on
the screen is one a heap gave, whole. Only a number wider than the whole
terminal goes past its edge."""

import re

# A number as the tables print it: a count, a figure to the hundredth, a
# negative gap, and a range of them, as a gap's -54144..57632 or a class's
# requests 16383-16385, which is one figure: broken at its dots or its
# hyphen, its halves would read as two others. A class's colon stays with
# its requests.
FIGURE = r"-?[0-9]+(?:[.,][0-9]+)*"
NUMBER = re.compile(rf"(?<![0-9]){FIGURE}(?:(?:\.\.|-){FIGURE})?:?")
MARKS = "-/+:;,=._"  # what a word is broken after, where it must be


def folded(text, width, first="", rest="", name=False):
    """The lines of a text within the width, or the whole line with none."""
    if width is None:
        return [first + text]
    return filled(words(text, name), width, first, rest)


def words(text, name=False):
    """A text's words as (glue, word), the glue being the spaces before it.
    A name's words end at its hyphens too, and join again with nothing
    between them; a hyphen that leads a word is a sign's."""
    return [(glue if i == 0 else "", piece) for glue, word in re.findall(r"(\s*)(\S+)", text)
            for i, piece in enumerate(re.findall(r"-*[^-]+-*|-+", word) if name else [word])]


def longest(text, name=False):
    """The width of the widest of a text's words."""
    return max((len(word) for _, word in words(text, name)), default=0)


def filled(pairs, width, first="", rest=""):
    """The (glue, word) pairs on lines within the width, each word after
    the one before where it fits with its glue. One too long for its line
    is split, and where a piece is too long for the indent, the indent
    gives way."""
    lines, line = [], None
    for glue, word in pairs:
        if line is not None and len(line) + len(glue) + len(word) <= width:
            line += glue + word
            continue
        if line is not None:
            lines.append(line)
        indent = first if line is None else rest
        while True:
            piece, word = split(word, width - len(indent), width)
            line = indent[:max(0, width - len(piece))] + piece
            if not word:
                break
            lines.append(line)
            indent = rest
    return lines + [first if line is None else line]


def split(word, room, width):
    """The word's first piece for a line with room for so many characters,
    and the rest: broken at the last space in reach, else, the indent
    giving way, before the next space where the width holds the piece; then
    so after a mark; then after a letter in reach. The indent gives way all
    but one column, as a piece at the left edge reads as a line of its own.
    A number is never broken, so that one wider than the width is a piece of
    its own."""
    if len(word) <= room:
        return word, ""
    width -= room < width
    inside = {i for m in NUMBER.finditer(word) for i in range(m.start() + 1, m.end())}
    # A name's digits after its underscore, as x86_64's, are its own.
    ends = [i for i in range(1, len(word)) if i not in inside and not (word[i - 1] == "_" and word[i].isdigit())]
    for breaks in ([i for i in ends if word[i] == " "], [i for i in ends if word[i - 1] in MARKS]):
        at = max((i for i in breaks if i <= room), default=None) or \
            min((i for i in breaks + [len(word)] if i > room), default=None)
        if at <= room or at <= width:
            return word[:at].rstrip(), word[at:].lstrip()
    at = max((i for i in ends if i <= width), default=None) or min(ends, default=len(word))
    return word[:at].rstrip(), word[at:].lstrip()

def listed(items, width, first="", rest="", glue="  "):
    """Items on lines within the width, glue between those on one line,
    each whole where a line can hold it."""
    if width is None:
        return [first + glue.join(items)]
    return filled([(glue if i else "", item) for i, item in enumerate(items)], width, first, rest)
