// The byte sizes this folder's tests write their figures in (kMiB is the conversation files').
#pragma once

#include <cstdint>

#include "core/conv_format.h"

namespace trevik::core {

inline constexpr uint64_t kGiB = 1ull << 30;

}  // namespace trevik::core
