#include "models/gemma4/adapter.h"

namespace trevik::models::gemma4 {

const char* Adapter::name() const {
  return "gemma4";
}

}  // namespace trevik::models::gemma4
