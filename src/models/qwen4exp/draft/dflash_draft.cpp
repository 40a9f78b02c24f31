// DFlash 2 drafts: one block of rows per session (the anchor, then mask rows) through the draft
// layers over the session's context rings, the final norm, the target's head and the candidate
// selector; batch drafts run up to 64 slots in groups of at most 320 rows.
#include <algorithm>
#include <chrono>
#include <exception>

#include "kernels/attention/gqa_window.h"
#include "kernels/decode_moe/head_topk.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/draft_tree/draft_tree.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/dflash_guard.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/serve/native_head.h"

namespace trevik::models::qwen4exp {

namespace wg = kernels::wgemm;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The solo draft this thread is capturing (null: none), or the members of the batch draft it is
// capturing (null: none; each member's rows one block of the batch's in order).
thread_local DflashCapture* t_capture = nullptr;
thread_local std::vector<DflashCapture>* t_members = nullptr;

// The `count` BF16 codes at p appended to the capture's steps once the stream has got there
// (empty where a copy fails); of a batch draft, each member's share of them (its block's rows)
// to its own.
void capture_step(const void* p, int64_t count, cudaStream_t stream) {
  // While a batch is captured this branch takes every step, even when t_capture points at a
  // member, so a step is split among the members and not also added whole to one of them.
  if (t_members != nullptr) {
    // The division is exact because run_layers passes rows * width with rows = block * n. With 3
    // members, a block of 8 and width E, count is 24 * E and each share is 8 * E, which is one
    // block.
    const auto n = static_cast<int64_t>(t_members->size()), share = count / n;
    std::vector<uint16_t> all(static_cast<size_t>(count));
    const bool ok = cudaStreamSynchronize(stream) == cudaSuccess &&
                    cudaMemcpy(all.data(), p, all.size() * 2, cudaMemcpyDeviceToHost) == cudaSuccess;
    if (!ok) cudaGetLastError();
    // Each member gets an entry even when the copy failed, so the index of a step means the same
    // point of the same layer in every member's capture.
    for (int64_t j = 0; j < n; ++j) {
      std::vector<uint16_t>& v = (*t_members)[static_cast<size_t>(j)].steps.emplace_back();
      if (ok) v.assign(all.begin() + j * share, all.begin() + (j + 1) * share);
    }
    return;
  }
  if (t_capture == nullptr) return;
  std::vector<uint16_t>& v = t_capture->steps.emplace_back(static_cast<size_t>(count));
  if (cudaStreamSynchronize(stream) != cudaSuccess ||
      cudaMemcpy(v.data(), p, v.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    // Clearing keeps the entry in place but empty, so later steps do not shift down by one.
    v.clear();
  }
}

// The block's queries (rows x width floats at q) and its FP16 key then value cells (rows of
// `kv` values from ring cell `first` on, modulo `ring`) appended to the capture once the stream
// has got there.
void capture_attention(const float* q, int64_t width, const void* keys, const void* values, int64_t first,
                       int64_t rows, int64_t kv, int64_t ring, cudaStream_t stream) {
  // During a batch draft this passes only because run_layers points t_capture at one member around
  // each call.
  if (t_capture == nullptr) return;
  std::vector<float>& qs = t_capture->queries.emplace_back(static_cast<size_t>(rows * width));
  std::vector<uint16_t>& cells = t_capture->cells.emplace_back(static_cast<size_t>(2 * rows * kv));
  bool ok = cudaStreamSynchronize(stream) == cudaSuccess &&
            cudaMemcpy(qs.data(), q, qs.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
  for (int64_t plane = 0; ok && plane < 2; ++plane)
    for (int64_t t = 0; ok && t < rows; ++t) {
      // Rows are copied one at a time because a block may wrap in the ring: with ring 1024, first
      // 1022 and 8 rows, the cells read are 1022, 1023, then 0 to 5. Keys fill the first rows * kv
      // values of the capture and values the second half, so value row 2 of 8 lands at row 10.
      const auto* base = static_cast<const uint16_t*>(plane == 0 ? keys : values) + ((first + t) % ring) * kv;
      ok = cudaMemcpy(cells.data() + (plane * rows + t) * kv, base, static_cast<size_t>(kv) * 2,
                      cudaMemcpyDeviceToHost) == cudaSuccess;
    }
  // Both entries are emptied whichever copy failed, so queries are not kept without their matching
  // cells.
  if (!ok) {
    cudaGetLastError();
    qs.clear();
    cells.clear();
  }
}

}  // namespace

// Runs the n blocks through every layer, updating x_rows in place as the residual. The caller must
// already have filled x_rows, queued the upload of segs with the block starts for this n, and put
// three position values per row at triplets. Steps hand rows on through the one packed buffer,
// each overwriting the last, so a capture has to come directly after the step it records.
void Dflash2Drafter::run_layers(const int64_t* sessions, const int64_t* positions, int32_t n, const int32_t* triplets,
                                bool solo, cudaStream_t stream) {
  const Dflash2Settings& s = settings;
  const int64_t block = s.block, rows = block * n, E = n_embd, G = groups_;
  auto* packed = lanes[0].packed;
  auto* packed_bf16 = reinterpret_cast<wg::bf16*>(packed);
  float* k_rows = lanes[0].k_rows;
  float* v_rows = lanes[0].v_rows;
  Dflash2Workspace& ws = lanes[0].workspace;
  const auto* table = static_cast<const kernels::WindowSegs*>(segs);
  const auto ring = static_cast<int64_t>(ring_rows);
  for (size_t l = 0; l < layer_weights.size(); ++l) {
    const DraftLayerWeights& y = layer_weights[l];
    // The norm leaves its result twice: as BF16 in packed for the product below, and as floats in
    // norm_rows, which the convolution reads after that product.
    wg::wgemm_norm_pack(x_rows, y.input_norm, s.eps, E, static_cast<int>(rows), packed_bf16, norm_rows, stream);
    capture_step(packed, rows * E, stream);
    // This product gives each row 4 * G kernel values. The first 2 * G serve the convolution
    // before attention and the last 2 * G the one after it, so conv_kernels has to stay untouched
    // until the end of the attention half.
    const Product conv_a{&y.attn_conv_proj, 4 * G, conv_kernels};
    run_products(&conv_a, 1, E, packed, rows, ws, 0, stream);
    // This overwrites packed with the convolved rows, so it must follow the kernel product, which
    // read the plain normed rows from there.
    kernels::dyn_conv2_bf16(norm_rows, conv_kernels, 4 * G, y.attn_conv_base, packed, rows, E, s.conv_group, stream,
                            table);
    capture_step(packed, rows * E, stream);
    // The three projections go in as one call since they share the same input rows in packed; only
    // their output widths and buffers differ.
    const Product qkv[3] = {{&y.q_proj, qw_, q_rows}, {&y.k_proj, kvw_, k_rows}, {&y.v_proj, kvw_, v_rows}};
    run_products(qkv, 3, E, packed, rows, ws, 0, stream);
    std::vector<kernels::WindowAttnSeg> windows(static_cast<size_t>(n));
    if (solo) {
      const RingPair& pair = rings[static_cast<size_t>(sessions[0])][l];
      // Besides the normed queries in attn_rows, this leaves the block's keys and values in the
      // session's ring from cell positions[0] on, modulo ring. The window attention below reads
      // them there, so it cannot run first.
      kernels::attn_qk_prepare(q_rows, k_rows, v_rows, y.q_norm, y.k_norm, s.eps, rope_, triplets, rows, s.heads,
                               s.kv_heads, attn_rows, pair.key, pair.value, positions[0], stream, s.head_dim, false,
                               ring);
      capture_attention(attn_rows, qw_, pair.key, pair.value, positions[0], rows, kvw_, ring, stream);
    } else {
      kernels::PrepSegs prep;
      prep.n_segs = n;
      for (int32_t j = 0; j < n; ++j) {
        const RingPair& pair = rings[static_cast<size_t>(sessions[j])][l];
        // Member j owns rows j * block up to the next start. With a block of 8 and n of 3 the
        // starts are 0, 8 and 16, and the closing entry after the loop is 24.
        prep.tok_start[j] = static_cast<int32_t>(j * block);
        prep.k_cache[j] = pair.key;
        prep.v_cache[j] = pair.value;
        prep.start[j] = positions[j];
      }
      prep.tok_start[n] = static_cast<int32_t>(rows);
      kernels::attn_qk_prepare_segs(q_rows, k_rows, v_rows, y.q_norm, y.k_norm, s.eps, rope_, triplets, s.heads,
                                    s.kv_heads, attn_rows, prep, stream, s.head_dim, false, ring);
      if (t_members != nullptr)
        for (int32_t j = 0; j < n; ++j) {
          const RingPair& pair = rings[static_cast<size_t>(sessions[j])][l];
          // t_capture is borrowed for one call at a time, so capture_attention can serve solo and
          // batch drafts alike: here it gets this member's slice of attn_rows and its own ring and
          // position.
          t_capture = &(*t_members)[static_cast<size_t>(j)];
          capture_attention(attn_rows + j * block * qw_, qw_, pair.key, pair.value, positions[j], block, kvw_, ring,
                            stream);
          t_capture = nullptr;
        }
    }
    for (int32_t j = 0; j < n; ++j) {
      const RingPair& pair = rings[static_cast<size_t>(sessions[j])][l];
      kernels::WindowAttnSeg& w = windows[static_cast<size_t>(j)];
      w.k16 = pair.key;
      w.v16 = pair.value;
      w.n_past = positions[j];
      w.rows = static_cast<int32_t>(block);
      // The key length takes in the block itself, so its rows can attend to one another as well as
      // to the context: at position 100 with a block of 8, n_past is 100 and kv_len 108.
      w.kv_len = positions[j] + block;
      w.window = s.window;
      w.ring = ring;
      w.causal = s.causal ? 1 : 0;
    }
    // The output replaces packed and is qw_ values wide per row, not E, which is why the capture
    // and the product below use qw_.
    kernels::gqa_window_attn_segs(attn_rows, s.heads, s.kv_heads, s.head_dim, windows.data(), n, attn_scratch,
                                  static_cast<int64_t>(att_rows), nullptr, stream, false, packed);
    capture_step(packed, rows * qw_, stream);
    const Product o{&y.o_proj, E, proj_out};
    run_products(&o, 1, qw_, packed, rows, ws, 2, stream);
    // Convolves with the second half of each row's kernels and of the base, then adds into x_rows.
    // With G at 4, a row has 16 kernel values: 0 to 7 were used before attention, and 8 to 15 are
    // used here, still at a stride of 16.
    kernels::dyn_conv2_add(proj_out, conv_kernels + 2 * G, 4 * G, y.attn_conv_base + 2 * E, x_rows, rows, E,
                           s.conv_group, stream, table);
    // The second norm reads x_rows after the attention result has been added, so it cannot be
    // moved above that addition.
    wg::wgemm_norm_pack(x_rows, y.post_attention_norm, s.eps, E, static_cast<int>(rows), packed_bf16, norm_rows,
                        stream);
    capture_step(packed, rows * E, stream);
    // The feed-forward half writes its own kernels over the attention half's, which have been
    // consumed by this point. Again the first half is used before the gated product and the second
    // half after it.
    const Product conv_m{&y.mlp_conv_proj, 4 * G, conv_kernels};
    run_products(&conv_m, 1, E, packed, rows, ws, 0, stream);
    kernels::dyn_conv2_bf16(norm_rows, conv_kernels, 4 * G, y.mlp_conv_base, packed, rows, E, s.conv_group, stream,
                            table);
    capture_step(packed, rows * E, stream);
    const Product gate_up[2] = {{&y.gate_proj, s.ff, gate_rows}, {&y.up_proj, s.ff, up_rows}};
    run_products(gate_up, 2, E, packed, rows, ws, 1, stream);
    // Gate and up rows are combined into packed at width s.ff, the input width the down projection
    // expects.
    kernels::swiglu_bf16(gate_rows, up_rows, packed, rows, s.ff, s.ff, stream);
    capture_step(packed, rows * s.ff, stream);
    const Product down{&y.down_proj, E, proj_out};
    run_products(&down, 1, s.ff, packed, rows, ws, 2, stream);
    kernels::dyn_conv2_add(proj_out, conv_kernels + 2 * G, 4 * G, y.mlp_conv_base + 2 * E, x_rows, rows, E,
                           s.conv_group, stream, table);
  }
}

// Queues one session's draft and returns true with the results still on their way to host_ids and
// host_probs; read_draft_solo waits for them. The anchor goes in at row 0, and the block - 1 mask
// rows after it yield the drafted tokens.
bool Dflash2Drafter::draft(int64_t session, int32_t anchor, int64_t position, cudaStream_t stream, std::string& error) {
  if (session < 0 || static_cast<uint64_t>(session) >= rings.size() || !head) {
    error = "dflash2: a draft for a session the drafter does not hold";
    return false;
  }
  if (!holds_session(session)) {
    error = "dflash2: a draft for a session without its rings";
    return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Dflash2Settings& s = settings;
  const int64_t block = s.block, E = n_embd, drafted = block - 1;
  host_tokens[0] = anchor;
  // Row i gets position + i in all three of its values. With a block of 8 and position 100, the
  // anchor is at index 0, the triplets fill 1 to 24, and row 2 has 102 at indices 7 to 9.
  for (int64_t i = 0; i < block; ++i)
    for (int a = 0; a < 3; ++a) host_tokens[1 + 3 * i + a] = static_cast<int32_t>(position + i);
  const NativeEmbedding* table = native_embedding();
  if (!table) {
    error = "dflash2: the target's embedding is not the native table";
    return false;
  }
  // The mask rows hold the same token in every draft, so they are embedded once and kept in
  // mask_rows. Their ids are staged behind the triplets, so that host range is not shared with the
  // upload below. On the device they briefly occupy tokens + 1, where the triplets go next, so the
  // embedding must be queued before that upload.
  if (!mask_ready) {
    int32_t* masks = host_tokens + 1 + 3 * block;
    for (int64_t i = 0; i < drafted; ++i) masks[i] = s.mask_token_id;
    cudaMemcpyAsync(tokens + 1, masks, static_cast<size_t>(drafted) * 4, cudaMemcpyHostToDevice, stream);
    table->embed_rows(tokens + 1, drafted, mask_rows, stream);
    mask_ready = true;
  }
  cudaMemcpyAsync(tokens, host_tokens, static_cast<size_t>(3 * block + 1) * 4, cudaMemcpyHostToDevice, stream);
  if (vocab_map && !upload_context_rows(&anchor, 1, stream, error)) return false;
  // Builds the block's input: cached mask embeddings in rows 1 onward, and the anchor's own
  // embedding in row 0.
  cudaMemcpyAsync(x_rows + E, mask_rows, static_cast<size_t>(drafted * E) * 4, cudaMemcpyDeviceToDevice, stream);
  table->embed_rows(tokens, 1, x_rows, stream);
  std::vector<DflashCapture>* store = dflash_capture_store();
  DflashCapture pending;
  try {
    const LaunchGuard guard;
    // pending is a local, so the thread's pointer to it is set only around run_layers and is
    // cleared both after it and in the handler below.
    t_capture = store != nullptr ? &pending : nullptr;
    kernels::WindowSegs one;
    // A solo draft is one segment covering rows 0 to block, so the convolutions take the same
    // table as in a batch.
    one.n_segs = 1;
    one.starts[0] = 0;
    one.starts[1] = static_cast<int32_t>(block);
    // A pageable source: the copy is staged before the call returns.
    cudaMemcpyAsync(segs, &one, sizeof one, cudaMemcpyHostToDevice, stream);
    run_layers(&session, &position, 1, tokens + 1, true, stream);
    t_capture = nullptr;
    auto* packed = lanes[0].packed;
    // Starts at x_rows + E to leave out the anchor row, whose next token is what the first mask
    // row is for. With a block of 8, 7 rows are normed, and from here packed, norm_rows and
    // candidates count from the first mask row.
    wg::wgemm_norm_pack(x_rows + E, final_norm, s.eps, E, static_cast<int>(drafted), reinterpret_cast<wg::bf16*>(packed),
                        norm_rows, stream);
    // With head_rows the candidates come straight from the BF16 rows in packed; otherwise
    // generic_head works from the float rows in norm_rows. Both fill kDflash2CandidateEntries
    // entries per drafted row, so the selection below does not depend on the path taken.
    if (head_rows) {
      kernels::head_topk::head_topk(reinterpret_cast<const __nv_bfloat16*>(packed), static_cast<int32_t>(drafted), 0, 1,
                                    head_rows, head_scales, vocab_map, vocab_map ? map_rows : target_vocab, candidates,
                                    static_cast<int32_t>(kDflash2CandidateEntries), topk_scratch, stream);
      candidate_ids(candidates, drafted, stream);
    } else {
      generic_head(norm_rows, drafted, candidates, stream);
    }
    // Reads the final-normed rows that are still in packed, so nothing may write to that buffer
    // between the norm and this product.
    const Product sel{&selector_proj, s.rank, selector_rows};
    run_products(&sel, 1, E, packed, drafted, lanes[0].workspace, 0, stream);
    const kernels::CandidateDraw draw{};
    // The path starts from the anchor, which is still at tokens[0], and writes one id and one
    // probability per drafted row.
    kernels::candidate_path(candidates, static_cast<int>(kDflash2CandidateEntries), s.top_k, selector_rows,
                            reinterpret_cast<const __nv_bfloat16*>(predecessor_codebook),
                            reinterpret_cast<const __nv_bfloat16*>(successor_codebook), s.rank, tokens,
                            static_cast<int>(drafted), out_ids, out_probs, &draw, stream, nullptr, nullptr,
                            pairs_scratch);
  } catch (const std::exception&) {
    t_capture = nullptr;
    // Takes the pending CUDA error off the thread, so that a later check does not mistake it for
    // its own.
    cudaGetLastError();
    error = "dflash2: draft failed on the device";
    return false;
  }
  cudaMemcpyAsync(host_ids, out_ids, static_cast<size_t>(drafted) * 4, cudaMemcpyDeviceToHost, stream);
  cudaMemcpyAsync(host_probs, out_probs, static_cast<size_t>(drafted) * 4, cudaMemcpyDeviceToHost, stream);
  // The copies above drop their return codes, so this check is where a failure to queue them shows
  // up. It does not wait for the device.
  if (cudaGetLastError() != cudaSuccess) {
    error = "dflash2: draft failed on the device";
    return false;
  }
  if (store != nullptr) {
    DflashCapture& c = pending;
    c.session = session;
    c.position = position;
    c.rows = drafted;
    c.anchor = anchor;
    c.normed.resize(static_cast<size_t>(drafted * E));
    // Full logits exist in head_logits only after generic_head. With head_rows the vector stays
    // empty, and the copy below skips it.
    if (!head_rows) c.logits.resize(static_cast<size_t>(drafted * target_vocab));
    // The wait also completes the queued copies into host_ids and host_probs, which are read a few
    // lines down.
    bool ok = cudaStreamSynchronize(stream) == cudaSuccess &&
              cudaMemcpy(c.normed.data(), norm_rows, c.normed.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess &&
              (c.logits.empty() ||
               cudaMemcpy(c.logits.data(), head_logits, c.logits.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess);
    if (!ok) {
      cudaGetLastError();
      c.normed.clear();
      c.logits.clear();
    }
    c.ids.assign(host_ids, host_ids + drafted);
    c.probs.assign(host_probs, host_probs + drafted);
    store->push_back(std::move(c));
  }
  // This is time spent in the call on the host. Work still queued at return is not in it, while a
  // capture adds its waits.
  draft_ms += ms_since(t0);
  ++drafts;
  return true;
}

// Waits for the stream, then copies out at most block - 1 entries and returns how many. With a
// block of 8, a `most` of 20 gives 7 and a negative one gives 0. The stream must be the one the
// draft was queued on, or the wait does not cover its copies.
int64_t Dflash2Drafter::read_draft_solo(cudaStream_t stream, int32_t* ids, float* probs, int64_t most) {
  cudaStreamSynchronize(stream);
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(most, settings.block - 1));
  std::copy(host_ids, host_ids + n, ids);
  std::copy(host_probs, host_probs + n, probs);
  return n;
}

bool Dflash2Drafter::draft_batch(const int64_t* sessions, const int32_t* anchors, const int64_t* positions, int32_t n,
                                 cudaStream_t stream, std::string& error) {
  if (n < 1 || n > 64 || !head) {
    error = "dflash2: a batch draft past the drafter's slots";
    return false;
  }
  // Every session is checked before anything is queued, so a bad one fails the batch without
  // leaving part of it running.
  for (int32_t j = 0; j < n; ++j)
    if (!holds_session(sessions[j])) {
      error = "dflash2: a draft for a session without its rings";
      return false;
    }
  const auto t0 = std::chrono::steady_clock::now();
  // Done once for all n anchors, ahead of the groups, which do not repeat it.
  if (vocab_map && !upload_context_rows(anchors, n, stream, error)) return false;
  const int32_t g = batch_group(settings.block);
  // If g is 40 and n is 64, the groups are slots 0 to 39 and then 40 to 63. The offset a goes
  // along so each group puts its results at its slots' places in the whole batch.
  for (int32_t a = 0; a < n; a += g) {
    const int32_t c = std::min(g, n - a);
    if (!draft_batch_group(sessions + a, anchors + a, positions + a, c, a, stream, error)) return false;
  }
  // Makes the first read_draft after this batch wait for the stream again.
  batch_synced = false;
  drafts += static_cast<uint64_t>(n);
  draft_ms += ms_since(t0);
  return true;
}

// Drafts slots a to a + n - 1. Device buffers are filled from their start by each group and reused
// by the next in stream order. The host buffers are offset by a instead, because an earlier
// group's copies may still be pending when the host gets here.
bool Dflash2Drafter::draft_batch_group(const int64_t* sessions, const int32_t* anchors, const int64_t* positions,
                                       int32_t n, int32_t a, cudaStream_t stream, std::string& error) {
  const Dflash2Settings& s = settings;
  const int64_t block = s.block, E = n_embd, drafted = block - 1, rows = n * block;
  if (n < 1 || rows > max_rows || n > 64 || a + n > 64) {
    error = "dflash2: a batch draft past the drafter's rows";
    return false;
  }
  const NativeEmbedding* table = native_embedding();
  if (!table) {
    error = "dflash2: the target's embedding is not the native table";
    return false;
  }
  // Each row takes four integers, one token and three position values. With a block of 8, slot 40
  // starts at 1280; a group of 24 slots then has its tokens in the first 192 entries and its
  // triplets in the next 576, ending at 2048, the full size for 64 slots.
  int32_t* stage = host_tokens + static_cast<int64_t>(a) * block * 4;
  for (int32_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < block; ++i) {
      stage[j * block + i] = i == 0 ? anchors[j] : s.mask_token_id;
      for (int c = 0; c < 3; ++c) stage[rows + 3 * (j * block + i) + c] = static_cast<int32_t>(positions[j] + i);
    }
  cudaMemcpyAsync(tokens, stage, static_cast<size_t>(rows * 4) * 4, cudaMemcpyHostToDevice, stream);
  // Anchors and masks are embedded together here, so a batch neither needs nor fills the solo
  // draft's mask_rows.
  table->embed_rows(tokens, rows, x_rows, stream);
  // With a capture store: each member's rows as the solo draft's capture has them.
  std::vector<DflashCapture>* store = dflash_capture_store();
  std::vector<DflashCapture> members(store != nullptr ? static_cast<size_t>(n) : 0);
  // A member's `count` floats at p from the device, once the stream has got there (empty where a
  // copy fails).
  const auto copied = [&](std::vector<float>& to, const float* p, int64_t count) {
    to.resize(static_cast<size_t>(count));
    if (cudaStreamSynchronize(stream) != cudaSuccess ||
        cudaMemcpy(to.data(), p, to.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
      cudaGetLastError();
      to.clear();
    }
  };
  try {
    const LaunchGuard guard;
    kernels::WindowSegs w;
    w.n_segs = n;
    for (int32_t j = 0; j <= n; ++j) w.starts[j] = static_cast<int32_t>(j * block);
    // A pageable source: the copy is staged before the call returns.
    cudaMemcpyAsync(segs, &w, sizeof w, cudaMemcpyHostToDevice, stream);
    t_members = store != nullptr ? &members : nullptr;
    // The triplets follow the rows tokens on the device as they do in the stage, hence tokens +
    // rows.
    run_layers(sessions, positions, n, tokens + rows, false, stream);
    t_members = nullptr;
    auto* packed = lanes[0].packed;
    // Norms the anchor rows too, which keeps the blocks evenly spaced. Everything below therefore
    // skips the anchor with + 1: in slot 1 with a block of 8, the first drafted row is row 9.
    wg::wgemm_norm_pack(x_rows, final_norm, s.eps, E, static_cast<int>(rows), reinterpret_cast<wg::bf16*>(packed),
                        norm_rows, stream);
    for (int32_t j = 0; j < static_cast<int32_t>(members.size()); ++j)
      copied(members[static_cast<size_t>(j)].normed, norm_rows + (j * block + 1) * E, drafted * E);
    const Product sel{&selector_proj, s.rank, selector_rows};
    run_products(&sel, 1, E, packed, rows, lanes[0].workspace, 0, stream);
    for (int32_t j = 0; j < n; ++j) {
      // Candidates keep the block spacing as well, so the entries of each anchor row are left
      // unset and the path below steps over them.
      float* out = candidates + (j * block + 1) * kDflash2CandidateEntries;
      if (head_rows) {
        kernels::head_topk::head_topk(reinterpret_cast<const __nv_bfloat16*>(packed) + (j * block + 1) * E,
                                      static_cast<int32_t>(drafted), 0, 1, head_rows, head_scales, vocab_map,
                                      vocab_map ? map_rows : target_vocab, out,
                                      static_cast<int32_t>(kDflash2CandidateEntries), topk_scratch, stream);
        candidate_ids(out, drafted, stream);
      } else {
        generic_head(norm_rows + (j * block + 1) * E, drafted, out, stream);
        // Each generic_head call writes from the start of head_logits, so a member's logits must
        // be copied before the next slot runs.
        if (!members.empty()) copied(members[static_cast<size_t>(j)].logits, head_logits, drafted * target_vocab);
      }
    }
    // The base pointers begin one row in, past the first anchor, and the closing strides move from
    // slot to slot: a whole block for candidates, selector rows and tokens, but only `drafted` for
    // the outputs, which are packed without gaps. The token stride lands on each slot's own
    // anchor.
    kernels::candidate_path_slots(candidates + kDflash2CandidateEntries, static_cast<int>(kDflash2CandidateEntries),
                                  s.top_k, selector_rows + s.rank, reinterpret_cast<const __nv_bfloat16*>(predecessor_codebook),
                                  reinterpret_cast<const __nv_bfloat16*>(successor_codebook), s.rank, tokens,
                                  static_cast<int>(drafted), out_ids, out_probs, stream, nullptr, nullptr, n,
                                  block * kDflash2CandidateEntries, block * s.rank, block, drafted);
  } catch (const std::exception&) {
    t_members = nullptr;
    cudaGetLastError();
    error = "dflash2: batch draft failed on the device";
    return false;
  }
  // Results are placed by slot in the batch: with a block of 8, a group starting at slot 40 writes
  // from entry 280, where read_draft looks for slot 40.
  const int64_t at = static_cast<int64_t>(a) * drafted;
  cudaMemcpyAsync(host_ids + at, out_ids, static_cast<size_t>(n * drafted) * 4, cudaMemcpyDeviceToHost, stream);
  cudaMemcpyAsync(host_probs + at, out_probs, static_cast<size_t>(n * drafted) * 4, cudaMemcpyDeviceToHost, stream);
  if (cudaGetLastError() != cudaSuccess) {
    error = "dflash2: batch draft failed on the device";
    return false;
  }
  if (store != nullptr) {
    // host_ids and host_probs are valid only after this wait. If it fails, the captures are still
    // stored, with ids and probs left empty.
    const bool synced = cudaStreamSynchronize(stream) == cudaSuccess;
    for (int32_t j = 0; j < n; ++j) {
      DflashCapture& c = members[static_cast<size_t>(j)];
      c.session = sessions[j];
      c.position = positions[j];
      c.rows = drafted;
      c.anchor = anchors[j];
      // This is the size of the group, which is smaller than the batch when the batch was split.
      c.batch = n;
      if (synced) {
        c.ids.assign(host_ids + at + j * drafted, host_ids + at + (j + 1) * drafted);
        c.probs.assign(host_probs + at + j * drafted, host_probs + at + (j + 1) * drafted);
      }
      store->push_back(std::move(c));
    }
  }
  return true;
}

// Copies out one slot's draft, counted over the whole batch and not within its group. A slot
// outside 0 to 63 gives 0 entries.
int64_t Dflash2Drafter::read_draft(int32_t slot, cudaStream_t stream, int32_t* ids, float* probs, int64_t most) {
  if (slot < 0 || slot >= 64) return 0;
  // One wait covers every slot, since all groups were queued on the same stream; later reads of
  // the same batch go straight to the host copies.
  if (!batch_synced) {
    cudaStreamSynchronize(stream);
    batch_synced = true;
  }
  const int64_t drafted = settings.block - 1;
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(most, drafted));
  std::copy(host_ids + slot * drafted, host_ids + slot * drafted + n, ids);
  std::copy(host_probs + slot * drafted, host_probs + slot * drafted + n, probs);
  return n;
}

}  // namespace trevik::models::qwen4exp
