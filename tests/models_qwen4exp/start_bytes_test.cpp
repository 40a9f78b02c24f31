// The staged start on the full-weight MoE pack, cut after the cache fill: once the start's one
// load pass and its post-load steps have run, every dense arena tensor stored as the pack keeps
// it, every native matrix, the token embedding (mapped table and VRAM rows), the LM head and every
// profiled cache slot hold the pack's bytes, as do the int8 copies (rows and scales) and the
// hyper-connection FP8 copies (codes and scales); the slot-0 check passes and fails once a byte
// of that slot changes. The same chain one context token short is refused by the weights stage.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/expert_source.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "pack/hc_tables.h"
#include "pack/gguf.h"
#include "pack/weight_loader.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace start_bytes_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class StartBytes : public StageTest {
 protected:
  // The full-weight packs publish their hc_fp8 table process-wide; later tests start without it.
  void TearDown() override {
    pack::HcFp8Table::clear();
    StageTest::TearDown();
  }
  TempTree tree_;
};

std::vector<uint8_t> device_bytes(const void* p, size_t n) {
  std::vector<uint8_t> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, uint64_t n) {
  std::vector<uint8_t> v(n);
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return v;
  EXPECT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  EXPECT_EQ(std::fread(v.data(), 1, n, f), n);
  std::fclose(f);
  return v;
}

// The full-weight MoE pack with int8 copies of two arena matrices (the indexer's projections of
// the attention layer, 2048 wide, their outputs multiples of 128).
const tools::packgen::PackSpec& described_with_int8() {
  static const tools::packgen::PackSpec described = [] {
    Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
    spec.dense_i8 = {"blk.3.indexer.q_proj.weight", "blk.3.indexer.k_proj.weight"};
    return qwen4exp_pack_spec(spec);
  }();
  return described;
}

TEST_F(StartBytes, TheLoadPassLeavesThePacksBytesEverywhere) {
  const tools::packgen::PackSpec& described = described_with_int8();
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(described, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.expert_cache = -1;
  o.mmap_experts = true;
  o.pcie_frac = 0.4;  // no timed copy
  // Half the pairs profiled: experts 3 and 1 of every layer, in that rank.
  o.expert_profile = tree_.path("half.prof");
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < 4; ++l) ranked.emplace_back(l, 3);
  for (int32_t l = 0; l < 4; ++l) ranked.emplace_back(l, 1);
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;

  int compared = 0, natives = 0, differing = 0, slots_checked = 0, int8_copies = 0, hc_copies = 0;
  bool reached = false, embedding_equal = false, head_equal = false, slot0_ok = false, slot0_caught = false;
  int64_t cache_slots = -1;
  std::vector<std::string> wrong;
  const auto inspect = [&](gen::Context& c) {
    reached = true;
    std::string why;
    if (!(c.loader->execute(*c.plan, why) && cudaDeviceSynchronize() == cudaSuccess)) {
      ADD_FAILURE() << why;
      return 1;
    }
    // The dense arena: every tensor the pack stores in the form the arena keeps.
    for (const tools::packgen::DenseSpec& d : described.dense) {
      const pack::DenseTensor* t = c.tensors->find(d.name);
      if (t == nullptr || t->address == 0 || d.bytes.empty() || t->bytes != d.bytes.size()) continue;
      ++compared;
      if (device_bytes(reinterpret_cast<const void*>(t->address), d.bytes.size()) != d.bytes) {
        ++differing;
        wrong.push_back(d.name);
      }
    }
    pack::GgufFile f(c.options->model_files.front());
    // The native matrices (Q8_0 in the GGUF view, holes in the arena): their device copies.
    for (const auto& [name, t] : c.tensors->entries) {
      const pack::GgufTensor* g = f.find_tensor(name);
      if (t.alt_form != 8 || t.alt_address == 0 || g == nullptr || g->type != 8) continue;
      uint64_t elements = 1;
      for (uint64_t d : g->dims) elements *= d;
      const size_t bytes = elements / 32 * 34;
      ++natives;
      const auto* want = static_cast<const uint8_t*>(f.tensor_data(*g));
      if (device_bytes(reinterpret_cast<const void*>(t.alt_address), bytes) != std::vector<uint8_t>(want, want + bytes)) {
        ++differing;
        wrong.push_back(name);
      }
    }
    // The int8 copies: each entry's rows and then its scales, 256-aligned, from the section.
    const pack::PackSection i8 = c.pack->section("dense_i8");
    for (const auto& e : c.int8_tensors->entries()) {
      const pack::DenseTensor* t = c.tensors->find(e.name);
      if (t == nullptr || t->i8_address == 0) continue;
      ++int8_copies;
      const uint64_t rows = static_cast<uint64_t>(e.in) * static_cast<uint64_t>(e.out);
      const uint64_t scales = 4 * static_cast<uint64_t>(e.out);
      if (device_bytes(reinterpret_cast<const void*>(t->i8_address), rows) !=
              file_bytes(c.options->model, i8.offset + static_cast<uint64_t>(e.offset), rows) ||
          device_bytes(reinterpret_cast<const void*>(t->i8_address + (rows + 255) / 256 * 256), scales) !=
              file_bytes(c.options->model, i8.offset + static_cast<uint64_t>(e.scales_offset), scales)) {
        ++differing;
        wrong.push_back(e.name + " (int8)");
      }
    }
    // The hyper-connection FP8 copies of the main card's layers: codes and their scales.
    for (const auto& [name, e] : pack::hc_fp8_table()) {
      const pack::DenseTensor* t = c.tensors->find(name);
      if (t == nullptr || t->address == 0) continue;
      ++hc_copies;
      const uint64_t codes = uint64_t{e.rows} * e.cols;
      if (device_bytes(reinterpret_cast<const void*>(t->address), codes) !=
              file_bytes(c.options->model, e.codes_offset, codes) ||
          device_bytes(reinterpret_cast<const void*>(t->second_address), 2u * e.rows) !=
              file_bytes(c.options->model, e.scales_offset, 2u * e.rows)) {
        ++differing;
        wrong.push_back(name + " (fp8)");
      }
    }
    // The token embedding: its mapped table and its rows in VRAM.
    const q::NativeEmbedding* e = q::native_embedding();
    const pack::GgufTensor* embd = f.find_tensor("token_embd.weight");
    if (e != nullptr && embd != nullptr && e->head_rows != nullptr) {
      const auto* want = static_cast<const uint8_t*>(f.tensor_data(*embd));
      embedding_equal = device_bytes(e->head_rows, e->bytes) == std::vector<uint8_t>(want, want + e->bytes) &&
                        std::memcmp(e->table, want, e->bytes) == 0;
    }
    // The LM head, before its packed forms are built.
    const auto* head = static_cast<const q::NativeHead*>(c.head);
    const pack::GgufTensor* out = f.find_tensor("output.weight");
    if (head != nullptr && head->weights != nullptr && out != nullptr) {
      const auto* want = static_cast<const uint8_t*>(f.tensor_data(*out));
      head_equal = device_bytes(head->weights, head->bytes) == std::vector<uint8_t>(want, want + head->bytes);
    }
    // Every profiled slot holds its pair's blob.
    cache_slots = c.cache != nullptr ? c.cache->n_slots : -1;
    for (const core::ExpertPair& p : ranked) {
      const int32_t s = c.cache != nullptr ? c.cache->slot_of(p.first, p.second) : -1;
      if (s < 0) continue;
      ++slots_checked;
      EXPECT_TRUE(c.cache->verify_slot(s, c.expert_source->blob(p.first, p.second), why,
                                       static_cast<int64_t>(pack::expert_layout().blob_bytes[p.first])))
          << why;
    }
    // The post-load steps in their order (the head's forms, then the slot-0 check) all pass; the
    // slot-0 check is the last one the cache fill appended.
    bool all = true;
    for (gen::PostStep& step : *c.post_steps) all = step(why) && all;
    EXPECT_TRUE(all) << why;
    slot0_ok = all;
    if (c.cache != nullptr && !c.post_steps->empty()) {
      const core::ExpertPair first = ranked.front();
      auto* at = static_cast<uint8_t*>(c.cache->slot_ptr(c.cache->slot_of(first.first, first.second))) + 5;
      uint8_t byte = 0;
      EXPECT_EQ(cudaMemcpy(&byte, at, 1, cudaMemcpyDeviceToHost), cudaSuccess);
      byte ^= 0xff;
      EXPECT_EQ(cudaMemcpy(at, &byte, 1, cudaMemcpyHostToDevice), cudaSuccess);
      std::string text;
      slot0_caught = !c.post_steps->back()(text);
      EXPECT_NE(text.find("differs from the arena at byte 5"), std::string::npos) << text;
    }
    return 0;
  };
  // The context holds the prompt and the reply exactly. The run's option checks refuse less; the
  // weights stage checks again what it is handed, so a stage before set-up lowers the context
  // after those checks.
  const int64_t fit = static_cast<int64_t>(o.tokens.size()) + o.max_new;
  int64_t context = fit;
  const auto lower = [&](gen::Context& c) {
    c.options->max_context = context;
    return gen::next_stage(c);
  };
  const gen::StageList chain{{{"lower", lower},
                              {"setup", gen::setup},
                              {"layer plan", gen::layer_plan},
                              {"weights", gen::weights},
                              {"per-layer embeddings", gen::ple_vision},
                              {"sessions", gen::sessions},
                              {"gpu report", gen::gpu_report},
                              {"cache size", gen::cache_size},
                              {"cache fill", gen::cache_fill},
                              {"inspect", inspect}}};
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  EXPECT_GE(compared, 20) << err;
  EXPECT_EQ(natives, 25) << err;  // 3 GDN layers of 6 matrices and the attention layer's 7
  EXPECT_EQ(int8_copies, 2) << err;
  EXPECT_GE(hc_copies, 8) << err;  // the attention and FFN reads of every layer and the output's
  EXPECT_EQ(differing, 0) << (wrong.empty() ? "" : wrong.front());
  EXPECT_TRUE(embedding_equal);
  EXPECT_TRUE(head_equal);
  EXPECT_EQ(cache_slots, 8);
  EXPECT_EQ(slots_checked, 8);
  EXPECT_TRUE(slot0_ok);
  EXPECT_TRUE(slot0_caught);
  EXPECT_NE(err.find("pre-filled 8 of 8 slots from the profile ("), std::string::npos) << err;

  // One token short: the weights stage refuses with its text and code 2.
  context = fit - 1;
  reached = false;
  const auto [short_code, short_err] = run_stages(o, chain);
  EXPECT_EQ(short_code, 2) << short_err;
  EXPECT_FALSE(reached);
  EXPECT_NE(short_err.find("trevik generate: error: --max-context 6 cannot hold 4 prompt + 3 new tokens\n"),
            std::string::npos)
      << short_err;
}

}  // namespace
}  // namespace start_bytes_cases
}  // namespace trevik::test
