// A slot's cells and running state: zeroing it for a new conversation, the running-state
// regions a checkpoint copies with their header, the restore, the cells a parked conversation
// takes to host memory and brings back, and the slot's last two tokens.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/checkpoint_transfer.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/state/qsa_snapshot.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp::serve {

namespace {

std::string cuda_text(cudaError_t e) { return cudaGetErrorString(e); }

// The attention layers' pools a state holds for the layers it runs: a stage of a layer split
// without an attention layer still carves one pool, which no window reads.
int64_t pools_held(const StateGeometry& g, const NativeState& s) {
  const int64_t i = g.attn_interval < 1 ? 1 : g.attn_interval;
  return std::clamp<int64_t>(s.layer_end / i - s.layer_begin / i, 0, s.qsa_count);
}

// The state's running-state regions in order: the running residual, the GDN states, then per
// attention layer its pooled word, sum and carry, then the PLE running state.
bool state_regions(const StateGeometry& g, const NativeState& s, std::vector<core::StateSegment>& out,
                   std::string& error) {
  StateSizes sizes;
  if (!g.check_carve(s, sizes, error)) return false;
  out.clear();
  if (s.residual != nullptr)
    out.push_back({s.residual, static_cast<uint64_t>(g.hidden) * 4 * static_cast<uint64_t>(g.hc_count)});
  if (s.gdn_states != nullptr && sizes.gdn_all > 0) out.push_back({s.gdn_states, sizes.gdn_all});
  for (int64_t i = 0, n = pools_held(g, s); i < n; ++i) {
    const size_t at = static_cast<size_t>(s.qsa_first + i);
    if (at >= s.qsa_layers.size()) {
      error = "running state: attention layer " + std::to_string(at) + " is not carved";
      return false;
    }
    const QsaLayerState& l = s.qsa_layers[at];
    if (l.pool_word != nullptr && sizes.pool_word > 0) out.push_back({l.pool_word, sizes.pool_word});
    if (l.pool_sum != nullptr && sizes.pool_sum > 0) out.push_back({l.pool_sum, sizes.pool_sum});
    if (l.pool_carry != nullptr && sizes.pool_carry > 0) out.push_back({l.pool_carry, sizes.pool_carry});
  }
  if (s.ple_state != nullptr && sizes.ple_state > 0) out.push_back({s.ple_state, sizes.ple_state});
  return true;
}

void put32(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
int32_t get32(const uint8_t* b, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, b + at, 4);
  return v;
}

}  // namespace

StateGeometry running_state_shape(const StateGeometry& g) {
  StateGeometry out = g;
  out.experts = std::max<int64_t>(out.experts, 1);
  out.expert_ffn = std::max<int64_t>(out.expert_ffn, 1);
  return out;
}

uint64_t running_state_bytes(const StateGeometry& g, const std::vector<const NativeState*>& states) {
  uint64_t sum = kStateHeaderBytes;
  std::string error;
  for (const NativeState* s : states) {
    std::vector<core::StateSegment> regions;
    if (s == nullptr || !state_regions(g, *s, regions, error)) return 0;
    for (const core::StateSegment& r : regions) sum += r.bytes;
  }
  return sum;
}

std::vector<uint8_t> state_header(int32_t before_last, int32_t last) {
  std::vector<uint8_t> h(kStateHeaderBytes, 0);
  put32(h, 0, before_last);
  put32(h, 4, last);
  return h;
}

bool read_state_header(const std::vector<uint8_t>& bytes, StateHeader& out, std::string& error) {
  if (bytes.size() < kStateHeaderBytes) {
    error = "running state: a header of " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  out.before_last = get32(bytes.data(), 0);
  out.last = get32(bytes.data(), 4);
  out.spans = std::clamp(get32(bytes.data(), 8), 0, 256);
  return true;
}

NativeState* QfnEngine::slot_state(int32_t slot) {
  if (!slots_on()) return slot == 0 ? refs.main_state : nullptr;
  if (slot < 0 || slot >= static_cast<int32_t>(refs.slot_states.size())) return nullptr;
  return refs.slot_states[static_cast<size_t>(slot)];
}

NativeState* QfnEngine::slot_state(int32_t slot, int32_t stage) {
  if (stage == 0) return slot_state(slot);
  if (stage < 0 || stage >= stage_count || static_cast<size_t>(stage) > refs.split_stages.size()) return nullptr;
  if (!slots_on()) return slot == 0 ? refs.split_stages[static_cast<size_t>(stage - 1)].state : nullptr;
  if (static_cast<size_t>(stage) >= refs.slot_groups.size()) return nullptr;
  const std::vector<NativeState*>& group = refs.slot_groups[static_cast<size_t>(stage)];
  if (slot < 0 || slot >= static_cast<int32_t>(group.size())) return nullptr;
  return group[static_cast<size_t>(slot)];
}

int32_t QfnEngine::stage_device(int32_t stage) { return stage == 0 ? main_device : stage_engine(stage).device; }

cudaStream_t QfnEngine::stage_stream(int32_t stage) { return stage_engine(stage).stream; }

bool QfnEngine::stage_states(int32_t slot, std::vector<NativeState*>& out, std::string& error) {
  out.clear();
  for (int32_t i = 0; i < stage_count; ++i) {
    NativeState* s = slot_state(slot, i);
    if (s == nullptr) {
      error = "qwen4exp: no slot " + std::to_string(slot) + (i == 0 ? "" : " on stage " + std::to_string(i + 1));
      return false;
    }
    out.push_back(s);
  }
  return true;
}

bool QfnEngine::sync_stages(const std::string& what, std::string& error) {
  for (int32_t i = 0; i < stage_count; ++i) {
    core::DeviceScope scope(stage_device(i));
    const cudaError_t r = cudaDeviceSynchronize();
    if (r != cudaSuccess) {
      error = what + ": " + cuda_text(r);
      return false;
    }
  }
  return true;
}

bool QfnEngine::zero_slot(int32_t slot, std::string& error) {
  std::vector<NativeState*> states;
  if (!stage_states(slot, states, error)) return false;
  if (!commit_windows(error)) return false;
  // A new conversation holds no pictures: the slot's row block is given up.
  if (image_input() && !set_image_rows(slot, {}, false, error)) return false;
  // On every stage's card: the main state (and without slots each stage's session) is reset
  // whole; a slot's own state keeps the running residual it shares with its card's session.
  for (int32_t i = 0; i < stage_count; ++i) {
    NativeState* s = states[static_cast<size_t>(i)];
    core::DeviceScope scope(stage_device(i));
    cudaStream_t stream = stage_stream(i);
    if (s == refs.main_state || !slots_on())
      s->reset(geometry, nullptr, stream);
    else
      s->reset_keep(geometry, stream);
    s->invalidate();
    const cudaError_t r = cudaStreamSynchronize(stream);
    if (r != cudaSuccess) {
      error = "zeroing slot " + std::to_string(slot) + "'s state: " + cuda_text(r);
      return false;
    }
  }
  // A solo copy bound to the slot starts the conversation with it.
  if (solo_state != nullptr && solo_state != refs.main_state && solo_slot == slot) solo_state->invalidate();
  return true;
}

int64_t QfnEngine::state_bytes(int32_t slot) {
  std::vector<NativeState*> states;
  std::string error;
  if (!stage_states(slot, states, error)) return 0;
  return static_cast<int64_t>(running_state_bytes(state_shape, {states.begin(), states.end()}));
}

bool QfnEngine::checkpoint(int32_t slot, int64_t position, bool full, core::RunningStateRegions& out,
                           std::string& error) {
  std::vector<NativeState*> states;
  if (!stage_states(slot, states, error)) return false;
  NativeState* s = states.front();
  // A solo copy bound to the slot hands its marks back before the slot's state is read.
  if (!unbind_solo(error)) return false;
  if (full && (!commit_windows(error) || !sync_stages("running state", error))) return false;
  out.leading = full ? state_header(s->token_hist[0], s->token_hist[1]) : std::vector<uint8_t>(kStateHeaderBytes, 0);
  if (full) {
    // The pictures that begin before the position, in order.
    const std::vector<ImageSpan> spans = spans_before(slot, position);
    put32(out.leading, 8, static_cast<int32_t>(spans.size()));
    for (size_t i = 0; i < spans.size(); ++i) {
      const size_t at = 12 + i * 16;
      put32(out.leading, at, spans[i].first);
      put32(out.leading, at + 4, spans[i].tokens);
      put32(out.leading, at + 8, spans[i].columns);
      put32(out.leading, at + 12, spans[i].rows);
    }
  }
  out.main_stream = nullptr;
  out.second = {};
  out.further.clear();
  if (!state_regions(state_shape, *s, out.main, error)) return false;
  // Each later stage's regions on its own card and stream: the second stage's, then the others'.
  for (int32_t i = 1; i < stage_count; ++i) {
    core::StateGroup group;
    if (!state_regions(state_shape, *states[static_cast<size_t>(i)], group.segments, error)) return false;
    group.stream = stage_stream(i);
    group.device = static_cast<uint32_t>(stage_device(i));
    if (i == 1)
      out.second = std::move(group);
    else
      out.further.push_back(std::move(group));
  }
  return true;
}

bool QfnEngine::restore_state(int32_t slot, int64_t position, const std::vector<uint8_t>& header,
                              std::string& error) {
  // The slot must have its state on every stage; the marks live on the first.
  std::vector<NativeState*> states;
  if (!stage_states(slot, states, error)) return false;
  NativeState* s = states.front();
  StateHeader h;
  if (!read_state_header(header, h, error)) return false;
  // The header's pictures are checked before anything changes: a span table that is out of
  // order, overlaps or leaves the image position table is refused whole.
  std::vector<ImageSpan> spans;
  bool own_rows = false;
  if (image_input()) {
    for (int32_t i = 0; i < h.spans; ++i) {
      const size_t at = 12 + static_cast<size_t>(i) * 16;
      spans.push_back({get32(header.data(), at), get32(header.data(), at + 4), get32(header.data(), at + 8),
                       get32(header.data(), at + 12)});
      own_rows = own_rows || position < static_cast<int64_t>(spans.back().first) + spans.back().tokens;
    }
    if (const std::string why = image_spans_error(spans, image_entries()); !why.empty()) {
      error = why;
      return false;
    }
  }
  if (!unbind_solo(error) || !commit_windows(error)) return false;
  if (image_input() && !set_image_rows(slot, spans, own_rows, error)) return false;
  s->token_hist = {h.before_last, h.last};
  return sync_stages("running state", error);
}

int64_t QfnEngine::cells_bytes(int32_t slot, int64_t cells) {
  std::vector<NativeState*> states;
  std::string error;
  if (cells < 0 || !stage_states(slot, states, error)) return 0;
  uint64_t sum = 0;
  for (const NativeState* s : states)
    for (int64_t i = 0, n = pools_held(state_shape, *s); i < n; ++i) {
      const size_t at = static_cast<size_t>(s->qsa_first + i);
      if (at >= s->qsa_layers.size()) return 0;
      sum += QsaLayerState::snapshot_bytes(s->qsa_layers[at], state_shape, cells, true);
    }
  return static_cast<int64_t>(sum);
}

namespace {

// The cells a parked conversation takes or brings back must fit every stage's state.
bool cells_fit(const std::vector<NativeState*>& states, int64_t cells, std::string& error) {
  for (const NativeState* s : states)
    if (cells < 0 || cells > s->cells) {
      error = "qwen4exp: " + std::to_string(cells) + " cells of a slot of " + std::to_string(s->cells);
      return false;
    }
  return true;
}

int64_t pools_of(const StateGeometry& g, const std::vector<NativeState*>& states) {
  int64_t n = 0;
  for (const NativeState* s : states) n += pools_held(g, *s);
  return n;
}

}  // namespace

bool QfnEngine::read_cells(int32_t slot, std::vector<core::KvCells>& out, int64_t cells, std::string& error) {
  std::vector<NativeState*> states;
  if (!stage_states(slot, states, error) || !cells_fit(states, cells, error)) return false;
  if (!unbind_solo(error) || !commit_windows(error) || !sync_stages("saving cells", error)) return false;
  out.clear();
  // Stage by stage, each on its card: its attention layers' pools in order.
  for (int32_t k = 0; k < stage_count; ++k) {
    const NativeState* s = states[static_cast<size_t>(k)];
    core::DeviceScope scope(stage_device(k));
    for (int64_t i = 0, n = pools_held(state_shape, *s); i < n; ++i) {
      const size_t at = static_cast<size_t>(s->qsa_first + i);
      if (at >= s->qsa_layers.size()) {
        error = "saving cells: attention layer " + std::to_string(at) + " is not carved";
        return false;
      }
      out.emplace_back();
      if (!QsaLayerState::save_snapshot(out.back(), s->qsa_layers[at], state_shape, cells, true, error)) return false;
    }
  }
  return true;
}

bool QfnEngine::write_cells(int32_t slot, const std::vector<core::KvCells>& in, int64_t cells, std::string& error) {
  std::vector<NativeState*> states;
  if (!stage_states(slot, states, error)) return false;
  if (static_cast<int64_t>(in.size()) != pools_of(state_shape, states)) {
    error = "cells of another layout";
    return false;
  }
  if (!cells_fit(states, cells, error)) return false;
  if (!unbind_solo(error) || !commit_windows(error) || !sync_stages("restoring cells", error)) return false;
  size_t next = 0;
  for (int32_t k = 0; k < stage_count; ++k) {
    NativeState* s = states[static_cast<size_t>(k)];
    core::DeviceScope scope(stage_device(k));
    for (int64_t i = 0, n = pools_held(state_shape, *s); i < n; ++i) {
      const size_t at = static_cast<size_t>(s->qsa_first + i);
      if (at >= s->qsa_layers.size()) {
        error = "restoring cells: attention layer " + std::to_string(at) + " is not carved";
        return false;
      }
      if (!QsaLayerState::load_snapshot(in[next++], s->qsa_layers[at], state_shape, cells, true, error)) return false;
    }
  }
  return sync_stages("restoring cells", error);
}

void QfnEngine::set_history(int32_t slot, const int32_t* tokens, int64_t n) {
  NativeState* s = slot_state(slot);
  if (s == nullptr) return;
  std::string ignored;
  if (unbind_solo(ignored)) commit_windows(ignored);
  s->token_hist[0] = n >= 2 && tokens != nullptr ? tokens[n - 2] : -1;
  s->token_hist[1] = n >= 1 && tokens != nullptr ? tokens[n - 1] : -1;
}

}  // namespace trevik::models::qwen4exp::serve
