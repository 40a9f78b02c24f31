// The engine's command line: the engine's own flags go into the options
// record, every other argument to the model family's flag parser; after the
// last argument the serve slot count is settled, the family finishes its
// options and what only makes sense as a whole is checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/options.h"
#include "model/token_list/token_list.h"

namespace trevik::model {
class ModelAdapter;
}

namespace trevik::program {

using ExitStatus = core::ExitStatus;

// Walks args[1..] once, left to right. Not done when the command line is
// accepted; done with 0 after --help; done with 2 on a refusal (one error
// line); done with the family's code when its parser or finish_options refuses.
// A value-taking flag without its value ends the process with 2.
ExitStatus parse_flags(const std::vector<std::string>& args, CommonOptions& options,
                       const model::ModelAdapter* adapter);

// The argument after args[*index], advancing the index; a flag without a
// value logs "%s needs a value" (tag "trevik") and ends the process with 2.
const std::string& next_arg_value(const std::vector<std::string>& args, size_t& index);

// Strict readers of flag values; false when the text is not a value of the kind.
//   whole decimal integer with an optional sign, in [lo, hi]
bool read_integer(const std::string& text, int64_t lo, int64_t hi, int64_t& out);
//   one or more decimal digits that fit an unsigned 64-bit value
bool read_unsigned64(const std::string& text, uint64_t& out);
//   strtod/strtof over the whole text, finite
bool read_finite_double(const std::string& text, double& out);
bool read_finite_float(const std::string& text, float& out);

}  // namespace trevik::program
