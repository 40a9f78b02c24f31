/*
 * Brings up the further cards of a layer split, each as a SplitStage that owns what it allocates
 * on its card. split_stage_cards loads or queues a stage's weights, creates its streams, probes
 * its link and divides the expert pairs. split_stage_sessions runs later on the same stages and
 * adds their sessions and, on the last one, the LM head. Much of the weight data goes through the
 * start's load plan, so it arrives after these functions return. A DeviceScope makes the stage's
 * card current for this work.
 */
#include "models/qwen4exp/start/split_stage.h"

#include <string>

#include "kernels/dense/cvec.h"
#include "kernels/dense/rope.h"
#include "models/qwen4exp/serve/hc_copies.h"
#include "models/qwen4exp/start/dense_i8.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/hc_tables.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr double kGib = 1073741824.0;
// That is 256 blocks of 32 values at 36 bytes, 9216 bytes.
constexpr uint64_t kScratchBytes = 8192 / 32 * 36;  // one q8_1 column of 8192 values

double free_gib() {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  return static_cast<double>(free) / kGib;
}

// The text follows the card number directly, so callers begin it with ": " or a blank. The result
// is the exit code 1.
int stage_fail(int32_t device, const std::string& text) {
  platform::log_error(kGenerateTag, "layer split, CUDA%d%s", device, text.c_str());
  return 1;
}

// Puts the native dense loader's layer range back to every layer on every way out.
struct LayerRangeGuard {
  ~LayerRangeGuard() { set_dense_layer_range(-1, -1); }
};

}  // namespace

SplitStage::~SplitStage() {
  // The calls below act on the current card, so the stage's own card comes first. The null tests
  // let a stage that failed halfway be destroyed as well. What uses the session and the weights
  // goes before the memory under them.
  core::DeviceScope scope(device);
  prompt.reset();
  verify.shutdown();
  verify_pipe.shutdown();
  pairs.clear();
  cache.reset();
  session.release_layers();
  if (session_memory != nullptr) cudaFree(session_memory);
  head.release();
  native.release();
  for (cudaStream_t& s : streams)
    if (s != nullptr) cudaStreamDestroy(s);
  if (event != nullptr) cudaEventDestroy(event);
  // The stage bound its card's kernels to its image position table (at its start or at a slot's
  // base): the binding goes with the table, or the card's next model would read its positions
  // through freed memory.
  if (image_positions != nullptr) kernels::set_image_positions(nullptr);
  for (void* p : {arena, int8_block, int8_scratch, image_positions})
    if (p != nullptr) cudaFree(p);
  cudaGetLastError();
}

int split_stage_cards(Context& c, SplitStages& stages, std::vector<core::ExpertPair>& all_pairs) {
  Options& o = *c.options;
  const ModelGeometry& g = c.shape;
  const std::vector<std::pair<int64_t, int64_t>> ranges = stage_ranges(*c.split_points, g.layers);
  for (size_t s = 0; s < c.split_cards->size() && s < ranges.size(); ++s) {
    // The stage joins the caller's list before it is filled, so on an early return its destructor
    // frees what it already holds.
    stages.push_back(std::make_unique<SplitStage>());
    SplitStage& st = *stages.back();
    st.device = (*c.split_cards)[s];
    st.first_layer = ranges[s].first;
    st.end_layer = ranges[s].second;
    std::string error;
    if (!card_preflight(st.device, error)) return fail(error);
    core::DeviceScope scope(st.device);
    LayerRangeGuard guard;
    // With split_on the loader is limited to the stage's layers and the skip set grows by what
    // lies outside them. Otherwise the stage takes the main card's skip set as it is. The log
    // names the last layer inclusively: [20, 34) prints as 20-33.
    if (c.split_on) {
      set_dense_layer_range(static_cast<int32_t>(st.first_layer), static_cast<int32_t>(st.end_layer));
      st.skip = *c.skip_tensors_full;
      c.skip_outside(st.first_layer, st.end_layer, st.skip);
      platform::log_info(kGenerateTag, "layer split: CUDA%d loads the dense weights of layers %lld-%lld only",
                         st.device, static_cast<long long>(st.first_layer), static_cast<long long>(st.end_layer - 1));
    } else {
      st.skip = *c.skip_tensors;
    }
    // Its own dense arena, laid out in the start's load pass.
    uint64_t bytes = 0;
    const pack::SkipSet* skip = st.skip.empty() ? nullptr : &st.skip;
    // Counts with the same skip set as the load below, so the arena's size fits what is laid out
    // in it. A size of 0 allocates nothing.
    bool ok = pack::DenseIndex::total_bytes(c.dense_index->index, bytes, error, skip);
    if (ok && bytes > 0 && cudaMalloc(&st.arena, bytes) != cudaSuccess) {
      cudaGetLastError();
      st.arena = nullptr;
      // An empty error makes the log below say that the arena does not fit, with the card's free
      // memory.
      error.clear();
      ok = false;
    }
    ok = ok && pack::DenseIndex::load(st.dense, *c.dense_index, reinterpret_cast<uintptr_t>(st.arena), bytes, error,
                                      skip, true, c.plan);
    if (!ok) {
      size_t free = 0, total = 0;
      core::cuda_mem_get_info(free, total);
      platform::log_error(kGenerateTag,
                          "layer split, CUDA%d weights: %s (%llu MiB needed, %llu MiB of %llu MiB free on that card)",
                          st.device, error.empty() ? "the weight arena does not fit" : error.c_str(),
                          static_cast<unsigned long long>(bytes >> 20), static_cast<unsigned long long>(free >> 20),
                          static_cast<unsigned long long>(total >> 20));
      return 1;
    }
    if (pack::HcFp8Table::present() && !hc_fp8(st.dense, st.first_layer, st.end_layer, nullptr, *c.plan, error))
      return stage_fail(st.device, ": " + error);
    if (!st.native.load(o.model_files, st.dense, error, nullptr, 0, c.plan))
      return stage_fail(st.device, " native dense projections: " + error);
    const uint64_t i8 = dense_i8_block_bytes(*c.int8_tensors, st.first_layer, st.end_layer, false);
    if (i8 > 0) {
      if (cudaMalloc(&st.int8_block, i8) != cudaSuccess) {
        cudaGetLastError();
        // Reset to null so the destructor does not free a pointer from a failed allocation.
        st.int8_block = nullptr;
        return stage_fail(st.device, platform::format_string(": no room for %.0f MiB of int8 projections",
                                                             static_cast<double>(i8) / 1048576.0));
      }
      if (cudaMalloc(&st.int8_scratch, kScratchBytes) != cudaSuccess) {
        cudaGetLastError();
        st.int8_scratch = nullptr;
        return stage_fail(st.device, platform::format_string(": no room for %.0f MiB of int8 projections",
                                                             static_cast<double>(i8) / 1048576.0));
      }
      if (!load_dense_i8(*c.int8_tensors, *c.pack, st.dense, reinterpret_cast<uintptr_t>(st.int8_block),
                         st.first_layer, st.end_layer, false, st.device, reinterpret_cast<uintptr_t>(st.int8_scratch),
                         *c.plan, error))
        return stage_fail(st.device, ": " + error);
      platform::log_info(kGenerateTag, "layer split: CUDA%d holds %.0f MiB of int8 projections", st.device,
                         static_cast<double>(i8) / 1048576.0);
    }
    if (!hc8_copies(st.dense, state_geometry_from(g, vocab_rows()), *c.plan, error))
      return stage_fail(st.device, ": " + error);
    if (cudaStreamCreateWithFlags(&st.streams[0], cudaStreamNonBlocking) != cudaSuccess ||
        cudaStreamCreateWithFlags(&st.streams[1], cudaStreamNonBlocking) != cudaSuccess ||
        cudaEventCreateWithFlags(&st.event, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      return stage_fail(st.device, ": its streams failed");
    }
    // Works on the current card, so the stage's scope must still be active.
    if (!kernels::cvec_replicate(error)) return stage_fail(st.device, ": " + error);
    if (c.image_positions != nullptr && !c.image_positions->empty()) {
      const uint64_t n = c.image_positions->size() * sizeof(int32_t);
      if (cudaMalloc(&st.image_positions, n) != cudaSuccess ||
          cudaMemcpy(st.image_positions, c.image_positions->data(), n, cudaMemcpyHostToDevice) != cudaSuccess) {
        cudaGetLastError();
        return stage_fail(st.device, ": the image position table failed");
      }
      // The kernels of this card keep reading the table after this call, so it belongs to the
      // stage, which unbinds it before freeing it.
      kernels::set_image_positions(static_cast<const int32_t*>(st.image_positions));
    }
    std::string source;
    const double rate = card_link_rate(st.device, o.reproducible, source);
    st.pcie_frac = stage_pcie_frac(o.pcie_frac, rate, o.diag_fixed_experts);
    platform::log_info(kGenerateTag, "layer split: CUDA%d PCIe probe %.1f GB/s (%s) -> pcie_frac %.2f", st.device,
                       rate > 0 ? rate : 0.0, source.c_str(), st.pcie_frac);
    platform::log_info(kGenerateTag, "layer split: CUDA%d holds its weights; %.2f GiB free (its session follows the "
                       "split search)",
                       st.device, free_gib());
  }

  // The pairs: each to the stage that runs its layer; CUDA0 keeps those below the first point.
  all_pairs = *c.profile_pairs;
  // all_pairs keeps the full ranking, as the context's list is cut to CUDA0's part next. parts[0]
  // is CUDA0's and parts[s + 1] belongs to stage s, hence the shifted index in the loop.
  std::vector<std::vector<core::ExpertPair>> parts = divide_pairs(all_pairs, *c.split_points);
  *c.profile_pairs = parts[0];
  for (size_t s = 0; s < stages.size() && s + 1 < parts.size(); ++s) stages[s]->pairs = parts[s + 1];
  return 0;
}

// The probe measures the current card, so the scope selects the one asked for.
double card_link_rate(int32_t device, bool reproducible, std::string& source) {
  core::DeviceScope scope(device);
  return pcie_probe(reproducible, source);
}

// Needs the stages as split_stage_cards left them, with their layer ranges and dense tensors set.
// A failure returns at once, and the stages' destructors free the sessions already made.
int split_stage_sessions(Context& c, SplitStages& stages) {
  Options& o = *c.options;
  const StateGeometry sg = state_geometry_from(c.shape, vocab_rows());
  for (size_t s = 0; s < stages.size(); ++s) {
    SplitStage& st = *stages[s];
    const bool last = s + 1 == stages.size();
    core::DeviceScope scope(st.device);
    const uint64_t bytes = native_session_bytes(sg, o.max_context, c.top_k, st.first_layer, st.end_layer);
    if (cudaMalloc(&st.session_memory, bytes) != cudaSuccess) {
      cudaGetLastError();
      st.session_memory = nullptr;
      return stage_fail(st.device, ": the session state failed");
    }
    if (NativeState::carve(sg, o.max_context, c.top_k, st.session_memory, st.session, st.first_layer,
                           st.end_layer) == 0)
      return stage_fail(st.device, ": the session state failed");
    // Passing 0 as the full size prints `bytes` for both the present and the full size.
    kv_load_line("cuda" + std::to_string(st.device), bytes, o.max_context, "", 0);
    // Checked on each stage, although just the last one loads a head from it.
    if (st.dense.find("output.weight") == nullptr)
      return stage_fail(st.device, " head: output.weight is missing");
    if (last) {
      std::string error;
      const pack::DenseTensor* output = st.dense.find("output.weight");
      if (!st.head.load(HeadFiles{o.model_files, c.pack->section("head_i8")}, c.pack->meta(), c.shape.hidden,
                        output->ne1, *c.plan, error))
        return stage_fail(st.device, " head: " + error + vram_free_text());
      // The step runs after the load, when this loop's `st` is gone, so it keeps a plain pointer.
      // The stage is held by a unique_ptr and does not move when the list grows, but the step must
      // run while the list still exists.
      SplitStage* stage = &st;
      c.post_steps->push_back([stage](std::string& why) {
        // The step may run with another card current, so it selects the stage's card again.
        core::DeviceScope on_card(stage->device);
        return stage->head.build_planes(why);
      });
    }
    platform::log_info(kGenerateTag, "layer split: CUDA%d holds its weights, session [%lld, %lld)%s; %.2f GiB free",
                       st.device, static_cast<long long>(st.first_layer), static_cast<long long>(st.end_layer),
                       last ? " and the head" : "", free_gib());
  }
  return 0;
}

}  // namespace trevik::models::qwen4exp::generate
