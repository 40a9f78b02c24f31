// The native engine's copy of the LM head on the card: "output.weight" in its own quantized type
// (Q8_0 rows may be repacked into panels, a Q6_K head may get a packed proxy for screening), or
// the ready-made W8A8 head of the pack's "head_i8" section.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pack/json.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"

namespace trevik::models::qwen4exp {

// Where the head may come from: the model's GGUF shards and the pack's "head_i8" section.
struct HeadFiles {
  std::vector<std::string> shards;
  pack::PackSection head_i8;
};

struct NativeHead {
  void* weights = nullptr;  // "output.weight" in its native type (null for a W8A8 head)
  void* proxy = nullptr;    // packed Q6_K proxy
  void* act_q8 = nullptr;   // q8_1 activation of one column of n_embd
  uint64_t bytes = 0;
  int32_t n_embd = 0;
  int32_t n_vocab = 0;
  uint32_t type = 0;
  uint8_t panels = 0;
  void* w8a8 = nullptr;  // n_vocab rows of n_embd int8, then at the next 16 bytes n_vocab fp32 scales

  bool loaded() const { return weights != nullptr || w8a8 != nullptr; }

  // Device bytes of the head's weights.
  static bool vram_bytes(const HeadFiles& files, const pack::JsonValue& meta, uint64_t& bytes, std::string& error);
  // Allocates the buffers and queues the copies into the plan.
  bool load(const HeadFiles& files, const pack::JsonValue& meta, int64_t n_embd, int64_t n_vocab,
            core::LoadPlan& plan, std::string& error);
  // Builds the derived forms once the copies have landed (default stream, synchronised).
  bool build_planes(std::string& error);
  // Logits of one fp32 row.
  bool launch(const float* input, float* logits, cudaStream_t stream, std::string& error);
  // Frees the int8 head, the proxy, the activation buffer and the weight rows.
  void release();
};

}  // namespace trevik::models::qwen4exp
