// The qwen4exp start's option checks that need the pack or the card setup, and the small
// helpers the later stages share. Each check answers an ExitStatus: done means the start stops
// with its code (2 for every refusal here, printed as one error line).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/model_adapter.h"
#include "models/qwen4exp/options.h"
#include "pack/json.h"
#include "pack/pack_file.h"

namespace trevik::models::qwen4exp {

// The tag of the start's notes, warnings and refusals.
inline constexpr const char* kGenerateTag = "trevik generate";
// The PCIe fraction without a probe.
inline constexpr double kDefaultPcieFrac = 0.55;

// Drafter length, prompt chunking, resident mode and adaptive round spacing; refuses the
// resident-arena combinations.
model::ExitStatus settle_start_options(Options& o, bool split_layers);
// Prompt chunking without a profile, the prompt (the placeholder under --serve; outside it every
// id within the vocabulary), the per-layer-embedding reads and the KV format.
model::ExitStatus check_start_options(Options& o);
model::ExitStatus check_kv_resident(const Options& o);
// Context and generation sizes, RoPE flags, sampling and resources, the reserve floor, the
// peer-exclusive and split combinations.
model::ExitStatus check_limits(const Options& o, bool split_layers, int32_t smallest_reserve_mib);
// Under --serve with --spec below 2 switches drafting off (true); then spreads a suffix draft
// over the MTP window.
bool settle_serve_drafting(Options& o);

// "<arch>-<layers>x<experts>" from the meta's "gguf_kv", empty when something is missing.
std::string profile_id(const pack::JsonValue& meta);
// The shipped profile file names of an id.
std::vector<std::string> builtin_profile_names(const std::string& id);
// The one-shot sampler settings; outside --serve notes the sampling line.
kernels::SamplerParams sampling_line(const Options& o);
// The first word of every line of a section that is neither empty nor a "#" comment (at most
// 255 characters) to the callback; false when the section cannot be read.
bool read_name_column(const pack::PackSection& section, const std::function<void(const std::string&)>& take);
// Host-to-device GB/s: the driver's link rate x 0.9 with the reproducible switch, else the
// measured pinned-copy rate; 0 or less when it cannot be had.
double pcie_probe(bool reproducible, std::string& text);
// min(rate / 20, 1) x 0.55; 0.55 for a rate that is not positive.
double pcie_frac_of(double rate_gbps);
// Bytes as GiB rounded down to one decimal.
std::string gib_text(uint64_t bytes);
// " (%llu MiB of %llu MiB VRAM free on this GPU)" for the current device, empty on failure.
std::string vram_free_text();
// The CPU has what the CPU expert kernels need (AVX2 with FMA and F16C).
bool cpu_runs_expert_kernels();
// EXL3 type ids: 162 to 168 and the even ids 170 to 176.
bool is_exl3_type(int32_t type);
// Prints the text as an error line of the tag "trevik"; answers 1.
int fail(const std::string& text);

}  // namespace trevik::models::qwen4exp
