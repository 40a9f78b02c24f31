/*
 * Runs timed requests on a live engine session and reduces them to a balanced prompt share and a
 * set of adaptive-tier rates. share_test sends prompts through share_trial, which appends to the
 * caller's samples; mean_ms_at, balance_share and share_gain then work on those samples.
 * adapt_test runs the baseline, the candidates and the baseline again through adapt_run, so that
 * the spread between the two baseline runs gives the noise band. Both tests change settings on the
 * session as they go, so the order of the runs matters.
 */
#include "tools/bench/probe_trials.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/log.h"
#include "tools/bench/log_follower.h"
#include "tools/bench/probe_rates.h"

namespace trevik::tools::bench {

namespace {
constexpr const char* kTag = "trevik-probe";
constexpr const char* kGreedy = " temperature=0 top_p=0.95 top_k=20";
}  // namespace

bool share_trial(ShareTrials& t, double share, bool counted) {
  std::vector<std::string> lines;
  if (!probe_request(t.session, platform::format_string("PROBE set share=%.3f", share), "PROBE end", lines,
                     t.error))
    return false;
  const size_t n = t.pool.size();
  std::vector<int64_t> prompt(8192);
  // The prompt is 8192 ids taken from the pool, wrapping at its end. The start moves by 1531 per
  // trial, modulo the pool size: trial 0 starts at index 1, trial 1 at 1532. Without the shift,
  // consecutive prompts would be identical and could be served from a reused prefix.
  for (size_t i = 0; i < prompt.size(); ++i) {
    prompt[i] = t.pool[(i + static_cast<size_t>(t.trials) * 1531 + 1) % n];
  }
  ++t.trials;
  RequestResult r;
  // One new token at most, since the figure wanted is the prompt time.
  t.session.generate(" temperature=0", 1, prompt, r);
  if (!r.ok || !(r.prompt_ms > 0)) {
    t.error = r.error;
    return false;
  }
  write_stderr(platform::format_string("  chunk share %.2f: %.0f ms (%.0f tok/s)%s%s\n", share, r.prompt_ms,
                                       static_cast<double>(r.prompt_tokens) * 1000.0 / r.prompt_ms,
                                       r.reused_tokens > 0 ? ", prefix reused" : "",
                                       counted ? "" : " (warm-up)"));
  if (counted) t.samples.push_back({share, r.prompt_ms});
  // A reused prefix means part of the prompt was not computed, so the time is not comparable and
  // the trial reports failure. The error text is cleared because the request itself went through.
  if (r.reused_tokens != 0) {
    t.error.clear();
    return false;
  }
  return true;
}

double share_test(EngineSession& session, const ProbeFixtures& fixtures, double configured,
                  std::vector<ShareSample>& samples) {
  ShareTrials t{session, {}, samples, {}, 0};
  for (const auto& f : fixtures) t.pool.insert(t.pool.end(), f.begin(), f.end());
  if (t.pool.empty()) return -1;
  // The first trial is a warm-up and leaves no sample; the next two measure the extremes that
  // balance_share needs.
  if (!share_trial(t, configured, false) || !share_trial(t, 0.0, true) || !share_trial(t, 1.0, true)) {
    platform::log_error(kTag, "prefill share: %s", t.error.c_str());
    return -1;
  }
  const double balance = balance_share(mean_ms_at(samples, 0.0), mean_ms_at(samples, 1.0));
  // Both shares are timed twice in the order configured, balance, balance, configured, so a steady
  // drift in speed weighs equally on the two means. A failure here only ends the extra trials; the
  // balance is already known.
  if (std::fabs(balance - configured) > 1e-9) {
    (void)(share_trial(t, configured, true) && share_trial(t, balance, true) &&
           share_trial(t, balance, true) && share_trial(t, configured, true));
  }
  return balance;
}

// Returns 0 when no sample has this share; balance_share and share_gain read that as no data.
double mean_ms_at(const std::vector<ShareSample>& samples, double share) {
  double sum = 0;
  int n = 0;
  for (const ShareSample& s : samples) {
    if (std::fabs(s.share - share) <= 1e-9) {
      sum += s.ms;
      ++n;
    }
  }
  return n == 0 ? 0.0 : sum / n;
}

// Takes the card's time as a * (1 - s) and the pool's as b * s, which are equal at s = a / (a +
// b). The result is rounded to steps of 0.05 and kept within 0.05 to 0.95: 1000 ms and 2600 ms
// give 0.278, which becomes 0.30. It returns 0 if either time is missing.
double balance_share(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 0;
  double s = std::round(a / (a + b) * 20.0) / 20.0;
  if (!(s > 0.05)) s = 0.05;
  if (s > 0.95) s = 0.95;
  return s;
}

// The speedup of b over a: 1000 ms against 800 ms gives 0.25. It is 0 when either share has no
// sample.
double share_gain(const std::vector<ShareSample>& samples, double a, double b) {
  const double ma = mean_ms_at(samples, a), mb = mean_ms_at(samples, b);
  return ma > 0 && mb > 0 ? ma / mb - 1.0 : 0.0;
}

std::string adapt_command(const AdaptSetting& s, const std::string& profile_path) {
  std::string c = "PROBE adapt swaps=" + std::to_string(s.swaps);
  // Zero means not given, so every and decay are left out of the command, while swaps is sent even
  // when zero.
  if (s.every > 0) c += " every=" + std::to_string(s.every);
  if (s.decay > 0) c += platform::format_string(" decay=%.4f", s.decay);
  if (s.profile) c += " profile=" + profile_path;
  return c;
}

std::string adapt_label(const AdaptSetting& s) {
  if (s.profile) return "saved profile";
  return platform::format_string("%d/%d/%.2f", s.every, s.swaps, s.decay);
}

bool same_setting(const AdaptSetting& a, const AdaptSetting& b) {
  return a.every == b.every && a.swaps == b.swaps && std::fabs(a.decay - b.decay) <= 1e-6 &&
         a.profile == b.profile;
}

bool adapt_run(EngineSession& session, const ProbeFixtures& fixtures, const std::string& profile_path,
               AdaptSetting& s, std::string& error) {
  std::vector<std::string> lines;
  if (!probe_request(session, adapt_command(s, profile_path), "PROBE end", lines, error)) return false;
  std::string ms = "?", moved = "?", peer_moved = "0", kept = "0";
  // The last reply line carries key=value words. The every and decay it reports overwrite those in
  // the setting, which is how a value that was not given becomes known to the caller.
  std::istringstream words(lines.back());
  std::string w;
  while (words >> w) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
    if (key == "every") s.every = std::atoi(value.c_str());
    if (key == "decay") s.decay = std::atof(value.c_str());
    if (key == "ms") ms = value;
    if (key == "moved") moved = value;
    if (key == "peer_moved") peer_moved = value;
    if (key == "kept") kept = value;
  }
  struct Decode {
    size_t fixture;
    int64_t max_new;
    double rate = 0;
  };
  // Indexes into the fixtures, prose and then struct, so at least three fixtures must be present.
  Decode decodes[2] = {{2, 1200}, {1, 400}};
  double tokens = 0, decode_ms = 0;
  for (Decode& d : decodes) {
    RequestResult r;
    session.generate(kGreedy, d.max_new, fixtures[d.fixture], r);
    if (!r.ok || r.tokens <= 0) {
      error = r.error.empty() ? std::string("no tokens generated") : r.error;
      return false;
    }
    d.rate = r.decode_ms > 0 ? static_cast<double>(r.tokens) * 1000.0 / r.decode_ms : 0.0;
    tokens += static_cast<double>(r.tokens);
    decode_ms += r.decode_ms;
  }
  // Total tokens over total time, not the mean of the two rates: 1200 tokens in 30 s and 400 in 8
  // s give 42.1 tok/s, although the single rates are 40 and 50.
  s.tok_s = decode_ms > 0 ? tokens * 1000.0 / decode_ms : 0.0;
  write_stderr(platform::format_string(
      "  adapt %s: %.1f tok/s (prose %.1f, struct %.1f; reset %s ms, %s + %s slots moved, %s kept)\n",
      adapt_label(s).c_str(), s.tok_s, decodes[0].rate, decodes[1].rate, ms.c_str(), moved.c_str(),
      peer_moved.c_str(), kept.c_str()));
  return true;
}

// The relative gap between two runs of one setting, but not below the floor: 40 and 42 give 2 /
// 41, about 4.9%. A mean of zero yields the floor and avoids the division.
double noise_band(double a, double b, double floor) {
  const double m = (a + b) / 2;
  if (m > 0) return std::max(std::fabs(a - b) / m, floor);
  return std::max(0.0, floor);
}

// Runs of the same setting share one label in order of first appearance, so the two baseline runs
// show as one label with two rates. The groups hold pointers into `runs`.
std::string adapt_summary(const std::vector<AdaptSetting>& runs, double band) {
  std::vector<std::vector<const AdaptSetting*>> groups;
  for (const AdaptSetting& r : runs) {
    bool placed = false;
    for (auto& g : groups) {
      if (same_setting(*g[0], r)) {
        g.push_back(&r);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({&r});
  }
  std::string text;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i) text += " | ";
    text += adapt_label(*groups[i][0]);
    for (const AdaptSetting* r : groups[i]) text += platform::format_string(" %.0f", r->tok_s);
  }
  return text + platform::format_string(" tok/s (band %.1f%%)", band * 100.0);
}

AdaptOutcome adapt_test(EngineSession& session, const ProbeFixtures& fixtures, int32_t base_swaps,
                        const std::string& profile_path) {
  static const AdaptSetting kCandidates[] = {
      {64, 256, 0.7, false, 0}, {1, 160, 0, false, 0}, {0, 12, 0, false, 0}};
  AdaptOutcome out;
  const double start = steady_seconds();
  std::string error;
  AdaptSetting B{0, base_swaps, 0, false, 0};
  // The baseline must run first: its reply fills in every and decay, which the candidates are
  // completed from and compared with below.
  bool ok = adapt_run(session, fixtures, profile_path, B, error);
  if (ok) out.runs.push_back(B);
  for (const AdaptSetting& candidate : kCandidates) {
    if (!ok) break;
    AdaptSetting c = candidate;
    if (!(c.decay > 0)) c.decay = B.decay;
    // A candidate equal to the baseline is skipped, as the baseline is measured twice anyway.
    if (c.every == B.every && c.swaps == B.swaps && std::fabs(c.decay - B.decay) <= 1e-6) continue;
    ok = adapt_run(session, fixtures, profile_path, c, error);
    if (ok) out.runs.push_back(c);
  }
  // The repeat comes after the candidates, so the band also takes in drift over the course of the
  // test.
  AdaptSetting B2 = B;
  if (ok) {
    ok = adapt_run(session, fixtures, profile_path, B2, error);
    if (ok) out.runs.push_back(B2);
  }
  if (ok && !profile_path.empty()) {
    AdaptSetting p = B;
    p.profile = true;
    ok = adapt_run(session, fixtures, profile_path, p, error);
    if (ok) {
      out.runs.push_back(p);
      out.profile_ran = true;
      out.profile_rate = p.tok_s;
    }
  }
  // The runs made so far are returned, but completed stays false and the baseline, band and text
  // keep their defaults.
  if (!ok) {
    platform::log_warning(kTag, "adapt test: %s", error.c_str());
    return out;
  }
  out.completed = true;
  out.baseline = B;
  out.band = noise_band(B.tok_s, B2.tok_s, 0.03);
  out.baseline_rate = (B.tok_s + B2.tok_s) / 2;
  out.text = adapt_summary(out.runs, out.band);
  platform::log_info(kTag, "adapt test: %zu runs in %.1f s", out.runs.size(), steady_seconds() - start);
  return out;
}

}  // namespace trevik::tools::bench
