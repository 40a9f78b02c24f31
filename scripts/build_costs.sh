#!/usr/bin/env bash
# The CPU time of each compile and link of a cold build, for finding what a cold CI build spends.
#
#   scripts/build_costs.sh build PRESET LOG [CMAKE_ARG...]
#       Configures PRESET afresh (its build folder is removed first) and builds it with an empty
#       private ccache (CCACHE_FROM names a cache folder to start from instead, copied: the host
#       build's, for a cuda build as scripts/test.sh runs it). Every compile that misses the cache
#       and every link is timed; LOG gets one line each: "USER SYS WALL MAX_RSS_KB OUTPUT".
#       TREVIK_JOBS sets the jobs (default nproc); run it under taskset to choose the cores.
#   scripts/build_costs.sh summary LOG [COUNT]
#       Prints the CPU seconds (user + sys) in all, per kind of step (the folder class of its
#       output: src, tests, bench, tools, or link), and the COUNT costliest steps (default 30).
#       SUMMARY_USER=1 counts user time alone: on a machine shared with other builds, sys time
#       grows with their memory pressure (page faults), far past what a CI machine of its own sees.
#   BUILD_COSTS_LOG=LOG scripts/build_costs.sh COMMAND...
#       (what the build calls) runs one compile or link under /usr/bin/time, appending to LOG.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/build_costs.sh

case "${1:-}" in
  build | summary) ;;
  *)
    [ -n "${BUILD_COSTS_LOG:-}" ] || { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
    out="" prev=""
    for a in "$@"; do
      [ "$prev" = "-o" ] && out=$a
      prev=$a
    done
    exec /usr/bin/time -a -o "$BUILD_COSTS_LOG" -f "%U %S %e %M $out" "$@"
    ;;
esac

case "$1" in
  build)
    preset=$2 log=$(realpath -m "$3")
    shift 3
    [ -x /usr/bin/time ] || { echo "build_costs: needs /usr/bin/time (Debian's time package)" >&2; exit 1; }
    cache=$(mktemp -d)
    trap 'rm -rf "$cache"' EXIT
    if [ -n "${CCACHE_FROM:-}" ]; then cp -a "$CCACHE_FROM"/. "$cache"/; fi
    export CCACHE_DIR=$cache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
    # ccache runs a missed compile through the prefix (a hit costs no compile and is not timed);
    # the links run through the same script as CMake's linker launcher.
    export CCACHE_PREFIX=$self BUILD_COSTS_LOG=$log
    : > "$log"
    cd "$root"
    rm -rf "build/$preset"
    cmake --preset "$preset" --no-warn-unused-cli "-DCMAKE_CXX_LINKER_LAUNCHER=$self" "-DCMAKE_CUDA_LINKER_LAUNCHER=$self" \
      "$@" >/dev/null
    start=$SECONDS
    cmake --build --preset "$preset" -j "${TREVIK_JOBS:-$(nproc)}" >/dev/null
    echo "build_costs: $preset built in $((SECONDS - start)) s wall; $(wc -l < "$log") timed steps in $log"
    # The private cache goes with the build; CCACHE_KEEP names a folder to keep a copy in.
    if [ -n "${CCACHE_KEEP:-}" ]; then rm -rf "$CCACHE_KEEP"; cp -a "$cache" "$CCACHE_KEEP"; fi
    ;;
  summary)
    log=$2 count=${3:-30}
    awk -v count="$count" -v user_only="${SUMMARY_USER:-0}" '
      NF >= 5 {
        cpu = user_only == 1 ? $1 : $1 + $2
        out = $5
        kind = "link"
        if (out ~ /\.(o|gch)$/) {
          kind = out
          sub(/^units\//, "", kind)
          sub(/_.*/, "", kind)
          sub(/\/.*/, "", kind)
          if (kind !~ /^(src|tests|bench|tools)$/) kind = "other"
          kind = "compile " kind
        }
        total += cpu; steps++
        by[kind] += cpu; n[kind]++
        line[steps] = sprintf("%7.1f s %6.0f MB  %s", cpu, $4 / 1024, out)
        cost[steps] = cpu
      }
      END {
        printf "%.0f CPU-s over %d steps\n", total, steps
        for (k in by) printf "%9.0f s %5d steps  %s\n", by[k], n[k], k | "sort -rn"
        close("sort -rn")
        for (i = 1; i <= steps; i++) printf "%012.3f %s\n", cost[i], line[i] | "sort -rn | head -n " count " | cut -c14-"
      }' "$log"
    ;;
esac
