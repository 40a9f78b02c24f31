/*
 * Replays per-layer GPU graphs captured beforehand and prints one token's average times to the
 * setup's output in place of generating text. run_measurement picks a single mode, and the mode
 * returns 0 or logs one line and returns 1. The modes work on the caller's session state, graphs
 * and stream. graph_only and gpu_only_full read a wall clock around the replays, so they have to
 * drain the stream through stream_fault before they trust a reading. gpu_stages takes its
 * milliseconds from the replay calls themselves and destroys the graphs when it succeeds, so they
 * must be captured again before another replay.
 */
#include "models/qwen4exp/start/measure.h"

#include <array>

#include "models/qwen4exp/start/token_path.h"
#include "models/qwen4exp/start_checks.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

// Shared by the whole process and read without a lock, so it must be set before a measurement
// starts.
int asked_runs = 0;  // set by tests; 0: kMeasureRuns

constexpr const char* kPlainTag = "trevik";

// The text goes through "%s" because messages may contain a percent sign that must not be read as
// a format. The fixed result 1 lets a mode log and leave in one return statement.
int failed(const char* tag, const std::string& text) {
  platform::log_error(tag, "%s", text.c_str());
  return 1;
}

// The pending CUDA error after the stream's work, cleared; cudaSuccess when there is none.
cudaError_t stream_fault(cudaStream_t stream) {
  // Launches are asynchronous, so a failure may surface only at this wait. The last error is
  // fetched even when the wait failed, because cudaGetLastError also clears it and the next check
  // must not see an old fault. The wait's own error takes precedence.
  const cudaError_t synced = cudaStreamSynchronize(stream);
  const cudaError_t pending = cudaGetLastError();
  return synced != cudaSuccess ? synced : pending;
}

// A zero count gives 0 rather than a division by zero, so a geometry without layers or a total of
// 0 ms still prints a finite figure.
double per(double total, double count) {
  return count > 0 ? total / count : 0.0;
}

// The position in this list is the stage number and must match kStageKinds and the order in which
// the prefix replay returns its stages.
constexpr std::array<const char*, 5> kStageNames = {"0 gr_read (attn)", "1 attention", "2 gr_write (attn)",
                                                    "3 gr_read (ffn)", "4 moe_route (router)"};
constexpr std::array<const char*, 5> kStageKinds = {"GR", "ATTN", "GR", "GR", "ROUTER"};

// Runs three sets of replays after a first trial, each with its own averages: the three graphs of
// a layer, the mixer per layer, and the five stages measured by two methods that are then
// compared.
int gpu_stages(const MeasureSetup& m) {
  const int runs = measure_runs();
  const StateGeometry& g = m.geometry;
  NativeState& state = *m.state;
  const ReplayGraphs& replay = *m.replay;
  std::FILE* out = m.out;
  const auto layers = static_cast<double>(g.layers);
  std::string error;
  std::vector<double> mixer;
  double front = 0, post = 0;
  // 1. The first three-graph replay says whether there are graphs at all.
  if (!session_replay_stages(g, m.position, m.rows, state, replay, m.stream, error, mixer, front, post))
    return failed(kGenerateTag, error + kNoGraphsHint);
  // 2. The three graphs of a layer.
  double sum_mixer = 0, sum_front = 0, sum_post = 0;
  // The trial replay's times are not added to the sums. The vector is emptied before each replay
  // so that one round adds only its own layers.
  for (int run = 0; run < runs; ++run) {
    mixer.clear();
    if (!session_replay_stages(g, m.position, m.rows, state, replay, m.stream, error, mixer, front, post))
      return failed(kPlainTag, error);
    for (double v : mixer) sum_mixer += v;
    sum_front += front;
    sum_post += post;
  }
  // For example, 20 runs that add up to 50 ms of mixer time give 2.5 ms per token.
  const double a_mixer = sum_mixer / runs, a_front = sum_front / runs, a_post = sum_post / runs;
  const double total = a_mixer + a_front + a_post;
  std::fprintf(out, "\nper-stage GPU time on the CAPTURED graph, one token over %lld layers\n",
               static_cast<long long>(g.layers));
  const std::pair<const char*, double> three[] = {{"mixer (gr_read+attn+gr_write)", a_mixer},
                                                  {"ffn front + router", a_front},
                                                  {"post (moe_finish+gr_write)", a_post}};
  // With 24 layers, 6 ms out of a total of 12 ms prints as 0.250 ms/layer and 50.0%.
  for (const auto& [name, v] : three)
    std::fprintf(out, "  %-22s %9.3f ms/token  %8.3f ms/layer  %6.1f%%\n", name, v, per(v, layers),
                 per(v, total) * 100.0);
  std::fprintf(out, "  %-22s %9.3f ms/token\n", "sum of the three", total);

  // 3. The mixer layer by layer.
  std::vector<double> by_layer(static_cast<size_t>(g.layers), 0.0);
  // These are new replays, not the ones averaged above, so the sum by kind matches the earlier
  // mixer figure only as closely as timings repeat.
  for (int run = 0; run < runs; ++run) {
    mixer.clear();
    if (!session_replay_stages(g, m.position, m.rows, state, replay, m.stream, error, mixer, front, post))
      return failed(kPlainTag, error);
    // Both bounds are tested, so a replay that returns more or fewer entries than the geometry has
    // layers cannot index past either vector.
    for (size_t l = 0; l < mixer.size() && l < by_layer.size(); ++l) by_layer[l] += mixer[l];
  }
  for (double& v : by_layer) v /= runs;
  const MixerByKind kinds = mixer_by_kind(by_layer, g.attn_interval);
  std::fprintf(out, "\n  the mixer by layer kind, averaged over %d runs\n", runs);
  std::fprintf(out, "  %-22s %9.3f ms/token  %8.3f ms/layer  (%lld layers)\n", "GDN layers", kinds.gdn_ms,
               per(kinds.gdn_ms, static_cast<double>(kinds.gdn_layers)),
               static_cast<long long>(kinds.gdn_layers));
  std::fprintf(out, "  %-22s %9.3f ms/token  %8.3f ms/layer  (%lld layers)\n", "QSA layers", kinds.qsa_ms,
               per(kinds.qsa_ms, static_cast<double>(kinds.qsa_layers)),
               static_cast<long long>(kinds.qsa_layers));
  // worst_layer answers 0 for an empty list too, which is why the print below tests for empty
  // before it indexes.
  const int64_t worst = worst_layer(by_layer);
  std::fprintf(out, "  %-22s layer %lld at %.3f ms\n", "worst mixer layer", static_cast<long long>(worst),
               by_layer.empty() ? 0.0 : by_layer[static_cast<size_t>(worst)]);
  std::fprintf(out, "  %-22s %9.3f ms/token (must equal the mixer above)\n", "GDN + QSA",
               kinds.gdn_ms + kinds.qsa_ms);

  // 4. The five stages of the pre graph, each the difference of two prefixes.
  std::array<double, 5> p{};
  std::vector<double> stages, per_prefix_layer;
  for (int run = 0; run < runs; ++run) {
    stages.clear();
    per_prefix_layer.clear();
    if (!session_replay_stage_prefixes(g, m.position, m.rows, state, replay, m.stream, error, stages,
                                       per_prefix_layer))
      return failed(kPlainTag, error);
    // Stages are summed by position; a stage the replay did not return keeps 0.
    for (size_t s = 0; s < p.size() && s < stages.size(); ++s) p[s] += stages[s];
  }
  double five = 0;
  for (double& v : p) {
    v /= runs;
    five += v;
  }
  std::fprintf(out, "\n  the five stages separately, by differencing prefixes\n");
  std::fprintf(out, "  %-24s %-8s %10s %10s %8s\n", "stage", "kind", "ms/token", "ms/layer", "share");
  // A stage's share is of the five stages' sum, so the column adds up to the whole pre graph.
  for (size_t s = 0; s < p.size(); ++s)
    std::fprintf(out, "  %-24s %-8s %10.3f %10.4f %7.1f%%\n", kStageNames[s], kStageKinds[s], p[s],
                 per(p[s], layers), per(p[s], five) * 100.0);
  std::fprintf(out, "  %-24s %-8s %10.3f\n", "sum of the five", "", five);
  std::fprintf(out, "  %-24s %-8s %10.3f\n", "GR passes (0,2,3)", "GR", p[0] + p[2] + p[3]);
  std::fprintf(out, "\n  the three-graph total above was %.3f ms/token; the five must account for it.\n",
               total);

  // 5. The same stages by sweeping each prefix over every layer back to back.
  std::array<double, 6> S{};
  // S[k] is the average time of the first k stages over all layers, and S[0] stays 0 so that stage
  // 0 needs no special case below.
  for (int k = 1; k <= 5; ++k) {
    double sum = 0;
    for (int run = 0; run < runs; ++run) {
      double ms = 0;
      if (!session_replay_stage_sweep(g, m.position, m.rows, state, replay, m.stream, error, k, ms))
        return failed(kPlainTag, error);
      sum += ms;
    }
    S[static_cast<size_t>(k)] = sum / runs;
  }
  std::fprintf(out, "\n  the same five stages, by SWEEPING each prefix back to back (no graph switching)\n");
  std::fprintf(out, "  %-24s %10s %10s %12s\n", "stage", "prefix sweep", "difference", "bias");
  for (size_t s = 0; s < 5; ++s) {
    // Neighbouring prefixes differ by one stage: S[1] = 1.5 and S[2] = 5.0 make stage 1 cost 3.5
    // ms.
    const double d = S[s + 1] - S[s];
    // How far the earlier figure lies above the sweep's, in percent: p = 4.2 against d = 3.5 gives
    // 20.0%. A zero difference prints 0 instead of dividing by it.
    const double bias = d == 0.0 ? 0.0 : (p[s] / d - 1.0) * 100.0;
    std::fprintf(out, "  %-24s %10.3f %10.3f %11.1f%%\n", kStageNames[s], d, p[s], bias);
  }
  std::fprintf(out, "  %-24s %10.3f   (full pre, %lld layers)\n", "prefix 5 total", S[5],
               static_cast<long long>(g.layers));

  // 6.
  std::fprintf(out,
               "\n  compare `--gpu-only-full`, which replays the same work as TWO graphs per layer.  The\n");
  std::fprintf(out, "  three sum slightly above it because each launch carries the driver's gap.\n");
  // Reached only when every part succeeded; the early returns leave the graphs and the loop's
  // buffers to the caller.
  m.replay->destroy();
  if (m.release) m.release();
  return 0;
}

// Queues all counted replays and waits once at the end, so the average has no per-token wait in
// it. 20 runs in 400 ms give 20 ms per token and 50 tok/s.
int graph_only(const MeasureSetup& m, const std::function<double()>& now) {
  const int runs = measure_runs();
  const StateGeometry& g = m.geometry;
  std::string error;
  if (!session_replay(g, m.position, m.rows, *m.state, *m.replay, m.stream, error))
    return failed(kGenerateTag, "session_replay warm: " + error);
  // This wait also keeps the warm-up's work out of the timed span, which starts on the next line.
  if (stream_fault(m.stream) != cudaSuccess) return failed(kGenerateTag, "session_replay warm faulted");
  const double t0 = now();
  for (int run = 0; run < runs; ++run)
    if (!session_replay(g, m.position, m.rows, *m.state, *m.replay, m.stream, error))
      return failed(kGenerateTag, "session_replay: " + error);
  // Must come before the clock is read again; otherwise the time would cover launching the graphs
  // but not running them.
  const cudaError_t fault = stream_fault(m.stream);
  if (fault != cudaSuccess)
    return failed(kGenerateTag, std::string("session_replay faulted: ") + cudaGetErrorString(fault));
  const double e = (now() - t0) / runs;
  std::fprintf(m.out, "pre graphs only   %8.2f ms per token over %lld layers  ->  %.2f tok/s of GPU work\n",
               e, static_cast<long long>(g.layers), e > 0 ? 1000.0 / e : 0.0);
  return 0;
}

// Waits after the layers and again after the head in every round, which lets it time the two parts
// separately, unlike graph_only.
int gpu_only_full(const MeasureSetup& m, const std::function<double()>& now) {
  const int runs = measure_runs();
  const StateGeometry& g = m.geometry;
  std::string error;
  double layers_ms = 0, head_ms = 0;
  // The first round warms the graphs and the head up and is not counted.
  for (int round = 0; round <= runs; ++round) {
    const double t0 = now();
    if (!session_replay_full(g, m.position, m.rows, *m.state, *m.replay, m.stream, error))
      return failed(kGenerateTag, "session_replay_full: " + error);
    // Drains the layers before t1, so none of their work is charged to the head.
    cudaError_t fault = stream_fault(m.stream);
    if (fault != cudaSuccess)
      return failed(kGenerateTag, std::string("gpu-only-full layers faulted: ") + cudaGetErrorString(fault));
    const double t1 = now();
    error.clear();
    // An empty head function is a failure as well, and then the message ends without a reason.
    if (!m.head || !m.head(m.stream, error)) return failed(kGenerateTag, "gpu-only-full lm_head: " + error);
    fault = stream_fault(m.stream);
    if (fault != cudaSuccess)
      return failed(kGenerateTag, std::string("gpu-only-full head faulted: ") + cudaGetErrorString(fault));
    const double t2 = now();
    // The loop makes runs + 1 rounds, so dividing by runs below is exact once round 0 is left out.
    if (round == 0) continue;
    layers_ms += t1 - t0;
    head_ms += t2 - t1;
  }
  layers_ms /= runs;
  head_ms /= runs;
  const double token = layers_ms + head_ms;
  std::fprintf(m.out, "GPU floor pre+post+head %7.2f ms per token  ->  %.2f tok/s of GPU work\n", token,
               token > 0 ? 1000.0 / token : 0.0);
  std::fprintf(m.out, "                  %8.3f ms layers (%lld x pre+post)\n", layers_ms,
               static_cast<long long>(g.layers));
  std::fprintf(m.out, "                  %8.3f ms per layer\n",
               per(layers_ms, static_cast<double>(g.layers)));
  std::fprintf(m.out, "                  %8.3f ms LM head\n", head_ms);
  return 0;
}

}  // namespace

MixerByKind mixer_by_kind(const std::vector<double>& per_layer, int64_t interval) {
  MixerByKind k;
  for (size_t i = 0; i < per_layer.size(); ++i) {
    // With an interval of 4, layers 3, 7 and 11 are QSA. An interval of 1 makes every layer QSA,
    // while 0 or less makes them all GDN and keeps the modulo from dividing by zero.
    const bool qsa = interval >= 1 && static_cast<int64_t>(i) % interval == interval - 1;
    (qsa ? k.qsa_ms : k.gdn_ms) += per_layer[i];
    ++(qsa ? k.qsa_layers : k.gdn_layers);
  }
  return k;
}

int64_t worst_layer(const std::vector<double>& per_layer) {
  int64_t worst = 0;
  // The strict comparison keeps the earlier layer on a tie: 2, 5, 5 answers 1.
  for (size_t i = 1; i < per_layer.size(); ++i)
    if (per_layer[i] > per_layer[static_cast<size_t>(worst)]) worst = static_cast<int64_t>(i);
  return worst;
}

// Always above 0, so the modes can divide by it unchecked.
int measure_runs() {
  return asked_runs > 0 ? asked_runs : kMeasureRuns;
}

namespace testing {
void set_measure_runs(int runs) {
  // Negative counts are stored as 0 and so restore the default too.
  asked_runs = runs > 0 ? runs : 0;
}
}  // namespace testing

int run_measurement(const MeasureSetup& m) {
  // Decided before anything is touched, so an ordinary start passes through with no side effects.
  if (!m.gpu_stages && !m.graph_only && !m.gpu_only_full) return -1;
  if (m.state == nullptr || m.replay == nullptr)
    return failed(kGenerateTag, "the measurement has no session to replay");
  if (m.zero_flags) m.zero_flags();
  // Only the two wall-clock modes use this clock.
  const std::function<double()> now = m.now ? m.now : std::function<double()>(steady_ms);
  int r = 0;
  if (m.gpu_stages)
    r = gpu_stages(m);
  else if (m.graph_only)
    r = graph_only(m, now);
  else
    r = gpu_only_full(m, now);
  // Flushed after a failure too, so the table lines printed before it still appear.
  std::fflush(m.out);
  return r;
}

}  // namespace trevik::models::qwen4exp::generate
