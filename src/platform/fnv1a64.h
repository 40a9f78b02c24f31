// FNV-1a over 64 bits, continued from a caller's state so that a hash can be fed piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevik::platform {

// The published offset basis; callers with an identity of their own start elsewhere.
inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

// Continues FNV-1a 64 over `length` bytes from `state` and returns the new state.
uint64_t fnv1a64(const void* bytes, size_t length, uint64_t state);

}  // namespace trevik::platform
