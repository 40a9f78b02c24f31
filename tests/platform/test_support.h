// Helpers shared by the platform tests: temporary folders and capture of a
// standard stream's descriptor into a file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace trevik::platform::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    std::string pattern = std::string(base ? base : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp")) +
                          "/trevik-platform-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_whole_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sends everything written to descriptor `fd` (1 or 2) into a temporary file
// until text() is called.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    path_ = dir_.file("capture");
    const int file = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CaptureFd() { restore(); }
  std::string text() {
    restore();
    return read_whole_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  TempDir dir_;
  std::string path_;
};

}  // namespace trevik::platform::testing

#include <sys/wait.h>

#include <functional>

namespace trevik::platform::testing {

struct ChildRun {
  int status = -1;  // raw wait status
  std::string out;  // what the child wrote to stdout
  std::string err;  // what the child wrote to stderr
  bool exited() const { return WIFEXITED(status); }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Runs `body` in a forked child with stdout and stderr sent to files; the child
// ends with exit code 0 when `body` returns. Waits for it and returns what it
// wrote and how it ended.
inline ChildRun run_in_child(const std::function<void()>& body) {
  TempDir dir;
  const std::string out_path = dir.file("out"), err_path = dir.file("err");
  std::fflush(stdout);
  std::fflush(stderr);
  ChildRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    const int err = ::open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    // Unbuffered, so that a child ending with _exit loses nothing it printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  if (pid < 0) return run;
  ::waitpid(pid, &run.status, 0);
  run.out = read_whole_file(out_path);
  run.err = read_whole_file(err_path);
  return run;
}

}  // namespace trevik::platform::testing
