# SPDX-License-Identifier: MIT
"""rotamo's bench tools, as a package, in three steps:
  measure   run (bench/run) and schedule (bench/schedule), with the process
            driver (driver) and the contenders and levers (contenders);
  figures   computed from the samples once and stored with them: figures,
            the schedulability analysis (analysis), statistics (stats), the
            reading of a kernel trace into jobs (trace), the machine's checks
            (doctor);
  render    from stored figures alone: tables and charts (report), the
            trace in the Trace Event Format (trace_events).
bench/analyse (taskset) and bench/doctor are entry points of their own; docs
writes the documents' generated sections. The scripts in bench/ are thin."""
