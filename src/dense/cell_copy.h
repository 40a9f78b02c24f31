// Copies of one K/V plane between the card (the resident positions) plus page-locked host
// memory (the streamed ones) and a piece-wise host buffer of a cells block.
#pragma once

#include <cstdint>

#include "core/conversation_buffer.h"

namespace trevik::dense {

// Sizes `pieces` to `bytes` and fills it: the first `resident` bytes from the device plane
// (rows of `row_bytes`, `row_pitch` apart; 0: contiguous), the rest from `host_area`.
bool kv_copy_out(const void* plane, const void* host_area, uint64_t resident,
                 core::ConversationBuffer& pieces, uint64_t bytes, uint64_t row_bytes, uint64_t row_pitch);
// The reverse; false at once when `pieces` holds fewer than `bytes`.
bool kv_copy_in(void* plane, void* host_area, uint64_t resident, const core::ConversationBuffer& pieces,
                uint64_t bytes, uint64_t row_bytes, uint64_t row_pitch);

}  // namespace trevik::dense
