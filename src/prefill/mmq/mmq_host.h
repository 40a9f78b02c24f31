// The MMQ products' own device services: a caching allocator per device for launch scratch,
// kernel loading through the driver, the current device, the per-device attribute table, and
// the reporter and assertion lines of the MMQ sources.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trevik::prefill::mmq {

inline constexpr int kMaxDevices = 16;

class ggml_cuda_pool {
 public:
  virtual ~ggml_cuda_pool() = default;
  virtual void* alloc(size_t size, size_t* actual) = 0;
  virtual void free(void* ptr, size_t size) = 0;
};

// Blocks are never split, merged or given back before the pool goes; the first free block that
// is large enough serves a request.
class CachingPool final : public ggml_cuda_pool {
 public:
  explicit CachingPool(int device) : device_(device) {}
  ~CachingPool() override;
  CachingPool(const CachingPool&) = delete;
  CachingPool& operator=(const CachingPool&) = delete;
  void* alloc(size_t size, size_t* actual) override;
  void free(void* ptr, size_t size) override;
  // Bytes of every block the pool holds.
  size_t held_bytes();

 private:
  struct Entry {
    void* ptr;
    size_t size;
    bool in_use;
  };
  int device_;
  std::mutex mutex_;
  std::vector<Entry> blocks_;
};

struct MmqContext {
  int device = 0;
  std::unique_ptr<CachingPool> pools[kMaxDevices];
  // The device's pool, made empty on first use (without a lock). A device outside the table is
  // fatal.
  CachingPool& pool(int device);
};

struct DeviceInfo {
  int32_t sm_count = 0;
  int64_t smem_optin = 0;
  int32_t warp_size = 0;
};
struct DeviceTable {
  int32_t count = 0;
  DeviceInfo devices[kMaxDevices];
};

const DeviceTable& device_table();
// The device whose SM count plans the stream-k split of every later launch (negative: the
// launching device), so that a far card of a split model sums its products as the main card does.
void mmq_set_plan_device(int32_t device);
// SM count of the plan device, or of `device` without one.
int32_t mmq_plan_sm_count(int device);
int ggml_cuda_get_device();
// Loads a kernel's code on the current device; returns only on success.
void ggml_cuda_func_load(const void* symbol);

[[noreturn]] void report_cuda_error(const char* call, const char* function, const char* file, int line,
                                    const char* error);
[[noreturn]] void assert_failed(const char* condition);
[[noreturn]] void fatal_error();
// Ends the process with the MMQ fatal line when `device` is outside the 16-device tables.
int checked_device(int device);

}  // namespace trevik::prefill::mmq

#define MMQ_CUDA_CHECK(call, function, file)                                     \
  do {                                                                           \
    const cudaError_t mmq_err_ = (call);                                         \
    if (mmq_err_ != cudaSuccess)                                                 \
      ::trevik::prefill::mmq::report_cuda_error(#call, function, file, __LINE__, \
                                                cudaGetErrorString(mmq_err_));   \
  } while (0)
#define MMQ_ASSERT(cond)                                       \
  do {                                                         \
    if (!(cond)) ::trevik::prefill::mmq::assert_failed(#cond); \
  } while (0)
