// The grouping of a decode window's routed picks for the grouped expert launch: each distinct
// expert once with all its rows, and the argument block (the expert group list) that the launch
// reads from device memory, in its token form (8 experts, 8 rows) and window form (512 and 512).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "kernels/experts/native_expert_layout.h"

namespace trevik::models::deepseek41 {

// Picks in token order and pick order; pick p belongs to token p / k.
struct PickGroups {
  std::vector<int32_t> unique;       // ids by first occurrence (may hold -1)
  std::vector<int32_t> unique_of;    // per pick, its index in `unique`
  std::vector<int32_t> offsets;      // unique.size() + 1 running row counts (-1 picks not counted)
  std::vector<int32_t> pick_rows;    // per grouped row: the pick (the output row)
  std::vector<int32_t> token_rows;   // per grouped row: the token (the input row)
};
PickGroups group_picks(const int32_t* ids, int32_t rows, int32_t k);

// Byte offsets of a group list for `capacity` experts and rows: pointers, row offsets, the count,
// pick indices and token indices.
struct GroupListForm {
  int32_t capacity;
  uint32_t offsets_at, count_at, picks_at, tokens_at, bytes;
};
inline constexpr GroupListForm kTokenGroupList{8, 64, 128, 144, 176, 208};
inline constexpr GroupListForm kWindowGroupList{512, 4096, 6152, 6168, 8216, 10264};

// Writes a list of `count` experts (blob pointers and count + 1 row offsets) over `rows` grouped
// rows into `out` (form.bytes, 4-byte aligned); false when they exceed the form's capacity.
bool fill_group_list(const GroupListForm& form, const uint64_t* blobs, const int32_t* offsets, int32_t count,
                     const int32_t* picks, const int32_t* tokens, int32_t rows, void* out);

// Uploads a group list written in host memory (`form.bytes`) into `device_list` inside the
// launch arguments and runs the grouped experts of its `count` experts over `rows` rows: the
// output row of grouped row i is y + picks[i] x n_embd. x_q8 holds the input rows in q8_1 and
// scratch `layout.scratch_bytes(rows)` bytes. On `stream`, without a host wait.
void launch_expert_list(const kernels::NativeExpertLayout& layout, float limit, const GroupListForm& form,
                        const void* host_list, int32_t count, int32_t rows, void* device_list, const void* x_q8,
                        void* scratch, float* y, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
