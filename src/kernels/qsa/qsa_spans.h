// Host checks of the device spans a QSA launcher is given.
#pragma once

#include <cstdint>

namespace trevik::kernels {

struct QsaSpan {
  const void* p;
  uint64_t bytes;
};

// Non-null, 4-byte aligned, and inside the address space.
inline bool qsa_span_ok(const QsaSpan& s) {
  const uint64_t a = reinterpret_cast<uintptr_t>(s.p);
  return s.p && a % 4 == 0 && s.bytes <= UINT64_MAX - a;
}

inline bool qsa_spans_overlap(const QsaSpan& x, const QsaSpan& y) {
  const uint64_t a = reinterpret_cast<uintptr_t>(x.p), b = reinterpret_cast<uintptr_t>(y.p);
  return a < b + y.bytes && b < a + x.bytes;
}

}  // namespace trevik::kernels
