// The weight products of the hy4flash layer blocks: native matrix-vector kernels for up to 8
// token rows and for every batch window, MMQ tile products in passes of the bound set's pass
// rows from 9 rows on, the per-head products of the latent attention, the Q8_0 products that
// share one input, the host span blocks of the attention and the upload of host int tables.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

#include "kernels/mmvq/native_mmvq.h"
#include "kernels/signal_kernels.h"
#include "models/hy4flash/kernels/mla.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {

namespace {

namespace mmq = prefill::mmq;
using kernels::Q81Block;

constexpr int64_t kStageInts = 4194304;

mmq::MmqProduct one_expert(const Hy4Tensor& w, const void* act, const int32_t* bounds, const int32_t* ids,
                           float* out, int64_t k, int64_t rows, int64_t columns) {
  mmq::MmqProduct p;
  p.x = w.data;
  p.type = w.type;
  p.rows = rows;
  p.k = k;
  p.expert_stride = mmq::matrix_bytes(w.type, rows, k);
  p.experts = 1;
  p.y = act;
  p.bounds = bounds;
  p.ids_dst = ids;
  p.columns = columns;
  p.max_columns = columns;
  p.dst = out;
  p.dst_stride = rows;
  return p;
}

}  // namespace

// Prepares the MMQ kernels of (card part, type, rows) once for the session.
static void prepare_once(Session& s, int32_t type, int64_t rows) {
  const int64_t key = (static_cast<int64_t>(s.cur_part) * 100 + type) * 65536 + rows;
  if (s.mmq_prepared.insert(key).second) mmq::prepare_type(type, rows);
}

void Session::quantize_layer_in(int n) {
  mmq_in_type = -1;
  if (n <= 0) return;
  if (n < 9 || in_batch())
    kernels::native_quantize_q8_1(layer_in, static_cast<Q81Block*>(layer_in_q8), hp.n_embd, n, live.stream);
}

void Session::product(const Hy4Tensor& w, const float* in, float* out, int k, int rows, int n) {
  if (n <= 0) return;
  if (n >= 9 && !in_batch() && mmq_act != nullptr && mmq::has_tile(w.type, rows)) {
    prepare_once(*this, w.type, rows);
    for (int done = 0; done < n;) {
      const int c = std::min(pass_rows, n - done);
      mmq::quantize(in + static_cast<int64_t>(done) * k, nullptr, mmq_act, w.type, k, k, c, live.stream);
      mmq::mul_mat_q(live.mmq,
                     one_expert(w, mmq_act, mmq_bounds + 2 * c, row_iota, out + static_cast<int64_t>(done) * rows,
                                k, rows, c),
                     live.stream);
      done += c;
    }
    return;
  }
  for (int done = 0; done < n;) {
    const int c = std::min(8, n - done);
    kernels::native_quantize_q8_1(in + static_cast<int64_t>(done) * k, static_cast<Q81Block*>(q8_work), k, c,
                                  live.stream);
    kernels::native_mmvq(w.type, w.data, static_cast<const Q81Block*>(q8_work),
                         out + static_cast<int64_t>(done) * rows, k, rows, c, live.stream);
    done += c;
  }
}

void Session::product_in(const Hy4Tensor& w, float* out, int rows, int n) {
  if (n <= 0) return;
  const int W = hp.n_embd;
  if (n <= 8 || in_batch()) {
    kernels::native_mmvq(w.type, w.data, static_cast<const Q81Block*>(layer_in_q8), out, W, rows, n, live.stream);
    return;
  }
  if (pass_rows < n || mmq_act_in == nullptr || !mmq::has_tile(w.type, rows)) {
    product(w, layer_in, out, W, rows, n);
    return;
  }
  prepare_once(*this, w.type, rows);
  if (mmq_in_type != w.type) {
    mmq::quantize(layer_in, nullptr, mmq_act_in, w.type, W, W, n, live.stream);
    mmq_in_type = w.type;
  }
  product_mmq(w, mmq_act_in, out, W, rows, n);
}

void Session::product_mmq(const Hy4Tensor& w, const void* act, float* out, int k, int rows, int n) {
  if (n <= 0) return;
  mmq::mul_mat_q(live.mmq, one_expert(w, act, mmq_bounds + 2 * n, row_iota, out, k, rows, n), live.stream);
}

void Session::heads_product(const Hy4Tensor& w, const float* in, int head_stride, int row_stride, int heads, int rows,
                            int k, int n, float* out) {
  if (n <= 0) return;
  if (n <= 8 || in_batch() || pass_rows < n || mmq_act == nullptr || !mmq::has_tile(w.type, rows)) {
    q8_0_heads_gemv(w.data, in, head_stride, row_stride, heads, rows, k, n, out, live.stream);
    return;
  }
  prepare_once(*this, w.type, rows);
  head_major_ids(head_ids, head_offsets, heads, n, live.stream);
  const int64_t columns = static_cast<int64_t>(n) * heads;
  mmq::quantize(in, head_ids, mmq_act, w.type, k, head_stride, columns, live.stream);
  mmq::MmqProduct p = one_expert(w, mmq_act, head_offsets, head_ids, out, k, rows, columns);
  p.experts = heads;
  p.max_columns = n;
  mmq::mul_mat_q(live.mmq, p, live.stream);
}

void Session::upload_ints(int* dst, const int* src, int64_t count) {
  if (count <= 0) return;
  if (set_rows <= 8 || !own_set_bound || stage_words == nullptr || bound_scratch == nullptr) {
    cudaMemcpyAsync(dst, src, static_cast<size_t>(count) * 4, cudaMemcpyHostToDevice, live.stream);
    return;
  }
  int64_t& used = bound_scratch->stage_used;
  for (int64_t done = 0; done < count;) {
    const int64_t piece = std::min(kStageInts, count - done);
    if (used + piece > kStageInts) {
      // The stream may hold behind an expert window's mark: the open job writes it first, so
      // this wait cannot wait for itself.
      if (job.open) {
        std::string text;
        if (!finish_window_job(text) && job_failure.empty()) job_failure = text.empty() ? "the window job failed" : text;
      }
      cudaStreamSynchronize(live.stream);
      used = 0;
    }
    std::memcpy(stage_words + used, src + done, static_cast<size_t>(piece) * 4);
    kernels::copy_i32x3_from_mapped(dst + done, stage_words_dev + used, piece, nullptr, nullptr, 0, nullptr, nullptr, 0,
                           live.stream);
    used += (piece + 3) / 4 * 4;
    done += piece;
  }
}

const BatchMember& Session::member_of_row(int32_t r) const {
  size_t i = 0;
  while (i + 1 < batch_members.size() && batch_members[i + 1].first_row <= r) ++i;
  return batch_members[i];
}

void q8_products(Session& s, const Q8xMatrix* mats, int n_mats, int width, int n) {
  if (n <= 0) return;
  if (n <= 8) {
    q8x_mmvq(mats, n_mats, width, n, s.live.stream);
    return;
  }
  const size_t step = kernels::native_q8_1_bytes(width, 1) * 8;
  for (int g = 0; g * 8 < n; ++g) {
    Q8xMatrix group[4];
    for (int m = 0; m < n_mats && m < 4; ++m) {
      group[m] = mats[m];
      group[m].x = static_cast<const uint8_t*>(mats[m].x) + g * step;
      group[m].y = mats[m].y + static_cast<int64_t>(g) * 8 * mats[m].rows;
    }
    q8x_mmvq(group, n_mats, width, std::min(8, n - g * 8), s.live.stream);
  }
}

bool fill_row_spans(const Hy4Params& hp, bool window_layer, int64_t pos, int n, const std::vector<BatchMember>& members,
                    int32_t stride, int32_t* block, std::vector<int>& blk) {
  const int64_t pool = std::max(hp.indexer_kpool, 1);
  const int64_t sel = hp.indexer_top_k / pool - (hp.kpool_select_tail ? 1 : 0);
  blk.assign(static_cast<size_t>(std::max(n, 0)), 0);
  bool need_selection = false;
  int32_t* start = block;
  int32_t* count = block + stride;
  int32_t* dense = block + 2 * static_cast<int64_t>(stride);
  int32_t* position = block + 3 * static_cast<int64_t>(stride);
  size_t m = 0;
  for (int r = 0; r < n; ++r) {
    int64_t P = pos + r;
    if (!members.empty()) {
      while (m + 1 < members.size() && members[m + 1].first_row <= r) ++m;
      P = members[m].position + r - members[m].first_row;
    }
    position[r] = static_cast<int32_t>(P);
    if (window_layer) {
      const int64_t first = std::max<int64_t>(0, P - hp.sliding_window + 1);
      start[r] = static_cast<int32_t>(first);
      count[r] = static_cast<int32_t>(P - first + 1);
      dense[r] = 0;
      continue;
    }
    const int64_t b = P / pool;
    blk[static_cast<size_t>(r)] = static_cast<int>(b);
    start[r] = 0;
    if (b <= sel) {
      count[r] = static_cast<int32_t>(P + 1);
      dense[r] = static_cast<int32_t>(P + 1);
    } else {
      need_selection = true;
      count[r] = static_cast<int32_t>(P + 1 - (b - sel) * pool);
      dense[r] = 0;
    }
  }
  return need_selection;
}

}  // namespace trevik::models::hy4flash
