/*
 * Turns a benchmark result into a fixed JSON layout, names its setup by a hash, and stores it in a
 * file found again through that name. Writing a run derives the path from the setup, reads back a
 * file already there to carry its notes over, then replaces it with the new text. The writer and
 * the parser share one layout, so indentation and line breaks are part of the format: changing one
 * side alone makes existing files unreadable. The hash input is just as fixed, since any change to
 * it moves every setup to a new file name.
 */
#include "tools/bench/community_row.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/file.h"
#include "platform/text.h"
#include "tools/bench/bench_helpers.h"

namespace trevik::tools::bench {

// Rounds to the given decimals: 23.6 with 0 decimals gives "24". Both the file text and the setup
// ID go through here, so its output decides whether two setups match.
std::string fixed_number(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Only A to Z change, whatever the locale. Bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain SHA-256 over the bytes in memory, giving 64 lowercase digits. All arithmetic is on
// uint32_t because the algorithm relies on sums wrapping at 32 bits.
std::string sha256_hex(const std::string& bytes) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message = bytes;
  // Taken from the input, not from the padded copy, whose size grows below.
  const uint64_t bit_length = static_cast<uint64_t>(bytes.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the 8 length bytes. A 3-byte input
  // gets 52 zeros and fills one block; a 56-byte input has no room left for the length and grows
  // to 128 bytes, two blocks.
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  // The length goes in highest byte first, as the standard requires.
  for (int i = 7; i >= 0; --i) message += static_cast<char>((bit_length >> (8 * i)) & 0xFF);
  const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned char: a plain char may be signed, and bytes from 0x80 up would then
      // spread sign bits over the whole word.
      const auto* p = reinterpret_cast<const unsigned char*>(&message[block + 4 * i]);
      w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift must run from hh down to a, so each variable takes its neighbour's value before
      // that neighbour changes. e needs the old d, and t1 and t2 are computed first from the
      // unshifted values.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the state, rather than replacing it, chains each block to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  std::string out;
  char buffer[9];
  for (uint32_t word : h) {
    // The fixed width keeps leading zeros; without it the digest could come out shorter than 64
    // digits.
    std::snprintf(buffer, sizeof buffer, "%08x", word);
    out += buffer;
  }
  return out;
}

// Empty pieces are dropped and spaces are kept: "a,,b," gives "a" and "b". An empty text gives no
// pieces.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

namespace {

// Member lines of one object: each line but the last ends with a comma.
struct Members {
  std::vector<std::string> lines;
  // The value is written as it stands, so it must already be JSON: strings come through
  // escape_json_string, numbers through fixed_number.
  void add(const std::string& indent, const std::string& key, const std::string& value) {
    lines.push_back(indent + "\"" + key + "\": " + value);
  }
  // Commas are decided only here, once the number of lines is known, so optional members can be
  // left out without leaving a stray comma.
  std::string join() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    return out;
  }
};

}  // namespace

// Empty optional strings and figures not above zero are left out instead of being written as
// blanks or zeros. The remaining figures are always written, even at 0.
std::string community_row_json(const CommunityRow& row) {
  const std::string top = "  ", inner = "      ";
  Members m;
  m.add(top, "submitter", escape_json_string(row.submitter));
  m.add(top, "date", escape_json_string(row.date));
  m.add(top, "commit", escape_json_string(row.commit));
  m.add(top, "preset", escape_json_string(row.preset));
  m.add(top, "model", escape_json_string(row.model));
  std::string gpus = "[\n";
  for (size_t i = 0; i < row.gpus.size(); ++i) {
    const CommunityGpu& g = row.gpus[i];
    Members gm;
    gm.add(inner, "name", escape_json_string(g.name));
    gm.add(inner, "vram_gib", fixed_number(g.vram_gib, 0));
    gm.add(inner, "power_w", fixed_number(g.power_w, 0));
    if (!g.pcie.empty()) gm.add(inner, "pcie", escape_json_string(g.pcie));
    if (g.h2d_gbps > 0) gm.add(inner, "h2d_gbps", fixed_number(g.h2d_gbps, 1));
    gpus += "    {\n" + gm.join() + (i + 1 < row.gpus.size() ? "    },\n" : "    }\n");
  }
  gpus += "  ]";
  // The whole GPU block is pushed as a single entry, so join() puts the comma after its closing
  // bracket. With no GPUs the block is just the two bracket lines, which the parser accepts.
  m.lines.push_back(top + "\"gpus\": " + gpus);
  m.add(top, "ram_gib", fixed_number(row.ram_gib, 0));
  if (!row.cpu.empty()) m.add(top, "cpu", escape_json_string(row.cpu));
  if (row.ram_gbps > 0) m.add(top, "ram_gbps", fixed_number(row.ram_gbps, 1));
  m.add(top, "os", escape_json_string(row.os));
  m.add(top, "quant", escape_json_string(row.quant));
  m.add(top, "kv", escape_json_string(row.kv));
  m.add(top, "prefill_16k_tps", fixed_number(row.prefill_16k_tps, 1));
  m.add(top, "prefill_64k_tps", fixed_number(row.prefill_64k_tps, 1));
  m.add(top, "decode_tps", fixed_number(row.decode_tps, 1));
  // The order must match the fixtures array, as the index alone ties a name to its figures.
  const char* names[3] = {"conv", "struct", "prose"};
  for (int f = 0; f < 3; ++f) {
    if (row.fixtures[f].decode_tps > 0) {
      m.add(top, std::string("decode_") + names[f] + "_tps", fixed_number(row.fixtures[f].decode_tps, 1));
    }
  }
  for (int f = 0; f < 3; ++f) {
    // Tests the draft length, not the acceptance itself, so a measured acceptance of 0 percent
    // still appears as 0.0.
    if (row.fixtures[f].draft_len > 0) {
      m.add(top, std::string("accept_") + names[f] + "_pct", fixed_number(row.fixtures[f].accept_pct, 1));
    }
  }
  for (int f = 0; f < 3; ++f) {
    if (row.fixtures[f].draft_len > 0) {
      m.add(top, std::string("draft_len_") + names[f], fixed_number(row.fixtures[f].draft_len, 1));
    }
  }
  if (!row.engine_args.empty()) m.add(top, "engine_args", escape_json_string(row.engine_args));
  if (!row.notes.empty()) m.add(top, "notes", escape_json_string(row.notes));
  return "{\n" + m.join() + "}";
}

// Hashes a compact array of submitter, model, quant, cpu, RAM, OS and, for each GPU, name, memory
// and power. Memory sizes and power are rounded to whole numbers first, so 23.6 and 24.2 GiB give
// the same ID. GPU order counts. Date, commit, notes and speeds stay out, so a rerun on the same
// setup finds its earlier file.
std::string setup_id(const CommunityRow& row) {
  // Built by appending: GCC 12 at -O3 misreads "literal" + temporary as overlapping copies.
  std::string text = "[";
  for (const std::string* piece : {&row.submitter, &row.model, &row.quant, &row.cpu}) {
    // Compares addresses, not contents, so only the submitter is lowered, even if another field
    // holds the same text.
    text += escape_json_string(piece == &row.submitter ? ascii_lower(*piece) : *piece);
    text += ',';
  }
  text += fixed_number(row.ram_gib, 0);
  text += ',';
  text += escape_json_string(row.os);
  text += ",[";
  for (size_t i = 0; i < row.gpus.size(); ++i) {
    if (i > 0) text += ',';
    const CommunityGpu& g = row.gpus[i];
    text += '[';
    text += escape_json_string(g.name);
    text += ',';
    text += fixed_number(g.vram_gib, 0);
    text += ',';
    text += fixed_number(g.power_w, 0);
    text += ']';
  }
  text += "]]";
  // 12 hexadecimal digits keep the first 48 bits of the hash.
  return sha256_hex(text).substr(0, 12);
}

// Reads line by line and uses the indentation to tell levels apart: 2 spaces for the row, 4 for a
// GPU's braces, 6 for its members. It is not a general JSON reader, and valid JSON laid out
// otherwise is refused. Only some members are stored; speeds, date and others are passed over.
// After a refusal the row may be partly filled.
bool parse_house_form(const std::string& text, CommunityRow& row, std::string& error) {
  row = CommunityRow{};
  const auto refuse = [&error](const char* reason) {
    error = std::string("the row is not in the house form (") + reason + ")";
    return false;
  };
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line feed adds no empty line, so the text parses with or without one.
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(start, eol - start);
    // Files saved with CR LF line ends are accepted too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = eol + 1;
  }
  bool open = false, closed = false, in_gpus = false, in_gpu = false;
  for (const std::string& line : lines) {
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const std::string rest = line.substr(indent);
    if (!open) {
      if (line != "{") return refuse("the row does not open with {");
      open = true;
      continue;
    }
    if (closed) return refuse("text after the closing }");
    if (line == "}") {
      closed = true;
      continue;
    }
    // Has to come before the key test further down, which would refuse a lone bracket.
    if (in_gpus && !in_gpu && indent == 2 && (rest == "]" || rest == "],")) {
      in_gpus = false;
      continue;
    }
    if (in_gpus && indent == 4) {
      if (rest == "{") {
        // The new GPU is appended at its opening brace, and the member lines that follow fill the
        // last one.
        row.gpus.emplace_back();
        in_gpu = true;
      } else if (rest == "}" || rest == "},") {
        in_gpu = false;
      } else {
        return refuse("a GPU does not open with {");
      }
      continue;
    }
    // Finds the quote that ends the key. For "ram_gib": 64, the split is 8, so the key is the 7
    // characters from 1 and the value starts at 11 as 64 with its comma.
    const size_t split = rest.find("\": ");
    if (rest.size() < 5 || rest[0] != '"' || split == std::string::npos || split < 1) {
      return refuse("a line is not a key and a value");
    }
    const std::string key = rest.substr(1, split - 1);
    std::string value = rest.substr(split + 3);
    // Handled before the value is examined, since a lone bracket is neither a string nor a number.
    if (key == "gpus" && indent == 2) {
      if (value != "[") return refuse("gpus does not open with [");
      in_gpus = true;
      continue;
    }
    // Removes just the separator; a comma inside a string comes before its closing quote and is
    // not touched.
    if (!value.empty() && value.back() == ',') value.pop_back();
    std::string text_value;
    double number = 0;
    const bool is_string = !value.empty() && value[0] == '"';
    if (is_string) {
      const char* p = value.data() + 1;
      const char* end = value.data() + value.size();
      // Decoding starts after the opening quote and must stop exactly at the end of the value, so
      // text after the closing quote is refused.
      if (value.size() < 2 || value.back() != '"' ||
          platform::decode_json_string(p, end, text_value) != platform::JsonStringStatus::ok || p != end) {
        return refuse("a string is not valid JSON");
      }
    } else {
      // Text that does not start with a number gives 0 here and is not refused.
      number = std::strtod(value.c_str(), nullptr);
    }
    if (in_gpu && indent == 6 && !row.gpus.empty()) {
      CommunityGpu& g = row.gpus.back();
      if (key == "name") g.name = text_value;
      if (key == "vram_gib") g.vram_gib = number;
      if (key == "power_w") g.power_w = number;
    } else if (indent == 2) {
      if (key == "submitter") row.submitter = text_value;
      if (key == "model") row.model = text_value;
      if (key == "quant") row.quant = text_value;
      if (key == "os") row.os = text_value;
      if (key == "cpu") row.cpu = text_value;
      if (key == "notes") row.notes = text_value;
      if (key == "ram_gib") row.ram_gib = number;
    }
  }
  if (!closed) return refuse("the row is not closed");
  return true;
}

// Nothing on disk changes until the old file has been read and understood. The result is optional;
// its path and text are filled only on success, though existed may already be set when a later
// step fails.
bool write_community_run(const std::string& dir, const CommunityRow& given, std::string& error,
                         RunFileResult* result) {
  // A copy, because the notes may be filled in from the old file. That cannot shift the path, as
  // notes are not part of the setup ID.
  CommunityRow row = given;
  const std::string folder = dir + "/runs/" + ascii_lower(row.model);
  const std::string path = folder + "/" + setup_id(row) + ".json";
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    std::string old;
    char buffer[16384];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) old.append(buffer, got);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
      error = "cannot read " + path;
      return false;
    }
    CommunityRow previous;
    std::string parse_error;
    // An existing file that does not parse stops the run, so it is left as it is and its notes are
    // not lost.
    if (!parse_house_form(old, previous, parse_error)) {
      error = parse_error + " in " + path;
      return false;
    }
    // Notes given with the new row win; the old ones only fill a gap.
    if (row.notes.empty()) row.notes = previous.notes;
    if (result != nullptr) {
      result->existed = true;
      result->kept_notes = previous.notes;
    }
  }
  platform::make_directories(folder);
  std::error_code ec;
  // The check on the folder itself decides, so one that already existed is as good as a new one.
  if (!std::filesystem::is_directory(folder, ec)) {
    error = "cannot create " + folder;
    return false;
  }
  const std::string text = community_row_json(row);
  std::string write_error;
  if (!write_file_replacing(path, text + "\n", write_error)) {  // a failed write keeps the old file
    error = "cannot write " + path;
    return false;
  }
  if (result != nullptr) {
    result->path = path;
    // Holds the row without the line feed that ends the file.
    result->text = text;
  }
  return true;
}

}  // namespace trevik::tools::bench
