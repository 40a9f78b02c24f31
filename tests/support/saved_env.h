// An environment variable's value as it was when the object was made, to be put back later (set
// again, or removed when it had none).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace trevik::testing_support {

class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  void restore() const {
    if (value_)
      ::setenv(name_.c_str(), value_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> value_;
};

}  // namespace trevik::testing_support
