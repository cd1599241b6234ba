# SPDX-License-Identifier: MIT
"""rotamo's bench tools, as a package: the process driver (driver), statistics
(stats), the contenders and levers (contenders), the measuring of bench/run
(run) and of bench/schedule (schedule), the reading of a kernel trace
(trace), the rendering of tables and charts from stored results (report), and
the generated sections of the documents (docs). bench/run and bench/schedule
are thin entry points."""
