// The engine's usage text: how to start the server launcher, print the
// version and run the generate command, and every flag the engine accepts
// with its default. Printed on stderr for --help and after the command-line
// errors that show it (also by the model families' own starts). Beside it the
// check of the shipped expert profiles a start needs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trevik::model {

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

// The usage text of one pack: the header, then only the flags whose entry's first flag `takes`
// accepts, under a line naming the family.
std::string engine_help_text_for(const std::string& family, const std::function<bool(const std::string&)>& takes);

// Whether a flag's value names a file or a folder: its entry in the flag list gives it a FILE or
// DIR argument. The server launcher makes such values absolute before it changes its working
// folder, as it does those of --model and --config.
bool flag_takes_path(const std::string& flag);

// Empty when every profile file under root is there and not empty, else the message for the
// first one that is missing.
std::string check_profile_files(const std::string& root, const std::vector<std::string>& paths);

// Empty when no profile is named or the named file is there and not empty, else its message.
std::string check_named_profile(const std::string& path);

}  // namespace trevik::model
