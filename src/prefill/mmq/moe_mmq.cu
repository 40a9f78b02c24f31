// The MMQ product interface (type checks, preparation, contexts, buffer sizes, the product
// itself) and the glue of an expert FFN around it: weight gathers, pointer tables, activation
// gathers, the index fill and SwiGLU.
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>

#include <cstdlib>
#include <numeric>

#include "kernels/cpu/block_format.h"
#include "kernels/quantize/quantize.h"
#include "platform/log.h"
#include "prefill/mmq/mmq.h"
#include "prefill/mmq/mmq_instances.h"

namespace trevik::prefill::mmq {

namespace {

[[noreturn]] void fail(const char* what, const char* error) {
  platform::log_error("trevik", "prefill mmq: %s: %s", what, error);
  std::exit(1);
}

[[noreturn]] void not_covered(int32_t type) {
  platform::log_error("trevik", "prefill mmq: type %d is not covered", type);
  std::exit(1);
}

uint8_t g_reported[64] = {};

}  // namespace

void check_launch(const char* what) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail(what, cudaGetErrorString(e));
}

void log_j_best_failure(int j) {
  platform::log_error("trevik", "J_best=%d", j);
}

FastDiv make_fastdiv(uint64_t d_64) {
  MMQ_ASSERT(d_64 != 0);
  if (d_64 > 4294967295ull) assert_failed("d_64 <= std::numeric_limits<uint32_t>::max()");
  const uint32_t d = static_cast<uint32_t>(d_64);
  uint32_t L = 0;
  while (L < 32 && (uint64_t{1} << L) < d) ++L;
  const uint64_t mp = (((uint64_t{1} << L) - d) << 32) / d + 1;
  return FastDiv{static_cast<uint32_t>(mp), L, d};
}

bool covers(int32_t type) {
  return x_tile_kind_of(type) >= 0;
}

bool has_tile(int32_t type, int64_t rows) {
  if (!covers(type)) return false;
  const bool fallback = rows % kTileRows != 0;
  const DeviceTable& table = device_table();
  for (int dev = 0; dev < table.count; ++dev) {
    const uint64_t s = static_cast<uint64_t>(table.devices[dev].smem_optin);
    bool fits = false;
    for (int J = 8; J <= 128 && !fits; J += 8) {
      const MmqTileConfig c = tile_config(type, J, fallback);
      fits = c.type != kNoEntryType && nbytes_shared(c) <= s;
    }
    if (!fits) {
      if (!g_reported[type]) {
        g_reported[type] = 1;
        platform::log_warning(
            "trevik",
            "prompt kernels: llama.cpp's MMQ has no tile for %s (%lld rows) on GPU %d (%zu bytes "
            "of shared memory per block): that product takes the non-MMQ path ",
            kernels::cpu::block_type_name(type), static_cast<long long>(rows), dev, static_cast<size_t>(s));
      }
      return false;
    }
  }
  return true;
}

void prepare_type(int32_t type, int64_t rows) {
  switch (type) {
#define TREVIK_MMQ_PREPARE(TYPE)   \
  case TYPE:                       \
    mul_mat_q_prepare<TYPE>(rows); \
    break;
    TREVIK_MMQ_TYPES(TREVIK_MMQ_PREPARE)
#undef TREVIK_MMQ_PREPARE
    default:
      not_covered(type);
  }
}

void ContextDeleter::operator()(MmqContext* c) const {
  free_context(c);
}

ContextHolder make_context() {
  auto* c = new MmqContext;
  c->device = ggml_cuda_get_device();
  return ContextHolder(c);
}

void free_context(MmqContext* context) {
  delete context;
}

void mul_mat_q(const ContextHolder& holder, const MmqProduct& p, cudaStream_t stream) {
  if (p.experts <= 0 || p.max_columns <= 0) return;
  const int64_t v = static_cast<int64_t>(kernels::cpu::block_size(p.type));
  const uint64_t bytes = kernels::cpu::block_bytes(p.type);
  if (!covers(p.type) || v == 0) not_covered(p.type);
  MmqArgs a;
  a.x = p.x;
  a.weight_type = p.type;
  a.y = p.y;
  a.ids_dst = p.ids_dst;
  a.bounds = p.bounds;
  a.dst = p.dst;
  a.row_values = p.k;
  a.rows = p.rows;
  a.columns_dst = a.columns_y = p.columns;
  a.row_blocks = p.k / v;
  a.dst_stride = p.dst_stride;
  a.nchannels_x = a.nchannels_y = p.experts;
  a.channel_blocks_x = static_cast<int64_t>(static_cast<uint64_t>(p.expert_stride) / bytes);
  a.nsamples_x = a.nsamples_y = 1;
  a.columns_max = p.max_columns;
  a.columns_plan = p.plan_columns > 0 && p.plan_columns < p.max_columns ? p.plan_columns : p.max_columns;
  a.x_ptrs = p.x_ptrs;
  switch (p.type) {
#define TREVIK_MMQ_ENTRY(TYPE)                 \
  case TYPE:                                   \
    mul_mat_q_entry<TYPE>(*holder, a, stream); \
    break;
    TREVIK_MMQ_TYPES(TREVIK_MMQ_ENTRY)
#undef TREVIK_MMQ_ENTRY
    default:
      not_covered(p.type);
  }
  check_launch("mul_mat_q");
}

int64_t matrix_bytes(int32_t type, int64_t rows, int64_t k) {
  const int64_t v = static_cast<int64_t>(kernels::cpu::block_size(type));
  return v ? k / v * static_cast<int64_t>(kernels::cpu::block_bytes(type)) * rows : 0;
}

int64_t gate_up_bytes(int32_t gate_type, int32_t up_type, int64_t rows, int64_t k) {
  if (gate_type == up_type) return 2 * matrix_bytes(gate_type, rows, k);
  const int64_t sum = matrix_bytes(gate_type, rows, k) + matrix_bytes(up_type, rows, k);
  int64_t unit = std::lcm(static_cast<int64_t>(kernels::cpu::block_bytes(gate_type)),
                          static_cast<int64_t>(kernels::cpu::block_bytes(up_type)));
  if (unit == 0) return sum;
  while (unit % 16 != 0) unit *= 2;
  return (sum + unit - 1) / unit * unit;
}

int64_t row_pad_bytes(int32_t type, int64_t n) {
  const int64_t v = static_cast<int64_t>(kernels::cpu::block_size(type));
  if (v == 0) return 0;
  const int64_t p = 256 / v;
  if (p < 2) return 0;
  return static_cast<int64_t>(kernels::cpu::block_bytes(type)) * ((p - (n / v) % p) % p);
}

}  // namespace trevik::prefill::mmq

// ---------------------------------------------------------------------------------------------
// Gathers, pointer tables, the index fill and SwiGLU.

namespace {

using Piece = uint4;

struct PointArgs {
  const uint8_t* blobs[16];
};

struct GroupArgs {
  const uint8_t* blobs[16];
  int64_t up_offset;
  int64_t down_offset;
  int64_t gate_up_stride;
  int64_t down_stride;
  int64_t factor_offset;
  uint8_t* factor_dst;
};

template <class T>
__device__ void copy_pieces(int64_t i, const T* gate, int64_t n_g, const T* up, int64_t n_u, T* gate_up_dst,
                            const T* down, int64_t n_d, T* down_dst) {
  if (i < n_g)
    gate_up_dst[i] = gate[i];
  else if (i < n_g + n_u)
    gate_up_dst[i] = up[i - n_g];
  else if (i < n_g + n_u + n_d)
    down_dst[i - n_g - n_u] = down[i - n_g - n_u];
}

}  // namespace

__global__ void copy16_kernel(const Piece* gate, int64_t n_g, const Piece* up, int64_t n_u,
                              Piece* gate_up_dst, const Piece* down, int64_t n_d, Piece* down_dst,
                              const Piece* factor_src, Piece* factor_dst) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  copy_pieces(i, gate, n_g, up, n_u, gate_up_dst, down, n_d, down_dst);
  if (i == n_g + n_u + n_d && factor_src && factor_dst) *factor_dst = *factor_src;
}

__global__ void copy1_kernel(const uint8_t* gate, int64_t n_g, const uint8_t* up, int64_t n_u,
                             uint8_t* gate_up_dst, const uint8_t* down, int64_t n_d, uint8_t* down_dst,
                             const uint8_t* factor_src, uint8_t* factor_dst) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  copy_pieces(i, gate, n_g, up, n_u, gate_up_dst, down, n_d, down_dst);
  const int64_t f = i - (n_g + n_u + n_d);
  if (f >= 0 && f < 16 && factor_src && factor_dst) factor_dst[f] = factor_src[f];
}

__global__ void copy16_group_kernel(GroupArgs a, int32_t begin, int64_t n_g, int64_t n_u, int64_t n_d,
                                    Piece* gate_up_staging, Piece* down_staging) {
  const int e = begin + static_cast<int>(blockIdx.y);
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const Piece* blob = reinterpret_cast<const Piece*>(a.blobs[e]);
  copy_pieces(i, blob, n_g, blob + a.up_offset, n_u, gate_up_staging + e * a.gate_up_stride,
              blob + a.down_offset, n_d, down_staging + e * a.down_stride);
  if (i == n_g + n_u + n_d && a.factor_dst) reinterpret_cast<Piece*>(a.factor_dst)[e] = blob[a.factor_offset];
}

// A planar Q2_0 blob of an expert of width W and expert width F: the 2-bit codes of the 2F x W
// gate/up rows (16 bytes a block of 64 values), then those of the W x F down rows, then the
// float16 scales of the gate/up blocks, then those of the down blocks.
__global__ void q2_kernel(const uint8_t* blob, uint8_t* gate_up_dst, uint8_t* down_dst, int64_t gate_up_blocks,
                          int64_t down_blocks) {
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t codes_end = 16 * (gate_up_blocks + down_blocks);
  const uint8_t *codes, *scale;
  uint8_t* out;
  if (t < gate_up_blocks) {
    codes = blob + 16 * t;
    scale = blob + codes_end + 2 * t;
    out = gate_up_dst + 18 * t;
  } else if (t < gate_up_blocks + down_blocks) {
    const int64_t d = t - gate_up_blocks;
    codes = blob + 16 * gate_up_blocks + 16 * d;
    scale = blob + codes_end + 2 * gate_up_blocks + 2 * d;
    out = down_dst + 18 * d;
  } else {
    return;
  }
  uint16_t* o = reinterpret_cast<uint16_t*>(out);
  o[0] = *reinterpret_cast<const uint16_t*>(scale);
  for (int w = 0; w < 8; ++w) o[1 + w] = *reinterpret_cast<const uint16_t*>(codes + 2 * w);
}

__global__ void point_group_kernel(PointArgs a, int32_t begin, int32_t end, uint64_t up_offset,
                                   uint64_t down_offset, const void** table, uint64_t factor_offset,
                                   uint8_t* factor_dst) {
  const int e = begin + static_cast<int>(threadIdx.x);
  if (e >= end) return;
  const uint8_t* p = a.blobs[e];
  table[e] = p;
  table[16 + e] = p + up_offset;
  table[32 + e] = p + down_offset;
  if (factor_dst)
    for (int b = 0; b < 16; ++b) factor_dst[16 * e + b] = p[factor_offset + b];
}

__global__ void gather_q8_kernel(const Piece* src, int64_t src_columns, const int32_t* ids, Piece* dst,
                                 int64_t columns, int64_t pieces) {
  const int64_t c = blockIdx.x;
  const int64_t t = static_cast<int64_t>(blockIdx.y) * blockDim.x + threadIdx.x;
  if (t >= pieces) return;
  const int64_t s = t / 9, w = t % 9;
  dst[(s * columns + c) * 9 + w] = src[(s * src_columns + ids[c]) * 9 + w];
}

__global__ void iota_kernel(int32_t* out, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) out[i] = static_cast<int32_t>(i);
}

template <bool kCaps>
__global__ void swiglu_kernel(const float* in, float* out, int64_t rows, int64_t width, bool interleaved,
                              const float* factors, const int32_t* bounds, int32_t experts, float gate_cap,
                              float up_cap, const int32_t* expert_ids, uint64_t factor_stride) {
  using namespace trevik::kernels;
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= rows * width) return;
  const int64_t r = i / width, c = i % width;
  const float* row = in + r * 2 * width;
  float g = interleaved ? row[2 * c] : row[c];
  float u = interleaved ? row[2 * c + 1] : row[width + c];
  const float* f = nullptr;
  if (factors) {
    int e = 0;
    if (expert_ids) {
      e = expert_ids[r];
    } else {
      while (e < experts - 1 && bounds[e + 1] <= r) ++e;
    }
    f = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(factors) + e * factor_stride);
    g = ftz_mul(g, f[0]);
    u = ftz_mul(u, f[1]);
  }
  const float ex = fast_exp2(ftz_mul(-g, 1.4426950408889634f));
  float o;
  if (kCaps) {
    const float gc = gate_cap > 0.0f ? ftz_mul(gate_cap, fast_tanh(fast_div(g, gate_cap))) : g;
    const float uc = up_cap > 0.0f ? ftz_mul(up_cap, fast_tanh(fast_div(u, up_cap))) : u;
    const float sig = fast_rcp(ftz_add(1.0f, ex));
    o = ftz_mul(ftz_mul(gc, sig), uc);
  } else {
    o = ftz_mul(u, fast_div(g, ftz_add(1.0f, ex)));
  }
  if (f) o = ftz_mul(f[2], o);
  out[r * width + c] = o;
}

namespace trevik::prefill::mmq {

namespace {

bool aligned16(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 15u) == 0;
}
bool aligned16(int64_t n) {
  return n % 16 == 0;
}

kernels::LaunchShape shape_1d(int64_t blocks, int threads, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(blocks));
  s.block = dim3(static_cast<unsigned>(threads));
  s.stream = stream;
  return s;
}

}  // namespace

void gather_native(const uint8_t* gate, const uint8_t* up, int64_t gate_bytes, const uint8_t* down,
                   int64_t down_bytes, uint8_t* gate_up_dst, uint8_t* down_dst, cudaStream_t stream,
                   const uint8_t* factor_src, uint8_t* factor_dst, int64_t up_bytes) {
  if (up_bytes == 0) up_bytes = gate_bytes;
  if (!factor_dst) factor_src = nullptr;
  const bool wide = aligned16(gate) && aligned16(up) && aligned16(down) && aligned16(gate_up_dst) &&
                    aligned16(down_dst) && aligned16(factor_src) && aligned16(factor_dst) &&
                    aligned16(gate_bytes) && aligned16(up_bytes) && aligned16(down_bytes);
  if (wide) {
    const int64_t n_g = gate_bytes / 16, n_u = up_bytes / 16, n_d = down_bytes / 16;
    (void)kernels::launch(shape_1d((n_g + n_u + n_d) / 256 + 1, 256, stream), copy16_kernel,
                          reinterpret_cast<const Piece*>(gate), n_g, reinterpret_cast<const Piece*>(up), n_u,
                          reinterpret_cast<Piece*>(gate_up_dst), reinterpret_cast<const Piece*>(down), n_d,
                          reinterpret_cast<Piece*>(down_dst), reinterpret_cast<const Piece*>(factor_src),
                          reinterpret_cast<Piece*>(factor_dst));
  } else {
    (void)kernels::launch(shape_1d((gate_bytes + up_bytes + down_bytes + 16 + 255) / 256, 256, stream),
                          copy1_kernel, gate, gate_bytes, up, up_bytes, gate_up_dst, down, down_bytes,
                          down_dst, factor_src, factor_dst);
  }
  check_launch("gather_native");
}

bool gather_native_group(const ExpertGroup& group, int64_t up_offset, int64_t gate_bytes, int64_t down_offset,
                         int64_t down_bytes, uint8_t* gate_up_staging, int64_t gate_up_stride,
                         uint8_t* down_staging, int64_t down_stride, cudaStream_t stream,
                         int64_t factor_offset, uint8_t* factor_dst, int64_t up_bytes) {
  if (up_bytes == 0) up_bytes = gate_bytes;
  if (group.begin < 0 || group.end <= group.begin || group.end > 16) return false;
  if (!aligned16(up_bytes) || !aligned16(up_offset) || !aligned16(gate_bytes) || !aligned16(down_offset) ||
      !aligned16(down_bytes) || !aligned16(gate_up_staging) || !aligned16(down_staging) ||
      !aligned16(gate_up_stride) || !aligned16(down_stride) || !aligned16(factor_offset) ||
      !aligned16(factor_dst))
    return false;
  GroupArgs a = {};
  for (int e = group.begin; e < group.end; ++e) {
    if (!aligned16(group.blobs[e])) return false;
    a.blobs[e] = group.blobs[e];
  }
  a.up_offset = up_offset / 16;
  a.down_offset = down_offset / 16;
  a.gate_up_stride = gate_up_stride / 16;
  a.down_stride = down_stride / 16;
  a.factor_offset = factor_offset / 16;
  a.factor_dst = factor_dst;
  const int64_t n_g = gate_bytes / 16, n_u = up_bytes / 16, n_d = down_bytes / 16;
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n_g + n_u + n_d) / 256 + 1),
                static_cast<unsigned>(group.end - group.begin));
  s.block = dim3(256);
  s.stream = stream;
  (void)kernels::launch(s, copy16_group_kernel, a, group.begin, n_g, n_u, n_d,
                        reinterpret_cast<Piece*>(gate_up_staging), reinterpret_cast<Piece*>(down_staging));
  check_launch("gather_native_group");
  return true;
}

void gather_q2(const uint8_t* blob, uint8_t* gate_up_dst, uint8_t* down_dst, int64_t width, int64_t ffn,
               cudaStream_t stream) {
  const int64_t down_blocks = width * ffn / 64, gate_up_blocks = 2 * down_blocks;
  const int64_t blocks = (gate_up_blocks + down_blocks + 255) / 256;
  if (blocks <= 0) return;
  (void)kernels::launch(shape_1d(blocks, 256, stream), q2_kernel, blob, gate_up_dst,
                        down_dst, gate_up_blocks, down_blocks);
  check_launch("gather_q2");
}

void point_group(const ExpertGroup& group, uint64_t up_offset, uint64_t down_offset, const void** table,
                 cudaStream_t stream, uint64_t factor_offset, uint8_t* factor_dst) {
  if (group.end <= group.begin) return;
  if (group.begin < 0 || group.end > 16) {
    platform::log_error("trevik", "prefill mmq: point_group: slots %d to %d lie outside the 16 of a group",
                        group.begin, group.end);
    std::exit(1);
  }
  PointArgs a = {};
  for (int e = group.begin; e < group.end; ++e) a.blobs[e] = group.blobs[e];
  (void)kernels::launch(shape_1d(1, 16, stream), point_group_kernel, a, group.begin, group.end, up_offset,
                        down_offset, table, factor_offset, factor_dst);
  check_launch("point_group");
}

void gather_q8(const void* src, int64_t src_columns, const int32_t* ids, void* dst, int64_t columns,
               int64_t k, cudaStream_t stream) {
  if (columns <= 0) return;
  const int64_t n = (k + 511) / 512 * 36;
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(columns), static_cast<unsigned>((n + 127) / 128));
  s.block = dim3(128);
  s.stream = stream;
  (void)kernels::launch(s, gather_q8_kernel, static_cast<const Piece*>(src), src_columns, ids,
                        static_cast<Piece*>(dst), columns, n);
  check_launch("gather_q8");
}

void iota(int32_t* out, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  (void)kernels::launch(shape_1d((n + 255) / 256, 256, stream), iota_kernel, out, n);
  check_launch("iota");
}

void swiglu(const float* in, float* out, int64_t rows, int64_t width, bool interleaved, cudaStream_t stream,
            const float* factors, const int32_t* bounds, int32_t experts, const SwigluOptions& options) {
  if (rows <= 0) return;
  if (!options.expert_ids && !(bounds && experts > 0)) factors = nullptr;
  const uint64_t stride = options.factor_stride ? options.factor_stride : 16;
  const bool caps = options.gate_cap > 0.0f || options.up_cap > 0.0f;
  const auto s = shape_1d((rows * width + 255) / 256, 256, stream);
  if (caps)
    (void)kernels::launch(s, swiglu_kernel<true>, in, out, rows, width, interleaved, factors, bounds, experts,
                          options.gate_cap, options.up_cap, options.expert_ids, stride);
  else
    (void)kernels::launch(s, swiglu_kernel<false>, in, out, rows, width, interleaved, factors, bounds,
                          experts, 0.0f, 0.0f, options.expert_ids, stride);
  check_launch("swiglu");
}

void swiglu_clamped_quantize(const float* gate, const float* up, void* out, int32_t type, int64_t rows,
                             int64_t k, float limit, cudaStream_t stream, const ExpertScales* scales,
                             bool exact) {
  if (rows <= 0) return;
  const ExpertScales none;
  const ExpertScales& sc = scales ? *scales : none;
  const int64_t ne0 = (k + 511) / 512 * 512;
  if (exact)
    kernels::launch_swiglu_clamped_quantize_exact(gate, up, out, type, k, ne0, rows, limit, sc.factor_table,
                                                  sc.factor_base, sc.factor_stride, sc.factor_offset,
                                                  sc.bounds, sc.experts, stream);
  else
    kernels::launch_swiglu_clamped_quantize(gate, up, out, type, k, ne0, rows, limit, sc.factor_table,
                                            sc.factor_base, sc.factor_stride, sc.factor_offset, sc.bounds,
                                            sc.experts, stream);
  check_launch("swiglu_clamped_quantize");
}

}  // namespace trevik::prefill::mmq
