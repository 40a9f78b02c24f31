/*
 * Holds engine settings in file-local atomics that are reached only through the setters and
 * getters here. Some setters bring a value into range before storing it, so readers get it already
 * corrected. Each load or store is atomic by itself, but nothing ties several settings together: a
 * reader running alongside a group of writes can see a mix of old and new values.
 */
#include "models/qwen4exp/engine_settings.h"

#include <algorithm>
#include <atomic>

namespace trevik::models::qwen4exp {

namespace {

std::atomic<bool> g_kv_int8{false}, g_kv_4bit{false}, g_kv_nvfp4{false}, g_kv_k8v4{false}, g_kv_k8v5{false};
std::atomic<int64_t> g_kv_resident{0};
std::atomic<int64_t> g_ring_threshold{2048};
std::atomic<int32_t> g_ring_cap{384};
std::atomic<double> g_pinned_fraction{1.0};
std::atomic<bool> g_fused_hc_read{false}, g_defer_backing{false};
std::atomic<int64_t> g_elastic_step{0};
std::atomic<SharedKvRange*> g_shared_kv_range{nullptr};
std::atomic<uint64_t> g_kv_pinned_bytes{0};

}  // namespace

void set_fused_hc_read(bool on) {
  g_fused_hc_read = on;
}
// Leaves the error text untouched when the read is on, so a caller may pass a string that already
// holds something.
bool require_fused_hc_read(std::string& error) {
  if (g_fused_hc_read) return true;
  error = "the fused hyper-connection read is off";
  return false;
}
int64_t set_elastic_step(int64_t cells) {
  g_elastic_step = std::max<int64_t>(cells, 0);
  return g_elastic_step;
}
int64_t elastic_step() {
  return g_elastic_step;
}
void set_defer_backing(bool on) {
  g_defer_backing = on;
}
bool defer_backing() {
  return g_defer_backing;
}
// Stores only the pointer: the context stays owned by the caller, which must keep it alive until
// another pointer or null is set.
void set_shared_kv_range(SharedKvRange* range) {
  g_shared_kv_range = range;
}
SharedKvRange* shared_kv_range() {
  return g_shared_kv_range;
}
void add_kv_pinned_bytes(uint64_t bytes) {
  // An atomic add, so amounts from concurrent callers are not lost.
  g_kv_pinned_bytes += bytes;
}
uint64_t kv_pinned_bytes() {
  return g_kv_pinned_bytes;
}

void reset_native_settings_for_tests() {
  g_kv_int8 = g_kv_4bit = g_kv_nvfp4 = g_kv_k8v4 = g_kv_k8v5 = false;
  g_kv_resident = 0;
  g_fused_hc_read = g_defer_backing = false;
  g_elastic_step = 0;
  g_shared_kv_range = nullptr;
  g_kv_pinned_bytes = 0;
}

void set_kv_int8(bool on) {
  g_kv_int8 = on;
}
void set_kv_4bit(bool on) {
  g_kv_4bit = on;
}
void set_kv_nvfp4(bool on) {
  g_kv_nvfp4 = on;
}
void set_kv_k8v4(bool on) {
  g_kv_k8v4 = on;
}
void set_kv_k8v5(bool on) {
  g_kv_k8v5 = on;
}
void set_kv_resident(int64_t cells) {
  g_kv_resident = std::max<int64_t>(cells, 0);
}
bool kv_int8() {
  return g_kv_int8;
}
bool kv_4bit() {
  return g_kv_4bit;
}
bool kv_nvfp4() {
  return g_kv_nvfp4;
}
bool kv_k8v4() {
  return g_kv_k8v4;
}
bool kv_k8v5() {
  return g_kv_k8v5;
}
int64_t kv_resident() {
  return g_kv_resident;
}

// Every switch is assigned, so none stays on from an earlier text. "nvfp4" turns on both the 4-bit
// and the nvfp4 switch, "q4_0" the 4-bit one alone; "fp16", like any text not compared here, turns
// all five off.
void set_kv_format(const std::string& kv) {
  set_kv_int8(kv == "int8");
  set_kv_4bit(kv == "q4_0" || kv == "nvfp4");
  set_kv_nvfp4(kv == "nvfp4");
  set_kv_k8v4(kv == "k8v4");
  set_kv_k8v5(kv == "k8v5");
}

void set_prompt_ring_threshold(int64_t tokens) {
  g_ring_threshold = tokens;
}
int64_t prompt_ring_threshold() {
  return g_ring_threshold;
}
void set_prompt_ring_cap(int32_t slots) {
  // A request of 10 is stored as 33 and one of 1000 as 384.
  g_ring_cap = std::clamp<int32_t>(slots, 33, 384);
}
int32_t prompt_ring_cap() {
  return g_ring_cap;
}
void set_pinned_expert_fraction(double fraction) {
  g_pinned_fraction = fraction;
}
double pinned_expert_fraction() {
  return g_pinned_fraction;
}

}  // namespace trevik::models::qwen4exp
