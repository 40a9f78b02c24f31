// The qwen35 hyper-parameters: the pack's GGUF metadata read into one dense::Config.
#pragma once

#include <string>

#include "dense/config.h"
#include "pack/gguf.h"

namespace trevik::models::qwen35 {

// Fills a fresh record; `error` (empty on entry) holds the first error found, and the record is
// used only when it stays empty.
dense::Config read_config(const pack::GgufFile& gguf, std::string& error);

}  // namespace trevik::models::qwen35
