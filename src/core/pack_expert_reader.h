// PackExpertReader: copies lists of expert blobs from the pack file into host
// memory in the background.
//
// The owner hands over a batch of jobs (file offset, length, destination), does
// other work, and later waits for the whole batch. One worker thread carries the
// batch out through a DirectFile with 16 read slots of at most 1 MiB when the
// pack opened that way, otherwise with ordinary positional reads. Any block the
// DirectFile path cannot deliver (refused, failed or short) is read again with
// an ordinary read, so a batch fails only when the ordinary read fails too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_file.h"

namespace trevik::core {

// One blob to copy; offset and destination may have any alignment.
struct ExpertReadJob {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  void* destination = nullptr;
};

// One aligned piece of a job as the DirectFile path reads it.
struct ReadChunk {
  uint64_t file_offset = 0;  // a multiple of 4096
  uint32_t read_bytes = 0;   // a multiple of 4096, at most 1 MiB
  uint32_t skip = 0;         // where the job's bytes start inside the piece read
  uint32_t copy_bytes = 0;   // how many of the job's bytes the piece carries
  void* destination = nullptr;
};

inline constexpr uint32_t kExpertReadSlots = 16;
inline constexpr uint64_t kExpertReadChunk = uint64_t{1} << 20;
inline constexpr uint64_t kExpertReadSlotBytes = kExpertReadChunk + 4096;
inline constexpr uint32_t kExpertReadThreads = 8;

// Appends the chunks of one job to `out`: 1 MiB pieces from the job's offset
// rounded down to 4096, the last one rounded up to 4096.
void cut_expert_read(const ExpertReadJob& job, std::vector<ReadChunk>& out);

class PackExpertReader {
 public:
  explicit PackExpertReader(platform::DirectFileHooks hooks = {});
  ~PackExpertReader();
  PackExpertReader(const PackExpertReader&) = delete;
  PackExpertReader& operator=(const PackExpertReader&) = delete;

  // Keeps `descriptor` (opened and owned by the caller) for ordinary reads,
  // opens the pack through a DirectFile with the file cache, allocates the
  // read buffer and starts the worker. A pack that the DirectFile cannot open
  // is only warned about. Called once.
  bool open(const std::string& path, int descriptor, std::string& error);

  // Hands a batch to the worker. The previous batch must have been waited for.
  void submit(const std::vector<ExpertReadJob>& jobs);

  // True at once without a batch in flight; otherwise waits for the batch and
  // answers false with "cannot read an expert from the pack" when it failed.
  bool wait(std::string& error);

  // The reader's DirectFile, for reports of whether it bypasses the file cache.
  const platform::DirectFile& direct_file() const { return direct_; }

 private:
  void worker();
  bool run_batch();
  bool run_direct_batch();
  bool read_plain(const ReadChunk& chunk);

  platform::DirectFile direct_;
  int descriptor_ = -1;
  uint8_t* buffer_ = nullptr;
  std::vector<ReadChunk> chunks_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ExpertReadJob> jobs_;
  bool work_pending_ = false;
  bool done_ = false;
  bool ok_ = true;
  bool stop_ = false;
  bool in_flight_ = false;
};

}  // namespace trevik::core
