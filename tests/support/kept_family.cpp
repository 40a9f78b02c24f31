/*
 * Emulates a model family whose whole running state is one 64-bit hash a position, so saving,
 * parking and restoring a conversation can be checked without real weights. A capture spreads the
 * latest hash as a pattern over the device regions and hands out pointers to them; a restore reads
 * the regions back, rebuilds the pattern from the hash and compares. Cells must be written before
 * the state is restored, because the restore replaces the last cell's hash and continues from it.
 * Sessions of one model share a position pool, and the settings in kept_config() are read at the
 * time of each call.
 */
#include "kept_family.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/session_args.h"
#include "platform/log.h"

namespace trevik::test {

namespace {

// The add, xor-shifts and odd multiplications can each be undone modulo 2^64, so different inputs
// never give the same output.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The bytes of the running state `hash` in region `region`: its first 8 bytes
// are the hash, the rest follows from it.
void fill_pattern(uint64_t hash, int region, uint8_t* out, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; i += 8) {
    // The region number sits in the top byte and the offset below it, so no two words of a state
    // share an input and a block copied to the wrong region or offset shows up as a mismatch.
    const uint64_t word = i == 0 && region == 0 ? hash : mix(hash ^ (static_cast<uint64_t>(region) << 56) ^ i);
    std::memcpy(out + i, &word, std::min<uint64_t>(8, bytes - i));
  }
}

// Makes a device current for one scope and puts the caller's device back at the end, so session
// code leaves the thread's CUDA device as it found it.
class Device {
 public:
  explicit Device(int d) {
    cudaGetDevice(&previous_);
    cudaSetDevice(d);
  }
  ~Device() { cudaSetDevice(previous_); }

 private:
  int previous_ = 0;
};

}  // namespace

// One instance for the process, built on first use; sessions keep no copy, so a change applies to
// those already running.
KeptConfig& kept_config() {
  static KeptConfig c;
  return c;
}

KeptEncoding kept_encode(const uint8_t* bytes, size_t size, int32_t width) {
  KeptEncoding e;
  uint64_t h = 0x14650fb0739d0383ull;
  for (size_t i = 0; i < size; ++i) h = mix(h ^ bytes[i]);
  e.cols = 2;
  // Between 1 and 3 rows of 2 columns, so a picture takes 2, 4 or 6 tokens depending on its bytes.
  e.rows = 1 + static_cast<int32_t>(h % 3);
  const int32_t tokens = e.cols * e.rows;
  e.embeddings.resize(static_cast<size_t>(tokens) * static_cast<size_t>(width));
  // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 and subtracting 0.5
  // gives values from -0.5 up to, but not including, 0.5.
  for (size_t i = 0; i < e.embeddings.size(); ++i)
    e.embeddings[i] = static_cast<float>(mix(h + i) >> 40) / 16777216.0f - 0.5f;
  return e;
}

// With room for 100 positions, 90 used and 30 more wanted, 10 are free and the other 20 borrow 160
// bytes. A pool already past its room counts as having none free, not a negative amount.
int64_t KeptSession::borrowed(int64_t more) {
  const int64_t room = kept_config().beside_experts;
  if (room < 0 || more <= 0) return 0;
  std::lock_guard<std::mutex> lock(pool_->mutex);
  const int64_t free = std::max<int64_t>(0, room - pool_->used);
  return std::max<int64_t>(0, more - free) * 8;
}

// Only computes the loan and backs nothing; positions already backed make the difference zero or
// negative, which costs 0.
int64_t KeptSession::try_back(int64_t positions) { return borrowed(positions - backed); }

int64_t KeptSession::beside_loan(int64_t tokens) { return borrowed(tokens); }

KeptSession::KeptSession(const ServeFamilyConfig& config, std::shared_ptr<ServePool> pool)
    : ServeSession(config, pool), pool_(std::move(pool)) {
  int devices = 1;
  if (cudaGetDeviceCount(&devices) != cudaSuccess) devices = 1;
  // With a single card both regions live on device 0, and the same code paths still run.
  second_device_ = devices >= 2 ? 1 : 0;
  {
    Device d(0);
    cudaMalloc(&main_, kMainA + kMainB);
    cudaStreamCreateWithFlags(&main_stream_, cudaStreamNonBlocking);
  }
  Device d(second_device_);
  cudaMalloc(&second_, kSecond);
  cudaStreamCreateWithFlags(&second_stream_, cudaStreamNonBlocking);
}

// Each stream is drained before its region is freed, since checkpoint() hands both out and copies
// may still be queued on them.
KeptSession::~KeptSession() {
  {
    Device d(0);
    cudaStreamSynchronize(main_stream_);
    cudaStreamDestroy(main_stream_);
    cudaFree(main_);
  }
  Device d(second_device_);
  cudaStreamSynchronize(second_stream_);
  cudaStreamDestroy(second_stream_);
  cudaFree(second_);
}

bool KeptSession::write_pattern(int64_t positions) {
  // The state after n positions is the hash of cell n - 1; an empty conversation uses 0.
  const uint64_t hash = positions > 0 ? states[static_cast<size_t>(positions - 1)] : 0;
  std::vector<uint8_t> host(kMainA + kMainB);
  fill_pattern(hash, 0, host.data(), kMainA);
  fill_pattern(hash, 1, host.data() + kMainA, kMainB);
  bool ok = cudaMemcpy(main_, host.data(), host.size(), cudaMemcpyHostToDevice) == cudaSuccess;
  host.assign(kSecond, 0);
  fill_pattern(hash, 2, host.data(), kSecond);
  Device d(second_device_);
  ok = ok && cudaMemcpy(second_, host.data(), kSecond, cudaMemcpyHostToDevice) == cudaSuccess;
  return ok;
}

// Without capture it only describes the regions, with no check of the position and no write to the
// device, so their current contents stay as they are. The pointers remain owned by the session.
model::Result KeptSession::checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) {
  if (capture) {
    if (kept_config().refuse_capture) return {1, "servefam: this state cannot be captured now"};
    if (positions != static_cast<int64_t>(states.size()))
      return model::Result::failed("servefam: the running state is at another position");
    if (!write_pattern(positions)) return model::Result::failed("servefam: the state could not be written");
  }
  out = {};
  out.leading.resize(kLeading);
  // These 16 bytes open the image and tie it to its position, which restore() checks before it
  // looks at the regions.
  const uint64_t words[2] = {0x5045454Bu, static_cast<uint64_t>(positions)};
  std::memcpy(out.leading.data(), words, sizeof words);
  auto* base = static_cast<uint8_t*>(main_);
  out.main = {{base, kMainA}, {base + kMainA, kMainB}};
  out.main_stream = main_stream_;
  out.second.segments = {{second_, kSecond}};
  out.second.stream = second_stream_;
  out.second.device = static_cast<uint32_t>(second_device_);
  return {};
}

model::Result KeptSession::restore(int64_t positions, const core::StateBytes& image) {
  if (image.size() != static_cast<size_t>(state_bytes()))
    return model::Result::failed("servefam: a state image of another size");
  uint64_t words[2];
  std::memcpy(words, image.data(), sizeof words);
  // Only the leading words are taken from the image; the rest is judged from the device memory.
  if (words[0] != 0x5045454Bu || static_cast<int64_t>(words[1]) != positions)
    return model::Result::failed("servefam: the state image is of another position");
  if (positions < 1 || static_cast<int64_t>(states.size()) < positions)
    return model::Result::failed("servefam: no cells below the restored state");
  // The regions hold what the runtime copied in: the hash and its pattern.
  std::vector<uint8_t> got(kMainA + kMainB), want(kMainA + kMainB);
  cudaMemcpy(got.data(), main_, got.size(), cudaMemcpyDeviceToHost);
  // The first word of the first region is the hash itself. If that word is damaged, the pattern
  // rebuilt from it no longer matches the rest.
  uint64_t hash = 0;
  std::memcpy(&hash, got.data(), 8);
  fill_pattern(hash, 0, want.data(), kMainA);
  fill_pattern(hash, 1, want.data() + kMainA, kMainB);
  bool same = got == want;
  {
    Device d(second_device_);
    got.assign(kSecond, 0);
    want.assign(kSecond, 0);
    cudaMemcpy(got.data(), second_, kSecond, cudaMemcpyDeviceToHost);
    fill_pattern(hash, 2, want.data(), kSecond);
    same = same && got == want;
  }
  if (!same) return model::Result::failed("servefam: the restored state is damaged");
  states.resize(static_cast<size_t>(positions));
  // Later tokens continue from the hash found on the device, not from the one the cells carried.
  states.back() = hash;
  return {};
}

model::Result KeptSession::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  if (positions < 0 || positions > static_cast<int64_t>(states.size()))
    return model::Result::failed("servefam: no cells for those positions");
  out.clear();
  out.emplace_back();
  model::KvCells& block = out.back();
  // One block with 8 bytes a position, so 3 positions give 24 bytes; write_cells() accepts only
  // this layer number.
  block.layer = 7;
  block.cells = static_cast<uint64_t>(positions);
  block.granularity = 1;
  block.parts[0].resize(static_cast<uint64_t>(positions) * 8);
  block.parts[0].write(0, states.data(), static_cast<uint64_t>(positions) * 8);
  return {};
}

model::Result KeptSession::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  if (in.size() != 1 || in[0].layer != 7) return {1, "servefam: a parked conversation has other caches"};
  if (positions < 0 || static_cast<uint64_t>(positions) > in[0].cells)
    return model::Result::failed("servefam: the block holds fewer cells");
  // Backing comes before the resize, so a refusal for lack of room leaves the present states
  // untouched.
  const model::Result backed_now = back_positions(positions);
  if (!backed_now.ok()) return backed_now;
  states.resize(static_cast<size_t>(positions));
  if (!in[0].parts[0].read(states.data(), 0, static_cast<uint64_t>(positions) * 8))
    return model::Result::failed("servefam: the block holds fewer bytes");
  return {};
}

int64_t KeptSession::elastic_trim(int64_t target) {
  const int64_t before = backed;
  release_positions(target);
  return before - backed;
}

model::Result KeptSession::prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                              model::ImageGrid grid) {
  // The product is taken in 64 bits so large sides cannot overflow; a 2 x 3 grid passes only with
  // 6 rows.
  if (kept_config().grid_needed &&
      (grid.cols <= 0 || grid.rows <= 0 || static_cast<int64_t>(grid.cols) * grid.rows != row_count))
    return {model::Result::kRefused, "servefam: an image block needs its grid"};
  if (position + row_count > backed) return {model::Result::kNoFit, "servefam: the image needs positions the session has not backed"};
  if (position != static_cast<int64_t>(states.size()))
    return model::Result::failed("servefam: an image must follow the positions read");
  const int32_t width = kept_config().width;
  uint64_t state = position > 0 ? states.back() : 0;
  for (int32_t i = 0; i < row_count; ++i) {
    uint64_t h = 0xCBF29CE484222325ull;
    const auto* bytes = reinterpret_cast<const uint8_t*>(rows + static_cast<size_t>(i) * static_cast<size_t>(width));
    for (size_t b = 0; b < static_cast<size_t>(width) * sizeof(float); ++b) h = (h ^ bytes[b]) * 0x100000001B3ull;
    // Each row is hashed down to a non-negative 31-bit number and takes the place of a token id,
    // so one row advances the state by one position: with position 10, the third row lands at 12.
    state = serve_state_next(state, static_cast<int32_t>(h & 0x7FFFFFFF), position + i);
    states.push_back(state);
  }
  return {};
}

model::Result KeptSession::encode_images(const model::ImageBatch& images) {
  if (images.bytes == nullptr || images.size == 0) return model::Result::failed("servefam: no picture");
  const KeptEncoding e = kept_encode(images.bytes, images.size, kept_config().width);
  // Each output is optional, and the caller gets only those it points to.
  if (images.embeddings) *images.embeddings = e.embeddings;
  if (images.rows) *images.rows = e.cols * e.rows;
  if (images.grid) *images.grid = {e.cols, e.rows};
  return {};
}

model::Result KeptSession::encode_video(const model::VideoInput& video) {
  if (video.patch_rows == nullptr || video.count == 0) return model::Result::failed("servefam: no frames");
  uint64_t h = 0x5EED;
  const auto* bytes = reinterpret_cast<const uint8_t*>(video.patch_rows);
  // Samples one byte in every 64, so a change confined to the bytes between leaves the result the
  // same.
  for (size_t i = 0; i < video.count * sizeof(float); i += 64) h = mix(h ^ bytes[i]);
  // Whole 32-pixel tiles only: 100 x 64 gives 3 x 2 = 6 tokens, whatever the number of values
  // passed in.
  const size_t tokens = static_cast<size_t>(video.width / 32) * static_cast<size_t>(video.height / 32);
  const auto width = static_cast<size_t>(kept_config().width);
  if (video.embeddings) {
    video.embeddings->resize(tokens * width);
    for (size_t i = 0; i < video.embeddings->size(); ++i)
      (*video.embeddings)[i] = static_cast<float>(mix(h + i) >> 40) / 16777216.0f;
  }
  return {};
}

KeptModel::KeptModel(const ServeFamilyConfig& config) : config_(config), pool_(std::make_shared<ServePool>()) {
  facts_.arch = "servefam";
  facts_.vocab = kServeVocab;
  facts_.layers = 2;
  // Taken when the model is built, so the width has to be set before that.
  facts_.hidden = kept_config().width;
  pool_->capacity = config.pool_positions;
}

model::Result KeptModel::plan(const model::LoadRequest& request, model::LoadPlan&, model::SessionList& sessions) {
  // A request for zero or fewer slots still gets one session, and all sessions draw on the same
  // pool.
  const int32_t count = std::max(request.slots, 1);
  for (int32_t i = 0; i < count; ++i) sessions.push_back(std::make_unique<KeptSession>(config_, pool_));
  return {};
}

model::ModelFacts KeptFamily::model_info(const model::GgufFile& file) const {
  model::ModelFacts f = ServeFamily::model_info(file);
  // Keeps the width reported from the file equal to the one KeptModel reports.
  f.hidden = kept_config().width;
  return f;
}

std::unique_ptr<model::LoadedModel> KeptFamily::make_model() const {
  return std::make_unique<KeptModel>(config());
}

bool KeptFamily::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                            int& exit_code) const {
  KeptConfig& k = kept_config();
  if (flag == "--kept-refuse-capture") {
    k.refuse_capture = true;
  } else if (flag == "--kept-max-context") {
    if (!cursor.has_next()) {
      model::log_needs_value(flag);
      exit_code = 2;
      // True means the flag was recognised; the missing value is reported through the exit code,
      // and the base family is not asked about it.
      return true;
    }
    k.max_context = std::atoll(cursor.take().c_str());
  } else {
    return ServeFamily::parse_flag(flag, cursor, options, exit_code);
  }
  return true;
}

}  // namespace trevik::test
