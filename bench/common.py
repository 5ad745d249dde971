"""What the benchmark scripts share: the synthetic scenes of demo/ on the import path,
and one measurement of a call (wall and CPU seconds, peak memory of the call)."""

from __future__ import annotations

import ctypes
import os
import pathlib
import resource
import sys
import time
from typing import Any, NamedTuple

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "demo"))

_libc = ctypes.CDLL("libc.so.6")


def usable_cpus():
    """The CPUs this process may run on (a caller's `taskset` narrows them), ascending."""
    return sorted(os.sched_getaffinity(0))


class Measurement(NamedTuple):
    result: Any
    wall: float       # seconds
    cpu: float        # user + system seconds of the process
    peak_mib: float   # peak resident memory of the call above the level before it


def _status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def measure(fn) -> Measurement:
    """Runs fn(). The kernel's resident high-water mark is reset first (clear_refs), after
    freed heap has been handed back, so the peak is the call's own even when an earlier
    call left memory behind."""
    _libc.malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    base = _status_mib("VmRSS")
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    out = fn()
    wall = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return Measurement(out, wall, cpu, _status_mib("VmHWM") - base)
