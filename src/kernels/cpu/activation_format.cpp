/*
 * Decides at load time whether one expert layer can run on the CPU pool, and converts its float
 * activation rows afterwards. check_native_experts takes one of two paths, EXL3 or table-driven
 * block formats, and on success leaves an ActivationFormat holding types, row sizes and blob
 * offsets. The convert methods read only that record, so they need a check that returned true.
 * pool_buffer_width_over reads the same records to size the buffers that the converted input rows
 * go into.
 */
#include "kernels/cpu/activation_format.h"

#include <cstring>
#include <vector>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/reference.h"

namespace trevik::kernels::cpu {

namespace {

constexpr std::int64_t max_ff = 2304;
// The two activation limits are in bytes of a converted row, while the width limits around them
// count values.
constexpr std::uint64_t max_gate_act_bytes = 6144;
constexpr std::uint64_t max_down_act_bytes = 3072;
constexpr std::int64_t max_q2_0_width = 2560;
constexpr std::int64_t max_exl3_width = 4096;

bool is_exl3(ggml_type id) { return exl3_bits_x2(id) != 0; }

// Returns false so that a refusal is a single return statement; a null error pointer drops the
// message.
bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// One buffer per thread, so threads converting at once don't overwrite each other. The reference
// is to reused storage: the next padded conversion on the same thread replaces its contents.
std::vector<float>& padding_buffer() {
  thread_local std::vector<float> buffer;
  return buffer;
}

}  // namespace

// Bits per weight in half steps, so 163 gives 3, meaning 1.5 bits. Zero means the id is not EXL3;
// 169, 171, 173 and 175 fall in that group.
std::int32_t exl3_bits_x2(ggml_type id) {
  if ((id >= 162 && id <= 176 && id % 2 == 0) || id == 163 || id == 165 || id == 167) return id - 160;
  return 0;
}

std::int64_t exl3_row_bytes(ggml_type id, std::int64_t n, std::int64_t m) {
  const std::int32_t b = exl3_bits_x2(id);
  if (b == 0) return 0;
  // b counts half bits, hence 16 and not 8: 128 values at id 163 take 3 * 128 / 16 = 24 bytes.
  return static_cast<std::int64_t>(b) * n * m / 16;
}

bool check_native_experts(ggml_type gate_type, ggml_type down_type, std::int64_t n_in, std::int64_t n_ff,
                          ActivationFormat* out, std::string* error, float limit, ggml_type up_type) {
  // A negative up type becomes the gate's type here, so the code below uses U and never up_type.
  const ggml_type G = gate_type, D = down_type, U = up_type < 0 ? gate_type : up_type;
  const std::int64_t W = n_in, F = n_ff;
  ActivationFormat& r = *out;

  // EXL3 ids lie beyond the block-format table and have no traits, so they must be handled before
  // the lookups below, which would refuse them. An EXL3 up type beside other gate and down types
  // skips this branch and is refused there.
  if (is_exl3(G) || is_exl3(D)) {
    if (!is_exl3(G) || !is_exl3(D) || U != G)
      return fail(error, "native experts: an EXL3 layer needs EXL3 gate, up and down of one gate/up type");
    if (limit > 0.0f) return fail(error, "native experts: the EXL3 types take no SwiGLU limit");
    if (W < 1 || F < 1)
      return fail(error, "native experts: EXL3 expert geometry " + std::to_string(W) + " x " + std::to_string(F) +
                             " is empty");
    // Whole 128-value blocks also make the row sizes exact: 128 values take 8 bytes per half bit.
    if (W % 128 != 0 || F % 128 != 0)
      return fail(error, "native experts: EXL3 expert geometry is not whole 128-value blocks");
    if (W > max_exl3_width || F > max_exl3_width)
      return fail(error, "native experts: EXL3 experts take at most 4096 inputs per matrix");
    const auto g = static_cast<std::uint64_t>(exl3_row_bytes(G, W, 1));
    const auto d = static_cast<std::uint64_t>(exl3_row_bytes(D, F, 1));
    r.gate_type = G;
    r.up_type = G;
    r.down_type = D;
    r.gate_act_type = 0;
    r.down_act_type = 0;
    r.n_in = W;
    r.n_ff = F;
    r.n_ff_padded = F;
    r.activation.limit = 0.0f;
    r.activation.gate_softcap = 0.0f;
    r.activation.up_softcap = 0.0f;
    r.gate_row_bytes = g;
    r.up_row_bytes = g;
    r.down_row_bytes = d;
    // The blob holds F gate rows, F up rows, W down rows, then the tail. With W = 256, F = 128 and
    // 2-bit rows throughout, g is 64 and d is 32, so up starts at 8192, down at 16384, and the
    // blob is 16384 + 8192 + 2304 = 26880 bytes.
    r.up_offset = static_cast<std::uint64_t>(F) * g;
    r.down_offset = 2 * static_cast<std::uint64_t>(F) * g;
    r.tail_bytes = 6 * static_cast<std::uint64_t>(W + F);
    r.blob_bytes = r.down_offset + static_cast<std::uint64_t>(W) * d + r.tail_bytes;
    r.gate_act_bytes = 4 * static_cast<std::uint64_t>(W);
    r.down_act_bytes = 4 * static_cast<std::uint64_t>(F);
    // Activations stay fp32 here, so this caps F at 768. The gate row has no such check because
    // pool_buffer_width_over widens the buffers for it.
    if (r.down_act_bytes > max_down_act_bytes)
      return fail(error, "native experts: activation larger than the pool's buffers");
    return true;
  }

  const CpuTypeTraits* tg = nullptr;
  const CpuTypeTraits* tu = nullptr;
  const CpuTypeTraits* td = nullptr;
  // The traits depend on the running processor: without AVX2 each lookup is null and the layer is
  // refused.
  for (auto [type, slot] : {std::pair{G, &tg}, std::pair{U, &tu}, std::pair{D, &td}}) {
    *slot = cpu_type_traits(type);
    if (*slot == nullptr || (*slot)->vec_dot == nullptr)
      return fail(error, "native experts: no CPU dot product for type " + std::to_string(type));
  }
  const std::uint64_t ub = block_size(U);
  // Gate and up read the same converted input row, so both must take the same activation type. ub
  // is tested for zero before the remainder is taken.
  if (tu->vec_dot_type != tg->vec_dot_type || ub == 0 || static_cast<std::uint64_t>(W) % ub != 0 ||
      (U != G && (U == type_id::NVFP4 || G == type_id::NVFP4 || U == type_id::Q2_0 || G == type_id::Q2_0)))
    return fail(error, "native experts: gate type " + std::to_string(G) + " and up type " + std::to_string(U) +
                           " cannot share one layer");
  const CpuTypeTraits* ag = cpu_type_traits(tg->vec_dot_type);
  const CpuTypeTraits* ad = cpu_type_traits(td->vec_dot_type);
  if (ag == nullptr || ag->from_float == nullptr || ad == nullptr || ad->from_float == nullptr)
    return fail(error, "native experts: cannot quantize an activation for this layer");
  if (W < 1 || F < 1) return fail(error, "native experts: invalid expert geometry");
  if (F > max_ff) return fail(error, "native experts: intermediate width larger than the pool's buffers");
  if (G == type_id::Q2_0 && W > max_q2_0_width)
    return fail(error, "native experts: Q2_0 row width larger than the pool's buffers");
  // Only an MXFP8 down matrix gets padding: F = 1000 becomes 1127 / 128 * 128 = 1024.
  const std::int64_t P = D == type_id::MXFP8 ? (F + 127) / 128 * 128 : F;
  // A type without a table slot has block size 0 and counts as not whole, which also avoids a
  // division by zero.
  auto whole = [](std::int64_t n, ggml_type t) {
    const std::uint64_t b = block_size(t);
    return b != 0 && static_cast<std::uint64_t>(n) % b == 0;
  };
  if (!whole(W, G) || !whole(W, tg->vec_dot_type) || !whole(P, D) || !whole(P, td->vec_dot_type))
    return fail(error, "native experts: expert geometry is not whole blocks");
  // The record is filled before the last two refusals, so its contents mean something only when
  // the result is true.
  r.gate_type = G;
  r.up_type = U;
  r.down_type = D;
  r.gate_act_type = tg->vec_dot_type;
  r.down_act_type = td->vec_dot_type;
  r.n_in = W;
  r.n_ff = F;
  r.n_ff_padded = P;
  r.activation.limit = limit;
  r.activation.gate_softcap = 0.0f;
  r.activation.up_softcap = 0.0f;
  r.gate_row_bytes = block_row_bytes(G, static_cast<std::uint64_t>(W));
  r.up_row_bytes = block_row_bytes(U, static_cast<std::uint64_t>(W));
  r.down_row_bytes = block_row_bytes(D, static_cast<std::uint64_t>(P));
  r.up_offset = static_cast<std::uint64_t>(F) * r.gate_row_bytes;
  r.down_offset = r.up_offset + static_cast<std::uint64_t>(F) * r.up_row_bytes;
  r.blob_bytes = r.down_offset + static_cast<std::uint64_t>(W) * r.down_row_bytes;
  if ((G == type_id::NVFP4) != (D == type_id::NVFP4))
    return fail(error, "native experts: NVFP4 gate/up and down come together (the scale tail covers all three)");
  r.tail_bytes = G == type_id::NVFP4 ? 16 : 0;
  r.blob_bytes += r.tail_bytes;
  r.gate_act_bytes = block_row_bytes(r.gate_act_type, static_cast<std::uint64_t>(W));
  r.down_act_bytes = block_row_bytes(r.down_act_type, static_cast<std::uint64_t>(P));
  // With Q8_K activations the gate row may have 21 blocks, 21 * 292 = 6132 bytes, or 5376 inputs;
  // a 22nd block brings it to 6424 and the layer is refused.
  if (r.gate_act_bytes > max_gate_act_bytes || r.down_act_bytes > max_down_act_bytes)
    return fail(error, "native experts: activation larger than the pool's buffers");
  return true;
}

std::uint64_t pool_buffer_width_over(const ActivationFormat* rows, std::size_t count) {
  std::uint64_t width = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (rows[i].gate_act_bytes > width) width = rows[i].gate_act_bytes;
  // An empty list still gives the minimum. Only EXL3 rows can exceed it: 4096 inputs need 16384
  // bytes.
  if (width < max_gate_act_bytes) width = max_gate_act_bytes;
  return (width + 63) / 64 * 64;
}

// Q8_K has its own routines and bypasses the traits table. Any other type must have a slot with
// from_float on this processor, since the result is used without a test; check_native_experts
// establishes that for a layer's types.
void convert_activation_row(ggml_type type, const float* src, void* dst, std::int64_t n) {
  if (type == type_id::Q8_K) {
    if (cpu_has_avx512()) {
      quantize_q8_K_avx512(src, dst, n);
    } else {
      quantize_row_q8_K_avx2(src, dst, n);
    }
    return;
  }
  cpu_type_traits(type)->from_float(src, dst, n);
}

void ActivationFormat::convert(const float* src, void* dst) const {
  if (gate_act_type == 0) {
    std::memcpy(dst, src, gate_act_bytes);
    return;
  }
  convert_activation_row(gate_act_type, src, dst, n_in);
}

void ActivationFormat::convert_padded(const float* src, void* dst) const {
  if (down_act_type == 0) {
    std::memcpy(dst, src, down_act_bytes);
    return;
  }
  // Without padding the source already has the full length, so the extra copy is skipped.
  if (n_ff_padded <= n_ff) {
    convert_activation_row(down_act_type, src, dst, n_ff);
    return;
  }
  std::vector<float>& buffer = padding_buffer();
  // assign clears the whole buffer, so the padding is zero even when an earlier row left values
  // there. The copy then covers only the n_ff values that src holds.
  buffer.assign(static_cast<std::size_t>(n_ff_padded), 0.0f);
  std::memcpy(buffer.data(), src, static_cast<std::size_t>(n_ff) * sizeof(float));
  convert_activation_row(down_act_type, buffer.data(), dst, n_ff_padded);
}

}  // namespace trevik::kernels::cpu
