// The fused prompt experts: a chunk's input rows quantized once to int8 blocks, the picks grouped
// by expert into 64-slot tiles, and two persistent kernels computing gate/up with SwiGLU (an int8
// hidden row per pick slot) and then down (one f32 row per slot) for the planar Q2_0 expert blob
// of the 2560-wide geometry (expert width 640).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::prefill::fused {

// One quantized block: 64 values of a row in two halves of 32, each with its scale d and
// m = -(sum of codes + 12582912). Codes are transposed: byte 8b + m holds value 4m + b of a half.
struct FusedQ8Block {
  int8_t codes[64];
  float d0, m0, d1, m1;
};
static_assert(sizeof(FusedQ8Block) == 80);

inline constexpr int64_t kHidden = 2560;   // input and output row width
inline constexpr int64_t kExpert = 640;    // expert (hidden unit) width
inline constexpr int64_t kTileRows = 64;   // slots per tile
inline constexpr int kMaxBatch = 128;      // experts per batch
inline constexpr int kMaxExperts = 1024;   // experts the grouping takes

// The grouping tables inside the caller's workspace.
struct Tables {
  int32_t* count;       // E: picks per expert
  int32_t* start;       // E + 1: first slot of each expert; start[E] = valid picks
  int32_t* cursor;      // E: next free slot while placing
  int32_t* tile_start;  // E + 1: first tile of each expert; tile_start[E] = all tiles
  int32_t* tiles;       // per tile {expert, first slot}
};

// Experts first .. end - 1 of a grouping and their weight blobs (blob[i] of expert first + i).
struct Batch {
  int32_t first = 0;
  int32_t end = 0;
  const uint8_t* blob[kMaxBatch] = {};
};

// The per-device facts the kernels are launched with.
struct DeviceInfo {
  bool probed = false;
  int32_t cc = 0;             // major x 10 + minor; 0 when the int8 kernels cannot run
  int32_t sms = 0;
  int32_t gate_up_per_sm = 0; // blocks per SM of the gate/up kernel
  int32_t down_per_sm = 0;
};

int64_t act_bytes(int64_t rows, int64_t width);
// Quantizes rows x width floats (width a multiple of 64) into q8 blocks.
void quantize_act(const float* x, int64_t rows, int64_t width, uint8_t* out, cudaStream_t stream);

// Workspace bytes for n picks over E experts (16-byte aligned).
int64_t group_bytes(int64_t n, int32_t experts);
// The tables of a workspace for E experts.
Tables tables_of(void* workspace, int32_t experts);
// Groups n picks (expert ids, pick i of token row i / k) by expert: fills the workspace tables,
// pick_to_slot (0 for an id outside 0..E-1) and slot_to_row. E outside 1..1024 ends the process.
void group(const int32_t* ids, int64_t n, int32_t k, int32_t experts, void* workspace, int32_t* pick_to_slot,
           int32_t* slot_to_row, cudaStream_t stream);

// Runs the batch's experts: gate/up into `hidden` (800 bytes per slot), then down into `out`
// (2560 floats per slot).
void experts(const Batch& batch, int32_t experts, int64_t n, void* workspace, const uint8_t* act,
             const int32_t* slot_to_row, uint8_t* hidden, float* out, cudaStream_t stream);

DeviceInfo device_info();
bool device_sm80();

// ---- experts in IQ block formats (native expert blobs) ----

// One native q8 block: 64 codes in order, the scales of values 0-31 and 32-63, 8 zero bytes.
struct NativeQ8Block {
  int8_t codes[64];
  float d0, d1;
  uint8_t zero[8];
};
static_assert(sizeof(NativeQ8Block) == 80);

// Where the three matrices of a native expert blob lie and their block types.
struct NativeGeom {
  int32_t gate_type = 0;
  int32_t down_type = 0;
  int64_t gate_row_bytes = 0;  // one gate row of 2560 values
  int64_t down_row_bytes = 0;  // one down row of 640 values
  int64_t up_offset = 0;
  int64_t down_offset = 0;
  int32_t up_type = -1;        // -1: the gate type
  int64_t up_row_bytes = 0;    // replaced by gate_row_bytes when up_type is -1
};

struct NativeInfo {
  bool probed = false;
  bool uniform_ready = false;
  int32_t sms = 0;
  int32_t uniform_per_sm = 1;
  bool mixed_ready = false;
  int32_t mixed_per_sm = 1;
};

// Whether experts_native serves these types on the current device: gate = up in IQ2_XXS,
// IQ2_XS, IQ3_XXS, IQ3_S, IQ2_S or IQ4_XS, or gate IQ2_S with up IQ2_XXS; down IQ4_NL or Q2_0.
bool supports(int32_t gate_type, int32_t down_type, int32_t up_type);
NativeInfo native_info();
// The v2 kernels' blocks per SM on the current device, or 0 when they do not run there.
int v2_probe();
void quantize_act_native(const float* x, int64_t rows, int64_t width, uint8_t* out, cudaStream_t stream);
// Runs the batch's native experts (types it does not serve end the process).
void experts_native(const Batch& batch, const NativeGeom& geom, int32_t experts, int64_t n, void* workspace,
                    const uint8_t* act, const int32_t* slot_to_row, uint8_t* hidden, float* out,
                    cudaStream_t stream);
// The weight rows of one work item: 4, or 2 for 56 to 112 picks per expert on average.
int native_slices(int64_t n, int32_t experts);

}  // namespace trevik::prefill::fused
