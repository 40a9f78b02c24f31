// Experts that live in the pack file only: their blobs read through the pack reader into two
// pinned staging halves in turn, then copied to their device destinations.

#include <chrono>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/file.h"

namespace trevik::models::hy4flash {

// Frees both staging halves and sets the turn back to half 0. Null pointers tell read_pack_experts
// to allocate again, so this also cleans up when only one half could be allocated.
void Session::free_pack_staging() {
  for (void*& p : pack_staging) {
    if (p != nullptr) cudaFreeHost(p);
    p = nullptr;
  }
  pack_half = 0;
}

// Here `m` counts the MoE layers of one part, and each job pairs an expert id with its device
// destination. On success the file reads are done but the copies are only queued, so only work
// ordered after them on `stream` may use the destinations. The ring loader passes `part` itself,
// since `cur_part` may change while its thread runs.
bool Session::read_pack_experts(int m, const std::vector<std::pair<int32_t, void*>>& jobs, cudaStream_t stream,
                                std::string& err, int part) {
  if (jobs.empty()) return true;
  if (part < 0) part = cur_part;
  const int moe_first = model.split.moe_first[part];
  // Held for the whole call, because the staging halves, the turn, the events and the reader are
  // shared by all callers.
  std::lock_guard<std::mutex> lock(pack_mutex);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kBatch = 16;
  const uint64_t stride = blob_stride;
  if (pack_staging[0] == nullptr || pack_staging[1] == nullptr) {
    for (void*& p : pack_staging) {
      if (p == nullptr && cudaMallocHost(&p, kBatch * stride) != cudaSuccess) {
        cudaGetLastError();
        p = nullptr;
        free_pack_staging();
        err = "cannot allocate the pinned buffers for experts read from the pack";
        return false;
      }
    }
  }
  if (!pack_reader) {
    auto reader = std::make_unique<core::PackExpertReader>();
    const std::string& path = hp.experts_section.path;
    const int fd = platform::file_open_read(path);
    std::string text;
    if (fd < 0) {
      free_pack_staging();
      err = "cannot open " + path;
      return false;
    }
    // The reader and descriptor are stored in the session only after a successful open, so a
    // failed one is tried again at the next call.
    if (!reader->open(path, fd, text)) {
      platform::file_close(fd);
      free_pack_staging();
      err = text;
      return false;
    }
    pack_reader = std::move(reader);
    pack_fd = fd;
  }
  // The layout is indexed by the layer number in the whole model, hence the part's first MoE layer
  // is added.
  const int l = m + moe_first;
  const Hy4ExpertLayer& el = hp.expert_layout[static_cast<size_t>(l)];
  const uint64_t base = hp.experts_section.offset + el.offset;
  const std::string layer = std::to_string(l);
  // With 40 jobs and the turn at half 0, batches of 16, 16 and 8 use halves 0, 1 and 0; the third
  // waits for the first one's copies.
  for (size_t first = 0; first < jobs.size(); first += kBatch) {
    const size_t count = std::min<size_t>(kBatch, jobs.size() - first);
    const int s = pack_half;
    pack_half ^= 1;
    // The half is refilled only after every card's copies out of it are done.
    for (int p = 0; p < 2; ++p) {
      cudaEvent_t e = pack_events[p][s];
      if (e != nullptr && cudaEventSynchronize(e) != cudaSuccess) {
        err = std::string("waiting for pack-read copy event failed: ") + cudaGetErrorString(cudaGetLastError());
        return false;
      }
    }
    cudaEvent_t& mine = pack_events[part][s];
    if (mine == nullptr && cudaEventCreateWithFlags(&mine, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      mine = nullptr;
      err = "cannot create the event for experts read from the pack";
      return false;
    }
    uint8_t* staging = static_cast<uint8_t*>(pack_staging[s]);
    std::vector<core::ExpertReadJob> reads(count);
    for (size_t k = 0; k < count; ++k) {
      // Blobs lie `blob_bytes` apart in the file but `stride` apart in staging.
      reads[k].offset = base + el.blob_bytes * static_cast<uint64_t>(jobs[first + k].first);
      reads[k].bytes = el.blob_bytes;
      reads[k].destination = staging + k * stride;
    }
    pack_reader->submit(reads);
    std::string text;
    if (!pack_reader->wait(text)) {
      err = "reading experts of layer " + layer + " from the pack failed: " + text;
      return false;
    }
    for (size_t k = 0; k < count; ++k) {
      if (cudaMemcpyAsync(jobs[first + k].second, staging + k * stride, el.blob_bytes, cudaMemcpyHostToDevice,
                          stream) != cudaSuccess) {
        err = "copying pack experts of layer " + layer + " failed: " + cudaGetErrorString(cudaGetLastError());
        return false;
      }
    }
    // Recorded behind the batch's last copy, so its completion means this half can be refilled.
    if (cudaEventRecord(mine, stream) != cudaSuccess) {
      err = std::string("recording pack-read copy event failed: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
  }
  prompt_stats.pack_experts += static_cast<int64_t>(jobs.size());
  prompt_stats.pack_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

}  // namespace trevik::models::hy4flash
