// The hyper-connection read's variant check, run once for each build of the test binary and card
// shape. A card's first preparation checks on the card that the split and staged reads give the
// plain read's bits and records the fastest that does (kernels::hc_read_select): some 0.45 CPU-s
// of every process that starts an engine here, even over windows of one token. CTest runs every
// test in a process of its own, so the first process of a build on a card of a shape runs that
// check itself before its test, for each geometry copy, and keeps what it recorded beside the
// build's packs (pack_copy_kept_path, under the shape's name: the card's name, compute capability,
// SM count and shared-memory opt-in); the processes after it record the kept variants on card 0
// before their test, and their starts take them as their own check's (hc_read_select checks only
// a card with no recorded variant). Only a test set up over one card takes a record (a test over
// several runs each card's own check), and a test that reconfigures the cards and clears the
// device caches (platform::reset_device_caches) clears it too, so a card of another shape runs
// its own check. One process checks at a time: those that start while it checks leave their card
// to their start's own check. A card whose check finds a variant apart keeps the variant it fell
// back to, as its own check would record. The check's sizes and refusals are the kernels' own
// tests' (tests/kernels_hyper); the engine processes these tests start (trevik over a pipe) still
// run it at their starts.
#pragma once

#include <cuda_runtime.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include "kernels/hyper/fused_gr.h"
#include "kernels/qsa/qsa_records.h"
#include "platform/device_caches.h"
#include "tests/support/pack_copy.h"

namespace trevik::test::hc_read_kept {

// The geometry copies in the order of kernels::set_native_geometry's index (0 flash, 1 moe,
// 2 a3b).
inline constexpr int kGeometries = 3;

inline int recorded(int geometry, int device) {
  switch (geometry) {
    case 1:
      return kernels::q4_moe::gr_variant_recorded(device);
    case 2:
      return kernels::q4_a3b::gr_variant_recorded(device);
    default:
      return kernels::q4_flash::gr_variant_recorded(device);
  }
}

inline void record(int geometry, int device, int variant) {
  switch (geometry) {
    case 1:
      kernels::q4_moe::gr_set_variant(device, variant);
      break;
    case 2:
      kernels::q4_a3b::gr_set_variant(device, variant);
      break;
    default:
      kernels::q4_flash::gr_set_variant(device, variant);
  }
}

// The cards as far as the check can tell them apart; empty when they cannot be read.
inline std::string card_signature() {
  int n = 0;
  if (cudaGetDeviceCount(&n) != cudaSuccess || n < 1) return "";
  std::string s = std::to_string(n);
  for (int d = 0; d < n; ++d) {
    cudaDeviceProp p{};
    if (cudaGetDeviceProperties(&p, d) != cudaSuccess) return "";
    s += "|" + std::string(p.name) + ":" + std::to_string(p.major) + "." + std::to_string(p.minor) + ":" +
         std::to_string(p.multiProcessorCount) + ":" + std::to_string(p.sharedMemPerBlockOptin);
  }
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

// Card 0's variants this process recorded from a kept record (0: none), cleared with the device
// caches.
inline std::array<int, kGeometries>& taken() {
  static std::array<int, kGeometries> t{};
  return t;
}

inline void forget() {
  for (int g = 0; g < kGeometries; ++g)
    if (taken()[static_cast<size_t>(g)] > 0 && recorded(g, 0) == taken()[static_cast<size_t>(g)])
      record(g, 0, 0);
  taken() = {};
}

// Card 0 takes this build's kept variants; the first process of the build (or of these cards)
// runs the check for each geometry copy and keeps what it recorded. Nothing is recorded where a
// variant is recorded already, or where no record can be read or kept.
inline void take_kept_variants() {
  static const bool registered = platform::register_device_cache(&forget);
  (void)registered;
  // One card (the tests' usual cards): a test over several takes each card's own check.
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count != 1) return;
  const std::string cards = card_signature();
  if (cards.empty() || cudaSetDevice(0) != cudaSuccess) return;
  // A record for each shape of card, named by the shape's hash (one binary, one hash).
  std::ostringstream name;
  name << "hc_read_variants_" << std::hex << std::hash<std::string>{}(cards);
  const std::string kept = pack_copy_kept_path(name.str());
  if (kept.empty()) return;
  for (int g = 0; g < kGeometries; ++g)
    if (recorded(g, 0) > 0) return;
  std::array<int, kGeometries> variants{};
  {
    std::ifstream in(kept);
    std::string signature;
    if (in >> signature && signature == cards) {
      for (int& v : variants) in >> v;
      if (!in) variants = {};
    }
  }
  if (variants[0] > 0 && variants[1] > 0 && variants[2] > 0) {
    for (int g = 0; g < kGeometries; ++g) record(g, 0, variants[static_cast<size_t>(g)]);
    taken() = variants;
    return;
  }
  // The check as a start runs it, for each copy, in one process at a time: one that finds
  // another checking leaves its card to its start's own check (as it would one that cannot keep a
  // record). The recorded variants stay this process's.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(kept).parent_path(), ec);
  const std::string checking = kept + ".checking";
  const int lock = open(checking.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (lock < 0) return;
  close(lock);
  struct Unlock {
    const std::string& path;
    ~Unlock() { unlink(path.c_str()); }
  } unlock{checking};
  const int32_t geometry = kernels::native_geometry();
  for (int g = 0; g < kGeometries; ++g) {
    kernels::set_native_geometry(g);
    kernels::hc_read_select();
    variants[static_cast<size_t>(g)] = recorded(g, 0);
  }
  kernels::set_native_geometry(geometry);
  if (variants[0] <= 0 || variants[1] <= 0 || variants[2] <= 0) return;
  const std::string part = pack_copy_part_path(kept);
  {
    std::ofstream out(part);
    out << cards << " " << variants[0] << " " << variants[1] << " " << variants[2] << "\n";
    if (!out) return;
  }
  pack_copy_keep(part, kept, name.str());
}

}  // namespace trevik::test::hc_read_kept
