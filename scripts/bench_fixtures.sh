#!/usr/bin/env bash
# Writes trevik-bench's fixtures for the example qwen35 packs into data/bench/qwen35 (or the folder
# given), where trevik-bench looks for a qwen35 model's own fixtures: conv.ids, struct.ids and
# prose.ids (one line each) and prefill.ids (three lines: before the body, the body, after it).
# Each prompt is one user turn of the qwen chat markup with thinking off and the generation prompt
# added, written in the ids of the example packs' byte-level vocabulary: byte b is id b, and the
# markup tokens <|im_start|> and <|im_end|> are 509 and 510 (tools/packgen/examples/qwen35-tiny.txt).
# Packs with another vocabulary need fixtures made with their own tokenizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/data/bench/qwen35}
mkdir -p "$dir"
export LC_ALL=C
im_start=509
im_end=510

# The byte ids of a text, comma-separated.
bytes() {
  printf '%s' "$1" | od -An -tu1 -v | tr -s ' \n' '\n\n' | sed '/^$/d' | paste -sd, -
}

# A user turn and the assistant's opening, thinking off.
turn() {
  printf '%s,%s,%s,%s,%s,%s,%s\n' "$im_start" "$(bytes $'user\n')" "$(bytes "$1")" "$im_end" "$(bytes $'\n')" \
    "$im_start" "$(bytes $'assistant\n<think>\n\n</think>\n\n')"
}

turn "Explain how a B-tree differs from an LSM tree, with a worked example of each. About 600 words." \
  >"$dir/conv.ids"
turn "Compare a B-tree and an LSM tree as a JSON array of objects with the keys \"dimension\", \
\"btree_behavior\", \"lsm_tree_behavior\" and \"winner\" (btree, lsm_tree or depends), one object for \
each of writes, reads, space and recovery." >"$dir/struct.ids"
turn "Write an essay on the Odyssey." >"$dir/prose.ids"

sentence="The archive keeps every ledger of the harbour: ships, cargo, tolls and the weather of each day. "
body=""
while [ ${#body} -lt 40000 ]; do body+="$sentence"; done
{
  printf '%s,%s\n' "$im_start" "$(bytes $'user\n')"
  printf '%s\n' "$(bytes "${body:0:40000}")"
  printf '%s,%s,%s,%s,%s\n' "$(bytes $'\n\nIn one sentence, what is this document?')" "$im_end" "$(bytes $'\n')" \
    "$im_start" "$(bytes $'assistant\n<think>\n\n</think>\n\n')"
} >"$dir/prefill.ids"
echo "bench fixtures written to $dir"
