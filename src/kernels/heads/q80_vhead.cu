// The screened Q8_0 head's host side: the checks of its shapes, the per-device launch caches and
// the choice of the kernel build (q80_vhead_builds/) for the row width and the columns.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kernels/heads/q80_vhead.h"
#include "kernels/heads/q80_vhead_builds/q80_vhead_builds.h"
#include "platform/device_caches.h"
#include "platform/log.h"

namespace trevik::kernels {
namespace detail {
void q80p_split_load();
}
namespace {

using namespace q80p_builds;

constexpr int kMaxDevices = 64;

// ---- launch caches ------------------------------------------------------------------------

[[noreturn]] void fail() { std::exit(1); }

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
    fail();
  }
}

struct Blocks {
  int screen = 0;
  int rows = 0;
};

std::mutex g_cache_mutex;
std::array<std::atomic<bool>, kMaxDevices> g_ready{};
std::array<std::array<Blocks, 16>, kMaxDevices> g_blocks{};
std::array<std::atomic<bool>, kMaxDevices> g_wide_ready{};
std::array<int, kMaxDevices> g_wide_blocks{};

void forget_caches() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  for (auto& f : g_ready) f.store(false);
  for (auto& f : g_wide_ready) f.store(false);
}

int current_device(const char* name) {
  static const bool registered = platform::register_device_cache(&forget_caches);
  (void)registered;
  int dev = 0;
  cudaGetDevice(&dev);
  if (dev < 0 || dev >= kMaxDevices) {
    platform::log_error("trevik", "%s: device %d out of range", name, dev);
    std::abort();
  }
  return dev;
}

int sm_count() {
  int dev = 0, sms = 0;
  cudaGetDevice(&dev);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev);
  return sms > 0 ? sms : 1;
}

template <int P, int N>
void fill_instance(Blocks& b, int sms) {
  b.screen = sms * screen_occupancy<P>();
  b.rows = sms * rows_occupancy<P, N>();
}

template <int P, int... N>
void fill_width(std::array<Blocks, 16>& t, int base, int sms, std::integer_sequence<int, N...>) {
  (fill_instance<P, N + 1>(t[base + N], sms), ...);
}

const Blocks& instance_blocks(int P, int N) {
  const int dev = current_device("q80p");
  if (!g_ready[dev].load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (!g_ready[dev].load()) {
      const int sms = sm_count();
      fill_width<64>(g_blocks[dev], 0, sms, std::make_integer_sequence<int, 8>{});
      fill_width<80>(g_blocks[dev], 8, sms, std::make_integer_sequence<int, 8>{});
      g_ready[dev].store(true, std::memory_order_release);
    }
  }
  return g_blocks[dev][(P == 64 ? 0 : 8) + N - 1];
}

int wide_blocks() {
  const int dev = current_device("q80p wide");
  if (!g_wide_ready[dev].load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (!g_wide_ready[dev].load()) {
      const cudaError_t e64 = wide_opt_in<64>();
      const cudaError_t e80 = e64 != cudaSuccess ? e64 : wide_opt_in<80>();
      if (e80 != cudaSuccess) {
        platform::log_error("trevik", "%s: shared-memory opt-in failed: %s", "q80p wide", cudaGetErrorString(e80));
        std::abort();
      }
      g_wide_blocks[dev] = sm_count() * wide_occupancy<80>();
      g_wide_ready[dev].store(true, std::memory_order_release);
    }
  }
  return g_wide_blocks[dev];
}

template <int P, int... N>
void load_screens(std::integer_sequence<int, N...>) {
  (load_screen<P, N + 1>(), ...);
}

// ---- launchers ----------------------------------------------------------------------------

template <int P, int N>
void run_rows(const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int screened,
              const int32_t* word, const VScratch* scratch, cudaStream_t stream) {
  const Blocks& blocks = instance_blocks(P, N);
  const int n = n_out;
  const int bk = std::max(blocks.rows, (n + kListCap - 1) / kListCap);
  const int per_block = (n + bk - 1) / bk;
  const int grid = (n + per_block - 1) / per_block;
  launch_rows<P, N>(dim3(static_cast<unsigned>(grid)), stream, rows, x, logits, n_out, screened, per_block,
                    word, scratch);
}

template <int P, int N>
void launch_vhead(const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int screened,
                  const int32_t* word, VScratch* scratch, uint32_t* publish, const uint32_t* read,
                  cudaStream_t stream) {
  if (word != nullptr) {
    const Blocks& blocks = instance_blocks(P, N);
    launch_screen<P, N>(dim3(static_cast<unsigned>(blocks.screen)), stream, rows, x, logits, n_out, screened, word,
                        scratch, publish, read);
  }
  run_rows<P, N>(rows, x, logits, n_out, screened, word, scratch, stream);
}

template <int P, int... N>
void dispatch_columns(int ncols, const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int screened,
                      const int32_t* word, VScratch* scratch, uint32_t* publish, const uint32_t* read,
                      cudaStream_t stream, std::integer_sequence<int, N...>) {
  ((ncols == N + 1 ? launch_vhead<P, N + 1>(rows, x, logits, n_out, screened, word, scratch, publish, read, stream)
                   : void()),
   ...);
}

void dispatch(int n_in, int ncols, const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int screened,
              const int32_t* word, VScratch* scratch, uint32_t* publish, const uint32_t* read, cudaStream_t stream) {
  if (n_in == 2048)
    dispatch_columns<64>(ncols, rows, x, logits, n_out, screened, word, scratch, publish, read, stream,
                         std::make_integer_sequence<int, 8>{});
  else
    dispatch_columns<80>(ncols, rows, x, logits, n_out, screened, word, scratch, publish, read, stream,
                         std::make_integer_sequence<int, 8>{});
}

}  // namespace

bool q80p_supported(int n_in, int ncols) {
  return (n_in == 2048 || n_in == 2560) && ncols >= 1 && ncols <= 8;
}
size_t vscratch_bytes() { return sizeof(VScratch); }
size_t q80p_mailbox_bytes() { return 256; }
size_t q80p_rows_bytes(int n_in, int ncols) {
  const size_t act = static_cast<size_t>(ncols) * (n_in / 32) * 36;
  return (act + 15) / 16 * 16 + 16;
}

void q80p_pack(void* rows, int n_in, int64_t n_out, cudaStream_t stream) {
  if (n_out <= 0) return;
  if (n_in == 2048)
    launch_pack<64>(rows, n_out, stream, true);
  else
    launch_pack<80>(rows, n_out, stream, true);
  check("q80p_pack");
}

void q80p_unpack(void* rows, int n_in, int64_t n_out, cudaStream_t stream) {
  if (n_out <= 0) return;
  if (n_in == 2048)
    launch_pack<64>(rows, n_out, stream, false);
  else
    launch_pack<80>(rows, n_out, stream, false);
  check("q80p_unpack");
}

void q80p_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols, cudaStream_t stream) {
  if ((n_in != 2048 && n_in != 2560) || n_out <= 0 || ncols < 1 || rows == nullptr || x == nullptr ||
      logits == nullptr) {
    platform::log_error("trevik", "q80p_mmvq: unsupported shape (n_in %d, n_out %d, ncols %d)", n_in, n_out, ncols);
    fail();
  }
  const auto* r = static_cast<const uint8_t*>(rows);
  const auto* a = static_cast<const uint8_t*>(x);
  if (ncols >= 6) {
    const int grid = std::max(1, std::min((n_out + 31) / 32, wide_blocks()));
    if (n_in == 2048)
      launch_wide<64>(dim3(grid), stream, r, a, logits, n_out, ncols);
    else
      launch_wide<80>(dim3(grid), stream, r, a, logits, n_out, ncols);
  } else {
    dispatch(n_in, ncols, r, a, logits, n_out, n_out, nullptr, nullptr, nullptr, nullptr, stream);
  }
  check("q80p_mmvq");
}

void q80p_vhead(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                const int32_t* list_length, VScratch* scratch, cudaStream_t stream, int screened,
                uint32_t* publish, const uint32_t* read) {
  if (list_length == nullptr) {
    platform::log_error("trevik", "q80p_vhead: no list length");
    fail();
  }
  const int e = screened < 0 ? n_out : screened;
  if (!q80p_supported(n_in, ncols) || n_out <= 0 || rows == nullptr || x == nullptr || logits == nullptr ||
      scratch == nullptr || e < 1 || e > n_out) {
    platform::log_error("trevik", "%s: unsupported shape (n_in %d, n_out %d, ncols %d)", "q80p_vhead", n_in, n_out,
                        ncols);
    fail();
  }
  dispatch(n_in, ncols, static_cast<const uint8_t*>(rows), static_cast<const uint8_t*>(x), logits, n_out, e,
           list_length, scratch, publish, read, stream);
  check("q80p_vhead");
}

void q80p_vhead_prepare() {
  for (int n = 1; n <= 8; ++n) {
    instance_blocks(64, n);
    instance_blocks(80, n);
  }
  wide_blocks();
  load_screens<64>(std::make_integer_sequence<int, 8>{});
  load_screens<80>(std::make_integer_sequence<int, 8>{});
  detail::q80p_split_load();
  check("q80p_vhead_prepare");
}

}  // namespace trevik::kernels
