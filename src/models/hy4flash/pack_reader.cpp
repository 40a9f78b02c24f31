/*
 * Turns a pack's JSON metadata into checked hyper-parameters, tensor offsets and the expert and
 * Engram tables. The work runs in stages that depend on each other: geometry is read and checked
 * first, because the layer and expert counts it yields size and bound the tensor, expert layout
 * and Engram checks that follow. The numeric helpers map unusable numbers to fixed values instead
 * of failing, so the range checks after them do the refusing. A refusal returns false with a text
 * in `error`, and what was filled in by then stays in the output, so a caller must go by the
 * return value. The drafter's metadata is read by a separate function that needs just its JSON
 * object and a base offset.
 */
#include "models/hy4flash/pack_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace trevik::models::hy4flash {

namespace {

using pack::JsonValue;

// Begins with a colon because the pack's path is put in front of it.
constexpr const char* kLayoutRefusal =
    ": a Hy4-flash layout this engine does not run (4 streams, MLA 192 + 64 over a 512 latent, a 1536 latent "
    "for the experts, indexer keys of 128 pooled by 4)";

// A number truncated toward zero into 32 bits; outside the range (and NaN) the most negative
// value, which every check refuses.
int32_t to_i32(double d) {
  // The range test is negated so that NaN, for which both comparisons are false, ends up here too;
  // the cast below is undefined for NaN and for values out of range. 2147483647.9 passes and
  // truncates to 2147483647.
  if (!(d >= -2147483648.0 && d < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// The fallback travels as a double, which holds any 32-bit integer exactly, so it comes back
// unchanged.
int32_t geo_i32(const JsonValue& g, const char* key, int32_t fallback) {
  return to_i32(pack::json_number(g.member(key), fallback));
}

float geo_f32(const JsonValue& g, const char* key, float fallback) {
  return static_cast<float>(pack::json_number(g.member(key), fallback));
}

// Saturates at both ends where to_i32 gives a single refusal value; NaN becomes 0.
int64_t to_i64(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds up to 2^63 as a double, the first value that no longer fits, so the
  // comparison has to be >= and not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// An element's integer magnitude (sign and fraction not looked at).
uint64_t magnitude_of(const JsonValue& v) {
  // An integer is taken as parsed, without a detour through double that would lose exactness above
  // 2^53.
  if (v.kind == JsonValue::Int) return v.magnitude;
  if (v.kind == JsonValue::Double) {
    const double d = std::fabs(v.number);
    if (std::isnan(d)) return 0;
    // As in to_i64, this literal rounds to 2^64, the first value the cast could not hold.
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return 0;
}

// A missing or non-array value gives an empty list. An element that is not a number becomes 0
// instead of being dropped, so the positions and the length, which the Engram checks compare, stay
// those of the JSON array.
std::vector<uint64_t> magnitudes(const JsonValue* v) {
  std::vector<uint64_t> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const JsonValue& e : v->elements) out.push_back(magnitude_of(e));
  return out;
}

// An element outside 32 bits becomes the most negative value, which the later checks on head
// counts and Engram layers refuse.
std::vector<int32_t> i32_array(const JsonValue* v) {
  std::vector<int32_t> out;
  for (double d : pack::json_number_array(v)) out.push_back(to_i32(d));
  return out;
}

// Used before magnitude_of, which drops the sign: without it an offset of -64 would be read as 64.
// NaN fails the comparison and is refused as well.
bool non_negative_number(const JsonValue* v) {
  return v != nullptr && v->is_number() && v->as_double() >= 0.0;
}

// The whole word must be a number: "12x" stops before the end and is refused. errno is cleared
// first because strtoll sets it on overflow but does not reset it on success.
bool parse_i64(const std::string& word, int64_t& out) {
  if (word.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (errno != 0 || end != word.c_str() + word.size()) return false;
  out = v;
  return true;
}

bool parse_u64(const std::string& word, uint64_t& out) {
  // strtoull accepts a minus sign and wraps the result, so "-1" would become 2^64 - 1; signs are
  // refused before it sees them.
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
  if (errno != 0 || end != word.c_str() + word.size()) return false;
  out = v;
  return true;
}

// The "experts.layout" text into hp.expert_layout (sized to the layers already).
bool read_layout(const std::string& text, Hy4Params& hp, std::string& error) {
  // Stays 0 until a version header is met. The version is applied line by line, so the header has
  // to come before the layer lines it governs.
  int64_t version = 0;
  int64_t accepted = 0;
  size_t at = 0;
  // With <= a text that ends in a newline gives one last empty line, which is skipped. After the
  // final line `at` is size + 1, and that ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The prefix is 11 characters long, so the number starts at index 11: "# experts v7" gives 7.
    // This test must precede the comment skip below, which would swallow the header.
    if (line.compare(0, 11, "# experts v") == 0) {
      version = std::atoll(line.c_str() + 11);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string w[6];
    int n = 0;
    while (n < 6 && (words >> w[n])) ++n;
    int64_t layer = 0, gate = 0, down = 0, up = 0;
    uint64_t offset = 0, blob = 0;
    // Fields are layer, gate type, down type, offset and bytes per expert; the && chain keeps
    // words that were not read from being parsed.
    const bool fields = n >= 5 && parse_i64(w[0], layer) && parse_i64(w[1], gate) && parse_i64(w[2], down) &&
                        parse_u64(w[3], offset) && parse_u64(w[4], blob);
    // The order matters: the layer's range is tested before it indexes expert_layout. A layer
    // already present is refused as a duplicate. From version 7 on a sixth word, the up type, is
    // required; before that it is ignored.
    const bool bad = !fields || layer < hp.leading_dense || layer >= hp.layers || blob == 0 ||
                     hp.expert_layout[static_cast<size_t>(layer)].present ||
                     (version >= 7 && (n < 6 || !parse_i64(w[5], up)));
    if (bad) {
      error = "experts.layout: bad line '" + line + "'";
      return false;
    }
    // The layout entry stores one type for gate and up together, so two different types could not
    // be represented.
    if (version >= 7 && up != gate) {
      error = "experts.layout: layer " + std::to_string(layer) + "'s gate and up differ in type";
      return false;
    }
    // Every expert of the layer lies inside the "experts" section.
    const uint64_t room = hp.experts_section.empty() ? 0 : hp.experts_section.size();
    // At least 1 here, since read_hy4_pack refuses a smaller count before calling this; the
    // division below relies on it.
    const uint64_t experts = static_cast<uint64_t>(hp.expert_count);
    // The first test keeps blob * experts from overflowing and the second keeps room - offset from
    // wrapping. With room 1000, 4 experts and offset 200, a blob of 200 fills the section exactly
    // and passes, while 201 needs 804 of the 800 bytes left and is refused.
    if (blob > std::numeric_limits<uint64_t>::max() / experts || offset > room || blob * experts > room - offset) {
      error = "experts.layout: layer " + std::to_string(layer) + "'s experts run past the \"experts\" section";
      return false;
    }
    hp.expert_layout[static_cast<size_t>(layer)] = {true, static_cast<int32_t>(gate), static_cast<int32_t>(down),
                                                    offset, blob};
    ++accepted;
  }
  // Duplicates and out-of-range layers were refused above, so equal counts prove that each layer
  // with experts has its line. With 10 layers and 2 leading dense ones, 8 lines must cover layers
  // 2 to 9.
  const int64_t routed = hp.layers - hp.leading_dense;
  if (accepted != routed) {
    error = "experts.layout lists " + std::to_string(accepted) + " layers, the model has " + std::to_string(routed) +
            " with experts";
    return false;
  }
  return true;
}

}  // namespace

// Counts the non-window layers in [first, first + count), which are the indexed ones because the
// reader accepts only layers that are exactly one of the two. A negative count means up to the
// last layer. The end is computed before a negative first is raised to 0, so first -2 with count 5
// covers layers 0 to 2.
int32_t indexed_layer_count(const Hy4Params& hp, int32_t first, int32_t count) {
  const int32_t end = count < 0 ? hp.layers : first + count;
  int32_t n = 0;
  for (int32_t i = first < 0 ? 0 : first; i < end && i < static_cast<int32_t>(hp.window_layers.size()); ++i)
    if (!hp.window_layers[static_cast<size_t>(i)]) ++n;
  return n;
}

bool read_hy4_pack(const std::string& path, Hy4Pack& out, std::string& error) {
  Hy4Params& hp = out.hp;
  // Starts from defaults so that a second read into the same object does not append to the earlier
  // lists, such as swiglu_clamp.
  hp = Hy4Params{};
  if (!out.file.open(path, error) || !out.file.load_meta(error)) return false;
  const JsonValue& meta = out.file.meta();
  const std::string& P = path;

  const JsonValue* arch = meta.member("arch");
  if (arch == nullptr || !arch->is_string() || arch->text != "hy4flash") {
    error = P + ": not a hy4flash pack";
    return false;
  }
  const JsonValue* geometry = meta.member("geometry");
  const JsonValue* tensors = meta.member("tensors");
  if (geometry == nullptr || !geometry->is_object() || tensors == nullptr || !tensors->is_object()) {
    error = P + ": meta has no geometry / tensors";
    return false;
  }
  const JsonValue& g = *geometry;

  // The next-token prediction layers are counted in block_count but are not part of the main
  // stack: 49 blocks with 1 of them give 48 layers. The subtraction is done in doubles, before the
  // range check of to_i32.
  hp.layers = to_i32(pack::json_number(g.member("block_count"), 0) -
                     pack::json_number(g.member("nextn_predict_layers"), 0));
  // A fallback of 0 leaves a missing required value, such as this one or q_lora_rank, to the
  // completeness check below.
  hp.n_embd = geo_i32(g, "embedding_length", 0);
  if (const JsonValue* kv = meta.member("gguf_kv"))
    if (const JsonValue* tokens = kv->member("tokenizer.ggml.tokens"))
      if (tokens->is_array()) hp.n_vocab = to_i32(static_cast<double>(tokens->element_count));
  // The length of the tokenizer's list wins; the geometry's figure serves when that list is
  // missing or empty.
  if (hp.n_vocab == 0) hp.n_vocab = geo_i32(g, "vocab_size", 0);
  hp.ffn_length = geo_i32(g, "feed_forward_length", 0);
  hp.leading_dense = geo_i32(g, "leading_dense_block_count", 0);
  hp.q_lora_rank = geo_i32(g, "attention.q_lora_rank", 0);
  hp.kv_lora_rank = geo_i32(g, "attention.kv_lora_rank", 0);
  hp.key_length_mla = geo_i32(g, "attention.key_length_mla", 0);
  hp.value_length_mla = geo_i32(g, "attention.value_length_mla", 0);
  hp.rope_dims = geo_i32(g, "rope.dimension_count", 0);
  hp.expert_count = geo_i32(g, "expert_count", 0);
  hp.expert_used = geo_i32(g, "expert_used_count", 0);
  hp.expert_ffn_length = geo_i32(g, "expert_feed_forward_length", 0);
  hp.expert_shared = geo_i32(g, "expert_shared_count", 0);
  hp.expert_latent = geo_i32(g, "expert_latent_length", 0);
  hp.expert_weights_scale = geo_f32(g, "expert_weights_scale", 1.0f);
  hp.rms_eps = geo_f32(g, "attention.layer_norm_rms_epsilon", 1e-5f);
  hp.hc_eps = geo_f32(g, "hyper_connection.epsilon", 1e-6f);
  hp.hc_magnitude = geo_f32(g, "hyper_connection.magnitude", 2.0f);
  hp.hc_count = geo_i32(g, "hyper_connection.count", 4);
  hp.sliding_window = geo_i32(g, "attention.sliding_window", 512);
  hp.rope_base = geo_f32(g, "rope.freq_base", 10000000.0f);
  hp.rope_base_swa = geo_f32(g, "rope.freq_base_swa", 10000.0f);
  hp.indexer_heads = geo_i32(g, "attention.indexer.head_count", 0);
  hp.indexer_key_length = geo_i32(g, "attention.indexer.key_length", 0);
  hp.indexer_top_k = geo_i32(g, "attention.indexer.top_k", 0);
  hp.indexer_kpool = geo_i32(g, "attention.indexer.kpool", 0);
  {
    const JsonValue* tail = g.member("attention.indexer.kpool_select_tail");
    // Stays on unless the key holds a number equal to 0, so a pack without the key selects the
    // tail.
    hp.kpool_select_tail = tail == nullptr || !tail->is_number() || tail->as_double() != 0.0;
  }
  hp.context_length = to_i64(pack::json_number(g.member("context_length"), 0));
  hp.head_counts = i32_array(g.member("attention.head_count"));
  hp.window_layers = pack::json_bool_array(g.member("attention.sliding_window_pattern"));
  hp.indexed_layers = pack::json_bool_array(g.member("attention.indexer.types"));
  for (double d : pack::json_number_array(g.member("swiglu_clamp_exp"))) hp.swiglu_clamp.push_back(static_cast<float>(d));

  // A negative layer count must not be cast to size_t, where it would become huge; 0 is used and
  // the check below refuses the pack.
  const size_t L = hp.layers > 0 ? static_cast<size_t>(hp.layers) : 0;
  // leading_dense < layers guarantees at least one layer with experts, and the dense feed-forward
  // length matters only when there are dense layers. The per-layer arrays may be longer than L but
  // not shorter.
  const bool complete = hp.layers > 0 && hp.n_embd > 0 && hp.n_embd % 32 == 0 && hp.n_vocab > 0 &&
                        hp.expert_count > 0 && hp.leading_dense >= 0 && hp.leading_dense < hp.layers &&
                        (hp.leading_dense == 0 || hp.ffn_length > 0) && hp.q_lora_rank > 0 && hp.expert_used > 0 &&
                        hp.expert_used <= hp.expert_count && hp.sliding_window > 0 && hp.head_counts.size() >= L &&
                        hp.window_layers.size() >= L && hp.indexed_layers.size() >= L;
  if (!complete) {
    error = P + ": meta.geometry is incomplete";
    return false;
  }
  hp.head_counts.resize(L);
  hp.window_layers.resize(L);
  hp.indexed_layers.resize(L);
  // Layers past the end of the pack's clamp list get 10; a longer list is cut to L.
  hp.swiglu_clamp.resize(L, 10.0f);

  // These are shapes the engine has fixed, so other values are refused even when they are
  // consistent. A key length of 256 less the 64 rope dimensions leaves the 192 that the refusal
  // text names.
  if (hp.hc_count != 4 || hp.key_length_mla != 256 || hp.kv_lora_rank != 512 || hp.rope_dims != 64 ||
      hp.value_length_mla != 256 || hp.expert_latent <= 0 || hp.expert_latent != hp.expert_ffn_length ||
      hp.expert_shared != 1 || hp.indexer_kpool != 4 || hp.indexer_key_length != 128 || hp.expert_used > 16 ||
      hp.expert_count > 512) {
    error = P + kLayoutRefusal;
    return false;
  }
  bool any_indexed = false;
  for (size_t i = 0; i < L; ++i) {
    if (hp.head_counts[i] <= 0 || hp.head_counts[i] % 8 != 0) {
      error = P + ": layer " + std::to_string(i) + " has an invalid attention head count";
      return false;
    }
    // Equal flags mean both or neither. indexed_layer_count depends on this rule, as it looks at
    // the window flag alone.
    if (hp.window_layers[i] == hp.indexed_layers[i]) {
      error = P + ": layer " + std::to_string(i) + " is neither a window layer nor an indexed one, or both";
      return false;
    }
    any_indexed = any_indexed || hp.indexed_layers[i];
  }
  if (any_indexed) {
    // The pooled entries left to select, one being given up when the tail is selected. A top_k of
    // 512 pooled by 4 gives 128, or 127 with the tail. A top_k of 4 gives 1 without the tail but 0
    // with it, which is refused. The divisor is known to be 4 by now.
    const int32_t pooled = hp.indexer_top_k / hp.indexer_kpool - (hp.kpool_select_tail ? 1 : 0);
    if (hp.indexer_heads <= 0 || hp.indexer_top_k <= 0 || hp.indexer_top_k % 4 != 0 || pooled < 1) {
      error = P + ": meta.geometry has invalid indexer parameters";
      return false;
    }
  }
  hp.mmproj_section = out.file.section("vision/mmproj");

  for (const auto& [name, t] : tensors->members) {
    pack::TensorInfo info;
    info.name = name;
    info.type = static_cast<uint32_t>(to_i64(pack::json_number(t.member("type_id"), 0)));
    info.shape = magnitudes(t.member("shape"));
    info.bytes = t.member("bytes") == nullptr || !t.member("bytes")->is_number() ? 0 : magnitude_of(*t.member("bytes"));
    const JsonValue* section = t.member("section");
    const std::string section_name = section != nullptr && section->is_string() ? section->text : "gguf";
    const pack::PackSectionEntry* entry = out.file.find_entry(section_name);
    if (entry == nullptr) {
      error = P + ": tensor " + name + " names a missing section " + section_name;
      return false;
    }
    const JsonValue* offset = t.member("offset");
    if (!non_negative_number(offset)) {
      error = P + ": tensor " + name + " has no offset";
      return false;
    }
    const uint64_t relative = magnitude_of(*offset);
    const uint64_t room = out.file.section(section_name).size();
    // Compared by subtraction because relative + bytes could wrap. In a section of 100 bytes,
    // offset 60 with 40 bytes fits and with 41 does not.
    if (relative > room || info.bytes > room - relative) {
      error = P + ": tensor " + name + " runs past its section " + section_name;
      return false;
    }
    // The metadata counts from the start of the section; the section's own offset is added, so 64
    // in a section at 4096 becomes 4160.
    info.offset = entry->offset + relative;
    pack::tensor_map_emplace(hp.tensors, name, std::move(info));
  }
  // The loader turns a BF16 output head into Q8_0 rows sized by its shape: its bytes must be
  // exactly those of the shape.
  if (auto it = hp.tensors.find("output.weight"); it != hp.tensors.end()) {
    const pack::TensorInfo& o = it->second;
    if (o.type == 30 && o.shape.size() == 2) {
      const uint64_t d0 = o.shape[0], d1 = o.shape[1];
      // Proves that d0 * d1 * 2 cannot overflow before it is computed; a d0 of 0 is let through
      // first to avoid dividing by it. A [4096][1000] head must hold 8192000 bytes.
      const bool fits = d0 == 0 || d1 <= std::numeric_limits<uint64_t>::max() / 2 / d0;
      if (!fits || o.bytes != d0 * d1 * 2) {
        error = P + ": tensor output.weight holds " + std::to_string(o.bytes) + " bytes, not those of BF16 [" +
                std::to_string(d0) + "][" + std::to_string(d1) + "]";
        return false;
      }
    }
  }

  // Must be set before read_layout runs, which measures each layer's experts against the size of
  // this section.
  hp.experts_section = out.file.section("experts");
  {
    std::vector<uint8_t> bytes;
    if (!out.file.read_section("experts.layout", bytes, error)) return false;
    // One entry per layer, none marked present, so read_layout can index by layer and detect
    // duplicates. Leading dense layers keep this default.
    hp.expert_layout.assign(L, Hy4ExpertLayer{});
    if (!read_layout(std::string(bytes.begin(), bytes.end()), hp, error)) return false;
  }

  const JsonValue* engram = meta.member("engram");
  // The Engram table is optional: without it the read succeeds here and has_engram keeps its
  // default from the reset above.
  if (engram == nullptr || !engram->is_object()) return true;
  const JsonValue* sec = engram->member("section");
  const std::string engram_section = sec != nullptr && sec->is_string() ? sec->text : "engram";
  const pack::PackSectionEntry* entry = out.file.find_entry(engram_section);
  const JsonValue* type = engram->member("type_id");
  if (entry == nullptr || type == nullptr || !type->is_number() || type->as_double() != 43.0 ||
      !non_negative_number(engram->member("rows")) || !non_negative_number(engram->member("row_bytes")) ||
      !non_negative_number(engram->member("row_values"))) {
    error = P + ": meta.engram has no section, missing table geometry, or is not F8_E4M3 rows";
    return false;
  }
  hp.has_engram = true;
  hp.engram_offset = static_cast<int64_t>(entry->offset);
  hp.engram_rows = magnitude_of(*engram->member("rows"));
  const uint64_t row_bytes = magnitude_of(*engram->member("row_bytes"));
  // Clamped instead of cut, so that 2^32 + 64 does not turn into a plausible 64. The check below
  // compares the full 64-bit value.
  hp.engram_row_bytes = row_bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(row_bytes);
  hp.engram_row_values = to_i32(engram->member("row_values")->as_double());
  hp.engram_layers = i32_array(engram->member("ple.layers"));
  hp.ngram_size = to_i32(pack::json_number(engram->member("ple.ngram_size"), 3));
  hp.heads_per_ngram = to_i32(pack::json_number(engram->member("ple.heads_per_ngram"), 8));
  hp.engram_pad_token = to_i32(pack::json_number(engram->member("engram.pad_token_id"), 0));
  hp.engram_multipliers = magnitudes(engram->member("ple.layer_multipliers"));
  hp.engram_head_sizes = magnitudes(engram->member("ple.head_vocab_sizes"));
  hp.engram_head_offsets = magnitudes(engram->member("ple.head_offsets"));

  {
    const int64_t W = hp.engram_row_values;
    // Heads per layer: 8 per n-gram with an n-gram size of 3 gives 8 * 2 = 16.
    const int64_t H = static_cast<int64_t>(hp.heads_per_ngram) * (hp.ngram_size - 1);
    const uint64_t layers = hp.engram_layers.size();
    // Rows hold one byte per value, so W must equal row_bytes, and the heads' rows side by side
    // must fit in n_embd. For 2 Engram layers with size 3 and 16 heads, the arrays must hold 6
    // multipliers, 32 head sizes and 32 offsets. W, the n-gram size and the head count are bounded
    // before H * W is evaluated, which keeps that product within 64 bits.
    const bool ok = hp.engram_rows > 0 && W > 0 && W <= hp.n_embd && static_cast<uint64_t>(W) == row_bytes &&
                    (hp.ngram_size == 2 || hp.ngram_size == 3) && hp.heads_per_ngram > 0 &&
                    hp.heads_per_ngram <= hp.n_embd && H * W <= hp.n_embd &&
                    hp.engram_multipliers.size() == static_cast<uint64_t>(hp.ngram_size) * layers &&
                    hp.engram_head_sizes.size() == static_cast<uint64_t>(H) * layers &&
                    hp.engram_head_offsets.size() == hp.engram_head_sizes.size();
    if (!ok) {
      error = P + ": the Engram hash arrays or table geometry are invalid";
      return false;
    }
    if (W > kEngramMaxRowValues) {
      error = P + ": Engram rows of " + std::to_string(W) + " values are wider than the " +
              std::to_string(kEngramMaxRowValues) + " the Engram kernels hold";
      return false;
    }
  }
  for (int32_t layer : hp.engram_layers)
    if (layer < 0 || layer >= hp.layers) {
      error = P + ": meta.engram names an out-of-range layer " + std::to_string(layer);
      return false;
    }
  for (size_t j = 0; j < hp.engram_head_sizes.size(); ++j) {
    const uint64_t size = hp.engram_head_sizes[j], first = hp.engram_head_offsets[j];
    // Each head owns the rows [first, first + size), which must lie inside the table. Of 1000
    // rows, a head at 900 may have 100 but not 101. Indexing both arrays by j relies on the equal
    // lengths checked above.
    if (size == 0 || first >= hp.engram_rows || size > hp.engram_rows - first) {
      error = P + ": meta.engram has a zero prime or out-of-range head offset";
      return false;
    }
  }
  std::vector<uint8_t> raw;
  if (!out.file.read_section("meta", raw, error)) return false;
  std::vector<int> map;
  // The token map is pulled by its key from the raw text of the section, not from the parsed tree.
  // The pad token has to be a valid index into it.
  if (!pack::json_text_int_array(std::string(raw.begin(), raw.end()), "hy_v4_flash.engram.token_map", map) ||
      map.empty() || hp.engram_pad_token < 0 || static_cast<size_t>(hp.engram_pad_token) >= map.size()) {
    error = P + ": the Engram token map is missing";
    return false;
  }
  hp.engram_token_map.assign(map.begin(), map.end());
  return true;
}

// True does not by itself mean there is a drafter: a value that is not an object also returns
// true, with out.valid false, so a caller has to look at both.
bool read_dfly2_meta(const pack::JsonValue& dfly2, uint64_t dfly_offset, Dfly2Meta& out, std::string& error) {
  out = Dfly2Meta{};
  if (!dfly2.is_object()) return true;
  out.config.layers = to_i32(pack::json_number(dfly2.member("layers"), 0));
  // The fallback is -1 because 0 is an acceptable token id; a missing mask token is then refused
  // below.
  out.config.mask_token = to_i32(pack::json_number(dfly2.member("mask_token_id"), -1));
  out.config.selection_width = to_i32(pack::json_number(dfly2.member("target_index_topk"), 2048));
  out.target_kv_layers = i32_array(dfly2.member("target_kv_layers"));
  out.target_index_layers = i32_array(dfly2.member("target_index_layers"));
  if (pack::json_number(dfly2.member("context_local_window"), 0) != 0.0) {
    error = "meta.dfly2: a local window of the context is not run";
    return false;
  }
  const int32_t n = out.config.layers;
  // Both target lists need exactly one entry per drafter layer. n < 1 is tested first, so the
  // casts to size_t never see a negative number.
  if (n < 1 || n > 8 || out.target_kv_layers.size() != static_cast<size_t>(n) ||
      out.target_index_layers.size() != static_cast<size_t>(n) || out.config.mask_token < 0) {
    error = "meta.dfly2: layers, target_kv_layers, target_index_layers or mask_token_id are missing or disagree";
    return false;
  }
  const JsonValue* tensors = dfly2.member("tensors");
  if (tensors == nullptr || !tensors->is_object()) {
    error = "meta.dfly2 has no tensors";
    return false;
  }
  for (const auto& [name, t] : tensors->members) {
    const JsonValue* dtype = t.member("dtype");
    if (dtype == nullptr || !dtype->is_string() || dtype->text != "BF16") {
      error = "meta.dfly2: " + name + " is not BF16";
      return false;
    }
    const JsonValue* offset = t.member("offset");
    const JsonValue* bytes = t.member("bytes");
    const JsonValue* shape = t.member("shape");
    if (offset == nullptr || bytes == nullptr || shape == nullptr || !shape->is_array()) {
      error = "meta.dfly2: " + name + " has no offset, bytes or shape";
      return false;
    }
    Dfly2Tensor d;
    // Moves the tensor's offset from the drafter's own base to that of dfly_offset: 24 with a base
    // of 1000 becomes 1024.
    d.offset = dfly_offset + magnitude_of(*offset);
    d.bytes = magnitude_of(*bytes);
    d.shape = magnitudes(shape);
    out.tensors.emplace(name, std::move(d));
  }
  // Set last, so that a refusal anywhere above leaves the result marked invalid.
  out.valid = true;
  return true;
}

}  // namespace trevik::models::hy4flash
