#pragma once

// Token passes of the IQ row drivers: how many of the remaining tokens the
// next pass takes. Each pass reads every weight row of the range once.

namespace trevik::kernels::cpu {

// Job-row and block-row drivers of the AVX2 and AVX-VNNI builds: variant 0
// takes 4 while 7 or more remain, then the rest; variant 1 at most 4.
constexpr int iq256_row_pass(int variant, int rest) {
  return variant == 0 ? (rest <= 6 ? rest : 4) : (rest < 4 ? rest : 4);
}
// Gate/up drivers of both builds: 8 while 8 remain, then the rest.
constexpr int iq256_gu_pass(int rest) {
  return rest >= 8 ? 8 : rest;
}
// IQ1 driver: the rest when 6 or fewer remain, else 4.
constexpr int iq1_pass(int rest) {
  return rest <= 6 ? rest : 4;
}
// AVX-512 entries: passes of `limit` tokens (8 in the plain, SwiGLU and
// gate/up rows, 6 for IQ1_M, 4 in the second plain-row form), the last one
// shorter.
constexpr int iq512_pass(int limit, int rest) {
  return rest < limit ? rest : limit;
}

}  // namespace trevik::kernels::cpu
