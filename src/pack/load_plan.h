// The weight copies a model plans before the loader runs them: source files,
// copy items with their conversions, and steps to run after the file reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::core {

// How an item's bytes change on the way to their destination.
enum class LoadConversion : uint8_t {
  copy = 0,
  f32_to_bf16 = 1,
  f32_to_f16 = 2,
  f16_to_f32 = 3,
  bf16_to_f32 = 4,
  bf16_to_q8_0 = 5,
  bf16_to_q4_0 = 6,
};

inline constexpr uint64_t kDeriveOutputBytes = ~uint64_t{0};

// One copy of a load plan.
struct CopyItem {
  int32_t file = -1;             // index into the plan's files; used when source is null
  uint64_t source_offset = 0;    // byte offset in the file
  uint64_t length = 0;           // source bytes (the conversion's input)
  const void* source = nullptr;  // null: read the file
  int32_t source_device = -1;    // -1: file or host memory; else the CUDA device of source
  void* host_destination = nullptr;
  uint64_t device_destination = 0;
  int32_t destination_device = 0;
  uint8_t conversion = 0;     // LoadConversion code
  uint64_t output_bytes = 0;  // kDeriveOutputBytes asks the plan to derive it
};

// A source file: a path entry (descriptor -1) or a descriptor the caller owns.
struct PlanFile {
  std::string path;
  int32_t descriptor = -1;
};

using LoadStep = std::function<bool(std::string& error)>;

// One destination's share of a plan: "cuda" and the device number, or "ram",
// with the output bytes that go there. The load report adds what has been
// placed so far and whether the share is complete.
struct LoadShare {
  std::string name;
  uint64_t bytes = 0;
  uint64_t placed = 0;
  bool complete = false;

  // One "share NAME PLACED BYTES" line of the load report.
  void print() const;
};

class LoadPlan {
 public:
  void add_item(CopyItem item);
  void add_step(LoadStep step);
  int32_t file_index(const std::string& path);
  int32_t fd_index(int32_t descriptor);
  // Appends the other plan's steps, then its items with their files renumbered.
  void append(const LoadPlan& other);
  // Like append, but a file range this plan already reads onto a card (same
  // file, offset, length and conversion) becomes a copy from that card.
  void merge(const LoadPlan& other);
  // Sends every item planned for the device range [base, base + bytes) into
  // host memory at the same offset from new_base.
  void relocate(uint64_t base, uint64_t bytes, void* new_base);
  // Output bytes per destination: the current device first, the other cards by
  // ascending number, then "ram" when any item goes to host memory.
  std::vector<LoadShare> shares(int32_t current_device) const;
  // Sum of the items' output bytes.
  uint64_t total_output_bytes() const;

  static uint64_t output_bytes(uint8_t conversion, uint64_t n);
  // Bytes every item's length must be a multiple of.
  static uint64_t element_size(uint8_t conversion);
  // Conversion codes the loader knows.
  static constexpr uint8_t kLastConversion = 6;

  const std::vector<PlanFile>& files() const { return files_; }
  const std::vector<CopyItem>& items() const { return items_; }
  const std::vector<LoadStep>& steps() const { return steps_; }

 private:
  std::vector<PlanFile> files_;
  std::vector<CopyItem> items_;
  std::vector<LoadStep> steps_;

  // This plan's index for another plan's file entry.
  int32_t index_for(const PlanFile& file);
};

}  // namespace trevik::core
