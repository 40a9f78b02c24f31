/*
 * Begins the start chain: reads the model's geometry and RoPE settings, then creates the load
 * plan, the list of post-load steps and the weight loader. It loads the token embedding, gathers
 * the tensor names the dense arena must skip and reads the expert profile. These are locals of
 * setup(), lent to the later stages through Context pointers while next_stage runs and cleared
 * afterwards, so the whole chain runs inside this call. family_stages() fixes the order of that
 * chain. Rejected settings return 2, other failures met here return 1 or what fail() gives.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/dense/rope.h"
#include "model/rope_options.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/native_dense.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/token_path.h"
#include "models/qwen4exp/start_checks.h"
#include "pack/expert_layout.h"
#include "pack/gguf.h"
#include "pack/json.h"
#include "pack/load_plan.h"
#include "pack/model_identity.h"
#include "pack/weight_loader.h"
#include "platform/file.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr int32_t kLoadReaders = 8;
constexpr const char* kPleKey = "blk.1.ple_key.weight";

bool ends_with(const std::string& s, const char* tail) {
  const std::string t(tail);
  // The length is compared first; without that, the unsigned subtraction would wrap for a name
  // shorter than the tail.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A native dense matrix of the int8 map: "blk." and one of the projection suffixes.
bool native_matrix_name(const std::string& name) {
  static const char* const kSuffixes[] = {
      ".attn_qkv.weight",       ".attn_gate.weight",    ".ssm_out.weight",        ".attn_q.weight",
      ".attn_k.weight",         ".attn_v.weight",       ".attn_output.weight",    ".ffn_gate_shexp.weight",
      ".ffn_up_shexp.weight",   ".ffn_down_shexp.weight", ".ffn_gate.weight",     ".ffn_up.weight",
      ".ffn_down.weight"};
  // The suffixes start with a dot, so they match a whole name part: "blk.3.ffn_gate.weight" and
  // "blk.3.ffn_gate_shexp.weight" each match their own entry, while "output.weight" already fails
  // on the prefix.
  if (name.rfind("blk.", 0) != 0 || name == kPleKey) return false;
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](const char* s) { return ends_with(name, s); });
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The embedding's VRAM rows and the process-wide table are undone when the chain returns.
struct EmbeddingScope {
  NativeEmbedding table;
  // Stays false when the load fails, so the destructor then releases the table without touching
  // the process-wide pointer.
  bool published = false;
  ~EmbeddingScope() {
    // The pointer is withdrawn before the table is released, so it does not refer to released
    // rows.
    if (published) set_native_embedding(nullptr);
    table.release();
  }
};

}  // namespace

int setup(Context& c) {
  Options& o = *c.options;
  const std::string path = o.model_files.empty() ? o.model : o.model_files.front();
  platform::log_info("trevik load", "planning");

  // The geometry, its built shape and RoPE.
  ModelGeometry shape;
  int64_t top_k = 10;
  kernels::RopeScaling& rope = *c.rope;
  // Opening or reading the file may throw; the handler turns that into a logged error and code 1.
  try {
    pack::GgufFile gguf(path);
    const std::string problems = read_geometry(gguf, shape);
    if (!problems.empty()) {
      platform::log_error(kGenerateTag, "%s: %s", path.c_str(), problems.c_str());
      return 1;
    }
    set_native_geometry(shape);
    shape.no_int8_out_proj = o.no_int8_out_proj;
    shape.no_hc_down = o.no_hc_down;
    top_k = shape.experts_used;
    const model::RopeKeys keys = model::read_rope_keys(gguf, "qwen4exp");
    std::string why;
    if (!model::resolve_rope(model::rope_options_of(o.rope), keys, o.max_context, kGenerateTag, rope, why)) {
      platform::log_error(kGenerateTag, "%s: %s", path.c_str(), why.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    platform::log_error(kGenerateTag, "reading the model's expert shape from %s: %s", path.c_str(), e.what());
    return 1;
  }
  kernels::rope_tab_global() = rope;

  // The load plan, the steps after it and the readers.
  core::LoadPlan plan;
  std::vector<PostStep> post_steps;
  pack::WeightLoaderPtr loader = pack::WeightLoader::create(kLoadReaders);
  std::string& error = *c.error;
  {
    std::vector<int32_t> devices{0};
    if (c.split_layers) {
      const std::vector<int32_t> later = o.cards.peer_devices();
      devices.insert(devices.end(), later.begin(), later.end());
    }
    // std::unique drops just neighbouring duplicates, so the list is sorted first: {0, 2, 1, 2}
    // becomes {0, 1, 2}, and a card listed twice is passed once.
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    if (!loader->make_copy_streams(devices, error)) return fail(error);
  }

  // Verify windows: the experts of this family run inside them.
  if (!((o.spec >= 2 || c.drafting_off) && (o.prefill_chunk > 0 || o.tokens.size() <= 1))) {
    // Both halves of the test must hold. With --spec 4 and no --prefill, a prompt of 1 token goes
    // on, while one of 2 tokens ends here; a --spec below 2 passes just when drafting is off.
    platform::log_error(kGenerateTag,
                        "%s runs its experts in verify windows: it needs --spec T (T >= 2; --serve also takes 0) and "
                        "--prefill CHUNK",
                        path.c_str());
    return 2;
  }

  // The token embedding.
  const auto embedding_start = std::chrono::steady_clock::now();
  EmbeddingScope embedding;
  if (!NativeEmbedding::load(embedding.table, o.model_files, static_cast<uint64_t>(shape.hidden),
                             static_cast<uint64_t>(vocab_rows()), plan, error))
    return fail(error);
  set_native_embedding(&embedding.table);
  embedding.published = true;
  {
    const NativeEmbedding& e = embedding.table;
    platform::log_info(kGenerateTag,
                       "%s %s (largest blob %.2f MB), token embedding %s in mapped host memory (%.0f MiB, %.1f s), "
                       "its first %lld rows in VRAM (%.1f MiB)",
                       path.c_str(), shape.experts > 0 ? "experts" : "dense, no experts",
                       static_cast<double>(pack::expert_layout().largest_blob) / 1e6,
                       pack::tensor_type_name(e.type), static_cast<double>(e.bytes) / 1048576.0,
                       seconds_since(embedding_start), static_cast<long long>(e.head_count),
                       static_cast<double>(e.head_count) * static_cast<double>(e.row_bytes) / 1048576.0);
  }

  // What the dense arena leaves to other paths.
  std::set<std::string> skip;
  if (!collect_dense_names(o.model_files, skip, error)) return fail(error);
  std::set<std::string> i8_names;
  // A pack without a "dense_i8" object, or without its "tensors", leaves the set empty, and no
  // matrix is then held back for int8.
  if (const pack::JsonValue* i8 = c.pack->meta().member("dense_i8"); i8 != nullptr)
    if (const pack::JsonValue* t = i8->member("tensors"); t != nullptr && t->is_object())
      for (const auto& member : t->members)
        if (native_matrix_name(member.first)) i8_names.insert(member.first);
  skip.insert(i8_names.begin(), i8_names.end());
  set_dense_i8_names(i8_names);
  // The head loads output.weight by itself in the sessions stage, and the token embedding was
  // loaded above, so neither takes room in the arena.
  skip.insert("output.weight");
  if (!drop_unmarked_ple_key(c.dense_index->index, skip, error)) return fail(error);
  skip.insert("token_embd.weight");

  // The expert profile.
  std::vector<core::ExpertPair> pairs;
  std::vector<core::ExpertPair> save_pairs;
  double peer_hot_share = 0.0;
  if (!o.expert_profile.empty()) {
    uint64_t slots = 0;
    bool have = false;
    uint64_t size = 0;
    // A server prefers the ranking it saved earlier over the given profile. On a first start the
    // save file is missing or empty, and the given profile is read without a warning.
    if (o.serve && !o.profile_save.empty() && platform::file_size(o.profile_save, size) && size > 0) {
      std::string why;
      if (core::read_expert_profile(o.profile_save, shape.layers, shape.experts, pairs, slots, why)) {
        // The option now names the file really used, which the log line below prints.
        o.expert_profile = o.profile_save;
        have = true;
      } else {
        platform::log_warning(kGenerateTag, "%s not used (%s): the engine's profile instead", o.profile_save.c_str(),
                              why.c_str());
        // A failed read may have left some pairs behind, so the list is emptied before the other
        // profile is read.
        pairs.clear();
      }
    }
    if (!have && !core::read_expert_profile(o.expert_profile, shape.layers, shape.experts, pairs, slots, error))
      return fail(error);
    if (o.expert_cache == 0) o.expert_cache = -1;
    if (o.peer_cards.size() == 1 && o.peer_card > 0 && o.cards.shares.size() == 2) {
      peer_hot_share = o.cards.shares[1];
      int64_t head = 0, rank = 0;
      // Changes the order of `pairs`, so it has to come before the copy into save_pairs and before
      // a layer split divides the list.
      const int64_t moved = split_by_ratio(pairs, peer_hot_share, head, rank);
      if (head > 0)
        platform::log_info(kGenerateTag,
                           "peer hot share %.2f (gpu-share): %zu of the first %zu ranked pairs moved behind rank %zu "
                           "(the peer's)",
                           peer_hot_share, static_cast<size_t>(moved), static_cast<size_t>(head),
                           static_cast<size_t>(rank));
    }
    platform::log_info(kGenerateTag, "profile %s: %zu ranked pairs, built for %lld slots", o.expert_profile.c_str(),
                       pairs.size(), static_cast<long long>(slots));
  }
  // A separate copy, because split_stage_cards cuts the list behind c.profile_pairs down to
  // CUDA0's layers; this one keeps the full ranking.
  if (!o.profile_save.empty()) save_pairs = pairs;

  c.plan = &plan;
  c.post_steps = &post_steps;
  c.loader = loader.get();
  c.shape = shape;
  c.top_k = top_k;
  c.skip_tensors = &skip;
  c.profile_pairs = &pairs;
  c.peer_hot_share = peer_hot_share;
  c.profile_save_pairs = &save_pairs;
  const int code = next_stage(c);
  c.plan = nullptr;
  c.post_steps = nullptr;
  c.loader = nullptr;
  c.skip_tensors = nullptr;
  c.profile_pairs = c.profile_save_pairs = nullptr;
  return code;
}

// The order carries dependencies: setup publishes the plan that later stages queue into, sessions
// checks the binding made by the per-layer embeddings stage, and the sessions take their memory
// before the expert cache is sized.
const StageList& family_stages() {
  static const StageList list{{{"setup", setup}, {"layer plan", layer_plan}, {"weights", weights},
                                 {"per-layer embeddings", ple_vision}, {"sessions", sessions},
                                 {"gpu report", gpu_report}, {"cache size", cache_size},
                                 {"cache fill", cache_fill}, {"token path", token_path},
                                 {"resident plan", resident_plan}, {"resident load", resident_load},
                                 {"prompt split", prompt_split}, {"dispatch", dispatch}}};
  return list;
}

}  // namespace trevik::models::qwen4exp::generate
