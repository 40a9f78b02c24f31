// The K/V plane records the attention kernels read per attention layer.
#pragma once

#include <cstdint>

namespace trevik::kernels {

// Quantized K/V planes of one attention layer.
struct KvInt8 {
  void* k = nullptr;
  void* v = nullptr;
  void* k_scales = nullptr;
  void* v_scales = nullptr;
  uint8_t nvfp4 = 0;
  uint8_t k8v5 = 0;
  uint64_t row_pitch = 0;  // 0: each plane is contiguous
};

// The streamed K/V of one attention layer: positions from `resident_rows` on lie in
// page-locked, device-mapped host memory.
struct KvFar {
  int64_t resident_rows = INT64_MAX;
  void* k16 = nullptr;
  void* v16 = nullptr;
  void* k8 = nullptr;
  void* v8 = nullptr;
  void* k_scales = nullptr;
  void* v_scales = nullptr;
  void* spare[2] = {nullptr, nullptr};
};

}  // namespace trevik::kernels
