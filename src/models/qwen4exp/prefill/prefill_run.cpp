// The prompt run: a range of tokens cut into chunks, each chunk's rows through every layer of the
// stage, and the hand-off of each chunk's rows to the next stage of a layer split.
#include <algorithm>
#include <array>
#include <chrono>
#include <future>

#include "models/qwen4exp/prefill/prefill_run.h"
#include "models/qwen4exp/prefill/chunk_attention.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/progress_record.h"
#include "prefill/gemm/gemm.h"
#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp {

namespace {

// Reads token ids into the model's state: run calls read_range, whose Run plans chunk sizes in
// loop and takes a Chunk through inputs, start_stream, the stage's layers and finish. Where a next
// stage exists, finish copies rows into one of two host buffers and starts read_range on that
// stage as a background task, so neighbouring stages can work on different chunks at once. A stage
// has at most one such task in flight, because the receiver has a single PrefillState. The row
// regions and hand-off buffers must be set up before a run, and wait_handoffs collects the tasks
// still running at its end.
std::string last_cuda_error() { return cudaGetErrorString(cudaGetLastError()); }

}  // namespace

// The sizes add up to count, and the plan is empty when count or chunk_tokens is below 1. With
// embeds, count 10000, chunk_tokens 4096 and first_chunk_cap 1024 give 1024, 4096, 4096, 784;
// without embeds they give 4096, 4096, 1808.
std::vector<int64_t> chunk_plan(int64_t count, int64_t chunk_tokens, int64_t first_chunk_cap, bool embeds) {
  std::vector<int64_t> plan;
  if (count < 1 || chunk_tokens < 1) return plan;
  // Zero means no special first size. A range that fits one chunk stays whole whatever the cap,
  // and the min keeps a large cap from exceeding the chunk size.
  const int64_t first = embeds && count > chunk_tokens && first_chunk_cap > 0 ? std::min(chunk_tokens, first_chunk_cap)
                                                                                : 0;
  for (int64_t offset = 0; offset < count;) {
    const int64_t s = offset == 0 && first > 0 ? first : chunk_tokens;
    plan.push_back(std::min(count - offset, s));
    offset += plan.back();
  }
  return plan;
}

// A chunk of n rows is worked through in passes of per_pass rows plus a remainder, and both row
// counts are collected. With per_pass 64, a chunk of 784 yields 64 and 16, while a chunk of 40 is
// a single pass of 40 with no remainder.
std::vector<int64_t> ple_warm_widths(const std::vector<int64_t>& plan, int64_t per_pass) {
  std::vector<int64_t> widths;
  if (per_pass < 1) return widths;
  for (const int64_t n : plan) {
    const int64_t m = std::min(per_pass, n);
    // Also keeps the n % m below from dividing by zero.
    if (m < 1) continue;
    for (const int64_t w : {m, n % m})
      if (w != 0 && w != 4096 && w != 16384 && w != 32768) widths.push_back(w);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first; equal chunks in
  // a plan repeat the same widths.
  std::sort(widths.begin(), widths.end());
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  return widths;
}

// The three pointers are stored as they are, so the objects must outlive their use here. A null
// dense counts as having no int8 copies, and a single entry with an int8 address is enough to turn
// native products off for the whole model.
void Prefill::bind_model(const ModelGeometry* geometry, const pack::DenseTensors* dense, const StateGeometry* rows) {
  geometry_ = geometry;
  dense_ = dense;
  rows_geometry_ = rows;
  // A pack without int8 copies (no dense_i8 section) multiplies its dense matrices natively.
  bool copies = false;
  if (dense)
    for (const auto& [name, t] : dense->entries) copies = copies || t.i8_address != 0;
  state_->native_products = !copies;
}

bool Prefill::setup_rows(int64_t tokens, int64_t width, DeviceScratch& scratch, std::string& error) {
  if (!take_row_regions(tokens, width, scratch)) {
    error = "prefill: device buffers for a chunk of " + std::to_string(tokens) + " tokens do not fit";
    return false;
  }
  // Only a stage with a successor needs the host buffers; the last stage succeeds as soon as its
  // device regions are taken.
  return !next_ || ensure_handoff(tokens, error);
}

// Also runs while the scratch is only measuring, so the same takes are issued in both modes and
// the sizes agree. The ok flag is threaded through the takes and tested at the end.
bool Prefill::take_row_regions(int64_t tokens, int64_t width, DeviceScratch& scratch) {
  PrefillState& s = *state_;
  scratch.allocations = &s.allocations;
  bool ok = true;
  const uint64_t N = static_cast<uint64_t>(tokens), W = static_cast<uint64_t>(width);
  // Four rows of the model width per token, sized as floats: 1024 tokens at width 2048 take
  // 8388608 floats, or 32 MiB.
  s.residual = static_cast<float*>(scratch.take_f32(N * 4 * W, ok));
  s.rows_out = static_cast<float*>(scratch.take_f32(N * W, ok));
  take_token_ids(tokens, scratch, ok);
  // A stage that adds the session's per-layer-embedding rows at layer 1: their device rows and
  // the products' work area.
  PrefillState::PleRegions& ple = s.ple;
  // Cleared first, so that a layout that takes no such regions does not keep the capacity of an
  // earlier one.
  ple.device_tokens = 0;
  // layer_end_ is exclusive, and a negative value stands for every layer. A stage of layers 0 to 1
  // therefore fails the test, 1 to 8 passes, and 2 to 8 fails.
  if (session_ && session_->ple_table && layer_begin_ <= 1 && (layer_end_ < 0 || layer_end_ > 1) && tokens > 0) {
    float* rows = static_cast<float*>(scratch.take_f32(N * W, ok));
    float* work = static_cast<float*>(
        scratch.take_f32(static_cast<uint64_t>(ple_work_floats(std::min<int64_t>(tokens, 64), width)), ok));
    // The pointers are recorded only from a real, successful layout, and only while ple.tokens is
    // zero; otherwise the earlier rows and work pointers stay in place.
    if (ok && !scratch.measuring && ple.tokens == 0) {
      ple.rows = rows;
      ple.work = work;
      ple.layout_pass = std::min<int64_t>(tokens, 64);
      ple.device_tokens = tokens;
    }
  }
  return ok;
}

// Measuring leaves the state untouched. A failed take leaves a null pointer with capacity 0, which
// gather_rows reads as a reason to decline the batched path.
void Prefill::take_token_ids(int64_t tokens, DeviceScratch& scratch, bool& ok) {
  PrefillState& s = *state_;
  int32_t* ids = static_cast<int32_t*>(scratch.take_bytes(static_cast<uint64_t>(tokens) * sizeof(int32_t), ok));
  if (scratch.measuring) return;
  s.token_ids = ok ? ids : nullptr;
  s.token_id_capacity = ok ? tokens : 0;
  // The host copy has the same capacity as the device buffer, so the one capacity check in
  // gather_rows covers both.
  s.token_ids_host.assign(static_cast<size_t>(s.token_id_capacity), 0);
}

// Existing buffers are reused when they hold at least this many tokens; otherwise both are
// replaced. No hand-off task may still be reading them when this is called, since they are freed
// here.
bool Prefill::ensure_handoff(int64_t tokens, std::string& error) {
  PrefillState& s = *state_;
  if (s.handoff[0] && s.handoff[1] && s.handoff_tokens >= tokens) return true;
  for (float*& buffer : s.handoff) {
    if (buffer) (void)cudaFreeHost(buffer);
    buffer = nullptr;
  }
  // Zeroed before allocating, so that a failure halfway leaves a capacity of 0. A buffer already
  // allocated stays in its slot and is freed by the next call that has to allocate.
  s.handoff_tokens = 0;
  const int64_t hc_width = 4 * (geometry_ ? geometry_->hidden : 0);
  for (float*& buffer : s.handoff) {
    void* p = nullptr;
    // The size tests come first, so a negative product never reaches the cast to size_t. The
    // memory is pinned as portable because one stage's device writes it and another's may read it.
    if (tokens <= 0 || hc_width <= 0 ||
        cudaHostAlloc(&p, static_cast<size_t>(tokens * hc_width) * sizeof(float), cudaHostAllocPortable) !=
            cudaSuccess) {
      (void)cudaGetLastError();
      error = "prefill: the layer split's hand-off buffers";
      return false;
    }
    buffer = static_cast<float*>(p);
  }
  s.handoff_tokens = tokens;
  return true;
}

int64_t Prefill::handoff_tokens() const {
  const PrefillState& s = *state_;
  return s.handoff[0] && s.handoff[1] ? s.handoff_tokens : 0;
}

float* Prefill::handoff_buffer(int32_t index) const {
  return index == 0 || index == 1 ? state_->handoff[index] : nullptr;
}

// Walks down the chain of stages and stops at the first without geometry. Each stage may sit on
// its own device, so the caller's current device is saved and restored around each step.
void Prefill::reset_route_counts() {
  for (Prefill* p = this; p && p->geometry_; p = p->next_) {
    PrefillState& s = *p->state_;
    int previous = -1;
    const bool known = cudaGetDevice(&previous) == cudaSuccess;
    if (s.device >= 0) (void)cudaSetDevice(s.device);
    const int64_t entries = p->geometry_->layers * p->geometry_->experts;
    // The buffer is allocated once and then kept, with one counter per pair of layer and expert:
    // 48 layers of 128 experts make 6144 counters. If the allocation fails, counting stays off and
    // prompts can still be read.
    if (!s.route_counts && entries > 0) {
      void* d = nullptr;
      if (cudaMalloc(&d, static_cast<size_t>(entries) * sizeof(int32_t)) == cudaSuccess) {
        s.route_counts = static_cast<int32_t*>(d);
        s.route_entries = entries;
        s.allocations.push_back(d);
      } else {
        (void)cudaGetLastError();
      }
    }
    if (s.route_counts) {
      // Work already queued could still add to the counters, so it has to finish before they are
      // zeroed.
      if (s.main_stream) (void)cudaStreamSynchronize(s.main_stream);
      (void)cudaMemset(s.route_counts, 0, static_cast<size_t>(s.route_entries) * sizeof(int32_t));
    }
    s.route_tokens = 0;
    s.counting = s.route_counts != nullptr;
    if (known) (void)cudaSetDevice(previous);
  }
}

// Adds to out instead of replacing it, so that the stages' counts accumulate in one vector. The
// return value speaks for this stage alone: a later stage's failure is ignored, and later stages
// are not asked when this one fails.
bool Prefill::take_route_counts(std::vector<int32_t>& out, int64_t& maximum) {
  PrefillState& s = *state_;
  if (!s.counting) return false;
  // Cleared before the copy, so even a failed copy ends the counting; another call returns false
  // until reset_route_counts arms it again.
  s.counting = false;
  int previous = -1;
  const bool known = cudaGetDevice(&previous) == cudaSuccess;
  if (s.device >= 0) (void)cudaSetDevice(s.device);
  std::vector<int32_t> counts(static_cast<size_t>(s.route_entries));
  bool ok = (!s.main_stream || cudaStreamSynchronize(s.main_stream) == cudaSuccess) &&
            cudaMemcpy(counts.data(), s.route_counts, counts.size() * sizeof(int32_t), cudaMemcpyDeviceToHost) ==
                cudaSuccess;
  if (known) (void)cudaSetDevice(previous);
  if (!ok) {
    (void)cudaGetLastError();
    return false;
  }
  if (out.size() != counts.size()) out.resize(counts.size(), 0);
  for (size_t i = 0; i < counts.size(); ++i) out[i] += counts[i];
  // The stages of a split read the same tokens, so their totals are compared, not summed.
  maximum = std::max(maximum, s.route_tokens);
  if (next_) (void)next_->take_route_counts(out, maximum);
  return true;
}

// ---------------------------------------------------------------- Run

bool Prefill::Run::Chunk::start_stream() {
  const int32_t peer = p_.peer_device();
  // A failed preparation is not an error: the stream is then started with a null peer stage.
  const bool stage_ready = peer >= 0 && s_.largest_blob > 0 && s_.peer_stage.prepare(peer, s_.largest_blob);
  if (!p_.chunk_streams(n_)) return true;
  // A whole prompt read in one chunk over every layer keeps host copies of the routing counts,
  // so that the copy thread can skip experts the chunk does not route to.
  const ModelGeometry& g = *p_.geometry_;
  // When an enabled peer share is large enough for this chunk, the host routing counts below are
  // not set up.
  const bool share_covers = s_.peer_share && s_.peer_share_enabled && n_ <= s_.peer_share->tokens;
  if (r_.embeds_ && r_.single_chunk_ && p_.layer_begin_ == 0 && p_.layer_end_ == g.layers && !share_covers &&
      s_.counting && counts_.allocate(static_cast<int32_t>(g.layers), static_cast<int32_t>(s_.dims.experts)))
    stream_.set_route_counts(&counts_);
  stream_.set_peer_stage(stage_ready ? &s_.peer_stage : nullptr);
  if (!stream_.start(p_.expert_places(n_, s_.largest_blob), &s_.ring, s_.staging.get(), s_.device, peer,
                     s_.copy_stream, *r_.error_))
    return false;
  // Set only once the stream has started, because finish joins it on this flag.
  streaming_ = true;
  return true;
}

// Embeds the whole chunk in one gather. False means a failed upload with the error set; true with
// done still false means that the chunk does not qualify and inputs must fill the rows one at a
// time.
bool Prefill::Run::Chunk::gather_rows(bool& done) {
  done = false;
  EmbeddingGather table;
  if (!s_.token_ids || s_.token_id_capacity < n_ || !embedding_gather_form(p_.dense_, width(), table)) return true;
  const std::vector<const float*>* pictures = p_.image_rows;
  const int64_t rows = table.rows();
  // All ids are checked before anything is uploaded, so giving up partway has changed only the
  // host copy. One image row or one id outside the table sends the whole chunk to the slower path.
  for (int64_t i = 0; i < n_; ++i) {
    const int64_t at = pos_ + i;
    if (pictures != nullptr && at >= 0 && at < static_cast<int64_t>(pictures->size()) &&
        (*pictures)[static_cast<size_t>(at)] != nullptr)
      return true;
    // 4294967301 becomes 5, and 4294967295 becomes -1, which the range test below turns away.
    const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(r_.ids_[offset_ + i]));  // the low 32 bits
    if (id < 0 || id >= rows) return true;
    s_.token_ids_host[static_cast<size_t>(i)] = id;
  }
  // From pageable memory: the copy has taken the ids when the call returns.
  if (cudaMemcpyAsync(s_.token_ids, s_.token_ids_host.data(), static_cast<size_t>(n_) * sizeof(int32_t),
                      cudaMemcpyHostToDevice, s_.main_stream) != cudaSuccess) {
    (void)cudaGetLastError();
    *r_.error_ = "prefill: the token id upload failed";
    return false;
  }
  // Queued on the same stream as the upload, so it runs after the ids have arrived.
  table.gather(s_.token_ids, n_, width(), s_.rows_out, s_.main_stream);
  done = true;
  return true;
}

bool Prefill::Run::Chunk::inputs() {
  std::string& error = *r_.error_;
  const int64_t W = width();
  const int64_t values = n_ * 4 * W;
  cudaStream_t stream = s_.main_stream;
  // offset_ counts tokens within this range, and each token has 4 * W floats. It can be above zero
  // here, because the receiving stage cuts the handed range with its own chunk size.
  if (p_.handoff_rows_ &&
      cudaMemcpyAsync(s_.residual, p_.handoff_rows_ + offset_ * 4 * W, static_cast<size_t>(values) * sizeof(float),
                      cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    (void)cudaGetLastError();
    error = "prefill: the layer split's hand-off upload failed";
    return false;
  }
  if (r_.embeds_) {
    if (!p_.dense_ || !p_.rows_geometry_) {
      error = "prefill: no token embedding is bound";
      return false;
    }
    const std::vector<const float*>* pictures = p_.image_rows;
    bool gathered = false;
    if (!gather_rows(gathered)) return false;
    for (int64_t i = 0; i < n_ && !gathered; ++i) {
      const int64_t at = pos_ + i;
      const float* picture =
          pictures != nullptr && at >= 0 && at < static_cast<int64_t>(pictures->size()) ? (*pictures)[static_cast<size_t>(at)]
                                                                                       : nullptr;
      if (picture != nullptr) {
        if (cudaMemcpyAsync(s_.rows_out + i * W, picture, static_cast<size_t>(W) * sizeof(float), cudaMemcpyHostToDevice,
                            stream) != cudaSuccess) {
          (void)cudaGetLastError();
          error = "prefill: the image embedding upload failed";
          return false;
        }
        continue;
      }
      const int64_t id = static_cast<int32_t>(static_cast<uint32_t>(r_.ids_[offset_ + i]));  // the low 32 bits
      if (!embed_row(*p_.dense_, *p_.rows_geometry_, id, s_.rows_out + i * W, stream, error)) return false;
    }
    // Between layers the rows are 16-bit values in a buffer sized for floats, so this writes that
    // form directly, while handed-over rows arrive as floats and are narrowed in place.
    prefill::gr_broadcast(s_.rows_out, reinterpret_cast<uint16_t*>(s_.residual), n_, stream);
  } else {
    prefill::r_narrow(s_.residual, values, stream);
  }
  // Keeps the last two ids across chunks: after 7, 8, 9 it holds 8 and 9. The end of the run
  // stores them in the session.
  for (int64_t i = 0; i < n_; ++i) {
    r_.prev_ids_[0] = r_.prev_ids_[1];
    r_.prev_ids_[1] = static_cast<int32_t>(static_cast<uint32_t>(r_.ids_[offset_ + i]));
  }
  // The first chunk starts its PLE gather here; each later one's was started by the landing of
  // the chunk before it.
  if (r_.ple_on_ && !r_.ple_task_.valid() && offset_ == 0) r_.ple_start(offset_);
  // A gather already over lands its rows now, so that their upload overlaps the layers below 1.
  if (r_.ple_on_ && ple_pending_ && r_.ple_task_.valid() &&
      r_.ple_task_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !ple_land(true))
    return false;
  // Counts the layers below this stage by kind. With an interval of 4 and a stage starting at
  // layer 6, layer 3 is the one attention layer and the other five go to gdn_before_. An interval
  // of 0 or less puts them all there.
  const int64_t interval = p_.geometry_->attn_interval;
  for (int64_t l = 0; l < p_.layer_begin_; ++l) {
    if (interval > 0 && l % interval == interval - 1)
      ++attn_before_;
    else
      ++gdn_before_;
  }
  return true;
}

// Returns 0 to go on, 1 to stop early without an error, and -1 on failure.
int Prefill::Run::Chunk::finish() {
  std::string& error = *r_.error_;
  const int64_t values = n_ * 4 * width();
  cudaStream_t stream = s_.main_stream;
  if (streaming_) {
    // The totals below are read after the join, when the copying is over.
    stream_.join();
    p_.stats_.experts.stream_host_ms += stream_.copy_ms();
    p_.stats_.experts.experts_streamed += stream_.copied();
    p_.stats_.experts.experts_by_dma += stream_.copied_straight();
  }
  p_.stats_.tokens_read += n_;
  // The taps hold the chunk's last rows only when every listed layer's successor ran here.
  const DrafterTaps& taps = p_.drafter_taps;
  p_.drafter_rows_ = taps.hidden != nullptr && !taps.layers.empty() && taps_written_ == taps.layers.size()
                         ? std::min(n_, taps.row_limit)
                         : 0;
  // Rows leave the stage as floats, so they are widened only when a next stage or a rows hook will
  // read them.
  if (p_.next_ || p_.rows_hook) prefill::r_widen(s_.residual, values, stream);
  platform::watchdog_stage("reading the prompt (batched): finishing the chunk from token", pos_, -1);
  if (p_.next_ && p_.yield_between_chunks) {
    if (offset_ + n_ >= r_.count_) return 0;
    if (p_.yield_hook && p_.yield_hook(pos_ + n_)) return 1;
  }
  if (p_.next_) {
    float* buffer = s_.handoff[p_.handoff_index_];
    if (s_.handoff_tokens < n_ || !buffer) {
      error = "prefill: the layer split's hand-off buffers are too small for the chunk";
      return -1;
    }
    // The next stage reads this buffer from another thread, so the copy must be complete before
    // the task starts.
    if (cudaMemcpyAsync(buffer, s_.residual, static_cast<size_t>(values) * sizeof(float), cudaMemcpyDeviceToHost,
                        stream) != cudaSuccess ||
        cudaStreamSynchronize(stream) != cudaSuccess) {
      error = "prefill: the layer split's hand-off: " + last_cuda_error();
      return -1;
    }
    if (p_.chunk_hook && !p_.chunk_hook(pos_ + n_, error)) return -1;
    // Waits for the next stage to finish the previous chunk, since its state can serve one read at
    // a time. That task read the other buffer, which becomes free for the following chunk.
    if (p_.handoff_task_.valid() && !p_.handoff_task_.get()) {
      error = p_.handoff_error_;
      return -1;
    }
    p_.handoff_error_.clear();
    Prefill* next = p_.next_;
    // Written only after the previous task has ended, as that task reads these same fields.
    next->handoff_rows_ = buffer;
    next->handoff_single_chunk_ = r_.single_chunk_;
    // The task can outlive this Chunk, so it captures plain values instead of this. The ids
    // themselves are not copied: the caller's array must stay alive until wait_handoffs has
    // returned.
    const int64_t* ids = r_.ids_ + offset_;
    const int64_t n = n_, pos = pos_;
    std::string* task_error = &p_.handoff_error_;
    p_.handoff_task_ = std::async(std::launch::async,
                                  [next, ids, n, pos, task_error] { return read_range(*next, ids, n, pos, *task_error); });
    p_.handoff_index_ ^= 1;
    return 0;
  }
  // Without hooks nothing needs the rows on the host side yet, so the work stays queued and end
  // waits for it.
  if (!p_.rows_hook && !p_.chunk_hook) return 0;
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = "prefill: " + last_cuda_error();
    return -1;
  }
  if (p_.chunk_hook && !p_.chunk_hook(pos_ + n_, error)) return -1;
  if (p_.rows_hook) return p_.rows_hook(s_.residual, n_, pos_, error) ? 0 : -1;
  return 0;
}

bool Prefill::Run::loop() {
  p_.rows_supplied_ = false;
  p_.drafter_rows_ = 0;
  if (s_.counting && !rows_supplied_) s_.route_tokens += count_;
  // An empty range is not an error; it still settles the streams and stores the token history.
  if (count_ < 1) return end();
  if (!p_.geometry_ || !s_.residual) {
    *error_ = "prefill: the prompt reader is not set up";
    return false;
  }
  // A range left at "every layer" is resolved here: a read over no layer would report the
  // embedded rows as read.
  if (p_.layer_end_ < 0 && !p_.check_layer_range(p_.geometry_->layers, *error_)) return false;
  // A session with per-layer embeddings adds their rows at layer 1; a table the run cannot use is
  // refused before any layer changes the session's state.
  plan_ = chunk_plan(count_, s_.chunk_tokens, p_.first_chunk_cap, embeds_);
  if (!ple_check()) return false;
  // The cuBLAS shapes of the PLE products at the row counts of this read's passes are warmed
  // once per card on background tasks before the first chunk (Gemm::warm_ple_products).
  ple_products_ = ple_on_ && s_.ple.work != nullptr && s_.ple.pass > 0;
  if (ple_products_)
    for (const int64_t rows : ple_warm_widths(plan_, s_.ple.pass)) prefill::Gemm::warm_ple_products(rows);
  int64_t offset = 0;
  for (const int64_t n : plan_) {
    // Cancelling is asked about between chunks only, so a chunk that has begun runs through its
    // layers.
    if (p_.cancel_hook && p_.cancel_hook()) {
      *error_ = "cancelled";
      return false;
    }
    Chunk chunk(*this, offset, n);
    platform::watchdog_stage("reading the prompt (batched): preparing the chunk from token", chunk.pos(), -1);
    ++p_.stats_.chunks_read;
    if (!chunk.inputs() || !chunk.start_stream()) return false;
    s_.prefetch.reset_markers();
    for (int64_t l = p_.layer_begin_; l < p_.layer_end_; ++l)
      if (!chunk.layer(l)) return false;
    const int rc = chunk.finish();
    if (rc < 0) return false;
    // An early stop counts as success and goes through end, so the history covers exactly the
    // chunks read so far.
    if (rc > 0) return end();
    offset += n;
  }
  return end();
}

bool Prefill::Run::end() {
  if (p_.session_) p_.session_->token_hist = prev_ids_;
  // Queued work reports its errors here at the latest, and the wait also ensures that uploads from
  // a hand-off buffer are over before the sending stage refills it.
  if (s_.main_stream && cudaStreamSynchronize(s_.main_stream) != cudaSuccess) {
    *error_ = "prefill: " + last_cuda_error();
    return false;
  }
  if (s_.copy_stream && cudaStreamSynchronize(s_.copy_stream) != cudaSuccess) {
    *error_ = "prefill: expert copy stream: " + last_cuda_error();
    return false;
  }
  if (prompt_select_settings().two_pass_check) report_two_pass_stats(s_.main_stream);
  p_.stats_.read_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  return true;
}

// ---------------------------------------------------------------- entries

bool Prefill::read_range(Prefill& prefill, const int64_t* ids, int64_t count, int64_t start, std::string& error) {
  error.clear();
  Run run(prefill, ids, count, start, &error);
  return run.loop();
}

// The entry for the first stage. Later stages are entered through read_range by the hand-off
// tasks, so only this call waits for the whole chain.
bool Prefill::run(const int64_t* ids, int64_t count, int64_t start, std::string& error) {
  const bool ok = read_range(*this, ids, count, start, error);
  // A look-ahead armed for this run started at its first landing or not at all; a failed or
  // cancelled read stops a running one, a read that reached its end waits for it, and any other
  // keeps warming the cache for the next call.
  PrefillState::PleLookahead& ahead = state_->ple_ahead;
  ahead.valid = false;
  if (ahead.task.valid()) {
    // The cancel question is asked only when the answer decides something.
    if (!ok || (cancel_hook && cancel_hook()))
      ahead.halt();
    else if (start + count >= ahead.end)
      ahead.task.wait();
  }
  // Waited for even after a failed read, because running tasks still use the ids and the buffers.
  // The separate string keeps the read's own error from being overwritten.
  std::string handoff;
  const bool w = wait_handoffs(handoff);
  if (ok && !w) error = handoff;
  return ok && w;
}

// This stage's task is collected first, since that task is what starts hand-offs on the next
// stage; only then is the next stage's own task settled. Later stages are waited for even after a
// failure, and the earliest stage's error is the one kept.
bool Prefill::wait_handoffs(std::string& error) {
  bool ok = true;
  if (handoff_task_.valid() && !handoff_task_.get()) {
    error = handoff_error_;
    ok = false;
  }
  if (next_) {
    std::string later;
    if (!next_->wait_handoffs(later) && ok) {
      error = later;
      ok = false;
    }
  }
  return ok;
}

}  // namespace trevik::models::qwen4exp
