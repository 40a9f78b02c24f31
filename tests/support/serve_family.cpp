#include "serve_family.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "byte_vocab.h"
#include "kernels/sampler_params.h"
#include "platform/fatal.h"
#include "platform/log.h"

namespace trevik::test {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t serve_state_next(uint64_t state, int32_t token, int64_t position) {
  return mix(state ^ mix(static_cast<uint64_t>(token) * 131 + static_cast<uint64_t>(position)));
}

void serve_logits(uint64_t state, int32_t token, int64_t position, float* out) {
  const uint64_t base = mix(state ^ (static_cast<uint64_t>(token) << 32) ^ static_cast<uint64_t>(position));
  for (int64_t j = 0; j < kServeVocab; ++j) {
    const uint64_t h = mix(base + static_cast<uint64_t>(j));
    out[j] = static_cast<float>(h >> 40) / 16777216.0f * 8.0f - 4.0f;
  }
}

int32_t serve_pick(const float* logits, const kernels::SamplerParams* sampler, uint64_t counter) {
  int32_t best = 0;
  for (int32_t j = 1; j < kServeVocab; ++j) {
    if (logits[j] > logits[best]) best = j;
  }
  if (sampler == nullptr || sampler->greedy || !(sampler->temperature > 0.0f)) return best;
  double total = 0.0;
  std::vector<double> weights(static_cast<size_t>(kServeVocab));
  for (int32_t j = 0; j < kServeVocab; ++j) {
    weights[static_cast<size_t>(j)] =
        std::exp(static_cast<double>(logits[j] - logits[best]) / sampler->temperature);
    total += weights[static_cast<size_t>(j)];
  }
  const double u = static_cast<double>(mix(sampler->seed ^ mix(counter)) >> 11) / 9007199254740992.0 * total;
  double run = 0.0;
  for (int32_t j = 0; j < kServeVocab; ++j) {
    run += weights[static_cast<size_t>(j)];
    if (u < run) return j;
  }
  return static_cast<int32_t>(kServeVocab - 1);
}

ServeSession::ServeSession(const ServeFamilyConfig& config, std::shared_ptr<ServePool> pool)
    : config_(config), pool_(std::move(pool)) {}

ServeSession::~ServeSession() {
  release_positions(0);
  // Written at teardown, so that a test sees whether the sessions were destroyed.
  std::fprintf(stderr, "servefam: session destroyed\n");
}

bool ServeSession::advance(const int32_t* ids, int32_t count, int64_t start) {
  if (start < 0 || start > static_cast<int64_t>(states.size())) return false;
  states.resize(static_cast<size_t>(start));
  uint64_t state = start > 0 ? states.back() : 0;
  for (int32_t i = 0; i < count; ++i) {
    state = serve_state_next(state, ids[i], start + i);
    states.push_back(state);
  }
  return true;
}

model::Result ServeSession::decode_window(const model::DecodeRequest& r) {
  if (config_.fail_decode_at >= 0 && r.position <= config_.fail_decode_at &&
      config_.fail_decode_at < r.position + r.count) {
    return model::Result::failed("servefam: the window failed");
  }
  if (r.position + r.count > backed) {
    return {model::Result::kNoFit, "servefam: the window needs positions the session has not backed"};
  }
  if (r.position < 0 || r.position > static_cast<int64_t>(states.size())) {
    return model::Result::failed("servefam: a window must follow the positions read");
  }
  states.resize(static_cast<size_t>(r.position));
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  for (int32_t i = 0; i < r.count; ++i) {
    const int64_t position = r.position + i;
    const uint64_t before = position > 0 ? states.back() : 0;
    serve_logits(before, r.tokens[i], position, logits.data());
    states.push_back(serve_state_next(before, r.tokens[i], position));
    const int32_t pick = serve_pick(logits.data(), r.sampler, static_cast<uint64_t>(position));
    if (r.picks != nullptr) r.picks[i] = pick;
    if (i == r.count - 1) {
      if (r.last_pick != nullptr) *r.last_pick = pick;
      if (r.logits != nullptr) std::copy(logits.begin(), logits.end(), r.logits);
    }
  }
  return {};
}

model::Result ServeSession::prefill_chunk(const model::PrefillRequest& r) {
  if (r.start + r.count > backed) {
    return {model::Result::kNoFit, "servefam: the chunk needs positions the session has not backed"};
  }
  if (!advance(r.ids, r.count, r.start))
    return model::Result::failed("servefam: a chunk must follow the positions read");
  if (r.on_rows) r.on_rows(r.count);
  return {};
}

model::Result ServeSession::back_positions(int64_t positions) {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  if (positions <= backed) return {};
  const int64_t more = positions - backed;
  if (pool_->used + more > pool_->capacity) {
    return {model::Result::kNoFit, "servefam: the KV pool has " +
                                       std::to_string(pool_->capacity - pool_->used) + " of " +
                                       std::to_string(pool_->capacity) + " positions free"};
  }
  pool_->used += more;
  backed = positions;
  return {};
}

void ServeSession::release_positions(int64_t positions) {
  std::lock_guard<std::mutex> lock(pool_->mutex);
  if (positions >= backed) return;
  pool_->used -= backed - positions;
  backed = positions;
  if (static_cast<int64_t>(states.size()) > positions) states.resize(static_cast<size_t>(positions));
}

std::string ServeSession::pool_line() {
  if (!config_.continuous) return {};
  std::lock_guard<std::mutex> lock(pool_->mutex);
  return platform::format_string("KV pool %lld of %lld positions free, this slot backs %lld positions",
                                 static_cast<long long>(pool_->capacity - pool_->used),
                                 static_cast<long long>(pool_->capacity), static_cast<long long>(backed));
}

bool ServeSession::engine_flag() {
  if (settled_ && config_.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.delay_ms));
  return config_.slot_bias;
}

model::Result ServeSession::settle() {
  settled_ = true;
  if (config_.gpu_busy_at_settle) platform::gpu_busy_raise();
  if (!config_.settle_error.empty()) return model::Result::failed(config_.settle_error);
  return {};
}

ServeModel::ServeModel(const ServeFamilyConfig& config)
    : config_(config), pool_(std::make_shared<ServePool>()) {
  facts_.arch = "servefam";
  facts_.vocab = kServeVocab;
  facts_.layers = 2;
  pool_->capacity = config.pool_positions;
}

model::Result ServeModel::plan(const model::LoadRequest& request, model::LoadPlan& plan,
                               model::SessionList& sessions) {
  (void)plan;
  const int32_t count = std::max(request.slots, 1);
  for (int32_t i = 0; i < count; ++i) sessions.push_back(std::make_unique<ServeSession>(config_, pool_));
  return {};
}

model::Result ServeModel::finish_load(const model::LoadRequest& request, model::SessionList& sessions) {
  (void)request;
  (void)sessions;
  return {};
}

ServeFamilyConfig& ServeFamily::config() {
  static ServeFamilyConfig c;
  return c;
}

model::ModelFacts ServeFamily::model_info(const model::GgufFile&) const {
  model::ModelFacts f;
  f.arch = "servefam";
  f.vocab = kServeVocab;
  f.layers = 2;
  return f;
}

std::unique_ptr<model::LoadedModel> ServeFamily::make_model() const {
  return std::make_unique<ServeModel>(config());
}

int32_t ServeFamily::default_slots(const model::CommonOptions& options) const {
  (void)options;
  return config().default_slots;
}

bool ServeFamily::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                             int& exit_code) const {
  (void)options;
  ServeFamilyConfig& c = config();
  auto value = [&]() -> const char* {
    if (!cursor.has_next()) {
      model::log_needs_value(flag);
      exit_code = 2;
      return "";
    }
    return cursor.take().c_str();
  };
  if (flag == "--fam-single") {
    c.default_slots = 0;
  } else if (flag == "--fam-pool") {
    c.pool_positions = std::atoll(value());
  } else if (flag == "--fam-slot-bias") {
    c.slot_bias = true;
  } else if (flag == "--fam-continuous") {
    c.continuous = true;
  } else if (flag == "--fam-read-beside") {
    c.read_beside = true;
  } else if (flag == "--fam-settle-error") {
    c.settle_error = value();
  } else if (flag == "--fam-gpu-busy") {
    c.gpu_busy_at_settle = true;
  } else if (flag == "--fam-delay-ms") {
    c.delay_ms = std::atoi(value());
  } else if (flag == "--fam-fail-decode-at") {
    c.fail_decode_at = std::atoll(value());
  } else {
    return false;
  }
  return true;
}

std::string serve_vocab_json() {
  std::string v = "{";
  int id = 0;
  auto add = [&](const std::string& text) {
    if (id > 0) v += ", ";
    v += platform::format_string("\"%s\": %d", text.c_str(), id);
    ++id;
  };
  for (int b = 0; b < 256; ++b) add(byte_token_json(b));
  add("ab");
  add("<|im_start|>");
  add("<|im_end|>");
  add("<|endoftext|>");
  return v + "}";
}

std::string serve_token_types() {
  std::string t = "[";
  for (int i = 0; i < 257; ++i) t += "1,";
  return t + "3,3,3]";
}

}  // namespace trevik::test
