// The start's check that the dense tensors match the layer shapes the native kernels are built
// for, the layer tensor name, and the release of the one-shot loop's session buffers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/state_geometry.h"
#include "pack/dense_index.h"

namespace trevik::models::qwen4exp {

// "blk." + layer + "." + suffix.
std::string block_tensor_name(int64_t layer, const std::string& suffix);

// Formats "layer L: blk.L.SUFFIX WORD is ACTUAL, the kernels require REQUIRED" into `error`;
// answers false.
bool layer_requirement_error(std::string& error, int64_t layer, const std::string& suffix, const char* word,
                             int64_t actual, int64_t required);

// Every tensor layer `layer`'s kind needs, with its shape or element count and engine form.
bool check_layer(const pack::DenseTensors& tensors, const StateGeometry& g, int64_t layer, std::string& error);
// Every layer, then the count of attention and GDN layers against the geometry's.
bool check_layer_tensors(const pack::DenseTensors& tensors, const StateGeometry& g, std::string& error);

// The page-locked staging of one direction of the one-shot loop's copies.
struct StagingRecord {
  void* pinned = nullptr;
  uint64_t bytes = 0;
};

// The buffers of the one-shot decode loop's session.
struct NativeSessionBuffers {
  std::vector<void*> allocations;  // device allocations
  void* staging[3] = {nullptr, nullptr, nullptr};  // page-locked
  void* spare = nullptr;                           // page-locked
  StagingRecord records[2];
  cudaStream_t streams[2] = {nullptr, nullptr};
  cudaEvent_t events[2] = {nullptr, nullptr};
  std::vector<int32_t> tokens;
  std::vector<float> logits;
  std::string note;

  // Frees the device allocations, the page-locked buffers, the streams and events, then the
  // host vectors and the note. Safe to call twice.
  void release();
};

}  // namespace trevik::models::qwen4exp
