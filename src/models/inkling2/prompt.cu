// The inkling2 long-prompt reader: its creation with the main card's lane, the read loop over the
// chunks, the drain after a failed read, the chunk forward with one layer forward per block step
// and the routed experts of a prompt layer.
#include "models/inkling2/prompt.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kernels/dense/row_norm.h"
#include "kernels/iqmv/iq_dequant.h"
#include "kernels/moe/moe.h"
#include "model/beside_credit.h"
#include "models/inkling2/attn_inputs.h"
#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/prompt.h"
#include "models/inkling2/kernels/route.h"
#include "models/inkling2/model.h"
#include "models/inkling2/prompt_reads.h"
#include "models/inkling2/session.h"
#include "platform/gpu/vmm.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "prefill/lowp/moe_fp4.h"
#include "prefill/lowp/moe_mxfp8.h"
#include "prefill/lowp/q8_gemm.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kTag = "trevik inkling2";
constexpr int32_t kBf16 = 30;
std::atomic<int64_t> arena_threshold_override{0};
std::atomic<int> small_chunk_override{0};
std::atomic<PromptVisitRows*> visit_rows_receiver{nullptr};

// The most rows of a chunk that stages only the RAM experts it routes (1024, or a test's figure).
int small_chunk() {
  const int o = small_chunk_override.load();
  return o > 0 ? o : 1024;
}

template <class T = float>
T* as(void* p) {
  return static_cast<T*>(p);
}

// Whether the model lends expert copies into the prompt arena between reads.
bool arena_mode(const InklingModel& m) {
  return m.ram_expert_count > 0 && m.request.expert_cache == 0 && m.request.slots <= 1 && m.split_layer == 0 &&
         m.second_device < 0 && m.peer == nullptr && core::vmm_supported();
}

void throw_on(cudaError_t e, const char* what) {
  if (e == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(e));
}

}  // namespace

int64_t Prompt::threshold(const InklingModel& model) {
  if (!arena_mode(model)) return 16;
  const int64_t o = arena_threshold_override.load();
  if (o > 0) return o;
#if defined(TREVIK_FLAVOUR_HOST)
  // An engine process on the stand-in takes the lowered figure from its environment, so that a
  // test's spilled reads stay a few tens of rows.
  if (const char* v = std::getenv("TREVIK_HOST_INKLING2_ARENA_ROWS"); v != nullptr) {
    const long long rows = std::atoll(v);
    if (rows > 0) return rows;
  }
#endif
  return 64;
}

void Prompt::set_arena_threshold_for_tests(int64_t rows) { arena_threshold_override.store(rows); }

void Prompt::set_small_chunk_for_tests(int rows) { small_chunk_override.store(rows); }

void Prompt::set_visit_rows_for_tests(PromptVisitRows* rows) { visit_rows_receiver.store(rows); }

void Prompt::keep_rows(std::vector<std::vector<float>> PromptVisitRows::*which, int32_t visit, const void* from,
                       int rows) {
  PromptVisitRows* to = visit_rows_receiver.load();
  if (to == nullptr) return;
  const uint64_t W = static_cast<uint64_t>(model_.pack.geometry.width);
  std::vector<std::vector<float>>& all = to->*which;
  if (all.size() <= static_cast<size_t>(visit)) all.resize(static_cast<size_t>(visit) + 1);
  std::vector<float>& row = all[static_cast<size_t>(visit)];
  row.assign(static_cast<size_t>(rows) * W, NAN);
  cudaStream_t st = lanes_[lane_].stream;
  if (cudaMemcpyAsync(row.data(), from, row.size() * 4, cudaMemcpyDeviceToHost, st) != cudaSuccess ||
      core::window_sync::host_sync(st) != cudaSuccess) {
    cudaGetLastError();
    row.assign(row.size(), NAN);  // a copy that failed reads as no row, never as a stale one
  }
}

Prompt::Prompt(InklingModel& model)
    : model_(model),
      wide_(WideChunkHooks{
          [this] { return lanes_[0].memory.reserved != 0; },
          [this] { return lanes_[0].memory.reserved - lanes_[0].memory.backed; },
          [this] { return !model_.loans.empty(); },
          [this](uint64_t bytes) { return model_.loan_for_wide_chunk(bytes); },
          [this](uint64_t bytes) { return model_.loan_expert_memory(bytes); },
          [this](bool& oom) { return lane_memory_widen(lanes_[0].memory, oom); },
          [this] { return lane_memory_narrow(lanes_[0].memory); },
          [this](const char* message) { model_.wedge(message); },
          [this](int rows) {
            chunk_rows_ = rows;
            lane_ = 0;
            recarve();
          }}) {}

std::unique_ptr<Prompt> Prompt::make(InklingModel& model, cudaStream_t stream, std::string& error) {
  std::unique_ptr<Prompt> p(new Prompt(model));
  if (!p->setup(stream, error)) return nullptr;
  return p;
}

bool Prompt::setup(cudaStream_t stream, std::string& error) {
  const InklingGeometry& g = model_.pack.geometry;
  if (!ForwardBlocks::plan(g, blocks_, error)) return false;
  const bool split = model_.split_layer > 0;
  std::vector<int32_t> card_of(static_cast<size_t>(g.block_count), 0);
  if (split)
    for (int32_t l = model_.split_layer; l < g.block_count; ++l) card_of[static_cast<size_t>(l)] = 1;
  stages_ = ForwardBlocks::segments(g, blocks_, card_of);
  cudaSetDevice(model_.main_device);
  for (cudaEvent_t& e : chunk_events_)
    if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      error = "cannot create the prompt path's events";
      return false;
    }
  lane_count_ = split ? 2 : 1;
  lanes_[0].stream = stream;
  for (int i = lane_count_ - 1; i >= 0; --i) {
    Lane& lane = lanes_[i];
    lane_ = i;
    lane.device = i == 0 ? model_.main_device : model_.second_device;
    cudaSetDevice(lane.device);
    if (i == 1) {
      if (cudaStreamCreateWithFlags(&lane.stream, cudaStreamNonBlocking) != cudaSuccess) {
        cudaGetLastError();
        lane.stream = nullptr;
        error = "cannot create the prompt path's second stream";
        return false;
      }
      lane.own_stream = true;
    }
    if (cudaEventCreateWithFlags(&lane.event, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      lane.event = nullptr;
      error = "cannot create the prompt path's events";
      return false;
    }
    lane.mmq = prefill::mmq::make_context();
    if (!setup_lane(error)) return false;
  }
  lane_ = 0;
  cudaSetDevice(model_.main_device);
  if (split) {
    for (const CardSegment& stage : stages_) handoff_slots_ = std::max(handoff_slots_, stage.needs.size());
    const uint64_t bytes = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(chunk_rows_) * (handoff_slots_ + 4) * 4;
    if (cudaHostAlloc(reinterpret_cast<void**>(&handoff_), bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      handoff_ = nullptr;
      error = "cannot pin " + std::to_string(bytes >> 20) + " MiB for the layer split's prompt hand-offs";
      return false;
    }
  }
  platform::log_info(kTag, "prompt reader: chunks of %d rows, %llu MiB of workspace on %d card(s)", chunk_rows_,
                     static_cast<unsigned long long>(lanes_[0].memory.backed >> 20), lane_count_);
  const int32_t K = g.expert_used, N = g.expert_count;
  if (!model_.copy_slot.empty()) {
    if (cudaHostAlloc(reinterpret_cast<void**>(&routed_ids_), static_cast<size_t>(K) * 4096, cudaHostAllocPortable) !=
        cudaSuccess) {
      cudaGetLastError();
      routed_ids_ = nullptr;
      error = "cannot pin the prompt path's routed slots";
      return false;
    }
    routed_flags_.assign(static_cast<size_t>(N), 0);
  }
  next_staged_.assign(blocks_.steps.size(), -1);
  for (size_t i = blocks_.steps.size(); i-- > 0;) {
    next_staged_[i] = first_staged_;
    const int32_t layer = g.visits[static_cast<size_t>(blocks_.steps[i].visit)].layer;
    // Staging ahead runs on the main card's staging stream: only its layers take part.
    if (model_.layers[static_cast<size_t>(layer)].slot_table != nullptr && !model_.on_second_card(layer))
      first_staged_ = static_cast<int>(i);
  }
  if (first_staged_ >= 0) {
    bool ok = cudaStreamCreateWithFlags(&staging_stream_, cudaStreamNonBlocking) == cudaSuccess;
    for (cudaEvent_t& e : staging_events_)
      ok = ok && cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess;
    if (!ok) {
      cudaGetLastError();
      error = "cannot create the prompt staging's stream";
      return false;
    }
  }
  return true;
}

bool Prompt::lane_features() const { return lane_ == 0 && model_.drafter_weights != nullptr; }

bool Prompt::taking_features() const {
  // A layer split's second card would have to hand its visits' rows back: its reads leave the
  // drafter's context to the windows after them.
  return features_ && lane_count_ == 1 && lanes_[0].slots[42] != nullptr;
}

bool Prompt::recarve() {
  Lane& lane = lanes_[lane_];
  return PromptWorkspace::recarve(lane.memory.base, lane.slots, model_.pack.geometry, chunk_rows_, lane_features(),
                                  lane.stream);
}

bool Prompt::setup_lane(std::string& error) {
  const InklingGeometry& g = model_.pack.geometry;
  Lane& lane = lanes_[lane_];
  const uint64_t length = PromptWorkspace::carve(nullptr, lane.slots, g, chunk_rows_, lane_features());
  const bool arena = lane_ == 0 && arena_mode(model_);
  const uint64_t wide =
      arena ? PromptWorkspace::carve(nullptr, lane.slots, g, kWideChunkRows, lane_features()) : length;
  if (!lane_memory_setup(lane.memory, arena, length, wide, error)) return false;
  if (!recarve()) {
    cudaGetLastError();
    error = "the prompt path's setup failed";
    return false;
  }
  if (arena) {
    const uint64_t bytes =
        static_cast<uint64_t>(static_cast<uint8_t*>(lane.slots[45]) - static_cast<uint8_t*>(lane.memory.base));
    model_.set_prompt_arena(lane.memory.base, bytes);
    arena_given_ = true;
  }
  for (size_t l = 0; l < model_.layers.size(); ++l) {
    const InklingLayer& L = model_.layers[l];
    if ((model_.on_second_card(static_cast<int32_t>(l)) ? 1 : 0) != lane_) continue;
    if (!prompt_needs_mmq_tiles(L.gate_up_type, L.down_type, g.width, g.expert_ff, g.expert_count)) continue;
    if (!check_prompt_mmq_tile(L.gate_up_type, 2 * static_cast<int64_t>(g.expert_ff), error) ||
        !check_prompt_mmq_tile(L.down_type, g.width, error)) {
      core::window_sync::host_sync(lane.stream);
      cudaGetLastError();
      return false;
    }
  }
  if (core::window_sync::host_sync(lane.stream) != cudaSuccess) {
    cudaGetLastError();
    error = "the prompt path's setup failed";
    return false;
  }
  return true;
}

Prompt::~Prompt() {
  int current = -1;
  cudaGetDevice(&current);
  cudaSetDevice(model_.main_device);
  // Loaned expert copies may still sit in the arena: its memory stays when they cannot come back.
  const bool free_memory = !arena_given_ || model_.set_prompt_arena(nullptr, 0);
  for (cudaEvent_t e : chunk_events_)
    if (e) cudaEventDestroy(e);
  if (lane_count_ > 1 || peer_open_ || lanes_[1].stream != nullptr) {
    Lane& second = lanes_[1];
    cudaSetDevice(second.device);
    if (second.event) cudaEventDestroy(second.event);
    if (second.own_stream && second.stream) cudaStreamDestroy(second.stream);
    lane_memory_free(second.memory);
    cudaSetDevice(model_.main_device);
  }
  if (lanes_[0].event) cudaEventDestroy(lanes_[0].event);
  for (cudaEvent_t e : staging_events_)
    if (e) cudaEventDestroy(e);
  if (staging_stream_) cudaStreamDestroy(staging_stream_);
  if (free_memory) lane_memory_free(lanes_[0].memory);
  if (routed_ids_) cudaFreeHost(routed_ids_);
  if (handoff_) cudaFreeHost(handoff_);
  for (void* p : {static_cast<void*>(peer_rows_), static_cast<void*>(peer_ids_), static_cast<void*>(peer_weights_),
                  static_cast<void*>(peer_count_), static_cast<void*>(peer_back_)})
    if (p) cudaFreeHost(p);
  if (peer_row_list_) cudaFree(peer_row_list_);
  cudaGetLastError();
  if (current >= 0) cudaSetDevice(current);
}

void Prompt::bind(const PromptBinding& binding) {
  kv_ = binding.kv;
  drafter_ = binding.drafter;
  peer_failed_ = false;  // a lane that failed is tried again on this read
  peer_error_.clear();
  peer_rows_sent_ = 0;
  lanes_[0].stream = binding.stream;
  lane_ = 0;
  cudaSetDevice(model_.main_device);
  if (lane_count_ > 1) {
    // The second card's work of this read follows whatever the session queued before it.
    cudaEventRecord(lanes_[0].event, lanes_[0].stream);
    cudaSetDevice(lanes_[1].device);
    cudaStreamWaitEvent(lanes_[1].stream, lanes_[0].event, 0);
    cudaSetDevice(model_.main_device);
  }
}

model::Result Prompt::run(const PromptRequest& request, const int32_t* ids, int64_t count,
                          const PromptBinding& binding) {
  return read(request, ids, nullptr, 0, count, binding);
}

model::Result Prompt::run_rows(const PromptRequest& request, const float* embeddings, int32_t placeholder,
                               int64_t count, const PromptBinding& binding) {
  return read(request, nullptr, embeddings, placeholder, count, binding);
}

bool Prompt::drain() {
  std::vector<std::function<bool()>> lanes;
  if (lane_count_ > 1 || peer_open_)
    lanes.push_back([this] { return sync_prompt_lane(lanes_[1].device, nullptr, lanes_[1].stream); });
  lanes.push_back([this] { return sync_prompt_lane(model_.main_device, staging_stream_, lanes_[0].stream); });
  const bool ok = drain_prompt_lanes(lanes, [this] {
    lane_ = 0;
    cudaSetDevice(model_.main_device);
  });
  drained_ = ok;
  wide_.narrow(ok, chunk_rows_, stale_);
  return ok;
}

model::Result Prompt::read(const PromptRequest& request, const int32_t* ids, const float* embeddings,
                           int32_t placeholder, int64_t count, const PromptBinding& binding) {
  bind(binding);
  // The drafter reads the chunks' features from the workspace's rows while the read runs; its own
  // buffer comes back when the read ends, however it ends.
  features_ = drafter_ != nullptr && drafter_->active();
  struct FeatureRows {
    Drafter* drafter = nullptr;
    float* buffer = nullptr;
    int32_t rows = 0;
    ~FeatureRows() {
      if (drafter) drafter->set_token_rows(buffer, rows);
    }
  } feature_rows;
  if (features_) {
    feature_rows.drafter = drafter_;
    feature_rows.buffer = drafter_->feature_plane(0);
    feature_rows.rows = drafter_->feature_rows();
  }
  beside_ = request.beside;
  drained_ = false;
  staged_ahead_ = false;
  chunks_read_.clear();
  staged_layers_.clear();
  first_error_ = cudaSuccess;
  if (request.stop && request.stop()) return {};
  if ((binding.recall && !binding.recall()) || model_.wedged || !model_.loans.empty())
    return {model::Result::kFailed, "inkling2: the prompt path's memory could not be taken back"};
  const int widened = wide_.widen(count, chunk_rows_);
  if (widened == 2)
    return {model::Result::kFailed, "inkling2: the copies a long prompt read borrowed from could not be put back"};
  if (widened != 0 && stale_) {
    lane_ = 0;
    recarve();
    stale_ = false;
  }
  const int width = prompt_chunk_width(count, request.rows_hint, chunk_rows_);
  const uint64_t W = static_cast<uint64_t>(model_.pack.geometry.width);
  bool asked_first = false;
  ChunkLoopHooks hooks;
  hooks.stop = [&] {
    if (!asked_first) {
      asked_first = true;  // answered before the memory was taken back
      return false;
    }
    return request.stop && request.stop();
  };
  if (request.yield) hooks.yield = request.yield;
  hooks.read = [&](int64_t row, int rows, bool next_wide) {
    (void)next_wide;
    next_chunk_wide_ = row + width < count && std::min<int64_t>(count - row - width, width) > small_chunk();
    chunks_read_.push_back(rows);
    return read_chunk(ids ? ids + row : nullptr, embeddings ? embeddings + static_cast<uint64_t>(row) * W : nullptr,
                      rows, request.first + row);
  };
  hooks.queued = [&](int64_t row, int rows) {
    // The chunk's features went to the drafter behind it on the stream; without them what its
    // ring held is stale now.
    if (drafter_ && taking_features())
      drafter_->mark_dirty(request.first + row, rows);
    else if (drafter_)
      drafter_->forget();
    if (binding.history) {
      if (ids)
        binding.history->insert(binding.history->end(), ids + row, ids + row + rows);
      else
        binding.history->insert(binding.history->end(), static_cast<size_t>(rows), placeholder);
    }
  };
  hooks.record = [&](int e) { return cudaEventRecord(chunk_events_[e], lanes_[0].stream); };
  hooks.wait = [&](int e) { return cudaEventSynchronize(chunk_events_[e]); };
  hooks.finish = [&]() -> std::string {
    if (core::window_sync::host_sync(lanes_[0].stream) != cudaSuccess) {
      fail_code(cudaGetLastError());
      return "inkling2: the prompt failed";
    }
    if (staging_stream_ && core::window_sync::host_sync(staging_stream_) != cudaSuccess) {
      fail_code(cudaGetLastError());
      return "inkling2: the prompt staging failed";
    }
    if (!wide_.narrow(true, chunk_rows_, stale_)) return "inkling2: a long prompt read's borrowed memory did not all come back";
    return {};
  };
  if (request.progress) hooks.progress = request.progress;
  ChunkLoopResult res;
  try {
    res = read_chunks(count, width, hooks, first_error_);
  } catch (...) {
    drain();
    throw;
  }
  if (res.code != 0) {
    drain();
    return {model::Result::kFailed, res.message};
  }
  if (res.yielded) {
    if (request.yield_row) *request.yield_row = res.yield_row;
    if (request.yield_width) *request.yield_width = res.yield_width;
  }
  return {};
}

void Prompt::fail_code(cudaError_t e) {
  if (first_error_ == cudaSuccess && e != cudaSuccess) first_error_ = e;
}

std::string Prompt::staging_text() {
  std::string text = "staging a layer's RAM experts failed";
  cudaError_t e = first_error_;
  if (e == cudaSuccess) e = cudaGetLastError();
  if (e != cudaSuccess) text += std::string(": ") + cudaGetErrorString(e);
  return text;
}

std::string Prompt::read_chunk(const int32_t* ids, const float* embeddings, int rows, int64_t position) {
  const InklingGeometry& g = model_.pack.geometry;
  const uint64_t W = static_cast<uint64_t>(g.width);
  layer_error_.clear();
  handed_over_.clear();
  try {
    for (int i = lane_count_ - 1; i >= 0; --i) {
      cudaSetDevice(lanes_[i].device);
      prompt_rows(as<int>(lanes_[i].slots[43]), position, rows, as<int>(lanes_[i].slots[46]), lanes_[i].stream);
    }
    lane_ = 0;
    cudaSetDevice(model_.main_device);
    void** slots_ = lanes_[0].slots;
    cudaStream_t stream_ = lanes_[0].stream;
    const bool features = taking_features() && rows <= chunk_rows_;
    if (features) drafter_->set_token_rows(as(slots_[42]), chunk_rows_);
    staging_ahead_ = rows > small_chunk() && first_staged_ >= 0;
    first_error_ = cudaSuccess;
    if (staging_ahead_) {
      const bool started = staged_ahead_;
      staged_ahead_ = false;
      if (!started && !stage_step(first_staged_)) return staging_text();
    }
    if (embeddings != nullptr) {
      throw_on(cudaMemcpyAsync(slots_[0], embeddings, static_cast<uint64_t>(rows) * W * 4, cudaMemcpyHostToDevice,
                               stream_),
               "the embedding rows could not be copied");
    } else {
      throw_on(cudaMemcpyAsync(slots_[44], ids, static_cast<uint64_t>(rows) * 4, cudaMemcpyHostToDevice, stream_),
               "the token ids could not be copied");
      kernels::iq_embed_rows(kBf16, model_.embd_host_dev, static_cast<int64_t>(W) * 2, g.n_vocab, as<int32_t>(slots_[44]),
                             rows, static_cast<int64_t>(W), as(slots_[10]), stream_);
      kernels::row_rms_norm(as(slots_[10]), static_cast<const float*>(model_.embd_norm), rows, static_cast<int>(W),
                            g.rms_eps, as(slots_[0]), stream_);
    }
    const int64_t S = static_cast<int64_t>(blocks_.steps.size());
    for (size_t si = 0; si < stages_.size(); ++si) {
      const CardSegment& stage = stages_[si];
      if (si > 0 && stage.card != lane_) {
        std::string error;
        if (!hand_over(stage, lane_, rows, error)) {
          lane_ = 0;
          cudaSetDevice(model_.main_device);
          return error;
        }
      }
      lane_ = stage.card;
      cudaSetDevice(lanes_[lane_].device);
      for (uint64_t i = stage.first; i < stage.end; ++i) {
        if (beside_ && i % 4 == 0) {
          const int64_t units = (std::min<int64_t>(S - static_cast<int64_t>(i), 4) * rows + S - 1) / S;
          model::take_beside_credit(units, std::chrono::microseconds(50));
        }
        current_step_ = static_cast<int>(i);
        // The drafter's tap: the rows entering the visit (the step's input, on the card that runs
        // it) into its feature plane, before the step may overwrite them. The copy runs on that
        // card's stream, ahead of the hand-off the main card waits for.
        if (features) {
          const int32_t k = drafter_->target_layer(blocks_.steps[i].visit);
          if (k >= 0)
            throw_on(cudaMemcpyAsync(drafter_->feature_plane(k), lanes_[lane_].slots[blocks_.steps[i].read_state],
                                     static_cast<uint64_t>(rows) * W * 4, cudaMemcpyDefault, lanes_[lane_].stream),
                     "the drafter's feature copy failed");
        }
        if (!layer_forward(i, rows, position)) {
          lane_ = 0;
          cudaSetDevice(model_.main_device);
          return layer_error_.empty() ? staging_text() : layer_error_;
        }
      }
    }
    lane_ = 0;
    cudaSetDevice(model_.main_device);
    if (features) {
      // The output mix, normed as the head reads it, is the drafter's last feature plane; the mix
      // runs in pieces of a window's rows (its Q8 rows go to slot 31, dead by now).
      float* final_plane = drafter_->feature_plane(3);
      for (int done = 0; done < rows; done += kWindowRows) {
        const int piece = std::min(kWindowRows, rows - done);
        const uint64_t off = static_cast<uint64_t>(done) * W;
        MixNorm m;
        for (int32_t k = 0; k < blocks_.final_count; ++k) m.states[k] = as(slots_[blocks_.final_reads[k]]) + off;
        m.states[blocks_.final_count] = as(slots_[blocks_.final_state]) + off;
        m.count = blocks_.final_count + 1;
        m.query = static_cast<const float*>(model_.output_res_query);
        m.norm_weight[0] = static_cast<const float*>(model_.output_norm);
        m.q8_out[0] = slots_[31];
        m.f32_out = final_plane + off;
        m.eps = g.rms_eps;
        mix_norm(m, 1, piece, stream_);
      }
      drafter_->take_prompt_features(as<int32_t>(slots_[43]), rows, stream_);
    }
  } catch (const std::exception& ex) {
    lane_ = 0;
    cudaSetDevice(model_.main_device);
    cudaGetLastError();
    // The launchers name the family themselves; the read's message names it once.
    std::string text = ex.what();
    if (text.rfind("inkling2 ", 0) == 0) text.erase(0, 9);
    return text;
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) return std::string("CUDA: ") + cudaGetErrorString(e);
  return {};
}

bool Prompt::layer_forward(size_t index, int rows, int64_t position) {
  const InklingGeometry& g = model_.pack.geometry;
  const ForwardStep& step = blocks_.steps[index];
  const Visit& v = g.visits[static_cast<size_t>(step.visit)];
  const int32_t l = v.layer;
  const InklingLayer& L = model_.layers[static_cast<size_t>(l)];
  const KvCache& c = (*kv_)[static_cast<size_t>(v.cache)];
  const bool ring = g.window_pattern[static_cast<size_t>(l)];
  const bool controlled = step.loop_flag != 0;
  const uint64_t m = static_cast<uint64_t>(rows) * static_cast<uint64_t>(g.width);
  const float eps = g.rms_eps;
  void** slots_ = lanes_[lane_].slots;
  cudaStream_t st = lanes_[lane_].stream;
  const float* x = as(slots_[step.read_state]);
  float* out = as(slots_[step.write_state]);
  float* mixed = as(slots_[10]);
  float* messages = as(slots_[9]);
  const int32_t* positions = as<int32_t>(slots_[43]);
  if (visit_rows_receiver.load() != nullptr) keep_rows(&PromptVisitRows::input, step.visit, x, rows);

  // 1. The attention inputs: one mix (a sliding-window layer) or three, from the finished
  // states and the step's input; layer 0 reads its input as it is.
  MixStates ms;
  for (int32_t i = 0; i < step.mix_count; ++i) ms.states[i] = as(slots_[step.mix_states[i]]);
  ms.states[step.mix_count] = x;
  ms.count = step.mix_count + 1;
  const float* in[3] = {x, x, x};
  if (L.attn_res_query != nullptr) {
    attnres_mix(ms, static_cast<const float*>(L.attn_res_query), ring ? 1 : 3, rows, eps, mixed,
                static_cast<int64_t>(m), st);
    for (int q = 0; q < 3; ++q) in[q] = mixed + (ring ? 0 : q * m);
  }
  // 2. A later loop pass: the four messages of the previous pass's middle and end states, and
  // the controllers' blends of the queries', keys' and values' inputs with them.
  if (controlled) {
    MixStates prev;
    prev.states[0] = as(slots_[step.prev_mid_state]);
    prev.states[1] = as(slots_[step.prev_end_state]);
    prev.count = 2;
    attnres_mix(prev, static_cast<const float*>(L.msg_query), 4, rows, eps, messages, static_cast<int64_t>(m), st);
    // Highest first, so that a blend written in place never feeds a later one.
    for (int q = 2; q >= 0; --q) {
      float* blended = mixed + q * m;
      ctrl_down_prompt(in[q], messages + q * m, static_cast<const uint16_t*>(L.ctrl_down[q]), rows, g.loop_gate_rank,
                       as(slots_[11]), st);
      ctrl_up_blend_prompt(in[q], messages + q * m, as(slots_[11]), static_cast<const uint16_t*>(L.ctrl_gain_forget[q]),
                           rows, g.loop_gate_rank, blended, st);
    }
    for (int q = 0; q < 3; ++q) in[q] = mixed + q * m;
  }

  // 3. The projections: one product of the whole stack over one input, else one per input.
  const bool fused = ring && in[0] == in[1] && in[1] == in[2];
  const int64_t K = g.width;
  const auto* codes = static_cast<const int8_t*>(L.qkv);
  auto* planes = as<uint8_t>(slots_[31]);
  float* proj = as(slots_[13]);
  const int64_t first_row[3] = {0, kStackGroup1, kStackGroup2};
  const int64_t seg_rows[3] = {kStackGroup1, kStackGroup2 - kStackGroup1, kStackRows - kStackGroup2};
  float* seg_out[3] = {as(slots_[13]), as(slots_[14]), as(slots_[15])};
  const float* norms[3] = {static_cast<const float*>(ring ? L.attn_norm : L.q_norm),
                           static_cast<const float*>(ring ? L.attn_norm : L.k_norm),
                           static_cast<const float*>(ring ? L.attn_norm : L.v_norm)};
  if (fused) {
    rms_norm_q8_planes_prompt(in[0], norms[0], rows, eps, reinterpret_cast<int8_t*>(planes), st);
    prefill::q8::Segment segs[3];
    for (int q = 0; q < 3; ++q)
      segs[q] = {codes + first_row[q] * K, seg_rows[q], static_cast<const __half*>(L.scales[q]), proj + first_row[q],
                 kStackRows};
    prefill::q8::gemm(segs, 3, K, planes, rows, 0, st);
  } else {
    for (int q = 0; q < 3; ++q) {
      rms_norm_q8_planes_prompt(in[q], norms[q], rows, eps, reinterpret_cast<int8_t*>(planes), st);
      prefill::q8::gemm_one(codes + first_row[q] * K, static_cast<const __half*>(L.scales[q]), seg_rows[q], K, planes,
                            rows, seg_out[q], seg_rows[q], 0, st);
    }
  }
  throw_on(cudaGetLastError(), "the prompt projections failed");

  // 4. Keys and values into the cache (a sliding-window layer: the chunk's staging ring), the
  // prepared queries, the chunk attention.
  AttnPrep prep;
  prep.rows_a = proj;
  if (fused) {
    prep.rows_b = proj + kStackGroup1;
    prep.rows_c = proj + kStackGroup2;
    prep.stride_a = prep.stride_b = prep.stride_c = kStackRows;
  } else {
    prep.rows_b = seg_out[1];
    prep.rows_c = seg_out[2];
    prep.stride_a = kStackGroup1;
    prep.stride_b = prep.stride_c = kStackGroup2 - kStackGroup1;
  }
  prep.positions = positions;
  set_layer_inputs(prep, model_, L, g, c, ring);
  prep.k_cache = ring ? slots_[40] : c.k;
  prep.v_cache = ring ? slots_[41] : c.v;
  prep.ring_len = ring ? chunk_rows_ : c.rows;
  prep.q_out = as(slots_[16]);
  prep.pos_coef_out = as(slots_[17]);
  prep.sinks_out = as(slots_[18]);
  attn_prepare(prep, rows, st);
  AttnPromptArgs a;
  a.q = prep.q_out;
  a.pos_coef = prep.pos_coef_out;
  a.sinks = prep.sinks_out;
  a.pos_table = static_cast<const float*>(L.rel_bias);
  a.pos0 = position;
  a.k_past = c.k;
  a.v_past = c.v;
  a.past_slots = c.rows;
  a.k_new = prep.k_cache;
  a.v_new = prep.v_cache;
  a.new_slots = prep.ring_len;
  a.kv_fp8 = prep.kv_fp8;
  a.kv_int8 = prep.kv_int8;
  a.kv_nvfp4 = prep.kv_nvfp4;
  a.window = ring ? g.sliding_window : 0;
  a.scale = 0.088388346f;
  attention_prompt(a, rows, as(slots_[19]), st);
  if (ring) {
    const int head_row = prep.kv_fp8 ? kRecFp8 : prep.kv_int8 ? kRecInt8 : kRecF16;
    stage_to_ring(slots_[40], slots_[41], chunk_rows_, c.k, c.v, c.rows, position, rows,
                  static_cast<int>(std::min<int64_t>(chunk_rows_, c.rows)), head_row, st);
  }

  // 5. The gated attention output through its projection, the first post-convolution (plus the
  // step's input unless the layer starts a block).
  attn_gate_q8_planes_prompt(as(slots_[19]), proj, fused ? kStackRows : kStackGroup1, rows,
                             reinterpret_cast<int8_t*>(planes), st);
  prefill::q8::gemm_one(static_cast<const int8_t*>(L.attn_out), static_cast<const __half*>(L.scales[3]), g.width,
                        kAttnOutCols, planes, rows, as(slots_[20]), g.width, 0, st);
  const bool block_start = g.block_size > 0 && l % g.block_size == 0;
  float* y = as(slots_[8]);
  post_conv(as(slots_[20]), positions, static_cast<const float*>(L.attn_post_conv), static_cast<float*>(c.width[0]),
            block_start ? nullptr : x, rows, y, st);
  if (visit_rows_receiver.load() != nullptr) {
    PromptVisitRows* to = visit_rows_receiver.load();
    to->first = position;
    to->rows = rows;
    keep_rows(&PromptVisitRows::projected, step.visit, slots_[20], rows);
  }

  // 6. The MLP's input: the finished states, the block input at a block start and y, mixed;
  // blended with the fourth message on a later loop pass; normalised.
  MixStates fs;
  for (int32_t i = 0; i < step.mix_count; ++i) fs.states[fs.count++] = as(slots_[step.mix_states[i]]);
  if (block_start) fs.states[fs.count++] = x;
  fs.states[fs.count++] = y;
  attnres_mix(fs, static_cast<const float*>(L.ffn_res_query), 1, rows, eps, mixed, 0, st);
  if (controlled) {
    ctrl_down_prompt(mixed, messages + 3 * m, static_cast<const uint16_t*>(L.ctrl_down[3]), rows, g.loop_gate_rank,
                     as(slots_[11]), st);
    ctrl_up_blend_prompt(mixed, messages + 3 * m, as(slots_[11]), static_cast<const uint16_t*>(L.ctrl_gain_forget[3]),
                         rows, g.loop_gate_rank, mixed, st);
  }
  kernels::row_rms_norm(mixed, static_cast<const float*>(L.ffn_norm), rows, g.width, eps, as(slots_[12]), st);

  // 7. The routed experts into slot 30, the second post-convolution (plus y) into the output.
  if (visit_rows_receiver.load() != nullptr) keep_rows(&PromptVisitRows::ffn_input, step.visit, slots_[12], rows);
  if (!layer_experts(l, rows)) return false;
  if (visit_rows_receiver.load() != nullptr) keep_rows(&PromptVisitRows::moe, step.visit, slots_[30], rows);
  post_conv(as(slots_[30]), positions, static_cast<const float*>(L.ffn_post_conv), static_cast<float*>(c.width[1]), y,
            rows, out, st);
  return true;
}

bool Prompt::hand_over(const CardSegment& stage, int from, int rows, std::string& error) {
  const uint64_t W = static_cast<uint64_t>(model_.pack.geometry.width);
  const uint64_t bytes = static_cast<uint64_t>(rows) * W * 4;
  Lane& a = lanes_[from];
  Lane& b = lanes_[stage.card];
  cudaError_t e = cudaSetDevice(a.device);
  for (size_t j = 0; j < stage.needs.size() && e == cudaSuccess; ++j)
    e = cudaMemcpyAsync(handoff_ + j * W * static_cast<uint64_t>(chunk_rows_), a.slots[stage.needs[j]], bytes,
                        cudaMemcpyDeviceToHost, a.stream);
  if (e == cudaSuccess) e = cudaEventRecord(a.event, a.stream);
  if (e == cudaSuccess) e = cudaSetDevice(b.device);
  if (e == cudaSuccess) e = cudaStreamWaitEvent(b.stream, a.event, 0);
  for (size_t j = 0; j < stage.needs.size() && e == cudaSuccess; ++j) {
    e = cudaMemcpyAsync(b.slots[stage.needs[j]], handoff_ + j * W * static_cast<uint64_t>(chunk_rows_), bytes,
                        cudaMemcpyHostToDevice, b.stream);
    handed_over_.push_back(stage.needs[j]);
  }
  if (e != cudaSuccess) {
    cudaGetLastError();
    fail_code(e);
    error = std::string("a layer split's hand-off failed: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

bool Prompt::stage_step(int step) {
  const InklingGeometry& g = model_.pack.geometry;
  const int32_t layer = g.visits[static_cast<size_t>(blocks_.steps[static_cast<size_t>(step)].visit)].layer;
  cudaError_t e = cudaEventRecord(staging_events_[0], lanes_[0].stream);
  if (e == cudaSuccess) e = cudaStreamWaitEvent(staging_stream_, staging_events_[0], 0);
  const bool all = peer_arena_layer(layer) || !peer_in_play(layer);
  bool ok = e == cudaSuccess && model_.prompt_stage_layer(layer, nullptr, staging_stream_, all, !beside_);
  if (ok) e = cudaEventRecord(staging_events_[1], staging_stream_);
  if (e != cudaSuccess || !ok) {
    if (e == cudaSuccess) e = cudaGetLastError();
    if (e == cudaSuccess) e = cudaErrorUnknown;
    fail_code(e);
    cudaGetLastError();
    return false;
  }
  staged_layers_.push_back(-1 - layer);
  return true;
}

bool Prompt::layer_experts(int32_t layer, int rows) {
  const InklingGeometry& g = model_.pack.geometry;
  const InklingLayer& L = model_.layers[static_cast<size_t>(layer)];
  const int32_t K = g.expert_used, N = g.expert_count;
  void** slots_ = lanes_[lane_].slots;
  cudaStream_t st = lanes_[lane_].stream;
  // Only the main card's lane has a staging stream: the second card's lane stages on its own.
  const bool ahead = staging_ahead_ && lane_ == 0;
  kernels::RouterGeom geom;
  geom.n_expert = N;
  geom.hidden = g.width;
  geom.top_k = K;
  geom.scale = g.expert_weights_scale;
  geom.score_mode = 1;
  kernels::router_route(as(slots_[12]), static_cast<const float*>(L.router), static_cast<const float*>(L.router_bias),
                        rows, &geom, as(slots_[32]), as<int32_t>(slots_[34]), as(slots_[33]), st);
  // The second card's share: on a layer whose second-card experts take part (and which is no
  // peer-arena layer, whose experts the main card stages from RAM), the rows with a pair there.
  const bool in_play = peer_in_play(layer);
  const bool arena_layer = peer_arena_layer(layer);
  int P = 0;
  const void* table = L.raw_slot_table;
  if (in_play && !arena_layer) {
    if (peer_failed_ || !open_peer_lane()) {
      layer_error_ = peer_error_.empty() ? "the second card's lane could not be opened" : peer_error_;
      return false;
    }
    P = run_peer_experts(layer, rows);
    if (P < 0) return false;
    table = L.slot_table;
  }
  if (L.slot_table != nullptr) {
    remap_ids(as<int>(slots_[34]), rows * K, static_cast<const int*>(table), st);
    if (!ahead) {
      const std::vector<uint8_t>* marks = nullptr;
      if (rows <= small_chunk()) {
        if (routed_ids_ == nullptr) {
          layer_error_ = "the prompt path has no routed slots for a layer's RAM experts";
          return false;
        }
        const cudaError_t e = cudaMemcpyAsync(routed_ids_, slots_[34], static_cast<uint64_t>(rows) * K * 4,
                                              cudaMemcpyDeviceToHost, st);
        if (e != cudaSuccess || core::window_sync::host_sync(st) != cudaSuccess) {
          fail_code(e != cudaSuccess ? e : cudaGetLastError());
          cudaGetLastError();
          return false;
        }
        std::fill(routed_flags_.begin(), routed_flags_.end(), 0);
        for (int64_t i = 0; i < static_cast<int64_t>(rows) * K; ++i)
          if (routed_ids_[i] >= 0 && routed_ids_[i] < N) routed_flags_[static_cast<size_t>(routed_ids_[i])] = 1;
        marks = &routed_flags_;
      }
      if (!model_.prompt_stage_layer(layer, marks, st, arena_layer || !in_play, !beside_)) {
        fail_code(cudaGetLastError());
        return false;
      }
      staged_layers_.push_back(layer);
    }
  }
  if (!run_experts(layer, rows, L.expert_slab, L.expert_stride, N)) return false;
  if (P > 0) {
    const uint64_t W = static_cast<uint64_t>(g.width);
    cudaError_t e = cudaStreamWaitEvent(st, lanes_[1].event, 0);
    if (e == cudaSuccess)
      e = cudaMemcpyAsync(slots_[28], peer_back_, static_cast<uint64_t>(P) * W * 4, cudaMemcpyHostToDevice, st);
    if (e != cudaSuccess) {
      cudaGetLastError();
      fail_code(e);
      layer_error_ = std::string("the second card's rows could not be brought back: ") + cudaGetErrorString(e);
      return false;
    }
    peer_rows_add(as(slots_[28]), peer_row_list_, P, as(slots_[30]), st);
  }
  return true;
}

bool Prompt::peer_in_play(int32_t layer) const {
  const size_t l = static_cast<size_t>(layer);
  if (model_.peer == nullptr || l >= model_.peer_count.size() || model_.peer_count[l] < 1) return false;
  const int32_t ram = l < model_.ram_count.size() ? model_.ram_count[l] : 0;
  const int32_t copies = l < model_.copies_per_layer.size() ? model_.copies_per_layer[l] : 0;
  return !(ram > 0 && copies >= ram);
}

bool Prompt::peer_arena_layer(int32_t layer) const {
  return model_.peer != nullptr && ((model_.peer_arena_layers >> (layer % 64)) & 1u) != 0;
}

bool Prompt::open_peer_lane() {
  if (peer_open_) return true;
  if (peer_failed_) return false;
  const InklingGeometry& g = model_.pack.geometry;
  const uint64_t R = static_cast<uint64_t>(chunk_rows_), W = static_cast<uint64_t>(g.width),
                 K = static_cast<uint64_t>(g.expert_used), N = static_cast<uint64_t>(g.expert_count);
  auto fail = [&](const char* what, const std::string& why) {
    peer_error_ = what + (why.empty() ? std::string() : ": " + why);
    platform::log_warning(kTag, "%s", peer_error_.c_str());
    peer_failed_ = true;
    lane_ = 0;
    cudaSetDevice(model_.main_device);
    return false;
  };
  cudaSetDevice(model_.main_device);
  const unsigned mapped = cudaHostAllocPortable | cudaHostAllocMapped;
  cudaError_t e = cudaSuccess;
  if (!peer_rows_) e = cudaHostAlloc(reinterpret_cast<void**>(&peer_rows_), R * W * 4, mapped);
  if (e == cudaSuccess && !peer_ids_) e = cudaHostAlloc(reinterpret_cast<void**>(&peer_ids_), R * K * 4, mapped);
  if (e == cudaSuccess && !peer_weights_) e = cudaHostAlloc(reinterpret_cast<void**>(&peer_weights_), R * K * 4, mapped);
  if (e == cudaSuccess && !peer_count_) e = cudaHostAlloc(reinterpret_cast<void**>(&peer_count_), 64, mapped);
  if (e == cudaSuccess && !peer_back_) e = cudaHostAlloc(reinterpret_cast<void**>(&peer_back_), R * W * 4, cudaHostAllocPortable);
  if (e == cudaSuccess && !peer_row_list_) e = cudaMalloc(reinterpret_cast<void**>(&peer_row_list_), R * 4);
  if (e != cudaSuccess) {
    cudaGetLastError();
    return fail("the second card's lane could not be opened", cudaGetErrorString(e));
  }
  (void)N;
  Lane& lane = lanes_[1];
  lane_ = 1;
  lane.device = model_.peer->device;
  cudaSetDevice(lane.device);
  if (!lane.stream) {
    if (cudaStreamCreateWithFlags(&lane.stream, cudaStreamNonBlocking) != cudaSuccess) {
      const std::string why = cudaGetErrorString(cudaGetLastError());
      lane.stream = nullptr;
      return fail("the second card's stream could not be created", why);
    }
    lane.own_stream = true;
  }
  if (!lane.event && cudaEventCreateWithFlags(&lane.event, cudaEventDisableTiming) != cudaSuccess) {
    const std::string why = cudaGetErrorString(cudaGetLastError());
    lane.event = nullptr;
    return fail("the second card's stream could not be created", why);
  }
  if (!lane.mmq) lane.mmq = prefill::mmq::make_context();
  if (lane.memory.base == nullptr) {
    std::string why;
    if (!setup_lane(why)) return fail("the second card's lane could not be opened", why);
  }
  peer_open_ = true;
  lane_ = 0;
  cudaSetDevice(model_.main_device);
  return true;
}

int Prompt::run_peer_experts(int32_t layer, int rows) {
  const InklingGeometry& g = model_.pack.geometry;
  const InklingLayer& L = model_.layers[static_cast<size_t>(layer)];
  const int32_t K = g.expert_used;
  const uint64_t W = static_cast<uint64_t>(g.width);
  Lane& a = lanes_[0];
  Lane& b = lanes_[1];
  auto fail = [&](cudaError_t e) {
    cudaGetLastError();
    fail_code(e);
    layer_error_ = std::string("the second card's rows could not be sent: ") + cudaGetErrorString(e);
    lane_ = 0;
    cudaSetDevice(model_.main_device);
    return -1;
  };
  int32_t* count = nullptr;
  float *rows_dev = nullptr, *weights_dev = nullptr;
  int32_t* ids_dev = nullptr;
  cudaError_t e = cudaHostGetDevicePointer(reinterpret_cast<void**>(&count), peer_count_, 0);
  if (e == cudaSuccess) e = cudaHostGetDevicePointer(reinterpret_cast<void**>(&rows_dev), peer_rows_, 0);
  if (e == cudaSuccess) e = cudaHostGetDevicePointer(reinterpret_cast<void**>(&ids_dev), peer_ids_, 0);
  if (e == cudaSuccess) e = cudaHostGetDevicePointer(reinterpret_cast<void**>(&weights_dev), peer_weights_, 0);
  if (e != cudaSuccess) return fail(e);
  peer_rows_plan(as<int>(a.slots[34]), rows, K, static_cast<const int*>(L.slot_table), peer_row_list_, count, a.stream);
  e = core::window_sync::host_sync(a.stream);
  if (e != cudaSuccess) return fail(e);
  const int P = *static_cast<volatile int32_t*>(peer_count_);
  if (P <= 0) return 0;
  peer_rows_gather(as(a.slots[12]), as<int>(a.slots[34]), as(a.slots[33]), K, peer_row_list_, P, rows_dev, ids_dev,
                   weights_dev, a.stream);
  e = cudaEventRecord(a.event, a.stream);
  if (e != cudaSuccess) return fail(e);
  lane_ = 1;
  cudaSetDevice(b.device);
  e = cudaStreamWaitEvent(b.stream, a.event, 0);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(b.slots[12], peer_rows_, static_cast<uint64_t>(P) * W * 4, cudaMemcpyHostToDevice, b.stream);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(b.slots[34], peer_ids_, static_cast<uint64_t>(P) * K * 4, cudaMemcpyHostToDevice, b.stream);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(b.slots[33], peer_weights_, static_cast<uint64_t>(P) * K * 4, cudaMemcpyHostToDevice, b.stream);
  if (e != cudaSuccess) return fail(e);
  remap_ids(as<int>(b.slots[34]), P * K, static_cast<const int*>(model_.peer_maps[static_cast<size_t>(layer)]), b.stream);
  const void* base = model_.peer->slots.slot_ptr(model_.peer_first[static_cast<size_t>(layer)]);
  const uint64_t stride = (L.expert_stride + 255) / 256 * 256;
  if (!run_experts(layer, P, base, stride, model_.peer_count[static_cast<size_t>(layer)])) {
    lane_ = 0;
    cudaSetDevice(model_.main_device);
    return -1;
  }
  e = cudaMemcpyAsync(peer_back_, b.slots[30], static_cast<uint64_t>(P) * W * 4, cudaMemcpyDeviceToHost, b.stream);
  if (e == cudaSuccess) e = cudaEventRecord(b.event, b.stream);
  if (e != cudaSuccess) return fail(e);
  lane_ = 0;
  cudaSetDevice(model_.main_device);
  peer_rows_sent_ += P;
  return P;
}

bool Prompt::run_experts(int32_t layer, int rows, const void* base, uint64_t stride, int32_t N) {
  const InklingGeometry& g = model_.pack.geometry;
  const InklingLayer& L = model_.layers[static_cast<size_t>(layer)];
  const int32_t K = g.expert_used;
  const int64_t E = g.width, F = g.expert_ff;
  const int64_t pairs = static_cast<int64_t>(rows) * K;
  void** slots_ = lanes_[lane_].slots;
  cudaStream_t st = lanes_[lane_].stream;
  const prefill::mmq::ContextHolder& mmq_ = lanes_[lane_].mmq;
  const bool staged = staging_ahead_ && lane_ == 0 && L.slot_table != nullptr;
  kernels::moe_sort(as<int32_t>(slots_[34]), rows, K, N, as<int32_t>(slots_[39]), as<int32_t>(slots_[35]),
                    as<int32_t>(slots_[36]), as<int32_t>(slots_[37]), as<int32_t>(slots_[38]), st);
  const ExpertChain chain = prompt_expert_chain(L.gate_up_type, L.down_type, E, F, g.expert_count);
  const auto wait_staging = [&] {
    if (!staged) return true;
    const cudaError_t e = cudaStreamWaitEvent(st, staging_events_[1], 0);
    if (e == cudaSuccess) return true;
    fail_code(e);
    cudaGetLastError();
    return false;
  };
  const auto staging_moves_on = [&] {
    if (!staged) return true;
    const int next = next_staged_[static_cast<size_t>(current_step_)];
    if (next >= 0) return stage_step(next);
    if (!next_chunk_wide_) return true;
    staged_ahead_ = true;
    return stage_step(first_staged_);
  };
  if (chain == ExpertChain::nvfp4) {
    // The NVFP4 chain: the normed rows quantized once to two-term FP4 token rows, gate and up with
    // the capped SwiGLU inside the product (F fp16 values a pair, in sorted order), those
    // quantized again into two-term FP4 tiles at the padded offsets (the fp16 quantizer writes
    // two terms only), and down writing each pair's fp16 row at its pair's place. Both products
    // apply the blob's tail of tensor scales.
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, L.gate_up_type, L.down_type, E, F, 0.0f);
    namespace f4 = prefill::fp4;
    f4::plan_blocks(as<int32_t>(slots_[35]), N, as<int32_t>(slots_[26]), as<int32_t>(slots_[27]), st);
    f4::quantize_tokens(as(slots_[12]), rows, E, E, as<uint8_t>(slots_[23]), as(slots_[25]), st, true);
    if (!wait_staging()) return false;
    f4::GemmDesc gate;
    gate.expert_base = base;
    gate.expert_stride = static_cast<int64_t>(stride);
    gate.n = 2 * F;
    gate.k = E;
    gate.experts = N;
    gate.a = slots_[23];
    gate.a_row_scales = as(slots_[25]);
    gate.a_rows = rows;
    gate.row_offsets = as<int32_t>(slots_[35]);
    gate.blk_off = as<int32_t>(slots_[27]);
    gate.blocks = (pairs + 127) / 128 + N;
    gate.token_rows = as<int32_t>(slots_[36]);
    gate.tail_offset = layout.blob_bytes - 16;
    gate.out_f16 = as<uint16_t>(slots_[29]);
    gate.ldo = F;
    gate.gate = true;
    gate.two_terms = true;
    gate.act_params[0] = g.gate_softcap;
    gate.act_params[1] = g.up_softcap;
    f4::gemm(gate, st);
    f4::quantize_f16(as<uint16_t>(slots_[29]), as<int32_t>(slots_[35]), as<int32_t>(slots_[26]), N,
                     as<uint8_t>(slots_[22]), as(slots_[24]), F, F, pairs, st);
    f4::GemmDesc down = gate;
    down.matrix_offset = layout.down_offset;
    down.n = E;
    down.k = F;
    down.a = slots_[22];
    down.a_row_scales = as(slots_[24]);
    down.a_rows = 0;
    down.padded_offsets = as<int32_t>(slots_[26]);
    down.token_rows = nullptr;
    down.dst_rows = as<int32_t>(slots_[37]);
    down.out_f16 = as<uint16_t>(slots_[28]);
    down.ldo = E;
    down.gate = false;
    down.act_params[0] = down.act_params[1] = 0.0f;
    f4::gemm(down, st);
    if (!staging_moves_on()) return false;
    moe_combine_f16(as<__half>(slots_[28]), as(slots_[33]), rows, K, as(slots_[30]), as<int32_t>(slots_[34]), st);
    return true;
  }
  if (chain == ExpertChain::mxfp8) {
    // The MXFP8 chain: the normed rows quantized once, gate and up with the capped SwiGLU inside
    // the product (F fp16 values a pair, in sorted order), those quantized again, and down writing
    // each pair's fp16 row at its pair's place.
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, L.gate_up_type, L.down_type, E, F, 0.0f);
    const int64_t blocks = (pairs + 127) / 128 + N;
    namespace mx = prefill::mxfp8;
    mx::plan_blocks(as<int32_t>(slots_[35]), N, as<int32_t>(slots_[27]), st);
    mx::quantize_tokens(as(slots_[12]), rows, E, E, as<uint8_t>(slots_[21]), st);
    if (!wait_staging()) return false;
    mx::GemmDesc gate;
    gate.expert_base = static_cast<const uint8_t*>(base);
    gate.expert_stride = static_cast<int64_t>(stride);
    gate.n = 2 * F;
    gate.k = E;
    gate.experts = N;
    gate.a = as<uint8_t>(slots_[21]);
    gate.a_rows = rows;
    gate.row_offsets = as<int32_t>(slots_[35]);
    gate.blk_off = as<int32_t>(slots_[27]);
    gate.blocks = blocks;
    gate.token_rows = as<int32_t>(slots_[36]);
    gate.out_f16 = as<__half>(slots_[29]);
    gate.ldo = F;
    gate.gate = 1;
    gate.act_params[0] = g.gate_softcap;
    gate.act_params[1] = g.up_softcap;
    mx::run(gate, st);
    mx::quantize_f16(as<__half>(slots_[29]), pairs, F, F, as<uint8_t>(slots_[21]), st);
    mx::GemmDesc down = gate;
    down.matrix_offset = static_cast<int64_t>(layout.down_offset);
    down.n = E;
    down.k = F;
    down.a = as<uint8_t>(slots_[21]);
    down.a_rows = pairs;
    down.token_rows = nullptr;
    down.dst_rows = as<int32_t>(slots_[37]);
    down.out_f16 = as<__half>(slots_[28]);
    down.ldo = E;
    down.gate = 0;
    down.act_params[0] = down.act_params[1] = 0.0f;
    mx::run(down, st);
    if (!staging_moves_on()) return false;
    moe_combine_f16(as<__half>(slots_[28]), as(slots_[33]), rows, K, as(slots_[30]), as<int32_t>(slots_[34]), st);
    return true;
  }
  prefill::mmq::quantize(as(slots_[12]), as<int32_t>(slots_[36]), slots_[21], L.gate_up_type, E, E, pairs, st);
  if (!wait_staging()) return false;
  prefill::mmq::MmqProduct gu;
  gu.x = base;
  gu.type = L.gate_up_type;
  gu.rows = 2 * F;
  gu.k = E;
  gu.expert_stride = static_cast<int64_t>(stride);
  gu.experts = N;
  gu.y = slots_[21];
  gu.bounds = as<int32_t>(slots_[35]);
  gu.ids_dst = as<int32_t>(slots_[45]);
  gu.columns = pairs;
  gu.max_columns = pairs;
  gu.dst = as(slots_[28]);
  gu.dst_stride = 2 * F;
  prefill::mmq::mul_mat_q(mmq_, gu, st);
  prefill::mmq::SwigluOptions caps;
  caps.gate_cap = g.gate_softcap;
  caps.up_cap = g.up_softcap;
  prefill::mmq::swiglu(as(slots_[28]), as(slots_[29]), pairs, F, false, st, nullptr, nullptr, 0, caps);
  prefill::mmq::quantize(as(slots_[29]), nullptr, slots_[21], L.down_type, F, F, pairs, st);
  prefill::mmq::MmqProduct down = gu;
  down.x = static_cast<const uint8_t*>(base) + prefill::mmq::matrix_bytes(L.gate_up_type, 2 * F, E);
  down.type = L.down_type;
  down.rows = E;
  down.k = F;
  down.ids_dst = as<int32_t>(slots_[37]);
  down.dst_stride = E;
  prefill::mmq::mul_mat_q(mmq_, down, st);
  if (!staging_moves_on()) return false;
  moe_combine(as(slots_[28]), as(slots_[33]), rows, K, as(slots_[30]), st, as<int32_t>(slots_[34]));
  return true;
}

}  // namespace trevik::models::inkling2
