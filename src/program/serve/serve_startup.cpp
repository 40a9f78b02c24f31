// Serve start-up of the generic runtime: the tokenizer and the stdin reader,
// the free-VRAM report, the INFO lines with the stall watchdog, and the RAM
// guard taken at READY.
#include <cstdio>
#include <string>
#include <vector>

#include "core/memory_figures.h"
#include "core/ram_guard.h"
#include "core/ram_watchdog.h"
#include "pack/pack_file.h"
#include "platform/cpu_topology.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/stall_watchdog.h"
#include "program/serve/build_commit.h"
#include "program/serve/runtime.h"
#include "program/serve/stdin_reader.h"

namespace trevik::program::serve {

namespace {

// A null pack counts as a missing section. The reader's own error text is dropped; the caller
// reports one general message instead.
bool read_section(const pack::PackFile* pack, const char* name, std::vector<uint8_t>& bytes) {
  std::string error;
  return pack != nullptr && pack->read_section(name, bytes, error);
}

// The view borrows the bytes, so the vector must stay alive and unchanged while the view is used.
std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Groups {0,1,2,3,8} and {4,5} give "0-3,8;4-5"; no groups give an empty text. Runs are found only
// between neighbours in the list, so unsorted processors are not joined.
std::string l3_text(const platform::CpuGroups& groups) {
  std::string text;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) text += ';';
    const std::vector<int32_t>& cpus = groups[g];
    std::string group;
    for (size_t i = 0; i < cpus.size();) {
      size_t j = i;
      while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
      // The group is built in its own string so that this test sees only the group's items and
      // puts no comma after a ";".
      if (!group.empty()) group += ',';
      group += std::to_string(cpus[i]);
      if (j > i) {
        group += '-';
        group += std::to_string(cpus[j]);
      }
      // Continues behind the run: after 0-3 at indexes 0 to 3, the next item starts at index 4.
      i = j + 1;
    }
    text += group;
  }
  return text;
}

// A tokenizer that cannot be loaded does not stop the start: the reason stays in tokenizer_error
// and the function still returns 0.
int Runtime::start_reader() {
  // Failure is assumed until the load succeeds, so each way of skipping the load below leaves a
  // reason behind.
  tokenizer_error = "this pack has no tokenizer tables this engine can read";
  std::vector<uint8_t> vocab, merges, types, config;
  const bool all = read_section(pack, "tokenizer/vocab.json", vocab) &&
                   read_section(pack, "tokenizer/merges.txt", merges) &&
                   read_section(pack, "tokenizer/token_type.json", types) &&
                   read_section(pack, "tokenizer/tokenizer.json", config);
  grammar::PreTokenizer chosen;
  // A name this engine has no split function for is never chosen.
  if (all && pretokenizer.name != nullptr &&
      grammar::choose_pre_tokenizer(as_text(config), pretokenizer, pretokenizers, &chosen) &&
      chosen.split != nullptr) {
    pretokenizer = chosen;
    tokenizer.set_pre_tokenizer(chosen);
    std::string load_error;
    if (tokenizer.load(reinterpret_cast<const char*>(vocab.data()), vocab.size(),
                       reinterpret_cast<const char*>(merges.data()), merges.size(),
                       reinterpret_cast<const char*>(types.data()), types.size(), load_error)) {
      tokenizer_error.clear();
    } else {
      tokenizer_error = load_error;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    prompt_counter = 0;
  }
  // The input flags are reset before the thread starts; a later reset could wipe out a stop or an
  // end of input the reader had already seen.
  stop_flag.store(false);
  input_closed.store(false);
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue_closed = false;
  }
  reader_stop.store(false);
  reader = std::thread(stdin_reader, this);
  ram_critical.store(false);
  after_reader_start();
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) == 0) {
    // The shift turns bytes into MiB: 3221225472 bytes are 3072. Low memory only gives a warning,
    // and a failed query gives no report at all.
    const long long free_mib = static_cast<long long>(free >> 20);
    if (free_mib < core::vram_floor_mib()) {
      platform::log_warning("trevik",
                            "only %lld MiB of VRAM free, requests may stall; close other programs that "
                            "use the GPU",
                            free_mib);
    } else {
      platform::log_info(kServeTag, "%lld MiB of VRAM free with everything loaded", free_mib);
    }
  }
  return 0;
}

int Runtime::print_info_lines() {
  info_features();
  std::string eos;
  for (size_t i = 0; i < end_ids.size(); ++i) {
    if (i > 0) eos += ',';
    eos += std::to_string(end_ids[i]);
  }
  platform::protocol_printf("INFO eos_ids=%s\n", eos.c_str());
  // Announced only when the tokenizer was loaded, so a client can tell whether text prompts will
  // work.
  if (tokenizer_error.empty()) platform::protocol_printf("INFO text_prompt=1\n");
  const std::string l3 = l3_text(platform::cpu_cache_topology());
  platform::protocol_printf("INFO commit=%s%s%s%s\n", kBuildCommit, "",
                            l3.empty() ? "" : " cpu_l3=", l3.c_str());
  if (!options.lossy_flags.empty()) {
    std::string names;
    for (const LossyFlagText& flag : options.lossy_flags) {
      if (!names.empty()) names += ',';
      names += flag.first;
    }
    platform::protocol_printf("INFO lossy=%s\n", names.c_str());
  }
  // A setting of 0 or less leaves the stall watchdog off.
  if (options.stall_seconds >= 1) platform::stall_watchdog_start(options.stall_seconds);
  return 0;
}

// The load watchdog is stopped before the serve guard takes over. A reserve of 2048 MiB becomes a
// floor of 2147483648 bytes, and guard_floor_plus lies 1 GiB higher at 3221225472. Without a
// reserve the guard is not started and the two figures are 0 and 1 GiB.
void Runtime::start_ram_guard() {
  core::load_watchdog_stop();
  const uint64_t reserve =
      options.ram_reserve_mib > 0 ? static_cast<uint64_t>(options.ram_reserve_mib) << 20 : 0;
  if (reserve != 0) core::ram_guard_start(reserve);
  guard_floor = reserve;
  guard_floor_plus = reserve + (uint64_t{1} << 30);
  // Both figures are a snapshot in bytes taken at this call; the resident size comes in MiB and is
  // shifted to match.
  ready_free = core::ram_free();
  ready_resident = platform::process_memory().resident_mib << 20;
}

}  // namespace trevik::program::serve
