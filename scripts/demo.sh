#!/usr/bin/env bash
# Installs what is missing, builds morva and runs the demo.
#   scripts/demo.sh [cloud.npy | name of a real scan] [--points N] [--out DIR]
# Paths are taken from the folder it is run from.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
morva_apt_deps
morva_venv "matplotlib>=3.7"
morva_install
exec env PYTHONSAFEPATH=1 "$PY" "$ROOT/demo/demo.py" "$@"
