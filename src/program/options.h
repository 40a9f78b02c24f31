// The engine's option record, as the engine entry names it. The record lives with the model
// interfaces, which every family reads it through.
#pragma once

#include "model/common_options.h"

namespace trevik::program {
using model::CommonOptions;
using model::LossyFlagText;
using model::RopeSettings;
using model::RouteSettings;
}  // namespace trevik::program
