// The device-planned MoE tail's residency tables: their allocation and tear-down, the uploads
// that bring the device copies up to date with the host truth (only the span from the first to
// the last changed entry; small peer changes as table puts), the ordering of another stream
// after the window work and the landed word.
#include <algorithm>
#include <cstring>

#include "core/peer_experts.h"
#include "kernels/decode_moe/dec_moe.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

DmTail* tail_of(void* t) { return static_cast<DmTail*>(t); }

// Marks [g, e) of a sent vector as not sent, so that the next upload sends it again.
void unsend(std::vector<int32_t>& sent, int64_t g, int64_t e) {
  std::fill(sent.begin() + g, sent.begin() + e, kTailUnsent);
}

// The device address of a peer slot (0 when the entry is not resident there).
uint64_t peer_address(const TailPeerView& v, int64_t i) {
  const int32_t slot = v.residency[i];
  return slot >= 0 && v.slot_address ? v.slot_address(slot) : 0;
}

// Sends the changed entries `changes` of a peer's table on its card: up to kTailPutLimit as
// puts in batches of kDmPutMax, more as one copy of the addresses of [g, e) from `staging`
// (or a temporary vector). `put_text` and `copy_text` are the failures.
bool send_peer_table(TailPeerTables& p, const std::vector<uint32_t>& changes, int64_t g, int64_t e,
                     uint64_t* staging, const char* put_text, const char* copy_text, std::string& error) {
  core::DeviceScope scope(p.view.device);
  if (static_cast<int64_t>(changes.size()) <= kTailPutLimit) {
    kernels::DmTablePut put{};
    put.table = p.table;
    for (size_t at = 0; at < changes.size(); at += kernels::kDmPutMax) {
      const size_t n = std::min<size_t>(kernels::kDmPutMax, changes.size() - at);
      put.count = static_cast<int32_t>(n);
      for (size_t j = 0; j < n; ++j) {
        put.index[j] = changes[at + j];
        put.value[j] = peer_address(p.view, changes[at + j]);
      }
      if (!kernels::dec_moe_table_put(put, p.stream)) {
        cudaGetLastError();
        error = put_text;
        return false;
      }
    }
    return true;
  }
  std::vector<uint64_t> temp;
  uint64_t* words = staging;
  if (words == nullptr) {
    temp.resize(static_cast<size_t>(e - g));
    words = temp.data();
  }
  for (int64_t i = g; i < e; ++i) words[i - g] = peer_address(p.view, i);
  if (cudaMemcpyAsync(p.table + g, words, static_cast<size_t>(e - g) * 8, cudaMemcpyHostToDevice, p.stream) !=
      cudaSuccess) {
    cudaGetLastError();
    error = copy_text;
    return false;
  }
  // A temporary source must outlive its copy.
  if (!temp.empty() && cudaStreamSynchronize(p.stream) != cudaSuccess) {
    cudaGetLastError();
    error = copy_text;
    return false;
  }
  return true;
}

// Collects the changed entries of a peer's residency, records their span as sent and uploads
// the span's residency words to its main-card table; then the peer card's table. A failure
// marks the span as not sent again.
bool upload_peer(TailPeerTables& p, int64_t n, std::vector<uint32_t>& changes, int32_t* stage_words,
                 uint64_t* stage_addresses, cudaStream_t stream, const char* residency_text, const char* put_text,
                 const char* copy_text, uint32_t timeline_bits, bool& sent_any, std::string& error) {
  changes.clear();
  for (int64_t i = 0; i < n; ++i)
    if (p.view.residency[i] != p.sent[static_cast<size_t>(i)]) changes.push_back(static_cast<uint32_t>(i));
  sent_any = !changes.empty();
  if (changes.empty()) return true;
  const int64_t g = changes.front(), e = static_cast<int64_t>(changes.back()) + 1;
  std::copy(p.view.residency + g, p.view.residency + e, p.sent.begin() + g);
  if (timeline_bits != 0) window_timeline_flag(timeline_bits);
  const int32_t* src = p.view.residency + g;
  std::vector<int32_t> temp;
  if (stage_words != nullptr) {
    std::memcpy(stage_words + g, p.view.residency + g, static_cast<size_t>(e - g) * 4);
    src = stage_words + g;
  } else {
    temp.assign(p.view.residency + g, p.view.residency + e);
    src = temp.data();
  }
  if (copy_in_chunks(p.table_main + g, src, static_cast<uint64_t>(e - g) * 4, stream) != cudaSuccess) {
    cudaGetLastError();
    unsend(p.sent, g, e);
    error = residency_text;
    return false;
  }
  if (!temp.empty()) cudaStreamSynchronize(stream);
  if (!send_peer_table(p, changes, g, e, stage_addresses == nullptr ? nullptr : stage_addresses + g, put_text,
                       copy_text, error)) {
    unsend(p.sent, g, e);
    return false;
  }
  return true;
}

template <class T>
void free_device(T*& p) {
  if (p != nullptr) cudaFree(p);
  p = nullptr;
}

bool alloc_peer_tables(TailPeerTables& p, int64_t n, int main_device, std::string& error, const char* text) {
  {
    core::DeviceScope scope(main_device);
    if (cudaMalloc(reinterpret_cast<void**>(&p.table_main), static_cast<size_t>(n) * 4) != cudaSuccess ||
        cudaMemset(p.table_main, 0xFF, static_cast<size_t>(n) * 4) != cudaSuccess) {
      cudaGetLastError();
      error = text;
      return false;
    }
  }
  core::DeviceScope scope(p.view.device);
  if (cudaStreamCreateWithFlags(&p.stream, cudaStreamNonBlocking) != cudaSuccess ||
      !kernels::dec_moe_table_load(p.stream) ||
      cudaMalloc(reinterpret_cast<void**>(&p.table), static_cast<size_t>(n) * 8) != cudaSuccess ||
      cudaMemset(p.table, 0, static_cast<size_t>(n) * 8) != cudaSuccess) {
    cudaGetLastError();
    error = text;
    return false;
  }
  p.sent.assign(static_cast<size_t>(n), kTailUnsent);
  return true;
}

void free_peer_tables(TailPeerTables& p, int main_device) {
  {
    core::DeviceScope scope(p.view.device);
    if (p.stream != nullptr) {
      cudaStreamSynchronize(p.stream);
      cudaStreamDestroy(p.stream);
      p.stream = nullptr;
    }
    free_device(p.table);
    free_device(p.layouts);
    free_device(p.scratch);
    free_device(p.kernel_words);
    free_device(p.predictor_codes);
    free_device(p.predictor_scales);
  }
  core::DeviceScope scope(main_device);
  free_device(p.table_main);
  for (void** h : {&p.plans_host, &p.words_host}) {
    if (*h != nullptr) cudaFreeHost(*h);
    *h = nullptr;
  }
  p.plans_dev = p.words_dev = nullptr;
  p.launched = false;
}

}  // namespace

TailPeerView peer_view(core::PeerExperts& peer) {
  TailPeerView v;
  v.device = peer.device;
  v.residency = peer.slot_of.data();
  core::PeerExperts* p = &peer;
  v.slot_address = [p](int32_t slot) { return reinterpret_cast<uint64_t>(p->slots.slot_ptr(slot)); };
  return v;
}

cudaError_t copy_in_chunks(void* dst, const void* src, uint64_t bytes, cudaStream_t stream) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (uint64_t at = 0; at < bytes; at += kTailCopyPiece) {
    const uint64_t n = std::min(kTailCopyPiece, bytes - at);
    const cudaError_t rc = cudaMemcpyAsync(d + at, s + at, n, cudaMemcpyHostToDevice, stream);
    if (rc != cudaSuccess) return rc;
  }
  return cudaSuccess;
}

bool VerifyEngine::create_tail_tables(int64_t entries, int64_t stage_layers, const TailPeerView* peer,
                                      const std::vector<TailPeerView>& further, std::string& error) {
  drop_tail();
  core::DeviceScope scope(device);
  auto* t = new DmTail();
  tail = t;
  t->stage_layers = stage_layers;
  t->entries = entries;
  const auto n = static_cast<size_t>(entries);
  if (cudaMalloc(reinterpret_cast<void**>(&t->plan_table), n * 4) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&t->layer_counts), static_cast<size_t>(stage_layers + 1) * 4) !=
          cudaSuccess ||
      cudaMemset(t->layer_counts, 0, static_cast<size_t>(stage_layers + 1) * 4) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&t->entry_words), n * 8) != cudaSuccess ||
      cudaMemset(t->entry_words, 0, n * 8) != cudaSuccess) {
    cudaGetLastError();
    drop_tail();
    error = "verify: device-planned MoE buffers";
    return false;
  }
  if (cudaHostAlloc(reinterpret_cast<void**>(&t->host_words), 32, cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    t->host_words = nullptr;
  } else {
    std::memset(t->host_words, 0, 32);
  }
  t->plan_sent.assign(n, kTailUnsent);
  t->entry_blocks_bytes = n * 24;
  if (cudaHostAlloc(reinterpret_cast<void**>(&t->entry_blocks), n * 24 * kTailBlocks, cudaHostAllocPortable) !=
      cudaSuccess) {
    cudaGetLastError();
    t->entry_blocks = nullptr;
  }
  if (peer != nullptr && peer->device >= 0) {
    t->peer.view = *peer;
    if (!alloc_peer_tables(t->peer, entries, device, error, "verify: device-planned MoE peer buffers")) {
      drop_tail();
      return false;
    }
  }
  for (const TailPeerView& v : further) {
    if (v.device < 0) continue;
    if (t->further.size() == 2) {
      platform::log_warning("trevik verify", "the device plan serves %d further peers; the others' experts run on the CPU",
                            2);
      break;
    }
    t->further.emplace_back();
    t->further.back().view = v;
    if (!alloc_peer_tables(t->further.back(), entries, device, error,
                           "verify: device-planned MoE buffers of a further peer")) {
      drop_tail();
      return false;
    }
  }
  return true;
}

void VerifyEngine::drop_tail() {
  DmTail* t = tail_of(tail);
  if (t == nullptr) return;
  // The splits over the tail's peer go first, while its stream is still there.
  drop_head_split();
  drop_gdn_split();
  // A warm job still reading the record stops first.
  close_warm_job();
  core::DeviceScope scope(device);
  if (stream != nullptr) cudaStreamSynchronize(stream);
  if (t->peer.view.device >= 0) free_peer_tables(t->peer, device);
  for (TailPeerTables& p : t->further) free_peer_tables(p, device);
  if (t->table_event != nullptr) cudaEventDestroy(t->table_event);
  free_device(t->plan_table);
  free_device(t->entry_words);
  free_device(t->layer_counts);
  free_device(t->route_stats);
  free_device(t->wait_stats);
  free_device(t->split_table_dev);
  if (t->staged_stream != nullptr) {
    cudaStreamSynchronize(t->staged_stream);
    cudaStreamDestroy(t->staged_stream);
  }
  for (cudaEvent_t ev : t->staged_events)
    if (ev != nullptr) cudaEventDestroy(ev);
  free_device(t->staged_dev);
  free_device(t->route_work);
  free_device(t->route_words);
  free_device(t->tail_q8);
  free_device(t->layer_words);
  free_device(t->counter);
  free_device(t->slot_offsets);
  for (void* h : {t->plans_host, t->rows_host, t->q8_host, t->words_host, t->peer_rows_host})
    if (h != nullptr) cudaFreeHost(h);
  if (t->host_words != nullptr) cudaFreeHost(t->host_words);
  if (t->entry_blocks != nullptr) cudaFreeHost(t->entry_blocks);
  delete t;
  tail = nullptr;
}

bool VerifyEngine::upload_moe_tables(std::string& error) {
  DmTail* t = tail_of(tail);
  if (t == nullptr) {
    error = "verify: the MoE tail is not planned on the device";
    return false;
  }
  if (tier.vram_table == nullptr) {
    error = "verify: device-planned MoE residency upload";
    return false;
  }
  core::DeviceScope scope(device);
  const int64_t n = t->entries;
  // 1. The staging block of this call.
  uint8_t* block = nullptr;
  if (t->entry_blocks != nullptr) {
    block = t->entry_blocks + static_cast<uint64_t>(t->block_slot) * t->entry_blocks_bytes;
    t->block_slot = (t->block_slot + 1) % kTailBlocks;
  }
  auto* stage_words = block == nullptr ? nullptr : reinterpret_cast<int32_t*>(block);
  // The glue words start 4 n bytes in: with an odd entry count they are not 8-aligned, so they
  // are written byte-wise.
  uint8_t* stage_glue = block == nullptr ? nullptr : block + 4 * n;
  auto* stage_peer_words = block == nullptr ? nullptr : reinterpret_cast<int32_t*>(block + 12 * n);
  auto* stage_peer_addresses = block == nullptr ? nullptr : reinterpret_cast<uint64_t*>(block + 16 * n);
  bool synced = false;  // a temporary source was used: wait for its copies before it goes

  // 2. The main residency: the span from the first to the last differing entry.
  const int32_t* truth = tier.vram_table;
  int64_t g = 0;
  while (g < n && truth[g] == t->plan_sent[static_cast<size_t>(g)]) ++g;
  int64_t e = n;
  while (e > g && truth[e - 1] == t->plan_sent[static_cast<size_t>(e - 1)]) --e;
  if (g < e) {
    std::copy(truth + g, truth + e, t->plan_sent.begin() + g);
    window_timeline_flag(kTimelineMainTable);
    const int32_t* src = truth + g;
    if (stage_words != nullptr) {
      std::memcpy(stage_words + g, truth + g, static_cast<size_t>(e - g) * 4);
      src = stage_words + g;
    } else {
      synced = true;
    }
    if (copy_in_chunks(t->plan_table + g, src, static_cast<uint64_t>(e - g) * 4, stream) != cudaSuccess) {
      cudaGetLastError();
      unsend(t->plan_sent, g, e);
      error = "verify: device-planned MoE residency upload";
      return false;
    }
    // 3. The glue table of the same span.
    if (t->entry_words != nullptr) {
      std::vector<uint64_t> temp;
      uint8_t* glue = stage_glue == nullptr ? nullptr : stage_glue + 8 * g;
      if (glue == nullptr) {
        temp.resize(static_cast<size_t>(e - g));
        glue = reinterpret_cast<uint8_t*>(temp.data());
      }
      for (int64_t i = g; i < e; ++i) {
        const int32_t slot = truth[i];
        uint64_t address = 0;
        if (slot >= 0)
          address = tier.slot_base + (tier.slot_offsets != nullptr
                                          ? tier.slot_offsets[slot]
                                          : static_cast<uint64_t>(slot) * static_cast<uint64_t>(tier.slot_bytes));
        std::memcpy(glue + 8 * (i - g), &address, 8);
      }
      const cudaError_t rc = copy_in_chunks(t->entry_words + g, glue, static_cast<uint64_t>(e - g) * 8, stream);
      if (rc == cudaSuccess && !temp.empty()) cudaStreamSynchronize(stream);
      if (rc != cudaSuccess) {
        cudaGetLastError();
        unsend(t->plan_sent, g, e);
        error = "verify: glue table upload";
        return false;
      }
    }
  }
  if (synced) cudaStreamSynchronize(stream);

  // 4. The peer card, then 5. each further peer.
  bool sent_any = false;
  if (t->peer.view.device >= 0 &&
      !upload_peer(t->peer, n, t->peer_changes, stage_peer_words, stage_peer_addresses, stream,
                   "verify: device-planned MoE peer residency upload", "verify: device-planned MoE peer table update",
                   "verify: device-planned MoE peer table upload", kTimelinePeerTable, sent_any, error))
    return false;
  for (TailPeerTables& p : t->further) {
    // The further peers' words go from host vectors: the staging block holds only one peer.
    if (!upload_peer(p, n, t->peer_changes, nullptr, nullptr, stream,
                     "verify: device-planned MoE residency upload of a further peer",
                     "verify: device-planned MoE table update of a further peer",
                     "verify: device-planned MoE table upload of a further peer", 0, sent_any, error))
      return false;
  }
  return true;
}

bool VerifyEngine::sync_tables(cudaStream_t other) {
  DmTail* t = tail_of(tail);
  if (t == nullptr) return true;
  core::DeviceScope scope(device);
  if (t->table_event == nullptr && cudaEventCreateWithFlags(&t->table_event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    t->table_event = nullptr;
    return false;
  }
  return cudaEventRecord(t->table_event, stream) == cudaSuccess &&
         cudaStreamWaitEvent(other, t->table_event, 0) == cudaSuccess;
}

bool VerifyEngine::upload_landed(uint32_t value, std::string& error) {
  DmTail* t = tail_of(tail);
  if (t == nullptr || t->host_words == nullptr || t->layer_counts == nullptr) return true;
  core::DeviceScope scope(device);
  uint32_t* word = t->host_words + t->landed_slot;
  *word = value;
  t->landed_slot = (t->landed_slot + 1) % 8;
  if (cudaMemcpyAsync(t->layer_counts + t->stage_layers, word, 4, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    cudaGetLastError();
    error = "verify: the landed words' upload";
    return false;
  }
  return true;
}

void* VerifyEngine::landed_words_device() const {
  const DmTail* t = tail_of(tail);
  return t != nullptr && t->host_words != nullptr ? t->layer_counts : nullptr;
}

}  // namespace trevik::models::qwen4exp
