"""The configure step's checks of its dependencies: a nanoflann outside the 1.4 series, whose
names frame/kdtree.hpp uses, stops the configure with a message that names the version
found, instead of a compile error deep in the build."""

import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

# Where Debian and a default CMake install put nanoflann's config; hidden from the search
# so that only the stand-in below can be found.
SYSTEM_CONFIGS = ["/usr/share/nanoflann/cmake", "/usr/lib/cmake/nanoflann",
                  "/usr/local/share/nanoflann/cmake", "/usr/local/lib/cmake/nanoflann",
                  *map(str, pathlib.Path("/usr/lib").glob("*/cmake/nanoflann"))]


def configure(tmp_path, fake_version):
    cmake = shutil.which("cmake", path=str(pathlib.Path(sys.executable).parent)) or shutil.which("cmake")
    pybind11 = pytest.importorskip("pybind11")
    if cmake is None:
        pytest.skip("cmake is not installed")
    prefix = tmp_path / "prefix"
    if fake_version:
        config = prefix / "lib" / "cmake" / "nanoflann"
        config.mkdir(parents=True)
        (config / "nanoflannConfig.cmake").write_text(
            "add_library(nanoflann::nanoflann INTERFACE IMPORTED)\n")
        (config / "nanoflannConfigVersion.cmake").write_text(
            f'set(PACKAGE_VERSION "{fake_version}")\n'
            "if(PACKAGE_FIND_VERSION_RANGE)\n"
            "  if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION_MIN OR\n"
            "     PACKAGE_VERSION VERSION_GREATER_EQUAL PACKAGE_FIND_VERSION_MAX)\n"
            "    set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
            "  else()\n"
            "    set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
            "  endif()\n"
            "elseif(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)\n"
            "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
            "else()\n"
            "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
            "endif()\n")
    cmd = [cmake, "-S", str(REPO), "-B", str(tmp_path / "build"),
           f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
           f"-DCMAKE_IGNORE_PATH={';'.join(SYSTEM_CONFIGS)}", f"-DCMAKE_PREFIX_PATH={prefix}"]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("fake_version, message", [
    ("1.5.4", "nanoflann 1.5.4 found"),
    ("1.3.2", "nanoflann 1.3.2 found"),
    (None, "nanoflann headers (nanoflann.hpp) not found"),
])
def test_configure_refuses_a_nanoflann_outside_the_1_4_series(tmp_path, fake_version, message):
    result = configure(tmp_path, fake_version)
    assert result.returncode != 0, "configure accepted it:\n" + result.stdout[-2000:]
    # CMake wraps its messages: compare the words
    text = " ".join(result.stderr.split())
    assert message in text, result.stderr
    if fake_version:
        assert "needs a 1.4.x release" in text
