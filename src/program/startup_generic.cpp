/*
 * Takes one run from an opened pack to an exit code. Problems that can be found without a loaded
 * model, such as a refused architecture or a lacking profile, end the run before the costly load.
 * The options then become a load request, the adapter turns that into sessions, and one branch
 * uses them: a self-check, the server or the generate command. The local object that receives the
 * sessions owns them, and the check helpers only borrow from it. The logits stream and its width
 * travel through the shared generate settings instead of through arguments.
 */
#include "program/startup_generic.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "model/self_checks.h"
#include "pack/gguf.h"
#include "pack/gguf_view.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"
#include "platform/fatal.h"
#include "platform/file.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"
#include "program/generate/generate.h"
#include "program/serve/session_runtime.h"
#include "program/startup.h"
#include "model/token_list/token_list.h"

namespace trevik::program {

namespace {

constexpr const char* kTag = "trevik";

// Closes the --diag-logits stream on every way out of the driver.
struct DumpFile {
  // The settings outlive this guard, so the pointer is cleared after the close and nothing later
  // can write to a closed stream. Without a dump the pointer is null and there is nothing to
  // close.
  ~DumpFile() {
    generate::GenerateSettings& s = generate::generate_settings();
    if (s.logits_dump != nullptr) std::fclose(s.logits_dump);
    s.logits_dump = nullptr;
  }
};

// Makes no range check: 4294967297 would come out as 1. Outside serve mode, run_generic has
// compared the ids with the vocabulary before its checks call this.
std::vector<int32_t> narrow_ids(const std::vector<int64_t>& ids) {
  std::vector<int32_t> out;
  out.reserve(ids.size());
  for (const int64_t id : ids) out.push_back(static_cast<int32_t>(id));
  return out;
}

// The batch check over every session, then the mixed-step check when the
// model reads prompts in aligned chunks beside batch windows.
int batch_checks(const CommonOptions& options, model::LoadedSessions& loaded) {
  if (options.tokens.empty()) {
    platform::log_error(kTag, "empty prompt: supply --tokens or --tokens-file");
    return 1;
  }
  const std::vector<int32_t> prompt = narrow_ids(options.tokens);
  const int64_t vocab = loaded.model->info().vocab;
  // Borrowed pointers, valid only while `loaded` lives. Taking the front one relies on run_generic
  // having refused an empty session list.
  std::vector<model::ModelSession*> sessions;
  for (const auto& session : loaded.sessions) sessions.push_back(session.get());
  const int32_t count = static_cast<int32_t>(sessions.size());
  model::ModelSession& first = *sessions.front();
  const int32_t align = first.chunk_align();
  // Needs three sessions or more, a positive alignment, and an aligned chunk no smaller than the
  // session's minimum for this prompt. With an alignment of 0 the mixed step is left out and the
  // batch check alone decides the exit code.
  const bool mixed_check =
      count >= 3 && align > 0 && align >= first.min_chunk_rows(static_cast<int64_t>(prompt.size()), 0);
  // At least four rounds are run: a max_new of 1 gives 4, while 10 stays 10.
  const int32_t rounds = static_cast<int32_t>(std::max<int64_t>(options.max_new, 4));
  // The mixed-step check reads a long prompt made from the given one on one session while the others
  // decode up to the positions it backs, after the batch check's windows: the context must hold both.
  const int64_t mixed_length = model::mixed_check_prompt_length(align);
  // Computed in every case but enforced only when the mixed check will run. The test stands before
  // the batch check, so a context that is too small is reported before any decoding is spent.
  const int64_t context =
      model::batch_checks_context(static_cast<int64_t>(prompt.size()), rounds, first.batch_rows(), align);
  if (mixed_check && options.max_context < context) {
    platform::log_error(kTag,
                        "the mixed-step check reads a prompt of %lld tokens made from the given one: give "
                        "--max-context %lld or more",
                        static_cast<long long>(mixed_length), static_cast<long long>(context));
    return 1;
  }
  model::BatchCheck check;
  model::Result r = model::check_batch(sessions.data(), count, prompt, rounds, vocab, check);
  // Written before the result is tested, so that whatever the check reported is still shown when
  // it failed.
  platform::protocol_write(check.report);
  if (!r.ok()) {
    platform::log_error(kTag, "%s", r.message.c_str());
    return 1;
  }
  platform::protocol_write(model::batch_check_verdict(check));
  // Sessions that already differ in the plain batch check end the run here; the mixed check starts
  // only from a matching batch.
  if (check.differing > 0) return 1;
  if (mixed_check) {
    model::BatchCheck mixed;
    r = model::check_mixed(sessions.data(), count, prompt, vocab, mixed);
    platform::protocol_write(mixed.report);
    if (!r.ok()) {
      platform::log_error(kTag, "%s", r.message.c_str());
      platform::gpu_busy_exit_check();
      return 1;
    }
    platform::protocol_write(model::mixed_check_verdict(mixed));
    platform::gpu_busy_exit_check();
    return mixed.differing > 0 ? 1 : 0;
  }
  return 0;
}

// The GPU check: records every step of the prompt's continuation, writes the
// trace, and compares it with a reference trace when one is given. Every way
// out checks for abandoned GPU work before the model is released.
int gpu_checks(const CommonOptions& options, model::LoadedSessions& loaded) {
  // Declared before the other locals, so it is destroyed after them on each return, while the
  // caller still holds the model.
  struct BusyCheck {
    ~BusyCheck() { platform::gpu_busy_exit_check(); }
  } busy_check;
  if (options.tokens.empty()) {
    platform::log_error(kTag, "empty prompt: supply --tokens or --tokens-file");
    return 1;
  }
  std::string error;
  model::GpuTrace reference;
  // The reference is read before the GPU does any work, so an unreadable file costs no recorded
  // steps.
  const bool with_reference = !options.diag_gpu_ref.empty();
  if (with_reference && !model::read_gpu_trace(options.diag_gpu_ref, reference, error)) {
    platform::log_error(kTag, "%s", error.c_str());
    return 1;
  }
  model::GpuTrace trace;
  const uint64_t vocab = static_cast<uint64_t>(loaded.model->info().vocab);
  // A max_new of 0 still asks for one step. The reference's token ids are handed over when there
  // is a reference, and null otherwise.
  const model::Result r = model::gpu_check(*loaded.sessions.front(), narrow_ids(options.tokens),
                                           std::max<int64_t>(options.max_new, 1), vocab, trace,
                                           with_reference ? &reference.ids : nullptr);
  if (!r.ok()) {
    platform::log_error(kTag, "%s", r.message.c_str());
    return 1;
  }
  // The trace is saved before the comparison, so a run that fails against the reference still
  // leaves its own trace to examine.
  if (!options.diag_gpu_trace.empty() && !model::write_gpu_trace(options.diag_gpu_trace, trace, error)) {
    platform::log_error(kTag, "%s", error.c_str());
    return 1;
  }
  if (with_reference) {
    const model::GpuCheckResult result = model::compare_gpu_traces(reference, trace);
    platform::protocol_write(model::gpu_check_report(result) + "\n");
    return result.passed() ? 0 : 1;
  }
  platform::protocol_printf("gpu check: %d steps recorded\n", static_cast<int>(trace.ids.size()));
  return 0;
}

}  // namespace

// Mostly a plain copy; the fields that are derived carry their own notes. It reads `model_files`,
// so run_generic must fill that list first, and it must run before run_generic overwrites
// max_context and slots with what the load produced.
model::LoadRequest make_load_request(const CommonOptions& o, const std::string& profiles_dir,
                                     const std::string& expert_profile) {
  model::LoadRequest r;
  r.files = o.model_files;
  r.diag_dump = o.diag_dump;
  r.diag_tier_ram = o.diag_tier_ram;
  r.diag_tier_vram = o.diag_tier_vram;
  r.gpus = o.cards;
  r.max_context = o.max_context;
  // The loader is asked for one session at least. An option of 0 becomes 1 here but stays 0 in the
  // options themselves.
  r.slots = std::max(o.slots, 1);
  r.vision = o.vision;
  r.expert_profile = expert_profile;
  r.expert_cache = o.expert_cache;
  r.resident_budget = o.resident_budget;
  r.pool_workers = o.pool_workers;
  r.pool_affinity = o.pool_affinity;
  r.pool_affinity_set = o.pool_affinity_given;
  r.peer_reserve_mib = o.peer_reserve_mib;
  r.prompt_skip = !o.no_prompt_skip;
  // The amount and the flag go together: a reserve of 0 with the flag set was asked for, while 0
  // without it means that none was given.
  r.vram_reserve_mib = o.vram_reserve_given ? o.vram_reserve_mib : 0;
  r.vram_reserve_set = o.vram_reserve_given;
  r.spec = o.spec;
  // A drafter is wanted only from spec level 2 and only without an oracle file: level 3 alone
  // gives true, level 3 with an oracle gives false.
  r.use_drafter = o.spec >= 2 && o.spec_oracle.empty();
  r.diag_drafter_gpu = o.diag_drafter_gpu;
  r.profile_dir = profiles_dir;
  r.draft_experts = o.draft_experts;
  r.diag_tier_frozen = o.diag_tier_frozen;
  r.kv = o.kv;
  r.ple_io = o.ple_io;
  r.rope_scaling = o.rope.type;
  r.rope_scale = o.rope.scale;
  r.rope_freq_base = o.rope.freq_base;
  r.rope_freq_scale = o.rope.freq_scale;
  r.yarn_orig_ctx = o.rope.orig_ctx;
  r.yarn_ext_factor = o.rope.yarn_ext_factor;
  r.yarn_attn_factor = o.rope.yarn_attn_factor;
  r.yarn_beta_fast = o.rope.yarn_beta_fast;
  r.yarn_beta_slow = o.rope.yarn_beta_slow;
  r.route_tail_skip = o.route.tail_skip;
  r.route_prior = o.route.prior;
  r.kv_resident = o.kv_resident;
  r.serve = o.serve;
  r.kv_pool = o.kv_pool ? 1 : 0;
  r.diag_rows = o.diag_rows;
  return r;
}

int run_generic(CommonOptions& options, const model::ModelAdapter& adapter) {
  pack::PackFile file;
  std::string error;
  // Each step runs only if the one before it succeeded, so `error` tells of the first failure. The
  // pack object stays alive for the whole function because its metadata and the server use it
  // later.
  if (!file.open(options.model, error) || !file.load_meta(error) ||
      !pack::register_virtual_gguf(file, error)) {
    platform::log_error(kTag, "--model: %s", error.c_str());
    return 1;
  }
  options.model_files = {options.model};
  generate::GenerateSettings& settings = generate::generate_settings();
  settings.serial_prompt = options.diag_serial_prompt;

  // Stands outside the try block, so the stream is closed only after the sessions made inside are
  // gone, also when an exception ends the run.
  DumpFile dump_guard;
  if (!options.diag_logits.empty()) {
    settings.logits_dump = platform::file_fopen(options.diag_logits, "wb");
    if (settings.logits_dump == nullptr) {
      platform::log_error(kTag, "cannot open --diag-logits %s", options.diag_logits.c_str());
      return 1;
    }
  }

  try {
    pack::GgufFile gguf(options.model_files.front());
    gguf.open();
    // An empty text means that the adapter accepts the model; anything else is the message to
    // print.
    std::string refusal = adapter.check(gguf);
    if (!refusal.empty()) {
      platform::log_error(kTag, "%s", refusal.c_str());
      return 1;
    }
    const model::ModelFacts info = adapter.model_info(gguf);
    settings.logits_width = info.vocab;

    const std::string root = platform::install_root();
    const std::string profiles_dir = root + "/data/profiles";
    const std::string shape = pack::model_shape_key(file.meta());
    std::vector<std::string> required = adapter.profile_files(shape);
    // A profile named by the user replaces the default one, so the default may be absent. With the
    // shape "a", the list {"a.prof", "b.prof"} shrinks to {"b.prof"}.
    if (!options.expert_profile.empty()) {
      required.erase(std::remove(required.begin(), required.end(), shape + ".prof"), required.end());
    }
    const std::string missing = check_profile_files(profiles_dir, required);
    if (!missing.empty()) {
      platform::log_error(kTag, "%s", missing.c_str());
      return 1;
    }
    // A family reads the profile only when its start places experts by it: a named file that
    // is not there is refused whether or not this start would read it.
    if (const std::string named = model::check_named_profile(options.expert_profile); !named.empty()) {
      platform::log_error(kTag, "%s", named.c_str());
      return 1;
    }
    // The named profile wins. Otherwise the default for this shape is taken if it exists and is
    // not empty; failing that, the path stays empty and the load goes on without one.
    std::string profile = options.expert_profile;
    if (profile.empty() && !shape.empty()) {
      const std::string candidate = root + "/data/profiles/" + shape + ".prof";
      uint64_t size = 0;
      if (platform::file_size(candidate, size) && size > 0) profile = candidate;
    }

    const model::LoadRequest request = make_load_request(options, profiles_dir, profile);
    model::LoadedSessions loaded;
    const model::Result started = adapter.start_model(request, loaded);
    // A success code without sessions is refused too, because the code below takes the first
    // session unconditionally.
    if (started.code != 0 || loaded.sessions.empty()) {
      platform::log_error(kTag, "%s", started.message.c_str());
      platform::gpu_busy_exit_check();
      return 1;
    }
    if (options.cards.cards.size() > 1) {
      std::vector<std::string> texts;
      for (size_t c = 0; c < options.cards.cards.size(); ++c) {
        texts.push_back(loaded.model->card_text(static_cast<int32_t>(c)));
      }
      const std::string line = core::gpus_line(options.cards, texts);
      if (!line.empty()) platform::log_info(kTag, "%s", line.c_str());
    }
    // With stop_eos off, generation receives an empty list and so has no end token to stop at.
    const std::vector<int64_t> end_ids = options.stop_eos ? options.end_ids : std::vector<int64_t>{};
    // A model that reports 0 leaves the requested context unchanged.
    if (loaded.model->max_context() != 0) options.max_context = loaded.model->max_context();
    if (options.slots > 0) options.slots = static_cast<int32_t>(loaded.sessions.size());

    // The prompt's ids index the token table: an id past its rows would read beyond it. A server
    // checks each request's ids as it comes.
    if (!options.serve) {
      // With a vocabulary of 32000 the valid ids are 0 to 31999. This comes before the
      // self-checks, so their prompts are covered as well.
      const int64_t vocab = loaded.model->info().vocab;
      for (const int64_t id : options.tokens) {
        if (id < 0 || id >= vocab) {
          platform::log_error("trevik generate", "--tokens: id %lld is outside the vocabulary (0..%lld)",
                              static_cast<long long>(id), static_cast<long long>(vocab - 1));
          platform::gpu_busy_exit_check();
          return 2;
        }
      }
    }

    // The order decides when several modes are given: the batch check goes before the GPU check,
    // and both go before serving.
    if (options.diag_batch_check) return batch_checks(options, loaded);
    if (options.diag_gpu_same) {
      platform::log_error(
          kTag, "--diag-gpu-same: this model does not run a layer split with both stages on one GPU");
      return 1;
    }
    if (options.diag_gpu_check) return gpu_checks(options, loaded);
    if (options.serve) return serve::run_serve(options, &file, adapter, loaded);

    std::vector<int64_t> oracle;
    const ExitStatus oracle_status = model::read_spec_oracle(options.spec_oracle, oracle);
    if (oracle_status.done) return oracle_status.code;
    if (options.diag_teacher && oracle.empty()) {
      platform::log_error(kTag, "--diag-teacher needs --spec-oracle");
      platform::gpu_busy_exit_check();
      return 1;
    }
    // Written as a negated comparison so that a NaN temperature also counts as greedy, like 0 and
    // negative values.
    const bool greedy = options.greedy || !(options.temperature > 0.0f);
    kernels::SamplerParams sampling;
    sampling.top_k = options.top_k;
    sampling.top_p = options.top_p;
    sampling.temperature = greedy ? 0.0f : options.temperature;
    sampling.greedy = greedy;
    sampling.seed = options.seed;
    if (greedy) {
      platform::log_info("trevik generate", "sampling greedy");
    } else {
      platform::log_info("trevik generate", "sampling temperature=%g top_k=%d top_p=%g seed=%llu",
                         static_cast<double>(sampling.temperature), sampling.top_k,
                         static_cast<double>(sampling.top_p), static_cast<unsigned long long>(sampling.seed));
    }
    return generate::run_generate(*loaded.sessions.front(), options.tokens, options.max_new, end_ids,
                                  options.images, options.image_at, oracle, options.diag_teacher, sampling);
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the sessions and the other objects of the try block when
    // this runs.
    platform::log_error(kTag, "%s", e.what());
    return 1;
  }
}

}  // namespace trevik::program
