// The engine log follower: while an engine loads, its log (its stderr) is read
// on a thread of its own; the engine's warnings and errors are shown on the
// tool's stderr and its load-progress lines become a progress display, one
// line redrawn in place on a terminal, plain lines now and then otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace trevik::tools::bench {

// One diagnostic line of the engine.
struct EngineLine {
  int32_t level = 0;  // 0 info, 1 warning, 2 error
  std::string tag;
  std::string message;
};

// True when the line is a diagnostic line of the engine ("trevik...: ...").
bool classify_engine_line(const std::string& line, EngineLine& out);

// True when stderr is a terminal.
bool is_ansi_console();

// Writes the text to stderr in one write and flushes; nothing for an empty text.
void write_stderr(const std::string& text);

// The progress display's state. Every operation answers the text to write.
struct LoadProgress {
  std::string tag;
  bool live = false;
  double start_s = 0;
  double last_draw_s = 0;
  double plain_every_s = 10.0;
  double live_every_s = 0.5;
  bool line_open = false;
  bool announced = false;
  bool done_reported = false;
  uint64_t total_bytes = 0;
  uint64_t weights_total = 0;
  uint64_t weights_done = 0;
  double weights_first_s = -1;

  std::string on_line(const std::string& line, double t);
  std::string tick(double t);
  std::string finish(double t, bool ready);
  std::string progress_text(double t, bool ready) const;
  std::string draw_live(double t);
};

// Text pieces of the display.
std::string gib_number(uint64_t bytes);
std::string percent_text(uint64_t done, uint64_t total);
std::string seconds_text(double seconds);

// Follows one engine log from its creation until stop().
class EngineLogFollower {
 public:
  using Clock = std::function<double()>;  // seconds on a steady clock
  // `live` < 0 asks the terminal; `clock` empty uses the steady clock.
  EngineLogFollower(const std::string& log_path, const std::string& tag, int live = -1, Clock clock = {});
  ~EngineLogFollower();
  EngineLogFollower(const EngineLogFollower&) = delete;
  EngineLogFollower& operator=(const EngineLogFollower&) = delete;

  // Ends the thread, polls once more and writes the final progress; once.
  void stop(bool ready);

 private:
  void run();
  void poll();
  double now() const;

  std::string log_path_;
  std::string pending_;
  Clock clock_;
  double start_ = 0;
  LoadProgress progress_;
  int64_t read_offset_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace trevik::tools::bench
