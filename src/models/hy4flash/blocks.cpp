// The layer blocks of a hy4flash session: the latent attention of a layer (projections, spans,
// absorbed queries and cache rows, attention, value, gate and output projections), its sparse
// indexer (pooled keys and the selection of cells), the Engram block that gates hashed n-gram rows
// into the four streams, and the dense FFN of the leading layers.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kernels/dense/dense_ops.h"
#include "kernels/signal_kernels.h"
#include "models/hy4flash/kernels/indexer.h"
#include "models/hy4flash/kernels/mla.h"
#include "models/hy4flash/kernels/ops.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {

namespace {

namespace mmq = prefill::mmq;

// Rows held by the rings of compressor rows. indexer_block copies in up to 256 rows before it
// pools them, so a ring also needs room for the earlier rows of a block that began before the
// chunk. With a pool of 4 that is at most 3 rows, or 259 of the 272 slots.
constexpr int kIndexRing = 272;

// Storage of a cache cell, chosen at run time by cell_format and turned into a kernel template
// type by with_format.
enum class CellFormat { f32, f16, fp8 };

}  // namespace

// A missing tensor throws rather than coming back through `err`, so block methods that return bool
// can also leave by exception.
const Hy4Tensor& Session::weight(int layer, const char* name) const {
  const Hy4Tensor* t = model.layer_tensor(layer, name);
  if (t == nullptr) throw std::runtime_error("hy4flash: the pack has no blk." + std::to_string(layer) + "." + name);
  return *t;
}

const Hy4Tensor& Session::weight(const char* name) const {
  const Hy4Tensor* t = model.tensor(name);
  if (t == nullptr) throw std::runtime_error(std::string("hy4flash: the pack has no ") + name);
  return *t;
}

// The bound set wins and the scratch set is the fallback, also when a set is bound but lacks this
// name. Null means neither has it; no error is raised here.
void* Session::set_buffer(const char* name) const {
  void* p = bound_set == nullptr ? nullptr : bound_set->get(name);
  return p != nullptr ? p : scratch_buffer(name);
}

void* Session::scratch_buffer(const char* name) const {
  return bound_scratch == nullptr ? nullptr : bound_scratch->get(name);
}

// The key length covers plain and rotary dims together: a length of 256 with 64 rotary dims gives
// 192 plain ones and a scale of 1/16. Window layers rotate with their own base. pos_table stays
// null until attention_block sets it.
static MlaArgs mla_args(const Hy4Params& hp, int layer, bool window) {
  MlaArgs a{};
  a.heads = hp.head_counts[static_cast<size_t>(layer)];
  a.nope_dims = hp.key_length_mla - hp.rope_dims;
  a.rope_dims = hp.rope_dims;
  a.latent_dims = hp.kv_lora_rank;
  a.rope_theta = window ? hp.rope_base_swa : hp.rope_base;
  a.scale = 1.0f / std::sqrt(static_cast<float>(hp.key_length_mla));
  a.norm_eps = hp.rms_eps;
  a.pos_table = nullptr;
  a.sections_h = 10;
  a.sections_w = 10;
  return a;
}

// Takes the rotary base of the layers without a window, since attention_block runs the indexer on
// those alone. indexer_block fills in pos_table.
static IndexerArgs indexer_args(const Hy4Params& hp) {
  IndexerArgs a{};
  a.heads = hp.indexer_heads;
  a.dim = hp.indexer_key_length;
  a.rope_dims = 64;
  a.pool = hp.indexer_kpool;
  a.rope_theta = hp.rope_base;
  a.norm_eps = hp.rms_eps;
  a.pos_table = nullptr;
  a.sections_h = 10;
  a.sections_w = 10;
  return a;
}

// The cache cell format of a layer: FP8 only on indexed layers when asked for.
static CellFormat cell_format(const Hy4Model& m, bool window) {
  // The order matters: kv_f32 overrides kv_fp8 when both are set, and a window layer under kv_fp8
  // still gets f16.
  if (m.kv_f32) return CellFormat::f32;
  if (m.kv_fp8 && !window) return CellFormat::fp8;
  return CellFormat::f16;
}

// Turns the run-time format into a compile-time type: `fn` receives an empty tag value and names
// its type with decltype. `fn` is therefore compiled for the three row types and must be valid for
// each.
template <class F>
static void with_format(CellFormat f, F&& fn) {
  switch (f) {
    case CellFormat::f32: fn(RowF32{}); break;
    case CellFormat::f16: fn(RowF16{}); break;
    case CellFormat::fp8: fn(RowFp8{}); break;
  }
}

// The rows of the session or of each batch member: (session, first row, rows, first position).
template <class F>
static void for_members(Session& s, int n, int64_t pos, F&& fn) {
  // Without a batch the whole run is one member starting at row 0. In a batch `n` and `pos` are
  // ignored and the members' own ranges count. `first` indexes the pass buffers the members share,
  // while caches and rings must come from the session handed to `fn`.
  if (s.batch_members.empty()) {
    fn(s, 0, n, pos);
    return;
  }
  for (const BatchMember& m : s.batch_members) fn(*m.session, m.first_row, m.rows, m.position);
}

// Runs the stages chosen by `flags`. They hand results on through named buffers (qa_normed,
// q_heads, kva_rows, q_rows, attn_latent), so a call that skips a stage relies on what an earlier
// call left there for the same layer and rows.
bool Session::attention_block(int layer, int64_t pos, int n, int pass, std::string& err, unsigned flags) {
  const int W = hp.n_embd, Q = hp.q_lora_rank, H = hp.head_counts[static_cast<size_t>(layer)];
  const int V = hp.value_length_mla;
  // A layer beyond the end of window_layers counts as an indexed layer, not a window layer.
  const bool window = hp.window_layers.size() > static_cast<size_t>(layer) && hp.window_layers[static_cast<size_t>(layer)];
  cudaStream_t st = live.stream;
  float* qa_rows = F("qa_rows");
  float* qa_normed = F("qa_normed");
  float* q_heads = F("q_heads");
  float* kva_rows = F("kva_rows");

  if (flags & kProject) {
    quantize_layer_in(n);
    const Hy4Tensor& q_a = weight(layer, "attn_q_a.weight");
    const Hy4Tensor& kv_a = weight(layer, "attn_kv_a_mqa.weight");
    const Hy4Tensor& q_a_norm = weight(layer, "attn_q_a_norm.weight");
    const Hy4Tensor& q_b = weight(layer, "attn_q_b.weight");
    // Small runs and batches compute both projections of the layer input in one call when the
    // types and width allow it. The other branch fills the same buffers with two separate
    // products, so later stages need not know which one ran.
    if ((n <= 8 || in_batch()) && W == 3072 && q_a.type == 8 && kv_a.type == 8) {
      const Q8xMatrix mats[2] = {{q_a.data, layer_in_q8, qa_rows, Q}, {kv_a.data, layer_in_q8, kva_rows, 576}};
      q8_products(*this, mats, 2, W, n);
      kernels::rms_norm_rows(qa_rows, static_cast<const float*>(q_a_norm.data), qa_normed, n, Q, hp.rms_eps, st);
      product(q_b, qa_normed, q_heads, Q, H * 256, n);
    } else {
      product_in(q_a, qa_rows, Q, n);
      kernels::rms_norm_rows(qa_rows, static_cast<const float*>(q_a_norm.data), qa_normed, n, Q, hp.rms_eps, st);
      product(q_b, qa_normed, q_heads, Q, H * 256, n);
      product_in(kv_a, kva_rows, 576, n);
    }
  }
  // A call for the projections alone ends here, before any span or cache row is touched.
  if ((flags & (kPrepare | kOutput | kAttend)) == 0) return true;

  const int stride = pass_rows;
  int32_t* spans_dev = I("spans_dev");
  int32_t* spans_host = I("spans_host");
  const int32_t passes = bound_set == nullptr ? 1 : std::max(bound_set->passes, 1);
  // Host spans have a region per layer and pass, so filling one leaves the others intact. With 3
  // passes, layer 2 and pass 1 use region 7, which starts at 7 * stride * 4. A region is four
  // arrays of `stride` ints: two for the span of a row, the dense entry of indexed layers, and one
  // read by mla_query.
  int32_t* block = spans_host + (static_cast<int64_t>(layer) * passes + pass) * stride * 4;
  std::vector<int> blk;
  bool need_selection = false;
  // Window layers keep their cache in a ring with 256 rows to spare, so writing a group of 256 new
  // rows still leaves the sliding_window rows before it in place. Zero stands for a cache without
  // a ring.
  const int ring = window ? hp.sliding_window + 256 : 0;
  MlaArgs args = mla_args(hp, layer, window);
  args.pos_table = picture_table();
  const CellFormat format = cell_format(model, window);
  // Longer runs on a window layer must alternate between writing and attending in groups of 256.
  // Writing the whole run first would overwrite ring cells that its early rows still attend to.
  // This needs both stages in the same call.
  const bool grouped = window && n > 256 && !in_batch() && (flags & kPrepare) && (flags & kOutput) &&
                       !(flags & kNoAttend);

  if (flags & kPrepare) {
    // Here the GPU derives the spans from pos_word, with no host spans written. need_selection
    // stays false, which is harmless because window layers do not run the indexer.
    if (window && (flags & kDeviceSpans)) {
      swa_meta(I("pos_word"), n, hp.sliding_window, stride, spans_dev, st);
    } else {
      need_selection = fill_row_spans(hp, window, pos, n, batch_members, stride, block, blk);
      upload_ints(spans_dev, block, 4 * static_cast<int64_t>(stride));
    }
    const Hy4Tensor& kv_norm = weight(layer, "attn_kv_a_norm.weight");
    const Hy4Tensor& k_b = weight(layer, "attn_k_b.weight");
    const float* kvn = static_cast<const float*>(kv_norm.data);
    float* q_rows = F("q_rows");
    // A larger single run takes its query latents from one product over the first 192 of the 256
    // values per head; the remaining 64 are the rotary part. Small runs and batches hand k_b to
    // mla_query instead, once per member, because the cache rows belong to different sessions.
    if (n > 8 && !in_batch()) {
      float* q_latent = F("q_latent");
      heads_product(k_b, q_heads, 256, H * 256, H, 512, 192, n, q_latent);
      // A grouped run writes its cache rows in the attention loop below, so preparing them here
      // would defeat the grouping.
      if (!grouped)
        with_format(format, [&](auto row) {
          mla_prepare<decltype(row)>(q_heads, q_latent, kva_rows, kvn, args, static_cast<int>(pos), n, ring, q_rows,
                                     kv_rows[static_cast<size_t>(layer)], st);
        });
    } else {
      for_members(*this, n, pos, [&](Session& m, int first, int count, int64_t) {
        with_format(format, [&](auto row) {
          mla_query<decltype(row)>(k_b.data, q_heads + static_cast<int64_t>(first) * H * 256,
                                   kva_rows + static_cast<int64_t>(first) * 576, kvn, args,
                                   spans_dev + 3 * static_cast<int64_t>(stride) + first, count, ring,
                                   q_rows + static_cast<int64_t>(first) * H * 576,
                                   m.kv_rows[static_cast<size_t>(layer)], st);
        });
      });
    }
    // dump_new_rows reads the cells as floats at pos * 576, which holds just for f32 cells in a
    // cache that is not a ring.
    if (dumping() && layer < 3 && model.kv_f32 && !window) dump_new_rows(layer, pos, n, H);
    if (!window) {
      // Must come before attention, which reads the chosen cells from attn_cells. It also uses
      // qa_normed and layer_in, so both must still hold the rows of this layer.
      if (!indexer_block(layer, pos, n, need_selection, blk, err)) return false;
      if (!(flags & kDeviceSpans)) tap_selections(layer, n, block, stride, I("attn_cells"), st);
    }
  }

  // kOutput implies attention unless kNoAttend is set; with that flag the output stage uses the
  // attn_latent rows of an earlier kAttend call.
  if ((flags & kAttend) || ((flags & kOutput) && !(flags & kNoAttend))) {
    const float* sinks = static_cast<const float*>(weight(layer, "attn_sinks.weight").data);
    const int limit = window ? hp.sliding_window : indexed_positions;
    void* scratch = scratch_buffer("attend_scratch");
    float* q_rows = F("q_rows");
    float* latent = F("attn_latent");
    if (grouped) {
      const float* q_latent = F("q_latent");
      const float* kvn = static_cast<const float*>(weight(layer, "attn_kv_a_norm.weight").data);
      // 600 rows run as groups of 256, 256 and 88. Each group is written to the ring and attended
      // before the next one replaces older cells, and the offsets by g0 keep queries, spans and
      // results in step.
      for (int g0 = 0; g0 < n; g0 += 256) {
        const int c = std::min(256, n - g0);
        RowSpans spans{spans_dev + g0, spans_dev + stride + g0, nullptr, 0, nullptr};
        with_format(format, [&](auto row) {
          using Row = decltype(row);
          mla_prepare<Row>(q_heads + static_cast<int64_t>(g0) * H * 256, q_latent + static_cast<int64_t>(g0) * H * 512,
                           kva_rows + static_cast<int64_t>(g0) * 576, kvn, args, static_cast<int>(pos + g0), c, ring,
                           q_rows + static_cast<int64_t>(g0) * H * 576, kv_rows[static_cast<size_t>(layer)], st);
          mla_attend<Row>(q_rows + static_cast<int64_t>(g0) * H * 576, kv_rows[static_cast<size_t>(layer)], spans, c,
                          sinks, args, ring, limit, scratch, latent + static_cast<int64_t>(g0) * H * 512, st);
        });
      }
    } else {
      int32_t* cells = I("attn_cells");
      for_members(*this, n, pos, [&](Session& m, int first, int count, int64_t) {
        RowSpans spans{spans_dev + first, spans_dev + stride + first, nullptr, 0, nullptr};
        // Indexed layers add a list of cell ids per row, indexed_positions apart, and the dense
        // entry from the third span array. For window layers the list stays null and the span
        // alone describes the cells.
        if (!window) {
          spans.ids = cells + static_cast<int64_t>(first) * indexed_positions;
          spans.stride = indexed_positions;
          spans.dense = spans_dev + 2 * static_cast<int64_t>(stride) + first;
        }
        with_format(format, [&](auto row) {
          mla_attend<decltype(row)>(q_rows + static_cast<int64_t>(first) * H * 576, m.kv_rows[static_cast<size_t>(layer)],
                                    spans, count, sinks, args, ring, limit, scratch,
                                    latent + static_cast<int64_t>(first) * H * 512, st);
        });
      });
    }
  }

  if (flags & kOutput) {
    float* attn_v = F("attn_v");
    float* gate = F("attn_gate_rows");
    float* attn_out = F("attn_out");
    const bool dump = dumping() && layer < 3;
    const std::string li = std::to_string(layer);
    const uint64_t hv = static_cast<uint64_t>(n) * H * V;
    // Maps the 512 latent values of each head to V values; the gate, computed from the layer
    // input, has the same H * V shape.
    heads_product(weight(layer, "attn_v_b.weight"), F("attn_latent"), 512, H * 512, H, V, 512, n, attn_v);
    if (dump) diag_dump_device("attn_kqv-" + li, attn_v, hv);
    product_in(weight(layer, "attn_gate.weight"), gate, H * V, n);
    // Gates attn_v in place, so the ungated values have to be dumped before this call.
    mul_sigmoid(gate, attn_v, n * H * V, st);
    if (dump) diag_dump_device("attn_gated-" + li, attn_v, hv);
    product(weight(layer, "attn_output.weight"), attn_v, attn_out, H * V, W, n);
    // With kNoPostNorm the result stays in attn_out and attn_normed is not written, so the caller
    // has to read the former.
    if (!(flags & kNoPostNorm)) {
      kernels::rms_norm_rows(attn_out, static_cast<const float*>(weight(layer, "post_attention_norm.weight").data),
                             attn_normed, n, W, hp.rms_eps, st);
      if (dump) diag_dump_device("attn_out-" + li, attn_normed, static_cast<uint64_t>(n) * W);
    }
  }
  return true;
}

void Session::dump_new_rows(int layer, int64_t pos, int n, int heads) {
  const std::string li = std::to_string(layer);
  diag_dump_device("q_resid-" + li, F("qa_normed"), static_cast<uint64_t>(n) * hp.q_lora_rank);
  // F32 cells: 512 latent values, then 64 rotary key values; the query rows of every head end
  // with their 64 roped values.
  std::vector<float> cells(static_cast<size_t>(n) * 576), q(static_cast<size_t>(n) * heads * 576);
  // The rows come from kernels queued on live.stream, while the copies below are not queued there.
  // Without this wait they could read cells and queries that are not finished.
  cudaStreamSynchronize(live.stream);
  cudaMemcpy(cells.data(), static_cast<const float*>(kv_rows[static_cast<size_t>(layer)]) + pos * 576, cells.size() * 4,
             cudaMemcpyDeviceToHost);
  cudaMemcpy(q.data(), F("q_rows"), q.size() * 4, cudaMemcpyDeviceToHost);
  std::vector<float> latent, rope, q_pe;
  for (int r = 0; r < n; ++r) {
    latent.insert(latent.end(), cells.begin() + r * 576, cells.begin() + r * 576 + 512);
    rope.insert(rope.end(), cells.begin() + r * 576 + 512, cells.begin() + (r + 1) * 576);
    for (int h = 0; h < heads; ++h) {
      // Query rows are ordered by row, then head: with 4 heads, row 1 and head 2 are entry 6,
      // which starts at float 3456 and has its rotary part from 3968 on.
      const auto at = q.begin() + (static_cast<int64_t>(r) * heads + h) * 576;
      q_pe.insert(q_pe.end(), at + 512, at + 576);
    }
  }
  diag_dump_host(*this, "kv_cmpr-" + li, latent);
  diag_dump_host(*this, "k_pe-" + li, rope);
  diag_dump_host(*this, "q_pe-" + li, q_pe);
}

// Works in two steps: the new rows are pooled into block keys in every case, then, if
// need_selection is set, the blocks are scored and their cells written to attn_cells. Expects
// qa_normed from the projection stage.
bool Session::indexer_block(int layer, int64_t pos, int n, bool need_selection, const std::vector<int>& blk,
                            std::string& err) {
  (void)err;
  const int K = hp.indexer_key_length, Hi = hp.indexer_heads, W = hp.n_embd, Q = hp.q_lora_rank;
  const int pool = std::max(hp.indexer_kpool, 1);
  // Number of blocks a row may select. When the tail is kept, one block's worth of cells is set
  // aside for it: a top_k of 64 with a pool of 4 gives 15 instead of 16.
  const int sel = hp.indexer_top_k / pool - (hp.kpool_select_tail ? 1 : 0);
  cudaStream_t st = live.stream;
  IndexerArgs args = indexer_args(hp);
  args.pos_table = picture_table();
  float* idx_k = F("idx_k");
  float* idx_k_normed = F("idx_k_normed");
  float* idx_value = F("idx_value");
  float* idx_gate = F("idx_gate");
  product_in(weight(layer, "indexer.attn_k.weight"), idx_k, K, n);
  kernels::rms_norm_rows(idx_k, static_cast<const float*>(weight(layer, "indexer.k_norm.weight").data), idx_k_normed,
                         n, K, hp.rms_eps, st);
  product(weight(layer, "indexer_compressor_value.weight"), idx_k_normed, idx_value, K, K, n);
  product(weight(layer, "indexer_compressor_gate.weight"), idx_k_normed, idx_gate, K, K, n);
  const float* ape = static_cast<const float*>(weight(layer, "indexer_compressor_ape.weight").data);
  const float* knorm = static_cast<const float*>(weight(layer, "indexer_compressor_norm.weight").data);
  const size_t l = static_cast<size_t>(layer);

  // The compressor rows into each member's rings, and the blocks they finish pooled into keys.
  for_members(*this, n, pos, [&](Session& m, int first, int count, int64_t p0) {
    float* ring_a = static_cast<float*>(m.idx_ring_a[l]);
    float* ring_b = static_cast<float*>(m.idx_ring_b[l]);
    // A chunk is pooled before the next one is copied in, because a further 256 rows would
    // overwrite rows the pooling still needs. Copies and pooling share one stream, which keeps
    // that order.
    for (int o = 0; o < count; o += 256) {
      const int c = std::min(256, count - o);
      const int64_t p = p0 + o;
      const int a = static_cast<int>(p % kIndexRing);
      // Splits the copy where the ring ends. For p = 270 and c = 5, slot a is 270, two rows fit
      // there, and the other three go to slots 0 to 2.
      const int head = std::min(c, kIndexRing - a);
      const size_t row = static_cast<size_t>(K) * 4;
      const float* v = idx_value + static_cast<int64_t>(first + o) * K;
      const float* g = idx_gate + static_cast<int64_t>(first + o) * K;
      cudaMemcpyAsync(ring_a + static_cast<int64_t>(a) * K, v, head * row, cudaMemcpyDeviceToDevice, st);
      cudaMemcpyAsync(ring_b + static_cast<int64_t>(a) * K, g, head * row, cudaMemcpyDeviceToDevice, st);
      if (c > head) {
        cudaMemcpyAsync(ring_a, v + static_cast<int64_t>(head) * K, (c - head) * row, cudaMemcpyDeviceToDevice, st);
        cudaMemcpyAsync(ring_b, g + static_cast<int64_t>(head) * K, (c - head) * row, cudaMemcpyDeviceToDevice, st);
      }
      int64_t lo = 0, hi = -1;
      // A chunk may finish no block at all; then hi stays below lo and its rows just wait in the
      // rings for a later call.
      pooled_blocks(hp, p, c, lo, hi);
      if (hi >= lo)
        idx_pool(ring_a, ring_b, ape, knorm, args, kIndexRing, static_cast<int>(lo * pool), static_cast<int>(hi - lo + 1),
                 static_cast<uint16_t*>(m.idx_keys[l]), st);
    }
  });
  // The keys above are written even when nothing is selected now, since later rows may have to
  // score these blocks.
  if (!need_selection) return true;

  float* idx_q = F("idx_q");
  float* idx_weights = F("idx_weights");
  // Queries are built from the normalized latents of the attention projection and then rotated by
  // position, member by member, because each member starts at its own p0.
  product(weight(layer, "indexer.attn_q_b.weight"), F("qa_normed"), idx_q, Q, Hi * K, n);
  for_members(*this, n, pos, [&](Session&, int first, int count, int64_t p0) {
    idx_rope_heads(idx_q + static_cast<int64_t>(first) * Hi * K, args, static_cast<int>(p0), count, st);
  });
  f32_gemm_rows(layer_in, static_cast<const float*>(weight(layer, "indexer.proj.weight").data), Hi, W,
                1.0f / std::sqrt(static_cast<float>(Hi * K)), n, idx_weights, st);
  // Row stride of `scores`: the blocks of a full context plus one. A context of 4096 with a pool
  // of 4 gives 1025.
  const int S = static_cast<int>(model.max_context_ / pool + 1);
  float* scores = static_cast<float*>(scratch_buffer("idx_scores"));
  int32_t* meta_dev = static_cast<int32_t*>(scratch_buffer("idx_meta"));
  int32_t* cells = I("attn_cells");
  (void)blk;
  for_members(*this, n, pos, [&](Session& m, int first, int count, int64_t p0) {
    // Rows are scored in groups of 64, which is what the 192 ints of `meta` hold at three per row.
    // `o` counts rows of the shared buffers, so the position has to subtract `first`.
    for (int o = first; o < first + count; o += 64) {
      const int c = std::min(64, first + count - o);
      int32_t meta[192];
      int lenmax = 0;
      for (int i = 0; i < c; ++i) {
        const int64_t P = p0 + (o - first) + i;
        // Splits the row's past into full blocks and a tail. With a pool of 4, P = 10 gives f = 2
        // blocks (positions 0 to 7), a tail start of 8 and a tail length of 3, which includes P
        // itself. P = 11 still has f = 2 and a tail of 4.
        const int64_t f = P / pool;
        meta[3 * i] = static_cast<int32_t>(f);
        meta[3 * i + 1] = static_cast<int32_t>(f * pool);
        meta[3 * i + 2] = static_cast<int32_t>(P - f * pool + 1);
        lenmax = std::max(lenmax, static_cast<int>(f));
      }
      // No row of the group has more blocks than may be selected, so there is nothing to choose
      // and attn_cells is left untouched for these rows.
      if (lenmax <= sel) continue;
      upload_ints(meta_dev, meta, 3 * c);
      idx_score_blocks(idx_q + static_cast<int64_t>(o) * Hi * K, idx_weights + static_cast<int64_t>(o) * Hi,
                       static_cast<const uint16_t*>(m.idx_keys[l]), meta_dev, lenmax, c, args, scores, S, st);
      idx_pick_blocks(scores, S, meta_dev, c, sel, pool, cells + static_cast<int64_t>(o) * indexed_positions,
                      indexed_positions, st);
    }
  });
  return true;
}

// Finds the blocks completed by rows p to p + c - 1; with a pool of 4, block b is complete once
// row 4b + 3 arrives. Rows 5 to 10 give first = 1 and last = 1, as row 7 ends block 1 and block 2
// is still open. Rows 4 and 5 give first = 1 and last = 0, which means none.
void pooled_blocks(const Hy4Params& hp, int64_t p, int64_t c, int64_t& first, int64_t& last) {
  const int64_t pool = std::max(hp.indexer_kpool, 1);
  first = p >= 3 ? (p + pool - 4) / pool : 0;
  // The explicit -1 is needed because integer division rounds toward zero: two rows from position
  // 0 would give -2 / 4 = 0 and claim block 0 as finished.
  last = p + c - 1 < 3 ? -1 : (p + c - 4) / pool;
}

// Hashes the current token and its predecessors into table row ids for Engram layer `e`. `ids`
// must have room for (N - 1) * Hh entries, those of the 2-grams first, then those of the 3-grams.
// On unusable parameters it returns with *mult at 0 and `ids` unwritten, so callers should look at
// the multiplier.
void engram_ids(const Hy4Params& hp, int e, int64_t token, int64_t prev1, int64_t prev2, int64_t position,
                bool no_current, int* ids, float* mult) {
  const int N = hp.ngram_size, Hh = hp.heads_per_ngram;
  *mult = 0.0f;
  if ((N != 2 && N != 3) || Hh <= 0 || e < 0 || ids == nullptr) return;
  const size_t per = static_cast<size_t>(Hh) * static_cast<size_t>(N - 1);
  // The tables are laid out layer after layer, so they must reach the end of layer `e` before the
  // indexing below may read them.
  if (hp.engram_multipliers.size() < static_cast<size_t>(e + 1) * static_cast<size_t>(N) ||
      hp.engram_head_sizes.size() < static_cast<size_t>(e + 1) * per ||
      hp.engram_head_offsets.size() < static_cast<size_t>(e + 1) * per)
    return;
  const auto map = [&](int64_t t) -> int64_t {
    return t >= 0 && t < static_cast<int64_t>(hp.engram_token_map.size()) ? hp.engram_token_map[static_cast<size_t>(t)]
                                                                          : -1;
  };
  // Stands in for absent tokens: the mapped pad token, or 0 when the pad token lies outside the
  // map.
  const int64_t pad_at = hp.engram_pad_token;
  const int64_t pad = pad_at >= 0 && pad_at < static_cast<int64_t>(hp.engram_token_map.size()) ? map(pad_at) : 0;
  int64_t a[3];
  a[0] = no_current ? -1 : map(token);
  // An absent or unmapped current token still yields ids, hashed with the pad, but its multiplier
  // ends up as 0.
  const bool missing = a[0] < 0;
  if (missing) a[0] = pad;
  const int64_t prev[3] = {0, prev1, prev2};
  for (int i = 1; i < N; ++i) {
    // Predecessors before the start of the sequence become the pad. At position 1 with N = 3,
    // prev1 is used and prev2 is replaced.
    a[i] = position - i >= 0 && prev[i] >= 0 ? map(prev[i]) : -1;
    if (a[i] < 0) a[i] = pad;
  }
  const uint64_t* M = &hp.engram_multipliers[static_cast<size_t>(e) * static_cast<size_t>(N)];
  // `h` is carried from one order to the next, so the 3-gram hash extends the 2-gram hash.
  // Unsigned products wrap modulo 2^64, which the hash relies on.
  uint64_t h = static_cast<uint64_t>(a[0]) * M[0];
  for (int j = 1; j < N; ++j) {
    h ^= M[j] * static_cast<uint64_t>(a[j]);
    for (int k = 0; k < Hh; ++k) {
      const size_t q = static_cast<size_t>(e) * per + static_cast<size_t>(j - 1) * Hh + static_cast<size_t>(k);
      const uint64_t size = hp.engram_head_sizes[q];
      // Each head reduces the same hash by its own size. With tokens 5 and 7 and multipliers 3 and
      // 11, h = 15 ^ 77 = 66; a head of size 50 at offset 1000 gives id 1016. A size of 0 gives
      // the bare offset instead of dividing by zero.
      ids[(j - 1) * Hh + k] = static_cast<int>(static_cast<uint32_t>(hp.engram_head_offsets[q] + (size ? h % size : 0)));
    }
  }
  *mult = missing ? 0.0f : 1.0f;
}

// Copies `n` 4-byte words to the device. `host` and `alias` must name the same memory, as one path
// reads the former and the other the latter. Both paths are queued, so the source must stay
// unchanged until the stream has passed them.
void Session::upload_words(void* dst, const void* host, const void* alias, int64_t n) {
  if (n <= 0) return;
  if (set_rows < 9 || !own_set_bound) {
    cudaMemcpyAsync(dst, host, static_cast<size_t>(n) * 4, cudaMemcpyHostToDevice, live.stream);
    return;
  }
  // The plain mapped copy is kept for whole groups of four words at 16-byte aligned addresses. Ten
  // words, or an unaligned slice, take the integer copy with its other two slots empty.
  const bool aligned = (reinterpret_cast<uintptr_t>(dst) % 16) == 0 && (reinterpret_cast<uintptr_t>(alias) % 16) == 0;
  if (n % 4 != 0 || !aligned) {
    kernels::copy_i32x3_from_mapped(static_cast<int32_t*>(dst), static_cast<const int32_t*>(alias), n, nullptr,
                                    nullptr, 0, nullptr, nullptr, 0, live.stream);
  } else {
    kernels::copy_from_mapped(static_cast<float*>(dst), static_cast<const float*>(alias), n, live.stream);
  }
}

// Null both without a bound set and for a name that has no alias.
void* Session::set_alias(const char* name) const {
  if (bound_set == nullptr) return nullptr;
  for (const auto& [n, p] : bound_set->aliases)
    if (std::strcmp(n, name) == 0) return p;
  return nullptr;
}

// Handles rows `first` to first + n - 1 of the pass, with `pos` the position of row `first`. A
// layer without an Engram block is a successful no-op. `err` should be empty on entry, because its
// content later tells a failed gather from a missing record.
bool Session::engram_block(int layer, int64_t pos, int n, const int* tokens, std::string& err, int first) {
  const auto it = std::find(hp.engram_layers.begin(), hp.engram_layers.end(), layer);
  if (it == hp.engram_layers.end() || !hp.has_engram || n <= 0) return true;
  if (model.engram == nullptr) {
    err = "the Engram table is not open";
    return false;
  }
  // Index among the Engram layers, not the layer number; the hash tables and the gathered rows are
  // ordered by it.
  const int e = static_cast<int>(it - hp.engram_layers.begin());
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  const uint32_t B = hp.engram_row_bytes;
  // The gate kernel reads 5 x W key and value biases and 4 x W gate weights and offsets.
  const int64_t W = hp.n_embd;
  const struct {
    const char* name;
    int64_t floats;
  } sizes[] = {{"engram_kv_b.weight", 5 * W}, {"engram_gate.weight", 4 * W}, {"engram_pre_gamma.weight", W},
               {"engram_hc_scale.weight", 4 * W}, {"engram_lookup_norm.weight", static_cast<int64_t>(w) * B}};
  // The kernels below get bare pointers without lengths, so short tensors are turned away here
  // rather than read past their end.
  for (const auto& z : sizes) {
    if (weight(layer, z.name).bytes < static_cast<uint64_t>(z.floats) * 4) {
      err = "blk." + std::to_string(layer) + "." + z.name + " holds fewer than " + std::to_string(z.floats) +
            " floats";
      return false;
    }
  }
  // The host buffers are reused from row 0, and the previous upload may still be reading them. The
  // event was recorded behind that upload, so waiting on it makes overwriting possible. Later
  // slices of a pass write further rows and skip the wait.
  if (first == 0 && live.engram_event != nullptr) cudaEventSynchronize(live.engram_event);

  uint8_t* host = static_cast<uint8_t*>(set_buffer("engram_host"));
  float* mult_host = static_cast<float*>(set_buffer("engram_mult_host"));
  // False with an empty `err` means there is no usable record, and the rows are gathered now;
  // false with text is a real failure.
  if (!engram_from_pending(e, pos, n, first, host, mult_host, err)) {
    if (!err.empty()) return false;
    if (!engram_gather_now(e, pos, n, tokens, first, host, mult_host, err)) return false;
  }
  return engram_upload_and_gate(layer, n, first, host, mult_host);
}

// The rows of a single session's window from the records gathered ahead (Session::start_engram_window).
// False without a record for these rows, or (with `err` set) when its gather failed; a drafted
// position's entry whose gather failed sends the whole pass to the gather of its own.
bool Session::engram_from_pending(int e, int64_t pos, int n, int first, uint8_t* host, float* mult_host,
                                  std::string& err) {
  // The record fits when its window starts at the position of row 0 and covers these rows. Batches
  // do not use it.
  if (!batch_members.empty() || static_cast<size_t>(e) >= engram_pending.size() || pos - first != engram_window_pos ||
      first + n > engram_window_rows)
    return false;
  // A chunk gathers one Engram layer ahead; its last Engram layer, the next chunk's first.
  if (engram_window_rows > 8) {
    issue_engram_layer(e + 1);
    if (static_cast<size_t>(e) + 1 == engram_pending.size() && !engram_next.issued) read_ahead_engram();
  }
  // Makes sure this layer's own gather has been issued before its ticket is waited on.
  issue_engram_layer(e);
  EngramFetch& f = engram_pending[static_cast<size_t>(e)];
  if (f.issued && !f.landed) {
    // Set before the wait, so the ticket is waited on once even if several slices of the pass come
    // through here.
    f.landed = true;
    if (!model.engram->wait(f.ticket, err)) return false;
  }
  const uint64_t nb = static_cast<uint64_t>((hp.ngram_size - 1) * hp.heads_per_ngram) * hp.engram_row_bytes;
  // Entries are checked before anything is copied. A failed one puts its message in the local
  // `text`, so `err` stays empty and engram_block falls back to gathering the rows itself.
  for (int i = 0; i < n; ++i) {
    const int32_t k = engram_row_entry[static_cast<size_t>(first + i)];
    if (k < 0) continue;
    EngramPosition& entry = engram_positions[static_cast<size_t>(k)];
    if (!entry.done) {
      std::string text;
      entry.failed = !model.engram->wait(entry.ticket, text);
      entry.done = true;
    }
    if (entry.failed) return false;
  }
  for (int i = 0; i < n; ++i) {
    const size_t r = static_cast<size_t>(first + i);
    const int32_t k = engram_row_entry[r];
    // A position entry holds the rows of the Engram layers one after another, hence the offset e *
    // nb. The layer's own gather is packed, so row_index gives the place of row r in it.
    const uint8_t* from = k >= 0 ? engram_positions[static_cast<size_t>(k)].rows.data() + static_cast<uint64_t>(e) * nb
                                 : f.rows.data() + static_cast<uint64_t>(f.row_index[r]) * nb;
    std::memcpy(host + r * nb, from, nb);
    mult_host[r] = f.multipliers[r];
  }
  return true;
}

bool Session::engram_gather_now(int e, int64_t pos, int n, const int* tokens, int first, uint8_t* host, float* mult_host,
                                std::string& err) {
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  const uint64_t nb = static_cast<uint64_t>(w) * hp.engram_row_bytes;
  // Rows whose position and three tokens a drafted position's entry holds take its rows; the
  // others are gathered here, in row order.
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(w) * static_cast<size_t>(n));
  std::vector<int> fetched;  // window rows (from `first`) of the gather, in its order
  std::vector<int> row_ids(static_cast<size_t>(w));
  for (int i = 0; i < n; ++i) {
    const int r = first + i;
    int64_t J = pos + i;
    Session* owner = this;
    if (!batch_members.empty()) {
      // In a batch, position and history come from the member that owns the row: a member at
      // position 40 whose first row is 3 has row 5 at position 42.
      const BatchMember& m = member_of_row(r);
      J = m.position + r - m.first_row;
      owner = m.session;
    }
    const std::vector<int32_t>& hist = owner->history;
    // Predecessors are read from the history, not from `tokens`, so it should already hold the
    // run's earlier tokens. Anything outside it becomes -1, which engram_ids hashes as the pad.
    const auto at = [&](int64_t j) -> int64_t {
      return j >= 0 && j < static_cast<int64_t>(hist.size()) ? hist[static_cast<size_t>(j)] : -1;
    };
    const int64_t prev1 = J >= 1 ? at(J - 1) : -1, prev2 = J >= 2 ? at(J - 2) : -1;
    if (const EngramPosition* entry = owner->engram_entry(J, tokens[i], prev1, prev2)) {
      std::memcpy(host + static_cast<uint64_t>(r) * nb, entry->rows.data() + static_cast<uint64_t>(e) * nb, nb);
      mult_host[r] = entry->multiplier;
      continue;
    }
    float mult = 0.0f;
    engram_ids(hp, e, tokens[i], prev1, prev2, J, false, row_ids.data(), &mult);
    for (int k = 0; k < w; ++k) ids.push_back(static_cast<uint32_t>(row_ids[static_cast<size_t>(k)]));
    mult_host[r] = mult;
    fetched.push_back(i);
  }
  // With no row taken from an entry, the gather can write straight into the host buffer, as its
  // output has the same order and no gaps.
  if (static_cast<int>(fetched.size()) == n) {
    const uint32_t ticket = model.engram->gather(ids.data(), ids.size(), host + static_cast<uint64_t>(first) * nb);
    if (!model.engram->wait(ticket, err)) return false;
  } else if (!fetched.empty()) {
    // Otherwise the gather is packed and has to be spread out. If row 1 of 4 came from an entry,
    // `fetched` is 0, 2, 3 and packed row 1 goes to first + 2.
    std::vector<uint8_t> gathered(fetched.size() * nb);
    const uint32_t ticket = model.engram->gather(ids.data(), ids.size(), gathered.data());
    if (!model.engram->wait(ticket, err)) return false;
    for (size_t k = 0; k < fetched.size(); ++k)
      std::memcpy(host + static_cast<uint64_t>(first + fetched[k]) * nb, gathered.data() + k * nb, nb);
  }
  return true;
}

bool Session::engram_upload_and_gate(int layer, int n, int first, uint8_t* host, float* mult_host) {
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  const uint32_t B = hp.engram_row_bytes;
  const uint64_t nb = static_cast<uint64_t>(w) * B;
  cudaStream_t st = live.stream;
  uint8_t* lookup = static_cast<uint8_t*>(set_buffer("engram_lookup"));
  float* mult_dev = F("engram_mult");
  const uint64_t bytes = nb * static_cast<uint64_t>(n);
  const uint8_t* host_rows = host + static_cast<uint64_t>(first) * nb;
  const uint8_t* alias_rows = static_cast<const uint8_t*>(set_alias("engram_host")) + static_cast<uint64_t>(first) * nb;
  // upload_words counts in 4-byte words, so a byte count that is not a multiple of 4 needs the
  // byte copy to keep its last bytes.
  if (bytes % 4 != 0)
    cudaMemcpyAsync(lookup, host_rows, bytes, cudaMemcpyHostToDevice, st);
  else
    upload_words(lookup, host_rows, alias_rows, static_cast<int64_t>(bytes / 4));
  upload_words(mult_dev, mult_host + first, static_cast<const float*>(set_alias("engram_mult_host")) + first, n);
  if (live.engram_event == nullptr) cudaEventCreateWithFlags(&live.engram_event, cudaEventDisableTiming);
  // Recorded behind both uploads and ahead of the kernels, so the wait in engram_block ends once
  // the host buffers have been read and does not include the gating.
  cudaEventRecord(live.engram_event, st);

  float* normed = F("engram_normed");
  float* kv = F("engram_kv_rows");
  engram_norm_e4m3(lookup, static_cast<const float*>(weight(layer, "engram_lookup_norm.weight").data), mult_dev, n, w,
                   static_cast<int>(B), normed, st);
  // The input is w * B values wide, one for each looked-up byte, and the output holds the 5 *
  // n_embd key and value floats that `engram` gates into `streams`.
  product(weight(layer, "engram_kv.weight"), normed, kv, w * static_cast<int>(B), 5 * hp.n_embd, n);
  const EngramArgs args{hp.n_embd, std::ldexp(1.0f, -23)};
  engram(kv, static_cast<const float*>(weight(layer, "engram_kv_b.weight").data),
         static_cast<const float*>(weight(layer, "engram_gate.weight").data),
         static_cast<const float*>(weight(layer, "engram_pre_gamma.weight").data),
         static_cast<const float*>(weight(layer, "engram_hc_scale.weight").data), mult_dev, n, &args, streams, st);
  return true;
}

// Layers from leading_dense on are passed to moe_rows; the dense path below does not look at
// `fused_post`.
bool Session::ffn_block(int layer, int n, std::string& err, bool fused_post) {
  if (layer >= hp.leading_dense) return moe_rows(layer, n, err, fused_post);
  const int W = hp.n_embd, F_ = hp.ffn_length;
  cudaStream_t st = live.stream;
  const Hy4Tensor& gate = weight(layer, "ffn_gate.weight");
  const Hy4Tensor& up = weight(layer, "ffn_up.weight");
  const Hy4Tensor& down = weight(layer, "ffn_down.weight");
  float* gate_rows = F("gate_rows");
  float* swiglu_rows = F("swiglu_rows");
  // The loop moves the members layer_in and ffn_out along the rows, because the input helpers work
  // from the member, and puts them back at the end. The weights are fetched before this point, so
  // a missing tensor throws while both are still in place.
  float* const in0 = layer_in;
  float* const out0 = ffn_out;
  for (int done = 0; done < n;) {
    const int l = std::min(pass_rows, n - done);
    layer_in = in0 + static_cast<int64_t>(done) * W;
    ffn_out = out0 + static_cast<int64_t>(done) * W;
    // Repeated for each slice, since layer_in now points at other rows.
    quantize_layer_in(l);
    product_in(gate, gate_rows, F_, l);
    // The up rows follow directly behind the gate rows, at an offset set by the slice length and
    // not by pass_rows. With 1000 rows and pass_rows of 512, the second slice has l = 488 and its
    // up rows start at 488 * F_.
    product_in(up, gate_rows + static_cast<int64_t>(l) * F_, F_, l);
    // Larger single runs write the activation directly in the quantized form that product_mmq
    // reads, if the type of `down` and the widths allow it. Other runs go through float rows in
    // swiglu_rows; both paths end in ffn_out.
    if (l > 8 && !in_batch() && mmq_act != nullptr && mmq::has_tile(down.type, W) && F_ % 4 == 0 && F_ <= 16384) {
      mmq::swiglu_clamped_quantize(gate_rows, gate_rows + static_cast<int64_t>(l) * F_, mmq_act, down.type, l, F_,
                                   0.0f, st, nullptr, true);
      product_mmq(down, mmq_act, ffn_out, F_, W, l);
    } else {
      kernels::swiglu_scaled(gate_rows, gate_rows + static_cast<int64_t>(l) * F_, nullptr, nullptr, swiglu_rows, l, F_,
                             F_, st);
      product(down, swiglu_rows, ffn_out, F_, W, l);
    }
    done += l;
  }
  layer_in = in0;
  ffn_out = out0;
  return true;
}

}  // namespace trevik::models::hy4flash
