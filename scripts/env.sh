# Sourced by the demo and test commands: installs what is missing (Debian packages with
# apt-get, Python packages with pip into .venv) and builds the package into the venv.
# Idempotent, and quick when everything is in place.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${MORVA_VENV:-$ROOT/.venv}"
PY="$VENV/bin/python"

morva_log() { printf '[setup] %s\n' "$*" >&2; }

# Debian packages: compiler, Python headers and venv, Eigen and nanoflann headers.
morva_apt_deps() {
    local want=(g++ python3-dev python3-venv libeigen3-dev libnanoflann-dev)
    local missing=()
    for pkg in "${want[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$pkg")
    done
    # A Python that is not Debian's own (pyenv, for example) brings its own headers and venv.
    if ! dpkg-query -W python3 >/dev/null 2>&1 || [[ "$(command -v python3)" != /usr/bin/python3 ]]; then
        local keep=()
        for pkg in "${missing[@]}"; do
            [[ "$pkg" == python3-dev || "$pkg" == python3-venv ]] || keep+=("$pkg")
        done
        missing=("${keep[@]+"${keep[@]}"}")
    fi
    if ((${#missing[@]})); then
        morva_log "installing Debian packages: ${missing[*]}"
        local sudo=()
        [[ "$(id -u)" == 0 ]] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# The venv with the build and run requirements; a stamp skips pip when nothing changed.
morva_venv() {
    local reqs=("scikit-build-core>=0.10" "pybind11>=3.0.1,<3.2" "cmake>=3.24" "ninja" "numpy>=1.24" "$@")
    if [[ ! -x "$PY" ]]; then
        morva_log "creating $VENV"
        python3 -m venv "$VENV"
    fi
    local stamp
    stamp="$VENV/.morva-reqs-$(printf '%s\n' "${reqs[@]}" | sha1sum | cut -c1-12)"
    if [[ ! -f "$stamp" ]]; then
        morva_log "installing Python packages: ${reqs[*]}"
        "$PY" -m pip install -q --disable-pip-version-check "${reqs[@]}"
        touch "$stamp"
    fi
}

# Builds and installs morva into the venv; the CMake build folder is kept, so a
# rebuild compiles only what changed. Arguments are CMake definitions (NAME=VALUE).
# The build folder is the scripts' own: a plain `pip install .` builds in build/pip/ with a
# temporary build environment whose pybind11 path changes on every run, and a shared CMake
# cache would make each route rebuild everything after the other.
morva_install() {
    morva_log "building morva (the first build takes a few minutes; later ones only what changed)"
    local defines=()
    for d in "$@"; do defines+=(-C "cmake.define.$d"); done
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        -C "build-dir=build/scripts/{wheel_tag}" "${defines[@]+"${defines[@]}"}" "$ROOT"
}
