#!/usr/bin/env bash
# The engine's main job on a fresh machine: builds the host flavour when needed, writes the tiny
# qwen35 pack (random weights, with its vocabulary) and generates 16 tokens after a 20-token
# prompt, printing one "T id" line per token. Run scripts/setup.sh first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/host
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset host >/dev/null
fi
cmake --build --preset host --target trevik trevik_packgen_cli -j "${TREVIK_JOBS:-4}" >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pack="$out/qwen35-tiny.trevik"
"$build/units/tools_packgen_cli/trevik-packgen" tools/packgen/examples/qwen35-tiny.txt --pack "$pack" >/dev/null
"$build/units/src_program_main/trevik" generate --model "$pack" \
  --tokens "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20" --max-new 16
