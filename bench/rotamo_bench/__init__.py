# SPDX-License-Identifier: MIT
"""rotamo's bench tools, as a package in layers, each importing only below:
  base      the schedulability analysis and the margin (analysis), the task
            sets, rotamo's and the user's TaskSet (tasks), statistics
            (stats), the machine's checks (doctor), the one owner
            of every change to the machine (machine), the process
            driver and the levers pulled from outside (driver), a CPU's
            exclusive cpuset partition (cpuset), the documents' generated
            sections (docs);
  data      the command line's parser and checks (options), the programs
            and levers (contenders), a kernel trace read into jobs (trace),
            the stored files and their versions (results);
  figures   computed from the samples once and stored with them (figures);
  render    from stored figures alone: tables and charts (report), the
            trace in the Trace Event Format (trace_events);
  commands  bench/run (run), bench/schedule (schedule) and its --sweep
            (sweep), bench/analyse (analyse) and bench/doctor (checkup). The
            scripts in bench/ are thin."""
