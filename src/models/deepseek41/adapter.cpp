#include "models/deepseek41/adapter.h"

namespace trevik::models::deepseek41 {

const char* Adapter::name() const {
  return "deepseek41";
}

}  // namespace trevik::models::deepseek41
