// A second card's share of a prompt chunk's routed expert rows (the peer share). This holds the
// share's configuration: `create` checks it and keeps it together with the two cards; the
// prompt path's queued work on the peer card builds on that state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace trevik::prefill {

class PeerShare {
 public:
  // Fields in the order callers fill them.
  struct Config {
    uint64_t width = 0;             // D, the hidden width of an activation row
    uint64_t expert_width = 0;      // F, the intermediate width of an expert
    uint64_t staging_bytes = 0;     // bytes of one staging buffer (one launch group's weights)
    uint64_t activation_bytes = 0;  // bytes of the host q8_1 activation buffer
    uint64_t tokens = 0;            // most token rows per run
    uint64_t rows = 0;              // most routed rows per run
    int32_t experts = 0;            // most experts per layer
    int32_t experts_per_group = 6;  // most experts in one launch group
    uint64_t launch_rows = 1024;    // most rows in one launch
    int32_t staging_buffers = 3;    // 1 to 3
    int32_t launch_buffers = 3;     // 2 or 3
  };

  // Replaces the share's state with a new one for these cards and this configuration; on
  // failure the share keeps its previous state.
  static bool create(PeerShare& share, int32_t main_device, int32_t peer_device, const Config& config,
                     std::string& error) {
    if (config.launch_buffers < 2 || config.launch_buffers > 3 || config.staging_buffers < 1 ||
        config.staging_buffers > 3) {
      error = "peer share: 2 or 3 launch buffers, 1 to 3 staging buffers";
      return false;
    }
    auto state = std::make_unique<State>();
    state->main_device = main_device;
    state->peer_device = peer_device;
    state->config = config;
    share.state_ = std::move(state);
    return true;
  }

  bool empty() const { return state_ == nullptr; }
  // Null for an empty share.
  const Config* config() const { return state_ ? &state_->config : nullptr; }
  int32_t main_device() const { return state_ ? state_->main_device : -1; }
  int32_t peer_device() const { return state_ ? state_->peer_device : -1; }

 private:
  struct State {
    int32_t main_device = -1;
    int32_t peer_device = -1;
    Config config;
  };
  std::unique_ptr<State> state_;
};

}  // namespace trevik::prefill
