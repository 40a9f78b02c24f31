// A session's DFlash 2 state: rings, the positions they hold, the intake of window features, the
// block (the block inputs, per layer the convolutions, the NVFP4 products, the ring writes and the
// window attention, then the head, the top-16 candidates and the selector; every part between two
// attentions replayed from its graph) and its hand-back; checkpoints and cells; and the model's
// shared block scratch.
#include <algorithm>
#include <cstring>
#include <exception>

#include "kernels/attention/gqa_window.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "kernels/wgemm/window_gemm.h"
#include "models/inkling2/dependent_launches.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/kernels/dflash2.h"
#include "models/inkling2/kernels/dspark.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "prefill/lowp/fp4_dense.h"

namespace trevik::models::inkling2 {

namespace wg = kernels::wgemm;

namespace {

constexpr uint64_t kDf2RingRow = 2048;  // 8 key/value heads of 128 fp16 values
constexpr int32_t kDf2Rows = 8;         // rows of a block
constexpr int32_t kDf2Pass = 16;        // context rows a pass of the intake
const char* const kDf2NoDrafter = "inkling2: the pack has no drafter";

wg::WindowGemm::Matrix df2_matrix(const void* weights, int64_t rows, const float* scale, float* out) {
  wg::WindowGemm::Matrix m;
  m.weights = weights;
  m.rows = rows;
  m.tensor_scale = scale;
  m.out = out;
  m.ld = rows;
  return m;
}

// A block of `rows` rows at `position` over the keys and values its ring holds, within the sliding
// window, or from the ring's first valid position (`valid_start`) when that lies inside it.
kernels::WindowAttnSeg df2_segment(const Df2Ring& ring, int64_t position, int32_t rows, int64_t valid_start,
                                   int32_t sliding_window) {
  kernels::WindowAttnSeg seg;
  seg.k16 = ring.k;
  seg.v16 = ring.v;
  seg.n_past = position;
  seg.rows = rows;
  seg.kv_len = position + rows;
  seg.ring = ring.capacity;
  if (valid_start > 0 && position - valid_start < sliding_window - 1) {
    seg.window = std::max<int64_t>(position - valid_start + 1, 1);
    seg.shared_window = 1;
  } else {
    seg.window = sliding_window;
  }
  return seg;
}

wg::WindowGemmWorkspace df2_workspace(const Df2Scratch& x) {
  return {x.workspace_a, x.workspace_b, x.workspace_a_count, x.workspace_b_count};
}

// The largest split-K workspace of the drafter's product shapes.
void df2_gemm_workspace(const Df2Model& m, int64_t* a, int64_t* b) {
  *a = 0;
  *b = 0;
  const auto take = [&](int32_t kind, std::initializer_list<int64_t> rows, int64_t k, int32_t mode) {
    drafter_gemm_workspace(kind, rows, k, mode, a, b);
  };
  take(wg::kQ8, {kDf2Width}, 4 * kDf2Width, wg::kStore);
  take(wg::kNvfp4, {1024, 1024}, kDf2Width, wg::kStore);
  take(wg::kQ8, {576}, kDf2Width, wg::kStore);
  take(wg::kNvfp4, {4096, 1024, 1024}, kDf2Width, wg::kStore);
  take(wg::kNvfp4, {kDf2Width}, 4096, wg::kStore);
  take(wg::kNvfp4, {m.ff, m.ff}, kDf2Width, wg::kSwiglu);
  take(wg::kNvfp4, {kDf2Width}, m.ff, wg::kStore);
  take(wg::kBf16, {256}, kDf2Width, wg::kStore);
}

}  // namespace

Df2Scratch* dflash2_shared_scratch(Df2Model& m, std::string& error) {
  if (m.scratch) return m.scratch.get();
  auto x = std::make_unique<Df2Scratch>();
  const size_t before = m.allocations.size();
  const uint64_t bytes_before = m.device_bytes;
  bool ok = true;
  const auto take = [&](uint64_t bytes) -> void* {
    if (!ok) return nullptr;
    void* p = nullptr;
    if (cudaMalloc(&p, std::max<uint64_t>(bytes, 16)) != cudaSuccess ||
        cudaMemset(p, 0, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
      if (p) cudaFree(p);
      cudaGetLastError();
      ok = false;
      return nullptr;
    }
    m.allocations.push_back(p);
    m.device_bytes += bytes;
    return p;
  };
  const uint64_t F = static_cast<uint64_t>(m.ff);
  x->ring_size = int64_t{m.sliding_window} + 64;
  x->packed_features = take(static_cast<uint64_t>(wg::wgemm_pack_bytes(4 * kDf2Width)));
  x->fc_rows = static_cast<float*>(take(kDf2Pass * kDf2Width * 4));
  x->context_k = static_cast<float*>(take(kDf2Pass * 1024 * 4));
  x->context_v = static_cast<float*>(take(kDf2Pass * 1024 * 4));
  x->hidden = static_cast<float*>(take(kDf2Rows * kDf2Width * 4));
  x->normed = static_cast<float*>(take(kDf2Rows * kDf2Width * 4));
  x->product_out = static_cast<float*>(take(kDf2Rows * kDf2Width * 4));
  x->conv_out = static_cast<float*>(take(kDf2Rows * 576 * 4));
  x->q = static_cast<float*>(take(kDf2Rows * 4096 * 4));
  x->prepared_q = static_cast<float*>(take(kDf2Rows * 4096 * 4));
  x->attention_out = static_cast<float*>(take(kDf2Rows * 4096 * 4));
  x->packed_2304 = take(static_cast<uint64_t>(wg::wgemm_pack_bytes(kDf2Width)));
  x->packed_4096 = take(static_cast<uint64_t>(wg::wgemm_pack_bytes(4096)));
  x->packed_ffn = take(F * 128);
  int64_t a = 0, b = 0;
  df2_gemm_workspace(m, &a, &b);
  x->workspace_a_count = std::max<int64_t>(a, 1);
  x->workspace_b_count = std::max<int64_t>(b, 1);
  x->workspace_a = static_cast<float*>(take(static_cast<uint64_t>(x->workspace_a_count) * 4));
  x->workspace_b = static_cast<int32_t*>(take(static_cast<uint64_t>(x->workspace_b_count) * 4));
  x->attention_scratch = static_cast<float*>(
      take(static_cast<uint64_t>(kernels::gqa_window_attn_scratch(x->ring_size, kDf2Rows, 32, 128)) * 4));
  x->logits = static_cast<float*>(take(static_cast<uint64_t>(m.rows_padded) * 28));
  x->selector_rows = static_cast<float*>(take(7 * 256 * 4));
  x->rest = static_cast<float2*>(take(56));
  x->draft_q8 = take(kernels::native_q8_1_bytes(kDf2Width, 7));
  x->top16_partials = take(top16_partial_bytes(7, m.rows));
  x->candidates = static_cast<int32_t*>(take(896));
  x->draft_rows = static_cast<float*>(take(7 * kDf2Width * 4));
  x->draft_scales = static_cast<float*>(take(28));
  x->draft_fp4 =
      static_cast<uint8_t*>(take(static_cast<uint64_t>(prefill::fp4_dense::quantized_bytes(7, kDf2Width))));
  if (!ok) {
    while (m.allocations.size() > before) {
      cudaFree(m.allocations.back());
      m.allocations.pop_back();
    }
    m.device_bytes = bytes_before;
    cudaGetLastError();
    error = "out of device memory for the shared DFlash 2 scratch";
    return nullptr;
  }
  m.scratch = std::move(x);
  return m.scratch.get();
}

bool Df2State::create(Df2Model* model, int32_t visits, int64_t max_positions, int32_t rows, float* features,
                      std::string& error) {
  release();
  if (model == nullptr) return true;
  scratch_ = dflash2_shared_scratch(*model, error);
  if (scratch_ == nullptr) return false;
  model_ = model;
  const auto fail = [&] {
    release();
    error = "out of device memory for the DFlash 2 session";
    return false;
  };
  const auto device = [&](uint64_t bytes) -> void* {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess || cudaMemset(p, 0, bytes) != cudaSuccess) {
      if (p) cudaFree(p);
      cudaGetLastError();
      return nullptr;
    }
    device_allocations_.push_back(p);
    return p;
  };
  const auto pinned = [&](uint64_t bytes) -> void* {
    void* p = nullptr;
    if (cudaHostAlloc(&p, bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      return nullptr;
    }
    std::memset(p, 0, bytes);
    host_allocations_.push_back(p);
    return p;
  };
  feature_rows_ = std::max(rows, 8);
  max_positions_ = max_positions;
  features_ = features;
  if (features_ == nullptr &&
      (features_ = static_cast<float*>(device(static_cast<uint64_t>(feature_rows_) * 4 * kDf2Width * 4))) ==
          nullptr)
    return fail();
  visit_feature_.assign(static_cast<size_t>(std::max(visits, 0)), -1);
  for (int i = 0; i < 3; ++i) {
    const int32_t v = model->target_layers[static_cast<size_t>(i)];
    if (v >= 0 && v < visits) visit_feature_[static_cast<size_t>(v)] = i;
  }
  capacity_ = int64_t{model->sliding_window} + 64;
  for (int32_t l = 0; l < model->block_count; ++l) {
    Df2Ring ring;
    ring.capacity = capacity_;
    for (void** p : {&ring.k, &ring.v}) {
      auto a = std::make_unique<core::DeviceArray>();
      std::string why;
      if (!core::DeviceArray::init(*a, static_cast<uint64_t>(capacity_) * kDf2RingRow, why)) return fail();
      *p = a->base;
      arrays_.push_back(std::move(a));
    }
    rings_.push_back(ring);
  }
  staging_dev_ = static_cast<int32_t*>(device(16));
  tokens_dev_ = static_cast<int32_t*>(device(32));
  probs_dev_ = static_cast<float*>(device(32));
  staging_host_ = static_cast<int32_t*>(pinned(8));
  tokens_host_ = static_cast<int32_t*>(pinned(32));
  probs_host_ = static_cast<float*>(pinned(32));
  if (!staging_dev_ || !tokens_dev_ || !probs_dev_ || !staging_host_ || !tokens_host_ || !probs_host_)
    return fail();
  recount_backed();
  return true;
}

void Df2State::unlink() {
  if (batch_ != nullptr) batch_->forget(this);
  batch_ = nullptr;
  batch_index_ = -1;
  drafted_ = 0;
}

void Df2State::release() {
  unlink();
  destroy_graphs();
  graphs_on_ = true;
  for (void* p : device_allocations_) cudaFree(p);
  for (void* p : host_allocations_) cudaFreeHost(p);
  cudaGetLastError();
  device_allocations_.clear();
  host_allocations_.clear();
  arrays_.clear();
  rings_.clear();
  model_ = nullptr;
  scratch_ = nullptr;
  features_ = nullptr;
  backed_ = capacity_ = 0;
  valid_start_ = valid_end_ = 0;
  drafted_ = 0;
}

int32_t Df2State::target_layer(int32_t visit) const {
  if (model_ == nullptr || visit < 0 || static_cast<size_t>(visit) >= visit_feature_.size()) return -1;
  return visit_feature_[static_cast<size_t>(visit)];
}

float* Df2State::feature_plane(int32_t k) const {
  if (features_ == nullptr || k < 0 || k > 3) return nullptr;
  return features_ + static_cast<int64_t>(k) * feature_rows_ * kDf2Width;
}

void Df2State::recount_backed() {
  int64_t rows = capacity_;
  for (const auto& a : arrays_) rows = std::min<int64_t>(rows, a->mapped / static_cast<int64_t>(kDf2RingRow));
  backed_ = arrays_.empty() ? 0 : rows;
}

bool Df2State::grow(int64_t n, std::string& error) {
  if (model_ == nullptr) return true;
  const int64_t target = std::min<int64_t>(std::max<int64_t>(n, 0) + 8, capacity_);
  if (backed_ >= target) return true;
  for (auto& a : arrays_) {
    std::string why;
    if (!core::DeviceArray::grow(*a, static_cast<uint64_t>(target) * kDf2RingRow, 0, why, nullptr)) {
      error = "the drafter's rings cannot grow to " + std::to_string(n) + " positions: " + why;
      recount_backed();
      return false;
    }
  }
  recount_backed();
  return true;
}

uint64_t Df2State::bytes_for(int64_t n) const {
  if (model_ == nullptr) return 0;
  const int64_t target = std::min<int64_t>(std::max<int64_t>(n, 0) + 8, capacity_);
  uint64_t total = 0;
  for (const auto& a : arrays_)
    total += core::DeviceArray::grow_bytes(*a, static_cast<uint64_t>(target) * kDf2RingRow);
  return total;
}

uint64_t Df2State::device_bytes() const {
  uint64_t total = 0;
  for (const auto& a : arrays_) total += static_cast<uint64_t>(a->mapped);
  return total;
}

void Df2State::trim(int64_t n) {
  if (model_ == nullptr) return;
  const int64_t keep = std::min<int64_t>(std::max<int64_t>(n, 1) + 8, capacity_);
  for (auto& a : arrays_) core::DeviceArray::shrink(*a, static_cast<uint64_t>(keep) * kDf2RingRow);
  recount_backed();
}

int64_t Df2State::room() const {
  return backed_ >= capacity_ ? max_positions_ + 8 : backed_;
}

bool Df2State::any_pending() const {
  for (const auto& a : arrays_)
    if (a->out_of_memory) return true;
  return false;
}

bool Df2State::all_valid() const {
  for (const auto& a : arrays_)
    if (a->uncertain) return false;
  return true;
}

void Df2State::mark_rows(int64_t p, int32_t n) {
  if (model_ == nullptr || n <= 0 || rings_.empty()) return;
  const int64_t C = rings_[0].capacity, end = p + n;
  const int64_t start = C < n ? end - C : p;
  if (p != 0 && valid_end_ >= start && end >= valid_start_)
    valid_start_ = std::max(std::min(start, valid_start_), end - C);
  else
    valid_start_ = start;
  valid_end_ = end;
}

void Df2State::forget() {
  valid_start_ = valid_end_ = 0;
  unlink();
}

void Df2State::take_features(const int32_t* positions, int32_t n, cudaStream_t stream, int32_t first_row) {
  if (model_ == nullptr || n <= 0) return;
  const Df2Model& m = *model_;
  Df2Scratch& x = *scratch_;
  const wg::WindowGemmWorkspace ws = df2_workspace(x);
  auto* packed_features = static_cast<wg::bf16*>(x.packed_features);
  auto* packed = static_cast<wg::bf16*>(x.packed_2304);
  for (int32_t done = 0; done < n; done += kDf2Pass) {
    const DependentLaunches pdl;
    const int32_t rows = std::min(kDf2Pass, n - done);
    pack_tap_bf16(features_ + static_cast<int64_t>(first_row + done) * kDf2Width,
                  static_cast<long long>(feature_rows_) * kDf2Width, rows,
                  reinterpret_cast<uint16_t*>(packed_features), stream);
    wg::WindowGemm fc;
    fc.kind = wg::kQ8;
    fc.k = 4 * kDf2Width;
    fc.mats[0] = df2_matrix(m.fc_planes, kDf2Width, nullptr, x.fc_rows);
    fc.run(packed_features, rows, ws, stream);
    wg::wgemm_norm_pack(x.fc_rows, m.hidden_norm, m.eps, kDf2Width, rows, packed, nullptr, stream);
    for (size_t l = 0; l < m.layers.size(); ++l) {
      const Df2Layer& L = m.layers[l];
      wg::WindowGemm kv;
      kv.kind = wg::kNvfp4;
      kv.k = kDf2Width;
      kv.count = 2;
      kv.mats[0] = df2_matrix(L.k_planes, 1024, L.scales + 1, x.context_k);
      kv.mats[1] = df2_matrix(L.v_planes, 1024, L.scales + 2, x.context_v);
      kv.run(packed, rows, ws, stream);
      DsCommitSegs segs;
      segs.k[0] = rings_[l].k;
      segs.v[0] = rings_[l].v;
      dspark_kv_commit_batch(x.context_k, x.context_v, L.k_norm, m.eps, m.rope_base, positions + done, rows,
                             segs, rings_[l].capacity, stream);
    }
  }
}

void Df2State::take_prompt_features(const int32_t* positions, int32_t n, cudaStream_t stream) {
  if (model_ == nullptr || n <= 0) return;
  if (n <= kDf2Pass) return take_features(positions, n, stream, 0);
  // Older rows would only be overwritten in the rings by the chunk's newer ones.
  const int32_t m = static_cast<int32_t>(std::min<int64_t>(capacity_, n));
  take_features(positions + (n - m), m, stream, n - m);
}

void Df2State::set_token_rows(float* features, int32_t rows) {
  if (model_ == nullptr) return;
  features_ = features;
  feature_rows_ = std::max<int32_t>(rows, 8);
}

bool Df2State::eligible(int64_t position, int32_t count) const {
  const int32_t n = std::min(count, 7);
  return model_ != nullptr && n > 0 && position > 0 && position - 1 >= valid_start_ &&
         position - 1 < valid_end_ && room() >= position + 8;
}

void Df2State::attend(int32_t layer, int64_t position, cudaStream_t stream) {
  Df2Scratch& x = *scratch_;
  // The block's rows over the context the rings hold and over each other.
  kernels::WindowAttnSeg seg =
      df2_segment(rings_[static_cast<size_t>(layer)], position, kDf2Rows, valid_start_, model_->sliding_window);
  kernels::gqa_window_attn_segs(x.prepared_q, 32, 8, 128, &seg, 1, x.attention_scratch, x.ring_size,
                                x.attention_out, stream);
}

void Df2State::record_part(int32_t part, int32_t n, cudaStream_t stream) {
  const DependentLaunches pdl;
  const Df2Model& m = *model_;
  Df2Scratch& x = *scratch_;
  const wg::WindowGemmWorkspace ws = df2_workspace(x);
  auto* packed = static_cast<wg::bf16*>(x.packed_2304);
  auto* packed_4096 = static_cast<wg::bf16*>(x.packed_4096);
  auto* packed_ffn = static_cast<wg::bf16*>(x.packed_ffn);
  const int32_t layers = m.block_count;
  // A half-layer's convolution weights from its normed rows, then taps 0 and 1 on them.
  const auto conv_taps = [&](const void* conv, const float* base) {
    wg::WindowGemm g;
    g.kind = wg::kQ8;
    g.k = kDf2Width;
    g.mats[0] = df2_matrix(conv, 576, nullptr, x.conv_out);
    g.run(packed, kDf2Rows, ws, stream);
    conv2_pack(x.normed, x.conv_out, 576, base, kDf2Rows, 1, reinterpret_cast<uint16_t*>(packed), nullptr,
               stream);
  };

  if (part == 0) {
    // The newest token's normed embedding, then the mask rows.
    block_inputs_batch(static_cast<const uint16_t*>(m.target_embedding), staging_dev_, m.target_embedding_norm,
                       m.target_eps, m.mask_row, kDf2Rows, 1, x.hidden, stream);
    wg::wgemm_norm_pack(x.hidden, m.layers[0].attn_norm, m.eps, kDf2Width, kDf2Rows, packed, x.normed, stream);
  } else {
    // The end of layer part - 1: the output product, taps 2 and 3 into the residual, the
    // feed-forward half likewise.
    const Df2Layer& L = m.layers[static_cast<size_t>(part - 1)];
    wg::wgemm_pack(x.attention_out, 4096, 4096, kDf2Rows, packed_4096, stream);
    wg::WindowGemm o;
    o.kind = wg::kNvfp4;
    o.k = 4096;
    o.mats[0] = df2_matrix(L.o, kDf2Width, L.scales + 3, x.product_out);
    o.run(packed_4096, kDf2Rows, ws, stream);
    conv2_add_norm_pack(x.product_out, x.conv_out, 576, L.attn_conv_base, kDf2Rows, 1, x.hidden,
                        L.post_attention_norm, m.eps, reinterpret_cast<uint16_t*>(packed), x.normed, stream);
    conv_taps(L.ffn_conv, L.ffn_conv_base);
    wg::WindowGemm pair;
    pair.kind = wg::kNvfp4;
    pair.k = kDf2Width;
    pair.count = 2;
    pair.mode = wg::kSwiglu;
    pair.mats[0] = df2_matrix(L.gate, m.ff, L.scales + 4, nullptr);
    pair.mats[1] = df2_matrix(L.up, m.ff, L.scales + 5, nullptr);
    pair.pair_out = packed_ffn;
    pair.run(packed, kDf2Rows, ws, stream);
    wg::WindowGemm down;
    down.kind = wg::kNvfp4;
    down.k = m.ff;
    down.mats[0] = df2_matrix(L.down, kDf2Width, L.scales + 6, x.product_out);
    down.run(packed_ffn, kDf2Rows, ws, stream);
    if (part < layers)
      conv2_add_norm_pack(x.product_out, x.conv_out, 576, L.ffn_conv_base, kDf2Rows, 1, x.hidden,
                          m.layers[static_cast<size_t>(part)].attn_norm, m.eps, reinterpret_cast<uint16_t*>(packed),
                          x.normed, stream);
    else
      conv2_add(x.product_out, x.conv_out, 576, L.ffn_conv_base, kDf2Rows, 1, x.hidden, stream);
  }

  if (part < layers) {
    // The start of layer `part`: its attention convolution, the q, k and v products, and the
    // block's keys and values into the rings.
    const Df2Layer& L = m.layers[static_cast<size_t>(part)];
    const Df2Ring& ring = rings_[static_cast<size_t>(part)];
    conv_taps(L.attn_conv, L.attn_conv_base);
    wg::WindowGemm qkv;
    qkv.kind = wg::kNvfp4;
    qkv.k = kDf2Width;
    qkv.count = 3;
    qkv.mats[0] = df2_matrix(L.q, 4096, L.scales + 0, x.q);
    qkv.mats[1] = df2_matrix(L.k_planes, 1024, L.scales + 1, x.context_k);
    qkv.mats[2] = df2_matrix(L.v_planes, 1024, L.scales + 2, x.context_v);
    qkv.run(packed, kDf2Rows, ws, stream);
    DsBatchKv kv;
    kv.k[0] = ring.k;
    kv.v[0] = ring.v;
    block_qk_prep_batch(x.q, x.context_k, x.context_v, L.q_norm, L.k_norm, m.eps, m.rope_base, staging_dev_,
                        kDf2Rows, 1, x.prepared_q, kv, ring.capacity, stream);
    return;
  }

  // The head: rows 1 .. n normed, scored in FP4 over the listed rows, 16 candidates rescored
  // exactly by the target's head, the selector's walk over them.
  auto* draft_q8 = static_cast<Q81*>(x.draft_q8);
  norm_draft_pack(x.hidden, m.norm, m.eps, kDf2Rows, 1, n, reinterpret_cast<uint16_t*>(packed), draft_q8,
                  x.draft_rows, stream);
  prefill::fp4_dense::quantize(x.draft_rows, n, kDf2Width, kDf2Width, x.draft_fp4, x.draft_scales, stream);
  prefill::fp4_dense::product(static_cast<const uint8_t*>(m.head_planes), m.head_scale, m.rows_padded,
                              kDf2Width, x.draft_fp4, x.draft_scales, n, x.logits, m.rows_padded, false,
                              stream);
  wg::WindowGemm sel;
  sel.kind = wg::kBf16;
  sel.k = kDf2Width;
  sel.mats[0] = df2_matrix(m.selector_hidden, 256, nullptr, x.selector_rows);
  sel.run(packed, n, ws, stream);
  const bool listed = !m.listed_ids.empty();
  top16(x.logits, m.target_head, true, draft_q8, n, m.n_vocab, m.rows_padded, m.logit_softcap,
        x.top16_partials, x.candidates, x.rest, stream, listed ? m.listed_ids_dev : nullptr,
        listed ? m.rows : 0);
  select(staging_dev_, 2, x.candidates, x.rest, x.selector_rows, m.selector_pred, m.selector_succ, 1, n,
         m.logit_softcap, tokens_dev_, 8, probs_dev_, 8, stream, m.selector_map, m.pred_full, m.succ_full);
  cudaMemcpyAsync(tokens_host_, tokens_dev_, static_cast<size_t>(n) * 4, cudaMemcpyDeviceToHost, stream);
  cudaMemcpyAsync(probs_host_, probs_dev_, static_cast<size_t>(n) * 4, cudaMemcpyDeviceToHost, stream);
}

bool Df2State::replay_part(cudaGraphExec_t& graph, int32_t part, int32_t n, cudaStream_t stream) {
  const auto off = [&] {
    cudaGetLastError();
    graphs_on_ = false;
    return false;
  };
  if (graph == nullptr) {
    if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed) != cudaSuccess) return off();
    try {
      record_part(part, n, stream);
    } catch (...) {
      // A launcher that threw inside the capture leaves it open: every later launch on the
      // stream would be recorded into it. End it and drop what it recorded.
      cudaGraph_t broken = nullptr;
      cudaStreamEndCapture(stream, &broken);
      if (broken != nullptr) cudaGraphDestroy(broken);
      cudaGetLastError();
      throw;
    }
    cudaGraph_t captured = nullptr;
    cudaError_t e = cudaStreamEndCapture(stream, &captured);
    if (e == cudaSuccess && (e = cudaGraphInstantiate(&graph, captured, 0)) != cudaSuccess) graph = nullptr;
    if (captured != nullptr) cudaGraphDestroy(captured);
    if (e != cudaSuccess) {
      platform::log_warning(kDf2Tag, "dflash2: block graph failed (%s); running without graphs",
                            cudaGetErrorString(e));
      return off();
    }
  }
  // A launch that fails runs nothing of the part: it runs by direct launches after.
  return cudaGraphLaunch(graph, stream) == cudaSuccess || off();
}

void Df2State::run_block(int64_t position, int32_t n, cudaStream_t stream) {
  const int32_t layers = model_->block_count;
  for (int32_t part = 0; part <= layers; ++part) {
    // The attention depends on the position and the context's start: it runs by direct launches.
    if (part > 0) attend(part - 1, position, stream);
    cudaGraphExec_t& graph = part < layers ? part_graphs_[part] : head_graphs_[n - 1];
    if (!graphs_on_ || !replay_part(graph, part, n, stream)) record_part(part, n, stream);
  }
}

bool Df2State::part_graph_captured(int32_t part) const {
  return part >= 0 && part < kPartGraphs && part_graphs_[part] != nullptr;
}

bool Df2State::head_graph_captured(int32_t drafts) const {
  return drafts >= 1 && drafts <= kHeadGraphs && head_graphs_[drafts - 1] != nullptr;
}

void Df2State::destroy_graphs() {
  for (cudaGraphExec_t& g : part_graphs_) {
    if (g != nullptr) cudaGraphExecDestroy(g);
    g = nullptr;
  }
  for (cudaGraphExec_t& g : head_graphs_) {
    if (g != nullptr) cudaGraphExecDestroy(g);
    g = nullptr;
  }
}

model::Result Df2State::draft_block(int32_t token, int64_t position, int32_t count, cudaStream_t stream) {
  if (model_ == nullptr) return {1, kDf2NoDrafter};
  unlink();
  if (!eligible(position, count)) return {};
  // The candidate search would refuse the head only after the whole block ran.
  if (model::Result head = dflash2_head_check(model_->rows); !head.ok()) return head;
  const int32_t n = std::min(count, 7);
  staging_host_[0] = token;
  staging_host_[1] = static_cast<int32_t>(position);
  // The legacy default stream cannot be captured.
  if (stream == nullptr) graphs_on_ = false;
  try {
    if (cudaError_t e = cudaMemcpyAsync(staging_dev_, staging_host_, 8, cudaMemcpyHostToDevice, stream);
        e != cudaSuccess) {
      cudaGetLastError();
      return dflash2_error(cudaGetErrorString(e));
    }
    run_block(position, n, stream);
  } catch (const std::exception& e) {
    return dflash2_error(e.what());
  }
  drafted_ = n;
  ++blocks_run_;
  block_stream_ = stream;
  return {};
}

model::Result Df2State::draft_end(int32_t* tokens, float* probs, int32_t room, int32_t* n,
                                  cudaStream_t stream) {
  if (n) *n = 0;
  if (model_ == nullptr) return {1, kDf2NoDrafter};
  if (drafted_ == 0) return {};
  const int32_t drafted = drafted_;
  if (batch_ != nullptr) {
    Df2Batch* batch = batch_;
    const int32_t index = batch_index_;
    batch->forget(this);
    batch_ = nullptr;
    batch_index_ = -1;
    drafted_ = 0;
    return batch->draft_end(index, drafted, tokens, probs, room, n);
  }
  drafted_ = 0;
  if (cudaError_t e = core::window_sync::host_sync(block_stream_ ? block_stream_ : stream); e != cudaSuccess) {
    cudaGetLastError();
    return dflash2_error(cudaGetErrorString(e));
  }
  int32_t copied = 0;
  for (; copied < std::min(room, drafted); ++copied) {
    const int32_t t = tokens_host_[copied];
    if (t < 0 || t >= model_->n_vocab) break;
    if (tokens) tokens[copied] = t;
    if (probs) probs[copied] = probs_host_[copied];
  }
  if (n) *n = copied;
  return {};
}

uint64_t Df2State::checkpoint_bytes() const {
  if (model_ == nullptr) return 0;
  return 16 + static_cast<uint64_t>(model_->block_count) * static_cast<uint64_t>(capacity_) * 4096;
}

void Df2State::checkpoint(int64_t position, bool with_context, std::vector<uint8_t>& header,
                          std::vector<core::StateSegment>& regions) const {
  if (model_ == nullptr) return;
  int64_t words[2] = {0, 0};
  if (with_context) {
    words[0] = position;
    if (position >= valid_start_ && position <= valid_end_)
      words[1] = std::min({position - valid_start_, position, capacity_, int64_t{model_->sliding_window}});
  }
  const auto* bytes_of = reinterpret_cast<const uint8_t*>(words);
  header.insert(header.end(), bytes_of, bytes_of + kHeaderBytes);
  const uint64_t bytes =
      static_cast<uint64_t>(std::min<int64_t>(std::max<int64_t>(position, 0) + 8, capacity_)) * kDf2RingRow;
  for (const Df2Ring& r : rings_) {
    regions.push_back({r.k, bytes});
    regions.push_back({r.v, bytes});
  }
}

bool Df2State::restore(int64_t position, const uint8_t* header) {
  if (model_ == nullptr) return true;
  unlink();
  int64_t words[2] = {-1, -1};
  if (header != nullptr) std::memcpy(words, header, kHeaderBytes);
  const int64_t kept = words[1];
  if (header != nullptr && words[0] == position && kept >= 0 &&
      kept <= std::min(capacity_, int64_t{model_->sliding_window}) && kept <= position) {
    valid_start_ = position - kept;
    valid_end_ = position;
    return true;
  }
  valid_start_ = valid_end_ = position;
  return false;
}

bool Df2State::load_cells(int64_t records, int64_t cursor, int64_t position, cudaStream_t stream) {
  if (model_ == nullptr) return true;
  if (position < 0 || room() < position || records != cursor) return false;
  if (stream != nullptr && core::window_sync::host_sync(stream) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  unlink();
  valid_start_ = valid_end_ = position;
  return true;
}

bool Df2State::read_back_cells(int64_t position, cudaStream_t stream) {
  if (model_ == nullptr) return true;
  if (position < 0 || room() < position) return false;
  if (stream != nullptr && core::window_sync::host_sync(stream) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

// ---- the batched drafter --------------------------------------------------------------------

namespace {

constexpr int32_t kDf2Window = 64;  // rows of one window of the window GEMM

// The product over `rows` activation rows, a window of at most 64 rows at a time: each window
// runs as the session block's 8 rows do (one window, one plan), whatever the batch's size.
void df2_run_windows(const wg::WindowGemm& g, const wg::bf16* act, int32_t rows, const wg::WindowGemmWorkspace& ws,
                     cudaStream_t stream) {
  for (int32_t done = 0; done < rows; done += kDf2Window) {
    wg::WindowGemm w = g;
    for (int32_t j = 0; j < w.count; ++j)
      if (w.mats[j].out) w.mats[j].out += static_cast<int64_t>(done) * w.mats[j].ld;
    if (w.pair_out) w.pair_out += static_cast<int64_t>(done) * w.mats[0].rows;
    w.run(act + static_cast<int64_t>(done) * g.k, std::min(kDf2Window, rows - done), ws, stream);
  }
}

int64_t df2_windows(int64_t rows) { return (rows + kDf2Window - 1) / kDf2Window; }

}  // namespace

void* Df2Batch::take(uint64_t bytes) {
  if (!ok_) return nullptr;
  // Zeroed: the split products' counters must start at zero, and no buffer holds stale values.
  void* p = drafter_device_take(device_, bytes);
  if (p == nullptr || cudaMemset(p, 0, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
    cudaGetLastError();
    ok_ = false;
  }
  return p;
}

bool Df2Batch::create(Df2Model* model, int32_t sessions, std::string& error) {
  release();
  if (model == nullptr || sessions < 2) return true;
  const Df2Model& m = *model;
  const int64_t S = std::min(sessions, kMostSessions);
  ok_ = true;
  sessions_ = static_cast<int32_t>(S);
  ring_size_ = int64_t{m.sliding_window} + 64;
  e_ = kDf2Rows * S;
  d_ = 4 * S;
  const uint64_t E = static_cast<uint64_t>(e_), D = static_cast<uint64_t>(d_);
  const uint64_t windows = static_cast<uint64_t>(df2_windows(e_));
  hidden_ = static_cast<float*>(take(E * kDf2Width * 4));
  normed_ = static_cast<float*>(take(E * kDf2Width * 4));
  product_out_ = static_cast<float*>(take(E * kDf2Width * 4));
  conv_out_ = static_cast<float*>(take(E * 576 * 4));
  q_ = static_cast<float*>(take(E * 4096 * 4));
  prepared_q_ = static_cast<float*>(take(E * 4096 * 4));
  attention_out_ = static_cast<float*>(take(E * 4096 * 4));
  k_ = static_cast<float*>(take(E * 1024 * 4));
  v_ = static_cast<float*>(take(E * 1024 * 4));
  packed_2304_ = take(windows * static_cast<uint64_t>(wg::wgemm_pack_bytes(kDf2Width)));
  packed_4096_ = take(windows * static_cast<uint64_t>(wg::wgemm_pack_bytes(4096)));
  packed_ffn_ = take(windows * static_cast<uint64_t>(m.ff) * 128);
  // Each product runs a window at a time: one window's workspace serves them all.
  int64_t a = 0, b = 0;
  df2_gemm_workspace(m, &a, &b);
  workspace_a_count_ = std::max<int64_t>(a, 1);
  workspace_b_count_ = std::max<int64_t>(b, 1);
  workspace_a_ = static_cast<float*>(take(static_cast<uint64_t>(workspace_a_count_) * 4));
  workspace_b_ = static_cast<int32_t*>(take(static_cast<uint64_t>(workspace_b_count_) * 4));
  attention_scratch_ = static_cast<float*>(
      take(static_cast<uint64_t>(kernels::gqa_window_attn_scratch(ring_size_, static_cast<int32_t>(e_), 32, 128)) *
           4));
  logits_ = static_cast<float*>(take(D * static_cast<uint64_t>(m.rows_padded) * 4));
  draft_rows_ = static_cast<float*>(take(D * kDf2Width * 4));
  draft_scales_ = static_cast<float*>(take(D * 4));
  draft_fp4_ = static_cast<uint8_t*>(
      take(static_cast<uint64_t>(prefill::fp4_dense::quantized_bytes(static_cast<int64_t>(D), kDf2Width))));
  selector_rows_ = static_cast<float*>(take(D * 256 * 4));
  rest_ = static_cast<float2*>(take(D * 8));
  draft_q8_ = take(kernels::native_q8_1_bytes(kDf2Width, static_cast<int>(D)));
  top16_partials_ = take(top16_partial_bytes(static_cast<int>(D), m.rows));
  candidates_ = static_cast<int32_t*>(take(D * 128));
  staging_dev_ = static_cast<int32_t*>(take(S < 2 ? 16 : static_cast<uint64_t>(S) * 8));
  tokens_dev_ = static_cast<int32_t*>(take(static_cast<uint64_t>(S) * 32));
  probs_dev_ = static_cast<float*>(take(static_cast<uint64_t>(S) * 32));
  const auto pinned = [&](uint64_t bytes) -> void* {
    if (!ok_) return nullptr;
    void* p = nullptr;
    if (cudaHostAlloc(&p, bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      ok_ = false;
      return nullptr;
    }
    std::memset(p, 0, bytes);
    pinned_.push_back(p);
    return p;
  };
  staging_host_ = static_cast<int32_t*>(pinned(static_cast<uint64_t>(S) * 8));
  tokens_host_ = static_cast<int32_t*>(pinned(static_cast<uint64_t>(S) * 32));
  probs_host_ = static_cast<float*>(pinned(static_cast<uint64_t>(S) * 32));
  if (!ok_) {
    release();
    cudaGetLastError();
    error = "out of device memory for the batched DFlash 2 drafter";
    return false;
  }
  model_ = model;
  return true;
}

void Df2Batch::drop_links() {
  for (Df2State* s : linked_) {
    if (s->batch_ != this) continue;
    s->batch_ = nullptr;
    s->batch_index_ = -1;
    s->drafted_ = 0;
  }
  linked_.clear();
}

void Df2Batch::release() {
  drop_links();
  for (void* p : device_) cudaFree(p);
  for (void* p : pinned_) cudaFreeHost(p);
  cudaGetLastError();
  device_.clear();
  pinned_.clear();
  model_ = nullptr;
  sessions_ = 0;
  stream_ = nullptr;
  waited_ = true;
}

void Df2Batch::forget(Df2State* state) { std::erase(linked_, state); }

model::Result Df2Batch::draft(Df2State* const* states, const int32_t* tokens, const int64_t* positions,
                              const int32_t* counts, int32_t count, cudaStream_t stream) {
  if (model_ == nullptr) return {1, kDf2NoDrafter};
  if (count <= 0) return {};
  if (count > sessions_) {
    model::Result first;
    for (int32_t i = 0; i < count; ++i) {
      if (states[i] == nullptr) continue;
      const model::Result r = states[i]->draft_block(tokens[i], positions[i], counts[i], stream);
      if (!r.ok() && first.ok()) first = r;
    }
    return first;
  }
  std::vector<int32_t> members;
  for (int32_t i = 0; i < count; ++i) {
    Df2State* s = states[i];
    if (s == nullptr) continue;
    s->unlink();
    if (s->model_ == model_ && s->eligible(positions[i], counts[i])) members.push_back(i);
  }
  if (members.empty()) return {};
  if (members.size() == 1) {
    const int32_t i = members[0];
    return states[i]->draft_block(tokens[i], positions[i], counts[i], stream);
  }
  if (model::Result head = dflash2_head_check(model_->rows); !head.ok()) return head;
  // The pass overwrites the mirrors: drafts of the last pass not yet handed back are gone.
  drop_links();
  const int32_t c = static_cast<int32_t>(members.size());
  std::vector<Df2State*> chosen;
  std::vector<int32_t> drafts;
  std::vector<int64_t> at;
  int32_t most = 0;
  for (int32_t k = 0; k < c; ++k) {
    const int32_t i = members[static_cast<size_t>(k)];
    chosen.push_back(states[i]);
    drafts.push_back(std::min(counts[i], 7));
    at.push_back(positions[i]);
    most = std::max(most, drafts.back());
    staging_host_[2 * k] = tokens[i];
    staging_host_[2 * k + 1] = static_cast<int32_t>(positions[i]);
  }
  try {
    if (cudaError_t e = cudaMemcpyAsync(staging_dev_, staging_host_, static_cast<size_t>(c) * 8,
                                        cudaMemcpyHostToDevice, stream);
        e != cudaSuccess) {
      cudaGetLastError();
      return dflash2_error(cudaGetErrorString(e));
    }
    run(chosen.data(), at.data(), c, most, stream);
    for (void* dst : {static_cast<void*>(tokens_host_), static_cast<void*>(probs_host_)}) {
      const void* src = dst == tokens_host_ ? static_cast<const void*>(tokens_dev_) : probs_dev_;
      if (cudaError_t e = cudaMemcpyAsync(dst, src, static_cast<size_t>(c) * 32, cudaMemcpyDeviceToHost, stream);
          e != cudaSuccess) {
        cudaGetLastError();
        return dflash2_error(cudaGetErrorString(e));
      }
    }
  } catch (const std::exception& e) {
    return dflash2_error(e.what());
  }
  stream_ = stream;
  waited_ = false;
  ++passes_;
  for (int32_t k = 0; k < c; ++k) {
    Df2State* s = chosen[static_cast<size_t>(k)];
    s->drafted_ = drafts[static_cast<size_t>(k)];
    s->batch_ = this;
    s->batch_index_ = k;
    s->block_stream_ = stream;
    linked_.push_back(s);
  }
  return {};
}

void Df2Batch::run(Df2State* const* members, const int64_t* positions, int32_t c, int32_t d, cudaStream_t stream) {
  const DependentLaunches pdl;
  const Df2Model& m = *model_;
  // Every block keeps the lone block's 8 rows, whatever its session asks: a block's rows attend
  // to each other and its keys fill the rings at position .. position + 7, so a shorter block
  // would draft other tokens and leave other rings than the same session drafting alone.
  const int32_t f = kDf2Rows;
  const wg::WindowGemmWorkspace ws{workspace_a_, workspace_b_, workspace_a_count_, workspace_b_count_};
  auto* packed = static_cast<wg::bf16*>(packed_2304_);
  auto* packed_bits = static_cast<uint16_t*>(packed_2304_);
  auto* packed_4096 = static_cast<wg::bf16*>(packed_4096_);
  auto* packed_ffn = static_cast<wg::bf16*>(packed_ffn_);
  const int32_t R = c * f;
  const int32_t layers = m.block_count;

  // Every block's newest token and its mask rows, f rows a block.
  block_inputs_batch(static_cast<const uint16_t*>(m.target_embedding), staging_dev_, m.target_embedding_norm,
                     m.target_eps, m.mask_row, f, c, hidden_, stream);
  wg::wgemm_norm_pack(hidden_, m.layers[0].attn_norm, m.eps, kDf2Width, R, packed, normed_, stream);
  const auto q8_conv = [&](const void* conv) {
    wg::WindowGemm g;
    g.kind = wg::kQ8;
    g.k = kDf2Width;
    g.mats[0] = df2_matrix(conv, 576, nullptr, conv_out_);
    df2_run_windows(g, packed, R, ws, stream);
  };
  std::vector<kernels::WindowAttnSeg> segs(static_cast<size_t>(c));
  for (int32_t l = 0; l < layers; ++l) {
    const Df2Layer& L = m.layers[static_cast<size_t>(l)];
    q8_conv(L.attn_conv);
    conv2_pack(normed_, conv_out_, 576, L.attn_conv_base, f, c, packed_bits, nullptr, stream);
    wg::WindowGemm qkv;
    qkv.kind = wg::kNvfp4;
    qkv.k = kDf2Width;
    qkv.count = 3;
    qkv.mats[0] = df2_matrix(L.q, 4096, L.scales + 0, q_);
    qkv.mats[1] = df2_matrix(L.k_planes, 1024, L.scales + 1, k_);
    qkv.mats[2] = df2_matrix(L.v_planes, 1024, L.scales + 2, v_);
    df2_run_windows(qkv, packed, R, ws, stream);
    // Block j's keys and values go into session j's rings; each block attends over its own.
    DsBatchKv kv;
    for (int32_t j = 0; j < c; ++j) {
      const Df2State& s = *members[j];
      const Df2Ring& ring = s.rings_[static_cast<size_t>(l)];
      kv.k[j] = ring.k;
      kv.v[j] = ring.v;
      segs[static_cast<size_t>(j)] = df2_segment(ring, positions[j], f, s.valid_start_, m.sliding_window);
    }
    block_qk_prep_batch(q_, k_, v_, L.q_norm, L.k_norm, m.eps, m.rope_base, staging_dev_, f, c, prepared_q_, kv,
                        members[0]->rings_[static_cast<size_t>(l)].capacity, stream);
    kernels::gqa_window_attn_segs(prepared_q_, 32, 8, 128, segs.data(), c, attention_scratch_, ring_size_,
                                  attention_out_, stream);
    wg::wgemm_pack(attention_out_, 4096, 4096, R, packed_4096, stream);
    wg::WindowGemm o;
    o.kind = wg::kNvfp4;
    o.k = 4096;
    o.mats[0] = df2_matrix(L.o, kDf2Width, L.scales + 3, product_out_);
    df2_run_windows(o, packed_4096, R, ws, stream);
    conv2_add_norm_pack(product_out_, conv_out_, 576, L.attn_conv_base, f, c, hidden_, L.post_attention_norm, m.eps,
                        packed_bits, normed_, stream);
    q8_conv(L.ffn_conv);
    conv2_pack(normed_, conv_out_, 576, L.ffn_conv_base, f, c, packed_bits, nullptr, stream);
    wg::WindowGemm pair;
    pair.kind = wg::kNvfp4;
    pair.k = kDf2Width;
    pair.count = 2;
    pair.mode = wg::kSwiglu;
    pair.mats[0] = df2_matrix(L.gate, m.ff, L.scales + 4, nullptr);
    pair.mats[1] = df2_matrix(L.up, m.ff, L.scales + 5, nullptr);
    pair.pair_out = packed_ffn;
    df2_run_windows(pair, packed, R, ws, stream);
    wg::WindowGemm down;
    down.kind = wg::kNvfp4;
    down.k = m.ff;
    down.mats[0] = df2_matrix(L.down, kDf2Width, L.scales + 6, product_out_);
    df2_run_windows(down, packed_ffn, R, ws, stream);
    if (l + 1 < layers)
      conv2_add_norm_pack(product_out_, conv_out_, 576, L.ffn_conv_base, f, c, hidden_,
                          m.layers[static_cast<size_t>(l + 1)].attn_norm, m.eps, packed_bits, normed_, stream);
    else
      conv2_add(product_out_, conv_out_, 576, L.ffn_conv_base, f, c, hidden_, stream);
  }

  // The head scores rows 1..d of every block (d, the most drafts asked), in chunks that fit its rows;
  // blocks asking fewer drafts have their extra rows scored but not handed back.
  const int32_t per_chunk = std::max<int32_t>(1, static_cast<int32_t>(d_ / d));
  auto* draft_q8 = static_cast<Q81*>(draft_q8_);
  const bool listed = !m.listed_ids.empty();
  for (int32_t j0 = 0; j0 < c; j0 += per_chunk) {
    const int32_t b = std::min(per_chunk, c - j0);
    const int32_t rows = b * d;
    norm_draft_pack(hidden_ + static_cast<int64_t>(j0) * f * kDf2Width, m.norm, m.eps, f, b, d, packed_bits,
                    draft_q8, draft_rows_, stream);
    prefill::fp4_dense::quantize(draft_rows_, rows, kDf2Width, kDf2Width, draft_fp4_, draft_scales_, stream);
    prefill::fp4_dense::product(static_cast<const uint8_t*>(m.head_planes), m.head_scale, m.rows_padded, kDf2Width,
                                draft_fp4_, draft_scales_, rows, logits_, m.rows_padded, false, stream);
    wg::WindowGemm sel;
    sel.kind = wg::kBf16;
    sel.k = kDf2Width;
    sel.mats[0] = df2_matrix(m.selector_hidden, 256, nullptr, selector_rows_);
    df2_run_windows(sel, packed, rows, ws, stream);
    top16(logits_, m.target_head, true, draft_q8, rows, m.n_vocab, m.rows_padded, m.logit_softcap, top16_partials_,
          candidates_, rest_, stream, listed ? m.listed_ids_dev : nullptr, listed ? m.rows : 0);
    select(staging_dev_ + 2 * j0, 2, candidates_, rest_, selector_rows_, m.selector_pred, m.selector_succ, b, d,
           m.logit_softcap, tokens_dev_ + 8 * j0, 8, probs_dev_ + 8 * j0, 8, stream, m.selector_map, m.pred_full,
           m.succ_full);
  }
}

model::Result Df2Batch::draft_end(int32_t index, int32_t drafted, int32_t* tokens, float* probs, int32_t room,
                                  int32_t* n) {
  if (n) *n = 0;
  if (model_ == nullptr) return {1, kDf2NoDrafter};
  if (index < 0 || index >= sessions_ || drafted <= 0) return {};
  if (!waited_) {
    if (cudaError_t e = core::window_sync::host_sync(stream_); e != cudaSuccess) {
      cudaGetLastError();
      return dflash2_error(cudaGetErrorString(e));
    }
    waited_ = true;
  }
  const int32_t* t = tokens_host_ + 8 * index;
  const float* p = probs_host_ + 8 * index;
  int32_t copied = 0;
  for (; copied < std::min({room, drafted, 7}); ++copied) {
    if (t[copied] < 0 || t[copied] >= model_->n_vocab) break;
    if (tokens) tokens[copied] = t[copied];
    if (probs) probs[copied] = p[copied];
  }
  if (n) *n = copied;
  return {};
}

}  // namespace trevik::models::inkling2
