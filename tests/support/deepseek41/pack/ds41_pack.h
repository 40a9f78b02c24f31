// Small deepseek41 packs for the family's loading tests, written with packgen. The layer kernels
// are built for a width of 5120, so the defaults keep it: 3 layers (compress ratio 1 on layer 2),
// 32 Q8_0 experts of 256 with 4 routed a token, a vocabulary of 512, one Engram layer of IQ4_NL
// rows, F32 routers (BF16 on layer 0). Only the embedding rows and the first bytes of each expert
// blob are written; every other tensor is a hole of the sparse file. Each field is one thing a
// test may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Ds41PackSpec {
  int64_t layers = 3;
  int64_t width = 5120;
  int64_t experts = 32;
  int64_t experts_used = 4;
  int64_t expert_ffn = 256;
  int64_t vocab = 512;
  int64_t context_length = 65536;  // 0: not written
  std::vector<int64_t> compress_ratios = {0, 0, 1};
  uint32_t expert_type = 8;     // gate, up and down
  uint32_t embedding_type = 8;  // token_embd.weight: Q8_0, Q5_K or Q6_K rows
  uint32_t layer0_router_type = 30;

  // Every tensor a decode reads written with seeded values (attention, hyper-connections, norms,
  // the shared expert, the head, the Engram layers' product and gate, IQ4_NL Engram rows of
  // values within +-1) and whole expert blobs, for runs of the model.
  bool weights = false;
  // With `weights`: the weights conditioned like a trained model's (matrix gains near
  // 1 / sqrt(fan-in), Q8_0 block scales that vary by a seeded factor in [0.5, 1.5], norms 1 +- 0.1,
  // router biases +- 0.1, conditioned expert blobs), so that a rounding difference does not grow
  // from layer to layer. Off: every Q8_0 block of one scale (1/127) and unscaled seeded values.
  bool conditioned = false;

  bool engram = true;
  int64_t engram_rows = 4096;
  std::vector<int64_t> engram_layers = {1};
  int64_t ngram_size = 4;
  int64_t heads_per_ngram = 8;
  int64_t token_map_size = 0;  // 0: the vocabulary; negative: no token map
  bool tokens_in_kv = true;    // the vocabulary from gguf_kv's tokenizer.ggml.tokens

  // The DSpark drafter's GGUF in the "dspark/gguf" section at the geometry the drafter runs (3
  // stages, 128 MXFP4 experts a stage: about 7.7 GB in all), reading `drafter_targets`, its mask
  // token the vocabulary's last id. Each tensor's first `drafter_random_cap` bytes are seeded
  // values, the rest a hole of the sparse file; a profile keeping experts 0..31 keeps each stage's
  // random prefix.
  bool drafter = false;
  std::vector<int64_t> drafter_targets = {0, 2};
  uint64_t drafter_random_cap = 1u << 20;

  // A vision projector in the "vision/mmproj" section: one block of the image encoder with
  // seeded weights, projecting to `projector_dim` (0: the width) under an
  // `image_min_pixels` of `projector_min_pixels`. Its two projector matrices are seeded values
  // scaled by 1 / sqrt(their input width), so that a picture's rows come out near the embedding
  // rows' scale.
  bool projector = false;
  int64_t projector_dim = 0;
  int64_t projector_min_pixels = 0;

  // Replace (or, with an empty text, drop) members of meta.geometry, meta.engram and the meta
  // itself, each as JSON text.
  std::vector<std::pair<std::string, std::string>> geometry;
  std::vector<std::pair<std::string, std::string>> engram_members;
  std::vector<std::pair<std::string, std::string>> meta;
  // The "experts.layout" text in place of the written one (the "experts" section is then
  // `experts_bytes` zero bytes).
  std::optional<std::string> layout_text;
  uint64_t experts_bytes = 1u << 20;
  std::vector<tools::packgen::TensorSpec> tensors;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sections;
  std::vector<std::string> drop_sections;
  std::vector<std::string> drop_tensors;
};

// The small model the window tests run: seeded weights over three layers, Engram layers 2 and 1
// (in that order: the reads of the lowest one go first) of bigrams and trigrams with two heads
// each, a compressed third layer and narrow experts.
inline Ds41PackSpec ds41_engram_model() {
  Ds41PackSpec spec;
  spec.weights = true;
  spec.engram_layers = {2, 1};
  spec.ngram_size = 3;
  spec.heads_per_ngram = 2;
  spec.compress_ratios = {0, 0, 2};
  spec.expert_ffn = 64;
  spec.geometry = {{"swiglu_clamp_shexp", "[9.5, 9.5, 9.5]"}};
  return spec;
}

// The drafter's GGUF as the pack holds it.
tools::packgen::GgufSpec ds41_drafter_gguf(const Ds41PackSpec& d);

// The vision projector's GGUF as the pack holds it.
tools::packgen::GgufSpec ds41_projector_gguf(const Ds41PackSpec& d);

// The packgen description of the pack.
tools::packgen::PackSpec ds41_pack_spec(const Ds41PackSpec& d);

// Writes the pack; false with packgen's message.
bool write_ds41_pack(const Ds41PackSpec& d, const std::string& path, std::string& error);

// The same bytes at `path`, copied from the pack of the same description that this build of the
// test binary kept for the next process (tests/support/pack_copy.h), else written and kept: a
// full-weight pack's seeded and quantized values cost a process about a second of CPU, a copy a
// fifth of that. Only full-weight descriptions are kept: one without its weights is mostly holes
// of the sparse file (which a copy would write out), and so is the drafter's section; and one
// with tensors of a test's own is written every time.
bool write_kept_ds41_pack(const Ds41PackSpec& d, const std::string& path, std::string& error);
// The same for a test whose runs only read the pack: `path` a hard link to the kept pack, where
// a copy costs a load 0.1-0.5 s of CPU (550 MB written into the file system, most of it system
// time) and the link nothing. A test that changes its pack's bytes takes its own copy
// (write_kept_ds41_pack): through a link the change would reach every later process. A
// symbolic link where the tree lies on another file system; a copy where nothing is kept yet.
bool link_kept_ds41_pack(const Ds41PackSpec& d, const std::string& path, std::string& error);
// The name the kept pack of `d` goes by ("ds41-" and a hash of every field), empty for a
// description that is written every time.
std::string ds41_pack_key(const Ds41PackSpec& d);

}  // namespace trevik::test
