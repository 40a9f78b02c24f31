// The byte stride of one routed-expert blob, shared by the expert tiers and the sessions'
// staging buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "models/hy4flash/pack_reader.h"

namespace trevik::models::hy4flash {

// The largest blob of the layout rounded up to a whole number of every block the present
// layers use (and of 16 bytes); 0 when no layer has a blob.
uint64_t expert_blob_stride(const std::vector<Hy4ExpertLayer>& layout);

}  // namespace trevik::models::hy4flash
