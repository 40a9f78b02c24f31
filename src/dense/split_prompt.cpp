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
  return pipe_or_read(card, ids, n, start, progress, stop, error);
}

bool Model::chain_prompt(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                         const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                         std::string& error) {
  return pipe_or_read(card, ids, n, start, progress, stop, error);
}

bool Model::pipe_or_read(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                         const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                         std::string& error) {
  int64_t chunk = 0;
  if (!prepare_split_cards(card, chunk, error)) return false;
  const Model* last = this;
  while (last->next_part) last = last->next_part;
  // Final rows (the last card's residual back on the main card) are read chunk by chunk.
  if (last->final_rows) return read_split_range(card, ids, n, start, chunk, progress, stop, error);
  return pipe_split(card, ids, n, start, chunk, progress, stop, error);
}

namespace {

// Events of one pipelined read, created on the current device and destroyed with the read.
struct ReadEvents {
  cudaEvent_t e[2] = {nullptr, nullptr};
  int32_t device = 0;
  ReadEvents() = default;
  ReadEvents(const ReadEvents&) = delete;
  ReadEvents& operator=(const ReadEvents&) = delete;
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

// Every card runs its layers of a chunk as soon as the card before has handed it the rows, so
// with u cards up to u chunks are in flight. Each hop's rows cross in two page-locked buffers by
// parity; a buffer is refilled only after the far card has taken the chunk two before out of it.
bool Model::pipe_split(SessionCard& card, const int32_t* ids, int64_t n, int64_t start, int64_t chunk,
                       const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                       std::string& error) {
  struct Hop {
    Model* near;
    SessionCard* near_card;
    Model* far;
    SessionCard* far_card;
    int32_t near_dev, far_dev;
    void* pinned[2];
    void* second = nullptr;
    ReadEvents sent, landed;
    Hop(Model* m, SessionCard* c)
        : near(m), near_card(c), far(m->layer_split->model), far_card(c->next),
          near_dev(c->device >= 0 ? c->device : m->device),
          far_dev(far_card->device >= 0 ? far_card->device : far->device),
          pinned{m->layer_split->pinned_rows, nullptr} {}
    ~Hop() {
      if (second) cudaFreeHost(second);
    }
  };
  std::vector<std::unique_ptr<Hop>> hops;
  const size_t chunk_bytes = 2 * static_cast<size_t>(chunk) * static_cast<size_t>(n_embd);
  SessionCard* c = &card;
  for (Model* m = this; m->layer_split && m->layer_split->model; m = m->next_part, c = c->next) {
    auto h = std::make_unique<Hop>(m, c);
    {
      core::DeviceScope on(h->near_dev);
      if (cudaHostAlloc(&h->second, chunk_bytes, cudaHostAllocPortable) != cudaSuccess) {
        h->second = nullptr;
        cudaGetLastError();
        error = settings.name + ": out of page-locked memory for its buffers";
        return false;
      }
    }
    h->pinned[1] = h->second;
    if (!h->sent.create(h->near_dev) || !h->landed.create(h->far_dev)) {
      error = "cannot create CUDA events";
      return false;
    }
    hops.push_back(std::move(h));
  }
  const int64_t u = static_cast<int64_t>(hops.size()) + 1;
  const Hop& last = *hops.back();
  std::vector<ReadEvents> done(static_cast<size_t>(u));
  for (ReadEvents& d : done)
    if (!d.create(last.far_dev)) {
      error = "cannot create CUDA events";
      return false;
    }
  const int64_t c_count = (n + chunk - 1) / chunk;
  std::vector<std::vector<int32_t>> positions(static_cast<size_t>(u + 1));
  int64_t drained = 0;
  cudaError_t first_error = cudaSuccess;
  auto drain = [&](int64_t upto) {
    core::DeviceScope on(last.far_dev);
    for (; drained < upto && first_error == cudaSuccess; ++drained) {
      const cudaError_t e = cudaEventSynchronize(done[static_cast<size_t>(drained % u)].e[0]);
      if (e != cudaSuccess) {
        first_error = e;
        break;
      }
      if (progress) progress(std::min((drained + 1) * chunk, n));
    }
  };
  int64_t issued = 0;
  bool stopped = false;
  for (int64_t t = 0; t < c_count; ++t) {
    if (t >= 1) {
      drain(t - u + 1);
      if (first_error != cudaSuccess) break;
      if (stop && stop()) {
        stopped = true;
        break;
      }
    }
    const int64_t off = t * chunk, rows = std::min(chunk, n - off), pos = start + off;
    const int p = static_cast<int>(t % 2);
    std::vector<int32_t>& at = positions[static_cast<size_t>(t % (u + 1))];
    fill_positions(at, rows, card.pos_shift + pos);
    const int32_t r = static_cast<int32_t>(rows);
    const size_t row_bytes = 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
    {
      core::DeviceScope on(hops.front()->near_dev);
      if (!chunk_inputs(card, ids + off, nullptr, r, at.data(), error)) return false;
      chunk_layers(card, r, pos, first_layer, end_layer);
    }
    for (const std::unique_ptr<Hop>& h : hops) {
      {
        core::DeviceScope on(h->near_dev);
        cudaStream_t s = h->near_card->stream;
        if (t >= 2) cudaStreamWaitEvent(s, h->landed.e[p], 0);
        cudaMemcpyAsync(h->pinned[p], h->near->pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
        cudaEventRecord(h->sent.e[p], s);
      }
      core::DeviceScope on(h->far_dev);
      cudaStream_t s = h->far_card->stream;
      if (!h->far->chunk_inputs(*h->far_card, nullptr, nullptr, r, at.data(), error)) return false;
      cudaStreamWaitEvent(s, h->sent.e[p], 0);
      cudaMemcpyAsync(h->far->pr.resid, h->pinned[p], row_bytes, cudaMemcpyHostToDevice, s);
      cudaEventRecord(h->landed.e[p], s);
      h->far->chunk_layers(*h->far_card, r, pos, h->far->first_layer, h->far->end_layer);
    }
    {
      core::DeviceScope on(last.far_dev);
      cudaEventRecord(done[static_cast<size_t>(t % u)].e[0], last.far_card->stream);
    }
    issued = off + rows;
  }
  // Every issued chunk completes on every card before the read answers.
  auto settle = [&](int32_t dev, cudaStream_t stream) {
    core::DeviceScope on(dev);
    cudaError_t e = cudaStreamSynchronize(stream);
    if (e == cudaSuccess) e = cudaGetLastError();
    if (first_error == cudaSuccess) first_error = e;
  };
  settle(hops.front()->near_dev, card.stream);
  for (const std::unique_ptr<Hop>& h : hops) settle(h->far_dev, h->far_card->stream);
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
  drain(c_count);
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

bool Model::read_split_range(SessionCard& card, const int32_t* ids, int64_t n, int64_t start, int64_t chunk,
                             const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                             std::string& error) {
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
