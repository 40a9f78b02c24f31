// The ernie55 session: one conversation's caches and per-card state on one or two cards, its
// elastic KV positions against the expert tiers, its cells and checkpoint regions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model_session.h"
#include "models/ernie55/config.h"

namespace trevik::models::ernie55 {

class ErnieModel;

// A new session on the model, initialised; null with the reason in `error`.
std::unique_ptr<model::ModelSession> make_session(ErnieModel& model, std::string& error);

// One device buffer of a card's forward state: its name (the label of its CUDA failures) and bytes.
struct ForwardBuffer {
  const char* name;
  uint64_t bytes;
};

// Bytes of the quantized activations: the widest of the 128-row MMQ form and the 8-column q8_1
// form over every width quantized into it.
uint64_t forward_xq_bytes(const ErnieConfig& cfg);
// Bytes of each of d_ff_g, d_ff_u, d_ff_h: the widest of the FFN rows, the HCA output rows of
// 128 rows and the grouped output projection of 8 rows.
uint64_t forward_ff_bytes(const ErnieConfig& cfg);
// The device buffers of one card sized for 128 rows at `positions` cache positions; the head
// card adds the logits, picks and log-probability buffers. Buffers of 0 bytes are left out.
std::vector<ForwardBuffer> forward_buffers(const ErnieConfig& cfg, int64_t positions, bool head_card);

// The device bytes a prompt workspace of `rows` rows takes, each buffer counted in whole 2 MiB
// granules (pinned host buffers count nothing).
uint64_t prompt_workspace_bytes(const ErnieConfig& cfg, int32_t rows, uint64_t slot_bytes);
// The device allocations of a prompt workspace of `rows` rows, in the order they are made: the
// wide row buffers (above 128 rows), the fp32 router (above 8 rows), the expert outputs, pair
// positions and row ids, the launch buffers, the q8_1 buffers, eight attention buffers, and
// per staging set its expert places, token rows and bounds.
std::vector<uint64_t> prompt_workspace_sizes(const ErnieConfig& cfg, int32_t rows, uint64_t slot_bytes);
// The largest MMQ row padding over the MoE layers' expert types (at least 16 bytes).
uint64_t prompt_pad_bytes(const ErnieConfig& cfg);

// Whether 8 columns of q8_1 rows of that width take 8 times one column's bytes.
bool q8_1_columns_repeat(int32_t width);

// The positions that fit: the base plus, on the tightest card, its room over its bytes per
// position, at most `cap`.
int64_t kv_fit(int64_t base, int64_t cap, int cards, const double* room, const int64_t* per_position);
// The growth target of elastic KV for `needed` positions.
int64_t grow_target(int64_t needed, int64_t max_context, int64_t floor);

}  // namespace trevik::models::ernie55
