// Host flavour only: the controls tests use to shape the emulated platform (cards, faults,
// missing driver entry points, NVML presence, clocks). Nothing in the engine calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_types.h"
#include "vector_types.h"
#include "hostcuda/nvml_table.h"

namespace trevik::hostcuda {

// Replaces the emulated cards. `list` has the grammar of TREVIK_HOST_GPUS: comma-separated
// cards, each a model ("5090", "5080", "4090", "pro6000", "sm120", "sm89") followed by options
// separated by ':' - a memory size ("8g", "512m"), an SM count ("sm170"), "integrated",
// "novmm", "nonuma", "nopeer", "nvml-nocc" (NVML reports its compute capability as not
// supported), "nvml-used=512m" (NVML counts that much more as used, by other processes),
// "nvml-nototal" (NVML reports a total of 0), "reserved=300m" (taken before any allocation),
// "write-cost=64m" (a cudaMalloc allocation takes that much more of the card, or what is free,
// once a memset or a copy first writes into it, until it is freed; kernels' writes do not count),
// "pcie4x8" (the link's maximum generation and width), "pcie-now=3x8" (the link as it runs now;
// by default at its maximum), "optin=48k" (dynamic shared memory a kernel may opt in to per
// block; 101,376 by default), "uuid=GPU-...", "name=..." - or the path of a JSON
// file (ending in .json) holding an array of card objects with the members model, name, uuid,
// memory, reserved, write_cost, sms, cc ("8.9"), integrated, vmm, host_numa_vmm, peer, nvml_cc,
// nvml_used, nvml_total, bus_width, mem_clock_mhz, clock_mhz, pcie_gen, pcie_width,
// pcie_now_gen, pcie_now_width, smem_optin, clock_now_mhz, mem_clock_now_mhz, power_limit_w,
// power_min_w, power_max_w, power_w, temperature_c, util_gpu, util_memory (what NVML reports).
// An empty list gives the default: one 12.0 desktop card with 8 GiB.
// CUDA_VISIBLE_DEVICES and CUDA_DEVICE_ORDER are read again. All runtime state (allocations,
// errors, peer access, streams) starts afresh; call it only when no work is in flight.
void configure_cards(const std::string& list);

// The version cudaRuntimeGetVersion reports (13000 by default; 0 or less restores it).
void set_runtime_version(int version);

// As configure_cards with the value of TREVIK_HOST_GPUS (or the default).
void configure_from_environment();

// Fault injection. `nth` = 1 fails the next call at that site, 2 the one after, ...
// `kernel_launch`: the launch is refused with cudaErrorLaunchOutOfResources (nothing runs);
// `async_copy`: cudaMemcpyAsync refuses the copy with cudaErrorInvalidValue (nothing is copied).
// Both are recorded as the calling thread's pending error, as real refusals are.
// `vmm_map`, `vmm_unmap`: cuMemMap / cuMemUnmap answer CUDA_ERROR_UNKNOWN and change nothing.
// `wait`: cudaDeviceSynchronize, cudaStreamSynchronize or cudaEventSynchronize answers
// cudaErrorLaunchFailure after waiting (the error is not sticky); `event_record`: cudaEventRecord
// refuses with cudaErrorInvalidResourceHandle and records nothing; `graph_launch`: cudaGraphLaunch
// refuses with cudaErrorLaunchOutOfResources and runs nothing; `stream_create`, `event_create`:
// the creation is refused with cudaErrorMemoryAllocation and the handle is left as it was;
// `mem_get_info`: cudaMemGetInfo answers cudaErrorUnknown and leaves both sizes as they were
// (free memory that cannot be read).
enum class FaultSite {
  device_alloc,
  host_alloc,
  vmm_create,
  graph_instantiate,
  capture,
  kernel_launch,
  async_copy,
  vmm_map,
  vmm_unmap,
  wait,
  event_record,
  graph_launch,
  stream_create,
  event_create,
  mem_get_info
};
void inject_fault(FaultSite site, int nth);
// Host registration of any range overlapping [ptr, ptr + bytes) is refused (out of memory).
void refuse_host_register(const void* ptr, size_t bytes);
void clear_faults();

// While on, the memory of a freed device allocation is kept, and the next cudaMalloc of the same
// size on a card of the same ordinal is handed that address back (the last freed first, its bytes
// as they were), as a driver that caches its allocations may do; off (the default) frees the kept
// memory. It lets a test place a second allocation where a freed one was.
void set_device_address_reuse(bool on);

// cuBLASLt: while `splits` is 2 or more, cublasLtMatmulAlgoGetHeuristic answers only with an
// algorithm of that split-K count (the plain one is withheld); 0 or 1 restores the plain one.
void set_lt_split_k_only(int splits);
// cuBLASLt: cublasLtMatmulAlgoCheck refuses (CUBLAS_STATUS_NOT_SUPPORTED) every product of
// `width` output columns; a negative width refuses none. clear_faults clears both hooks.
void refuse_lt_width(int64_t width);

// cuBLAS: one call to cublasGemmEx or cublasSetWorkspace as recorded while record_blas_calls is
// on. A product's fields hold its arguments (the types and compute type as their enum values);
// a workspace call fills `workspace` and `workspace_bytes` only. `status` is what the call answered.
struct BlasCall {
  std::string name;  // "cublasGemmEx" or "cublasSetWorkspace"
  const void* handle;
  int transa, transb;
  int m, n, k;
  int a_type, b_type, c_type;
  int lda, ldb, ldc;
  int compute, algo;
  float alpha, beta;
  const void* a;
  const void* b;
  const void* c;
  const void* workspace;
  size_t workspace_bytes;
  int status;
};
// Starts (true) keeping a record of every cublasGemmEx and cublasSetWorkspace call (from any
// thread), dropping earlier records; false stops keeping them. While `skip_products` is set, a
// recorded product that passes its argument checks answers success without running (nothing is
// written, nothing is queued), so a test can follow large products at no cost.
void record_blas_calls(bool on, bool skip_products = false);
// The calls recorded since record_blas_calls(true), in the order they were made.
std::vector<BlasCall> blas_calls();
// cuBLAS: the nth call from now of `name` ("cublasGemmEx" or "cublasSetWorkspace") answers
// `status` and does nothing else; nth 0 or less drops the fault. clear_faults drops it too.
void fail_blas_call(const char* name, int nth, int status);

// Makes a driver entry point (by its base name, such as "cuMemMap") missing or present again.
void set_entry_point_missing(const char* name, bool missing);
// NVML present (default) or absent.
void set_nvml_present(bool present);
// One NVML function (by name, such as "nvmlDeviceGetPowerUsage") missing or present again.
void set_nvml_function_missing(const char* name, bool missing);

// The device clock (global timer, clock64, __nanosleep) runs `factor` times slower than real
// time. Also set by TREVIK_HOST_CLOCK_SLOWDOWN.
void set_device_clock_slowdown(double factor);
// Copies take at least bytes / rate seconds (0: as fast as memcpy).
void set_copy_rate(double bytes_per_second);
// The same for copies enqueued on one card's streams (by visible ordinal); it takes the place
// of the global rate for that card until clear_faults.
void set_copy_rate(double bytes_per_second, int device);

// The compute capabilities (major * 10 + minor) a kernel was built for; by default 120 and 89.
void set_kernel_architectures(const void* func, std::vector<int> ccs);
template <class T>
void set_kernel_architectures(T* func, std::vector<int> ccs) {
  set_kernel_architectures(reinterpret_cast<const void*>(func), std::move(ccs));
}

// Programmatic dependent launch. `serial` (the default): a dependent starts when its primary
// ends, so griddepcontrol.wait returns at once. `early_start`: a kernel launched with
// programmatic stream serialisation right behind another kernel on the same stream starts as
// soon as every block of that kernel has called launch_dependents or exited, and its
// griddepcontrol.wait blocks until that kernel has ended - a kernel that reads its primary's
// output before the wait then reads stale data, as it may on a card.
enum class ProgrammaticLaunch { serial, early_start };
void set_programmatic_launch(ProgrammaticLaunch mode);

// A non-cooperative grid whose resident blocks (as many as the card holds) have all only slept
// for this long while further blocks wait to start cannot progress: the launch fails as a
// stuck block's does. Default 10 s.
void set_resident_stall_limit(double seconds);

// At most `blocks` blocks of a non-cooperative grid run at once, fewer than the card holds,
// as when other work occupies the card's SMs; 0 lifts the limit.
void set_resident_block_limit(unsigned blocks);

// Holds block `block` (linear index) of the next grid that runs `func` at its first sleep or
// clock read, as a block the card has stopped scheduling would stand: its threads wait there
// until release_held_block. One grid takes the hold; the other blocks run on.
void hold_block(const void* func, unsigned block);
template <class T>
void hold_block(T* func, unsigned block) {
  hold_block(reinterpret_cast<const void*>(func), block);
}
// Whether the held block stands at its hold now.
bool held_block_waiting();
// Lets the held block go on (and drops a hold no grid has taken yet).
void release_held_block();

// How many threads the cuBLAS, cuBLASLt and CUB work spreads over (0: one per host core). The
// results are the same bits whatever the number.
void set_library_workers(unsigned workers);

// Whether the tensor-core products and the cuBLAS and cuBLASLt products take their 256-bit
// vector path (AVX2 with the half conversions, F16C), which a processor with them takes by
// default; false forces the portable path. Both give the same bits. Returns whether the vector
// path is in use afterwards (never on a processor without AVX2 and F16C).
bool set_wide_products(bool on);

// Puts a card into the sticky error state, as a fault of a running kernel would.
void raise_sticky_error(int device, cudaError_t error);

// One accepted kernel launch: the kernel, its shape, its dynamic shared memory and whether it
// carried programmatic stream serialisation.
struct LaunchRecord {
  const void* func;
  dim3 grid;
  dim3 block;
  size_t dynamic_smem;
  bool programmatic;
};
// Starts keeping a record of every accepted launch (from any thread), dropping earlier ones;
// false stops keeping them.
void record_launches(bool on);
// The launches recorded since record_launches(true), in the order they were accepted.
std::vector<LaunchRecord> launch_records();
// The records of one kernel.
template <class T>
std::vector<LaunchRecord> launch_records(T* func) {
  std::vector<LaunchRecord> mine;
  for (const LaunchRecord& r : launch_records())
    if (r.func == reinterpret_cast<const void*>(func)) mine.push_back(r);
  return mine;
}

}  // namespace trevik::hostcuda
