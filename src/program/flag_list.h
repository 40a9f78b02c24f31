// The names of every flag the engine knows, engine and model flags alike, in
// ascending byte order; printed by --list-flags.
#pragma once

#include <cstddef>

namespace trevik::program {

inline constexpr size_t kFlagCount = 144;
extern const char* const kFlagNames[kFlagCount];

}  // namespace trevik::program
