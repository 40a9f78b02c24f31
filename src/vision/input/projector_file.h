// The vision projector of a model: a GGUF v3 file stored as the pack section
// "vision/mmproj". It is read whole into memory, checked, and offers the
// tower's hyper-parameters, the pixel normalisation and its F32, F16 and BF16
// tensors by name. Failures are messages in the caller's string.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pack/pack_file.h"
#include "pack/tensor_info.h"
#include "platform/file.h"

namespace trevik::vision {

// GGUF tensor type ids the projector holds.
inline constexpr uint32_t kTypeF32 = 0;
inline constexpr uint32_t kTypeF16 = 1;
inline constexpr uint32_t kTypeBF16 = 30;

class ProjectorFile {
 public:
  ProjectorFile() = default;
  ProjectorFile(const ProjectorFile&) = delete;
  ProjectorFile& operator=(const ProjectorFile&) = delete;
  ~ProjectorFile();

  // Loads and checks the section; `projector` is the projector type the caller
  // expects. On failure the object is closed and `error` holds the message.
  bool open(const pack::PackSection& section, std::string& error, const char* projector);
  // The tensor of that name with exactly that type id and element count; null
  // with a message otherwise. The file stays open either way.
  const pack::TensorInfo* tensor(const std::string& name, uint32_t type, uint64_t count,
                                 std::string& error) const;
  // The tensor of that name, or null; no checks, no message.
  const pack::TensorInfo* find(const std::string& name) const;
  // Frees the bytes and forgets the tensors; the hyper-parameters stay.
  void close();

  // The loaded image (null while closed). A tensor's `offset` word holds the
  // address of its first byte inside this image.
  const uint8_t* data = nullptr;
  platform::MappedFile mapping;
  bool mapped = false;
  uint64_t size = 0;

  int32_t image_size = 0;
  int32_t patch_size = 0;
  int32_t embedding_length = 0;
  int32_t feed_forward_length = 0;
  int32_t block_count = 0;
  int32_t head_count = 0;
  int32_t spatial_merge_size = 0;
  int32_t projection_dim = 0;
  int32_t image_min_pixels = 0;
  float layer_norm_epsilon = 0.0f;
  float rope_freq_base = 0.0f;
  float image_mean[3] = {0.0f, 0.0f, 0.0f};
  float image_std[3] = {1.0f, 1.0f, 1.0f};
  std::string projector;
  std::map<std::string, pack::TensorInfo> tensors;

 private:
  bool load(const pack::PackSection& section, std::string& error);
  bool parse(const std::string& path, const char* expected, std::string& error);
  void reset();
};

// The bytes of a tensor of the table.
inline const void* tensor_data(const pack::TensorInfo& t) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(t.offset));
}

}  // namespace trevik::vision
