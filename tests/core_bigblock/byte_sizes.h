// The byte size this folder's tests write their figures in.
#pragma once

#include <cstdint>

namespace trevik::core {

inline constexpr std::uint64_t MiB = 1ull << 20;

}  // namespace trevik::core
