// A whole prompt range read through a layer split: chunks of the split's chunk size, each through
// every card in turn, with progress after every chunk and a stop check between chunks.
#include <algorithm>

#include "dense/model.h"
#include "dense/session.h"
#include "dense/split.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::dense {

bool Model::split_prompt(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                         const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                         std::string& error) {
  if (!layer_split) {
    error = settings.name + ": the layer split has no cards after the main one";
    return false;
  }
  if (layer_split->model && layer_split->model->layer_split)
    return chain_prompt(card, ids, n, start, progress, stop, error);
  return read_split_range(card, ids, n, start, progress, stop, error);
}

bool Model::chain_prompt(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                         const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                         std::string& error) {
  return read_split_range(card, ids, n, start, progress, stop, error);
}

bool Model::read_split_range(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                             const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                             std::string& error) {
  if (!layer_split) {
    error = settings.name + ": the layer split has no cards after the main one";
    return false;
  }
  // Every card's prompt workspaces, and the chunk size all of them hold.
  int64_t chunk = prompt_split_sizes().chunk_rows;
  {
    int32_t cards = 0;
    SessionCard* c = &card;
    for (Model* m = this; m != nullptr; m = m->next_part, c = c ? c->next : nullptr, ++cards) {
      if (cards == 8) {
        error = settings.name + ": a layer split runs on at most 8 cards";
        return false;
      }
      if (!c) {
        error = settings.name + ": a layer-split card has no session";
        return false;
      }
      core::DeviceScope on(c->device >= 0 ? c->device : m->device);
      if (!m->prepare_prompt(error)) return false;
      chunk = std::min<int64_t>(chunk, m->prompt_chunk);
    }
  }
  core::DeviceScope home(device);
  std::vector<int32_t> positions;
  int64_t done = 0;
  bool stopped = false;
  while (done < n) {
    // Chunks run to completion on every card before the next is issued, so the rows issued are
    // the rows read: a stop reports the end of every chunk that went through.
    if (done > 0 && stop && stop()) {
      stopped = true;
      break;
    }
    const int64_t rows = std::min(chunk, n - done);
    const int64_t pos = start + done;
    positions.assign(static_cast<size_t>(3 * rows), 0);
    for (int64_t j = 0; j < rows; ++j)
      for (int a = 0; a < 3; ++a)
        positions[static_cast<size_t>(3 * j + a)] = static_cast<int32_t>(card.pos_shift + pos + j);
    if (!chain_chunk(card, ids + done, nullptr, static_cast<int32_t>(rows), pos, positions.data(), error))
      return false;
    const cudaError_t e = cudaStreamSynchronize(card.stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      error = settings.name + ": the layer split's prompt read failed: " + cudaGetErrorString(e);
      return false;
    }
    done += rows;
    if (progress) progress(done);
  }
  if (stopped)
    platform::log_info("trevik dense", "layer split: stopped, %d of %d tokens read", static_cast<int>(done),
                       static_cast<int>(n));
  return true;
}

}  // namespace trevik::dense
