// The adapter of the glm5next architecture.
//
// Loading the family's weights is not built yet: start-up gets the interface's
// defaults and its check refuses every pack.
#pragma once

#include "model/model_adapter.h"

namespace trevik::models::glm5next {

class Adapter : public model::UnbuiltFamilyAdapter {
 public:
  Adapter() = default;
  const char* name() const override;
};

}  // namespace trevik::models::glm5next
