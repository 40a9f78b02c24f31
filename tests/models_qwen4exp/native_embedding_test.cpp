// The native embedding table: rows kept in VRAM and read through the mapped table, the VRAM
// fallback when pinning is refused, and the load's refusals. Rows are checked bit for bit
// against the CPU block decoder.
#include "models/qwen4exp/serve/native_embedding.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/emulated_cards.h"
#include "../support/qwen4exp_shards.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/block_format.h"
#include "models/qwen4exp/adapter.h"
#include "pack/gguf.h"
#include "pack/weight_loader.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
using q4::NativeEmbedding;

// The width must also be a multiple of 256: the refusal test shows 128 being turned down although
// it is whole blocks of 32.
constexpr uint64_t kEmbedWidth = 512;  // Q8_0: 544 bytes a row

class NativeEmbeddingTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!model::find_adapter("qwen4exp")) model::register_adapter(std::make_unique<q4::Adapter>());
  }
  void TearDown() override { hostcuda::clear_faults(); }

  // Writes a shard holding just the embedding and remembers its path. reference() reads that path,
  // so a test calls this first.
  std::string write(uint64_t rows, uint32_t type = 8, uint64_t width = kEmbedWidth) {
    Qwen4expShard s;
    s.tensors = {{"token_embd.weight", type, {width, rows}}};
    path_ = write_qwen4exp_shards(tree_.path(), {s}).front();
    return path_;
  }
  // The CPU decoder's row of the shard's table.
  std::vector<float> reference(int64_t token) {
    pack::GgufFile f(path_);
    const pack::GgufTensor* t = f.find_tensor("token_embd.weight");
    const auto* fmt = kernels::cpu::block_format(static_cast<kernels::cpu::ggml_type>(t->type));
    // For Q8_0 this is 512 / 32 * 34 = 544 bytes, which puts token 17 at byte 9248 of the payload.
    const uint64_t row_bytes = kEmbedWidth / fmt->values_per_block * fmt->bytes_per_block;
    std::vector<float> out(kEmbedWidth);
    fmt->to_float(f.tensor_data(*t) + static_cast<uint64_t>(token) * row_bytes, out.data(), kEmbedWidth);
    return out;
  }
  // load() only records copies in the plan. The rows hold data once the plan has been executed and
  // the device is idle, so tests call this before reading a row.
  static bool run(const core::LoadPlan& plan) {
    std::string error;
    const bool ok = pack::WeightLoader::create(2)->execute(plan, error);
    EXPECT_TRUE(ok) << error;
    return ok && cudaDeviceSynchronize() == cudaSuccess;
  }
  // Rows of the tokens through embed_rows, and each through row_f32.
  static std::vector<std::vector<float>> gather(const NativeEmbedding& e, const std::vector<int32_t>& tokens,
                                                bool single) {
    // The ids go to the device for embed_rows, whereas row_f32 takes its token from the host. Both
    // paths must give the same floats.
    int32_t* ids = nullptr;
    float* out = nullptr;
    const size_t n = tokens.size();
    EXPECT_EQ(cudaMalloc(&ids, n * 4), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&out, n * kEmbedWidth * 4), cudaSuccess);
    cudaMemcpy(ids, tokens.data(), n * 4, cudaMemcpyHostToDevice);
    if (single)
      for (size_t i = 0; i < n; ++i) e.row_f32(tokens[i], out + i * kEmbedWidth, nullptr);
    else
      e.embed_rows(ids, static_cast<int64_t>(n), out, nullptr);
    std::vector<float> host(n * kEmbedWidth);
    // The gathers ran on the default stream, so this blocking copy on the same stream sees their
    // finished output.
    EXPECT_EQ(cudaMemcpy(host.data(), out, host.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(ids);
    cudaFree(out);
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < n; ++i) rows.emplace_back(host.begin() + i * kEmbedWidth, host.begin() + (i + 1) * kEmbedWidth);
    return rows;
  }
  TempTree tree_;
  std::string path_;
};

TEST_F(NativeEmbeddingTest, SmallVocabularyIsWhollyInVram) {
  // 5000 rows lie below the 8192 that the VRAM copy can hold, so head_count equals the vocabulary.
  write(5000);
  NativeEmbedding e;
  core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(NativeEmbedding::load(e, {path_}, kEmbedWidth, 5000, plan, error)) << error;
  EXPECT_NE(e.table, nullptr);
  EXPECT_NE(e.head_rows, nullptr);
  EXPECT_EQ(e.head_count, 5000);
  EXPECT_EQ(e.row_bytes, 544u);
  // The size counts the table once, 2,720,000 bytes, although its rows are in VRAM as well.
  EXPECT_EQ(e.bytes, 5000u * 544);
  ASSERT_TRUE(run(plan));
  for (bool single : {false, true}) {
    // First, last and a middle row, out of order, so an output placed by token instead of by
    // position would show.
    const auto rows = gather(e, {0, 4999, 17}, single);
    // The vectors are compared for exact equality, with no tolerance: the GPU dequantizer has to
    // produce the CPU decoder's values.
    EXPECT_EQ(rows[0], reference(0));
    EXPECT_EQ(rows[1], reference(4999));
    EXPECT_EQ(rows[2], reference(17));
  }
  e.release();
  EXPECT_EQ(e.table, nullptr);
}

TEST_F(NativeEmbeddingTest, RowsPastTheVramCopyComeThroughTheMappedTable) {
  // One row more than the VRAM copy holds, so token 8191 is its last row and 8192 the first that
  // exists in the mapped table alone.
  write(8193);
  NativeEmbedding e;
  core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(NativeEmbedding::load(e, {path_}, kEmbedWidth, 8193, plan, error)) << error;
  EXPECT_EQ(e.head_count, 8192);
  ASSERT_TRUE(run(plan));
  const auto want8191 = reference(8191), want8192 = reference(8192);
  for (bool single : {false, true}) {
    const auto rows = gather(e, {8191, 8192}, single);
    EXPECT_EQ(rows[0], want8191);
    EXPECT_EQ(rows[1], want8192);
  }
  // Which copy is read: with the VRAM rows cleared, 8191 reads zeros, 8192 still the table.
  ASSERT_EQ(cudaMemset(e.head_rows, 0, 8192 * e.row_bytes), cudaSuccess);
  const std::vector<float> zero(kEmbedWidth, 0.0f);
  for (bool single : {false, true}) {
    // 8193 equals the row count and is the first id past the end; -1 covers the negative side.
    const auto rows = gather(e, {8191, 8192, 8193, -1}, single);
    // A cleared Q8_0 block has a zero scale and zero codes, so it decodes to zeros. This proves
    // that the VRAM copy was read.
    EXPECT_EQ(rows[0], zero);
    EXPECT_EQ(rows[1], want8192);
    EXPECT_EQ(rows[2], zero);  // outside the table
    EXPECT_EQ(rows[3], zero);
  }
  e.release();
}

TEST_F(NativeEmbeddingTest, AnotherCardReadsTheMappedTable) {
  testing_support::ScopedCards cards("sm120,sm120");
  write(300);
  NativeEmbedding e;
  core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(NativeEmbedding::load(e, {path_}, kEmbedWidth, 300, plan, error)) << error;
  // The VRAM rows belong to the card that was current during the load, and other cards cannot
  // count on them.
  EXPECT_EQ(e.head_device, 0u);
  ASSERT_TRUE(run(plan));
  // The two copies are made to differ here; otherwise equal rows could not tell which one a card
  // had read.
  ASSERT_EQ(cudaMemset(e.head_rows, 0, 300 * e.row_bytes), cudaSuccess);
  const std::vector<float> zero(kEmbedWidth, 0.0f);
  for (bool single : {false, true}) EXPECT_EQ(gather(e, {5}, single)[0], zero);  // card 0: its VRAM rows
  // gather() allocates its buffers on the current card, so from here both the buffers and the
  // kernels belong to card 1.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  for (bool single : {false, true}) EXPECT_EQ(gather(e, {5}, single)[0], reference(5));  // card 1: the table
  // Card 0 is made current again before the release, as it was at the load.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  e.release();
}

TEST_F(NativeEmbeddingTest, RefusedPinningKeepsTheTableInVramWithAWarning) {
  write(300);
  NativeEmbedding e;
  core::LoadPlan plan;
  std::string error;
  // The first host allocation is the pinned table. Its refusal is not an error for the load, which
  // turns to device memory.
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(NativeEmbedding::load(e, {path_}, kEmbedWidth, 300, plan, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  // The table has 300 * 544 = 163200 bytes, and whole MiB are printed, hence the 0.
  EXPECT_NE(log.find("trevik: warning: native embedding: cannot pin 0 MiB, kept in VRAM instead"), std::string::npos)
      << log;
  // In this mode table_dev alone serves the rows. There is no host table and no separate VRAM
  // copy, and head_count is 0 so that no row is sought there.
  EXPECT_EQ(e.table, nullptr);
  EXPECT_EQ(e.head_rows, nullptr);
  EXPECT_EQ(e.head_count, 0);
  EXPECT_NE(e.table_dev, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The same plan now fills the device table, so it has to be executed in this mode as well.
  ASSERT_TRUE(run(plan));
  for (bool single : {false, true}) {
    const auto rows = gather(e, {0, 299}, single);
    EXPECT_EQ(rows[0], reference(0));
    EXPECT_EQ(rows[1], reference(299));
  }
  e.release();
}

TEST_F(NativeEmbeddingTest, Refusals) {
  std::string error;
  core::LoadPlan plan;
  NativeEmbedding e;
  const char* shape = "native embedding: token_embd.weight is absent, of another shape, or of a type without a GPU dequantizer";
  // This shard is good. The two refusals that follow come only from asking for one row too many
  // and for half the width.
  write(64);
  EXPECT_FALSE(NativeEmbedding::load(e, {path_}, kEmbedWidth, 65, plan, error));
  EXPECT_EQ(error, shape);
  EXPECT_FALSE(NativeEmbedding::load(e, {path_}, 256, 64, plan, error));
  EXPECT_EQ(error, shape);
  TempTree other;
  {
    Qwen4expShard s;
    s.tensors = {{"token_embd.weight", 0, {256, 4}}};  // F32: no GPU dequantizer
    const auto p = write_qwen4exp_shards(other.path(), {s});
    EXPECT_FALSE(NativeEmbedding::load(e, p, 256, 4, plan, error));
    EXPECT_EQ(error, shape);
  }
  {
    TempTree third;
    Qwen4expShard s;
    // A row is four whole Q8_0 blocks, so the shard itself is valid; it is the 256-value grouping
    // that fails.
    s.tensors = {{"token_embd.weight", 8, {128, 4}}};  // rows not whole 256-value groups
    const auto p = write_qwen4exp_shards(third.path(), {s});
    EXPECT_FALSE(NativeEmbedding::load(e, p, 128, 4, plan, error));
    EXPECT_EQ(error, shape);
  }
  {
    TempTree fourth;
    Qwen4expShard s;
    s.tensors = {{"token_embd.weight", 8, {kEmbedWidth, 64}}};
    // The tensor is as expected, but the architecture check needs this key, and its text is passed
    // on behind the loader's prefix.
    s.drop = {"qwen4exp.block_count"};
    const auto p = write_qwen4exp_shards(fourth.path(), {s});
    EXPECT_FALSE(NativeEmbedding::load(e, p, kEmbedWidth, 64, plan, error));
    EXPECT_EQ(error, "native embedding: missing qwen4exp.block_count");
  }
  {
    // A payload one block short: the GGUF reader refuses the file, naming it.
    TempTree fifth;
    Qwen4expShard s;
    s.tensors = {{"token_embd.weight", 8, {kEmbedWidth, 64}}};
    const auto p = write_qwen4exp_shards(fifth.path(), {s});
    const auto size = std::filesystem::file_size(p[0]);
    // 34 bytes are one Q8_0 block, so the directory now promises more than the file holds.
    std::filesystem::resize_file(p[0], size - 34);
    EXPECT_FALSE(NativeEmbedding::load(e, p, kEmbedWidth, 64, plan, error));
    EXPECT_EQ(error.rfind("native embedding: ", 0), 0u) << error;
    EXPECT_NE(error.find(p[0]), std::string::npos) << error;
  }
  // Pinning and VRAM both refused.
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
  testing::internal::CaptureStderr();
  // With host memory refused as well, the fallback has nowhere to go. Both refusals are set before
  // the one load that uses them.
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  // path_ still names the good 64-row shard from the start of the test, so allocation is the only
  // thing that can fail.
  EXPECT_FALSE(NativeEmbedding::load(e, {path_}, kEmbedWidth, 64, plan, error));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "native embedding: cannot pin 0 MiB, nor place it in VRAM");
  // The plan is shared by the refusals above, so this shows that none of them left a copy behind
  // that would write to memory never allocated.
  EXPECT_TRUE(plan.items().empty());
  EXPECT_EQ(e.table_dev, nullptr);
}

}  // namespace
}  // namespace trevik::test
