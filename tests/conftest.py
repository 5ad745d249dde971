import pathlib

import pytest

import morva

REPO = pathlib.Path(__file__).resolve().parent.parent
DATA = REPO.parent / "shared" / "data"

# The tests run against the installed package, never the source folder (which holds no
# compiled modules).
if pathlib.Path(morva.__file__).resolve().parent == REPO / "morva":
    raise RuntimeError("tests must import the installed morva, not the source tree: "
                       "run them through scripts/test.sh")


@pytest.fixture
def shared_cloud():
    """Loads an (N,3) scan from ../shared/data, skipping when the folder is absent."""
    import numpy as np

    def load(name):
        path = DATA / name
        if not path.exists():
            pytest.skip(f"{path} not available")
        return np.load(path)

    return load
