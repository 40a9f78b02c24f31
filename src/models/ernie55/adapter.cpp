#include "models/ernie55/adapter.h"

namespace trevik::models::ernie55 {

const char* Adapter::name() const {
  return "ernie55";
}

}  // namespace trevik::models::ernie55
