// The dispatch of the native products by weight type, the type table, the argument checks and
// the cached device queries.
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/iqmv/iq_mmvq.h"
#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_kernels.h"
#include "platform/device_caches.h"

namespace trevik::kernels {
namespace {

constexpr int kDeviceSlots = 64;
int32_t g_sm_count[kDeviceSlots];
int32_t g_mma_sm_count[kDeviceSlots];

bool iq_route(int32_t type) {
  return type == 7 || type == 16 || type == 17 || type == 18 || type == 21 || type == 22 || type == 29;
}

// Values and bytes per block of the types of the table (0 for any other).
int32_t table_values(int32_t type) {
  switch (type) {
    case 2:
    case 6:
    case 7:
    case 8:
    case 20:
      return 32;
    case 42:
      return 64;
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
    case 18:
    case 21:
    case 22:
    case 23:
    case 29:
      return 256;
    default:
      return 0;
  }
}
int64_t table_bytes(int32_t type) {
  if (type == 2) return 18;
  if (iq_route(type) && type != 7) return native_row_bytes(type, 256);
  return block_bytes_of(type);
}

void check_columns(int32_t n_in, int32_t ncols, int32_t values_per_block, int32_t most, const char* head) {
  if (n_in <= 0 || values_per_block <= 0 || n_in % values_per_block != 0)
    throw std::invalid_argument("native MMVQ requires n_in > 0 and divisible by its block element count");
  if (ncols < 1 || ncols > most) {
    std::string m = head;
    if (most != 8) m += std::to_string(most);
    m += " (ncols " + std::to_string(ncols) + ", n_in " + std::to_string(n_in) + ")";
    throw std::invalid_argument(m);
  }
}

using Launcher = void (*)(const void*, const Q81Block*, float*, int32_t, int32_t, int32_t, cudaStream_t);

Launcher type_launcher(int32_t type) {
  switch (type) {
    case 2:
      return native_q4_0_mmvq;
    case 6:
      return native_q5_0_mmvq;
    case 8:
      return native_q8_0_mmvq;
    case 11:
      return native_q3_k_mmvq;
    case 12:
      return native_q4_k_mmvq;
    case 13:
      return native_q5_k_mmvq;
    case 14:
      return native_q6_k_mmvq;
    case 20:
      return native_iq4_nl_mmvq;
    case 23:
      return native_iq4_xs_mmvq;
    case 42:
      return native_q2_0_mmvq;
    default:
      return nullptr;
  }
}

// A device query cached per device ordinal: 0 unknown, -1 unavailable, else the answer.
void forget_device_answers() {
  for (int i = 0; i < kDeviceSlots; ++i) g_sm_count[i] = g_mma_sm_count[i] = 0;
}

template <class Ask>
int32_t cached_query(int32_t* cache, Ask ask) {
  static const bool registered = platform::register_device_cache(&forget_device_answers);
  (void)registered;
  int dev = -1;
  if (cudaGetDevice(&dev) != cudaSuccess || dev < 0 || dev >= kDeviceSlots) {
    (void)cudaGetLastError();
    return 0;
  }
  if (cache[dev] != 0) return cache[dev] > 0 ? cache[dev] : 0;
  const int32_t v = ask(dev);
  if (v <= 0) {
    (void)cudaGetLastError();
    cache[dev] = -1;
    return 0;
  }
  cache[dev] = v;
  return v;
}

}  // namespace

void check_mmvq_args(int32_t n_in, int32_t ncols, int32_t values_per_block) {
  check_columns(n_in, ncols, values_per_block, 8, "native MMVQ requires 1 <= ncols <= 8");
}
void check_q8_1_args(int32_t n_in, int32_t ncols, int32_t values_per_block) {
  check_columns(n_in, ncols, values_per_block, kMaxQ81Columns,
                "native q8_1 quantize requires 1 <= ncols <= ");
}
void check_planes_args(int32_t n_in, int32_t ncols, int32_t values_per_block) {
  check_columns(n_in, ncols, values_per_block, kMaxQ81Columns, "native planes MMVQ requires 1 <= ncols <= ");
}

void check_n_out(int32_t n_out) {
  if (n_out <= 0) throw std::invalid_argument("native MMVQ requires n_out > 0");
}
void check_pointer(const void* p) {
  if (p == nullptr || reinterpret_cast<uintptr_t>(p) % 4 != 0)
    throw std::invalid_argument("native MMVQ requires non-null 4-byte aligned device pointers");
}
void check_stream(cudaStream_t stream) {
  if (stream == nullptr) throw std::invalid_argument("native MMVQ requires an explicit non-null CUDA stream");
}
void check_launcher_args(const void* w, const void* x, const void* y, int32_t n_in, int32_t n_out,
                         int32_t ncols, int32_t values_per_block, cudaStream_t stream) {
  check_mmvq_args(n_in, ncols, values_per_block);
  check_n_out(n_out);
  check_pointer(w);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
}

void native_launch_check() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("native MMVQ launch: ") + cudaGetErrorString(e));
}

int32_t native_sm_count() {
  return cached_query(g_sm_count, [](int dev) {
    int n = 0;
    if (cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, dev) != cudaSuccess) return -1;
    return n;
  });
}

int32_t native_mma_sm_count() {
  return cached_query(g_mma_sm_count, [](int dev) {
    int major = 0, sms = 0;
    if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, dev) != cudaSuccess) return -1;
    if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev) != cudaSuccess) return -1;
    cudaFuncAttributes attr{};
    if (cudaFuncGetAttributes(&attr, q80_mma_kernel_handle()) != cudaSuccess) return -1;
    if (major < 8 || attr.ptxVersion < 80 || sms <= 0) return -1;
    return sms;
  });
}

int mmvf_block_threads(int64_t n) {
  int best = 32;
  int64_t trips = (n + 63) / 64;
  for (int t = 64; t <= 256; t += 32) {
    const int64_t k = (n + 2 * t - 1) / (2 * t);
    if (k < trips) {
      trips = k;
      best = t;
    }
  }
  return best;
}

bool native_mmvq_supports(int32_t type) {
  return type == kInt8RowType || table_values(type) != 0;
}

size_t native_weight_bytes(int32_t type, int32_t n_in, int32_t n_out) {
  if (type == kInt8RowType) {
    check_planes_args(n_in, 1, 32);
    check_n_out(n_out);
    return static_cast<size_t>(n_out) * (static_cast<size_t>(n_in) + 4);
  }
  const int32_t v = table_values(type);
  if (v == 0) throw std::invalid_argument("unsupported native MMVQ GGML type");
  check_mmvq_args(n_in, 1, v);
  check_n_out(n_out);
  const uint64_t row = static_cast<uint64_t>(n_in / v) * static_cast<uint64_t>(table_bytes(type));
  if (row > std::numeric_limits<size_t>::max() / static_cast<uint64_t>(n_out))
    throw std::length_error("native MMVQ weight byte count overflows size_t");
  return static_cast<size_t>(row * static_cast<uint64_t>(n_out));
}

void native_mmvq(int32_t type, const void* weights, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                 int32_t ncols, cudaStream_t stream) {
  if (type == kInt8RowType) {
    native_i8row_gemv(static_cast<const int8_t*>(weights), x, y, n_in, n_out, ncols, stream);
    return;
  }
  if (iq_route(type)) {
    // The IQ product checks nothing itself: refuse what it cannot run before it ends the process.
    check_mmvq_args(n_in, 1, table_values(type));
    check_n_out(n_out);
    check_pointer(weights);
    check_pointer(x);
    check_pointer(y);
    check_stream(stream);
    iq_mmvq(type, weights, x, y, n_in, n_out, ncols, stream);
    return;
  }
  if (ncols <= 8) {
    const Launcher f = type_launcher(type);
    if (!f) throw std::invalid_argument("unsupported native MMVQ GGML type");
    f(weights, x, y, n_in, n_out, ncols, stream);
    return;
  }
  check_q8_1_args(n_in, 1, 32);
  const int64_t x_stride = n_in / 32;
  int32_t c0 = 0;
  if (type == 14 && n_in % 256 == 0 && n_out >= 1) {
    check_pointer(weights);
    check_pointer(x);
    check_pointer(y);
    check_stream(stream);
    native_q6_k_tiles(weights, x, y, n_in, n_out, ncols / 8, stream);
    native_launch_check();
    c0 = 8 * (ncols / 8);
  }
  const Launcher f = type_launcher(type);
  if (!f) throw std::invalid_argument("unsupported native MMVQ GGML type");
  for (; c0 < ncols; c0 += 8) {
    const int32_t n = ncols - c0 < 8 ? ncols - c0 : 8;
    f(weights, x + c0 * x_stride, y + static_cast<int64_t>(c0) * n_out, n_in, n_out, n, stream);
  }
}

}  // namespace trevik::kernels
