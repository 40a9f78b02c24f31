// The layout of one layer's native expert blob (gate, up and down matrices in
// block formats, then a tail for some formats) and the check that the CPU
// expert pool can run a layer of these types and widths.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::pack {

struct NativeExpertLayout {
  int32_t gate_type = -1;
  int32_t down_type = -1;
  int32_t up_type = -1;
  int32_t gate_act_type = -1;  // type the gate/up input is converted to (0: fp32 copy)
  int32_t down_act_type = -1;  // type the down input is converted to (0: fp32 copy)
  int64_t n_in = 0;            // values per gate and up row; rows of down
  int64_t n_ff = 0;            // rows of gate and up; values of the activation
  int64_t n_ff_padded = 0;     // values per stored down row
  uint64_t gate_row_bytes = 0;
  uint64_t down_row_bytes = 0;
  uint64_t up_row_bytes = 0;
  uint64_t up_offset = 0;
  uint64_t down_offset = 0;
  uint64_t blob_bytes = 0;  // one expert's blob, tail included
  uint64_t tail_bytes = 0;
  uint64_t gate_act_bytes = 0;
  uint64_t down_act_bytes = 0;
  float limit = 0.0f;  // SwiGLU limit, active when > 0
  float gate_softcap = 0.0f;
  float up_softcap = 0.0f;
  uint8_t gelu = 0;
};

bool is_exl3_type(int32_t type);
int64_t exl3_row_bytes(int32_t type, int64_t n, int64_t m);

// Fills `out` for a layer of these types and widths; a negative up type means
// the gate type. False with a "native experts: " message when the CPU pool
// cannot run the layer.
bool check_native_experts(int32_t gate_type, int32_t down_type, int64_t n_in, int64_t n_ff, NativeExpertLayout& out,
                          std::string& error, float limit, int32_t up_type);

}  // namespace trevik::pack
