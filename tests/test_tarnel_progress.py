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
