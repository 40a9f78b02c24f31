#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test trevik.
# Idempotent and quiet: it runs apt-get only when a package is missing.
# The CUDA toolkit (nvcc, cuBLAS, cuBLASLt, CCCL) comes with the machine image;
# without it only the host flavour builds.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache python3 python3-venv pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-context-dev libxxhash-dev libstb-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  unicode-data
  clang libclang-rt-14-dev
  clang-16
  mingw-w64 wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Python modules of the reference checks in tests/grammar (tokenizer and JSON Schema).
if ! python3 -c 'import regex, jsonschema' 2>/dev/null; then
  echo "setup: installing the Python modules regex and jsonschema"
  python3 -m pip install --quiet regex jsonschema 2>/dev/null ||
    python3 -m pip install --quiet --break-system-packages regex jsonschema 2>/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-regex python3-jsonschema >/dev/null; } ||
    echo "setup: the Python modules regex and jsonschema could not be installed; their reference checks will be skipped"
fi

# The Python server `trevik serve` starts (serve/) and its tests, in the source root's .venv, which
# the build links into the install root where the launcher looks for it. The pip step runs only
# when serve/requirements.txt changed since the last install into this .venv.
venv=$(cd "$(dirname "$0")/.." && pwd)/.venv
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: making the server's Python environment $venv"
  python3 -m venv "$venv"
fi
requirements=$(dirname "$0")/../serve/requirements.txt
if ! cmp -s "$requirements" "$venv/.trevik-requirements"; then
  echo "setup: installing the server's Python modules (serve/requirements.txt)"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
  cp "$requirements" "$venv/.trevik-requirements"
fi
