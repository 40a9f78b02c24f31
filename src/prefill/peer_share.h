// A second card's share of a prompt MoE layer's routed expert rows (the peer share). The caller
// hands over the layer's f32 activation rows on the main card, a list of experts with the token
// rows routed to each, and an output area on the main card. The share quantizes the activations
// to q8_1 on the main card and places them in host-mapped memory; the peer card gathers each
// launch's rows from there, multiplies them with the experts' weights laid out in its staging
// buffers, and the f32 results come back through host-mapped buffers into the output area. One
// job thread queues all peer work; the caller's thread only queues (`prepare`, `run`) and later
// makes its stream wait for the share (`finish`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

    // The peer-card bytes a share with this configuration allocates (the main card's q8_1
    // buffer and the host buffers not counted).
    uint64_t bytes() const;
  };

  // What the SwiGLU function receives for one launch.
  struct Launch {
    const uint8_t* weights = nullptr;      // the staging buffer of the launch's group
    int32_t first = 0;                     // the launch's first expert within its group
    int32_t experts = 0;                   // experts in the launch
    const int32_t* rows = nullptr;         // device list of the launch's token rows
    const int32_t* offsets = nullptr;      // device list of experts + 1 row offsets
    int64_t row_count = 0;                 // rows in the launch
    int64_t most_rows = 0;                 // the most rows of one expert in the launch
    const void* activations = nullptr;     // the host-mapped q8_1 activation buffer
    int32_t tokens = 0;                    // the run's token rows
  };

  using Blobs = std::vector<std::pair<const uint8_t*, bool>>;

  // One MoE layer: weight types and the layout of its experts in a staging buffer.
  struct Layer {
    int32_t gate_type = 0;
    int32_t down_type = 0;
    int32_t up_type = -1;        // negative or equal to gate_type: gate and up are one 2F product
    uint64_t gate_bytes = 0;     // one expert's gate part (the up part follows it)
    uint64_t copy_bytes = 0;     // bytes copied per expert without a gather function
    uint64_t blob_stride = 0;    // stride of copied experts in a staging buffer
    uint64_t pair_bytes = 0;     // per-expert stride of the gate/up areas
    uint64_t down_offset = 0;    // the first expert's down area in a staging buffer
    uint64_t down_bytes = 0;     // per-expert stride of the down areas
    // Optional: lays the listed experts (blob, in device memory) out in the given staging
    // buffer on the given peer stream.
    std::function<void(const Blobs&, uint8_t*, void*)> gather;
    // Required: a launch's gate/up rows (2F f32 each) to F-wide rows, on the given peer stream.
    std::function<void(const float*, float*, const Launch&, void*)> swiglu;
  };

  // One routed expert of a run, in the order of the caller's output positions.
  struct Expert {
    const uint8_t* blob = nullptr;  // device memory of the peer card, or host memory
    bool on_device = false;
    const int32_t* rows = nullptr;  // the token row of each routed row, in output order
    int32_t count = 0;
    bool new_group = false;         // a launch group starts here
  };

  PeerShare();
  ~PeerShare();
  PeerShare(PeerShare&&) noexcept;
  PeerShare& operator=(PeerShare&&) noexcept;
  PeerShare(const PeerShare&) = delete;
  PeerShare& operator=(const PeerShare&) = delete;

  // Replaces the share's state with a new one for these cards and this configuration; on
  // failure the share keeps its previous state.
  static bool create(PeerShare& share, int32_t main_device, int32_t peer_device, const Config& config,
                     std::string& error);

  // Queues the weight layout of the first launch groups (up to the staging buffers) of the
  // coming run, which must name the same layer and the same leading experts.
  void prepare(const Layer& layer, const std::vector<Expert>& experts);
  // Queues the layer's peer work; expert rows land at out + position x D in list order. A
  // refused run queues nothing.
  bool run(const Layer& layer, const float* activations, int32_t tokens, const std::vector<Expert>& experts,
           float* out, void* stream, std::string& error);
  // Waits for the queued jobs, reports their first CUDA error, and makes the stream wait for the
  // share's last run.
  bool finish(void* stream, std::string& error);

  bool empty() const { return state_ == nullptr; }
  // Null for an empty share.
  const Config* config() const;
  int32_t main_device() const;
  int32_t peer_device() const;
  // Runs queued since the share was created (0 for an empty share).
  int64_t runs() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trevik::prefill
