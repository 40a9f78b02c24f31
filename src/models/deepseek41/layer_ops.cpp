/*
 * Manages one card's attention caches for a session: it reserves the address space, backs it with
 * pool memory as positions grow, and tracks which positions the caches can still be read from. The
 * layout helpers at the top give the offsets that set_up turns into per-layer pointers; layers
 * outside the card's range keep null pointers. A window passes through stage_window, which checks
 * that the position can be resumed, backs the memory, folds the accepted rows of the previous
 * window and then uploads the new position records. Windows of several rows stay pending until
 * commit_window learns how many rows were accepted. Parking copies the compressed caches out and
 * in through read_back_cells and write_back_cells, while state_regions names the ring and fold
 * memory to be saved beside them.
 */
#include "models/deepseek41/layer_ops.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "dense/cuda_copy.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr const char* kTag = "trevik deepseek41";
// Must stay in ascending order, since compressor_group keeps the last entry that is not above the
// layer.
constexpr int32_t kCompressorLayers[] = {2, 8, 14, 20};
constexpr int32_t kIndexerLayers[] = {2, 8, 14, 20, 24, 28, 32, 36};
constexpr uint64_t kStateRowBytes = 2048;  // one 512-float row of a compress state

// Rounds up to a multiple of 256: 0 stays 0, 1 gives 256 and 257 gives 512.
uint64_t round256(uint64_t v) { return (v + 255) / 256 * 256; }

// A layer outside the table, negative ones included, counts as ratio 0, which means no
// compression.
int32_t ratio_of(const std::vector<int32_t>& ratios, int32_t layer) {
  return layer >= 0 && static_cast<size_t>(layer) < ratios.size() ? ratios[static_cast<size_t>(layer)] : 0;
}

std::string context_text(int64_t context) {
  return "deepseek41: the position exceeds the context (" + std::to_string(context) + " tokens)";
}

}  // namespace

// The nearest compressor layer at or below the given one, or -1 below layer 2: layer 13 belongs to
// group 8, and every layer from 20 up belongs to 20.
int32_t compressor_group(int32_t layer) {
  int32_t group = -1;
  for (int32_t c : kCompressorLayers)
    if (c <= layer) group = c;
  return group;
}

// True only for the layer that owns its group. Set-up gives caches, keys and fold state to these
// layers alone, so loops over them test this or a null entry in layer_arrays_.
bool is_compressor_layer(int32_t layer, const std::vector<int32_t>& ratios) {
  return ratio_of(ratios, layer) != 0 && compressor_group(layer) == layer;
}

// Indexer layers also include some without a compressor of their own: 24, 28, 32 and 36 all fall
// in compressor group 20.
bool is_indexer_layer(int32_t layer, const std::vector<int32_t>& ratios) {
  if (ratio_of(ratios, layer) == 0) return false;
  return std::find(std::begin(kIndexerLayers), std::end(kIndexerLayers), layer) != std::end(kIndexerLayers);
}

int32_t indexer_level(int32_t layer) { return layer < 20 ? 0 : layer == 20 ? 1 : 2; }

// Entries past `rows` stay zero from the memset. The attended span ends at p itself and is cut off
// at position 0, so early positions get a length of p + 1. `visible` counts the groups completed
// once p is included: with ratio 4, position 6 sees 1 group and position 7 sees 2.
void stage_positions(PositionRecord& r, int32_t ratio, int64_t start, int32_t rows) {
  std::memset(&r, 0, sizeof r);
  for (int32_t i = 0; i < rows && i < kWindowRows; ++i) {
    const int64_t p = start + i;
    const int64_t first = std::max<int64_t>(p - (kAttendPositions - 1), 0);
    r.pos[i] = static_cast<int32_t>(p);
    r.window_start[i] = static_cast<int32_t>(first);
    r.window_len[i] = static_cast<int32_t>(p - first + 1);
    r.visible[i] = ratio > 0 ? static_cast<int32_t>((p + 1) / ratio) : 0;
  }
}

uint64_t ring_state_bytes(bool fp16) {
  return static_cast<uint64_t>(kRingRows) * (fp16 ? sizeof(RowF16) : sizeof(RowFp8));
}
// The region is the padded size used for placement; ring_state_bytes is the unpadded size reported
// for saving. Mixing them up would shift offsets or save padding.
uint64_t ring_region_bytes(bool fp16) { return round256(ring_state_bytes(fp16)); }
// Without fp16 the compressed cache uses the Fp4 row, while the rings use the Fp8 row; with fp16
// both hold RowF16.
uint64_t compressed_row_bytes(bool fp16) { return fp16 ? sizeof(RowF16) : sizeof(RowFp4); }
uint64_t index_key_bytes(bool fp16) { return fp16 ? kIndexKeyF16Bytes : kIndexKeyFp8Bytes; }

// Hands out offsets with one running cursor, each block rounded to 256 bytes so that the next one
// starts aligned. The position records of all layers come first, at offset 0, even when the card
// owns only part of the layers. Entries left at kNone have no memory.
StateLayout state_layout(const std::vector<int32_t>& ratios, int32_t first, int32_t end, bool fp16, uint64_t extra) {
  StateLayout s;
  const size_t layers = ratios.size();
  s.ring.assign(layers, StateLayout::kNone);
  s.state_a.assign(layers, StateLayout::kNone);
  s.state_b.assign(layers, StateLayout::kNone);
  s.stage.assign(layers, StateLayout::kNone);
  uint64_t at = round256(layers * sizeof(PositionRecord));
  if (extra > 0) {
    s.extra = at;
    at += round256(extra);
  }
  const uint64_t stage = round256(static_cast<uint64_t>(ds41_fixed_scratch_bytes()));
  for (int32_t l = std::max(first, 0); l < end && static_cast<size_t>(l) < layers; ++l) {
    const size_t i = static_cast<size_t>(l);
    s.ring[i] = at;
    at += ring_region_bytes(fp16);
    if (!is_compressor_layer(l, ratios)) continue;
    // Each of the two fold states holds one 2,048-byte row per position of a group, so ratio 4
    // takes 8,192 bytes for each state.
    const uint64_t block = round256(static_cast<uint64_t>(ratios[i]) * kStateRowBytes);
    s.state_a[i] = at;
    at += block;
    s.state_b[i] = at;
    at += block;
    s.stage[i] = at;
    at += stage;
  }
  s.bytes = at;
  return s;
}

// ---- set-up and teardown ----

KernelOps::KernelOps(DsModel& model, int32_t card) : model_(model), card_(card) {}

// When set_up fails, the unique_ptr runs the destructor on a half-built object. That is why set_up
// resets a handle to null after a failed create or allocation.
std::unique_ptr<KernelOps> KernelOps::make(DsModel& model, std::string& error, int32_t card, uint64_t extra) {
  std::unique_ptr<KernelOps> ops(new KernelOps(model, card));
  if (!ops->set_up(extra, error)) return nullptr;
  return ops;
}

bool KernelOps::set_up(uint64_t extra, std::string& error) {
  const int32_t layers = model_.pack.layers;
  device_ = model_.card_device(card_);
  const bool split = model_.cut > 0;
  // With a cut, card 0 owns layers 0 .. cut - 1 and card 1 the rest; without one, the range covers
  // all layers whatever the card.
  first_layer_ = card_ == 1 && split ? model_.cut : 0;
  end_layer_ = card_ == 0 && split ? model_.cut : layers;
  fp16_ = model_.kv_fp16;
  context_ = model_.context > 0 ? model_.context : kSessionContext;
  ratios_ = model_.pack.compress_ratios;
  // Pads with ratio 0, so that every layer index below `layers` can be used on ratios_ without a
  // bounds check.
  ratios_.resize(static_cast<size_t>(layers), 0);
  core::DeviceScope scope(device_);

  // In CUDA a lower number is a higher priority, so `greatest` is the most urgent level. If the
  // query fails, 0, the default priority, is used.
  int least = 0, greatest = 0;
  if (cudaDeviceGetStreamPriorityRange(&least, &greatest) != cudaSuccess) greatest = 0;
  for (cudaStream_t& s : streams_)
    if (cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, greatest) != cudaSuccess) {
      cudaGetLastError();
      s = nullptr;
      error = "deepseek41: cannot create the attention's streams";
      return false;
    }
  for (cudaEvent_t& e : events_)
    if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      e = nullptr;
      error = "deepseek41: cannot create the attention's events";
      return false;
    }

  layout_ = state_layout(ratios_, first_layer_, end_layer_, fp16_, extra);
  // Only the address range is set up here; back_all puts memory behind it later. Nothing in set_up
  // may therefore write through base_ or the pointers derived from it.
  base_ = static_cast<uint8_t*>(state_.add_bytes(layout_.bytes, error));
  if (base_ == nullptr) return false;
  // The records sit at offset 0 of the layout, so the base pointer is also the record array.
  device_records_ = reinterpret_cast<PositionRecord*>(base_);
  if (layout_.extra != StateLayout::kNone) extra_ = base_ + layout_.extra;

  const size_t n = static_cast<size_t>(layers);
  layer_arrays_.resize(n);
  rings_.assign(n, nullptr);
  caches_.assign(n, nullptr);
  keys_.assign(n, nullptr);
  state_a_.assign(n, nullptr);
  state_b_.assign(n, nullptr);
  stage_.assign(n, nullptr);
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    const size_t i = static_cast<size_t>(l);
    rings_[i] = base_ + layout_.ring[i];
    if (!is_compressor_layer(l, ratios_)) continue;
    // Matches the n / ratio + 1 rows that back_all asks for. As ensure_positions refuses n above
    // context_, backing cannot ask for more rows than were added here.
    const int64_t rows = context_ / ratios_[i] + 1;
    auto arrays = std::make_unique<core::KvArrays>();
    caches_[i] = arrays->add(compressed_row_bytes(fp16_), rows, error);
    if (caches_[i] == nullptr) return false;
    keys_[i] = arrays->add(index_key_bytes(fp16_), rows, error);
    if (keys_[i] == nullptr) return false;
    layer_arrays_[i] = std::move(arrays);
    state_a_[i] = base_ + layout_.state_a[i];
    state_b_[i] = base_ + layout_.state_b[i];
    stage_[i] = base_ + layout_.stage[i];
  }

  const DsPack& p = model_.pack;
  float plain[kRopePairs], scaled[kRopePairs];
  // Default parameters have mix 0, which gives the plain frequencies.
  rope_yarn_freqs(RopeYarnParams{}, plain);
  RopeYarnParams yarn;
  yarn.base = p.compress_rope_freq_base;
  // The pack stores the rotary factor, while RopeYarnParams takes its inverse: a factor of 16
  // becomes 0.0625. A factor that is not positive means no scaling.
  yarn.s = p.rope_scale > 0.0f ? 1.0f / p.rope_scale : 1.0f;
  yarn.mix = 1.0f;
  yarn.beta_fast = p.beta_fast;
  yarn.beta_slow = p.beta_slow;
  yarn.context = p.rope_train_context;
  rope_yarn_freqs(yarn, scaled);
  plain_table_ = plain_rope_table();
  scaled_table_ = yarn_rope_table(yarn.base, p.rope_scale, p.beta_fast, p.beta_slow, yarn.context);
  // Uploads one set of 32 frequencies. After a failed allocation the pointer is null, which the
  // destructor can pass to cudaFree.
  const auto table = [&](float*& dev, const float* host) {
    if (cudaMalloc(&dev, sizeof(float) * kRopePairs) != cudaSuccess) {
      cudaGetLastError();
      dev = nullptr;
      return false;
    }
    return cudaMemcpy(dev, host, sizeof(float) * kRopePairs, cudaMemcpyHostToDevice) == cudaSuccess;
  };
  void* pinned = nullptr;
  // The host records are page-locked because stage_window sends them with an asynchronous copy,
  // and portable so that they count as pinned for every device.
  if (!table(plain_freqs_, plain) || !table(scaled_freqs_, scaled) ||
      cudaHostAlloc(&pinned, n * sizeof(PositionRecord), cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory for the attention state";
    return false;
  }
  host_records_ = static_cast<PositionRecord*>(pinned);
  std::memset(host_records_, 0, n * sizeof(PositionRecord));

  // The model keeps a handle that does not own the scratch. Sessions on the same card share one
  // scratch while at least one of them lives, and the next session after that creates it anew. The
  // same holds for the indexer workspace below.
  scratch_ = model_.card_scratch[card_].lock();
  if (!scratch_) {
    const int64_t shared = static_cast<int64_t>(model_.pack.expert_ffn) * std::max(model_.pack.shared_experts, 1);
    scratch_ = CardScratch::create(device_, std::max<int64_t>(shared, 32));
    model_.card_scratch[card_] = scratch_;
  }
  iws_ = model_.indexer_workspace[card_].lock();
  if (!iws_) {
    auto w = std::make_shared<IndexerWorkspace>();
    w->device = device_;
    // The size function takes an int, so context_ + 1 is computed in 64 bits and capped before the
    // cast.
    w->bytes = static_cast<uint64_t>(indexer_scratch_bytes(static_cast<int>(std::min<int64_t>(context_ + 1, INT32_MAX))));
    if (cudaMalloc(&w->ptr, w->bytes) == cudaSuccess && cudaMemset(w->ptr, 0, w->bytes) == cudaSuccess) {
      iws_ = std::move(w);
      model_.indexer_workspace[card_] = iws_;
    } else {
      cudaGetLastError();
      w->ptr = nullptr;
    }
  }
  if (!scratch_ || !iws_) {
    error = "out of device memory for the attention state";
    return false;
  }
  return true;
}

KernelOps::~KernelOps() {
  core::DeviceScope scope(device_);
  attn_batch_.reset();
  // The streams are drained before any event, table or cache is freed, because kernels still
  // queued on them may use that memory.
  for (cudaStream_t s : streams_)
    if (s) cudaStreamSynchronize(s);
  for (cudaEvent_t e : events_)
    if (e) cudaEventDestroy(e);
  for (cudaStream_t s : streams_)
    if (s) cudaStreamDestroy(s);
  cudaFree(plain_freqs_);
  cudaFree(scaled_freqs_);
  if (host_records_) cudaFreeHost(host_records_);
  core::KvPoolBudget& budget = model_.kv_pools[card_].budget;
  for (auto& a : layer_arrays_)
    if (a) a->destroy(budget);
  state_.destroy(budget);
}

// ---- backing ----

bool KernelOps::back_all(int64_t n, std::string& error) {
  // The state block is backed as a whole, as a single position, since its size does not grow with
  // the context. The compressed arrays grow by rows: 100 positions at ratio 4 need 100 / 4 + 1 =
  // 26 rows, the extra one leaving room for a group still being filled.
  KvPool& pool = model_.kv_pools[card_];
  bool no_room = false;
  if (state_.backed_positions < 1 && !state_.back(1, pool.budget, nullptr, no_room, error, 0)) return false;
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    core::KvArrays* a = layer_arrays_[static_cast<size_t>(l)].get();
    if (a && !a->back(n / ratios_[static_cast<size_t>(l)] + 1, pool.budget, nullptr, no_room, error, 0)) return false;
  }
  return true;
}

// Grows the backing to at least n positions and never shrinks it. pool_short_ is cleared on entry,
// so after a failure it tells a full pool apart from the context limit or a failed allocation.
bool KernelOps::ensure_positions(int64_t n, std::string& error) {
  pool_short_ = false;
  if (backed_ >= n) return true;
  if (n > context_) {
    error = context_text(context_);
    return false;
  }
  core::DeviceScope scope(device_);
  KvPool& pool = model_.kv_pools[card_];
  pool.budget.limit.store(pool.bytes, std::memory_order_relaxed);
  // Adds up the need with the same row counts as back_all. A change to one formula has to be made
  // in the other too.
  uint64_t need = state_.backed_positions < 1 ? state_.need_bytes(1) : 0;
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    const core::KvArrays* a = layer_arrays_[static_cast<size_t>(l)].get();
    if (a) need += a->need_bytes(n / ratios_[static_cast<size_t>(l)] + 1);
  }
  {
    std::lock_guard<std::mutex> lock(pool.budget.mutex);
    // The values are unsigned, so a pool already used past its size must give 0 here; a plain
    // subtraction would wrap to a huge amount of free room.
    const uint64_t free = pool.bytes > pool.budget.used ? pool.bytes - pool.budget.used : 0;
    if (free < need) {
      pool_short_ = true;
      error = "deepseek41: the KV pool has no room for " + std::to_string(n) + " positions in this session (" +
              std::to_string(free >> 20) + " MiB free, " + std::to_string(need >> 20) + " MiB needed)";
      return false;
    }
  }
  // Without an open expert tier there is nothing to give way, so one failed try is final.
  std::string why;
  if (!back_all(n, why)) {
    error = "deepseek41: not enough free device memory for a context of " + std::to_string(n) + " tokens (" + why +
            "); a smaller --max-context leaves more for the expert tier";
    return false;
  }
  // Raised only after every array is backed, so a partly failed attempt is tried again in full by
  // the next call.
  backed_ = n;
  return true;
}

// Gives back cache rows past those of n positions. For n of 0 or less the state block goes too,
// and with it the rings and fold states; the next ensure_positions has to back it again before a
// window can run.
void KernelOps::trim_positions(int64_t n) {
  if (n >= backed_) return;
  core::DeviceScope scope(device_);
  core::KvPoolBudget& budget = model_.kv_pools[card_].budget;
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    core::KvArrays* a = layer_arrays_[static_cast<size_t>(l)].get();
    if (a) a->trim(n <= 0 ? 0 : n / ratios_[static_cast<size_t>(l)] + 1, budget);
  }
  if (n <= 0) state_.trim(0, budget);
  backed_ = std::max<int64_t>(n, 0);
}

void KernelOps::trim_suggested() { trim_positions(model_.initial_positions(backed_, card_)); }

int64_t KernelOps::mapped_bytes() const {
  uint64_t sum = state_.mapped_bytes();
  for (const auto& a : layer_arrays_)
    if (a) sum += a->mapped_bytes();
  return static_cast<int64_t>(sum);
}

// An arithmetic size for the given number of positions, whatever is currently backed; mapped_bytes
// reports the real mapping.
int64_t KernelOps::cells_bytes(int64_t positions) const {
  int64_t sum = 0;
  for (int32_t l = first_layer_; l < end_layer_; ++l)
    if (is_compressor_layer(l, ratios_))
      sum += static_cast<int64_t>(compressed_row_bytes(fp16_) + index_key_bytes(fp16_)) *
             (positions / ratios_[static_cast<size_t>(l)] + 1);
  return sum;
}

int64_t KernelOps::state_bytes() const {
  int64_t sum = 0;
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    sum += static_cast<int64_t>(ring_state_bytes(fp16_));
    // 4,096 bytes per group position is one 2,048-byte row in each of the two fold states. The
    // stage buffer is not counted.
    if (is_compressor_layer(l, ratios_)) sum += static_cast<int64_t>(ratios_[static_cast<size_t>(l)]) * 4096;
  }
  return sum;
}

// The order for each layer is ring, then state a, then state b, with unpadded sizes. Whoever saves
// these regions must restore them in the same order.
void KernelOps::state_regions(std::vector<StateRegion>& out) const {
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    const size_t i = static_cast<size_t>(l);
    out.push_back({rings_[i], ring_state_bytes(fp16_)});
    if (!is_compressor_layer(l, ratios_)) continue;
    const uint64_t block = static_cast<uint64_t>(ratios_[i]) * kStateRowBytes;
    out.push_back({state_a_[i], block});
    out.push_back({state_b_[i], block});
  }
}

// ---- windows ----

void KernelOps::clear_compress_state() {
  // A pending window is dropped, not folded, and both progress marks return to 0.
  pending_rows_ = 0;
  rows_end_ = folded_ = 0;
  // An unbacked state block has no memory behind its addresses, so clearing it would fail.
  if (state_.backed_positions < 1) return;
  core::DeviceScope scope(device_);
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    const size_t i = static_cast<size_t>(l);
    if (!is_compressor_layer(l, ratios_)) continue;
    const uint64_t block = static_cast<uint64_t>(ratios_[i]) * kStateRowBytes;
    if (cudaMemset(state_a_[i], 0, block) != cudaSuccess || cudaMemset(state_b_[i], 0, block) != cudaSuccess)
      cudaGetLastError();
  }
}

// Tells whether the rings and fold states still hold what a window starting at pos would read. It
// changes nothing, so stage_window can refuse a start before touching the pending window.
bool KernelOps::resumes_at(int64_t pos) const {
  if (pos <= 0) return true;
  // The ring rows of positions first .. pos - 1.
  const int64_t first = std::max<int64_t>(pos - (kAttendPositions - 1), 0);
  // The ring has kRingRows slots, so a row at first + kRingRows replaces the one at first.
  // rows_end_ is exclusive: with first = 0, an end of kRingRows still passes and one more fails.
  if (rows_end_ > first + kRingRows) return false;
  // Counts the pending rows that stage_window would fold if it went on from pos. For a window of 8
  // rows pending at 100, a start at 103 folds 3 of them and gives 103; the rejected rows never
  // reach the fold state.
  int64_t folded = folded_;
  if (pending_rows_ > 0)
    folded = std::max(folded, pending_start_ + std::clamp<int64_t>(pos - pending_start_, 0, pending_rows_));
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    if (!is_compressor_layer(l, ratios_)) continue;
    const int64_t r = ratios_[static_cast<size_t>(l)];
    // m is how far pos lies into its group. At ratio 4 and pos 10, m is 2 and positions 8 and 9
    // must still be in slots 0 and 1. A fold end of 12 passes; 13 means that position 12 has
    // overwritten slot 0. With m = 0 no earlier row of the group is needed.
    const int64_t m = pos % r;
    // Rows of the group's positions pos - m .. pos - 1 sit in slots 0 .. m - 1 until the next
    // group's first position is folded.
    if (m != 0 && folded > pos - m + r) return false;
  }
  return true;
}

std::string KernelOps::resume_text(int64_t pos) const {
  return "deepseek41: the caches no longer hold what a read from position " + std::to_string(pos) +
         " needs (rows up to " + std::to_string(std::max(rows_end_, folded_)) +
         " were written since): read from 0, or from a state saved there";
}

bool KernelOps::stage_window(int64_t start, int32_t rows, cudaStream_t stream, std::string& error) {
  core::DeviceScope scope(device_);
  if (rows < 1 || rows > kWindowRows || start < 0) {
    error = "deepseek41: a decode window holds 1 to 8 rows from a position of 0 or more (" + std::to_string(rows) +
            " rows at " + std::to_string(start) + ")";
    return false;
  }
  if (start + rows > context_) {
    error = context_text(context_);
    return false;
  }
  // All checks and the backing come before the commit, so a refused window leaves the pending one
  // as it was.
  if (!resumes_at(start)) {
    error = resume_text(start);
    return false;
  }
  if (!ensure_positions(start + rows, error)) return false;
  // The new start says how many pending rows were accepted. This must precede the upload below,
  // because the fold reads the positions of the old window from device_records_.
  if (pending_rows_ > 0) commit_window(start, stream);
  // With several rows it is not yet known which will be kept, so their folding waits for the next
  // stage_window or commit_window.
  if (rows > 1) {
    pending_start_ = start;
    pending_rows_ = rows;
  }
  const size_t layers = ratios_.size();
  for (size_t l = 0; l < layers; ++l) stage_positions(host_records_[l], ratios_[l], start, rows);
  const cudaError_t e =
      cudaMemcpyAsync(device_records_, host_records_, layers * sizeof(PositionRecord), cudaMemcpyHostToDevice, stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    // The records of this window did not reach the device, so a later commit must not fold with
    // them.
    pending_rows_ = 0;
    error = std::string("cudaMemcpyAsync(pos_dev_, pos_host_, n_layer * 128, cudaMemcpyHostToDevice, stream): ") +
            cudaGetErrorString(e);
    return false;
  }
  staged_pos_ = start;
  staged_rows_ = rows;
  // The window writes its rows' ring rows; a one-row window folds its compression at once.
  rows_end_ = std::max(rows_end_, start + rows);
  // Both marks only rise here: after a return to an earlier position, the slots overwritten by
  // later rows remain overwritten, and resumes_at has to know it.
  if (rows == 1) folded_ = std::max(folded_, start + 1);
  return true;
}

// Folds the first `accepted` rows, kept in the layer's stage buffer, into its fold states, cache
// and index keys. Layers of another card and layers without a compressor are skipped.
void KernelOps::commit_layer(int32_t l, int32_t accepted, cudaStream_t stream) {
  const size_t i = static_cast<size_t>(l);
  if (accepted < 1 || !owns_layer(l) || !is_compressor_layer(l, ratios_)) return;
  const DeviceTensor* kv = layer_tensor(model_, l, "attn_compressor_kv.weight");
  const DeviceTensor* norm = layer_tensor(model_, l, "attn_compressor_norm.weight");
  const DeviceTensor* gate = layer_tensor(model_, l, "attn_compressor_gate.weight");
  // A layer without its compressor tensors refused its attention, so it compressed nothing.
  if (kv == nullptr || norm == nullptr || (ratios_[i] == 2 && gate == nullptr)) return;
  CompressLayer c;
  c.ratio = ratios_[i];
  c.eps = model_.pack.rms_eps;
  c.w_kv = static_cast<const uint16_t*>(kv->ptr);
  c.w_gate = gate ? static_cast<const uint16_t*>(gate->ptr) : nullptr;
  c.norm = static_cast<const float*>(norm->ptr);
  c.rope = scaled_freqs_;
  c.state_a = static_cast<float*>(state_a_[i]);
  c.state_b = static_cast<float*>(state_b_[i]);
  c.fp16 = fp16_ ? 1u : 0u;
  c.cache = caches_[i];
  c.index_keys = keys_[i];
  // An exception is logged and ends here, so the remaining layers are still committed and
  // commit_window still returns its count.
  try {
    c.compress_window_commit(device_records_[l].pos, accepted, stage_[i], stream);
  } catch (const std::exception& e) {
    platform::log_warning(kTag, "layer %d: %s", l, e.what());
  }
}

int32_t KernelOps::commit_window(int64_t end, cudaStream_t stream) {
  if (pending_rows_ <= 0) return 0;
  // The accepted rows are those before `end`. For 4 rows pending at 100, an end of 102 accepts 2,
  // an end of 100 accepts none, and an end of 110 accepts all 4.
  const int32_t accepted =
      static_cast<int32_t>(std::clamp<int64_t>(end - pending_start_, 0, static_cast<int64_t>(pending_rows_)));
  // Cleared before the folding and also when nothing was accepted, so that a window is folded at
  // most once.
  pending_rows_ = 0;
  if (accepted == 0) return 0;
  folded_ = std::max(folded_, pending_start_ + accepted);
  for (int32_t l = first_layer_; l < end_layer_; ++l) commit_layer(l, accepted, stream);
  return accepted;
}

// ---- parked conversations ----

bool KernelOps::read_back_cells(cudaStream_t stream, int64_t positions, std::vector<core::KvCells>& cells,
                                std::string& error) {
  core::DeviceScope scope(device_);
  // Waits for the work queued on the stream, so that the copies below see finished cache rows.
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("cudaStreamSynchronize(stream): ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  cells.clear();
  const uint64_t row = compressed_row_bytes(fp16_), key = index_key_bytes(fp16_);
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    const size_t i = static_cast<size_t>(l);
    if (!layer_arrays_[i]) continue;
    const int32_t r = ratios_[i];
    // The record counts cells in positions, r to a row, so each cell's share of a row must be a
    // whole number of bytes.
    if (row % static_cast<uint64_t>(r) != 0 || key % static_cast<uint64_t>(r) != 0) {
      error = "deepseek41: compress ratio " + std::to_string(r) + " does not divide a cache row";
      return false;
    }
    const int64_t rows = std::max<int64_t>(positions, 0) / r + 1;
    // Rows past the backed ones have no memory behind them.
    if (rows > layer_arrays_[i]->backed_positions) {
      error = "deepseek41: reading a cache back failed";
      return false;
    }
    core::KvCells c;
    // This field holds the row format, 0 for fp16 and 1 otherwise, not the layer's index.
    // write_back_cells refuses a record of the other format.
    c.layer = fp16_ ? 0 : 1;
    c.cells = static_cast<uint64_t>(rows * r);
    c.granularity = static_cast<uint64_t>(r);
    const uint64_t urows = static_cast<uint64_t>(rows);
    // Part 0 is the compressed rows and part 1 the index keys; write_back_cells relies on the same
    // order.
    const void* sources[2] = {caches_[i], keys_[i]};
    const uint64_t sizes[2] = {urows * row, urows * key};
    for (int part = 0; part < 2; ++part) {
      core::ConversationBuffer& b = c.parts[static_cast<size_t>(part)];
      b.resize(sizes[part]);
      uint64_t done = 0;
      // The buffer is split into chunks while the device array is contiguous, so `done` carries
      // the device offset from one chunk to the next.
      for (const auto& chunk : b.chunks()) {
        if (chunk.used == 0) continue;
        if (dense::cuda_copy(chunk.data.get(), static_cast<const uint8_t*>(sources[part]) + done, chunk.used,
                             cudaMemcpyDeviceToHost) != cudaSuccess) {
          cudaGetLastError();
          error = "deepseek41: reading a cache back failed";
          return false;
        }
        done += chunk.used;
      }
      if (done != sizes[part]) {
        error = "deepseek41: reading a cache back failed";
        return false;
      }
    }
    cells.push_back(std::move(c));
  }
  return true;
}

// Expects one record per compressor layer of this card in ascending layer order, as
// read_back_cells pushes them, starting at `first`; records before it are ignored. The caller must
// already have backed enough rows, as nothing is backed here. A failure midway leaves the layers
// before it overwritten.
bool KernelOps::write_back_cells(cudaStream_t stream, const std::vector<core::KvCells>& cells, std::string& error,
                                 size_t first) {
  core::DeviceScope scope(device_);
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("cudaStreamSynchronize(stream): ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  const uint64_t row = compressed_row_bytes(fp16_), key = index_key_bytes(fp16_);
  size_t next = first;
  for (int32_t l = first_layer_; l < end_layer_; ++l) {
    const size_t i = static_cast<size_t>(l);
    if (!layer_arrays_[i]) continue;
    // Records carry no layer number, so their order, ratio and row format are what ties them to a
    // layer.
    if (next >= cells.size() || cells[next].granularity != static_cast<uint64_t>(ratios_[i]) ||
        cells[next].layer != (fp16_ ? 0 : 1)) {
      error = "deepseek41: a parked conversation has other caches";
      return false;
    }
    const core::KvCells& c = cells[next++];
    // A record larger than the rows the caller backed would be copied past them.
    const uint64_t backed = static_cast<uint64_t>(layer_arrays_[i]->backed_positions);
    if (c.parts[0].size() > backed * row || c.parts[1].size() > backed * key) {
      error = "deepseek41: a parked conversation holds more cache rows than the session backed";
      return false;
    }
    void* targets[2] = {caches_[i], keys_[i]};
    for (int part = 0; part < 2; ++part) {
      const core::ConversationBuffer& b = c.parts[static_cast<size_t>(part)];
      uint64_t done = 0;
      for (const auto& chunk : b.chunks()) {
        if (chunk.used == 0) continue;
        if (dense::cuda_copy(static_cast<uint8_t*>(targets[part]) + done, chunk.data.get(), chunk.used,
                             cudaMemcpyHostToDevice) != cudaSuccess) {
          cudaGetLastError();
          error = "deepseek41: writing a cache back failed";
          return false;
        }
        done += chunk.used;
      }
      if (done != b.size()) {
        error = "deepseek41: writing a cache back failed";
        return false;
      }
    }
  }
  return true;
}

}  // namespace trevik::models::deepseek41
