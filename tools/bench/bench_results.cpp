/*
 * Turns the raw counts and times of finished requests into rates, and the rates into a markdown
 * table, a heading and a JSON report. The small rate functions guard their divisors and mostly
 * give 0 when there is nothing to divide by. Both outputs take their summary from the same
 * grouping of runs into rows, so table and JSON agree apart from rounding. Nothing here runs a
 * benchmark, but finding the power limit may query the GPU and start nvidia-smi.
 */
#include "tools/bench/bench_results.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"
#include "tools/bench/child_process.h"
#include "tools/bench/hardware.h"
#include "tools/bench/engine_args.h"

namespace trevik::tools::bench {

// The number of engine passes behind a decode run. The window log is preferred; without it, each
// token that was not an accepted draft counts as one pass, so 1200 tokens with 900 accepted make
// 300. The minimum of 1 keeps that estimate usable as a divisor.
double run_passes(const BenchRun& run) {
  if (run.windows.has_windows) return static_cast<double>(run.windows.windows);
  return static_cast<double>(std::max<int64_t>(1, run.result.tokens - run.result.accepted));
}

double decode_rate(const RequestResult& r) {
  return r.decode_ms > 0 ? static_cast<double>(r.tokens) / (r.decode_ms / 1000) : 0;
}

double engine_prompt_rate(const RequestResult& r) {
  // Reused tokens were not computed again, so they are left out: 16384 prompt tokens with 384
  // reused in 2000 ms give 8000 tokens/s.
  const int64_t fresh = r.prompt_tokens - r.reused_tokens;
  return r.prompt_ms > 0 && fresh > 0 ? static_cast<double>(fresh) / (r.prompt_ms / 1000) : 0;
}

// Unlike engine_prompt_rate this counts the whole prompt, reused tokens included. The time to the
// first token is preferred, and the whole request time stands in when it is missing.
double wall_prompt_rate(const RequestResult& r) {
  if (r.first_token_s > 0) return static_cast<double>(r.prompt_tokens) / r.first_token_s;
  if (r.wall_s > 0) return static_cast<double>(r.prompt_tokens) / r.wall_s;
  return 0;
}

double acceptance_pct(const RequestResult& r) {
  return r.drafted >= 1 ? static_cast<double>(r.accepted) * 100 / static_cast<double>(r.drafted) : 0;
}

// Drafted tokens per pass: 900 drafted over 300 passes give 3.
double draft_length(const BenchRun& run) {
  return run.result.drafted >= 1 ? static_cast<double>(run.result.drafted) / run_passes(run) : 0;
}

// Works from the token counts alone, even when a window log exists. With 1200 tokens and 900
// accepted it gives 4; when accepted reaches tokens there is no divisor left and it gives 0.
double tokens_per_pass(const RequestResult& r) {
  return r.accepted < r.tokens ? static_cast<double>(r.tokens) / static_cast<double>(r.tokens - r.accepted)
                               : 0;
}

double hit_pct(const RequestResult& r) {
  return r.lookups >= 1 ? static_cast<double>(r.hits) * 100 / static_cast<double>(r.lookups) : 0;
}

// Groups the runs by depth and by fixture, so each row holds one rate per matching repetition.
// Prefill rows follow the order of depths, decode rows the fixed fixture order, whatever order the
// runs came in. A depth or fixture without runs gets no row.
std::vector<TableRow> table_rows(const std::vector<BenchRun>& runs, const std::vector<int64_t>& depths) {
  std::vector<TableRow> rows;
  for (int64_t depth : depths) {
    TableRow row;
    row.name = "pp" + std::to_string(depth);
    for (const BenchRun& run : runs) {
      if (run.test == "prefill" && run.depth == depth) row.rates.push_back(engine_prompt_rate(run.result));
    }
    if (!row.rates.empty()) rows.push_back(row);
  }
  for (const char* fixture : {"conv", "struct", "prose", "grammar"}) {
    TableRow row;
    row.name = std::string("tg ") + fixture;
    row.decode = true;
    for (const BenchRun& run : runs) {
      if (run.test != fixture) continue;
      row.rates.push_back(decode_rate(run.result));
      row.accepts.push_back(acceptance_pct(run.result));
      row.draft_lens.push_back(draft_length(run));
      // One run with drafts is enough to set this for the row. markdown_table shows "-" for
      // acceptance and draft length while it is false, which tells "no drafting" from 0 %
      // accepted.
      if (run.result.drafted > 0) row.drafted = true;
    }
    if (!row.rates.empty()) rows.push_back(row);
  }
  return rows;
}

double mean_of(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Sample standard deviation, dividing by n - 1: the values 10 and 14 have mean 12 and squares
// summing to 8, which gives about 2.83. Fewer than two values give 0, which also avoids dividing
// by zero.
double spread_of(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  const double m = mean_of(values);
  double sum = 0;
  for (double v : values) sum += (v - m) * (v - m);
  return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

size_t display_width(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) {
    // Skips the UTF-8 continuation bytes 0x80 to 0xBF, so each character counts once. "50 ± 2" is
    // 7 bytes long but 6 columns wide; counting bytes would misalign the table.
    if (c < 0x80 || c > 0xBF) ++width;
  }
  return width;
}

namespace {

// Formats with a single conversion leave b unused, which printf permits. Results are cut at 63
// characters.
std::string format(const char* fmt, double a, double b = 0) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, a, b);
  return buffer;
}

}  // namespace

std::string markdown_table(const std::vector<TableRow>& rows, int32_t repetitions) {
  std::vector<std::vector<std::string>> cells{{"test", "t/s", "accept %", "draft len"}};
  for (const TableRow& row : rows) {
    const std::string rate = repetitions == 1
                                 ? format("%.0f", mean_of(row.rates))
                                 : format("%.0f \xC2\xB1 %.0f", mean_of(row.rates), spread_of(row.rates));
    const bool shown = row.decode && row.drafted;
    cells.push_back({row.name, rate, shown ? format("%.1f", mean_of(row.accepts)) : "-",
                     shown ? format("%.2f", mean_of(row.draft_lens)) : "-"});
  }
  size_t widths[4] = {0, 0, 0, 0};
  for (const auto& line : cells) {
    for (int c = 0; c < 4; ++c) widths[c] = std::max(widths[c], display_width(line[c]));
  }
  std::string out;
  for (size_t l = 0; l < cells.size(); ++l) {
    out += "|";
    for (int c = 0; c < 4; ++c) {
      // Appended piece by piece: GCC 12 at -O3 misreads "literal" + temporary as overlapping copies.
      const size_t pad = widths[c] - display_width(cells[l][c]);
      out += ' ';
      // The first column is padded on the right and the number columns on the left, so names align
      // left and figures right.
      if (c != 0) out.append(pad, ' ');
      out += cells[l][c];
      if (c == 0) out.append(pad, ' ');
      out += " |";
    }
    out += "\n";
    if (l == 0) {
      out += "| ";
      out.append(widths[0], '-');
      out += " |";
      for (int c = 1; c < 4; ++c) {
        out += ' ';
        // The colon takes one place of the width and marks the column as right-aligned. The
        // subtraction cannot wrap, because the header texts make each of these columns at least 3
        // wide.
        out.append(widths[c] - 1, '-');
        out += ": |";
      }
      out += "\n";
    }
  }
  return out;
}

// Tries the sources in order: the label given by the user, the facts of the first listed GPU, the
// facts taken at the start, then nvidia-smi. The first positive limit wins, and "unknown" is the
// last resort.
std::string power_label(const std::string& given, const NvmlLibrary& nvml, const std::string& gpus_info,
                        const std::vector<GpuFacts>& start_facts) {
  if (!given.empty()) {
    // A bare number gets the unit, so "300" becomes "300 W", while "300W" is kept as typed.
    const bool digits = std::all_of(given.begin(), given.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? given + " W" : given;
  }
  const std::string first = gpus_info.substr(0, gpus_info.find(','));
  GpuFacts card;
  const bool found = !first.empty() && card_facts_by_bus_id(nvml, first, card);
  if (found && card.power_limit_w > 0) return format("%.0f W", card.power_limit_w);
  // The start facts are used just when no GPU was listed, since their first entry need not be the
  // card that was asked for.
  if (gpus_info.empty() && !start_facts.empty() && start_facts[0].power_limit_w > 0) {
    return format("%.0f W", start_facts[0].power_limit_w);
  }
  const auto smi = run_capture({"nvidia-smi", "-i", first.empty() ? "0" : first, "--query-gpu=power.limit",
                                "--format=csv,noheader,nounits"},
                               false);
  if (smi) {
    // strtod gives 0 for text that does not start with a number, so a reply without a figure falls
    // through to "unknown".
    const double watts = std::strtod(smi->c_str(), nullptr);
    if (watts > 0) return format("%.0f W", watts);
  }
  // A card that was found but reports no memory of its own gets no warning.
  if (!(found && card.vram_gib <= 0)) {
    platform::log_warning("trevik-bench", "the power limit could not be read; pass --power-label W");
  }
  return "unknown";
}

namespace {

void by_bucket(JsonWriter& w, const char* name, const std::array<double, kWindowBuckets>& values) {
  w.key(name);
  w.begin_object();
  for (int b = 1; b < kWindowBuckets; ++b) {
    // Empty buckets are left out. NaN compares false with 0, so it needs the second test to be
    // written, and number_value then turns it into null.
    if (values[b] > 0 || !std::isfinite(values[b])) {
      w.key(std::to_string(b));
      w.number_value(values[b]);
    }
  }
  w.end_object();
}

}  // namespace

std::string report_heading(const std::string& commit, const std::string& power_label, bool lossy, bool host) {
  std::string t = "trevik-bench  build " + commit;
  // A host build shows the power limit just when there is a label to show; a GPU build has this
  // part in each heading.
  if (!host || !power_label.empty()) t += "  power limit " + power_label;
  if (host) t += "  HOST FLAVOUR (no GPU)";
  if (lossy) t += "  LOSSY";
  return t + "\n\n";
}

// Writes keys without opening or closing an object, so the caller must have begun one and must end
// it; that also lets the caller add keys of its own. The three helpers below write a key together
// with its value, which keeps the writer's comma state right.
void write_results_json(JsonWriter& w, const ResultInputs& in) {
  const auto text = [&w](const char* key, const std::string& value) {
    w.key(key);
    w.string_value(value);
  };
  const auto number = [&w](const char* key, double value) {
    w.key(key);
    w.number_value(value);
  };
  const auto integer = [&w](const char* key, int64_t value) {
    w.key(key);
    w.int_value(value);
  };
  text("engine_version", "0.7.1");
  text("commit", in.commit);
  text("build_type", "Release");
  text("cuda_toolkit", "13.0.88");
  if (in.host) text("flavour", kHostFlavourNote);
  text("power_limit", in.power_label);
  integer("repetitions", in.repetitions);
  text("driver", in.driver);
  text("cuda_driver", in.cuda_driver);
  w.key("gpus");
  w.begin_array();
  for (const GpuFacts& f : in.start_facts) {
    w.begin_object();
    text("name", in.host ? f.name + " (emulated)" : f.name);
    number("power_limit_w", f.power_limit_w);
    number("power_max_w", f.max_power_limit_w);
    integer("sm_mhz", f.sm_clock_mhz);
    integer("mem_mhz", f.mem_clock_mhz);
    w.end_object();
  }
  w.end_array();
  text("model", in.model);
  w.key("engine_info");
  w.begin_object();
  for (const auto& [key, value] : in.engine_info) text(key.c_str(), value);
  w.end_object();
  text("peer_tier", in.peer_tier);
  text("engine_args", in.engine_args);
  w.key("lossy");
  w.begin_array();
  for (const std::string& piece : split_nonempty(in.lossy, ',')) w.string_value(piece);
  w.end_array();
  w.key("summary");
  w.begin_array();
  // The same rows as in the markdown table, but with means at six significant digits instead of
  // whole numbers.
  for (const TableRow& row : table_rows(in.runs, in.depths)) {
    w.begin_object();
    text("test", row.name);
    number("tok_s_mean", mean_of(row.rates));
    number("tok_s_stddev", spread_of(row.rates));
    if (row.decode) {
      number("accept_pct_mean", mean_of(row.accepts));
      number("draft_len_mean", mean_of(row.draft_lens));
    }
    w.end_object();
  }
  w.end_array();
  w.key("results");
  w.begin_array();
  for (const BenchRun& run : in.runs) {
    const RequestResult& r = run.result;
    w.begin_object();
    integer("repetition", run.repetition);
    // Prefill and decode runs carry different fields, so a reader of the JSON has to look at
    // "test" first, where prefill names start with "pp" and decode names with "tg ".
    const bool prefill = run.test == "prefill";
    text("test", prefill ? "pp" + std::to_string(run.depth) : "tg " + run.test);
    if (prefill) {
      integer("depth_tokens", run.depth);
      integer("prompt_tokens", r.prompt_tokens);
      integer("reused_tokens", r.reused_tokens);
      number("prompt_ms", r.prompt_ms);
      number("wall_s", r.wall_s);
      number("first_token_s", r.first_token_s);
      number("wall_tok_s", wall_prompt_rate(r));
      number("engine_tok_s", engine_prompt_rate(r));
    } else {
      number("tok_s", decode_rate(r));
      integer("tokens", r.tokens);
      number("decode_ms", r.decode_ms);
      integer("drafted", r.drafted);
      integer("accepted", r.accepted);
      number("acceptance_pct", acceptance_pct(r));
      number("tokens_per_pass", tokens_per_pass(r));
      number("mean_draft_len", draft_length(run));
      text("finish", r.finish);
      number("hit_pct", hit_pct(r));
      integer("hits", r.hits);
      integer("lookups", r.lookups);
      // The window figures are left out altogether without a window log, rather than written as
      // zeros.
      if (run.windows.has_windows) {
        const double windows = static_cast<double>(run.windows.windows);
        integer("windows", run.windows.windows);
        number("mean_t", run.windows.mean_t);
        number("tokens_per_window", run.windows.tokens_per_window);
        // These two divisions have no guard of their own: a zero divisor gives infinity or NaN,
        // which number_value writes as null.
        number("ms_per_window", r.decode_ms / windows);
        number("passes_per_s", windows * 1000 / r.decode_ms);
        number("mix_verify_ms", run.windows.mix_verify_ms);
        by_bucket(w, "verify_ms_by_t", run.windows.median_verify_ms);
        by_bucket(w, "window_share_by_t", run.windows.share);
      }
    }
    integer("sm_mhz_after", run.sm_mhz_after);
    integer("mem_mhz_after", run.mem_mhz_after);
    w.end_object();
  }
  w.end_array();
}

}  // namespace trevik::tools::bench
