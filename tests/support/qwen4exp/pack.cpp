// The qwen4exp test packs' descriptions, compiled optimised once for every test binary that
// writes them (the seeded values and their quantization are much of a full-weight pack test's
// set-up time).
#include "tests/support/qwen4exp_pack.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/cpu/block_format.h"
#include "pack/gguf.h"
#include "tests/support/description_copy.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

namespace qwen4exp_pack_detail {

// The tensor's name is the whole seed: its bytes are folded into a 64-bit state that the loop then
// advances. A tensor therefore gets the same values in every process and whatever order tensors
// are added in, but renaming one changes its values. A shorter draw under the same name is the
// start of a longer one, and scale and offset only stretch and move it.
std::vector<float> seeded_values(const std::string& name, size_t n, float scale, float offset) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  std::vector<float> v(n);
  for (float& x : v) {
    // splitmix64
    uint64_t z = (h += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The shift keeps 53 bits, which a double holds exactly, and the factor is 2^-52: a draw of 0
    // maps to -1 and a draw of 2^52 to 0. The arithmetic stays in double until the cast, so the
    // low bits of the draw still reach the float's mantissa.
    x = offset + scale * static_cast<float>(static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0);
  }
  return v;
}

std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

std::vector<uint8_t> bf16_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    // Ties go to the even code: the float bits 0x3F808000 lie halfway and give 0x3F80, while
    // 0x3F818000 gives 0x3F82.
    const uint16_t h = bf16_bits(v[i]);
    std::memcpy(b.data() + 2 * i, &h, 2);
  }
  return b;
}

// The value count must be a whole number of blocks, because the size is computed by dividing
// first. With 32 values in 34 bytes, a 2048 x 64 matrix has 131072 values, 4096 blocks and 139264
// bytes.
std::vector<uint8_t> q8_0_bytes(const std::vector<float>& v) {
  const auto* f = kernels::cpu::block_format(8);
  std::vector<uint8_t> b(v.size() / f->values_per_block * f->bytes_per_block);
  f->from_float(v.data(), b.data(), static_cast<int64_t>(v.size()));
  return b;
}

std::vector<uint8_t> conditioned_q8_0(const Qwen4expPackSpec& q, const std::string& name, int64_t in, int64_t out,
                                      float scale) {
  const size_t n = static_cast<size_t>(in * out);
  // The plain path uses `scale` as the amplitude of the draw, so a scale of 0 here would give a
  // matrix of zeros; callers pass 0 only for a conditioned pack.
  if (!q.conditioned) return q8_0_bytes(seeded_values(name, n, scale, 0.0f));
  std::vector<uint8_t> b = q8_0_bytes(seeded_values(name, n, 1.0f, 0.0f));
  // Once conditioned, `scale` is only a switch: 0 selects unit gain, and any other value selects 1
  // / sqrt(in), about 0.0221 for 2048 inputs, whatever its size.
  const float gain = scale == 0.0f ? 1.0f : 1.0f / std::sqrt(static_cast<float>(in));
  // The blocks are rewritten in place, so the byte count stays that of the plain pack. The literal
  // 4 is the seed qwen4exp_pack_spec gives the pack, which this function is not passed; change the
  // two together.
  pg::condition_q8_0(pg::tensor_seed(4, name), gain, b.data(), b.size());
  return b;
}

// Runs for packs with routed experts too: it then leaves out the dense FFN matrices and
// add_full_moe_weights supplies that part of each layer. Entries are appended to `spec.dense`,
// `spec.tensors` and `spec.hc_fp8`.
void add_full_weights(const Qwen4expPackSpec& q, pg::PackSpec& spec) {
  // The fixed sizes here and below repeat the keys qwen4exp_pack_spec writes: 4 hyper-connection
  // streams, 16 groups, state 128, head width 256, 2 key/value heads and 4 indexer heads. A change
  // on one side alone makes tensor shapes disagree with the metadata.
  const int64_t h = q.hidden, hc = 4, rk = q.hc_rank, f = q.expert_width, groups = 16, state = 128;
  // With 32 value heads `conv` is (32 + 32) * 128 = 8192 and `value` is 32 * 128 = 4096.
  const int64_t ssm_heads = q.gdn_value_heads, conv = (ssm_heads + 2 * groups) * state, value = ssm_heads * state;
  const int64_t head_dim = 256, kv_heads = 2, idx_heads = 4, idx = q.indexer_width;
  const auto arena = [&](const std::string& name, int32_t form, int64_t ne0, int64_t ne1, float scale,
                         float offset) {
    pg::DenseSpec d;
    d.name = name;
    d.form = form;  // 2: F32, 4: BF16
    // The form alone decides both the type id and the encoding of the bytes below, so both tests
    // must stay in step. Callers here pass only 2 or 4.
    d.type = form == 4 ? 30 : 0;
    d.ne0 = ne0;
    d.ne1 = ne1;
    const std::vector<float> v = seeded_values(name, static_cast<size_t>(ne0 * ne1), scale, offset);
    d.bytes = form == 4 ? bf16_bytes(v) : f32_bytes(v);
    spec.dense.push_back(std::move(d));
  };
  // A Q8_0 matrix of `in` columns and `out` rows in the GGUF view, its arena row a hole.
  const auto native = [&](const std::string& name, int64_t in, int64_t out) {
    // One matrix makes two entries under one name: the tensor entry holds the bytes, and the dense
    // entry repeats type and shape but carries no bytes. Both are needed, and their shapes must
    // agree.
    pg::TensorSpec t;
    t.name = name;
    t.type = 8;
    t.shape = {static_cast<uint64_t>(in), static_cast<uint64_t>(out)};
    t.bytes = conditioned_q8_0(q, name, in, out, 1.5f / std::sqrt(static_cast<float>(in)));
    spec.tensors.push_back(std::move(t));
    pg::DenseSpec d;
    d.name = name;
    d.type = 8;
    d.ne0 = in;
    d.ne1 = out;
    d.code_bits = 1;  // the index's native flag
    d.hole = true;
    spec.dense.push_back(std::move(d));
  };
  // With an hc_fp8 table the read's matrices are its FP8 entries (E4M3 codes of magnitude 1/8 to
  // 4 from a seeded draw, BF16 row scales of scale / 4, the form the FP8 read takes), else BF16
  // arena rows.
  const auto fp8 = [&](const std::string& name, int64_t rows, int64_t cols, float scale) {
    pg::HcFp8Spec e;
    e.name = name;
    e.rows = static_cast<uint32_t>(rows);
    e.cols = static_cast<uint32_t>(cols);
    // Only the bit patterns of this draw matter, not its size: each float is cut up into the
    // fields of one code.
    const std::vector<float> draw = seeded_values(name, static_cast<size_t>(rows * cols), 1.0f, 0.0f);
    e.codes.resize(draw.size());
    for (size_t i = 0; i < draw.size(); ++i) {
      // Exponent fields 4 .. 8 (2^-3 .. 2^1 before the mantissa), any mantissa, the draw's sign.
      uint32_t bits = 0;
      std::memcpy(&bits, &draw[i], 4);
      // The lowest three bits become the mantissa and the bits above them pick the exponent. For
      // example, low bits 3 and a remainder of 2 give exponent field 6 and code 6 << 3 | 3 = 0x33,
      // which is 2^-1 * 1.375 = 0.6875; a negative draw gives 0xB3.
      const uint8_t exponent = static_cast<uint8_t>(4 + (bits >> 3) % 5), mantissa = static_cast<uint8_t>(bits & 7u);
      e.codes[i] = static_cast<uint8_t>((draw[i] < 0 ? 0x80 : 0) | exponent << 3 | mantissa);
    }
    // The suffix seeds a separate stream, so the row factors, 0.9 to 1.1, do not follow the codes
    // drawn under the plain name.
    const std::vector<float> row_scales = seeded_values(name + ".scale", static_cast<size_t>(rows), 0.1f, 1.0f);
    // Dividing by 4 offsets the codes' range. The largest code is 3.75, so at scale 0.02 a row's
    // largest weight is about 3.75 * 1.1 * 0.02 / 4 = 0.0206, close to the BF16 form's amplitude.
    for (float r : row_scales) e.scales.push_back(bf16_bits(r * scale / 4.0f));
    spec.hc_fp8.push_back(std::move(e));
  };
  // Norm weights 1 +- 0.2, conditioned 1 +- 0.1.
  const float norm_spread = q.conditioned ? 0.1f : 0.2f;
  const auto hc_read = [&](const std::string& prefix, bool inject) {
    arena(prefix + "norm.weight", 2, h * hc, 1, norm_spread, 1.0f);
    if (q.hc_fp8) {
      // `fp8` takes rows then columns, whereas `arena` takes columns (ne0) then rows (ne1). Both
      // branches thus describe the same shapes: down has `rk` rows of `h * hc` values, up has `h *
      // hc` rows of `rk`.
      fp8(prefix + "down.weight", rk, h * hc, 0.02f);
      fp8(prefix + "up.weight", h * hc, rk, 0.1f);
      // The inject matrix has no FP8 form: the FP8 read takes it as BF16.
      if (inject) arena(prefix + "inject.weight", 4, h * hc, hc, 0.01f, 0.0f);
      // Returning here keeps the down and up matrices out of the arena, so each name has one
      // source of values.
      return;
    }
    arena(prefix + "down.weight", 4, h * hc, rk, 0.02f, 0.0f);
    arena(prefix + "up.weight", 4, rk, h * hc, 0.1f, 0.0f);
    if (inject) arena(prefix + "inject.weight", 4, h * hc, hc, 0.01f, 0.0f);
  };
  // Must equal the qwen4exp.full_attention_interval key, since it decides which tensors a layer
  // receives.
  const int64_t interval = 4;
  for (int64_t l = 0; l < q.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    hc_read(b + "hc_attn_", true);
    hc_read(b + "hc_ffn_", true);
    // The last layer of every group of four is the attention layer: layer 3 gives 3 % 4 + 1 = 4,
    // layers 0 to 2 take the other branch. A pack of fewer than four layers has no attention
    // layer.
    if ((l % interval) + 1 == interval) {
      // The query matrix has twice the rows that attn_output reads: with 16 heads it is 8192
      // against 4096. Keys and values have 512 rows each, for the 2 key/value heads.
      native(b + "attn_q.weight", h, head_dim * q.heads * 2);
      native(b + "attn_k.weight", h, head_dim * kv_heads);
      native(b + "attn_v.weight", h, head_dim * kv_heads);
      native(b + "attn_output.weight", head_dim * q.heads, h);
      // The indexer's projections are BF16 arena rows with values of their own, not native
      // matrices. Queries get one `idx`-wide slice for each of 4 heads, keys a single slice: 512
      // and 128 rows at width 128.
      arena(b + "indexer.q_proj.weight", 4, h, idx * idx_heads, 1.0f / std::sqrt(static_cast<float>(h)), 0.0f);
      arena(b + "indexer.k_proj.weight", 4, h, idx, 1.0f / std::sqrt(static_cast<float>(h)), 0.0f);
      arena(b + "attn_q_norm.weight", 2, head_dim, 1, norm_spread, 1.0f);
      arena(b + "attn_k_norm.weight", 2, head_dim, 1, norm_spread, 1.0f);
      arena(b + "indexer.q_norm.weight", 2, idx, 1, norm_spread, 1.0f);
      arena(b + "indexer.k_norm.weight", 2, idx, 1, norm_spread, 1.0f);
    } else {
      // At hidden 2048 this widens to 8192 channels and the gate to 4096; ssm_out brings the 4096
      // back to the hidden width.
      native(b + "attn_qkv.weight", h, conv);
      native(b + "attn_gate.weight", h, value);
      native(b + "ssm_out.weight", value, h);
      // Four taps for each of the `conv` channels, matching the qwen4exp.ssm.conv_kernel key.
      arena(b + "ssm_conv1d.weight", 2, 4, conv, 0.6f, 0.0f);
      arena(b + "ssm_alpha.weight", 4, h, ssm_heads, 1.5f / std::sqrt(static_cast<float>(h)), 0.0f);
      arena(b + "ssm_beta.weight", 4, h, ssm_heads, 1.5f / std::sqrt(static_cast<float>(h)), 0.0f);
      arena(b + "ssm_a", 2, ssm_heads, 1, 0.25f, -0.45f);  // -0.7 .. -0.2
      arena(b + "ssm_dt.bias", 2, ssm_heads, 1, 0.5f, 0.0f);
      // This norm has a wider plain spread, 0.3 instead of `norm_spread`'s 0.2; conditioned, both
      // are 0.1.
      arena(b + "ssm_norm.weight", 2, state, 1, q.conditioned ? 0.1f : 0.3f, 1.0f);
    }
    // Everything above this line belongs to dense and MoE packs alike, and everything below to
    // dense packs only. A tensor that all packs need must be added above it.
    if (q.experts > 0) continue;  // the MoE layer's weights: add_full_moe_weights
    native(b + "ffn_gate.weight", h, f);
    native(b + "ffn_up.weight", h, f);
    native(b + "ffn_down.weight", f, h);
  }
  // The read after the last layer has a norm, down and up but no inject matrix, so it is made with
  // `inject` false.
  hc_read("output_hc_", false);
  arena("output_norm.weight", 2, h, 1, norm_spread, 1.0f);
  // The ends must leave at least one row between them, otherwise the whole table is seeded. With
  // 248320 rows and ends of 4096, 8192 < 248320 holds; at the default of 0 end rows it does not.
  const bool ends = q.vocab_end_rows > 0 && 2 * q.vocab_end_rows < q.vocab_rows;
  for (const char* name : {"token_embd.weight", "output.weight"}) {
    pg::TensorSpec t;
    t.name = name;
    t.type = 8;
    // The shape gives the full row count even when only the two ends carry bytes.
    t.shape = {static_cast<uint64_t>(h), static_cast<uint64_t>(q.vocab_rows)};
    const bool is_head = std::string(name) == "output.weight";
    // Conditioned: the embedding at unit gain, the head at 1 / sqrt(hidden).
    const float scale = is_head ? 2.0f / std::sqrt(static_cast<float>(h)) : q.conditioned ? 0.0f : 1.0f;
    if (ends) {
      // All-zero Q8_0 blocks (scale 0, codes 0) are rows of zeros: the holes between the ends,
      // each end drawn (and conditioned) as a table of its own.
      t.fill = pg::Fill::ends;
      // Each end has the same size: 4096 rows of 2048 values are 262144 blocks, or 8912896 bytes.
      t.bytes = conditioned_q8_0(q, name, h, q.vocab_end_rows, scale);
      // The ".end" suffix changes both the draw and the conditioning seed. Without it the last
      // rows would repeat the first ones, and a read from the wrong end could go unnoticed.
      t.end_bytes = conditioned_q8_0(q, std::string(name) + ".end", h, q.vocab_end_rows, scale);
    } else {
      t.bytes = conditioned_q8_0(q, name, h, q.vocab_rows, scale);
    }
    spec.tensors.push_back(std::move(t));
  }
  // Only the head also gets a dense entry, a hole flagged native like those `native` makes; the
  // embedding exists in the GGUF view alone.
  pg::DenseSpec head;
  head.name = "output.weight";
  head.type = 8;
  head.ne0 = h;
  head.ne1 = q.vocab_rows;
  head.code_bits = 1;
  head.hole = true;
  spec.dense.push_back(std::move(head));
}

// `spec.experts` must already be set, because the blobs are appended through it;
// qwen4exp_pack_spec assigns it just before the call. The router and shared expert are written
// first, then all blobs in a second pass over the layers.
void add_full_moe_weights(const Qwen4expPackSpec& q, pg::PackSpec& spec) {
  const int64_t h = q.hidden, f = q.expert_width;
  const auto bf16_row = [&](const std::string& name, int64_t ne0, int64_t ne1, float scale) {
    pg::DenseSpec d;
    d.name = name;
    d.form = 4;
    d.type = 30;
    d.ne0 = ne0;
    d.ne1 = ne1;
    d.bytes = bf16_bytes(seeded_values(name, static_cast<size_t>(ne0 * ne1), scale, 0.0f));
    spec.dense.push_back(std::move(d));
  };
  // The down projections are scaled up (8 / sqrt(inputs)) so that the block's output, about half
  // the residual streams' size, moves the logits: a fault in any of its parts shows in the ids.
  const auto scale = [](int64_t in, bool down) { return (down ? 8.0f : 1.5f) / std::sqrt(static_cast<float>(in)); };
  const auto native = [&](const std::string& name, int64_t in, int64_t out, bool down) {
    pg::TensorSpec t;
    t.name = name;
    t.type = 8;
    t.shape = {static_cast<uint64_t>(in), static_cast<uint64_t>(out)};
    // The larger down scale matters only in a plain pack: 8 / sqrt(512) is about 0.354, against
    // 1.5 / sqrt(2048), about 0.033, for gate and up. When conditioned, conditioned_q8_0 only
    // tests the scale for zero.
    t.bytes = conditioned_q8_0(q, name, in, out, scale(in, down));
    spec.tensors.push_back(std::move(t));
    pg::DenseSpec d;
    d.name = name;
    d.type = 8;
    d.ne0 = in;
    d.ne1 = out;
    d.code_bits = 1;
    d.hole = true;
    spec.dense.push_back(std::move(d));
  };
  for (int64_t l = 0; l < q.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    // The router has one row for each expert, including those whose blobs are turned copies; the
    // shared expert's gate below is a single row.
    bf16_row(b + "ffn_gate_inp.weight", h, q.experts, 4.0f / std::sqrt(static_cast<float>(h)));
    bf16_row(b + "ffn_gate_inp_shexp.weight", h, 1, 2.0f / std::sqrt(static_cast<float>(h)));
    native(b + "ffn_gate_shexp.weight", h, f, false);
    native(b + "ffn_up_shexp.weight", h, f, false);
    native(b + "ffn_down_shexp.weight", f, h, true);
  }
  // The blobs, back to back in (layer, expert) order.
  const int32_t up_type = q.up_type < 0 ? q.gate_type : q.up_type;
  // Conditioned blobs: Q8_0 in all three parts (the conditioned pack's), conditioned whole.
  const bool whole_blobs = q.conditioned && q.gate_type == 8 && up_type == 8 && q.down_type == 8;
  const auto quantized = [&](int32_t type, const std::string& name, int64_t in, int64_t out, bool down) {
    const auto* fmt = kernels::cpu::block_format(type);
    // Conditioned blobs are drawn at unit size; condition_expert_blob sets their gains.
    const std::vector<float> v =
        seeded_values(name, static_cast<size_t>(in * out), whole_blobs ? 1.0f : scale(in, down), 0.0f);
    // The size follows the part's own block format, so gate, up and down may differ in bytes
    // although each holds h * f values.
    std::vector<uint8_t> b(v.size() / fmt->values_per_block * fmt->bytes_per_block);
    fmt->from_float(v.data(), b.data(), static_cast<int64_t>(v.size()));
    return b;
  };
  std::vector<uint8_t>& bytes = spec.experts->bytes;
  // A count of 0, or one that covers all experts, means every expert is drawn. The result is at
  // least 1 whenever the pack has experts, which the division and remainder further down depend
  // on.
  const int64_t seeded = q.seeded_experts > 0 && q.seeded_experts < q.experts ? q.seeded_experts : q.experts;
  // The order must be that in which the parts are appended below, since the copying loop walks a
  // blob by these types.
  const int32_t types[3] = {q.gate_type, up_type, q.down_type};
  for (int64_t l = 0; l < q.layers; ++l) {
    const size_t layer_start = bytes.size();
    for (int64_t x = 0; x < seeded; ++x) {
      const std::string e = "blk." + std::to_string(l) + ".experts." + std::to_string(x) + ".";
      // Kept as an offset, not a pointer: the inserts may reallocate `bytes`, so the address is
      // formed only once all three parts are in.
      const size_t start = bytes.size();
      for (const std::vector<uint8_t>& part : {quantized(q.gate_type, e + "gate", h, f, false),
                                               quantized(up_type, e + "up", h, f, false),
                                               quantized(q.down_type, e + "down", f, h, true)})
        bytes.insert(bytes.end(), part.begin(), part.end());
      if (whole_blobs) {
        // The size of one part. All three are Q8_0 with f * h values, so up starts at `gate` and
        // down at `2 * gate`; for 512 x 2048 that is 32768 blocks, or 1114112 bytes.
        const uint64_t gate = static_cast<uint64_t>(f) * static_cast<uint64_t>(h) / 32 * 34;  // Q8_0 rows
        pg::condition_expert_blob(8, h, f, gate, 2 * gate, pg::tensor_seed(spec.seed, e + "blob"), bytes.data() + start);
      }
    }
    // Measured from what was appended, which works for mixed formats because every expert of a
    // layer has the same three part sizes.
    const size_t blob = (bytes.size() - layer_start) / static_cast<size_t>(seeded);
    // The blob size is known only after the first layer's seeded experts. Reserving the full
    // section here spares repeated reallocation and copying; it changes capacity, not content.
    if (l == 0) bytes.reserve(blob * static_cast<size_t>(q.layers * q.experts));
    // The remaining experts are made from finished blobs, after any conditioning. With 4 seeded
    // experts, expert 9 copies expert 9 % 4 = 1 and turns each part by 9 / 4 = 2 blocks.
    for (int64_t x = seeded; x < q.experts; ++x) {
      size_t at = layer_start + static_cast<size_t>(x % seeded) * blob;
      const size_t turn = static_cast<size_t>(x / seeded);
      for (int p = 0; p < 3; ++p) {
        const auto* fmt = kernels::cpu::block_format(types[p]);
        const size_t block = static_cast<size_t>(fmt->bytes_per_block);
        const size_t size = static_cast<size_t>(h * f / fmt->values_per_block) * block;
        // Shifting by whole blocks keeps each block's scale with its codes. Two turns of 34-byte
        // blocks move the last 68 bytes to the front. The remainder keeps the shift below the
        // part's size, so the iterators below stay in range.
        const size_t shift = (turn * block) % size;
        // The part's last `shift` bytes, then the rest (copied out first: `bytes` grows).
        const std::vector<uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        bytes.insert(bytes.end(), part.end() - static_cast<std::ptrdiff_t>(shift), part.end());
        bytes.insert(bytes.end(), part.begin(), part.end() - static_cast<std::ptrdiff_t>(shift));
        // Moves on to the next part of the source blob; the copy grows at the end of `bytes` in
        // the same gate, up, down order.
        at += size;
      }
    }
  }
}

void add_full_ple_weights(const Qwen4expPackSpec& q, pg::PackSpec& spec) {
  // At hidden 2048 a table row has 128 values. The row count must equal the 16 heads times 8 rows
  // set up below.
  const int64_t h = q.hidden, w = h / 16, rows = 128;
  const auto u32_array = [](const std::vector<uint64_t>& v) {
    std::vector<pack::GgufValue> e;
    for (uint64_t x : v) e.push_back(pg::kv_u32(static_cast<uint32_t>(x)));
    return pg::kv_array(pack::gguf_type::UINT32, e);
  };
  std::vector<uint64_t> sizes(16, 8), offsets;
  // The offsets run 0, 8, ... 120, so the last head ends at row 128, exactly the table's end.
  for (uint64_t k = 0; k < 16; ++k) offsets.push_back(8 * k);
  // These keys are appended after `extra_keys` and `drop_keys` have been applied, so neither list
  // can replace or remove them.
  auto& kv = spec.gguf_kv;
  kv.emplace_back("qwen4exp.ple.layers", u32_array({1}));
  kv.emplace_back("qwen4exp.embedding_length_per_layer_input", pg::kv_u32(static_cast<uint32_t>(w)));
  kv.emplace_back("qwen4exp.ple.layer_multipliers", u32_array({1000003, 7919, 104729}));
  kv.emplace_back("qwen4exp.ple.head_vocab_sizes", u32_array(sizes));
  kv.emplace_back("qwen4exp.ple.head_offsets", u32_array(offsets));
  kv.emplace_back("qwen4exp.ple.eos_token_id", pg::kv_u32(1000));
  pg::TensorSpec table;
  table.name = "per_layer_token_embd.weight";
  table.type = 8;
  table.shape = {static_cast<uint64_t>(w), static_cast<uint64_t>(rows)};
  table.bytes = q8_0_bytes(seeded_values(table.name, static_cast<size_t>(w * rows), 1.0f, 0.0f));
  spec.tensors.push_back(std::move(table));
  const auto row = [&](const std::string& name, int32_t form, uint32_t type, int64_t ne0, int64_t ne1,
                       std::vector<uint8_t> bytes) {
    pg::DenseSpec d;
    d.name = name;
    d.form = form;
    d.type = type;
    d.ne0 = ne0;
    d.ne1 = ne1;
    d.bytes = std::move(bytes);
    spec.dense.push_back(std::move(d));
  };
  const float proj = 1.5f / std::sqrt(static_cast<float>(h));
  // The largest tensor of this block: 8192 rows of 2048 values at hidden 2048, 33554432 bytes in
  // BF16.
  row("blk.1.ple_key.weight", 4, 30, h, 4 * h, bf16_bytes(seeded_values("blk.1.ple_key.weight", 4 * h * h, proj, 0.0f)));
  row("blk.1.ple_value.weight", 4, 30, h, h, bf16_bytes(seeded_values("blk.1.ple_value.weight", h * h, proj, 0.0f)));
  for (const char* norm : {"blk.1.ple_norm_key.weight", "blk.1.ple_norm_query.weight", "blk.1.ple_norm_conv.weight"})
    row(norm, 2, 0, h, 4, f32_bytes(seeded_values(norm, 4 * h, 0.2f, 1.0f)));
  // Four streams of `h` channels with 4 taps of 2 bytes each: 65536 bytes at hidden 2048.
  std::vector<uint8_t> conv(static_cast<size_t>(4 * h * 4) * 2);
  const std::vector<float> taps = seeded_values("blk.1.ple_conv1d.weight", 4 * h * 4, 0.5f, 0.0f);
  // half_bits rebiases the exponent without a subnormal case, so smaller values would come out as
  // wrong bits. The smallest normal fp16 value is 2^-14, about 6.10e-5, and the cutoff lies just
  // above it.
  for (size_t i = 0; i < taps.size(); ++i) {
    // Taps below fp16's normal range are stored as zero.
    const uint16_t b = std::fabs(taps[i]) < 6.2e-5f ? uint16_t{0} : half_bits(taps[i]);
    std::memcpy(conv.data() + 2 * i, &b, 2);
  }
  row("blk.1.ple_conv1d.weight", 0, 1, 4 * h * 4, 1, std::move(conv));
}

}  // namespace qwen4exp_pack_detail

// The order of steps matters. Keys are replaced before they are dropped, the dense rows exist
// before the int8 copies look up their shapes, and sections are dropped before the extra ones are
// added, so a test can drop a section and supply its own under the same name.
tools::packgen::PackSpec qwen4exp_pack_spec(const Qwen4expPackSpec& q) {
  namespace pg = tools::packgen;
  using qwen4exp_pack_detail::put_key;
  pg::PackSpec spec;
  spec.seed = 4;
  auto& kv = spec.gguf_kv;
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };
  kv.emplace_back("general.architecture", pg::kv_string("qwen4exp"));
  kv.emplace_back("general.name", pg::kv_string("qwen4exp tiny"));
  kv.emplace_back("qwen4exp.block_count", u(q.layers));
  kv.emplace_back("qwen4exp.embedding_length", u(q.hidden));
  kv.emplace_back("qwen4exp.attention.head_count", u(q.heads));
  kv.emplace_back("qwen4exp.attention.head_count_kv", u(2));
  kv.emplace_back("qwen4exp.attention.key_length", u(256));
  kv.emplace_back("qwen4exp.full_attention_interval", u(4));
  kv.emplace_back("qwen4exp.ssm.state_size", u(128));
  kv.emplace_back("qwen4exp.ssm.group_count", u(16));
  kv.emplace_back("qwen4exp.ssm.time_step_rank", u(q.gdn_value_heads));
  kv.emplace_back("qwen4exp.ssm.conv_kernel", u(4));
  kv.emplace_back("qwen4exp.attention.indexer.head_count", u(4));
  kv.emplace_back("qwen4exp.attention.indexer.key_length", u(q.indexer_width));
  kv.emplace_back("qwen4exp.attention.indexer.top_k", u(2048));
  kv.emplace_back("qwen4exp.rope.dimension_count", u(64));
  kv.emplace_back("qwen4exp.hyper_connection.count", u(4));
  kv.emplace_back("qwen4exp.hyper_connection.low_rank", u(q.hc_rank));
  if (q.experts > 0) {
    kv.emplace_back("qwen4exp.expert_count", u(q.experts));
    kv.emplace_back("qwen4exp.expert_used_count", u(q.experts_used));
    kv.emplace_back("qwen4exp.expert_feed_forward_length", u(q.expert_width));
  } else {
    kv.emplace_back("qwen4exp.feed_forward_length", u(q.expert_width));
  }
  // put_key overwrites a key in place or appends it, so names stay unique and removing the first
  // match below is enough. A key that is both replaced and dropped ends up absent.
  for (const auto& [name, value] : q.extra_keys) put_key(kv, name, value);
  for (const std::string& name : q.drop_keys)
    for (auto it = kv.begin(); it != kv.end(); ++it)
      if (it->first == name) {
        kv.erase(it);
        break;
      }

  for (const std::string& name : q.view_tensors) {
    pg::TensorSpec t;
    t.name = name;
    t.type = 0;
    t.shape = {4};
    spec.tensors.push_back(t);
  }
  std::vector<std::pair<std::string, int64_t>> q8_tensors;
  // A full-weight pack already brings its own embedding and head, so the row counts for them are
  // ignored there; `native_tensors` are added in either case.
  if (!q.full_weights) q8_tensors = {{"token_embd.weight", q.embedding_rows}, {"output.weight", q.head_rows}};
  for (const std::string& name : q.native_tensors) q8_tensors.emplace_back(name, 1);
  for (const auto& [name, rows] : q8_tensors) {
    // The default row counts are 0, which leaves the embedding and head out.
    if (rows <= 0) continue;
    pg::TensorSpec t;
    t.name = name;
    t.type = 8;
    t.shape = {static_cast<uint64_t>(q.hidden), static_cast<uint64_t>(rows)};
    spec.tensors.push_back(t);
  }

  // Dense arena rows.
  const auto dense_row = [&](const std::string& name, uint32_t type, int64_t ne0, int64_t ne1) {
    pg::DenseSpec d;
    d.name = name;
    d.type = type;
    d.ne0 = ne0;
    d.ne1 = ne1;
    spec.dense.push_back(d);
  };
  if (q.full_weights) qwen4exp_pack_detail::add_full_weights(q, spec);
  if (q.full_weights && q.ple) qwen4exp_pack_detail::add_full_ple_weights(q, spec);
  else dense_row("output_norm.weight", 0, q.hidden, 1);
  for (const std::string& name : q.extra_dense) {
    // The head's row has the head's rows.
    dense_row(name, 0, q.hidden, name == "output.weight" && q.head_rows > 0 ? q.head_rows : 1);
    // A row the native matrices serve carries the index's native flag.
    for (const std::string& native : q.native_tensors)
      if (native == name) spec.dense.back().code_bits = 1;
  }
  // Full weights bring the layer tensors themselves, including an ssm_out for each non-attention
  // layer, so these reduced rows would repeat names.
  if (q.per_layer_rows && !q.full_weights)
    for (int64_t l = 0; l < q.layers; ++l) {
      const std::string blk = "blk." + std::to_string(l) + ".";
      dense_row(blk + "attn_norm.weight", 0, q.hidden, 1);
      dense_row(blk + "ssm_out.weight", 1, 64, q.hidden);
    }

  // The int8 copies: rows of the named dense tensors in one "dense_i8" section.
  if (!q.dense_i8.empty()) {
    std::string tensors;
    int64_t at = 0;
    for (const std::string& name : q.dense_i8) {
      // The shape is taken from the dense entry of that name; a name without one is described as a
      // single row of `hidden` values.
      int64_t in = q.hidden, out = 1;
      for (const pg::DenseSpec& d : spec.dense)
        if (d.name == name) {
          in = d.ne0;
          out = d.ne1;
        }
      // Codes take a byte each and are padded to 256, and the 4-byte scales follow, padded too.
      // For 2048 x 1 at offset 0 the codes fill 2048 bytes, the scales start at 2048 and the next
      // tensor at 2304.
      const int64_t rows = (out * in + 255) / 256 * 256;
      tensors += (tensors.empty() ? "" : ",") + pg::json_string(name) + ":{\"offset\":" + std::to_string(at) +
                 ",\"scales_offset\":" + std::to_string(at + rows) + ",\"in\":" + std::to_string(in) +
                 ",\"out\":" + std::to_string(out) + "}";
      at += rows + (4 * out + 255) / 256 * 256;
    }
    spec.meta_members.emplace_back("dense_i8", "{\"section\":\"dense_i8\",\"tensors\":{" + tensors + "}}");
    // Bytes that differ from place to place, so that a copy from the wrong offset shows.
    std::vector<uint8_t> bytes(static_cast<size_t>(at));
    // The `i / 251` term breaks the 256-byte period the product alone would have: byte 0 is 7,
    // byte 256 is 8. Aligned offsets 256 apart therefore differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 251 + 7);
    spec.sections.emplace_back("dense_i8", std::move(bytes));
  }

  if (q.experts > 0) {
    pg::ExpertsSpec e;
    e.layers = q.layers;
    e.experts = q.experts;
    e.hidden = q.hidden;
    e.feed_forward = q.expert_width;
    e.gate_type = q.gate_type;
    e.down_type = q.down_type;
    // Passed on unresolved, so -1 reaches the writer as it is; add_full_moe_weights resolves the
    // same value for itself.
    e.up_type = q.up_type;
    e.random_bytes_per_blob = 64;
    spec.experts = e;
    if (q.full_weights) {
      // A full-weight pack supplies every blob byte, so none are left to random filling. The
      // assignment above has to come first, as the call below writes into `spec.experts`.
      spec.experts->random_bytes_per_blob = 0;
      qwen4exp_pack_detail::add_full_moe_weights(q, spec);
    }
  }
  // Only start-only packs get these 4 x hidden matrices. With full weights, add_full_weights has
  // filled the hc_fp8 table if asked, and no hc8 entry is made even though `hc8` defaults to true.
  for (int64_t l = 0; l < q.layers && !q.full_weights; ++l) {
    const std::string name = "blk." + std::to_string(l) + ".hc_attn_down.weight";
    if (q.hc8) spec.hc8.push_back({name, 4, static_cast<uint32_t>(q.hidden), 0});
    if (q.hc_fp8) spec.hc_fp8.push_back({name, 4, static_cast<uint32_t>(q.hidden)});
  }
  using qwen4exp_pack_detail::text_bytes;
  if (q.mtp) {
    spec.sections.emplace_back("mtp/dense", text_bytes("mtp"));
    spec.sections.emplace_back("mtp/dense.index", text_bytes("# align 256 pool 256\n"));
    spec.sections.emplace_back("mtp/experts", text_bytes("mtp"));
  }
  if (q.dflash2) spec.sections.emplace_back("dflash2", text_bytes("dflash2"));
  for (const auto& member : q.meta_members) spec.meta_members.push_back(member);

  // Sections left out. The writer makes each pair of sections together; one of a pair alone is
  // written as a raw section.
  const auto dropped = [&](const std::string& name) {
    for (const std::string& d : q.drop_sections)
      if (d == name) return true;
    return false;
  };
  const auto one_of = [&](const char* first, const char* second) {
    // True means the pair stays with the writer. False means the caller must clear the structured
    // form, since any surviving half has been added as raw text: dropping only "dense.index"
    // leaves a raw "dense" section, and dropping both adds nothing.
    if (!dropped(first) && !dropped(second)) return true;
    if (!dropped(first)) spec.sections.emplace_back(first, text_bytes("x"));
    if (!dropped(second)) spec.sections.emplace_back(second, text_bytes("# align 256 pool 256\n"));
    return false;
  };
  if (!one_of("dense", "dense.index")) spec.dense.clear();
  // The first test short-circuits, so a pack without experts gets no raw "experts" section from a
  // lone drop.
  if (spec.experts && !one_of("experts", "experts.layout")) spec.experts.reset();
  if (dropped("hc8")) spec.hc8.clear();
  // Filters the sections gathered so far, such as the MTP, DFlash 2 and int8 ones. Dropping
  // "dense_i8" removes its bytes only; the meta member that lists the tensors stays.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> kept;
  for (auto& section : spec.sections)
    if (!dropped(section.first)) kept.push_back(std::move(section));
  spec.sections = std::move(kept);
  // Raw sections in their place.
  for (const auto& [name, text] : q.extra_sections) spec.sections.emplace_back(name, text_bytes(text));
  return spec;
}

bool write_qwen4exp_pack(const Qwen4expPackSpec& q, const std::string& path, std::string& error) {
  return tools::packgen::write_pack(qwen4exp_pack_spec(q), path, error);
}

// The full-weight descriptions are read from the copy an earlier process of the build kept
// (description_copy), each under a name of its own.
const tools::packgen::PackSpec& qwen4exp_full_description() {
  // A function-local static is initialised once, even with concurrent callers, and lasts until the
  // process ends. Callers share the returned description and need a copy of their own to alter it.
  static const tools::packgen::PackSpec described =
      description_copy("qwen4exp_full", [] { return qwen4exp_pack_spec(qwen4exp_full_spec()); });
  return described;
}

namespace {

// The kept copies' name of the conditioned pack of `kind`, the writer's version in it.
std::string conditioned_name(const char* kind) {
  // With writer version 2 the kind "moe" gives "qwen4exp_conditioned_moe_v2".
  return std::string("qwen4exp_conditioned_") + kind + "_v" + std::to_string(kQwen4expWriterVersion);
}

}  // namespace

std::string qwen4exp_conditioned_moe_name() { return conditioned_name("moe"); }
std::string qwen4exp_conditioned_dense_name() { return conditioned_name("dense"); }
std::string qwen4exp_conditioned_ple_name() { return conditioned_name("ple"); }
std::string qwen4exp_conditioned_vocab_name() { return conditioned_name("vocab"); }

const tools::packgen::PackSpec& qwen4exp_conditioned_moe_description() {
  // The name and the spec builder must belong to the same kind, or a kept copy of another pack
  // would be read under this name.
  static const tools::packgen::PackSpec described = description_copy(
      qwen4exp_conditioned_moe_name(), [] { return qwen4exp_pack_spec(qwen4exp_conditioned_moe_spec()); });
  return described;
}

const tools::packgen::PackSpec& qwen4exp_conditioned_dense_description() {
  static const tools::packgen::PackSpec described = description_copy(
      qwen4exp_conditioned_dense_name(), [] { return qwen4exp_pack_spec(qwen4exp_conditioned_dense_spec()); });
  return described;
}

const tools::packgen::PackSpec& qwen4exp_conditioned_ple_description() {
  static const tools::packgen::PackSpec described = description_copy(
      qwen4exp_conditioned_ple_name(), [] { return qwen4exp_pack_spec(qwen4exp_conditioned_ple_spec()); });
  return described;
}

const tools::packgen::PackSpec& qwen4exp_conditioned_vocab_description() {
  static const tools::packgen::PackSpec described = description_copy(
      qwen4exp_conditioned_vocab_name(), [] { return qwen4exp_pack_spec(qwen4exp_conditioned_vocab_spec()); });
  return described;
}

const tools::packgen::PackSpec& qwen4exp_full_moe_description() {
  static const tools::packgen::PackSpec described =
      description_copy("qwen4exp_full_moe", [] { return qwen4exp_pack_spec(qwen4exp_full_moe_spec()); });
  return described;
}

bool write_qwen4exp_profile(const std::string& path, int64_t layers, int64_t experts,
                                   std::string& error) {
  // Ranked as (0,0), (0,1), ... with the layer outermost, so the first layer's experts all come
  // before the second's. If either count is 0 the list is empty.
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < layers; ++l)
    for (int32_t e = 0; e < experts; ++e) ranked.emplace_back(l, e);
  return core::write_expert_profile(path, layers, experts, ranked, error);
}

}  // namespace trevik::test
