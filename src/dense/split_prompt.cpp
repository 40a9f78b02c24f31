// A whole prompt range read through a layer split: chunks on one card's chunk edges, each through
// every card in turn (pipelined, or one at a time when the MTP head reads every chunk's final
// rows), with progress after every chunk, a stop check between chunks, and the block drafter's
// features of the last chunks kept (main-card part on the card, far taps page-locked) and
// projected into its context after the read.
#include <algorithm>
#include <memory>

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
  // The MTP head reads every chunk's final rows on the main card: one chunk at a time.
  if (card.mtp_h_in) return read_split_range(card, ids, n, start, chunk, progress, stop, error);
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

std::vector<SplitChunk> split_chunks(int64_t n, int64_t start, int64_t chunk) {
  std::vector<SplitChunk> chunks;
  for (int64_t off = 0; off < n;) {
    const int64_t rows = std::min(n - off, chunk - (start + off) % chunk);
    chunks.push_back({off, rows});
    off += rows;
  }
  return chunks;
}

void Model::far_chunk_layers(SessionCard& card, const SplitCard& own, int32_t rows, int64_t position, int64_t slot,
                             int64_t chunk, cudaEvent_t taps_done) {
  int32_t from = first_layer, j = 0;
  if (own.pinned_taps && slot >= 0)
    for (int32_t t : own.link.taps) {
      if (t >= end_layer) break;
      chunk_layers(card, rows, position, from, t + 1);
      cudaMemcpyAsync(own.tap_slot(j, slot, chunk, n_embd), pr.resid,
                      2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd), cudaMemcpyDeviceToHost,
                      card.stream);
      from = t + 1;
      ++j;
    }
  if (taps_done) cudaEventRecord(taps_done, card.stream);
  chunk_layers(card, rows, position, from, end_layer);
}

bool Model::fetch_chain_taps(SessionCard& card, int32_t rows, int64_t slot, int64_t chunk) {
  if (settings.drafter != 2 || !pr.taps) return true;
  const size_t bytes = 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
  for (const Model* near = this; near->layer_split; near = near->next_part) {
    const SplitCard& hop = *near->layer_split;
    int32_t j = 0;
    for (int32_t t : hop.link.taps) {
      if (t >= hop.model->end_layer) break;
      if (!hop.pinned_taps) return false;
      if (cudaMemcpyAsync(pr.resid, hop.tap_slot(j, slot, chunk, n_embd), bytes, cudaMemcpyHostToDevice,
                          card.stream) != cudaSuccess)
        return false;
      chunk_tap(card, t, rows);
      ++j;
    }
  }
  return true;
}

// Every card runs its layers of a chunk as soon as the card before has handed it the rows, so
// with u cards up to u chunks are in flight. Each hop's rows cross in two page-locked buffers by
// parity; a buffer is refilled only after the far card has taken the chunk two before out of it.
// Chunks start on multiples of the chunk size, as one card's prompt chunks do.
bool Model::pipe_split(SessionCard& card, const int32_t* ids, int64_t n, int64_t start, int64_t chunk,
                       const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                       std::string& error) {
  struct Hop {
    Model* near;
    SessionCard* near_card;
    SplitCard* split;
    Model* far;
    SessionCard* far_card;
    int32_t near_dev, far_dev;
    ReadEvents sent, landed;
    Hop(Model* m, SessionCard* c)
        : near(m), near_card(c), split(m->layer_split.get()), far(m->layer_split->model), far_card(c->next),
          near_dev(c->device >= 0 ? c->device : m->device),
          far_dev(far_card->device >= 0 ? far_card->device : far->device) {}
  };
  const std::vector<SplitChunk> chunks = split_chunks(n, start, chunk);
  const int64_t c_count = static_cast<int64_t>(chunks.size());
  std::vector<std::unique_ptr<Hop>> hops;
  // Two cards hand the rows over on the hop's copy streams; a chain orders its hops by the
  // read's own events.
  const bool overlapped = !layer_split->model->layer_split && layer_split->overlapped();
  SessionCard* c = &card;
  for (Model* m = this; m->layer_split && m->layer_split->model; m = m->next_part, c = c->next) {
    auto h = std::make_unique<Hop>(m, c);
    if ((!overlapped && (!h->sent.create(h->near_dev) || !h->landed.create(h->far_dev))) ||
        !h->split->grow_chunk_events(2 * static_cast<size_t>(c_count))) {
      error = "cannot create CUDA events";
      return false;
    }
    hops.push_back(std::move(h));
  }
  // The block drafter's cells take the features of the last chunks of the range: each chunk's
  // main-card features and far tap rows are kept in a ring slot and projected after the read.
  const bool block = settings.drafter == 2 && pr.taps != nullptr && card.block_ctx_rows > 0;
  int64_t slots = 0;
  if (block) {
    const int64_t needed = (card.block_ctx_rows + chunk - 1) / chunk + 1;
    slots = layer_split->ring_rows / chunk;
    for (const std::unique_ptr<Hop>& h : hops)
      if (h->split->taps_here > 0) slots = std::min(slots, h->split->tap_rows / (h->split->taps_here * chunk));
    if (slots < needed) {
      error = settings.name + ": a layer-split card has too few drafter rows for the ring";
      return false;
    }
  }
  const int64_t u = static_cast<int64_t>(hops.size()) + 1;
  const Hop& last = *hops.back();
  std::vector<std::vector<int32_t>> positions(static_cast<size_t>(u + 1));
  int64_t drained = 0;
  cudaError_t first_error = cudaSuccess;
  auto drain = [&](int64_t upto) {
    core::DeviceScope on(last.far_dev);
    for (; drained < upto && first_error == cudaSuccess; ++drained) {
      const cudaError_t e =
          cudaEventSynchronize(last.split->chunk_events[static_cast<size_t>(2 * drained + 1)]);
      if (e != cudaSuccess) {
        first_error = e;
        break;
      }
      const SplitChunk& k = chunks[static_cast<size_t>(drained)];
      if (progress) progress(k.offset + k.rows);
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
    const int64_t off = chunks[static_cast<size_t>(t)].offset, rows = chunks[static_cast<size_t>(t)].rows;
    const int64_t pos = start + off;
    const int p = static_cast<int>(t % 2);
    const int64_t slot = block ? t % slots : -1;
    std::vector<int32_t>& at = positions[static_cast<size_t>(t % (u + 1))];
    fill_positions(at, rows, card.pos_shift + pos);
    const int32_t r = static_cast<int32_t>(rows);
    const size_t row_bytes = 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
    {
      core::DeviceScope on(hops.front()->near_dev);
      if (!chunk_inputs(card, ids + off, nullptr, r, at.data(), error)) return false;
      chunk_layers(card, r, pos, first_layer, end_layer);
      if (block)
        cudaMemcpyAsync(static_cast<char*>(layer_split->ring) + static_cast<size_t>(slot * chunk) * n_embd * 4,
                        pr.taps, 4 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd),
                        cudaMemcpyDeviceToDevice, card.stream);
    }
    for (const std::unique_ptr<Hop>& h : hops) {
      if (overlapped) {
        // Two cards: the rows cross on the copy streams while both cards compute.
        h->split->send_rows(*this, card, p, t >= 2, r);
        if (!h->split->run_chunk(*h->far_card, t, p, t >= 2, pos, at.data(), r, slot, chunk, nullptr, error))
          return false;
        continue;
      }
      {
        core::DeviceScope on(h->near_dev);
        cudaStream_t s = h->near_card->stream;
        if (t >= 2) cudaStreamWaitEvent(s, h->landed.e[p], 0);
        cudaMemcpyAsync(h->split->pinned_rows[p], h->near->pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
        cudaEventRecord(h->sent.e[p], s);
      }
      core::DeviceScope on(h->far_dev);
      cudaStream_t s = h->far_card->stream;
      if (!h->far->chunk_inputs(*h->far_card, nullptr, nullptr, r, at.data(), error)) return false;
      cudaStreamWaitEvent(s, h->sent.e[p], 0);
      cudaMemcpyAsync(h->far->pr.resid, h->split->pinned_rows[p], row_bytes, cudaMemcpyHostToDevice, s);
      cudaEventRecord(h->landed.e[p], s);
      cudaEventRecord(h->split->chunk_events[static_cast<size_t>(2 * t)], s);
      h->far->far_chunk_layers(*h->far_card, *h->split, r, pos, slot, chunk);
      cudaEventRecord(h->split->chunk_events[static_cast<size_t>(2 * t + 1)], s);
    }
    issued = t + 1;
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
  // The drafter's cells of the chunks issued (a stop included): the last positions they reach.
  if (block && first_error == cudaSuccess && issued > 0) {
    core::DeviceScope on(hops.front()->near_dev);
    const SplitChunk& end_chunk = chunks[static_cast<size_t>(issued - 1)];
    const int64_t end = end_chunk.offset + end_chunk.rows;
    for (int64_t t = std::max<int64_t>(0, issued - slots); t < issued; ++t) {
      const SplitChunk& k = chunks[static_cast<size_t>(t)];
      if (k.offset + k.rows <= end - card.block_ctx_rows) continue;
      const int32_t r = static_cast<int32_t>(k.rows);
      const int32_t bounds[2] = {0, r};
      cudaMemcpyAsync(pr.chunk_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, card.stream);
      cudaMemcpyAsync(pr.taps,
                      static_cast<const char*>(layer_split->ring) +
                          static_cast<size_t>((t % slots) * chunk) * n_embd * 4,
                      4 * static_cast<size_t>(r) * static_cast<size_t>(n_embd), cudaMemcpyDeviceToDevice,
                      card.stream);
      if (!fetch_chain_taps(card, r, t % slots, chunk)) {
        error = settings.name + ": a layer-split card's drafter rows did not come back";
        return false;
      }
      chunk_drafter_kv(card, static_cast<const float*>(pr.taps), r, start + k.offset);
    }
    settle(hops.front()->near_dev, card.stream);
  }
  if (first_error != cudaSuccess) {
    error = settings.name + ": the layer split's prompt read failed: " + cudaGetErrorString(first_error);
    return false;
  }
  if (stopped) {
    // The issued chunks have advanced every card's cells and recurrent states: the read ends there.
    const int64_t read = issued > 0 ? chunks[static_cast<size_t>(issued - 1)].offset +
                                          chunks[static_cast<size_t>(issued - 1)].rows
                                    : 0;
    if (progress && issued > drained) progress(read);
    platform::log_info("trevik dense", "layer split: stopped, %d of %d tokens read", static_cast<int>(read),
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
  for (const SplitChunk& k : split_chunks(n, start, chunk)) {
    // Chunks run to completion on every card before the next is issued, so the rows issued are
    // the rows read: a stop reports the end of every chunk that went through.
    if (done > 0 && stop && stop()) {
      stopped = true;
      break;
    }
    const int64_t pos = start + k.offset;
    fill_positions(positions, k.rows, card.pos_shift + pos);
    if (!split_chunk(card, ids + k.offset, nullptr, static_cast<int32_t>(k.rows), pos, positions.data(), error))
      return false;
    const cudaError_t e = cudaStreamSynchronize(card.stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      error = settings.name + ": the layer split's prompt read failed: " + cudaGetErrorString(e);
      return false;
    }
    done = k.offset + k.rows;
    if (progress) progress(done);
  }
  if (stopped)
    platform::log_info("trevik dense", "layer split: stopped, %d of %d tokens read", static_cast<int>(done),
                       static_cast<int>(n));
  return true;
}

}  // namespace trevik::dense
