#include "models/deepseek41/prefill.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>

#include "kernels/iqmv/iq_dequant.h"
#include "models/deepseek41/engram_rows.h"
#include "models/deepseek41/kernels/engram.h"
#include "models/deepseek41/layer_forward.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/prompt_experts.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/deepseek41/kernels/ops.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "prefill/peer_split.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr int32_t kPromptWidth = 5120;           // the width the layer kernels are built for
constexpr uint64_t kRingBlobs = 192;        // expert blobs in the streaming read ring
constexpr uint64_t kShareMargin = uint64_t{128} << 20;  // least room a split share leaves a card
constexpr double kShareCreditRate = 4300000.0;  // the card's own work a token, against its link

std::string prompt_cuda_text(const char* call) {
  return std::string(call) + ": " + cudaGetErrorString(cudaGetLastError());
}

constexpr int64_t kEngramPieceTokens = 1024;  // tokens of one host dequantization piece

// The Engram gathers of one chunk: where its table rows land and the read of each Engram layer.
struct EngramGather {
  int64_t start = -1;
  int64_t count = 0;
  uint64_t key = 0;
  int64_t half = -1;
  std::vector<uint32_t> tickets;
  std::vector<uint8_t> pending;
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

class PrefillImpl final : public Prefill {
 public:
  // The prompt path of the layers first .. end - 1 on the card of `ops`.
  PrefillImpl(DsModel& model, KernelOps* ops, cudaStream_t stream, int32_t chunk, int32_t first, int32_t end)
      : model_(model), ops_(ops), st_(stream), chunk_(chunk), first_(first), end_(end) {}
  ~PrefillImpl() override {
    drop_split_share();
    next_.reset();  // the later layers' card first: it waits on its own stream
    core::DeviceScope scope(ops_->device());
    if (st_) cudaStreamSynchronize(st_);
    if (attn_open_) ops_->close_attn_batch();
    release_gathers(cur_);
    release_gathers(lookahead_);
    if (stage_st_) cudaStreamSynchronize(stage_st_);
    for (cudaEvent_t& e : stage_host_)
      if (e) cudaEventDestroy(e);
    if (stage_ready_) cudaEventDestroy(stage_ready_);
    if (stage_free_) cudaEventDestroy(stage_free_);
    if (stage_st_) cudaStreamDestroy(stage_st_);
    for (void* p : engram_allocs_) cudaFree(p);
    for (cudaEvent_t e : events_)
      if (e) cudaEventDestroy(e);
    for (cudaEvent_t e : engram_ev_)
      if (e) cudaEventDestroy(e);
    if (h_x_) cudaFreeHost(h_x_);
    if (h_c_) cudaFreeHost(h_c_);
  }

  bool setup(std::string& error) {
    core::DeviceScope scope(ops_->device());
    if (!setup_engram(error)) return false;
    if (ops_->tier(error) == nullptr) return false;
    rows_ = WindowRows::create(model_, ops_->device(), chunk_, error, chunk_, false);
    if (!rows_) return false;
    if (chunk_ >= model_.prompt_mmq_rows) {
      int64_t stride = 0;
      for (const LayerExperts& le : model_.pack.layer_experts)
        stride = std::max<int64_t>(stride, static_cast<int64_t>(expert_blob_stride(le)));
      experts_ = PromptExperts::create(ops_->device(), chunk_, std::max(rows_->used, 1), kPromptWidth,
                                       model_.pack.expert_ffn, std::max<int64_t>(stride, 1), error);
      if (!experts_) return false;
    }
    // Chunks this long read their attention through the batched attention; it stays open while
    // the path lives, so a read's short last chunk goes through it too.
    if (chunk_ >= model_.prompt_batch_rows) {
      if (!ops_->open_attn_batch(chunk_, error)) return false;
      attn_open_ = true;
    }
    void* p = nullptr;
    if (cudaHostAlloc(&p, sizeof(float) * static_cast<size_t>(chunk_) * kHcMult * kPromptWidth, cudaHostAllocPortable) !=
        cudaSuccess) {
      cudaGetLastError();
      error = "out of pinned memory for the prompt rows";
      return false;
    }
    h_x_ = static_cast<float*>(p);
    p = nullptr;
    if (first_ > 0 && cudaHostAlloc(&p, sizeof(float) * static_cast<size_t>(chunk_) * kHcCoefs, cudaHostAllocPortable) !=
                          cudaSuccess) {
      cudaGetLastError();
      error = "out of pinned memory for the split hand-off";
      return false;
    }
    h_c_ = static_cast<float*>(p);
    // The chunk's timing: before, after the attention and at the end of each layer, and the
    // chunk's start.
    events_.assign(static_cast<size_t>(3 * std::max(end_ - first_, 0) + 1), nullptr);
    for (cudaEvent_t& e : events_)
      if (cudaEventCreate(&e) != cudaSuccess) {
        cudaGetLastError();
        e = nullptr;
        error = "deepseek41: cannot create prefill timing events";
        return false;
      }
    return true;
  }

  bool read_tokens(const int32_t* ids, int32_t count, int64_t start, int64_t following, std::vector<int32_t>& history,
                   std::string& error, const int32_t* next_ids, int32_t next_count) override {
    if (count >= 1 && ids == nullptr) {
      error = "deepseek41: a prompt read without its ids";
      return false;
    }
    // The tail cut: after the read, decoding needs only the last kAttendPositions rows of every
    // layer. Each tail layer's window reaches kAttendPositions - 1 rows back, so rows before
    // `cut_` cannot reach them through the tail and leave it out.
    const int32_t t = tail_layer();
    const int64_t tail = t > 0 ? model_.pack.layers - t : 0;
    cut_ = t > 0 && following >= 0 ? start + count + following - tail * (kAttendPositions - 1) - kAttendPositions : 0;
    if (next_) next_->cut_ = cut_;
    next_ids_ = next_ids;
    next_count_ = next_count;
    const bool ok = read(ids, nullptr, count, start, history, error);
    next_ids_ = nullptr;
    next_count_ = 0;
    short_ = cut_ > start;
    return ok;
  }

  bool read_rows(const float* rows, int32_t count, int64_t start, std::vector<int32_t>& history,
                 std::string& error) override {
    drop_lookahead();
    cut_ = 0;
    short_ = false;
    if (next_) next_->cut_ = 0;
    if (count >= 1 && rows == nullptr) {
      error = "deepseek41: an embedding read without its rows";
      return false;
    }
    return read(nullptr, rows, count, start, history, error);
  }

  bool rows_left_short() const override { return short_; }
  void drop_lookahead() override {
    release_gathers(lookahead_);
    lookahead_ = EngramGather{};
    if (next_) next_->drop_lookahead();
  }

  // The later layers' part on the second card of a cut model.
  void chain(std::unique_ptr<PrefillImpl> next) {
    next_ = std::move(next);
    next_->hooks_ = this;  // the session sets the hooks of the first card's part
    next_->owner_ = this;
  }
  bool owns(int32_t layer) const { return layer >= first_ && layer < end_; }
  int32_t chunk_rows() const override { return chunk_; }

  void prepare_split_share(int64_t tokens) override {
    if (!next_ || share_ || next_->share_ || tokens < model_.prompt_share_rows) return;
    PrefillImpl* part[2] = {this, next_.get()};
    const int32_t dev[2] = {ops_->device(), next_->ops_->device()};
    // The shares serve the MMQ launches: a path of shorter chunks has none.
    if (dev[0] == dev[1] || !experts_ || !next_->experts_ || largest_stride() == 0) return;
    const double f = static_cast<double>(kPromptWidth) * 3.0 * static_cast<double>(model_.pack.expert_ffn);
    double link[2] = {0, 0}, compute[2] = {0, 0};
    for (int i = 0; i < 2; ++i) std::tie(link[i], compute[i]) = core::nvml_link_info(dev[i]);
    const int64_t k = std::max(rows_->used, 1);
    const bool streams = std::min<int64_t>(tokens, chunk_) * k >= stream_rows();
    uint64_t plan[2] = {0, 0}, reserve[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      PrefillImpl& p = *part[i];
      p.rates_ = {link[i], link[1 - i], f > 0 ? compute[i] * 128 / f : 0, f > 0 ? compute[1 - i] * 128 / f : 0};
      p.compute_rate_ = compute[i];
      plan[i] = streams ? kRingBlobs * geometry(model_).largest_blob : 0;
      std::string dropped;
      core::DeviceScope card(dev[i]);
      if (const core::ExpertTier* t = p.ops_->tier(dropped)) reserve[i] = t->reserve_bytes;
    }
    for (int i = 0; i < 2; ++i) {
      std::string dropped;
      core::DeviceScope card(dev[i]);
      const core::ExpertTier* t = part[i]->ops_->tier(dropped);
      // A tier that keeps its own second card shares with it instead.
      if (t != nullptr && !t->second_cards.empty() && t->second_cards.front()) continue;
      if (!make_split_share(*part[i], *part[1 - i], plan[i], plan[1 - i], reserve[i], reserve[1 - i], 2048, 3))
        make_split_share(*part[i], *part[1 - i], plan[i], plan[1 - i], reserve[i], reserve[1 - i], 1024, 2);
    }
    if (share_ || next_->share_)
      platform::log_info("trevik deepseek41", "split prompt PeerShare: card 0->1 %s, card 1->0 %s (up to %d tokens)",
                         share_ ? "active" : "off", next_->share_ ? "active" : "off", chunk_);
  }

  void drop_split_share() override {
    if (!share_ && !(next_ && next_->share_)) return;
    for (PrefillImpl* p = this; p != nullptr; p = p->next_.get()) {
      core::DeviceScope card(p->ops_->device());
      if (p->st_) cudaStreamSynchronize(p->st_);
    }
    for (PrefillImpl* p = this; p != nullptr; p = p->next_.get()) p->share_.reset();
  }

  bool has_split_share(int32_t card) const override {
    const PrefillImpl* p = card == 0 ? this : card == 1 ? next_.get() : nullptr;
    return p != nullptr && p->share_ != nullptr;
  }

 private:
  // The largest blob stride of the pack's layers.
  int64_t largest_stride() const {
    int64_t stride = 0;
    for (const LayerExperts& le : model_.pack.layer_experts)
      stride = std::max<int64_t>(stride, static_cast<int64_t>(expert_blob_stride(le)));
    return stride;
  }

  // The share that computes part `a`'s expert rows on part `b`'s device, when both devices
  // keep their reserve (at least kShareMargin), the ring of a streamed chunk and the share's
  // buffers free; false, with no message, when they do not or the share cannot be made.
  bool make_split_share(PrefillImpl& a, PrefillImpl& b, uint64_t plan_a, uint64_t plan_b, uint64_t reserve_a,
                        uint64_t reserve_b, uint64_t launch_rows, int32_t buffers) {
    const uint64_t C = static_cast<uint64_t>(chunk_);
    prefill::PeerShare::Config c;
    c.width = kPromptWidth;
    c.expert_width = model_.pack.expert_ffn;
    c.staging_bytes = 6 * static_cast<uint64_t>(largest_stride());
    c.activation_bytes = prefill::mmq::q8_1_bytes(C, kPromptWidth);
    c.tokens = C;
    c.rows = static_cast<uint64_t>(std::max(rows_->used, 1)) * C;
    c.experts = model_.pack.experts;
    c.experts_per_group = 6;
    c.launch_rows = launch_rows;
    c.staging_buffers = buffers;
    c.launch_buffers = buffers;
    const uint64_t need_b = plan_b + std::max(reserve_b, kShareMargin) + c.bytes();
    const uint64_t need_a =
        plan_a + prefill::mmq::q8_1_bytes(2048, kPromptWidth) + std::max(reserve_a, kShareMargin);
    uint64_t free = 0, total = 0;
    std::string dropped;
    if (!core::device_memory(b.ops_->device(), free, total, dropped) || free < need_b) return false;
    if (!core::device_memory(a.ops_->device(), free, total, dropped) || free < need_a) return false;
    auto share = std::make_unique<prefill::PeerShare>();
    if (!prefill::PeerShare::create(*share, a.ops_->device(), b.ops_->device(), c, dropped)) {
      cudaGetLastError();
      return false;
    }
    a.share_ = std::move(share);
    return true;
  }

  // How many leading candidates (their rows in that order) the split share takes, at the rates
  // of the two cards; `tokens` credits the card's own work of a streamed chunk against its link.
  int32_t split_share_count(const std::vector<int64_t>& rows, int64_t local, double file, int64_t peer_rows,
                            int64_t tokens, int64_t blob_bytes) const {
    const double row_in = static_cast<double>(prefill::mmq::q8_1_bytes(2, kPromptWidth) -
                                              prefill::mmq::q8_1_bytes(1, kPromptWidth));
    const double credit = compute_rate_ > 0 ? static_cast<double>(tokens) * kShareCreditRate / compute_rate_ : 0;
    return prefill::choose_peer_split(rates_, rows, local, file, peer_rows, static_cast<double>(blob_bytes), row_in,
                                      4.0 * kPromptWidth, credit, -1.0)
        .split;
  }

  // ---- Engram staging ----

  bool engram_on() const { return !engram_layers_.empty(); }

  // The staging stream and events, the chunk's raw and dequantized rows of one layer and their
  // projection; nothing without Engram layers.
  bool setup_engram(std::string& error) {
    const EngramSpec& g = model_.pack.engram;
    if (!g.present || g.engram_layers.empty()) return true;
    bool own = false;
    for (int32_t l : g.engram_layers) own = own || owns(l);
    if (!own) return true;
    if (!model_.engram_reader || model_.host.engram_rows[0].empty() || model_.host.engram_stage == nullptr) {
      error = "deepseek41: the Engram table is not open";
      return false;
    }
    h_ = static_cast<int64_t>(g.ngram_size - 1) * g.heads_per_ngram;
    if (cudaStreamCreateWithFlags(&stage_st_, cudaStreamNonBlocking) != cudaSuccess ||
        cudaEventCreateWithFlags(&stage_host_[0], cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&stage_host_[1], cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&stage_ready_, cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&stage_free_, cudaEventDisableTiming) != cudaSuccess ||
        cudaEventRecord(stage_host_[0], stage_st_) != cudaSuccess ||
        cudaEventRecord(stage_host_[1], stage_st_) != cudaSuccess || cudaEventRecord(stage_free_, st_) != cudaSuccess) {
      cudaGetLastError();
      error = "cannot create the Engram staging stream";
      return false;
    }
    const int64_t K = h_ * 256;
    const auto get = [&](void*& p, size_t bytes) {
      if (cudaMalloc(&p, bytes) != cudaSuccess) {
        cudaGetLastError();
        p = nullptr;
        return false;
      }
      engram_allocs_.push_back(p);
      return true;
    };
    void* rows = nullptr;
    void* kv = nullptr;
    stage_raw_bytes_ = static_cast<int64_t>(h_ * g.row_bytes * chunk_);
    const size_t q8 = std::max<size_t>(65536, engram_q8_bytes(static_cast<int32_t>(std::max<int64_t>(K, kPromptWidth)), 8));
    if (!get(stage_raw_, static_cast<size_t>(stage_raw_bytes_)) ||
        !get(rows, sizeof(float) * static_cast<size_t>(chunk_) * static_cast<size_t>(K)) ||
        !get(kv, sizeof(float) * static_cast<size_t>(chunk_) * 5 * kPromptWidth) || !get(q8_scratch_, q8)) {
      error = "out of device memory for the Engram rows";
      return false;
    }
    rows_all_ = static_cast<float*>(rows);
    kv_out_ = static_cast<float*>(kv);
    engram_layers_ = g.engram_layers;
    // Around the compute stream's wait for each Engram layer's staged rows.
    engram_ev_.assign(2 * engram_layers_.size(), nullptr);
    for (cudaEvent_t& e : engram_ev_)
      if (cudaEventCreate(&e) != cudaSuccess) {
        cudaGetLastError();
        e = nullptr;
        error = "cannot create a CUDA event";
        return false;
      }
    return true;
  }

  // The context of a position from the history and, past its end, the chunk at `start`.
  int32_t id_at(int64_t p, const std::vector<int32_t>& history, const int32_t* ids, int64_t start, int64_t count) const {
    if (p < 0) return 0;
    if (p < static_cast<int64_t>(history.size())) return history[static_cast<size_t>(p)];
    if (ids != nullptr && p >= start && p < start + count) return ids[p - start];
    return 0;
  }

  // 64-bit FNV-1a over the position, the count, the n-gram context and the ids.
  uint64_t chunk_key(const int32_t* ids, int64_t count, int64_t start, const std::vector<int32_t>& history,
                     const int32_t* prev, int64_t prev_start, int64_t prev_count) const {
    const uint64_t prime = 0x100000001b3ull;
    uint64_t k = (0xcbf29ce484222325ull ^ static_cast<uint64_t>(start)) * prime;
    k = (k ^ static_cast<uint64_t>(count)) * prime;
    const int32_t N = model_.pack.engram.ngram_size;
    for (int32_t i = 0; i + 1 < N; ++i)
      k = (k ^ static_cast<uint32_t>(id_at(start - (N - 1) + i, history, prev, prev_start, prev_count))) * prime;
    for (int64_t i = 0; i < count; ++i) k = (k ^ static_cast<uint32_t>(ids[i])) * prime;
    return k;
  }

  void release_gathers(EngramGather& g) {
    for (size_t i = 0; i < g.pending.size(); ++i) {
      if (!g.pending[i]) continue;
      std::string dropped;
      model_.engram_reader->wait(g.tickets[i], dropped);
    }
    g.pending.clear();
  }

  // Issues the table reads of `count` ids at `start` into the gather half `other` does not use;
  // the context before `start` comes from the history and then from the chunk `prev`.
  void issue_gathers(EngramGather& g, const EngramGather& other, const int32_t* ids, int64_t count, int64_t start,
                     const std::vector<int32_t>& history, const int32_t* prev, int64_t prev_start,
                     int64_t prev_count) {
    release_gathers(g);
    g.start = start;
    g.count = count;
    g.key = chunk_key(ids, count, start, history, prev, prev_start, prev_count);
    g.half = other.half == 0 ? 1 : 0;
    const size_t E = engram_layers_.size();
    g.tickets.assign(E, 0);
    g.pending.assign(E, 1);
    const int32_t N = model_.pack.engram.ngram_size;
    std::vector<int32_t> context(static_cast<size_t>(N - 1), 0);
    for (int32_t i = 0; i + 1 < N; ++i)
      context[static_cast<size_t>(i)] = id_at(start - (N - 1) + i, history, prev, prev_start, prev_count);
    std::vector<int32_t> rows(static_cast<size_t>(count * h_), 0);
    uint8_t* half = model_.host.engram_rows[g.half].data();
    for (size_t i = 0; i < E; ++i) {
      if (!owns(engram_layers_[i])) {
        g.pending[i] = 0;  // the other card's
        continue;
      }
      std::fill(rows.begin(), rows.end(), 0);
      model_.engram.hash_ids(static_cast<int>(i), ids, static_cast<int>(count), start,
                             start == 0 ? nullptr : context.data(), rows.data());
      g.tickets[i] = model_.engram_reader->gather(reinterpret_cast<const uint32_t*>(rows.data()),
                                                  static_cast<uint64_t>(rows.size()),
                                                  half + i * model_.host.engram_part);
    }
  }

  // Stages Engram layer m (index into the Engram layer list) of the chunk's `count` tokens into
  // `rows_all_` on the staging stream: raw rows dequantized on the card when its kernels take
  // the type, else dequantized on host threads in pieces of 1,024 tokens.
  bool stage_engram(size_t m, int64_t count, EngramGather& g) {
    const EngramSpec& spec = model_.pack.engram;
    g.pending[m] = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (!model_.engram_reader->wait(g.tickets[m], err_)) return false;
    times_.io += ms_since(t0);
    if (cudaStreamWaitEvent(stage_st_, stage_free_, 0) != cudaSuccess) {
      err_ = prompt_cuda_text("cudaStreamWaitEvent(cd.stage_st, cd.stage_free, 0)");
      return false;
    }
    const int64_t w = count * h_;
    const int64_t R = static_cast<int64_t>(spec.row_bytes);
    const uint8_t* raw = model_.host.engram_rows[g.half].data() + m * model_.host.engram_part;
    if (w > 0 && !model_.prompt_engram_host && spec.row_values == 256 && kernels::iq_type_supported(static_cast<int32_t>(spec.type)) &&
        stage_raw_bytes_ >= w * R) {
      if (cudaMemcpyAsync(stage_raw_, raw, static_cast<size_t>(w * R), cudaMemcpyHostToDevice, stage_st_) !=
          cudaSuccess) {
        err_ = prompt_cuda_text("cudaMemcpyAsync(cd.stage_raw, raw(cur, k), raw_bytes, cudaMemcpyHostToDevice, cd.stage_st)");
        return false;
      }
      kernels::iq_dequant_f32(static_cast<int32_t>(spec.type), stage_raw_, w * 256, rows_all_, stage_st_);
      if (cudaEventRecord(stage_ready_, stage_st_) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaEventRecord(cd.stage_ready, cd.stage_st)");
        return false;
      }
      return true;
    }
    const int64_t P = h_ * kEngramPieceTokens;
    auto* halves = static_cast<float*>(model_.host.engram_stage);
    for (int64_t q = 0, p0 = 0; p0 < w; ++q, p0 += P) {
      const auto piece_start = std::chrono::steady_clock::now();
      const int64_t np = std::min(P, w - p0);
      // The dequantized halves are the model's, shared by both cards: the copy that last read
      // this half may be either card's (the later card stages ahead while the first one runs).
      for (PrefillImpl* part = static_cast<PrefillImpl*>(owner_); part != nullptr; part = part->next_.get())
        if (part->stage_host_[q & 1] != nullptr && cudaEventSynchronize(part->stage_host_[q & 1]) != cudaSuccess) {
          err_ = prompt_cuda_text("cudaEventSynchronize(cd.stage_host[q & 1])");
          return false;
        }
      float* rows_f = halves + static_cast<size_t>(q & 1) * static_cast<size_t>(P) * 256;
      const auto t1 = std::chrono::steady_clock::now();
      const int64_t slice = np / 8 + 1;
      const auto decode = [&](int64_t a, int64_t b) {
        for (int64_t i = a; i < b; ++i)
          dequantize_row(spec.type, spec.row_values, raw + (p0 + i) * R, rows_f + i * 256);
      };
      std::vector<std::thread> threads;
      for (int64_t a = slice; a < np; a += slice) threads.emplace_back(decode, a, std::min(np, a + slice));
      decode(0, std::min(np, slice));
      for (std::thread& t : threads) t.join();
      const double dequant = ms_since(t1);
      times_.dequant += dequant;
      if (cudaMemcpyAsync(rows_all_ + p0 * 256, rows_f, static_cast<size_t>(np) * 256 * sizeof(float),
                          cudaMemcpyHostToDevice, stage_st_) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaMemcpyAsync(cd.rows_all + p0 * 256, rows_f, np * 256 * sizeof(float), cudaMemcpyHostToDevice, cd.stage_st)");
        return false;
      }
      if (cudaEventRecord(stage_host_[q & 1], stage_st_) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaEventRecord(cd.stage_host[q & 1], cd.stage_st)");
        return false;
      }
      times_.host += ms_since(piece_start) - dequant;
      ++owner_->engram_host_pieces;
    }
    if (cudaEventRecord(stage_ready_, stage_st_) != cudaSuccess) {
      err_ = prompt_cuda_text("cudaEventRecord(cd.stage_ready, cd.stage_st)");
      return false;
    }
    return true;
  }

  // Stages the first Engram layer of the chunk's order not yet staged, when it is not `layer`,
  // its card is not busy with another and its gather has landed. The order runs on into the
  // later layers' card once this card's are all staged.
  bool stage_next_engram(int32_t layer, int64_t count) {
    for (size_t i = 0; engram_active_ && i < order_.size(); ++i) {
      const size_t m = order_[i];
      if (staged_[m]) continue;
      if (engram_layers_[m] == layer || busy_ || !model_.engram_reader->ticket_done(cur_.tickets[m])) return true;
      if (!stage_engram(m, count, cur_)) return false;
      staged_[m] = 1;
      busy_ = true;
      ++owner_->engram_staged_ahead;
      return true;
    }
    if (!next_ || !next_->engram_active_) return true;
    core::DeviceScope card(next_->ops_->device());
    if (next_->stage_next_engram(layer, count)) return true;
    err_ = next_->err_;
    return false;
  }

  // The Engram layers of layer l for the chunk's C rows: staged (when not yet), projected in
  // groups of 8 tokens and mixed into the rows' streams.
  bool apply_engram(int32_t l, int64_t C) {
    WindowRows& w = *rows_;
    for (size_t m = 0; m < engram_layers_.size(); ++m) {
      if (engram_layers_[m] != l) continue;
      if (!staged_[m]) {
        if (!stage_engram(m, C, cur_)) return false;
        staged_[m] = 1;
      }
      cudaEventRecord(engram_ev_[2 * m], st_);
      if (cudaStreamWaitEvent(st_, stage_ready_, 0) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaStreamWaitEvent(st, cd.stage_ready, 0)");
        return false;
      }
      cudaEventRecord(engram_ev_[2 * m + 1], st_);
      const DeviceTensor* gate = engram_gate(model_, l, err_);
      if (gate == nullptr) return false;
      const int64_t K = h_ * 256;
      try {
        for (int64_t t0 = 0; t0 < C; t0 += 8) {
          const int32_t g = static_cast<int32_t>(std::min<int64_t>(8, C - t0));
          engram_project(model_, l, g, st_, rows_all_ + t0 * K, q8_scratch_, kv_out_ + t0 * 5 * kPromptWidth);
        }
        EngramShape shape;
        shape.n_embd = kPromptWidth;
        shape.eps = 1e-20f;
        engram_apply(kv_out_, static_cast<const float*>(gate->ptr), nullptr, static_cast<int>(C), shape, w.x, st_);
      } catch (const std::exception& e) {
        err_ = std::string("deepseek41: ") + e.what();
        return false;
      }
      if (cudaEventRecord(stage_free_, st_) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaEventRecord(cd.stage_free, st)");
        return false;
      }
      busy_ = false;
      if (!stage_next_engram(l, C)) return false;
    }
    return true;
  }

  // The first layer of the tail of compress-ratio-1 layers, whose early rows a read may leave
  // out; -1 when the load asked for every row (--no-prompt-skip), when there is no such tail or
  // it would start at layer 0, or when an Engram layer lies in it.
  int32_t tail_layer() const {
    if (!model_.request.prompt_skip) return -1;
    const std::vector<int32_t>& ratios = model_.pack.compress_ratios;
    const int32_t L = model_.pack.layers;
    int32_t t = -1;
    for (int32_t l = 0; l < L && l < static_cast<int32_t>(ratios.size()); ++l)
      if (ratios[static_cast<size_t>(l)] == 1) {
        t = l;
        break;
      }
    if (t <= 0) return -1;
    for (int32_t l = t + 1; l < L; ++l)
      if (static_cast<size_t>(l) >= ratios.size() || ratios[static_cast<size_t>(l)] != 1) return -1;
    const EngramSpec& g = model_.pack.engram;
    if (g.present)
      for (int32_t l : g.engram_layers)
        if (l >= t) return -1;
    return t;
  }

  // At the tail layer l, the chunk's first X of C rows (those before the cut): a compressor
  // layer keeps their compressed rows (through the batched attention, or by their whole
  // attention when the path reads it in pieces), a layer without its own cache needs nothing
  // of them. Then the later rows move to the front of the residual streams and of the previous
  // layer's FFN coefficients.
  bool cut_rows(int32_t l, int64_t start, int32_t X, int32_t C) {
    WindowRows& w = *rows_;
    if (is_compressor_layer(l, model_.pack.compress_ratios)) {
      const bool ok = ops_->attn_batch_open() ? compress_half_chunk(model_, *ops_, w, l, start, X, st_, err_)
                                              : attention_half_chunk(model_, *ops_, w, l, start, X, st_, err_);
      if (!ok) return false;
    }
    const int32_t keep = C - X;
    const size_t xr = sizeof(float) * kHcMult * kPromptWidth, cr = sizeof(float) * kHcCoefs;
    float* coef = w.ffn_coef[(l - 1) & 1];
    // Pieces of at most X rows, in order: no piece overlaps its destination.
    for (int32_t r0 = 0; r0 < keep; r0 += X) {
      const int32_t m = std::min(X, keep - r0);
      if (cudaMemcpyAsync(w.x + static_cast<size_t>(r0) * kHcMult * kPromptWidth,
                          w.x + static_cast<size_t>(r0 + X) * kHcMult * kPromptWidth, xr * m,
                          cudaMemcpyDeviceToDevice, st_) != cudaSuccess ||
          cudaMemcpyAsync(coef + static_cast<size_t>(r0) * kHcCoefs, coef + static_cast<size_t>(r0 + X) * kHcCoefs,
                          cr * m, cudaMemcpyDeviceToDevice, st_) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaMemcpyAsync(x, x + X rows, rows, cudaMemcpyDeviceToDevice, st_)");
        return false;
      }
    }
    return true;
  }

  // The read loop over chunks of ids or of input rows.
  bool read(const int32_t* ids, const float* rows, int32_t count, int64_t start, std::vector<int32_t>& history,
            std::string& error) {
    core::DeviceScope scope(ops_->device());
    if (start == 0) {
      drop_lookahead();
      history.clear();
      ops_->clear_compress_state();
      if (next_) next_->ops_->clear_compress_state();
    }
    if (start < 0 || static_cast<int64_t>(history.size()) != start) {
      error = "positions must be consecutive from 0 (the session keeps one sequence)";
      return false;
    }
    for (PrefillImpl* part = this; part != nullptr; part = part->next_.get())
      if (!part->ops_->resumes_at(start)) {
        error = part->ops_->resume_text(start);
        return false;
      }
    if (count < 1) return true;
    for (int32_t done = 0; done < count;) {
      err_.clear();
      const int32_t n = std::min(chunk_, count - done);
      // The look-ahead of the Engram gathers: the read's next chunk, or after its last the ids
      // the caller gave.
      const int32_t* next = nullptr;
      int32_t next_n = 0;
      if (ids && done + n < count) {
        next = ids + done + n;
        next_n = std::min(chunk_, count - done - n);
      } else if (ids && next_ids_ && next_count_ > 0) {
        next = next_ids_;
        next_n = std::min(chunk_, next_count_);
      }
      if (!read_chunk(ids ? ids + done : nullptr, rows ? rows + static_cast<size_t>(done) * kPromptWidth : nullptr, n,
                      start + done, history, next, next_n)) {
        release_gathers(cur_);
        cudaStreamSynchronize(st_);
        if (next_) {
          next_->release_gathers(next_->cur_);
          core::DeviceScope card(next_->ops_->device());
          cudaStreamSynchronize(next_->st_);
        }
        cudaGetLastError();
        error = err_.empty() ? "deepseek41: prefill failed" : err_;
        return false;
      }
      done += n;
      if (on_progress) on_progress(done);
      if (done < count && should_stop && should_stop()) break;
    }
    return true;
  }

  // The times of one chunk on one card (milliseconds).
  struct ChunkTimes {
    double attention = 0, ffn = 0, wait = 0, io = 0, dequant = 0, host = 0, total = 0, layers1 = 0;
  };

  // One chunk of C rows through every layer: the input rows, the history, this card's layers
  // and, on a cut model, the later layers on the second card after the rows crossed.
  bool read_chunk(const int32_t* ids, const float* input, int32_t C, int64_t start, std::vector<int32_t>& history,
                  const int32_t* next_ids, int32_t next_count) {
    const size_t n = kPromptWidth;
    if (!ops_->ensure_positions(start + C, err_)) return false;
    if (next_ && !next_->ops_->ensure_positions(start + C, err_)) return false;
    for (int32_t r = 0; r < C; ++r) {
      const float* row = input ? input + static_cast<size_t>(r) * n : nullptr;
      if (ids) {
        if (!read_embedding_row(model_, ids[r], embedding_, err_)) return false;
        if (embedding_.size() < n) {
          err_ = "deepseek41: an embedding row of " + std::to_string(embedding_.size()) + " values";
          return false;
        }
        row = embedding_.data();
      }
      // The four residual streams start equal.
      for (size_t s = 0; s < kHcMult; ++s)
        std::memcpy(h_x_ + (static_cast<size_t>(r) * kHcMult + s) * n, row, n * sizeof(float));
    }
    WindowRows& w = *rows_;
    if (cudaMemcpyAsync(w.x, h_x_, sizeof(float) * n * kHcMult * static_cast<size_t>(C), cudaMemcpyHostToDevice,
                        st_) != cudaSuccess ||
        cudaStreamSynchronize(st_) != cudaSuccess) {
      err_ = prompt_cuda_text("cudaMemcpyAsync(x, h_x_, (size_t) C * kHcMult * n * sizeof(float), cudaMemcpyHostToDevice, st_)");
      return false;
    }
    const size_t before = history.size();
    if (ids)
      history.insert(history.end(), ids, ids + C);
    else
      history.insert(history.end(), static_cast<size_t>(C), -1);
    ChunkTimes own, later;
    // Both cards' gathers first: the second card's Engram layers may be staged while the first
    // card's layers run.
    begin_engram(ids, C, start, history, before, next_ids, next_count);
    if (next_) {
      core::DeviceScope card(next_->ops_->device());
      next_->begin_engram(ids, C, start, history, before, next_ids, next_count);
    }
    if (!run_layers(ids, C, start, own)) {
      history.resize(before);
      return false;
    }
    if (next_) {
      if (!next_->take_rows(*this, C) || !next_->run_layers(ids, C, start, later)) {
        err_ = next_->err_;
        history.resize(before);
        return false;
      }
    }
    if (on_chunk_end && !on_chunk_end(C, start, err_)) {
      history.resize(before);
      return false;
    }
    log_timing(C, own, later, std::max(cut_rows_, next_ ? next_->cut_rows_ : 0));
    return true;
  }

  // The chunk's rows (their residual streams and the last layer's FFN coefficients) from the
  // earlier card's part, once its layers are done: over the card link, within the device, or
  // through pinned staging.
  bool take_rows(PrefillImpl& from, int32_t C) {
    const size_t xb = sizeof(float) * static_cast<size_t>(C) * kHcMult * kPromptWidth;
    const size_t cb = sizeof(float) * static_cast<size_t>(C) * kHcCoefs;
    const int32_t parity = (first_ - 1) & 1;
    const int32_t d0 = from.ops_->device(), d1 = ops_->device();
    WindowRows& a = *from.rows_;
    WindowRows& b = *rows_;
    {
      core::DeviceScope card0(d0);
      if (cudaStreamSynchronize(from.st_) != cudaSuccess) {
        err_ = prompt_cuda_text("cudaStreamSynchronize(st_[0])");
        return false;
      }
    }
    core::DeviceScope card1(d1);
    int can = 0;
    const bool peer = d0 != d1 && cudaDeviceCanAccessPeer(&can, d1, d0) == cudaSuccess && can != 0;
    cudaGetLastError();
    bool ok = true;
    if (peer) {
      ok = cudaMemcpyPeerAsync(b.x, d1, a.x, d0, xb, st_) == cudaSuccess &&
           cudaMemcpyPeerAsync(b.ffn_coef[parity], d1, a.ffn_coef[parity], d0, cb, st_) == cudaSuccess;
    } else if (d0 == d1) {
      ok = cudaMemcpyAsync(b.x, a.x, xb, cudaMemcpyDeviceToDevice, st_) == cudaSuccess &&
           cudaMemcpyAsync(b.ffn_coef[parity], a.ffn_coef[parity], cb, cudaMemcpyDeviceToDevice, st_) == cudaSuccess;
    } else {
      {
        core::DeviceScope card0(d0);
        ok = cudaMemcpy(h_x_, a.x, xb, cudaMemcpyDeviceToHost) == cudaSuccess &&
             cudaMemcpy(h_c_, a.ffn_coef[parity], cb, cudaMemcpyDeviceToHost) == cudaSuccess;
      }
      ok = ok && cudaMemcpyAsync(b.x, h_x_, xb, cudaMemcpyHostToDevice, st_) == cudaSuccess &&
           cudaMemcpyAsync(b.ffn_coef[parity], h_c_, cb, cudaMemcpyHostToDevice, st_) == cudaSuccess;
    }
    if (!ok) {
      err_ = prompt_cuda_text("the chunk's rows across the cut");
      return false;
    }
    return true;
  }

  // This card's Engram gathers of the chunk before any card's layers run (taken over from the
  // look-ahead when it holds this chunk), then the next chunk's into the other half; the
  // context before the chunk is the history's. Nothing for a chunk of input rows.
  void begin_engram(const int32_t* ids, int32_t C, int64_t start, const std::vector<int32_t>& history, size_t before,
                    const int32_t* next_ids, int32_t next_count) {
    times_ = EngramTimes{};
    engram_active_ = ids != nullptr && engram_on();
    if (!engram_active_) return;
    const std::vector<int32_t> earlier(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(before));
    const uint64_t key = chunk_key(ids, C, start, earlier, nullptr, 0, 0);
    if (lookahead_.start == start && lookahead_.count == C && lookahead_.key == key && !lookahead_.pending.empty()) {
      cur_ = std::move(lookahead_);
      lookahead_ = EngramGather{};
    } else {
      release_gathers(lookahead_);
      lookahead_ = EngramGather{};
      issue_gathers(cur_, lookahead_, ids, C, start, earlier, nullptr, 0, 0);
      ++owner_->engram_gathers;
    }
    if (next_ids != nullptr && next_count > 0) {
      issue_gathers(lookahead_, cur_, next_ids, next_count, start + C, earlier, ids, start, C);
      ++owner_->engram_gathers;
    }
    order_.clear();
    for (size_t m = 0; m < engram_layers_.size(); ++m)
      if (owns(engram_layers_[m]) && engram_layers_[m] < model_.pack.layers) order_.push_back(m);
    std::sort(order_.begin(), order_.end(),
              [&](size_t a, size_t b) { return engram_layers_[a] < engram_layers_[b]; });
    staged_.assign(engram_layers_.size(), 0);
    busy_ = false;
  }

  // This card's layers of the chunk (its rows already in `x`, its Engram gathers begun): each
  // layer's Engram rows, attention and FFN; synchronised at the end.
  bool run_layers(const int32_t* ids, int32_t C, int64_t start, ChunkTimes& times) {
    const size_t n = kPromptWidth;
    core::DeviceScope scope(ops_->device());
    const bool engram = engram_active_;
    WindowRows& w = *rows_;
    const int32_t k = std::max(w.used, 1);
    // The expert staging holds 64 rows and 512 picks.
    const int32_t piece = std::min(kWindowRowLimit, 512 / k);
    const bool dumping = !model_.diag_dump.empty();
    // The tail cut: the chunk's X rows before the cut leave the tail layer's attention and FFN
    // and every later layer out. The rows from the cut on stand first in the buffers once the
    // tail layer has taken what it needs of the early ones (on the second card, when the tail
    // starts on the first, they arrive that way).
    const int32_t t = ids != nullptr ? tail_layer() : -1;
    const int32_t X = t > 0 && start < cut_ ? static_cast<int32_t>(std::min<int64_t>(C, cut_ - start)) : 0;
    const bool came_cut = X > 0 && t < first_;
    // Each layer's rows as the loop below runs them (0: left out, or its experts not launched).
    std::vector<int32_t> layer_rows;
    for (int32_t l = first_; l < end_; ++l) {
      const bool past = X > 0 && (came_cut || l > t), cut_here = X > 0 && l == t;
      const int32_t rows = (past || cut_here) && X == C ? 0 : X > 0 && (past || cut_here) ? C - X : C;
      layer_rows.push_back(experts_ && rows >= model_.prompt_mmq_rows ? rows : 0);
    }
    plan_peer(layer_rows);
    cudaEventRecord(events_.back(), st_);
    for (int32_t l = first_; l < end_; ++l) {
      const size_t e = static_cast<size_t>(3 * (l - first_));
      if (engram && (!stage_next_engram(l, C) || !apply_engram(l, C))) return false;
      const bool cut_here = X > 0 && l == t;
      const bool past = X > 0 && (came_cut || l > t);
      if (past && X == C) {
        // A chunk wholly before the cut stopped at the tail layer.
        for (size_t i = e; i < e + 3; ++i) cudaEventRecord(events_[i], st_);
        continue;
      }
      if (hooks_->on_layer && !hooks_->on_layer(l, w.x, past ? C - X : C, st_, err_)) return false;
      if (cut_here && !cut_rows(l, start, X, C)) return false;
      if (cut_here && X == C) {
        for (size_t i = e; i < e + 3; ++i) cudaEventRecord(events_[i], st_);
        continue;
      }
      const int32_t rows = X > 0 && (past || cut_here) ? C - X : C;
      const int64_t at = start + (C - rows);
      cudaEventRecord(events_[e], st_);
      if (!attention_half_chunk(model_, *ops_, w, l, at, rows, st_, err_)) return false;
      cudaEventRecord(events_[e + 1], st_);
      dump_rows("attn_out", l, at, rows, w.attn_out, n);
      if (!ffn_read(model_, *ops_, w, l, rows, st_, err_, ids == nullptr)) return false;
      if (experts_ && rows >= model_.prompt_mmq_rows) {
        if (!mmq_experts(l, rows)) return false;
      } else {
        // The routed experts of every row, each distinct expert once per piece with all its
        // rows; the sums take the shared expert's rows (added apart when the rows are dumped,
        // which gives the same bits).
        for (int32_t r0 = 0; r0 < rows; r0 += piece) {
          const int32_t p = std::min(piece, rows - r0);
          const size_t row = static_cast<size_t>(r0) * n, pick = static_cast<size_t>(r0) * static_cast<size_t>(k);
          ops_->stage_hidden_rows(p, w.in_norm + row, st_);
          ops_->stage_expert_ids(p, w.route_ids + pick, st_);
          float* sum = dumping ? w.moe_out + row : w.ffn_out + row;
          if (!ops_->experts_window(l, p, w.route_w + pick, sum, dumping ? nullptr : w.shexp_out + row, st_, err_))
            return false;
        }
        if (dumping) {
          try {
            add(w.moe_out, w.shexp_out, w.ffn_out, rows * static_cast<int32_t>(n), st_);
          } catch (const std::exception& e) {
            err_ = std::string("deepseek41: ") + e.what();
            return false;
          }
        }
      }
      dump_rows("ffn_moe_out", l, at, rows, w.moe_out, n);
      dump_rows("ffn_shexp", l, at, rows, w.shexp_out, n);
      if (!layer_tail(model_, w, l, rows, st_, err_)) return false;
      cudaEventRecord(events_[e + 2], st_);
      dump_rows("l_out", l, at, rows, w.x, n * kHcMult);
    }
    cut_rows_ = X > 0 && owns(t) ? X : 0;
    owner_->tail_rows_left_out += cut_rows_;
    ops_->land_all();
    if (cudaStreamSynchronize(st_) != cudaSuccess) {
      err_ = prompt_cuda_text(first_ == 0 ? "cudaStreamSynchronize(st_[0])" : "cudaStreamSynchronize(st_[1])");
      return false;
    }
    if (engram)
      for (size_t m : order_) times.wait += elapsed(engram_ev_[2 * m], engram_ev_[2 * m + 1]);
    times.io = times_.io;
    times.dequant = times_.dequant;
    times.host = times_.host;
    const int32_t layers = end_ - first_;
    if (layers >= 1) {
      for (int32_t i = 0; i < layers; ++i) {
        const size_t e = static_cast<size_t>(3 * i);
        times.attention += elapsed(events_[e], events_[e + 1]);
        times.ffn += elapsed(events_[e + 1], events_[e + 2]);
      }
      const cudaEvent_t last = events_[static_cast<size_t>(3 * layers - 1)];
      times.total = elapsed(events_.back(), last);
      // On the first card: from the end of layer 0; on the second, all of its layers.
      times.layers1 = first_ == 0 && layers >= 2 ? elapsed(events_[2], last) : first_ == 0 ? 0 : times.total;
    }
    if (engram) release_gathers(cur_);
    return true;
  }

  // The milliseconds between two recorded events; 0 when the runtime cannot give them.
  static double elapsed(cudaEvent_t a, cudaEvent_t b) {
    float ms = 0;
    if (a == nullptr || b == nullptr || cudaEventElapsedTime(&ms, a, b) != cudaSuccess) {
      cudaGetLastError();
      return 0;
    }
    return ms;
  }

  // The chunk's timing line over both cards: the attention halves and the FFN halves summed
  // over the layers, the Engram work, the rest of the chunk, and the layers after the first
  // (with the time of a whole pass at their pace).
  void log_timing(int32_t C, const ChunkTimes& a, const ChunkTimes& b, int32_t cut) {
    const int32_t L = model_.pack.layers;
    if (L < 1) return;
    const double attention = a.attention + b.attention, ffn = a.ffn + b.ffn, total = a.total + b.total;
    const double wait = a.wait + b.wait, io = a.io + b.io, dequant = a.dequant + b.dequant, host = a.host + b.host;
    const double layers1 = L >= 2 ? a.layers1 + b.layers1 : total;
    const double per_pass = L >= 2 ? L * layers1 / (L - 1) : total;
    char suffix[48] = "";
    if (cut > 0) std::snprintf(suffix, sizeof suffix, ", %d of them to layer %d", cut, tail_layer());
    platform::log_info("trevik deepseek41",
                       "prefill chunk of %d tokens%s: attention %.0f ms, ffn %.0f ms, engram %.0f ms (wait %.0f, io "
                       "%.0f, dequant %.0f, host %.0f), other %.0f ms; layers 1.. %.0f ms (%.0f ms per pass)",
                       C, suffix, attention, ffn, wait + io + dequant + host, wait, io, dequant, host,
                       total - attention - ffn, layers1, per_pass);
  }

  // With --diag-dump: each of `rows` rows of `width` floats at positions start.. into
  // "<name>.<layer>.<position>.bin" of the dump directory (a file that cannot be opened is
  // skipped).
  void dump_rows(const char* name, int32_t layer, int64_t start, int32_t rows, const float* data, size_t width) {
    if (model_.diag_dump.empty()) return;
    if (cudaStreamSynchronize(st_) != cudaSuccess) {
      cudaGetLastError();
      return;
    }
    std::vector<float> host(static_cast<size_t>(rows) * width);
    if (cudaMemcpy(host.data(), data, host.size() * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
      cudaGetLastError();
      return;
    }
    for (int32_t i = 0; i < rows; ++i) {
      const std::string path = model_.diag_dump + "/" + name + "." + std::to_string(layer) + "." +
                               std::to_string(start + i) + ".bin";
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) continue;
      std::fwrite(host.data() + static_cast<size_t>(i) * width, sizeof(float), width, f);
      std::fclose(f);
    }
  }

  // Routed rows (rows x experts per token) from which a chunk streams every expert.
  int64_t stream_rows() const {
    return model_.prompt_stream_rows > 0 ? model_.prompt_stream_rows : kStreamRoutedRows;
  }

  // Layer l's routed experts as the MMQ launches see them; false (err_) when the layout does not
  // match the pack's blobs.
  bool expert_layer(int32_t l, PromptExpertLayer& L) {
    if (static_cast<size_t>(l) >= model_.pack.layer_experts.size()) {
      err_ = "deepseek41: layer " + std::to_string(l) + " has no routed experts on this card";
      return false;
    }
    const LayerExperts& le = model_.pack.layer_experts[static_cast<size_t>(l)];
    const auto& limits = model_.pack.swiglu_clamp_exp;
    L.layer = l;
    L.gate_type = static_cast<int32_t>(le.gate_up_type);
    L.down_type = static_cast<int32_t>(le.down_type);
    L.limit = static_cast<size_t>(l) < limits.size() ? limits[static_cast<size_t>(l)] : 0.0f;
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, L.gate_type, L.down_type, kPromptWidth, model_.pack.expert_ffn, L.limit);
    if (layout.blob_bytes != le.blob_bytes) {
      err_ = "deepseek41: layer " + std::to_string(l) + " expert blob size does not match the layout";
      return false;
    }
    L.up_offset = layout.up_offset;
    L.down_offset = layout.down_offset;
    L.blob_bytes = le.blob_bytes;
    L.stride = static_cast<int64_t>(expert_blob_stride(le));
    L.experts = model_.pack.experts;
    return true;
  }

  // Where the tier keeps each expert of its layer tl: a VRAM slot, a RAM place, or the pack.
  static BlobLocator locator(core::ExpertTier* tier, int32_t tl) {
    return [tier, tl](int32_t e) {
      const int32_t slot = tier->vram_slot(tl, e);
      if (slot >= 0) return BlobPlace{tier->slot_address(slot), true, false};
      if (const void* ram = tier->ram_blob(tl, e)) return BlobPlace{ram, false, true};
      return BlobPlace{tier->source_bytes(tl, e), false, false};
    };
  }

  // Layer l's share: the tier's share toward the second card it gives the layer, with its cost
  // split; else the split prompt's share toward the other card, at the two cards' rates; else
  // none.
  PeerSpec layer_peer(int32_t l, core::ExpertTier* tier) {
    PeerSpec peer;
    const int32_t tl = l - first_;  // the tier of the card counts its layers from its first
    const prefill::PeerShare* tier_share = tier->layer_peer_share(tl);
    if (tier_share != nullptr) {
      peer.share = const_cast<prefill::PeerShare*>(tier_share);
      peer.second_card = [tier, tl](int32_t e) -> const void* { return tier->second_slot_address(tl, e); };
      peer.split = [tier, tl](const std::vector<int64_t>& rows, int64_t local, double file, int64_t peer_rows) {
        return static_cast<int32_t>(tier->split_layer(tl, rows, local, file, peer_rows, 0, 0));
      };
    } else if (share_) {
      const uint64_t bytes = model_.pack.layer_experts[static_cast<size_t>(l)].blob_bytes;
      peer.share = share_.get();
      peer.split = [this, bytes](const std::vector<int64_t>& rows, int64_t local, double file,
                                 int64_t peer_rows) {
        return split_share_count(rows, local, file, peer_rows, 0, static_cast<int64_t>(bytes));
      };
    }
    return peer;
  }

  // The streamed chunk's plan, made before its first layer: for each layer of this card that
  // streams its `rows` (0: the layer does not run its experts as MMQ launches), the experts whose
  // rows go to the layer's share: the second card's and the RAM ones the split moves (highest ids
  // first), each counted at the rows it is expected to have. Empty for a layer without a share
  // or that does not stream. Then the first layer's share is prepared.
  void plan_peer(const std::vector<int32_t>& rows) {
    to_peer_.assign(static_cast<size_t>(std::max(end_ - first_, 0)), {});
    if (!experts_) return;
    std::string dropped;
    core::ExpertTier* tier = ops_->tier(dropped);
    if (tier == nullptr) return;
    const int32_t top_k = std::max(rows_->used, 1);
    bool landed = false;
    for (int32_t l = first_; l < end_; ++l) {
      const int32_t C = rows[static_cast<size_t>(l - first_)];
      if (C <= 0 || static_cast<int64_t>(C) * top_k < stream_rows()) continue;
      if (static_cast<size_t>(l) >= model_.pack.layer_experts.size()) continue;
      const PeerSpec peer = layer_peer(l, tier);
      if (peer.share == nullptr) continue;
      // The plan reads the tier's places once its pending promotions have landed.
      if (!landed) tier->land_all();
      landed = true;
      const int32_t tl = l - first_;
      const uint64_t blob_bytes = model_.pack.layer_experts[static_cast<size_t>(l)].blob_bytes;
      const int32_t X = model_.pack.experts;
      std::vector<uint8_t>& marks = to_peer_[static_cast<size_t>(tl)];
      marks.assign(static_cast<size_t>(X), 0);
      const int64_t expected = static_cast<int64_t>(top_k) * C / std::max(X, 1);
      std::vector<int32_t> candidates;
      std::vector<int64_t> candidate_rows;
      int64_t local = 0, peer_rows = 0;
      double file = 0;
      for (int32_t e = X - 1; e >= 0; --e) {
        if (tier->second_slot_address(tl, e) != nullptr) {
          marks[static_cast<size_t>(e)] = 1;
          peer_rows += expected;
        } else if (tier->ram_blob(tl, e) != nullptr) {
          candidates.push_back(e);
          candidate_rows.push_back(expected);
        } else {
          local += expected;
          if (tier->vram_slot(tl, e) < 0) file += static_cast<double>(blob_bytes);
        }
      }
      const int moved = std::clamp(tier->layer_peer_share(tl) != nullptr
                                       ? tier->split_layer(tl, candidate_rows, local, file, peer_rows, C,
                                                           static_cast<int64_t>(kShareCreditRate))
                                       : split_share_count(candidate_rows, local, file, peer_rows, C,
                                                           static_cast<int64_t>(blob_bytes)),
                                   0, static_cast<int>(candidates.size()));
      for (int i = 0; i < moved; ++i) marks[static_cast<size_t>(candidates[static_cast<size_t>(i)])] = 1;
    }
    prepare_peer(first_);
  }

  // Queues the weights of layer l's planned peer experts on its share (nothing without a plan).
  void prepare_peer(int32_t l) {
    if (l < first_ || l >= end_ || to_peer_.size() != static_cast<size_t>(end_ - first_)) return;
    const std::vector<uint8_t>& marks = to_peer_[static_cast<size_t>(l - first_)];
    if (marks.empty()) return;
    std::string dropped;
    core::ExpertTier* tier = ops_->tier(dropped);
    PromptExpertLayer L;
    if (tier == nullptr || !expert_layer(l, L)) return;
    experts_->prepare_peer(L, layer_peer(l, tier), locator(tier, l - first_), marks);
  }

  // The routed experts of the chunk's C rows at layer l as MMQ launches, their sum with the
  // shared expert's rows into `ffn_out`.
  bool mmq_experts(int32_t l, int32_t C) {
    WindowRows& w = *rows_;
    core::ExpertTier* tier = ops_->tier(err_);
    if (tier == nullptr) return false;
    PromptExpertLayer L;
    if (!expert_layer(l, L)) return false;
    const LayerExperts& le = model_.pack.layer_experts[static_cast<size_t>(l)];
    const int32_t tl = l - first_;
    tier->land_all();
    const BlobLocator where = locator(tier, tl);
    const uint64_t base = model_.pack.experts_section.offset + le.offset;
    const BlobReader read = [&](int32_t e, void* dst) {
      return model_.pack_fd >= 0 &&
             platform::file_read_exact_at(
                 model_.pack_fd, dst, static_cast<uint64_t>(le.blob_bytes),
                 base + static_cast<uint64_t>(e) * static_cast<uint64_t>(le.blob_bytes));
    };
    // The CPU pool takes the RAM experts of few rows; with the split prompt's share, not those
    // of chunks of kCpuShareRowCut rows or more.
    CpuShareSpec cpu;
    cpu.peer_share = share_ != nullptr;
    cpu.stream_rows = stream_rows();
    cpu.pool = tier->pool.get();
    cpu.layout = tl >= 0 && static_cast<size_t>(tl) < tier->cpu_layouts.size()
                     ? &tier->cpu_layouts[static_cast<size_t>(tl)]
                     : nullptr;
    const PeerSpec peer = layer_peer(l, tier);
    // A streamed layer's marks come from the chunk's plan; the next layer's share is prepared
    // once this one's peer work is queued.
    StreamSpec ring;
    ring.read_slots = static_cast<int32_t>(kRingBlobs);
    if (static_cast<size_t>(tl) < to_peer_.size() && !to_peer_[static_cast<size_t>(tl)].empty())
      ring.to_peer = &to_peer_[static_cast<size_t>(tl)];
    ring.after_peer = [this, l] { prepare_peer(l + 1); };
    const int64_t prepared_before = experts_->prepared_peer_runs();
    if (!experts_->run(L, C, w.in_norm, w.route_ids, w.route_w, w.moe_out, where, read, st_, err_, &cpu, &ring,
                       &peer))
      return false;
    owner_->peer_share_experts += static_cast<int64_t>(experts_->last_peer_experts().size());
    owner_->peer_prepared_runs += experts_->prepared_peer_runs() - prepared_before;
    try {
      add(w.moe_out, w.shexp_out, w.ffn_out, C * kPromptWidth, st_);
    } catch (const std::exception& e) {
      err_ = std::string("deepseek41: ") + e.what();
      return false;
    }
    return true;
  }

  DsModel& model_;
  KernelOps* ops_ = nullptr;
  cudaStream_t st_ = nullptr;
  int32_t chunk_ = 0;
  int32_t first_ = 0, end_ = 0;  // the layers of this part
  std::unique_ptr<PrefillImpl> next_;  // the layers from the cut, on the second card
  const Prefill* hooks_ = this;        // whose layer hook runs at this part's layers
  Prefill* owner_ = this;              // whose counters this part adds to
  std::unique_ptr<WindowRows> rows_;
  std::unique_ptr<PromptExperts> experts_;
  // The streamed chunk's peer plan, per layer of this card (empty: nothing goes to a share).
  std::vector<std::vector<uint8_t>> to_peer_;
  // The split prompt's share toward the other card, and the two cards' rates for its split
  // (this card's link, the other's, this card's expert rows a second, the other's) with this
  // card's compute figure.
  std::unique_ptr<prefill::PeerShare> share_;
  prefill::PeerRates rates_;
  double compute_rate_ = 0;
  bool attn_open_ = false;  // the card's batched attention is this path's
  float* h_x_ = nullptr;  // pinned: a chunk's rows in their four streams
  float* h_c_ = nullptr;  // pinned: their FFN coefficients, on the second card's part
  const int32_t* next_ids_ = nullptr;
  int32_t next_count_ = 0;
  // Engram staging.
  struct EngramTimes {
    double io = 0, dequant = 0, host = 0;
  } times_;
  std::vector<int32_t> engram_layers_;
  int64_t h_ = 0;  // rows per token and Engram layer
  EngramGather cur_, lookahead_;
  std::vector<size_t> order_;
  std::vector<uint8_t> staged_;
  bool busy_ = false;
  bool engram_active_ = false;  // the chunk's Engram rows are staged on this card
  cudaStream_t stage_st_ = nullptr;
  cudaEvent_t stage_host_[2] = {nullptr, nullptr};
  cudaEvent_t stage_ready_ = nullptr;
  cudaEvent_t stage_free_ = nullptr;
  void* stage_raw_ = nullptr;
  int64_t stage_raw_bytes_ = 0;
  float* rows_all_ = nullptr;
  float* kv_out_ = nullptr;
  void* q8_scratch_ = nullptr;
  std::vector<void*> engram_allocs_;
  std::vector<cudaEvent_t> events_;      // 3 a layer, then the chunk's start
  std::vector<cudaEvent_t> engram_ev_;   // 2 an Engram layer
  std::vector<float> embedding_;
  std::string err_;
  int64_t cut_ = 0;       // rows of the read before this position leave the tail out
  int32_t cut_rows_ = 0;  // rows the last chunk left out of the tail (on the tail layer's card)
  bool short_ = false;
};

}  // namespace

uint64_t prompt_ring_bytes(const DsGeometry& g, int32_t rows, int32_t cap) {
  const uint64_t d = static_cast<uint64_t>(std::max(std::min(rows, cap), 0));
  return d * g.experts_used >= static_cast<uint64_t>(kStreamRoutedRows) ? kRingBlobs * g.largest_blob : 0;
}

ChunkRows prefill_chunk_rows(const DsGeometry& g, uint64_t free, uint64_t reserve, int32_t cap, int32_t start,
                             int32_t floor) {
  const auto need = [&](int32_t d) {
    return g.workspace_bytes(static_cast<uint64_t>(d)) + prompt_ring_bytes(g, d, cap) + reserve;
  };
  for (int32_t d = start; d >= floor && d > 0; d /= 2) {
    const int32_t h = d / 2;
    if ((h < cap || h < floor) && need(d) <= free) return {d, ""};
  }
  ChunkRows none;
  none.message = "not enough free device memory to read this prompt: " + std::to_string(free >> 20) +
                 " MiB free, the prompt workspaces need " + std::to_string(need(std::max(floor, 1)) >> 20) +
                 " MiB at the smallest chunk (a smaller --max-context or a smaller expert tier leaves more)";
  return none;
}

bool rows_resumable(int64_t start, int64_t history_size, int64_t short_rows_below) {
  return !(start != 0 && start < history_size && start < short_rows_below);
}

std::unique_ptr<Prefill> make_prefill(DsModel& model, KernelOps* ops, cudaStream_t stream, int32_t chunk_rows,
                                      std::string& error, KernelOps* ops1, cudaStream_t stream1) {
  if (ops == nullptr || chunk_rows < 1 || chunk_rows > kPromptChunkLimit) {
    error = "deepseek41: a prompt path of " + std::to_string(chunk_rows) + " rows a chunk (1 to " +
            std::to_string(kPromptChunkLimit) + ")";
    return nullptr;
  }
  const bool cut = model.cut > 0 && model.cut < model.pack.layers && ops1 != nullptr;
  auto p = std::make_unique<PrefillImpl>(model, ops, stream, chunk_rows, 0, cut ? model.cut : model.pack.layers);
  if (!p->setup(error)) return nullptr;
  if (cut) {
    auto later = std::make_unique<PrefillImpl>(model, ops1, stream1, chunk_rows, model.cut, model.pack.layers);
    if (!later->setup(error)) return nullptr;
    p->chain(std::move(later));
  }
  return p;
}

}  // namespace trevik::models::deepseek41
