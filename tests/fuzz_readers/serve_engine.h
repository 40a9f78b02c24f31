// The serve runtime over a test family, started as the engine's main loop would start it, for
// the fuzz targets that drive request lines. Replies go to /dev/null: the targets check that
// nothing crashes, leaks or runs away.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "program/serve/session_runtime.h"
#include "tests/support/serve_family.h"

namespace fuzz_support {

template <class Model, class Session>
struct ServeEngine {
  trevik::program::CommonOptions options;
  std::string error;
  trevik::test::ServeFamilyConfig config;
  std::unique_ptr<Model> model;
  std::unique_ptr<trevik::program::serve::SessionRuntime> runtime;

  // `set` adjusts the options after the common ones; `positions` sizes the KV pool.
  template <class Set>
  ServeEngine(Set set, int64_t positions) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    options.slots = 0;
    options.end_ids = {259};
    set(options);
    model = std::make_unique<Model>(config);
    auto pool = std::make_shared<trevik::test::ServePool>();
    pool->capacity = positions;
    trevik::model::SessionList list;
    list.push_back(std::make_unique<Session>(config, pool));
    runtime = std::make_unique<trevik::program::serve::SessionRuntime>(options, nullptr, error, model.get(),
                                                                        std::move(list));
    runtime->startup();
  }
};

}  // namespace fuzz_support
