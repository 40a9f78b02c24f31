// NVFP4 prompt experts: per-expert planning tables, 4-bit activation quantizers (token rows and
// expert-grouped token tiles, one- and two-term) and the size rules callers carve scratch with.
// Every call enqueues work on the caller's stream; failures log one line and end the process.
#pragma once

#include <cstdint>

#include <cuda.h>
#include <cuda_runtime.h>
#include <trevik/kernels/tensor_map.h>

#include "prefill/lowp/fp4_layout.h"
#include "prefill/prompt_bytes.h"

namespace trevik::prefill::fp4 {

// Padded row offsets (64-row tiles), 128-row block offsets and the first 64-row tile of each
// expert (`third`, may be null) from row offsets of `experts` + 1 entries; experts in 1..1024.
void plan_blocks(const int* row_offsets, int experts, int* padded, int* blk_off, cudaStream_t stream,
                 int* third = nullptr);

// Float (or fp16) token rows into the token-row layout; rows <= 0 do nothing.
void quantize_tokens(const float* source, int64_t rows, int64_t columns, int64_t ld, uint8_t* destination,
                     float* row_scales, cudaStream_t stream, bool two_terms = false);
void quantize_tokens_f16(const uint16_t* source, int64_t rows, int64_t columns, int64_t ld, uint8_t* destination,
                         float* row_scales, cudaStream_t stream);

// True when the float quantizers take rows of `columns` values: token rows (`quantize_tokens`)
// or expert-grouped rows (`quantize`).
bool takes_token_columns(int64_t columns, bool two_terms);
bool takes_grouped_columns(int64_t columns, bool two_terms);

// Expert-grouped rows (sorted as `row_offsets` says) into token tiles at the padded offsets;
// the fp16 form writes two-term tiles.
void quantize(const float* source, const int* row_list, const int* row_offsets, const int* padded, int experts,
              uint8_t* destination, float* row_scales, int64_t columns, int64_t ld, int64_t rows,
              cudaStream_t stream, bool two_terms = false);
void quantize_f16(const uint16_t* source, const int* row_offsets, const int* padded, int experts,
                  uint8_t* destination, float* row_scales, int64_t columns, int64_t ld, int64_t rows,
                  cudaStream_t stream);

// Size rules.
// (`token_tile_bytes` and `padded_rows` are the planners', prefill/prompt_bytes.h.)
static_assert(token_tile_bytes(64, 128, 0) == kTileBytes, "a token tile is 64 rows of 128 values with their scales");
inline bool whole_tiles(int a, int b) { return a % 256 == 0 && b % 256 == 0; }

// A batch of at most 16 consecutive experts: row offsets rebased to the batch's first row
// (`row_offsets` points at the first expert's entry) and the padded offsets of those.
void plan_batch(const int* row_offsets, int experts, int* rebased, int* padded, cudaStream_t stream);

// One NVFP4 expert product (gate/up with the gated activation, or down). The layer form is
// chosen by `expert_base` or `expert_table`; otherwise the inline form over `weights`.
// Blob: gate rows (I), up rows (I), down rows (H) of 36-byte blocks, then a 16-byte tail of
// float scales (gate, up, down). A layer-form down product applies the tail's down scale; the
// inline gate/up product folds the down scale into its outputs, since the inline down product
// is given no tail (tail offset 0 means none).
struct GemmDesc {
  int64_t weights[16] = {};
  int64_t matrix_offset = 0;
  int64_t n = 0;
  int64_t k = 0;
  int32_t experts = 0;
  const void* a = nullptr;
  const float* a_row_scales = nullptr;
  const int* row_offsets = nullptr;
  const int* padded_offsets = nullptr;
  float* out = nullptr;
  uint16_t* out_f16 = nullptr;
  int64_t ldo = 0;
  int64_t rows = 0;
  bool gate = false;
  const int* token_rows = nullptr;
  int64_t a_rows = 0;
  int64_t tail_offset = 0;
  const void* expert_base = nullptr;
  int64_t expert_stride = 0;
  const void* const* expert_table = nullptr;
  const int* blk_off = nullptr;
  int64_t blocks = 0;
  const int* dst_rows = nullptr;
  float act_params[2] = {0.0f, 0.0f};  // softcaps of the gate and up values (0: none)
  bool two_terms = false;
  bool gelu = false;
};

void gemm(const GemmDesc& description, cudaStream_t stream);

// A prompt pipeline's group of up to 16 experts of one layer.
struct Group {
  int32_t experts = 0;
  int64_t weights[16] = {};
  const int* host_offsets = nullptr;
  const int* row_offsets = nullptr;
  const int* token_rows = nullptr;
  const void* a = nullptr;
  const float* a_row_scales = nullptr;
  int64_t a_rows = 0;
  int64_t down_offset = 0;
  int64_t tail_offset = 0;
  float* mid = nullptr;
  float* out = nullptr;
  uint8_t* mid_q = nullptr;
  float* mid_scales = nullptr;
  int* padded_offsets = nullptr;
  int* rebased_offsets = nullptr;
  int32_t hidden = 0;
  int32_t width = 0;
};

// Runs the group in batches of consecutive experts whose rows fit `budget` (the first expert
// of a batch always goes in); returns the number of batches.
int count_batches(Group& group, int64_t budget, cudaStream_t stream);
// Gate/up, rebasing and planning, quantization of the intermediate and down for experts
// first .. first + count - 1.
void run_batch(Group& group, int first, int count, cudaStream_t stream);

// A whole expert pass of up to 128 experts over rows grouped and planned on the card: gate/up
// into a bf16 intermediate, its quantization into token tiles, down into float rows. Row numbers
// are those of `row_offsets` (which need not start at 0): sorted row i reads token
// token_rows[i], writes mid row i and out row i. Widths H and I multiples of 256 take the
// persistent TMA kernels, others the plain kernels; the results agree within rounding.
struct BatchDesc {
  int32_t experts = 0;
  int64_t weights[128] = {};
  const int* row_offsets = nullptr;
  const int* padded_offsets = nullptr;
  const int* blk_off = nullptr;
  const int* plan_extra = nullptr;  // the third table of plan_blocks
  const int* token_rows = nullptr;
  const void* a = nullptr;          // token rows, one term
  const float* a_row_scales = nullptr;
  int64_t a_rows = 0;
  int64_t rows = 0;
  int64_t down_offset = 0;
  int64_t tail_offset = 0;
  uint16_t* mid = nullptr;          // bf16, I per sorted row
  uint8_t* mid_q = nullptr;
  float* mid_scales = nullptr;
  float* out = nullptr;
  int32_t hidden = 0;
  int32_t width = 0;
  float* out_second = nullptr;      // the TMA down product writes its rows here as well (when not `out`)
};

void batch_gemm(const BatchDesc& description, cudaStream_t stream);

namespace tma {

inline constexpr int kMaxExperts = 128;

// One tensor map per expert matrix; entries at or beyond the expert count are not read.
struct Maps {
  CUtensorMap map[kMaxExperts];
};

// The second argument block of the TMA kernels (gate/up or down column of the batch).
struct Args {
  int64_t weights[kMaxExperts];
  int32_t experts;
  int32_t tile_dim;   // I (gate/up) or H (down): the outputs the tiles cover
  int32_t width;      // I (gate/up) or 0
  int32_t k;          // H (gate/up) or I
  const uint8_t* a;
  const uint8_t* a_scales;
  const float* a_row_scales;
  const int* row_offsets;
  const int* padded_offsets;
  const int* blk_off;
  const int* plan_extra;
  const int* token_rows;
  uint16_t* mid;
  float* out;
  int64_t ldo;
  int64_t tail_offset;
  float* out_second;
};

}  // namespace tma

enum class TmaKernel { gate_up, down };

// Encodes the first `experts` maps of this thread's table for `kernel` (matrix rows 2I or H, at
// byte `base` in every blob), sets the device up and launches the persistent kernel.
void tma_gemm(TmaKernel kernel, const tma::Args& arguments, int matrix_rows, int64_t base, int64_t routed_rows,
              cudaStream_t stream);

// The driver's cuTensorMapEncodeTiled, looked up once per process; null when missing.
kernels::TensorMapEncodeFn tensor_map_encoder();

// Blocks of a persistent TMA grid: one per multiprocessor at most, one per tile at least.
inline int tma_blocks(int sms, int experts, int64_t routed_rows, int tile_dim, TmaKernel kernel) {
  const int64_t tiles = (experts + (routed_rows + 127) / 128) * (tile_dim / (kernel == TmaKernel::gate_up ? 64 : 128));
  return static_cast<int>(tiles < sms ? tiles : sms);
}

// Loads this family's module on the current device; returns (and clears) the runtime's last error.
cudaError_t preload();

// Threads `plan_blocks` launches for `experts` experts.
inline int plan_threads(int experts) { return (experts + 31) / 32 * 32; }

}  // namespace trevik::prefill::fp4
