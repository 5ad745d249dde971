"""The progress object of tarnel: the shared core and its per-chunk statuses."""

import threading

import pytest

from morva import tarnel


def test_new_object_is_zero_and_not_cancelled():
    p = tarnel.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 0, False, [])


def test_cancel_then_reset_clears_everything():
    p = tarnel._TarnelProgress()
    assert p.request_cancel() is None
    assert p.cancelled() is True
    assert p.reset(5) is None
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
    import numpy as np

    p = tarnel.Progress()
    p.reset(total=np.int64(7))
    assert p.total() == 7


def test_getters_are_usable_from_many_threads():
    p = tarnel.Progress()
    errors = []

    def poll():
        try:
            for _ in range(2000):
                p.done(), p.total(), p.cancelled(), p.chunk_statuses()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=poll) for _ in range(4)]
    for t in threads:
        t.start()
    for k in range(2000):
        p.reset(k)
        p.request_cancel()
    for t in threads:
        t.join()
    assert not errors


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
