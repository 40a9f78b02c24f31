#!/usr/bin/env bash
# cmake/fuzz_sources.txt: the library sources whose objects the fuzz targets' links take. The fuzz
# build (TREVIK_FUZZ_LISTED, on by default) compiles only those; scripts/test.sh builds every
# source when the list no longer links.
#   scripts/fuzz_sources.sh refresh   builds the fuzz targets from every library source (in
#                                     build/fuzz-all), links each again with the linker's trace of
#                                     the archive members it takes, and writes the list
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${1:-}" = refresh ] || { echo "usage: scripts/fuzz_sources.sh refresh" >&2; exit 2; }
jobs=${TREVIK_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/trevik-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=build/fuzz-all
# The fuzz preset's targets.
mapfile -t targets < <(python3 -c '
import json
for p in json.load(open("CMakePresets.json"))["buildPresets"]:
    if p["name"] == "fuzz":
        print("\n".join(p["targets"]))')
# One object a source, so that the trace names the sources the links take.
cmake --preset fuzz -B "$build" -DTREVIK_FUZZ_LISTED=OFF -DTREVIK_LIBRARY_BATCHES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

trace=$build/fuzz_members.txt
: > "$trace"
for t in "${targets[@]}"; do
  # The target's link command, run again with the trace of every archive member it takes.
  # (CMake writes it as ": && LINK && :".)
  link=$(ninja -C "$build" -t commands "$t" | tail -n 1 | sed 's/ && :$//')
  (cd "$build" && eval "$link -Wl,-t,-t") | sed -n 's/^(\(.*\.a\))\(.*\)$/\1 \2/p' >> "$trace"
done

# Members are "units/<folder>/lib<target>.a NAME.o"; the library's sources of that file name.
awk '
  FNR == NR { lib = $1; src = $2; n = split(src, parts, "/"); key = lib " " parts[n]; srcs[key] = srcs[key] " " src; next }
  {
    lib = $1; sub(/^.*\/lib/, "", lib); sub(/\.a$/, "", lib)
    obj = $2; sub(/\.o$/, "", obj)
    key = lib " " obj
    if (key in srcs) { m = split(srcs[key], s, " "); for (i = 1; i <= m; ++i) print s[i] }
  }' "$build/fuzz_library_sources.txt" "$trace" | sort -u > cmake/fuzz_sources.txt.new
{
  echo "# The library sources whose objects the fuzz targets' links take (scripts/fuzz_sources.sh"
  echo "# refresh); the fuzz build compiles only these. One path from the checkout a line."
  cat cmake/fuzz_sources.txt.new
} > cmake/fuzz_sources.txt
rm cmake/fuzz_sources.txt.new
all=$(wc -l < "$build/fuzz_library_sources.txt")
echo "fuzz_sources: $(grep -vc '^#' cmake/fuzz_sources.txt) sources listed in cmake/fuzz_sources.txt ($all library sources in all)"
