// The engine's usage text, kept with the model interfaces so that the families' own starts
// print it too; the engine entry names it here.
#pragma once

#include "model/usage.h"

namespace trevik::program {

using model::engine_help_format;
using model::engine_help_text;
using model::kHelpDefaultContext;
using model::print_engine_help;
using model::print_stderr;

}  // namespace trevik::program
