/*
 * Runs a conversation's prompt, decode, sampling, draft and save steps on one CUDA stream, with
 * the caches, logits and pick buffer owned by the session. `prefill_chunk` may open the expert
 * ring, then measures the widest window that fits and reads the prompt part in chunks of that
 * size. `decode_window` checks the fit, runs one window and picks a token per kept row;
 * `resample_row` and `copy_logits` then work on the logits that window left. The model's expert
 * tier shares the card's memory: sizing a window can shrink it, and `warm_up` lets it grow again.
 */
#include "models/glm5next/session.h"

#include <algorithm>
#include <cmath>

#include "core/checkpoint_transfer.h"
#include "core/expert_tier.h"
#include "kernels/sampler/sampler.h"
#include "model/session_args.h"
#include "models/glm5next/forward.h"
#include "models/glm5next/model.h"
#include "models/glm5next/prompt_moe.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::glm5next {

namespace {

constexpr const char* kTag = "trevik glm5next session";
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The answer of `window_tokens_now` when the free memory cannot be read. As the largest int32
// value it lets `check_window` accept each window size, while `prompt_window_rows` cuts it to the
// prompt MoE's row limit.
constexpr int64_t kNoLimit = 2147483647;


// The first `bytes` of a buffer to the device; false when the buffer is shorter or a copy fails.
bool copy_to_device(void* device, const core::ConversationBuffer& buffer, uint64_t bytes) {
  if (buffer.size() < bytes) return false;
  uint64_t done = 0;
  for (const auto& chunk : buffer.chunks()) {
    if (done >= bytes) break;
    // The last chunk may hold more than is still wanted: with 10 bytes asked and chunks of 8 and
    // 8, the second copy takes 2.
    const uint64_t n = std::min(chunk.used, bytes - done);
    if (cudaMemcpy(static_cast<uint8_t*>(device) + done, chunk.data.get(), n, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    done += n;
  }
  // Catches chunks whose used bytes add up to less than the size the buffer reports.
  return done == bytes;
}

// Turns a CUDA status into a bool and clears the recorded error on failure. Without the clearing,
// an old failure would surface at a later `cudaGetLastError` check, such as the one after
// `sample_tokens`, and be blamed on that draw.
bool ok(cudaError_t status) {
  if (status == cudaSuccess) return true;
  cudaGetLastError();
  return false;
}

}  // namespace

// Index of the largest logit plus bias, on the host. Logits {1, 3, 3} without a bias give 1; with
// the bias {0, 0, 0.5} they give 2. An empty vocabulary gives 0 before the arrays are read.
int32_t greedy_pick(const float* logits, const float* bias, int32_t vocab) {
  if (vocab < 1) return 0;
  int32_t best = 0;
  float top = logits[0] + (bias != nullptr ? bias[0] : 0.0f);
  // Only a strictly larger value replaces the best: the first maximum wins, and a NaN (which
  // compares false) never replaces it, so a NaN at index 0 keeps the pick at 0.
  for (int32_t i = 1; i < vocab; ++i) {
    const float v = logits[i] + (bias != nullptr ? bias[i] : 0.0f);
    if (v > top) {
      top = v;
      best = i;
    }
  }
  return best;
}

GlmSession::GlmSession(GlmModel& model, uint64_t context, int32_t sequences)
    : model_(model), device_(model.device), context_(context), sequences_(sequences),
      vocab_(model.pack.geometry.vocab_size) {
  // `ring_floor` is the prompt length from which `prepare_ring` tries the expert ring, and also
  // the narrowest window it asks room for. A positive diagnostic row count replaces it.
  if (model.request.diag_rows > 0) ring_floor = model.request.diag_rows;
}

// Creates the stream, the caches and the two small device buffers. Each failure here sets its
// handle back to null, so the destructor can run on a session that was set up halfway.
bool GlmSession::init(const CacheGeometry& geometry, std::string& error) {
  geometry_ = geometry;
  // A non-blocking stream has no implicit ordering with plain `cudaMemcpy` calls. Code that reads
  // results with such a copy therefore has to wait through `host_sync` first.
  if (!ok(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking))) {
    stream_ = nullptr;
    error = "glm5next session: cannot create CUDA stream";
    return false;
  }
  if (!caches_.allocate(geometry, context_, sequences_, error)) return false;
  if (!ok(cudaMalloc(reinterpret_cast<void**>(&logits_), static_cast<size_t>(std::max(vocab_, 1)) * 4))) {
    logits_ = nullptr;
    error = "glm5next session: out of device memory for logits";
    return false;
  }
  // Room for eight 4-byte picks (8 x 4 = 32), one per kept row. `decode_window` refuses drafted
  // windows of more than 8 rows; raising that limit needs a larger buffer here.
  if (!ok(cudaMalloc(reinterpret_cast<void**>(&pick_), 32))) {
    pick_ = nullptr;
    error = "glm5next session: out of device memory for the sampled pick";
    return false;
  }
  platform::log_info(kTag, "context=%llu n_seq=%d caches=%llu bytes", static_cast<unsigned long long>(context_),
                     sequences_, static_cast<unsigned long long>(caches_.total_bytes()));
  return true;
}

GlmSession::~GlmSession() {
  // The forward was built on a reference to this session, so it goes first, while the stream,
  // buffers and caches still exist.
  forward_.reset();
  for (void* p : {static_cast<void*>(logits_), static_cast<void*>(pick_), static_cast<void*>(bias_),
                  static_cast<void*>(mask_)})
    if (p != nullptr) cudaFree(p);
  if (stream_ != nullptr) cudaStreamDestroy(stream_);
  caches_.release();
}

GlmForward* GlmSession::ensure_forward(std::string& error) {
  // A failed build is remembered: later calls return the same text at once instead of repeating
  // the allocation work. Nothing in this code clears it, so the session stays without a forward.
  if (!build_error_.empty()) {
    error = build_error_;
    return nullptr;
  }
  if (forward_) return forward_.get();
  std::string text;
  auto f = std::make_unique<GlmForward>(*this, text);
  if (!text.empty()) {
    build_error_ = text;
    error = text;
    return nullptr;
  }
  forward_ = std::move(f);
  return forward_.get();
}

int64_t GlmSession::check_cells() const {
  const GlmGeometry& g = model_.pack.geometry;
  const int64_t ratio = std::max(1, g.indexer_kpool);
  const int64_t ctx = static_cast<int64_t>(context_);
  // The top-k and the context are both rounded down to whole pools, with at least one pool kept.
  // With a pool of 4, a top-k of 10 and a long context this gives 4 x 2 + 3 = 11; a context of 6
  // leaves one pool and gives 4 + 3 = 7.
  return ratio * std::max<int64_t>(1, std::min<int64_t>(g.indexer_top_k / ratio, ctx / ratio)) + g.indexer_kpool - 1;
}

// Solves a linear cost model for the row count: a window of n rows is taken to cost s0 + n x step
// floats, with 64 MiB of the bytes set aside. `extra` is an added cost per row, in floats. Returns
// 0 when not even one row fits.
int64_t GlmSession::tokens_that_fit(uint64_t context, uint64_t bytes, uint64_t extra) const {
  const GlmGeometry& g = model_.pack.geometry;
  if (bytes <= 64 * kMiB || g.embedding_length <= 0 || g.head_count <= 0) return 0;
  const uint64_t U = (bytes - 64 * kMiB) / 4;
  const uint64_t s1 = g.workspace_floats(context, 1) + extra, s0 = g.workspace_floats(context, 0);
  const uint64_t step = s1 > s0 ? s1 - s0 : s1;
  if (step == 0 || U < s1) return 0;
  // With s0 = 100, a step of 50 and U = 1000 floats, (1000 - 100) / 50 = 18 rows fit. The result
  // also stays within 8192 rows and the context.
  return static_cast<int64_t>(std::min<uint64_t>({(U - s0) / step, 8192, context}));
}

// Prices the same side buffers in two ways. Wide windows pay `r1` bytes once; narrow ones pay a
// share of it per row, so a small amount of free memory is not charged for buffers sized for 256
// rows.
int64_t GlmSession::max_window_tokens(uint64_t context, uint64_t bytes) const {
  const GlmGeometry& g = model_.pack.geometry;
  const uint64_t heads = static_cast<uint64_t>(std::max(g.head_count, 0));
  const uint64_t conv = static_cast<uint64_t>(std::max(g.conv_kernel, 0));
  const uint64_t dk = static_cast<uint64_t>(std::max(g.kda_head_dim, 0));
  const uint64_t P = static_cast<uint64_t>(mla_partial_floats(1, g.head_count, check_cells()));
  const uint64_t r1 = heads * ((conv * 12 + 7156) * dk + 2048) + (P + 2) * 256;
  if (bytes > r1) {
    const int64_t large = tokens_that_fit(context, bytes - r1, 0);
    // Below 256 rows the full charge would be too high, so a result of 255 is dropped and the
    // share per row decides instead.
    if (large >= 256) return large;
  }
  // This is `r1` in floats spread over 256 rows and rounded up: dividing `r1` by 4 turns (P + 2) *
  // 256 into P * 64 + 128, and 383 is that 128 plus 255 for the rounding. A change to one formula
  // has to be carried into the other.
  const uint64_t extra = (heads * ((conv * 3 + 1789) * dk + 512) + P * 64 + 383) / 256;
  return tokens_that_fit(context, bytes, extra);
}

// With 100 held, 500 needed and a reserve of 250, 400 must be free, so the ask is 150. Both
// subtractions stop at 0 because the values are unsigned and would otherwise wrap to a huge
// request.
uint64_t lend_ask(uint64_t held, uint64_t need, uint64_t reserve) {
  // The tier lends until its argument is free beyond its reserve; the window needs `need` free
  // beside the scratch it holds. The shortfall alone would ask too little once the card has
  // more than the reserve free (nothing lent, no window) and too much below it.
  const uint64_t free_needed = need > held ? need - held : 0;
  return free_needed > reserve ? free_needed - reserve : 0;
}

// The rows a window can have right now, 0 when none fits. This is more than a query: when nothing
// fits on the first pass it makes the expert tier give up card memory, then measures again on the
// second.
int64_t GlmSession::window_tokens_now() {
  const GlmGeometry& g = model_.pack.geometry;
  const uint64_t M = model_.forward_fixed_bytes;
  uint64_t held = 0, O = M;
  if (forward_) {
    held = forward_->buffer_floats * 4;
    // The fixed and copy bytes are already allocated and no longer part of the free memory, so
    // just the rest of the model's fixed need still has to be kept back.
    const uint64_t kept = forward_->fixed_bytes + forward_->copy_bytes;
    O = M > kept ? M - kept : 0;
  }
  const uint64_t T = 4 * (g.workspace_floats(context_, 1) +
                          static_cast<uint64_t>(mla_partial_floats(1, g.head_count, check_cells())));
  const auto mib = [](uint64_t b) { return static_cast<double>(b) / static_cast<double>(kMiB); };
  for (int pass = 0; pass < 2; ++pass) {
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) {
      cudaGetLastError();
      return kNoLimit;
    }
    // The current window buffers count as available, since a resized window takes their place.
    // With 300 MiB free, 200 held and 100 still to be allocated, 400 MiB can go to the window.
    const uint64_t F = free + held;
    const uint64_t A = F > O ? F - O : 0;
    const int64_t tokens = max_window_tokens(context_, A);
    if (tokens > 0) return tokens;
    if (pass == 1) {
      platform::log_warning(kTag,
                            "no window fits: %.0f MiB free, the pass still takes %.0f MiB outside a window and a "
                            "token's window costs %.0f MiB",
                            mib(F), mib(O), mib(T));
      return 0;
    }
    core::ExpertTier* tier = model_.tier.get();
    if (tier == nullptr) return 0;
    // The shortfall for the log lines, with 1 byte as the least value. The subtraction is signed
    // because F may be larger than O: O = 100, F = 200 and a window need of 150 MiB give 50. The
    // tier itself is asked through `lend_ask`.
    const uint64_t S = T + 64 * kMiB + O > F ? static_cast<uint64_t>(static_cast<int64_t>(O) - static_cast<int64_t>(F) +
                                                                     static_cast<int64_t>(64 * kMiB + T))
                                             : 1;
    // Set before the outcome is known, so `warm_up` asks the tier to take its memory back even
    // after a failed or partial lending.
    tier_lent_ = true;
    // Without arena slots there is nothing to lend by amount; the copies beside the arena are
    // dropped as a whole and the second pass finds out whether that was enough.
    if (tier->slot_starts.empty()) {
      tier->drop_side_slots();
      platform::log_warning(kTag, "%.0f MiB short of a window: the expert tier gives up the card copies beside its arena",
                            mib(S));
    } else if (tier->lend_vram(lend_ask(held, O + 64 * kMiB + T, tier->reserve_bytes))) {
      platform::log_warning(kTag,
                            "the expert tier gives up %.0f MiB of card copies so a window fits; fewer experts stay "
                            "on the card",
                            mib(S));
    } else {
      platform::log_warning(kTag, "%.0f MiB short of a window, and the expert tier cannot give up that much of its card copies",
                            mib(S));
      return 0;
    }
  }
  return 0;
}

model::Result GlmSession::check_window(int32_t n) {
  // A window no larger than the buffers already sized passes without a memory reading. This also
  // keeps ordinary decode steps from reaching the lending in `window_tokens_now`, which could push
  // experts off the card.
  if (forward_ && n <= forward_->rows_sized) return {};
  const int64_t f = window_tokens_now();
  if (n <= f) return {};
  return {3, "glm5next: a window of " + std::to_string(n) + " tokens does not fit in the free device memory; about " +
                 std::to_string(f) + " fits right now"};
}

// Runs one window and picks a token for each kept row: all n rows when the caller gives `picks`,
// otherwise the last one. Sampled picks are drawn on the card; greedy ones are found on the host
// from copied logits.
model::Result GlmSession::decode_window(const model::DecodeRequest& r) {
  const int32_t n = r.count;
  if (n <= 0) return {3, "glm5next: an empty decode window"};
  if (r.sampler != nullptr && r.sampler->penalty_last_n > 0)
    return {1, "glm5next: repetition penalties need the window's token history, which this session does not keep"};
  const bool drafted = r.picks != nullptr;
  if (drafted && n > 8)
    return {3, "glm5next: a drafted window of " + std::to_string(n) + " rows; at most " + "8" +
                   " are checked row by row"};
  const int32_t rows = drafted ? n : 1;
  // Comes before the cache reset, so a window refused for its size at position 0 leaves the old
  // conversation's caches as they were.
  if (model::Result fit = check_window(n); !fit.ok()) return fit;
  if (r.position == 0) caches_.reset_sequence(0, stream_);
  std::string error;
  GlmForward* f = ensure_forward(error);
  if (f == nullptr) return {2, error};
  if (!f->run_window(r.tokens, n, r.position, error, rows)) return {2, error};
  // Kept for `resample_row`, which has to draw with the same settings. The copy is taken before
  // the bias is set, so it does not carry the session's bias pointer.
  kept_sampler_ = r.sampler != nullptr ? *r.sampler : kernels::SamplerParams{};
  const int32_t kept = f->rows_kept;
  std::vector<int32_t> picks(static_cast<size_t>(kept), -1);
  if (r.sampler != nullptr && !r.sampler->greedy) {
    // The sampled draw on the card, over the kept rows, with the installed bias.
    // Row k draws at the request's counter + k (the reply's place of the window's first row).
    kernels::SamplerParams params = *r.sampler;
    params.logit_bias = bias_on_ ? bias_ : nullptr;
    // A single kept row has its logits in the session's own buffer; several rows lie one after
    // another in the forward's `row_logits`.
    const float* rows_device = kept > 1 ? f->row_logits : logits_;
    kernels::sample_tokens(rows_device, kept, vocab_, nullptr, 0, &params, pick_, stream_);
    // Launch errors of the draw are read from the CUDA error state. The wait has to succeed before
    // `picks` is used, because the asynchronous copy writes into that local vector.
    if (!ok(cudaGetLastError()) ||
        !ok(cudaMemcpyAsync(picks.data(), pick_, static_cast<size_t>(kept) * 4, cudaMemcpyDeviceToHost, stream_)) ||
        !ok(core::window_sync::host_sync(stream_)))
      return {2, "glm5next: the sampled pick failed"};
    // The caller gets the last kept row. The wait above has finished the stream's work, so a plain
    // copy can read it.
    if (r.logits != nullptr &&
        !ok(cudaMemcpy(r.logits, rows_device + static_cast<size_t>(kept - 1) * static_cast<size_t>(vocab_),
                       static_cast<size_t>(vocab_) * 4, cudaMemcpyDeviceToHost)))
      return {2, "glm5next: the logits copy failed"};
  } else {
    // Also covers a request without a sampler: a later `resample_row` then makes a greedy pick
    // under its mask.
    kept_sampler_.greedy = true;
    std::vector<float> host(static_cast<size_t>(vocab_) * static_cast<size_t>(kept));
    if (!(kept > 1 ? f->copy_row_logits(host.data(), error) : f->copy_logits(host.data(), error))) return {2, error};
    for (int32_t k = 0; k < kept; ++k)
      picks[static_cast<size_t>(k)] = greedy_pick(host.data() + static_cast<size_t>(k) * static_cast<size_t>(vocab_),
                                                  bias_on_ ? host_bias_.data() : nullptr, vocab_);
    const float* last = host.data() + static_cast<size_t>(kept - 1) * static_cast<size_t>(vocab_);
    // These are the logits as copied from the card; `greedy_pick` adds the bias during its
    // comparison and does not write it back.
    if (r.logits != nullptr) std::copy(last, last + vocab_, r.logits);
  }
  // Writes one entry per kept row, so the caller's array needs room for the whole drafted window.
  if (r.picks != nullptr) std::copy(picks.begin(), picks.end(), r.picks);
  if (r.last_pick != nullptr) *r.last_pick = picks.back();
  return {};
}

// Draws one row of the last window again under a grammar mask, without running the model. The mask
// has one value per vocabulary entry and is added in the place of the bias.
model::Result GlmSession::resample_row(int32_t row, const float* mask, int32_t* out) {
  // Checked before `ensure_forward`, which would otherwise build a forward that has no logits to
  // draw from.
  if (!forward_) return {2, "glm5next: no window has run, so there is nothing to draw again"};
  std::string error;
  GlmForward* f = ensure_forward(error);
  if (f == nullptr) return {2, error};
  if (row < 0 || row >= f->rows_kept)
    return {2, "glm5next: row " + std::to_string(row) + " is outside the last window's " +
                   std::to_string(f->rows_kept) + " rows of logits"};
  const float* logits = f->rows_kept == 1 ? logits_ : f->row_logits + static_cast<size_t>(row) * vocab_;
  if (mask_ == nullptr && !ok(cudaMalloc(reinterpret_cast<void**>(&mask_), static_cast<size_t>(vocab_) * 4))) {
    mask_ = nullptr;
    return {2, "glm5next: out of device memory for a grammar mask"};
  }
  if (!ok(cudaMemcpyAsync(mask_, mask, static_cast<size_t>(vocab_) * 4, cudaMemcpyHostToDevice, stream_)))
    return {2, "glm5next: the grammar mask upload failed"};
  // The mask stands in for any installed bias in this draw.
  kernels::SamplerParams params = kept_sampler_;
  params.logit_bias = mask_;
  // The sampler sees a single row here and would draw at the bare counter. Adding the row restores
  // its place in the window: row 3 of a request with counter 10 draws at 13, as it did in
  // `decode_window`.
  params.counter += static_cast<uint64_t>(row);
  int32_t id = -1;
  kernels::sample_tokens(logits, 1, vocab_, nullptr, 0, &params, pick_, stream_);
  // The wait covers both the draw and the mask upload, which reads the caller's array; after it
  // the pick can be fetched with a plain copy.
  if (!ok(cudaGetLastError()) || !ok(core::window_sync::host_sync(stream_)) ||
      !ok(cudaMemcpy(&id, pick_, 4, cudaMemcpyDeviceToHost)))
    return {2, "glm5next: the masked draw failed"};
  if (out != nullptr) *out = id;
  return {};
}

model::Result GlmSession::prefill_chunk(const model::PrefillRequest& r) {
  const int32_t n = r.count;
  if (n <= 0) return {3, "glm5next: an empty prompt chunk"};
  std::string error;
  GlmForward* f = ensure_forward(error);
  if (f == nullptr) return {2, error};
  // The ring has to be opened before the window is measured, because its memory comes out of what
  // the window can use. The decision goes by the longer of the remaining prompt and this part, so
  // a short first part of a long prompt can still open it.
  prepare_ring(*f, std::max<int64_t>(r.remaining, n));
  const int64_t tokens = prompt_window_rows();
  if (tokens <= 0)
    return {3, "glm5next: the free device memory does not carry even one prompt token's window; the glm5next "
               "session log says what the card has left and what the pass needs of it"};
  if (n > tokens)
    platform::log_info(kTag, "%s",
                       chunking_line(n, tokens, f->prompt_moe() != nullptr && f->prompt_moe()->has_ring()).c_str());
  // A prompt from position 0 is a new conversation: its sequence starts from reset caches and the
  // tier counts expert use afresh.
  if (r.start == 0) {
    caches_.reset_sequence(0, stream_);
    if (model_.tier) model_.tier->clear_use_counts();
  }
  int64_t done = 0;
  for (const int32_t chunk : prompt_chunks(n, tokens)) {
    // Each chunk continues at the position where the one before ended, and keeps the logits of one
    // row.
    if (!f->run_window(r.ids + done, chunk, r.start + done, error, 1)) return {2, error};
    if (r.on_rows) r.on_rows(done + chunk);
    // Stopping is a success, not an error. The rows of the chunk just read were already reported
    // through `on_rows`, which is how the caller learns how far the caches have advanced.
    if (r.stop_now && r.stop_now()) return {};
    done += chunk;
  }
  return {};
}

int64_t GlmSession::prompt_window_rows() {
  // As wide as the free memory carries, and never past what the prompt MoE's host tables hold,
  // also when the free memory cannot be read.
  return std::min<int64_t>(window_tokens_now(), PromptMoe::kMaxRows);
}

// Splits n rows into full chunks and a shorter last one: 10 rows at 4 give 4, 4 and 2. The guard
// also matters for the loop, which would not advance with a chunk size of 0.
std::vector<int32_t> prompt_chunks(int32_t n, int64_t tokens) {
  std::vector<int32_t> out;
  if (n <= 0 || tokens <= 0) return out;
  for (int64_t done = 0; done < n; done += tokens)
    out.push_back(static_cast<int32_t>(std::min<int64_t>(n - done, tokens)));
  return out;
}

std::string chunking_line(int32_t n, int64_t tokens, bool ring) {
  return "a " + std::to_string(n) + "-token prompt part reads in chunks of " + std::to_string(tokens) + " tokens" +
         (ring ? ", its experts through the ring" : "");
}

// Floats a window of e rows needs on top of `workspace_floats`. One part stops growing at 256 rows
// and the other at 64, so a window of 1000 rows is charged the same as one of 256.
uint64_t GlmSession::prompt_extra_floats(uint64_t context, int64_t e) const {
  (void)context;
  if (e <= 1) return 0;
  const GlmGeometry& g = model_.pack.geometry;
  const uint64_t heads = static_cast<uint64_t>(std::max(g.head_count, 0));
  const uint64_t dk = static_cast<uint64_t>(std::max(g.kda_head_dim, 0));
  const uint64_t conv = static_cast<uint64_t>(std::max(g.conv_kernel, 0));
  const uint64_t c = static_cast<uint64_t>(std::min<int64_t>(e, 256));
  const uint64_t base = 3 * (c + conv - 1) * heads * dk + 2 * c * (heads + 2 * heads * dk) + 128;
  return base + static_cast<uint64_t>(std::min<int64_t>(e, 64)) *
                    static_cast<uint64_t>(mla_partial_floats(1, g.head_count, check_cells()));
}

// Opens the expert ring for a prompt of at least `ring_floor` rows, after asking the tier for the
// room. Failing is not an error: the prompt then stages its experts per launch, and the next
// prompt part tries again because `has_ring` is still false.
void GlmSession::prepare_ring(GlmForward& forward, int64_t n) {
  PromptMoe* moe = forward.prompt_moe();
  if (moe == nullptr || moe->has_ring() || n < ring_floor) return;
  const GlmGeometry& g = model_.pack.geometry;
  const uint64_t M = model_.forward_fixed_bytes;
  const uint64_t kept = forward.fixed_bytes + forward.copy_bytes;
  const uint64_t O = M > kept ? M - kept : 0;
  const uint64_t W = forward.buffer_floats * 4;
  const uint64_t R = moe->ring_bytes();
  core::ExpertTier* tier = model_.tier.get();
  if (tier != nullptr && !tier->slot_starts.empty()) {
    // Room for the widest window that fits beside the ring: 8192 rows, halved down to the floor.
    for (int64_t e = std::min<int64_t>(n, 8192); e >= ring_floor; e /= 2) {
      const uint64_t need =
          R + 64 * kMiB + O + 4 * (g.workspace_floats(context_, e) + prompt_extra_floats(context_, e));
      // The card slots that hold experts: a segmented arena lends by unmapping slots, which
      // leaves the slot count as it was.
      const int64_t before = static_cast<int64_t>(tier->layers) * tier->side_slots + tier->vram_slots_in_use();
      if (tier->lend_vram(need > W ? need - W : 0)) {
        const int64_t after = static_cast<int64_t>(tier->layers) * tier->side_slots + tier->vram_slots_in_use();
        // The tier can agree without giving anything up, when enough is free already. The flag is
        // therefore raised just when fewer slots hold experts than before, which spares `warm_up`
        // a needless take-back.
        tier_lent_ = tier_lent_ || after < before;
        break;
      }
    }
  }
  const double gib = static_cast<double>(R) / static_cast<double>(uint64_t{1} << 30);
  if (!moe->open_ring())
    platform::log_info(kTag, "no room for the expert ring (%.2f GiB): the prompt stages its experts per launch", gib);
  else
    platform::log_info(kTag, "a %lld-token prompt part streams its experts through a ring of %.2f GiB",
                       static_cast<long long>(n), gib);
}

// Hands the card memory back to the experts. The order matters: the ring and the forward's spare
// buffers are freed first, so the tier finds that room when it grows.
void GlmSession::warm_up() {
  if (forward_ && forward_->prompt_moe() != nullptr) forward_->prompt_moe()->release_ring();
  if (forward_) forward_->trim();
  if (!model_.tier) return;
  if (tier_lent_) {
    std::string error;
    if (!model_.tier->take_back(error, true)) platform::log_warning(kTag, "the expert tier stays small: %s", error.c_str());
    // Cleared also when taking back failed; the next attempt then waits until something is lent
    // again.
    tier_lent_ = false;
  }
  model_.tier->add_side_slots();
}

// Installs a bias for the following picks, or turns it off on null while keeping the buffer for
// reuse. Two copies are held: the card's for the sampled draw and the host's for `greedy_pick`.
model::Result GlmSession::set_logit_bias(const float* bias) {
  bias_on_ = bias != nullptr;
  if (bias == nullptr) return {};
  if (bias_ == nullptr && !ok(cudaMalloc(reinterpret_cast<void**>(&bias_), static_cast<size_t>(vocab_) * 4))) {
    bias_ = nullptr;
    bias_on_ = false;
    return {2, "glm5next: out of device memory for a logit bias"};
  }
  // A failed upload installs nothing: the picks go on without a bias.
  if (!ok(cudaMemcpyAsync(bias_, bias, static_cast<size_t>(vocab_) * 4, cudaMemcpyHostToDevice, stream_))) {
    bias_on_ = false;
    return {2, "glm5next: the logit bias upload failed"};
  }
  host_bias_.assign(bias, bias + vocab_);
  // The upload reads the caller's array: it may be gone after the call.
  if (!ok(core::window_sync::host_sync(stream_))) {
    bias_on_ = false;
    return {2, "glm5next: the logit bias upload failed"};
  }
  return {};
}

bool GlmSession::drafting() {
  return model_.request.spec >= 2 && model_.pack.geometry.nextn_predict_layers > 0 && model_.drafter_tier &&
         layout_set(model_.drafter_layout) && model_.pack.geometry.index_share_mtp;
}

// Prepares at most one drafted token, however many the caller would take, and stores it for
// `draft_end`. When drafting is off or the position does not match, it succeeds without a draft.
model::Result GlmSession::draft(const model::DraftRequest& r) {
  // Cleared first, so an early return cannot leave the draft of an earlier position to be handed
  // out.
  drafted_ = false;
  if (!drafting() || r.most < 1) return {};
  std::string error;
  GlmForward* f = ensure_forward(error);
  if (f == nullptr) return {2, error};
  if (!f->drafter_ready) return {1, "glm5next: this pack's next-n block cannot run as a drafter"};
  const int64_t anchor = r.position - 1;
  // The draft builds on the row just before `position`, which must be among the rows the last
  // window saved. With 4 rows saved up to position 20, anchors 17 to 20 work, so `position` may be
  // 18 to 21.
  if (f->drafter_hidden == nullptr || anchor < 0 || f->saved_rows < 1 || anchor > f->saved_last_position ||
      anchor < f->saved_last_position - (f->saved_rows - 1))
    return {};
  int32_t token = -1;
  float probability = 0.0f;
  if (!f->draft(r.last_token, r.position, token, probability, error)) return {2, error};
  drafted_token_ = token;
  drafted_probability_ = probability;
  drafted_ = true;
  return {};
}

model::Result GlmSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  int32_t c = 0;
  if (drafted_) c = std::min(capacity, 1);
  if (c > 0) {
    if (ids != nullptr) ids[0] = drafted_token_;
    if (probs != nullptr) probs[0] = drafted_probability_;
  }
  if (count != nullptr) *count = c;
  // A draft is handed out once; it is dropped here even when the capacity left no room for it.
  drafted_ = false;
  return {};
}

model::Result GlmSession::copy_logits(int32_t row, float* destination) {
  if (!forward_) return {2, "glm5next: no window has run, so there are no logits to read"};
  std::string error;
  GlmForward* f = ensure_forward(error);
  if (f == nullptr) return {2, error};
  if (row < 0 || row >= f->rows_kept)
    return {2, "glm5next: row " + std::to_string(row) + " is outside the last window's " +
                   std::to_string(f->rows_kept) + " rows of logits"};
  if (!ok(core::window_sync::host_sync(stream_))) return {2, "glm5next: the logits read could not wait for the window"};
  if (f->rows_kept == 1) {
    if (!ok(cudaMemcpy(destination, logits_, static_cast<size_t>(vocab_) * 4, cudaMemcpyDeviceToHost)))
      return {2, "glm5next: the head logits copy failed"};
    return {};
  }
  // Several rows are copied together and the wanted one is cut out on the host: with a vocabulary
  // of 100, row 2 is the range from 200 up to 300.
  std::vector<float> rows(static_cast<size_t>(vocab_) * static_cast<size_t>(f->rows_kept));
  if (!f->copy_row_logits(rows.data(), error)) return {2, error};
  std::copy(rows.begin() + static_cast<int64_t>(row) * vocab_, rows.begin() + static_cast<int64_t>(row + 1) * vocab_,
            destination);
  return {};
}

int32_t GlmSession::unit_count() {
  return std::max(1, geometry_.pool_ratio);
}

std::array<uint64_t, 4> GlmSession::tier_stats() {
  std::array<uint64_t, 4> out{0, 0, 0, 0};
  const core::ExpertTier* t = model_.tier.get();
  if (t == nullptr) return out;
  // The tier's lookup counters: 0 VRAM, 1 misses left after planning, 4 bus copies, 6 second
  // card, 7 not in the pinned RAM copy.
  out[0] = t->counters[0];
  // Hits plus misses, the total against which entry 0 is read: 90 and 10 give 90 of 100.
  out[1] = t->counters[0] + t->counters[1];
  out[2] = t->counters[4] + t->counters[6];
  out[3] = t->counters[7];
  return out;
}

std::vector<model::CardUsage> GlmSession::tier_lists() {
  std::vector<model::CardUsage> out;
  if (!model_.tier) return out;
  for (const core::CardUsage& u : model_.tier->card_usage()) out.push_back({u.device, u.expert_slots, u.expert_bytes});
  return out;
}

bool GlmSession::tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
  if (!model_.tier) return false;
  std::vector<int32_t> counts;
  // The tier fills 32-bit counts, which are widened for the caller. Without a tier the function
  // returns false and leaves the outputs untouched.
  entries = model_.tier->expert_homes(homes, counts);
  lookups.assign(counts.begin(), counts.end());
  return true;
}

// ---- checkpoints and cells --------------------------------------------------------------

int64_t GlmSession::state_bytes() {
  // Adds up the same regions that `checkpoint` lists, whose sizes are counted in floats, hence the
  // factor 4.
  int64_t bytes = 0;
  for (const auto& [p, floats] : caches_.state_regions(0)) {
    (void)p;
    bytes += 4 * floats;
  }
  return bytes;
}

// Lists the running state's memory regions for the caller to copy. They are addresses in the live
// caches, not copies, and `main_stream` names the stream that works on them.
model::Result GlmSession::checkpoint(int64_t a, bool capture, core::RunningStateRegions& out) {
  if (a < 0) return {2, "glm5next: a negative checkpoint position"};
  if (capture) {
    // A capture first brings the state to position `a`. Without a forward nothing has run, so
    // position 0 is the one that can be captured.
    if (forward_) {
      std::string error;
      GlmForward* f = ensure_forward(error);
      if (f == nullptr) return {2, error};
      if (!f->align_state(a, error)) return {2, error};
    } else if (a > 0) {
      return {2, "glm5next: a checkpoint past a conversation that never ran"};
    }
  }
  out.leading.clear();
  out.main.clear();
  out.second.segments.clear();
  out.further.clear();
  for (const auto& [p, floats] : caches_.state_regions(0)) out.main.push_back({p, static_cast<uint64_t>(floats) * 4});
  out.main_stream = stream_;
  return {};
}

model::Result GlmSession::restore(int64_t a, const core::StateBytes& image) {
  (void)image;
  if (a < 0) return {2, "glm5next: a negative restored position"};
  // Just the position is set here; the image is not read. A session without a forward has no
  // position to correct.
  if (forward_) forward_->set_state_position(a);
  return {};
}

int64_t GlmSession::cells_bytes(uint64_t n) {
  const CacheGeometry& g = geometry_;
  const int64_t un = static_cast<int64_t>(n);
  const int64_t ratio = std::max(1, g.pool_ratio);
  // Each MLA layer counts its latents plus one pooled row more than the full blocks. For n = 10, a
  // ratio of 4, a latent width of 8 and an index width of 2, that is 320 + 4 x 2 x 3 = 344 bytes.
  // Drafter layers have latents alone.
  return g.mla_layers * (4 * un * g.latent_width + 4 * static_cast<int64_t>(g.index_dim) * (un / ratio + 1)) +
         static_cast<int64_t>(g.nextn_layers) * 4 * un * g.latent_width;
}

// Saves the first n positions of each cache to host buffers, the MLA layers first and the drafter
// layers after them. `write_cells` tells the two kinds apart by that order.
model::Result GlmSession::read_cells(std::vector<model::KvCells>& out, int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > context_) return {2, "glm5next: positions past the context"};
  if (!ok(core::window_sync::host_sync(stream_))) return {2, "glm5next: the window before a save failed"};
  out.clear();
  const CacheGeometry& g = geometry_;
  const uint64_t un = static_cast<uint64_t>(n);
  const int64_t held = pooled_blocks_held(context_, n, g.pool_ratio);
  // The pooled rows to save: those the cache holds when the context has room for at least one
  // block, otherwise a count worked out from n alone.
  const int64_t P = g.pool_ratio > 0 && context_ / static_cast<uint64_t>(g.pool_ratio) != 0
                        ? held
                        : n / std::max(1, g.pool_ratio) + 1;
  const uint64_t latent_bytes = un * static_cast<uint64_t>(g.latent_width) * 4;
  for (int32_t l = 0; l < g.mla_layers; ++l) {
    model::KvCells c;
    // `write_cells` compares this value, the granularity and the cell count, so both functions
    // must change together.
    c.layer = 2;
    c.cells = un;
    c.granularity = 1;
    c.compressed_rows = static_cast<uint64_t>(P);
    c.word7 = static_cast<uint64_t>(g.index_dim);
    const uint64_t row = static_cast<uint64_t>(g.index_dim) * 4;
    const uint64_t from_device = static_cast<uint64_t>(std::min(P, held)) * row;
    if (!core::copy_device_to_buffer(c.parts[0], caches_.mla_latent(0, l), latent_bytes) ||
        !core::copy_device_to_buffer(c.parts[4], caches_.pooled_keys(0, l), from_device))
      return {2, "glm5next: reading a cache back failed"};
    // Pads with zeros up to the announced row count when the card held fewer rows, so the part's
    // size agrees with `compressed_rows`.
    c.parts[4].resize(static_cast<uint64_t>(P) * row, 0);
    out.push_back(std::move(c));
  }
  for (int32_t l = 0; l < g.nextn_layers; ++l) {
    model::KvCells c;
    c.layer = 2;
    c.cells = un;
    c.granularity = 1;
    if (!core::copy_device_to_buffer(c.parts[0], caches_.drafter_latent(0, l), latent_bytes))
      return {2, "glm5next: reading the drafter's cache back failed"};
    out.push_back(std::move(c));
  }
  return {};
}

// Writes saved cells back into the caches. Entries are checked one at a time just before their
// copy, so a refusal at a later entry leaves the earlier layers already overwritten.
model::Result GlmSession::write_cells(const std::vector<model::KvCells>& in, int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > context_) return {2, "glm5next: positions past the context"};
  const CacheGeometry& g = geometry_;
  if (in.size() != static_cast<size_t>(g.mla_layers + g.nextn_layers))
    return {2, "glm5next: a parked conversation has other caches"};
  if (!ok(core::window_sync::host_sync(stream_))) return {2, "glm5next: the window before a restore failed"};
  const int64_t H = pooled_blocks_held(context_, n, g.pool_ratio);
  const uint64_t un = static_cast<uint64_t>(n);
  const uint64_t latent_bytes = un * static_cast<uint64_t>(g.latent_width) * 4;
  for (size_t i = 0; i < in.size(); ++i) {
    const model::KvCells& c = in[i];
    const bool mla = i < static_cast<size_t>(g.mla_layers);
    if (c.layer != 2 || c.granularity != 1 || c.cells != un || c.parts[0].size() < latent_bytes)
      return {2, "glm5next: a parked conversation has other caches"};
    if (mla && (c.word7 != static_cast<uint64_t>(g.index_dim) ||
                static_cast<int64_t>(c.compressed_rows) < std::min(H, n / std::max(1, g.pool_ratio))))
      return {2, "glm5next: a parked conversation has other caches"};
    // Drafter entries follow the MLA ones: with 3 MLA layers, entry 4 is drafter layer 1.
    const int32_t l = mla ? static_cast<int32_t>(i) : static_cast<int32_t>(i) - g.mla_layers;
    if (!copy_to_device(mla ? caches_.mla_latent(0, l) : caches_.drafter_latent(0, l), c.parts[0], latent_bytes))
      return {2, "glm5next: writing a cache back failed"};
    if (mla) {
      // Copies no more pooled rows than both sides have: the cache's count for n and the count
      // that was saved.
      const uint64_t rows = static_cast<uint64_t>(std::min<int64_t>(H, static_cast<int64_t>(c.compressed_rows)));
      if (!copy_to_device(caches_.pooled_keys(0, l), c.parts[4], rows * static_cast<uint64_t>(g.index_dim) * 4))
        return {2, "glm5next: writing a cache back failed"};
    }
  }
  return {};
}

std::unique_ptr<GlmSession> make_glm_session(GlmModel& model, const GlmCacheShape& shape, uint64_t context,
                                             int32_t sequences, std::string& error) {
  auto s = std::make_unique<GlmSession>(model, context, sequences);
  // On failure the unique pointer destroys the partly set up session, which frees what was
  // allocated; `error` keeps the reason.
  if (!s->init(shape, error)) return nullptr;
  return s;
}

}  // namespace trevik::models::glm5next
