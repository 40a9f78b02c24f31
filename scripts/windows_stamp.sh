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
#       tests and the stand-in's) and checks that `trevik.exe generate` on the demo pack
#       (scripts/demo.sh qwen35) prints the ids the Linux build prints.
#   scripts/windows_stamp.sh refresh
#       `run`, then writes the stamp: the toolchain's versions, the hash of every file of the
#       checkout that the build's objects include (ninja's dependency lists) or that configures
#       it, and the file names of the folders of src (a source added to a folder is built too).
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
    printf '%s\n' CMakeLists.txt CMakePresets.json scripts/windows_stamp.sh scripts/instance_stamps.sh scripts/demo.sh
    find cmake tools/packgen tests/hostcuda/windows -type f
    find src tests/platform -name CMakeLists.txt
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
  cmake --build "$build" -j "$jobs" --target test_platform test_hostcuda_windows trevik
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
  mapfile -t folders < <(cd "$root" && find src tests/hostcuda/windows tests/platform/windows -type d | LC_ALL=C sort)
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
