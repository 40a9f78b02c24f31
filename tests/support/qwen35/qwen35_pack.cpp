/*
 * Builds synthetic qwen35 and qwen35moe packs from a Qwen35Shape and writes them to disk for
 * tests. qwen35_pack_spec turns the shape into GGUF keys, zero-filled tensors and, for the expert
 * variant, raw byte sections. A caller may then edit that spec, fill it through randomize_weights,
 * and hand it to write_qwen35_pack. The PackSpec is the state all these steps share, and tensors
 * are looked up in it by name. Edits of type or shape belong before randomize_weights, which sizes
 * the bytes it codes from the type and shape it finds.
 */
#include "tests/support/qwen35/qwen35_pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/reference.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/moe/moe_bytes.h"
#include "pack/gguf_view.h"
#include "pack/pack_file.h"
#include "pack/tensor_bytes.h"

namespace trevik::test {

namespace pg = tools::packgen;

namespace {

constexpr uint32_t kF32 = 0;
constexpr uint32_t kBF16 = 30;
constexpr uint32_t kF8 = 44;
constexpr uint32_t kNvfp4Planes = 45;

// The first dimension is the length of a row, so {E, V} means V rows of E values;
// randomize_weights relies on this when it takes shape[0] as the fan-in.
void tensor(pg::PackSpec& spec, const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
  pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.fill = pg::Fill::zero;
  spec.tensors.push_back(std::move(t));
}

// Widens before any multiplication, so products of int32_t shape fields are formed in 64 bits. A
// negative value would wrap to a huge dimension, so shape fields must not be negative.
uint64_t u(int64_t v) {
  return static_cast<uint64_t>(v);
}

void attention_tensors(pg::PackSpec& spec, const std::string& p, const Qwen35Shape& s) {
  // The query matrix has twice as many rows as attn_output has columns. With two heads of 256, q
  // is 512: attn_q gets 1024 rows and attn_output takes 512 columns, while one key/value head
  // gives 256 rows.
  const uint64_t E = u(s.embd), q = u(s.heads) * u(s.head_dim), kv = u(s.kv_heads) * u(s.head_dim);
  tensor(spec, p + "attn_q.weight", s.matrix_type, {E, 2 * q});
  tensor(spec, p + "attn_k.weight", s.matrix_type, {E, kv});
  tensor(spec, p + "attn_v.weight", s.matrix_type, {E, kv});
  tensor(spec, p + "attn_output.weight", s.matrix_type, {q, E});
  tensor(spec, p + "attn_q_norm.weight", kF32, {u(s.head_dim)});
  tensor(spec, p + "attn_k_norm.weight", kF32, {u(s.head_dim)});
}

void ffn_tensors(pg::PackSpec& spec, const std::string& p, const Qwen35Shape& s) {
  const uint64_t E = u(s.embd), F = u(s.ff);
  // In the expert variant only the shared expert and the routers are tensors; the routed experts'
  // weights go into the "experts" section that qwen35_pack_spec adds at its end. The routers stay
  // BF16 whatever matrix_type is.
  if (s.moe) {
    tensor(spec, p + "ffn_gate_shexp.weight", s.matrix_type, {E, F});
    tensor(spec, p + "ffn_up_shexp.weight", s.matrix_type, {E, F});
    tensor(spec, p + "ffn_down_shexp.weight", s.matrix_type, {F, E});
    tensor(spec, p + "ffn_gate_inp.weight", kBF16, {E, u(s.experts)});
    tensor(spec, p + "ffn_gate_inp_shexp.weight", kBF16, {E});
  } else {
    tensor(spec, p + "ffn_gate.weight", s.matrix_type, {E, F});
    tensor(spec, p + "ffn_up.weight", s.matrix_type, {E, F});
    tensor(spec, p + "ffn_down.weight", s.matrix_type, {F, E});
  }
}

}  // namespace

Qwen35Shape moe_shape() {
  Qwen35Shape s;
  s.moe = true;
  s.layers = 2;
  s.interval = 2;
  s.embd = 2048;
  s.heads = 2;
  s.experts = 8;
  s.experts_used = 2;
  s.expert_ff = 512;
  return s;
}

pg::PackSpec qwen35_pack_spec(const Qwen35Shape& s) {
  pg::PackSpec spec;
  spec.seed = 35;
  const std::string arch = s.moe ? "qwen35moe" : "qwen35";
  const std::string k = arch + ".";
  // Prefixes a key with the architecture name. The general, tokenizer and drafter keys bypass it
  // because their names do not follow the architecture: the drafter's stay under "qwen35.dflash."
  // for an expert pack too.
  auto key = [&](const std::string& name, const pg::GgufValue& v) { spec.gguf_kv.emplace_back(k + name, v); };
  spec.gguf_kv.emplace_back("general.architecture", pg::kv_string(arch));
  key("block_count", pg::kv_u32(static_cast<uint32_t>(s.layers)));
  key("embedding_length", pg::kv_u32(static_cast<uint32_t>(s.embd)));
  if (s.moe) {
    key("expert_count", pg::kv_u32(static_cast<uint32_t>(s.experts)));
    key("expert_used_count", pg::kv_u32(static_cast<uint32_t>(s.experts_used)));
    key("expert_feed_forward_length", pg::kv_u32(static_cast<uint32_t>(s.expert_ff)));
    key("expert_shared_feed_forward_length", pg::kv_u32(static_cast<uint32_t>(s.ff)));
  } else {
    key("feed_forward_length", pg::kv_u32(static_cast<uint32_t>(s.ff)));
  }
  key("attention.head_count", pg::kv_u32(static_cast<uint32_t>(s.heads)));
  key("attention.head_count_kv", pg::kv_u32(static_cast<uint32_t>(s.kv_heads)));
  key("attention.key_length", pg::kv_u32(static_cast<uint32_t>(s.head_dim)));
  key("attention.layer_norm_rms_epsilon", pg::kv_f32(1e-6f));
  key("rope.dimension_count", pg::kv_u32(static_cast<uint32_t>(s.rot)));
  key("rope.freq_base", pg::kv_f32(10000000.0f));
  std::vector<pg::GgufValue> sections;
  for (int64_t v : s.sections) sections.push_back(pg::kv_i32(static_cast<int32_t>(v)));
  key("rope.dimension_sections", pg::kv_array(pack::gguf_type::INT32, sections));
  key("ssm.state_size", pg::kv_u32(static_cast<uint32_t>(s.d_state)));
  key("ssm.group_count", pg::kv_u32(static_cast<uint32_t>(s.groups)));
  key("ssm.time_step_rank", pg::kv_u32(static_cast<uint32_t>(s.dt_rank)));
  key("ssm.conv_kernel", pg::kv_u32(static_cast<uint32_t>(s.d_conv)));
  key("full_attention_interval", pg::kv_u32(static_cast<uint32_t>(s.interval)));
  if (s.ctx_train > 0) key("context_length", pg::kv_u64(u(s.ctx_train)));
  std::vector<pg::GgufValue> tokens;
  // One distinct string per id ("t0", "t1" and so on), so the token count equals the V rows of
  // token_embd.weight and output.weight.
  for (int32_t i = 0; i < s.vocab; ++i) {
    std::string token = "t";
    token += std::to_string(i);
    tokens.push_back(pg::kv_string(token));
  }
  spec.gguf_kv.emplace_back("tokenizer.ggml.tokens", pg::kv_array(pack::gguf_type::STRING, tokens));

  const uint64_t E = u(s.embd), V = u(s.vocab);
  tensor(spec, "token_embd.weight", kBF16, {E, V});
  tensor(spec, "output_norm.weight", kF32, {E});
  tensor(spec, "output.weight", s.matrix_type, {E, V});
  // C is the row count of the combined qkv matrix and the channel count of the convolution. With
  // the defaults it is 128 * (32 + 2 * 16) = 8192, and value is 128 * 32 = 4096.
  const uint64_t C = u(s.d_state) * (u(s.dt_rank) + 2 * u(s.groups)), value = u(s.d_state) * u(s.dt_rank);
  for (int32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    tensor(spec, p + "attn_norm.weight", kF32, {E});
    tensor(spec, p + "post_attention_norm.weight", kF32, {E});
    // Counts layers from one: with interval 2, layers 1, 3, 5 attend and the even ones get the ssm
    // tensors. The interval must not be zero, since it is the divisor.
    if ((i + 1) % s.interval == 0) {
      attention_tensors(spec, p, s);
    } else {
      tensor(spec, p + "attn_qkv.weight", s.matrix_type, {E, C});
      tensor(spec, p + "attn_gate.weight", s.matrix_type, {E, value});
      tensor(spec, p + "ssm_out.weight", s.matrix_type, {value, E});
      tensor(spec, p + "ssm_alpha.weight", kBF16, {E, u(s.dt_rank)});
      tensor(spec, p + "ssm_beta.weight", kBF16, {E, u(s.dt_rank)});
      tensor(spec, p + "ssm_dt.bias", kF32, {u(s.dt_rank)});
      tensor(spec, p + "ssm_a", kF32, {u(s.dt_rank)});
      tensor(spec, p + "ssm_conv1d.weight", kF32, {u(s.d_conv), C});
      tensor(spec, p + "ssm_norm.weight", kF32, {u(s.d_state)});
    }
    ffn_tensors(spec, p, s);
  }
  if (s.mtp) {
    for (const char* n : {"mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
                          "mtp.norm.weight", "mtp.attn_norm.weight", "mtp.post_attention_norm.weight"})
      tensor(spec, n, kF32, {E});
    tensor(spec, "mtp.fc.weight", s.matrix_type, {2 * E, E});
    // Reuses the layer helpers with a bare prefix, so this extra block has the same attention and
    // FFN shapes as a main layer but no layer number in its names.
    attention_tensors(spec, "mtp.", s);
    ffn_tensors(spec, "mtp.", s);
  }
  // The drafter has its own small geometry, independent of the main heads: 2 heads of 128 give 256
  // query rows, and 1 key/value head gives 128. The literal tensor sizes below must agree with
  // these keys. Unlike attention_tensors, the query rows are not doubled.
  if (s.block_drafter) {
    const std::string d = "qwen35.dflash.";
    spec.gguf_kv.emplace_back(d + "block_size", pg::kv_u32(16));
    spec.gguf_kv.emplace_back(d + "mask_token_id", pg::kv_u32(5));
    spec.gguf_kv.emplace_back(d + "conv_group", pg::kv_u32(static_cast<uint32_t>(s.conv_group)));
    spec.gguf_kv.emplace_back(d + "conv_kernel", pg::kv_u32(s.conv_group > 0 ? 2 : 0));
    spec.gguf_kv.emplace_back(d + "selector_rank", pg::kv_u32(32));
    spec.gguf_kv.emplace_back(d + "selector_top_k", pg::kv_u32(4));
    spec.gguf_kv.emplace_back(d + "sliding_window", pg::kv_u32(64));
    spec.gguf_kv.emplace_back(d + "rope.freq_base", pg::kv_f32(1000000.0f));
    spec.gguf_kv.emplace_back(d + "attention.layer_norm_rms_epsilon", pg::kv_f32(1e-6f));
    spec.gguf_kv.emplace_back(d + "attention.head_count", pg::kv_u32(2));
    spec.gguf_kv.emplace_back(d + "attention.head_count_kv", pg::kv_u32(1));
    spec.gguf_kv.emplace_back(d + "attention.key_length", pg::kv_u32(128));
    spec.gguf_kv.emplace_back(d + "block_count", pg::kv_u32(1));
    spec.gguf_kv.emplace_back(d + "feed_forward_length", pg::kv_u32(256));
    spec.gguf_kv.emplace_back(d + "target_layers", pg::kv_array(pack::gguf_type::INT32, {pg::kv_i32(0)}));
    tensor(spec, "dflash.fc.0.weight", s.matrix_type, {E, E});
    tensor(spec, "dflash.hidden_norm.weight", kF32, {E});
    tensor(spec, "dflash.norm.weight", kF32, {E});
    const std::string p = "dflash.blk.0.";
    tensor(spec, p + "attn_norm.weight", kF32, {E});
    tensor(spec, p + "post_attention_norm.weight", kF32, {E});
    tensor(spec, p + "attn_q_norm.weight", kF32, {128});
    tensor(spec, p + "attn_k_norm.weight", kF32, {128});
    tensor(spec, p + "attn_q.weight", s.matrix_type, {E, 256});
    // Zero selects matrix_type, and zero is also the id of kF32, so fp32 keys and values cannot be
    // requested through this field; a retyped entry can do that.
    const uint32_t kv_type = s.drafter_kv_type ? s.drafter_kv_type : s.matrix_type;
    tensor(spec, p + "attn_k.weight", kv_type, {E, 128});
    tensor(spec, p + "attn_v.weight", kv_type, {E, 128});
    tensor(spec, p + "attn_output.weight", s.matrix_type, {256, E});
    tensor(spec, p + "ffn_gate.weight", s.matrix_type, {E, 256});
    tensor(spec, p + "ffn_up.weight", s.matrix_type, {E, 256});
    tensor(spec, p + "ffn_down.weight", s.matrix_type, {256, E});
    if (s.conv_group > 0) {
      for (const char* n : {"attn_conv.base", "ffn_conv.base"}) tensor(spec, p + n, kF32, {4 * E});
      for (const char* n : {"attn_conv.weight", "ffn_conv.weight"})
        tensor(spec, p + n, s.matrix_type, {E, 4 * E / u(s.conv_group)});
    }
    tensor(spec, "dflash.selector.hidden.weight", kBF16, {E, 32});
    tensor(spec, "dflash.selector.pred", kBF16, {V, 32});
    tensor(spec, "dflash.selector.succ", kBF16, {V, 32});
    if (s.selector_scales) {
      tensor(spec, "dflash.selector.unary_scale", kF32, {15});
      tensor(spec, "dflash.selector.corr_scale", kF32, {15});
    }
  }
  // Runs before the scales are added, so a matrix retyped to one of the scaled types gains a scale
  // and one retyped away from them gets none. A name that matches no tensor is ignored, and for a
  // repeated name the last entry wins.
  for (const auto& [name, type] : s.retyped)
    for (pg::TensorSpec& t : spec.tensors)
      if (t.name == name) t.type = type;
  // F8_E4M3 and NVFP4-planes matrices carry a tensor scale beside their weights.
  const size_t matrices = spec.tensors.size();
  // The count is taken beforehand because the loop appends to the vector it walks. Name and type
  // are copied out for the same reason: an append may reallocate and leave a reference dangling.
  for (size_t i = 0; i < matrices; ++i) {
    const std::string name = spec.tensors[i].name, suffix = ".weight";
    const uint32_t type = spec.tensors[i].type;
    // The length test keeps the subtraction in substr below from wrapping around.
    if ((type != kF8 && type != kNvfp4Planes) || name.size() <= suffix.size()) continue;
    const uint64_t rows = spec.tensors[i].shape.at(1);
    const bool by_row = s.head_row_scales && name == "output.weight";
    tensor(spec, name.substr(0, name.size() - suffix.size()) + ".scale", kF32, {by_row ? rows : 1});
  }
  if (s.moe) {
    const uint64_t layer = u(s.experts) * u(kernels::moe_expert_stride(s.embd, s.expert_ff));
    // Signed arithmetic, so a negative experts_bytes_delta can shorten the section; a total below
    // zero becomes an empty section. The "mtp/experts" section always has one layer's full size.
    const int64_t bytes = static_cast<int64_t>(layer * u(s.layers)) + s.experts_bytes_delta;
    spec.sections.emplace_back("experts",
                               std::vector<uint8_t>(static_cast<size_t>(std::max<int64_t>(bytes, 0)), 0));
    if (s.mtp) spec.sections.emplace_back("mtp/experts", std::vector<uint8_t>(layer, 0));
  }
  return spec;
}

namespace {

// Uniform values in [-gain, gain), each run of `block` values under its own seeded factor in
// [0.5, 1.5], so that the block scales of a coded matrix vary within it as a trained one's do.
std::vector<float> varied_values(uint64_t seed, size_t n, double gain, size_t block) {
  uint64_t state = seed | 1;
  auto uniform = [&]() {  // in [-1, 1)
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits divided by 2^52 lie in [0, 2), and subtracting 1 centres them. A state of
    // 2^63 gives 2^52 / 2^52 - 1 = 0.
    return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
  };
  std::vector<float> v(n);
  // Each block spends one draw on its factor and then one per value; the last block may be short.
  // A block of 1 gives every value its own factor. The block must be above zero or the loop would
  // not advance.
  for (size_t b = 0; b < n; b += block) {
    const double factor = gain * (1.0 + 0.5 * uniform());
    for (size_t i = b; i < b + block && i < n; ++i) v[i] = static_cast<float>(factor * uniform());
  }
  return v;
}

// Conditioned NVFP4 blobs for every routed expert of the "experts" section (and "mtp/experts"):
// gate rows, up rows, down rows under varying block scales, then the tail of tensor scales
// (gate and up near 1 / sqrt(width), down near 1 / sqrt(expert width), a seeded factor each).
void randomize_experts(pg::PackSpec& spec, const Qwen35Shape& s) {
  const uint64_t E = u(s.embd), F = u(s.expert_ff),
                 stride = u(kernels::moe_expert_stride(s.embd, s.expert_ff));
  // Each 64 values take 36 bytes, so E * F should be a multiple of 64. For 2048 by 512 that is
  // 16384 blocks, or 589824 bytes per matrix, which puts the tail at byte 1769472 of the expert.
  const uint64_t matrix = E * F / 64 * 36;
  const auto* nvfp4 = kernels::cpu::block_format(40);
  for (auto& [name, bytes] : spec.sections) {
    if (name != "experts" && name != "mtp/experts") continue;
    // Only whole experts are filled: when experts_bytes_delta cuts the section short, the bytes of
    // the incomplete last one stay zero.
    for (uint64_t at = 0; at + stride <= bytes.size(); at += stride) {
      // The index runs on across layers: with eight experts per layer, expert 3 of layer 1 is
      // seeded as "experts.11".
      const uint64_t seed = pg::tensor_seed(spec.seed, name + "." + std::to_string(at / stride));
      for (uint64_t m = 0; m < 3; ++m) {
        const std::vector<float> v = varied_values(seed + m, static_cast<size_t>(E * F), 1.0, 64);
        nvfp4->from_float(v.data(), bytes.data() + at + m * matrix, static_cast<int64_t>(E * F));
      }
      const std::vector<float> f = varied_values(seed ^ 0x7f4a7c15ull, 3, 0.25, 1);
      const float in = static_cast<float>(1.0 / std::sqrt(static_cast<double>(E))),
                  out = static_cast<float>(1.0 / std::sqrt(static_cast<double>(F)));
      // Each f lies within 0.375 of zero, so the scales stay positive. Gate and up read E inputs
      // and down reads F, hence in and out; for 2048 and 512 these are about 0.022 and 0.044. The
      // fourth float pads the tail to 16 bytes.
      const float tail[4] = {in * (1.0f + f[0]), in * (1.0f + f[1]), out * (1.0f + f[2]), 0.0f};
      std::memcpy(bytes.data() + at + 3 * matrix, tail, sizeof tail);
    }
  }
}

bool ends_with(const std::string& a, const std::string& b) {
  return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
}

// Tables read a row by token id, not products: their rows keep values near 1.
bool token_table(const std::string& name) {
  return name == "token_embd.weight" || name == "dflash.selector.pred" || name == "dflash.selector.succ";
}

}  // namespace

// Works in two passes over the tensors, then fills the expert sections. Seeds come from the spec's
// seed and the tensor's name, not its position, so dropping one tensor does not change the seeds
// of the others.
void randomize_weights(pg::PackSpec& spec, const Qwen35Shape& s) {
  for (pg::TensorSpec& t : spec.tensors) {
    t.fill = pg::Fill::random;
    if (t.shape.empty()) continue;
    const uint64_t tseed = pg::tensor_seed(spec.seed, t.name);
    const double gain = 1.0 / std::sqrt(static_cast<double>(t.shape[0]));
    // Q8_0 matrices and fp32 rows as packgen conditions them: gains near 1 / sqrt(fan-in) under
    // block scales that vary, norms 1 +- 0.1, biases +- 0.1.
    if (pg::condition_tensor(t, spec.seed)) {
      // Decay rates stay negative; tensor scales positive, the matrices' gain in them.
      if (ends_with(t.name, "ssm_a")) {
        // Replaces the values condition_tensor has just stored, in the same buffer. The magnitudes
        // drawn stay below 0.75, so the rates lie between -1.75 and -1.
        const std::vector<float> v = varied_values(tseed, static_cast<size_t>(t.shape[0]), 0.5, 1);
        for (size_t i = 0; i < v.size(); ++i) {
          const float a = -1.0f - std::fabs(v[i]);
          std::memcpy(t.bytes.data() + 4 * i, &a, 4);
        }
      }
      continue;
    }
    if (t.type == kBF16) {
      // Token tables +- 1; the routers' and the GDN gates' rows a gain of 1 / sqrt(fan-in).
      const size_t n = static_cast<size_t>(pack::tensor_bytes(t.type, t.shape) / 2);
      const std::vector<float> v = varied_values(tseed, n, token_table(t.name) ? 1.0 : gain, 32);
      t.bytes.resize(2 * n);
      for (size_t i = 0; i < n; ++i) {
        const uint16_t h = kernels::cpu::float_to_bf16(v[i]);
        std::memcpy(t.bytes.data() + 2 * i, &h, 2);
      }
      continue;
    }
    if (t.type == kF8 || t.type == kNvfp4Planes) {
      // Values near 1 under varying blocks, coded by the reference encoders; the gain is carried
      // by the tensor scale, which is not 1 (so a product that drops it shows).
      const int64_t cols = static_cast<int64_t>(t.shape[0]), rows = static_cast<int64_t>(t.shape[1]);
      const std::vector<float> v = varied_values(tseed, static_cast<size_t>(rows * cols), 1.0, 16);
      if (t.type == kF8) {
        t.bytes.resize(v.size());
        kernels::cpu::reference::f8_e4m3_from_float(v.data(), t.bytes.data(), rows * cols);
      } else {
        // Nine bytes per 16 values: a 256 by 256 matrix has 65536 values and takes 36864 bytes.
        // Multiplying first keeps the division exact for any count divisible by 16.
        t.bytes.resize(static_cast<size_t>(rows * cols * 9 / 16));
        kernels::cpu::reference::nvfp4_planes_from_float(v.data(), rows, cols, t.bytes.data());
      }
    }
  }
  // Each tensor scale: 0.6 to 0.9 times its matrix's gain.
  for (pg::TensorSpec& t : spec.tensors) {
    // The dot matters: "dflash.selector.unary_scale" and "corr_scale" do not match and keep what
    // the first pass gave them.
    if (t.type != kF32 || !ends_with(t.name, ".scale")) continue;
    const std::string weight = t.name.substr(0, t.name.size() - 6) + ".weight";
    // The lookup is null when a test has dropped the matrix but left its scale; the gain is then
    // 1.
    const pg::TensorSpec* m = find_tensor(spec, weight);
    const double gain = m != nullptr ? 1.0 / std::sqrt(static_cast<double>(m->shape.at(0))) : 1.0;
    const std::vector<float> v = varied_values(pg::tensor_seed(spec.seed, t.name), static_cast<size_t>(t.shape[0]), 1.0, 1);
    t.bytes.resize(4 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // For a matrix 256 wide the gain is 1/16, so v = 0.2 gives 0.78 / 16 = 0.04875. A head
      // scaled by row draws a separate v for each row.
      const float f = static_cast<float>(gain * (0.75 + 0.15 * v[i]));
      std::memcpy(t.bytes.data() + 4 * i, &f, 4);
    }
  }
  if (s.moe) randomize_experts(spec, s);
}

// Erases the first match and keeps the others in order. A ".scale" beside a dropped weight stays
// unless it is dropped by its own name.
bool drop_tensor(pg::PackSpec& spec, const std::string& name) {
  auto it = std::find_if(spec.tensors.begin(), spec.tensors.end(),
                         [&](const pg::TensorSpec& t) { return t.name == name; });
  if (it == spec.tensors.end()) return false;
  spec.tensors.erase(it);
  return true;
}

// The pointer refers into spec.tensors, so adding or removing a tensor may invalidate it.
pg::TensorSpec* find_tensor(pg::PackSpec& spec, const std::string& name) {
  for (pg::TensorSpec& t : spec.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

// Removes every entry with this key; a key that is not there leaves the spec unchanged.
void drop_key(pg::PackSpec& spec, const std::string& key) {
  spec.gguf_kv.erase(
      std::remove_if(spec.gguf_kv.begin(), spec.gguf_kv.end(),
                     [&](const std::pair<std::string, pg::GgufValue>& kv) { return kv.first == key; }),
      spec.gguf_kv.end());
}

// Overwrites the first entry with this key in place, so the key order is kept; a new key goes to
// the end.
void set_key(pg::PackSpec& spec, const std::string& key, const pg::GgufValue& value) {
  for (auto& kv : spec.gguf_kv)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  spec.gguf_kv.emplace_back(key, value);
}

// The pack is reopened from disk because the GGUF view is registered from the loaded metadata, so
// open and load_meta must succeed first. The first failing step ends the call, and a failure after
// the write leaves the written file in place.
bool write_qwen35_pack(const pg::PackSpec& spec, const std::string& path, std::string& error) {
  if (!pg::write_pack(spec, path, error)) return false;
  pack::PackFile file;
  if (!file.open(path, error) || !file.load_meta(error)) return false;
  return pack::register_virtual_gguf(file, error);
}

}  // namespace trevik::test
