// The host side of the expert tiers: for one routed expert of one MoE layer, where its blob
// can be read in host memory, whether the GPU can read that host copy in place, where the
// blob lies in the pack's experts file, and a copy of the blob into a caller's buffer.
//
// Two sources exist: FileExpertSource (the experts section mapped read-only plus a RAM copy
// of chosen experts) and ArenaExpertSource (every expert read once into one RAM arena).
// Every operation first rejects a pair outside the geometry (null, 0, false or no effect)
// and never touches memory for it; an unopened source answers null, 0 or false.
//
// blob, peek, is_mapped, device_view, copy and file_location may run on several threads at
// once: they only read the source's tables, and their counters are atomic.
#pragma once

#include <cstdint>
#include <utility>

namespace trevik::core {

class ExpertSource {
 public:
  virtual ~ExpertSource() = default;

  // The blob's host address; counts the lookup.
  virtual const void* blob(int64_t layer, int64_t expert) = 0;
  virtual uint64_t lookups() const = 0;
  // The blob's address when it is held in RAM (never a file view); not counted.
  virtual const void* peek(int64_t layer, int64_t expert) const = 0;
  // Whether the GPU can read the host copy in place (page-locked and mapped).
  virtual bool is_mapped(int64_t layer, int64_t expert) const = 0;
  // The device address of the host copy, 0 when there is none.
  virtual uint64_t device_view(int64_t layer, int64_t expert, uint64_t unused) const = 0;
  // Bumped whenever the set of RAM-held experts or their places change.
  virtual uint64_t resident_version() const = 0;
  // Hooks called right after a user made an expert resident / evicted one.
  virtual void note_kept(int64_t layer, int64_t expert) = 0;
  // Queues experts of a layer for the background read-ahead; never blocks on I/O.
  virtual void prefetch(int64_t layer, const int* experts, int count) = 0;
  virtual int64_t note_dropped(int64_t layer, int64_t expert) = 0;
  // Whether the GPU can read the layer's experts from host memory.
  virtual bool device_readable(int64_t layer, uint64_t unused) const = 0;
  // For an expert read from the file: the source's descriptor and the blob's absolute offset.
  virtual bool file_location(int64_t layer, int64_t expert, int* file, uint64_t* offset) const = 0;
  // Copies the layer's blob bytes of the expert into dst.
  virtual bool copy(int64_t layer, int64_t expert, void* dst) = 0;
  // Asks the system to read the blobs of the pairs ahead of use.
  virtual bool advise(const std::pair<int, int>* pairs, int count) = 0;
};

}  // namespace trevik::core
