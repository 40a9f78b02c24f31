// One thread per 32-value chunk of a row: decode in fp32, round to fp16, store as four 16-byte
// pieces when the output allows it.
#include "kernels/dequant/dequant_bf16.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/iqmv/decode_value.h"
#include "kernels/iqmv/iq_dequant.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

template <int T, bool Aligned>
__global__ void __launch_bounds__(256) dequant_kernel(const uint8_t* src, int64_t row_bytes, int64_t row0,
                                                      int64_t nrows, int64_t chunks, H16* out) {
  const int64_t idx = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (idx >= nrows * chunks) return;
  const int64_t i = idx / chunks, g = idx % chunks;
  constexpr int V = decode_block_values(T), B = decode_block_bytes(T);
  constexpr int per_block = V / 32;
  const uint8_t* blk = src + (row0 + i) * row_bytes + (g / per_block) * B;
  const int first = static_cast<int>(g % per_block) * 32;
  // All 32 values first, then their fp16 roundings: the decode loop then writes nothing the
  // block's bytes could alias, so a block scale is read and widened once, not once per value.
  float f[32];
  for (int k = 0; k < 32; ++k) f[k] = decode_value<T>(blk, first + k);
  __align__(16) H16 v[32];
  for (int k = 0; k < 32; ++k) v[k] = __float2half_rn(f[k]);
  H16* o = out + idx * 32;
  if constexpr (Aligned) {
    for (int q = 0; q < 4; ++q) reinterpret_cast<uint4*>(o)[q] = reinterpret_cast<const uint4*>(v)[q];
  } else {
    for (int k = 0; k < 32; ++k) o[k] = v[k];
  }
}

template <int T>
void launch_dequant(const void* w, int64_t row0, int64_t nrows, int64_t ncols, H16* out,
                    cudaStream_t stream) {
  constexpr int V = decode_block_values(T), B = decode_block_bytes(T);
  const int64_t row_bytes = ncols / V * B, chunks = ncols / 32;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((nrows * chunks + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  const auto* src = static_cast<const uint8_t*>(w);
  if (reinterpret_cast<uintptr_t>(out) % 16 == 0)
    (void)launch(s, dequant_kernel<T, true>, src, row_bytes, row0, nrows, chunks, out);
  else
    (void)launch(s, dequant_kernel<T, false>, src, row_bytes, row0, nrows, chunks, out);
}

// Values per block of the types `dequant` takes (0 for any other).
int dequant_values(int32_t type) {
  switch (type) {
    case 2:
    case 6:
    case 7:
    case 8:
    case 11:
    case 12:
    case 13:
    case 14:
    case 20:
    case 23:
    case 42:
      return decode_block_values(type);
    default:
      return 0;
  }
}

// Types the IQ expander takes for `dequant_rows`.
bool expander_route(int32_t type) {
  switch (type) {
    case 10:
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
    case 22:
    case 29:
    case 39:
    case 46:
      return true;
    default:
      return false;
  }
}

}  // namespace

void dequant(int32_t type, const void* weights, int64_t row0, int64_t nrows, int64_t ncols, H16* out,
             cudaStream_t stream) {
  const int v = dequant_values(type);
  if (v == 0 || ncols <= 0 || ncols % v != 0 || nrows <= 0)
    experts_fatal("dequant: unsupported type %d or shape %lld x %lld", type, static_cast<long long>(nrows),
                  static_cast<long long>(ncols));
  switch (type) {
    case 2:
      launch_dequant<2>(weights, row0, nrows, ncols, out, stream);
      break;
    case 6:
      launch_dequant<6>(weights, row0, nrows, ncols, out, stream);
      break;
    case 7:
      launch_dequant<7>(weights, row0, nrows, ncols, out, stream);
      break;
    case 8:
      launch_dequant<8>(weights, row0, nrows, ncols, out, stream);
      break;
    case 11:
      launch_dequant<11>(weights, row0, nrows, ncols, out, stream);
      break;
    case 12:
      launch_dequant<12>(weights, row0, nrows, ncols, out, stream);
      break;
    case 13:
      launch_dequant<13>(weights, row0, nrows, ncols, out, stream);
      break;
    case 14:
      launch_dequant<14>(weights, row0, nrows, ncols, out, stream);
      break;
    case 20:
      launch_dequant<20>(weights, row0, nrows, ncols, out, stream);
      break;
    case 23:
      launch_dequant<23>(weights, row0, nrows, ncols, out, stream);
      break;
    default:
      launch_dequant<42>(weights, row0, nrows, ncols, out, stream);
      break;
  }
  exit_on_stage_error("dequant launch");
}

void dequant_rows(int32_t type, const void* weights, int64_t row0, int64_t nrows, int64_t ncols, H16* out,
                  cudaStream_t stream) {
  if (expander_route(type)) {
    // A row must be whole blocks, or the row addresses would not be the rows.
    if (ncols <= 0 || ncols % block_values(type) != 0)
      experts_fatal("dequant: unsupported type %d or shape %lld x %lld", type, static_cast<long long>(nrows),
                    static_cast<long long>(ncols));
    const auto* src = static_cast<const uint8_t*>(weights) + row0 * native_row_bytes(type, ncols);
    iq_dequant_f16(type, src, nrows * ncols, out, stream);
    return;
  }
  dequant(type, weights, row0, nrows, ncols, out, stream);
}

}  // namespace trevik::kernels
