#include "platform/gpu/nvml_library.h"

#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#else
#include "platform/dll.h"
#endif

namespace trevik::core {

void* nvml_symbol(const char* name) {
#if defined(TREVIK_FLAVOUR_HOST)
  return hostcuda::nvml_symbol(name);
#else
  // Loaded once; a library that stays loaded for the rest of the process.
  static const platform::DllHandle library = platform::load_nvml();
  return library.symbol(name);
#endif
}

}  // namespace trevik::core
