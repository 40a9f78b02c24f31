// The peer cards' share of the device-planned MoE tail: the persistent kernel's resources on
// each peer card, its launch before a window and its finish after it, the release of its waits
// and the texts that describe a stuck window's peers.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/peer.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/gdn_split.h"
#include "models/qwen4exp/verify/router_predictor.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/mapped_word.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik verify";
// A further peer that does not launch releases the window's waits within this limit; a stall
// dump waits this long for each released peer kernel.
constexpr int64_t kPeerReleaseMs = 5000;
constexpr int64_t kPeerDrainMs = 2000;

template <class T>
bool device_block(T*& p, uint64_t bytes) {
  void* v = nullptr;
  if (cudaMalloc(&v, bytes) != cudaSuccess || cudaMemset(v, 0, bytes) != cudaSuccess) {
    cudaGetLastError();
    if (v != nullptr) cudaFree(v);
    p = nullptr;
    return false;
  }
  p = static_cast<T*>(v);
  return true;
}

uint32_t* words_of(void* host) { return static_cast<uint32_t*>(host); }

void store_word(uint32_t* w, uint32_t v) { platform::mapped_store(w, v); }
void full_store_fence() { platform::mapped_fence(); }
uint32_t load_word(const uint32_t* w) { return platform::mapped_load(w); }

// The abort record a peer's kernel writes into its hand-off words.
std::string abort_text(void* words_host) {
  if (words_host == nullptr) return {};
  kernels::DmAbortRecord record{};
  const uint32_t* w = words_of(words_host) + kTailAbortWord;
  for (int i = 0; i < kernels::kDmAbortWords; ++i) record.w[i] = load_word(w + i);
  return kernels::dm_abort_report(&record);
}

// The kernel's share on one peer card: the model's expert layouts, the scratch, the word block
// and, when the predictor was built, its copy. False (a CUDA error cleared) on any failure.
bool kernel_share(TailPeerTables& p, const std::vector<kernels::NativeExpertLayout>& layouts, int64_t scratch,
                  const std::vector<int8_t>* codes, const std::vector<float>* scales) {
  core::DeviceScope scope(p.view.device);
  const uint64_t layout_bytes = layouts.size() * sizeof(kernels::NativeExpertLayout);
  if (!device_block(p.layouts, layout_bytes) ||
      cudaMemcpy(p.layouts, layouts.data(), layout_bytes, cudaMemcpyHostToDevice) != cudaSuccess ||
      !device_block(p.scratch, static_cast<uint64_t>(scratch)) || !device_block(p.kernel_words, 64)) {
    cudaGetLastError();
    return false;
  }
  if (codes != nullptr && scales != nullptr) {
    const std::vector<uint8_t> bytes(codes->begin(), codes->end());
    if (!upload_pair(bytes, *scales, p.predictor_codes, p.predictor_scales)) {
      cudaGetLastError();
      p.predictor_codes = nullptr;
      p.predictor_scales = nullptr;
    }
  }
  return true;
}

// The argument record of one peer's kernel for the current window.
kernels::DmPeerArgs peer_args(const DmTail& t, const TailPeerTables& p, void* plans_host, void* words_host,
                              int32_t experts, int32_t picks, int32_t hidden, int32_t width) {
  kernels::DmPeerArgs a{};
  a.host_plans = static_cast<const kernels::DmHostPlan*>(plans_host);
  a.rows = static_cast<const uint8_t*>(t.q8_host);
  a.row_stride = t.q8_per_layer;
  a.doorbell = words_of(words_host) + kTailBellWord;
  a.done = words_of(words_host) + kTailDoneWord;
  a.out = static_cast<float*>(t.peer_rows_host);
  a.experts = p.table;
  a.layouts = static_cast<const kernels::NativeExpertLayout*>(p.layouts);
  a.n_expert = experts;
  a.picks = picks;
  a.hidden = hidden;
  a.width = width;
  a.n_slots = static_cast<int32_t>(t.stage_layers);
  a.scratch = static_cast<uint8_t*>(p.scratch);
  a.ctrl = p.kernel_words;
  a.abort = reinterpret_cast<kernels::DmAbortRecord*>(words_of(words_host) + kTailAbortWord);
  a.warm_w = static_cast<const int8_t*>(p.predictor_codes);
  a.warm_scale = p.predictor_scales;
  return a;
}

// Queries a peer's stream until it no longer answers "not ready" (true) or `limit_ms` passed.
bool drained(const TailPeerTables& p, int64_t limit_ms, cudaError_t& last) {
  core::DeviceScope scope(p.view.device);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    last = cudaStreamQuery(p.stream);
    if (last != cudaErrorNotReady) return true;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limit_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool VerifyEngine::setup_tail_peers(std::string& error) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr || (t->peer.view.device < 0 && t->further.empty())) return true;
  const pack::ExpertLayout& l = pack::expert_layout();
  // One layout per model layer, read by the kernel by the plan's absolute layer.
  std::vector<kernels::NativeExpertLayout> layouts(l.rows.size());
  t->second_form = false;
  for (size_t i = 0; i < l.rows.size(); ++i) {
    const kernels::cpu::ActivationFormat& row = l.rows[i];
    kernels::native_expert_layout(layouts[i], row.gate_type, row.down_type, row.n_in, row.n_ff, row.activation.limit,
                                  row.up_type);
    if (row.gate_type == 42) t->second_form = true;
  }
  const int64_t F = l.rows.empty() ? 0 : l.rows[0].n_ff;
  const int64_t scratch = kernels::dm_peer_scratch_bytes(static_cast<int>(geometry.hidden), static_cast<int>(F));
  // The 8-bit router predictor of the kernels' L2 warm-up.
  std::vector<int8_t> codes;
  std::vector<float> scales;
  const bool predictor =
      dense != nullptr && quantize_router_weights(*dense, geometry, &codes, &scales, nullptr, nullptr);
  // Every kernel sharing a card takes its part of the card's co-resident blocks.
  std::vector<int32_t> cards;
  if (t->peer.view.device >= 0) cards.push_back(t->peer.view.device);
  for (const TailPeerTables& p : t->further) cards.push_back(p.view.device);
  const int64_t L = t->stage_layers;
  if (t->peer.view.device >= 0) {
    TailPeerTables& p = t->peer;
    int32_t blocks = 0;
    {
      core::DeviceScope scope(p.view.device);
      blocks = kernels::dm_peer_max_blocks(t->second_form);
    }
    if (blocks <= 0 || !kernel_share(p, layouts, scratch, predictor ? &codes : nullptr, &scales)) {
      error = "verify: device-planned MoE peer buffers";
      return false;
    }
    p.blocks = shared_peer_blocks(blocks, cards, p.view.device);
    if (p.predictor_codes == nullptr)
      platform::log_warning(kTag, "the peer's L2 warm-up is off (a router the predictor does not cover)");
  }
  for (TailPeerTables& p : t->further) {
    int32_t blocks = 0;
    {
      core::DeviceScope scope(p.view.device);
      blocks = kernels::dm_peer_max_blocks(t->second_form);
    }
    const bool copy = t->peer.predictor_codes != nullptr && predictor;
    bool ok = blocks > 0 && kernel_share(p, layouts, scratch, copy ? &codes : nullptr, &scales);
    {
      core::DeviceScope scope(device);
      ok = ok && host_alloc_mapped(static_cast<uint64_t>(L) * kTailPlanBytes, p.plans_host, p.plans_dev) &&
           host_alloc_mapped(256, p.words_host, p.words_dev);
    }
    if (!ok) {
      cudaGetLastError();
      error = "verify: device-planned MoE buffers of a further peer";
      return false;
    }
    p.blocks = shared_peer_blocks(blocks, cards, p.view.device);
  }
  // Partial rows hold the fill pattern until a peer writes them.
  t->peer_rows_count = static_cast<uint64_t>(tail_tokens) * static_cast<uint64_t>(state->routed_k) *
                       static_cast<uint64_t>(geometry.hidden);
  auto* rows = static_cast<uint32_t*>(t->peer_rows_host);
  for (uint64_t i = 0; i < t->peer_rows_count; ++i) rows[i] = kernels::kDmPeerSentinel;
  t->peer_rows_poisoned = true;
  return true;
}

std::string VerifyEngine::tail_peers_text() const {
  const auto* t = static_cast<const DmTail*>(tail);
  if (t == nullptr || t->peer.view.device < 0) return {};
  std::string text = ", the peer card served by a persistent kernel (" + std::to_string(t->peer.blocks) + " blocks";
  for (const TailPeerTables& p : t->further)
    text += ", then " + std::to_string(p.blocks) + " on CUDA" + std::to_string(p.view.device);
  return text + ")";
}

void VerifyEngine::gdn_share_args(kernels::DmPeerArgs& a) const {
  const auto* split = static_cast<const GdnSplit*>(gdn_split);
  const auto* t = static_cast<const DmTail*>(tail);
  if (split == nullptr || t == nullptr || gdn_kept_heads <= 0) return;
  uint32_t* words = words_of(t->words_host);
  a.mix_flags = split->peer_flags;
  a.mix_doorbell = words + kTailMixBellWord;
  a.mix_done = words + kTailMixDoneWord;
  a.mix_rows = static_cast<const uint8_t*>(split->exchange_a_host);
  a.mix_rows_dev = split->peer_q8;
  a.mix_x = static_cast<const float*>(split->exchange_b_host);
  a.mix_rec = split->peer_mix;
  a.mix_out = static_cast<float*>(split->exchange_c_host);
}

bool VerifyEngine::launch_peer_windows(std::string& error) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr) return true;
  if (!upload_moe_tables(error)) return false;
  window_timeline_launch();
  window_timing_phase(kHostTableUploads);
  // The hand-off words of the peers, the mixer exchange and the combine start from 0.
  uint32_t* words = words_of(t->words_host);
  for (int byte : {0, 64, 128, 192, 208, 240}) store_word(words + byte / 4, 0u);
  // Without a peer card the combine's wait on its done word must pass at once: only further
  // peers take entries, and the window waits for each of their own done words.
  if (t->peer.view.device < 0 && !t->further.empty()) store_word(words + kTailDoneWord, 0xFFFFFFFFu);
  // A released window may have left partial rows behind: the fill pattern again.
  if (t->peer_rows_poisoned && t->released) {
    auto* rows = static_cast<uint32_t*>(t->peer_rows_host);
    for (uint64_t i = 0; i < t->peer_rows_count; ++i) rows[i] = kernels::kDmPeerSentinel;
    t->released = false;
  }
  const auto X = static_cast<int32_t>(geometry.experts), E = static_cast<int32_t>(geometry.hidden);
  const auto k = static_cast<int32_t>(state != nullptr ? state->routed_k : 0);
  const pack::ExpertLayout& l = pack::expert_layout();
  const auto F = static_cast<int32_t>(l.rows.empty() ? 0 : l.rows[0].n_ff);
  if (t->peer.view.device >= 0) {
    if (!gdn_share_current(error)) return false;
    TailPeerTables& p = t->peer;
    core::DeviceScope scope(p.view.device);
    kernels::DmPeerArgs a = peer_args(*t, p, t->plans_host, t->words_host, X, k, E, F);
    // The main peer also computes the key heads of the GDN mixers the stage shares with it.
    gdn_share_args(a);
    if (!kernels::dec_moe_zero_words(p.kernel_words, 16, p.stream) ||
        !a.dec_moe_peer_launch(p.blocks, p.stream, t->second_form)) {
      cudaGetLastError();
      error = "verify: the peer window did not launch";
      return false;
    }
    p.launched = true;
  }
  for (TailPeerTables& p : t->further) {
    uint32_t* own = words_of(p.words_host);
    for (int byte : {0, 64, 128}) store_word(own + byte / 4, 0u);
    bool ok = false;
    {
      core::DeviceScope scope(p.view.device);
      const kernels::DmPeerArgs a = peer_args(*t, p, p.plans_host, p.words_host, X, k, E, F);
      ok = kernels::dec_moe_zero_words(p.kernel_words, 16, p.stream) &&
           a.dec_moe_peer_launch(p.blocks, p.stream, t->second_form);
      if (!ok) cudaGetLastError();
    }
    if (!ok) {
      // The kernels already running follow the window no further.
      release_waits(kPeerReleaseMs);
      error = "verify: a further peer's window did not launch" + stall_dump(std::string());
      return false;
    }
    p.launched = true;
  }
  window_timing_phase(kHostPeerLaunch);
  return true;
}

bool VerifyEngine::finish_peer_windows(std::string& error) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr) return true;
  for (TailPeerTables& p : t->further) {
    if (!p.launched) continue;
    p.launched = false;
    core::DeviceScope scope(p.view.device);
    if (cudaStreamSynchronize(p.stream) != cudaSuccess) {
      error = std::string("verify: a further peer's window: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
    const std::string report = abort_text(p.words_host);
    if (!report.empty()) {
      error = "verify: a further peer's window " + report;
      return false;
    }
  }
  if (t->peer.launched) {
    t->peer.launched = false;
    core::DeviceScope scope(t->peer.view.device);
    if (cudaStreamSynchronize(t->peer.stream) != cudaSuccess) {
      error = std::string("verify: the peer window: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
    const std::string report = abort_text(t->words_host);
    if (!report.empty()) {
      error = "verify: the peer window " + report;
      return false;
    }
  }
  return true;
}

void VerifyEngine::release_tail_words() {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr) return;
  if (t->words_host != nullptr)
    for (int w : {0, 16, 48, 52, 60}) store_word(words_of(t->words_host) + w, 0xFFFFFFFFu);
  for (TailPeerTables& p : t->further)
    if (p.words_host != nullptr)
      for (int w : {0, 16}) store_word(words_of(p.words_host) + w, 0xFFFFFFFFu);
  t->released = true;
}

std::string VerifyEngine::stop_peer_windows() {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr) return {};
  bool any = t->peer.launched;
  for (const TailPeerTables& p : t->further) any = any || p.launched;
  if (!any) return {};
  release_tail_words();
  full_store_fence();
  return stall_dump(std::string());
}

std::string VerifyEngine::stall_dump(const std::string&) {
  auto* t = static_cast<DmTail*>(tail);
  if (t == nullptr || t->peer.view.device < 0 || !t->peer.launched) return {};
  cudaError_t last = cudaSuccess;
  if (!drained(t->peer, kPeerDrainMs, last)) return "; the peer kernel still runs after the release";
  t->peer.launched = false;
  for (TailPeerTables& p : t->further) {
    if (!p.launched) continue;
    cudaError_t own = cudaSuccess;
    if (!drained(p, kPeerDrainMs, own)) return "; a further peer's kernel still runs after the release";
    p.launched = false;
  }
  if (last != cudaSuccess) {
    core::DeviceScope scope(t->peer.view.device);
    cudaGetLastError();
    return std::string("; the peer kernel: ") + cudaGetErrorString(last);
  }
  return "; the peer kernel finished once released";
}

std::string VerifyEngine::device_plan_text(const std::string&) const {
  const auto* t = static_cast<const DmTail*>(tail);
  if (t == nullptr) return {};
  const uint32_t ring = ring_word.host != nullptr ? load_word(static_cast<const uint32_t*>(ring_word.host)) : 0;
  std::string text = "; device plan: ring " + std::to_string(ring) + " published";
  if (ring >= 1 && static_cast<int64_t>(ring) <= t->stage_layers && t->plans_host != nullptr) {
    const auto* plan = static_cast<const int32_t*>(t->plans_host) + (ring - 1) * (kTailPlanBytes / 4);
    text += " (entries: VRAM " + std::to_string(plan[2]) + ", peer " + std::to_string(plan[3]) + ", CPU " +
            std::to_string(plan[4]) + ")";
  }
  text += ", host flag " +
          std::to_string(served_word.host != nullptr ? load_word(static_cast<const uint32_t*>(served_word.host)) : 0);
  auto rung = [](uint32_t bell) {
    return "rung for ring " + std::to_string(bell & 0xFFFFu) +
           ((bell & kernels::kDmBellHasEntries) != 0 ? " (with entries)" : "");
  };
  if (t->peer.view.device >= 0 && t->words_host != nullptr) {
    const uint32_t* w = words_of(t->words_host);
    text += "; peer card: " + rung(load_word(w + kTailBellWord)) + ", finished ring " +
            std::to_string(load_word(w + kTailDoneWord)) + ", its kernel ";
    if (!t->peer.launched) {
      text += "not launched";
    } else {
      core::DeviceScope scope(t->peer.view.device);
      const cudaError_t q = cudaStreamQuery(t->peer.stream);
      text += q == cudaErrorNotReady ? "running" : q == cudaSuccess ? "finished" : cudaGetErrorString(q);
      if (q != cudaErrorNotReady && q != cudaSuccess) cudaGetLastError();
    }
    const std::string report = abort_text(t->words_host);
    if (!report.empty()) text += "; the peer window " + report;
  }
  for (size_t i = 0; i < t->further.size(); ++i) {
    const TailPeerTables& p = t->further[i];
    if (p.words_host == nullptr) continue;
    const uint32_t* w = words_of(p.words_host);
    text += "; peer " + std::to_string(i + 2) + ": " + rung(load_word(w + kTailBellWord)) + ", finished ring " +
            std::to_string(load_word(w + kTailDoneWord));
    const std::string report = abort_text(p.words_host);
    if (!report.empty()) text += ", its window " + report;
  }
  return text;
}

}  // namespace trevik::models::qwen4exp
