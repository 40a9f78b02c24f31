/*
 * Derives logits by hashing the token history and builds sessions, a loaded model and an adapter
 * on that, with failures and divergence switched by the configuration. The state shared by a
 * session's methods is tokens_: decoding, prefill, restore and write_cells rewrite it, and every
 * draw hashes it again from position 0. In a batch window the device work is a real upload and
 * copy that has no bearing on the results; batch_pick computes the picks on the host, so it has to
 * run before batch_picks.
 */
#include "fake_model.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace trevik::test {

using model::Result;

namespace {

constexpr size_t kDeviceBytes = 4096;

// A bijective scramble with wrapping 64-bit arithmetic. Neighbouring logits enter with inputs that
// differ by one, and without it their high bits, which are the ones used, would be nearly equal.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

void fake_logits(const std::vector<int32_t>& tokens, int64_t position, int64_t vocab, uint64_t salt, float* out) {
  uint64_t h = 0xCBF29CE484222325ull ^ salt;
  for (int64_t p = 0; p <= position && p < static_cast<int64_t>(tokens.size()); ++p) {
    // The cast keeps a negative token from being sign-extended into the upper half of the hash.
    h ^= static_cast<uint32_t>(tokens[static_cast<size_t>(p)]);
    h *= 0x100000001B3ull;
  }
  for (int64_t j = 0; j < vocab; ++j) {
    const uint64_t x = mix(h + static_cast<uint64_t>(j));
    // The top 24 bits fit a float exactly and are scaled to the range from -4 up to, but not
    // including, 4. For example 0x800000 gives 0.5, then 4.0, then 0.0.
    out[j] = static_cast<float>(x >> 40) / static_cast<float>(1 << 24) * 8.0f - 4.0f;
  }
}

// The strict comparison gives a tie to the lowest index.
int32_t argmax_pick(const float* logits, int64_t vocab) {
  int64_t best = 0;
  for (int64_t j = 1; j < vocab; ++j)
    if (logits[j] > logits[best]) best = j;
  return static_cast<int32_t>(best);
}

FakeSession::FakeSession(const FakeConfig& config, model::GraphCache* cache) : config_(config), cache_(cache) {
  backed_ = config_.backed < 0 ? config_.capacity : config_.backed;
  cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking);
  // The first half receives the uploaded tokens, the second half is the target of enqueue_copy.
  cudaMalloc(&device_, 2 * kDeviceBytes);
}

FakeSession::~FakeSession() {
  // Asynchronous copies on this stream may still use the device memory, so it is drained before
  // the free.
  if (stream_) cudaStreamSynchronize(stream_);
  if (device_) cudaFree(device_);
  if (stream_) cudaStreamDestroy(stream_);
}

void FakeSession::run_rows(const model::DecodeRequest& request, bool batched, std::vector<int32_t>& picks) {
  const int64_t p = request.position;
  // Resizing also cuts the history: with 10 tokens held, a window of 2 at position 4 leaves 6, so
  // decoding at an earlier position discards what followed.
  tokens_.resize(static_cast<size_t>(p + request.count));
  for (int32_t j = 0; j < request.count; ++j) tokens_[static_cast<size_t>(p + j)] = request.tokens[j];
  picks.assign(static_cast<size_t>(request.count), -1);
  std::vector<float> row(static_cast<size_t>(config_.vocab));
  for (int32_t j = 0; j < request.count; ++j) {
    fake_logits(tokens_, p + j, config_.vocab, salt_, row.data());
    // Only the last row is perturbed, and before its pick is drawn, so pick and returned logits
    // come from the same row.
    if (batched && config_.diverge_batched && j == request.count - 1) row[0] = std::nextafter(row[0], 1e9f);
    picks[static_cast<size_t>(j)] = argmax_pick(row.data(), config_.vocab);
  }
  // After the loop the buffer holds the last row; the caller's buffer needs room for vocab floats.
  if (request.logits) std::memcpy(request.logits, row.data(), row.size() * sizeof(float));
}

Result FakeSession::decode_window(const model::DecodeRequest& request) {
  counters_.decode_calls += 1;
  // The counter has already been raised, so 1 means the first call and 0 never matches. With 3,
  // the third call fails before touching the history and a fourth goes through.
  if (config_.fail_decode_at == counters_.decode_calls) return fail(2, "decode failed");
  if (request.count < 1 || !request.tokens) return fail(2, "an empty window");
  if (request.position < 0 || request.position + request.count > backed_)
    return fail(3, "a window runs past the backed positions");
  std::vector<int32_t> picks;
  run_rows(request, false, picks);
  if (request.picks) std::memcpy(request.picks, picks.data(), picks.size() * sizeof(int32_t));
  // The count check above guarantees at least one pick here.
  if (request.last_pick) *request.last_pick = picks.back();
  return {};
}

Result FakeSession::prefill_chunk(const model::PrefillRequest& request) {
  counters_.prefill_calls += 1;
  if (config_.fail_prefill_at == counters_.prefill_calls) return fail(2, "prompt read failed");
  if (request.start < 0 || request.start + request.count > backed_)
    return fail(3, "a prompt chunk runs past the backed positions");
  if (config_.prefill_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(config_.prefill_delay_us));
  tokens_.resize(static_cast<size_t>(request.start + request.count));
  for (int32_t j = 0; j < request.count; ++j) tokens_[static_cast<size_t>(request.start + j)] = request.ids[j];
  // The salt enters every later hash, so all following logits change while the tokens stay the
  // same. Being an XOR, a second such read restores the earlier salt.
  if (request.beside && config_.diverge_beside) salt_ ^= 0x5EED;
  counters_.chunk_ends.push_back(request.start + request.count);
  counters_.chunk_beside.push_back(request.beside);
  return {};
}

// Only records the rows; the token history is left as it is.
Result FakeSession::keep_rows(model::ModelSession* const*, const int32_t* rows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) counters_.keep_calls.push_back(rows[i]);
  return {};
}

Result FakeSession::back_positions(int64_t positions) {
  if (positions > config_.capacity)
    return fail(2, "cannot back " + std::to_string(positions) + " positions (capacity " +
                       std::to_string(config_.capacity) + ")");
  // Backing only grows: a request at or below the present value succeeds and changes nothing.
  if (positions > backed_) backed_ = positions;
  return {};
}

Result FakeSession::checkpoint(int64_t position, bool capture, core::RunningStateRegions& out) {
  if (!config_.keeps_checkpoints) return ModelSession::checkpoint(position, capture, out);
  if (position < 0 || position > static_cast<int64_t>(tokens_.size())) return fail(2, "no such position");
  out = {};
  // The image is the raw tokens, 4 bytes each: position 3 gives 12 bytes, which is the exact size
  // restore demands for that position.
  out.leading.resize(static_cast<size_t>(position) * sizeof(int32_t));
  std::memcpy(out.leading.data(), tokens_.data(), out.leading.size());
  return {};
}

Result FakeSession::restore(int64_t position, const core::StateBytes& image) {
  if (!config_.keeps_checkpoints) return ModelSession::restore(position, image);
  if (image.size() != static_cast<size_t>(position) * sizeof(int32_t))
    return fail(2, "the checkpoint holds another position");
  tokens_.resize(static_cast<size_t>(position));
  std::memcpy(tokens_.data(), image.data(), image.size());
  return {};
}

Result FakeSession::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  if (!config_.keeps_cells) return ModelSession::read_cells(out, positions);
  if (positions < 0 || positions > static_cast<int64_t>(tokens_.size())) return fail(2, "no such positions");
  out.clear();
  out.emplace_back();
  model::KvCells& block = out.back();
  block.layer = 1;
  // One cell stands for one token of 4 bytes, in step with cells_bytes; write_cells accepts only
  // this single block with layer 1.
  block.cells = static_cast<uint64_t>(positions);
  block.parts[0].resize(static_cast<uint64_t>(positions) * 4);
  block.parts[0].write(0, tokens_.data(), static_cast<uint64_t>(positions) * 4);
  return {};
}

Result FakeSession::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  if (!config_.keeps_cells) return ModelSession::write_cells(in, positions);
  if (in.size() != 1 || in[0].layer != 1) return fail(1, "a parked conversation has other caches");
  // A shorter prefix is allowed: asking for 5 positions of an 8-cell block reads its first 20
  // bytes.
  if (positions < 0 || static_cast<uint64_t>(positions) > in[0].cells) return fail(2, "the block holds fewer cells");
  tokens_.resize(static_cast<size_t>(positions));
  in[0].parts[0].read(tokens_.data(), 0, static_cast<uint64_t>(positions) * 4);
  return {};
}

// Checks only; the window's tokens enter the history later, in batch_pick.
bool FakeSession::batch_window(const model::DecodeRequest& request, std::string& error) {
  counters_.batch_windows += 1;
  if (config_.refuse_row) {
    error = "refuses its row";
    return false;
  }
  if (request.position + request.count > backed_) {
    error = "a window runs past the backed positions";
    return false;
  }
  return true;
}

bool FakeSession::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) {
  // This part of the key is constant, so it does not vary with the window's tokens.
  key.push_back(0xFA4Eu);
  // Clamped to the first half of the device buffer, which is 1024 tokens; longer tables are
  // uploaded in part.
  const size_t bytes = std::min(kDeviceBytes, args.table->tokens.size() * sizeof(int32_t));
  if (cudaMemcpyAsync(device_, args.table->tokens.data(), bytes, cudaMemcpyHostToDevice, args.stream) != cudaSuccess) {
    error = "the window's inputs could not be uploaded";
    return false;
  }
  return true;
}

bool FakeSession::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  counters_.batch_runs += 1;
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  // Inside a capture the copy is recorded, not executed. Launching the finished graph does not
  // come back through this method, so the counters do not see replays.
  cudaStreamIsCapturing(args.stream, &status);
  if (status == cudaStreamCaptureStatusActive) {
    counters_.captured_runs += 1;
    if (config_.throw_in_capture) throw std::runtime_error("thrown inside the capture");
  }
  if (config_.fail_run) {
    error = "the window's run failed";
    return false;
  }
  return enqueue_copy(args.stream, error);
}

bool FakeSession::enqueue_copy(cudaStream_t stream, std::string& error) {
  auto* base = static_cast<uint8_t*>(device_);
  // Size and addresses are the same for each window of this session, whatever its token count, as
  // a captured graph needs because it replays with the arguments it recorded.
  if (cudaMemcpyAsync(base + kDeviceBytes, base, kDeviceBytes, cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
    error = "the window's copy could not be enqueued";
    return false;
  }
  return true;
}

bool FakeSession::stage0(const model::BatchWindowArgs& args, std::string& error) {
  counters_.stages += 1;
  return enqueue_copy(args.stream, error);
}

bool FakeSession::stage1(const model::BatchWindowArgs& args, std::string& error) {
  counters_.stages += 1;
  return enqueue_copy(args.stream, error);
}

void FakeSession::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  // Overwrites the picks of the previous window, so a pointer from batch_picks is good only until
  // the next call.
  run_rows(args.windows[member], true, window_picks_);
}

const int32_t* FakeSession::batch_picks(const model::BatchWindowArgs&, int32_t, std::string& error) {
  if (window_picks_.empty()) {
    error = "no picks";
    return nullptr;
  }
  return window_picks_.data();
}

bool FakeSession::batch_end(std::optional<int32_t> status) {
  // Returns before the base class is called, so its own batch_end does not run in this case.
  if (config_.stop_windows) return false;
  return BatchSession::batch_end(status);
}

FakeModel::FakeModel(const FakeConfig& config, const Plan& plan) : config_(config), plan_(plan) {
  facts_.arch = config.name;
  facts_.vocab = config.vocab;
  facts_.layers = 2;
}

Result FakeModel::plan(const model::LoadRequest& request, model::LoadPlan& plan, model::SessionList&) {
  if (plan_.fail_plan) return {2, config_.name + ": the plan failed"};
  if (request.files.empty()) return {2, config_.name + ": no model file"};
  // Sized before its address goes into the copy item; resizing it before the load has written
  // there would leave that pointer dangling.
  bytes_.assign(plan_.length, 0);
  core::CopyItem item;
  item.file = plan.file_index(request.files[0]);
  item.source_offset = plan_.offset;
  item.length = plan_.length;
  item.host_destination = bytes_.data();
  item.output_bytes = core::kDeriveOutputBytes;
  plan.add_item(item);
  return {};
}

Result FakeModel::finish_load(const model::LoadRequest&, model::SessionList& sessions) {
  if (plan_.fail_finish) return {2, config_.name + ": the finish failed"};
  // Each session copies the configuration but points at this model's cache_, so the model has to
  // outlive their use of it.
  for (int32_t i = 0; i < plan_.sessions; ++i) sessions.push_back(std::make_unique<FakeSession>(config_, &cache_));
  return {};
}

model::ModelFacts FakeAdapter::model_info(const model::GgufFile&) const {
  model::ModelFacts facts;
  facts.arch = config_.name;
  facts.vocab = config_.vocab;
  return facts;
}

std::unique_ptr<model::LoadedModel> FakeAdapter::make_model() const {
  // A null model leaves last_model as it was.
  if (starts_itself_) return nullptr;
  auto model = std::make_unique<FakeModel>(config_, plan_);
  // A non-owning pointer, taken before ownership goes to the caller; it dangles once that model is
  // destroyed.
  last_model = model.get();
  return model;
}

FakeSessions::FakeSessions(int32_t count, const FakeConfig& config) {
  // The sessions keep the address of the cache member, so this object must stay in place while
  // they are used. The cache is declared first and is therefore destroyed after them.
  for (int32_t i = 0; i < count; ++i) sessions.push_back(std::make_unique<FakeSession>(config, &cache));
}

// The pointers follow the index order and own nothing; they hold only while the sessions exist.
std::vector<model::ModelSession*> FakeSessions::pointers() {
  std::vector<model::ModelSession*> out;
  for (auto& s : sessions) out.push_back(s.get());
  return out;
}

}  // namespace trevik::test
