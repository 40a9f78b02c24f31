/*
 * Turns the user's serve arguments into a command line for the Python server and runs it as a
 * child process. Paths are made absolute and the interpreter is resolved while the user's working
 * folder is still current; only then does the launcher enter the install root and spawn. Changing
 * that order would make relative paths point into the install root. Argument helpers end the
 * process themselves, while later failures log one line and return a code.
 */
#include "program/serve_launcher.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "model/usage.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/process.h"

namespace trevik::program {

namespace {

constexpr const char* kTag = "trevik serve";

// Moves i onto the value, so the caller's loop step then skips it. The reference points into args
// and lives as long as that vector.
const std::string& launcher_value(const std::vector<std::string>& args, size_t& i) {
  if (i + 1 >= args.size()) {
    platform::log_error(kTag, "%s needs a value", args[i].c_str());
    std::exit(2);
  }
  return args[++i];
}

std::string absolute_or_exit(const std::string& path) {
  std::string full;
  if (!platform::full_path(path, full)) {
    platform::log_error(kTag, "cannot open %s", path.c_str());
    std::exit(1);
  }
  return full;
}

}  // namespace

// A given name with a slash is taken as a path, one without is searched for as a program. If it
// fails the answer is empty: an explicit choice never falls back to the virtual environment or
// PATH.
std::string resolve_interpreter(const std::string& given, const std::string& install_root) {
  std::string found;
  if (!given.empty()) {
    if (given.find('/') != std::string::npos) {
      std::string full;
      return platform::full_path(given, full) ? full : std::string();
    }
    return platform::find_program(given, found) ? found : std::string();
  }
  const std::string venv = platform::venv_python(install_root);
  if (venv.find('/') != std::string::npos && platform::file_exists(venv)) return venv;
  for (const char* name : {"python3", "python"}) {
    if (platform::find_program(name, found)) return found;
  }
  return {};
}

int serve_launcher(const std::vector<std::string>& args) {
  std::string python;
  std::vector<std::string> server_args;
  bool model_named = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--python") {
      python = launcher_value(args, i);
    } else if (arg == "--model") {
      const std::string& value = launcher_value(args, i);
      server_args.push_back("--model");
      server_args.push_back(absolute_or_exit(value));
      model_named = true;
    } else if (arg == "--config") {
      const std::string& value = launcher_value(args, i);
      server_args.push_back("--config");
      server_args.push_back(absolute_or_exit(value));
    } else if (i == 2 && !model_named && !arg.empty() && arg[0] != '-') {
      // Only the first argument after "serve" may be a bare model path; a later bare word is
      // passed through unchanged.
      server_args.push_back("--model");
      server_args.push_back(absolute_or_exit(arg));
      model_named = true;
    } else if (i + 1 < args.size() && model::flag_takes_path(arg)) {
      // An engine flag naming a file or a folder (--expert-profile, --trace-dir ...): seen from
      // where the user started the launcher, not from the install root the server runs in.
      server_args.push_back(arg);
      server_args.push_back(absolute_or_exit(args[++i]));
    } else {
      // A path flag that comes last, without a value, also lands here and is passed on alone.
      server_args.push_back(arg);
    }
  }
  if (server_args.empty()) {
    platform::log_error("trevik",
                        "usage: trevik serve --config FILE | MODEL.trevik [--python PY] [server args...]");
    return 2;
  }
  const std::string self = platform::executable_path();
  if (self.empty()) {
    platform::log_error(kTag, "cannot find this binary");
    return 1;
  }
  const std::string root = platform::install_root();
  if (root.empty()) {
    platform::log_error(kTag, "cannot find the directory above this binary");
    return 1;
  }
  // Resolved before the working folder changes: a relative --python names a
  // file seen from where the user started the launcher.
  const std::string interpreter = resolve_interpreter(python, root);
  // Used in error messages only: the user's own spelling if given, else what was found, else a
  // generic name.
  const std::string shown = !python.empty()       ? python
                            : interpreter.empty() ? std::string("python3")
                                                  : interpreter;
  if (platform::change_directory(root) != 0) {
    platform::log_error(kTag, "cannot enter %s", root.c_str());
    return 1;
  }
  if (interpreter.empty()) {
    platform::log_error(kTag, "cannot run %s: %s", shown.c_str(), std::strerror(ENOENT));
    return 1;
  }
  std::vector<std::string> child{interpreter, "-m", "serve.server", "--engine-bin", self};
  child.insert(child.end(), server_args.begin(), server_args.end());
  platform::spawn_and_wait(child);
  // Reached only when the server could not be run. errno is copied first because logging may
  // overwrite it.
  const int error = errno;
  platform::log_error(kTag, "cannot run %s: %s", shown.c_str(), std::strerror(error));
  return 1;
}

}  // namespace trevik::program
