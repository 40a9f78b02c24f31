#!/usr/bin/env bash
# The engine's main jobs on a fresh machine, on the tiny packgen pack of an architecture (random
# weights, with its byte-level vocabulary). Builds the host flavour when needed. Run
# scripts/setup.sh first.
#   scripts/demo.sh [ARCH]        generates after a short prompt, one "T id" line per token
#                                 (qwen35: 16 tokens after a 20-token prompt; the others run the
#                                 generate line of their example's header)
#   scripts/demo.sh [ARCH] serve  starts `trevik --serve` as its example's header says and sends it
#                                 a GEN request (token ids) and a GENT request (text), waiting for
#                                 each one's DONE (or ERR) line
#   scripts/demo.sh [ARCH] bench  writes the qwen35 packs' bench fixtures (scripts/bench_fixtures.sh)
#                                 and runs trevik-bench's conv fixture on the pack (qwen35 and
#                                 qwen35moe: the fixtures are in their vocabulary's ids)
# ARCH is one of qwen35 (the default), qwen35moe, qwen4exp, glm5next, hy4flash, deepseek41,
# inkling2, ernie55 and gemma4; its pack is tools/packgen/examples/<its example>.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
usage() {
  echo "usage: scripts/demo.sh [qwen35|qwen35moe|qwen4exp|glm5next|hy4flash|deepseek41|inkling2|ernie55|gemma4] [generate|serve|bench]" >&2
  exit 2
}
arch=qwen35
case "${1:-}" in
  qwen35 | qwen35moe | qwen4exp | glm5next | hy4flash | deepseek41 | inkling2 | ernie55 | gemma4)
    arch=$1
    shift
    ;;
esac
mode=${1:-generate}
[ $# -le 1 ] || usage
case "$mode" in
  generate | serve | bench) ;;
  *) usage ;;
esac
case "$arch" in
  qwen35) example=qwen35-tiny ;;
  qwen35moe) example=qwen35-moe ;;
  *) example=$arch-tiny ;;
esac
description=tools/packgen/examples/$example.txt
if [ "$mode" = bench ] && [ "$arch" != qwen35 ] && [ "$arch" != qwen35moe ]; then
  echo "scripts/demo.sh: bench runs on the qwen35 and qwen35moe packs, whose vocabulary the bench" \
    "fixtures are written in; $arch has no fixtures" >&2
  exit 2
fi

build=build/host
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset host >/dev/null
fi
targets=(trevik trevik_packgen_cli)
[ "$mode" = bench ] && targets+=(trevik_bench)
cmake --build --preset host --target "${targets[@]}" -j "${TREVIK_JOBS:-4}" >/dev/null
# TREVIK_DEMO_ENGINE names another engine to run, as a command line (scripts/windows_stamp.sh runs
# trevik.exe under Wine so).
read -r -a engine <<<"${TREVIK_DEMO_ENGINE:-$build/units/src_program_main/trevik}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The header's command lines: "# trevik-packgen ... --pack FILE [--profile PROFILE]",
# "# trevik generate ..." and "# trevik --serve ...", FILE standing for the pack and PROFILE for
# the expert profile packgen writes beside it.
header_line() { sed -n "s/^# trevik $1 //p" "$description" | head -n 1; }
file=$(sed -n 's/^# trevik-packgen .* --pack \([^ ]*\).*/\1/p' "$description" | head -n 1)
profile_file=$(sed -n 's/^# trevik-packgen .* --profile \([^ ]*\).*/\1/p' "$description" | head -n 1)
pack="$out/$file"
packgen_args=("$description" --pack "$pack")
[ -z "$profile_file" ] || packgen_args+=(--profile "$out/$profile_file")
"$build/units/tools_packgen_cli/trevik-packgen" "${packgen_args[@]}" >/dev/null
# The words of a header line with the pack's (and the profile's) path for its file name.
words_of() {
  local w
  for w in $1; do
    if [ "$w" = "$file" ]; then
      printf '%s\n' "$pack"
    elif [ -n "$profile_file" ] && [ "$w" = "$profile_file" ]; then
      printf '%s\n' "$out/$profile_file"
    else
      printf '%s\n' "$w"
    fi
  done
}
if [ -z "$(header_line generate)" ] || [ -z "$(header_line --serve)" ]; then
  echo "scripts/demo.sh: $description names no generate and serve lines" >&2
  exit 2
fi
mapfile -t generate_flags < <(words_of "$(header_line generate)")
mapfile -t serve_flags < <(words_of "$(header_line --serve)")
flag_value() {
  local i
  for ((i = 0; i + 1 < ${#generate_flags[@]}; i++)); do
    [ "${generate_flags[$i]}" = "$1" ] && printf '%s' "${generate_flags[$((i + 1))]}"
  done
  return 0
}
tokens=$(flag_value --tokens)

case "$mode" in
  generate)
    if [ "$arch" = qwen35 ]; then
      "${engine[@]}" generate --model "$pack" \
        --tokens "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20" --max-new 16
    else
      echo "> trevik generate ${generate_flags[*]}"
      "${engine[@]}" generate "${generate_flags[@]}"
    fi
    ;;
  serve)
    # The server answers on stdout; the end of its input stops a request still running, so each
    # request's DONE line is awaited before the next line and before QUIT.
    echo "> trevik --serve ${serve_flags[*]}"
    coproc ENGINE { "${engine[@]}" --serve "${serve_flags[@]}" 2>"$out/serve.err"; }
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
    echo "> GEN 8 $tokens"
    printf 'GEN 8 %s\n' "$tokens" >&"${ENGINE[1]}"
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
