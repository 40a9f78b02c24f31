/*
 * Loads a quality reference from a safetensors file: an 8-byte little-endian header length, a JSON
 * header, then the tensor data. HeaderScanner walks the header in place, and scan_header uses it
 * to build a map from tensor name to dtype, shape and byte range. The typed readers look their
 * tensors up in that map and fetch the bytes through read_tensor_bytes, which checks sizes and
 * bounds before it reads. Last, read_reference_open checks the arrays against each other, so that
 * the offsets in them can be used as indexes. Failures return false, with the reason in the error
 * text.
 */
#include "tools/bench/quality_reference.h"

#include <cstring>

#include "platform/file.h"
#include "platform/text.h"

namespace trevik::tools::bench {
namespace {

// Caps the memory allocated for the header, whose length comes from the file.
constexpr uint64_t kMaxHeader = 134217728;

// Bytes per element, or 0 for an unknown dtype. It knows more types than the typed readers accept;
// they refuse the rest with a message of their own.
uint64_t dtype_size(const std::string& dtype) {
  if (dtype == "U8" || dtype == "I8") return 1;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  return 0;
}

// Widens a half float by rebuilding its bits: the exponent is rebiased from 15 to 127 and the
// 10-bit mantissa moves up by 13. 0x3C00 has exponent 15, which becomes 127, so the result is 1.0.
// Each half value has an exact float, so nothing is rounded.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // A subnormal has no implicit leading 1, so the mantissa is shifted until bit 10 is set and
      // the exponent drops to match. For 0x0001 that takes ten shifts, e ends at 9 and the
      // exponent field is 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3FF) << 13;
    }
  } else if (exponent == 31) {
    // Infinity and NaN keep an all-ones exponent; a nonzero mantissa stays nonzero, so a NaN
    // remains one.
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

template <typename T>
T load_le(const uint8_t* p) {
  T value;
  // Copying the bytes also lifts any alignment requirement on p.
  std::memcpy(&value, p, sizeof value);  // the machines the tools run on are little-endian
  return value;
}

}  // namespace

void HeaderScanner::skip_space() {
  while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\r' || *pos_ == '\n')) ++pos_;
}

// Consumes white space but not the character itself, so a caller can test for several characters
// in turn.
bool HeaderScanner::peek(char c) {
  skip_space();
  return pos_ < end_ && *pos_ == c;
}

bool HeaderScanner::take(char c) {
  if (!peek(c)) return false;
  ++pos_;
  return true;
}

// Reads a quoted string and decodes its escapes. Unescaped bytes are copied as they are, so UTF-8
// text passes through. On failure `out` may hold the part read so far.
bool HeaderScanner::parse_string(std::string& out) {
  out.clear();
  if (!take('"')) return false;
  auto read_hex4 = [this](uint32_t& value) {
    // The position moves on only after four valid digits, so a failed read leaves it where it was.
    if (end_ - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = platform::hex_digit(pos_[i]);
      if (d < 0) return false;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  };
  while (pos_ < end_) {
    const char c = *pos_++;
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= end_) return false;
    const char e = *pos_++;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - pos_ >= 2 && pos_[0] == '\\' && pos_[1] == 'u') {
          pos_ += 2;
          uint32_t low;
          if (!read_hex4(low)) return false;
          cp = (cp - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
        }
        platform::append_utf8(out, cp);
        break;
      }
      // Covers the quote, the backslash and the slash, which stand for themselves.
      default:
        out += e;
    }
  }
  return false;
}

// Skips no white space and does not look at what follows the word. In "nullx" the word matches,
// and the caller then fails when it finds neither a comma nor a closing bracket.
bool HeaderScanner::take_word(const char* word) {
  const size_t n = std::strlen(word);
  if (static_cast<size_t>(end_ - pos_) < n || std::memcmp(pos_, word, n) != 0) return false;
  pos_ += n;
  return true;
}

bool HeaderScanner::skip_number() {
  auto digits = [this] {
    const char* start = pos_;
    while (pos_ < end_ && *pos_ >= '0' && *pos_ <= '9') ++pos_;
    return pos_ > start;
  };
  if (pos_ < end_ && *pos_ == '-') ++pos_;
  // At least one digit is required. As skip_value sends unmatched characters here, this is also
  // what rejects a stray one.
  if (!digits()) return false;
  if (pos_ < end_ && *pos_ == '.') {
    ++pos_;
    digits();
  }
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    ++pos_;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
    if (!digits()) return false;
  }
  return true;
}

// Steps over one JSON value of any kind without storing it, so unknown keys can be ignored. Arrays
// and objects call back into this method, so the recursion goes as deep as the nesting.
bool HeaderScanner::skip_value() {
  skip_space();
  if (pos_ >= end_) return false;
  switch (*pos_) {
    case '"': {
      std::string ignored;
      return parse_string(ignored);
    }
    case '[':
      return skip_array();
    case '{':
      return skip_object();
    case 't':
      return take_word("true");
    case 'f':
      return take_word("false");
    case 'n':
      return take_word("null");
    default:
      return skip_number();
  }
}

bool HeaderScanner::skip_array() {
  if (!take('[')) return false;
  if (take(']')) return true;
  for (;;) {
    // After a comma another value must follow, so "[1,]" fails here.
    if (!skip_value()) return false;
    if (take(']')) return true;
    if (!take(',')) return false;
  }
}

bool HeaderScanner::skip_object() {
  if (!take('{')) return false;
  if (take('}')) return true;
  for (;;) {
    std::string key;
    if (!parse_string(key) || !take(':') || !skip_value()) return false;
    if (take('}')) return true;
    if (!take(',')) return false;
  }
}

// Reads decimal digits and stops at the first other character. A minus sign therefore fails with
// no digit read, and "1.5" yields 1 and leaves the point for the caller to trip over.
bool HeaderScanner::parse_unsigned(uint64_t& out) {
  skip_space();
  const char* start = pos_;
  out = 0;
  while (pos_ < end_ && *pos_ >= '0' && *pos_ <= '9') {
    const uint64_t digit = static_cast<uint64_t>(*pos_ - '0');
    // Tests before multiplying, so `out` cannot wrap. The largest value ends in 5: with
    // 1844674407370955161 read so far, a final 5 is accepted and a 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return false;  // past 64 bits
    out = out * 10 + digit;
    ++pos_;
  }
  return pos_ > start;
}

// Reads one tensor's object with its keys in any order and skips unknown ones. If a key is
// repeated, the later value replaces the earlier. dtype, shape and data_offsets must all be
// present, so an empty object fails.
bool parse_tensor_entry(HeaderScanner& scanner, SafetensorsEntry& entry) {
  auto unsigned_list = [&scanner](std::vector<uint64_t>& values) {
    values.clear();
    if (!scanner.take('[')) return false;
    if (scanner.take(']')) return true;
    for (;;) {
      uint64_t value;
      if (!scanner.parse_unsigned(value)) return false;
      values.push_back(value);
      if (scanner.take(']')) return true;
      if (!scanner.take(',')) return false;
    }
  };
  if (!scanner.take('{')) return false;
  bool has_dtype = false, has_shape = false, has_offsets = false;
  if (!scanner.take('}')) {
    for (;;) {
      std::string key;
      if (!scanner.parse_string(key) || !scanner.take(':')) return false;
      if (key == "dtype") {
        if (!scanner.parse_string(entry.dtype)) return false;
        has_dtype = true;
      } else if (key == "shape") {
        std::vector<uint64_t> dims;
        if (!unsigned_list(dims)) return false;
        entry.shape.clear();
        for (uint64_t d : dims) {
          // Larger values would turn negative in the signed shape.
          if (d > static_cast<uint64_t>(INT64_MAX)) return false;
          entry.shape.push_back(static_cast<int64_t>(d));
        }
        has_shape = true;
      } else if (key == "data_offsets") {
        std::vector<uint64_t> offsets;
        // begin <= end is settled here; read_tensor_bytes subtracts the two without testing again.
        if (!unsigned_list(offsets) || offsets.size() != 2 || offsets[0] > offsets[1]) return false;
        entry.begin = offsets[0];
        entry.end = offsets[1];
        has_offsets = true;
      } else if (!scanner.skip_value()) {
        return false;
      }
      if (scanner.take('}')) break;
      if (!scanner.take(',')) return false;
    }
  }
  return has_dtype && has_shape && has_offsets;
}

namespace {

// What the typed readers share during one load. It owns neither the descriptor nor the map, so
// both must outlive it.
struct ReadContext {
  int fd;
  uint64_t data_start;
  uint64_t file_size;
  const std::map<std::string, SafetensorsEntry>* entries;
};

}  // namespace

// Checks a 1D tensor's description against itself and the file, then reads its bytes. The offsets
// in the entry count from data_start, the first byte after the header. `count` gets the number of
// elements, and `bytes` exactly count times the element size, which the typed readers rely on when
// they index it.
bool read_tensor_bytes(int fd, uint64_t data_start, uint64_t file_size, const std::string& name,
                       const SafetensorsEntry& entry, uint64_t& count, std::vector<uint8_t>& bytes,
                       std::string& error) {
  const std::string quoted = "tensor '" + name + "'";
  if (entry.shape.size() != 1) {
    error = quoted + ": expected 1D";
    return false;
  }
  const uint64_t size = dtype_size(entry.dtype);
  if (size == 0) {
    error = quoted + ": unsupported dtype " + entry.dtype;
    return false;
  }
  uint64_t product = 1;
  for (int64_t d : entry.shape) {
    if (d < 0) {
      error = quoted + ": negative shape";
      return false;
    }
    // An overflow is recorded as UINT64_MAX, which the length check below refuses.
    product = __builtin_mul_overflow(product, static_cast<uint64_t>(d), &product) ? UINT64_MAX : product;
  }
  uint64_t length;
  // Three F32 elements need 3 * 4 = 12 bytes, and the byte range must be exactly that long.
  if (product == UINT64_MAX || __builtin_mul_overflow(product, size, &length) ||
      length != entry.end - entry.begin) {
    error = quoted + ": byte length does not match shape and dtype";
    return false;
  }
  // Means data_start + entry.end > file_size, written as a subtraction so that huge offsets cannot
  // wrap around. This comes before the buffer is allocated, so its size is bounded by that of the
  // file.
  if (entry.end > file_size || data_start > file_size - entry.end) {
    error = quoted + ": data offsets exceed file size";
    return false;
  }
  count = product;
  bytes.assign(length, 0);
  // An empty tensor is valid and needs no read.
  if (length > 0 && !platform::file_read_exact_at(fd, bytes.data(), length, data_start + entry.begin)) {
    error = quoted + ": failed to read bytes";
    return false;
  }
  return true;
}

namespace {

// Looks the tensor up and reads its bytes; `dtype` gets its dtype.
bool load_raw(const ReadContext& ctx, const std::string& name, std::string& dtype, uint64_t& count,
              std::vector<uint8_t>& bytes, std::string& error) {
  const auto it = ctx.entries->find(name);
  if (it == ctx.entries->end()) {
    error = "reference missing tensor '" + name + "'";
    return false;
  }
  dtype = it->second.dtype;
  return read_tensor_bytes(ctx.fd, ctx.data_start, ctx.file_size, name, it->second, count, bytes, error);
}

bool read_i64_tensor(const ReadContext& ctx, const std::string& name, std::vector<int64_t>& out,
                     std::string& error) {
  std::string dtype;
  uint64_t n;
  std::vector<uint8_t> bytes;
  if (!load_raw(ctx, name, dtype, n, bytes, error)) return false;
  out.resize(n);
  if (dtype == "I64") {
    for (uint64_t i = 0; i < n; ++i) out[i] = load_le<int64_t>(&bytes[8 * i]);
  } else if (dtype == "I32") {
    // The value is loaded as signed before it is widened, so negative numbers keep their sign.
    for (uint64_t i = 0; i < n; ++i) out[i] = load_le<int32_t>(&bytes[4 * i]);
  } else {
    error = "tensor '" + name + "': expected I64 or I32, got " + dtype;
    return false;
  }
  return true;
}

bool read_i32_tensor(const ReadContext& ctx, const std::string& name, std::vector<int32_t>& out,
                     std::string& error) {
  std::string dtype;
  uint64_t n;
  std::vector<uint8_t> bytes;
  if (!load_raw(ctx, name, dtype, n, bytes, error)) return false;
  out.resize(n);
  if (dtype == "I32") {
    for (uint64_t i = 0; i < n; ++i) out[i] = load_le<int32_t>(&bytes[4 * i]);
  } else if (dtype == "I64") {
    for (uint64_t i = 0; i < n; ++i) {
      // Keeps the low 32 bits: -1 stays -1, while 2^32 + 5 becomes 5.
      out[i] = static_cast<int32_t>(static_cast<uint32_t>(load_le<uint64_t>(&bytes[8 * i])));
    }
  } else {
    error = "tensor '" + name + "': expected I32 or I64, got " + dtype;
    return false;
  }
  return true;
}

bool read_u8_tensor(const ReadContext& ctx, const std::string& name, std::vector<uint8_t>& out,
                    std::string& error) {
  std::string dtype;
  uint64_t n;
  std::vector<uint8_t> bytes;
  if (!load_raw(ctx, name, dtype, n, bytes, error)) return false;
  out.resize(n);
  if (dtype == "U8") {
    out = std::move(bytes);
  } else if (dtype == "I32" || dtype == "I64") {
    const uint64_t step = dtype == "I32" ? 4 : 8;
    // In little-endian order the low byte comes first, so 258 becomes 2.
    for (uint64_t i = 0; i < n; ++i) out[i] = bytes[step * i];  // the low byte
  } else {
    error = "tensor '" + name + "': expected U8, I32 or I64, got " + dtype;
    return false;
  }
  return true;
}

bool read_f32_tensor(const ReadContext& ctx, const std::string& name, std::vector<float>& out,
                     std::string& error) {
  std::string dtype;
  uint64_t n;
  std::vector<uint8_t> bytes;
  if (!load_raw(ctx, name, dtype, n, bytes, error)) return false;
  out.resize(n);
  if (dtype == "F32") {
    for (uint64_t i = 0; i < n; ++i) out[i] = load_le<float>(&bytes[4 * i]);
  } else if (dtype == "F16") {
    // Half floats are widened here, so callers see one type whichever way the file stores the
    // values.
    for (uint64_t i = 0; i < n; ++i) out[i] = half_to_float(load_le<uint16_t>(&bytes[2 * i]));
  } else {
    error = "tensor '" + name + "': expected F32 or F16, got " + dtype;
    return false;
  }
  return true;
}

// The header object into the entry map and the model name; an empty error
// text means success.
std::string scan_header(const std::string& header, std::map<std::string, SafetensorsEntry>& entries,
                        std::string& model) {
  // The scanner points into `header`, which must stay unchanged while it runs.
  HeaderScanner scanner(header.data(), header.data() + header.size());
  const std::string malformed = ": malformed safetensors JSON header";
  if (!scanner.take('{')) return malformed;
  if (scanner.take('}')) return {};
  for (;;) {
    std::string key;
    if (!scanner.parse_string(key) || !scanner.take(':')) return malformed;
    if (key == "__metadata__") {
      if (!scanner.take('{')) return ": malformed __metadata__";
      if (!scanner.take('}')) {
        for (;;) {
          std::string member;
          if (!scanner.parse_string(member) || !scanner.take(':')) return ": malformed __metadata__";
          if (member == "model") {
            if (!scanner.peek('"') || !scanner.parse_string(model)) {
              return ": malformed __metadata__.model";
            }
          } else if (!scanner.skip_value()) {
            return ": malformed __metadata__ value";
          }
          if (scanner.take('}')) break;
          if (!scanner.take(',')) return ": malformed __metadata__";
        }
      }
    } else {
      SafetensorsEntry entry;
      if (!parse_tensor_entry(scanner, entry)) return ": malformed tensor entry '" + key + "'";
      entries.emplace(key, std::move(entry));  // the first entry of a name wins
    }
    // Scanning ends at the closing brace, so padding after it is not looked at.
    if (scanner.take('}')) return {};
    if (!scanner.take(',')) return malformed;
  }
}

// Equal neighbours are allowed, as they mark an empty range; lists of zero or one value pass.
bool non_decreasing(const std::vector<int64_t>& values) {
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] < values[i - 1]) return false;
  }
  return true;
}

// Does the work on an open file and leaves closing it to the caller. `size` must be at least 8, or
// size - 8 below would wrap.
bool read_reference_open(const std::string& path, int fd, uint64_t size, QualityReference& ref,
                         std::string& error) {
  uint8_t length_bytes[8];
  if (!platform::file_read_exact_at(fd, length_bytes, 8, 0)) {
    error = path + ": truncated header length";
    return false;
  }
  const uint64_t n = load_le<uint64_t>(length_bytes);
  // The length is checked against both the cap and the bytes left in the file before it is used to
  // allocate.
  if (n == 0 || n > kMaxHeader || n > size - 8) {
    error = path + ": invalid safetensors header length";
    return false;
  }
  std::string header(n, '\0');
  if (!platform::file_read_exact_at(fd, header.data(), n, 8)) {
    error = path + ": truncated header";
    return false;
  }
  std::map<std::string, SafetensorsEntry> entries;
  const std::string scan_error = scan_header(header, entries, ref.model);
  if (!scan_error.empty()) {
    error = path + scan_error;
    return false;
  }
  // Tensor data starts right after the length field and the header.
  const ReadContext ctx{fd, 8 + n, size, &entries};
  if (!read_i64_tensor(ctx, "conv_off", ref.conv_off, error) ||
      !read_i64_tensor(ctx, "row_off", ref.row_off, error) ||
      !read_i32_tensor(ctx, "tokens", ref.tokens, error) || !read_u8_tensor(ctx, "roles", ref.roles, error) ||
      !read_i32_tensor(ctx, "topk_ids", ref.topk_ids, error) ||
      !read_f32_tensor(ctx, "topk_lp", ref.topk_lp, error) ||
      !read_f32_tensor(ctx, "leftover", ref.leftover, error)) {
    return false;
  }
  const uint64_t t = ref.tokens.size();
  // The offsets must start at 0, end at the token count and, by the next check, not decrease,
  // which keeps every offset within the tokens. At least two offsets are needed, so there is one
  // range or more; {0, 5, 9} cuts nine tokens into 0-4 and 5-8.
  if (ref.conv_off.size() < 2 || ref.conv_off.front() != 0 ||
      ref.conv_off.back() != static_cast<int64_t>(t)) {
    error = path + ": invalid conv_off bounds";
    return false;
  }
  if (!non_decreasing(ref.conv_off)) {
    error = path + ": conv_off is not monotonic";
    return false;
  }
  if (ref.roles.size() != t || ref.leftover.size() != t) {
    error = path + ": roles or leftover length does not match tokens";
    return false;
  }
  // One offset more than there are tokens, so each token has a start and an end in the topk
  // arrays. With two tokens, {0, 3, 3} gives the first three entries and the second none. The
  // length test comes first, so front and back are not called on an empty list, and the sign test
  // precedes the cast to unsigned.
  if (ref.row_off.size() != t + 1 || ref.row_off.front() != 0 || ref.row_off.back() < 0 ||
      ref.topk_ids.size() != static_cast<uint64_t>(ref.row_off.back()) ||
      ref.topk_lp.size() != ref.topk_ids.size()) {
    error = path + ": invalid row_off or topk tensor sizes";
    return false;
  }
  if (!non_decreasing(ref.row_off)) {
    error = path + ": row_off is not monotonic";
    return false;
  }
  return true;
}

}  // namespace

// Starts from an empty reference, so nothing of an earlier load survives. After a failure it may
// be partly filled and should not be used.
bool read_quality_reference(const std::string& path, QualityReference& reference, std::string& error) {
  reference = QualityReference{};
  uint64_t size = 0;
  if (!platform::file_size(path, size) || size < 8) {
    error = path + ": cannot open or not a safetensors file";
    return false;
  }
  const int fd = platform::file_open_read(path);
  if (fd < 0) {
    error = path + ": cannot open";
    return false;
  }
  // The checks run in a separate function so that their many early returns all lead to the one
  // close below.
  const bool ok = read_reference_open(path, fd, size, reference, error);
  platform::file_close(fd);
  return ok;
}

}  // namespace trevik::tools::bench
