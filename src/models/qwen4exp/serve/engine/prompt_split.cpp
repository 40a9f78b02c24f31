/*
 * Reads a prompt as a pipeline over several CUDA cards, each running its own range of layers, and
 * finishes the last chunk through every layer on the main card. plan_prompt_split settles the
 * chunk and the stage starts, or returns an empty plan when the main card reads alone. read_split
 * seeds the stages' state from the session, links the readers, runs all but the last chunk, copies
 * the stages' layers back and undoes the links. The layout functions place a stage's weights,
 * state and buffers downward from the top of its expert cache; the residency functions keep lent
 * slots out of its map.
 */
#include "models/qwen4exp/serve/engine/prompt_split.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "core/pool_rate_model.h"
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "kernels/qsa/kv_stream.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

constexpr uint64_t kLayoutAlign = 256;
constexpr const char* kSplitTag = "trevik serve";

// `from` - `bytes` aligned down, when that stays at or above `floor`; else 0.
uint64_t carve_down(uint64_t from, uint64_t bytes, uint64_t floor) {
  // Compares against the difference so that neither subtraction wraps. 1000 bytes below 10000
  // start at 9000, aligned down to 8960.
  if (from < floor || bytes > from - floor) return 0;
  const uint64_t at = (from - bytes) / kLayoutAlign * kLayoutAlign;
  // Aligning can fall under the floor: from 400, 250 bytes and a floor of 100 give 150, which
  // aligns to 0 and is refused.
  return at >= floor ? at : 0;
}

}  // namespace

int64_t cache_slot_at(const core::ExpertCache& cache, uint64_t address) {
  const uint64_t bottom = reinterpret_cast<uint64_t>(cache.base);
  if (cache.base == nullptr || address < bottom) return -1;
  const uint64_t offset = address - bottom;
  if (!cache.slot_offsets.empty()) {
    int64_t k = 0;
    // The last offset is the arena's end, not a slot, so k stops one short of it: with offsets 0,
    // 100, 250 and 400 an address 260 bytes in is slot 2, and one past the end also gives 2.
    while (k + 1 < static_cast<int64_t>(cache.slot_offsets.size()) - 1 &&
           cache.slot_offsets[static_cast<size_t>(k + 1)] <= offset)
      ++k;
    return k;
  }
  return cache.slot_bytes > 0 ? static_cast<int64_t>(offset / static_cast<uint64_t>(cache.slot_bytes)) : -1;
}

void set_stage_residency(core::PeerExperts& tier, int64_t first, int64_t end, int64_t lent_from) {
  core::ExpertCache& cache = tier.slots;
  // Cleared first, so that slots mapped for an earlier layer range or a smaller loan do not stay
  // visible.
  clear_stage_residency(tier);
  const int64_t experts = std::min<int64_t>(tier.n_experts, cache.n_expert);
  const int64_t last = std::min({end, tier.n_layers, cache.n_layers});
  for (int64_t l = std::max<int64_t>(first, 0); l < last; ++l)
    for (int64_t e = 0; e < experts; ++e) {
      const int32_t slot = tier.slot_for(l, e);
      // Slots from lent_from up are lent and not for experts, so their entries stay -1.
      if (slot >= 0 && slot < lent_from && slot < cache.n_slots)
        cache.slot_map[static_cast<size_t>(l * cache.n_expert + e)] = slot;
    }
}

void clear_stage_residency(core::PeerExperts& tier) {
  std::fill(tier.slots.slot_map.begin(), tier.slots.slot_map.end(), -1);
}

PromptStage::~PromptStage() {
  if (device >= 0) {
    // Device memory is released with its own card current; a negative device skips the card's
    // blocks. The staging block is host memory and is freed whatever card is current.
    core::DeviceScope scope(device);
    native.release();
    for (void* p : {int8_block, int8_scratch})
      if (p != nullptr) cudaFree(p);
  }
  if (staging != nullptr) cudaFreeHost(staging);
  (void)cudaGetLastError();
}

ImagePlace stage_image_place(const core::ExpertCache& cache, uint64_t image_bytes) {
  const int64_t arena = cache.arena_bytes();
  const int64_t slots = cache.n_slots;
  if (cache.base == nullptr || arena <= 0 || slots <= 0 || image_bytes == 0 ||
      image_bytes > static_cast<uint64_t>(arena))
    return {};
  const uint64_t bottom = reinterpret_cast<uint64_t>(cache.base);
  const uint64_t at = (bottom + static_cast<uint64_t>(arena) - image_bytes) / kLayoutAlign * kLayoutAlign;
  if (at < bottom) return {};
  const int64_t first = cache_slot_at(cache, at);
  const int64_t covered = slots - first;
  // The image must leave more than half of the slots: of 1000, covering 499 passes and 500 is
  // refused.
  if (first < 0 || covered <= 0 || 2 * covered >= slots) return {};
  return {at, first};
}

// Packs the three blocks from the top down, each ending at or just below the start of the one
// above it. A block that does not fit ends the work, and the result then holds only the addresses
// found so far.
TierCardLayout tier_card_layout(uint64_t arena_base, uint64_t arena_bytes, uint64_t top_bytes, uint64_t state_bytes,
                                uint64_t buffer_bytes) {
  TierCardLayout out;
  if (arena_bytes == 0 || arena_base > UINT64_MAX - arena_bytes) return out;
  out.weights = carve_down(arena_base + arena_bytes, top_bytes, arena_base);
  if (out.weights == 0) return out;
  out.state = carve_down(out.weights, state_bytes, arena_base);
  if (out.state == 0) return out;
  out.buffers = carve_down(out.state, buffer_bytes, arena_base);
  // The lowest tenth of the arena has to stay below the buffers. In 1000 MiB, blocks of 300, 200
  // and 350 put the buffers at 150 and have room; with buffers of 450 they start at 50 and do not.
  out.room = out.buffers != 0 && out.buffers >= arena_base + arena_bytes / 10;
  return out;
}

TierCardLayout tier_card_layout(const core::ExpertCache& cache, uint64_t top_bytes, uint64_t state_bytes,
                                uint64_t buffer_bytes) {
  const int64_t bytes = cache.arena_bytes();
  if (cache.base == nullptr || bytes <= 0) return {};
  return tier_card_layout(reinterpret_cast<uint64_t>(cache.base), static_cast<uint64_t>(bytes), top_bytes,
                          state_bytes, buffer_bytes);
}

TierCardLayout stage_layout(const core::ExpertCache& cache, uint64_t weights_bytes, const StateGeometry& g,
                            int64_t routed_k, const ModelGeometry& shape, const NativeState& sizing,
                            int64_t positions, int64_t chunk, int64_t first, int64_t end) {
  const uint64_t state = native_session_bytes(g, positions, routed_k, first, end);
  const uint64_t buffers = prefill_chunk_bytes(shape, sizing, chunk);
  if (state == 0 || buffers == 0) return {};
  return tier_card_layout(cache, weights_bytes, state, buffers);
}

// An empty plan means a read on the main card. Some refusals are silent and leave `said` as it
// was; the others are logged and, when `said` is given, copied there.
SplitPlan plan_prompt_split(const SplitSetting& s, int64_t start, int64_t end, const std::string& note,
                            std::string* said) {
  const long long tokens = static_cast<long long>(end - start);
  char line[512];
  const auto say = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    platform::log_info(kSplitTag, "%s", line);
    if (said != nullptr) *said = line;
  };
  const auto main_only = [&](const std::string& reason) {
    say("prompt split: %lld tokens read on CUDA0 (%s)", tokens, reason.c_str());
    return SplitPlan{};
  };
  if (!s.on || s.cards < 2 || end <= start) return {};
  if (!note.empty()) {
    // A read that fits in one chunk would not be split anyway, so the note is logged only for a
    // longer one.
    if (s.configured_chunk < end - start) main_only(note);
    return {};
  }
  if (!s.rule) return {};
  const SplitPart part = s.rule(start, end);
  if (!part.reason.empty()) main_only(part.reason);
  if (part.chunk <= 0) return {};
  if (s.configured_chunk < part.chunk)
    return main_only("chunks of " + std::to_string(part.chunk) + " tokens, above the stages' " +
                     std::to_string(s.configured_chunk));
  std::vector<int32_t> starts = s.starts;
  if (starts.size() != static_cast<size_t>(s.cards - 1) || s.stage_devices.size() < starts.size())
    return main_only("the stage starts do not match the cards");
  if (s.cards == 2 && s.adaptive_start >= 0) {
    // With a single stage the adaptive start replaces the configured one; a value of layer_count
    // or more leaves the stage no layer and turns the split off.
    starts[0] = s.adaptive_start;
    if (starts[0] >= s.layer_count) return main_only("the stage card is slower than CUDA0");
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const int32_t next = i + 1 < starts.size() ? starts[i + 1] : s.layer_count;
    // Starts must rise, with at least one layer for each card: for 60 layers 20 and 40 pass, while
    // 0 and 40 leave the main card none and 20 and 20 leave the first stage none.
    if (starts[i] <= (i == 0 ? 0 : starts[i - 1]) || starts[i] >= next)
      return main_only("the stage starts do not match the cards");
  }
  for (int32_t i = 1; i < s.cards; ++i) {
    const size_t k = static_cast<size_t>(i - 1);
    const int32_t last = k + 1 < starts.size() ? starts[k + 1] : s.layer_count;
    if (!s.room || !s.room(i, end + 64, part.chunk, starts[k], last)) {
      // stage_devices is indexed against the chain's order: with 3 cards stage 1 is entry 1 and
      // stage 2 is entry 0.
      say("prompt split: %lld tokens do not fit CUDA%d's slots; read on CUDA0", tokens,
          s.stage_devices[static_cast<size_t>(s.cards - 1 - i)]);
      return {};
    }
  }
  const std::string text = split_text(s.cards, starts, s.layer_count, s.stage_devices);
  say("prompt split: %lld tokens read across, %s", tokens, text.c_str());
  return SplitPlan{part.chunk, part.first, s.cards, std::move(starts)};
}

// Plans where the rows of each chunk but the last are kept until the draft layer reads them. The
// stages' last two chunks stay in the buffer they arrived in (-1), since no later chunk comes to
// replace them; earlier ones go into the spare rows behind the chunk area of buffer 0, then of
// buffer 1. With five chunks of 1000, all rows needed and 1500 spare, the first goes to buffer 0
// at row 1000, the second to buffer 1 at row 1000, and the third and fourth stay.
bool place_draft_rows(int64_t start, const std::vector<int64_t>& chunks, int64_t first_needed, int64_t chunk,
                      int64_t spare, std::vector<DraftRowPlace>& out, std::string& error) {
  out.clear();
  if (chunks.empty()) return true;
  spare = spare > 0 ? spare : 0;
  int64_t third_last = start;  // where the third-to-last chunk starts (the stages' first chunk without one)
  bool spill = chunks.size() >= 3;
  if (spill)
    for (size_t i = 0; i + 3 < chunks.size(); ++i) third_last += chunks[i];
  int64_t used[2] = {0, 0};
  int32_t current = 0;
  int64_t p = start;
  for (size_t i = 0; i + 1 < chunks.size(); p += chunks[i], ++i) {
    const int64_t n = chunks[i];
    const int64_t g = first_needed > p ? first_needed - p : 0;
    if (g >= n) continue;
    const int64_t rows = n - g;
    if (!spill || p >= third_last) {
      out.push_back({p + g, rows, -1, g});
      continue;
    }
    // A chunk's rows stay in one piece, so what is left of buffer 0 is given up once a chunk does
    // not fit there.
    if (current == 0 && used[0] + rows > spare) current = 1;
    if (used[current] + rows > spare) {
      error = "prompt split: the draft layer's rows do not fit the hand-off buffers";
      out.clear();
      return false;
    }
    out.push_back({p + g, rows, current, chunk + used[current]});
    used[current] += rows;
  }
  return true;
}

namespace {

// The chain of readers put back to reading alone: the main card every layer, each stage from its
// first layer to the model's end, their rows hooks as they were.
struct ChainRestore {
  SplitRead& r;
  std::function<bool(const float*, int64_t, int64_t, std::string&)> main_rows, last_rows;
  std::vector<std::function<bool()>> stage_cancel;
  int64_t first_chunk_cap = 0;
  bool armed = false;
  ~ChainRestore() { undo(); }
  void undo() {
    // An explicit undo and the destructor both come here; the flag lets only the first one act, so
    // hooks set after it are not overwritten.
    if (!armed) return;
    armed = false;
    r.main->set_layer_range(0, -1, nullptr);
    r.main->rows_hook = main_rows;
    r.main->first_chunk_cap = first_chunk_cap;
    for (size_t i = 0; i < r.stages.size(); ++i) {
      r.stages[i].reader->set_layer_range(r.stages[i].first, -1, nullptr);
      if (i < stage_cancel.size()) r.stages[i].reader->cancel_hook = stage_cancel[i];
    }
    r.stages.back().reader->rows_hook = last_rows;
  }
};

bool set_device(int32_t device, std::string& error) {
  if (cudaSetDevice(device) == cudaSuccess) return true;
  (void)cudaGetLastError();
  error = "prompt split: CUDA" + std::to_string(device) + " cannot be made current";
  return false;
}

}  // namespace

bool reset_streamed_kv(NativeState& session, const StateGeometry& g, int64_t first, int64_t end, cudaStream_t stream,
                       std::string& error) {
  const int64_t interval = std::max<int64_t>(g.attn_interval, 1);
  if (g.layers / interval <= 0) return true;
  bool any = false;
  for (int64_t i = 0; i < static_cast<int64_t>(session.qsa_layers.size()); ++i) {
    const int64_t j = session.qsa_first + i;  // the attention layer's index
    QsaLayerState& l = session.qsa_layers[static_cast<size_t>(i)];
    // Layer bounds are turned into attention layer indexes: with an interval of 4, layers 20 to 39
    // are indexes 5 to 9. Layers that are not in the streamed mode are passed over.
    if (j < first / interval || j >= end / interval || l.mode != kKvStreamed) continue;
    kernels::kv_stream_reset(l.stream_map, stream);
    any = true;
  }
  if (!any) return true;
  // Takes in a failed launch as well as a failed wait, and succeeds only when the resets have
  // finished, so that later work does not meet the old residency.
  if (cudaGetLastError() == cudaSuccess && cudaStreamSynchronize(stream) == cudaSuccess) return true;
  (void)cudaGetLastError();
  error = "prompt split: resetting the streamed K/V's residency";
  return false;
}

bool read_split(SplitRead& r, const int64_t* ids, int64_t start, int64_t end, const SplitPlan& plan, bool& fallback,
                std::string& error) {
  // Stays true while only the stages and the readers' links are touched, so a failure before the
  // main run leaves the session's layers as they were for a plain read on the main card.
  fallback = true;
  r.came_back = -1;
  error.clear();
  const auto started = std::chrono::steady_clock::now();
  if (r.main == nullptr || r.session == nullptr || r.stages.empty() || ids == nullptr || start < 0 || end <= start) {
    error = "prompt split: nothing to read across the cards";
    return false;
  }
  if (r.main->state().chunk_tokens != plan.chunk) {
    error = "prompt split: the main card's prompt buffers are not laid out for the split's chunk";
    return false;
  }
  const std::vector<int64_t> chunks = chunk_list(end - start, plan.chunk, plan.first_chunk);
  if (chunks.size() < 2) {
    error = "prompt split: a read of one chunk is not split";
    return false;
  }
  // The last chunk starts here and is kept for the main card: with chunks of 1024, 1024 and 452
  // from position 0, kept is 2048.
  const int64_t kept = end - chunks.back();
  // The stages follow each other over the layers after the main card's, up to the model's end.
  for (size_t i = 0; i < r.stages.size(); ++i) {
    const SplitStage& st = r.stages[i];
    // Each stage must end where the next one starts and the last at the model's end, or a layer
    // would be run twice or not at all.
    const int64_t want_end = i + 1 < r.stages.size() ? r.stages[i + 1].first : r.layer_count;
    if (st.reader == nullptr || st.state == nullptr || st.first <= 0 || st.first >= st.end || st.end != want_end ||
        st.reader->state().chunk_tokens < plan.chunk || (st.room && !st.room(end + 64, plan.chunk))) {
      error = "prompt split: too few tier slots for the prompt";
      return false;
    }
  }
  // Where the draft layer's rows will be kept: the spare rows of the hand-off buffers that feed
  // the last stage, then its incoming ones; found before anything changes.
  std::vector<DraftRowPlace> places;
  {
    std::lock_guard<std::mutex> hold(r.draft_lock);
    r.draft_rows.clear();
  }
  if (r.draft_from >= 0) {
    Prefill* feeding = r.stages.size() > 1 ? r.stages[r.stages.size() - 2].reader : r.main;
    // Only the rows beyond one chunk are spare, since a hand-off can fill up to a chunk from the
    // buffer's start.
    const int64_t spare = std::max<int64_t>(feeding->handoff_tokens() - plan.chunk, 0);
    if (r.row_floats <= 0) {
      error = "prompt split: reading the draft layer's rows back failed";
      return false;
    }
    if (!place_draft_rows(start, chunks, r.draft_from, plan.chunk, spare, places, error)) return false;
  }
  // Each stage's state for its layers starts clean; a read that starts later takes the session's
  // [0, start) of those layers.
  for (SplitStage& st : r.stages) {
    if (!set_device(st.device, error)) return false;
    st.state->reset_layers(r.geometry, st.stream);
    // The reset has to finish before the copy below writes the same layers, or it could wipe what
    // the session supplied.
    if (cudaStreamSynchronize(st.stream) != cudaSuccess) {
      (void)cudaGetLastError();
      error = "prompt split: a stage's state from the main session";
      return false;
    }
    st.state->token_hist = r.session->token_hist;
    st.state->hist_word = r.session->hist_word;
    st.chunks_run = 0;
    if (start > 0 && (!copy_session_state(*st.state, *r.session, r.geometry, st.first, st.end, 0, start, st.copy_in,
                                          error, st.strided_in) ||
                      (st.wait_in && !st.wait_in(error)))) {
      if (error.empty()) error = "prompt split: a stage's state from the main session";
      std::string ignored;
      (void)set_device(r.main_device, ignored);
      return false;
    }
  }
  if (!set_device(r.main_device, error)) return false;
  // The chain: the main card's layers, then each stage's, the last one's rows to the read.
  ChainRestore restore{r, r.main->rows_hook, r.stages.back().reader->rows_hook, {}, r.main->first_chunk_cap};
  for (SplitStage& st : r.stages) restore.stage_cancel.push_back(st.reader->cancel_hook);
  restore.armed = true;
  r.main->set_layer_range(0, r.stages.front().first, r.stages.front().reader);
  r.main->first_chunk_cap = plan.first_chunk;
  // A cancelled read stops the stages too.
  for (SplitStage& st : r.stages) st.reader->cancel_hook = r.main->cancel_hook;
  // Each reader hands its rows to the next; the last has no successor and runs to the model's end,
  // so its rows reach the hook set below.
  for (size_t i = 0; i < r.stages.size(); ++i) {
    const bool last = i + 1 == r.stages.size();
    r.stages[i].reader->set_layer_range(r.stages[i].first, last ? -1 : r.stages[i].end,
                                        last ? nullptr : r.stages[i + 1].reader);
  }
  r.route_counts.clear();
  r.route_max = 0;
  if (r.count_routes)
    for (SplitStage& st : r.stages) st.reader->reset_route_counts();
  r.stage_position.store(start, std::memory_order_release);
  Prefill* const last = r.stages.back().reader;
  Prefill* const feeding = r.stages.size() > 1 ? r.stages[r.stages.size() - 2].reader : r.main;
  r.stages.back().reader->rows_hook = [&r, &places, last, feeding](const float* rows, int64_t n, int64_t p,
                                                                   std::string& e) {
    if (r.rows_hook && !r.rows_hook(rows, n, p, e)) return false;
    for (const DraftRowPlace& place : places) {
      if (place.position < p || place.position >= p + n) continue;
      // The incoming rows are in one of the feeding reader's two buffers.
      const int32_t index = place.buffer >= 0                                    ? place.buffer
                            : feeding->handoff_buffer(0) == last->handoff_rows() ? 0
                            : feeding->handoff_buffer(1) == last->handoff_rows() ? 1
                                                                                 : -1;
      float* base = index >= 0 ? feeding->handoff_buffer(index) : nullptr;
      // The last stage has finished with this chunk when its rows hook runs, so its output may
      // overwrite the incoming rows in place.
      float* host = base != nullptr ? base + place.row * r.row_floats : nullptr;
      const int64_t g = place.position - p;
      if (base == nullptr ||
          cudaMemcpy(host, rows + g * r.row_floats, static_cast<size_t>(place.rows * r.row_floats) * sizeof(float),
                     cudaMemcpyDeviceToHost) != cudaSuccess) {
        (void)cudaGetLastError();
        e = "prompt split: reading the draft layer's rows back failed";
        return false;
      }
      const std::lock_guard<std::mutex> hold(r.draft_lock);
      r.draft_rows.push_back({place.position, place.rows, host});
    }
    // Stored after the rows are listed, so that a thread that loads the position with acquire
    // order finds the rows up to it.
    r.stage_position.store(p + n, std::memory_order_release);
    if (r.progress) r.progress(p + n);
    return true;
  };
  std::string why;
  bool ok = r.main->check_layer_range(r.layer_count, why) && r.main->ensure_handoff(plan.chunk, why);
  for (size_t i = 0; ok && i < r.stages.size(); ++i)
    ok = r.stages[i].reader->check_layer_range(r.layer_count, why) &&
         (i + 1 == r.stages.size() || r.stages[i].reader->ensure_handoff(plan.chunk, why));
  if (!ok) {
    error = "prompt split: " + why;
    return false;
  }
  // The readers' counters run on from read to read, so the values before this one are kept and
  // subtracted for the log line and the start model.
  std::vector<double> stage_ms_before;
  std::vector<int64_t> stage_streamed_before;
  for (SplitStage& st : r.stages) {
    stage_ms_before.push_back(st.reader->stats().read_ms);
    stage_streamed_before.push_back(st.reader->stats().experts.experts_streamed);
  }
  const double main_ms_before = r.main->stats().read_ms;
  const int64_t main_streamed_before = r.main->stats().experts.experts_streamed;
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  const double setup_ms = ms_since(started);
  const auto stages_started = std::chrono::steady_clock::now();
  // From here the session's own layers change: no read on the main card can stand in.
  fallback = false;
  ok = r.main->run(ids + start, kept - start, start, error);
  const double stages_ms = ms_since(stages_started);
  const auto back_started = std::chrono::steady_clock::now();
  if (ok) {
    for (SplitStage& st : r.stages) st.chunks_run = static_cast<int64_t>(chunks.size()) - 1;
    for (SplitStage& st : r.stages) {
      why.clear();
      // Only [start, kept) goes back, as the session already holds [0, start) for these layers.
      if (!copy_session_state(*r.session, *st.state, r.geometry, st.first, st.end, start, kept, st.copy_back, why,
                              st.strided_back) ||
          (st.wait_back && !st.wait_back(why))) {
        error = why.empty() ? std::string("prompt split: a stage's state back to the main session") : why;
        ok = false;
        break;
      }
    }
    if (ok) r.came_back = kept;
  }
  // The blocks of a streamed layer the card held before are not the ones the stages wrote.
  if (ok && set_device(r.main_device, error)) {
    for (const SplitStage& st : r.stages)
      if (!reset_streamed_kv(*r.session, r.geometry, st.first, st.end, r.main->state().main_stream, error)) {
        ok = false;
        break;
      }
  } else {
    ok = false;
  }
  // The stages are done with their slots: giving them back runs beside the kept chunk.
  if (ok) {
    // Each stage's device and stream are tried even after one failed, since `idle` is tested last
    // in the chain. A single failure skips the give-back, because a stage could still be using its
    // slots.
    bool idle = true;
    for (const SplitStage& st : r.stages)
      idle = set_device(st.device, why) && cudaStreamSynchronize(st.stream) == cudaSuccess && idle;
    (void)cudaGetLastError();
    if (idle) {
      r.give_back_error.clear();
      // The task refers to r, so r has to outlive it, and give_back_error belongs to the task
      // until giving_back has been waited for. It tries each stage and keeps the first error.
      r.giving_back = std::async(std::launch::async, [&r] {
        bool all = true;
        for (SplitStage& st : r.stages)
          if (st.give_back) {
            std::string e;
            if (!st.give_back(e)) {
              all = false;
              if (r.give_back_error.empty()) r.give_back_error = e;
            }
          }
        return all;
      });
    }
    if (!set_device(r.main_device, error)) ok = false;
  }
  const double back_ms = ms_since(back_started);
  restore.undo();
  // Each stage's counts, its chain undone so that none is taken twice.
  if (r.count_routes)
    for (SplitStage& st : r.stages) (void)st.reader->take_route_counts(r.route_counts, r.route_max);
  if (!ok) return false;
  if (!r.main->check_layer_range(r.layer_count, why)) {
    error = "prompt split: " + why;
    return false;
  }
  // The rows the stages' chunks kept through the draft layer, in their order, on the main card.
  const auto drafts_started = std::chrono::steady_clock::now();
  // The list is copied under the lock and the draft layer run without it, so other users of the
  // lock are not held up.
  if (r.draft_pass) {
    std::vector<SplitRead::DraftRows> kept_rows;
    {
      const std::lock_guard<std::mutex> hold(r.draft_lock);
      kept_rows = r.draft_rows;
    }
    std::sort(kept_rows.begin(), kept_rows.end(),
              [](const SplitRead::DraftRows& a, const SplitRead::DraftRows& b) { return a.position < b.position; });
    for (const SplitRead::DraftRows& d : kept_rows)
      if (!r.draft_pass(d.host, d.rows, d.position, error)) return false;
  }
  const double drafts_ms = ms_since(drafts_started);
  // The kept chunk through every layer on the main card, from the state the stages left.
  const auto main_rows = r.main->rows_hook;
  // The kept chunk's rows are on the main card already, so they go through the draft layer here
  // without a stop in host memory. This comes after the stages' rows, which keeps the positions
  // rising.
  r.main->rows_hook = [&r](const float* rows, int64_t n, int64_t p, std::string& e) {
    if (r.rows_hook && !r.rows_hook(rows, n, p, e)) return false;
    if (r.draft_pass && !r.draft_pass(rows, n, p, e)) return false;
    if (r.progress) r.progress(p + n);
    return true;
  };
  ok = r.main->run(ids + kept, end - kept, kept, error);
  // Put back before the result is tested, since ChainRestore has already acted and will not do it.
  r.main->rows_hook = main_rows;
  if (!ok) return false;
  const double total_ms = ms_since(started);
  std::string list, details;
  for (size_t i = 0; i < r.stages.size(); ++i) {
    const SplitStage& st = r.stages[i];
    char part[256];
    std::snprintf(part, sizeof part, "%s%lld on CUDA%d, layers %lld-%lld", i > 0 ? ", " : "",
                  static_cast<long long>(st.chunks_run), st.device, static_cast<long long>(st.first),
                  static_cast<long long>(st.end - 1));
    list += part;
    size_t free = 0, total = 0;
    std::string ignored;
    if (set_device(st.device, ignored) && core::cuda_mem_get_info(free, total) != 0) (void)cudaGetLastError();
    std::snprintf(part, sizeof part, "CUDA%d %lld lent slots, its stage %.0f ms, %lld experts streamed, %zu MiB free after; ",
                  st.device, static_cast<long long>(st.lent_slots), st.reader->stats().read_ms - stage_ms_before[i],
                  static_cast<long long>(st.reader->stats().experts.experts_streamed - stage_streamed_before[i]),
                  free >> 20);
    details += part;
  }
  (void)set_device(r.main_device, error);
  // set_device may have left a text there, and a read that succeeded should not return one.
  error.clear();
  platform::log_info(kSplitTag,
                     "prompt split: %lld tokens in chunks of %lld (%s), %.0f ms (setup %.1f, stages %.0f, state back "
                     "%.0f, draft rows %.0f); %sCUDA0 %.0f ms, %lld streamed",
                     static_cast<long long>(end - start), static_cast<long long>(plan.chunk), list.c_str(), total_ms,
                     setup_ms, stages_ms, back_ms, drafts_ms, details.c_str(), r.main->stats().read_ms - main_ms_before,
                     static_cast<long long>(r.main->stats().experts.experts_streamed - main_streamed_before));
  // Only a chain of one stage has a single boundary to move. When update reports a change, a start
  // at layer_count or above means the split is off, which is also how plan_prompt_split reads an
  // adaptive start.
  if (r.stages.size() == 1 && r.start_model != nullptr) {
    const SplitStage& st = r.stages.front();
    const int32_t was = r.start_model->current;
    if (r.start_model->update(static_cast<int32_t>(st.first), st.chunks_run, total_ms,
                              st.reader->stats().read_ms - stage_ms_before.front())) {
      if (r.start_model->current >= r.layer_count)
        platform::log_info(kSplitTag, "prompt split: off for subsequent reads (was layer %d; CUDA0 alone is faster)",
                           was);
      else
        platform::log_info(kSplitTag, "prompt split: the next read's stage starts at layer %d (was %d)",
                           r.start_model->current, was);
    }
  }
  return ok;
}

}  // namespace trevik::models::qwen4exp::serve
