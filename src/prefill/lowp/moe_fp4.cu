// NVFP4 prompt experts: planning kernels, and the checks and choice of build (fp4_builds/) of the
// products and the 4-bit activation quantizers.
#include "prefill/lowp/moe_fp4.h"

#include <trevik/kernels/launch.h>

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/fp4_builds/fp4_builds.h"

namespace trevik::prefill::fp4 {

namespace {

using namespace lowp;


void check_launch(cudaError_t launched, const char* step) { lowp::check_launch(launched, "prefill fp4", step); }

constexpr int kMaxExperts = 1024;

// ---- planning ----

__global__ void plan_blocks_kernel(const int* row_offsets, int experts, int* padded, int* blk_off, int* third,
                                   int tile_shift) {
  __shared__ int pad_sum[kMaxExperts + 1];
  __shared__ int blk_sum[kMaxExperts + 1];
  __shared__ int counts[kMaxExperts + 1];
  const int e = static_cast<int>(threadIdx.x);
  if (e < experts) counts[e] = row_offsets[e + 1] - row_offsets[e];
  __syncthreads();
  if (e == 0) {
    int p = 0, b = 0;
    for (int i = 0; i < experts; ++i) {
      pad_sum[i] = p;
      blk_sum[i] = b;
      p += (counts[i] + 63) / 64 * 64;
      b += (counts[i] + 127) / 128;
    }
    pad_sum[experts] = p;
    blk_sum[experts] = b;
  }
  __syncthreads();
  for (int i = e; i <= experts; i += static_cast<int>(blockDim.x)) {
    padded[i] = pad_sum[i];
    blk_off[i] = blk_sum[i];
    // 8-row groups of 2^tile_shift: the expert's first 64-row tile.
    if (third) third[i] = pad_sum[i] >> (3 + tile_shift);
  }
}

__global__ void rebase_kernel(const int* row_offsets, int experts, int* rebased) {
  for (int i = static_cast<int>(threadIdx.x); i <= experts; i += static_cast<int>(blockDim.x))
    rebased[i] = row_offsets[i] - row_offsets[0];
}

__global__ void plan_kernel(const int* rebased, int experts, int* padded) {
  if (threadIdx.x != 0) return;
  int p = 0;
  for (int i = 0; i < experts; ++i) {
    padded[i] = p;
    p += (rebased[i + 1] - rebased[i] + 63) / 64 * 64;
  }
  padded[experts] = p;
}

using FloatKernel = cudaError_t (*)(const kernels::LaunchShape&, const float*, const int*, const int*, const int*,
                                    int, uint8_t*, float*, int, int64_t, int64_t);
using HalfKernel = cudaError_t (*)(const kernels::LaunchShape&, const unsigned short*, const int*, const int*,
                                   const int*, int, uint8_t*, float*, int, int64_t, int64_t);

struct Width {
  int64_t columns;
  bool two_terms;
  FloatKernel kernel;
};

template <size_t N>
FloatKernel find_width(const Width (&table)[N], int64_t columns, bool two_terms) {
  for (const Width& w : table)
    if (w.columns == columns && w.two_terms == two_terms) return w.kernel;
  return nullptr;
}

FloatKernel token_kernel(int64_t columns, bool two_terms) {
  static const Width table[] = {
      {512, false, quantize_build<1, true, false, float>},  {640, false, quantize_build<2, true, false, float>},
      {2048, false, quantize_build<4, true, false, float>}, {2560, false, quantize_build<5, true, false, float>},
      {2048, true, quantize_build<4, true, true, float>},   {2304, true, quantize_build<5, true, true, float>},
      {2816, true, quantize_build<6, true, true, float>},
      // Narrower rows on a wider build: a build's N only bounds the 512-value pieces it reads.
      {256, true, quantize_build<4, true, true, float>},
  };
  return find_width(table, columns, two_terms);
}

FloatKernel grouped_kernel(int64_t columns, bool two_terms) {
  static const Width table[] = {
      {512, false, quantize_build<1, false, false, float>},    {640, false, quantize_build<2, false, false, float>},
      {2048, false, quantize_build<4, false, false, float>},   {2560, false, quantize_build<5, false, false, float>},
      {5120, false, quantize_build<10, false, false, float>},  {17408, false, quantize_build<34, false, false, float>},
      {704, true, quantize_build<2, false, true, float>},      {1152, true, quantize_build<3, false, true, float>},
      {128, true, quantize_build<2, false, true, float>},
  };
  return find_width(table, columns, two_terms);
}

kernels::LaunchShape row_shape(int64_t rows, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((rows + 7) / 8));
  shape.block = dim3(256);
  shape.stream = stream;
  return shape;
}

}  // namespace

bool takes_token_columns(int64_t columns, bool two_terms) { return token_kernel(columns, two_terms) != nullptr; }
bool takes_grouped_columns(int64_t columns, bool two_terms) { return grouped_kernel(columns, two_terms) != nullptr; }

void plan_blocks(const int* row_offsets, int experts, int* padded, int* blk_off, cudaStream_t stream, int* third) {
  if (experts < 1 || experts > kMaxExperts) fatal("prefill fp4: %d experts to plan", experts);
  kernels::LaunchShape shape;
  shape.block = dim3(static_cast<unsigned>(plan_threads(experts)));
  shape.stream = stream;
  check_launch(kernels::launch(shape, plan_blocks_kernel, row_offsets, experts, padded, blk_off, third, 3),
               "plan blocks");
}

void quantize_tokens(const float* source, int64_t rows, int64_t columns, int64_t ld, uint8_t* destination,
                     float* row_scales, cudaStream_t stream, bool two_terms) {
  const FloatKernel kernel = token_kernel(columns, two_terms);
  if (!kernel) {
    if (two_terms) fatal("prefill fp4: %lld token columns (two terms)", static_cast<long long>(columns));
    fatal("prefill fp4: %lld columns", static_cast<long long>(columns));
  }
  if (rows <= 0) return;
  check_launch(kernel(row_shape(rows, stream), source, nullptr, nullptr, nullptr, 0, destination, row_scales,
                      static_cast<int>(columns), ld, rows),
               "quantize tokens");
}

void quantize_tokens_f16(const uint16_t* source, int64_t rows, int64_t columns, int64_t ld, uint8_t* destination,
                         float* row_scales, cudaStream_t stream) {
  HalfKernel kernel = nullptr;
  if (columns == 2048) kernel = quantize_build<4, true, false, unsigned short>;
  if (columns == 2560) kernel = quantize_build<5, true, false, unsigned short>;
  if (!kernel) fatal("prefill fp4: %lld FP16 token columns", static_cast<long long>(columns));
  if (rows <= 0) return;
  check_launch(kernel(row_shape(rows, stream), reinterpret_cast<const unsigned short*>(source), nullptr, nullptr,
                      nullptr, 0, destination, row_scales, static_cast<int>(columns), ld, rows),
               "quantize tokens f16");
}

void quantize(const float* source, const int* row_list, const int* row_offsets, const int* padded, int experts,
              uint8_t* destination, float* row_scales, int64_t columns, int64_t ld, int64_t rows, cudaStream_t stream,
              bool two_terms) {
  const FloatKernel kernel = grouped_kernel(columns, two_terms);
  if (!kernel) {
    if (two_terms) fatal("prefill fp4: %lld columns (two terms)", static_cast<long long>(columns));
    fatal("prefill fp4: %lld columns", static_cast<long long>(columns));
  }
  if (rows <= 0) return;
  check_launch(kernel(row_shape(rows, stream), source, row_list, row_offsets, padded, experts, destination,
                      row_scales, static_cast<int>(columns), ld, rows),
               "quantize");
}

void quantize_f16(const uint16_t* source, const int* row_offsets, const int* padded, int experts, uint8_t* destination,
                  float* row_scales, int64_t columns, int64_t ld, int64_t rows, cudaStream_t stream) {
  cudaError_t (*kernel)(const kernels::LaunchShape&, const uint16_t*, const int*, const int*, int, uint8_t*, float*,
                        int, int64_t, int64_t) = nullptr;
  if (columns == 512) kernel = quantize_f16_build<1>;
  if (columns == 1152) kernel = quantize_f16_build<3>;
  if (!kernel) fatal("prefill fp4: %lld fp16 columns", static_cast<long long>(columns));
  if (rows <= 0) return;
  check_launch(kernel(row_shape(rows, stream), source, row_offsets, padded, experts, destination, row_scales,
                      static_cast<int>(columns), ld, rows),
               "quantize_f16");
}

void plan_batch(const int* row_offsets, int experts, int* rebased, int* padded, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = stream;
  check_launch(kernels::launch(shape, rebase_kernel, row_offsets, experts, rebased), "rebase");
  check_launch(kernels::launch(shape, plan_kernel, static_cast<const int*>(rebased), experts, padded), "plan");
}


void gemm(const GemmDesc& d, cudaStream_t stream) {
  const bool layer = d.expert_base != nullptr || d.expert_table != nullptr;
  if (d.n % 128 != 0) fatal("prefill fp4: %lld weight rows (whole 128-row tiles)", static_cast<long long>(d.n));
  GemmArgs p{};
  p.matrix_offset = d.matrix_offset;
  p.k = static_cast<int32_t>(d.k);
  p.half_n = static_cast<int32_t>(d.n / 2);
  p.a = static_cast<const uint8_t*>(d.a);
  p.a_row_scales = d.a_row_scales;
  p.row_offsets = d.row_offsets;
  p.padded_offsets = d.padded_offsets;
  p.token_rows = d.token_rows;
  p.out = d.out;
  p.ldo = d.ldo;
  p.tail_offset = d.tail_offset;
  if (!layer) {
    if (d.experts < 1 || d.rows <= 0) return;
    if ((d.token_rows != nullptr) != d.gate || d.gelu || d.k % 128 != 0)
      fatal("prefill fp4: token rows go with the SwiGLU output only (whole k-tiles, no GELU)");
    if (d.experts > 16) fatal("prefill fp4: %d experts in one inline product (at most 16)", d.experts);
    for (int e = 0; e < d.experts; ++e) p.weights[e] = d.weights[e];
    if (d.token_rows) p.a_scales = p.a + d.k / 2 * d.a_rows;
    const dim3 grid(static_cast<unsigned>(d.n / 128), static_cast<unsigned>((d.rows + 127) / 128),
                    static_cast<unsigned>(d.experts));
    gemm_inline(d.gate, grid, p, stream);
    return;
  }
  if (d.experts < 1 || d.blocks <= 0) return;
  if ((d.token_rows != nullptr) != d.gate || d.blk_off == nullptr)
    fatal("prefill fp4: a layer's experts need blk_off and token rows with the gate");
  const bool wide = d.two_terms && d.n % 256 == 0;
  if (d.k % 64 != 0 || (!wide && (d.k / 64 * 36) % 8 != 0))
    fatal("prefill fp4: %lld weight columns (whole 64-value blocks; the 128-row tiles take 8-byte rows)",
         static_cast<long long>(d.k));
  if (d.token_rows) p.a_scales = p.a + (d.two_terms ? d.k : d.k / 2) * d.a_rows;
  p.out_f16 = d.out_f16;
  p.expert_base = static_cast<const uint8_t*>(d.expert_base);
  p.expert_stride = d.expert_stride;
  p.expert_table = d.expert_table;
  p.blk_off = d.blk_off;
  p.experts = d.experts;
  p.dst_rows = d.dst_rows;
  p.act_params[0] = d.act_params[0];
  p.act_params[1] = d.act_params[1];
  p.gelu = d.gelu ? 1 : 0;
  const unsigned blocks = static_cast<unsigned>(d.blocks);
  if (wide)
    gemm_wide(d.gate, dim3(static_cast<unsigned>(d.n / 256), blocks), p, stream);
  else
    gemm_layer(d.gate, d.two_terms, dim3(static_cast<unsigned>(d.n / 128), blocks), p, stream);
}

int count_batches(Group& group, int64_t budget, cudaStream_t stream) {
  int first = 0, batches = 0;
  const int experts = group.experts < 16 ? group.experts : 16;
  if (group.experts > 16) fatal("prefill fp4: a group of %d experts (at most 16)", group.experts);
  while (first < experts) {
    int count = 1;
    int64_t sum = group.host_offsets[first + 1] - group.host_offsets[first];
    while (first + count < experts) {
      const int64_t next = group.host_offsets[first + count + 1] - group.host_offsets[first + count];
      if (sum + next > budget) break;
      sum += next;
      ++count;
    }
    run_batch(group, first, count, stream);
    first += count;
    ++batches;
  }
  return batches;
}

void run_batch(Group& g, int first, int count, cudaStream_t stream) {
  if (g.hidden < 1 || g.width < 1) fatal("prefill fp4: the group names no expert widths");
  const int64_t base = g.host_offsets[first];
  const int64_t total = g.host_offsets[first + count] - base;
  int64_t largest = 0;
  for (int e = first; e < first + count; ++e) {
    const int64_t c = g.host_offsets[e + 1] - g.host_offsets[e];
    if (c > largest) largest = c;
  }
  const int64_t H = g.hidden, I = g.width;
  GemmDesc up;
  for (int e = 0; e < count; ++e) up.weights[e] = g.weights[first + e];
  up.n = 2 * I;
  up.k = H;
  up.experts = count;
  up.a = g.a;
  up.a_row_scales = g.a_row_scales;
  up.a_rows = g.a_rows;
  up.token_rows = g.token_rows;
  up.tail_offset = g.tail_offset;
  up.row_offsets = g.row_offsets + first;
  up.out = g.mid - base * I;
  up.ldo = I;
  up.rows = largest;
  up.gate = true;
  gemm(up, stream);
  plan_batch(g.row_offsets + first, count, g.rebased_offsets, g.padded_offsets, stream);
  quantize(g.mid, nullptr, g.rebased_offsets, g.padded_offsets, count, g.mid_q, g.mid_scales, I, I, total, stream,
           false);
  GemmDesc down;
  for (int e = 0; e < count; ++e) down.weights[e] = g.weights[first + e];
  down.matrix_offset = g.down_offset;
  down.n = H;
  down.k = I;
  down.experts = count;
  down.a = g.mid_q;
  down.a_row_scales = g.mid_scales;
  down.row_offsets = g.rebased_offsets;
  down.padded_offsets = g.padded_offsets;
  down.out = g.out + base * H;
  down.ldo = H;
  down.rows = largest;
  gemm(down, stream);
}

cudaError_t preload() {
  cudaFuncAttributes attributes{};
  (void)cudaFuncGetAttributes(&attributes, rebase_kernel);
  return cudaGetLastError();
}

}  // namespace trevik::prefill::fp4
