/*
 * Runs one conversation of the model on the card: ids enter through stage_inputs, pass layer by
 * layer through forward, and leave as hidden rows, logits and picks. Decoding and small prompt
 * pieces work in windows of up to 16 rows, larger pieces go through the prompt path, and the batch
 * methods put several sessions' rows into one forward. A session has its own caches, stream and
 * last results, while the scratch is one record shared by the model's sessions. Positions are
 * backed before rows are written, and state_unknown bars going on from a half-read prompt.
 */
#include "models/gemma4/session.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/dense/row_norm.h"
#include "kernels/moe/moe.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "kernels/sampler_params.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "kernels/wgemm/window_gemm.h"
#include "model/beside_credit.h"
#include "model/session_args.h"
#include "models/gemma4/attn.h"
#include "models/gemma4/draft_capture.h"
#include "models/gemma4/glue.h"
#include "models/gemma4/loaded.h"
#include "models/gemma4/prompt_path.h"
#include "models/gemma4/window_experts.h"
#include "platform/gpu/captured_graph.h"
#include "platform/gpu/device_array.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::gemma4 {

namespace wg = kernels::wgemm;
using bf16 = wg::bf16;

namespace {

// An error in the family's words: "gemma4: " in front unless it is there.
std::string family_text(const std::string& error) {
  // With a start of 0, rfind can match at the front only, so this tests the prefix, and an error
  // that passes through here twice keeps one prefix.
  return error.rfind("gemma4: ", 0) == 0 ? error : "gemma4: " + error;
}

// An error for the batch code, which puts the family's name in front itself.
std::string batch_text(const std::string& error) {
  // The prefix is 8 characters long, counting the space after the colon.
  return error.rfind("gemma4: ", 0) == 0 ? error.substr(8) : error;
}

// A body that threw while the stream was capturing leaves the capture open; every later
// launch on the stream would be recorded into it. End it and drop what it recorded.
void end_broken_capture(cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) == cudaSuccess && status != cudaStreamCaptureStatusNone) {
    cudaGraph_t broken = nullptr;
    cudaStreamEndCapture(stream, &broken);
    if (broken != nullptr) cudaGraphDestroy(broken);
  }
  cudaGetLastError();
}

// Puts the thread's launch state back however the recorded section ends.
struct PdlScope {
  kernels::PdlSaved saved = kernels::pdl_save();
  PdlScope(const PdlScope&) = delete;
  PdlScope& operator=(const PdlScope&) = delete;
  PdlScope() = default;
  ~PdlScope() { kernels::pdl_restore(saved); }
};

}  // namespace

// Rounds up to a power of two of at least 1024 that is larger than the position: 1023 gives 1024,
// 1024 gives 2048. The bucket is part of a captured window's key and the span its global layers
// attend over, so one graph serves the positions below its bucket and a growing conversation needs
// a new one only when the span doubles.
int64_t span_bucket(int64_t largest_position) {
  int64_t b = 1024;
  while (b <= largest_position) b *= 2;
  return b;
}

// Everything the forward needs that does not depend on the conversation.
struct Shared {
  Gemma4Model* model = nullptr;
  // The most rows a window on this record may have, and the offset of the positions behind the ids
  // in token_buf.
  int32_t rows = 0;
  float *x = nullptr, *attn_out = nullptr, *mlp_out = nullptr, *moe_in = nullptr, *hidden_out = nullptr;
  float *q = nullptr, *k = nullptr, *v = nullptr, *q_rot = nullptr, *gate = nullptr, *up = nullptr;
  // The one operand buffer of the products: each step packs its input over the last one's, so a
  // product must be enqueued before the next pack.
  bf16* packed = nullptr;
  wg::WindowGemmWorkspace gemm;
  float* router_logits = nullptr;
  float* expert_weights = nullptr;
  int32_t* expert_ids = nullptr;
  kernels::Q81Fm* expert_act = nullptr;
  uint64_t* plan_weights = nullptr;
  int32_t* plan_start = nullptr;
  int32_t* plan_groups = nullptr;
  int32_t* pair_of = nullptr;
  int32_t* row_of = nullptr;
  void* expert_work = nullptr;
  // One row for each pick, not for each input row; ffn_end gets them together with expert_weights.
  float* expert_out = nullptr;
  float* attn_scratch = nullptr;
  int32_t* token_buf = nullptr;
  float* batch_logits = nullptr;  // a batch window's logits, one row a row
  model::GraphCache graph_cache;  // the model's captured batch windows
  // With a server: the 16-row record of the prompt pieces read beside other slots' windows.
  std::unique_ptr<Shared> nested;
  // The prompt path of pieces of more than 16 rows (the outer record only).
  std::unique_ptr<PromptPath> prompt;
  std::vector<void*> allocs;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    // The model holds a bare pointer to this path. It is cleared before the path goes, and only if
    // it still names this one, so another record's path is left in place.
    if (prompt && model != nullptr && model->prompt_path == prompt.get()) model->prompt_path = nullptr;
    prompt.reset();
    for (void* p : allocs) cudaFree(p);
  }

  // Allocates at least 256 bytes, so a size of 0 still asks for real memory. A failure leaves the
  // CUDA error pending for build to clear, and what was already taken stays in allocs for the
  // destructor.
  template <typename T>
  bool take(T*& out, uint64_t bytes) {
    void* p = nullptr;
    if (cudaMalloc(&p, std::max<uint64_t>(bytes, 256)) != cudaSuccess) return false;
    allocs.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }

  bool build(Gemma4Model& m, int32_t R, bool serves_batches, std::string& error) {
    model = &m;
    rows = R;
    const Gemma4Params& p = m.pack.params;
    const uint64_t r = static_cast<uint64_t>(R), E = static_cast<uint64_t>(p.n_embd);
    // Layers differ in heads and head size but share the buffers, so each width is the largest
    // over the layers. With 8 heads of 256 in one layer and 16 of 64 in another, Q is 2048 and D
    // is 256.
    uint64_t Q = 0, K = 0, D = 0;
    for (int32_t l = 0; l < p.n_layer; ++l) {
      const LayerGeometry g = p.layer(l);
      Q = std::max<uint64_t>(Q, static_cast<uint64_t>(g.heads) * static_cast<uint64_t>(g.head_dim));
      K = std::max<uint64_t>(K, static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim));
      D = std::max<uint64_t>(D, static_cast<uint64_t>(g.head_dim));
    }
    const uint64_t W = m.mlp_width;
    const auto [ws_bytes, ws_flags] = p.mlp_gemm_workspace(W, m.mlp_nvfp4);
    bool ok = take(x, r * E * 4) && take(attn_out, r * E * 4) && take(mlp_out, r * E * 4) &&
              take(moe_in, r * E * 4) && take(hidden_out, r * E * 4) && take(q, r * Q * 4) && take(k, r * K * 4) &&
              take(v, r * K * 4) && take(q_rot, r * Q * 4) && take(gate, r * W * 4) && take(up, r * W * 4) &&
              take(packed, static_cast<uint64_t>(wg::wgemm_pack_bytes(static_cast<int64_t>(std::max({E, Q, W})))));
    if (ok && ws_flags > 0) {
      ok = take(gemm.partials, ws_bytes) && take(gemm.counters, ws_flags * 4) &&
           cudaMemset(gemm.counters, 0, ws_flags * 4) == cudaSuccess;
      gemm.partial_capacity = static_cast<int64_t>(ws_bytes / 4);
      gemm.counter_capacity = static_cast<int64_t>(ws_flags);
    }
    if (ok && p.n_expert > 0) {
      const uint64_t X = static_cast<uint64_t>(p.n_expert), C = r * static_cast<uint64_t>(p.n_expert_used);
      ok = take(router_logits, r * X * 4) && take(expert_weights, C * 4) && take(expert_ids, C * 4) &&
           take(expert_act, r * (E / 32) * 36) && take(plan_weights, C * 8) && take(plan_start, C * 4 + 8) &&
           take(plan_groups, 256) && take(pair_of, C * 4) && take(row_of, C * 4) &&
           take(expert_work, static_cast<uint64_t>(window_expert_work_bytes(static_cast<int64_t>(C), p.n_ff_expert))) &&
           take(expert_out, C * E * 4);
    }
    ok = ok && take(attn_scratch, 4 * partials_floats_of(kSubWindow, p.n_head, static_cast<int64_t>(D))) &&
         take(token_buf, r * 2 * 4) &&
         (!serves_batches || take(batch_logits, r * static_cast<uint64_t>(p.n_vocab) * 4));
    if (!ok) {
      cudaGetLastError();
      error = "out of device memory for the forward's scratch";
      return false;
    }
    // The nested record is built with serves_batches false, which gives it no batch logits and
    // ends the recursion after one level.
    if (serves_batches && m.pool_mode) {
      nested = std::make_unique<Shared>();
      return nested->build(m, kSubWindow, false, error);
    }
    return true;
  }
};

struct Session::State {
  Gemma4Model* model = nullptr;
  const Gemma4Params* params = nullptr;
  cudaStream_t stream = nullptr;
  std::vector<void*> device_allocs;
  std::vector<void*> host_allocs;
  std::vector<SegKv> layer_kv;
  // With a server, the growable arrays of the caches, the logits and the drafter's hidden rows,
  // backed from the model's KV pool as positions are used.
  core::KvArrays kv_arrays;
  uint64_t sliding_group_stride = 0;
  std::shared_ptr<Shared> shared;
  Shared* scratch = nullptr;
  std::map<uint64_t, core::CapturedGraph> graphs;
  // Shapes that have run once. A shape is captured on its second run, so one that does not return
  // costs no graph.
  std::set<uint64_t> seen_windows;
  const model::BatchWindowArgs* batch = nullptr;  // while a batch window's forward is enqueued
  float* logits = nullptr;
  // Position and row count of the last window. They say which positions draft_hidden covers, so
  // draft can start only from a row inside them; a row count of 0 means there is none.
  int64_t window_pos = 0;
  int32_t window_rows = 0;
  int32_t* picks_dev = nullptr;
  int32_t* picks_host = nullptr;
  int32_t* input_staging = nullptr;
  cudaEvent_t events[4] = {};
  int32_t window_count = 0;
  // The ids behind the cached positions, one for each, so its size is the session's position.
  std::vector<int32_t> tokens;
  // Set while a prompt or picture is being read and left set when that fails. Reads from a
  // position above 0 are then refused until restore or a complete prompt read from 0 clears it.
  bool state_unknown = false;
  float* bias_dev = nullptr;
  float* mask_dev = nullptr;
  bool bias_set = false;
  uint8_t* logprob_scratch = nullptr;
  uint8_t* logprob_host = nullptr;
  int32_t* history_dev = nullptr;
  int64_t history_cap = 0;
  int64_t history_len = 0;
  kernels::SamplerParams last_params;
  // How many rows of `logits` are valid, counted from the first picked row of the last window.
  // After 16 rows with only the last picked it is 1, and row 0 is that last row.
  int32_t logit_rows = 0;
  uint64_t expert_uses = 0;
  // The assistant drafter's buffers: the input row (the token's embedding, then a hidden row),
  // its activations, logits, ids (p, p - 1, the token, then the drafts) and records.
  struct Drafter {
    float* draft_hidden = nullptr;  // 16 rows of the last window's final normed hidden rows
    float *input = nullptr, *x = nullptr, *y = nullptr, *z = nullptr, *w = nullptr;
    float *q = nullptr, *q2 = nullptr, *attn = nullptr, *gate = nullptr, *up = nullptr, *prod = nullptr;
    float* logits = nullptr;
    uint8_t* records = nullptr;
    uint8_t* partials = nullptr;
    float* attn_split = nullptr;
    bf16* packed = nullptr;
    // 19 ids: the three inputs at 0 to 2 and the drafts from 3. A draft has at most 15 steps,
    // which end at index 17.
    int32_t* ids = nullptr;
    int32_t* ids_host = nullptr;
    uint8_t* records_host = nullptr;
    std::map<int32_t, core::CapturedGraph> graphs;
    std::set<int32_t> seen;
    // A test's capture (see draft_capture.h): the draft lengths whose graphs were captured with a
    // store, which copy each step's logits and handed-on row to `capture_rows` (a step's
    // n_vocab + n_embd floats) for the store to read once the graph has run.
    std::set<int32_t> captured_for_store;
    float* capture_rows = nullptr;
  } drafter;
  int32_t drafted = 0;

  template <typename T>
  bool device(T*& out, uint64_t bytes) {
    void* p = nullptr;
    if (cudaMalloc(&p, std::max<uint64_t>(bytes, 256)) != cudaSuccess) return false;
    device_allocs.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }
  template <typename T>
  bool pinned(T*& out, uint64_t bytes) {
    void* p = nullptr;
    if (cudaMallocHost(&p, bytes) != cudaSuccess) return false;
    host_allocs.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }
  int32_t n_vocab() const { return params->n_vocab; }
  bool sync(std::string* error = nullptr) {
    const cudaError_t e = core::window_sync::host_sync(stream);
    if (e == cudaSuccess) return true;
    cudaGetLastError();
    if (error != nullptr) *error = cudaGetErrorString(e);
    return false;
  }

  int64_t stage_inputs(const int32_t* ids, int32_t rows, int64_t first, const int32_t* positions);
  void forward(int32_t rows, int32_t picks, int64_t bucket, float* logits_out, float* hidden_out);
  bool setup_drafter();
  bool pool_arrays(std::string& error);
  bool pooled() const { return !kv_arrays.arrays.empty(); }
  model::Result back(int64_t positions);
  void draft_forward(int32_t n);
  void layer_forward(int32_t l, int32_t rows, int64_t bucket);
  void experts_forward(int32_t l, int32_t rows);
  bool run_window(const int32_t* ids, int32_t rows, int64_t first, int32_t picks, std::string& error);
  bool run_step(const int32_t* ids, int32_t rows, int64_t first, int32_t picks, std::string& error);
  // Draws the n rows `logits` holds, the request's rows offset .. offset + n - 1. `offset` is the
  // request row of the first picked row, not of the sub-window's first row: it indexes both the
  // row's penalty history (a run per request row) and the row's place in the random stream, so
  // a row draws the same token whether it is picked alone (the last row of a window) or with
  // every row of its window, and its repetition penalty reads its own history.
  const int32_t* pick(const model::DecodeRequest& request, int32_t offset, int32_t n, std::string& error,
                      cudaStream_t on);
  // The segment table of a batch: every member's first row and its cache of layer l.
  template <typename Args>
  void batch_segments(Args& a, int32_t l, int32_t first, int32_t rows) const;
  // The buffer is allocated at the first use and then kept, since every bias has n_vocab floats.
  // The copy is enqueued on the session's stream, so a draw enqueued there later sees it.
  bool upload_bias(float*& buffer, const float* host, std::string& error) {
    if (buffer == nullptr) {
      void* p = nullptr;
      if (cudaMalloc(&p, std::max<size_t>(static_cast<size_t>(n_vocab()) * 4, 16)) != cudaSuccess) {
        cudaGetLastError();
        error = "out of device memory for a logit bias";
        return false;
      }
      buffer = static_cast<float*>(p);
    }
    if (cudaMemcpyAsync(buffer, host, static_cast<size_t>(n_vocab()) * 4, cudaMemcpyHostToDevice, stream) !=
        cudaSuccess) {
      cudaGetLastError();
      error = "the logit bias upload failed";
      return false;
    }
    return true;
  }
  // Forgets the ids from `position` on. The cache rows stay as they are and are written over when
  // those positions are read again.
  void cut_tokens(int64_t position) {
    if (static_cast<int64_t>(tokens.size()) > position) tokens.resize(static_cast<size_t>(position));
  }
};

namespace {

// Sets up one product of a packed input with several matrices, each with its own output. The
// format is kept once for the whole product and the last matrix decides it, so the matrices passed
// together must all be NVFP4 or all FP8, and all take inputs of k values.
wg::WindowGemm gemm_of(int64_t k, std::initializer_list<std::pair<const ProjWeights*, float*>> mats) {
  wg::WindowGemm g;
  g.k = k;
  g.count = 0;
  for (const auto& [w, out] : mats) {
    g.kind = w->nvfp4 ? wg::kNvfp4 : wg::kF8;
    wg::WindowGemm::Matrix& m = g.mats[g.count++];
    m.weights = w->weight;
    m.rows = static_cast<int64_t>(w->rows);
    m.tensor_scale = w->scale;
    m.out = out;
    m.ld = static_cast<int64_t>(w->rows);
  }
  return g;
}

}  // namespace

bool Session::State::setup_drafter() {
  const DrafterWeights& d = *model->drafter;
  const Gemma4Params& p = *params;
  const uint64_t E = static_cast<uint64_t>(p.n_embd), P = static_cast<uint64_t>(d.width), F = d.mlp_width,
                 V = static_cast<uint64_t>(p.n_vocab);
  uint64_t G = 0, D = 0;
  for (const DrafterLayer& l : d.layers) {
    G = std::max<uint64_t>(G, static_cast<uint64_t>(l.geometry.heads) * static_cast<uint64_t>(l.geometry.head_dim));
    D = std::max<uint64_t>(D, static_cast<uint64_t>(l.geometry.head_dim));
  }
  const uint64_t chunks = (V + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk;
  const int64_t heads = d.layers.empty() ? 1 : d.layers[0].geometry.heads;
  Drafter& r = drafter;
  // With pooled caches pool_arrays has already placed draft_hidden in its block, so it is
  // allocated only when null, and setup has to call pool_arrays first.
  return (r.draft_hidden != nullptr || device(r.draft_hidden, E * 4 * kSubWindow)) && device(r.input, 2 * E * 4) && device(r.x, P * 4) &&
         device(r.y, P * 4) && device(r.z, P * 4) && device(r.w, P * 4) && device(r.q, G * 4) &&
         device(r.q2, G * 4) && device(r.attn, G * 4) && device(r.gate, F * 4) && device(r.up, F * 4) &&
         device(r.prod, F * 4) && device(r.logits, V * 4) &&
         device(r.records, kSubWindow * kernels::kLogprobRecordBytes) &&
         device(r.partials, chunks * kernels::kLogprobChunkBytes) &&
         device(r.attn_split, 4 * partials_floats_of(1, heads, static_cast<int64_t>(D))) &&
         device(r.packed, static_cast<uint64_t>(wg::wgemm_pack_bytes(static_cast<int64_t>(std::max({2 * E, G, F}))))) &&
         device(r.ids, 76) && pinned(r.ids_host, 76) &&
         pinned(r.records_host, kSubWindow * kernels::kLogprobRecordBytes);
}

namespace {

// Null unless a store was set with draft_capture. The release store there pairs with the acquire
// loads here, so a reader that sees the pointer also sees the vector as it was set up.
std::atomic<std::vector<DraftCapture>*> g_draft_capture{nullptr};

// A drafter step's logits and hidden row for the test's store, once the stream has made them;
// into a graph being captured, copies of them to the step's place in `rows` (when given) that
// every run of the graph makes.
void capture_draft_step(int32_t step, const float* logits, int64_t vocab, const float* hidden, int64_t width,
                        float* rows, cudaStream_t stream) {
  std::vector<DraftCapture>* store = g_draft_capture.load(std::memory_order_acquire);
  if (store == nullptr) return;
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) return;
  // The host cannot wait on a stream that is capturing, so the copies are recorded instead. With a
  // vocabulary of 10 and a width of 4, step 2 puts its logits at float 28 and its hidden row at
  // 38.
  if (status != cudaStreamCaptureStatusNone) {
    if (rows == nullptr) return;
    float* at = rows + static_cast<int64_t>(step) * (vocab + width);
    if (cudaMemcpyAsync(at, logits, static_cast<size_t>(vocab) * 4, cudaMemcpyDeviceToDevice, stream) != cudaSuccess ||
        cudaMemcpyAsync(at + vocab, hidden, static_cast<size_t>(width) * 4, cudaMemcpyDeviceToDevice, stream) !=
            cudaSuccess)
      throw std::runtime_error(std::string("draft capture: ") + cudaGetErrorString(cudaGetLastError()));
    return;
  }
  DraftCapture c;
  c.step = step;
  c.logits.resize(static_cast<size_t>(vocab));
  c.hidden.resize(static_cast<size_t>(width));
  if (cudaStreamSynchronize(stream) != cudaSuccess ||
      cudaMemcpy(c.logits.data(), logits, c.logits.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(c.hidden.data(), hidden, c.hidden.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess)
    throw std::runtime_error(std::string("draft capture: ") + cudaGetErrorString(cudaGetLastError()));
  store->push_back(std::move(c));
}

// The steps a graph captured for the store copied aside, read once the stream has run it.
void take_graph_steps(int32_t steps, const float* rows, int64_t vocab, int64_t width, cudaStream_t stream) {
  std::vector<DraftCapture>* store = g_draft_capture.load(std::memory_order_acquire);
  if (store == nullptr) return;
  std::vector<float> all(static_cast<size_t>(steps * (vocab + width)));
  if (cudaStreamSynchronize(stream) != cudaSuccess ||
      cudaMemcpy(all.data(), rows, all.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess)
    throw std::runtime_error(std::string("draft capture: ") + cudaGetErrorString(cudaGetLastError()));
  for (int32_t k = 0; k < steps; ++k) {
    DraftCapture c;
    c.step = k;
    const auto at = all.begin() + static_cast<int64_t>(k) * (vocab + width);
    c.logits.assign(at, at + vocab);
    c.hidden.assign(at + vocab, at + vocab + width);
    store->push_back(std::move(c));
  }
}

bool storing_drafts() { return g_draft_capture.load(std::memory_order_acquire) != nullptr; }

}  // namespace

void draft_capture(std::vector<DraftCapture>* store) { g_draft_capture.store(store, std::memory_order_release); }

// Enqueues n greedy steps of the drafter, each fed by the one before: the drafted id becomes the
// next embedding, the projected hidden row the next second half of `input`. The caller must have
// placed ids 0 to 2 and the first hidden row. No cache is written; the layers attend over the main
// model's K and V. It runs plainly or inside a capture, so nothing here may wait on the stream
// while it is capturing.
void Session::State::draft_forward(int32_t n) {
  const PdlScope scope;
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  const Gemma4Model& m = *model;
  const Gemma4Params& p = *params;
  const DrafterWeights& d = *m.drafter;
  Drafter& r = drafter;
  const int64_t E = p.n_embd, P = d.width, F = static_cast<int64_t>(d.mlp_width);
  const wg::WindowGemmWorkspace none;
  kernels::SamplerParams greedy;
  greedy.greedy = true;
  greedy.temperature = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    // Step 0 embeds the last token at ids[2]. Step 1 embeds ids[3], which step 0 has just drawn,
    // and so on.
    gemma4::embed_rows(static_cast<const uint16_t*>(m.embedding_dev), r.ids + 2 + k, 1, static_cast<int32_t>(E),
                       p.embed_scale, r.input, stream);
    // The input is 2 * E wide: the embedding in the first half and the hidden row, from the main
    // model or from post_proj, in the second.
    wg::wgemm_pack(r.input, 2 * E, 2 * E, 1, r.packed, stream);
    gemm_of(2 * E, {{&d.pre_proj, r.x}}).run(r.packed, 1, none, stream);
    for (const DrafterLayer& l : d.layers) {
      const LayerGeometry& g = l.geometry;
      const LayerWeights& main = m.layers[static_cast<size_t>(l.main_layer)];
      const int64_t G = static_cast<int64_t>(g.heads) * g.head_dim;
      wg::wgemm_norm_pack(r.x, l.attn_norm, p.rms_eps, P, 1, r.packed, nullptr, stream);
      gemm_of(P, {{&l.attn_q, r.q}}).run(r.packed, 1, none, stream);
      const AttnShape shape = attn_shape(g, m.kv_fp8);
      const SegKv& kv = layer_kv[static_cast<size_t>(l.main_layer)];
      Prep prep;
      prep.q = r.q;
      prep.q_stride = G;
      // Queries are prepared at ids[0], position p, while the merge below takes ids[1], p - 1, the
      // position of the hidden row the draft starts from. Both stay fixed over the steps, as
      // drafted tokens add nothing to the caches.
      prep.positions = r.ids;
      prep.q_norm = l.attn_q_norm;
      prep.rope_fine = static_cast<const float2*>(l.rope.fine);
      prep.rope_coarse = static_cast<const float2*>(l.rope.coarse);
      prep.eps = p.rms_eps;
      prep.shape = shape;
      prep.q_out = r.q2;
      prep.seg[0] = kv;
      // The drafter has no keys or values of its own, so there is only a query to prepare.
      prep.queries_only = 1;
      prep.attn_prep(1, stream);
      Attn a;
      a.q = r.q2;
      a.positions = r.ids + 1;
      a.k_norm = main.attn_k_norm;
      a.rope_fine = static_cast<const float2*>(l.rope.fine);
      a.rope_coarse = static_cast<const float2*>(l.rope.coarse);
      a.shape = shape;
      a.seg[0] = kv;
      // Drafter graphs are keyed by draft length alone, so a global layer gets the whole context
      // as its span: the same graph has to serve a draft at position 100 and one near the
      // context's end.
      a.kv_span = g.window > 0 ? g.window : m.max_context_;
      a.partials = r.attn_split;
      a.out = r.attn;
      a.attn_merge(1, stream);
      wg::wgemm_pack(r.attn, G, G, 1, r.packed, stream);
      gemm_of(G, {{&l.attn_output, r.y}}).run(r.packed, 1, none, stream);
      add_norm(r.x, r.y, l.post_attention_norm, p.rms_eps, 1, static_cast<int32_t>(P), stream);
      wg::wgemm_norm_pack(r.x, l.ffn_norm, p.rms_eps, P, 1, r.packed, nullptr, stream);
      gemm_of(P, {{&l.ffn_gate, r.gate}, {&l.ffn_up, r.up}}).run(r.packed, 1, none, stream);
      gelu_mul(r.gate, r.up, 1, static_cast<int32_t>(F), F, F, r.prod, stream);
      wg::wgemm_pack(r.prod, F, F, 1, r.packed, stream);
      gemm_of(F, {{&l.ffn_down, r.w}}).run(r.packed, 1, none, stream);
      FfnEnd end;
      end.x = r.x;
      end.dense = r.w;
      end.post_norm = l.post_ffw_norm;
      end.layer_scale = l.layer_scalar;
      end.eps = p.rms_eps;
      ffn_end(end, 1, static_cast<int32_t>(P), stream);
    }
    kernels::row_rms_norm(r.x, d.output_norm, 1, static_cast<int>(P), p.rms_eps, r.z, stream);
    wg::wgemm_pack(r.z, P, P, 1, r.packed, stream);
    wg::WindowGemm head = gemm_of(P, {{&d.head, r.logits}});
    head.mats[0].tensor_scale = nullptr;
    head.mats[0].row_scales = d.head.scale;
    head.run(r.packed, 1, none, stream);
    // Uses the packed row the head has just used, so it must come before anything packs again. It
    // writes the second half of `input` for the next step and leaves the embedding's half alone.
    gemm_of(P, {{&d.post_proj, r.input + E}}).run(r.packed, 1, none, stream);
    kernels::sample_tokens(r.logits, 1, p.n_vocab, nullptr, 0, &greedy, r.ids + 3 + k, stream);
    kernels::token_logprobs(r.logits, 1, p.n_vocab, r.ids + 3 + k, 0,
                            reinterpret_cast<kernels::LogprobRecord*>(r.records + k * kernels::kLogprobRecordBytes),
                            reinterpret_cast<kernels::LogprobChunk*>(r.partials), stream);
    capture_draft_step(k, r.logits, p.n_vocab, r.input + E, E, r.capture_rows, stream);
  }
}

// Lays out the session's growable arrays: a block for logits and hidden rows, one group for the
// global layers and one for the sliding ones. Within a group a position's rows of all its tensors
// lie together, so backing more positions grows every layer of it at once. The addresses are
// settled here; the memory for positions arrives through back.
bool Session::State::pool_arrays(std::string& error) {
  const Gemma4Model& m = *model;
  const Gemma4Params& p = *params;
  const uint64_t element = m.kv_fp8 ? 1 : 2;
  const uint64_t L = static_cast<uint64_t>(p.n_vocab) * 4 * kSubWindow;
  const uint64_t D = m.drafter ? static_cast<uint64_t>(p.n_embd) * 4 * kSubWindow : 0;
  // Rounds up to a multiple of 256 so that the hidden rows start on such a boundary behind the
  // logits: 1000 bytes become 1024.
  const uint64_t L_round = (L + 255) / 256 * 256;
  auto* block = static_cast<uint8_t*>(kv_arrays.add_bytes(L_round + D + 1024, error));
  if (block == nullptr) return false;
  // Each group stores, position by position, the rows of its layers' K and V tensors.
  std::vector<uint64_t> global_rows, sliding_rows;
  int64_t window = 0;
  for (int32_t l = 0; l < p.n_layer; ++l) {
    const LayerGeometry g = p.layer(l);
    const uint64_t row = static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim) * element;
    if (g.window > 0) {
      // The sliding layers share one ring with one wrap point, so their windows must agree.
      if (window > 0 && g.window != window) {
        error = "gemma4: window layers of different windows";
        return false;
      }
      window = g.window;
      // The order of the rows pushed here is the order in which the second loop takes the
      // addresses: K then V for a sliding layer, and for a global layer V only without shared_kv.
      // A change to one loop has to be made in the other, or layers get each other's caches.
      sliding_rows.insert(sliding_rows.end(), {row, row});
    } else {
      global_rows.push_back(row);
      if (!g.shared_kv) global_rows.push_back(row);
    }
  }
  std::vector<void*> global_at, sliding_at;
  const uint64_t global_stride =
      global_rows.empty() ? 0 : kv_arrays.add_many(global_rows, m.max_context_, global_at, error);
  if (!global_rows.empty() && global_stride == 0) return false;
  const uint64_t sliding_stride =
      sliding_rows.empty() ? 0 : kv_arrays.add_many(sliding_rows, window + ring_slack, sliding_at, error);
  if (!sliding_rows.empty() && sliding_stride == 0) return false;
  size_t gi = 0, si = 0;
  for (int32_t l = 0; l < p.n_layer; ++l) {
    const LayerGeometry g = p.layer(l);
    SegKv& kv = layer_kv[static_cast<size_t>(l)];
    if (g.window > 0) {
      kv.capacity = window + ring_slack;
      kv.k = reinterpret_cast<uint64_t>(sliding_at[si++]);
      kv.v = reinterpret_cast<uint64_t>(sliding_at[si++]);
      kv.k_stride = kv.v_stride = static_cast<int64_t>(sliding_stride);
    } else {
      kv.capacity = m.max_context_;
      kv.k = reinterpret_cast<uint64_t>(global_at[gi++]);
      kv.v = g.shared_kv ? 0 : reinterpret_cast<uint64_t>(global_at[gi++]);
      kv.k_stride = kv.v_stride = static_cast<int64_t>(global_stride);
    }
  }
  sliding_group_stride = sliding_stride;
  logits = reinterpret_cast<float*>(block);
  if (m.drafter) drafter.draft_hidden = reinterpret_cast<float*>(block + L_round);
  kv_arrays.extra_bytes = 48ull << 20;
  model->slot_floor_bytes = kv_arrays.floor_bytes();
  return true;
}

Session::Session(Gemma4Model& model) : s_(std::make_unique<State>()) {
  s_->model = &model;
  s_->params = &model.pack.params;
}

std::unique_ptr<Session> Session::create(Gemma4Model& model, std::string& error) {
  error.clear();
  std::unique_ptr<Session> s(new Session(model));
  if (!s->setup(error)) return nullptr;
  return s;
}

bool Session::setup(std::string& error) {
  State& s = *s_;
  Gemma4Model& m = *s.model;
  const Gemma4Params& p = *s.params;
  if (cudaStreamCreateWithFlags(&s.stream, cudaStreamNonBlocking) != cudaSuccess) {
    cudaGetLastError();
    s.stream = nullptr;
    error = "cannot create a stream";
    return false;
  }
  s.layer_kv.assign(static_cast<size_t>(p.n_layer), SegKv{});
  const uint64_t element = m.kv_fp8 ? 1 : 2;
  const uint64_t V = static_cast<uint64_t>(p.n_vocab);
  if (m.pool_mode && !s.pool_arrays(error)) return false;
  bool ok = true;
  for (int32_t l = 0; l < p.n_layer && ok && !m.pool_mode; ++l) {
    const LayerGeometry g = p.layer(l);
    SegKv& kv = s.layer_kv[static_cast<size_t>(l)];
    // A ring has ring_slack slots more than its window, so that many further positions can be
    // written before the window of an older position is lost; checkpoint depends on this.
    kv.capacity = g.window > 0 ? g.window + ring_slack : m.max_context_;
    const uint64_t bytes = static_cast<uint64_t>(kv.capacity) * static_cast<uint64_t>(g.kv_heads) *
                           static_cast<uint64_t>(g.head_dim) * element;
    void* k = nullptr;
    void* v = nullptr;
    ok = s.device(k, bytes) && (g.shared_kv || s.device(v, bytes));
    kv.k = reinterpret_cast<uint64_t>(k);
    kv.v = reinterpret_cast<uint64_t>(v);
  }
  const uint64_t chunks = (V + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk;
  // picks_dev has room for 32 ids: a window's picks from 0, the ids of row_logprobs from 16 and
  // the draw of resample_row at 24. input_staging is 512 ints, four quarters of 128.
  ok = ok && (m.pool_mode || s.device(s.logits, V * 4 * kSubWindow)) && s.device(s.picks_dev, 128) &&
       s.device(s.logprob_scratch, chunks * kSubWindow * kernels::kLogprobChunkBytes +
                                       kSubWindow * kernels::kLogprobRecordBytes) &&
       s.pinned(s.picks_host, 128) && s.pinned(s.input_staging, 2048) &&
       s.pinned(s.logprob_host, kSubWindow * kernels::kLogprobRecordBytes);
  if (m.drafter) ok = ok && s.setup_drafter();
  for (cudaEvent_t& e : s.events)
    ok = ok && cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    error = "out of device memory for the session";
    return false;
  }
  // The model holds the scratch weakly: the first session builds it, later ones join it, and it
  // goes with the last. It is published only after the build and the prompt path's init have both
  // worked, so a failure leaves nothing half-made for the next session to find.
  s.shared = m.shared_scratch.lock();
  if (!s.shared) {
    auto fresh = std::make_shared<Shared>();
    if (!fresh->build(m, m.window_rows(), true, error)) return false;
    fresh->prompt = std::make_unique<PromptPath>();
    if (!fresh->prompt->init(m, error)) return false;
    m.prompt_path = fresh->prompt.get();
    m.shared_scratch = fresh;
    s.shared = std::move(fresh);
  }
  s.scratch = s.shared.get();
  return true;
}

Session::~Session() {
  State& s = *s_;
  // Work in flight may still read or write these buffers, so the stream is drained first. The
  // captured graphs go before the memory whose addresses they hold.
  if (s.stream != nullptr) core::window_sync::host_sync(s.stream);
  s.graphs.clear();
  s.drafter.graphs.clear();
  s.drafter.captured_for_store.clear();
  for (void* p : s.device_allocs) cudaFree(p);
  if (s.history_dev != nullptr) cudaFree(s.history_dev);
  if (s.bias_dev != nullptr) cudaFree(s.bias_dev);
  if (s.mask_dev != nullptr) cudaFree(s.mask_dev);
  for (void* p : s.host_allocs) cudaFreeHost(p);
  for (cudaEvent_t e : s.events)
    if (e != nullptr) cudaEventDestroy(e);
  if (s.stream != nullptr) cudaStreamDestroy(s.stream);
  s.kv_arrays.destroy(s.model->kv_pool);
  cudaGetLastError();
}

// Copies a window's ids and positions to token_buf and returns its span bucket. It stays outside
// the captured graphs, which read token_buf, so a replayed graph sees the new window's inputs.
// Positions are first, first + 1 and so on unless a batch gives its own.
int64_t Session::State::stage_inputs(const int32_t* ids, int32_t rows, int64_t first, const int32_t* positions) {
  const int32_t slot = window_count++ % 4;
  // The wait is for the copy made four windows ago from this same quarter, which must have been
  // read before it is refilled; an event not yet recorded returns at once.
  cudaEventSynchronize(events[slot]);
  const int32_t R = scratch->rows;
  // A quarter is 128 ints for ids and positions together, which limits a record to 64 rows.
  int32_t* staged = input_staging + slot * 128;
  int64_t largest = 0;
  for (int32_t r = 0; r < rows; ++r) {
    staged[r] = ids[r];
    const int64_t at = positions != nullptr ? positions[r] : first + r;
    staged[R + r] = static_cast<int32_t>(at);
    largest = std::max(largest, at);
  }
  // All 2 * R entries are copied however few rows there are, because the positions sit at offset
  // R; the entries past `rows` are leftovers.
  cudaMemcpyAsync(scratch->token_buf, staged, static_cast<size_t>(2 * R) * 4, cudaMemcpyHostToDevice, stream);
  cudaEventRecord(events[slot], stream);
  return span_bucket(largest);
}


// Fills `first_rows` and `seg` for the batch rows from `first` on. With members at rows 0 to 2 and
// 3 to 19, the group of 4 rows from 16 skips the first member and gets one segment, the second
// member's, starting at 16 - 16 = 0.
template <typename Args>
void Session::State::batch_segments(Args& a, int32_t l, int32_t first, int32_t rows) const {
  // The members whose rows meet [first, first + rows), each from its first row inside.
  const std::vector<model::BatchRowEntry>& entries = batch->table->entries;
  a.segments = 0;
  for (size_t j = 0; j < entries.size(); ++j) {
    const int32_t start = entries[j].row_offset, end = start + entries[j].rows;
    if (end <= first || start >= first + rows) continue;
    const auto* member = static_cast<const Session*>(batch->sessions[j]);
    a.first_rows[a.segments] = std::max(start, first) - first;
    a.seg[a.segments] = member->s_->layer_kv[static_cast<size_t>(l)];
    ++a.segments;
  }
  if (a.segments < kMaxSegments) a.first_rows[a.segments] = rows;
}

// Runs layer l on the rows already normed into `packed` and, through ffn_end, leaves the next
// layer's normed rows there, so layers must run in order with nothing else packing between them.
// The rows in c.x are carried along from layer to layer.
void Session::State::layer_forward(int32_t l, int32_t rows, int64_t bucket) {
  Shared& c = *scratch;
  const Gemma4Model& m = *model;
  const Gemma4Params& p = *params;
  const LayerWeights& w = m.layers[static_cast<size_t>(l)];
  const LayerGeometry& g = w.geometry;
  const int64_t E = p.n_embd, Q = static_cast<int64_t>(g.heads) * g.head_dim,
                K = static_cast<int64_t>(g.kv_heads) * g.head_dim;
  const int32_t* positions = c.token_buf + c.rows;
  // Projections of the normed rows in `packed`.
  if (g.shared_kv)
    gemm_of(E, {{&w.attn_q, c.q}, {&w.attn_k, c.k}}).run(c.packed, rows, c.gemm, stream);
  else
    gemm_of(E, {{&w.attn_q, c.q}, {&w.attn_k, c.k}, {&w.attn_v, c.v}}).run(c.packed, rows, c.gemm, stream);
  const AttnShape shape = attn_shape(g, m.kv_fp8);
  const SegKv& kv = layer_kv[static_cast<size_t>(l)];
  {
    // The new keys and values go into the caches here, for all rows and before any merge below, so
    // each group of rows attends over caches that hold the whole window.
    Prep prep = attn_prep_of(w, c.q, c.k, c.v, Q, K, positions, p.rms_eps, shape);
    prep.q_out = c.q_rot;
    prep.seg[0] = kv;
    if (batch != nullptr) batch_segments(prep, l, 0, rows);
    prep.attn_prep(rows, stream);
  }
  // attn_scratch is sized for kSubWindow rows, so a window of 40 rows merges as 16, 16 and 8.
  for (int32_t i = 0; i < rows; i += kSubWindow) {
    const int32_t n = std::min(kSubWindow, rows - i);
    Attn a;
    a.q = c.q_rot + static_cast<int64_t>(i) * Q;
    a.positions = positions + i;
    a.k_norm = w.attn_k_norm;
    a.rope_fine = static_cast<const float2*>(w.rope.fine);
    a.rope_coarse = static_cast<const float2*>(w.rope.coarse);
    a.shape = shape;
    a.seg[0] = kv;
    if (batch != nullptr) batch_segments(a, l, i, n);
    // A ring is read over its window, a global cache over the bucket, which keeps the span
    // constant for the windows that share a graph.
    a.kv_span = g.window > 0 ? g.window : bucket;
    a.partials = c.attn_scratch;
    // Written over the layer's input in `packed`: the projections that read it are enqueued by
    // now, and the output product takes its operand from here without another pack.
    a.out_bf16 = reinterpret_cast<uint16_t*>(c.packed + static_cast<int64_t>(i) * Q);
    a.attn_merge(n, stream);
  }
  gemm_of(Q, {{&w.attn_output, c.attn_out}}).run(c.packed, rows, c.gemm, stream);
  add_norm(c.x, c.attn_out, w.post_attention_norm, p.rms_eps, rows, static_cast<int32_t>(E), stream);
  wg::wgemm_norm_pack(c.x, w.ffn_norm, p.rms_eps, E, rows, c.packed, nullptr, stream);
  const int64_t F = static_cast<int64_t>(m.mlp_width);
  gemm_of(E, {{&w.ffn_gate, c.gate}, {&w.ffn_up, c.up}}).run(c.packed, rows, c.gemm, stream);
  gelu_pack(c.gate, c.up, rows, p.n_ff, F, F, reinterpret_cast<uint16_t*>(c.packed), stream);
  gemm_of(F, {{&w.ffn_down, c.mlp_out}}).run(c.packed, rows, c.gemm, stream);
  // Takes its own input from c.x, so it must follow add_norm and precede ffn_end, which changes
  // those rows.
  if (p.n_expert > 0) experts_forward(l, rows);
  FfnEnd end;
  end.x = c.x;
  end.dense = c.mlp_out;
  if (p.n_expert > 0) {
    end.expert_rows = c.expert_out;
    end.pick_weights = c.expert_weights;
    end.k = p.n_expert_used;
    end.dense_norm = w.post_ffw_norm_1;
    end.expert_norm = w.post_ffw_norm_2;
  }
  end.post_norm = w.post_ffw_norm;
  end.layer_scale = w.layer_scalar;
  end.eps = p.rms_eps;
  // Each layer hands on its rows already normed for the next one. The last has none after it and
  // writes hidden_out as floats under the output norm, for the head and the drafter.
  if (l + 1 < p.n_layer) {
    end.next_norm = m.layers[static_cast<size_t>(l) + 1].attn_norm;
    end.next_bf16 = reinterpret_cast<uint16_t*>(c.packed);
  } else {
    end.next_norm = m.output_norm;
    end.next_f32 = c.hidden_out;
  }
  ffn_end(end, rows, static_cast<int32_t>(E), stream);
}

// Picks each row's k experts and runs the picks into expert_out, one output row a pick. With
// experts off the card, `ring` gets the picks before that run and `merge` works on the same
// expert_out after it, so the order of the three may not change.
void Session::State::experts_forward(int32_t l, int32_t rows) {
  Shared& c = *scratch;
  const Gemma4Model& m = *model;
  const Gemma4Params& p = *params;
  const LayerWeights& w = m.layers[static_cast<size_t>(l)];
  const int32_t E = p.n_embd, k = p.n_expert_used;
  route_rows(c.x, w.pre_ffw_norm_2, w.router, p.rms_eps, rows, E, p.n_expert, k, c.moe_in, c.expert_act,
             c.router_logits, c.expert_ids, c.expert_weights, stream);
  OffCardExperts* off = m.offcard.get();
  const bool active = off != nullptr && off->active();
  if (active) off->ring(l, rows, c.moe_in, w.pre_ffw_norm_2, c.expert_ids, stream);
  WindowExperts e;
  e.ids = c.expert_ids;
  e.table = off != nullptr ? off->layer_table(l) : nullptr;
  e.n_expert = p.n_expert;
  e.k = k;
  e.gate_type = w.expert_gate_type;
  e.down_type = w.expert_up_type;
  e.n_embd = E;
  e.n_ff = p.n_ff_expert;
  e.input = c.expert_act;
  e.plan_weights = c.plan_weights;
  e.plan_start = c.plan_start;
  e.plan_groups = c.plan_groups;
  e.pair_of = c.pair_of;
  e.row_of = c.row_of;
  e.work = c.expert_work;
  e.out = c.expert_out;
  e.run(rows, stream);
  if (active) off->merge(l, rows, c.expert_ids, c.expert_out, stream);
}

// Enqueues the whole model for the staged rows: embedding, layers, and the head for the last
// `picks` rows only. Row 0 of the logits is therefore row rows - picks of the window; with 16 rows
// and 1 pick it is row 15. A null hidden_target skips the copy for the drafter.
void Session::State::forward(int32_t rows, int32_t picks, int64_t bucket, float* logits_out, float* hidden_target) {
  const PdlScope scope;
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  Shared& c = *scratch;
  const Gemma4Model& m = *model;
  const Gemma4Params& p = *params;
  const int64_t E = p.n_embd;
  gemma4::embed_rows(static_cast<const uint16_t*>(m.embedding_dev), c.token_buf, rows, static_cast<int32_t>(E),
             p.embed_scale, c.x, stream);
  wg::wgemm_norm_pack(c.x, m.layers[0].attn_norm, p.rms_eps, E, rows, c.packed, nullptr, stream);
  for (int32_t l = 0; l < p.n_layer; ++l) layer_forward(l, rows, bucket);
  if (hidden_target != nullptr)
    cudaMemcpyAsync(hidden_target, c.hidden_out, static_cast<size_t>(rows * E) * 4, cudaMemcpyDeviceToDevice, stream);
  if (picks > 0) {
    wg::wgemm_pack(c.hidden_out + static_cast<int64_t>(rows - picks) * E, E, E, picks, c.packed, stream);
    wg::WindowGemm head = gemm_of(E, {{&m.head, logits_out}});
    head.mats[0].tensor_scale = nullptr;
    head.mats[0].row_scales = m.head.scale;
    head.run(c.packed, picks, c.gemm, stream);
    softcap(logits_out, static_cast<int64_t>(picks) * p.n_vocab, p.softcap, stream);
  }
}

// A window shape runs in one of three ways: plainly the first time, captured and then launched the
// second, and replayed from then on. The key holds rows, picks and bucket, so anything else that
// changes between windows has to reach the graph through a buffer, as the ids and positions do.
bool Session::State::run_window(const int32_t* ids, int32_t rows, int64_t first, int32_t picks, std::string& error) {
  const int64_t bucket = stage_inputs(ids, rows, first, nullptr);
  expert_uses += static_cast<uint64_t>(params->n_expert_used) * static_cast<uint64_t>(params->n_layer) *
                 static_cast<uint64_t>(rows);
  const uint64_t key = window_key(rows, picks, bucket);
  try {
    auto found = graphs.find(key);
    if (found != graphs.end()) {
      if (!found->second.launch(stream, error)) return false;
      return core::check_cuda_error(error);
    }
    if (seen_windows.count(key) != 0) {
      core::CapturedGraph graph;
      if (!graph.begin(stream, error)) return false;
      forward(rows, picks, bucket, logits, drafter.draft_hidden);
      // Capturing records the work without running it, so the fresh graph has to be launched for
      // this window's results to exist.
      if (!graph.end(stream, error) || !graph.launch(stream, error)) return false;
      graphs.emplace(key, std::move(graph));
      return core::check_cuda_error(error);
    }
    seen_windows.insert(key);
    forward(rows, picks, bucket, logits, drafter.draft_hidden);
  } catch (const std::exception& e) {
    end_broken_capture(stream);
    error = e.what();
    return false;
  }
  return core::check_cuda_error(error);
}

// Wraps run_window in the steps that experts off the card need. The wait and the error pick-up
// happen after a failed window too, so its late error is not left for the next step. The window's
// own error is kept before a late one.
bool Session::State::run_step(const int32_t* ids, int32_t rows, int64_t first, int32_t picks, std::string& error) {
  OffCardExperts* off = model->offcard.get();
  if (off == nullptr) return run_window(ids, rows, first, picks, error);
  if (!off->prepare_step(stream, error)) {
    if (error.rfind("gemma4: ", 0) != 0) error = "gemma4: experts off the card: " + error;
    return false;
  }
  const bool ok = run_window(ids, rows, first, picks, error);
  off->wait_layers();
  off->read_back_log(rows, stream);
  std::string late;
  if (off->take_error(late)) {
    if (ok) error = late;
    return false;
  }
  return ok;
}

// Enqueues the draw and the copy to the host and returns the host buffer at once. Its ids are
// valid only when the caller has waited for `on`, and only until the next pick. Null means
// failure, with the text in `error`.
const int32_t* Session::State::pick(const model::DecodeRequest& request, int32_t offset, int32_t n,
                                    std::string& error, cudaStream_t on) {
  kernels::SamplerParams settings;
  if (request.sampler != nullptr) {
    settings = *request.sampler;
  } else {
    settings.greedy = true;
    settings.temperature = 0.0f;
  }
  settings.counter += static_cast<uint64_t>(offset);
  settings.logit_bias = bias_set ? bias_dev : nullptr;
  int64_t h = 0;
  if (request.history != nullptr && request.history_count > 0) {
    h = request.history_count;
    // The buffer only grows. Its capacity is counted in ids, 16 rows of h each; 64 * h bytes is
    // the same size, at 4 bytes an id.
    if (history_cap < kSubWindow * h) {
      if (history_dev != nullptr) cudaFree(history_dev);
      history_dev = nullptr;
      history_cap = 0;
      void* p = nullptr;
      if (cudaMalloc(&p, static_cast<size_t>(64 * h)) != cudaSuccess) {
        cudaGetLastError();
        error = "out of device memory for the sampling history";
        return nullptr;
      }
      history_dev = static_cast<int32_t*>(p);
      history_cap = kSubWindow * h;
    }
    // The request has h ids for each of its rows. With h = 3, offset 16 and n = 2, ids 48 to 53
    // are copied and land at the front, so on the card run 0 belongs to the first picked row.
    cudaMemcpyAsync(history_dev, request.history + static_cast<int64_t>(offset) * h,
                    static_cast<size_t>(n * h) * 4, cudaMemcpyHostToDevice, on);
  }
  history_len = h;
  last_params = settings;
  kernels::sample_tokens(logits, n, n_vocab(), h > 0 ? history_dev : nullptr, static_cast<int>(h), &settings,
                         picks_dev, on);
  if (cudaMemcpyAsync(picks_host, picks_dev, static_cast<size_t>(n) * 4, cudaMemcpyDeviceToHost, on) !=
      cudaSuccess) {
    cudaGetLastError();
    error = "the pick failed";
    return nullptr;
  }
  return picks_host;
}

// Reads the request's rows in groups of up to 16 and picks from them as asked: every row, the last
// row, or none. A request of 40 rows with last_pick alone runs 16, 16 and 8 rows with 0, 0 and 1
// picks, the last drawn as request row 32 + 8 - 1 = 39.
model::Result Session::decode_window(const model::DecodeRequest& request) {
  State& s = *s_;
  const int32_t rows = request.count;
  if (rows <= 0) return model::Result::failed("gemma4: an empty window");
  if (s.state_unknown && request.position > 0) return model::Result::failed(kStateUnknown);
  if (request.position + rows > s.model->max_context_)
    return {model::Result::kNoFit, "gemma4: the window runs past the context"};
  // Memory comes before the ids are cut: when the pool has no room, the session still stands at
  // its old position.
  if (model::Result backed = s.back(request.position + rows); backed.code != 0) return backed;
  s.cut_tokens(request.position);
  const bool every = request.picks != nullptr;
  const bool last = request.last_pick != nullptr || request.logits != nullptr;
  const bool off_active = s.model->offcard_active();
  for (int32_t f = 0; f < rows; f += kSubWindow) {
    const int32_t g = std::min(kSubWindow, rows - f);
    const bool final_sub = f + g >= rows;
    const int32_t picks = every ? g : (final_sub && last ? 1 : 0);
    std::string error;
    if (!s.run_step(request.tokens + f, g, request.position + f, picks, error))
      return model::Result::failed(family_text(error));
    s.tokens.insert(s.tokens.end(), request.tokens + f, request.tokens + f + g);
    s.logit_rows = picks;
    s.window_pos = request.position + f;
    s.window_rows = g;
    if (picks > 0) {
      const int32_t* got = s.pick(request, f + g - picks, picks, error, s.stream);
      if (got == nullptr || !s.sync()) return model::Result::failed("gemma4: the pick failed");
      if (every) std::memcpy(request.picks + f, got, static_cast<size_t>(g) * 4);
      if (final_sub) {
        if (request.last_pick != nullptr) *request.last_pick = got[picks - 1];
        if (request.logits != nullptr &&
            cudaMemcpy(request.logits, s.logits + static_cast<int64_t>(picks - 1) * s.n_vocab(),
                       static_cast<size_t>(s.n_vocab()) * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
          cudaGetLastError();
          return model::Result::failed("gemma4: copying the logits failed");
        }
      }
    } else if (off_active && !final_sub && !s.sync()) {
      return model::Result::failed("gemma4: the window failed");
    }
  }
  if (!s.sync()) return model::Result::failed("gemma4: the window failed");
  return {};
}

// Reads prompt ids in pieces of the size piece_rows gives. Larger pieces take the prompt path,
// small ones an ordinary window, and no logits are made. When stop_now asks, it ends between
// pieces with success, and position() tells how far it came.
model::Result Session::prefill_chunk(const model::PrefillRequest& request) {
  State& s = *s_;
  const int64_t first = request.start;
  const int32_t rows = request.count;
  // A read beside other slots' windows runs on a worker thread: on the model's card, and on the
  // nested scratch, which those windows leave alone.
  std::optional<core::DeviceScope> card;
  if (request.beside) card.emplace(s.model->device);
  const bool beside = request.beside && s.shared->nested != nullptr;
  if (s.state_unknown && first > 0) return model::Result::failed(kStateUnknown);
  if (first + rows > s.model->max_context_)
    return {model::Result::kNoFit, "gemma4: the prompt runs past the context"};
  if (model::Result backed = s.back(first + rows); backed.code != 0) return backed;
  s.cut_tokens(first);
  // The failing returns below leave this set, since the caches may then hold part of the prompt.
  // It is cleared only after the last sync, which a read ended by stop_now also reaches.
  s.state_unknown = true;
  const bool off_active = s.model->offcard_active();
  int64_t done = 0;
  int64_t small = 0;
  while (done < rows) {
    if (request.stop_now && request.stop_now()) break;
    const int64_t t = first + done;
    const int64_t piece = piece_rows(t, rows - done);
    if (piece > kSubWindow && s.shared->prompt) {
      // The prompt path, on its own stream beside other slots' windows.
      PromptPath& path = *s.shared->prompt;
      cudaStream_t on = s.stream;
      if (request.beside) {
        on = path.priority_stream();
        // The path's stream is not ordered with the session's own, so earlier work on these caches
        // must have ended before the other stream uses them.
        if (!s.sync()) return model::Result::failed("gemma4: the prompt failed");
      }
      std::string error;
      if (!path.stage_off_card(on, error)) {
        path.release_staging();
        return model::Result::failed(family_text(error));
      }
      const int32_t* ids = request.ids + done;
      try {
        path.run_tokens(ids, static_cast<int32_t>(piece), t, s.layer_kv, on, request.beside);
      } catch (const std::exception& e) {
        path.release_staging();
        cudaGetLastError();
        return model::Result::failed(std::string("gemma4: the prompt: ") + e.what());
      }
      // The order matters: launch errors are looked at, the work is waited for, and only then is
      // the staging released that the work reads from.
      const bool clean = core::check_cuda_error(error);
      const bool waited = clean && core::window_sync::host_sync(on) == cudaSuccess;
      path.release_staging();
      if (!clean) return model::Result::failed(family_text(error));
      if (!waited) {
        cudaGetLastError();
        return model::Result::failed("gemma4: the prompt failed");
      }
      s.tokens.insert(s.tokens.end(), ids, ids + piece);
      // The path leaves neither logits nor hidden rows of a window, so row_logprobs refuses and
      // draft returns no drafts until the next window.
      s.window_rows = 0;
      s.logit_rows = 0;
      done += piece;
      if (request.on_rows) request.on_rows(done);
      continue;
    }
    // A piece of at most 16 rows is one window.
    for (int64_t at = 0; at < piece; at += kSubWindow) {
      const int32_t g = static_cast<int32_t>(std::min<int64_t>(kSubWindow, piece - at));
      const int32_t* ids = request.ids + done + at;
      std::string error;
      if (beside) {
        model::take_beside_credit(g);
        // The captured windows in `graphs` hold the outer record's addresses, and their key does
        // not name the record, so on the nested one forward is called directly. The pointer is put
        // back before any return.
        s.scratch = s.shared->nested.get();
        bool ran = true;
        try {
          s.stage_inputs(ids, g, t + at, nullptr);
          s.forward(g, 0, span_bucket(t + at + g - 1), s.logits, s.drafter.draft_hidden);
        } catch (const std::exception&) {
          ran = false;
        }
        s.scratch = s.shared.get();
        if (!ran || !core::check_cuda_error(error) || !s.sync()) {
          cudaGetLastError();
          return model::Result::failed("gemma4: the prompt failed");
        }
      } else if (!s.run_step(ids, g, t + at, 0, error)) {
        return model::Result::failed(family_text(error));
      }
      // The next step reads the choice log this one copies back.
      if (off_active && !s.sync()) return model::Result::failed("gemma4: the prompt failed");
      s.tokens.insert(s.tokens.end(), ids, ids + g);
      s.window_rows = g;
      s.window_pos = t + at;
      s.logit_rows = 0;
      ++small;
      const bool end = done + at + g >= rows;
      // on_rows is told only of rows the card has finished, hence the sync before it. Ordinary
      // windows report every 64th time, 1024 rows when they are full, so the wait is not paid for
      // each one.
      if (request.on_rows && (beside || small % 64 == 0 || end)) {
        if (!s.sync()) return model::Result::failed("gemma4: the prompt failed");
        request.on_rows(done + at + g);
      }
    }
    done += piece;
  }
  if (!s.sync()) return model::Result::failed("gemma4: the prompt failed");
  s.state_unknown = false;
  return {};
}

model::Result Session::copy_logits(int32_t row, float* destination) {
  State& s = *s_;
  if (row < 0 || row >= s.logit_rows) return model::Result::failed("gemma4: no logits for that row");
  if (cudaMemcpy(destination, s.logits + static_cast<int64_t>(row) * s.n_vocab(),
                 static_cast<size_t>(s.n_vocab()) * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return model::Result::failed("gemma4: copying the logits failed");
  }
  return {};
}

// Writes each row's entries in one run: first the given id with its log probability, then 64
// places for alternatives, of which those past `alternatives` get id -1 and 0.
model::Result Session::row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                                    model::TokenLogprob* out) {
  State& s = *s_;
  if (first_row < 0 || rows <= 0 || first_row + rows > s.logit_rows)
    return model::Result::failed("gemma4: the session keeps the last window's logits only");
  const int32_t V = s.n_vocab();
  const int64_t chunk_bytes =
      static_cast<int64_t>((V + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk) * kernels::kLogprobChunkBytes;
  // The records lie behind the partials of the rows asked for. The scratch is sized for 16 rows of
  // both, and logit_rows does not go above that.
  auto* records = reinterpret_cast<kernels::LogprobRecord*>(s.logprob_scratch + rows * chunk_bytes);
  const size_t record_bytes = static_cast<size_t>(rows) * kernels::kLogprobRecordBytes;
  if (cudaMemcpyAsync(s.picks_dev + 16, ids, static_cast<size_t>(rows) * 4, cudaMemcpyHostToDevice, s.stream) !=
      cudaSuccess) {
    cudaGetLastError();
    return model::Result::failed("gemma4: the log probabilities failed");
  }
  kernels::token_logprobs(s.logits + static_cast<int64_t>(first_row) * V, rows, V, s.picks_dev + 16, alternatives,
                          records, reinterpret_cast<kernels::LogprobChunk*>(s.logprob_scratch), s.stream);
  if (cudaMemcpyAsync(s.logprob_host, records, record_bytes, cudaMemcpyDeviceToHost, s.stream) != cudaSuccess ||
      !s.sync())
    return model::Result::failed("gemma4: the log probabilities failed");
  const int32_t n = std::clamp(alternatives, 0, 64);
  for (int32_t r = 0; r < rows; ++r) {
    const auto* rec = reinterpret_cast<const kernels::LogprobRecord*>(s.logprob_host + r * kernels::kLogprobRecordBytes);
    model::TokenLogprob* row = out + static_cast<int64_t>(r) * model::kLogprobPairs;
    row[0] = {ids[r], rec->logprob};
    for (int32_t a = 0; a < 64; ++a) row[1 + a] = a < n ? model::TokenLogprob{rec->top[a].id, rec->top[a].logprob}
                                                        : model::TokenLogprob{-1, 0.0f};
  }
  return {};
}

// Draws one picked row again under `added`, from the logits and history still on the card. Only
// the last window can be drawn again, as the next one writes over both.
model::Result Session::resample_row(int32_t row, const float* added, int32_t* out) {
  State& s = *s_;
  if (row < 0 || row >= s.logit_rows) return model::Result::failed("gemma4: the row is not in the last window");
  std::string error;
  if (!s.upload_bias(s.mask_dev, added, error)) return model::Result::failed("gemma4: " + error);
  kernels::SamplerParams settings = s.last_params;
  // last_params already contains the request offset that pick added, so adding `row` gives the
  // place in the random stream the row had the first time. With offset 32 and row 2 that is the
  // request's counter plus 34.
  settings.counter += static_cast<uint64_t>(row);
  settings.logit_bias = s.mask_dev;
  const int64_t h = s.history_len;
  kernels::sample_tokens(s.logits + static_cast<int64_t>(row) * s.n_vocab(), 1, s.n_vocab(),
                         h > 0 ? s.history_dev + row * h : nullptr, static_cast<int>(h), &settings, s.picks_dev + 24,
                         s.stream);
  if (cudaMemcpyAsync(s.picks_host + 24, s.picks_dev + 24, 4, cudaMemcpyDeviceToHost, s.stream) != cudaSuccess ||
      !s.sync())
    return model::Result::failed("gemma4: the masked draw failed");
  *out = s.picks_host[24];
  return {};
}

// Null switches the bias off but keeps the buffer for the next one. A failed upload also leaves it
// off, so pick does not use a buffer that was not filled.
model::Result Session::set_logit_bias(const float* bias) {
  State& s = *s_;
  s.bias_set = bias != nullptr;
  if (bias == nullptr) return {};
  std::string error;
  if (!s.upload_bias(s.bias_dev, bias, error)) {
    s.bias_set = false;
    return model::Result::failed("gemma4: " + error);
  }
  return {};
}

// Sets the ids and with them the position. The caches are not touched; their rows have to come
// from elsewhere, such as write_cells.
model::Result Session::set_history(const int32_t* ids, int64_t count) {
  s_->tokens.assign(ids, ids + std::max<int64_t>(count, 0));
  return {};
}

int32_t Session::chunk_align() { return s_->pooled() ? static_cast<int32_t>(ring_slack) : 0; }

int32_t Session::min_chunk_rows(int64_t tokens, int64_t position) {
  (void)tokens;
  (void)position;
  // With experts off the card the answer is the largest int32, a size no chunk in int32 rows can
  // exceed.
  return s_->model->offcard_active() ? 2147483647 : 1;
}

int32_t Session::batch_rows() { return s_->shared ? s_->shared->rows : 0; }

model::Result Session::release_vram(bool sleep, int64_t* expert_slots) {
  (void)sleep;
  (void)expert_slots;
  if (!s_->sync()) return model::Result::failed("gemma4: the session stream failed");
  return {};
}

std::array<uint64_t, 4> Session::tier_stats() {
  const Gemma4Model& m = *s_->model;
  if (m.tier && m.offcard_active()) {
    const uint64_t* c = m.tier->counters;
    return {c[0], c[0] + c[1], c[2] + c[3], c[4]};
  }
  const uint64_t uses = s_->expert_uses;
  // Without experts off the card each use was served on it, so the uses stand for both the first
  // count and the total.
  return {uses, uses, 0, 0};
}

std::vector<model::CardUsage> Session::tier_lists() {
  std::vector<model::CardUsage> out;
  if (!s_->model->tier) return out;
  for (const auto& u : s_->model->tier->card_usage()) out.push_back({u.device, u.expert_slots, u.expert_bytes});
  return out;
}

std::string Session::settings_line() {
  const Gemma4Model& m = *s_->model;
  const std::string kv = m.kv_fp8 ? "kv=fp8" : "kv=fp16";
  if (!m.tier) return kv + " " + model::settings_spill_fields({});
  const core::ExpertTier::TableSizes sizes = m.tier->table_sizes();
  const int64_t slots = m.tier->total_slots();
  return "expert_slots=" + std::to_string(slots) + " expert_slots_primary=" + std::to_string(slots) +
         " ram_experts_mib=" + std::to_string(m.tier->ram_place_bytes() / 1048576) + " " + kv + " " +
         model::settings_spill_fields({sizes.file_entries, sizes.pairs, sizes.file_bytes});
}

int64_t Session::max_context() { return s_->model->max_context_; }

// Makes sure the caches have memory for the first `positions` positions. Caches that are not
// pooled were allocated whole in setup. A full pool is reported as kNoFit, apart from kFailed, so
// the caller can tell lack of room from a fault.
model::Result Session::State::back(int64_t positions) {
  if (!pooled()) return {};
  bool no_room = false;
  std::string error;
  const int64_t n = std::min(positions, model->max_context_);
  if (kv_arrays.back(n, model->kv_pool, stream, no_room, error, 0)) return {};
  cudaGetLastError();
  return {no_room ? model::Result::kNoFit : model::Result::kFailed, "gemma4: " + error};
}

model::Result Session::back_positions(int64_t positions) { return s_->back(positions); }

void Session::release_positions(int64_t positions) {
  State& s = *s_;
  if (!s.pooled()) return;
  // Giving up everything also drops the captured graphs, after a wait for the stream, because they
  // hold addresses in arrays that are about to lose their memory. Clearing the seen sets makes
  // each shape run plainly once more before it is captured again.
  if (positions <= 0) {
    s.sync();
    s.graphs.clear();
    s.seen_windows.clear();
    s.drafter.graphs.clear();
    s.drafter.captured_for_store.clear();
    s.drafter.seen.clear();
  }
  s.kv_arrays.trim(std::max<int64_t>(positions, 0), s.model->kv_pool);
}

std::string Session::pool_line() {
  State& s = *s_;
  if (!s.pooled()) return {};
  core::KvPoolBudget& pool = s.model->kv_pool;
  uint64_t total = 0, used = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    total = pool.limit.load();
    used = pool.used;
  }
  // `used` may be above the limit, and the unsigned difference would then wrap to a huge number.
  const uint64_t free = total > used ? total - used : 0;
  char line[200];
  std::snprintf(line, sizeof line, "KV pool %.0f of %.0f MiB free, this slot backs %lld positions (%.0f MiB)",
                static_cast<double>(free) / 1048576.0, static_cast<double>(total) / 1048576.0,
                static_cast<long long>(s.kv_arrays.backed_positions),
                static_cast<double>(s.kv_arrays.mapped_bytes()) / 1048576.0);
  return line;
}

int64_t Session::kv_backed_bytes() {
  if (s_->pooled()) return static_cast<int64_t>(s_->kv_arrays.mapped_bytes());
  const Gemma4Model& m = *s_->model;
  const Gemma4Params& p = *s_->params;
  const int64_t element = m.kv_fp8 ? 1 : 2;
  int64_t total = 0;
  for (int32_t l = 0; l < p.n_layer; ++l) {
    const LayerGeometry g = p.layer(l);
    const int64_t row = static_cast<int64_t>(g.kv_heads) * g.head_dim * element;
    if (g.window > 0)
      total += 2 * (g.window + ring_slack) * row;
    else
      total += (g.shared_kv ? 1 : 2) * m.max_context_ * row;
  }
  return total;
}

// Cuts the `window` slots before position p out of a ring into at most two runs: `first` slots
// from first_slot and `second` from slot 0. With window 10 and capacity 64, p = 100 gives 10 slots
// at 26 and no second run; p = 130 starts at 120 % 64 = 56 and gives 8 and 2.
RingSpans ring_spans(int64_t p, int64_t window, int64_t capacity) {
  RingSpans r;
  // For p below the window the first remainder is negative, and adding the capacity brings it back
  // into range. With p = 4 in a ring of 64 and a window of 10, -6 becomes slot 58, and the runs
  // are 6 and 4.
  r.first_slot = ((p - window) % capacity + capacity) % capacity;
  r.first = std::min(capacity - r.first_slot, window);
  r.second = window - r.first;
  return r;
}

namespace {

// Written into a saved layer's `layer` field to mark its element type, so write_cells can refuse
// caches of the other one.
constexpr int32_t kCellsFp8 = 1, kCellsFp16 = 3;

}  // namespace

// Covers the global layers only. The sliding layers are saved as ring regions by checkpoint and
// counted by state_bytes.
int64_t Session::cells_bytes(uint64_t positions) {
  const Gemma4Params& p = *s_->params;
  const int64_t element = s_->model->kv_fp8 ? 1 : 2;
  int64_t total = 0;
  for (int32_t l = 0; l < p.n_layer; ++l) {
    const LayerGeometry g = p.layer(l);
    if (g.window > 0) continue;
    total += static_cast<int64_t>(g.head_dim) * element * (g.shared_kv ? 1 : 2) * g.kv_heads *
             static_cast<int64_t>(positions);
  }
  return total;
}

model::Result Session::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  State& s = *s_;
  if (s.state_unknown) return model::Result::failed(kStateUnknown);
  if (positions < 0 || positions > s.model->max_context_)
    return model::Result::failed("gemma4: positions past the context");
  if (!s.sync()) return model::Result::failed("gemma4: reading a cache back failed");
  out.clear();
  const uint64_t element = s.model->kv_fp8 ? 1 : 2;
  std::vector<uint8_t> flat;
  for (int32_t l = 0; l < s.params->n_layer; ++l) {
    const LayerGeometry g = s.params->layer(l);
    if (g.window > 0) continue;
    model::KvCells c;
    c.layer = s.model->kv_fp8 ? kCellsFp8 : kCellsFp16;
    c.word3 = 1;
    c.cells = static_cast<uint64_t>(positions);
    c.word4 = static_cast<uint64_t>(g.kv_heads);
    c.word7 = static_cast<uint64_t>(g.head_dim);
    const uint64_t row = static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim) * element;
    const uint64_t bytes = static_cast<uint64_t>(positions) * row;
    const SegKv& kv = s.layer_kv[static_cast<size_t>(l)];
    for (int part = 0; part < (g.shared_kv ? 1 : 2); ++part) {
      flat.resize(bytes);
      void* base = reinterpret_cast<void*>(part == 0 ? kv.k : kv.v);
      // In the pool a layer's rows lie a group stride apart; in `flat` they follow each other
      // directly, so the saved bytes do not depend on how the session lays out its caches. K and V
      // have the same stride, so k_stride serves both.
      if (!core::copy_wrapped(flat.data(), base, 0, bytes, row, static_cast<uint64_t>(kv.k_stride), true)) {
        cudaGetLastError();
        return model::Result::failed("gemma4: reading a cache back failed");
      }
      c.parts[static_cast<size_t>(part)].resize(bytes);
      if (bytes > 0) c.parts[static_cast<size_t>(part)].write(0, flat.data(), bytes);
    }
    out.push_back(std::move(c));
  }
  return {};
}

// The counterpart of read_cells, taking the layers in the same order. It fills the caches only:
// the ids and state_unknown stay as they are. A mismatch found at a later layer leaves the earlier
// layers already written.
model::Result Session::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  State& s = *s_;
  if (positions < 0 || positions > s.model->max_context_)
    return model::Result::failed("gemma4: positions past the context");
  if (model::Result backed = s.back(positions); backed.code != 0) return backed;
  if (!s.sync()) return model::Result::failed("gemma4: writing a cache back failed");
  const uint64_t element = s.model->kv_fp8 ? 1 : 2;
  const int32_t kind = s.model->kv_fp8 ? kCellsFp8 : kCellsFp16;
  constexpr const char* kOther = "gemma4: a parked conversation has other caches";
  size_t next = 0;
  std::vector<uint8_t> flat;
  for (int32_t l = 0; l < s.params->n_layer; ++l) {
    const LayerGeometry g = s.params->layer(l);
    if (g.window > 0) continue;
    if (next >= in.size()) return model::Result::failed(kOther);
    const model::KvCells& c = in[next++];
    const uint64_t row = static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim) * element;
    const uint64_t bytes = static_cast<uint64_t>(positions) * row;
    // Kind, position count and shape must match exactly, while a part may be longer than needed.
    // The second part is looked at only when the layer has a V tensor.
    if (c.layer != kind || c.cells != static_cast<uint64_t>(positions) ||
        c.word4 != static_cast<uint64_t>(g.kv_heads) || c.word7 != static_cast<uint64_t>(g.head_dim) ||
        c.parts[0].size() < bytes || (!g.shared_kv && c.parts[1].size() < bytes))
      return model::Result::failed(kOther);
    const SegKv& kv = s.layer_kv[static_cast<size_t>(l)];
    for (int part = 0; part < (g.shared_kv ? 1 : 2); ++part) {
      flat.resize(bytes);
      if (bytes > 0 && !c.parts[static_cast<size_t>(part)].read(flat.data(), 0, bytes))
        return model::Result::failed(kOther);
      void* base = reinterpret_cast<void*>(part == 0 ? kv.k : kv.v);
      if (!core::copy_wrapped(flat.data(), base, 0, bytes, row, static_cast<uint64_t>(kv.k_stride), false)) {
        cudaGetLastError();
        return model::Result::failed("gemma4: writing a cache back failed");
      }
    }
  }
  return {};
}

// Bytes of the sliding layers' windows, the size the regions of checkpoint add up to once the
// window is full. In the pool the group's stride already covers all these layers, so the first
// sliding layer found answers for them all.
int64_t Session::state_bytes() {
  const Gemma4Params& p = *s_->params;
  if (s_->pooled()) {
    for (int32_t l = 0; l < p.n_layer; ++l)
      if (p.layer(l).window > 0) return p.layer(l).window * static_cast<int64_t>(s_->sliding_group_stride);
    return 0;
  }
  const int64_t element = s_->model->kv_fp8 ? 1 : 2;
  int64_t total = 0;
  for (int32_t l = 0; l < p.n_layer; ++l) {
    const LayerGeometry g = p.layer(l);
    if (g.window > 0) total += 2 * element * g.window * g.kv_heads * g.head_dim;
  }
  return total;
}

// Lists the card regions that hold the sliding windows before `positions`; it copies nothing
// itself. With `capture` the session's state is checked first, as the rings must still hold those
// rows.
model::Result Session::checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) {
  State& s = *s_;
  const int64_t at = static_cast<int64_t>(s.tokens.size());
  if (capture) {
    if (s.state_unknown) return model::Result::failed(kStateUnknown);
    // Writing position q reuses the slot of q - window - ring_slack. The oldest row needed is
    // positions - window, so it is lost when position positions + ring_slack is written, which
    // first makes `at` exceed positions by more than ring_slack.
    if (at - positions > ring_slack)
      return model::Result::failed("gemma4: the rings have moved on more than " + std::to_string(ring_slack) +
                                   " positions past the checkpoint");
    if (positions > at) return model::Result::failed("gemma4: a checkpoint past the session's position");
  }
  const uint64_t element = s.model->kv_fp8 ? 1 : 2;
  for (int32_t l = 0; l < s.params->n_layer; ++l) {
    const LayerGeometry g = s.params->layer(l);
    if (g.window <= 0) continue;
    if (s.pooled()) {
      // The sliding group holds every ring's rows of a position together: one or two spans.
      const SegKv& kv = s.layer_kv[static_cast<size_t>(l)];
      auto* b = reinterpret_cast<uint8_t*>(kv.k);
      const uint64_t stride = s.sliding_group_stride;
      // Before the window has filled, the rows sit at slots 0 to positions - 1 and one region
      // covers them.
      if (positions < g.window) {
        out.main.push_back({b, static_cast<uint64_t>(std::max<int64_t>(positions, 0)) * stride});
      } else {
        const RingSpans r = ring_spans(positions, g.window, kv.capacity);
        out.main.push_back({b + static_cast<uint64_t>(r.first_slot) * stride, static_cast<uint64_t>(r.first) * stride});
        out.main.push_back({b, static_cast<uint64_t>(r.second) * stride});
      }
      // The first sliding layer's K address is where the group starts, and the regions cover every
      // layer in it, so the rest are not visited.
      break;
    }
    const SegKv& kv = s.layer_kv[static_cast<size_t>(l)];
    const uint64_t row = static_cast<uint64_t>(g.kv_heads) * static_cast<uint64_t>(g.head_dim) * element;
    const RingSpans r = ring_spans(positions, g.window, kv.capacity);
    for (uint64_t base : {kv.k, kv.v}) {
      auto* b = reinterpret_cast<uint8_t*>(base);
      out.main.push_back({b + static_cast<uint64_t>(r.first_slot) * row, static_cast<uint64_t>(r.first) * row});
      out.main.push_back({b, static_cast<uint64_t>(r.second) * row});
    }
  }
  out.main_stream = s.stream;
  return {};
}

// The image is not read here. The caches must already hold the state of `positions` when this is
// called, as it only cuts the ids and lifts state_unknown.
model::Result Session::restore(int64_t positions, const core::StateBytes& image) {
  (void)image;
  s_->cut_tokens(positions);
  s_->state_unknown = false;
  return {};
}

int32_t Session::window_rows() {
  if (!s_->model->drafter) return 1;
  return std::clamp(s_->model->request.spec, 1, 16);
}

bool Session::drafting() { return s_->model->drafter != nullptr && s_->model->request.spec > 1; }

// Enqueues up to 15 drafts that follow last_token; draft_end collects them. A position it cannot
// draft from is no error: it returns success with `drafted` at 0.
model::Result Session::draft(const model::DraftRequest& request) {
  State& s = *s_;
  s.drafted = 0;
  if (!s.model->drafter) return model::Result::refused("gemma4: the pack has no drafter");
  const int32_t n = std::min(request.most, 15);
  const int64_t p = request.position;
  // The hidden row of p - 1 must be one of the last window's. With window_pos 100 and window_rows
  // 4, p may be 101 to 104.
  if (n < 1 || p < 1 || p - 1 < s.window_pos || p - 1 >= s.window_pos + s.window_rows) return {};
  State::Drafter& r = s.drafter;
  r.ids_host[0] = static_cast<int32_t>(p);
  r.ids_host[1] = static_cast<int32_t>(p - 1);
  r.ids_host[2] = request.last_token;
  const int64_t E = s.params->n_embd;
  // Three ids of 4 bytes. These copies stay outside the graph, so a replay picks up the new
  // position, token and hidden row from the same buffers.
  if (cudaMemcpyAsync(r.ids, r.ids_host, 12, cudaMemcpyHostToDevice, s.stream) != cudaSuccess ||
      cudaMemcpyAsync(r.input + E, r.draft_hidden + (p - 1 - s.window_pos) * E, static_cast<size_t>(E) * 4,
                      cudaMemcpyDeviceToDevice, s.stream) != cudaSuccess) {
    cudaGetLastError();
    return model::Result::failed("gemma4: the drafter: " + std::string(cudaGetErrorString(cudaGetLastError())));
  }
  std::string error;
  const int64_t V = s.params->n_vocab;
  try {
    auto found = r.graphs.find(n);
    if (found != r.graphs.end()) {
      if (!found->second.launch(s.stream, error)) return model::Result::failed("gemma4: the drafter: " + error);
      // Only graphs captured while a store was set contain the copies to capture_rows; for the
      // others there is nothing to read.
      if (r.captured_for_store.count(n) != 0) take_graph_steps(n, r.capture_rows, V, E, s.stream);
    } else if (r.seen.count(n) != 0) {
      const bool store = storing_drafts();
      // Allocated before the capture begins, because the graph keeps the address, and for 15
      // steps, so that graphs of every length can share it.
      if (store && r.capture_rows == nullptr && !s.device(r.capture_rows, static_cast<uint64_t>(15 * (V + E)) * 4))
        return model::Result::failed("gemma4: the drafter: no memory for the test's capture");
      core::CapturedGraph graph;
      if (!graph.begin(s.stream, error)) return model::Result::failed("gemma4: the drafter: " + error);
      s.draft_forward(n);
      if (!graph.end(s.stream, error) || !graph.launch(s.stream, error))
        return model::Result::failed("gemma4: the drafter: " + error);
      r.graphs.emplace(n, std::move(graph));
      if (store) {
        r.captured_for_store.insert(n);
        take_graph_steps(n, r.capture_rows, V, E, s.stream);
      }
    } else {
      r.seen.insert(n);
      s.draft_forward(n);
    }
  } catch (const std::exception& e) {
    end_broken_capture(s.stream);
    return model::Result::failed(std::string("gemma4: the drafter: ") + e.what());
  }
  // Only enqueued here; draft_end waits before it reads the host buffers. Ids and records lie in
  // step order, the first draft's id at ids_host[3].
  if (cudaMemcpyAsync(r.ids_host + 3, r.ids + 3, static_cast<size_t>(n) * 4, cudaMemcpyDeviceToHost, s.stream) !=
          cudaSuccess ||
      cudaMemcpyAsync(r.records_host, r.records, static_cast<size_t>(n) * kernels::kLogprobRecordBytes,
                      cudaMemcpyDeviceToHost, s.stream) != cudaSuccess) {
    cudaGetLastError();
    return model::Result::failed("gemma4: the drafter failed");
  }
  s.drafted = n;
  return {};
}

// Waits for the drafts and hands them out once: `drafted` goes back to 0, so drafts beyond
// `capacity` are dropped and a second call gives a count of 0.
model::Result Session::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  State& s = *s_;
  *count = 0;
  if (!s.model->drafter) return model::Result::refused("gemma4: the pack has no drafter");
  if (s.drafted > 0) {
    if (!s.sync()) return model::Result::failed("gemma4: the drafter failed");
    const int32_t c = std::min(capacity, s.drafted);
    for (int32_t i = 0; i < c; ++i) {
      ids[i] = s.drafter.ids_host[3 + i];
      const auto* rec =
          reinterpret_cast<const kernels::LogprobRecord*>(s.drafter.records_host + i * kernels::kLogprobRecordBytes);
      probs[i] = std::exp(rec->logprob);
    }
    *count = c;
    s.drafted = 0;
  }
  return {};
}

// A session reads pictures when the model was started with its image encoder.
bool Session::has_vision() {
  const Gemma4Model& m = *s_->model;
  return m.pictures && m.pictures->host.encoder;
}

// A picture of a request: its rows of the model's width by the model's image encoder, whose
// region (lent the prompt path's buffers) stays reserved until the request's pictures are done.
model::Result Session::encode_images(const model::ImageBatch& images) {
  Gemma4Model& m = *s_->model;
  if (!m.pictures || !m.pictures->host.encoder) return model::Result::refused("gemma4: started without --vision");
  if (images.embeddings == nullptr) return model::Result::failed("gemma4: an image request without an embeddings vector");
  core::DeviceScope card(m.device);
  std::vector<float> rows;
  int32_t tokens = 0;
  PictureGeometry geometry;
  std::string error;
  if (!encode_picture(*m.pictures, images.bytes, images.size, rows, tokens, geometry, error))
    return model::Result::failed(family_text(error));
  // Appended, so the pictures of several calls stand one after the other in the caller's vector.
  images.embeddings->insert(images.embeddings->end(), rows.begin(), rows.end());
  if (images.rows != nullptr) *images.rows = tokens;
  if (images.grid != nullptr) *images.grid = model::ImageGrid{geometry.columns, geometry.rows};
  return {};
}

void Session::refill_tier() {
  Gemma4Model& m = *s_->model;
  if (!m.pictures) return;
  core::DeviceScope card(m.device);
  m.pictures->host.arena.release_hooked();
}

// Reads one picture's rows at `position`. They go through the prompt path in one piece, as they
// attend to each other without causal order in the sliding layers, so a picture of more than
// ring_slack rows is refused instead of being split. A failure on the way leaves state_unknown
// set, as in prefill_chunk.
model::Result Session::prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                          model::ImageGrid grid) {
  (void)grid;
  State& s = *s_;
  if (s.state_unknown && position > 0) return model::Result::failed(kStateUnknown);
  if (row_count <= 0 || row_count > ring_slack)
    return {model::Result::kRefused, "gemma4: a picture of more rows than a prompt chunk"};
  if (position + row_count > s.model->max_context_)
    return {model::Result::kNoFit, "gemma4: the prompt runs past the context"};
  if (model::Result backed = s.back(position + row_count); backed.code != 0) return backed;
  s.cut_tokens(position);
  s.state_unknown = true;
  PromptPath& path = *s.shared->prompt;
  std::string error;
  if (!path.stage_off_card(s.stream, error)) {
    path.release_staging();
    return model::Result::failed(family_text(error));
  }
  try {
    path.run_embeddings(rows, row_count, position, s.layer_kv, s.stream);
  } catch (const std::exception& e) {
    path.release_staging();
    cudaGetLastError();
    return model::Result::failed(std::string("gemma4: the picture: ") + e.what());
  }
  const bool clean = core::check_cuda_error(error);
  const bool waited = clean && s.sync();
  path.release_staging();
  if (!clean) return model::Result::failed(family_text(error));
  // One image id a row keeps the number of ids equal to the number of cached positions, which
  // position() relies on.
  s.tokens.insert(s.tokens.end(), static_cast<size_t>(row_count), s.params->image_token_id);
  s.window_rows = 0;
  s.logit_rows = 0;
  if (!waited) return model::Result::failed("gemma4: the picture failed");
  s.state_unknown = false;
  return {};
}

int64_t Session::context_limit() { return s_->model->max_context_; }

// The cache belongs to the shared record, so every session that joined that record returns the
// same one.
model::GraphCache* Session::batch_state() { return &s_->shared->graph_cache; }

cudaStream_t Session::stream() { return s_->stream; }

// Checks and backs this session's part before a batch runs. It changes neither the ids nor the
// last window's results; batch_pick does that afterwards.
bool Session::batch_window(const model::DecodeRequest& request, std::string& error) {
  State& s = *s_;
  if (s.state_unknown) {
    error = batch_text(kStateUnknown);
    return false;
  }
  // A member's logits and hidden rows are those of one sub-window.
  if (request.count > kSubWindow) {
    error = "a session's window in a batch of more than 16 rows";
    return false;
  }
  const model::Result backed = s.back(request.position + request.count);
  if (backed.code != 0) error = batch_text(backed.message);
  return backed.code == 0;
}

// Called before the batch's forward: it readies the off-card experts and stages all members' rows
// with their own positions. The bucket joins the key because it fixes the attention span inside a
// captured graph.
bool Session::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) {
  State& s = *s_;
  if (OffCardExperts* off = s.model->offcard.get(); off != nullptr && !off->prepare_step(args.stream, error)) {
    error = error.rfind("gemma4: ", 0) == 0 ? batch_text(error) : "experts off the card: " + error;
    return false;
  }
  const model::BatchWindowTable& t = *args.table;
  key.push_back(static_cast<uint64_t>(s.stage_inputs(t.tokens.data(), t.total_rows, 0, t.positions.data())));
  return true;
}

// Runs all members' rows in one forward on this session's scratch. While `batch` is set,
// layer_forward takes its segments from the members' caches. Every row gets logits in the shared
// batch_logits; the hidden rows stay in hidden_out, where batch_pick finds each member's share.
bool Session::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  (void)error;
  State& s = *s_;
  const int32_t rows = args.table->total_rows;
  s.batch = &args;
  s.forward(rows, rows, span_bucket(args.table->last_position), s.shared->batch_logits, nullptr);
  s.batch = nullptr;
  return true;
}

// Gives a member its share of the batch window: ids, position, hidden rows and logits, so that
// draft and copy_logits find them where a window of its own would leave them. The copies must be
// enqueued before the next batch window, which writes over batch_logits and hidden_out.
void Session::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  State& s = *s_;
  const Shared& c = *s.shared;
  OffCardExperts* off = s.model->offcard.get();
  if (member == 0 && off != nullptr) {
    off->wait_layers();
    off->read_back_log(args.table->total_rows, args.stream);
  }
  const model::DecodeRequest& w = args.windows[member];
  const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(member)];
  s.cut_tokens(w.position);
  s.tokens.insert(s.tokens.end(), w.tokens, w.tokens + w.count);
  const int32_t a = args.picked_rows[member];
  s.logit_rows = a;
  s.window_pos = w.position;
  s.window_rows = w.count;
  s.expert_uses += static_cast<uint64_t>(s.params->n_expert_used) * static_cast<uint64_t>(s.params->n_layer) *
                   static_cast<uint64_t>(w.count);
  const int64_t E = s.params->n_embd, V = s.n_vocab();
  if (s.drafter.draft_hidden != nullptr)
    cudaMemcpyAsync(s.drafter.draft_hidden, c.hidden_out + static_cast<int64_t>(e.row_offset) * E,
                    static_cast<size_t>(w.count * E) * 4, cudaMemcpyDeviceToDevice, args.stream);
  if (a > 0) {
    // The picked rows are the member's last ones. With row_offset 3, 4 rows and 1 pick, that is
    // batch row 3 + 4 - 1 = 6.
    const float* last = c.batch_logits + static_cast<int64_t>(e.row_offset + e.rows - a) * V;
    cudaMemcpyAsync(s.logits, last, static_cast<size_t>(a * V) * 4, cudaMemcpyDeviceToDevice, args.stream);
    if (w.logits != nullptr)
      cudaMemcpyAsync(w.logits, last + static_cast<int64_t>(a - 1) * V, static_cast<size_t>(V) * 4,
                      cudaMemcpyDeviceToHost, args.stream);
  }
}

// Does not wait: the ids can be read once args.stream has been waited for.
const int32_t* Session::batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) {
  State& s = *s_;
  const int32_t* got = s.pick(args.windows[member], 0, args.picked_rows[member], error, args.stream);
  if (got == nullptr) error = batch_text(error);
  return got;
}

int32_t Session::draft_graphs_kept() const { return static_cast<int32_t>(s_->drafter.graphs.size()); }

int64_t Session::position() const { return static_cast<int64_t>(s_->tokens.size()); }
int32_t Session::graphs_kept() const { return static_cast<int32_t>(s_->graphs.size()); }
int32_t Session::shapes_seen() const { return static_cast<int32_t>(s_->seen_windows.size()); }
const void* Session::shared_scratch() const { return s_->shared.get(); }

}  // namespace trevik::models::gemma4
