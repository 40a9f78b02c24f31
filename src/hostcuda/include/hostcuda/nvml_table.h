// Host flavour only: the in-process NVML. The engine's NVML loader looks its functions up here
// instead of loading the NVML library.
#pragma once

namespace trevik::hostcuda {

// The NVML function of that name; null when NVML is absent (see testing.h) or the name unknown.
void* nvml_symbol(const char* name);

}  // namespace trevik::hostcuda
