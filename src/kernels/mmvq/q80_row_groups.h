// Whether native_q8_0_mmvq groups its rows as a card takes them or as the stand-in does. A card
// takes one column's rows four a block below 1,024 values and one a block from there on (a long
// row's reads spread over the most blocks), long rows of two or three columns one a block, and
// four to eight columns on the tensor-core kernel or two rows a block (one for long rows). The
// stand-in, where every block costs a barrier and a lane reduction, takes NC columns' rows
// 32 / NC a block whatever their length; the host flavour alone builds that grouping. Each output
// is summed in the same order either way, so the bits are the same; a test may set either.
#pragma once

namespace trevik::kernels {

bool q80_rows_as_card();
void set_q80_rows_as_card(bool card);

}  // namespace trevik::kernels
