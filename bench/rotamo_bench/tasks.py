# SPDX-License-Identifier: MIT
"""rotamo's task set as the bench tools know it, declared once: each
thread's period, and the thread a series of instants belongs to."""

# Thread index -> period, as rotamo's task table has them.
PERIOD_US = {0: 300000, 1: 200000, 2: 100000}
PERIODS_NS = {i: us * 1000 for i, us in PERIOD_US.items()}


def thread_of_step(step_ns, periods_ns=PERIODS_NS):
    """The thread whose period a spacing of instants matches, within a tenth
    of that period; None where none does."""
    best = min(periods_ns, key=lambda i: abs(periods_ns[i] - step_ns))
    return best if abs(periods_ns[best] - step_ns) < periods_ns[best] / 10 else None


def period_words(period_ns):
    """A period as the tables and charts write it: "100 ms", "2.5 ms"."""
    return f"{period_ns / 1e6:g} ms"


def label(index, period_ns):
    """A periodic thread's name in trace.json and the charts."""
    return f"TH {index} ({period_words(period_ns)})"
