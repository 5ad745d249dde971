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
