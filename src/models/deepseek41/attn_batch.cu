// The batched attention of a prompt chunk, in pieces of up to 1024 rows (or the shorter piece
// it was made with): MMQ products for the
// KV, query and output projections, the window rows staged by position, the batched indexer in
// sub-batches that keep its score work within its scratch, and the fused tensor-core attention.
#include "models/deepseek41/attn_batch.h"
#include "models/deepseek41/attn_batch_capture.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "models/deepseek41/kernels/attn_dense.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/kernels/attn_mqa.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_scope.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::deepseek41 {

namespace mmq = prefill::mmq;

int32_t indexer_sub_batch_rows(int64_t visible) {
  const int64_t v = 167768064 / (9 * std::max<int64_t>(visible, 0) + 16521);
  return static_cast<int32_t>(std::clamp<int64_t>(v, 1, kAttnPieceRows));
}

std::vector<int32_t> head_group_table(int32_t r) {
  std::vector<int32_t> t(static_cast<size_t>(8 * r + 16), 0);
  size_t k = 0;
  for (int32_t g = 0; g < 8; ++g)
    for (int32_t j = 0; j < r; ++j) t[k++] = g + 8 * j;
  t[k++] = 0;
  t[k++] = r;
  for (int32_t g = 0; g <= 8; ++g) t[k++] = g * r;
  return t;
}

namespace {

std::atomic<std::vector<AttnBatchCapture>*> g_batch_capture{nullptr};

}  // namespace

void attn_batch_capture(std::vector<AttnBatchCapture>* store) {
  g_batch_capture.store(store, std::memory_order_release);
}

namespace {

constexpr float kScale = 0.044194173f;  // 1 / sqrt(512)
constexpr int32_t kQHeadRows = 64;
constexpr int32_t kPositionGroups = 5;

uint64_t q8_bytes_of_piece(int32_t r) {
  return std::max<uint64_t>({mmq::q8_1_bytes(r, kHidden), mmq::q8_1_bytes(r, kQueryLatent),
                             mmq::q8_1_bytes(8 * static_cast<uint64_t>(r), 4096), mmq::q8_1_bytes(r, 8192),
                             65536});
}

uint64_t stage_bytes(bool fp16) { return uint64_t{kAttnStageRows} * (fp16 ? 1024 : 528); }

const uint16_t* bf16(const DeviceTensor* t) { return t ? static_cast<const uint16_t*>(t->ptr) : nullptr; }
const float* f32(const DeviceTensor* t) { return t ? static_cast<const float*>(t->ptr) : nullptr; }

class Impl final : public AttnBatch {
 public:
  Impl(const DsModel& model, const AttnBatchSession& session, int32_t rows, int64_t context, int32_t piece_rows)
      : model_(model), s_(session), capacity_(rows), context_(context), piece_(std::min(rows, piece_rows)) {}

  ~Impl() override {
    core::DeviceScope scope(s_.device);
    if (event_) {
      if (in_flight_) cudaEventSynchronize(event_);
      cudaEventDestroy(event_);
    }
    for (int k = 0; k < 2; ++k)
      if (tables_[k].host) cudaFreeHost(tables_[k].host);
    if (host_pos_) cudaFreeHost(host_pos_);
    for (void* p : owned_) cudaFree(p);
  }

  bool set_up() {
    core::DeviceScope scope(s_.device);
    const uint64_t r = static_cast<uint64_t>(piece_), n = static_cast<uint64_t>(capacity_);
    const bool ok =
        get(q8_, q8_bytes_of_piece(piece_)) && get(kv_, r * kLatent * 4) && get(lat_, r * kQueryLatent * 4) &&
        get(q_, r * kQHeadsWidth * 4) && get(attn_, r * kQHeadsWidth * 4) && get(grouped_, r * 8192 * 4) &&
        get(identity_, 4096) && get(stage_, stage_bytes(s_.fp16)) && get(mqa_scratch_, 256) &&
        get(compress_scratch_, static_cast<uint64_t>(compress_batch_scratch_bytes(piece_))) &&
        get(indexer_scratch_, indexer_bytes()) && get(positions_, n * kPositionGroups * 4) &&
        get(sel_, n * kIndexTopK * 4) && get(sel_count_, n * 4) && get(cand_blocks_, n * kMaxCandBlocks * 4) &&
        get(cand_count_, n * 4) && get(tables_[0].device, (8 * r + 16) * 4) && get(tables_[1].device, (8 * r + 16) * 4) &&
        cudaMallocHost(reinterpret_cast<void**>(&host_pos_), n * kPositionGroups * 4) == cudaSuccess &&
        cudaMallocHost(reinterpret_cast<void**>(&tables_[0].host), (8 * r + 16) * 4) == cudaSuccess &&
        cudaMallocHost(reinterpret_cast<void**>(&tables_[1].host), (8 * r + 16) * 4) == cudaSuccess &&
        cudaEventCreateWithFlags(&event_, cudaEventDisableTiming) == cudaSuccess;
    if (!ok) {
      cudaGetLastError();
      return false;
    }
    std::vector<int32_t> ids(kAttnPieceRows);
    for (int32_t i = 0; i < kAttnPieceRows; ++i) ids[static_cast<size_t>(i)] = i;
    try {
      mmq_ = mmq::make_context();
    } catch (const std::exception&) {
      return false;
    }
    return cudaMemcpy(identity_, ids.data(), 4096, cudaMemcpyHostToDevice) == cudaSuccess &&
           cudaMemset(sel_, 0xff, n * kIndexTopK * 4) == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess;
  }

  bool attend_rows(int32_t L, int64_t start, int32_t rows, const float* x, float* out, cudaStream_t stream,
                   std::string& error) override {
    if (!fits(L, start, rows, error)) return false;
    if ((L == 0 || start != staged_start_ || rows != staged_rows_) && !stage(start, rows, stream, error)) return false;
    const auto t = [&](const char* suffix) { return layer_tensor(model_, L, suffix); };
    const DeviceTensor* kv_w = t("attn_kv.weight");
    const DeviceTensor* q_a = t("attn_q_a.weight");
    const DeviceTensor* q_a_norm = t("attn_q_a_norm.weight");
    const DeviceTensor* q_b = t("attn_q_b.weight");
    if (!kv_w || !q_a || !q_a_norm || !q_b) return lacks(L, "attention", error);
    const DeviceTensor* o_a = t("attn_output_a.weight");
    const DeviceTensor* o_b = t("attn_output_b.weight");
    for (const DeviceTensor* w : {kv_w, q_a, q_b, o_a, o_b})
      if (w && !mmq::covers(static_cast<int32_t>(w->type))) {
        error = "deepseek41: the prompt MMQ path does not cover the attention format of layer " + std::to_string(L);
        return false;
      }
    const size_t li = static_cast<size_t>(L);
    const int32_t ratio = (*s_.ratios)[li];
    const RopeTable& table = ratio != 0 ? s_.scaled_table : s_.plain_table;
    const float eps = model_.pack.rms_eps;
    try {
      for (int32_t o = 0; o < rows; o += piece_) {
        const int32_t r = std::min(piece_, rows - o);
        const int32_t* table_dev = group_table(r, stream, error);
        if (!table_dev) return false;
        const float* xo = x + static_cast<int64_t>(o) * kHidden;
        // The query path: the KV latent, the normalised query latent and the turned query heads.
        quantize(xo, nullptr, kv_w->type, kHidden, r, stream);
        product(kv_w, kLatent, kHidden, r, table_dev, kv_, stream);
        if (q_a->type != kv_w->type) quantize(xo, nullptr, q_a->type, kHidden, r, stream);
        product(q_a, kQueryLatent, kHidden, r, table_dev, lat_, stream);
        attn_dense_rms_norm_rows(lat_, f32(q_a_norm), kQueryLatent, eps, r, stream);
        quantize(lat_, nullptr, q_b->type, kQueryLatent, r, stream);
        product(q_b, kQHeadsWidth, kQueryLatent, r, table_dev, q_, stream);
        rope_rows(q_, r * kQHeadRows, kLatent, kQHeadRows, groups_[0] + o, table, false, stream);
        if (!attend_piece(L, start, o, r, xo, table_dev, stream, error)) return false;
        if (!project_out(L, o, r, table_dev, out, stream, error)) return false;
        if (!capture(L, start + o, r, ratio, xo, out + static_cast<int64_t>(o) * kHidden, stream, error))
          return false;
      }
    } catch (const std::exception& e) {
      error = std::string("deepseek41: ") + e.what();
      return false;
    }
    return true;
  }

  // A test's capture of the piece at f (when a store is set).
  bool capture(int32_t L, int64_t f, int32_t r, int32_t ratio, const float* x, const float* out,
               cudaStream_t stream, std::string& error) {
    std::vector<AttnBatchCapture>* store = g_batch_capture.load(std::memory_order_acquire);
    if (store == nullptr) return true;
    AttnBatchCapture c;
    c.layer = L;
    c.start = f;
    c.rows = r;
    const auto take = [&](auto& to, const void* from, size_t count) {
      to.resize(count);
      return cudaMemcpy(to.data(), from, count * sizeof(to[0]), cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    const size_t n = static_cast<size_t>(r);
    const int64_t o = f - staged_start_;
    if (cudaStreamSynchronize(stream) != cudaSuccess || !take(c.x, x, n * kHidden) ||
        !take(c.out, out, n * kHidden) || !take(c.latent, lat_, n * kQueryLatent) ||
        !take(c.q, q_, n * kQHeadsWidth) || !take(c.attn, attn_, n * kQHeadsWidth) ||
        !take(c.grouped, grouped_, n * 8192) || !take(c.stage, stage_, stage_bytes(s_.fp16)) ||
        (ratio != 0 && !take(c.sel, sel_ + o * kIndexTopK, n * kIndexTopK)) ||
        (ratio != 0 && !take(c.cmp, (*s_.caches)[static_cast<size_t>(compressor_group(L))],
                             static_cast<size_t>((f + r) / ratio) * (s_.fp16 ? sizeof(RowF16) : sizeof(RowFp4))))) {
      error = "deepseek41: the batched attention's capture failed";
      return false;
    }
    store->push_back(std::move(c));
    return true;
  }

  bool compress_rows(int32_t L, int64_t start, int32_t rows, const float* x, cudaStream_t stream,
                     std::string& error) override {
    if (!fits(L, start, rows, error)) return false;
    if (!owns_cache(L)) {
      error = "deepseek41: layer " + std::to_string(L) + " owns no compressed cache on this card";
      return false;
    }
    if ((start != staged_start_ || rows != staged_rows_) && !stage(start, rows, stream, error)) return false;
    try {
      for (int32_t o = 0; o < rows; o += piece_)
        if (!compress_piece(L, o, std::min(piece_, rows - o), x + static_cast<int64_t>(o) * kHidden, stream, error))
          return false;
    } catch (const std::exception& e) {
      error = std::string("deepseek41: ") + e.what();
      return false;
    }
    return true;
  }

  int32_t piece_rows() const override { return piece_; }

 private:
  struct GroupTable {
    int32_t* device = nullptr;
    int32_t* host = nullptr;
    int32_t built = -1;
  };

  template <class T>
  bool get(T*& ptr, uint64_t bytes) {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess) return false;
    owned_.push_back(p);
    ptr = static_cast<T*>(p);
    return cudaMemset(p, 0, bytes) == cudaSuccess;
  }

  // The indexer's scratch: a sub-batch never needs more than the capacity's rows at the whole
  // context, so a small capacity keeps a smaller scratch.
  uint64_t indexer_bytes() const {
    const uint64_t need = static_cast<uint64_t>(capacity_) * (9 * static_cast<uint64_t>(context_) + 16521);
    return std::min<uint64_t>(need, static_cast<uint64_t>(kAttnIndexerScratch));
  }

  bool owns_cache(int32_t L) const {
    return L >= s_.first_layer && L < s_.end_layer && (*s_.caches)[static_cast<size_t>(L)] != nullptr;
  }

  bool fits(int32_t L, int64_t start, int32_t rows, std::string& error) const {
    if (start < 0 || rows < 1 || start + rows > context_ || rows > capacity_) {
      error = "deepseek41: the chunk exceeds the compressed cache capacity";
      return false;
    }
    if (L < s_.first_layer || L >= s_.end_layer) {
      error = "deepseek41: layer " + std::to_string(L) + " lacks attention tensors";
      return false;
    }
    return true;
  }

  static bool lacks(int32_t L, const char* what, std::string& error) {
    error = "deepseek41: layer " + std::to_string(L) + " lacks " + what + " tensors";
    return false;
  }

  // The five position groups of the chunk into the pinned copy and up to the device.
  bool stage(int64_t start, int32_t rows, cudaStream_t stream, std::string& error) {
    if (in_flight_ && cudaEventSynchronize(event_) != cudaSuccess) {
      error = "deepseek41: the batched attention's position copy failed";
      return false;
    }
    in_flight_ = false;
    for (int32_t j = 0; j < rows; ++j) {
      const int64_t p = start + j;
      const int64_t w0 = std::max<int64_t>(p - 127, 0);
      host_pos_[j] = static_cast<int32_t>(p);
      host_pos_[rows + j] = static_cast<int32_t>(w0);
      host_pos_[2 * rows + j] = static_cast<int32_t>(p - w0 + 1);
      host_pos_[3 * rows + j] = static_cast<int32_t>(p + 1);
      host_pos_[4 * rows + j] = static_cast<int32_t>((p + 1) / 2);
    }
    for (int g = 0; g < kPositionGroups; ++g) groups_[g] = positions_ + static_cast<int64_t>(g) * rows;
    if (cudaMemcpyAsync(positions_, host_pos_, static_cast<size_t>(rows) * kPositionGroups * 4, cudaMemcpyHostToDevice,
                        stream) != cudaSuccess ||
        cudaEventRecord(event_, stream) != cudaSuccess) {
      cudaGetLastError();
      error = "deepseek41: the batched attention's position copy failed";
      staged_start_ = -1;
      return false;
    }
    in_flight_ = true;
    staged_start_ = start;
    staged_rows_ = rows;
    return true;
  }

  // The head-group table of a piece of r rows on the device (rebuilt when the table of its kind
  // was built for another count).
  const int32_t* group_table(int32_t r, cudaStream_t stream, std::string& error) {
    GroupTable& g = tables_[r == piece_ ? 0 : 1];
    if (g.built != r) {
      // The pinned table may still be on its way to the device for an earlier piece.
      if (g.built >= 0 && cudaStreamSynchronize(stream) != cudaSuccess) {
        error = "deepseek41: the batched attention's stream failed";
        return nullptr;
      }
      const std::vector<int32_t> t = head_group_table(r);
      std::copy(t.begin(), t.end(), g.host);
      if (cudaMemcpyAsync(g.device, g.host, t.size() * 4, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
        cudaGetLastError();
        error = "deepseek41: the batched attention's head-group table copy failed";
        g.built = -1;
        return nullptr;
      }
      g.built = r;
    }
    return g.device;
  }

  void prepare(int32_t type, int64_t rows) {
    for (const auto& p : prepared_)
      if (p.first == type && p.second == rows) return;
    mmq::prepare_type(type, rows);
    prepared_.emplace_back(type, rows);
  }

  void quantize(const float* x, const int32_t* ids, uint32_t type, int64_t k, int64_t rows, cudaStream_t stream) {
    mmq::quantize(x, ids, q8_, static_cast<int32_t>(type), k, k, rows, stream);
  }

  // dst (r rows of m) = w (m x k) times the quantized rows: one group over the identity table.
  void product(const DeviceTensor* w, int64_t m, int64_t k, int32_t r, const int32_t* table, float* dst,
               cudaStream_t stream) {
    prepare(static_cast<int32_t>(w->type), m);
    mmq::MmqProduct p;
    p.x = w->ptr;
    p.type = static_cast<int32_t>(w->type);
    p.rows = m;
    p.k = k;
    p.expert_stride = mmq::matrix_bytes(p.type, m, k);
    p.experts = 1;
    p.y = q8_;
    p.bounds = table + 8 * r;
    p.ids_dst = identity_;
    p.columns = r;
    p.max_columns = r;
    p.dst = dst;
    p.dst_stride = m;
    mmq::mul_mat_q(mmq_, p, stream);
  }

  bool compress_piece(int32_t L, int32_t o, int32_t r, const float* x, cudaStream_t stream, std::string& error) {
    const auto t = [&](const char* suffix) { return layer_tensor(model_, L, suffix); };
    const size_t li = static_cast<size_t>(L);
    const int32_t ratio = (*s_.ratios)[li];
    const DeviceTensor* c_kv = t("attn_compressor_kv.weight");
    const DeviceTensor* c_norm = t("attn_compressor_norm.weight");
    const DeviceTensor* c_gate = t("attn_compressor_gate.weight");
    if (!c_kv || !c_norm || (ratio == 2 && !c_gate)) return lacks(L, "compressor", error);
    const uint16_t* w_idx_k = bf16(t("indexer.attn_k.weight"));
    const float* idx_k_norm = f32(t("indexer.k_norm.weight"));
    const bool keyed = w_idx_k != nullptr && idx_k_norm != nullptr;
    CompressLayer c;
    c.ratio = ratio;
    c.eps = model_.pack.rms_eps;
    c.n_in = kHidden;
    c.w_kv = bf16(c_kv);
    c.w_gate = ratio == 2 ? bf16(c_gate) : nullptr;
    c.norm = f32(c_norm);
    c.w_idx_k = keyed ? w_idx_k : nullptr;
    c.idx_k_norm = keyed ? idx_k_norm : nullptr;
    c.rope = s_.scaled_freqs;
    c.state_a = static_cast<float*>((*s_.state_a)[li]);
    c.state_b = static_cast<float*>((*s_.state_b)[li]);
    c.fp16 = s_.fp16 ? 1u : 0u;
    c.cache = (*s_.caches)[li];
    c.index_keys = keyed ? (*s_.keys)[li] : nullptr;
    c.compress_batch(x, groups_[0] + o, r, compress_scratch_, stream);
    return true;
  }

  bool attend_piece(int32_t L, int64_t start, int32_t o, int32_t r, const float* x, const int32_t* table,
                    cudaStream_t stream, std::string& error) {
    (void)table;
    const auto t = [&](const char* suffix) { return layer_tensor(model_, L, suffix); };
    const DeviceTensor* kv_norm = t("attn_kv_a_norm.weight");
    const DeviceTensor* sinks = t("attn_sinks.weight");
    if (!kv_norm || !sinks) return lacks(L, "attention", error);
    const size_t li = static_cast<size_t>(L);
    const int32_t ratio = (*s_.ratios)[li];
    const uint32_t fmt = s_.fp16 ? 1u : 0u;
    const int64_t f = start + o;
    void* ring = (*s_.rings)[li];
    // The window rows before the piece, then the piece's own rows (the last 136 also to the ring).
    const int64_t first = std::max<int64_t>(f - 127, 0);
    window_stage_copy(ring, stage_, kAttnStageRows, static_cast<int>(first), static_cast<int>(f - first), fmt, stream);
    kv_window_stage(kv_, f32(kv_norm), groups_[0] + o, r, model_.pack.rms_eps,
                    ratio != 0 ? s_.scaled_freqs : s_.plain_freqs, stage_, kAttnStageRows, ring,
                    std::max(0, r - kRingRows), fmt, stream);
    int32_t group = -1;
    if (ratio != 0) {
      group = compressor_group(L);
      if (group == L && !compress_piece(L, o, r, x, stream, error)) return false;
      if (is_indexer_layer(L, *s_.ratios)) {
        const DeviceTensor* w_q = t("indexer.attn_q_b.weight");
        const DeviceTensor* w_proj = t("indexer.proj.weight");
        if (!w_q || !w_proj) return lacks(L, "indexer", error);
        const int32_t v = indexer_sub_batch_rows((f + r) / ratio);
        for (int32_t w = 0; w < r; w += v) {
          const int32_t m = std::min(v, r - w);
          IndexerLayer ix;
          ix.level = indexer_level(L);
          ix.ratio = ratio;
          ix.n_in = kHidden;
          ix.rows = static_cast<int32_t>(std::max<int64_t>((f + w + m) / ratio, 1));
          ix.block = 8;
          ix.max_blocks = kMaxCandBlocks;
          ix.w_q = bf16(w_q);
          ix.w_proj = bf16(w_proj);
          ix.rope = s_.scaled_freqs;
          ix.fp16 = s_.fp16 ? 1 : 0;
          ix.keys = (*s_.keys)[static_cast<size_t>(group)];
          const int64_t row = o + w;
          ix.cand_blocks = cand_blocks_ + row * kMaxCandBlocks;
          ix.cand_count = cand_count_ + row;
          ix.sel = sel_ + row * kIndexTopK;
          ix.sel_count = sel_count_ + row;
          ix.indexer_select_batch(lat_ + static_cast<int64_t>(w) * kQueryLatent, x + static_cast<int64_t>(w) * kHidden,
                                  groups_[0] + row, m, indexer_scratch_, stream);
        }
      }
    }
    MqaArgs a;
    a.n_tokens = r;
    a.q = q_;
    a.win_rows = stage_;
    a.win_type = s_.fp16 ? kRowF16 : kRowFp8;
    a.win_capacity = kAttnStageRows;
    a.win_start = groups_[1] + o;
    a.win_len = groups_[2] + o;
    if (ratio != 0) {
      a.cmp_rows = (*s_.caches)[static_cast<size_t>(group)];
      a.cmp_type = s_.fp16 ? kRowF16 : kRowFp4;
      a.sel = sel_ + static_cast<int64_t>(o) * kIndexTopK;
      a.n_sel = kIndexTopK;
      a.cmp_valid = (ratio == 1 ? groups_[3] : groups_[4]) + o;
    }
    a.sinks = f32(sinks);
    a.scale = kScale;
    a.pos = groups_[0] + o;
    a.rope = ratio != 0 ? s_.scaled_table : s_.plain_table;
    a.out = attn_;
    a.mqa_tc_fused(stream);
    return true;
  }

  bool project_out(int32_t L, int32_t o, int32_t r, const int32_t* table, float* out, cudaStream_t stream,
                   std::string& error) {
    const DeviceTensor* o_a = layer_tensor(model_, L, "attn_output_a.weight");
    const DeviceTensor* o_b = layer_tensor(model_, L, "attn_output_b.weight");
    if (!o_a || !o_b) return lacks(L, "attention", error);
    // The attention rows as 8r rows of 4096, group by group; group g goes through its own 1024
    // rows of the first matrix into values 1024 g.. of the token's 8192-value row.
    const int32_t type = static_cast<int32_t>(o_a->type);
    quantize(attn_, table, o_a->type, 4096, 8 * static_cast<int64_t>(r), stream);
    prepare(type, 1024);
    mmq::MmqProduct p;
    p.x = o_a->ptr;
    p.type = type;
    p.rows = 1024;
    p.k = 4096;
    p.expert_stride = mmq::matrix_bytes(type, 1024, 4096);
    p.experts = 8;
    p.y = q8_;
    p.bounds = table + 8 * r + 2;
    p.ids_dst = table;
    p.columns = 8 * static_cast<int64_t>(r);
    p.max_columns = r;
    p.dst = grouped_;
    p.dst_stride = 1024;
    mmq::mul_mat_q(mmq_, p, stream);
    quantize(grouped_, nullptr, o_b->type, 8192, r, stream);
    product(o_b, kHidden, 8192, r, table, out + static_cast<int64_t>(o) * kHidden, stream);
    return true;
  }

  const DsModel& model_;
  AttnBatchSession s_;
  int32_t capacity_ = 0;
  int64_t context_ = 0;
  int32_t piece_ = 0;
  int64_t staged_start_ = -1;
  int32_t staged_rows_ = 0;
  GroupTable tables_[2];
  void* q8_ = nullptr;
  float* kv_ = nullptr;
  float* lat_ = nullptr;
  float* q_ = nullptr;
  float* attn_ = nullptr;
  float* grouped_ = nullptr;
  int32_t* identity_ = nullptr;
  void* stage_ = nullptr;
  void* mqa_scratch_ = nullptr;
  void* compress_scratch_ = nullptr;
  void* indexer_scratch_ = nullptr;
  int32_t* positions_ = nullptr;
  int32_t* sel_ = nullptr;
  int32_t* sel_count_ = nullptr;
  int32_t* cand_blocks_ = nullptr;
  int32_t* cand_count_ = nullptr;
  int32_t* host_pos_ = nullptr;
  const int32_t* groups_[kPositionGroups] = {};
  cudaEvent_t event_ = nullptr;
  bool in_flight_ = false;
  std::vector<void*> owned_;
  std::vector<std::pair<int32_t, int64_t>> prepared_;
  mmq::ContextHolder mmq_;
};

}  // namespace

std::unique_ptr<AttnBatch> make_attn_batch(const DsModel& model, const AttnBatchSession& session, int32_t rows,
                                           int64_t context, std::string& error, int32_t piece_rows) {
  if (piece_rows < 1 || piece_rows > kAttnPieceRows) {
    error = "deepseek41: a batched attention piece of " + std::to_string(piece_rows) + " rows";
    return nullptr;
  }
  if (rows < 1 || context < 1 || !session.ratios || !session.rings || !session.caches || !session.keys ||
      !session.state_a || !session.state_b) {
    error = "deepseek41: a batched attention of " + std::to_string(rows) + " rows";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(model, session, rows, context, piece_rows);
  if (!impl->set_up()) {
    error = "out of device memory for the batched attention";
    return nullptr;
  }
  return impl;
}

int64_t attn_batch_fixed_bytes(bool fp16) {
  const int64_t r = kAttnPieceRows;
  return static_cast<int64_t>(q8_bytes_of_piece(kAttnPieceRows)) + r * kLatent * 4 + r * kQueryLatent * 4 +
         2 * r * kQHeadsWidth * 4 + r * 8192 * 4 + 4096 + static_cast<int64_t>(stage_bytes(fp16)) + 256 +
         compress_batch_scratch_bytes(r) + kAttnIndexerScratch + 2 * 32832;
}

}  // namespace trevik::models::deepseek41
