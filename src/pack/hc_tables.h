// Ready-made low-precision copies of the hyper-connection matrices: the 8-bit
// table of the "hc8" section and the FP8 table that meta.hc_fp8 describes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/pack_file.h"

namespace trevik::pack {

inline constexpr char kHc8Magic[9] = "TREVIKH8";
inline constexpr uint32_t kHc8Version = 1;
inline constexpr uint32_t kHc8MaxEntries = 4096;
inline constexpr uint64_t kHc8HeaderBytes = 16;
inline constexpr uint64_t kHc8EntryBytes = 160;
inline constexpr uint64_t kHc8NameBytes = 128;

struct Hc8Entry {
  std::string name;
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t groups = 0;
  std::vector<uint8_t> data;  // rows x cols codes, then rows x groups fp16 scales
};

class Hc8Table {
 public:
  using Map = std::map<std::string, Hc8Entry>;
  static bool read(const PackSection& section, Map& table, std::string& error);
  static void install(Map table);
  static const Hc8Entry* find(const std::string& name, uint32_t rows, uint32_t cols);
  static const Map& entries();
};

struct HcFp8Entry {
  std::string path;
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint64_t codes_offset = 0;   // absolute file offset of the codes
  uint64_t scales_offset = 0;  // absolute file offset of the scales
};

class HcFp8Table {
 public:
  using Map = std::map<std::string, HcFp8Entry>;
  static bool read(const PackFile& pack, std::string& error);
  static const HcFp8Entry* find(const std::string& name, uint32_t rows, uint32_t cols);
  static bool present();
  static void clear();
  static const Map& entries();
};

const HcFp8Table::Map& hc_fp8_table();

}  // namespace trevik::pack
