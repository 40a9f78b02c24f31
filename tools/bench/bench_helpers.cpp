/*
 * Builds the small texts the benchmark sends, prints and stores, and reads one line back out of an
 * engine log. The JSON writer appends straight to one string and holds no tree, so the order of
 * calls is the order of the output and the caller must pair each begin with its end and each key
 * with one value. The file writer goes through a temporary file beside the target and reports
 * failure through its error argument.
 */
#include "tools/bench/bench_helpers.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/bench/engine_args.h"

namespace trevik::tools::bench {

std::string decode_request_options(double temperature, uint64_t seed) {
  std::string text;
  char buffer[64];
  if (temperature > 0) {
    // 17 significant digits let a double be read back unchanged, so 0.6 is sent as
    // 0.59999999999999998.
    std::snprintf(buffer, sizeof buffer, " temperature=%.17g", temperature);
    text += buffer;
  }
  text += " top_p=0.95 top_k=20";
  if (seed != 0) {
    std::snprintf(buffer, sizeof buffer, " seed=%" PRIu64, seed);
    text += buffer;
  }
  return text;
}

std::string escape_json_string(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned char, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
  // control-character branch below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Places the commas. first_ holds one flag per open object or array, true until something is
// written in it. In {"a":1,"b":2} the key a clears the flag, the value 1 sees after_key_ and adds
// nothing, and the key b finds the flag false and writes the comma. At the top level first_ is
// empty and no comma is written.
void JsonWriter::separator() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  separator();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_ += '}';
  // The enclosing level needs no update, because begin_object already marked it as used through
  // separator().
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::begin_array() {
  separator();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::key(const std::string& text) {
  separator();
  out_ += escape_json_string(text);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::string_value(const std::string& text) {
  separator();
  out_ += escape_json_string(text);
}

void JsonWriter::bool_value(bool value) {
  separator();
  out_ += value ? "true" : "false";
}

void JsonWriter::int_value(int64_t value) {
  separator();
  out_ += std::to_string(value);
}

void JsonWriter::number_value(double value) {
  separator();
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  char buffer[64];
  // Keeps six significant digits, so 1234567 becomes 1.23457e+06; exact counts belong in
  // int_value.
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  out_ += buffer;
}

std::string last_error_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line, last, error_line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    last = line;
    // Kept apart from last, so that ordinary lines logged after an error do not hide it.
    if (line.size() >= 6 && line.find("error:") != std::string::npos) error_line = line;
  }
  return error_line.empty() ? last : error_line;
}

std::string engine_flag_value(const std::vector<std::string>& args, const std::string& flag,
                              const std::string& fallback) {
  return has_arg(args, flag) ? flag_value(args, flag) : fallback;
}

std::vector<std::string> plan_args(const std::string& cards, const std::vector<std::string>& args,
                                   const std::string& model, const std::vector<std::string>& extra) {
  std::vector<std::string> out{"--model", model, "--gpu", cards};
  for (const char* flag : {"--gpu-mode", "--gpu-share"}) {
    if (has_arg(args, flag)) {
      out.push_back(flag);
      out.push_back(flag_value(args, flag));
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool write_file_replacing(const std::string& path, const std::string& text, std::string& error) {
  const std::string temp = path + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) {
    error = temp + ": cannot open for writing";
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    std::filesystem::remove(temp, ec);
    error = temp + ": cannot write";
    return false;
  }
  // The temporary file is closed by now and lies in the same folder, so the move replaces the
  // target in one step instead of copying.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    error = path + ": cannot replace";
    return false;
  }
  return true;
}

}  // namespace trevik::tools::bench
