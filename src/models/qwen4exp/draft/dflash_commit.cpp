// The DFlash 2 drafter once loaded, drafting aside: binding to the target's head and embedding,
// the products, commits of captured rows into the sessions' context rings, and the draft
// vocabulary with its rolling context rows.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernels/attention/attn_prepare.h"
#include "kernels/decode_moe/head_topk.h"
#include "kernels/q8mma/q8_mma.h"
#include "kernels/sampler/token_logprobs.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/dflash_guard.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/serve/native_head.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace wg = kernels::wgemm;

namespace {

constexpr const char* kTag = "trevik dflash2";

// Forms other than 1 and 3 are taken as BF16.
int32_t gemm_kind(int32_t form) {
  return form == 1 ? wg::kNvfp4 : form == 3 ? wg::kQ8 : wg::kBf16;
}

// Not owned: whoever sets the store keeps it alive until it is cleared. The release store pairs
// with the acquire load, so a thread that sees the pointer also sees the vector behind it set up.
std::atomic<std::vector<DflashCapture>*> g_dflash_capture{nullptr};

// One commit of `rows` rows at `position` into `set` (a session's rings, ring cells of `kv`
// values modulo `ring`) appended to `store` once the stream has got there: the rows at `hidden`
// (`width` floats each), their norm's BF16 rows at `normed` (`n_embd` each) and the cells written.
void capture_commit(std::vector<DflashCapture>& store, int64_t session, int64_t position, int64_t rows,
                    const float* hidden, int64_t width, const uint16_t* normed, int64_t n_embd,
                    const std::vector<RingPair>& set, int64_t kv, int64_t ring, cudaStream_t stream) {
  DflashCapture c;
  c.commit = true;
  c.session = session;
  c.position = position;
  c.rows = rows;
  c.hidden.resize(static_cast<size_t>(rows * width));
  std::vector<uint16_t>& norm = c.steps.emplace_back(static_cast<size_t>(rows * n_embd));
  // The wait comes first because the rows are still being computed when the commit has merely been
  // queued. A failed step short-circuits the copies after it.
  bool ok = cudaStreamSynchronize(stream) == cudaSuccess &&
            cudaMemcpy(c.hidden.data(), hidden, c.hidden.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess &&
            cudaMemcpy(norm.data(), normed, norm.size() * 2, cudaMemcpyDeviceToHost) == cudaSuccess;
  for (const RingPair& pair : set) {
    // Keys fill the first rows x kv values and values the second half. Cells are copied one by one
    // because a run of positions can wrap in the ring: with ring 8 and position 6, rows 0..3 sit
    // in cells 6, 7, 0, 1.
    std::vector<uint16_t>& cells = c.cells.emplace_back(static_cast<size_t>(2 * rows * kv));
    for (int64_t plane = 0; ok && plane < 2; ++plane)
      for (int64_t t = 0; ok && t < rows; ++t)
        ok = cudaMemcpy(cells.data() + (plane * rows + t) * kv,
                        static_cast<const uint16_t*>(plane == 0 ? pair.key : pair.value) + ((position + t) % ring) * kv,
                        static_cast<size_t>(kv) * 2, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  // A failed copy still leaves an entry with its session and position, but with no rows, so a
  // reader can tell it from a captured commit.
  if (!ok) {
    cudaGetLastError();
    c.hidden.clear();
    c.steps.clear();
    c.cells.clear();
  }
  store.push_back(std::move(c));
}

}  // namespace

void dflash_capture(std::vector<DflashCapture>* store) { g_dflash_capture.store(store, std::memory_order_release); }

std::vector<DflashCapture>* dflash_capture_store() { return g_dflash_capture.load(std::memory_order_acquire); }

// Multiplies the same packed rows by several weight matrices of k columns, each writing `width`
// floats per row to its own output. With `need` set nothing is launched: need[0] and need[1] are
// raised to the partials and counters the call would use, so the workspace can be sized by the
// same code that later runs.
void Dflash2Drafter::run_products(const Product* p, int n, int64_t k, const uint16_t* packed, int64_t rows,
                                  Dflash2Workspace& ws, int kind, cudaStream_t stream, int64_t* need) const {
  if (n < 1 || rows < 1) return;
  // One call takes products of one form: the k and v projections of several layers may be
  // stored in different forms, so each run of equal forms goes on its own.
  int same = 1;
  while (same < n && p[same].w->form == p[0].w->form) ++same;
  // Splits off the leading run of one form and recurses on both parts. Forms 3, 3, 1 become a call
  // of two and a call of one; the recursion ends because each part is shorter than the whole.
  if (same < n) {
    run_products(p, same, k, packed, rows, ws, kind, stream, need);
    run_products(p + same, n - same, k, packed, rows, ws, kind, stream, need);
    return;
  }
  const auto* act = reinterpret_cast<const wg::bf16*>(packed);
  if (p[0].w->form == 3 && kernels::q8mma::q8_mma_preferred(kind, k, static_cast<int>(rows))) {
    // This path takes nothing from the lane's workspace, so there is no requirement to add.
    if (need) return;
    for (int at = 0; at < n; at += kernels::q8mma::kMaxSegs) {
      const int c = std::min(n - at, kernels::q8mma::kMaxSegs);
      kernels::q8mma::Q8Seg segs[kernels::q8mma::kMaxSegs];
      for (int i = 0; i < c; ++i) {
        const Product& x = p[at + i];
        const auto* codes = static_cast<const int8_t*>(x.w->data);
        segs[i].values = codes;
        // The weights are one block: k x width int8 codes, then the half-precision scales directly
        // behind them.
        segs[i].scales = reinterpret_cast<const __half*>(codes + k * x.width);
        segs[i].rows = static_cast<int32_t>(x.width);
        segs[i].out = x.out;
        segs[i].ld = x.width;
      }
      kernels::q8mma::q8_mma(kind, segs, c, static_cast<int>(k), act, static_cast<int>(rows), stream);
    }
    return;
  }
  // At most three matrices go into one call; five products are launched as 3 and 2.
  for (int at = 0; at < n; at += 3) {
    wg::WindowGemm g;
    g.kind = gemm_kind(p[at].w->form);
    g.k = k;
    g.count = std::min(n - at, 3);
    for (int i = 0; i < g.count; ++i) {
      const Product& x = p[at + i];
      g.mats[i].weights = x.w->data;
      g.mats[i].rows = x.width;
      g.mats[i].tensor_scale = x.w->scale;
      g.mats[i].out = x.out;
      g.mats[i].ld = x.width;
    }
    if (need) {
      int64_t parts = 0, counters = 0;
      g.workspace(&parts, &counters);
      // The size is counted per window of 64 rows, rounded up: 130 rows count as 3 windows.
      const int64_t windows = (rows + 63) / 64;
      // A maximum rather than a sum, because the batches run one after another on the stream and
      // reuse the same workspace.
      need[0] = std::max(need[0], parts * windows);
      need[1] = std::max(need[1], counters * windows);
      continue;
    }
    const wg::WindowGemmWorkspace w{ws.partials, ws.counters, ws.partial_count, ws.counter_count};
    g.run(act, static_cast<int>(rows), w, stream);
  }
}

// Computes keys and values of layers l..h-1 from the normed rows in lane.packed, which must
// already be there. Layer j's rows start at (j - l) * rows * kvw_, so the code that reads them has
// to use the same l and the same row count.
void Dflash2Drafter::kv_products(int64_t l, int64_t h, int64_t rows, Dflash2Lane& lane, cudaStream_t stream) const {
  std::vector<Product> p;
  for (int64_t j = l; j < h; ++j) {
    const DraftLayerWeights& y = layer_weights[static_cast<size_t>(j)];
    p.push_back({&y.k_proj, kvw_, lane.k_rows + (j - l) * rows * kvw_});
    p.push_back({&y.v_proj, kvw_, lane.v_rows + (j - l) * rows * kvw_});
  }
  run_products(p.data(), static_cast<int>(p.size()), n_embd, lane.packed, rows, lane.workspace, 0, stream);
}

// Queues the copy of three position values per row to the start of lane.positions. Each call
// replaces the previous triplets there, so launches that read them must be queued on the same
// stream before the next call for this lane.
void Dflash2Drafter::stage_positions(Dflash2Lane& lane, const std::vector<int32_t>& triplets, cudaStream_t stream) {
  const auto rows = static_cast<int64_t>(triplets.size() / 3);
  if (lane.cursor + rows > kDflash2StagedTriplets) lane.cursor = 0;
  int32_t* at = lane.host_positions + 3 * lane.cursor;
  // The triplets go through the lane's own host memory because the copy is asynchronous and the
  // caller's vector may be gone before the stream reads it.
  std::memcpy(at, triplets.data(), triplets.size() * 4);
  cudaMemcpyAsync(lane.positions, at, triplets.size() * 4, cudaMemcpyHostToDevice, stream);
  lane.cursor += rows;
}

// Ties the drafter to one target and picks how drafted rows become candidates: the int8 top-k path
// when the head, width and top_k allow it, otherwise full logits over the vocabulary. The members
// the choice depends on are set here, so it has to succeed before drafting.
bool Dflash2Drafter::bind_target(const NativeHead* target, int64_t vocab_rows, std::string& error) {
  if (!target || (!target->w8a8 && !(target->weights && head_type_readable(target->type)))) {
    error = "dflash2: the target's head is not in a form the drafter reads";
    return false;
  }
  if (!native_embedding()) {
    error = "dflash2: the target's embedding is not the native table";
    return false;
  }
  // Selector and target index tokens by the same ids, so differing sizes would pair scores with
  // the wrong tokens.
  if (vocab_rows != selector_vocab) {
    error = "dflash2: the selector's vocabulary is not the target's";
    return false;
  }
  // The mask rows are embedded through the table: a mask id past it would read outside it.
  if (settings.mask_token_id < 0 || settings.mask_token_id >= vocab_rows) {
    error = "dflash2: the mask token is outside the vocabulary";
    return false;
  }
  head = target;
  mask_ready = false;
  target_vocab = vocab_rows;
  const int32_t block = settings.block;
  if (target->w8a8 && n_embd == kernels::head_topk::kWidth && settings.top_k <= 16) {
    if (!draft_vocab.empty() && draft_vocab.size() != 0 && !open_draft_vocab(vocab_rows, error)) return false;
    // The scratch is sized after the draft vocabulary is opened, because a map replaces the full
    // vocabulary with its own, padded row count.
    const int64_t screened = vocab_map ? map_rows : target_vocab;
    topk_scratch = alloc(static_cast<uint64_t>(kernels::head_topk::head_topk_scratch_bytes(screened, max_rows)));
    if (!topk_scratch) {
      error = "dflash2: out of device memory for the head's top-k scratch";
      return false;
    }
    head_rows = static_cast<const int8_t*>(target->w8a8);
    // The scales follow the int8 codes at the next multiple of 16 bytes: a body of 100 bytes would
    // put them at offset 112.
    const int64_t body = (target_vocab * n_embd + 15) / 16 * 16;
    head_scales = reinterpret_cast<const float*>(head_rows + body);
    return true;
  }
  // Reached when the top-k conditions fail; the logits path needs the plain weights, and a target
  // may carry only the int8 head.
  if (!target->weights) {
    error = "dflash2: the int8 head's top-k takes a 2048-wide model and top_k 16 or less";
    return false;
  }
  head_logits = static_cast<float*>(alloc(static_cast<uint64_t>(target_vocab * block * 4)));
  // One partial record per chunk of the vocabulary and per row of the block, with the last, partly
  // filled chunk counted as whole.
  head_partials = alloc(static_cast<uint64_t>((target_vocab + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk *
                                              block * kernels::kLogprobChunkBytes));
  if (!head_logits || !head_partials) {
    error = "dflash2: out of device memory for the head's rows";
    return false;
  }
  return true;
}

// Reads the listed token ids and builds the map from head rows to tokens: listed ids first, then a
// ring of recently seen tokens, then padding. Host state and device map are both set up here,
// before note_tokens or upload_context_rows can add anything.
bool Dflash2Drafter::open_draft_vocab(int64_t vocab, std::string& error) {
  const uint64_t size = draft_vocab.empty() ? 0 : draft_vocab.size();
  if (size == 0 || size % 4 != 0 || size / 4 > static_cast<uint64_t>(vocab)) {
    error = "dflash2: the draft vocabulary is not 1 .. n_vocab int32 token ids";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!draft_vocab.read_all(bytes, error)) return false;
  const size_t count = bytes.size() / 4;
  if (count < 1 || count > static_cast<size_t>(vocab)) {
    error = "dflash2: the draft vocabulary holds no ids or more ids than the vocabulary";
    return false;
  }
  std::vector<int32_t> ids;
  for (size_t i = 0; i < count; ++i) {
    int32_t id;
    std::memcpy(&id, bytes.data() + 4 * i, 4);
    // The list ends at the first id lower than the one before it: 5, 9, 12, 3 lists three tokens.
    // What is kept is strictly ascending, so a repeat can only be a neighbour and the range check
    // below needs just the first and last id.
    if (!ids.empty() && id < ids.back()) break;
    if (!ids.empty() && id == ids.back()) {
      error = "dflash2: the draft vocabulary repeats a token id";
      return false;
    }
    ids.push_back(id);
  }
  if (ids.front() < 0 || ids.back() >= vocab) {
    error = "dflash2: the draft vocabulary holds a token id outside the vocabulary";
    return false;
  }
  // The head must be able to return top_k distinct candidates even while no context row is filled.
  if (static_cast<int64_t>(ids.size()) < settings.top_k) {
    error = "dflash2: the draft vocabulary lists fewer tokens than the head's candidates";
    return false;
  }
  target_vocab = vocab;
  listed_count = static_cast<int64_t>(ids.size());
  // Rounded up to a multiple of 128: 1000 rows become 1024.
  map_rows = (listed_count + kDflash2ContextRows + 127) / 128 * 128;
  vocab_map = static_cast<int32_t*>(alloc(static_cast<uint64_t>(map_rows * 4)));
  staging = static_cast<int32_t*>(alloc_host(4096));
  if (vocab_map && staging && cudaEventCreateWithFlags(&upload_event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    upload_event = nullptr;
  }
  if (!vocab_map || !staging || !upload_event) {
    // A null map is what the other methods take as "no draft vocabulary", so a partial setup must
    // not leave it set.
    vocab_map = nullptr;
    error = "dflash2: out of device memory for the draft vocabulary";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // One state per token: 0 has no row in the map, 1 is listed, 2 holds a context row, and 3
    // marks a token inside note_tokens only. The states keep a token from getting two rows.
    token_state.assign(static_cast<size_t>(vocab), 0);
    for (int32_t id : ids) token_state[static_cast<size_t>(id)] = 1;
    context_ring.assign(static_cast<size_t>(kDflash2ContextRows), -1);
    context_uploaded = 0;
    context_count = 0;
    staging_busy = false;
  }
  // -1 marks a row without a token; the context rows and the padding start that way.
  std::vector<int32_t> map(static_cast<size_t>(map_rows), -1);
  std::copy(ids.begin(), ids.end(), map.begin());
  if (cudaMemcpy(vocab_map, map.data(), map.size() * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    error = "dflash2: the draft vocabulary's map did not reach the device";
    return false;
  }
  platform::log_info(kTag, "draft head over %lld listed tokens and %lld context rows",
                     static_cast<long long>(listed_count), static_cast<long long>(kDflash2ContextRows));
  return true;
}

// Gives a token the next ring slot and evicts the one that held it. The caller holds the mutex.
// Tokens that are listed or already have a row are left alone, so seeing one again does not renew
// its place. context_count only grows: with a ring of 4, the sixth token added finds it at 5 and
// takes slot 1.
void Dflash2Drafter::add_context_row(int32_t id) {
  if (id < 0 || id >= target_vocab || token_state[static_cast<size_t>(id)] != 0) return;
  const auto slot = static_cast<size_t>(context_count % kDflash2ContextRows);
  const int32_t old = context_ring[slot];
  // The evicted token returns to state 0, so it can earn a row again later.
  if (old >= 0) token_state[static_cast<size_t>(old)] = 0;
  context_ring[slot] = id;
  token_state[static_cast<size_t>(id)] = 2;
  ++context_count;
}

// Records tokens on the host alone; the device sees them with the next upload_context_rows. Two
// passes are used so that a long text contributes its newest tokens without pushing thousands of
// older ones through the ring first.
void Dflash2Drafter::note_tokens(const int32_t* ids, int64_t count) {
  if (!vocab_map || !ids || count < 1) return;
  std::lock_guard<std::mutex> lock(mutex);
  constexpr int64_t kNewest = 768;
  int64_t marked = 0, stop = -1;
  // Backwards from the newest id, marking up to 768 distinct tokens without a row. `stop` is the
  // position of the first further one, or -1 when the whole text was covered.
  for (int64_t i = count - 1; i >= 0; --i) {
    const int32_t id = ids[i];
    if (id < 0 || id >= target_vocab || token_state[static_cast<size_t>(id)] != 0) continue;
    if (marked == kNewest) {
      stop = i;
      break;
    }
    token_state[static_cast<size_t>(id)] = 3;
    ++marked;
  }
  // Forwards again, so newer tokens land later in the ring and are evicted later.
  for (int64_t i = stop + 1; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id >= target_vocab || token_state[static_cast<size_t>(id)] != 3) continue;
    // Cleared first because add_context_row accepts state 0 only; a second occurrence then finds
    // state 2 and is skipped.
    token_state[static_cast<size_t>(id)] = 0;
    add_context_row(id);
  }
}

// Adds the given tokens and sends the ring slots not yet on the device, including those
// note_tokens left behind. The copy is only queued: work that reads the map has to follow it on
// `stream`.
bool Dflash2Drafter::upload_context_rows(const int32_t* ids, int64_t count, cudaStream_t stream, std::string& error) {
  // The staging memory may still be read by the previous upload, so its event is awaited before
  // anything is written there. The mutex is not held during the wait, which lets note_tokens carry
  // on.
  if (upload_pending) {
    if (cudaEventSynchronize(upload_event) != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: the context rows' upload failed";
      return false;
    }
    upload_pending = false;
    std::lock_guard<std::mutex> lock(mutex);
    staging_busy = false;
  }
  int64_t piece_at[2] = {0, 0}, piece_len[2] = {0, 0}, staged = 0;
  int pieces = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int64_t i = 0; i < count; ++i) add_context_row(ids[i]);
    // Still set here only when an earlier upload failed and its stream could not be drained, so
    // the memory may yet be in use.
    if (staging_busy) {
      error = "dflash2: the context rows' staging is lost";
      return false;
    }
    // More new rows than the ring holds means each slot changed, so one full ring is enough.
    const int64_t pending = std::min(context_count - context_uploaded, kDflash2ContextRows);
    if (pending == 0) return true;
    // The pending slots may wrap and then go in two pieces. With a ring of 8, 10 rows added and 5
    // uploaded, 5 are pending from slot 5: slots 5..7, then 0..1.
    const int64_t start = (context_count - pending) % kDflash2ContextRows;
    piece_at[0] = start;
    piece_len[0] = std::min(pending, kDflash2ContextRows - start);
    pieces = 1;
    if (piece_len[0] < pending) {
      piece_at[1] = 0;
      piece_len[1] = pending - piece_len[0];
      pieces = 2;
    }
    for (int p = 0; p < pieces; ++p)
      std::memcpy(staging + piece_at[p], context_ring.data() + piece_at[p], static_cast<size_t>(piece_len[p]) * 4);
    staging_busy = true;
    // Taken under the lock with the copied slots, since tokens noted after it is released are not
    // part of this upload.
    staged = context_count;
  }
  cudaError_t e = cudaSuccess;
  // Slot s of the ring is row listed_count + s of the map.
  for (int p = 0; p < pieces && e == cudaSuccess; ++p)
    e = cudaMemcpyAsync(vocab_map + listed_count + piece_at[p], staging + piece_at[p],
                        static_cast<size_t>(piece_len[p]) * 4, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess) e = cudaEventRecord(upload_event, stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    // The first piece may already be queued, so staging is released only once the stream has
    // drained. context_uploaded stays as it was, and the same rows are pending again at the next
    // call.
    if (cudaStreamSynchronize(stream) == cudaSuccess) {
      std::lock_guard<std::mutex> lock(mutex);
      staging_busy = false;
    }
    cudaGetLastError();
    error = "dflash2: the context rows' upload failed";
    return false;
  }
  upload_pending = true;
  std::lock_guard<std::mutex> lock(mutex);
  context_uploaded = std::max(context_uploaded, staged);
  return true;
}

// Turns captured hidden rows into keys and values in the session's rings: pack, project to n_embd,
// norm, per-layer key and value products, then the write at each row's position. Lane 0 queues
// this on the caller's stream and returns; lane 1 uses side_stream instead and waits for the
// result.
bool Dflash2Drafter::commit(int32_t lane_index, int64_t session, int64_t first_row, int64_t rows,
                            int64_t first_position, cudaStream_t stream, std::string& error) {
  if (rows <= 0) return true;
  if ((lane_index != 0 && lane_index != 1) || session < 0 || static_cast<uint64_t>(session) >= rings.size() ||
      first_row < 0 || first_row + rows > kDflash2LaneRows) {
    error = "dflash2: a commit outside the drafter's rows";
    return false;
  }
  if (!holds_session(session)) {
    error = "dflash2: a commit for a session without its rings";
    return false;
  }
  if (lane_index == 1) stream = side_stream;
  // Rows older than the ring's reach land on cells later rows of the same launch write: only
  // the newest ring_rows rows are committed.
  const auto reach = static_cast<int64_t>(ring_rows);
  if (rows > reach) {
    // Row and position move together so each kept row stays at its own position: with a ring of
    // 512, 800 rows from position 0 become 512 rows from position 288.
    first_row += rows - reach;
    first_position += rows - reach;
    rows = reach;
  }
  Dflash2Lane& lane = lanes[lane_index];
  std::vector<int32_t> triplets(static_cast<size_t>(3 * rows));
  for (int64_t i = 0; i < rows; ++i)
    for (int a = 0; a < 3; ++a) triplets[static_cast<size_t>(3 * i + a)] = static_cast<int32_t>(first_position + i);
  stage_positions(lane, triplets, stream);
  {
    const LaunchGuard guard;
    const int64_t L = hidden_width();
    wg::wgemm_pack(lane.hidden + first_row * L, L, L, static_cast<int>(rows), reinterpret_cast<wg::bf16*>(lane.packed),
                   stream);
    const Product f{&fc, n_embd, lane.fc_out};
    run_products(&f, 1, L, lane.packed, rows, lane.workspace, 3, stream);
    // Overwrites the packed input of the projection, which stream order makes harmless as that
    // product has already read it. From here to the end of the commit lane.packed holds the normed
    // rows, which each layer and the capture read.
    wg::wgemm_norm_pack(lane.fc_out, hidden_norm, settings.eps, n_embd, static_cast<int>(rows),
                        reinterpret_cast<wg::bf16*>(lane.packed), nullptr, stream);
    const int64_t layers = settings.layers;
    // Layers are grouped so that layers times rows stays within kDflash2LaneRows: a commit of a
    // quarter of that many rows takes four layers at a time. A full lane goes layer by layer.
    const int64_t h = std::max<int64_t>(1, std::min<int64_t>(kDflash2LaneRows / rows, layers));
    const auto& set = rings[static_cast<size_t>(session)];
    for (int64_t l = 0; l < layers; l += h) {
      const int64_t top = std::min(l + h, layers);
      kv_products(l, top, rows, lane, stream);
      for (int64_t j = l; j < top; ++j)
        kernels::attn_qk_prepare(nullptr, lane.k_rows + (j - l) * rows * kvw_, lane.v_rows + (j - l) * rows * kvw_,
                                 nullptr, layer_weights[static_cast<size_t>(j)].k_norm, settings.eps, rope_,
                                 lane.positions, rows, 0, settings.kv_heads, nullptr, set[static_cast<size_t>(j)].key,
                                 set[static_cast<size_t>(j)].value, first_position, stream, settings.head_dim, false,
                                 static_cast<int64_t>(ring_rows));
    }
  }
  if (std::vector<DflashCapture>* store = dflash_capture_store())
    capture_commit(*store, session, first_position, rows, lane.hidden + first_row * hidden_width(), hidden_width(),
                   reinterpret_cast<const uint16_t*>(lane.packed), n_embd, rings[static_cast<size_t>(session)], kvw_,
                   static_cast<int64_t>(ring_rows), stream);
  if (lane_index == 1) {
    if (cudaStreamSynchronize(side_stream) != cudaSuccess) {
      cudaGetLastError();
      error = "dflash2: a prompt commit failed";
      return false;
    }
    return true;
  }
  // Reports launch errors only; the queued work may not have run yet.
  if (cudaGetLastError() != cudaSuccess) {
    error = "dflash2: commit failed on the device";
    return false;
  }
  return true;
}

// Commits rows of several sessions with one pass through the shared products. The slots keep their
// places in lane 0, and only the final ring writes are split by session. All slots are checked
// before anything is queued, so one bad slot refuses the whole batch.
bool Dflash2Drafter::batch_commit(const int64_t* sessions, const int64_t* first_rows, const int64_t* counts,
                                  const int64_t* positions, int32_t n, cudaStream_t stream, std::string& error) {
  if (n < 1) return true;
  int64_t N = 0;
  for (int32_t j = 0; j < n; ++j) {
    if (sessions[j] < 0 || static_cast<uint64_t>(sessions[j]) >= rings.size() || first_rows[j] < 0 || counts[j] < 0 ||
        first_rows[j] + counts[j] > kDflash2LaneRows) {
      error = "dflash2: a commit outside the drafter's rows";
      return false;
    }
    if (!holds_session(sessions[j])) {
      error = "dflash2: a commit for a session without its rings";
      return false;
    }
    // Slots without rows add no rows to the pass.
    if (counts[j] > 0) N = std::max(N, first_rows[j] + counts[j]);
  }
  if (N == 0) return true;
  Dflash2Lane& lane = lanes[0];
  // Rows that belong to no slot keep position 0, which nothing reads.
  std::vector<int32_t> triplets(static_cast<size_t>(3 * N), 0);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < counts[j]; ++i)
      for (int a = 0; a < 3; ++a)
        triplets[static_cast<size_t>(3 * (first_rows[j] + i) + a)] = static_cast<int32_t>(positions[j] + i);
  stage_positions(lane, triplets, stream);
  {
    const LaunchGuard guard;
    const int64_t L = hidden_width();
    // Packed from row 0, unlike a single commit, so a slot's rows keep their first_rows offset in
    // every buffer that follows.
    wg::wgemm_pack(lane.hidden, L, L, static_cast<int>(N), reinterpret_cast<wg::bf16*>(lane.packed), stream);
    const Product f{&fc, n_embd, lane.fc_out};
    run_products(&f, 1, L, lane.packed, N, lane.workspace, 3, stream);
    wg::wgemm_norm_pack(lane.fc_out, hidden_norm, settings.eps, n_embd, static_cast<int>(N),
                        reinterpret_cast<wg::bf16*>(lane.packed), nullptr, stream);
    const int64_t layers = settings.layers;
    const int64_t h = std::max<int64_t>(1, std::min<int64_t>(kDflash2LaneRows / N, layers));
    const auto reach = static_cast<int64_t>(ring_rows);
    for (int64_t l = 0; l < layers; l += h) {
      const int64_t top = std::min(l + h, layers);
      kv_products(l, top, N, lane, stream);
      for (int64_t j = l; j < top; ++j)
        for (int32_t s = 0; s < n; ++s) {
          if (counts[s] < 1) continue;
          // As in a single commit, only the newest ring_rows rows of a slot reach its rings.
          const int64_t skip = std::max<int64_t>(0, counts[s] - reach);
          // `first` must shift the rows, their triplets and the ring position alike, or keys would
          // be turned for positions other than the cells they land in.
          const int64_t first = first_rows[s] + skip;
          const auto& pair = rings[static_cast<size_t>(sessions[s])][static_cast<size_t>(j)];
          kernels::attn_qk_prepare(nullptr, lane.k_rows + ((j - l) * N + first) * kvw_,
                                   lane.v_rows + ((j - l) * N + first) * kvw_, nullptr,
                                   layer_weights[static_cast<size_t>(j)].k_norm, settings.eps, rope_,
                                   lane.positions + 3 * first, counts[s] - skip, 0, settings.kv_heads, nullptr,
                                   pair.key, pair.value, positions[s] + skip, stream, settings.head_dim, false, reach);
        }
    }
  }
  if (cudaGetLastError() != cudaSuccess) {
    error = "dflash2: commit failed on the device";
    return false;
  }
  // With a capture store, each slot's rows as a commit of its own.
  if (std::vector<DflashCapture>* store = dflash_capture_store()) {
    // The same trimming as in the ring writes, since the cells of the dropped rows now hold newer
    // ones.
    const auto reach = static_cast<int64_t>(ring_rows);
    const int64_t L = hidden_width();
    for (int32_t s = 0; s < n; ++s) {
      if (counts[s] < 1) continue;
      const int64_t skip = std::max<int64_t>(0, counts[s] - reach), first = first_rows[s] + skip;
      capture_commit(*store, sessions[s], positions[s] + skip, counts[s] - skip, lane.hidden + first * L, L,
                     reinterpret_cast<const uint16_t*>(lane.packed) + first * n_embd, n_embd,
                     rings[static_cast<size_t>(sessions[s])], kvw_, reach, stream);
    }
  }
  return true;
}

// Commits lane 0's first rows on early_stream once `event` has passed, then makes `stream` wait
// for that commit. The ordering is done on the device and the host does not block, unless a
// capture store is set. Work queued on `stream` afterwards sees the new ring cells and may reuse
// lane 0.
bool Dflash2Drafter::join_early_commit(cudaEvent_t event, int64_t session, int64_t rows, int64_t first_position,
                                       cudaStream_t stream, std::string& error) {
  if (cudaStreamWaitEvent(early_stream, event, 0) != cudaSuccess) {
    cudaGetLastError();
    error = "dflash2: an early commit could not wait";
    return false;
  }
  if (!commit(0, session, 0, rows, first_position, early_stream, error)) return false;
  // Recorded after the commit's launches, so the event covers all of them; the wait must come
  // second, as it applies to the event's latest record.
  if (cudaEventRecord(early_event, early_stream) != cudaSuccess ||
      cudaStreamWaitEvent(stream, early_event, 0) != cudaSuccess) {
    cudaGetLastError();
    error = "dflash2: an early commit could not be joined";
    return false;
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
