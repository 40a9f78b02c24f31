// What the served split-read tests on two emulated cards share: the fixture (two 8 GB cards,
// split chunks of 2 tokens allowed), a cache slot's bytes read and written, and a read from
// position 0 through one slot with what it left in the session.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test::split_serve_read {

class SplitServeRead : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    hostcuda::configure_cards("5090:8g,5090:8g");
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
    // Splits of a few tokens: chunks of 2 pass the minimum and the floor.
    models::qwen4exp::set_split_chunk_limits_for_test(2, 2);
  }
  void TearDown() override {
    models::qwen4exp::set_split_chunk_limits_for_test(0, 0);
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    StageTest::TearDown();
  }
  TempTree tree_;
};

// The bytes of a cache slot (on the current card or any, the copy finds it).
inline std::vector<uint8_t> slot_bytes(const core::ExpertCache& cache, int32_t slot) {
  const uint64_t from = cache.slot_offsets.empty() ? static_cast<uint64_t>(slot * cache.slot_bytes)
                                                   : cache.slot_offsets[static_cast<size_t>(slot)];
  const uint64_t to = cache.slot_offsets.empty() ? from + static_cast<uint64_t>(cache.slot_bytes)
                                                 : cache.slot_offsets[static_cast<size_t>(slot) + 1];
  std::vector<uint8_t> held(static_cast<size_t>(to - from));
  if (cudaMemcpy(held.data(), cache.slot_ptr(slot), held.size(), cudaMemcpyDeviceToHost) != cudaSuccess)
    held.clear();
  return held;
}

inline bool put_slot(const core::ExpertCache& cache, int32_t slot, const std::vector<uint8_t>& bytes) {
  return cudaMemcpy(cache.slot_ptr(slot), bytes.data(), bytes.size(), cudaMemcpyHostToDevice) == cudaSuccess;
}

// What a read from position 0 left: the first attention layer's K and V planes, the GDN states
// and the pick of a window of the prompt's last token.
struct Left {
  std::vector<uint8_t> k, v, gdn;
  int32_t pick = -1;
  int64_t split_reads = -1;
};

// Reads positions [start, start + count) of the prompt's first size - 1 tokens (their last
// one, the prompt's last token, is read by the window).
inline bool read_part(models::qwen4exp::serve::QfnSession& s, const std::vector<int32_t>& prompt, int32_t start,
                      int32_t count) {
  const int32_t n = static_cast<int32_t>(prompt.size()) - 1;
  model::PrefillRequest read;
  read.ids = prompt.data() + start;
  read.count = count;
  read.start = start;
  read.remaining = n + 1 - start;
  read.last_row = n - start;
  read.more = true;
  const model::Result ran = s.prefill_chunk(read);
  if (!ran.ok()) ADD_FAILURE() << ran.message;
  return ran.ok();
}

// After the prompt but its last token is read: a window of that token, its row kept, and what
// the read left (`split_reads`: the engine's split reads since `reads_before`).
inline bool window_and_keep(models::qwen4exp::serve::QfnSession& s, const std::vector<int32_t>& prompt,
                            int64_t reads_before, Left& out) {
  namespace q = models::qwen4exp;
  q::serve::QfnEngine& e = *s.engine;
  const int32_t n = static_cast<int32_t>(prompt.size()) - 1;
  model::DecodeRequest w;
  w.tokens = prompt.data() + n;
  w.count = 1;
  w.position = n;
  w.picks = &out.pick;
  model::Result ran = s.decode_window(w);
  model::ModelSession* self = &s;
  const int32_t one = 1;
  if (ran.ok()) ran = s.keep_rows(&self, &one, 1);
  if (!ran.ok()) {
    ADD_FAILURE() << ran.message;
    return false;
  }
  out.split_reads = e.split_reads - reads_before;
  const q::NativeState& st = *e.refs.main_state;
  const q::StateGeometry g = q::state_geometry_from(e.refs.shape, e.refs.n_vocab);
  const q::QsaLayerState& a = st.qsa_layers.front();
  const size_t plane = static_cast<size_t>(a.blocks * g.kv_heads * 4 * g.head_dim) * 2;
  out.k.resize(plane);
  out.v.resize(plane);
  out.gdn.resize(static_cast<size_t>(g.gdn_state_bytes() * st.gdn_count));
  return cudaMemcpy(out.k.data(), a.k_half, plane, cudaMemcpyDeviceToHost) == cudaSuccess &&
         cudaMemcpy(out.v.data(), a.v_half, plane, cudaMemcpyDeviceToHost) == cudaSuccess &&
         cudaMemcpy(out.gdn.data(), st.gdn_states, out.gdn.size(), cudaMemcpyDeviceToHost) == cudaSuccess;
}

// The prompt read from position 0 in one request, then its last token's window.
inline bool read_and_keep(models::qwen4exp::serve::QfnSession& s, const std::vector<int32_t>& prompt, Left& out) {
  const int64_t reads_before = s.engine->split_reads;
  return read_part(s, prompt, 0, static_cast<int32_t>(prompt.size()) - 1) &&
         window_and_keep(s, prompt, reads_before, out);
}

}  // namespace trevik::test::split_serve_read
