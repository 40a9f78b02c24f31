// The session's side of DFly2 drafting: the drafter set-up with the expert tiers, the tap of each
// window's final rows and indexer selections, and the draft operations.

#include <cuda_runtime.h>

#include <algorithm>
#include <string>

#include "model/session_args.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::hy4flash {
namespace {

constexpr const char* kDraftTag = "trevik hy4flash";

}  // namespace

// Builds the runner and tap for the current part. The embed callback holds only the model pointer,
// while notify holds this session, so the session must stay at its address as long as a draft can
// report tokens. On failure notify is left alone and drafter_init calls drop_drafter_tap to clear
// what was built.
bool Session::make_drafter_tap(std::string& error) {
  const Hy4Model* m = &model;
  DflyRunner::Embed embed = [m](int32_t token, float* row) { return m->embedding_row(token, row); };
  if (!make_dfly_tap(dfly, model.dfly.get(), hp.indexer_kpool + hp.indexer_top_k, model.max_context_,
                     std::move(embed), model.diag_dir, model.kv_fp8, error))
    return false;
  // Each drafted token starts its Engram rows, so the verify window finds them gathered.
  dfly.notify = [this](int k, int32_t token) { note_drafted(k, token); };
  return true;
}

// A slot_base of -1 makes tap_rows and tap_selections return early, so windows run on without a
// drafter after this.
void Session::drop_drafter_tap() {
  dfly.runner.reset();
  dfly.tap.reset();
  dfly.begun = 0;
  dfly.slot_base = -1;
}

// Attaches the expert tier of each part, then tries up to three times to build the drafter's tap
// on its own part: as memory stands, after the tier dropped its side slots, and after it lent all
// its slots. Once drafter_ready is set, later calls return at once.
bool Session::drafter_init(std::string& error) {
  if (drafter_ready) return true;
  const int entry = cur_part;
  PartRestore restore(*this, entry);
  // The KV positions are backed by the caller's own request (a window, a chunk, cells), which
  // charges the drafter's state to the head part's pool at the first backing: a backing of one
  // position here would report a short pool for 1 position instead of the request's.
  for (int part = 0; part < (split ? 2 : 1); ++part) {
    use_part(part);
    if (!attach_tier(error)) return false;
  }
  // Without a drafter the session still counts as ready; dfly.tap stays null, which turns the tap
  // calls into no-ops.
  if (!model.dfly || model.draft_length <= 0) {
    drafter_ready = true;
    return true;
  }
  use_part(drafter_part());
  core::ExpertTier* tier = live.tier.get();
  bool lent = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string text;
    if (make_drafter_tap(text)) {
      // Lent slots are asked back once the tap has its memory. If that fails, the drafter is kept
      // and only a warning is logged.
      if (lent) {
        std::string back;
        if (!tier->take_back(back, false))
          platform::log_warning(kDraftTag, "a slot's drafter took expert slots: %s", back.c_str());
      }
      drafter_ready = true;
      return true;
    }
    drop_drafter_tap();
    // Without a tier there is nothing to free, and after the third attempt nothing is left to try,
    // so the last text is returned and lent slots go back first.
    if (tier == nullptr || attempt == 2) {
      if (lent) {
        std::string ignored;
        tier->take_back(ignored, false);
      }
      error = text.empty() ? "out of device memory for the drafter" : text;
      return false;
    }
    // Work queued on the stream is waited for before the tier gives up slots. A failed wait has
    // its error cleared, so it is not taken for the next attempt's.
    if (core::window_sync::host_sync(live.stream) != cudaSuccess) cudaGetLastError();
    if (attempt == 0) {
      tier->drop_side_slots();
    } else {
      tier->lend_all_slots();
      lent = true;
    }
  }
  return false;
}

// `rows` starts at window row `first`, not at row 0. With slot_base 100, first 4 and count 2, the
// rows at 0 and W go to slots 104 and 105.
void Session::tap_rows(int first, int count, const float* rows, cudaStream_t stream) {
  if (!dfly.tap || dfly.slot_base < 0) return;
  const int64_t W = dfly.tap->width;
  for (int i = 0; i < count; ++i) dfly.tap->put(dfly.slot_base + first + i, rows + i * W, stream);
}

// `block` is read as arrays of `stride` entries: the second holds each row's cell count, the third
// a flag for rows that attended to everything. Such a row is captured with null cells and a count
// of -1.
void Session::tap_selections(int layer, int n, const int32_t* block, int32_t stride, const int32_t* cells,
                             cudaStream_t stream) {
  const int32_t* count = block + stride;
  const int32_t* dense = block + 2 * static_cast<int64_t>(stride);
  const auto tap = [&](DflyHook& h, int first, int rows) {
    if (!h.tap || h.slot_base < 0) return;
    // Window rows map to the owner's slots from its own slot_base: a batch member with first_row
    // 3, rows 2 and slot_base 40 fills slots 40 and 41. Rows at or past n are left out.
    for (int r = first; r < first + rows && r < n; ++r) {
      const bool whole = dense[r] > 0;
      h.tap->capture(layer, h.slot_base + (r - first),
                     whole ? nullptr : cells + static_cast<int64_t>(r) * indexed_positions, whole ? -1 : count[r],
                     stream);
    }
  };
  if (batch_members.empty()) {
    tap(dfly, 0, n);
    return;
  }
  for (const BatchMember& m : batch_members) tap(m.session->dfly, m.first_row, m.rows);
}

// Lengths of 1 or less, zero and negatives included, mean no drafting; 2 and more mean drafting.
bool Session::drafting() { return std::clamp(model.draft_length, 1, 8) > 1; }

// After a picture, text positions go on from one past the largest value of the last triple the
// session holds before `position`, one a position past it.
int64_t Session::draft_rope_position(int64_t position) const {
  if (!has_picture) return position;
  // With 10 triples held, position 12 and a last triple of (5, 7, 6), c is 10 and the result is 2
  // + 1 + 7 = 10. With no triples the position itself comes back.
  const int64_t c = std::min<int64_t>(static_cast<int64_t>(rope.rows.size()), position);
  int64_t at = position - c;
  if (c > 0) {
    const auto& t = rope.rows[static_cast<size_t>(c - 1)];
    at += 1 + std::max({t[0], t[1], t[2]});
  }
  return at;
}

model::Result Session::draft(const model::DraftRequest& request) {
  core::DeviceScope scope(model.main_card);
  PartRestore restore(*this, 0);
  use_part(drafter_part());
  std::vector<const void*> kv(kv_rows.begin(), kv_rows.end());
  const model::Result r = dfly.draft(request.last_token, request.position, request.most, kv, live.stream,
                                     draft_rope_position(request.position));
  // Starting the anchor waits for and clears the previous draft's gathered rows, so what
  // note_drafted adds from here on belongs to this draft.
  if (r.code == 0) start_engram_anchor(request.position, request.last_token);
  return r;
}

// Starts gathering the rows of one position for every Engram layer in a single request. It is only
// a head start: when it returns without an entry, start_engram_window finds no match and fetches
// the row itself.
void Session::prefetch_engram_position(int64_t position, int32_t token, int32_t prev1, int32_t prev2) {
  if (!hp.has_engram || hp.engram_layers.empty() || model.engram == nullptr) return;
  if (engram_positions.size() >= kEngramPositions) return;
  const int layers = static_cast<int>(hp.engram_layers.size());
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  if (w <= 0) return;
  EngramPosition entry;
  entry.position = position;
  entry.token = token;
  entry.prev1 = prev1;
  entry.prev2 = prev2;
  std::vector<uint32_t> ids(static_cast<size_t>(layers) * static_cast<size_t>(w));
  std::vector<int> row_ids(static_cast<size_t>(w));
  for (int e = 0; e < layers; ++e) {
    float mult = 0.0f;
    engram_ids(hp, e, token, prev1, prev2, position, false, row_ids.data(), &mult);
    // Only the first layer's multiplier is kept; issue_engram_layer applies it in each layer to a
    // row served from this entry.
    if (e == 0) entry.multiplier = mult;
    for (int k = 0; k < w; ++k)
      ids[static_cast<size_t>(e) * w + k] = static_cast<uint32_t>(row_ids[static_cast<size_t>(k)]);
  }
  entry.rows.resize(ids.size() * hp.engram_row_bytes);
  entry.ticket = model.engram->gather(ids.data(), ids.size(), entry.rows.data());
  // Reserving the full limit once keeps push_back from relocating entries later. The gather's
  // target is the heap buffer of entry.rows, which keeps its address when the vector is moved.
  if (engram_positions.capacity() < kEngramPositions) engram_positions.reserve(kEngramPositions);
  engram_positions.push_back(std::move(entry));
}

// Needs history to reach up to `position`, else no anchor is set and note_drafted ignores the
// draft. For position 5 the preceding tokens are history[4] and history[3]; before the start they
// are -1.
void Session::start_engram_anchor(int64_t position, int32_t anchor) {
  wait_engram_rows();
  if (position < 0 || static_cast<int64_t>(history.size()) < position) return;
  const auto at = [&](int64_t j) { return j >= 0 ? history[static_cast<size_t>(j)] : -1; };
  engram_anchor = position;
  draft_tokens[0] = anchor;
  prefetch_engram_position(position, anchor, at(position - 1), at(position - 2));
}

// Tokens must come in order of k, since each reads the ones before it. For k = 3 the preceding
// tokens are draft_tokens[2] and [1]; for k = 1 they are the anchor and the history token just
// before it.
void Session::note_drafted(int k, int32_t token) {
  if (engram_anchor < 0 || k < 1 || k > 7) return;
  draft_tokens[k] = token;
  int32_t prev2 = -1;
  if (k >= 2)
    prev2 = draft_tokens[k - 2];
  else if (engram_anchor >= 1 && static_cast<int64_t>(history.size()) >= engram_anchor)
    prev2 = history[static_cast<size_t>(engram_anchor - 1)];
  prefetch_engram_position(engram_anchor + k, token, draft_tokens[k - 1], prev2);
}

// Each gather is waited for before its entry is destroyed, because it writes into that entry's
// rows.
void Session::wait_engram_rows() {
  for (EngramPosition& entry : engram_positions) {
    if (entry.done || model.engram == nullptr) continue;
    std::string ignored;  // an entry's failure shows in the window that gathers its rows anew
    model.engram->wait(entry.ticket, ignored);
    entry.done = true;
  }
  engram_positions.clear();
  engram_anchor = -1;
}

// Splits the window's rows into those a drafted entry already covers and those to fetch.
// engram_row_entry holds indexes into engram_positions, so that list must not be cleared while the
// window still uses them.
void Session::start_engram_window(int64_t pos, int n) {
  drop_engram_pending();
  if (!hp.has_engram || hp.engram_layers.empty() || model.engram == nullptr || n <= 0) return;
  const auto at = [&](int64_t j) -> int32_t {
    return j >= 0 && j < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(j)] : -1;
  };
  engram_row_entry.assign(static_cast<size_t>(n), -1);
  engram_fetch_rows.clear();
  for (int i = 0; i < n; ++i) {
    const int64_t P = pos + i;
    const int32_t token = at(P), prev1 = P >= 1 ? at(P - 1) : -1, prev2 = P >= 2 ? at(P - 2) : -1;
    int32_t served = -1;
    for (size_t k = 0; k < engram_positions.size() && served < 0; ++k) {
      // The ids depend on the token and the two before it, so all must match. A position drafted
      // after a token that history does not hold is therefore fetched anew.
      const EngramPosition& entry = engram_positions[k];
      if (entry.position == P && entry.token == token && entry.prev1 == prev1 && entry.prev2 == prev2)
        served = static_cast<int32_t>(k);
    }
    engram_row_entry[static_cast<size_t>(i)] = served;
    if (served < 0) engram_fetch_rows.push_back(i);
  }
  engram_window_pos = pos;
  engram_window_rows = n;
  engram_pending.assign(hp.engram_layers.size(), EngramFetch{});
  // Up to 8 rows, all layers are requested at once; a longer window starts only layer 0, and the
  // others stay unissued until issue_engram_layer is called for them.
  if (n <= 8) {
    for (size_t j = 0; j < engram_pending.size(); ++j) issue_engram_layer(static_cast<int>(j));
    return;
  }
  // The read-ahead holds rows for the whole chunk, numbered from 0, so it fits only a window with
  // the same start and length in which no row is served by a drafted entry.
  if (engram_next.issued && next_position == pos && next_rows == n &&
      engram_fetch_rows.size() == static_cast<size_t>(n)) {
    engram_pending[0] = std::move(engram_next);
    engram_next = EngramFetch{};
    next_position = 0;
    next_rows = 0;
    return;
  }
  drop_engram_next();
  issue_engram_layer(0);
}

// Gathers layer 0 for the coming chunk. Preceding tokens come from the chunk itself where it has
// them, else from history: for a chunk at 100, its second token follows next_chunk_tokens[0] and
// history[99].
void Session::read_ahead_engram() {
  if (!hp.has_engram || hp.engram_layers.empty() || model.engram == nullptr || next_chunk_rows <= 0 ||
      next_chunk_tokens == nullptr)
    return;
  drop_engram_next();
  const size_t c = static_cast<size_t>(next_chunk_rows);
  const int64_t s = next_chunk_pos;
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  EngramFetch& f = engram_next;
  f.multipliers.assign(c, 1.0f);
  f.row_index.assign(c, 0);
  const auto at = [&](int64_t p) -> int64_t {
    return p >= 0 && p < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(p)] : -1;
  };
  std::vector<uint32_t> ids(c * static_cast<size_t>(w));
  std::vector<int> row_ids(static_cast<size_t>(w));
  for (size_t j = 0; j < c; ++j) {
    const int64_t P = s + static_cast<int64_t>(j);
    const int64_t prev1 = j >= 1 ? next_chunk_tokens[j - 1] : P >= 1 ? at(P - 1) : -1;
    const int64_t prev2 = j >= 2 ? next_chunk_tokens[j - 2] : P >= 2 ? at(P - 2) : -1;
    engram_ids(hp, 0, next_chunk_tokens[j], prev1, prev2, P, false, row_ids.data(), &f.multipliers[j]);
    for (int k = 0; k < w; ++k) ids[j * static_cast<size_t>(w) + static_cast<size_t>(k)] = static_cast<uint32_t>(row_ids[static_cast<size_t>(k)]);
    f.row_index[j] = static_cast<int32_t>(j);
  }
  f.rows.resize(c * static_cast<size_t>(w) * hp.engram_row_bytes);
  f.ticket = model.engram->gather(ids.data(), ids.size(), f.rows.data());
  f.issued = true;
  next_position = s;
  next_rows = next_chunk_rows;
}

// The wait comes first because the reset frees the buffer the gather writes into.
void Session::drop_engram_next() {
  if (engram_next.issued && !engram_next.landed && model.engram != nullptr) {
    std::string ignored;  // nothing read these rows
    model.engram->wait(engram_next.ticket, ignored);
  }
  engram_next = EngramFetch{};
  next_position = 0;
  next_rows = 0;
}

// Fills one layer's multipliers and row_index, then requests the missing rows. With 4 rows of
// which 0 and 1 are served, row_index becomes -1, -1, 0, 1: -1 points to the drafted entry, other
// values to a row in f.rows.
void Session::issue_engram_layer(int j) {
  if (j < 0 || static_cast<size_t>(j) >= engram_pending.size()) return;
  EngramFetch& f = engram_pending[static_cast<size_t>(j)];
  if (f.issued) return;
  const size_t n = static_cast<size_t>(engram_window_rows);
  f.multipliers.assign(n, 1.0f);
  f.row_index.assign(n, -1);
  for (size_t i = 0; i < n; ++i)
    if (engram_row_entry[i] >= 0) f.multipliers[i] = engram_positions[static_cast<size_t>(engram_row_entry[i])].multiplier;
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  const auto at = [&](int64_t p) -> int64_t {
    return p >= 0 && p < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(p)] : -1;
  };
  std::vector<uint32_t> ids(engram_fetch_rows.size() * static_cast<size_t>(w));
  std::vector<int> row_ids(static_cast<size_t>(w));
  for (size_t k = 0; k < engram_fetch_rows.size(); ++k) {
    const int32_t i = engram_fetch_rows[k];
    const int64_t P = engram_window_pos + i;
    engram_ids(hp, j, at(P), P >= 1 ? at(P - 1) : -1, P >= 2 ? at(P - 2) : -1, P, false, row_ids.data(),
               &f.multipliers[static_cast<size_t>(i)]);
    for (int c = 0; c < w; ++c) ids[k * static_cast<size_t>(w) + static_cast<size_t>(c)] = static_cast<uint32_t>(row_ids[static_cast<size_t>(c)]);
    f.row_index[static_cast<size_t>(i)] = static_cast<int32_t>(k);
  }
  // With each row served there is nothing to gather; the fetch stays unissued, but its multipliers
  // and row_index are valid.
  if (engram_fetch_rows.empty()) return;
  f.rows.resize(engram_fetch_rows.size() * static_cast<size_t>(w) * hp.engram_row_bytes);
  f.ticket = model.engram->gather(ids.data(), ids.size(), f.rows.data());
  f.issued = true;
}

// Leaves engram_positions alone, so start_engram_window can call this first and still match the
// drafted rows.
void Session::drop_engram_pending() {
  for (EngramFetch& f : engram_pending) {
    if (!f.issued || f.landed || model.engram == nullptr) continue;
    std::string ignored;  // nothing read these rows
    model.engram->wait(f.ticket, ignored);
    f.landed = true;
  }
  engram_pending.clear();
  engram_row_entry.clear();
  engram_fetch_rows.clear();
  engram_window_rows = 0;
}

// Waits for an entry on its first lookup and remembers the outcome, so a failed gather gives null
// each time. The pointer holds until engram_positions is cleared.
const EngramPosition* Session::engram_entry(int64_t position, int64_t token, int64_t prev1, int64_t prev2) {
  for (EngramPosition& entry : engram_positions) {
    if (entry.position != position || entry.token != token || entry.prev1 != prev1 || entry.prev2 != prev2)
      continue;
    if (!entry.done) {
      std::string text;
      entry.failed = model.engram == nullptr || !model.engram->wait(entry.ticket, text);
      entry.done = true;
    }
    return entry.failed ? nullptr : &entry;
  }
  return nullptr;
}

model::Result Session::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  core::DeviceScope scope(model.main_card);
  PartRestore restore(*this, 0);
  use_part(drafter_part());
  int n = 0;
  const model::Result r = dfly.draft_end(ids, probs, capacity, n, live.stream, {});
  // The count is written on failure too, and may be null.
  if (count != nullptr) *count = n;
  return r;
}

}  // namespace trevik::models::hy4flash
