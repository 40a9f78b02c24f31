// A scripted stand-in for the engine. It plays the section of its script that
// matches how it was started ([plan] with --gpu-plan, [help] with --help,
// [serve] with --serve) and records its arguments, part of its environment
// and every request line it reads.
//
// Environment: TREVIK_FAKE_SCRIPT names the script, TREVIK_FAKE_RECORD the
// file the records are appended to. Script lines (one action each):
//   out TEXT          TEXT and a line feed on stdout
//   err TEXT          TEXT and a line feed on stderr
//   outrep N C P      P, then N times the character C, and a line feed on stdout
//   sleep MS          pause
//   exit CODE         end now
//   hang              close stdout and wait to be killed
//   reject FLAG       (plan) when FLAG is among the arguments: an error line, exit 2
//   expect PREFIX     (serve) read a request line; the actions up to the next
//                     expect are its reply ("ERR fake: ..." when it does not
//                     begin with PREFIX)
//   ignore-quit       (serve) QUIT does not end this engine
//   ppl-out TEXT      TEXT ("\t" read as a tab) and a line feed appended to
//                     the file after --ppl-out (the engine's rows file)
//   draft-log TEXT    TEXT and a line feed appended to the file after --draft-log
// After the script a serve engine answers QUIT or the end of its input by
// exiting 0 and anything else with "ERR fake: nothing scripted".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_record;

void record(const std::string& line) {
  if (g_record.empty()) return;
  const int fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void write_fd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<size_t>(n);
  }
}

bool read_stdin_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

[[noreturn]] void hang() {
  ::close(1);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* rec = std::getenv("TREVIK_FAKE_RECORD");
  if (rec != nullptr) g_record = rec;
  std::string mode = "other";
  for (const std::string& a : args) {
    if (a == "--gpu-plan") mode = "plan";
    if (a == "--help" && mode == "other") mode = "help";
    if (a == "--serve" && mode == "other") mode = "serve";
  }
  record("RUN " + mode + " " + std::to_string(::getpid()));
  for (const std::string& a : args) record("ARG " + a);
  for (const char* name : {"CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER"}) {
    const char* v = std::getenv(name);
    record(std::string("ENV ") + name + "=" + (v ? v : "(unset)"));
  }

  std::vector<std::string> script;
  if (const char* path = std::getenv("TREVIK_FAKE_SCRIPT")) {
    std::ifstream in(path);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') {
        inside = line == "[" + mode + "]";
        continue;
      }
      if (inside && !line.empty()) script.push_back(line);
    }
  }

  bool ignore_quit = false;
  for (size_t i = 0; i < script.size(); ++i) {
    const std::string& line = script[i];
    const size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (verb == "out") {
      write_fd(1, rest + "\n");
    } else if (verb == "err") {
      write_fd(2, rest + "\n");
    } else if (verb == "outrep") {
      long count = 0;
      char c = 'x';
      int used = 0;
      if (std::sscanf(rest.c_str(), "%ld %c %n", &count, &c, &used) == 2)
        write_fd(1,
                 rest.substr(static_cast<size_t>(used)) + std::string(static_cast<size_t>(count), c) + "\n");
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "hang") {
      hang();
    } else if (verb == "reject") {
      for (const std::string& a : args) {
        if (a == rest) {
          write_fd(2, "trevik: error: unknown argument: " + rest + "\n");
          return 2;
        }
      }
    } else if (verb == "ppl-out" || verb == "draft-log") {
      std::string file;
      for (size_t a = 0; a + 1 < args.size(); ++a) {
        if (args[a] == "--" + verb) file = args[a + 1];
      }
      std::string text;
      for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == '\\' && k + 1 < rest.size() && rest[k + 1] == 't') {
          text += '\t';
          ++k;
        } else {
          text += rest[k];
        }
      }
      if (!file.empty()) {
        std::ofstream(file, std::ios::app | std::ios::binary) << text << "\n";
      }
    } else if (verb == "ignore-quit") {
      ignore_quit = true;
    } else if (verb == "expect") {
      std::string request;
      for (;;) {
        if (!read_stdin_line(request)) return 0;
        record("REQ " + request);
        if (request == "QUIT" && !ignore_quit) return 0;
        if (request != "QUIT") break;
      }
      if (request.rfind(rest, 0) != 0) write_fd(1, "ERR fake: expected " + rest + "\n");
    }
  }
  if (mode != "serve") return 0;
  std::string request;
  while (read_stdin_line(request)) {
    record("REQ " + request);
    if (request == "QUIT") {
      if (!ignore_quit) return 0;
      continue;
    }
    write_fd(1, "ERR fake: nothing scripted\n");
  }
  if (ignore_quit) hang();
  return 0;
}
