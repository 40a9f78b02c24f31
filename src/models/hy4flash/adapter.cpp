#include "models/hy4flash/adapter.h"

namespace trevik::models::hy4flash {

const char* Adapter::name() const {
  return "hy4flash";
}

}  // namespace trevik::models::hy4flash
