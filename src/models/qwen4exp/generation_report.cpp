/*
 * Turns counters and timings gathered elsewhere into labelled text lines, and writes raw float
 * dumps to disk. The report functions build a string through add, which formats one piece at a
 * time, and use per or a count check so that an empty run prints zeros or drops the line. Most
 * times arrive as totals and are divided here by rounds, tokens or positions. The second half
 * sorts experts by where they live: summarize_tiers fills a TierSummary, and file_tier_warning
 * turns that result into a hint for the user.
 */
#include "models/qwen4exp/generation_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace trevik::models::qwen4exp {

namespace {

// Appends at most 511 characters a call. vsnprintf returns the length the full text would have
// had, which can exceed the buffer, so the min keeps append from reading past its end; a negative
// result, meaning a formatting error, appends nothing. The attribute makes the compiler check the
// arguments against the format, which is why 64-bit values are cast to long long for %lld.
__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

// Average that gives 0 for a zero count, where a plain division would print nan or inf.
double per(double value, double count) { return count > 0.0 ? value / count : 0.0; }

}  // namespace

std::string speculation_report(const DecodeCounters& c, const SpecFigures& f) {
  std::string out;
  const double rounds = static_cast<double>(c.rounds);
  // A round yields one token of its own besides the drafts it accepts, so 100 rounds with 150
  // accepted drafts print 2.50 tokens per round.
  add(out, "%-24s %lld rounds of %d, drafts accepted %lld of %lld (%.3f), %.2f tokens per round\n", "speculation",
      static_cast<long long>(c.rounds), f.spec, static_cast<long long>(c.accepted), static_cast<long long>(c.drafted),
      per(static_cast<double>(c.accepted), static_cast<double>(c.drafted)),
      per(static_cast<double>(c.rounds + c.accepted), rounds));
  // Window lengths run from 1 to spec and index the counters directly, while the accepted counts
  // further down run from 0 to spec - 1. Both loops print 0 for an entry the vector is too short
  // to hold, so the number of columns depends on spec alone.
  add(out, "%-24s", "window sizes");
  for (size_t t = 1; t <= static_cast<size_t>(std::max(f.spec, 0)); ++t)
    add(out, " T%zu:%lld", t, static_cast<long long>(t < c.window_sizes.size() ? c.window_sizes[t] : 0));
  out += "  (cumulative draft rule)\n";
  if (f.suffix_draft > 0)
    add(out, "%-24s %lld windows, drafts accepted %lld of %lld\n", "suffix drafts",
        static_cast<long long>(c.lookup_windows), static_cast<long long>(c.lookup_accepted),
        static_cast<long long>(c.lookup_drafted));
  add(out, "%-24s", "accepted per round");
  for (size_t k = 0; k < static_cast<size_t>(std::max(f.spec, 0)); ++k)
    add(out, " %zu:%lld", k, static_cast<long long>(k < c.accepted_per_round.size() ? c.accepted_per_round[k] : 0));
  out += "\n";
  // The lines inside divide by rounds directly, so they need at least one.
  if (c.rounds >= 1) {
    const double layer_rounds = rounds * static_cast<double>(f.n_layer);
    add(out,
        "%-24s wait for rings %.3f  pool %.3f  host %.3f  commit %.3f ms/round; CPU experts %.2f distinct / %.2f "
        "routed per layer\n",
        "verify window", f.wait_ms / rounds, f.pool_ms / rounds, f.host_ms / rounds, f.commit_ms / rounds,
        per(static_cast<double>(f.cpu_distinct), layer_rounds), per(static_cast<double>(f.cpu_routed), layer_rounds));
    // Bytes / 1e6 / ms equals GB/s: 5e9 bytes in 100 ms give 50. Only the gate/up and down times
    // count as rows phases, quantize being left out, and the 1e-9 floor avoids dividing by zero
    // when neither was timed.
    add(out,
        "%-24s gate/up %.3f  quantize %.3f  down %.3f ms/round; %.1f GB/s over the rows phases; CPU pool call %.3f "
        "ms/round\n",
        "pool multi", f.gate_up_ms / rounds, f.quantize_ms / rounds, f.down_ms / rounds,
        static_cast<double>(f.pool_bytes) / 1e6 / std::max(f.gate_up_ms + f.down_ms, 1e-9), f.pool_call_ms / rounds);
    add(out, "%-24s plan %.3f  activation quantize %.3f  jobs %.3f  run %.3f ms/round\n", "dispatch",
        f.plan_ms / rounds, f.act_quantize_ms / rounds, f.jobs_ms / rounds, f.run_ms / rounds);
    if (f.routing_counts)
      add(out, "%-24s %lld experts swapped into the VRAM tier (every %d rounds, %.3f ms/round)\n", "adaptive tier",
          static_cast<long long>(c.swaps), f.adapt_every, c.adapt_ms / rounds);
  }
  if (f.ram_copy)
    add(out, "%-24s %.2f GiB of experts in RAM, %lld exchanged with the VRAM tier, %lld blob reads from the file\n",
        "resident RAM", f.ram_gib, static_cast<long long>(f.exchanged), static_cast<long long>(f.blob_reads));
  if (f.tier_reads_source)
    add(out, "%-24s decode: RAM %lld blobs, files %lld blobs, %.1f MB read from the files\n", "expert tiers",
        static_cast<long long>(f.ram_blobs), static_cast<long long>(f.file_blobs),
        static_cast<double>(f.file_bytes) / 1e6);
  if (c.rounds >= 1 && f.pcie_share > 0)
    add(out, "%-24s %.2f distinct experts per layer read over PCIe (share %d/256 of the misses)\n", "pcie experts",
        per(static_cast<double>(f.pcie_experts), rounds * static_cast<double>(f.n_layer)), f.pcie_share);
  // Drafting time is averaged over the MTP rounds, which are counted apart from the loop's rounds
  // and may be zero even when those are not; per covers that case.
  if (f.mtp && c.rounds >= 1)
    add(out, "%-24s %.3f ms/round drafting (%lld rounds), MTP prompt %.1f ms, %.0f MiB of VRAM\n", "mtp",
        per(f.mtp_draft_ms, static_cast<double>(f.mtp_rounds)), static_cast<long long>(f.mtp_rounds), f.mtp_prompt_ms,
        static_cast<double>(f.mtp_bytes) / 1048576.0);
  return out;
}

std::string routing_dump_line(const std::string& path, int64_t records) {
  std::string out;
  add(out, "%-24s %s (%lld records of layer, k, ids, weights)\n", "routing dumped", path.c_str(),
      static_cast<long long>(records));
  return out;
}

double ms_per_token(int64_t generated, double decode_ms) {
  return generated > 0 ? decode_ms / static_cast<double>(generated) : 0.0;
}

std::string run_statistics(const std::vector<int64_t>& prompt, const std::vector<int64_t>& generated,
                           double decode_ms, double prompt_ms, double first_token_ms) {
  std::string out = "prompt  :";
  for (int64_t id : prompt) add(out, " %lld", static_cast<long long>(id));
  out += "\noutput  :";
  for (int64_t id : generated) add(out, " %lld", static_cast<long long>(id));
  out += "\n";
  // The rate is derived from the time per token: 200 tokens in 4000 ms are 20 ms each, so 50
  // tok/s. With no tokens or no time, the rate prints as 0.
  const double mpt = ms_per_token(static_cast<int64_t>(generated.size()), decode_ms);
  add(out, "%-24s %lld tokens in %.1f ms  ->  %.2f tok/s\n", "decode", static_cast<long long>(generated.size()),
      decode_ms, mpt > 0.0 ? 1000.0 / mpt : 0.0);
  // The last prompt token is left out of the prefill count, so a one-token prompt has no prefill
  // line. A prompt of 101 tokens read in 50 ms counts as 100 tokens, or 2000 tok/s.
  if (prompt.size() > 1) {
    const double read = static_cast<double>(prompt.size() - 1);
    add(out, "%-24s %lld tokens in %.1f ms  ->  %.2f tok/s  (time to first token %.1f ms)\n", "prefill",
        static_cast<long long>(prompt.size() - 1), prompt_ms, prompt_ms > 0.0 ? read * 1000.0 / prompt_ms : 0.0,
        first_token_ms);
  }
  return out;
}

std::string mixed_dump_line(const std::string& path, const std::vector<float>& values) {
  // Sums are kept in double so that many small floats do not lose precision. The values 3 and -4
  // give an rms of 3.5355 (the root of 25 / 2) and a mean magnitude of 3.5.
  double squares = 0.0, magnitude = 0.0;
  for (float v : values) {
    squares += static_cast<double>(v) * v;
    magnitude += std::fabs(static_cast<double>(v));
  }
  const double n = static_cast<double>(values.size());
  std::string out;
  add(out, "%-24s %s (n_embd %lld, rms %.5g, mean|.| %.5g)\n", "mixed dumped", path.c_str(),
      static_cast<long long>(values.size()), n > 0 ? std::sqrt(squares / n) : 0.0, per(magnitude, n));
  return out;
}

std::string residual_dump_line(const std::string& path, int32_t hc, int64_t n_embd, const std::vector<float>& values) {
  int nonfinite = 0;
  double magnitude = 0.0, largest = 0.0;
  for (float v : values) {
    // A single NaN or infinity would take over the sum, so such values are counted apart and kept
    // out of both the sum and the maximum.
    if (!std::isfinite(v)) {
      ++nonfinite;
      continue;
    }
    const double a = std::fabs(static_cast<double>(v));
    magnitude += a;
    largest = std::max(largest, a);
  }
  std::string out;
  add(out, "%-24s %s (%d x %lld, nonfinite %d, mean|.| %.4g, max|.| %.4g)\n", "residual dumped", path.c_str(), hc,
      static_cast<long long>(n_embd), nonfinite, per(magnitude, static_cast<double>(values.size())), largest);
  return out;
}

// Opening with "wb" empties an existing file first, and a failed write leaves behind whatever
// reached the disk. Values go out as raw floats in the host's byte order. An empty vector is no
// failure: the file then holds just the header, or nothing.
bool write_dump(const std::string& path, const std::vector<float>& values, bool header, int32_t hc, int64_t n_embd) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  if (header) {
    // Two little-endian int32 values; the hosts this engine runs on are little-endian.
    const int32_t head[2] = {hc, static_cast<int32_t>(n_embd)};
    ok = std::fwrite(head, sizeof(head), 1, file) == 1;
  }
  if (ok && !values.empty()) ok = std::fwrite(values.data(), sizeof(float), values.size(), file) == values.size();
  // The close comes before the test of ok so that the file is closed even after a failed write.
  // Its result counts too, because buffered data may reach the disk only at this point.
  return std::fclose(file) == 0 && ok;
}

std::string per_token_report(const TokenFigures& t) {
  std::string out;
  add(out, "%-24s %.3f ms/token (WALL CLOCK: embed, layers, head, sample)\n", "  per token", t.ms_per_token);
  if (t.phase_count > 0) {
    const double n = static_cast<double>(t.phase_count);
    // Phase totals become an average per counted token, and their sum is printed beside the
    // wall-clock figure, so the gap between the two shows time no phase accounts for.
    const double sum = (t.ple_ms + t.embed_ms + t.layers_ms + t.head_ms + t.readback_ms + t.sample_ms) / n;
    add(out,
        "%-24s PLE %.3f  embed %.3f  LAYERS %.3f  head %.3f  readback %.3f  sample %.3f  (sum %.3f of %.3f ms)\n",
        "  token host phases", t.ple_ms / n, t.embed_ms / n, t.layers_ms / n, t.head_ms / n, t.readback_ms / n,
        t.sample_ms / n, sum, t.ms_per_token);
  }
  if (!t.ple_line.empty()) add(out, "  %s\n", t.ple_line.c_str());
  // Positions are worked out from the dispatches, taking one dispatch per layer and position: 480
  // dispatches over 48 layers are 10 positions, and the pool time is divided by those 10.
  const double positions =
      t.n_layer > 0 ? static_cast<double>(t.dispatches) / static_cast<double>(t.n_layer) : 0.0;
  add(out, "%-24s %.3f ms/token over %lld layers (%.0f positions, %lld dispatches)\n", "  the CPU expert pool",
      per(t.pool_ms, positions), static_cast<long long>(t.n_layer), positions, static_cast<long long>(t.dispatches));
  add(out, "%-24s %lld blobs read\n", "  expert blobs", static_cast<long long>(t.blobs_read));
  if (t.vram_cache) {
    add(out, "%-24s %lld of %lld layers the hit work was DONE when the pool returned\n", "  R4 overlap",
        static_cast<long long>(t.overlap_done), static_cast<long long>(t.overlap_layers));
    // Lookups are the hits plus both kinds of miss, admitted and refused: 90 hits, 6 admitted and
    // 4 refused give 90 of 100 = 0.9000.
    const int64_t total = t.hits + t.admitted + t.refused;
    add(out, "%-24s %lld of %lld = %.4f      (%lld admitted, %lld refused, cache %.4f%% full)\n",
        "  R4 expert-cache hits", static_cast<long long>(t.hits), static_cast<long long>(total),
        total >= 1 ? static_cast<double>(t.hits) / static_cast<double>(total) : 0.0,
        static_cast<long long>(t.admitted), static_cast<long long>(t.refused), t.cache_full_percent);
  }
  // The two graph times are printed as they come, so the caller must already have divided them by
  // the tokens.
  if (t.token_graph)
    add(out, "%-24s wait for rings %.3f  pool %.3f ms/token  (%lld flushes over %lld positions)\n", "  token graph",
        t.graph_wait_ms, t.graph_pool_ms, static_cast<long long>(t.flushes), static_cast<long long>(t.positions));
  return out;
}

}  // namespace trevik::models::qwen4exp

namespace trevik::models::qwen4exp {

// Places each expert in exactly one tier, asking VRAM, peer, arena and RAM copy in that order, so
// an expert held in two places counts only in the first and the tier bytes add up to the total. An
// unset callback counts as a no, and a query with nothing set puts every expert in the file.
TierSummary summarize_tiers(int64_t layers, int64_t experts_per_layer, const std::vector<uint64_t>& layer_blob_bytes,
                            const TierQuery& q) {
  TierSummary s;
  s.experts = layers * experts_per_layer;
  for (int64_t l = 0; l < layers; ++l) {
    // A layer without a listed size adds no bytes, though its experts still enter the counts.
    const uint64_t b = static_cast<size_t>(l) < layer_blob_bytes.size() ? layer_blob_bytes[static_cast<size_t>(l)] : 0;
    for (int64_t e = 0; e < experts_per_layer; ++e) {
      if (q.in_vram && q.in_vram(l, e)) {
        s.vram += b;
      } else if (q.on_peer && q.on_peer(l, e)) {
        s.peer += b;
      } else if (q.arena_all_ram) {
        s.ram += b;
      } else {
        const int place = q.ram_place ? q.ram_place(l, e) : 0;
        if (place == 2) {
          s.topped_up += b;
        } else if (place == 1) {
          s.ram += b;
        } else {
          s.file += b;
          ++s.file_count;
        }
      }
    }
  }
  const uint64_t total = s.vram + s.peer + s.ram + s.topped_up + s.file;
  // With no bytes the shares would divide by zero. The counts are already filled, while the line
  // stays empty. A nonzero total also means there is at least one expert, which the next division
  // relies on.
  if (total == 0) return s;
  // Averaged over all the experts, not just those in RAM: 4 of 10 experts held in RAM at 2 MB each
  // give 0.8.
  s.ram_expert_mb = static_cast<double>(s.ram + s.topped_up) / static_cast<double>(s.experts) / 1e6;
  const double gib = 1073741824.0, all = static_cast<double>(total);
  auto share = [&](uint64_t v) { return static_cast<double>(v) * 100.0 / all; };
  std::string topped;
  // Topped-up bytes get their own GiB figure, but the RAM percentage after it covers both parts.
  if (s.topped_up > 0) add(topped, " + %.1f GiB topped up", static_cast<double>(s.topped_up) / gib);
  add(s.line,
      "experts live in VRAM %.1f GiB (%.0f%%), peer GPU %.1f GiB (%.0f%%), RAM %.1f GiB%s (%.0f%%), file (SSD) %.1f "
      "GiB (%.0f%%); %.1f GiB in all",
      static_cast<double>(s.vram) / gib, share(s.vram), static_cast<double>(s.peer) / gib, share(s.peer),
      static_cast<double>(s.ram) / gib, topped.c_str(), share(s.ram + s.topped_up), static_cast<double>(s.file) / gib,
      share(s.file), all / gib);
  return s;
}

std::string file_tier_warning(const TierSummary& s, bool resident_cpu, bool peer_card, int32_t serve_slots) {
  if (s.file_count <= 0) return {};
  // Only remedies not yet in use are suggested, so the hint shrinks as the options are turned on;
  // the smaller quant is always named.
  std::string hint = ", or a smaller quant";
  if (!resident_cpu) hint += ", --resident-experts";
  if (!peer_card) hint += ", gpu 0,1 with gpu-mode peer";
  if (serve_slots > 1) hint += ", fewer --parallel slots";
  const double gib = static_cast<double>(s.file) / 1073741824.0;
  std::string out;
  add(out, "%lld experts on SSD (%.1f GiB) \xC2\xB7 free %.1f GiB RAM%s", static_cast<long long>(s.file_count), gib, gib,
      hint.c_str());
  return out;
}

}  // namespace trevik::models::qwen4exp
