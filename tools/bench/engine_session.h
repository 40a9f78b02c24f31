// The client side of the engine's --serve line protocol: start the engine,
// collect its INFO settings, wait for READY, run decode requests one at a
// time and end the engine with QUIT.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bench/child_process.h"

namespace trevik::tools::bench {

// The outcome of one decode request.
struct RequestResult {
  bool ok = false;
  std::string error;
  int64_t tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t accepted = 0;
  int64_t drafted = 0;
  int64_t reused_tokens = 0;
  int64_t prompt_read = -1;
  int64_t hits = 0;
  int64_t lookups = 0;
  double prompt_ms = 0;
  double decode_ms = 0;
  double wall_s = 0;
  double first_token_s = -1;
  std::string finish;
};

// One engine started with --serve; its destructor ends the engine.
class EngineSession {
 public:
  explicit EngineSession(std::string tag) : tag(std::move(tag)) {}
  ~EngineSession() { quit(); }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Starts the engine with "--serve" and the arguments; true once READY was read.
  bool start(const std::string& engine, const std::vector<std::string>& args, const std::string& log,
             std::string& error);
  // The next line of the engine's stdout without its LF; false at its end.
  bool read_line(std::string& line);
  // One decode request: BGEN on slot 0 when the engine decodes continuously
  // and the options ask for no scoring, else GEN.
  bool generate(const std::string& options, int64_t max_new, const std::vector<int64_t>& ids,
                RequestResult& result);
  // Ends the engine with QUIT (killed when it does not go).
  void quit();
  // Closes a session whose engine ended its output.
  void reap();

  std::map<std::string, std::string> info;
  std::string tag;
  ChildProcess child;
  std::string stdout_buffer;
  std::string log_path;
  uint64_t line_start = 0;

 private:
  bool generate_single(const std::string& options, int64_t max_new, const std::vector<int64_t>& ids,
                       RequestResult& result);
  bool generate_batch(const std::string& options, int64_t max_new, const std::vector<int64_t>& ids,
                      RequestResult& result);
  // Writes "<head><max_new><options> <ids>" and a line feed; t0 is the time of the write.
  bool send_request(const char* head, const std::string& options, int64_t max_new,
                    const std::vector<int64_t>& ids, double& t0, RequestResult& result);
  // The next reply line; false with the error when the engine's output ended.
  bool reply_line(std::string& line, RequestResult& result);
  void close_pipes();
};

// The request line's ids: decimal, joined by commas.
void append_ids(std::string& line, const std::vector<int64_t>& ids);

// For an error message: the log's error lines, else its last 8 lines; each
// after a line feed and two blanks.
std::string log_tail_text(const std::string& log_path);

// Seconds on the steady clock.
double steady_seconds();

}  // namespace trevik::tools::bench
