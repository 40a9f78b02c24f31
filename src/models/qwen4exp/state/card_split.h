// How the GDN mixers and the LM head divide over the main card and a peer card: the key heads
// the main card keeps, the rows of the head each card takes, and the bytes either share costs.
// Only the sizes and the decisions live here; the verify engine cuts and moves the weights. Each
// rule has a pure form over the two cards' memory bandwidths (bytes a second) and a form over
// two CUDA devices that reads them.
#pragma once

#include <cstdint>

#include "models/qwen4exp/geometry.h"
#include "pack/dense_index.h"

namespace trevik::models::qwen4exp {

// Peak memory bandwidth of a card in bytes a second: memory clock (kHz) x 2 x 1000 x bus width
// (bits) / 8; 0 when either attribute cannot be read.
double device_memory_bandwidth(int device);

// True for the layers that hold a GDN mixer: every layer but the last of each attention interval.
bool is_gdn_layer(const ModelGeometry& g, int64_t layer);

// The key heads the main card keeps when the GDN mixers split by key head, 0 for no split: the
// peer takes a share by bandwidth in units of heads whose width is a multiple of 256 values, and
// never less than a quarter of them.
int32_t kept_key_heads_for(const ModelGeometry& g, double card_bandwidth, double peer_bandwidth);
int32_t kept_key_heads(const ModelGeometry& g, int card, int peer);

// The main card's bytes of its kept projection slices over the model's GDN layers, and the
// peer's bytes (its slices, its state slice, its small tensors and 2 MiB of window rows a
// layer); 0 without a split (kept 0 or a, a missing or non-native projection).
int64_t gdn_kept_bytes_for(const pack::DenseTensors& dense, const ModelGeometry& g, int32_t kept);
int64_t gdn_split_bytes_for(const pack::DenseTensors& dense, const ModelGeometry& g, int32_t kept);
// The device forms: also 0 when the peer is -1 or the card itself, and once the planner has
// decided not to split.
int64_t gdn_kept_bytes(const pack::DenseTensors& dense, const ModelGeometry& g, int card, int peer);
int64_t gdn_split_bytes(const pack::DenseTensors& dense, const ModelGeometry& g, int card, int peer);

// What a split saves per window of `window` tokens against what the experts it moves off the
// peer cost (milliseconds each); `valid` false when there is no split to weigh.
struct GdnSplitGain {
  bool valid = false;
  double saved_ms = 0;
  double cost_ms = 0;
  double tokens = 0;  // the window's draft tokens the saving is counted for
};
GdnSplitGain gdn_split_gain(const pack::DenseTensors& dense, const ModelGeometry& g, int32_t kept,
                            double card_bandwidth, double peer_bandwidth, double window, int64_t expert_bytes);
// Weighs the split for the cache-size planner and remembers a refusal for the process: every
// later question of the split then answers 0. Logs the weighing when there is one to make.
// `expert_bytes`: the experts the split's room takes off the peer.
bool gdn_split_worth(const pack::DenseTensors& dense, const ModelGeometry& g, int card, int peer, double window,
                     int64_t expert_bytes);
// The process-wide decision not to split (set by gdn_split_worth, cleared when it runs again).
bool gdn_split_declined();
void set_gdn_split_declined(bool declined);

// The main card's rows of a screened Q8_0 head split by vocabulary (whole 256-row units, the
// peer at least 4096 rows), 0 for no split; the main card must be the faster one.
int32_t screened_split_rows_for(int64_t rows, double card_bandwidth, double peer_bandwidth);
int32_t screened_split_rows(int64_t rows, int card, int peer);
bool screened_split_ok_for(int32_t type, int64_t rows, int32_t n_embd, int32_t columns, double card_bandwidth,
                           double peer_bandwidth);
bool screened_split_ok(int32_t type, int64_t rows, int32_t n_embd, int32_t columns, int card, int peer);
// The main card's rows of a plain split (any head the peer computes row by row), 0 for no split:
// a Q6_K head never splits, a Q5_K head only where its kernel takes the width and columns, and the
// main card keeps at most 75 %.
int32_t plain_split_rows_for(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns,
                             double card_bandwidth, double peer_bandwidth);
int32_t plain_split_rows(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns, int card,
                         int peer);
// The peer's bytes of a head split (the screened form when it is allowed, else the plain one);
// 0 without a split.
int64_t head_split_bytes_for(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns,
                             double card_bandwidth, double peer_bandwidth);
int64_t head_split_bytes(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns, int card,
                         int peer);

}  // namespace trevik::models::qwen4exp
