// The adapter of the hy4flash architecture.
//
// Loading the family's weights is not built yet: start-up gets the interface's
// defaults and its check refuses every pack.
#pragma once

#include "model/model_adapter.h"

namespace trevik::models::hy4flash {

class Adapter : public model::UnbuiltFamilyAdapter {
 public:
  Adapter() = default;
  const char* name() const override;
};

}  // namespace trevik::models::hy4flash
