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
  int32_t file = -1;              // index into the plan's files; used when source is null
  uint64_t source_offset = 0;     // byte offset in the file
  uint64_t length = 0;            // source bytes (the conversion's input)
  const void* source = nullptr;   // null: read the file
  int32_t source_device = -1;     // -1: file or host memory; else the CUDA device of source
  void* host_destination = nullptr;
  uint64_t device_destination = 0;
  int32_t destination_device = 0;
  uint8_t conversion = 0;         // LoadConversion code
  uint64_t output_bytes = 0;      // kDeriveOutputBytes asks the plan to derive it
};

// A source file: a path entry (descriptor -1) or a descriptor the caller owns.
struct PlanFile {
  std::string path;
  int32_t descriptor = -1;
};

using LoadStep = std::function<bool(std::string& error)>;

class LoadPlan {
 public:
  void add_item(CopyItem item);
  void add_step(LoadStep step);
  int32_t file_index(const std::string& path);
  int32_t fd_index(int32_t descriptor);
  static uint64_t output_bytes(uint8_t conversion, uint64_t n);

  const std::vector<PlanFile>& files() const { return files_; }
  const std::vector<CopyItem>& items() const { return items_; }
  const std::vector<LoadStep>& steps() const { return steps_; }

 private:
  std::vector<PlanFile> files_;
  std::vector<CopyItem> items_;
  std::vector<LoadStep> steps_;
};

}  // namespace trevik::core
