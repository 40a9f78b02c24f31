// The CPU expert pool's conversion of a float activation row to Q8_0 blocks of 32, written from
// the block format: per block the largest magnitude amax of the float values, quants float(x)
// times the float 127 / amax rounded to nearest (ties to even), and the scale amax / 127 in float
// kept as its nearest fp16 value (ties to even). A reference that follows the pool reads its
// codes and scales from here, and where a value or a scale lies at a half-way point it may take
// the other side (`other_code`, `other_scale`).
#pragma once

#include <cstddef>
#include <vector>

namespace trevik::testing_support {

struct PoolQ80 {
  std::vector<int> q;       // per value, the code
  std::vector<double> at;   // per value, x times 127 / amax in double: its place between two codes
  std::vector<float> amax;  // per block
  std::vector<float> d;     // per block, amax / 127 in float (the scale before its fp16 code)
  std::vector<double> dh;   // per block, d read back through its fp16 code
  std::vector<float> id;    // per block, 127 / amax in float (0 for a block of zeros)
};

// The pool's grid of x (a whole number of blocks of 32 values).
PoolQ80 pool_q80(const std::vector<double>& x);

// The code on the other side of value i's place from its code (clamped to +-127; the code itself
// in a block of zeros).
int pool_q80_other_code(const PoolQ80& g, size_t i);

// How far value i lies from the midpoint of its two codes, in code steps (0 at the midpoint,
// 0.5 on a code; 0.5 in a block of zeros).
double pool_q80_code_margin(const PoolQ80& g, size_t i);

// The spacing of the fp16 values about m > 0 (the subnormals' below 2^-14).
double half_ulp(double m);

// The fp16 value nearest v (ties to even; saturating at 65504), the fp16 neighbour on v's other
// side, and how far v lies from their midpoint relative to |v| (0 for v = 0).
double half_nearest(double v);
double half_other(double v);
double half_margin(double v);

}  // namespace trevik::testing_support
