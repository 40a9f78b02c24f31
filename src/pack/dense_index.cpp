/*
 * Parses the text index of a pack and turns its rows into a copy plan for the weight arena, or
 * into byte totals for sizing that arena. Text is cut into lines, a small field reader converts
 * the fields, and the alignment comes from the last valid header. Loading places the rows, checks
 * each against the arena and its source section, splits it into segments and adds one copy item
 * per segment. The size queries use the same rounding and skip rules, so an arena sized with the
 * same skip set matches the placement. Tensors are registered by name, and addresses of further
 * copies can be attached to them afterwards.
 */
#include "pack/dense_index.h"

#include <cuda_runtime.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "pack/weight_loader.h"

namespace trevik::pack {

namespace {

constexpr size_t kMaxLineChars = 1023;
// The rest of a longer name is left for the next field: of 300 characters, 45 remain and fail as a
// number unless they start like one.
constexpr size_t kMaxNameChars = 255;
constexpr uint64_t kDefaultAlign = 256;

// Independent of the locale, and defined for negative char values, which std::isspace is not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads blank-separated fields the way scanf's %s, %d, %lld and %llu do, but
// with defined results for out-of-range numbers (they saturate).
class FieldReader {
 public:
  explicit FieldReader(const std::string& s) : s_(s) {}

  // False at the end of the input (after white space).
  bool at_end() {
    skip();
    return pos_ >= s_.size();
  }

  // Stops at white space or after max_chars, whichever comes first. False means that the input
  // ended.
  bool word(std::string& out, size_t max_chars) {
    skip();
    size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && pos_ - start < max_chars) ++pos_;
    if (pos_ == start) return false;
    out.assign(s_, start, pos_ - start);
    return true;
  }

  bool signed_number(int64_t& out) {
    bool neg = false;
    uint64_t mag = 0;
    if (!digits(neg, mag)) return false;
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (neg) {
      // The magnitude 9223372036854775808 has no positive int64 form, so it takes the saturating
      // branch, which for a negative number is also its exact value.
      out = mag > kMaxPos ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    } else {
      out = mag > kMaxPos ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag);
    }
    return true;
  }

  // Goes through 64 bits and clamps, so 3000000000 becomes 2147483647 rather than wrapping to a
  // negative number.
  bool int32(int32_t& out) {
    int64_t v = 0;
    if (!signed_number(v)) return false;
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    out = static_cast<int32_t>(v);
    return true;
  }

  // %llu: a leading minus negates the value in 64 bits, as strtoull does.
  bool unsigned_number(uint64_t& out) {
    bool neg = false;
    uint64_t mag = 0;
    if (!digits(neg, mag)) return false;
    // Two's complement negation without signed arithmetic: -1 becomes 18446744073709551615.
    out = neg ? ~mag + 1 : mag;
    return true;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Expects neg false and mag zero on entry. pos_ moves past the number only on success, so a
  // failed field can still be read as a word. Parsing ends at the first non-digit: "12abc" yields
  // 12 and leaves "abc" for the next field.
  bool digits(bool& neg, uint64_t& mag) {
    skip();
    size_t p = pos_;
    if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) neg = s_[p++] == '-';
    size_t start = p;
    bool over = false;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
      uint64_t d = static_cast<uint64_t>(s_[p] - '0');
      // Tested before multiplying, since mag * 10 + d could already have wrapped. Later digits are
      // still consumed after an overflow, so the next field starts in the right place.
      if (mag > (UINT64_MAX - d) / 10) over = true;
      if (!over) mag = mag * 10 + d;
      ++p;
    }
    if (p == start) return false;
    if (over) mag = UINT64_MAX;
    pos_ = p;
    return true;
  }

  // Held by reference, so the string must outlive the reader.
  const std::string& s_;
  size_t pos_ = 0;
};

struct Header {
  bool seen = false;
  int32_t align = 0;
  uint64_t pool = 0;
  int32_t tensors = 0;
};

// "# align %d pool %llu tensors %d"
bool parse_header(const std::string& line, Header& h) {
  FieldReader r(line);
  std::string w;
  int32_t align = 0, tensors = 0;
  uint64_t pool = 0;
  if (!r.word(w, kMaxLineChars) || w != "#") return false;
  if (!r.word(w, kMaxLineChars) || w != "align" || !r.int32(align)) return false;
  if (!r.word(w, kMaxLineChars) || w != "pool" || !r.unsigned_number(pool)) return false;
  if (!r.word(w, kMaxLineChars) || w != "tensors" || !r.int32(tensors)) return false;
  h.seen = true;
  h.align = align;
  h.pool = pool;
  h.tensors = tensors;
  return true;
}

// Rounds up to a multiple of align, which must not be zero. With align 256, 1000 leaves a
// remainder of 232, so 24 is added to give 1024. On overflow it returns false and leaves out
// untouched.
bool round_up(uint64_t value, uint64_t align, uint64_t& out) {
  uint64_t rem = value % align;
  if (rem == 0) {
    out = value;
    return true;
  }
  if (value > UINT64_MAX - (align - rem)) return false;
  out = value + (align - rem);
  return true;
}

uint64_t align_or_default(int32_t align) { return align < 1 ? kDefaultAlign : static_cast<uint64_t>(align); }

bool read_index(const PackSection& index, std::vector<uint8_t>& text, std::string& error) {
  if (index.path.empty()) {
    error = "no pack index";
    return false;
  }
  std::string message;
  if (!index.read_all(text, message)) {
    error = "cannot open " + index.path + " (" + message + ")";
    return false;
  }
  return true;
}

int current_device() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    // Reading the error also clears it, so a later CUDA check does not report this failure as its
    // own.
    cudaGetLastError();
    return 0;
  }
  return device;
}

// The alignment every row of the index is rounded with: the one of the last
// header in the file (so the arena sizes and the placement agree), 256 when
// there is none or it is below 1.
uint64_t index_alignment(const std::vector<std::string>& lines) {
  Header last;
  for (const std::string& line : lines) {
    Header h;
    if (!line.empty() && line[0] == '#' && parse_header(line, h)) last = h;
  }
  return align_or_default(last.align);
}

// The layer number after "blk." (0 when no digit follows), saturated.
int64_t blk_layer(const std::string& name) {
  int64_t n = 0;
  for (size_t i = 4; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Stops before another digit could overflow. The maximum it returns is not below any layer
    // count, so layer_rows() puts such a name under other.
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// One contiguous copy within a tensor. Offsets count from the tensor's own start in the source and
// in the arena, and the two byte counts differ when the conversion changes the element width.
struct Segment {
  uint64_t source_offset;
  uint64_t source_bytes;
  uint64_t destination_offset;
  uint64_t destination_bytes;
  core::LoadConversion conversion;
};

}  // namespace

std::vector<std::string> dense_index_lines(const std::vector<uint8_t>& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t end = i;
    while (end < n && text[end] != '\n') ++end;
    // Characters past the limit are dropped and do not form a line of their own. Blank lines are
    // kept as empty strings, but a final newline adds none.
    size_t keep = end - i < kMaxLineChars ? end - i : kMaxLineChars;
    lines.emplace_back(reinterpret_cast<const char*>(text.data() + i), keep);
    i = end + 1;
  }
  return lines;
}

int parse_dense_index_row(const std::string& line, DenseIndexRow& row, int wanted) {
  FieldReader r(line);
  if (r.at_end()) return -1;
  int got = 0;
  // Returns false both when a field fails and when wanted fields have been read, so parsing ends
  // either way and the caller compares the count. Asking for 7 stops after bytes, asking for 10
  // after code_bits; fields not reached keep their previous values.
  auto step = [&](bool ok) {
    if (ok) ++got;
    return ok && got < wanted;
  };
  if (!step(r.word(row.name, kMaxNameChars))) return got;
  if (!step(r.int32(row.source_file))) return got;
  if (!step(r.int32(row.form))) return got;
  if (!step(r.unsigned_number(row.source_offset))) return got;
  if (!step(r.unsigned_number(row.source_bytes))) return got;
  if (!step(r.unsigned_number(row.arena_offset))) return got;
  if (!step(r.unsigned_number(row.bytes))) return got;
  if (!step(r.signed_number(row.ne0))) return got;
  if (!step(r.signed_number(row.ne1))) return got;
  if (!step(r.int32(row.code_bits))) return got;
  if (!step(r.int32(row.bias))) return got;
  if (!step(r.int32(row.group))) return got;
  if (!step(r.int32(row.nonlinear_codes))) return got;
  if (!step(r.int32(row.has_offset))) return got;
  if (!step(r.unsigned_number(row.code_plane_bytes))) return got;
  if (!step(r.unsigned_number(row.scale_plane_bytes))) return got;
  if (!step(r.unsigned_number(row.offset_plane_bytes))) return got;
  if (!step(r.int32(row.fp16_scales))) return got;
  step(r.int32(row.activation_form));
  return got;
}

// The pointer stays valid while other entries are added, as map nodes do not move, but clear()
// invalidates it.
const DenseTensor* DenseTensors::find(const std::string& name) const {
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : &it->second;
}

// Replaces the main address and marks the tensor loaded, so an entry registered without storage,
// such as a skipped one, becomes usable. On false the entry is unchanged.
bool DenseTensors::attach_i8(const std::string& name, uint64_t address) {
  auto it = entries.find(name);
  if (it == entries.end() || address == 0) return false;
  it->second.address = address;
  it->second.loaded = true;
  return true;
}

// Leaves the main address and the loaded flag alone, unlike attach_i8(). A second call replaces
// the recorded copy.
bool DenseTensors::set_i8_copy(const std::string& name, uint64_t address, uint64_t bytes) {
  auto it = entries.find(name);
  if (it == entries.end() || address == 0 || bytes == 0) return false;
  it->second.i8_address = address;
  it->second.i8_bytes = bytes;
  return true;
}

bool DenseTensors::set_alt_form(const std::string& name, uint64_t address, int32_t form, uint64_t value) {
  auto it = entries.find(name);
  // An alt_form other than -1 means one is already recorded, and the first one stays.
  if (it == entries.end() || address == 0 || it->second.alt_form != -1) return false;
  it->second.alt_address = address;
  it->second.alt_form = form;
  it->second.alt_value = value;
  return true;
}

bool DenseTensors::add(const std::string& name, int64_t ne0, int64_t ne1, uint64_t address, uint64_t second) {
  if ((address == 0) != (second == 0) || entries.count(name)) return false;
  DenseTensor t;
  t.ne0 = ne0;
  t.ne1 = ne1;
  t.elements = ne0 * ne1;
  t.address = address;
  t.second_address = second;
  // With both addresses zero the entry only registers the shape and counts as not loaded.
  t.loaded = address != 0;
  entries.emplace(name, t);
  return true;
}

// With no plan passed in, builds its own, runs it and waits for the device. With a caller's plan
// it only appends items: the caller must run the plan before using the addresses, and load_ms
// stays zero. After a false return, tensors and a caller's plan may hold entries from earlier
// rows.
bool DenseIndex::load(DenseTensors& tensors, const DenseIndexSources& sources, uint64_t arena_base,
                      uint64_t arena_bytes, std::string& error, const SkipSet* skip, bool derive_sizes,
                      core::LoadPlan* plan) {
  tensors.clear();
  core::LoadPlan own_plan;
  const bool run_here = plan == nullptr;
  if (run_here) plan = &own_plan;
  std::vector<uint8_t> text;
  if (!read_index(sources.index, text, error)) return false;

  Header header;
  std::vector<DenseIndexRow> rows;
  for (const std::string& line : dense_index_lines(text)) {
    if (!line.empty() && line[0] == '#') {
      parse_header(line, header);
      continue;
    }
    DenseIndexRow row;
    int got = parse_dense_index_row(line, row, 19);
    // Stricter than the size queries, which pass over short rows. A blank line is refused here
    // too, reported as -1 fields.
    if (got != 19) {
      error = "dense index: could not parse a row (" + std::to_string(got) + " of 19 fields)";
      return false;
    }
    // The source of these forms is already in 2-byte values. The flag keeps such a row from being
    // narrowed again below, although it now carries the same form number as a promoted one.
    if (row.form == 4 || row.form == 5) {
      row.form = row.form == 4 ? 1 : 3;
      row.converted = true;
    }
    rows.push_back(std::move(row));
  }
  if (!header.seen || header.pool == 0 || rows.empty()) {
    error = "the dense index has no header or no rows";
    return false;
  }

  std::vector<bool> skipped(rows.size(), false);
  uint64_t needed = header.pool;
  // Skipping closes the gaps: the recorded arena offsets are replaced by a running total. With
  // align 256 and kept rows of 1000 and 300 bytes, the offsets become 0 and 1024 and the total
  // 1536. Without a skip set, even an empty one, the recorded offsets and the header's pool size
  // stand.
  if (skip != nullptr) {
    uint64_t align = align_or_default(header.align);
    uint64_t total = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (skip->count(rows[i].name) != 0) {
        skipped[i] = true;
        continue;
      }
      rows[i].arena_offset = total;
      uint64_t rounded = 0;
      if (!round_up(rows[i].bytes, align, rounded) || rounded > UINT64_MAX - total) {
        error = rows[i].name + ": compacted arena size overflows";
        return false;
      }
      total += rounded;
    }
    needed = total;
  }
  if (arena_bytes < needed) {
    error = "arena is " + std::to_string(arena_bytes) + " B but the index needs " + std::to_string(needed);
    return false;
  }

  // The arena must lie on the device that is current in the calling thread, since the copies are
  // addressed to it.
  const int device = current_device();
  const auto started = std::chrono::steady_clock::now();

  for (size_t i = 0; i < rows.size(); ++i) {
    const DenseIndexRow& row = rows[i];
    const std::string& name = row.name;
    if (row.ne0 < 0 || row.ne1 < 0) {
      error = name + ": invalid tensor dimensions in dense index";
      return false;
    }
    // A second dimension of 0 counts as one row for the element count, so 4096 x 0 has 4096
    // elements; t.ne1 keeps the recorded 0.
    int64_t ne1 = row.ne1 < 1 ? 1 : row.ne1;
    // Dividing avoids the overflow it tests for, and the ne0 test keeps the divisor from being
    // zero.
    if (row.ne0 != 0 && ne1 > std::numeric_limits<int64_t>::max() / row.ne0) {
      error = name + ": invalid tensor dimensions in dense index";
      return false;
    }
    const int64_t elements = row.ne0 * ne1;

    DenseTensor t;
    t.bytes = row.bytes;
    t.ne0 = row.ne0;
    t.ne1 = row.ne1;
    t.elements = elements;
    t.form = row.form;
    t.code_bits = row.code_bits;
    t.bias = row.bias;
    t.group = row.group;
    t.nonlinear_codes = row.nonlinear_codes != 0;
    t.has_offset = row.has_offset != 0;
    t.code_plane_bytes = row.code_plane_bytes;
    t.scale_plane_bytes = row.scale_plane_bytes;
    t.offset_plane_bytes = row.offset_plane_bytes;
    t.source_offset = row.source_offset;
    t.source_bytes = row.source_bytes;
    t.source_file = row.source_file;
    t.fp16_scales = row.fp16_scales != 0;
    t.activation_form = row.activation_form;
    // A skipped tensor is still registered, with its shape but without an address, so find()
    // returns it. The storage checks below do not apply to it.
    if (skipped[i]) {
      tensors.entries.emplace(name, t);
      continue;
    }

    // Comparing the offset first keeps the subtraction from wrapping, and offset plus size is
    // never formed.
    if (row.arena_offset > arena_bytes || row.bytes > arena_bytes - row.arena_offset ||
        (row.bytes != 0 && arena_base == 0)) {
      error = name + ": runs past the end of the arena";
      return false;
    }
    if (row.code_bits != 0 && row.bytes == 0) {
      error = name +
              ": the pack is incomplete: it indexes this tensor but holds no copy the engine reads (only its GGUF "
              "form's shape). Rebuild the pack with tools/convert/convert, or use one that loads";
      return false;
    }
    if (row.source_file < 0 || row.source_file > 3 || sources.sources[row.source_file].path.empty()) {
      error = name + ": the index names file " + std::to_string(row.source_file) + ", which this pack does not have";
      return false;
    }
    const PackSection& section = sources.sources[row.source_file];

    std::vector<Segment> segments;
    // Forms 1 and 3 come from 32-bit floats and are narrowed to bf16 or f16 during the load,
    // unless the source is already converted.
    const bool promoted = (row.form == 1 || row.form == 3) && !row.converted;
    if (row.code_plane_bytes != 0) {
      // Plane sizes are arena sizes; fp16 scales take half of that in the source and are widened
      // on load. With f15 = 1000, f16 = 400 and f17 = 100, s is 200: the scales go from 1000 to
      // 1000 and the offsets from 1200 to 1400, which makes 1300 bytes in and 1500 out.
      const uint64_t f15 = row.code_plane_bytes, f16 = row.scale_plane_bytes, f17 = row.offset_plane_bytes;
      const bool half = row.fp16_scales != 0;
      if (half && f16 % 2 != 0) {
        error = name + ": an fp16 scale plane of an odd byte count";
        return false;
      }
      const uint64_t s = half ? f16 / 2 : f16;
      segments.push_back({0, f15, 0, f15, core::LoadConversion::copy});
      if (f16 != 0)
        segments.push_back({f15, s, f15, f16, half ? core::LoadConversion::f16_to_f32 : core::LoadConversion::copy});
      if (f17 != 0) {
        if (s > UINT64_MAX - f15 || f16 > UINT64_MAX - f15) {
          error = name + ": quantized plane offset overflows";
          return false;
        }
        segments.push_back({f15 + s, f17, f15 + f16, f17, core::LoadConversion::copy});
      }
    } else if (promoted) {
      const uint64_t e = static_cast<uint64_t>(elements);
      // Guards the products in the next test: e * 4 must not wrap, or a wrong byte count could
      // match. For 1000 elements the row must say 4000 bytes in and 2000 out.
      const bool fits = e <= UINT64_MAX / 4;
      if (!fits || row.source_bytes != e * 4 || row.bytes != e * 2) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s: a promoted tensor of %llu elements is %llu B in and %llu B out, not %llu/%llu",
                      name.c_str(), static_cast<unsigned long long>(e),
                      static_cast<unsigned long long>(row.source_bytes), static_cast<unsigned long long>(row.bytes),
                      static_cast<unsigned long long>(e * 4), static_cast<unsigned long long>(e * 2));
        error = buf;
        return false;
      }
      segments.push_back({0, row.source_bytes, 0, row.bytes,
                          row.form == 1 ? core::LoadConversion::f32_to_bf16 : core::LoadConversion::f32_to_f16});
    } else {
      segments.push_back({0, row.source_bytes, 0, row.bytes, core::LoadConversion::copy});
    }

    // Matters for rows with planes: the other two kinds use a single segment built from the row's
    // own byte counts. A mismatch means that the plane sizes do not account for the whole tensor.
    uint64_t source_sum = 0, destination_sum = 0;
    for (const Segment& g : segments) {
      if (g.source_bytes > UINT64_MAX - source_sum || g.destination_bytes > UINT64_MAX - destination_sum) {
        error = name + ": segment byte sum overflows";
        return false;
      }
      source_sum += g.source_bytes;
      destination_sum += g.destination_bytes;
    }
    if (source_sum != row.source_bytes || destination_sum != row.bytes) {
      char buf[768];
      std::snprintf(buf, sizeof buf,
                    "%s: the segments cover %llu/%llu B but the index says %llu/%llu - the plane layout this loader "
                    "built is not the one the index describes",
                    name.c_str(), static_cast<unsigned long long>(source_sum),
                    static_cast<unsigned long long>(destination_sum), static_cast<unsigned long long>(row.source_bytes),
                    static_cast<unsigned long long>(row.bytes));
      error = buf;
      return false;
    }

    const int32_t file = plan->file_index(section.path);
    for (const Segment& g : segments) {
      if (g.conversion == core::LoadConversion::f16_to_f32 && g.source_bytes % 2 != 0) {
        error = name + ": an fp16 plane with an odd source byte count";
        return false;
      }
      if (g.destination_offset > row.bytes || g.destination_bytes > row.bytes - g.destination_offset) {
        error = name + ": segment runs past the end of its destination tensor";
        return false;
      }
      // start is relative to the section and is zeroed on overflow, so the later tests work on a
      // defined value. The last two tests cover the absolute offset in the file, which adds
      // section.offset.
      bool overflow = g.source_offset > UINT64_MAX - row.source_offset;
      uint64_t start = overflow ? 0 : row.source_offset + g.source_offset;
      overflow = overflow || g.source_bytes > UINT64_MAX - start || start > UINT64_MAX - section.offset ||
                 g.source_bytes > UINT64_MAX - (section.offset + start);
      // A recorded size of 0 turns off the bounds check, leaving just the overflow tests.
      if (overflow || (section.recorded_size != 0 &&
                       (start > section.recorded_size || g.source_bytes > section.recorded_size - start))) {
        error = name + ": runs past the end of its section";
        return false;
      }
      {
        core::CopyItem item;
        item.file = file;
        item.source_offset = section.offset + start;
        // The item carries the source length and the conversion; g.destination_bytes serves only
        // the checks above.
        item.length = g.source_bytes;
        item.source = nullptr;
        item.source_device = -1;
        item.host_destination = nullptr;
        item.device_destination = arena_base + row.arena_offset + g.destination_offset;
        item.destination_device = device;
        item.conversion = static_cast<uint8_t>(g.conversion);
        item.output_bytes = derive_sizes ? core::kDeriveOutputBytes : 0;
        plan->add_item(item);
      }
    }
    t.address = arena_base + row.arena_offset;
    // Set as soon as the copies are planned; the bytes arrive when the plan runs.
    t.loaded = true;
    tensors.entries.emplace(name, t);
    if (promoted) {
      ++tensors.promoted;
      tensors.promoted_saved_bytes += row.source_bytes - row.bytes;
    }
  }
  tensors.arena_bytes = needed;
  if (!run_here) return true;
  WeightLoaderPtr loader = WeightLoader::create(8);
  if (!loader->execute(own_plan, error)) return false;
  // Covers planning and execution, but neither reading the index nor the device synchronization
  // that follows.
  tensors.load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Returns once the device has finished outstanding work, so copies issued by the load are
  // complete before the arena is used.
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    error = "cudaDeviceSynchronize after the load failed";
    return false;
  }
  return true;
}

// Gives the arena size that load() asks for: the header's pool without a skip set, otherwise the
// rounded sum of the kept rows.
bool DenseIndex::total_bytes(const PackSection& index, uint64_t& total, std::string& error, const SkipSet* skip) {
  std::vector<uint8_t> text;
  if (!read_index(index, text, error)) return false;
  Header header;
  uint64_t sum = 0;
  bool overflow = false;
  const std::vector<std::string> lines = dense_index_lines(text);
  // Found before the main loop, because rows may precede the last header and must be rounded with
  // its alignment as well.
  const uint64_t align = index_alignment(lines);
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '#') {
      Header h;
      if (parse_header(line, h)) header = h;
      continue;
    }
    if (skip == nullptr) continue;
    DenseIndexRow row;
    if (parse_dense_index_row(line, row, 7) != 7 || skip->count(row.name) != 0) continue;
    uint64_t rounded = 0;
    if (!round_up(row.bytes, align, rounded) || rounded > UINT64_MAX - sum) {
      overflow = true;
      break;
    }
    sum += rounded;
  }
  // Tested before the header, since the early break may have left later header lines unread.
  if (overflow) {
    error = "dense index byte total overflows in " + index.path;
    return false;
  }
  if (!header.seen || header.pool == 0) {
    error = "no '# align ... pool ...' header in " + index.path;
    return false;
  }
  total = skip == nullptr ? header.pool : sum;
  return true;
}

// Splits the rounded bytes of the kept rows by layer. With 32 layers, a "blk.5." row counts toward
// per_layer[5], while a "blk.40." row and names without the prefix go to other. No header is
// required. The outputs may be partly filled when it returns false.
bool DenseIndex::layer_rows(const PackSection& index, int64_t layers, std::vector<uint64_t>& per_layer,
                            uint64_t& other, std::string& error, const SkipSet* skip) {
  if (layers < 0) {
    error = "negative layer count";
    return false;
  }
  std::vector<uint8_t> text;
  if (!read_index(index, text, error)) return false;
  per_layer.assign(static_cast<size_t>(layers), 0);
  other = 0;
  const std::vector<std::string> lines = dense_index_lines(text);
  const uint64_t align = index_alignment(lines);
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '#') continue;
    DenseIndexRow row;
    if (parse_dense_index_row(line, row, 7) != 7) continue;
    if (skip != nullptr && skip->count(row.name) != 0) continue;
    uint64_t rounded = 0;
    if (!round_up(row.bytes, align, rounded)) {
      error = "dense index byte total overflows in " + index.path;
      return false;
    }
    uint64_t* target = &other;
    // compare() clamps the length, so names shorter than four characters just fail to match.
    if (row.name.compare(0, 4, "blk.") == 0) {
      int64_t layer = blk_layer(row.name);
      if (layer >= 0 && layer < layers) target = &per_layer[static_cast<size_t>(layer)];
    }
    if (rounded > UINT64_MAX - *target) {
      error = "dense index byte total overflows in " + index.path;
      return false;
    }
    *target += rounded;
  }
  return true;
}

// True means that the index could be read, not that the name was found: a missing name leaves
// code_bits at -1. The first matching row wins, and 10 fields are enough to reach code_bits.
bool DenseIndex::find_row(const PackSection& index, const std::string& name, int32_t& code_bits, std::string& error) {
  code_bits = -1;
  std::vector<uint8_t> text;
  if (!read_index(index, text, error)) return false;
  for (const std::string& line : dense_index_lines(text)) {
    if (!line.empty() && line[0] == '#') continue;
    DenseIndexRow row;
    if (parse_dense_index_row(line, row, 10) != 10) continue;
    if (row.name == name) {
      code_bits = row.code_bits;
      return true;
    }
  }
  return true;
}

}  // namespace trevik::pack
