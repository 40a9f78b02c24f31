// The block drafter's runners: the feature projection of the tapped target layers (windows and
// prompt chunks), its context K/V from the rows a window kept or a chunk read, and the drafting
// of one block of rows {last accepted token, mask tokens...} per session, scored with the LM
// head and turned into a draft chain or a UBTree.
#include <algorithm>
#include <vector>

#include "dense/model.h"
#include "dense/session.h"
#include "kernels/attention/gqa_window.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/draft_tree/draft_tree.h"
#include "kernels/elementwise.h"
#include "kernels/sampler/token_logprobs.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "prefill/mmq/mmq.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::dense {

namespace {

// Floats of one pick record: the reported id and its log-probability, then 64 alternatives.
constexpr int32_t kPickFloats = 130;

// The first graph slot of the context graphs (one per row count 1 to 32).
constexpr size_t kContextGraphSlot = 134;
// The captured drafting bodies of one session: a chain, or a UBTree.
constexpr size_t kChainDraftGraphSlot = 132;
// The slot ranges must stay apart: block_context adds the row count to 134, so counts 1 to 32 use
// slots 135 to 166, clear of 132 and 133.
constexpr size_t kTreeDraftGraphSlot = 133;

// Repeats each row's position three times, in row order: first 100 with 2 rows gives 100, 100,
// 100, 101, 101, 101. Positions are narrowed to 32 bits, so they must stay below 2^31.
std::vector<int32_t> equal_triples(int64_t first, int64_t rows) {
  std::vector<int32_t> t(3 * static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i)
    for (int a = 0; a < 3; ++a) t[static_cast<size_t>(3 * i + a)] = static_cast<int32_t>(first + i);
  return t;
}

}  // namespace

const kernels::RopeSpec& Model::drafter_rope() const {
  if (!drafter_rope_ready_) {
    kernels::RopeSpec r;
    r.n_rot = drafter.head_dim;
    r.base = drafter.rope_freq_base;
    r.scaling = kernels::RopeScaling{};  // not enabled
    drafter_rope_ = kernels::rope_spec_fill(r);
    drafter_rope_ready_ = true;
  }
  return drafter_rope_;
}

// Returns the place of the layer in target_layers, not the layer number, because that place picks
// the fc matrix: with target layers {3, 9, 15}, layer 9 gives 1. -1 stands for an untapped layer
// and for a drafter setting other than 2.
int32_t Model::tap_index(int32_t layer) const {
  if (settings.drafter != 2) return -1;
  const auto& t = drafter.target_layers;
  const auto it = std::find(t.begin(), t.end(), layer);
  return it == t.end() ? -1 : static_cast<int32_t>(it - t.begin());
}

// Builds the context as a running sum over the tapped layers: k 0 overwrites it and higher k add
// to it. The layer listed first in target_layers must therefore be projected before the others, or
// its overwrite would discard what they had added.
void Model::tap_project(int32_t k, const uint16_t* rows_bf16, float* context, int64_t rows,
                        cudaStream_t stream) {
  const Linear& w = drafter.fc[static_cast<size_t>(k)];
  float* out = static_cast<float*>(dec.out);
  const void* in = rows_bf16;
  if (!window_gemm_type(w.type)) {
    kernels::to_f32(rows_bf16, out, rows * w.cols, stream);
    in = prepare_rows(out, w.type, w.cols, rows, stream);
  }
  if (k == 0) {
    product(w, in, context, rows, stream);
  } else {
    product(w, in, out, rows, stream);
    kernels::add_scaled(context, out, nullptr, rows * n_embd, stream);
  }
}

void Model::window_tap(int32_t layer, float* context, int64_t rows, cudaStream_t stream) {
  const int32_t k = context ? tap_index(layer) : -1;
  if (k >= 0) tap_project(k, static_cast<const uint16_t*>(dec.resid), context, rows, stream);
}

// The prompt form of window_tap, summing into pr.taps; a null pr.taps switches it off.
// chunk_layers calls it after the layer's feed-forward step, so pr.resid holds the finished rows.
// pr.normed and, for k above 0, pr.out are overwritten as scratch.
void Model::chunk_tap(SessionCard& card, int32_t layer, int32_t rows) {
  const int32_t k = pr.taps ? tap_index(layer) : -1;
  if (k < 0) return;
  cudaStream_t s = card.stream;
  const Linear& w = weights.block_drafter.fc[static_cast<size_t>(k)];
  float* normed = static_cast<float*>(pr.normed);
  kernels::to_f32(static_cast<const uint16_t*>(pr.resid), normed, static_cast<int64_t>(rows) * n_embd, s);
  // chunk_product is given no input rows: it reads what the latest chunk_quantize prepared, so the
  // two calls must stay in this order with the same type.
  chunk_quantize(normed, w.type, w.cols, rows, s);
  if (k == 0) {
    chunk_product(w, static_cast<float*>(pr.taps), rows, s);
  } else {
    chunk_product(w, static_cast<float*>(pr.out), rows, s);
    kernels::add_scaled(static_cast<float*>(pr.taps), static_cast<const float*>(pr.out), nullptr,
                        static_cast<int64_t>(rows) * n_embd, s);
  }
}

// Feeds the drafter's caches from a prompt chunk: the features are normalised once, then each
// drafter layer projects its own keys and values from them into the session's rings. Returns
// without work when the session has no rings, the drafter has no layers or the chunk is empty.
void Model::chunk_drafter_kv(SessionCard& card, const float* features, int32_t rows, int64_t position) {
  const BlockDrafterWeights& d = weights.block_drafter;
  if (card.block_k.empty() || d.layers.empty() || rows < 1) return;
  // The ring keeps the last block_ctx_rows positions: earlier rows of a long chunk would land on
  // the same cells in the same launch.
  const int64_t skip = std::max<int64_t>(0, rows - card.block_ctx_rows);
  // With 700 rows at position 1000 and a ring of 512, skip is 188: the last 512 rows are written,
  // starting at position 1188.
  const int32_t n = static_cast<int32_t>(rows - skip);
  const int64_t first = position + skip;
  cudaStream_t s = card.stream;
  float* normed = static_cast<float*>(pr.normed);
  kernels::rms_norm_rows(features + skip * n_embd, static_cast<const float*>(d.hidden_norm), normed, n,
                         n_embd, d.rms_eps, s);
  // One conversion serves every projection below, so the key and value matrices of all drafter
  // layers have to share the type of layer 0's key matrix.
  chunk_quantize(normed, d.layers[0].attn_k.type, n_embd, n, s);
  const std::vector<int32_t> triples = equal_triples(first, n);
  const int32_t bounds[2] = {0, n};
  cudaMemcpyAsync(pr.chunk_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  cudaMemcpyAsync(pr.positions, triples.data(), triples.size() * 4, cudaMemcpyHostToDevice, s);
  for (size_t j = 0; j < d.layers.size(); ++j) {
    const BlockDrafterLayer& y = d.layers[j];
    chunk_product(y.attn_k, static_cast<float*>(pr.k), n, s);
    chunk_product(y.attn_v, static_cast<float*>(pr.v), n, s);
    kernels::attn_qk_prepare(nullptr, static_cast<const float*>(pr.k), static_cast<const float*>(pr.v),
                             nullptr, static_cast<const float*>(y.attn_k_norm), d.rms_eps, drafter_rope(),
                             pr.positions, n, 0, d.n_head_kv, nullptr, card.block_k[j], card.block_v[j],
                             first, s, d.head_dim, false, card.block_ctx_rows);
  }
}

// Replays a recorded graph, or else runs the body directly and then once more under capture, which
// records the launches without executing them. Host values the body reads are frozen into the
// graph, so whatever changes between calls must reach it through device memory at fixed addresses.
// A failed capture still returns true, because the direct run has done the work; the next call
// tries again.
bool Model::run_graphed(core::CapturedGraph& graph, cudaStream_t s, const std::string& label, std::string& error,
                        const std::function<void()>& body) {
  if (graph.recorded()) {
    std::string text;
    if (graph.launch(s, text)) return true;
    error = label + " graph: " + text;
    cudaGetLastError();
    return false;
  }
  body();
  if (!check_cuda(label.c_str(), error)) return false;
  // A capture that fails leaves the slot empty; its error is the caller's final check.
  std::string text;
  if (graph.begin(s, text, cudaStreamCaptureModeRelaxed)) {
    body();
    if (!graph.end(s, text)) graph.reset();
  } else {
    graph.reset();
  }
  return true;
}

// Turns the projected rows in card.tap_rows into drafter keys and values. It runs under capture,
// so the position comes from dec.window_pos and dec.bd_positions on the device, while the row
// count and the session's buffer addresses are frozen; hence one graph per session and row count.
void Model::block_context_body(SessionCard& card, int32_t rows, cudaStream_t stream) {
  // The launch settings are shared state: they are saved here and put back at the end, so a new
  // early return between the two would leak them into the caller's launches.
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  const BlockDrafterWeights& d = drafter;
  float* normed = static_cast<float*>(dec.normed);
  kernels::rms_norm_rows(static_cast<const float*>(card.tap_rows), static_cast<const float*>(d.hidden_norm),
                         normed, rows, n_embd, d.rms_eps, stream);
  const int32_t type = d.layers[0].attn_k.type;
  const void* in = prepare_rows(normed, type, n_embd, rows, stream);
  const auto* base = static_cast<const int32_t*>(dec.window_pos);
  for (size_t j = 0; j < d.layers.size(); ++j) {
    const BlockDrafterLayer& y = d.layers[j];
    products(normed, in, type,
             {{&y.attn_k, static_cast<float*>(dec.bd_k)}, {&y.attn_v, static_cast<float*>(dec.bd_v)}}, rows,
             stream);
    kernels::attn_qk_prepare(
        nullptr, static_cast<const float*>(dec.bd_k), static_cast<const float*>(dec.bd_v), nullptr,
        static_cast<const float*>(y.attn_k_norm), d.rms_eps, drafter_rope(),
        static_cast<const int32_t*>(dec.bd_positions), rows, 0, d.n_head_kv, nullptr, card.block_k[j],
        card.block_v[j], 0, stream, d.head_dim, false, card.block_ctx_rows, base);
  }
  kernels::pdl_restore(saved);
}

bool Model::block_context(SessionCard& card, int32_t rows, int64_t position, std::string& error) {
  if (rows < 1 || rows > 32) {
    error = "block drafter context: invalid row count";
    return false;
  }
  cudaStream_t s = card.stream;
  // Sessions have their own streams but share the dec buffers. Waiting on ws_event here and
  // recording it after the last launch lines up their work on the device without blocking the
  // host.
  cudaStreamWaitEvent(s, ws_event, 0);
  const int32_t bounds[2] = {0, rows};
  // The position travels as 8 bytes but the kernels get an int32 pointer, so they find its low
  // half first: position 5000 is read as 5000 followed by 0.
  const int64_t base[2] = {position, 0};
  const std::vector<int32_t> triples = equal_triples(position, rows);
  // Pageable sources: the copies are staged before the calls return.
  cudaError_t e = cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess) e = cudaMemcpyAsync(dec.window_pos, base, sizeof base[0], cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(dec.bd_positions, triples.data(), triples.size() * 4, cudaMemcpyHostToDevice, s);
  if (e != cudaSuccess) return cuda_fail("block drafter context", e, error);
  // The next call of this row count replays the body: the position comes from the uploaded base.
  if (!run_graphed(card.graphs[kContextGraphSlot + static_cast<size_t>(rows)], s, "block drafter context", error,
                   [&] { block_context_body(card, rows, s); }))
    return false;
  cudaEventRecord(ws_event, s);
  return check_cuda("block drafter context", error);
}

// Uploads where each session's block starts, so a convolution can keep to one block. The device
// block is allocated once, owned by device_blocks and refilled per call; its fixed address lets a
// captured body keep pointing at it. When the allocation fails, the error is cleared, null is
// returned and the next call tries again.
const kernels::WindowSegs* Model::drafter_segments(const int32_t* starts, int32_t count,
                                                   cudaStream_t stream) {
  if (!bd_segs) {
    if (cudaMalloc(&bd_segs, sizeof(kernels::WindowSegs)) != cudaSuccess) {
      cudaGetLastError();
      bd_segs = nullptr;
      return nullptr;
    }
    device_blocks.push_back(bd_segs);
  }
  kernels::WindowSegs segs;
  segs.n_segs = count;
  for (int32_t i = 0; i < count && i < 65; ++i) segs.starts[i] = starts[i];
  // A pageable source: the copy is staged before the call returns.
  cudaMemcpyAsync(bd_segs, &segs, sizeof segs, cudaMemcpyHostToDevice, stream);
  return static_cast<const kernels::WindowSegs*>(bd_segs);
}

// Joins the sessions' blocks into one run of rows, uploads tokens and positions, and runs or
// replays the drafting body. starts holds running totals: blocks of 8 and 10 rows give {0, 8, 18}.
// The limits on sessions, rows per block and total rows are checked before any upload.
bool Model::block_draft_batch(SessionCard* const* cards, const int32_t* tokens, const int64_t* positions,
                              const int32_t* rows, int32_t count, std::string& error, cudaStream_t stream) {
  const BlockDrafterWeights& d = drafter;
  if (count < 1 || count > 128) {
    error = "block drafter: a batch of " + std::to_string(count) + " sessions";
    return false;
  }
  std::vector<int32_t> starts(static_cast<size_t>(count) + 1, 0);
  for (int32_t i = 0; i < count; ++i) {
    if (rows[i] < d.block_size || rows[i] > 32) {
      error = "block drafter: a block of " + std::to_string(rows[i]) + " rows";
      return false;
    }
    starts[static_cast<size_t>(i) + 1] = starts[static_cast<size_t>(i)] + rows[i];
  }
  const int32_t total = starts.back();
  if (total > 128) {
    error = "block drafter: a batch of " + std::to_string(total) + " rows";
    return false;
  }
  cudaStream_t s = stream ? stream : cards[0]->stream;
  cudaStreamWaitEvent(s, ws_event, 0);
  std::vector<int32_t> ids, triples;
  for (int32_t i = 0; i < count; ++i) {
    // A session with token 42 at position 100 and 4 rows adds the ids 42, mask, mask, mask at
    // positions 100 to 103, three entries per position.
    for (int32_t j = 0; j < rows[i]; ++j) {
      ids.push_back(j == 0 ? tokens[i] : d.mask_token_id);
      for (int a = 0; a < 3; ++a) triples.push_back(static_cast<int32_t>(positions[i] + j));
    }
  }
  const int32_t bounds[2] = {0, total};
  cudaError_t e = cudaSuccess;
  // The draft kernels at the end of the body receive mtp_tok, so it must hold the last accepted
  // token before they run.
  for (int32_t i = 0; i < count && e == cudaSuccess; ++i)
    e = cudaMemcpyAsync(cards[i]->mtp_tok, &tokens[i], 4, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(dec.tokens, ids.data(), ids.size() * 4, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(dec.bd_positions, triples.data(), triples.size() * 4, cudaMemcpyHostToDevice, s);
  if (e != cudaSuccess) return cuda_fail("block drafter", e, error);
  const kernels::WindowSegs* segs = d.conv_group > 0 ? drafter_segments(starts.data(), count, s) : nullptr;
  // One greedy session over its whole context with a window-GEMM head replays a captured body:
  // its position comes from the uploaded base, and nothing in it depends on the row count.
  SessionCard& first = *cards[0];
  // Each condition removes a host value that a graph would freeze. Several sessions or another row
  // count change the launches; another head type needs a host upload inside the body; a shorter
  // sliding window or a later context start depends on the position; and a nonzero temperature
  // brings a seed and an offset that can differ from call to call.
  const bool graphed = count == 1 && window_gemm_type(weights.output.type) &&
                       d.sliding_window >= settings.max_context && first.block_ctx_start == 0 &&
                       rows[0] == d.block_size && first.draft_temp == 0.0f;
  if (!graphed) {
    block_draft_body(cards, positions, rows, starts.data(), count, segs, nullptr, s);
  } else {
    const int64_t base[2] = {positions[0], 0};
    // A pageable source: the copy is staged before the call returns.
    e = cudaMemcpyAsync(dec.window_pos, base, sizeof base[0], cudaMemcpyHostToDevice, s);
    if (e != cudaSuccess) return cuda_fail("block drafter", e, error);
    const auto* at = static_cast<const int32_t*>(dec.window_pos);
    // Must match the tree test at the end of block_draft_body: the two forms record different
    // kernels, and a mismatch would replay a chain where a tree is expected, or the reverse.
    const bool tree = d.unary_scale != nullptr && first.tree_dev != nullptr && first.plain_draw != 0;
    if (!run_graphed(first.graphs[tree ? kTreeDraftGraphSlot : kChainDraftGraphSlot], s, "block drafter", error,
                     [&] { block_draft_body(cards, positions, rows, starts.data(), count, segs, at, s); }))
      return false;
  }
  cudaEventRecord(ws_event, s);
  return check_cuda("block drafter", error);
}

// Runs the joined blocks through the drafter layers, then scores and drafts per session. A null
// base means a direct run with host positions; otherwise the body may be under capture and the
// positions come from the device. The blocks' keys and values go into the same rings as the
// context, from positions[i] on, so a later write for those positions replaces them.
void Model::block_draft_body(SessionCard* const* cards, const int64_t* positions, const int32_t* rows,
                             const int32_t* starts, int32_t count, const kernels::WindowSegs* segs,
                             const int32_t* base, cudaStream_t s) {
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  const BlockDrafterWeights& d = drafter;
  const int64_t n = starts[count], E = n_embd;
  const int64_t Hd = d.n_head, Kd = d.n_head_kv, Dd = d.head_dim;
  auto* resid = static_cast<uint16_t*>(dec.resid);
  float* normed = static_cast<float*>(dec.normed);
  embed_tokens(dec.tokens, n, s);
  int64_t widest = 0;
  for (int32_t i = 0; i < count; ++i) widest = std::max(widest, cards[i]->block_ctx_rows);
  // The convolution form: each session's block is its own history; a convolution's dynamic taps
  // [0, 2 groups) and static taps [0, 2 x n_embd) shape its input, the taps after them its output.
  const bool conv = d.conv_group > 0;
  // With 1024 embedding values and a conv_group of 16 there are 64 groups: a row has 256 dynamic
  // taps, the first 128 for the input and the rest for the output.
  const int64_t groups = conv ? E / d.conv_group : 0;
  float* hidden = static_cast<float*>(dec.bd_hidden);
  float* dyn = static_cast<float*>(dec.bd_conv);
  // Writes the dynamic taps of both halves to dyn and leaves the convolved input in hidden. The
  // matching convolve_out reads the second half, so no other convolve_in may come between them. In
  // both lambdas base means the static taps and hides the position pointer of the same name.
  auto convolve_in = [&](const void* norm, const Linear& w, const void* base, int32_t next_type) {
    const void* x = prepare_normed(resid, norm, normed, w.type, E, n, d.rms_eps, s);
    product(w, x, dyn, n, s);
    kernels::dyn_conv2(normed, dyn, 4 * groups, static_cast<const float*>(base), hidden, n, E, d.conv_group,
                       s, segs);
    return prepare_rows(hidden, next_type, E, n, s);
  };
  // Takes the place of product_add when convolving: the projection has to be convolved before it
  // is added to the residual, so it goes through dec.out and hidden first. hidden can be reused
  // because its input rows have been consumed by then.
  auto convolve_out = [&](const Linear& w, const void* in, const void* base) {
    float* out = static_cast<float*>(dec.out);
    product(w, in, out, n, s);
    kernels::dyn_conv2(out, dyn + 2 * groups, 4 * groups, static_cast<const float*>(base) + 2 * E, hidden, n,
                       E, d.conv_group, s, segs);
    kernels::add_scaled_bf16(resid, hidden, nullptr, n * E, s);
  };
  for (size_t j = 0; j < d.layers.size(); ++j) {
    const BlockDrafterLayer& y = d.layers[j];
    const float* attn_rows = conv ? hidden : normed;
    const void* in = conv ? convolve_in(y.attn_norm, y.attn_conv, y.attn_conv_base, y.attn_q.type)
                          : prepare_normed(resid, y.attn_norm, normed, y.attn_q.type, E, n, d.rms_eps, s);
    products(attn_rows, in, y.attn_q.type,
             {{&y.attn_q, static_cast<float*>(dec.bd_q)},
              {&y.attn_k, static_cast<float*>(dec.bd_k)},
              {&y.attn_v, static_cast<float*>(dec.bd_v)}},
             n, s);
    std::vector<kernels::WindowAttnSeg> windows(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      SessionCard& card = *cards[i];
      const int64_t at = starts[i];
      kernels::attn_qk_prepare(
          static_cast<const float*>(dec.bd_q) + at * Hd * Dd,
          static_cast<const float*>(dec.bd_k) + at * Kd * Dd,
          static_cast<const float*>(dec.bd_v) + at * Kd * Dd, static_cast<const float*>(y.attn_q_norm),
          static_cast<const float*>(y.attn_k_norm), d.rms_eps, drafter_rope(),
          static_cast<const int32_t*>(dec.bd_positions) + 3 * at, rows[i], static_cast<int>(Hd),
          static_cast<int>(Kd), static_cast<float*>(dec.bd_a) + at * Hd * Dd, card.block_k[j],
          card.block_v[j], base ? 0 : positions[i], s, static_cast<int>(Dd), false, card.block_ctx_rows, base);
      kernels::WindowAttnSeg& w = windows[static_cast<size_t>(i)];
      w.k16 = card.block_k[j];
      w.v16 = card.block_v[j];
      // With a base the positions are read when the kernels run (from 0: the whole context).
      const int64_t from = base ? 0 : positions[i];
      w.n_past = from;
      w.rows = rows[i];
      w.kv_len = from + rows[i];
      w.window = d.sliding_window;
      w.ring = card.block_ctx_rows;
      // Keeps the lower bound from passing the block's first position: with from at 100, a start
      // of 40 gives 40, a start of 250 gives 100 and a negative start gives 0.
      w.min_pos = card.block_ctx_start < 0 ? 0 : std::min(from, card.block_ctx_start);
      w.pos_dev = base;
    }
    kernels::gqa_window_attn_segs(static_cast<const float*>(dec.bd_a), static_cast<int>(Hd),
                                  static_cast<int>(Kd), static_cast<int>(Dd), windows.data(), count,
                                  static_cast<float*>(dec.bd_attn_partials), widest,
                                  static_cast<float*>(dec.bd_b), s);
    const void* attn = prepare_rows(static_cast<const float*>(dec.bd_b), y.attn_output.type, Hd * Dd, n, s);
    if (conv)
      convolve_out(y.attn_output, attn, y.attn_conv_base);
    else
      product_add(y.attn_output, attn, resid, n, s);
    const void* ffn_in =
        conv ? convolve_in(y.post_attention_norm, y.ffn_conv, y.ffn_conv_base, y.ffn_gate.type)
             : prepare_normed(resid, y.post_attention_norm, normed, y.ffn_gate.type, E, n, d.rms_eps, s);
    float* act = static_cast<float*>(dec.act);
    gate_up_swiglu(y.ffn_gate, y.ffn_up, conv ? hidden : normed, ffn_in, act, n, s);
    const void* down_in = prepare_rows(act, y.ffn_down.type, y.ffn_gate.rows, n, s);
    if (conv)
      convolve_out(y.ffn_down, down_in, y.ffn_conv_base);
    else
      product_add(y.ffn_down, down_in, resid, n, s);
  }
  // One session scores its mask rows only; a batch scores every row.
  const int64_t skip = count == 1 ? 1 : 0;
  // Row 0 of a block holds the accepted token and yields no draft. A single block of 8 can drop it
  // by starting one row later, which leaves 7; in a batch those rows lie between the blocks, so
  // the 16 rows of two such blocks are all scored.
  const int64_t scored = n - skip;
  const Linear& head = weights.output;
  if (skip > 0 && !window_gemm_type(head.type)) {
    // MMQ reads the row bounds; the window GEMM takes the row count itself.
    const int32_t bounds[2] = {0, static_cast<int32_t>(scored)};
    cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  }
  const void* head_in = prepare_normed(resid + skip * E, d.norm, normed, head.type, E, scored, d.rms_eps, s);
  float* logits = static_cast<float*>(dec.logits);
  // A low-precision head of more than 262144 rows drafts from its first 262144.
  const bool low = head.type == kTypeF8E4M3 || head.type == kTypeNvfp4Planes;
  const int64_t V = low && head.rows > 262144 ? 262144 : n_vocab;
  head_product(head, V, head_in, logits, scored, s);
  float* selector = static_cast<float*>(dec.bd_selector);
  const bool selecting = d.selector_hidden != nullptr && d.selector_rank > 0;
  if (selecting) {
    // Projects the normalised final rows to selector_rank values each. It reads the f32 rows
    // prepare_normed left in normed, so nothing may overwrite them between the head and here.
    kernels::wgemm::wgemm_pack(normed, E, E, static_cast<int>(scored),
                               static_cast<kernels::wgemm::bf16*>(dec.pack), s);
    kernels::wgemm::WindowGemm g;
    g.kind = kernels::wgemm::kBf16;
    g.k = E;
    g.mats[0].weights = d.selector_hidden;
    g.mats[0].rows = d.selector_rank;
    g.mats[0].out = selector;
    g.mats[0].ld = d.selector_rank;
    kernels::wgemm::WindowGemmWorkspace ws{wgemm_ws.partials, wgemm_ws.counters, wgemm_ws.partial_floats,
                                           wgemm_ws.counter_count};
    g.run(static_cast<const kernels::wgemm::bf16*>(dec.pack), static_cast<int>(scored), ws, s);
  }
  float* picks = static_cast<float*>(dec.bd_tail);
  // A pick record has room for 64 alternatives, 2 + 64 x 2 = 130 floats, which sets the upper
  // limit.
  const int k = std::clamp(d.selector_top_k, 1, 64);
  for (int32_t i = 0; i < count; ++i) {
    SessionCard& card = *cards[i];
    // For two blocks of 8 the second session's first draft is row 9, since row 8 is its accepted
    // token; a single session has already dropped that row.
    const int64_t first = count == 1 ? 0 : starts[i] + 1;  // the session's first scored row
    const int32_t drafts = rows[i] - 1;
    // The sessions reuse one picks buffer. This works because a session's draft kernel is queued
    // on the same stream before the next session's scoring overwrites the records.
    kernels::token_logprobs(logits + first * V, drafts, static_cast<int>(V), dec.tokens + starts[i] + 1, k,
                            reinterpret_cast<kernels::LogprobRecord*>(picks),
                            static_cast<kernels::LogprobChunk*>(dec.logprob_blocks), s);
    const float* h = selecting ? selector + first * d.selector_rank : nullptr;
    const auto* pred = static_cast<const __nv_bfloat16*>(d.selector_pred);
    const auto* succ = static_cast<const __nv_bfloat16*>(d.selector_succ);
    const auto* unary = static_cast<const float*>(d.unary_scale);
    const auto* corr = static_cast<const float*>(d.corr_scale);
    const float* cand = picks;
    if (d.unary_scale != nullptr && card.tree_dev != nullptr && card.plain_draw != 0) {
      kernels::candidate_tree(cand, kPickFloats, k, h, pred, succ, d.selector_rank, card.mtp_tok, drafts,
                              std::clamp(settings.spec, 2, 32),
                              static_cast<kernels::DraftTree*>(card.tree_dev), s, unary, corr);
    } else {
      kernels::CandidateDraw draw;
      draw.temperature = card.draft_temp;
      draw.seed = card.draft_seed;
      // The position of the first mask row: a block at position 100 starts drawing at offset 101.
      draw.offset = static_cast<uint64_t>(positions[i] + 1);
      // The candidate lists are kept only where they fit their buffers.
      if (static_cast<int64_t>(drafts) * k * 4 <= kCandidateBytes) {
        draw.ids_out = static_cast<int32_t*>(card.candidates[0]);
        draw.probs_out = static_cast<float*>(card.candidates[1]);
      }
      kernels::candidate_path(cand, kPickFloats, k, h, pred, succ, d.selector_rank, card.mtp_tok, drafts,
                              static_cast<int32_t*>(card.block_tokens), static_cast<float*>(card.block_probs),
                              &draw, s, unary, corr);
    }
  }
  kernels::pdl_restore(saved);
}

}  // namespace trevik::dense
