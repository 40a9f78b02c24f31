// The numeric conversions a load plan's items may ask for on the way from the
// file to their destination. They run on the CPU, on the reader thread that
// read the bytes, and produce exactly the bits the kernels expect.
#pragma once

#include <cstdint>

namespace trevik::pack {

// fp32 to IEEE fp16 bits, round to nearest even (NaN 0x7E00 and infinity
// 0x7C00 with the sign; magnitudes of 65520 and up become infinity).
uint16_t fp16_from_f32(float value);
// fp16 bits to the fp32 of the same value.
float f32_from_fp16(uint16_t bits);

// Writes LoadPlan::output_bytes(conversion, n) bytes of converted data at
// `destination` from n bytes at `source` (no overlap). n is a whole number of
// the conversion's elements. An unknown code writes nothing.
void convert_chunk(uint8_t conversion, const void* source, uint64_t n, void* destination);

}  // namespace trevik::pack
