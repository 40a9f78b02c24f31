// The full-weight MoE test pack widened to more routed experts a layer: the loan and split-read
// tests take it so that a card's cache has room to lend a chunk's buffers beside its experts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/description_copy.h"
#include "tests/support/pack_copy.h"
#include "tests/support/qwen4exp_pack.h"
#include "tests/support/qwen4exp/forward_ref.h"

namespace trevik::test {

// The description of the full-weight MoE pack with `experts` routed experts a layer, read from the
// copy an earlier process of the build kept (seeding and quantizing the 28-expert pack's values
// costs some 8 CPU-s, reading its copy a few tenths).
inline tools::packgen::PackSpec full_moe_description(int64_t experts) {
  return description_copy("qwen4exp_full_moe_" + std::to_string(experts) + "_experts", [experts] {
    Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
    spec.experts = experts;
    return qwen4exp_pack_spec(spec);
  });
}

// The reference's shape of that pack.
inline qwen4exp_ref::Shape full_moe_shape(int64_t experts) {
  qwen4exp_ref::Shape shape;
  shape.experts = experts;
  shape.experts_used = qwen4exp_full_moe_spec().experts_used;
  return shape;
}

// Copies that pack to `path`; it is described (some seconds of CPU) only when no process of this
// build has written it yet.
inline bool copy_full_moe_pack(int64_t experts, const std::string& path, std::string& error) {
  std::optional<tools::packgen::PackSpec> described;
  const auto describe = [&]() -> const tools::packgen::PackSpec& {
    if (!described) described = full_moe_description(experts);
    return *described;
  };
  return pack_copy("full_moe_" + std::to_string(experts) + "_experts", describe, path, error);
}

}  // namespace trevik::test
