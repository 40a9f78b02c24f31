// Writing and checking .tcs files through the file layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/conv_format.h"

namespace trevik::core {

// The name a file is written under before it is moved into place.
std::string temporary_path(const std::string& final_path);

// Lays the sections out, fills the header's layout fields and hashes, writes
// the file under its temporary name, flushes it, moves it onto `final_path`
// and flushes the directory. The header page goes out last, so a file whose
// writing stopped part-way never passes the header check. `hashes`, when not
// null, are the block hashes already computed for this layout; otherwise they
// are computed while writing. `write_buffer` holds at least 8 MiB.
bool write_conversation_file(const std::string& final_path, ConversationFileHeader& header, SrcList& list,
                             const std::vector<std::uint64_t>* hashes, std::uint8_t* write_buffer,
                             std::uint64_t& file_size, std::string& error);

// Reads and checks the header page, the section table and the block hashes of
// an open file of `file_size` bytes.
bool read_conversation_header(int fd, std::uint64_t file_size, ConversationFileHeader& header,
                              std::vector<Section>& table, std::vector<std::uint64_t>& hashes, std::string& error);

// Opens a store file for reading: unbuffered when the file layer allows, else
// buffered. -1 when neither works.
int open_store_file(const std::string& path);

// A 64-bit identity of a file: its size and 16 samples of up to 64 KiB.
std::uint64_t file_sample_hash(const std::string& path, std::uint64_t seed);

// Page-aligned, zeroed memory for unbuffered reads and the write buffer.
class PageBlock {
 public:
  PageBlock() = default;
  explicit PageBlock(std::uint64_t bytes);
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
    other.data_ = nullptr;
    other.bytes_ = 0;
  }
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  std::uint8_t* data() const { return data_; }
  std::uint64_t bytes() const { return bytes_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace trevik::core
