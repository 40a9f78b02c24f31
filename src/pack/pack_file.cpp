/*
 * Opens a model pack, checks its header and section table, and reads section bytes on demand.
 * PackFile::open() fills the entry table from a single read at the start of the file; lookups by
 * name then hand out PackSection values that carry the path and byte range. Section bytes all pass
 * through PackSection::read_at(), which opens and closes the file itself, so no descriptor
 * outlives a call. Large reads try an unbuffered path first and fall back to the system cache.
 * open() has to come before any lookup, since it fills the table.
 */
#include "pack/pack_file.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace trevik::pack {

namespace {

namespace pf = trevik::platform;

constexpr uint64_t kUnbufferedMin = 262144;          // reads from this size bypass the cache
constexpr uint64_t kUnbufferedChunk = 16777216;      // one bounce buffer's worth
constexpr uint64_t kUnbufferedAlign = 4096;
// With position + length at or below this limit, adding 4095 to round the end up in
// read_unbuffered() still fits in 64 bits.
constexpr uint64_t kUnbufferedEndLimit = UINT64_MAX - 4095;  // 2^64 - 4096

// Assembles little-endian bytes one at a time, so neither host byte order nor the alignment of p
// matters.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32); }

// Reads `length` bytes at an absolute position with unbuffered, 4096-aligned
// reads. False when the path is not possible or a chunk comes up short; the
// caller then reads through the system cache.
bool read_unbuffered(const std::string& path, uint64_t position, uint8_t* destination, uint64_t length) {
  int fd = pf::file_open_direct(path);
  if (fd < 0) return false;
  // Rounding the start down and the end up adds at most 4095 bytes each, so 8192 spare bytes
  // always cover the widened range.
  uint64_t buffer_bytes = (length < kUnbufferedChunk ? length : kUnbufferedChunk) + 8192;
  auto* buffer = static_cast<uint8_t*>(pf::aligned_alloc_checked(buffer_bytes, kUnbufferedAlign));
  if (buffer == nullptr) {
    pf::file_close(fd);
    return false;
  }
  bool ok = true;
  uint64_t done = 0;
  while (done < length) {
    uint64_t n = length - done < kUnbufferedChunk ? length - done : kUnbufferedChunk;
    uint64_t p = position + done;
    uint64_t start = p / kUnbufferedAlign * kUnbufferedAlign;
    uint64_t end = (p + n + kUnbufferedAlign - 1) / kUnbufferedAlign * kUnbufferedAlign;
    // Bytes that must arrive for the chunk to count as read. The aligned end may lie past the end
    // of the file, so a read shorter than end - start can still be enough. With p = 5000 and n =
    // 300000, start is 4096, end is 307200 and need is 300904.
    uint64_t need = p - start + n;
    uint64_t got = 0;
    while (got < end - start) {
      int64_t r = pf::file_read_at(fd, buffer + got, end - start - got, start + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    if (got < need) {
      ok = false;
      break;
    }
    std::memcpy(destination + done, buffer + (p - start), n);
    done += n;
  }
  pf::aligned_free_checked(buffer);
  pf::file_close(fd);
  return ok;
}

}  // namespace

// Returns 0 for an absent file or an offset past its end. A recorded size is returned as stored;
// comparing it with the bytes left in the file is the job of valid().
uint64_t PackSection::size() const {
  if (path.empty()) return 0;
  uint64_t file_bytes = 0;
  if (!pf::file_size(path, file_bytes)) return 0;
  if (file_bytes < offset) return 0;
  if (recorded_size != 0) return recorded_size;
  return file_bytes - offset;
}

bool PackSection::valid() const {
  if (path.empty()) return false;
  uint64_t file_bytes = 0;
  if (!pf::file_size(path, file_bytes)) return false;
  if (file_bytes < offset) return false;
  // The offset check above keeps this subtraction from wrapping.
  return recorded_size == 0 || recorded_size <= file_bytes - offset;
}

bool PackSection::read_all(std::vector<uint8_t>& bytes, std::string& error) const {
  uint64_t file_bytes = 0;
  if (path.empty() || !pf::file_size(path, file_bytes)) {
    error = "cannot open " + path;
    return false;
  }
  if (file_bytes < offset || (recorded_size != 0 && recorded_size > file_bytes - offset)) {
    error = path + ": the section runs past the end of the file";
    return false;
  }
  // A recorded size of 0 takes everything from the offset to the end of the file, measured now.
  uint64_t n = recorded_size != 0 ? recorded_size : file_bytes - offset;
  bytes.resize(static_cast<size_t>(n));
  if (n == 0) return true;
  return read_at(0, bytes.data(), n, error);
}

bool PackSection::read_at(uint64_t offset_in_section, void* destination, uint64_t length, std::string& error) const {
  // Compares by subtraction because a sum could wrap. In a section of 100 bytes, offset 90 with
  // length 20 fails as 20 > 10. Without a recorded size there is no bound here, and a read past
  // the end of the file fails further down.
  if (recorded_size != 0 && (offset_in_section > recorded_size || length > recorded_size - offset_in_section)) {
    error = "read past the end of a section of " + path;
    return false;
  }
  // Once both tests pass, position and position + length cannot wrap, which the code below relies
  // on.
  if (offset_in_section > UINT64_MAX - offset || length > UINT64_MAX - (offset + offset_in_section)) {
    error = "read offset overflows in " + path;
    return false;
  }
  uint64_t position = offset + offset_in_section;
  auto* out = static_cast<uint8_t*>(destination);
  if (length >= kUnbufferedMin && position + length <= kUnbufferedEndLimit) {
    // A failed attempt may have filled part of the destination; the cached read below starts over
    // and writes the whole range again.
    if (read_unbuffered(path, position, out, length)) return true;
  }
  int fd = pf::file_open_read(path);
  if (fd < 0) {
    error = "cannot open " + path;
    return false;
  }
  bool ok = pf::file_read_exact_at(fd, out, length, position);
  pf::file_close(fd);
  if (!ok) {
    error = "short read from " + path;
    return false;
  }
  return true;
}

bool PackFile::open(const std::string& path, std::string& error) {
  // State from an earlier open is dropped first. A false return can still leave the path, the
  // recorded size and the entries before a rejected one in place, so only a true return makes the
  // object usable.
  path_ = path;
  entries_.clear();
  recorded_size_ = 0;
  meta_ = JsonValue{};
  meta_loaded_ = false;

  uint64_t actual = 0;
  if (!pf::file_size(path, actual)) {
    error = "cannot open " + path;
    return false;
  }
  if (actual < kPackTableRead) {
    error = path + ": not a .trevik model file (too short)";
    return false;
  }
  std::vector<uint8_t> head(kPackTableRead);
  int fd = pf::file_open_read(path);
  if (fd < 0) {
    error = "cannot open " + path;
    return false;
  }
  bool read_ok = pf::file_read_exact_at(fd, head.data(), kPackTableRead, 0);
  pf::file_close(fd);
  if (!read_ok) {
    error = "cannot read the header of " + path;
    return false;
  }
  if (std::memcmp(head.data(), kPackMagic, 8) != 0) {
    error = path + ": not a .trevik model file (bad magic)";
    return false;
  }
  uint32_t version = get_u32(head.data() + 8);
  if (version != kPackVersion) {
    error = path + ": .trevik version " + std::to_string(version) + ", this build reads version " +
            std::to_string(kPackVersion);
    if (version < 2) error += "; upgrade it with tools/migrations/trevik_v1_to_v2";
    return false;
  }
  uint32_t count = get_u32(head.data() + 12);
  // The limit keeps the table inside the buffer: 64 + 511 * 128 = 65472 bytes, below the 65536
  // that were read.
  if (count > kPackMaxSections) {
    error = path + ": the section table is too long";
    return false;
  }
  uint64_t recorded = get_u64(head.data() + 16);
  // Only a file shorter than its recorded size is refused; extra bytes after it are accepted and
  // belong to no section.
  if (actual < recorded) {
    error = path + ": truncated (" + std::to_string(actual) + " of " + std::to_string(recorded) + " bytes)";
    return false;
  }
  recorded_size_ = recorded;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = head.data() + kPackHeaderBytes + uint64_t{i} * kPackEntryBytes;
    PackSectionEntry entry;
    size_t name_len = 0;
    while (name_len < kPackNameBytes && e[name_len] != 0) ++name_len;
    // A name that fills all 64 bytes has no terminator, so the length comes from the bounded scan
    // above.
    entry.name.assign(reinterpret_cast<const char*>(e), name_len);
    entry.offset = get_u64(e + 64);
    entry.size = get_u64(e + 72);
    // The order matters: offset > recorded is tested before the subtraction, which would otherwise
    // wrap.
    if (entry.offset % kPackSectionAlign != 0 || entry.offset < kPackTableRead || entry.offset > recorded ||
        entry.size > recorded - entry.offset) {
      error = path + ": section '" + entry.name + "' lies outside the file or is misaligned";
      return false;
    }
    // Sections may share bytes (a converter may lay one over another); every read stays
    // within the bounds of the section it names.
    entries_.push_back(std::move(entry));
  }
  return true;
}

bool PackFile::load_meta(std::string& error) {
  // Parsing happens once. After a failure the flag stays false, so the next call reads and parses
  // again.
  if (meta_loaded_) return true;
  std::vector<uint8_t> bytes;
  if (!read_section("meta", bytes, error)) return false;
  std::string json_error;
  if (!parse_json(reinterpret_cast<const char*>(bytes.data()), bytes.size(), meta_, json_error)) {
    error = path_ + ": meta: " + json_error;
    return false;
  }
  if (!meta_.is_object()) {
    error = path_ + ": meta is not a JSON object";
    return false;
  }
  meta_loaded_ = true;
  return true;
}

// With duplicate names the first entry wins. The pointer leads into entries_ and is invalid after
// the next open().
const PackSectionEntry* PackFile::find_entry(const std::string& name) const {
  for (const PackSectionEntry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

PackSection PackFile::section(const std::string& name) const {
  const PackSectionEntry* e = find_entry(name);
  // An empty section becomes "not there", because a recorded size of 0 in a PackSection would mean
  // everything up to the end of the file.
  if (e == nullptr || e->size == 0) return PackSection{};
  return PackSection{path_, e->offset, e->size};
}

// Unlike section(), this tells an absent section (an error) from an empty one (true, with no
// bytes).
bool PackFile::read_section(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) const {
  const PackSectionEntry* e = find_entry(name);
  if (e == nullptr) {
    error = path_ + " has no '" + name + "' section";
    return false;
  }
  bytes.resize(static_cast<size_t>(e->size));
  if (e->size == 0) return true;
  PackSection s{path_, e->offset, e->size};
  return s.read_at(0, bytes.data(), e->size, error);
}

PackSections PackFile::section_set() const {
  PackSections s;
  s.dense = section("dense");
  s.dense_index = section("dense.index");
  s.experts = section("experts");
  s.experts_layout = section("experts.layout");
  s.hc8 = section("hc8");
  s.mtp_dense = section("mtp/dense");
  s.mtp_dense_index = section("mtp/dense.index");
  s.mtp_experts = section("mtp/experts");
  s.mtp_draft_vocab = section("mtp/draft_vocab");
  s.dflash2 = section("dflash2");
  s.vision_mmproj = section("vision/mmproj");
  s.path = path_;
  return s;
}

}  // namespace trevik::pack
