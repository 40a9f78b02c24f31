/*
 * Runs an engine as a child process and talks to it in text lines over its stdin and stdout.
 * Starting it fills the settings map, which later decides whether a request goes out in the single
 * or the batch form. Both forms send one line, then read replies until a completion or error line,
 * so requests must not overlap on a session. Replies pass through one shared buffer that keeps
 * bytes read beyond the current line. A session ends through quit, or through reap once the output
 * has already ended.
 */
#include "tools/bench/engine_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/file.h"
#include "platform/process.h"
#include "tools/bench/client_waits.h"
#include "tools/bench/log_follower.h"

namespace trevik::tools::bench {

namespace {

// Consumed bytes that may pile up at the front of the stdout buffer before they are erased.
constexpr uint64_t kCompactAfter = 1048576;
constexpr size_t kReadPiece = 65536;

bool starts_with(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 tests only the start of the text and does not scan the
  // rest.
  return text.rfind(prefix, 0) == 0;
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// The completion line's words, stamped with the wall time; false for a line of fewer than 8 words.
bool completion_words(const std::string& line, const char* name, double t0, RequestResult& result,
                      std::vector<std::string>& words) {
  // Stamped before the word count is checked, so a short line still leaves a wall time in the
  // result.
  result.wall_s = steady_seconds() - t0;
  words = split_blanks(line);
  if (words.size() >= 8) return true;
  result.error = std::string("short ") + name + " line: " + line;
  return false;
}

}  // namespace

// The clock's starting point is unspecified, so only differences between two calls mean anything.
double steady_seconds() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()) /
         1e9;
}

void append_ids(std::string& line, const std::vector<int64_t>& ids) {
  // The longest 64-bit value takes 20 characters with its sign, so snprintf does not truncate and
  // `n` is the length written.
  char buffer[32];
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) line += ',';
    const int n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(ids[i]));
    line.append(buffer, static_cast<size_t>(n));
  }
}

std::string log_tail_text(const std::string& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  std::vector<std::string> lines, errors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    lines.push_back(line);
    EngineLine diag;
    if (classify_engine_line(line, diag) && diag.level == 2) errors.push_back(line);
  }
  const std::vector<std::string>& chosen = errors.empty() ? lines : errors;
  // The limit of 8 applies only when no line is classified at level 2; otherwise every such line
  // is returned. A log that cannot be opened gives an empty text.
  const size_t first = errors.empty() && lines.size() > 8 ? lines.size() - 8 : 0;
  std::string text;
  for (size_t i = first; i < chosen.size(); ++i) text += "\n  " + chosen[i];
  return text;
}

bool EngineSession::start(const std::string& engine, const std::vector<std::string>& args,
                          const std::string& log, std::string& error) {
  std::vector<std::string> full{engine, "--serve"};
  full.insert(full.end(), args.begin(), args.end());
  if (!start_child(full, log, child, error)) return false;
  // Both quit and reap undo this registration.
  register_child(child);
  log_path = log;
  EngineLogFollower follower(log, tag);
  std::string line;
  while (read_line(line)) {
    if (starts_with(line, "INFO ")) {
      for (const std::string& token : split_blanks(line.substr(5))) {
        // Splits at the first '=', so a value may contain more of them but no blanks. Words
        // without '=' are ignored, and a repeated key keeps its last value.
        const size_t eq = token.find('=');
        if (eq == std::string::npos) continue;
        info[token.substr(0, eq)] = token.substr(eq + 1);
      }
    } else if (starts_with(line, "READY")) {
      follower.stop(true);
      return true;
    }
  }
  follower.stop(false);
  // Reached only when stdout ended, so there is no one left to send QUIT to and reap is enough.
  error = "the engine exited before READY" + log_tail_text(log);
  reap();
  return false;
}

bool EngineSession::read_line(std::string& line) {
  size_t lf;
  // `line_start` is the first byte not yet handed out. One read may bring several lines or part of
  // one; the rest waits in the buffer for the next call.
  while ((lf = stdout_buffer.find('\n', line_start)) == std::string::npos) {
    const size_t old = stdout_buffer.size();
    stdout_buffer.resize(old + kReadPiece);
    const int64_t n = platform::fd_read(child.stdout_fd, stdout_buffer.data() + old, kReadPiece);
    // Shrinks the buffer to the bytes that arrived, or to its old size at the end or on an error.
    // An unfinished last line is not returned.
    stdout_buffer.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 1) return false;
  }
  line.assign(stdout_buffer, line_start, lf - line_start);
  line_start = lf + 1;
  // Erasing moves the remaining bytes to the front, so it is done once per mebibyte or so instead
  // of after each line.
  if (line_start > kCompactAfter) {
    stdout_buffer.erase(0, line_start);
    line_start = 0;
  }
  return true;
}

bool EngineSession::generate(const std::string& options, int64_t max_new, const std::vector<int64_t>& ids,
                             RequestResult& result) {
  result = RequestResult{};
  const auto it = info.find("continuous");
  const bool continuous = it != info.end() && it->second == "1";
  // The leading blanks matter: options are joined directly to the token count, so each must bring
  // its own blank.
  if (continuous && options.find(" score=") == std::string::npos && options.find(" ppl") == std::string::npos)
    return generate_batch(options, max_new, ids, result);
  return generate_single(options, max_new, ids, result);
}

bool EngineSession::send_request(const char* head, const std::string& options, int64_t max_new,
                                 const std::vector<int64_t>& ids, double& t0, RequestResult& result) {
  // Prompts run to hundreds of thousands of ids: the line is reserved ahead.
  std::string request;
  // Seven bytes per id cover six digits and a comma; longer ids only make the string grow.
  request.reserve(32 + options.size() + ids.size() * 7);
  // With head "GEN ", 64 new tokens, options " ppl" and ids 5, 6, 7 the line is "GEN 64 ppl
  // 5,6,7".
  request += head + std::to_string(max_new) + options + " ";
  append_ids(request, ids);
  request += '\n';
  // Taken before the write, so the time to push a long prompt through the pipe counts in the wall
  // and first-token times.
  t0 = steady_seconds();
  if (!write_all(child.stdin_fd, request.data(), request.size())) {
    result.error = "the engine closed its input";
    return false;
  }
  return true;
}

bool EngineSession::reply_line(std::string& line, RequestResult& result) {
  if (read_line(line)) return true;
  result.error = "the engine exited during the request (see " + log_path + ")";
  return false;
}

bool EngineSession::generate_single(const std::string& options, int64_t max_new,
                                    const std::vector<int64_t>& ids, RequestResult& result) {
  double t0 = 0;
  if (!send_request("GEN ", options, max_new, ids, t0, result)) return false;
  std::string line;
  for (;;) {
    if (!reply_line(line, result)) return false;
    if (starts_with(line, "T ")) {
      // Only the first token line sets the time; -1 means not seen yet. Token counts come from the
      // completion line, not from counting these lines.
      if (result.first_token_s < 0) result.first_token_s = steady_seconds() - t0;
    } else if (starts_with(line, "DONE")) {
      break;
    } else if (starts_with(line, "ERR")) {
      result.error = line;
      return false;
    }
  }
  std::vector<std::string> w;
  if (!completion_words(line, "DONE", t0, result, w)) return false;
  // "DONE 128 1000 250 2000 length 90 120" reads as 128 tokens, 1000 prompt tokens, 250 ms prompt,
  // 2000 ms decode and 90 of 120 drafts accepted. Later words are optional, and fields they would
  // fill keep their defaults.
  result.tokens = std::atoll(w[1].c_str());
  result.prompt_tokens = std::atoll(w[2].c_str());
  result.prompt_ms = std::atof(w[3].c_str());
  result.decode_ms = std::atof(w[4].c_str());
  result.finish = w[5];
  result.accepted = std::atoll(w[6].c_str());
  result.drafted = std::atoll(w[7].c_str());
  if (w.size() >= 9) result.reused_tokens = std::atoll(w[8].c_str());
  if (w.size() >= 11) {
    result.hits = std::atoll(w[9].c_str());
    result.lookups = std::atoll(w[10].c_str());
  }
  if (w.size() >= 15) result.prompt_read = std::atoll(w[14].c_str());
  result.ok = true;
  return true;
}

bool EngineSession::generate_batch(const std::string& options, int64_t max_new,
                                   const std::vector<int64_t>& ids, RequestResult& result) {
  double t0 = 0;
  if (!send_request("BGEN 0 ", options, max_new, ids, t0, result)) return false;
  // Taken from the request, because this form does not read a prompt count from the replies.
  result.prompt_tokens = static_cast<int64_t>(ids.size());
  std::string line;
  for (;;) {
    if (!reply_line(line, result)) return false;
    if (starts_with(line, "BT 0 ") || starts_with(line, "T ")) {
      if (result.first_token_s < 0) result.first_token_s = steady_seconds() - t0;
    } else if (starts_with(line, "PP ")) {
      long long read = 0, total = 0;
      double ms = 0;
      // Each progress line replaces the prompt time, so the last one stands.
      if (std::sscanf(line.c_str() + 3, "%lld %lld %lf", &read, &total, &ms) == 3) result.prompt_ms = ms;
    } else if (starts_with(line, "BADM 0 ")) {
      // Without a usable progress time, the time from sending to this line serves as the prompt
      // time.
      if (result.prompt_ms <= 0) result.prompt_ms = (steady_seconds() - t0) * 1000.0;
      // This reply completes the request without waiting for BDONE: it counts as one token, and
      // the decode time stays 0.
      if (line == "BADM 0 0") {
        result.wall_s = steady_seconds() - t0;
        result.tokens = 1;
        result.finish = "length";
        result.ok = true;
        return true;
      }
    } else if (starts_with(line, "BDONE 0 ")) {
      break;
    } else if (starts_with(line, "ERR")) {
      result.error = line;
      return false;
    }
  }
  std::vector<std::string> w;
  if (!completion_words(line, "BDONE", t0, result, w)) return false;
  // The word after BDONE is the slot, so the token count sits one place later than in a DONE line.
  result.tokens = std::atoll(w[2].c_str());
  result.finish = w[3];
  result.decode_ms = std::atof(w[4].c_str());
  result.accepted = std::atoll(w[5].c_str());
  result.drafted = std::atoll(w[6].c_str());
  result.ok = true;
  return true;
}

void EngineSession::close_pipes() {
  platform::file_close(child.stdin_fd);
  platform::file_close(child.stdout_fd);
  child.stdin_fd = -1;
  child.stdout_fd = -1;
}

// Also run by the destructor, so it must cope with a session that has no process.
void EngineSession::quit() {
  if (child.pid <= 0 && child.handle == platform::kNoProcess) return;
  if (child.stdin_fd >= 0) {
    // The write result is ignored: an engine that is already gone is handled by the waits below.
    // Closing stdin also gives the engine an end of input.
    write_all(child.stdin_fd, "QUIT\n", 5);
    platform::file_close(child.stdin_fd);
    child.stdin_fd = -1;
  }
  const ClientWaits& waits = client_waits();
  bool gone = false;
  // Waits in short steps, at most quit_steps times quit_step_ms, and stops at the first one that
  // finds the process ended.
  for (int32_t step = 0; step < waits.quit_steps && !gone; ++step) {
    child.wait(waits.quit_step_ms);
    gone = child.ended;
  }
  if (!gone) {
    child.kill();
    child.wait(waits.kill_wait_ms);
  }
  close_pipes();
  unregister_child();
  child.close();
}

// Sends neither QUIT nor a kill, and waits once for a bounded time. It suits only an engine whose
// output has ended.
void EngineSession::reap() {
  child.wait(client_waits().reap_wait_ms);
  close_pipes();
  unregister_child();
  child.close();
}

}  // namespace trevik::tools::bench
