#include "models/qwen4exp/adapter.h"

namespace trevik::models::qwen4exp {

const char* Adapter::name() const {
  return "qwen4exp";
}

}  // namespace trevik::models::qwen4exp
