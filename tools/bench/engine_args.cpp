/*
 * Builds and edits the engine's argument list, reads token counts and asks the engine for its
 * plan. The list is a flat vector of words, so flags and values are told apart by the leading "--"
 * and by position. Setting and reading a flag share one position search and therefore agree on
 * which occurrence counts. The refusal text is made from the output that the plan run collected.
 */
#include "tools/bench/engine_args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/file.h"
#include "platform/process.h"
#include "tools/bench/child_process.h"
#include "tools/bench/client_waits.h"

namespace trevik::tools::bench {

// Hands out a reference to one process-wide object, created on first use. A caller that changes a
// wait changes it for the plan run and for engine sessions alike.
ClientWaits& client_waits() {
  static ClientWaits waits;
  return waits;
}

std::string engine_path(const std::string& self_path, const std::string& fallback) {
  if (self_path.empty()) return fallback;
  const size_t slash = self_path.find_last_of("/\\");
  // The folder keeps its trailing separator, and without one the candidate is relative to the
  // working directory. "/opt/bench.exe" leads to "/opt/trevik.exe".
  const std::string folder = slash == std::string::npos ? std::string() : self_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? self_path : self_path.substr(slash + 1);
  std::string extension;
  const size_t dot = name.rfind('.');
  // A leading dot is part of the name and starts no extension, so ".bench" has none.
  if (dot != std::string::npos && dot > 0 && name != "." && name != "..") extension = name.substr(dot);
  const std::string candidate = folder + "trevik" + extension;
  return platform::file_exists(candidate) ? candidate : fallback;
}

bool is_repeatable_flag(const std::string& flag) {
  return flag == "--exp" || flag == "--control-vector" || flag == "--control-vector-scaled" ||
         flag == "--image" || flag == "--image-at";
}

namespace {

bool is_flag_word(const std::string& word) {
  return word.size() >= 2 && word.compare(0, 2, "--") == 0;
}

// The position of the flag's first occurrence that has a word after it.
size_t value_position(const std::vector<std::string>& args, const std::string& flag) {
  // The following word is taken as the value even if it is a flag itself. A flag that ends the
  // list has no value position, so set_flag_value appends the flag again with its value.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return i + 1;
  }
  return std::string::npos;
}

}  // namespace

void merge_engine_args(std::vector<std::string>& args, const std::vector<std::string>& extra) {
  for (size_t i = 0; i < extra.size(); ++i) {
    const std::string& word = extra[i];
    // Only "--" marks a flag, so "-1" is accepted as a value, while a word such as "-c" is copied
    // through as it is. Merging "--x 2 --y" into "--x 1" gives "--x 2 --y".
    const bool takes_value = i + 1 < extra.size() && !is_flag_word(extra[i + 1]);
    if (!is_flag_word(word)) {
      args.push_back(word);
    } else if (takes_value && is_repeatable_flag(word)) {
      args.push_back(word);
      // The increment consumes the value; without it the next round would add that word a second
      // time.
      args.push_back(extra[++i]);
    } else if (takes_value) {
      set_flag_value(args, word, extra[++i]);
    } else if (!has_arg(args, word)) {
      args.push_back(word);
    }
  }
}

void set_flag_value(std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  const size_t at = value_position(args, flag);
  if (at != std::string::npos) {
    args[at] = value;
  } else {
    args.push_back(flag);
    args.push_back(value);
  }
}

std::string flag_value(const std::vector<std::string>& args, const std::string& flag) {
  const size_t at = value_position(args, flag);
  return at == std::string::npos ? std::string() : args[at];
}

bool has_arg(const std::vector<std::string>& args, const std::string& text) {
  for (const std::string& a : args) {
    if (a == text) return true;
  }
  return false;
}

// Signs and blanks fail as well, which parse_token_count relies on: strtoull would accept "-1" and
// wrap it to a huge number.
bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> split_nonempty(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  // When no delimiter is left, `end` is the text's size and `start` moves past it, which ends the
  // loop. "a,,b" gives "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool parse_token_count(const std::string& text, int64_t& count) {
  std::string t = text;
  // The cast to unsigned char is required, since tolower is undefined for negative values other
  // than EOF.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.empty()) return false;
  // The largest count: 2^63 - 1; a double at or past 2^63 does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  int64_t value = 0;
  if (t.back() == 'k') {
    const std::string number = t.substr(0, t.size() - 1);
    if (number.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || errno == ERANGE || !std::isfinite(x) || !(x > 0))
      return false;
    const double scaled = x * 1024.0;
    // Checked before the cast, because converting a double that does not fit int64_t is undefined.
    if (!(scaled < kLimit)) return false;
    value = static_cast<int64_t>(scaled);
    const long long rounded = std::llround(x);
    // Powers of two are also recognised by their size in decimal thousands: 131072 / 1000 rounds
    // to 131, so "131k" gives 131072 instead of 131 * 1024 = 134144. "128k" matches no entry and
    // gives 131072 by the plain product.
    for (int64_t c = 32768; c <= 1073741824; c *= 2) {
      if (rounded == std::llround(static_cast<double>(c) / 1000.0)) value = c;
    }
  } else {
    if (!all_digits(t)) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) return false;
    value = static_cast<int64_t>(v);
  }
  // Catches a typed 0 and fractions that truncate to it, such as "0.0001k". `count` is written
  // only on success.
  if (value <= 0) return false;
  count = value;
  return true;
}

int32_t run_plan(const std::string& engine, const std::vector<std::string>& args,
                 const std::string& stderr_path, std::string& plan) {
  std::vector<std::string> full{engine};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("--gpu-plan");
  ChildProcess child;
  std::string error;
  if (!start_child(full, stderr_path, child, error)) return -1;
  platform::file_close(child.stdin_fd);
  child.stdin_fd = -1;
  plan.clear();
  char buffer[4096];
  // The output is drained before the wait; an engine blocked on a full pipe could not exit. The
  // exit wait therefore starts only once the output has ended.
  for (;;) {
    const int64_t n = platform::fd_read(child.stdout_fd, buffer, sizeof buffer);
    if (n < 1) break;
    plan.append(buffer, static_cast<size_t>(n));
  }
  platform::file_close(child.stdout_fd);
  child.stdout_fd = -1;
  int32_t code = child.wait(client_waits().plan_exit_ms);
  if (!child.ended) {
    // The second wait collects the killed process, and its exit code is replaced by -1.
    child.kill();
    child.wait(client_waits().kill_wait_ms);
    code = -1;
  }
  child.close();
  return code;
}

std::string plan_value(const std::string& plan, const std::string& key) {
  // Matches only a string member written without blanks around the colon, at its first place in
  // the text. The value ends at the next quote, even an escaped one.
  const std::string pattern = "\"" + key + "\":\"";
  if (plan.size() < pattern.size()) return {};
  const size_t at = plan.find(pattern);
  if (at == std::string::npos) return {};
  const size_t start = at + pattern.size();
  const size_t end = plan.find('"', start);
  if (end == std::string::npos) return {};
  return plan.substr(start, end - start);
}

std::string community_refusal(const std::vector<std::string>& extra, const std::string& plan) {
  const std::vector<std::string> lossy = split_nonempty(plan_value(plan, "lossy"), ',');
  // Without a lossy entry in the plan, the first user argument is named as the reason. With "a,b"
  // the text ends in "a, b are lossy flags".
  if (lossy.empty()) {
    return "--community runs the fixed preset: " +
           (extra.empty() ? std::string("an engine flag") : extra[0]) + " would make the row incomparable";
  }
  std::string text = "--community runs the model as it is: ";
  for (size_t i = 0; i < lossy.size(); ++i) {
    if (i) text += ", ";
    text += lossy[i];
  }
  text += lossy.size() == 1 ? " is a lossy flag" : " are lossy flags";
  return text;
}

}  // namespace trevik::tools::bench
