// The community result row: its record, its house form (one member a line),
// its setup ID and the run file DIR/runs/<model>/<ID>.json.
#pragma once

#include <string>
#include <vector>

namespace trevik::tools::bench {

struct CommunityGpu {
  std::string name;
  double vram_gib = 0;
  double power_w = 0;
  std::string pcie;
  double h2d_gbps = 0;
};

struct FixtureFigures {
  double decode_tps = 0;
  double accept_pct = 0;
  double draft_len = 0;
};

struct CommunityRow {
  std::string submitter, date, commit, preset, model, os, quant, kv, notes;
  std::vector<CommunityGpu> gpus;
  std::string cpu;
  double ram_gib = 0;
  double ram_gbps = 0;
  double prefill_16k_tps = 0;
  double prefill_64k_tps = 0;
  double decode_tps = 0;
  FixtureFigures fixtures[3];  // conv, struct, prose
  std::string engine_args;
};

struct RunFileResult {
  bool existed = false;
  std::string path;
  std::string kept_notes;
  std::string text;
};

std::string fixed_number(double value, int decimals);
std::string ascii_lower(const std::string& text);
std::string sha256_hex(const std::string& bytes);
std::vector<std::string> split_commas(const std::string& text);

// The house form, ending in "}" without a line feed.
std::string community_row_json(const CommunityRow& row);
// 12 lowercase hexadecimal digits naming the setup (not its speeds).
std::string setup_id(const CommunityRow& row);
bool parse_house_form(const std::string& text, CommunityRow& row, std::string& error);
// Writes DIR/runs/<model>/<ID>.json, keeping the notes of a file already there.
bool write_community_run(const std::string& dir, const CommunityRow& row, std::string& error,
                         RunFileResult* result);

}  // namespace trevik::tools::bench
