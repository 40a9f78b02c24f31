// The low-precision copies of the hyper-connection matrices the fused kernels read: FP8 copies of
// the pack's hc_fp8 table laid out in one device block, or 8-bit copies of the pack's hc8 table,
// with their sizes, and their release with the model; and the release of a captured graph's
// record.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/qwen4exp/state_geometry.h"
#include "pack/dense_index.h"
#include "pack/load_plan.h"

namespace trevik::models::qwen4exp {

struct HcMatrix {
  std::string name;
  int32_t rows = 0;
  int32_t cols = 0;
};

// Every hyper-connection matrix of the model, layer by layer (attention half, then FFN half:
// down, up, inject), then the output pair.
std::vector<HcMatrix> hc_matrix_list(const StateGeometry& g);

// Bytes of an FP8 copy of rows x cols: the codes and the row scales, each rounded up to 256.
uint64_t hc_fp8_piece_bytes(uint64_t rows, uint64_t cols);

// FP8 copies of the hc_fp8 table's matrices of layers [first, end) in `block` (null: a block of
// its own), their copies queued into the plan and registered with the fused kernels; every table
// matrix is added to the dense tensors (null addresses outside the range).
bool hc_fp8(pack::DenseTensors& dense, int64_t first, int64_t end, void* block, core::LoadPlan& plan,
            std::string& error);
// 8-bit copies of every listed matrix the dense tensors hold on the device; nothing when the
// pack has an hc_fp8 table.
bool hc8_copies(const pack::DenseTensors& dense, const StateGeometry& g, core::LoadPlan& plan, std::string& error);
// Device bytes of the copies whose names the filter accepts.
uint64_t hc_fp8_bytes(const std::function<bool(const std::string&)>& filter, const StateGeometry& g);
// The FP8 piece bytes of the hc_fp8 table's matrices of layers [first, end).
uint64_t hc_fp8_layer_bytes(int64_t first, int64_t end);

struct Hc8Source {
  // The 8-bit copy of one matrix (its key), its bytes queued when the copy is new; null when the
  // hc8 table lacks it or the device has no room.
  static const void* copy_to_device(const std::string& name, const void* source, int32_t rows, int32_t cols,
                                    core::LoadPlan& plan);
  // The FP8 copy of one matrix in an allocation of its own, registered; null when the hc_fp8
  // table lacks it or there is no room.
  static void* copy_f16(const std::string& name, int32_t rows, int32_t cols, core::LoadPlan& plan);
};

// Releases every copy a model made: frees the FP8 blocks and pieces allocated here, forgets their
// registration and frees the reads' scratch, frees the 8-bit copies and drops the scale planes
// kept for the plans. The start calls it when the model is released, so that a later model in
// the process (another pack) makes copies of its own matrices, whatever addresses they take.
void release_hc_copies();

// A captured window graph's executable and its bookkeeping.
struct GraphExecRecord {
  cudaGraphExec_t exec = nullptr;
  int64_t tokens = 0;   // window rows the graph was captured for
  int64_t replays = 0;  // launches so far

  // Destroys the executable when there is one and zeroes the record.
  void release();
};

}  // namespace trevik::models::qwen4exp
