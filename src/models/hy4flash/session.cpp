/*
 * Owns the memory and lifetime of a hy4flash session: its streams and events, forward buffers, KV
 * arrays and its hold on the model's expert tier. A model may be split over two cards, and then
 * the code works on the live members, which use_part exchanges with a parked record before
 * touching the other card. Opening allocates each part and binds raw pointers into a small decode
 * set, and open_prompt puts a larger set in its place until close_prompt. Device memory is
 * contended between forward buffers, KV positions and expert slots, so growth first tries what is
 * free and then borrows from the tier, which later takes its slots back. The forward scratch and
 * the tiers belong to the model and are shared by its sessions.
 */
#include "models/hy4flash/session.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/peer_experts.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/hy4flash/kernels/mla.h"
#include "model/tier_peer_hooks.h"
#include "models/hy4flash/model.h"
#include "platform/cpu_topology.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "platform/memory_figures.h"
#include "prefill/mmq/mmq_bytes.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kTag = "trevik hy4flash";
constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t k2MiB = 2 * kMiB;

// Keeps a zero-sized entry a real allocation, so a null pointer can be read as failure.
uint64_t at_least_16(uint64_t b) { return b < 16 ? 16 : b; }
// Rounds v up to a multiple of m, which must not be zero: round_up(300, 256) is 512.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }
// Negative sizes become 0 instead of wrapping to huge unsigned values in the byte sums.
uint64_t u(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Bytes of `columns` q8_1 columns of n values (blocks of 32 values, 36 bytes each).
uint64_t q8_1_columns(int64_t n, uint64_t columns) { return columns * (u(n) / 32) * 36; }

// Falls back to device 0 when the query fails, so callers always have an index to restore.
int current_device() {
  int d = 0;
  if (cudaGetDevice(&d) != cudaSuccess) {
    cudaGetLastError();
    d = 0;
  }
  return d;
}

// A null handle means the stream was never created and is skipped; passed on to CUDA, it would
// name the default stream. An error is cleared so that a later cudaGetLastError check does not
// pick it up.
void sync_stream(cudaStream_t s) {
  if (s != nullptr && core::window_sync::host_sync(s) != cudaSuccess) cudaGetLastError();
}

// Nulling the handle makes a second call harmless, which teardown relies on when a session was
// opened only halfway.
void destroy_stream(cudaStream_t& s) {
  if (s != nullptr) cudaStreamDestroy(s);
  s = nullptr;
}

void destroy_event(cudaEvent_t& e) {
  if (e != nullptr) cudaEventDestroy(e);
  e = nullptr;
}

// On failure the handle is left null, so destroy_event skips it.
bool make_event(cudaEvent_t& e) {
  if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess) return true;
  e = nullptr;
  cudaGetLastError();
  return false;
}

// Non-blocking streams do not synchronize implicitly with the default stream, so ordering against
// other work has to be explicit. A numerically lower priority is the more urgent one in CUDA.
bool make_stream(cudaStream_t& s, int priority = 0) {
  if (cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, priority) == cudaSuccess) return true;
  s = nullptr;
  cudaGetLastError();
  return false;
}

// The first entry with the name wins. Scratch relies on this: it stores a mapped block twice,
// device alias first, so a lookup by name gives the alias.
void* find(const std::vector<std::pair<const char*, void*>>& list, const char* name) {
  for (const auto& [n, p] : list)
    if (std::strcmp(n, name) == 0) return p;
  return nullptr;
}

// A layer past the end of window_layers counts as not windowed, and so as an indexed one.
bool is_window_layer(const Hy4Params& hp, int32_t l) {
  return static_cast<size_t>(l) < hp.window_layers.size() && hp.window_layers[static_cast<size_t>(l)];
}

bool is_indexed_layer(const Hy4Params& hp, int32_t l) { return !is_window_layer(hp, l); }

int32_t largest_heads(const Hy4Params& hp) {
  int32_t m = 0;
  for (int32_t h : hp.head_counts) m = std::max(m, h);
  return m;
}

// An allocation of the buffer kind, recorded in the lists; the device alias of a mapped block.
void* allocate_entry(const BufferEntry& e, std::vector<void*>& device, std::vector<void*>& host, void** alias) {
  void* p = nullptr;
  if (e.kind == BufferKind::device) {
    if (cudaMalloc(&p, e.bytes) != cudaSuccess) return nullptr;
    device.push_back(p);
    return p;
  }
  // Mapped blocks are also addressable from the device, and portable so that both cards can use
  // them; pinned blocks only serve copies.
  const unsigned flags = e.kind == BufferKind::mapped ? cudaHostAllocPortable | cudaHostAllocMapped : cudaHostAllocDefault;
  if (cudaHostAlloc(&p, e.bytes, flags) != cudaSuccess) return nullptr;
  // The block is recorded before its alias is asked for, so if the mapping fails and null is
  // returned, the owner's list still frees it.
  host.push_back(p);
  if (e.kind == BufferKind::mapped) {
    if (cudaHostGetDevicePointer(alias, p, 0) != cudaSuccess) return nullptr;
  }
  return p;
}

}  // namespace

// ---- sizes -------------------------------------------------------------------------------

int64_t widest_product_row(const Hy4Params& hp, int32_t max_heads) {
  // The widest row a product may take sizes the shared activation buffers, with 16384 as the
  // floor. Value lengths under 256 count as 256, so 64 heads reach 64 * 256 = 16384, just the
  // floor, and 128 heads raise it to 32768.
  const int64_t heads_out = static_cast<int64_t>(max_heads) * std::max(hp.value_length_mla, 256);
  return std::max<int64_t>({16384, hp.n_embd, hp.ffn_length, hp.expert_ffn_length, hp.expert_latent, hp.q_lora_rank,
                            hp.kv_lora_rank, heads_out});
}

// The single list of what a forward set holds, used both to allocate and to estimate, so the two
// cannot drift apart. R is the rows of the set and S the rows of one pass, at most 2048. Buffers
// sized by R hold the whole set, those sized by S only one pass at a time. A name here must match
// the string given to ForwardSet::get, which returns null for an unknown one.
std::vector<BufferEntry> forward_set_buffers(const Hy4Params& hp, int32_t rows, const SetShape& shape) {
  const uint64_t R = u(rows), S = std::min<uint64_t>(R, 2048), W = u(hp.n_embd), Q = u(hp.q_lora_rank),
                 C = u(hp.kv_lora_rank), Dk = u(hp.key_length_mla), Dv = u(hp.value_length_mla),
                 Fd = u(hp.ffn_length), E = u(hp.expert_count), K = u(hp.expert_used), Fe = u(hp.expert_ffn_length),
                 Le = u(hp.expert_latent), Hi = u(hp.indexer_heads), Di = u(hp.indexer_key_length), L = u(hp.layers),
                 Hm = u(shape.max_heads), P = u(shape.indexed_positions);
  // Rounds up: 5000 rows give S = 2048 and 3 passes. Zero rows give zero passes and avoid the
  // division by zero.
  const uint64_t passes = S == 0 ? 0 : (R + S - 1) / S;
  // Bytes of engram rows for one token: an ngram_size of 3 with 8 heads per n-gram makes 2 * 8 =
  // 16 rows. It is 0 without an engram, and the lookup buffers are then left out.
  const uint64_t G = hp.has_engram ? u(hp.ngram_size - 1) * u(hp.heads_per_ngram) * hp.engram_row_bytes : 0;
  // Caps the row-expert pairs that the gate buffers must hold at once: 8 rows with 8 experts make
  // 64, while 32768 rows with 8 would make 262144 and are held to 32768.
  const uint64_t pairs = std::min<uint64_t>(R * K, 32768);
  std::vector<BufferEntry> b;
  const auto dev = [&](const char* n, uint64_t bytes) { b.push_back({n, at_least_16(bytes), BufferKind::device}); };
  dev("streams", R * W * 16);
  dev("streams_next", R * W * 16);
  dev("hc_mix", R * 96);
  dev("hc_partial", R * 288);
  dev("embed_rows", R * W * 4);
  dev("layer_in", R * W * 4);
  dev("attn_normed", R * W * 4);
  dev("attn_out", S * W * 4);
  dev("qa_rows", S * Q * 4);
  dev("qa_normed", S * Q * 4);
  dev("q_heads", S * Dk * Hm * 4);
  dev("kva_rows", S * 2304);
  dev("q_latent", S * C * Hm * 4);
  dev("q_rows", S * Hm * 2304);
  dev("attn_latent", S * C * Hm * 4);
  dev("attn_v", S * Dv * Hm * 4);
  dev("attn_gate_rows", S * Dv * Hm * 4);
  dev("idx_k", S * Di * 4);
  dev("idx_k_normed", S * Di * 4);
  dev("idx_value", S * Di * 4);
  dev("idx_gate", S * Di * 4);
  dev("idx_q", S * Di * Hi * 4);
  dev("idx_weights", S * Hi * 4);
  dev("attn_cells", S * P * 4);
  dev("spans_dev", S * 16);
  // One table for each layer and pass, so a table still being copied for one layer is not
  // overwritten by the next.
  b.push_back({"spans_host", at_least_16(S * L * passes * 16), BufferKind::pinned});
  // Sized for the largest of three shapes: a pass through the dense layer, all rows through one
  // expert, or a batch of pairs. For a few rows the pairs win, since 8 rows with 8 experts make 64
  // pairs. The rows here are twice as wide as in swiglu_rows.
  dev("gate_rows", 4 * std::max({2 * S * Fd, 2 * R * Fe, 2 * pairs * Fe}));
  dev("swiglu_rows", 4 * std::max({S * Fd, R * Fe, pairs * Fe}));
  dev("route_logits", R * E * 4);
  // 64 bytes a row hold sixteen 4-byte entries, which is why Session::open refuses a pack that
  // routes more than 16 experts a token.
  dev("route_weights", R * 64);
  dev("route_ids", R * 64);
  dev("moe_in", R * Le * 4);
  dev("moe_latent_out", R * Le * 4);
  dev("engram_normed", S * W * 4);
  dev("engram_kv_rows", S * W * 20);
  dev("engram_mult", S * 4);
  if (G > 0) dev("engram_lookup", round_up(S * G, 4));
  dev("expert_rows", R * K * Le * 4);
  dev("pair_slots", R * K * 4);
  // The 512 extra bytes are 128 more int32 entries; ForwardSet::allocate fills them too, so this
  // padding and its + 128 must change together. The same holds for row_iota.
  dev("pair_iota", R * K * 4 + 512);
  dev("row_iota", (S + 128) * 4);
  if (G > 0) b.push_back({"engram_host", at_least_16(round_up(R * G, 4)), BufferKind::mapped});
  b.push_back({"embed_host", at_least_16(R * W * 4), BufferKind::mapped});
  b.push_back({"engram_mult_host", at_least_16(R * 4), BufferKind::mapped});
  // Only sets larger than the 8-row decode set get these tables, and only when all experts are in
  // VRAM. Otherwise their names are missing and a lookup gives null.
  const bool picks = R > 8 && shape.pick_tables;
  if (picks) {
    static const char* const kTables[2][5] = {
        {"row_lists_0", "row_offsets_0", "pair_maps_0", "gate_up_ptrs_0", "down_ptrs_0"},
        {"row_lists_1", "row_offsets_1", "pair_maps_1", "gate_up_ptrs_1", "down_ptrs_1"}};
    b.push_back({"route_ids_host", at_least_16(R * K * 4), BufferKind::pinned});
    // Two complete sets of tables, so the host can fill one while copies or launches still read
    // the other.
    for (const auto& t : kTables) {
      b.push_back({t[0], at_least_16(R * K * 4), BufferKind::pinned});
      b.push_back({t[1], at_least_16((E + 32) * 8), BufferKind::pinned});
      b.push_back({t[2], at_least_16(R * K * 4), BufferKind::pinned});
      b.push_back({t[3], at_least_16(E * 8), BufferKind::pinned});
      b.push_back({t[4], at_least_16(E * 8), BufferKind::pinned});
    }
  }
  const int64_t widest = widest_product_row(hp, shape.max_heads);
  // Takes the larger of two uses: one latent or value row for each head of a pass, or one row of
  // the widest product for each row of the pass.
  dev("mmq_act", std::max(prefill::mmq::q8_1_bytes(S * Hm, static_cast<int64_t>(std::max(C, Dk))),
                          prefill::mmq::q8_1_bytes(S, widest)));
  if (picks) {
    dev("moe_act", prefill::mmq::q8_1_bytes(R, static_cast<int64_t>(Le)));
    dev("mmq_act_in", prefill::mmq::q8_1_bytes(S, static_cast<int64_t>(W)));
  }
  return b;
}

// Lists the buffers that do not depend on the rows of a prompt. They are allocated once per part
// and shared by the sessions of the model. The sizes rest on max_heads, indexed_positions and
// blob_stride, which alloc_part must therefore set before make_scratch runs.
std::vector<BufferEntry> scratch_buffers(const Hy4Params& hp, int64_t max_context, uint64_t blob_stride,
                                         int32_t max_heads, int32_t indexed_positions) {
  std::vector<BufferEntry> b;
  const auto dev = [&](const char* n, uint64_t bytes) { b.push_back({n, at_least_16(bytes), BufferKind::device}); };
  // A pool size of zero or less counts as 1, which keeps the division below defined.
  const uint64_t kpool = u(std::max(hp.indexer_kpool, 1));
  dev("idx_scores", (u(max_context) / kpool + 1) * 256);
  dev("idx_meta", 768);
  dev("pos_word", 16);
  b.push_back({"pos_host", 16, BufferKind::pinned});
  // The layers share one attention scratch, so it takes the largest need of any layer. A windowed
  // layer attends to sliding_window cells, an indexed one to indexed_positions.
  uint64_t attend = 0;
  for (int32_t l = 0; l < hp.layers; ++l) {
    const int32_t cells = is_window_layer(hp, l) ? hp.sliding_window : indexed_positions;
    attend = std::max(attend, mla_scratch_bytes(hp.head_counts[static_cast<size_t>(l)], cells, 8));
  }
  dev("attend_scratch", attend);
  dev("q8_work", std::max<uint64_t>(65536, q8_1_columns(widest_product_row(hp, max_heads), 8)));
  dev("layer_in_q8", q8_1_columns(hp.n_embd, 64));
  dev("moe_in_q8", q8_1_columns(hp.expert_latent, 64));
  dev("grouped_scratch", u(kernels::native_expert_grouped_bytes(1024, hp.expert_ffn_length)));
  dev("expert_rows", u(hp.expert_latent) * 4096);
  dev("plan_dev", 22552);
  dev("copy_plan_dev", 14360);
  b.push_back({"ids_mapped", 4096, BufferKind::mapped});
  b.push_back({"words_mapped", 64, BufferKind::mapped});
  b.push_back({"stage_words", 16 * kMiB, BufferKind::mapped});
  // Some tensor types need extra bytes behind a row. The staging buffers get the largest such pad
  // over the experts that are present, and at least 16 bytes.
  uint64_t pad = 16;
  for (const Hy4ExpertLayer& e : hp.expert_layout) {
    if (!e.present) continue;
    if (prefill::mmq::covers(e.gate_type))
      pad = std::max(pad, u(prefill::mmq::row_pad_bytes(e.gate_type, hp.expert_latent)));
    if (prefill::mmq::covers(e.down_type))
      pad = std::max(pad, u(prefill::mmq::row_pad_bytes(e.down_type, hp.expert_ffn_length)));
  }
  static const char* const kPlan[2][5] = {{"plan0_staging", "plan0_b", "plan0_c", "plan0_d", "plan0_e"},
                                          {"plan1_staging", "plan1_b", "plan1_c", "plan1_d", "plan1_e"}};
  // Two plans with identical buffers; each staging buffer holds 16 expert blobs plus the pad, and
  // make_scratch zeroes that pad.
  for (const auto& p : kPlan) {
    dev(p[0], blob_stride * 16 + pad);
    dev(p[1], 131072);
    dev(p[2], 68);
    dev(p[3], 128);
    dev(p[4], 128);
  }
  dev("moe_q8_in", prefill::mmq::q8_1_bytes(32768, hp.expert_latent));
  dev("moe_q8_hidden", prefill::mmq::q8_1_bytes(32768, hp.expert_ffn_length));
  dev("head_ids", u(max_heads) * 8192 + 512);
  dev("head_offsets", (u(max_heads) + 1) * 4);
  // 2049 pairs of int32 make 2049 * 8 = 16392 bytes; make_scratch fills them with the same count.
  dev("mmq_bounds", 16392);
  return b;
}

// Picks how many rows a prompt window holds. Short prompts get their own length, at least 8. From
// 1024 tokens on it is the next power of two, capped by length and context: 5000 tokens give 8192,
// and 200000 tokens give 16384, or 8192 when the context is past 262144. A positive B overrides
// all of this, while X can only lower the result.
int32_t prompt_rows(int32_t n, int32_t B, int32_t X, int64_t max_context) {
  int32_t M = std::max(n, 8);
  if (n >= 1024) {
    const int64_t K0 = max_context > 262144 ? 8192 : n <= 131072 ? 32768 : 16384;
    // 64-bit, because doubling past a length close to the int32 limit would overflow 32 bits.
    int64_t p = 1;
    while (p < n) p *= 2;
    M = static_cast<int32_t>(std::min<int64_t>(K0, p));
  }
  return B > 0 ? B : (X > 0 && X < M ? X : M);
}

// ---- ForwardSet ----------------------------------------------------------------------------

void* ForwardSet::get(const char* name) const { return find(buffers, name); }

// Only forgets the pointers. Whoever calls it must have freed the blocks or handed them on, as
// release does.
void ForwardSet::clear() {
  rows = pass_rows = passes = 0;
  device_allocs.clear();
  host_allocs.clear();
  buffers.clear();
  aliases.clear();
}

// Exchanges every field, so ownership of the blocks moves without copying. A new field has to be
// added here and in clear.
void ForwardSet::swap(ForwardSet& o) {
  std::swap(rows, o.rows);
  std::swap(pass_rows, o.pass_rows);
  std::swap(passes, o.passes);
  device_allocs.swap(o.device_allocs);
  host_allocs.swap(o.host_allocs);
  buffers.swap(o.buffers);
  aliases.swap(o.aliases);
}

// Frees what this set held before taking over the other, which is left empty by the exchange.
// Pointers bound to the old blocks are stale afterwards and need bind_forward_set.
void ForwardSet::assign(ForwardSet&& o) {
  release();
  swap(o);
}

// Frees by kind, since device and host blocks have different free calls, then empties the lists so
// that a repeat frees nothing. The caller must make sure that no queued work still uses the
// blocks.
void ForwardSet::release() {
  for (void* p : device_allocs) cudaFree(p);
  for (void* p : host_allocs) cudaFreeHost(p);
  if (!device_allocs.empty() || !host_allocs.empty()) cudaGetLastError();
  clear();
}

// With a counter it only adds up the sizes and leaves the set as it is; without one it replaces
// the set's blocks. A failure releases whatever was allocated, so a set is either complete or
// empty, and a caller can simply retry with fewer rows.
bool ForwardSet::allocate(Session& s, ForwardSet& set, int32_t rows, std::string& error, uint64_t* counter) {
  SetShape shape;
  shape.max_heads = s.max_heads;
  shape.indexed_positions = s.indexed_positions;
  shape.pick_tables = s.live.tier != nullptr && s.live.tier->all_in_vram();
  const std::vector<BufferEntry> list = forward_set_buffers(s.hp, rows, shape);
  if (counter != nullptr) {
    // Each entry is counted in steps of 2 MiB, so a 16-byte buffer adds 2 MiB. Host entries are
    // counted as well, which keeps the estimate on the high side for the card.
    for (const BufferEntry& e : list) *counter += round_up(e.bytes, k2MiB);
    return true;
  }
  set.release();
  bool ok = true;
  for (const BufferEntry& e : list) {
    void* alias = nullptr;
    void* p = allocate_entry(e, set.device_allocs, set.host_allocs, &alias);
    if (p == nullptr) {
      ok = false;
      break;
    }
    // A set stores the host address of a mapped block in buffers and its device alias in aliases,
    // unlike Scratch, which keeps both in buffers.
    set.buffers.emplace_back(e.name, p);
    if (e.kind == BufferKind::mapped) set.aliases.emplace_back(e.name, alias);
  }
  if (ok) {
    set.rows = rows;
    set.pass_rows = std::min(rows, 2048);
    // Must round as forward_set_buffers does, because the span table was sized for that number of
    // passes.
    set.passes = set.pass_rows == 0 ? 0 : (rows + set.pass_rows - 1) / set.pass_rows;
    const int64_t pairs = static_cast<int64_t>(rows) * s.hp.expert_used + 128;
    prefill::mmq::iota(static_cast<int32_t*>(set.get("pair_iota")), pairs, s.live.stream);
    prefill::mmq::iota(static_cast<int32_t*>(set.get("row_iota")), set.pass_rows + 128, s.live.stream);
    // The iota calls return no status, so a failed launch shows up only in the last error. Waiting
    // here means that the tables are complete before anyone reads them.
    ok = cudaGetLastError() == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess;
  }
  if (!ok) {
    set.release();
    cudaGetLastError();
    error = "out of device memory for " + std::to_string(rows) + " rows";
    return false;
  }
  return true;
}

// ---- Scratch -------------------------------------------------------------------------------

void Scratch::init() {
  device = -1;
  decode_set.release();
  batch_set.release();
  graphs.clear();
  device_allocs.clear();
  host_allocs.clear();
  buffers.clear();
  router_count = handoff_count = 0;
}

void* Scratch::get(const char* name) const { return find(buffers, name); }

// The last holder may let go on any thread with any card current, so the owning device is selected
// first and the previous one restored at the end. Graphs go before the buffers whose addresses
// they have recorded.
Scratch::~Scratch() {
  const int previous = current_device();
  if (device >= 0) cudaSetDevice(device);
  for (cudaGraphExec_t g : graphs)
    if (g != nullptr) cudaGraphExecDestroy(g);
  decode_set.release();
  batch_set.release();
  for (void* p : device_allocs) cudaFree(p);
  for (void* p : host_allocs) cudaFreeHost(p);
  cudaGetLastError();
  cudaSetDevice(previous);
}

// ---- Session: parts ------------------------------------------------------------------------

Session::Session(Hy4Model& m) : model(m), hp(m.pack.hp) {
  live.mmq = prefill::mmq::make_context();
}

// Part 1 is on the main card too when there is no second card, so the result is a usable device
// either way.
int Session::part_card(int part) const {
  if (part == 0) return model.main_card;
  return model.split.second_card >= 0 ? model.split.second_card : model.main_card;
}

// Exchanges the per-part members with a record, so running it twice on the same record restores
// both sides. A new per-part member has to be added here, or it would stay live for the wrong card
// after a switch. Members left out, such as the KV row pointers, are shared by both parts.
void Session::stash_part(SessionPart& r) {
  r.scratch.swap(live.scratch);
  r.tier.swap(live.tier);
  r.prompt_set.swap(live.prompt_set);
  r.mmq.swap(live.mmq);
  std::swap(r.rope_table, live.rope_table);
  r.ring.swap(live.ring);
  std::swap(r.stream, live.stream);
  std::swap(r.expert_stream, live.expert_stream);
  std::swap(r.side_stream, live.side_stream);
  std::swap(r.ahead_stream, live.ahead_stream);
  std::swap(r.engram_event, live.engram_event);
  std::swap(r.ahead_event, live.ahead_event);
  std::swap(r.moe_events, live.moe_events);
  std::swap(r.plan_events, live.plan_events);
  std::swap(r.ahead_word, live.ahead_word);
  std::swap(r.head_rows, live.head_rows);
  std::swap(r.logits, live.logits);
  std::swap(r.logprob_scratch, live.logprob_scratch);
  std::swap(r.draw_out, live.draw_out);
  std::swap(r.draw_host, live.draw_host);
  std::swap(r.tier_in_rows, live.tier_in_rows);
  std::swap(r.tier_in_dev, live.tier_in_dev);
  std::swap(r.tier_out_rows, live.tier_out_rows);
  std::swap(r.tier_out_dev, live.tier_out_dev);
  std::swap(r.handoff_tier, live.handoff_tier);
  std::swap(r.tier_lent, live.tier_lent);
  std::swap(r.moe_first, live.moe_first);
  std::swap(r.moe_count, live.moe_count);
}

void Session::load_part(SessionPart& r) {
  stash_part(r);  // an exchange: the record keeps the values that were live
  // The bound raw pointers are not part of the exchange and still point into the other card's
  // buffers, so they are derived again from the incoming scratch and set.
  if (live.scratch) bind_scratch(*live.scratch);
  // An open prompt set has priority; then comes the batch set if batch mode is on and it has rows,
  // and otherwise the decode set.
  if (live.prompt_set.rows > 0) {
    bind_forward_set(live.prompt_set);
  } else if (live.scratch) {
    bind_forward_set(batch_mode && live.scratch->batch_set.rows > 0 ? live.scratch->batch_set
                                                                     : live.scratch->decode_set);
  }
}

// Makes a part's members live and selects its card. Without a split it returns at once and leaves
// the current device as it was. On a split the device is set even if the part is already live,
// since other code may have changed it.
void Session::use_part(int part) {
  if (!split) return;
  if (part != cur_part) {
    SessionPart& parked = parts[part];
    // The live members go to the record of the live part; the record of `part` comes in.
    stash_part(parts[cur_part]);
    load_part(parked);
    cur_part = part;
  }
  cudaSetDevice(part_card(part));
}

// Caches pointers into the scratch, so it must run again whenever another scratch becomes live.
void Session::bind_scratch(Scratch& s) {
  bound_scratch = &s;
  q8_work = s.get("q8_work");
  layer_in_q8 = s.get("layer_in_q8");
  mmq_bounds = static_cast<const int32_t*>(s.get("mmq_bounds"));
  head_ids = static_cast<int32_t*>(s.get("head_ids"));
  head_offsets = static_cast<int32_t*>(s.get("head_offsets"));
  stage_words_dev = static_cast<int32_t*>(s.get("stage_words"));
  stage_words = nullptr;
  // The name occurs twice in the list, device alias first and host address second. The lookup
  // above took the first for stage_words_dev; the second match is what the host writes through.
  int seen = 0;
  for (const auto& [name, p] : s.buffers) {
    if (std::strcmp(name, "stage_words") == 0 && ++seen == 2) stage_words = static_cast<int32_t*>(p);
  }
}

// Caches pointers into the set, which must therefore outlive the binding. Releasing a bound set
// has to be followed by binding another before the next forward pass.
void Session::bind_forward_set(ForwardSet& set) {
  bound_set = &set;
  set_rows = set.rows;
  pass_rows = set.pass_rows;
  // Told apart by address: only the session's own prompt set counts, not the decode or batch set
  // of the shared scratch.
  own_set_bound = &set == &live.prompt_set;
  mmq_in_type = -1;
  layer_in = static_cast<float*>(set.get("layer_in"));
  streams = static_cast<float*>(set.get("streams"));
  streams_next = static_cast<float*>(set.get("streams_next"));
  attn_normed = static_cast<float*>(set.get("attn_normed"));
  // The feed-forward output reuses the memory of the normalized attention input, so that input is
  // gone once the output is written.
  ffn_out = attn_normed;
  mmq_act = set.get("mmq_act");
  // Null for a set made without pick tables, such as the decode set.
  mmq_act_in = set.get("mmq_act_in");
  row_iota = static_cast<const int32_t*>(set.get("row_iota"));
}

void* Session::alloc_device(uint64_t bytes, bool& ok) {
  // The flag is sticky: after one failure the following calls do nothing, so a run of allocations
  // can be checked once at its end.
  if (!ok) return nullptr;
  void* p = nullptr;
  if (cudaMalloc(&p, at_least_16(bytes)) != cudaSuccess) {
    cudaGetLastError();
    ok = false;
    return nullptr;
  }
  // Goes to whichever list is current; make_scratch redirects it for a while so that blocks made
  // there belong to the scratch and not to the session.
  alloc_list->push_back(p);
  return p;
}

void* Session::alloc_pinned(uint64_t bytes, bool& ok) {
  if (!ok) return nullptr;
  void* p = nullptr;
  if (cudaHostAlloc(&p, at_least_16(bytes), cudaHostAllocDefault) != cudaSuccess) {
    cudaGetLastError();
    ok = false;
    return nullptr;
  }
  host_alloc_list->push_back(p);
  return p;
}

core::KvPoolBudget& Session::pool_of(int part) { return model.kv_pools[part]; }

int64_t Session::max_context() { return model.max_context_; }

model::GraphCache* Session::batch_state() { return &model.graph_cache; }

// ---- creation and teardown -----------------------------------------------------------------

std::unique_ptr<model::ModelSession> make_session(Hy4Model& m, std::string& error) {
  auto s = std::make_unique<Session>(m);
  // On failure the half-opened session is destroyed here, which works because its destructor and
  // the destroy helpers skip null handles.
  if (!s->open(error)) return nullptr;
  return s;
}

bool Session::open(std::string& error) {
  core::DeviceScope scope(model.main_card);
  if (hp.expert_used > 16) {
    error = "the pack routes " + std::to_string(hp.expert_used) + " experts a token, more than the windows hold";
    return false;
  }
  // Each position stores key_length * 2 / kpool bytes of pooled key, which must come out whole: a
  // length of 128 with a pool of 4 gives 64 bytes.
  if (hp.indexer_kpool <= 0 || (hp.indexer_key_length * 2) % hp.indexer_kpool != 0) {
    error = "the indexer's pooled keys do not divide into positions";
    return false;
  }
  split = model.split.split_layer > 0;
  split_layer = model.split.split_layer;
  const int count = split ? 2 : 1;
  bool ok = true;
  for (int part = 0; part < count && ok; ++part) {
    // alloc_part fills the live members, so part 1 has to be made live before its turn.
    if (part == 1) use_part(1);
    ok = alloc_part(part, error);
  }
  // Runs on failure too, so the destructor finds part 0 live as it does in a fully opened session.
  if (split) {
    use_part(0);
    cudaSetDevice(model.main_card);
  }
  if (!ok) return false;
  for (int part = 0; part < count; ++part) {
    // Only joins tiers that the model already has; for the first session they are opened later by
    // settle.
    if (!model.tiers[part].tier) continue;
    PartRestore back(*this, cur_part);
    use_part(part);
    if (!attach_tier(error)) return false;
  }
  return true;
}

bool Session::alloc_part(int part, std::string& error) {
  live.moe_first = model.split.moe_first[part];
  live.moe_count = model.split.moe_count[part];
  if (!make_stream(live.stream) || !make_stream(live.ahead_stream) || !make_event(live.ahead_event)) {
    error = "cannot create a stream";
    return false;
  }
  // The constructor made the context of part 0; the second part needs its own, as the context is
  // exchanged along with the part.
  if (part == 1) live.mmq = prefill::mmq::make_context();
  // Head rows, draw buffers, logits and log-probability scratch exist only on the last part, where
  // the final layer's output ends up.
  const bool last = part == last_part();
  bool ok = true;
  if (last) live.head_rows = alloc_device(hp.n_embd > 0 ? u(hp.n_embd) * 32 : 16, ok);
  live.ahead_word = alloc_device(16, ok);
  if (ok && cudaMemset(live.ahead_word, 0, 16) != cudaSuccess) {
    cudaGetLastError();
    ok = false;
  }
  // Set before the scratch is made, since both its sizes and the decode set's depend on it. With a
  // top_k of 512 and a pool of 4 it is 520 positions.
  indexed_positions = hp.indexer_top_k + 2 * hp.indexer_kpool;
  max_heads = largest_heads(hp);
  if (last) {
    live.draw_out = alloc_device(128, ok);
    live.draw_host = alloc_pinned(32, ok);
  }
  blob_stride = model.expert_blob_stride();
  if (ok) {
    for (auto& pair : live.plan_events)
      for (cudaEvent_t& e : pair) ok = ok && make_event(e);
    // The greatest priority is the numerically lowest value. If the range cannot be read, 0 is
    // used, which is the default priority.
    int least = 0, greatest = 0;
    if (cudaDeviceGetStreamPriorityRange(&least, &greatest) != cudaSuccess) {
      cudaGetLastError();
      greatest = 0;
    }
    ok = ok && make_stream(live.expert_stream) && make_stream(live.side_stream, greatest);
    for (cudaEvent_t& e : live.moe_events) ok = ok && make_event(e);
  }
  if (ok) {
    // The first session on a part builds the scratch and later ones share it. The model's pointer
    // is set only after make_scratch succeeded, so a failed attempt leaves nothing half-built for
    // the next session.
    std::shared_ptr<Scratch>& shared = model.scratch[part];
    if (!shared) {
      auto fresh = std::make_shared<Scratch>();
      fresh->init();
      fresh->device = part_card(part);
      if (!make_scratch(*fresh, error)) return false;
      shared = std::move(fresh);
    }
    live.scratch = shared;
    bind_scratch(*live.scratch);
  }
  // The tables cover all layers and are cleared once, with part 0. The second part only fills in
  // its own layers, so clearing them again would lose the first part's pointers.
  if (part == 0) {
    const size_t L = static_cast<size_t>(std::max(hp.layers, 0));
    kv_rows.assign(L, nullptr);
    idx_ring_a.assign(L, nullptr);
    idx_ring_b.assign(L, nullptr);
    idx_keys.assign(L, nullptr);
  }
  core::KvArrays& set = kv[part];
  // Bytes per position. Storing f32 doubles 1152 to 2304; the fp8 form takes priority, but only
  // for indexed layers, as windowed ones have their own figure below.
  const uint64_t indexed_row = model.kv_fp8 ? 656 : model.kv_f32 ? 2304 : 1152;
  const uint64_t window_row = model.kv_f32 ? 2304 : 1152;
  if (ok) {
    std::string why;
    for (int32_t l = 0; l < hp.layers && ok; ++l) {
      if (part_of_layer(l) != part || !is_indexed_layer(hp, l)) continue;
      // Laid out for the full context here, while back_kv puts memory behind the positions as they
      // are needed.
      kv_rows[static_cast<size_t>(l)] = set.add(indexed_row, model.max_context_, why);
      if (kv_rows[static_cast<size_t>(l)] != nullptr)
        idx_keys[static_cast<size_t>(l)] =
            set.add(u(hp.indexer_key_length) * 2 / u(hp.indexer_kpool), model.max_context_, why);
      if (kv_rows[static_cast<size_t>(l)] == nullptr || idx_keys[static_cast<size_t>(l)] == nullptr) {
        error = why;
        return false;
      }
    }
  }
  if (ok) {
    // Everything whose size does not grow with the context shares one block. This loop adds up the
    // sizes and the next one hands out the offsets, so both must visit the layers in the same
    // order with the same rounding. An indexed layer with a key length of 128 takes 2 * 139264 =
    // 278528 bytes.
    uint64_t fixed = 0;
    for (int32_t l = 0; l < hp.layers; ++l) {
      if (part_of_layer(l) != part) continue;
      fixed += is_window_layer(hp, l) ? round_up(u(hp.sliding_window + 256) * window_row, 256)
                                      : 2 * round_up(u(hp.indexer_key_length) * 1088, 256);
    }
    // 32 bytes per vocabulary entry hold eight rows of float logits, as many rows as the decode
    // set has.
    const uint64_t logits_bytes = round_up(u(hp.n_vocab) * 32, 256);
    // Rounds the vocabulary up to chunks of 2048: 100000 entries make 49 chunks, so 49 * 4224 +
    // 4192 = 211168 bytes, rounded up to 211200.
    const uint64_t logprob_bytes = round_up((u(hp.n_vocab) + 2047) / 2048 * 4224 + 4192, 256);
    if (last) fixed += logits_bytes + logprob_bytes;
    std::string why;
    uint8_t* block = fixed > 0 ? static_cast<uint8_t*>(set.add_bytes(fixed, why)) : nullptr;
    if (fixed > 0 && block == nullptr) {
      ok = false;
    } else {
      uint64_t at = 0;
      for (int32_t l = 0; l < hp.layers; ++l) {
        if (part_of_layer(l) != part) continue;
        const size_t i = static_cast<size_t>(l);
        if (is_window_layer(hp, l)) {
          kv_rows[i] = block + at;
          at += round_up(u(hp.sliding_window + 256) * window_row, 256);
        } else {
          const uint64_t half = round_up(u(hp.indexer_key_length) * 1088, 256);
          idx_ring_a[i] = block + at;
          idx_ring_b[i] = block + at + half;
          at += 2 * half;
        }
      }
      // The layer loop has left at just behind the last ring, which is where the two extra regions
      // were counted.
      if (last) {
        live.logits = block + at;
        live.logprob_scratch = block + at + logits_bytes;
      }
    }
  }
  if (!ok) {
    cudaGetLastError();
    error = "out of device memory for the session";
    return false;
  }
  bind_forward_set(live.scratch->decode_set);
  return true;
}

bool Session::make_scratch(Scratch& s, std::string& error) {
  std::vector<void*>* own = alloc_list;
  std::vector<void*>* own_host = host_alloc_list;
  alloc_list = &s.device_allocs;
  host_alloc_list = &s.host_allocs;
  // Puts the session's own lists back on every return path, early failures included.
  struct Back {
    Session& s;
    std::vector<void*>* d;
    std::vector<void*>* h;
    ~Back() {
      s.alloc_list = d;
      s.host_alloc_list = h;
    }
  } back{*this, own, own_host};
  const std::vector<BufferEntry> list =
      scratch_buffers(hp, model.max_context_, blob_stride, max_heads, indexed_positions);
  bool ok = true;
  for (const BufferEntry& e : list) {
    void* alias = nullptr;
    void* p = allocate_entry(e, s.device_allocs, s.host_allocs, &alias);
    if (p == nullptr) {
      ok = false;
      break;
    }
    // The alias must be stored first, since lookups by name take the first match and bind_scratch
    // takes the second as the host address.
    s.buffers.emplace_back(e.name, e.kind == BufferKind::mapped ? alias : p);
    if (e.kind == BufferKind::mapped) s.buffers.emplace_back(e.name, p);  // the host side after its alias
    if (std::strcmp(e.name, "attend_scratch") == 0) ok = cudaMemset(p, 0, e.bytes) == cudaSuccess;
    if (std::strcmp(e.name, "words_mapped") == 0) std::memset(p, 0, 8);
    // Both tests are needed, because plan_dev also starts with plan but has no pad.
    if (std::strncmp(e.name, "plan", 4) == 0 && std::strstr(e.name, "_staging") != nullptr) {
      // Only the pad behind the 16 blobs is zeroed; the blobs themselves are overwritten when
      // experts are staged.
      const uint64_t used = blob_stride * 16;
      ok = cudaMemset(static_cast<uint8_t*>(p) + used, 0, e.bytes - used) == cudaSuccess;
    }
    if (std::strcmp(e.name, "mmq_bounds") == 0) {
      // Entry i becomes the pair (0, i), the bounds of a single run of i rows, for i from 0 to
      // 2048. The even elements stay at the vector's initial 0.
      std::vector<int32_t> pairs(2 * 2049);
      for (int32_t i = 0; i <= 2048; ++i) pairs[static_cast<size_t>(2 * i + 1)] = i;
      ok = cudaMemcpy(p, pairs.data(), 16392, cudaMemcpyHostToDevice) == cudaSuccess;
    }
    if (!ok) break;
  }
  // A cudaMemset on device memory may return before the fill is done, so with an integrated GPU
  // the default stream is awaited before the buffers are used.
  if (ok && core::any_integrated_gpu() && cudaStreamSynchronize(nullptr) != cudaSuccess) ok = false;
  if (!ok) {
    cudaGetLastError();
    error = "out of device memory for the forward scratch";
    return false;
  }
  // Eight rows match the logits buffer, and they keep this set below the threshold for pick
  // tables.
  return ForwardSet::allocate(*this, s.decode_set, 8, error);
}

// Tears down the live part, so the destructor makes each part live in turn. All streams are
// drained first, because queued work may still use the buffers, graphs and events released after
// it. The scratch reference goes last, and its memory stays if the model or another session holds
// it.
void Session::teardown_part() {
  sync_stream(live.expert_stream);
  sync_stream(live.side_stream);
  sync_stream(live.stream);
  sync_stream(live.ahead_stream);
  close_ring();
  if (live.prompt_set.rows > 0 || !live.prompt_set.device_allocs.empty()) live.prompt_set.release();
  if (live.tier && live.tier->pool) live.tier->pool->close_batch();
  release_layer_graphs();
  drafter_ready = false;
  for (auto& pair : live.plan_events)
    for (cudaEvent_t& e : pair) destroy_event(e);
  for (cudaEvent_t& e : live.moe_events) destroy_event(e);
  destroy_event(live.engram_event);
  destroy_event(live.ahead_event);
  // Indexed by part because these events are not among the exchanged members.
  for (cudaEvent_t& e : pack_events[cur_part]) destroy_event(e);
  destroy_stream(live.expert_stream);
  destroy_stream(live.side_stream);
  destroy_stream(live.ahead_stream);
  destroy_stream(live.stream);
  live.scratch.reset();
}

// Host workers are stopped first, since they write into buffers freed below. Then each part drains
// its streams and drops its own resources, and only after that are the session's shared blocks
// freed. The KV arrays return their bytes to the pools next, and the tier references go at the
// end.
Session::~Session() {
  // The last window's job ends (its mark written) before the worker stops.
  std::string ignored;
  finish_window_job(ignored);
  stop_window_worker();
  wait_engram_rows();  // no gather may still write into an entry's rows
  drop_engram_pending();
  drop_engram_next();
  const int previous = current_device();
  cudaSetDevice(model.main_card);
  const int count = split ? 2 : 1;
  for (int part = 0; part < count; ++part) {
    use_part(part);
    teardown_part();
  }
  use_part(0);
  cudaSetDevice(model.main_card);
  for (void* p : device_allocs) cudaFree(p);
  for (void* p : host_allocs) cudaFreeHost(p);
  for (void*& p : handoff_host)
    if (p != nullptr) cudaFreeHost(p);
  std::free(cpu_rows);
  if (rope_staging != nullptr) cudaFreeHost(rope_staging);
  pack_reader.reset();
  platform::file_close(pack_fd);
  free_pack_staging();
  device_allocs.clear();
  host_allocs.clear();
  // Removed here as well, because release_layer_graphs returns early for a session without graphs
  // and would then leave its entry in the list.
  auto& graph_sessions = model.graph_sessions;
  graph_sessions.erase(std::remove(graph_sessions.begin(), graph_sessions.end(), this), graph_sessions.end());
  // Covers both parts even without a split; part_card then gives the main card for part 1.
  for (int part = 0; part < 2; ++part) {
    cudaSetDevice(part_card(part));
    kv[part].destroy(pool_of(part));
  }
  cudaSetDevice(model.main_card);
  live.tier.reset();
  parts[0].tier.reset();
  parts[1].tier.reset();
  cudaGetLastError();
  cudaSetDevice(previous);
}

// The model's list refers to sessions by raw pointer, so a session leaves it as soon as its graphs
// are gone.
void Session::release_layer_graphs() {
  if (layer_graphs.empty()) return;
  for (cudaGraphExec_t& g : layer_graphs)
    if (g != nullptr) cudaGraphExecDestroy(g);
  layer_graphs.clear();
  auto& graph_sessions = model.graph_sessions;
  graph_sessions.erase(std::remove(graph_sessions.begin(), graph_sessions.end(), this), graph_sessions.end());
}

// ---- the KV pool and the expert tier -------------------------------------------------------

bool Session::back_kv(int64_t n, std::string& error) {
  const int entry = cur_part;
  PartRestore restore(*this, entry);
  use_part(entry);
  // Tells the caller why growth failed: true when room was lacking, which back_positions reports
  // as kNoFit, false for other failures.
  kv_short = false;
  if (n <= kv_positions) return true;
  if (n > model.max_context_) {
    error = "position " + std::to_string(n - 1) + " is past the context of " + std::to_string(model.max_context_);
    return false;
  }
  const int count = split ? 2 : 1;
  // Set before the first need_bytes call, so the drafter's share is in place when the first
  // positions are backed.
  if (kv_positions == 0 && model.dfly) kv[last_part()].extra_bytes = static_cast<uint64_t>(model.drafter_slot_bytes);
  // All pools are checked before anything grows, so a split session does not grow on one card only
  // to be refused by the other's budget.
  for (int i = 0; i < count; ++i) {
    const uint64_t need = kv[i].need_bytes(n);
    uint64_t free = 0;
    {
      core::KvPoolBudget& pool = pool_of(i);
      std::lock_guard<std::mutex> lock(pool.mutex);
      const uint64_t cap = pool.limit.load();
      // The limit may be below what is in use, and a plain unsigned subtraction would then wrap to
      // a huge figure.
      free = cap > pool.used ? cap - pool.used : 0;
    }
    if (need > free) {
      kv_short = true;
      error = "the KV pool has no room for " + std::to_string(n) + " positions in this slot (card " +
              std::to_string(i) + ": " + std::to_string(free / kMiB) + " MiB free, " + std::to_string(need / kMiB) +
              " MiB needed)";
      return false;
    }
  }
  // Whether the pool of part i still has room for what its set needs.
  const auto room = [&](int i) {
    core::KvPoolBudget& pool = pool_of(i);
    std::lock_guard<std::mutex> lock(pool.mutex);
    const uint64_t cap = pool.limit.load();
    return (cap > pool.used ? cap - pool.used : 0) >= kv[i].need_bytes(n);
  };
  const auto take_back_all = [&]() {
    for (int k = 0; k < count; ++k) {
      use_part(k);
      if (live.tier) {
        std::string why;
        if (!live.tier->take_back(why, false))
          platform::log_warning(kTag, "the latent caches took expert slots on card %d at %lld positions: %s", k,
                                static_cast<long long>(n), why.c_str());
      }
    }
    use_part(entry);
  };
  bool lent = false, gave_all = false;
  std::string last;
  // Tries to back the positions up to four times, and each failure gives up more of the expert
  // tier: first the ring and side slots, then slots worth the missing bytes, then all slots. Once
  // everything is lent, one more try decides. Without a tier, or with a frozen one, the first
  // failure is final.
  for (int attempt = 0;; ++attempt) {
    bool backed = true;
    for (int j = 0; j < count && backed; ++j) {
      use_part(j);
      const uint64_t reserve = live.tier ? live.tier->reserve_bytes : 256 * kMiB;
      bool no_room = false;
      last.clear();
      if (kv[j].back(n, pool_of(j), live.stream, no_room, last, reserve)) continue;
      backed = false;
      // The arrays of this set are all device arrays: a failure with room left in the pool is the
      // card's memory running short, which the expert tier can give way to.
      if (!room(j)) {
        use_part(entry);
        kv_short = true;
        error = last;
        return false;
      }
    }
    use_part(entry);
    if (backed) {
      kv_positions = n;
      // Borrowed slots go back at once only if no prompt set is open; during a prompt the memory
      // is still in demand.
      if (lent && live.prompt_set.rows == 0) take_back_all();
      return true;
    }
    const bool fixed = live.tier && live.tier->spec.diag_tier_frozen != 0;
    if (!live.tier || fixed || attempt == 3 || gave_all) break;
    for (int k = 0; k < count; ++k) {
      use_part(k);
      // Queued work may still read experts in the slots about to be given up.
      sync_stream(live.stream);
      core::ExpertTier* t = live.tier.get();
      if (t == nullptr) continue;
      if (attempt == 0) {
        close_ring();  // the prompt's MoE stages its experts per group from here on
        t->drop_side_slots();
      } else if (attempt == 1) {
        // With no slots to pick from, or when the exact amount cannot be lent, everything is lent,
        // and that makes the next try the last.
        if (t->slot_starts.empty() || !t->lend_vram(kv[k].need_bytes(n))) {
          t->lend_all_slots();
          gave_all = true;
        }
        lent = true;
      } else {
        t->lend_all_slots();
        gave_all = true;
        lent = true;
      }
    }
    use_part(entry);
  }
  if (lent && live.prompt_set.rows == 0) {
    for (int k = 0; k < count; ++k) {
      use_part(k);
      std::string ignored;
      if (live.tier) live.tier->take_back(ignored, false);
    }
    use_part(entry);
  }
  error = "the latent caches cannot grow to " + std::to_string(n) + " positions: " + last +
          "; a smaller --max-context leaves more for the expert tier";
  kv_short = true;
  return false;
}

model::Result Session::back_positions(int64_t n) {
  core::DeviceScope scope(model.main_card);
  if (n > model.max_context_) return {model::Result::kNoFit, "hy4flash: positions past the context"};
  std::string error;
  if (!back_kv(n, error)) return {kv_short ? model::Result::kNoFit : model::Result::kFailed, "hy4flash: " + error};
  // With no positions requested the drafter is not set up; otherwise it is prepared only after the
  // KV memory is in place.
  if (n <= 0 || drafter_init(error)) return {};
  return {model::Result::kFailed, "hy4flash: " + error};
}


// Drops what was built on the old positions: recorded graphs, pending engram rows and the
// drafter's state. The drafter's stream is drained before its buffers are freed.
void Session::clear_positions() {
  release_layer_graphs();
  wait_engram_rows();
  if (model.dfly) {
    PartRestore restore(*this, cur_part);
    use_part(drafter_part());
    cudaStreamSynchronize(live.stream);
    drop_drafter_tap();
  }
  drafter_ready = false;
}

void Session::release_positions(int64_t n) {
  // Only ever shrinks: asking for as many positions as are backed, or more, changes nothing.
  if (n >= kv_positions) return;
  core::DeviceScope scope(model.main_card);
  // Graphs and drafter state go only when no position is left; a partial trim keeps them.
  if (n <= 0) clear_positions();
  // Queued work may still read the positions about to lose their memory.
  sync_stream(live.stream);
  if (split) sync_stream(parts[1].stream);
  const int entry = cur_part;
  for (int i = 0; i < (split ? 2 : 1); ++i) {
    use_part(i);
    kv[i].trim(std::max<int64_t>(n, 0), pool_of(i));
  }
  use_part(entry);
  kv_positions = std::max<int64_t>(n, 0);
}

int64_t Session::kv_backed_bytes() {
  return static_cast<int64_t>(kv[0].mapped_bytes() + kv[1].mapped_bytes());
}

// The free figure is that of the first pool, while the slot's own figure adds up both parts. The
// lock is held only to read limit and use together, not while the text is formatted.
std::string Session::pool_line() {
  core::KvPoolBudget& pool = model.kv_pools[0];
  uint64_t cap = 0, used = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    cap = pool.limit.load();
    used = pool.used;
  }
  const uint64_t free = cap > used ? cap - used : 0;
  char line[200];
  std::snprintf(line, sizeof line, "KV pool %.0f of %.0f MiB free, this slot backs %.0f MiB",
                static_cast<double>(free) / 1048576.0, static_cast<double>(cap) / 1048576.0,
                static_cast<double>(kv_backed_bytes()) / 1048576.0);
  return line;
}

// Reports what the current device can still give. NVML's figure replaces CUDA's when it can be
// read, held to the device's total. An integrated GPU shares system RAM: with NVML the smallest of
// all figures is used, and without it the larger of CUDA's free memory and free RAM, again held to
// the total. False means that not even CUDA answered.
bool Session::card_free_memory(uint64_t& out) {
  size_t free = 0, total = 0;
  if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  out = free;
  uint64_t nvml_free = 0, nvml_total = 0;
  const bool nvml = core::nvml_memory_info(nvml_free, nvml_total);
  if (core::any_integrated_gpu()) {
    int integrated = 0;
    if (cudaDeviceGetAttribute(&integrated, cudaDevAttrIntegrated, current_device()) != cudaSuccess) {
      cudaGetLastError();
    } else if (integrated != 0) {
      out = nvml ? std::min<uint64_t>({free, nvml_free, std::min<uint64_t>(total, nvml_total)})
                 : std::min<uint64_t>(std::max<uint64_t>(free, platform::ram_free()), total);
      return true;
    }
  }
  if (nvml) out = std::min<uint64_t>(nvml_free, total);
  return true;
}

// Only measures, and takes nothing back. It reads the live or parked tier directly instead of
// switching parts, so no bindings change, and a card that cannot be queried adds nothing to the
// sum.
int64_t Session::try_back(int64_t) {
  const int previous = current_device();
  uint64_t sum = 0;
  for (int part = 0; part < (split ? 2 : 1); ++part) {
    core::ExpertTier* t = part == cur_part ? live.tier.get() : parts[part].tier.get();
    if (t == nullptr) continue;
    if (cudaSetDevice(part_card(part)) != cudaSuccess) {
      cudaGetLastError();
      continue;
    }
    uint64_t free = 0;
    if (!card_free_memory(free)) continue;
    sum += t->take_back_shortfall(free);
  }
  cudaSetDevice(previous);
  return static_cast<int64_t>(sum);
}

void Session::regrow_tier() {
  core::DeviceScope scope(model.main_card);
  const int entry = cur_part;
  for (int part = 0; part < (split ? 2 : 1); ++part) {
    use_part(part);
    // A part with nothing to take back is skipped, which spares it the wait for the whole device.
    if (!live.tier || live.tier->take_back_shortfall(0) == 0) continue;
    if (cudaDeviceSynchronize() != cudaSuccess) cudaGetLastError();
    std::string why;
    if (!live.tier->take_back(why, true)) platform::log_warning(kTag, "the expert tier stays small: %s", why.c_str());
    live.tier->add_side_slots();
  }
  use_part(entry);
}

bool Session::tiers_open(int count) const {
  for (int part = 0; part < count; ++part) {
    // The live part's tier is not in its record, so it has to be looked up among the live members.
    const bool has = part == cur_part ? live.tier != nullptr : parts[part].tier != nullptr;
    if (!has) return false;
  }
  return true;
}

model::Result Session::release_vram(bool all, int64_t* expert_slots) {
  core::DeviceScope scope(model.main_card);
  const int count = split ? 2 : 1;
  // All tiers are checked before any is touched, so the loop can use live.tier without testing it.
  if (!tiers_open(count)) return {model::Result::kFailed, "hy4flash: the expert tier is not open"};
  int64_t slots = 0;
  const int entry = cur_part;
  for (int part = 0; part < count; ++part) {
    use_part(part);
    sync_stream(live.stream);
    // Lends every slot, or takes the lent ones back and restores the side slots. The sum over the
    // parts is what remains in slots afterwards.
    if (all) {
      live.tier->lend_all_slots();
    } else {
      std::string why;
      if (!live.tier->take_back(why, true)) {
        use_part(entry);
        return {model::Result::kFailed, "hy4flash: " + why};
      }
      live.tier->add_side_slots();
    }
    slots += live.tier->total_slots();
  }
  use_part(entry);
  if (expert_slots != nullptr) *expert_slots = slots;
  return {};
}

model::Result Session::resize_vram(int64_t reserve_mib, int64_t* expert_slots) {
  core::DeviceScope scope(model.main_card);
  const int count = split ? 2 : 1;
  if (!tiers_open(count)) return {model::Result::kFailed, "hy4flash: the expert tier is not open"};
  int64_t slots = 0;
  const int entry = cur_part;
  for (int part = 0; part < count; ++part) {
    use_part(part);
    sync_stream(live.stream);
    std::string why;
    if (!live.tier->refit_vram(static_cast<int32_t>(reserve_mib), why)) {
      use_part(entry);
      return {model::Result::kFailed, "hy4flash: " + why};
    }
    slots += live.tier->total_slots();
  }
  use_part(entry);
  if (expert_slots != nullptr) *expert_slots = slots;
  return {};
}

bool Session::attach_tier(std::string& error) {
  // Repeated calls are cheap, so open and settle can both ask for the tier.
  if (live.tier) return true;
  Hy4Model::TierRecord& record = model.tiers[cur_part];
  if (!record.tier) {
    const uint64_t Le = u(hp.expert_latent);
    const unsigned flags = cudaHostAllocPortable | cudaHostAllocMapped;
    // The staging rows are kept in the model's record, so a second attempt after a failure reuses
    // them instead of allocating again.
    if (record.in_rows == nullptr && cudaHostAlloc(&record.in_rows, Le * 256, flags) != cudaSuccess) {
      record.in_rows = nullptr;
      cudaGetLastError();
      error = "cannot allocate the pinned expert staging";
      return false;
    }
    if (record.out_rows == nullptr && cudaHostAlloc(&record.out_rows, Le * 4096, flags) != cudaSuccess) {
      record.out_rows = nullptr;
      cudaGetLastError();
      error = "cannot allocate the pinned expert staging";
      return false;
    }
    // Set before the tier is built: with 8 experts a token the largest window is 512 pairs,
    // matching the 64 float rows of in_rows.
    core::set_peer_max_window(static_cast<int64_t>(hp.expert_used) * 64);
    auto tier = std::make_shared<core::ExpertTier>(model.tier_spec(cur_part));
    if (model.plan_active == nullptr) {
      error = "the expert tier opens only while the model starts";
      return false;
    }
    const core::TierBudgets margins{512 * kMiB, 3072 * kMiB, 1024 * kMiB, 512 * kMiB};
    auto hooks = std::make_unique<model::TierPeerHooks>(tier);
    if (!hooks->open(margins, record.out_rows, *model.plan_active, error)) return false;
    // The insert succeeds only the first time a pool is seen, so workers shared by several tiers
    // are pinned once.
    if (tier->pool && model.pinned_pools.insert(tier->pool.get()).second)
      tier->pool->pin_workers(platform::cpu_cache_topology());
    // Stored only after the hooks have opened, so other sessions never find a tier that failed to
    // start.
    record.hooks = std::move(hooks);
    record.tier = std::move(tier);
  }
  live.tier = record.tier;
  live.tier_in_rows = record.in_rows;
  live.tier_out_rows = record.out_rows;
  if (cudaHostGetDevicePointer(&live.tier_in_dev, record.in_rows, 0) != cudaSuccess ||
      cudaHostGetDevicePointer(&live.tier_out_dev, record.out_rows, 0) != cudaSuccess) {
    cudaGetLastError();
    error = "cannot map the expert rows";
    return false;
  }
  return true;
}

model::Result Session::settle() {
  core::DeviceScope scope(model.main_card);
  const int count = split ? 2 : 1;
  for (int part = 0; part < count; ++part) {
    use_part(part);
    std::string error;
    if (!attach_tier(error)) {
      use_part(0);
      cudaSetDevice(model.main_card);
      return {model::Result::kFailed, "hy4flash: " + error};
    }
  }
  use_part(0);
  cudaSetDevice(model.main_card);
  // Zero means not measured yet. The drafter state is built once and dropped again, and the fall
  // in free memory is kept as the per-slot cost that back_kv later adds to the KV set.
  if (model.dfly && model.draft_length > 0 && model.drafter_slot_bytes == 0) {
    // What one slot's drafter state takes on its card, measured once per model.
    use_part(drafter_part());
    size_t f1 = 0, f2 = 0, total = 0;
    cudaDeviceSynchronize();
    cudaMemGetInfo(&f1, &total);
    std::string error;
    const bool made = make_drafter_tap(error);
    cudaDeviceSynchronize();
    cudaMemGetInfo(&f2, &total);
    drop_drafter_tap();
    use_part(0);
    cudaSetDevice(model.main_card);
    if (!made) return {model::Result::kFailed, "hy4flash: " + error};
    // Other work can free memory between the two readings; the test keeps that from wrapping to a
    // huge size.
    model.drafter_slot_bytes = f1 > f2 ? static_cast<int64_t>(f1 - f2) : 0;
    double rings = 0;
    for (int l = 0; l < hp.layers; ++l)
      rings += hp.window_layers[static_cast<size_t>(l)]
                   ? static_cast<double>(hp.sliding_window + 256) * (model.kv_f32 ? 2304 : 1152)
                   : static_cast<double>(hp.indexer_key_length) * 2176;
    platform::log_info(kTag, "a slot's drafter takes %.0f MiB, its rings %.0f MiB",
                       static_cast<double>(model.drafter_slot_bytes) / 1048576.0, rings / 1048576.0);
  }
  return {};
}

// ---- the prompt's open ---------------------------------------------------------------------

bool Session::open_prompt(int32_t n, std::string& error, int32_t fixed_rows, int32_t cap) {
  const auto start = std::chrono::steady_clock::now();
  // The destructor logs the elapsed time, so every way out of the function is timed.
  struct Log {
    std::chrono::steady_clock::time_point start;
    ~Log() {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      platform::log_info(kTag, "open_prompt %.0f ms", ms);
    }
  } log{start};
  core::ExpertTier* t = live.tier.get();
  if (t != nullptr) t->settle();
  // A set that is already open is used again, and n plays no part in that case.
  if (live.prompt_set.rows > 0) {
    bind_forward_set(live.prompt_set);
    return true;
  }
  sync_stream(live.stream);
  prompt_stats = PromptStats{};
  cpu_thread_ms.store(0);
  attention_ms = ffn_ms = 0;
  const int32_t B = fixed_rows;
  const bool small = n < 1024;
  // Every attempt replaces the previous set, and a failed one leaves it empty, so the sizes below
  // can be tried one after another.
  const auto fits = [&](int32_t rows) { return ForwardSet::allocate(*this, live.prompt_set, rows, error); };
  const auto lendable = [&]() { return t != nullptr && !t->slot_order.empty(); };
  const auto bound = [&]() {
    bind_forward_set(live.prompt_set);
    return true;
  };
  const int32_t h = prompt_rows(n, fixed_rows, cap, model.max_context_);
  // Short prompts first try to fit without borrowing: as things are, then without the side slots.
  // Only if the tier has no slots to lend are smaller sets tried, so 300 rows go to 150, 75, 37
  // and 18 and stop before 9.
  if (small && t != nullptr) {
    bool ok = fits(h);
    if (!ok) {
      t->drop_side_slots();
      ok = fits(h);
    }
    if (!ok && !lendable()) {
      if (B > 0) {
        ok = fits(B);
      } else {
        for (int32_t q = h / 2; !ok && q >= std::min(h, 16) && q > 0; q /= 2) ok = fits(q);
      }
    }
    if (ok) {
      live.tier_lent = false;
      return bound();
    }
  }
  // Tells close_prompt to take slots back. The paths that borrow nothing reset it before they
  // return.
  live.tier_lent = true;
  if (t != nullptr && t->all_in_vram()) {
    bool covered = true;
    for (int32_t l = live.moe_first; l < live.moe_first + live.moe_count && covered; ++l) {
      const Hy4ExpertLayer& e = hp.expert_layout[static_cast<size_t>(l)];
      if (!e.present) continue;
      covered = prefill::mmq::covers(e.gate_type) && prefill::mmq::covers(e.down_type) &&
                prefill::mmq::row_pad_bytes(e.gate_type, hp.expert_latent) == 0 &&
                prefill::mmq::row_pad_bytes(e.down_type, hp.expert_ffn_length) == 0;
    }
    // With all experts on the card in types that the products read without row padding, the prompt
    // can use them in place. The set may then be halved down to 8192 rows, 32768 to 16384 to 8192,
    // before any slot is lent.
    if (covered) {
      const int32_t least = B > 0 ? h : std::min(h, 8192);
      for (int32_t q = h; q >= least && q > 0; q /= 2) {
        if (fits(q)) {
          live.tier_lent = false;
          return bound();
        }
      }
    }
  }
  // Long prompts whose experts are not all on the card read them from the expert ring.
  const bool ring = !small && t != nullptr && !live.ring;
  const int32_t e = ring ? ring_slots_for(h) : 0;
  // Two blob strides for each slot, plus the padding.
  const uint64_t ring_need = ring ? static_cast<uint64_t>(e) * blob_stride * 2 + ring_padding() : 0;
  if (lendable()) {
    uint64_t need = 0;
    // Only counts the bytes of the set; nothing is allocated here.
    ForwardSet::allocate(*this, live.prompt_set, h, error, &need);
    need += ring_need;
    // The estimate can fall short, for instance through fragmentation, so a second round asks for
    // 256 MiB more before giving up on a partial loan.
    if ((t->lend_vram(need) && fits(h)) || (t->lend_vram(need + 256 * kMiB) && fits(h))) {
      if (!ring || open_ring(e, false) || (t->lend_vram(ring_need + 256 * kMiB) && open_ring(e, false)))
        return bound();
      // The set fits but the ring does not, so the set is released to let the full loan below
      // start over with all the memory.
      live.prompt_set.release();
    }
  }
  // Last resort: every slot is lent and the rows are halved until a set fits, down to 8, or to
  // exactly B when the size is fixed. A missing ring no longer fails the prompt here.
  if (t != nullptr) t->lend_all_slots();
  const int32_t least = B > 0 ? B : 8;
  for (int32_t q = h; q >= least && q > 0; q /= 2) {
    if (!fits(q)) continue;
    if (ring && !open_ring(e, true))
      platform::log_info(kTag, "cannot open the expert ring (%.1f GB): the prompt stages its experts per layer",
                         static_cast<double>(ring_need) / 1e9);
    return bound();
  }
  // Nothing fitted, so the slots go back to the tier; the error text is that of the last
  // allocation tried.
  if (t != nullptr) {
    std::string ignored;
    t->take_back(ignored, false);
    t->add_side_slots();
  }
  live.tier_lent = false;
  return false;
}

void Session::close_prompt() {
  if (live.prompt_set.rows == 0) return;
  // The ring closes and both streams drain before the set is released, since their queued work
  // uses its buffers.
  close_ring();
  sync_stream(live.side_stream);
  sync_stream(live.stream);
  const PromptStats& p = prompt_stats;
  platform::log_info(kTag,
                     "prompt time: %.0f ms queued ahead of the MoE (attention, dense), %.0f ms in the MoE (%.0f ms "
                     "sorting the pairs, %.0f ms issuing the launches), %.0f ms in the Engram's host step (%.0f ms "
                     "waiting for rows, %.0f ms normalizing); host time in attention() %.0f ms, in ffn() %.0f ms, "
                     "issuing the ring copies %.0f ms; expert rows on the second card %lld, on the CPU %lld",
                     p.queued_ms, p.moe_ms, p.sort_ms, p.issue_ms, p.engram_ms, p.engram_wait_ms, p.engram_norm_ms,
                     attention_ms, ffn_ms, p.ring_ms, static_cast<long long>(p.peer_rows),
                     static_cast<long long>(p.cpu_rows));
  platform::log_info(kTag,
                     "prompt experts: staged from the card %lld, from RAM over the bus %lld, from the second card "
                     "%lld, on the CPU %lld (its thread %.0f ms, waited for %.0f ms), second card's share waited for "
                     "%.0f ms, the stream after the launches %.0f ms",
                     static_cast<long long>(p.staged_card), static_cast<long long>(p.staged_ram),
                     static_cast<long long>(p.staged_peer),
                     static_cast<long long>(p.cpu_experts), cpu_thread_ms.load(), p.cpu_wait_ms, p.peer_wait_ms,
                     p.stream_ms);
  if (p.pack_experts > 0)
    platform::log_info(kTag, "prompt experts read from the pack: %lld in %.0f ms",
                       static_cast<long long>(p.pack_experts), p.pack_ms);
  live.prompt_set.release();
  // The bound pointers still refer to the released set, so the decode set has to be bound before
  // the next forward pass.
  if (live.scratch) bind_forward_set(live.scratch->decode_set);
  // Taken back only after the release, when the memory of the prompt set is free for the slots
  // again. A failure is only logged, and the tier then goes on with fewer slots.
  if (live.tier_lent && live.tier) {
    std::string why;
    if (!live.tier->take_back(why, true)) platform::log_warning(kTag, "the expert tier stays small: %s", why.c_str());
    live.tier->add_side_slots();
  }
  live.tier_lent = false;
}

// Checks the ids before the window runs, as they index the embedding rows: valid ones go from 0 to
// n_vocab - 1. A window without a table passes.
bool Session::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>&, std::string& error) {
  if (args.table == nullptr) return true;
  for (const int32_t id : args.table->tokens) {
    if (id < 0 || id >= hp.n_vocab) {
      error = "token " + std::to_string(id) + " is out of the vocabulary";
      return false;
    }
  }
  return true;
}

}  // namespace trevik::models::hy4flash
