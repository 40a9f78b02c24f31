// Small hy4flash packs for the family's tests, written with packgen. The defaults are the tiny
// model of tools/packgen/examples/hy4flash-tiny.txt: width 256, 3 layers (a dense layer 0, two
// window layers and one indexed layer), 8 heads a layer, 32 Q8_0 experts of latent 256 with 4
// routed a token, a vocabulary of 512, one Engram layer of 32-byte rows, a window of 8 and an
// indexer top-k of 8. Each field is one thing a test may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Hy4PackSpec {
  int64_t n_embd = 256;
  int64_t layers = 3;
  int64_t leading_dense = 1;
  int64_t heads = 8;
  int64_t experts = 32;
  int64_t experts_used = 4;
  int64_t expert_latent = 256;
  int64_t vocab = 512;
  int64_t window = 8;
  int64_t top_k = 8;
  int64_t context_length = 8192;
  // One bit per layer: a window layer (true) or an indexed one.
  std::vector<bool> window_layers = {true, true, false};
  uint32_t expert_type = 8;  // Q8_0 gate, up and down
  bool q8_embedding = false;  // token_embd.weight as Q8_0 rows, else BF16
  bool tokens_in_kv = true;   // the vocabulary count from gguf_kv's tokenizer.ggml.tokens
  bool random_layers = false;  // the layer tensors get seeded random values instead of zeros
  bool random_experts = false;  // whole seeded random expert blobs instead of 64 random bytes each
  // With random_layers and random_experts: weights conditioned like a trained model's (packgen's
  // condition_tensor for the layer tensors and the routers, conditioned expert blobs); `scaled`
  // then scales those values. The embedding and the output head keep packgen's random BF16 rows.
  // The drafter's BF16 tensors are conditioned the same way (with or without random layers).
  bool conditioned = false;
  // Random layer tensors whose values are scaled (Q8_0: the block scales; F32: the values), to keep
  // a random model's attention soft. Names without "blk.N." apply to every layer.
  std::vector<std::pair<std::string, float>> scaled;

  bool engram = true;
  int64_t engram_rows = 1024;
  int64_t engram_row_values = 32;
  std::vector<int64_t> engram_layers = {1};
  int64_t ngram_size = 3;
  int64_t heads_per_ngram = 4;

  // The DFly2 drafter: a "dfly" section of BF16 tensors that meta "dfly2" describes (not listed
  // in meta "tensors"). 0 layers: no drafter.
  int64_t dfly_layers = 0;
  int64_t dfly_width = 0;  // 0: n_embd
  int64_t dfly_heads = 0;  // 0: heads
  int64_t dfly_q_rank = 64;
  int64_t dfly_ffn = 64;
  int64_t dfly_correction = 64;
  int64_t dfly_linear_rows = 0;  // rows of N.self_attn.linear_gate.weight; 0: heads x 256
  std::vector<int64_t> dfly_kv_layers;     // empty: the last indexed layer for every drafter layer
  std::vector<int64_t> dfly_index_layers;  // the same
  std::string dfly_short_tensor;           // this tensor's recorded bytes are 2 short
  bool dfly_section = true;
  std::vector<std::pair<std::string, std::string>> dfly_members;

  // Replace (or, with an empty text, drop) members of meta.geometry, of meta.engram and of
  // the meta itself ("arch", "dfly2" ...), each as JSON text.
  std::vector<std::pair<std::string, std::string>> geometry;
  std::vector<std::pair<std::string, std::string>> engram_members;
  std::vector<std::pair<std::string, std::string>> meta;
  // The "experts.layout" text in place of the written one (the "experts" section is then
  // `experts_bytes` zero bytes).
  std::optional<std::string> layout_text;
  uint64_t experts_bytes = 1u << 20;
  // Further tensors, raw sections; sections left out ("experts.layout", "engram" ...).
  std::vector<tools::packgen::TensorSpec> tensors;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sections;
  std::vector<std::string> drop_sections;
  std::vector<std::string> drop_tensors;
};

// The packgen description of the pack.
tools::packgen::PackSpec hy4flash_pack_spec(const Hy4PackSpec& h);

// Writes the pack; false with packgen's message.
bool write_hy4flash_pack(const Hy4PackSpec& h, const std::string& path, std::string& error);

}  // namespace trevik::test
