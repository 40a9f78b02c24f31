// The DFly2 runner and tap.

#include "models/hy4flash/dfly_runner.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "kernels/dense/dense_ops.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/native/q80_screen.h"
#include "models/hy4flash/dfly_weights.h"
#include "models/hy4flash/kernels/dfly_kernels.h"
#include "models/hy4flash/kernels/mla.h"
#include "models/hy4flash/kernels/ops.h"

namespace trevik::models::hy4flash {
namespace {

constexpr int32_t kQ8_0 = 8;
constexpr int32_t kQ4_0 = 2;
constexpr int kCell = 576;

// Switches to a card for a scope and back to the previous device.
struct OnCard {
  explicit OnCard(int card) {
    cudaGetDevice(&previous);
    if (card >= 0 && card != previous) cudaSetDevice(card);
  }
  ~OnCard() { cudaSetDevice(previous); }
  int previous = 0;
};

size_t q8_bytes(int n_in, int cols) { return kernels::native_q8_1_bytes(n_in, cols) / 4 * 4 + 4; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// ---- tap ----

DflyTap::~DflyTap() {
  OnCard on(card);
  if (rows != nullptr) cudaFree(rows);
  if (selections != nullptr) cudaFree(selections);
}

void DflyTap::put(int slot, const float* row, cudaStream_t stream) {
  if (slot < 0 || slot >= kSlots) return;
  cudaMemcpyAsync(rows + static_cast<int64_t>(slot) * width, row, static_cast<size_t>(width) * 4,
                  cudaMemcpyDeviceToDevice, stream);
  row_marks |= 1u << slot;
}

void DflyTap::capture(int layer, int slot, const int32_t* entries, int length, cudaStream_t stream) {
  if (slot < 0 || slot >= kSlots || length > capacity) return;
  for (int32_t i = 0; i < layer_count; ++i) {
    if (index_layers[static_cast<size_t>(i)] != layer) continue;
    lengths[static_cast<size_t>(slot)][static_cast<size_t>(i)] = length;
    if (length > 0)
      cudaMemcpyAsync(const_cast<int32_t*>(selection(i, slot)), entries, static_cast<size_t>(length) * 4,
                      cudaMemcpyDeviceToDevice, stream);
    slot_marks[static_cast<size_t>(slot)] |= 1u << i;
  }
}

void DflyTap::reset_to(int64_t position) {
  base = position;
  row_marks = 0;
  slot_marks.fill(0);
}

void DflyTap::clear() { reset_to(-1); }

std::unique_ptr<DflyTap> make_tap(const DflyWeights& weights, int32_t capacity, std::string& error) {
  auto tap = std::make_unique<DflyTap>();
  cudaGetDevice(&tap->card);
  tap->width = weights.config.width;
  tap->layer_count = weights.config.layers;
  tap->capacity = capacity;
  tap->index_layers = weights.target_index_layers;
  const size_t row_bytes = static_cast<size_t>(DflyTap::kSlots) * static_cast<size_t>(tap->width) * 4;
  const size_t sel_bytes = std::max<size_t>(
      16, static_cast<size_t>(tap->layer_count) * DflyTap::kSlots * static_cast<size_t>(std::max(capacity, 1)) * 4);
  if (tap->layer_count > 8 || cudaMalloc(reinterpret_cast<void**>(&tap->rows), row_bytes) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&tap->selections), sel_bytes) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory for the drafter's tap";
    return nullptr;
  }
  return tap;
}

// ---- runner ----

DflyRunner::~DflyRunner() {
  OnCard on(card);
  for (void* p : device_buffers) cudaFree(p);
  for (void* p : host_buffers) cudaFreeHost(p);
  embed = nullptr;
}

void* DflyRunner::device(size_t bytes) {
  void* p = nullptr;
  if (failed_allocation) return nullptr;
  if (cudaMalloc(&p, std::max<size_t>(bytes, 16)) != cudaSuccess) {
    cudaGetLastError();
    failed_allocation = true;
    return nullptr;
  }
  device_buffers.push_back(p);
  return p;
}

void* DflyRunner::pinned(size_t bytes) {
  void* p = nullptr;
  if (failed_allocation) return nullptr;
  if (cudaMallocHost(&p, std::max<size_t>(bytes, 16)) != cudaSuccess) {
    cudaGetLastError();
    failed_allocation = true;
    return nullptr;
  }
  host_buffers.push_back(p);
  return p;
}

bool DflyRunner::allocate(std::string& error) {
  const size_t R = kRows, W = static_cast<size_t>(config.width), Q = static_cast<size_t>(config.q_rank),
               H = static_cast<size_t>(config.heads), F = static_cast<size_t>(config.ffn_width),
               C = static_cast<size_t>(config.correction_width);
  auto rows_of = [&](size_t n) { return static_cast<float*>(device(n * 4)); };
  h = rows_of(R * W);
  mid = rows_of(R * W);
  x = rows_of(R * W);
  attn_out = rows_of(R * W);
  attn_normed = rows_of(R * W);
  ffn_out = rows_of(R * W);
  z = rows_of(R * W);
  qa = rows_of(R * Q);
  qa_normed = rows_of(R * Q);
  q = rows_of(R * H * 256);
  kv = rows_of(R * kCell);
  q_latent = rows_of(R * H * 512);
  q_attn = rows_of(R * H * kCell);
  o_latent = rows_of(R * H * 512);
  v = rows_of(R * H * 256);
  attn_gate = rows_of(R * H * 256);
  mlp_gate = rows_of(R * F);
  mlp_up = rows_of(R * F);
  mlp_act = rows_of(R * F);
  const size_t cells = static_cast<size_t>(capacity) + kRows;
  draft_kv = static_cast<uint16_t*>(device(cells * kCell * 2 + 4));
  if (fp8_kv) kv_fp8 = static_cast<uint8_t*>(device(static_cast<size_t>(kRows) * RowFp8::bytes));
  spans = static_cast<int32_t*>(device(8 * 16 * 4));
  rope_rows = static_cast<int32_t*>(device(cells * 3 * 4));
  const size_t partial_bytes =
      std::max<size_t>(mla_scratch_bytes(static_cast<int>(H), static_cast<int>(cells), kRows), 16) / 4 * 4 + 4;
  partials = device(partial_bytes);
  if (partials != nullptr) cudaMemset(partials, 0, partial_bytes);
  concat = rows_of(2 * W);
  fused = rows_of(W);
  anchor_emb = rows_of(W);
  token_emb = rows_of(W);
  corr_gate = rows_of(C);
  corr_up = rows_of(C);
  corr_act = rows_of(C);
  corr_down = rows_of(W);
  corrected = rows_of(W);
  confidence = rows_of(1);
  const int64_t head_rows = config.head_rows;
  // The screen's group scratch: 40 bytes a group of 32 head rows.
  const size_t screen = static_cast<size_t>((head_rows + 31) / 32) * 40;
  screen_scratch = device(screen / 4 * 4 + 4);
  const int m = static_cast<int>(std::max({2 * W, Q, H * 256, F, C}));
  q8_a = device(q8_bytes(m, kRows));
  q8_b = device(q8_bytes(m, kRows));
  token_id = static_cast<int32_t*>(device(4));

  staging = static_cast<float*>(pinned(R * W * 4));
  token_row = static_cast<float*>(pinned(W * 4));
  confidence_host = static_cast<float*>(pinned(4));
  token_host = static_cast<int32_t*>(pinned(4));
  draft_spans_host = static_cast<int32_t*>(pinned(8 * 16 * 4));
  rope_rows_host = static_cast<int32_t*>(pinned(kRows * 3 * 4));
  if (failed_allocation) {
    error = "out of memory for the drafter's scratch";
    return false;
  }
  mask_row.assign(W, 0.0f);
  return true;
}

std::unique_ptr<DflyRunner> DflyRunner::create(const DflyWeights& weights, int32_t card, Embed embed,
                                               int32_t capacity, bool fp8_kv, std::string& error) {
  int device = 0;
  cudaGetDevice(&device);
  OnCard on(card < 0 ? device : card);
  std::unique_ptr<DflyRunner> r(new DflyRunner());
  r->weights = &weights;
  r->card = card < 0 ? device : card;
  r->config = weights.config;
  r->kv_layers = weights.target_kv_layers;
  r->index_layers = weights.target_index_layers;
  r->embed = std::move(embed);
  r->capacity = capacity;
  r->fp8_kv = fp8_kv;
  if (r->config.layers > 8 || !r->allocate(error)) {
    error = "out of memory for the drafter's scratch";
    return nullptr;  // the destructor frees what was allocated
  }
  return r;
}

bool DflyRunner::draft_block(int32_t anchor, int64_t pos, int count, const DflyTap& tap, int slot,
                             const std::vector<const void*>& kv_caches, cudaStream_t stream, std::string& error,
                             int64_t rope_position) {
  if (count < 1 || count > 5 || slot < 0) {
    error = "dfly: a block of " + std::to_string(count) + " drafts";
    return false;
  }
  OnCard on(card);
  try {
    if (pending) cudaStreamSynchronize(stream);
    const size_t W = static_cast<size_t>(config.width);
    if (!mask_ready) {
      if (!embed || !embed(config.mask_token, mask_row.data())) {
        error = "no embedding row for the drafter's mask token";
        return false;
      }
      if (cudaMemcpy(&confidence_bias, weights->confidence_bias, 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
        error = "dfly: CUDA: " + std::string(cudaGetErrorString(cudaGetLastError()));
        return false;
      }
      mask_ready = true;
    }
    if (!embed(anchor, staging)) {
      error = "dfly: the anchor token has no embedding row";
      return false;
    }
    for (int j = 1; j <= count; ++j) std::memcpy(staging + j * W, mask_row.data(), W * 4);
    if (!block_layers(pos, count, tap, slot, kv_caches, rope_position, stream, error)) return false;
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) {
      error = "dfly: CUDA: " + std::string(cudaGetErrorString(e));
      return false;
    }
  } catch (const std::exception& ex) {
    error = "dfly: " + std::string(ex.what());
    return false;
  }
  pending_count = count;
  pending_anchor = anchor;
  pending = true;
  return true;
}

bool DflyRunner::block_layers(int64_t pos, int count, const DflyTap& tap, int slot,
                              const std::vector<const void*>& kv_caches, int64_t rope_position, cudaStream_t st,
                              std::string& error) {
  const int n = count + 1;
  const int W = config.width, Q = config.q_rank, H = config.heads, F = config.ffn_width;
  const float eps = config.rms_eps;
  const size_t Wb = static_cast<size_t>(W) * 4;
  if (static_cast<int>(kv_caches.size()) < config.layers) {
    error = "dfly: " + std::to_string(kv_caches.size()) + " cache layers for " + std::to_string(config.layers);
    return false;
  }

  // Spans first: a refused selection launches nothing.
  std::vector<int> offs(static_cast<size_t>(config.layers));
  for (int i = 0; i < config.layers; ++i) {
    int64_t off = tap.lengths[static_cast<size_t>(slot)][static_cast<size_t>(i)];
    if (off < 0) off = pos;
    if (off < 0 || off + n > 4096 || off > capacity) {
      error = "dfly: " + std::to_string(off) + " selected rows";
      return false;
    }
    offs[static_cast<size_t>(i)] = static_cast<int>(off);
    for (int j = 0; j < kRows; ++j) {
      draft_spans_host[i * 16 + j] = 0;
      draft_spans_host[i * 16 + 8 + j] = j < n ? static_cast<int32_t>(off) + j + 1 : 1;
    }
    draft_spans_host[i * 16 + 6] = draft_spans_host[i * 16 + 7] = 0;
    draft_spans_host[i * 16 + 14] = draft_spans_host[i * 16 + 15] = 0;
  }

  cudaMemcpyAsync(anchor_emb, staging, Wb, cudaMemcpyHostToDevice, st);
  cudaMemcpyAsync(h + W, staging + W, Wb * static_cast<size_t>(count), cudaMemcpyHostToDevice, st);

  // Fusion of the anchor row with the target's hidden row before it.
  auto* qa8 = static_cast<kernels::Q81Block*>(q8_a);
  auto* qb8 = static_cast<kernels::Q81Block*>(q8_b);
  kernels::rms_norm_rows(anchor_emb, static_cast<const float*>(weights->enorm), concat, 1, W, eps, st);
  kernels::rms_norm_rows(tap.row(slot), static_cast<const float*>(weights->hnorm), concat + W, 1, W, eps, st);
  kernels::native_quantize_q8_1(concat, qa8, 2 * W, 1, st);
  kernels::native_mmvq(kQ8_0, weights->eh_proj, qa8, fused, 2 * W, W, 1, st);
  dfly_gate_add(anchor_emb, fused, static_cast<const float*>(weights->fusion_gate), W, h, st);

  cudaMemcpyAsync(spans, draft_spans_host, static_cast<size_t>(config.layers) * 64, cudaMemcpyHostToDevice, st);
  const int64_t p0 = rope_position < 0 ? pos : rope_position;

  MlaArgs args{};
  args.heads = H;
  args.nope_dims = 192;
  args.rope_dims = 64;
  args.latent_dims = 512;
  args.rope_theta = config.rope_theta;
  args.scale = 0.0625f;
  args.norm_eps = eps;
  args.pos_table = nullptr;
  args.sections_h = args.sections_w = 0;

  for (int i = 0; i < config.layers; ++i) {
    const DflyLayerWeights& L = weights->layer_weights[static_cast<size_t>(i)];
    const int off = offs[static_cast<size_t>(i)];
    const int length = tap.lengths[static_cast<size_t>(slot)][static_cast<size_t>(i)];
    const int32_t* index = length < 0 ? nullptr : tap.selection(i, slot);
    if (off > 0) {
      if (fp8_kv)
        dfly_gather_fp8(static_cast<const uint8_t*>(kv_caches[static_cast<size_t>(i)]), index, off, draft_kv, st);
      else
        dfly_gather(static_cast<const uint16_t*>(kv_caches[static_cast<size_t>(i)]), index, off, kCell, draft_kv,
                    st);
    }
    kernels::rms_norm_rows(h, static_cast<const float*>(L.input_norm), x, n, W, eps, st);
    kernels::native_quantize_q8_1(x, qb8, W, n, st);
    if (W == 3072) {
      const Q8xMatrix mats[2] = {{L.q_a, q8_b, qa, Q}, {L.kv_a, q8_b, kv, kCell}};
      q8x_mmvq(mats, 2, W, n, st);
    } else {
      kernels::native_mmvq(kQ8_0, L.q_a, qb8, qa, W, Q, n, st);
      kernels::native_mmvq(kQ8_0, L.kv_a, qb8, kv, W, kCell, n, st);
    }
    kernels::rms_norm_rows(qa, static_cast<const float*>(L.q_a_norm), qa_normed, n, Q, eps, st);
    kernels::native_quantize_q8_1(qa_normed, qa8, Q, n, st);
    kernels::native_mmvq(kQ8_0, L.q_b, qa8, q, Q, H * 256, n, st);
    dfly_absorb_k(static_cast<const uint16_t*>(L.kv_b), q, H * 256, 256, n, H, q_latent, st);

    // The block's own cells go to rows off .. off + n - 1 of draft_kv, rotated at p0 .. p0 + n - 1:
    // a rotary table maps the row to its position.
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < 3; ++k) rope_rows_host[j * 3 + k] = static_cast<int32_t>(p0 + j);
    cudaMemcpyAsync(rope_rows + static_cast<int64_t>(off) * 3, rope_rows_host, static_cast<size_t>(n) * 12,
                    cudaMemcpyHostToDevice, st);
    MlaArgs prep = args;
    prep.pos_table = rope_rows;
    if (fp8_kv) {
      // Rows 0..n-1 of kv_fp8 take cells off.. of the table: shift the table by off.
      prep.pos_table = rope_rows + static_cast<int64_t>(off) * 3;
      mla_prepare<RowFp8>(q, q_latent, kv, static_cast<const float*>(L.kv_a_norm), prep, 0, n, 0, q_attn, kv_fp8,
                          st);
      dfly_gather_fp8(kv_fp8, nullptr, n, draft_kv + static_cast<int64_t>(off) * kCell, st);
    } else {
      mla_prepare<RowF16>(q, q_latent, kv, static_cast<const float*>(L.kv_a_norm), prep, off, n, 0, q_attn,
                          draft_kv, st);
    }
    const RowSpans rs{spans + i * 16, spans + i * 16 + 8, nullptr, 0, nullptr};
    mla_attend<RowF16>(q_attn, draft_kv, rs, n, static_cast<const float*>(L.sink), args, 0, capacity + kRows,
                       partials, o_latent, st);
    dfly_expand_v(static_cast<const uint16_t*>(L.kv_b), o_latent, n, H, v, st);
    kernels::native_mmvq(kQ4_0, L.linear_gate, qb8, attn_gate, W, H * 256, n, st);
    mul_sigmoid(attn_gate, v, n * H * 256, st);
    kernels::native_quantize_q8_1(v, qa8, H * 256, n, st);
    kernels::native_mmvq(kQ4_0, L.o_proj, qa8, attn_out, H * 256, W, n, st);
    kernels::rms_norm_rows(attn_out, static_cast<const float*>(L.post_proj_norm), attn_normed, n, W, eps, st);
    add(h, attn_normed, mid, n * W, st);
    kernels::rms_norm_rows(mid, static_cast<const float*>(L.post_attn_norm), x, n, W, eps, st);
    kernels::native_quantize_q8_1(x, qb8, W, n, st);
    kernels::native_mmvq(kQ4_0, L.gate, qb8, mlp_gate, W, F, n, st);
    kernels::native_mmvq(kQ4_0, L.up, qb8, mlp_up, W, F, n, st);
    kernels::swiglu_scaled(mlp_gate, mlp_up, nullptr, nullptr, mlp_act, n, F, F, st);
    kernels::native_quantize_q8_1(mlp_act, qa8, F, n, st);
    kernels::native_mmvq(kQ4_0, L.down, qa8, ffn_out, F, W, n, st);
    add(mid, ffn_out, h, n * W, st);
  }
  kernels::rms_norm_rows(h, static_cast<const float*>(weights->final_norm), z, n, W, eps, st);
  return true;
}

bool DflyRunner::finish(int32_t* tokens, float* scores, int& count, cudaStream_t stream, std::string& error,
                        const Notify& notify, const Accept& accept) {
  count = 0;
  if (!pending) {
    error = "dfly: no block was begun";
    return false;
  }
  pending = false;
  OnCard on(card);
  int32_t prev = pending_anchor;
  for (int i = 0; i < pending_count; ++i) {
    bool go_on = true;
    std::string step_error;
    if (!position_step(i, prev, tokens, scores, go_on, stream, step_error, notify, accept)) {
      error = step_error.empty() ? "dfly: the heads failed" : step_error;
      return false;
    }
    if (!go_on) break;
    count = i + 1;
    prev = tokens[i];
  }
  return true;
}

bool DflyRunner::position_step(int i, int32_t prev, int32_t* tokens, float* scores, bool& go_on, cudaStream_t st,
                               std::string& error, const Notify& notify, const Accept& accept) {
  const int W = config.width, C = config.correction_width;
  const float eps = config.rms_eps;
  auto sync = [&]() {
    const cudaError_t e = cudaStreamSynchronize(st);
    const cudaError_t last = cudaGetLastError();
    if (e != cudaSuccess || last != cudaSuccess) {
      error = "dfly: CUDA: " + std::string(cudaGetErrorString(e != cudaSuccess ? e : last));
      return false;
    }
    return true;
  };
  try {
    if (!embed || !embed(prev, token_row)) {
      error = "dfly: a draft token has no embedding row";
      return false;
    }
    cudaMemcpyAsync(token_emb, token_row, static_cast<size_t>(W) * 4, cudaMemcpyHostToDevice, st);
    auto* qa8 = static_cast<kernels::Q81Block*>(q8_a);
    auto* qb8 = static_cast<kernels::Q81Block*>(q8_b);
    const float* row = z + static_cast<int64_t>(i + 1) * W;
    kernels::rms_norm_rows(row, static_cast<const float*>(weights->correction_hidden_norm), concat, 1, W, eps, st);
    kernels::rms_norm_rows(token_emb, static_cast<const float*>(weights->correction_embed_norm), concat + W, 1, W,
                           eps, st);
    kernels::native_quantize_q8_1(concat, qb8, 2 * W, 1, st);
    if (W == 3072) {
      const Q8xMatrix mats[2] = {{weights->correction_gate, q8_b, corr_gate, C},
                                 {weights->correction_up, q8_b, corr_up, C}};
      q8x_mmvq(mats, 2, 2 * W, 1, st);
    } else {
      kernels::native_mmvq(kQ8_0, weights->correction_gate, qb8, corr_gate, 2 * W, C, 1, st);
      kernels::native_mmvq(kQ8_0, weights->correction_up, qb8, corr_up, 2 * W, C, 1, st);
    }
    kernels::swiglu_scaled(corr_gate, corr_up, nullptr, nullptr, corr_act, 1, C, C, st);
    kernels::native_quantize_q8_1(corr_act, qa8, C, 1, st);
    kernels::native_mmvq(kQ8_0, weights->correction_down, qa8, corr_down, C, W, 1, st);
    add(row, corr_down, corrected, W, st);
    f32_gemm_rows(corrected, static_cast<const float*>(weights->confidence_weight), 1, W, 1.0f, 1, confidence, st);
    cudaMemcpyAsync(confidence_host, confidence, 4, cudaMemcpyDeviceToHost, st);
    if (accept) {
      if (!sync()) return false;
      scores[i] = sigmoid(*confidence_host + confidence_bias);
      if (!accept(scores, i)) {
        if (notify && i > 0) notify(i, prev);
        go_on = false;
        return true;
      }
    }
    kernels::native_quantize_q8_1(corrected, qa8, W, 1, st);
    kernels::q80_screen_top1(weights->head_screen, weights->lm_head, q8_a, W, config.head_rows, screen_scratch,
                             token_id, st);
    cudaMemcpyAsync(token_host, token_id, 4, cudaMemcpyDeviceToHost, st);
    if (notify && i > 0) notify(i, prev);
    if (!sync()) return false;
    tokens[i] = *token_host;
    scores[i] = sigmoid(*confidence_host + confidence_bias);
  } catch (const std::exception& ex) {
    error = "dfly: " + std::string(ex.what());
    return false;
  }
  return true;
}

}  // namespace trevik::models::hy4flash
