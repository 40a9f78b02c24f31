// The FP8 and 8-bit copies of the hyper-connection matrices on small builder packs: the pieces'
// layout and bytes, their registration and dense entries, the layer range, the 8-bit copies'
// scales at the store's stride, and the sizes.
#include "models/qwen4exp/serve/hc_copies.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "../support/emulated_cards.h"
#include "../support/temp_tree.h"
#include "kernels/hyper/hc8_store.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "pack/hc_tables.h"
#include "pack/pack_file.h"
#include "pack/weight_loader.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace pg = tools::packgen;
namespace q4 = models::qwen4exp;

// Reads the expected bytes with a plain stream, not through PackFile or the loader, so the device
// contents are checked against the file itself. The buffer starts zeroed, so a short read leaves
// zeros at its end.
std::vector<uint8_t> pack_bytes(const std::string& path, uint64_t offset, uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

// Takes the address as an integer because the dense entries store it that way. A failed copy is
// recorded as a test failure, and the zeroed buffer still goes back to the caller.
std::vector<uint8_t> hc_device_bytes(uint64_t address, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), reinterpret_cast<void*>(address), n, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// hc_fp8, hc8_copies and the single-matrix forms only queue their copies in a plan. The device
// bytes may be compared once the plan has run here and the card has been synchronised. It returns
// a bool so that callers can stop with ASSERT_TRUE.
bool run_hc_plan(const core::LoadPlan& plan) {
  std::string error;
  const bool ok = pack::WeightLoader::create(2)->execute(plan, error);
  EXPECT_TRUE(ok) << error;
  return ok && cudaDeviceSynchronize() == cudaSuccess;
}

// Each test on cards of its own: the 8-bit copy store, whose total the copies' log line reports,
// then holds only the copies the test makes (not those of a model an earlier test loaded).
class HcCopiesTest : public testing::Test {
 protected:
  // Declared first, so the cards are set up before the other members and are destroyed after them.
  testing_support::ScopedCards cards_{""};
  // Both tables are process-wide. An FP8 table left behind would make hc8_copies do nothing in a
  // later test and would replace the estimate that hc_fp8_bytes gives when there is no table.
  void TearDown() override {
    pack::HcFp8Table::clear();
    pack::Hc8Table::install({});
  }
  // A pack with the given tables; the FP8 table read into the process-wide one, the 8-bit table
  // installed.
  void open(const std::vector<pg::HcFp8Spec>& fp8, const std::vector<pg::Hc8Spec>& hc8) {
    pg::PackSpec spec;
    spec.hc_fp8 = fp8;
    spec.hc8 = hc8;
    path_ = tree_.path("hc.trevik");
    std::string error;
    ASSERT_TRUE(pg::write_pack(spec, path_, error)) << error;
    ASSERT_TRUE(pack_.open(path_, error) && pack_.load_meta(error)) << error;
    ASSERT_TRUE(pack::HcFp8Table::read(pack_, error)) << error;
    pack::Hc8Table::Map table;
    // The section is read only when the pack was given 8-bit matrices. Otherwise the empty map is
    // installed, which still replaces any earlier table.
    if (!hc8.empty()) {
      ASSERT_TRUE(pack::Hc8Table::read(pack_.section("hc8"), table, error)) << error;
    }
    pack::Hc8Table::install(std::move(table));
  }
  // Declared before pack_, so the pack object is destroyed before the tree that holds its file.
  TempTree tree_;
  std::string path_;
  pack::PackFile pack_;
};

TEST_F(HcCopiesTest, MatrixListAndPieceSizes) {
  q4::StateGeometry g;
  g.layers = 2;
  g.hidden = 2048;
  g.hc_count = 4;
  g.hc_rank = 256;
  const auto list = q4::hc_matrix_list(g);
  // Each layer gives six matrices, down, up and inject for attn and again for ffn, and two output
  // matrices follow: 2 x 6 + 2 = 14. Layer 1 therefore starts at index 6 and the output pair at
  // index 12.
  ASSERT_EQ(list.size(), 2u * 6 + 2);
  EXPECT_EQ(list[0].name, "blk.0.hc_attn_down.weight");
  EXPECT_EQ(list[0].rows, 256);
  // The wide side is hidden x hc_count, 2048 x 4 = 8192, and the narrow side is the rank. The up
  // matrix has the two swapped.
  EXPECT_EQ(list[0].cols, 8192);
  EXPECT_EQ(list[1].name, "blk.0.hc_attn_up.weight");
  EXPECT_EQ(list[1].rows, 8192);
  EXPECT_EQ(list[1].cols, 256);
  EXPECT_EQ(list[2].name, "blk.0.hc_attn_inject.weight");
  EXPECT_EQ(list[2].rows, 4);
  EXPECT_EQ(list[3].name, "blk.0.hc_ffn_down.weight");
  EXPECT_EQ(list[6].name, "blk.1.hc_attn_down.weight");
  EXPECT_EQ(list[12].name, "output_hc_down.weight");
  EXPECT_EQ(list[13].name, "output_hc_up.weight");
  // 300 code bytes take 512, the 6 scale bytes 256.
  EXPECT_EQ(q4::hc_fp8_piece_bytes(3, 100), 768u);
  // Codes and scales are rounded up to 256 bytes separately: 200 and 4 bytes take 256 each. Below,
  // 4 x 64 fills its 256 code bytes exactly and gets no extra block, while 200 x 2 has 400 bytes
  // of each and takes 512 + 512.
  EXPECT_EQ(q4::hc_fp8_piece_bytes(2, 100), 512u);
  EXPECT_EQ(q4::hc_fp8_piece_bytes(4, 64), 512u);
  EXPECT_EQ(q4::hc_fp8_piece_bytes(200, 2), 1024u);
  // Without an hc_fp8 table the 8-bit estimate of the accepted names.
  EXPECT_EQ(q4::hc_fp8_bytes([](const std::string& n) { return n.rfind("output_", 0) == 0; }, g),
            2u * 256 * 8192 * 9 / 8);
}

TEST_F(HcCopiesTest, Fp8PiecesHoldThePacksBytesAndAreRegistered) {
  open({{"blk.0.hc_attn_down.weight", 3, 100}, {"blk.0.hc_ffn_up.weight", 4, 64}, {"blk.1.hc_attn_down.weight", 3, 100},
        {"mtp.hc_attn_down.weight", 3, 100}, {"output_hc_down.weight", 2, 32}},
       {});
  // The output matrix counts in whichever layer range is asked for: 768 for attn_down, 512 for
  // ffn_up and 512 for the 2 x 32 output. The mtp matrix counts in neither range.
  EXPECT_EQ(q4::hc_fp8_layer_bytes(0, 1), 768u + 512 + 512);
  EXPECT_EQ(q4::hc_fp8_layer_bytes(1, 2), 768u + 512);
  // The predicate accepts every name, yet the mtp piece is still left out. With a table present
  // the sizes come from its entries, so a default geometry is enough.
  EXPECT_EQ(q4::hc_fp8_bytes([](const std::string&) { return true; }, q4::StateGeometry{}), 768u * 2 + 512 + 512);
  pack::DenseTensors dense;
  core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(q4::hc_fp8(dense, 0, 1, nullptr, plan, error)) << error;
  ASSERT_TRUE(run_hc_plan(plan));
  // Name order: blk.0.hc_attn_down, blk.0.hc_ffn_up, blk.1 (outside), output_hc_down; mtp never.
  EXPECT_EQ(dense.entries.count("mtp.hc_attn_down.weight"), 0u);
  const pack::DenseTensor& a = dense.entries.at("blk.0.hc_attn_down.weight");
  const pack::DenseTensor& b = dense.entries.at("blk.0.hc_ffn_up.weight");
  const pack::DenseTensor& out = dense.entries.at("output_hc_down.weight");
  const pack::DenseTensor& outside = dense.entries.at("blk.1.hc_attn_down.weight");
  EXPECT_EQ(a.ne0, 100);
  EXPECT_EQ(a.ne1, 3);
  // The scales follow the codes inside the same piece, after the 300 code bytes are padded to 512.
  // The next piece starts at 768, so the pieces of the range lie back to back in name order.
  EXPECT_EQ(a.second_address, a.address + 512);
  EXPECT_EQ(b.address, a.address + 768);
  EXPECT_EQ(out.address, b.address + 512);
  // A matrix outside the layer range still gets a dense entry with its shape known by name, but
  // both addresses stay zero and nothing is registered for it.
  EXPECT_EQ(outside.address, 0u);
  EXPECT_EQ(outside.second_address, 0u);
  for (const char* name : {"blk.0.hc_attn_down.weight", "blk.0.hc_ffn_up.weight", "output_hc_down.weight"}) {
    const pack::HcFp8Entry& e = pack::hc_fp8_table().at(name);
    const pack::DenseTensor& t = dense.entries.at(name);
    // Only the rows x cols code bytes and the two scale bytes per row are compared. The padding
    // behind them is not part of the pack's data.
    EXPECT_EQ(hc_device_bytes(t.address, uint64_t{e.rows} * e.cols), pack_bytes(path_, e.codes_offset, uint64_t{e.rows} * e.cols))
        << name;
    EXPECT_EQ(hc_device_bytes(t.second_address, 2u * e.rows), pack_bytes(path_, e.scales_offset, 2u * e.rows)) << name;
    EXPECT_TRUE(q4::hc_fp8_has(reinterpret_cast<const void*>(t.address))) << name;
  }
  EXPECT_FALSE(q4::hc_fp8_has(reinterpret_cast<const void*>(outside.address)));
  // A second pass meets its own names in the dense pool.
  core::LoadPlan again;
  // The range 5 to 6 holds none of these layers, but entries are added for names outside the range
  // as well, so the first name in order already collides.
  EXPECT_FALSE(q4::hc_fp8(dense, 5, 6, nullptr, again, error));
  EXPECT_EQ(error, "hc_fp8: blk.0.hc_attn_down.weight is in the dense pool too");
}

TEST_F(HcCopiesTest, Fp8RangeWithoutEntriesAllocatesNothing) {
  open({{"blk.0.hc_attn_down.weight", 3, 100}, {"blk.1.hc_attn_down.weight", 3, 100}}, {});
  pack::DenseTensors dense;
  core::LoadPlan plan;
  std::string error;
  size_t before = 0, after = 0, total = 0;
  // Free memory is read on both sides of the call, so even an empty or rounded-up allocation would
  // show. The table has no output matrix, which would need space in any range.
  cudaMemGetInfo(&before, &total);
  ASSERT_TRUE(q4::hc_fp8(dense, 5, 6, nullptr, plan, error)) << error;
  cudaMemGetInfo(&after, &total);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(plan.items().empty());
  ASSERT_EQ(dense.entries.size(), 2u);
  for (const auto& [name, t] : dense.entries) EXPECT_EQ(t.address, 0u) << name;
  // With a table present no 8-bit copies are made and nothing is logged.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(q4::hc8_copies(dense, q4::StateGeometry{}, plan, error));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(plan.items().empty());
}

TEST_F(HcCopiesTest, SingleFp8CopyInAnAllocationOfItsOwn) {
  open({{"mtp.hc_attn_down.weight", 3, 100}}, {});
  core::LoadPlan plan;
  // The requested shape must match the table's entry: 99 columns against the stored 100 gives
  // null.
  EXPECT_EQ(q4::Hc8Source::copy_f16("mtp.hc_attn_down.weight", 3, 99, plan), nullptr);
  void* p = q4::Hc8Source::copy_f16("mtp.hc_attn_down.weight", 3, 100, plan);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(run_hc_plan(plan));
  const pack::HcFp8Entry& e = pack::hc_fp8_table().at("mtp.hc_attn_down.weight");
  EXPECT_EQ(hc_device_bytes(reinterpret_cast<uint64_t>(p), 300), pack_bytes(path_, e.codes_offset, 300));
  // A single copy has the same layout as a piece in the shared allocation, with the scales 512
  // bytes after the start.
  EXPECT_EQ(hc_device_bytes(reinterpret_cast<uint64_t>(p) + 512, 6), pack_bytes(path_, e.scales_offset, 6));
  EXPECT_TRUE(q4::hc_fp8_has(p));
}

// Reconfigured cards drop every allocation of the cards before: the FP8 registry forgets its
// matrices and each card's scratch, so that the next registration makes the scratch afresh on
// the new card (42,536,960 bytes of it).
TEST_F(HcCopiesTest, ReconfiguredCardsForgetTheFp8MatricesAndTheScratch) {
  open({{"mtp.hc_attn_down.weight", 3, 100}}, {});
  core::LoadPlan plan;
  void* p = q4::Hc8Source::copy_f16("mtp.hc_attn_down.weight", 3, 100, plan);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(run_hc_plan(plan));
  EXPECT_TRUE(q4::hc_fp8_has(p));
  // From here on p is only a lookup key. Its allocation went with the earlier cards, so it must
  // not be read or freed.
  testing_support::ScopedCards cards("5090:sm2:1g");
  EXPECT_FALSE(q4::hc_fp8_has(p));
  void* codes = nullptr;
  // Allocated before the first memory reading, so that the difference measured below is the
  // scratch alone.
  ASSERT_EQ(cudaMalloc(&codes, 512), cudaSuccess);
  size_t before = 0, after = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&before, &total), cudaSuccess);
  // The scale pointer advances by 128 two-byte elements, which puts the scales 256 bytes into the
  // 512-byte block.
  q4::hc_fp8_register(codes, static_cast<const uint8_t*>(codes), static_cast<const uint16_t*>(codes) + 128);
  ASSERT_EQ(cudaMemGetInfo(&after, &total), cudaSuccess);
  EXPECT_EQ(before - after, q4::kHcFp8ScratchBytes);
  EXPECT_TRUE(q4::hc_fp8_has(codes));
  EXPECT_FALSE(q4::hc_fp8_has(p));
}

TEST_F(HcCopiesTest, EightBitCopiesOfTheHeldMatricesWithScalesAtTheStoresStride) {
  q4::StateGeometry g;
  g.layers = 1;
  g.hidden = 32;
  g.hc_count = 2;
  g.hc_rank = 32;
  // down: 32 x 64 (2 groups a row, the store keeps 8), up: 64 x 32, inject 2 x 64.
  open({}, {{"blk.0.hc_attn_down.weight", 32, 64, 0}, {"blk.0.hc_attn_up.weight", 64, 32, 0},
            {"blk.0.hc_ffn_inject.weight", 2, 64, 8}});
  // These addresses serve as distinct keys for the dense entries. The block is never filled,
  // because the expected codes and scales come from the pack's 8-bit table.
  void* sources = nullptr;
  ASSERT_EQ(cudaMalloc(&sources, 4096), cudaSuccess);
  const uint64_t base = reinterpret_cast<uint64_t>(sources);
  pack::DenseTensors dense;
  ASSERT_TRUE(dense.add("blk.0.hc_attn_down.weight", 64, 32, base, base + 1));
  ASSERT_TRUE(dense.add("blk.0.hc_attn_up.weight", 32, 64, base + 1024, base + 1025));
  ASSERT_TRUE(dense.add("blk.0.hc_ffn_inject.weight", 64, 2, base + 2048, base + 2049));
  // This matrix has no 8-bit entry in the pack, and the pass still succeeds because a matrix
  // without a device address needs no copy.
  ASSERT_TRUE(dense.add("blk.0.hc_ffn_down.weight", 64, 32, 0, 0));  // held without a device address
  EXPECT_FALSE(dense.add("blk.0.hc_ffn_down.weight", 64, 32, 0, 0));
  // Both addresses must be given or both be zero. An entry with just one of them is refused, as is
  // a repeated name.
  EXPECT_FALSE(dense.add("one.address", 64, 32, base, 0));
  EXPECT_FALSE(dense.add("one.address", 64, 32, 0, base));
  EXPECT_EQ(dense.entries.at("blk.0.hc_attn_down.weight").elements, 64 * 32);
  core::LoadPlan plan;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(q4::hc8_copies(dense, g, plan, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik hc8: 8-bit hyper-connection copies, 0 MiB of VRAM"), std::string::npos) << log;
  // Two items for each of the three matrices, one for the codes and one for the scales.
  EXPECT_EQ(plan.items().size(), 6u);
  ASSERT_TRUE(run_hc_plan(plan));
  for (const char* name : {"blk.0.hc_attn_down.weight", "blk.0.hc_attn_up.weight", "blk.0.hc_ffn_inject.weight"}) {
    const pack::DenseTensor& t = dense.entries.at(name);
    const pack::Hc8Entry& e = pack::Hc8Table::entries().at(name);
    kernels::Hc8Copy copy;
    // The store finds a copy by the address of the dense matrix it stands for, not by name.
    ASSERT_TRUE(kernels::hc8_lookup(reinterpret_cast<const void*>(t.address), &copy)) << name;
    const uint64_t n = uint64_t{e.rows} * e.cols;
    EXPECT_EQ(hc_device_bytes(reinterpret_cast<uint64_t>(copy.codes), n), std::vector<uint8_t>(e.data.begin(), e.data.begin() + n))
        << name;
    const std::vector<uint8_t> sc =
        hc_device_bytes(reinterpret_cast<uint64_t>(copy.scales), uint64_t{e.rows} * copy.scale_stride * 2);
    for (uint32_t r = 0; r < e.rows; ++r)
      for (uint32_t k = 0; k < uint32_t(copy.scale_stride); ++k) {
        uint16_t got = 0, want = 0;
        std::memcpy(&got, &sc[(uint64_t{r} * copy.scale_stride + k) * 2], 2);
        // The pack keeps e.groups scales a row behind the n code bytes, the device scale_stride of
        // them, and the surplus must be zero. For the down matrix, row 1 scale 0 is at device byte
        // 16 with a stride of 8, but at pack byte 2048 + 4 with 2 groups.
        if (k < e.groups) std::memcpy(&want, &e.data[n + (uint64_t{r} * e.groups + k) * 2], 2);
        ASSERT_EQ(got, want) << name << " row " << r << " scale " << k;
      }
  }
  // Copies exist now: a second pass queues nothing.
  core::LoadPlan again;
  ASSERT_TRUE(q4::hc8_copies(dense, g, again, error)) << error;
  EXPECT_TRUE(again.items().empty());
  // A held matrix without an 8-bit copy.
  ASSERT_TRUE(dense.add("output_hc_up.weight", 32, 64, base + 3072, base + 3073));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(q4::hc8_copies(dense, g, again, error));
  // Ends the capture and drops the text. Only the returned error matters here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "hc8: no 8-bit copy of output_hc_up.weight");
  // The single-matrix form: a standalone copy, and none for a missing entry.
  core::LoadPlan one;
  EXPECT_EQ(q4::Hc8Source::copy_to_device("blk.0.hc_ffn_up.weight", nullptr, 64, 32, one), nullptr);
  const void* key = q4::Hc8Source::copy_to_device("blk.0.hc_attn_up.weight", nullptr, 64, 32, one);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(one.items().size(), 2u);
  cudaFree(sources);
}

TEST_F(HcCopiesTest, GraphExecRecordRelease) {
  cudaGraph_t graph = nullptr;
  // An empty graph is enough to obtain a real executable for the record to own.
  ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
  q4::GraphExecRecord r;
  ASSERT_EQ(cudaGraphInstantiate(&r.exec, graph, 0), cudaSuccess);
  r.tokens = 4;
  r.replays = 9;
  r.release();
  EXPECT_EQ(r.exec, nullptr);
  EXPECT_EQ(r.tokens, 0);
  EXPECT_EQ(r.replays, 0);
  // A second release finds a null executable and must make no failing CUDA call, which the
  // cudaGetLastError check at the end would report.
  r.release();
  cudaGraphDestroy(graph);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace trevik::test
