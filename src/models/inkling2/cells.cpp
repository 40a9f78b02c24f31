// The inkling2 session's saved state: the device regions of a checkpoint (the sliding-window
// rings and every cache's small state buffers; the full-attention planes stay in the session),
// the reset after a restore, and the full-attention caches read back to host cells and loaded
// again, into this session or another of the same model.
#include <algorithm>

#include "models/inkling2/session.h"
#include "platform/gpu/window_sync.h"

namespace trevik::models::inkling2 {
namespace {

// 77824 bytes for each of a cache's two state buffers, the same 155648 a visit that the card plan
// charges.
constexpr uint64_t kStateBytes = 0x13000;
constexpr int32_t kRingSlack = 16;  // positions a ring may move past a checkpoint and still hold it
constexpr const char* kUnknown =
    "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint";

// The format code of the model's caches in a block of cells.
int32_t kind_code(const InklingModel& m) { return m.kv_nvfp4 ? 5 : m.kv_int8 ? 4 : m.kv_fp8 ? 1 : 3; }

}  // namespace

// Host bytes to allow for a checkpoint. Rings are counted at their full row count, while
// checkpoint copies fewer rows early in a conversation, so for the caches this is an upper bound.
// The ring figures cover both planes of a row: 4096 is 2 x 8 x 256 in fp16.
int64_t Session::state_bytes() {
  const uint64_t W = static_cast<uint64_t>(geometry_->width);
  const uint64_t ring = (model_.kv_fp8 || model_.kv_nvfp4) ? 2048 : model_.kv_int8 ? 2304 : 4096;
  uint64_t total = 0;
  for (const KvCache& c : caches_) {
    total += 2 * kStateBytes + 152 * W;
    if (c.sliding) total += static_cast<uint64_t>(c.rows) * ring;
  }
  return static_cast<int64_t>(total + drafter_.checkpoint_bytes());
}

// Lists the device regions to copy and copies nothing itself. In strict mode it first checks that
// the rings still hold position p.
model::Result Session::checkpoint(int64_t p, bool strict, core::RunningStateRegions& out) {
  if (strict) {
    if (state_unknown_ != 0) return {model::Result::kFailed, kUnknown};
    const int64_t history = static_cast<int64_t>(tokens_.size());
    // With 100 tokens of history, p = 84 is accepted and p = 83 is refused, because its oldest
    // rows may already be overwritten.
    if (history - p > kRingSlack)
      return {model::Result::kFailed, "inkling2: the rings have moved on more than " + std::to_string(kRingSlack) +
                                          " positions past the checkpoint"};
    if (history < p) return {model::Result::kFailed, "inkling2: a checkpoint past the session's position"};
  }
  out.leading.clear();
  out.main.clear();
  out.second = core::StateGroup{};
  const uint64_t W = static_cast<uint64_t>(geometry_->width);
  const uint64_t ring_bytes = plane_position_bytes(model_, true);
  for (size_t i = 0; i < caches_.size(); ++i) {
    const KvCache& c = caches_[i];
    // Regions are grouped by the card that holds the cache, as each group is tied to its own
    // stream.
    std::vector<core::StateSegment>& list = cache_card_[i] == 1 ? out.second.segments : out.main;
    if (c.sliding) {
      // Until the ring is full, only its first p + 16 rows are taken: at p = 100 that is 116 rows
      // of a 528-row ring.
      const uint64_t bytes = static_cast<uint64_t>(std::min<int64_t>(p + kRingSlack, c.rows)) * ring_bytes;
      list.push_back({c.k, bytes});
      list.push_back({c.v, bytes});
    }
    list.push_back({c.state[0], kStateBytes});
    list.push_back({c.state[1], kStateBytes});
    list.push_back({c.width[0], 76 * W});
    list.push_back({c.width[1], 76 * W});
  }
  // The drafter's header (DFlash 2) is the only leading part of the image.
  drafter_.checkpoint(out, p, strict);
  out.main_stream = stream_;
  if (lanes_[1].stream != nullptr) {
    out.second.stream = lanes_[1].stream;
    out.second.device = static_cast<uint32_t>(lanes_[1].device);
  }
  return {};
}

// Brings the session's own records in line with position p; the cache regions are not written
// here. An image shorter than the header passes a null header to the drafter. If the drafter
// fails, the history and the unknown mark stay as they were.
model::Result Session::restore(int64_t p, const core::StateBytes& image) {
  // The checkpoint held the drafter's ring and windowed caches, and DFlash 2's header in front.
  const uint8_t* header = image.size() >= Df2State::kHeaderBytes ? image.data() : nullptr;
  if (!drafter_.restore(p, header)) return {model::Result::kFailed, "inkling2: restoring the drafter's state failed"};
  // The history is cut but never extended, so a p beyond it leaves the tokens alone.
  if (p >= 0 && static_cast<int64_t>(tokens_.size()) > p) tokens_.resize(static_cast<size_t>(p));
  // Lets read_cells and strict checkpoints work again after a failed read.
  state_unknown_ = 0;
  return {};
}

// Appends one record per full-attention cache in cache order, then the drafter's. write_cells
// relies on that order, as the records carry no cache index. After a failure the output may hold
// partly filled records, so go by the result.
model::Result Session::read_cells(std::vector<model::KvCells>& out, int64_t n) {
  if (state_unknown_ != 0) return {model::Result::kFailed, kUnknown};
  if (model_.wedged) return wedged_result();
  if (n < 0 || n > backed_) return {model::Result::kFailed, "inkling2: positions past the backed caches"};
  // -1 marks a failed query, in which case no device is put back at the end.
  int current = -1;
  cudaGetDevice(&current);
  cudaSetDevice(model_.main_device);
  // Both cards' streams are synchronised before the copies, so queued work does not change the
  // planes during the read.
  core::window_sync::host_sync(stream_);
  if (lanes_[1].stream != nullptr) core::window_sync::host_sync(lanes_[1].stream);
  out.clear();
  const uint64_t h = static_cast<uint64_t>(n) * kv_position_bytes();
  model::Result result;
  for (size_t i = 0; i < caches_.size() && result.ok(); ++i) {
    const KvCache& c = caches_[i];
    if (c.sliding) continue;
    cudaSetDevice(model_.device_of(cache_card_[i] == 1));
    model::KvCells cells;
    // write_cells compares this code, the cell count and word3 before it accepts a record.
    cells.layer = kind_code(model_);
    cells.cells = static_cast<uint64_t>(n);
    cells.word3 = 8;
    cells.word4 = 128;
    cells.granularity = 1;
    const void* planes[2] = {c.k, c.v};
    for (int part = 0; part < 2 && result.ok(); ++part) {
      cells.parts[static_cast<size_t>(part)].resize(h);
      uint64_t offset = 0;
      // The host buffer is split into chunks while the device plane is contiguous, so offset
      // carries the place in the plane from chunk to chunk.
      for (const core::ConversationBuffer::Chunk& chunk : cells.parts[static_cast<size_t>(part)].chunks()) {
        if (cudaMemcpy(chunk.data.get(), static_cast<const uint8_t*>(planes[part]) + offset, chunk.used,
                       cudaMemcpyDeviceToHost) != cudaSuccess) {
          cudaGetLastError();
          result = {model::Result::kFailed, "inkling2: reading a cache back failed"};
          break;
        }
        offset += chunk.used;
      }
    }
    out.push_back(std::move(cells));
  }
  if (current >= 0) cudaSetDevice(current);
  // The drafter's cells are read from the main device, which the loop above may have left.
  if (result.ok()) {
    cudaSetDevice(model_.main_device);
    if (!drafter_.read_back_cells(out, n, stream_))
      result = {model::Result::kFailed, "inkling2: reading the drafter's cache back failed"};
    if (current >= 0) cudaSetDevice(current);
  }
  return result;
}

// Loads n positions from records made by read_cells in this session or another with the same cache
// format. The token history is not touched; set_history does that.
model::Result Session::write_cells(const std::vector<model::KvCells>& in, int64_t n) {
  if (model_.wedged) return wedged_result();
  drafter_.forget();
  if (n < 0 || n > model_.context_limit) return {model::Result::kFailed, "inkling2: positions past the context"};
  const char* other = "inkling2: a parked conversation has other caches";
  // Check every record before a byte is written, so a mismatch leaves the caches as they were.
  const uint64_t h = static_cast<uint64_t>(n) * kv_position_bytes();
  size_t full = 0;
  // Sliding caches have no record, so full is also the index of the drafter's first one.
  for (const KvCache& c : caches_) full += c.sliding ? 0 : 1;
  if (in.size() < full) return {model::Result::kFailed, other};
  for (size_t k = 0; k < full; ++k) {
    const model::KvCells& cells = in[k];
    // The cell count must equal n exactly, while the planes may be longer than n positions need.
    if (cells.layer != kind_code(model_) || cells.cells != static_cast<uint64_t>(n) || cells.word3 != 8 ||
        cells.parts[0].size() < h || cells.parts[1].size() < h)
      return {model::Result::kFailed, other};
  }
  std::string error;
  // The caches must be backed for n positions before anything is copied into them.
  if (!grow_caches(n, error))
    return prefixed_result(error);
  // The drafter's records follow the caches' (after the growth: they must fit its caches too).
  const char* no_drafter = "inkling2: a parked conversation has no drafter cells";
  if (!drafter_.cells_fit(in, full, n)) return {model::Result::kFailed, no_drafter};
  int current = -1;
  cudaGetDevice(&current);
  cudaSetDevice(model_.main_device);
  core::window_sync::host_sync(stream_);
  if (lanes_[1].stream != nullptr) core::window_sync::host_sync(lanes_[1].stream);
  model::Result result;
  size_t i = 0;
  for (size_t k = 0; k < caches_.size() && result.ok(); ++k) {
    const KvCache& c = caches_[k];
    if (c.sliding) continue;
    cudaSetDevice(model_.device_of(cache_card_[k] == 1));
    const model::KvCells& cells = in[i++];
    void* planes[2] = {c.k, c.v};
    for (int part = 0; part < 2 && result.ok(); ++part) {
      uint64_t offset = 0;
      for (const core::ConversationBuffer::Chunk& chunk : cells.parts[static_cast<size_t>(part)].chunks()) {
        if (offset >= h) break;
        // Clips the last chunk. With h = 100 and chunks of 64, the copies are 64 and then 36
        // bytes.
        const uint64_t bytes = std::min(chunk.used, h - offset);
        if (cudaMemcpy(static_cast<uint8_t*>(planes[part]) + offset, chunk.data.get(), bytes,
                       cudaMemcpyHostToDevice) != cudaSuccess) {
          cudaGetLastError();
          result = {model::Result::kFailed, "inkling2: writing a cache back failed"};
          break;
        }
        offset += bytes;
      }
    }
  }
  if (result.ok()) {
    cudaSetDevice(model_.main_device);
    // The drafter starts reading just past the caches' records.
    size_t at = full;
    if (!drafter_.load_cells(in, at, n, stream_)) result = {model::Result::kFailed, no_drafter};
  }
  if (current >= 0) cudaSetDevice(current);
  return result;
}

model::Result Session::set_history(const int32_t* ids, int64_t count) {
  // A negative count is taken as 0 and clears the history, where a reversed pointer range would be
  // undefined.
  tokens_.assign(ids, ids + std::max<int64_t>(count, 0));
  return {};
}

}  // namespace trevik::models::inkling2
