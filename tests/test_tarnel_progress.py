"""The progress object of tarnel: the shared core and its per-chunk statuses."""

import threading

import numpy as np
import pytest

from morva import tarnel


def test_new_object_is_zero_and_not_cancelled():
    p = tarnel.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 0, False, [])


def test_cancel_then_reset_clears_everything():
    p = tarnel._TarnelProgress()
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(5)
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 5, False, [])


@pytest.mark.parametrize(
    "value, stored",
    [(-3, -3), (True, 1), (0, 0), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63))],
)
def test_reset_stores_any_signed_64_bit_total(value, stored):
    p = tarnel.Progress()
    p.reset(value)
    assert p.total() == stored
    assert p.done() == 0


def test_reset_accepts_numpy_integers_and_keyword():
    p = tarnel.Progress()
    p.reset(total=np.int64(7))
    assert p.total() == 7


KEYS = ["chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold", "phase"]


def chunked_scene():
    """Flat strips with scattered points between them: dozens of chunks whose workers
    publish many attempts while the pollers read."""
    rng = np.random.default_rng(3)
    g = np.arange(0.0, 4.0, 0.02)
    u, v = (a.ravel() for a in np.meshgrid(g, g[:50]))
    strips = [np.c_[u, v + 2.0 * k, rng.normal(0, 0.002, u.size)] for k in range(3)]
    clutter = rng.uniform(0, 5, (20000, 3))
    return np.concatenate(strips + [clutter]).astype(np.float32)


def test_pollers_race_the_chunk_workers(capfd):
    """Pollers read the object from several threads while the workers of a running call
    write it without the interpreter lock: every read is whole and every snapshot is
    one consistent state of all chunks."""
    pts = chunked_scene()
    p = tarnel.Progress()
    seen = [[] for _ in range(4)]
    errors = []
    finished = threading.Event()

    def poll(out):
        try:
            while not finished.is_set():
                out.append((p.done(), p.total(), p.chunk_statuses()))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=poll, args=(out,)) for out in seen]
    for t in threads:
        t.start()
    try:
        _, info = tarnel.segment_planar_regions(
            pts, chunking={"mode": "explicit", "chunk_x": 6, "chunk_y": 6}, progress=p)
    finally:
        finished.set()
        for t in threads:
            t.join()
    capfd.readouterr()
    assert not errors
    n = info["num_chunks"]
    assert n > 8
    statuses_seen = 0
    for out in seen:
        done = [d for d, _, _ in out]
        assert done == sorted(done), "done went backwards"
        for d, total, statuses in out:
            assert total in (0, n + 4)
            assert 0 <= d <= max(total, 0)
            if not statuses:
                continue  # no chunks yet, or the mutex was busy
            statuses_seen += 1
            assert [s["chunk"] for s in statuses] == list(range(n))
            for s in statuses:
                assert list(s) == KEYS
                assert s["phase"] in (0, 1, 2)
                assert s["attempts"] >= 0 and s["regions"] >= 0 and s["remaining"] >= 0
                assert 0.0 <= s["fail_rate"] <= 1.0
            # a worker marks its chunk finished before it counts it in done, and done was
            # read first
            assert sum(s["phase"] == 2 for s in statuses) >= min(d, n)
    # the pollers did see the work going on, not just the states before and after it
    assert statuses_seen > 0
    assert any(0 < d < n + 4 for out in seen for d, _, _ in out)
    final = p.chunk_statuses()
    assert len(final) == n and all(s["phase"] == 2 for s in final)


FINALIZER_DURING_SNAPSHOT = r"""
import gc, threading, time
import numpy as np
from morva import tarnel

prog = tarnel.Progress()
coords = np.random.default_rng(0).random((400, 3), dtype=np.float32)
tarnel.segment_planar_regions(coords, chunking={"mode": "explicit", "chunk_x": 8}, progress=prog)
assert len(prog.chunk_statuses()) == 8

calls = 0
want_reset = threading.Event()

class Sleeper:
    # A finalizer that re-arms itself, so that collections keep finding garbage while the
    # snapshot is built; from its second run on it lets the other thread reset and sleeps
    # with the interpreter lock released.
    def __del__(self):
        global calls
        calls += 1
        if calls < 6:
            again = Sleeper()
            again.cycle = again
        if calls >= 2 and not want_reset.is_set():
            want_reset.set()
            time.sleep(0.5)

def resetter():
    want_reset.wait()
    prog.reset(0)

thread = threading.Thread(target=resetter)
thread.start()
gc.disable()
first = Sleeper()
first.cycle = first
del first
gc.set_threshold(1)
gc.enable()
snapshot = prog.chunk_statuses()
gc.set_threshold(700)
want_reset.set()
thread.join()
assert calls >= 2
assert prog.chunk_statuses() == []
print("ended", len(snapshot))
"""


def test_finalizer_inside_chunk_statuses_does_not_deadlock_reset():
    """A collection run while chunk_statuses() builds its dicts, whose finalizer lets
    another thread call reset(): both calls end (the snapshot is taken under the mutex,
    the Python objects are made after it is released)."""
    import subprocess
    import sys

    try:
        run = subprocess.run([sys.executable, "-c", FINALIZER_DURING_SNAPSHOT],
                             capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("chunk_statuses() and reset() deadlocked")
    assert run.returncode == 0, run.stderr
    assert run.stdout.rstrip().endswith("ended 8")
