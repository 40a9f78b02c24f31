// Child processes and the small services of the process model: starting a
// child from an argument vector (never through a shell), waiting for it,
// readable-input waits on the engine's own input, environment, process memory
// figures and the threads waiting on a drive.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/file.h"

namespace trevik::platform {

// A started child. 0 is no child.
using ProcessHandle = intptr_t;
inline constexpr ProcessHandle kNoProcess = 0;

// Standard input, output and error handed to a child (it inherits them). A
// child started without them shares the parent's standard handles.
struct ChildStdio {
  NativeFileHandle in = -1;
  NativeFileHandle out = -1;
  NativeFileHandle err = -1;
};

// The process's memory figures.
struct ProcessMemory {
  uint64_t page_faults = 0;    // major page faults so far
  uint64_t resident_mib = 0;   // resident set
  uint64_t available_mib = 0;  // RAM the system has available
  uint64_t swap_mib = 0;       // this process's memory in swap
};

// The process's threads waiting on a drive.
struct DiskWaitThreads {
  int32_t waiting = 0;                     // threads in uninterruptible sleep
  int32_t threads = 0;                     // all threads of the process
  std::map<std::string, int32_t> by_name;  // waiting threads by thread name
};

// An argument as it must stand in a Windows command line (the rules the
// Windows command-line parser undoes). Children here get their arguments as a
// vector; the quoting is kept for logs and for the Windows build.
std::string quote_argument(const std::string& argument);
// Every argument quoted, joined by single blanks, in wide text.
std::wstring wide_command_line(const std::vector<std::string>& args);

// Finds a program the way a bare name is looked up: a name with a "/" (or on
// Windows a backslash) is itself; a bare name is searched in PATH's absolute folders
// only (never the current folder), for a regular file this user may run (on
// Windows: a name without an extension gets ".exe").
bool find_program(const std::string& name, std::string& out);

// Starts args[0] (a path, or a bare name looked up in PATH's absolute folders)
// with the arguments as given. The child ends when this process ends. It gets
// the three standard descriptors and no other descriptor of this process. Returns
// kNoProcess with errno ENOENT when the program does not exist and EINVAL for
// any other refusal. The caller waits for the child (child_wait) or lets it
// go (child_close).
ProcessHandle start_child(const std::vector<std::string>& args, const ChildStdio* stdio = nullptr);

// Outcomes of child_wait.
inline constexpr int kChildEnded = 1;
inline constexpr int kChildRunning = 0;
inline constexpr int kChildWaitFailed = -1;

// Waits up to timeout_ms (negative: no limit) for the child to end. When it
// ended, `exit_code` is its exit code, or minus the signal number that killed
// it (on Windows the exception code as a signed number), and the handle is spent.
int child_wait(ProcessHandle child, int timeout_ms, int& exit_code);
// Ends the child at once (it is still to be waited for).
bool child_kill(ProcessHandle child);
// Lets go of a child that will not be waited for.
void child_close(ProcessHandle child);

// Starts the child sharing this process's standard handles, with the
// interrupt key left to the child, and waits. When the child ended with an
// exit code, this process ends with the same code (exit()) and the call does
// not return. Returns -1 for an empty list (errno EINVAL), a child that could
// not start, a failed wait, or a child killed by a signal.
int spawn_and_wait(const std::vector<std::string>& args);

// One read of at most 2^31 - 1 bytes, again after EINTR: the bytes read, 0 at
// the end of input, -1 with errno (EBADF for a negative descriptor).
int64_t fd_read(int fd, void* buffer, uint64_t count);
// True when a read of `fd` will not block (data waits, or the writer has
// gone); false when timeout_ms (negative: no limit) ran out. Descriptors that
// are not pipes or sockets are readable at once.
bool wait_readable(int fd, int timeout_ms);

// ---- pipes and files for children ---------------------------------------------------

// A pipe (fds[0] its read end, fds[1] its write end) that no child inherits unless it is
// handed to one through ChildStdio; false with errno when it cannot be made.
bool make_pipe(int fds[2]);
// The null device open for reading and writing, not inherited; -1 with errno on failure.
int open_null_device();
// Creates or truncates a file for writing only that only its owner may read or write, not
// inherited; -1 with errno on failure.
int file_create_private(const std::string& path);
// What ChildStdio takes for descriptor `fd` (on POSIX the descriptor itself, on Windows its
// handle; a child gets its own inheritable copy).
NativeFileHandle child_stdio_handle(int fd);
// One write of at most 2^31 - 1 bytes, again after EINTR: the bytes written or -1 with errno
// (EBADF for a negative descriptor). A write to a pipe whose reader has gone fails with EPIPE.
int64_t fd_write(int fd, const void* data, uint64_t count);
// A new folder named `stem` and a random suffix that only this user may enter; its path, or
// empty when it cannot be made.
std::string make_private_folder(const std::string& stem);
// A new empty file named likewise that only this user may read; its path, or empty.
std::string make_private_file(const std::string& stem);

// ---- the console -------------------------------------------------------------------

// `handler` runs when the user or the system asks this process to end (SIGINT and SIGTERM;
// on Windows Ctrl+C, Ctrl+Break and the closing of the console or the session). It runs in a
// signal handler (on Windows on a thread of its own): it may only end children and the
// process. Writes to a pipe whose reader has gone fail rather than end the process.
void on_end_request(void (*handler)());
// True when standard error is a terminal (on Windows: a console).
bool stderr_is_terminal();
// The local calendar time of `t`.
std::tm local_time(std::time_t t);

void set_env(const std::string& name, const std::string& value);
// Standard input, output and error without line-end translation (on POSIX
// they never translate: nothing to do).
void set_binary_stdio();
uint32_t process_id();
// Safe to call from a signal handler: no allocation, raw reads only.
ProcessMemory process_memory();
const char* os_name();
// Asks the system not to slow this process down for power (Windows's
// execution-speed throttling); true when accepted. POSIX has no throttling to
// turn off: true.
bool disable_power_throttling();
DiskWaitThreads disk_wait_threads();
// The Python interpreter to run for the server: root + "/.venv/bin/python"
// (root + "/.venv/Scripts/python.exe" on Windows) when that file exists, else
// "python".
std::string venv_python(const std::string& install_root);

}  // namespace trevik::platform
