// The engine's usage text: how to start the server launcher, print the
// version and run the generate command, and every flag the engine accepts
// with its default. Printed on stderr for --help and after the command-line
// errors that show it.
#pragma once

#include <string>

namespace trevik::program {

// The default of --max-context that fills the text's one placeholder.
inline constexpr long long kHelpDefaultContext = 8192;

// printf-style text to stderr in one write and a flush; no tag, no line feed
// of its own.
void print_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The usage text as one printf format with one "%lld" (the --max-context
// default) and "%%" for every literal percent sign.
const std::string& engine_help_format();

// The usage text with the default context filled in.
std::string engine_help_text();

// Prints the usage text to stderr.
void print_engine_help();

}  // namespace trevik::program
