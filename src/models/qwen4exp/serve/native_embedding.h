// The token embedding table of the native engine: the whole table in page-locked mapped host
// memory that kernels read through its device alias, with a VRAM copy of its first rows, or,
// when it cannot be pinned, the whole table in VRAM. One per process.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pack/load_plan.h"

namespace trevik::models::qwen4exp {

// Rows of the table kept in VRAM beside the mapped table.
inline constexpr int64_t kEmbeddingHeadRows = 8192;

struct NativeEmbedding {
  void* table = nullptr;      // page-locked, portable and mapped; null when kept in VRAM
  void* table_dev = nullptr;  // the mapped table's device alias, or the VRAM table
  void* head_rows = nullptr;  // VRAM copy of the first head_count rows (pinned case only)
  uint32_t head_device = 0;
  int64_t head_count = 0;
  uint64_t bytes = 0;
  uint64_t row_bytes = 0;
  uint64_t n_embd = 0;
  uint64_t rows = 0;
  uint32_t type = 0;

  // Allocates the table of "token_embd.weight" (n_embd x rows) of the model's shards and queues
  // its copies into `plan`; they land when the plan runs.
  static bool load(NativeEmbedding& table, const std::vector<std::string>& shard_paths, uint64_t n_embd,
                   uint64_t rows, core::LoadPlan& plan, std::string& error);
  // count rows (fp32, n_embd each) of the device token ids; ids outside the table give zero rows.
  void embed_rows(const int32_t* ids, int64_t count, float* out, cudaStream_t stream) const;
  // One row in fp32; a token outside the table gives a zero row.
  void row_f32(int64_t token, float* out, cudaStream_t stream) const;
  // Frees the VRAM rows, then the pinned table or, without one, the VRAM table.
  void release();
};

// The process-wide table, null when there is none.
NativeEmbedding* native_embedding();
void set_native_embedding(NativeEmbedding* table);

}  // namespace trevik::models::qwen4exp
