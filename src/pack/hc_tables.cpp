/*
 * Loads two name-keyed tables from a pack into process-wide maps. The hc8 path decodes a binary
 * section into a map owned by the caller, payloads included, and publishes it in a separate
 * install step. The hc_fp8 path reads the JSON meta straight into its global map and records file
 * offsets instead of bytes. Lookups in both return pointers into the maps, which become invalid
 * when a table is replaced or cleared.
 */
#include "pack/hc_tables.h"

#include <cstring>

namespace trevik::pack {

namespace {

Hc8Table::Map& hc8_global() {
  static auto* table = new Hc8Table::Map();
  return *table;
}

HcFp8Table::Map& hc_fp8_global() {
  static auto* table = new HcFp8Table::Map();
  return *table;
}

uint32_t get_u32(const uint8_t* p) {
  // Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
  // fit in an int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32); }

// a x b + c without wrap-around; false when it passes 64 bits.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
  // The division detects overflow before multiplying; a of 0 is let through because its product is
  // 0.
  if (a != 0 && b > UINT64_MAX / a) return false;
  uint64_t p = a * b;
  if (p > UINT64_MAX - c) return false;
  out = p + c;
  return true;
}

}  // namespace

// Fills the caller's map and leaves the published one alone. After a failure the map may still
// hold the entries read before the bad one, so install it only when this returns true.
bool Hc8Table::read(const PackSection& section, Map& table, std::string& error) {
  table.clear();
  uint8_t head[kHc8HeaderBytes];
  if (!section.read_at(0, head, kHc8HeaderBytes, error)) return false;
  if (std::memcmp(head, kHc8Magic, 8) != 0 || get_u32(head + 8) != kHc8Version) {
    error = "hc8: bad magic or version in " + section.path;
    return false;
  }
  uint64_t section_bytes = section.size();
  uint32_t count = get_u32(head + 12);
  // Limits the count before it sizes the allocation below.
  if (count > kHc8MaxEntries) {
    error = "hc8: implausible entry count";
    return false;
  }
  std::vector<uint8_t> entries(static_cast<size_t>(count) * kHc8EntryBytes);
  if (count == 0) return true;
  if (!section.read_at(kHc8HeaderBytes, entries.data(), entries.size(), error)) return false;
  // The entries together may not copy more bytes than the section holds.
  uint64_t copied = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + static_cast<size_t>(i) * kHc8EntryBytes;
    Hc8Entry entry;
    // The name field is zero-padded but may fill its whole width without a terminator, so the scan
    // is bounded.
    size_t name_len = 0;
    while (name_len < kHc8NameBytes && e[name_len] != 0) ++name_len;
    entry.name.assign(reinterpret_cast<const char*>(e), name_len);
    entry.rows = get_u32(e + 128);
    entry.cols = get_u32(e + 132);
    entry.groups = get_u32(e + 136);
    uint64_t data_offset = get_u64(e + 144);
    uint64_t data_bytes = get_u64(e + 152);
    uint64_t rows = entry.rows;
    uint64_t scale_bytes = 0, expected = 0;
    // A payload is rows x cols bytes plus 2 bytes per row and group. With 4 rows, 64 cols and 2
    // groups that is 256 + 16 = 272. Groups must cover the columns in steps of 32, so 64 cols need
    // at least 2. The offset is compared before it is subtracted, and copied stays within
    // section_bytes, so neither subtraction wraps.
    bool ok = mul_add(2 * rows, entry.groups, 0, scale_bytes) && mul_add(rows, entry.cols, scale_bytes, expected) &&
              data_bytes == expected && data_offset <= section_bytes && data_bytes <= section_bytes - data_offset &&
              entry.cols % 32 == 0 && entry.groups >= entry.cols / 32 && data_bytes <= section_bytes - copied;
    if (!ok) {
      error = "hc8: entry " + entry.name + " is malformed";
      return false;
    }
    copied += data_bytes;
    entry.data.resize(static_cast<size_t>(data_bytes));
    if (data_bytes != 0 && !section.read_at(data_offset, entry.data.data(), data_bytes, error)) return false;
    // std::move is just a cast, so the key is still intact when the map is indexed; the move
    // happens in the assignment after that. A repeated name replaces the earlier entry.
    table[entry.name] = std::move(entry);
  }
  return true;
}

void Hc8Table::install(Map table) { hc8_global() = std::move(table); }

// A name stored with another shape gives null, just like an unknown name.
const Hc8Entry* Hc8Table::find(const std::string& name, uint32_t rows, uint32_t cols) {
  const Map& m = hc8_global();
  auto it = m.find(name);
  if (it == m.end() || it->second.rows != rows || it->second.cols != cols) return nullptr;
  return &it->second;
}

const Hc8Table::Map& Hc8Table::entries() { return hc8_global(); }

bool HcFp8Table::read(const PackFile& pack, std::string& error) {
  Map& table = hc_fp8_global();
  // Cleared first, so a pack without hc_fp8 meta succeeds with an empty table and does not keep
  // the entries of the previous pack. Failures also leave it empty.
  table.clear();
  const JsonValue* hc = pack.meta().member("hc_fp8");
  if (hc == nullptr) return true;
  const PackSectionEntry* section = pack.find_entry("hc_fp8");
  const JsonValue* tensors = hc->member("tensors");
  if (section == nullptr || section->size == 0 || tensors == nullptr || !tensors->is_object()) {
    error = "meta.hc_fp8 does not describe the hc_fp8 section";
    return false;
  }
  for (const auto& [name, info] : tensors->members) {
    const JsonValue* rows = info.member("rows");
    const JsonValue* cols = info.member("cols");
    const JsonValue* codes = info.member("codes");
    const JsonValue* scales = info.member("scales");
    // Only the magnitude of an integer counts; a negative offset lies outside.
    auto value = [](const JsonValue* v) -> uint64_t { return v->is_int() ? v->magnitude : 0; };
    bool ok = rows != nullptr && cols != nullptr && codes != nullptr && scales != nullptr && !codes->negative &&
              !scales->negative;
    uint64_t codes_end = 0, scales_end = 0;
    // The lambda dereferences its argument, so it runs only after the null checks in ok.
    if (ok) {
      uint64_t r = value(rows), c = value(cols);
      // Codes take one byte per element and scales two bytes per row. For 4 x 8 with codes at 0
      // and scales at 32, the ends are 32 and 40, and the section needs 40 bytes.
      ok = r <= UINT32_MAX && c <= UINT32_MAX && mul_add(r, c, value(codes), codes_end) &&
           mul_add(2, r, value(scales), scales_end) && codes_end <= section->size && scales_end <= section->size;
    }
    if (!ok) {
      error = "meta.hc_fp8: " + name + " lies outside the section";
      table.clear();
      return false;
    }
    HcFp8Entry entry;
    entry.path = pack.path();
    entry.rows = static_cast<uint32_t>(value(rows));
    entry.cols = static_cast<uint32_t>(value(cols));
    // Offsets become absolute within the file named by entry.path, so the entry can be used
    // without the section table.
    entry.codes_offset = section->offset + value(codes);
    entry.scales_offset = section->offset + value(scales);
    table[name] = std::move(entry);
  }
  return true;
}

const HcFp8Entry* HcFp8Table::find(const std::string& name, uint32_t rows, uint32_t cols) {
  const Map& m = hc_fp8_global();
  auto it = m.find(name);
  if (it == m.end() || it->second.rows != rows || it->second.cols != cols) return nullptr;
  return &it->second;
}

// False both when no table was read and when the meta listed no tensors.
bool HcFp8Table::present() { return !hc_fp8_global().empty(); }
void HcFp8Table::clear() { hc_fp8_global().clear(); }
const HcFp8Table::Map& HcFp8Table::entries() { return hc_fp8_global(); }
const HcFp8Table::Map& hc_fp8_table() { return hc_fp8_global(); }

}  // namespace trevik::pack
