// One block of a session's cache cells in host memory: what read_cells fills
// and write_cells takes back. The serve runtime and the conversation store
// carry blocks without looking inside the planes; the format code and the
// geometry words belong to the family that wrote the block.
#pragma once

#include <array>
#include <cstdint>

#include "core/conversation_buffer.h"

namespace trevik::core {

// One K/V layer's (or one drafter cache's) cells. `layer` is the block's
// format code; `cells` the positions it holds, from 0. The store reads the
// cells, granularity and compressed rows; the other words travel unchanged.
// Moving a block takes its planes and leaves the source empty.
struct KvCells {
  std::int32_t layer = 0;
  std::uint64_t cells = 0;
  std::uint64_t word3 = 0;
  std::uint64_t word4 = 0;
  std::uint64_t granularity = 0;
  std::uint64_t compressed_rows = 0;
  std::uint64_t word7 = 0;
  // Parts 0..3 hold the same bytes per cell, part 4 the same per compressed row.
  std::array<ConversationBuffer, 5> parts;
};

}  // namespace trevik::core
