// The routed experts of a prompt chunk's MoE layer.
#include "models/qwen4exp/prefill/experts.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/cpu/int8_blocks.h"
#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/lowp/moe_fp4.h"
#include "prefill/mmq/mmq.h"
#include "platform/progress_record.h"

namespace trevik::models::qwen4exp {

namespace {

// A layer whose gate type equals this has its CPU share run on int8 activation blocks when the CPU
// has AVX2; any other layer, or a CPU without AVX2, uses the rows that the format's own `convert`
// writes.
constexpr int32_t kQ2_0 = 42;
constexpr int32_t kLayerRing = 32;  // slots of the per-layer ring
// Experts in flight in it. An MMQ batch that reads in place holds its slots until its 16th
// expert: a slot's next fill (32 ring uses later, at least 17 GPU experts past that batch's end)
// is queued only after the batch released it.
constexpr int32_t kAhead = 16;

// The quantized CPU inputs are laid out at a stride of kQuantizedRowBytes and each row is written
// through a cast to Int8ActivationBlocks, so a larger struct would spill into the next token's
// row.
static_assert(sizeof(kernels::cpu::Int8ActivationBlocks) <= ExpertsHost::kQuantizedRowBytes);

constexpr const char* kLayerStage = "reading the prompt (batched): layer";

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// An unset function counts as "no", so a chunk without a given tier can leave its callback empty.
bool has(const std::function<bool(int32_t, int32_t)>& f, int32_t l, int32_t e) { return f && f(l, e); }

// Releases every entry of the layer not yet released, so the copy thread never waits on them.
void release_layer(ExpertStream& stream, int32_t layer, cudaStream_t compute) {
  // Entry numbers run over the whole chunk, not per layer. With a layer at [40, 52) and 45 entries
  // consumed, release(51) hands back 45 to 51 in one go. A layer without entries must be skipped,
  // because end - 1 would then name an entry of an earlier layer.
  const int64_t first = stream.first(layer), end = stream.first(layer + 1);
  if (end > first && stream.consumed() < end) stream.release(end - 1, compute);
}

}  // namespace

// All sizes are in bytes. Token buffers grow with the tokens, the intermediate ones with the picks
// p = tokens * picks: 1,000 tokens with 8 picks and ffn 640 give 4,000 bytes of token scales and 2
// * 8,000 * 640 = 10,240,000 bytes for `mid`. Tokens, picks and experts are raised to at least 1,
// so an empty chunk still gets valid sizes.
Fp4GroupSizes fp4_group_sizes(int64_t tokens, int64_t picks, int64_t width, int64_t ffn, int32_t experts) {
  Fp4GroupSizes z;
  const int64_t t = std::max<int64_t>(tokens, 1), p = t * std::max<int64_t>(picks, 1);
  // The plan and the padded buffers are sized for one batch, not for the layer, because the
  // batches reuse them one after another. Padding is added per expert, so the batch size enters
  // the padded sizes beside p.
  const int32_t batch = std::max(1, std::min(experts, prefill::fused::kMaxBatch));
  z.tokens = prefill::fp4::quantized_bytes(static_cast<uint64_t>(t), width);
  z.token_scales = 4 * static_cast<uint64_t>(t);
  z.workspace = static_cast<uint64_t>(prefill::fused::group_bytes(p, std::max(experts, 1)));
  z.plan = 4 * static_cast<uint64_t>(batch + 1);
  z.mid = 2 * static_cast<uint64_t>(p * ffn);
  z.mid_q = static_cast<uint64_t>(prefill::fp4::token_tile_bytes(p, ffn, batch));
  z.mid_scales = 4 * static_cast<uint64_t>(prefill::fp4::padded_rows(p, batch));
  return z;
}

ExpertsHost::~ExpertsHost() {
  // A copy into `activations` may still be queued on this stream, so it is drained before the
  // events go and the page-locked memory is freed.
  if (stream) (void)cudaStreamSynchronize(stream);
  for (cudaEvent_t e : {a, b, c, d})
    if (e) (void)cudaEventDestroy(e);
  if (stream) (void)cudaStreamDestroy(stream);
  if (activations) (void)cudaFreeHost(activations);
  if (rows) (void)cudaFreeHost(rows);
}

// ---------------------------------------------------------------- Experts

Experts::~Experts() { drop_cpu_task(); }

// Blocks until the task has ended, because it reads and writes the host buffers of the chunk.
// Moving the future out first leaves cpu_task_ invalid, so a second call returns at once.
void Experts::drop_cpu_task() {
  if (!cpu_task_.valid()) return;
  std::future<bool> task = std::move(cpu_task_);
  (void)task.get();
}

void Experts::choose_fused() {
  // Both flags are cleared first, so no earlier choice survives the early return below.
  fused_native_ = fused_int8_ = false;
  // The fused kernels are built for one geometry (2560 wide, experts of 640) and walk every
  // expert of the layer from the cache or the stream. The chunk's peer share holds experts that
  // are in neither, so a chunk with one keeps the Group path. They work in the chunk's buffers,
  // so a chunk the reader laid out no room for keeps it too.
  if (!c_.mmq || !c_.stream || !c_.ring || !c_.host || c_.share || c_.width != prefill::fused::kHidden ||
      c_.ffn != prefill::fused::kExpert || c_.experts < 1 || c_.experts > prefill::fused::kMaxExperts ||
      !c_.fused_groups.hold(c_.tokens, c_.tokens * c_.top_k, c_.experts))
    return;
  // With a layout the blobs are read in their own format, so the three tensor types decide.
  // Without one only the device is asked, and fused_int8_ stands without fused_native_, which
  // sends run_fused_int8 to the plain quantizer and kernels.
  if (const kernels::cpu::ActivationFormat* row = c_.rows.layout) {
    fused_native_ = prefill::fused::supports(row->gate_type, row->down_type, row->up_type);
    fused_int8_ = fused_native_;
  } else {
    fused_int8_ = prefill::fused::device_sm80();
  }
}

// Picks one path per layer in a fixed order: the fused int8 kernels, then the flat NVFP4 pass,
// then the Group path. Within the Group path fp4_group_ selects NVFP4 batches, and when it is
// false the MMQ or dequantised products run. At most one of the three flags fused_int8_, flat_fp4_
// and fp4_group_ is set.
void Experts::choose_path() {
  choose_fused();
  flat_fp4_ = fp4_group_ = false;
  if (fused_int8_) return;
  const bool fp4_layer = c_.mmq && c_.rows.layout &&
                         fp4_group_layer(*c_.rows.layout, c_.width, c_.ffn, c_.tokens, c_.fp4_group_tokens);
  // The flat pass codes its intermediate at 512 or 640 values and multiplies whole 128-row tiles;
  // the grouping and the planner take 1 to 1,024 experts.
  flat_fp4_ = fp4_layer && c_.stream && c_.ring && !c_.share && !c_.share_slot &&
              (c_.ffn == 512 || c_.ffn == 640) && c_.width % 128 == 0 && c_.experts >= 1 &&
              c_.experts <= prefill::fused::kMaxExperts && c_.fp4_groups.hold(c_.tokens, c_.tokens * c_.top_k);
  // The fallback for an NVFP4 layer that the flat pass cannot take, for instance when there is no
  // stream or a peer share exists. It needs the host-built offset table and the row buffers that
  // the Group path fills.
  fp4_group_ = !flat_fp4_ && fp4_layer && c_.offset_table && c_.rows.fp4.tokens && c_.rows.swiglu_f32;
}

bool Experts::run(std::string& error) {
  bool ok = false;
  choose_path();
  if (fused_int8_) return run_fused_int8(error) && finish(error);
  if (flat_fp4_) return run_fused_fp4(error) && finish(error);
  {
    Group group(*this);
    // The order matters: `route` fills the split that every later step reads and queues the
    // activation copy that the CPU task waits for. The CPU task and the peer start before the GPU
    // experts, so all three shares can overlap.
    ok = group.route(error) && group.cpu_start(error) && group.prepare_activations(error) &&
         group.peer_experts(error) && group.stage_layer(error) && group.run_gpu(error);
    if (!ok) {
      // After a failure the CPU task and the peer may still be working on the chunk's buffers, so
      // both are brought to an end before returning. The peer's own message goes to a scratch
      // string, which keeps the first error for the caller.
      drop_cpu_task();
      if (peer_running_) {
        std::string scratch;
        (void)c_.share->finish(c_.compute, scratch);
        peer_running_ = false;
      }
    }
  }  // the Group ends here: its unread staging items are cancelled
  return ok && finish(error);
}

// Brings the shares together before the combine. After a fused path no CPU task or peer share was
// started, so only the prefetch request and the combine remain.
bool Experts::finish(std::string& error) {
  const int64_t P = c_.tokens * c_.top_k;
  if (cpu_task_.valid()) {
    ExpertsHost& h = *c_.host;
    (void)cudaEventRecord(h.d, c_.compute);
    // The rows in h.rows are complete only once the task has returned, so the upload must be
    // queued after `get`. The CPU experts own the last rows of the outputs: with P = 8,000 and
    // cpu_rows = 500 the copy lands at row 7,500.
    std::future<bool> task = std::move(cpu_task_);
    (void)task.get();
    (void)cudaMemcpyAsync(c_.rows.outputs + (P - split_.cpu_rows) * c_.width, h.rows,
                          static_cast<size_t>(split_.cpu_rows * c_.width) * sizeof(float), cudaMemcpyHostToDevice,
                          c_.compute);
    if (c_.counters) {
      c_.counters->experts_on_cpu += split_.cpu_experts;
      c_.counters->cpu_share_seen = c_.cpu_share;
    }
  }
  if (peer_running_) {
    // Cleared before the call, so a share whose `finish` fails is not finished a second time.
    peer_running_ = false;
    if (!c_.share->finish(c_.compute, error)) return false;
  }
  if (!(c_.layer == 0 && c_.ple_on) && c_.lookahead.prepare) c_.lookahead.prepare(c_.layer + 1);
  // The combine is queued on the compute stream behind the GPU products and the CPU rows' upload,
  // so stream order alone makes it read finished outputs. pair_position tells it which output row
  // belongs to each pick.
  prefill::moe_combine(c_.rows.outputs, c_.pair_position, c_.weights, c_.shared_out, c_.shared_gate, c_.sublayer_out,
                       c_.tokens, c_.top_k, c_.compute);
  return true;
}

// ---------------------------------------------------------------- Group

Experts::Group::~Group() {
  // staged_ is set only after `submit` accepted the list, so a Group that streamed, or failed
  // before that, leaves the staging alone.
  if (staged_ && c_.staging) c_.staging->cancel();
}

// Brings the picks to the host, splits the experts between GPU, CPU and peer, and uploads the
// resulting row order. This is the step of the Group path where the host must wait for the router,
// since the split depends on the ids.
bool Experts::Group::route(std::string& error) {
  ExpertsHost& h = *c_.host;
  const int64_t P = c_.tokens * c_.top_k;
  h.ids.resize(static_cast<size_t>(P));
  if (P > 0)
    (void)cudaMemcpyAsync(h.ids.data(), c_.ids, static_cast<size_t>(P) * sizeof(int32_t), cudaMemcpyDeviceToHost,
                          c_.compute);
  // Queued before the wait below, so the copy of the activations can already run while the host is
  // still waiting and splitting.
  if (c_.cpu_allowed && !cpu_activations(error)) return false;
  platform::watchdog_stage("reading the prompt (batched): waiting for the GPU (attention, router) at layer", c_.layer,
                           c_.first_token);
  (void)cudaStreamSynchronize(c_.compute);
  platform::watchdog_stage(kLayerStage, c_.layer, c_.first_token);

  const int32_t l = c_.layer;
  // The next layer's early routing is on the host now too: its rows per expert, for the prefetch
  // that `finish` asks for.
  ExpertLookahead& ahead = c_.lookahead;
  if (ahead.next_ids && ahead.next_counts && ahead.marker) {
    // Counts the picks per expert of the next layer: ids 3, 7, 3 give two rows to expert 3 and one
    // to expert 7. Ids outside the expert range are skipped rather than counted. The marker is
    // written last and names the layer the counts belong to.
    std::fill(ahead.next_counts, ahead.next_counts + c_.experts, 0);
    for (int64_t p = 0; p < P; ++p) {
      const int32_t e = ahead.next_ids[p];
      if (e >= 0 && e < c_.experts) ++ahead.next_counts[e];
    }
    *ahead.marker = l + 1;
  }
  ExpertSplitInputs in;
  in.experts = c_.experts;
  in.top_k = c_.top_k;
  in.ids = h.ids.data();
  in.pairs = P;
  in.resident = [&](int32_t e) { return has(c_.places.resident, l, e); };
  in.share_tier = [&](int32_t e) { return has(c_.places.share_tier, l, e); };
  in.in_peer_tier = [&](int32_t e) { return has(c_.peer_tier, l, e); };
  // Only an expert that is not held in RAM and has a known place in the pack counts as a file
  // read. The file and offset are looked up just for the yes or no; `stage_layer` asks for them
  // again.
  in.needs_file_read = [&](int32_t e) {
    int32_t file = -1;
    uint64_t offset = 0;
    return !has(c_.places.ram_resident, l, e) && c_.places.file_location &&
           c_.places.file_location(l, e, &file, &offset);
  };
  // The same test as in `peer_experts`. If the two differed, the split could hand experts to a
  // peer that is then never started, and their rows would stay unwritten.
  in.peer_pick = c_.share != nullptr && c_.mmq;
  in.peer_capacity = c_.share_capacity;
  in.cpu_allowed = c_.cpu_allowed;
  in.cpu_share = c_.cpu_share;
  if (!route_experts(in, s_, error)) return false;

  // The arrays are copied into the chunk's host buffers so that the uploads read from memory that
  // outlives this Group.
  h.pair_position = s_.pair_position;
  h.position_row = s_.position_row;
  if (P > 0) {
    (void)cudaMemcpyAsync(c_.pair_position, h.pair_position.data(), static_cast<size_t>(P) * sizeof(int32_t),
                          cudaMemcpyHostToDevice, c_.compute);
    (void)cudaMemcpyAsync(c_.position_row, h.position_row.data(), static_cast<size_t>(P) * sizeof(int32_t),
                          cudaMemcpyHostToDevice, c_.compute);
  }
  return true;
}

bool Experts::Group::cpu_activations(std::string& error) {
  ExpertsHost& h = *c_.host;
  const int64_t need = c_.tokens * c_.width;
  // The buffer only grows. A chunk of 2,048 tokens at width 2,560 needs 5,242,880 floats, about 21
  // MB page-locked, and later layers of that size reuse it.
  if (h.activation_floats < need) {
    platform::watchdog_stage("reading the prompt (batched): the CPU share's activations, page-locked at layer",
                             c_.layer, c_.first_token);
    // An earlier layer's copy could still be writing to the old buffer. Pointer and size are then
    // reset before the new allocation, so a failure leaves an empty buffer that neither the next
    // call nor the destructor frees again.
    if (h.stream) (void)cudaStreamSynchronize(h.stream);
    if (h.activations) (void)cudaFreeHost(h.activations);
    h.activations = nullptr;
    h.activation_floats = 0;
    void* p = nullptr;
    if (cudaHostAlloc(&p, static_cast<size_t>(need) * sizeof(float), 0) != cudaSuccess) {
      (void)cudaGetLastError();
      error = "prefill: cannot allocate the CPU experts' activations";
      return false;
    }
    h.activations = static_cast<float*>(p);
    h.activation_floats = need;
  }
  // Stream and events are made all or nothing: a non-null stream means that all four events exist.
  // That is why the failure branch destroys and nulls each of them, and the next call can try
  // again.
  if (!h.stream) {
    bool ok = cudaStreamCreateWithFlags(&h.stream, cudaStreamNonBlocking) == cudaSuccess;
    ok = ok && cudaEventCreateWithFlags(&h.a, cudaEventDisableTiming) == cudaSuccess;
    ok = ok && cudaEventCreateWithFlags(&h.b, cudaEventDisableTiming) == cudaSuccess;
    // Events c and d keep timing, unlike a and b. `run_gpu` records c before the layer's GPU
    // experts and `finish` records d after them, so the pair brackets that work.
    ok = ok && cudaEventCreate(&h.c) == cudaSuccess;
    ok = ok && cudaEventCreate(&h.d) == cudaSuccess;
    if (!ok) {
      (void)cudaGetLastError();
      for (cudaEvent_t* e : {&h.a, &h.b, &h.c, &h.d}) {
        if (*e) (void)cudaEventDestroy(*e);
        *e = nullptr;
      }
      if (h.stream) (void)cudaStreamDestroy(h.stream);
      h.stream = nullptr;
      error = "prefill: cannot create the CPU experts' stream or events";
      return false;
    }
  }
  // The copy runs on its own stream so the compute stream can go on. Event a holds it back until
  // the rows exist, and event b marks its end, which the CPU task waits for before it touches
  // `activations`.
  const float* x = c_.f32_rows();
  (void)cudaEventRecord(h.a, c_.compute);
  (void)cudaStreamWaitEvent(h.stream, h.a, 0);
  (void)cudaMemcpyAsync(h.activations, x, static_cast<size_t>(need) * sizeof(float), cudaMemcpyDeviceToHost, h.stream);
  (void)cudaEventRecord(h.b, h.stream);
  platform::watchdog_stage(kLayerStage, c_.layer, c_.first_token);
  return true;
}

// Builds one job per CPU expert and starts a task that converts the needed token rows and runs the
// jobs on the pool. `finish` collects the task. Without CPU rows no task is started.
bool Experts::Group::cpu_start(std::string& error) {
  if (s_.cpu_rows <= 0) return true;
  ExpertsHost& h = *c_.host;
  const int64_t D = c_.width, T = c_.tokens;
  // The previous layer's upload out of h.rows may still be queued on the compute stream, so that
  // stream is drained before the buffer is freed. Twice the need is allocated: for 300 rows at
  // width 2,560 that is 1,536,000 floats, which serves later layers up to 600 rows.
  if (h.row_floats < s_.cpu_rows * D) {
    platform::watchdog_stage("reading the prompt (batched): the CPU share's rows, page-locked at layer", c_.layer,
                             c_.first_token);
    (void)cudaStreamSynchronize(c_.compute);
    if (h.rows) (void)cudaFreeHost(h.rows);
    h.rows = nullptr;
    h.row_floats = 0;
    void* p = nullptr;
    if (cudaHostAlloc(&p, 2 * static_cast<size_t>(s_.cpu_rows * D) * sizeof(float), 0) != cudaSuccess) {
      (void)cudaGetLastError();
      error = "prefill: cannot allocate the CPU experts' rows";
      return false;
    }
    h.rows = static_cast<float*>(p);
    h.row_floats = 2 * s_.cpu_rows * D;
    platform::watchdog_stage(kLayerStage, c_.layer, c_.first_token);
  }
  // The sorted row at which the CPU share begins. With 8,000 picks and 500 CPU rows it is 7,500,
  // so sorted row 7,620 is written to row 120 of h.rows.
  const int64_t first = c_.tokens * c_.top_k - s_.cpu_rows;
  const kernels::cpu::ActivationFormat& row = *c_.layout_row;
  const bool quantized = row.gate_type == kQ2_0 && kernels::cpu::cpu_has_avx2();
  const uint64_t W = c_.converted_width;
  const uint64_t stride = quantized ? ExpertsHost::kQuantizedRowBytes : W;
  std::vector<uint8_t>& inputs = quantized ? h.quantized : h.converted;
  // The resize has to come before the jobs are built, because they keep raw pointers into this
  // vector.
  if (inputs.size() < static_cast<size_t>(T) * stride) inputs.resize(static_cast<size_t>(T) * stride, 0);
  // Marks the token rows that some CPU expert reads. The task converts only those, and a token
  // picked by two CPU experts is converted once and shared by both jobs.
  h.row_flags.assign(static_cast<size_t>(T), 0);
  h.jobs.clear();
  for (int32_t e = 0; e < c_.experts; ++e) {
    if (s_.cpu_flags.empty() || !s_.cpu_flags[static_cast<size_t>(e)]) continue;
    const uint8_t* blob = c_.places.blob ? c_.places.blob(c_.layer, e) : nullptr;
    if (!blob) {
      error = "prefill: expert source has no blob";
      return false;
    }
    kernels::cpu::CpuJob job;
    job.blob = blob;
    job.rows = s_.counts[static_cast<size_t>(e)];
    for (int32_t j = 0; j < job.rows; ++j) {
      // q is the row in expert order, r the token it came from: inputs are addressed by token,
      // outputs by sorted row.
      const int64_t q = s_.offsets[static_cast<size_t>(e)] + j;
      const int32_t r = s_.position_row[static_cast<size_t>(q)];
      h.row_flags[static_cast<size_t>(r)] = 1;
      const uint8_t* input = inputs.data() + static_cast<size_t>(r) * stride;
      (quantized ? job.aux[j] : job.in[j]) = input;
      job.out[j] = h.rows + (q - first) * D;
    }
    h.jobs.push_back(job);
  }
  // The task is given only the chunk's own objects and plain values, nothing of the Group, because
  // the Group is destroyed before `finish` joins the task. The jobs and buffers it uses live in
  // the host struct and must stay unchanged until then.
  const int device = c_.device;
  kernels::cpu::ExpertPool* pool = c_.pool;
  ExpertsHost* host = &h;
  x_.cpu_task_ = std::async(std::launch::async, [host, &row, pool, quantized, T, D, stride, device] {
    // The current CUDA device is a per-thread setting, so the task's thread selects the chunk's
    // device before its CUDA call and puts the previous one back at the end.
    int previous = -1;
    (void)cudaGetDevice(&previous);
    if (previous != device) (void)cudaSetDevice(device);
    // The clock starts before the wait for event b, so cpu_ms also contains the time spent waiting
    // for the activations to arrive.
    const auto t0 = std::chrono::steady_clock::now();
    (void)cudaEventSynchronize(host->b);
    std::vector<uint8_t>& in = quantized ? host->quantized : host->converted;
    for (int64_t r = 0; r < T; ++r) {
      if (!host->row_flags[static_cast<size_t>(r)]) continue;
      const float* x = host->activations + r * D;
      uint8_t* dst = in.data() + static_cast<size_t>(r) * stride;
      if (quantized) {
        kernels::cpu::quantize_activation_blocks(x, static_cast<int>(D),
                                                 reinterpret_cast<kernels::cpu::Int8ActivationBlocks*>(dst));
      } else {
        row.convert(x, dst);
      }
    }
    pool->run(row, host->jobs.data(), static_cast<int>(host->jobs.size()));
    host->cpu_ms = ms_since(t0);
    if (previous >= 0 && previous != device) (void)cudaSetDevice(previous);
    return true;
  });
  return true;
}

// Puts the token rows into the one form that the chosen product reads: NVFP4 rows in token order,
// q8 rows in expert order, or half-precision rows in expert order. The sorted forms hold one row
// per pick, the NVFP4 form one per token.
bool Experts::Group::prepare_activations(std::string& error) {
  const int64_t P = c_.tokens * c_.top_k;
  if (x_.fp4_group_) {
    // The NVFP4 batches read the token rows through the position rows.
    if (c_.tokens > 0)
      prefill::fp4::quantize_tokens(c_.f32_rows(), c_.tokens, c_.width, c_.width, c_.rows.fp4.tokens,
                                    c_.rows.fp4.token_scales, c_.compute);
  } else if (c_.mmq_products) {
    // The sorted q8_1 rows: row q quantizes input row position_row[q].
    if (P > 0)
      prefill::mmq::quantize(c_.f32_rows(), c_.position_row, c_.rows.sorted_q8, c_.mmq_layer.gate_type, c_.width,
                             c_.width, P, c_.compute);
  } else {
    if (!c_.rows.sorted_f16) {
      error = "prefill: layer " + std::to_string(c_.layer) +
              "'s experts take the dequantised path, for which the chunk's layout holds no rows";
      return false;
    }
    sort_activations(c_.rows_f16, c_.position_row, c_.rows.sorted_f16, P, c_.width, c_.compute);
  }
  // The host copy is kept as well, since the MMQ and NVFP4 batch steps in `run_gpu` are handed
  // both the host and the device table.
  if (c_.mmq && c_.offset_table) {
    ExpertsHost& h = *c_.host;
    h.offset_table = gpu_offset_table(s_);
    (void)cudaMemcpyAsync(c_.offset_table, h.offset_table.data(), h.offset_table.size() * sizeof(int32_t),
                          cudaMemcpyHostToDevice, c_.compute);
  }
  return true;
}

bool Experts::Group::peer_experts(std::string& error) {
  // Set before the share is started, so when the start fails `run` still finishes the share.
  x_.peer_running_ = c_.mmq && c_.share != nullptr && !s_.peer_experts.empty();
  if (!x_.peer_running_) return true;
  const auto list = peer_expert_list(s_, c_.share_blob, c_.share_launch_rows);
  return qwen4exp::peer_experts(*c_.share, c_.share_layer, s_, list, c_.f32_rows(), static_cast<int32_t>(c_.tokens),
                                c_.rows.outputs, c_.width, c_.compute, error);
}

// The main card's cache comes first: a resident expert has no remote blob here even if another
// card holds one too.
const void* Experts::Group::remote_expert(int32_t e) const {
  if (has(c_.places.resident, c_.layer, e)) return nullptr;
  return c_.places.remote ? c_.places.remote(c_.layer, e) : nullptr;
}

bool Experts::Group::stage_layer(std::string& error) {
  const size_t g = s_.gpu_experts.size();
  slot_.assign(g, -1);
  staging_.assign(g, -1);
  // With a stream its copy thread brings in the missing experts. The two lists keep their -1
  // entries and no staging list of this Group exists.
  if (c_.stream) return true;
  const int32_t l = c_.layer;
  std::vector<prefill::StagingItem> items;
  for (size_t i = 0; i < g; ++i) {
    const int32_t e = s_.gpu_experts[i];
    // Leaves exactly the experts that reach the last branch of `fill_slot`. The tests there have
    // to agree with these, or that branch would find a staging index of -1.
    if (has(c_.places.resident, l, e) || remote_expert(e) || has(c_.places.ram_resident, l, e)) continue;
    // An expert the look-ahead already copied into a spare slot is read from there.
    if (lookahead_slot(e) >= 0) continue;
    const uint8_t* blob = c_.places.blob ? c_.places.blob(l, e) : nullptr;
    if (!blob) {
      error = "prefill: expert source has no blob";
      return false;
    }
    // Items are numbered in the order of gpu_experts, the same order in which `fill_slot` later
    // consumes them.
    staging_[i] = static_cast<int32_t>(items.size());
    prefill::StagingItem item;
    item.host = blob;
    item.bytes = c_.places.blob_bytes ? c_.places.blob_bytes(l) : 0;
    int32_t file = -1;
    uint64_t offset = 0;
    if (c_.places.file_location && c_.places.file_location(l, e, &file, &offset)) {
      item.file = file;
      item.offset = offset;
    }
    items.push_back(item);
  }
  if (items.empty()) return true;
  if (!c_.staging) {
    error = "prefill: expert source has no blob";
    return false;
  }
  if (!c_.staging->submit(std::move(items), error)) return false;
  staged_ = true;
  return true;
}

int32_t Experts::Group::lookahead_slot(int32_t e) const {
  const ExpertLookahead& ahead = c_.lookahead;
  // The slot table belongs to a single layer, so a look-ahead made for another layer answers -1
  // and the expert is fetched the normal way.
  return ahead.beside > 0 && ahead.layer == c_.layer && ahead.slots ? ahead.slots[e] : -1;
}

void Experts::Group::wait_for_free(int32_t s) {
  ExpertRing& ring = *c_.ring;
  // A batch records one free event for all its slots, so the event to wait for is the one `order`
  // names: after a batch read slots 4, 5 and 6, a new copy into slot 4 waits for the event of slot
  // 6. A slot that no copy has used yet has no reader to wait for.
  if (ring.used[static_cast<size_t>(s)])
    (void)cudaStreamWaitEvent(c_.copy, ring.free[static_cast<size_t>(ring.order[static_cast<size_t>(s)])], 0);
}

bool Experts::Group::fill_slot(size_t j, std::string& error) {
  const int32_t l = c_.layer, e = s_.gpu_experts[j];
  // slot_[j] stays -1, which `run_gpu` takes to mean that the blob is read from the cache.
  if (has(c_.places.resident, l, e)) return true;
  if (const int32_t s = lookahead_slot(e); s >= 0) {
    slot_[j] = s;
    return true;
  }
  ExpertRing& ring = *c_.ring;
  // Slots are handed out by a running cursor, not by j, because resident and looked-ahead experts
  // take none. After slot 31 comes slot 0 again.
  const int32_t s = cursor_;
  cursor_ = (cursor_ + 1) % kLayerRing;
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t bytes = c_.places.blob_bytes ? c_.places.blob_bytes(l) : 0;
  uint8_t* dst = ring.slots[static_cast<size_t>(s)];
  if (const void* r = remote_expert(e)) {
    wait_for_free(s);
    if (c_.peer_stage && c_.peer_stage->ready() && c_.peer_stage->peer_device() == c_.peer_device)
      c_.peer_stage->copy(dst, r, bytes, c_.copy);
    else
      (void)cudaMemcpyPeerAsync(dst, c_.device, r, c_.peer_device, bytes, c_.copy);
    if (c_.counters) ++c_.counters->experts_by_dma;
  } else if (has(c_.places.ram_resident, l, e)) {
    const uint8_t* blob = c_.places.blob ? c_.places.blob(l, e) : nullptr;
    if (!blob) {
      error = "prefill: expert source has no blob";
      return false;
    }
    wait_for_free(s);
    (void)cudaMemcpyAsync(dst, blob, bytes, cudaMemcpyHostToDevice, c_.copy);
    if (c_.counters) ++c_.counters->experts_by_dma;
  } else {
    // Blocks the host until the blob has been read into its staging buffer. The buffer's event is
    // recorded behind the copy and before `consume`, so once the item is given back the event
    // already stands for this last read.
    const int64_t d = staging_[j];
    (void)c_.staging->wait_ready(d);
    wait_for_free(s);
    (void)cudaMemcpyAsync(dst, c_.staging->buffer(d), bytes, cudaMemcpyHostToDevice, c_.copy);
    (void)cudaEventRecord(c_.staging->event(d), c_.copy);
    c_.staging->consume(d + 1);
  }
  (void)cudaEventRecord(ring.ready[static_cast<size_t>(s)], c_.copy);
  ring.used[static_cast<size_t>(s)] = 1;
  slot_[j] = s;
  if (c_.counters) {
    c_.counters->stream_host_ms += ms_since(t0);
    ++c_.counters->experts_streamed;
  }
  return true;
}

// Runs the GPU share in expert order, either from the chunk stream or through the 32-slot layer
// ring. The product is fixed once per layer: NVFP4 batches, MMQ in one of its read modes, or
// dequantised multiplication.
bool Experts::Group::run_gpu(std::string& error) {
  if (c_.cpu_allowed && c_.host->c) (void)cudaEventRecord(c_.host->c, c_.compute);
  for (DequantPair& p : c_.rows.pairs) p.holds = -1;
  const int32_t l = c_.layer;
  auto resident_blob = [&](int32_t e) -> const uint8_t* {
    return has(c_.places.resident, l, e) && c_.resident_blob ? c_.resident_blob(l, e) : nullptr;
  };
  const kernels::cpu::ActivationFormat* row = c_.rows.layout;
  const bool fp4 = x_.fp4_group_;
  if (!s_.gpu_experts.empty() && row && !fp4 && !c_.mmq_products && !dequant_takes(*row, c_.width, c_.ffn) &&
      !(c_.rows.side && exl3_dequant_takes(*row, c_.width, c_.ffn))) {
    error = "prefill: layer " + std::to_string(l) + ": no prompt product takes its experts (gate type " +
            std::to_string(row->gate_type) + ", up type " + std::to_string(row->up_type < 0 ? row->gate_type : row->up_type) +
            ", down type " + std::to_string(row->down_type) + ")";
    // The copy thread still waits for the layer's entries to come back.
    if (c_.stream)
      for (int64_t n = c_.stream->first(l), end = c_.stream->first(l + 1); n < end; ++n) c_.stream->release(n, c_.compute);
    return false;
  }
  int64_t resident_uses = 0;
  bool ok = true;
  // Only MMQ products with batched reads enabled choose a mode; everything else stays on `gather`.
  // A `batched` read also gets the stream, because its batches hold stream entries and have to
  // release them; `pointers` works on ring slots alone.
  const MmqRead read = !fp4 && c_.mmq_products && c_.mmq_batched_reads
                           ? mmq_read_for(c_.mmq_layer, c_.stream != nullptr, c_.width, c_.ffn)
                           : MmqRead::gather;
  batch_.reset(read, c_.ring, read == MmqRead::batched ? c_.stream : nullptr);
  auto batched = [&](size_t i, const uint8_t* blob, int32_t slot, int64_t entry) {
    mmq_batch_expert(s_, c_.host->offset_table, c_.offset_table, static_cast<int64_t>(i), blob, slot, entry, c_.rows,
                     c_.mmq_layer, batch_, c_.width, c_.ffn, c_.compute);
  };
  // The EXL3 side stream's look-ahead takes following experts that need no ring slot.
  c_.rows.unslotted = [&](int64_t j) -> const uint8_t* {
    // Without a stream an expert with a slot is refused. An expert not filled yet also shows -1,
    // but resident_blob then returns null unless it really is in the cache.
    if (!c_.stream && (static_cast<size_t>(j) >= slot_.size() || slot_[static_cast<size_t>(j)] >= 0)) return nullptr;
    return resident_blob(s_.gpu_experts[static_cast<size_t>(j)]);
  };
  Fp4Layer fp4_layer;
  fp4_layer.row = row;
  fp4_layer.position_row = c_.position_row;
  fp4_layer.tokens = c_.tokens;
  fp4_layer.width = c_.width;
  fp4_layer.ffn = c_.ffn;
  fp4_.reset(c_.ring, fp4 ? c_.stream : nullptr);
  auto fp4_add = [&](size_t i, const uint8_t* blob, int32_t slot, int64_t entry) {
    fp4_expert(s_, c_.host->offset_table, c_.offset_table, static_cast<int64_t>(i), blob, slot, entry, c_.rows,
               fp4_layer, fp4_, c_.compute);
  };
  ExpertProduct product;
  // Left empty for NVFP4 and for dequantised layers. `compute` tests for that, and the streamed
  // run is handed it as it is.
  if (c_.mmq_products && !fp4) {
    product = [this](int64_t i, const uint8_t* blob, const std::function<void()>& read) {
      mmq_expert(s_, c_.host->offset_table, c_.offset_table, i, blob, c_.rows, c_.mmq_layer, c_.width, c_.ffn, read,
                 c_.compute);
    };
  }
  auto compute = [&](size_t i, const uint8_t* blob, int32_t slot) {
    if (fp4) {
      fp4_add(i, blob, slot, -1);
      return;
    }
    if (read == MmqRead::pointers) {
      batched(i, blob, slot, -1);
      return;
    }
    if (!product) {
      if (!dequant_expert(*c_.gemm, s_, static_cast<int64_t>(i), blob, c_.rows, c_.width, c_.ffn, c_.ring, slot,
                          c_.compute)) {
        // The failed product did not hand the slot back, so it is released here.
        if (slot >= 0) c_.ring->release(&slot, 1, c_.compute);
        error = kNoSideStream;
        ok = false;
      }
      return;
    }
    product(static_cast<int64_t>(i), blob, [&] {
      // Called by the product after its last read of the blob. Here the slot is guarded by its own
      // free event. A resident blob has slot -1 and nothing to release.
      if (slot >= 0) {
        (void)cudaEventRecord(c_.ring->free[static_cast<size_t>(slot)], c_.compute);
        c_.ring->order[static_cast<size_t>(slot)] = slot;
      }
    });
  };
  if (c_.stream) {
    HeldEntries held;
    if (read == MmqRead::batched) {
      // Entry n lies in slot n mod S: with 48 slots entry 100 is in slot 4. A resident expert
      // comes with entry -1 and gets slot -1. The add, pending and flush callbacks let the
      // streamed run close a batch that still holds entries.
      const int32_t S = c_.stream->ring_slots();
      held.add = [&, S](int64_t i, const uint8_t* blob, int64_t entry) {
        batched(static_cast<size_t>(i), blob, entry >= 0 ? static_cast<int32_t>(entry % S) : -1, entry);
      };
      held.pending = [&] { return batch_.pending > 0; };
      held.flush = [&] { mmq_gather_batch(c_.mmq_layer, c_.rows, batch_, c_.compute); };
    } else if (fp4) {
      const int32_t S = c_.stream->ring_slots();
      held.add = [&, S](int64_t i, const uint8_t* blob, int64_t entry) {
        fp4_add(static_cast<size_t>(i), blob, entry >= 0 ? static_cast<int32_t>(entry % S) : -1, entry);
      };
      held.pending = [&] { return fp4_.pending > 0; };
      held.flush = [&] { fp4_flush(c_.host->offset_table, c_.offset_table, c_.rows, fp4_layer, fp4_, c_.compute); };
    }
    ok = run_gpu_streamed(*c_.gemm, s_, l, *c_.stream, resident_blob, c_.rows, c_.width, c_.ffn, c_.compute,
                          &resident_uses, error, product, read == MmqRead::batched || fp4 ? &held : nullptr);
  } else {
    const size_t g = s_.gpu_experts.size();
    // The cursor of `fill_slot` runs over slots 0 to 31, so a smaller ring would be indexed past
    // its end.
    if (g > 0 && (!c_.ring || c_.ring->size() < kLayerRing)) {
      error = "prefill: the expert ring holds fewer than 32 slots";
      return false;
    }
    // Copies are queued up to 16 experts ahead: step 0 fills experts 0 to 15, step 1 adds expert
    // 16, and so on. The compute stream then waits only for the ready event of the expert it is
    // about to read.
    for (size_t i = 0; i < g && ok; ++i) {
      while (filled_ < g && filled_ < i + kAhead) ok = ok && fill_slot(filled_++, error);
      if (!ok) break;
      const int32_t s = slot_[i];
      if (s < 0) {
        const uint8_t* blob = resident_blob(s_.gpu_experts[i]);
        if (!blob) {
          error = "prefill: an expert is neither resident, streamed nor on the peer";
          ok = false;
          break;
        }
        ++resident_uses;
        compute(i, blob, -1);
        continue;
      }
      (void)cudaStreamWaitEvent(c_.compute, c_.ring->ready[static_cast<size_t>(s)], 0);
      compute(i, c_.ring->slots[static_cast<size_t>(s)], s);
    }
    // A failed layer leaves no slot of an unfinished batch unreleased.
    if (batch_.pending > 0) {
      c_.ring->release(batch_.slots, batch_.pending, c_.compute);
      batch_.pending = 0;
    }
    if (fp4_.pending > 0) {
      c_.ring->release(fp4_.slots, fp4_.pending, c_.compute);
      fp4_.pending = 0;
    }
  }
  x_.fp4_runs_ = fp4_.runs;
  c_.rows.unslotted = nullptr;
  if (c_.counters) c_.counters->experts_resident += resident_uses;
  return ok;
}

// ---------------------------------------------------------------- the fused paths

bool Experts::walk_fused(const std::function<void(const prefill::fused::Batch&)>& product, std::string& error) {
  namespace fused = prefill::fused;
  // Cuts the layer's experts 0 to E - 1 into consecutive batches and calls `product` for each. It
  // merges two sources: the cache, and the layer's stream entries, which must come in ascending
  // expert order for the single cursor n to match them.
  const int32_t l = c_.layer, E = c_.experts;
  ExpertStream& stream = *c_.stream;
  const int64_t first = stream.first(l), end = stream.first(l + 1);
  // Caps the streamed experts of one batch. The copy thread runs at most one ring ahead of the
  // releases, so a batch with more entries than slots would wait for a copy that cannot start
  // until the batch itself is released.
  const int32_t limit = fused_stream_limit(stream.ring_slots());
  const std::vector<StreamEntry>& list = stream.entries();
  int64_t n = first, resident_uses = 0;
  fused::Batch batch;
  int32_t e = 0;
  bool ok = true;
  while (e < E) {
    batch.first = e;
    int32_t streamed = 0;
    int64_t last = -1;
    for (; e < E && e - batch.first < fused::kMaxBatch; ++e) {
      const uint8_t*& blob = batch.blob[e - batch.first];
      if (n < end && list[static_cast<size_t>(n)].expert == e) {
        // The batch closes before this expert; e and n have not moved, so the same expert opens
        // the next batch.
        if (streamed == limit) break;
        blob = stream.slot(n);
        // Entries at first = 40 for experts 2 and 5 are met in that order: expert 2 reads
        // slot(40), expert 5 reads slot(41), and `last` ends at 41. Waiting for and releasing
        // `last` covers both.
        last = n++;
        ++streamed;
        continue;
      }
      blob = has(c_.places.resident, l, e) && c_.resident_blob ? c_.resident_blob(l, e) : nullptr;
      if (!blob) {
        error = "prefill: an expert is neither resident nor streamed";
        ok = false;
        break;
      }
      ++resident_uses;
    }
    if (!ok) break;
    batch.end = e;
    if (streamed > 0) {
      // The copy stream fills the slots in order: the last entry's ready event covers the batch.
      stream.wait_issued(last);
      (void)cudaStreamWaitEvent(c_.compute, stream.ready_event(last), 0);
    }
    product(batch);
    if (streamed > 0) stream.release(last, c_.compute);
  }
  // A failed layer hands every entry of the layer back too.
  release_layer(stream, l, c_.compute);
  if (c_.counters) c_.counters->experts_resident += resident_uses;
  return ok;
}

// Quantizes the tokens, groups the picks and runs the experts on the device. The ids are not
// copied to the host, so unlike `route` this path does not drain the compute stream to learn the
// split, and no expert goes to the CPU or a peer.
bool Experts::run_fused_int8(std::string& error) {
  namespace fused = prefill::fused;
  static std::once_flag said;
  std::call_once(said, [] { platform::log_info("trevik", "prompt experts on the fused int8 kernels"); });
  const int32_t E = c_.experts;
  const int64_t T = c_.tokens, P = T * c_.top_k, D = c_.width;
  // The chunk's buffers (checked to hold the chunk when the path was chosen).
  const FusedGroupBuffers& b = c_.fused_groups;
  if (T > 0) {
    const float* x = c_.f32_rows();
    if (fused_native_)
      fused::quantize_act_native(x, T, D, b.act, c_.compute);
    else
      fused::quantize_act(x, T, D, b.act, c_.compute);
  }
  // The grouping writes each pick's slot (its row of the outputs, read by the combine) and each
  // slot's token row.
  fused::group(c_.ids, P, c_.top_k, E, b.workspace, c_.pair_position, c_.position_row, c_.compute);
  fused::NativeGeom geom;
  // The geometry is read only by experts_native, so without a layout it keeps its defaults and is
  // not used.
  if (fused_native_) {
    const kernels::cpu::ActivationFormat& row = *c_.rows.layout;
    geom.gate_type = row.gate_type;
    geom.down_type = row.down_type;
    geom.up_type = row.up_type;
    geom.gate_row_bytes = static_cast<int64_t>(row.gate_row_bytes);
    geom.down_row_bytes = static_cast<int64_t>(row.down_row_bytes);
    geom.up_row_bytes = static_cast<int64_t>(row.up_row_bytes);
    geom.up_offset = static_cast<int64_t>(row.up_offset);
    geom.down_offset = static_cast<int64_t>(row.down_offset);
  }
  return walk_fused(
      [&](const fused::Batch& batch) {
        if (fused_native_)
          fused::experts_native(batch, geom, E, P, b.workspace, b.act, c_.position_row, b.hidden,
                                c_.rows.outputs, c_.compute);
        else
          fused::experts(batch, E, P, b.workspace, b.act, c_.position_row, b.hidden, c_.rows.outputs,
                         c_.compute);
      },
      error);
}

// The flat NVFP4 counterpart of run_fused_int8: the same grouping and batch walk, but each batch
// is planned first and then multiplied as one pass. Everything set in `d` before the walk holds
// for the whole layer; the callback fills in the rest per batch.
bool Experts::run_fused_fp4(std::string& error) {
  namespace fused = prefill::fused;
  namespace fp4 = prefill::fp4;
  static std::once_flag said;
  std::call_once(said, [] {
    platform::log_info("trevik", "prompt experts on the fused flat NVFP4 kernels (GPU-grouped)");
  });
  const int32_t E = c_.experts;
  const int64_t T = c_.tokens, P = T * c_.top_k, D = c_.width, F = c_.ffn;
  const Fp4GroupBuffers& b = c_.fp4_groups;
  const kernels::cpu::ActivationFormat& row = *c_.rows.layout;
  // The token rows are quantized once for every expert; the passes read them through the
  // grouping's slot rows.
  if (T > 0) fp4::quantize_tokens(c_.f32_rows(), T, D, D, b.tokens, b.token_scales, c_.compute);
  fused::group(c_.ids, P, c_.top_k, E, b.workspace, c_.pair_position, c_.position_row, c_.compute);
  // The grouping's table of first rows per expert. Adding batch.first to the pointer gives a batch
  // its own part of it.
  const int* start = fused::tables_of(b.workspace, E).start;
  fp4::BatchDesc d;
  d.token_rows = c_.position_row;
  d.a = b.tokens;
  d.a_row_scales = b.token_scales;
  d.a_rows = T;
  d.rows = P;
  d.down_offset = static_cast<int64_t>(row.down_offset);
  // The tail is the last tail_bytes of a blob, so it is found from the end: a blob of 1,000,000
  // bytes with a 64-byte tail has it at 999,936.
  d.tail_offset = static_cast<int64_t>(row.blob_bytes - row.tail_bytes);
  // These plan buffers and the intermediate ones below are shared by all batches. Plan and product
  // are queued in turn on the same compute stream, so a batch has read them before the next one
  // overwrites them.
  d.padded_offsets = b.padded;
  d.blk_off = b.blocks;
  d.plan_extra = b.first_tiles;
  d.mid = b.mid;
  d.mid_q = b.mid_q;
  d.mid_scales = b.mid_scales;
  d.out = c_.rows.outputs;
  d.hidden = static_cast<int32_t>(D);
  d.width = static_cast<int32_t>(F);
  // Whole 256-value tiles take the persistent kernels, whose down pass is given the expert
  // outputs as its whole-tile output too (the rows it writes anyway).
  d.out_second = fp4::whole_tiles(static_cast<int>(D), static_cast<int>(F)) ? c_.rows.outputs : nullptr;
  return walk_fused(
      [&](const fused::Batch& batch) {
        // The pass numbers its 128-row blocks and padded rows from the batch's first expert, so
        // each batch is planned from its own row offsets.
        const int n = batch.end - batch.first;
        // With row starts 0, 30, 30, 95 a batch of two experts beginning at expert 1 sees 30, 30,
        // 95: its first expert has no rows and its second has 65. The starts stay absolute, so the
        // outputs still land in the layer's rows.
        fp4::plan_blocks(start + batch.first, n, b.padded, b.blocks, c_.compute, b.first_tiles);
        d.experts = n;
        for (int i = 0; i < n; ++i) d.weights[i] = reinterpret_cast<int64_t>(batch.blob[i]);
        d.row_offsets = start + batch.first;
        fp4::batch_gemm(d, c_.compute);
      },
      error);
}

}  // namespace trevik::models::qwen4exp
