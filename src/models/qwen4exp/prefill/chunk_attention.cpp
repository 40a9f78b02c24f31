// The prompt attention layer of a chunk: its buffers in the fused or the split form, and the
// mixer itself (projections, the K/V append in the layer's format, the indexer, the block
// selection, the attention over the chosen blocks, the gate and the output projection).
#include "models/qwen4exp/prefill/chunk_attention.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <numeric>

#include "kernels/dense/rope.h"
#include "kernels/gemm8/i8_gemm.h"
#include "kernels/qsa/kv_append.h"
#include "kernels/qsa/kv_stream.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_prompt_attn.h"
#include "kernels/qsa/qsa_prompt_union.h"
#include "kernels/qsa/qsa_scores.h"
#include "kernels/qsa/qsa_topk.h"
#include "kernels/qsa/qsa_two_pass.h"
#include "models/qwen4exp/prefill/prefill_run.h"
#include "platform/log.h"
#include "platform/trace_settings.h"
#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp {

// Tests whether a layer can run on 16-bit rows from the projections to the attention. It is asked
// twice: for the session's first layer when the buffers are laid out, and for each layer's record
// in Chunk::attention, since a layer of another format could not use those buffers. The head
// counts must stand at 8 to 1, for example 32 query heads to 4 K/V heads. The span limit admits a
// top-k of 2048 with 4 cells a block: 2048 + 4 - 1 = 2051.
bool fused_attention_form(const QsaLayerState& l, const kernels::QsaShapes& s, int64_t span) {
  return !l.is_q4 && !l.is_k8v5 && !l.is_k8v4 && !l.rotated && s.head_dim == 256 && s.n_head_kv >= 1 &&
         s.n_head_kv <= 8 && s.n_head == 8 * s.n_head_kv && s.cells_per_block == 4 && span >= 1 && span <= 2052;
}

namespace {

// Bit i set makes Chunk::attention pass over the kernel whose enum value is i. The mask is
// process-wide and is loaded once per layer, so a change takes effect from the next layer on.
std::atomic<uint32_t> g_declines{0};

}  // namespace

void set_prompt_attn_declines(uint32_t mask) {
  g_declines.store(mask);
}

// Lists the kernels in the order they are tried; the caller stops at the first one that reports it
// ran. Unrotated split rows bound for the int8 plane get all five split kernels, while rotated
// rows get kBatch and kDecode alone. kDecode stands last because its case reports success
// unconditionally, which makes it the fallback of the split form.
std::vector<PromptAttnKernel> prompt_attn_chain(bool fused, bool rotated, bool to_plane) {
  using K = PromptAttnKernel;
  // The fused form has no fallback: its buffers hold no f32 queries, gates or mix for the other
  // kernels to work on, so a decline here becomes an error in the caller.
  if (fused) return {K::kUnionBf16};
  std::vector<K> chain;
  if (!rotated && to_plane) chain.push_back(K::kUnionF32Plane);
  // The union and warp kernels read neither rotated nor 4-bit and 5-bit pools.
  if (!rotated) {
    chain.push_back(K::kUnionF32);
    chain.push_back(K::kWarp);
  }
  chain.push_back(K::kBatch);
  chain.push_back(K::kDecode);
  return chain;
}

// ---------------------------------------------------------------- the buffers

bool Prefill::has_attention() const {
  // An interval of 0, or one longer than the layer count, counts as no attention, as does a
  // missing geometry.
  const ModelGeometry* g = geometry_;
  return rows_geometry_ && g && g->attn_interval > 0 && g->attn_interval <= g->layers;
}

// Reserves the buffers one attention layer needs for `tokens` rows. They are sized once and reused
// by the chunk's attention layers in turn, so nothing in them outlives a layer. A reservation that
// fails is reported through `ok`, which the calls share, and not by an early return.
void Prefill::take_attention_rows(AttnRegions& A, int64_t tokens, int64_t q_chunk, DeviceScratch& scratch,
                                  bool& ok) const {
  const StateGeometry& sg = *rows_geometry_;
  const kernels::QsaShapes shape = qsa_shape_from_geometry(sg);
  const uint64_t N = static_cast<uint64_t>(tokens), Hq = static_cast<uint64_t>(sg.heads),
                 Hk = static_cast<uint64_t>(sg.kv_heads), Dh = static_cast<uint64_t>(sg.head_dim),
                 Hi = static_cast<uint64_t>(sg.idx_heads), Di = static_cast<uint64_t>(sg.idx_dim), h = Hq * Dh;
  // The first layer's record stands for all of them in choosing the form and the block count.
  // Chunk::attention checks each record against both before it uses the buffers.
  const QsaLayerState* first = session_ && !session_->qsa_layers.empty() ? &session_->qsa_layers.front() : nullptr;
  A.span = std::min<int64_t>(sg.idx_top_k + sg.compress - 1, 32768);
  // With 4096 cells and 4 cells a block this is 1024 + 2 = 1026. Chunk::attention repeats the same
  // formula to see whether a session has outgrown the layout, so the two must change together.
  A.blocks = (first ? first->cells : 0) / std::max<int64_t>(sg.compress, 1) + 2;
  A.q_chunk = q_chunk;
  A.fused = first != nullptr && fused_attention_form(*first, shape, A.span);
  if (A.fused) {
    A.k16 = static_cast<uint16_t*>(scratch.take_f16(N * Hk * Dh, ok));
    A.v16 = static_cast<uint16_t*>(scratch.take_f16(N * Hk * Dh, ok));
    // Twice the width of the queries, since each head's row holds a query half and a gate half.
    // The normalised queries get a buffer of their own, which leaves the gate half intact for the
    // end of the layer.
    A.qg16 = static_cast<uint16_t*>(scratch.take_f16(N * 2 * h, ok));
    A.q16 = static_cast<uint16_t*>(scratch.take_f16(N * h, ok));
  } else {
    A.qg = static_cast<float*>(scratch.take_f32(N * 2 * h, ok));
    A.k = static_cast<float*>(scratch.take_f32(N * Hk * Dh, ok));
    A.v = static_cast<float*>(scratch.take_f32(N * Hk * Dh, ok));
    A.q = static_cast<float*>(scratch.take_f32(N * h, ok));
  }
  // The indexer's rows are f32 in both forms; only the K, V, query and gate rows change type.
  A.index_k = static_cast<float*>(scratch.take_f32(N * Di, ok));
  A.index_q = static_cast<float*>(scratch.take_f32(N * Hi * Di, ok));
  if (A.fused) {
    // The fused form has no mix to borrow, so it takes its own scratch, large enough for the union
    // kernel and never below one 16-bit row set of the output's size.
    A.scratch_bytes = std::max<uint64_t>(kernels::qsa_prompt_union_scratch_bytes(tokens) + 512, N * h * 2);
    A.scratch = scratch.take_bytes(A.scratch_bytes, ok);
  } else {
    // The union kernel of the split form works in the mix, which it leaves unused.
    A.mix = static_cast<float*>(scratch.take_f32(N * h, ok));
    // Block selection gets this same memory as scratch. That works because selection is queued
    // ahead of the attention, and the mix receives its real contents only from the kernels that
    // run afterwards.
    A.scratch = A.mix;
    A.scratch_bytes = N * h * 4;
    // Partials are kept for partial_rows queries and not for the whole chunk; the kDecode case
    // walks the chunk in tiles of that many rows.
    A.partials = static_cast<float*>(scratch.take_f32(
        static_cast<uint64_t>(A.partial_rows) * static_cast<uint64_t>(kernels::qsa_attn_partials_size(A.span, shape)),
        ok));
  }
  A.out = static_cast<uint16_t*>(scratch.take_f16(N * h, ok));
  // One int32 for each of the `span` entries of each row, so the row at t0 starts at t0 * span.
  A.selection = static_cast<int32_t*>(scratch.take_bytes(4 * N * static_cast<uint64_t>(A.span), ok));
  A.block_scores =
      static_cast<float*>(scratch.take_f32(static_cast<uint64_t>(A.blocks) * static_cast<uint64_t>(A.q_chunk), ok));
}

// The token count is stored along with the records, and Chunk::attention refuses a chunk with more
// rows than this.
void Prefill::take_step_records(int64_t tokens, DeviceScratch& scratch, bool& ok) {
  AttnRegions& A = state_->attn;
  A.steps = static_cast<kernels::QsaStep*>(
      scratch.take_bytes(static_cast<uint64_t>(tokens) * sizeof(kernels::QsaStep), ok));
  A.tokens = tokens;
}

// Reserves staging planes when the session's first layer is streamed from host memory; otherwise
// it returns with `ok` untouched, because nothing is needed. It also fills the block table that
// goes with the planes.
void Prefill::take_kv_staging(DeviceScratch& scratch, bool& ok) {
  PrefillState& s = *state_;
  AttnRegions& A = s.attn;
  if (!rows_geometry_) return;
  const StateGeometry& sg = *rows_geometry_;
  const uint64_t Hk = static_cast<uint64_t>(sg.kv_heads), Dh = static_cast<uint64_t>(sg.head_dim);
  const QsaLayerState* first = session_ && !session_->qsa_layers.empty() ? &session_->qsa_layers.front() : nullptr;
  if (!first || first->mode != kKvStreamed) return;
  // A layer whose blocks live in pinned host memory reads its old blocks into whole planes of
  // the session's cells, only the planes of its format.
  const uint64_t c = static_cast<uint64_t>(first->blocks), r = c * 4 * Hk;
  kernels::QsaAttnPools& P = A.staging;
  if (first->is_k8v5) {
    P.k8v5_k = scratch.take_bytes(r * Dh / 32 * 34, ok);
    P.k8v5_v = scratch.take_bytes(r * Dh / 32 * 24, ok);
  } else if (first->is_q4) {
    P.k4 = scratch.take_bytes(r * Dh / 32 * 18, ok);
    P.v4 = scratch.take_bytes(r * Dh / 32 * 18, ok);
    P.fp4 = first->is_nvfp4 != 0;
  } else if (first->is_int8) {
    // The 8-bit format takes one byte a value and one 16-bit scale for each 64 values, so 4 scales
    // for a row of 256.
    P.k8 = scratch.take_bytes(r * Dh, ok);
    P.v8 = scratch.take_bytes(r * Dh, ok);
    P.k8_scale = scratch.take_f16(r * Dh / 64, ok);
    P.v8_scale = scratch.take_f16(r * Dh / 64, ok);
  } else {
    P.k16 = scratch.take_f16(r * Dh, ok);
    P.v16 = scratch.take_f16(r * Dh, ok);
  }
  A.index_table = static_cast<int32_t*>(scratch.take_bytes(c * 4, ok));
  A.staged_blocks = static_cast<int64_t>(c);
  // A measuring pass only adds up sizes, so there is no memory to fill, and after a failed
  // reservation the pointer cannot be used.
  if (scratch.measuring || !ok || !A.index_table) return;
  std::vector<int32_t> table(static_cast<size_t>(c));
  // The staging planes have room for all the blocks, so block b simply sits in slot b. Kernels
  // that expect a table can then run on them unchanged.
  std::iota(table.begin(), table.end(), 0);
  if (cudaMemcpy(A.index_table, table.data(), table.size() * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
    (void)cudaGetLastError();
    ok = false;
  }
}

// ---------------------------------------------------------------- the block selection

namespace {

std::atomic<uint32_t> g_select_declines{0};
// Keeps the "too many to check" warning to one per process, however many tiles and layers meet it.
std::atomic<bool> g_check_warned{false};

}  // namespace

void set_prompt_select_declines(uint32_t mask) {
  g_select_declines.store(mask);
}

PromptSelectSettings prompt_select_settings_from(double select_3x, double two_pass_check) {
  PromptSelectSettings s;
  // Asking for the full 3xTF32 selection turns the two-pass scorer off, so the check has nothing
  // to compare and is dropped: inputs (1, 1) give select_3x without the check, and (0, 1) give the
  // check.
  s.select_3x = select_3x != 0.0;  // a NaN is not 0
  s.two_pass_check = !s.select_3x && two_pass_check != 0.0;
  return s;
}

const PromptSelectSettings& prompt_select_settings() {
  // Read once, on the first call; experiment settings changed later have no effect on block
  // selection.
  static const PromptSelectSettings settings = prompt_select_settings_from(
      platform::exp_setting("qsa_select_3x", 0.0), platform::exp_setting("qsa_two_pass_check", 0.0));
  return settings;
}

// Decides how many queries are scored at once and how wide a score row is. The default is q_chunk
// queries over attn_blocks; the BF16 scorer may trade unused width for more queries within the
// same score buffer. Example: last 1000, 10000 blocks, q_chunk 256. The row shrinks to 1065 / 64 *
// 64 = 1024 blocks, and the size cap allows 6144 queries. The buffer allows 10000 * 256 / 1024 =
// 2500, rounded down to 2304, so the tile becomes 2304 by 1024.
SelectTiles select_tiles(int64_t last, int64_t attn_blocks, int64_t q_chunk, bool bf16) {
  SelectTiles t{q_chunk, attn_blocks};
  if (!bf16 || attn_blocks < 1 || q_chunk < 1) return t;
  // The score rows need only the blocks the last query sees (and its open block), in steps of 64.
  const int64_t rows_blocks = std::min((std::max<int64_t>(last, 0) + 65) / 64 * 64, attn_blocks);
  int64_t a = 25165824 / (4 * rows_blocks);
  // The second bound keeps tile * rows_blocks within attn_blocks * q_chunk, the size
  // take_attention_rows reserved for the scores. Without it a wide tile would write past the
  // buffer.
  a = std::min(a, attn_blocks * q_chunk / rows_blocks) / 256 * 256;
  if (a > q_chunk) {
    t.tile = std::min<int64_t>(a, 4096);
    t.blocks = rows_blocks;
  }
  return t;
}

// `last` is the block count of the final row, the largest in the chunk. If even that lies below
// `from`, no tile could use the prepared keys.
bool two_pass_prepared(bool select_3x, int64_t index_width, int64_t last, int64_t from) {
  return !select_3x && index_width == 128 && last >= from;
}

namespace {

// The check's rows, made (again, when a later layout needs more) in the reader's allocations.
bool check_buffers(TwoPassCheckBuffers& c, int64_t scores, int64_t selection, std::vector<void*>& owner) {
  // Both buffers have to be large enough; if either is too small, both are replaced.
  if (c.scores && c.selection && c.score_entries >= scores && c.selection_entries >= selection) return true;
  for (void* p : {static_cast<void*>(c.scores), static_cast<void*>(c.selection)}) {
    if (!p) continue;
    // The pointer leaves the owner's list before it is freed, so that the list never holds freed
    // memory that would be released a second time.
    owner.erase(std::remove(owner.begin(), owner.end(), p), owner.end());
    (void)cudaFree(p);
  }
  // Cleared before the new allocations, so a failure leaves null pointers and zero sizes, and a
  // later call starts afresh.
  c = TwoPassCheckBuffers{};
  void *s = nullptr, *x = nullptr;
  if (cudaMalloc(&s, static_cast<size_t>(scores) * 4) != cudaSuccess ||
      cudaMalloc(&x, static_cast<size_t>(selection) * 4) != cudaSuccess) {
    (void)cudaGetLastError();
    // Neither pointer is in the owner's list yet, so the first has to be freed here when the
    // second allocation fails.
    if (s) (void)cudaFree(s);
    return false;
  }
  owner.push_back(s);
  owner.push_back(x);
  c.scores = static_cast<float*>(s);
  c.selection = static_cast<int32_t*>(x);
  c.score_entries = scores;
  c.selection_entries = selection;
  return true;
}

}  // namespace

// Scores the blocks for one tile of queries at a time and writes each query's choice to
// `selection`. Scorers are tried in order: BF16, two-pass, tensor-core, and the plain one, which
// has no way to decline. host_steps must describe the same rows as the device's steps, with block
// counts that do not fall from row to row, because the last row is taken as the largest. False
// comes back only from the optional check, with `error` set; `trace`, when given, receives the
// kernels that ran.
bool select_prompt_blocks(const PromptSelect& a, const PromptSelectSettings& settings, TwoPassCheckBuffers& check,
                          std::vector<void*>& owner, std::string& error, std::vector<PromptSelectKernel>* trace) {
  using K = PromptSelectKernel;
  // Also protects the read of host_steps[a.rows - 1] below.
  if (a.rows < 1) return true;
  const uint32_t declines = g_select_declines.load();
  // The shift binds tighter than the &, so this tests bit k of the mask.
  auto on = [&](K k) { return !(declines >> static_cast<int>(k) & 1u); };
  auto ran = [&](K k) {
    if (trace) trace->push_back(k);
  };
  const int64_t last = a.host_steps[a.rows - 1].whole_blocks;
  const bool bf16 = on(K::kBf16) && kernels::qsa_block_scores_bf16_ok(a.shape);
  const SelectTiles tiles = select_tiles(last, a.blocks, a.q_chunk, bf16);
  const int64_t B = tiles.blocks;
  int prepared = -1;  // decided at the first tile the BF16 scorer leaves, for the whole call
  for (int64_t t0 = 0; t0 < a.rows; t0 += tiles.tile) {
    // The last tile may be short: 600 rows in tiles of 256 run as 256, 256 and 88. c belongs to
    // the tile's last query, and c + 1 adds the open block, so the kernels can skip blocks that no
    // query of the tile sees.
    const int64_t q = std::min(tiles.tile, a.rows - t0), c = a.host_steps[t0 + q - 1].whole_blocks;
    const float* queries = a.queries + t0 * a.query_stride;
    const kernels::QsaStep* steps = a.steps + t0;
    int32_t* sel = a.selection + t0 * a.span;
    if (bf16 && kernels::qsa_block_scores_bf16(a.keys, a.key_stride, a.open_key, queries, steps, q, B, a.shape,
                                               a.scores, a.stream, c + 1)) {
      ran(K::kBf16);
      // The partitioned top-k may decline after BF16 scoring has succeeded. The general top-k then
      // works on the same scores, so nothing is scored again.
      if (on(K::kTopkPart) && kernels::qsa_block_topk_part(a.scores, steps, q, B, a.span, a.shape, sel, a.scratch,
                                                           static_cast<int64_t>(a.scratch_bytes), a.stream, c + 1)) {
        ran(K::kTopkPart);
      } else {
        kernels::qsa_block_topk(a.scores, steps, q, B, a.span, a.shape, sel, a.stream, c + 1);
        ran(K::kTopk);
      }
      // The two-pass scorer and its check do not apply to a tile that was scored in BF16.
      continue;
    }
    if (prepared < 0)
      prepared = on(K::kTwoPass) && two_pass_prepared(settings.select_3x, a.shape.idx_dim, last, a.two_pass_from) &&
                 kernels::qsa_two_pass_keys(a.keys, a.key_stride, last, a.q_chunk, B, a.scratch, a.scratch_bytes,
                                            a.stream);
    // Remembers which scorer filled a.scores, since the check further down makes sense for
    // two-pass scores only.
    bool two_pass = false;
    if (prepared > 0 && two_pass_tile(c, a.two_pass_from) &&
        kernels::qsa_block_scores_two_pass(a.keys, a.key_stride, a.open_key, queries, steps, q, a.q_chunk, B, a.shape,
                                           a.scores, a.scratch, a.scratch_bytes, a.stream, c + 1)) {
      two_pass = true;
      ran(K::kTwoPass);
    } else if (on(K::kTensorCore) && kernels::qsa_block_scores_tc(a.keys, a.key_stride, a.open_key, queries, steps, q,
                                                                  B, a.shape, a.scores, a.stream, c + 1)) {
      ran(K::kTensorCore);
    } else {
      // The plain scorer returns nothing and cannot decline, so a.scores is filled by the time the
      // top-k below reads it.
      kernels::qsa_block_scores(a.keys, a.key_stride, a.open_key, queries, steps, q, B, a.shape, a.scores, a.stream,
                                c + 1, true);
      ran(K::kPlain);
    }
    kernels::qsa_block_topk(a.scores, steps, q, B, a.span, a.shape, sel, a.stream, c + 1);
    ran(K::kTopk);
    if (!two_pass || !settings.two_pass_check) continue;
    // The check: the tile scored again in full 3xTF32 and selected again, the two compared.
    if (!check_buffers(check, a.blocks * a.q_chunk, a.span * a.q_chunk, owner)) {
      // A check that was asked for but cannot run fails the selection, so its absence is not taken
      // for a pass. Too many blocks, by contrast, brings just the single warning below.
      error = "qsa_two_pass_check: no room for its buffers";
      return false;
    }
    if (!on(K::kTensorCore) || !kernels::qsa_block_scores_tc(a.keys, a.key_stride, a.open_key, queries, steps, q, B,
                                                             a.shape, check.scores, a.stream, a.blocks)) {
      error = "qsa_two_pass_check: the tensor-core scorer did not run";
      return false;
    }
    // The reference selection goes into the check's own buffers; a.selection keeps the two-pass
    // result, which is what the attention goes on to use.
    kernels::qsa_block_topk(check.scores, steps, q, B, a.span, a.shape, check.selection, a.stream, c + 1);
    if (!kernels::qsa_two_pass_check(a.scores, sel, check.scores, check.selection, steps, q, a.q_chunk, B, a.span,
                                     a.scratch, a.stream) &&
        !g_check_warned.exchange(true))
      platform::log_warning("trevik prefill", "qsa_two_pass_check: %lld blocks are too many to check",
                            static_cast<long long>(a.blocks));
  }
  return true;
}

// Appends one record to a binary file: four int64 values (layer, position, rows, span), then rows
// * span int32 values. Two rows with a span of 2051 take 32 + 16408 = 16440 bytes. A null or empty
// path turns it off, and errors are swallowed, so a dump cannot fail the chunk.
void dump_prompt_selection(const char* path, int64_t layer, int64_t pos, int64_t n, int64_t span,
                           const int32_t* selection, cudaStream_t stream) {
  if (!path || !*path || n < 1 || span < 1) return;
  std::vector<int32_t> values(static_cast<size_t>(n * span));
  // The selection is produced by work queued on this stream, so the host waits for the stream
  // before copying.
  if (cudaStreamSynchronize(stream) != cudaSuccess ||
      cudaMemcpy(values.data(), selection, values.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    return;
  }
  std::FILE* f = std::fopen(path, "ab");
  if (!f) return;
  const int64_t header[4] = {layer, pos, n, span};
  (void)std::fwrite(header, sizeof header, 1, f);
  (void)std::fwrite(values.data(), 4, values.size(), f);
  (void)std::fclose(f);
}

// Formats the counters without touching the device. No calls give no lines, and the second line
// appears only when checked queries were counted in r[10].
std::vector<std::string> two_pass_stats_lines(const uint64_t (&r)[18]) {
  std::vector<std::string> lines;
  if (r[0] == 0) return lines;
  auto u = [&](int i) { return static_cast<unsigned long long>(r[i]); };
  // The averages are taken over queries that were not flagged: 100 queries with 20 flagged and 400
  // rescored blocks print 400 / 80 = 5.0 a query. When every query was flagged, d is 0 and the
  // averages print as 0 without a division.
  const double d = r[1] > r[3] ? static_cast<double>(r[1] - r[3]) : 0.0;
  char line[768];
  std::snprintf(line, sizeof line,
                "two-pass QSA select: %llu calls, %llu queries (%llu blocks) in single-pass TF32, %llu blocks again "
                "in 3xTF32 (%.1f a query, max %llu), %llu queries flagged (%llu 16-query tiles in full), %llu "
                "selecting every cell; candidates %.0f a query (max %llu)",
                u(0), u(1), u(9), u(5), d > 0 ? static_cast<double>(r[5]) / d : 0.0, u(6), u(3), u(4), u(2),
                d > 0 ? static_cast<double>(r[7]) / d : 0.0, u(8));
  lines.emplace_back(line);
  if (r[10] > 0) {
    float ratio;
    // The low 32 bits of this counter are the bit pattern of a float, so they are copied and not
    // converted as a number.
    const uint32_t bits = static_cast<uint32_t>(r[17]);
    std::memcpy(&ratio, &bits, 4);
    std::snprintf(line, sizeof line,
                  "two-pass check: %llu queries, %llu with ids not the 3xTF32 scorer's (%llu ids); scored again: "
                  "%llu of %llu blocks not the 3xTF32 score bit for bit; kept: %llu of %llu single-pass scores "
                  "outside the bound, the largest |S1 - S3| / bound %.4g",
                  u(10), u(11), u(12), u(14), u(13), u(16), u(15), static_cast<double>(ratio));
    lines.emplace_back(line);
  }
  return lines;
}

void report_two_pass_stats(cudaStream_t stream) {
  uint64_t record[18] = {};
  if (!kernels::qsa_two_pass_stats_read(record, true, stream)) return;
  for (const std::string& line : two_pass_stats_lines(record)) platform::log_info("trevik prefill", "%s", line.c_str());
}

// ---------------------------------------------------------------- the mixer

namespace {

const float* attn_floats_at(uint64_t address) {
  return reinterpret_cast<const float*>(address);
}

// Whether the card's planes or the host copies (the two records name their planes alike) hold
// every plane the layer's format writes.
template <class Planes>
bool attn_planes_present(const Planes& p, const QsaLayerState& l) {
  // The first matching flag decides, and attn_append_rows tests the flags in the same order. Keep
  // the two in step, or the append could write to planes that were not checked here.
  if (l.is_k8v4) return p.k8 && p.k8_scale && p.v4;
  if (l.is_k8v5) return p.k8v5_k && p.k8v5_v;
  if (l.is_q4) return p.k4 && p.v4;
  if (l.is_int8) return p.k8 && p.v8 && p.k8_scale && p.v8_scale;
  return p.k16 && p.v16;
}

// The chunk's K and V rows (f32, rotated where the format is) into one set of planes through
// `table`, with the host copies `host` (null: none).
void attn_append_rows(const QsaLayerState& l, const kernels::QsaAttnPools& p, const float* k, const float* v,
                 int64_t n, int64_t pos, const kernels::QsaShapes& shape, const kernels::KvHostPools* host,
                 cudaStream_t stream) {
  // `table` maps a block to its slot, so the same code serves the session's own planes and the
  // staging planes with their identity table.
  const int32_t* table = p.block_table;
  if (l.is_k8v4) {
    // The 8-bit keys alone: the append writes its value half into the key planes too, from the
    // key rows, so both halves store the same bytes at the same places.
    kernels::KvHostPools hk{};
    // Host copies are passed on only when the host holds the plane concerned; otherwise the append
    // gets a null and writes the card alone.
    if (host && host->k8) {
      hk.k8 = hk.v8 = host->k8;
      hk.k8_scale = hk.v8_scale = host->k8_scale;
    }
    prefill::kv_append(k, k, n, pos, table, shape.kv_block, nullptr, nullptr, static_cast<int8_t*>(p.k8),
                       static_cast<int8_t*>(p.k8), static_cast<uint16_t*>(p.k8_scale),
                       static_cast<uint16_t*>(p.k8_scale), stream, hk.k8 ? &hk : nullptr, nullptr);
    // The 4-bit values alone: the batch append's key pass writes the value rows into the value
    // planes as its value pass does.
    kernels::KvHostPools hv{};
    if (host && host->v4) hv.k4 = hv.v4 = host->v4;
    kernels::kv_append_q4_batch(p.v4, p.v4, table, pos, n, v, v, shape, stream, hv.v4 ? &hv : nullptr, nullptr,
                                l.is_nvfp4 != 0);
    return;
  }
  if (l.is_k8v5) {
    kernels::kv_append_k8v5_batch(p.k8v5_k, p.k8v5_v, table, pos, n, k, v, shape, stream,
                                  host ? host->k8v5_k : nullptr, host ? host->k8v5_v : nullptr, nullptr, nullptr);
    return;
  }
  if (l.is_q4) {
    kernels::kv_append_q4_batch(p.k4, p.v4, table, pos, n, k, v, shape, stream, host, nullptr, l.is_nvfp4 != 0);
    return;
  }
  // The 16-bit and the 8-bit format share this call, which gets the planes of both.
  prefill::kv_append(k, v, n, pos, table, shape.kv_block, static_cast<uint16_t*>(p.k16),
                     static_cast<uint16_t*>(p.v16), static_cast<int8_t*>(p.k8), static_cast<int8_t*>(p.v8),
                     static_cast<uint16_t*>(p.k8_scale), static_cast<uint16_t*>(p.v8_scale), stream, host, nullptr);
}

}  // namespace

// Runs one attention layer over the chunk's n_ rows, from L.rows_f16 to L.sublayer_out. Layers
// must come in order, one call each, because attn_before_ picks the session's record and moves on
// at the end. Checks of shape, format and room precede the first K/V write, so a chunk they refuse
// leaves the cells as they were. Most of the GPU work is queued on one stream, and the order of
// the calls is what makes each step see the results of the one before.
bool Prefill::Run::Chunk::attention(const LayerTensors& t) {
  std::string& error = *r_.error_;
  const char* names[10] = {"attn_q.weight",         "attn_k.weight",         "attn_v.weight",
                           "attn_q_norm.weight",    "attn_k_norm.weight",    "attn_output.weight",
                           "indexer.q_proj.weight", "indexer.k_proj.weight", "indexer.q_norm.weight",
                           "indexer.k_norm.weight"};
  // The code below addresses the tensors by their place in `names`: 0 to 2 are Q, K and V, 3 and 4
  // their norms, 5 the output, 6 to 9 the indexer. Reordering the names would silently swap
  // weights.
  const pack::DenseTensor* w[10] = {};
  for (int i = 0; i < 10; ++i)
    if (!(w[i] = need_layer_tensor(t, names[i], error))) return false;
  const std::string at = "prefill: layer " + std::to_string(t.layer) + ": ";
  NativeState* session = p_.session_;
  // The session's list starts at its own first attention layer: with attn_before_ 5 and qsa_first
  // 3, the record is number 2.
  const int64_t index = attn_before_ - (session ? session->qsa_first : 0);
  if (!session || index < 0 || index >= static_cast<int64_t>(session->qsa_layers.size()) || !p_.rows_geometry_)
    return fail(at + "the session holds no attention state of the layer");
  QsaLayerState& record = session->qsa_layers[static_cast<size_t>(index)];
  const kernels::QsaShapes shape = qsa_shape_from_geometry(*p_.rows_geometry_);
  const prefill::Geometry built = prefill::current_geometry();
  const int64_t Hq = shape.n_head, Hk = shape.n_head_kv, Dh = shape.head_dim, Hi = shape.idx_n_head,
                Di = shape.idx_dim;
  // The prompt kernels are built for one head count, and the 256-wide transform used further down
  // fixes the head width.
  if (Hq != built.heads || Dh != 256 || Hk < 1 || Hq % Hk != 0)
    return fail(at + "the attention shape is not the prompt kernels'");
  AttnRegions& A = s_.attn;
  if (A.tokens < n_ || !(A.fused ? A.qg16 != nullptr : A.qg != nullptr))
    return fail("prefill: the layer step's buffers are not set up");
  const bool staged = record.mode == kKvStreamed;
  if ((record.mode != kKvWhole && !staged) || !record.ring_table || !attn_planes_present(record.attn_pools(), record))
    return fail(at + "the prompt path reads K/V cells kept whole on the card or staged through host memory");
  if (A.fused && !fused_attention_form(record, shape, A.span))
    return fail(at + "the layer's K/V format is not the one the layer step was set up for");
  if (pos_ + n_ > record.cells) return fail(at + "the chunk passes the session's cells");
  // The block scores hold a row of blocks for the cells of the session the layout was made for.
  if (record.cells / std::max<int64_t>(shape.cells_per_block, 1) + 2 > A.blocks)
    return fail(at + "the session holds more cells than the layer step was set up for");
  // The cell count is rounded up to blocks of 4: position 10 with 5 rows ends at cell 15 and needs
  // (15 + 3) / 4 = 4 blocks.
  if (staged && ((pos_ + n_ + 3) / 4 > A.staged_blocks || !attn_planes_present(record.host_planes, record)))
    return fail(at + "the layer's host-staged K/V does not fit the layer step's staging planes");
  const bool hybrid = record.is_k8v4 != 0, rotated = record.rotated != 0;
  cudaStream_t stream = s_.main_stream;
  prefill::Gemm& gemm = *s_.gemm;
  LayerRegions& L = s_.layers;
  const bool native = s_.native_products;
  // The step records of the chunk's rows.
  std::vector<kernels::QsaStep> steps(static_cast<size_t>(n_));
  // The host records are rebuilt for each layer because block selection reads them. The device
  // copy depends on position and shape alone, so it is uploaded once per chunk, guarded by
  // steps_ready_.
  for (int64_t i = 0; i < n_; ++i) kernels::qsa_step_fill(&steps[static_cast<size_t>(i)], pos_ + i, shape);
  if (!steps_ready_) {
    (void)cudaMemcpyAsync(A.steps, steps.data(), steps.size() * sizeof(kernels::QsaStep), cudaMemcpyHostToDevice,
                          stream);
    steps_ready_ = true;
  }
  // Projections. The indexer's two take one int8 product when both have int8 copies: in the
  // fused form over the plane the query, key and value product filled, in the split form as two
  // more outputs of that product.
  const bool indexer_i8 = w[6]->i8_address != 0 && w[7]->i8_address != 0;
  const kernels::RopeScaling& rope = kernels::rope_tab_global();
  if (A.fused) {
    const LayerProduct proj[3] = {{"attn_q.weight", w[0], A.qg16, 0}, {"attn_k.weight", w[1], A.k16, 0},
                                  {"attn_v.weight", w[2], A.v16, 0}};
    if (!layer_products(gemm, native, t, L.rows_f16, n_, proj, 3, error, kProduct16)) return false;
    if (indexer_i8) {
      const LayerProduct idx[2] = {{"indexer.q_proj.weight", w[6], A.index_q, 0},
                                   {"indexer.k_proj.weight", w[7], A.index_k, 0}};
      // A null input tells the product to use the int8 plane that the Q, K and V product has just
      // filled, so this call has to follow that one directly. With native products that plane was
      // not filled, and the rows are passed again.
      if (!layer_products(gemm, false, t, native ? L.rows_f16 : nullptr, n_, idx, 2, error, kProductF32))
        return false;
    }
  } else if (indexer_i8) {
    const LayerProduct proj[5] = {{"attn_q.weight", w[0], A.qg, 0},
                                  {"attn_k.weight", w[1], A.k, 0},
                                  {"attn_v.weight", w[2], A.v, 0},
                                  {"indexer.q_proj.weight", w[6], A.index_q, 0},
                                  {"indexer.k_proj.weight", w[7], A.index_k, 0}};
    if (!layer_products(gemm, false, t, L.rows_f16, n_, proj, 5, error, kProductF32)) return false;
  } else {
    const LayerProduct proj[3] = {{"attn_q.weight", w[0], A.qg, 0}, {"attn_k.weight", w[1], A.k, 0},
                                  {"attn_v.weight", w[2], A.v, 0}};
    if (!layer_products(gemm, native, t, L.rows_f16, n_, proj, 3, error, kProductF32)) return false;
  }
  if (!indexer_i8 &&
      (!dense_product(gemm, w[7], L.rows_f16, L.rows_bf16, A.index_k, n_, t.full_name(names[7]), error) ||
       !dense_product(gemm, w[6], L.rows_f16, L.rows_bf16, A.index_q, n_, t.full_name(names[6]), error)))
    return false;
  const float* k_norm = attn_floats_at(w[4]->address);
  // Keys are normalised and rotated by position in place. The values get neither, so they are
  // ready for the append as projected.
  if (A.fused)
    prefill::norm_rope(A.k16, Hk * Dh, Dh, A.k16, Hk * Dh, Dh, k_norm, n_, Hk, Dh, 1e-6f, pos_, rope, stream);
  else
    prefill::norm_rope(A.k, Hk * Dh, Dh, A.k, Hk * Dh, Dh, k_norm, n_, Hk, Dh, 1e-6f, pos_, rope, stream);
  // A layer kept in host memory: its old blocks into the staging planes, which the append and
  // the attention then work on.
  kernels::QsaAttnPools pools = record.attn_pools();
  if (staged) {
    if (hybrid) {
      platform::log_error("trevik", "qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
      std::exit(1);
    }
    const int kind = kernels::qsa_kv_format(kernels::QsaKvFlags{false, record.is_k8v5 != 0, record.is_q4 != 0,
                                                                record.is_int8 != 0});
    // From here on `pools` means the staging planes with the identity table; the record's own
    // planes are reached again through attn_pools().
    pools = A.staging;
    pools.block_table = A.index_table;
    // Brings in the blocks that hold cells before pos_: position 10 stages (10 + 3) / 4 = 3
    // blocks, the half-filled third one included. It has to come before the append, which writes
    // the chunk's cells into the same planes.
    kernels::kv_stream_stage(pools, record.host_planes, kind, (pos_ + 3) / 4, shape, stream);
  }
  // The K/V append at positions pos .. pos + n - 1, into the host copies as well.
  const kernels::KvHostPools* host = &record.host_planes;
  if (A.fused) {
    prefill::kv_append(A.k16, A.v16, n_, pos_, pools.block_table, shape.kv_block, static_cast<uint16_t*>(pools.k16),
                       static_cast<uint16_t*>(pools.v16), static_cast<int8_t*>(pools.k8),
                       static_cast<int8_t*>(pools.v8), static_cast<uint16_t*>(pools.k8_scale),
                       static_cast<uint16_t*>(pools.v8_scale), stream, host, nullptr);
    // A staged layer's blocks that hold a slot on the card get the new cells too.
    if (staged) {
      const kernels::QsaAttnPools own = record.attn_pools();
      // No host copy this time, because the append above has already written it.
      prefill::kv_append(A.k16, A.v16, n_, pos_, own.block_table, shape.kv_block, static_cast<uint16_t*>(own.k16),
                         static_cast<uint16_t*>(own.v16), static_cast<int8_t*>(own.k8),
                         static_cast<int8_t*>(own.v8), static_cast<uint16_t*>(own.k8_scale),
                         static_cast<uint16_t*>(own.v8_scale), stream, nullptr, nullptr);
    }
  } else {
    // Keys and queries must be transformed alike, or their products would no longer match. A
    // hybrid record therefore leaves its keys plain here and its queries plain below, while its
    // values are transformed as in a rotated record. The transform comes after the position
    // rotation, which needs the original components.
    if (rotated && !hybrid) kernels::fwht256(A.k, A.k, n_ * Hk, stream);
    if (rotated || hybrid) kernels::fwht256(A.v, A.v, n_ * Hk, stream);
    attn_append_rows(record, pools, A.k, A.v, n_, pos_, shape, host, stream);
    if (staged) attn_append_rows(record, record.attn_pools(), A.k, A.v, n_, pos_, shape, nullptr, stream);
  }
  // The queries: each head's query half of the query-and-gate rows, normalised and rotated.
  const float* q_norm = attn_floats_at(w[3]->address);
  if (A.fused) {
    // The input steps 2 * Dh from head to head and the output Dh, which picks out the query halves
    // and packs them together.
    prefill::norm_rope(A.qg16, Hq * 2 * Dh, 2 * Dh, A.q16, Hq * Dh, Dh, q_norm, n_, Hq, Dh, 1e-6f, pos_, rope,
                       stream);
  } else {
    prefill::norm_rope(A.qg, Hq * 2 * Dh, 2 * Dh, A.q, Hq * Dh, Dh, q_norm, n_, Hq, Dh, 1e-6f, pos_, rope, stream);
    if (rotated) kernels::fwht256(A.q, A.q, n_ * Hq, stream);
  }
  prefill::norm_rope(A.index_q, Hi * Di, Di, A.index_q, Hi * Di, Di, attn_floats_at(w[8]->address), n_, Hi, Di,
                     1e-6f, pos_, rope, stream);
  // These are the record's own buffers, not copies. The batch updates the pooled keys and the open
  // block's sum in place, and selection reads both just below, so the indexer must run first.
  kernels::QsaIndexerState pool;
  pool.idx_ring = record.pool_carry;
  pool.idx_open = record.pool_sum;
  pool.idx_pool = record.pooled_keys;
  pool.idx_stride = record.pooled_stride;
  pool.idx_committed = static_cast<int32_t*>(record.pool_word);
  try {
    kernels::native_qsa_indexer_batch(A.index_k, n_, pos_, 0, attn_floats_at(w[9]->address), 1e-6f, pool, shape,
                                      record.cells, rope, stream);
  } catch (const std::exception& e) {
    // The exception is turned into the error text and false that the other steps use.
    return fail("prefill indexer: layer " + std::to_string(t.layer) + " (state " + std::to_string(attn_before_) +
                " of session [" + std::to_string(session->layer_begin) + ", " + std::to_string(session->layer_end) +
                ") cells " + std::to_string(session->cells) + ", states " +
                std::to_string(session->qsa_layers.size()) + " +" + std::to_string(session->qsa_first) +
                ", state cells " + std::to_string(record.cells) + "): " + e.what());
  }
  // The block selection of every row, a tile of queries at a time.
  PromptSelect select;
  select.keys = record.pooled_keys;
  select.key_stride = record.pooled_stride;
  select.open_key = record.pool_sum;
  select.queries = A.index_q;
  select.query_stride = Hi * Di;
  select.steps = A.steps;
  select.host_steps = steps.data();
  select.rows = n_;
  select.shape = shape;
  select.q_chunk = A.q_chunk;
  select.blocks = A.blocks;
  select.span = A.span;
  select.scores = A.block_scores;
  select.selection = A.selection;
  select.scratch = A.scratch;
  // In the split form this scratch is A.mix, which selection may overwrite freely, since the
  // attention fills it later.
  select.scratch_bytes = A.scratch_bytes;
  select.stream = stream;
  if (!select_prompt_blocks(select, prompt_select_settings(), s_.two_pass_check, s_.allocations, error))
    return false;
  // With the variable unset getenv gives null and the call returns at once; with it set, each
  // layer waits for the stream.
  dump_prompt_selection(std::getenv("TREVIK_QSA_DUMP"), attn_before_, pos_, n_, A.span, A.selection, stream);
  // The attention, from the fastest kernel down. Without native products its gated output goes
  // straight into the int8 plane of the output projection where the kernel can write it.
  const bool to_plane = !native;
  int8_t* codes = to_plane ? static_cast<int8_t*>(L.act_plane) : nullptr;
  float* scales = to_plane ? const_cast<float*>(static_cast<const float*>(
                                 prefill::i8::i8_plane_scales(L.act_plane, n_, Hq * Dh)))
                           : nullptr;
  auto* out16 = reinterpret_cast<__half*>(A.out);
  // in_plane records where the result lies: in the int8 plane, or in A.out. The output projection
  // at the end chooses its input by it.
  bool ran = false, in_plane = false;
  PromptAttnKernel used = PromptAttnKernel::kDecode;
  const uint32_t declines = g_declines.load();
  for (const PromptAttnKernel k : prompt_attn_chain(A.fused, rotated || hybrid, to_plane)) {
    if (declines >> static_cast<int>(k) & 1u) continue;
    switch (k) {
      case PromptAttnKernel::kUnionBf16:
        ran = kernels::qsa_prompt_attn_union(A.q16, &pools, A.selection, A.steps, A.span, &shape, nullptr, A.qg16,
                                             out16, n_, A.scratch, A.scratch_bytes, stream, codes, scales);
        // Without to_plane the codes and scales are null, and the kernel's result goes to out16.
        in_plane = to_plane;
        break;
      case PromptAttnKernel::kUnionF32Plane:
        ran = kernels::qsa_prompt_attn_union_f32(A.q, &pools, A.selection, A.steps, A.span, &shape, nullptr, A.qg,
                                                 out16, n_, A.scratch, A.scratch_bytes, stream, codes, scales);
        in_plane = true;
        break;
      case PromptAttnKernel::kUnionF32:
        // The same kernel as in the case above with null planes, a second attempt when it could
        // not write the int8 plane.
        ran = kernels::qsa_prompt_attn_union_f32(A.q, &pools, A.selection, A.steps, A.span, &shape, nullptr, A.qg,
                                                 out16, n_, A.scratch, A.scratch_bytes, stream, nullptr, nullptr);
        in_plane = false;
        break;
      case PromptAttnKernel::kWarp:
        ran = kernels::qsa_prompt_attn_batch_warp(A.q, &pools, A.selection, A.steps, A.span, &shape, A.qg, out16,
                                                  n_, stream);
        in_plane = false;
        break;
      case PromptAttnKernel::kBatch:
        // This kernel and the decode one write the ungated mix, which is why a separate gating
        // step follows the loop.
        ran = kernels::qsa_prompt_attn_batch(A.q, &pools, A.selection, A.steps, A.span, &shape, A.mix, n_, stream);
        in_plane = false;
        break;
      case PromptAttnKernel::kDecode:
        for (int64_t t0 = 0; t0 < n_; t0 += A.partial_rows) {
          // With partial_rows at 8, a chunk of 20 rows runs as 8, 8 and 4. The partials are reused
          // by each tile, while the mix is written at the tile's own offset.
          const int64_t rows = std::min(A.partial_rows, n_ - t0);
          kernels::qsa_decode_attn_batch(A.q + t0 * Hq * Dh, &pools, A.selection + t0 * A.span, A.steps + t0, A.span,
                                         &shape, A.partials, A.mix + t0 * Hq * Dh, rows, stream);
        }
        ran = true;
        in_plane = false;
        break;
    }
    if (ran) {
      used = k;
      break;
    }
  }
  // Reached when the fused form's single kernel declines, or when the mask switches off the whole
  // chain.
  if (!ran) return fail("prefill: " + t.full_name(names[5]) + ": the union attention did not run on the BF16 rows");
  A.last_kernel = static_cast<int32_t>(used);
  // Kernels that gate their own output skip this block. For the others the mix is transformed back
  // whenever the values were transformed, hybrid records included, and the gate then comes from
  // the second half of A.qg.
  if (!prompt_attn_gated(used)) {
    // The mix of a rotated record is rotated back (the transform is its own inverse).
    if (rotated || hybrid) kernels::fwht256(A.mix, A.mix, n_ * Hq, stream);
    prefill::gate_attn(A.mix, A.qg, A.out, n_, stream);
  }
  const LayerProduct o{"attn_output.weight", w[5], L.sublayer_out, 0};
  // As with the indexer, a null input means that the int8 plane already holds the rows; otherwise
  // the product reads A.out.
  if (!layer_products(gemm, native, t, in_plane ? nullptr : A.out, n_, &o, 1, error, kProduct16)) return false;
  // Advanced on success only, so a failed layer does not shift the index of the session's records.
  ++attn_before_;
  return true;
}

}  // namespace trevik::models::qwen4exp
