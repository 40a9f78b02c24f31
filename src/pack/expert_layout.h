// The expert layout of the loaded pack: per layer the weight types of the
// expert matrices, where the layer's blobs begin and how large one blob is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"

namespace trevik::pack {

inline constexpr int kExpertLayoutMaxVersion = 7;

struct ExpertLayout {
  bool present = false;
  int64_t layers = 0;
  int64_t experts = 0;
  std::vector<kernels::cpu::ActivationFormat> rows;  // the CPU pool's record of each layer
  std::vector<int64_t> offsets;
  std::vector<uint64_t> blob_bytes;
  int32_t version = 0;
  uint64_t largest_blob = 0;
  uint64_t total_bytes = 0;
};

// The process-wide layout (empty until a layout is loaded).
const ExpertLayout& expert_layout();

// Reads and checks a layout text against the model's geometry and publishes
// it. On failure the published layout stays as it was.
bool load_expert_layout(const std::string& text, int64_t layers, int64_t experts, std::string& error,
                        int64_t hidden, int64_t feed_forward, int32_t swiglu_limit);

// Bytes of one converted gate/up input row in the CPU pool's buffers: the largest gate/up
// input of the published layout's layers, at least 6144 and a multiple of 64.
uint64_t pool_buffer_width();

// Publishes a layout that is not present: `layers` default rows, no experts.
void clear_expert_layout(int64_t layers);

}  // namespace trevik::pack
