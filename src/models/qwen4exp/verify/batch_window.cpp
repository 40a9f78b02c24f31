// Batch windows: several slot sessions decode in one window, each with a segment of rows at its
// own positions. This file holds the input preparation (the checks, the mapped row, segment and
// slot-table records the batch graph copies in before its layers), the room check before a new
// batch graph is captured and the capture of the batch window graphs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/dense/rope.h"
#include "kernels/gdn/gdn_commit.h"
#include "kernels/gdn/window_helpers.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/signal_kernels.h"
#include "kernels/sampler/sampler.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "ngram/ple_rows.h"
#include "ngram/ple_table.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/mapped_word.h"
#include "platform/progress_record.h"
#include "platform/spin_pause.h"

namespace trevik::models::qwen4exp {

namespace {

// Decodes one window over the segments of several slots and later commits the rows each slot
// keeps. run_batch lets prepare_batch check the request, find or capture the two graphs for the
// row count and fill the mapped tables; it then launches the window graph and answers the card
// layer by layer through the ring and served words. commit_slots writes the kept counts into those
// same tables and launches the commit graph, and batch_commit waits for it. commit_slots therefore
// depends on the segment lists and tables prepare_batch left behind. Graphs are captured per row
// count and read slots and positions from the tables, so a new mix of slots needs no new capture.
// run_batch and batch_commit carry on into the next stage of a chain.
constexpr const char* kBatchTag = "trevik verify";
// The room a new batch window's graphs need on the card.
constexpr uint64_t kBatchRoomBytes = 29360128;
// One millisecond in nanoseconds, the unit of batch_now_ns. The two limits below are nanosecond
// spans built from it, while kBatchReleaseMs is plain milliseconds and must not be compared with
// them.
constexpr int64_t kBatchMs = 1000000;
constexpr int64_t kBatchQueryGapNs = 2 * kBatchMs;      // the stream is queried at most every 2 ms
constexpr int64_t kBatchStepLimitNs = 20000 * kBatchMs;  // a step's ring must come within 20 s
constexpr int64_t kBatchReleaseMs = 5000;

uint32_t batch_load(const void* w) { return platform::mapped_load(static_cast<const uint32_t*>(w)); }

// On x86 this is the spin-wait hint; elsewhere the body is empty and the caller's loop simply
// polls again.
void batch_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A temperature of zero or less counts as greedy even when the greedy flag is off, so such a row
// keeps the draw the graph made itself.
bool stochastic_row(const kernels::SamplerParams& p) { return !p.greedy && p.temperature > 0.0f; }

// The steady clock never steps back, so differences between two readings are usable as timeouts
// when the wall clock is changed.
int64_t batch_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A ring word's reset or its doorbell, after the stores the card reads on its ring.
void batch_store(uint32_t* w, uint32_t v) {
  // A null word is skipped, so callers can pass the host pointer of an optional mapping without
  // testing it first.
  if (w != nullptr) platform::mapped_store(w, v);
}

// One record of the mapped segment table (40 bytes).
struct SegRecord {
  // The 8-byte base comes first, then six 4-byte integers, then the double: 8 + 24 + 8 = 40 bytes
  // with no padding. The commit graph copies a record as 10 int32 words, so a changed field also
  // means changing that count.
  uint64_t gdn_base;
  int32_t first_row, index, rows, kept, slot, position;
  double cleared;
};
static_assert(sizeof(SegRecord) == 40);

}  // namespace

// Returning true after a drop means only that something was given up; the card is not measured
// again here. A caller that wants the new state judged has to call a second time, as prepare_batch
// does.
bool VerifyEngine::ensure_batch_room(int32_t rows, std::string& error) {
  choose_graph();
  if (!vram_check) return true;
  // The count test comes before the index because operator[] on the map would insert an empty
  // entry for a row count that was never captured. Room counts as settled only when both the
  // window graph and its commit graph are present.
  if (batch_graphs.count(batch_key(rows)) != 0 && batch_graphs[batch_key(rows)] != nullptr &&
      batch_commit_graphs.count(rows) != 0)
    return true;
  if (vram_check(kBatchRoomBytes, error)) return true;
  // The message from the failed check is cleared because dropping graphs may still solve it. If
  // the drop also fails, error stays empty and prepare_batch supplies its own text.
  error.clear();
  return drop_batch_graphs(rows);
}

// Takes over the graph: it is destroyed on success and on failure alike, so the caller must not
// touch it afterwards. A failure leaves slot null, which the capture methods read as not yet
// captured.
bool VerifyEngine::instantiate_batch(cudaGraphExec_t& slot, cudaGraph_t graph, std::string& error, bool priorities) {
  const cudaError_t made =
      cudaGraphInstantiate(&slot, graph, priorities ? cudaGraphInstantiateFlagUseNodePriority : 0);
  cudaGraphDestroy(graph);
  if (made != cudaSuccess) {
    slot = nullptr;
    error = std::string("verify: batch instantiate: ") + cudaGetErrorString(made);
    return false;
  }
  // Uploading and waiting here moves the set-up cost out of the first launch, and it lets
  // capture_batch's second memory reading include what the upload took.
  cudaGraphUpload(slot, stream);
  cudaStreamSynchronize(stream);
  return true;
}

// Switches programmatic dependent launch off for this engine and captures again. The recursion
// ends after one step, because capture_batch then sees pdl_off already set and reports a failure
// instead of coming back here.
bool VerifyEngine::batch_pdl_fallback(int32_t rows, const std::string& failure, std::string& error) {
  platform::log_warning(kBatchTag,
                        "the %d-row batch window failed with programmatic dependent launch (%s): capturing it without",
                        rows, failure.c_str());
  // Reading the last error clears it, so the failed attempt is not mistaken for an error of the
  // new capture.
  cudaGetLastError();
  pdl_off = true;
  auto it = batch_graphs.find(batch_key(rows));
  if (it != batch_graphs.end() && it->second != nullptr) {
    cudaGraphExecDestroy(it->second);
    it->second = nullptr;
  }
  return capture_batch(rows, error);
}

bool VerifyEngine::capture_batch(int32_t rows, std::string& error) {
  // This is a reference into the map, so instantiate_batch stores the finished graph straight into
  // the entry that run_batch launches. A failed attempt leaves the entry null and the next call
  // tries again.
  cudaGraphExec_t& slot = batch_graphs[batch_key(rows)];
  if (slot != nullptr) return true;
  // An out-of-memory retry ends when nothing is left to give up; each round frees one row count.
  for (;;) {
    // Waiting for the device before reading free memory keeps work still in flight from blurring
    // the before and after figures used in the log line.
    cudaDeviceSynchronize();
    size_t free_before = 0, total = 0;
    core::cuda_mem_get_info(free_before, total);
    // Remembers the setting this attempt ran under. Only an attempt made with dependent launch on
    // may fall back, which is what stops the retry from repeating.
    const bool pdl_was_off = pdl_off;
    // Thread-local capture mode restricts unsafe calls on this thread only, so other threads can
    // go on using the runtime during the recording.
    if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
      cudaGetLastError();
      error = "verify: begin batch capture failed";
      return false;
    }
    batch_recording = true;
    pdl_live = !pdl_off;
    std::string failure;
    const bool recorded = record_window(rows, stream, failure);
    batch_recording = false;
    pdl_live = false;
    cudaGraph_t graph = nullptr;
    // The capture is ended even when record_window failed, since the stream would otherwise stay
    // in capture mode and later work on it would be recorded or refused. A graph returned by a
    // failed recording is destroyed below.
    const cudaError_t ended = cudaStreamEndCapture(stream, &graph);
    if (!recorded || ended != cudaSuccess || graph == nullptr) {
      if (graph != nullptr) cudaGraphDestroy(graph);
      if (recorded) failure = cudaGetErrorString(ended);
      cudaGetLastError();
      if (!pdl_was_off) return batch_pdl_fallback(rows, failure, error);
      error = recorded ? "verify: end batch capture: " + failure : failure;
      return false;
    }
    std::string made;
    if (instantiate_batch(slot, graph, made, true)) {
      size_t free_after = 0;
      core::cuda_mem_get_info(free_after, total);
      const double mib = free_after < free_before ? static_cast<double>(free_before - free_after) / 1048576.0 : 0.0;
      platform::log_info(kBatchTag, "captured the batch window for %d rows (%.1f MiB)", rows, mib);
      return true;
    }
    // Memory shortage is recognised by the runtime's error text and handled before the dependent
    // launch fallback. As long as another graph can be dropped, the same capture is repeated with
    // the launch setting unchanged.
    if (made.find("out of memory") != std::string::npos && drop_batch_graphs(rows)) {
      cudaGetLastError();
      slot = nullptr;
      continue;
    }
    if (!pdl_was_off) return batch_pdl_fallback(rows, made, error);
    error = made;
    return false;
  }
}

// Nothing is launched here. On success the mapped tables describe the window, window_tokens holds
// the row total and batch_last allows a commit. A null counts means one row per segment; ids holds
// the rows of all segments back to back, while positions has one starting position per segment.
bool VerifyEngine::prepare_batch(const int32_t* slots, const int32_t* counts, int32_t n, const int32_t* ids,
                                 const int64_t* positions, std::string& error) {
  // 1. The commit left from the last window.
  if (!commit_pending(error)) return false;
  if (early_mismatch) {
    error = "verify: commit_early committed a window the session never kept";
    return false;
  }
  core::DeviceScope scope(device);
  const int64_t t0 = batch_now_ns();
  // 2-3. Row and segment checks.
  const int32_t C = capacity;
  // The total is summed in 64 bits so that large counts cannot wrap into the accepted range.
  // Counts of 3, 1 and 2 give R = 6, with segments starting at rows 0, 3 and 4.
  int64_t R = 0;
  for (int32_t j = 0; j < std::max(n, 0); ++j) R += counts != nullptr ? counts[j] : 1;
  if (n < 1 || n > C || R < n || R > C || slots == nullptr || ids == nullptr || positions == nullptr) {
    error = "verify: batch rows out of range (init_slots)";
    return false;
  }
  const auto slot_count = static_cast<int32_t>(batch_sessions.size());
  std::vector<uint8_t> seen(static_cast<size_t>(std::max(slot_count, 0)), 0);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t s = slots[j];
    const int32_t G = counts != nullptr ? counts[j] : 1;
    // A slot may appear once per window: its commit record is stored by slot number, so a second
    // segment would overwrite the first one's. The length test is still needed after the total
    // check, since counts of 3 and 0 also add up to an acceptable R.
    if (s < 0 || s >= slot_count || seen[static_cast<size_t>(s)] != 0 || G <= 0 ||
        batch_sessions[static_cast<size_t>(s)] == nullptr) {
      error = "verify: a batch segment's slot is out of range or twice, or its length is empty";
      return false;
    }
    seen[static_cast<size_t>(s)] = 1;
  }
  // 4.
  if (hung.load() != 0) {
    error = "verify: an earlier window never finished on the GPU; restart the engine";
    return false;
  }
  if (core::abort_word_first_raised() != 0) {
    error = "verify: a device wait timed out in an earlier window; restart the engine";
    return false;
  }
  // 5.
  for (int32_t j = 0; j < n; ++j) {
    const int32_t G = counts != nullptr ? counts[j] : 1;
    const NativeState& s = *batch_sessions[static_cast<size_t>(slots[j])];
    // The end may equal the cell count but not pass it. With 4096 cells, two rows from position
    // 4094 fill cells 4094 and 4095 and are accepted; three rows are refused.
    if (positions[j] < 0 || positions[j] + G > s.cells) {
      error = "verify: slot " + std::to_string(slots[j]) + " runs past its context";
      return false;
    }
  }
  if (seg_map.host == nullptr || seg_head_map.host == nullptr || qsa_table_map.host == nullptr ||
      batch_commit_map.host == nullptr || tokens_map.host == nullptr || rows16_map.host == nullptr ||
      heads_map.host == nullptr) {
    error = "verify: batch windows before init_slots";
    return false;
  }
  const auto rows = static_cast<int32_t>(R);
  // 6. Room and the graph of this row count.
  if (!ensure_batch_room(rows, error) || !ensure_batch_room(rows, error)) {
    if (error.empty()) error = "verify: no room on the card for the " + std::to_string(rows) + "-row batch window";
    return false;
  }
  choose_graph();
  if (!capture_batch(rows, error) || !capture_batch_commit(rows, error)) return false;
  // 7.
  batch_last_use[rows] = ++batch_clock;
  // 8. Per-layer embeddings as in a single window.
  const bool ple_on = reads_ple();
  // 9. The rows, segment by segment.
  const StateGeometry& g = geometry;
  const kernels::QsaShapes shapes{g.heads, g.kv_heads, g.head_dim, g.rope_dim, g.idx_heads,
                                  g.idx_dim, g.compress, g.idx_top_k, 4};
  auto* runs = static_cast<kernels::QsaSegRun*>(qsa_table_map.host);
  // The table has two halves, one entry per row and then one per segment. Both are first set to
  // slot -1, so entries of a longer earlier window do not survive behind a shorter one.
  for (int i = 0; i < 2 * kernels::kQsaSegEntries; ++i) runs[i] = kernels::QsaSegRun{-1, 0, 0, 0};
  auto* tok = static_cast<int32_t*>(tokens_map.host);
  auto* steps = static_cast<kernels::QsaStep*>(rows16_map.host);
  auto* heads = static_cast<int32_t*>(heads_map.host);
  auto* segs = static_cast<SegRecord*>(seg_map.host);
  auto* seg_heads_rec = static_cast<SegRecord*>(seg_head_map.host);
  auto* commits = static_cast<int32_t*>(batch_commit_map.host);
  row_slots.assign(static_cast<size_t>(rows), 0);
  batch_positions.assign(static_cast<size_t>(rows), 0);
  window_ids.assign(static_cast<size_t>(rows), 0);
  batch_slot_ids.assign(static_cast<size_t>(n), 0);
  batch_seg_rows.assign(static_cast<size_t>(n), 0);
  std::vector<ngram::PleRowKey> keys(ple_on ? static_cast<size_t>(rows) : 0);
  const uint64_t state_bytes = static_cast<uint64_t>(g.gdn_state_bytes());
  for (int32_t j = 0, first = 0; j < n; ++j) {
    const int32_t s = slots[j];
    const int32_t G = counts != nullptr ? counts[j] : 1;
    const int64_t P = positions[j];
    NativeState& session = *batch_sessions[static_cast<size_t>(s)];
    // A local copy of the slot's last two tokens. The session's own history must not move yet,
    // because commit_slots may keep fewer rows than are decoded here.
    int32_t pair[2] = {session.token_hist[0], session.token_hist[1]};
    const int64_t offset =
        static_cast<size_t>(s) < slot_pos_offsets.size() ? slot_pos_offsets[static_cast<size_t>(s)] : 0;
    if (j < kernels::kQsaSegEntries) runs[kernels::kQsaSegEntries + j] = kernels::QsaSegRun{s, first, G, 0};
    // A slot's commit record is C + 2 words: kept rows, index of the last kept row, then the
    // positions padded with -1. With C = 4, P = 10 and G = 3 it reads 3, 2, 10, 11, 12, -1. It
    // assumes all rows are kept until commit_slots says otherwise.
    int32_t* commit = commits + static_cast<int64_t>(s) * (C + 2);
    commit[0] = G;
    commit[1] = G - 1;
    for (int32_t l = 0; l < C; ++l) commit[2 + l] = l < G ? static_cast<int32_t>(P + l) : -1;
    // The base is shifted back so that it can be indexed by the GDN layer's number in the whole
    // model. If the session's states begin at GDN layer 6, adding 6 * state_bytes lands on
    // gdn_states again; the commit graph's state_offset counts from the same origin.
    const uint64_t gdn_base = reinterpret_cast<uint64_t>(session.gdn_states) -
                              static_cast<uint64_t>(session.gdn_first) * state_bytes;
    for (int32_t a = 0; a < G; ++a) {
      const int32_t m = first + a;
      tok[m] = ids[m];
      kernels::qsa_step_fill(steps + m, P + a, shapes);
      // The slot's offset enters the positions written per head but not the cell positions in the
      // step, segment and commit records, which stay at P + a.
      const auto h = static_cast<int32_t>(P + a + offset);
      for (int64_t i = 0; i < g.heads; ++i) heads[m * g.heads + i] = h;
      // The three blocks are spaced by the capacity C rather than by this window's rows, so their
      // starts are the same for every row count. With C = 8, 4 heads and 2 key-value heads, the
      // second block starts at 32 and row 3 begins at 38.
      for (int64_t i = 0; i < g.kv_heads; ++i) heads[C * g.heads + m * g.kv_heads + i] = h;
      for (int64_t i = 0; i < g.idx_heads; ++i) heads[C * (g.heads + g.kv_heads) + m * g.idx_heads + i] = h;
      if (ple_on) {
        // The key is made from the row's token and the two before it, and the pair then slides on.
        // With history 7, 8 and new tokens 9, 10, the first row is hashed with 7, 8 and the second
        // with 8, 9.
        ngram::ple_hash_rows(ids + m, pair, 1, session.ple_params, keys.data() + m);
        pair[0] = pair[1];
        pair[1] = ids[m];
      }
      if (m < kernels::kQsaSegEntries) runs[m] = kernels::QsaSegRun{s, first, G, 0};
      segs[m] = SegRecord{gdn_base, first, a, G, G, s, static_cast<int32_t>(P + a), 0.0};
      row_slots[static_cast<size_t>(m)] = s;
      window_ids[static_cast<size_t>(m)] = ids[m];
      batch_positions[static_cast<size_t>(m)] = P + a;
    }
    // The head record is a copy of the segment's first row, so it carries index 0. Row and head
    // records both hold a kept count, and commit_slots has to update both.
    if (j < seg_heads) seg_heads_rec[j] = segs[first];
    batch_slot_ids[static_cast<size_t>(j)] = s;
    batch_seg_rows[static_cast<size_t>(j)] = G;
    first += G;
  }
  // 10.
  for (int32_t j = n; j < seg_heads; ++j) {
    // Unused head entries get index 1, which no real head has, and zero rows and kept rows. This
    // replaces the heads of an earlier window that had more segments.
    seg_heads_rec[j] = SegRecord{0, 0, 1, 0, 0, 0, 0, 0.0};
  }
  // 11. PLE rows: after the launch for a window without doorbells on a first stage, else now.
  batch_ple_pending = 0;
  if (ple_on) {
    // The keys are copied into a member as bytes because the local vector is gone by the time
    // run_batch gathers the postponed rows.
    batch_ple_keys.assign(reinterpret_cast<const uint8_t*>(keys.data()),
                          reinterpret_cast<const uint8_t*>(keys.data() + keys.size()));
    if (zero_doorbell() && first_layer == 0) {
      batch_ple_pending = rows;
    } else {
      std::string why;
      if (!state->ple_table->gather_batch(keys.data(), rows, static_cast<float*>(hidden_in_map.host), why)) {
        error = why;
        return false;
      }
    }
  }
  // 12.
  batch_store(static_cast<uint32_t*>(ring_word.host), 0);
  batch_store(static_cast<uint32_t*>(served_word.host), 0);
  batch_store(static_cast<uint32_t*>(plan_word.host), 0);
  batch_store(static_cast<uint32_t*>(copies_word.host), 0);
  platform::mapped_fence();
  // These fields are set after the last step that can fail. They tell commit_slots how many rows
  // and segments the tables describe and which commit graph to launch.
  window_tokens = rows;
  one_token_bank = -1;
  batch_segments = n;
  batch_last = 1;
  // The time includes capturing the graphs when this row count is new, so a first window weighs
  // far more than later ones.
  batch_prep_ms += static_cast<double>(batch_now_ns() - t0) / 1e6;
  return true;
}

// Records the work that makes a window's kept rows permanent. The graph is keyed by row count
// alone: kept counts, slots and state addresses come from tables it copies in at each launch,
// while the pointers passed below are fixed at capture.
bool VerifyEngine::capture_batch_commit(int32_t rows, std::string& error) {
  cudaGraphExec_t& slot = batch_commit_graphs[rows];
  if (slot != nullptr) return true;
  const StateGeometry& g = geometry;
  const int64_t C = capacity;
  const auto n = static_cast<int64_t>(batch_sessions.size());
  for (;;) {
    if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
      cudaGetLastError();
      error = "verify: begin batch commit capture failed";
      return false;
    }
    std::string failure;
    // An exception from a helper is turned into a failure text, so control still reaches the end
    // of the capture and the stream does not stay in capture mode.
    try {
      // 1. The records as the last batch window's preparation and commit_slots left them.
      kernels::MappedSegs segs{};
      auto seg = [&](void* dst, const void* src, int64_t words) {
        // Lengths are in int32 words, which is why a 40-byte segment record counts as 10 and a run
        // entry as 4.
        segs.dst[segs.count] = static_cast<int32_t*>(dst);
        segs.src[segs.count] = static_cast<const volatile int32_t*>(src);
        segs.n[segs.count] = static_cast<int32_t>(words);
        ++segs.count;
      };
      const int32_t heads = std::min<int32_t>(seg_heads, rows);
      // The records of all slots are copied, since one captured graph has to serve whichever slots
      // a later window uses.
      seg(batch_commit_dev, batch_commit_map.dev, n * (C + 2));
      seg(batch_seg_table, seg_map.dev, 10 * rows);
      seg(batch_seg_heads, seg_head_map.dev, 10 * heads);
      seg(batch_qsa_table, qsa_table_map.dev, 4 * 2 * kernels::kQsaSegEntries);
      kernels::copy_i32_segs_from_mapped(segs, stream);
      // 2. Every slot's GDN layers of the stage advance by its kept rows.
      int64_t before = 0, count = 0;
      // Counts the GDN layers before the stage and those inside it. If layers 3 and 7 are
      // attention layers, a stage from 4 up to 8 has 3 before it and 3 of its own.
      for (int64_t l = 0; l < end_layer; ++l) {
        if (g.attention_layer(l)) continue;
        if (l < first_layer) ++before;
        else ++count;
      }
      if (count > 0) {
        kernels::GdnCommitSeg rec;
        // Floats in one layer's state: the convolution's past rows plus one square matrix per
        // head. A kernel of 4, 8 channels, a state size of 16 and 2 heads give 3 * 8 + 16 * 16 * 2
        // = 536.
        const int64_t W = (g.conv_kernel - 1) * g.conv_channels + g.ssm_state * g.ssm_state * g.ssm_heads;
        rec.table = static_cast<const kernels::SegRow*>(batch_seg_heads);
        rec.state_offset = before * W;
        rec.state_stride = W;
        // The row buffers reserve C rows per layer whatever the window's length, so the strides
        // and the skip over earlier layers use C and not rows.
        rec.row_stride = C * g.conv_channels;
        rec.gate_stride = C * g.ssm_heads;
        rec.conv_rows = static_cast<const float*>(pieces.conv_in_b) + before * C * g.conv_channels;
        rec.raw_rows = static_cast<const float*>(pieces.conv_in) + before * C * g.conv_channels;
        rec.g_rows = static_cast<const float*>(pieces.gdn_dt) + before * C * g.ssm_heads;
        rec.beta_rows = static_cast<const float*>(pieces.gdn_dt_b) + before * C * g.ssm_heads;
        rec.channels = static_cast<int32_t>(g.conv_channels);
        rec.key_heads = static_cast<int32_t>(g.ssm_groups);
        rec.value_heads = static_cast<int32_t>(g.ssm_heads);
        rec.layers = static_cast<int32_t>(count);
        rec.entries = heads;
        // The batch mixers never write a state in place, so every segment is committed whole.
        rec.one_row_in_place = 0;
        kernels::gdn_commit_layers_seg(rec, stream, 32);
      }
      // 3. The pooled indexer keys of the stage's attention layers.
      kernels::QsaSegCommit qsa{};
      // The interval is raised to at least 1 because it is a divisor below. With an interval of 4,
      // layer 7 gives index 1, and that index selects both the slot table and the block of pooled
      // keys.
      const int64_t P = std::max<int64_t>(g.attn_interval, 1);
      for (int64_t l = first_layer; failure.empty() && l < end_layer; ++l) {
        if (!g.attention_layer(l)) continue;
        // The test stands before the entry is taken because qsa.layers has a fixed length; a
        // further layer would be written past its end.
        if (qsa.n_layers >= kernels::kQsaCommitLayers) {
          failure = "verify: a stage holds more than 16 attention layers";
          break;
        }
        const pack::DenseTensor* norm = layer_tensor(l, "indexer.k_norm.weight", failure);
        if (norm == nullptr) break;
        const auto a = static_cast<size_t>(l / P);
        if (a >= slot_kv_tables.size() || slot_kv_tables[a] == 0) {
          failure = "verify: the batch holds no slot table of layer " + std::to_string(l);
          break;
        }
        kernels::QsaSegCommitLayer& c = qsa.layers[qsa.n_layers++];
        c.slots = reinterpret_cast<const kernels::QsaSegSlot*>(slot_kv_tables[a]);
        c.keys = static_cast<const float*>(pieces.index_keys) + static_cast<int64_t>(a) * g.idx_dim * C;
        c.k_norm = reinterpret_cast<const float*>(norm->address);
      }
      if (failure.empty() && qsa.n_layers > 0) {
        const kernels::QsaShapes shapes{g.heads, g.kv_heads, g.head_dim, g.rope_dim, g.idx_heads,
                                        g.idx_dim, g.compress, g.idx_top_k, 4};
        qsa.segs = static_cast<const kernels::QsaSegRun*>(batch_qsa_table_half);
        // Skips the two count words, so the pointer is at the first position of slot 0 and a
        // stride of C + 2 reaches the same place in the next slot's record.
        qsa.positions = static_cast<const int32_t*>(batch_commit_dev) + 2;
        qsa.positions_stride = static_cast<int32_t>(C + 2);
        // This is the start of the key-value block in the layout prepare_batch gives the per-head
        // positions; the two offsets have to change together.
        qsa.rope_positions = static_cast<const int32_t*>(pieces.head_rows) + C * g.heads;
        qsa.rope_stride = static_cast<int32_t>(g.kv_heads);
        qsa.eps = 1e-6f;
        // The number of segments is not known at capture. Every segment has at least one row, so
        // the row count is an upper bound, and prepare_batch marks unused run entries with slot
        // -1.
        qsa.n_segs = rows;
        kernels::qsa_indexer_commit_seg(qsa, shapes, kernels::rope_tab_global(), stream);
      }
      // 4. Each slot's PLE history becomes the one after its last kept row.
      if (failure.empty() && reads_ple() && slot_ple_table != nullptr)
        kernels::ple_hist_scatter(static_cast<float* const*>(slot_ple_table), static_cast<const float*>(pieces.ple_states),
                                  static_cast<const kernels::SegRow*>(batch_seg_table), 36 * native_geometry_width(),
                                  rows, stream);
    } catch (const std::exception& ex) {
      failure = std::string("verify batch commit: ") + ex.what();
    }
    cudaGraph_t graph = nullptr;
    const cudaError_t ended = cudaStreamEndCapture(stream, &graph);
    if (!failure.empty() || ended != cudaSuccess || graph == nullptr) {
      if (graph != nullptr) cudaGraphDestroy(graph);
      cudaGetLastError();
      error = !failure.empty() ? failure : std::string("verify: batch commit capture: ") + cudaGetErrorString(ended);
      return false;
    }
    std::string made;
    if (instantiate_batch(slot, graph, made, false)) return true;
    if (made.find("out of memory") != std::string::npos && drop_batch_graphs(rows)) {
      cudaGetLastError();
      slot = nullptr;
      continue;
    }
    error = made;
    return false;
  }
}

// Launches the commit without waiting for it; batch_commit does the waiting. A null counts keeps
// every row. Otherwise each segment keeps between 1 and its full length, counted from its first
// row, and all counts are checked before a table is changed.
bool VerifyEngine::commit_slots(const int32_t* counts, std::string& error) {
  if (!commit_pending(error)) return false;
  core::DeviceScope scope(device);
  if (!batch_last || window_tokens <= 0) {
    error = "verify: commit_slots without a batch window";
    return false;
  }
  batch_commit_start = batch_now_ns();
  const int32_t n = batch_segments;
  if (counts != nullptr)
    for (int32_t j = 0; j < n; ++j)
      if (counts[j] < 1 || counts[j] > batch_seg_rows[static_cast<size_t>(j)]) {
        error = "verify: commit count out of range";
        return false;
      }
  auto* segs = static_cast<SegRecord*>(seg_map.host);
  auto* heads = static_cast<SegRecord*>(seg_head_map.host);
  auto* commits = static_cast<int32_t*>(batch_commit_map.host);
  std::vector<int32_t> kept(static_cast<size_t>(n));
  for (int32_t j = 0, first = 0; j < n; ++j) {
    const int32_t G = batch_seg_rows[static_cast<size_t>(j)];
    const int32_t e = counts != nullptr ? counts[j] : G;
    kept[static_cast<size_t>(j)] = e;
    // The kept count is repeated in each row record because the per-layer embedding history step
    // reads the row table, while the GDN commit reads the heads.
    for (int32_t a = 0; a < G; ++a) segs[first + a].kept = e;
    if (j < seg_heads) heads[j].kept = e;
    int32_t* c = commits + static_cast<int64_t>(batch_slot_ids[static_cast<size_t>(j)]) * (capacity + 2);
    c[0] = e;
    c[1] = e - 1;
    // Positions past the kept rows are blanked. The record 3, 2, 10, 11, 12, -1 with one row kept
    // becomes 1, 0, 10, -1, -1, -1; words beyond G + 1 were already -1.
    for (int32_t w = e + 2; w <= G + 1; ++w) c[w] = -1;
    first += G;
  }
  // The changed tables must be visible to the card before the graph starts, since its first step
  // copies them.
  platform::mapped_fence();
  join_commit(false);
  const auto graph = batch_commit_graphs.find(window_tokens);
  const cudaError_t launched = graph == batch_commit_graphs.end() || graph->second == nullptr
                                   ? cudaErrorInvalidValue
                                   : cudaGraphLaunch(graph->second, stream);
  if (launched != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: batch commit launch: ") + cudaGetErrorString(launched);
    return false;
  }
  // The kept tokens enter each slot's token history where the stage reads per-layer embeddings.
  if (first_layer <= 1 && 1 < end_layer)
    for (int32_t j = 0, first = 0; j < n; ++j) {
      NativeState& s = *batch_sessions[static_cast<size_t>(batch_slot_ids[static_cast<size_t>(j)])];
      for (int32_t a = 0; a < kept[static_cast<size_t>(j)]; ++a) {
        s.token_hist[0] = s.token_hist[1];
        s.token_hist[1] = window_ids[static_cast<size_t>(first + a)];
      }
      // Advances by the decoded length, not the kept one, because window_ids still contains the
      // rows that were not kept.
      first += batch_seg_rows[static_cast<size_t>(j)];
    }
  // An empty list stands for every row kept; batch_commit turns it back into a null pointer for
  // the next stage.
  kept_counts = counts != nullptr ? kept : std::vector<int32_t>();
  return true;
}

bool VerifyEngine::batch_commit(std::string& error) {
  {
    core::DeviceScope scope(device);
    const cudaError_t synced = cudaStreamSynchronize(stream);
    if (synced != cudaSuccess) {
      cudaGetLastError();
      error = std::string("verify: batch commit: ") + cudaGetErrorString(synced);
      return false;
    }
    commit_ms += static_cast<double>(batch_now_ns() - batch_commit_start) / 1e6;
  }
  if (next_stage == nullptr) return true;
  // Each later stage launches its commit with the same counts and waits for it before passing them
  // on. A failure stops the chain there, with the stages before it already committed.
  return next_stage->commit_slots(kept_counts.empty() ? nullptr : kept_counts.data(), error) &&
         next_stage->batch_commit(error);
}

// Draws the rows the graph's own greedy choice does not cover and overwrites their words in the
// output. With synchronise false the draws are only queued, and the caller must wait on the stream
// before reading them.
bool VerifyEngine::sample_batch_rows(int32_t rows, std::string& error, bool synchronise) {
  // 2. One record per row: its slot's settings at the row's position; the penalty window kept
  // only over the batch's histories.
  std::vector<kernels::SamplerParams> records(static_cast<size_t>(std::max(rows, 0)));
  const bool histories = batch_history != nullptr && batch_history_stride > 0;
  bool wide = false, penalties = false;
  for (int32_t m = 0; m < rows; ++m) {
    const auto s = static_cast<size_t>(row_slots[static_cast<size_t>(m)]);
    kernels::SamplerParams& p = records[static_cast<size_t>(m)];
    p = s < slot_windows.size() ? slot_windows[s] : sampler;
    // The draw counter is the token's position in its slot, so it does not depend on which row of
    // the batch the token landed in.
    p.counter = static_cast<uint64_t>(batch_positions[static_cast<size_t>(m)]);
    if (!histories) p.penalty_last_n = 0;
    penalties = penalties || p.penalty_last_n > 0;
    // A top_k of zero or less, or one not below the vocabulary size, means the whole vocabulary. A
    // stochastic row with top_k 0 is therefore wide, while a greedy row with top_k 100 is not.
    const int64_t k = p.top_k > 0 && p.top_k < vocab_rows ? p.top_k : vocab_rows;
    // A bias or an active penalty may lift a row the screened head left out.
    const bool lifts = p.logit_bias != nullptr ||
                       (p.penalty_last_n > 0 &&
                        (p.penalty_repeat != 1.0f || p.penalty_freq != 0.0f || p.penalty_present != 0.0f));
    wide = wide || (stochastic_row(p) && k > 64) || lifts;
  }
  // 1. A row drawing from more than 64 candidates, or under a bias or penalties, needs exact logits.
  if (wide && !exact_head(rows, error)) return false;
  const auto* logits = static_cast<const float*>(pieces.logits);
  auto* out = static_cast<int32_t*>(row_words_a.dev);
  const auto vocab = static_cast<int>(vocab_rows);
  const int32_t* history = penalties ? batch_history : nullptr;
  const int32_t stride = penalties ? batch_history_stride : 0;
  bool any = false;
  for (const kernels::SamplerParams& p : records) any = any || stochastic_row(p) || p.penalty_last_n > 0;
  // When all rows are greedy without a penalty window, the graph's words already are the answer
  // and nothing is queued.
  if (!any) return true;
  // 3. The sorted multi-row sampler when it takes the rows (it leaves greedy rows alone).
  const bool sorted = kernels::sample_rows_sorted_ok(records.data(), rows, vocab, stream);
  if (sorted) kernels::sample_rows_sorted(logits, rows, vocab, history, stride, records.data(), out, stream);
  // 4. The rest alone: a greedy row without a penalty window keeps the graph's draw; a greedy row
  // with one draws over its history; a stochastic row when the sorted sampler did not take them.
  for (int32_t m = 0; m < rows; ++m) {
    const kernels::SamplerParams& p = records[static_cast<size_t>(m)];
    const bool stochastic = stochastic_row(p);
    if (!stochastic && p.penalty_last_n <= 0) continue;
    if (sorted && stochastic) continue;
    const int32_t* own = p.penalty_last_n > 0 ? history + static_cast<int64_t>(m) * stride : nullptr;
    kernels::sample_tokens(logits + static_cast<int64_t>(m) * vocab_rows, 1, vocab, own, p.penalty_last_n > 0 ? stride : 0,
                           &p, out + m, stream);
  }
  if (synchronise && cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    error = "verify batch: the row sampling failed";
    return false;
  }
  return true;
}

// Runs this stage's window to its end and then hands the same request to the next stage. The
// tokens reach out only from the last stage; out may be null when the caller does not want them.
bool VerifyEngine::run_batch(const int32_t* slots, const int32_t* counts, int32_t n, const int32_t* ids,
                             const int64_t* positions, LayerCallback callback, void* context, int32_t* out,
                             std::string& error) {
  core::DeviceScope scope(device);
  // 1. A batch window runs the GDN mixers whole: a slice on the peer card comes back.
  if (!gdn_split_for_window(false, error)) return false;
  // 2.
  if (!prepare_batch(slots, counts, n, ids, positions, error)) return false;
  const int32_t R = window_tokens;
  // 4.
  join_commit(false);
  set_head_topk(0);
  const bool quiet = zero_doorbell();
  if (quiet && resident_flag.host != nullptr) batch_store(static_cast<uint32_t*>(resident_flag.host), 0);
  // 3. With the device-planned tail: the tables brought up to date and the hand-off words reset.
  const bool with_tail = batch_tail_window(R);
  // The peer windows start before the main graph, so from here on a failed launch also has to stop
  // them.
  if (with_tail && (!launch_peer_windows(error) || !refresh_staged_addresses(error))) return false;
  // A later stage of a chain: the stage before it ran its window to the end before this one is
  // called, so the hand-off block holds its rows and the graph's wait for them may pass.
  if (first_layer > 0) {
    platform::mapped_fence();
    batch_store(handoff_word(), 1);
  }
  // 5.
  const cudaError_t launched = cudaGraphLaunch(batch_graphs[batch_key(R)], stream);
  if (launched != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: batch launch: ") + cudaGetErrorString(launched);
    // The peer kernels launched for this window would wait for its doorbells for ever.
    if (with_tail) stop_peer_windows();
    return false;
  }
  cudaStreamQuery(stream);
  // 6-7.
  const int64_t steps = quiet ? 0 : end_layer - first_layer;
  if (batch_ple_pending > 0) {
    const int32_t pending = batch_ple_pending;
    // Cleared before the gather so that a failure does not leave an old request pending.
    batch_ple_pending = 0;
    std::string why;
    if (!state->ple_table->gather_batch(reinterpret_cast<const ngram::PleRowKey*>(batch_ple_keys.data()), pending,
                                        static_cast<float*>(hidden_in_map.host), why)) {
      // The graph is already running at this point, so its host waits are released and the stream
      // is drained before the error is returned.
      raise_served();
      cudaStreamSynchronize(stream);
      error = why;
      return false;
    }
  }
  // Raised only after the postponed rows are in the mapped buffer, so the card cannot go past its
  // wait and read an incomplete input.
  if (quiet) raise_served();
  // 8. The host's part of every MoE layer of the stage.
  platform::ProgressRecord& progress = platform::progress_record();
  for (int64_t i = 1; i <= steps; ++i) {
    const int64_t layer = first_layer + i - 1;
    platform::watchdog_stage("verify batch: waiting for the GPU to reach layer", layer, -1);
    const int64_t wait0 = batch_now_ns();
    int64_t last_query = wait0;
    uint64_t polls = 0;
    while (batch_load(ring_word.host) < static_cast<uint32_t>(i)) {
      // Where the card's threads share this process's cores, a wait past its spin naps so that
      // they can ring; each nap is followed by the clock checks below.
      if (polls >= platform::kSpinOnlyPolls && platform::waits_free_the_core()) {
        polls += platform::nap_for_polls(polls);
      } else {
        batch_pause();
        // While spinning, the clock and the stream are looked at once per 1024 polls, which keeps
        // the usual short wait down to reads of the mapped word.
        if (++polls % 1024 != 0) continue;
      }
      const int64_t now = batch_now_ns();
      if (now - last_query > kBatchQueryGapNs) {
        last_query = now;
        const cudaError_t q = cudaStreamQuery(stream);
        // The ring word is read again after the query because the card may have rung and finished
        // between the loop's test and the query. Only a stream that is no longer running and still
        // has not rung counts as a failure.
        if (q != cudaErrorNotReady && batch_load(ring_word.host) < static_cast<uint32_t>(i)) {
          const std::string why = q == cudaSuccess ? "graph finished" : cudaGetErrorString(q);
          cudaGetLastError();
          const bool finished = release_waits(kBatchReleaseMs);
          error = "verify batch: layer " + std::to_string(layer) + " never rang (" + why + ")" +
                  release_text(finished) + stall_dump(std::string());
          return false;
        }
      }
      if (now - wait0 > kBatchStepLimitNs) {
        const bool finished = release_waits(kBatchReleaseMs);
        error = "verify batch: timed out at layer " + std::to_string(layer) + release_text(finished) +
                stall_dump(std::string());
        return false;
      }
    }
    const int64_t t0 = batch_now_ns();
    host_step = static_cast<int32_t>(i - 1);
    reset_plan_pointers();
    platform::watchdog_stage("verify batch: the CPU experts of layer", layer, -1);
    serve_host_layer(callback, context, static_cast<int32_t>(i), R, with_tail, layer);
    progress.layers_served.fetch_add(1);
    platform::mapped_fence();
    // If serving the layer did not publish a plan for this step, an empty one is published here.
    // The zero counts are written and fenced before the plan word, so a card that sees the step
    // number also sees the empty plan.
    if (batch_load(plan_word.host) != static_cast<uint32_t>(i)) {
      auto* w = static_cast<int32_t*>(plan_map.host);
      if (w != nullptr) {
        w[0] = w[1] = w[2] = 0;
        plan_views[1][0] = 0;
        plan_views[6][0] = 0;
      }
      platform::mapped_fence();
      batch_store(static_cast<uint32_t*>(plan_word.host), static_cast<uint32_t>(i));
      advance_word(static_cast<uint32_t*>(copies_word.host), static_cast<uint32_t>(i));
    }
    platform::mapped_fence();
    // Raised last, after the fence, so the layer's host results are visible before the card is
    // told that the step is served.
    batch_store(static_cast<uint32_t*>(served_word.host), static_cast<uint32_t>(i));
    const int64_t t1 = batch_now_ns();
    batch_wait_ms += static_cast<double>(t0 - wait0) / 1e6;
    batch_serve_ms += static_cast<double>(t1 - t0) / 1e6;
  }
  // 9.
  const bool last = end_layer >= geometry.layers;
  // The draws are queued behind the graph on the same stream, so the single wait below covers the
  // window and the sampling.
  if (last && !sample_batch_rows(R, error, false)) return false;
  // 10.
  platform::watchdog_stage("verify batch: waiting for the GPU to finish the window", R, -1);
  const cudaError_t synced = cudaStreamSynchronize(stream);
  // The peer windows are finished and the device waits checked before the stream's own result is
  // judged. A failed synchronise therefore does not leave the peers behind, and a timed-out wait
  // is reported as such.
  if (with_tail && !finish_peer_windows(error)) return false;
  if (!check_device_waits(error)) return false;
  if (synced != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify batch: ") + cudaGetErrorString(synced);
    return false;
  }
  if (!check_zero_doorbell(error)) return false;
  // 11.
  if (layer_clock) collect_stamps();
  ++windows;
  // 12.
  if (!last) {
    if (next_stage == nullptr) {
      error = "verify batch: the stage before the model's last layer has no next stage";
      return false;
    }
    // Only the context changes for the next stage. Its own prepare_batch fills its own tables from
    // the same slots, counts and positions.
    return next_stage->run_batch(slots, counts, n, ids, positions, callback, next_context, out, error);
  }
  // The words are read from host memory only here, after the stream has been synchronised and the
  // checks have passed.
  if (out != nullptr) std::memcpy(out, row_words_a.host, static_cast<size_t>(R) * sizeof(int32_t));
  platform::watchdog_stage("decode", -1, -1);
  platform::progress_step();
  return true;
}

}  // namespace trevik::models::qwen4exp
