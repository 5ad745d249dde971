"""Where the real scans are: the folder that the environment variable MORVA_DATA names, else
../shared/data beside the clone. The tests, the benchmarks and the demo all look them up
here, so one variable moves them all. Also how the demo loads a cloud named on its command
line, and how it words a count."""

from __future__ import annotations

import os
import pathlib
import sys

import numpy as np

ENV = "MORVA_DATA"
CLONE = pathlib.Path(__file__).resolve().parent.parent
SCANS = ("room_scan.npy", "table_scene_scan.npy", "rgbd_wall_frame.npy")


def data_folder() -> pathlib.Path:
    """The folder of the real scans (it need not exist)."""
    named = os.environ.get(ENV, "")
    return pathlib.Path(named).expanduser() if named else CLONE.parent / "shared" / "data"


def find_cloud(arg: str) -> pathlib.Path:
    """A cloud named on a command line: the path as given (so a bare file name is looked up
    in the current folder first), else a bare file name looked up in the scans folder.
    Raises FileNotFoundError with a message that says where it looked."""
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


def counted(n, noun):
    """'1 point', '2 points', '1,234 points'."""
    return f"{n:,} {noun if n == 1 else noun + 's'}"


# Beyond this distance from the origin float32 steps exceed a millimetre.
FAR = 1e4


def load_cloud(path):
    """The cloud of an (N,3) .npy file as float32 without its non-finite rows; a cloud far
    from the origin (georeferenced, say) is first moved to it in float64, which float32
    could not do without losing its detail. Exits with a one-line message when the file is
    not an (N,3) array of numbers or nothing usable is left."""
    try:
        with open(path, "rb") as f:
            magic = f.read(6)
        if magic != b"\x93NUMPY":
            sys.exit(f"{path}: not a .npy file (a text file or an archive, say)")
        # no pickles: a .npy file can hold any Python object, and loading one runs code
        raw = np.load(path, allow_pickle=False)
    except (OSError, ValueError, EOFError) as e:
        sys.exit(f"{path}: not a readable .npy file ({e})")
    if raw.dtype.kind not in "iuf":
        sys.exit(f"{path}: expected an (N,3) array of numbers, got dtype {raw.dtype}")
    if raw.ndim != 2 or raw.shape[1] != 3:
        sys.exit(f"{path}: expected an (N,3) array, got shape {raw.shape}")
    raw = raw[np.isfinite(raw).all(axis=1)]
    if len(raw) == 0:
        sys.exit(f"{path}: no point with three finite coordinates")
    print(f"loaded {path}: {counted(len(raw), 'point')}")
    if np.abs(raw).max() > FAR:
        offset = raw.min(axis=0).astype(np.float64)
        raw = raw.astype(np.float64) - offset
        print(f"far from the origin: shifted by {offset} (in float64, before float32)")
    pts = raw.astype(np.float32)
    if (pts.max(axis=0) == pts.min(axis=0)).all():
        sys.exit(f"{path}: every point is in one place")
    return pts
