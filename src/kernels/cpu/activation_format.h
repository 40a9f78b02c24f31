#pragma once

// The CPU layout record of one expert layer, its load-time checks and the
// conversion of activation rows into the layer's activation formats.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernels/cpu/block_format.h"

namespace trevik::kernels::cpu {

// Gate activation parameters of a layer.
struct GateActivation {
  float limit;          // SwiGLU limit, active when > 0
  float gate_softcap;   // active when > 0
  float up_softcap;     // used only while gate_softcap is active
  std::uint8_t gelu;    // nonzero selects the GELU gate
};

struct ActivationFormat {
  std::int32_t gate_type;
  std::int32_t down_type;
  std::int32_t up_type;
  std::int32_t gate_act_type;  // 0: a plain fp32 copy
  std::int32_t down_act_type;  // 0: a plain fp32 copy
  std::int64_t n_in;
  std::int64_t n_ff;
  std::int64_t n_ff_padded;
  std::uint64_t gate_row_bytes;
  std::uint64_t down_row_bytes;
  std::uint64_t up_row_bytes;
  std::uint64_t up_offset;
  std::uint64_t down_offset;
  std::uint64_t blob_bytes;
  std::uint64_t tail_bytes;
  std::uint64_t gate_act_bytes;
  std::uint64_t down_act_bytes;
  GateActivation activation;

  // src: n_in floats; dst: gate_act_bytes bytes.
  void convert(const float* src, void* dst) const;
  // src: n_ff floats; dst: down_act_bytes bytes (zero-padded to n_ff_padded values).
  void convert_padded(const float* src, void* dst) const;
};

// Decides whether a layer's experts can run on the CPU pool and fills the
// record. On refusal returns false with one "native experts: ..." message in
// *error. up_type < 0 means the gate's type.
bool check_native_experts(ggml_type gate_type, ggml_type down_type, std::int64_t n_in, std::int64_t n_ff,
                          ActivationFormat* out, std::string* error, float limit, ggml_type up_type = -1);

// Bytes of one converted gate/up input row in the pool's buffers, over the given layer
// records (at least 6144, a multiple of 64). The pool sizes its buffers with
// pack::pool_buffer_width(), which applies this to the process-wide expert layout.
std::uint64_t pool_buffer_width_over(const ActivationFormat* rows, std::size_t count);

// Converts n floats to blocks of the activation type.
void convert_activation_row(ggml_type type, const float* src, void* dst, std::int64_t n);

// EXL3 ids: 162 to 176 when even, and 163, 165, 167.
std::int32_t exl3_bits_x2(ggml_type id);
std::int64_t exl3_row_bytes(ggml_type id, std::int64_t n, std::int64_t m);

}  // namespace trevik::kernels::cpu
