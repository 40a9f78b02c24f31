// Whether native_q8_0_mmvq takes rows of 1,024 or more values one a block (a card's way: a long
// row's reads spread over the most blocks) or grouped as shorter rows go (the stand-in's: four a
// block for one to three columns, two for four to eight, so that it starts, synchronises and sums
// a quarter or half as many blocks). Each output is summed in the same order either way, so the
// bits are the same; a test may set either.
#pragma once

namespace trevik::kernels {

bool q80_long_rows_alone();
void set_q80_long_rows_alone(bool alone);

}  // namespace trevik::kernels
