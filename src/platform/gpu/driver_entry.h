// CUDA driver entry points looked up by name through the runtime.
#pragma once

namespace trevik::core {

// Looks a CUDA driver entry point up by name (driver interface 12.0). False,
// with `function` unchanged and the CUDA error cleared, when it is missing.
bool resolve_driver_entry(const char* name, void*& function);

}  // namespace trevik::core
