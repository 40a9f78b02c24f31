// The widths the fused prompt experts are built for: the hidden size and an expert's FFN size.
#pragma once

#include <cstdint>

inline constexpr int64_t kH = 2560, kF = 640;
