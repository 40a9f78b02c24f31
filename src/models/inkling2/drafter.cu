// The DSpark session drafter: creation of its caches and buffers, the features of each window
// fused into the ring and committed into the context caches, the ring range, the block of 8
// rows through the three layers (window products into the residual rows, the attention between
// stages) and the Markov head's picks, the hand-back with its tail, and the caches' growth.
#include "models/inkling2/drafter.h"

#include "models/inkling2/batched_drafter.h"
#include "models/inkling2/dependent_launches.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "kernels/attention/gqa_window.h"
#include "kernels/dense/row_norm.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/wgemm/window_gemm.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {

namespace {

namespace wg = kernels::wgemm;

constexpr uint64_t kDsPositionBytes = 2048;  // 8 heads x 128 fp16 values
constexpr uint64_t kDsInt8PositionBytes = 1024;  // 8 heads x 128 int8 codes
constexpr uint64_t kDsScalePositionBytes = 32;   // 8 heads x 2 fp16 scales
constexpr uint64_t kDsRingBytes = 294912;
constexpr uint64_t kDsArenaBase = 312576;
constexpr int32_t kDsGates = 768;

uint64_t ds_round256(uint64_t n) { return (n + 255) / 256 * 256; }

model::Result ds_failed(const std::string& text) { return {2, "inkling2: the drafter: " + text}; }
constexpr const char* kDrafterTag = "trevik inkling2";

Q81* ds_q81(void* p, int64_t blocks = 0) { return static_cast<Q81*>(p) + blocks; }

wg::WindowGemmWorkspace ds_workspace(const DsparkScratch& s) {
  return {s.gemm_partials, s.gemm_counters, s.partial_capacity, s.counter_capacity};
}

}  // namespace

wg::WindowGemm::Matrix dspark_product(const DsparkLayer& L, int i, int64_t rows, float* out) {
  wg::WindowGemm::Matrix m;
  m.weights = L.products[i];
  m.rows = rows;
  m.tensor_scale = L.product_scales + i;
  m.out = out;
  m.ld = rows;
  return m;
}

void* Drafter::arena_take(uint64_t bytes, bool& ok) {
  if (!ok) return nullptr;
  const uint64_t n = std::max<uint64_t>(ds_round256(bytes), 256);
  if (state_.arena != nullptr && state_.arena_left >= n) {
    void* p = state_.arena;
    state_.arena += n;
    state_.arena_left -= n;
    return p;
  }
  void* p = nullptr;
  if (cudaMalloc(&p, n) != cudaSuccess || cudaMemset(p, 0, n) != cudaSuccess) {
    cudaGetLastError();
    ok = false;
    return nullptr;
  }
  state_.device_allocations.push_back(p);
  return p;
}

kernels::KvInt8 DsLayerCache::int8_view() const {
  kernels::KvInt8 kv;
  if (!int8()) return kv;
  kv.k = k;
  kv.v = v;
  kv.k_scale = k_scale;
  kv.v_scale = v_scale;
  return kv;
}

bool Drafter::create(DsparkWeights* weights, const InklingGeometry& g, int64_t capacity, int32_t rows,
                     std::string& error, float* given_features, bool int8_caches, const std::string& diag_folder) {
  release();
  if (weights != nullptr && weights->dflash2) {
    df2_ = std::make_unique<Df2State>();
    if (df2_->create(weights->dflash2.get(), static_cast<int32_t>(g.visits.size()), capacity, rows, given_features,
                     error))
      return true;
    df2_.reset();
    return false;
  }
  if (weights == nullptr || !weights->has_dspark) return true;
  DraftState& s = state_;
  s.feature_rows = std::max(rows, 8);
  s.scratch = weights->shared_scratch(capacity, error);
  if (s.scratch == nullptr) return false;
  const auto fail = [&] {
    error = "out of device memory for the drafter";
    return false;
  };
  uint64_t arena_bytes = kDsArenaBase;
  for (bool windowed : weights->window_flags)
    if (windowed) arena_bytes += static_cast<uint64_t>(weights->sliding_window + 64) * 4096;
  const bool diag = !diag_folder.empty();
  const uint64_t exact_bytes = static_cast<uint64_t>(weights->n_vocab) * 4 * (kDsBlockRows - 1);
  if (diag) arena_bytes += ds_round256(exact_bytes);
  void* arena = nullptr;
  if (cudaMalloc(&arena, arena_bytes) != cudaSuccess || cudaMemset(arena, 0, arena_bytes) != cudaSuccess) {
    cudaGetLastError();
    return fail();
  }
  s.device_allocations.push_back(arena);
  s.arena = static_cast<uint8_t*>(arena);
  s.arena_left = arena_bytes;
  s.capacity = capacity;
  s.int8_caches = int8_caches;
  s.visit_slots.assign(g.visits.size(), -1);
  for (int k = 0; k < 3; ++k) {
    const int32_t v = weights->target_visits[static_cast<size_t>(k)];
    if (v >= 0 && static_cast<size_t>(v) < s.visit_slots.size()) s.visit_slots[static_cast<size_t>(v)] = k;
  }
  if (given_features != nullptr) {
    s.features = given_features;
  } else {
    const uint64_t feature_bytes = dspark_ring_bytes(s.feature_rows);
    void* features = nullptr;
    if (cudaMalloc(&features, feature_bytes) != cudaSuccess || cudaMemset(features, 0, feature_bytes) != cudaSuccess) {
      cudaGetLastError();
      return fail();
    }
    s.device_allocations.push_back(features);
    s.features = static_cast<float*>(features);
  }
  bool ok = true;
  s.ring = static_cast<float*>(arena_take(kDsRingBytes, ok));
  for (int32_t i = 0; i < kDsLayers && ok; ++i) {
    DsLayerCache c;
    c.windowed = weights->window_flags[static_cast<size_t>(i)];
    if (c.windowed) {
      c.capacity = weights->sliding_window + 64;
      c.k = arena_take(static_cast<uint64_t>(c.capacity) * kDsPositionBytes, ok);
      c.v = arena_take(static_cast<uint64_t>(c.capacity) * kDsPositionBytes, ok);
    } else {
      c.capacity = capacity + 8;
      void* planes[4] = {};
      const int count = int8_caches ? 4 : 2;
      const uint64_t per[4] = {int8_caches ? kDsInt8PositionBytes : kDsPositionBytes,
                               int8_caches ? kDsInt8PositionBytes : kDsPositionBytes, kDsScalePositionBytes,
                               kDsScalePositionBytes};
      for (int j = 0; j < count && ok; ++j) {
        auto a = std::make_unique<core::DeviceArray>();
        std::string why;
        if (!core::DeviceArray::init(*a, static_cast<uint64_t>(c.capacity) * per[j], why)) {
          ok = false;
          break;
        }
        planes[j] = a->base;
        s.arrays.push_back(std::move(a));
        s.array_position_bytes.push_back(per[j]);
      }
      c.k = planes[0];
      c.v = planes[1];
      c.k_scale = static_cast<uint16_t*>(planes[2]);
      c.v_scale = static_cast<uint16_t*>(planes[3]);
    }
    s.caches.push_back(c);
  }
  if (!ok) return fail();
  update_limit();
  s.markov_state = static_cast<float*>(arena_take(2048, ok));
  s.markov_out = static_cast<float*>(arena_take(1024, ok));
  s.first_token = static_cast<int32_t*>(arena_take(16, ok));
  s.last_markov_row = static_cast<uint16_t*>(arena_take(512, ok));
  s.drafted = static_cast<int32_t*>(arena_take(32, ok));
  s.drafted_probs = static_cast<float*>(arena_take(32, ok));
  s.prev_ring_row = static_cast<float*>(arena_take(9216, ok));
  s.token_position = static_cast<int32_t*>(arena_take(16, ok));
  s.sampling = static_cast<DsDrawMeta*>(arena_take(sizeof(DsDrawMeta), ok));
  s.cand_ids = static_cast<int32_t*>(arena_take(1792, ok));
  s.cand_probs = static_cast<float*>(arena_take(1792, ok));
  if (!ok) return fail();
  void* pinned[4] = {};
  const uint64_t sizes[4] = {8, sizeof(DsDrawMeta), 32, 32};
  for (int i = 0; i < 4; ++i) {
    if (cudaHostAlloc(&pinned[i], sizes[i], cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      return fail();
    }
    s.pinned_allocations.push_back(pinned[i]);
  }
  s.host_pair = static_cast<int32_t*>(pinned[0]);
  s.host_sampling = static_cast<DsDrawMeta*>(pinned[1]);
  s.host_drafted = static_cast<int32_t*>(pinned[2]);
  s.host_probs = static_cast<float*>(pinned[3]);
  if (diag) {
    s.exact_logits = static_cast<float*>(arena_take(exact_bytes, ok));
    void* rows_out = nullptr;
    if (!ok || cudaHostAlloc(&rows_out, kDsBlockRows * kDsWidth * 4, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      return fail();
    }
    s.pinned_allocations.push_back(rows_out);
    s.host_final_rows = static_cast<float*>(rows_out);
    const std::string path = diag_folder + "/dspark.bin";
    s.diag_file = std::fopen(path.c_str(), "wb");
    if (s.diag_file == nullptr) platform::log_warning(kDrafterTag, "--diag-dump: cannot write %s", path.c_str());
  }
  s.weights = weights;
  return true;
}

void Drafter::report_screen_diff() {
  DraftState& s = state_;
  if (s.diag_file == nullptr) return;
  platform::log_info(kDrafterTag, "--diag-dump: %lld drafts, %lld screened picks differ from the exact head's",
                     static_cast<long long>(s.drafts_compared), static_cast<long long>(s.picks_differ));
  std::fclose(s.diag_file);
  s.diag_file = nullptr;
}

void Drafter::release() {
  df2_.reset();
  DraftState& s = state_;
  for (DraftState::StageGraph& g : s.stage_graphs) g.graph.reset();
  for (core::CapturedGraph& g : s.tail_graphs) g.reset();
  report_screen_diff();
  for (void* p : s.device_allocations) cudaFree(p);
  for (void* p : s.pinned_allocations) cudaFreeHost(p);
  cudaGetLastError();
  state_ = DraftState{};
}

void Drafter::update_limit() {
  DraftState& s = state_;
  int64_t limit = s.capacity + 8;
  for (size_t i = 0; i < s.arrays.size(); ++i)
    limit = std::min<int64_t>(limit, s.arrays[i]->mapped / static_cast<int64_t>(s.array_position_bytes[i]));
  s.position_limit = limit;
}

int32_t Drafter::target_layer(int32_t visit) const {
  if (df2_) return df2_->target_layer(visit);
  if (!active() || visit < 0 || static_cast<size_t>(visit) >= state_.visit_slots.size()) return -1;
  return state_.visit_slots[static_cast<size_t>(visit)];
}

float* Drafter::feature_plane(int32_t k) const {
  if (df2_) return df2_->feature_plane(k);
  if (state_.features == nullptr || k < 0 || k > 3) return nullptr;
  return state_.features + static_cast<uint64_t>(k) * static_cast<uint64_t>(state_.feature_rows) * kDsWidth;
}

void Drafter::take_features(const int32_t* positions, int32_t n, cudaStream_t stream, int32_t row_offset) {
  if (df2_) return df2_->take_features(positions, n, stream, row_offset);
  if (!active() || n <= 0) return;
  DraftState& s = state_;
  s.feature_stream = stream;
  const DsparkWeights& w = *s.weights;
  const DsparkScratch& x = *s.scratch;
  DsMixArgs mix;
  mix.mix = w.fuse_weights;
  for (int k = 0; k < 3; ++k) mix.norm[k] = w.layers[static_cast<size_t>(k)].feature_norm;
  mix.norm[3] = w.markov_norm;
  mix.eps = w.eps;
  const int64_t plane = static_cast<int64_t>(kDsBlockRows) * kDsWidth;
  for (int32_t c = 0; c < n; c += kDsBlockRows) {
    const int32_t rows = std::min(kDsBlockRows, n - c);
    const int32_t* at = positions + c;
    dspark_mix(s.features + static_cast<int64_t>(row_offset + c) * kDsWidth,
               static_cast<long long>(s.feature_rows) * kDsWidth, rows, mix, x.context_rows, plane, at, s.ring,
               kDsRingRows, nullptr, stream);
    for (int32_t i = 0; i < kDsLayers; ++i) {
      const DsparkLayer& L = w.layers[static_cast<size_t>(i)];
      const DsLayerCache& cache = s.caches[static_cast<size_t>(i)];
      auto* q8 = static_cast<kernels::Q81Block*>(x.q8_rows);
      kernels::native_quantize_q8_1(x.context_rows + i * plane, q8, kDsWidth, rows, stream);
      kernels::native_q8_planes_mmvq_pair(static_cast<const int8_t*>(L.k_ctx), q8, x.key_rows, kDsWidth, 1024, rows,
                                          stream, 0.0f);
      kernels::native_q8_planes_mmvq_pair(static_cast<const int8_t*>(L.v_ctx), q8, x.value_rows, kDsWidth, 1024, rows,
                                          stream, 0.0f);
      DsCommitSegs segs;
      segs.k[0] = cache.k;
      segs.v[0] = cache.v;
      segs.k_scale[0] = cache.k_scale;
      segs.v_scale[0] = cache.v_scale;
      dspark_kv_commit_batch(x.key_rows, x.value_rows, L.k_ctx_norm, w.eps, w.rope_base, at, rows, segs,
                             cache.windowed ? cache.capacity : 0, stream);
    }
  }
}

void Drafter::take_prompt_features(const int32_t* positions, int32_t n, cudaStream_t stream) {
  if (df2_) return df2_->take_prompt_features(positions, n, stream);
  take_features(positions, n, stream, 0);
}

void Drafter::set_token_rows(float* features, int32_t rows) {
  if (df2_) return df2_->set_token_rows(features, rows);
  if (!active()) return;
  state_.features = features;
  state_.feature_rows = std::max<int32_t>(rows, 8);
}

void Drafter::mark_dirty(int64_t p, int32_t n, int32_t row_offset) {
  if (df2_) return df2_->mark_rows(p, n);
  if (!active() || n <= 0) return;
  DraftState& s = state_;
  if (s.hi < p || p + n < s.lo)
    s.lo = p;
  else
    s.lo = std::min(p, s.lo);
  s.hi = p + n;
  if (s.diag_file == nullptr) return;
  // The record: 'C', the first position, the rows, then each row's four features. The features
  // are read once their commit has run; rows the buffer does not hold are written as zeros.
  std::vector<float> rows(static_cast<size_t>(n) * 4 * kDsWidth, 0.0f);
  bool read = core::window_sync::host_sync(s.feature_stream) == cudaSuccess;
  for (int32_t r = 0; r < n && read; ++r) {
    if (row_offset + r >= s.feature_rows) break;
    for (int32_t k = 0; k < 4 && read; ++k)
      read = cudaMemcpy(rows.data() + (static_cast<size_t>(r) * 4 + k) * kDsWidth,
                        feature_plane(k) + static_cast<int64_t>(row_offset + r) * kDsWidth, kDsWidth * 4,
                        cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  if (!read) {
    cudaGetLastError();
    std::fill(rows.begin(), rows.end(), 0.0f);
  }
  const char tag = 'C';
  const int64_t position = p;
  std::fwrite(&tag, 1, 1, s.diag_file);
  std::fwrite(&position, 8, 1, s.diag_file);
  std::fwrite(&n, 4, 1, s.diag_file);
  std::fwrite(rows.data(), 4, rows.size(), s.diag_file);
  std::fflush(s.diag_file);
}

void Drafter::forget() {
  if (df2_) return df2_->forget();
  state_.lo = 0;
  state_.hi = 0;
}

DsHead Drafter::head() const {
  const DsparkWeights& w = *state_.weights;
  DsHead h;
  h.rows = w.target_head;
  h.screen_bias = w.screen_bias;
  h.screen = w.screen;
  h.fold_screen = w.fold_screen;
  h.n_vocab = w.n_vocab;
  h.softcap = w.logit_softcap;
  h.planar = 1;
  return h;
}

void Drafter::run_layer_start(int32_t i, cudaStream_t stream) {
  const DraftState& s = state_;
  const DsparkWeights& w = *s.weights;
  const DsparkScratch& x = *s.scratch;
  const DsparkLayer& L = w.layers[static_cast<size_t>(i)];
  const DsLayerCache& cache = s.caches[static_cast<size_t>(i)];
  auto* packed = static_cast<wg::bf16*>(x.packed_3072);
  wg::wgemm_norm_pack(x.hidden, L.attn_norm, w.eps, kDsWidth, kDsBlockRows, packed, nullptr, stream);
  wg::WindowGemm g;
  g.kind = wg::kNvfp4;
  g.k = kDsWidth;
  g.count = 3;
  g.mode = wg::kStore;
  g.mats[0] = dspark_product(L, 0, 3072, x.query);
  g.mats[1] = dspark_product(L, 1, 1024, x.key_rows);
  g.mats[2] = dspark_product(L, 2, 1024, x.value_rows);
  g.run(packed, kDsBlockRows, ds_workspace(x), stream);
  DsBatchKv kv;
  kv.k[0] = cache.k;
  kv.v[0] = cache.v;
  kv.k_scale[0] = cache.k_scale;
  kv.v_scale[0] = cache.v_scale;
  dspark_block_qk_prep_batch(x.query, x.key_rows, x.value_rows, L.q_norm, L.k_norm, w.eps, w.rope_base,
                             s.token_position, kDsBlockRows, 1, x.prepared, kv, cache.windowed ? cache.capacity : 0,
                             stream);
}

void Drafter::run_attention(int32_t i, int64_t p, cudaStream_t stream) {
  const DraftState& s = state_;
  const DsparkWeights& w = *s.weights;
  const DsparkScratch& x = *s.scratch;
  const DsLayerCache& cache = s.caches[static_cast<size_t>(i)];
  const int64_t start = cache.windowed ? std::max<int64_t>(0, p - w.sliding_window) : 0;
  const int64_t bound = std::min<int64_t>(p - start + 72, x.covered);
  // Every block row sees [start, p + 8): the window's lower edge is the block's first row's.
  const int64_t window = cache.windowed ? w.sliding_window + 1 : p + 9;
  const kernels::KvInt8 int8 = cache.int8_view();
  kernels::gqa_window_attn(x.prepared, cache.k, cache.v, kDsQueryHeads, kDsKvHeads, kDsHeadSize, p, kDsBlockRows,
                           p + kDsBlockRows, window, cache.capacity, x.attention_partials, bound, x.attention, stream,
                           true, cache.int8() ? &int8 : nullptr);
}

void Drafter::run_layer_end(int32_t i, cudaStream_t stream) {
  const DraftState& s = state_;
  const DsparkWeights& w = *s.weights;
  const DsparkScratch& x = *s.scratch;
  const DsparkLayer& L = w.layers[static_cast<size_t>(i)];
  auto* packed = static_cast<wg::bf16*>(x.packed_3072);
  auto* packed_width = static_cast<wg::bf16*>(x.packed_width);
  const wg::WindowGemmWorkspace ws = ds_workspace(x);
  wg::wgemm_pack(x.attention, 3072, 3072, kDsBlockRows, packed, stream);
  dspark_layer_back(L, w, x.hidden, packed, packed_width, kDsBlockRows, ws, stream);
}

void dspark_layer_back(const DsparkLayer& L, const DsparkWeights& w, float* hidden, wg::bf16* packed,
                       wg::bf16* packed_width, int32_t rows, const wg::WindowGemmWorkspace& ws, cudaStream_t stream) {
  // The output and down products add into the residual rows (the add epilogue).
  wg::WindowGemm o;
  o.kind = wg::kNvfp4;
  o.k = 3072;
  o.mode = wg::kAdd;
  o.mats[0] = dspark_product(L, 3, kDsWidth, hidden);
  o.run(packed, rows, ws, stream);
  wg::wgemm_norm_pack(hidden, L.post_attention_norm, w.eps, kDsWidth, rows, packed, nullptr, stream);
  wg::WindowGemm pair;
  pair.kind = wg::kNvfp4;
  pair.k = kDsWidth;
  pair.count = 2;
  pair.mode = wg::kSwiglu;
  pair.mats[0] = dspark_product(L, 4, w.ff, nullptr);
  pair.mats[1] = dspark_product(L, 5, w.ff, nullptr);
  pair.pair_out = packed_width;
  pair.run(packed, rows, ws, stream);
  wg::WindowGemm down;
  down.kind = wg::kNvfp4;
  down.k = w.ff;
  down.mode = wg::kAdd;
  down.mats[0] = dspark_product(L, 6, kDsWidth, hidden);
  down.run(packed_width, rows, ws, stream);
}

void Drafter::run_head(int32_t first, int32_t end, bool fresh, cudaStream_t stream) {
  DraftState& s = state_;
  const DsparkWeights& w = *s.weights;
  const DsparkScratch& x = *s.scratch;
  const DsHead h = head();
  const int64_t G32 = dspark_pad32(w.n_vocab);
  if (fresh) {
    kernels::row_rms_norm(x.hidden, w.final_norm, kDsBlockRows, kDsWidth, w.eps, x.final_rows, stream);
    kernels::bf16_gemv_fp32_mmvf_multi(s.prev_ring_row, kDsWidth, w.rnn_context, x.markov_context, kDsGates, kDsWidth,
                                       kDsGates, 1, stream);
  }
  const int32_t rows = end - first;
  if (rows <= 0) return;
  const float* drafted_rows = x.final_rows + static_cast<int64_t>(first + 1) * kDsWidth;
  kernels::native_quantize_q8_1(drafted_rows, static_cast<kernels::Q81Block*>(x.final_q8) + first * 72, kDsWidth, rows,
                                stream);
  dspark_head_base(h, ds_q81(x.final_q8, first * 72), rows, x.screen_scores + first * G32, stream);
  kernels::bf16_gemv_fp32_mmvf_multi(drafted_rows, kDsWidth, w.rnn_hidden, x.markov_hidden + first * kDsGates, kDsGates,
                                     kDsWidth, kDsGates, rows, stream);
  // The candidate lists are written only by a draw (the record's temperature above 0), so that
  // a captured tail serves greedy and sampled blocks alike. A dumped block's exact logits come
  // from its head input before the pick (its blocks run without graphs).
  const bool exact = fresh && s.diag_file != nullptr && s.blocks_dumped < kDsDumpedBlocks;
  for (int32_t j = first; j < end; ++j) {
    float* m_in = s.markov_state + 256 * (j & 1);
    float* m_out = s.markov_state + 256 * (1 - (j & 1));
    Q81* y_q = ds_q81(x.markov_q8, j * 8);
    dspark_markov_step(x.markov_hidden + j * kDsGates, x.markov_context, w.markov_rnn_bias, w.rnn_recurrent,
                       s.last_markov_row, m_in, m_out, s.markov_out, stream, y_q);
    dspark_combine_h(x.final_rows + static_cast<int64_t>(j + 1) * kDsWidth, s.markov_out, w.markov_out,
                     w.markov_out_bias, ds_q81(x.head_q8), stream);
    if (exact) dspark_head_exact(h, ds_q81(x.head_q8), y_q, 0, s.exact_logits + j * w.n_vocab, stream);
    dspark_head_pick(h, ds_q81(x.final_q8), y_q, x.screen_scores, j, x.pick_scratch, s.first_token, s.drafted,
                     s.drafted_probs, w.markov_rows, s.last_markov_row, stream, ds_q81(x.head_q8), s.sampling,
                     s.cand_ids + j * kDsCandidates, s.cand_probs + j * kDsCandidates);
  }
  cudaMemcpyAsync(s.host_drafted + first, s.drafted + first, static_cast<uint64_t>(rows) * 4, cudaMemcpyDeviceToHost,
                  stream);
  cudaMemcpyAsync(s.host_probs + first, s.drafted_probs + first, static_cast<uint64_t>(rows) * 4,
                  cudaMemcpyDeviceToHost, stream);
}

model::Result Drafter::draft_block(int32_t token, int64_t p, int32_t rows_wanted, cudaStream_t stream,
                                   const DsDrawMeta* sampling) {
  if (df2_) return df2_->draft_block(token, p, rows_wanted, stream);
  if (!active()) return {model::Result::kRefused, kNoDsparkDrafter};
  DraftState& s = state_;
  s.drafted_rows = 0;
  s.sampled = false;
  s.sampled_rows = 0;
  s.block_stream = nullptr;
  s.batch = nullptr;
  s.batch_row = -1;
  s.dump_pending = false;
  if (!can_draft(p, rows_wanted)) return {};
  // Graphs are captured on a stream of the session's own; a dumped block's head differs from
  // the captured one.
  if (stream == nullptr || s.diag_file != nullptr) s.graphs_off = true;
  s.host_pair[0] = token;
  s.host_pair[1] = static_cast<int32_t>(p);
  DsDrawMeta meta;
  meta.margin = 8.0f;
  if (sampling != nullptr && sampling->temperature > 0.0f) meta = *sampling;
  meta.token = token;
  meta.position = static_cast<int32_t>(p);
  *s.host_sampling = meta;
  const int32_t R = rows_wanted < 4 ? 3 : 7;
  s.sampled = meta.temperature > 0.0f;
  try {
    if (cudaMemcpyAsync(s.token_position, s.host_pair, 8, cudaMemcpyHostToDevice, stream) != cudaSuccess ||
        cudaMemcpyAsync(s.sampling, s.host_sampling, sizeof(DsDrawMeta), cudaMemcpyHostToDevice, stream) !=
            cudaSuccess) {
      const cudaError_t e = cudaGetLastError();
      return ds_failed(cudaGetErrorString(e));
    }
    // The attention between the stages depends on the position and runs by plain launches.
    const auto stage = [&](int32_t i) {
      if (s.graphs_off || !stage_graph(i, R, stream)) run_stage(i, R, stream);
    };
    stage(0);
    for (int32_t i = 1; i <= kDsLayers; ++i) {
      run_attention(i - 1, p, stream);
      stage(i);
    }
    s.dump_pending = s.diag_file != nullptr && s.blocks_dumped < kDsDumpedBlocks;
    if (s.dump_pending &&
        cudaMemcpyAsync(s.host_final_rows, s.scratch->final_rows, kDsBlockRows * kDsWidth * 4, cudaMemcpyDeviceToHost,
                        stream) != cudaSuccess) {
      const cudaError_t e = cudaGetLastError();
      s.sampled = false;
      s.dump_pending = false;
      return ds_failed(cudaGetErrorString(e));
    }
  } catch (const std::exception& e) {
    cudaGetLastError();
    s.sampled = false;
    s.dump_pending = false;
    return ds_failed(e.what());
  }
  s.drafted_rows = R;
  s.block_stream = stream;
  s.sampled_rows = s.sampled ? R : 0;
  s.block_position = p;
  s.block_token = token;
  return {};
}

DraftProposal Drafter::proposal() const {
  DraftProposal out;
  const DraftState& s = state_;
  if (df2_ || !active() || !s.sampled || s.batch != nullptr || s.drafted_rows <= 0) return out;
  out.rows = std::min(s.sampled_rows, s.drafted_rows);
  out.ids = s.host_drafted;
  out.position = s.block_position;
  out.token = s.block_token;
  out.tokens = s.drafted;
  out.cand_ids = s.cand_ids;
  out.cand_probs = s.cand_probs;
  return out;
}

bool Drafter::graph_run(core::CapturedGraph& g, const std::function<void()>& body, cudaStream_t stream) {
  DraftState& s = state_;
  std::string error;
  const auto give_up = [&] {
    cudaGetLastError();
    g.reset();
    s.graphs_off = true;
    platform::log_warning(kDrafterTag, "drafter: a graph of its block failed (%s); it runs without graphs", error.c_str());
    return false;
  };
  if (g.recorded()) return g.launch(stream, error) || give_up();
  if (!g.begin(stream, error, cudaStreamCaptureModeRelaxed)) return give_up();
  try {
    body();
  } catch (...) {
    std::string ignored;
    g.end(stream, ignored);
    g.reset();
    cudaGetLastError();
    throw;
  }
  if (!g.end(stream, error)) return give_up();
  return g.launch(stream, error) || give_up();
}

bool Drafter::tail_graph(int32_t first, cudaStream_t stream) {
  return graph_run(state_.tail_graphs[first], [&] { run_head(first, kDsBlockRows - 1, false, stream); }, stream);
}

void Drafter::run_stage(int32_t stage, int32_t rows, cudaStream_t stream) {
  const DependentLaunches pdl;
  const DraftState& s = state_;
  if (stage == 0) {
    const DsparkWeights& w = *s.weights;
    const DsparkScratch& x = *s.scratch;
    dspark_block_inputs(static_cast<const uint16_t*>(w.embedding_rows), s.token_position, w.embedding_norm, w.eps,
                        w.mask_row, kDsBlockRows, x.hidden, x.block_positions, s.first_token, s.markov_state, s.ring,
                        kDsRingRows, s.prev_ring_row, w.markov_rows, s.last_markov_row, stream);
  } else {
    run_layer_end(stage - 1, stream);
  }
  if (stage < kDsLayers)
    run_layer_start(stage, stream);
  else
    run_head(0, rows, true, stream);
}

bool Drafter::stage_graph(int32_t stage, int32_t rows, cudaStream_t stream) {
  DraftState& s = state_;
  DraftState::StageGraph& slot = s.stage_graphs[stage < kDsLayers ? stage : (rows < kDsBlockRows - 1 ? 3 : 4)];
  const void* cache[4] = {};
  if (stage < kDsLayers) {
    const DsLayerCache& c = s.caches[static_cast<size_t>(stage)];
    cache[0] = c.k;
    cache[1] = c.v;
    cache[2] = c.k_scale;
    cache[3] = c.v_scale;
  }
  if (!std::equal(cache, cache + 4, slot.cache)) {
    slot.graph.reset();
    std::copy(cache, cache + 4, slot.cache);
  }
  return graph_run(slot.graph, [&] { run_stage(stage, rows, stream); }, stream);
}

bool Drafter::can_draft(int64_t p, int32_t rows_wanted) const {
  if (df2_) return df2_->model()->converted && df2_->eligible(p, rows_wanted);
  const DraftState& s = state_;
  if (!active() || !s.weights->finished || s.weights->target_head == nullptr) return false;
  return rows_wanted > 0 && p > 0 && p - 1 < s.hi && p - 1 >= std::max(s.lo, s.hi - kDsRingRows) &&
         s.position_limit >= p + 8;
}

model::Result Drafter::draft_end(int32_t* tokens, float* probs, int32_t rows_wanted, int32_t* count,
                                 const DraftTail& tail, cudaStream_t stream) {
  if (df2_) return df2_->draft_end(tokens, probs, rows_wanted, count, stream);
  if (count != nullptr) *count = 0;
  if (!active()) return {model::Result::kRefused, kNoDsparkDrafter};
  DraftState& s = state_;
  if (s.drafted_rows <= 0) return {};
  if (s.batch != nullptr) {
    // A batch's block has no tail (its rows are not in the block scratch) and is not checked by
    // the verifying window: its greedy drafts are handed back once.
    BatchedDrafter* batch = s.batch;
    const int32_t row = s.batch_row, rows = s.drafted_rows;
    s.batch = nullptr;
    s.batch_row = -1;
    s.drafted_rows = 0;
    return batch->draft_end(row, rows, tokens, probs, rows_wanted, count);
  }
  cudaStream_t st = s.block_stream != nullptr ? s.block_stream : stream;
  if (const cudaError_t e = core::window_sync::host_sync(st); e != cudaSuccess) {
    cudaGetLastError();
    s.drafted_rows = 0;
    return ds_failed(cudaGetErrorString(e));
  }
  const int32_t m = std::min(rows_wanted, 7);
  if (s.drafted_rows < m && tail && s.diag_file == nullptr) {
    float asked[8] = {};
    std::copy(s.host_probs, s.host_probs + s.drafted_rows, asked);
    asked[s.drafted_rows] = 1.0f;
    if (tail(asked, s.drafted_rows, m)) {
      try {
        const DependentLaunches pdl;
        const bool graphed = !s.graphs_off && st != nullptr && rows_wanted > 6 && s.drafted_rows >= 1 &&
                             s.drafted_rows < kDsBlockRows - 1 && tail_graph(s.drafted_rows, st);
        if (!graphed) run_head(s.drafted_rows, m, false, st);
      } catch (const std::exception& e) {
        cudaGetLastError();
        s.drafted_rows = 0;
        return {2, std::string("inkling2: the drafter tail: ") + e.what()};
      }
      if (const cudaError_t e = core::window_sync::host_sync(st); e != cudaSuccess) {
        cudaGetLastError();
        s.drafted_rows = 0;
        return {2, std::string("inkling2: the drafter tail: ") + cudaGetErrorString(e)};
      }
      s.drafted_rows = m;
      if (s.sampled) s.sampled_rows = m;
    }
  }
  int32_t n = std::max(0, std::min(rows_wanted, s.drafted_rows));
  // A draft outside the vocabulary (a head that met non-finite values) ends the drafts there.
  for (int32_t i = 0; i < n; ++i)
    if (s.host_drafted[i] < 0 || s.host_drafted[i] >= s.weights->n_vocab) n = i;
  if (tokens != nullptr) std::copy(s.host_drafted, s.host_drafted + n, tokens);
  if (probs != nullptr) std::copy(s.host_probs, s.host_probs + n, probs);
  if (count != nullptr) *count = n;
  if (s.dump_pending) dump_block();
  return {};
}

void Drafter::dump_block() {
  DraftState& s = state_;
  s.dump_pending = false;
  const int64_t V = s.weights->n_vocab;
  const int32_t rows = s.drafted_rows;
  std::vector<float> logits(static_cast<size_t>(rows) * static_cast<size_t>(V));
  if (cudaMemcpy(logits.data(), s.exact_logits, logits.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return;
  }
  for (int32_t j = 0; j < rows; ++j) {
    const float* row = logits.data() + static_cast<size_t>(j) * static_cast<size_t>(V);
    const size_t best = static_cast<size_t>(std::max_element(row, row + V) - row);  // the first maximum
    ++s.drafts_compared;
    const int32_t pick = s.host_drafted[j];
    if (pick >= 0 && pick < V && static_cast<size_t>(pick) == best) continue;
    ++s.picks_differ;
    double z = 0.0;
    for (int64_t v = 0; v < V; ++v) z += std::exp(static_cast<double>(row[v]) - row[best]);
    const double picked = pick >= 0 && pick < V ? row[pick] : std::nan("");
    platform::log_info(kDrafterTag,
                       "--diag-dump: block at %lld draft %d: screened %d (logit %.4f), exact %zu (logit %.4f, p %.3f)",
                       static_cast<long long>(s.block_position), j, pick, picked, best,
                       static_cast<double>(row[best]), 1.0 / z);
  }
  const char tag = 'B';
  const int64_t position = s.block_position;
  std::FILE* f = s.diag_file;
  std::fwrite(&tag, 1, 1, f);
  std::fwrite(&position, 8, 1, f);
  std::fwrite(&s.block_token, 4, 1, f);
  std::fwrite(&rows, 4, 1, f);
  std::fwrite(s.host_final_rows, 4, kDsBlockRows * kDsWidth, f);
  std::fwrite(logits.data(), 4, logits.size(), f);
  std::fwrite(s.host_drafted, 4, static_cast<size_t>(rows), f);
  std::fwrite(s.host_probs, 4, static_cast<size_t>(rows), f);
  std::fflush(f);
  ++s.blocks_dumped;
}

bool Drafter::grow(int64_t n, std::string& error) {
  if (df2_) return df2_->grow(n, error);
  DraftState& s = state_;
  if (s.arrays.empty() || s.position_limit >= n + 8) return true;
  const uint64_t positions = static_cast<uint64_t>(std::min(n + 8, s.capacity + 8));
  for (size_t i = 0; i < s.arrays.size(); ++i) {
    core::DeviceArray* a = s.arrays[i].get();
    std::string why;
    if (!core::DeviceArray::grow(*a, positions * s.array_position_bytes[i], 0, why, nullptr)) {
      cudaGetLastError();
      error = "the drafter's caches cannot grow to " + std::to_string(n) + " positions: " + why;
      return false;
    }
  }
  update_limit();
  return true;
}

uint64_t Drafter::bytes_for(int64_t n) const {
  if (df2_) return df2_->bytes_for(n);
  const DraftState& s = state_;
  const uint64_t positions = static_cast<uint64_t>(std::min(n + 8, s.capacity + 8));
  uint64_t total = 0;
  for (size_t i = 0; i < s.arrays.size(); ++i)
    total += core::DeviceArray::grow_bytes(*s.arrays[i], positions * s.array_position_bytes[i]);
  return total;
}

void Drafter::trim(int64_t n) {
  if (df2_) return df2_->trim(n);
  DraftState& s = state_;
  if (s.arrays.empty()) return;
  const uint64_t positions = n <= 0 ? 0 : static_cast<uint64_t>(n + 8);
  for (size_t i = 0; i < s.arrays.size(); ++i)
    core::DeviceArray::shrink(*s.arrays[i], positions * s.array_position_bytes[i]);
  update_limit();
}

uint64_t Drafter::device_bytes() const {
  if (df2_) return df2_->device_bytes();
  uint64_t total = 0;
  for (const auto& a : state_.arrays) total += static_cast<uint64_t>(a->mapped);
  return total;
}

uint64_t Drafter::cell_bytes(uint64_t positions) const {
  if (df2_ || !active()) return 0;
  uint64_t total = 0;
  for (const DsLayerCache& c : state_.caches)
    if (!c.windowed)
      total += 2 * positions * (c.int8() ? kDsInt8PositionBytes + kDsScalePositionBytes : kDsPositionBytes);
  return total;
}

namespace {

constexpr int32_t kDsCellKind = 3;      // fp16 keys and values
constexpr int32_t kDsInt8CellKind = 2;  // int8 keys and values with their scales

// The planes of a full-context layer's cells and their bytes for n positions (2 for fp16, 4 for
// int8: keys, values, key scales, value scales).
int ds_cell_planes(const DsLayerCache& c, int64_t n, const void* planes[4], uint64_t bytes[4]) {
  const uint64_t positions = static_cast<uint64_t>(n);
  planes[0] = c.k;
  planes[1] = c.v;
  if (!c.int8()) {
    bytes[0] = bytes[1] = positions * kDsPositionBytes;
    return 2;
  }
  planes[2] = c.k_scale;
  planes[3] = c.v_scale;
  bytes[0] = bytes[1] = positions * kDsInt8PositionBytes;
  bytes[2] = bytes[3] = positions * kDsScalePositionBytes;
  return 4;
}

bool copy_cells(void* device, const core::ConversationBuffer& from, uint64_t bytes) {
  uint64_t offset = 0;
  for (const core::ConversationBuffer::Chunk& chunk : from.chunks()) {
    if (offset >= bytes) break;
    const uint64_t n = std::min(chunk.used, bytes - offset);
    if (cudaMemcpy(static_cast<uint8_t*>(device) + offset, chunk.data.get(), n, cudaMemcpyHostToDevice) !=
        cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    offset += n;
  }
  return offset == bytes;
}

}  // namespace

bool Drafter::read_back_cells(std::vector<model::KvCells>& out, int64_t n, cudaStream_t stream) {
  if (df2_) return df2_->read_back_cells(n, stream);
  if (!active()) return true;
  if (n < 0 || n > state_.position_limit) return false;
  if (stream != nullptr && core::window_sync::host_sync(stream) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  for (const DsLayerCache& c : state_.caches) {
    if (c.windowed) continue;
    model::KvCells cells;
    cells.layer = c.int8() ? kDsInt8CellKind : kDsCellKind;
    cells.cells = static_cast<uint64_t>(n);
    cells.word3 = 8;
    cells.word4 = 128;
    cells.granularity = 1;
    const void* planes[4] = {};
    uint64_t bytes[4] = {};
    const int count = ds_cell_planes(c, n, planes, bytes);
    for (int part = 0; part < count; ++part) {
      core::ConversationBuffer& to = cells.parts[static_cast<size_t>(part)];
      to.resize(bytes[part]);
      uint64_t offset = 0;
      for (const core::ConversationBuffer::Chunk& chunk : to.chunks()) {
        if (cudaMemcpy(chunk.data.get(), static_cast<const uint8_t*>(planes[part]) + offset, chunk.used,
                       cudaMemcpyDeviceToHost) != cudaSuccess) {
          cudaGetLastError();
          return false;
        }
        offset += chunk.used;
      }
    }
    out.push_back(std::move(cells));
  }
  return true;
}

bool Drafter::cells_fit(const std::vector<model::KvCells>& in, size_t at, int64_t n) const {
  if (df2_ || !active()) return at == in.size();
  if (n < 0 || n > state_.position_limit) return false;
  for (const DsLayerCache& c : state_.caches) {
    if (c.windowed) continue;
    if (at >= in.size() || c.capacity < n) return false;
    const model::KvCells& cells = in[at++];
    const void* planes[4] = {};
    uint64_t bytes[4] = {};
    const int count = ds_cell_planes(c, n, planes, bytes);
    if (cells.layer != (c.int8() ? kDsInt8CellKind : kDsCellKind) || cells.cells != static_cast<uint64_t>(n) ||
        cells.word3 != 8 || cells.word4 != 128)
      return false;
    for (int part = 0; part < 4; ++part)
      if (cells.parts[static_cast<size_t>(part)].size() != (part < count ? bytes[part] : 0)) return false;
  }
  return at == in.size();
}

bool Drafter::load_cells(const std::vector<model::KvCells>& in, size_t& at, int64_t n, cudaStream_t stream) {
  if (df2_) return df2_->load_cells(static_cast<int64_t>(in.size()), static_cast<int64_t>(at), n, stream);
  if (!active()) return at == in.size();
  DraftState& s = state_;
  s.lo = s.hi = 0;
  s.drafted_rows = 0;
  s.block_stream = nullptr;
  s.batch = nullptr;
  s.batch_row = -1;
  if (!cells_fit(in, at, n)) return false;
  if (stream != nullptr && core::window_sync::host_sync(stream) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  for (const DsLayerCache& c : s.caches) {
    if (c.windowed) continue;
    const model::KvCells& cells = in[at];
    const void* planes[4] = {};
    uint64_t bytes[4] = {};
    const int count = ds_cell_planes(c, n, planes, bytes);
    for (int part = 0; part < count; ++part)
      if (!copy_cells(const_cast<void*>(planes[part]), cells.parts[static_cast<size_t>(part)], bytes[part]))
        return false;
    ++at;
  }
  return true;
}

uint64_t Drafter::checkpoint_bytes() const {
  if (df2_) return df2_->checkpoint_bytes();
  if (!active()) return 0;
  uint64_t total = kDsRingBytes;
  for (const DsLayerCache& c : state_.caches)
    if (c.windowed) total += 2 * static_cast<uint64_t>(c.capacity) * kDsPositionBytes;
  return total;
}

void Drafter::checkpoint(core::RunningStateRegions& record, int64_t position, bool with_context) const {
  if (df2_) return df2_->checkpoint(position, with_context, record.leading, record.main);
  if (!active()) return;
  std::vector<core::StateSegment>& regions = record.main;
  regions.push_back({state_.ring, kDsRingBytes});
  for (const DsLayerCache& c : state_.caches) {
    if (!c.windowed) continue;
    regions.push_back({c.k, static_cast<uint64_t>(c.capacity) * kDsPositionBytes});
    regions.push_back({c.v, static_cast<uint64_t>(c.capacity) * kDsPositionBytes});
  }
}

bool Drafter::restore(int64_t p, const uint8_t* header) {
  if (df2_) return df2_->restore(p, header);
  if (!active()) return true;
  DraftState& s = state_;
  s.drafted_rows = 0;
  s.block_stream = nullptr;
  s.batch = nullptr;
  s.batch_row = -1;
  s.hi = std::max<int64_t>(p, 0);
  s.lo = p <= 16 ? 0 : p - 16;
  return true;
}

}  // namespace trevik::models::inkling2
