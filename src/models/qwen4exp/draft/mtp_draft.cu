// The draft loop: the round graph (the window's rows through the draft layer and the first draft
// from the accepted row) and the step graphs (one more draft from the previous one), and the host
// loop that stages a draft's words, launches the graphs and follows the drafted ids in mapped
// memory while the continuation test holds.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kernels/gdn/window_helpers.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/draft/mtp_capture.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "ngram/ple_table.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

template <typename T>
T* device_alias(T* host) {
  void* d = nullptr;
  if (!host || cudaHostGetDevicePointer(&d, host, 0) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  return static_cast<T*>(d);
}

// Ends a capture into `slot`: instantiated and uploaded when the recording and the capture
// succeeded; "mtp: WHAT capture: " + the CUDA error otherwise (a failed recording keeps its text).
bool end_capture(cudaStream_t stream, bool recorded, cudaGraphExec_t& slot, const char* what, std::string& error) {
  cudaGraph_t graph = nullptr;
  const cudaError_t ended = cudaStreamEndCapture(stream, &graph);
  cudaError_t made = ended;
  if (recorded && ended == cudaSuccess) made = cudaGraphInstantiate(&slot, graph, 0);
  if (graph) cudaGraphDestroy(graph);
  if (recorded && made != cudaSuccess) {
    cudaGetLastError();
    slot = nullptr;
    error = std::string("mtp: ") + what + " capture: " + cudaGetErrorString(made);
    return false;
  }
  if (!recorded) {
    cudaGetLastError();
    slot = nullptr;
    return false;
  }
  cudaGraphUpload(slot, stream);
  return cudaStreamSynchronize(stream) == cudaSuccess;
}

}  // namespace

bool mtp_capture_usable(cudaStream_t stream, std::string& error) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
    cudaGetLastError();
    return true;
  }
  if (status != cudaStreamCaptureStatusInvalidated) return true;
  error = std::string("mtp: ") + cudaGetErrorString(cudaErrorStreamCaptureInvalidated);
  return false;
}

bool MtpDrafter::record_round(int64_t n, std::string& error) {
  if (!mtp_capture_usable(stream, error)) return false;
  int32_t* ids_m = device_alias(ids);
  int32_t* quads_m = device_alias(quads);
  int32_t* rope_m = device_alias(rope_pos);
  uint8_t* ctl_m = device_alias(ctl);
  int32_t* out_ids_m = device_alias(out_ids);
  float* out_probs_m = device_alias(out_probs);
  if (!ids_m || !quads_m || !rope_m || !ctl_m || !out_ids_m || !out_probs_m || !rows_src) {
    error = rows_src ? "mtp: mapped staging failed" : "mtp: the draft layer has no window rows bound";
    return false;
  }
  const int64_t hq = g.heads, rowf = static_cast<int64_t>(row_floats());
  // The window's ids, position quads, rotary rows and the control block from the mapped words,
  // and its rows from the verify engine's buffer.
  const kernels::MtpStageEntry entries[4] = {
      {reinterpret_cast<uint32_t*>(ids_d), reinterpret_cast<const volatile uint32_t*>(ids_m), static_cast<int32_t>(n)},
      {reinterpret_cast<uint32_t*>(quads_d), reinterpret_cast<const volatile uint32_t*>(quads_m), static_cast<int32_t>(4 * n)},
      {reinterpret_cast<uint32_t*>(rope_d), reinterpret_cast<const volatile uint32_t*>(rope_m), static_cast<int32_t>(hq * n)},
      {reinterpret_cast<uint32_t*>(ctl_d), reinterpret_cast<const volatile uint32_t*>(ctl_m), 4 + kMtpCalibrationWords}};
  kernels::mtp_stage(entries, 4, rows_d, rows_src, n * rowf, stream);
  head_slot = 0;
  if (!record_layer(n, error)) return false;
  // With a capture store: the rows' final-read rows, logits and block outputs, before the steps
  // write them again.
  if (capture_steps != nullptr) {
    float* at = capture_steps + capture_round_at();
    float* blocks = at + 8 * (g.hidden + n_vocab);
    const size_t row_bytes = static_cast<size_t>(n * g.hidden) * 4;
    capture_logits[0] = head_wrote_logits;
    if (cudaMemcpyAsync(at, final_d, row_bytes, cudaMemcpyDeviceToDevice, stream) != cudaSuccess ||
        cudaMemcpyAsync(blocks, attn_out, row_bytes, cudaMemcpyDeviceToDevice, stream) != cudaSuccess ||
        cudaMemcpyAsync(blocks + 8 * g.hidden, moe_out, row_bytes, cudaMemcpyDeviceToDevice, stream) != cudaSuccess ||
        (head_wrote_logits && cudaMemcpyAsync(at + 8 * g.hidden, logits, static_cast<size_t>(n * n_vocab) * 4,
                                              cudaMemcpyDeviceToDevice, stream) != cudaSuccess)) {
      error = std::string("mtp: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
  }
  // The accepted row's pick is the first draft; its streams are the next step's hidden row.
  const auto* accepted = reinterpret_cast<const int32_t*>(ctl_d);
  kernels::mtp_step_end(pick_ids, accepted, ids_d, out_ids_m, 0, pick_probs, out_probs_m, kernels::StepEndCond{}, 0,
                        nullptr, nullptr, stream);
  kernels::mtp_take_row(streams_d, rowf, nullptr, 0, nullptr, 0, accepted, stream);
  if (cudaMemcpyAsync(rows_d, streams_d, static_cast<size_t>(rowf) * 4, cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
    error = std::string("mtp: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  return true;
}

bool MtpDrafter::record_step(int64_t k, std::string& error) {
  if (!mtp_capture_usable(stream, error)) return false;
  int32_t* quads_m = device_alias(quads);
  int32_t* rope_m = device_alias(rope_pos);
  int32_t* out_ids_m = device_alias(out_ids);
  float* out_probs_m = device_alias(out_probs);
  if (!quads_m || !rope_m || !out_ids_m || !out_probs_m) {
    error = "mtp: mapped staging failed";
    return false;
  }
  const int64_t s = T + k - 1, hq = g.heads, rowf = static_cast<int64_t>(row_floats());
  // The step's position, as the host wrote it for this draft, into row 0.
  kernels::copy_i32_from_mapped(quads_d, quads_m + 4 * s, 4, stream);
  kernels::copy_i32_from_mapped(rope_d, rope_m + hq * s, hq, stream);
  // With a capture store: the step's input row before the layer reads it, its final-read row,
  // logits and block outputs after.
  float* slot = capture_steps != nullptr ? capture_steps + static_cast<uint64_t>(k) * capture_slot_floats() : nullptr;
  const auto captured = [&](float* to, const float* from, int64_t floats) {
    if (cudaMemcpyAsync(to, from, static_cast<size_t>(floats) * 4, cudaMemcpyDeviceToDevice, stream) == cudaSuccess)
      return true;
    error = std::string("mtp: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  };
  if (slot != nullptr && !captured(slot, rows_d, rowf)) return false;
  head_slot = k;
  if (!record_layer(1, error)) return false;
  if (slot != nullptr) {
    if (!captured(slot + rowf, final_d, g.hidden)) return false;
    capture_logits[static_cast<size_t>(k)] = head_wrote_logits;
    if (head_wrote_logits && !captured(slot + rowf + g.hidden, logits, n_vocab)) return false;
    if (!captured(slot + rowf + g.hidden + n_vocab, attn_out, g.hidden) ||
        !captured(slot + rowf + 2 * g.hidden + n_vocab, moe_out, g.hidden))
      return false;
  }
  const auto* row0 = reinterpret_cast<const int32_t*>(ctl_d + 8);  // a word the host leaves at 0
  kernels::mtp_step_end(pick_ids, row0, ids_d, out_ids_m, static_cast<int>(k), pick_probs, out_probs_m,
                        kernels::StepEndCond{}, 0, nullptr, nullptr, stream);
  if (cudaMemcpyAsync(rows_d, streams_d, static_cast<size_t>(rowf) * 4, cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
    error = std::string("mtp: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  return true;
}

bool MtpDrafter::capture_round(int64_t n, std::string& error) {
  if (n < 1 || n > std::min<int64_t>(T, 8)) {
    error = "mtp: draft arguments out of range";
    return false;
  }
  cudaGraphExec_t& slot = round_graphs[static_cast<size_t>(bank)][static_cast<size_t>(n)];
  if (slot) return true;
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: begin capture";
    return false;
  }
  const bool ok = record_round(n, error);
  return end_capture(stream, ok, slot, "round", error);
}

bool MtpDrafter::capture_step(int64_t k, std::string& error) {
  if (k < 1 || k >= static_cast<int64_t>(step_graphs[0].size()) || k > T - 2) {
    error = "mtp: draft arguments out of range";
    return false;
  }
  cudaGraphExec_t& slot = step_graphs[static_cast<size_t>(bank)][static_cast<size_t>(k)];
  if (slot) return true;
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: begin capture";
    return false;
  }
  const bool ok = record_step(k, error);
  return end_capture(stream, ok, slot, "step", error);
}

bool MtpDrafter::capture_cond_graph(int64_t n, int64_t m) {
  cudaGraphExec_t& slot = cond_graphs[static_cast<size_t>(bank)][static_cast<size_t>(n)];
  int64_t& steps = cond_steps[static_cast<size_t>(bank)][static_cast<size_t>(n)];
  if (slot && steps == m) return true;
  if (slot) {
    cudaGraphExecDestroy(slot);
    slot = nullptr;
    steps = 0;
  }
  std::string text;
  cudaError_t err = cudaSuccess;
  cudaGraph_t graph = nullptr;
  bool ok = m >= 2 && m <= 15 && n >= 1 && n <= std::min<int64_t>(T, 8);
  if (ok) ok = (err = cudaGraphCreate(&graph, 0)) == cudaSuccess;
  kernels::CondHandles handles{};
  for (int64_t j = 1; ok && j < m; ++j)
    ok = (err = cudaGraphConditionalHandleCreate(&handles.h[j], graph, 0, cudaGraphCondAssignDefault)) == cudaSuccess;
  float* out_probs_m = device_alias(out_probs);
  const auto* params = reinterpret_cast<const int32_t*>(ctl_d + 12);  // threshold, then the calibration
  const auto cond_for = [&](int64_t j) {
    kernels::CondHandles one{};
    one.h[0] = handles.h[j];
    return one;
  };
  cudaGraphNode_t last = nullptr;
  // The round as a child graph; it sets the first step's condition.
  if (ok) ok = (err = cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal)) == cudaSuccess;
  if (ok) {
    bool recorded = record_round(n, text);
    if (recorded)
      kernels::mtp_draft_cond(cond_for(1), 1, pick_probs, reinterpret_cast<const int32_t*>(ctl_d), params, stream,
                              out_probs_m, 0);
    cudaGraph_t round = nullptr;
    err = cudaStreamEndCapture(stream, &round);
    ok = recorded && err == cudaSuccess;
    if (ok) ok = (err = cudaGraphAddChildGraphNode(&last, graph, nullptr, 0, round)) == cudaSuccess;
    if (round) cudaGraphDestroy(round);
  }
  // Step j inside an If node on handle j; it sets step j + 1's condition.
  for (int64_t j = 1; ok && j < m; ++j) {
    cudaGraphNodeParams np{};
    np.type = cudaGraphNodeTypeConditional;
    np.conditional.handle = handles.h[j];
    np.conditional.type = cudaGraphCondTypeIf;
    np.conditional.size = 1;
    cudaGraph_t body = nullptr;
    np.conditional.phGraph_out = &body;
    cudaGraphNode_t node = nullptr;
    ok = (err = cudaGraphAddNode(&node, graph, &last, nullptr, 1, &np)) == cudaSuccess && body;
    if (ok) ok = (err = cudaStreamBeginCaptureToGraph(stream, body, nullptr, nullptr, 0, cudaStreamCaptureModeThreadLocal)) ==
                 cudaSuccess;
    if (!ok) break;
    bool recorded = record_step(j, text);
    if (recorded && j + 1 < m)
      kernels::mtp_draft_cond(cond_for(j + 1), 1, pick_probs, reinterpret_cast<const int32_t*>(ctl_d + 8), params,
                              stream, out_probs_m, static_cast<int>(j));
    cudaGraph_t captured = nullptr;
    err = cudaStreamEndCapture(stream, &captured);
    ok = recorded && err == cudaSuccess;
    last = node;
  }
  if (ok) ok = (err = cudaGraphInstantiate(&slot, graph, 0)) == cudaSuccess;
  if (ok) ok = (err = cudaGraphUpload(slot, stream)) == cudaSuccess && (err = cudaStreamSynchronize(stream)) == cudaSuccess;
  if (graph) cudaGraphDestroy(graph);
  if (ok) {
    steps = m;
    return true;
  }
  cudaGetLastError();
  platform::log_warning("trevik mtp", "the conditional draft graph failed (%s%s%s); one graph per step from now on",
                        cudaGetErrorString(err), text.empty() ? "" : ", ", text.c_str());
  if (slot) cudaGraphExecDestroy(slot);
  slot = nullptr;
  steps = 0;
  cond_failed = true;
  return false;
}

void MtpDrafter::drop_window_graphs() {
  core::DeviceScope scope(device);
  if (stream) cudaStreamSynchronize(stream);
  stream_dirty = false;
  for (auto* bank_graphs : {&round_graphs, &cond_graphs})
    for (auto& per_bank : *bank_graphs)
      for (cudaGraphExec_t& g : per_bank) {
        if (g) cudaGraphExecDestroy(g);
        g = nullptr;
      }
  for (auto& per_bank : cond_steps) per_bank.fill(0);
}

bool MtpDrafter::ready_step_capture(std::string& error) {
  if (capture_steps != nullptr || !mtp_capturing()) return true;
  static_assert(std::tuple_size<decltype(step_graphs)::value_type>::value == 16, "a capture slot a step graph");
  const size_t bytes = capture_floats() * 4;
  void* slots = nullptr;
  if (cudaMalloc(&slots, bytes) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: the draft steps' capture slots do not fit";
    return false;
  }
  drop_window_graphs();
  for (auto& per_bank : step_graphs)
    for (cudaGraphExec_t& g : per_bank) {
      if (g) cudaGraphExecDestroy(g);
      g = nullptr;
    }
  capture_logits.fill(false);
  capture_steps = static_cast<float*>(slots);
  return true;
}

bool MtpDrafter::draft_graph(std::string& error) {
  core::DeviceScope scope(device);
  if (!ready_step_capture(error)) return false;
  const int64_t m = std::min<int64_t>(max_drafts, T - 1);
  if (cond_failed || m < 2) return true;
  const int32_t kept = bank;
  for (int32_t b = 0; b < (added_marks.empty() ? 1 : 2) && !cond_failed; ++b) {
    bank = b;
    for (int64_t n = 1; n <= std::min<int64_t>(T, 8) && !cond_failed; ++n) capture_cond_graph(n, m);
  }
  bank = kept;
  return true;
}

bool MtpDrafter::draft(int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int32_t* drafts_out,
                       std::string& error, float* probs_out, int32_t* n_out) {
  core::DeviceScope scope(device);
  if (!draft_arguments_ok(n, a, error)) return false;
  mark_rows(p, p + n + T + 1);
  if (ctx_cap > 0) {
    for (int64_t i = 0; i <= a; ++i) add_context_token(window_ids[i]);
    flush_context_rows(stream);
  }
  if (!ready_step_capture(error)) return false;
  const int64_t m = std::min<int64_t>(max_drafts, T - 1);
  choose_bank(window_ids, n);
  const bool conditional = !cond_failed && m >= 2 && capture_cond_graph(n, m);
  if (!conditional) {
    if (!capture_round(n, error)) return false;
    for (int64_t k = 1; k < m; ++k)
      if (!capture_step(k, error)) return false;
  }
  const auto started = std::chrono::steady_clock::now();
  if (stream_dirty) {
    if (cudaStreamSynchronize(stream) != cudaSuccess) {
      error = std::string("mtp draft: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
    stream_dirty = false;
  }
  stage_draft_words(n, window_ids, p, a, m);
  // Read-ahead of the next window's per-layer-embedding rows, when the session's PLE binding is
  // complete: each token's keys from the two before it, the local history moving on with it.
  NativeState* ple_state_of = solo_state != nullptr ? solo_state : state;
  const bool ahead = ple_state_of != nullptr && ple_state_of->ple_bound();
  std::array<int32_t, 2> history = ahead ? ple_state_of->token_hist : std::array<int32_t, 2>{-1, -1};
  ple_ahead.clear();
  const auto read_ahead = [&](int32_t token) {
    if (!ahead || token < 0) return;
    ngram::PleRowKey key{};
    ngram::ple_hash_rows(&token, history.data(), 1, ple_state_of->ple_params, &key);
    ple_state_of->ple_table->queue_token(key);
    ple_ahead.push_back(key);
    history = {history[1], token};
  };
  int64_t count = 0;
  std::array<float, 16> probs{};
  const auto run_on_draft = [&] {
    if (!on_draft) return;
    std::function<void()> task;
    task.swap(on_draft);
    task();
  };
  bool first_seen = false;
  if (m >= 1) {
    cudaGraphExec_t first = conditional ? cond_graphs[static_cast<size_t>(bank)][static_cast<size_t>(n)]
                                        : round_graphs[static_cast<size_t>(bank)][static_cast<size_t>(n)];
    if (cudaGraphLaunch(first, stream) != cudaSuccess) {
      error = std::string("mtp draft: ") + cudaGetErrorString(cudaGetLastError());
      return false;
    }
    cudaStreamQuery(stream);
    run_on_draft();
    read_ahead(window_ids[a]);
    wait_draft_word(0);
    first_seen = conditional && out_ids[0] >= 0;
    if (out_ids[0] >= 0) {
      drafts_out[0] = out_ids[0];
      probs[0] = out_probs[0];
      count = 1;
    }
    for (int64_t k = 1; k < m && count == k; ++k) {
      if (!keep_drafting(probs.data(), static_cast<int>(k - 1))) break;
      if (!conditional) {
        if (cudaGraphLaunch(step_graphs[static_cast<size_t>(bank)][static_cast<size_t>(k)], stream) != cudaSuccess) {
          stream_dirty = true;
          error = std::string("mtp draft step: ") + cudaGetErrorString(cudaGetLastError());
          return false;
        }
        cudaStreamQuery(stream);
      }
      read_ahead(drafts_out[k - 1]);
      wait_draft_word(k);
      if (out_ids[k] < 0) {
        first_seen = false;  // the card stopped drafting (or went idle)
        break;
      }
      drafts_out[k] = out_ids[k];
      probs[static_cast<size_t>(k)] = out_probs[k];
      ++count;
    }
    if (count > 0 && keep_drafting(probs.data(), static_cast<int>(count - 1))) read_ahead(drafts_out[count - 1]);
    if (!first_seen || stamps || spec_log_rows) {
      if (cudaStreamSynchronize(stream) != cudaSuccess) {
        error = std::string("mtp draft: ") + cudaGetErrorString(cudaGetLastError());
        return false;
      }
      stream_dirty = false;
    } else {
      stream_dirty = true;  // the conditional graph may still run steps the host stopped waiting for
    }
  }
  run_on_draft();
  steps_planned = static_cast<int32_t>(m);
  for (int64_t i = 0; i < T - 1; ++i) {
    if (i < count) {
      if (probs_out) probs_out[i] = probs[static_cast<size_t>(i)];
      continue;
    }
    drafts_out[i] = 0;
    if (probs_out) probs_out[i] = 0;
  }
  if (n_out) *n_out = static_cast<int32_t>(count);
  draft_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  ++drafts;
  return true;
}

bool MtpDrafter::relay_rows(int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int32_t* drafts_out,
                            std::string& error, float* probs_out, int32_t* n_out) {
  core::DeviceScope scope(device);
  if (relay_src && relay && n > 0 && n <= T &&
      cudaMemcpyAsync(relay, relay_src, static_cast<size_t>(n) * row_floats() * 4, cudaMemcpyDefault, stream) !=
          cudaSuccess) {
    cudaGetLastError();
    error = "mtp: relaying the window rows failed";
    return false;
  }
  return draft(n, window_ids, p, a, drafts_out, error, probs_out, n_out);
}

bool MtpDrafter::stage_commit(const float* rows, int64_t n, const int32_t* window_ids, int64_t p, int64_t a,
                              int32_t* drafts_out, std::string& error, float* probs_out, int32_t* n_out) {
  core::DeviceScope scope(device);
  if (rows != rows_src) {
    if (!rows_src || n < 1 || n > T ||
        cudaMemcpyAsync(const_cast<float*>(rows_src), rows, static_cast<size_t>(n) * row_floats() * 4,
                        cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
      cudaGetLastError();
      error = "mtp: staging the window rows failed";
      return false;
    }
  }
  return draft(n, window_ids, p, a, drafts_out, error, probs_out, n_out);
}

bool MtpDrafter::stage_rows(int32_t store, const float* rows, int64_t n, const int32_t* window_ids, int64_t p,
                            int64_t a, int32_t* drafts_out, std::string& error, float* probs_out, int32_t* n_out) {
  core::DeviceScope scope(device);
  if (!flush_store(store, error) || !swap_kv(store, error)) return false;
  if (rows != rows_src) {
    if (!row_staging) {
      error = "mtp: no row staging";
      return false;
    }
    const size_t bytes = static_cast<size_t>(n) * row_floats() * 4;
    if (!rows_src || n < 1 || n > T ||
        cudaMemcpyAsync(row_staging, rows, bytes, cudaMemcpyDeviceToDevice, stream) != cudaSuccess ||
        cudaMemcpyAsync(const_cast<float*>(rows_src), row_staging, bytes, cudaMemcpyDeviceToDevice, stream) !=
            cudaSuccess) {
      cudaGetLastError();
      error = "mtp: staging the window rows failed";
      return false;
    }
  }
  return draft(n, window_ids, p, a, drafts_out, error, probs_out, n_out);
}

}  // namespace trevik::models::qwen4exp
