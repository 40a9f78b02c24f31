// The one-shot run's closing report: the speculation lines, the routing dump line, the run
// statistics, the mixed and residual dumps and the per-token lines. Each function answers the
// text it prints (stdout, labels in 24 columns) from fixed figures, so identical runs print the
// same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/qwen4exp/decode_loop.h"

namespace trevik::models::qwen4exp {

// The figures beside the loop's counters, each a total over the decode loop.
struct SpecFigures {
  int32_t spec = 1;
  int32_t suffix_draft = 0;
  int32_t adapt_every = 0;
  int64_t n_layer = 0;
  // The verify engine's time totals (ms) and the pool window's CPU expert counts.
  double wait_ms = 0.0, pool_ms = 0.0, host_ms = 0.0, commit_ms = 0.0;
  int64_t cpu_distinct = 0, cpu_routed = 0;
  // The CPU pool's phases (ms), its bytes and the pool window's pool-call time.
  double gate_up_ms = 0.0, quantize_ms = 0.0, down_ms = 0.0, pool_call_ms = 0.0;
  uint64_t pool_bytes = 0;
  // The pool window's dispatch phases (ms).
  double plan_ms = 0.0, act_quantize_ms = 0.0, jobs_ms = 0.0, run_ms = 0.0;
  bool routing_counts = false;  // the adaptive tier counted routes
  // The expert source's RAM copy (when it keeps one) and the tier's reads of it.
  bool ram_copy = false;
  double ram_gib = 0.0;
  int64_t exchanged = 0, blob_reads = 0;
  bool tier_reads_source = false;
  int64_t ram_blobs = 0, file_blobs = 0;
  uint64_t file_bytes = 0;
  int32_t pcie_share = 0;  // of 256
  int64_t pcie_experts = 0;
  bool mtp = false;
  double mtp_draft_ms = 0.0, mtp_prompt_ms = 0.0;
  int64_t mtp_rounds = 0;
  uint64_t mtp_bytes = 0;
};

std::string speculation_report(const DecodeCounters& c, const SpecFigures& f);
std::string routing_dump_line(const std::string& path, int64_t records);

// The decode milliseconds per generated token (0 with none).
double ms_per_token(int64_t generated, double decode_ms);
std::string run_statistics(const std::vector<int64_t>& prompt, const std::vector<int64_t>& generated,
                           double decode_ms, double prompt_ms, double first_token_ms);

// "mixed dumped" / "residual dumped" lines of the values written.
std::string mixed_dump_line(const std::string& path, const std::vector<float>& values);
std::string residual_dump_line(const std::string& path, int32_t hc, int64_t n_embd, const std::vector<float>& values);
// Writes the values (after the 8-byte {hc, n_embd} header when `header`); false when the file
// cannot be written whole.
bool write_dump(const std::string& path, const std::vector<float>& values, bool header, int32_t hc, int64_t n_embd);

// The per-token lines of --stats.
struct TokenFigures {
  double ms_per_token = 0.0;
  int64_t phase_count = 0;  // token phases counted (0: no phase line)
  double ple_ms = 0.0, embed_ms = 0.0, layers_ms = 0.0, head_ms = 0.0, readback_ms = 0.0, sample_ms = 0.0;
  std::string ple_line;  // the per-layer-embedding reader's own line, when it gives one
  double pool_ms = 0.0;
  int64_t n_layer = 0, dispatches = 0;
  int64_t blobs_read = 0;
  bool vram_cache = false;  // the options place experts in the VRAM cache
  int64_t overlap_done = 0, overlap_layers = 0;
  int64_t hits = 0, admitted = 0, refused = 0;
  double cache_full_percent = 0.0;
  bool token_graph = false;
  double graph_wait_ms = 0.0, graph_pool_ms = 0.0;
  int64_t flushes = 0, positions = 0;
};
std::string per_token_report(const TokenFigures& t);

}  // namespace trevik::models::qwen4exp

namespace trevik::models::qwen4exp {

// Where each routed expert lives, asked in this order; the first true answer wins.
struct TierQuery {
  std::function<bool(int64_t layer, int64_t expert)> in_vram;  // a VRAM slot on the main card or a split card
  std::function<bool(int64_t layer, int64_t expert)> on_peer;  // a peer card's slot table holds it
  bool arena_all_ram = false;  // the source in use is the arena source, every expert in RAM
  // The file source's RAM copy: 0 no place, 1 a RAM place, 2 one among the swap places.
  std::function<int(int64_t layer, int64_t expert)> ram_place;
};

struct TierSummary {
  uint64_t vram = 0, peer = 0, ram = 0, topped_up = 0, file = 0;  // bytes
  int64_t file_count = 0, experts = 0;                            // experts in the file, of all
  double ram_expert_mb = 0.0;  // RAM-held bytes per routed expert, millions; 0 with no expert
  std::string line;            // the info line, empty with no expert bytes
};

TierSummary summarize_tiers(int64_t layers, int64_t experts_per_layer, const std::vector<uint64_t>& layer_blob_bytes,
                            const TierQuery& q);
// The warning of experts left in the file (empty when none): the count, the GiB and what would
// keep them off the disk.
std::string file_tier_warning(const TierSummary& s, bool resident_cpu, bool peer_card, int32_t serve_slots);

}  // namespace trevik::models::qwen4exp
