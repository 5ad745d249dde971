"""Calls under an address-space limit (RLIMIT_AS, as `prlimit --as` and `ulimit -v` set it).

Each run is a process of its own: it imports NumPy and morva, prepares its input, reads its
own size (VmSize), sets the limit to that size plus a margin, then makes the call from the
main thread or from fresh Python threads started under the limit, and prints how each call
ended: a digest of its result (the same as an unlimited run's, for the calls that are
repeatable), or the name of the exception it raised. A run that ends the process (a signal,
glibc's "cannot allocate memory for thread-local data: ABORT", the OpenMP runtime's exit) or
hangs is a fault, unless it ended in a fresh thread's first call into the module, which
each fresh thread makes first, cheaply, between two marks (a known limit: memory already
gone at a thread's first call). With tests/cpp/fail_nth_malloc.so preloaded and
MORVA_MALLOC_REPORT set, every allocation that fails writes its call chain to standard
error, which names the allocation behind an end.

Run as a script, it sweeps every module (margins from 0 to a little above what an
unlimited call takes, with OMP_NUM_THREADS=1 and the default) and prints the counts:

    PYTHONSAFEPATH=1 .venv/bin/python tests/address_space.py [case ...] [--repeat R] [--jobs J]

tests/test_out_of_memory.py runs a few of these sweeps.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time

# argv: case (with " beside": another thread allocates and frees NumPy arrays all the
# while), callers ("1": the main thread; "3": three fresh threads at once; "3/1": three
# fresh threads one after another), margin in MiB (or "measure": print the extra address
# space an unlimited call takes, and its outcome). Prints "outcomes: ..." on standard
# error.
CHILD = textwrap.dedent(
    """
    import _thread, hashlib, os, resource, sys, time
    import numpy as np
    from morva import features, quorrin, subsampling, tarnel, velmask

    case, callers, margin = sys.argv[1], sys.argv[2], sys.argv[3]
    # "3": three fresh threads at once; "3/1": three, one after another
    in_turn = callers.endswith("/1")
    callers = int(callers.split("/")[0])
    beside = case.endswith(" beside")  # another thread allocates all the while
    case = case.removesuffix(" beside")
    n = {"tarnel": 40_000, "quorrin normals": 40_000, "subsampling": 400_000}.get(case, 100_000)
    rng = np.random.default_rng(0)
    xy = rng.random((n, 2)) * np.sqrt(n / 2000.0)  # about 2.2 cm apart
    pts = np.c_[xy, 0.3 * xy[:, 0] + 0.2 * xy[:, 1] + rng.normal(0, 0.005, n)].astype(np.float32)
    normal = np.float32([-0.3, -0.2, 1.0]) / np.float32(np.sqrt(1.13))
    normals = np.tile(normal, (n, 1))
    blocks = (np.floor(xy[:, 0] / 0.5) * 1000 + np.floor(xy[:, 1] / 0.5)).astype(np.int32)

    def digest(*arrays):
        h = hashlib.sha256()
        for a in arrays:
            h.update(np.ascontiguousarray(a).tobytes())
        return h.hexdigest()[:12]

    def call():
        if case == "tarnel":  # six chunks; the seeds are random: the size only
            labels, _ = tarnel.segment_planar_regions(
                pts, chunking={"target_points_per_chunk": n // 6})
            return str(len(labels))
        if case == "SeededGrower":
            region, _ = tarnel.SeededGrower(pts, normals, "use_provided").grow(0)
            return digest(region)
        if case == "estimate_parameters":
            epsilon, tau, alpha, _ = tarnel.estimate_parameters(pts, sample_size=5000, seed=1)
            return digest(np.float64([epsilon, tau, alpha]))
        if case == "quorrin":
            labels, _ = quorrin.segment_planes(
                pts, normals, "use_provided",
                {"seed": 1, "max_iterations_per_plane": 100, "min_points": n // 4})
            return digest(labels)
        if case == "quorrin normals":
            labels, _ = quorrin.segment_planes(
                pts, params={"seed": 1, "max_iterations_per_plane": 100, "min_points": n // 4})
            return digest(labels)
        if case == "velmask":
            merged, _ = velmask.merge_planar_regions(pts, blocks)
            return digest(merged)
        if case == "features":
            vh = features.compute_voxel_hash(pts, 20.0)
            near = features.get_neighbor_inds_radius(0.05, pts[0], 0.05, vh, pts)
            values, normals_ = features.compute_pcd_features(0.05, 0.05, pts, vh)
            return digest(near, values, normals_)
        if case == "subsampling":
            return digest(subsampling.spatial_subsample_mask(pts, 0.01))
        raise KeyError(case)

    outcomes = []

    def run():
        try:
            outcomes.append(call())
        except BaseException as e:
            outcomes.append(type(e).__name__)

    # A fresh thread's first call into a module can end the process when memory is already
    # gone (the binding library's per-thread storage and call records, then the thread's
    # exception state: a known limit). So each fresh thread first makes a cheap call into
    # the case's module, between two marks on standard error that tell an end there from
    # an end anywhere else; threads started at once wait until all have made it (for two
    # seconds at most), so that no end in a call is taken for one in another thread's first
    # call. The marks are made before the limit: writing them allocates nothing.
    module = {"quorrin": quorrin, "quorrin normals": quorrin, "velmask": velmask,
              "features": features}.get(case, tarnel)
    empty = np.zeros((0, 3), np.float32)
    marks = [(b"caller %d: first call\\n" % i, b"caller %d: first call made\\n" % i)
             for i in range(callers)]

    first_calls_made = [0] * callers
    started_box = [callers]  # the threads that did start, once the main thread knows

    def first_call(i):
        os.write(2, marks[i][0])
        try:
            if case == "subsampling":
                subsampling.spatial_subsample_mask(empty, 1.0)
            else:
                module.Progress()
        except MemoryError:
            pass
        os.write(2, marks[i][1])
        first_calls_made[i] = 1

    def wait_for_first_calls():
        since = time.monotonic()
        while sum(first_calls_made) < started_box[0] and time.monotonic() - since < 2.0:
            time.sleep(0.001)

    def vm(key):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) * 1024

    size = vm("VmSize")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the stage lines
    if margin != "measure":
        limit = size + int(float(margin) * 2**20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    if beside:
        stop = [False]
        def allocate():
            while not stop[0]:
                try:
                    np.ones(2**20)  # 8 MiB, taken and given back
                except MemoryError:
                    pass
        try:
            _thread.start_new_thread(allocate, ())
        except RuntimeError:  # no room for that thread: nothing to measure
            os.write(2, ("outcomes: " + " ".join(["no-thread"] * callers) + "\\n").encode())
            sys.exit(0)
    if callers == 1:
        run()
    elif in_turn:
        for i in range(callers):
            done = [False]
            def one(i=i):
                try:
                    first_call(i)
                    run()
                finally:
                    done[0] = True
            try:
                _thread.start_new_thread(one, ())
            except RuntimeError:
                outcomes.append("no-thread")
                continue
            quiet_since = time.monotonic()
            while not done[0] and (_thread._count() > (1 if beside else 0)
                                   or time.monotonic() - quiet_since < 2.0):
                time.sleep(0.002)
            if not done[0]:
                outcomes.append("no-thread")
    else:
        # Fresh threads, started without threading: its start() waits for the new thread
        # to report, forever when that thread cannot allocate its own Python objects.
        finished = [0] * callers
        def caller(i):
            try:
                first_call(i)
                wait_for_first_calls()
                run()
            finally:
                finished[i] = 1
        started = 0
        for i in range(callers):
            try:
                _thread.start_new_thread(caller, (i,))
                started += 1
            except RuntimeError:
                pass  # no room for the thread itself
        started_box[0] = started
        # Every started thread counts itself in _count() before it runs anything; one that
        # fails before its call ends uncounted, unfinished, after at most a moment.
        quiet_since = time.monotonic()
        while sum(finished) < started and time.monotonic() - quiet_since < 2.0:
            time.sleep(0.002)
            if _thread._count() > (1 if beside else 0):
                quiet_since = time.monotonic()
        while _thread._count() > (1 if beside else 0):
            time.sleep(0.002)
        # threads that could not be started, or could not begin to run, left no outcome
        outcomes += ["no-thread"] * (callers - len(outcomes))
    if beside:
        stop[0] = True
    if margin == "measure":
        os.write(2, ("extra: %d\\n" % (vm("VmPeak") - size)).encode())
    os.write(2, ("outcomes: " + " ".join(outcomes) + "\\n").encode())
    """
)

CASES = ["tarnel", "SeededGrower", "estimate_parameters", "quorrin", "quorrin normals", "velmask",
         "features", "subsampling"]
# Outcomes that are no fault: an exception the call raises for lack of memory (RuntimeError:
# a thread that could not be started), or a Python thread that could not be started.
RAISED = {"MemoryError", "RuntimeError", "no-thread"}


def clean_env(omp, extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OMP_STACKSIZE", "GOMP_STACKSIZE", "LD_PRELOAD")}
    env["PYTHONSAFEPATH"] = "1"
    if omp is not None:
        env["OMP_NUM_THREADS"] = omp
    env.update(extra or {})
    return env


def run_child(case, callers, margin, omp, index=0, extra_env=None, timeout=240):
    """(status, outcomes, stderr): status is the exit status, -signal, or "hang". The run is
    kept to three CPUs, taken in turn from those this process may use, as on a machine of
    three cores (the allocator's arenas and the default thread counts follow them)."""
    cpus = sorted(os.sched_getaffinity(0))
    mine = {cpus[(3 * index + k) % len(cpus)] for k in range(min(3, len(cpus)))}
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, case, str(callers), str(margin)],
                             capture_output=True, text=True, env=clean_env(omp, extra_env),
                             timeout=timeout, preexec_fn=lambda: os.sched_setaffinity(0, mine))
    except subprocess.TimeoutExpired:
        return "hang", [], ""
    lines = [l for l in run.stderr.splitlines() if l.startswith("outcomes:")]
    outcomes = lines[-1].split()[1:] if lines else []
    return run.returncode, outcomes, run.stderr


def measure(case, callers, omp):
    """(extra MiB an unlimited call takes beyond the process's size, its outcomes)."""
    status, outcomes, err = run_child(case, callers, "measure", omp)
    if status != 0:
        raise RuntimeError(f"{case}: the unlimited run failed:\n{err[-2000:]}")
    extra = next(int(l.split()[1]) for l in err.splitlines() if l.startswith("extra:"))
    return extra / 2**20, outcomes


def margins_for(extra, runs):
    """`runs` margins in MiB from 0 to a little above `extra` (what an unlimited call takes
    beyond the process's size, measured on this machine), closer together at the low end.
    Calls on fresh threads need far less than their unlimited peak (which counts the
    address space that each new thread's stack and allocator arena reserve), so the low end
    holds where threads and calls begin to fail; a call under a limit can need a little more
    than its unlimited peak (the allocator places blocks otherwise), so the top, 1.3 times
    the peak and 8 MiB, is sure to fit, whatever the machine's cores."""
    top = extra * 1.3 + 8
    return [round(top * (k / (runs - 1)) ** 2, 2) for k in range(runs)]


def sweep(case, callers, margins, omp, jobs=None, extra_env=None):
    """[(margin, status, outcomes, stderr)] for every margin, run in parallel: by default
    one run per CPU this process may use."""
    jobs = jobs or len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(
            lambda im: (im[1], *run_child(case, callers, im[1], omp, im[0], extra_env)),
            enumerate(margins)))


def ended_in_a_first_call(stderr):
    """Whether a run that ended the process ended in a fresh thread's first call into the
    module (a known limit: see the child's first_call), rather than anywhere else."""
    lines = stderr.splitlines()
    began = {l.split(":")[0] for l in lines if l.endswith(": first call")}
    made = {l.split(":")[0] for l in lines if l.endswith(": first call made")}
    return bool(began - made)


def last_failed_allocation(stderr):
    """The libraries of the call chain of the last allocation that failed (preloaded
    fail_nth_malloc.so with MORVA_MALLOC_REPORT set), innermost first."""
    blocks = stderr.split("morva_fail_nth_malloc: out of memory, called from:")
    if len(blocks) < 2:
        return []
    chain = []
    for line in blocks[-1].strip().splitlines():
        if not line.startswith("/"):
            break
        lib = line.split("(", 1)[0].rsplit("/", 1)[-1]
        symbol = line.split("(", 1)[1].split(")", 1)[0] if "(" in line else ""
        if "fail_nth_malloc" not in lib:
            chain.append(f"{lib}({symbol})" if symbol and not symbol.startswith("+") else lib)
    return chain


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("cases", nargs="*", help=f"default: all of {CASES}; a case followed by "
                    '" beside" has another thread allocate all the while')
    ap.add_argument("--callers", nargs="*", default=["1", "3"],
                    help='"1": the main thread; "3": three fresh threads at once; "3/1": three '
                         "fresh threads one after another")
    ap.add_argument("--repeat", type=int, default=1, help="runs per margin")
    ap.add_argument("--runs", type=int, default=40, help="margins per sweep")
    ap.add_argument("--top", type=float, default=None,
                    help="the largest margin in MiB (default: 1.3 times what an unlimited call "
                         "takes, and 8 MiB)")
    ap.add_argument("--omp", nargs="*", default=["1", "default"],
                    help="OMP_NUM_THREADS values to sweep with (default: the runtime's own)")
    ap.add_argument("--jobs", type=int, default=None)
    ap.add_argument("--report", metavar="LIB",
                    help="preload this build of fail_nth_malloc.so to name the failed "
                         "allocation behind every end")
    args = ap.parse_args()
    extra_env = {"LD_PRELOAD": args.report, "MORVA_MALLOC_REPORT": "1"} if args.report else None
    total = collections.Counter()
    for case in args.cases or CASES:
        for callers in args.callers:
            for omp in [None if o == "default" else o for o in args.omp]:
                t0 = time.monotonic()
                extra, reference = measure(case, callers, omp)
                margins = (margins_for((args.top - 8) / 1.3, args.runs) if args.top else
                           margins_for(extra, args.runs)) * args.repeat
                top = margins[-1]
                runs = sweep(case, callers, margins, omp, args.jobs, extra_env)
                kinds = collections.Counter()
                ends = []
                for margin, status, outcomes, err in runs:
                    if status != 0 and ended_in_a_first_call(err):
                        kinds["ended in a fresh thread's first call"] += 1
                        continue
                    if status != 0:
                        kinds["ended"] += 1
                        ends.append((margin, status, err))
                        continue
                    for o in outcomes:
                        kinds[o if o in RAISED else
                              "same result" if o in reference else "OTHER RESULT"] += 1
                total.update(kinds)
                label = f"OMP_NUM_THREADS={omp}" if omp else "default threads"
                who = ("the main thread" if callers == "1" else
                       f"{callers[:-2]} fresh threads in turn" if callers.endswith("/1") else
                       f"{callers} fresh threads at once")
                print(f"{case}, {who}, {label}: {len(runs)} runs, "
                      f"margins 0 to {top:.0f} MiB (an unlimited call takes {extra:.0f} MiB), "
                      f"{time.monotonic() - t0:.0f} s: "
                      + ", ".join(f"{v} {k}" for k, v in sorted(kinds.items())), flush=True)
                for margin, status, err in ends:
                    message = [l for l in err.splitlines()
                               if l and not l.startswith(("/", "morva_fail", "outcomes"))]
                    chain = last_failed_allocation(err)
                    print(f"    margin {margin}: {status}; {' | '.join(message[-2:])}"
                          + (f"; last failed allocation: {' < '.join(chain[:6])}" if chain else ""),
                          flush=True)
    print("in all:", ", ".join(f"{v} {k}" for k, v in sorted(total.items())))


if __name__ == "__main__":
    main()
