// trevik-probe's PROBE requests, the rates reply as the probe reads it, the
// expert placement and context from the engine's start-up, and the summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bench/engine_session.h"

namespace trevik::tools::bench {

struct ProbeDevice {
  std::string name;
  double copy_gbps = 0;
};

struct CpuExpertRate {
  int32_t workers = 0;
  int32_t entries = 0;
  double per_entry_us = 0;
};

struct ProbeRates {
  std::vector<ProbeDevice> devices;
  double pcie_gbps = 0;
  double ram_gbps = 0;
  int32_t pool_workers = 0;
  int32_t active_workers = 0;
  std::vector<CpuExpertRate> cpu_expert;
};

// One cold decode's rate.
struct ColdRate {
  std::string name;
  double tok_s = 0;
};

struct ProbeSummary {
  std::string title = "trevik-probe";
  ProbeRates rates;  // the pool and CPU-expert figures are carried, not printed
  std::string experts_text;
  std::string kv_text;
  int64_t context = -1;
  std::vector<ColdRate> cold;
  std::string config;
  std::vector<std::string> suggestions;
  double wall_seconds = -1;
  std::string adapt_text;
  bool host = false;  // the host flavour's figures: its cards are emulations (see host_flavour)
};

// Sends the command and collects the reply lines through the one that begins
// with `end_prefix` (the last entry); false with the ERR line or the reason.
bool probe_request(EngineSession& session, const std::string& command, const std::string& end_prefix,
                   std::vector<std::string>& lines, std::string& error);

// key=value words (values may be double-quoted); words without "=" skipped.
std::map<std::string, std::string> parse_kv_line(const std::string& line);
// The key read as a number; 0 when absent.
double kv_number(const std::map<std::string, std::string>& kv, const std::string& key);

// Fills the record from a PROBE rates reply; true when a card was named.
bool parse_rates(const std::vector<std::string>& lines, ProbeRates& rates);
// The card name without "NVIDIA", "GeForce" and "RTX".
std::string probe_gpu_name(const std::string& name);

// The INFO value read as an integer; -1 when absent.
int64_t info_number(const EngineSession& session, const std::string& key);
// The experts the engine's log reports on the peer card; -1 when none.
int64_t peer_experts_from_log(const std::string& log_path);

// The engine arguments for the summary, without the model and with the --gpu the user gave.
std::string config_text(const std::vector<std::string>& args, const std::string& gpu_value);
// "experts <card> <slots>[ / <card> <peer>] / RAM rest".
std::string experts_text(const ProbeRates& rates, int64_t slots, int64_t peer);
std::string format_summary(const ProbeSummary& summary);

}  // namespace trevik::tools::bench
