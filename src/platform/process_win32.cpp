// The Windows forms of child processes and the process services (process.cpp holds the
// command-line quoting and the POSIX forms). Every child runs in one job object of the process
// that kills its members when the last handle to it closes, so children end with this process.
#if defined(_WIN32)

#include <windows.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/file.h"
#include "platform/process.h"

namespace trevik::platform {

namespace {

// The job of this process's children, made at the first start; null when it cannot be made.
HANDLE child_job() {
  // Made at the first call and shared by later ones; the static's initialisation runs once even
  // when two threads start children together. The handle is not closed again in this code, so it
  // closes when the process ends, and that close is what kills the children.
  static const HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(made);
      // A job without the kill limit would not end the children, so it is dropped. With null,
      // start_child still starts children, only outside any job.
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

// Ctrl+C goes to the child that shares the console; this process stays to pass on its code.
BOOL WINAPI ignore_ctrl_c(DWORD event) {
  // TRUE stops the event here, before the default handler that would end this process. Any other
  // event is passed on to the handlers registered earlier.
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// Takes "C:\x", "C:/x" and "\\server\x". "C:x" and "\x" depend on the current folder or drive and
// are refused, as is an empty entry.
bool absolute_folder(const std::string& folder) {
  return (folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
         (folder.size() >= 2 && folder[0] == '\\' && folder[1] == '\\');
}

bool regular_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(utf8_to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool find_program(const std::string& name, std::string& out) {
  // A name with a separator is handed back unchecked, so true does not mean here that the file
  // exists.
  if (name.find_first_of("\\/") != std::string::npos) {
    out = name;
    return true;
  }
  // A name without an extension is the program of that name with ".exe".
  const std::string file = name.find('.') == std::string::npos ? name + ".exe" : name;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "";
  size_t start = 0;
  // With "C:\a;D:\b" (size 9) the first round cuts at 4 and sets start to 5; the second finds no
  // ';', takes end as 9 and sets start to 10, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    // PATH entries may stand in double quotes. The size check keeps a lone quote from counting as
    // both the opening and the closing one.
    if (folder.size() > 1 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
    // Also skips empty entries, so folder.back() below has a character to read.
    if (!absolute_folder(folder)) continue;
    const char last = folder.back();
    const std::string candidate = folder + (last == '\\' || last == '/' ? "" : "\\") + file;
    if (regular_file(candidate)) {
      out = candidate;
      return true;
    }
  }
  return false;
}

ProcessHandle start_child(const std::vector<std::string>& args, const ChildStdio* stdio) {
  if (args.empty()) {
    errno = EINVAL;
    return kNoProcess;
  }
  // Not const: CreateProcessW may write into the command line buffer it is given.
  std::wstring line = wide_command_line(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The child inherits copies of the handed handles made for it alone, so that the handles
  // this process keeps (pipe ends not inherited, say) reach no other child.
  HANDLE copies[3] = {nullptr, nullptr, nullptr};
  if (stdio != nullptr) {
    const NativeFileHandle handed[3] = {stdio->in, stdio->out, stdio->err};
    for (int i = 0; i < 3; ++i) {
      const HANDLE h = reinterpret_cast<HANDLE>(handed[i]);
      // The -1 that ChildStdio holds by default is INVALID_HANDLE_VALUE, so a stream that was not
      // set stays null in the child's startup data.
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copies[i], 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
        copies[i] = nullptr;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = copies[0];
    startup.hStdOutput = copies[1];
    startup.hStdError = copies[2];
  }
  PROCESS_INFORMATION info{};
  // Inheritance has to be on for the copies to reach the child. The child starts suspended, which
  // leaves time to put it in the job before it can run or start children of its own.
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                        nullptr, &startup, &info);
  // Read at once, because the CloseHandle calls below may overwrite the last error.
  const DWORD error = ::GetLastError();
  // Closed whether or not the start worked. A copy of a pipe's write end left open here would keep
  // the reader from ever seeing the end of input.
  for (HANDLE copy : copies)
    if (copy != nullptr) ::CloseHandle(copy);
  if (!started) {
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EINVAL;
    return kNoProcess;
  }
  // In the job before its first instruction.
  if (const HANDLE job = child_job()) ::AssignProcessToJobObject(job, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  // The process handle itself is the ProcessHandle. The caller now owns it and gives it up through
  // child_wait or child_close, not both.
  return reinterpret_cast<ProcessHandle>(info.hProcess);
}

// A timeout leaves the handle open, so the call can be repeated; a timeout of 0 just polls. Once
// the child has ended the handle is closed here and must not be passed to child_wait, child_kill
// or child_close again.
int child_wait(ProcessHandle child, int timeout_ms, int& exit_code) {
  if (child == kNoProcess) return kChildWaitFailed;
  const HANDLE h = reinterpret_cast<HANDLE>(child);
  const DWORD waited = ::WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (waited == WAIT_TIMEOUT) return kChildRunning;
  if (waited != WAIT_OBJECT_0) return kChildWaitFailed;
  DWORD code = 0;
  const bool read = ::GetExitCodeProcess(h, &code) != 0;
  ::CloseHandle(h);
  if (!read) return kChildWaitFailed;
  exit_code = static_cast<int>(code);  // an exception's code (0xC0000005, say) is negative
  return kChildEnded;
}

// The killed child gets exit code 1, which a later child_wait reports like an ordinary exit. The
// handle stays open until then.
bool child_kill(ProcessHandle child) {
  return child != kNoProcess && ::TerminateProcess(reinterpret_cast<HANDLE>(child), 1) != 0;
}

// Closing the handle does not end the child. If it was put in the job, it still ends with this
// process.
void child_close(ProcessHandle child) {
  if (child != kNoProcess) ::CloseHandle(reinterpret_cast<HANDLE>(child));
}

int spawn_and_wait(const std::vector<std::string>& args) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Installed before the start, so that a Ctrl+C just after the child appears does not end this
  // process first. A handler function is not inherited, so the child reacts to Ctrl+C in its own
  // way.
  const bool installed = ::SetConsoleCtrlHandler(ignore_ctrl_c, TRUE) != 0;
  const ProcessHandle child = start_child(args);
  if (child != kNoProcess) {
    int code = 0;
    // A crash code such as 0xC0000005 becomes -1073741819, fails the test and leads to the -1
    // below instead of an exit.
    if (child_wait(child, -1, code) == kChildEnded && code >= 0) std::exit(code);
  }
  // Removing the handler may change errno, and the caller needs the value start_child left.
  const int saved = errno;
  if (installed) ::SetConsoleCtrlHandler(ignore_ctrl_c, FALSE);
  errno = saved;
  return -1;
}

// ---- input ----------------------------------------------------------------------------

int64_t fd_read(int fd, void* buffer, uint64_t count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (count == 0) return 0;
  // The run-time's read takes an unsigned int count; one call reads at most 2^31 - 1 bytes.
  const unsigned n = static_cast<unsigned>(std::min<uint64_t>(count, INT_MAX));
  int got;
  do {
    // A count of 3,000,000,000 is cut to 2,147,483,647 here, and a read may return less than
    // asked, so callers that need every byte must loop.
    got = ::_read(fd, buffer, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// True means "go and read", not "data is there": bad descriptors and failed checks also give true,
// so that the read itself reports the error or the end.
bool wait_readable(int fd, int timeout_ms) {
  if (fd < 0) return true;
  const intptr_t raw = ::_get_osfhandle(fd);
  // The run-time gives -1 for a bad descriptor and -2 for a standard one with no stream behind it.
  if (raw == -1 || raw == -2) return true;
  const HANDLE h = reinterpret_cast<HANDLE>(raw);
  // Windows reports sockets as pipes too; files and consoles return here without waiting.
  if (::GetFileType(h) != FILE_TYPE_PIPE) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    DWORD waiting = 0;
    // The peek takes nothing out of the pipe. It fails once the writer has gone and the pipe is
    // empty, and the read will then return the end of input at once.
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) return true;
    int nap = 10;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // Sleeps 10 ms at a time, less near the deadline: with 25 ms left it naps 10, with 4 left it
      // naps 4. A timeout of 0 peeks once and returns false above.
      nap = static_cast<int>(std::clamp<int64_t>(left, 1, 10));
    }
    ::Sleep(static_cast<DWORD>(nap));
  }
}

// ---- pipes and files for children ------------------------------------------------------

namespace {

// Translates the last error into the errno values the header promises; codes not listed become
// EINVAL.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EINVAL;
  }
}

// A descriptor over `h` (closed when the descriptor cannot be made); -1 with errno.
int descriptor_of(HANDLE h, int mode) {
  // The last error must still be that of the call that made `h`, so callers may do nothing in
  // between that could change it.
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    errno = errno_of(::GetLastError());
    return -1;
  }
  // From here the descriptor owns the handle: _close closes both, and a CloseHandle on `h` as well
  // would be a second close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), mode | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

// Only the owner may use what is made with this (owner rights, nothing inherited from the
// folder above); freed with LocalFree.
SECURITY_ATTRIBUTES* owner_only(SECURITY_ATTRIBUTES& attributes) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // P shuts out entries inherited from the parent folder, OICI hands this entry on to what is made
  // inside a new folder, and FA with OW gives full file access under owner rights.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return nullptr;
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  return &attributes;
}

// Six letters and digits for a new name, different at every call (the names need not be hard
// to guess: the entry is made only when the name is free, and only its owner may use it).
std::string random_suffix() {
  // Sets apart two calls that read the same clock tick, also from different threads.
  static std::atomic<uint64_t> calls{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  uint64_t x = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{::GetCurrentProcessId()} << 40) ^
               (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // These steps spread every input bit over the whole number, so that close clock values do not
  // give similar names.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(6, 'a');
  for (char& c : out) {
    // The array's size counts its closing zero, hence 36 letters. For example x = 75 gives 75 % 36
    // = 3, 'd', then 2, 'c', then zeros: "dcaaaa".
    c = kLetters[x % (sizeof kLetters - 1)];
    x /= sizeof kLetters - 1;
  }
  return out;
}

// Makes a new entry named stem + a random suffix with `make` (true: made; false with the
// error left in GetLastError), trying again while the name is taken.
template <class Make>
std::string make_private(const std::string& stem, Make make) {
  SECURITY_ATTRIBUTES attributes{};
  SECURITY_ATTRIBUTES* security = owner_only(attributes);
  if (security == nullptr) return {};
  std::string made;
  // Stops after 100 taken names, or at once on any other error such as a missing parent folder,
  // and then returns an empty string.
  for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
    const std::string name = stem + random_suffix();
    if (make(utf8_to_wide(long_path(name)), security)) {
      // The plain name is returned; the long_path form serves only the system call.
      made = name;
    } else {
      // Folders report a taken name as ERROR_ALREADY_EXISTS, CREATE_NEW files as
      // ERROR_FILE_EXISTS.
      const DWORD error = ::GetLastError();
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
  }
  ::LocalFree(attributes.lpSecurityDescriptor);
  return made;
}

}  // namespace

bool make_pipe(int fds[2]) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  if (!::CreatePipe(&read_end, &write_end, &attributes, 0)) {
    errno = errno_of(::GetLastError());
    return false;
  }
  // On failure descriptor_of has already closed read_end, so only write_end is left to close.
  fds[0] = descriptor_of(read_end, _O_RDONLY);
  if (fds[0] < 0) {
    ::CloseHandle(write_end);
    return false;
  }
  fds[1] = descriptor_of(write_end, _O_WRONLY);
  // The read end now belongs to fds[0], so it goes through _close, not CloseHandle.
  if (fds[1] < 0) {
    ::_close(fds[0]);
    fds[0] = -1;
    return false;
  }
  return true;
}

int open_null_device() {
  return descriptor_of(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                       _O_RDWR);
}

int file_create_private(const std::string& path) {
  SECURITY_ATTRIBUTES attributes{};
  SECURITY_ATTRIBUTES* security = owner_only(attributes);
  if (security == nullptr) {
    errno = errno_of(::GetLastError());
    return -1;
  }
  const HANDLE h = ::CreateFileW(utf8_to_wide(long_path(path)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // LocalFree may change the last error, which descriptor_of turns into errno, so it is kept and
  // put back.
  const DWORD error = ::GetLastError();
  ::LocalFree(attributes.lpSecurityDescriptor);
  ::SetLastError(error);
  return descriptor_of(h, _O_WRONLY);
}

// The handle still belongs to `fd`, which must stay open until start_child has made its copy. The
// caller must not close the handle itself.
NativeFileHandle child_stdio_handle(int fd) {
  return fd < 0 ? NativeFileHandle{-1} : static_cast<NativeFileHandle>(::_get_osfhandle(fd));
}

int64_t fd_write(int fd, const void* data, uint64_t count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The run-time's write takes an unsigned int count; one call writes at most 2^31 - 1 bytes.
  const unsigned n = static_cast<unsigned>(std::min<uint64_t>(count, INT_MAX));
  int put;
  do {
    put = ::_write(fd, data, n);
  } while (put < 0 && errno == EINTR);
  return put;
}

std::string make_private_folder(const std::string& stem) {
  return make_private(stem, [](const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    return ::CreateDirectoryW(path.c_str(), security) != 0;
  });
}

std::string make_private_file(const std::string& stem) {
  return make_private(stem, [](const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    // CREATE_NEW checks for the name and creates the file in one step, so two processes cannot
    // both get the same file.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  });
}

// ---- the console -----------------------------------------------------------------------

namespace {

// Atomic because Windows calls on_console_event on a thread of its own.
std::atomic<void (*)()> g_end_request{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // With no handler set, FALSE lets the default handling go ahead, which ends the process.
      if (void (*handler)() = g_end_request.load(std::memory_order_relaxed)) {
        handler();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_end_request(void (*handler)()) {
  // Stored before the registration, so that an event arriving right away finds the handler.
  g_end_request.store(handler, std::memory_order_relaxed);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for files and pipes, which is how a redirected stream is told apart.
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::tm local_time(std::time_t t) {
  // Filled in place, so threads do not share a result buffer.
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

// ---- environment and identity --------------------------------------------------------

void set_env(const std::string& name, const std::string& value) {
  ::_putenv((name + "=" + value).c_str());
}

void set_binary_stdio() {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

uint32_t process_id() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

const char* os_name() {
  return "Windows";
}

bool disable_power_throttling() {
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  // The control mask names the setting being decided and the zero state turns it off; with both
  // masks zero the system would decide by itself.
  state.StateMask = 0;
  return ::SetProcessInformation(::GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != 0;
}

std::string venv_python(const std::string& install_root) {
  const std::string candidate = install_root + "/.venv/Scripts/python.exe";
  return file_exists(candidate) ? candidate : "python";
}

// ---- memory figures -------------------------------------------------------------------

ProcessMemory process_memory() {
  ProcessMemory m;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // Shifting by 20 turns bytes into whole MiB, rounded down. A query that fails leaves its figures
  // at 0.
  if (::GlobalMemoryStatusEx(&status)) m.available_mib = status.ullAvailPhys >> 20;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters)) {
    m.page_faults = counters.PageFaultCount;
    m.resident_mib = static_cast<uint64_t>(counters.WorkingSetSize) >> 20;
    // Private memory beyond the working set stands for swap: 300 MiB private with 200 resident
    // gives 100. Without the test the unsigned difference would wrap to a huge figure.
    if (counters.PrivateUsage > counters.WorkingSetSize)
      m.swap_mib = static_cast<uint64_t>(counters.PrivateUsage - counters.WorkingSetSize) >> 20;
  }
  return m;
}

// On Windows the result holds zeros and an empty map, also for the thread total.
DiskWaitThreads disk_wait_threads() {
  return {};
}

}  // namespace trevik::platform

#endif  // _WIN32
