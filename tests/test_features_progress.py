"""features: the module body, the progress object, and watching and cancelling
compute_pcd_features from another thread."""

import threading

import numpy as np
import pytest

from morva import features
from voxel_reference import check_features


def test_module_attributes_in_registration_order():
    assert features.__doc__ == "Point cloud feature utilities"
    names = [k for k in vars(features) if not k.startswith("__")]
    assert names == ["VoxelHash", "_FeaturesProgress", "Progress", "voxel_key",
                     "compute_voxel_hash", "get_neighbor_inds_radius", "compute_pcd_features"]
    assert features.Progress is features._FeaturesProgress


def test_progress_object_is_the_core_alone():
    p = features.Progress()
    assert (p.done(), p.total(), p.cancelled()) == (0, 0, False)
    assert not hasattr(p, "stage") and not hasattr(p, "chunk_statuses")
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled()) == (0, 7, False)
    p.reset(-1)
    assert p.total() == -1
    for bad in (1.0, 2**63):
        with pytest.raises(TypeError):
            p.reset(bad)


def test_voxel_hash_class_options():
    with pytest.raises(AttributeError):
        features.VoxelHash().extra = 1  # no per-instance attribute dict

    class SubHash(features.VoxelHash):
        pass

    coords = np.zeros((3, 3), np.float32)
    values, _ = features.compute_pcd_features(1.0, 1.0, coords, SubHash(), features.Progress())
    assert values.shape == (3, 3)


@pytest.mark.parametrize("how", ["positional", "keyword", "none", "absent"])
def test_progress_argument_forms_and_the_count_after_a_call(how):
    coords = np.random.default_rng(0).uniform(0, 1, (1000, 3)).astype(np.float32)
    vh = features.compute_voxel_hash(coords, 5.0)
    p = features.Progress()
    p.request_cancel()  # forgotten when the call starts
    if how == "positional":
        out = features.compute_pcd_features(0.2, 0.2, coords, vh, p)
    elif how == "keyword":
        out = features.compute_pcd_features(radius=0.2, voxel_size=0.2, positive_coords=coords,
                                            voxel_hash=vh, progress=p)
    elif how == "none":
        out = features.compute_pcd_features(0.2, 0.2, coords, vh, progress=None)
    else:
        out = features.compute_pcd_features(0.2, 0.2, coords, vh)
    assert not np.isnan(out[0]).any()
    if how in ("positional", "keyword"):
        assert (p.done(), p.total(), p.cancelled()) == (1000, 1000, False)
    else:
        assert (p.done(), p.total(), p.cancelled()) == (0, 0, True)


@pytest.fixture(scope="module")
def dense_cloud():
    """A cloud whose feature call takes long enough to be watched: ~700 neighbours a point."""
    rng = np.random.default_rng(1)
    coords = rng.uniform(0, 1, (200_000, 3)).astype(np.float32)
    return coords, features.compute_voxel_hash(coords, 10.0)


def test_cancel_from_another_thread_skips_the_remaining_points(dense_cloud):
    coords, vh = dense_cloud
    n = len(coords)
    p = features.Progress()
    seen = []

    def watch():
        while p.total() != n or p.done() == 0:
            pass
        seen.append(p.done())
        p.request_cancel()

    watcher = threading.Thread(target=watch)
    watcher.start()
    values, normals = features.compute_pcd_features(0.1, 0.1, coords, vh, p)
    watcher.join()

    done = p.done()
    assert p.cancelled() and p.total() == n
    assert 0 < seen[0] <= done < n  # the call released the lock and stopped early
    # the skipped rows are filled with NaN; every other row is a finished point
    skipped = np.isnan(values).all(axis=1)
    assert np.array_equal(skipped, np.isnan(normals).all(axis=1))
    assert not np.isnan(values[~skipped]).any() and not np.isnan(normals[~skipped]).any()
    assert skipped.sum() == n - done

    # the finished rows hold the features of their points
    rows = np.random.default_rng(0).choice(np.nonzero(~skipped)[0], 20, replace=False)
    check_features(coords, values, normals, 0.1, 0.1, 10.0, rows=rows)


def test_done_grows_while_the_call_runs(dense_cloud):
    coords, vh = dense_cloud
    n = len(coords)
    p = features.Progress()
    samples = []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            samples.append((p.done(), p.total()))

    poller = threading.Thread(target=poll)
    poller.start()
    features.compute_pcd_features(0.05, 0.1, coords, vh, p)
    stop.set()
    poller.join()
    done = [d for d, t in samples if t == n]
    assert any(0 < d < n for d in done)
    assert done == sorted(done) and all(0 <= d <= n for d in done)
    assert (p.done(), p.total(), p.cancelled()) == (n, n, False)
