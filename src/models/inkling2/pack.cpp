/*
 * Turns the metadata of a pack into an InklingGeometry and refuses a pack whose numbers the engine
 * cannot run. InklingPack::read drives everything in a fixed order: hyper-parameters, geometry
 * checks, visits, drafter settings, tensor directory, then the expert layout and the bounds of its
 * blobs. The order carries preconditions, since later steps divide by, index with or size vectors
 * from values that earlier steps have proved positive. The single-field readers put a fallback in
 * place of a missing key and report nothing, so refusal is left to the checks that follow them.
 * The first failure ends the read with a message in `error`.
 */
#include "models/inkling2/pack.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kernels/experts/native_expert_layout.h"

namespace trevik::models::inkling2 {

namespace {

using pack::JsonValue;

// Appended straight to the path, hence the leading colon. It spells out the constants that
// geometry_runs compares against, so the two have to change together.
const char* const kLayoutText =
    ": an Rizuvov 2 layout this engine does not run (width 2304, 24 query and 8 key/value heads of 128, relative "
    "states of 16 over 1,024 positions, the window 1,024, convolutions of 4, a loop on block boundaries)";

// The number under a key, or null when the key is absent or not a number.
const JsonValue* number_at(const JsonValue& kv, const std::string& name) {
  const JsonValue* v = InklingPack::key(kv, name);
  return v != nullptr && v->is_number() ? v : nullptr;
}

// An integer field: the double truncated toward zero; outside 32 bits, INT32_MIN.
void read_int(const JsonValue& kv, const std::string& name, int32_t& out, int32_t fallback) {
  const JsonValue* v = number_at(kv, name);
  if (v == nullptr) {
    out = fallback;
    return;
  }
  const double d = std::trunc(v->as_double());
  // The range test comes before the cast because converting an out-of-range double to int32_t is
  // undefined. NaN fails both comparisons and also becomes INT32_MIN. So 3.9 gives 3, while
  // 3000000000 gives INT32_MIN, which the positivity checks on required counts then refuse.
  out = d >= -2147483648.0 && d <= 2147483647.0 ? static_cast<int32_t>(d) : std::numeric_limits<int32_t>::min();
}

// An integer token is taken as it is and does not pass through a double, which holds whole numbers
// exactly only up to 2^53. An absent key gives 0; there is no fallback parameter.
void read_int64(const JsonValue& kv, const std::string& name, int64_t& out) {
  const JsonValue* v = number_at(kv, name);
  if (v == nullptr) {
    out = 0;
    return;
  }
  if (v->is_int()) {
    out = v->as_int();
    return;
  }
  const double d = std::trunc(v->as_double());
  // The upper bound is strict because 2^63 is an exact double but one more than INT64_MAX.
  out = d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d)
                                                                   : std::numeric_limits<int64_t>::min();
}

// The fallback replaces only an absent or non-numeric value. A stored 0 is kept as 0.
void read_float(const JsonValue& kv, const std::string& name, float& out, float fallback) {
  const JsonValue* v = number_at(kv, name);
  out = v != nullptr ? static_cast<float>(v->as_double()) : fallback;
}

std::vector<bool> read_bools(const JsonValue& kv, const std::string& name) {
  return pack::json_bool_array(InklingPack::key(kv, name));
}

// Each element follows the rule of read_int, so a value out of range becomes INT32_MIN in its own
// position and the later elements do not shift.
std::vector<int32_t> read_ints(const JsonValue& kv, const std::string& name) {
  std::vector<int32_t> out;
  for (double d : pack::json_number_array(InklingPack::key(kv, name))) {
    const double t = std::trunc(d);
    out.push_back(t >= -2147483648.0 && t <= 2147483647.0 ? static_cast<int32_t>(t)
                                                          : std::numeric_limits<int32_t>::min());
  }
  return out;
}

// Fills the fields without judging them. A missing required count becomes 0 so that the checks in
// InklingPack::read and geometry_runs refuse the pack, while a missing loop.count means a single
// pass and a missing image token is -1.
void read_hyper(const JsonValue& kv, InklingGeometry& g) {
  read_int(kv, "block_count", g.block_count, 0);
  read_int(kv, "embedding_length", g.width, 0);
  g.n_vocab = 0;
  // The vocabulary size is the length of the token list, capped so that the cast to int32_t cannot
  // wrap. With no list the 0 set above stays, and InklingPack::read refuses it.
  if (const JsonValue* tokens = kv.member("tokenizer.ggml.tokens"))
    g.n_vocab = static_cast<int32_t>(std::min<uint64_t>(tokens->element_count, INT32_MAX));
  read_int(kv, "attention.head_count", g.head_count, 0);
  read_int(kv, "attention.head_count_kv", g.head_count_kv, 0);
  read_int(kv, "attention.key_length", g.key_length, 0);
  read_int(kv, "attention.sliding_window", g.sliding_window, 0);
  read_int(kv, "attention.relative_length", g.relative_length, 0);
  read_int(kv, "attention.relative_extent", g.relative_extent, 0);
  read_int(kv, "shortconv.l_cache", g.conv_cache, 0);
  read_int(kv, "attn_res.block_size", g.block_size, 0);
  // Absent, the attention constants take the trained model's values: a clip of 0 would zero
  // the keys and a floor of 0 make the temperature NaN.
  read_float(kv, "attention.qk_clip", g.qk_clip, 22.627417f);
  read_float(kv, "attention.relative_clip", g.relative_clip, 8.0f);
  read_float(kv, "attention.log_scale_floor", g.log_scale_floor, 8192.0f);
  read_float(kv, "attention.log_scale_alpha", g.log_scale_alpha, 0.1f);
  read_float(kv, "attention.layer_norm_rms_epsilon", g.rms_eps, 1e-6f);
  read_int(kv, "expert_count", g.expert_count, 0);
  read_int(kv, "expert_used_count", g.expert_used, 0);
  read_int(kv, "expert_feed_forward_length", g.expert_ff, 0);
  read_float(kv, "expert_weights_scale", g.expert_weights_scale, 1.0f);
  read_float(kv, "expert_gate_softcap", g.gate_softcap, 0.0f);
  read_float(kv, "expert_up_softcap", g.up_softcap, 0.0f);
  read_float(kv, "final_logit_softcapping", g.logit_softcap, 0.0f);
  read_int(kv, "loop.start", g.loop_start, 0);
  read_int(kv, "loop.end", g.loop_end, 0);
  read_int(kv, "loop.count", g.loop_count, 1);
  read_int(kv, "loop.gate_rank", g.loop_gate_rank, 0);
  read_int(kv, "image_token_id", g.image_token, -1);
  read_int64(kv, "context_length", g.context_length);
  g.window_pattern = read_bools(kv, "attention.sliding_window_pattern");
}

// A drafter counts as present when its block_count is a number, whatever its value. Its other
// fields are read only then; otherwise they keep what the struct already held. The two drafters
// are tested independently, so a pack may carry both, one or neither.
void read_drafters(const JsonValue& kv, InklingGeometry& g) {
  g.has_dspark = number_at(kv, "dspark.block_count") != nullptr;
  if (g.has_dspark) {
    read_int(kv, "dspark.block_count", g.dspark_block_count, 0);
    read_int(kv, "dspark.block_size", g.dspark_block_size, 0);
    read_int(kv, "dspark.attention.head_count", g.dspark_head_count, 0);
    read_int(kv, "dspark.attention.head_count_kv", g.dspark_head_count_kv, 0);
    read_int(kv, "dspark.attention.key_length", g.dspark_key_length, 0);
    read_int(kv, "dspark.feed_forward_length", g.dspark_ff, 0);
    read_int(kv, "dspark.sliding_window", g.dspark_sliding_window, 0);
    read_int(kv, "dspark.markov_rank", g.dspark_markov_rank, 0);
    read_float(kv, "dspark.rope.freq_base", g.dspark_rope_base, 1000000.0f);
    read_float(kv, "dspark.attention.layer_norm_rms_epsilon", g.dspark_rms_eps, 1e-6f);
    g.dspark_targets = read_ints(kv, "dspark.target_layers");
    g.dspark_window_pattern = read_bools(kv, "dspark.sliding_window_pattern");
  }
  g.has_dflash2 = number_at(kv, "dflash2.block_count") != nullptr;
  if (g.has_dflash2) {
    read_int(kv, "dflash2.block_count", g.dflash2_block_count, 0);
    read_int(kv, "dflash2.block_size", g.dflash2_block_size, 0);
    read_int(kv, "dflash2.mask_token_id", g.dflash2_mask_token, 0);
    read_int(kv, "dflash2.attention.head_count", g.dflash2_head_count, 0);
    read_int(kv, "dflash2.attention.head_count_kv", g.dflash2_head_count_kv, 0);
    read_int(kv, "dflash2.attention.key_length", g.dflash2_key_length, 0);
    read_int(kv, "dflash2.feed_forward_length", g.dflash2_ff, 0);
    read_int(kv, "dflash2.sliding_window", g.dflash2_sliding_window, 0);
    read_int(kv, "dflash2.conv_kernel", g.dflash2_conv_kernel, 0);
    read_int(kv, "dflash2.conv_group", g.dflash2_conv_group, 0);
    read_int(kv, "dflash2.selector_rank", g.dflash2_selector_rank, 0);
    read_int(kv, "dflash2.selector_top_k", g.dflash2_selector_top_k, 0);
    read_float(kv, "dflash2.logit_softcap", g.dflash2_logit_softcap, 30.0f);
    read_float(kv, "dflash2.rope.freq_base", g.dflash2_rope_base, 10000.0f);
    read_float(kv, "dflash2.attention.layer_norm_rms_epsilon", g.dflash2_rms_eps, 1e-6f);
    g.dflash2_targets = read_ints(kv, "dflash2.target_layers");
  }
}

bool geometry_runs(const InklingGeometry& g) {
  // Needs a block_size above zero: this line runs before the chain below can short-circuit, and a
  // remainder by zero is undefined. With blocks of 4, a loop from 8 to 20 qualifies and one from 8
  // to 18 does not.
  const bool multiples = g.loop_start % g.block_size == 0 && g.loop_end % g.block_size == 0;
  // The first group has to match exactly, the rest are ranges. At least one layer precedes the
  // loop, while loop_end may equal block_count, which leaves no layers after it. Expert counts up
  // to 512 pass here; the lower kMaxExperts limit is applied by the caller with its own message.
  return g.width == 2304 && g.head_count == 24 && g.head_count_kv == 8 && g.key_length == 128 &&
         g.relative_length == 16 && g.relative_extent == 1024 && g.sliding_window == 1024 && g.conv_cache == 4 &&
         g.expert_count >= 1 && g.expert_count <= 512 && g.expert_count % 32 == 0 && g.expert_used >= 1 &&
         g.expert_used <= 16 && g.expert_used <= g.expert_count && g.expert_ff > 0 && g.loop_start > 0 &&
         g.loop_start < g.loop_end && g.loop_end <= g.block_count && multiples && g.loop_count >= 1 &&
         g.loop_gate_rank >= 1;
}

// Anything that is not a positive number representable in 64 bits reads as 0: null, a string, a
// negative, NaN, or 2^64 and above. Fractions are cut, so 12.7 gives 12.
uint64_t unsigned_of(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_int()) return v->negative ? 0 : v->magnitude;
  const double d = v->as_double();
  return d > 0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
}

// Fills `out` one tensor at a time and stops at the first bad entry, so after a failure the map
// holds the tensors accepted before it.
bool read_tensors(const pack::PackFile& file, const JsonValue& tensors, pack::TensorMap& out, std::string& error) {
  const std::string& path = file.path();
  for (const auto& [name, value] : tensors.members) {
    if (!value.is_object()) {
      error = path + ": tensor " + name + " is not an object";
      return false;
    }
    pack::TensorInfo t;
    t.name = name;
    // The step through int32_t gives a negative id a defined result, since converting a negative
    // double directly to an unsigned type is undefined. An id of -1 becomes 4294967295, and a
    // missing one becomes 0.
    t.type = static_cast<uint32_t>(static_cast<int32_t>(pack::json_number(value.member("type_id"), 0)));
    if (const JsonValue* shape = value.member("shape"); shape != nullptr && shape->is_array()) {
      for (const JsonValue& d : shape->elements) t.shape.push_back(static_cast<uint64_t>(d.as_int()));
    }
    t.bytes = unsigned_of(value.member("bytes"));
    const JsonValue* section_name = value.member("section");
    // A tensor that names no section belongs to "gguf". The name is still looked up, so a pack
    // without that section is refused below.
    const std::string section = section_name != nullptr && section_name->is_string() ? section_name->text : "gguf";
    const pack::PackSectionEntry* entry = file.find_entry(section);
    if (entry == nullptr) {
      error = path + ": tensor " + name + " names a missing section " + section;
      return false;
    }
    const JsonValue* offset = value.member("offset");
    if (offset == nullptr || !offset->is_int() || offset->negative) {
      error = path + ": tensor " + name + " has no valid offset";
      return false;
    }
    // A tensor must lie inside its section: the loader would otherwise read the sections after it.
    if (offset->magnitude > entry->size || t.bytes > entry->size - offset->magnitude) {
      // The condition subtracts where a sum of offset and size could wrap past 2^64, and its first
      // half keeps the subtraction from going below zero. In a section of 1000 bytes, offset 900
      // with 100 bytes fits and with 101 bytes does not.
      error = path + ": tensor " + name + " runs past the end of section " + section;
      return false;
    }
    // The directory's offset counts from the start of the section; the stored one also includes
    // the section's own offset. Offset 256 in a section at 4096 is stored as 4352.
    t.offset = offset->magnitude + entry->offset;
    out[name] = std::move(t);
  }
  return true;
}

// Whitespace-separated decimal numbers read one after another; `ok` falls at the first that
// is missing, out of range or (for an unsigned one) signed negative.
struct NumberReader {
  // Cursor into a null-terminated string that the reader does not own, so the string must outlive
  // it.
  const char* p;
  // Once false it stays false, and each later read returns 0. A caller can therefore read a whole
  // row and test it once at the end.
  bool ok = true;

  const char* start() {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    return p;
  }
  int64_t signed_number() {
    const char* at = start();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise fail a good number.
    errno = 0;
    const long long v = std::strtoll(at, &end, 10);
    if (end == at || errno == ERANGE) ok = false;
    p = end;
    return ok ? v : 0;
  }
  uint64_t unsigned_number() {
    const char* at = start();
    // strtoull accepts a minus sign and wraps the value, turning "-1" into 2^64 - 1. The sign is
    // therefore tested first, which is why start() has to skip the blanks beforehand.
    if (*at == '-') ok = false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(at, &end, 10);
    if (end == at || errno == ERANGE) ok = false;
    p = end;
    return ok ? v : 0;
  }
};

// Each row reads: layer, gate/up type, down type, offset, bytes of one expert. The row "3 8 8
// 1048576 65536" puts layer 3's first blob at 1048576 and the next one 65536 bytes further. Rows
// may come in any order, but each layer must appear exactly once. Needs a positive block_count,
// which sizes both vectors.
bool read_layout(const std::string& text, InklingGeometry& g, std::string& error) {
  g.expert_layout.assign(static_cast<size_t>(g.block_count), ExpertLayoutRow{});
  std::vector<bool> seen(static_cast<size_t>(g.block_count), false);
  size_t start = 0;
  // When start equals the text's size, one last empty line is read and skipped, and start then
  // moves past the end. This covers a text with a final newline, one without, and an empty text.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    NumberReader r{line.c_str()};
    // Declarators of one declaration are initialised from left to right, so the reads follow the
    // columns. As arguments of a single call their order would not be guaranteed.
    const int64_t layer = r.signed_number(), gate = r.signed_number(), down = r.signed_number();
    const uint64_t offset = r.unsigned_number(), bytes = r.unsigned_number();
    const bool read = r.ok;
    // The range tests must stand before seen[layer], which they keep within bounds. A repeated
    // layer is refused rather than overwriting the earlier row.
    if (!read || layer < 0 || layer >= g.block_count || seen[static_cast<size_t>(layer)] || bytes == 0) {
      error = "experts.layout: bad line '" + line + "'";
      return false;
    }
    seen[static_cast<size_t>(layer)] = true;
    ExpertLayoutRow& row = g.expert_layout[static_cast<size_t>(layer)];
    row.gate_up_type = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(gate)));
    row.down_type = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(down)));
    row.offset = offset;
    row.blob_bytes = bytes;
  }
  // A layer without a row would keep the default one, with no bytes and offset 0, so it is refused
  // here by number.
  for (int32_t l = 0; l < g.block_count; ++l) {
    if (!seen[static_cast<size_t>(l)]) {
      error = "experts.layout lists no experts for layer " + std::to_string(l);
      return false;
    }
  }
  return true;
}

// Every layer's blobs lie inside the "experts" section and hold at least their types' layout.
bool check_blobs(const InklingGeometry& g, std::string& error) {
  const uint64_t section = g.experts_section.size();
  const uint64_t experts = static_cast<uint64_t>(g.expert_count);
  for (int32_t l = 0; l < g.block_count; ++l) {
    const ExpertLayoutRow& row = g.expert_layout[static_cast<size_t>(l)];
    const std::string layer = "experts.layout: layer " + std::to_string(l);
    kernels::NativeExpertLayout native;
    // Computes the size one blob needs for this pair of types. Only a smaller blob is refused:
    // blob_bytes is a stride, so it may exceed that size.
    kernels::native_expert_layout(native, row.gate_up_type, row.down_type, g.width, g.expert_ff, 0.0f);
    if (row.blob_bytes < static_cast<uint64_t>(native.blob_bytes)) {
      error = layer + ": blobs of " + std::to_string(row.blob_bytes) + " bytes are smaller than the " +
              std::to_string(native.blob_bytes) + " of gate/up type " + std::to_string(row.gate_up_type) +
              ", down type " + std::to_string(row.down_type);
      return false;
    }
    // Each test makes the next one valid: the first rules out overflow in the product, the second
    // keeps section - offset from wrapping. With 128 experts of 1 MiB at offset 64 MiB, the
    // section must hold at least 192 MiB. The division relies on geometry_runs having required at
    // least one expert.
    if (row.blob_bytes > UINT64_MAX / experts || row.offset > section ||
        row.blob_bytes * experts > section - row.offset) {
      error = layer + ": its " + std::to_string(experts) + " blobs run past the experts section";
      return false;
    }
  }
  return true;
}

}  // namespace

const JsonValue* InklingPack::key(const JsonValue& gguf_kv, const std::string& name) {
  return gguf_kv.member("inkling2." + name);
}

std::vector<Visit> make_visits(int32_t block_count, int32_t loop_start, int32_t loop_end, int32_t loop_count) {
  std::vector<Visit> v;
  for (int32_t l = 0; l < loop_start; ++l) v.push_back({l, 0, l});
  for (int32_t j = 0; j < loop_count; ++j) {
    for (int32_t l = loop_start; l < loop_end; ++l) {
      // The first pass uses the layer's own index and each repeat gets a fresh range above
      // block_count. With 8 layers, a loop from 2 to 5 and 3 passes, layers 2, 3, 4 use caches 2,
      // 3, 4, then 8, 9, 10, then 11, 12, 13. The indexes stay dense, 14 caches in all.
      const int32_t cache = j == 0 ? l : block_count + (loop_end - loop_start) * (j - 1) + (l - loop_start);
      v.push_back({l, j, cache});
    }
  }
  for (int32_t l = loop_end; l < block_count; ++l) v.push_back({l, 0, l});
  return v;
}

bool InklingPack::read(const std::string& path, InklingPack& out, std::string& error) {
  if (!out.file.open(path, error) || !out.file.load_meta(error)) return false;
  const JsonValue& meta = out.file.meta();
  const JsonValue* arch = meta.member("arch");
  if (arch == nullptr || !arch->is_string() || arch->text != "inkling2") {
    error = path + ": not an inkling2 pack";
    return false;
  }
  const JsonValue* kv = meta.member("gguf_kv");
  const JsonValue* tensors = meta.member("tensors");
  if (kv == nullptr || !kv->is_object() || tensors == nullptr || !tensors->is_object()) {
    error = path + ": meta has no gguf_kv / tensors";
    return false;
  }
  InklingGeometry& g = out.geometry;
  read_hyper(*kv, g);
  // Must precede geometry_runs, which takes remainders by block_size. The window pattern needs one
  // entry for each layer.
  if (g.block_count <= 0 || g.window_pattern.size() != static_cast<size_t>(g.block_count) || g.n_vocab <= 0 ||
      g.block_size <= 0) {
    error = path + ": meta.gguf_kv's inkling2 geometry is incomplete";
    return false;
  }
  if (!geometry_runs(g)) {
    error = path + kLayoutText;
    return false;
  }
  // Reached by counts such as 320, which geometry_runs accepts as a multiple of 32 up to 512.
  if (g.expert_count > kMaxExperts) {
    error = path + ": " + std::to_string(g.expert_count) + " experts a layer; the routing kernels take at most " +
            std::to_string(kMaxExperts);
    return false;
  }
  // geometry_runs has already required a rank of at least 1, so a remainder of zero here means 16
  // or more.
  if (g.loop_gate_rank % 16 != 0 || g.loop_gate_rank > kMaxGateRank) {
    error = path + ": loop controllers of rank " + std::to_string(g.loop_gate_rank) +
            "; the controller kernels take ranks of 16 to 128 in steps of 16";
    return false;
  }
  // Relies on the loop bounds checked above: with 0 < loop_start < loop_end <= block_count, each
  // layer gets at least one visit.
  g.visits = make_visits(g.block_count, g.loop_start, g.loop_end, g.loop_count);
  read_drafters(*kv, g);
  g.mmproj_section = out.file.section("vision/mmproj");
  if (!read_tensors(out.file, *tensors, g.tensors, error)) return false;
  g.experts_section = out.file.section("experts");
  std::vector<uint8_t> layout;
  if (!out.file.read_section("experts.layout", layout, error)) return false;
  if (!read_layout(std::string(layout.begin(), layout.end()), g, error)) return false;
  // Tested before check_blobs, which would otherwise report the first layer's blobs as running
  // past the section instead of naming the real cause.
  if (g.experts_section.empty()) {
    error = path + ": the pack has no experts section";
    return false;
  }
  return check_blobs(g, error);
}

}  // namespace trevik::models::inkling2
