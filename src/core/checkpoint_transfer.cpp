/*
 * Copies session state between device segments and host bytes. The synchronous way issues one copy
 * per non-empty segment and drains the stream before returning. The deferred way packs segments
 * into a device staging buffer on the session's stream, then moves them to the host on its own
 * stream, an event holding the second step behind the first. Call reserve, then snapshot, then
 * wait: a non-null marker_ means a copy is outstanding, and its host bytes are complete only once
 * wait succeeds. Without enough staging the deferred calls fall back to the synchronous way.
 */
#include "core/checkpoint_transfer.h"

#include <cuda_runtime.h>

#include <algorithm>

#include <cstring>

#include "core/checkpoint_regions.h"
#include "kernels/region_copy.h"

namespace trevik::core {

namespace {

// Switches to a device and back on the way out.
class DeviceScope {
 public:
  // A negative device means no switch, and previous_ stays -1 so the destructor leaves the
  // thread's device alone. If the current device cannot be read, the switch still happens but
  // nothing is restored.
  explicit DeviceScope(int device) {
    if (device < 0) return;
    if (cudaGetDevice(&previous_) != cudaSuccess) {
      cudaGetLastError();
      previous_ = -1;
    }
    if (previous_ != device) cudaSetDevice(device);
  }
  ~DeviceScope() {
    if (previous_ >= 0) cudaSetDevice(previous_);
  }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  int previous_ = -1;
};

bool fail(std::string& error, const char* step, cudaError_t e) {
  error = std::string("checkpoint transfer ") + step + ": " + cudaGetErrorString(e);
  return false;
}

std::uint64_t region_bytes(const StateRegion& r) {
  std::uint64_t total = 0;
  for (const StateSegment& s : r.segments) total += s.bytes;
  return total;
}

// Sums every region's bytes; false on overflow.
bool total_bytes(const std::vector<StateRegion>& regions, std::uint64_t& total) {
  // StateRegionList::check bounds each region on its own, so the sum over regions needs its own
  // test: two regions of 2^63 bytes each pass check but wrap to 0 here. After false, total is not
  // a usable size.
  total = 0;
  for (const StateRegion& r : regions) {
    for (const StateSegment& s : r.segments) {
      if (__builtin_add_overflow(total, s.bytes, &total)) return false;
    }
  }
  return true;
}

bool copy_list(const std::vector<StateRegion>& regions, cudaStream_t stream, bool to_device,
               std::string& error) {
  if (!StateRegionList::check(regions, error)) return false;
  bool issued = false;
  for (const StateRegion& r : regions) {
    // Offsets restart at each region's host and skip empty segments: sizes 100, 0 and 50 land at
    // offsets 0 and 100.
    std::uint64_t offset = 0;
    for (const StateSegment& s : r.segments) {
      if (s.bytes == 0) continue;
      const cudaError_t e =
          to_device ? cudaMemcpyAsync(s.device, r.host + offset, s.bytes, cudaMemcpyHostToDevice, stream)
                    : cudaMemcpyAsync(r.host + offset, s.device, s.bytes, cudaMemcpyDeviceToHost, stream);
      if (e != cudaSuccess) {
        // Copies already queued still use the caller's host memory, so they must finish before the
        // caller learns of the failure and may free it.
        if (issued) cudaStreamSynchronize(stream);
        return fail(error, to_device ? "copy in" : "copy out", e);
      }
      issued = true;
      offset += s.bytes;
    }
  }
  const cudaError_t e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) return fail(error, "synchronize", e);
  return true;
}

}  // namespace

bool StateRegionList::check(const std::vector<StateRegion>& regions, std::string& error) {
  for (const StateRegion& r : regions) {
    std::uint64_t sum = 0;
    for (const StateSegment& s : r.segments) {
      // An empty segment may have a null device, and a region made only of empty segments may have
      // a null host.
      if (s.bytes == 0) continue;
      if (!s.device || !r.host) {
        error = "checkpoint transfer: a running-state region has no buffer";
        return false;
      }
      if (__builtin_add_overflow(sum, s.bytes, &sum)) {
        error = "checkpoint transfer: segment byte size overflows";
        return false;
      }
    }
  }
  return true;
}

bool StateRegionList::copy_in(const std::vector<StateRegion>& regions, cudaStream_t stream,
                              std::string& error) {
  return copy_list(regions, stream, true, error);
}

bool StateRegionList::copy_out(const std::vector<StateRegion>& regions, cudaStream_t stream,
                               std::string& error) {
  return copy_list(regions, stream, false, error);
}

std::uint64_t RunningStateRegions::device_bytes() const {
  std::uint64_t total = 0;
  for (const StateSegment& s : main) total += s.bytes;
  for (const StateSegment& s : second.segments) total += s.bytes;
  for (const StateGroup& g : further) {
    for (const StateSegment& s : g.segments) total += s.bytes;
  }
  return total;
}

namespace {

bool copy_groups(const RunningStateRegions& r, std::uint8_t* image, bool to_device, std::string& error) {
  // One cursor walks the image: with 16 leading bytes, 100 in main and 50 in second, the copies
  // start at 16 and 116, and the first further group at 166. Both directions share the walk, so
  // their offsets cannot drift apart. A failure leaves the earlier groups copied.
  std::uint8_t* at = image + r.leading.size();
  const auto run = [&](const std::vector<StateSegment>& segments, cudaStream_t stream) {
    const std::vector<StateRegion> list = {{at, segments}};
    const bool ok = to_device ? StateRegionList::copy_in(list, stream, error)
                              : StateRegionList::copy_out(list, stream, error);
    at += region_bytes(list[0]);
    return ok;
  };
  // main carries no device number and runs under the caller's current device, while the other
  // groups switch to their own. An empty main still waits for main_stream.
  if (!run(r.main, r.main_stream)) return false;
  if (!r.second.segments.empty()) {
    DeviceScope scope(static_cast<int>(r.second.device));
    if (!run(r.second.segments, r.second.stream)) return false;
  }
  for (const StateGroup& g : r.further) {
    if (g.segments.empty()) continue;
    DeviceScope scope(static_cast<int>(g.device));
    if (!run(g.segments, g.stream)) return false;
  }
  return true;
}

}  // namespace

bool RunningStateRegions::copy_out(std::uint8_t* image, std::string& error) const {
  return copy_groups(*this, image, false, error);
}

bool RunningStateRegions::copy_in(const std::uint8_t* image, std::string& error) const {
  // Only read from in this direction.
  return copy_groups(*this, const_cast<std::uint8_t*>(image), true, error);
}

namespace {

std::vector<kernels::DeviceRegion> device_regions(const std::vector<StateSegment>& segments) {
  std::vector<kernels::DeviceRegion> regions;
  regions.reserve(segments.size());
  for (const StateSegment& s : segments)
    regions.push_back({static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s.device)), s.bytes});
  return regions;
}

}  // namespace

// The region copy kernel packs up to 256 segments a launch.
cudaError_t copy_regions_out(const std::vector<StateSegment>& segments, void* destination,
                             cudaStream_t stream) {
  return kernels::copy_regions_out(device_regions(segments), destination, stream);
}

cudaError_t copy_regions_in(const std::vector<StateSegment>& segments, const void* source,
                            cudaStream_t stream) {
  return kernels::copy_regions_in(device_regions(segments), source, stream);
}

bool is_page_locked(const void* p) {
  cudaPointerAttributes attributes{};
  // A failed query counts as pageable, and its error is cleared so that it does not surface in a
  // later cudaGetLastError.
  if (cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attributes.type == cudaMemoryTypeHost;
}

DeferredCheckpointCopy::~DeferredCheckpointCopy() {
  release();
}

void DeferredCheckpointCopy::release() {
  {
    DeviceScope scope(device_);
    // Queued copies may still use the staging and bounce buffers, so the stream is drained before
    // anything is destroyed. The null tests let reserve call this on a half-built object. Bytes
    // still in the bounce buffer are dropped, so call wait first to keep a snapshot.
    if (stream_) cudaStreamSynchronize(stream_);
    if (done_) cudaEventDestroy(done_);
    if (packed_) cudaEventDestroy(packed_);
    if (stream_) cudaStreamDestroy(stream_);
    if (staging_) cudaFree(staging_);
    if (bounce_) cudaFreeHost(bounce_);
  }
  staging_ = nullptr;
  bounce_ = nullptr;
  capacity_ = 0;
  device_ = -1;
  stream_ = nullptr;
  packed_ = nullptr;
  done_ = nullptr;
  pending_.clear();
  marker_ = nullptr;
}

bool DeferredCheckpointCopy::reserve(std::uint64_t bytes, std::string& error) {
  // A request within capacity returns at once and leaves a pending copy alone. Growing finishes
  // that copy, frees the old buffers and then allocates on the current device, so old and new are
  // not held together. After a failed allocation capacity is 0 and snapshots run synchronously.
  if (bytes == 0 || capacity_ >= bytes) return true;
  if (marker_ && !wait(error)) return false;
  release();
  if (cudaGetDevice(&device_) != cudaSuccess) {
    cudaGetLastError();
    device_ = -1;
  }
  cudaError_t e = cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking);
  if (e == cudaSuccess) e = cudaEventCreateWithFlags(&packed_, cudaEventDisableTiming);
  if (e == cudaSuccess) e = cudaEventCreateWithFlags(&done_, cudaEventDisableTiming);
  if (e != cudaSuccess) {
    release();
    cudaGetLastError();
    error = std::string("cannot create the deferred checkpoint stream: ") + cudaGetErrorString(e);
    return false;
  }
  e = cudaMalloc(&staging_, bytes);
  if (e == cudaSuccess) e = cudaHostAlloc(&bounce_, kBounceBytes, cudaHostAllocPortable);
  if (e != cudaSuccess) {
    release();
    cudaGetLastError();
    error = std::string("cannot allocate the deferred checkpoint buffer: ") + cudaGetErrorString(e);
    return false;
  }
  capacity_ = bytes;
  return true;
}

bool DeferredCheckpointCopy::snapshot(const std::vector<StateRegion>& regions, cudaStream_t session,
                                      const void* marker, std::string& error) {
  // The staging and bounce buffers hold one snapshot, so the previous one must reach its hosts
  // before they are overwritten.
  if (marker_ && !wait(error)) return false;
  if (!StateRegionList::check(regions, error)) return false;
  std::uint64_t total = 0;
  const bool sized = total_bytes(regions, total);
  // An asynchronous copy to pageable memory would hold up the caller, so such regions go through
  // the page-locked bounce buffer and must fit in it together: 4 KiB pageable beside 64 MiB
  // page-locked is deferred, while 2 MiB pageable makes the whole snapshot synchronous.
  std::uint64_t pageable = 0;
  for (const StateRegion& r : regions) {
    const std::uint64_t b = region_bytes(r);
    if (b > 0 && !is_page_locked(r.host)) pageable += b;
  }
  if (!sized || !staging_ || capacity_ < total || total == 0 || pageable > kBounceBytes) {
    return StateRegionList::copy_out(regions, session, error);
  }
  DeviceScope scope(device_);
  auto* staging = static_cast<std::uint8_t*>(staging_);
  std::uint64_t offset = 0;
  for (const StateRegion& r : regions) {
    const std::uint64_t b = region_bytes(r);
    if (b == 0) continue;
    // Packs in order with the session's other work, so later work on that stream may change the
    // state without spoiling the snapshot.
    const cudaError_t e = copy_regions_out(r.segments, staging + offset, session);
    if (e != cudaSuccess) {
      cudaStreamSynchronize(session);
      return fail(error, "snapshot", e);
    }
    offset += b;
  }
  // Holds the copy's own stream until the pack is done; otherwise it could read staging bytes not
  // yet written.
  cudaError_t e = cudaEventRecord(packed_, session);
  if (e == cudaSuccess) e = cudaStreamWaitEvent(stream_, packed_, 0);
  if (e != cudaSuccess) {
    if (offset > 0) cudaStreamSynchronize(session);
    return fail(error, "snapshot order", e);
  }
  pending_.clear();
  auto* bounce = static_cast<std::uint8_t*>(bounce_);
  std::uint64_t bounce_offset = 0;
  offset = 0;
  for (const StateRegion& r : regions) {
    const std::uint64_t b = region_bytes(r);
    if (b == 0) continue;
    if (is_page_locked(r.host)) {
      e = cudaMemcpyAsync(r.host, staging + offset, b, cudaMemcpyDeviceToHost, stream_);
    } else {
      e = cudaMemcpyAsync(bounce + bounce_offset, staging + offset, b, cudaMemcpyDeviceToHost, stream_);
      pending_.push_back({r.host, bounce + bounce_offset, b});
      bounce_offset += b;
    }
    if (e != cudaSuccess) break;
    offset += b;
  }
  if (e == cudaSuccess) e = cudaEventRecord(done_, stream_);
  if (e != cudaSuccess) {
    // Copies queued before the failure still write to the hosts, so drain them before returning,
    // then forget the bounce entries.
    cudaStreamSynchronize(stream_);
    pending_.clear();
    return fail(error, "copy out", e);
  }
  // marker_ doubles as the pending flag, so the marker passed in has to be non-null for wait to do
  // its work. The regions' host memory must stay alive until then.
  marker_ = marker;
  return true;
}

bool DeferredCheckpointCopy::wait(std::string& error) {
  if (!marker_) return true;
  cudaError_t e;
  {
    DeviceScope scope(device_);
    e = cudaEventSynchronize(done_);
  }
  if (e == cudaSuccess) {
    // Pageable hosts get their bytes only here, on the calling thread, and only if the device
    // copies succeeded.
    for (const PendingCopy& p : pending_) std::memcpy(p.host, p.bounce, p.bytes);
  }
  pending_.clear();
  marker_ = nullptr;
  if (e != cudaSuccess) {
    // The failure is reported here; left pending, it would fail the next copy too.
    cudaGetLastError();
    error = std::string("conversation checkpoint deferred copy: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

bool DeferredCheckpointCopy::copy_in(const std::vector<StateRegion>& regions, cudaStream_t stream,
                                     std::string& error) {
  // The bytes to restore may belong to the pending snapshot, and the staging buffer is about to be
  // reused.
  if (!wait(error)) return false;
  if (!StateRegionList::check(regions, error)) return false;
  std::uint64_t total = 0;
  if (!total_bytes(regions, total) || !staging_ || capacity_ < total) {
    return StateRegionList::copy_in(regions, stream, error);
  }
  DeviceScope scope(device_);
  auto* staging = static_cast<std::uint8_t*>(staging_);
  std::uint64_t offset = 0;
  bool first = true;
  for (const StateRegion& r : regions) {
    const std::uint64_t b = region_bytes(r);
    if (b == 0) continue;
    cudaError_t e = cudaMemcpyAsync(staging + offset, r.host, b, cudaMemcpyHostToDevice, stream);
    if (e != cudaSuccess && first) return fail(error, "copy in", e);
    if (e == cudaSuccess) e = copy_regions_in(r.segments, staging + offset, stream);
    if (e != cudaSuccess) {
      cudaStreamSynchronize(stream);
      return fail(error, "copy in", e);
    }
    first = false;
    offset += b;
  }
  const cudaError_t e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) return fail(error, "synchronize", e);
  return true;
}

bool copy_device_to_buffer(ConversationBuffer& buffer, const void* device, std::uint64_t bytes) {
  buffer.resize(bytes);
  std::uint64_t done = 0;
  for (const auto& chunk : buffer.chunks()) {
    if (done >= bytes) break;
    // Trims the last copy to what is left: 10 bytes over chunks using 8 and 6 copy as 8, then 2.
    // Chunks that hold less than asked make the result false.
    const std::uint64_t n = std::min(chunk.used, bytes - done);
    if (cudaMemcpy(chunk.data.get(), static_cast<const std::uint8_t*>(device) + done, n, cudaMemcpyDeviceToHost) !=
        cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    done += n;
  }
  return done == bytes;
}

}  // namespace trevik::core
