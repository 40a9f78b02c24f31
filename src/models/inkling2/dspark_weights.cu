// The DSpark drafter's weights: the layout and target checks, every tensor planned with its type
// and size, the finish at start (screens, folds, context planes, NVFP4 products) and the load
// plan's estimates.
#include "models/inkling2/dspark_weights.h"

#include <cuda_fp16.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "kernels/attention/gqa_window.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/window_gemm.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "models/inkling2/kernels/dspark.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "prefill/lowp/q8_gemm.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kDsWeightsTag = "trevik inkling2";
constexpr uint32_t kDsF32 = 0;
constexpr uint32_t kDsBf16 = 30;
constexpr uint64_t kDsCtxScaleBytes = 147456;
constexpr uint64_t kDsRnnBytes = 7864320;

uint64_t ds_q8_bytes(uint64_t elements) { return elements / 32 * 34; }
uint64_t ds_round_up(uint64_t n, uint64_t g) { return g == 0 ? n : (n + g - 1) / g * g; }

}  // namespace

const pack::TensorInfo* find_tensor(const InklingPack& pack, const std::string& name) {
  const auto it = pack.geometry.tensors.find(name);
  return it == pack.geometry.tensors.end() ? nullptr : &it->second;
}

model::Result drafter_error(const std::string& text) { return {2, "inkling2: the drafter: " + text}; }

void* DsparkWeights::device_take(uint64_t bytes) {
  void* p = drafter_device_take(device_allocations, bytes);
  if (p == nullptr) return nullptr;
  device_bytes += bytes;
  return p;
}

void DsparkWeights::release(void* p, uint64_t bytes) {
  if (p == nullptr || !drafter_device_give_back(device_allocations, p)) return;
  device_bytes -= std::min(device_bytes, bytes);
}

void DsparkWeights::free() {
  for (void* p : device_allocations) cudaFree(p);
  for (void* p : pinned_allocations) cudaFreeHost(p);
  cudaGetLastError();
  device_allocations.clear();
  pinned_allocations.clear();
  layers.clear();
  device_bytes = 0;
}

void* DsparkWeights::load_tensor(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                                 const std::string& name, uint32_t type, uint64_t elements, bool to_q8_0,
                                 uint64_t destination_bytes, bool pinned) {
  if (!error_.empty()) return nullptr;
  const pack::TensorInfo* t = find_tensor(pack, name);
  if (t == nullptr) {
    error_ = name + " is missing";
    return nullptr;
  }
  if (t->type != type || t->bytes != elements * (type == kDsBf16 ? 2 : 4)) {
    error_ = name + " has another type or size";
    return nullptr;
  }
  void* device = nullptr;
  void* host = nullptr;
  const uint64_t bytes = std::max<uint64_t>(destination_bytes, 16);
  if (pinned) {
    if (cudaHostAlloc(&host, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
      cudaGetLastError();
      error_ = "out of pinned host memory for " + name;
      return nullptr;
    }
    pinned_allocations.push_back(host);
    if (cudaHostGetDevicePointer(&device, host, 0) != cudaSuccess) {
      cudaGetLastError();
      error_ = "out of pinned host memory for " + name;
      return nullptr;
    }
  } else if ((device = device_take(destination_bytes)) == nullptr) {
    error_ = "out of device memory for " + name;
    return nullptr;
  }
  core::CopyItem item;
  item.file = file;
  item.source_offset = t->offset;
  item.length = t->bytes;
  if (pinned) {
    item.host_destination = host;
  } else {
    item.device_destination = reinterpret_cast<uint64_t>(device);
    item.destination_device = card;
  }
  item.conversion = static_cast<uint8_t>(to_q8_0 ? core::LoadConversion::bf16_to_q8_0 : core::LoadConversion::copy);
  item.output_bytes = core::kDeriveOutputBytes;
  plan.add_item(item);
  if (pinned) markov_rows_host = host;
  return device;
}

model::Result DsparkWeights::load(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                                  std::unique_ptr<DsparkWeights>& holder) {
  const InklingGeometry& g = pack.geometry;
  if (g.has_dflash2) {
    std::unique_ptr<Df2Model> df2;
    if (model::Result r = Df2Model::load(pack, plan, file, card, df2); r.code != 0) return r;
    auto w = std::make_unique<DsparkWeights>();
    w->n_vocab = df2->n_vocab;
    w->logit_softcap = df2->logit_softcap;
    w->target_eps = df2->target_eps;
    w->device_bytes = df2->device_bytes;
    w->dflash2 = std::move(df2);
    holder = std::move(w);
    return {};
  }
  if (!g.has_dspark) return {};
  const bool layout = g.dspark_block_count == kDsLayers && g.dspark_block_size == kDsBlockRows &&
                      g.dspark_head_count == 24 && g.dspark_head_count_kv == kDsKvHeads &&
                      g.dspark_key_length == kDsHeadSize && g.dspark_markov_rank == 256 && g.dspark_ff > 0 &&
                      g.dspark_ff % 256 == 0 && g.dspark_sliding_window > 0 &&
                      g.dspark_window_pattern.size() == 3 && g.dspark_targets.size() == 4 && g.width == kDsWidth;
  if (!layout)
    return drafter_error(
        "a DSpark layout this engine does not run (3 layers of 24 query and 8 key/value heads of 128, a block of 8, "
        "a rank-256 Markov head, 4 target features)");
  const int32_t V = static_cast<int32_t>(g.visits.size());
  const std::vector<int32_t>& t = g.dspark_targets;
  for (int k = 0; k < 3; ++k)
    if (t[k] < 0 || t[k] >= V || (k > 0 && t[k] <= t[k - 1]))
      return drafter_error("its target visits are not in order within the target's visits");
  if (t[3] != V) return drafter_error("its last target is not the target's final normed state");

  auto w = std::make_unique<DsparkWeights>();
  w->has_dspark = true;
  w->layer_count = g.dspark_block_count;
  w->block_rows = g.dspark_block_size;
  w->query_heads = g.dspark_head_count;
  w->kv_heads = g.dspark_head_count_kv;
  w->head_size = g.dspark_key_length;
  w->ff = g.dspark_ff;
  w->sliding_window = g.dspark_sliding_window;
  w->markov_rank = g.dspark_markov_rank;
  w->rope_base = g.dspark_rope_base;
  w->eps = g.dspark_rms_eps;
  w->target_visits = g.dspark_targets;
  w->window_flags = g.dspark_window_pattern;
  w->n_vocab = g.n_vocab;
  w->logit_softcap = g.logit_softcap;
  w->target_eps = g.rms_eps;
  w->layers.resize(kDsLayers);

  const uint64_t W = kDsWidth, F = static_cast<uint64_t>(g.dspark_ff), Vo = static_cast<uint64_t>(g.n_vocab);
  const auto bf16 = [&](const std::string& name, uint64_t elements, bool q8, bool pinned = false) {
    return w->load_tensor(pack, plan, file, card, name, kDsBf16, elements, q8, q8 ? ds_q8_bytes(elements) : 2 * elements,
                          pinned);
  };
  const auto f32 = [&](const std::string& name, uint64_t elements) {
    return static_cast<float*>(w->load_tensor(pack, plan, file, card, name, kDsF32, elements, false, 4 * elements, false));
  };
  bool allocated = true;
  const auto take = [&](uint64_t bytes) {
    if (!w->error_.empty() || !allocated) return static_cast<void*>(nullptr);
    void* p = w->device_take(bytes);
    if (p == nullptr) allocated = false;
    return p;
  };
  for (int32_t i = 0; i < kDsLayers; ++i) {
    DsparkLayer& L = w->layers[static_cast<size_t>(i)];
    const std::string b = "dspark.blk." + std::to_string(i) + ".";
    L.products[0] = bf16(b + "attn_q.weight", 3072 * W, true);
    L.products[1] = bf16(b + "attn_k.weight", 1024 * W, true);
    L.products[2] = bf16(b + "attn_v.weight", 1024 * W, true);
    L.products[3] = bf16(b + "attn_output.weight", W * 3072, true);
    L.k_ctx = bf16(b + "attn_k_ctx.weight", 1024 * W, true);
    L.v_ctx = bf16(b + "attn_v_ctx.weight", 1024 * W, true);
    L.k_ctx_scales = take(kDsCtxScaleBytes);
    L.v_ctx_scales = take(kDsCtxScaleBytes);
    L.products[4] = bf16(b + "ffn_gate.weight", F * W, true);
    L.products[5] = bf16(b + "ffn_up.weight", F * W, true);
    L.products[6] = bf16(b + "ffn_down.weight", W * F, true);
    L.attn_norm = f32(b + "attn_norm.weight", W);
    L.post_attention_norm = f32(b + "post_attention_norm.weight", W);
    L.feature_norm = f32(b + "dflare_norm.weight", W);
    L.q_norm = f32(b + "attn_q_norm.weight", 128);
    L.k_norm = f32(b + "attn_k_norm.weight", 128);
    L.k_ctx_norm = f32(b + "attn_k_ctx_norm.weight", 128);
    L.product_scales = static_cast<float*>(take(28));
    L.windowed = g.dspark_window_pattern[static_cast<size_t>(i)];
  }
  w->fuse_weights = f32("dspark.fuse_weight", 16);
  w->mask_row = f32("dspark.mask_embed", W);
  w->final_norm = f32("dspark.norm.weight", W);
  w->markov_norm = f32("dspark.markov.dflare_norm.weight", W);
  w->markov_rows = static_cast<uint16_t*>(bf16("dspark.markov.w1.weight", Vo * 256, false, true));
  w->markov_rnn = bf16("dspark.markov.rnn.weight", 768 * 5120, false);
  w->markov_rnn_bias = f32("dspark.markov.rnn.bias", 768);
  w->markov_out = static_cast<uint16_t*>(bf16("dspark.markov.out.weight", W * 256, false));
  w->markov_out_bias = f32("dspark.markov.out.bias", W);
  w->rnn_recurrent = static_cast<uint16_t*>(take(768 * 512 * 2));
  w->rnn_hidden = static_cast<uint16_t*>(take(768 * W * 2));
  w->rnn_context = static_cast<uint16_t*>(take(768 * W * 2));
  w->screen_bias = static_cast<float*>(take(static_cast<uint64_t>(dspark_pad32(g.n_vocab)) * 4));
  w->screen = take(dspark_screen_bytes(kDsWidth, g.n_vocab));
  w->fold_screen = take(dspark_screen_bytes(kDsparkRank, g.n_vocab));
  if (!w->error_.empty()) return drafter_error(w->error_);
  if (!allocated) return drafter_error("out of device memory");
  platform::log_info(kDsWeightsTag,
                     "drafter: DSpark, %d layers reading target visits %d, %d, %d, %.2f GiB on the GPU (NVFP4 block "
                     "products, Q8_0 context projections, the screen's copies), %.0f MB of token rows in host memory",
                     w->layer_count, t[0], t[1], t[2], static_cast<double>(w->device_bytes) / 1073741824.0,
                     static_cast<double>(Vo) * 256 * 2 / 1e6);
  holder = std::move(w);
  return {};
}

model::Result DsparkWeights::build_screen_folds(const void* head, const void* rows, const float* norm,
                                                cudaStream_t stream) {
  if (finished) return {};
  if (dflash2) {
    model::Result r = dflash2->bind_target(head, rows, norm, target_eps, stream);
    device_bytes = dflash2->device_bytes;
    if (r.code == 0) finished = true;
    return r;
  }
  target_head = head;
  embedding_rows = rows;
  embedding_norm = norm;
  const int64_t V = n_vocab;
  const uint64_t W = kDsWidth;

  float fuse[16];
  if (cudaMemcpy(fuse, fuse_weights, sizeof fuse, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return {2, "inkling2: the drafter's fuse weights cannot be read"};
  }
  for (int r = 0; r < 4; ++r) {
    float* x = fuse + 4 * r;
    const float m = std::max(std::max(x[0], x[1]), std::max(x[2], x[3]));
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += std::exp(static_cast<double>(x[i] - m));
    for (int i = 0; i < 4; ++i) x[i] = static_cast<float>(std::exp(static_cast<double>(x[i] - m)) / sum);
  }
  if (cudaMemcpy(fuse_weights, fuse, sizeof fuse, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    return {2, "inkling2: the drafter's fuse weights cannot be read"};
  }

  void* folded = nullptr;
  void* folded_bias = nullptr;
  void* plane = nullptr;
  const auto drop_temporaries = [&] {
    if (folded) cudaFree(folded);
    if (folded_bias) cudaFree(folded_bias);
    if (plane) cudaFree(plane);
    folded = folded_bias = plane = nullptr;
    cudaGetLastError();
  };
  if (cudaMalloc(&folded, std::max<uint64_t>(static_cast<uint64_t>(V) * 272, 16)) != cudaSuccess ||
      cudaMalloc(&folded_bias, std::max<uint64_t>(static_cast<uint64_t>(V) * 4, 16)) != cudaSuccess ||
      cudaMalloc(&plane, ds_q8_bytes(1024 * W)) != cudaSuccess) {
    drop_temporaries();
    return drafter_error("out of device memory building DSpark screen folds");
  }
  uint64_t reclaimed = 0;
  try {
    dspark_split_rnn(static_cast<const uint16_t*>(markov_rnn), rnn_recurrent, rnn_hidden, rnn_context, stream);
    dspark_fold(head, V, markov_out, markov_out_bias, folded, static_cast<float*>(folded_bias), stream);
    dspark_screen_pack(head, kDsWidth, V, screen, stream);
    dspark_screen_pack(folded, kDsparkRank, V, fold_screen, stream);
    dspark_screen_order(static_cast<const float*>(folded_bias), V, screen_bias, stream);
    if (core::window_sync::host_sync(stream) != cudaSuccess) {
      drop_temporaries();
      return drafter_error("the drafter's folds failed");
    }
    for (DsparkLayer& L : layers) {
      void* ctx[2] = {L.k_ctx, L.v_ctx};
      void* scales[2] = {L.k_ctx_scales, L.v_ctx_scales};
      for (int c = 0; c < 2; ++c) {
        kernels::wgemm::wgemm_q8_planes(ctx[c], 1024, kDsWidth, plane, stream);
        if (cudaMemcpyAsync(ctx[c], plane, ds_q8_bytes(1024 * W), cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
          drop_temporaries();
          return drafter_error("the drafter's context planes failed");
        }
        const auto* row_scales = reinterpret_cast<const __half*>(static_cast<uint8_t*>(ctx[c]) + 1024 * W);
        prefill::q8::transpose_scales(row_scales, 1024, kDsWidth, static_cast<__half*>(scales[c]), stream);
      }
      for (int i = 0; i < 7; ++i) {
        const auto [r, k] = dspark_product_shape(i, ff);
        const uint64_t planes = static_cast<uint64_t>(r) * static_cast<uint64_t>(k) / 64 * 36;
        void* out = device_take(planes);
        if (out == nullptr) {
          drop_temporaries();
          return drafter_error("out of device memory compacting NVFP4 block products");
        }
        kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(L.products[i]), r, k, static_cast<uint8_t*>(out),
                                 L.product_scales + i, stream);
        if (core::window_sync::host_sync(stream) != cudaSuccess) {
          drop_temporaries();
          return drafter_error("rounding its products failed");
        }
        const uint64_t q8 = ds_q8_bytes(static_cast<uint64_t>(r) * static_cast<uint64_t>(k));
        release(L.products[i], q8);
        L.products[i] = out;
        reclaimed += q8 - planes;
      }
    }
  } catch (const std::exception& e) {
    drop_temporaries();
    return drafter_error(e.what());
  }
  if (core::window_sync::host_sync(stream) != cudaSuccess) {
    drop_temporaries();
    return drafter_error("the drafter's context planes failed");
  }
  drop_temporaries();
  if (reclaimed > 0)
    platform::log_info(kDsWeightsTag,
                       "drafter: compacted NVFP4 block products, reclaimed %.1f MiB VRAM (no persistent fold, single "
                       "Q8-plane k_ctx/v_ctx)",
                       static_cast<double>(reclaimed) / 1048576.0);
  release(markov_rnn, kDsRnnBytes);
  markov_rnn = nullptr;
  finished = true;
  return {};
}

void DsparkWeights::gemm_workspace(int64_t* partials, int64_t* counters) const {
  namespace wg = kernels::wgemm;
  *partials = 0;
  *counters = 0;
  const auto take = [&](std::initializer_list<int64_t> rows, int64_t k, int32_t mode) {
    drafter_gemm_workspace(wg::kNvfp4, rows, k, mode, partials, counters);
  };
  take({3072, 1024, 1024}, kDsWidth, wg::kStore);
  take({kDsWidth}, 3072, wg::kAdd);
  take({ff, ff}, kDsWidth, wg::kSwiglu);
  take({kDsWidth}, ff, wg::kAdd);
}

DsparkScratch* DsparkWeights::shared_scratch(int64_t positions, std::string& error) {
  const int64_t needed = std::max<int64_t>(sliding_window + 64, positions + 8);
  const auto partial_bytes = [](int64_t n) {
    return static_cast<uint64_t>(4 * kernels::gqa_window_attn_scratch(n, kDsBlockRows, 24, kDsHeadSize)) * 4;
  };
  DsparkScratch& s = scratch;
  if (s.built && s.covered >= needed) return &s;
  if (s.built) {
    void* p = device_take(partial_bytes(needed));
    if (p == nullptr) {
      error = "out of device memory for the shared drafter scratch";
      return nullptr;
    }
    cudaMemset(p, 0, partial_bytes(needed));
    s.attention_partials = static_cast<float*>(p);
    s.covered = needed;
    return &s;
  }
  const size_t before = device_allocations.size();
  const uint64_t bytes_before = device_bytes;
  bool ok = true;
  const auto take = [&](uint64_t bytes) -> void* {
    if (!ok) return nullptr;
    void* p = device_take(bytes);
    if (p == nullptr || cudaMemset(p, 0, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
      ok = false;
      return nullptr;
    }
    return p;
  };
  const uint64_t V32 = static_cast<uint64_t>(dspark_pad32(n_vocab));
  int64_t partials = 0, counters = 0;
  gemm_workspace(&partials, &counters);
  DsparkScratch n;
  n.context_rows = static_cast<float*>(take(221184));
  n.position_table = static_cast<int32_t*>(take(96));
  (void)take(16);  // the ring header of the batched commit
  n.key_rows = static_cast<float*>(take(32768));
  n.value_rows = static_cast<float*>(take(32768));
  n.q8_rows = take(kernels::native_q8_1_bytes(kDsWidth, 8));
  n.hidden = static_cast<float*>(take(73728));
  n.final_rows = static_cast<float*>(take(73728));
  n.query = static_cast<float*>(take(98304));
  n.prepared = static_cast<float*>(take(98304));
  n.attention = static_cast<float*>(take(98304));
  n.packed_3072 = take(static_cast<uint64_t>(kernels::wgemm::wgemm_pack_bytes(3072)));
  n.packed_width = take(static_cast<uint64_t>(kernels::wgemm::wgemm_pack_bytes(std::max(ff, kDsWidth))));
  n.partial_capacity = 4 * std::max<int64_t>(partials, 1);
  n.counter_capacity = 4 * std::max<int64_t>(counters, 1);
  n.gemm_partials = static_cast<float*>(take(static_cast<uint64_t>(n.partial_capacity) * 4));
  n.gemm_counters = static_cast<int32_t*>(take(static_cast<uint64_t>(n.counter_capacity) * 4));
  n.block_positions = static_cast<int32_t*>(take(96));
  n.screen_scores = static_cast<float*>(take(V32 * 28));
  n.final_q8 = take(kernels::native_q8_1_bytes(kDsWidth, 7));
  n.markov_hidden = static_cast<float*>(take(21504));
  n.markov_context = static_cast<float*>(take(3072));
  n.markov_q8 = take(kernels::native_q8_1_bytes(kDsparkRank, 7));
  n.head_q8 = take(kernels::native_q8_1_bytes(kDsWidth, 1));
  n.pick_scratch = take(dspark_pick_scratch_bytes(n_vocab));
  n.attention_partials = static_cast<float*>(take(partial_bytes(needed)));
  if (!ok) {
    while (device_allocations.size() > before) {
      cudaFree(device_allocations.back());
      device_allocations.pop_back();
    }
    device_bytes = bytes_before;
    cudaGetLastError();
    error = "out of device memory for the shared drafter scratch";
    return nullptr;
  }
  n.built = true;
  n.covered = needed;
  s = n;
  return &s;
}

uint64_t DrafterPlan::fixed_bytes() const {
  if (geometry.has_dflash2) return dflash2_fixed_bytes(geometry);
  if (!geometry.has_dspark) return 0;
  uint64_t total = 311328;
  for (bool windowed : geometry.dspark_window_pattern)
    if (windowed) total += static_cast<uint64_t>(geometry.dspark_sliding_window) * 4096 + 262144;
  return total;
}

uint64_t DrafterPlan::cache_bytes(int64_t positions, uint64_t granularity, bool int8_cache) const {
  if (geometry.has_dflash2) return dflash2_cache_bytes(geometry, positions, granularity);
  if (!geometry.has_dspark) return 0;
  const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(positions, 0)) + 8;
  const uint64_t per_array = int8_cache ? ds_round_up(n * 1024, granularity) + ds_round_up(n * 32, granularity)
                                        : ds_round_up(n * 2048, granularity);
  uint64_t total = 0;
  for (bool windowed : geometry.dspark_window_pattern)
    if (!windowed) total += 2 * per_array;
  return total;
}

}  // namespace trevik::models::inkling2
