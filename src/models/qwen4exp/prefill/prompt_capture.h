// What a test reads of the prompt reader's layer steps: per sublayer of a chunk (a layer's mixer,
// then its feed-forward block), the rows the reader rounds to 16 bits on the way, copied to the
// host once the chunk's stream gets there.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::qwen4exp {

// One sublayer of one chunk of `tokens` rows: the BF16 streams its read took (n x 4W, the
// previous write folded in), the read's float input row (n x W), and the block's BF16 output
// (n x W); a GDN mixer's BF16 projection rows (n x channels), its BF16 gate rows, its BF16
// output before the gated norm and its fp16 output after it (n x value width each), and its
// normed queries and keys as the chunked rule reads them (per key head kh and chunk c of 16
// rows, at (kh x chunks + c) x 4096 words: the chunk's BF16 queries, then its keys, row r's
// value i at 128 r + 8 ((i / 8) xor r) + i mod 8; a row past the prompt holds zeros); an
// attention mixer's fp16 gated output (n x heads x head width); a MoE block's BF16
// shared-expert row (n x W); a GDN mixer's recurrent state after the chunk (key index x value
// head x value index, floats). A part the sublayer does not make stays empty.
struct PromptCapture {
  int64_t layer = 0;
  bool ffn = false;
  int64_t tokens = 0;
  std::vector<uint16_t> streams;
  std::vector<float> input;
  std::vector<uint16_t> output;
  std::vector<uint16_t> qkv, z, o, normed, queries_keys;
  std::vector<uint16_t> attended;
  std::vector<uint16_t> shared;
  std::vector<float> state;
};

// With a store, every chunk layer step of the process appends a capture per sublayer, waiting
// for its stream to copy the rows; null (the default) captures nothing and waits for nothing.
void prompt_capture(std::vector<PromptCapture>* store);

}  // namespace trevik::models::qwen4exp
