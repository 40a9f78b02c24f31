/*
 * Loads a glm5next pack and prepares what a session needs before its first window. Planning reads
 * the pack, allocates the dense tensors on the card and queues their file copies, checks the
 * expert blobs against the layouts the grouped kernels read, opens the expert tiers and builds one
 * session; the finishing step then has the tiers load their experts. The order inside planning
 * matters, because the tier's reserve is computed from the session cache size and the forward's
 * fixed bytes stored just before. A mismatch in a main layer's experts ends the load, while one
 * found in the drafter's block during planning is only logged.
 */
#include "models/glm5next/model.h"

#include <cuda_runtime.h>

#include <algorithm>

#include "core/expert_pool_workers.h"
#include "models/glm5next/session.h"
#include "pack/model_identity.h"
#include "platform/file.h"
#include "platform/log.h"

namespace trevik::models::glm5next {

namespace {

constexpr const char* kTag = "trevik glm5next";
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string type_name(int32_t type) {
  return pack::tensor_type_name(static_cast<uint32_t>(type));
}

// Dimensions joined in storage order for messages: {4096, 8} gives "4096x8", and an empty list
// gives an empty text.
std::string dims_text(const std::vector<uint64_t>& dims) {
  std::string out;
  for (size_t i = 0; i < dims.size(); ++i) out += (i == 0 ? "" : "x") + std::to_string(dims[i]);
  return out;
}

// A layout whose three types are -1 stands for "no card path". Layers without an expert blob keep
// it, and so does a drafter block that fails its checks.
kernels::NativeExpertLayout unset_layout() {
  kernels::NativeExpertLayout l;
  l.gate_type = -1;
  l.down_type = -1;
  l.up_type = -1;
  return l;
}

// The pack keeps one type for gate and up together, so the entry carries it as the gate type. The
// clamp comes from the geometry per layer and is passed in separately.
core::ExpertLayerEntry entry_of(const GlmExpertLayer& e, float clamp) {
  core::ExpertLayerEntry entry;
  entry.gate_type = e.gate_up_type;
  entry.down_type = e.down_type;
  entry.offset = e.offset;
  entry.blob_bytes = e.blob_bytes;
  entry.swiglu_limit = clamp;
  return entry;
}

// The family's prefix, once.
std::string prefixed(const std::string& text) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test:
  // "cannot open x" gains the prefix, and a text that already has it passes unchanged.
  return text.rfind("glm5next: ", 0) == 0 ? text : "glm5next: " + text;
}

// Page-locked host memory, mapped so that the card can address it and portable so that it counts
// as pinned in every CUDA context. On failure `out` is null, which callers and the destructor read
// as "not allocated".
bool pinned(void*& out, uint64_t bytes) {
  if (cudaHostAlloc(&out, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    // Takes the failure out of CUDA's last-error slot; otherwise a later, unrelated check would
    // report it.
    cudaGetLastError();
    out = nullptr;
    return false;
  }
  return true;
}

}  // namespace

GlmModel::GlmModel() : drafter_layout(unset_layout()) {}

GlmModel::~GlmModel() {
  // The hooks hold a reference to the tier, so they go first. The tiers were opened with the
  // pinned rows and the pack's descriptor, so they are released before those are freed and closed.
  hooks.reset();
  tier.reset();
  drafter_tier.reset();
  for (auto& [name, t] : dense) {
    (void)name;
    if (t.device != nullptr) cudaFree(t.device);
  }
  if (expert_rows != nullptr) cudaFreeHost(expert_rows);
  if (peer_rows != nullptr) cudaFreeHost(peer_rows);
  platform::file_close(pack_fd);
}

std::unique_ptr<GlmModel> make_glm_model() {
  return std::make_unique<GlmModel>();
}

// Null for a name that was not placed, which includes "token_embd.weight", since loading skips it.
const DenseTensor* GlmModel::dense_tensor(const std::string& name) const {
  const auto it = dense.find(name);
  return it == dense.end() ? nullptr : &it->second;
}

// Allocates the tensor's device memory and queues the copy that fills it. Until the load plan has
// run, the recorded pointer leads to memory without the weights in it.
bool GlmModel::place(const pack::TensorInfo& t, model::LoadPlan& plan, int32_t file, std::string& error) {
  // The tensor and pool tables both come through here, so a name in both is placed once. A second
  // allocation would overwrite the first pointer and leak its memory.
  if (dense.count(t.name) != 0) return true;
  void* p = nullptr;
  if (cudaMalloc(&p, t.bytes) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory loading " + t.name;
    return false;
  }
  core::CopyItem item;
  item.file = file;
  item.source_offset = t.offset;
  item.length = t.bytes;
  item.output_bytes = t.bytes;
  item.device_destination = reinterpret_cast<uint64_t>(p);
  item.destination_device = device;
  plan.add_item(item);
  dense_bytes += t.bytes;
  // The entry is made only after the allocation succeeded, and it is what the destructor walks to
  // free device memory.
  DenseTensor& d = dense[t.name];
  d.name = t.name;
  d.device = p;
  d.type = static_cast<int32_t>(t.type);
  d.bytes = t.bytes;
  d.shape.assign(t.shape.begin(), t.shape.end());
  return true;
}

// On false the model may already own tensors and an open descriptor; the destructor releases them,
// so the caller only has to drop the model.
bool GlmModel::load(const std::string& path, model::LoadPlan& plan, std::string& error) {
  if (!GlmPack::read(path, pack, error)) return false;
  pack_path = path;
  int current = 0;
  if (cudaGetDevice(&current) != cudaSuccess) {
    cudaGetLastError();
    current = 0;
  }
  device = current;
  const GlmGeometry& g = pack.geometry;
  facts = model::ModelFacts{};
  facts.arch = "glm5next";
  // Counts the main layers only; the next-n blocks are numbered from main_layers() upwards.
  facts.layers = g.main_layers();
  facts.hidden = g.embedding_length;
  facts.vocab = g.vocab_size;
  facts.experts = g.expert_count;
  facts.experts_per_token = g.expert_used_count;
  facts.context = g.context_length;

  // The descriptor stays open after loading, because the tiers receive it through their spec; the
  // destructor closes it.
  pack_fd = platform::file_open_read(path);
  if (pack_fd < 0) {
    error = "cannot open " + path;
    return false;
  }
  const int32_t file = plan.fd_index(pack_fd);
  for (const auto& [name, t] : pack.tensors) {
    if (name == "token_embd.weight") continue;  // the forward reads its rows from the pack
    if (!place(t, plan, file, error)) return false;
  }
  for (const auto& [name, t] : pack.pool) {
    (void)name;
    if (!place(t, plan, file, error)) return false;
  }
  if (!check_expert_layouts(error)) return false;
  // Returns nothing on purpose of control flow: a drafter block that does not fit leaves the load
  // successful and only produces a warning.
  check_drafter_block();
  platform::log_info(kTag, "%zu dense tensors, %.2f MiB on the GPU; %zu expert layers in the tier",
                     dense.size(), static_cast<double>(dense_bytes) / static_cast<double>(kMiB),
                     pack.expert_layout.size());
  if (g.nextn_predict_layers > 0)
    platform::log_info(
        kTag,
        "the pack describes %d next-n drafter block(s) from blk.%d: their indexer is %s, their "
        "experts %s (the pass says whether it can draft with them)",
        g.nextn_predict_layers, g.main_layers(),
        g.index_share_mtp ? "the model's own" : "their own, which this pass does not run",
        layout_set(drafter_layout) ? "have a card path" : "have none for the card");
  return true;
}

bool GlmModel::check_expert_layouts(std::string& error) {
  const GlmGeometry& g = pack.geometry;
  const int64_t E = g.embedding_length, F = g.expert_ff;
  // The weighted-sum kernels add at most min(k, 8) experts per row, so with 9 experts per token
  // the ninth would silently be left out of the sum.
  if (g.expert_used_count > 8) {
    error = "the pack routes every token to " + std::to_string(g.expert_used_count) +
            " experts; the expert sum covers " + "8";
    return false;
  }
  // One unset layout per main layer, so the vector is indexed by layer number even where a layer
  // has no experts. The max keeps a negative count from becoming a huge unsigned size.
  card_layouts.assign(static_cast<size_t>(std::max(g.main_layers(), 0)), unset_layout());
  const std::string widths = std::to_string(E) + " x " + std::to_string(F);
  for (int32_t i = 0; i < g.main_layers(); ++i) {
    const GlmExpertLayer e = pack.main_layer(i);
    if (e.blob_bytes == 0) continue;
    const std::string D = type_name(e.gate_up_type) + " gate/up, " + type_name(e.down_type) + " down";
    if (!kernels::native_expert_types_ok(e.gate_up_type, e.down_type, E, F)) {
      error = "layer " + std::to_string(i) + "'s experts (" + D + ", " + widths +
              ") have no grouped kernel for the card to compute them from a device blob";
      return false;
    }
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, e.gate_up_type, e.down_type, E, F, g.clamp_exp(i));
    // The kernel finds the rows inside a blob from this layout alone. A different byte count means
    // the pack arranged them differently, and the products would read wrong data.
    if (static_cast<uint64_t>(layout.blob_bytes) != e.blob_bytes) {
      error = "layer " + std::to_string(i) + "'s expert blob is " + std::to_string(e.blob_bytes) +
              " bytes; its " + D + " rows at " + widths + " come to " + std::to_string(layout.blob_bytes);
      return false;
    }
    card_layouts[static_cast<size_t>(i)] = layout;
  }
  // The drafter's block: a card path or none, never a failed load.
  const int32_t D = drafter_block();
  // The sign of D is tested before the cast, since a negative value would turn into a very large
  // index.
  if (g.nextn_predict_layers <= 0 || D < 0 || static_cast<size_t>(D) >= pack.drafter_layout.size())
    return true;
  const GlmExpertLayer& e = pack.drafter_layout[static_cast<size_t>(D)];
  if (e.blob_bytes == 0) return true;
  const std::string T = type_name(e.gate_up_type) + " gate/up, " + type_name(e.down_type) + " down";
  // The drafter's layout is stored only when both the types and the byte count match. Otherwise it
  // stays unset, and open_drafter_tier then succeeds without opening a tier.
  if (kernels::native_expert_types_ok(e.gate_up_type, e.down_type, E, F)) {
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, e.gate_up_type, e.down_type, E, F, g.clamp_exp(D));
    if (static_cast<uint64_t>(layout.blob_bytes) == e.blob_bytes) {
      drafter_layout = layout;
    } else {
      platform::log_warning(
          kTag,
          "blk.%d's expert blob is %llu bytes; its %s rows at %lld x %lld come to %llu, so the "
          "drafter's experts are not the layout the card reads",
          D, static_cast<unsigned long long>(e.blob_bytes), T.c_str(), static_cast<long long>(E),
          static_cast<long long>(F), static_cast<unsigned long long>(layout.blob_bytes));
    }
  } else {
    platform::log_warning(
        kTag,
        "blk.%d's experts (%s, %lld x %lld) have no grouped kernel for the card; the drafter would "
        "have to compute them on the CPU pool alone",
        D, T.c_str(), static_cast<long long>(E), static_cast<long long>(F));
  }
  return true;
}

// Compares the drafter block's tensors with the shapes the geometry implies and gathers all
// differences into one warning, so a single load shows everything that is missing or mismatched.
void GlmModel::check_drafter_block() {
  const GlmGeometry& g = pack.geometry;
  if (g.nextn_predict_layers <= 0) return;
  const int32_t D = drafter_block();
  const uint64_t E = static_cast<uint64_t>(g.embedding_length), Qr = static_cast<uint64_t>(g.q_lora_rank);
  const uint64_t H = static_cast<uint64_t>(g.head_count), kl = static_cast<uint64_t>(g.key_length);
  const uint64_t vl = static_cast<uint64_t>(g.value_length), R = static_cast<uint64_t>(g.kv_lora_rank);
  const uint64_t X = static_cast<uint64_t>(g.expert_count), S = static_cast<uint64_t>(g.expert_shared_count);
  const uint64_t SF = static_cast<uint64_t>(g.expert_shared_ff > 0 ? g.expert_shared_ff : g.expert_ff);
  const std::vector<std::pair<const char*, std::vector<uint64_t>>> wanted = {
      {"attn_q_a.weight", {E, Qr}},
      {"attn_q_a_norm.weight", {Qr}},
      {"attn_q_b.weight", {Qr, H * kl}},
      {"attn_kv_a_mqa.weight", {E, R}},
      {"attn_kv_a_norm.weight", {R}},
      {"attn_k_b.weight", {kl, R, H}},
      {"attn_v_b.weight", {R, vl, H}},
      {"attn_output.weight", {H * vl, E}},
      {"attn_norm.weight", {E}},
      {"ffn_norm.weight", {E}},
      {"ffn_gate_inp.weight", {E, X}},
      {"exp_probs_b.bias", {X}},
      {"ffn_gate_shexp.weight", {E, S * SF}},
      {"ffn_up_shexp.weight", {E, S * SF}},
      {"ffn_down_shexp.weight", {S * SF, E}},
      {"nextn.eh_proj.weight", {2 * E, E}},
      {"nextn.enorm.weight", {E}},
      {"nextn.hnorm.weight", {E}},
      {"nextn.shared_head_norm.weight", {E}},
  };
  std::string missing, mismatched;
  // Multiplies all dimensions but the first, which is compared separately. A per-head weight may
  // thus be stored split or joined: for a wanted {256, 512, 64}, {256, 32768} passes because 512 x
  // 64 = 32768, while {512, 256, 64} fails on its first dimension.
  const auto product = [](const std::vector<uint64_t>& d) {
    uint64_t p = 1;
    for (size_t i = 1; i < d.size(); ++i) p *= d[i];
    return p;
  };
  for (const auto& [name, dims] : wanted) {
    const pack::TensorInfo* t = pack.find_block_tensor(D, name);
    // A tensor may sit in either table, so it counts as missing only after both lookups fail.
    if (t == nullptr) t = pack.find_pool_tensor(D, name);
    if (t == nullptr) {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
      continue;
    }
    // The empty-shape test must come first, because the next one reads element 0.
    if (t->shape.empty() || t->shape[0] != dims[0] || product(t->shape) != product(dims))
      mismatched += (mismatched.empty() ? "" : ", ") + std::string(name) + " is " + dims_text(t->shape) +
                    ", the geometry wants " + dims_text(dims);
  }
  if (missing.empty() && mismatched.empty()) return;
  std::string text =
      "blk." + std::to_string(D) + " is the drafter's block and is not the block the geometry describes";
  if (!missing.empty()) text += ": it holds no " + missing;
  if (!mismatched.empty()) text += (missing.empty() ? ": " : "; ") + mismatched;
  text += " - the drafter refuses to run rather than draft from a block it cannot complete";
  platform::log_warning(kTag, "%s", text.c_str());
}

// Gathers the tier's settings from the geometry, the pack and the stored request. It must run
// after open_tier has raised the VRAM reserve, or the spec would carry the old value.
core::ExpertTierSpec GlmModel::tier_spec() const {
  const GlmGeometry& g = pack.geometry;
  core::ExpertTierSpec s;
  s.tag = kTag;
  s.name = "glm5next";
  s.layers = g.main_layers();
  s.experts = g.expert_count;
  s.top_k = g.expert_used_count;
  s.hidden = g.embedding_length;
  s.intermediate = g.expert_ff;
  // Layers without experts get an entry too, so that an entry's index equals its layer number.
  for (int32_t i = 0; i < g.main_layers(); ++i)
    s.layer_entries.push_back(entry_of(pack.main_layer(i), g.clamp_exp(i)));
  s.experts_path = pack_path;
  s.experts_fd = pack_fd;
  s.experts_section = pack.experts;
  const model::LoadRequest& r = request;
  s.gpus = r.gpus;
  s.diag_tier_ram = r.diag_tier_ram;
  s.diag_tier_vram = r.diag_tier_vram;
  s.diag_tier_frozen = r.diag_tier_frozen ? 1 : 0;
  s.route_tail_skip = r.route_tail_skip;
  s.route_prior = r.route_prior;
  s.vram_reserve_mib = r.vram_reserve_mib;
  s.peer_reserve_mib = r.peer_reserve_mib;
  s.expert_cache = r.expert_cache;
  s.resident_budget = r.resident_budget;
  s.pool_workers = r.pool_workers;
  s.pool_affinity = r.pool_affinity;
  s.pool_affinity_set = r.pool_affinity_set ? 1 : 0;
  s.expert_profile = r.expert_profile;
  s.promotions_per_token = 128;
  s.use_margin = 2;
  s.use_halving_tokens = 256;
  s.vram_segment_bytes = 268435456;
  // Only packs whose experts can take the grouped prompt products get these two. The 8192 tokens
  // equal the widest window the forward runs.
  if (pack.has_prompt_moe()) {
    s.largest_blob = pack.expert_stride();
    s.peer_chunk_tokens = 8192;
  }
  return s;
}

// Starts from the main tier's spec, so request settings not overridden below also apply to the
// drafter.
core::ExpertTierSpec GlmModel::drafter_tier_spec() const {
  const GlmGeometry& g = pack.geometry;
  core::ExpertTierSpec s = tier_spec();
  const int32_t D = drafter_block();
  s.tag = "trevik glm5next drafter";
  s.name = "glm5next-mtp";
  s.layers = 1;
  // A block number outside the drafter table gives a default entry instead of an out-of-range
  // read.
  const GlmExpertLayer e = D >= 0 && static_cast<size_t>(D) < pack.drafter_layout.size()
                               ? pack.drafter_layout[static_cast<size_t>(D)]
                               : GlmExpertLayer{};
  s.layer_entries = {entry_of(e, g.clamp_exp(D))};
  s.experts_section = pack.mtp_experts;
  s.gpus.mode = 0;
  s.peer_chunk_tokens = 0;
  // Room for the experts of two tokens: with 8 experts per token the cache is 16.
  s.expert_cache = 2 * g.expert_used_count;
  s.diag_tier_vram = -1;
  return s;
}

// Needs the request and session_cache_bytes to be set already. The floors grow with the context,
// since both the session cache and the window workspace depend on it.
core::TierBudgets GlmModel::tier_reserve() const {
  const GlmGeometry& g = pack.geometry;
  const uint64_t C = request.max_context >= 1 ? static_cast<uint64_t>(request.max_context)
                                              : static_cast<uint64_t>(std::max<int64_t>(g.context_length, 0));
  const int64_t rows = static_cast<int64_t>(std::max<uint64_t>(C, 1));
  // Two window sizes, both limited by the context: at 100000 positions they are 8192 and 1024
  // rows, at 4096 they are 4096 and 1024. The first sizes the home floor, the second the prompt
  // budget.
  const int64_t R1 = std::min<int64_t>(rows, 8192), R2 = std::min<int64_t>(rows, 1024);
  const uint64_t S = static_cast<uint64_t>(std::max(request.slots, 0)) * session_cache_bytes;
  core::TierBudgets budgets;
  budgets.cache_floor_bytes = S + 256 * kMiB;
  // The workspace is counted in fp32 values, so the factor 4 turns it into bytes.
  budgets.home_floor_bytes = S + 4 * g.workspace_floats(C, R1) + 320 * kMiB;
  budgets.prompt_bytes = 4 * g.workspace_floats(C, R2) + 64 * kMiB;
  budgets.margin_bytes = 256 * kMiB;
  return budgets;
}

// Does nothing when the tier is already open or the pack has no expert layers. A failure returns
// with no tier left behind.
bool GlmModel::open_tier(model::LoadPlan& plan, std::string& error) {
  if (tier || pack.expert_layout.empty()) return true;
  const GlmGeometry& g = pack.geometry;
  const int64_t fixed_mib = static_cast<int64_t>(forward_fixed_bytes / kMiB);
  const int64_t asked = request.vram_reserve_set ? request.vram_reserve_mib : 0;
  // The larger of the user's reserve and the forward's fixed memory plus 512 MiB. With 1500 MiB
  // fixed, a request for 1024 becomes 2012, while one for 4096 stays 4096.
  const int64_t reserve = std::max<int64_t>(asked, fixed_mib + 512);
  request.vram_reserve_mib = static_cast<int32_t>(std::min<int64_t>(reserve, INT32_MAX));
  request.vram_reserve_set = true;
  platform::log_info(
      kTag, "the pass holds %d MiB on the card outside a window, so the tier leaves at least %d MiB free",
      static_cast<int>(fixed_mib), static_cast<int>(request.vram_reserve_mib));
  const uint64_t E = static_cast<uint64_t>(std::max(g.embedding_length, 0));
  const uint64_t U = static_cast<uint64_t>(std::max(g.expert_used_count, 0));
  // 32 bytes are eight fp32 values, so the first buffer has room for eight rows of E per routed
  // expert and the second for eight rows in total. With U = 8 and E = 4096 the first takes 1 MiB.
  // Buffers from an earlier call are kept.
  if ((expert_rows == nullptr && !pinned(expert_rows, U * E * 32)) ||
      (peer_rows == nullptr && !pinned(peer_rows, E * 32))) {
    error = "cannot allocate the pinned expert rows";
    return false;
  }
  if (cudaHostGetDevicePointer(&expert_rows_device, expert_rows, 0) != cudaSuccess) {
    cudaGetLastError();
    cudaFreeHost(expert_rows);
    // Nulled after the free so that the destructor does not free it again; peer_rows stays
    // allocated and is released there.
    expert_rows = nullptr;
    expert_rows_device = nullptr;
    error = "cannot map the pinned expert rows for the card";
    return false;
  }
  tier = std::make_shared<core::ExpertTier>(tier_spec());
  hooks = std::make_unique<model::TierPeerHooks>(tier);
  const core::TierBudgets budgets = tier_reserve();
  if (!hooks->open(budgets, expert_rows, plan, error)) {
    hooks.reset();
    tier.reset();
    return false;
  }
  return true;
}

// True also covers the cases with nothing to open, so callers must look at drafter_tier itself to
// know whether one exists.
bool GlmModel::open_drafter_tier(model::LoadPlan& plan, std::string& error) {
  if (drafter_tier) return true;
  const GlmGeometry& g = pack.geometry;
  if (g.nextn_predict_layers <= 0 || !request.use_drafter) return true;
  const int32_t D = drafter_block();
  if (!g.index_share_mtp) {
    error = "glm5next: blk." + std::to_string(D) +
            " is a next-n block with an indexer of its own, which this pass does not run: the pack drafts "
            "nothing";
    return false;
  }
  if (!layout_set(drafter_layout)) return true;
  core::ExpertTierSpec spec = drafter_tier_spec();
  if (spec.layer_entries.front().blob_bytes == 0) {
    error = "glm5next: blk." + std::to_string(D) +
            " has an expert layout the card can read but no blob behind it: the pack drafts nothing";
    return false;
  }
  drafter_tier = std::make_shared<core::ExpertTier>(std::move(spec));
  core::TierBudgets budgets{256 * kMiB, 256 * kMiB, 0, 256 * kMiB};
  std::string why;
  // The drafter's tier receives the same pinned rows as the main tier, so the two share one
  // buffer.
  if (!drafter_tier->open(budgets, expert_rows, plan, why)) {
    drafter_tier.reset();
    error = "glm5next: the drafter's expert tier did not open: " + why;
    return false;
  }
  return true;
}

// Returns code 0 on success and 2 with a text on failure. The session is added to the list only
// when every required step has succeeded.
model::Result GlmModel::plan(const model::LoadRequest& req, model::LoadPlan& plan,
                             model::SessionList& sessions) {
  if (req.files.empty()) return {2, "glm5next: no model path"};
  std::string error;
  if (!load(req.files[0], plan, error)) return {2, prefixed(error)};
  const GlmCacheShape shape = GlmCacheShape::from_geometry(pack.geometry);
  if (shape.kda_layers == 0 && shape.mla_layers == 0)
    return {2, "glm5next: geometry has no KDA or MLA layers"};
  // The requested context wins, then the pack's own length, then 1024: a request of 0 on a pack
  // that states 131072 gives 131072.
  const uint64_t C = req.max_context >= 1                ? static_cast<uint64_t>(req.max_context)
                     : pack.geometry.context_length >= 1 ? static_cast<uint64_t>(pack.geometry.context_length)
                                                         : 1024;
  request = req;
  // One session is built below, and tier_reserve multiplies the session cache by this count.
  request.slots = 1;
  // Both sizes feed the reserve computed inside open_tier, so they must be set before that call.
  session_cache_bytes = shape.session_bytes(C, 1);
  forward_fixed_bytes = pack.geometry.forward_bytes(pack, req.spec >= 2);
  if (!open_tier(plan, error)) return {2, prefixed(error)};
  if (!open_drafter_tier(plan, error)) platform::log_warning(kTag, "%s", error.c_str());
  // The drafter's message has been logged and is not fatal; clearing it keeps the old text out of
  // the session's error.
  error.clear();
  std::unique_ptr<GlmSession> session = make_glm_session(*this, shape, C, 1, error);
  if (!session) return {2, error};
  sessions.push_back(std::move(session));
  return {0, ""};
}

model::Result GlmModel::finish_load(const model::LoadRequest& req, model::SessionList& sessions) {
  (void)req;
  (void)sessions;
  // Null tiers are skipped. Unlike in plan, a drafter tier that was opened but cannot load its
  // experts does fail the load here.
  for (const std::shared_ptr<core::ExpertTier>& t : {tier, drafter_tier}) {
    std::string error;
    if (t && !t->load_experts(error)) return {2, prefixed(error)};
  }
  return {0, ""};
}

}  // namespace trevik::models::glm5next
