/*
 * Stands in for a model family with no weights, so tests can drive the server with hashes where a
 * network would run. A session holds one hash per position read; logits, picks, drafts and saved
 * cells all derive from that chain, so the same tokens at the same positions give the same output.
 * Flags fill one process-wide config, which has to happen before the model is made from it; the
 * model then plans one session per slot. The sessions share a pool that counts KV positions, and a
 * window or chunk runs only on positions its session has already backed there. Further flags
 * inject failures, delays and file gates at chosen points.
 */
#include "serve_family.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "byte_vocab.h"
#include "kernels/sampler_params.h"
#include "model/beside_credit.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::test {

namespace {

// The splitmix64 step: an added constant, two rounds of xor-shift and multiply, then a last
// xor-shift. Each operation can be inverted on 64 bits, so different inputs never share an output.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Chains the hash: the new state depends on the one before, so it stands for the whole history of
// tokens, and a changed token early on alters the states after it.
uint64_t serve_state_next(uint64_t state, int32_t token, int64_t position) {
  return mix(state ^ mix(static_cast<uint64_t>(token) * 131 + static_cast<uint64_t>(position)));
}

// Hashes the state before the token together with the token and its position, then derives one
// value per vocabulary id from that base. Nothing is stored, so any caller can compute a row again
// and get the same floats.
void serve_logits(uint64_t state, int32_t token, int64_t position, float* out) {
  const uint64_t base = mix(state ^ (static_cast<uint64_t>(token) << 32) ^ static_cast<uint64_t>(position));
  for (int64_t j = 0; j < kServeVocab; ++j) {
    const uint64_t h = mix(base + static_cast<uint64_t>(j));
    // The shift leaves 24 bits, which a float holds exactly, and the division by 2^24 brings them
    // into [0, 1). The logits thus lie in [-4, 4): a shifted value of 8388608 gives 0.5 and a
    // logit of 0.
    out[j] = static_cast<float>(h >> 40) / 16777216.0f * 8.0f - 4.0f;
  }
}

// Picks greedily when there is no sampler, when it is marked greedy, or when its temperature is
// not above zero; the negated test also sends a NaN temperature that way. Ties go to the lowest
// id, because only a strictly larger logit replaces the best.
int32_t serve_pick(const float* logits, const kernels::SamplerParams* sampler, uint64_t counter) {
  int32_t best = 0;
  for (int32_t j = 1; j < kServeVocab; ++j) {
    if (logits[j] > logits[best]) best = j;
  }
  if (sampler == nullptr || sampler->greedy || !(sampler->temperature > 0.0f)) return best;
  double total = 0.0;
  std::vector<double> weights(static_cast<size_t>(kServeVocab));
  for (int32_t j = 0; j < kServeVocab; ++j) {
    // Measuring from the best logit makes the largest weight exactly 1, so a small temperature
    // cannot overflow the exponential. Logits 2 and 1 at temperature 0.5 weigh 1 and exp(-2),
    // about 0.135.
    weights[static_cast<size_t>(j)] =
        std::exp(static_cast<double>(logits[j] - logits[best]) / sampler->temperature);
    total += weights[static_cast<size_t>(j)];
  }
  // The top 53 bits of the hash become a fraction in [0, 1), scaled to the sum of the weights. The
  // draw has no hidden generator state: the same seed, counter and logits always give the same id.
  const double u = static_cast<double>(mix(sampler->seed ^ mix(counter)) >> 11) / 9007199254740992.0 * total;
  double run = 0.0;
  for (int32_t j = 0; j < kServeVocab; ++j) {
    run += weights[static_cast<size_t>(j)];
    if (u < run) return j;
  }
  // Reached only when no running sum passed u, as when the scaled draw rounds up to the total or a
  // logit is NaN.
  return static_cast<int32_t>(kServeVocab - 1);
}

ServeSession::ServeSession(const ServeFamilyConfig& config, std::shared_ptr<ServePool> pool)
    : config_(config), pool_(std::move(pool)) {}

ServeSession::~ServeSession() {
  // Gives the whole claim back; the pool outlives this session while others share it, and would
  // otherwise go on counting these positions as used.
  release_positions(0);
  // Written at teardown, so that a test sees whether the sessions were destroyed.
  std::fprintf(stderr, "servefam: session destroyed\n");
}

// Appends the states of `count` tokens from `start`, where states[i] is the state after position i
// and the size is the number of positions read. A start inside the chain rewinds it first: with 10
// states, start 6 and 3 tokens leave 9. A start past the end would leave a gap and is refused with
// nothing changed.
bool ServeSession::advance(const int32_t* ids, int32_t count, int64_t start) {
  if (start < 0 || start > static_cast<int64_t>(states.size())) return false;
  states.resize(static_cast<size_t>(start));
  uint64_t state = start > 0 ? states.back() : 0;
  for (int32_t i = 0; i < count; ++i) {
    state = serve_state_next(state, ids[i], start + i);
    states.push_back(state);
  }
  return true;
}

void ServeSession::row_logits(uint64_t state, int32_t token, int64_t position, float* out) const {
  // With state and position fixed at zero the row depends on the token alone, so equal tokens get
  // equal logits wherever they stand.
  if (config_.markov) {
    serve_logits(0, token, 0, out);
  } else {
    serve_logits(state, token, position, out);
  }
}

void ServeSession::biased(uint64_t state, int32_t token, int64_t position, float* out) const {
  row_logits(state, token, position, out);
  if (!bias_.empty()) {
    for (int64_t j = 0; j < kServeVocab; ++j) out[j] += bias_[static_cast<size_t>(j)];
  }
}

// Computes one row per token and extends the chain. The refusals come before any change, so a
// refused window leaves the states, the kept sampler and the kept rows of the previous window as
// they were.
model::Result ServeSession::decode_window(const model::DecodeRequest& r) {
  // Fails when the chosen position lies inside the window: with 10, a window of 3 rows at 8 fails
  // and one of 2 rows does not. A negative setting turns this off.
  if (config_.fail_decode_at >= 0 && r.position <= config_.fail_decode_at &&
      config_.fail_decode_at < r.position + r.count) {
    return model::Result::failed("servefam: the window failed");
  }
  if (r.position + r.count > backed) {
    return {model::Result::kNoFit, "servefam: the window needs positions the session has not backed"};
  }
  if (r.position < 0 || r.position > static_cast<int64_t>(states.size())) {
    return model::Result::failed("servefam: a window must follow the positions read");
  }
  if (config_.window_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.window_delay_ms));
  // The sampler is copied because draft and resample_row draw with it after this call has
  // returned.
  has_sampler_ = r.sampler != nullptr;
  if (has_sampler_) sampler_ = *r.sampler;
  // Cuts the chain back to the window's start, which undoes rows of an earlier window that the
  // caller did not keep.
  states.resize(static_cast<size_t>(r.position));
  window_position_ = r.position;
  window_count_ = r.count;
  window_logits_.resize(static_cast<size_t>(r.count) * static_cast<size_t>(kServeVocab));
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  for (int32_t i = 0; i < r.count; ++i) {
    const int64_t position = r.position + i;
    const uint64_t before = position > 0 ? states.back() : 0;
    float* raw = window_logits_.data() + static_cast<size_t>(i) * static_cast<size_t>(kServeVocab);
    // The kept row has no bias in it: row_logprobs adds the bias itself, and resample_row adds
    // values of its own. Only the pick and the logits handed back use the biased copy.
    row_logits(before, r.tokens[i], position, raw);
    biased(before, r.tokens[i], position, logits.data());
    states.push_back(serve_state_next(before, r.tokens[i], position));
    // By default the draw is tied to the position, so splitting the same tokens into other window
    // sizes does not change the picks. With the draw counter it follows the sampler instead:
    // counter 40 gives row 2 the draw 42.
    const uint64_t counter = config_.draw_counter && r.sampler != nullptr ? r.sampler->counter + static_cast<uint64_t>(i)
                                                                           : static_cast<uint64_t>(position);
    const int32_t pick = serve_pick(logits.data(), r.sampler, counter);
    if (r.picks != nullptr) r.picks[i] = pick;
    if (i == r.count - 1) {
      if (r.last_pick != nullptr) *r.last_pick = pick;
      if (r.logits != nullptr) std::copy(logits.begin(), logits.end(), r.logits);
    }
  }
  // Every row looks up two experts: one from the card's cache, one on the
  // CPU; every window reads one expert over the bus and one from the file.
  pool_->tier[0] += static_cast<uint64_t>(r.count);
  pool_->tier[1] += 2 * static_cast<uint64_t>(r.count);
  pool_->tier[2] += 1;
  pool_->tier[3] += 1;
  return {};
}

// Reads a chunk in pieces and asks between pieces whether to stop or give way. It never asks
// before the first piece, so an accepted chunk with rows in it makes progress unless reading a
// piece fails.
model::Result ServeSession::prefill_chunk(const model::PrefillRequest& r) {
  if (r.start + r.count > backed) {
    return {model::Result::kNoFit, "servefam: the chunk needs positions the session has not backed"};
  }
  if (config_.chunk_no_room_at >= r.start && config_.chunk_no_room_at < r.start + r.count)
    return {model::Result::kNoFit, "servefam: the KV pool has no room for the chunk"};
  if (r.resume != 0 && r.resume != static_cast<int32_t>(r.start)) {
    return model::Result::failed("servefam: the resume point does not match the chunk");
  }
  // Cleared up front, so that on a full read or a stop the caller does not see values from an
  // earlier call.
  r.gave_way_rows = 0;
  r.resume_out = 0;
  // Without a piece size the whole chunk is one piece, and the callbacks that could interrupt it
  // are never asked.
  const int32_t piece = config_.piece_rows > 0 ? config_.piece_rows : std::max(r.count, 1);
  int32_t done = 0;
  while (done < r.count) {
    const int32_t rows = std::min(piece, r.count - done);
    if (done > 0) {
      // A stop still reports the finished rows through on_rows below and returns success; giving
      // way returns at once and reports through the request's fields.
      if (r.stop_now && r.stop_now()) break;
      if (r.give_way && r.give_way(done, rows)) {
        // For a chunk at 100 in pieces of 4 that gives way after 8 rows, this sets 8 and a resume
        // point of 108, which the check above accepts on a chunk starting at 108.
        r.gave_way_rows = done;
        r.resume_out = static_cast<int32_t>(r.start + done);
        return {};
      }
    }
    // Taken after the stop and give-way questions, so a piece that does not run takes no credit.
    if (r.beside) model::take_beside_credit(rows);
    if (config_.piece_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(config_.piece_delay_ms));
    // The piece waits until the gate file exists. The line on stderr tells a test that the hold
    // has begun; after 60000 sleeps of at least a millisecond the read goes on without the file.
    if (!config_.piece_gate.empty() && ::access(config_.piece_gate.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "servefam: piece held at %lld\n", static_cast<long long>(r.start + done));
      std::fflush(stderr);
      for (int i = 0; i < 60000 && ::access(config_.piece_gate.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!advance(r.ids + done, rows, r.start + done))
      return model::Result::failed("servefam: a chunk must follow the positions read");
    done += rows;
    if (r.on_live) r.on_live(done);
    // The last piece is left to the call after the loop, so the final count is reported once.
    if (r.on_rows && done < r.count) r.on_rows(done);
  }
  if (r.on_rows) r.on_rows(done);
  return {};
}

int64_t ServeSession::kv_room() {
  if (!config_.kv_room) return ModelSession::kv_room();
  std::lock_guard<std::mutex> lock(pool_->mutex);
  return pool_->capacity - pool_->used;
}

// Rounds down to a multiple of the configured rows: with 64, 150 rows become 128. Fewer rows than
// one multiple are returned unchanged, so the result does not drop to zero.
int32_t ServeSession::graph_rows(int32_t rows) {
  if (config_.graph_rows <= 0 || rows < config_.graph_rows) return rows;
  return rows / config_.graph_rows * config_.graph_rows;
}

// The first stage only checks the windows and counts the call; the tokens are decoded in
// pipeline_stage1, so no session has moved on when this returns.
model::Result ServeSession::pipeline_batch(model::ModelSession* const* sessions, const model::DecodeRequest* windows,
                                           int32_t count) {
  if (!config_.pipeline) return ModelSession::pipeline_batch(sessions, windows, count);
  for (int32_t i = 0; i < count; ++i) {
    if (windows[i].count < 1) return model::Result::failed("servefam: an empty window");
  }
  first_stages.fetch_add(1);
  return {};
}

model::Result ServeSession::pipeline_stage1(model::ModelSession* const* sessions, const model::DecodeRequest* windows,
                                            int32_t count) {
  if (!config_.pipeline) return ModelSession::pipeline_stage1(sessions, windows, count);
  // Counted before the injected failure, so a failed second stage is counted too.
  second_stages.fetch_add(1);
  if (config_.fail_stage1) return model::Result::failed("servefam: the second stage failed");
  return decode_batch(sessions, windows, count);
}

// The image is 16 bytes: the state after the last position, then the number of positions. Without
// capture the state word is zero and the size stays the same.
model::Result ServeSession::checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) {
  if (!config_.keeps_state) return ModelSession::checkpoint(positions, capture, out);
  if (capture && (positions < 1 || positions > static_cast<int64_t>(states.size())))
    return model::Result::failed("servefam: no running state at that position");
  out = {};
  out.leading.resize(16);
  const uint64_t words[2] = {capture ? states[static_cast<size_t>(positions - 1)] : 0, static_cast<uint64_t>(positions)};
  std::memcpy(out.leading.data(), words, sizeof words);
  return {};
}

// Does not rebuild the chain; it checks that the states already present agree with the image, then
// cuts them to length. The cells therefore have to be written first, and a wrong state at the last
// position is refused.
model::Result ServeSession::restore(int64_t positions, const core::StateBytes& image) {
  if (!config_.keeps_state) return ModelSession::restore(positions, image);
  uint64_t words[2] = {0, 0};
  if (image.size() != sizeof words) return model::Result::failed("servefam: the running state's size");
  std::memcpy(words, image.data(), sizeof words);
  if (positions < 1 || static_cast<int64_t>(words[1]) != positions ||
      static_cast<int64_t>(states.size()) < positions || states[static_cast<size_t>(positions - 1)] != words[0])
    return model::Result::failed("servefam: the running state does not follow the cells");
  states.resize(static_cast<size_t>(positions));
  return {};
}

// The states themselves serve as the cells, 8 bytes per position in a single layer entry, so a
// write_cells with the same count brings back the exact chain.
model::Result ServeSession::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  if (!config_.keeps_state) return ModelSession::read_cells(out, positions);
  if (positions < 0 || positions > static_cast<int64_t>(states.size()))
    return model::Result::failed("servefam: no cells at those positions");
  out.clear();
  out.emplace_back();
  out[0].layer = 1;
  out[0].cells = static_cast<uint64_t>(positions);
  out[0].parts[0].resize(static_cast<uint64_t>(positions) * 8);
  out[0].parts[0].write(0, states.data(), static_cast<uint64_t>(positions) * 8);
  return {};
}

model::Result ServeSession::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  if (!config_.keeps_state) return ModelSession::write_cells(in, positions);
  if (config_.fail_resume) return model::Result::failed("servefam: writing the cells failed");
  if (in.size() != 1 || positions < 0 || static_cast<uint64_t>(positions) > in[0].cells)
    return model::Result::failed("servefam: the cells hold fewer positions");
  if (positions > backed) return {model::Result::kNoFit, "servefam: the cells need positions the session has not backed"};
  states.resize(static_cast<size_t>(positions));
  in[0].parts[0].read(states.data(), 0, static_cast<uint64_t>(positions) * 8);
  return {};
}

// Counts from the position to the next boundary, and a position on a boundary gets a full stretch:
// with 32, position 70 gives 26 and position 64 gives 32. Zero means there are no boundaries.
int32_t ServeSession::tokens_to_boundary(int64_t position) {
  if (config_.boundary <= 0) return 0;
  return static_cast<int32_t>(config_.boundary - position % config_.boundary);
}

// Drafts with the same logits, bias and sampler as decode_window, so when draws go by position the
// drafts match what the window will pick, apart from the forced misses. It walks a local state and
// leaves the session's chain untouched.
model::Result ServeSession::draft(const model::DraftRequest& request) {
  if (config_.window_rows < 2 || !config_.drafter) return ModelSession::draft(request);
  const int64_t p = request.position;
  if (p < 0 || p > static_cast<int64_t>(states.size()))
    return model::Result::failed("servefam: a draft must follow the positions read");
  drafts_.clear();
  draft_probs_.clear();
  uint64_t state = p > 0 ? states[static_cast<size_t>(p - 1)] : 0;
  int32_t token = request.last_token;
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  const int32_t most = config_.draft_most > 0 ? std::min(request.most, config_.draft_most) : request.most;
  block_drafts_ = most;
  // A drafter with a tail computes the rows a continue test may still ask for.
  const int32_t computed = config_.draft_tail ? std::max(most, config_.window_rows - 1) : most;
  for (int32_t i = 0; i < computed; ++i) {
    const int64_t position = p + i;
    biased(state, token, position, logits.data());
    state = serve_state_next(state, token, position);
    int32_t pick =
        serve_pick(logits.data(), has_sampler_ ? &sampler_ : nullptr, static_cast<uint64_t>(position));
    ++drafts_made_;
    float prob = 0.9f;
    // The count runs across calls, so with 3 the session's 3rd, 6th and 9th drafts miss wherever
    // the blocks begin. The wrong id wraps inside the vocabulary, and later drafts in the block
    // build on it.
    if (config_.miss_every > 0 && drafts_made_ % static_cast<uint64_t>(config_.miss_every) == 0) {
      pick = static_cast<int32_t>((pick + 1) % kServeVocab);
      prob = 0.3f;
    }
    drafts_.push_back(pick);
    draft_probs_.push_back(prob);
    token = pick;
    // The window's lines are written while the drafter works.
    if (i == 0 && link_ != nullptr) link_->run();
  }
  return {};
}

model::Result ServeSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  return draft_end(ids, probs, capacity, count, model::DraftNext{});
}

// Hands out the block and, if `next` agrees, the tail as well. With a block of 2, 5 drafts
// computed and room for 8, the limit is 5 and the result is 2 or 5 drafts. The question is put
// once, with the block's probabilities followed by an entry of 1.
model::Result ServeSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count,
                                      const model::DraftNext& next) {
  if (config_.window_rows < 2) return ModelSession::draft_end(ids, probs, capacity, count);
  const int32_t limit = std::min(capacity, static_cast<int32_t>(drafts_.size()));
  int32_t n = std::min(limit, block_drafts_);
  if (n < limit && next) {
    std::vector<float> asked(draft_probs_.begin(), draft_probs_.begin() + n);
    asked.push_back(1.0f);
    if (next(asked.data(), n, limit)) n = limit;
  }
  for (int32_t i = 0; i < n; ++i) {
    ids[i] = drafts_[static_cast<size_t>(i)];
    probs[i] = draft_probs_[static_cast<size_t>(i)];
  }
  *count = n;
  return {};
}

// Copies the values, so the caller's buffer may go away after the call; null removes the bias.
// Drafts and windows from here on use it, and so does row_logprobs on a window already decoded.
model::Result ServeSession::set_logit_bias(const float* bias) {
  if (!config_.takes_bias) return ModelSession::set_logit_bias(bias);
  if (bias == nullptr) {
    bias_.clear();
  } else {
    bias_.assign(bias, bias + kServeVocab);
  }
  return {};
}

// Takes a log-softmax of rows of the last window. Each output row has kLogprobPairs entries: the
// caller's id first, then the best alternatives, with unused places set to id -1. `ids` counts
// from first_row, not from the window's start.
model::Result ServeSession::row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids,
                                         int32_t alternatives, model::TokenLogprob* out) {
  if (!config_.logits) return ModelSession::row_logprobs(first_row, rows, ids, alternatives, out);
  if (first_row < 0 || rows < 0 || first_row + rows > window_count_)
    return model::Result::failed("servefam: no such window row");
  std::vector<double> lp(static_cast<size_t>(kServeVocab));
  for (int32_t r = 0; r < rows; ++r) {
    const float* raw =
        window_logits_.data() + static_cast<size_t>(first_row + r) * static_cast<size_t>(kServeVocab);
    double top = -INFINITY;
    for (int64_t j = 0; j < kServeVocab; ++j) {
      lp[static_cast<size_t>(j)] =
          static_cast<double>(raw[j]) + (bias_.empty() ? 0.0 : bias_[static_cast<size_t>(j)]);
      top = std::max(top, lp[static_cast<size_t>(j)]);
    }
    double total = 0.0;
    // Subtracting the largest value keeps every exponent at or below zero, so the sum cannot
    // overflow; the norm adds it back.
    for (const double v : lp) total += std::exp(v - top);
    const double norm = top + std::log(total);
    for (double& v : lp) v -= norm;
    model::TokenLogprob* row = out + static_cast<size_t>(r) * model::kLogprobPairs;
    row[0] = {ids[r], static_cast<float>(lp[static_cast<size_t>(ids[r])])};
    std::vector<int32_t> order(static_cast<size_t>(kServeVocab));
    for (int32_t j = 0; j < kServeVocab; ++j) order[static_cast<size_t>(j)] = j;
    // The stable sort keeps equal values in id order, the same tie rule as the greedy pick.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return lp[static_cast<size_t>(a)] > lp[static_cast<size_t>(b)];
    });
    const int32_t n =
        std::min(std::min(alternatives, model::kLogprobPairs - 1), static_cast<int32_t>(kServeVocab));
    for (int32_t k = 0; k < model::kLogprobPairs - 1; ++k) {
      row[k + 1] = k < n ? model::TokenLogprob{order[static_cast<size_t>(k)],
                                               static_cast<float>(
                                                   lp[static_cast<size_t>(order[static_cast<size_t>(k)])])}
                         : model::TokenLogprob{-1, 0.0f};
    }
  }
  return {};
}

model::Result ServeSession::copy_logits(int32_t row, float* destination) {
  if (!config_.logits) return ModelSession::copy_logits(row, destination);
  if (row < 0 || row >= window_count_) return model::Result::failed("servefam: no such window row");
  const float* raw = window_logits_.data() + static_cast<size_t>(row) * static_cast<size_t>(kServeVocab);
  std::copy(raw, raw + kServeVocab, destination);
  return {};
}

model::Result ServeSession::resample_row(int32_t row, const float* added, int32_t* out) {
  if (!config_.logits) return ModelSession::resample_row(row, added, out);
  if (row < 0 || row >= window_count_) return model::Result::failed("servefam: no such window row");
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  const float* raw = window_logits_.data() + static_cast<size_t>(row) * static_cast<size_t>(kServeVocab);
  // The added values take the place of the session's bias here. The sampler and the counter are
  // those the window used for this row, so passing the same values as the bias repeats its pick.
  for (int64_t j = 0; j < kServeVocab; ++j) logits[static_cast<size_t>(j)] = raw[j] + added[j];
  *out = serve_pick(logits.data(), has_sampler_ ? &sampler_ : nullptr,
                    config_.draw_counter ? sampler_.counter + static_cast<uint64_t>(row)
                                         : static_cast<uint64_t>(window_position_ + row));
  return {};
}

int64_t ServeSession::backed_positions() {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  return backed;
}

// Lowers the claim and returns how many positions went back to the pool: backed 100 trimmed to 60
// gives 40. Unlike release_positions it does not touch the states.
int64_t ServeSession::elastic_trim(int64_t positions) {
  if (!config_.kv_room) return ModelSession::elastic_trim(positions);
  std::lock_guard<std::mutex> lock(pool_->mutex);
  const int64_t keep = std::max<int64_t>(positions, 0);
  if (backed <= keep) return 0;
  const int64_t freed = backed - keep;
  pool_->used -= freed;
  backed = keep;
  return freed;
}

// Only ever raises the claim, and does so in full or not at all. With 900 of 1000 used and 50
// backed here, a request for 200 needs 150 more and is refused with the counts unchanged.
model::Result ServeSession::back_positions(int64_t positions) {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  if (positions <= backed) return {};
  // This gate works the other way round from the piece gate: the file's presence closes it, for
  // one slot only.
  if (index == config_.gate_slot && ::access(config_.gate_path.c_str(), F_OK) == 0)
    return {model::Result::kNoFit, "servefam: the room gate is closed"};
  const int64_t more = positions - backed;
  if (pool_->used + more > pool_->capacity) {
    return {model::Result::kNoFit, "servefam: the KV pool has " +
                                       std::to_string(pool_->capacity - pool_->used) + " of " +
                                       std::to_string(pool_->capacity) + " positions free"};
  }
  pool_->used += more;
  backed = positions;
  return {};
}

void ServeSession::release_positions(int64_t positions) {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  if (positions >= backed) return;
  pool_->used -= backed - positions;
  backed = positions;
  // The states go with their positions, so a later read or window cannot start beyond what is
  // still backed.
  if (static_cast<int64_t>(states.size()) > positions) states.resize(static_cast<size_t>(positions));
}

std::string ServeSession::pool_line() {
  if (!config_.continuous) return {};
  std::lock_guard<std::mutex> lock(pool_->mutex);
  return platform::format_string("KV pool %lld of %lld positions free, this slot backs %lld positions",
                                 static_cast<long long>(pool_->capacity - pool_->used),
                                 static_cast<long long>(pool_->capacity), static_cast<long long>(backed));
}

// Delays and holds apply only once settle has run, so earlier calls return at once. The gate is
// bounded like the one in prefill_chunk.
bool ServeSession::engine_flag() {
  if (settled_ && config_.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.delay_ms));
  if (settled_ && !config_.delay_gate.empty()) {
    std::fprintf(stderr, "servefam: engine flag held\n");
    std::fflush(stderr);
    for (int i = 0; i < 60000 && ::access(config_.delay_gate.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return config_.slot_bias;
}

model::Result ServeSession::settle() {
  // Set before the injected error, so the delays above apply even after a failed settle.
  settled_ = true;
  if (config_.gpu_busy_at_settle) platform::gpu_busy_raise();
  if (!config_.settle_error.empty()) return model::Result::failed(config_.settle_error);
  return {};
}

ServeModel::ServeModel(const ServeFamilyConfig& config)
    : config_(config), pool_(std::make_shared<ServePool>()) {
  facts_.arch = "servefam";
  facts_.vocab = kServeVocab;
  facts_.layers = 2;
  pool_->capacity = config.pool_positions;
}

model::Result ServeModel::plan(const model::LoadRequest& request, model::LoadPlan& plan,
                               model::SessionList& sessions) {
  (void)plan;
  // A request for zero slots still gets one session. Every session receives the same pool, which
  // is what makes slots compete for positions.
  const int32_t count = std::max(request.slots, 1);
  for (int32_t i = 0; i < count; ++i) {
    auto session = std::make_unique<ServeSession>(config_, pool_);
    session->index = i;
    sessions.push_back(std::move(session));
  }
  return {};
}

model::Result ServeModel::finish_load(const model::LoadRequest& request, model::SessionList& sessions) {
  (void)request;
  (void)sessions;
  return {};
}

// One object for the whole process: parse_flag writes it, and default_slots and make_model read
// it. It is not reset between uses, so settings last until they are overwritten.
ServeFamilyConfig& ServeFamily::config() {
  static ServeFamilyConfig c;
  return c;
}

// These facts repeat those the ServeModel constructor sets, so a change to one has to be made in
// the other.
model::ModelFacts ServeFamily::model_info(const model::GgufFile&) const {
  model::ModelFacts f;
  f.arch = "servefam";
  f.vocab = kServeVocab;
  f.layers = 2;
  return f;
}

std::unique_ptr<model::LoadedModel> ServeFamily::make_model() const {
  return std::make_unique<ServeModel>(config());
}

int32_t ServeFamily::default_slots(const model::CommonOptions& options) const {
  (void)options;
  return config().default_slots;
}

bool ServeFamily::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                             int& exit_code) const {
  ServeFamilyConfig& c = config();
  // Takes the flag's next argument. When there is none it sets exit code 2 and returns an empty
  // text, which the number flags read as 0; parse_flag still returns true, so the caller has to
  // look at the exit code.
  auto value = [&]() -> const char* {
    if (!cursor.has_next()) {
      model::log_needs_value(flag);
      exit_code = 2;
      return "";
    }
    return cursor.take().c_str();
  };
  if (flag == "--fam-single") {
    c.default_slots = 0;
  } else if (flag == "--fam-pool") {
    c.pool_positions = std::atoll(value());
  } else if (flag == "--fam-slot-bias") {
    c.slot_bias = true;
  } else if (flag == "--fam-continuous") {
    c.continuous = true;
  } else if (flag == "--fam-read-beside") {
    c.read_beside = true;
  } else if (flag == "--fam-settle-error") {
    c.settle_error = value();
  } else if (flag == "--fam-gpu-busy") {
    c.gpu_busy_at_settle = true;
  } else if (flag == "--fam-delay-ms") {
    c.delay_ms = std::atoi(value());
  } else if (flag == "--fam-piece-gate") {
    c.piece_gate = value();
  } else if (flag == "--fam-delay-gate") {
    c.delay_gate = value();
  } else if (flag == "--fam-fail-decode-at") {
    c.fail_decode_at = std::atoll(value());
  } else if (flag == "--fam-window") {
    c.window_rows = std::atoi(value());
  } else if (flag == "--fam-window-for") {
    c.window_rows_for = std::atoi(value());
  } else if (flag == "--fam-miss-every") {
    c.miss_every = std::atoi(value());
  } else if (flag == "--fam-piece") {
    c.piece_rows = std::atoi(value());
  } else if (flag == "--fam-piece-delay-ms") {
    c.piece_delay_ms = std::atoi(value());
  } else if (flag == "--fam-align") {
    c.chunk_align = std::atoi(value());
  } else if (flag == "--fam-embed-rows") {
    c.embed_rows = std::atoi(value());
  } else if (flag == "--fam-boundary") {
    c.boundary = std::atoi(value());
  } else if (flag == "--fam-no-logits") {
    c.logits = false;
  } else if (flag == "--fam-no-bias") {
    c.takes_bias = false;
  } else if (flag == "--draft-log") {
    // The model flags of a drafting family.
    platform::trace_settings().draft_log = value();
  } else if (flag == "--suffix-draft") {
    const int number = std::atoi(value());
    // Anything below 1, including text that is not a number, turns the option off.
    options.suffix_draft = number < 1 ? 0 : number;
  } else if (flag == "--fam-no-drafter") {
    c.drafter = false;
  } else if (flag == "--fam-draft-most") {
    c.draft_most = std::atoi(value());
  } else if (flag == "--fam-draft-tail") {
    c.draft_tail = true;
  } else if (flag == "--fam-room-gate") {
    // Takes two arguments, the slot and then the path; the order of these statements fixes their
    // order on the command line.
    c.gate_slot = std::atoi(value());
    c.gate_path = value();
  } else if (flag == "--fam-markov") {
    c.markov = true;
  } else if (flag == "--fam-draw-counter") {
    c.draw_counter = true;
  } else if (flag == "--fam-batch-rows") {
    c.batch_rows = std::atoi(value());
  } else if (flag == "--fam-graph-rows") {
    c.graph_rows = std::atoi(value());
  } else if (flag == "--fam-pipeline") {
    c.pipeline = true;
  } else if (flag == "--fam-fail-stage1") {
    c.fail_stage1 = true;
  } else if (flag == "--fam-even-rows") {
    c.even_rows = true;
  } else if (flag == "--fam-measured") {
    c.measured = true;
  } else if (flag == "--fam-units") {
    c.units = std::atoi(value());
    c.units_per_row = std::atoi(value());
  } else if (flag == "--fam-state") {
    c.keeps_state = true;
  } else if (flag == "--fam-chunk-no-room-at") {
    c.chunk_no_room_at = std::atoll(value());
  } else if (flag == "--fam-kv-room") {
    c.kv_room = true;
  } else if (flag == "--fam-fail-resume") {
    c.fail_resume = true;
  } else if (flag == "--fam-window-delay-ms") {
    c.window_delay_ms = std::atoi(value());
  } else {
    return false;
  }
  return true;
}

// The position in the list is the id: the bytes take 0 to 255, "ab" is 256 and the three markers
// are 257 to 259.
std::string serve_vocab_json() {
  std::string v = "{";
  int id = 0;
  auto add = [&](const std::string& text) {
    if (id > 0) v += ", ";
    v += platform::format_string("\"%s\": %d", text.c_str(), id);
    ++id;
  };
  for (int b = 0; b < 256; ++b) add(byte_token_json(b));
  add("ab");
  add("<|im_start|>");
  add("<|im_end|>");
  add("<|endoftext|>");
  return v + "}";
}

// One type per entry of serve_vocab_json, in the same order: 257 normal tokens (1), then the three
// markers as control tokens (3). A token added there needs its type here.
std::string serve_token_types() {
  std::string t = "[";
  for (int i = 0; i < 257; ++i) t += "1,";
  return t + "3,3,3]";
}

}  // namespace trevik::test
