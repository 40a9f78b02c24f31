/*
 * Turns an opened pack into a checked geometry, tensor tables and per-layer expert layouts, then
 * derives sizes and lookups from them. GlmPack::read is the entry and must come first: it opens
 * the file, fills and checks the geometry, and only then reads the layouts, because their rows are
 * bounded by its block and expert counts. The stored tensor offsets are absolute, the section's
 * start already added. Failures come back as false with a text in error, and the output may by
 * then be partly filled. The size methods work only from the geometry and the main expert layout.
 */
#include "models/glm5next/pack.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "kernels/cpu/block_format.h"
#include "kernels/experts/native_expert_layout.h"
#include "pack/json.h"
#include "pack/model_identity.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::glm5next {

namespace {

using pack::JsonValue;

// Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. The range test comes first because
// casting an out-of-range double is undefined; NaN fails both comparisons and also ends as
// INT32_MIN.
int32_t to_i32(double d) {
  if (d >= -2147483648.0 && d < 2147483648.0) return static_cast<int32_t>(std::trunc(d));
  return INT32_MIN;
}

// The upper bound is 2^63 with a strict less-than, because INT64_MAX itself has no exact double.
// Out-of-range values and NaN give INT64_MIN.
int64_t to_i64(double d) {
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(std::trunc(d));
  return INT64_MIN;
}

// Keeps blank lines between others but adds none for a final newline: "a\n\nb\n" gives "a", "" and
// "b". A carriage return stays on its line, and fields_of drops it later.
std::vector<std::string> split_lines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string text(bytes.begin(), bytes.end());
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The whitespace-separated fields of a line (a trailing carriage return is white space).
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// from_chars takes no leading plus, so one is skipped by hand. The whole string has to be
// consumed: "12x", an empty string, a lone "+" and a value beyond 64 bits all return false.
bool parse_i64(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// As parse_i64, but from_chars for an unsigned type accepts no minus sign, so "-1" is refused
// instead of wrapping to a huge offset or size.
bool parse_u64(const std::string& s, uint64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// rfind with position 0 can match only at the start, so the rest of the line is not searched.
bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string type_name(int32_t type) {
  return pack::tensor_type_name(static_cast<uint32_t>(type));
}

// The numbers of an array member; the parsed meta keeps only its first elements, so a longer
// array is read again from the meta's text.
bool array_numbers(const JsonValue& v, const std::string& key, const std::string& meta_text,
                   std::vector<double>& out) {
  // Non-numeric elements become 0 instead of being dropped, so that each value keeps its index;
  // callers use the index as the layer number. A re-read array counts only if its length equals
  // the recorded element_count.
  out.clear();
  if (v.element_count == v.elements.size()) {
    for (const JsonValue& e : v.elements) out.push_back(e.is_number() ? e.as_double() : 0.0);
    return true;
  }
  return pack::json_text_number_array(meta_text, key, out) && out.size() == v.element_count;
}

}  // namespace

// A nonzero entry in layer_kinds, which read fills from attention.head_count_kv, marks the layer.
// Layers outside the list answer false, so callers need no range check of their own.
bool GlmGeometry::is_mla(int32_t layer) const {
  return layer >= 0 && static_cast<size_t>(layer) < layer_kinds.size() &&
         layer_kinds[static_cast<size_t>(layer)] != 0;
}

// Returns 0 for a layer outside the list, which covers every layer when the pack has no
// swiglu_clamp_exp, since read then leaves the list empty.
float GlmGeometry::clamp_exp(int32_t layer) const {
  if (layer < 0 || static_cast<size_t>(layer) >= swiglu_clamp_exp.size()) return 0.0f;
  return swiglu_clamp_exp[static_cast<size_t>(layer)];
}

// Counts floats, not bytes, for a batch of rows; a negative row count is taken as 0. The locals
// are 64-bit so that the products do not overflow 32-bit fields. With a kpool of 0 the pool terms
// PC and PT vanish and the divisions by it are skipped.
uint64_t GlmGeometry::workspace_floats(uint64_t context, int64_t rows) const {
  const auto ceil_div = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
  const int64_t E = embedding_length, H = head_count, T = std::max<int64_t>(rows, 0);
  const int64_t P = indexer_kpool;
  // Whole pools only, rounded down: a context of 1000 with a kpool of 4 gives PC 250, and a top_k
  // of 10 gives PT 2.
  const int64_t PC = P > 0 ? static_cast<int64_t>(context / static_cast<uint64_t>(P)) : 0;
  const int64_t PT = P > 0 ? indexer_top_k / P : 0;
  const int64_t Q = P > 1 ? P - 1 : 1;
  const int64_t R = kv_lora_rank, dk = kda_head_dim, iK = indexer_key_length;
  const int64_t U = expert_used_count, F = expert_ff;
  const bool nextn = nextn_predict_layers > 0;
  // W is the share of one row, multiplied by T below. ceil_div rounds up, so an F of 513 counts as
  // 2 units of 512.
  const int64_t W = 144 * (ceil_div(F, 512) + 2 * ceil_div(E, 512)) +
                    2 * (q_lora_rank + U + (H + 1) * R + 2 * H * dk + dk + PT + iK + 131 + E) +
                    static_cast<int64_t>(indexer_head_count) * (iK + 1) +
                    3 * (std::max<int64_t>(ff, F) + (expert_shared_count + 1) * F + U + iK + dk * H + E) +
                    H * (key_length + 1 + std::max<int64_t>(key_length, R)) + E * (U + 8) + expert_count +
                    std::max<int64_t>(R, value_length) +
                    std::max<int64_t>(R, static_cast<int64_t>(value_length) * H) + (nextn ? 3 * E : 0) + Q +
                    PT + PC;
  // Apart from T * W, these terms hold parts that do not grow with the rows, so the result is
  // above zero even for T = 0. The next-n case adds 230 instead of 228 to the rows.
  const int64_t total =
      T * W + 4 * (16 * (nextn ? T + 230 : T + 228) + dk * H) + (T + P) * PC + H + 4 * P * iK;
  return static_cast<uint64_t>(total);
}

// Each row reads layer, gate type, down type, offset and blob size, plus the up type from version
// 7 on. Rows may come in any order; a later row for the same layer replaces the earlier one. On a
// bad row the layers already read stay in out.
bool GlmPack::read_expert_layout(const std::string& section, int32_t layers, int32_t experts,
                                 std::vector<GlmExpertLayer>& out, std::string& error) const {
  std::vector<uint8_t> bytes;
  if (!file.read_section(section, bytes, error)) return false;
  int version = 0;
  for (const std::string& line : split_lines(bytes)) {
    // The prefix is 11 characters long, so the number starts at index 11: "# experts v7" gives 7.
    // The line has to precede the rows, since the version decides how they are read; without it
    // the version stays 0 and a sixth field is ignored.
    if (line.size() >= 11 && starts_with(line, "# experts v")) {
      version = std::atoi(line.c_str() + 11);
      continue;
    }
    const std::vector<std::string> f = fields_of(line);
    if (f.empty() || line[0] == '#') continue;
    const std::string bad = section + ": bad line '" + line + "'";
    int64_t layer = 0, gate = 0, down = 0, up = 0;
    uint64_t offset = 0, blob = 0;
    // The field count is tested first, so the short-circuit keeps f[0] to f[4] in range. Layers
    // run from 0 to layers - 1; the bound also limits how far the resize below can grow out.
    if (f.size() < 5 || !parse_i64(f[0], layer) || !parse_i64(f[1], gate) || !parse_i64(f[2], down) ||
        !parse_u64(f[3], offset) || !parse_u64(f[4], blob) || layer < 0 || layer >= layers ||
        (version >= 7 && (f.size() < 6 || !parse_i64(f[5], up)))) {
      error = bad;
      return false;
    }
    const std::string at = section + ": layer " + std::to_string(layer);
    // GlmExpertLayer keeps a single type for gate and up together, so a layer where they differ
    // could not be represented.
    if (version >= 7 && up != gate) {
      error = at + "'s gate and up differ in type";
      return false;
    }
    // Type id 0 is the one read_pool_index gives its fp32 rows; expert weights have to be in a
    // packed type instead.
    if (gate == 0 || down == 0) {
      error = at + "'s experts are " + type_name(static_cast<int32_t>(gate)) + " (gate/up) and " +
              type_name(static_cast<int32_t>(down)) +
              " (down); glm5next computes them in their packed formats";
      return false;
    }
    if (experts <= 0) {
      error = section + ": the layout has experts but the geometry has no expert count";
      return false;
    }
    // Grows to the highest layer seen: a first row for layer 3 makes four entries, and 0 to 2 stay
    // value-initialised until their rows come. The list can therefore be shorter than the block
    // count, which main_layer allows for.
    if (out.size() < static_cast<size_t>(layer) + 1) out.resize(static_cast<size_t>(layer) + 1);
    out[static_cast<size_t>(layer)] = {static_cast<int32_t>(gate), static_cast<int32_t>(down), offset, blob};
  }
  return true;
}

// Reads the drafter's index and turns each kept row into a TensorInfo that points into the pool
// section. The version and header totals are checked only after all rows, so out can already hold
// entries when this returns false.
bool GlmPack::read_pool_index(const std::string& index_section, const std::string& pool_section,
                              pack::TensorMap& out, std::string& error) const {
  const pack::PackSectionEntry* pool_entry = file.find_entry(pool_section);
  if (pool_entry == nullptr) {
    error = pool_section + ": the pack holds " + index_section + ", but no pool for it to point at";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!file.read_section(index_section, bytes, error)) return false;
  const uint64_t size = pool_entry->size;
  int version = 0;
  // Starts at -1, which no row count equals, so an index without its "# align" line fails the
  // count check even when it has no rows.
  int64_t header_tensors = -1;
  uint64_t header_pool = 0;
  int64_t rows = 0;
  for (const std::string& line : split_lines(bytes)) {
    if (line.size() >= 15 && starts_with(line, "# dense index v")) {
      version = std::atoi(line.c_str() + 15);
      continue;
    }
    if (line.size() >= 8 && starts_with(line, "# align ")) {
      // "# align A pool BYTES tensors N"
      const std::vector<std::string> f = fields_of(line);
      int64_t align = 0, count = 0;
      uint64_t pool = 0;
      // For "# align 64 pool 4096 tensors 3" the fields are f[2] = 64, f[4] = 4096 and f[6] = 3.
      // The alignment has to parse but is not used further.
      if (f.size() < 7 || !parse_i64(f[2], align) || !parse_u64(f[4], pool) || f[5] != "tensors" ||
          !parse_i64(f[6], count) || count < INT32_MIN || count > INT32_MAX) {
        error = index_section + ": bad header '" + line + "'";
        return false;
      }
      header_pool = pool;
      header_tensors = count;
      continue;
    }
    const std::vector<std::string> f = fields_of(line);
    if (f.empty() || line[0] == '#') continue;
    // name, then eleven numbers: 3 the pool kind, 4 the offset, 5 the bytes, 8 and 9 the
    // dimensions (counting the name as field 1); the others are not used.
    int64_t n[12] = {};
    // Offset and size go to unsigned variables of their own, so n[3] and n[4] stay 0. The array is
    // indexed like f, from 0, one less than the field numbers above: the kind is n[2] and the
    // dimensions are n[7] and n[8].
    uint64_t offset = 0, tensor_bytes = 0;
    bool ok = f.size() >= 12;
    for (size_t i = 1; ok && i < 12; ++i) {
      if (i == 3) {
        ok = parse_u64(f[i], offset);
      } else if (i == 4) {
        ok = parse_u64(f[i], tensor_bytes);
      } else {
        ok = parse_i64(f[i], n[i]);
      }
    }
    if (!ok) {
      error = index_section + ": bad row '" + line + "'";
      return false;
    }
    // Counted before kind 0 is skipped, because the header's tensor count is compared with all
    // rows, not only the kept ones.
    ++rows;
    const std::string& name = f[0];
    const int64_t kind = n[2], dim0 = n[7], dim1 = n[8];
    if (kind == 0) continue;
    if (kind != 2) {
      error = index_section + ": " + name + " is pool kind " + std::to_string(kind) +
              "; glm5next reads the drafter's pool tensors as fp32 rows";
      return false;
    }
    // Compared without the sum, which could wrap.
    if (dim0 < 1 || offset > size || tensor_bytes > size - offset) {
      error = index_section + ": " + name + " (" + std::to_string(offset) + " +" +
              std::to_string(tensor_bytes) + ") lies outside the " + pool_section + " section's " +
              std::to_string(size) + " bytes";
      return false;
    }
    pack::TensorInfo t;
    t.name = name;
    t.type = 0;
    t.shape = {static_cast<uint64_t>(dim0)};
    if (dim1 > 0) t.shape.push_back(static_cast<uint64_t>(dim1));
    // Index offsets count from the start of the pool section; adding the section's own offset
    // makes them positions in the file, as for the tensors in read.
    t.offset = pool_entry->offset + offset;
    t.bytes = tensor_bytes;
    // emplace keeps the first entry when a name comes twice, although both rows are counted.
    out.emplace(name, std::move(t));
  }
  if (version != 3) {
    error = index_section + ": index version " + std::to_string(version) + ", expected 3";
    return false;
  }
  if (rows != header_tensors) {
    error = index_section + ": the header names " + std::to_string(header_tensors) +
            " tensors, the index holds " + std::to_string(rows);
    return false;
  }
  // Catches an index that belongs to a pool of another size, even when all its rows happen to lie
  // inside this one.
  if (header_pool != size) {
    error = index_section + ": the index counts " + std::to_string(header_pool) + " pool bytes, the " +
            pool_section + " section holds " + std::to_string(size);
    return false;
  }
  return true;
}

// The order matters: architecture, geometry, consistency checks, tensor table, then the expert
// layouts and the optional drafter. The later steps rely on a block count of at least 1.
bool GlmPack::read(const std::string& path, GlmPack& out, std::string& error) {
  pack::PackFile& file = out.file;
  if (!file.open(path, error) || !file.load_meta(error)) return false;
  const JsonValue& meta = file.meta();
  const JsonValue* arch = meta.member("arch");
  if (arch == nullptr || !arch->is_string() || arch->text != "glm5next") {
    error = path + ": not a glm5next pack";
    return false;
  }
  const JsonValue* geo = meta.member("geometry");
  const JsonValue* table = meta.member("tensors");
  if (geo == nullptr || !geo->is_object() || table == nullptr || !table->is_object()) {
    error = path + ": meta has no geometry / tensors";
    return false;
  }
  std::string meta_text;
  {
    // A failure here is not fatal, because the raw text is needed only for arrays that the parsed
    // meta has cut short.
    std::vector<uint8_t> raw;
    std::string ignored;
    if (file.read_section("meta", raw, ignored)) meta_text.assign(raw.begin(), raw.end());
  }
  std::vector<std::string> missing;
  // Notes a missing key and returns 0 as a filler, so that one error can list all absent keys
  // together. Nothing uses the fillers, as read returns before the checks below. Dotted keys are
  // single member names, not paths.
  const auto number = [&](const char* key) {
    const JsonValue* v = geo->member(key);
    if (v == nullptr || !v->is_number()) {
      missing.emplace_back(key);
      return 0.0;
    }
    return v->as_double();
  };
  GlmGeometry& g = out.geometry;
  const auto i32 = [&](const char* key) { return to_i32(number(key)); };
  const auto f32 = [&](const char* key) { return static_cast<float>(number(key)); };
  g.block_count = i32("block_count");
  g.nextn_predict_layers = i32("nextn_predict_layers");
  g.leading_dense_block_count = i32("leading_dense_block_count");
  g.embedding_length = i32("embedding_length");
  g.vocab_size = i32("vocab_size");
  g.head_count = i32("attention.head_count");
  g.key_length = i32("attention.key_length");
  g.value_length = i32("attention.value_length");
  g.q_lora_rank = i32("attention.q_lora_rank");
  g.kv_lora_rank = i32("attention.kv_lora_rank");
  g.kda_head_dim = i32("kda.head_dim");
  g.conv_kernel = i32("ssm.conv_kernel");
  g.kda_gate_lower_bound = f32("kda.gate_lower_bound");
  g.indexer_head_count = i32("attention.indexer.head_count");
  g.indexer_key_length = i32("attention.indexer.key_length");
  g.indexer_top_k = i32("attention.indexer.top_k");
  g.indexer_kpool = i32("attention.indexer.kpool");
  g.expert_count = i32("expert_count");
  g.expert_used_count = i32("expert_used_count");
  g.expert_shared_count = i32("expert_shared_count");
  g.expert_ff = i32("expert_feed_forward_length");
  g.ff = i32("feed_forward_length");
  g.expert_weights_scale = f32("expert_weights_scale");
  g.hc_count = i32("hyper_connection.count");
  g.hc_epsilon = f32("hyper_connection.epsilon");
  g.sinkhorn_iterations = i32("hyper_connection.sinkhorn_iterations");
  g.rms_epsilon = f32("attention.layer_norm_rms_epsilon");
  g.context_length = to_i64(number("context_length"));
  g.layer_kinds.clear();
  const JsonValue* kinds = geo->member("attention.head_count_kv");
  std::vector<double> kind_numbers;
  if (kinds == nullptr || !kinds->is_array() ||
      !array_numbers(*kinds, "attention.head_count_kv", meta_text, kind_numbers)) {
    missing.emplace_back("attention.head_count_kv");
  } else {
    for (double k : kind_numbers) g.layer_kinds.push_back(to_i32(k));
  }
  if (!missing.empty()) {
    error = path + ": meta.geometry lacks";
    for (size_t i = 0; i < missing.size(); ++i) error += (i == 0 ? " " : ", ") + missing[i];
    return false;
  }
  const auto optional = [&](const char* key) -> const JsonValue* {
    const JsonValue* v = geo->member(key);
    return v != nullptr && v->is_number() ? v : nullptr;
  };
  // These optional keys replace the lengths read above, so they have to come after them. The
  // general keys are still required even when the MLA ones are present.
  if (const JsonValue* v = optional("attention.key_length_mla")) g.key_length = to_i32(v->as_double());
  if (const JsonValue* v = optional("attention.value_length_mla")) g.value_length = to_i32(v->as_double());
  if (const JsonValue* v = optional("attention.layer_norm_epsilon"))
    g.norm_epsilon = static_cast<float>(v->as_double());
  if (const JsonValue* v = optional("expert_shared_feed_forward_length"))
    g.expert_shared_ff = to_i32(v->as_double());
  for (const char* key : {"swiglu_clamp_exp", "swiglu_clamp_shexp"}) {
    std::vector<float>& list =
        std::string(key) == "swiglu_clamp_exp" ? g.swiglu_clamp_exp : g.swiglu_clamp_shexp;
    list.clear();
    const JsonValue* v = geo->member(key);
    if (v == nullptr || v->kind == JsonValue::Null) continue;
    std::vector<double> values;
    // The list needs one value per block: 3 values for 4 blocks are refused. The block count has
    // not been checked yet, so max keeps a negative one from becoming a huge unsigned number. An
    // absent or null key leaves the list empty.
    if (!v->is_array() || v->element_count != static_cast<uint64_t>(std::max(g.block_count, 0)) ||
        !array_numbers(*v, key, meta_text, values)) {
      error = std::string("meta.geometry: ") + key + " wants exactly " + std::to_string(g.block_count) +
              " values";
      return false;
    }
    for (double d : values) list.push_back(static_cast<float>(d));
  }
  if (const JsonValue* kv = meta.member("gguf_kv"); kv != nullptr && kv->is_object()) {
    if (const JsonValue* tokens = kv->member("tokenizer.ggml.tokens")) {
      // Uses element_count because elements may hold only the start of a long array. A tokens
      // member that is not an array counts as 0 tokens; a pack without the member skips the check.
      const uint64_t count = tokens->is_array() ? tokens->element_count : 0;
      if (static_cast<int64_t>(count) != g.vocab_size) {
        error = path + ": geometry vocab_size " + std::to_string(g.vocab_size) +
                " disagrees with the vocabulary's " + std::to_string(count) + " tokens";
        return false;
      }
    }
  }
  // The block count is tested before it is cast to size_t. Numbers that to_i32 could not hold
  // became INT32_MIN and are caught here for the block count and embedding length.
  if (g.block_count < 1 || g.embedding_length < 1 ||
      g.layer_kinds.size() != static_cast<size_t>(g.block_count)) {
    error = path + ": meta.geometry is incomplete (block_count / embedding_length / attention.head_count_kv)";
    return false;
  }
  const auto int_text = [](const JsonValue& v) { return std::to_string(to_i64(v.as_double())); };
  // This and the next checks refuse settings that would need a different computation. An absent
  // key passes, so the model's own behaviour is taken as the default.
  if (const JsonValue* v = optional("expert_gating_func"); v != nullptr && v->as_double() != 2.0) {
    error = path + ": expert_gating_func is " + int_text(*v) + "; glm5next routes with the sigmoid gate (2)";
    return false;
  }
  if (const JsonValue* v = geo->member("expert_weights_norm");
      v != nullptr && v->kind == JsonValue::Bool && v->boolean == 0) {
    error = path + ": expert_weights_norm is false; glm5next renormalises the chosen experts' weights";
    return false;
  }
  if (const JsonValue* v = optional("rope.dimension_count"); v != nullptr && v->as_double() != 0.0) {
    error =
        path + ": rope.dimension_count is " + int_text(*v) + "; glm5next's MLA heads carry no rotary part";
    return false;
  }
  for (const char* key : {"expert_group_count", "expert_group_used_count"}) {
    if (const JsonValue* v = optional(key); v != nullptr && v->as_double() != 1.0) {
      error = path + ": " + key + " is " + int_text(*v) +
              "; glm5next selects its experts across all of them at once";
      return false;
    }
  }
  if (const JsonValue* v = geo->member("attention.indexer.index_share_mtp");
      v != nullptr && v->kind == JsonValue::Bool)
    g.index_share_mtp = v->boolean != 0;

  // Only the section and a non-negative integer offset are demanded; a missing type or byte count
  // becomes 0 and a missing shape stays empty. An entry without a section is looked up in "gguf".
  for (const auto& [name, entry] : table->members) {
    const JsonValue* section = entry.member("section");
    const std::string where = section != nullptr && section->is_string() ? section->text : "gguf";
    const pack::PackSectionEntry* s = file.find_entry(where);
    if (s == nullptr) {
      error = path + ": tensor " + name + " names a missing section " + where;
      return false;
    }
    const JsonValue* offset = entry.member("offset");
    if (offset == nullptr || !offset->is_int() || offset->negative != 0) {
      error = path + ": tensor " + name + " has no offset";
      return false;
    }
    pack::TensorInfo t;
    t.name = name;
    const JsonValue* type = entry.member("type_id");
    t.type = type != nullptr && type->is_number() ? static_cast<uint32_t>(to_i64(type->as_double())) : 0;
    const JsonValue* shape = entry.member("shape");
    if (shape != nullptr && shape->is_array())
      for (const JsonValue& d : shape->elements)
        t.shape.push_back(d.is_number() ? static_cast<uint64_t>(to_i64(d.as_double())) : 0);
    const JsonValue* b = entry.member("bytes");
    // An integer is taken from its magnitude, since a double is exact only up to 2^53. Other
    // positive numbers are truncated, and the rest give 0.
    t.bytes = b != nullptr && b->is_int() && b->negative == 0        ? b->magnitude
              : b != nullptr && b->is_number() && b->as_double() > 0 ? static_cast<uint64_t>(b->as_double())
                                                                     : 0;
    t.offset = s->offset + offset->magnitude;
    out.tensors[name] = std::move(t);
  }
  // An absent and an empty section both give an empty PackSection, so the empty() tests below
  // treat them alike.
  const auto take = [&](const char* name) {
    const pack::PackSectionEntry* e = file.find_entry(name);
    return e == nullptr || e->size == 0 ? pack::PackSection{} : file.section(name);
  };
  out.experts = take("experts");
  out.mtp_experts = take("mtp/experts");
  out.mtp_dense = take("mtp/dense");
  if (!out.read_expert_layout("experts.layout", g.block_count, g.expert_count, out.expert_layout, error))
    return false;
  const bool has_experts = !out.mtp_experts.empty(), has_dense = !out.mtp_dense.empty();
  // The drafter comes whole or not at all. With neither section the pack is complete here, and the
  // drafter layout and pool are not filled; with just one, reading fails.
  if (!has_experts && !has_dense) return true;
  if (has_experts != has_dense) {
    error = path + (has_experts ? ": the pack carries mtp/experts but no mtp/dense"
                                : ": the pack carries mtp/dense but no mtp/experts");
    return false;
  }
  if (!out.read_expert_layout("mtp/experts.layout", g.block_count, g.expert_count, out.drafter_layout, error))
    return false;
  return out.read_pool_index("mtp/dense.index", "mtp/dense", out.pool, error);
}

// Builds the key from block and name, so block 3 and "x" look up "blk.3.x". The pointer leads into
// the pack's own table and must not outlive it; null means there is no such tensor.
const pack::TensorInfo* GlmPack::find_block_tensor(int32_t block, const std::string& name) const {
  const auto it = tensors.find("blk." + std::to_string(block) + "." + name);
  return it == tensors.end() ? nullptr : &it->second;
}

// Same key form, but searches only the drafter's pool, which is kept apart from tensors so that
// equal names do not collide.
const pack::TensorInfo* GlmPack::find_pool_tensor(int32_t block, const std::string& name) const {
  const auto it = pool.find("blk." + std::to_string(block) + "." + name);
  return it == pool.end() ? nullptr : &it->second;
}

// A layer outside the list gives a value-initialised entry instead of an error, so a layer without
// experts needs no special case.
GlmExpertLayer GlmPack::main_layer(int32_t layer) const {
  if (layer < 0 || static_cast<size_t>(layer) >= expert_layout.size()) return {};
  return expert_layout[static_cast<size_t>(layer)];
}

// One stride that holds the largest blob and is a multiple of 16 and of each known block size, so
// blobs laid out at this stride all start on whole blocks. With a largest blob of 1000 and 18-byte
// blocks, the lcm is 144 and the stride 1008. No experts give 0.
uint64_t GlmPack::expert_stride() const {
  uint64_t lcm = 16, largest = 0;
  bool any = false;
  for (const GlmExpertLayer& l : expert_layout) {
    if (l.blob_bytes == 0) continue;
    any = true;
    largest = std::max(largest, l.blob_bytes);
    for (int32_t type : {l.gate_up_type, l.down_type}) {
      const uint64_t b = kernels::cpu::block_bytes(type);
      // Dividing by the gcd before multiplying keeps the intermediate small: 16 / 2 * 18 = 144.
      // Types with no block size are left out, which also avoids a zero factor.
      if (b != 0) lcm = lcm / pack::gcd_u64(lcm, b) * b;
    }
  }
  if (!any) return 0;
  return (largest + lcm - 1) / lcm * lcm;
}

// The largest row padding over all expert layers, at least 16 even without experts. Gate and up
// rows are E wide and down rows F wide, hence the different lengths passed.
uint64_t GlmPack::mmq_pad_bytes() const {
  uint64_t pad = 16;
  const int64_t E = geometry.embedding_length, F = geometry.expert_ff;
  for (const GlmExpertLayer& l : expert_layout) {
    if (l.blob_bytes == 0) continue;
    if (prefill::mmq::covers(l.gate_up_type))
      pad = std::max<uint64_t>(pad, static_cast<uint64_t>(prefill::mmq::row_pad_bytes(l.gate_up_type, E)));
    if (prefill::mmq::covers(l.down_type))
      pad = std::max<uint64_t>(pad, static_cast<uint64_t>(prefill::mmq::row_pad_bytes(l.down_type, F)));
  }
  return pad;
}

// The answer holds for the whole pack: one expert layer without a fitting tile, or more than 8
// experts used per token, makes it false. A pack without expert layers is false too.
bool GlmPack::has_prompt_moe() const {
  const int64_t E = geometry.embedding_length, F = geometry.expert_ff;
  if (geometry.expert_used_count > 8) return false;
  bool any = false;
  for (const GlmExpertLayer& l : expert_layout) {
    if (l.blob_bytes == 0) continue;
    any = true;
    if (!prefill::mmq::has_tile(l.gate_up_type, 2 * F) || !prefill::mmq::has_tile(l.down_type, E))
      return false;
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, l.gate_up_type, l.down_type, E, F, 0.0f, -1);
    // Gate and up are handled as one matrix of 2 * F rows, so up has to follow gate without a gap
    // and in the same type. With F = 512 and 1000-byte rows, up must start at byte 512000.
    if (layout.up_type != layout.gate_type || layout.up_offset != F * layout.gate_row_bytes) return false;
  }
  return any;
}

// The has_prompt_moe test comes first, so 0 means that path is unavailable. With a stride of 1008
// and a pad of 16 the sum is 24192 + 48 + 3564 = 27804 bytes.
uint64_t GlmPack::prompt_moe_bytes() const {
  if (!has_prompt_moe()) return 0;
  return 24 * expert_stride() + 3 * mmq_pad_bytes() + 3564;
}

}  // namespace trevik::models::glm5next
