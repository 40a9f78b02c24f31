// The FP8 TMA GEMM: a loader warp feeds a stage ring through tensor maps, the compute warps run
// E4M3 tensor-core products with FP32 accumulators.
#include <cstdlib>
#include <cstring>

#include "kernels/gemm8/fp8_gemm.h"
#include "kernels/gemm8/tma_ring.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tensor_map.h"
#include "trevik/kernels/tma.h"

namespace trevik::kernels::fp8_tma {

struct LinearF32Output {
  float* out;
  int32_t ld;
};
struct LinearIdentityEpilogue {};
struct Fp8IdentityRows {};
struct Fp8TmaSplitKPlan {
  int32_t tiles;
  int32_t unused0;
  int32_t unused1;
};

template <int BM_, int BN_, int BK_, int WM_, int WN_, int STAGES_, int MinBlocks_>
struct Fp8A8TmaMmaSchedule {
  static constexpr int BM = BM_, BN = BN_, BK = BK_, WM = WM_, WN = WN_, STAGES = STAGES_,
                       kMinBlocks = MinBlocks_;
  static constexpr int kThreads = (WM * WN + 1) * 32;
  static constexpr int kSmem = STAGES * (BM + BN) * BK + 16 * STAGES;
};

namespace {

thread_local Fp8LaunchInfo t_last;

#define TREVIK_FP8_CHECK(call)                                                           \
  do {                                                                                   \
    const cudaError_t e_ = (call);                                                       \
    if (e_ != cudaSuccess) {                                                             \
      platform::log_error("trevik", "%s failed at %s:%d: %s", #call, __FILE__, __LINE__, \
                          cudaGetErrorString(e_));                                       \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

template <class Sch, bool WholeTiles, class Out, class Epi, class RowMap>
__global__ void __launch_bounds__(Sch::kThreads, Sch::kMinBlocks)
    fp8_a8_tma_mma_kernel(const __grid_constant__ Fp8TmaDescriptors maps, Fp8A8Operands ops, Out out,
                          Epi epilogue, RowMap row_map, int token_begin, int token_count,
                          Fp8TmaSplitKPlan plan, float* partials) {
  (void)epilogue, (void)row_map, (void)partials;
  constexpr int BM = Sch::BM, BN = Sch::BN, WM = Sch::WM, WN = Sch::WN, ST = Sch::STAGES;
  constexpr int MT = BM / WM / 16, NT = BN / WN / 8;
  constexpr int kStage = (BM + BN) * 128;
  constexpr int kCompute = WM * WN;
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + ST * kStage);
  uint64_t* empty = full + ST;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int row_tiles = ops.rows / BN;
  // Raster order 1: weight-row tiles fastest.
  const int tile = blockIdx.x;
  if (tile >= plan.tiles) return;
  const int tt = tile / row_tiles, rt = tile % row_tiles;
  const int k_steps = ops.k / 128;
  if (threadIdx.x == 0) gemm_ring::init(full, empty, ST, kCompute);
  __syncthreads();
  if (warp == kCompute) {
    if (lane == 0)
      for (int k = 0; k < k_steps; ++k) {
        const int s = k % ST;
        if (k >= ST) mbarrier_wait_parity(&empty[s], ((k / ST) - 1) & 1);
        unsigned char* st = smem + s * kStage;
        mbarrier_arrive_expect_tx(&full[s], kStage);
        tma_load_2d(st, &maps.act, k * 128, token_begin + tt * BM, &full[s]);
        tma_load_2d(st + BM * 128, &maps.weight, k * 128, rt * BN, &full[s]);
      }
    return;
  }
  const int wm = warp / WN, wn = warp % WN;
  const int g = lane >> 2, t = lane & 3;
  float acc[MT][NT][4] = {};
  for (int k = 0; k < k_steps; ++k) {
    const int s = k % ST;
    mbarrier_wait_parity(&full[s], (k / ST) & 1);
    const unsigned char* at = smem + s * kStage;
    const unsigned char* bt = at + BM * 128;
    for (int u = 0; u < 4; ++u) {
      unsigned af[MT][4];
      for (int mt = 0; mt < MT; ++mt) gemm_ring::a_fragment(af[mt], at, wm * (BM / WM) + mt * 16, u, g, t);
      for (int nt = 0; nt < NT; ++nt) {
        unsigned bf[2];
        gemm_ring::b_fragment(bf, bt, wn * (BN / WN) + nt * 8, u, g, t);
        for (int mt = 0; mt < MT; ++mt) mma_m16n8k32_e4m3_f32(acc[mt][nt], af[mt], bf, acc[mt][nt]);
      }
    }
    __syncwarp();
    if (lane == 0) mbarrier_arrive(&empty[s]);
  }
  for (int mt = 0; mt < MT; ++mt)
    for (int nt = 0; nt < NT; ++nt)
      for (int i = 0; i < 4; ++i) {
        const int local = tt * BM + wm * (BM / WM) + mt * 16 + g + 8 * (i >> 1);
        const int r = rt * BN + wn * (BN / WN) + nt * 8 + 2 * t + (i & 1);
        if (!WholeTiles && local >= token_count) continue;
        const int tok = token_begin + local;
        out.out[static_cast<long long>(tok) * out.ld + r] =
            ops.act_scale[tok] * ops.weight_scale[r] * acc[mt][nt][i];
      }
}

using Small = Fp8A8TmaMmaSchedule<32, 64, 128, 1, 2, 3, 2>;
using Medium = Fp8A8TmaMmaSchedule<64, 128, 128, 2, 4, 3, 1>;
using Large = Fp8A8TmaMmaSchedule<128, 128, 128, 2, 4, 2, 1>;

template <class Sch, bool Whole>
void launch_range(const Fp8TmaDescriptors& maps, const Fp8A8Operands& ops, float* out, int begin, int count,
                  cudaStream_t stream) {
  auto* kernel = &fp8_a8_tma_mma_kernel<Sch, Whole, LinearF32Output, LinearIdentityEpilogue, Fp8IdentityRows>;
  TREVIK_FP8_CHECK(core::raise_smem_once(kernel, Sch::kSmem));
  const int tiles = (count + Sch::BM - 1) / Sch::BM * (ops.rows / Sch::BN);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(tiles));
  shape.block = dim3(Sch::kThreads);
  shape.smem = Sch::kSmem;
  shape.stream = stream;
  launch(shape, kernel, maps, ops, LinearF32Output{out, ops.rows}, LinearIdentityEpilogue{},
         Fp8IdentityRows{}, begin, count, Fp8TmaSplitKPlan{tiles, 0, 0}, static_cast<float*>(nullptr));
  TREVIK_FP8_CHECK(cudaGetLastError());
  t_last.whole_tiles = Whole;
  ++t_last.launches;
}

template <class Sch>
void run(const Fp8A8Operands& ops, float* out, cudaStream_t stream) {
  Fp8TmaDescriptors maps;
  maps.act = fp8_tma_descriptor(ops.act, ops.tokens, ops.k, Sch::BM, 128);
  maps.weight = fp8_tma_descriptor(ops.weight, ops.rows, ops.k, Sch::BN, 128);
  for (int begin = 0; begin < ops.tokens;) {
    const int count = ops.tokens - begin < 65535 * Sch::BM ? ops.tokens - begin : 65535 * Sch::BM;
    if (count % Sch::BM == 0)
      launch_range<Sch, true>(maps, ops, out, begin, count, stream);
    else
      launch_range<Sch, false>(maps, ops, out, begin, count, stream);
    begin += count;
  }
}

}  // namespace

CUtensorMap fp8_tma_descriptor(const void* base, int rows, int cols, int box_rows, int box_cols) {
  static std::once_flag once;
  static TensorMapEncodeFn fn = nullptr;
  std::call_once(once, [] { fn = lookup_tensor_map_encode(); });
  CUtensorMap map;
  std::memset(&map, 0, sizeof map);
  const cuuint64_t dims[2] = {static_cast<cuuint64_t>(cols), static_cast<cuuint64_t>(rows)};
  const cuuint64_t strides[1] = {static_cast<cuuint64_t>(cols)};
  const cuuint32_t box[2] = {static_cast<cuuint32_t>(box_cols), static_cast<cuuint32_t>(box_rows)};
  const cuuint32_t elem[2] = {1, 1};
  if (fn == nullptr ||
      fn(&map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, const_cast<void*>(base), dims, strides, box, elem,
         CU_TENSOR_MAP_INTERLEAVE_NONE,
         box_cols == 128 ? CU_TENSOR_MAP_SWIZZLE_128B : CU_TENSOR_MAP_SWIZZLE_64B,
         CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS) {
    platform::log_error("trevik", "fp8 gemm: FP8 TMA descriptor for [%d x %d] (box %d x %d) failed", rows,
                        cols, box_rows, box_cols);
    std::abort();
  }
  return map;
}

void fp8_gemm(const Fp8A8Operands& ops, float* out, cudaStream_t stream) {
  if (!ops.act || !ops.act_scale || !ops.weight || !ops.weight_scale || ops.tokens < 1 || ops.k % 128 != 0 ||
      ops.rows % 64 != 0) {
    platform::log_error("trevik", "fp8 gemm: invalid operands (rows %d, k %d, tokens %d)", ops.rows, ops.k,
                        ops.tokens);
    std::abort();
  }
  t_last = Fp8LaunchInfo{};
  if (ops.tokens <= 32 || ops.rows % 128 != 0) {
    t_last.schedule = 0;
    run<Small>(ops, out, stream);
  } else if (ops.tokens > 256) {
    t_last.schedule = 2;
    run<Large>(ops, out, stream);
  } else {
    t_last.schedule = 1;
    run<Medium>(ops, out, stream);
  }
}

Fp8LaunchInfo fp8_last_launch() {
  return t_last;
}

}  // namespace trevik::kernels::fp8_tma
