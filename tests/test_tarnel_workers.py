"""tarnel's chunk workers: at most one per CPU the process may use (the calling thread is
one), taking the chunks in chunk order and turns among the chunks under way; a chunk's seeds
do not depend on which worker grows it; a worker thread the system refuses is done without;
the first failed chunk stops the others. Each case runs in a child process kept to a given
number of CPUs."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import native_check_executable

SETUP = textwrap.dedent(
    """
    import ctypes, os, sys
    import numpy as np
    from morva import tarnel

    cpus = int(sys.argv[1])
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])

    def floor(n, size, seed=0):
        rng = np.random.default_rng(seed)
        xy = rng.random((n, 2)) * size
        return np.c_[xy, rng.normal(0, 0.002, n)].astype(np.float32)

    def tiles(nx, ny, per_tile=900, seed=0):
        # A 1 m tile per cell, each tilted its own way: a chunk's growth makes regions and
        # failed attempts, as on a real scan.
        rng = np.random.default_rng(seed)
        parts = []
        for i in range(nx):
            for j in range(ny):
                uv = rng.random((per_tile, 2)) * 0.9
                slope = rng.normal(0, 0.3, 2)
                z = uv @ slope + rng.normal(0, 0.002, per_tile)
                parts.append(np.c_[uv[:, 0] + i, uv[:, 1] + j, z])
        return np.concatenate(parts).astype(np.float32)

    def grid(nx, ny):
        return {"mode": "explicit", "chunk_x": nx, "chunk_y": ny}

    def tasks():
        return len(os.listdir("/proc/self/task"))
    """
)


def run_child(code, cpus, preload=(), timeout=300):
    """Runs SETUP + code in a child on `cpus` CPUs (skips when this process has fewer), with
    the named test libraries preloaded (skips when they are not built)."""
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"needs {cpus} CPUs")
    libs = []
    for name in preload:
        lib = native_check_executable(name)
        if lib is None:
            pytest.skip(f"{name} not built: run scripts/test.sh")
        libs.append(str(lib))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["OPENBLAS_NUM_THREADS"] = "1"
    env["OMP_NUM_THREADS"] = "1"
    if libs:
        env["LD_PRELOAD"] = " ".join(libs)
    run = subprocess.run([sys.executable, "-c", SETUP + textwrap.dedent(code), str(cpus)],
                         capture_output=True, text=True, timeout=timeout, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    return run.stdout


def answer(out):
    """The child's last line, split into words."""
    return out.strip().splitlines()[-1].split()


@pytest.mark.parametrize("cpus", [1, 2, 3])
def test_threads_at_once_never_exceed_the_allowed_cpus(cpus):
    # 2,000 chunks: one thread per chunk would start 1,999 threads
    out = run_child("""
        import threading
        pts = floor(100_000, (100.0, 80.0))
        before = tasks()
        peak, done = [before], threading.Event()

        def sample():
            while not done.is_set():
                peak.append(tasks())
        sampler = threading.Thread(target=sample)
        sampler.start()
        progress = tarnel.Progress()
        labels, info = tarnel.segment_planar_regions(pts, chunking=grid(50, 40), progress=progress)
        done.set()
        sampler.join()
        phases = {s["phase"] for s in progress.chunk_statuses()}
        print(info["num_chunks"], max(peak) - before - 1, len(labels), sorted(phases))
        """, cpus)
    chunks, extra_threads, n, phases = answer(out)[0], answer(out)[1], answer(out)[2], answer(out)[3:]
    assert int(chunks) == 2000 and int(n) == 100_000
    # the calling thread is one of the workers
    assert int(extra_threads) <= cpus - 1, out[-500:]
    assert phases == ["[2]"], phases
    assert out.count("Stage 6/6") == 1


def test_chunks_are_taken_in_chunk_order():
    # On one CPU the calling thread grows the chunks one after another: every poll sees
    # finished chunks, at most one chunk under way, then chunks not taken yet (pending,
    # no attempt counted).
    out = run_child("""
        import threading
        pts = tiles(6, 5)
        progress = tarnel.Progress()
        seen, done = [], threading.Event()

        def poll():
            while not done.is_set():
                seen.append([(s["phase"], s["attempts"]) for s in progress.chunk_statuses()])
        poller = threading.Thread(target=poll)
        poller.start()
        tarnel.segment_planar_regions(pts, chunking=grid(6, 5), progress=progress)
        done.set()
        poller.join()
        bad = 0
        for statuses in seen:
            finished = 0
            while finished < len(statuses) and statuses[finished][0] == 2:
                finished += 1
            rest = statuses[finished + 1:]
            bad += any(phase != 0 or attempts != 0 for phase, attempts in rest)
        middle = sum(0 < sum(p == 2 for p, _ in s) < len(s) for s in seen)
        print(len(seen), middle, bad)
        """, 1)
    polls, middle, bad = map(int, answer(out))
    assert middle >= 5, out[-500:]  # polls that saw the call under way
    assert bad == 0, out[-500:]


def test_two_workers_take_turns_among_three_chunks():
    # Three chunks of the same work on two CPUs: the workers take turns, so all three are
    # under way at once (grown one after another, the last would start only when one of the
    # first two is finished), with one thread besides the caller's.
    out = run_child("""
        import threading
        rng = np.random.default_rng(1)
        # too sparse for the default epsilon: every region splits below tau, and with an
        # endless failure window each chunk makes attempts until every seed has failed
        pts = np.concatenate([np.c_[rng.uniform(0, 1.0, (250, 2)) + [2.0 * k, 0], np.zeros(250)]
                              for k in range(3)]).astype(np.float32)
        progress = tarnel.Progress()
        before = tasks()
        seen, peak, done = [], [0], threading.Event()

        def poll():
            while not done.is_set():
                seen.append([(s["phase"], s["attempts"]) for s in progress.chunk_statuses()])
                peak[0] = max(peak[0], tasks())
        poller = threading.Thread(target=poll)
        poller.start()
        _, info = tarnel.segment_planar_regions(
            pts, params={"failrate_window": 2**32 - 1}, chunking=grid(3, 1), progress=progress)
        done.set()
        poller.join()
        together = sum(len(s) == 3 and all(phase == 0 and attempts > 0 for phase, attempts in s)
                       for s in seen)
        print(info["num_chunks"], together, peak[0] - before - 1)
        """, 2)
    chunks, together, extra_threads = map(int, answer(out))
    assert chunks == 3 and together > 0 and extra_threads <= 1, out[-500:]


def test_labels_do_not_depend_on_the_worker_count():
    # With a fixed random device every chunk's generator starts from the same seed, so the
    # labels are the same whichever worker grows which chunk.
    counts = [c for c in (1, 2, 3) if c <= len(os.sched_getaffinity(0))]
    if len(counts) < 2:
        pytest.skip("needs 2 CPUs")
    codes = []
    for cpus in counts:
        out = run_child("""
            import hashlib
            pts = tiles(4, 3)
            labels, info = tarnel.segment_planar_regions(pts, chunking=grid(4, 3))
            again, _ = tarnel.segment_planar_regions(pts, chunking=grid(4, 3))
            assert (labels == again).all()
            print(info["num_chunks"], info["num_regions_post_merge"],
                  hashlib.sha1(labels.tobytes()).hexdigest())
            """, cpus, preload=["fixed_random_device.so"])
        codes.append(answer(out))
    assert codes[0][0] == "12" and int(codes[0][1]) >= 12, codes
    assert all(code == codes[0] for code in codes), codes


@pytest.mark.parametrize("cpus, started", [(2, 0), (3, 0), (3, 1)])
def test_a_refused_worker_thread_is_done_without(cpus, started):
    # The system starts `started` worker threads and refuses the next: the call grows every
    # chunk with the workers it has.
    out = run_child(f"""
        lib = ctypes.CDLL(None)
        pts = tiles(4, 2)
        progress = tarnel.Progress()
        lib.morva_refuse_threads({started})
        labels, info = tarnel.segment_planar_regions(pts, chunking=grid(4, 2), progress=progress)
        lib.morva_refuse_threads(-1)
        finished = sum(s["phase"] == 2 for s in progress.chunk_statuses())
        print(lib.morva_threads_refused(), info["num_chunks"], finished, progress.done(),
              progress.total(), int((labels >= 0).all()))
        """, cpus, preload=["refuse_threads.so"])
    refused, chunks, finished, done, total, all_labelled = map(int, answer(out))
    # a worker per CPU wanted, the calling thread among them: no thread is asked for after
    # a refusal
    assert refused == 1
    assert chunks == finished == 8 and done == total == 12 and all_labelled
    assert "segmented chunks 8/8" in out and "Stage 6/6" in out


def test_a_failed_chunk_stops_the_others():
    # One allocation fails a third of the way through the call. Before, the other chunks
    # ran to their end (all but the failed one finished) before the call raised; now no
    # chunk starts after the failure and running chunks end at their next attempt.
    out = run_child("""
        lib = ctypes.CDLL(None)
        arm = lib.morva_fail_malloc_burst
        arm.argtypes = [ctypes.c_long, ctypes.c_long]
        count = lib.morva_malloc_count
        count.restype = ctypes.c_long
        pts = tiles(8, 5)
        chunking = grid(8, 5)
        arm(0, 1)
        tarnel.segment_planar_regions(pts, chunking=chunking)
        allocations = count()
        arm(-1, 1)
        progress = tarnel.Progress()
        print("failing call", flush=True)
        arm(allocations // 3, 1)
        try:
            tarnel.segment_planar_regions(pts, chunking=chunking, progress=progress)
            outcome = "result"
        except MemoryError:
            outcome = "MemoryError"
        arm(-1, 1)
        statuses = progress.chunk_statuses()
        print(outcome, len(statuses), sum(s["phase"] == 2 for s in statuses))
        """, 2, preload=["fail_nth_malloc.so"])
    outcome, chunks, finished = answer(out)
    assert outcome == "MemoryError" and int(chunks) == 40, out[-1000:]
    assert int(finished) <= 20, out[-1000:]
    assert "Stage 4/6" not in out.split("failing call")[1]
