/*
 * Turns pack metadata into a dense::Config, reading sizes first, then the rotary sections, then
 * the kind of each layer. The first error is kept and later steps do not overwrite it; the
 * record's own check runs last, and only when nothing failed before.
 */
#include "models/qwen35/config_reader.h"

#include "models/qwen35/adapter.h"

namespace trevik::models::qwen35 {

dense::Config read_config(const pack::GgufFile& gguf, std::string& error) {
  dense::Config c;
  // Scaling starts switched off with fixed values; nothing in this function replaces them from the
  // pack.
  c.rope_scaling.type = dense::RopeScaling::kNone;
  c.rope_scaling.freq_base = 10000000.0;
  c.rope_scaling.factor = 1.0;
  c.rope_scaling.freq_scale = 0.0;
  c.rope_scaling.orig_ctx = 262144.0;
  c.rope_scaling.ext_factor = 0.0;
  c.rope_scaling.attn_factor = 1.0;
  c.rope_scaling.beta_fast = 32.0;
  c.rope_scaling.beta_slow = 1.0;
  // A missing key reads as 0 here.
  auto i32 = [&](const char* key) { return static_cast<int32_t>(key_int(qwen35_key(gguf, key))); };

  c.n_layer = i32("block_count");
  c.n_embd = i32("embedding_length");
  if (is_qwen35moe(gguf)) {
    c.n_expert = i32("expert_count");
    c.n_expert_used = i32("expert_used_count");
    c.n_ff_exp = i32("expert_feed_forward_length");
    c.n_ff = i32("expert_shared_feed_forward_length");
  } else {
    c.n_ff = i32("feed_forward_length");
  }
  const pack::GgufValue* tokens = gguf.find("tokenizer.ggml.tokens");
  c.n_vocab = tokens ? static_cast<int32_t>(tokens->length) : 0;
  c.n_head = i32("attention.head_count");
  c.n_head_kv = i32("attention.head_count_kv");
  c.head_dim = i32("attention.key_length");
  c.n_ctx_train = key_int(qwen35_key(gguf, "context_length"));
  // Tested for presence, unlike the integer keys, so that an absent epsilon leaves the record's
  // initial value in place instead of writing 0. The rope base below works the same way.
  if (const pack::GgufValue* eps = qwen35_key(gguf, "attention.layer_norm_rms_epsilon"))
    c.rms_eps = static_cast<float>(key_float(eps));
  c.n_rot = i32("rope.dimension_count");
  if (const pack::GgufValue* base = qwen35_key(gguf, "rope.freq_base"))
    c.rope_freq_base = static_cast<float>(key_float(base));

  int64_t sections[3] = {0, 0, 0};
  if (const pack::GgufValue* s = qwen35_key(gguf, "rope.dimension_sections"))
    for (size_t i = 0; i < 3 && i < s->elements.size(); ++i) sections[i] = s->elements[i].integer;
  // Each rotary pair takes two dimensions, so the three sections must add up to half of n_rot.
  const int32_t pairs = c.n_rot / 2;
  if (sections[0] + sections[1] + sections[2] != pairs && error.empty())
    error = "rope.dimension_sections do not cover the rotary width";
  // Sections are interleaved, not laid out in blocks, and pairs left over belong to section 0.
  // With sections 11, 11, 10 and 32 pairs, section 1 takes 1, 4, ... 31, section 2 takes 2, 5, ...
  // 29 and section 0 takes 0, 3, ... 30. The bound of 64 limits the entries written.
  for (int32_t i = 0; i < pairs && i < 64; ++i) {
    uint8_t section = 0;
    if (i % 3 == 1 && i < 3 * sections[1]) section = 1;
    if (i % 3 == 2 && i < 3 * sections[2]) section = 2;
    c.rope_sections[static_cast<size_t>(i)] = section;
  }

  c.ssm_d_state = i32("ssm.state_size");
  c.ssm_n_group = i32("ssm.group_count");
  c.ssm_dt_rank = i32("ssm.time_step_rank");
  c.ssm_d_conv = i32("ssm.conv_kernel");

  // The per-layer array is trusted only when every element is held (metadata keeps the first
  // 64), so deeper models fall back on the interval as for an array of the wrong length.
  const int32_t interval = i32("full_attention_interval");
  const pack::GgufValue* recurrent = qwen35_key(gguf, "attention.recurrent_layers");
  const bool whole = recurrent != nullptr && c.n_layer >= 0 &&
                     recurrent->length == static_cast<uint64_t>(c.n_layer) &&
                     recurrent->elements.size() == static_cast<size_t>(c.n_layer);
  if (whole) {
    // The pack marks recurrent layers, while layer_kinds marks full attention with 1, so the flag
    // is inverted.
    for (const pack::GgufValue& e : recurrent->elements) c.layer_kinds.push_back(e.integer == 0 ? 1 : 0);
  } else if (interval > 0) {
    // The last layer of each interval is full attention: an interval of 4 marks layers 3, 7, 11
    // and so on.
    for (int32_t i = 0; i < c.n_layer; ++i) c.layer_kinds.push_back((i + 1) % interval == 0 ? 1 : 0);
  } else if (error.empty()) {
    error = "missing or zero full_attention_interval";
    return c;
  }
  if (error.empty()) error = c.check();
  return c;
}

}  // namespace trevik::models::qwen35
