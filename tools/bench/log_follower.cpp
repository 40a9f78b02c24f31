/*
 * Follows an engine's log file from a background thread and turns it into progress text on stderr.
 * Each poll reads the bytes added since the last one, feeds complete lines to
 * LoadProgress::on_line and then calls tick, which reports by time alone. LoadProgress only
 * returns text and takes the time as an argument, so it needs no clock or thread. stop joins the
 * thread, polls once more and writes what finish returns. The progress state has no lock: the
 * thread owns it until the join, and stop uses it afterwards.
 */
#include "tools/bench/log_follower.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "tools/bench/client_waits.h"

namespace trevik::tools::bench {

namespace {

constexpr const char* kErase = "\r\x1b[2K";
constexpr const char* kLoadPrefix = "trevik load: ";

bool tag_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '_';
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool read_count(const std::string& word, uint64_t& out) {
  if (word.empty()) return false;
  // strtoull would also take signs and leading blanks, so only digits get that far; `out` is
  // untouched on failure.
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(word.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

// Levels are 0 for plain, 1 for a warning and 2 for an error. "trevik-bench: warning: low memory"
// gives the tag "trevik-bench", level 1 and "low memory". `out` is left alone on false.
bool classify_engine_line(const std::string& line, EngineLine& out) {
  if (line.size() < 6 || line.compare(0, 6, "trevik") != 0) return false;
  // Tested before the general form, which allows a blank in a tag and would make the tag "trevik
  // error".
  if (starts_with(line, "trevik error: ")) {
    out = {2, "trevik", line.substr(14)};
    return true;
  }
  if (starts_with(line, "trevik warning: ")) {
    out = {1, "trevik", line.substr(16)};
    return true;
  }
  const size_t colon = line.find(": ");
  if (colon == std::string::npos || line.size() <= 1) return false;
  for (size_t i = 6; i < colon; ++i) {
    if (!tag_byte(line[i])) return false;
  }
  out.tag = line.substr(0, colon);
  out.message = line.substr(colon + 2);
  out.level = 0;
  if (starts_with(out.message, "warning: ")) {
    out.level = 1;
    out.message.erase(0, 9);
  } else if (starts_with(out.message, "error: ")) {
    out.level = 2;
    out.message.erase(0, 7);
  }
  return true;
}

bool is_ansi_console() {
  return platform::stderr_is_terminal();
}

void write_stderr(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string gib_number(uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return buffer;
}

// Rounds down, so 999 of 1000 gives 99% and 100% appears only once `done` reaches the total; a
// total of 0 gives 0%.
std::string percent_text(uint64_t done, uint64_t total) {
  uint64_t p = 0;
  if (total == 0) {
    p = 0;
  } else if (done >= total) {
    p = 100;
  } else {
    // done < total: done * 100 may pass 64 bits only for totals past 2^57 bytes.
    p = static_cast<uint64_t>((static_cast<unsigned __int128>(done) * 100) / total);
  }
  return std::to_string(p) + "%";
}

std::string seconds_text(double seconds) {
  return std::to_string(static_cast<long long>(seconds + 0.5)) + " s";
}

namespace {
std::string tag_line(const std::string& tag, const std::string& text) {
  return tag + ": " + text + "\n";
}
}  // namespace

// Returns the text to write, empty for none. With no total line before it, a first "trevik load:
// weights 1073741824 4294967296" gives "loading 4.0 GiB" in plain mode, and in live mode a line
// with "1.0/4.0 GiB" and 25%.
std::string LoadProgress::on_line(const std::string& line, double t) {
  EngineLine diag;
  if (classify_engine_line(line, diag) && (diag.level == 1 || diag.level == 2)) {
    // A live line has no newline yet, so it is erased first. Clearing line_open also keeps tick
    // from redrawing until the next weights line has drawn again.
    std::string out = line_open ? kErase : "";
    out += tag_line(tag, (diag.level == 1 ? "engine: warning: " : "engine: ") + diag.message);
    line_open = false;
    last_draw_s = t;
    return out;
  }
  if (!starts_with(line, kLoadPrefix)) return {};
  const std::vector<std::string> words = words_of(line.substr(std::string(kLoadPrefix).size()));
  if (words.size() == 2 && words[0] == "total") {
    uint64_t n = 0;
    if (read_count(words[1], n)) total_bytes = n;
    return {};
  }
  if (words.size() != 3 || words[0] != "weights") return {};
  uint64_t done = 0, all = 0;
  if (!read_count(words[1], done) || !read_count(words[2], all)) return {};
  weights_total = all;
  weights_done = std::min(done, all);
  if (weights_first_s < 0) weights_first_s = t;
  if (all == 0) return {};
  if (live) {
    if (!line_open || t - last_draw_s >= live_every_s || weights_done >= weights_total) return draw_live(t);
    return {};
  }
  std::string out;
  if (!announced) {
    announced = true;
    out += tag_line(tag, "loading " + gib_number(total_bytes != 0 ? total_bytes : all) + " GiB");
    last_draw_s = t;
  }
  if (weights_done >= weights_total && !done_reported) {
    done_reported = true;
    const uint64_t larger = std::max(weights_done, weights_total);
    out += tag_line(tag, "loading weights " + gib_number(weights_done) + " / " + gib_number(larger) +
                             " GiB done (" + seconds_text(t - weights_first_s) + ")");
    last_draw_s = t;
  }
  return out;
}

std::string LoadProgress::progress_text(double t, bool ready) const {
  const uint64_t larger = std::max(weights_total, weights_done);
  if (weights_first_s < 0 || larger == 0) return {};
  // Once the engine is ready the text says 100%, even if the last weights line counted less.
  return "loading weights " + gib_number(weights_done) + "/" + gib_number(larger) + " GiB \xc2\xb7 " +
         (ready ? std::string("100%") : percent_text(weights_done, larger)) + " \xc2\xb7 " +
         seconds_text(t - start_s);
}

std::string LoadProgress::draw_live(double t) {
  const std::string text = progress_text(t, false);
  if (text.empty()) return {};
  line_open = true;
  last_draw_s = t;
  return std::string(kErase) + tag + ": " + text;
}

std::string LoadProgress::tick(double t) {
  if (live) {
    if (line_open && t - last_draw_s >= live_every_s) return draw_live(t);
    return {};
  }
  const uint64_t larger = std::max(weights_total, weights_done);
  // Silent before the first weights line and after the completion line, and otherwise until
  // plain_every_s has passed since the last message.
  if (t - last_draw_s < plain_every_s || weights_first_s < 0 || done_reported || larger == 0) return {};
  last_draw_s = t;
  return tag_line(tag, "loading " + gib_number(weights_done) + " / " + gib_number(larger) + " GiB (" +
                           percent_text(weights_done, larger) + ")");
}

std::string LoadProgress::finish(double t, bool ready) {
  std::string out;
  // Redraws a last time and adds the newline the live line lacked, so later output starts on a
  // line of its own.
  if (live && line_open) {
    out += std::string(kErase) + tag + ": " + progress_text(t, ready) + "\n";
    line_open = false;
  }
  if (ready) out += tag_line(tag, "engine ready in " + seconds_text(t - start_s));
  return out;
}

EngineLogFollower::EngineLogFollower(const std::string& log_path, const std::string& tag, int live,
                                     Clock clock)
    : log_path_(log_path), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) /
             1e9;
    };
  }
  start_ = clock_();
  progress_.tag = tag;
  // A negative `live` asks the terminal, 0 means plain lines, another value means the live line.
  progress_.live = live < 0 ? is_ansi_console() : live != 0;
  progress_.plain_every_s = client_waits().plain_every_s;
  // Started last, because the thread uses the clock, the start time and progress_ at once.
  thread_ = std::thread([this] { run(); });
}

EngineLogFollower::~EngineLogFollower() {
  // Does nothing after an explicit stop; otherwise it joins the thread, as destroying a joinable
  // std::thread ends the program.
  stop(false);
}

double EngineLogFollower::now() const {
  return clock_() - start_;
}

void EngineLogFollower::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    // The lock is dropped during poll, so stop can set its flag without waiting for file or
    // terminal work.
    lock.unlock();
    poll();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(client_waits().poll_ms),
                   [this] { return stop_requested_; });
  }
}

void EngineLogFollower::poll() {
  // Opened anew on each poll, so a log that does not exist yet is simply tried again; read_offset_
  // carries the position over.
  const int fd = platform::file_open_read(log_path_);
  if (fd >= 0) {
    std::vector<char> buffer(16384);
    for (;;) {
      const int64_t n =
          platform::file_read_at(fd, buffer.data(), buffer.size(), static_cast<uint64_t>(read_offset_));
      if (n <= 0) break;
      pending_.append(buffer.data(), static_cast<size_t>(n));
      read_offset_ += n;
    }
    platform::file_close(fd);
  }
  size_t lf;
  // A last line without its newline stays in pending_ until the rest arrives, so a count is not
  // parsed half written.
  while ((lf = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    write_stderr(progress_.on_line(line, now()));
  }
  write_stderr(progress_.tick(now()));
}

void EngineLogFollower::stop(bool ready) {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Picks up lines written after the thread's last read. It must follow the join, since both use
  // the same unlocked state.
  poll();
  write_stderr(progress_.finish(now(), ready));
}

}  // namespace trevik::tools::bench
