// The .trevik model pack: a 64-byte header, a table of named sections and the
// sections themselves at 2 MiB boundaries. Readers return false and leave one
// message in a caller-supplied string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/json.h"

namespace trevik::pack {

inline constexpr char kPackMagic[9] = "TREVIKMF";
inline constexpr uint32_t kPackVersion = 2;
inline constexpr uint32_t kPackMaxSections = 511;
inline constexpr uint64_t kPackHeaderBytes = 64;
inline constexpr uint64_t kPackEntryBytes = 128;
inline constexpr uint64_t kPackNameBytes = 64;
inline constexpr uint64_t kPackTableRead = 65536;       // header and table come from one read
inline constexpr uint64_t kPackSectionAlign = 2097152;  // sections start at 2 MiB boundaries

struct PackSectionEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A byte range of a file that stands for one pack section. Size 0 means from
// the offset to the end of the file; an empty path means "not there".
struct PackSection {
  std::string path;
  uint64_t offset = 0;
  uint64_t recorded_size = 0;

  uint64_t size() const;
  bool valid() const;
  bool empty() const { return path.empty(); }
  bool read_all(std::vector<uint8_t>& bytes, std::string& error) const;
  bool read_at(uint64_t offset_in_section, void* destination, uint64_t length, std::string& error) const;
};

struct PackSections {
  PackSection dense, dense_index, experts, experts_layout, hc8, mtp_dense, mtp_dense_index, mtp_experts,
      mtp_draft_vocab, dflash2, vision_mmproj;
  std::string path;
};

class PackFile {
 public:
  bool open(const std::string& path, std::string& error);
  bool load_meta(std::string& error);
  const PackSectionEntry* find_entry(const std::string& name) const;
  PackSection section(const std::string& name) const;
  bool read_section(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) const;
  PackSections section_set() const;

  const std::string& path() const { return path_; }
  uint64_t recorded_size() const { return recorded_size_; }
  const std::vector<PackSectionEntry>& entries() const { return entries_; }
  const JsonValue& meta() const { return meta_; }
  bool meta_loaded() const { return meta_loaded_; }

 private:
  std::string path_;
  uint64_t recorded_size_ = 0;
  std::vector<PackSectionEntry> entries_;
  JsonValue meta_;
  bool meta_loaded_ = false;
};

}  // namespace trevik::pack
