/*
 * Reads batches of expert blobs on one background thread and reports a single result per batch.
 * The owner calls open once, then alternates submit and wait; a mutex and condition variable carry
 * the flags between the two threads. The worker cuts jobs into aligned chunks and keeps the read
 * slots filled when the DirectFile and its buffer are there, and otherwise reads each job whole.
 * The job list is read without the lock while a batch runs, which is why submit must not overlap a
 * batch.
 */
#include "core/pack_expert_reader.h"

#include <array>
#include <cstring>
#include <system_error>

#include "platform/file.h"
#include "platform/host_memory.h"
#include "platform/log.h"

namespace trevik::core {

void cut_expert_read(const ExpertReadJob& job, std::vector<ReadChunk>& out) {
  const uint64_t end = job.offset + job.bytes;
  // A job at offset 5000 with 2000000 bytes starts at 4096. Its first chunk reads 1048576 bytes,
  // skips 904 and copies 1047672; the second starts at 1052672, reads 954368 and copies the
  // remaining 952328.
  for (uint64_t start = job.offset / 4096 * 4096; start < end; start += kExpertReadChunk) {
    const uint64_t data_end = std::min(start + kExpertReadChunk, end);
    const uint64_t from = std::max(start, job.offset);
    ReadChunk c;
    c.file_offset = start;
    c.read_bytes = static_cast<uint32_t>((data_end + 4095) / 4096 * 4096 - start);
    c.skip = static_cast<uint32_t>(from - start);
    c.copy_bytes = static_cast<uint32_t>(data_end - from);
    c.destination = static_cast<uint8_t*>(job.destination) + (from - job.offset);
    out.push_back(c);
  }
}

PackExpertReader::PackExpertReader(platform::DirectFileHooks hooks) : direct_(std::move(hooks)) {}

PackExpertReader::~PackExpertReader() {
  if (thread_.joinable()) {
    std::string dropped;
    // Lets a submitted batch finish first, since the worker tests stop_ before it looks for work.
    // The join must precede the close and the free below, because the worker uses both the
    // DirectFile and the buffer.
    wait(dropped);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  direct_.close();
  platform::aligned_free_checked(buffer_);
  buffer_ = nullptr;
}

bool PackExpertReader::open(const std::string& path, int descriptor, std::string& error) {
  descriptor_ = descriptor;
  std::string message;
  if (direct_.open(path, message, kExpertReadThreads, true)) {
    buffer_ = static_cast<uint8_t*>(platform::aligned_alloc_checked(kExpertReadSlots * kExpertReadSlotBytes, 4096));
    if (buffer_ == nullptr) {
      error = "cannot allocate the file read buffers";
      return false;
    }
  } else {
    platform::log_warning("trevik", "file experts read through the file cache: %s", message.c_str());
  }
  try {
    thread_ = std::thread([this] { worker(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the file read thread: ") + e.what();
    return false;
  }
  return true;
}

void PackExpertReader::submit(const std::vector<ExpertReadJob>& jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is copied, so the caller's vector may go away, but the destinations must stay valid
    // until wait returns.
    jobs_.assign(jobs.begin(), jobs.end());
    work_pending_ = true;
    done_ = false;
  }
  cv_.notify_all();
  in_flight_ = true;
}

bool PackExpertReader::wait(std::string& error) {
  if (!in_flight_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return done_; });
  in_flight_ = false;
  if (!ok_) {
    // Reset once reported, so one failed batch does not fail the next.
    ok_ = true;
    error = "cannot read an expert from the pack";
    return false;
  }
  return true;
}

void PackExpertReader::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || work_pending_; });
    if (stop_) return;
    work_pending_ = false;
    // Unlocked during the reads so that the owner can enter wait meanwhile.
    lock.unlock();
    const bool ok = run_batch();
    lock.lock();
    ok_ = ok;
    done_ = true;
    cv_.notify_all();
  }
}

bool PackExpertReader::read_plain(const ReadChunk& chunk) {
  return platform::file_read_exact_at(descriptor_, chunk.destination, chunk.copy_bytes,
                                      chunk.file_offset + chunk.skip);
}

bool PackExpertReader::run_batch() {
  if (direct_.is_open() && buffer_ != nullptr) return run_direct_batch();
  bool ok = true;
  for (const ExpertReadJob& job : jobs_) {
    // A failed job does not stop the loop; the other blobs are still delivered.
    if (!platform::file_read_exact_at(descriptor_, job.destination, job.bytes, job.offset)) ok = false;
  }
  return ok;
}

bool PackExpertReader::run_direct_batch() {
  chunks_.clear();
  for (const ExpertReadJob& job : jobs_) cut_expert_read(job, chunks_);
  bool ok = true;
  size_t next = 0;
  constexpr size_t kFree = SIZE_MAX;
  // Maps each slot to the chunk being read into it. The slot number travels as the request's tag
  // and comes back with the completion.
  std::array<size_t, kExpertReadSlots> slot_chunk;
  slot_chunk.fill(kFree);
  uint32_t busy = 0;
  std::string message;
  // Starts the next chunk that the DirectFile takes in `slot`; chunks it
  // refuses are read the ordinary way on the spot.
  const auto fill = [&](uint32_t slot) {
    while (next < chunks_.size()) {
      const size_t index = next++;
      const ReadChunk& c = chunks_[index];
      if (direct_.submit(c.file_offset, buffer_ + slot * kExpertReadSlotBytes, c.read_bytes, slot, message)) {
        slot_chunk[slot] = index;
        ++busy;
        return;
      }
      if (!read_plain(c)) ok = false;
    }
  };
  for (uint32_t slot = 0; slot < kExpertReadSlots; ++slot) fill(slot);
  std::array<platform::DirectCompletion, kExpertReadSlots> done;
  while (busy > 0) {
    const int n = direct_.wait(done.data(), static_cast<int>(done.size()), -1);
    if (n <= 0) {
      // The completions cannot be had any more: give up on the DirectFile for
      // good and read what is left the ordinary way.
      direct_.close();
      for (size_t index : slot_chunk) {
        // Chunks still in flight are read again straight into their destinations, without the
        // shared buffer.
        if (index != kFree && !read_plain(chunks_[index])) ok = false;
      }
      for (; next < chunks_.size(); ++next) {
        if (!read_plain(chunks_[next])) ok = false;
      }
      return ok;
    }
    for (int i = 0; i < n; ++i) {
      const platform::DirectCompletion& c = done[i];
      // Ignoring unknown tags and idle slots keeps busy from being counted down twice for one
      // read.
      if (c.tag >= kExpertReadSlots || slot_chunk[c.tag] == kFree) continue;
      const uint32_t slot = static_cast<uint32_t>(c.tag);
      const ReadChunk& chunk = chunks_[slot_chunk[slot]];
      slot_chunk[slot] = kFree;
      --busy;
      // Compares with the bytes the job needs, not with read_bytes: the aligned length may reach
      // past the end of the file, where a short read is still enough.
      if (c.ok && uint64_t{c.bytes} >= uint64_t{chunk.skip} + chunk.copy_bytes) {
        if (chunk.copy_bytes > 0) std::memcpy(chunk.destination, buffer_ + slot * kExpertReadSlotBytes + chunk.skip, chunk.copy_bytes);
      } else if (!read_plain(chunk)) {
        ok = false;
      }
      // Must come after the copy, because the new read overwrites this slot's part of the buffer.
      fill(slot);
    }
  }
  return ok;
}

}  // namespace trevik::core
