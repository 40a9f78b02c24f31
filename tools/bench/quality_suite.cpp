/*
 * Runs the engine over the chosen reference conversations and collects the scores in one summary.
 * The requests go out one after another, and after each the bytes newly added to the rows file are
 * read, parsed and scored before the next is sent. This order is what ties rows to their
 * conversation, since the rows themselves carry no conversation index. An error ends the loop, and
 * the summary comes back with its message and without statistics.
 */
#include "tools/bench/quality_suite.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/file.h"
#include "platform/log.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/engine_session.h"

namespace trevik::tools::bench {
namespace {

// Returns the summary it was given, so a caller can record, log and return a failure in one
// statement.
QualitySummary& fail(QualitySummary& summary, const std::string& message) {
  summary.error = message;
  platform::log_error("trevik-bench", "%s", message.c_str());
  return summary;
}

// The bytes of the file from `from` to its current size; `from` moves on.
bool read_new_rows(const std::string& path, uint64_t& from, std::string& text, long long conv,
                   std::string& error) {
  uint64_t size = 0;
  // A file smaller than the part already consumed was cut or replaced, so the offset no longer
  // fits. Normally, with `from` at 1000 and a size of 1600, the last 600 bytes are read. `from`
  // moves on success alone.
  if (!platform::file_size(path, size) || size < from) {
    error = "conv " + std::to_string(conv) + ": cannot read " + path;
    return false;
  }
  text.assign(size - from, '\0');
  // Without new bytes the text is empty, and the scorer then reports that the engine wrote no
  // rows.
  if (size > from) {
    const int fd = platform::file_open_read(path);
    const bool ok = fd >= 0 && platform::file_read_exact_at(fd, text.data(), size - from, from);
    if (fd >= 0) platform::file_close(fd);
    if (!ok) {
      error = "conv " + std::to_string(conv) + ": failed reading " + path;
      return false;
    }
  }
  from = size;
  return true;
}

}  // namespace

QualitySummary run_quality_suite(const QualitySettings& s, std::map<std::string, std::string>* info) {
  QualitySummary summary;
  summary.reference = s.reference;
  summary.role = s.role;
  summary.smoke = s.smoke;
  summary.top_k = s.top_k;
  summary.boot = s.boot;
  int32_t max_context = s.max_context;
  // An explicit suite setting wins over the engine's own flag, which wins over the default. Text
  // that is not a number converts to 0 and, like other values outside 2 to INT32_MAX, leaves the
  // default in place.
  if (!s.max_context_given && has_arg(s.engine_args, "--max-context")) {
    const long long v = std::strtoll(flag_value(s.engine_args, "--max-context").c_str(), nullptr, 10);
    if (v >= 2 && v <= INT32_MAX) max_context = static_cast<int32_t>(v);
  }
  summary.max_context = max_context;

  QualityReference ref;
  std::string error;
  if (!read_quality_reference(s.reference, ref, error)) return fail(summary, error);
  summary.reference_model = ref.model;
  int64_t skipped = 0;
  const std::vector<int64_t> selected = select_conversations(ref.conv_off, s.smoke, max_context, skipped);
  summary.conversations_skipped = skipped;
  if (selected.empty()) {
    return fail(summary, "no conversations selected from reference (check --quality-max-context / --smoke)");
  }

  std::vector<std::string> args = s.engine_args;
  // The context and cache flags are filled in just where the caller gave none. The rows path is
  // set regardless, because the loop below reads that file.
  if (!has_arg(args, "--max-context")) set_flag_value(args, "--max-context", std::to_string(max_context));
  if (!has_arg(args, "--prompt-cache")) set_flag_value(args, "--prompt-cache", "0");
  const std::string rows_path = s.logs_folder + "/quality_rows.txt";
  std::error_code ec;
  // Reading starts at offset 0, so rows left from an earlier run would be taken for the first
  // conversation's. The error_code overload does not throw, and a missing file is no error.
  std::filesystem::remove(rows_path, ec);
  set_flag_value(args, "--ppl-out", rows_path);
  for (const std::string& a : args) summary.engine_args += (summary.engine_args.empty() ? "" : " ") + a;

  platform::log_info("trevik-bench", "starting the engine for the quality suite (%zu conversations)",
                     selected.size());
  EngineSession session("trevik-bench");
  const double load_start = steady_seconds();
  if (!session.start(s.engine, args, s.logs_folder + "/engine-quality.log", error))
    return fail(summary, error);
  summary.load_s = steady_seconds() - load_start;
  if (info != nullptr && info->empty()) *info = session.info;

  QualityScorer scorer(ref, s.role);
  uint64_t consumed = 0;
  const double loop_start = steady_seconds();
  bool ok = true;
  std::vector<EngineScoreRow> rows;
  std::string text;
  for (size_t j = 1; j <= selected.size() && ok; ++j) {
    const int64_t conv = selected[j - 1];
    const int64_t k = first_scored_offset(ref, conv, s.role);
    // Without a scored position there is nothing to ask the engine for, so no request is sent.
    if (k < 0) continue;
    const std::vector<int64_t> prompt(ref.tokens.begin() + ref.conv_off[conv],
                                      ref.tokens.begin() + ref.conv_off[conv + 1]);
    char options[96];
    std::snprintf(options, sizeof options, " score=%lld score_top=%d ppl_t=16", static_cast<long long>(k),
                  s.top_k);
    RequestResult r;
    if (!session.generate(options, 1, prompt, r) || !r.ok) {
      error = "conv " + std::to_string(conv) + ": " + r.error;
      // Errors in the loop set `ok` instead of returning, so the run time is still recorded and
      // the session is told to quit.
      ok = false;
    } else if (!read_new_rows(rows_path, consumed, text, conv, error) ||
               !parse_score_rows(text.data(), text.size(), rows, error) ||
               !scorer.score_conversation(conv, rows, error)) {
      ok = false;
    } else if (j % 10 == 0 || j == selected.size()) {
      std::fprintf(stderr, "  quality %zu/%zu convs (conv %lld, %zu rows) %.0f s\n", j, selected.size(),
                   static_cast<long long>(conv), rows.size(), steady_seconds() - loop_start);
      std::fflush(stderr);
    }
  }
  summary.run_s = steady_seconds() - loop_start;
  session.quit();
  if (!ok) return fail(summary, error);
  summary.missing_ref_ids = scorer.missing_ids();
  if (summary.missing_ref_ids > 0) {
    platform::log_warning(
        "trevik-bench",
        "%lld reference ids were not in the engine top-K rows (non-target ids bounded by row minimum)",
        static_cast<long long>(summary.missing_ref_ids));
  }
  // The constant seed makes the resampling repeatable: the same scored rows give the same standard
  // errors.
  if (!summarize_quality(scorer.rows(), s.role, s.boot, 0, summary, error)) return fail(summary, error);
  return summary;
}

}  // namespace trevik::tools::bench
