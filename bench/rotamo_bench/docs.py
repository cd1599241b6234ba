# SPDX-License-Identifier: MIT
"""The generated sections of the project's documents: each stands between two
marker lines, and only a tool run asked to (--docs) rewrites it."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENTS = ("README.md", os.path.join("docs", "benchmarks.md"))


def markers(name):
    return (f"<!-- {name} results: begin (written by {name.split()[0]}; do not edit) -->",
            f"<!-- {name} results: end -->")


def holder(name):
    """The path of the document that holds the marker lines of `name`, or
    None."""
    begin, end = markers(name)
    for doc in DOCUMENTS:
        path = os.path.join(ROOT, doc)
        with open(path) as f:
            text = f.read()
        if begin in text and end in text:
            return path
    return None


def names(tool):
    """The names after `tool` that the documents hold marker lines of, e.g.
    the reference runs of bench/schedule."""
    found = []
    for doc in DOCUMENTS:
        with open(os.path.join(ROOT, doc)) as f:
            found += re.findall(rf"<!-- {re.escape(tool)} (\S+) results: begin", f.read())
    return sorted(set(found))


def rewrite(name, section):
    """Replaces what stands between the marker lines of `name`, in whichever
    of the documents holds them; returns that document's path. `section` is
    the text, or a function of the document's folder that gives it (for
    links relative to the document)."""
    begin, end = markers(name)
    path = holder(name)
    if path is None:
        raise SystemExit(f"no document holds the marker lines {begin!r} and {end!r}")
    if callable(section):
        section = section(os.path.dirname(path))
    with open(path) as f:
        head, rest = f.read().split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w") as f:
        f.write(head + begin + "\n\n" + section + "\n" + end + tail)
    return path
