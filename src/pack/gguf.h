// Reader of GGUF version 3 files, of GGUF files kept inside a byte range of a
// larger file, and of packs seen through a registered GGUF view.
// Every failure throws std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace trevik::pack {

namespace gguf_type {
inline constexpr uint32_t UINT8 = 0;
inline constexpr uint32_t INT8 = 1;
inline constexpr uint32_t UINT16 = 2;
inline constexpr uint32_t INT16 = 3;
inline constexpr uint32_t UINT32 = 4;
inline constexpr uint32_t INT32 = 5;
inline constexpr uint32_t FLOAT32 = 6;
inline constexpr uint32_t BOOL = 7;
inline constexpr uint32_t STRING = 8;
inline constexpr uint32_t ARRAY = 9;
inline constexpr uint32_t UINT64 = 10;
inline constexpr uint32_t INT64 = 11;
inline constexpr uint32_t FLOAT64 = 12;
}  // namespace gguf_type

struct GgufValue {
  uint32_t type = gguf_type::UINT32;
  int64_t integer = 0;
  double floating = 0.0;
  std::string text;
  uint32_t element_type = gguf_type::UINT32;  // 4 when the value is not an array
  uint64_t length = 0;                        // element count in the file
  std::vector<GgufValue> elements;            // at most the first 64

  static constexpr size_t kMaxStoredElements = 64;
};

struct GgufTensor {
  std::string name;
  std::vector<uint64_t> dims;  // 1 to 4 entries
  uint32_t type = 0;           // ggml_type id
  uint64_t offset = 0;         // from the start of the tensor data
};

// A GGUF view of something that is not a GGUF file (a pack's meta). Its tensor
// offsets are absolute file offsets.
struct VirtualGguf {
  std::map<std::string, GgufValue> metadata;
  std::vector<GgufTensor> tensors;
};

// Inserts or replaces the view registered under a path.
void register_virtual_gguf_path(const std::string& path, std::shared_ptr<VirtualGguf> view);
// The view registered under a path, or null.
std::shared_ptr<VirtualGguf> find_virtual_gguf(const std::string& path);
// Removes a registered view (tests and tools that reuse a path).
void unregister_virtual_gguf_path(const std::string& path);

// The header reader: little-endian values with a bounds check on every read.
class GgufCursor {
 public:
  GgufCursor(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint8_t read_u8();
  uint16_t read_u16();
  uint32_t read_u32();
  uint64_t read_u64();
  std::string read_string();
  void skip(uint64_t count);
  void skip_value(uint32_t type, int depth);
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

 private:
  void need(uint64_t count) const;
  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Reads one metadata value of the given type at a nesting depth (0 for a
// top-level value).
GgufValue read_gguf_value(GgufCursor& cursor, uint32_t type, int depth);

class GgufFile {
 public:
  explicit GgufFile(const std::string& path);
  GgufFile(const std::string& path, uint64_t range_offset, uint64_t range_length);
  ~GgufFile();
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;

  // Parses GGUF bytes held in memory; `name` stands for the path in messages.
  // The bytes must outlive the object.
  static std::unique_ptr<GgufFile> from_memory(const uint8_t* data, uint64_t size, const std::string& name);

  void open();
  void close();
  const GgufValue* find(const std::string& key) const;
  // The tensor of a name, or null.
  const GgufTensor* find_tensor(const std::string& name) const;
  // The first byte of a tensor's data.
  const uint8_t* tensor_data(const GgufTensor& tensor) const { return data + data_offset + tensor.offset; }

  std::string path;
  const uint8_t* data = nullptr;  // start of the parsed byte range
  uint64_t size = 0;              // bytes of the parsed byte range
  uint64_t data_offset = 0;       // start of the tensor data, from `data`
  uint64_t alignment = 32;
  uint64_t range_offset = 0;
  uint64_t range_length = 0;
  uint32_t version = 0;
  std::optional<platform::MappedFile> mapping;
  bool view = false;
  std::vector<GgufTensor> tensors;
  std::map<std::string, GgufValue> metadata;

 private:
  GgufFile() = default;
  void parse();
};

}  // namespace trevik::pack
