/*
 * Decides whether an engine may produce a community row and reduces its measured runs to that
 * row's numbers. The engine check reads the settings map and answers with a refusal text, an empty
 * string meaning accepted. The GPU step resolves the engine's bus ids through NVML and fills two
 * parallel lists, one for the row and one for the hardware report. The figures step adds up raw
 * counters first and divides at the end. Nothing is kept between calls.
 */
#include "tools/bench/community_run.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace trevik::tools::bench {

CommunityFigures community_figures(const std::vector<BenchRun>& runs) {
  CommunityFigures f;
  const char* names[3] = {"conv", "struct", "prose"};
  double tokens[3] = {}, ms[3] = {}, drafted[3] = {}, accepted[3] = {}, passes[3] = {};
  for (const BenchRun& run : runs) {
    const RequestResult& r = run.result;
    if (run.test == "prefill") {
      // A prefill run overwrites its pair of figures, so the last run of a depth counts. A depth
      // other than 65536 lands in the 16k pair.
      double& rate = run.depth == 65536 ? f.prefill_64k_tps : f.prefill_16k_tps;
      double& seconds = run.depth == 65536 ? f.prefill_64k_s : f.prefill_16k_s;
      rate = engine_prompt_rate(r);
      seconds = r.prompt_ms / 1000;
      continue;
    }
    // These totals also take in decode runs whose test name matches none of the three fixtures.
    f.decode_tokens += static_cast<double>(r.tokens);
    f.decode_s += r.decode_ms / 1000;
    for (int i = 0; i < 3; ++i) {
      if (run.test != names[i]) continue;
      tokens[i] += static_cast<double>(r.tokens);
      ms[i] += r.decode_ms;
      drafted[i] += static_cast<double>(r.drafted);
      accepted[i] += static_cast<double>(r.accepted);
      passes[i] += run_passes(run);
    }
  }
  // Dividing the sums weights the runs by time: 100 tokens in 1 s and 100 in 4 s give 200 / 5 = 40
  // tokens/s, not the 62.5 of averaged rates.
  f.decode_tps = f.decode_s > 0 ? f.decode_tokens / f.decode_s : 0;
  for (int i = 0; i < 3; ++i) {
    f.fixtures[i].decode_tps = ms[i] > 0 ? tokens[i] / (ms[i] / 1000) : 0;
    if (drafted[i] > 0) {
      f.fixtures[i].accept_pct = accepted[i] * 100 / drafted[i];
      f.fixtures[i].draft_len = drafted[i] / passes[i];
    }
  }
  return f;
}

namespace {

double gib_of(const std::map<std::string, std::string>& info, const char* key, bool& present) {
  const auto it = info.find(key);
  // Tells a missing key from a reported zero, since the function returns 0 for both.
  present = it != info.end();
  return present ? std::strtod(it->second.c_str(), nullptr) / (1ull << 30) : 0;
}

std::string printed(const char* format, double a, double b = 0) {
  char buffer[512];
  // One-number formats get `b` too, as printf ignores surplus arguments. Text past 511 characters
  // is cut.
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

}  // namespace

std::string community_engine_check(const std::map<std::string, std::string>& info) {
  const auto lossy = info.find("lossy");
  // The key's presence alone refuses the engine, whatever its value.
  if (lossy != info.end()) {
    return "the engine runs with flags that change the model's output (" + lossy->second +
           "). No row was written.";
  }
  bool present = false;
  const double spill = gib_of(info, "spill_bytes", present);
  // A missing figure must refuse as well, because 0 from gib_of would otherwise read as no spill.
  if (!present) {
    return "the engine did not report where the experts live; cannot check for SSD spill";
  }
  if (spill > 0) {
    // The advice is rounded up: a spill of 3.2 GiB asks for 4 GiB more RAM.
    return printed(
        "this run would read %.1f GiB of experts from the SSD. Community runs need every expert in VRAM, "
        "the peer GPU or RAM: free roughly %.0f GiB more RAM (close other programs) and run again. No row "
        "was written.",
        spill, std::ceil(spill));
  }
  const double host = gib_of(info, "host_weight_bytes", present);
  // Unlike the spill figure, a missing host figure is accepted, and then the two notes below are
  // not logged either.
  if (present) {
    if (host > 0) {
      return printed(
          "this run keeps %.2f GiB of weights in host RAM. Community runs need every weight on the card. "
          "No row was written.",
          host);
    }
    bool known = false;
    const double embedding = gib_of(info, "host_embedding_bytes", known);
    if (embedding > 0) {
      platform::log_info(
          "trevik-bench",
          "note: the token embedding (%.2f GiB) stays in page-locked host RAM by design; not counted "
          "as spill",
          embedding);
    }
    const double vision = gib_of(info, "host_vision_bytes", known);
    if (vision > 0) {
      platform::log_info(
          "trevik-bench",
          "note: the vision encoder (%.2f GiB) waits in host RAM and loads per request; not counted as "
          "spill",
          vision);
    }
  }
  return {};
}

bool community_gpus(const std::string& gpus_info, const NvmlLibrary& nvml, const std::string& power_label,
                    double ram_gib, const HardwareFacts& facts, std::vector<CommunityGpu>& gpus,
                    std::vector<HardwareGpu>& report_gpus, std::string& error) {
  // On failure the entries of GPUs before the failing one stay in both lists, so callers may use
  // them only after true.
  gpus.clear();
  report_gpus.clear();
  for (const std::string& bus : split_commas(gpus_info)) {
    GpuFacts f;
    if (!card_facts_by_bus_id(nvml, bus, f) || f.name.empty()) {
      error = "NVML could not read the GPU at " + bus;
      return false;
    }
    double vram = f.vram_gib, power;
    // No dedicated memory marks an integrated GPU: system RAM stands in for VRAM, the PCIe fields
    // become -1 before the link text and report entry are made, and the power limit has to come
    // from the label.
    if (vram <= 0) {
      vram = ram_gib;
      f.max_pcie_gen = -1;
      f.pcie_width = -1;
      power = power_label.empty() ? 0 : std::strtod(power_label.c_str(), nullptr);
      // A label that is not a number parses as 0 and is refused here; the negated comparison also
      // catches NaN.
      if (!(power > 0)) {
        error = "the GPU at " + bus +
                " is integrated and NVML reads no power limit for it: pass --power-label W with the system's "
                "power "
                "limit";
        return false;
      }
    } else {
      if (!power_label.empty()) {
        error = "--power-label is for an integrated GPU; NVML reads the limit of the GPU at " + bus;
        return false;
      }
      power = f.enforced_power_limit_w;
    }
    if (!(vram > 0) || !(power > 0)) {
      error = "NVML could not read the GPU at " + bus;
      return false;
    }
    gpus.push_back({short_gpu_name(f.name), vram, power, pcie_link_text(f), find_link_rate(facts, bus)});
    report_gpus.push_back({bus, f});
  }
  return true;
}

}  // namespace trevik::tools::bench
