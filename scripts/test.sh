#!/usr/bin/env bash
# Installs what is missing, builds morva with its native checks and runs the test suite
# against the installed package. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
morva_apt_deps
morva_venv "pytest>=7" "matplotlib>=3.7"
morva_install MORVA_NATIVE_CHECKS=ON
cd "$ROOT"
# PYTHONSAFEPATH keeps the source folder morva/ (which has no compiled modules) off
# sys.path, so the tests import the installed package.
exec env PYTHONSAFEPATH=1 "$PY" -m pytest "$@"
