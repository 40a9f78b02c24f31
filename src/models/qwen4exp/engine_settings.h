// Process-wide settings of the qwen4exp engine that its start writes once, before any session
// is carved, and the session state and prompt path read: the KV storage switches (all
// recomputed together from the --kv text), the resident KV cells, and the prompt path's ring
// threshold, ring cap and pinned expert fraction.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::models::qwen4exp {

void set_kv_int8(bool on);
void set_kv_4bit(bool on);
void set_kv_nvfp4(bool on);
void set_kv_k8v4(bool on);
void set_kv_k8v5(bool on);
// Negative cells are stored as 0.
void set_kv_resident(int64_t cells);
bool kv_int8();
bool kv_4bit();
bool kv_nvfp4();
bool kv_k8v4();
bool kv_k8v5();
int64_t kv_resident();
// Every KV switch from a settled --kv text ("fp16", "int8", "q4_0", "nvfp4", "k8v4", "k8v5").
void set_kv_format(const std::string& kv);

// Whether the fused hyper-connection read is on (set by the weights stage).
void set_fused_hc_read(bool on);
// True when it is on; otherwise false with "the fused hyper-connection read is off".
bool require_fused_hc_read(std::string& error);
// Cells each elastic KV step backs (0: no elastic KV); negative stored as 0. Answers the value
// stored.
int64_t set_elastic_step(int64_t cells);
int64_t elastic_step();
// Whether the KV layer set-up leaves the backing of elastic pools to a later grow.
void set_defer_backing(bool on);
bool defer_backing();
// The shared-range context of the carve in progress (null outside a carve).
struct SharedKvRange;
void set_shared_kv_range(SharedKvRange* range);
SharedKvRange* shared_kv_range();
// Page-locked bytes the KV layer set-up has taken so far.
void add_kv_pinned_bytes(uint64_t bytes);
uint64_t kv_pinned_bytes();

// Tests only: every setting above back to its start value.
void reset_native_settings_for_tests();

// Prompt chunks of more tokens than this take the prompt path's expert ring (default 2048).
void set_prompt_ring_threshold(int64_t tokens);
int64_t prompt_ring_threshold();
// The ring's slot cap, clamped to 33..384 (default 384).
void set_prompt_ring_cap(int32_t slots);
int32_t prompt_ring_cap();
// The share of the expert bytes kept pinned in RAM (default 1.0).
void set_pinned_expert_fraction(double fraction);
double pinned_expert_fraction();

}  // namespace trevik::models::qwen4exp
