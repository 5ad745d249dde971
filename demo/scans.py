"""Where the real scans are: the folder that the environment variable MORVA_DATA names, else
../shared/data beside the clone. The tests, the benchmarks and the demo all look them up
here, so one variable moves them all."""

from __future__ import annotations

import os
import pathlib

ENV = "MORVA_DATA"
CLONE = pathlib.Path(__file__).resolve().parent.parent
SCANS = ("room_scan.npy", "table_scene_scan.npy", "rgbd_wall_frame.npy")


def data_folder() -> pathlib.Path:
    """The folder of the real scans (it need not exist)."""
    named = os.environ.get(ENV, "")
    return pathlib.Path(named).expanduser() if named else CLONE.parent / "shared" / "data"


def find_cloud(arg: str) -> pathlib.Path:
    """A cloud named on a command line: the path as given, else a bare file name looked up
    in the scans folder. Raises FileNotFoundError with a message that says where it
    looked."""
    path = pathlib.Path(arg).expanduser()
    if path.is_file():
        return path
    if path.name == arg:
        in_data = data_folder() / arg
        if in_data.is_file():
            return in_data
        hint = (f" nor in the scans folder {data_folder()}" +
                ("" if arg not in SCANS else
                 f" (set {ENV} to the folder that holds the real scans)"))
    else:
        hint = ""
    raise FileNotFoundError(f"{arg}: no such file here{hint}")
