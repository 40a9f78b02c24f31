// The native routed-expert products: gate/up rows of every entry, down rows of every entry,
// and the grouped feed-forward that chains them with the activation.
//
// Every kernel takes the same arguments: per group the device address of its expert blob, the
// group's entry range (group_starts), the group count in device memory (the grid's group
// dimension is only an upper bound: blocks stride over the groups), a per-entry row map, the
// q8_1 inputs, the layout by value and the fp32 outputs.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/experts/native_expert_layout.h"
#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// The arguments the gate/up kernels share.
struct GateUpArgs {
  const uint64_t* expert_blobs;
  const int32_t* group_starts;
  const int32_t* group_count;
  const int32_t* input_rows;
  const block_q8_1* input_q8;
  float* gate_out;
  float* up_out;
};

// The arguments the down kernels share.
struct DownArgs {
  const uint64_t* expert_blobs;
  const int32_t* group_starts;
  const int32_t* group_count;
  const int32_t* entry_rows;
  const block_q8_1* hidden_q8;
  float* out;
};

// Whether a gate/up instance of the default (multi-entry) kernel exists for this type, table
// staging and fixed unit count (0: from n_embd).
bool gu_multi_instance(int32_t gate_type, bool stage_table, int units);
// Launches it plainly with grid (ceil(2 n_ff / 8), groups); the caller reads the launch error.
void launch_gu_multi(int32_t gate_type, bool stage_table, int units, const NativeExpertLayout& layout,
                     const GateUpArgs& args, unsigned groups, cudaStream_t stream);

// The two-row gate/up kernel of the IQ types and Q2_0 at n_embd 32 x k_blocks (80 or 160; the
// mixed pair gate 22 / up 16 at 80), launched plainly with grid (ceil(2 n_ff / 16), groups). The
// caller guarantees an even n_ff and row bytes and up offset that are multiples of 4.
bool gu2_instance(int32_t gate_type, int32_t up_type, int k_blocks);
void launch_gu2(int32_t gate_type, int32_t up_type, int k_blocks, const NativeExpertLayout& layout,
                const GateUpArgs& args, unsigned groups, cudaStream_t stream);
// The two-row NVFP4 kernel at n_embd 2048 (n_ff even), grid (ceil(n_ff / 8), groups).
void launch_gu_rows2(const NativeExpertLayout& layout, const GateUpArgs& args, unsigned groups,
                     cudaStream_t stream);

// Whether a down instance of the default kernel exists.
bool down_multi_instance(int32_t down_type, int units);
// Launches it by the dependent-launch rule with grid (ceil(n_embd / R), groups), R from
// native_down_rows_per_block; the caller reads the launch error.
void launch_down_multi(int32_t down_type, int units, const NativeExpertLayout& layout, const DownArgs& args,
                       unsigned groups, cudaStream_t stream);

// The narrow-row down kernel (eight lanes per row, 32 rows per block), by the dependent-launch
// rule with grid (ceil(n_embd / 32), groups); instances for the expert widths it serves.
bool down_sub8_instance(int32_t down_type, int units);
void launch_down_sub8(int32_t down_type, int units, const NativeExpertLayout& layout, const DownArgs& args,
                      unsigned groups, cudaStream_t stream);

// The persistent tensor-core down kernel of NVFP4 (40) and MXFP8 (46) experts at n_ff 1152
// (n_embd a multiple of 16, at most 256 groups, 16-byte aligned tiles): 8 x col_tiles entries per
// work item, grid twice the multiprocessor count, by the dependent-launch rule. On a device's
// first launch the kernels' dynamic shared-memory limits are raised (a failure is left to the
// launch to report).
void launch_down_stream(int32_t down_type, int col_tiles, const NativeExpertLayout& layout,
                        const DownArgs& args, cudaStream_t stream);
// The persistent tensor-core gate/up kernel of NVFP4 (col_tiles 2) and MXFP8 (1 or 2) at n_embd
// 2304 (n_ff a multiple of 16, at most 256 groups), launched plainly with the SM count (twice it
// for MXFP8 with one column tile) as its grid.
void launch_gu_stream(int32_t gate_type, int col_tiles, const NativeExpertLayout& layout,
                      const GateUpArgs& args, cudaStream_t stream);
// The multiprocessor count of the current device (read once per device).
int device_sm_count();

// The routed experts' feed-forward of one layer for a batch of grouped entries: gate/up
// products, the activation re-quantized to q8_1, and the down products, one fp32 row of
// n_embd values per entry at y row entry_rows[e]. Enqueued on `stream` without host waits;
// fatal errors end the process. groups and entries are host upper bounds of the device counts.
void native_expert_grouped(const NativeExpertLayout& layout, const uint64_t* expert_blobs,
                           const int32_t* group_starts, const int32_t* group_count, const int32_t* entry_rows,
                           const int32_t* input_rows, int64_t groups, int64_t entries, const void* x,
                           void* scratch, float* y, cudaStream_t stream, int64_t max_groups = 0);

// The limit variant with the given SwiGLU limit, whatever the layout says.
void native_expert_grouped_limit(const NativeExpertLayout& layout, float limit, const uint64_t* expert_blobs,
                                 const int32_t* group_starts, const int32_t* group_count,
                                 const int32_t* entry_rows, const int32_t* input_rows, int64_t groups,
                                 int64_t entries, const void* x, void* scratch, float* y, cudaStream_t stream,
                                 int64_t max_groups = 0);

// Quantizes `rows` token rows of a layer for its grouped launch (q8_1 rows of n_embd values).
void quantize_expert_inputs(const cpu::ActivationFormat& row, const float* x, int64_t rows, void* out,
                            cudaStream_t stream);

// True when the --exp setting "gu_rows2" is present and not 0 (read once per process).
bool gu_rows2_enabled();

// The group dimension of the gate/up and down grids.
int64_t native_group_slots(int64_t groups, int64_t max_groups);

}  // namespace trevik::kernels
