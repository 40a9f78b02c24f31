/*
 * Reads ranges of section payloads in parallel, verifies them block by block and passes the bytes
 * to sinks. The calling thread cuts the reads into chunks, starts helpers and works as reader 0
 * itself. The readers draw chunk numbers from one atomic counter, each with its own buffer, and
 * the first failure makes the others stop before their next chunk.
 */
#include "core/payload_reader.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/file.h"

namespace trevik::core {

namespace {

// The mutex guards the error text and file while readers run; they are read without it only after
// the join.
struct Shared {
  const std::vector<PayloadFile>* files;
  std::vector<PayloadChunk> chunks;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex error_mutex;
  std::string error;
  std::int64_t error_file = -1;
  ReadBuffers* buffers;

  void fail(const char* text, std::int64_t file) {
    stop.exchange(true);
    std::lock_guard<std::mutex> lock(error_mutex);
    error = text;
    error_file = file;
  }
};

void read_payload_chunks(Shared& sh, std::size_t t) {
  std::uint8_t* buffer = t < sh.buffers->size() ? (*sh.buffers)[t].data() : nullptr;
  if (!buffer) {
    sh.fail("no read buffer", -1);
    return;
  }
  for (;;) {
    if (sh.stop.load(std::memory_order_relaxed)) return;
    // Each number goes to exactly one reader, and numbers past the end simply finish the reader
    // that drew them.
    const std::uint64_t k = sh.next.fetch_add(1);
    if (k >= sh.chunks.size()) return;
    const PayloadChunk& c = sh.chunks[k];
    const PayloadRead& r = *c.read;
    const Section& s = r.section;
    const std::uint64_t length = c.end - c.begin;
    const std::uint64_t rounded = round_up_page(length);
    const PayloadFile* f =
        r.file >= 0 && static_cast<std::uint64_t>(r.file) < sh.files->size() ? &(*sh.files)[r.file] : nullptr;
    if (!f || !platform::file_read_exact_at(f->fd, buffer, rounded, s.offset + c.begin)) {
      sh.fail("read failed", r.file);
      return;
    }
    for (std::uint64_t off = 0; off < length; off += kMiB) {
      // For a chunk beginning at 4 MiB, the block at off 1 MiB uses entry first_hash + 5.
      const std::uint64_t index = s.first_hash + (c.begin + off) / kMiB;
      const std::uint64_t h = xxh64(buffer + off, std::min(kMiB, length - off), s.hash_seed());
      if (!f->hashes || index >= f->hashes->size() || (*f->hashes)[index] != h) {
        sh.fail("payload hash mismatch", r.file);
        return;
      }
    }
    // Blocks are hashed whole, but bytes past wanted are held back. Sinks run on several threads,
    // in no fixed chunk order, and must finish with the buffer before returning, as the next chunk
    // reuses it.
    const std::uint64_t deliver_end = std::min(r.wanted, c.end);
    if (deliver_end > c.begin && r.sink) r.sink(c.begin, buffer, deliver_end - c.begin);
    sh.bytes.fetch_add(rounded);
  }
}

}  // namespace

bool read_payload_parallel(const std::vector<PayloadFile>& files, const std::vector<PayloadRead>& reads,
                           std::uint64_t& bytes_read, std::string& error, std::int64_t& error_file,
                           ReadBuffers& buffers) {
  Shared sh;
  sh.files = &files;
  sh.buffers = &buffers;
  for (const PayloadRead& r : reads) {
    if (r.wanted == 0) continue;
    // Rounded up because a hash covers a whole MiB: 1.5 MiB wanted reads 2 MiB, unless the section
    // ends sooner.
    const std::uint64_t limit = std::min((r.wanted + kMiB - 1) / kMiB * kMiB, r.section.bytes);
    for (std::uint64_t k = 0; k * kReadChunk < limit; ++k) {
      sh.chunks.push_back({&r, k * kReadChunk, std::min((k + 1) * kReadChunk, limit)});
    }
  }
  // The buffer list grows before a helper starts, since growing it later could move entries in
  // use.
  const std::size_t threads = std::min<std::size_t>(std::max<std::size_t>(sh.chunks.size(), 1), kMaxReadThreads);
  while (buffers.size() < threads) buffers.emplace_back(kReadChunk);

  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(read_payload_chunks, std::ref(sh), t);
    } catch (const std::system_error&) {
      break;  // the threads already running share the chunks
    }
  }
  read_payload_chunks(sh, 0);
  for (std::thread& w : workers) w.join();

  bytes_read += sh.bytes.load();
  if (sh.stop.load()) {
    error = sh.error;
    error_file = sh.error_file;
    return false;
  }
  return true;
}

}  // namespace trevik::core
