// The host side of a decode window's MoE layer: for every routed entry of the layer it decides
// where the expert's row is computed (a VRAM slot, over PCIe from pinned RAM, on the peer card,
// or on the CPU expert pool), writes the layer's host plan for the window graph, rings it, and
// runs the CPU share, keeping the routing statistics and phase timings the engine reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/cpu/int8_blocks.h"
#include "kernels/cpu/step_plan.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_handles.h"

namespace trevik::core {
class ExpertCache;
class ExpertSource;
class PeerExperts;
}  // namespace trevik::core
namespace trevik::kernels::cpu {
class ExpertPool;
}

namespace trevik::models::qwen4exp {

// Where an entry's row is computed.
enum EntryClass : int32_t { kClassCpu = -1, kClassVram = 0, kClassPcie = 1, kClassPeer = 2 };

// The host plan record of a window's MoE layer; its lists live in the engine's mapped plan
// block, where the graph reads them. VRAM jobs list their entries first, PCIe jobs after them,
// in one shared entry list.
struct HostPlan {
  int32_t* header = nullptr;       // VRAM jobs, entries listed, PCIe jobs
  int32_t* job_first = nullptr;    // per VRAM job and a sentinel: its first entry
  int32_t* entry_row = nullptr;    // per listed entry: t x k + j
  int32_t* entry_token = nullptr;  // per listed entry: t
  uint64_t* job_address = nullptr;   // per VRAM job: the expert's slot
  uint64_t* pcie_address = nullptr;  // per PCIe job: the expert's pinned blob as the device sees it
  int32_t* pcie_first = nullptr;     // per PCIe job and a sentinel
  int64_t pcie_budget = 48;          // groups of 8 entries that may go over PCIe (64 at most used)
  int64_t capacity = 0;              // most entries the lists hold
  void (*ring_hook)(void*) = nullptr;
  void (*copies_hook)(void*) = nullptr;
  void* hook_context = nullptr;
  const int32_t* tail_classes = nullptr;  // the device-planned tail's class of every entry
};

// The peer card's share of a layer, started and collected around the CPU jobs.
using PeerLaunch = bool (*)(void* context, int64_t layer, const float* rows, const int32_t* ids, int64_t tokens,
                            int64_t k, const int32_t* classes, float* cpu_rows, std::string& error);
using PeerCollect = bool (*)(void* context, float* cpu_rows, std::string& error);

struct PoolWindow {
  kernels::cpu::ExpertPool* pool = nullptr;
  core::ExpertSource* source = nullptr;
  int64_t experts = 0;
  int64_t layer = 0;
  int64_t entries_total = 0;
  int64_t blob_failures = 0;
  core::ExpertCache* cache = nullptr;
  int64_t vram_hits = 0;
  int64_t hit_fills = 0;
  int64_t misses = 0;
  uint8_t* vram_base = nullptr;
  int64_t slot_bytes = 0;
  const uint64_t* slot_offsets = nullptr;
  // The hit path's device buffers.
  void* hit_work = nullptr;
  float* hit_dest = nullptr;
  float* hit_rows = nullptr;
  int64_t hit_floats = 0;
  float* hit_input = nullptr;
  void* hit_q8 = nullptr;
  float* hit_scales = nullptr;
  int32_t* hit_slots_dev = nullptr;
  int32_t* hit_positions_dev = nullptr;
  std::vector<int32_t> hit_slots;
  std::vector<int32_t> hit_positions;
  std::vector<uint8_t> hit_flags;
  uint8_t hit_staged = 0;
  const int32_t* vram_table = nullptr;  // slot of (layer, expert) at layer x experts + expert, -1 none
  cudaEvent_t hit_event = nullptr;
  int64_t hit_early = 0;
  int64_t hit_late = 0;
  int64_t hit_count = 0;
  uint8_t hit_launched = 0;
  std::string hit_message;
  std::vector<kernels::cpu::Int8ActivationBlocks> act_blocks;
  std::vector<uint8_t> act_conv;
  std::vector<kernels::cpu::CpuJob> jobs;
  std::vector<int16_t> job_of_expert;
  HostPlan* plan = nullptr;
  int32_t pcie_share = 0;  // 256ths of the eligible CPU experts sent over PCIe
  double pcie_rate = 0.0;  // GB/s; 0 or less: 25
  double copy_rate = 0.0;  // GB/s the serve engine measured for the staged copies (0: none yet)
  double cpu_job_us = 0.0;
  uint8_t freeze_estimate = 0;
  std::vector<int32_t> pcie_jobs;
  int64_t pcie_experts = 0;
  int64_t offload_entries = 0;
  double plan_ms = 0.0;
  double act_ms = 0.0;
  double jobs_ms = 0.0;
  double cpu_ms = 0.0;
  std::vector<float> route_counts;
  int64_t cpu_jobs = 0;
  int64_t cpu_entries = 0;
  core::PeerExperts* peer = nullptr;
  int64_t peer_entries = 0;
  int32_t profile_stride = 0;
  std::vector<int16_t> profile_index;
  int32_t* profile_counts = nullptr;
  uint8_t failed = 0;
  std::string failure;
  int64_t failed_layer = -1;
  int64_t failed_expert = -1;

  // The peer share's launch and collection: the peer card's own (PeerExperts::compute_share_layer
  // and PeerExperts::collect) unless hooks stand in for them. The peer's slot map decides which
  // entries are its.
  PeerLaunch peer_launch = nullptr;
  PeerCollect peer_collect = nullptr;
  void* peer_context = nullptr;
  uint8_t peer_rows_in_place = 0;  // the peer writes its rows into the CPU output rows itself
  // The expert layout the layers are read with; null: the process-wide one.
  const pack::ExpertLayout* layout = nullptr;

  // Working lists of a call; they only grow.
  std::vector<int32_t> classes;
  std::vector<int32_t> first;
  std::vector<int32_t> unique;
  std::vector<int32_t> unique_count;
  std::vector<int32_t> unique_class;
  std::vector<int32_t> candidate_of;
  std::vector<int32_t> candidate_counts;
  std::vector<uint8_t> candidate_eligible;
  std::vector<uint8_t> candidate_chosen;
  std::vector<int32_t> prefetch_ids;
  std::vector<uint8_t> token_needs;
};

// Serves one MoE layer of a window: T tokens of k routed ids. Failures set `failed`.
void expert_pool_window_layer(PoolWindow& w, const float* rows, const int32_t* ids, int64_t tokens, int64_t k,
                              float* cpu_rows);

// Chooses which of m candidates go over PCIe (chosen flags out) and answers the groups taken.
int64_t choose_pcie_experts(const int32_t* counts, const uint8_t* eligible, int64_t m, double cpu_us,
                            double blob_us, bool take_all, int32_t group, int64_t budget, uint8_t* chosen);

// The one-shot decode loop's hit path for one token's routed ids: phase 0 fills missing experts
// into the VRAM cache and launches their rows on the stream; any other phase adds the launched
// rows into the destination. Failures set `failed`.
void expert_pool_hit_list(PoolWindow& w, cudaStream_t stream, int phase, const int32_t* ids, int64_t length);

}  // namespace trevik::models::qwen4exp
