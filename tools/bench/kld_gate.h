// The wikitext KLD gate: the KL-divergence base's header and chunk tokens, the
// gate's engine run with its flags, the engine's rows and the report forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bench/bench_helpers.h"

namespace trevik::tools::bench {

struct KldGateResult {
  bool ran = false;
  std::string error;
  int64_t rows = 0;
  int64_t chunks = 0;
  double ppl = 0, ppl_err = 0, base_ppl = 0, ln_ratio = 0;
  double kld_mean = 0, kld_median = 0, kld_p99 = 0, kld_max = 0;
  double top1_pct = 0, mean_abs_dlogp = 0;
  double prompt_ms_per_chunk = 0, decode_ms_per_chunk = 0;
  int32_t t = 0;
  int32_t chunks_asked = 0;
  std::string engine_args;
};

// The header and the token ids of the first min(n_chunk, max_chunks) chunks.
bool read_kld_base(const std::string& path, uint32_t& n_ctx, int32_t& n_vocab, int32_t& n_chunk,
                   std::vector<std::vector<int64_t>>& chunks, size_t max_chunks, std::string& error);

// The engine's rows file reduced to the figures; sets "ran" or the error.
void read_gate_rows(const std::string& path, KldGateResult& result);

// Merges the plan's quality flags into the engine arguments.
void merge_gate_flags(std::vector<std::string>& args, const std::vector<std::string>& flags);

struct KldGateSettings {
  std::string base_path;
  int32_t chunks = 20;
  int32_t t = 1;
  std::vector<std::string> flags;
  std::string engine;
  std::vector<std::string> engine_args;
  std::string logs_folder;
};

// Starts the gate's engine, sends one ppl request per chunk and reads its rows.
// `info`, when given and still empty, gets the engine's INFO settings.
KldGateResult run_kld_gate(const KldGateSettings& settings,
                           std::map<std::string, std::string>* info = nullptr);

std::string kld_markdown(const KldGateResult& result);
void write_kld_json(JsonWriter& writer, const KldGateResult& result);

}  // namespace trevik::tools::bench
