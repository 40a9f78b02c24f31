// The second card's share of a prompt MoE layer: the two split-prompt shares of a session that
// spans two cards (one per direction, each with the rates its cost model reads), the description
// of a layer that a share computes, and the choice of how many of a layer's experts go over.
#include <algorithm>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "models/ernie55/session_impl.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "prefill/peer_split.h"

namespace trevik::models::ernie55 {

// Gives one rate set per direction, indexed by the home card: entry 0 has card 0 at home and card
// 1 as peer, entry 1 is the mirror. peer_split_count picks the entry by the live card.
std::array<SplitRates, 2> split_rates_from(double link0, double compute0, double link1, double compute1,
                                           int64_t latent, int64_t ff) {
  // Three latent by ff matrices make up an expert, so f is its weight count. A zero size returns
  // zero rates instead of dividing by zero.
  const double f = 3.0 * static_cast<double>(latent) * static_cast<double>(ff);
  std::array<SplitRates, 2> r{};
  if (f <= 0) return r;
  // The row rate falls as experts grow. With latent 1024 and ff 2048, f is 6291456, so a compute
  // figure is divided by 49152.
  r[0] = {link0, link1, compute0 * 128 / f, compute1 * 128 / f, compute0};
  r[1] = {link1, link0, compute1 * 128 / f, compute0 * 128 / f, compute1};
  return r;
}

// Sizes a share for the prompt at hand, within the prompt path's rows. With 4096 prompt rows, a
// hint of 3 gives 8, 500 gives 500 and 10000 gives 4096; without a row limit 32768 stands in.
int32_t split_share_tokens(int32_t prompt_rows, int64_t hint) {
  const int64_t R = prompt_rows > 0 ? prompt_rows : 32768;
  return static_cast<int32_t>(std::min<int64_t>(R, std::max<int64_t>(hint, 8)));
}

void ErnieSession::free_split_shares() {
  for (auto& s : split_shares_) s.reset();
}

// Builds the share whose home is the card numbered direction and whose peer is the other one. It
// returns false on failure without touching split_shares_, so open_split_shares can try again with
// smaller buffers.
bool ErnieSession::create_split_share(int direction, int32_t tokens, uint64_t rows_per_launch, int32_t buffers) {
  const uint64_t T = static_cast<uint64_t>(std::max(tokens, 1));
  prefill::PeerShare::Config c;
  c.width = static_cast<uint64_t>(cfg_.expert_latent_length);
  c.expert_width = static_cast<uint64_t>(cfg_.expert_ff_length);
  // Six slots match the six experts per group set below; change the two together.
  c.staging_bytes = 6 * static_cast<uint64_t>(slot_bytes_);
  c.activation_bytes = prefill::mmq::q8_1_bytes(T, cfg_.expert_latent_length);
  c.tokens = T;
  // Each token is routed to n_expert_used experts, so 512 tokens with 8 experts each make 4096
  // rows.
  c.rows = static_cast<uint64_t>(cfg_.n_expert_used) * T;
  c.experts = cfg_.n_expert;
  c.experts_per_group = 6;
  c.launch_rows = rows_per_launch;
  c.staging_buffers = buffers;
  c.launch_buffers = buffers;
  const int home = card_device(direction), peer = card_device(1 - direction);
  auto share = std::make_unique<prefill::PeerShare>();
  std::string dropped;
  if (!prefill::PeerShare::create(*share, home, peer, c, dropped)) {
    // Clears the pending CUDA error, which a later, unrelated check would otherwise pick up.
    cudaGetLastError();
    return false;
  }
  split_shares_[direction] = std::move(share);
  return true;
}

// Needs two distinct cards and at least 128 prompt tokens. The rates are filled in before the
// shares exist, because peer_split_count reads them as soon as it finds a share.
void ErnieSession::open_split_shares(int64_t hint) {
  if (!two_cards_ || same_device_ || hint < 128) return;
  if (rates_override_) {
    split_rates_ = *rates_override_;
  } else {
    const auto [link0, compute0] = core::nvml_link_info(card_device(0));
    const auto [link1, compute1] = core::nvml_link_info(card_device(1));
    split_rates_ = split_rates_from(link0, compute0, link1, compute1, cfg_.expert_latent_length, cfg_.expert_ff_length);
  }
  const int32_t T = split_share_tokens(prompt_rows_, hint);
  // Each direction is tried with 2048 launch rows and three buffers, then with 1024 and two. If
  // both fail, that direction stays off while the other can still work.
  for (int i = 0; i < 2; ++i)
    if (!create_split_share(i, T, 2048, 3)) create_split_share(i, T, 1024, 2);
  if (split_shares_[0] || split_shares_[1])
    platform::log_info("trevik ernie55", "split prompt PeerShare: card 0->1 %s, card 1->0 %s (up to %d tokens)",
                       split_shares_[0] ? "active" : "off", split_shares_[1] ? "active" : "off", T);
}

// Describes one expert layer to a share. t counts from the live card's first MoE layer, so with
// first_moe_layer() at 3, t = 2 is model layer 5.
prefill::PeerShare::Layer ErnieSession::make_share_layer(int t) const {
  const ErnieExpertLayer& e = cfg_.expert_layout[static_cast<size_t>(first_moe_layer() + t)];
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, e.gate_up_type, e.down_type, cfg_.expert_latent_length,
                                cfg_.expert_ff_length, 0.0f, -1);
  const uint64_t slot = static_cast<uint64_t>(slot_bytes_);
  prefill::PeerShare::Layer l;
  l.gate_type = e.gate_up_type;
  l.down_type = e.down_type;
  // gate_up_type covers gate and up together, so no separate up type or gate length is given.
  l.up_type = -1;
  l.gate_bytes = 0;
  // Blobs lie a slot apart but only the stride is copied, so the rest of a slot does not cross the
  // link.
  l.copy_bytes = e.stride;
  l.blob_stride = slot;
  l.pair_bytes = slot;
  l.down_offset = static_cast<uint64_t>(layout.down_offset);
  l.down_bytes = slot;
  // Taken into locals so the activation below captures plain values and does not hold on to the
  // session.
  const int64_t F = cfg_.expert_ff_length;
  const float gate_cap = cfg_.expert_gate_softcap, up_cap = cfg_.expert_up_softcap;
  // The same activation as the card's own launches.
  l.swiglu = [F, gate_cap, up_cap](const float* in, float* out, const prefill::PeerShare::Launch& launch,
                                   void* stream) {
    prefill::mmq::SwigluOptions caps;
    // The soft caps have to match the home card's, or a row's result would depend on which card
    // computed it.
    caps.gate_cap = gate_cap;
    caps.up_cap = up_cap;
    prefill::mmq::swiglu(in, out, launch.row_count, F, false, static_cast<cudaStream_t>(stream), nullptr, nullptr,
                         0, caps);
  };
  return l;
}

// A tier's own share wins over the session's split share. Null means the live card computes the
// layer alone.
prefill::PeerShare* ErnieSession::layer_peer_share(int t, core::ExpertTier* tier) {
  // The tier hands out its per-layer share for its user to run.
  if (tier != nullptr && tier->layer_peer_share(t) != nullptr)
    return const_cast<prefill::PeerShare*>(tier->layer_peer_share(t));
  if (two_cards_) return split_shares_[live_card_].get();
  return nullptr;
}

// Returns how many experts go to the peer, with 0 keeping the layer on the live card. A tier with
// its own share decides for itself; otherwise the cost model weighs the link and row rates of the
// live card's direction.
int ErnieSession::peer_split_count(int t, core::ExpertTier* tier, const std::vector<int64_t>& counts,
                                   int64_t local_rows, double local_bytes, int64_t peer_rows) {
  if (tier != nullptr && tier->layer_peer_share(t) != nullptr)
    return tier->split_layer(t, counts, local_rows, local_bytes, peer_rows, 0, 0);
  if (!two_cards_ || !split_shares_[live_card_]) return 0;
  const SplitRates& r = split_rates_[static_cast<size_t>(live_card_)];
  const ErnieExpertLayer& e = cfg_.expert_layout[static_cast<size_t>(first_moe_layer() + t)];
  // The difference between two rows and one gives the bytes each further row adds, without any
  // fixed part of the format.
  const double row_in = static_cast<double>(prefill::mmq::q8_1_bytes(2, cfg_.expert_latent_length) -
                                            prefill::mmq::q8_1_bytes(1, cfg_.expert_latent_length));
  // A returned row is latent floats of 4 bytes, so a latent width of 1024 sends 4096 bytes back
  // per row.
  const prefill::PeerSplit s = prefill::choose_peer_split(
      {r.home_link, r.peer_link, r.home_rows, r.peer_rows}, counts, local_rows, local_bytes, peer_rows,
      static_cast<double>(e.stride), row_in, static_cast<double>(cfg_.expert_latent_length) * 4.0, 0.0, -1.0);
  return s.split;
}

// Lists the experts the tier keeps on the peer card and readies the tier's share with them.
// peer_layer is cleared first and set last, so each early return leaves it at -1.
void ErnieSession::prepare_peer_share(int i, core::ExpertTier* tier) {
  live_.peer_layer = -1;
  if (tier == nullptr || i < 0 || i >= card_moe_layers() || tier->layer_peer_share(i) == nullptr) return;
  std::vector<prefill::PeerShare::Expert> list;
  for (int e = 0; e < cfg_.n_expert; ++e) {
    const core::ExpertPlaces at = tier->locate(i, e);
    if (at.peer == nullptr) continue;
    prefill::PeerShare::Expert x;
    x.blob = static_cast<const uint8_t*>(at.peer);
    x.on_device = true;
    list.push_back(x);
  }
  if (list.empty()) return;
  // This resolves to the tier's own share, which the check at the top found to be non-null.
  layer_peer_share(i, tier)->prepare(make_share_layer(i), list);
  live_.peer_layer = i;
}

}  // namespace trevik::models::ernie55
