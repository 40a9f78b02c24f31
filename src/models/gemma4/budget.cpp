/*
 * Works out how the card's memory is divided between the fixed buffers, the KV caches, the routed
 * experts and a reserve. The Gemma4Params methods estimate bytes from the model's shape alone.
 * plan_budget combines them with the free memory, refuses a context that cannot fit, and lets
 * open_tier decide how many experts stay on the card. finish_load comes after it, since it relies
 * on the pool_mode, reserve_total and tier set there; it loads the experts, creates the sessions
 * and, when serving, turns the memory still free into the KV pool's limit.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "kernels/wgemm/window_gemm.h"
#include "models/gemma4/loaded.h"
#include "models/gemma4/prompt_bytes.h"
#include "models/gemma4/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::gemma4 {

namespace {

constexpr const char* kTag = "trevik gemma4";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr double kGiB = 1073741824.0;

// Only the value 1 selects one-byte fp8 elements; any other value counts as fp16.
uint64_t cache_bytes(int kv_fp8) { return kv_fp8 == 1 ? 1 : 2; }

std::string text_of(uint64_t v) { return std::to_string(v); }

}  // namespace

// Estimates one session's memory. Sliding layers cost a ring of fixed size however long the
// context is; only global layers grow with `positions`. A global layer with 2 KV heads of width
// 512 in fp16 takes 512 x 2 x 2 x 2 = 4096 bytes a position, or half that when keys and values
// share one tensor.
uint64_t Gemma4Params::session_kv_bytes(int64_t positions, int kv_fp8) const {
  const uint64_t b = cache_bytes(kv_fp8);
  uint64_t total = 0;
  for (int i = 0; i < n_layer; ++i) {
    const LayerGeometry g = layer(i);
    const uint64_t slots =
        g.window > 0 ? static_cast<uint64_t>(g.window + ring_slack) : static_cast<uint64_t>(positions);
    total += slots * static_cast<uint64_t>(g.head_dim) * (g.shared_kv ? 1 : 2) * static_cast<uint64_t>(g.kv_heads) * b;
  }
  return total + 64 * static_cast<uint64_t>(n_vocab) + 96 * kMiB;
}

// Sizes one workspace that can hold either MLP product: the paired one from n_embd to mlp_width,
// and the single one back. The maximum is taken for each component separately, so partials of 100
// and 60 with counters of 8 and 12 give {400, 12}. Without NVFP4 nothing is needed.
std::pair<uint64_t, uint64_t> Gemma4Params::mlp_gemm_workspace(uint64_t mlp_width, bool mlp_nvfp4) const {
  if (!mlp_nvfp4) return {0, 0};
  uint64_t bytes = 0, flags = 0;
  // Fills in just the shape of a product and asks it for its sizes; no matrix data is attached.
  const auto take = [&](int count, int64_t k, int64_t rows) {
    kernels::wgemm::WindowGemm g;
    g.kind = kernels::wgemm::kNvfp4;
    g.k = k;
    g.count = count;
    g.mode = count == 2 ? kernels::wgemm::kSwiglu : kernels::wgemm::kStore;
    for (int m = 0; m < count; ++m) g.mats[m].rows = rows;
    int64_t partials = 0, counters = 0;
    g.workspace(&partials, &counters);
    bytes = std::max(bytes, 4 * static_cast<uint64_t>(partials));
    flags = std::max(flags, static_cast<uint64_t>(counters));
  };
  take(2, n_embd, static_cast<int64_t>(mlp_width));
  take(1, static_cast<int64_t>(mlp_width), n_embd);
  return {bytes, flags};
}

// Estimates the buffers that the sessions share. `positions` affects only the prompt path's term,
// so the rest is a constant for a given model and mode.
uint64_t Gemma4Params::shared_bytes(uint64_t F, bool mlp_nvfp4, int64_t positions, int kv_fp8, bool any_mxfp8,
                                    bool pool) const {
  const bool experts = n_expert > 0;
  // Has to agree with window_rows, which gives the same 16 rows for an expert model outside pool
  // mode and otherwise at most 64.
  const uint64_t R = !pool && experts ? 16 : 64;
  const uint64_t E = static_cast<uint64_t>(n_embd), V = static_cast<uint64_t>(n_vocab);
  // The buffers serve both kinds of layer, so the wider head counts: widths of 256 and 512 give
  // 512.
  const int64_t D = std::max(head_dim, head_dim_full);
  const uint64_t Q = static_cast<uint64_t>(n_head) * static_cast<uint64_t>(D);
  const uint64_t Fe = static_cast<uint64_t>(n_ff_expert), Xu = static_cast<uint64_t>(n_expert_used);
  const auto [W, P] = mlp_gemm_workspace(F, mlp_nvfp4);
  // With E = 2048, Q = 4096 and F = 8192 a row takes 16 x 2048 + 12 x 12288 = 180224 bytes.
  const uint64_t per_row = 16 * E + 12 * (Q + F);
  uint64_t total = R * per_row + 4 * (R * V + P + W);
  total += experts ? 4 * R * (E + 4 * Fe) * Xu + 320 * kMiB : 256 * kMiB;
  const uint64_t partials = 4 * partials_floats(16, n_head, D);
  total += partials;
  // Adds a second set of buffers for 16 rows. The expert factor 64 below is the earlier 4 x R with
  // R = 16.
  if (pool || !experts) {
    total += 16 * per_row + 4 * (P + W) + partials;
    if (experts) total += 64 * (E + 4 * Fe) * Xu + 64 * kMiB;
  }
  return total + prompt_path_bytes(*this, F, mlp_nvfp4, positions, kv_fp8, any_mxfp8);
}

// Counts global layers only, as the sliding ones do not grow with the context. The whole context
// costs this times its length, plus ring_bytes.
uint64_t Gemma4Model::kv_bytes_per_position() const {
  const Gemma4Params& p = pack.params;
  uint64_t total = 0;
  for (int i = 0; i < p.n_layer; ++i)
    if (!p.sliding[static_cast<size_t>(i)])
      total += static_cast<uint64_t>(p.n_head_kv_full) * static_cast<uint64_t>(p.head_dim_full) *
               (p.shared_kv ? 1 : 2) * cache_bytes(kv_fp8);
  return total;
}

uint64_t Gemma4Model::ring_bytes() const {
  const Gemma4Params& p = pack.params;
  uint64_t total = 0;
  for (int i = 0; i < p.n_layer; ++i)
    if (p.sliding[static_cast<size_t>(i)])
      total += 2 * static_cast<uint64_t>(p.window + ring_slack) * cache_bytes(kv_fp8) *
               static_cast<uint64_t>(p.head_dim) * static_cast<uint64_t>(p.n_head_kv);
  return total;
}

// Returns 0 when the query fails or the reserve exceeds the free memory; the comparison keeps the
// unsigned difference from wrapping.
uint64_t Gemma4Model::free_beyond_reserve() const {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) return 0;
  return free > reserve_total ? free - reserve_total : 0;
}

// Gives the bytes of one expert summed over the layers, and the largest single blob. Each blob is
// first rounded up to a multiple of 256: 1000 becomes 1024, and 1024 stays.
std::pair<uint64_t, uint64_t> Gemma4Model::expert_blob_stats() const {
  uint64_t sum = 0, largest = 0;
  for (const ExpertLayoutRow& row : pack.expert_layout) {
    const uint64_t rounded = (row.blob_bytes + 255) / 256 * 256;
    sum += rounded;
    largest = std::max(largest, rounded);
  }
  return {sum, largest};
}

int32_t Gemma4Model::window_rows() const {
  if (!pool_mode && pack.params.n_expert > 0) return 16;
  return offcard_active() ? 16 : 64;
}

bool Gemma4Model::offcard_active() const { return offcard && offcard->active(); }

// Chooses how many experts a layer keeps on the card, then opens the tier with that split. `need`
// is what has to stay available for everything else.
bool Gemma4Model::open_tier(const model::LoadRequest& req, uint64_t need, uint64_t free, core::LoadPlan& plan,
                            std::string& error) {
  const Gemma4Params& p = pack.params;
  const auto [s, c] = expert_blob_stats();
  const uint64_t X = static_cast<uint64_t>(p.n_expert);
  const uint64_t budget = free > need ? free - need : 0;
  // Solves r x s + 2c x (X - r) <= budget for r: a resident expert costs s over all layers, one
  // off the card costs two largest blobs. With s = 100, c = 5, X = 128 and a budget of 5780, r =
  // 4500 / 90 = 50. The conditions rule out a zero divisor and unsigned wrap.
  const uint64_t fit = 2 * c * X < budget && 2 * c < s ? (budget - 2 * c * X) / (s - 2 * c) : 0;
  uint64_t resident = std::min(X, fit);
  // The request counts experts over all layers, so it is divided by the layer count, rounding
  // down: 1000 over 30 layers allows 33 in each.
  if (req.expert_cache > 0) resident = std::min<uint64_t>(resident, static_cast<uint64_t>(req.expert_cache / p.n_layer));
  if (req.diag_tier_vram >= 0 && static_cast<uint64_t>(req.diag_tier_vram) < resident)
    resident = static_cast<uint64_t>(req.diag_tier_vram);
  offcard_per_layer = static_cast<int>(X - resident);
  largest_blob = c;

  core::ExpertTierSpec spec;
  spec.tag = kTag;
  spec.name = "gemma4";
  spec.layers = p.n_layer;
  spec.experts = p.n_expert;
  spec.top_k = p.n_expert_used;
  spec.hidden = p.n_embd;
  spec.intermediate = p.n_ff_expert;
  for (const ExpertLayoutRow& row : pack.expert_layout) {
    core::ExpertLayerEntry e;
    e.gate_type = row.gate_type;
    e.down_type = row.up_type;
    e.offset = row.offset;
    e.blob_bytes = row.blob_bytes;
    e.gelu = 1;
    spec.layer_entries.push_back(e);
  }
  spec.experts_path = pack.pack.path();
  spec.experts_fd = pack_fd;
  spec.experts_section = pack.experts;
  spec.gpus = req.gpus;
  spec.diag_tier_ram = req.diag_tier_ram;
  // Experts off the card run on the CPU pool; the tier still keeps its floor of one card copy
  // for each expert a token routes to, so a smaller VRAM count only moves experts off the card.
  spec.diag_tier_vram =
      req.diag_tier_vram >= 0 ? std::max(req.diag_tier_vram, p.n_expert_used) : req.diag_tier_vram;
  spec.diag_tier_frozen = req.diag_tier_frozen ? 1 : 0;
  spec.vram_reserve_mib = req.vram_reserve_mib;
  spec.peer_reserve_mib = req.peer_reserve_mib;
  spec.expert_cache = req.expert_cache;
  spec.resident_budget = req.resident_budget;
  spec.pool_workers = req.pool_workers;
  spec.pool_affinity = req.pool_affinity;
  spec.pool_affinity_set = req.pool_affinity_set ? 1 : 0;
  spec.expert_profile = req.expert_profile;
  spec.model_layers = p.n_layer;
  spec.largest_blob = c;
  spec.route_tail_skip = req.route_tail_skip;
  spec.route_prior = req.route_prior;

  const uint64_t row_bytes = static_cast<uint64_t>(p.n_embd) * 512;
  // The old tier was given expert_rows when it opened, so it goes before the rows are freed.
  // Clearing the pointer prevents a second free if the allocation below fails.
  tier.reset();
  if (expert_rows != nullptr) cudaFreeHost(expert_rows);
  expert_rows = nullptr;
  if (cudaHostAlloc(&expert_rows, row_bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    // Clears the runtime's stored error so that a later check does not report this failure as its
    // own.
    cudaGetLastError();
    expert_rows = nullptr;
    error = "cannot pin the experts' host rows";
    return false;
  }
  tier = std::make_unique<core::ExpertTier>(std::move(spec));
  // Reserves the same two blobs for each expert off the card as the calculation of `fit`; change
  // both together.
  const uint64_t floor = need + 2 * c * static_cast<uint64_t>(offcard_per_layer);
  return tier->open(core::TierBudgets{floor, floor, need, 0}, expert_rows, plan, error);
}

model::Result Gemma4Model::plan_budget(const model::LoadRequest& req, core::LoadPlan& plan) {
  const Gemma4Params& p = pack.params;
  const int64_t M = max_context_;
  const uint64_t S = static_cast<uint64_t>(std::max(req.slots, 1));
  size_t free_now = 0, total_now = 0;
  core::cuda_mem_get_info(free_now, total_now);
  const uint64_t T = free_now;
  vram_reserve = req.vram_reserve_mib > 0 ? static_cast<uint64_t>(req.vram_reserve_mib) * kMiB : 1024 * kMiB;
  // free_beyond_reserve subtracts this sum, so it has to be set before finish_load measures the
  // pool.
  reserve_total = vram_reserve + picture_share;
  pool_mode = req.serve;
  const bool experts = p.n_expert >= 1;
  const auto [sum, largest] = expert_blob_stats();
  // The least the experts need: as many resident in each layer as a token uses, plus two largest
  // blobs for each expert.
  const uint64_t Z = experts ? static_cast<uint64_t>(p.n_expert_used) * sum + static_cast<uint64_t>(p.n_expert) * largest * 2 : 0;
  const auto B = [&](int64_t n) { return p.shared_bytes(mlp_width, mlp_nvfp4, n, kv_fp8, any_mxfp8, pool_mode); };
  const auto K = [&](int64_t n) { return p.session_kv_bytes(n, kv_fp8); };
  uint64_t N = 0;
  // Serving sessions draw on a common pool, so one conversation of the whole context has to fit,
  // not one for each slot.
  if (pool_mode) {
    N = reserve_total + B(M) + K(M);
    N = N > 80 * kMiB ? N - 80 * kMiB : 0;
    if (T < N)
      return model::Result::failed("gemma4: --max-context " + std::to_string(M) + " needs " + text_of(N / kMiB) +
                                   " MiB beside the weights for one conversation of the whole context, " +
                                   text_of(T / kMiB) + " MiB are free (a smaller --max-context or --kv fp8)");
  } else {
    // Outside pool mode each session holds caches for the whole context, hence the factor S.
    N = B(M) + S * K(M) + reserve_total;
    if (T < N + Z) {
      // Estimates the longest context that fits as a straight line. The differences between 2 and
      // 1 positions cancel the constant parts. With 10 GiB free, a base of 6 GiB and a step of 1
      // MiB, 4096 positions fit. A step of 0 reports 0 instead of dividing.
      const uint64_t base = B(0) + S * K(0) + Z + reserve_total;
      const uint64_t step = S * (K(2) - K(1)) + B(2) - B(1);
      const uint64_t positions = T > base && step > 0 ? (T - base) / step : 0;
      return model::Result::failed("gemma4: --max-context " + std::to_string(M) + " needs " + text_of((N + Z) / kMiB) +
                                   " MiB beside the weights, " + text_of(T / kMiB) + " MiB are free: at most about " +
                                   text_of(positions) +
                                   " positions fit (a smaller --max-context, --kv fp8 or a lower --max-running)");
    }
  }
  max_context_ = M;
  uint64_t card_bytes = 0;
  std::string error;
  if (experts) {
    if (!open_tier(req, N, T, plan, error))
      return model::Result::failed(error.rfind("gemma4: ", 0) == 0 ? error : "gemma4: " + error);
    for (const core::CardUsage& u : tier->card_usage()) card_bytes += u.expert_bytes;
  }
  int mxfp8_layers = 0;
  for (const ExpertLayoutRow& row : pack.expert_layout) mxfp8_layers += row.gate_type == 46 ? 1 : 0;
  std::string types = "NVFP4";
  if (mxfp8_layers == p.n_layer && experts) types = "MXFP8";
  else if (mxfp8_layers > 0) types = "NVFP4, MXFP8 at " + std::to_string(mxfp8_layers) + " layers";
  // Stays empty for a model without experts, so the log line drops the passage and the tier is not
  // touched.
  char part[160] = "";
  if (experts)
    std::snprintf(part, sizeof part, ", experts (%s) %.2f GiB on the card (%lld of %d a layer), %.2f GiB in RAM",
                  types.c_str(), static_cast<double>(card_bytes) / kGiB,
                  static_cast<long long>(tier->total_slots() / p.n_layer), p.n_expert,
                  static_cast<double>(tier->ram_place_bytes()) / kGiB);
  platform::log_info(kTag,
                     "weights: projections and head %.2f GiB (%s)%s, embedding %.2f GiB in RAM; context %lld x %llu "
                     "sessions, %s KV",
                     static_cast<double>(weight_bytes) / kGiB, mlp_nvfp4 ? "FP8, the MLP NVFP4" : "FP8", part,
                     static_cast<double>(p.n_vocab) * p.n_embd * 2 / kGiB, static_cast<long long>(M),
                     static_cast<unsigned long long>(S), kv_fp8 == 1 ? "fp8" : "fp16");
  return {};
}

model::Result Gemma4Model::finish_load(const model::LoadRequest& req, model::SessionList& sessions) {
  std::string error;
  if (tier) {
    // A failure in either step leaves `offcard` empty, so the single test below catches both.
    if (tier->load_experts(error)) offcard = OffCardExperts::create(*this, *tier, expert_rows, error);
    if (!offcard) return model::Result::failed(error.rfind("gemma4: ", 0) == 0 ? error : "gemma4: " + error);
  }
  if (pool_mode) {
    int least = 0, greatest = 0;
    cudaDeviceGetStreamPriorityRange(&least, &greatest);
    if (cudaStreamCreateWithPriority(&stream, cudaStreamNonBlocking, greatest) != cudaSuccess) {
      cudaGetLastError();
      stream = nullptr;
      return model::Result::failed("gemma4: cannot create a stream");
    }
  }
  const int32_t S = std::max(req.slots, 1);
  const uint64_t whole = kv_bytes_per_position() * static_cast<uint64_t>(max_context_) + ring_bytes();
  for (int32_t k = 0; k < S; ++k) {
    // The first slot is always attempted. Each further one needs enough free memory, measured
    // anew, to leave room for a whole conversation; stopping early is logged and is not an error.
    if (pool_mode && k >= 1 && free_beyond_reserve() < whole + slot_floor_bytes + 16 * kMiB) {
      platform::log_info(kTag, "%d slots of %d: the next would leave the KV pool short of one conversation of the "
                               "whole context", k, S);
      break;
    }
    std::unique_ptr<Session> s = Session::create(*this, error);
    if (!s) return model::Result::failed("gemma4: " + error);
    sessions.push_back(std::move(s));
  }
  // Settling starts once all the sessions exist, and the first failure ends the load.
  for (auto& s : sessions) {
    model::Result r = s->settle();
    if (r.code != 0) return r;
  }
  if (!pool_mode) return {};
  // Measured after the sessions are created and settled, so card memory they already hold is not
  // counted into the pool.
  const uint64_t pool = free_beyond_reserve();
  const uint64_t need = slot_floor_bytes + whole;
  if (pool < need)
    return model::Result::failed("gemma4: the KV pool's " + text_of(pool / kMiB) +
                                 " MiB do not hold one conversation of the whole context (" + text_of(need / kMiB) +
                                 " MiB); lower --max-context");
  kv_pool.limit.store(pool);
  const uint64_t per = kv_bytes_per_position();
  // A pool of 4 GiB at 64 KiB a position is logged as 65536 positions. A model without global
  // layers has 0 bytes a position, and the test avoids that division.
  platform::log_info(kTag,
                     "KV pool: %.2f GiB for the running slots' logits (%.0f MiB each at least), rings and cells, %lld "
                     "positions in all (%.1f KiB each)",
                     static_cast<double>(pool) / kGiB, static_cast<double>(slot_floor_bytes) / kMiB,
                     static_cast<long long>(per == 0 ? 1 : pool / per), static_cast<double>(per) / 1024.0);
  return {};
}

}  // namespace trevik::models::gemma4
