// The batched DSpark drafter: its buffers, the choice of the sessions that take part, the passes
// of sub-blocks through the three layers with per-session caches and attention segments, and the
// head over every drafted row of a pass.
#include "models/inkling2/batched_drafter.h"
#include "models/inkling2/dependent_launches.h"

#include <algorithm>
#include <exception>

#include "kernels/attention/gqa_window.h"
#include "kernels/dense/row_norm.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/wgemm/window_gemm.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "platform/gpu/window_sync.h"

namespace trevik::models::inkling2 {

namespace {

namespace bwg = kernels::wgemm;

constexpr int32_t kBdRows = 64;  // block rows one pass of the layers takes
constexpr int32_t kBdGates = 768;

}  // namespace

BatchLimits batch_limits(int32_t most_sessions, int32_t pass_cap) {
  BatchLimits l;
  l.pass = std::min(most_sessions, std::max(pass_cap, 1));
  l.most = std::max(l.pass, std::min(most_sessions, 64));
  l.budget = std::max(7 * l.pass, 4 * l.most);
  return l;
}

BatchPlan plan_batch(const BatchLimits& limits, int32_t asked, const std::vector<int32_t>& rows) {
  BatchPlan plan;
  if (asked > limits.most) {
    plan.alone = true;
    return plan;
  }
  const int32_t n = static_cast<int32_t>(rows.size());
  if (n < 2) return plan;
  const int32_t most_rows = *std::max_element(rows.begin(), rows.end());
  const int32_t per_pass = static_cast<int64_t>(n) * most_rows > limits.budget ? std::max(limits.pass, 1) : n;
  for (int32_t first = 0; first < n; first += per_pass) {
    BatchPass p;
    p.first = first;
    p.sessions = std::min(per_pass, n - first);
    p.rows = std::max(1, *std::max_element(rows.begin() + first, rows.begin() + first + p.sessions));
    const int32_t F = std::max(1, std::min(kBdRows / kDsBlockRows, p.sessions));
    for (int32_t sub = 0; sub < p.sessions; sub += F) p.sub_blocks.push_back(std::min(F, p.sessions - sub));
    plan.passes.push_back(std::move(p));
  }
  return plan;
}

void* BatchedDrafter::take(uint64_t bytes, bool& ok) {
  if (!ok) return nullptr;
  void* p = nullptr;
  const uint64_t n = std::max<uint64_t>(bytes, 16);
  if (cudaMalloc(&p, n) != cudaSuccess || cudaMemset(p, 0, n) != cudaSuccess) {
    cudaGetLastError();
    ok = false;
    return nullptr;
  }
  device_.push_back(p);
  return p;
}

void BatchedDrafter::free_buffers() {
  for (void* p : device_) cudaFree(p);
  for (void* p : pinned_) cudaFreeHost(p);
  cudaGetLastError();
  device_.clear();
  pinned_.clear();
  weights_ = nullptr;
}

bool BatchedDrafter::create(DsparkWeights* weights, int32_t most_sessions, int64_t context, std::string& error,
                            int32_t pass_cap) {
  free_buffers();
  if (weights == nullptr || !weights->has_dspark || most_sessions <= 1) return true;
  const BatchLimits limits = batch_limits(most_sessions, pass_cap);
  pass_ = limits.pass;
  most_ = limits.most;
  budget_ = limits.budget;
  covered_ = std::max<int64_t>(weights->sliding_window + 64, context + 8);
  const uint64_t S = static_cast<uint64_t>(most_), B = static_cast<uint64_t>(budget_);
  const uint64_t V32 = static_cast<uint64_t>(dspark_pad32(weights->n_vocab));
  bool ok = true;
  hidden_ = static_cast<float*>(take(kBdRows * kDsWidth * 4, ok));
  final_ = static_cast<float*>(take(kBdRows * kDsWidth * 4, ok));
  query_ = static_cast<float*>(take(kBdRows * 3072 * 4, ok));
  key_ = static_cast<float*>(take(kBdRows * 1024 * 4, ok));
  value_ = static_cast<float*>(take(kBdRows * 1024 * 4, ok));
  prepared_ = static_cast<float*>(take(kBdRows * 3072 * 4, ok));
  attention_ = static_cast<float*>(take(kBdRows * 3072 * 4, ok));
  packed_3072_ = take(static_cast<uint64_t>(bwg::wgemm_pack_bytes(3072)), ok);
  packed_width_ = take(static_cast<uint64_t>(bwg::wgemm_pack_bytes(std::max(weights->ff, kDsWidth))), ok);
  int64_t partials = 0, counters = 0;
  weights->gemm_workspace(&partials, &counters);
  partial_capacity_ = 4 * std::max<int64_t>(partials, 1);
  counter_capacity_ = 4 * std::max<int64_t>(counters, 1);
  gemm_partials_ = static_cast<float*>(take(static_cast<uint64_t>(partial_capacity_) * 4, ok));
  gemm_counters_ = static_cast<int32_t*>(take(static_cast<uint64_t>(counter_capacity_) * 4, ok));
  partials_ = static_cast<float*>(
      take(static_cast<uint64_t>(4 * kernels::gqa_window_attn_scratch(covered_, kBdRows, 24, kDsHeadSize)) * 4, ok));
  drafted_rows_ = static_cast<float*>(take(B * kDsWidth * 4, ok));
  drafted_q8_ = take(kernels::native_q8_1_bytes(kDsWidth, static_cast<int32_t>(B)), ok);
  base_cols_ = take(dspark_cols_bytes_2304(static_cast<long long>(B)), ok);
  screen_ = static_cast<float*>(take(B * V32 * 4, ok));
  markov_hidden_ = static_cast<float*>(take(B * kBdGates * 4, ok));
  markov_context_ = static_cast<float*>(take(S * kBdGates * 4, ok));
  markov_state_ = static_cast<float*>(take(S * 2048, ok));
  markov_out_ = static_cast<float*>(take(S * 1024, ok));
  head_q8_ = take(kernels::native_q8_1_bytes(kDsWidth, static_cast<int32_t>(S)), ok);
  markov_q8_ = take(kernels::native_q8_1_bytes(kDsparkRank, static_cast<int32_t>(S)), ok);
  pick_stride_ = (dspark_pick_scratch_bytes(weights->n_vocab) + 255) / 256 * 256;
  pick_scratch_ = take(S * pick_stride_, ok);
  pick_cols_ = take(dspark_cols_bytes_256(static_cast<long long>(S)), ok);
  first_tokens_ = static_cast<int32_t*>(take(S * 4, ok));
  last_markov_rows_ = static_cast<uint16_t*>(take(S * 512, ok));
  prev_rows_ = static_cast<float*>(take(S * kDsWidth * 4, ok));
  tokens_ = static_cast<int32_t*>(take(S * 32, ok));
  probs_ = static_cast<float*>(take(S * 32, ok));
  pairs_ = static_cast<int32_t*>(take(S * 8, ok));
  void* pinned[3] = {};
  const uint64_t sizes[3] = {S * 8, S * 32, S * 32};
  for (int i = 0; i < 3 && ok; ++i) {
    if (cudaHostAlloc(&pinned[i], sizes[i], cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      ok = false;
      break;
    }
    pinned_.push_back(pinned[i]);
  }
  if (!ok) {
    free_buffers();
    error = "out of device memory for the batched drafter";
    return false;
  }
  host_pairs_ = static_cast<int32_t*>(pinned[0]);
  host_tokens_ = static_cast<int32_t*>(pinned[1]);
  host_probs_ = static_cast<float*>(pinned[2]);
  weights_ = weights;
  return true;
}

void BatchedDrafter::run_pass(Drafter* const* drafters, const int32_t* index, const BatchPass& pass,
                              cudaStream_t stream) {
  const DsparkWeights& W = *weights_;
  const int32_t w = pass.sessions, D = pass.rows, first = pass.first;
  // Every block keeps the 8 rows a lone block has: its rows attend to each other without a causal
  // mask and write their keys at p .. p + 7, so a shorter block would draft other tokens.
  const int32_t E = kDsBlockRows;
  const bwg::WindowGemmWorkspace ws{gemm_partials_, gemm_counters_, partial_capacity_, counter_capacity_};
  auto* packed = static_cast<bwg::bf16*>(packed_3072_);
  auto* packed_width = static_cast<bwg::bf16*>(packed_width_);
  int32_t sub = 0;
  for (const int32_t c : pass.sub_blocks) {
    const int32_t rows = E * c;
    const int32_t at = first + sub;  // batch row of the sub-block's first session
    const int32_t* pairs = pairs_ + 2 * at;
    const auto session = [&](int32_t i) -> DraftState& { return drafters[index[at + i]]->state_; };
    DsBatchFr rings;
    for (int32_t i = 0; i < c; ++i) rings.ring[i] = session(i).ring;
    dspark_block_inputs_batch(static_cast<const uint16_t*>(W.embedding_rows), pairs, W.embedding_norm, W.eps,
                              W.mask_row, E, c, hidden_, first_tokens_ + at, markov_state_ + at * 512, rings,
                              kDsRingRows, prev_rows_ + static_cast<int64_t>(at) * kDsWidth, W.markov_rows,
                              last_markov_rows_ + at * kDsparkRank, stream);
    for (int32_t l = 0; l < kDsLayers; ++l) {
      const DsparkLayer& L = W.layers[static_cast<size_t>(l)];
      bwg::wgemm_norm_pack(hidden_, L.attn_norm, W.eps, kDsWidth, rows, packed, nullptr, stream);
      bwg::WindowGemm qkv;
      qkv.kind = bwg::kNvfp4;
      qkv.k = kDsWidth;
      qkv.count = 3;
      qkv.mats[0] = dspark_product(L, 0, 3072, query_);
      qkv.mats[1] = dspark_product(L, 1, 1024, key_);
      qkv.mats[2] = dspark_product(L, 2, 1024, value_);
      qkv.run(packed, rows, ws, stream);
      DsBatchKv kv;
      std::vector<kernels::WindowAttnSeg> segs(static_cast<size_t>(c));
      int64_t bound = 0;
      bool windowed = false;
      int64_t ring = 0;
      for (int32_t i = 0; i < c; ++i) {
        const DsLayerCache& cache = session(i).caches[static_cast<size_t>(l)];
        kv.k[i] = cache.k;
        kv.v[i] = cache.v;
        kv.k_scale[i] = cache.k_scale;
        kv.v_scale[i] = cache.v_scale;
        windowed = cache.windowed;
        ring = cache.capacity;
        const int64_t p = host_pairs_[2 * (at + i) + 1];
        const int64_t start = cache.windowed ? std::max<int64_t>(0, p - W.sliding_window) : 0;
        kernels::WindowAttnSeg& s = segs[static_cast<size_t>(i)];
        s.k16 = cache.k;
        s.v16 = cache.v;
        s.kv = cache.int8_view();
        s.n_past = p;
        s.rows = E;
        s.kv_len = p + E;
        s.window = cache.windowed ? W.sliding_window + 1 : p + E + 1;
        s.ring = cache.capacity;
        s.shared_window = 1;
        bound = std::max(bound, std::min<int64_t>(p - start + 72, covered_));
      }
      dspark_block_qk_prep_batch(query_, key_, value_, L.q_norm, L.k_norm, W.eps, W.rope_base, pairs, E, c, prepared_,
                                 kv, windowed ? ring : 0, stream);
      kernels::gqa_window_attn_segs(prepared_, kDsQueryHeads, kDsKvHeads, kDsHeadSize, segs.data(), c, partials_,
                                    bound, attention_, stream);
      bwg::wgemm_pack(attention_, 3072, 3072, rows, packed, stream);
      dspark_layer_back(L, W, hidden_, packed, packed_width, rows, ws, stream);
    }
    kernels::row_rms_norm(hidden_, W.final_norm, rows, kDsWidth, W.eps, final_, stream);
    dspark_pack_draft_rows(final_, E, c, sub, D, drafted_rows_, stream);
    sub += c;
  }

  // The head over the pass's w x D drafted rows.
  DsHead head;
  head.rows = W.target_head;
  head.screen_bias = W.screen_bias;
  head.screen = W.screen;
  head.fold_screen = W.fold_screen;
  head.n_vocab = W.n_vocab;
  head.softcap = W.logit_softcap;
  head.planar = 1;
  const int32_t n = w * D;
  kernels::native_quantize_q8_1(drafted_rows_, static_cast<kernels::Q81Block*>(drafted_q8_), kDsWidth, n, stream);
  dspark_head_base_batch(head, static_cast<const Q81*>(drafted_q8_), w, D, base_cols_, screen_, stream);
  kernels::bf16_gemv_fp32_mmvf_multi(drafted_rows_, kDsWidth, W.rnn_hidden, markov_hidden_, kBdGates, kDsWidth,
                                     kBdGates, n, stream);
  kernels::bf16_gemv_fp32_mmvf_multi(prev_rows_ + static_cast<int64_t>(first) * kDsWidth, kDsWidth, W.rnn_context,
                                     markov_context_ + first * kBdGates, kBdGates, kDsWidth, kBdGates, w, stream);
  Q81* y_q = static_cast<Q81*>(markov_q8_) + first * 8;
  Q81* h = static_cast<Q81*>(head_q8_) + first * 72;
  for (int32_t j = 0; j < D; ++j) {
    dspark_markov_step_batch(markov_hidden_, markov_context_ + first * kBdGates, W.markov_rnn_bias, W.rnn_recurrent,
                             last_markov_rows_ + first * kDsparkRank, markov_state_ + first * 512, j, D, w,
                             markov_out_ + first * kDsparkRank, stream, y_q);
    dspark_combine_h_batch(drafted_rows_, markov_out_ + first * kDsparkRank, W.markov_out, W.markov_out_bias, j, D, w,
                           h, stream);
    dspark_head_pick_batch(head, static_cast<const Q81*>(drafted_q8_), y_q, screen_, j, D, w, pick_cols_,
                           static_cast<uint8_t*>(pick_scratch_), pick_stride_, first_tokens_ + first,
                           tokens_ + first * 8, probs_ + first * 8, W.markov_rows, last_markov_rows_ + first * kDsparkRank,
                           stream, h);
  }
}

model::Result BatchedDrafter::draft(Drafter* const* drafters, const int32_t* tokens, const int64_t* positions,
                                    const int32_t* rows_wanted, int32_t count, cudaStream_t stream) {
  if (weights_ == nullptr) return {model::Result::kRefused, kNoDsparkDrafter};
  if (count <= 0) return {};
  const auto alone = [&](int32_t i) {
    return drafters[i]->draft_block(tokens[i], positions[i], rows_wanted[i], stream);
  };
  const BatchLimits limits{pass_, most_, budget_};
  if (plan_batch(limits, count, {}).alone) {
    for (int32_t i = 0; i < count; ++i)
      if (model::Result r = alone(i); r.code != 0) return r;
    return {};
  }
  std::vector<int32_t> index, rows;
  bool dumping = false;
  for (int32_t i = 0; i < count; ++i) {
    DraftState& s = drafters[i]->state_;
    s.drafted_rows = 0;
    s.batch = nullptr;
    s.batch_row = -1;
    const int32_t r = std::min(rows_wanted[i], 7);
    if (!drafters[i]->can_draft(positions[i], r)) continue;
    dumping = dumping || drafters[i]->dumping();
    host_pairs_[2 * index.size()] = tokens[i];
    host_pairs_[2 * index.size() + 1] = static_cast<int32_t>(positions[i]);
    index.push_back(i);
    rows.push_back(r);
  }
  // A dumped block is a session's own (its exact logits and final rows are not the batch's).
  if (dumping) {
    for (int32_t i = 0; i < count; ++i)
      if (model::Result r = alone(i); r.code != 0) return r;
    return {};
  }
  if (index.empty()) return {};
  if (index.size() == 1) return alone(index[0]);
  const int32_t n = static_cast<int32_t>(index.size());
  const BatchPlan plan = plan_batch(limits, count, rows);
  try {
    if (cudaMemcpyAsync(pairs_, host_pairs_, static_cast<uint64_t>(n) * 8, cudaMemcpyHostToDevice, stream) !=
        cudaSuccess) {
      const cudaError_t e = cudaGetLastError();
      return {2, std::string("inkling2: the drafter: ") + cudaGetErrorString(e)};
    }
    {
      const DependentLaunches pdl;
      for (const BatchPass& pass : plan.passes) run_pass(drafters, index.data(), pass, stream);
    }
    if (cudaMemcpyAsync(host_tokens_, tokens_, static_cast<uint64_t>(n) * 32, cudaMemcpyDeviceToHost, stream) !=
            cudaSuccess ||
        cudaMemcpyAsync(host_probs_, probs_, static_cast<uint64_t>(n) * 32, cudaMemcpyDeviceToHost, stream) !=
            cudaSuccess) {
      const cudaError_t e = cudaGetLastError();
      return {2, std::string("inkling2: the drafter: ") + cudaGetErrorString(e)};
    }
  } catch (const std::exception& e) {
    cudaGetLastError();
    return {2, std::string("inkling2: the drafter: ") + e.what()};
  }
  stream_ = stream;
  waited_ = false;
  for (int32_t k = 0; k < n; ++k) {
    DraftState& s = drafters[index[static_cast<size_t>(k)]]->state_;
    s.drafted_rows = rows[static_cast<size_t>(k)];
    s.batch = this;
    s.batch_row = k;
    s.sampled = false;
    s.sampled_rows = 0;
  }
  return {};
}

model::Result BatchedDrafter::draft_end(int32_t row, int32_t drafted, int32_t* tokens, float* probs,
                                        int32_t rows_wanted, int32_t* count) {
  if (count != nullptr) *count = 0;
  if (!waited_) {
    if (const cudaError_t e = core::window_sync::host_sync(stream_); e != cudaSuccess) {
      cudaGetLastError();
      return {2, std::string("inkling2: the drafter: ") + cudaGetErrorString(e)};
    }
    waited_ = true;
  }
  int32_t n = std::max(0, std::min(rows_wanted, drafted));
  const int32_t* ids = host_tokens_ + 8 * row;
  for (int32_t i = 0; i < n; ++i)
    if (ids[i] < 0 || ids[i] >= weights_->n_vocab) n = i;
  if (tokens != nullptr) std::copy(ids, ids + n, tokens);
  if (probs != nullptr) std::copy(host_probs_ + 8 * row, host_probs_ + 8 * row + n, probs);
  if (count != nullptr) *count = n;
  return {};
}

}  // namespace trevik::models::inkling2
