/*
 * Works out where a routed expert's gate, up and down matrices sit in its blob, and how many
 * scratch and input bytes a launch needs. Per-row byte sizes come first, and offsets and the blob
 * total are sums over them. EXL3 ids branch off to their own record and scratch formula. Nothing
 * here reports an error, so native_expert_types_ok is the check to make before using a native
 * record. The switches at the end return fixed values.
 */
#include "kernels/experts/native_expert_layout.h"

#include "trevik/kernels/block_shapes.h"

namespace trevik::kernels {
namespace {

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, 257 gives 512.
int64_t align256(int64_t x) {
  return (x + 255) & ~int64_t{255};
}

// Block size of a type as a gate/up type (gate) or a down type; 0 when refused. Q5_1 and IQ4_NL
// are down types only.
int64_t expert_block(int32_t type, bool gate) {
  if (gate && (type == 7 || type == 20)) return 0;
  return block_values(type);
}

// A row's share of its strip, not a contiguous run: 16 rows share k / 16 tiles of 16 t bytes. With
// id 168, t = 8 and 2048 values take 1024 bytes.
int64_t exl3_row(int32_t type, int64_t k) {
  const int64_t t = is_exl3_type(type) ? type - 160 : 0;
  return k * t / 16;
}

}  // namespace

bool is_exl3_type(int32_t type) {
  return (type >= 162 && type <= 176 && type % 2 == 0) || type == 163 || type == 165 || type == 167;
}

int64_t native_row_bytes(int32_t type, int64_t n) {
  if (type == 30) return 2 * n;  // BF16
  const int64_t values = block_values(type);
  // Dividing first drops a partial last block; the test avoids dividing by zero for unknown types.
  return values ? n / values * block_bytes_of(type) : 0;
}

NativeExpertLayout& native_expert_layout(NativeExpertLayout& out, int32_t gate_type, int32_t down_type,
                                         int64_t n_embd, int64_t n_ff, float swiglu_limit, int32_t up_type) {
  if (is_exl3_type(gate_type)) {
    exl3_expert_layout(out, gate_type, down_type, n_embd, n_ff);
    // Must follow the call above, which resets the whole record.
    out.swiglu_limit = swiglu_limit;
    return out;
  }
  // Also clears the soft caps and the GELU flag, so a caller sets those afterwards.
  out = NativeExpertLayout{};
  out.swiglu_limit = swiglu_limit;
  out.gate_type = gate_type;
  out.down_type = down_type;
  out.n_embd = n_embd;
  out.n_ff = n_ff;
  out.up_type = up_type >= 0 ? up_type : gate_type;
  out.gate_row_bytes = native_row_bytes(gate_type, n_embd);
  out.up_row_bytes = native_row_bytes(out.up_type, n_embd);
  // For type 46, 1000 values are sized as 1024.
  out.down_row_bytes = native_row_bytes(down_type, down_type == 46 ? (n_ff + 127) / 128 * 128 : n_ff);
  out.up_offset = n_ff * out.gate_row_bytes;
  out.down_offset = n_ff * (out.gate_row_bytes + out.up_row_bytes);
  out.blob_bytes = out.down_offset + n_embd * out.down_row_bytes + (gate_type == 40 ? 16 : 0);
  return out;
}

bool native_expert_types_ok(int32_t gate_type, int32_t down_type, int64_t n_embd, int64_t n_ff,
                            int32_t up_type) {
  const bool same_up = up_type < 0 || up_type == gate_type || (gate_type == 22 && up_type == 16);
  const int64_t gb = expert_block(gate_type, true), db = expert_block(down_type, false);
  // Zero block sizes have to leave here, before the remainders below divide by them.
  if (!same_up || gb == 0 || db == 0) return false;
  return n_embd % gb == 0 && n_ff % db == 0 && n_embd % 256 == 0;
}

int64_t native_expert_grouped_bytes(int64_t entries, int64_t n_ff) {
  // One q8_1 buffer (144 bytes per 128 values) and three fp32 buffers, each rounded separately.
  // One entry at n_ff 640 takes 768 + 3 x 2560 = 8448 bytes.
  return align256(entries * ((n_ff + 127) / 128) * 144) + 3 * align256(entries * n_ff * 4);
}

NativeExpertLayout& exl3_expert_layout(NativeExpertLayout& out, int32_t gate_up_type, int32_t down_type,
                                       int64_t n_embd, int64_t n_ff) {
  out = NativeExpertLayout{};
  const int64_t g = exl3_row(gate_up_type, n_embd), d = exl3_row(down_type, n_ff);
  out.gate_type = out.up_type = gate_up_type;
  out.down_type = down_type;
  out.n_embd = n_embd;
  out.n_ff = n_ff;
  out.gate_row_bytes = out.up_row_bytes = g;
  out.down_row_bytes = d;
  out.up_offset = n_ff * g;
  out.down_offset = 2 * n_ff * g;
  // The last term is the fp16 scales: each of the three matrices has one per input and one per
  // output, 3 (n_embd + n_ff) values of 2 bytes.
  out.blob_bytes = 2 * n_ff * g + n_embd * d + 6 * (n_embd + n_ff);
  return out;
}

int64_t exl3_scratch_bytes(int64_t r, int64_t e, int64_t f) {
  return 3 * align256(4 * r * e) + align256(8 * r * e / 128) + align256(8 * r * f) + 2 * align256(2 * r * f) +
         align256(4 * r * f / 128);
}

int64_t NativeExpertLayout::scratch_bytes(int64_t entries) const {
  if (is_exl3_type(gate_type)) return exl3_scratch_bytes(entries, n_embd, n_ff);
  return native_expert_grouped_bytes(entries, n_ff);
}

int64_t input_row_bytes(const cpu::ActivationFormat& row) {
  // 2048 values make 64 blocks of 36 bytes, 2304 in all.
  if (row.gate_act_type != 0) return row.n_in / 32 * 36;
  return static_cast<int64_t>(row.gate_act_bytes);
}

bool native_force_generic() {
  return false;
}
bool native_no_shape_variants() {
  return false;
}
int32_t native_stage_select() {
  return 0;
}
int32_t native_pdl_level() {
  return 2;
}

}  // namespace trevik::kernels
