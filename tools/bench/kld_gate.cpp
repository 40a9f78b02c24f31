/*
 * Scores an engine against a stored base file and reduces its output to a few figures.
 * run_kld_gate reads the token chunks, merges the flags, starts the engine, sends one request per
 * chunk, ends the session and then has read_gate_rows work through the rows file the engine was
 * pointed at. kld_markdown and write_kld_json render the result. A failure sets `error` and leaves
 * `ran` false, so `ran` has to be looked at before the figures.
 */
#include "tools/bench/kld_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "platform/log.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/engine_session.h"

namespace trevik::tools::bench {

// The file starts with 8 magic bytes and three 4-byte numbers, 20 bytes in all, copied in the
// machine's own byte order; the chunks follow, each n_ctx ids of 4 bytes. The header values are
// filled in even when a later check fails.
bool read_kld_base(const std::string& path, uint32_t& n_ctx, int32_t& n_vocab, int32_t& n_chunk,
                   std::vector<std::vector<int64_t>>& chunks, size_t max_chunks, std::string& error) {
  chunks.clear();
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  if (!in || !in.read(magic, 8) || std::memcmp(magic, "_logits_", 8) != 0) {
    error = path + ": not a KL-divergence base";
    return false;
  }
  char header[12];
  if (!in.read(header, 12)) {
    error = path + ": truncated header";
    return false;
  }
  std::memcpy(&n_ctx, header, 4);
  std::memcpy(&n_vocab, header + 4, 4);
  std::memcpy(&n_chunk, header + 8, 4);
  // Also keeps zero out of the division by n_ctx below, and a negative n_chunk out of the cast to
  // size_t.
  if (n_ctx < 4 || n_chunk < 1) {
    error = path + ": truncated header";
    return false;
  }
  const size_t count = std::min(static_cast<size_t>(n_chunk), max_chunks);
  // The ids must be in the file before they are sized: a crafted n_ctx could ask for 16 GiB.
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  // Dividing avoids the overflow a product could have, and the test for 20 comes first because the
  // unsigned subtraction would wrap. With n_ctx 512 and 20 chunks the file needs at least 20 +
  // 40960 bytes.
  if (ec || size < 20 || (size - 20) / 4 / n_ctx < count) {
    error = path + ": truncated tokens";
    return false;
  }
  std::vector<int32_t> raw(n_ctx);
  for (size_t c = 0; c < count; ++c) {
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 4))) {
      chunks.clear();
      error = path + ": truncated tokens";
      return false;
    }
    chunks.emplace_back(raw.begin(), raw.end());
  }
  return true;
}

// Splits on each tab, so empty fields keep their place; rows with fewer than 10 fields are
// skipped. Fields 0, 3, 4, 5, 6 and 9 are used. A missing file and one without full rows end in
// the same error.
void read_gate_rows(const std::string& path, KldGateResult& result) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::set<long long> chunk_numbers;
  std::vector<double> nll, base_nll, kld, dlogp;
  int64_t top1 = 0;
  bool has_nan = false;
  while (in && std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 10) continue;
    chunk_numbers.insert(std::strtoll(fields[0].c_str(), nullptr, 10));
    nll.push_back(std::strtod(fields[3].c_str(), nullptr));
    base_nll.push_back(std::strtod(fields[4].c_str(), nullptr));
    kld.push_back(std::strtod(fields[5].c_str(), nullptr));
    if (std::isnan(kld.back())) has_nan = true;
    top1 += std::strtoll(fields[6].c_str(), nullptr, 10);
    dlogp.push_back(std::strtod(fields[9].c_str(), nullptr));
  }
  if (kld.empty()) {
    result.error = "no rows in " + path;
    return;
  }
  const double n = static_cast<double>(kld.size());
  const auto mean = [n](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / n;
  };
  result.rows = static_cast<int64_t>(kld.size());
  result.chunks = static_cast<int64_t>(chunk_numbers.size());
  const double m = mean(nll);
  double squares = 0;
  for (double x : nll) squares += x * x;
  // Mean of squares minus squared mean; rounding can push it just below zero, hence the clamp in
  // the next step. For nll values 1 and 3 it is 5 - 4 = 1 and the standard error is sqrt(1 / 1) =
  // 1. The divisor's floor of 1 covers a single row.
  const double v = squares / n - m * m;
  const double se = std::isnan(v) ? v : std::sqrt(std::max(v, 0.0) / std::max(n - 1, 1.0));
  result.ppl = std::exp(m);
  // To first order, the error of exp(m) is exp(m) times the error of m.
  result.ppl_err = result.ppl * se;
  const double base_mean = mean(base_nll);
  result.base_ppl = std::exp(base_mean);
  result.ln_ratio = m - base_mean;
  result.kld_mean = mean(kld);
  // NaN breaks the ordering std::sort requires, so the ranks are given up; the mean turns NaN by
  // itself.
  if (has_nan) {
    result.kld_median = result.kld_p99 = result.kld_max = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::sort(kld.begin(), kld.end());
    const auto rank = [&kld](double q) {
      // Nearest rank without interpolation: of 4 values the median is index llround(1.5) = 2, the
      // upper middle one, and of 101 the p99 is index 99.
      const size_t r = static_cast<size_t>(std::llround(static_cast<double>(kld.size() - 1) * q));
      return kld[std::min(r, kld.size() - 1)];
    };
    result.kld_median = rank(0.5);
    result.kld_p99 = rank(0.99);
    result.kld_max = kld.back();
  }
  result.top1_pct = static_cast<double>(top1) * 100 / n;
  result.mean_abs_dlogp = mean(dlogp);
  result.ran = true;
}

void merge_gate_flags(std::vector<std::string>& args, const std::vector<std::string>& flags) {
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::string& item = flags[i];
    if (item.empty()) continue;
    // The next item counts as this flag's value unless it is empty or starts with "--", so "-1"
    // can be a value. A bare flag is added only when absent.
    if (i + 1 < flags.size() && flags[i + 1].rfind("--", 0) != 0 && !flags[i + 1].empty()) {
      set_flag_value(args, item, flags[i + 1]);
      ++i;
      continue;
    }
    if (has_arg(args, item)) continue;
    // An --mmap-experts already in the arguments wins, and this flag is dropped without a message.
    if (item == "--resident-experts" && has_arg(args, "--mmap-experts")) continue;
    args.push_back(item);
  }
}

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

KldGateResult& fail(KldGateResult& result, const std::string& message) {
  result.error = message;
  platform::log_error("trevik-bench", "%s", message.c_str());
  return result;
}

}  // namespace

KldGateResult run_kld_gate(const KldGateSettings& s, std::map<std::string, std::string>* info) {
  KldGateResult result;
  result.t = s.t;
  result.chunks_asked = s.chunks;
  uint32_t n_ctx = 0;
  int32_t n_vocab = 0, n_chunk = 0;
  std::vector<std::vector<int64_t>> chunks;
  std::string error;
  // A negative count becomes 0 here; cast directly it would turn into a huge limit.
  if (!read_kld_base(s.base_path, n_ctx, n_vocab, n_chunk, chunks, static_cast<size_t>(std::max(s.chunks, 0)),
                     error)) {
    fail(result, error);
    return result;
  }
  std::vector<std::string> args = s.engine_args;
  merge_gate_flags(args, s.flags);
  const std::string rows_path = s.logs_folder + "/rows.tsv";
  std::error_code ec;
  // Rows left by an earlier run in the same folder would otherwise be read as this run's if the
  // engine wrote none.
  std::filesystem::remove(rows_path, ec);
  // Both paths are set after the merge, so that the gate's own files have the last word over the
  // plan's flags.
  set_flag_value(args, "--ppl-base", s.base_path);
  set_flag_value(args, "--ppl-out", rows_path);
  result.engine_args = joined(args);
  platform::log_info("trevik-bench", "starting the engine for the wikitext KLD gate");
  EngineSession session("trevik-bench");
  if (!session.start(s.engine, args, s.logs_folder + "/engine-kld.log", error)) {
    fail(result, error);
    return result;
  }
  if (info != nullptr && info->empty()) *info = session.info;
  const size_t half = n_ctx / 2;
  double prompt_ms = 0, decode_ms = 0;
  const double start = steady_seconds();
  bool ok = true;
  for (size_t c = 0; c < chunks.size(); ++c) {
    // The prompt takes the first half plus one token and the request asks for the rest: with n_ctx
    // 512, 257 ids and 255 to generate.
    const std::vector<int64_t> prompt(chunks[c].begin(), chunks[c].begin() + static_cast<long>(half + 1));
    char options[64];
    std::snprintf(options, sizeof options, " ppl=%zu ppl_t=%d", c, s.t);
    RequestResult r;
    if (!session.generate(options, static_cast<int64_t>(n_ctx - half - 1), prompt, r) || !r.ok) {
      char head[32];
      std::snprintf(head, sizeof head, "chunk %zu: ", c);
      fail(result, head + r.error);
      ok = false;
      // Leaves the loop instead of returning, so session.quit() still runs.
      break;
    }
    prompt_ms += r.prompt_ms;
    decode_ms += r.decode_ms;
    if ((c + 1) % 10 == 0) {
      std::fprintf(stderr, "  kld %zu/%zu chunks, %.0f s\n", c + 1, chunks.size(), steady_seconds() - start);
      std::fflush(stderr);
    }
  }
  session.quit();
  if (!ok) return result;
  read_gate_rows(rows_path, result);
  if (!result.ran) {
    platform::log_error("trevik-bench", "%s", result.error.c_str());
    return result;
  }
  // The floor of 1 guards the division when there are no chunks.
  const double k = static_cast<double>(std::max<size_t>(chunks.size(), 1));
  result.prompt_ms_per_chunk = prompt_ms / k;
  result.decode_ms_per_chunk = decode_ms / k;
  return result;
}

std::string kld_markdown(const KldGateResult& r) {
  char buffer[512];
  std::string out;
  std::snprintf(buffer, sizeof buffer, "\nkld gate: %d chunks asked, T=%d\n", r.chunks_asked, r.t);
  out += buffer;
  if (!r.ran) return out + "kld gate failed: " + r.error + "\n";
  std::snprintf(buffer, sizeof buffer,
                "chunks %lld  rows %lld\nPPL %.4f +/- %.4f   base PPL %.4f   ln(PPL/base) %.5f\n"
                "KLD mean %.5f  median %.5f  p99 %.4f  max %.4f\n"
                "same top-1 %.2f%%   mean |dlogp| of the base top-1 %.5f\n",
                static_cast<long long>(r.chunks), static_cast<long long>(r.rows), r.ppl, r.ppl_err,
                r.base_ppl, r.ln_ratio, r.kld_mean, r.kld_median, r.kld_p99, r.kld_max, r.top1_pct,
                r.mean_abs_dlogp);
  return out + buffer;
}

// Writes the same keys for a failed gate, whose figures are still 0, so a reader has to go by
// "ran".
void write_kld_json(JsonWriter& w, const KldGateResult& r) {
  w.key("kld");
  w.begin_object();
  w.key("ran");
  w.bool_value(r.ran);
  w.key("error");
  w.string_value(r.error);
  w.key("chunks");
  w.int_value(r.chunks);
  w.key("rows");
  w.int_value(r.rows);
  w.key("t");
  w.int_value(r.t);
  const std::pair<const char*, double> numbers[] = {{"ppl", r.ppl},
                                                    {"ppl_err", r.ppl_err},
                                                    {"base_ppl", r.base_ppl},
                                                    {"kld_mean", r.kld_mean},
                                                    {"kld_median", r.kld_median},
                                                    {"kld_p99", r.kld_p99},
                                                    {"kld_max", r.kld_max},
                                                    {"top1_pct", r.top1_pct},
                                                    {"prompt_ms_per_chunk", r.prompt_ms_per_chunk},
                                                    {"decode_ms_per_chunk", r.decode_ms_per_chunk}};
  for (const auto& [name, value] : numbers) {
    w.key(name);
    w.number_value(value);
  }
  w.key("engine_args");
  w.string_value(r.engine_args);
  w.end_object();
}

}  // namespace trevik::tools::bench
