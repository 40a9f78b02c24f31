// One chunk through a two-card layer split, its rows handed over on copy streams: the main card
// runs its layers and puts the rows in a staging buffer, a copy stream on each card moves them
// through page-locked memory into the far card's landing buffer, and the far card runs its layers
// while the main card goes on. Events alone order the cards; no host thread waits.
#include "dense/model.h"
#include "dense/session.h"
#include "dense/split.h"
#include "platform/gpu/device_scope.h"

namespace trevik::dense {

namespace {

size_t rows_bytes(int32_t rows, int64_t n_embd) {
  return 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
}

}  // namespace

void SplitCard::send_rows(const Model& near, const SessionCard& near_card, int p, bool reuse, int32_t rows) {
  core::DeviceScope on(near_device);
  const size_t bytes = rows_bytes(rows, near.n_embd);
  cudaStream_t s = near_card.stream;
  if (reuse) cudaStreamWaitEvent(s, events[2 + p], 0);
  cudaMemcpyAsync(staging[p], near.pr.resid, bytes, cudaMemcpyDeviceToDevice, s);
  cudaEventRecord(events[p], s);
  cudaStreamWaitEvent(near_copy, events[p], 0);
  if (reuse) cudaStreamWaitEvent(near_copy, events[4 + p], 0);
  cudaMemcpyAsync(pinned_rows[p], staging[p], bytes, cudaMemcpyDeviceToHost, near_copy);
  cudaEventRecord(events[2 + p], near_copy);
}

bool SplitCard::run_chunk(SessionCard& far_card, int64_t k, int p, bool reuse, int64_t position,
                          const int32_t* positions, int32_t rows, int64_t slot, int64_t chunk, void* out,
                          std::string& error) {
  core::DeviceScope on(device);
  const size_t bytes = rows_bytes(rows, model->n_embd);
  cudaStreamWaitEvent(far_copy, events[2 + p], 0);
  if (reuse) cudaStreamWaitEvent(far_copy, events[6 + p], 0);
  cudaMemcpyAsync(landing[p], pinned_rows[p], bytes, cudaMemcpyHostToDevice, far_copy);
  cudaEventRecord(events[4 + p], far_copy);
  cudaStream_t f = far_card.stream;
  cudaStreamWaitEvent(f, events[4 + p], 0);
  cudaMemcpyAsync(model->pr.resid, landing[p], bytes, cudaMemcpyDeviceToDevice, f);
  cudaEventRecord(events[6 + p], f);
  if (!model->chunk_inputs(far_card, nullptr, nullptr, rows, positions, error)) return false;
  cudaEventRecord(chunk_events[static_cast<size_t>(2 * k)], f);
  model->far_chunk_layers(far_card, *this, rows, position, slot, chunk, slot >= 0 ? events[10] : nullptr);
  if (out) cudaMemcpyAsync(out, model->pr.resid, bytes, cudaMemcpyDeviceToHost, f);
  cudaEventRecord(chunk_events[static_cast<size_t>(2 * k + 1)], f);
  cudaEventRecord(events[8 + p], f);
  return true;
}

bool Model::split_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                        int64_t position, const int32_t* positions, std::string& error) {
  SplitCard& hop = *layer_split;
  if (!hop.model || hop.model->layer_split || !hop.overlapped())
    return chain_chunk(card, tokens, embeddings, rows, position, positions, error);
  int64_t unused = 0;
  if (!prepare_split_cards(card, unused, error)) return false;
  core::DeviceScope on(card.device >= 0 ? card.device : device);
  if (!chunk_inputs(card, tokens, embeddings, rows, positions, error)) return false;
  chunk_layers(card, rows, position, 0, end_layer);
  hop.send_rows(*this, card, 0, false, rows);
  // The far card keeps its tap rows in ring slot 0; the MTP head needs its final rows back.
  const bool taps = settings.drafter == 2 && pr.taps != nullptr && hop.pinned_taps != nullptr;
  const bool mtp = settings.drafter == 1;
  if (!hop.run_chunk(*card.next, 0, 0, false, position, positions, rows, taps ? 0 : -1, rows,
                     mtp ? hop.pinned_rows[1] : nullptr, error))
    return false;
  if (taps) {
    // The tap rows are projected while the far card runs its last layers.
    cudaStreamWaitEvent(card.stream, hop.events[10], 0);
    if (!fetch_chain_taps(card, rows, 0, rows)) {
      error = settings.name + ": a layer-split card's drafter rows did not come back";
      return false;
    }
  }
  cudaStreamWaitEvent(card.stream, hop.events[8], 0);
  if (mtp) {
    const cudaError_t e = cudaMemcpyAsync(pr.resid, hop.pinned_rows[1], rows_bytes(rows, n_embd),
                                          cudaMemcpyHostToDevice, card.stream);
    if (e != cudaSuccess) return cuda_fail("dense chunk", e, error);
  }
  return chunk_finish(card, rows, position, error, positions);
}

}  // namespace trevik::dense
