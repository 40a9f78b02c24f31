/*
 * Builds, sizes and tears down what one conversation holds on the GPU: streams, events, recurrent
 * state, K/V planes and drafter buffers, on one card or along a chain of cards linked by `next`.
 * make_session sets up the first card, adds the others for a layer split, and on failure lets the
 * Session destructor free whatever exists. setup_session_card adds up the arena size first and
 * carves it afterwards, so the two halves must agree. With the KV pool the planes come from
 * card.kv instead, and positions are backed and trimmed as the conversation grows and shrinks.
 */
#include "dense/session.h"
#include "dense/split.h"

#include <algorithm>
#include <cstdio>

#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::dense {

namespace {

// Leaves `e` null on failure, so that SessionCard::release() skips it instead of destroying an
// invalid handle.
bool make_event(cudaEvent_t& e) {
  if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
    e = nullptr;
    return false;
  }
  return true;
}

// Per-position bytes of one attention layer's K and V planes in the model's format (t values).
uint64_t kv_k_row_bytes(int32_t format, uint64_t t) {
  // 32 values take 34 bytes for K and 24 for V. With t = 1024 that is 1088 and 768, together the H
  // / 32 * 58 = 1856 of cells_bytes. The last return is the int8 case, one byte a value; fp16
  // callers use 2 * t themselves.
  if (format == kKvK8v5) return t / 32 * 34;
  if (format == kKvNvfp4) return t / 2;
  return t;
}

uint64_t kv_v_row_bytes(int32_t format, uint64_t t) {
  if (format == kKvK8v5) return t / 32 * 24;
  if (format == kKvNvfp4) return t / 2;
  return t;
}

// Bytes for one plane's scales, K and V alike: t = 1024 gives 64 for nvfp4 and 32 for int8. k8v5
// has no scale planes, so callers skip this for it.
uint64_t kv_scale_row_bytes(int32_t format, uint64_t t) {
  return format == kKvNvfp4 ? t / 16 : t / 32;
}

}  // namespace

// Each card is released with its own device current. Graphs and streams go first, then the K/V
// arrays and the arena they work on.
Session::~Session() {
  if (tree_stats[0] > 0)
    platform::log_info("trevik dense tree", "windows %lld, nodes %lld, branches %lld",
                       static_cast<long long>(tree_stats[0]), static_cast<long long>(tree_stats[1]),
                       static_cast<long long>(tree_stats[2]));
  for (SessionCard* further = card.next; further != nullptr;) {
    // Read before the delete below, which frees the node holding the link.
    SessionCard* after = further->next;
    further->next = nullptr;
    {
      core::DeviceScope on(further->device);
      further->release();
      further->kv.destroy(model_->kv_pool);
      further->arena.release();
    }
    // The destructor calls release() again, now outside the device scope; the first call left the
    // handles null, so no stream or event is destroyed twice.
    delete further;
    further = after;
  }
  card.next = nullptr;
  {
    core::DeviceScope scope(card.device);
    card.release();
    if (draft_event) cudaEventDestroy(draft_event);
    if (penalty_hist) cudaFree(penalty_hist);
    if (host_tokens) cudaFreeHost(host_tokens);
    for (void* p : owned_blocks) cudaFree(p);
    card.kv.destroy(model_->kv_pool);
    card.arena.release();
  }
}

// Queues on each card's main stream a wait for that card's ev_aux, so later work there runs after
// the state commit without blocking the host. The debt is cleared only when all cards have their
// wait; after a failure the next call starts over, and repeating a wait does no harm.
bool Session::settle_commit_waits(std::string& error) {
  if (!commit_waits_owed) return true;
  int further = 0;
  for (const SessionCard* c = card.next; c != nullptr; c = c->next) ++further;
  if (further > 7) {
    error = model_->settings.name + ": a layer split runs on at most 8 cards";
    return false;
  }
  for (SessionCard* c = &card; c != nullptr; c = c->next) {
    core::DeviceScope on(c->device);
    if (c->stream && c->ev_aux && cudaStreamWaitEvent(c->stream, c->ev_aux, 0) != cudaSuccess) {
      // Resets the thread's stored CUDA error, so that a later check does not pick up this
      // failure.
      cudaGetLastError();
      error = model_->settings.name + ": a card's stream cannot wait for the state commit";
      return false;
    }
  }
  commit_waits_owed = false;
  return true;
}

// Orders work on `to` after everything queued so far on `from`, on the GPU side only. `current`
// switches last, so after a failure the caller still holds the old stream.
bool stream_handoff(cudaStream_t from, cudaStream_t to, cudaEvent_t event, cudaStream_t& current) {
  if (cudaEventRecord(event, from) != cudaSuccess || cudaStreamWaitEvent(to, event, 0) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  current = to;
  return true;
}

// Bytes that n positions take over all cards. With H = 1024 a layer's position costs 4096 in fp16,
// 2112 in int8, 1152 in nvfp4 and 1856 in k8v5; 1000 positions over 10 int8 layers give
// 21,120,000. The MTP head's K/V add 4 * H in any format, as they stay fp16.
int64_t Session::cells_bytes(uint64_t n) {
  const uint64_t H = static_cast<uint64_t>(geo_->n_head_kv) * static_cast<uint64_t>(geo_->head_dim);
  const int32_t format = kv_format(model_->settings);
  uint64_t P = 4 * H;
  if (format == kKvInt8) P = 2 * (H + H / 32);
  if (format == kKvNvfp4) P = 2 * (H / 2 + H / 16);
  if (format == kKvK8v5) P = H / 32 * 58;
  uint64_t L = 0;
  // Works for the quantized formats too, because setup pushes a null entry into k_layers for each
  // of their layers.
  for (const SessionCard* c = &card; c != nullptr; c = c->next) L += c->k_layers.size();
  const uint64_t M = mtp_drafter ? 4 * H : 0;
  return static_cast<int64_t>(n * (M + P * L));
}

// Backs positions up to n, capped at the context length. Without pool arrays there is nothing to
// back and the default result is returned.
model::Result Session::back_positions(int64_t n) {
  if (card.kv.arrays.empty()) return {};
  core::DeviceScope scope(model_->device);
  bool no_room = false;
  std::string error;
  if (card.kv.back(std::min<int64_t>(n, model_->settings.max_context), model_->kv_pool,
                   model_->prompt_stream2, no_room, error, 0))
    return {};
  // A prefix test on the message text: rewording that message where it is raised would turn kNoFit
  // into kFailed.
  const bool short_of_room = no_room && error.rfind("the KV pool has no room", 0) == 0;
  return {short_of_room ? model::Result::kNoFit : model::Result::kFailed,
          model_->settings.name + ": " + error};
}

void Session::release_positions(int64_t n) {
  core::DeviceScope scope(model_->device);
  // A partial trim goes straight through. Giving up everything takes the longer path below,
  // because queued work and captured graphs may still refer to the cells.
  if (n > 0 || card.kv.arrays.empty()) {
    card.kv.trim(n, model_->kv_pool);
    return;
  }
  for (SessionCard* c = &card; c != nullptr; c = c->next) {
    core::DeviceScope on(c->device);
    if (c->stream && cudaStreamSynchronize(c->stream) != cudaSuccess) {
      cudaGetLastError();
      // With a failed wait the work may still be running, so nothing is trimmed and the graphs
      // stay.
      return;
    }
  }
  // Captured graphs carry the addresses they were recorded with, so they go before the cells do.
  card.drop_graphs();
  card.kv.trim(n, model_->kv_pool);
}

std::string Session::pool_line() {
  if (card.kv.arrays.empty()) return {};
  const uint64_t total = model_->kv_pool_bytes();
  uint64_t used = 0;
  {
    // The lock covers just the read of `used`, which other sessions of the model share; formatting
    // happens outside it.
    std::lock_guard<std::mutex> lock(model_->kv_pool.mutex);
    used = model_->kv_pool.used;
  }
  // Clamped because the unsigned subtraction would wrap to a huge figure if `used` exceeded the
  // total.
  const uint64_t free = used < total ? total - used : 0;
  char line[200];
  std::snprintf(line, sizeof line, "KV pool %.0f of %.0f MiB free, this slot backs %lld positions (%.0f MiB)",
                static_cast<double>(free) / 1048576.0, static_cast<double>(total) / 1048576.0,
                static_cast<long long>(card.kv.backed_positions),
                static_cast<double>(card.kv.mapped_bytes()) / 1048576.0);
  return line;
}

SessionCard::SessionCard() : graphs(new core::CapturedGraph[kCardGraphs]) {}

SessionCard::~SessionCard() {
  release();
}

// Empties the graph slots but keeps the array, so the card can capture again afterwards.
void SessionCard::drop_graphs() {
  if (!graphs) return;
  for (size_t i = 0; i < kCardGraphs; ++i) graphs[i].reset();
}

// Frees the streams, events and streamed K/V and nulls the handles, so a second call finds nothing
// to destroy. The arena and card.kv are left to the caller, which frees them afterwards.
void SessionCard::release() {
  drop_graphs();
  if (stream) cudaStreamDestroy(stream);
  if (aux_stream) cudaStreamDestroy(aux_stream);
  if (ev_main) cudaEventDestroy(ev_main);
  if (ev_aux) cudaEventDestroy(ev_aux);
  if (kv_host) cudaFreeHost(kv_host);
  stream = aux_stream = nullptr;
  ev_main = ev_aux = nullptr;
  kv_host = nullptr;
}

// The size with every array grown to its capacity: what is mapped now plus the growth still to
// come, plus the fixed extra bytes.
uint64_t kv_full_bytes(const core::KvArrays& kv) {
  uint64_t bytes = kv.extra_bytes;
  for (const auto& a : kv.arrays)
    bytes += static_cast<uint64_t>(a->mapped) + core::DeviceArray::grow_bytes(*a, a->capacity);
  return bytes;
}

// Works on the current device. On false, whatever was created stays in `card` for its owner to
// release.
bool setup_session_card(Model& m, SessionCard& card, std::string& error) {
  const std::string& name = m.settings.name;
  const ModelSettings& s = m.settings;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  // Set before the first step that can return false, since the Session destructor selects this
  // device to free a partly built card.
  card.device = device;
  const int priority = least_stream_priority();
  if (cudaStreamCreateWithPriority(&card.stream, cudaStreamNonBlocking, priority) != cudaSuccess ||
      cudaStreamCreateWithPriority(&card.aux_stream, cudaStreamNonBlocking, priority) != cudaSuccess ||
      !make_event(card.ev_main) || !make_event(card.ev_aux)) {
    cudaGetLastError();
    error = "cannot create a CUDA stream";
    return false;
  }
  // The card with layer 0 also holds the drafter's buffers, the logits and the sampled ids.
  const bool first_card = m.first_layer == 0;
  const int32_t format = kv_format(s);
  const uint64_t t = static_cast<uint64_t>(m.n_head_kv) * static_cast<uint64_t>(m.head_dim);
  const BlockDrafterWeights& bd = m.weights.block_drafter;
  uint64_t drafter_bytes = 0;
  // Must cover the block drafter's carves further down. The leading 4 is K plus V at 2 bytes a
  // value: 5 layers, a window of 1024 and 1024 values a row take 4 * 5 * 1280 * 1024 = 26,214,400
  // bytes. The second term gives n_embd * 128 for tap_rows and 16,896 for the small buffers.
  if (first_card && s.drafter == 2)
    drafter_bytes =
        4 * (static_cast<uint64_t>(bd.layers.size()) * (static_cast<uint64_t>(bd.sliding_window) + 256) *
                 static_cast<uint64_t>(bd.n_head_kv) * static_cast<uint64_t>(bd.head_dim) +
             (static_cast<uint64_t>(m.n_embd) * 4 + 16 + 512) * 8);
  // A far card of a block-drafting chain keeps its own copy of a tree window's tree and path.
  if (!first_card && m.chain_drafter == 2)
    drafter_bytes = ((kDraftTreeBytes + 255) / 256 + (kTreeVerifyBytes + 255) / 256) * 256;
  const bool pool = s.kv_pool != 0;
  bool with_alt = true;
  // Under the pool only the first session set up on this model gets the second copy of the
  // recurrent state; without the pool each one does.
  if (pool) with_alt = m.pool_sessions++ == 0;
  // Floats of one GDN layer's state. With d_state 128, dt_rank 16 and n_group 16: 128 * 48 * 3 +
  // 128 * 16 * 128 = 280,576 floats, or 1,122,304 bytes.
  card.rec_floats =
      static_cast<int64_t>(m.ssm_d_state) * (m.ssm_dt_rank + 2 * static_cast<int64_t>(m.ssm_n_group)) * 3 +
      static_cast<int64_t>(m.ssm_d_state) * m.ssm_dt_rank * m.ssm_d_state;
  const uint64_t rec_bytes =
      static_cast<uint64_t>(m.n_gdn_local) * static_cast<uint64_t>(card.rec_floats) * 4;
  // Pool sessions ask for a context of 0, as their K/V rows come from add_many and not from the
  // arena. The second state copy is taken off when it will not be carved.
  const uint64_t own = m.session_bytes(pool ? 0 : s.max_context, s.drafter == 1 && first_card, format,
                                       s.kv_resident, m.first_layer, m.end_layer) -
                       (with_alt ? 0 : rec_bytes);
  const uint64_t arena_bytes = own + drafter_bytes;
  if (pool) {
    // The block comes from card.kv and the arena merely carves it up, so it lasts no longer than
    // card.kv.
    void* block = card.kv.add_bytes(arena_bytes, error);
    if (!block) return false;
    card.arena.adopt(block, arena_bytes);
  } else if (!card.arena.reset(arena_bytes)) {
    error = name + ": out of device memory for a session of " + std::to_string(s.max_context) + " cells (" +
            std::to_string(own >> 20) + " MiB); lower --max-context or --max-running";
    return false;
  }
  DeviceArena& a = card.arena;
  if (m.n_gdn_local > 0) {
    card.rec_state = static_cast<float*>(a.carve(rec_bytes));
    card.rec_layers = m.n_gdn_local;
    card.rec_base = card.rec_state;
    if (with_alt) card.rec_alt = static_cast<float*>(a.carve(rec_bytes));
  }
  const int64_t R = resident_cells(s.max_context, s.kv_resident);
  const bool streaming = R < s.max_context && m.n_attn_local > 0;
  if (streaming) {
    // This card's share of the model's streamed K/V: bytes per attention layer times the layers
    // held here. The max with 1 keeps the division from hitting zero.
    const uint64_t bytes = static_cast<uint64_t>(m.n_attn_local) *
                           (m.streamed_kv_bytes(s.max_context, format, s.kv_resident) /
                            static_cast<uint64_t>(std::max<int64_t>(m.attention_layers(), 1)));
    if (cudaHostAlloc(&card.kv_host, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
      cudaGetLastError();
      card.kv_host = nullptr;
      error = name + ": out of page-locked memory for the streamed K/V (" + std::to_string(bytes >> 20) +
              " MiB); raise --kv-resident or lower --max-context or --max-running";
      return false;
    }
  }
  const bool mtp = s.drafter == 1 && first_card;
  std::vector<void*> bases;
  // The order of `sizes` is a contract with plane(), which hands the bases out in sequence: K, V,
  // then the K and V scales where the format has them, layer by layer, the MTP pair last. Two int8
  // layers with MTP make 2 * 4 + 2 = 10 arrays.
  if (pool) {
    std::vector<uint64_t> sizes;
    for (int32_t l = 0; l < m.n_attn_local; ++l) {
      if (format == kKvK8v5) {
        sizes.push_back(kv_k_row_bytes(format, t));
        sizes.push_back(kv_v_row_bytes(format, t));
      } else if (format == kKvFp16) {
        sizes.push_back(2 * t);
        sizes.push_back(2 * t);
      } else {
        sizes.push_back(kv_k_row_bytes(format, t));
        sizes.push_back(kv_v_row_bytes(format, t));
        sizes.push_back(kv_scale_row_bytes(format, t));
        sizes.push_back(kv_scale_row_bytes(format, t));
      }
    }
    if (mtp) {
      sizes.push_back(2 * t);
      sizes.push_back(2 * t);
    }
    if (!sizes.empty() && card.kv.add_many(sizes, s.max_context, bases, error) == 0) return false;
  }
  size_t next_base = 0;
  // Under the pool the size argument is ignored and the next base is taken; otherwise R rows are
  // carved, the resident part of the context.
  auto plane = [&](uint64_t row_bytes) -> void* {
    if (pool) return next_base < bases.size() ? bases[next_base++] : nullptr;
    return a.carve(row_bytes * static_cast<uint64_t>(R));
  };
  // Values in one streamed plane. For 32768 cells, 8192 of them resident, and t = 1024, o is
  // 25,165,824; a layer then advances the cursor by 2 * o + o / 16 = 51,904,512 bytes in the int8
  // layout, or 4 * o = 100,663,296 in fp16.
  const uint64_t o = static_cast<uint64_t>(s.max_context - R) * t;
  char* cursor = static_cast<char*>(card.kv_host);
  void* last_v = nullptr;
  for (int32_t l = 0; l < m.n_attn_local; ++l) {
    kernels::KvFar far;
    if (streaming) {
      far.start = R;
      if (s.kv_int8) {
        far.k = cursor;
        far.v = cursor + o;
        far.k_scale = cursor + 2 * o;
        far.v_scale = cursor + 2 * o + o / 32;
        cursor += 2 * o + o / 16;
      } else {
        far.k16 = cursor;
        far.v16 = cursor + 2 * o;
        cursor += 4 * o;
      }
    }
    // Pushed for every layer, streamed or not, so that one index fits kv_stream, kv_planes,
    // k_layers and v_layers.
    card.kv_stream.push_back(far);
    kernels::KvInt8 planes;
    planes.row_stride = static_cast<int64_t>(card.kv.first_stride);
    if (format == kKvFp16) {
      void* k = plane(2 * t);
      void* v = plane(2 * t);
      card.k_layers.push_back(k);
      card.v_layers.push_back(v);
      last_v = v;
    } else {
      planes.k = plane(kv_k_row_bytes(format, t));
      planes.v = plane(kv_v_row_bytes(format, t));
      if (format != kKvK8v5) {
        planes.k_scale = plane(kv_scale_row_bytes(format, t));
        planes.v_scale = plane(kv_scale_row_bytes(format, t));
      }
      planes.fp4 = format == kKvNvfp4;
      planes.k8v5 = format == kKvK8v5;
      card.k_layers.push_back(nullptr);
      card.v_layers.push_back(nullptr);
      if (!planes.v) {
        error = name + ": the KV cache does not fit the session's arena";
        return false;
      }
    }
    card.kv_planes.push_back(planes);
  }
  if (mtp) {
    // Carved for the whole context and not through plane(), which would give only the R resident
    // rows: the MTP head's K/V are not streamed.
    card.mtp_kv[0] = pool ? plane(0) : a.carve(t * static_cast<uint64_t>(s.max_context) * 2);
    card.mtp_kv[1] = pool ? plane(0) : a.carve(t * static_cast<uint64_t>(s.max_context) * 2);
    const uint64_t E = static_cast<uint64_t>(m.n_embd);
    card.mtp_hidden = a.carve(E * 128);
    card.mtp_h_in = a.carve(E * 4);
    card.mtp_h_pp = a.carve(E * 8);
    card.mtp_steps = a.carve(32 * 130 * 4);
    card.mtp_rope = a.carve(12);
    // 128 bytes are 32 token ids, the same room as `sampled` and host_tokens have.
    card.mtp_tok = static_cast<int32_t*>(a.carve(128));
    if (!card.mtp_tok) {
      error = name + ": the drafter's buffers do not fit the session's arena";
      return false;
    }
  }
  if (first_card && s.drafter == 2) {
    // The same row count as in drafter_bytes above; the two must change together.
    card.block_ctx_rows = static_cast<int64_t>(bd.sliding_window) + 256;
    const uint64_t rows_bytes = static_cast<uint64_t>(card.block_ctx_rows) *
                                static_cast<uint64_t>(bd.n_head_kv) * static_cast<uint64_t>(bd.head_dim) * 2;
    for (size_t l = 0; l < bd.layers.size(); ++l) {
      card.block_k.push_back(a.carve(rows_bytes));
      card.block_v.push_back(a.carve(rows_bytes));
    }
    card.tap_rows = a.carve(static_cast<uint64_t>(m.n_embd) * 128);
    card.block_tokens = a.carve(128);
    card.block_probs = a.carve(128);
    card.candidates[0] = a.carve(kCandidateBytes);
    card.candidates[1] = a.carve(kCandidateBytes);
    card.tree_dev = a.carve(kDraftTreeBytes);
    card.verify_out = a.carve(kTreeVerifyBytes);
    card.mtp_tok = static_cast<int32_t*>(a.carve(128));
    if (!card.mtp_tok) {
      error = name + ": the block drafter's buffers do not fit the session's arena";
      return false;
    }
  }
  if (!first_card && m.chain_drafter == 2) {
    // A far card of a block-drafting chain runs tree windows on its own copy of the tree.
    card.tree_dev = a.carve(kDraftTreeBytes);
    card.verify_out = a.carve(kTreeVerifyBytes);
    if (!card.verify_out) {
      error = name + ": the block drafter's buffers do not fit the session's arena";
      return false;
    }
  }
  if (first_card) {
    // Room for 32 floats per vocabulary entry.
    card.logits = static_cast<float*>(a.carve(static_cast<uint64_t>(m.n_vocab) * 128));
    card.sampled = static_cast<int32_t*>(a.carve(128));
  }
  card.commit_rows = a.carve(16);
  // rec_state and last_v are legitimately null without GDN layers or fp16 attention layers, hence
  // the conditions; the quantized planes were checked in the loop.
  if (!card.commit_rows || (m.n_gdn_local > 0 && !card.rec_state) ||
      (format == kKvFp16 && m.n_attn_local > 0 && !last_v)) {
    error = name + ": a session's buffers do not fit its arena";
    return false;
  }
  if (pool) {
    // Set before kv_full_bytes, which counts extra_bytes into the slot's figure.
    card.kv.extra_bytes = kPoolFixedCharge;
    m.slot_own_bytes = kv_full_bytes(card.kv);
  } else if (card.rec_state && cudaMemsetAsync(card.rec_state, 0, rec_bytes, card.stream) != cudaSuccess) {
    cudaGetLastError();
    error = "clearing the recurrent state failed";
    return false;
  }
  // Waits for the queued clear, so a card reported as ready has finished its setup work.
  if (cudaStreamSynchronize(card.stream) != cudaSuccess) {
    cudaGetLastError();
    error = name + ": a session's stream failed";
    return false;
  }
  return true;
}

// Every early return destroys the Session, whose destructor frees the cards built so far;
// host_tokens is still null then and is skipped.
std::unique_ptr<model::BatchSession> make_session(Model& m, std::string& error) {
  auto session = std::make_unique<Session>(m);
  session->mtp_drafter = m.settings.drafter == 1;
  session->block_drafter = m.settings.drafter == 2;
  if (!setup_session_card(m, session->card, error)) return nullptr;
  if (m.layer_split && !open_split_session_cards(m, session->card, error)) return nullptr;
  void* tokens = nullptr;
  if (cudaHostAlloc(&tokens, 128, cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    error = "out of page-locked memory";
    return nullptr;
  }
  session->host_tokens = static_cast<int32_t*>(tokens);
  return session;
}

// Null for a session of another type. The pointer refers into the session, so it is valid only
// while that lives.
SessionCard* session_card(model::ModelSession& session) {
  Session* s = dynamic_cast<Session*>(&session);
  return s ? &s->card : nullptr;
}

}  // namespace trevik::dense
