// A slot's picture spans and the row block of the image position table they give: each entry
// holds three rotary positions (temporal, row, column); a picture laid out as a grid gives its
// tokens the row and column of their patch, and the text after it moves on by the grid's
// larger side.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trevik::models::qwen4exp::serve {

// One picture's positions: the first position, the tokens, and the grid's columns and rows.
struct ImageSpan {
  int32_t first = 0;
  int32_t tokens = 0;
  int32_t columns = 0;
  int32_t rows = 0;
};

// Whether a span is a grid: columns > 0, rows > 0 and columns x rows = tokens.
bool is_grid(const ImageSpan& s);

// "" when the spans fit a block of `entries` entries: in order, not overlapping, first >= 0,
// tokens >= 1 and first + tokens <= entries; else "image positions: a span outside the table".
std::string image_spans_error(const std::vector<ImageSpan>& spans, int64_t entries);

// The block's entries for spans that passed `image_spans_error`.
std::vector<std::array<int32_t, 3>> image_block(const std::vector<ImageSpan>& spans, int64_t entries);

// The position shift of spans kept without rows of their own: the sum over the grid spans of
// max(columns, rows) - tokens.
int64_t image_position_shift(const std::vector<ImageSpan>& spans);

}  // namespace trevik::models::qwen4exp::serve
