// The adapter of the inkling2 architecture.
//
// Loading the family's weights is not built yet: start-up gets the interface's
// defaults and its check refuses every pack.
#pragma once

#include "model/model_adapter.h"

namespace trevik::models::inkling2 {

class Adapter : public model::UnbuiltFamilyAdapter {
 public:
  Adapter() = default;
  const char* name() const override;
};

}  // namespace trevik::models::inkling2
