// The prompt attention layer's choices: the form of its chunk buffers (fused: bf16 projections
// and one union kernel; split: f32 projections and a chain of ever more general kernels) and the
// order in which the split form tries its attention kernels.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/state/qsa_layer.h"

namespace trevik::models::qwen4exp {

// Whether the chunk buffers take the fused form for layers like `first`: 16-bit or 8-bit K/V
// (neither rotated nor 4-bit, 8-bit-K/5-bit-V or hybrid 8-bit-K/4-bit-V), heads of 256 with 8
// query heads to each of at most 8 key/value heads, indexer blocks of 4 cells and 1 to 2052
// selected cells a query (what the union kernel serves).
bool fused_attention_form(const QsaLayerState& first, const kernels::QsaShapes& shape, int64_t span);

// The attention kernels of the prompt layer.
enum class PromptAttnKernel {
  kUnionBf16,      // the union kernel on bf16 queries and gates (the fused form's only one)
  kUnionF32Plane,  // the union kernel on f32 rows, its gated output quantised into the int8 plane
  kUnionF32,       // the union kernel on f32 rows, gated 16-bit output
  kWarp,           // the warp kernel, gated 16-bit output (16-bit and 8-bit pools)
  kBatch,          // the batch kernel into the f32 mix (every format)
  kDecode,         // the decode attention over groups of queries (every format)
};

// The kernels a layer tries in order until one runs. `rotated`: the record's keys or values are
// rotated (a rotated or hybrid record); `to_plane`: the output projection reads an int8 plane
// (the pack has no native products).
std::vector<PromptAttnKernel> prompt_attn_chain(bool fused, bool rotated, bool to_plane);

// Tests: the kernels whose bit (1 << kernel) is set decline as a kernel that cannot serve the
// layer does (none by default).
void set_prompt_attn_declines(uint32_t mask);

// Whether the kernel writes the gated output itself (the others write the mix, which the gate
// step turns into the output).
inline bool prompt_attn_gated(PromptAttnKernel k) {
  return k == PromptAttnKernel::kUnionBf16 || k == PromptAttnKernel::kUnionF32Plane ||
         k == PromptAttnKernel::kUnionF32 || k == PromptAttnKernel::kWarp;
}

// ---------------------------------------------------------------- the block selection

// The kernels of the block selection: four scorers from the fastest down, then the two top-k
// forms (the partitioned one first after the BF16 scorer).
enum class PromptSelectKernel {
  kBf16,        // BF16 indexer keys on tensor cores
  kTwoPass,     // single-pass TF32 with 3xTF32 re-scoring of an uncertain band
  kTensorCore,  // 3xTF32 on tensor cores
  kPlain,       // fp32 on CUDA cores (always runs)
  kTopkPart,    // the partitioned top-k
  kTopk,        // the general top-k (always runs)
};

// Tests: the selection kernels whose bit (1 << kernel) is set decline as a kernel that cannot
// serve the call does (none by default; the plain scorer and the general top-k never decline).
void set_prompt_select_declines(uint32_t mask);

// The process-wide choices of the selection, taken from the "--exp" tunables "qsa_select_3x"
// and "qsa_two_pass_check" (a NaN counts as set): the 3xTF32 scorer throughout, which rules out
// the two-pass scorer and so its check; the check of every two-pass tile against a full 3xTF32
// scoring, which also prints the two-pass statistics at the end of each prompt read.
struct PromptSelectSettings {
  bool select_3x = false;
  bool two_pass_check = false;
};
PromptSelectSettings prompt_select_settings_from(double select_3x, double two_pass_check);
// Decided once per process on first use.
const PromptSelectSettings& prompt_select_settings();

// Queries a scoring pass takes and blocks a query's score row holds. A few blocks a query let a
// pass take more queries (up to 4096), as long as the score buffer of `attn_blocks` x `q_chunk`
// floats, and about 24 MiB, holds them; only the BF16 scorer takes such passes.
struct SelectTiles {
  int64_t tile = 0;
  int64_t blocks = 0;
};
SelectTiles select_tiles(int64_t last, int64_t attn_blocks, int64_t q_chunk, bool bf16);

// The two-pass scorer serves contexts of at least this many whole blocks.
inline constexpr int64_t kTwoPassBlocks = 16383;
// Whether a call whose last query has `last` whole blocks prepares the two-pass scorer, and
// whether a tile whose last query has `c` whole blocks then uses it.
bool two_pass_prepared(bool select_3x, int64_t index_width, int64_t last, int64_t from = kTwoPassBlocks);
inline bool two_pass_tile(int64_t c, int64_t from = kTwoPassBlocks) { return c >= from; }

// The check's own score and selection rows, created on first use and released with the
// prompt reader's other device allocations (`owner`).
struct TwoPassCheckBuffers {
  float* scores = nullptr;
  int32_t* selection = nullptr;
  int64_t score_entries = 0, selection_entries = 0;
};

// One block selection: every query's `span` cells from the indexer's pooled keys, a tile of
// queries at a time, into `selection` (rows x span int32).
struct PromptSelect {
  const float* keys = nullptr;  // pooled whole-block keys, `key_stride` floats apart
  int64_t key_stride = 0;
  const float* open_key = nullptr;
  const float* queries = nullptr;  // indexer queries, `query_stride` floats a row
  int64_t query_stride = 0;
  const kernels::QsaStep* steps = nullptr;       // on the card
  const kernels::QsaStep* host_steps = nullptr;  // the same records on the host
  int64_t rows = 0;
  kernels::QsaShapes shape{};
  int64_t q_chunk = 0, blocks = 0, span = 0;
  float* scores = nullptr;  // blocks x q_chunk floats
  int32_t* selection = nullptr;
  void* scratch = nullptr;  // the union scratch, free while the selection runs
  uint64_t scratch_bytes = 0;
  cudaStream_t stream = nullptr;
  int64_t two_pass_from = kTwoPassBlocks;
};
// False with the text in `error` (the check's buffers or its scorer failing). `trace` (null:
// none) gets the kernels each tile ran, scorer then top-k.
bool select_prompt_blocks(const PromptSelect& a, const PromptSelectSettings& settings, TwoPassCheckBuffers& check,
                          std::vector<void*>& owner, std::string& error,
                          std::vector<PromptSelectKernel>* trace = nullptr);

// The selection dump: when `path` is set, the selection (n x span int32 on the card) appended to
// the file behind a header of four int64 {attention layer, pos, n, span}. Waits for `stream`; a
// failing copy or open skips the dump.
void dump_prompt_selection(const char* path, int64_t layer, int64_t pos, int64_t n, int64_t span,
                           const int32_t* selection, cudaStream_t stream);

// The two-pass statistics lines of a record of the 18 counters (none when it holds no
// selection), and their report: the record read and cleared, its lines printed under the tag
// "trevik prefill".
std::vector<std::string> two_pass_stats_lines(const uint64_t (&record)[18]);
void report_two_pass_stats(cudaStream_t stream);

}  // namespace trevik::models::qwen4exp
