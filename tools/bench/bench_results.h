// trevik-bench's results: the rates of each measured request, the table rows,
// the markdown table and the JSON detail.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bench/bench_helpers.h"
#include "tools/bench/draft_log.h"
#include "tools/bench/engine_session.h"
#include "tools/bench/nvml_facts.h"

namespace trevik::tools::bench {

// One measured request: "conv", "struct", "prose", "grammar" or "prefill".
struct BenchRun {
  std::string test;
  int32_t repetition = 1;
  int64_t depth = 0;
  RequestResult result;
  int32_t sm_mhz_after = -1;
  int32_t mem_mhz_after = -1;
  WindowStats windows;  // attached when has_windows
};

// Window count with statistics, else max(1, tokens - accepted).
double run_passes(const BenchRun& run);
double decode_rate(const RequestResult& r);
double engine_prompt_rate(const RequestResult& r);
double wall_prompt_rate(const RequestResult& r);
double acceptance_pct(const RequestResult& r);
double draft_length(const BenchRun& run);
double tokens_per_pass(const RequestResult& r);
double hit_pct(const RequestResult& r);

struct TableRow {
  std::string name;
  bool decode = false;
  std::vector<double> rates, accepts, draft_lens;
  bool drafted = false;
};

// "pp<depth>" rows in the order of the depths, then "tg <fixture>" rows; rows
// without a run are left out.
std::vector<TableRow> table_rows(const std::vector<BenchRun>& runs, const std::vector<int64_t>& depths);
double mean_of(const std::vector<double>& values);
double spread_of(const std::vector<double>& values);

// UTF-8 bytes that are not continuation bytes.
size_t display_width(const std::string& text);
// The markdown table of the rows (heading, separator, one line per row).
std::string markdown_table(const std::vector<TableRow>& rows, int32_t repetitions);

// The power-limit label: --power-label, the first card's NVML limit, the start
// facts, nvidia-smi, else "unknown" (with a warning unless the card is integrated).
std::string power_label(const std::string& given, const NvmlLibrary& nvml, const std::string& gpus_info,
                        const std::vector<GpuFacts>& start_facts);

// The first line of the markdown report: the build, the power limit (given, or read from the
// card; the host flavour reads none: its card is an emulation) and LOSSY when lossy flags were on.
std::string report_heading(const std::string& commit, const std::string& power_label, bool lossy, bool host);

struct ResultInputs {
  bool host = false;  // the host flavour's figures (see host_flavour)
  std::string commit;
  std::string power_label;
  int32_t repetitions = 1;
  std::string driver = "unknown";
  std::string cuda_driver = "unknown";
  std::vector<GpuFacts> start_facts;
  std::string model;
  std::map<std::string, std::string> engine_info;
  std::string peer_tier;
  std::string engine_args;
  std::string lossy;
  std::vector<BenchRun> runs;
  std::vector<int64_t> depths;
};

// The JSON document up to (not including) "quality", "kld" and the closing brace.
void write_results_json(JsonWriter& writer, const ResultInputs& inputs);

}  // namespace trevik::tools::bench
