// A loaded 3-layer deepseek41 pack and its sessions on one emulated card (or cut over two), for
// the session and prompt path tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "pack/weight_loader.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

// A loaded pack with all its weights (by default 3 layers, layer 2 compressing with ratio 2, no
// Engram layers) and its sessions, on one emulated card or cut over two. The expert tier is frozen: a live tier promotes the experts a
// window missed, and the GPU's expert rows round differently from the CPU's, so two runs of the
// same window on different placements give residual rows a few units in the last place apart.
// The q8_1 rows of every later product hide that, but the compressor reads the float rows, and
// its state would differ between runs compared bit for bit.
struct Ds41LoadedPack {
  // The emulated cards (one by default; a list of two with `split`).
  explicit Ds41LoadedPack(const char* card_list = "5090:sm2:8g") : cards(card_list) {}

  testing_support::ScopedCards cards;
  test::TempTree tree;
  std::unique_ptr<models::deepseek41::DsModel> model = std::make_unique<models::deepseek41::DsModel>();
  model::SessionList sessions;

  // The pack; a test may change it before `open`.
  test::Ds41PackSpec shape = loaded_shape();

  // The Engram table's reads: "direct" (the default) or "ram".
  std::string ple_io;
  // A pack written before, opened in place of writing `shape` (so that two loads on other cards
  // read one pack).
  std::string pack;
  // The VRAM slots of a layer (-1: the tier's own count) and the experts of a layer in RAM (-1:
  // as RAM allows). With room in RAM every expert lives there and the VRAM slots only cache
  // promoted ones, which a frozen tier never promotes: its picks all run on the CPU. Experts
  // live in VRAM only with tier_ram 0.
  int32_t tier_vram = -1;
  int32_t tier_ram = -1;
  // Lossy routing: the rank from which a decode window's picks of experts no card holds are
  // dropped (0: off).
  int32_t route_tail_skip = 0;
  // The layers cut over the first two cards.
  bool split = false;
  // Both cards in peer mode: the layers on the first, the second holding a share of the experts.
  bool peer = false;
  // `--spec` (with 2 or more the pack's drafter runs), the folder of the drafter's expert
  // ranking and the experts it keeps per stage.
  int32_t spec = 0;
  std::string profile_dir;
  int32_t draft_experts = 32;
  // With `split`, the layer the cut lies in front of (0: the plan's own choice).
  int32_t cut = 0;
  // Loaded for pictures (the image buffers and the encoder's product handle).
  bool vision = false;
  // The expert pool's workers (0: the machine's own count).
  int32_t pool_workers = 0;

  bool open(const std::string& kv, std::string& error, int32_t slots = 1) {
    const std::string path = pack.empty() ? tree.path("weights.trevik") : pack;
    if (pack.empty() && !test::link_kept_ds41_pack(shape, path, error)) return false;
    core::LoadPlan plan;
    model::LoadRequest r;
    r.files = {path};
    r.max_context = 8192;
    r.kv = kv;
    r.slots = slots;
    r.ple_io = ple_io;
    r.diag_tier_frozen = true;
    r.diag_tier_vram = tier_vram;
    r.diag_tier_ram = tier_ram;
    r.route_tail_skip = route_tail_skip;
    r.spec = spec;
    r.use_drafter = spec >= 2;
    r.profile_dir = profile_dir;
    r.draft_experts = draft_experts;
    r.vision = vision;
    r.pool_workers = pool_workers;
    if (split || peer) {
      r.gpus.mode = split ? core::kGpuModeSplit : core::kGpuModePeer;
      r.gpus.cards.resize(2);
      r.gpus.cards[1].cuda = 1;
      r.gpus.diag_cut = cut;
    }
    ::testing::internal::CaptureStderr();
    model::Result res = model->plan(r, plan, sessions);
    if (res.code == 0) {
      pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
      if (!pack::load_weights(*loader, plan, error)) res = {model::Result::kFailed, error};
    }
    if (res.code == 0) res = model->finish_load(r, sessions);
    const std::string log = testing::internal::GetCapturedStderr();
    error = res.message + "\n" + log;
    return res.code == 0 && sessions.size() == static_cast<size_t>(slots);
  }
  // The pack a load writes unless a test changes it: 3 layers, layer 2 compressing with ratio 2,
  // no Engram layers, experts of 64.
  static test::Ds41PackSpec loaded_shape() {
    test::Ds41PackSpec d;
    d.weights = true;
    d.engram = false;
    d.compress_ratios = {0, 0, 2};
    d.expert_ffn = 64;
    d.geometry = {{"swiglu_clamp_shexp", "[9.5, 9.5, 9.5]"}};
    return d;
  }
  models::deepseek41::Session& session(size_t k = 0) {
    return *static_cast<models::deepseek41::Session*>(sessions[k].get());
  }
  // The pack with its drafter section and `--spec 6`, the drafter keeping 32 experts a stage from
  // a ranking in the pack's folder (a load reads about 2 GB of the section, not all 128 experts).
  bool rank_drafter_experts(std::string& error) {
    shape.drafter = true;
    spec = 6;
    draft_experts = 32;
    profile_dir = tree.path("");
    return write_drafter_ranking(tree.path(drafter_profile_name(shape.experts)), error);
  }
  // "<profile folder>/deepseek41-3x<experts>-dspark.prof" name of the 3-layer packs' drafter.
  static std::string drafter_profile_name(int32_t experts) {
    return "deepseek41-3x" + std::to_string(experts) + "-dspark.prof";
  }
  // A ranking of the drafter's first 32 experts of each of its three stages.
  static bool write_drafter_ranking(const std::string& path, std::string& error) {
    std::vector<core::ExpertPair> ranked;
    for (int st = 0; st < 3; ++st)
      for (int e = 0; e < 32; ++e) ranked.emplace_back(st, e);
    return core::write_expert_profile(path, 3, 128, ranked, error);
  }
};

}  // namespace trevik::test
