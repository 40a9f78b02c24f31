// The LM head split by vocabulary over the main card and the tail's peer card: the set-up of
// either form (the screened Q8_0 panel head with its trial run on the peer, or the plain split
// whose peer rows the window graph computes), the per-window launch of the peer's screened share
// and the tear-down. The window graph's use of the split is the window head (window_ffn.cu).
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "kernels/heads/q80_vhead.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/qwen4exp/state/card_split.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik verify";

// A zero-filled page-locked block both cards read (host and device address).
bool shared_mapped(MappedBlock& b, uint64_t bytes) {
  b = MappedBlock{};
  void *h = nullptr, *d = nullptr;
  if (!host_alloc_mapped(bytes, h, d, true)) return false;
  b.host = h;
  b.dev = d;
  b.bytes = bytes;
  return true;
}

void free_shared(MappedBlock& b) {
  if (b.host != nullptr) cudaFreeHost(b.host);
  b = MappedBlock{};
}

template <class T>
bool device_block(T*& p, uint64_t bytes, bool zero) {
  void* v = nullptr;
  if (cudaMalloc(&v, bytes) != cudaSuccess) {
    cudaGetLastError();
    p = nullptr;
    return false;
  }
  p = static_cast<T*>(v);
  if (zero && cudaMemset(v, 0, bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

template <class T>
void free_device(T*& p) {
  if (p != nullptr) cudaFree(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

}  // namespace

int32_t VerifyEngine::tail_peer() const {
  const auto* t = static_cast<const DmTail*>(tail);
  return t != nullptr ? t->peer.view.device : -1;
}

cudaStream_t VerifyEngine::tail_peer_stream() const {
  const auto* t = static_cast<const DmTail*>(tail);
  return t != nullptr && t->peer.view.device >= 0 ? t->peer.stream : nullptr;
}

void VerifyEngine::setup_head_split() {
  const int32_t peer = tail_peer();
  if (head == nullptr || head->weights == nullptr || head->proxy != nullptr || peer < 0 || peer == device) return;
  const int64_t V = vocab_rows > 0 ? vocab_rows : head->n_vocab;
  const int32_t E = head->n_embd;
  if (V < 1 || E < 1 || head->bytes == 0 || head->bytes % static_cast<uint64_t>(V) != 0) return;
  const auto R = static_cast<uint64_t>(head->bytes / static_cast<uint64_t>(V));
  const auto type = static_cast<int32_t>(head->type);
  const int32_t T = capacity, t = std::min<int32_t>(capacity, 8);
  if (T < 1) return;
  drop_head_split();
  const auto* weights = static_cast<const uint8_t*>(head->weights);

  if (head->panels != 0 && pieces.head_words_b != nullptr && end_layer == geometry.layers &&
      screened_split_ok(type, V, E, t, device, peer)) {
    const int32_t f = screened_split_rows(V, device, peer);
    const auto P = static_cast<uint64_t>(V - f);
    const uint64_t in_bytes = kernels::q80p_rows_bytes(E, t);
    bool ok = true;
    {
      core::DeviceScope on(peer);
      ok = device_block(peer_head_rows, R * P, false) && device_block(peer_head_in, in_bytes, true) &&
           device_block(peer_head_out, P * static_cast<uint64_t>(t) * 4, true) &&
           device_block(peer_vscratch, kernels::vscratch_bytes(), true) &&
           cudaMemcpyPeer(peer_head_rows, peer, weights + R * static_cast<uint64_t>(f), device, R * P) ==
               cudaSuccess &&
           cudaDeviceSynchronize() == cudaSuccess;
      if (ok) {
        try {
          kernels::q80p_vhead_prepare();
        } catch (const std::exception&) {
          ok = false;
        }
      }
    }
    if (ok) {
      core::DeviceScope on(device);
      ok = cudaEventCreateWithFlags(&screen_events[0], cudaEventDisableTiming) == cudaSuccess &&
           cudaEventCreateWithFlags(&screen_events[1], cudaEventDisableTiming) == cudaSuccess &&
           cudaStreamCreateWithFlags(&screen_stream, cudaStreamNonBlocking) == cudaSuccess &&
           shared_mapped(head_seq_map, kernels::q80p_mailbox_bytes()) && shared_mapped(head_rows_map, in_bytes) &&
           shared_mapped(head_list_map, kernels::q80p_list_bytes(8, static_cast<int>(P)));
    }
    if (!ok) {
      cudaGetLastError();
      drop_head_split();
      platform::log_warning(kTag, "the head stays whole on CUDA0: no room for the peer's share");
      return;
    }
    head_split_rows = f;
    head_peer = peer;
    screened_split = true;
    peer_head_seq = 0;
    peer_list = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(peer_head_in) + in_bytes - 16);
    // A trial run of the peer's three steps over every one of its rows.
    bool ran = true;
    {
      core::DeviceScope on(peer);
      cudaStream_t s = tail_peer_stream();
      auto* vs = static_cast<kernels::VScratch*>(peer_vscratch);
      auto* mailbox = static_cast<uint32_t*>(head_seq_map.dev);
      try {
        kernels::q80p_vhead_fetch(head_rows_map.dev, mailbox, peer_head_in, peer_list, E, t, vs, s);
        kernels::q80p_vhead(peer_head_rows, peer_head_in, peer_head_out, E, static_cast<int>(P), t, peer_list, vs,
                            s, -1, nullptr, mailbox);
        kernels::q80p_vhead_list(peer_head_out, static_cast<int>(P), t, peer_list, vs, head_list_map.dev, mailbox, s);
        ran = cudaStreamSynchronize(s) == cudaSuccess;
      } catch (const std::exception&) {
        ran = false;
      }
    }
    if (!ran) {
      cudaGetLastError();
      drop_head_split();
      platform::log_warning(kTag, "the head stays whole on CUDA0: the peer's share did not run");
      return;
    }
    platform::log_info(kTag, "the head is split by vocabulary: CUDA0 screens %d rows, the peer %d", f,
                       static_cast<int>(P));
    return;
  }

  const int32_t r = plain_split_rows(static_cast<int64_t>(R), type, V, E, t, device, peer);
  if (r == 0) return;
  const auto P = static_cast<uint64_t>(V - r);
  const uint64_t in_bytes = kernels::native_q8_1_bytes(E, T);
  bool ok = true;
  {
    core::DeviceScope on(peer);
    ok = device_block(peer_head_rows, R * P, false) && device_block(peer_head_in, in_bytes, true) &&
         device_block(peer_head_out, P * static_cast<uint64_t>(T) * 4, true) &&
         cudaStreamCreateWithFlags(&peer_head_stream, cudaStreamNonBlocking) == cudaSuccess &&
         cudaEventCreateWithFlags(&peer_head_event, cudaEventDisableTiming) == cudaSuccess &&
         cudaMemcpyPeer(peer_head_rows, peer, weights + R * static_cast<uint64_t>(r), device, R * P) == cudaSuccess &&
         cudaDeviceSynchronize() == cudaSuccess;
  }
  if (ok) {
    core::DeviceScope on(device);
    ok = device_block(head_local_out, static_cast<uint64_t>(r) * static_cast<uint64_t>(T) * 4, true) &&
         cudaEventCreateWithFlags(&head_event, cudaEventDisableTiming) == cudaSuccess &&
         cudaHostAlloc(&head_in_host, in_bytes, cudaHostAllocPortable) == cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&head_out_host), P * static_cast<uint64_t>(T) * 4,
                       cudaHostAllocPortable) == cudaSuccess;
  }
  if (!ok) {
    cudaGetLastError();
    drop_head_split();
    platform::log_warning(kTag, "the head stays whole on CUDA0: no room for the peer's share");
    return;
  }
  head_split_rows = r;
  head_peer = peer;
  platform::log_info(kTag, "the head is split by vocabulary: CUDA0 %d rows, the peer %d rows", r,
                     static_cast<int>(P));
}

bool VerifyEngine::launch_head_share(int32_t tokens, std::string& error) {
  cudaStream_t s = tail_peer_stream();
  head_share_on = false;
  if (!screened_split || !exact_pending || s == nullptr || head_split_rows < 1) return true;
  const int64_t V = vocab_rows > 0 ? vocab_rows : head->n_vocab;
  const int32_t E = head->n_embd, t = std::min<int32_t>(tokens, 8);
  const auto P = static_cast<int>(V - head_split_rows);
  // Sequence numbers never use bit 31 nor 0: -1 and the largest step to 1.
  const int64_t next = static_cast<int64_t>(peer_head_seq) + 1;
  peer_head_seq = next <= 0 || next > 0x7FFFFFFF ? 1 : static_cast<int32_t>(next);
  __atomic_store_n(static_cast<uint32_t*>(head_seq_map.host), static_cast<uint32_t>(peer_head_seq),
                   __ATOMIC_RELEASE);
  core::DeviceScope on(tail_peer());
  auto* vs = static_cast<kernels::VScratch*>(peer_vscratch);
  auto* mailbox = static_cast<uint32_t*>(head_seq_map.dev);
  try {
    kernels::q80p_vhead_fetch(head_rows_map.dev, mailbox, peer_head_in, peer_list, E, t, vs, s);
    kernels::q80p_vhead(peer_head_rows, peer_head_in, peer_head_out, E, P, t, peer_list, vs, s, -1, nullptr, mailbox);
    kernels::q80p_vhead_list(peer_head_out, P, t, peer_list, vs, head_list_map.dev, mailbox, s);
  } catch (const std::exception& ex) {
    error = std::string("verify: the peer's share of the head: ") + ex.what();
    return false;
  }
  if (const cudaError_t rc = cudaPeekAtLastError(); rc != cudaSuccess) {
    error = std::string("verify: the peer's share of the head: ") + cudaGetErrorString(rc);
    return false;
  }
  head_share_on = true;
  return true;
}

void VerifyEngine::drop_head_split() {
  const int32_t peer = tail_peer() >= 0 ? tail_peer() : head_peer;
  if (peer >= 0) {
    core::DeviceScope on(peer);
    if (peer_head_stream != nullptr) {
      cudaStreamSynchronize(peer_head_stream);
      cudaStreamDestroy(peer_head_stream);
    }
    if (cudaStream_t s = tail_peer_stream(); s != nullptr) cudaStreamSynchronize(s);
    if (peer_head_event != nullptr) cudaEventDestroy(peer_head_event);
    free_device(peer_head_rows);
    free_device(peer_head_in);
    free_device(peer_head_out);
    free_device(peer_vscratch);
  }
  {
    core::DeviceScope on(device);
    if (screen_stream != nullptr) {
      cudaStreamSynchronize(screen_stream);
      cudaStreamDestroy(screen_stream);
    }
    free_device(head_local_out);
    for (cudaEvent_t* ev : {&head_event, &screen_events[0], &screen_events[1]})
      if (*ev != nullptr) cudaEventDestroy(*ev);
    if (head_in_host != nullptr) cudaFreeHost(head_in_host);
    if (head_out_host != nullptr) cudaFreeHost(head_out_host);
    for (MappedBlock* b : {&head_seq_map, &head_rows_map, &head_list_map}) free_shared(*b);
  }
  head_split_rows = 0;
  head_peer = -1;
  screened_split = false;
  head_share_on = false;
  peer_head_rows = peer_head_in = nullptr;
  peer_head_out = head_local_out = head_out_host = nullptr;
  head_in_host = nullptr;
  peer_head_stream = screen_stream = nullptr;
  peer_head_event = head_event = nullptr;
  screen_events = {};
  peer_list = nullptr;
  peer_vscratch = nullptr;
}

}  // namespace trevik::models::qwen4exp
