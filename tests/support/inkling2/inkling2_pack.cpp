/*
 * Turns a test's settings into packgen's description of an inkling2 pack and adjusts that
 * description in memory before it is written. Keys, meta members, dense tensors and routed experts
 * are collected in turn, with the test's overrides applied after the defaults of each group. The
 * later functions edit a finished description by tensor name, replacing a tensor's bytes or its
 * fill. They overwrite one another's results, so order counts: condition_random_weights comes
 * first, the expert and attention conditioning follow, and hole_unrouted_experts reads the biases
 * the first one wrote. Tensor types are GGML numbers: 0 is F32, 8 is Q8_0, 30 is BF16.
 */
#include "tests/support/inkling2/inkling2_pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "kernels/cpu/activation_format.h"

namespace trevik::test {

namespace {

namespace pg = tools::packgen;

constexpr uint64_t kWidth = 2304;

// Changes the first entry with this key where it stands, so the list keeps its order, and appends
// the key when it is not there yet.
template <typename List, typename Value>
void put(List& list, const std::string& key, Value value) {
  for (auto& [k, v] : list)
    if (k == key) {
      v = std::move(value);
      return;
    }
  list.emplace_back(key, std::move(value));
}

}  // namespace

// The size comes from the kernels' own format check, so it follows their layout instead of a
// formula repeated here. A refused combination of types and feed-forward width gives 0, and the
// error text is dropped.
uint64_t inkling2_blob_bytes(const Inkling2PackSpec& s) {
  kernels::cpu::ActivationFormat row{};
  std::string error;
  if (!kernels::cpu::check_native_experts(s.gate_up_type, s.down_type, static_cast<int64_t>(kWidth), s.expert_ff,
                                          &row, &error, 0.0f, -1))
    return 0;
  return static_cast<uint64_t>(row.blob_bytes);
}

pg::PackSpec inkling2_pack_spec(const Inkling2PackSpec& s) {
  pg::PackSpec spec;
  spec.seed = 36;
  // Narrows to 32 bits without a check: a count of -1 would be written as 4294967295.
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };

  // The values are optional so that an override can empty an entry: the key then stays in this
  // list but is skipped when the list is copied into the GGUF keys.
  std::vector<std::pair<std::string, std::optional<pack::GgufValue>>> keys = {
      {"block_count", u(s.layers)},
      {"embedding_length", u(kWidth)},
      {"context_length", u(s.context_length)},
      {"attention.head_count", u(24)},
      {"attention.head_count_kv", u(8)},
      {"attention.key_length", u(128)},
      {"attention.sliding_window", u(1024)},
      {"attention.relative_length", u(16)},
      {"attention.relative_extent", u(1024)},
      {"attention.qk_clip", pg::kv_f32(22.627417f)},
      {"attention.relative_clip", pg::kv_f32(8.0f)},
      {"attention.log_scale_floor", pg::kv_f32(8192.0f)},
      {"attention.log_scale_alpha", pg::kv_f32(0.1f)},
      {"attention.layer_norm_rms_epsilon", pg::kv_f32(1e-6f)},
      {"shortconv.l_cache", u(4)},
      {"attn_res.block_size", u(s.block_size)},
      {"expert_count", u(s.experts)},
      {"expert_used_count", u(s.experts_used)},
      {"expert_feed_forward_length", u(s.expert_ff)},
      {"expert_weights_scale", pg::kv_f32(2.0f)},
      {"expert_gate_softcap", pg::kv_f32(10.0f)},
      {"expert_up_softcap", pg::kv_f32(12.0f)},
      {"final_logit_softcapping", pg::kv_f32(30.0f)},
      {"loop.start", u(s.loop_start)},
      {"loop.end", u(s.loop_end)},
      {"loop.count", u(s.loop_count)},
      {"loop.gate_rank", u(s.gate_rank)},
      {"image_token_id", u(200054)},
  };
  std::vector<pack::GgufValue> window;
  // Layers past the end of window_layers count as non-window ones. With 6 layers and the four
  // default flags, layers 4 and 5 get false. The tensor loop below repeats this rule, and the two
  // must agree or a layer's tensors would not match its flag.
  for (int64_t l = 0; l < s.layers; ++l)
    window.push_back(pg::kv_bool(static_cast<size_t>(l) < s.window_layers.size() &&
                                 s.window_layers[static_cast<size_t>(l)]));
  // The first argument is the GGUF type of the elements and has to match them: 7 for bools, 4 for
  // u32 and 8 for strings.
  keys.emplace_back("attention.sliding_window_pattern", pg::kv_array(7, std::move(window)));
  if (s.dspark) {
    keys.emplace_back("dspark.block_count", u(2));
    keys.emplace_back("dspark.block_size", u(16));
    keys.emplace_back("dspark.target_layers", pg::kv_array(4, {u(1), u(2)}));
  }
  if (s.dspark_drafter) {
    keys.emplace_back("dspark.block_count", u(3));
    keys.emplace_back("dspark.block_size", u(8));
    keys.emplace_back("dspark.attention.head_count", u(24));
    keys.emplace_back("dspark.attention.head_count_kv", u(8));
    keys.emplace_back("dspark.attention.key_length", u(128));
    keys.emplace_back("dspark.feed_forward_length", u(256));
    keys.emplace_back("dspark.sliding_window", u(64));
    keys.emplace_back("dspark.markov_rank", u(256));
    std::vector<pack::GgufValue> targets;
    for (int64_t t : s.dspark_targets) targets.push_back(u(t));
    keys.emplace_back("dspark.target_layers", pg::kv_array(4, std::move(targets)));
    keys.emplace_back("dspark.sliding_window_pattern",
                      pg::kv_array(7, {pg::kv_bool(true), pg::kv_bool(false), pg::kv_bool(true)}));
  }
  if (s.dflash2) {
    keys.emplace_back("dflash2.block_count", u(1));
    keys.emplace_back("dflash2.block_size", u(8));
  }
  // Runs after the optional draft keys, so a test can replace or empty those too. Names are given
  // without the "inkling2." prefix, which is added on copying; the architecture and token keys lie
  // outside the override's reach.
  for (const auto& [k, v] : s.keys) put(keys, k, v);

  auto& kv = spec.gguf_kv;
  kv.emplace_back("general.architecture", pg::kv_string("inkling2"));
  for (const auto& [k, v] : keys)
    if (v) kv.emplace_back("inkling2." + k, *v);
  std::vector<pack::GgufValue> tokens;
  for (int64_t t = 0; t < s.vocab; ++t) tokens.push_back(pg::kv_string("t" + std::to_string(t)));
  kv.emplace_back("tokenizer.ggml.tokens", pg::kv_array(8, std::move(tokens)));

  // The default value carries its own quotes, being JSON text, so a string given in its place
  // needs them too. An empty text drops the member.
  std::vector<std::pair<std::string, std::string>> meta = {{"arch", "\"inkling2\""}};
  for (const auto& [k, v] : s.meta) put(meta, k, v);
  for (const auto& [k, v] : meta)
    if (!v.empty()) spec.meta_members.emplace_back(k, v);

  // The dense tensors the load plan reads, all holes unless random weights are asked for.
  const pg::Fill fill = s.random_tensors ? pg::Fill::random : pg::Fill::zero;
  // Shapes list the row length first, then the number of rows: {W, V} is V rows of 2304 values.
  const auto tensor = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    pg::TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = std::move(shape);
    t.fill = fill;
    spec.tensors.push_back(std::move(t));
  };
  const uint64_t W = kWidth, V = static_cast<uint64_t>(s.vocab), E = static_cast<uint64_t>(s.experts);
  const uint64_t R = static_cast<uint64_t>(s.gate_rank);
  tensor("token_embd.weight", 30, {W, V});
  tensor("token_embd_norm.weight", 0, {W});
  tensor("output_norm.weight", 0, {W});
  tensor("output_res_query.weight", 0, {W});
  tensor("output.weight", 30, {W, V});
  // Row counts follow from 24 query heads, 8 key/value heads and a head size of 128: 3072 = 24 x
  // 128, 1024 = 8 x 128, 384 = 24 heads x 16 bias terms, 24 is one sink a head, and 32 = 8 heads x
  // 4 taps. They add up to the 8664 rows that the reference forward lays out in this same order.
  const std::pair<const char*, uint64_t> stack[] = {
      {"attn_q.weight", 3072},   {"attn_rel.weight", 384}, {"attn_gate.weight", 3072},
      {"attn_sink.weight", 24},  {"attn_k.weight", 1024},  {"attn_k_conv_proj.weight", 32},
      {"attn_v.weight", 1024},   {"attn_v_conv_proj.weight", 32}};
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    const bool win = static_cast<size_t>(l) < s.window_layers.size() && s.window_layers[static_cast<size_t>(l)];
    for (const auto& [name, rows] : stack) {
      // Window layers convolve with fixed taps alone, so they get no projections for
      // input-dependent ones; the reference forward reads the absent tensors as zero rows.
      if (win && std::string(name).find("conv_proj") != std::string::npos) continue;
      tensor(b + name, s.trunk_type, {W, rows});
    }
    // Stays Q8_0 whatever trunk_type says, since that setting covers the stack above and not the
    // output projection.
    tensor(b + "attn_output.weight", 8, {3072, W});
    // A window layer feeds one normed row to query, key and value; the others norm three separate
    // mixes.
    if (win) {
      tensor(b + "attn_norm.weight", 0, {W});
    } else {
      for (const char* n : {"attn_q_inp_norm.weight", "attn_k_inp_norm.weight", "attn_v_inp_norm.weight"})
        tensor(b + n, 0, {W});
    }
    tensor(b + "attn_q_clip.weight", 0, {3072});
    tensor(b + "attn_rel_clip.weight", 0, {384});
    // 16 bias terms x 1024 distances, the sizes given by the relative_length and relative_extent
    // keys. The convolutions below hold 4 taps a channel: 4096 = 4 x 1024.
    tensor(b + "attn_rel_bias.weight", 0, {16384});
    tensor(b + "attn_k_conv.weight", 0, {4096});
    tensor(b + "attn_v_conv.weight", 0, {4096});
    tensor(b + "attn_post_conv.weight", 0, {4 * W});
    tensor(b + "ffn_post_conv.weight", 0, {4 * W});
    tensor(b + "ffn_res_query.weight", 0, {W});
    tensor(b + "ffn_norm.weight", 0, {W});
    tensor(b + "ffn_gate_inp.weight", 0, {W, E});
    tensor(b + "exp_probs_b.bias", 0, {E});
    // Layer 0 has no earlier saved state to mix, so it gets no query. Later window layers need one
    // query row (2304 values), the others one each for query, key and value (6912).
    if (l > 0) tensor(b + "attn_res_query.weight", 0, {win ? W : 3 * W});
    // The end is exclusive: with start 1 and end 3, layers 1 and 2 get controllers. The message
    // query holds four rows, one for each controller in the list below.
    if (l >= s.loop_start && l < s.loop_end) {
      tensor(b + "loop_msg_query.weight", 0, {4 * W});
      for (const char* x : {"q", "k", "v", "ffn"}) {
        const std::string c = b + "loop_" + x + "_ctrl_";
        // Each of the R outputs reads two states of width W, so its weights fill two consecutive
        // rows: at rank 16 that makes 32 rows of 2304.
        tensor(c + "down.weight", 30, {W, 2 * R});
        tensor(c + "gain.weight", 30, {W, R});
        tensor(c + "forget.weight", 30, {W, R});
      }
    }
  }
  if (s.dspark_drafter) {
    // This width, the three layers below and the 128 of the head norms repeat the values of the
    // "dspark." keys above; change both places together.
    const uint64_t F = 256;
    for (int l = 0; l < 3; ++l) {
      const std::string b = "dspark.blk." + std::to_string(l) + ".";
      tensor(b + "attn_q.weight", 30, {W, 3072});
      tensor(b + "attn_k.weight", 30, {W, 1024});
      tensor(b + "attn_v.weight", 30, {W, 1024});
      tensor(b + "attn_output.weight", 30, {3072, W});
      tensor(b + "attn_k_ctx.weight", 30, {W, 1024});
      tensor(b + "attn_v_ctx.weight", 30, {W, 1024});
      tensor(b + "ffn_gate.weight", 30, {W, F});
      tensor(b + "ffn_up.weight", 30, {W, F});
      tensor(b + "ffn_down.weight", 30, {F, W});
      for (const char* n : {"attn_norm.weight", "post_attention_norm.weight", "dflare_norm.weight"})
        tensor(b + n, 0, {W});
      for (const char* n : {"attn_q_norm.weight", "attn_k_norm.weight", "attn_k_ctx_norm.weight"})
        tensor(b + n, 0, {128});
    }
    tensor("dspark.fuse_weight", 0, {16});
    for (const char* n : {"dspark.mask_embed", "dspark.norm.weight", "dspark.markov.dflare_norm.weight"})
      tensor(n, 0, {W});
    tensor("dspark.markov.w1.weight", 30, {256, V});
    tensor("dspark.markov.rnn.weight", 30, {5120, 768});
    tensor("dspark.markov.rnn.bias", 0, {768});
    tensor("dspark.markov.out.weight", 30, {256, W});
    tensor("dspark.markov.out.bias", 0, {W});
  }
  // Further tensors are appended without looking for an equal name. Dropping comes afterwards and
  // removes all tensors of a name, so a name in both lists ends up absent.
  for (const pg::TensorSpec& t : s.tensors) spec.tensors.push_back(t);
  for (const std::string& name : s.drop_tensors)
    spec.tensors.erase(std::remove_if(spec.tensors.begin(), spec.tensors.end(),
                                      [&](const pg::TensorSpec& t) { return t.name == name; }),
                       spec.tensors.end());

  // The routed experts: one seeded byte a blob, the rest a hole, unless random weights are asked for.
  if (s.layout_text) {
    // With a layout text both sections are raw and spec.experts stays unset, so the later
    // functions that adjust the expert description leave it alone. An experts_bytes of 0 gives 1
    // MiB of zeros here.
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(s.layout_text->begin(), s.layout_text->end()));
    spec.sections.emplace_back("experts", std::vector<uint8_t>(s.experts_bytes ? s.experts_bytes : 1u << 20, 0));
  } else {
    pg::ExpertsSpec e;
    e.layers = s.layers;
    e.experts = s.experts;
    e.hidden = static_cast<int64_t>(W);
    e.feed_forward = s.expert_ff;
    e.gate_type = s.gate_up_type;
    e.down_type = s.down_type;
    e.random_bytes_per_blob = s.random_tensors ? 0 : 1;
    spec.experts = e;
  }
  for (const std::string& name : s.drop_sections) {
    if (name == "experts" || name == "experts.layout") {
      // packgen writes both from one description: keep the other as a raw section.
      if (spec.experts) {
        // With the description gone packgen would write neither section, so the one that was not
        // named has to be put back by hand.
        spec.experts.reset();
        if (name == "experts") {
          std::string layout;
          const uint64_t blob = inkling2_blob_bytes(s);
          // One line a layer: layer, gate type, down type, offset, blob size. Layers lie one after
          // another, so with 32 experts layer 2 starts at 64 blobs.
          for (int64_t l = 0; l < s.layers; ++l)
            layout += std::to_string(l) + " " + std::to_string(s.gate_up_type) + " " + std::to_string(s.down_type) +
                      " " + std::to_string(static_cast<uint64_t>(l) * E * blob) + " " + std::to_string(blob) + "\n";
          spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(layout.begin(), layout.end()));
        } else {
          spec.sections.emplace_back("experts", std::vector<uint8_t>(1u << 20, 0));
        }
      }
    }
    // Also handles the raw sections of a layout text. When both expert sections are dropped, the
    // first round puts the other one back as a raw section and the second round removes it here.
    spec.sections.erase(std::remove_if(spec.sections.begin(), spec.sections.end(),
                                       [&](const auto& sec) { return sec.first == name; }),
                        spec.sections.end());
  }
  return spec;
}

// Writes the description as built. A test that wants conditioned weights calls inkling2_pack_spec,
// edits the result and passes it to packgen itself.
bool write_inkling2_pack(const Inkling2PackSpec& s, const std::string& path, std::string& error) {
  return pg::write_pack(inkling2_pack_spec(s), path, error);
}

// Needs a BF16 head with more than 300 rows, because the two rows are addressed without a bounds
// check; the default vocabulary of 512 is enough.
void sharpen_head(pg::PackSpec& pack) {
  constexpr uint64_t kRowA = 77, kRowB = 300;
  for (pg::TensorSpec& t : pack.tensors) {
    if (t.name != "output.weight") continue;
    const uint64_t W = t.shape[0], V = t.shape[1];
    t.bytes.assign(W * V * 2, 0);
    // Fills the whole head here, since the two rows are derived from its random bytes. The seed is
    // a fixed 1 with the tensor's name, so neither the pack's seed nor its fill mode changes the
    // result.
    pg::fill_tensor(t.type, pg::tensor_seed(1, t.name), t.bytes.data(), t.bytes.size());
    for (uint64_t c = 0; c < W; ++c) {
      uint16_t h;
      std::memcpy(&h, t.bytes.data() + (kRowA * W + c) * 2, 2);
      const int e = (h >> 7) & 0xff;
      // Adding 5 to the 8-bit exponent multiplies by 2^5: 1.0 is 0x3F80 and becomes 0x4200, which
      // is 32.0. Zeros and subnormals have no exponent to raise, and from 250 on the sum would
      // reach 255, the code of infinity and NaN.
      if (e != 0 && e < 250) h = static_cast<uint16_t>(h + (5 << 7));  // times 32
      std::memcpy(t.bytes.data() + (kRowA * W + c) * 2, &h, 2);
      // Flipping the sign bit makes the second row the exact negation of the first, with no
      // rounding between them.
      h ^= 0x8000;
      std::memcpy(t.bytes.data() + (kRowB * W + c) * 2, &h, 2);
    }
  }
}

void condition_random_weights(pg::PackSpec& pack) {
  const auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (pg::TensorSpec& t : pack.tensors) {
    // Seeding by name keeps a tensor's draws the same when other tensors are added, dropped or
    // reordered. The hash and the distributions belong to the standard library, so exact bytes can
    // differ between libraries.
    std::mt19937 g(static_cast<uint32_t>(std::hash<std::string>()(t.name)));
    // A zero gate row gives sigmoid(0) = 0.5, so each head's output is halved rather than cut off,
    // and the sink's logit is 0 for all heads.
    if (ends_with(t.name, "attn_sink.weight") || ends_with(t.name, "attn_gate.weight")) t.fill = pg::Fill::zero;
    if (t.name.rfind("dspark.", 0) != 0 && ends_with(t.name, "_norm.weight") && t.name != "token_embd_norm.weight") {
      std::uniform_real_distribution<float> d(0.02f, 0.08f);
      std::vector<float> v(t.shape[0]);
      for (float& x : v) x = d(g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
    if (ends_with(t.name, "exp_probs_b.bias")) {
      std::vector<float> v(t.shape[0]);
      // Steps of 1.5 exceed the range of a sigmoid score, so the biases alone decide the ranking.
      // With 32 experts they run from 0 to 46.5, and the shuffle separates an expert's index from
      // its rank.
      for (size_t e = 0; e < v.size(); ++e) v[e] = 1.5f * static_cast<float>(e);
      std::shuffle(v.begin(), v.end(), g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
    if (ends_with(t.name, "_ctrl_gain.weight") || ends_with(t.name, "_ctrl_forget.weight")) {
      std::uniform_real_distribution<float> d(-0.02f, 0.02f);
      t.bytes.resize(t.shape[0] * t.shape[1] * 2);
      for (size_t i = 0; i < t.bytes.size() / 2; ++i) {
        const float x = d(g);
        uint32_t u;
        std::memcpy(&u, &x, 4);
        // Keeping the upper half of the float's bits truncates toward zero, so a BF16 value cannot
        // exceed the 0.02 limit of its draw.
        const uint16_t b = static_cast<uint16_t>(u >> 16);
        std::memcpy(t.bytes.data() + 2 * i, &b, 2);
      }
    }
  }
}

void condition_experts(pg::PackSpec& pack) {
  const auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (pg::TensorSpec& t : pack.tensors) {
    // The suffix gives the FFN norms other draws than condition_random_weights made from the same
    // name. That function must run earlier, or it would put its small range back over these norms.
    std::mt19937 g(static_cast<uint32_t>(std::hash<std::string>()(t.name + ".experts")));
    if (ends_with(t.name, "ffn_norm.weight")) {
      std::uniform_real_distribution<float> d(0.9f, 1.1f);
      std::vector<float> v(t.shape[0]);
      for (float& x : v) x = d(g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
    if (ends_with(t.name, "ffn_gate_inp.weight")) {
      // A uniform draw on +-a has a standard deviation of a / sqrt(3), hence the factor sqrt(3) on
      // the limits. For 2304 inputs the gain is 1/48, about 0.021, and the limits are about 0.036.
      const float gain = 1.0f / std::sqrt(static_cast<float>(t.shape[0]));
      std::uniform_real_distribution<float> d(-gain * std::sqrt(3.0f), gain * std::sqrt(3.0f));
      std::vector<float> v(t.shape[0] * t.shape[1]);
      for (float& x : v) x = d(g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
  }
  // Packs with raw expert sections have no description to mark.
  if (pack.experts) pack.experts->conditioned_fp8_fp4 = true;
}

void condition_attention(pg::PackSpec& pack) {
  const auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  static const char* const kConditioned[] = {
      "attn_norm.weight",   "attn_q_inp_norm.weight",  "attn_k_inp_norm.weight",  "attn_v_inp_norm.weight",
      "attn_q.weight",      "attn_rel.weight",         "attn_k.weight",           "attn_v.weight",
      "attn_output.weight", "attn_k_conv_proj.weight", "attn_v_conv_proj.weight"};
  for (pg::TensorSpec& t : pack.tensors) {
    // Skips the drafter, whose names start with "dspark.", and tensors that are holes, so the call
    // changes nothing in a pack built without random_tensors.
    if (t.name.rfind("blk.", 0) != 0 || t.fill != pg::Fill::random) continue;
    for (const char* tail : kConditioned)
      if (ends_with(t.name, std::string(".") + tail)) {
        // The dot in the match above ties the tail to a whole name part, and the first match ends
        // the search, so a tensor is conditioned once.
        pg::condition_tensor(t, pack.seed);
        break;
      }
  }
}

void hole_unrouted_experts(pg::PackSpec& pack, int64_t used) {
  // A count below 1 would index before the start of the sorted biases further down.
  if (!pack.experts || used < 1) return;
  pg::ExpertsSpec& e = *pack.experts;
  const size_t E = static_cast<size_t>(e.experts);
  // One flag a blob, layer after layer from first_layer; 0 keeps the blob and 1 makes it a hole.
  // Starting from zeros means a layer skipped below keeps all its blobs.
  e.hole_blobs.assign(static_cast<size_t>(e.layers - e.first_layer) * E, 0);
  for (int64_t l = e.first_layer; l < e.layers; ++l) {
    const std::string name = "blk." + std::to_string(l) + ".exp_probs_b.bias";
    const auto t = std::find_if(pack.tensors.begin(), pack.tensors.end(),
                                [&](const pg::TensorSpec& x) { return x.name == name; });
    // A layer without given biases keeps every blob.
    if (t == pack.tensors.end() || t->bytes.size() != E * 4 || static_cast<size_t>(used) > E) continue;
    std::vector<float> bias(E);
    std::memcpy(bias.data(), t->bytes.data(), E * 4);
    std::vector<float> sorted = bias;
    // Puts the used-th largest bias at index used - 1 without a full sort. It works on a copy
    // because the loop below needs the biases in expert order.
    std::nth_element(sorted.begin(), sorted.begin() + (used - 1), sorted.end(), std::greater<float>());
    // Chosen only when its score, at most 1, can lift it past one of the `used` largest (a
    // quarter more for the sums' rounding).
    const float floor = sorted[static_cast<size_t>(used - 1)] - 1.25f;
    // With biases 0 to 46.5 in steps of 1.5 and used = 2, the second largest is 45 and the floor
    // 43.75. The next bias, 43.5, falls below it, so 2 of the 32 blobs are kept.
    for (size_t x = 0; x < E; ++x)
      e.hole_blobs[static_cast<size_t>(l - e.first_layer) * E + x] = bias[x] > floor ? 0 : 1;
  }
}

}  // namespace trevik::test
