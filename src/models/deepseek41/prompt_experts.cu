#include "models/deepseek41/prompt_experts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/gpu/device_scope.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {

namespace {

__global__ void __launch_bounds__(256) k_wsum_tokens(const float* rows, const int32_t* row_of, const float* weights,
                                                     int32_t top_k, int32_t width, float* out) {
  const int64_t c = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (c >= width) return;
  const int64_t t = blockIdx.y;
  float s = 0.0f;
  for (int32_t k = 0; k < top_k; ++k) {
    const int64_t r = t * top_k + k;
    s = fmaf(weights[r], rows[static_cast<int64_t>(row_of[r]) * width + c], s);
  }
  out[t * width + c] = s;
}

std::string cuda_failure(const char* what, cudaError_t e) {
  cudaGetLastError();
  return std::string("deepseek41: ") + what + ": " + cudaGetErrorString(e);
}

// The CPU pool's part of one run, on its own thread; joined on every path out of the run.
struct CpuPart {
  std::vector<kernels::cpu::CpuJob> jobs;
  std::vector<int32_t> tokens;  // tokens whose rows the CPU reads, in first-use order
  std::vector<int32_t> rows;    // routed rows given to the CPU, in job order
  std::vector<float> acts;      // the chunk's rows on the host
  std::vector<uint8_t> inputs;  // each token's row in the layer's CPU format
  std::vector<float> out;       // one row per CPU row
  std::thread thread;
  ~CpuPart() {
    if (thread.joinable()) thread.join();
  }
};

// The peer share's part of one run: the token lists it reads until `finish`; a run left
// unfinished on a path out is finished here, its error dropped.
struct PeerPart {
  std::vector<std::vector<int32_t>> tokens;
  std::vector<prefill::PeerShare::Expert> experts;
  prefill::PeerShare* share = nullptr;
  cudaStream_t stream = nullptr;
  ~PeerPart() {
    std::string dropped;
    if (share != nullptr) share->finish(stream, dropped);
  }
};

// g' = min(g, limit), u' = u clamped to +-limit (no clamp for a limit of 0), out = u' x SiLU(g').
// With tails, g and u are first scaled by the row's expert's gate and up scales and out by its
// output scale. The rounding steps are those of the card's own fused SwiGLU and quantization
// (u' x (g' / (1 + e^-g')), each step rounded to nearest), so that an expert gives the same
// activations on either card.
template <bool kTails>
__global__ void __launch_bounds__(256) k_swiglu_split(const float* gate_up, float* out, int64_t n, int32_t ffn,
                                                      float limit, ExpertTails tails) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= n) return;
  const int64_t row = i / ffn, c = i % ffn;
  float g = gate_up[row * 2 * ffn + c];
  float u = gate_up[row * 2 * ffn + ffn + c];
  float scale[3] = {1.0f, 1.0f, 1.0f};
  if (kTails) {
    int32_t e = tails.experts - 1;
    for (int32_t x = 0; x < tails.experts - 1; ++x)
      if (row < tails.row_bounds[x + 1]) {
        e = x;
        break;
      }
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(tails.base + tails.stride * static_cast<uint64_t>(e) +
                                                           tails.tail_offset);
    memcpy(scale, tail, sizeof scale);
    g = __fmul_rn(g, scale[0]);
    u = __fmul_rn(u, scale[1]);
  }
  if (limit > 0.0f) {
    g = fminf(g, limit);
    u = fminf(fmaxf(u, -limit), limit);
  }
  const float y = __fmul_rn(u, __fdiv_rn(g, __fadd_rn(1.0f, expf(-g))));
  out[i] = kTails ? __fmul_rn(y, scale[2]) : y;
}

}  // namespace

void swiglu_split(const float* gate_up, float* out, int64_t rows, int32_t ffn, float limit, cudaStream_t stream,
                  const ExpertTails* tails) {
  const int64_t n = rows * ffn;
  if (n <= 0) return;
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  if (tails != nullptr && tails->experts > 0)
    kernels::launch(s, k_swiglu_split<true>, gate_up, out, n, ffn, limit, *tails);
  else
    kernels::launch(s, k_swiglu_split<false>, gate_up, out, n, ffn, limit, ExpertTails{});
}

prefill::PeerShare::Layer share_layer(const PromptExpertLayer& L, int64_t ffn) {
  prefill::PeerShare::Layer s;
  s.gate_type = L.gate_type;
  s.down_type = L.down_type;
  s.up_type = -1;
  s.gate_bytes = static_cast<uint64_t>(L.up_offset);
  s.copy_bytes = static_cast<uint64_t>(L.blob_bytes);
  s.blob_stride = static_cast<uint64_t>(L.stride);
  s.pair_bytes = static_cast<uint64_t>(L.stride);
  s.down_offset = static_cast<uint64_t>(L.down_offset);
  s.down_bytes = static_cast<uint64_t>(L.stride);
  const float limit = L.limit;
  const int32_t f = static_cast<int32_t>(ffn);
  const bool tailed = L.gate_type == kNvfp4Type;
  const uint64_t stride = static_cast<uint64_t>(L.stride);
  const uint64_t tail_offset = static_cast<uint64_t>(L.blob_bytes - kScaleTailBytes);
  s.swiglu = [f, limit, tailed, stride, tail_offset](const float* in, float* out,
                                                     const prefill::PeerShare::Launch& launch, void* stream) {
    // The launch's experts lie in its group's staging from its first one on, at the stride.
    ExpertTails tails;
    if (tailed) {
      tails.base = reinterpret_cast<uint64_t>(launch.weights) + stride * static_cast<uint64_t>(launch.first);
      tails.stride = stride;
      tails.tail_offset = tail_offset;
      tails.row_bounds = launch.offsets;
      tails.experts = launch.experts;
    }
    swiglu_split(in, out, launch.row_count, f, limit, static_cast<cudaStream_t>(stream), tailed ? &tails : nullptr);
  };
  return s;
}

std::vector<int32_t> pick_cpu_experts(const std::vector<int32_t>& used, const std::vector<std::vector<int32_t>>& rows_of,
                                      const std::vector<uint8_t>& in_ram, int32_t ram, int32_t most_rows) {
  std::vector<int32_t> taken;
  int32_t cpu_rows = 0;
  for (int32_t j = 1; j <= kCpuExpertRows; ++j)
    for (int32_t e : used) {
      const size_t x = static_cast<size_t>(e);
      if (x >= in_ram.size() || !in_ram[x] || static_cast<int32_t>(rows_of[x].size()) != j ||
          std::find(taken.begin(), taken.end(), e) != taken.end())
        continue;
      if (cpu_rows + j > ram - static_cast<int32_t>(taken.size()) - 1 || cpu_rows + j > most_rows) break;
      taken.push_back(e);
      cpu_rows += j;
    }
  return taken;
}

void wsum_tokens(const float* rows, const int32_t* row_of, const float* weights, int32_t tokens, int32_t top_k,
                 int32_t width, float* out, cudaStream_t stream) {
  if (tokens <= 0 || width <= 0) return;
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((width + 255) / 256), static_cast<unsigned>(tokens));
  s.block = dim3(256);
  s.stream = stream;
  kernels::launch(s, k_wsum_tokens, rows, row_of, weights, top_k, width, out);
}

std::unique_ptr<PromptExperts> PromptExperts::create(int32_t device, int32_t tokens, int32_t top_k, int64_t width,
                                                     int64_t ffn, int64_t stride, std::string& error,
                                                     int32_t row_capacity) {
  namespace mmq = prefill::mmq;
  const uint64_t routed = static_cast<uint64_t>(std::max(tokens, 0)) * static_cast<uint64_t>(std::max(top_k, 0));
  uint64_t capacity = static_cast<uint64_t>(row_capacity);
  if (row_capacity <= 0)
    capacity = routed < 1024ull * static_cast<uint64_t>(std::max(top_k, 0)) ? 1024ull * static_cast<uint64_t>(top_k)
                                                                             : std::min<uint64_t>(routed, 16384);
  if (capacity < static_cast<uint64_t>(std::max(tokens, 1))) {
    error = "deepseek41: a launch row capacity of " + std::to_string(capacity) + " below the chunk's " +
            std::to_string(tokens) + " rows";
    return nullptr;
  }
  std::unique_ptr<PromptExperts> p(new PromptExperts());
  p->capacity_ = static_cast<int32_t>(capacity);
  p->device_ = device;
  p->tokens_ = tokens;
  p->top_k_ = top_k;
  p->width_ = width;
  p->ffn_ = ffn;
  p->stride_ = stride;
  core::DeviceScope scope(device);
  bool ok = tokens > 0 && top_k > 0 && width > 0 && ffn > 0 && stride > 0;
  const auto get = [&](auto*& ptr, uint64_t bytes) {
    void* v = nullptr;
    if (!ok || cudaMalloc(&v, bytes) != cudaSuccess) {
      ok = false;
      return;
    }
    p->owned_.push_back(v);
    ptr = static_cast<std::remove_reference_t<decltype(ptr)>>(v);
  };
  get(p->q8_chunk_, mmq::q8_1_bytes(static_cast<uint64_t>(tokens), width));
  // A launch's rows: at most the capacity.
  get(p->q8_rows_, mmq::q8_1_bytes(capacity, width));
  get(p->gate_up_, capacity * static_cast<uint64_t>(2 * ffn) * 4);
  get(p->q8_mid_, mmq::q8_1_bytes(capacity, ffn));
  get(p->expert_out_, routed * static_cast<uint64_t>(width) * 4);
  get(p->blobs_, static_cast<uint64_t>(kLaunchExperts) * static_cast<uint64_t>(stride));
  get(p->iota_, routed * 4);
  get(p->tokens_dev_, routed * 4);
  get(p->bounds_dev_, (kLaunchExperts + 1) * 4);
  get(p->row_map_dev_, routed * 4);
  void* pinned = nullptr;
  void* words = nullptr;
  if (ok && (cudaHostAlloc(&pinned, static_cast<uint64_t>(kLaunchExperts) * static_cast<uint64_t>(stride),
                           cudaHostAllocPortable) != cudaSuccess ||
             cudaHostAlloc(&words, (3 * routed + kLaunchExperts + 1) * 4, cudaHostAllocPortable) != cudaSuccess))
    ok = false;
  p->staging_ = static_cast<uint8_t*>(pinned);
  p->host_words_ = static_cast<int32_t*>(words);
  if (!ok) {
    cudaGetLastError();
    error = "out of device memory for the prompt experts";
    return nullptr;
  }
  p->mmq_ = mmq::make_context();
  mmq::iota(p->iota_, static_cast<int64_t>(routed), nullptr);
  if (cudaDeviceSynchronize() != cudaSuccess) {
    error = cuda_failure("the prompt experts' row ids", cudaGetLastError());
    return nullptr;
  }
  return p;
}

PromptExperts::~PromptExperts() {
  // A tier's share outlives this path: its next run must not find weights prepared here.
  drop_prepared();
  core::DeviceScope scope(device_);
  stop_reader();
  if (copy_st_) cudaStreamSynchronize(copy_st_);
  for (const RingMark& m : marks_) cudaEventDestroy(m.event);
  for (cudaEvent_t e : free_events_) cudaEventDestroy(e);
  for (RingEntry& r : ring_) {
    if (r.staged) cudaEventDestroy(r.staged);
    if (r.consumed) cudaEventDestroy(r.consumed);
  }
  if (copy_st_) cudaStreamDestroy(copy_st_);
  for (void* v : owned_host_) cudaFreeHost(v);
  for (void* v : owned_) cudaFree(v);
  if (staging_) cudaFreeHost(staging_);
  if (host_words_) cudaFreeHost(host_words_);
}

void PromptExperts::products(const PromptExpertLayer& L, const uint8_t* blobs, int32_t count, const int32_t* bounds,
                             int32_t cols, int32_t widest, int32_t first_out, cudaStream_t stream) {
  namespace mmq = prefill::mmq;
  mmq::MmqProduct q;
  q.x = blobs;
  q.type = L.gate_type;
  q.rows = ffn_;
  q.k = width_;
  q.expert_stride = L.stride;
  q.experts = count;
  q.y = q8_rows_;
  q.bounds = bounds;
  q.ids_dst = iota_;
  q.columns = cols;
  q.max_columns = widest;
  q.dst = gate_up_;
  q.dst_stride = 2 * ffn_;
  mmq::mul_mat_q(mmq_, q, stream);
  q.x = blobs + L.up_offset;
  q.dst = gate_up_ + ffn_;
  mmq::mul_mat_q(mmq_, q, stream);
  // NVFP4 blobs carry their tensor scales in a tail: each launch row takes its expert's.
  mmq::ExpertScales tails;
  if (L.gate_type == kNvfp4Type) {
    tails.factor_base = blobs;
    tails.factor_stride = static_cast<uint64_t>(L.stride);
    tails.factor_offset = static_cast<uint64_t>(L.blob_bytes - kScaleTailBytes);
    tails.bounds = bounds;
    tails.experts = count;
  }
  mmq::swiglu_clamped_quantize(gate_up_, nullptr, q8_mid_, L.down_type, cols, ffn_, L.limit, stream,
                               L.gate_type == kNvfp4Type ? &tails : nullptr, true);
  mmq::MmqProduct d;
  d.x = blobs + L.down_offset;
  d.type = L.down_type;
  d.rows = width_;
  d.k = ffn_;
  d.expert_stride = L.stride;
  d.experts = count;
  d.y = q8_mid_;
  d.bounds = bounds;
  d.ids_dst = iota_ + first_out;
  d.columns = cols;
  d.max_columns = widest;
  d.dst = expert_out_;
  d.dst_stride = width_;
  mmq::mul_mat_q(mmq_, d, stream);
}

bool PromptExperts::ensure_ring(int32_t experts, int32_t read_slots) {
  const auto device_block = [&](auto*& ptr, uint64_t bytes) {
    void* v = nullptr;
    if (cudaMalloc(&v, bytes) != cudaSuccess) return false;
    owned_.push_back(v);
    ptr = static_cast<std::remove_reference_t<decltype(ptr)>>(v);
    return true;
  };
  const auto host_block = [&](auto*& ptr, uint64_t bytes) {
    void* v = nullptr;
    if (cudaHostAlloc(&v, bytes, cudaHostAllocPortable) != cudaSuccess) return false;
    owned_host_.push_back(v);
    ptr = static_cast<std::remove_reference_t<decltype(ptr)>>(v);
    return true;
  };
  bool ok = true;
  if (!ring_ready_) {
    ok = cudaStreamCreateWithFlags(&copy_st_, cudaStreamNonBlocking) == cudaSuccess;
    for (RingEntry& r : ring_) {
      ok = ok && device_block(r.blobs, static_cast<uint64_t>(kLaunchExperts) * static_cast<uint64_t>(stride_)) &&
           cudaEventCreateWithFlags(&r.staged, cudaEventDisableTiming) == cudaSuccess &&
           cudaEventCreateWithFlags(&r.consumed, cudaEventDisableTiming) == cudaSuccess &&
           cudaEventRecord(r.consumed, copy_st_) == cudaSuccess && cudaEventRecord(r.staged, copy_st_) == cudaSuccess;
    }
    ring_ready_ = ok;
  }
  // Each launch of a layer takes its expert count + 1 bound words: at most 2 x experts.
  const int32_t words = 2 * experts + 16;
  if (ok && ring_bound_words_ < words) {
    ok = device_block(ring_bounds_dev_, static_cast<uint64_t>(words) * 4) &&
         host_block(ring_bounds_host_, static_cast<uint64_t>(words) * 4);
    if (ok) ring_bound_words_ = words;
  }
  if (ok && read_slots_ < read_slots) {
    ok = host_block(read_ring_, static_cast<uint64_t>(read_slots) * static_cast<uint64_t>(stride_));
    if (ok) read_slots_ = read_slots;
  }
  if (!ok) cudaGetLastError();
  return ok;
}

void PromptExperts::retire_marks(bool wait_oldest) {
  if (wait_oldest && !marks_.empty()) cudaEventSynchronize(marks_.front().event);
  int64_t release = -1;
  while (!marks_.empty() && cudaEventQuery(marks_.front().event) == cudaSuccess) {
    release = marks_.front().release;
    free_events_.push_back(marks_.front().event);
    marks_.pop_front();
  }
  cudaGetLastError();  // a query of a pending event reports "not ready"
  if (release < 0) return;
  {
    std::lock_guard<std::mutex> lock(ring_mu_);
    released_ = release;
  }
  ring_cv_.notify_all();
}

bool PromptExperts::wait_read(int64_t q, std::string& error) {
  for (;;) {
    retire_marks(false);
    std::unique_lock<std::mutex> lock(ring_mu_);
    if (!read_failed_ && q < reads_done_) return true;
    if (!read_failed_ && marks_.empty()) ring_cv_.wait(lock, [&] { return q < reads_done_ || read_failed_; });
    if (read_failed_) {
      error = "deepseek41: short read of an expert blob";
      return false;
    }
    if (q < reads_done_) return true;
    // The reader waits for slots that copies still read: free the oldest.
    lock.unlock();
    retire_marks(true);
  }
}

void PromptExperts::drop_prepared() {
  if (prepared_share_ != nullptr) prepared_share_->prepare(prefill::PeerShare::Layer{}, {});
  prepared_share_ = nullptr;
  prepared_layer_ = -1;
}

void PromptExperts::prepare_peer(const PromptExpertLayer& L, const PeerSpec& peer, const BlobLocator& where,
                                 const std::vector<uint8_t>& to_peer) {
  drop_prepared();
  if (peer.share == nullptr || peer.share->empty()) return;
  std::vector<prefill::PeerShare::Expert> list;
  for (int32_t e = 0; e < L.experts && static_cast<size_t>(e) < to_peer.size(); ++e) {
    if (to_peer[static_cast<size_t>(e)] == 0) continue;
    prefill::PeerShare::Expert x;
    const void* second = peer.second_card ? peer.second_card(e) : nullptr;
    const BlobPlace at = second == nullptr && where ? where(e) : BlobPlace{};
    // An expert the peer cannot reach: its run refuses the layer, nothing to prepare.
    if (second == nullptr && (at.ptr == nullptr || at.device)) return;
    x.blob = static_cast<const uint8_t*>(second != nullptr ? second : at.ptr);
    x.on_device = second != nullptr;
    list.push_back(x);
  }
  if (list.empty()) return;
  peer.share->prepare(share_layer(L, ffn_), list);
  prepared_share_ = peer.share;
  prepared_layer_ = L.layer;
}

void PromptExperts::stop_reader() {
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(ring_mu_);
      stop_ = true;
    }
    ring_cv_.notify_all();
    reader_.join();
  }
}

int PromptExperts::stream_layer(const PromptExpertLayer& L, int32_t rows,
                                const std::vector<std::vector<int32_t>>& rows_of, const float* act,
                                const float* weights, float* out, const BlobLocator& where, const BlobReader& read,
                                const StreamSpec& ring, const PeerSpec* peer_spec, cudaStream_t stream,
                                std::string& error) {
  namespace mmq = prefill::mmq;
  const int32_t k = top_k_, routed = rows * k, X = L.experts;
  const auto peer = [&](int32_t e) {
    return ring.to_peer != nullptr && static_cast<size_t>(e) < ring.to_peer->size() && (*ring.to_peer)[static_cast<size_t>(e)] != 0;
  };
  std::vector<BlobPlace> at(static_cast<size_t>(X));
  std::vector<int32_t> read_index(static_cast<size_t>(X), -1), file;
  for (int32_t e = 0; e < X; ++e) {
    if (peer(e)) continue;
    at[static_cast<size_t>(e)] = where ? where(e) : BlobPlace{};
    if (at[static_cast<size_t>(e)].ptr == nullptr) {
      read_index[static_cast<size_t>(e)] = static_cast<int32_t>(file.size());
      file.push_back(e);
    }
  }
  if (!file.empty() && ring.read_slots < kLaunchExperts) return 0;
  // The marked experts with rows go through the peer share, each from its second-card slot or
  // its host place.
  // With a share, every marked expert is listed (those without rows too), in ascending id: the
  // list a prepare of the layer named.
  const bool shared = peer_spec != nullptr && peer_spec->share != nullptr && !peer_spec->share->empty();
  std::vector<int32_t> peer_list;
  std::vector<const void*> peer_blob;
  std::vector<uint8_t> peer_on_card;
  for (int32_t e = 0; e < X; ++e) {
    if (!peer(e) || (!shared && rows_of[static_cast<size_t>(e)].empty())) continue;
    if (!shared) {
      error = "deepseek41: missing peer share";
      return -1;
    }
    const void* second = peer_spec->second_card ? peer_spec->second_card(e) : nullptr;
    const BlobPlace p = where ? where(e) : BlobPlace{};
    if (second == nullptr && (p.ptr == nullptr || p.device)) {
      error = "deepseek41: expert " + std::to_string(e) + " of layer " + std::to_string(L.layer) +
              " was given to the peer card, which cannot reach its blob";
      return -1;
    }
    peer_list.push_back(e);
    peer_blob.push_back(second != nullptr ? second : p.ptr);
    peer_on_card.push_back(second != nullptr ? 1 : 0);
  }
  if (!ensure_ring(X, file.empty() ? 0 : ring.read_slots)) return 0;
  const int64_t slots = file.empty() ? 1 : ring.read_slots;
  // A fresh ring: the last layer's copies done, its marks recycled, the counters reset.
  stop_reader();
  cudaStreamSynchronize(copy_st_);
  for (const RingMark& m : marks_) free_events_.push_back(m.event);
  marks_.clear();
  reads_done_ = released_ = 0;
  stop_ = read_failed_ = false;
  last_streamed_ = true;
  // The reader and its copies end before the lists they read go out of scope.
  struct Stop {
    PromptExperts* self;
    ~Stop() {
      self->stop_reader();
      cudaStreamSynchronize(self->copy_st_);
    }
  } stop_at_exit{this};
  std::atomic<int64_t> reads{0};
  if (!file.empty()) {
    reader_ = std::thread([this, &file, &read, &reads, slots, bytes = L.blob_bytes] {
      const int64_t n = static_cast<int64_t>(file.size());
      for (int64_t c = 0; c < n;) {
        int64_t end = 0;
        {
          std::unique_lock<std::mutex> lock(ring_mu_);
          ring_cv_.wait(lock, [&] { return stop_ || c < released_ + slots; });
          if (stop_) return;
          end = std::min(n, released_ + slots);
        }
        std::atomic<int64_t> next{c};
        std::atomic<bool> ok{true};
        const auto claim = [&] {
          for (int64_t x; (x = next.fetch_add(1)) < end;) {
            uint8_t* slot = read_ring_ + (x % slots) * stride_;
            if (!read || !read(file[static_cast<size_t>(x)], slot)) ok.store(false);
            reads.fetch_add(1);
          }
        };
        (void)bytes;
        std::vector<std::thread> extra;
        for (int64_t i = 1; end - c >= 2 && i < std::min<int64_t>(end - c, 8); ++i) extra.emplace_back(claim);
        claim();
        for (std::thread& t : extra) t.join();
        {
          std::lock_guard<std::mutex> lock(ring_mu_);
          if (!ok.load()) read_failed_ = true;
          reads_done_ = end;
        }
        ring_cv_.notify_all();
        c = end;
      }
    });
  }
  // The card's rows in expert order: each expert's rows after those of the experts below it.
  int32_t* host_tokens = host_words_ + routed;
  int32_t* host_map = host_words_ + 2 * routed;
  std::vector<int32_t> prefix(static_cast<size_t>(X) + 1, 0);
  int32_t j = 0;
  for (int32_t e = 0; e < X; ++e) {
    if (!peer(e))
      for (int32_t r : rows_of[static_cast<size_t>(e)]) {
        host_map[r] = j;
        host_tokens[j++] = r / k;
      }
    prefix[static_cast<size_t>(e) + 1] = j;
  }
  cudaError_t e = cudaSuccess;
  if (j > 0) {
    e = cudaMemcpyAsync(tokens_dev_, host_tokens, static_cast<size_t>(j) * 4, cudaMemcpyHostToDevice, stream);
    mmq::quantize(act, nullptr, q8_chunk_, L.gate_type, width_, width_, rows, stream);
  }
  // The peer's rows after the card's, in list order.
  PeerPart peer_part;
  if (!peer_list.empty()) {
    int32_t next_row = j;
    peer_part.tokens.resize(peer_list.size());
    for (size_t i = 0; i < peer_list.size(); ++i) {
      for (int32_t r : rows_of[static_cast<size_t>(peer_list[i])]) {
        peer_part.tokens[i].push_back(r / k);
        host_map[r] = next_row++;
      }
      prefill::PeerShare::Expert x;
      x.blob = static_cast<const uint8_t*>(peer_blob[i]);
      x.on_device = peer_on_card[i] != 0;
      x.rows = peer_part.tokens[i].data();
      x.count = static_cast<int32_t>(peer_part.tokens[i].size());
      peer_part.experts.push_back(x);
    }
    const bool prepared = prepared_share_ == peer_spec->share && prepared_layer_ == L.layer;
    prepared_share_ = nullptr;
    prepared_layer_ = -1;
    if (!peer_spec->share->run(share_layer(L, ffn_), act, rows, peer_part.experts,
                               expert_out_ + static_cast<int64_t>(j) * width_, stream, error))
      return -1;
    if (prepared) ++prepared_peer_runs_;
    peer_part.share = peer_spec->share;
    peer_part.stream = stream;
    last_peer_ = peer_list;
  }
  // The next layer's share is prepared while this one's launches run.
  if (ring.after_peer) ring.after_peer();
  const int32_t G = (X + kLaunchExperts - 1) / kLaunchExperts;
  int32_t staged = 0, bounds_used = 0;
  // Stages group s into ring entry s mod 6.
  const auto stage = [&](int32_t s) {
    RingEntry& entry = ring_[s % kRingGroups];
    int64_t q = -1;
    for (int32_t i = 0; i < kLaunchExperts && s * kLaunchExperts + i < X; ++i)
      q = std::max<int64_t>(q, read_index[static_cast<size_t>(s * kLaunchExperts + i)]);
    if (q >= 0 && !wait_read(q, error)) return false;
    cudaError_t c = cudaStreamWaitEvent(copy_st_, entry.consumed, 0);
    for (int32_t i = 0; c == cudaSuccess && i < kLaunchExperts && s * kLaunchExperts + i < X; ++i) {
      const int32_t ex = s * kLaunchExperts + i;
      if (peer(ex)) continue;
      uint8_t* dst = entry.blobs + static_cast<int64_t>(i) * L.stride;
      const BlobPlace& p = at[static_cast<size_t>(ex)];
      const void* src = p.ptr != nullptr ? p.ptr : read_ring_ + (read_index[static_cast<size_t>(ex)] % slots) * stride_;
      c = cudaMemcpyAsync(dst, src, static_cast<size_t>(L.blob_bytes),
                          p.ptr != nullptr && p.device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, copy_st_);
    }
    if (c == cudaSuccess) c = cudaEventRecord(entry.staged, copy_st_);
    if (c == cudaSuccess && q >= 0) {
      cudaEvent_t ev = nullptr;
      if (!free_events_.empty()) {
        ev = free_events_.back();
        free_events_.pop_back();
      } else if (cudaEventCreateWithFlags(&ev, cudaEventDisableTiming) != cudaSuccess) {
        cudaGetLastError();
        error = "deepseek41: cannot create a ring event";
        return false;
      }
      c = cudaEventRecord(ev, copy_st_);
      marks_.push_back({ev, q + 1});
    }
    if (c != cudaSuccess) {
      error = cuda_failure("the ring's expert blobs", c);
      return false;
    }
    ++last_groups_;
    return true;
  };
  for (int32_t g = 0; g < G && e == cudaSuccess; ++g) {
    while (staged <= g)
      if (!stage(staged++)) return -1;
    RingEntry& entry = ring_[g % kRingGroups];
    e = cudaStreamWaitEvent(stream, entry.staged, 0);
    const int32_t H = std::min(X, (g + 1) * kLaunchExperts);
    for (int32_t D = g * kLaunchExperts; D < H && e == cudaSuccess;) {
      const auto n_of = [&](int32_t x) {
        return peer(x) ? 0 : static_cast<int32_t>(rows_of[static_cast<size_t>(x)].size());
      };
      if (n_of(D) == 0) {
        ++D;
        continue;
      }
      // From D while the rows stay within the capacity; peer-marked and empty experts inside
      // get empty bounds.
      int32_t cols = 0, widest = 0, last = D;
      for (int32_t x = D; x < H; ++x) {
        const int32_t n = n_of(x);
        if (x > D && cols + n > capacity_) break;
        cols += n;
        widest = std::max(widest, n);
        if (n > 0) last = x;
      }
      const int32_t count = last - D + 1;
      int32_t* bounds = ring_bounds_host_ + bounds_used;
      for (int32_t i = 0; i <= count; ++i)
        bounds[i] = prefix[static_cast<size_t>(D + i)] - prefix[static_cast<size_t>(D)];
      e = cudaMemcpyAsync(ring_bounds_dev_ + bounds_used, bounds, static_cast<size_t>(count + 1) * 4,
                          cudaMemcpyHostToDevice, stream);
      if (e != cudaSuccess) break;
      mmq::gather_q8(q8_chunk_, rows, tokens_dev_ + prefix[static_cast<size_t>(D)], q8_rows_, cols, width_, stream);
      products(L, entry.blobs + static_cast<int64_t>(D - g * kLaunchExperts) * L.stride, count,
               ring_bounds_dev_ + bounds_used, cols, widest, prefix[static_cast<size_t>(D)], stream);
      bounds_used += count + 1;
      ++last_launches_;
      D = last + 1;
    }
    if (e == cudaSuccess) e = cudaEventRecord(entry.consumed, stream);
    // Keep the ring six groups ahead.
    while (e == cudaSuccess && staged < std::min(G, g + 1 + kRingGroups))
      if (!stage(staged++)) return -1;
  }
  if (e == cudaSuccess && peer_part.share != nullptr) {
    peer_part.share = nullptr;
    if (!peer_spec->share->finish(stream, error)) return -1;
  }
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(row_map_dev_, host_map, static_cast<size_t>(routed) * 4, cudaMemcpyHostToDevice, stream);
  if (e != cudaSuccess) {
    error = cuda_failure("the streamed layer", e);
    return -1;
  }
  wsum_tokens(expert_out_, row_map_dev_, weights, rows, k, static_cast<int32_t>(width_), out, stream);
  e = cudaStreamSynchronize(stream);
  last_ring_reads_ = reads.load();
  if (e != cudaSuccess) {
    error = cuda_failure("cudaStreamSynchronize(stream)", e);
    return -1;
  }
  return 1;
}

bool PromptExperts::run(const PromptExpertLayer& L, int32_t rows, const float* act, const int32_t* ids_dev,
                        const float* weights_dev, float* out, const BlobLocator& where, const BlobReader& read,
                        cudaStream_t stream, std::string& error, const CpuShareSpec* cpu,
                        const StreamSpec* ring, const PeerSpec* peer) {
  namespace mmq = prefill::mmq;
  last_launches_ = 0;
  last_cpu_.clear();
  last_streamed_ = false;
  last_groups_ = 0;
  last_ring_reads_ = 0;
  last_peer_.clear();
  if (rows < 1 || rows > tokens_ || L.stride > stride_ || L.stride < L.blob_bytes || L.experts < 1) {
    error = "deepseek41: prompt experts of " + std::to_string(rows) + " rows (at most " + std::to_string(tokens_) +
            ")";
    return false;
  }
  if (!mmq::covers(L.gate_type) || !mmq::covers(L.down_type) || !mmq::has_tile(L.gate_type, ffn_) ||
      !mmq::has_tile(L.down_type, width_)) {
    error = "deepseek41: the prompt MMQ path does not cover the expert format of layer " + std::to_string(L.layer);
    return false;
  }
  core::DeviceScope scope(device_);
  const int32_t k = top_k_;
  const int32_t routed = rows * k;
  int32_t* host_ids = host_words_;
  int32_t* host_tokens = host_words_ + routed;
  int32_t* host_map = host_words_ + 2 * routed;
  int32_t* host_bounds = host_words_ + 3 * routed;
  cudaError_t e = cudaMemcpyAsync(host_ids, ids_dev, static_cast<size_t>(routed) * 4, cudaMemcpyDeviceToHost, stream);
  if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) {
    error = cuda_failure("cudaMemcpyAsync(host_ids_, ids, (size_t) rows * top_k * 4, cudaMemcpyDeviceToHost, stream)", e);
    return false;
  }
  std::vector<std::vector<int32_t>> rows_of(static_cast<size_t>(L.experts));
  std::vector<int32_t> used;
  for (int32_t r = 0; r < routed; ++r) {
    const int32_t id = host_ids[r];
    if (id < 0 || id >= L.experts) {
      error = "deepseek41: router returned a bad expert id";
      return false;
    }
    if (rows_of[static_cast<size_t>(id)].empty()) used.push_back(id);
    rows_of[static_cast<size_t>(id)].push_back(r);
  }
  std::sort(used.begin(), used.end());
  // A chunk of the stream bound's routed rows or more streams every expert of the layer.
  const bool streams = ring != nullptr && routed >= (cpu != nullptr ? cpu->stream_rows : kStreamRoutedRows);
  // Weights prepared for another layer or share are cleared: the share's next run must name them.
  if (prepared_share_ != nullptr &&
      !(streams && peer != nullptr && peer->share == prepared_share_ && prepared_layer_ == L.layer))
    drop_prepared();
  if (streams) {
    const int r = stream_layer(L, rows, rows_of, act, weights_dev, out, where, read, *ring, peer, stream, error);
    if (r != 0) return r > 0;
    drop_prepared();  // declined: the launch path lists its own experts
  }
  // The CPU pool's share of a short chunk: its experts leave the card's launches, their rows
  // take the output rows after the card's and the peer's.
  const int64_t stream_from = cpu != nullptr ? cpu->stream_rows : kStreamRoutedRows;
  CpuPart side;
  uint64_t cpu_stride = 0;
  if (cpu != nullptr && cpu->pool != nullptr && cpu->layout != nullptr && routed < cpu->stream_rows &&
      !(cpu->peer_share && rows >= cpu->row_cut)) {
    std::vector<uint8_t> in_ram(static_cast<size_t>(L.experts), 0);
    std::vector<const void*> ram_ptr(static_cast<size_t>(L.experts), nullptr);
    int32_t ram = 0;
    for (int32_t ex : used) {
      const BlobPlace at = where ? where(ex) : BlobPlace{};
      if (at.ptr != nullptr && !at.device && at.ram) {
        in_ram[static_cast<size_t>(ex)] = 1;
        ram_ptr[static_cast<size_t>(ex)] = at.ptr;
        ++ram;
      }
    }
    if (ram > 0) last_cpu_ = pick_cpu_experts(used, rows_of, in_ram, ram, cpu->most_rows);
    if (!last_cpu_.empty()) {
      std::vector<int32_t> slot(static_cast<size_t>(rows), -1);
      int32_t out_row = 0;
      for (int32_t ex : last_cpu_) {
        kernels::cpu::CpuJob job;
        job.blob = ram_ptr[static_cast<size_t>(ex)];
        const auto& list = rows_of[static_cast<size_t>(ex)];
        job.rows = static_cast<int32_t>(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          const int32_t t = list[i] / k;
          if (slot[static_cast<size_t>(t)] < 0) {
            slot[static_cast<size_t>(t)] = static_cast<int32_t>(side.tokens.size());
            side.tokens.push_back(t);
          }
          // Pointers into the buffers are set once their sizes are known (below).
          job.aux[i] = reinterpret_cast<const void*>(static_cast<intptr_t>(slot[static_cast<size_t>(t)]));
          job.out[i] = reinterpret_cast<float*>(static_cast<intptr_t>(out_row++));
          side.rows.push_back(list[i]);
        }
        side.jobs.push_back(job);
      }
      const std::vector<int32_t> keep = [&] {
        std::vector<int32_t> v;
        for (int32_t ex : used)
          if (std::find(last_cpu_.begin(), last_cpu_.end(), ex) == last_cpu_.end()) v.push_back(ex);
        return v;
      }();
      used = keep;
      const uint64_t in_stride = (cpu->layout->gate_act_bytes + 63) / 64 * 64;
      side.inputs.assign(side.tokens.size() * in_stride, 0);
      side.out.assign(side.rows.size() * static_cast<size_t>(width_), 0.0f);
      for (kernels::cpu::CpuJob& job : side.jobs)
        for (int32_t i = 0; i < job.rows; ++i) {
          job.in[i] = side.inputs.data() + static_cast<uint64_t>(reinterpret_cast<intptr_t>(job.aux[i])) * in_stride;
          job.out[i] = side.out.data() + static_cast<size_t>(reinterpret_cast<intptr_t>(job.out[i])) *
                                             static_cast<size_t>(width_);
          job.aux[i] = nullptr;
        }
      side.acts.resize(static_cast<size_t>(rows) * static_cast<size_t>(width_));
      e = cudaMemcpyAsync(side.acts.data(), act, side.acts.size() * sizeof(float), cudaMemcpyDeviceToHost, stream);
      if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
      if (e != cudaSuccess) {
        cudaGetLastError();
        error = "deepseek41: reading a short read's activations failed";
        last_cpu_.clear();
        return false;
      }
      cpu_stride = in_stride;
    }
  }
  // The peer card's share: the experts on the second card and a cost-chosen part of the RAM
  // ones (the highest ids first), their rows after the card's and before the CPU's.
  PeerPart peer_part;
  int32_t cpu_first = 0;
  const prefill::PeerShare::Config* share_config =
      peer != nullptr && peer->share != nullptr ? peer->share->config() : nullptr;
  // A share made for narrower rows, fewer tokens or experts, or blobs whose up rows do not
  // follow the gate rows, leaves every expert here.
  if (share_config != nullptr && routed < stream_from && share_config->width == static_cast<uint64_t>(width_) &&
      share_config->expert_width == static_cast<uint64_t>(ffn_) && share_config->tokens >= static_cast<uint64_t>(rows) &&
      share_config->rows >= static_cast<uint64_t>(routed) && share_config->experts >= L.experts &&
      L.up_offset == prefill::mmq::matrix_bytes(L.gate_type, ffn_, width_)) {
    std::vector<int32_t> list, candidates;
    std::vector<const void*> on_card(static_cast<size_t>(L.experts), nullptr);
    int64_t local_rows = 0, peer_rows = 0;
    double file_bytes = 0;
    for (int32_t ex : used) {
      const int64_t n = static_cast<int64_t>(rows_of[static_cast<size_t>(ex)].size());
      const void* second = peer->second_card ? peer->second_card(ex) : nullptr;
      const BlobPlace at = where ? where(ex) : BlobPlace{};
      if (second != nullptr) {
        on_card[static_cast<size_t>(ex)] = second;
        list.push_back(ex);
        peer_rows += n;
      } else if (at.ptr != nullptr && !at.device && at.ram) {
        candidates.push_back(ex);
      } else {
        local_rows += n;
        if (at.ptr == nullptr || !at.device) file_bytes += static_cast<double>(L.blob_bytes);
      }
    }
    std::reverse(candidates.begin(), candidates.end());
    std::vector<int64_t> candidate_rows;
    for (int32_t ex : candidates) candidate_rows.push_back(static_cast<int64_t>(rows_of[static_cast<size_t>(ex)].size()));
    const int32_t moved = std::clamp<int32_t>(
        peer->split && !candidates.empty() ? peer->split(candidate_rows, local_rows, file_bytes, peer_rows) : 0, 0,
        static_cast<int32_t>(candidates.size()));
    list.insert(list.end(), candidates.begin(), candidates.begin() + moved);
    if (!list.empty()) {
      std::vector<int32_t> keep;
      for (int32_t ex : used)
        if (std::find(list.begin(), list.end(), ex) == list.end()) keep.push_back(ex);
      used = keep;
      int32_t next_row = 0;
      for (int32_t ex : used) next_row += static_cast<int32_t>(rows_of[static_cast<size_t>(ex)].size());
      const int32_t base_row = next_row;
      peer_part.tokens.resize(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        const int32_t ex = list[i];
        for (int32_t r : rows_of[static_cast<size_t>(ex)]) {
          peer_part.tokens[i].push_back(r / k);
          host_words_[2 * routed + r] = next_row++;
        }
        prefill::PeerShare::Expert x;
        const void* second = on_card[static_cast<size_t>(ex)];
        x.blob = static_cast<const uint8_t*>(second != nullptr ? second : where(ex).ptr);
        x.on_device = second != nullptr;
        x.rows = peer_part.tokens[i].data();
        x.count = static_cast<int32_t>(peer_part.tokens[i].size());
        peer_part.experts.push_back(x);
      }
      if (!peer->share->run(share_layer(L, ffn_), act, rows, peer_part.experts,
                            expert_out_ + static_cast<int64_t>(base_row) * width_, stream, error))
        return false;
      peer_part.share = peer->share;
      peer_part.stream = stream;
      last_peer_ = list;
      cpu_first = next_row;
    }
  }
  if (!side.jobs.empty()) {
    if (last_peer_.empty()) {
      for (int32_t ex : used) cpu_first += static_cast<int32_t>(rows_of[static_cast<size_t>(ex)].size());
    }
    side.thread = std::thread([&side, cpu, in_stride = cpu_stride, w = width_] {
      for (size_t i = 0; i < side.tokens.size(); ++i)
        cpu->layout->convert(side.acts.data() + static_cast<size_t>(side.tokens[i]) * static_cast<size_t>(w),
                             side.inputs.data() + i * in_stride);
      cpu->pool->run(*cpu->layout, side.jobs.data(), static_cast<int>(side.jobs.size()));
    });
  }
  for (const auto& pt : {std::pair<int32_t, int64_t>{L.gate_type, ffn_}, std::pair<int32_t, int64_t>{L.down_type, width_}})
    if (std::find(prepared_.begin(), prepared_.end(), pt) == prepared_.end()) {
      mmq::prepare_type(pt.first, pt.second);
      prepared_.push_back(pt);
    }
  if (!used.empty()) mmq::quantize(act, nullptr, q8_chunk_, L.gate_type, width_, width_, rows, stream);
  int32_t done = 0;
  for (size_t p = 0; p < used.size();) {
    // Up to 32 experts while their rows stay within the row capacity (the first always).
    int32_t count = 0;
    for (int64_t taken = 0; count < kLaunchExperts && p + static_cast<size_t>(count) < used.size(); ++count) {
      const int64_t n = static_cast<int64_t>(rows_of[static_cast<size_t>(used[p + static_cast<size_t>(count)])].size());
      if (count > 0 && taken + n > capacity_) break;
      taken += n;
    }
    ++last_launches_;
    // The launch's blobs into the staging block: earlier launches' products read it on the same
    // stream, so the copies queue behind them; pack reads wait for the host staging to be free.
    bool synced = false;
    for (int32_t j = 0; j < count; ++j) {
      const int32_t ex = used[p + static_cast<size_t>(j)];
      uint8_t* dst = blobs_ + static_cast<int64_t>(j) * L.stride;
      const BlobPlace at = where ? where(ex) : BlobPlace{};
      if (at.ptr != nullptr) {
        e = cudaMemcpyAsync(dst, at.ptr, static_cast<size_t>(L.blob_bytes),
                            at.device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, stream);
      } else {
        if (!synced) {
          e = cudaStreamSynchronize(stream);
          synced = true;
          if (e != cudaSuccess) break;
        }
        uint8_t* host = staging_ + static_cast<int64_t>(j) * L.stride;
        if (!read || !read(ex, host)) {
          error = "deepseek41: short read of an expert blob";
          return false;
        }
        e = cudaMemcpyAsync(dst, host, static_cast<size_t>(L.blob_bytes), cudaMemcpyHostToDevice, stream);
      }
      if (e != cudaSuccess) break;
    }
    if (e != cudaSuccess) {
      error = cuda_failure("the launch's expert blobs", e);
      return false;
    }
    // The launch's columns: each expert's routed rows in order; the row map sends each routed
    // row to its output row.
    int32_t cols = 0, widest = 0;
    host_bounds[0] = 0;
    for (int32_t j = 0; j < count; ++j) {
      const auto& list = rows_of[static_cast<size_t>(used[p + static_cast<size_t>(j)])];
      for (int32_t r : list) {
        host_map[r] = done + cols;
        host_tokens[cols++] = r / k;
      }
      widest = std::max(widest, static_cast<int32_t>(list.size()));
      host_bounds[j + 1] = cols;
    }
    e = cudaMemcpyAsync(tokens_dev_, host_tokens, static_cast<size_t>(cols) * 4, cudaMemcpyHostToDevice, stream);
    if (e == cudaSuccess)
      e = cudaMemcpyAsync(bounds_dev_, host_bounds, static_cast<size_t>(count + 1) * 4, cudaMemcpyHostToDevice, stream);
    if (e != cudaSuccess) {
      error = cuda_failure("the launch's rows", e);
      return false;
    }
    mmq::gather_q8(q8_chunk_, rows, tokens_dev_, q8_rows_, cols, width_, stream);
    products(L, blobs_, count, bounds_dev_, cols, widest, done, stream);
    // The host lists are rewritten by the next launch.
    e = cudaStreamSynchronize(stream);
    if (e != cudaSuccess) {
      error = cuda_failure("cudaStreamSynchronize(stream)", e);
      return false;
    }
    done += cols;
    p += static_cast<size_t>(count);
  }
  // The peer's rows, then the CPU's after them.
  if (peer_part.share != nullptr) {
    peer_part.share = nullptr;
    if (!peer->share->finish(stream, error)) return false;
  }
  if (side.thread.joinable()) {
    side.thread.join();
    for (size_t i = 0; i < side.rows.size(); ++i) host_map[side.rows[i]] = cpu_first + static_cast<int32_t>(i);
    e = cudaMemcpyAsync(expert_out_ + static_cast<int64_t>(cpu_first) * width_, side.out.data(),
                        side.out.size() * sizeof(float), cudaMemcpyHostToDevice, stream);
    if (e != cudaSuccess) {
      error = cuda_failure("the CPU pool's expert rows", e);
      return false;
    }
  }
  e = cudaMemcpyAsync(row_map_dev_, host_map, static_cast<size_t>(routed) * 4, cudaMemcpyHostToDevice, stream);
  if (e != cudaSuccess) {
    error = cuda_failure("cudaMemcpyAsync(row_map_, host_row_map_, top_k * rows * 4, cudaMemcpyHostToDevice, stream)", e);
    return false;
  }
  wsum_tokens(expert_out_, row_map_dev_, weights_dev, rows, k, static_cast<int32_t>(width_), out, stream);
  // The row map stays in use until the sum ran.
  e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) {
    error = cuda_failure("cudaStreamSynchronize(stream)", e);
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
