// The inkling2 session's window inputs and its draws: the input ring and the embedding of a
// window's rows, the logit rows of the last window and when they are still the newest, the
// request's sampling settings and history, the picks, the redraw of one row under a mask, the
// log-probabilities, the logit bias, and the reports of where expert lookups were served.
#include <algorithm>
#include <cstring>

#include "kernels/dense/row_norm.h"
#include "kernels/iqmv/iq_dequant.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/inkling2/session.h"
#include "platform/gpu/window_sync.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int32_t kBf16 = 30;
constexpr int32_t kLogprobRows = 16;  // the ids area of the pick buffer

}  // namespace

// Fills one record of the input ring on the host, copies it to the card and queues the work that
// leaves the window's starting state in scratch entry 0. A record holds R ids, then R positions,
// then 264 bytes of side data; with R = 4 the positions start at int 4 and the side data at int 8.
// The result is the span derived from the highest position, not from the row count alone.
int64_t Session::stage_window_inputs(const int32_t* ids, const float* embeddings, int32_t n, int64_t first,
                                     const int32_t* positions, const void* side) {
  const int32_t R = shared_->rows;
  const uint64_t W = static_cast<uint64_t>(geometry_->width);
  // The ring has 64 slots, so a slot comes round again 64 windows later.
  const uint32_t slot = window_counter_++ & 63u;
  const size_t record_ints = 2 * static_cast<size_t>(R) + 69;
  // The slot's previous window must have read its record before it is written again.
  cudaEventSynchronize(input_events_[slot]);
  int32_t* record = input_ring_ + slot * record_ints;
  int64_t last = 0;
  for (int32_t i = 0; i < n; ++i) {
    // A window given as embeddings stores zeros for its ids. Entries from n up to R keep whatever
    // an earlier window left there.
    record[i] = ids != nullptr ? ids[i] : 0;
    // Explicit positions need not be consecutive or ascending, which is why the highest one is
    // tracked rather than taken from the last row.
    const int64_t p = positions != nullptr ? positions[i] : first + i;
    record[R + i] = static_cast<int32_t>(p);
    last = std::max(last, p);
  }
  if (side != nullptr)
    std::memcpy(record + 2 * R, side, 264);
  else
    std::memset(record + 2 * R, 0, 264);
  cudaMemcpyAsync(scratch_.entry[48], record, record_ints * 4, cudaMemcpyHostToDevice, stream_);
  // Under a layer split the second card's steps read the positions from its own copy.
  const CardLane& second = lanes_[1];
  if (second.stream != nullptr && second.scratch != nullptr && second.scratch->entry[48] != nullptr) {
    cudaSetDevice(second.device);
    cudaMemcpyAsync(second.scratch->entry[48], record, record_ints * 4, cudaMemcpyHostToDevice, second.stream);
    // The window's work (perhaps a graph launched on the main stream) comes after the copy.
    cudaEventRecord(second.handoff, second.stream);
    cudaSetDevice(model_.main_device);
    cudaStreamWaitEvent(stream_, second.handoff, 0);
  }
  // Recorded after the main stream's wait above, so under a layer split the event also covers the
  // second card's copy. Recording it earlier would let the slot be rewritten while that card still
  // reads it.
  cudaEventRecord(input_events_[slot], stream_);
  float* state0 = static_cast<float*>(scratch_.entry[0]);
  // Given embeddings go straight into the state without the norm. Ids take two steps: their rows
  // are expanded into entry 8, then normalised into entry 0.
  if (embeddings != nullptr) {
    cudaMemcpyAsync(state0, embeddings, static_cast<uint64_t>(n) * W * 4, cudaMemcpyHostToDevice, stream_);
  } else {
    kernels::iq_embed_rows(kBf16, model_.embd_host_dev, static_cast<int64_t>(W) * 2, geometry_->n_vocab,
                           static_cast<const int32_t*>(scratch_.entry[49]), n, static_cast<int64_t>(W),
                           static_cast<float*>(scratch_.entry[8]), stream_);
    kernels::row_rms_norm(static_cast<const float*>(scratch_.entry[8]), static_cast<const float*>(model_.embd_norm),
                          n, static_cast<int>(W), geometry_->rms_eps, state0, stream_);
  }
  return window_span(last, n, model_.kv_int8);
}

// Stamps these logits with a new value of the shared window counter. If this call sets the counter
// to 7 and a later one through the same counter makes it 8, logits_usable rejects the older
// logits, whose scratch buffer may have been reused. A call without rows drops the logits and
// leaves the counter alone.
void Session::take_window_logits(int32_t rows) {
  logit_rows_ = rows;
  if (rows <= 0) {
    logits_ = nullptr;
    return;
  }
  logits_ = static_cast<float*>(scratch_.entry[47]);
  logits_epoch_ = ++shared_->windows;
}

bool Session::logits_usable(int32_t row) const {
  return logits_ != nullptr && logits_epoch_ == shared_->windows && row >= 0 && row < logit_rows_;
}

// Waits for the stream before copying, because the window that writes the logits may still be
// queued. The destination must have room for n_vocab floats.
model::Result Session::copy_logits(int32_t row, float* destination) {
  if (!logits_usable(row)) return {model::Result::kFailed, "inkling2: no logits for that row"};
  const uint64_t V = static_cast<uint64_t>(geometry_->n_vocab);
  if (core::window_sync::host_sync(stream_) != cudaSuccess ||
      cudaMemcpy(destination, logits_ + static_cast<uint64_t>(row) * V, V * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "inkling2: copying the logits failed"};
  }
  return {};
}

// Builds the settings for one group of rows and keeps them for a later resample_row. They are
// stored only after the steps that can fail, so a failed call leaves the previous sampler_ in
// place, although history_len_ has already changed.
bool Session::set_sampling(const model::DecodeRequest& request, int32_t first, int32_t rows, std::string& error,
                           cudaStream_t stream) {
  kernels::SamplerParams p;  // the session's defaults
  if (request.sampler != nullptr) {
    p = *request.sampler;
  } else {
    p.greedy = true;
    p.temperature = 0.0f;
  }
  // Moves the draw counter to the group's first row: a group starting at row 4 uses the request's
  // counter plus 4. resample_row adds its own row on top of the stored value.
  p.counter += static_cast<uint64_t>(first);
  p.logit_bias = has_bias_ ? bias_ : nullptr;
  history_len_ = 0;
  if (request.history != nullptr && request.history_count > 0) {
    const int32_t h = request.history_count;
    // Room is made for at least 16 rows, so 100 ids a row reserve 1600 entries even for a single
    // row, and windows of up to 16 rows then fit without another allocation.
    const int64_t need = static_cast<int64_t>(h) * std::max(rows, 16);
    if (history_capacity_ < need) {
      int current = -1;
      cudaGetDevice(&current);
      cudaSetDevice(model_.main_device);
      void* fresh = nullptr;
      // The new buffer is obtained before the old one is freed, so running out of memory keeps the
      // old buffer and its capacity valid.
      const bool ok = cudaMalloc(&fresh, static_cast<uint64_t>(need) * 4) == cudaSuccess;
      if (!ok) {
        cudaGetLastError();
        if (current >= 0) cudaSetDevice(current);
        error = "out of device memory for the sampling history";
        return false;
      }
      // Work queued on this stream may still read the old history, so it has to finish before the
      // buffer is freed.
      core::window_sync::host_sync(stream);
      cudaFree(history_);
      history_ = static_cast<int32_t*>(fresh);
      history_capacity_ = need;
      if (current >= 0) cudaSetDevice(current);
    }
    // h ids a row, row `first` first.
    const int32_t* rows_history = request.history + static_cast<int64_t>(first) * h;
    if (cudaMemcpyAsync(history_, rows_history, static_cast<uint64_t>(h) * static_cast<uint64_t>(rows) * 4,
                        cudaMemcpyHostToDevice, stream) != cudaSuccess) {
      cudaGetLastError();
      error = "the sampling history upload failed";
      return false;
    }
    history_len_ = h;
  }
  accept_drafts(request, first, rows, p);
  sampler_ = p;
  sampler_set_ = true;
  return true;
}

// Counts how many leading drafts the window really contains and hands only those to the sampler.
// If the window holds t, a, b, x after the block token t was proposed with a, b, c, the count is 2
// and draft_rows becomes 2. With no match p is left untouched, so the draw runs without a draft
// check.
int32_t Session::accept_drafts(const model::DecodeRequest& request, int32_t first, int32_t rows,
                               kernels::SamplerParams& p) const {
  const int32_t V = geometry_->n_vocab;
  // A top_k outside 1..V-1 means no limit and counts as the whole vocabulary, which the candidate
  // limit below then normally refuses.
  const int32_t k = p.top_k >= 1 && p.top_k < V ? p.top_k : V;
  // The sampler checks drafts drawn by the drafter against the candidates they were drawn among:
  // only a sampled draw of at most that many candidates, over the whole window from its row 0.
  if (k > kDsCandidates || !request.check_drafts || first != 0 || rows <= 1 || rows != request.count || p.greedy ||
      !(p.temperature > 0.0f) || p.in_window == 0 || request.tokens == nullptr)
    return 0;
  const DraftProposal open = drafter_.proposal();
  // The window must continue the block it checks: its row 0 is the block's token at its position.
  if (open.rows < 1 || open.position != request.position || open.token != request.tokens[0]) return 0;
  // Row 0 carries the block's own token, so a window of 5 rows can hold at most 4 drafts.
  const int32_t n = std::min(open.rows, rows - 1);
  int32_t d = 0;
  while (d < n && request.tokens[1 + d] == open.ids[d]) ++d;
  if (d > 0) {
    p.draft_tokens = open.tokens;
    p.draft_ids = open.cand_ids;
    p.draft_probs = open.cand_probs;
    p.draft_stride = kDsCandidates;
    p.draft_rows = d;
  }
  return d;
}

// Queues the draw and the copy of its ids, then returns without waiting. The returned host ids may
// be read only once the stream has completed that copy, and a later pick overwrites them.
const int32_t* Session::pick(const model::DecodeRequest& request, int32_t first, int32_t rows, std::string& error,
                             cudaStream_t stream) {
  if (!set_sampling(request, first, rows, error, stream)) return nullptr;
  const int32_t V = geometry_->n_vocab;
  int32_t* out = static_cast<int32_t*>(picks_device_);
  // `first` numbers the rows for the draw and the history; the group's logits start at logits_.
  kernels::sample_tokens(logits_, rows, V, history_len_ > 0 ? history_ : nullptr, history_len_, &sampler_, out,
                         stream);
  if (cudaMemcpyAsync(picks_host_, out, static_cast<uint64_t>(rows) * 4, cudaMemcpyDeviceToHost, stream) !=
      cudaSuccess) {
    cudaGetLastError();
    error = "the pick failed";
    return nullptr;
  }
  return picks_host_;
}

// Allocates the buffer at its first use and reuses it afterwards. The wait at the end means the
// caller may change or release the host array as soon as this returns.
bool Session::upload_logit_bias(float*& buffer, const float* host, std::string& error) {
  const uint64_t bytes = static_cast<uint64_t>(geometry_->n_vocab) * 4;
  if (buffer == nullptr) {
    bool ok = true;
    buffer = static_cast<float*>(take_device(bytes, ok));
    if (!ok) {
      cudaGetLastError();
      error = "out of device memory for a logit bias";
      return false;
    }
  }
  if (cudaMemcpyAsync(buffer, host, bytes, cudaMemcpyHostToDevice, stream_) != cudaSuccess ||
      core::window_sync::host_sync(stream_) != cudaSuccess) {
    cudaGetLastError();
    error = "the logit bias upload failed";
    return false;
  }
  return true;
}

// A null bias only switches the bias off; the buffer stays for the next one. The change reaches
// the draws through set_sampling, which copies the pointer into the parameters.
model::Result Session::set_logit_bias(const float* bias) {
  has_bias_ = bias != nullptr;
  if (bias == nullptr) return {};
  std::string error;
  if (!upload_logit_bias(bias_, bias, error)) return {model::Result::kFailed, "inkling2: " + error};
  return {};
}

// Draws one row of the last window again with the stored settings. The bias given here replaces
// the session's bias for this draw and has its own buffer, so later windows still see the
// session's values. The row counts from the start of the stored logits.
model::Result Session::resample_row(int32_t row, const float* bias, int32_t* out) {
  if (!logits_usable(row)) return {model::Result::kFailed, "inkling2: the row is not in the last window"};
  std::string error;
  if (!upload_logit_bias(redraw_bias_, bias, error)) return {model::Result::kFailed, "inkling2: " + error};
  kernels::SamplerParams p = sampler_;
  p.logit_bias = redraw_bias_;
  // The redraw of one row checks no draft: the window's draft rows are numbered from its row 0.
  p.draft_tokens = nullptr;
  p.draft_ids = nullptr;
  p.draft_probs = nullptr;
  p.draft_stride = 0;
  p.draft_rows = 0;
  p.counter += static_cast<uint64_t>(row);
  const int32_t V = geometry_->n_vocab;
  // Each row has its own block of history: with 50 ids a row, row 3 starts at id 150.
  const int32_t* history = history_len_ > 0 ? history_ + static_cast<int64_t>(row) * history_len_ : nullptr;
  int32_t* id = static_cast<int32_t*>(picks_device_) + 24;  // byte 96
  kernels::sample_tokens(logits_ + static_cast<int64_t>(row) * V, 1, V, history, history_len_, &p, id, stream_);
  if (cudaMemcpyAsync(picks_host_ + 24, id, 4, cudaMemcpyDeviceToHost, stream_) != cudaSuccess ||
      core::window_sync::host_sync(stream_) != cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "inkling2: the masked draw failed"};
  }
  *out = picks_host_[24];
  return {};
}

// Reports, for each row, the log-probability of the given id followed by the best alternatives.
// The output must hold kLogprobPairs entries a row, however few alternatives are asked for.
model::Result Session::row_logprobs(int32_t first, int32_t rows, const int32_t* ids, int32_t alternatives,
                                    model::TokenLogprob* out) {
  const char* refusal = "inkling2: the session keeps the last window's logits only";
  // The range is checked as a whole here; logits_usable then only has to confirm that the logits
  // are still the newest.
  if (first < 0 || rows <= 0 || first + rows > logit_rows_ || !logits_usable(first))
    return {model::Result::kFailed, refusal};
  // The pick buffer's ids area holds 16 rows.
  if (rows > kLogprobRows) return {model::Result::kFailed, refusal};
  const int32_t V = geometry_->n_vocab;
  int32_t* device_ids = static_cast<int32_t*>(picks_device_) + 16;  // byte 64
  // Rounded up so that a last, partly filled chunk of the vocabulary gets its own scratch entry.
  const uint64_t chunks = static_cast<uint64_t>((V + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk);
  char* area = static_cast<char*>(scratch_.entry[46]);
  auto* chunk_scratch = reinterpret_cast<kernels::LogprobChunk*>(area);
  // The records share one scratch area with the chunk entries and start behind all of them, rows x
  // chunks entries in.
  auto* records = reinterpret_cast<kernels::LogprobRecord*>(area + static_cast<uint64_t>(rows) * chunks *
                                                                      kernels::kLogprobChunkBytes);
  std::vector<kernels::LogprobRecord> host(static_cast<size_t>(rows));
  if (cudaMemcpyAsync(device_ids, ids, static_cast<uint64_t>(rows) * 4, cudaMemcpyHostToDevice, stream_) !=
      cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "inkling2: the log probabilities failed"};
  }
  kernels::token_logprobs(logits_ + static_cast<int64_t>(first) * V, rows, V, device_ids, alternatives, records,
                          chunk_scratch, stream_);
  if (cudaMemcpyAsync(host.data(), records, host.size() * sizeof(kernels::LogprobRecord), cudaMemcpyDeviceToHost,
                      stream_) != cudaSuccess ||
      core::window_sync::host_sync(stream_) != cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "inkling2: the log probabilities failed"};
  }
  // The number of alternatives is limited to 64, and the unused places are filled with id -1.
  // Asking for 5 gives real pairs at 1 to 5 and fillers at 6 to 64.
  const int32_t n = std::clamp(alternatives, 0, 64);
  for (int32_t i = 0; i < rows; ++i) {
    model::TokenLogprob* row = out + static_cast<size_t>(i) * model::kLogprobPairs;
    row[0] = {ids[i], host[static_cast<size_t>(i)].logprob};
    for (int32_t a = 0; a < 64; ++a) {
      const auto& e = host[static_cast<size_t>(i)].top[a];
      row[1 + a] = a < n ? model::TokenLogprob{e.id, e.logprob} : model::TokenLogprob{-1, 0.0f};
    }
  }
  return {};
}

// Counts every expert not held in RAM as a slot: 64 experts in 40 layers with 560 in RAM give
// 2000. RAM bytes are summed layer by layer because the expert stride may differ between layers.
std::string Session::settings_line() {
  const uint64_t E = static_cast<uint64_t>(geometry_->expert_count), B = static_cast<uint64_t>(geometry_->block_count);
  uint64_t ram_bytes = 0;
  for (const InklingLayer& l : model_.layers) ram_bytes += static_cast<uint64_t>(l.ram_count) * l.expert_stride;
  const uint64_t slots = E * B - static_cast<uint64_t>(model_.ram_expert_count);
  const char* kv = model_.kv_nvfp4 ? " kv=nvfp4 " : model_.kv_int8 ? " kv=int8 " : model_.kv_fp8 ? " kv=fp8 " : " kv=fp16 ";
  model::SpillRecord spill;
  // The spill fields report zero experts and zero bytes against the full total, whatever the RAM
  // figures earlier in the line say.
  spill.experts = 0;
  spill.total = E * B;
  spill.bytes = 0;
  return "expert_slots=" + std::to_string(slots) + " expert_slots_primary=" + std::to_string(slots) +
         " ram_experts_mib=" + std::to_string(ram_bytes >> 20) + kv + model::settings_spill_fields(spill);
}

// Adds the lookups made since lookups_seen_ was taken to the stored totals, without changing
// either. The result holds main-card, second-card and all lookups; loaned experts count as
// main-card ones and are also added to loaned.
std::array<int64_t, 3> Session::lookup_summary(const std::vector<int32_t>& counts, int64_t& loaned) const {
  std::array<int64_t, 3> out = {lookups_card_, lookups_second_, lookups_all_};
  loaned = lookups_loaned_;
  const int32_t E = geometry_->expert_count;
  for (size_t i = 0; i < counts.size(); ++i) {
    const int32_t seen = i < lookups_seen_.size() ? lookups_seen_[i] : 0;
    if (counts[i] == seen) continue;
    // Subtracting as unsigned keeps the difference right when a counter wraps: from 2147483647 to
    // -2147483648 is one lookup.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(counts[i]) - static_cast<uint32_t>(seen));
    out[2] += d;
    // Counters lie layer by layer, so with 64 experts index 130 is expert 2 of layer 2. A home
    // other than 1, 2 or 3 raises only the overall total.
    switch (expert_home(static_cast<int32_t>(i / static_cast<size_t>(E)), static_cast<int32_t>(i % static_cast<size_t>(E)))) {
      case 1: out[0] += d; break;
      case 2: out[0] += d; loaned += d; break;
      case 3: out[1] += d; break;
      default: break;
    }
  }
  return out;
}

// Returns lookups served from a card, then all lookups. Without spilling, or when the counters
// cannot be read, both values are the routed rows, which reads as everything served from a card.
std::array<uint64_t, 4> Session::tier_stats() {
  if (model_.spill_active && lookup_counts_ != nullptr && read_lookup_counters()) {
    int64_t loaned = 0;
    const std::array<int64_t, 3> s = lookup_summary(lookups_, loaned);
    return {static_cast<uint64_t>(s[0] + s[1]), static_cast<uint64_t>(s[2]), 0, 0};
  }
  return {routed_rows_, routed_rows_, 0, 0};
}

// Reports lookups since the previous call for a sample of at most 640 entries. The homes are all
// reported as 0, and entries gives the full number of counters rather than the sample's size.
bool Session::tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
  if (!read_lookup_counters()) return false;
  const size_t n = lookups_.size();
  entries = static_cast<int64_t>(n);
  if (tier_order_.empty() && n > 0) {
    const size_t m = std::min<size_t>(n, 640);
    // Takes the middle of equal parts: 6400 counters give indices 5, 15, 25 and so on, while 640
    // or fewer give every index once.
    for (size_t i = 0; i < m; ++i) tier_order_.push_back((2 * i + 1) * n / (2 * m));
  }
  homes.assign(tier_order_.size(), 0);
  lookups.assign(tier_order_.size(), 0);
  // With no earlier counters of the same size there is nothing to subtract from, so the first call
  // reports zeros and only sets the baseline.
  const bool first = tier_last_.size() != n;
  for (size_t i = 0; i < tier_order_.size(); ++i) {
    const size_t k = tier_order_[i];
    lookups[i] = first ? 0 : static_cast<uint32_t>(static_cast<uint32_t>(lookups_[k]) - static_cast<uint32_t>(tier_last_[k]));
  }
  tier_last_ = lookups_;
  return true;
}

// The share of all experts that are in RAM with no copy, loan or second-card place. Of 2560
// experts, 600 in RAM less 50 copies, 30 loans and 8 on the peer leave 512, or 0.2.
double Session::tier_fill(int64_t positions, int32_t sessions, int32_t slots) {
  (void)positions;
  (void)sessions;
  (void)slots;
  const int64_t all = static_cast<int64_t>(geometry_->expert_count) * geometry_->block_count;
  if (!model_.spill_active || all <= 0) return 0.0;
  int64_t on_peer = 0;
  for (int32_t c : model_.peer_count) on_peer += c;
  const double f = static_cast<double>(model_.ram_expert_count - static_cast<int64_t>(model_.copy_list.size()) -
                                       static_cast<int64_t>(model_.loans.size()) - on_peer) /
                   static_cast<double>(all);
  return std::clamp(f, 0.0, 1.0);
}

// Turns a wanted number of positions into the figure copy_shortfall gives for it. Positions are
// rounded up to the growth quantum and capped at the context limit: 5000 at a quantum of 4096
// become 8192. Cache that is already backed needs no further bytes, but the memory to be kept free
// still counts.
int64_t Session::try_back(int64_t positions) {
  if (model_.request.kv_pool == 0) return 0;
  const int64_t q = growth_quantum();
  const int64_t t = std::min((positions + q - 1) / q * q, model_.context_limit);
  const uint64_t need = backed_ < t ? kv_need_bytes(t) : 0;
  // A configured reserve takes precedence over the automatic one, and the larger of it and
  // vram_keep is added rather than their sum.
  const uint64_t reserve = model_.vram_reserve > 0 ? model_.vram_reserve : model_.vram_reserve_auto;
  return static_cast<int64_t>(model_.copy_shortfall(need + std::max(model_.vram_keep, reserve)));
}

// Gives one entry per card, with each layer counted on the card it runs on. Experts held in RAM
// are left out, so the slots and bytes cover only what the layer keeps outside RAM.
std::vector<model::CardUsage> Session::tier_lists() {
  std::vector<model::CardUsage> out;
  const int cards = model_.split_layer > 0 ? 2 : 1;
  const int64_t E = geometry_->expert_count;
  for (int card = 0; card < cards; ++card) {
    model::CardUsage u;
    u.device = model_.device_of(card == 1);
    for (int32_t l = 0; l < static_cast<int32_t>(model_.layers.size()); ++l) {
      if ((model_.on_second_card(l) ? 1 : 0) != card) continue;
      const InklingLayer& layer = model_.layers[static_cast<size_t>(l)];
      const int64_t held = E - layer.ram_count;
      u.expert_slots += held;
      u.expert_bytes += static_cast<uint64_t>(held) * layer.expert_stride;
    }
    out.push_back(u);
  }
  return out;
}

}  // namespace trevik::models::inkling2
