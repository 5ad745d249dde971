"""The folder of the real scans, as the tests, the benchmarks and the demo find it:
MORVA_DATA when set, else ../shared/data beside the clone."""

import numpy as np
import pytest

import scans  # demo/scans.py, put on the path by conftest


@pytest.fixture
def scan_folder(tmp_path, monkeypatch):
    folder = tmp_path / "scans"
    folder.mkdir()
    np.save(folder / "room_scan.npy", np.zeros((4, 3), np.float32))
    monkeypatch.setenv(scans.ENV, str(folder))
    return folder


def test_the_variable_moves_the_folder_and_the_tests_follow(scan_folder, monkeypatch,
                                                             shared_cloud):
    assert scans.data_folder() == scan_folder
    assert shared_cloud("room_scan.npy").shape == (4, 3)
    monkeypatch.delenv(scans.ENV)
    assert scans.data_folder() == scans.CLONE.parent / "shared" / "data"


def test_a_missing_scan_skips_and_names_the_variable(scan_folder, shared_cloud):
    with pytest.raises(pytest.skip.Exception, match=scans.ENV):
        shared_cloud("table_scene_scan.npy")


@pytest.mark.parametrize("arg, found, message", [
    ("room_scan.npy", "scans/room_scan.npy", None),             # a bare name: the scans folder
    ("cloud.npy", "cloud.npy", None),                           # a file where it is run from
    ("rgbd_wall_frame.npy", None, "nor in the scans folder .*set MORVA_DATA"),
    ("other.npy", None, "nor in the scans folder"),
    ("sub/room_scan.npy", None, r"^sub/room_scan.npy: no such file here$"),  # a path: as given
])
def test_the_demo_finds_a_cloud_by_path_or_by_scan_name(scan_folder, tmp_path, monkeypatch,
                                                        arg, found, message):
    np.save(tmp_path / "cloud.npy", np.zeros((4, 3), np.float32))
    monkeypatch.chdir(tmp_path)
    if found:
        assert scans.find_cloud(arg).resolve() == (tmp_path / found).resolve()
    else:
        with pytest.raises(FileNotFoundError, match=message):
            scans.find_cloud(arg)


@pytest.mark.parametrize("cloud, message", [
    (np.zeros(9), r"expected an \(N,3\) array, got shape \(9,\)"),
    (np.zeros((0, 3)), "no point with three finite coordinates"),
    (np.full((5, 3), np.nan), "no point with three finite coordinates"),
    (np.ones((5, 3)), "every point is in one place"),
])
def test_the_demo_refuses_a_cloud_it_cannot_use_with_one_line(tmp_path, cloud, message):
    np.save(tmp_path / "c.npy", cloud)
    with pytest.raises(SystemExit, match=message):
        scans.load_cloud(tmp_path / "c.npy")


def write_pickle(path):
    import pickle
    path.write_bytes(pickle.dumps({"points": [[0, 0, 0]]}))


def write_archive(path):
    with open(path, "wb") as f:  # a path would gain the suffix .npz
        np.savez(f, a=np.zeros((4, 3)))


@pytest.mark.parametrize("write, message", [
    (lambda p: p.write_text("0 0 0\n1 1 1\n"), r"not a \.npy file"),
    (write_pickle, r"not a \.npy file"),
    (write_archive, r"not a \.npy file"),
    (lambda p: np.save(p, np.array([[0, 1, 2], [3, 4, None]], dtype=object)),
     r"not a readable \.npy file \(.*allow_pickle"),
    (lambda p: p.write_bytes(b"\x93NUMPY"), r"not a readable \.npy file"),  # cut short
    (lambda p: np.save(p, np.array([["a", "b", "c"]])), "an \\(N,3\\) array of numbers, got dtype <U1"),
])
def test_the_demo_refuses_a_file_that_is_no_npy_array_with_one_line(tmp_path, write, message):
    path = tmp_path / "c.npy"
    write(path)
    with pytest.raises(SystemExit, match=message):
        scans.load_cloud(path)


@pytest.mark.parametrize("offset", [0, 5e5, 2**40])
def test_the_demo_keeps_the_detail_of_a_cloud_far_from_the_origin(tmp_path, offset):
    # millimetres apart on integer coordinates in millimetres, beyond the int32 range too
    rng = np.random.default_rng(0)
    mm = rng.integers(0, 2000, (1000, 3)).astype(np.int64)
    np.save(tmp_path / "c.npy", mm + int(offset))
    rows = np.vstack([mm + int(offset), [[np.iinfo(np.int64).max, 0, 0]]]).astype(np.float64)
    rows[-1] = np.nan  # a non-finite row is dropped
    np.save(tmp_path / "f.npy", rows)
    for name in ("c.npy", "f.npy"):
        pts = scans.load_cloud(tmp_path / name)
        assert pts.dtype == np.float32 and pts.shape == (1000, 3)
        np.testing.assert_array_equal(pts - pts.min(axis=0), (mm - mm.min(axis=0)).astype(np.float32))
