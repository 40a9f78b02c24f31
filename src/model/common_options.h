// The engine's option record as the model interfaces see it: the engine entry
// fills it from the command line; a family may derive a larger record from it
// through its adapter's make_options and parse its own flags into it.
#pragma once

#include "program/options.h"

namespace trevik::model {
using CommonOptions = program::CommonOptions;
}  // namespace trevik::model
