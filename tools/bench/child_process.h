// The tools' process layer: the engine started as a child with its stdin and
// stdout as pipes and its stderr in a log file, ended with the tool however the
// tool ends; the exit signals; whole writes; short captured runs; the
// temporary folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace trevik::tools::bench {

// One started program. Empty values: pid -1, no handle, descriptors -1.
struct ChildProcess {
  int32_t pid = -1;
  platform::ProcessHandle handle = platform::kNoProcess;
  int stdin_fd = -1;
  int stdout_fd = -1;

  // The exit code (negative: the signal that ended it), or -1 on time-out, a
  // failed wait or without a handle. Negative milliseconds wait without limit.
  // Once the child has ended, later waits give the same code at once.
  int32_t wait(int32_t milliseconds);
  // Ends the child at once when a handle is held.
  void kill();
  // Lets go of the handle (the descriptors are not touched); pid -1 afterwards.
  void close();

  bool ended = false;
  int32_t exit_code = -1;
};

// Starts args[0] with its stdin and stdout as pipes and its stderr in
// `log_path` (created or truncated; empty: the null device). The child ends
// when this process ends. On false `error` is set and the record is empty.
bool start_child(const std::vector<std::string>& args, const std::string& log_path, ChildProcess& child,
                 std::string& error);

// The child the exit-signal handler ends: one word, written in one store.
void register_child(const ChildProcess& child);
void unregister_child();
// The pid the handler would end now (-1 when none).
int32_t registered_child();

// SIGINT and SIGTERM end the registered child and then the tool with status
// 130; SIGPIPE is ignored so a write to a gone reader fails instead.
void install_exit_signals();

// Writes every byte; false on a negative descriptor, a zero write or an error.
bool write_all(int fd, const void* data, uint64_t length);

// Runs a short program to its end and gives its stdout (with stderr when
// `merge`) with CR LF pairs turned into LF; nothing when it cannot start.
std::optional<std::string> run_capture(const std::vector<std::string>& args, bool merge);

// Every CR directly followed by LF dropped.
std::string drop_cr_before_lf(const std::string& text);

// The temporary folder: TMPDIR when set, else the system's, without trailing
// separators; "." when there is none.
std::string temp_folder();

// A new folder only this user can enter, named the prefix, the process id and
// a random suffix, in the temporary folder; empty when it cannot be made.
std::string make_private_folder(const std::string& prefix);
// A new empty file only this user can read, named likewise; empty on failure.
std::string make_private_file(const std::string& prefix);

}  // namespace trevik::tools::bench
