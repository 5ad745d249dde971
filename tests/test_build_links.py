"""What the built extension modules depend on: every module configured with OpenMP keeps
the OpenMP runtime as a dependency (the default --as-needed link would drop it from a
module without a parallel region), and the others do not load it; calls made only for
their side effects survive the optimiser."""

import importlib
import shutil
import subprocess

import pytest

OPENMP_MODULES = {"features": True, "quorrin": True, "velmask": True, "tarnel": False,
                  "subsampling": False}


@pytest.mark.parametrize("name, wants_runtime", OPENMP_MODULES.items())
def test_openmp_runtime_is_a_dependency_of_the_openmp_modules(name, wants_runtime):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    path = importlib.import_module(f"morva.{name}").__file__
    dynamic = subprocess.run([readelf, "-d", path], capture_output=True, text=True, check=True).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert any(lib.startswith("libgomp") for lib in needed) == wants_runtime, needed


@pytest.mark.parametrize("name", sorted(OPENMP_MODULES))
def test_every_module_makes_a_threads_exception_state_before_memory_runs_short(name):
    # Every entry point, and every worker thread the package starts, reads
    # std::uncaught_exceptions first, which makes the thread's exception state. The C++
    # runtime declares the function pure: a call whose result is discarded is compiled
    # away, and a thread's first MemoryError then ends the process when no memory is left
    # for that state.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    path = importlib.import_module(f"morva.{name}").__file__
    symbols = subprocess.run([readelf, "--dyn-syms", "-W", path], capture_output=True, text=True,
                             check=True).stdout
    assert "_ZSt19uncaught_exceptionsv" in symbols
