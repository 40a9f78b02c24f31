/*
 * Reads a deepseek41 pack's JSON meta and its experts.layout text into a checked DsPack, and tests
 * whether its geometry fits the kernels. DsPack::read works in a fixed order: the scalar geometry
 * comes first, because the per-layer lists, the expert layout and the Engram layers are checked
 * against its counts. One RawMeta is handed through the list readers, so the meta text is loaded
 * only when needed and then kept. A failure returns false with the reason in `error` and can leave
 * the DsPack half filled, so use it only after true. kernel_fit_error expects a pack that read
 * accepted, since it indexes the per-layer lists without testing their length.
 */
#include "models/deepseek41/pack_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "kernels/experts/native_expert_layout.h"
#include "pack/json.h"
#include "pack/model_identity.h"
#include "pack/tensor_bytes.h"

namespace trevik::models::deepseek41 {

namespace {

using pack::JsonValue;

// Integer fields take the number truncated toward zero; values past the field's range saturate
// (NaN gives 0).
int64_t to_i64(double d) {
  // The NaN and range tests come before the cast, because converting a double that does not fit
  // the integer type is undefined behaviour.
  if (std::isnan(d)) return 0;
  // As a double this constant is 2^63, one past the largest int64, so >= catches the first value
  // that does not fit; the next lower double still casts.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Saturates twice, first to int64 and then to int32: 3e9 gives 2147483647 and -3e9 gives
// -2147483648, while -2.7 gives -2.
int32_t to_i32(double d) {
  const int64_t v = to_i64(d);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// A negative number becomes 0 instead of wrapping: -1 gives 0, and 5e9 gives 4294967295.
uint32_t to_u32(double d) {
  const int64_t v = to_i64(d);
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Null, fractional and negative values all fail, so callers need no separate test for a missing
// member and can read `magnitude` directly afterwards.
bool whole_unsigned(const JsonValue* v) { return v != nullptr && v->is_int() && v->negative == 0; }

// The meta's raw text, read once: the parsed meta keeps only the first 64 elements of an array.
struct RawMeta {
  // Held by reference, so the pack file has to outlive this object.
  const pack::PackFile& file;
  bool read = false;
  std::string text;
  // Only a successful read is remembered; after a failure the next call tries the section again.
  // Call it before touching `text`.
  bool get(std::string& error) {
    if (read) return true;
    std::vector<uint8_t> bytes;
    if (!file.read_section("meta", bytes, error)) return false;
    text.assign(bytes.begin(), bytes.end());
    read = true;
    return true;
  }
};

// Every number of an array member: from the parsed value when it kept every element, else from
// the raw text.
bool number_list(const JsonValue* v, const char* key, RawMeta& raw, std::vector<double>& out, std::string& error) {
  // A missing member or one that is not an array gives an empty list and true; false is kept for a
  // meta section that could not be read.
  out.clear();
  if (v == nullptr || !v->is_array()) return true;
  // element_count is the length in the file, elements what the parser kept: an array of 80 numbers
  // has a count of 80 but 64 elements, and so goes to the raw text.
  if (v->element_count <= v->elements.size()) {
    out = pack::json_number_array(v);
    return true;
  }
  if (!raw.get(error)) return false;
  // When the text search does not find the array, the kept elements are used, so the list can be
  // shorter than element_count. Callers that need an exact length must compare it themselves.
  if (!pack::json_text_number_array(raw.text, key, out)) out = pack::json_number_array(v);
  return true;
}

// An array the parser kept whole is converted straight from its parsed values; a longer one goes
// through number_list and is truncated and saturated by to_i64.
bool int64_list(const JsonValue* v, const char* key, RawMeta& raw, std::vector<int64_t>& out, std::string& error) {
  std::vector<double> numbers;
  if (v != nullptr && v->is_array() && v->element_count <= v->elements.size()) {
    pack::json_int64_array(v, out);
    return true;
  }
  if (!number_list(v, key, raw, numbers, error)) return false;
  out.clear();
  for (double d : numbers) out.push_back(to_i64(d));
  return true;
}

// A whitespace-separated integer of an expert layout line.
bool next_int(const std::string& line, size_t& i, int64_t& out) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
  // Running out of text counts as a failure, which is how a line with too few fields gets
  // rejected.
  if (end == i) return false;
  // The number must fill the whole token: "12x" stops at the x and fails, as does a value too
  // large for int64. `i` moves on only after success.
  const std::from_chars_result r = std::from_chars(line.data() + i, line.data() + end, out);
  if (r.ec != std::errc() || r.ptr != line.data() + end) return false;
  i = end;
  return true;
}

// Fills one LayerExperts per layer from the text lines. `layers`, `experts` and `experts_section`
// must be set already, and `experts` must be above 0 because it is a divisor below.
bool read_layout(DsPack& out, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!out.pack.read_section("experts.layout", bytes, error)) return false;
  const std::string text(bytes.begin(), bytes.end());
  out.layer_experts.assign(static_cast<size_t>(out.layers), LayerExperts{});
  // Lines may come in any order. Since each accepted line has an in-range layer not seen before, a
  // final count equal to `layers` proves that every layer has exactly one line.
  std::vector<bool> seen(static_cast<size_t>(out.layers), false);
  const uint64_t section_size = out.experts_section.recorded_size;
  const uint64_t experts = static_cast<uint64_t>(out.experts);
  // Stays 0 until a header line is met; up to version 6 a line has five fields, from version 7 a
  // sixth gives the up type.
  int version = 0;
  int64_t accepted = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline; `at` then moves past the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Tested before the general '#' skip, which would otherwise swallow the header. "# experts v7"
    // sets 7 for the lines that follow it.
    if (line.size() > 10 && line.compare(0, 11, "# experts v") == 0) {
      version = std::atoi(line.c_str() + 11);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t i = 0;
    int64_t layer = 0, gate = 0, down = 0, offset = 0, blob = 0, up = 0;
    bool good = next_int(line, i, layer) && next_int(line, i, gate) && next_int(line, i, down) &&
                next_int(line, i, offset) && next_int(line, i, blob) && (version <= 6 || next_int(line, i, up));
    // The types are stored as uint32, so anything outside that range is refused here, before the
    // casts.
    const auto type_ok = [](int64_t t) { return t >= 0 && t <= std::numeric_limits<uint32_t>::max(); };
    // Requires offset + experts x blob to stay within the section, by division so that no product
    // can overflow. With a section of 1000 bytes, offset 200 and 8 experts, 800 / 8 = 100: a blob
    // of 100 passes, 101 fails. The offset test must precede the subtraction, which is unsigned
    // and would wrap.
    good = good && layer >= 0 && layer < out.layers && type_ok(gate) && type_ok(down) && (version <= 6 || type_ok(up)) &&
           offset >= 0 && blob > 0 && static_cast<uint64_t>(offset) <= section_size &&
           (section_size - static_cast<uint64_t>(offset)) / experts >= static_cast<uint64_t>(blob);
    if (!good) {
      error = "experts.layout: bad line '" + line + "'";
      return false;
    }
    // LayerExperts keeps a single type for gate and up, so a layer where the two differ cannot be
    // represented.
    if (version > 6 && up != gate) {
      error = "experts.layout: layer " + std::to_string(layer) + "'s gate and up differ in type";
      return false;
    }
    if (seen[static_cast<size_t>(layer)]) {
      error = "experts.layout: duplicate layer " + std::to_string(layer);
      return false;
    }
    seen[static_cast<size_t>(layer)] = true;
    LayerExperts& e = out.layer_experts[static_cast<size_t>(layer)];
    e.gate_up_type = static_cast<uint32_t>(gate);
    e.down_type = static_cast<uint32_t>(down);
    e.offset = static_cast<uint64_t>(offset);
    e.blob_bytes = blob;
    ++accepted;
  }
  if (accepted != out.layers) {
    error = "experts.layout lists " + std::to_string(accepted) + " layers, the model has " + std::to_string(out.layers);
    return false;
  }
  return true;
}

// Fills `out.engram` from the meta's engram object. `present` is set last, after all checks, so it
// marks a table whose ranges and list sizes have been verified.
bool read_engram(DsPack& out, const JsonValue& e, RawMeta& raw, std::string& error) {
  const std::string& path = out.pack.path();
  EngramSpec& g = out.engram;
  const JsonValue* name = e.member("section");
  const std::string section = name != nullptr && name->is_string() ? name->text : "engram";
  const pack::PackSectionEntry* entry = out.pack.find_entry(section);
  if (entry == nullptr) {
    error = path + ": meta.engram names a missing section";
    return false;
  }
  const JsonValue* rows = e.member("rows");
  const JsonValue* row_bytes = e.member("row_bytes");
  const JsonValue* row_values = e.member("row_values");
  if (!whole_unsigned(rows) || !whole_unsigned(row_bytes) || !whole_unsigned(row_values)) {
    error = path + ": meta.engram is missing rows, row_bytes or row_values";
    return false;
  }
  g.offset = entry->offset;
  g.rows = rows->magnitude;
  g.type = to_u32(pack::json_number(e.member("type_id"), 20));
  if (row_values->magnitude != 256) {
    error = path + ": the Engram rows hold " + std::to_string(row_values->magnitude) +
            " values; rows of 256 values are read";
    return false;
  }
  // The row size is worked out from the type and must equal the recorded one; 0 means a type that
  // is not read. Type 20 gives 256 / 32 x 18 = 144 bytes.
  const uint64_t expected = engram_row_bytes(g.type, 256);
  if (expected == 0 || expected != row_bytes->magnitude) {
    error = path + ": the Engram rows are type " + std::to_string(g.type) + " of " +
            std::to_string(row_bytes->magnitude) + " bytes; IQ4_NL, Q5_K, Q6_K, MXFP4 and MXFP8 rows are read";
    return false;
  }
  g.row_values = 256;
  g.row_bytes = static_cast<uint32_t>(expected);
  // Dividing avoids the overflow that rows x row bytes could cause. With rows of 144 bytes, a
  // section of 1440 holds 10, so a count of 11 is refused.
  if (entry->size / expected < g.rows) {
    error = path + ": meta.engram rows exceed its section size";
    return false;
  }
  std::vector<int64_t> layers;
  if (!int64_list(e.member("ple.layers"), "ple.layers", raw, layers, error)) return false;
  g.engram_layers.clear();
  for (int64_t l : layers) {
    if (l < 0 || l >= out.layers) {
      error = path + ": meta.engram layer out of range";
      return false;
    }
    g.engram_layers.push_back(static_cast<int32_t>(l));
  }
  g.ngram_size = to_i32(pack::json_number(e.member("ple.ngram_size"), 4));
  g.heads_per_ngram = to_i32(pack::json_number(e.member("ple.heads_per_ngram"), 8));
  g.pad_token = to_i32(pack::json_number(e.member("engram.pad_token_id"), 2));
  // A size of at least 2 keeps ngram_size - 1 from being a zero divisor, and the heads bound keeps
  // (ngram_size - 1) x heads within int32. The defaults 4 and 8 give 24 heads per token.
  if (g.ngram_size < 2 || g.ngram_size > 9 || g.heads_per_ngram <= 0 ||
      g.heads_per_ngram > std::numeric_limits<int32_t>::max() / (g.ngram_size - 1)) {
    error = path + ": meta.engram has invalid n-gram geometry";
    return false;
  }
  if (!int64_list(e.member("ple.layer_multipliers"), "ple.layer_multipliers", raw, g.layer_multipliers, error) ||
      !int64_list(e.member("ple.head_vocab_sizes"), "ple.head_vocab_sizes", raw, g.head_vocab_sizes, error) ||
      !int64_list(e.member("ple.head_offsets"), "ple.head_offsets", raw, g.head_offsets, error))
    return false;
  // The lists are flat: ngram_size multipliers per Engram layer, and (ngram_size - 1) x heads
  // sizes and offsets. Three layers with the defaults need 12 multipliers and 72 of each of the
  // others. The equal lengths let the loop below use one index for both.
  const uint64_t E = g.engram_layers.size(), n = static_cast<uint64_t>(g.ngram_size),
                 h = static_cast<uint64_t>(g.heads_per_ngram);
  if (g.layer_multipliers.size() != E * n || g.head_vocab_sizes.size() != E * (n - 1) * h ||
      g.head_offsets.size() != E * (n - 1) * h) {
    error = path + ": the Engram hash arrays do not match its layer count";
    return false;
  }
  // Each head's range must lie inside the table. Negative values turn into huge unsigned ones and
  // fail the same comparisons. With 100 rows and offset 90, a size of 10 passes and 11 does not.
  for (size_t j = 0; j < g.head_vocab_sizes.size(); ++j) {
    const uint64_t size = static_cast<uint64_t>(g.head_vocab_sizes[j]);
    const uint64_t offset = static_cast<uint64_t>(g.head_offsets[j]);
    if (size == 0) {
      error = path + ": meta.engram has a zero head vocab size";
      return false;
    }
    if (offset > g.rows || g.rows - offset < size) {
      error = path + ": meta.engram head range exceeds table rows";
      return false;
    }
  }
  // The lists above may all have been short enough to skip the raw text, so it is loaded here
  // before use. The token map is always taken from the text.
  if (!raw.get(error)) return false;
  std::vector<int> map;
  if (!pack::json_text_int_array(raw.text, "deepseek41.engram.token_map", map) || map.empty()) {
    error = path + ": the Engram token map is missing";
    return false;
  }
  g.token_map.assign(map.begin(), map.end());
  // The pad token must be a valid index into token_map, so this test has to follow the assignment
  // of the map.
  if (g.pad_token < 0 || static_cast<size_t>(g.pad_token) >= g.token_map.size()) {
    error = path + ": meta.engram pad_token_id is out of range";
    return false;
  }
  g.present = true;
  return true;
}

}  // namespace

// Whole blocks only: each type has a block of `values` values in `bytes` bytes. An unknown type or
// a count that is not a positive multiple of the block gives 0, which callers treat as unreadable.
// 256 values of type 39 take 8 x 17 = 136 bytes.
uint64_t engram_row_bytes(uint32_t type, int64_t n) {
  uint64_t values = 0, bytes = 0;
  switch (type) {
    case 13: values = 256, bytes = 176; break;
    case 14: values = 256, bytes = 210; break;
    case 20: values = 32, bytes = 18; break;
    case 39: values = 32, bytes = 17; break;
    case 43: values = 32, bytes = 33; break;
    default: return 0;
  }
  if (n <= 0 || static_cast<uint64_t>(n) % values != 0) return 0;
  return static_cast<uint64_t>(n) / values * bytes;
}

// The pointer refers to the pack's own map entry, so it must not be kept once the pack is reset or
// destroyed.
const pack::TensorInfo* DsPack::find_tensor(const std::string& name) const {
  const auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

bool DsPack::read(const std::string& path, DsPack& out, std::string& error) {
  // Starting from a fresh DsPack keeps values of an earlier read from surviving in a reused
  // object.
  out = DsPack();
  if (!out.pack.open(path, error) || !out.pack.load_meta(error)) return false;
  const JsonValue& meta = out.pack.meta();
  RawMeta raw{out.pack, false, {}};
  const JsonValue* arch = meta.member("arch");
  if (arch == nullptr || !arch->is_string() || arch->text != "deepseek41") {
    error = path + ": not a deepseek41 pack";
    return false;
  }
  const JsonValue* geometry = meta.member("geometry");
  const JsonValue* tensors = meta.member("tensors");
  if (geometry == nullptr || !geometry->is_object() || tensors == nullptr || !tensors->is_object()) {
    error = path + ": meta has no geometry / tensors";
    return false;
  }
  const JsonValue& g = *geometry;
  // A missing key takes the fallback. Where that is 0 for a required figure, either the checks
  // below or kernel_fit_error reject it: block_count fails here, attention.head_count fails there.
  const auto num = [&](const char* key, double fallback) { return pack::json_number(g.member(key), fallback); };
  out.layers = to_i32(num("block_count", 0));
  out.width = to_i32(num("embedding_length", 0));
  out.head_count = to_u32(num("attention.head_count", 0));
  out.key_length = to_u32(num("attention.key_length", 0));
  out.rope_dims = to_u32(num("rope.dimension_count", 0));
  out.q_lora_rank = to_u32(num("attention.q_lora_rank", 0));
  out.sliding_window = to_u32(num("attention.sliding_window", 0));
  out.output_group_count = to_u32(num("attention.output_group_count", 0));
  out.output_lora_rank = to_u32(num("attention.output_lora_rank", 0));
  out.experts = to_i32(num("expert_count", 0));
  out.experts_used = to_i32(num("expert_used_count", 0));
  out.expert_ffn = to_i32(num("expert_feed_forward_length", 0));
  out.shared_experts = to_i32(num("expert_shared_count", 0));
  out.expert_weights_scale = static_cast<float>(num("expert_weights_scale", 1.0));
  out.rms_eps = static_cast<float>(num("attention.layer_norm_rms_epsilon", 1e-20));
  out.hc_eps = static_cast<float>(num("hyper_connection.epsilon", 1e-6));
  out.sinkhorn_iters = to_u32(num("hyper_connection.sinkhorn_iterations", 20));
  out.indexer_heads = to_u32(num("attention.indexer.head_count", 0));
  out.indexer_key_length = to_u32(num("attention.indexer.key_length", 0));
  out.indexer_top_k = to_u32(num("attention.indexer.top_k", 0));
  out.rope_freq_base = static_cast<float>(num("rope.freq_base", 10000));
  out.compress_rope_freq_base = static_cast<float>(num("attention.compress_rope_freq_base", 160000));
  out.context_length = to_i64(num("context_length", 0));
  out.rope_scale = static_cast<float>(num("rope.scaling.factor", 16));
  out.rope_train_context = to_i32(num("rope.scaling.original_context_length", 65536));
  // Written as a negated >= so that a NaN factor is refused too.
  if (!(out.rope_scale >= 1.0f) || out.rope_train_context <= 0) {
    error = path + ": meta.geometry has an invalid rope scaling";
    return false;
  }

  std::vector<double> clamp_exp, clamp_shexp, ratios;
  if (!number_list(g.member("swiglu_clamp_exp"), "swiglu_clamp_exp", raw, clamp_exp, error) ||
      !number_list(g.member("swiglu_clamp_shexp"), "swiglu_clamp_shexp", raw, clamp_shexp, error) ||
      !number_list(g.member("attention.compress_ratios"), "attention.compress_ratios", raw, ratios, error))
    return false;
  // These bounds come before anything is sized by `layers` or divided by `experts`.
  if (out.layers <= 0 || out.width <= 0 || out.width % 32 != 0 || out.experts <= 0 || out.experts_used < 1 ||
      out.experts_used > 8 || out.experts_used > out.experts || out.expert_ffn <= 0 || out.expert_ffn % 32 != 0 ||
      out.shared_experts < 0) {
    error = path + ": meta.geometry is incomplete or invalid";
    return false;
  }
  // Tested after truncation, so -0.5 counts as 0 and passes while -1 is refused.
  for (double r : ratios)
    if (to_i32(r) < 0) {
      error = path + ": meta.geometry has a negative compress ratio";
      return false;
    }
  // Brings the three lists to exactly one entry per layer: short ones are filled with ratio 0 or
  // clamp 10, surplus entries are dropped. Later code can then index them by layer.
  const size_t L = static_cast<size_t>(out.layers);
  for (size_t l = 0; l < L; ++l) {
    out.compress_ratios.push_back(l < ratios.size() ? to_i32(ratios[l]) : 0);
    out.swiglu_clamp_exp.push_back(l < clamp_exp.size() ? static_cast<float>(clamp_exp[l]) : 10.0f);
    out.swiglu_clamp_shexp.push_back(l < clamp_shexp.size() ? static_cast<float>(clamp_shexp[l]) : 10.0f);
  }

  const JsonValue* kv = meta.member("gguf_kv");
  const JsonValue* tokens = kv != nullptr ? kv->member("tokenizer.ggml.tokens") : nullptr;
  // Uses the recorded count, not the size of `elements`, because the parser keeps only the start
  // of a long array. The upper bound lets the count fit int32.
  if (tokens != nullptr && tokens->is_array() && tokens->element_count <= 2147483647u)
    out.vocab = static_cast<int32_t>(tokens->element_count);
  if (out.vocab <= 0) {
    error = path + ": meta has no vocabulary size";
    return false;
  }

  for (const auto& [name, t] : tensors->members) {
    if (!t.is_object()) {
      error = path + ": tensor " + name + " is not an object";
      return false;
    }
    const JsonValue* offset = t.member("offset");
    if (!whole_unsigned(offset)) {
      error = path + ": tensor " + name + " has no valid offset";
      return false;
    }
    pack::TensorInfo info;
    info.name = name;
    info.type = to_u32(pack::json_number(t.member("type_id"), 0));
    const JsonValue* shape = t.member("shape");
    if (shape != nullptr && shape->is_array())
      for (const JsonValue& d : shape->elements) info.shape.push_back(static_cast<uint64_t>(d.as_int()));
    const JsonValue* bytes = t.member("bytes");
    if (bytes != nullptr && !whole_unsigned(bytes)) {
      error = path + ": tensor " + name + " has an invalid byte size";
      return false;
    }
    // A tensor without a byte size is accepted here as 0 bytes; kernel_fit_error refuses it later,
    // since its size cannot match the one computed from type and shape.
    info.bytes = bytes != nullptr ? bytes->magnitude : 0;
    const JsonValue* sec = t.member("section");
    const std::string section = sec != nullptr && sec->is_string() ? sec->text : "gguf";
    const pack::PackSectionEntry* entry = out.pack.find_entry(section);
    if (entry == nullptr) {
      error = path + ": tensor " + name + " names a missing section " + section;
      return false;
    }
    // The offset is compared first so that the unsigned subtraction cannot wrap; the second test
    // then needs no sum that might overflow.
    if (offset->magnitude > entry->size || entry->size - offset->magnitude < info.bytes) {
      error = path + ": tensor " + name + " runs past the end of section " + section;
      return false;
    }
    // Meta offsets count from the start of the section; adding the section's own offset gives the
    // position in the pack.
    info.offset = entry->offset + offset->magnitude;
    pack::tensor_map_emplace(out.tensors, name, std::move(info));
  }

  // The vision and drafter sections are optional, while a pack without experts is refused.
  // experts_section has to be set before read_layout, which checks the blobs against its size.
  out.vision_section = out.pack.section("vision/mmproj");
  out.drafter_section = out.pack.section("dspark/gguf");
  out.experts_section = out.pack.section("experts");
  if (out.experts_section.empty()) {
    error = path + ": missing experts section";
    return false;
  }
  if (!read_layout(out, error)) return false;

  const JsonValue* engram = meta.member("engram");
  // A pack without an engram object is valid and simply has no table.
  if (engram == nullptr || !engram->is_object()) return true;
  return read_engram(out, *engram, raw, error);
}

// Returns the first mismatch as text, or an empty string when the pack fits. It covers what read
// leaves open: exact dimensions, layer groups, tensor sizes and expert blob sizes.
std::string kernel_fit_error(const DsPack& p) {
  const auto key = [](const char* name, int64_t value, const std::string& expected) {
    return std::string("meta.geometry ") + name + " is " + std::to_string(value) + ", the kernels take " + expected;
  };
  // The values are held as int64 so that signed and unsigned fields can share one table.
  const struct {
    const char* name;
    int64_t value;
    int64_t expected;
  } fixed[] = {
      {"embedding_length", p.width, 5120},
      {"attention.head_count", p.head_count, 64},
      {"attention.key_length", p.key_length, 512},
      {"attention.q_lora_rank", p.q_lora_rank, 1280},
      {"attention.output_group_count", p.output_group_count, 8},
      {"attention.output_lora_rank", p.output_lora_rank, 1024},
      {"attention.indexer.head_count", p.indexer_heads, 32},
      {"attention.indexer.key_length", p.indexer_key_length, 128},
      {"attention.indexer.top_k", p.indexer_top_k, 512},
  };
  for (const auto& f : fixed)
    if (f.value != f.expected) return key(f.name, f.value, std::to_string(f.expected));
  // 0 would pass this test, but read has already refused a count below 1.
  if (p.experts % 32 != 0 || p.experts > 512)
    return key("expert_count", p.experts, "a multiple of 32 up to 512");
  // A layer group runs from one cache layer (2, 8, 14, 20) to the next; its layers read the
  // compressed rows of its first layer, so they share its ratio. Layers 0 and 1 have none.
  for (int32_t l = 0; l < p.layers; ++l) {
    const int32_t r = p.compress_ratios[static_cast<size_t>(l)];
    const std::string at = "attention.compress_ratios[" + std::to_string(l) + "]";
    if (r < 0 || r > 2) return key(at.c_str(), r, "0, 1 or 2");
    if (l < 2 && r != 0) return key(at.c_str(), r, "0 on layers 0 and 1");
    // Integer division finds the group's first layer: for layer 13, (13 - 2) / 6 = 1, so 2 + 6 =
    // 8; for layer 19 it is 14. Layers from 20 on all belong to 20. The result is never above `l`,
    // so the lookup below stays in range.
    const int32_t first = l < 2 ? l : (l >= 20 ? 20 : 2 + (l - 2) / 6 * 6);
    const int32_t group = p.compress_ratios[static_cast<size_t>(first)];
    if (l >= 2 && r != group)
      return key(at.c_str(), r, std::to_string(group) + ", the ratio of its layer group from layer " + std::to_string(first));
  }
  for (const auto& [name, t] : p.tensors) {
    const uint64_t bytes = pack::tensor_bytes(t.type, t.shape);
    std::string shape = "[";
    for (size_t d = 0; d < t.shape.size(); ++d) shape += (d ? ", " : "") + std::to_string(t.shape[d]);
    shape += "]";
    // The suffix is 20 characters long, so a longer name is required and the subtraction cannot
    // wrap. Only these routers have a fixed type and shape; one that passes still goes through the
    // size test below.
    if (name.size() > 20 && name.compare(name.size() - 20, 20, ".ffn_gate_inp.weight") == 0) {
      const bool shaped = t.shape.size() == 2 && t.shape[0] == 5120 && t.shape[1] == static_cast<uint64_t>(p.experts);
      if ((t.type != 0 && t.type != 30) || !shaped)
        return "tensor " + name + " is " + pack::tensor_type_name(t.type) + " " + shape + ", the kernels take F32 or BF16 [5120, " +
               std::to_string(p.experts) + "]";
    }
    // A computed size of 0 is refused even if the pack records 0 as well, so every accepted tensor
    // has a known, non-empty size.
    if (bytes == 0 || bytes != t.bytes)
      return "tensor " + name + " has " + std::to_string(t.bytes) + " bytes, its type " + pack::tensor_type_name(t.type) +
             " and shape " + shape + " give " + std::to_string(bytes);
  }
  for (int32_t l = 0; l < p.layers; ++l) {
    const LayerExperts& e = p.layer_experts[static_cast<size_t>(l)];
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, static_cast<int32_t>(e.gate_up_type), static_cast<int32_t>(e.down_type),
                                  p.width, p.expert_ffn, 0.0f);
    // read_layout only proves that the blobs fit in their section; here their size must equal what
    // the kernels' own layout gives for the layer's types.
    if (e.blob_bytes != layout.blob_bytes)
      return "experts.layout layer " + std::to_string(l) + " has blobs of " + std::to_string(e.blob_bytes) +
             " bytes, its types give " + std::to_string(layout.blob_bytes);
  }
  return "";
}

}  // namespace trevik::models::deepseek41
