/*
 * Turns a pack's metadata into an ErnieConfig and refuses packs whose shapes or byte ranges the
 * kernels and loaders can't take. read_pack drives it: it opens the pack, fills the
 * hyper-parameters through a key table, checks them, then resolves the tensor table, the expert
 * layout and the optional drafter. The order matters, because read_layout and read_dspark size and
 * index by values that the earlier checks have bounded. Failures travel as a false return with the
 * reason in `error`, and the config may then be partly filled.
 */
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "models/ernie55/config.h"
#include "pack/tensor_bytes.h"

namespace trevik::models::ernie55 {

namespace {

using pack::JsonValue;

// The one expert weight type accepted, both in experts.layout and in the drafter's metadata.
constexpr int32_t kMxfp4 = 39;

// Returns false in every case, so that a check can record its reason and leave in one statement.
bool fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// An absent member and one of another kind both give null, which is why the callers' messages name
// both causes.
const JsonValue* number_member(const JsonValue& object, const std::string& key) {
  const JsonValue* v = object.member(key);
  return v != nullptr && v->is_number() ? v : nullptr;
}

// A width the family's kernels take: a multiple of `step` from `step` to `most` (0: no top).
bool width_ok(int64_t value, int64_t step, int64_t most) {
  // The lower bound also shuts out zero and negative values, which would pass the remainder test.
  // With step 1,024 and top 8,192, 3,072 is accepted while 1,536 and 9,216 are not.
  return value >= step && value % step == 0 && (most == 0 || value <= most);
}

// One gguf_kv key and the field it fills.
struct Key {
  const char* name;
  // The kind decides which pointer type read_pack casts `field` back to, so it must match the
  // declared type of that config field. The compiler can't check this: an i32 kind on an int64_t
  // field would write half of it.
  enum Kind { i32, i64, f32, boolean, i32_list } kind;
  void* field;
};

// Reads one table member of "tensors" (main or drafter) into `out`, its offset made absolute
// with the section it lies in. The member "section" names another section than `home`.
bool read_tensor(const pack::PackFile& file, const std::string& name, const JsonValue& info,
                 const pack::PackSectionEntry& home, const std::string& context, const std::string& malformed,
                 PackTensor& out, std::string& error) {
  // Everything is read into locals first, so `out` stays untouched when a member is missing or a
  // range is wrong.
  int32_t type = 0;
  std::vector<int64_t> shape;
  uint64_t offset = 0, bytes = 0;
  if (!meta_i32(info, "type_id", type, context, error) || !meta_i64_list(info, "shape", shape, context, error) ||
      !meta_u64(info, "offset", offset, context, error) || !meta_u64(info, "bytes", bytes, context, error))
    return false;
  const pack::PackSectionEntry* section = &home;
  const JsonValue* section_name = info.member("section");
  if (section_name != nullptr) {
    // A section name that isn't a string is treated like an unknown section and refused, rather
    // than falling back to `home`.
    section = section_name->is_string() ? file.find_entry(section_name->text) : nullptr;
    if (section == nullptr) return fail(error, malformed + name);
  }
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. In a section of 1,000 bytes, offset 900 with 200 bytes fails because only 100
  // remain.
  if (type < 0 || bytes == 0 || offset > section->size || bytes > section->size - offset)
    return fail(error, malformed + name);
  out.name = name;
  out.type = static_cast<uint32_t>(type);
  out.shape.clear();
  for (int64_t d : shape) out.shape.push_back(static_cast<uint64_t>(d));
  // From here on the offset counts from the start of the pack file, so users of the tensor need
  // not know its section.
  out.offset = section->offset + offset;
  out.bytes = bytes;
  return true;
}

// Parses experts.layout, one line per layer with the layer, the gate/up type, the down type, the
// offset and the stride. Blank lines and lines starting with # are skipped, and a second line for
// the same layer replaces the first. It needs block_count, n_expert, the expert widths and
// experts_section to be set already.
bool read_layout(ErnieConfig& cfg, const std::string& path, std::string& error) {
  cfg.expert_layout.assign(static_cast<size_t>(cfg.block_count), ErnieExpertLayer{});
  std::vector<uint8_t> bytes;
  if (!cfg.pack.read_section("experts.layout", bytes, error)) return false;
  const std::string text(bytes.begin(), bytes.end());
  const uint64_t section = cfg.experts_section.size();
  const uint64_t one_expert = mxfp4_expert_bytes(cfg.expert_latent_length, cfg.expert_ff_length);
  size_t at = 0;
  // The comparison includes the end of the text so that a last line without a newline is still
  // read. After a closing newline this yields one extra empty line, which is skipped, and `at`
  // then passes the end and stops the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    long long layer = 0;
    int gate_up = 0, down = 0;
    unsigned long long offset = 0, stride = 0;
    // Unsigned fields refuse a leading minus: istream would wrap it.
    std::string offset_text, stride_text;
    if (!(in >> layer >> gate_up >> down >> offset_text >> stride_text) || offset_text[0] == '-' ||
        stride_text[0] == '-')
      return fail(error, path + ": malformed experts.layout line: " + line);
    {
      std::istringstream a(offset_text), b(stride_text);
      char rest = 0;
      // Reading one more character must fail, or the number had a tail: "4096x" parses as 4096 and
      // leaves the x, so the line is refused. A number too large for the field fails the
      // extraction itself.
      if (!(a >> offset) || (a >> rest) || !(b >> stride) || (b >> rest))
        return fail(error, path + ": malformed experts.layout line: " + line);
    }
    if (layer < 0 || layer >= cfg.block_count)
      return fail(error, path + ": experts.layout layer out of range: " + std::to_string(layer));
    if (gate_up != kMxfp4 || down != kMxfp4)
      return fail(error, path + ": ernie55 expects MXFP4 experts (type 39), got " + std::to_string(gate_up) + "/" +
                             std::to_string(down));
    // Computed in 128 bits because the product can pass 64: 512 experts at a stride of 2^55 make
    // 2^64, which would wrap to 0 and seem to fit. The last expert is counted with its full stride
    // too.
    const unsigned __int128 span =
        static_cast<unsigned __int128>(static_cast<uint64_t>(cfg.n_expert)) * stride + offset;
    if (span > section)
      return fail(error, path + ": experts.layout exceeds experts section at layer " + std::to_string(layer));
    // A stride below one expert's blob would let a read of the last experts pass the layer's bytes.
    if (stride < one_expert)
      return fail(error, path + ": experts.layout stride " + std::to_string(stride) + " at layer " +
                             std::to_string(layer) + " is below one MXFP4 expert (" + std::to_string(one_expert) +
                             " bytes)");
    // The offset is kept relative to the experts section, unlike the tensor offsets, which are
    // absolute in the file.
    cfg.expert_layout[static_cast<size_t>(layer)] = {true, kMxfp4, kMxfp4, offset, stride};
  }
  // Dense layers before first_k_dense_replace may be left out; each later layer must have had a
  // line, since its experts could not be located otherwise.
  for (int32_t l = cfg.first_k_dense_replace; l < cfg.block_count; ++l)
    if (!cfg.expert_layout[static_cast<size_t>(l)].present)
      return fail(error, path + ": experts.layout misses MoE layer " + std::to_string(l));
  return true;
}

// Reads the optional drafter. With neither the section nor the metadata it succeeds and leaves
// `present` false; with just one of them it fails. Called after the main geometry is checked,
// because it compares against block_count, n_expert and the expert widths.
bool read_dspark(ErnieConfig& cfg, const std::string& path, std::string& error) {
  cfg.dspark = ErnieDsparkMeta{};
  const pack::PackSectionEntry* section = cfg.pack.find_entry("dspark");
  const JsonValue* meta = cfg.pack.meta().member("dspark");
  // A meta.dspark that isn't an object counts as missing, so next to a dspark section it is
  // reported as an error.
  const bool has_meta = meta != nullptr && meta->is_object();
  if (section == nullptr && !has_meta) return true;
  if (section == nullptr || !has_meta) return fail(error, path + ": dspark section and meta.dspark must both be present");
  ErnieDsparkMeta& d = cfg.dspark;
  const std::string context = path + " (meta.dspark)";
  if (!meta_i32(*meta, "layers", d.layers, context, error) ||
      !meta_i32(*meta, "block_size", d.block_size, context, error) ||
      !meta_i32(*meta, "noise_token_id", d.noise_token_id, context, error) ||
      !meta_i32(*meta, "markov_rank", d.markov_rank, context, error) ||
      !meta_i32(*meta, "window", d.window, context, error) ||
      !meta_float(*meta, "rope_theta", d.rope_theta, context, error) ||
      !meta_i32_list(*meta, "target_layers", d.target_layers, context, error))
    return false;
  const JsonValue* tensors = meta->member("tensors");
  const JsonValue* experts = meta->member("experts");
  if (d.layers < 1 || d.block_size < 1 || d.window < 1 || d.markov_rank < 1 || d.target_layers.empty() ||
      tensors == nullptr || !tensors->is_object() || experts == nullptr || !experts->is_object())
    return fail(error, path + ": malformed meta.dspark");
  // Target layers are layer numbers of the main model, so they are bounded by its block_count and
  // not by the drafter's own layer count.
  for (int32_t t : d.target_layers)
    if (t < 0 || t >= cfg.block_count) return fail(error, path + ": meta.dspark target_layer out of range");
  for (const auto& [name, info] : tensors->members) {
    if (!info.is_object()) continue;
    PackTensor t;
    // Drafter tensors lie in the dspark section unless an entry names another one, so that section
    // is passed as their home.
    if (!read_tensor(cfg.pack, name, info, *section, context + " tensor " + name, path + ": malformed dspark tensor ",
                     t, error))
      return false;
    pack::tensor_map_emplace(d.tensors, name, std::move(t));
  }
  const std::string ex = path + " (meta.dspark.experts)";
  uint64_t offset = 0;
  int32_t gu_type = 0, d_type = 0;
  if (!meta_u64(*experts, "offset", offset, ex, error) || !meta_u64(*experts, "bytes", d.experts_bytes, ex, error) ||
      !meta_i32(*experts, "n_expert", d.n_expert, ex, error) ||
      !meta_u64(*experts, "blob_bytes", d.blob_bytes, ex, error) ||
      !meta_u64(*experts, "stage_stride", d.stage_stride, ex, error) ||
      !meta_i32(*experts, "gu_type", gu_type, ex, error) || !meta_i32(*experts, "d_type", d_type, ex, error))
    return false;
  using u128 = unsigned __int128;
  // The drafter's experts are measured with the main model's latent and feed-forward widths, as
  // they share the same shape.
  const uint64_t one_expert = mxfp4_expert_bytes(cfg.expert_latent_length, cfg.expert_ff_length);
  // A blob below one expert would let the drafter's reads pass its blobs.
  const bool ok = gu_type == kMxfp4 && d_type == kMxfp4 && d.n_expert == cfg.n_expert && d.blob_bytes > 0 &&
                  d.blob_bytes >= one_expert &&
                  static_cast<u128>(d.stage_stride) == static_cast<u128>(static_cast<uint64_t>(d.n_expert)) * d.blob_bytes &&
                  static_cast<u128>(d.experts_bytes) == static_cast<u128>(d.stage_stride) * static_cast<uint64_t>(d.layers) &&
                  static_cast<u128>(offset) + d.experts_bytes <= section->size;
  // The sizes must agree exactly, with no padding between stages. 512 experts of 4,000,000 bytes
  // need a stage_stride of 2,048,000,000, and 3 layers need experts_bytes of 6,144,000,000. The
  // products are 128-bit, so oversized metadata can't wrap into a match.
  if (!ok) return fail(error, path + ": malformed meta.dspark.experts");
  d.experts_offset = section->offset + offset;
  // Set last, so a drafter that failed any check above is never seen as present by wants_drafter.
  d.present = true;
  return true;
}

}  // namespace

// Bytes of one expert's three matrices: gate and up with `ff` rows of `latent` values, and down
// with `latent` rows of `ff` values. Each row is rounded up to whole blocks. With 32 values in 17
// bytes, latent 1,024 and ff 2,048 give 2 x 2,048 x 32 x 17 + 1,024 x 64 x 17 = 3,342,336. A width
// below 1 or a type without a block size gives 0.
uint64_t mxfp4_expert_bytes(int64_t latent, int64_t ff) {
  const pack::TypeBlock b = pack::type_block(kMxfp4);
  if (latent < 1 || ff < 1 || b.values == 0) return 0;
  const uint64_t l = static_cast<uint64_t>(latent), f = static_cast<uint64_t>(ff);
  return 2 * f * ((l + b.values - 1) / b.values) * b.bytes + l * ((f + b.values - 1) / b.values) * b.bytes;
}

// Numbers are accepted as well as JSON booleans, with 0 as false and anything else as true. `out`
// keeps its old value on failure.
bool meta_bool(const JsonValue& object, const std::string& key, bool& out, const std::string& context,
               std::string& error) {
  const JsonValue* v = object.member(key);
  if (v != nullptr && v->kind == JsonValue::Bool) {
    out = v->boolean != 0;
    return true;
  }
  if (v != nullptr && v->is_number()) {
    out = v->as_double() != 0.0;
    return true;
  }
  return fail(error, context + ": missing or non-boolean meta key " + key);
}

bool meta_float(const JsonValue& object, const std::string& key, float& out, const std::string& context,
                std::string& error) {
  const JsonValue* v = number_member(object, key);
  if (v == nullptr) return fail(error, context + ": missing or non-numeric meta key " + key);
  out = static_cast<float>(v->as_double());
  return true;
}

// The value passes through a double, so a fraction is cut toward zero: 3.7 becomes 3.
bool meta_i64(const JsonValue& object, const std::string& key, int64_t& out, const std::string& context,
              std::string& error) {
  const JsonValue* v = number_member(object, key);
  if (v == nullptr) return fail(error, context + ": missing or non-numeric meta key " + key);
  out = static_cast<int64_t>(v->as_double());
  return true;
}

bool meta_i32(const JsonValue& object, const std::string& key, int32_t& out, const std::string& context,
              std::string& error) {
  const JsonValue* v = number_member(object, key);
  if (v == nullptr) return fail(error, context + ": missing or non-numeric meta key " + key);
  out = static_cast<int32_t>(v->as_double());
  return true;
}

// Stricter than the signed readers: the integer magnitude is taken directly, without a double in
// between, so large file offsets keep all their bits. Fractions and negative numbers are refused.
bool meta_u64(const JsonValue& object, const std::string& key, uint64_t& out, const std::string& context,
              std::string& error) {
  const JsonValue* v = object.member(key);
  if (v == nullptr || !v->is_int() || v->negative != 0)
    return fail(error, context + ": missing or non-numeric meta key " + key);
  out = v->magnitude;
  return true;
}

// The list is cleared first and filled as it is checked, so after a failure it holds the elements
// before the bad one. An empty array is accepted here, and callers that need entries test for that
// themselves.
bool meta_i32_list(const JsonValue& object, const std::string& key, std::vector<int32_t>& out,
                   const std::string& context, std::string& error) {
  out.clear();
  const JsonValue* v = object.member(key);
  if (v == nullptr || !v->is_array()) return fail(error, context + ": missing or non-array meta key " + key);
  for (const JsonValue& e : v->elements) {
    if (!e.is_number()) return fail(error, context + ": non-numeric element in meta key " + key);
    out.push_back(static_cast<int32_t>(e.as_double()));
  }
  return true;
}

// Elements are taken as integers and not through a double as in meta_i32_list.
bool meta_i64_list(const JsonValue& object, const std::string& key, std::vector<int64_t>& out,
                   const std::string& context, std::string& error) {
  out.clear();
  const JsonValue* v = object.member(key);
  if (v == nullptr || !v->is_array()) return fail(error, context + ": missing or non-array meta key " + key);
  for (const JsonValue& e : v->elements) {
    if (!e.is_number()) return fail(error, context + ": non-numeric element in meta key " + key);
    out.push_back(e.as_int());
  }
  return true;
}

// For parameters that the kernels have built in: a different value is an error and not a setting,
// and the message gives both numbers.
bool check_equal(int value, int required, const char* name, const std::string& path, std::string& error) {
  if (value == required) return true;
  return fail(error, path + ": unsupported " + name + "=" + std::to_string(value) + " (kernels require " +
                         std::to_string(required) + ")");
}

// Fills `cfg` from the pack at `path`. The architecture is checked before any key is read, so a
// pack of another family gets a clear message instead of a missing-key error.
bool read_pack(const std::string& path, ErnieConfig& cfg, std::string& error) {
  if (!cfg.pack.open(path, error) || !cfg.pack.load_meta(error)) return false;
  const JsonValue& meta = cfg.pack.meta();
  const JsonValue* arch = meta.member("arch");
  if (arch == nullptr || !arch->is_string() || arch->text != "ernie55") return fail(error, path + ": not an ernie55 pack");
  const JsonValue* kv = meta.member("gguf_kv");
  const JsonValue* tensors = meta.member("tensors");
  if (kv == nullptr || !kv->is_object() || tensors == nullptr || !tensors->is_object())
    return fail(error, path + ": meta has no gguf_kv / tensors");

  // Each entry pairs a key, without its "ernie55." prefix, with the address of its field in `cfg`.
  // All of them are required, since the loop below stops at the first one missing or of the wrong
  // kind. A new parameter needs one line here and a kind that fits its field.
  const Key keys[] = {
      {"block_count", Key::i32, &cfg.block_count},
      {"first_k_dense_replace", Key::i32, &cfg.first_k_dense_replace},
      {"embedding_length", Key::i32, &cfg.n_embd},
      {"feed_forward_length", Key::i32, &cfg.n_ff},
      {"context_length", Key::i64, &cfg.n_ctx_train},
      {"attention.layer_norm_rms_epsilon", Key::f32, &cfg.rms_eps},
      {"attention.sliding_window", Key::i32, &cfg.sliding_window},
      {"attention.compress_ratios", Key::i32_list, &cfg.compress_ratios},
      {"attention.head_count", Key::i32, &cfg.n_head},
      {"attention.head_count_kv", Key::i32, &cfg.n_head_kv},
      {"attention.key_length", Key::i32, &cfg.key_length},
      {"attention.value_length", Key::i32, &cfg.value_length},
      {"attention.q_lora_rank", Key::i32, &cfg.q_lora_rank},
      {"attention.kv_lora_rank", Key::i32, &cfg.kv_lora_rank},
      {"attention.output_group_count", Key::i32, &cfg.output_group_count},
      {"attention.output_lora_rank", Key::i32, &cfg.output_lora_rank},
      {"rope.dimension_count", Key::i32, &cfg.rope_dim},
      {"rope.freq_base", Key::f32, &cfg.rope_freq_base},
      {"attention.compress_rope_freq_base", Key::f32, &cfg.compress_rope_freq_base},
      {"rope.scaling.factor", Key::f32, &cfg.rope_scaling_factor},
      {"rope.scaling.original_context_length", Key::i32, &cfg.rope_orig_ctx},
      {"rope.scaling.beta_fast", Key::f32, &cfg.rope_beta_fast},
      {"rope.scaling.beta_slow", Key::f32, &cfg.rope_beta_slow},
      {"mla.head_count", Key::i32, &cfg.mla_n_head},
      {"mla.q_lora_rank", Key::i32, &cfg.mla_q_lora_rank},
      {"mla.kv_lora_rank", Key::i32, &cfg.mla_kv_lora_rank},
      {"mla.qk_nope_head_dim", Key::i32, &cfg.mla_qk_nope_dim},
      {"mla.qk_rope_head_dim", Key::i32, &cfg.mla_qk_rope_dim},
      {"mla.v_head_dim", Key::i32, &cfg.mla_v_head_dim},
      {"attention.indexer.head_count", Key::i32, &cfg.indexer_n_head},
      {"attention.indexer.key_length", Key::i32, &cfg.indexer_key_length},
      {"attention.indexer.top_k", Key::i32, &cfg.indexer_top_k},
      {"expert_count", Key::i32, &cfg.n_expert},
      {"expert_used_count", Key::i32, &cfg.n_expert_used},
      {"expert_shared_count", Key::i32, &cfg.n_expert_shared},
      {"expert_feed_forward_length", Key::i32, &cfg.expert_ff_length},
      {"expert_latent_length", Key::i32, &cfg.expert_latent_length},
      {"expert_weights_norm", Key::boolean, &cfg.expert_weights_norm},
      {"expert_gate_softcap", Key::f32, &cfg.expert_gate_softcap},
      {"expert_up_softcap", Key::f32, &cfg.expert_up_softcap},
      {"hyper_connection.count", Key::i32, &cfg.hc_count},
      {"hyper_connection.sinkhorn_iterations", Key::i32, &cfg.hc_sinkhorn_iterations},
      {"hyper_connection.epsilon", Key::f32, &cfg.hc_eps},
      {"has_flashindexer", Key::boolean, &cfg.has_flashindexer},
  };
  for (const Key& k : keys) {
    const std::string key = std::string("ernie55.") + k.name;
    bool ok = true;
    switch (k.kind) {
      case Key::i32: ok = meta_i32(*kv, key, *static_cast<int32_t*>(k.field), path, error); break;
      case Key::i64: ok = meta_i64(*kv, key, *static_cast<int64_t*>(k.field), path, error); break;
      case Key::f32: ok = meta_float(*kv, key, *static_cast<float*>(k.field), path, error); break;
      case Key::boolean: ok = meta_bool(*kv, key, *static_cast<bool*>(k.field), path, error); break;
      case Key::i32_list:
        ok = meta_i32_list(*kv, key, *static_cast<std::vector<int32_t>*>(k.field), path, error);
        break;
    }
    if (!ok) return false;
  }
  const JsonValue* tokens = kv->member("tokenizer.ggml.tokens");
  // The vocabulary size is the length of the token list. An absent or empty list gives 0, and then
  // ernie55.vocab_size must be there instead.
  cfg.n_vocab = tokens != nullptr && tokens->is_array() ? static_cast<int32_t>(tokens->element_count) : 0;
  if (cfg.n_vocab < 1 && !meta_i32(*kv, "ernie55.vocab_size", cfg.n_vocab, path, error)) return false;

  // Ranges, and the widths the kernels take: model width, query ranks and expert latent in
  // multiples of 1,024 up to 8,192, the output rank and both feed-forward widths in multiples
  // of 32; the expert kernels and the GLU divide by a positive gate softcap only.
  bool geometry = cfg.block_count >= 1 && static_cast<size_t>(cfg.block_count) == cfg.compress_ratios.size() &&
                  cfg.first_k_dense_replace >= 0 && cfg.first_k_dense_replace <= cfg.block_count &&
                  cfg.n_embd >= 1 && cfg.n_ff >= 1 && cfg.n_vocab >= 1 && cfg.n_ctx_train >= 1 &&
                  cfg.sliding_window >= 1 && cfg.output_group_count >= 1 && cfg.n_head >= 1 &&
                  cfg.n_head % cfg.output_group_count == 0 && cfg.mla_n_head >= 1 && cfg.indexer_n_head >= 1 &&
                  cfg.indexer_n_head <= 64 && cfg.indexer_top_k >= 1 && cfg.n_expert >= cfg.n_expert_used &&
                  cfg.n_expert_used >= 1 && cfg.n_expert_used <= 32 && cfg.expert_ff_length >= 1 &&
                  cfg.expert_latent_length >= 1 && cfg.hc_sinkhorn_iterations >= 1;
  // The && keeps a failure found above, and the widths are then not looked at. In that first chain
  // output_group_count is tested before n_head is divided by it, so a zero count fails instead of
  // dividing by zero.
  geometry = geometry && width_ok(cfg.n_embd, 1024, 8192) && width_ok(cfg.q_lora_rank, 1024, 8192) &&
             width_ok(cfg.mla_q_lora_rank, 1024, 8192) && width_ok(cfg.expert_latent_length, 1024, 8192) &&
             width_ok(cfg.output_lora_rank, 32, 0) && width_ok(cfg.n_ff, 32, 0) &&
             width_ok(cfg.expert_ff_length, 32, 0) && cfg.expert_gate_softcap > 0.0f;
  if (!geometry) return fail(error, path + ": incomplete or unsupported ernie55 geometry");
  // Stops at the first mismatch, so `error` names a single parameter even when several differ.
  if (!check_equal(cfg.hc_count, 4, "hyper_connection.count", path, error) ||
      !check_equal(cfg.key_length, 512, "attention.key_length", path, error) ||
      !check_equal(cfg.value_length, 512, "attention.value_length", path, error) ||
      !check_equal(cfg.n_head_kv, 1, "attention.head_count_kv", path, error) ||
      !check_equal(cfg.kv_lora_rank, 512, "attention.kv_lora_rank", path, error) ||
      !check_equal(cfg.rope_dim, 64, "rope.dimension_count", path, error) ||
      !check_equal(cfg.mla_kv_lora_rank, 512, "mla.kv_lora_rank", path, error) ||
      !check_equal(cfg.mla_qk_nope_dim, 192, "mla.qk_nope_head_dim", path, error) ||
      !check_equal(cfg.mla_qk_rope_dim, 64, "mla.qk_rope_head_dim", path, error) ||
      !check_equal(cfg.mla_v_head_dim, 256, "mla.v_head_dim", path, error) ||
      !check_equal(cfg.indexer_key_length, 128, "attention.indexer.key_length", path, error) ||
      !check_equal(cfg.n_expert, 512, "expert_count", path, error))
    return false;
  // All compressed layers must share one ratio, while entries of 0 or below mark MLA layers and
  // are passed over. {0, 0, 128, 128} is accepted and {0, 4, 128} is refused; a list without
  // compressed layers leaves `ratio` at 0 and passes.
  int32_t ratio = 0;
  for (int32_t r : cfg.compress_ratios) {
    if (r <= 0) continue;
    if (ratio == 0) ratio = r;
    if (r != ratio)
      return fail(error, path + ": non-uniform HCA compress_ratios (" + std::to_string(r) + " vs " +
                             std::to_string(ratio) + ")");
  }

  const pack::PackSectionEntry* gguf = cfg.pack.find_entry("gguf");
  if (gguf == nullptr || cfg.pack.find_entry("experts") == nullptr)
    return fail(error, path + ": pack misses gguf / experts");
  // Must come before read_layout, which bounds each layer's expert range by the size of this
  // section.
  cfg.experts_section = cfg.pack.section("experts");
  cfg.tensors.clear();
  for (const auto& [name, info] : tensors->members) {
    // Members that aren't objects are passed over without an error, here as in the drafter's
    // table.
    if (!info.is_object()) continue;
    PackTensor t;
    if (!read_tensor(cfg.pack, name, info, *gguf, path + " tensor " + name, path + ": malformed tensor entry ", t,
                     error))
      return false;
    pack::tensor_map_emplace(cfg.tensors, name, std::move(t));
  }
  // Runs after the geometry checks because it allocates by block_count and multiplies by n_expert,
  // which are known to be positive by now.
  if (!read_layout(cfg, path, error)) return false;
  return read_dspark(cfg, path, error);
}

}  // namespace trevik::models::ernie55
