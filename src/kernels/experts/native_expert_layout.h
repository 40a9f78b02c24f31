// The layout of a routed expert's native blob (gate matrix, up matrix, down matrix and, for
// NVFP4 experts, a tail of tensor scales) and the small functions that go with it: bytes of a
// row of a weight type, the shapes the native expert kernels take, and scratch sizes.
#pragma once

#include <cstdint>

#include "kernels/cpu/activation_format.h"

namespace trevik::kernels {

// One record describes the blob of every expert of a layer. Plain value, no pointers.
struct NativeExpertLayout {
  int32_t gate_type = 0;  // also the up type of EXL3 layers
  int32_t down_type = 0;
  int32_t up_type = 0;
  int64_t n_embd = 0;  // values per gate/up row, rows of the down matrix
  int64_t n_ff = 0;    // rows of the gate and up matrices, values per down row
  int64_t gate_row_bytes = 0;
  int64_t down_row_bytes = 0;  // MXFP8: n_ff rounded up to 128 values
  int64_t up_row_bytes = 0;
  int64_t up_offset = 0;
  int64_t down_offset = 0;
  int64_t blob_bytes = 0;  // + 16 bytes of tensor scales for NVFP4 gate types
  float swiglu_limit = 0;  // active when above 0
  float gate_softcap = 0;  // active when above 0
  float up_softcap = 0;    // active when above 0
  bool gelu_gate = false;  // GELU (tanh form) instead of SiLU

  // Scratch bytes of a grouped launch for `entries` entries.
  int64_t scratch_bytes(int64_t entries) const;
};

// True for the EXL3 ids: even 162 to 176, and 163, 165, 167.
bool is_exl3_type(int32_t type);

// Fills `out` for a layer and returns it. up_type < 0: the gate type. Never fails: a type
// outside the tables gives zero row bytes.
NativeExpertLayout& native_expert_layout(NativeExpertLayout& out, int32_t gate_type, int32_t down_type,
                                         int64_t n_embd, int64_t n_ff, float swiglu_limit,
                                         int32_t up_type = -1);

// Bytes of a row of n values (whole blocks), 0 for a type outside the table.
int64_t native_row_bytes(int32_t type, int64_t n);

// True when the native expert kernels take this layer.
bool native_expert_types_ok(int32_t gate_type, int32_t down_type, int64_t n_embd, int64_t n_ff,
                            int32_t up_type = -1);

// Scratch bytes of a native grouped launch.
int64_t native_expert_grouped_bytes(int64_t entries, int64_t n_ff);

// The record of an EXL3 expert.
NativeExpertLayout& exl3_expert_layout(NativeExpertLayout& out, int32_t gate_up_type, int32_t down_type,
                                       int64_t n_embd, int64_t n_ff);

// Scratch bytes of the EXL3 grouped launch.
int64_t exl3_scratch_bytes(int64_t entries, int64_t n_embd, int64_t n_ff);

// Bytes of one expert input row of a layer: a q8_1 row for layers with a CPU activation type
// for their gate/up inputs, else the stored input row bytes (fp32 rows of EXL3 layers).
int64_t input_row_bytes(const cpu::ActivationFormat& row);

// Down rows per thread block of the default down kernel: 32 at n_ff 640 for types 6, 7, 20
// and 40, 16 at n_ff 640 for type 42, else 8. Shared by every launcher of those kernels; the
// kernels call it too (constexpr functions are device functions under --expt-relaxed-constexpr).
constexpr int native_down_rows_per_block(int64_t n_ff, int32_t down_type) {
  if (n_ff == 640 && (down_type == 6 || down_type == 7 || down_type == 20 || down_type == 40)) return 32;
  if (n_ff == 640 && down_type == 42) return 16;
  return 8;
}

// The process-wide switches of the native expert launchers.
bool native_force_generic();
bool native_no_shape_variants();
int32_t native_stage_select();
int32_t native_pdl_level();

}  // namespace trevik::kernels
