#!/usr/bin/env bash
# The stamps of the cuda flavour's instance sets (cmake/trevik.cmake: trevik_instance_set).
#
#   scripts/instance_stamps.sh refresh [SET...]
#       Builds every instance set (or only the sets named) in full for the cuda preset (sm_120a) in
#       build/cuda, then writes scripts/instance_stamps/<set>.txt: the toolchain's versions and the hash of every file of
#       the repository that the set's sources include (nvcc's dependency lists, as ninja keeps
#       them), plus the build's own CMake files.
#   scripts/instance_stamps.sh check
#       Compares each stamp with the checkout. Prints on standard error, for each set, whether it
#       matches or why not, and on standard output the sets whose stamps match (separated by ";",
#       the form TREVIK_LEAVE_OUT takes): only those may be left out of the cuda build. A stamp
#       that changed since the previous commit (git's HEAD~1) does not count as a match, so a
#       change that refreshes a stamp is still built in full once.
#
# Environment: NVCC and HOST_CXX name the toolchain (default nvcc and c++); TREVIK_STAMP_DIR the
# stamps' folder (default scripts/instance_stamps); TREVIK_STAMP_ROOT the checkout (default the
# one holding this script).
set -euo pipefail
root=${TREVIK_STAMP_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
stamps=${TREVIK_STAMP_DIR:-$root/scripts/instance_stamps}
nvcc=${NVCC:-nvcc}
host_cxx=${HOST_CXX:-c++}
# Files every set's compile commands come from, whatever its sources include.
build_files=(CMakeLists.txt CMakePresets.json cmake/trevik.cmake)

toolchain() {
  echo "nvcc $("$nvcc" --version | tail -n 1)"
  echo "c++ $("$host_cxx" --version | head -n 1)"
}

# "file <sha256> <path>" for each path given (relative to the checkout), sorted by path.
file_lines() {
  (cd "$root" && for f in "$@"; do
    if [ -f "$f" ]; then echo "file $(sha256sum "$f" | cut -d' ' -f1) $f"; else echo "file missing $f"; fi
  done) | sort -k3
}

# "listing <sha256> <folder>" for each folder given: the hash of its file names, so that a file
# added to a set's folder (a new instance) changes the stamp as well.
listing_lines() {
  (cd "$root" && for d in "$@"; do
    echo "listing $(find "$d" -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort | sha256sum | cut -d' ' -f1) $d"
  done) | sort -k3
}

check() {
  local leave=() stamp set reason
  shopt -s nullglob
  for stamp in "$stamps"/*.txt; do
    set=$(basename "$stamp" .txt)
    reason=$(check_one "$stamp")
    if [ -z "$reason" ]; then
      echo "instance set $set: stamp matches the checkout, left out of the cuda build" >&2
      leave+=("$set")
    else
      echo "instance set $set: built in full ($reason)" >&2
    fi
  done
  (IFS=';'; echo "${leave[*]}")
}

# Prints why a stamp does not match the checkout, nothing when it does.
check_one() {
  local stamp=$1 expected actual paths folders
  expected=$(grep -v '^#' "$stamp")
  [ -n "$expected" ] || { echo "empty stamp"; return; }
  mapfile -t paths < <(grep '^file ' "$stamp" | cut -d' ' -f3-)
  mapfile -t folders < <(grep '^listing ' "$stamp" | cut -d' ' -f3-)
  actual=$(toolchain 2>/dev/null || echo "toolchain unknown"
           [ ${#folders[@]} -eq 0 ] || listing_lines "${folders[@]}"
           file_lines "${paths[@]}")
  if [ "$expected" = "$actual" ]; then
    # A stamp refreshed in the commit under test describes a set this checkout changed: CI builds
    # it once in full before leaving it out on later commits.
    if ! git -C "$root" rev-parse -q --verify HEAD~1 >/dev/null 2>&1; then
      echo "no previous commit to tell whether its stamp just changed"
    elif [ -n "$(git -C "$root" status --porcelain -- "$stamp")" ] ||
         ! git -C "$root" diff --quiet HEAD~1 HEAD -- "$stamp"; then
      echo "its stamp changed since the previous commit"
    fi
  else
    diff <(echo "$expected") <(echo "$actual") | grep '^>' | head -n 3 | sed 's/^> //' |
      sed -E 's/^file [0-9a-f]+ (.*)/\1 changed/; s/^file missing (.*)/\1 is gone/;
              s/^listing [0-9a-f]+ (.*)/files added to or removed from \1/; s/^(nvcc|c\+\+) (.*)/toolchain now \1 \2/' |
      paste -sd ',' | sed 's/,/, /g' || true
  fi
}

# The CMakeLists.txt that declares the sources of a folder: its own, or for a subfolder without
# one (an instance set's folder within its library's), that of the nearest folder above it.
declaring_lists() {
  local d=$1
  while [ "$d" != . ] && [ ! -f "$root/$d/CMakeLists.txt" ]; do d=$(dirname "$d"); done
  echo "$d/CMakeLists.txt"
}

refresh() {
  local build=$root/build/cuda line set target sources obj deps wanted=" $* "
  cmake -S "$root" --preset cuda -DCMAKE_CUDA_COMPILER="$(command -v "$nvcc")" -DTREVIK_LEAVE_OUT= >/dev/null
  # chosen: the sets to refresh (all when none is named), as "set target sources" lines.
  local chosen
  chosen=$(awk -v w="$wanted" 'w == "  " || index(w, " " $1 " ")' "$build/instance_sets.txt")
  for set in "$@"; do
    grep -q "^$set " <<<"$chosen" || { echo "no instance set named $set" >&2; exit 2; }
  done
  local targets=()
  while read -r set target sources; do targets+=("$target"); done <<<"$chosen"
  cmake --build "$build" --target "${targets[@]}" -j "${TREVIK_JOBS:-$(nproc)}"
  mkdir -p "$stamps"
  while read -r set target sources; do
    local inputs=("${build_files[@]}") folders=()
    for s in $sources; do
      inputs+=("$s")
      case $s in */left_out/*) ;; *) folders+=("$(dirname "$s")"); inputs+=("$(declaring_lists "$(dirname "$s")")") ;; esac
      obj=$(ninja -C "$build" -t query "$root/$s" 2>/dev/null | awk '/outputs:/{f=1;next} f&&/\.o$/{print $1; exit}' || true)
      [ -n "$obj" ] || continue   # the stub: not compiled in a full build, its own text suffices
      deps=$(ninja -C "$build" -t deps "$obj" | tail -n +2 | awk 'NF{print $1}')
      [ -n "$deps" ] || { echo "no dependency list for $obj" >&2; exit 1; }
      while read -r d; do
        d=$(cd "$build" && realpath -m "$d")
        case $d in "$root"/build/*) ;; "$root"/*) inputs+=("${d#"$root"/}") ;; esac
      done <<<"$deps"
    done
    write "$set" $(printf -- '--folder %s ' "${folders[@]}") "${inputs[@]}"
  done <<<"$chosen"
}

# write SET [--folder DIR]... FILE...: the stamp of a set from its inputs (paths relative to the
# checkout) and the folders of its instance files.
write() {
  local set=$1 folders=() inputs=()
  shift
  while [ $# -gt 0 ]; do
    if [ "$1" = --folder ]; then folders+=("$2"); shift 2; else inputs+=("$1"); shift; fi
  done
  mapfile -t inputs < <(printf '%s\n' "${inputs[@]}" | sed '/^$/d' | sort -u)
  mapfile -t folders < <(printf '%s\n' "${folders[@]}" | sed '/^$/d' | sort -u)
  mkdir -p "$stamps"
  {
    echo "# The inputs of the $set instance set in the cuda flavour: written by"
    echo "# scripts/instance_stamps.sh refresh after building the set in full."
    toolchain
    [ ${#folders[@]} -eq 0 ] || listing_lines "${folders[@]}"
    file_lines "${inputs[@]}"
  } >"$stamps/$set.txt"
  echo "instance set $set: stamp written ($(grep -c '^file ' "$stamps/$set.txt") files)"
}

# Sourced (scripts/windows_stamp.sh), the script only defines its functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    check) check ;;
    refresh) shift; refresh "$@" ;;
    write) shift; write "$@" ;;
    *) echo "usage: $0 check|refresh [SET...]|write SET [--folder DIR]... FILE..." >&2; exit 2 ;;
  esac
fi
