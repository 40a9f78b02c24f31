/*
 * Brings the parsed start options into a consistent state or stops the start with an error, and
 * holds the small helpers the later stages share. All state travels through the Options passed in:
 * the settle functions fill in defaults, check_start_options both rewrites and refuses, and
 * check_kv_resident and check_limits judge without changing anything. Order matters.
 * settle_start_options goes before check_start_options, which takes back the automatic chunking
 * when no profile is named. The two const checks come after that, because they rely on the
 * normalized KV format name and the placeholder prompt.
 */
#include "models/qwen4exp/start_checks.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "kernels/cpu/cpu_features.h"
#include "kernels/experts/native_expert_layout.h"
#include "model/rope_options.h"
#include "model/usage.h"
#include "models/qwen4exp/geometry.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

// Callers return this result directly. The text is passed as an argument to "%s", so a percent
// sign inside it is printed as it is.
model::ExitStatus refuse(const std::string& text, const char* tag = kGenerateTag) {
  platform::log_error(tag, "%s", text.c_str());
  return {2, true};
}

// This is 2^31 - 8, and check_limits refuses the value itself, so the largest accepted context is
// 2147483639.
constexpr int64_t kMaxContext = 2147483640;

}  // namespace

model::ExitStatus settle_start_options(Options& o, bool split_layers) {
  // An explicit --spec wins over this default, even when a drafter source is named.
  if (!o.spec_given && (!o.mtp_source.empty() || !o.dflash2_source.empty())) o.spec = 8;
  if (!o.prefill_given) {
    o.prefill_exact_auto = o.prefill_auto = true;
    o.prefill_ceiling = o.prefill_chunk = 65536;
  }
  // A profile on its own selects resident mode; any explicit mmap, resident or shared-arena choice
  // turns this block off. mmap_experts has to be set together with resident_cpu, or the pair check
  // below would refuse the defaults made here.
  if (!o.mmap_experts && !o.resident_cpu && o.shared_arena.empty() && !o.expert_profile.empty()) {
    o.resident_mode = o.resident_cpu = o.resident_copy = o.mmap_experts = true;
    o.ram_floor = 0;
  }
  if (!o.adapt_every_given && o.serve && !split_layers) o.adapt_every = 1;
  if (o.mmap_experts && !o.shared_arena.empty())
    return refuse("--shared-expert-arena backs the resident arena and cannot be used with --mmap-experts");
  if (o.resident_cpu && !o.mmap_experts) return refuse("--resident-cpu-experts requires --mmap-experts");
  return {0, false};
}

model::ExitStatus check_start_options(Options& o) {
  // Only the flag and the chunk change here; prefill_ceiling keeps its value.
  if (o.prefill_auto && o.expert_profile.empty()) {
    o.prefill_auto = false;
    o.prefill_chunk = 2048;
  }
  if (o.tokens.empty()) {
    if (!o.serve) {
      platform::log_error(kGenerateTag, "%s",
                          "--tokens is required (this build has no tokenizer; see the header of "
                          "src/program/generate)");
      model::print_stderr("%s", model::engine_help_text().c_str());
      return {2, true};
    }
    // One token plus one new token gives check_limits a real prompt to measure, so a serving start
    // needs a context of at least 2.
    o.tokens = {o.turn_token};
    o.max_new = 1;
    o.stop_eos = true;
  } else if (!o.serve) {
    // The prompt's ids index the embedding table: one past its rows would read beyond it.
    for (int64_t id : o.tokens)
      if (id < 0 || id >= kVocabRows)
        return refuse(platform::format_string("--tokens: id %lld is outside the vocabulary (0..%lld)",
                                              static_cast<long long>(id),
                                              static_cast<long long>(kVocabRows - 1)));
  }
  if ((o.ple_io != "direct" && o.ple_io != "ram") || o.ple_row_cache < 0 || o.ple_inflight < 1 ||
      o.ple_inflight > 1024 || !(o.ple_delay_us >= 0))
    return refuse("invalid --ple-io/--ple-row-cache/--ple-inflight/--ple-delay-us");
  // Aliases are resolved before the list is searched, so later comparisons by name need to know
  // only the listed spellings.
  if (o.kv.empty()) o.kv = "fp16";
  if (o.kv == "q4") o.kv = "q4_0";
  static const char* const kFormats[] = {"fp16", "int8", "q4_0", "nvfp4", "k8v4", "k8v5"};
  if (std::none_of(std::begin(kFormats), std::end(kFormats), [&](const char* f) { return o.kv == f; }))
    return refuse("--kv must be fp16, int8, q4_0, nvfp4, k8v4 or k8v5");
  return {0, false};
}

model::ExitStatus check_kv_resident(const Options& o) {
  if (o.kv_resident < 0) return refuse("--kv-resident must be >= 0");
  if (o.kv_resident > 0 && o.kv == "k8v4")
    return refuse(
        platform::format_string("--kv %s does not support --kv-resident streaming (yet)", o.kv.c_str()));
  return {0, false};
}

model::ExitStatus check_limits(const Options& o, bool split_layers, int32_t smallest_reserve_mib) {
  if (o.max_context >= kMaxContext) return refuse("--max-context must be below 2^31");
  // The earlier terms establish 1 <= max_new <= max_context, so the subtraction cannot overflow,
  // as adding the prompt length to max_new could. A context of 4096 with 512 new tokens takes a
  // prompt of 3584 tokens and refuses 3585.
  if (o.max_new < 1 || o.max_context < 1 || o.max_context < o.max_new ||
      o.max_context - o.max_new < static_cast<int64_t>(o.tokens.size()))
    return refuse("positive --max-new and --max-context must fit the prompt and generation");
  const model::ExitStatus rope = model::check_rope_options(model::rope_options_of(o.rope), kGenerateTag);
  if (rope.done) return rope;
  // Finiteness is tested first because a NaN would pass a plain "less than 0" test. Temperature 0
  // is accepted and is reported as greedy by sampling_line.
  if (!std::isfinite(o.temperature) || o.temperature < 0 || !std::isfinite(o.top_p) || !(o.top_p > 0) ||
      o.top_p > 1 || o.top_k < 0 || o.expert_cache < -1 || o.pool_workers < 0)
    return refuse("invalid sampling or resource parameter");
  // The negated range also refuses a NaN, for which both comparisons are false.
  if (!(o.prefill_cpu_share >= 0 && o.prefill_cpu_share <= 1))
    return refuse("--prefill-cpu-share must be a number from 0 to 1");
  if (o.vram_reserve_given && o.vram_reserve_mib < smallest_reserve_mib)
    return refuse(
        platform::format_string("--vram-reserve-mib %d leaves less VRAM free than the engine needs once "
                                "everything is loaded; the smallest safe value is %d",
                                o.vram_reserve_mib, smallest_reserve_mib),
        "trevik");
  if (o.peer_exclusive) {
    if (!(o.peer_card > 0 && o.resident_cpu && o.serve))
      return refuse(
          "--peer-exclusive needs a second GPU (--gpu 0,1 --gpu-mode peer), --resident-experts and --serve");
    if (o.peer_cards.size() != 1)
      return refuse("--peer-exclusive runs with one peer card (--gpu 0,1 --gpu-mode peer)");
  }
  if (split_layers && (o.gpu_only_full || o.gpu_stages))
    return refuse(
        "--gpu-only-full and --gpu-stages replay the whole model through one session, which a layer split "
        "does not "
        "have; run them on one GPU (--gpu 0)");
  return {0, false};
}

bool settle_serve_drafting(Options& o) {
  bool off = false;
  if (o.serve && o.spec < 2) {
    o.spec = 1;
    o.suffix_draft = 0;
    o.mtp_source.clear();
    o.dflash2_source.clear();
    off = true;
  }
  // Drafting switched off above leaves spec at 1, so this block is then skipped. Otherwise the old
  // spec becomes the MTP limit and the total grows by two, capped at 8: 4 gives a limit of 4 and a
  // spec of 6, 7 gives 7 and 8. The nonzero limit keeps a second call from widening again.
  if (o.suffix_draft > 0 && o.spec > 1 && o.mtp_max_t == 0) {
    o.mtp_max_t = o.spec;
    o.spec = std::min(o.spec + 2, 8);
  }
  return off;
}

// The architecture is read first because the count keys are prefixed with it. "qwen4exp" with 48
// blocks and 512 experts gives "qwen4exp-48x512", the id builtin_profile_names matches. A negative
// or non-integer count yields an empty id.
std::string profile_id(const pack::JsonValue& meta) {
  const pack::JsonValue* kv = meta.member("gguf_kv");
  if (kv == nullptr) return {};
  const pack::JsonValue* arch = kv->member("general.architecture");
  if (arch == nullptr || !arch->is_string() || arch->text.empty()) return {};
  const pack::JsonValue* layers = kv->member(arch->text + ".block_count");
  const pack::JsonValue* experts = kv->member(arch->text + ".expert_count");
  const auto count = [](const pack::JsonValue* v) { return v != nullptr && v->is_int() && !v->negative; };
  if (!count(layers) || !count(experts)) return {};
  return arch->text + "-" + std::to_string(layers->as_int()) + "x" + std::to_string(experts->as_int());
}

std::vector<std::string> builtin_profile_names(const std::string& id) {
  if (id == "qwen4exp-48x512") return {id + ".prof"};
  return {};
}

// The returned parameters carry the options unchanged; only the log line maps a top_k outside 1 to
// 63 to 64, so top_k 0 is logged as 64 and returned as 0.
kernels::SamplerParams sampling_line(const Options& o) {
  kernels::SamplerParams p;
  p.top_k = o.top_k;
  p.top_p = o.top_p;
  p.temperature = o.temperature;
  p.seed = o.seed;
  p.greedy = o.greedy;
  if (!o.serve) {
    if (o.greedy || o.temperature <= 0)
      platform::log_info(kGenerateTag, "sampling greedy");
    else
      platform::log_info(kGenerateTag, "sampling temperature=%g top_k=%d top_p=%g seed=%llu",
                         static_cast<double>(o.temperature), o.top_k >= 1 && o.top_k <= 63 ? o.top_k : 64,
                         static_cast<double>(o.top_p), static_cast<unsigned long long>(o.seed));
  }
  return p;
}

bool read_name_column(const pack::PackSection& section, const std::function<void(const std::string&)>& take) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!section.read_all(bytes, error)) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    // The end of the data also ends a line, so a last line without a newline is still read.
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    std::string line(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t from = 0;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    size_t to = from;
    while (to < line.size() && line[to] != ' ' && line[to] != '\t') ++to;
    // A longer word is cut to 255 characters, not dropped, and a line of blanks gives no call.
    if (to > from) take(line.substr(from, std::min<size_t>(to - from, 255)));
  }
  return true;
}

double pcie_probe(bool reproducible, std::string& text) {
  if (reproducible) {
    text = "the driver's link rate x 0.9, not probed";
    int device = 0;
    // Without a current device the link of device 0 is used. A link rate of 32e9 gives 28.8.
    if (cudaGetDevice(&device) != cudaSuccess) device = 0;
    const double link = core::nvml_link_info(device).first;
    return link > 0 ? link * 0.9 / 1e9 : 0.0;
  }
  std::string measured;
  const double rate = core::measure_pinned_copy_rate(measured);
  text = "best of " + measured;
  return rate;
}

// A failed probe, which answers 0 or less, gets the full default instead of a fraction of zero,
// and so does a NaN. A rate of 10 gives 0.275, and 20 or more gives 0.55.
double pcie_frac_of(double rate_gbps) {
  if (!(rate_gbps > 0)) return kDefaultPcieFrac;
  return std::min(rate_gbps / 20.0, 1.0) * kDefaultPcieFrac;
}

std::string gib_text(uint64_t bytes) {
  // Integer division truncates, so 1.99 GiB becomes 19 tenths and prints "1.9". The product stays
  // within 64 bits up to about 1.8e18 bytes.
  const uint64_t tenths = bytes * 10 / (uint64_t{1} << 30);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The leading space lets callers append the result to a message; an empty result leaves that
// message intact.
std::string vram_free_text() {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) return {};
  return platform::format_string(" (%llu MiB of %llu MiB VRAM free on this GPU)",
                                 static_cast<unsigned long long>(free >> 20),
                                 static_cast<unsigned long long>(total >> 20));
}

bool cpu_runs_expert_kernels() {
  return kernels::cpu::cpu_has_avx2();
}

bool is_exl3_type(int32_t type) {
  return kernels::is_exl3_type(type);
}

// Unlike refuse, this answers a plain exit code, 1 instead of 2, so a stage such as weights can
// return it directly.
int fail(const std::string& text) {
  platform::log_error("trevik", "%s", text.c_str());
  return 1;
}

}  // namespace trevik::models::qwen4exp
