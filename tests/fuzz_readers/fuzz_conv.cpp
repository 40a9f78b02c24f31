// libFuzzer target for the conversation file reader: the header page, the section table and
// the block hashes of a file holding the input bytes.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/conv_file.h"
#include "core/conv_format.h"
#include "scratch_file.h"

namespace core = trevik::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_support::scratch_path("conv");
  if (!fuzz_support::write_scratch(path, data, size)) return 0;
  const int fd = core::open_store_file(path);
  if (fd < 0) return 0;
  core::ConversationFileHeader header{};
  std::vector<core::Section> table;
  std::vector<std::uint64_t> hashes;
  std::string error;
  if (core::read_conversation_header(fd, size, header, table, hashes, error)) {
    // A header that passes names sections inside the file.
    for (const core::Section& s : table) {
      if (s.offset > size || s.bytes > size - s.offset) __builtin_trap();
    }
  }
  close(fd);
  return 0;
}
