/*
 * Parses a text table of expert weight formats, one line per layer, into a local ExpertLayout and
 * moves it into one process-wide object once everything has been checked. Lines may come in any
 * layer order: the first pass fills the per-layer vectors by index, and a second pass walks the
 * layers in order to prove that they are all present and lie back to back. The accessors read
 * whatever was published last, so a later load or clear changes what an earlier reference shows
 * and invalidates pointers into its vectors.
 */
#include "pack/expert_layout.h"

#include <limits>
#include <locale>
#include <sstream>

namespace trevik::pack {

namespace {

// The row of a layer without a layout line: no types, no sizes.
kernels::cpu::ActivationFormat default_row() {
  kernels::cpu::ActivationFormat row{};
  row.gate_type = row.down_type = row.up_type = -1;
  row.gate_act_type = row.down_act_type = -1;
  return row;
}

}  // namespace

namespace {

// Allocated on first use and not deleted, so the object stays usable while other statics are being
// destroyed at exit.
ExpertLayout& layout_global() {
  static auto* layout = new ExpertLayout();
  return *layout;
}

// The decimal number at the start of `s` (0 when no digit), saturated.
int64_t leading_number(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // The bound leaves room for one more digit: v may be at most 922337203685477579, and ten times
    // that plus 9 still fits. Saturation therefore begins slightly below the maximum, at
    // 9223372036854775800.
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

bool fits_int32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

const ExpertLayout& expert_layout() {
  return layout_global();
}

bool load_expert_layout(const std::string& text, int64_t layers, int64_t experts, std::string& error,
                        int64_t hidden, int64_t feed_forward, int32_t swiglu_limit) {
  if (layers < 1 || experts < 1) {
    error = "expert layout: invalid layer or expert count";
    return false;
  }
  if (text.empty()) {
    error = "the expert layout is empty";
    return false;
  }
  // Everything is collected here, so each early return leaves the published layout untouched.
  ExpertLayout next;
  next.present = true;
  next.layers = layers;
  next.experts = experts;
  next.rows.assign(static_cast<size_t>(layers), default_row());
  next.offsets.assign(static_cast<size_t>(layers), -1);
  next.blob_bytes.assign(static_cast<size_t>(layers), 0);
  std::vector<bool> seen(static_cast<size_t>(layers), false);

  size_t start = 0;
  // The condition is <= so that text ending in a newline gets one more, empty, round that breaks
  // out. For "ab" without a newline, end is 2 and start becomes 3, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (line[0] == '#') {
      // The version line has to precede the rows, because the row parser below looks at
      // next.version to decide how many columns to read. Until one is seen the version is 0.
      static const std::string kVersion = "# experts v";
      if (line.compare(0, kVersion.size(), kVersion) == 0) {
        int64_t v = leading_number(line.substr(kVersion.size()));
        if (v > kExpertLayoutMaxVersion) {
          error = "the expert layout is v" + std::to_string(v) + "; this engine reads up to v" +
                  std::to_string(kExpertLayoutMaxVersion) +
                  " (the model was converted by a newer tools/convert/convert: update the engine)";
          return false;
        }
        next.version = static_cast<int32_t>(v);
      }
      // Tested on the version line too, so "# experts v7 (n_expert 64)" sets version 7 and 64
      // experts; the digits stop at the bracket.
      static const std::string kCount = "(n_expert ";
      size_t at = line.find(kCount);
      if (line.size() >= 10 && at != std::string::npos) {
        // The layout states its expert count; it takes the place of the caller's.
        const int64_t stated = leading_number(line.substr(at + kCount.size()));
        next.experts = stated;
      }
      continue;
    }
    std::istringstream in(line);
    // A new stream takes the global locale, whose digit grouping could change how the numbers are
    // read.
    in.imbue(std::locale::classic());
    int64_t layer = 0, gate = 0, down = 0, up = -1;
    uint64_t offset = 0, blob = 0;
    in >> layer >> gate >> down >> offset >> blob;
    // From version 7 on a sixth column gives the type of the up matrix; older layouts share the
    // gate's type, filled in below.
    if (!in.fail() && next.version >= 7) in >> up;
    // The range check comes before layer is used as an index.
    if (in.fail() || layer < 0 || layer >= layers) {
      error = "expert layout: a malformed line: " + line;
      return false;
    }
    if (next.version < 7) up = gate;
    const size_t l = static_cast<size_t>(layer);
    if (seen[l]) {
      error = "expert layout: duplicate layer " + std::to_string(layer);
      return false;
    }
    // Checked before the narrowing casts in the call below, which would otherwise turn an
    // oversized id into a different one.
    if (!fits_int32(gate) || !fits_int32(down) || !fits_int32(up)) {
      error = "expert layout: a type id out of range: " + line;
      return false;
    }
    kernels::cpu::ActivationFormat row{};
    if (!kernels::cpu::check_native_experts(static_cast<int32_t>(gate), static_cast<int32_t>(down), hidden,
                                            feed_forward, &row, &error, static_cast<float>(swiglu_limit),
                                            static_cast<int32_t>(up)))
      return false;
    // The stated blob size has to equal the size computed from the types and the geometry, since
    // offsets are later verified with it.
    if (row.blob_bytes != blob) {
      error = "expert layout: layer " + std::to_string(layer) + " blob is " + std::to_string(blob) +
              " B but its formats make " + std::to_string(row.blob_bytes);
      return false;
    }
    seen[l] = true;
    next.rows[l] = row;
    // An offset above the int64_t range turns negative here; the cast back to unsigned in the
    // contiguity check restores it.
    next.offsets[l] = static_cast<int64_t>(offset);
    next.blob_bytes[l] = blob;
    if (blob > next.largest_blob) next.largest_blob = blob;
  }
  // Checked after the loop because a comment line may have replaced the caller's count, for
  // instance with 0 when no digit follows.
  if (next.experts < 1) {
    error = "expert layout: invalid expert count";
    return false;
  }
  uint64_t total = 0;
  const uint64_t count = static_cast<uint64_t>(next.experts);
  for (int64_t layer = 0; layer < layers; ++layer) {
    const size_t l = static_cast<size_t>(layer);
    // Each layer must begin where the previous one ended. With 2 experts and blobs of 100 bytes,
    // layer 0 is at 0, layer 1 at 200, and the total is 400. Text holding nothing but comments
    // fails here at layer 0.
    if (!seen[l] || static_cast<uint64_t>(next.offsets[l]) != total) {
      error = "expert layout: layer " + std::to_string(layer) + " is missing or not contiguous";
      return false;
    }
    // Dividing first detects overflow before the product is formed; the zero test keeps the
    // division defined.
    if (next.blob_bytes[l] != 0 && count > UINT64_MAX / next.blob_bytes[l]) {
      error = "expert layout: layer size overflow";
      return false;
    }
    const uint64_t size = next.blob_bytes[l] * count;
    if (size > UINT64_MAX - total) {
      error = "expert layout: total size overflow";
      return false;
    }
    total += size;
  }
  next.total_bytes = total;
  layout_global() = std::move(next);
  return true;
}

// Computed from the layout published at the time of the call, so the width can change after a load
// or a clear.
uint64_t pool_buffer_width() {
  const ExpertLayout& l = expert_layout();
  return kernels::cpu::pool_buffer_width_over(l.rows.data(), l.rows.size());
}

void clear_expert_layout(int64_t layers) {
  ExpertLayout next;
  next.present = false;
  next.layers = layers;
  next.experts = 0;
  // A zero or negative count gives empty vectors instead of a huge size.
  size_t n = layers > 0 ? static_cast<size_t>(layers) : 0;
  next.rows.assign(n, default_row());
  next.offsets.assign(n, 0);
  next.blob_bytes.assign(n, 0);
  layout_global() = std::move(next);
}

}  // namespace trevik::pack
