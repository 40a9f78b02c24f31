// NVFP4 prompt experts, the batched pass: up to 128 experts per call over rows grouped and
// planned on the card. Widths that are whole 256-value boxes run persistent kernels that read
// the weights through one tensor map per expert; the others run plain tile kernels. Both compute
// each output with the same block-scaled products (fp4_mma.cuh), so they agree to rounding of
// the scale folding only.
#include <cuda_bf16.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>
#include <trevik/kernels/tma.h>

#include <atomic>
#include <mutex>

#include "platform/device_caches.h"
#include "prefill/lowp/fatal.h"
#include "prefill/lowp/tma_ring.cuh"
#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/fp4_mma.cuh"
#include "prefill/lowp/fp4_quantize.cuh"
#include "prefill/lowp/moe_fp4.h"

namespace trevik::prefill::fp4 {

namespace {

using namespace lowp;

void check_launch(cudaError_t launched, const char* step) { lowp::check_launch(launched, "prefill fp4", step); }

constexpr int kRowsPerTile = 128;
constexpr int kPlainSmem = 77824;
constexpr int kTmaGateSmem = 98336, kTmaDownSmem = 92192;
constexpr int kTmaGateThreads = 416, kTmaDownThreads = 288;
constexpr int kComputeWarps = 8;

// The expert owning 128-row block b (blk_off has experts + 1 entries), or -1 past the last.
__device__ inline int block_expert(const int* blk_off, int experts, int b) {
  if (b >= blk_off[experts]) return -1;
  int lo = 0, hi = experts;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (blk_off[mid] <= b) lo = mid; else hi = mid;
  }
  return lo;
}

// One tile's place: its expert, its sorted rows [row0, row_end) and its column tile.
struct TilePlace {
  int expert;
  int64_t row0, row_end;
  int col;
};

__device__ inline bool place_tile(const int* blk_off, const int* row_offsets, int experts, int b, int col,
                                  TilePlace& t) {
  const int e = block_expert(blk_off, experts, b);
  if (e < 0) return false;
  t.expert = e;
  t.row0 = row_offsets[e] + static_cast<int64_t>(b - blk_off[e]) * kRowsPerTile;
  t.row_end = row_offsets[e + 1];
  t.col = col;
  return t.row0 < t.row_end;
}

__device__ inline void tail_scales(const uint8_t* blob, int64_t tail_offset, float (&tail)[3]) {
  tail[0] = tail[1] = tail[2] = 1.0f;
  if (tail_offset != 0)
    for (int i = 0; i < 3; ++i) tail[i] = reinterpret_cast<const float*>(blob + tail_offset)[i];
}

// Writes a warp's finished sums. Gate/up: bf16 act(gate) x up at mid row i, outputs
// col x 64 + ...; down: floats at out row i (and out_second), outputs col x 128 + ....
template <bool Gate>
__device__ void store_tile(const float (&acc)[2][8][4], const TilePlace& t, int warp, int lane,
                           const float* row_scale, const float (&tail)[3], float fold, uint16_t* mid, float* out,
                           float* out_second, int64_t ldo) {
  const int g = lane >> 2, tq = lane & 3;
  for (int m = 0; m < 2; ++m)
    for (int h = 0; h < 2; ++h) {
      const int local = (warp / 2) * 32 + 16 * m + g + 8 * h;
      const int64_t i = t.row0 + local;
      if (i >= t.row_end) continue;
      const float s = row_scale[local] * 0.25f;
      if constexpr (Gate) {
        for (int n = 0; n < 4; ++n)
          for (int c = 0; c < 2; ++c) {
            const float gv = acc[m][n][2 * h + c] * s * tail[0];
            const float uv = acc[m][n + 4][2 * h + c] * s * tail[1];
            const float v = gated_value(gv, uv, false, 0.0f, 0.0f) * fold;
            const int64_t o = static_cast<int64_t>(t.col) * 64 + (warp % 2) * 32 + 8 * n + 2 * tq + c;
            mid[i * ldo + o] = __bfloat16_as_ushort(__float2bfloat16_rn(v));
          }
      } else {
        for (int n = 0; n < 8; ++n)
          for (int c = 0; c < 2; ++c) {
            const float v = acc[m][n][2 * h + c] * s * tail[2];
            const int64_t o = static_cast<int64_t>(t.col) * 128 + (warp % 2) * 64 + 8 * n + 2 * tq + c;
            out[i * ldo + o] = v;
            if (out_second && out_second != out) out_second[i * ldo + o] = v;
          }
      }
    }
}

// ---- plain kernels ----

struct BatchGemmArgs {
  int64_t weights[tma::kMaxExperts];
  int64_t matrix_offset;
  int32_t k;
  int32_t half_n;
  int32_t experts;
  const uint8_t* a;
  const uint8_t* a_scales;
  const float* a_row_scales;
  const int* row_offsets;
  const int* padded_offsets;
  const int* blk_off;
  const int* token_rows;
  uint16_t* mid;
  float* out;
  int64_t ldo;
  int64_t tail_offset;
};

constexpr int kPlainK = 128;                       // values per stage
constexpr int kPlainRow = kPlainK / 64 * 36;       // staged bytes per weight or token row
constexpr int kPlainActs = 2 * 4608;               // two token tiles (down)

// Grid (columns, blocks): one 128-row block of routed rows by 64 gated outputs (gate/up) or 128
// outputs (down); the whole block stages each 128-value step, then its eight warps multiply.
template <bool Gate, bool Gate2>
__global__ void __launch_bounds__(256) batch_gemm_kernel(const BatchGemmArgs p) {
  static_assert(Gate == Gate2, "both flags name the gate/up product");
  __shared__ float row_scale[kRowsPerTile];
  __shared__ int source_row[kRowsPerTile];
  uint8_t* w_s = kernels::dynamic_smem<uint8_t>();
  uint8_t* a_s = w_s + kRowsPerTile * kPlainRow;
  TilePlace t;
  if (!place_tile(p.blk_off, p.row_offsets, p.experts, static_cast<int>(blockIdx.y), static_cast<int>(blockIdx.x), t))
    return;
  const int e = t.expert;
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  const uint8_t* blob = reinterpret_cast<const uint8_t*>(p.weights[e]);
  const uint8_t* matrix = blob + p.matrix_offset;
  const int64_t row_bytes = static_cast<int64_t>(p.k) / 64 * 36;
  if (tid < kRowsPerTile) {
    const int64_t i = t.row0 + tid;
    int src = -1;
    float scale = 0.0f;
    if (i < t.row_end) {
      src = Gate ? p.token_rows[i] : static_cast<int>(p.padded_offsets[e] + (i - p.row_offsets[e]));
      scale = p.a_row_scales[src];
    }
    source_row[tid] = src;
    row_scale[tid] = scale;
  }
  __syncthreads();
  const int64_t band0 = Gate ? 0 : (p.padded_offsets[e] + (t.row0 - p.row_offsets[e])) / 64;
  const bool second_band = t.row0 + 64 < t.row_end;
  int col0[8];
  warp_columns<Gate>(warp, col0);
  float acc[2][8][4] = {};
  for (int k0 = 0; k0 < p.k; k0 += kPlainK) {
    for (int x = tid; x < kRowsPerTile * (kPlainRow / 4); x += 256) {  // weights, 4 bytes at a time
      const int l = x / (kPlainRow / 4), c = x % (kPlainRow / 4);
      const int64_t wr = Gate ? (l < 64 ? t.col * 64 + l : p.half_n + t.col * 64 + (l - 64))
                              : static_cast<int64_t>(t.col) * 128 + l;
      const uint8_t* src = matrix + wr * row_bytes + k0 / 64 * 36 + 4 * c;
      for (int j = 0; j < 4; ++j) w_s[l * kPlainRow + 4 * c + j] = src[j];
    }
    if constexpr (Gate) {
      for (int x = tid; x < kRowsPerTile * kPlainRow; x += 256) {  // token rows by token
        const int r = x / kPlainRow, c = x % kPlainRow;
        const int src = source_row[r];
        uint8_t v = 0;
        if (src >= 0)
          v = c < kPlainK / 2 ? p.a[static_cast<int64_t>(src) * (p.k / 2) + k0 / 2 + c]
                              : p.a_scales[static_cast<int64_t>(src) * (p.k / 16) + k0 / 16 + (c - kPlainK / 2)];
        a_s[x] = v;
      }
    } else {
      const int64_t tiles = (p.k + 127) / 128;
      for (int x = tid; x < kPlainActs; x += 256) {  // one token tile of each band
        const int band = x / 4608;
        a_s[x] = band == 0 || second_band ? p.a[((band0 + band) * tiles + k0 / 128) * 4608 + x % 4608] : 0;
      }
    }
    __syncthreads();
    if constexpr (Gate) stage_product<RowActs, kPlainK>(w_s, a_s, warp, lane, col0, acc);
    else stage_product<TileActs, kPlainK>(w_s, a_s, warp, lane, col0, acc);
    __syncthreads();
  }
  float tail[3];
  tail_scales(blob, p.tail_offset, tail);
  // Gate/up: the plain down product reads no tail, so its scale is folded in here.
  store_tile<Gate>(acc, t, warp, lane, row_scale, tail, Gate ? tail[2] : 1.0f, p.mid, p.out, nullptr, p.ldo);
}

// ---- intermediate quantizer ----

// Rows off[0] .. off[experts] - 1 of `mid` (W bf16 values each) into token tiles at the padded
// offsets; eight rows per block, the grid walking on when the rows outnumber it.
template <int W>
__global__ void quantize_bf16_kernel(const uint16_t* mid, const int* row_offsets, const int* padded, int experts,
                                     uint8_t* destination, float* row_scales) {
  const int64_t first = row_offsets[0], last = row_offsets[experts];
  for (int64_t i = first + static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5); i < last;
       i += static_cast<int64_t>(gridDim.x) * 8) {
    int lo = 0, hi = experts;
    while (hi - lo > 1) {
      const int m = (lo + hi) / 2;
      if (row_offsets[m] <= i) lo = m; else hi = m;
    }
    const int64_t r = padded[lo] + (i - row_offsets[lo]);
    quantize_row<(W + 511) / 512, false, false>(reinterpret_cast<const __nv_bfloat16*>(mid) + i * W, r, W, 0,
                                                 destination, row_scales);
  }
}

// ---- persistent TMA kernels ----

constexpr int kTmaK = 256;                          // values per stage: one 144-byte box
constexpr int kBox = kTmaK / 64 * 36;               // 144
constexpr int kStageBytes = 2 * kRowsPerTile * kBox;  // weights, then activations: 36864
constexpr int kStages = 2;

// Warps 0-7 multiply; warp 8 loads the weights through the expert's map (two 64-row boxes, gate
// and up, or one 128-row box) and, for down, the intermediate's two token-tile bands; for
// gate/up warps 9-12 copy one token row each per lane. Blocks take tiles
// blockIdx.x, + gridDim.x, ...; tile = block row x column tiles + column.
}  // namespace

namespace tma {

template <bool Gate>
__global__ void __launch_bounds__(Gate ? kTmaGateThreads : kTmaDownThreads)
    kernel(const __grid_constant__ tma::Maps maps, const __grid_constant__ tma::Args p) {
  uint8_t* smem = smem_at_128();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + kStages * kStageBytes);
  uint64_t* empty = full + kStages;
  __shared__ float row_scale[kRowsPerTile];
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  init_ring(full, empty, kStages, kComputeWarps);
  const int col_tiles = p.tile_dim / (Gate ? 64 : 128);
  const int64_t blocks_rows = p.blk_off[p.experts];
  const int64_t tiles = blocks_rows * col_tiles;
  const int steps = p.k / kTmaK;
  int64_t step = 0;  // stages consumed so far, continuous across tiles
  for (int64_t tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    TilePlace t;
    if (!place_tile(p.blk_off, p.row_offsets, p.experts, static_cast<int>(tile / col_tiles),
                    static_cast<int>(tile % col_tiles), t))
      continue;
    const int e = t.expert;
    const int valid = static_cast<int>(t.row_end - t.row0 < kRowsPerTile ? t.row_end - t.row0 : kRowsPerTile);
    if (warp >= kComputeWarps) {  // producers
      const int64_t band0 = Gate ? 0 : p.plan_extra[e] + (t.row0 - p.row_offsets[e]) / 64;
      const int bands = valid > 64 ? 2 : 1;
      const int row_lane = tid - (kComputeWarps + 1) * 32;  // gate/up: 0..127 on warps 9-12
      const int64_t src = Gate && row_lane >= 0 && row_lane < valid ? p.token_rows[t.row0 + row_lane] : -1;
      for (int k = 0; k < steps; ++k, ++step) {
        const int s = static_cast<int>(step % kStages);
        if (step >= kStages) kernels::mbarrier_wait_parity(&empty[s], static_cast<unsigned>((step / kStages - 1) & 1));
        uint8_t* w_s = smem + s * kStageBytes;
        uint8_t* a_s = w_s + kRowsPerTile * kBox;
        if (warp == kComputeWarps && lane == 0) {
          const unsigned acts = Gate ? valid * kBox : bands * 2 * 4608;
          kernels::mbarrier_arrive_expect_tx(&full[s], kRowsPerTile * kBox + acts);
          const CUtensorMap* map = &maps.map[e];
          if constexpr (Gate) {
            kernels::tma_load_2d(w_s, map, k * kBox, t.col * 64, &full[s]);
            kernels::tma_load_2d(w_s + 64 * kBox, map, k * kBox, p.width + t.col * 64, &full[s]);
          } else {
            kernels::tma_load_2d(w_s, map, k * kBox, t.col * 128, &full[s]);
            const int64_t per_band = p.k / 128;
            for (int b = 0; b < bands; ++b)
              kernels::bulk_copy_g2s(a_s + b * 2 * 4608, p.a + ((band0 + b) * per_band + 2 * k) * 4608, 2 * 4608,
                                     &full[s]);
          }
        }
        if (Gate && src >= 0) {
          kernels::bulk_copy_g2s(a_s + row_lane * kBox, p.a + src * (p.k / 2) + k * (kTmaK / 2), kTmaK / 2,
                                 &full[s]);
          kernels::bulk_copy_g2s(a_s + row_lane * kBox + kTmaK / 2, p.a_scales + src * (p.k / 16) + k * (kTmaK / 16),
                                 kTmaK / 16, &full[s]);
        }
      }
      continue;
    }
    // Consumers.
    if (tid < kRowsPerTile) {
      float scale = 0.0f;
      if (tid < valid) {
        const int64_t i = t.row0 + tid;
        scale = Gate ? p.a_row_scales[p.token_rows[i]] : p.a_row_scales[p.padded_offsets[e] + (i - p.row_offsets[e])];
      }
      row_scale[tid] = scale;
    }
    int col0[8];
    warp_columns<Gate>(warp, col0);
    float acc[2][8][4] = {};
    for (int k = 0; k < steps; ++k, ++step) {
      const int s = static_cast<int>(step % kStages);
      kernels::mbarrier_wait_parity(&full[s], static_cast<unsigned>((step / kStages) & 1));
      const uint8_t* w_s = smem + s * kStageBytes;
      const uint8_t* a_s = w_s + kRowsPerTile * kBox;
      if constexpr (Gate) stage_product<RowActs, kTmaK>(w_s, a_s, warp, lane, col0, acc);
      else stage_product<TileActs, kTmaK>(w_s, a_s, warp, lane, col0, acc);
      __syncwarp();
      if (lane == 0) kernels::mbarrier_arrive(&empty[s]);
    }
    // Row scales are written by warps 0-3 before their first stage; every compute warp has
    // passed a full barrier since, but warps 4-7 may not have seen warps 0-3's writes yet.
    kernels::named_barrier_sync(1, kComputeWarps * 32);
    float tail[3];
    tail_scales(reinterpret_cast<const uint8_t*>(p.weights[e]), p.tail_offset, tail);
    store_tile<Gate>(acc, t, warp, lane, row_scale, tail, 1.0f, p.mid, p.out, p.out_second, p.ldo);
    kernels::named_barrier_sync(1, kComputeWarps * 32);  // row_scale is rewritten by the next tile
  }
}

}  // namespace tma

namespace {

// ---- host side ----

struct PlainSetup {
  void (*kernel)(const BatchGemmArgs);
};
PlainSetup plain_gate{batch_gemm_kernel<true, true>};
PlainSetup plain_down{batch_gemm_kernel<false, false>};

struct TmaSetup {
  void (*kernel)(const tma::Maps, const tma::Args);
  int smem;
  int threads;
  // 0: not set up on that device. Threads launching at once on one card read and write it, and
  // each that finds 0 sets the card up the same way, so relaxed loads and stores suffice.
  std::atomic<int> sm_count[64];
};
TmaSetup tma_gate{tma::kernel<true>, kTmaGateSmem, kTmaGateThreads, {}};
TmaSetup tma_down{tma::kernel<false>, kTmaDownSmem, kTmaDownThreads, {}};

thread_local tma::Maps t_gate_maps;
thread_local tma::Maps t_down_maps;

// The TMA kernels' per-card set-up (a raise and the SM count) follows the device caches' reset: a
// reconfigured card is set up afresh. (The plain kernels' raises are made once per card by
// raise_smem.)
void forget_tma_cards() {
  for (TmaSetup* t : {&tma_gate, &tma_down})
    for (std::atomic<int>& n : t->sm_count) n.store(0, std::memory_order_relaxed);
}

void launch_plain(PlainSetup& setup, dim3 grid, const BatchGemmArgs& args, cudaStream_t stream) {
  raise_smem(reinterpret_cast<const void*>(setup.kernel), kPlainSmem, "prefill fp4");
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(256);
  shape.smem = kPlainSmem;
  shape.stream = stream;
  check_launch(kernels::launch(shape, setup.kernel, args), "batch_gemm");
}

void quantize_mid(const BatchDesc& d, cudaStream_t stream) {
  kernels::LaunchShape shape;
  const int64_t blocks = (d.rows + 7) / 8;
  shape.grid = dim3(static_cast<unsigned>(blocks < 1024 ? blocks : 1024));
  shape.block = dim3(256);
  shape.stream = stream;
  auto* kernel = d.width == 512 ? quantize_bf16_kernel<512> : quantize_bf16_kernel<640>;
  check_launch(kernels::launch(shape, kernel, static_cast<const uint16_t*>(d.mid), d.row_offsets, d.padded_offsets,
                               d.experts, d.mid_q, d.mid_scales),
               "quantize_bf16");
}

}  // namespace

kernels::TensorMapEncodeFn tensor_map_encoder() {
  static std::once_flag once;
  static kernels::TensorMapEncodeFn fn = nullptr;
  std::call_once(once, [] { fn = kernels::lookup_tensor_map_encode(); });
  return fn;
}

void tma_gemm(TmaKernel which, const tma::Args& args, int matrix_rows, int64_t base, int64_t routed_rows,
              cudaStream_t stream) {
  const bool gate = which == TmaKernel::gate_up;
  const kernels::TensorMapEncodeFn encode = tensor_map_encoder();
  if (encode == nullptr) fatal("prefill fp4: cuTensorMapEncodeTiled is unavailable");
  tma::Maps& maps = gate ? t_gate_maps : t_down_maps;
  const cuuint64_t row_bytes = static_cast<cuuint64_t>(args.k) / 64 * 36;
  for (int e = 0; e < args.experts; ++e) {
    const int64_t address = args.weights[e] + base;
    if (address % 16 != 0) fatal("prefill fp4: an expert matrix is not 16-byte aligned");
    const cuuint64_t dims[2] = {row_bytes, static_cast<cuuint64_t>(matrix_rows)};
    const cuuint64_t strides[1] = {row_bytes};
    const cuuint32_t box[2] = {static_cast<cuuint32_t>(kBox), static_cast<cuuint32_t>(gate ? 64 : 128)};
    const cuuint32_t element_strides[2] = {1, 1};
    const CUresult r = encode(&maps.map[e], CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, reinterpret_cast<void*>(address), dims,
                              strides, box, element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
                              CU_TENSOR_MAP_SWIZZLE_NONE,
                              gate ? CU_TENSOR_MAP_L2_PROMOTION_L2_128B : CU_TENSOR_MAP_L2_PROMOTION_NONE,
                              CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
    if (r != CUDA_SUCCESS) fatal("prefill fp4: expert tensor map failed");
  }
  TmaSetup& setup = gate ? tma_gate : tma_down;
  static const bool registered = platform::register_device_cache(&forget_tma_cards);
  (void)registered;
  int device = 0;
  cudaError_t error = cudaGetDevice(&device);
  if (error != cudaSuccess) fatal("prefill fp4: device: %s", cudaGetErrorString(error));
  if (device < 0 || device > 63) fatal("prefill fp4: device range: %s", cudaGetErrorString(cudaErrorInvalidDevice));
  int sm_count = setup.sm_count[device].load(std::memory_order_relaxed);
  if (sm_count == 0) {
    error = core::raise_smem_once(reinterpret_cast<const void*>(setup.kernel), setup.smem);
    if (error != cudaSuccess) fatal("prefill fp4: smem: %s", cudaGetErrorString(error));
    int sms = 0;
    error = cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
    if (error != cudaSuccess) fatal("prefill fp4: sm count: %s", cudaGetErrorString(error));
    setup.sm_count[device].store(sms, std::memory_order_relaxed);
    sm_count = sms;
  }
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(tma_blocks(sm_count, args.experts, routed_rows, args.tile_dim,
                                                     which)));
  shape.block = dim3(static_cast<unsigned>(setup.threads));
  shape.smem = static_cast<size_t>(setup.smem);
  shape.stream = stream;
  check_launch(kernels::launch(shape, setup.kernel, maps, args), "tma expert gemm");
}

void batch_gemm(const BatchDesc& d, cudaStream_t stream) {
  if (d.experts < 1 || d.rows <= 0) return;
  if (d.experts > tma::kMaxExperts) fatal("prefill fp4: batch of %d experts exceeds %d", d.experts, tma::kMaxExperts);
  if (d.hidden < 1 || d.width < 1) fatal("prefill fp4: the batch names no expert widths");
  // The intermediate's quantizer exists for these two widths only.
  if (d.width != 512 && d.width != 640) fatal("prefill fp4: %lld columns", static_cast<long long>(d.width));
  if (d.hidden % 128 != 0) fatal("prefill fp4: %lld weight rows (whole 128-row tiles)", static_cast<long long>(d.hidden));
  const int64_t H = d.hidden, I = d.width;
  const uint8_t* a = static_cast<const uint8_t*>(d.a);
  const uint8_t* a_scales = a + H / 2 * d.a_rows;
  if (whole_tiles(d.hidden, d.width)) {
    tma::Args p{};
    for (int e = 0; e < d.experts; ++e) p.weights[e] = d.weights[e];
    p.experts = d.experts;
    p.tile_dim = static_cast<int32_t>(I);
    p.width = static_cast<int32_t>(I);
    p.k = static_cast<int32_t>(H);
    p.a = a;
    p.a_scales = a_scales;
    p.a_row_scales = d.a_row_scales;
    p.row_offsets = d.row_offsets;
    p.padded_offsets = d.padded_offsets;
    p.blk_off = d.blk_off;
    p.plan_extra = d.plan_extra;
    p.token_rows = d.token_rows;
    p.mid = d.mid;
    p.ldo = I;
    p.tail_offset = d.tail_offset;
    tma_gemm(TmaKernel::gate_up, p, static_cast<int>(2 * I), 0, d.rows, stream);
    quantize_mid(d, stream);
    p.tile_dim = static_cast<int32_t>(H);
    p.width = 0;
    p.k = static_cast<int32_t>(I);
    p.a = d.mid_q;
    p.a_scales = nullptr;
    p.a_row_scales = d.mid_scales;
    p.mid = nullptr;
    p.out = d.out;
    p.ldo = H;
    p.out_second = d.out_second;
    tma_gemm(TmaKernel::down, p, static_cast<int>(H), d.down_offset, d.rows, stream);
    return;
  }
  BatchGemmArgs p{};
  for (int e = 0; e < d.experts; ++e) p.weights[e] = d.weights[e];
  p.k = static_cast<int32_t>(H);
  p.half_n = static_cast<int32_t>(I);
  p.experts = d.experts;
  p.a = a;
  p.a_scales = a_scales;
  p.a_row_scales = d.a_row_scales;
  p.row_offsets = d.row_offsets;
  p.padded_offsets = d.padded_offsets;
  p.blk_off = d.blk_off;
  p.token_rows = d.token_rows;
  p.mid = d.mid;
  p.ldo = I;
  p.tail_offset = d.tail_offset;
  const unsigned block_rows = static_cast<unsigned>((d.rows + 127) / 128 + d.experts);
  launch_plain(plain_gate, dim3(static_cast<unsigned>(2 * I / 128), block_rows), p, stream);
  quantize_mid(d, stream);
  p.matrix_offset = d.down_offset;
  p.k = static_cast<int32_t>(I);
  p.half_n = static_cast<int32_t>(H / 2);
  p.a = d.mid_q;
  p.a_scales = nullptr;
  p.a_row_scales = d.mid_scales;
  p.token_rows = nullptr;
  p.mid = nullptr;
  p.out = d.out;
  p.ldo = H;
  p.tail_offset = 0;
  launch_plain(plain_down, dim3(static_cast<unsigned>(H / 128), block_rows), p, stream);
}

}  // namespace trevik::prefill::fp4
