// A dense session's conversation state outside the session: the running-state checkpoint (its
// 32-byte head and the device ranges the conversation store copies) and the K/V cells that
// travel to host memory while a conversation is parked.
#include <cstring>

#include "dense/cell_copy.h"
#include "dense/session.h"
#include "platform/gpu/device_array.h"
#include "platform/gpu/device_scope.h"

namespace trevik::dense {

namespace {

// Four int64 values of 8 bytes make up the head, in this order: position shift, position, MTP
// position, and the count of drafter context rows kept. checkpoint writes them and restore reads
// them back, so both must change together.
constexpr size_t kHeadBytes = 32;

// One plane of a layer's cells: where its resident rows and its streamed rows live.
struct CellPlane {
  void* device = nullptr;
  void* host = nullptr;      // the streamed rows, one after the other
  uint64_t row_bytes = 0;    // bytes of one position
  uint64_t row_pitch = 0;    // bytes from one position to the next on the card; 0: packed
  // Rows below this index are read from device, the rest from host. The MTP planes use INT64_MAX,
  // which makes min(n, resident) always n, so their null host pointer has no rows to serve.
  int64_t resident = 0;      // positions on the card
};

// One record's worth of planes: K, V and, for int8 and NVFP4, the K and V scales.
struct CellLayer {
  int32_t device = 0;
  int32_t format = kKvFp16;
  std::vector<CellPlane> planes;
};

// The layers of every card in chain order, then the MTP layer.
std::vector<CellLayer> cell_layers(const Session& s) {
  const Model& m = *s.model_;
  const int32_t format = kv_format(m.settings);
  const int hd = m.head_dim;
  const auto f = static_cast<kernels::KvFormat>(format);
  const uint64_t heads = static_cast<uint64_t>(m.n_head_kv);
  std::vector<CellLayer> layers;
  for (const SessionCard* c = &s.card; c != nullptr; c = c->next) {
    for (size_t j = 0; j < c->kv_planes.size(); ++j) {
      const kernels::KvInt8& p = c->kv_planes[j];
      const kernels::KvFar& far = c->kv_stream[j];
      const uint64_t pitch = static_cast<uint64_t>(p.row_stride);
      const int64_t resident = far.start;
      CellLayer layer;
      layer.device = c->device;
      layer.format = format;
      // Sizes arrive per head and are widened to a whole position here. With 8 K/V heads and a
      // head_dim of 128, fp16 gives 8 * 2 * 128 = 2048 bytes per row.
      auto add = [&](void* device, void* host, int64_t bytes_per_head) {
        layer.planes.push_back({device, host, heads * static_cast<uint64_t>(bytes_per_head), pitch, resident});
      };
      if (format == kKvFp16) {
        add(c->k_layers[j], far.k16, 2 * hd);
        add(c->v_layers[j], far.v16, 2 * hd);
      } else {
        add(p.k, far.k, kernels::kv_k_row_bytes(f, hd));
        add(p.v, far.v, kernels::kv_v_row_bytes(f, hd));
        // kKvK8v5 gets no scale planes, so its layers have two planes where the other non-fp16
        // formats have four.
        if (format != kKvK8v5) {
          add(p.k_scale, far.k_scale, kernels::kv_scale_row_bytes(f, hd));
          add(p.v_scale, far.v_scale, kernels::kv_scale_row_bytes(f, hd));
        }
      }
      layers.push_back(std::move(layer));
    }
  }
  // The MTP layer lives on the main card and keeps the default kKvFp16 format whatever the session
  // uses. Without a pool its pitch is 0, meaning packed rows.
  if (s.card.mtp_kv[0] != nullptr) {
    CellLayer layer;
    layer.device = s.card.device;
    const uint64_t pitch = s.card.kv.arrays.empty() ? 0 : s.card.kv.first_stride;
    const uint64_t row = heads * 2 * static_cast<uint64_t>(hd);
    for (void* plane : s.card.mtp_kv) layer.planes.push_back({plane, nullptr, row, pitch, INT64_MAX});
    layers.push_back(std::move(layer));
  }
  return layers;
}

// The record's format code for a session's layer format.
int32_t record_format(int32_t format) { return format + 1; }

// Reading the error also clears it, so a later check does not report the same failure again.
std::string last_cuda_error() { return cudaGetErrorString(cudaGetLastError()); }

}  // namespace

// Upper bound on the drafter rows a checkpoint may claim; restore rejects a head above it. With
// 4096 context rows and a sliding window of 2048 the result is 2048, and without a drafter or its
// K planes it is 0.
int64_t Session::drafter_context_cap() const {
  if (!block_drafter && card.block_k.empty()) return 0;
  return std::min<int64_t>(card.block_ctx_rows, model_->weights.block_drafter.sliding_window);
}

// Must add up to what checkpoint hands out: the 8 extra floats are the 32-byte head, and the 4
// bytes per drafter value are 2 for K plus 2 for V.
int64_t Session::state_bytes() {
  int64_t gdn_floats = 0;
  for (const SessionCard* c = &card; c != nullptr; c = c->next) gdn_floats += c->rec_layers * c->rec_floats;
  int64_t bytes = 4 * (gdn_floats + 8);
  if (card.mtp_h_in != nullptr) bytes += static_cast<int64_t>(geo_->n_embd) * 4;
  if (!card.block_k.empty()) {
    const BlockDrafterWeights& bd = model_->weights.block_drafter;
    bytes += static_cast<int64_t>(bd.n_head_kv) * bd.head_dim * static_cast<int64_t>(card.block_k.size()) *
             card.block_ctx_rows * 4;
  }
  return bytes;
}

// Copies no device memory itself: it fills the head and lists address ranges, each group with the
// stream to copy on. Without full_state the head stays zero, which restore's position check turns
// down for any position but 0.
model::Result Session::checkpoint(int64_t position, bool full_state, core::RunningStateRegions& out) {
  const std::string& name = model_->settings.name;
  int64_t head[4] = {0, 0, 0, 0};
  if (full_state) {
    // The commit comes before the head is filled, so the values read below are those it leaves
    // behind.
    const model::Result committed = commit(position, false);
    if (!committed.ok()) return committed;
    const int64_t cap = drafter_context_cap();
    // Rows kept are those since block_ctx_start, limited by the cap. At position 5000 with cap
    // 2048, a start of 4000 keeps 1000 rows, while a start of 1000 would give 4000 and is cut to
    // 2048. A start past the position gives 0.
    const int64_t kept = std::min({position, cap, std::max<int64_t>(position - card.block_ctx_start, 0)});
    head[0] = card.pos_shift;
    head[1] = position;
    head[2] = card.mtp_pos;
    head[3] = kept;
  } else {
    // The store copies into the ranges on the session's streams next: a commit still running on
    // a side stream must come first.
    std::string error;
    if (!settle_commit_waits(error)) return fail_result(error);
  }
  if (out.leading.size() < kHeadBytes) out.leading.resize(kHeadBytes);
  std::memcpy(out.leading.data(), head, kHeadBytes);
  out.main.clear();
  if (card.rec_state != nullptr && card.rec_layers > 0)
    out.main.push_back({card.rec_state, static_cast<uint64_t>(card.rec_layers) * static_cast<uint64_t>(card.rec_floats) * 4});
  if (card.mtp_h_in != nullptr) out.main.push_back({card.mtp_h_in, static_cast<uint64_t>(geo_->n_embd) * 4});
  if (!card.block_k.empty()) {
    const BlockDrafterWeights& bd = model_->weights.block_drafter;
    // The ranges span all block_ctx_rows at 2 bytes per value, not just the kept rows, so their
    // size does not vary with the position.
    const uint64_t bytes = static_cast<uint64_t>(card.block_ctx_rows) * static_cast<uint64_t>(bd.n_head_kv) *
                           static_cast<uint64_t>(bd.head_dim) * 2;
    for (size_t l = 0; l < card.block_k.size(); ++l) {
      out.main.push_back({card.block_k[l], bytes});
      out.main.push_back({card.block_v[l], bytes});
    }
  }
  out.main_stream = card.stream;
  out.second = {};
  out.further.clear();
  bool second_taken = false;
  for (const SessionCard* c = card.next; c != nullptr; c = c->next) {
    // Cards without recurrent layers contribute no group, so second is the first downstream card
    // that has state, not necessarily the card right after the main one.
    if (c->rec_state == nullptr || c->rec_layers < 1) continue;
    core::StateGroup group;
    group.segments.push_back(
        {c->rec_state, static_cast<uint64_t>(c->rec_layers) * static_cast<uint64_t>(c->rec_floats) * 4});
    group.stream = c->stream;
    group.device = static_cast<uint32_t>(c->device);
    if (!second_taken) {
      out.second = std::move(group);
      second_taken = true;
      continue;
    }
    if (out.further.size() >= 7) return fail_result(name + ": a layer split runs on at most 8 cards");
    out.further.push_back(std::move(group));
  }
  return {};
}

// Takes only the head from the image and sets the session's bookkeeping from it; no device range
// is copied here. last_rows and the two recurrent flags are reset before the head is checked, so
// they change even when the call fails.
model::Result Session::restore(int64_t position, const core::StateBytes& image) {
  last_rows = 0;
  card.rec_in_place = card.rec_written = false;
  const int64_t cap = drafter_context_cap();
  int64_t head[4] = {0, 0, 0, 0};
  const bool whole = image.size() >= kHeadBytes;
  if (whole) std::memcpy(head, image.data(), kHeadBytes);
  if (!whole || head[1] != position || head[3] < 0 || head[3] > cap || head[3] > position) {
    // With the start moved up to the position, the drafter context counts as empty and a later
    // checkpoint at this position would keep 0 rows.
    card.block_ctx_start = position;
    return fail_result("restoring the state failed: its head does not match the position");
  }
  card.pos_shift = head[0];
  card.mtp_pos = head[2];
  // Inverse of the count in checkpoint: position 5000 with 1000 kept rows puts the start back at
  // 4000.
  card.block_ctx_start = position - head[3];
  if (card.mtp_rope != nullptr) {
    // The three rope components are equal. A shift of 10 and an MTP position of 5000 upload {5010,
    // 5010, 5010}, and the synchronize lets a failed copy be reported from this call.
    const int32_t p = static_cast<int32_t>(card.pos_shift + card.mtp_pos);
    const int32_t rope[3] = {p, p, p};
    if (cudaMemcpyAsync(card.mtp_rope, rope, sizeof rope, cudaMemcpyHostToDevice, card.stream) != cudaSuccess ||
        cudaStreamSynchronize(card.stream) != cudaSuccess)
      return fail_result(model_->settings.name + ": " + last_cuda_error());
  }
  return {};
}

// Produces one record per entry of cell_layers, each holding the first n positions of its planes.
// out is cleared only after the checks pass, and a failed copy leaves the records gathered so far
// in it.
model::Result Session::read_cells(std::vector<model::KvCells>& out, int64_t n) {
  const std::string& name = model_->settings.name;
  // Positions past those the pool backs are not mapped: reading them would fault.
  const bool pooled = !card.kv.arrays.empty();
  if (n < 0 || n > model_->settings.max_context || (pooled && n > card.kv.backed_positions))
    return fail_result(name + ": invalid cell count");
  // The cards must be idle before their cells are read, or a window still running could change
  // them during the copy.
  if (!sync_cards()) return fail_result(name + ": " + last_cuda_error());
  out.clear();
  const uint64_t cells = static_cast<uint64_t>(n);
  for (const CellLayer& layer : cell_layers(*this)) {
    core::DeviceScope on(layer.device);
    model::KvCells record;
    // Despite its name, this field carries the format code, not a layer number; write_cells
    // compares it along with the head count and head size.
    record.layer = record_format(layer.format);
    record.cells = cells;
    record.word3 = static_cast<uint64_t>(geo_->n_head_kv);
    record.word4 = static_cast<uint64_t>(geo_->head_dim);
    record.granularity = 1;
    for (size_t i = 0; i < layer.planes.size(); ++i) {
      const CellPlane& p = layer.planes[i];
      // Splits a plane between card and host. For n = 1000, 600 resident positions and 2048-byte
      // rows, 1228800 bytes come from the card and the other 819200 from the streamed rows.
      const uint64_t resident = static_cast<uint64_t>(std::min(n, p.resident)) * p.row_bytes;
      if (!kv_copy_out(p.device, p.host, resident, record.parts[i], cells * p.row_bytes, p.row_bytes, p.row_pitch)) {
        cudaGetLastError();
        return fail_result("reading the KV cells back failed");
      }
    }
    out.push_back(std::move(record));
  }
  return {};
}

// Counterpart of read_cells. Records are checked layer by layer as they are written, so after an
// error the cells of earlier layers may already be replaced.
model::Result Session::write_cells(const std::vector<model::KvCells>& in, int64_t n) {
  const std::string& name = model_->settings.name;
  if (!sync_cards()) return fail_result(name + ": " + last_cuda_error());
  const std::string other_caches = name + ": a parked conversation has other caches";
  const std::vector<CellLayer> layers = cell_layers(*this);
  // Records carry no index, so an equal count is needed before they can be paired by position.
  if (in.size() != layers.size()) return fail_result(other_caches);
  if (n < 0 || n > model_->settings.max_context)
    return fail_result(name + ": a parked conversation is longer than the context");
  // The pool must back all n positions before the copies below write to them.
  const model::Result backed = back_positions(n);
  if (!backed.ok()) return backed;
  const uint64_t cells = static_cast<uint64_t>(n);
  for (size_t l = 0; l < layers.size(); ++l) {
    const CellLayer& layer = layers[l];
    const model::KvCells& record = in[l];
    if (record.layer != record_format(layer.format) || record.word3 != static_cast<uint64_t>(geo_->n_head_kv) ||
        record.word4 != static_cast<uint64_t>(geo_->head_dim))
      return fail_result(other_caches);
    core::DeviceScope on(layer.device);
    for (size_t i = 0; i < layer.planes.size(); ++i) {
      const CellPlane& p = layer.planes[i];
      const uint64_t resident = static_cast<uint64_t>(std::min(n, p.resident)) * p.row_bytes;
      if (!kv_copy_in(p.device, p.host, resident, record.parts[i], cells * p.row_bytes, p.row_bytes, p.row_pitch)) {
        cudaGetLastError();
        return fail_result(other_caches);
      }
    }
  }
  // Reached only when each layer was written; the error returns above leave last_rows as it was.
  last_rows = 0;
  return {};
}

}  // namespace trevik::dense
