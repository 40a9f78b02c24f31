// The prompt run and its chunk: the records one read of a prompt range and one chunk of it
// live in, shared by the chunk loop and the chunk layer step.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/layer_products.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"

namespace trevik::models::qwen4exp {

// The bytes of one expert blob of layer l: its row of the expert layout, else the built shape's
// planar blob.
uint64_t expert_blob_bytes(int64_t layer);

// The row counts of the per-layer-embedding products a read cut into the chunks of `plan` runs,
// in passes of up to `per_pass` tokens: each chunk's full pass and its remainder, ascending and
// once each. Widths the card's start-up warm-up already ran (4096, 16384, 32768) and 0 are left
// out; `per_pass` <= 0 gives none.
std::vector<int64_t> ple_warm_widths(const std::vector<int64_t>& plan, int64_t per_pass);

class Prefill::Run {
 public:
  Run(Prefill& prefill, const int64_t* ids, int64_t count, int64_t start, std::string* error)
      : p_(prefill), s_(*prefill.state_), ids_(ids), count_(count), start_(start), error_(error),
        started_(std::chrono::steady_clock::now()) {
    if (s_.device >= 0 && cudaGetDevice(&previous_) == cudaSuccess && previous_ != s_.device)
      (void)cudaSetDevice(s_.device);
    if (p_.session_) prev_ids_ = p_.session_->token_hist;
    rows_supplied_ = p_.rows_supplied_;
    embeds_ = p_.handoff_rows_ == nullptr && !rows_supplied_;
    single_chunk_ = embeds_ ? count_ <= s_.chunk_tokens : p_.handoff_single_chunk_;
  }
  ~Run() {
    if (ple_task_.valid()) ple_task_.wait();  // the gather writes the state's host buffers
    if (previous_ >= 0 && previous_ != s_.device) (void)cudaSetDevice(previous_);
  }

  bool loop();

 private:
  class Chunk;
  bool end();
  // Whether this run adds the session's per-layer-embedding rows at layer 1: false with the
  // error set when the session has a PLE table the run cannot use.
  bool ple_check();
  // Sets up the PLE buffers for chunks of up to `tokens` tokens.
  bool ple_setup(int64_t tokens);
  // The row keys and rows of the chunk at `offset` into host buffer `index` (a background task).
  bool ple_gather(int64_t offset, uint32_t index, std::string& error);
  // Starts the gather of the chunk at `offset` on a task.
  void ple_start(int64_t offset);

  Prefill& p_;
  PrefillState& s_;
  const int64_t* ids_;
  int64_t count_, start_;
  std::string* error_;
  std::chrono::steady_clock::time_point started_;
  int previous_ = -1;
  bool rows_supplied_ = false, embeds_ = false, single_chunk_ = false;
  std::array<int32_t, 2> prev_ids_{-1, -1};
  // The chunk sizes of the range in order, and the PLE gather's state: the ids before the range,
  // the running task, its error text and the host buffer the next gather fills.
  std::vector<int64_t> plan_;
  bool ple_on_ = false;
  // The PLE rows are added in passes of `ple.pass` tokens (the work area is laid out for that
  // many), whose row counts the run warms before its first chunk.
  bool ple_products_ = false;
  std::array<int32_t, 2> chunk_prev_ids_{-1, -1};
  std::future<bool> ple_task_;
  std::string ple_error_;
  uint32_t ple_index_ = 0;
};

class Prefill::Run::Chunk {
 public:
  Chunk(Run& run, int64_t offset, int64_t n) : r_(run), p_(run.p_), s_(run.s_), offset_(offset), n_(n),
                                              pos_(run.start_ + offset) {}
  // Teardown: a copy thread still waiting for room is stopped and joined, and the staging reads
  // of a streaming chunk are cancelled.
  ~Chunk() {
    if (!streaming_) return;
    stream_.stop();
    counts_.release(s_.main_stream);
    if (s_.staging) s_.staging->cancel();
  }

  bool inputs();
  // The chunk's embedding rows gathered on the card in one launch; `done` stays false (nothing
  // queued) when the table cannot be gathered there or a token is a picture or outside the table,
  // and the chunk embeds token by token.
  bool gather_rows(bool& done);
  // Prepares the peer stage for the chunk's peer card and, for a streaming chunk, lists every
  // expert of the stage's layers the main card lacks and starts the copy thread.
  bool start_stream();
  // One layer over all tokens of the chunk: its mixer half and its feed-forward half, each read
  // from the hyper-connection streams and written back into them.
  bool layer(int64_t l);
  int finish();
  int64_t pos() const { return pos_; }

 private:
  int64_t width() const { return p_.geometry_->hidden; }
  // The hyper-connection tensors of one half ("hc_attn_" or "hc_ffn_") and their form.
  struct HcHalf {
    const pack::DenseTensor *norm = nullptr, *down = nullptr, *up = nullptr, *inject = nullptr;
    std::string down_name, up_name;
    bool int8 = false;  // both have int8 copies
    bool fp8 = false;   // both are FP8 rows (E4M3 codes at the address, BF16 row scales at the second)
  };
  bool hc_half(const LayerTensors& t, bool ffn, HcHalf& out);
  // The checks of an FP8 pair: the model's width and rank those kernels are built for, the rows'
  // shapes and alignment.
  bool hc_fp8_half(const HcHalf& h);
  // The half's read (read-only mode) into the down product's input.
  void hc_read(const HcHalf& h, const uint16_t* layer_out);
  // Down product, SiLU, up product and mix into the sublayer's input rows.
  bool hc_down_up(const HcHalf& h);
  // The drafter's taps of layer l: the mixer-input rows of the attention half just read, for
  // every listed layer t with t + 1 = l.
  bool tap_rows(int64_t l);
  bool gdn_mixer(const LayerTensors& t);
  // The attention mixer of an attention layer: projections, the K/V append in the layer's
  // format, the indexer's keys, the block selection and the attention over the chosen blocks.
  bool attention(const LayerTensors& t);
  bool ffn(int64_t l, const LayerTensors& t);
  // The chunk's PLE rows: their landing on the card (which starts the next chunk's gather), and
  // at layer 1 their contribution added to the streams.
  // `early`: from the chunk's inputs, when the gather is already over; then the upload runs on
  // the copy stream (ordered after the earlier work of the main stream) when the host buffer is
  // page-locked, and the layer step waits for it.
  bool ple_land(bool early);
  // The main stream waits for an early upload.
  bool ple_wait();
  bool ple_apply(int64_t l);
  bool ple_mix();
  // The router, the routing counts, the shared expert and the routed experts of a MoE layer,
  // combined into the MoE overlay's output rows.
  bool moe_ffn(int64_t l, const LayerTensors& t);
  // Layer l + 1's routing run one layer early on layer l's input rows, into the look-ahead ids
  // and their host copy; skipped (nothing said) when the chunk prefetches nothing, l is the
  // stage's last layer, the next layer has no router of the model's experts or its product fails.
  void route_ahead(int64_t l);
  // Copies up to `beside_` experts of layer l that its early routing gave more than 8 rows, and
  // that the card's cache, the peer share and the peer tier do not hold, into the spare ring
  // slots of l's parity on the copy stream, and maps them for l's experts. Only for the layer
  // whose row counts the split prepared (the prefetch marker), and not for an attention layer
  // whose old K/V blocks stream through host memory.
  void prefetch_experts(int64_t l);
  // The look-ahead members of one MoE layer's experts.
  void bind_lookahead(ExpertsChunk& c, int64_t l);
  bool fail(const std::string& text) {
    *r_.error_ = text;
    return false;
  }

  Run& r_;
  Prefill& p_;
  PrefillState& s_;
  int64_t offset_, n_, pos_;
  ExpertStream stream_;
  RouteCounts counts_;
  bool streaming_ = false;
  // The attention and gated-delta-net layers below the next layer of each kind, and whether the
  // next half's read was already done by the previous half's write.
  int64_t attn_before_ = 0, gdn_before_ = 0;
  bool residual_read_ = false;
  bool moe_out_ = false;  // the half's output is in the MoE overlay's rows
  bool steps_ready_ = false;  // the chunk's step records are on the card
  bool ple_pending_ = r_.ple_on_;  // the chunk's PLE rows are not yet on the card
  cudaEvent_t ple_event_ = nullptr;  // their upload on the copy stream, when it still has to be waited for
  // The spare ring slots of each layer parity the chunk prefetches into (0: it neither routes
  // ahead nor prefetches), and the layer whose routing it ran one layer early (-1: none).
  int32_t beside_ = p_.prefetch_slots(n_);
  // The column blocks of the drafter's taps this chunk wrote.
  size_t taps_written_ = 0;
  int64_t lookahead_layer_ = -1;
};

}  // namespace trevik::models::qwen4exp
