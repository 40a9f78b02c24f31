#include "models/glm5next/adapter.h"

namespace trevik::models::glm5next {

const char* Adapter::name() const {
  return "glm5next";
}

}  // namespace trevik::models::glm5next
