// The attention of a decode window on one layer: the KV projection and window rows on one side
// stream, the compression and the indexer on another, the query path, the sparse attention over
// the window and the selected compressed rows, and the grouped output projection on the caller's
// stream.
#include <algorithm>
#include <exception>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/kernels/attn_mqa.h"
#include "models/deepseek41/kernels/attn_out.h"
#include "models/deepseek41/kernels/ops.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr int32_t kScratchRows = 64;
constexpr float kAttnScale = 0.044194173f;  // 1 / sqrt(512)

bool alloc(CardScratch& s, void*& ptr, uint64_t bytes) {
  if (cudaMalloc(&ptr, bytes) != cudaSuccess) {
    cudaGetLastError();
    ptr = nullptr;
    return false;
  }
  s.owned.push_back(ptr);
  return cudaMemset(ptr, 0, bytes) == cudaSuccess;
}

template <class T>
bool alloc_as(CardScratch& s, T*& ptr, uint64_t bytes) {
  void* p = nullptr;
  const bool ok = alloc(s, p, bytes);
  ptr = static_cast<T*>(p);
  return ok;
}

const uint16_t* bf16(const DeviceTensor* t) { return t ? static_cast<const uint16_t*>(t->ptr) : nullptr; }
const float* f32(const DeviceTensor* t) { return t ? static_cast<const float*>(t->ptr) : nullptr; }

}  // namespace

CardScratch::~CardScratch() {
  core::DeviceScope scope(device);
  for (void* p : owned) cudaFree(p);
  for (void* p : experts.pinned) cudaFreeHost(p);
}

std::shared_ptr<CardScratch> CardScratch::create(int32_t device, int64_t shared_width) {
  auto s = std::make_shared<CardScratch>();
  s->device = device;
  s->shared_width = shared_width;
  const uint64_t sh_rows = static_cast<uint64_t>(shared_width) * kScratchRows * 4;
  core::DeviceScope scope(device);
  const uint64_t q8 = std::max<uint64_t>({kernels::native_q8_1_bytes(kHidden, kScratchRows),
                                          static_cast<uint64_t>(attn_out_q8_bytes(kScratchRows)), 65536});
  const uint64_t lat_q8 = std::max<uint64_t>(static_cast<uint64_t>(q_latent_q8_bytes(kScratchRows)), 65536);
  const uint64_t mqa = static_cast<uint64_t>(mqa_scratch_floats(kWindowRows, kMqaMaxSel)) * 4 + 256;
  const bool ok = alloc(*s, s->q8, q8) && alloc(*s, s->lat_q8, lat_q8) &&
                  alloc(*s, s->fixed, static_cast<uint64_t>(ds41_fixed_scratch_bytes())) &&
                  alloc_as(*s, s->kv, kScratchRows * kLatent * 4) &&
                  alloc_as(*s, s->lat, kScratchRows * kQueryLatent * 4) &&
                  alloc_as(*s, s->q, uint64_t{kScratchRows} * kQHeadsWidth * 4) &&
                  alloc_as(*s, s->attn, uint64_t{kScratchRows} * kQHeadsWidth * 4) &&
                  alloc_as(*s, s->out_tmp, static_cast<uint64_t>(attn_out_tmp_floats(kScratchRows)) * 4) &&
                  alloc_as(*s, s->mqa, mqa) && alloc_as(*s, s->sel, kScratchRows * kIndexTopK * 4) &&
                  alloc_as(*s, s->sel_count, 256) && alloc_as(*s, s->cand_blocks, kWindowRows * kMaxCandBlocks * 4) &&
                  alloc_as(*s, s->cand_count, 32) && alloc_as(*s, s->words, 256) &&
                  alloc_as(*s, s->sh_gate, sh_rows) && alloc_as(*s, s->sh_up, sh_rows) &&
                  alloc_as(*s, s->sh_act, sh_rows) &&
                  alloc(*s, s->sh_x_q8, kernels::native_q8_1_bytes(kHidden, kScratchRows)) &&
                  alloc(*s, s->sh_act_q8, kernels::native_q8_1_bytes(static_cast<int32_t>(shared_width), kScratchRows)) &&
                  cudaMemset(s->sel, 0xff, kScratchRows * kIndexTopK * 4) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    return nullptr;
  }
  return s;
}

IndexerWorkspace::~IndexerWorkspace() {
  core::DeviceScope scope(device);
  cudaFree(ptr);
}

int32_t* KernelOps::upload_words(const int32_t* words, int32_t count, cudaStream_t stream) {
  if (!scratch_ || count < 1 || count > 64) return nullptr;
  put_words(words, scratch_->words, count, stream);
  return scratch_->words;
}

bool KernelOps::attend_token(int32_t layer, int64_t position, const float* x, float* out, cudaStream_t stream,
                             std::string& error) {
  if (staged_pos_ != position || staged_rows_ != 1) {
    error = "deepseek41: attention called for a position that was not staged";
    return false;
  }
  return attend(layer, 1, x, out, stream, error);
}

bool KernelOps::attend_window(int32_t layer, int32_t rows, const float* x, float* out, cudaStream_t stream,
                              std::string& error) {
  if (staged_pos_ < 0 || rows < 1 || rows > staged_rows_) {
    error = "deepseek41: window attention called for a window that was not staged";
    return false;
  }
  return attend(layer, rows, x, out, stream, error);
}

bool KernelOps::attend_chunk(int32_t layer, int64_t start, int32_t rows, const float* x, float* out,
                             cudaStream_t stream, std::string& error) {
  if (rows < 1 || start < 0 || layer < 0 || static_cast<size_t>(layer) >= ratios_.size()) {
    error = "deepseek41: chunk attention of " + std::to_string(rows) + " rows at " + std::to_string(start);
    return false;
  }
  if (start + rows > backed_) {
    error = "deepseek41: chunk attention past the backed positions";
    return false;
  }
  if (pending_rows_ > 0) commit_window(start, stream);
  if (attn_batch_) {
    core::DeviceScope scope(device_);
    if (!attn_batch_->attend_rows(layer, start, rows, x, out, stream, error)) return false;
    staged_pos_ = -1;
    rows_end_ = std::max(rows_end_, start + rows);
    folded_ = std::max(folded_, start + rows);
    return true;
  }
  const int32_t ratio = ratios_[static_cast<size_t>(layer)];
  for (int32_t done = 0; done < rows; done += kWindowRows) {
    const int32_t T = std::min(kWindowRows, rows - done);
    // The piece's record goes up inside a kernel's arguments: the host record is free again at
    // once, so the next piece may fill it while this one is still queued.
    PositionRecord record;
    stage_positions(record, ratio, start + done, T);
    put_words(reinterpret_cast<const int*>(&record), reinterpret_cast<int*>(device_records_ + layer),
              static_cast<int>(sizeof(PositionRecord) / sizeof(int32_t)), stream);
    const int64_t off = static_cast<int64_t>(done) * kHidden;
    if (!attend(layer, T, x + off, out + off, stream, error)) return false;
    // A piece of two or more rows left its compression staged: fold it in before the next one.
    if (T > 1) commit_layer(layer, T, stream);
  }
  // The records now describe this layer's last piece: a decode window stages its own.
  staged_pos_ = -1;
  rows_end_ = std::max(rows_end_, start + rows);
  folded_ = std::max(folded_, start + rows);
  return true;
}

bool KernelOps::open_attn_batch(int32_t rows, std::string& error, int32_t piece_rows) {
  core::DeviceScope scope(device_);
  attn_batch_.reset();
  attn_views_.ratios = &ratios_;
  attn_views_.rings = &rings_;
  attn_views_.caches = &caches_;
  attn_views_.keys = &keys_;
  attn_views_.state_a = &state_a_;
  attn_views_.state_b = &state_b_;
  attn_views_.plain_freqs = plain_freqs_;
  attn_views_.scaled_freqs = scaled_freqs_;
  attn_views_.plain_table = plain_table_;
  attn_views_.scaled_table = scaled_table_;
  attn_views_.fp16 = fp16_;
  attn_views_.device = device_;
  attn_views_.first_layer = first_layer_;
  attn_views_.end_layer = end_layer_;
  attn_batch_ = make_attn_batch(model_, attn_views_, rows, context_, error, piece_rows);
  return attn_batch_ != nullptr;
}

void KernelOps::close_attn_batch() {
  core::DeviceScope scope(device_);
  attn_batch_.reset();
}

bool KernelOps::compress_chunk(int32_t layer, int64_t start, int32_t rows, const float* x, cudaStream_t stream,
                               std::string& error) {
  if (!attn_batch_) {
    error = "deepseek41: the batched attention runs only inside a prompt read";
    return false;
  }
  if (!ensure_positions(start + rows, error)) return false;
  if (pending_rows_ > 0) commit_window(start, stream);
  core::DeviceScope scope(device_);
  if (!attn_batch_->compress_rows(layer, start, rows, x, stream, error)) return false;
  staged_pos_ = -1;
  folded_ = std::max(folded_, start + rows);
  return true;
}

bool KernelOps::attend(int32_t L, int32_t n, const float* x, float* out, cudaStream_t stream, std::string& error) {
  KernelOps* self = this;
  const int32_t first = 0;
  return attend_rows(L, 1, &self, &first, &n, n, device_records_[L].pos, x, out, stream, error);
}

bool KernelOps::attend_batch(int32_t L, int32_t sessions, KernelOps* const* ops, const int32_t* first_row,
                             const int32_t* rows, int32_t total, const int32_t* positions, const float* x,
                             float* out, cudaStream_t stream, std::string& error) {
  if (sessions < 1 || sessions > 64 || total < 1 || total > 64) {
    error = "deepseek41: a batch window of " + std::to_string(total) + " rows";
    return false;
  }
  for (int32_t k = 0; k < sessions; ++k)
    if (ops[k] == nullptr || ops[k]->staged_pos_ < 0 || rows[k] < 1 || rows[k] > kWindowRows ||
        rows[k] > ops[k]->staged_rows_ || first_row[k] < 0 || first_row[k] + rows[k] > total) {
      error = "deepseek41: window attention called for a window that was not staged";
      return false;
    }
  return attend_rows(L, sessions, ops, first_row, rows, total, positions, x, out, stream, error);
}

bool KernelOps::attend_rows(int32_t L, int32_t sessions, KernelOps* const* ops, const int32_t* first_row,
                            const int32_t* rows, int32_t n, const int32_t* positions, const float* x, float* out,
                            cudaStream_t stream, std::string& error) {
  const auto t = [&](const char* suffix) { return layer_tensor(model_, L, suffix); };
  const DeviceTensor* kv_w = t("attn_kv.weight");
  const DeviceTensor* kv_norm = t("attn_kv_a_norm.weight");
  const DeviceTensor* q_a = t("attn_q_a.weight");
  const DeviceTensor* q_a_norm = t("attn_q_a_norm.weight");
  const DeviceTensor* q_b = t("attn_q_b.weight");
  const DeviceTensor* o_a = t("attn_output_a.weight");
  const DeviceTensor* o_b = t("attn_output_b.weight");
  const DeviceTensor* sinks = t("attn_sinks.weight");
  if (!owns_layer(L) || !kv_w || !kv_norm || !q_a || !q_a_norm || !q_b || !o_a || !o_b || !sinks) {
    error = "deepseek41: layer " + std::to_string(L) + " lacks attention tensors";
    return false;
  }
  if (!scratch_) {
    error = "out of device memory for the attention state";
    return false;
  }
  CardScratch& s = *scratch_;
  const size_t li = static_cast<size_t>(L);
  const int32_t ratio = ratios_[li];
  const float eps = model_.pack.rms_eps;
  const RopeTable& table = ratio != 0 ? scaled_table_ : plain_table_;
  const int32_t group = ratio != 0 ? compressor_group(L) : -1;
  const bool compresses = ratio != 0 && group == L;
  const bool indexes = is_indexer_layer(L, ratios_);
  const uint32_t fmt = fp16_ ? 1u : 0u;
  const auto branch = [&](bool ok) {
    if (ok) return true;
    const cudaError_t e = cudaGetLastError();
    error = std::string("deepseek41: attention branch: ") + cudaGetErrorString(e);
    return false;
  };
  const auto fork = [&](int32_t side, int32_t event) {
    return cudaEventRecord(events_[event], stream) == cudaSuccess &&
           cudaStreamWaitEvent(streams_[side], events_[event], 0) == cudaSuccess;
  };
  const auto join = [&](int32_t side, int32_t event) {
    return cudaEventRecord(events_[event], streams_[side]) == cudaSuccess &&
           cudaStreamWaitEvent(stream, events_[event], 0) == cudaSuccess;
  };
  auto* x_q8 = static_cast<kernels::Q81Block*>(s.q8);
  auto* lat_q8 = static_cast<kernels::Q81Block*>(s.lat_q8);
  const auto rec = [&](int32_t k) { return ops[k]->device_records_ + L; };
  try {
    // The KV projection of every row, then each session's window rows.
    kernels::native_quantize_q8_1(x, x_q8, kHidden, n, stream);
    if (!branch(fork(0, 0))) return false;
    kernels::native_mmvq(static_cast<int32_t>(kv_w->type), kv_w->ptr, x_q8, s.kv, kHidden, kLatent, n, streams_[0]);
    for (int32_t k = 0; k < sessions; ++k) {
      const KernelOps& o = *ops[k];
      kv_window(s.kv + static_cast<int64_t>(first_row[k]) * kLatent, f32(kv_norm), rec(k)->pos, rows[k], eps,
                ratio != 0 ? o.scaled_freqs_ : o.plain_freqs_, nullptr, o.rings_[li], fmt, streams_[0]);
    }

    if (compresses || indexes)
      if (!branch(fork(1, 1))) return false;
    if (compresses) {
      const DeviceTensor* c_kv = t("attn_compressor_kv.weight");
      const DeviceTensor* c_norm = t("attn_compressor_norm.weight");
      const DeviceTensor* c_gate = t("attn_compressor_gate.weight");
      if (!c_kv || !c_norm || (ratio == 2 && !c_gate)) {
        error = "deepseek41: layer " + std::to_string(L) + " lacks compressor tensors";
        return false;
      }
      const uint16_t* w_idx_k = bf16(t("indexer.attn_k.weight"));
      const float* idx_k_norm = f32(t("indexer.k_norm.weight"));
      const bool keyed = w_idx_k != nullptr && idx_k_norm != nullptr;
      for (int32_t k = 0; k < sessions; ++k) {
        const KernelOps& o = *ops[k];
        CompressLayer c;
        c.ratio = ratio;
        c.eps = eps;
        c.n_in = kHidden;
        c.w_kv = bf16(c_kv);
        c.w_gate = ratio == 2 ? bf16(c_gate) : nullptr;
        c.norm = f32(c_norm);
        c.w_idx_k = keyed ? w_idx_k : nullptr;
        c.idx_k_norm = keyed ? idx_k_norm : nullptr;
        c.rope = o.scaled_freqs_;
        c.state_a = static_cast<float*>(o.state_a_[li]);
        c.state_b = static_cast<float*>(o.state_b_[li]);
        c.fp16 = fmt;
        c.cache = o.caches_[li];
        c.index_keys = keyed ? o.keys_[li] : nullptr;
        const float* xk = x + static_cast<int64_t>(first_row[k]) * kHidden;
        if (rows[k] == 1) c.compress(xk, rec(k)->pos, 1, s.fixed, streams_[1]);
        else c.compress_window(xk, rec(k)->pos, rows[k], o.stage_[li], streams_[1]);
      }
    }
    IndexerLayer ix;
    const auto fill_indexer = [&](int32_t k) {
      ix.keys = ops[k]->keys_[static_cast<size_t>(group)];
      ix.sel = s.sel + static_cast<int64_t>(first_row[k]) * kIndexTopK;
      ix.sel_count = s.sel_count + first_row[k];
    };
    if (indexes) {
      const DeviceTensor* w_q = t("indexer.attn_q_b.weight");
      const DeviceTensor* w_proj = t("indexer.proj.weight");
      if (!w_q || !w_proj) {
        error = "deepseek41: layer " + std::to_string(L) + " lacks indexer tensors";
        return false;
      }
      if (!iws_) {
        error = "out of device memory for the attention state";
        return false;
      }
      ix.level = indexer_level(L);
      ix.ratio = ratio;
      ix.n_in = kHidden;
      ix.rows = static_cast<int32_t>(context_ / ratio + 1);
      ix.w_q = bf16(w_q);
      ix.w_proj = bf16(w_proj);
      ix.rope = scaled_freqs_;
      ix.fp16 = fp16_ ? 1 : 0;
      ix.cand_blocks = s.cand_blocks;
      ix.cand_count = s.cand_count;
      fill_indexer(0);
      ix.indexer_weights(x + static_cast<int64_t>(first_row[0]) * kHidden, rows[0], iws_->ptr, streams_[1]);
    }

    // The query latent of every row; each session's ranking; the query heads.
    QueryPath qp;
    qp.q_a = q_a->ptr;
    qp.q_a_type = q_a->type;
    qp.q_a_norm = f32(q_a_norm);
    qp.q_b = q_b->ptr;
    qp.q_b_type = q_b->type;
    qp.eps = eps;
    q_latent(x_q8, qp, n, s.lat, lat_q8, stream);
    if (indexes) {
      if (!branch(fork(1, 2))) return false;
      for (int32_t k = 0; k < sessions; ++k) {
        if (k > 0) {
          fill_indexer(k);
          ix.indexer_weights(x + static_cast<int64_t>(first_row[k]) * kHidden, rows[k], iws_->ptr, streams_[1]);
        }
        ix.indexer_rank(s.lat + static_cast<int64_t>(first_row[k]) * kQueryLatent, rec(k)->pos, rows[k], iws_->ptr,
                        streams_[1]);
      }
    }
    qp.q_heads(n, positions, table, lat_q8, s.q, stream);
    if (!branch(join(0, 4))) return false;
    if ((compresses || indexes) && !branch(join(1, 5))) return false;

    // Each session's attention over its own window and compressed rows, then the output.
    for (int32_t k = 0; k < sessions; ++k) {
      const KernelOps& o = *ops[k];
      const int64_t f = first_row[k];
      MqaArgs a;
      a.n_tokens = rows[k];
      a.q = s.q + f * kQHeadsWidth;
      a.win_rows = o.rings_[li];
      a.win_type = fp16_ ? kRowF16 : kRowFp8;
      a.win_capacity = kRingRows;
      a.win_start = rec(k)->window_start;
      a.win_len = rec(k)->window_len;
      if (ratio != 0) {
        a.cmp_rows = o.caches_[static_cast<size_t>(group)];
        a.cmp_type = fp16_ ? kRowF16 : kRowFp4;
        a.sel = s.sel + f * kIndexTopK;
        a.n_sel = kIndexTopK;
        a.cmp_valid = rec(k)->visible;
      }
      a.sinks = f32(sinks);
      a.scale = kAttnScale;
      a.pos = rec(k)->pos;
      a.rope = table;
      a.out = s.attn + f * kQHeadsWidth;
      a.sparse_mqa(s.mqa, stream);
    }
    AttnOutWeights w;
    w.wo_a = o_a->ptr;
    w.wo_a_type = o_a->type;
    w.wo_b = o_b->ptr;
    w.wo_b_type = o_b->type;
    attn_out(s.attn, w, n, x_q8, s.out_tmp, out, stream);
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
