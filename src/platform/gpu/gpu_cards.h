// The machine's NVIDIA cards as the user numbers them, the chosen cards a model runs on, and
// the export of the choice to CUDA's environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::core {

// One card of the GPU list.
struct GpuCard {
  std::string token;     // what CUDA_VISIBLE_DEVICES takes for this card
  int32_t smi = -1;      // NVML index (the nvidia-smi number); -1 when none
  std::string name;      // NVML name without "NVIDIA " and "GeForce "
  int32_t cc_major = 0;  // 0 when NVML gave none
  int32_t cc_minor = 0;
  double bandwidth_gbs = 0;   // max memory clock (MHz) x bus width (bits) / 4000
  uint64_t memory_bytes = 0;  // NVML total memory
};

// One chosen card.
struct GpuCardEntry {
  int32_t cuda = 0;        // CUDA device index after the export (0 = main card)
  GpuCard card;            // copy of the list's card
  int32_t number = 0;      // the card's number in the GPU list
  std::string label;       // list_card_label of the number
  uint64_t free_vram = 0;  // free bytes measured at the choice with two or more cards
};

// Mode numbers of several cards.
inline constexpr int32_t kGpuModeNone = 0;
inline constexpr int32_t kGpuModePeer = 1;
inline constexpr int32_t kGpuModeSplit = 2;
inline constexpr int32_t kGpuModeTensor = 3;

// The cards a model runs on.
struct GpuCards {
  int32_t mode = kGpuModeNone;
  std::vector<GpuCardEntry> cards;  // main card first; entry i has cuda i
  std::vector<double> shares;       // explicit shares normalised to sum 1, or empty
  int32_t diag_cut = 0;
  bool diag_same = false;

  bool splits_layers() const { return mode == kGpuModeSplit || mode == kGpuModeTensor; }
  // The CUDA device of every card after the first.
  std::vector<int32_t> peer_devices() const;
};

// What the NVML enumeration found.
struct NvmlCards {
  std::vector<GpuCard> cards;      // NVML index order
  std::vector<std::string> uuids;  // same positions; empty when NVML gave none
  bool ok = false;                 // NVML initialised and reported a count
};

// "peer", "split", "tensor", else "".
const char* gpu_mode_name(int32_t mode);

NvmlCards nvml_cards();
// The list `--gpu` numbers refer to; `visible_known` tells whether it can be trusted.
std::vector<GpuCard> gpu_list(bool& visible_known);
// Sets CUDA_DEVICE_ORDER and CUDA_VISIBLE_DEVICES for the chosen numbers (main card first).
void export_visible_devices(const std::vector<GpuCard>& list, const std::vector<int32_t>& chosen);
// The text export_visible_devices gives CUDA_VISIBLE_DEVICES.
std::string visible_devices_text(const std::vector<GpuCard>& list, const std::vector<int32_t>& chosen);

GpuCard unknown_card(int32_t number);
std::string list_card_label(const std::vector<GpuCard>& list, int32_t number);
std::string sm_name(const GpuCard& card);
std::string build_sm_name();
bool is_sm120(int major, int minor);

// The NVML name with a leading "NVIDIA " and then a leading "GeForce " removed.
std::string short_card_name(const std::string& nvml_name);

std::vector<std::string> split_commas(const std::string& text);
std::string trim_blanks(const std::string& text);

}  // namespace trevik::core

// The names the program and model layers use for these records.
namespace trevik::program {
using GpuCard = core::GpuCard;
}
namespace trevik::model {
using GpuCards = core::GpuCards;
using GpuCardEntry = core::GpuCardEntry;
}  // namespace trevik::model
