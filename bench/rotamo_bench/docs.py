# SPDX-License-Identifier: MIT
"""The generated sections of the project's documents: each stands between two
marker lines, and only a tool run asked to (--docs) rewrites it."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENTS = ("README.md", os.path.join("docs", "benchmarks.md"))


def markers(name):
    return (f"<!-- {name} results: begin (written by {name.split()[0]}; do not edit) -->",
            f"<!-- {name} results: end -->")


def rewrite(name, section):
    """Replaces what stands between the marker lines of `name`, in whichever
    of the documents holds them; returns that document's path. `section` is
    the text, or a function of the document's folder that gives it (for
    links relative to the document)."""
    begin, end = markers(name)
    for doc in DOCUMENTS:
        path = os.path.join(ROOT, doc)
        with open(path) as f:
            text = f.read()
        if begin in text and end in text:
            if callable(section):
                section = section(os.path.dirname(path))
            head, rest = text.split(begin, 1)
            _, tail = rest.split(end, 1)
            with open(path, "w") as f:
                f.write(head + begin + "\n\n" + section + "\n" + end + tail)
            return path
    raise SystemExit(f"no document holds the marker lines {begin!r} and {end!r}")
