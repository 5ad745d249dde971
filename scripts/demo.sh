#!/usr/bin/env bash
# Installs what is missing, builds morva and runs the demo.
#   scripts/demo.sh [cloud.npy] [--out DIR]
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
morva_apt_deps
morva_venv "matplotlib>=3.7"
morva_install
cd "$ROOT"
exec env PYTHONSAFEPATH=1 "$PY" "$ROOT/demo/demo.py" "$@"
