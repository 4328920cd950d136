#!/usr/bin/env bash
# Installs every system and Python dependency on a fresh machine and builds the package
# into the project's virtual environment (.venv). Safe to run again: it only redoes what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths inside the checkout reach ccache relative to the build folder, so every clone shares one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# The sanitizer builds carry -g, which would otherwise put the build folder into every hash.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

APT_PACKAGES=(build-essential cmake ninja-build ccache pkg-config
              libtbb-dev libfmt-dev libgtest-dev libopenblas-dev liblapacke-dev
              libvulkan1 mesa-vulkan-drivers  # a software WebGPU adapter (lavapipe) for the GPU paths
              libboost1.81-dev)  # boost::unordered_flat_map (from 1.81) for the sparse state
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

pick_python() {
  if python3.13 --version >/dev/null 2>&1; then command -v python3.13; return; fi
  for p in /root/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  command -v python3
}

if [ ! -x .venv/bin/python ]; then
  "$(pick_python)" -m venv .venv
fi
PY=.venv/bin/python
$PY -m pip install -q --upgrade pip
$PY -m pip install -q -r requirements-dev.txt

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
$PY -m pip install -q --no-build-isolation .
