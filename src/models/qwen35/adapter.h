// The adapter of the qwen35 and qwen35moe architectures: one class for both,
// told apart by its model kind.
//
// Loading the family's weights is not built yet: start-up gets the interface's
// defaults and its check refuses every pack.
#pragma once

#include <cstdint>

#include "model/model_adapter.h"

namespace trevik::models::qwen35 {

class Adapter : public model::UnbuiltFamilyAdapter {
 public:
  explicit Adapter(int32_t kind) : kind_(kind) {}

  const char* name() const override;

 private:
  int32_t kind_ = 0;  // 0 dense (qwen35), 1 routed experts (qwen35moe)
};

}  // namespace trevik::models::qwen35
