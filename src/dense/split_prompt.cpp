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
  Model* far = layer_split->model;
  // Final rows (the last card's residual back on the main card) are read chunk by chunk.
  if (!far || !card.next || far->final_rows) return read_split_range(card, ids, n, start, progress, stop, error);
  int64_t chunk = 0;
  if (!prepare_split_cards(card, chunk, error)) return false;
  return pipe_split(card, ids, n, start, chunk, progress, stop, error);
}

namespace {

// Events of one pipelined read, created on the current device and destroyed with the read.
struct ReadEvents {
  cudaEvent_t e[2] = {nullptr, nullptr};
  int32_t device = 0;
  bool create(int32_t d) {
    device = d;
    core::DeviceScope on(d);
    for (cudaEvent_t& x : e)
      if (cudaEventCreateWithFlags(&x, cudaEventDisableTiming) != cudaSuccess) {
        x = nullptr;
        cudaGetLastError();
        return false;
      }
    return true;
  }
  ~ReadEvents() {
    core::DeviceScope on(device);
    for (cudaEvent_t x : e)
      if (x) cudaEventDestroy(x);
  }
};

void fill_positions(std::vector<int32_t>& positions, int64_t rows, int64_t first) {
  positions.assign(static_cast<size_t>(3 * rows), 0);
  for (int64_t j = 0; j < rows; ++j)
    for (int a = 0; a < 3; ++a) positions[static_cast<size_t>(3 * j + a)] = static_cast<int32_t>(first + j);
}

}  // namespace

// Two cards: while the far card runs its layers of chunk k, the main card runs its layers of chunk
// k + 1. The rows cross in two page-locked buffers by parity; at most two chunks are in flight.
bool Model::pipe_split(SessionCard& card, const int32_t* ids, int64_t n, int64_t start, int64_t chunk,
                       const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                       std::string& error) {
  Model& far = *layer_split->model;
  SessionCard& fc = *card.next;
  const int32_t near_dev = card.device >= 0 ? card.device : device;
  const int32_t far_dev = fc.device >= 0 ? fc.device : far.device;
  const size_t chunk_bytes = 2 * static_cast<size_t>(chunk) * static_cast<size_t>(n_embd);
  void* second = nullptr;
  {
    core::DeviceScope on(near_dev);
    if (cudaHostAlloc(&second, chunk_bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      error = settings.name + ": out of page-locked memory for its buffers";
      return false;
    }
  }
  struct Freed {
    void* p;
    ~Freed() { cudaFreeHost(p); }
  } freed{second};
  void* pinned[2] = {layer_split->pinned_rows, second};
  ReadEvents sent, landed, done;
  if (!sent.create(near_dev) || !landed.create(far_dev) || !done.create(far_dev)) {
    error = "cannot create CUDA events";
    return false;
  }
  const int64_t c = (n + chunk - 1) / chunk;
  std::vector<int32_t> positions[2];
  int64_t drained = 0;
  cudaError_t first_error = cudaSuccess;
  auto drain = [&](int64_t upto) {
    for (; drained < upto && first_error == cudaSuccess; ++drained) {
      core::DeviceScope on(far_dev);
      const cudaError_t e = cudaEventSynchronize(done.e[drained % 2]);
      if (e != cudaSuccess) {
        first_error = e;
        break;
      }
      if (progress) progress(std::min((drained + 1) * chunk, n));
    }
  };
  int64_t issued = 0;
  bool stopped = false;
  for (int64_t t = 0; t < c; ++t) {
    if (t >= 1) {
      drain(t - 1);
      if (first_error != cudaSuccess) break;
      if (stop && stop()) {
        stopped = true;
        break;
      }
    }
    const int64_t off = t * chunk, rows = std::min(chunk, n - off), pos = start + off;
    const int p = static_cast<int>(t % 2);
    fill_positions(positions[p], rows, card.pos_shift + pos);
    const int32_t r = static_cast<int32_t>(rows);
    const size_t row_bytes = 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
    {
      core::DeviceScope on(near_dev);
      if (!chunk_inputs(card, ids + off, nullptr, r, positions[p].data(), error)) return false;
      chunk_layers(card, r, pos, first_layer, end_layer);
      if (t >= 2) cudaStreamWaitEvent(card.stream, landed.e[p], 0);
      cudaMemcpyAsync(pinned[p], pr.resid, row_bytes, cudaMemcpyDeviceToHost, card.stream);
      cudaEventRecord(sent.e[p], card.stream);
    }
    {
      core::DeviceScope on(far_dev);
      if (!far.chunk_inputs(fc, nullptr, nullptr, r, positions[p].data(), error)) return false;
      cudaStreamWaitEvent(fc.stream, sent.e[p], 0);
      cudaMemcpyAsync(far.pr.resid, pinned[p], row_bytes, cudaMemcpyHostToDevice, fc.stream);
      cudaEventRecord(landed.e[p], fc.stream);
      far.chunk_layers(fc, r, pos, far.first_layer, far.end_layer);
      cudaEventRecord(done.e[p], fc.stream);
    }
    issued = off + rows;
  }
  // Every issued chunk completes on both cards before the read answers.
  for (const auto& [dev, stream] : {std::pair{near_dev, card.stream}, std::pair{far_dev, fc.stream}}) {
    core::DeviceScope on(dev);
    cudaError_t e = cudaStreamSynchronize(stream);
    if (e == cudaSuccess) e = cudaGetLastError();
    if (first_error == cudaSuccess) first_error = e;
  }
  if (first_error != cudaSuccess) {
    error = settings.name + ": the layer split's prompt read failed: " + cudaGetErrorString(first_error);
    return false;
  }
  if (stopped) {
    // The issued chunks have advanced every card's cells and recurrent states: the read ends there.
    if (progress && issued > drained * chunk) progress(issued);
    platform::log_info("trevik dense", "layer split: stopped, %d of %d tokens read", static_cast<int>(issued),
                       static_cast<int>(n));
    return true;
  }
  drain(c);
  if (first_error != cudaSuccess) {
    error = settings.name + ": the layer split's prompt read failed: " + cudaGetErrorString(first_error);
    return false;
  }
  return true;
}

bool Model::prepare_split_cards(SessionCard& card, int64_t& chunk, std::string& error) {
  chunk = prompt_split_sizes().chunk_rows;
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
  return true;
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
  int64_t chunk = 0;
  if (!prepare_split_cards(card, chunk, error)) return false;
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
