/*
 * Runs one conversation's tokens through the model's layers on one or two cards and keeps the
 * caches, token history and drafter state that go with it. A decode window goes through run_step
 * to step: rows are staged, embeddings uploaded, layers run as captured graphs with the routed
 * experts between them, and the head gives picks and logits. Long prompts take a separate prefill
 * path that borrows the expert tiers' VRAM, and end_read or fail_read returns it. Batch windows
 * run several sessions' rows through the first session's buffers, whole or as two pipelined
 * stages. The methods share history_, the streams, the pinned host rows and error_, so a window
 * has to finish before the next one reuses them.
 */
#include "models/deepseek41/session.h"

#include <algorithm>
#include <cstring>

#include "kernels/sampler/sampler.h"
#include "model/session_args.h"
#include "models/deepseek41/engram_rows.h"
#include "models/deepseek41/kernels/engram.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

namespace {

// The pinned embedding rows, the hand-off staging and the Engram projection buffers are sized from
// this, and a shorter embedding row is refused before it is copied.
constexpr int32_t kHidden = 5120;  // the width the layer kernels are built for

// cudaGetLastError also resets the thread's error, so this has to run right after the failing
// call, and a second call for the same failure would print no error.
std::string cuda_text(const char* call) {
  return std::string(call) + ": " + cudaGetErrorString(cudaGetLastError());
}

}  // namespace

// Binds the model and nothing else; make() does the work that can fail, since a constructor has no
// error text to return.
Session::Session(DsModel& model) : model_(model) {}

// Builds a session step by step and returns null with `error` set at the first failure. The
// half-built session is then destroyed by its unique_ptr, so the destructor has to accept members
// that were not made yet.
std::unique_ptr<Session> Session::make(DsModel& model, std::string& error) {
  std::unique_ptr<Session> s(new Session(model));
  core::DeviceScope scope(model.card_device(0));
  s->ops_ = KernelOps::make(model, error, 0, 0);
  if (!s->ops_) return nullptr;
  s->rows_ = WindowRows::create(model, s->ops_->device(), kWindowRows, error);
  if (!s->rows_) return nullptr;
  s->draw_ = std::make_unique<DrawState>(std::max(model.pack.vocab, 1));
  s->dump_dir_ = model.diag_dump;
  void* emb = nullptr;
  void* next = nullptr;
  // The chain stops at the first failure. The device buffer and the stream are members that the
  // destructor releases, but the two host pointers are still locals, so the failure branch frees
  // them itself.
  if (cudaMalloc(&s->positions_dev_, sizeof(int32_t) * kWindowRowLimit) != cudaSuccess ||
      cudaStreamCreateWithFlags(&s->stream_, cudaStreamNonBlocking) != cudaSuccess ||
      cudaHostAlloc(&emb, sizeof(float) * kWindowRows * kHcMult * kHidden, cudaHostAllocPortable) != cudaSuccess ||
      cudaHostAlloc(&next, sizeof(int32_t) * kWindowRows, cudaHostAllocPortable) != cudaSuccess) {
    // Clears the thread's CUDA error. engram_layer takes a leftover error for a failed launch of
    // its own, so a handled failure must not stay behind.
    cudaGetLastError();
    if (emb) cudaFreeHost(emb);
    if (next) cudaFreeHost(next);
    error = "deepseek41: cannot make the session's stream and pinned rows";
    return nullptr;
  }
  s->h_emb4_ = static_cast<float*>(emb);
  s->h_next_ = static_cast<int32_t*>(next);
  // A cut above 0 splits the model over two cards. Without it ops1_, rows1_ and stream1_ stay
  // null, and the rest of the code tests ops1_ or cards() to tell the two cases apart.
  if (model.cut > 0) {
    // Card 1: the layers from the cut on and the head.
    const int32_t d0 = model.card_device(0), d1 = model.card_device(1);
    core::DeviceScope scope1(d1);
    s->ops1_ = KernelOps::make(model, error, 1, 0);
    if (!s->ops1_) return nullptr;
    s->rows1_ = WindowRows::create(model, s->ops1_->device(), kWindowRows, error);
    if (!s->rows1_) return nullptr;
    // The pinned hand-off buffer holds kWindowRows full rows of all streams, followed by
    // kWindowRows sets of coefficients; stage_across_cut and pull_across_cut rely on that layout.
    void* cut = nullptr;
    if (cudaStreamCreateWithFlags(&s->stream1_, cudaStreamNonBlocking) != cudaSuccess ||
        cudaHostAlloc(&cut, sizeof(float) * kWindowRows * (kHcMult * kHidden + kHcCoefs), cudaHostAllocPortable) !=
            cudaSuccess) {
      cudaGetLastError();
      error = "deepseek41: cannot make the session's stream and pinned rows on the second card";
      return nullptr;
    }
    s->cut_host_ = static_cast<float*>(cut);
    if (cudaMalloc(&s->positions1_dev_, sizeof(int32_t) * kWindowRowLimit) != cudaSuccess) {
      cudaGetLastError();
      error = "deepseek41: cannot make the session's stream and pinned rows on the second card";
      return nullptr;
    }
    int can = 0;
    // Stays false when both halves share one device, where a plain device copy does the hand-off.
    // A failed query counts as no peer access and leads to host staging, which is why its error is
    // dropped on the next line.
    s->peer_access_ = d0 != d1 && cudaDeviceCanAccessPeer(&can, d1, d0) == cudaSuccess && can != 0;
    cudaGetLastError();
  }
  // Comes after ops1_ is made, because the Engram buffers get a second set on card 1 when that
  // pointer is set.
  if (!s->make_engram_buffers(error)) return nullptr;
  if (!s->setup_drafter(error)) return nullptr;
  return s;
}

// Makes what the Engram layers need: a side stream and events on each card, and one slot per
// Engram layer with raw file rows, decoded host rows and projection buffers. A model without such
// layers succeeds with eng_ empty, which the other methods read as "no Engram".
bool Session::make_engram_buffers(std::string& error) {
  const EngramSpec& g = model_.pack.engram;
  if (!g.present || g.engram_layers.empty()) return true;
  // R is the number of table rows one token looks up, and K the values they hold together at 256 a
  // row. With ngram_size 3 and 8 heads per n-gram, R = 2 * 8 = 16 and K = 4096.
  const size_t R = static_cast<size_t>(g.ngram_size - 1) * static_cast<size_t>(g.heads_per_ngram);
  const int32_t K = static_cast<int32_t>(R * 256);
  eng_.resize(g.engram_layers.size());
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    // The null entries let the destructor tell the events that were made from those that were not,
    // if the loop below stops halfway.
    eng_ev_[c].assign(eng_.size(), nullptr);
    bool ok = cudaStreamCreateWithFlags(&eng_st_[c], cudaStreamNonBlocking) == cudaSuccess &&
              cudaEventCreateWithFlags(&eng_go_[c], cudaEventDisableTiming) == cudaSuccess;
    for (cudaEvent_t& e : eng_ev_[c]) ok = ok && cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess;
    if (!ok) {
      cudaGetLastError();
      error = "deepseek41: cannot make the Engram stream";
      return false;
    }
  }
  eng_ids_.assign(kWindowRows * R, 0);
  eng_ids_stable_.assign(kWindowRows * R, 0);
  for (EngramSlot& e : eng_) {
    e.raw.assign(kWindowRows * R * g.row_bytes, 0);
    void* host = nullptr;
    void* dev = nullptr;
    const size_t rows_bytes = kWindowRows * R * 256 * sizeof(float);
    // Pinned and mapped: the CPU decodes rows into this memory and the projection reads it through
    // rows_dev, with no upload call in between. The rows must therefore stay unchanged until the
    // projection that was queued on them has run.
    if (cudaHostAlloc(&host, rows_bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
      cudaGetLastError();
      error = "deepseek41: out of pinned memory for the Engram rows";
      return false;
    }
    e.host_rows = static_cast<float*>(host);
    std::memset(host, 0, rows_bytes);
    if (cudaHostGetDevicePointer(&dev, host, 0) != cudaSuccess) {
      cudaGetLastError();
      error = "deepseek41: cannot map the Engram rows";
      return false;
    }
    e.rows_dev = static_cast<float*>(dev);
    void* kv = nullptr;
    if (cudaMalloc(&e.q8, engram_q8_bytes(K, kWindowRows)) != cudaSuccess ||
        cudaMalloc(&kv, sizeof(float) * kWindowRows * 5 * kHidden) != cudaSuccess) {
      cudaGetLastError();
      // Stored before returning so that the destructor frees kv whether it was the first or the
      // second allocation that failed; it is null if the first did.
      e.kv = static_cast<float*>(kv);
      error = "deepseek41: out of device memory for the Engram rows";
      return false;
    }
    e.kv = static_cast<float*>(kv);
    // The decoded host rows serve both cards, but the projection's scratch and result have to lie
    // on the card that runs the layer, so the second card gets its own pair.
    if (ops1_) {
      core::DeviceScope scope(ops1_->device());
      void* kv1 = nullptr;
      if (cudaMalloc(&e.q8_1, engram_q8_bytes(K, kWindowRows)) != cudaSuccess ||
          cudaMalloc(&kv1, sizeof(float) * kWindowRows * 5 * kHidden) != cudaSuccess) {
        cudaGetLastError();
        e.kv_1 = static_cast<float*>(kv1);
        error = "deepseek41: out of device memory for the Engram rows";
        return false;
      }
      e.kv_1 = static_cast<float*>(kv1);
    }
  }
  return true;
}

// Tears down in dependency order: borrowers of the streams first, then a wait for queued work,
// then graphs, reads, streams and buffers. Members may be null here, since make() also ends in
// this destructor when it fails.
Session::~Session() {
  core::DeviceScope scope(model_.card_device(0));
  // The model keeps a bare pointer to the session with a warm prompt path; left in place, another
  // session's setup_prompt_path would call into freed memory.
  if (model_.prompt_holder == this) model_.prompt_holder = nullptr;
  prefill_.reset();  // it waits on the stream
  free_drafter();
  if (encoder_) {
    if (stream_) cudaStreamSynchronize(stream_);
    encoder_.reset();
  }
  // Both streams are drained before destroy_graphs, as a launched graph may still be running.
  if (stream_) cudaStreamSynchronize(stream_);
  if (stream1_) {
    core::DeviceScope scope1(ops1_->device());
    cudaStreamSynchronize(stream1_);
  }
  destroy_graphs();
  if (stream_) {
    cudaStreamDestroy(stream_);
  }
  engram_drop_reads();  // no read may land in a staging that is gone
  for (int32_t c = 0; c < 2; ++c) {
    // Skips a card for which nothing was made, so that ops_of(c) is not asked for a second card
    // that does not exist.
    if (eng_st_[c] == nullptr && eng_go_[c] == nullptr && eng_ev_[c].empty()) continue;
    core::DeviceScope card(ops_of(c).device());
    if (eng_st_[c] != nullptr) {
      cudaStreamSynchronize(eng_st_[c]);
      cudaStreamDestroy(eng_st_[c]);
    }
    if (eng_go_[c] != nullptr) cudaEventDestroy(eng_go_[c]);
    for (cudaEvent_t e : eng_ev_[c])
      if (e != nullptr) cudaEventDestroy(e);
  }
  for (EngramSlot& e : eng_) {
    if (e.host_rows) cudaFreeHost(e.host_rows);
    if (e.q8) cudaFree(e.q8);
    if (e.kv) cudaFree(e.kv);
  }
  // Card 1's memory is released while card 1 is current, and ops1_ goes last because its device()
  // is still needed to enter that scope.
  if (ops1_) {
    core::DeviceScope scope1(ops1_->device());
    if (stream1_) {
      cudaStreamSynchronize(stream1_);
      cudaStreamDestroy(stream1_);
    }
    for (EngramSlot& e : eng_) {
      if (e.q8_1) cudaFree(e.q8_1);
      if (e.kv_1) cudaFree(e.kv_1);
    }
    if (positions1_dev_) cudaFree(positions1_dev_);
    rows1_.reset();
    ops1_.reset();
  }
  if (cut_host_) cudaFreeHost(cut_host_);
  if (h_emb4_) cudaFreeHost(h_emb4_);
  if (h_next_) cudaFreeHost(h_next_);
  if (positions_dev_) cudaFree(positions_dev_);
}

// Opens the expert tier of each card ahead of use, so that a tier that cannot open is reported
// here with its own text rather than in the middle of a window.
model::Result Session::settle() {
  std::string error;
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (ops_of(c).tier(error) == nullptr) return {model::Result::kFailed, error};
  }
  return {};
}

// Runs a window in one of two ways. With `picks` the whole window is one step and each row gets a
// pick, so its length is limited to kWindowRows. Without, the tokens run one row at a time and the
// head is computed for the last one: 3 tokens at position 10 run as 10 and 11 without a head, then
// 12 with it.
model::Result Session::decode_window(const model::DecodeRequest& r) {
  const auto failed = [](const std::string& text) { return model::Result{model::Result::kFailed, text}; };
  if (r.count <= 0 || r.tokens == nullptr) return failed("deepseek41: empty decode window");
  std::string error;
  if (r.picks != nullptr) {
    if (r.count > kWindowRows) return failed("deepseek41: the decode window is too long");
    core::DeviceScope head(ops_of(head_card()).device());
    // The sampler's parameters and penalty histories are prepared on the head card's stream before
    // the step, because step samples from draw_ as soon as the logits are there.
    if (!draw_->prepare_sampler(r, stream_of(head_card()), error)) return failed(error);
    if (!run_step(r.tokens, r.count, r.position, true, r.picks, r.logits, error)) return failed(error);
    if (r.last_pick != nullptr) *r.last_pick = r.picks[r.count - 1];
    return {};
  }
  for (int32_t i = 0; i < r.count; ++i) {
    const bool last = i + 1 == r.count;
    if (last) {
      core::DeviceScope head(ops_of(head_card()).device());
      if (!draw_->prepare_sampler(r, stream_of(head_card()), error)) return failed(error);
    }
    int32_t next = 0;
    // Rows before the last pass null outputs, which makes step return after the layers without
    // computing logits.
    if (!run_step(r.tokens + i, 1, r.position + i, last, last ? &next : nullptr, last ? r.logits : nullptr, error))
      return failed(error);
    if (last && r.last_pick != nullptr) *r.last_pick = next;
  }
  return {};
}

namespace {

constexpr int64_t kWindowReadRows = 12;    // reads up to this long go through decode windows
constexpr int32_t kShortSetupRows = 48;    // a chunk this short falls back to windows
constexpr int32_t kChunkStart = 16384;
// setup_prompt_path halves its chunk down to this size and gives up below it.
constexpr int32_t kChunkFloor = 256;
constexpr uint64_t kMiB = 1ull << 20;

}  // namespace

// Reads one chunk of a prompt. Short reads go through decode windows; longer ones use the prompt
// path, which is kept between chunks while r.more is set. If the path does not fit, a short chunk
// falls back to windows, and a longer one lends every tier slot and tries once more before
// reporting kNoFit.
model::Result Session::prefill_chunk(const model::PrefillRequest& r) {
  if (r.count <= 0 || r.ids == nullptr) return {};
  if (!rows_resumable(r.start, static_cast<int64_t>(history_.size()), short_rows_below_))
    return {model::Result::kFailed,
            "deepseek41: that position's rows were left short by a prompt read: state is saved or resumed only at "
            "a read's stop"};
  std::string error;
  // The position checks come before truncate_to, so a refused chunk leaves the history and caches
  // as they were.
  if (!window_runs(r.start, error) || !caches_resume_at(r.start, error)) return {model::Result::kFailed, error};
  truncate_to(r.start);
  settle_tiers();
  // A read from 0 or from below the mark clears it; the end of this method sets it again if the
  // new read also leaves rows short.
  if (r.start <= 0 || r.start < short_rows_below_) short_rows_below_ = 0;
  // Use counts are cleared at the start of a read and kept between its chunks, for which reading_
  // is still true from the chunk before.
  if (!reading_ || r.start == 0) {
    reset_tier_counts();
    read_rows_hint_ = 0;
  }
  reading_ = r.more;
  read_rows_ = 0;
  // The choice of path follows the whole read, not this chunk: 4096 rows now with 60000 remaining
  // count as 60000. With nothing stated as remaining, the chunk's own count is used.
  const int64_t asked = std::max<int64_t>(r.remaining, r.count);
  if (r.count <= 1 || asked <= kWindowReadRows) {
    // A path made for a long read is closed and its borrowed VRAM returned before the windows need
    // the expert slots; a warm path borrowed nothing it must return and stays.
    if (prefill_ && !prefill_warm_) end_read(false);
    if (!read_through_windows(r, error)) {
      reading_ = false;
      return {model::Result::kFailed, error};
    }
    return {};
  }
  // A read that gave way is sized as it was before: what is left of it says less.
  const bool resumed = read_rows_hint_ > 0;
  // For example, a read that began with 50000 rows and gave way with 2000 left is still sized as
  // 50000, so it gets the same kind of path and tier loan as before. The hint is used once and
  // then cleared.
  const int64_t rows = resumed ? read_rows_hint_ : asked;
  read_rows_hint_ = 0;
  read_rows_ = rows;
  core::DeviceScope scope(ops_->device());
  // The short tail of a long read that gave way: the read's prompt path went with the VRAM it
  // borrowed, and a few rows are not worth borrowing it again.
  if (resumed && !prefill_ && !r.more && r.count < kShortSetupRows && rows >= model_.prompt_lend_rows) {
    // A pool without room makes the request wait, as for any other chunk.
    if (!ensure_positions_all(r.start + r.count, error)) return fail_read(error, pool_short_code());
    if (!read_through_windows(r, error)) {
      reading_ = false;
      return {model::Result::kFailed, error};
    }
    return {};
  }
  // A long read drops the path a short one kept (it sizes its own), and with it the model's
  // note that this session keeps one.
  if (rows > model_.prompt_warm_rows) drop_kept_prefill();
  // Decides prefill_warm_ for a new path, which setup_prompt_path reads for its reserve and row
  // limit, so it has to run first.
  prepare_tiers(rows);
  if (rows >= model_.prompt_lend_rows) lend_all_tiers();
  // The caches grow before the prompt path is sized, so whatever memory they take is already
  // missing from the free figure that setup_prompt_path measures.
  if (!ensure_positions_all(r.start + r.count, error)) return fail_read(error, pool_short_code());
  if (!prefill_ && !setup_prompt_path(static_cast<int32_t>(std::min<int64_t>(rows, INT32_MAX)), error)) {
    if (r.count < kShortSetupRows) {
      // Returns the lent slots before the windows run. end_read clears reading_ when this was the
      // read's last chunk, and the line below does the same for the warm case, in which end_read
      // is not called.
      if (!prefill_warm_) end_read(!r.more);
      prefill_warm_ = false;
      if (!r.more) reading_ = false;
      if (!read_through_windows(r, error)) {
        reading_ = false;
        return {model::Result::kFailed, error};
      }
      return {};
    }
    // Every slot of the tier lent: one more try.
    error.clear();
    // With the flag off, the retry sizes for the read's rows with the larger reserve, and end_read
    // later drops the path and takes the slots back. Left on, end_read would return early and the
    // slots lent on the next line would stay lent.
    prefill_warm_ = false;
    lend_all_tiers();
    if (!setup_prompt_path(static_cast<int32_t>(std::min<int64_t>(rows, INT32_MAX)), error))
      return fail_read(error, model::Result::kNoFit);
  }
  // Set again for each chunk, because the path outlives the request and would otherwise keep the
  // callbacks of an earlier one.
  prefill_->on_progress = r.on_rows;
  prefill_->should_stop = r.stop_now;
  if (cards() > 1) prefill_->prepare_split_share(rows);
  tap_features();
  if (!prefill_->read_tokens(r.ids, r.count, r.start, r.after, history_, error, nullptr, 0))
    return fail_read(error, model::Result::kFailed);
  // Taken from history_ and not from r.count, so that the two agree even if the read stopped
  // early.
  history_len_ = static_cast<int64_t>(history_.size());
  if (prefill_->rows_left_short()) {
    // Marks the rows that later windows may not resume in; the last kAttendPositions rows of the
    // read are outside the mark. If that constant were 1000, a read ending at 5000 would mark the
    // rows below 4000, and one ending at 800 would mark none.
    const int64_t end = r.start + r.count + r.after;
    short_rows_below_ = end > kAttendPositions ? end - kAttendPositions : 0;
  }
  if (!r.more) end_read(true);
  return {};
}

// Reads ready-made embedding rows through the prompt path. It follows prefill_chunk but has no
// fallback to windows, since those start from token ids: if the path does not fit after every slot
// was lent, the read fails with kNoFit.
model::Result Session::prefill_embeddings(const float* rows, int32_t count, int64_t start, model::ImageGrid grid) {
  (void)grid;  // the rows carry their own places
  if (count <= 0) return {};
  if (rows == nullptr) return {model::Result::kFailed, "deepseek41: an embedding read without its rows"};
  if (!rows_resumable(start, static_cast<int64_t>(history_.size()), short_rows_below_))
    return {model::Result::kFailed,
            "deepseek41: that position's rows were left short by a prompt read: state is saved or resumed only at "
            "a read's stop"};
  std::string error;
  if (!window_runs(start, error) || !caches_resume_at(start, error)) return {model::Result::kFailed, error};
  truncate_to(start);
  settle_tiers();
  core::DeviceScope scope(ops_->device());
  if (count > model_.prompt_warm_rows) drop_kept_prefill();
  if (!reading_ || start == 0) reset_tier_counts();
  read_rows_hint_ = 0;
  // With no size recorded, after_read leaves no hint, and the next token chunk is sized by its own
  // request.
  read_rows_ = 0;
  // Counts as part of a read still going on, and end_read(false) below keeps it so: the text chunk
  // that follows does not clear the tiers' use counts.
  reading_ = true;
  prepare_tiers(count);
  if (!ensure_positions_all(start + count, error)) return fail_read(error, pool_short_code());
  if (!prefill_ && !setup_prompt_path(count, error)) {
    error.clear();
    prefill_warm_ = false;
    lend_all_tiers();
    if (!setup_prompt_path(count, error)) return fail_read(error, model::Result::kNoFit);
  }
  // A path kept from an earlier token read may still hold that request's callbacks, which must not
  // be called for these rows.
  prefill_->on_progress = nullptr;
  prefill_->should_stop = nullptr;
  if (cards() > 1) prefill_->prepare_split_share(count);
  tap_features();
  if (!prefill_->read_rows(rows, count, start, history_, error)) return fail_read(error, model::Result::kFailed);
  history_len_ = static_cast<int64_t>(history_.size());
  end_read(false);
  return {};
}

// Feeds a chunk through decode windows without a head. With windows of 8, 20 rows run as 8, 8 and
// 4. on_rows gets the running total, and stop_now is asked between windows but not after the last.
// A stop returns true: the rows done so far are in the history and a later chunk can go on from
// there.
bool Session::read_through_windows(const model::PrefillRequest& r, std::string& error) {
  // Windows that dump their tensors run one row each.
  const int32_t most = dump_dir_.empty() ? kWindowRows : 1;
  for (int32_t done = 0; done < r.count;) {
    const int32_t T = std::min(most, r.count - done);
    if (!run_step(r.ids + done, T, r.start + done, false, nullptr, nullptr, error)) return false;
    done += T;
    if (r.on_rows) r.on_rows(done);
    if (r.stop_now && done < r.count && r.stop_now()) break;
  }
  return true;
}

// Stops at the first card that cannot hold the positions. A card before it may already have grown,
// which the callers leave as it is.
bool Session::ensure_positions_all(int64_t positions, std::string& error) {
  for (int32_t c = 0; c < cards(); ++c)
    if (!ops_of(c).ensure_positions(positions, error)) return false;
  return true;
}

// Asked right after a failed ensure_positions_all: a pool without room gives kNoFit, so the caller
// can make the request wait, and other causes give kFailed.
int32_t Session::pool_short_code() {
  for (int32_t c = 0; c < cards(); ++c)
    if (ops_of(c).pool_short()) return model::Result::kNoFit;
  return model::Result::kFailed;
}

// The smallest free device memory over the session's cards; false with the reason.
bool Session::least_free_memory(uint64_t& free, std::string& error) {
  // Starts at the largest value so that the first card's figure replaces it.
  free = ~uint64_t{0};
  for (int32_t c = 0; c < cards(); ++c) {
    uint64_t f = 0, total = 0;
    std::string text;
    if (!core::device_memory(ops_of(c).device(), f, total, text)) {
      error = "deepseek41: cannot read the free device memory: " + text;
      return false;
    }
    free = std::min(free, f);
  }
  return true;
}

// Makes prefill_ with the largest chunk that fits: it sizes from the free memory of the tightest
// card, builds the path, measures again and halves the chunk while too little room is left. On
// failure prefill_ is null and `error` has the reason. The caller sets prefill_warm_ beforehand.
bool Session::setup_prompt_path(int32_t rows, std::string& error) {
  // The workspaces another session keeps warm go before this one sizes its own from what is free.
  if (model_.prompt_holder != nullptr && model_.prompt_holder != this) model_.prompt_holder->drop_kept_prefill();
  core::DeviceScope scope(ops_->device());
  const DsGeometry g = geometry(model_);
  uint64_t free = 0;
  std::string text;
  if (!least_free_memory(free, error)) return false;
  const uint64_t reserve = prefill_warm_ ? 256 * kMiB : 1024 * kMiB;
  // A warm path is sized for 1024 rows so that later short reads can use it too. If that does not
  // fit, the next lines size it for this read alone: a 200-row read tries 1024 first and then 200.
  const int32_t cap = prefill_warm_ ? 1024 : rows;
  ChunkRows chunk = prefill_chunk_rows(g, free, reserve, cap, kChunkStart, kChunkFloor);
  if (prefill_warm_ && chunk.rows == 0 && rows < cap)
    chunk = prefill_chunk_rows(g, free, reserve, rows, kChunkStart, kChunkFloor);
  if (chunk.rows == 0) {
    error = "deepseek41: " + chunk.message;
    return false;
  }
  error.clear();
  // A first size of 4096 is tried as 4096, 2048, 1024, 512 and 256. The previous try is dropped at
  // the top of the loop, before the next one allocates.
  for (int32_t f = chunk.rows; f >= kChunkFloor; f /= 2) {
    drop_prefill();
    // The layer buffers hold up to kPromptChunkLimit rows of a chunk; the sizing above keeps
    // the room of the full chunk free.
    const int32_t rows_cap = std::clamp(model_.prompt_chunk_rows, 1, kPromptChunkLimit);
    prefill_ = make_prefill(model_, ops_.get(), stream_, std::min(f, rows_cap), text, ops1_.get(), stream1_);
    if (prefill_) {
      // Building the path does not yet prove that it fits: the reserve and the ring for chunks of
      // f rows must still be free afterwards on the card with the least memory.
      const uint64_t ring = prompt_ring_bytes(g, f, cap);
      uint64_t now = 0;
      if (least_free_memory(now, text) && now >= reserve + ring) {
        // Failed tries may have left a CUDA error on this thread; a later check would take it for
        // its own.
        cudaGetLastError();
        prompt_path_rows_ = rows;
        // Registers this session as the keeper of the warm workspaces, so that another session
        // that sizes its own path can make it drop them first.
        if (prefill_warm_) model_.prompt_holder = this;
        return true;
      }
      // The path was built but left too little room. Its text is cleared so that `error` keeps the
      // message of a build that really failed, or gets the general one after the loop.
      text.clear();
    }
    drop_prefill();
    if (!text.empty()) error = text;
  }
  if (error.empty()) error = "deepseek41: not enough free device memory for the prompt workspaces";
  return false;
}

// Releases the prompt path and the model's note of it. The streams of the cards are drained first,
// since queued work may still use the workspaces. It may be called without a path, and then only
// the note is cleared.
void Session::drop_prefill() {
  if (model_.prompt_holder == this) model_.prompt_holder = nullptr;
  if (!prefill_) return;
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    cudaStreamSynchronize(stream_of(c));
  }
  core::DeviceScope scope(ops_->device());
  prefill_.reset();
}

// Closes the prompt path after a chunk or a whole read. `final` ends the read itself; without it
// reading_ stays set and the read can resume. A warm path is left in place, so a following short
// read finds it ready.
void Session::end_read(bool final) {
  if (final) reading_ = false;
  std::string error;
  if (ops_->tier(error) == nullptr) return;
  if (prefill_warm_) return;
  // The workspaces go before the slots come back, because they occupy the VRAM that was lent.
  drop_prefill();
  give_back_tiers();
}

// Returns the card's tier, or null when there is no such card or the tier does not open. The
// reason is dropped, so callers treat null as "nothing to do" on that card.
core::ExpertTier* Session::open_tier(int32_t card) {
  std::string error;
  if (!ops_ || card >= cards()) return nullptr;
  core::DeviceScope scope(ops_of(card).device());
  return ops_of(card).tier(error);
}

void Session::settle_tiers() {
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (core::ExpertTier* t = open_tier(c)) t->settle();
  }
}

void Session::reset_tier_counts() {
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (core::ExpertTier* t = open_tier(c)) t->clear_use_counts();
  }
}

// Sets up the tiers for a new prompt path. An existing path keeps the mode it was made with, so
// nothing changes then. Reads of up to prompt_warm_rows rows are warm and leave the tiers alone;
// longer ones drop the side slots, which give_back_tiers adds again.
void Session::prepare_tiers(int64_t rows) {
  if (open_tier() == nullptr || prefill_) return;
  prefill_warm_ = rows <= model_.prompt_warm_rows;
  if (rows <= model_.prompt_warm_rows) return;
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (core::ExpertTier* t = open_tier(c)) t->drop_side_slots();
  }
}

void Session::lend_all_tiers() {
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (core::ExpertTier* t = open_tier(c)) t->lend_all_slots();
  }
}

// Undoes prepare_tiers and lend_all_tiers on each card. A tier that cannot take its slots back is
// logged and not returned as an error, because the read that borrowed them is already over.
void Session::give_back_tiers() {
  for (int32_t c = 0; c < cards(); ++c) {
    core::ExpertTier* t = open_tier(c);
    if (t == nullptr) continue;
    core::DeviceScope scope(ops_of(c).device());
    std::string error;
    if (!t->take_back(error, false))
      platform::log_warning("trevik deepseek41", "VRAM expert tier stays closed: %s", error.c_str());
    t->add_side_slots();
  }
}

// Ends whatever read was in progress and clears what was prepared for its continuation: the size
// hint, the drafted block, the sampler's parameters and the rows gathered ahead. With a path
// present, end_read then closes it unless it is warm.
void Session::warm_up() {
  reading_ = false;
  read_rows_hint_ = 0;
  last_draft_.sampled = 0;  // the block was drafted for a window that no longer follows
  draw_->forget_params();
  if (!prefill_) return;
  prefill_->drop_lookahead();
  end_read(true);
}

void Session::after_read() {
  if (!reading_) return;
  // The read goes on later from where it stopped: its own next chunk, not the slots that run in
  // between, holds the prompt path and the tiers' VRAM again.
  if (read_rows_ > 0) read_rows_hint_ = static_cast<int32_t>(std::min<int64_t>(read_rows_, INT32_MAX));
  end_read(false);
}

// Common way out of a failed read: forgets the read and its size, drops the path whether warm or
// not, returns the tiers' slots and wraps the message, so callers can return its result directly.
model::Result Session::fail_read(const std::string& message, int32_t code) {
  reading_ = false;
  read_rows_hint_ = 0;
  drop_prefill();
  prefill_warm_ = false;
  give_back_tiers();
  return {code, message};
}

// Wraps step, which reports through error_, for callers that pass their own text. error_ is
// cleared first, so an old message cannot be mistaken for this step's.
bool Session::run_step(const int32_t* tokens, int32_t T, int64_t pos, bool want_head, int32_t* next_out,
                       float* logits_out, std::string& error) {
  error_.clear();
  core::DeviceScope scope(ops_->device());
  const bool ok = step(tokens, T, pos, want_head, next_out, logits_out);
  if (!ok) error = error_.empty() ? "deepseek41: step failed" : error_;
  return ok;
}

// Runs T rows from position `pos` through every layer and, if asked, the head. Work is queued on
// the card streams and the host waits at the cut and at the end, so next_out and logits_out are
// filled when it returns true. With want_head false and both outputs null it stops after the
// layers.
bool Session::step(const int32_t* tokens, int32_t T, int64_t pos, bool want_head, int32_t* next_out,
                   float* logits_out) {
  if (T < 1 || T > kWindowRows) {
    error_ = "deepseek41: a window of " + std::to_string(T) + " rows";
    return false;
  }
  const bool dumping = !dump_dir_.empty();
  if (T > 1 && dumping) {
    error_ = "deepseek41: a decode window cannot run with tensor dumps";
    return false;
  }
  // Comes before stage_rows: `pos` tells the drafter how many rows of the previous window were
  // accepted, and that window's features must be taken before this one replaces it.
  if (!flush_drafter_features(pos, error_)) return false;
  if (!stage_rows(tokens, T, pos, error_)) return false;
  refresh_route_flags(0, model_.pack.layers);
  // Row 0 is in place when the row was prefetched for this window (its Engram reads too).
  int32_t first = 0;
  // stage_rows has already put this window's tokens into history_, but the match looks at tokens
  // before `pos` only, so the comparison still holds.
  if (prefetch_matches(tokens[0], pos)) {
    first = 1;
    next_row_.valid = false;
  } else if (next_row_.valid) {
    // The prefetched row is for another token or place. Its reads are waited out first, since they
    // write the same raw rows that this window's reads are about to fill.
    engram_drop_reads();
  }
  // The embedding rows, the same in each of a row's four streams.
  const size_t n = kHidden;
  for (int32_t r = first; r < T; ++r) {
    if (!read_embedding_row(model_, tokens[r], embedding_, error_)) return false;
    if (embedding_.size() < n) {
      error_ = "deepseek41: an embedding row of " + std::to_string(embedding_.size()) + " values";
      return false;
    }
    // Row r, stream s starts at (r * kHcMult + s) * n floats. With four streams of 5120 values,
    // row 2, stream 1 starts at 9 * 5120 = 46080.
    for (size_t s = 0; s < kHcMult; ++s)
      std::memcpy(h_emb4_ + (static_cast<size_t>(r) * kHcMult + s) * n, embedding_.data(), n * sizeof(float));
  }
  WindowRows& w = *rows_;
  // The copy runs later on the stream, so h_emb4_ must not be rewritten before the stream has been
  // waited for; that happens at the cut or at the end of the step.
  if (cudaMemcpyAsync(w.x, h_emb4_, n * kHcMult * static_cast<size_t>(T) * sizeof(float), cudaMemcpyHostToDevice,
                      stream_) != cudaSuccess) {
    error_ = cuda_text("cudaMemcpyAsync(x_, h_emb4_, n * kHcMult * T * sizeof(float), cudaMemcpyHostToDevice, stream_)");
    return false;
  }
  dump_tensor("hc_init", -1, pos, w.x, sizeof(float) * n * kHcMult);
  const bool engram = !eng_.empty();
  // Starts with the slot whose layer comes first; the rest follow once layer 0 is queued. The
  // context of row `first` comes from history_, which already holds this window's tokens, so with
  // a prefetched row 0 the reads for row 1 see its token.
  if (engram && first < T) start_engram_reads(tokens + first, T - first, pos + first, first, 1, true);
  // Each layer's head (led by the previous layer's write-back) is one graph; the routed experts
  // run between the graphs, since their staging and tier lookups change with every window. A
  // write-back runs as a graph of its own before the rows cross the cut and before an Engram
  // layer, whose rows are read and mixed in outside the graphs.
  bool tail_pending = false;
  for (int32_t j = 0; j < model_.pack.layers; ++j) {
    const int32_t c = card_of(j);
    if (c == 1 && j == model_.cut) {
      // The last layer of card 0 still owes its write-back, and the rows have to be complete
      // before they are copied to the other card.
      if (tail_pending && !run_tail_graph(j - 1, T)) return false;
      tail_pending = false;
      if (!rows_across_cut(T)) return false;
      // A drafter on card 1 stages every target's features there: card 0's cross with the rows.
      if (!features_across_cut(T)) return false;
    }
    core::DeviceScope card(ops_of(c).device());
    WindowRows& wc = rows_of(c);
    cudaStream_t st = stream_of(c);
    const int32_t k = engram_slot(j);
    // A target layer's features are its input rows (with the Engram rows added): the previous
    // layer's write-back lands first.
    const bool tap = drafter_ && target_of_layer_[static_cast<size_t>(j)] >= 0;
    const bool beside = k >= 0 && engram_beside(j);
    if (((k >= 0 && !beside) || tap) && tail_pending) {
      if (!run_tail_graph(j - 1, T)) return false;
      tail_pending = false;
    }
    const DeviceTensor* gate = nullptr;
    if (beside) {
      // The rows were projected beside the previous layer's experts: the layer graph adds them.
      if (cudaStreamWaitEvent(st, eng_ev_[c][static_cast<size_t>(k)], 0) != cudaSuccess) {
        error_ = cuda_text("cudaStreamWaitEvent(stream_, eng_ev_[k], 0)");
        return false;
      }
      gate = engram_gate(model_, j, error_);
      if (gate == nullptr) return false;
    } else if (k >= 0) {
      if (!engram_layer(k, j, T, wc.x, st, error_, c)) return false;
      if (dumping) {
        const EngramSpec& g = model_.pack.engram;
        const size_t R = static_cast<size_t>(g.ngram_size - 1) * static_cast<size_t>(g.heads_per_ngram);
        const EngramSlot& e = eng_[static_cast<size_t>(k)];
        dump_tensor("engram_rows", j, pos, e.rows_dev, sizeof(float) * R * 256, c);
        dump_tensor("engram_kv", j, pos, c == 1 ? e.kv_1 : e.kv, sizeof(float) * 5 * n, c);
        dump_tensor("engram_out", j, pos, wc.x, sizeof(float) * n * kHcMult, c);
      }
    }
    if (tap && !tap_features(j, T, pos, c, wc.x, st)) return false;
    // With dumps on, dump_layer takes the place of the graph, the experts and the write-back
    // below. tail_pending therefore stays false on this path.
    if (dumping) {
      if (!dump_layer(j, pos, c)) return false;
      if (j == 0 && engram && first < T) start_engram_reads(tokens + first, T - first, pos + first, first, 1, false);
      continue;
    }
    // When set, the previous layer's write-back is recorded at the head of this layer's graph,
    // which saves a launch. It is part of the graph's index because the two recordings differ.
    const bool lead = tail_pending;
    // Graphs recorded with and without lossy routing are kept apart, so switching the setting
    // picks another recording instead of replaying the wrong one.
    const int32_t bank = ops_of(c).lossy_routing() ? 1 : 0;
    // The body runs only when this graph has not been recorded yet. Later windows replay the
    // recorded work with the pointers and scalars it had then, so what changes from window to
    // window has to reach it through buffer contents.
    if (!run_graph(layer_graph(bank, T, j, lead), st, [&] {
          if (lead && !layer_tail(model_, wc, j - 1, T, st, error_)) return false;
          if (beside) {
            try {
              EngramShape shape;
              shape.n_embd = kHidden;
              shape.eps = 1e-20f;
              const EngramSlot& e = eng_[static_cast<size_t>(k)];
              engram_apply(c == 1 ? e.kv_1 : e.kv, static_cast<const float*>(gate->ptr), nullptr, T, shape, wc.x, st);
            } catch (const std::exception& ex) {
              error_ = std::string("deepseek41: ") + ex.what();
              return false;
            }
          }
          return layer_head(model_, ops_of(c), wc, j, pos, T, st, error_);
        }))
      return false;
    // The next layer's Engram rows project beside this layer's experts.
    if (j + 1 < model_.pack.layers && engram_slot(j + 1) >= 0 && engram_beside(j + 1) &&
        !start_engram_beside(engram_slot(j + 1), j + 1, T, c))
      return false;
    // The other slots' reads overlap the first layer.
    if (j == 0 && engram && first < T) start_engram_reads(tokens + first, T - first, pos + first, first, 1, false);
    if (!routed_experts(j, T, c)) return false;
    tail_pending = true;
  }
  if (tail_pending && !run_tail_graph(model_.pack.layers - 1, T)) return false;
  const int32_t h = head_card();
  core::DeviceScope head(ops_of(h).device());
  WindowRows& wh = rows_of(h);
  cudaStream_t sh = stream_of(h);
  // Taken by prompt windows, which need the caches filled but no logits. The wait still matters:
  // the next window reuses the pinned rows.
  if (!want_head && next_out == nullptr && logits_out == nullptr) {
    for (int32_t c = 0; c < cards(); ++c) ops_of(c).land_all();
    if (cudaStreamSynchronize(sh) != cudaSuccess) {
      error_ = cuda_text("core::window_sync::host_sync(stream_)");
      return false;
    }
    return true;
  }
  if (!head_rows(model_, wh, T, sh, error_)) return false;
  dump_tensor("hc_out", -1, pos, wh.in, sizeof(float) * n, h);
  dump_tensor("result_norm", -1, pos, wh.in_norm, sizeof(float) * n, h);
  for (int32_t c = 0; c < cards(); ++c) ops_of(c).land_all();
  // Without a sampler the picks are those head_rows left in wh.am; with one, sample_tokens writes
  // its draws to the same place, so the copy below serves both cases.
  if (draw_->needs_sampler()) {
    const int32_t hist = draw_->penalty_rows();
    kernels::sample_tokens(wh.logits, T, wh.vocab, hist >= 1 ? draw_->penalty_histories() : nullptr, hist,
                           &draw_->params(), wh.am, sh);
  }
  if (cudaMemcpyAsync(h_next_, wh.am, sizeof(int32_t) * static_cast<size_t>(T), cudaMemcpyDeviceToHost, sh) !=
      cudaSuccess) {
    error_ = cuda_text("cudaMemcpyAsync(h_next_, am_dev_, (size_t) T * sizeof(int32_t), cudaMemcpyDeviceToHost, stream_)");
    return false;
  }
  // Logits are returned for the last row alone: with T = 3 and a vocabulary of 1000 they start at
  // value 2000.
  if (logits_out != nullptr &&
      cudaMemcpyAsync(logits_out, wh.logits + static_cast<size_t>(T - 1) * wh.vocab, sizeof(float) * wh.vocab,
                      cudaMemcpyDeviceToHost, sh) != cudaSuccess) {
    error_ = cuda_text("cudaMemcpyAsync(logits_out, logits_, (size_t) g_.n_vocab * sizeof(float), cudaMemcpyDeviceToHost, stream_)");
    return false;
  }
  // h_next_ and logits_out are valid only after this wait, as both copies were merely queued.
  if (cudaStreamSynchronize(sh) != cudaSuccess) {
    error_ = cuda_text("core::window_sync::host_sync(stream_)");
    return false;
  }
  if (next_out != nullptr) std::copy_n(h_next_, T == 1 ? 1 : T, next_out);
  return true;
}

// Does both halves of the hand-off in a row for a window that runs on one thread. In a pipelined
// batch, stage0 and stage1 call one half each.
bool Session::rows_across_cut(int32_t T) { return stage_across_cut(T) && pull_across_cut(T); }

// Covers the cards that run layers first to end - 1. Stage 0 passes the layers below the cut and
// so touches card 0 only, while card 1 may be busy with another window.
void Session::refresh_route_flags(int32_t first, int32_t end) {
  if (end <= first) return;
  const int32_t a = card_of(first), b = card_of(end - 1);
  for (int32_t c = a; c <= b; ++c) {
    core::ExpertTier* t = ops_of(c).lossy_tier();
    if (t == nullptr) continue;
    core::DeviceScope card(ops_of(c).device());
    t->refresh_route_flags(stream_of(c));
  }
}

// Finds the slot of one recorded layer graph in a flat table ordered by bank, window length, layer
// and leading write-back. With 8 window rows and 40 layers, bank 1, T = 3, layer 5 with a
// write-back is ((1 * 8 + 2) * 40 + 5) * 2 + 1 = 811 of 1280. The table is sized once, so the
// returned reference stays valid while run_graph fills it.
cudaGraphExec_t& Session::layer_graph(int32_t bank, int32_t T, int32_t layer, bool tail_pending) {
  const size_t n = static_cast<size_t>(std::max(model_.pack.layers, 1));
  if (layer_graphs_.empty()) layer_graphs_.assign(2 * kWindowRows * n * 2, nullptr);
  const size_t i = ((static_cast<size_t>(bank) * kWindowRows + static_cast<size_t>(T - 1)) * n +
                    static_cast<size_t>(layer)) * 2 + (tail_pending ? 1 : 0);
  return layer_graphs_[i];
}

// The same idea for write-backs that run alone: with 40 layers, T = 3 and layer 5 give slot 2 * 40
// + 5 = 85.
cudaGraphExec_t& Session::tail_graph(int32_t T, int32_t layer) {
  const size_t n = static_cast<size_t>(std::max(model_.pack.layers, 1));
  if (tail_graphs_.empty()) tail_graphs_.assign(kWindowRows * n, nullptr);
  return tail_graphs_[static_cast<size_t>(T - 1) * n + static_cast<size_t>(layer)];
}

bool Session::run_tail_graph(int32_t layer, int32_t T) {
  const int32_t c = card_of(layer);
  core::DeviceScope card(ops_of(c).device());
  cudaStream_t st = stream_of(c);
  return run_graph(tail_graph(T, layer), st, [&] { return layer_tail(model_, rows_of(c), layer, T, st, error_); });
}

// Records `body` into `slot` if it is empty, then launches the slot. The body should only queue
// work on `stream`: waiting for a stream that is being captured is an error in CUDA. Returns false
// with error_ set.
bool Session::run_graph(cudaGraphExec_t& slot, cudaStream_t stream, const std::function<bool()>& body) {
  if (slot == nullptr) {
    if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed) != cudaSuccess) {
      cudaGetLastError();
      error_ = "deepseek41: cannot begin a graph capture";
      return false;
    }
    const bool ok = body();
    cudaGraph_t graph = nullptr;
    // Called even if the body failed, because the stream would otherwise stay in capture mode and
    // refuse normal use. The body's own message is kept in that case.
    const cudaError_t end = cudaStreamEndCapture(stream, &graph);
    if (!ok || end != cudaSuccess) {
      if (graph != nullptr) cudaGraphDestroy(graph);
      cudaGetLastError();
      if (ok) error_ = std::string("deepseek41: graph capture: ") + cudaGetErrorString(end);
      return false;
    }
    cudaGraphExec_t exec = nullptr;
    const cudaError_t made = cudaGraphInstantiate(&exec, graph, cudaGraphInstantiateFlagUseNodePriority);
    cudaGraphDestroy(graph);
    if (made != cudaSuccess) {
      cudaGetLastError();
      error_ = std::string("deepseek41: graph instantiate: ") + cudaGetErrorString(made);
      return false;
    }
    // Stored before the launch: if the launch fails, the recording is still good, and
    // run_batch_graph relies on finding it here.
    slot = exec;
    ++graphs_captured_;
  } else {
    ++graphs_replayed_;
  }
  // Recording runs nothing on the device, so the first use needs the launch just as a replay does.
  const cudaError_t e = core::window_sync::timed_graph_launch(slot, stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error_ = std::string("core::window_sync::timed_graph_launch(exec, stream_): ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

// Frees the recorded graphs with their own card current. The layer, and through it the card, is
// worked back from the slot index: 811 with two slots per layer gives 811 / 2 = 405, and 405 % 40
// is layer 5.
void Session::destroy_graphs() {
  const size_t n = static_cast<size_t>(std::max(model_.pack.layers, 1));
  const auto drop = [&](std::vector<cudaGraphExec_t>& slots, size_t per_layer) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == nullptr) continue;
      const int32_t layer = static_cast<int32_t>((i / per_layer) % n);
      core::DeviceScope card(ops_of(card_of(layer)).device());
      cudaGraphExecDestroy(slots[i]);
      slots[i] = nullptr;
    }
  };
  drop(layer_graphs_, 2);
  drop(tail_graphs_, 1);
  for (int32_t c = 0; c < 2; ++c) {
    if (batch_graphs_[c].empty()) continue;
    core::DeviceScope card(ops_of(c).device());
    for (auto& [key, exec] : batch_graphs_[c])
      if (exec != nullptr) cudaGraphExecDestroy(exec);
    batch_graphs_[c].clear();
  }
}

// First half of the hand-off, on card 0: copies the rows and coefficients to pinned memory if the
// cards cannot reach each other, then waits for stream_ in every case. The second half copies on
// stream1_, which does not know about work queued on stream_, so this wait is what orders the two.
bool Session::stage_across_cut(int32_t T) {
  WindowRows& a = *rows_;
  const size_t xb = sizeof(float) * static_cast<size_t>(T) * kHcMult * kHidden;
  const size_t cb = sizeof(float) * static_cast<size_t>(T) * kHcCoefs;
  // The coefficients to hand over are those of the last layer below the cut, and that layer's
  // parity picks the set: a cut at 31 means layer 30 and set 0.
  const int32_t parity = (model_.cut - 1) & 1;
  const int32_t d0 = ops_->device(), d1 = ops1_->device();
  float* host_x = cut_host_;
  // The offset counts kWindowRows rows and not T, so the coefficients lie at the same place for
  // every window length; pull_across_cut computes the same address.
  float* host_c = cut_host_ + static_cast<size_t>(kWindowRows) * kHcMult * kHidden;
  core::DeviceScope card0(d0);
  const bool staging = !peer_access_ && d0 != d1;
  if (staging && (cudaMemcpyAsync(host_x, a.x, xb, cudaMemcpyDeviceToHost, stream_) != cudaSuccess ||
                  cudaMemcpyAsync(host_c, a.ffn_coef[parity], cb, cudaMemcpyDeviceToHost, stream_) != cudaSuccess)) {
    cudaGetLastError();
    error_ = "the rows' copy to the hand-off staging failed";
    return false;
  }
  if (cudaStreamSynchronize(stream_) != cudaSuccess) {
    cudaGetLastError();
    error_ = "the hand-off found card 0 still working";
    return false;
  }
  return true;
}

// Second half of the hand-off: queues the copies on card 1's stream from the peer card, from the
// same device or from the pinned staging. It must follow stage_across_cut for the same T. Card 1's
// layers queue behind the copies, so no wait is needed here, but the source must stay unchanged
// until they have run.
bool Session::pull_across_cut(int32_t T) {
  WindowRows& a = *rows_;
  WindowRows& b = *rows1_;
  const size_t xb = sizeof(float) * static_cast<size_t>(T) * kHcMult * kHidden;
  const size_t cb = sizeof(float) * static_cast<size_t>(T) * kHcCoefs;
  const int32_t parity = (model_.cut - 1) & 1;
  const int32_t d0 = ops_->device(), d1 = ops1_->device();
  const float* host_x = cut_host_;
  const float* host_c = cut_host_ + static_cast<size_t>(kWindowRows) * kHcMult * kHidden;
  const bool staging = !peer_access_ && d0 != d1;
  core::DeviceScope card1(d1);
  if (peer_access_) {
    if (cudaMemcpyPeerAsync(b.x, d1, a.x, d0, xb, stream1_) != cudaSuccess ||
        cudaMemcpyPeerAsync(b.ffn_coef[parity], d1, a.ffn_coef[parity], d0, cb, stream1_) != cudaSuccess) {
      cudaGetLastError();
      error_ = "the rows' copy over the card link failed";
      return false;
    }
  } else if (!staging) {
    if (cudaMemcpyAsync(b.x, a.x, xb, cudaMemcpyDeviceToDevice, stream1_) != cudaSuccess ||
        cudaMemcpyAsync(b.ffn_coef[parity], a.ffn_coef[parity], cb, cudaMemcpyDeviceToDevice, stream1_) !=
            cudaSuccess) {
      cudaGetLastError();
      error_ = "the rows' copy across the cut failed";
      return false;
    }
  } else if (cudaMemcpyAsync(b.x, host_x, xb, cudaMemcpyHostToDevice, stream1_) != cudaSuccess ||
             cudaMemcpyAsync(b.ffn_coef[parity], host_c, cb, cudaMemcpyHostToDevice, stream1_) != cudaSuccess) {
    cudaGetLastError();
    error_ = "the rows' copy from the hand-off staging failed";
    return false;
  }
  return true;
}

// Asks the caches of each card whether they can go on from `pos`, and returns the text of the
// first one that cannot.
bool Session::caches_resume_at(int64_t pos, std::string& error) const {
  for (int32_t c = 0; c < cards(); ++c) {
    const KernelOps& o = c == 1 ? *ops1_ : *ops_;
    if (!o.resumes_at(pos)) {
      error = o.resume_text(pos);
      return false;
    }
  }
  return true;
}

// A window may append at the end of the history or rewind into it, but may not leave a gap: after
// 100 tokens, positions 0 to 100 pass and 101 is refused.
bool Session::window_runs(int64_t pos, std::string& error) const {
  if (pos < 0 || pos > static_cast<int64_t>(history_.size())) {
    error = "positions must be consecutive from 0 (the session keeps one sequence)";
    return false;
  }
  // A window inside the rows a prompt read left short would read their wrong cache rows.
  if (!rows_resumable(pos, static_cast<int64_t>(history_.size()), short_rows_below_)) {
    error = "deepseek41: that position's rows were left short by a prompt read: state is saved or resumed only at "
            "a read's stop";
    return false;
  }
  return true;
}

// Enters a window into the caches' staging and the history. `staged` limits how many cards are
// staged; stage 0 of a pipelined batch passes 1 and leaves card 1 to stage1_staging.
bool Session::stage_rows(const int32_t* tokens, int32_t T, int64_t pos, std::string& error, int32_t staged) {
  // Checked on every card first: a refusal on card 1 would find card 0's window committed.
  if (!window_runs(pos, error) || !caches_resume_at(pos, error)) return false;
  for (int32_t c = 0; c < std::min(cards(), staged); ++c) {
    KernelOps& o = ops_of(c);
    core::DeviceScope scope(o.device());
    // Position 0 starts a new sequence, so the compressors' carried state from the previous one is
    // cleared.
    if (pos == 0) o.clear_compress_state();
    if (!o.stage_window(pos, T, stream_of(c), error)) return false;
    if (o.tier(error) == nullptr) return false;
  }
  // Tokens from `pos` on are dropped before the new ones are added, which also discards draft
  // tokens that were not accepted: 100 tokens, pos 97 and T = 2 leave 99.
  history_.resize(static_cast<size_t>(pos));
  history_.insert(history_.end(), tokens, tokens + T);
  history_len_ = pos + T;
  return true;
}

// ---- batch windows ----

model::GraphCache* Session::batch_state() { return &model_.batch_cache; }

bool Session::batch_ready() { return true; }

// A member's window in a batch: 1 to 8 rows, more than one only with every row's pick (the
// driver adds the family's name to the text).
namespace {

bool batch_member_rows(const model::DecodeRequest& r, std::string& error) {
  if (r.tokens != nullptr && r.count >= 1 && r.count <= kWindowRows && (r.count == 1 || r.picks != nullptr))
    return true;
  error = "a batch window of " + std::to_string(r.count) + " rows without row picks";
  return false;
}

}  // namespace

// Prepares one member for a batch; the driver then runs the batch on the first member. The
// member's own checks, sampler, staging and Engram reads are done here, while the embeddings are
// left to batch_inputs.
bool Session::batch_window(const model::DecodeRequest& r, std::string& error) {
  if (!batch_member_rows(r, error)) return false;
  if (!window_runs(r.position, error)) return false;
  // The drafter takes the accepted rows of the session's previous window first.
  if (!flush_drafter_features(r.position, error)) return false;
  {
    core::DeviceScope head(ops_of(head_card()).device());
    if (!draw_->prepare_sampler(r, stream_of(head_card()), error)) return false;
  }
  if (!stage_rows(r.tokens, r.count, r.position, error)) return false;
  // The driver waits for this session's main stream only; the batch's first session reads the
  // second card's records on its own stream.
  if (ops1_) {
    core::DeviceScope card1(ops1_->device());
    if (cudaStreamSynchronize(stream1_) != cudaSuccess) {
      error = cuda_text("cudaStreamSynchronize(stream1_)");
      return false;
    }
  }
  // The batch's input rows are read afresh: a prefetched row goes, and every slot's reads start.
  if (next_row_.valid) engram_drop_reads();
  // Both calls together cover every slot. They use row 0 and ticket 1, because a batch does not
  // use prefetched rows.
  if (!eng_.empty()) {
    start_engram_reads(r.tokens, r.count, r.position, 0, 1, true);
    start_engram_reads(r.tokens, r.count, r.position, 0, 1, false);
  }
  return true;
}

// Runs on the batch's first session: its pinned and device rows take the rows of all members,
// which is why the total is held to kWindowRows. Positions go up as data, since members stand at
// different places in their conversations.
bool Session::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) {
  (void)key;
  const model::BatchWindowTable& t = *args.table;
  if (t.total_rows < 1 || t.total_rows > kWindowRows || t.total_rows > rows_->rows) {
    error = "a batch of " + std::to_string(t.total_rows) + " rows (at most " + std::to_string(kWindowRows) + ")";
    return false;
  }
  core::DeviceScope scope(ops_->device());
  const size_t n = kHidden;
  for (int32_t r = 0; r < t.total_rows; ++r) {
    if (!read_embedding_row(model_, t.tokens[static_cast<size_t>(r)], embedding_, error)) return false;
    if (embedding_.size() < n) {
      error = "deepseek41: an embedding row of " + std::to_string(embedding_.size()) + " values";
      return false;
    }
    for (size_t s = 0; s < kHcMult; ++s)
      std::memcpy(h_emb4_ + (static_cast<size_t>(r) * kHcMult + s) * n, embedding_.data(), n * sizeof(float));
  }
  if (cudaMemcpyAsync(rows_->x, h_emb4_, n * kHcMult * static_cast<size_t>(t.total_rows) * sizeof(float),
                      cudaMemcpyHostToDevice, args.stream) != cudaSuccess ||
      cudaMemcpyAsync(positions_dev_, t.positions.data(), sizeof(int32_t) * static_cast<size_t>(t.total_rows),
                      cudaMemcpyHostToDevice, args.stream) != cudaSuccess) {
    error = cuda_text("the batch window's rows and positions");
    return false;
  }
  // Card 1 needs its own copy of the positions for the layers above the cut.
  if (ops1_) {
    core::DeviceScope card1(ops1_->device());
    if (cudaMemcpyAsync(positions1_dev_, t.positions.data(), sizeof(int32_t) * static_cast<size_t>(t.total_rows),
                        cudaMemcpyHostToDevice, stream1_) != cudaSuccess) {
      error = cuda_text("the batch window's positions on the second card");
      return false;
    }
  }
  return true;
}

// Runs the whole batch on one thread: all layers, with the cut crossed inside batch_layers, then
// the head on the stream of the card that holds it.
bool Session::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(ops_->device());
  error_.clear();
  if (!batch_layers(args, 0, model_.pack.layers, true, error)) return false;
  return batch_head(args, head_card() == 0 ? args.stream : stream1_, true, error);
}

// Runs layers first to end - 1 for all members at once. The rows sit in this session's buffers,
// while attention uses each member's own caches through the pointer lists built below. `cross`
// makes it do the hand-off at the cut; the pipelined stages pass false and do their half outside.
bool Session::batch_layers(const model::BatchWindowArgs& args, int32_t first, int32_t end, bool cross,
                           std::string& error) {
  const model::BatchWindowTable& t = *args.table;
  const int32_t n = args.count;
  std::vector<KernelOps*> ops(static_cast<size_t>(n)), ops1(static_cast<size_t>(n), nullptr);
  std::vector<int32_t> first_row(static_cast<size_t>(n)), rows(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    ops[static_cast<size_t>(k)] = static_cast<Session*>(args.sessions[k])->ops_.get();
    ops1[static_cast<size_t>(k)] = static_cast<Session*>(args.sessions[k])->ops1_.get();
    first_row[static_cast<size_t>(k)] = t.entries[static_cast<size_t>(k)].row_offset;
    rows[static_cast<size_t>(k)] = t.entries[static_cast<size_t>(k)].rows;
  }
  const int32_t T = t.total_rows;
  refresh_route_flags(first, end);
  for (int32_t j = first; j < end; ++j) {
    // The layers from the cut on the second card, with the rows that crossed there.
    const int32_t c = card_of(j);
    if (cross && c == 1 && j == model_.cut && !rows_across_cut(T)) {
      error = error_;
      return false;
    }
    core::DeviceScope card(ops_of(c).device());
    WindowRows& w = rows_of(c);
    cudaStream_t st = c == 0 ? stream_ : stream1_;
    const int32_t slot = engram_slot(j);
    for (int32_t k = 0; slot >= 0 && k < n; ++k) {
      // Each session's Engram rows into its own rows of the batch.
      Session& member = *static_cast<Session*>(args.sessions[k]);
      const size_t f = static_cast<size_t>(first_row[static_cast<size_t>(k)]);
      // A member's rows start at its row offset times the size of a full row: offset 3 with four
      // streams of 5120 values is 61440 floats into x. The reads and projection buffers are the
      // member's own.
      if (!member.engram_layer(slot, j, rows[static_cast<size_t>(k)], w.x + f * kHcMult * kHidden, st, error, c))
        return false;
    }
    // A target layer's features are its input rows, the Engram rows added (outside the graphs:
    // each member's feature rows are its own).
    if (drafter_ && static_cast<size_t>(j) < target_of_layer_.size() && !batch_features(args, j, c, w.x, st, error))
      return false;
    // The composition's key: the half (0 attention and router, 1 write-back), the layer, the
    // routing bank, then each member's state on this card and its rows.
    const bool lossy = ops_of(c).lossy_routing();
    // A recorded graph holds the members' device addresses and row ranges, so those are in the
    // key; a different order or split of the same sessions is another composition and gets its own
    // recording.
    std::vector<uint64_t> key = {0, static_cast<uint64_t>(j), lossy ? 1u : 0u, static_cast<uint64_t>(T)};
    for (int32_t k = 0; k < n; ++k) {
      key.push_back(reinterpret_cast<uint64_t>(c == 0 ? ops[static_cast<size_t>(k)] : ops1[static_cast<size_t>(k)]));
      key.push_back(static_cast<uint64_t>(first_row[static_cast<size_t>(k)]));
      key.push_back(static_cast<uint64_t>(rows[static_cast<size_t>(k)]));
    }
    if (!run_batch_graph(c, key, st, error, [&] {
          return attention_half_batch(model_, n, c == 0 ? ops.data() : ops1.data(), first_row.data(), rows.data(),
                                      c == 0 ? positions_dev_ : positions1_dev_, w, j, T, st, error) &&
                 ffn_read(model_, ops_of(c), w, j, T, st, error, false, lossy);
        }))
      return false;
    // Runs between the two graphs on this session's tier, for all T rows in one go. Its lookups
    // differ per window and cannot be recorded.
    if (!routed_experts(j, T, c)) {
      error = error_.empty() ? "deepseek41: the batch window's experts failed" : error_;
      return false;
    }
    key[0] = 1;
    if (!run_batch_graph(c, key, st, error, [&] { return layer_tail(model_, w, j, T, st, error); })) return false;
  }
  return true;
}

// Replays, records or directly runs one half of a batch layer. `body` writes to `error` while
// run_graph writes to error_, and the two are merged on failure.
bool Session::run_batch_graph(int32_t card, const std::vector<uint64_t>& key, cudaStream_t stream,
                              std::string& error, const std::function<bool()>& body) {
  std::map<std::vector<uint64_t>, cudaGraphExec_t>& graphs = batch_graphs_[card == 1 ? 1 : 0];
  auto it = graphs.find(key);
  const bool replay = it != graphs.end();
  const size_t per_composition = 2 * static_cast<size_t>(std::max(model_.pack.layers, 1));
  // One composition needs two graphs per layer. With 40 layers and a limit of 4, a card's map
  // stops growing at 4 * 80 = 320 graphs; later compositions run their body straight on the
  // stream, which gives the same work without a recording.
  if (!replay && graphs.size() >= static_cast<size_t>(batch_graph_limit_) * per_composition) {
    if (body()) return true;
    if (error.empty()) error = "deepseek41: the batch window failed";
    return false;
  }
  cudaGraphExec_t slot = replay ? it->second : nullptr;
  error_.clear();
  if (!run_graph(slot, stream, [&] {
        // The body's own text goes to `error`; the capture's and launch's to error_.
        return body();
      })) {
    if (error.empty()) error = error_.empty() ? "deepseek41: the batch window failed" : error_;
    // A filled slot after a failure means the recording succeeded and the launch did not.
    if (!replay && slot != nullptr) {
      graphs.emplace(key, slot);  // made, but its launch failed: kept for the next window
      --graphs_captured_;
    }
    return false;
  }
  if (replay) {
    // run_graph has counted this as a single-window graph. The count is taken back here and below,
    // so that those counters cover single windows alone.
    --graphs_replayed_;
    ++batch_graphs_replayed_;
  } else {
    graphs.emplace(key, slot);
    --graphs_captured_;
  }
  return true;
}

// Computes the head for all rows at once, lands the members' tiers and then samples per member.
// stage1 passes land_card0 as false, because stage 0 landed card 0's tiers on its own thread.
bool Session::batch_head(const model::BatchWindowArgs& args, cudaStream_t st, bool land_card0, std::string& error) {
  const model::BatchWindowTable& t = *args.table;
  const int32_t n = args.count;
  const int32_t h = head_card();
  core::DeviceScope head(ops_of(h).device());
  WindowRows& w = rows_of(h);
  if (!head_rows(model_, w, t.total_rows, st, error)) return false;
  for (int32_t k = 0; k < n; ++k) {
    Session& member = *static_cast<Session*>(args.sessions[k]);
    if (land_card0) member.ops_->land_all();
    if (member.ops1_) member.ops1_->land_all();
  }
  for (int32_t k = 0; k < n; ++k) {
    DrawState& d = *static_cast<Session*>(args.sessions[k])->draw_;
    // Members without a sampler keep the picks head_rows wrote. The others draw from their own
    // slice of logits with their own parameters, and overwrite their own part of w.am.
    if (!d.needs_sampler()) continue;
    const int32_t hist = d.penalty_rows();
    const model::BatchRowEntry& e = t.entries[static_cast<size_t>(k)];
    const size_t f = static_cast<size_t>(e.row_offset);
    kernels::sample_tokens(w.logits + f * static_cast<size_t>(w.vocab), e.rows, w.vocab,
                           hist >= 1 ? d.penalty_histories() : nullptr, hist, &d.params(), w.am + f, st);
  }
  return true;
}

// A window that dumps its tensors runs whole on the driver's thread.
bool Session::pipeline_ready() {
  return dump_dir_.empty() && ops1_ != nullptr && ops1_->device() != ops_->device();
}

// The part of batch_window that touches card 0 and the host. The sampler and card 1's staging are
// left to stage1_staging.
bool Session::stage0_window(const model::DecodeRequest& r, std::string& error) {
  if (!batch_member_rows(r, error)) return false;
  if (!window_runs(r.position, error)) return false;
  if (!flush_drafter_features(r.position, error)) return false;
  // Card 1 is staged with stage 1: it may still be running another window's stage 1.
  if (!stage_rows(r.tokens, r.count, r.position, error, 1)) return false;
  if (next_row_.valid) engram_drop_reads();
  if (!eng_.empty()) {
    start_engram_reads(r.tokens, r.count, r.position, 0, 1, true);
    start_engram_reads(r.tokens, r.count, r.position, 0, 1, false);
  }
  return true;
}

// Prepares this member on card 1 once that card is free for its window. It matches what stage_rows
// does per card, without touching the history, which stage0_window has already extended.
bool Session::stage1_staging(const model::DecodeRequest& r, std::string& error) {
  core::DeviceScope card1(ops1_->device());
  if (!draw_->prepare_sampler(r, stream1_, error)) return false;
  if (r.position == 0) ops1_->clear_compress_state();
  if (!ops1_->stage_window(r.position, r.count, stream1_, error) || ops1_->tier(error) == nullptr) {
    if (error.empty()) error = "deepseek41: stage 1 token staging failed";
    return false;
  }
  // The batch's first session reads these staged rows on its own stream1_, which does not wait for
  // this one.
  if (cudaStreamSynchronize(stream1_) != cudaSuccess) {
    cudaGetLastError();
    error = "the stage-1 staged rows did not land";
    return false;
  }
  return true;
}

// Runs the layers below the cut for a batch and ends with the first half of the hand-off, which
// also waits for card 0.
bool Session::stage0(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(ops_->device());
  error_.clear();
  // The rows wait in this session's own rows (and hand-off staging) for stage 1: the next
  // window's stage 0, led by other sessions, writes none of them.
  const bool ok = batch_layers(args, 0, model_.cut, false, error) && stage_across_cut(args.table->total_rows);
  if (!ok && error.empty()) error = error_.empty() ? "deepseek41: stage 0 failed" : error_;
  // Runs on failure too, so no member's tier is left with landings open for the next window.
  for (int32_t k = 0; k < args.count; ++k) static_cast<Session*>(args.sessions[k])->ops_->land_all();
  return ok;
}

// Takes the rows from the hand-off and runs the remaining layers and the head on card 1. It needs
// stage0 to have finished for the same batch on this session.
bool Session::stage1(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(ops1_->device());
  error_.clear();
  // Card 0's tiers were landed at the end of stage 0, on the driver's thread, which may already
  // run the next window's stage 0 over them: this thread lands only card 1's.
  const bool ok = pull_across_cut(args.table->total_rows) &&
                  batch_layers(args, model_.cut, model_.pack.layers, false, error) &&
                  batch_head(args, stream1_, false, error);
  if (!ok && error.empty()) error = error_.empty() ? "deepseek41: stage 1 failed" : error_;
  return ok;
}

// Queues the copies that hand a batch's results to its members; it is called with each member's
// index. Member 0 copies the picks and requested logits for the whole batch, while the others only
// copy their logits to their own buffers. Copy errors are cleared here, as the method returns no
// status.
void Session::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  if (drafter_) {
    // The member's rows of the window are its pending drafter window; the next window's first
    // position says how many were accepted. They are read back then, none staged.
    const model::BatchRowEntry& mine = args.table->entries[static_cast<size_t>(member)];
    drafter_pos_ = mine.position;
    drafter_rows_ = mine.rows;
    staged_ = false;
  }
  if (member != 0) {
    // A later member's rows of logits go to its own head rows, where a masked draw or the
    // log-probabilities of its last window read them (the first member's are in place).
    Session& lead = *static_cast<Session*>(args.sessions[0]);
    const int32_t h = head_card();
    const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(member)];
    core::DeviceScope scope(ops_of(h).device());
    cudaStream_t st = h == 0 ? args.stream : lead.stream1_;
    const size_t v = static_cast<size_t>(rows_of(h).vocab);
    if (cudaMemcpyAsync(rows_of(h).logits, lead.rows_of(h).logits + static_cast<size_t>(e.row_offset) * v,
                        sizeof(float) * v * static_cast<size_t>(e.rows), cudaMemcpyDeviceToDevice, st) != cudaSuccess)
      cudaGetLastError();
    if (h == 1 && cudaStreamSynchronize(st) != cudaSuccess) cudaGetLastError();
    return;
  }
  // The first session copies every member's picks and asked-for logits from the head's card.
  const model::BatchWindowTable& t = *args.table;
  const int32_t h = head_card();
  WindowRows& w = rows_of(h);
  core::DeviceScope scope(ops_of(h).device());
  cudaStream_t st = h == 0 ? args.stream : stream1_;
  if (cudaMemcpyAsync(h_next_, w.am, sizeof(int32_t) * static_cast<size_t>(t.total_rows), cudaMemcpyDeviceToHost,
                      st) != cudaSuccess)
    cudaGetLastError();  // the stream's status reports it at the window's end
  for (int32_t k = 0; k < args.count; ++k) {
    float* out = args.windows[k].logits;
    if (out == nullptr) continue;
    const model::BatchRowEntry& e = t.entries[static_cast<size_t>(k)];
    // The requested logits are those of the member's last row: offset 3 with 2 rows gives row 4 of
    // the batch.
    const size_t last = static_cast<size_t>(e.row_offset + e.rows - 1);
    if (cudaMemcpyAsync(out, w.logits + last * static_cast<size_t>(w.vocab), sizeof(float) * w.vocab,
                        cudaMemcpyDeviceToHost, st) != cudaSuccess)
      cudaGetLastError();
  }
  // The driver waits for the first card's stream: the second card's copies land first.
  if (h == 1 && cudaStreamSynchronize(st) != cudaSuccess) cudaGetLastError();
}

// Points at the last picked_rows[member] picks of a member inside the first session's pinned
// picks: offset 3 with 4 rows gives index 6 for one picked row and 3 for four. The pointer holds
// until that session's next window overwrites the picks, and is meaningful once the copy from
// batch_pick has landed.
const int32_t* Session::batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) {
  (void)error;
  const Session& first = *static_cast<const Session*>(args.sessions[0]);
  const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(member)];
  return first.h_next_ + e.row_offset + e.rows - args.picked_rows[member];
}

// ---- running state and parked conversations ----

namespace {

constexpr const char* kNoState = "no state yet";

}  // namespace

// Cuts the conversation back to `pos` on every card: the pending window is committed up to there
// and later tokens are dropped. A failed drafter flush is logged and the cut goes on. history_len_
// is lowered here only for pos <= 0; restore checks against it.
void Session::truncate_to(int64_t pos) {
  if (!ops_) return;
  // The drafter keeps the accepted rows of the window before pos and nothing from pos on.
  std::string error;
  // Has to come before the commit and the cut, since it reads the rows of the window that is still
  // pending.
  if (!flush_drafter_features(pos, error))
    platform::log_warning("trevik deepseek41", "the drafter loses a window's features: %s", error.c_str());
  forget_drafted_from(pos);
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    ops_of(c).commit_window(pos, stream_of(c));
    if (pos <= 0) ops_of(c).trim_suggested();
  }
  if (pos <= 0) history_len_ = 0;
  if (pos >= 0 && pos < static_cast<int64_t>(history_.size())) history_.resize(static_cast<size_t>(pos));
}

// Describes the cache format and, if a tier is open, the slots, memory and spill figures summed
// over the cards. Without tiers the line is the cache format alone.
std::string Session::settings_line() {
  const std::string kv = model_.kv_fp16 ? "kv=fp16" : "kv=fp8+fp4";
  int64_t slots = 0, primary = 0;
  uint64_t ram_mib = 0;
  model::SpillRecord spill;
  bool any = false;
  for (const CardTier& card : model_.card_tiers) {
    const core::ExpertTier* t = card.tier.get();
    if (t == nullptr) continue;
    any = true;
    slots += t->total_slots();
    // Side slots are counted per layer and the VRAM slots once: 2 side slots, 40 layers and 500
    // VRAM slots make 580.
    primary += t->side_slots * t->layers + t->vram_slots;
    ram_mib += t->ram_place_bytes() >> 20;
    const core::ExpertTier::TableSizes sizes = t->table_sizes();
    spill.experts += sizes.file_entries;
    spill.total += sizes.pairs;
    spill.bytes += sizes.file_bytes;
  }
  if (!any) return kv;
  return "expert_slots=" + std::to_string(slots) + " expert_slots_primary=" + std::to_string(primary) +
         " ram_experts_mib=" + std::to_string(ram_mib) + " " + kv + " " + model::settings_spill_fields(spill);
}

int64_t Session::state_bytes() {
  if (!ops_) return 0;
  return ops_->state_bytes() + (ops1_ ? ops1_->state_bytes() : 0);
}

// Lists the memory regions that make up the running state, with the stream to copy them on for
// each card. Nothing is copied here: the entries point at live buffers, so they have to be copied
// before the next window changes them. `capture` first cuts the session back to `positions`.
model::Result Session::checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) {
  if (!ops_) return model::Result::refused(kNoState);
  if (capture) {
    // A save below rows written since would list caches that no longer stand at `positions`.
    std::string error;
    if (!caches_resume_at(positions, error)) return model::Result::failed(error);
    truncate_to(positions);
  }
  std::vector<StateRegion> regions;
  ops_->state_regions(regions);
  for (const StateRegion& r : regions) out.main.push_back({r.ptr, r.bytes});
  out.main_stream = stream_;
  if (ops1_) {
    regions.clear();
    ops1_->state_regions(regions);
    for (const StateRegion& r : regions) out.second.segments.push_back({r.ptr, r.bytes});
    out.second.stream = stream1_;
    out.second.device = static_cast<uint32_t>(ops1_->device());
  }
  return {};
}

// Called once the saved bytes are back in place, so `image` is not read; it brings the bookkeeping
// in line. The pending window, the drafter's positions, the extra history and the rows gathered
// ahead all belong to the state that was replaced.
model::Result Session::restore(int64_t positions, const core::StateBytes& image) {
  (void)image;
  if (!ops_) return model::Result::failed(kNoState);
  if (positions > history_len_)
    return model::Result::failed("deepseek41: cannot restore running state past valid KV cells");
  for (int32_t c = 0; c < cards(); ++c) {
    ops_of(c).drop_pending_window();
    ops_of(c).set_rows_end(positions);  // the saved window rows and compress states are back
  }
  // The pending window went with the caches' own; the drafter keeps no position from there on.
  forget_drafted_from(positions);
  if (positions >= 0 && positions < static_cast<int64_t>(history_.size()))
    history_.resize(static_cast<size_t>(positions));
  if (prefill_) prefill_->drop_lookahead();
  return {};
}

int64_t Session::cells_bytes(uint64_t positions) {
  if (!ops_) return 0;
  const int64_t p = static_cast<int64_t>(positions);
  return ops_->cells_bytes(p) + (ops1_ ? ops1_->cells_bytes(p) : 0);
}

// Returns card 0's records first and card 1's after them. write_cells counts on that order to find
// where card 1's begin.
model::Result Session::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  if (!ops_) return model::Result::failed(kNoState);
  std::string error;
  if (!ops_->read_back_cells(stream_, positions, out, error)) return model::Result::failed(error);
  if (ops1_) {
    std::vector<model::KvCells> more;
    if (!ops1_->read_back_cells(stream1_, positions, more, error)) return model::Result::failed(error);
    for (model::KvCells& c : more) out.push_back(std::move(c));
  }
  return {};
}

// Loads a parked conversation's cells. Record count, format and size are checked for all records
// before the first write, so a mismatch leaves the caches untouched. The token ids are not part of
// the cells and come through set_history.
model::Result Session::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  if (!ops_) return model::Result::failed(kNoState);
  if (positions < 0) return model::Result::failed("deepseek41: a parked conversation has other caches");
  // Every record must hold the rows of every position it is loaded for: a short one would leave
  // the rows past its end as another conversation wrote them.
  size_t records = 0;
  for (int32_t l = 0; l < model_.pack.layers; ++l)
    if (is_compressor_layer(l, model_.pack.compress_ratios)) ++records;
  if (in.size() != records) return model::Result::failed("deepseek41: a parked conversation has other caches");
  const bool fp16 = ops_->fp16_cache();
  for (const model::KvCells& c : in) {
    // Granularity is the divisor two lines down, so zero is refused first. The layer field serves
    // as a format mark here: 0 for fp16 cells and 1 for the other format.
    if (c.granularity == 0 || c.layer != (fp16 ? 0 : 1))
      return model::Result::failed("deepseek41: a parked conversation has other caches");
    // One row per full group of positions and one more for the group the end falls in: 1000
    // positions at granularity 64 need 15 + 1 = 16 rows.
    const uint64_t rows = static_cast<uint64_t>(positions) / c.granularity + 1;
    if (c.parts[0].size() < rows * compressed_row_bytes(fp16) || c.parts[1].size() < rows * index_key_bytes(fp16))
      return model::Result::failed("deepseek41: a parked conversation's cells stop short of its " +
                                   std::to_string(positions) + " positions");
  }
  std::string error;
  // Card 0 takes the records of its compressor layers, card 1 the rest.
  size_t below = 0;
  // With compressor layers 2, 10 and 40 and a cut at 31, two records belong to card 0, so card 1
  // starts at index 2. On one card the loop counts them all and the value is not used.
  for (int32_t l = 0; l < model_.pack.layers && (!ops1_ || l < model_.cut); ++l)
    if (is_compressor_layer(l, model_.pack.compress_ratios)) ++below;
  for (int32_t c = 0; c < cards(); ++c) {
    KernelOps& o = ops_of(c);
    core::DeviceScope scope(o.device());
    if (!o.ensure_positions(positions, error)) return model::Result::failed(error);
    if (!o.write_back_cells(stream_of(c), in, error, c == 0 ? 0 : below)) return model::Result::failed(error);
    o.drop_pending_window();  // a window of the conversation this session held before
    o.set_rows_end(positions);
  }
  history_len_ = positions;
  return {};
}

// Replaces the token history after a conversation was loaded. Null ids or a negative count give an
// empty history.
model::Result Session::set_history(const int32_t* ids, int64_t count) {
  if (ids == nullptr || count < 0) count = 0;
  history_.assign(ids, ids + count);
  if (prefill_) prefill_->drop_lookahead();  // gathered for another history
  return {};
}

// The routed experts of the window's rows through the tier: they add the shared expert's rows
// and leave the sums in `ffn_out`.
bool Session::routed_experts(int32_t layer, int32_t T, int32_t card) {
  KernelOps& o = ops_of(card);
  WindowRows& w = rows_of(card);
  cudaStream_t st = stream_of(card);
  const int32_t k = w.used;
  // Windows of several rows go through the tier in one call. A single row takes the token path
  // below, whose loop then runs once.
  if (T > 1) {
    o.stage_hidden_rows(T, w.in_norm, st);
    o.stage_expert_ids(T, w.route_ids, st);
    return o.experts_window(layer, T, w.route_w, w.ffn_out, w.shexp_out, st, error_);
  }
  for (int32_t r = 0; r < T; ++r) {
    const size_t row = static_cast<size_t>(r) * kHidden;
    o.stage_hidden_rows(1, w.in_norm + row, st);
    o.stage_expert_ids(1, w.route_ids + static_cast<size_t>(r) * k, st);
    if (!o.experts_token_mapped(layer, w.route_w + static_cast<size_t>(r) * k, w.ffn_out + row, w.shexp_out + row, st,
                                error_))
      return false;
  }
  return true;
}

// ---- Engram rows ----

int32_t Session::engram_slot(int32_t layer) const {
  // Gives the index into eng_ for a layer, or -1 if it has no Engram rows. Slots follow the order
  // of engram_layers, and the same index selects the hash tables and events.
  const std::vector<int32_t>& list = model_.pack.engram.engram_layers;
  if (eng_.empty()) return -1;
  for (size_t k = 0; k < list.size(); ++k)
    if (list[k] == layer) return static_cast<int32_t>(k);
  return -1;
}

// The slot of the lowest Engram layer, found by value because the list need not be sorted: {14, 2,
// 30} gives slot 1.
int32_t Session::first_engram_slot() const {
  const std::vector<int32_t>& list = model_.pack.engram.engram_layers;
  if (list.empty()) return -1;
  return static_cast<int32_t>(std::min_element(list.begin(), list.end()) - list.begin());
}

// Starts the table reads for `count` tokens without waiting for them; engram_land_rows collects
// them. `row` is the first window row they fill, ticket 0 is used for a prefetched row and ticket
// 1 for a window's own rows. With first_only the lowest layer's slot is read, otherwise the
// others, so two calls cover all. Bad arguments start nothing.
int32_t Session::start_engram_reads(const int32_t* ids, int32_t count, int64_t pos, int32_t row, int32_t ticket,
                                    bool first_only) {
  const int32_t slots = static_cast<int32_t>(eng_.size());
  if (slots == 0 || ids == nullptr || count < 1 || ticket < 0 || ticket > 1 || row < 0 || row + count > kWindowRows)
    return slots;
  const EngramSpec& g = model_.pack.engram;
  const int32_t N = g.ngram_size;
  const size_t R = static_cast<size_t>(N - 1) * static_cast<size_t>(g.heads_per_ngram);
  // The N - 1 tokens before `pos`, with 0 where the conversation has not begun. With N = 3, pos =
  // 1 and a history starting with 7, the context is {0, 7}.
  std::vector<int32_t> context(static_cast<size_t>(N - 1), 0);
  for (int32_t i = 0; i < N - 1; ++i) {
    const int64_t p = pos - (N - 1) + i;
    if (p >= 0 && p < static_cast<int64_t>(history_.size())) context[static_cast<size_t>(i)] = history_[static_cast<size_t>(p)];
  }
  const int32_t first = first_engram_slot();
  for (int32_t k = 0; k < slots; ++k) {
    if ((k == first) != first_only) continue;
    EngramSlot& e = eng_[static_cast<size_t>(k)];
    uint32_t& t = e.tickets[ticket];
    // An unfinished read on this ticket may still write into e.raw, so it is waited for before the
    // buffer is given out again. Its result does not matter.
    if (t != 0) {
      std::string dropped;
      model_.engram_reader->wait(t, dropped);
      t = 0;
    }
    std::fill(eng_ids_.begin(), eng_ids_.end(), 0);
    model_.engram.hash_ids(k, ids, count, pos, pos == 0 ? nullptr : context.data(), eng_ids_.data());
    const size_t rows = static_cast<size_t>(count) * R;
    for (size_t i = 0; i < rows; ++i) eng_ids_stable_[i] = static_cast<uint32_t>(eng_ids_[i]);
    t = model_.engram_reader->gather(eng_ids_stable_.data(), rows,
                                     e.raw.data() + static_cast<size_t>(row) * R * g.row_bytes);
  }
  return slots;
}

// Waits for reads in flight instead of abandoning them, because the reader writes into e.raw until
// it is done. Errors are dropped along with the rows, and the prefetched row counts as gone.
void Session::engram_drop_reads() {
  for (EngramSlot& e : eng_)
    for (uint32_t& t : e.tickets) {
      if (t == 0) continue;
      std::string dropped;
      model_.engram_reader->wait(t, dropped);
      t = 0;
    }
  next_row_.valid = false;
}

// Waits for a slot's reads and decodes them into the mapped host rows. Both tickets are waited
// for, since row 0 may come from a prefetch and the rest from the window's own reads.
bool Session::engram_land_rows(int32_t k, int32_t T, std::string& error) {
  if (k < 0 || k >= static_cast<int32_t>(eng_.size()) || T < 1 || T > kWindowRows) {
    error = "deepseek41: no Engram slot " + std::to_string(k) + " for " + std::to_string(T) + " rows";
    return false;
  }
  EngramSlot& e = eng_[static_cast<size_t>(k)];
  for (uint32_t& t : e.tickets) {
    if (t == 0) continue;
    if (!model_.engram_reader->wait(t, error)) return false;
    t = 0;
  }
  const EngramSpec& g = model_.pack.engram;
  const size_t R = static_cast<size_t>(g.ngram_size - 1) * static_cast<size_t>(g.heads_per_ngram);
  // Each of the T * R table rows becomes 256 floats, in the same order as the raw rows: raw row 17
  // lands at float 17 * 256 = 4352.
  for (size_t i = 0; i < static_cast<size_t>(T) * R; ++i)
    dequantize_row(g.type, g.row_values, e.raw.data() + i * g.row_bytes, e.host_rows + i * 256);
  return true;
}

// Adds a layer's Engram rows to x on the layer's own stream: land, project, apply. Used where the
// rows cannot run beside the previous layer's experts, and for batch members, whose rows start at
// different places in x.
bool Session::engram_layer(int32_t k, int32_t layer, int32_t T, float* x, cudaStream_t stream, std::string& error,
                           int32_t card) {
  // The rows first (a failed read fails the window with the reader's text), then the tensors.
  if (!engram_land_rows(k, T, error)) return false;
  const DeviceTensor* gate = engram_gate(model_, layer, error);
  if (gate == nullptr) return false;
  EngramSlot& e = eng_[static_cast<size_t>(k)];
  try {
    void* q8 = card == 1 ? e.q8_1 : e.q8;
    float* kv = card == 1 ? e.kv_1 : e.kv;
    engram_project(model_, layer, T, stream, e.rows_dev, q8, kv);
    EngramShape shape;
    shape.n_embd = kHidden;
    shape.eps = 1e-20f;
    engram_apply(kv, static_cast<const float*>(gate->ptr), nullptr, T, shape, x, stream);
  } catch (const std::exception& ex) {
    error = std::string("deepseek41: ") + ex.what();
    return false;
  }
  // The kernel launches report through the thread's error state, so this catches their failures;
  // it depends on earlier handled errors having been cleared.
  if (cudaGetLastError() != cudaSuccess) {
    error = "deepseek41: the Engram rows of layer " + std::to_string(layer) + " failed to launch";
    return false;
  }
  return true;
}

// Tells whether a layer's Engram rows may be projected on the side stream during the previous
// layer. Layers 0 and 1 may not: step asks this at layer 0 before it starts the other slots'
// reads. The first layer past the cut has its predecessor on the other card, and a drafter target
// needs the rows added before its features are taken.
bool Session::engram_beside(int32_t layer) const {
  if (!dump_dir_.empty() || layer < 2 || (ops1_ && layer == model_.cut)) return false;
  return !(drafter_ && static_cast<size_t>(layer) < target_of_layer_.size() &&
           target_of_layer_[static_cast<size_t>(layer)] >= 0);
}

// Queues the projection for the next layer on the card's side stream. Two events order it: eng_go_
// holds it back until the main stream has reached this point, and eng_ev_[k] tells the main stream
// when the result is ready. step waits for the latter before the layer's graph.
bool Session::start_engram_beside(int32_t k, int32_t layer, int32_t T, int32_t card) {
  if (!engram_land_rows(k, T, error_)) return false;
  // Looked up here although step fetches it again, so that a missing gate fails the window before
  // any projection is queued.
  if (engram_gate(model_, layer, error_) == nullptr) return false;
  cudaStream_t st = stream_of(card), side = eng_st_[card];
  if (cudaEventRecord(eng_go_[card], st) != cudaSuccess) {
    error_ = cuda_text("cudaEventRecord(eng_go_, stream_)");
    return false;
  }
  if (cudaStreamWaitEvent(side, eng_go_[card], 0) != cudaSuccess) {
    error_ = cuda_text("cudaStreamWaitEvent(eng_st_, eng_go_, 0)");
    return false;
  }
  EngramSlot& e = eng_[static_cast<size_t>(k)];
  try {
    engram_project(model_, layer, T, side, e.rows_dev, card == 1 ? e.q8_1 : e.q8, card == 1 ? e.kv_1 : e.kv);
  } catch (const std::exception& ex) {
    error_ = std::string("deepseek41: ") + ex.what();
    return false;
  }
  if (cudaEventRecord(eng_ev_[card][static_cast<size_t>(k)], side) != cudaSuccess) {
    error_ = cuda_text("cudaEventRecord(eng_ev_[k], eng_st_)");
    return false;
  }
  ++engram_beside_runs_;
  return true;
}

// A prefetched row is used only for the same token, place and preceding tokens. The last check is
// needed because the Engram ids are hashed from those tokens: after a rewind, the same token at
// the same position can follow different ones.
bool Session::prefetch_matches(int32_t token, int64_t pos) const {
  if (!next_row_.valid || next_row_.token != token || next_row_.pos != pos) return false;
  const int64_t N1 = static_cast<int64_t>(next_row_.context.size());
  for (int64_t i = 0; i < N1; ++i) {
    const int64_t p = pos - N1 + i;
    const int32_t h = p >= 0 && p < static_cast<int64_t>(history_.size()) ? history_[static_cast<size_t>(p)] : 0;
    if (h != next_row_.context[static_cast<size_t>(i)]) return false;
  }
  return true;
}

// Reads the next window's row 0 ahead of time, on a guess of its token. Failure is silent:
// next_row_ stays invalid and step reads the row itself. It writes row 0 of h_emb4_, so the
// previous window's upload must be finished.
void Session::prefetch_next_row(int32_t token, int64_t pos) {
  engram_drop_reads();
  if (pos < 0 || pos > static_cast<int64_t>(history_.size())) return;
  std::string dropped;
  if (!read_embedding_row(model_, token, embedding_, dropped) || embedding_.size() < static_cast<size_t>(kHidden))
    return;
  for (size_t s = 0; s < kHcMult; ++s)
    std::memcpy(h_emb4_ + s * kHidden, embedding_.data(), sizeof(float) * kHidden);
  if (!eng_.empty()) {
    // Ticket 0 keeps these reads apart from ticket 1, which the window uses for its remaining
    // rows.
    start_engram_reads(&token, 1, pos, 0, 0, true);
    start_engram_reads(&token, 1, pos, 0, 0, false);
  }
  const int32_t N1 = model_.pack.engram.present ? std::max(model_.pack.engram.ngram_size - 1, 0) : 0;
  next_row_.context.assign(static_cast<size_t>(N1), 0);
  for (int32_t i = 0; i < N1; ++i) {
    const int64_t p = pos - N1 + i;
    if (p >= 0 && p < static_cast<int64_t>(history_.size()))
      next_row_.context[static_cast<size_t>(i)] = history_[static_cast<size_t>(p)];
  }
  next_row_.token = token;
  next_row_.pos = pos;
  // Set last, when the embedding, the reads and the context are all in place; engram_drop_reads
  // clears it.
  next_row_.valid = true;
}

// Fills token and pos even when no row is ready, so the return value has to be checked before they
// are used.
bool Session::next_row_ready(int32_t& token, int64_t& pos) const {
  token = next_row_.token;
  pos = next_row_.pos;
  return next_row_.valid;
}

// Gives the decoded rows of a slot, or null for an index without one. The contents are replaced by
// the next window that lands this slot.
const float* Session::engram_host_rows(int32_t k) const {
  return k >= 0 && k < static_cast<int32_t>(eng_.size()) ? eng_[static_cast<size_t>(k)].host_rows : nullptr;
}

const float* Session::engram_projection(int32_t k) const {
  return k >= 0 && k < static_cast<int32_t>(eng_.size()) ? eng_[static_cast<size_t>(k)].kv : nullptr;
}

// Hands the session out through its base type. On failure `out` keeps what it held and `error` has
// the reason.
bool make_session(std::unique_ptr<model::ModelSession>& out, DsModel& model, std::string& error) {
  std::unique_ptr<Session> s = Session::make(model, error);
  if (!s) return false;
  out = std::move(s);
  return true;
}

}  // namespace trevik::models::deepseek41
