// Small inkling2 packs for the family's tests, written with packgen. The width of 2304 and the
// attention shapes are the only geometry the family runs, so a pack is ~235 MB of which
// nothing is written unless a test asks for bytes: every tensor and every expert blob is a hole
// of the sparse file (zeros). The defaults: 4 layers in blocks of 1 (a prelude layer, two
// loop layers run twice, a coda layer: 6 visits), windows 1,0,1,0, 32 Q8_0 experts of width
// 128 with 2 used a token, controllers of rank 16, a vocabulary of 512, the attention
// constants set. Each field is one thing a test may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Inkling2PackSpec {
  int64_t layers = 4;
  int64_t block_size = 1;
  int64_t loop_start = 1;
  int64_t loop_end = 3;
  int64_t loop_count = 2;
  std::vector<bool> window_layers = {true, false, true, false};
  int64_t experts = 32;
  int64_t experts_used = 2;
  int64_t expert_ff = 128;
  int32_t gate_up_type = 8;  // Q8_0
  int32_t down_type = 8;
  int64_t gate_rank = 16;
  int64_t vocab = 512;
  int64_t context_length = 32768;
  uint32_t trunk_type = 8;  // of the projection stacks: Q8_0, or BF16 (30)
  bool random_tensors = false;  // seeded random weights in place of holes
  bool dspark = false;          // the DSpark keys
  bool dflash2 = false;         // the DFlash 2 keys
  // The DSpark drafter the engine runs, keys and tensors: 3 layers (windows 1,0,1 of 64 positions),
  // feed-forward 256, targets `dspark_targets` (the last one the visit count).
  bool dspark_drafter = false;
  std::vector<int64_t> dspark_targets = {1, 3, 4, 6};

  // gguf_kv members under "inkling2." replaced, or dropped when without a value.
  std::vector<std::pair<std::string, std::optional<pack::GgufValue>>> keys;
  // Top-level meta members replaced or dropped the same way ("arch" ...).
  std::vector<std::pair<std::string, std::string>> meta;
  // The "experts.layout" text in place of the written one, and the bytes of the "experts"
  // section then (a hole).
  std::optional<std::string> layout_text;
  uint64_t experts_bytes = 0;  // 0: the written layout's blobs
  std::vector<std::string> drop_sections;
  std::vector<tools::packgen::TensorSpec> tensors;  // further tensors
  std::vector<std::string> drop_tensors;
};

// Bytes of one expert blob of the pack's types at width 2304.
uint64_t inkling2_blob_bytes(const Inkling2PackSpec& s);

// The packgen description of the pack.
tools::packgen::PackSpec inkling2_pack_spec(const Inkling2PackSpec& s);

// Gives a pack of seeded random tensors weights in the range where every product is well
// conditioned: no sink or output gate (the attention is not starved to zero), norm weights of 0.02
// to 0.08 (the experts and the key and query limits work below their caps; the DSpark drafter's
// own norms keep their draws), expert biases spread over the experts, controller gates of at most
// 0.02 (the blends stay off the steep middle of their tanh).
void condition_random_weights(tools::packgen::PackSpec& pack);

// After condition_random_weights, the routed experts and what feeds them conditioned like a
// trained model's: the FFN norms' weights 1 +- 0.1, the router rows a gain of 1 / sqrt(2304)
// (so that no chosen expert's score is 0 or 1 and its weight counts), and MXFP8 and NVFP4 blobs
// gate and up rows a gain of 3 / sqrt(2304), down rows 1 / sqrt(feed-forward), the block scales
// varied by a power of two at random (packgen's conditioned MXFP8 and NVFP4 blobs). The attention
// keeps the small norms that condition_random_weights gives its unconditioned Q8_0 rows unless
// condition_attention conditions it too.
void condition_experts(tools::packgen::PackSpec& pack);

// After condition_random_weights, the attention of every layer conditioned like a trained model's
// (packgen's condition_tensor): its input norms' weights ("attn_norm" of the window layers, the
// query, key and value input norms of the others) 1 +- 0.1, and its Q8_0 projections (query,
// relative, key, value, the key and value convolution projections, the output) a gain of
// 1 / sqrt(fan-in), every block's scale times a seeded factor in [0.5, 1.5] besides. The sink and
// the output gate stay zero; the query and relative clips, biases and convolutions keep their
// draws, and BF16 projection stacks their raw draws. The family's random packs (the window,
// generate, drafter, DSpark, DFlash 2 and NVFP4 reader packs, the served one of the families'
// tests) take it after condition_random_weights; the MXFP8 reader's pack does not (its test says
// why).
void condition_attention(tools::packgen::PackSpec& pack);

// Leaves a hole (zeros) for each expert blob of a conditioned pack that no token routes to: the
// routing ranks sigmoid scores (0 to 1) plus biases that condition_random_weights spreads 1.5
// apart, so an expert whose bias lies more than 1 below the `used`-th largest of its layer is
// never chosen. A forward then reads the bytes it read before, at a fraction of the writing.
void hole_unrouted_experts(tools::packgen::PackSpec& pack, int64_t used);

// The random head's top two logits stand a fraction of a percent apart, closer than any rounding
// bound. Two of its rows (77 and 300) become a random row r times 32 and its negation: their
// logits are 32 and -32 times the final state's projection on r, so one of the two leads every
// other logit by far (unless the projection is nearly 0), and which one is the projection's sign,
// a function of the whole forward.
void sharpen_head(tools::packgen::PackSpec& pack);

// Writes the pack; false with packgen's message.
bool write_inkling2_pack(const Inkling2PackSpec& s, const std::string& path, std::string& error);

}  // namespace trevik::test
