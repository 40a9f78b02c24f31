// The GGUF view of a pack: the meta's "gguf_kv" as GGUF metadata and its
// "tensors" as a tensor directory whose offsets address the pack's bytes.
#pragma once

#include <string>

#include "pack/gguf.h"
#include "pack/json.h"
#include "pack/pack_file.h"

namespace trevik::pack {

GgufValue gguf_value_from_json(const JsonValue& value);

// Builds the view of a pack whose meta is loaded and registers it under the
// pack's path. False with a message; nothing is registered then.
bool register_virtual_gguf(const PackFile& pack, std::string& error);

}  // namespace trevik::pack
