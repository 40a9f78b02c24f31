/*
 * Talks to a running engine in text lines and turns the answers into the probe's figures and its
 * printed summary. probe_request sends a command and gathers the reply, parse_rates reads the
 * rates reply through parse_kv_line and kv_number, and peer_experts_from_log takes one figure from
 * the engine's log instead. The text builders at the end work on values already gathered and do
 * not touch the engine. Absent numbers become 0 or -1 rather than errors.
 */
#include "tools/bench/probe_rates.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "tools/bench/hardware.h"

namespace trevik::tools::bench {

bool probe_request(EngineSession& session, const std::string& command, const std::string& end_prefix,
                   std::vector<std::string>& lines, std::string& error) {
  lines.clear();
  const std::string text = command + "\n";
  if (!write_all(session.child.stdin_fd, text.data(), text.size())) {
    error = "the engine closed its input";
    return false;
  }
  std::string line;
  while (session.read_line(line)) {
    if (line.size() > 2 && line.compare(0, 3, "ERR") == 0) {
      error = line;
      return false;
    }
    lines.push_back(line);
    // The closing line is stored before this test, so after success the list has at least one
    // entry and lines.back() is valid.
    if (line.rfind(end_prefix, 0) == 0) return true;
  }
  error = "the engine exited during " + command + " (see " + session.log_path + ")";
  return false;
}

std::map<std::string, std::string> parse_kv_line(const std::string& line) {
  std::map<std::string, std::string> kv;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    const size_t blank = line.find(' ', i);
    // A blank before the next '=' ends a word without a value: in "PROBE gpu dev=0" the first two
    // words are stepped over and the scan resumes at dev=0.
    if (blank != std::string::npos && blank < eq) {
      i = blank;
      continue;
    }
    const std::string key = line.substr(i, eq - i);
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      const size_t close = line.find('"', eq + 2);
      // A quoted value may hold blanks; without a closing quote it runs to the end of the line.
      const size_t end = close == std::string::npos ? line.size() : close;
      kv[key] = line.substr(eq + 2, end - (eq + 2));
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      size_t end = line.find(' ', eq + 1);
      if (end == std::string::npos) end = line.size();
      kv[key] = line.substr(eq + 1, end - (eq + 1));
      i = end;
    }
  }
  return kv;
}

double kv_number(const std::map<std::string, std::string>& kv, const std::string& key) {
  const auto it = kv.find(key);
  // atof gives 0 for text that is no number, so a bad value reads like an absent key.
  return it == kv.end() ? 0.0 : std::atof(it->second.c_str());
}

std::string probe_gpu_name(const std::string& name) {
  std::istringstream in(name);
  std::string word, out;
  while (in >> word) {
    if (word == "NVIDIA" || word == "GeForce" || word == "RTX") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  // "NVIDIA GeForce RTX 4090" becomes "4090". A name made up wholly of dropped words is kept as
  // given, so the result is not blank.
  return out.empty() ? name : out;
}

bool parse_rates(const std::vector<std::string>& lines, ProbeRates& rates) {
  std::map<int32_t, std::string> names;
  std::map<int32_t, double> copy, h2d;
  // A is the active worker count, G the host memory rate measured with that many workers, and H
  // the latest host memory rate for whatever count.
  double A = 0, H = 0, G = 0;
  for (const std::string& line : lines) {
    if (line.rfind("PROBE ", 0) != 0) continue;
    const size_t kind_end = line.find(' ', 6);
    const std::string kind = line.substr(6, kind_end == std::string::npos ? std::string::npos : kind_end - 6);
    const std::map<std::string, std::string> kv = parse_kv_line(line);
    const int32_t dev = static_cast<int32_t>(kv_number(kv, "dev"));
    if (kind == "gpu") {
      if (kv.count("name")) names[dev] = probe_gpu_name(kv.at("name"));
    } else if (kind == "gpu_mem") {
      copy[dev] = kv_number(kv, "copy_gbps");
    } else if (kind == "link") {
      if (!h2d.count(dev)) h2d[dev] = kv_number(kv, "h2d_gbps");
    } else if (kind == "host") {
      if (kv.count("active_workers")) {
        A = kv_number(kv, "active_workers");
        rates.active_workers = static_cast<int32_t>(A);
        rates.pool_workers = static_cast<int32_t>(kv_number(kv, "pool_workers"));
      }
    } else if (kind == "cpu_expert") {
      if (kv.count("per_entry_us")) {
        rates.cpu_expert.push_back({static_cast<int32_t>(kv_number(kv, "workers")),
                                    static_cast<int32_t>(kv_number(kv, "entries")),
                                    kv_number(kv, "per_entry_us")});
      }
    } else if (kind == "host_mem") {
      H = kv_number(kv, "gbps");
      // A is 0 until the host line is read, so that line must come first. With 16 active workers,
      // workers=16 sets G while workers=8 sets just H.
      if (A > 0 && kv_number(kv, "workers") == A) G = H;
    }
  }
  rates.devices.clear();
  // names is ordered by device number, so entry 0 is the lowest-numbered card; a card without a
  // copy rate is listed with 0.
  for (const auto& [dev, name] : names) {
    const auto c = copy.find(dev);
    rates.devices.push_back({name, c == copy.end() ? 0.0 : c->second});
  }
  rates.pcie_gbps = 0;
  if (!names.empty()) {
    // The PCIe figure is the first link rate seen for that same lowest-numbered card.
    const auto h = h2d.find(names.begin()->first);
    if (h != h2d.end()) rates.pcie_gbps = h->second;
  }
  rates.ram_gbps = G > 0 ? G : H;
  return !rates.devices.empty();
}

int64_t info_number(const EngineSession& session, const std::string& key) {
  const auto it = session.info.find(key);
  return it == session.info.end() ? -1 : std::atoll(it->second.c_str());
}

int64_t peer_experts_from_log(const std::string& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return -1;
  int64_t result = -1;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= 8) continue;
    const size_t peer = line.find("peer GPU ");
    if (peer == std::string::npos) continue;
    const size_t colon = line.find(": ", peer);
    if (colon == std::string::npos) continue;
    size_t p = colon + 2, q = p;
    while (q < line.size() && line[q] >= '0' && line[q] <= '9') ++q;
    if (q == p || line.compare(q, 8, " experts") != 0) continue;
    // Later matches overwrite earlier ones, so the last report in the log counts: "peer GPU 1: 512
    // experts" gives 512.
    result = std::atoll(line.substr(p, q - p).c_str());
  }
  return result;
}

std::string config_text(const std::vector<std::string>& args, const std::string& gpu_value) {
  std::string text;
  auto add = [&](const std::string& w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model") {
      ++i;
    } else if (args[i] == "--gpu" && i + 1 < args.size()) {
      add("--gpu");
      add(gpu_value);
      ++i;
    } else {
      add(args[i]);
    }
  }
  return text;
}

std::string experts_text(const ProbeRates& rates, int64_t slots, int64_t peer) {
  std::string text = "experts " + (rates.devices.empty() ? std::string() : rates.devices[0].name) + " " +
                     std::to_string(slots < 0 ? 0 : slots);
  // The peer part needs both a count and a second card, as the name printed is that of devices[1].
  if (peer >= 0 && rates.devices.size() >= 2)
    text += " / " + rates.devices[1].name + " " + std::to_string(peer);
  return text + " / RAM rest";
}

std::string format_summary(const ProbeSummary& s) {
  using platform::format_string;
  std::string t = s.title + "\n  ";
  for (const ProbeDevice& d : s.rates.devices)
    t += format_string("%s%s %.0f GB/s | ", d.name.c_str(), s.host ? " (emulated)" : "", d.copy_gbps);
  t += format_string("PCIe %.1f GB/s | RAM %.0f GB/s\n", s.rates.pcie_gbps, s.rates.ram_gbps);
  t += "  " + s.experts_text + " | KV " + s.kv_text + " | ctx ";
  // Whole multiples of 1024 are shortened: 8192 prints as 8k, while 8216 and an unknown -1 print
  // as they are.
  if (s.context >= 1 && s.context % 1024 == 0) {
    t += format_string("%lldk", static_cast<long long>(s.context / 1024));
  } else {
    t += std::to_string(s.context);
  }
  t += "\n  decode cold ";
  // Fixes the printed order, whatever order the runs were stored in; a name missing from s.cold is
  // left out.
  for (const char* name : {"prose", "conv", "struct"}) {
    for (const ColdRate& c : s.cold) {
      if (c.name == name) t += format_string(" %s %.0f", c.name.c_str(), c.tok_s);
    }
  }
  t += " tok/s (measured)\n";
  if (!s.adapt_text.empty()) t += "  adapt test  " + s.adapt_text + "\n";
  for (const std::string& sug : s.suggestions) t += "  suggested: " + sug + "\n";
  t += "  config: " + s.config + "\n";
  if (s.wall_seconds >= 0) t += format_string("  wall  %.1f s\n\n", s.wall_seconds);
  if (s.host) t += std::string("  ") + kHostFlavourNote + ".\n";
  t += "  Measured on this machine. Hand-tuned settings can still beat these.\n";
  return t;
}

}  // namespace trevik::tools::bench
