"""Allocation-failure injection over the public calls of every module.

Each scenario prepares its input, makes its call once (so that the calling thread's
per-thread state, the interpreter's and the modules', exists and the result is known),
then, for N = 1, 2, ..., forks a child in which the Nth allocation of the call fails
(tests/cpp/fail_nth_malloc.so, preloaded with glibc's malloc checking behind it) and
records how the child ended: a result (compared with the uninjected one), a raised
exception, or the end of the process (a signal, glibc's "cannot allocate memory for
thread-local data: ABORT", a detected double free, the OpenMP runtime's exit) together
with the call chain of the allocation that failed. The sweep of a scenario ends once the
call no longer reaches its Nth allocation.

Run as a script (after scripts/test.sh has built the native checks):

    PYTHONSAFEPATH=1 .venv/bin/python tests/injection.py [scenario ...] [--jobs J]

It prints, per scenario, how many allocations the call makes, how the runs ended, and
every run that ended the process with the owner of the failed allocation. The test suite
(tests/test_out_of_memory.py) sweeps a few scenarios with the same code.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve()
FAILED_MARK = "morva_fail_nth_malloc: this allocation failed, called from:"


# ---- the scenarios: inputs and one call each ------------------------------------------------

def patches(rng, n):
    """Three separated flat patches (a floor and two walls apart from it) of n points in
    all, with a little noise: any order of seeds grows the same three regions."""
    import numpy as np

    k = n // 3
    a = rng.random((k, 2))
    floor = np.c_[a * 1.2, rng.normal(0, 0.001, k)]
    b = rng.random((k, 2))
    wall = np.c_[b[:, 0] * 1.2, np.full(k, 2.0) + rng.normal(0, 0.001, k), b[:, 1] * 1.2]
    c = rng.random((n - 2 * k, 2))
    side = np.c_[np.full(n - 2 * k, 3.0) + rng.normal(0, 0.001, n - 2 * k), c[:, 0] * 1.2,
                 c[:, 1] * 1.2]
    return np.concatenate([floor, wall, side]).astype(np.float32)


def canonical(labels):
    """Labels renumbered in order of first appearance (-1 kept): equal for equal
    partitions."""
    import numpy as np

    labels = np.asarray(labels).reshape(-1)
    out = np.full(labels.shape, -1, np.int64)
    seen = {}
    for i, v in enumerate(labels.tolist()):
        if v >= 0:
            out[i] = seen.setdefault(v, len(seen))
    return out


def digest(*parts):
    """A digest of arrays, numbers and strings (dicts by their sorted items, timings left
    out)."""
    import numpy as np

    h = hashlib.sha256()

    def add(x):
        if isinstance(x, np.ndarray):
            h.update(str((x.dtype.str, x.shape)).encode())
            h.update(np.ascontiguousarray(x).tobytes())
        elif isinstance(x, dict):
            for k in sorted(x):
                if k not in ("elapsed_seconds", "estimate_seconds"):
                    h.update(k.encode())
                    add(x[k])
        elif isinstance(x, (list, tuple)):
            h.update(b"[")
            for v in x:
                add(v)
            h.update(b"]")
        else:
            h.update(repr(x).encode())

    for p in parts:
        add(p)
    return h.hexdigest()[:16]


class OnFreshThread:
    """Makes `call` on a thread of its own, started before the allocator is armed
    (before_arming), for which the armed call is its first call into the module: so what a
    thread's first call allocates is swept too (the binding library's per-thread state, the
    thread's exception state)."""

    def __init__(self, call):
        self.call = call

    def before_arming(self):
        import _thread

        self.started, self.go, self.done = (_thread.allocate_lock() for _ in range(3))
        for lock in (self.started, self.go, self.done):
            lock.acquire()
        self.box = [None, None]

        def body():
            self.started.release()
            self.go.acquire()
            try:
                self.box[0] = self.call()
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                self.box[1] = e
            finally:
                self.done.release()

        _thread.start_new_thread(body, ())
        self.started.acquire()

    def __call__(self):
        self.go.release()
        self.done.acquire()
        if self.box[1] is not None:
            raise self.box[1]
        return self.box[0]


def scenario(name, first_call=False):
    """(call, fingerprint) for a named scenario: call() makes the call, fingerprint(result)
    turns its result into a string that equal results share. A call may have a method
    before_arming(), to run before each call (and before the allocator is armed). A name
    ending in " float64" gives the call its arrays in float64 (labels in int64), which the
    call converts. With first_call, making the scenario calls nothing of the package (its
    progress objects are left out), so that call() is the process's first call."""
    if name.endswith(", fresh thread"):
        call, fingerprint = scenario(name[:-len(", fresh thread")], first_call)
        return OnFreshThread(call), fingerprint
    import numpy as np

    from morva import features, quorrin, subsampling, tarnel, velmask

    wide = name.endswith(" float64")
    name = name.removesuffix(" float64")
    rng = np.random.default_rng(1)
    pts = patches(rng, 3500).astype(np.float64 if wide else np.float32)
    same = lambda result: digest(result)

    def segmentation(result):
        labels, info = result
        return digest(canonical(labels), {k: v for k, v in info.items() if k != "cancelled"})

    if name == "tarnel.segment_planar_regions":
        return lambda: tarnel.segment_planar_regions(pts), segmentation
    if name == "tarnel.segment_planar_regions 8 chunks":
        chunking = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 2}
        progress = tarnel.Progress()
        return (lambda: tarnel.segment_planar_regions(pts, chunking=chunking, progress=progress),
                segmentation)
    if name == "tarnel.segment_planar_regions provided normals":
        normals = np.tile(np.array([0, 0, 1], pts.dtype), (len(pts), 1))
        return (lambda: tarnel.segment_planar_regions(pts, normals, "use_provided",
                                                      params={"alpha_deg": 90}), segmentation)
    if name == "tarnel.estimate_parameters":
        return lambda: tarnel.estimate_parameters(pts, sample_size=500, seed=3), same
    if name == "tarnel.SeededGrower":
        return lambda: tarnel.SeededGrower(pts), lambda grower: digest(grower.grow(5))
    if name == "tarnel.SeededGrower provided normals":
        normals = np.tile(np.array([0, 0, 1], pts.dtype), (len(pts), 1))
        return (lambda: tarnel.SeededGrower(pts, normals, "use_provided").grow(0), same)
    if name == "tarnel.SeededGrower.grow":
        grower = tarnel.SeededGrower(pts)
        return lambda: grower.grow(5), same
    if name == "tarnel.Progress":
        progress = tarnel.Progress()
        tarnel.segment_planar_regions(pts[:200], progress=progress)

        def call():
            p = tarnel.Progress()
            p.reset(3)
            p.request_cancel()
            return (p.done(), p.total(), p.cancelled(), progress.chunk_statuses())
        return call, same
    if name == "quorrin.segment_planes":
        return lambda: quorrin.segment_planes(pts, params={"seed": 2}), same
    if name == "quorrin.segment_planes provided normals":
        normals = np.tile(np.array([0, 0, 1], pts.dtype), (len(pts), 1))
        progress = quorrin.Progress()
        return (lambda: quorrin.segment_planes(pts, normals, "use_provided", {"seed": 2},
                                               progress), same)
    if name == "quorrin.Progress":
        def call():
            p = quorrin.Progress()
            p.reset(5)
            p.request_cancel()
            return (p.stage(), p.planes_found(), p.active_points_remaining(),
                    p.current_best_support(), p.done(), p.total(), p.cancelled())
        return call, same
    if name == "velmask.merge_planar_regions":
        labels = (np.floor(pts[:, 0] / 0.3) + 10 * np.floor(pts[:, 1] / 0.3)).astype(
            np.int64 if wide else np.int32)
        progress = None if first_call else velmask.Progress()
        return lambda: velmask.merge_planar_regions(pts, labels, {}, progress), same
    if name == "velmask.Progress":
        def call():
            p = velmask.Progress()
            p.reset(4)
            p.request_cancel()
            return (p.stage(), p.done(), p.total(), p.cancelled())
        return call, same
    if name == "features.compute_voxel_hash":
        return lambda: len(features.compute_voxel_hash(pts, 20.0)), lambda n: str(n)
    if name == "features.get_neighbor_inds_radius":
        vh = features.compute_voxel_hash(pts, 10.0)
        return lambda: features.get_neighbor_inds_radius(0.1, pts[7], 0.1, vh, pts), same
    if name == "features.compute_pcd_features":
        vh = features.compute_voxel_hash(pts, 10.0)
        progress = features.Progress()
        return lambda: features.compute_pcd_features(0.1, 0.1, pts, vh, progress), same
    if name == "features.voxel_key":
        return lambda: features.voxel_key(1.5, -2.0, 3.0, 10.0), same
    if name == "features.Progress":
        def call():
            p = features.Progress()
            p.reset(7)
            p.request_cancel()
            return (p.done(), p.total(), p.cancelled())
        return call, same
    if name == "features.VoxelHash":
        vh = features.compute_voxel_hash(pts, 20.0)
        return lambda: (len(vh), len(features.VoxelHash())), same
    if name == "subsampling.spatial_subsample_mask":
        return lambda: subsampling.spatial_subsample_mask(pts, 0.02), same
    raise KeyError(name)


SCENARIOS = [
    "tarnel.segment_planar_regions",
    "tarnel.segment_planar_regions 8 chunks",
    "tarnel.segment_planar_regions provided normals",
    "tarnel.estimate_parameters",
    "tarnel.SeededGrower",
    "tarnel.SeededGrower provided normals",
    "tarnel.SeededGrower.grow",
    "tarnel.Progress",
    "quorrin.segment_planes",
    "quorrin.segment_planes provided normals",
    "quorrin.Progress",
    "velmask.merge_planar_regions",
    "velmask.Progress",
    "features.compute_voxel_hash",
    "features.get_neighbor_inds_radius",
    "features.compute_pcd_features",
    "features.voxel_key",
    "features.Progress",
    "features.VoxelHash",
    "subsampling.spatial_subsample_mask",
    "tarnel.SeededGrower.grow, fresh thread",
    "quorrin.segment_planes, fresh thread",
    "velmask.merge_planar_regions, fresh thread",
    "features.compute_voxel_hash, fresh thread",
    "subsampling.spatial_subsample_mask, fresh thread",
]
# The scenarios whose arrays the call converts, given float64 arrays (int64 labels) with
# " float64" after the name: the converted copies are allocations of the call.
CONVERTED = [
    "tarnel.segment_planar_regions",
    "tarnel.segment_planar_regions provided normals",
    "tarnel.estimate_parameters",
    "tarnel.SeededGrower",
    "tarnel.SeededGrower provided normals",
    "quorrin.segment_planes",
    "quorrin.segment_planes provided normals",
    "velmask.merge_planar_regions",
    "features.compute_voxel_hash",
    "features.get_neighbor_inds_radius",
    "features.compute_pcd_features",
    "subsampling.spatial_subsample_mask",
]
# Calls that can be a process's first call into the package (--first-call).
FIRST_CALLS = [
    "tarnel.segment_planar_regions",
    "tarnel.estimate_parameters",
    "tarnel.SeededGrower",
    "quorrin.segment_planes",
    "velmask.merge_planar_regions",
    "features.compute_voxel_hash",
    "subsampling.spatial_subsample_mask",
]


# ---- the server: one process per scenario and shard, a forked child per N ------------------

def outcome_of(call, fingerprint, disarm=lambda: None):
    """How the call ended; `disarm` runs right after it, before the result is looked at."""
    try:
        result = call()
    except BaseException as e:  # noqa: BLE001 - every exception is an outcome
        disarm()
        return "raised " + type(e).__name__
    disarm()
    return "result " + fingerprint(result)


class MallInfo2(__import__("ctypes").Structure):
    _fields_ = [(name, __import__("ctypes").c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def bytes_in_use():
    """Bytes the allocator has handed out and not had back, after a garbage collection."""
    import ctypes
    import gc

    gc.collect()
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    m = mallinfo2()
    return m.uordblks + m.hblkhd


def in_child(body, timeout):
    """Runs body() in a forked child, which writes its JSON answer to a pipe: the answer as
    a dict, or, when the child ended without one, {"end": ..., "stderr": ...}."""
    log = tempfile.TemporaryFile()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.dup2(log.fileno(), 2)
        os.write(w, json.dumps(body()).encode())
        os._exit(0)
    os.close(w)
    start = time.monotonic()
    status = None
    while status is None:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
        elif time.monotonic() - start > timeout:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = "hang"
        else:
            time.sleep(0.002)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    log.seek(0)
    err = log.read().decode(errors="replace")
    log.close()
    row = {}
    if status == "hang":
        row["end"] = "hang"
    elif os.WIFSIGNALED(status):
        row["end"] = f"signal {os.WTERMSIG(status)}"
    elif os.WEXITSTATUS(status) != 0 or not text:
        row["end"] = f"exit {os.WEXITSTATUS(status)}"
    if "end" in row:
        row["stderr"] = err[-4000:]
    else:
        row.update(json.loads(text))
    return row


def serve(name, shard, shards, first, last, timeout, burst=1, first_call=False):
    """Runs in the preloaded interpreter: prints one JSON line per N. Each run fails
    allocations N to N + burst - 1 of the call (burst 0: every allocation from the Nth on).
    With first_call, no call is made before the child's: each run's call is the first call
    of its process into the package (what a module sets up on its first call is swept
    too)."""
    import ctypes

    lib = ctypes.CDLL(None)
    arm_burst = lib.morva_fail_malloc_burst
    arm_burst.argtypes = [ctypes.c_long, ctypes.c_long]
    arm = lambda n: arm_burst(n, burst)  # noqa: E731
    count = lib.morva_malloc_count
    count.restype = ctypes.c_long
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the stage lines
    call, fingerprint = scenario(name, first_call)
    prepare = getattr(call, "before_arming", lambda: None)

    def armed_call(n):
        """The call with the allocator armed at n (0: counting only)."""
        made = []
        prepare()
        before = bytes_in_use()
        arm(n)
        outcome = outcome_of(call, fingerprint, lambda: (made.append(count()), arm(-1)))
        return {"outcome": outcome, "allocations": made[0], "kept": bytes_in_use() - before}

    # The fewest allocations of a few calls: calls with random seeds (tarnel's) vary by a
    # few percent, and a child's call can make fewer than another's.
    if first_call:
        runs = [in_child(lambda: armed_call(0), timeout) for _ in range(3)]
        failed = [r for r in runs if "end" in r]
        if failed:
            raise RuntimeError(f"{name}: an uninjected first call ended the process: {failed[0]}")
        references = {r["outcome"] for r in runs}
        allocations = [r["allocations"] for r in runs]
        kept = max(r["kept"] for r in runs)
    else:
        prepare()
        reference = outcome_of(call, fingerprint)
        prepare()
        references = {reference, outcome_of(call, fingerprint)}
        counted = [armed_call(0) for _ in range(5)]
        allocations = [c["allocations"] for c in counted]
        kept = counted[-1]["kept"]  # what an ordinary call leaves behind (caches)
    os.dup2(saved, 1)
    print(json.dumps({"scenario": name, "references": sorted(references),
                      "allocations": min(allocations),
                      "most allocations": max(allocations), "kept": kept}), flush=True)
    os.dup2(devnull, 1)
    n = first + shard
    misses = 0
    while n <= last and misses < 20:
        row = {"n": n, **in_child(lambda: armed_call(n), timeout)}
        if "end" in row:
            row["reached"] = FAILED_MARK in row["stderr"]
        else:
            row["reached"] = row.pop("allocations") >= n
        misses = misses + 1 if not row["reached"] else 0
        os.dup2(saved, 1)
        print(json.dumps(row), flush=True)
        os.dup2(devnull, 1)
        n += shards


def preload():
    """LD_PRELOAD for the servers: the injecting allocator, then glibc's malloc checking;
    None when either is missing. The allocator is the newest build of scripts/test.sh
    (build/scripts/<tag>/native-checks/, as tests/conftest.py finds the native checks)."""
    found = [p for p in (HERE.parent.parent / "build" / "scripts").glob("*/native-checks/fail_nth_malloc.so")
             if p.is_file()]
    checking = malloc_debug_library()
    if not found or checking is None:
        return None
    return f"{max(found, key=lambda p: p.stat().st_mtime)} {checking}"


def malloc_debug_library():
    """glibc's malloc checking library, beside the libc this interpreter runs on; None when
    that glibc has none."""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split(maxsplit=5)[5].strip() if len(line.split()) >= 6 else ""
            if os.path.basename(path).startswith("libc.so"):
                candidate = os.path.join(os.path.dirname(path), "libc_malloc_debug.so.0")
                return candidate if os.path.exists(candidate) else None
    return None


def run_shard(name, shard, shards, first, last, timeout, env, burst, first_call):
    proc = subprocess.run([sys.executable, str(HERE), "--serve", name, "--shard", str(shard),
                           "--shards", str(shards), "--first", str(first), "--last", str(last),
                           "--timeout", str(timeout), "--burst", str(burst)]
                          + ["--first-call"] * first_call,
                          capture_output=True, text=True, env=env)
    lines = [json.loads(l) for l in proc.stdout.splitlines() if l.startswith("{")]
    if not lines or "references" not in lines[0]:
        raise RuntimeError(f"{name}: the injection server failed:\n{proc.stderr[-3000:]}")
    return lines[0], lines[1:]


def owner(stderr):
    """The library that made the failed allocation: the first frame below the allocator;
    for glibc's thread-local storage, the library whose storage it was."""
    frames = [l.strip() for l in stderr.split(FAILED_MARK, 1)[-1].splitlines()]
    frames = [f for f in frames if f.startswith("/") and "fail_nth_malloc" not in f
              and not ("libstdc++" in f and ("_Znwm" in f or "_Znam" in f))]
    if not frames:
        return "?"
    lib = lambda f: f.split("(", 1)[0].rsplit("/", 1)[-1]
    if "ld-linux" in frames[0] and any("__tls_get_addr" in f for f in frames):
        below = frames[[i for i, f in enumerate(frames) if "__tls_get_addr" in f][0] + 1:]
        if below and "__cxa_get_globals" in below[0]:
            return "thread-local storage of libstdc++ (a thread's exception state)"
        if below:
            return f"thread-local storage of {lib(below[0])}"
    return lib(frames[0])


def sweep(name, jobs=None, first=1, last=100000, timeout=60.0, extra_env=None, burst=1,
          first_call=False):
    """Every N of scenario `name` from `first` to `last` (or until the call no longer reaches
    N): (head, {n: row}). Each run fails allocations N to N + burst - 1 (burst 0: every one
    from the Nth on); with first_call, each run's call is its process's first call into the
    package. The head holds "allocations" and "most allocations" (the fewest and the most
    of a few uninjected calls), "references" (their outcomes) and "kept" (the bytes an
    uninjected call leaves allocated: caches). A row holds "outcome", "reached" (whether
    the call made its Nth allocation) and "kept"; rows that ended the process carry "end",
    "stderr" and the failed allocation's "owner" instead. `jobs` servers run at once (by
    default one per CPU this process may use)."""
    lib = preload()
    if lib is None:
        raise FileNotFoundError("fail_nth_malloc.so not built (run scripts/test.sh) or glibc's "
                                "malloc debugging library missing")
    env = dict(os.environ, LD_PRELOAD=lib, GLIBC_TUNABLES="glibc.malloc.check=3",
               OPENBLAS_NUM_THREADS="1", PYTHONSAFEPATH="1")
    env.update(extra_env or {})
    rows = {}
    head = None
    jobs = jobs or len(os.sched_getaffinity(0))  # the CPUs this process may use
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for h, part in pool.map(lambda s: run_shard(name, s, jobs, first, last, timeout, env,
                                                    burst, first_call),
                                range(jobs)):
            head = head or h
            for row in part:
                if "end" in row:
                    row["owner"] = owner(row["stderr"]) if row["reached"] else "-"
                rows[row["n"]] = row
    return head, rows


# A failed call may keep a little more than an ordinary one (the exception, its traceback,
# caches it filled); more than this is memory it lost.
LEAK_BYTES = 16384


def classify(head, row):
    """What a run shows: "ended: ...", "raised <type>", "same result", "OTHER RESULT",
    "leaked" or "not reached"."""
    if "end" in row:
        return "ended: " + row["end"]
    if not row["reached"]:
        return "not reached"
    if row["kept"] - head["kept"] > LEAK_BYTES:
        return "leaked"
    out = row["outcome"]
    if out.startswith("raised"):
        return out
    return "same result" if out in head["references"] else "OTHER RESULT"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("scenarios", nargs="*", help="names (default: all); a prefix selects all "
                    "scenarios of a module, e.g. tarnel")
    ap.add_argument("--jobs", type=int, default=None,
                    help="servers at once (default: the CPUs this process may use)")
    ap.add_argument("--burst", type=int, default=1,
                    help="allocations that fail in a row from the Nth on (0: all of them)")
    ap.add_argument("--first-call", action="store_true",
                    help="make each run's call the first of its process into the package")
    ap.add_argument("--serve")
    ap.add_argument("--shard", type=int, default=0)
    ap.add_argument("--shards", type=int, default=1)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--last", type=int, default=100000)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set in the servers' environment (OMP_NUM_THREADS=1, say)")
    args = ap.parse_args()
    if args.serve:
        serve(args.serve, args.shard, args.shards, args.first, args.last, args.timeout,
              args.burst, args.first_call)
        return
    known = ([c + w for c in FIRST_CALLS for w in ("", " float64")] if args.first_call else
             SCENARIOS + [c + " float64" for c in CONVERTED])
    chosen = [s for s in known
              if not args.scenarios or any(s == a or s.startswith(a + ".") or s.startswith(a + " ")
                                           or s.split(".")[0] == a for a in args.scenarios)]
    ends = []
    for name in chosen:
        t0 = time.monotonic()
        head, rows = sweep(name, jobs=args.jobs, first=args.first, last=args.last,
                           timeout=args.timeout, extra_env=dict(e.split("=", 1) for e in args.env),
                           burst=args.burst, first_call=args.first_call)
        kinds = collections.Counter(classify(head, r) for r in rows.values())
        reached = sum(v for k, v in kinds.items() if k != "not reached")
        failing = ("every allocation from the Nth on" if args.burst == 0 else
                   "the Nth allocation" if args.burst == 1 else f"allocations N to N+{args.burst - 1}")
        print(f"{name}{', first call' if args.first_call else ''}: {head['allocations']} to "
              f"{head['most allocations']} allocations in one call; {reached} runs failing "
              f"{failing} in {time.monotonic() - t0:.0f} s: "
              + ", ".join(f"{v} {k}" for k, v in sorted(kinds.items()) if k != "not reached"),
              flush=True)
        for n in sorted(rows):
            row = rows[n]
            if classify(head, row) == "leaked":
                print(f"    N={n}: {row['outcome']}, {row['kept'] - head['kept']:,} bytes more "
                      "kept than by an ordinary call", flush=True)
            if "end" in row:
                ends.append((name, row))
                msg = [l for l in row["stderr"].splitlines()
                       if l and not l.startswith(("/", "[", FAILED_MARK, "morva_fail"))]
                print(f"    N={n}: {row['end']}; failed allocation made in {row['owner']}; "
                      f"{' | '.join(msg[-2:])}", flush=True)
    print(f"{len(ends)} runs ended the process")


if __name__ == "__main__":
    main()
