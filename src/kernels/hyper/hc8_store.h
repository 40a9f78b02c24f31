// The process-wide store of the 8-bit copies of the hyper-connection matrices: int8 codes, row
// after row, followed directly by one FP16 scale per 32 columns (scale_stride scales per row).
// A copy is keyed by the address of the BF16 matrix it stands for, or, when it has no BF16
// source, by its own codes address. The copies belong to the model that made them: it releases
// them all with hc8_release_all() when it is released, before a later model's matrices can take
// the addresses they are keyed by.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

struct Hc8Copy {
  const int8_t* codes = nullptr;
  const uint16_t* scales = nullptr;  // FP16 bits
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t scale_stride = 0;  // FP16 scales per row
  uint64_t bytes = 0;        // codes and scales
  bool standalone = false;   // made without a BF16 source; keyed by its own codes address
};

// cols / 32 rounded up to a multiple of 8.
int32_t hc8_scale_stride(int32_t cols);

// Reserves a copy of rows x cols (cols a multiple of 32) for `source` (or a standalone copy when
// null) and returns its key, with the two planes to fill in *codes and *scales. Returns the
// source with both planes null when it already has a copy, and null on a bad shape or when the
// device has no room ("no VRAM for an 8-bit copy (%zu bytes)", store unchanged).
const void* hc8_prepare(const void* source, int32_t rows, int32_t cols, int8_t** codes, uint16_t** scales);
bool hc8_lookup(const void* key, Hc8Copy* copy);
bool hc8_find(const void* key, const int8_t** codes, const uint16_t** scales, uint64_t* bytes = nullptr);
uint64_t hc8_total_bytes();
// Frees every copy and the allocator's device memory, and forgets them all (the store as at the
// start of the process, but for the allocation count below).
void hc8_release_all();

// Rows row0 .. row0 + nrows - 1 of the copy as BF16 into out (nrows x cols values from out[0]).
// The launch is not checked here.
void hc8_dequant_bf16(const Hc8Copy& copy, int64_t row0, int64_t nrows, uint16_t* out, cudaStream_t stream);

// Test support: how many device allocations the copy allocator has made.
uint64_t hc8_allocations_for_test();

}  // namespace trevik::kernels
