#include "models/qwen35/adapter.h"

namespace trevik::models::qwen35 {

const char* Adapter::name() const {
  return kind_ == 0 ? "qwen35" : "qwen35moe";
}

}  // namespace trevik::models::qwen35
