// Runs a program with its stdin and stdout on pipes (stderr into a file), the
// way the serving client drives `trevik --serve`: send bytes, read lines with
// a time limit, close the input, wait for the exit code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_run.h"
#include "platform/file.h"
#include "platform/process.h"

namespace trevik::test {

// How long a read or a wait gives the engine by default: long enough for a start or a reply on a
// loaded two-core machine (CI runs two heavy tests at once; a qwen4exp serve start alone takes
// some ten seconds on the stand-in), short enough that a hung engine still fails its test.
inline constexpr int kPipeWaitMs = 120000;

class PipeClient {
 public:
  PipeClient() { ::signal(SIGPIPE, SIG_IGN); }
  ~PipeClient() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (child_ != platform::kNoProcess) {
      int code = 0;
      if (platform::child_wait(child_, 0, code) != platform::kChildEnded) {
        platform::child_kill(child_);
        platform::child_wait(child_, -1, code);
      }
    }
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Starts args (args[0] the program); stderr goes to `err_path`.
  bool start(const std::vector<std::string>& args, const std::string& err_path) {
    err_path_ = err_path;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const int err = platform::file_create(err_path);
    platform::ChildStdio stdio;
    stdio.in = in[0];
    stdio.out = out[1];
    stdio.err = err;
    child_ = platform::start_child(args, &stdio);
    ::close(in[0]);
    ::close(out[1]);
    platform::file_close(err);
    in_ = in[1];
    out_ = out[0];
    return child_ != platform::kNoProcess;
  }

  // Writes all bytes; false when the child closed its input.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next stdout line (without its newline); false at the end of output
  // or when none came within the time.
  bool read_line(std::string& line, int timeout_ms = kPipeWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      if (eof_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Lines up to and including the first that starts with `prefix`.
  std::vector<std::string> read_through(const std::string& prefix, int timeout_ms = kPipeWaitMs) {
    std::vector<std::string> lines;
    std::string line;
    while (read_line(line, timeout_ms)) {
      lines.push_back(line);
      if (line.rfind(prefix, 0) == 0) break;
    }
    return lines;
  }

  // Sends `request` (a "GEN" line) and reads the ids of its "T " lines up to its "DONE " or
  // "ERR " line, which goes to `done` (empty when the output ends first). With `logprobs` (a
  // request with logprobs=N), each draw's log-probability line goes there, the words after "P ".
  std::vector<int32_t> gen(const std::string& request, std::string& done, int timeout_ms = kPipeWaitMs,
                           std::vector<std::string>* logprobs = nullptr) {
    send(request);
    std::vector<int32_t> ids;
    std::string line;
    done.clear();
    while (read_line(line, timeout_ms)) {
      if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
      if (logprobs != nullptr && line.rfind("P ", 0) == 0) logprobs->push_back(line.substr(2));
      if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
        done = line;
        break;
      }
    }
    return ids;
  }

  // Every line until the end of output.
  std::vector<std::string> read_all(int timeout_ms = kPipeWaitMs) {
    std::vector<std::string> lines;
    std::string line;
    while (read_line(line, timeout_ms)) lines.push_back(line);
    return lines;
  }

  // The exit code, or -1000 when the child did not end in time.
  int wait(int timeout_ms = kPipeWaitMs) {
    int code = -1000;
    if (child_ == platform::kNoProcess) return code;
    if (platform::child_wait(child_, timeout_ms, code) != platform::kChildEnded) return -1000;
    child_ = platform::kNoProcess;
    return code;
  }

  std::string err() const { return slurp(err_path_); }

 private:
  platform::ProcessHandle child_ = platform::kNoProcess;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::string err_path_;
};

}  // namespace trevik::test
