// The main card's products of a prompt chunk's GPU experts. On the dequantise path each expert's
// blob is dequantised to f16 into one of eight dequant pairs (expert i uses pair i mod 8), its
// sorted rows run the gate/up product, the SwiGLU and the down product through `Gemm`, and the
// outputs land at the expert's sorted positions. On the MMQ products experts run in batches of
// 16, their blobs gathered one by one, read in place through pointer tables, or gathered a batch
// at a time. The slot a blob came from is released once the blob has been read (a batch's slots
// together, with one event).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "prefill/gemm/gemm.h"
#include "prefill/mmq/mmq.h"
#include "prefill/peer_share.h"

namespace trevik::models::qwen4exp {

struct DequantPair {
  uint16_t* gate_up = nullptr;  // 2F x D f16, gate and up rows interleaved
  uint16_t* down = nullptr;     // D x F f16
  int64_t holds = -1;           // the GPU index of the expert it holds
};

// The dequantise path's side stream for EXL3 experts, created at the first EXL3 expert and kept:
// a filled and a consumed event per dequant pair.
struct DequantSide {
  cudaStream_t stream = nullptr;
  cudaEvent_t filled[8] = {};
  cudaEvent_t consumed[8] = {};

  DequantSide() = default;
  DequantSide(const DequantSide&) = delete;
  DequantSide& operator=(const DequantSide&) = delete;
  ~DequantSide();
  // Creates the stream and its events once; false (nothing kept) when that fails.
  bool ensure();
};

// The chunk buffers the products read and write (P sorted positions).
struct ExpertRows {
  uint16_t* sorted_f16 = nullptr;        // P x D f16 activations in sorted order
  float* gate_up = nullptr;              // P x 2F
  uint16_t* swiglu = nullptr;            // P x F f16
  float* outputs = nullptr;              // P x D, in sorted order
  DequantPair pairs[8];

  // The MMQ products (null without them): the sorted q8_1 activations (P rows of D), the SwiGLU
  // rows (P x F f32) and their q8_1 rows, the gather areas of a batch of 16 experts (gate/up parts
  // `pair_bytes` apart, down parts `down_bytes` apart, each area followed by 4096 bytes zeroed
  // for the tile loads past its last part), the row map 0 .. P - 1 and the MMQ context.
  uint8_t* sorted_q8 = nullptr;
  float* swiglu_f32 = nullptr;
  uint8_t* swiglu_q8 = nullptr;
  uint8_t* gate_up_area = nullptr;
  uint8_t* down_area = nullptr;
  // The scale records of a batch's experts (16 bytes a place: the gate, up and down factors of
  // an NVFP4 blob's tail), behind the down area's 16 largest parts and their 4096 zeroed bytes.
  uint8_t* scale_area = nullptr;
  const int32_t* row_map = nullptr;
  const prefill::mmq::ContextHolder* mmq = nullptr;

  // The layer's row of the layout table (null: planar Q2_0 blobs); the dequantise path widens
  // its blobs part by part.
  const kernels::cpu::ActivationFormat* layout = nullptr;

  // EXL3 experts are dequantised on this side stream (null: no EXL3 experts), up to four at a
  // time: an expert and the following GPU experts that need no ring slot, whose blobs
  // `unslotted` gives (null for an expert read from a ring slot).
  DequantSide* side = nullptr;
  std::function<const uint8_t*(int64_t)> unslotted;

  // The NVFP4 batches (null without them): the chunk's T token rows quantized to NVFP4 with their
  // row scales, the token tiles and scales of a run's SwiGLU rows (`budget` rows, 16 experts),
  // the run's padded and rebased offsets (17 entries each) and the row budget of one run of
  // consecutive experts. The SwiGLU rows themselves are `swiglu_f32`.
  struct Fp4 {
    uint8_t* tokens = nullptr;
    float* token_scales = nullptr;
    uint8_t* mid_q = nullptr;
    float* mid_scales = nullptr;
    int* padded = nullptr;
    int* rebased = nullptr;
    int64_t budget = 0;
  } fp4;
};

// Bytes of one expert's gate/up parts and of its down part in the gather areas of planar Q2_0
// blobs (no layout table).
int64_t q2_pair_bytes(int64_t width, int64_t ffn);
int64_t q2_down_bytes(int64_t width, int64_t ffn);

// How one layer's blobs feed the MMQ products: planar Q2_0 blobs (no layout table) are unpacked
// into 18-byte blocks with gate and up rows interleaved; a layer of the layout table is copied
// part by part (gate rows, then up rows, then down rows, each in its own block type).
struct MmqLayer {
  bool planar = true;
  int32_t gate_type = 42, up_type = 42, down_type = 42;
  int64_t up_offset = 0, down_offset = 0;           // in the blob (layout table)
  int64_t gate_bytes = 0, up_bytes = 0, down_bytes = 0;
  int64_t pair_bytes = 0;                           // gate/up parts' stride in the gather area
  // The blob's scale record (the gate, up and down factors of an NVFP4 tail), -1 for none: the
  // SwiGLU scales the gate and up rows by the first two and its result by the third.
  int64_t scale_offset = -1;
};

// The planar Q2_0 form of a model's widths.
MmqLayer planar_mmq_layer(int64_t width, int64_t ffn);
// A layer of the layout table on the MMQ products, or false when its blobs do not fit them: a
// type without MMQ tiles, a scale tail other than the 16-byte record of NVFP4 gate, up and down
// parts, rows padded inside the blob, gate and up types whose q8_1 rows differ (the sorted
// activations are quantized once for both), or a SwiGLU with a limit, softcaps or a GELU gate
// (the products' SwiGLU is the plain one).
bool layout_mmq_layer(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn, MmqLayer& out);

// One GPU expert (index i of the split's GPU list) on the MMQ products: the blob is gathered
// into place i mod 16 of the gather areas (then `blob_read` runs: the slot may be refilled),
// and at the 16th expert of a batch or the last GPU expert the batch runs: the gate/up product
// over the sorted q8_1 rows between the batch's offsets (two products of width F when the gate
// and up types differ), the SwiGLU, its q8_1 rows and the down product into the batch's sorted
// positions of the outputs. `table` is the host GPU offset table, `table_dev` its device copy.
void mmq_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                const uint8_t* blob, ExpertRows& rows, const MmqLayer& layer, int64_t width, int64_t ffn,
                const std::function<void()>& blob_read, cudaStream_t stream);

// The same for planar Q2_0 blobs.
void mmq_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                const uint8_t* blob, ExpertRows& rows, int64_t width, int64_t ffn,
                const std::function<void()>& blob_read, cudaStream_t stream);

// How a layer's MMQ products read their batch's blobs.
enum class MmqRead {
  gather,    // each blob copied into its place of the gather areas as it comes, its slot then released
  pointers,  // in place, through per-expert pointer tables at the start of the gate/up gather area
  batched,   // the batch's blobs copied by one grouped gather at its end (a streaming chunk)
};

// Pointer tables take a layout-table layer whose gate and up rows of D values and down rows of F
// values need no padding to a multiple of 256 values, on a chunk that does not stream; a
// streaming chunk gathers a layout-table layer's batch at once; everything else is gathered
// expert by expert.
MmqRead mmq_read_for(const MmqLayer& layer, bool streams, int64_t width, int64_t ffn);

// A batch of up to 16 GPU experts on the MMQ products (`pointers` and `batched` reads): the blob
// addresses at places 0 .. count - 1, how many places are already in the gather areas, and the
// ring slots read by the batch and not yet released, with the stream entry of the last one on a
// streaming chunk. The slots are released together with one event.
struct MmqBatch {
  MmqRead read = MmqRead::gather;
  ExpertRing* ring = nullptr;
  ExpertStream* stream = nullptr;  // a streaming chunk: pending slots are its entries
  prefill::mmq::ExpertGroup group;
  int32_t count = 0;
  int32_t gathered = 0;
  int32_t slots[16] = {};
  int32_t pending = 0;
  int64_t last_entry = -1;

  // Empties the batch and forgets its pending slots (a new GPU loop).
  void reset(MmqRead how, ExpertRing* r, ExpertStream* s);
};

// GPU expert i into its place i mod 16 of the batch, from `blob` in ring slot `slot` (-1: a
// cache slot; `entry` its stream entry on a streaming chunk, else -1). At the 16th expert of a
// batch or the last GPU expert the batch runs: pointer tables are written for its blobs (or its
// ungathered blobs gathered), the products of `mmq_expert` run, and its pending slots are
// released with one event.
void mmq_batch_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                      const uint8_t* blob, int32_t slot, int64_t entry, ExpertRows& rows, const MmqLayer& layer,
                      MmqBatch& batch, int64_t width, int64_t ffn, cudaStream_t stream);

// The batch's experts not yet in the gather areas copied there (batched reads): one wait for the
// ready event of its last pending slot, one grouped gather (a gather per expert when the grouped
// one declines), then its pending slots released. Run before a stream entry behind pending slots
// is released, and at the end of a batch.
void mmq_gather_batch(const MmqLayer& layer, ExpertRows& rows, MmqBatch& batch, cudaStream_t stream);

// Chunks of at least this many tokens run a layer's NVFP4 experts in FP4 batches.
constexpr int64_t kFp4GroupTokens = 1024;

// A layer whose experts run in NVFP4 batches on a chunk of `tokens`: gate, up and down parts
// NVFP4 with the blob's scale tail, the up rows right behind the gate rows (the gate/up product
// reads 2F rows), widths the quantizers take, a plain SwiGLU (the batches' gated activation is
// the plain one), and at least `min_tokens` tokens.
bool fp4_group_layer(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn, int64_t tokens,
                     int64_t min_tokens = kFp4GroupTokens);

// Bytes of the NVFP4 batches' buffers for chunks of `tokens` tokens of `picks` experts each.
struct Fp4Sizes {
  uint64_t tokens = 0, token_scales = 0, mid_q = 0, mid_scales = 0, offsets = 0;
  int64_t budget = 0;
};
Fp4Sizes fp4_sizes(int64_t tokens, int64_t picks, int64_t width, int64_t ffn);

// A batch of up to 16 consecutive GPU experts of an NVFP4 layer: its first GPU index, the blob
// addresses and the ring slots read by it and not yet released (with the stream entry of the last
// one on a streaming chunk). The slots are released together with one event after the batch.
struct Fp4Batch {
  ExpertRing* ring = nullptr;
  ExpertStream* stream = nullptr;  // a streaming chunk: pending slots are its entries
  int64_t first = 0;
  int32_t count = 0;
  int64_t blobs[16] = {};
  int32_t slots[16] = {};
  int32_t pending = 0;
  int64_t last_entry = -1;
  int32_t runs = 0;  // runs of consecutive experts launched so far (all batches)

  void reset(ExpertRing* r, ExpertStream* s);
};

// The NVFP4 layer's shape the batches run: the layout row, the device position rows (the token
// row of each sorted position), T, D and F.
struct Fp4Layer {
  const kernels::cpu::ActivationFormat* row = nullptr;
  const int32_t* position_row = nullptr;
  int64_t tokens = 0, width = 0, ffn = 0;
};

// GPU expert i into the batch from `blob` in ring slot `slot` (-1: a cache slot; `entry` its
// stream entry on a streaming chunk, else -1); the batch runs at its 16th place (i mod 16 = 15)
// or at the last GPU expert.
void fp4_expert(const ExpertSplit& split, const std::vector<int32_t>& table, const int32_t* table_dev, int64_t i,
                const uint8_t* blob, int32_t slot, int64_t entry, ExpertRows& rows, const Fp4Layer& layer,
                Fp4Batch& batch, cudaStream_t stream);

// Runs the batch's experts (after the ready event of its last pending slot): the gate/up product
// with the SwiGLU, the SwiGLU rows' coding and the down product into the experts' sorted
// positions of the outputs, in runs of consecutive experts within the row budget; then releases
// its pending slots with one event and empties it. Run before a stream entry behind pending
// slots is released, and at the end of a batch.
void fp4_flush(const std::vector<int32_t>& table, const int32_t* table_dev, ExpertRows& rows, const Fp4Layer& layer,
               Fp4Batch& batch, cudaStream_t stream);

// The product of GPU expert i from `blob`, `blob_read` run once the blob has been read.
using ExpertProduct = std::function<void(int64_t i, const uint8_t* blob, const std::function<void()>& blob_read)>;

// The dequantise path widens the blobs of a layout-table layer: a plain SwiGLU and parts of
// plain block rows that the f16 expanders take, with no scale tail.
bool dequant_takes(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn);

// The sorted f16 activations: row q = input row position_row[q] (device array of P entries).
void sort_activations(const uint16_t* input_f16, const int32_t* position_row, uint16_t* sorted, int64_t pairs,
                      int64_t width, cudaStream_t stream);

// The error text of a layer whose EXL3 side stream cannot be made.
extern const char* const kNoSideStream;

// A layout-table layer of EXL3 experts the dequantise path takes: EXL3 gate/up and down types
// the expanders take at these widths and a plain SwiGLU.
bool exl3_dequant_takes(const kernels::cpu::ActivationFormat& row, int64_t width, int64_t ffn);

// One GPU expert (index i of the split's GPU list) from `blob`; `slot` >= 0 (its ready event
// `ready`) is released on the stream that last read it. False only when the EXL3 side stream
// cannot be made.
bool dequant_expert(prefill::Gemm& gemm, const ExpertSplit& split, int64_t i, const uint8_t* blob, ExpertRows& rows,
                    int64_t width, int64_t ffn, ExpertRing* ring, int32_t slot, cudaStream_t stream);

// The same with the blob's reader given as a hook that runs once the blob has been read, with the
// stream that read it; `ready` is the blob's ready event (null for a cached blob).
bool dequant_expert(prefill::Gemm& gemm, const ExpertSplit& split, int64_t i, const uint8_t* blob, ExpertRows& rows,
                    int64_t width, int64_t ffn, const std::function<void(cudaStream_t)>& blob_read,
                    cudaEvent_t ready, cudaStream_t stream);

// The GPU experts of a streaming chunk's layer in list order: an expert whose entry is next in
// the layer's part of the stream is computed from its ring slot (after the slot's ready event)
// and the entry released once the blob has been read; entries of experts without rows on the
// main card are released without a product; any other expert must be resident (`resident_blob`),
// else "prefill: an expert is neither resident, streamed nor on the peer". Every entry of the
// layer is released, also on failure. Experts run `product` when given, else the dequantise path.
//
// With `held` the products keep streamed entries pending in an MMQ batch: no ready event is
// waited for per entry (the batch waits for its last), `held->add` computes the expert (entry
// -1 for a resident blob), and a pending batch is flushed (`held->flush`) before any entry behind
// it is released, before an entry a whole ring ahead of the releases is waited for, and at the
// end of the layer.
struct HeldEntries {
  std::function<void(int64_t i, const uint8_t* blob, int64_t entry)> add;
  std::function<bool()> pending;
  std::function<void()> flush;
};
bool run_gpu_streamed(prefill::Gemm& gemm, const ExpertSplit& split, int32_t layer, ExpertStream& stream,
                      const std::function<const uint8_t*(int32_t)>& resident_blob, ExpertRows& rows, int64_t width,
                      int64_t ffn, cudaStream_t compute, int64_t* resident_uses, std::string& error,
                      const ExpertProduct& product = ExpertProduct(), const HeldEntries* held = nullptr);

// Every GPU expert in list order (blobs[i] for GPU expert i), the dequant pairs' marks reset first.
bool run_gpu_dequant(prefill::Gemm& gemm, const ExpertSplit& split, const std::vector<const uint8_t*>& blobs,
                     ExpertRows& rows, int64_t width, int64_t ffn, cudaStream_t stream);

// The peer share's layer for planar Q2_0 blobs (no layout table): the gather unpacks each blob
// into a staging buffer's gate/up and down areas, the SwiGLU reads interleaved gate/up rows.
prefill::PeerShare::Layer q2_peer_layer(int64_t width, int64_t ffn);
// Bytes of one staging buffer for 16 experts of that layer.
uint64_t q2_peer_staging_bytes(int64_t width, int64_t ffn);

// The peer share's layer for a layout-table layer on the MMQ products: the gather copies each
// blob's gate and up parts (`pair_bytes` apart) and its down part into a staging buffer whose down
// area starts at (16 x `largest_pair_bytes` + 4351) rounded down to 256 bytes (`largest_pair_bytes`:
// the largest gate/up pair of any MMQ layer), the SwiGLU reads gate rows then up rows. A layer
// with a scale record copies each blob's record to the staging buffer's scale area, 16 x
// `largest_down_bytes` + 4096 bytes past its down area, which the SwiGLU then reads.
prefill::PeerShare::Layer layout_peer_layer(const MmqLayer& layer, int64_t ffn, int64_t largest_pair_bytes,
                                            int64_t largest_down_bytes = 0);

// The peer experts of a split in ascending order: each expert's blob on the peer card, its
// position rows (host), its count and the start of a launch group (the first expert, after 16
// experts of a group, or when the group's rows would pass `launch_rows`).
std::vector<prefill::PeerShare::Expert> peer_expert_list(const ExpertSplit& split,
                                                         const std::function<const uint8_t*(int32_t)>& peer_blob,
                                                         int64_t launch_rows);

// Hands the split's peer experts to the share: their rows of the f32 input land at the
// positions after the GPU rows of `outputs`. True when there is nothing to hand over.
bool peer_experts(prefill::PeerShare& share, const prefill::PeerShare::Layer& layer, const ExpertSplit& split,
                  const std::vector<prefill::PeerShare::Expert>& experts, const float* input_f32, int32_t tokens,
                  float* outputs, int64_t width, cudaStream_t stream, std::string& error);

}  // namespace trevik::models::qwen4exp
