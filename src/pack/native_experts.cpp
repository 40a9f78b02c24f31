/*
 * Decides whether the CPU pool can run an expert of the given types and sizes, and computes where
 * its gate, up and down matrices lie in one blob. EXL3 types take a branch of their own with
 * 4-byte activation values; the others depend on the activation type that vec_dot_type finds for
 * each weight type. Some checks run after the layout has been filled in, so out may be used only
 * when the result is true.
 */
#include "pack/native_experts.h"

#include "kernels/cpu/block_format.h"

namespace trevik::pack {

namespace {

namespace cpu = trevik::kernels::cpu;
namespace t = cpu::type_id;

constexpr int64_t kMaxFf = 2304;
constexpr uint64_t kMaxGateAct = 6144;
constexpr uint64_t kMaxDownAct = 3072;
constexpr int64_t kMaxQ2_0Width = 2560;
constexpr int64_t kExl3Block = 128;
constexpr int64_t kExl3MaxWidth = 4096;
constexpr uint64_t kMaxSaneWidth = 65536;

// The activation type a weight type's CPU dot product takes, or -1 when the
// pool has no dot product for the type.
int32_t vec_dot_type(int32_t type) {
  // The result also groups the types: gate and up can share a layer only when both take the same
  // activation type.
  switch (type) {
    case t::Q5_1:
      return t::Q8_1;
    case t::Q2_K:
    case t::Q3_K:
    case t::Q4_K:
    case t::Q5_K:
    case t::Q6_K:
    case t::IQ2_XXS:
    case t::IQ2_XS:
    case t::IQ3_XXS:
    case t::IQ1_S:
    case t::IQ3_S:
    case t::IQ2_S:
    case t::IQ4_XS:
    case t::IQ1_M:
      return t::Q8_K;
    case t::Q5_0:
    case t::Q8_0:
    case t::IQ4_NL:
    case t::MXFP4:
    case t::NVFP4:
    case t::Q2_0:
    case t::MXFP8:
      return t::Q8_0;
    default:
      return -1;
  }
}

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

}  // namespace

bool is_exl3_type(int32_t type) {
  // Accepts every code from 162 to 168 but only even ones above, so 163 passes and 169 does not.
  if (type >= 162 && type <= 176) return type % 2 == 0 || type < 168;
  return false;
}

int64_t exl3_row_bytes(int32_t type, int64_t n, int64_t m) {
  if (!is_exl3_type(type)) return 0;
  // The code stands for (type - 160) / 2 bits per value, hence the division by 16 to get bytes.
  // Type 163 with n = 128 and m = 1 gives 3 * 128 / 16 = 24.
  return static_cast<int64_t>(type - 160) * n * m / 16;
}

bool check_native_experts(int32_t gate_type, int32_t down_type, int64_t n_in, int64_t n_ff, NativeExpertLayout& out,
                          std::string& error, float limit, int32_t up_type) {
  // A negative up_type means that the up matrix has the gate's type.
  const int32_t g = gate_type, d = down_type, u = up_type < 0 ? gate_type : up_type;
  const int64_t w = n_in, f = n_ff;

  // This branch must come first: vec_dot_type lists no EXL3 type, so the checks further down would
  // refuse them.
  if (is_exl3_type(g) || is_exl3_type(d)) {
    if (!is_exl3_type(g) || !is_exl3_type(d) || u != g)
      return fail(error, "native experts: an EXL3 layer needs EXL3 gate, up and down of one gate/up type");
    if (limit > 0) return fail(error, "native experts: the EXL3 types take no SwiGLU limit");
    if (w < 1 || f < 1)
      return fail(error, "native experts: EXL3 expert geometry " + std::to_string(w) + " x " + std::to_string(f) +
                             " is empty");
    if (w % kExl3Block != 0 || f % kExl3Block != 0)
      return fail(error, "native experts: EXL3 expert geometry is not whole 128-value blocks");
    if (w > kExl3MaxWidth || f > kExl3MaxWidth)
      return fail(error, "native experts: EXL3 experts take at most 4096 inputs per matrix");
    const uint64_t gr = static_cast<uint64_t>(exl3_row_bytes(g, w, 1));
    const uint64_t dr = static_cast<uint64_t>(exl3_row_bytes(d, f, 1));
    out.gate_type = g;
    out.up_type = g;
    out.down_type = d;
    out.gate_act_type = 0;
    out.down_act_type = 0;
    out.n_in = w;
    out.n_ff = f;
    out.n_ff_padded = f;
    out.limit = 0;
    out.gate_softcap = 0;
    out.up_softcap = 0;
    out.gate_row_bytes = gr;
    out.up_row_bytes = gr;
    out.down_row_bytes = dr;
    // The order is gate (f rows), up (f rows), down (w rows), tail. Type 164 throughout with w =
    // 2048 and f = 512 gives rows of 512 and 128 bytes, up at 262144, down at 524288, a 15360-byte
    // tail and a blob of 801792.
    out.up_offset = static_cast<uint64_t>(f) * gr;
    out.down_offset = 2 * static_cast<uint64_t>(f) * gr;
    out.tail_bytes = 6 * static_cast<uint64_t>(w + f);
    out.blob_bytes = out.down_offset + static_cast<uint64_t>(w) * dr + out.tail_bytes;
    out.gate_act_bytes = 4 * static_cast<uint64_t>(w);
    out.down_act_bytes = 4 * static_cast<uint64_t>(f);
    // At 4 bytes per value this holds f to 768, well below the width limit tested earlier.
    if (out.down_act_bytes > kMaxDownAct) return fail(error, "native experts: activation larger than the pool's buffers");
    return true;
  }

  for (int32_t type : {g, u, d})
    if (vec_dot_type(type) < 0) return fail(error, "native experts: no CPU dot product for type " + std::to_string(type));
  const int32_t gate_act = vec_dot_type(g);
  const int32_t down_act = vec_dot_type(d);
  // The order of tests matters: w must be non-negative before the cast, and the block size nonzero
  // before the modulo. NVFP4 and Q2_0 pair only with themselves, although they take Q8_0
  // activations just as Q5_0 does.
  const bool share = vec_dot_type(u) == gate_act && w >= 0 && cpu::block_size(u) != 0 &&
                     static_cast<uint64_t>(w) % cpu::block_size(u) == 0 &&
                     (u == g || (g != t::NVFP4 && g != t::Q2_0 && u != t::NVFP4 && u != t::Q2_0));
  if (!share)
    return fail(error, "native experts: gate type " + std::to_string(g) + " and up type " + std::to_string(u) +
                           " cannot share one layer");
  // The activation types (Q8_0, Q8_1, Q8_K) all have block quantizers.
  if (w < 1 || f < 1) return fail(error, "native experts: invalid expert geometry");
  if (f > kMaxFf) return fail(error, "native experts: intermediate width larger than the pool's buffers");
  if (g == t::Q2_0 && w > kMaxQ2_0Width)
    return fail(error, "native experts: Q2_0 row width larger than the pool's buffers");
  // Only MXFP8 pads: f = 1000 becomes 1024. The kMaxFf limit is 18 * 128, so padding cannot push
  // the width past it.
  const int64_t p = d == t::MXFP8 ? (f + 127) / 128 * 128 : f;
  const uint64_t uw = static_cast<uint64_t>(w), up = static_cast<uint64_t>(p), uf = static_cast<uint64_t>(f);
  // Gate rows hold w values and down rows the padded p; each must be whole blocks both as weights
  // and as activations. The up type's blocks were already tested for share.
  if (uw % cpu::block_size(g) != 0 || uw % cpu::block_size(gate_act) != 0 || up % cpu::block_size(d) != 0 ||
      up % cpu::block_size(down_act) != 0)
    return fail(error, "native experts: expert geometry is not whole blocks");
  if (uw > kMaxSaneWidth) {
    // So wide that the sizes below could pass 64 bits; the activation alone
    // is already too large for the pool.
    if ((g == t::NVFP4) != (d == t::NVFP4))
      return fail(error, "native experts: NVFP4 gate/up and down come together (the scale tail covers all three)");
    return fail(error, "native experts: activation larger than the pool's buffers");
  }
  out.gate_type = g;
  out.up_type = u;
  out.down_type = d;
  out.gate_act_type = gate_act;
  out.down_act_type = down_act;
  out.n_in = w;
  out.n_ff = f;
  out.n_ff_padded = p;
  out.limit = limit;
  out.gate_softcap = 0;
  out.up_softcap = 0;
  out.gate_row_bytes = cpu::block_row_bytes(g, uw);
  out.up_row_bytes = cpu::block_row_bytes(u, uw);
  out.down_row_bytes = cpu::block_row_bytes(d, up);
  out.up_offset = uf * out.gate_row_bytes;
  out.down_offset = out.up_offset + uf * out.up_row_bytes;
  out.blob_bytes = out.down_offset + uw * out.down_row_bytes;
  if ((g == t::NVFP4) != (d == t::NVFP4))
    return fail(error, "native experts: NVFP4 gate/up and down come together (the scale tail covers all three)");
  out.tail_bytes = g == t::NVFP4 ? 16 : 0;
  // Added last, so the tail starts right where the down matrix ends.
  out.blob_bytes += out.tail_bytes;
  out.gate_act_bytes = cpu::block_row_bytes(gate_act, uw);
  out.down_act_bytes = cpu::block_row_bytes(down_act, up);
  if (out.gate_act_bytes > kMaxGateAct || out.down_act_bytes > kMaxDownAct)
    return fail(error, "native experts: activation larger than the pool's buffers");
  return true;
}

}  // namespace trevik::pack
