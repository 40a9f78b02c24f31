// The window timing collectors: the fold of a window's GPU stamps into the engine's phase sums,
// the report line, the process-wide timing record and the window event timeline.
#include "models/qwen4exp/verify/window_timing.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "models/qwen4exp/verify/verify_engine.h"

namespace trevik::models::qwen4exp {

namespace {

// Indexed by stamp number. timing_report leaves out the phases with an empty name, though their
// sums still enter its total. Entries 27 to 29, indented, are the parts of phase 1 that
// collect_stamps splits off.
constexpr const char* kStampNames[kStampPhases] = {
    "-",           "hc-read0",     "q8+qkv/q-idx gemv", "conv",           "ab",        "z",
    "rec",         "q8+kv-idx",    "k/v+norm-rope",     "kv+idx append",  "q+q-idx",   "scores+topk",
    "kv-resolve",  "attention",    "gate",              "",               "out-proj",  "hc-read1+router",
    "shared+quant", "waitA",       "VRAM hits",         "waitB",          "PCIe grp",  "waitCPU",
    "copy+combine", "(gap)",       "head",              "  hc0 norm",     "  hc0 down", "  hc0 up",
    "",            "",             ""};

// Indexed by host phase. Entries 28 to 30 are filled by collect_stamps from GPU stamps, so they
// are spans on the device's clock and not intervals of window_timing_phase.
constexpr const char* kHostNames[kHostPhases] = {
    "peer/copy sync", "profile read", "host sample",  "run tail",      "commit",       "emit",
    "draft stage",    "draft launch", "draft wait",   "draft sync",    "draft prof read", "run entry",
    "stage+ple",      "dm_sync",      "peer launch",  "graph launch",  "adapt join",   "observe",
    "apply_pending",  "window/penalty", "adapt thread", "",            "",             "",
    "",               "",             "",             "",              "commit GPU",   "commit>draft",
    "verify>commit"};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// b - a when both stamps are set and in order, else 0.
uint64_t span(uint64_t a, uint64_t b) { return a != 0 && b != 0 && b >= a ? b - a : 0; }

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 239 characters: vsnprintf cuts longer text to the buffer and still ends it
// with a zero. Split a longer piece over several calls.
void append(std::string& out, const char* format, ...) {
  char buffer[240];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out += buffer;
}

}  // namespace

const char* stamp_phase_name(int phase) { return phase >= 0 && phase < kStampPhases ? kStampNames[phase] : ""; }
const char* host_phase_name(int phase) { return phase >= 0 && phase < kHostPhases ? kHostNames[phase] : ""; }

WindowTiming& window_timing() {
  static WindowTiming record;
  return record;
}

// The phase passed in names the interval that just ended, not the one about to start. The first
// call only sets the stamp. With marks at 1,000,000 and 3,500,000 ns, the second adds 2.5 ms to
// its phase. An out-of-range phase returns before the stamp moves, so that time falls to the next
// valid mark.
void window_timing_phase(int phase) {
  WindowTiming& r = window_timing();
  if (r.host_on == 0 || phase < 0 || phase >= kHostPhases) return;
  const int64_t now = steady_ns();
  if (r.last_host_ns != 0) r.host_ms[static_cast<size_t>(phase)] += static_cast<double>(now - r.last_host_ns) / 1e6;
  r.last_host_ns = now;
}

// Folds one finished window into the running sums, so it belongs after the window's GPU work and
// once per window; a second call on the same stamps would count the layers twice.
void VerifyEngine::collect_stamps() {
  if (!layer_clock || layer_stamps == nullptr || layer_stamps_host.empty()) return;
  cudaMemcpy(layer_stamps_host.data(), layer_stamps, layer_stamps_host.size() * 8, cudaMemcpyDeviceToHost);
  const int64_t layers = geometry.layers;
  // The host copy holds kStampPhases words per layer, followed by eight words for the window as a
  // whole, which w points at below.
  if (static_cast<int64_t>(layer_stamps_host.size()) < layers * kStampPhases + 8) return;
  const uint64_t* all = layer_stamps_host.data();
  const uint64_t* w = all + layers * kStampPhases;
  const uint64_t graph_start = w[2];
  // A layer's stamps count when its first one was written in this window (not before the
  // graph's start, when that is stamped).
  auto live = [&](int64_t layer) {
    // A layer that did not run in this window still has its older stamps in the buffer. With a
    // graph start of 500, a first stamp of 420 is left over and the layer is skipped.
    const uint64_t s0 = all[layer * kStampPhases];
    return s0 != 0 && (graph_start == 0 || s0 >= graph_start);
  };
  for (int64_t layer = 0; layer < layers; ++layer) {
    if (!live(layer)) continue;
    const uint64_t* s = all + layer * kStampPhases;
    std::array<double, kStampPhases>& sums = geometry.attention_layer(layer) ? stamp_qsa : stamp_gdn;
    uint64_t b = s[0];
    // Each phase runs from the last accepted stamp to its own. A stamp that is unset or out of
    // order is passed over, and its time goes to the next accepted phase: stamps 100, 130, 0, 170
    // give phase 1 30 ns and phase 3 40 ns.
    for (int j = 1; j <= 24; ++j) {
      if (s[j] != 0 && s[j] >= b) {
        sums[static_cast<size_t>(j)] += static_cast<double>(s[j] - b);
        b = s[j];
      }
    }
    // The gap reaches from this layer's stamp 24 to stamp 0 of the next layer, which lies
    // kStampPhases words further on. It is charged to the earlier layer's kind.
    if (layer + 1 < layers && live(layer + 1)) sums[25] += static_cast<double>(span(s[24], s[kStampPhases]));
    // Stamps 27 and 28 lie between stamps 0 and 1, outside the chain above. Only when the three
    // parts are non-zero does their time move out of phase 1, so the total counts it once: 100,
    // 110, 130, 160 turn 60 ns of phase 1 into 10, 20 and 30.
    const uint64_t norm = span(s[0], s[27]), down = span(s[27], s[28]), up = span(s[28], s[1]);
    if (norm > 0 && down > 0 && up > 0) {
      sums[27] += static_cast<double>(norm);
      sums[28] += static_cast<double>(down);
      sums[29] += static_cast<double>(up);
      sums[1] -= static_cast<double>(span(s[0], s[1]));
    }
  }
  // The head belongs to no layer; its time is kept in the GDN sums and so is printed under that
  // heading.
  stamp_gdn[26] += static_cast<double>(span(w[0], w[1]));
  const int64_t first = first_layer >= 0 && first_layer < layers ? first_layer : 0;
  // Zero when the first layer has no stamp from this window, which makes the spans and the idle
  // test below count nothing.
  const uint64_t layer0 = live(first) ? all[first * kStampPhases] : 0;
  stamp_start_to_layer0 += static_cast<double>(span(graph_start, layer0));
  WindowTiming& r = window_timing();
  if (r.draft_end != 0 && layer0 != 0 && r.draft_end < layer0) {
    r.idle_count += 1;
    r.idle_draft_verify += static_cast<double>(layer0 - r.draft_end);
  }
  r.host_ms[28] += static_cast<double>(span(w[3], w[4])) / 1e6;
  // The spans here read draft_end and previous_end of the preceding work, so they must come before
  // the assignments below that replace or clear them.
  r.host_ms[29] += static_cast<double>(span(r.draft_end, w[4])) / 1e6;
  r.host_ms[30] += static_cast<double>(span(r.previous_end, w[3])) / 1e6;
  r.last_end = w[1];
  r.previous_end = w[1];
  // Cleared so that a window without a new drafter run does not count the same drafter end again.
  r.draft_end = 0;
  stamp_windows += 1;
}

// Reports averages since the last report and then starts over: a second call with no window folded
// in between returns an empty string. Sums are in ns, so 12,000,000 ns over 4 windows prints as
// 3.00 ms.
std::string VerifyEngine::timing_report(const std::string& text) {
  if (!layer_clock || stamp_windows < 1) return std::string();
  const double n = static_cast<double>(stamp_windows);
  std::string out = text;
  double total = 0.0;
  for (int kind = 0; kind < 2; ++kind) {
    const std::array<double, kStampPhases>& sums = kind == 0 ? stamp_gdn : stamp_qsa;
    out += kind == 0 ? " GDN layers:" : " | QSA layers:";
    for (int j = 0; j < kStampPhases; ++j) {
      total += sums[static_cast<size_t>(j)];
      if (sums[static_cast<size_t>(j)] > 0 && kStampNames[j][0] != '\0')
        append(out, " %s %.2f", kStampNames[j], sums[static_cast<size_t>(j)] / 1e6 / n);
    }
  }
  append(out, " | total %.2f ms/window over %lld windows", total / 1e6 / n, static_cast<long long>(stamp_windows));
  append(out, " | graph launch %.3f ms/window", launch_ms / n);
  launch_ms = 0.0;
  WindowTiming& r = window_timing();
  // These sums are divided by their own counts, not by the number of windows, since a window need
  // not have a drafter run before it.
  if (r.draft_count > 0 && r.idle_count > 0)
    append(out, " | GPU idle verify->draft %.3f, draft GPU %.3f, idle draft->verify %.3f ms",
           r.idle_verify_draft / 1e6 / static_cast<double>(r.draft_count),
           r.draft_gpu / 1e6 / static_cast<double>(r.draft_count),
           r.idle_draft_verify / 1e6 / static_cast<double>(r.idle_count));
  if (r.host_on != 0) {
    out += " | host ms/window:";
    for (int j = 0; j < kHostPhases; ++j) {
      if (kHostNames[j][0] == '\0') continue;
      append(out, " %s %.3f", kHostNames[j], r.host_ms[static_cast<size_t>(j)] / n);
      r.host_ms[static_cast<size_t>(j)] = 0.0;
    }
    append(out, " | graph start->layer0 %.3f ms", stamp_start_to_layer0 / 1e6 / n);
    stamp_start_to_layer0 = 0.0;
  }
  r.idle_verify_draft = r.idle_draft_verify = r.draft_gpu = 0.0;
  r.draft_count = r.idle_count = 0;
  stamp_gdn.fill(0.0);
  stamp_qsa.fill(0.0);
  stamp_windows = 0;
  return out;
}

WindowTimeline& window_timeline() {
  static WindowTimeline timeline;
  return timeline;
}

WindowTimeline::~WindowTimeline() {
  // The process's exit may come after the runtime's own teardown: events are left to it.
  events.clear();
}

// Only the first call with a positive count has an effect; a later call cannot enlarge the
// timeline.
void window_timeline_init(int64_t windows) {
  WindowTimeline& t = window_timeline();
  if (t.on || windows < 1) return;
  t.slots = windows;
  // Seven marks per window, plus room for two more windows so that marks made ahead near the end
  // still have a slot.
  t.events.assign(static_cast<size_t>(windows * 7 + 14), nullptr);
  t.recorded.assign(t.events.size(), 0);
  t.flags.assign(static_cast<size_t>(windows + 2), 0);
  t.records.assign(static_cast<size_t>(windows + 2), std::array<uint64_t, 10>{});
  for (cudaEvent_t& ev : t.events)
    if (cudaEventCreate(&ev) != cudaSuccess) {
      cudaGetLastError();
      ev = nullptr;
    }
  // Switched on before the calibration: if that fails, marks are still recorded and base_host_ms
  // keeps its huge start value.
  t.on = true;
  if (cudaEventCreate(&t.base) != cudaSuccess) {
    cudaGetLastError();
    t.base = nullptr;
    return;
  }
  cudaEventRecord(t.base, nullptr);
  cudaEventSynchronize(t.base);
  cudaEvent_t probe = nullptr;
  if (cudaEventCreate(&probe) != cudaSuccess) {
    cudaGetLastError();
    return;
  }
  // The host clock is read after the probe has completed, so host time less elapsed time can only
  // come out late. The smallest of up to 200 results is the closest: 1002.3 - 2.0 and 1002.1 - 2.0
  // give 1000.3 and 1000.1, and 1000.1 is kept.
  for (int i = 0; i < 200; ++i) {
    if (cudaEventRecord(probe, nullptr) != cudaSuccess) break;
    while (cudaEventQuery(probe) == cudaErrorNotReady) {
    }
    const double host_ms = static_cast<double>(steady_ns()) / 1e6;
    float event_ms = 0.0f;
    if (cudaEventElapsedTime(&event_ms, t.base, probe) != cudaSuccess) {
      cudaGetLastError();
      continue;
    }
    if (host_ms - event_ms < t.base_host_ms) t.base_host_ms = host_ms - event_ms;
  }
  cudaEventDestroy(probe);
}

void window_timeline_mark(int kind, cudaStream_t stream, int64_t ahead) {
  WindowTimeline& t = window_timeline();
  if (!t.on) return;
  // Window 5 with ahead 1 and kind 3 gives slot 45. The kind must be 0 to 6, or the mark lands in
  // a neighbouring window's slots. Marks beyond the vector are dropped.
  const int64_t slot = (ahead + static_cast<int64_t>(t.windows)) * 7 + kind;
  if (slot < 0 || slot >= static_cast<int64_t>(t.events.size()) || t.events[static_cast<size_t>(slot)] == nullptr)
    return;
  if (cudaEventRecord(t.events[static_cast<size_t>(slot)], stream) == cudaSuccess)
    t.recorded[static_cast<size_t>(slot)] = 1;
  else
    cudaGetLastError();
}

void window_timeline_flag(uint32_t bits) {
  WindowTimeline& t = window_timeline();
  if (!t.on || t.windows >= t.flags.size()) return;
  t.flags[static_cast<size_t>(t.windows)] |= bits;
}

void window_timeline_launch() {
  WindowTimeline& t = window_timeline();
  if (!t.on || t.windows >= t.records.size()) return;
  // Whole milliseconds of the same steady clock that base_host_ms is measured on, so the two can
  // be compared.
  t.records[static_cast<size_t>(t.windows)][5] = static_cast<uint64_t>(steady_ns() / 1000000);
}

}  // namespace trevik::models::qwen4exp
