// `trevik serve`: runs the Python server (a program outside the engine) over
// this binary. The launcher makes the server's command line with absolute
// paths, finds the interpreter and the install root, enters the install root,
// starts the interpreter from an argument vector (never through a shell) and
// ends with the server's exit code.
#pragma once

#include <string>
#include <vector>

namespace trevik::program {

// args[1] is "serve". Does not return when the server ran: the process ends
// with its exit code. Otherwise returns 1 or 2 after an error line; a flag
// without its value ends the process with 2, a path that cannot be made
// absolute with 1.
int serve_launcher(const std::vector<std::string>& args);

// The interpreter to run, as an absolute path; empty when none was found.
// `given` is --python (empty when not given); otherwise the install root's
// virtual environment, else the first "python3", then "python", in an
// absolute PATH folder.
std::string resolve_interpreter(const std::string& given, const std::string& install_root);

}  // namespace trevik::program
