# SPDX-License-Identifier: MIT
"""The task sets as the bench tools know them, each declared once: rotamo's
own (each thread's period, and the thread a series of instants belongs
to), and a set of the user's (TaskSet), made once from the options and
handed down to what runs it, analyses it and stores it."""

from dataclasses import dataclass

from . import analysis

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


@dataclass(frozen=True)
class TaskSet:
    """A task set of the user's: its tasks (analysis.Task, in µs) in the
    order given, task 0 first, and the policy it runs and is analysed
    under (one of analysis.POLICIES)."""
    tasks: tuple
    policy: str = "rm"

    def __post_init__(self):
        object.__setattr__(self, "tasks", tuple(self.tasks))
        if self.policy not in analysis.POLICIES:
            raise ValueError(f"no policy {self.policy!r}")

    def __iter__(self):
        return iter(self.tasks)

    def argv(self):
        """The tasks as bench/taskrun takes them: C,T, or C,T,D where D < T."""
        return [f"{x.c},{x.t}" + (f",{x.d}" if x.d != x.t else "") for x in self.tasks]

    def words(self):
        """The set in words: "the task set C,T[,D] = 2000,10000,3000, 3000,15000 µs"."""
        return "the task set C,T[,D] = " + ", ".join(self.argv()) + " µs"

    def stored(self):
        """One object a task, as schedule.json and sweep.json store them."""
        return [{"task": i, "C_us": x.c, "T_us": x.t, "D_us": x.d}
                for i, x in enumerate(self.tasks)]

    def scaled(self, factor):
        """The set with every C multiplied by `factor`, rounded to whole µs."""
        return TaskSet([analysis.Task(round(x.c * factor), x.t, x.j, x.d) for x in self.tasks],
                       self.policy)

    def hyperperiod_us(self):
        return analysis.hyperperiod(self.tasks)
