// How work is divided between the chosen cards, and the texts that name cards in logs and
// refusals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu_cards.h"

namespace trevik::core {

// The share of every card and where the shares came from: "gpu-share", "bandwidth",
// "free VRAM" or "equal".
struct CardShares {
  std::vector<double> shares;
  std::string source;
};

// Basis 2 weighs by memory bandwidth, any other value by free VRAM.
inline constexpr int kShareByBandwidth = 2;

std::vector<double> normalise_shares(const std::vector<double>& figures);
CardShares card_shares(const GpuCards& cards, int basis);
std::vector<double> peer_card_shares(const GpuCards& cards, int basis);
// The first layer of each card when `layers` prompt layers are divided by bandwidth shares.
std::vector<int32_t> prompt_layer_starts(const GpuCards& cards, int32_t layers, int32_t first_layers);
// A card index (or -1) for every item, balancing item counts by weight within each card's room.
std::vector<int32_t> spread_by_weight(const std::vector<uint64_t>& sizes, const std::vector<uint64_t>& room,
                                      const std::vector<double>& weights);

std::string card_label(const GpuCardEntry& card);
std::string gpu_mode_line(const GpuCards& cards);
std::string gpus_line(const GpuCards& cards, const std::vector<std::string>& texts);
std::string check_peer_cards(const GpuCards& cards, size_t index, const std::string& reason);
std::string format_gib(uint64_t bytes);

}  // namespace trevik::core

namespace trevik::model {
using core::card_label;
using core::card_shares;
using core::CardShares;
using core::check_peer_cards;
using core::format_gib;
using core::gpu_mode_line;
using core::gpus_line;
using core::normalise_shares;
using core::peer_card_shares;
using core::prompt_layer_starts;
using core::spread_by_weight;
}  // namespace trevik::model
