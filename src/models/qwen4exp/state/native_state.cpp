/*
 * Lays out a session's device memory, resets and copies its running state, and sizes its elastic
 * KV. layer_carve maps a range of model layers to attention and GDN indexes, and store_counts puts
 * the result in the state before any carve places a pointer. The size functions mirror the carve
 * functions section by section, so a change to one layout needs the same change in its
 * counterpart. Attention layers are stored under their model-wide attention index, while GDN
 * states are packed from the session's first one. The KV calls pass through backing_arenas to each
 * arena the session uses.
 */
#include "models/qwen4exp/state/native_state.h"

#include <algorithm>
#include <mutex>

#include "models/qwen4exp/engine_settings.h"
#include "ngram/ple_table.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

uint64_t r256(uint64_t v) {
  return round_up(v, 256);
}

int64_t interval_of(const StateGeometry& g) {
  return g.attn_interval < 1 ? 1 : g.attn_interval;
}

// Must equal the product that StateGeometry::sizes builds with overflow checks: 9 x 4 x 4 and 36 x
// 4 are both 144 times the width.
uint64_t ple_state_bytes() {
  return 36 * 4 * static_cast<uint64_t>(native_geometry_width());
}

bool mul(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

StateGeometry state_geometry_from(const ModelGeometry& m, int64_t vocab) {
  StateGeometry g;
  g.hidden = m.hidden;
  g.layers = m.layers;
  g.attn_interval = m.attn_interval;
  g.ssm_state = m.gdn_state;
  g.ssm_groups = m.gdn_groups;
  g.ssm_heads = m.gdn_value_heads;
  g.conv_kernel = m.conv_kernel;
  g.conv_channels = m.conv_channels;
  g.value_width = m.gdn_value_width;
  g.heads = m.heads;
  g.kv_heads = m.kv_heads;
  g.head_dim = m.head_width;
  g.idx_heads = m.indexer_heads;
  g.idx_dim = m.indexer_width;
  g.idx_top_k = m.indexer_top_k;
  g.compress = m.compress_ratio;
  g.rope_dim = m.rope_dims;
  g.hc_count = m.hc_count;
  g.hc_rank = m.hc_rank;
  g.experts = m.experts;
  g.expert_ffn = m.expert_width;
  g.experts_used = m.experts_used;
  g.vocab = vocab;
  g.expert_weights_norm = m.expert_weights_norm ? 1 : 0;
  return g;
}

// Returns false so that a failing check can return this call directly.
bool snapshot_error(std::string& error, const std::string& text) {
  error = "conversation snapshot: " + text;
  return false;
}

LayerCarve layer_carve(const StateGeometry& g, int64_t begin, int64_t end) {
  LayerCarve c;
  const int64_t i = interval_of(g);
  c.end = end < 0 ? g.layers : std::min(end, g.layers);
  c.begin = std::max<int64_t>(begin, 0);
  // The last layer of each interval is an attention layer, so x / i counts those below layer x.
  // With an interval of 4, layers 10..20 hold 20 / 4 - 10 / 4 = 3 of them (11, 15, 19), starting
  // at attention index 2, and 7 GDN layers starting at index 10 - 2 = 8.
  c.qsa_first = c.begin / i;
  const int64_t attn = c.end / i - c.begin / i;
  // At least one attention layer is carved whenever the model has one, even for a range without
  // any; the size functions subtract 1 from this count as an unsigned value. gdn_count uses the
  // true number, so the extra layer takes no GDN state away.
  c.qsa_count = std::max<int64_t>(attn, g.layers / i > 0 ? 1 : 0);
  c.gdn_first = c.begin - c.begin / i;
  c.gdn_count = std::max<int64_t>(c.end - attn - c.begin, 0);
  return c;
}

// Each product is checked for overflow before anything reaches `out`, so a failure leaves all
// sizes zero. Zero layers are allowed; a zero in one of the other listed fields is not.
bool StateGeometry::sizes(StateSizes& out, std::string& error) const {
  out = StateSizes{};
  for (int64_t v :
       {hidden, attn_interval, ssm_state, ssm_groups, ssm_heads, conv_kernel, conv_channels, value_width,
        heads, kv_heads, head_dim, idx_heads, idx_dim, hc_count, hc_rank, experts, expert_ffn})
    if (v <= 0) return snapshot_error(error, "invalid model geometry");
  if (layers < 0) return snapshot_error(error, "invalid model geometry");
  uint64_t a = 0, b = 0, sum = 0, all = 0;
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  // One GDN layer holds ssm_state x ssm_state x ssm_heads values plus conv_kernel - 1 past rows of
  // conv_channels values, 4 bytes each.
  if (!mul(u(ssm_state), u(ssm_heads), a) || !mul(a, u(ssm_state), a) ||
      !mul(u(conv_channels), u(conv_kernel - 1), b) || __builtin_add_overflow(a, b, &sum) ||
      !mul(u(gdn_layers()), sum, all) || !mul(all, 4, all))
    return snapshot_error(error, "running-state byte count overflow");
  uint64_t ple = 0;
  if (!mul(9, u(native_geometry_width()) * 4, ple) || !mul(ple, 4, ple))
    return snapshot_error(error, "running-state byte count overflow");
  out.gdn_all = all;
  out.ple_state = ple;
  out.pool_carry = 3 * u(idx_dim) * 4;
  out.pool_sum = u(idx_dim) * 4;
  out.pool_word = 4;
  uint64_t t = 0;
  // Only the overflow result matters here: the products over all attention layers are dropped, and
  // `out` keeps the sizes of a single layer.
  if (!mul(u(attention_layers()), out.pool_carry, t) || !mul(u(attention_layers()), out.pool_sum, t) ||
      !mul(u(attention_layers()), 4, t)) {
    out = StateSizes{};
    return snapshot_error(error, "indexer byte count overflow");
  }
  return true;
}

bool StateGeometry::check_carve(const NativeState& s, StateSizes& out, std::string& error) const {
  if (!sizes(out, error)) return false;
  const int64_t attn = attention_layers(), gdn = gdn_layers();
  // The count is compared with attn - qsa_first rather than by adding the two, which could
  // overflow for a damaged count.
  if (s.gdn_count < 0 || s.gdn_count > gdn || s.qsa_first < 0 || s.qsa_count < 0 || s.qsa_first > attn ||
      s.qsa_count > attn - s.qsa_first)
    return snapshot_error(error, "invalid session layer carve");
  // Scales the model's total down to the session's layers. The division is exact, because the
  // total was built as a multiple of the GDN layer count.
  out.gdn_all =
      gdn == 0 ? 0 : static_cast<uint64_t>(s.gdn_count) * (out.gdn_all / static_cast<uint64_t>(gdn));
  return true;
}

int64_t StateGeometry::row_state_bytes(int64_t begin, int64_t end) const {
  if (begin >= end) return 256;
  const int64_t i = interval_of(*this);
  int64_t G = 0, A = 0;
  for (int64_t l = begin; l < end; ++l) (l % i == i - 1 ? A : G) += 1;
  // An attention layer adds 16 x (idx_dim + 1) bytes, and a constant 16 x 16 = 256 is added once,
  // the same value an empty range returns. With idx_dim 128, one attention layer and the constant
  // take 16 x (129 + 16) = 2320 bytes beside the GDN states.
  return 4 * (gdn_state_bytes() / 4 * G + 4 * (A * (idx_dim + 1) + 16));
}

bool NativeState::ple_bound() const {
  // The table rows can come from any one of three sources: a host range with both ends set, a
  // table in VRAM, or a key. The other pointers are all required.
  const bool rows = (ple_table_rows != nullptr && ple_table_rows_end != nullptr) || ple_table_vram != nullptr ||
                    ple_key != nullptr;
  return ple_table != nullptr && ple_table->ready() && ple_state_view != nullptr && ple_row != nullptr &&
         ple_source != nullptr && ple_work != nullptr && hist_word_ptr != nullptr && token_hist_ptr != nullptr &&
         rows && ple_value != nullptr && ple_norm_key != nullptr && ple_norm_query != nullptr &&
         ple_norm_conv != nullptr && ple_conv1d != nullptr;
}

uint64_t NativeState::carve_bytes(const StateGeometry& g) const {
  StateSizes s;
  std::string error;
  // A carve that does not fit the geometry counts as 0 bytes. The KV cells are not part of this
  // sum.
  if (!g.check_carve(*this, s, error)) return 0;
  return s.gdn_all + static_cast<uint64_t>(qsa_count) * (s.pool_word + s.pool_sum + s.pool_carry) +
         (ple_state ? s.ple_state : 0);
}

// The room that NativeState::carve needs. Only the first attention layer is counted with rope
// tables, as carve_layers gives them to no other.
uint64_t native_session_bytes(const StateGeometry& g, int64_t cells, int64_t routed_k, int64_t begin,
                              int64_t end) {
  const LayerCarve c = layer_carve(g, begin, end);
  uint64_t sum = gdn_scratch_bytes(g) + static_cast<uint64_t>(c.gdn_count * g.gdn_state_bytes());
  if (g.attention_layers() > 0)
    sum += qsa_layer_bytes(g, cells, true, 0) +
           qsa_layer_bytes(g, cells, false, 0) * static_cast<uint64_t>(c.qsa_count - 1);
  sum +=
      qsa_scratch_bytes(g, cells) + ffn_scratch_bytes(g, routed_k) + hc_scratch_bytes(g) + ple_state_bytes();
  // carve rounds up to 256 bytes after each section while this sum is rounded once. Seven
  // roundings lose at most 7 x 255 = 1785 bytes, which the extra 4096 cover.
  return r256(sum) + 4096;
}

// The room for carve_slot: running state and attention layers only, with no scratch blocks and no
// rope tables.
uint64_t native_slot_bytes(const StateGeometry& g, int64_t cells, int64_t begin, int64_t end) {
  const LayerCarve c = layer_carve(g, begin, end);
  uint64_t sum = r256(static_cast<uint64_t>(c.gdn_count * g.gdn_state_bytes()));
  if (g.attention_layers() > 0)
    sum += r256(qsa_layer_bytes(g, cells, false, 0) * static_cast<uint64_t>(c.qsa_count));
  return sum + r256(ple_state_bytes()) + 4096;
}

uint64_t native_session_bytes_with(const StateGeometry& g, int64_t cells, int64_t routed_k, void* base,
                                   NativeState& state, int64_t begin, int64_t end) {
  // Besides returning the bytes used, this fills `state` with pointers into `base`.
  return NativeState::carve_read(g, cells, routed_k, base, state, begin, end);
}

uint64_t native_session_bytes_default(const StateGeometry& g, int64_t cells, int64_t begin, int64_t end) {
  NativeState probe;
  const uint64_t used =
      NativeState::carve_read(g, cells, 10, reinterpret_cast<void*>(uintptr_t{1} << 20), probe, begin, end);
  probe.qsa_layers.clear();
  return r256(used) + 4096;
}

void NativeState::store_counts(const StateGeometry& g, int64_t n, int64_t k, int64_t begin, int64_t end) {
  const LayerCarve c = layer_carve(g, begin, end);
  cells = n;
  routed_k = k;
  layer_begin = c.begin;
  layer_end = c.end;
  qsa_first = c.qsa_first;
  qsa_count = c.qsa_count;
  gdn_first = c.gdn_first;
  gdn_count = c.gdn_count;
}

// Sets up every carved attention layer from `region` on with the shared-range context
// published; on failure nothing stays allocated.
bool NativeState::carve_layers(const StateGeometry& g, uint8_t* region, const QsaLayerState* first,
                               bool rope_first) {
  // Can happen when layer_carve adds its one extra attention layer to a range that starts after
  // the last one: with 10 layers and an interval of 4, range 8..10 gives index 2 + 1 > 2.
  if (qsa_first + qsa_count > g.attention_layers()) {
    platform::log_error("trevik",
                        "session carve: layers %lld..%lld reach past the model's last attention layer",
                        static_cast<long long>(layer_begin), static_cast<long long>(layer_end));
    qsa_layers.clear();
    return false;
  }
  // The shared-range context is one process-wide pointer: carves run one at a time.
  static std::mutex carve_mutex;
  std::lock_guard<std::mutex> lock(carve_mutex);
  SharedKvRange ctx;
  ctx.layers = qsa_count;
  // Published before the first layer is set up, so that all layers of this carve can find the same
  // range and its arena.
  set_shared_kv_range(&ctx);
  uint64_t off = 0;
  bool ok = true;
  for (int64_t i = 0; i < qsa_count && ok; ++i) {
    QsaLayerState& layer = qsa_layers[static_cast<size_t>(qsa_first + i)];
    const bool with_rope = rope_first && i == 0;
    // The first layer is set up against `first`, which is null for a main session and a layer of
    // the main session for a slot. The later ones are set up against this session's own first
    // layer.
    const QsaLayerState* given = i == 0 ? first : &qsa_layers[static_cast<size_t>(qsa_first)];
    const uint64_t room = qsa_layer_bytes(g, cells, with_rope, 0);
    const uint64_t used = qsa_layer_setup(g, cells, region + off, layer, given, 0);
    if (used == 0 || used > room) {
      if (used > room)
        platform::log_error("trevik", "session carve: an attention layer took %llu B of its %llu B region",
                            static_cast<unsigned long long>(used), static_cast<unsigned long long>(room));
      ok = false;
    }
    // Advances by the reserved room, not by the bytes used, so the end matches the offset that
    // carve and carve_slot compute on their own.
    off += room;
  }
  // ctx lives on this stack frame, so the process-wide pointer must be cleared before returning,
  // after a failure too.
  set_shared_kv_range(nullptr);
  // The session takes over the arena even when a layer failed, because release_layers below
  // deletes it through shared_arena.
  if (ctx.arena) {
    shared_arena = ctx.arena;
    arenas.push_back(ctx.arena);
  }
  if (!ok) {
    release_layers();
    qsa_layers.clear();
  }
  return ok;
}

uint64_t NativeState::carve(const StateGeometry& g, int64_t n, int64_t k, void* base, NativeState& s,
                            int64_t begin, int64_t end) {
  // The counts must be stored first: the offsets below and carve_layers read them. Offsets rather
  // than addresses are rounded to 256, so the sections are aligned only if `base` is.
  s.store_counts(g, n, k, begin, end);
  auto* b = static_cast<uint8_t*>(base);
  uint64_t off = gdn_scratch_carve(g, b, s.gdn_scratch);
  off = r256(off);
  s.gdn_states = b + off;
  off = r256(off + static_cast<uint64_t>(s.gdn_count * g.gdn_state_bytes()));
  s.qsa_base = b + off;
  s.qsa_layers.assign(static_cast<size_t>(g.attention_layers()), QsaLayerState{});
  if (g.attention_layers() > 0) {
    if (!s.carve_layers(g, b + off, nullptr, true)) return 0;
    // The same sum of rooms that carve_layers stepped through, with rope tables in the first layer
    // only.
    off += qsa_layer_bytes(g, n, true, 0) +
           qsa_layer_bytes(g, n, false, 0) * static_cast<uint64_t>(s.qsa_count - 1);
  }
  off = r256(off);
  s.qsa_scratch_base = b + off;
  off = r256(off + qsa_scratch_carve(g, n, b + off, s.qsa_scratch));
  s.ffn_scratch_base = b + off;
  off = r256(off + ffn_scratch_carve(g, k, b + off, s.ffn_scratch));
  s.hc_scratch_base = b + off;
  off = r256(off + hc_scratch_carve(g, b + off, s.hc_scratch));
  s.ple_state = reinterpret_cast<float*>(b + off);
  off += ple_state_bytes();
  // The residual rows have no section of their own; they are part of the hyper-connection scratch.
  s.residual = s.hc_scratch.residual();
  return r256(off);
}

uint64_t NativeState::carve_slot(const StateGeometry& g, int64_t n, void* base, NativeState& s,
                                 const NativeState& main, int64_t begin, int64_t end) {
  // `main` must already be carved: its routed count is taken over, and its first attention layer
  // is what the slot's first layer is set up against. No scratch pointer of the slot is set here.
  s.store_counts(g, n, main.routed_k, begin, end);
  auto* b = static_cast<uint8_t*>(base);
  s.gdn_states = b;
  uint64_t off = r256(static_cast<uint64_t>(s.gdn_count * g.gdn_state_bytes()));
  s.qsa_base = b + off;
  s.qsa_layers.assign(static_cast<size_t>(g.attention_layers()), QsaLayerState{});
  if (g.attention_layers() > 0) {
    const size_t first = static_cast<size_t>(main.qsa_first);
    if (first >= main.qsa_layers.size()) {
      platform::log_error("trevik", "session carve: the main session has no attention layer to share");
      s.qsa_layers.clear();
      return 0;
    }
    if (!s.carve_layers(g, b + off, &main.qsa_layers[first], false)) return 0;
    off += qsa_layer_bytes(g, n, false, 0) * static_cast<uint64_t>(s.qsa_count);
  }
  off = r256(off);
  s.ple_state = reinterpret_cast<float*>(b + off);
  off += ple_state_bytes();
  return r256(off);
}

// Unlike carve, this places the attention layers inside the block itself and creates no shared
// arena. It also adds the PLE row and work area, but no GDN, attention, FFN or hyper-connection
// scratch.
uint64_t NativeState::carve_read(const StateGeometry& g, int64_t n, int64_t k, void* base, NativeState& s,
                                 int64_t begin, int64_t end) {
  s.store_counts(g, n, k, begin, end);
  if (s.qsa_first + s.qsa_count > g.attention_layers()) {
    platform::log_error("trevik",
                        "session carve: layers %lld..%lld reach past the model's last attention layer",
                        static_cast<long long>(s.layer_begin), static_cast<long long>(s.layer_end));
    return 0;
  }
  auto* b = static_cast<uint8_t*>(base);
  s.gdn_states = b;
  uint64_t off = r256(static_cast<uint64_t>(s.gdn_count * g.gdn_state_bytes()));
  // Layers already present are kept and only carved anew.
  if (s.qsa_layers.empty()) s.qsa_layers.assign(static_cast<size_t>(g.attention_layers()), QsaLayerState{});
  s.qsa_base = b + off;
  for (int64_t i = 0; i < s.qsa_count; ++i) {
    QsaLayerState::carve(g, n, b + off, s.qsa_layers[static_cast<size_t>(s.qsa_first + i)]);
    off = r256(off + qsa_layer_carve_bytes(g, n));
  }
  s.ple_state = reinterpret_cast<float*>(b + off);
  s.ple_state_view = s.ple_state;
  off = r256(off + ple_state_bytes());
  s.ple_row = reinterpret_cast<float*>(b + off);
  off = r256(off + static_cast<uint64_t>(native_geometry_width()) * 4);
  s.ple_work = b + off;
  off += ple_work_bytes();
  // These point into `s` itself, so the state must stay at its address while they are in use.
  s.hist_word_ptr = &s.hist_word;
  s.token_hist_ptr = s.token_hist.data();
  s.residual = nullptr;
  return r256(off);
}

void NativeState::release_layers() {
  for (int64_t i = 0; i < qsa_count && !qsa_layers.empty(); ++i) {
    const size_t at = static_cast<size_t>(qsa_first + i);
    if (at >= qsa_layers.size()) break;
    QsaLayerState& l = qsa_layers[at];
    // Cleared before release so that the layer does not act as owner of rope tables, which lie in
    // the carved block or come from another layer.
    l.owns_rope = 0;
    l.release();
  }
  // Goes after the layers that use its address ranges. It is taken out of `arenas` first, so that
  // backing_arenas cannot return a deleted pointer; the delete unmaps its memory.
  if (shared_arena) {
    arenas.erase(std::remove(arenas.begin(), arenas.end(), shared_arena), arenas.end());
    delete shared_arena;
    shared_arena = nullptr;
  }
}

// The device clears are queued on `stream`, while the host-side token history is reset at once.
// `ring` chooses reset_ring over the full reset for the attention layers.
void NativeState::clear_state(const StateGeometry& g, bool ring, cudaStream_t stream) {
  if (gdn_states && gdn_count > 0)
    cudaMemsetAsync(gdn_states, 0, static_cast<size_t>(gdn_count * g.gdn_state_bytes()), stream);
  for (int64_t i = 0; i < qsa_count; ++i) {
    const size_t at = static_cast<size_t>(qsa_first + i);
    if (at >= qsa_layers.size()) break;
    if (ring)
      qsa_layers[at].reset_ring(g, stream);
    else
      qsa_layers[at].reset(g, stream);
  }
  if (ple_state) cudaMemsetAsync(ple_state, 0, ple_state_bytes(), stream);
  invalidate();
}

void NativeState::reset(const StateGeometry& g, const float* fill_row, cudaStream_t stream) {
  if (residual) {
    const uint64_t row = static_cast<uint64_t>(g.hidden) * 4;
    // The residual holds hc_count rows of `hidden` floats. Each gets a copy of the device row
    // `fill_row`, or zeros without one.
    if (!fill_row)
      cudaMemsetAsync(residual, 0, row * static_cast<uint64_t>(g.hc_count), stream);
    else
      for (int64_t s = 0; s < g.hc_count; ++s)
        cudaMemcpyAsync(reinterpret_cast<uint8_t*>(residual) + row * static_cast<uint64_t>(s), fill_row, row,
                        cudaMemcpyDeviceToDevice, stream);
  }
  clear_state(g, false, stream);
}

// Same as reset, but the residual rows keep their contents.
void NativeState::reset_keep(const StateGeometry& g, cudaStream_t stream) {
  clear_state(g, false, stream);
}

void NativeState::reset_layers(const StateGeometry& g, cudaStream_t stream) {
  clear_state(g, true, stream);
}

void NativeState::invalidate() {
  token_hist = {-1, -1};
  hist_word = -1;
}

std::vector<KvArena*> NativeState::backing_arenas() const {
  std::vector<KvArena*> out;
  for (int64_t i = 0; i < qsa_count && !qsa_layers.empty(); ++i) {
    const size_t at = static_cast<size_t>(qsa_first + i);
    if (at >= qsa_layers.size()) break;
    // Arenas owned by a layer come first, then those of the session. The shared arena is listed
    // once, not once per layer that uses it, so the byte sums do not count it twice.
    if (qsa_layers[at].own_arena) out.push_back(qsa_layers[at].own_arena);
  }
  out.insert(out.end(), arenas.begin(), arenas.end());
  return out;
}

uint64_t NativeState::kv_bytes_at(int64_t n) const {
  uint64_t sum = 0;
  for (const KvArena* a : backing_arenas()) sum += a->bytes_at(n);
  return sum;
}

uint64_t NativeState::kv_bytes_grow(int64_t n) const {
  uint64_t sum = 0;
  for (const KvArena* a : backing_arenas()) sum += a->bytes_to_grow(n);
  return sum;
}

uint64_t NativeState::kv_bytes_backed() const {
  uint64_t sum = 0;
  for (const KvArena* a : backing_arenas()) sum += a->backed_bytes();
  return sum;
}

int64_t NativeState::cells_backed() const {
  for (int64_t i = 0; i < qsa_count && !qsa_layers.empty(); ++i) {
    const size_t at = static_cast<size_t>(qsa_first + i);
    if (at >= qsa_layers.size()) break;
    // One layer without an arena makes the question meaningless for the session, so the answer is
    // -1, as it is when there are no arenas.
    if (!qsa_layers[at].own_arena && !qsa_layers[at].shared_pool_arena) return -1;
  }
  int64_t least = -1;
  for (const KvArena* a : backing_arenas())
    least = least < 0 ? a->cells_backed : std::min(least, a->cells_backed);
  return least;
}

bool NativeState::grow_kv(int64_t n, std::string& error) {
  // Stops at the first failure, and arenas grown before it stay grown. A retry maps only what is
  // still lacking.
  for (KvArena* a : backing_arenas())
    if (!a->grow(n, error)) return false;
  return true;
}

bool NativeState::shrink_kv(int64_t n, std::string& error) {
  for (KvArena* a : backing_arenas())
    if (!a->shrink(n, error)) return false;
  return true;
}

bool copy_session_state(NativeState& dst, const NativeState& src, const StateGeometry& g, int64_t first,
                        int64_t end, int64_t c0, int64_t c1, const StateCopier& copy, std::string& error,
                        const StridedCopier& strided) {
  const int64_t i = interval_of(g);
  // With an interval of 4, layers 4..12 become attention indexes 1..3 and GDN indexes 3..9, ends
  // exclusive.
  const int64_t a0 = first / i, a1 = end / i, g0 = first - first / i, g1 = end - end / i;
  const auto holds = [&](const NativeState& s) {
    return a0 >= s.qsa_first && a1 <= s.qsa_first + s.qsa_count &&
           a1 <= static_cast<int64_t>(s.qsa_layers.size()) && g0 >= s.gdn_first &&
           g1 <= s.gdn_first + s.gdn_count;
  };
  // Both sessions are checked before anything is queued. A later failure does not undo the copies
  // queued before it.
  if (first < 0 || end < first || !holds(dst) || !holds(src)) {
    error = "a session state copy of layers one of the sessions does not hold";
    return false;
  }
  const auto queued = [&](bool ok) {
    if (!ok) error = "a session state copy could not be queued";
    return ok;
  };
  const uint64_t gdn = static_cast<uint64_t>(g.gdn_state_bytes());
  // GDN states of neighbouring indexes are contiguous, so one copy moves them all. Each side
  // subtracts its own gdn_first, as the two sessions may start at different layers.
  if (g1 > g0 &&
      !queued(
          copy(static_cast<uint8_t*>(dst.gdn_states) + static_cast<uint64_t>(g0 - dst.gdn_first) * gdn,
               static_cast<const uint8_t*>(src.gdn_states) + static_cast<uint64_t>(g0 - src.gdn_first) * gdn,
               static_cast<uint64_t>(g1 - g0) * gdn)))
    return false;
  for (int64_t a = a0; a < a1; ++a)
    if (!QsaLayerState::copy_from(dst.qsa_layers[static_cast<size_t>(a)],
                                  src.qsa_layers[static_cast<size_t>(a)], g, c0, c1, copy, error, strided))
      return false;
  // The PLE state goes along only when the range covers layer 1, so a copy made in several
  // disjoint ranges moves it once.
  if (first <= 1 && end >= 2 && dst.ple_state && src.ple_state &&
      !queued(copy(dst.ple_state, src.ple_state, ple_state_bytes())))
    return false;
  return true;
}

bool SessionLoopScratch::init(uint64_t n, std::string& error) {
  // A second init would lose the first block and event, so release must come in between.
  if (staging || event) {
    error = "SessionLoopScratch::init: already initialised";
    return false;
  }
  if (cudaHostAlloc(&staging, n, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    (void)cudaGetLastError();
    staging = nullptr;
    error = "SessionLoopScratch: cudaHostAlloc for the pool's staging failed";
    return false;
  }
  std::fill_n(static_cast<uint8_t*>(staging), n, 0);
  if (cudaEventCreate(&event) != cudaSuccess) {
    (void)cudaGetLastError();
    event = nullptr;
    // Either both resources exist or neither does: without the event the staging block is given
    // back, and `bytes` is set only after both succeed.
    cudaFreeHost(staging);
    staging = nullptr;
    error = "SessionLoopScratch: cudaEventCreate failed";
    return false;
  }
  bytes = n;
  return true;
}

void SessionLoopScratch::release() {
  if (event) cudaEventDestroy(event);
  if (staging) cudaFreeHost(staging);
  // Clearing the handles makes a second release harmless and lets init run again.
  event = nullptr;
  staging = nullptr;
  bytes = 0;
}

}  // namespace trevik::models::qwen4exp
