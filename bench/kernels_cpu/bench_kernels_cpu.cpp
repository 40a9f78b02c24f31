// Weight streaming rate of the CPU expert kernels on the engine's own route
// (native_gu_rows and native_job_rows, which pick the kernel by type, token
// count and processor level; EXL3 as the pool runs it: inputs prepared once
// per expert, rows shared, the finishing step in units), at 1 and 2 tokens and on teams of 1, 2 and all
// usable threads, as a fraction of a vector streaming read by the same number
// of threads measured in the same run (before the kernels and again after
// them; see bench/streaming.h). Each step splits the rows over the
// team as the CPU pool does and ends at a barrier; the expert blobs cycle
// through copies larger than the last-level cache, so every step reads its
// weights from memory.
//
// BM_Resident times one thread on the same route for every block type (EXL3
// as the pool runs it, one member taking every unit) over a single expert
// blob that stays in the caches, by CPU time: the rate at which one core
// works through weight bytes when memory is not the limit. At full load a
// core gets only its share of the memory bus, and the kernel keeps up with it
// only while this rate stays well above that share.
//
// BM_Kernel times, on one thread and streaming as BM_Route does, every
// kernel that gives the bits of the engine's route for a block type, gate/up
// and down rows at 1 and 2 tokens (job_kernels, gu_kernels: the route first,
// here without the CPU pool's EXL3 steps); the closing table sets the route
// beside the fastest of them, as fractions of the streaming read, and gives
// every listed kernel's rate over the route's. Alternated runs of one type
// (the benchmarks keep one type's layer at a time, and build it anew on a
// change of type):
//   --benchmark_filter='BM_StreamRead/threads:1/|BM_Kernel/iq4_xs_'
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and --cpu_level=avx2 to time the AVX2 level's routes and kernels on a
// processor with AVX-512.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/expert_layers.h"
#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/expert_job.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

// One route's operands for `tokens` activations: the layer, its row count and
// weight bytes, activations, outputs and the route's name. `down` takes the
// job (down) rows, else the gate/up rows with the gate activation.
struct RouteCase {
  const ExpertLayer* layer = nullptr;
  int rows = 0;
  std::size_t weight_bytes = 0;
  std::vector<const void*> acts;
  std::vector<std::vector<float>> out;
  std::vector<float*> outs;
  std::string route;

  // Runs rows [begin, end) of the blob.
  void run(bool down, const std::uint8_t* blob, int begin, int end) {
    const ActivationFormat& f = layer->format;
    const int tokens = static_cast<int>(acts.size());
    if (down)
      native_job_rows(f, blob, acts.data(), tokens, outs.data(), begin, end);
    else
      native_gu_rows(f, blob, acts.data(), tokens, outs.data(), begin, end);
  }
};

// False, with the reason given to the state, when the case cannot run here.
bool route_case(benchmark::State& state, ggml_type type, bool down, int tokens, RouteCase* rc) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return false;
  }
  const ExpertLayer& l = expert_layer(type);
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return false;
  }
  const ActivationFormat& f = l.format;
  rc->layer = &l;
  rc->rows = static_cast<int>(down ? f.n_in : f.n_ff);
  rc->weight_bytes = down ? static_cast<std::size_t>(f.n_in * f.down_row_bytes)
                          : static_cast<std::size_t>(f.n_ff * (f.gate_row_bytes + f.up_row_bytes));
  for (int j = 0; j < tokens; ++j) rc->acts.push_back(down ? l.down_acts[j].data() : l.gate_acts[j].data());
  rc->out.assign(tokens, std::vector<float>(static_cast<std::size_t>(rc->rows)));
  for (auto& o : rc->out) rc->outs.push_back(o.data());
  rc->route = expert_route_name(down ? native_job_route(f, tokens, current_cpu_levels())
                                     : native_gu_route(f, tokens, current_cpu_levels()));
  return true;
}

// An EXL3 expert's gate/up or down rows as the CPU pool runs them, in one
// team step: the inputs are prepared once, in units that the members claim;
// each member then takes its share of the rows; for gate/up the members
// that are done claim the finishing units (output transforms and SiLU) once
// every member's rows are in.
struct Exl3Steps {
  const ActivationFormat& f;
  const int tokens;
  const bool down;
  const bool on;
  RouteCase& rc;
  const std::uint8_t* blob = nullptr;
  std::vector<const float*> x;
  std::vector<Exl3PreparedInput> in;  // gate and up, or down: 8 slots each
  std::vector<Exl3RelaidInput> relaid;  // one token's gate and up inputs laid out
  std::vector<std::vector<float>> gate, up;
  std::vector<float*> gates, ups;
  std::atomic<int> claimed{0}, done{0}, ready{0}, pending{0}, finish_claimed{0};
  std::function<void(int, int)> step;

  Exl3Steps(const ActivationFormat& format, int t, bool d, RouteCase& route)
      : f(format), tokens(t), down(d), on(exl3_bits_x2(format.gate_type) != 0), rc(route) {
    if (!on) return;
    in.resize(d ? 8 : 16);
    relaid.resize(2);
    for (int j = 0; j < tokens; ++j) x.push_back(static_cast<const float*>(rc.acts[j]));
    gate.assign(tokens, std::vector<float>(static_cast<std::size_t>(rc.rows)));
    up = gate;
    for (int j = 0; j < tokens; ++j) {
      gates.push_back(gate[j].data());
      ups.push_back(up[j].data());
    }
    step = [this](int member, int size) { run(member, size); };
  }

  void start(const std::uint8_t* b) {
    blob = b;
    for (auto* a : {&claimed, &done, &ready, &pending, &finish_claimed}) a->store(0);
  }

  // Waits until flag reaches at least `value`, spinning briefly, then
  // offering the CPU (a preempted member may hold the last unit).
  static void spin_until(const std::atomic<int>& flag, int value) {
    for (int spins = 0; flag.load(std::memory_order_acquire) < value;)
      if (++spins < 4096)
        _mm_pause();
      else
        std::this_thread::yield();
  }

  void run(int member, int size) {
    const int isa = exl3_isa_level();
    const int units = down ? exl3_finish_units(f) : exl3_gu_prepare_units(f, tokens);
    for (int u = claimed.fetch_add(1); u < units; u = claimed.fetch_add(1)) {
      if (down)
        exl3_down_prepare_unit(isa, f, blob, x.data(), tokens, u, in.data());
      else
        exl3_gu_prepare_unit(isa, f, blob, x.data(), tokens, u, in.data(), in.data() + 8);
      if (done.fetch_add(1) + 1 == units) {
        for (int j = 0; j < tokens; ++j) {
          exl3_prepare_bias(&in[j], static_cast<int>(down ? f.n_ff : f.n_in));
          if (!down) exl3_prepare_bias(&in[8 + j], static_cast<int>(f.n_in));
        }
        if (!down && tokens == 1) {
          exl3_relay_avx2(in[0], static_cast<int>(f.n_in), relaid[0].v);
          exl3_relay_avx2(in[8], static_cast<int>(f.n_in), relaid[1].v);
        }
        ready.store(1, std::memory_order_release);
      }
    }
    spin_until(ready, 1);
    const auto [begin, end] = share_of(static_cast<std::size_t>(rc.rows), member, size, 16);
    const int b = static_cast<int>(begin), e = static_cast<int>(end);
    if (down) {
      exl3_down_rows_prepared(isa, f, blob, in.data(), tokens, rc.outs.data(), b, e);
      return;
    }
    exl3_gu_rows_prepared(isa, f, blob, in.data(), in.data() + 8, tokens, gates.data(), ups.data(), b, e,
                          relaid[0].v, relaid[1].v);
    pending.fetch_add(1);
    spin_until(pending, size);
    const int finish = exl3_finish_units(f);
    for (int u = finish_claimed.fetch_add(1); u < finish; u = finish_claimed.fetch_add(1))
      exl3_gu_finish_unit(isa, f, blob, tokens, gates.data(), ups.data(), rc.outs.data(), u, nullptr);
  }
};

// Arguments: tokens, threads.
void BM_Route(benchmark::State& state, ggml_type type, bool down) {
  const int tokens = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  RouteCase rc;
  if (!route_case(state, type, down, tokens, &rc)) return;
  const ExpertLayer& l = *rc.layer;
  const ActivationFormat& f = l.format;
  state.SetLabel(rc.route);
  SpinTeam team(threads);
  std::size_t c = 0;
  const std::function<void(int, int)> step = [&](int member, int size) {
    const auto [begin, end] = share_of(static_cast<std::size_t>(rc.rows), member, size, 16);
    if (begin == end) return;
    rc.run(down, l.blobs.data() + c * f.blob_bytes, static_cast<int>(begin), static_cast<int>(end));
  };
  Exl3Steps exl3(f, tokens, down, rc);
  for (auto _ : state) {
    if (exl3.on) {
      exl3.start(l.blobs.data() + c * f.blob_bytes);
      team.run(exl3.step);
    } else {
      team.run(step);
    }
    benchmark::DoNotOptimize(rc.outs[0][0]);
    c = c + 1 == l.copies ? 0 : c + 1;
  }
  report_weight_rate(state, rc.weight_bytes, threads);
}

// Arguments: tokens.
void BM_Resident(benchmark::State& state, ggml_type type, bool down) {
  RouteCase rc;
  if (!route_case(state, type, down, static_cast<int>(state.range(0)), &rc)) return;
  state.SetLabel("cache-resident, one thread, " + rc.route);
  const std::uint8_t* blob = rc.layer->blobs.data();  // the first copy only
  Exl3Steps exl3(rc.layer->format, static_cast<int>(state.range(0)), down, rc);
  for (auto _ : state) {
    if (exl3.on) {
      exl3.start(blob);
      exl3.run(0, 1);
    } else {
      rc.run(down, blob, 0, rc.rows);
    }
    benchmark::DoNotOptimize(rc.outs[0][0]);
  }
  report_weight_rate(state, rc.weight_bytes);
}

// The weight rates of each (case, kernel) run by BM_Kernel: every call of
// at least 0.1 s (the library's short trial calls left out), so that with
// --benchmark_repetitions and --benchmark_enable_random_interleaving the
// table takes the median of runs alternated with the other kernels'.
std::map<std::string, std::map<std::string, std::vector<double>>>& kernel_rates() {
  static std::map<std::string, std::map<std::string, std::vector<double>>> rates;
  return rates;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

void BM_Kernel(benchmark::State& state, ggml_type type, bool down, int tokens, const std::string& kernel,
               const std::string& key) {
  RouteCase rc;
  if (!route_case(state, type, down, tokens, &rc)) return;
  const ExpertLayer& l = *rc.layer;
  const ActivationFormat& f = l.format;
  ExpertRowsFn rows = nullptr;
  for (const ExpertKernel& k : down ? job_kernels(f, tokens) : gu_kernels(f, tokens))
    if (kernel == k.name) rows = k.rows;
  if (rows == nullptr) {
    state.SkipWithError("the kernel is not listed here");
    return;
  }
  state.SetLabel(kernel == "route" ? "route: " + rc.route : kernel);
  std::size_t c = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rows(f, l.blob(c), rc.acts.data(), tokens, rc.outs.data(), 0, rc.rows);
    benchmark::DoNotOptimize(rc.outs[0][0]);
    c = c + 1 == l.copies ? 0 : c + 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report_weight_rate(state, rc.weight_bytes);
  if (secs >= 0.1)
    kernel_rates()[key][kernel].push_back(static_cast<double>(rc.weight_bytes) *
                                          static_cast<double>(state.iterations()) / secs);
}

// BM_Kernel for every listed kernel of every block type, a type's cases
// together (the benchmarks keep one type's layer at a time).
void register_kernels() {
  struct Type {
    const char* name;
    ggml_type type;
  };
#define TYPE(name, type) Type{#name, type},
  const Type types[] = {TREVIK_EXPERT_BLOCK_TYPES(TYPE)};
#undef TYPE
  for (const Type& t : types) {
    ActivationFormat f{};
    std::string error;
    if (!check_native_experts(t.type, t.type, expert_n_in, expert_n_ff, &f, &error, 0.0f)) continue;
    for (const bool down : {true, false})
      for (const int tokens : {1, 2}) {
        const std::string key = std::string(t.name) + (down ? "_down" : "_gate_up") + "/tokens:" + std::to_string(tokens);
        for (const ExpertKernel& k : down ? job_kernels(f, tokens) : gu_kernels(f, tokens)) {
          const std::string kernel = k.name;
          benchmark::RegisterBenchmark(("BM_Kernel/" + key + "/" + kernel).c_str(),
                                       [=](benchmark::State& s) { BM_Kernel(s, t.type, down, tokens, kernel, key); })
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime();
        }
      }
  }
}

// The route beside the fastest kernel that gives its bits, per case (the
// median rate of each), as fractions of the better one-thread streaming
// read of the run.
void kernel_table() {
  if (kernel_rates().empty()) return;
  double read = 0;
  {
    StreamReadings& r = stream_readings();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const double v : r.rates[1]) read = std::max(read, v);
  }
  if (read <= 0) read = stream_read_bandwidth(1);
  std::printf("\nRoute and fastest bit-identical kernel, one thread (median rates, fractions of the streaming read;\n"
              "runs per kernel; then each listed kernel's rate over the route's):\n");
  std::printf("  %-28s %7s  %-18s %7s  %-13s %4s  %s\n", "case", "route", "fastest", "rate", "route/fastest", "runs",
              "others");
  for (const auto& [key, runs] : kernel_rates()) {
    std::map<std::string, double> rates;
    for (const auto& [kernel, v] : runs) rates[kernel] = median(v);
    const auto route = rates.find("route");
    if (route == rates.end()) continue;
    auto best = route;
    for (auto it = rates.begin(); it != rates.end(); ++it)
      if (it->second > best->second) best = it;
    std::string others;
    for (const auto& [kernel, rate] : rates) {
      if (kernel == "route") continue;
      char part[64];
      std::snprintf(part, sizeof part, " %s %.2f", kernel.c_str(), rate / route->second);
      others += part;
    }
    std::printf("  %-28s %7.2f  %-18s %7.2f  %-13.2f %4zu %s\n", key.c_str(), route->second / read,
                best->first.c_str(), best->second / read, route->second / best->second, runs.at("route").size(),
                others.c_str());
  }
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const int threads : team_sizes())
    for (const int tokens : {1, 2}) b->Args({tokens, threads});
  b->ArgNames({"tokens", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_StreamRead)->Apply(stream_read_teams);
#define ROUTE(name, type)                                                \
  BENCHMARK_CAPTURE(BM_Route, name##_down, type, true)->Apply(shapes); \
  BENCHMARK_CAPTURE(BM_Route, name##_gate_up, type, false)->Apply(shapes);
#define RESIDENT(name, type)                                                                     \
  BENCHMARK_CAPTURE(BM_Resident, name##_down, type, true)->DenseRange(1, 2)->ArgName("tokens"); \
  BENCHMARK_CAPTURE(BM_Resident, name##_gate_up, type, false)->DenseRange(1, 2)->ArgName("tokens");
TREVIK_EXPERT_BLOCK_TYPES(ROUTE)
TREVIK_EXPERT_BLOCK_TYPES(RESIDENT)
#undef RESIDENT
#undef ROUTE

}  // namespace

int main(int argc, char** argv) {
  // --cpu_level=avx2 runs everything at the AVX2 level on a processor with
  // more (AVX-VNNI stays as the processor has it), so that the routes and
  // kernels of that level are timed here too.
  std::vector<char*> args;
  bool avx2 = false;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--cpu_level=avx2")
      avx2 = true;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  const ScopedCpuLevelCap cap(avx2 ? CpuLevel::avx2 : CpuLevel::avx512);
  if (avx2) std::printf("CPU level capped at AVX2\n");
  register_kernels();
  const int rc = run_weight_benchmarks(n, args.data());
  kernel_table();
  return rc;
}
