/*
 * Builds and owns the GPU resources of the verify window: pinned staging, one device arena cut
 * into pieces, streams, events and captured graphs. setup must run first; it sizes the arena from
 * the geometry, the tier and the head, then fills in the pointers and creates the streams. The
 * capture methods then record one graph per token count, and bind_session swaps whole graph sets
 * when another session takes over. init_slots adds the buffers for windows that mix several
 * sessions, and shutdown drains the streams before anything is released. Live engines also stand
 * in process-wide atomic slots, which the stall and exit hooks walk.
 */
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_builder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/peer_experts.h"
#include "kernels/decode_moe/scratch.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_dec_post.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/verify/card_prep.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "pack/hc_tables.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "trevik/kernels/launch_dependent.h"
#include "platform/stall_watchdog.h"
#include "platform/trace_settings.h"

namespace trevik::kernels {
// The q8_1 activation bytes of ncols columns of n_in values (declared with the device-side
// activation kernels, which a host unit cannot include).
size_t native_q8_1_bytes(int32_t n_in, int32_t ncols);
}  // namespace trevik::kernels

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik verify";

// The engine set up last. It is kept apart from the slot table so that a stall report still finds
// an engine when no slot was free for it.
std::atomic<VerifyEngine*> g_latest{nullptr};
std::array<std::atomic<VerifyEngine*>, kVerifyEngineSlots> g_engines{};

// Rounds up to a multiple of 256: 0 stays 0, 1 becomes 256, 256 stays 256 and 257 becomes 512.
// carve and init_slots both step by this, so the pieces they cut start at 256-byte offsets.
uint64_t round256(uint64_t bytes) { return (bytes + 255) / 256 * 256; }

// Resets the whole block after the free, so a second call finds a null host pointer and does
// nothing. The device pointer is only an alias of the host memory and needs no free of its own.
void free_mapped(MappedBlock& b) {
  if (b.host != nullptr) cudaFreeHost(b.host);
  b = MappedBlock{};
}

// Records the size in the block as well, since setup later clears resident_flag by its stored byte
// count.
bool mapped(MappedBlock& b, uint64_t bytes) {
  b.bytes = bytes;
  return host_alloc_mapped(bytes, b.host, b.dev);
}

void destroy_exec(cudaGraphExec_t& g) {
  if (g != nullptr) cudaGraphExecDestroy(g);
  g = nullptr;
}

// A template so that one body serves each handle type that cudaStreamDestroy accepts. Like its
// neighbours it takes the handle by reference and nulls it, which makes repeated teardown
// harmless.
template <class T>
void destroy_stream(T& s) {
  if (s != nullptr) cudaStreamDestroy(s);
  s = nullptr;
}

void destroy_event(cudaEvent_t& e) {
  if (e != nullptr) cudaEventDestroy(e);
  e = nullptr;
}

void free_dev(void* p) {
  if (p != nullptr) cudaFree(p);
}

// Waits on the default stream when an integrated GPU is present and costs nothing otherwise. It
// follows uploads whose host source is a local variable or a buffer about to be refilled, so the
// source is not changed or gone while a copy is still pending.
void copy_done() {
  if (core::any_integrated_gpu()) cudaStreamSynchronize(nullptr);
}

}  // namespace

bool host_alloc_mapped(uint64_t bytes, void*& host, void*& device) {
  // In peer mode the memory is pinned as portable, so that the contexts of both cards treat it as
  // pinned rather than only the one that was current at allocation.
  return host_alloc_mapped(bytes, host, device, core::peer_mode());
}

// Both outputs stay null until everything has succeeded, so a caller never sees a host pointer
// without its device alias. A request for 0 bytes still allocates 1 byte and therefore yields
// valid pointers. The memory is zeroed before it is handed out, and each failure path clears the
// pending CUDA error so that a later check does not pick it up.
bool host_alloc_mapped(uint64_t bytes, void*& host, void*& device, bool portable) {
  host = nullptr;
  device = nullptr;
  const unsigned flags = cudaHostAllocMapped | (portable ? cudaHostAllocPortable : 0u);
  void* h = nullptr;
  if (cudaHostAlloc(&h, bytes == 0 ? 1 : bytes, flags) != cudaSuccess || h == nullptr) {
    cudaGetLastError();
    return false;
  }
  std::memset(h, 0, bytes);
  void* d = nullptr;
  if (cudaHostGetDevicePointer(&d, h, 0) != cudaSuccess || d == nullptr) {
    cudaGetLastError();
    // The allocation succeeded but has no device alias, so it is given back here; the caller only
    // sees nulls and could not free it.
    cudaFreeHost(h);
    return false;
  }
  host = h;
  device = d;
  return true;
}

// An index outside the table gives null, the same answer as an empty slot, so callers can probe
// without knowing the table size.
VerifyEngine* verify_registered(int index) {
  return index >= 0 && index < kVerifyEngineSlots ? g_engines[index].load() : nullptr;
}
VerifyEngine* verify_latest() { return g_latest.load(); }

// With at most one slot taken the report goes through g_latest, which also covers an engine that
// found no slot. With two or more, each registered engine prints its own line.
void verify_stall_report(std::FILE* file) {
  int taken = 0;
  for (auto& slot : g_engines) taken += slot.load() != nullptr ? 1 : 0;
  if (taken <= 1) {
    if (VerifyEngine* e = g_latest.load()) e->print_stall_line(file);
    return;
  }
  for (auto& slot : g_engines) {
    VerifyEngine* e = slot.load();
    if (e != nullptr) e->print_stall_line(file);
  }
}

// Installed by setup as the exit hook. It handles the engines one after another and gives each up
// to 5000 ms, so two stuck engines can hold the exit for about 10 seconds. A null file only
// silences the messages; the waits are still released.
void verify_release_all(std::FILE* file) {
  for (auto& slot : g_engines) {
    VerifyEngine* e = slot.load();
    if (e == nullptr) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const bool finished = e->release_waits(5000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (file != nullptr) {
      const std::string how = finished ? "finished in " + std::to_string(ms) + " ms" : "did not finish within 5 s";
      std::fprintf(file, "trevik: released the verify window's GPU waits: the GPU %s\n", how.c_str());
    }
  }
  if (file != nullptr) std::fflush(file);
}

void VerifyEngine::stall_lines(std::FILE* file) const { print_stall_line(file); }

// The table holds one row per (layer, expert) at l * experts + e, and a negative entry means the
// expert has no VRAM slot. With 64 experts, layer 2's expert 5 is entry 133. Only this engine's
// layer range counts, so a stage can be resident while other layers are not. A missing table
// counts as not resident.
bool VerifyEngine::all_resident() const {
  if (tier.vram_table == nullptr) return false;
  int64_t end = end_layer < 0 ? geometry.layers : end_layer;
  for (int64_t l = first_layer; l < end; ++l)
    for (int64_t e = 0; e < geometry.experts; ++e)
      if (tier.vram_table[l * geometry.experts + e] < 0) return false;
  return true;
}

// Runs twice in setup: with a null base it only adds up sizes, and with the arena as base it
// assigns the pointers. Both passes must see the same inputs (capacity, plan_words, vocab_rows,
// the qsa_ sizes, the layout sizes, the head), or the pointers would run past the allocation. A
// new piece therefore needs nothing but a line here, provided its size is settled before the first
// pass.
uint64_t VerifyEngine::carve(uint8_t* base) {
  const StateGeometry& g = geometry;
  const uint64_t T = static_cast<uint64_t>(capacity);
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(state != nullptr ? state->routed_k : 0, 0));
  const uint64_t E = g.hidden, hc = g.hc_count, A = g.attention_layers(), G = g.gdn_layers();
  const uint64_t Fq = g.compress, ffn = g.expert_ffn;
  const uint64_t W = native_geometry() == 2 ? 2048 : 2560;
  // The activation buffers are shared by several stages, so they are sized for the widest row
  // among them. Without experts the feed-forward width joins the comparison.
  uint64_t X = std::max<uint64_t>({E, static_cast<uint64_t>(g.value_width), static_cast<uint64_t>(g.heads * g.head_dim)});
  if (g.experts == 0) X = std::max<uint64_t>(X, ffn);
  const uint64_t f = 4;
  uint64_t off = 0;
  // Assigns the pointer at the current offset, then advances by the rounded size. With a capacity
  // of 8, token_ids takes 32 bytes at offset 0, row_info 128 bytes at 256, and head_rows starts at
  // 512. A piece of 0 bytes does not advance, so its pointer equals the next piece's and must not
  // be written through; with routed_k of 0 this holds for the route pieces.
  auto piece = [&](auto& ptr, uint64_t bytes) {
    using P = std::remove_reference_t<decltype(ptr)>;
    ptr = base != nullptr ? reinterpret_cast<P>(base + off) : nullptr;
    off += round256(bytes);
  };
  Pieces& p = pieces;
  piece(p.token_ids, T * 4);
  piece(p.row_info, T * 16);
  piece(p.head_rows, T * (g.heads + g.kv_heads + g.idx_heads) * f);
  piece(p.commit_words, (T + G) * 4 + 8);
  piece(p.ple_rows, E * T * f);
  piece(p.embed_rows, T * E * f);
  piece(p.hc_rows, hc * E * T * f);
  piece(p.mix_rows, T * E * f);
  piece(p.ffn_rows, T * E * f);
  piece(p.hc_mix_a, hc * T * f);
  piece(p.hc_mix_b, hc * T * f);
  piece(p.hc_low, T * g.hc_rank * f);
  piece(p.hc_mix_c, hc * T * f);
  piece(p.hc_rows_out, hc * E * T * f);
  const uint64_t q8 = kernels::native_q8_1_bytes(static_cast<int32_t>(X), static_cast<int32_t>(T));
  piece(p.act_q8, q8);
  piece(p.act_q8_b, q8);
  piece(p.conv_in, T * g.conv_channels * G * f);
  piece(p.conv_in_b, T * g.conv_channels * G * f);
  piece(p.gdn_dt, T * g.ssm_heads * G * f);
  piece(p.gdn_dt_b, T * g.ssm_heads * G * f);
  piece(p.gdn_out, g.value_width * T * f);
  piece(p.gdn_out_b, g.value_width * T * f);
  piece(p.gdn_gates, g.ssm_heads * T * 8);
  piece(p.q_half, g.heads * g.head_dim * T * 8);
  piece(p.q_rows, g.heads * g.head_dim * T * f);
  piece(p.k_rows, g.kv_heads * g.head_dim * T * f);
  piece(p.v_rows, g.kv_heads * g.head_dim * T * f);
  piece(p.index_keys, g.idx_dim * A * T * f);
  piece(p.index_q, T * g.idx_heads * g.idx_dim * f);
  piece(p.block_scores, T * qsa_pooled_rows * f);
  piece(p.candidates, T * qsa_candidates * 4);
  piece(p.attn_a, g.heads * g.head_dim * T * f);
  piece(p.attn_b, g.heads * g.head_dim * T * f);
  piece(p.attn_partials, T * qsa_partials * f);
  piece(p.window_carry, A * g.idx_dim * (Fq - 1) * f);
  piece(p.router_logits, T * g.experts * f);
  piece(p.route_weights, k * T * f);
  piece(p.route_ids, k * T * 4);
  piece(p.moe_in, T * E * f);
  piece(p.expert_rows, k * E * T * f);
  piece(p.expert_rows_b, k * E * T * f);
  piece(p.route_c, k * T * f);
  piece(p.route_d, k * T * f);
  piece(p.moe_words, 256);
  piece(p.plan_dev, static_cast<uint64_t>(plan_words) * 4 + 64);
  piece(p.stage_table, 48 * static_cast<uint64_t>(layout_blob_bytes));
  // A q8_0 row takes 34 bytes per 32 values, so a hidden size of 2048 gives 64 blocks and 2176
  // bytes per token. The division assumes a hidden size that is a multiple of 32.
  piece(p.q8_0_rows, E / 32 * T * 34);
  piece(p.q8_0_scales, E / 32 * T * 4);
  // Sized for the larger of two row formats: q8_1 blocks at 36 bytes per 32 values, or the row the
  // expert layout asks for.
  piece(p.expert_scratch, T * std::max<uint64_t>(E / 32 * 36, static_cast<uint64_t>(layout_input_row_bytes)));
  piece(p.half_rows, T * E * 2);
  uint64_t moe = static_cast<uint64_t>(kernels::dec_moe_scratch_bytes(T * k, E, ffn));
  // One scratch buffer serves the alternative expert kernels, so it takes the largest of the three
  // demands. The count is T * k rows, because each token can be routed to k experts.
  moe = std::max<uint64_t>({moe, static_cast<uint64_t>(kernels::native_expert_grouped_bytes(T * k, ffn)),
                            T * k * static_cast<uint64_t>(layout_scratch_row_bytes)});
  piece(p.moe_scratch, moe);
  piece(p.head_in, T * E * f);
  piece(p.hc_weights, hc * f);
  piece(p.shared_gate, T * ffn * f);
  piece(p.shared_up, T * ffn * f);
  piece(p.shared_out, T * 4 + 16);
  piece(p.logits, T * static_cast<uint64_t>(vocab_rows) * f);
  const bool proxy = head != nullptr && head->proxy != nullptr;
  const bool planes = head != nullptr && head->w8a8 != nullptr;
  if (proxy) {
    piece(p.head_scratch, 32804);
    piece(p.head_words_a, 256);
  }
  if (planes) {
    piece(p.head_scratch, 32844);
    piece(p.head_words_b, 256);
  }
  // init_slots reserves batch_ple_states with the same product, W * 36 * 4 * T bytes, and picks W
  // by the same test. Change both places together.
  piece(p.ple_states, T * 36 * W * f);
  piece(p.hc_state, hc * E * T * 8);
  piece(p.hc_state_b, hc * E * T * f);
  piece(p.ple_out, T * E * f);
  piece(p.head_q8, kernels::native_q8_1_bytes(static_cast<int32_t>(E), static_cast<int32_t>(T)));
  return off;
}

// Allocates the host-visible staging and fixes plan_words and plan_rows. It has to run before the
// first carve, which sizes plan_dev from plan_words. On failure the blocks already made stay in
// their members, where shutdown frees them.
bool VerifyEngine::alloc_mapped(std::string& error) {
  const uint64_t T = static_cast<uint64_t>(capacity);
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(state->routed_k, 0));
  const uint64_t E = geometry.hidden, G = geometry.gdn_layers();
  const uint64_t heads = geometry.kv_heads + geometry.idx_heads + geometry.heads;
  const std::pair<MappedBlock*, uint64_t> blocks[] = {
      {&tokens_map, T * 4},        {&rows16_map, T * 16},      {&heads_map, heads * T * 4},
      {&gdn_map, (T + G) * 4 + 28}, {&commit_word, 64},         {&hidden_in_map, E * T * 4},
      {&row_words_a, T * 4 + 16},  {&row_words_b, T * 4 + 16}, {&row_words_c, T * 4 + 16},
      {&row_words_d, T * 32 + 16}, {&hidden_map, E * T * 4},   {&expert_ids_map, k * T * 4},
      {&ring_word, 64},            {&served_word, 64},         {&plan_word, 64},
      {&copies_word, 64},          {&resident_flag, 64},       {&window_word, 64},
      {&history_words, 64},        {&routed_rows_map, k * E * T * 4}};
  for (const auto& [b, bytes] : blocks)
    if (!mapped(*b, bytes)) {
      error = "verify: mapped staging allocation failed";
      return false;
    }
  const int64_t O = static_cast<int64_t>(k * T);
  // Rounds 3 * O + 5 up to an even word count, so that the fifth view starts on an 8-byte
  // boundary. With 8 tokens and 8 experts each, O is 64, 197 words come before it and P becomes
  // 198.
  const int64_t P = (3 * O + 6) / 2 * 2;
  if (!mapped(plan_map, static_cast<uint64_t>(5 * O + P) * 4 + 72)) {
    error = "verify: mapped plan allocation failed";
    return false;
  }
  plan_words = 5 * O + P + 2;
  plan_rows = O;
  auto* w = static_cast<int32_t*>(plan_map.host);
  // Word offsets of the seven plan arrays inside one block. For O = 64 they are 0, 4, 69, 133,
  // 198, 326 and 454, and the last array ends at word 518, which is 5 * O + P. The allocation and
  // these offsets depend on each other, so an array that grows must change both.
  const int64_t at[7] = {0, 4, O + 5, 2 * O + 5, P, 2 * O + P, 4 * O + P};
  for (int i = 0; i < 7; ++i) plan_views[i] = w + at[i];
  return true;
}

// Creates streams and events in groups, each with its own error text. The first failure returns at
// once; handles made until then stay in the members for shutdown to destroy.
bool VerifyEngine::create_streams(std::string& error) {
  int least = 0, greatest = 0;
  cudaDeviceGetStreamPriorityRange(&least, &greatest);
  // CUDA priorities rise as the number falls, so `greatest` is the most urgent value and 0 the
  // default. The main, commit and lazy streams use it only when high_priority is set, while the
  // side, route and QSA branches get it regardless.
  const int compute = high_priority ? greatest : 0;
  const unsigned nb = cudaStreamNonBlocking;
  auto mk = [&](cudaStream_t& s, int prio) { return cudaStreamCreateWithPriority(&s, nb, prio) == cudaSuccess; };
  auto ev = [&](cudaEvent_t& e) { return cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess; };
  // Clears the pending CUDA error and returns false, so that a failed check can set its text and
  // leave in a single return statement.
  auto fail = [&](const char* text) {
    cudaGetLastError();
    error = text;
    return false;
  };
  if (!mk(stream, compute) || !mk(mix_stream, 0)) return fail("verify: stream create failed");
  if (!mk(side_streams[0], greatest) || !mk(side_streams[1], greatest) || !ev(side_event) ||
      !mk(route_stream, greatest) || !ev(route_events[0]) || !ev(route_events[1]) || !mk(ple_stream, 0) ||
      !ev(ple_events[0]) || !ev(ple_events[1]))
    return fail("verify: side stream create failed");
  platform::log_info(kTag, "side branches at stream priority %d", greatest);
  if (!mk(commit_stream, compute) || !ev(commit_event_handle) || cudaMalloc(&commit_scratch, 1408) != cudaSuccess ||
      cudaMemset(commit_scratch, 0, 1408) != cudaSuccess)
    return fail("verify: commit stream create failed");
  cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, device < 0 ? 0 : device);
  split_ways = (sm_count < 160 || native_geometry() == 2) ? 8u : 4u;
  gdn_in_place = platform::exp_setting("gdn_in_place", 1) != 0;
  mid_rec_flags = platform::exp_setting("mid_rec_flags", 0) != 0;
  const float two = 2.0f;
  // Places the constant 2.0 at byte 1280 of the otherwise zeroed commit scratch. The source is a
  // local variable, hence the copy_done right after it.
  cudaMemcpy(static_cast<uint8_t*>(commit_scratch) + 1280, &two, sizeof(two), cudaMemcpyHostToDevice);
  copy_done();
  if (!mk(lazy_stream, compute) || !ev(lazy_events[0]) || !ev(lazy_events[1]))
    return fail("verify: lazy commit stream create failed");
  static_cast<uint32_t*>(commit_word.host)[0] = 0;
  if (!ev(window_event) || !ev(fork_event) || !ev(join_event) || !ev(route_fork_event))
    return fail("verify: event create failed");
  for (auto& s : qsa_streams)
    if (!mk(s, greatest)) return fail("verify: QSA branch stream create failed");
  for (auto& e : qsa_events)
    if (!ev(e)) return fail("verify: QSA branch stream create failed");
  return true;
}

// The steps depend on their order: the sizes of steps 4, 9, 10 and 11 feed the arena, and the
// streams come after the buffers. A failure returns early without undoing earlier steps; shutdown
// walks the handles and skips the null ones. Clearing `shut` first is what lets shutdown run again
// after a repeated setup.
bool VerifyEngine::setup(const pack::DenseTensors& dense_in, const StateGeometry& geometry_in, NativeState& state_in,
                         const TierView& tier_in, NativeHead* head_in, int32_t capacity_in, std::string& error) {
  shut = false;
  // 1. Registration.
  g_latest.exchange(this);
  platform::stall_report_hook_install(1, verify_stall_report);
  // Takes the first slot that is empty or already holds this engine. The exchange is atomic, so
  // two engines set up at once cannot claim the same slot. When all slots are taken the loop
  // simply ends and setup carries on.
  for (auto& slot : g_engines) {
    VerifyEngine* expected = nullptr;
    if (slot.load() == this || slot.compare_exchange_strong(expected, this)) break;
  }
  platform::exit_hook_install(verify_release_all);
  // 2. The card and its once-per-card preparations (results not checked).
  cudaGetDevice(&device);
  verify_card_prep();
  // 3. Inputs.
  dense = &dense_in;
  geometry = geometry_in;
  has_geometry = true;
  state = &state_in;
  own_state = &state_in;
  tier = tier_in;
  head = head_in;
  const StateGeometry& g = geometry;
  // 4. Capacity.
  const bool experts = g.experts > 0;
  int32_t cap = capacity_in;
  // Keeps tokens times routed experts within 2048 by shrinking the window. With routed_k of 10 a
  // request for 256 tokens becomes 204, which is 2040 pairs. The result never drops below 2, the
  // smallest window accepted below.
  if (experts && state->routed_k > 0 && static_cast<int64_t>(cap) * state->routed_k > 2048)
    cap = std::max<int32_t>(static_cast<int32_t>(2048 / state->routed_k), 2);
  capacity = cap;
  sampler.temperature = 0.0f;
  sampler.greedy = true;
  if (capacity < 2 || capacity > 256) {
    error = "verify: the window must hold 2..256 tokens";
    return false;
  }
  // 5. The VRAM expert tier.
  if (experts && (tier.vram_table_dev == nullptr || tier.slot_base == 0 || tier.slot_bytes <= 0)) {
    error =
        "verify: needs the profile-filled VRAM expert tier (the model file's profile and --expert-cache); with "
        "--expert-cache auto, no VRAM was left for it - the 'no VRAM is left for the expert cache' line above says "
        "how much is short and what makes room (a smaller --max-context, --kv q4_0, a smaller draft vocabulary, "
        "images on the CPU)";
    return false;
  }
  // 6. The fused hyper-connection read.
  std::string why;
  // The fused read is a requirement only when per-row reads are off; otherwise the check is not
  // even made and its reason text stays empty.
  if (!per_row_reads && !require_fused_hc_read(why)) {
    error = "verify: " + why + " (the verify window reproduces the default native decode path)";
    return false;
  }
  // Only a pack with 8-bit or FP8 hyper-connection matrices can take the fused read; asking
  // builds the read's contexts on the card, so a pack without them never asks.
  fused_reads = experts && !per_row_reads && (kernels::hc8_total_bytes() > 0 || pack::HcFp8Table::present()) &&
                kernels::hc_fused_ready();
  // 7. Geometry.
  if (!kernels::gr_fused_geometry_ok(g.hidden, g.hc_count, g.hc_rank) || g.experts_used != state->routed_k ||
      g.ssm_state != 128 || g.conv_kernel != 4) {
    error = "verify: geometry differs from the artifact's";
    return false;
  }
  // 8. Layer range.
  if (end_layer < 0) end_layer = g.layers;
  // A stage that does not start at layer 0 needs an input hand-off, and one that stops before the
  // last layer needs an output hand-off. For 48 layers, the range [24, 48) needs only handoff_in
  // and [0, 24) only handoff_out. An empty range is refused too.
  if (first_layer < 0 || first_layer >= end_layer || end_layer > g.layers ||
      (first_layer > 0 && handoff_in == nullptr) || (end_layer < g.layers && handoff_out == nullptr)) {
    error = "verify: the stage's layer range or its hand-off buffers are wrong";
    return false;
  }
  // 9. The head's rows.
  const pack::DenseTensor* out = dense->find("output.weight");
  if (out == nullptr) {
    error = "verify: output.weight is missing";
    return false;
  }
  vocab_rows = out->ne1;
  // 10. The attention sizes.
  const kernels::QsaShapes shapes{g.heads, g.kv_heads, g.head_dim, g.rope_dim, g.idx_heads,
                                  g.idx_dim, g.compress, g.idx_top_k, 4};
  // The candidate list and the pooled row count below set the sizes of block_scores, candidates
  // and attn_partials, so they must be final before the first carve. The cap of 32768 bounds the
  // per-token candidate memory.
  qsa_candidates = std::min<int64_t>(g.idx_top_k + g.compress - 1, 32768);
  int64_t first_attn_cells = 0;
  for (int64_t l = first_layer; l < end_layer; ++l)
    if (g.attention_layer(l)) {
      // Attention layers are stored densely, so the layer number is divided by the interval: with
      // an interval of 4, layer 7 maps to entry 1. The maximum with 1 keeps an interval of 0 from
      // dividing by zero. Only the first attention layer in range is read, and its cell count then
      // sizes the pooled rows for all of them.
      const int64_t a = l / std::max<int64_t>(g.attn_interval, 1);
      if (a < static_cast<int64_t>(state->qsa_layers.size())) first_attn_cells = state->qsa_layers[a].cells;
      break;
    }
  qsa_pooled_rows = first_attn_cells / std::max<int64_t>(g.compress, 1) + 2;
  qsa_partials = kernels::qsa_attn_partials_size(qsa_candidates, shapes);
  // 11. Mapped words.
  if (!alloc_mapped(error)) return false;
  // 12. The arena.
  arena_bytes = carve(nullptr);
  if (cudaMalloc(&arena, arena_bytes) != cudaSuccess) {
    cudaGetLastError();
    arena = nullptr;
    error = "verify: the device arena (" + std::to_string(arena_bytes >> 20) + " MiB) does not fit";
    return false;
  }
  cudaMemset(arena, 0, arena_bytes);
  // 13. Layer waits (optional).
  if (cudaMalloc(&layer_waits, g.layers * 16) != cudaSuccess) {
    cudaGetLastError();
    layer_waits = nullptr;
  } else {
    cudaMemset(layer_waits, 0, g.layers * 16);
  }
  // 14-15. The layer clock.
  layer_clock = platform::trace_settings().profile;
  if (layer_clock) {
    // Holds 33 stamps per layer plus 8 extra words, so 48 layers take 1592 words or 12736 bytes.
    // If the allocation fails, profiling is switched off instead of failing the setup.
    const uint64_t n = static_cast<uint64_t>(g.layers) * 33 + 8;
    if (cudaMalloc(reinterpret_cast<void**>(&layer_stamps), n * 8) != cudaSuccess) {
      cudaGetLastError();
      layer_stamps = nullptr;
      layer_clock = false;
    } else {
      cudaMemset(layer_stamps, 0, n * 8);
      layer_stamps_host.assign(n, 0);
      window_timing().host_on = 1;
    }
  }
  // 16. Second carve.
  carve(static_cast<uint8_t*>(arena));
  pcie_budget = 48;
  // 17. Streams and events.
  if (!create_streams(error)) return false;
  // 18. Zero doorbell.
  zero_doorbell_ok = false;
  doorbell_bank = false;
  std::memset(resident_flag.host, 0, resident_flag.bytes);
  forced_zero = platform::trace_settings().force_zero_doorbell;
  bool resident = false;
  if (tier.vram_table != nullptr && tier.vram_table_dev != nullptr && tier.slot_base != 0) resident = all_resident();
  // The zero-doorbell graph is allowed when each expert in range has a VRAM slot, or when the
  // trace setting forces it. The forced case also stops choose_graph from ever switching banks.
  zero_doorbell_ok = resident || forced_zero;
  // 19. Slot offsets.
  landed_on = false;
  // These offsets are uploaded only for the zero-doorbell graph. If the upload fails, the engine
  // gives up that graph rather than the whole setup, and the freed pointer is nulled so that
  // shutdown does not free it again.
  if (zero_doorbell_ok && tier.slot_offsets != nullptr && tier.slot_offsets_len > 0) {
    const uint64_t bytes = static_cast<uint64_t>(tier.slot_offsets_len) * 8;
    if (cudaMalloc(reinterpret_cast<void**>(&slot_offsets_dev), bytes) != cudaSuccess ||
        cudaMemcpy(slot_offsets_dev, tier.slot_offsets, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      free_dev(slot_offsets_dev);
      slot_offsets_dev = nullptr;
      zero_doorbell_ok = false;
    }
  }
  // 20. The device-planned MoE tail (route-tail-skip and route-prior need it).
  if (!plan_moe_tail(error)) return false;
  // 21.
  platform::log_info(kTag, "window up to %d tokens, %.1f MiB of device buffers%s", capacity,
                     static_cast<double>(arena_bytes) / 1048576.0,
                     zero_doorbell_ok ? " (100% VRAM resident: zero-doorbell graph)" : "");
  if (lazy_gdn_applies()) platform::log_info(kTag, "the GDN layers after the first commit on the next window's lazy branch");
  return true;
}

// Safe to repeat through `shut`. The order matters: the engine first leaves the global table so
// hooks stop finding it, then its streams are drained, then graphs are destroyed, and only after
// that is the memory those graphs address freed.
void VerifyEngine::shutdown() {
  if (shut) return;
  shut = true;
  VerifyEngine* self = this;
  g_latest.compare_exchange_strong(self, nullptr);
  for (auto& slot : g_engines) {
    // A failed exchange overwrites `self` with the value it found, so it is reset for each slot.
    // The exchange clears a slot only if it holds this engine, which leaves other engines
    // registered.
    self = this;
    slot.compare_exchange_strong(self, nullptr);
  }
  int previous = 0;
  cudaGetDevice(&previous);
  // Teardown runs with the engine's own card current, and the caller's card is restored at the
  // end.
  if (previous != device) cudaSetDevice(device);
  for (cudaStream_t s : {stream, commit_stream, lazy_stream, ple_stream, mix_stream, side_streams[0],
                         side_streams[1], route_stream, qsa_streams[0], qsa_streams[1], qsa_streams[2]})
    if (s != nullptr) cudaStreamSynchronize(s);
  drop_tail();
  for (auto& gexec : zero_bank) destroy_exec(gexec);
  for (auto& gexec : door_bank) destroy_exec(gexec);
  destroy_exec(commit_graph);
  // These are the sets parked by bind_session for sessions that are not bound. The bound session's
  // graphs live in the banks and commit_graph, so both places have to be cleared.
  for (auto& [key, set] : graph_sets)
    for (auto& gexec : set.graphs) destroy_exec(gexec);
  graph_sets.clear();
  for (auto& [key, gexec] : batch_graphs) destroy_exec(gexec);
  for (auto& [key, gexec] : batch_commit_graphs) destroy_exec(gexec);
  batch_graphs.clear();
  batch_commit_graphs.clear();
  free_dev(batch_arena);
  batch_arena = nullptr;
  for (MappedBlock* b : {&batch_commit_map, &seg_map, &seg_head_map, &qsa_table_map}) free_mapped(*b);
  for (auto* s : {&stream, &mix_stream, &side_streams[0], &side_streams[1], &route_stream, &ple_stream,
                  &commit_stream, &lazy_stream, &qsa_streams[0], &qsa_streams[1], &qsa_streams[2]})
    destroy_stream(*s);
  for (auto* e : {&side_event, &fork_event, &join_event, &route_fork_event, &route_events[0], &route_events[1],
                  &ple_events[0], &ple_events[1], &window_event, &commit_event_handle, &lazy_events[0], &lazy_events[1]})
    destroy_event(*e);
  for (auto& e : qsa_events) destroy_event(e);
  for (void** p : {reinterpret_cast<void**>(&bias_dev), reinterpret_cast<void**>(&resample_bias_dev), &logprob_work}) {
    free_dev(*p);
    *p = nullptr;
  }
  logprob_rows = 0;
  for (void** p : {&commit_scratch, reinterpret_cast<void**>(&layer_stamps), &layer_waits, &landed_words,
                   reinterpret_cast<void**>(&slot_offsets_dev), &arena}) {
    free_dev(*p);
    *p = nullptr;
  }
  // The pieces point into the arena that was just freed, so they are all dropped together with it.
  pieces = Pieces{};
  for (MappedBlock* b : {&tokens_map, &rows16_map, &heads_map, &gdn_map, &commit_word, &hidden_in_map, &row_words_a,
                         &row_words_b, &row_words_c, &row_words_d, &hidden_map, &expert_ids_map, &ring_word,
                         &served_word, &plan_word, &copies_word, &resident_flag, &window_word, &history_words,
                         &routed_rows_map, &plan_map})
    free_mapped(*b);
  plan_views = {};
  if (previous != device) cudaSetDevice(previous);
  layer_stamps_host.clear();
  slot_kv_tables.clear();
  batch_sessions.clear();
  slot_windows.clear();
  batch_last_use.clear();
}

// Call this before capturing, since capture_window picks its bank by doorbell_bank. It switches
// both ways as experts leave or return to VRAM. Without zero_doorbell_ok it returns at once and
// leaves doorbell_bank as setup set it, false, so the graphs then live in zero_bank.
void VerifyEngine::choose_graph() {
  if (!zero_doorbell_ok || forced_zero || tier.vram_table == nullptr || !has_geometry) return;
  int64_t end = end_layer < 0 ? geometry.layers : end_layer;
  // Starting at 0 means only negative rows can change the minimum, so a result below 0 says that
  // at least one expert in range has no VRAM slot.
  int32_t smallest = 0;
  for (int64_t l = first_layer; l < end; ++l)
    for (int64_t e = 0; e < geometry.experts; ++e) smallest = std::min(smallest, tier.vram_table[l * geometry.experts + e]);
  const bool out = smallest < 0;
  if (out == doorbell_bank) return;
  doorbell_bank = out;
  platform::log_info(kTag, "layers [%lld, %lld) %s", static_cast<long long>(first_layer), static_cast<long long>(end),
                     out ? "have experts out of VRAM: the doorbell graph runs the windows"
                         : "are 100% VRAM resident again: the zero-doorbell graph");
}

// Makes another session current by parking the present graphs under the old session and installing
// a set for the new one. The new session's own parked set comes first; failing that, a set may be
// borrowed from another session and updated in place later, which avoids a new instantiation. With
// `fresh` nothing is borrowed. Binding the current session again is a no-op that commits nothing.
bool VerifyEngine::bind_session(NativeState* p, std::string& error, bool fresh) {
  if (p == nullptr || state == nullptr) {
    error = "verify: bind_session without a session";
    return false;
  }
  if (p == state) return true;
  // What the bound session still has pending is committed first.
  if (!commit(error)) return false;
  ++bind_clock;
  GraphSet away;
  bool any = false;
  // A set has 19 entries: 0 to 8 are the zero-doorbell windows, 9 to 17 the doorbell windows and
  // 18 the commit graph. The 3-token doorbell window is thus entry 12. The unpacking loop below
  // must use the same layout.
  for (int i = 0; i < 9; ++i) {
    away.graphs[i] = zero_bank[i];
    away.stale[i] = zero_stale[i];
    away.graphs[9 + i] = door_bank[i];
    away.stale[9 + i] = door_stale[i];
  }
  away.graphs[18] = commit_graph;
  away.stale[18] = commit_stale;
  for (auto gexec : away.graphs) any = any || gexec != nullptr;
  // An empty set is not parked, as it would be a useless candidate for lending. The stamp records
  // when the set was parked and decides which one is lent first.
  if (any) {
    away.stamp = bind_clock;
    auto it = graph_sets.find(state);
    if (it != graph_sets.end())
      for (auto& gexec : it->second.graphs) destroy_exec(gexec);
    graph_sets[state] = away;
  }
  GraphSet take;
  bool lent = false;
  auto own = graph_sets.find(p);
  if (own != graph_sets.end()) {
    take = own->second;
    graph_sets.erase(own);
  } else if (p != own_state && !fresh) {
    auto pick = graph_sets.end();
    // Picks the set parked longest ago, by the smallest stamp, and never the one of own_state.
    // With stamps 4, 9 and 6 the set stamped 4 is taken. Its former session then has no graphs
    // left and must capture or borrow again.
    for (auto it = graph_sets.begin(); it != graph_sets.end(); ++it)
      if (it->first != own_state && (pick == graph_sets.end() || it->second.stamp < pick->second.stamp)) pick = it;
    if (pick != graph_sets.end()) {
      take = pick->second;
      graph_sets.erase(pick);
      lent = true;
    }
  }
  // Borrowed graphs still address the other session's buffers, so each is marked stale and must be
  // re-recorded before it runs. A session's own set keeps the flags it was parked with, and an
  // empty entry is never stale.
  for (int i = 0; i < 19; ++i) take.stale[i] = take.graphs[i] != nullptr && (lent || take.stale[i]);
  for (int i = 0; i < 9; ++i) {
    zero_bank[i] = take.graphs[i];
    zero_stale[i] = take.stale[i];
    door_bank[i] = take.graphs[9 + i];
    door_stale[i] = take.stale[9 + i];
  }
  commit_graph = take.graphs[18];
  commit_stale = take.stale[18];
  state = p;
  return true;
}

bool VerifyEngine::record_window(int32_t tokens, cudaStream_t on, std::string& error) {
  // When window_body is set it replaces the builder entirely, and its result and error text are
  // passed through unchanged.
  if (window_body) return window_body(*this, tokens, on, error);
  WindowBuilder builder(*this, tokens, on, error);
  return builder.record();
}

// Makes the graph for one token count in the bank chosen by choose_graph, and returns at once when
// a current one exists. A stale graph is updated in place if its new recording allows that,
// otherwise rebuilt. Any failure while dependent launches are enabled goes to pdl_fallback, except
// a failure to begin capturing, which is reported directly.
bool VerifyEngine::capture_window(int32_t tokens, std::string& error) {
  cudaGraphExec_t& slot = doorbell_bank ? door_bank[tokens] : zero_bank[tokens];
  bool& stale = doorbell_bank ? door_stale[tokens] : zero_stale[tokens];
  if (slot != nullptr && !stale) return true;
  // Read before recording, so the error paths know whether this attempt could still fall back. In
  // the retry it is true, which ends the recursion after one extra attempt.
  const bool pdl_was_off = pdl_off;
  // Thread-local mode limits CUDA's checks for unsafe calls during capture to this thread, so
  // other threads can keep allocating or synchronizing.
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    cudaGetLastError();
    error = "verify: begin capture failed";
    return false;
  }
  pdl_live = !pdl_off;
  kernels::pdl_state().launches = 0;
  std::string failure;
  const bool recorded = record_window(tokens, stream, failure);
  pdl_live = false;
  const long launches = kernels::pdl_state().launches;
  cudaGraph_t graph = nullptr;
  // The capture is ended even when recording failed, because the stream would otherwise remain in
  // capture mode and be unusable for the retry. A graph returned from a failed recording is
  // destroyed by the branch below.
  const cudaError_t ended = cudaStreamEndCapture(stream, &graph);
  if (!recorded) {
    if (graph != nullptr) cudaGraphDestroy(graph);
    if (pdl_was_off) {
      error = failure;
      return false;
    }
    return pdl_fallback(tokens, failure, error);
  }
  if (ended != cudaSuccess || graph == nullptr) {
    const std::string text = cudaGetErrorString(ended);
    cudaGetLastError();
    if (pdl_was_off) {
      error = "verify: end capture: " + text;
      return false;
    }
    return pdl_fallback(tokens, text, error);
  }
  bool fresh = true;
  if (slot != nullptr && stale) {
    stale = false;
    cudaGraphExecUpdateResultInfo info{};
    // An update keeps the instantiated graph and only replaces its node parameters, which CUDA
    // permits when the topology matches. On refusal the old graph is destroyed, which nulls the
    // slot, and `fresh` stays true so that a new one is made.
    if (cudaGraphExecUpdate(slot, graph, &info) == cudaSuccess) {
      fresh = false;
    } else {
      cudaGetLastError();
      destroy_exec(slot);
    }
  }
  if (fresh) {
    // Node priorities must be requested here; without the flag the priorities of the streams used
    // while recording would not reach the launched graph.
    const cudaError_t made = cudaGraphInstantiate(&slot, graph, cudaGraphInstantiateFlagUseNodePriority);
    if (made != cudaSuccess) {
      slot = nullptr;
      const std::string text = cudaGetErrorString(made);
      cudaGetLastError();
      cudaGraphDestroy(graph);
      if (pdl_was_off) {
        error = "verify: instantiate: " + text;
        return false;
      }
      return pdl_fallback(tokens, text, error);
    }
  }
  cudaGraphDestroy(graph);
  // Uploads and waits now, so the first real launch does not pay for it. The two results are only
  // logged and do not fail the capture.
  const cudaError_t up = cudaGraphUpload(slot, stream);
  const cudaError_t synced = cudaStreamSynchronize(stream);
  if (fresh) {
    if (pdl_off)
      platform::log_info(kTag, "captured the %d-token window (upload %s, sync %s)", tokens, cudaGetErrorString(up),
                         cudaGetErrorString(synced));
    else
      platform::log_info(kTag, "captured the %d-token window (upload %s, sync %s), %ld programmatic dependent launches",
                         tokens, cudaGetErrorString(up), cudaGetErrorString(synced), launches);
  }
  return true;
}

// Turns dependent launches off for the engine, not just for this token count, so later captures
// also go without them. The slot is emptied and its stale flag cleared first, which makes the
// retry instantiate a new graph instead of updating one recorded the other way.
bool VerifyEngine::pdl_fallback(int32_t tokens, const std::string& failure, std::string& error) {
  platform::log_warning(kTag, "the %d-token window failed with programmatic dependent launch (%s): capturing it without",
                        tokens, failure.c_str());
  cudaGetLastError();
  pdl_off = true;
  cudaGraphExec_t& slot = doorbell_bank ? door_bank[tokens] : zero_bank[tokens];
  bool& stale = doorbell_bank ? door_stale[tokens] : zero_stale[tokens];
  destroy_exec(slot);
  stale = false;
  return capture_window(tokens, error);
}

bool VerifyEngine::capture_bank(std::string& error) {
  choose_graph();
  // Entry 0 of a bank is unused, since the index is the token count itself. At most the sizes 1 to
  // 8 are prepared: a capacity of 4 gives four graphs, and a capacity of 64 still gives eight.
  for (int32_t t = 1; t <= std::min(capacity, 8); ++t)
    if (!capture_window(t, error)) return false;
  return true;
}

// The same update-or-rebuild rule as in capture_window, for graphs that are already recorded. A
// slot that is filled and not stale is left alone and `graph` is ignored. The caller keeps
// ownership of `graph` in every case. On failure the slot is null, and the CUDA error is left
// pending for the caller to read.
bool VerifyEngine::instantiate_graph(cudaGraphExec_t& slot, bool& stale, cudaGraph_t graph, unsigned long long flags) {
  if (slot != nullptr && stale) {
    stale = false;
    cudaGraphExecUpdateResultInfo info{};
    if (cudaGraphExecUpdate(slot, graph, &info) == cudaSuccess) return true;
    cudaGetLastError();
    destroy_exec(slot);
  }
  stale = false;
  if (slot != nullptr) return true;
  if (cudaGraphInstantiate(&slot, graph, flags) != cudaSuccess) {
    slot = nullptr;
    return false;
  }
  return true;
}

// Prepares a session's graphs ahead of use and then binds the former session again, even when a
// capture failed. Since both binds go through bind_session, pending work is committed first. The
// first error is kept; a failure to return is reported only if the captures succeeded.
bool VerifyEngine::capture_windows(NativeState* session, std::string& error, bool fresh) {
  NativeState* previous = state;
  if (!bind_session(session, error, fresh)) return false;
  choose_graph();
  bool ok = capture_commit(error);
  for (int32_t t = 1; ok && t <= std::min(capacity, 8); ++t) ok = capture_window(t, error);
  std::string back;
  if (!bind_session(previous, back, false) && ok) {
    error = back;
    ok = false;
  }
  return ok;
}

// Frees device memory by giving up the graphs of the least recently used batch size. The size
// being built and the one in window_tokens are spared. False means nothing could be dropped, so a
// caller that retries its allocation has to stop there.
bool VerifyEngine::drop_batch_graphs(int32_t needed) {
  bool found = false;
  int32_t victim = 0;
  uint64_t oldest = 0;
  for (const auto& [key, exec] : batch_graphs) {
    if (exec == nullptr) continue;
    // The row count sits in the upper half of the key, with the top bit masked off.
    const auto rows = static_cast<int32_t>((key >> 32) & 0x7fffffffu);
    if (rows == needed || rows == window_tokens) continue;
    const auto use = batch_last_use.find(rows);
    // A size with no recorded use counts as 0 and so goes first. With stamps of 12 for 3 rows and
    // 7 for 5 rows, the 5-row graphs are dropped.
    const uint64_t stamp = use == batch_last_use.end() ? 0 : use->second;
    if (!found || stamp < oldest) {
      found = true;
      victim = rows;
      oldest = stamp;
    }
  }
  if (!found) return false;
  // The whole card is drained because a graph must not be destroyed while a launch of it may still
  // be running.
  cudaDeviceSynchronize();
  const auto window = batch_graphs.find(batch_key(victim));
  if (window != batch_graphs.end()) {
    destroy_exec(window->second);
    batch_graphs.erase(window);
  }
  const auto commit = batch_commit_graphs.find(victim);
  if (commit != batch_commit_graphs.end()) {
    destroy_exec(commit->second);
    batch_commit_graphs.erase(commit);
  }
  batch_last_use.erase(victim);
  platform::log_info(kTag, "the device is full: the %d-row batch window's graphs are given up for the %d-row one's", victim,
                     needed);
  return true;
}

// Counts graph sets held for sessions other than own_state. The bound session's set is not in
// graph_sets while it is bound, so it is added separately when its 1-token graph or commit graph
// exists.
int32_t VerifyEngine::cached_sets() const {
  int32_t n = (state != own_state && (zero_bank[1] != nullptr || commit_graph != nullptr)) ? 1 : 0;
  for (const auto& [key, set] : graph_sets)
    if (key != own_state) ++n;
  return n;
}

// Prepares windows that mix rows of several sessions; setup must have succeeded before. It checks
// that all sessions share the stage's layout, allocates staging and one device block, and writes a
// per-layer table of each session's K/V addresses. The tables hold raw device pointers, so this
// must run again if a session's buffers move.
bool VerifyEngine::init_slots(const std::vector<NativeState*>& slots, std::string& error) {
  core::DeviceScope scope(device);
  if (!has_geometry || state == nullptr) {
    error = "verify: init_slots before init";
    return false;
  }
  if (slots.empty() || slots.size() > 64) {
    error = "verify: init_slots needs 1..64 sessions";
    return false;
  }
  const NativeState& stage = *own_state;
  for (const NativeState* s : slots)
    if (s == nullptr || s->layer_begin != stage.layer_begin || s->layer_end != stage.layer_end ||
        s->gdn_first != stage.gdn_first || s->qsa_first != stage.qsa_first || s->cells > stage.cells) {
      error = "verify: a slot's session is not carved like the stage's own (layer range, a context at most the stage's)";
      return false;
    }
  const uint64_t n = slots.size();
  const uint64_t T = static_cast<uint64_t>(capacity);
  if (batch_commit_map.host == nullptr && !mapped(batch_commit_map, n * (T + 2) * 4 + 16)) {
    error = "verify: the batch commit staging failed";
    return false;
  }
  if (seg_map.host == nullptr && !mapped(seg_map, T * 40)) {
    error = "verify: the batch segment staging failed";
    return false;
  }
  // A window of T rows cannot contain more than T segments, so the head records are limited to the
  // smaller of the session count and the capacity. With 64 sessions and 16 tokens there are 16.
  seg_heads = static_cast<int32_t>(std::min<uint64_t>(n, T));
  if (seg_head_map.host == nullptr && !mapped(seg_head_map, static_cast<uint64_t>(seg_heads) * 40)) {
    error = "verify: the batch segment head staging failed";
    return false;
  }
  // Each head record is 40 bytes, or ten 32-bit words, and its word 3 is preset to 1. For record 2
  // that is word 23 of the block.
  for (int32_t i = 0; i < seg_heads; ++i) static_cast<int32_t*>(seg_head_map.host)[i * 10 + 3] = 1;
  if (qsa_table_map.host == nullptr && !mapped(qsa_table_map, 8192)) {
    error = "verify: the batch QSA table staging failed";
    return false;
  }
  const StateGeometry& g = geometry;
  const kernels::QsaShapes shapes{g.heads, g.kv_heads, g.head_dim, g.rope_dim, g.idx_heads,
                                  g.idx_dim, g.compress, g.idx_top_k, 4};
  if (!kernels::qsa_dec_post_geometry_ok(shapes)) {
    error = "verify: batch windows need the native QSA kernels";
    return false;
  }
  slots_streamed = false;
  const int64_t interval = std::max<int64_t>(g.attn_interval, 1);
  for (int64_t l = first_layer; l < end_layer; ++l) {
    if (!g.attention_layer(l)) continue;
    const size_t a = static_cast<size_t>(l / interval);
    for (const NativeState* s : slots) {
      if (a >= s->qsa_layers.size()) {
        error = "verify: a slot's session is not carved like the stage's own (layer range, a context at most the stage's)";
        return false;
      }
      const QsaLayerState& q = s->qsa_layers[a];
      // Whole and streamed K/V are accepted, but q4 and K8V4 are not, and a rotated layout passes
      // only as K8V5. The branch below narrows this further: only INT8 and K8V5 may be streamed,
      // and FP16 must be entirely resident.
      if ((q.mode != kKvWhole && q.mode != kKvStreamed) || q.is_q4 || q.is_k8v4 || (q.rotated && !q.is_k8v5)) {
        error = "verify: batch windows need INT8, K8V5 or resident FP16 K/V";
        return false;
      }
      if (q.is_int8 || q.is_k8v5) {
        if (q.mode == kKvStreamed) {
          if (q.ring_blocks < 1024) {
            error = "verify: a streamed slot holds too few pages for the resolve; raise --kv-resident";
            return false;
          }
          slots_streamed = true;
        }
      } else if (q.mode != kKvWhole) {
        error = "verify: a batch window's FP16 K/V must be resident (drop --kv-resident)";
        return false;
      }
    }
  }
  const uint64_t A = static_cast<uint64_t>(g.attention_layers());
  const uint64_t A1 = std::max<uint64_t>(A, 1);
  const uint64_t W = native_geometry() == 2 ? 2048 : 2560;
  // The order of these sizes is the order in which parts[] is read below, so an entry added here
  // must be matched there. The maximum with 1 keeps the carry and record parts non-empty for a
  // model without attention layers.
  const uint64_t sizes[] = {n * (T + 2) * 4, A1 * (g.compress - 1) * g.idx_dim * n * 4, T * 40,
                            static_cast<uint64_t>(seg_heads) * 40, 8192, n * 8, W * 36 * 4 * T,
                            A1 * n * sizeof(SlotKvRecord)};
  uint64_t total = 0;
  for (uint64_t s : sizes) total += round256(s);
  if (batch_arena == nullptr && cudaMalloc(&batch_arena, total) != cudaSuccess) {
    cudaGetLastError();
    batch_arena = nullptr;
    error = "verify: the batch buffers do not fit";
    return false;
  }
  cudaMemset(batch_arena, 0, total);
  uint8_t* at = static_cast<uint8_t*>(batch_arena);
  void* parts[8];
  for (int i = 0; i < 8; ++i) {
    parts[i] = at;
    at += round256(sizes[i]);
  }
  batch_commit_dev = parts[0];
  batch_carry = static_cast<float*>(parts[1]);
  batch_seg_table = parts[2];
  batch_seg_heads = parts[3];
  batch_qsa_table = parts[4];
  // The 8192-byte table is used as two halves of 4096 bytes each, which matches the size of the
  // mapped qsa_table_map.
  batch_qsa_table_half = static_cast<uint8_t*>(parts[4]) + 4096;
  slot_ple_table = parts[5];
  batch_ple_states = parts[6];
  auto* records = static_cast<uint8_t*>(parts[7]);
  std::vector<float*> ple(n);
  for (uint64_t i = 0; i < n; ++i) ple[i] = slots[i]->ple_state;
  cudaMemcpy(slot_ple_table, ple.data(), n * 8, cudaMemcpyHostToDevice);
  copy_done();
  slot_kv_tables.assign(A, 0);
  std::vector<SlotKvRecord> table(n);
  const uint64_t carry = static_cast<uint64_t>(g.compress - 1) * g.idx_dim;
  for (int64_t l = first_layer; l < end_layer; ++l) {
    if (!g.attention_layer(l)) continue;
    const uint64_t a = static_cast<uint64_t>(l / interval);
    for (uint64_t i = 0; i < n; ++i) {
      const QsaLayerState& q = slots[i]->qsa_layers[a];
      SlotKvRecord& r = table[i];
      // Cleared for each layer because the table is reused. Without it a resident session would
      // inherit the stream map that the same slot wrote for an earlier layer.
      std::memset(&r, 0, sizeof(r));
      r.k_half = q.k_half;
      r.v_half = q.v_half;
      r.k_int8 = q.k_int8;
      r.v_int8 = q.v_int8;
      r.k_int8_scales = q.k_int8_scales;
      r.v_int8_scales = q.v_int8_scales;
      r.k8v5_k = q.k8v5_k;
      r.k8v5_v = q.k8v5_v;
      r.ring_table = q.ring_table;
      static_assert(sizeof(q.host_planes) <= sizeof(r.host_planes));
      std::memcpy(r.host_planes, &q.host_planes, sizeof(q.host_planes));
      if (q.mode == kKvStreamed) {
        const auto* m = reinterpret_cast<const uint8_t*>(&q.stream_map);
        // The stream map is split over two record fields, the first 64 bytes and up to 8 more, so
        // a map of 72 bytes fits exactly. It is copied only for streamed sessions and stays zero
        // for the others.
        std::memcpy(r.stream_map, m, std::min<size_t>(64, sizeof(q.stream_map)));
        if (sizeof(q.stream_map) > 64) std::memcpy(r.stream_map_tail, m + 64, std::min<size_t>(8, sizeof(q.stream_map) - 64));
      }
      r.pool_carry = q.pool_carry;
      r.pool_sum = q.pool_sum;
      r.pooled_keys = q.pooled_keys;
      // Carries are grouped by session, then by attention layer. With 12 attention layers and a
      // carry of 384 floats, session 2 at attention layer 5 starts at float (2 * 12 + 5) * 384 =
      // 11136.
      r.carry = batch_carry + (i * A + a) * carry;
      r.pool_word = q.pool_word;
      r.cells = static_cast<int32_t>(q.cells);
      r.pooled_stride = static_cast<int32_t>(q.pooled_stride);
    }
    cudaMemcpy(records, table.data(), n * sizeof(SlotKvRecord), cudaMemcpyHostToDevice);
    // The host table is refilled on the next pass of the loop, so the upload has to be finished
    // with it first.
    copy_done();
    // Stores the device address of this layer's n records, indexed by attention layer. Entries for
    // attention layers outside this stage's range keep 0.
    slot_kv_tables[a] = reinterpret_cast<uint64_t>(records);
    records += n * sizeof(SlotKvRecord);
  }
  if (batch_sessions != slots) batch_sessions = slots;
  batch_tail = tail != nullptr;
  // Only newly added entries receive a copy of the engine's sampler; entries that already exist
  // keep their settings when this runs again.
  slot_windows.resize(n, sampler);
  platform::log_info(kTag, "batch windows of up to %lld sequences (layers [%lld, %lld))%s", static_cast<long long>(n),
                     static_cast<long long>(first_layer), static_cast<long long>(end_layer),
                     slots_streamed ? ", the slots' K/V streamed from RAM" : "");
  return true;
}

}  // namespace trevik::models::qwen4exp
