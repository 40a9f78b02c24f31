// The full-weight test pack with its drafters: an MTP draft layer of the target's shape ("mtp/dense"
// and its index of Q8_0, F32 and BF16 entries, the mixes' FP8 forms in the pack's hc_fp8 table,
// routed Q2_0 experts in "mtp/experts") and a DFlash 2 drafter ("dflash2" of BF16 tensors and
// meta.dflash2: 2 layers, blocks of 4, target layers 0 and 2, the test vocabulary). The draft
// layer holds as many experts as a token of the target routes to (the geometry's 10 for a model
// without routed experts).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "tests/models_qwen4exp/dflash_pack.h"

namespace trevik::test::full_pack_drafts {

namespace pg = tools::packgen;
using qwen4exp_pack_detail::bf16_bits;
using qwen4exp_pack_detail::bf16_bytes;
using qwen4exp_pack_detail::f32_bytes;
using qwen4exp_pack_detail::half_bits;
using qwen4exp_pack_detail::q8_0_bytes;
using qwen4exp_pack_detail::seeded_values;

// The MTP sections of a target of `q`'s shape. `final_gain` scales the weights of the final
// mixer read's norm (1 leaves them near 1): the head's logits grow about as much, and the
// layer's drafts with them grow confident.
inline void add_mtp_layer(const Qwen4expPackSpec& q, pg::PackSpec& spec, float final_gain = 1.0f) {
  const int64_t E = q.hidden, H = 4, M = q.hc_rank, Hq = q.heads, Hkv = 2, D = 256, F = q.expert_width,
                X = q.experts > 0 ? q.experts_used : 10;
  std::string index;
  std::vector<uint8_t> dense;
  const auto put = [&](const std::string& name, const char* type, int64_t d0, int64_t d1,
                       const std::vector<uint8_t>& bytes) {
    while (dense.size() % 256 != 0) dense.push_back(0);
    index += name + " " + type + " " + std::to_string(d0) + " " + std::to_string(d1) + " " +
             std::to_string(dense.size()) + " " + std::to_string(bytes.size()) + "\n";
    dense.insert(dense.end(), bytes.begin(), bytes.end());
  };
  const auto q8 = [&](const std::string& name, int64_t in, int64_t out) {
    put(name, "q8_0", in, out,
        q8_0_bytes(seeded_values("mtp." + name, static_cast<size_t>(in * out),
                                 1.5f / std::sqrt(static_cast<float>(in)), 0.0f)));
  };
  const auto f32 = [&](const std::string& name, int64_t n, float gain = 1.0f) {
    std::vector<float> v = seeded_values("mtp." + name, static_cast<size_t>(n), 0.3f, 1.0f);
    for (float& x : v) x *= gain;
    put(name, "f32", n, 1, f32_bytes(v));
  };
  const auto bf16 = [&](const std::string& name, int64_t rows, int64_t cols, float scale) {
    put(name, "bf16", rows, cols,
        bf16_bytes(seeded_values("mtp." + name, static_cast<size_t>(rows * cols), scale, 0.0f)));
  };
  // The FP8 form of a mix matrix, as the target's mixes are stored.
  const auto fp8 = [&](const std::string& name, int64_t rows, int64_t cols, float scale) {
    pg::HcFp8Spec e;
    e.name = "mtp." + name;
    e.rows = static_cast<uint32_t>(rows);
    e.cols = static_cast<uint32_t>(cols);
    const std::vector<float> draw = seeded_values(e.name, static_cast<size_t>(rows * cols), 1.0f, 0.0f);
    e.codes.resize(draw.size());
    for (size_t i = 0; i < draw.size(); ++i) {
      uint32_t bits = 0;
      std::memcpy(&bits, &draw[i], 4);
      const auto exponent = static_cast<uint8_t>(4 + (bits >> 3) % 5), mantissa = static_cast<uint8_t>(bits & 7u);
      e.codes[i] = static_cast<uint8_t>((draw[i] < 0 ? 0x80 : 0) | exponent << 3 | mantissa);
    }
    for (float r : seeded_values(e.name + ".scale", static_cast<size_t>(rows), 0.1f, 1.0f))
      e.scales.push_back(bf16_bits(r * scale / 4.0f));
    spec.hc_fp8.push_back(std::move(e));
  };
  q8("fc_embedding.weight", E, E);
  q8("fc_hidden.weight", E, E);
  q8("self_attn.q_proj.weight", E, 2 * Hq * D);
  q8("self_attn.k_proj.weight", E, Hkv * D);
  q8("self_attn.v_proj.weight", E, Hkv * D);
  q8("self_attn.o_proj.weight", Hq * D, E);
  q8("mlp.shared_expert.gate_proj.weight", E, F);
  q8("mlp.shared_expert.up_proj.weight", E, F);
  q8("mlp.shared_expert.down_proj.weight", F, E);
  for (const char* n : {"pre_fc_norm_embedding.weight", "pre_fc_norm_hidden.weight"}) f32(n, E);
  for (const char* n : {"attn_hyper_connection.hc_norm.weight", "mlp_hyper_connection.hc_norm.weight"}) f32(n, H * E);
  f32("hyper_connection_mixer.hc_norm.weight", H * E, final_gain);
  f32("self_attn.k_norm.weight", D);
  f32("self_attn.q_norm.weight", D);
  for (const std::string pre : {"attn_hyper_connection.", "mlp_hyper_connection.", "hyper_connection_mixer."}) {
    fp8(pre + "input_mix_weight_down.weight", M, H * E, 0.02f);
    fp8(pre + "input_mix_weight_up.weight", H * E, M, 0.1f);
    if (pre != "hyper_connection_mixer.") bf16(pre + "block_inject_weight.weight", H, H * E, 0.01f);
  }
  bf16("mlp.gate.weight", X, E, 0.06f);
  bf16("mlp.shared_expert_gate.weight", 1, E, 0.03f);
  // The experts: Q2_0 codes of gate, up and down (3 x F x E / 4 bytes), then a half scale in
  // [0.01, 0.05] for every 64 values.
  const int64_t codes = 3 * F * E / 4, blob = 3 * F * E * 18 / 64;
  std::vector<uint8_t> experts(static_cast<size_t>(X * blob), 0);
  const std::vector<float> draw = seeded_values("mtp.experts", experts.size(), 1.0f, 0.0f);
  for (int64_t e = 0; e < X; ++e)
    for (int64_t i = 0; i < blob; ++i) {
      const auto at = static_cast<size_t>(e * blob + i);
      if (i < codes) {
        uint32_t bits = 0;
        std::memcpy(&bits, &draw[at], 4);
        experts[at] = static_cast<uint8_t>(bits);
      } else if ((i - codes) % 2 == 0) {
        const uint16_t h = half_bits(0.03f + 0.02f * draw[at]);
        experts[at] = static_cast<uint8_t>(h & 0xff);
        experts[at + 1] = static_cast<uint8_t>(h >> 8);
      }
    }
  spec.sections.emplace_back("mtp/dense", dense);
  spec.sections.emplace_back("mtp/dense.index", std::vector<uint8_t>(index.begin(), index.end()));
  spec.sections.emplace_back("mtp/experts", std::move(experts));
}

// The DFlash 2 drafter over a target of `q`'s width and vocabulary, drafting blocks of `block`
// rows: the "dflash2" section and the meta member.
inline void add_dflash2_drafter(const Qwen4expPackSpec& q, pg::PackSpec& spec, int32_t block = 4) {
  dflash2_pack::PackShape shape;
  shape.block = block;
  shape.E = q.hidden;
  shape.V = q.vocab_rows;
  shape.targets = {0, 2};
  const dflash2_pack::Pack d(shape);
  const std::string meta = d.meta_text();
  const std::string head = "{\"dflash2\": ";
  spec.meta_members.emplace_back("dflash2", meta.substr(head.size(), meta.size() - head.size() - 1));
  spec.sections.emplace_back("dflash2", d.section);
}

// The full-weight pack with both drafters (`--drafter` picks one), its description made once for
// the test binary.
inline const pg::PackSpec& drafters_description() {
  static const pg::PackSpec described = [] {
    const Qwen4expPackSpec q = qwen4exp_full_spec();
    pg::PackSpec spec = qwen4exp_full_description();
    add_mtp_layer(q, spec);
    add_dflash2_drafter(q, spec);
    return spec;
  }();
  return described;
}

// The DFlash 2 drafter's shape in the conditioned dense pack: blocks of 4, target layers 0 and 2,
// the target's width and test vocabulary (add_dflash2_drafter).
inline dflash2_pack::PackShape conditioned_dflash_shape() {
  const Qwen4expPackSpec q = qwen4exp_conditioned_dense_spec();
  dflash2_pack::PackShape shape;
  shape.block = 4;
  shape.E = q.hidden;
  shape.V = q.vocab_rows;
  shape.targets = {0, 2};
  return shape;
}

// The conditioned dense pack with the DFlash 2 drafter (copied under the conditioned dense pack's
// name and "_dflash2"), its description made once for the test binary.
inline const pg::PackSpec& conditioned_dflash_description() {
  static const pg::PackSpec described = [] {
    pg::PackSpec spec = qwen4exp_conditioned_dense_description();
    add_dflash2_drafter(qwen4exp_conditioned_dense_spec(), spec, conditioned_dflash_shape().block);
    return spec;
  }();
  return described;
}

// The conditioned dense pack with the MTP draft layer (copied under the conditioned dense pack's
// name and "_mtp"), its description made once for the test binary.
inline const pg::PackSpec& conditioned_mtp_description() {
  static const pg::PackSpec described = [] {
    pg::PackSpec spec = qwen4exp_conditioned_dense_description();
    add_mtp_layer(qwen4exp_conditioned_dense_spec(), spec);
    return spec;
  }();
  return described;
}

// The conditioned dense pack with a confident MTP draft layer (copied under the conditioned dense
// pack's name and "_mtp_sure"): the layer of conditioned_mtp_description with its final read's
// norm weights scaled by kSureGain, so that its drafts' probabilities are ones the draft-length
// tuner drafts on. Its description made once for the test binary.
constexpr float kSureGain = 12.0f;
inline const pg::PackSpec& confident_mtp_description() {
  static const pg::PackSpec described = [] {
    pg::PackSpec spec = qwen4exp_conditioned_dense_description();
    add_mtp_layer(qwen4exp_conditioned_dense_spec(), spec, kSureGain);
    return spec;
  }();
  return described;
}

// The figures of a run's "speculation" line: its rounds and "drafts accepted A of D" (-1 each
// without the line).
struct Speculation {
  long long rounds = -1, accepted = -1, drafted = -1;
};
inline Speculation speculation_of(const std::string& out) {
  Speculation s;
  const size_t at = out.find("speculation ");
  int spec = 0;
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "speculation %lld rounds of %d, drafts accepted %lld of %lld", &s.rounds,
                &spec, &s.accepted, &s.drafted);
  return s;
}

}  // namespace trevik::test::full_pack_drafts
