// The multi-block sampler paths' list scratch, per (device, stream); the kernels and their launch
// build in multi_builds/.
#include <atomic>
#include <mutex>
#include <vector>

#include "kernels/sampler/sampler_device.h"
#include "kernels/sampler/sampler_internal.h"

namespace trevik::kernels {

using namespace sampler_detail;

namespace {

struct ListRecord {
  int device;
  cudaStream_t stream;
  int2* lists;
  int64_t capacity;
  int64_t failed;  // smallest entry count whose allocation failed, 0 when none
  uint32_t* counters;
};
std::mutex g_list_mutex;
std::vector<ListRecord> g_lists;
std::vector<void*> g_retired;
std::atomic<uint64_t> g_list_requests{0};

}  // namespace

namespace sampler_detail {

ListScratch list_scratch(cudaStream_t stream, int64_t count) {
  ++g_list_requests;
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return {};
  }
  std::lock_guard<std::mutex> lock(g_list_mutex);
  ListRecord* rec = nullptr;
  for (ListRecord& r : g_lists)
    if (r.device == device && r.stream == stream) rec = &r;
  if (!rec) {
    g_lists.push_back({device, stream, nullptr, 0, 0, nullptr});
    rec = &g_lists.back();
  }
  if (!rec->counters) {
    uint32_t* c = nullptr;
    if (cudaMalloc(&c, kCounters * sizeof(uint32_t)) != cudaSuccess) {
      cudaGetLastError();
      return {};
    }
    if (cudaMemsetAsync(c, 0, kCounters * sizeof(uint32_t), stream) != cudaSuccess) {
      cudaGetLastError();
      cudaFree(c);
      return {};
    }
    rec->counters = c;
  }
  if (rec->capacity < count) {
    if (rec->failed > 0 && count >= rec->failed) return {};
    int64_t grown = rec->capacity * 2 < 1048576 ? rec->capacity * 2 : 1048576;
    if (grown < count) grown = count;
    int2* buffer = nullptr;
    if (cudaMalloc(&buffer, static_cast<size_t>(grown) * sizeof(int2)) != cudaSuccess) {
      cudaGetLastError();
      grown = count;
      if (cudaMalloc(&buffer, static_cast<size_t>(grown) * sizeof(int2)) != cudaSuccess) {
        cudaGetLastError();
        rec->failed = count;
        return {};
      }
    }
    if (rec->lists) g_retired.push_back(rec->lists);
    rec->lists = buffer;
    rec->capacity = grown;
  }
  return {rec->lists, rec->counters};
}

uint64_t list_scratch_requests_for_tests() {
  return g_list_requests.load();
}

uint32_t* list_counters_for_tests(cudaStream_t stream) {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) return nullptr;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (const ListRecord& r : g_lists)
    if (r.device == device && r.stream == stream) return r.counters;
  return nullptr;
}

}  // namespace sampler_detail

}  // namespace trevik::kernels
