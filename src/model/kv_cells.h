// A block of a session's cache cells in host memory, as the model interfaces name it. The
// record lives with the conversation store, which carries blocks between sessions and files.
#pragma once

#include "core/kv_cells.h"

namespace trevik::model {
using core::KvCells;
}  // namespace trevik::model
