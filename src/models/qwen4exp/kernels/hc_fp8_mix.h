// The FP8 hyper-connection read of the 2048-wide geometry (4 streams, low rank 256) for 1 to 512
// tokens: the registry of FP8 matrices (E4M3 codes with one BF16 scale per row), the per-card
// scratch and the read itself. Registering a matrix installs the read behind
// HcFusedArgs::fp8_read, so that every hyper-connection read finds it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

namespace trevik::kernels {
struct HcFusedArgs;
}

namespace trevik::models::qwen4exp {

// The kernels a read takes: by its token count (1 to 4 tokens the small path, 5 to 512 the
// encoded path), or either path for 1 to 4 tokens.
enum class HcFp8Path { by_count, small, encoded };

struct HcFp8Matrix {
  const uint8_t* codes = nullptr;    // rows x cols E4M3 codes, row-major
  const uint16_t* scales = nullptr;  // one BF16 per row
};

// Makes sure the current card has the reads' scratch (ends the process when it has no room),
// then records (or replaces) the matrix under `key`.
void hc_fp8_register(const void* key, const uint8_t* codes, const uint16_t* scales);
bool hc_fp8_has(const void* key);
// Forgets every matrix, frees each card's scratch and removes the read from
// HcFusedArgs::fp8_read: the matrices belong to the model that registered them, which calls this
// when it is released (its FP8 blocks are freed with it, and a later model's matrices may take
// their addresses).
void hc_fp8_release_all();
// The current card's scratch; with `allocate`, made when missing. Ends the process when there is none.
void* hc_fp8_scratch(bool allocate);

// Test support: the read of `a` (1 to 4 tokens) through `path`, checked as every read; false when
// its matrices are not registered.
bool hc_fp8_read_through(const kernels::HcFusedArgs& a, HcFp8Path path, cudaStream_t stream);

// Test support: what one read handed to its up product and took in, per token: n's BF16 codes
// (hc x width); on the small path (1 to 4 tokens) the low-rank vector before its E4M3 codes
// (rank values; empty on the encoded path); the layer input's q8_1 blocks (width / 32 blocks of
// 36 bytes: fp16 scale, fp16 sum, 32 codes; empty where the read writes none); and the previous
// block's output the read folds in with its write: its row (`previous`, width values), or its
// `parts` rows (parts x width) with their weights and the shared row (empty without one); all
// empty for a read with no write.
struct HcFp8Capture {
  const void* down = nullptr;  // the read's down matrix
  int32_t tokens = 0;
  int32_t parts = 0;
  std::vector<uint16_t> normalized;
  std::vector<float> low_rank;
  std::vector<uint8_t> q8;
  std::vector<float> previous, part_rows, part_weights, shared;
};
// With a store, every read of the process queued from then on appends its capture when its
// stream gets there, a read recorded in a graph at each replay (so a store set before the
// engine starts sees the windows' reads); null (the default) captures nothing and records none.
void hc_fp8_capture(std::vector<HcFp8Capture>* store);

inline constexpr uint64_t kHcFp8ScratchBytes = 42536960;
inline constexpr uint64_t kHcFp8HalfBytes = 21268480;

}  // namespace trevik::models::qwen4exp
