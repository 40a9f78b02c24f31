/*
 * Maps the GGUF metadata under the qwen4exp. prefix onto a ModelGeometry and decides whether the
 * built kernels can run it. read_geometry starts from the defaults, overwrites what the pack
 * names, matches the widths against a table of built shapes, then checks the remaining values and
 * derives two widths. It gathers its complaints into one string instead of stopping at the first.
 * The row index found by geometry_index_of is also what set_native_geometry hands to the kernels'
 * process-wide setting, so table order and kernel index must agree.
 */
#include "models/qwen4exp/geometry.h"

#include <cstdlib>

#include "kernels/qsa/qsa_records.h"
#include "pack/gguf.h"
#include "vision/vision_host.h"

namespace trevik::models::qwen4exp {

namespace {

// Put before each key that key() looks up; the problem texts for the fixed fields use it too, so
// they show the full key name.
constexpr const char* kPrefix = "qwen4exp.";

struct BuiltShape {
  const char* kernels;
  int64_t hidden, heads, gdn_value_heads, indexer_width, expert_width, hc_rank;
};
// A row's position is the index given to the kernels, so rows must keep their order. The last two
// rows differ only in indexer width (256 or 128) and rank (320 or 256), so both values are needed
// to tell them apart. A new row also needs the loop bound in geometry_index_of raised.
constexpr BuiltShape kBuilt[] = {
    {"flash", 2560, 24, 48, 128, 640, 320},
    {"moe", 2048, 16, 32, 256, 512, 320},
    {"a3b", 2048, 16, 32, 128, 512, 256},
};

// Six widths as one bracketed list, such as "(2560, 24, 48, 128, 640, 320)". A length above 1
// means a number already follows the bracket, so a comma is due.
std::string tuple(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
  std::string out = "(";
  for (int64_t v : {a, b, c, d, e, f}) out += (out.size() > 1 ? ", " : "") + std::to_string(v);
  return out + ")";
}

// Null when the pack lacks the key, which callers take as "keep the default" or as a sign of a
// dense model.
const pack::GgufValue* key(const model::GgufFile& gguf, const char* name) {
  return gguf.find(std::string(kPrefix) + name);
}

}  // namespace

// The expert width counts only for a model with experts: a dense one has its feed-forward length
// in that field, which may be any size.
int geometry_index_of(const ModelGeometry& g) {
  for (int i = 0; i < 3; ++i) {
    const BuiltShape& b = kBuilt[i];
    if (g.hidden == b.hidden && g.heads == b.heads && g.gdn_value_heads == b.gdn_value_heads &&
        g.indexer_width == b.indexer_width && g.hc_rank == b.hc_rank &&
        (g.experts == 0 || g.expert_width == b.expert_width))
      return i;
  }
  return -1;
}

int64_t vocab_rows() {
#if defined(TREVIK_FLAVOUR_HOST)
  if (const char* v = std::getenv("TREVIK_HOST_VOCAB_ROWS"); v != nullptr) {
    // Text that is not a number reads as 0 and falls through to kVocabRows, as do zero and
    // negative values.
    const long long rows = std::atoll(v);
    if (rows > 0) return rows;
  }
#endif
  return kVocabRows;
}

int32_t image_warmup_side() { return vision::warmup_side(2048); }

// Without a match the index stored earlier stays in force, so the caller has to look for -1.
int set_native_geometry(const ModelGeometry& geometry) {
  const int index = geometry_index_of(geometry);
  if (index >= 0) kernels::set_native_geometry(index);
  return index;
}

int native_geometry() {
  return kernels::native_geometry();
}

std::string read_geometry(const model::GgufFile& gguf, ModelGeometry& g) {
  g = ModelGeometry{};
  std::string problems;
  // Collects instead of returning, so one run reports several faults of a pack together.
  auto problem = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
  struct Field {
    const char* key;
    int64_t ModelGeometry::*field;
    // True when the kernels take only the default value. The others are matched through the shape
    // table, checked further down, or free to vary, like the layer count.
    bool fixed;
  };
  const Field fields[] = {
      {"block_count", &ModelGeometry::layers, false},
      {"expert_count", &ModelGeometry::experts, false},
      {"embedding_length", &ModelGeometry::hidden, false},
      {"attention.head_count", &ModelGeometry::heads, false},
      {"attention.head_count_kv", &ModelGeometry::kv_heads, true},
      {"attention.key_length", &ModelGeometry::head_width, true},
      {"full_attention_interval", &ModelGeometry::attn_interval, true},
      {"ssm.state_size", &ModelGeometry::gdn_state, true},
      {"ssm.group_count", &ModelGeometry::gdn_groups, true},
      {"ssm.time_step_rank", &ModelGeometry::gdn_value_heads, false},
      {"ssm.conv_kernel", &ModelGeometry::conv_kernel, true},
      {"attention.indexer.head_count", &ModelGeometry::indexer_heads, true},
      {"attention.indexer.key_length", &ModelGeometry::indexer_width, false},
      {"attention.indexer.top_k", &ModelGeometry::indexer_top_k, false},
      {"rope.dimension_count", &ModelGeometry::rope_dims, true},
      {"hyper_connection.count", &ModelGeometry::hc_count, true},
      {"hyper_connection.low_rank", &ModelGeometry::hc_rank, false},
      {"expert_feed_forward_length", &ModelGeometry::expert_width, false},
      {"expert_used_count", &ModelGeometry::experts_used, false},
  };
  // An untouched set of defaults to compare with, since g is being overwritten.
  const ModelGeometry built;
  for (const Field& f : fields) {
    const pack::GgufValue* v = key(gguf, f.key);
    if (v == nullptr) continue;
    // Stored even when the check below rejects it, so g is fit for use only when the returned text
    // is empty.
    g.*f.field = v->integer;
    if (f.fixed && v->integer != built.*f.field)
      problem(std::string(kPrefix) + f.key + " = " + std::to_string(v->integer) +
              ", the kernels are built for " + std::to_string(built.*f.field));
  }
  // The default is 512 experts, so a missing count has to be turned into 0 here or a dense pack
  // would pass for a routed one. This comes before the shape match, which treats the two kinds
  // differently.
  if (key(gguf, "expert_count") == nullptr) g.experts = 0;
  if (g.experts == 0) {
    if (const pack::GgufValue* v = key(gguf, "feed_forward_length"))
      g.expert_width = v->integer;
    else
      problem("no qwen4exp.expert_count and no qwen4exp.feed_forward_length");
  }
  if (geometry_index_of(g) < 0) {
    std::string rows;
    for (const BuiltShape& b : kBuilt)
      rows += (rows.empty() ? "" : ", ") +
              tuple(b.hidden, b.heads, b.gdn_value_heads, b.indexer_width, b.expert_width, b.hc_rank);
    problem("the widths (hidden, heads, GDN value heads, indexer, expert, hyper-connection rank) " +
            tuple(g.hidden, g.heads, g.gdn_value_heads, g.indexer_width, g.expert_width, g.hc_rank) +
            " are none of the built shapes: " + rows);
  }
  // The first nonzero entry gives the ratio: 0, 0, 4, 0 yields 4. A list of zeros leaves the
  // default.
  if (const pack::GgufValue* v = key(gguf, "attention.compress_ratios")) {
    for (const pack::GgufValue& e : v->elements) {
      if (e.integer == 0) continue;
      g.compress_ratio = e.integer;
      break;
    }
    if (g.compress_ratio != built.compress_ratio)
      problem("qwen4exp.attention.compress_ratios = " + std::to_string(g.compress_ratio) +
              ", the kernels are built for " + std::to_string(built.compress_ratio));
  }
  if (const pack::GgufValue* v = key(gguf, "expert_weights_norm")) g.expert_weights_norm = v->integer != 0;
  if (const pack::GgufValue* v = key(gguf, "ssm.output_gate_activation")) {
    if (v->text == "silu")
      g.gate_silu = true;
    else if (v->text != "sigmoid")
      problem("qwen4exp.ssm.output_gate_activation = '" + v->text + "', the engine knows sigmoid and silu");
  }
  // A single entry names the layer; an empty list leaves the default layer and also skips the fit
  // check below.
  const pack::GgufValue* ple_layers = key(gguf, "ple.layers");
  if (ple_layers != nullptr) {
    if (ple_layers->length == 1 && !ple_layers->elements.empty())
      g.ple_layer = ple_layers->elements.front().integer;
    else if (ple_layers->length >= 2)
      problem("qwen4exp.ple.layers names " + std::to_string(ple_layers->length) +
              " layers, the engine feeds one");
  }
  if (const pack::GgufValue* v = key(gguf, "embedding_length_per_layer_input")) g.ple_width = v->integer;
  if (const pack::GgufValue* v = key(gguf, "ple.eos_token_id")) g.ple_eos = v->integer;
  if (ple_layers != nullptr && ple_layers->length > 0) {
    // The row width must be a sixteenth of the hidden size: 2560 / 16 = 160 and 2048 / 16 = 128,
    // both multiples of 32. The check needs the layer and the row width read just above.
    const bool fits = g.ple_layer == 1 && g.hidden == 16 * g.ple_width && g.ple_width % 32 == 0 &&
                      g.ple_width <= 160 && (g.hidden == 2048 || g.hidden == 2560);
    if (!fits)
      problem("the per-layer embeddings (layer " + std::to_string(g.ple_layer) + ", rows of " +
              std::to_string(g.ple_width) + ", hidden " + std::to_string(g.hidden) +
              ") are built for layer 1, sixteen rows of a sixteenth of a 2560 or 2048 hidden size");
  }
  // The zero test guards the remainder; with the defaults, 2048 / 4 gives 512 whole blocks.
  if (g.compress_ratio != 0 && g.indexer_top_k % g.compress_ratio != 0)
    problem("qwen4exp.attention.indexer.top_k is not whole blocks");
  // Derived rather than read, so they must follow the field loop. With 32 value heads, (32 + 2 *
  // 16) * 128 = 8192 channels and 32 * 128 = 4096 value width.
  g.conv_channels = (g.gdn_value_heads + 2 * g.gdn_groups) * g.gdn_state;
  g.gdn_value_width = g.gdn_value_heads * g.gdn_state;
  if (const pack::GgufValue* v = key(gguf, "expert_shared_feed_forward_length");
      v != nullptr && g.experts != 0 && v->integer != g.expert_width)
    problem("qwen4exp.expert_shared_feed_forward_length = " + std::to_string(v->integer) +
            ", it must equal the routed experts' width " + std::to_string(g.expert_width));
  // Skipped for dense models, where experts_used keeps a default that means nothing.
  if (g.experts != 0 && (g.experts_used < 1 || g.experts_used > 10 || g.experts_used > g.experts))
    problem("qwen4exp.expert_used_count = " + std::to_string(g.experts_used) +
            ", the engine picks 1 to 10 of the layer's " + std::to_string(g.experts) + " experts");
  if (g.attn_interval > 0 && g.layers % g.attn_interval != 0)
    problem("the layer count is not whole groups of " + std::to_string(g.attn_interval));
  return problems;
}

}  // namespace trevik::models::qwen4exp
