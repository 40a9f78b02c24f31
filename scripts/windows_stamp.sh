#!/usr/bin/env bash
# The Windows build of the whole tree (the `windows` preset with TREVIK_WINDOWS_TREE: every library
# of src, trevik.exe and the stand-in's Windows tests) and its stamp. A cold MinGW build of the
# tree takes many minutes on two cores, so scripts/test.sh builds and runs it only when the stamp
# does not match the checkout; the platform library and its tests are built and run every time.
#
#   scripts/windows_stamp.sh check
#       Compares scripts/windows_stamp.txt with the checkout: exits 0 when they match (the tree
#       was built and passed with these inputs), 1 otherwise; says which on standard error. A
#       stamp that changed since the previous commit does not count as a match, so the commit
#       that refreshes it is still built in full once.
#   scripts/windows_stamp.sh run
#       Builds the tree for Windows in build/windows, runs its tests under Wine (the platform
#       tests and the stand-in's), checks that `trevik.exe generate` on the demo pack
#       (scripts/demo.sh qwen35) prints the ids the Linux build prints, and runs the other
#       programs once each against the Linux build: trevik-packgen.exe writes the demo pack's
#       bytes, trevik-bench.exe's conv fixture on it reports the same fields (every figure that
#       does not depend on time, and the host flavour's note), trevik-probe.exe and
#       trevik-vision.exe give the same refusals of a pack without a probe or a projector.
#   scripts/windows_stamp.sh refresh
#       `run`, then writes the stamp: the toolchain's versions, the hash of every file of the
#       checkout that the build's objects include (ninja's dependency lists) or that configures
#       it, and the file names of the folders of src and tools (a source added to a folder is
#       built too).
#
# Environment: TREVIK_JOBS (default: the processors), TREVIK_STAMP_ROOT (the checkout).
set -euo pipefail
root=${TREVIK_STAMP_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
stamp=$root/scripts/windows_stamp.txt
build=$root/build/windows
jobs=${TREVIK_JOBS:-$(nproc)}
cxx=x86_64-w64-mingw32-g++-posix
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine || true)

# file_lines, listing_lines and check_one, shared with the cuda instance sets' stamps.
# shellcheck source=instance_stamps.sh
source "$root/scripts/instance_stamps.sh"

toolchain() {
  echo "mingw $("$cxx" --version | head -n 1)"
  echo "wine $("$wine" --version 2>/dev/null | head -n 1)"
}

# The files that configure the build and this check, whatever the sources include.
config_files() {
  (cd "$root" && {
    printf '%s\n' CMakeLists.txt CMakePresets.json scripts/windows_stamp.sh scripts/instance_stamps.sh scripts/demo.sh \
      scripts/bench_fixtures.sh
    find cmake tools/packgen tests/hostcuda/windows -type f
    find src tools tests/platform -name CMakeLists.txt
  } | LC_ALL=C sort -u)
}

check_stamp() {
  if [ ! -f "$stamp" ]; then
    echo "windows: no stamp of the tree's build (scripts/windows_stamp.sh refresh writes it)" >&2
    return 1
  fi
  local reason
  reason=$(check_one "$stamp")
  if [ -z "$reason" ]; then
    echo "windows: the stamp matches the checkout: the tree's build is left out, the platform tests run" >&2
    return 0
  fi
  echo "windows: the tree is built and run ($reason)" >&2
  return 1
}

wine_env() { WINEPREFIX=$build/wine WINEDEBUG=-all "$@"; }

run_tree() {
  [ -n "$wine" ] || { echo "windows: no Wine to run the tree's tests" >&2; exit 1; }
  cmake -S "$root" --preset windows -DTREVIK_WINDOWS_TREE=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target test_platform test_hostcuda_windows trevik trevik_bench trevik_probe \
    trevik-vision trevik_packgen_cli
  (cd "$root" && wine_env ctest --preset windows)
  # The demo's generate on Linux and on Windows: the same pack (its description is in the
  # checkout, and the pack generator is deterministic), the same prompt, the same ids.
  # The engines' logs (standard error) are shown only when the ids differ.
  local linux windows logs
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' RETURN
  linux=$("$root/scripts/demo.sh" qwen35 2>"$logs/linux.log")
  windows=$(TREVIK_DEMO_ENGINE="$wine $build/units/src_program_main/trevik.exe" wine_env "$root/scripts/demo.sh" qwen35 \
            2>"$logs/windows.log" | tr -d '\r')
  if [ -z "$linux" ] || [ "$linux" != "$windows" ]; then
    echo "windows: trevik.exe generate on the demo pack printed other ids than the Linux build (Linux, then" \
      "Windows; their logs follow):" >&2
    diff <(echo "$linux") <(echo "$windows") >&2 || true
    tail -n 20 "$logs/linux.log" "$logs/windows.log" >&2
    exit 1
  fi
  echo "windows: trevik.exe generate on the demo pack printed the Linux build's $(grep -c . <<<"$linux") lines"
  run_tools "$logs"
}

# What a report of trevik-bench's (-o json) holds that does not depend on time or on the
# machine: the flavour's note, the card's name, the engine's facts of the pack and each run's
# tokens, windows and finish.
bench_fields() {
  python3 -c '
import json, sys
r = json.load(sys.stdin)
print("flavour", r.get("flavour"))
for g in r.get("gpus", []):
    print("gpu", g.get("name"))
info = r.get("engine_info", {})
for key in ("engine", "quant", "kv", "context", "eos_ids", "gpu_weight_bytes", "host_embedding_bytes", "spec"):
    print("engine_info", key, info.get(key))
for run in r.get("results", []):
    print("run", run.get("repetition"), run.get("test"), run.get("tokens"), run.get("windows"), run.get("drafted"),
          run.get("finish"))
'
}

# One line of the text that must be the same on both systems, with the exit code; a Windows line
# end dropped.
same_text() {
  local what=$1 linux=$2 windows=$3
  windows=$(tr -d '\r' <<<"$windows")
  if [ -z "$linux" ] || [ "$linux" != "$windows" ]; then
    echo "windows: $what differs from the Linux build's (Linux, then Windows):" >&2
    diff <(echo "$linux") <(echo "$windows") >&2 || true
    exit 1
  fi
}

# trevik-packgen, trevik-bench, trevik-probe and trevik-vision, each once under Wine and on
# Linux, in the scratch folder $1.
run_tools() {
  local logs=$1 host=$root/build/host/units win=$build/units
  cmake --build "$root/build/host" -j "$jobs" --target trevik trevik_bench trevik_probe trevik-vision \
    trevik_packgen_cli >/dev/null
  local description=$root/tools/packgen/examples/qwen35-tiny.txt
  "$host/tools_packgen_cli/trevik-packgen" "$description" --pack "$logs/linux.trevik" >/dev/null
  wine_env "$wine" "$win/tools_packgen_cli/trevik-packgen.exe" "$description" --pack "$logs/windows.trevik" >/dev/null
  if ! cmp -s "$logs/linux.trevik" "$logs/windows.trevik"; then
    echo "windows: trevik-packgen.exe wrote another pack than the Linux build" >&2
    exit 1
  fi
  local pack=$logs/linux.trevik
  echo "windows: trevik-packgen.exe wrote the Linux build's pack ($(wc -c <"$pack") bytes)"

  # The bench fixtures of the demo's bench run; the fixtures' folder is the one both builds name.
  "$root/scripts/bench_fixtures.sh" >/dev/null
  local bench=(--model "$pack" -t conv --seed 1)
  same_text "trevik-bench.exe's report on the demo pack" \
    "$("$host/tools_bench_bench_cli/trevik-bench" "${bench[@]}" -o json 2>"$logs/bench.log" | bench_fields)" \
    "$(wine_env "$wine" "$win/tools_bench_bench_cli/trevik-bench.exe" --engine "$win/src_program_main/trevik.exe" \
         "${bench[@]}" -o json 2>>"$logs/bench.log" | tr -d '\r' | bench_fields)"
  # The table's heading and note say the figures are the host flavour's, as on Linux.
  local table
  table=$(wine_env "$wine" "$win/tools_bench_bench_cli/trevik-bench.exe" --engine "$win/src_program_main/trevik.exe" \
            "${bench[@]}" 2>>"$logs/bench.log" | tr -d '\r')
  if ! grep -q '^trevik-bench .*HOST FLAVOUR (no GPU)$' <<<"$table" ||
     ! grep -qx "host flavour: measured on the CUDA stand-in's emulated card on this machine's CPU; no figure here is a GPU figure" <<<"$table"; then
    echo "windows: trevik-bench.exe's table does not say it is the host flavour's:" >&2
    echo "$table" >&2
    exit 1
  fi
  echo "windows: trevik-bench.exe on the demo pack reported the Linux build's fields, as the host flavour's"

  # No pack that runs on the host flavour has a probe or a projector: the refusals, last line
  # of standard error and exit code.
  local code linux_probe
  code=0
  "$host/tools_bench_probe/trevik-probe" --model "$pack" >/dev/null 2>"$logs/probe.linux" || code=$?
  linux_probe="$(tail -n 1 "$logs/probe.linux") (exit $code)"
  code=0
  wine_env "$wine" "$win/tools_bench_probe/trevik-probe.exe" --engine "$win/src_program_main/trevik.exe" \
    --model "$pack" >/dev/null 2>"$logs/probe.windows" || code=$?
  same_text "trevik-probe.exe's refusal of the demo pack" "$linux_probe" \
    "$(tail -n 1 "$logs/probe.windows" | tr -d '\r') (exit $code)"
  code=0
  local linux_vision windows_vision
  linux_vision=$("$host/tools_vision/trevik-vision" --model "$pack" </dev/null 2>&1) || code=$?
  linux_vision="$linux_vision (exit $code)"
  code=0
  windows_vision=$(wine_env "$wine" "$win/tools_vision/trevik-vision.exe" --model "$pack" </dev/null 2>&1) || code=$?
  same_text "trevik-vision.exe's refusal of the demo pack" "$linux_vision" "$(tr -d '\r' <<<"$windows_vision") (exit $code)"
  echo "windows: trevik-probe.exe and trevik-vision.exe refused the demo pack as the Linux build does"
}

write_stamp() {
  local inputs
  mapfile -t inputs < <(
    {
      config_files
      ninja -C "$build" -t deps | awk '/^[^ \t]/ {next} NF {print $1}' | while read -r d; do
        d=$(cd "$build" && realpath -m "$d")
        case $d in "$root"/build/*) ;; "$root"/*) echo "${d#"$root"/}" ;; esac
      done
    } | LC_ALL=C sort -u)
  local folders
  mapfile -t folders < <(cd "$root" && find src tools tests/hostcuda/windows tests/platform/windows -type d | LC_ALL=C sort)
  {
    echo "# The inputs of the whole tree's Windows build (the windows preset with TREVIK_WINDOWS_TREE):"
    echo "# written by scripts/windows_stamp.sh refresh after the build and its tests passed."
    toolchain
    listing_lines "${folders[@]}"
    file_lines "${inputs[@]}"
  } >"$stamp"
  echo "windows: stamp written ($(grep -c '^file ' "$stamp") files)"
}

case ${1:-} in
  check) check_stamp ;;
  run) run_tree ;;
  refresh) run_tree && write_stamp ;;
  *) echo "usage: $0 check|run|refresh" >&2; exit 2 ;;
esac
