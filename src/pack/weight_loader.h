// The weight loader: carries out a LoadPlan with parallel reader threads. It
// reads the planned file ranges through unbuffered descriptors, converts them
// on the CPU where an item asks for it, and puts the bytes into host memory or
// onto CUDA cards through pinned staging slots and asynchronous copies; then
// it runs the plan's steps and its pointer copies. One loader serves every
// plan of a model start: open files, staging and copy streams stay.
#pragma once

#include "platform/gpu/driver_entry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pack/load_plan.h"

struct CUstream_st;
struct CUevent_st;

namespace trevik::pack {

class LoadLedger;
class WeightLoader;

struct WeightLoaderDeleter {
  void operator()(WeightLoader* loader) const;
};
using WeightLoaderPtr = std::unique_ptr<WeightLoader, WeightLoaderDeleter>;

// The two descriptors of one source file.
struct OpenFile {
  int32_t direct = -1;    // unbuffered, -1 when none
  int32_t buffered = -1;  // serves what the unbuffered one does not deliver
  bool owned = false;     // the loader opened the buffered descriptor and closes it
};

// A reader's copy stream on one card, with one event per staging slot.
struct CopyStream {
  CUstream_st* stream = nullptr;
  CUevent_st* events[2] = {nullptr, nullptr};
};

class WeightLoader {
 public:
  // Chunk sizes a reader claims: plain copies and converted items.
  static constexpr uint64_t kCopyChunk = uint64_t{16} << 20;
  static constexpr uint64_t kConvertChunk = uint64_t{4} << 20;

  // A loader with `readers` readers (below 2: one). Nothing is opened or
  // allocated until first use.
  static WeightLoaderPtr create(int32_t readers);
  // Destroys the copy streams, releases the staging and closes the files.
  static void destroy(WeightLoader* loader);

  // Creates every reader's copy stream on the listed devices (-1: current).
  bool make_copy_streams(const std::vector<int32_t>& devices, std::string& error);
  // Runs the plan; true when every copy and step succeeded and completed.
  bool execute(const core::LoadPlan& plan, std::string& error);

  // ---- the read side ----
  bool open_file(const core::PlanFile& entry, OpenFile& out, std::string& error);
  bool read_direct(const OpenFile& file, void* destination, uint64_t n, uint64_t offset);
  const uint8_t* read_staged(const OpenFile& file, uint8_t* buffer, uint64_t offset, uint64_t n);
  bool prepare_staging(int32_t readers, uint64_t read_size, uint64_t conversion_size, bool pinned,
                       std::string& error);
  void release_staging();
  // No file lacked an unbuffered descriptor and no byte came through a
  // buffered one during the loader's life.
  bool reads_were_direct() const;

  // What a reader claimed: a file read onto a card, a file read into RAM, or
  // a copy from host or card memory.
  enum class ChunkKind { card, ram, pointer };
  using ClaimObserver = std::function<void(int32_t reader, size_t number, ChunkKind kind)>;
  // Called on the reader's thread for every chunk it claims, before the chunk
  // is processed (for tests that follow the claim order).
  void set_claim_observer(ClaimObserver observer) { claim_observer_ = std::move(observer); }

  // The report that executions feed (the process-wide one by default).
  void set_ledger(LoadLedger* ledger) { ledger_ = ledger; }
  LoadLedger& ledger() const { return *ledger_; }

  // ---- figures for callers and tests ----
  int32_t readers() const { return readers_; }
  size_t staging_sets() const { return staging_.size(); }
  bool staging_pinned() const { return pinned_; }
  uint64_t staging_read_size() const { return read_size_; }
  uint64_t staging_conversion_size() const { return conversion_size_; }
  // The aligned read buffer of one staging slot (null when absent).
  const uint8_t* staging_read_buffer(size_t set, int slot) const;
  uint64_t fallback_bytes() const { return fallback_bytes_.load(); }

 private:
  struct StagingSlot {
    void* read_allocation = nullptr;
    uint8_t* read = nullptr;
    void* conversion_allocation = nullptr;
    uint8_t* conversion = nullptr;
  };
  struct StagingSet {
    StagingSlot slots[2];
  };
  struct Execution;

  explicit WeightLoader(int32_t readers);
  ~WeightLoader() = default;
  friend struct WeightLoaderDeleter;

  void free_slot_buffers(StagingSlot& slot);
  // Finds or creates reader i's copy stream on a device; on failure the
  // sticky CUDA error is cleared and the message says which device.
  CopyStream* stream_for(int32_t reader, int32_t device, std::string& error);
  void run_reader(Execution& ex, int32_t reader, int32_t list_readers, bool list_a);

  int32_t readers_ = 1;
  LoadLedger* ledger_ = nullptr;
  ClaimObserver claim_observer_;
  std::map<std::string, OpenFile> files_;
  std::vector<StagingSet> staging_;
  bool pinned_ = false;
  uint64_t read_size_ = 0;
  uint64_t conversion_size_ = 0;
  bool all_direct_ = true;
  std::atomic<uint64_t> fallback_bytes_{0};
  std::vector<std::map<int32_t, CopyStream>> streams_;
};

// WeightLoader::execute with the load report: begins it with the plan's total,
// announces the shares, runs the plan and releases the staging.
bool load_weights(WeightLoader& loader, const core::LoadPlan& plan, std::string& error);

using core::resolve_driver_entry;

}  // namespace trevik::pack
