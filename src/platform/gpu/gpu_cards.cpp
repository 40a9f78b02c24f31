/*
 * Builds the numbered card list and turns chosen numbers back into CUDA's environment. NVML
 * supplies the cards, and CUDA_VISIBLE_DEVICES, when set, selects and reorders them, so a card's
 * number is its position in the resulting list. Each card carries the token CUDA understands,
 * which is what the export writes. The export has to come before CUDA initialises in the process,
 * since CUDA reads these variables then.
 */
#include "platform/gpu/gpu_cards.h"

#include <cstdlib>
#include <cstring>

#include "platform/gpu/nvml_library.h"
#include "platform/process.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::core {

std::vector<int32_t> GpuCards::peer_devices() const {
  std::vector<int32_t> out;
  for (size_t i = 1; i < cards.size(); ++i) out.push_back(cards[i].cuda);
  return out;
}

const char* gpu_mode_name(int32_t mode) {
  switch (mode) {
    case kGpuModePeer:
      return "peer";
    case kGpuModeSplit:
      return "split";
    case kGpuModeTensor:
      return "tensor";
    default:
      return "";
  }
}

std::string trim_blanks(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// Empty pieces are kept: "0, 2," gives "0", "2" and "", and an empty text gives one empty piece.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(trim_blanks(text.substr(start)));
      return out;
    }
    out.push_back(trim_blanks(text.substr(start, comma - start)));
    start = comma + 1;
  }
}

std::string short_card_name(const std::string& nvml_name) {
  std::string n = nvml_name;
  // The order matters, as each prefix is tested only at the start: "NVIDIA GeForce RTX 4090"
  // becomes "GeForce RTX 4090", then "RTX 4090".
  if (n.rfind("NVIDIA ", 0) == 0) n = n.substr(7);
  if (n.rfind("GeForce ", 0) == 0) n = n.substr(8);
  return n;
}

NvmlCards nvml_cards() {
  NvmlCards out;
  auto init = nvml_function<NvmlInitFn>("nvmlInit_v2");
  auto shutdown = nvml_function<NvmlShutdownFn>("nvmlShutdown");
  auto count_fn = nvml_function<NvmlCountFn>("nvmlDeviceGetCount_v2");
  auto handle_fn = nvml_function<NvmlHandleByIndexFn>("nvmlDeviceGetHandleByIndex_v2");
  auto name_fn = nvml_function<NvmlNameFn>("nvmlDeviceGetName");
  auto uuid_fn = nvml_function<NvmlNameFn>("nvmlDeviceGetUUID");
  auto cc_fn = nvml_function<NvmlCcFn>("nvmlDeviceGetCudaComputeCapability");
  auto mem_fn = nvml_function<NvmlMemoryFn>("nvmlDeviceGetMemoryInfo");
  auto width_fn = nvml_function<NvmlUintFn>("nvmlDeviceGetMemoryBusWidth");
  auto clock_fn = nvml_function<NvmlClockFn>("nvmlDeviceGetMaxClockInfo");
  if (!init || !count_fn || !handle_fn) return out;
  if (init() != 0) return out;
  unsigned count = 0;
  if (count_fn(&count) != 0) {
    // NVML counts its initialisations, so each successful init here is paired with one shutdown on
    // every way out, and other users in the process keep theirs.
    if (shutdown) shutdown();
    return out;
  }
  for (unsigned i = 0; i < count; ++i) {
    GpuCard card;
    card.token = std::to_string(i);
    card.smi = static_cast<int32_t>(i);
    std::string uuid;
    NvmlDevice dev = nullptr;
    if (handle_fn(i, &dev) == 0) {
      if (name_fn) {
        char buf[128] = {};
        if (name_fn(dev, buf, sizeof buf) == 0)
          card.name = short_card_name(std::string(buf, strnlen(buf, sizeof buf)));
      }
      if (uuid_fn) {
        char buf[96] = {};
        if (uuid_fn(dev, buf, sizeof buf) == 0) uuid.assign(buf, strnlen(buf, sizeof buf));
      }
      if (cc_fn) {
        int major = 0, minor = 0;
        int r = cc_fn(dev, &major, &minor);
        // The skip comes before both push_back calls, so cards and uuids stay aligned. From here
        // on a card's position can be lower than its NVML index in smi.
        if (r == kNvmlNotSupported) continue;  // not a CUDA device: left out of the list
        if (r == 0) {
          card.cc_major = major;
          card.cc_minor = minor;
        }
      }
      if (mem_fn) {
        NvmlMemory m{};
        if (mem_fn(dev, &m) == 0) card.memory_bytes = m.total;
      }
      unsigned width = 0, clock = 0;
      // Both readings are needed, else the bandwidth stays 0. For example, 10000 MHz and 256 bits
      // give 640.
      if (width_fn && clock_fn && width_fn(dev, &width) == 0 && clock_fn(dev, kNvmlClockMem, &clock) == 0)
        card.bandwidth_gbs = static_cast<double>(clock) * static_cast<double>(width) / 4000.0;
    }
    out.cards.push_back(card);
    // Pushed even when empty, because gpu_list looks up uuids by the card's position.
    out.uuids.push_back(uuid);
  }
  out.ok = true;
  if (shutdown) shutdown();
  return out;
}

namespace {

// Four digits at most keep the later strtoul and the cast to int32_t from overflowing; a longer
// digit string is compared with the UUIDs instead.
bool short_number(const std::string& s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<GpuCard> gpu_list(bool& visible_known) {
  NvmlCards nvml = nvml_cards();
  const char* env = std::getenv("CUDA_VISIBLE_DEVICES");
  if (!env) {
    visible_known = nvml.ok;
    return nvml.cards;
  }
  visible_known = true;
  std::vector<GpuCard> list;
  for (const std::string& entry : split_commas(env)) {
    // As in CUDA, an invalid entry hides those after it: "0,-1,1" lists one card. A variable that
    // is set but empty gives an empty list that still counts as known.
    if (entry.empty() || entry == "-1") break;
    GpuCard card;
    card.token = entry;
    if (short_number(entry)) {
      size_t n = std::strtoul(entry.c_str(), nullptr, 10);
      if (n < nvml.cards.size()) {
        card = nvml.cards[n];
        // The copy brought the NVML index as its token; the user's own entry is put back so the
        // export repeats it unchanged.
        card.token = entry;
      } else {
        card.smi = static_cast<int32_t>(n);
      }
    } else {
      for (size_t i = 0; i < nvml.cards.size(); ++i) {
        const std::string& uuid = nvml.uuids[i];
        // CUDA accepts a shortened UUID, so a leading part is enough, and the first card that
        // matches is taken.
        if (!uuid.empty() && uuid.rfind(entry, 0) == 0) {
          card = nvml.cards[i];
          card.token = entry;
          break;
        }
      }
    }
    // An entry that matched no card is still added, with little more than its token, so the
    // numbers of later entries do not shift.
    list.push_back(card);
  }
  return list;
}

std::string visible_devices_text(const std::vector<GpuCard>& list, const std::vector<int32_t>& chosen) {
  std::string text;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i) text += ",";
    int32_t n = chosen[i];
    // Choices are positions in the list, not CUDA numbers: with "3,5" visible, choosing 1 then 0
    // gives "5,3". A number outside the list is written as it is.
    text += n >= 0 && static_cast<size_t>(n) < list.size() ? list[static_cast<size_t>(n)].token
                                                           : std::to_string(n);
  }
  return text;
}

void export_visible_devices(const std::vector<GpuCard>& list, const std::vector<int32_t>& chosen) {
  std::string text = visible_devices_text(list, chosen);
  // Makes CUDA number cards by PCI bus, the order NVML's indexes follow, instead of its default of
  // fastest first.
  platform::set_env("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
  platform::set_env("CUDA_VISIBLE_DEVICES", text);
}

GpuCard unknown_card(int32_t number) {
  GpuCard card;
  card.token = std::to_string(number);
  return card;
}

std::string list_card_label(const std::vector<GpuCard>& list, int32_t number) {
  std::string label = "GPU " + std::to_string(number);
  if (number >= 0 && static_cast<size_t>(number) < list.size() &&
      !list[static_cast<size_t>(number)].name.empty())
    label += " (" + list[static_cast<size_t>(number)].name + ")";
  return label;
}

std::string sm_name(const GpuCard& card) {
  // The two parts are joined without a separator: 8 and 9 give "sm_89", and a card whose
  // capability NVML did not give yields "sm_00".
  return "sm_" + std::to_string(card.cc_major) + std::to_string(card.cc_minor);
}

std::string build_sm_name() {
  return "sm_120";
}

bool is_sm120(int major, int minor) {
  return major == 12 && minor == 0;
}

}  // namespace trevik::core
