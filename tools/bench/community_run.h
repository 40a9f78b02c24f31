// The pieces of the community run that judge an engine and turn the measured
// runs into the row's figures and GPU entries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/bench/bench_results.h"
#include "tools/bench/community_row.h"
#include "tools/bench/hardware.h"

namespace trevik::tools::bench {

struct CommunityFigures {
  double prefill_16k_tps = 0, prefill_16k_s = 0;
  double prefill_64k_tps = 0, prefill_64k_s = 0;
  double decode_tokens = 0, decode_s = 0, decode_tps = 0;
  FixtureFigures fixtures[3];  // conv, struct, prose
};

CommunityFigures community_figures(const std::vector<BenchRun>& runs);

// The refusal of an engine for a community row (empty when accepted); the
// notes on host-resident embeddings and vision weights are logged here.
std::string community_engine_check(const std::map<std::string, std::string>& info);

// The row's GPU entries from the engine's "gpus" bus ids; false with the error text.
bool community_gpus(const std::string& gpus_info, const NvmlLibrary& nvml, const std::string& power_label,
                    double ram_gib, const HardwareFacts& facts, std::vector<CommunityGpu>& gpus,
                    std::vector<HardwareGpu>& report_gpus, std::string& error);

}  // namespace trevik::tools::bench
