// The exact and proxy LM heads' kernel builds over Q6_K, Q5_K and Q8_0 rows: the exact heads for
// 1 .. 8 columns, the proxy packers, scores and finals, the screened Q6_K head, the Q5_K top-1, the
// mask, the Q8_0 row products and the Q4_0 copy. kquant_heads.cu checks the calls and launches the
// kernels these accessors hand out.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels::kquant_build {

inline constexpr int kQ8_0 = 8, kQ5_K = 13, kQ6_K = 14;
inline constexpr int kProxyWidth = 2560;
inline constexpr int kPairs = kProxyWidth / 64;  // 40 group pairs per row
inline constexpr int kGroups = kProxyWidth / 32;
inline constexpr int kRescoreThreads = 512, kRescoreList = 4096;
inline constexpr size_t kRescoreSmemLimit = 5120 * 8 + kRescoreList * 4;  // 57,344 bytes
inline constexpr int kTop1Blocks = 4096;

using HeadKernel = void (*)(const uint8_t*, const uint8_t*, float*, int, int);
using PackKernel = void (*)(const uint8_t*, long long, long long, uint8_t*, long long, const int32_t*);
using ScoreKernel = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, long long, const int32_t*,
                             float*, float*);
using FinalKernel = void (*)(const uint8_t*, const uint8_t*, long long, const int32_t*, const float*,
                             const float*, int32_t*, float*);
using VPackKernel = void (*)(const uint8_t*, long long, uint8_t*);
using VScoreKernel = void (*)(const uint8_t*, const uint8_t*, float*, int, uint8_t*, const int32_t*);
using VRescoreKernel = void (*)(const uint8_t*, const uint8_t*, float*, int, int, const uint8_t*,
                                const int32_t*);
using Top1Kernel = void (*)(const uint8_t*, const uint8_t*, float*, int, int, const int32_t*, int32_t*,
                            float*, uint8_t*);
using MaskKernel = void (*)(float*, const int32_t*, long long);
using RowsKernel = void (*)(const uint8_t*, const int32_t*, const uint8_t*, float*, int);
using CopyKernel = void (*)(const uint8_t*, uint8_t*, long long);

// The exact head of `type` (Q5_K or Q6_K) for 1 .. 8 columns, and the bytes of one staged column
// block of its input.
HeadKernel head_kernel(int type, int ncols);
size_t staged_bytes(int type);
// The proxy packer and final of `type` (Q8_0, Q5_K or Q6_K; the final through the row map or not),
// and the proxy score.
PackKernel pack_kernel(int type);
FinalKernel final_kernel(int type, bool through_map);
ScoreKernel score_kernel();
// The screened Q6_K head: the proxy packer, the score for 1 .. 8 columns, the rescore.
VPackKernel vpack_kernel();
VScoreKernel vscore_kernel(int ncols);
VRescoreKernel vrescore_kernel();
// The Q5_K top-1, the mask of unmapped rows, the Q8_0 row products and the Q4_0 copy.
Top1Kernel top1_kernel();
MaskKernel mask_kernel();
RowsKernel rows_kernel();
CopyKernel q40_kernel();

}  // namespace trevik::kernels::kquant_build
