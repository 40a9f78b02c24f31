/*
 * Allocates the drafter's weights on its card and queues the file reads that fill them.
 * plan_dspark_weights opens and checks the GGUF, picks the experts, then has one DsparkPlacer
 * place the stages, the heads and the Markov tables in turn. Each placed tensor gets device memory
 * recorded in the DsparkWeights and copy items in a load plan, so its contents arrive when that
 * plan is run, not here. Ownership stays with the DsparkWeights: release frees every recorded
 * buffer, which also undoes a load that stops part way.
 */
#include "models/deepseek41/dspark_weights.h"

#include <cuda_runtime.h>

#include <exception>
#include <memory>

#include "pack/gguf.h"
#include "pack/tensor_bytes.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

namespace {

// Zeroed bytes kept behind the data of each MXFP4 buffer. They count in allocated_bytes but not in
// the size stored in the DsparkMatrix.
constexpr uint64_t kMxfp4Spare = 16;

// MXFP4 takes 17 bytes per 32 elements: a 5120 x 2304 table has 11,796,480 elements, so 368,640
// groups and 6,266,880 bytes. Gives 0 when the elements cannot be counted.
uint64_t dspark_tensor_bytes(const pack::GgufTensor& t) {
  uint64_t n = 0;
  if (!pack::element_count(t.dims, n)) return 0;
  if (t.type == kDsparkMxfp4) return n / 32 * 17;
  return pack::tensor_bytes(t.type, t.dims);
}

// Places the drafter's tensors: device buffers recorded in the weights, reads into `reads`.
class DsparkPlacer {
 public:
  // base_ is the file offset of the GGUF's tensor data: the section's place in the pack plus the
  // data's place in the section. Tensor offsets are added to it.
  DsparkPlacer(const pack::GgufFile& gguf, uint64_t section_offset, DsparkWeights& w, core::LoadPlan& reads,
               int32_t file)
      : gguf_(gguf), base_(section_offset + gguf.data_offset), w_(w), reads_(reads), file_(file) {}

  // Allocates on the current device, so the caller must have made the drafter's card current. The
  // buffer is recorded at once, which lets release free it if a later step fails. An empty request
  // still takes one byte, so null means failure.
  void* allocate(uint64_t bytes, std::string& error) {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes == 0 ? 1 : bytes) != cudaSuccess) {
      // Clears the CUDA error so that a later cudaGetLastError does not report this one.
      cudaGetLastError();
      if (error.empty()) error = "dspark: out of device memory";
      return nullptr;
    }
    w_.allocations.push_back(p);
    w_.allocated_bytes += bytes;
    return p;
  }

  const pack::GgufTensor* need(const std::string& name, std::string& error) const {
    const pack::GgufTensor* t = gguf_.find_tensor(name);
    if (t == nullptr) error = "dspark: missing tensor " + name;
    return t;
  }

  // `length` bytes of the tensor from `from` to `dst` + `at`.
  void read(const pack::GgufTensor& t, uint64_t from, uint64_t length, void* dst, uint64_t at) {
    // Only queues the copy. The destination must stay allocated until the plan has run, and the
    // length goes in unconverted.
    core::CopyItem item;
    item.file = file_;
    item.source_offset = base_ + t.offset + from;
    item.length = length;
    item.device_destination = reinterpret_cast<uint64_t>(dst) + at;
    item.destination_device = w_.device;
    item.conversion = static_cast<uint8_t>(core::LoadConversion::copy);
    item.output_bytes = length;
    reads_.add_item(item);
  }

  // A tensor whole; MXFP4 ones with their spare zero bytes.
  bool whole(const std::string& name, DsparkMatrix& m, std::string& error) {
    const pack::GgufTensor* t = need(name, error);
    if (t == nullptr) return false;
    const uint64_t bytes = dspark_tensor_bytes(*t);
    const uint64_t spare = t->type == kDsparkMxfp4 ? kMxfp4Spare : 0;
    void* p = allocate(bytes + spare, error);
    if (p == nullptr) return false;
    // The spare bytes are cleared now and lie past the range the queued read will write, so the
    // two cannot overlap whatever their order.
    if (spare > 0 && !zero(p, bytes, spare, error)) return false;
    read(*t, 0, bytes, p, 0);
    m = {p, static_cast<int32_t>(t->type), bytes};
    return true;
  }

  // The type and element count are checked before allocating, because the read below takes its
  // length from count and not from the tensor.
  bool vector(const std::string& name, uint64_t count, float*& out, std::string& error) {
    const pack::GgufTensor* t = need(name, error);
    if (t == nullptr) return false;
    uint64_t n = 0;
    if (t->type != kDsparkF32 || !pack::element_count(t->dims, n) || n != count) {
      error = "dspark: " + name + " is not the expected fp32 tensor";
      return false;
    }
    void* p = allocate(count * 4, error);
    if (p == nullptr) return false;
    read(*t, 0, count * 4, p, 0);
    out = static_cast<float*>(p);
    return true;
  }

  // The kept experts' slices of an expert-major tensor of 128 experts, packed in list order.
  bool experts(const std::string& name, const std::vector<int32_t>& keep, DsparkMatrix& m,
               std::string& error) {
    const pack::GgufTensor* t = need(name, error);
    if (t == nullptr) return false;
    if (t->type != kDsparkMxfp4) {
      error = "dspark: the routed experts are not MXFP4";
      return false;
    }
    const uint64_t per = dspark_tensor_bytes(*t) / kDsparkExperts;
    const uint64_t bytes = per * keep.size();
    void* p = allocate(bytes + kMxfp4Spare, error);
    if (p == nullptr || !zero(p, bytes, kMxfp4Spare, error)) return false;
    // Slot i receives expert keep[i]. With keep = 2, 5, the slice at 5 x per in the tensor lands
    // at 1 x per on the card, so an expert is found by its place in the list, not by its id.
    for (size_t i = 0; i < keep.size(); ++i) read(*t, static_cast<uint64_t>(keep[i]) * per, per, p, i * per);
    m = {p, static_cast<int32_t>(t->type), bytes};
    return true;
  }

  // The kept experts' fp32 rows of `row` values of a 128-row tensor, in list order.
  bool rows(const std::string& name, const std::vector<int32_t>& keep, uint64_t row, float*& out,
            std::string& error) {
    const pack::GgufTensor* t = need(name, error);
    if (t == nullptr) return false;
    uint64_t n = 0;
    if (t->type != kDsparkF32 || !pack::element_count(t->dims, n) || n != kDsparkExperts * row) {
      error = "dspark: " + name + " is not the expected fp32 tensor";
      return false;
    }
    void* p = allocate(keep.size() * row * 4, error);
    if (p == nullptr) return false;
    for (size_t i = 0; i < keep.size(); ++i)
      read(*t, static_cast<uint64_t>(keep[i]) * row * 4, row * 4, p, i * row * 4);
    out = static_cast<float*>(p);
    return true;
  }

  bool zero(void* p, uint64_t at, uint64_t bytes, std::string& error) {
    if (cudaMemset(static_cast<uint8_t*>(p) + at, 0, bytes) == cudaSuccess) return true;
    cudaGetLastError();
    if (error.empty()) error = "dspark: cannot clear a device buffer";
    return false;
  }

 private:
  const pack::GgufFile& gguf_;
  uint64_t base_;
  DsparkWeights& w_;
  core::LoadPlan& reads_;
  int32_t file_;
};

// Places one stage and stops at the first failure, leaving what was already allocated to the
// caller's release. The same keep list goes to the routed matrices, the router rows and the
// biases, so index i means the same expert in all of them.
bool place_stage(DsparkPlacer& put, int32_t s, DsparkStage& st, const std::vector<int32_t>& keep,
                 std::string& error) {
  const std::string p = "blk." + std::to_string(s) + ".";
  const std::pair<const char*, DsparkMatrix*> matrices[] = {
      {"attn_q_a.weight", &st.attn_q_a},
      {"attn_q_b.weight", &st.attn_q_b},
      {"attn_kv.weight", &st.attn_kv},
      {"attn_output_a.weight", &st.attn_output_a},
      {"attn_output_b.weight", &st.attn_output_b},
      {"ffn_gate_shexp.weight", &st.ffn_gate_shexp},
      {"ffn_up_shexp.weight", &st.ffn_up_shexp},
      {"ffn_down_shexp.weight", &st.ffn_down_shexp},
  };
  for (const auto& [name, m] : matrices)
    if (!put.whole(p + name, *m, error)) return false;
  const std::pair<const char*, DsparkMatrix*> routed[] = {{"ffn_gate_exps.weight", &st.ffn_gate_exps},
                                                          {"ffn_up_exps.weight", &st.ffn_up_exps},
                                                          {"ffn_down_exps.weight", &st.ffn_down_exps}};
  for (const auto& [name, m] : routed)
    if (!put.experts(p + name, keep, *m, error)) return false;
  const uint64_t W = kDsparkWidth;
  // The second number is the count of floats the tensor must have; the hc fn tables, for example,
  // need 24 x 4 x 5120 = 491,520.
  const std::pair<const char*, std::pair<float**, uint64_t>> vectors[] = {
      {"attn_q_a_norm.weight", {&st.attn_q_a_norm, kDsparkQLatent}},
      {"attn_kv_a_norm.weight", {&st.attn_kv_a_norm, kDsparkKvLatent}},
      {"attn_sinks.weight", {&st.attn_sinks, kDsparkHeads}},
      {"attn_norm.weight", {&st.attn_norm, W}},
      {"ffn_norm.weight", {&st.ffn_norm, W}},
      {"hc_attn_fn.weight", {&st.hc_attn_fn, kDsparkHcMixes * 4 * W}},
      {"hc_attn_scale.weight", {&st.hc_attn_scale, 3}},
      {"hc_attn_base.weight", {&st.hc_attn_base, kDsparkHcMixes}},
      {"hc_ffn_fn.weight", {&st.hc_ffn_fn, kDsparkHcMixes * 4 * W}},
      {"hc_ffn_scale.weight", {&st.hc_ffn_scale, 3}},
      {"hc_ffn_base.weight", {&st.hc_ffn_base, kDsparkHcMixes}},
  };
  for (const auto& [name, v] : vectors)
    if (!put.vector(p + name, v.second, *v.first, error)) return false;
  if (!put.rows(p + "ffn_gate_inp.weight", keep, W, st.ffn_gate_inp, error)) return false;
  // A row of 1 value: one bias per kept expert.
  if (!put.rows(p + "exp_probs_b.bias", keep, 1, st.exp_probs_b, error)) return false;
  st.selected = static_cast<int32_t>(keep.size());
  // Two bytes per value: a ring row of 512 fp16 values is 1024 bytes.
  const uint64_t store = static_cast<uint64_t>(kDsparkRing) * kDsparkKvLatent * 2;
  st.window_store = put.allocate(store, error);
  // No read fills the window store, and cudaMalloc leaves memory undefined, so it is cleared here.
  return st.window_store != nullptr && put.zero(st.window_store, 0, store, error);
}

}  // namespace

DsparkWeights::~DsparkWeights() {
  release();
}

// Frees under the device the buffers were made on, then resets the pointers into them, so a second
// call does nothing more. The device, expert lists, settings and target layers are kept.
void DsparkWeights::release() {
  if (!allocations.empty()) {
    core::DeviceScope scope(device);
    for (void* p : allocations) cudaFree(p);
  }
  allocations.clear();
  allocated_bytes = 0;
  stages = {};
  fc = markov_w1 = markov_w2 = {};
  enc_output_norm = output_norm = conf_proj = nullptr;
}

bool plan_dspark_weights(const pack::PackSection& section, const DsparkTarget& target, int32_t device,
                         const std::string& ranking_path, int32_t draft_experts, core::LoadPlan& plan,
                         DsparkWeights& out, std::string& error) {
  // The placer's allocate and zero write a text only into an empty error, so an old one would hide
  // theirs.
  error.clear();
  // Has to come before out.device is changed, since release frees the old buffers under the device
  // stored there.
  out.release();
  std::unique_ptr<pack::GgufFile> gguf;
  try {
    gguf = std::make_unique<pack::GgufFile>(section.path, section.offset, section.size());
  } catch (const std::exception& e) {
    error = std::string("dspark: ") + e.what();
    return false;
  }
  // Checked before anything is allocated, so a refused GGUF costs no device memory.
  const std::string refusal = check_dspark_gguf(gguf->metadata, gguf->tensors, target);
  if (!refusal.empty()) {
    error = "dspark: " + refusal;
    return false;
  }
  out.device = device;
  out.target_layers = dspark_target_layers(gguf->metadata);
  out.mask_token = static_cast<int32_t>(gguf->find("tokenizer.ggml.mask_token_id")->integer);
  DsparkExpertChoice choice = rank_experts(ranking_path, draft_experts);
  out.experts = std::move(choice.stages);
  out.settings = std::move(choice.settings);

  // The reads go to a plan of their own first: a load that fails part way adds none of them.
  core::LoadPlan reads;
  const int32_t file = reads.file_index(section.path);
  DsparkPlacer put(*gguf, section.offset, out, reads, file);
  // Keeps the drafter's card current for the allocations and clears below.
  core::DeviceScope scope(device);
  bool ok = true;
  for (int32_t s = 0; ok && s < kDsparkStages; ++s) {
    ok = place_stage(put, s, out.stages[static_cast<size_t>(s)], out.experts[static_cast<size_t>(s)], error);
    if (!ok && error.empty()) error = "dspark: cannot upload stage " + std::to_string(s);
  }
  if (ok) {
    ok = put.whole("fc.weight", out.fc, error) &&
         put.vector("enc.output_norm.weight", kDsparkWidth, out.enc_output_norm, error) &&
         put.vector("output_norm.weight", kDsparkWidth, out.output_norm, error) &&
         put.vector("conf_proj.weight", kDsparkWidth + kDsparkMarkovRank, out.conf_proj, error);
    if (!ok && error.empty()) error = "dspark: cannot upload the heads";
  }
  if (ok) {
    ok = put.whole("markov_w1.weight", out.markov_w1, error) &&
         put.whole("markov_w2.weight", out.markov_w2, error);
    // A prefix test: running out of memory here gets a text naming the Markov tables, while
    // others, such as a missing tensor, keep their own.
    if (!ok && error.rfind("dspark: out of device memory", 0) == 0)
      error = "dspark: out of device memory (Markov tables)";
  }
  // The local plan is dropped along with the buffers, so no queued read is left pointing at freed
  // memory.
  if (!ok) {
    out.release();
    return false;
  }
  // From here the caller's plan holds the raw addresses of these buffers, so the weights must not
  // be released before it has run.
  plan.append(reads);
  return true;
}

}  // namespace trevik::models::deepseek41
