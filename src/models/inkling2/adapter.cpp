#include "models/inkling2/adapter.h"

namespace trevik::models::inkling2 {

const char* Adapter::name() const {
  return "inkling2";
}

}  // namespace trevik::models::inkling2
