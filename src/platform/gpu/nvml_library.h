// The NVML functions the GPU layer binds by name. In the host flavour NVML is the stand-in's
// in-process table; in the cuda flavour it is the system's library, loaded at run time.
#pragma once

namespace trevik::core {

// The address of an NVML function; null when NVML or the function is missing.
void* nvml_symbol(const char* name);

// NVML functions' signatures, written out so that no NVML header is needed.
using NvmlDevice = void*;
using NvmlInitFn = int (*)();
using NvmlShutdownFn = int (*)();
using NvmlCountFn = int (*)(unsigned*);
using NvmlHandleByIndexFn = int (*)(unsigned, NvmlDevice*);
using NvmlHandleByBusIdFn = int (*)(const char*, NvmlDevice*);
using NvmlNameFn = int (*)(NvmlDevice, char*, unsigned);
using NvmlCcFn = int (*)(NvmlDevice, int*, int*);
struct NvmlMemory {
  unsigned long long total, free, used;
};
using NvmlMemoryFn = int (*)(NvmlDevice, NvmlMemory*);
using NvmlUintFn = int (*)(NvmlDevice, unsigned*);
using NvmlClockFn = int (*)(NvmlDevice, int, unsigned*);

inline constexpr int kNvmlNotSupported = 3;
inline constexpr int kNvmlClockSm = 1;
inline constexpr int kNvmlClockMem = 2;

template <class F>
F nvml_function(const char* name) {
  return reinterpret_cast<F>(nvml_symbol(name));
}

}  // namespace trevik::core
