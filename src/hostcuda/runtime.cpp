// Emulated cards, device selection, errors, versions, attributes, fault injection and clocks.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hostcuda/state.h"

namespace trevik::hostcuda {

namespace {

// One row of the card table. mem_clock is in MHz, bus_width in bits and l2_mb in MiB; apply_model
// shifts l2_mb left by 20 in int arithmetic, so an entry has to stay below 2048.
struct Model {
  const char* key;
  const char* name;
  int major, minor, sms, mem_clock, bus_width, l2_mb;
};
// The key is what a card list or a JSON "model" member must spell exactly. Two rows are also named
// in code: build falls back to "5090" for an empty list, and read_json_cards starts each card from
// "sm120". Dropping either would turn those paths into a configuration abort.
const Model kModels[] = {
    {"5090", "NVIDIA GeForce RTX 5090", 12, 0, 8, 14000, 512, 96},
    {"5080", "NVIDIA GeForce RTX 5080", 12, 0, 8, 15000, 256, 64},
    {"pro6000", "NVIDIA RTX PRO 6000 Blackwell Workstation Edition", 12, 0, 8, 14000, 512, 128},
    {"sm120", "NVIDIA Emulated Card 12.0", 12, 0, 8, 14000, 512, 64},
    {"4090", "NVIDIA GeForce RTX 4090", 8, 9, 8, 10501, 384, 72},
    {"sm89", "NVIDIA Emulated Card 8.9", 8, 9, 8, 10501, 384, 72},
};

// Takes its argument by value and cuts it in place. An all-blank string is emptied by the first
// loop, so the second loop and substr(0) then yield "". The unsigned char casts matter because
// isspace is undefined for negative char values.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Keeps empty fields: "a,,b" gives "a", "", "b", and an empty input gives one empty string. The
// result therefore has at least one element, which build relies on when it reads parts[0].
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Ends the process, so callers need no error path after it and a half-configured Card is never
// used.
[[noreturn]] void config_error(const std::string& what) {
  std::fprintf(stderr, "hostcuda: bad card configuration: %s\n", what.c_str());
  std::abort();
}

// Reads a decimal number with an optional binary unit; "gb" means 2^30 just like "GiB". "1.5g"
// becomes 1.5 * 1073741824 = 1610612736, and "4096" without a unit is taken as bytes. Text with no
// leading number is treated wholly as a unit and so rejected, while an empty string yields 0.
std::uint64_t parse_size(const std::string& v) {
  char* end = nullptr;
  double x = std::strtod(v.c_str(), &end);
  std::string unit = end ? std::string(end) : "";
  std::uint64_t mul = 1;
  if (unit == "g" || unit == "G" || unit == "gb" || unit == "GiB") mul = 1ull << 30;
  else if (unit == "m" || unit == "M" || unit == "mb" || unit == "MiB") mul = 1ull << 20;
  else if (unit == "k" || unit == "K") mul = 1ull << 10;
  else if (!unit.empty()) config_error("size " + v);
  return static_cast<std::uint64_t>(x * static_cast<double>(mul));
}

// Overwrites every field it sets, so it has to run before individual options or members are
// applied, or their values would be lost. It leaves the card's total memory alone; that comes from
// Card's default or a later size option. An unknown key aborts.
void apply_model(Card& c, const std::string& key) {
  for (const Model& m : kModels) {
    if (key == m.key) {
      c.model = m.key;
      c.name = m.name;
      c.cc_major = m.major;
      c.cc_minor = m.minor;
      c.sms = m.sms;
      c.mem_clock_mhz = m.mem_clock;
      c.bus_width = m.bus_width;
      // MiB to bytes: 96 << 20 = 100663296 for the "5090" row.
      c.l2_bytes = m.l2_mb << 20;
      c.pcie_gen = m.major >= 12 ? 5 : 4;
      c.power_limit_mw = m.major >= 12 ? 575000u : 450000u;
      c.power_min_mw = m.major >= 12 ? 400000u : 150000u;
      c.power_max_mw = m.major >= 12 ? 600000u : 600000u;
      c.power_mw = 30000u;
      return;
    }
  }
  config_error("unknown card model " + key);
}

// Handles one colon-separated field of a card list entry. The tests run top to bottom and the
// first match wins, so specific prefixes must stay above general ones. A bare size such as "16g"
// is recognised only near the end, by its leading digit, and sets total memory.
void apply_option(Card& c, const std::string& opt) {
  // Empty fields are skipped, so a doubled or trailing colon in an entry does no harm.
  if (opt.empty()) return;
  if (opt == "integrated") c.integrated = true;
  else if (opt == "novmm") c.vmm = false, c.host_numa_vmm = false;
  else if (opt == "nonuma") c.host_numa_vmm = false;
  else if (opt == "nopeer") c.peer = false;
  else if (opt == "nvml-nocc") c.nvml_cc = false;
  else if (opt == "nvml-nototal") c.nvml_zero_total = true;
  else if (opt.rfind("nvml-used=", 0) == 0) c.nvml_extra_used = parse_size(opt.substr(10));
  else if (opt.rfind("reserved=", 0) == 0) c.reserved = parse_size(opt.substr(9));
  else if (opt.rfind("write-cost=", 0) == 0) c.write_cost = parse_size(opt.substr(11));
  else if (opt.rfind("pcie-now=", 0) == 0 && opt.find('x') != std::string::npos) {
    // This form is tested before the plain "pcie" prefix, which would match it too. For
    // "pcie-now=4x8", atoi starts after the nine-character prefix and stops at the x, giving
    // generation 4; the text after the x gives width 8.
    c.pcie_now_gen = std::atoi(opt.c_str() + 9);
    c.pcie_now_width = std::atoi(opt.c_str() + opt.find('x') + 1);
  } else if (opt.rfind("pcie", 0) == 0 && opt.find('x') != std::string::npos) {
    // "pcie5x16" yields generation 5 and width 16 the same way, with the number starting right
    // after the four-letter prefix.
    c.pcie_gen = std::atoi(opt.c_str() + 4);
    c.pcie_width = std::atoi(opt.c_str() + opt.find('x') + 1);
  } else if (opt.rfind("optin=", 0) == 0) {
    std::uint64_t v = parse_size(opt.substr(6));
    // Accepts 1 to 232448 bytes (227 KiB). "optin=96k" passes as 98304; "optin=0" and "optin=228k"
    // abort.
    if (v == 0 || v > (227u << 10)) config_error("shared memory opt-in " + opt.substr(6));
    c.smem_optin = static_cast<int>(v);
  }
  else if (opt.rfind("uuid=", 0) == 0) c.uuid = opt.substr(5);
  else if (opt.rfind("name=", 0) == 0) c.name = opt.substr(5);
  else if (opt.rfind("sm", 0) == 0 && opt.size() > 2 && std::isdigit(static_cast<unsigned char>(opt[2])))
    c.sms = std::atoi(opt.c_str() + 2);
  else if (std::isdigit(static_cast<unsigned char>(opt[0]))) c.total = parse_size(opt);
  else config_error("unknown card option " + opt);
}

// A small reader for the JSON card file: an array of flat objects with string, number and
// boolean members.
struct JsonReader {
  // The whole document is held here and i is the position of the next unread character. Every
  // method advances i, and none moves it back.
  std::string s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Consumes c if it is the next non-blank character. On a mismatch only the blanks before it are
  // consumed, so a caller can test for one token and then try another.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) config_error(std::string("JSON: expected ") + c);
  }
  // A backslash is dropped and the character after it is kept literally, which lets a string hold
  // quotes and backslashes; no escape is translated into another character. Reaching the end of
  // the text without a closing quote aborts in the final expect.
  std::string str() {
    expect('"');
    std::string out;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i++];
    }
    expect('"');
    return out;
  }
  // Returns the value as text whether or not it was quoted, so 8, "8" and true all reach the
  // caller as strings to be converted by member name. Nested arrays and objects start with a
  // character the loop does not accept and abort.
  std::string scalar() {
    ws();
    if (i < s.size() && s[i] == '"') return str();
    std::string out;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-')) out += s[i++];
    if (out.empty()) config_error("JSON: expected a value");
    return out;
  }
};

// Appends one Card per object, in file order, which later decides the bus numbers in build. An
// empty array is valid and leaves the machine with no cards at all.
void read_json_cards(const std::string& path, std::vector<std::unique_ptr<Card>>& out) {
  std::ifstream f(path);
  if (!f) config_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  JsonReader r{ss.str()};
  r.expect('[');
  if (r.eat(']')) return;
  do {
    r.expect('{');
    auto c = std::make_unique<Card>();
    // Gives an object without a "model" member a complete set of values to start from.
    apply_model(*c, "sm120");
    std::vector<std::pair<std::string, std::string>> members;
    if (!r.eat('}')) {
      do {
        std::string k = r.str();
        r.expect(':');
        members.emplace_back(k, r.scalar());
      } while (r.eat(','));
      r.expect('}');
    }
    // Members are gathered first and the model is applied in a pass of its own, because
    // apply_model overwrites name, capability, multiprocessors and more. With {"sms": 4, "model":
    // "4090"} the card ends up with 4 multiprocessors, although "sms" comes first in the file.
    for (auto& [k, v] : members)
      if (k == "model") apply_model(*c, v);
    // Boolean members are true only for the exact text "true"; other text means false. The power
    // members are given in watts and stored in milliwatts, so 450.5 becomes 450500. A member name
    // that is not listed aborts, which catches misspellings.
    for (auto& [k, v] : members) {
      if (k == "model") continue;
      if (k == "name") c->name = v;
      else if (k == "uuid") c->uuid = v;
      else if (k == "memory") c->total = parse_size(v);
      else if (k == "reserved") c->reserved = parse_size(v);
      else if (k == "write_cost") c->write_cost = parse_size(v);
      else if (k == "sms") c->sms = std::atoi(v.c_str());
      else if (k == "cc") {
        // atoi stops at the dot, so "8.9" gives major 8 and minor 9, while "12" has no dot and
        // gets minor 0.
        c->cc_major = std::atoi(v.c_str());
        auto dot = v.find('.');
        c->cc_minor = dot == std::string::npos ? 0 : std::atoi(v.c_str() + dot + 1);
      } else if (k == "integrated") c->integrated = v == "true";
      else if (k == "vmm") c->vmm = v == "true";
      else if (k == "host_numa_vmm") c->host_numa_vmm = v == "true";
      else if (k == "peer") c->peer = v == "true";
      else if (k == "nvml_cc") c->nvml_cc = v == "true";
      else if (k == "bus_width") c->bus_width = std::atoi(v.c_str());
      else if (k == "mem_clock_mhz") c->mem_clock_mhz = std::atoi(v.c_str());
      else if (k == "clock_mhz") c->clock_mhz = std::atoi(v.c_str());
      else if (k == "pcie_gen") c->pcie_gen = std::atoi(v.c_str());
      else if (k == "pcie_width") c->pcie_width = std::atoi(v.c_str());
      else if (k == "pcie_now_gen") c->pcie_now_gen = std::atoi(v.c_str());
      else if (k == "pcie_now_width") c->pcie_now_width = std::atoi(v.c_str());
      else if (k == "smem_optin") c->smem_optin = static_cast<int>(parse_size(v));
      else if (k == "clock_now_mhz") c->clock_now_mhz = std::atoi(v.c_str());
      else if (k == "mem_clock_now_mhz") c->mem_clock_now_mhz = std::atoi(v.c_str());
      else if (k == "power_limit_w") c->power_limit_mw = static_cast<unsigned>(std::atof(v.c_str()) * 1000);
      else if (k == "power_min_w") c->power_min_mw = static_cast<unsigned>(std::atof(v.c_str()) * 1000);
      else if (k == "power_max_w") c->power_max_mw = static_cast<unsigned>(std::atof(v.c_str()) * 1000);
      else if (k == "power_w") c->power_mw = static_cast<unsigned>(std::atof(v.c_str()) * 1000);
      else if (k == "temperature_c") c->temperature_c = static_cast<unsigned>(std::atoi(v.c_str()));
      else if (k == "util_gpu") c->util_gpu = static_cast<unsigned>(std::atoi(v.c_str()));
      else if (k == "util_memory") c->util_memory = static_cast<unsigned>(std::atoi(v.c_str()));
      else if (k == "nvml_used") c->nvml_extra_used = parse_size(v);
      else if (k == "nvml_total") c->nvml_zero_total = v == "0";
      else config_error("unknown card member " + k);
    }
    out.push_back(std::move(c));
  } while (r.eat(','));
  r.expect(']');
}

// The last two groups carry the index itself (8000 and 000000001000 for index 0), so two cards of
// one configuration differ even if the mixed part were to collide. The same index gives the same
// UUID in each run, which lets a test name a card by it.
std::string make_uuid(int index) {
  // Deterministic, distinct UUIDs in the form CUDA and NVML print.
  std::uint64_t h = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(index + 1);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  char buf[64];
  std::snprintf(buf, sizeof buf, "GPU-%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(h >> 32),
                static_cast<unsigned>((h >> 16) & 0xffff), static_cast<unsigned>(h & 0xffff),
                static_cast<unsigned>(0x8000 + index), static_cast<unsigned long long>(0x1000 + index));
  return buf;
}

// Used for matching UUIDs without regard to case; the comparison in visible_order lowers both
// sides.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// CUDA's numbering: the physical cards in the order CUDA_DEVICE_ORDER asks for, then narrowed
// and reordered by CUDA_VISIBLE_DEVICES, which stops at its first entry that names no card.
std::vector<Card*> visible_order(const std::vector<std::unique_ptr<Card>>& physical) {
  std::vector<Card*> order;
  for (auto& c : physical) order.push_back(c.get());
  const char* dev_order = std::getenv("CUDA_DEVICE_ORDER");
  // Only the exact value PCI_BUS_ID keeps the physical order; an unset variable or another value
  // sorts.
  if (!dev_order || std::string(dev_order) != "PCI_BUS_ID") {
    // Fastest first: newer compute capability, then more multiprocessors; PCI order breaks ties.
    std::stable_sort(order.begin(), order.end(), [](Card* a, Card* b) {
      // Capability is folded into one number: 8.9 becomes 89 and 12.0 becomes 120. With the list
      // "4090,5090" the second card therefore sorts first and becomes device 0.
      int ca = a->cc_major * 10 + a->cc_minor, cb = b->cc_major * 10 + b->cc_minor;
      if (ca != cb) return ca > cb;
      return a->sms > b->sms;
    });
  }
  const char* vis = std::getenv("CUDA_VISIBLE_DEVICES");
  // Unset and empty differ. Unset shows every card, while an empty variable splits into one empty
  // entry, which picks nothing and hides them all.
  if (!vis) return order;
  std::vector<Card*> out;
  for (std::string entry : split(vis, ',')) {
    entry = trim(entry);
    Card* pick = nullptr;
    // An all-digit entry is an index into the order computed above, not into the physical list.
    // "-1" is not all digits, so it is tried as a UUID, matches none and ends the list there.
    if (!entry.empty() && std::all_of(entry.begin(), entry.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      size_t n = std::strtoul(entry.c_str(), nullptr, 10);
      if (n < order.size()) pick = order[n];
    } else if (!entry.empty()) {
      std::string e = lower(entry);
      // UUIDs may be given without the GPU- prefix and cut short, since the comparison only looks
      // at how the card's UUID begins.
      if (e.rfind("gpu-", 0) != 0) e = "gpu-" + e;
      int matches = 0;
      for (Card* c : order) {
        if (lower(c->uuid).rfind(e, 0) == 0) {
          pick = c;
          ++matches;
        }
      }
      // A shortened UUID that fits several cards counts as naming none.
      if (matches != 1) pick = nullptr;
    }
    // A repeated card ends the list just as an unknown one does: "0,0,1" shows only card 0.
    if (!pick || std::find(out.begin(), out.end(), pick) != out.end()) break;
    out.push_back(pick);
  }
  return out;
}

// Faults and copy rates set by callers, all guarded by m. They are kept apart from Runtime, so
// configuring new cards does not clear them; clear_faults does.
struct Faults {
  std::mutex m;
  // The size is taken from mem_get_info, so that must remain the last enumerator of FaultSite; a
  // site added after it would index past the end. Zero means no fault is armed.
  int countdown[static_cast<int>(FaultSite::mem_get_info) + 1] = {};  // one per FaultSite
  // Half-open address ranges [first, last) that host_register_refused tests against.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> refused;
  double copy_rate = 0;
  std::map<int, double> card_copy_rates;  // by visible ordinal; overrides copy_rate
};
Faults& faults() {
  // Allocated once and never deleted, so static destructors and threads still running at process
  // exit can go on using it.
  static Faults* f = new Faults;
  return *f;
}

// The device clock runs at 1 / factor of real time from the moment the factor was last set: it
// goes on from where it stood then, so a change of factor never moves it back (a kernel that reads
// it before and after sees time only go forward). Each setting is a segment of its own that never
// changes once published, so readers (every global-timer read and sleep in device code) take no
// lock.
struct ClockSegment {
  double factor = 1.0;
  std::chrono::steady_clock::time_point real_base;
  std::uint64_t device_base = 0;  // device nanoseconds at real_base

  std::uint64_t at(std::chrono::steady_clock::time_point now) const {
    // A moment before real_base would give a negative span. It is clamped to zero because
    // converting a negative double to an unsigned integer is undefined. With factor 4, 8 ms of
    // real time add 2 ms to device_base.
    const double real = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - real_base).count());
    return device_base + static_cast<std::uint64_t>(std::max(0.0, real) / factor);
  }
};
struct DeviceClock {
  std::mutex m;                                     // serialises settings
  // Declared before current because members are initialised in declaration order and current takes
  // the address of the first segment.
  std::deque<ClockSegment> segments{ClockSegment{1.0, std::chrono::steady_clock::now(), 0}};
  std::atomic<const ClockSegment*> current{&segments.front()};
};
DeviceClock& clock_state() {
  static DeviceClock* c = new DeviceClock;
  return *c;
}

// A factor of 0 or below (or not a number) runs the clock at real time.
void set_clock_factor(double factor) {
  // Goes through clock_state and not through runtime, because runtime calls this function while
  // its own static is still being initialised.
  DeviceClock& c = clock_state();
  std::lock_guard<std::mutex> l(c.m);
  // Sampled once and used both to close the old segment and to open the new one, so no time is
  // lost or counted twice between them. After 10 ms at factor 1, a switch to factor 5 starts from
  // 10 ms; 20 ms of real time later the clock reads 10 + 20/5 = 14 ms.
  const auto now = std::chrono::steady_clock::now();
  const ClockSegment& last = *c.current.load();
  // A deque keeps its elements where they are as it grows, so readers of older segments stay valid.
  c.segments.push_back(ClockSegment{factor > 0 ? factor : 1.0, now, last.at(now)});
  // Stored only after the segment is fully built, so a reader that loads the pointer sees a
  // finished one.
  c.current.store(&c.segments.back());
}

// Accepts three forms: an empty list for one default card, a path ending in .json, or
// comma-separated entries of a model key and options. "4090:sm4:16g,5080" makes two cards, the
// first with 4 multiprocessors and 17179869184 bytes. Works on the Runtime passed in, since it
// also runs while runtime() is still creating it; configure_cards holds rt.m around it.
void build(Runtime& rt, const std::string& list) {
  std::vector<std::unique_ptr<Card>> cards;
  std::string l = trim(list);
  if (l.empty()) {
    auto c = std::make_unique<Card>();
    apply_model(*c, "5090");
    cards.push_back(std::move(c));
  } else if (l.find(':') == std::string::npos && l.find(',') == std::string::npos &&
             (l.size() > 5 && l.substr(l.size() - 5) == ".json")) {
    read_json_cards(l, cards);
  } else {
    for (const std::string& item : split(l, ',')) {
      auto parts = split(trim(item), ':');
      auto c = std::make_unique<Card>();
      // A stray comma gives an empty model key here, and that aborts.
      apply_model(*c, trim(parts[0]));
      for (size_t i = 1; i < parts.size(); ++i) apply_option(*c, trim(parts[i]));
      cards.push_back(std::move(c));
    }
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    Card& c = *cards[i];
    // Bus numbers start at 1 and follow the physical order, so they do not change with the
    // visibility variables, unlike ordinals.
    c.bus = static_cast<int>(i) + 1;
    char pci[32];
    std::snprintf(pci, sizeof pci, "00000000:%02X:00.0", c.bus);
    c.pci = pci;
    // Filled in before visible_order runs, because CUDA_VISIBLE_DEVICES may refer to a generated
    // UUID.
    if (c.uuid.empty()) c.uuid = make_uuid(static_cast<int>(i));
    // Stays -1 for a card that the visibility variables hide; the visible ones get their ordinal
    // below.
    c.ordinal = -1;
  }
  // Cards of an old configuration stay allocated: streams and pointers may still name them.
  for (auto& c : rt.physical) rt.retired.push_back(std::move(c));
  rt.physical = std::move(cards);
  rt.visible = visible_order(rt.physical);
  for (size_t i = 0; i < rt.visible.size(); ++i) rt.visible[i]->ordinal = static_cast<int>(i);
  bool costs = false;
  // Looks at all physical cards, hidden ones included, so that a single flag tells whether write
  // costs apply anywhere.
  for (const auto& c : rt.physical) costs = costs || c->write_cost > 0;
  write_costs.store(costs);
  // Makes each thread's saved device and pending error stale; thread_state notices the new number
  // and starts afresh.
  rt.epoch++;
}

}  // namespace

std::atomic<bool> write_costs{false};

// Built on first use, with C++ static initialisation making other threads wait for it. Nothing
// called from the initialiser may call runtime() again, as re-entering a static's initialisation
// is undefined; hence build receives *r and the clock is set through set_clock_factor. The object
// is never deleted.
Runtime& runtime() {
  static Runtime* rt = [] {
    auto* r = new Runtime;
    const char* env = std::getenv("TREVIK_HOST_GPUS");
    build(*r, env ? env : "");
    // Read only at this first use. Text that is not a number becomes 0, which set_clock_factor
    // turns into real time.
    if (const char* s = std::getenv("TREVIK_HOST_CLOCK_SLOWDOWN")) set_clock_factor(std::atof(s));
    return r;
  }();
  return *rt;
}

// The range check that turns a caller's device number into a Card; negative numbers, numbers past
// the end and an empty machine all give null, which each caller has to handle.
Card* visible_card(int device) {
  Runtime& rt = runtime();
  if (device < 0 || static_cast<size_t>(device) >= rt.visible.size()) return nullptr;
  return rt.visible[static_cast<size_t>(device)];
}

ThreadState& thread_state() {
  thread_local ThreadState ts;
  Runtime& rt = runtime();
  // After a reconfiguration, a thread that had selected device 1 is back on device 0 with no
  // pending error and global capture mode. Every access goes through here, so no thread has to be
  // told of the change.
  if (ts.epoch != rt.epoch) ts = ThreadState{rt.epoch, 0, cudaSuccess, cudaStreamCaptureModeGlobal};
  return ts;
}

// Records the error for cudaGetLastError and hands it back, so a call can end with return
// fail(...). A newer error replaces an older one; success leaves the pending error as it is.
cudaError_t fail(cudaError_t e) {
  if (e != cudaSuccess) thread_state().pending = e;
  return e;
}

// Looks up the calling thread's card directly and not through current_card, so asking for errors
// does not mark the card's context as active.
cudaError_t sticky_error() {
  Card* c = visible_card(thread_state().device);
  return c ? static_cast<cudaError_t>(c->sticky.load()) : cudaSuccess;
}

// Selects the calling thread's card and marks its context active as a side effect. Null means that
// no card is visible.
Card* current_card() {
  Card* c = visible_card(thread_state().device);
  if (c) c->ctx_active = true;
  return c;
}

// On the very first use runtime() still builds the environment's cards, which this call then
// retires. The mutex is not recursive, so the caller must not already hold rt.m.
void configure_cards(const std::string& list) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> g(rt.m);
  build(rt, list);
}

// Reads the card list and, through visible_order, the two CUDA variables again; the clock slowdown
// variable is not read again.
void configure_from_environment() {
  const char* env = std::getenv("TREVIK_HOST_GPUS");
  configure_cards(env ? env : "");
}

// nth counts calls from now: 1 makes the next one fail, 3 lets two pass and fails the third. Zero
// or less disarms the site.
void inject_fault(FaultSite site, int nth) {
  std::lock_guard<std::mutex> g(faults().m);
  faults().countdown[static_cast<int>(site)] = nth;
}

// Counts down on every call and returns true exactly once, when the count reaches zero; after that
// the site is disarmed. Call it once per operation, since a second test would use up another
// count.
bool fault_hits(FaultSite site) {
  std::lock_guard<std::mutex> g(faults().m);
  int& n = faults().countdown[static_cast<int>(site)];
  if (n <= 0) return false;
  return --n == 0;
}

void refuse_host_register(const void* ptr, size_t bytes) {
  std::lock_guard<std::mutex> g(faults().m);
  auto b = reinterpret_cast<std::uintptr_t>(ptr);
  faults().refused.emplace_back(b, b + bytes);
}

bool host_register_refused(const void* ptr, size_t bytes) {
  std::lock_guard<std::mutex> g(faults().m);
  auto b = reinterpret_cast<std::uintptr_t>(ptr);
  for (auto& [lo, hi] : faults().refused)
    if (b < hi && lo < b + bytes) return true;
  return false;
}

// Resets countdowns, refused ranges and both kinds of copy rate. The clock factor and the cards'
// sticky errors are not touched by the code here; cudaDeviceReset clears the latter.
void clear_faults() {
  reset_blas_hooks();
  std::lock_guard<std::mutex> g(faults().m);
  for (int& n : faults().countdown) n = 0;
  faults().refused.clear();
  faults().copy_rate = 0;
  faults().card_copy_rates.clear();
}

void set_copy_rate(double bytes_per_second) {
  std::lock_guard<std::mutex> g(faults().m);
  faults().copy_rate = bytes_per_second;
}

// Keyed by visible ordinal and not tied to a Card, so the entry stays in force for whichever card
// has that number after a reconfiguration.
void set_copy_rate(double bytes_per_second, int device) {
  std::lock_guard<std::mutex> g(faults().m);
  faults().card_copy_rates[device] = bytes_per_second;
}

// An entry for the card wins even if its rate is 0, so one card can be given 0 while the others
// follow the general rate.
double copy_rate(int device) {
  std::lock_guard<std::mutex> g(faults().m);
  auto it = faults().card_copy_rates.find(device);
  return it != faults().card_copy_rates.end() ? it->second : faults().copy_rate;
}

void set_device_clock_slowdown(double factor) {
  runtime();  // reads TREVIK_HOST_CLOCK_SLOWDOWN first, so that a call made here stands
  set_clock_factor(factor);
}

std::uint64_t device_time_ns() {
  // Makes sure the slowdown from the environment is in force before the first reading.
  runtime();
  // The fixed offset starts readings at one second and not near zero; it cancels out in
  // differences between two readings.
  return clock_state().current.load()->at(std::chrono::steady_clock::now()) + 1'000'000'000ull;
}

// The error stays on the card and is reported to every thread that has it selected, until
// cudaDeviceReset. A device number that is not visible is ignored.
void raise_sticky_error(int device, cudaError_t error) {
  if (Card* c = visible_card(device)) c->sticky = error;
}

// Test and addition happen under one lock, so two threads cannot both take the last free bytes.
// With 8 GiB total, 1 reserved and 6 used, a 1 GiB request exactly fits and succeeds; one byte
// more returns false and changes nothing.
bool charge_device_memory(Card* card, std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(card->mem_mutex);
  if (card->used + card->reserved + bytes > card->total) return false;
  card->used += bytes;
  return true;
}

void release_device_memory(Card* card, std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(card->mem_mutex);
  // Subtracts at most what is in use, since the unsigned counter would otherwise wrap to a huge
  // value.
  card->used -= std::min(card->used, bytes);
}

}  // namespace trevik::hostcuda

using namespace trevik::hostcuda;

// ---- errors and versions ----

cudaError_t cudaGetLastError(void) {
  // A sticky error is reported first and not consumed, so repeated calls return it again; the
  // thread's pending error stays stored behind it.
  if (cudaError_t s = sticky_error()) return s;
  ThreadState& ts = thread_state();
  cudaError_t e = ts.pending;
  // Reading clears the pending error, so a second call returns success. cudaPeekAtLastError
  // differs only in leaving it in place.
  ts.pending = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) {
  if (cudaError_t s = sticky_error()) return s;
  return thread_state().pending;
}

const char* cudaGetErrorName(cudaError_t error) {
  if (error == kMisalignedAddress) return "cudaErrorMisalignedAddress";
  switch (error) {
// #x turns the enumerator into its own spelling, so name and value cannot drift apart. A code that
// is not listed falls through to the text after the switch.
#define HOSTCUDA_NAME(x) \
  case x:                \
    return #x;
    HOSTCUDA_NAME(cudaSuccess)
    HOSTCUDA_NAME(cudaErrorInvalidValue)
    HOSTCUDA_NAME(cudaErrorMemoryAllocation)
    HOSTCUDA_NAME(cudaErrorInitializationError)
    HOSTCUDA_NAME(cudaErrorCudartUnloading)
    HOSTCUDA_NAME(cudaErrorInvalidConfiguration)
    HOSTCUDA_NAME(cudaErrorInvalidPitchValue)
    HOSTCUDA_NAME(cudaErrorInvalidSymbol)
    HOSTCUDA_NAME(cudaErrorInvalidDevicePointer)
    HOSTCUDA_NAME(cudaErrorInvalidMemcpyDirection)
    HOSTCUDA_NAME(cudaErrorInsufficientDriver)
    HOSTCUDA_NAME(cudaErrorInvalidDeviceFunction)
    HOSTCUDA_NAME(cudaErrorNoDevice)
    HOSTCUDA_NAME(cudaErrorInvalidDevice)
    HOSTCUDA_NAME(cudaErrorStartupFailure)
    HOSTCUDA_NAME(cudaErrorNoKernelImageForDevice)
    HOSTCUDA_NAME(cudaErrorPeerAccessUnsupported)
    HOSTCUDA_NAME(cudaErrorInvalidResourceHandle)
    HOSTCUDA_NAME(cudaErrorIllegalState)
    HOSTCUDA_NAME(cudaErrorSymbolNotFound)
    HOSTCUDA_NAME(cudaErrorNotReady)
    HOSTCUDA_NAME(cudaErrorIllegalAddress)
    HOSTCUDA_NAME(cudaErrorLaunchOutOfResources)
    HOSTCUDA_NAME(cudaErrorLaunchTimeout)
    HOSTCUDA_NAME(cudaErrorPeerAccessAlreadyEnabled)
    HOSTCUDA_NAME(cudaErrorPeerAccessNotEnabled)
    HOSTCUDA_NAME(cudaErrorSetOnActiveProcess)
    HOSTCUDA_NAME(cudaErrorContextIsDestroyed)
    HOSTCUDA_NAME(cudaErrorAssert)
    HOSTCUDA_NAME(cudaErrorHostMemoryAlreadyRegistered)
    HOSTCUDA_NAME(cudaErrorHostMemoryNotRegistered)
    HOSTCUDA_NAME(cudaErrorLaunchFailure)
    HOSTCUDA_NAME(cudaErrorCooperativeLaunchTooLarge)
    HOSTCUDA_NAME(cudaErrorNotPermitted)
    HOSTCUDA_NAME(cudaErrorNotSupported)
    HOSTCUDA_NAME(cudaErrorStreamCaptureUnsupported)
    HOSTCUDA_NAME(cudaErrorStreamCaptureInvalidated)
    HOSTCUDA_NAME(cudaErrorStreamCaptureMerge)
    HOSTCUDA_NAME(cudaErrorStreamCaptureUnmatched)
    HOSTCUDA_NAME(cudaErrorStreamCaptureUnjoined)
    HOSTCUDA_NAME(cudaErrorStreamCaptureIsolation)
    HOSTCUDA_NAME(cudaErrorStreamCaptureImplicit)
    HOSTCUDA_NAME(cudaErrorCapturedEvent)
    HOSTCUDA_NAME(cudaErrorStreamCaptureWrongThread)
    HOSTCUDA_NAME(cudaErrorTimeout)
    HOSTCUDA_NAME(cudaErrorGraphExecUpdateFailure)
    HOSTCUDA_NAME(cudaErrorInvalidClusterSize)
    HOSTCUDA_NAME(cudaErrorUnknown)
#undef HOSTCUDA_NAME
  }
  return "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t error) {
  if (error == kMisalignedAddress) return "misaligned address";
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorPeerAccessUnsupported: return "peer access is not supported between these two devices";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case cudaErrorPeerAccessNotEnabled: return "peer access has not been enabled";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorCooperativeLaunchTooLarge: return "too many blocks in cooperative launch";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorStreamCaptureUnsupported: return "operation not permitted when stream is capturing";
    case cudaErrorStreamCaptureInvalidated: return "operation failed due to a previous error during capture";
    case cudaErrorStreamCaptureUnjoined: return "capture unjoined";
    case cudaErrorStreamCaptureImplicit: return "operation would make the legacy stream depend on a capturing blocking stream";
    case cudaErrorGraphExecUpdateFailure: return "the graph update was not performed because it included changes which violated constraints specific to instantiated graph update";
    // Codes without a message here give their enumerator name, for example "cudaErrorTimeout", and
    // unknown codes give "unrecognized error code".
    default: return cudaGetErrorName(error);
  }
}

// CUDA encodes versions as 1000 * major + 10 * minor, so 13000 is 13.0. This value is fixed; only
// the runtime version can be changed.
cudaError_t cudaDriverGetVersion(int* v) {
  if (!v) return fail(cudaErrorInvalidValue);
  *v = 13000;
  return cudaSuccess;
}

namespace {
std::atomic<int> g_runtime_version{13000};
}

namespace trevik::hostcuda {
// Lets the runtime report a version different from the driver's, for example 12080 for 12.8. Zero
// or a negative number restores the default.
void set_runtime_version(int version) { g_runtime_version = version > 0 ? version : 13000; }
}  // namespace trevik::hostcuda

cudaError_t cudaRuntimeGetVersion(int* v) {
  if (!v) return fail(cudaErrorInvalidValue);
  *v = g_runtime_version.load();
  return cudaSuccess;
}

// ---- devices ----

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return fail(cudaErrorInvalidValue);
  int n = static_cast<int>(runtime().visible.size());
  *count = n;
  // The zero has already been written to *count by now, so a caller that ignores the error still
  // reads a valid number.
  if (n == 0) return fail(cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (!device) return fail(cudaErrorInvalidValue);
  *device = thread_state().device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  // Tested apart from the range check so that a machine without cards reports cudaErrorNoDevice
  // and not an invalid ordinal.
  if (runtime().visible.empty()) return fail(cudaErrorNoDevice);
  Card* c = visible_card(device);
  if (!c) return fail(cudaErrorInvalidDevice);
  thread_state().device = device;
  c->ctx_active = true;
  // The device is already selected when a sticky error is returned. It is not passed to fail,
  // because it lives on the card and would otherwise remain pending for this thread after a reset.
  if (c->sticky) return static_cast<cudaError_t>(c->sticky.load());
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int) { return current_card() ? cudaSuccess : fail(cudaErrorNoDevice); }

// Only checks the number; the thread's current device and the card's context state stay as they
// were.
cudaError_t cudaInitDevice(int device, unsigned int, unsigned int) {
  int count = static_cast<int>(runtime().visible.size());
  if (device < 0 || device >= count) return fail(cudaErrorInvalidDevice);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  if (!flags) return fail(cudaErrorInvalidValue);
  *flags = cudaDeviceMapHost;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  // Refused before waiting, so a call made during capture returns at once.
  if (capture_prohibits_unsafe_call()) return fail(cudaErrorStreamCaptureUnsupported);
  wait_card(c);
  // Read after the wait so that an error set while work was finishing is reported by this call.
  // The injected fault comes last, and its countdown advances only for calls that would otherwise
  // succeed.
  if (c->sticky) return static_cast<cudaError_t>(c->sticky.load());
  if (fault_hits(FaultSite::wait)) return fail(cudaErrorLaunchFailure);
  return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  // Waits before clearing, so that an error raised by work still running is wiped as well and does
  // not show up after the reset.
  wait_card(c);
  c->sticky = 0;
  // Has to come after current_card, which set the flag to true. Only the calling thread's pending
  // error is cleared below; other threads keep theirs.
  c->ctx_active = false;
  thread_state().pending = cudaSuccess;
  return cudaSuccess;
}

namespace {
// The one table behind both cudaDeviceGetAttribute and card_attribute. An attribute without a case
// sets *ok to false and returns 0. Several values are repeated in cudaGetDeviceProperties, so a
// change here must be made there too.
int attribute_value(const Card& c, cudaDeviceAttr attr, bool* ok) {
  *ok = true;
  int cc = c.cc_major * 10 + c.cc_minor;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: return 1024;
    case cudaDevAttrMaxBlockDimX: return 1024;
    case cudaDevAttrMaxBlockDimY: return 1024;
    case cudaDevAttrMaxBlockDimZ: return 64;
    case cudaDevAttrMaxGridDimX: return 2147483647;
    case cudaDevAttrMaxGridDimY: return 65535;
    case cudaDevAttrMaxGridDimZ: return 65535;
    case cudaDevAttrMaxSharedMemoryPerBlock: return 49152;
    case cudaDevAttrTotalConstantMemory: return 65536;
    case cudaDevAttrWarpSize: return 32;
    case cudaDevAttrMaxPitch: return 2147483647;
    case cudaDevAttrMaxRegistersPerBlock: return 65536;
    // MHz to the kHz that CUDA reports; the memory clock below is scaled the same way, 14000
    // becoming 14000000.
    case cudaDevAttrClockRate: return c.clock_mhz * 1000;
    case cudaDevAttrTextureAlignment: return 512;
    case cudaDevAttrGpuOverlap: return 1;
    case cudaDevAttrMultiProcessorCount: return c.sms;
    case cudaDevAttrKernelExecTimeout: return 0;
    case cudaDevAttrIntegrated: return c.integrated ? 1 : 0;
    case cudaDevAttrCanMapHostMemory: return 1;
    case cudaDevAttrComputeMode: return 0;
    case cudaDevAttrConcurrentKernels: return 1;
    case cudaDevAttrEccEnabled: return 0;
    case cudaDevAttrPciBusId: return c.bus;
    case cudaDevAttrPciDeviceId: return 0;
    case cudaDevAttrTccDriver: return 0;
    case cudaDevAttrMemoryClockRate: return c.mem_clock_mhz * 1000;
    case cudaDevAttrGlobalMemoryBusWidth: return c.bus_width;
    case cudaDevAttrL2CacheSize: return c.l2_bytes;
    case cudaDevAttrMaxThreadsPerMultiProcessor: return 1536;
    case cudaDevAttrAsyncEngineCount: return 2;
    case cudaDevAttrUnifiedAddressing: return 1;
    case cudaDevAttrPciDomainId: return 0;
    case cudaDevAttrComputeCapabilityMajor: return c.cc_major;
    case cudaDevAttrComputeCapabilityMinor: return c.cc_minor;
    case cudaDevAttrStreamPrioritiesSupported: return 1;
    case cudaDevAttrGlobalL1CacheSupported: return 1;
    case cudaDevAttrLocalL1CacheSupported: return 1;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: return cc >= 120 ? 102400 : 102400;
    case cudaDevAttrMaxRegistersPerMultiprocessor: return 65536;
    case cudaDevAttrManagedMemory: return 1;
    case cudaDevAttrIsMultiGpuBoard: return 0;
    case cudaDevAttrMultiGpuBoardGroupID: return c.bus;
    case cudaDevAttrHostNativeAtomicSupported: return 0;
    case cudaDevAttrPageableMemoryAccess: return 0;
    case cudaDevAttrConcurrentManagedAccess: return 1;
    case cudaDevAttrComputePreemptionSupported: return 1;
    case cudaDevAttrCanUseHostPointerForRegisteredMem: return 1;
    case cudaDevAttrCooperativeLaunch: return 1;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: return c.smem_optin;
    case cudaDevAttrCanFlushRemoteWrites: return 0;
    case cudaDevAttrHostRegisterSupported: return 1;
    case cudaDevAttrPageableMemoryAccessUsesHostPageTables: return 0;
    case cudaDevAttrDirectManagedMemAccessFromHost: return 0;
    // cc is 120 for a 12.0 card, giving 32; an 8.9 card has 89 and gets 24.
    case cudaDevAttrMaxBlocksPerMultiprocessor: return cc >= 120 ? 32 : 24;
    // Three quarters of the L2 cache: 96 MiB gives 72 MiB, or 75497472 bytes.
    case cudaDevAttrMaxPersistingL2CacheSize: return c.l2_bytes / 4 * 3;
    case cudaDevAttrMaxAccessPolicyWindowSize: return 134213632;
    case cudaDevAttrReservedSharedMemoryPerBlock: return 1024;
    case cudaDevAttrHostRegisterReadOnlySupported: return 1;
    case cudaDevAttrMemoryPoolsSupported: return 1;
    case cudaDevAttrClusterLaunch: return cc >= 90 ? 1 : 0;
    case cudaDevAttrHostNumaId: return 0;
  }
  *ok = false;
  return 0;
}
}  // namespace

namespace trevik::hostcuda {
// Shared with the driver's attribute query, whose numbers agree with these.
bool card_attribute(int device, int attr, int* value) {
  Card* c = visible_card(device);
  if (!c) return false;
  bool ok = false;
  // This number and 141 are answered from the card's own flags before the cast, so they never
  // reach the table.
  if (attr == 102) {  // virtual memory management supported
    *value = c->vmm ? 1 : 0;
    return true;
  }
  if (attr == 141) {  // host-NUMA virtual memory management supported
    *value = c->host_numa_vmm ? 1 : 0;
    return true;
  }
  *value = attribute_value(*c, static_cast<cudaDeviceAttr>(attr), &ok);
  return ok;
}
}  // namespace trevik::hostcuda

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return fail(cudaErrorInvalidValue);
  Card* c = visible_card(device);
  if (!c) return fail(cudaErrorInvalidDevice);
  bool ok = false;
  int v = attribute_value(*c, attr, &ok);
  // The result is held in v until it is known to be valid, so *value is unchanged on every
  // failure.
  if (!ok) return fail(cudaErrorInvalidValue);
  *value = v;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* p, int device) {
  if (!p) return fail(cudaErrorInvalidValue);
  Card* c = visible_card(device);
  if (!c) return fail(cudaErrorInvalidDevice);
  // Fields that are not assigned below, and the tail of a short UUID, are thereby zero and not
  // leftovers from the caller.
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "%s", c->name.c_str());
  // The 16 bytes of the UUID NVML prints as GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string hex;
  // Keeps only hexadecimal digits, which drops the hyphens and also other letters of a custom
  // UUID: "GPU-card1" leaves "cad1".
  for (char ch : c->uuid.substr(c->uuid.rfind("GPU-", 0) == 0 ? 4 : 0))
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
  // Two digits make one byte, so "cad1" fills 0xca and 0xd1 and the remaining 14 bytes stay zero.
  // An odd last digit is ignored, and digits past the first 32 are not read.
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    p->uuid[i] = static_cast<char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  p->totalGlobalMem = c->total;
  p->sharedMemPerBlock = 49152;
  p->regsPerBlock = 65536;
  p->warpSize = 32;
  p->memPitch = 2147483647;
  p->maxThreadsPerBlock = 1024;
  p->maxThreadsDim[0] = 1024, p->maxThreadsDim[1] = 1024, p->maxThreadsDim[2] = 64;
  p->maxGridSize[0] = 2147483647, p->maxGridSize[1] = 65535, p->maxGridSize[2] = 65535;
  p->totalConstMem = 65536;
  p->major = c->cc_major;
  p->minor = c->cc_minor;
  p->textureAlignment = 512;
  p->multiProcessorCount = c->sms;
  p->integrated = c->integrated;
  p->canMapHostMemory = 1;
  p->concurrentKernels = 1;
  p->pciBusID = c->bus;
  p->asyncEngineCount = 2;
  p->unifiedAddressing = 1;
  p->memoryBusWidth = c->bus_width;
  p->l2CacheSize = c->l2_bytes;
  p->maxThreadsPerMultiProcessor = 1536;
  p->streamPrioritiesSupported = 1;
  p->sharedMemPerMultiprocessor = 102400;
  p->regsPerMultiprocessor = 65536;
  p->managedMemory = 1;
  p->cooperativeLaunch = 1;
  p->sharedMemPerBlockOptin = static_cast<size_t>(c->smem_optin);
  // Agrees with the cc >= 120 test in attribute_value, as a major version of 12 gives at least
  // 120.
  p->maxBlocksPerMultiProcessor = c->cc_major >= 12 ? 32 : 24;
  p->reservedSharedMemPerBlock = 1024;
  p->hostRegisterSupported = 1;
  p->clusterLaunch = c->cc_major >= 9;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
  if (!pciBusId || len <= 0) return fail(cudaErrorInvalidValue);
  Card* c = visible_card(device);
  if (!c) return fail(cudaErrorInvalidDevice);
  // The runtime prints a four-digit domain.
  char buf[32];
  // The bus is printed in hexadecimal, so bus 10 becomes "0000:0A:00.0". That is 12 characters
  // plus the terminator; a len below 13 gets a shortened but still terminated string.
  std::snprintf(buf, sizeof buf, "0000:%02X:00.0", c->bus);
  std::snprintf(pciBusId, static_cast<size_t>(len), "%s", buf);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetByPCIBusId(int* device, const char* pciBusId) {
  if (!device || !pciBusId) return fail(cudaErrorInvalidValue);
  unsigned dom = 0, bus = 0, dev = 0, fn = 0;
  // All four fields have to parse. %x takes any number of leading zeros, so both the four-digit
  // domain printed above and the eight-digit form stored in Card::pci are accepted. Only the bus
  // number then selects the card, and a hidden card is reported as an invalid device.
  if (std::sscanf(pciBusId, "%x:%x:%x.%x", &dom, &bus, &dev, &fn) != 4) return fail(cudaErrorInvalidValue);
  for (Card* c : runtime().visible)
    if (static_cast<unsigned>(c->bus) == bus) {
      *device = c->ordinal;
      return cudaSuccess;
    }
  return fail(cudaErrorInvalidDevice);
}

// Access needs two different cards that both have peer support, so a single "nopeer" card rules
// out both directions and a card is not its own peer.
cudaError_t cudaDeviceCanAccessPeer(int* can, int device, int peer) {
  if (!can) return fail(cudaErrorInvalidValue);
  Card* a = visible_card(device);
  Card* b = visible_card(peer);
  if (!a || !b) return fail(cudaErrorInvalidDevice);
  *can = (a != b && a->peer && b->peer) ? 1 : 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned int flags) {
  Card* a = current_card();
  Card* b = visible_card(peer);
  if (!a || !b) return fail(cudaErrorInvalidDevice);
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (a == b || !a->peer || !b->peer) return fail(cudaErrorPeerAccessUnsupported);
  std::lock_guard<std::mutex> g(runtime().m);
  // insert reports whether the ordinal was new, which tells a repeated enable apart without a
  // separate lookup. Access is recorded on the current card only, so the opposite direction needs
  // its own call from the other card.
  if (!a->peers_enabled.insert(peer).second) return fail(cudaErrorPeerAccessAlreadyEnabled);
  return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peer) {
  Card* a = current_card();
  if (!a || !visible_card(peer)) return fail(cudaErrorInvalidDevice);
  std::lock_guard<std::mutex> g(runtime().m);
  // erase returns how many entries it removed; zero means access was never enabled or has already
  // been disabled.
  if (a->peers_enabled.erase(peer) == 0) return fail(cudaErrorPeerAccessNotEnabled);
  return cudaSuccess;
}

// In CUDA a lower number means a higher priority, so the greatest priority is -5 and the least is
// 0. Either pointer may be null if the caller wants only one of them.
cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest) {
  if (least) *least = 0;
  if (greatest) *greatest = -5;
  return cudaSuccess;
}
