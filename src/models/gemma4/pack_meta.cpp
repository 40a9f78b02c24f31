/*
 * Opens a pack, checks that it is a gemma4 pack and turns its metadata into model parameters, a
 * map of tensors with their places in the pack and, with experts, one layout row per layer. read
 * first fetches the keys, taking missing numbers as zero, then reports the first missing key,
 * checks the geometry and builds the tables. The JSON pointers it uses lead into the pack's own
 * metadata.
 */
#include "models/gemma4/pack_meta.h"

#include <cmath>
#include <sstream>
#include <utility>

namespace trevik::models::gemma4 {

namespace {

constexpr const char* kPrefix = "gemma4.";

// The integer word of a JSON value: its integer, or a double truncated.
int64_t json_integer(const pack::JsonValue& v) {
  if (v.is_int()) return v.as_int();
  return meta_int64(v.as_double());
}

// A negative value, NaN or a double of 2^64 or more becomes 0; the test is written as !(d >= 0)
// because NaN fails every comparison. The range check comes before the cast, which is undefined
// outside it.
uint64_t json_unsigned(const pack::JsonValue& v) {
  if (v.is_int()) return v.negative ? 0 : v.magnitude;
  const double d = v.as_double();
  if (!(d >= 0) || d >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(d);
}

}  // namespace

// Truncates toward zero, so -2.7 gives -2. NaN and values outside the range, such as 3e9, give
// INT32_MIN instead of an undefined cast, a negative that read refuses for sizes like the layer
// count.
int meta_int(double value) {
  if (value >= -2147483648.0 && value < 2147483648.0) return static_cast<int>(std::trunc(value));
  return INT32_MIN;
}

int64_t meta_int64(double value) {
  // The upper bound is 2^63 itself and exclusive, since INT64_MAX has no exact double.
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
    return static_cast<int64_t>(std::trunc(value));
  return INT64_MIN;
}

LayerGeometry Gemma4Params::layer(int index) const {
  LayerGeometry g;
  g.heads = n_head;
  // An index outside the pattern counts as a global layer, not as an error.
  const bool is_sliding = index >= 0 && static_cast<size_t>(index) < sliding.size() && sliding[index];
  if (is_sliding) {
    g.kv_heads = n_head_kv;
    g.head_dim = head_dim;
    g.rope_pairs = head_dim / 2;
    g.window = window;
    g.shared_kv = false;
  } else {
    g.kv_heads = n_head_kv_full;
    g.head_dim = head_dim_full;
    // Only part of a global head is rotated: 512 dimensions with a factor of 0.25 give 512 * 0.25
    // * 0.5 = 64 pairs, where a sliding head of 256 rotates all 128.
    g.rope_pairs = static_cast<int>(std::trunc(static_cast<float>(head_dim_full) * partial_rotary * 0.5f));
    g.window = 0;
    g.shared_kv = shared_kv;
  }
  return g;
}

// Remembers only the first missing key and lets the caller go on, so read can fetch its parameters
// in a row and check once.
const pack::JsonValue* Gemma4Pack::gguf_kv_required(const std::string& key) {
  const pack::JsonValue* v = gguf_kv_->member(kPrefix + key);
  if (v == nullptr && first_missing_.empty()) first_missing_ = kPrefix + key;
  return v;
}

double Gemma4Pack::gguf_kv_number(const std::string& key) {
  const pack::JsonValue* v = gguf_kv_required(key);
  return v == nullptr ? 0.0 : v->as_double();
}

const pack::JsonValue* Gemma4Pack::gguf_kv_optional(const std::string& key) const {
  return gguf_kv_->member(kPrefix + key);
}

const pack::TensorInfo* Gemma4Pack::find_tensor(const std::string& name) const {
  const auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

bool Gemma4Pack::read(const std::string& path, std::string& error) {
  if (!pack.open(path, error) || !pack.load_meta(error)) return false;
  const std::string& where = pack.path();
  const pack::JsonValue& meta = pack.meta();
  const pack::JsonValue* arch = meta.member("arch");
  if (arch == nullptr || !arch->is_string() || arch->text != "gemma4") {
    error = where + ": not a gemma4 pack";
    return false;
  }
  gguf_kv_ = meta.member("gguf_kv");
  const pack::JsonValue* table = meta.member("tensors");
  if (gguf_kv_ == nullptr || !gguf_kv_->is_object() || table == nullptr || !table->is_object()) {
    error = where + ": meta has no gguf_kv / tensors";
    return false;
  }
  first_missing_.clear();
  Gemma4Params& p = params;
  p = Gemma4Params{};
  const auto i32 = [&](const char* key) { return meta_int(gguf_kv_number(key)); };
  const auto f32 = [&](const char* key) { return static_cast<float>(gguf_kv_number(key)); };
  p.n_layer = i32("block_count");
  p.n_embd = i32("embedding_length");
  p.n_ff = i32("feed_forward_length");
  p.n_head = i32("attention.head_count");
  p.n_head_kv = i32("attention.head_count_kv");
  p.n_head_kv_full = i32("attention.head_count_kv_full");
  p.head_dim = i32("attention.key_length");
  p.head_dim_full = i32("attention.key_length_full");
  p.window = i32("attention.sliding_window");
  const pack::JsonValue* k_eq_v = gguf_kv_required("attention.k_eq_v");
  p.shared_kv = k_eq_v != nullptr && k_eq_v->kind == pack::JsonValue::Bool && k_eq_v->boolean != 0;
  p.sliding = pack::json_bool_array(gguf_kv_required("attention.sliding_window_pattern"));
  p.rms_eps = f32("attention.layer_norm_rms_epsilon");
  p.rope_base = f32("rope.freq_base");
  p.rope_base_swa = f32("rope.freq_base_swa");
  p.partial_rotary = f32("rope.partial_rotary_factor");
  p.softcap = f32("final_logit_softcapping");
  p.embed_scale = f32("embedding_scale");
  p.image_token_id = i32("image_token_id");
  p.context_length = meta_int64(gguf_kv_number("context_length"));
  // The presence of the count makes the two other expert keys required; without it, neither is
  // looked at.
  if (gguf_kv_optional("expert_count") != nullptr) {
    p.n_expert = i32("expert_count");
    p.n_expert_used = i32("expert_used_count");
    p.n_ff_expert = i32("expert_feed_forward_length");
  }
  if (gguf_kv_optional("assistant.block_count") != nullptr) {
    p.has_assistant = true;
    p.a_n_layer = i32("assistant.block_count");
    p.a_n_embd = i32("assistant.embedding_length");
    p.a_n_ff = i32("assistant.feed_forward_length");
    p.a_n_head = i32("assistant.attention.head_count");
    p.a_draft_tokens = i32("assistant.draft_tokens");
    p.a_sliding = pack::json_bool_array(gguf_kv_required("assistant.attention.sliding_window_pattern"));
  }
  // This key has no gemma4 prefix, so it bypasses the helpers and never lands in first_missing_; a
  // list too long for an int is clamped, and an empty one fails the n_vocab check below.
  const pack::JsonValue* tokens = gguf_kv_->member("tokenizer.ggml.tokens");
  if (tokens != nullptr && tokens->is_array())
    p.n_vocab = tokens->element_count > INT32_MAX ? INT32_MAX : static_cast<int>(tokens->element_count);
  // Comes before the geometry check because a missing key was read as 0 and would otherwise be
  // reported as bad geometry instead of by name.
  if (!first_missing_.empty()) {
    error = where + ": meta.gguf_kv lacks " + first_missing_;
    return false;
  }
  // The tests written as !(x > 0) make NaN fail too.
  if (p.n_layer <= 0 || p.sliding.size() != static_cast<size_t>(p.n_layer) || p.n_vocab <= 0 ||
      p.n_embd % 128 != 0 || p.window <= 0 || !(p.softcap > 0) || !(p.embed_scale > 0)) {
    error = where + ": meta.gguf_kv's gemma4 geometry is incomplete";
    return false;
  }
  for (int i = 0; i < p.n_layer; ++i) {
    const LayerGeometry g = p.layer(i);
    // The tests run left to right, so kv_heads > 0 must come before the divisions. The last one
    // accepts powers of two: 8 heads over 2 key heads give 4, and 4 & 3 is 0, while a group of 6
    // gives 6 & 5 = 4 and is refused.
    const bool ok = (g.head_dim == 256 || g.head_dim == 512) && g.kv_heads > 0 && g.heads % g.kv_heads == 0 &&
                    g.heads <= kMaxQueryHeads && g.heads / g.kv_heads <= kMaxGroup &&
                    g.heads / g.kv_heads > 0 && ((g.heads / g.kv_heads) & (g.heads / g.kv_heads - 1)) == 0;
    if (!ok) {
      error = where + ": a Gemma 4 attention layout this engine does not run (heads of 256 or 512, at most " +
              std::to_string(kMaxQueryHeads) + " query heads, a power of two up to " + std::to_string(kMaxGroup) +
              " per key head)";
      return false;
    }
  }
  if (p.n_expert > 0 &&
      (p.n_expert > kMaxExperts || p.n_expert_used > kMaxExpertsUsed || p.n_ff_expert % 64 != 0)) {
    error = where + ": a Gemma 4 expert layout this engine does not run (up to 256 experts, 16 a token, widths of 64s)";
    return false;
  }
  if (p.has_assistant && (p.a_sliding.size() != static_cast<size_t>(p.a_n_layer) || p.a_n_embd % 128 != 0)) {
    error = where + ": the assistant drafter's geometry is incomplete";
    return false;
  }
  projector = pack.section("vision/mmproj");
  // Stays 0 unless hf_config, vision_config and a numeric default_output_length are all there;
  // their absence is no error.
  p.image_tokens = 0;
  if (const pack::JsonValue* hf = meta.member("hf_config"); hf != nullptr && hf->is_object())
    if (const pack::JsonValue* vc = hf->member("vision_config"); vc != nullptr && vc->is_object())
      if (const pack::JsonValue* n = vc->member("default_output_length"); n != nullptr && n->is_number())
        p.image_tokens = meta_int(n->as_double());

  tensors.clear();
  for (const auto& [name, info] : table->members) {
    pack::TensorInfo t;
    t.name = name;
    const pack::JsonValue* type = info.member("type_id");
    t.type = type != nullptr && type->is_number() ? static_cast<uint32_t>(json_integer(*type)) : 0;
    if (const pack::JsonValue* shape = info.member("shape"); shape != nullptr && shape->is_array())
      for (const pack::JsonValue& d : shape->elements) t.shape.push_back(static_cast<uint64_t>(json_integer(d)));
    const pack::JsonValue* bytes = info.member("bytes");
    t.bytes = bytes != nullptr && bytes->is_number() ? json_unsigned(*bytes) : 0;
    const pack::JsonValue* sec = info.member("section");
    const std::string section = sec != nullptr && sec->is_string() ? sec->text : "gguf";
    const pack::JsonValue* offset = info.member("offset");
    const pack::PackSectionEntry* entry = pack.find_entry(section);
    if (entry == nullptr) {
      error = where + ": tensor " + name + " names a missing section " + section;
      return false;
    }
    // Offsets in the metadata count from the start of the tensor's section: a section at 4096 and
    // an offset of 512 give 4608.
    t.offset = entry->offset + (offset != nullptr ? static_cast<uint64_t>(json_integer(*offset)) : 0);
    pack::tensor_map_emplace(tensors, name, std::move(t));
  }

  expert_layout.clear();
  experts = pack::PackSection{};
  // A model without experts ends here with an empty expert_layout, so the layout section is not
  // required of it.
  if (p.n_expert <= 0) return true;
  experts = pack.section("experts");
  std::vector<uint8_t> text;
  if (!pack.read_section("experts.layout", text, error)) return false;
  expert_layout.assign(static_cast<size_t>(p.n_layer), ExpertLayoutRow{});
  std::vector<bool> seen(static_cast<size_t>(p.n_layer), false);
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    int64_t layer = 0, gate = 0, up = 0;
    uint64_t offset = 0, blob = 0;
    // Needs five numbers on a line; anything after them is ignored. A repeated layer is refused
    // here and an absent one below, so on success each layer has exactly one row.
    if (!(in >> layer >> gate >> up >> offset >> blob) || layer < 0 || layer >= p.n_layer ||
        seen[static_cast<size_t>(layer)]) {
      error = "experts.layout: bad line '" + line + "'";
      return false;
    }
    expert_layout[static_cast<size_t>(layer)] = {static_cast<int>(gate), static_cast<int>(up), offset, blob};
    seen[static_cast<size_t>(layer)] = true;
  }
  for (int i = 0; i < p.n_layer; ++i)
    if (!seen[static_cast<size_t>(i)]) {
      error = "experts.layout lists no experts for layer " + std::to_string(i);
      return false;
    }
  return true;
}

}  // namespace trevik::models::gemma4
