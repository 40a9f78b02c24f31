#!/usr/bin/env bash
# The engine's main jobs on a fresh machine, on the tiny qwen35 pack (random weights, with its
# byte-level vocabulary). Builds the host flavour when needed. Run scripts/setup.sh first.
#   scripts/demo.sh          generates 16 tokens after a 20-token prompt, one "T id" line per token
#   scripts/demo.sh serve    starts `trevik --serve` and sends it a GEN request (token ids) and a
#                            GENT request (text), waiting for each one's DONE line
#   scripts/demo.sh bench    writes the pack's bench fixtures (scripts/bench_fixtures.sh) and runs
#                            trevik-bench's conv fixture on it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-generate}
case "$mode" in
  generate | serve | bench) ;;
  *)
    echo "usage: scripts/demo.sh [generate|serve|bench]" >&2
    exit 2
    ;;
esac
build=build/host
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset host >/dev/null
fi
targets=(trevik trevik_packgen_cli)
[ "$mode" = bench ] && targets+=(trevik_bench)
cmake --build --preset host --target "${targets[@]}" -j "${TREVIK_JOBS:-4}" >/dev/null
engine="$build/units/src_program_main/trevik"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pack="$out/qwen35-tiny.trevik"
"$build/units/tools_packgen_cli/trevik-packgen" tools/packgen/examples/qwen35-tiny.txt --pack "$pack" >/dev/null

case "$mode" in
  generate)
    "$engine" generate --model "$pack" \
      --tokens "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20" --max-new 16
    ;;
  serve)
    # The server answers on stdout; the end of its input stops a request still running, so each
    # request's DONE line is awaited before the next line and before QUIT.
    coproc ENGINE { "$engine" --serve --model "$pack" 2>"$out/serve.err"; }
    reply_through() {
      local line
      while IFS= read -r line <&"${ENGINE[0]}"; do
        echo "$line"
        case "$line" in "$1"* | ERR*) return 0 ;; esac
      done
      echo "the server ended early; its log:" >&2
      cat "$out/serve.err" >&2
      exit 1
    }
    reply_through READY
    echo "> GEN 8 1,2,3,4,5"
    printf 'GEN 8 1,2,3,4,5\n' >&"${ENGINE[1]}"
    reply_through DONE
    text="Tell me a tale"
    echo "> GENT 8 ${#text}"
    echo "> $text"
    printf 'GENT 8 %d\n%s' "${#text}" "$text" >&"${ENGINE[1]}"
    reply_through DONE
    printf 'QUIT\n' >&"${ENGINE[1]}"
    wait "$ENGINE_PID"
    ;;
  bench)
    scripts/bench_fixtures.sh
    "$build/units/tools_bench_bench_cli/trevik-bench" --model "$pack" -t conv --seed 1
    ;;
esac
