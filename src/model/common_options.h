// The engine's option record as the model interfaces see it. The engine entry
// fills it from the command line; a family may derive a larger record from it
// through its adapter's make_options and parse its own flags into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu_cards.h"

namespace trevik::model {

struct CommonOptions {
  virtual ~CommonOptions() = default;

  int32_t spec = 0;             // --spec, the verify window length
  int64_t max_context = 8192;   // --max-context
  bool kv_pool = true;          // --kv-pool
  std::string ple_io = "direct";  // --ple-io
  GpuCards gpus;                // the chosen cards
};

}  // namespace trevik::model

namespace trevik::program {
using CommonOptions = model::CommonOptions;
}
