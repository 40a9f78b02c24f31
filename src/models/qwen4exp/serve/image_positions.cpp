/*
 * Checks picture spans and turns them into rotary positions. A running shift links index to
 * position: text sits at index plus shift, and a grid lowers the shift when it takes fewer
 * positions than tokens. image_block relies on the order image_spans_error checks.
 */
#include "models/qwen4exp/serve/image_positions.h"

#include <algorithm>

namespace trevik::models::qwen4exp::serve {

bool is_grid(const ImageSpan& s) {
  // The 64-bit product keeps large sides from overflowing.
  return s.columns > 0 && s.rows > 0 && static_cast<int64_t>(s.columns) * s.rows == s.tokens;
}

std::string image_spans_error(const std::vector<ImageSpan>& spans, int64_t entries) {
  int64_t end = 0;  // one past the previous span
  for (const ImageSpan& s : spans) {
    const int64_t first = s.first, last = static_cast<int64_t>(s.first) + s.tokens;
    // A first equal to end passes, so spans may touch.
    if (first < 0 || s.tokens < 1 || first < end || last > entries) return "image positions: a span outside the table";
    end = last;
  }
  return {};
}

std::vector<std::array<int32_t, 3>> image_block(const std::vector<ImageSpan>& spans, int64_t entries) {
  std::vector<std::array<int32_t, 3>> block(static_cast<size_t>(std::max<int64_t>(entries, 0)));
  int64_t shift = 0, i = 0;
  const auto plain = [&](int64_t upto) {
    for (; i < upto && i < entries; ++i) {
      const int32_t p = static_cast<int32_t>(i + shift);
      block[static_cast<size_t>(i)] = {p, p, p};
    }
  };
  // For 3 columns x 2 rows at entry 2, token 4 gets {2, 3, 3}; the shift becomes 3 - 6 = -3, so
  // entry 8 gets position 5.
  for (const ImageSpan& s : spans) {
    plain(s.first);
    const int64_t g = shift + s.first;
    const bool grid = is_grid(s);
    for (int64_t j = 0; j < s.tokens && i < entries; ++j, ++i) {
      if (grid)
        block[static_cast<size_t>(i)] = {static_cast<int32_t>(g), static_cast<int32_t>(g + j / s.columns),
                                         static_cast<int32_t>(g + j % s.columns)};
      else
        block[static_cast<size_t>(i)] = {static_cast<int32_t>(g + j), static_cast<int32_t>(g + j),
                                         static_cast<int32_t>(g + j)};
    }
    if (grid) shift += std::max(s.columns, s.rows) - static_cast<int64_t>(s.tokens);
  }
  plain(entries);
  return block;
}

int64_t image_position_shift(const std::vector<ImageSpan>& spans) {
  int64_t shift = 0;
  // Must add the same amounts as image_block.
  for (const ImageSpan& s : spans)
    if (is_grid(s)) shift += std::max(s.columns, s.rows) - static_cast<int64_t>(s.tokens);
  return shift;
}

}  // namespace trevik::models::qwen4exp::serve
