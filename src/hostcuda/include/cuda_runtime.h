// Host flavour: stand-in for the CUDA runtime header. Declares only what the engine uses,
// with CUDA's names, types, values and error codes.
#pragma once

#include <type_traits>
#include <utility>

#include "cuda_runtime_api.h"
#include "driver_types.h"
#include "hostcuda/device.h"
#include "vector_types.h"

namespace trevik::hostcuda {

// A launch's arguments, converted to the kernel's parameter types and packed once at the call.
// `call` runs the kernel on its own by-value copy of them (once per device thread); `release`
// frees the pack. The stand-in owns the pack from the moment `launch_kernel` is called, whatever
// it returns.
struct KernelArgs {
  void* pack;
  void (*call)(void* pack);
  void (*release)(void* pack);
};

// Launches the kernel `func` with `args` as a grid with the configuration and its attributes.
// `param_bytes` is the size of the kernel's parameter record.
cudaError_t launch_kernel(const cudaLaunchConfig_t* config, const void* func, KernelArgs args,
                          size_t param_bytes = 0);

// One argument of a pack, direct-initialised from what the caller passed.
template <size_t I, class T>
struct PackedArg {
  template <class A>
  explicit PackedArg(A&& a) : value(std::forward<A>(a)) {}
  T value;
};

template <class Seq, class... Params>
struct KernelPack;
template <size_t... I, class... Params>
struct KernelPack<std::index_sequence<I...>, Params...> : PackedArg<I, Params>... {
  template <class... Args>
  explicit KernelPack(void (*k)(Params...), Args&&... args)
      : PackedArg<I, Params>(std::forward<Args>(args))..., kernel(k) {}
  void (*kernel)(Params...);

  // Each parameter is passed from an lvalue, so every call gets its own copy.
  HOSTCUDA_JUMP_RETURN static void call(void* p) {
    auto& pack = *static_cast<KernelPack*>(p);
    pack.kernel(static_cast<PackedArg<I, Params>&>(pack).value...);
  }
  static void release(void* p) { delete static_cast<KernelPack*>(p); }
};

// The size of a kernel's parameter record: each parameter at its alignment, in order.
template <typename... Params>
constexpr size_t parameter_record_bytes() {
  size_t bytes = 0;
  ((bytes = (bytes + alignof(Params) - 1) / alignof(Params) * alignof(Params) + sizeof(Params)), ...);
  return bytes;
}

// Host address of a symbol (a __device__ or __constant__ variable is an ordinary global here).
// Copies to and from the current card's instance of a __device__ or __constant__ variable of
// `symbol_bytes` bytes, in stream order.
cudaError_t copy_to_symbol(void* symbol, size_t symbol_bytes, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind, cudaStream_t stream, bool async);
cudaError_t copy_from_symbol(void* dst, const void* symbol, size_t symbol_bytes, size_t count, size_t offset,
                             cudaMemcpyKind kind, cudaStream_t stream, bool async);

// Device side of conditional graph nodes: sets the value a conditional node reads.
void set_graph_conditional(cudaGraphConditionalHandle handle, unsigned value);

}  // namespace trevik::hostcuda

inline void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value) {
  ::trevik::hostcuda::set_graph_conditional(handle, value);
}

// The typed launch: arguments are converted to the kernel's parameter types and copied once,
// at the call; every device thread then receives its own by-value copy.
template <typename... ExpTypes, typename... ActTypes>
cudaError_t cudaLaunchKernelEx(const cudaLaunchConfig_t* config, void (*kernel)(ExpTypes...), ActTypes&&... args) {
  static_assert(sizeof...(ExpTypes) == sizeof...(ActTypes), "kernel argument count");
  using Pack = ::trevik::hostcuda::KernelPack<std::index_sequence_for<ExpTypes...>, std::decay_t<ExpTypes>...>;
  auto* pack = new Pack(kernel, std::forward<ActTypes>(args)...);
  return ::trevik::hostcuda::launch_kernel(config, reinterpret_cast<const void*>(kernel),
                                           {pack, &Pack::call, &Pack::release},
                                           ::trevik::hostcuda::parameter_record_bytes<std::decay_t<ExpTypes>...>());
}

template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
template <class T>
cudaError_t cudaHostAlloc(T** ptr, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}

template <class T>
cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
template <class T>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}
template <class T>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, T func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, reinterpret_cast<const void*>(func), blockSize,
                                                       dynamicSMemSize);
}
template <class T>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, T func, int blockSize,
                                                                   size_t dynamicSMemSize, unsigned int flags) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, reinterpret_cast<const void*>(func),
                                                                blockSize, dynamicSMemSize, flags);
}
template <class T>
cudaError_t cudaOccupancyMaxActiveClusters(int* numClusters, T* func, const cudaLaunchConfig_t* config) {
  return cudaOccupancyMaxActiveClusters(numClusters, reinterpret_cast<const void*>(func), config);
}
template <class T>
cudaError_t cudaGetFuncBySymbol(cudaFunction_t* functionPtr, T* kernel) {
  return cudaGetFuncBySymbol(functionPtr, reinterpret_cast<const void*>(kernel));
}
template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return ::trevik::hostcuda::copy_to_symbol(const_cast<void*>(reinterpret_cast<const void*>(&symbol)), sizeof(T), src,
                                            count, offset, kind, nullptr, false);
}
template <class T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                    cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = 0) {
  return ::trevik::hostcuda::copy_to_symbol(const_cast<void*>(reinterpret_cast<const void*>(&symbol)), sizeof(T), src,
                                            count, offset, kind, stream, true);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return ::trevik::hostcuda::copy_from_symbol(dst, reinterpret_cast<const void*>(&symbol), sizeof(T), count, offset,
                                              kind, nullptr, false);
}
