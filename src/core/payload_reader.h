// Reads section payloads of .tcs files in 4 MiB chunks on up to 8 threads,
// checks every MiB against the file's block hashes and hands the bytes to a
// sink per payload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/conv_file.h"
#include "core/conv_format.h"

namespace trevik::core {

inline constexpr std::uint64_t kReadChunk = 4ull << 20;
inline constexpr unsigned kMaxReadThreads = 8;

// One open file of a read: its descriptor and its block-hash table.
struct PayloadFile {
  int fd = -1;
  const std::vector<std::uint64_t>* hashes = nullptr;
};

// One payload range to read, counted from the start of the payload.
struct PayloadRead {
  std::int64_t file = 0;
  Section section;
  std::uint64_t wanted = 0;
  // Receives (offset within the payload, bytes, count).
  std::function<void(std::uint64_t, const std::uint8_t*, std::uint64_t)> sink;
};

struct PayloadChunk {
  const PayloadRead* read = nullptr;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The 4 MiB page-aligned blocks the reader threads read into; kept between
// calls. An entry whose memory could not be committed stays empty.
using ReadBuffers = std::vector<PageBlock>;

// True when every payload was read, checked and delivered; otherwise `error`
// and `error_file` name the last failure recorded. `bytes_read` grows by the
// bytes read (each chunk rounded up to a page). Two calls on one set of
// buffers must not run at the same time.
bool read_payload_parallel(const std::vector<PayloadFile>& files, const std::vector<PayloadRead>& reads,
                           std::uint64_t& bytes_read, std::string& error, std::int64_t& error_file,
                           ReadBuffers& buffers);

}  // namespace trevik::core
