/*
 * Starts a qwen4exp model: it opens the pack, settles the options against the pack and the cards,
 * and enters the load stages. The steps run in a fixed order, because later ones read what earlier
 * ones wrote into the options. The choice of drafter, for example, feeds the memory reserve of a
 * layer split, and the reserve feeds the limit checks. A step that cannot go on logs its reason
 * and ends the start with an exit code. What survives the steps is gathered in one Context, which
 * the stage chain takes over.
 */
#include "models/qwen4exp/run_engine.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

#include "core/peer_experts.h"
#include "core/ram_watchdog.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/decode_moe/scratch.h"
#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "model/usage.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/layer_split.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/expert_layout.h"
#include "pack/gguf.h"
#include "pack/gguf_view.h"
#include "pack/hc_tables.h"
#include "pack/model_identity.h"
#include "platform/cpu_name.h"
#include "platform/file.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "platform/trace_settings.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr int32_t kSmallestReserveMib = 256;
constexpr int32_t kStageExtraMib = 160;
// Added to the VRAM reserve in step 17 when exactly two cards share the layers, an MTP drafter is
// loaded and `slots` is 0 or less.
constexpr int32_t kTwoCardReserveMib = 280;

// Logs the reason and answers 2, so that a step can end the start with a plain `return
// refuse(...)`. The text goes through "%s", so a percent sign in a path is printed as it stands.
int refuse(const std::string& text, const char* tag = kGenerateTag) {
  platform::log_error(tag, "%s", text.c_str());
  return 2;
}

bool ends_with(const std::string& s, const char* tail) {
  const std::string t(tail);
  // The length is compared first: for a name shorter than the tail, the unsigned subtraction would
  // wrap around.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The geometry of the pack's GGUF view; false after printing the failure.
bool geometry_of(const std::string& path, ModelGeometry& g, int& code) {
  // Opening or reading the file may throw. The exception ends here as a logged failure, so callers
  // only have to test the answer. `code` is written on failure only.
  try {
    pack::GgufFile gguf(path);
    const std::string problems = read_geometry(gguf, g);
    if (!problems.empty()) {
      code = fail(path + ": " + problems);
      return false;
    }
  } catch (const std::exception& e) {
    code = fail(path + ": " + e.what());
    return false;
  }
  return true;
}

std::string type_name(int32_t type) {
  return pack::tensor_type_name(static_cast<uint32_t>(type));
}

// "gate+up/down" of a layer, the up type named only when it differs from the gate's.
std::string formats_text(int32_t gate, int32_t up, int32_t down) {
  return type_name(gate) + (up != gate ? "+" + type_name(up) : "") + "/" + type_name(down);
}

// The expert layout's formats against this build's kernels, and a note per run of layers with
// equal formats. Answers 0 when every layer has kernels, else the failure's code.
int check_expert_formats(bool peer_or_split) {
  const pack::ExpertLayout& layout = pack::expert_layout();
  // Consecutive layers that share one log line. `first` and `last` are both inclusive.
  struct Run {
    int32_t gate, up, down;
    int64_t first, last;
    std::string decode, prefill;
  };
  std::vector<Run> runs;
  for (int64_t l = 0; l < static_cast<int64_t>(layout.rows.size()); ++l) {
    const kernels::cpu::ActivationFormat& row = layout.rows[static_cast<size_t>(l)];
    const int32_t gate = row.gate_type, down = row.down_type;
    // A negative `up_type` means that the row names no format of its own for up, so the gate's is
    // used. `formats_text` then prints the gate type once.
    const int32_t up = row.up_type < 0 ? gate : row.up_type;
    // EXL3 gates have a check of their own, which takes no up type. All other gates go through the
    // native check, which does.
    const bool has_kernels = is_exl3_type(gate)
                                 ? kernels::exl3_types_ok(gate, down, row.n_in, row.n_ff)
                                 : kernels::native_expert_types_ok(gate, down, row.n_in, row.n_ff, up);
    if (!has_kernels)
      return fail(platform::format_string(
          "layer %lld's experts are %s, which this engine has no GPU kernels for: format not supported for "
          "decode",
          static_cast<long long>(l),
          (formats_text(gate, up, down) + " (ggml types " + std::to_string(gate) + "/" + std::to_string(up) +
           "/" + std::to_string(down) + ")")
              .c_str()));
    // Reached only when the kernels exist, so the user learns that the GPU mode is in the way and
    // not the format.
    if (is_exl3_type(gate) && peer_or_split)
      return fail(platform::format_string(
          "layer %lld's experts are %s/%s: EXL3 experts run on one GPU only (not with peer or split)",
          static_cast<long long>(l), type_name(gate).c_str(), type_name(down).c_str()));
    // Type 14 is Q6_K. It must have both the decode forms and the MMQ tiles, while other formats
    // without a tile pass and are reported below as "dequant GEMM". The gate's tile is looked up
    // at twice `n_ff`: with `n_ff` 640 that is 1280.
    if (!is_exl3_type(gate) && (gate == 14 || down == 14) &&
        (!kernels::dm_forms_supported(gate, down, row.n_in, row.n_ff, up, peer_or_split) ||
         !prefill::mmq::has_tile(gate, 2 * row.n_ff) || !prefill::mmq::has_tile(down, row.n_in)))
      return fail(platform::format_string(
          "layer %lld's experts are %s/%s: Q6_K experts have fast kernels only for the covered pairs and "
          "shapes",
          static_cast<long long>(l), type_name(gate).c_str(), type_name(down).c_str()));
    // These two texts only describe the layer in the log, and they also keep layers apart that
    // differ in nothing else. Nothing is selected by them.
    const std::string decode = peer_or_split && kernels::dm_layer_supported(row, peer_or_split)
                                   ? "device-planned tail + grouped kernels"
                                   : "grouped kernels";
    const std::string prompt = prefill::mmq::has_tile(gate, 2 * row.n_ff) &&
                                       prefill::mmq::has_tile(up, 2 * row.n_ff) &&
                                       prefill::mmq::has_tile(down, row.n_in)
                                   ? "MMQ"
                                   : "dequant GEMM";
    // A run grows only while the formats and both texts stay the same. If layers 0 to 3 are alike
    // and layer 4 differs, the log shows 0-3 and 4-4.
    if (!runs.empty() && runs.back().gate == gate && runs.back().up == up && runs.back().down == down &&
        runs.back().decode == decode && runs.back().prefill == prompt && runs.back().last == l - 1) {
      runs.back().last = l;
    } else {
      runs.push_back({gate, up, down, l, l, decode, prompt});
    }
  }
  // Printed after the loop, so a layout refused at some layer leaves its error and no notes about
  // the layers before it.
  for (const Run& r : runs)
    platform::log_info(kGenerateTag, "experts %s, layers %lld-%lld: decode %s, prefill %s, CPU tier dot",
                       formats_text(r.gate, r.up, r.down).c_str(), static_cast<long long>(r.first),
                       static_cast<long long>(r.last), r.decode.c_str(), r.prefill.c_str());
  return 0;
}

// The expert profile of a model with experts: the given one, or the shipped one of the model's
// id. Answers 0 to go on, else the start's code.
// A named profile must be there, also where a dense model has no use for it.
int check_named_profile(const Options& o) {
  // The `model::` is needed: without it the lookup would stop at this function, which takes the
  // options and not a path. An empty text means that nothing is missing.
  const std::string missing = model::check_named_profile(o.expert_profile);
  return missing.empty() ? 0 : fail(missing);
}

// Looks in a fixed order: a profile named by the user wins, then comes the installed file of the
// model's id. With neither, serving fails, a start with `resident_cpu` is refused, and any other
// start goes on with an empty profile.
int settle_expert_profile(Options& o, const pack::PackFile& pack) {
  if (!o.expert_profile.empty()) return check_named_profile(o);
  const std::string id = profile_id(pack.meta());
  const std::string root = platform::install_root();
  const std::string missing = model::check_profile_files(root + "/data/profiles", builtin_profile_names(id));
  if (!missing.empty()) return fail(missing);
  // Without an id the candidate stays empty instead of becoming a path that ends in "/.prof". The
  // messages below test for that.
  const std::string candidate = id.empty() ? std::string() : root + "/data/profiles/" + id + ".prof";
  uint64_t size = 0;
  // A file of zero length counts as missing.
  if (!candidate.empty() && platform::file_size(candidate, size) && size > 0) {
    o.expert_profile = candidate;
    return 0;
  }
  // Tested before `resident_cpu`, so a served start that has both set gets this message and the
  // code of `fail`.
  if (o.serve)
    return fail("no expert profile for " +
                (id.empty() ? std::string("this model") : id + " (" + candidate + ")") +
                ": serving fills the VRAM expert tier from one; pass --expert-profile FILE");
  platform::log_info(kGenerateTag, "no expert profile for %s", id.empty() ? "this model" : id.c_str());
  if (o.resident_cpu)
    return refuse("expert profile not found: " +
                  (candidate.empty()
                       ? std::string("the model names no architecture or layer and expert counts")
                       : candidate) +
                  "; ship data/profiles with the engine (or pass --mmap-experts without --resident-experts)");
  return 0;
}

// The compute capability of a device as major x 10 + minor; -1 when the query fails.
int compute_capability(int device) {
  int major = 0, minor = 0;
  // A card of capability 12.0 answers 120, the form step 13 compares with. On failure the pending
  // CUDA error is cleared, so that a later check does not pick it up.
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) {
    cudaGetLastError();
    return -1;
  }
  return major * 10 + minor;
}

}  // namespace

int run_engine(Options& o, std::vector<core::GpuCard>& gpus) {
  return run_engine(o, gpus, generate::default_stages());
}

// Each step edits `o` in place, fills a local that the Context later points to, or returns an exit
// code. Nothing is rolled back, so after an early return `o` may be partly settled.
int run_engine(Options& o, std::vector<core::GpuCard>& gpus, const generate::StageList& stages) {
  const std::string path = o.model;
  // 1. The pack, its meta and its GGUF view.
  pack::PackFile pack;
  std::string error;
  // The order matters: the meta is loaded from the opened pack, and the GGUF view has to be
  // registered before step 2 opens the same path as a GGUF file. The first failure stops the chain
  // and leaves its text in `error`.
  if (!pack.open(path, error) || !pack.load_meta(error) || !pack::register_virtual_gguf(pack, error))
    return fail("--model: " + error);
  ModelSections sections = pack.section_set();
  o.model_files = {path};

  // 2. The geometry.
  ModelGeometry shape;
  int code = 0;
  if (!geometry_of(path, shape, code)) return code;

  // 3. A dense model has no expert tiers.
  const bool dense = shape.experts == 0;
  // Cleared this early so that the settling and the checks below see no expert options.
  // `expert_profile` is left alone until step 7, which still fails a dense start that names a
  // missing file.
  if (dense) {
    o.expert_cache = 0;
    o.no_pool = true;
    o.resident_cpu = o.mmap_experts = false;
    o.adapt_every = 0;
    o.profile_save.clear();
  }

  // 4. The FP8 hyper-connection table.
  if (!pack::HcFp8Table::read(pack, error)) return fail(path + ": " + error);
  // Asked only after the read. A pack without the FP8 table is no error here, but it makes the hc8
  // section mandatory in step 5 and has it read in step 8.
  const bool hc_fp8 = pack::HcFp8Table::present();

  // 5. The sections every start needs.
  const bool dense_sections =
      !sections.dense.empty() && !sections.dense_index.empty() && (hc_fp8 || !sections.hc8.empty());
  if (!dense && (!dense_sections || sections.experts.empty() || sections.experts_layout.empty()))
    return fail(path + " lacks the dense, dense.index, experts, experts.layout or hc8 section");
  if (dense && !dense_sections) return fail(path + " lacks the dense, dense.index or hc8 section");
  if (dense && !sections.experts.empty())
    return fail(path + " is a dense model (no expert_count) and has an experts section");

  // 6. The drafter.
  const int32_t mode = o.cards.mode;
  // All three sections are needed; a pack with only some of them counts as having no MTP drafter.
  const bool mtp =
      !sections.mtp_dense.empty() && !sections.mtp_dense_index.empty() && !sections.mtp_experts.empty();
  // With both drafters in the pack and none named, the GPU mode decides: dflash2 without a mode,
  // MTP in peer mode. A layer split rules dflash2 out even when it is named, and the next check
  // reports that.
  const bool dflash2 =
      !sections.dflash2.empty() && mode != core::kGpuModeSplit &&
      (o.drafter == "dflash2" || (o.drafter.empty() && !(mode != core::kGpuModeNone && mtp)));
  if (o.drafter == "dflash2" && !dflash2)
    return fail(path + (sections.dflash2.empty() ? " has no dflash2 section"
                                                 : ": --drafter dflash2 runs without a layer split"));
  if (o.drafter == "mtp" && !mtp) return fail(path + " has no MTP drafter");
  if (dflash2)
    o.dflash2_source = path;
  else if (mtp)
    o.mtp_source = path;

  // 7. The expert profile.
  if (!dense) {
    code = settle_expert_profile(o, pack);
    if (code != 0) return code;
  } else {
    code = check_named_profile(o);
    if (code != 0) return code;
    // The named file was checked but is of no use to a dense model, so no later step gets to see
    // it.
    o.expert_profile.clear();
  }

  // 8. The 8-bit hyper-connection table when there is no FP8 one.
  if (!hc_fp8) {
    pack::Hc8Table::Map table;
    // Read into a local map first and installed after success, so a damaged section never installs
    // half a table.
    if (!pack::Hc8Table::read(sections.hc8, table, error)) return fail(path + ": " + error);
    pack::Hc8Table::install(std::move(table));
  }

  // 9. Which int8 copies the pack carries.
  const pack::JsonValue* dense_i8 = pack.meta().member("dense_i8");
  std::vector<std::string> i8_names;
  // A pack without the `dense_i8` entry, or with one that has no tensor object, leaves the list
  // empty. `any_ends` then answers false for each tail.
  if (dense_i8 != nullptr)
    if (const pack::JsonValue* t = dense_i8->member("tensors"); t != nullptr && t->is_object())
      for (const auto& [name, value] : t->members) i8_names.push_back(name);
  const auto any_ends = [&](const char* tail) {
    return std::any_of(i8_names.begin(), i8_names.end(),
                       [&](const std::string& n) { return ends_with(n, tail); });
  };
  // One copy of either kind is enough to keep the int8 output projections: a pack whose only match
  // is "blk.3.ssm_out.weight" leaves the flag false.
  o.no_int8_out_proj = !any_ends("attn_output.weight") && !any_ends("ssm_out.weight");
  // With an FP8 table the flag is false whatever names the pack lists.
  o.no_hc_down = !hc_fp8 && !any_ends("hc_attn_down.weight");

  // 10. The int8 tensor map over the dense index's tensors.
  std::set<std::string> dense_names;
  read_name_column(sections.dense_index, [&](const std::string& n) { dense_names.insert(n); });
  Int8TensorMap int8_tensors;
  // `dense_i8` may be null here, when the pack carries no int8 copies.
  if (!int8_tensors.build(dense_i8, dense_names, error)) return fail(path + ": " + error);

  // 11. The GPU mode.
  if (platform::trace_settings().main_card_bits && mode == core::kGpuModeSplit) core::set_sm_count_device(0);
  if (dense && mode != core::kGpuModeNone)
    return fail(
        path +
        " is a dense model: it runs on one GPU (--gpu-mode peer places experts, and layer split is not built "
        "for it yet)");

  // 12. The peer cards.
  if (mode == core::kGpuModePeer) {
    o.peer_cards = o.cards.peer_devices();
    // The first peer stands for the group in the checks below; -1 means that there is none.
    o.peer_card = o.peer_cards.empty() ? -1 : o.peer_cards.front();
  }

  // 13. The prompt split runs its layers' kernels on 12.0 cards only.
  bool prompt_split_wanted = o.serve && o.peer_card > 0;
  for (int32_t device : o.peer_cards) {
    if (!prompt_split_wanted) break;
    const int cc = compute_capability(device);
    // A card whose capability cannot be read does not turn the prompt split off. The first card
    // known to differ does: with cards of 120 and 89 the note names the second one, and the loop
    // then ends.
    if (cc < 0 || cc == 120) continue;
    core::print_prompt_split_off(kGenerateTag,
                                 "CUDA" + std::to_string(device) + " is sm_" + std::to_string(cc) +
                                     ", the prompt layers' kernels are sm_120 only",
                                 false);
    prompt_split_wanted = false;
  }

  // 14. The peer decode path's sizes.
  core::set_peer_scratch_floor(kernels::dec_moe_scratch_bytes(80, 2560, 640));
  // Raises the window to at least 640 and caps it at 1024: 512 becomes 640, 800 stays and 2000
  // becomes 1024.
  core::set_peer_max_window(std::min<int64_t>(std::max<int64_t>(core::peer_max_window(), 640), 1024));
  // Also decides in step 24 which expert formats are accepted, since EXL3 is refused with it.
  const bool peer_or_split = o.peer_card > 0 || mode == core::kGpuModeSplit;
  core::set_peer_mode(peer_or_split);
  set_prompt_ring_threshold(peer_or_split ? 6144 : 2048);

  // 15. Conversation caching under --serve.
  if (o.serve) {
    // Disk space without a directory is refused, while caching switched off by another flag only
    // earns a warning and the start goes on.
    if (o.conversation_cache_disk_mib > 0 && o.conversation_cache_dir.empty())
      return refuse("--conversation-cache-disk-mib needs --conversation-cache-dir", "trevik");
    if (o.conversation_cache_mib > 0 && (o.prompt_cache == 0 || o.conversation_cache_slots == 0))
      platform::log_warning("trevik serve", "conversation caching is disabled by %s",
                            o.prompt_cache == 0 ? "--prompt-cache 0" : "--conversation-cache-slots 0");
  }

  // 16. The layer split's pricing.
  std::vector<int64_t> split_points;
  std::vector<int32_t> split_cards;
  engine_local::LayerSplit layer_split;
  if (o.cards.diag_same && mode != core::kGpuModeSplit)
    return refuse(
        "--diag-gpu-same needs gpu-mode split (and --diag-gpu-cut L, the layer the second stage starts at)");

  // 17. A layer split, over cards or on one card.
  bool split_layers = false, split_same_card = false, two_card_extra = false;
  if (mode == core::kGpuModeSplit || o.cards.diag_same) {
    if (!o.serve) return refuse("gpu-mode split runs Vudo3.8-Vodir-Izav with --serve");
    if (o.cards.diag_same) {
      // The cut is the layer the second stage starts at, so the smallest one allowed, 2, leaves
      // layers 0 and 1 to the first stage.
      if (o.cards.diag_cut <= 1)
        return refuse("--diag-gpu-same takes its cut from --diag-gpu-cut L, a layer from 2");
      // Parking counts as on only when all three values are at least 1, so a 0 in one of them lets
      // the start pass.
      if (o.conversation_cache_mib >= 1 && o.prompt_cache >= 1 && o.conversation_cache_slots >= 1)
        return refuse(
            "conversation parking does not support a layer split on one GPU (--diag-gpu-same); disable "
            "parking "
            "with --conversation-cache-mib 0",
            "trevik serve");
      // `split_layers` stays false on one card, so the settling and the limit checks below are
      // called as for a start without a split.
      split_same_card = true;
    } else {
      split_layers = true;
      two_card_extra = o.cards.cards.size() == 2 && !o.mtp_source.empty() && o.serve && o.slots <= 0;
      // Must come before the settling and the limit checks, which take the reserve from `o`: 1024
      // MiB becomes 1304 there.
      if (two_card_extra) o.vram_reserve_mib += kTwoCardReserveMib;
    }
  }

  // 18. Settling.
  model::ExitStatus s = settle_start_options(o, split_layers);
  if (s.done) return s.code;
  // Set after the settling, so that the settled `resident_cpu` is the one passed on.
  if (o.serve) core::set_resident_copy(o.resident_cpu, 0);
  if (split_layers && o.expert_profile.empty())
    return refuse("a layer split across GPUs needs a model with an expert profile");

  // 19. Checks, the KV switches and drafting under --serve.
  s = check_start_options(o);
  if (s.done) return s.code;
  // Each KV setter follows the check of its own value, so a refused setting is never installed.
  set_kv_format(o.kv);
  s = check_kv_resident(o);
  if (s.done) return s.code;
  set_kv_resident(o.kv_resident);
  const bool drafting_off = settle_serve_drafting(o);

  // 20. The shard set: a per-layer embedding key needs its table.
  try {
    GgufShards shards(o.model_files);
    // Only block 1 is probed for the key; a pack without it there passes with no table.
    if (shards.find("blk.1.ple_key.weight") != nullptr &&
        shards.find("per_layer_token_embd.weight") == nullptr)
      return refuse(path + " has no per_layer_token_embd.weight");
  } catch (const std::exception& e) {
    return refuse(path + ": " + e.what());
  }
  kernels::RopeScaling rope;

  // 21. Limits.
  s = check_limits(o, split_layers, kSmallestReserveMib);
  if (s.done) return s.code;

  // 22. The CPU expert kernels' instruction set.
  if (!cpu_runs_expert_kernels())
    return refuse(
        platform::format_string("this CPU (%s) does not support %s, which this engine's CPU expert kernels "
                                "need",
                                platform::cpu_brand().c_str(), "AVX2 with FMA and F16C"));

  // 23. The geometry once more, and the native geometry index the kernels pick their copy by.
  if (!geometry_of(path, shape, code)) return code;
  set_native_geometry(shape);

  // 24. The expert layout and its formats.
  if (dense) {
    pack::clear_expert_layout(shape.layers);
    platform::log_info(kGenerateTag, "dense model: %lld layers, feed-forward width %lld, no experts",
                       static_cast<long long>(shape.layers), static_cast<long long>(shape.expert_width));
  } else {
    std::vector<uint8_t> text;
    if (!sections.experts_layout.read_all(text, error)) return fail(path + ": " + error);
    if (!pack::load_expert_layout(std::string(text.begin(), text.end()), shape.layers, shape.experts, error,
                                  shape.hidden, shape.expert_width, 0))
      return fail(error);
    // Works on the layout loaded just above, which it fetches through `pack::expert_layout()`, so
    // it cannot move in front of the load.
    code = check_expert_formats(peer_or_split);
    if (code != 0) return code;
  }

  // 25. The PCIe fraction and the CPU level of the expert kernels.
  double pcie_rate = 0.0;
  // The first match wins: the fixed diagnostic setting also overrides a dense model, and a
  // fraction of 0 or more given by the user is kept without a probe. Only a negative value asks
  // for the measurement.
  if (o.diag_fixed_experts) {
    o.pcie_frac = 1.0;
    o.prefill_cpu_share = 0.0;
  } else if (dense) {
    o.pcie_frac = 0.0;
  } else if (o.pcie_frac < 0) {
    std::string text;
    pcie_rate = pcie_probe(o.reproducible, text);
    if (pcie_rate > 0) {
      o.pcie_frac = pcie_frac_of(pcie_rate);
      platform::log_info(kGenerateTag,
                         "PCIe probe: %.1f GB/s host->device (%s) -> pcie_frac %.2f (default %.2f)",
                         pcie_rate, text.c_str(), o.pcie_frac, kDefaultPcieFrac);
    } else {
      // The Context gets a rate above 0 only from a probe that succeeded; a negative answer is
      // flattened to 0.
      pcie_rate = 0.0;
      o.pcie_frac = kDefaultPcieFrac;
      platform::log_warning(kGenerateTag, "PCIe probe failed -> pcie_frac default %.2f", kDefaultPcieFrac);
    }
  }
  // Only a warning: step 22 has already stopped a CPU that cannot run the expert kernels at all.
  if (!kernels::cpu::cpu_has_avx512())
    platform::log_warning(
        kGenerateTag,
        "this CPU has no AVX-512: the expert kernels run on %s (multi-token for the i-quant gate/up "
        "rows)",
        kernels::cpu::cpu_has_avx2() ? "AVX-2" : "ggml-cpu vec_dot (no AVX2)");

  // 26. The stage chain.
  pack::DenseIndexSources dense_index;
  dense_index.index = sections.dense_index;
  dense_index.sources[0] = sections.dense;
  ExpertSections expert_sections{sections.experts, sections.dense_index, sections.experts_layout};
  // Most fields are pointers to locals of this function or to the caller's objects. They hold only
  // until `start_chain` returns, so no stage may keep one for longer.
  generate::Context c;
  c.options = &o;
  c.ppl_base = &o.ppl_base;
  c.ppl_out = &o.ppl_out;
  c.gpus = &gpus;
  c.sections = &sections;
  c.pack = &pack;
  c.dense_index = &dense_index;
  c.expert_sections = &expert_sections;
  c.prompt_split_wanted = prompt_split_wanted;
  c.split_points = &split_points;
  c.split_cards = &split_cards;
  c.split_same_card = split_same_card;
  c.int8_tensors = &int8_tensors;
  c.layer_split = &layer_split;
  c.split_layers = split_layers;
  c.two_card_extra = two_card_extra;
  c.stage_extra_mib = kStageExtraMib;
  c.drafting_off = drafting_off;
  c.rope = &rope;
  c.error = &error;
  c.pcie_rate = pcie_rate;
  return generate::start_chain(c, stages);
}

}  // namespace trevik::models::qwen4exp
