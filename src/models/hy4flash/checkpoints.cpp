// Checkpoints of a hy4flash session: the running state (each window layer's ring of cells and
// each indexed layer's two indexer rings) that a checkpoint copies, the cells of the indexed
// layers (one latent row a position and one pooled key a block of positions) that a parked
// conversation takes out and brings back, and the token history.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::hy4flash {

namespace {

// Cell kinds of a record: FP8, 32-bit and 16-bit latent rows.
constexpr int32_t kCellsFp8 = 1, kCellsF32 = 2, kCellsF16 = 3;
// How far the history may run past a checkpoint whose rings still hold its window: the rings
// keep 256 rows beyond the window.
constexpr int64_t kRingSlack = 256;
// Host staging of one blocking copy between a cache and a record.
constexpr uint64_t kStageBytes = 4ull << 20;

bool window_layer(const Hy4Params& hp, int32_t l) {
  return static_cast<size_t>(l) < hp.window_layers.size() && hp.window_layers[static_cast<size_t>(l)];
}

model::Result failed(const std::string& text) { return {model::Result::kFailed, "hy4flash: " + text}; }

// Device to a record's bytes [0, n), blocking.
bool copy_to_pieces(core::ConversationBuffer& dst, const void* src, uint64_t n) {
  std::vector<uint8_t> stage(static_cast<size_t>(std::min(n, kStageBytes)));
  for (uint64_t done = 0; done < n;) {
    const uint64_t c = std::min(n - done, kStageBytes);
    if (cudaMemcpy(stage.data(), static_cast<const uint8_t*>(src) + done, c, cudaMemcpyDeviceToHost) != cudaSuccess ||
        !dst.write(done, stage.data(), c)) {
      cudaGetLastError();
      return false;
    }
    done += c;
  }
  return true;
}

}  // namespace

bool copy_pieces_to_device(void* dst, const core::ConversationBuffer& src, uint64_t n) {
  if (src.size() < n) return false;
  const bool integrated = core::any_integrated_gpu();
  uint64_t done = 0;
  for (const core::ConversationBuffer::Chunk& chunk : src.chunks()) {
    if (done >= n) break;
    const uint64_t c = std::min(chunk.used, n - done);
    if (c == 0) continue;
    if (cudaMemcpy(static_cast<uint8_t*>(dst) + done, chunk.data.get(), c, cudaMemcpyHostToDevice) != cudaSuccess ||
        (integrated && cudaStreamSynchronize(nullptr) != cudaSuccess)) {
      cudaGetLastError();
      return false;
    }
    done += c;
  }
  return done == n;
}

uint64_t Session::cell_row_bytes() const { return model.kv_fp8 ? 656 : model.kv_f32 ? 2304 : 1152; }

int64_t Session::state_bytes() {
  const int64_t ring_row = model.kv_f32 ? 2304 : 1152;
  int64_t total = 0;
  for (int32_t l = 0; l < hp.layers; ++l)
    total += window_layer(hp, l) ? (hp.sliding_window + kRingSlack) * ring_row : int64_t{hp.indexer_key_length} * 2176;
  return total;
}

model::Result Session::checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) {
  if (positions < 0) return failed("negative checkpoint position");
  core::DeviceScope scope(model.main_card);
  if (capture) {
    // A snapshot of the session as it runs: its rings must still hold the window of the
    // checkpoint's position.
    const int64_t N = static_cast<int64_t>(history.size());
    if (!drafter_ready) return failed("dormant slot has no running state");
    if (N - positions > kRingSlack)
      return failed("the rings have moved on more than " + std::to_string(kRingSlack) +
                    " positions past the checkpoint");
    if (positions > N) return failed("a checkpoint past the session's position");
  } else {
    // The regions of a running session (a restore's or a size query's): its drafter state is
    // set up first, as a window's would be.
    std::string error;
    if (!drafter_init(error)) return failed(error);
  }
  const int64_t ring_row = model.kv_f32 ? 2304 : 1152;
  const uint64_t ring_bytes = static_cast<uint64_t>(hp.sliding_window + kRingSlack) * static_cast<uint64_t>(ring_row);
  const uint64_t index_ring_bytes = static_cast<uint64_t>(hp.indexer_key_length) * 1088;
  const int entry = cur_part;
  for (int p = 0; p < (split ? 2 : 1); ++p) {
    use_part(p);
    std::vector<core::StateSegment>& list = p == 0 ? out.main : out.second.segments;
    for (int32_t l = 0; l < hp.layers; ++l) {
      if (part_of_layer(l) != p) continue;
      const size_t i = static_cast<size_t>(l);
      if (window_layer(hp, l)) {
        list.push_back({kv_rows[i], ring_bytes});
      } else {
        list.push_back({idx_ring_a[i], index_ring_bytes});
        list.push_back({idx_ring_b[i], index_ring_bytes});
      }
    }
    if (p == 0) {
      out.main_stream = live.stream;
    } else {
      out.second.stream = live.stream;
      out.second.device = static_cast<uint32_t>(part_card(1));
    }
  }
  use_part(split ? 0 : entry);
  return {};
}

model::Result Session::restore(int64_t positions, const core::StateBytes& image) {
  (void)image;
  if (positions < 0) return failed("negative restored position");
  if (static_cast<int64_t>(history.size()) > positions) history.resize(static_cast<size_t>(positions));
  trim_rope_rows(positions);
  clear_tap();
  return {};
}

int64_t Session::cells_bytes(uint64_t positions) {
  int64_t c = 0;
  for (int32_t l = 0; l < hp.layers; ++l) c += window_layer(hp, l) ? 0 : 1;
  const int64_t n = static_cast<int64_t>(positions);
  const int64_t R = model.kv_fp8 ? 656 : 1152;
  const int64_t D = R * n + n / 4 * 256;
  return model.kv_f32 ? c * (2 * D + 512) : c * (D + 256);
}

model::Result Session::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  if (positions < 0 || positions > kv_positions) return failed("positions that were never run");
  core::DeviceScope scope(model.main_card);
  cudaStreamSynchronize(live.stream);
  if (split) cudaStreamSynchronize(parts[cur_part ^ 1].stream);
  out.clear();
  const int32_t K = hp.indexer_key_length, P = std::max(hp.indexer_kpool, 1);
  const uint64_t R = cell_row_bytes(), key = 2 * static_cast<uint64_t>(K);
  const uint64_t n = static_cast<uint64_t>(positions), B = n / static_cast<uint64_t>(P) + 1;
  const uint64_t keys_backed = key / static_cast<uint64_t>(P) * static_cast<uint64_t>(kv_positions);
  const int entry = cur_part;
  for (int32_t l = 0; l < hp.layers; ++l) {
    if (window_layer(hp, l)) continue;
    PartRestore back(*this, entry);
    use_part(part_of_layer(l));
    model::KvCells c;
    c.layer = model.kv_fp8 ? kCellsFp8 : model.kv_f32 ? kCellsF32 : kCellsF16;
    c.cells = n;
    c.word3 = 1;
    c.word4 = static_cast<uint64_t>(K);
    c.granularity = 1;
    c.compressed_rows = B;
    c.parts[0].resize(n * R, 0);
    c.parts[4].resize(B * key, 0);
    const size_t i = static_cast<size_t>(l);
    if (!copy_to_pieces(c.parts[0], kv_rows[i], n * R) ||
        !copy_to_pieces(c.parts[4], idx_keys[i], std::min(keys_backed, B * key)))
      return failed("reading a cache back failed");
    out.push_back(std::move(c));
  }
  return {};
}

model::Result Session::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  if (positions < 0 || positions > model.max_context_) return failed("positions past the context");
  core::DeviceScope scope(model.main_card);
  std::string error;
  if (!drafter_init(error)) return failed(error);
  clear_tap();
  if (!back_kv(positions, error)) return {kv_short ? 3 : model::Result::kFailed, "hy4flash: " + error};
  cudaStreamSynchronize(live.stream);
  if (split) cudaStreamSynchronize(parts[cur_part ^ 1].stream);
  const int32_t K = hp.indexer_key_length, P = std::max(hp.indexer_kpool, 1);
  const uint64_t R = cell_row_bytes(), key = 2 * static_cast<uint64_t>(K);
  const uint64_t n = static_cast<uint64_t>(positions), B = n / static_cast<uint64_t>(P) + 1;
  const uint64_t keys_backed = key / static_cast<uint64_t>(P) * static_cast<uint64_t>(kv_positions);
  const int32_t kind = model.kv_fp8 ? kCellsFp8 : model.kv_f32 ? kCellsF32 : kCellsF16;
  const int entry = cur_part;
  size_t k = 0;
  for (int32_t l = 0; l < hp.layers; ++l) {
    if (window_layer(hp, l)) continue;
    const model::KvCells* c = k < in.size() ? &in[k] : nullptr;
    ++k;
    if (c == nullptr || c->layer != kind || c->word3 != 1 || c->cells != n || c->compressed_rows != B ||
        c->word4 != static_cast<uint64_t>(K) || c->parts[0].size() < n * R || c->parts[4].size() < B * key)
      return failed("a parked conversation has other caches");
    PartRestore back(*this, entry);
    use_part(part_of_layer(l));
    const size_t i = static_cast<size_t>(l);
    if (!copy_pieces_to_device(kv_rows[i], c->parts[0], n * R) ||
        !copy_pieces_to_device(idx_keys[i], c->parts[4], std::min(keys_backed, B * key)))
      return failed("writing a cache back failed");
  }
  // The conversation comes back without picture rows.
  rope = RopeRows{};
  has_picture = false;
  rope_uploaded = 0;
  return {};
}

model::Result Session::set_history(const int32_t* ids, int64_t count) {
  if (count < 0 || (count > 0 && ids == nullptr)) return failed("invalid history");
  history.assign(ids, ids + count);
  return {};
}

}  // namespace trevik::models::hy4flash
