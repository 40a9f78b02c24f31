/*
 * Fills two tables of cosine and sine pairs that together cover large positions, one by single
 * positions and one by steps of kRopeFineRows.
 */
#include <cmath>

#include "models/gemma4/attn.h"

namespace trevik::models::gemma4 {

void rope_tables(int32_t head_dim, int32_t rope_pairs, double base, int64_t positions, std::vector<float>& fine,
                 std::vector<float>& coarse) {
  const int32_t pairs = head_dim / 2;
  // Pairs from rope_pairs on keep frequency 0, so their entries are cosine 1 and sine 0, which
  // rotates nothing.
  std::vector<double> freq(static_cast<size_t>(pairs), 0.0);
  for (int32_t i = 0; i < pairs && i < rope_pairs; ++i)
    freq[static_cast<size_t>(i)] = std::pow(base, -2.0 * i / static_cast<double>(head_dim));
  const auto fill = [&](std::vector<float>& table, int64_t rows, double step) {
    table.assign(static_cast<size_t>(rows * head_dim), 0.0f);
    for (int64_t r = 0; r < rows; ++r)
      for (int32_t i = 0; i < pairs; ++i) {
        const double angle = static_cast<double>(r) * step * freq[static_cast<size_t>(i)];
        table[static_cast<size_t>(r * head_dim + 2 * i)] = static_cast<float>(std::cos(angle));
        table[static_cast<size_t>(r * head_dim + 2 * i + 1)] = static_cast<float>(std::sin(angle));
      }
  };
  fill(fine, kRopeFineRows, 1.0);
  // Coarse row r holds the angles of position r times kRopeFineRows.
  fill(coarse, rope_coarse_rows(positions), static_cast<double>(kRopeFineRows));
}

}  // namespace trevik::models::gemma4
