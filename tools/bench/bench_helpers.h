// Small pieces of trevik-bench shared by its runs: the option text of a decode
// request, the compact JSON writer, the engine's error line out of a log and
// the argument list of a plan run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::tools::bench {

// " temperature=T" (only above 0), " top_p=0.95 top_k=20", then " seed=S" (only when not 0).
std::string decode_request_options(double temperature, uint64_t seed);

// The text as a JSON string literal, quotes included; bytes from 0x20 up pass unchanged.
std::string escape_json_string(const std::string& text);

// A JSON writer without any white space.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(const std::string& text);
  void string_value(const std::string& text);
  void bool_value(bool value);
  void int_value(int64_t value);
  // "%.6g", or "null" for NaN and the infinities.
  void number_value(double value);
  const std::string& text() const { return out_; }

 private:
  void separator();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// The last line of the log holding "error:" (at least 6 bytes), else its last
// non-empty line; empty when the file cannot be read or holds no line.
std::string last_error_line(const std::string& path);

// The word after the flag in the list when the list holds it, else the default.
std::string engine_flag_value(const std::vector<std::string>& args, const std::string& flag,
                              const std::string& fallback);

// "--model" path, "--gpu" cards, the list's "--gpu-mode" and "--gpu-share" when
// it holds them, then the extra arguments.
std::vector<std::string> plan_args(const std::string& cards, const std::vector<std::string>& args,
                                   const std::string& model, const std::vector<std::string>& extra);

// Writes the text to "path.tmp", then moves it over the path; false with a
// message on failure, and the earlier file stays as it was.
bool write_file_replacing(const std::string& path, const std::string& text, std::string& error);

}  // namespace trevik::tools::bench
