/*
 * Reserves an address range for each device array up front and maps zeroed memory into it from the
 * low end, so addresses handed out stay valid while an array grows. Where no range can be
 * reserved, the array is allocated whole instead. KvArrays turns a position count into a byte
 * target per array, prices the growth with grow_bytes, charges it to the card's shared budget and
 * only then maps it with grow; trim and destroy give memory and charge back. An array whose
 * mapping state is in doubt is marked uncertain and from then on refuses to grow or shrink.
 */
#include "platform/gpu/device_array.h"

#include <algorithm>

#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::core {

namespace {

char* at(void* base, uint64_t offset) {
  return static_cast<char*>(base) + offset;
}

// `n` rounded up to `step`, or UINT64_MAX when that overflows.
uint64_t round_up(uint64_t n, uint64_t step) {
  // The step must not be zero. With n = 5 and step = 4, r is 1 and the result is 8. A saturated
  // result need not be a multiple of the step, so grow and grow_bytes cap it at the capacity.
  const uint64_t r = n % step;
  if (r == 0) return n;
  return n > UINT64_MAX - (step - r) ? UINT64_MAX : n + (step - r);
}

}  // namespace

bool DeviceArray::init(DeviceArray& a, uint64_t bytes, std::string& error, uint64_t step_multiplier) {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = -1;
  }
  // An empty request still gets one byte, so it has a real base address; add and add_bytes return
  // that base, and null there means failure.
  if (bytes == 0) bytes = 1;
  const uint64_t g = vmm_supported() ? vmm_granularity() : 0;
  // The bound keeps round_up from saturating. A larger request, such as the UINT64_MAX that add
  // passes on overflow, skips the reservation and fails in cudaMalloc.
  if (g != 0 && bytes <= UINT64_MAX - g) {
    const uint64_t capacity = round_up(bytes, g);
    // A failed reservation is not an error: control falls through to the plain allocation below.
    if (void* base = vmm_reserve_range(capacity)) {
      a.base = base;
      a.device = device;
      a.granularity = g;
      const uint64_t m = step_multiplier == 0 ? 1 : step_multiplier;
      // The multiplier sets how much one growth maps at least: with a granularity of 2 MiB and a
      // multiplier of 4, the step is 8 MiB. If the product would overflow, the step stays at one
      // granule.
      a.step = g > UINT64_MAX / m ? g : g * m;
      a.capacity = capacity;
      // Only addresses are held so far; the range must not be touched until grow has mapped it.
      a.mapped = 0;
      return true;
    }
  }
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory for the array";
    return false;
  }
  const cudaError_t fill = cudaMemsetAsync(p, 0, bytes, 0);
  const cudaError_t sync = cudaStreamSynchronize(0);
  if (fill != cudaSuccess || sync != cudaSuccess) {
    // The memory is freed only when the stream is known to be idle, since the fill could otherwise
    // still be writing to it.
    if (sync == cudaSuccess) cudaFree(p);
    cudaGetLastError();
    error = "cannot initialize the array";
    return false;
  }
  a.base = p;
  a.device = device;
  a.capacity = bytes;
  // A plain array counts as fully mapped, so grow succeeds at once for any size within the
  // capacity and grow_bytes prices it at zero.
  a.mapped = static_cast<int64_t>(bytes);
  a.plain = true;
  return true;
}

bool DeviceArray::grow(DeviceArray& a, uint64_t n, uint64_t reserve, std::string& error,
                       cudaStream_t stream) {
  // The flag describes the latest grow call only.
  a.out_of_memory = false;
  // This test comes before the early success below, so an uncertain array refuses even a size it
  // has already mapped.
  if (a.uncertain) {
    error = "the array's backing is uncertain";
    return false;
  }
  if (static_cast<uint64_t>(a.mapped) >= n) return true;
  if (n > a.capacity) {
    error = "the array is full";
    return false;
  }
  if (a.plain || !a.base || !a.granularity || !a.step) return true;
  // The capacity is a multiple of the granularity, so the capped last chunk is too. With a step of
  // 8 MiB, a capacity of 10 MiB, 8 MiB mapped and n = 9 MiB, rounding gives 16 MiB, the cap 10
  // MiB, and extra is 2 MiB.
  const uint64_t target = std::min(round_up(n, a.step), a.capacity);
  const uint64_t extra = target - static_cast<uint64_t>(a.mapped);
  DeviceScope scope(a.device);
  if (reserve > 0) {
    uint64_t free = 0, total = 0;
    std::string why;
    if (!device_memory(a.device, free, total, why)) {
      error = "cannot read the free device memory: " + why;
      return false;
    }
    // The first comparison keeps the unsigned subtraction from wrapping. With 1000 MiB free and a
    // reserve of 700 MiB, up to 300 MiB may be mapped.
    if (free < reserve || free - reserve < extra) {
      error = "the VRAM reserve of " + std::to_string(reserve >> 20) + " MiB stays free";
      return false;
    }
  }
  bool oom = false;
  void* chunk = at(a.base, static_cast<uint64_t>(a.mapped));
  CUmemGenericAllocationHandle h = vmm_back(chunk, extra, oom);
  if (!h) {
    a.out_of_memory = oom;
    // Running out of memory leaves the array usable for a later try; any other failure leaves the
    // state of the range unknown.
    a.uncertain = !oom;
    error = oom ? "out of device memory for the array" : "the array's new backing could not be mapped";
    return false;
  }
  const cudaError_t fill = cudaMemsetAsync(chunk, 0, extra, stream);
  // The wait makes the new cells zero before mapped is raised to include them.
  const cudaError_t sync = cudaStreamSynchronize(stream);
  if (fill == cudaSuccess && sync == cudaSuccess) {
    a.chunks.push_back({static_cast<uint64_t>(a.mapped), extra, h});
    a.mapped = static_cast<int64_t>(target);
    return true;
  }
  if (sync == cudaSuccess) {
    a.uncertain = !vmm_unback(chunk, extra, h);
  } else {
    // The fill may still be running, so the chunk stays mapped and is recorded for the destructor,
    // while mapped is not raised.
    a.chunks.push_back({static_cast<uint64_t>(a.mapped), extra, h});
    a.uncertain = true;
  }
  error = "cannot initialize the array's new backing";
  return false;
}

// Must round and cap exactly as grow does, because KvArrays charges the budget by this figure
// before mapping.
uint64_t DeviceArray::grow_bytes(const DeviceArray& a, uint64_t n) {
  if (a.plain || !a.base || !a.granularity || !a.step) return 0;
  if (static_cast<uint64_t>(a.mapped) >= n || n > a.capacity) return 0;
  return std::min(round_up(n, a.step), a.capacity) - static_cast<uint64_t>(a.mapped);
}

void DeviceArray::shrink(DeviceArray& a, uint64_t n) {
  // Chunks are ordered by offset, so if the last one starts below n nothing can go, and the costly
  // device wait is skipped.
  if (a.uncertain || a.plain || !a.base || a.chunks.empty() || a.chunks.back().offset < n) return;
  DeviceScope scope(a.device);
  // Work on any stream may still use the chunks, so the whole device has to be idle before they
  // are unmapped.
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    a.uncertain = true;
    return;
  }
  // A chunk goes whole or not at all. With 2 MiB chunks at 0, 2 and 4 MiB and n = 3 MiB, only the
  // last is released and 4 MiB stay mapped.
  while (!a.chunks.empty() && a.chunks.back().offset >= n) {
    const Chunk& c = a.chunks.back();
    if (!vmm_unback(at(a.base, c.offset), c.bytes, c.handle)) {
      a.uncertain = true;
      break;
    }
    a.chunks.pop_back();
  }
  const uint64_t end = a.chunks.empty() ? 0 : a.chunks.back().offset + a.chunks.back().bytes;
  a.mapped = std::min<int64_t>(a.mapped, static_cast<int64_t>(end));
}

DeviceArray::~DeviceArray() {
  if (!base) return;
  DeviceScope scope(device);
  if (plain) {
    cudaFree(base);
    return;
  }
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    return;  // the GPU may still use the memory
  }
  // The chunks are unmapped before the address range that holds them is given up.
  for (const Chunk& c : chunks) vmm_unback(at(base, c.offset), c.bytes, c.handle);
  vmm_free_range(base, capacity);
}

// Bytes array i needs for n positions. An array with no per-position size is wanted whole from the
// first position on. The division avoids overflow: with 1024 bytes per position and a capacity of
// 4 MiB, any n above 4096 gives the capacity.
uint64_t KvArrays::target(size_t i, int64_t n) const {
  if (n <= 0) return 0;
  if (per_position_bytes[i] == 0) return fixed_bytes[i];
  const uint64_t p = per_position_bytes[i];
  const uint64_t un = static_cast<uint64_t>(n);
  if (un > arrays[i]->capacity / p) return arrays[i]->capacity;
  return std::min(arrays[i]->capacity, un * p);
}

void* KvArrays::add(uint64_t p, int64_t m, std::string& error) {
  auto a = std::make_unique<DeviceArray>();
  // An overflowing product becomes UINT64_MAX so that init fails instead of making an array that
  // is too small; a negative count is taken as zero.
  const uint64_t bytes = m > 0 && p > UINT64_MAX / static_cast<uint64_t>(m)
                             ? UINT64_MAX
                             : p * static_cast<uint64_t>(m > 0 ? m : 0);
  if (!DeviceArray::init(*a, bytes, error, 1)) return nullptr;
  void* base = a->base;
  // The three vectors are parallel and share the index i, so each array needs one entry in all of
  // them.
  arrays.push_back(std::move(a));
  per_position_bytes.push_back(p);
  fixed_bytes.push_back(0);
  return base;
}

void* KvArrays::add_bytes(uint64_t b, std::string& error) {
  auto a = std::make_unique<DeviceArray>();
  if (!DeviceArray::init(*a, b, error, 1)) return nullptr;
  void* base = a->base;
  arrays.push_back(std::move(a));
  // A per-position size of zero marks the array as fixed for target.
  per_position_bytes.push_back(0);
  fixed_bytes.push_back(b);
  return base;
}

// Packs the pieces of one position into a single array, each rounded up to 16 bytes. Sizes 20 and
// 8 give offsets 0 and 32 and a stride of 48; the addresses are those of position 0, and position
// k lies k strides further. Zero is returned both for nothing to store and for failure, but only
// failure writes the error.
uint64_t KvArrays::add_many(const std::vector<uint64_t>& sizes, int64_t m, std::vector<void*>& addresses,
                            std::string& error) {
  addresses.clear();
  std::vector<uint64_t> offsets;
  uint64_t stride = 0;
  for (uint64_t s : sizes) {
    offsets.push_back(stride);
    stride += (s + 15) / 16 * 16;
  }
  if (stride == 0) return 0;
  void* base = add(stride, m, error);
  if (!base) return 0;
  if (first_stride == 0) first_stride = stride;
  for (uint64_t o : offsets) addresses.push_back(at(base, o));
  return stride;
}

bool KvArrays::back(int64_t n, KvPoolBudget& budget, cudaStream_t stream, bool& no_room, std::string& error,
                    uint64_t reserve) {
  no_room = false;
  if (arrays.empty() || backed_positions >= n) return true;
  std::lock_guard<std::mutex> lock(budget.mutex);
  // The extra bytes are charged once, on the step up from zero positions.
  const uint64_t charged_extra = backed_positions == 0 ? extra_bytes : 0;
  uint64_t need = charged_extra;
  for (size_t i = 0; i < arrays.size(); ++i) need += DeviceArray::grow_bytes(*arrays[i], target(i, n));
  const uint64_t limit = budget.limit.load(std::memory_order_relaxed);
  // The limit can drop below what is already used, so the difference stops at zero instead of
  // wrapping.
  const uint64_t free = limit > budget.used ? limit - budget.used : 0;
  if (free < need) {
    no_room = true;
    error = "the KV pool has no room for " + std::to_string(n) + " positions (" + std::to_string(free >> 20) +
            " MiB free, " + std::to_string(need >> 20) + " MiB needed)";
    return false;
  }
  budget.used += need;  // charged before mapping, so no other session takes the same room
  // The sizes before growth show below what this call really mapped.
  std::vector<int64_t> before(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) before[i] = arrays[i]->mapped;
  std::string why;
  size_t failed = arrays.size();
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (!DeviceArray::grow(*arrays[i], target(i, n), reserve, why, stream)) {
      failed = i;
      break;
    }
  }
  if (failed < arrays.size()) {
    // A failed growth gives back what it took: the chunks mapped by this call and its charge.
    for (size_t i = 0; i < arrays.size(); ++i)
      if (arrays[i]->mapped > before[i]) DeviceArray::shrink(*arrays[i], target(i, backed_positions));
    // Memory that could not be released stays charged. If 10 MiB were needed and 2 MiB are kept, 8
    // MiB are refunded and charged_ rises by 2 MiB.
    uint64_t kept = 0;
    for (size_t i = 0; i < arrays.size(); ++i)
      if (arrays[i]->mapped > before[i]) kept += static_cast<uint64_t>(arrays[i]->mapped - before[i]);
    const uint64_t refund = need > kept ? need - kept : 0;
    budget.used -= std::min(refund, budget.used);
    charged_ += need - refund;
    // Set for a mapping failure as well as for a short budget; out_of_memory and backing_certain
    // help tell the causes apart.
    no_room = true;
    error = "the KV cells could not be mapped (" + why + ")";
    return false;
  }
  uint64_t gained = 0;
  for (size_t i = 0; i < arrays.size(); ++i) gained += static_cast<uint64_t>(arrays[i]->mapped - before[i]);
  uint64_t refund = 0;
  // Bytes that were priced but not mapped go back to the budget.
  if (gained + charged_extra < need) refund = std::min(need - gained - charged_extra, budget.used);
  budget.used -= refund;
  charged_ += need - refund;
  backed_positions = n;
  return true;
}

void KvArrays::trim(int64_t n, KvPoolBudget& budget) {
  if (arrays.empty() || n >= backed_positions) return;
  std::lock_guard<std::mutex> lock(budget.mutex);
  uint64_t freed = 0;
  for (size_t i = 0; i < arrays.size(); ++i) {
    const int64_t before = arrays[i]->mapped;
    DeviceArray::shrink(*arrays[i], target(i, n));
    if (arrays[i]->mapped < before) freed += static_cast<uint64_t>(before - arrays[i]->mapped);
  }
  // The refund is what shrink really released, which can be less than the trimmed positions held.
  // The extra bytes return only when no position is left, mirroring back.
  const uint64_t back = std::min(freed + (n <= 0 ? extra_bytes : 0), budget.used);
  budget.used -= back;
  charged_ -= std::min(back, charged_);
  backed_positions = std::max<int64_t>(n, 0);
}

void KvArrays::destroy(KvPoolBudget& budget) {
  {
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.used -= std::min(charged_, budget.used);
    charged_ = 0;
    // The arrays are freed while the lock is held, so another session cannot claim the returned
    // room before the memory is released.
    arrays.clear();
  }
  per_position_bytes.clear();
  fixed_bytes.clear();
  backed_positions = 0;
  first_stride = 0;
}

// The same sum that back computes, but without the lock or a charge, so it is only an estimate for
// a later back.
uint64_t KvArrays::need_bytes(int64_t n) const {
  uint64_t need = backed_positions == 0 && n > 0 ? extra_bytes : 0;
  for (size_t i = 0; i < arrays.size(); ++i) need += DeviceArray::grow_bytes(*arrays[i], target(i, n));
  return need;
}

uint64_t KvArrays::mapped_bytes() const {
  uint64_t sum = 0;
  for (const auto& a : arrays) sum += static_cast<uint64_t>(a->mapped);
  return sum;
}

// Counts mapped bytes including the rounding to whole steps, and leaves out the fixed arrays.
uint64_t KvArrays::position_bytes() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < arrays.size(); ++i)
    if (per_position_bytes[i]) sum += static_cast<uint64_t>(arrays[i]->mapped);
  return sum;
}

uint64_t KvArrays::position_stride() const {
  uint64_t sum = 0;
  for (uint64_t p : per_position_bytes) sum += p;
  return sum;
}

// The footprint with at least one position backed: what is mapped plus the growth one position
// needs. An unmapped array of 1 KiB per position with a 2 MiB step and enough capacity adds 2 MiB.
uint64_t KvArrays::floor_bytes() const {
  uint64_t sum = extra_bytes;
  for (size_t i = 0; i < arrays.size(); ++i) {
    const uint64_t one =
        per_position_bytes[i] ? std::min(arrays[i]->capacity, per_position_bytes[i]) : fixed_bytes[i];
    sum += static_cast<uint64_t>(arrays[i]->mapped) + DeviceArray::grow_bytes(*arrays[i], one);
  }
  return sum;
}

bool KvArrays::out_of_memory() const {
  for (const auto& a : arrays)
    if (a->out_of_memory) return true;
  return false;
}

bool KvArrays::backing_certain() const {
  for (const auto& a : arrays)
    if (a->uncertain) return false;
  return true;
}

namespace {

bool copy_piece(char* flat, char* dev, uint64_t bytes, bool to_host) {
  const cudaError_t e = to_host ? cudaMemcpy(flat, dev, bytes, cudaMemcpyDeviceToHost)
                                : cudaMemcpy(dev, flat, bytes, cudaMemcpyHostToDevice);
  if (e != cudaSuccess) return false;
  // A copy from pageable host memory can return before the data has reached the device, so with an
  // integrated GPU present the default stream is waited for.
  if (!to_host && any_integrated_gpu() && cudaStreamSynchronize(0) != cudaSuccess) return false;
  return true;
}

}  // namespace

bool copy_wrapped(void* flat_ptr, void* region, uint64_t start, uint64_t bytes, uint64_t row_bytes,
                  uint64_t row_pitch, bool to_host) {
  char* flat = static_cast<char*>(flat_ptr);
  char* base = static_cast<char*>(region);
  if (bytes == 0) return true;
  if (row_pitch == 0) return copy_piece(flat, base + start, bytes, to_host);
  // The start counts row data only, without padding. With rows of 100 bytes, a pitch of 128, start
  // 250 and 300 bytes, the copy begins in row 2 at column 50: 50 bytes at device offset 306, then
  // rows 3 and 4 from 384, then 50 bytes at 640. The row size must not be zero here.
  uint64_t row = start / row_bytes;
  const uint64_t offset = start % row_bytes;
  if (offset > 0) {
    const uint64_t n = std::min(row_bytes - offset, bytes);
    if (!copy_piece(flat, base + row * row_pitch + offset, n, to_host)) return false;
    flat += n;
    bytes -= n;
    ++row;
  }
  const uint64_t rows = bytes / row_bytes;
  if (rows > 0) {
    char* dev = base + row * row_pitch;
    const cudaError_t e =
        to_host ? cudaMemcpy2D(flat, row_bytes, dev, row_pitch, row_bytes, rows, cudaMemcpyDeviceToHost)
                : cudaMemcpy2D(dev, row_pitch, flat, row_bytes, row_bytes, rows, cudaMemcpyHostToDevice);
    if (e != cudaSuccess) return false;
    flat += rows * row_bytes;
    bytes -= rows * row_bytes;
    row += rows;
  }
  // The tail starts at column 0, since the steps above ended on a row boundary.
  if (bytes > 0) return copy_piece(flat, base + row * row_pitch, bytes, to_host);
  return true;
}

}  // namespace trevik::core
