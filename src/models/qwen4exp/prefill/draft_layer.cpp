// The draft layer over a prompt chunk's rows (its wide passes, else the drafter's prompt pass),
// and the block drafter's commits of a chunk's taps.
#include "models/qwen4exp/prefill/draft_layer.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "kernels/dense/rope.h"
#include "kernels/gdn/window_helpers.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/qsa/kv_append.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "platform/gpu/device_scope.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::qwen4exp {

namespace {

std::vector<int32_t> narrow_ids(const int64_t* ids, int64_t n) {
  std::vector<int32_t> out(static_cast<size_t>(std::max<int64_t>(n, 0)));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<int32_t>(ids[i]);
  return out;
}

constexpr float kDraftEps = 1e-6f;
constexpr int32_t kTypeQ8_0 = 8;

// The draft layer's tensors of a pass, looked up in the drafter; the embedding table its own or
// the model's native one.
struct DraftTensors {
  const NativeEmbedding* embedding = nullptr;
  const float *embed_norm = nullptr, *hidden_norm = nullptr, *hc_norm = nullptr, *k_norm = nullptr;
  const uint16_t *mix_down = nullptr, *mix_up = nullptr, *inject = nullptr;
  const void *fc_embedding = nullptr, *fc_hidden = nullptr, *k_proj = nullptr, *v_proj = nullptr;
  bool complete() const {
    return embedding && embed_norm && hidden_norm && hc_norm && k_norm && mix_down && mix_up && fc_embedding &&
           fc_hidden && k_proj && v_proj;
  }
};

DraftTensors draft_tensors(const MtpDrafter& mtp) {
  DraftTensors t;
  t.embedding = mtp.embedding ? mtp.embedding : native_embedding();
  t.embed_norm = mtp.lookup_f32("pre_fc_norm_embedding.weight");
  t.hidden_norm = mtp.lookup_f32("pre_fc_norm_hidden.weight");
  t.hc_norm = mtp.lookup_f32("attn_hyper_connection.hc_norm.weight");
  t.k_norm = mtp.lookup_f32("self_attn.k_norm.weight");
  t.mix_down = static_cast<const uint16_t*>(mtp.lookup_mix("attn_hyper_connection.input_mix_weight_down.weight"));
  t.mix_up = static_cast<const uint16_t*>(mtp.lookup_mix("attn_hyper_connection.input_mix_weight_up.weight"));
  t.inject = static_cast<const uint16_t*>(mtp.lookup_mix("attn_hyper_connection.block_inject_weight.weight"));
  t.fc_embedding = mtp.lookup_q8("fc_embedding.weight");
  t.fc_hidden = mtp.lookup_q8("fc_hidden.weight");
  t.k_proj = mtp.lookup_q8("self_attn.k_proj.weight");
  t.v_proj = mtp.lookup_q8("self_attn.v_proj.weight");
  return t;
}

// The buffers of a wide pass of G tokens, carved from the reader's layer scratch (free once the
// chunk's layers have run), each piece on a 256-byte boundary.
struct DraftPass {
  int32_t *bounds = nullptr, *ids = nullptr, *rope = nullptr, *row_index = nullptr;
  void* q8 = nullptr;
  float *embed = nullptr, *embed_fc = nullptr, *hidden = nullptr, *hidden_fc = nullptr, *streams = nullptr,
        *post = nullptr, *x = nullptr, *k = nullptr, *v = nullptr;
  kernels::GrWorkspace read;  // the one-token read's planes, reused token after token

  bool carve(uint8_t* base, uint64_t bytes, int64_t G, int64_t E, int64_t hc, int64_t KV, int64_t Hkv, int64_t R) {
    uint64_t at = 0;
    const auto take = [&](uint64_t n) -> void* {
      void* p = base + at;
      at += (n + 255) / 256 * 256;
      return p;
    };
    const uint64_t g = static_cast<uint64_t>(G);
    bounds = static_cast<int32_t*>(take(16));
    row_index = static_cast<int32_t*>(take(g * 16));
    q8 = take(prefill::mmq::q8_1_bytes(4 * g, E));
    ids = static_cast<int32_t*>(take(g * 4));
    rope = static_cast<int32_t*>(take(g * static_cast<uint64_t>(Hkv) * 4));
    const auto f32 = [&](int64_t width) { return static_cast<float*>(take(g * static_cast<uint64_t>(width) * 4)); };
    embed = f32(E);
    embed_fc = f32(E);
    hidden = f32(hc);
    hidden_fc = f32(hc);
    streams = f32(hc);
    post = f32(hc / E);
    x = f32(E);
    k = f32(KV);
    v = f32(KV);
    const kernels::GrGeometry geometry{E, hc / E, R};
    void* planes = take(kernels::gr_workspace_init(&geometry, nullptr, &read));
    kernels::gr_workspace_init(&geometry, planes, &read);
    return at <= bytes;
  }
};

}  // namespace

bool Prefill::draft_layer(MtpDrafter& mtp, const float* rows, const int64_t* ids, int64_t n, int64_t pos,
                          std::string& error) {
  PrefillState& s = *state_;
  core::DeviceScope scope(s.device >= 0 ? s.device : mtp.device);
  const auto started = std::chrono::steady_clock::now();
  QsaLayerState& store = mtp.ensure_store();
  if (n <= 0 || rows == nullptr || ids == nullptr || geometry_ == nullptr || s.residual == nullptr) return false;
  if ((store.mode != kKvWhole && store.mode != kKvRing) || store.is_k8v4) return false;
  if (mtp.device != s.device) return false;
  // The rows are the reader's streams of the model's width: the draft layer's own.
  if (mtp.g.hidden != geometry_->hidden || mtp.g.hc_count != geometry_->hc_count ||
      static_cast<int64_t>(mtp.row_floats()) != geometry_->hidden * geometry_->hc_count)
    return false;
  // A ring keeps the newest positions only: the rows its window no longer reaches are skipped.
  const int64_t window = mtp.ctx_limit >= 1 && mtp.prompt_end >= 1 ? mtp.prompt_end - mtp.ctx_limit - 64 : 0;
  const int64_t skip = std::max<int64_t>(window - pos, 0);
  if (skip >= n) return true;
  if (store.mode == kKvWhole && pos + n > store.cells) {
    error = "prefill: the draft layer's K/V: positions " + std::to_string(pos + skip) + " to " +
            std::to_string(pos + n - 1) + " are past its " + std::to_string(store.cells) + " cells";
    return false;
  }

  // The wide passes: tile products of q8_1 rows, as many tokens a pass (at least 64) as the
  // layer scratch holds, at most the ring's cells; where they cannot run, the drafter's pass.
  const int64_t E = mtp.g.hidden, hc = E * mtp.g.hc_count, R = mtp.g.hc_rank, Hkv = mtp.g.kv_heads,
                D = mtp.g.head_dim, KV = Hkv * D;
  const DraftTensors t = draft_tensors(mtp);
  int64_t G = 0;
  DraftPass b;
  if (t.complete() && !store.is_k8v5 && s.layer_scratch != nullptr && prefill::mmq::has_tile(kTypeQ8_0, E) &&
      prefill::mmq::has_tile(kTypeQ8_0, KV)) {
    const int64_t per_token =
        static_cast<int64_t>(prefill::mmq::q8_1_bytes(4, E)) + 16 + 16 * E + 8 * KV + 6 * R + 84 + 20 * hc;
    G = std::min<int64_t>(static_cast<int64_t>(s.layer_scratch_bytes) / per_token / 64 * 64, n - skip);
    if (store.mode == kKvRing) {
      const int64_t blocks = store.ring_blocks > 0 ? store.ring_blocks : store.blocks;
      G = std::min<int64_t>(G, std::max<int64_t>(4 * blocks - 4, 0) / 64 * 64);
    }
    if (G < 64 || !b.carve(s.layer_scratch, s.layer_scratch_bytes, G, E, hc, KV, Hkv, R)) G = 0;
  }

  // The rows come from the reader's stream, the drafter works on its own.
  if (s.main_stream != nullptr && cudaStreamSynchronize(s.main_stream) != cudaSuccess) {
    error = std::string("prefill: the draft layer's K/V: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  mtp.stream_dirty = false;
  {
    core::DeviceScope on_drafter(mtp.device);
    if (mtp.stream != nullptr && cudaStreamSynchronize(mtp.stream) != cudaSuccess) {
      (void)cudaGetLastError();
      error = "mtp: its stream failed";
      return false;
    }
  }
  if (G == 0) {
    const std::vector<int32_t> next = narrow_ids(ids + skip, n - skip);
    return mtp.prefill(rows + static_cast<uint64_t>(skip) * mtp.row_floats(), next.data(), n - skip, pos + skip,
                       error);
  }
  cudaStream_t stream = s.main_stream;
  const kernels::QsaShapes shape = qsa_shape_from_geometry(mtp.g);
  const kernels::GrGeometry read{E, mtp.g.hc_count, R};
  if (!s.mmq_context) s.mmq_context = prefill::mmq::make_context();
  prefill::mmq::iota(b.row_index, 4 * G, stream);
  // The records the passes upload, kept until the last pass has run: each token's id, the
  // rotary position of each of its key heads (the store's position base added) and each pass's
  // bounds (its m token rows, then its 4m stream rows).
  const int64_t count = n - skip;
  const int32_t base = mtp.live_store >= 0 && static_cast<size_t>(mtp.live_store) < mtp.store_offset.size()
                           ? mtp.store_offset[static_cast<size_t>(mtp.live_store)]
                           : 0;
  std::vector<int32_t> host_ids(static_cast<size_t>(count)), host_rope(static_cast<size_t>(count * Hkv)),
      host_bounds(static_cast<size_t>((count + G - 1) / G * 4));
  for (int64_t r = 0; r < count; ++r) {
    host_ids[static_cast<size_t>(r)] = static_cast<int32_t>(ids[skip + r]);
    for (int64_t h = 0; h < Hkv; ++h)
      host_rope[static_cast<size_t>(r * Hkv + h)] = static_cast<int32_t>(pos + skip + r) + base;
  }
  const NativeEmbedding& table = *t.embedding;
  // One Q8_0 product of `x_rows` f32 rows of width k into y (x_rows x m), through their q8_1
  // rows; `bounds` holds the rows' record.
  const auto product = [&](const void* w, int64_t m, int64_t k, const float* x, int64_t x_rows, float* y,
                           const int32_t* bounds) {
    prefill::mmq::quantize(x, nullptr, b.q8, kTypeQ8_0, k, k, x_rows, stream);
    prefill::mmq::MmqProduct p;
    p.x = w;
    p.type = kTypeQ8_0;
    p.rows = m;
    p.k = k;
    p.expert_stride = prefill::mmq::matrix_bytes(kTypeQ8_0, m, k);
    p.experts = 1;
    p.y = b.q8;
    p.bounds = bounds;
    p.ids_dst = b.row_index;
    p.columns = x_rows;
    p.max_columns = x_rows;
    p.dst = y;
    p.dst_stride = m;
    prefill::mmq::mul_mat_q(s.mmq_context, p, stream);
  };
  // A copy onto the stream; a failed one leaves the stream drained and the error said.
  const auto copy = [&](void* dst, const void* src, size_t bytes, const char* what) {
    if (cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDefault, stream) == cudaSuccess) return true;
    (void)cudaGetLastError();
    (void)cudaStreamSynchronize(stream);
    error = what;
    return false;
  };
  try {
    for (int64_t done = 0, pass = 0; done < count; done += G, ++pass) {
      const int64_t m = std::min(G, count - done);
      const int64_t p = pos + skip + done;
      int32_t* bounds = host_bounds.data() + pass * 4;
      bounds[0] = 0;
      bounds[1] = static_cast<int32_t>(m);
      bounds[2] = 0;
      bounds[3] = static_cast<int32_t>(4 * m);
      if (!copy(b.bounds, bounds, 16, "prefill: the draft bounds' upload failed") ||
          !copy(b.ids, host_ids.data() + done, static_cast<size_t>(m) * 4,
                "prefill: the draft tokens' upload failed") ||
          !copy(b.rope, host_rope.data() + done * Hkv, static_cast<size_t>(m * Hkv) * 4,
                "prefill: the draft tokens' upload failed"))
        return false;
      // The embeddings through their norm and fc_embedding.
      table.embed_rows(b.ids, m, b.embed, stream);
      prefill::rms_rows(b.embed, t.embed_norm, m, E, E, kDraftEps, stream);
      product(t.fc_embedding, E, E, b.embed, m, b.embed_fc, b.bounds);
      // Every stream row of the chunk's rows through its norm (over the model's width, the norm
      // weight's length) and fc_hidden.
      if (!copy(b.hidden, rows + static_cast<uint64_t>(skip + done) * static_cast<uint64_t>(hc),
                static_cast<size_t>(m * hc) * 4, "prefill: the draft layer's K/V: the rows could not be copied"))
        return false;
      prefill::rms_rows(b.hidden, t.hidden_norm, 4 * m, E, E, kDraftEps, stream);
      product(t.fc_hidden, E, E, b.hidden, 4 * m, b.hidden_fc, b.bounds + 2);
      kernels::add_streams_broadcast(b.hidden_fc, b.embed_fc, b.streams, E, static_cast<int>(mtp.g.hc_count),
                                     static_cast<int>(m), stream);
      // The drafter's attention read of each token's four streams into its input row, through
      // the read its mix matrices take (their FP8 or 8-bit forms, else BF16 products).
      for (int64_t r = 0; r < m; ++r)
        kernels::gr_read(b.streams + r * hc, t.hc_norm, t.mix_down, t.mix_up, t.inject, kDraftEps, &read, &b.read,
                         b.x + r * E, b.post + r * mtp.g.hc_count, stream);
      // Keys and values, the keys' norm and rotary, the rotation, appended at their positions.
      product(t.k_proj, KV, E, b.x, m, b.k, b.bounds);
      product(t.v_proj, KV, E, b.x, m, b.v, b.bounds);
      prefill::rms_rows(b.k, t.k_norm, m * Hkv, D, D, kDraftEps, stream);
      kernels::native_rope(b.k, b.k, static_cast<int>(m * Hkv), static_cast<int>(D), static_cast<int>(mtp.g.rope_dim),
                           kernels::rope_tab_global(), b.rope, stream);
      if (store.rotated) {
        kernels::fwht256(b.k, b.k, m * Hkv, stream);
        kernels::fwht256(b.v, b.v, m * Hkv, stream);
      }
      const kernels::KvHostPools& host = store.host_planes;
      if (store.is_q4) {
        kernels::kv_append_q4_batch(store.k_4bit, store.v_4bit, store.ring_table, p, m, b.k, b.v, shape, stream,
                                    host.k4 ? &host : nullptr, nullptr, store.is_nvfp4 != 0);
      } else {
        const bool own_host = store.is_int8 ? host.k8 != nullptr : host.k16 != nullptr;
        prefill::kv_append(b.k, b.v, m, p, store.ring_table, shape.kv_block, static_cast<uint16_t*>(store.k_half),
                           static_cast<uint16_t*>(store.v_half), static_cast<int8_t*>(store.k_int8),
                           static_cast<int8_t*>(store.v_int8), static_cast<uint16_t*>(store.k_int8_scales),
                           static_cast<uint16_t*>(store.v_int8_scales), stream, own_host ? &host : nullptr, nullptr);
      }
    }
  } catch (const std::exception& e) {
    (void)cudaStreamSynchronize(stream);
    error = std::string("prefill: the draft layer's K/V: ") + e.what();
    return false;
  }
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("prefill: the draft layer's K/V: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  mtp.mark_rows(pos + skip, pos + n);
  mtp.prefill_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  stats_.draft_rows_wide += n - skip;
  return true;
}

bool feed_draft_rows(Prefill& reader, MtpDrafter& mtp, const float* rows, const int64_t* next_ids, int64_t n,
                     int64_t pos, std::string& error) {
  error.clear();
  if (reader.draft_layer(mtp, rows, next_ids, n, pos, error)) return true;
  if (!error.empty()) return false;
  const std::vector<int32_t> next = narrow_ids(next_ids, n);
  return mtp.prefill_checked(rows, next.data(), n, pos, error);
}

Prefill::DrafterTaps prompt_lane_taps(const Dflash2Drafter& drafter) {
  Prefill::DrafterTaps taps;
  taps.hidden = drafter.lane_hidden(1);
  taps.stride = drafter.hidden_width();
  taps.row_limit = kDflash2LaneRows;
  taps.layers = drafter.target_layers();
  return taps;
}

bool commit_prompt_taps(const Prefill& reader, Dflash2Drafter& drafter, int64_t session, int64_t n, int64_t pos,
                        std::string& error) {
  error.clear();
  const int64_t kept = std::min(n, reader.drafter_rows());
  if (kept < 1) return true;
  return drafter.commit(1, session, 0, kept, pos + n - kept, nullptr, error);
}

}  // namespace trevik::models::qwen4exp
