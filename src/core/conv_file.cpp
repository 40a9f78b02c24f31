/*
 * Writes a conversation file and reads back its header and tables. Writing lays out the sections,
 * puts the payloads at their offsets while hashing them, and only then writes the leading pages
 * with the header, section table and hashes, which depend on those results. Reading goes the other
 * way: the checked header page tells how many table bytes to read, and those are checked in turn.
 * Work happens under a temporary name until the rename.
 */
#include "core/conv_file.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/host_memory.h"
#include "platform/process.h"

namespace trevik::core {

namespace pf = trevik::platform;

PageBlock::PageBlock(std::uint64_t bytes) {
  // Zero bytes or a failed allocation give an empty block, so callers test it before use.
  if (bytes == 0) return;
  data_ = static_cast<std::uint8_t*>(pf::ram_commit(bytes));
  bytes_ = data_ ? bytes : 0;
}

PageBlock::~PageBlock() { pf::virtual_free(data_); }

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    pf::virtual_free(data_);
    data_ = other.data_;
    bytes_ = other.bytes_;
    other.data_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

std::string temporary_path(const std::string& final_path) {
  // The process id keeps two processes off each other's temporary file. classify_store_name parses
  // this shape, as in "x.tcs.123.tmp", so change both together.
  return final_path + "." + std::to_string(pf::process_id()) + ".tmp";
}

namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes every payload in pieces of the write buffer, hashing as it goes when
// `hashes` is not null.
bool write_payloads(int fd, const SrcList& list, std::uint8_t* buffer, std::vector<std::uint64_t>* hashes) {
  for (const Src& s : list) {
    const Section& e = s.entry;
    for (std::uint64_t piece = 0; piece < e.bytes; piece += kWriteBufferBytes) {
      const std::uint64_t l = std::min(kWriteBufferBytes, e.bytes - piece);
      const std::uint64_t w = round_up_page(l);
      // Whole pages that the section shows in place go out without a copy.
      const std::uint8_t* p = (l == w && s.view) ? s.view(piece, l) : nullptr;
      if (!p) {
        // A short last piece goes through the buffer because whole pages are written and the
        // section has no bytes to fill the last one: 5000 bytes are written as 8192, the last 3192
        // of them zero.
        if (!s.fill || !s.fill(piece, buffer, l)) return false;
        std::memset(buffer + l, 0, w - l);
        p = buffer;
      }
      if (hashes) {
        // Hashes cover the real bytes without the padding, one per MiB. With first_hash 10, piece
        // at 8 MiB and off at 1 MiB, the slot is 19.
        for (std::uint64_t off = 0; off < l; off += kMiB) {
          (*hashes)[e.first_hash + (piece + off) / kMiB] = xxh64(p + off, std::min(kMiB, l - off), e.hash_seed());
        }
      }
      if (!pf::file_write_all_at(fd, p, w, e.offset + piece)) return false;
    }
  }
  return true;
}

}  // namespace

bool write_conversation_file(const std::string& final_path, ConversationFileHeader& header, SrcList& list,
                             const std::vector<std::uint64_t>* hashes, std::uint8_t* write_buffer,
                             std::uint64_t& file_size, std::string& error) {
  lay_out(header, list);
  const std::string tmp = temporary_path(final_path);
  int fd = pf::open_direct_write(tmp);
  if (fd < 0) fd = pf::file_create(tmp);
  if (fd < 0) {
    error = "cannot create " + tmp;
    return false;
  }
  std::vector<std::uint64_t> own;
  const bool own_hashes = hashes == nullptr;
  if (own_hashes) own.assign(header.hash_count, 0);
  const std::vector<std::uint64_t>& h = own_hashes ? own : *hashes;
  // Hashes passed in must match the layout's count, or nothing is written and the temporary file
  // is removed.
  bool ok = write_buffer != nullptr && h.size() == header.hash_count &&
            write_payloads(fd, list, write_buffer, own_hashes ? &own : nullptr);
  if (ok) {
    const std::vector<Section> table = section_table(list);
    seal_header(header, table, h);
    // Equals the offset lay_out gives the first section. With 3 sections and 10 hashes, the hash
    // table starts at 8192 and ends at 8272, so payloads start at 12288.
    const std::uint64_t first_payload = round_up_page(header.hash_table_offset + 8 * header.hash_count);
    PageBlock region(first_payload);
    ok = static_cast<bool>(region);
    if (ok) {
      std::memcpy(region.data(), &header, sizeof header);
      std::memcpy(region.data() + kPage, table.data(), 96 * table.size());
      if (!h.empty()) std::memcpy(region.data() + header.hash_table_offset, h.data(), 8 * h.size());
      ok = pf::file_write_all_at(fd, region.data(), first_payload, 0);
    }
  }
  // Syncing before the rename keeps the final name from pointing at content that is not on the
  // drive yet.
  ok = ok && pf::file_sync(fd);
  pf::file_close(fd);
  fd = -1;
  ok = ok && pf::file_rename(tmp, final_path);
  if (!ok) {
    pf::file_remove(tmp);
    error = "cannot write " + tmp;
    return false;
  }
  // The rename is only durable once the directory entry is on the drive.
  pf::flush_folder(directory_of(final_path));
  file_size = header.file_size;
  return true;
}

bool read_conversation_header(int fd, std::uint64_t file_size, ConversationFileHeader& header,
                              std::vector<Section>& table, std::vector<std::uint64_t>& hashes, std::string& error) {
  PageBlock page(kPage);
  if (!page || !pf::file_read_exact_at(fd, page.data(), kPage, 0)) {
    error = "unreadable header";
    return false;
  }
  ConversationFileHeader h;
  std::uint64_t tables_end = 0;
  if (!check_header_page(page.data(), file_size, h, tables_end, error)) return false;
  PageBlock tables(tables_end - kPage);
  if (!tables || !pf::file_read_exact_at(fd, tables.data(), tables_end - kPage, kPage)) {
    error = "unreadable section table";
    return false;
  }
  if (!check_tables(h, tables.data(), file_size, table, hashes, error)) return false;
  header = h;
  return true;
}

int open_store_file(const std::string& path) {
  int fd = pf::file_open_direct(path);
  if (fd < 0) fd = pf::file_open_read(path);
  return fd;
}

std::uint64_t file_sample_hash(const std::string& path, std::uint64_t seed) {
  std::uint64_t size = 0;
  if (!pf::file_size(path, size)) size = 0;
  std::uint64_t h = xxh64(&size, 8, seed);
  const int fd = pf::file_open_read(path);
  // Up to 64 KiB the step is 0 and the whole file is hashed 16 times; at 1 MiB the step is 65536
  // and the samples cover it end to end; beyond that, bytes between samples go unseen. An
  // unreadable file still gives a value, from its size and the samples read so far.
  const std::uint64_t l = std::min<std::uint64_t>(size, 65536);
  if (fd >= 0 && l > 0) {
    std::vector<std::uint8_t> buffer(l);
    for (std::uint64_t i = 0; i < 16; ++i) {
      if (!pf::file_read_exact_at(fd, buffer.data(), l, (size - l) / 15 * i)) break;
      h = xxh64(buffer.data(), l, h);
    }
  }
  pf::file_close(fd);
  return h;
}

}  // namespace trevik::core
