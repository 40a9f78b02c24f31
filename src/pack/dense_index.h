// The dense index of a pack: one text row per dense tensor saying where its
// bytes lie in the source sections, where it goes in the card's weight arena
// and how a tensor kept as bit planes is laid out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pack/load_plan.h"
#include "pack/pack_file.h"

namespace trevik::pack {

// One tensor of the dense arena.
struct DenseTensor {
  uint64_t address = 0;  // device address in the arena, 0 for a skipped tensor
  uint64_t bytes = 0;
  int64_t ne0 = 0;
  int64_t ne1 = 0;
  int64_t elements = 0;
  int32_t form = 0;
  int32_t code_bits = 0;
  int32_t bias = 0;
  int32_t group = 0;
  bool nonlinear_codes = false;
  bool has_offset = false;
  uint64_t code_plane_bytes = 0;
  uint64_t scale_plane_bytes = 0;
  uint64_t offset_plane_bytes = 0;
  uint64_t source_offset = 0;
  uint64_t source_bytes = 0;
  int32_t source_file = 0;
  bool fp16_scales = false;
  int32_t activation_form = 0;
  // An alternative form recorded later (form id -1 until then).
  uint64_t alt_address = 0;
  uint64_t alt_value = 0;
  int32_t alt_form = -1;
  // The tensor's int8 copy, recorded later.
  uint64_t i8_address = 0;
  uint64_t i8_bytes = 0;
  uint64_t host_address = 0;
  // The scales of the tensor's FP8 copy (its codes at `address`), 0 without one.
  uint64_t second_address = 0;
  bool loaded = false;
};

// The name-to-tensor map of the dense arena and its totals.
struct DenseTensors {
  std::map<std::string, DenseTensor> entries;
  uint64_t arena_bytes = 0;
  int64_t promoted = 0;
  uint64_t promoted_saved_bytes = 0;
  double load_ms = 0.0;

  void clear() { *this = DenseTensors{}; }
  const DenseTensor* find(const std::string& name) const;
  bool attach_i8(const std::string& name, uint64_t address);
  bool set_i8_copy(const std::string& name, uint64_t address, uint64_t bytes);
  bool set_alt_form(const std::string& name, uint64_t address, int32_t form, uint64_t value);
  // Adds an entry of ne0 x ne1 at `address` with a second address (an FP8 copy's scales); false
  // when the name is present or exactly one of the addresses is 0.
  bool add(const std::string& name, int64_t ne0, int64_t ne1, uint64_t address, uint64_t second);
};

struct DenseIndexSources {
  PackSection index;
  PackSection sources[4];
};

using SkipSet = std::set<std::string>;

// One row of the index, all 19 fields.
struct DenseIndexRow {
  std::string name;
  int32_t source_file = 0;
  int32_t form = 0;
  bool converted = false;  // forms 4 and 5: the source already holds the 2-byte values
  uint64_t source_offset = 0;
  uint64_t source_bytes = 0;
  uint64_t arena_offset = 0;
  uint64_t bytes = 0;
  int64_t ne0 = 0;
  int64_t ne1 = 0;
  int32_t code_bits = 0;
  int32_t bias = 0;
  int32_t group = 0;
  int32_t nonlinear_codes = 0;
  int32_t has_offset = 0;
  uint64_t code_plane_bytes = 0;
  uint64_t scale_plane_bytes = 0;
  uint64_t offset_plane_bytes = 0;
  int32_t fp16_scales = 0;
  int32_t activation_form = 0;
};

// Reads a row line: the number of fields converted (up to `wanted`, in row
// order), or -1 when the line holds nothing.
int parse_dense_index_row(const std::string& line, DenseIndexRow& row, int wanted);

// Splits index text into lines the way the readers see them: at newlines,
// each cut to its first 1023 characters.
std::vector<std::string> dense_index_lines(const std::vector<uint8_t>& text);

class DenseIndex {
 public:
  static bool load(DenseTensors& tensors, const DenseIndexSources& sources, uint64_t arena_base, uint64_t arena_bytes,
                   std::string& error, const SkipSet* skip, bool derive_sizes, core::LoadPlan* plan);
  static bool total_bytes(const PackSection& index, uint64_t& total, std::string& error, const SkipSet* skip);
  static bool layer_rows(const PackSection& index, int64_t layers, std::vector<uint64_t>& per_layer, uint64_t& other,
                         std::string& error, const SkipSet* skip);
  static bool find_row(const PackSection& index, const std::string& name, int32_t& code_bits, std::string& error);
};

}  // namespace trevik::pack
