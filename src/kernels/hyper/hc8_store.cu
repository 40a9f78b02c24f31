// The 8-bit copy store, its bump allocator and the expansion of a copy to BF16 rows.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <climits>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernels/hyper/hc8_store.h"
#include "platform/device_caches.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

constexpr int kDeviceSlots = 16;
constexpr size_t kRegionBytes = 32u << 20;
constexpr size_t kOwnAllocationAbove = 16u << 20;

struct Entry {
  int8_t* codes;
  uint16_t* scales;
  uint64_t bytes;
  int32_t rows, cols, scale_stride;
  bool standalone;
};

struct Region {
  char* next = nullptr;
  size_t left = 0;
};

// A device allocation of the store and the card it was made on.
struct Block {
  void* memory;
  int device;
};

struct Store {
  std::mutex mutex;
  std::unordered_map<const void*, Entry> entries;
  uint64_t total = 0;
  uint64_t allocations = 0;
  Region regions[kDeviceSlots];
  std::vector<Block> blocks;  // every allocation the copies live in, until hc8_release_all
};

// The copies and the regions they are cut from are allocations on the cards as they are. Only a
// test that reconfigures the emulated cards changes them under a running process, and that
// drops every allocation: the store then forgets its copies and regions (nothing to free) with
// the other device caches, so that no copy or region of the cards before outlives them.
void forget_copies();

Store& store() {
  static Store* s = new Store();  // never destroyed: a copy may be looked up until the process ends
  static const bool registered = platform::register_device_cache(&forget_copies);
  (void)registered;
  return *s;
}

void forget_copies() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.blocks.clear();  // dropped with the cards: a later release has nothing of theirs to free
  s.entries.clear();
  s.total = 0;
  for (Region& r : s.regions) r = Region{};
}

// Under the store's mutex.
void* device_alloc(Store& s, size_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) return nullptr;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    (void)cudaGetLastError();
    device = -1;
  }
  s.blocks.push_back(Block{p, device});
  ++s.allocations;
  return p;
}

// Under the store's mutex.
void* allocate_copy(Store& s, size_t bytes) {
  const size_t rounded = (bytes + 255) / 256 * 256;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device >= kDeviceSlots) return device_alloc(s, bytes);
  Region& r = s.regions[device];
  if (r.left < rounded) {
    if (rounded > kOwnAllocationAbove) return device_alloc(s, rounded);
    char* fresh = static_cast<char*>(device_alloc(s, kRegionBytes));
    if (!fresh) return nullptr;
    r.next = fresh;
    r.left = kRegionBytes;
  }
  char* p = r.next;
  r.next += rounded;
  r.left -= rounded;
  return p;
}

__global__ void hc8_dequant_bf16_kernel(const int8_t* codes, const uint16_t* scales, int32_t cols,
                                        int32_t scale_stride, int64_t row0, int64_t nrows, uint16_t* out) {
  const int64_t i = 8 * (static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
  if (i >= nrows * cols) return;
  int64_t r, c;
  if (nrows * cols <= INT32_MAX) {
    r = static_cast<int32_t>(i) / cols;
    c = static_cast<int32_t>(i) % cols;
  } else {
    r = i / cols;
    c = i % cols;
  }
  const float scale = __half2float(__ushort_as_half(scales[(row0 + r) * scale_stride + c / 32]));
  const uint2 packed = *reinterpret_cast<const uint2*>(codes + (row0 + r) * cols + c);
  const int8_t* q = reinterpret_cast<const int8_t*>(&packed);
  uint4 v;
  unsigned* words = reinterpret_cast<unsigned*>(&v);
  for (int k = 0; k < 4; ++k) {
    const float lo = scale * static_cast<float>(q[2 * k]), hi = scale * static_cast<float>(q[2 * k + 1]);
    words[k] = (static_cast<unsigned>(__bfloat16_as_ushort(__float2bfloat16_rn(hi))) << 16) |
               __bfloat16_as_ushort(__float2bfloat16_rn(lo));
  }
  *reinterpret_cast<uint4*>(out + i) = v;
}

}  // namespace

int32_t hc8_scale_stride(int32_t cols) {
  return (cols / 32 + 7) / 8 * 8;
}

const void* hc8_prepare(const void* source, int32_t rows, int32_t cols, int8_t** codes, uint16_t** scales) {
  if (codes) *codes = nullptr;
  if (scales) *scales = nullptr;
  if (rows < 1 || cols < 1 || cols % 32 != 0) return nullptr;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (source && s.entries.count(source)) return source;
  const int32_t stride = hc8_scale_stride(cols);
  const size_t code_bytes = static_cast<size_t>(rows) * cols;
  const size_t bytes = code_bytes + static_cast<size_t>(rows) * stride * 2;
  char* base = static_cast<char*>(allocate_copy(s, bytes));
  if (!base) {
    (void)cudaGetLastError();
    platform::log_error("trevik hc8", "no VRAM for an 8-bit copy (%zu bytes)", bytes);
    return nullptr;
  }
  Entry e{reinterpret_cast<int8_t*>(base), reinterpret_cast<uint16_t*>(base + code_bytes), bytes, rows, cols,
          stride, source == nullptr};
  const void* key = source ? source : base;
  s.entries.emplace(key, e);
  s.total += bytes;
  if (codes) *codes = e.codes;
  if (scales) *scales = e.scales;
  return key;
}

bool hc8_lookup(const void* key, Hc8Copy* copy) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  const Entry& e = it->second;
  copy->codes = e.codes;
  copy->scales = e.scales;
  copy->rows = e.rows;
  copy->cols = e.cols;
  copy->scale_stride = e.scale_stride;
  copy->bytes = e.bytes;
  copy->standalone = e.standalone;
  return true;
}

bool hc8_find(const void* key, const int8_t** codes, const uint16_t** scales, uint64_t* bytes) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  *codes = it->second.codes;
  *scales = it->second.scales;
  if (bytes) *bytes = it->second.bytes;
  return true;
}

uint64_t hc8_total_bytes() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.total;
}

void hc8_release_all() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  int current = -1;
  if (cudaGetDevice(&current) != cudaSuccess) current = -1;
  for (const Block& b : s.blocks) {
    if (b.device >= 0) (void)cudaSetDevice(b.device);  // freed on the card it was made on
    (void)cudaFree(b.memory);
  }
  if (current >= 0) (void)cudaSetDevice(current);
  (void)cudaGetLastError();
  s.blocks.clear();
  s.entries.clear();
  s.total = 0;
  for (Region& r : s.regions) r = Region{};
}

uint64_t hc8_allocations_for_test() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.allocations;
}

void hc8_dequant_bf16(const Hc8Copy& copy, int64_t row0, int64_t nrows, uint16_t* out, cudaStream_t stream) {
  if (nrows <= 0) return;
  const int64_t threads = nrows * copy.cols / 8;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((threads + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  (void)launch(shape, hc8_dequant_bf16_kernel, copy.codes, copy.scales, copy.cols, copy.scale_stride, row0, nrows,
               out);
}

}  // namespace trevik::kernels
