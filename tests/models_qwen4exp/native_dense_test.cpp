// The native dense loader on builder shards: its refusals, the matrices it lays out and copies,
// the layer range and int8 names, and the byte walkers.
#include "models/qwen4exp/serve/native_dense.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "../support/emulated_cards.h"
#include "../support/qwen4exp_shards.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/qwen4exp/adapter.h"
#include "pack/gguf.h"
#include "pack/pack_file.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
using q4::NativeDense;

// Two shards: Q8_0 and Q4_K projections of layers 0, 1 and 25, a norm vector outside the class,
// the PLE key (Q8_0) and an expert tensor of a type the native kernels do not read.
std::vector<Qwen4expShard> two_shards() {
  // The tests pick entries by position: tensors[0] of the first shard is the attn_qkv matrix and
  // tensors[3] the PLE key. A tensor inserted before them would silently change what those tests
  // alter.
  Qwen4expShard a, b;
  a.tensors = {{"blk.0.attn_qkv.weight", 8, {2048, 3}},
               {"blk.0.ssm_out.weight", 12, {512, 2}},
               {"blk.0.attn_norm.weight", 0, {2048}},
               {"blk.1.ple_key.weight", 8, {256, 2}}};
  b.tensors = {{"blk.1.ffn_gate_shexp.weight", 12, {2048, 2}},
               {"blk.25.attn_q.weight", 8, {2048, 1}},
               {"blk.1.ffn_down_exps.weight", 12, {512, 2, 4}},
               {"blk.1.attn_k.weight", 0, {2048, 1}}};  // F32: not read natively, skipped
  return {a, b};
}

// Builds the table that load() checks the shards against and writes its alt_ fields into. It is
// derived from the shard description, so the shapes agree until a test changes one side.
pack::DenseTensors canonical(const std::vector<Qwen4expShard>& shards) {
  pack::DenseTensors d;
  for (const auto& s : shards)
    for (const ShardTensor& t : s.tensors) {
      pack::DenseTensor e;
      e.ne0 = static_cast<int64_t>(t.shape[0]);
      // A vector gets ne1 = 1, and a third dimension is dropped: the expert tensor {512, 2, 4} is
      // entered as 512 x 2.
      e.ne1 = t.shape.size() > 1 ? static_cast<int64_t>(t.shape[1]) : 1;
      // The loader wants this flag set: with 0 a projection is refused as incompatible, while the
      // PLE key is passed over.
      e.code_bits = 1;
      // Entries are keyed by name, so a tensor listed in two shards still gives one entry here,
      // and finding the duplicate is left to the loader.
      d.entries[t.name] = e;
    }
  return d;
}

std::vector<uint8_t> device_bytes(uint64_t address, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), reinterpret_cast<void*>(address), n, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

std::vector<uint8_t> shard_bytes(const std::string& path, const std::string& name) {
  pack::GgufFile f(path);
  const pack::GgufTensor* t = f.find_tensor(name);
  EXPECT_NE(t, nullptr) << name;
  // The size comes from the kernels' own formula and not from the loader under test. A 2048 x 3
  // Q8_0 matrix has 64 blocks of 34 bytes a row, 6528 bytes in all.
  const uint64_t bytes = kernels::native_weight_bytes(static_cast<int32_t>(t->type), static_cast<int32_t>(t->dims[0]),
                                                      static_cast<int32_t>(t->dims[1]));
  const uint8_t* p = f.tensor_data(*t);
  // The bytes are copied out because the file object ends with this function.
  return std::vector<uint8_t>(p, p + bytes);
}

// Rewrites the directory offset of tensor `name` in a written shard.
void patch_offset(const std::string& path, const std::string& name, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same path is truncated and rewritten below, so the reading handle is closed first.
  in.close();
  const std::string needle = name;
  // The first occurrence of the name is taken as its directory entry, so the name must not appear
  // earlier in the file, for example in a metadata value.
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(it, bytes.end());
  size_t at = static_cast<size_t>(it - bytes.begin()) + name.size();
  uint32_t dims = 0;
  std::memcpy(&dims, &bytes[at], 4);
  // After the name come a 32-bit dimension count, one 64-bit extent per dimension and a 32-bit
  // type, then the offset. For a matrix that is 4 + 16 + 4 = 24 bytes past the end of the name.
  at += 4 + 8 * dims + 4;
  // Eight bytes are replaced in place, so the file keeps its length and the payloads stay where
  // they were; only the directory now points elsewhere.
  std::memcpy(&bytes[at], &offset, 8);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The layer range and the int8 names are set through free functions and outlive a loader object.
// They are therefore reset on both sides of each test, or one test's selection would change what
// the next one loads.
class NativeDenseTest : public testing::Test {
 protected:
  void SetUp() override {
    // The family is known to the registry for the shard checks.
    if (!model::find_adapter("qwen4exp")) model::register_adapter(std::make_unique<q4::Adapter>());
    // The pair -1, -1 means no range: layers 0, 1 and 25 are then all taken.
    q4::set_dense_layer_range(-1, -1);
    q4::set_dense_i8_names({});
  }
  void TearDown() override {
    q4::set_dense_layer_range(-1, -1);
    q4::set_dense_i8_names({});
    // An injected refusal that a test did not use up would otherwise hit an allocation of a later
    // test.
    hostcuda::clear_faults();
  }
  TempTree tree_;
};

TEST_F(NativeDenseTest, GeometryKnowsOnlyTheLoadersIds) {
  uint64_t v = 0, b = 0;
  // Each row gives values per block and bytes per block. Id 9 packs 32 values into 36 bytes, so a
  // 2048-value row of it would take 64 * 36 = 2304 bytes.
  const struct { uint32_t id; uint64_t values, bytes; } known[] = {
      {0, 1, 4}, {30, 1, 2}, {20, 32, 18}, {9, 32, 36}, {15, 256, 292}, {29, 256, 56}, {39, 32, 17},
      {45, 64, 36}, {42, 64, 18}, {46, 128, 132}, {44, 1, 1}, {181, 160, 22}, {188, 160, 162}};
  for (const auto& k : known) {
    ASSERT_TRUE(q4::gguf_block_geometry(k.id, v, b)) << k.id;
    EXPECT_EQ(v, k.values) << k.id;
    EXPECT_EQ(b, k.bytes) << k.id;
  }
  // Ids lying between known ones must be refused too, so a plain upper bound on the id would not
  // pass.
  for (uint32_t id : {4u, 5u, 25u, 26u, 27u, 28u, 31u, 34u, 35u, 41u, 43u, 47u, 162u, 176u, 180u, 189u})
    EXPECT_FALSE(q4::gguf_block_geometry(id, v, b)) << id;
}

TEST_F(NativeDenseTest, LoadsTheSelectedMatricesByteForByte) {
  const auto shards = two_shards();
  const auto paths = write_qwen4exp_shards(tree_.path(), shards);
  pack::DenseTensors dense = canonical(shards);
  NativeDense nd;
  std::string error;
  ASSERT_TRUE(nd.load(paths, dense, error)) << error;
  // Shard order, then directory (name) order; the F32 matrix, the norm and the expert tensor
  // are not taken.
  const struct { const char* name; size_t shard; uint32_t type; } want[] = {
      {"blk.0.attn_qkv.weight", 0, 8}, {"blk.0.ssm_out.weight", 0, 12}, {"blk.1.ple_key.weight", 0, 8},
      {"blk.1.ffn_gate_shexp.weight", 1, 12}, {"blk.25.attn_q.weight", 1, 8}};
  // This has to stop the test on a mismatch, since the loop below indexes matrices by the position
  // in want.
  ASSERT_EQ(nd.matrices.size(), std::size(want));
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const pack::DenseTensor& e = dense.entries.at(want[i].name);
    // The entry gets the matrix's device address, its type id as the form, and the address of the
    // one scratch buffer that the matrices share.
    EXPECT_EQ(e.alt_address, nd.matrices[i]) << want[i].name;
    EXPECT_EQ(e.alt_form, static_cast<int32_t>(want[i].type)) << want[i].name;
    EXPECT_EQ(e.alt_value, reinterpret_cast<uint64_t>(nd.scratch)) << want[i].name;
    // The 256-byte alignment leaves gaps: the first matrix ends at 6528, so the next one can start
    // at 6656 at the earliest.
    EXPECT_EQ(nd.matrices[i] % 256, 0u) << want[i].name;
    const std::vector<uint8_t> src = shard_bytes(paths[want[i].shard], want[i].name);
    EXPECT_EQ(device_bytes(nd.matrices[i], src.size()), src) << want[i].name;
    total += src.size();
  }
  // The count is payload only, without alignment gaps: 6528 + 576 + 544 + 2304 + 2176 = 12128
  // bytes.
  EXPECT_EQ(nd.bytes, total);
  for (const char* skipped : {"blk.0.attn_norm.weight", "blk.1.attn_k.weight", "blk.1.ffn_down_exps.weight"})
    EXPECT_EQ(dense.entries.at(skipped).alt_form, -1) << skipped;
  // The own block holds every matrix: one allocation.
  EXPECT_EQ(nd.allocations.size(), 1u);
  uint64_t measured = 0;
  // The measuring walker sees only the shards, not the table, and must reach the same sum as the
  // load, because callers size their block by it.
  ASSERT_TRUE(q4::dense_matrix_bytes(paths, measured, error)) << error;
  EXPECT_EQ(measured, total);
  // A second load is refused.
  EXPECT_FALSE(nd.load(paths, dense, error));
  EXPECT_EQ(error, "native dense: already loaded");
  nd.release();
  EXPECT_FALSE(nd.loaded());
}

TEST_F(NativeDenseTest, CallersBlockAndPlan) {
  const auto shards = two_shards();
  const auto paths = write_qwen4exp_shards(tree_.path(), shards);
  uint64_t total = 0;
  std::string error;
  ASSERT_TRUE(q4::dense_matrix_bytes(paths, total, error)) << error;
  void* block = nullptr;
  // A caller's block needs 262144 bytes on top of the measured sum, which leaves room for aligning
  // the matrices.
  ASSERT_EQ(cudaMalloc(&block, total + 262144), cudaSuccess);
  {
    pack::DenseTensors dense = canonical(shards);
    NativeDense nd;
    // One byte less than the required size is refused, which pins the limit exactly.
    EXPECT_FALSE(nd.load(paths, dense, error, block, total + 262143));
    EXPECT_EQ(error, "native dense: the block given for the matrices is too small");
  }
  pack::DenseTensors dense = canonical(shards);
  NativeDense nd;
  core::LoadPlan plan;
  // With a plan given, the copies are recorded in it. The plan is not executed in this test, so
  // destinations are compared and not contents.
  ASSERT_TRUE(nd.load(paths, dense, error, block, total + 262144, &plan)) << error;
  EXPECT_TRUE(nd.allocations.empty());  // the caller's block is the caller's
  EXPECT_EQ(nd.matrices.front(), reinterpret_cast<uint64_t>(block));
  // One item per matrix (the alignment gaps keep them from merging), from the shard files.
  ASSERT_EQ(plan.items().size(), nd.matrices.size());
  for (size_t i = 0; i < plan.items().size(); ++i) EXPECT_EQ(plan.items()[i].device_destination, nd.matrices[i]);
  // Both shards hold selected matrices, so the plan names both files.
  EXPECT_EQ(plan.files().size(), 2u);
  // The loader lets go of its state first; the block is still allocated afterwards and is freed by
  // the test that made it.
  nd.release();
  cudaFree(block);
}

TEST_F(NativeDenseTest, RangeKeepsThePleKeyAndInt8NamesAreLeftOut) {
  const auto shards = two_shards();
  const auto paths = write_qwen4exp_shards(tree_.path(), shards);
  std::string error;
  // This range shuts out layer 25, and the int8 list below takes out ssm_out. Of the five matrices
  // three remain: attn_qkv, the PLE key and ffn_gate_shexp.
  q4::set_dense_layer_range(0, 20);
  q4::set_dense_i8_names({"blk.0.ssm_out.weight"});
  pack::DenseTensors dense = canonical(shards);
  NativeDense nd;
  ASSERT_TRUE(nd.load(paths, dense, error)) << error;
  // A form of -1 is how an entry says that no native matrix is attached.
  EXPECT_EQ(dense.entries.at("blk.25.attn_q.weight").alt_form, -1);
  EXPECT_EQ(dense.entries.at("blk.0.ssm_out.weight").alt_form, -1);
  EXPECT_EQ(dense.entries.at("blk.1.ple_key.weight").alt_form, 8);
  EXPECT_EQ(nd.matrices.size(), 3u);
  nd.release();

  // Every matrix under "dense_i8": nothing is loaded and the load succeeds.
  q4::set_dense_layer_range(-1, -1);
  q4::set_dense_i8_names({"blk.0.attn_qkv.weight", "blk.0.ssm_out.weight", "blk.1.ple_key.weight",
                          "blk.1.ffn_gate_shexp.weight", "blk.25.attn_q.weight"});
  pack::DenseTensors untouched = canonical(shards);
  // The released loader is used again. An empty selection made by the int8 list succeeds, unlike
  // shards without a readable matrix, which are refused.
  ASSERT_TRUE(nd.load(paths, untouched, error)) << error;
  EXPECT_FALSE(nd.loaded());
  EXPECT_TRUE(nd.allocations.empty());
  // Starts at 1 so that the zero expected below must have been written by the call.
  uint64_t measured = 1;
  ASSERT_TRUE(q4::dense_matrix_bytes(paths, measured, error));
  EXPECT_EQ(measured, 0u);
}

TEST_F(NativeDenseTest, PleKeyWithZeroFlagIsSkippedAndOfType2IsNoMember) {
  auto shards = two_shards();
  const auto paths = write_qwen4exp_shards(tree_.path(), shards);
  pack::DenseTensors dense = canonical(shards);
  // A cleared flag on the PLE key is a valid state and leaves it out, so four matrices load
  // instead of five. The same flag on a projection makes the load fail.
  dense.entries["blk.1.ple_key.weight"].code_bits = 0;
  NativeDense nd;
  std::string error;
  ASSERT_TRUE(nd.load(paths, dense, error)) << error;
  EXPECT_EQ(dense.entries.at("blk.1.ple_key.weight").alt_form, -1);
  EXPECT_EQ(nd.matrices.size(), 4u);
  nd.release();

  TempTree other;
  // Only the type of the PLE key changes. Its rows are still whole blocks, so the shard stays
  // valid and the key simply drops out of the names.
  shards[0].tensors[3].type = 2;
  const auto q40 = write_qwen4exp_shards(other.path(), shards);
  std::set<std::string> names;
  ASSERT_TRUE(q4::collect_dense_names(q40, names, error)) << error;
  EXPECT_EQ(names.count("blk.1.ple_key.weight"), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"blk.0.attn_qkv.weight", "blk.0.ssm_out.weight",
                                          "blk.1.ffn_gate_shexp.weight", "blk.25.attn_q.weight"}));
  // The key is no member by name alone, since its type and flag decide as well. An ordinary
  // projection needs the blk. layer prefix: the same suffix under output. does not count.
  EXPECT_FALSE(q4::is_dense_matrix_name("blk.1.ple_key.weight"));
  EXPECT_TRUE(q4::is_dense_matrix_name("blk.7.ffn_down.weight"));
  EXPECT_FALSE(q4::is_dense_matrix_name("output.ffn_down.weight"));
}

TEST_F(NativeDenseTest, UnmarkedPleKeyIsDroppedFromTheNameSet) {
  // The dense index's tenth column (its native flag) decides.
  for (const int32_t flag : {0, 1}) {
    TempTree dir;
    tools::packgen::PackSpec spec;
    tools::packgen::DenseSpec d;
    d.name = "blk.1.ple_key.weight";
    d.type = 8;
    d.ne0 = 256;
    d.ne1 = 2;
    // The flag travels through a written pack: code_bits goes into the dense index, and the lookup
    // reads it back from that section.
    d.code_bits = flag;
    spec.dense.push_back(d);
    std::string error;
    ASSERT_TRUE(tools::packgen::write_pack(spec, dir.path("p.trevik"), error)) << error;
    pack::PackFile pf;
    ASSERT_TRUE(pf.open(dir.path("p.trevik"), error)) << error;
    // The second name has no row in the index. It must survive both flags, which shows that only
    // the PLE key is looked up.
    std::set<std::string> names = {"blk.1.ple_key.weight", "blk.0.attn_q.weight"};
    ASSERT_TRUE(q4::drop_unmarked_ple_key(pf.section("dense.index"), names, error)) << error;
    EXPECT_EQ(names.count("blk.1.ple_key.weight"), flag ? 1u : 0u) << flag;
    EXPECT_EQ(names.count("blk.0.attn_q.weight"), 1u);
  }
  // Without the key in the set nothing is looked up, even in no index at all.
  std::set<std::string> names = {"blk.0.attn_q.weight"};
  std::string error;
  EXPECT_TRUE(q4::drop_unmarked_ple_key(pack::PackSection{}, names, error));
  // With it, a failing lookup is the answer.
  names.insert("blk.1.ple_key.weight");
  // A default section has no index to read, so the key's flag cannot be determined and the call
  // fails instead of guessing.
  EXPECT_FALSE(q4::drop_unmarked_ple_key(pack::PackSection{}, names, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(NativeDenseTest, LayerBytesMatchAHandCount) {
  const auto paths = write_qwen4exp_shards(tree_.path(), two_shards());
  // Ignored by the layer walker: the range; honoured: the int8 names.
  q4::set_dense_layer_range(0, 1);
  q4::set_dense_i8_names({"blk.0.ssm_out.weight"});
  // Both results start with stale values. The call must resize the vector to the layer count and
  // overwrite the rest, not add to it.
  std::vector<uint64_t> per_layer{99};
  uint64_t rest = 7;
  std::string error;
  ASSERT_TRUE(q4::dense_layer_bytes(paths, 26, per_layer, rest, error)) << error;
  ASSERT_EQ(per_layer.size(), 26u);
  // Bytes of one 2048-value row: 64 blocks of 34 bytes for Q8_0 is 2176, and 8 blocks of 144 bytes
  // for Q4_K is 1152.
  const uint64_t q80_2048 = 64 * 34, q4k_2048 = 8 * 144;
  // Layer 0 counts attn_qkv alone; the 576 bytes of ssm_out are left out through the int8 names.
  EXPECT_EQ(per_layer[0], 3 * q80_2048);
  EXPECT_EQ(per_layer[1], 2 * q4k_2048);
  // Layer 25 is counted although the range set above ends at 1.
  EXPECT_EQ(per_layer[25], q80_2048);
  EXPECT_EQ(rest, 2 * 8 * 34u);  // the PLE key
  uint64_t sum = 0;
  for (uint64_t b : per_layer) sum += b;
  EXPECT_EQ(sum, per_layer[0] + per_layer[1] + per_layer[25]);
  // Layers past the count go to the rest.
  ASSERT_TRUE(q4::dense_layer_bytes(paths, 2, per_layer, rest, error));
  // With a count of 2, layer 25 has no slot and its 2176 bytes join the key's 544, giving 2720.
  EXPECT_EQ(rest, 2 * 8 * 34u + q80_2048);
}

// One change to the good shard set, and the text the load gives; nothing stays changed.
TEST_F(NativeDenseTest, RefusalsLeaveEntriesAndMemoryAsTheyWere) {
  // A case changes one stage: the shard description before writing, the files after writing, or
  // the canonical table. A null hook leaves its stage alone. The hooks are plain function
  // pointers, so their lambdas cannot capture.
  struct Case {
    const char* what;
    void (*shards)(std::vector<Qwen4expShard>&);
    void (*files)(const std::vector<std::string>&);
    void (*tensors)(pack::DenseTensors&);
    const char* text;
  };
  using S = std::vector<Qwen4expShard>;
  using P = std::vector<std::string>;
  using D = pack::DenseTensors;
  // Some cases rest on arithmetic. A 48-value row is one and a half blocks of 32, and 2^31 * 2^31
  // values of 4 bytes make 2^64, one past the 64-bit range. The norm vector fills 8192 bytes from
  // offset 0, so moving attn_qkv to 32 lands inside it.
  const Case cases[] = {
      {"first shard without architecture",
       [](S& s) { s[0].family_keys = false; }, nullptr, nullptr,
       "native dense: additional shard must match the architecture-validated first shard's split metadata"},
      {"architecture check", [](S& s) { s[0].drop = {"qwen4exp.block_count"}; }, nullptr, nullptr,
       "missing qwen4exp.block_count"},
      {"second shard with another count", [](S& s) { s[1].keys = {{"split.count", tools::packgen::kv_u32(3)}}; },
       nullptr, nullptr,
       "native dense: additional shard must match the architecture-validated first shard's split metadata"},
      {"two shards numbered 1",
       [](S& s) {
         s.push_back(Qwen4expShard{});
         s[2].tensors = {{"blk.3.attn_v.weight", 8, {256, 1}}};
         // Shard numbers count from 0, so the second shard already has number 1. The added shard
         // carries a valid matrix, leaving its number as the only thing wrong.
         s[2].keys = {{"split.no", tools::packgen::kv_u32(1)}};
       },
       nullptr, nullptr, "native dense: duplicate split shard number"},
      {"type without block geometry outside the class",
       [](S& s) { s[1].tensors.push_back({"token_types", 4, {32}}); }, nullptr, nullptr,
       "native dense: invalid block geometry token_types"},
      {"row not whole blocks", [](S& s) { s[1].tensors.push_back({"zz.rows", 8, {48}}); }, nullptr, nullptr,
       "native dense: invalid block geometry zz.rows"},
      {"zero dimension", [](S& s) { s[1].tensors.push_back({"zz.empty", 8, {32, 0}}); }, nullptr, nullptr,
       "native dense: invalid tensor extent zz.empty"},
      {"bytes past 64 bits", [](S& s) { s[1].tensors.push_back({"zz.huge", 0, {uint64_t{1} << 31, uint64_t{1} << 31}}); },
       nullptr, nullptr, "native dense: tensor byte count overflow zz.huge"},
      {"equal offsets", nullptr,
       [](const P& p) { patch_offset(p[0], "blk.0.ssm_out.weight", 0); }, nullptr,
       "native dense: tensor payload offsets overlap"},
      {"payload overlapping the next", nullptr,
       [](const P& p) { patch_offset(p[0], "blk.0.attn_qkv.weight", 32); }, nullptr,
       "native dense: overlapping payload blk.0.attn_norm.weight"},
      {"duplicate tensor", [](S& s) { s[1].tensors.push_back({"blk.0.attn_qkv.weight", 8, {2048, 3}}); }, nullptr,
       nullptr, "native dense: duplicate tensor blk.0.attn_qkv.weight"},
      {"absent entry", nullptr, nullptr, [](D& d) { d.entries.erase("blk.25.attn_q.weight"); },
       "native dense: tensor absent from canonical table: blk.25.attn_q.weight"},
      {"override attached", nullptr, nullptr, [](D& d) { d.entries["blk.25.attn_q.weight"].alt_form = 3; },
       "native dense: override already attached"},
      {"entry shape", nullptr, nullptr, [](D& d) { d.entries["blk.1.ffn_gate_shexp.weight"].ne1 = 3; },
       "native dense: incompatible matrix blk.1.ffn_gate_shexp.weight"},
      {"entry flag", nullptr, nullptr, [](D& d) { d.entries["blk.0.attn_qkv.weight"].code_bits = 0; },
       "native dense: incompatible matrix blk.0.attn_qkv.weight"},
      {"three dimensions", [](S& s) { s[0].tensors[0].shape = {2048, 3, 1}; }, nullptr, nullptr,
       "native dense: incompatible matrix blk.0.attn_qkv.weight"},
      {"nothing natively readable",
       [](S& s) {
         s[0].tensors = {{"blk.0.attn_norm.weight", 0, {2048}}};
         // The name belongs to the class but the type is F32, so both shards together offer
         // nothing to load.
         s[1].tensors = {{"blk.1.attn_k.weight", 0, {2048, 1}}};
       },
       nullptr, nullptr, "native dense: no supported GDN/QSA matrices in supplied shards"},
  };
  for (const Case& c : cases) {
    TempTree dir;
    S shards = two_shards();
    if (c.shards) c.shards(shards);
    const P paths = write_qwen4exp_shards(dir.path(), shards);
    if (c.files) c.files(paths);
    // Built from the changed shards, so an added tensor has its entry and the refusal comes from
    // the file checks, not from a missing name.
    D dense = canonical(shards);
    if (c.tensors) c.tensors(dense);
    // Taken after the table hook: the case that attaches form 3 beforehand must still show 3 after
    // the refusal.
    const D before = dense;
    size_t free_before = 0, free_after = 0, total = 0;
    cudaMemGetInfo(&free_before, &total);
    NativeDense nd;
    std::string error;
    EXPECT_FALSE(nd.load(paths, dense, error)) << c.what;
    EXPECT_EQ(error, c.text) << c.what;
    cudaMemGetInfo(&free_after, &total);
    // Equal free memory shows that a refused load keeps no allocation, whichever check stopped it.
    EXPECT_EQ(free_after, free_before) << c.what;
    EXPECT_FALSE(nd.loaded()) << c.what;
    for (const auto& [name, e] : dense.entries) EXPECT_EQ(e.alt_form, before.entries.at(name).alt_form) << name;
  }
  NativeDense nd;
  pack::DenseTensors dense;
  std::string error;
  EXPECT_FALSE(nd.load({}, dense, error));
  EXPECT_EQ(error, "native dense: at least one GGUF shard is required");
  EXPECT_FALSE(nd.load({tree_.path("none.gguf")}, dense, error));
  // The rest of the text comes from opening the file, so only the loader's prefix is required;
  // rfind with position 0 tests for a leading match.
  EXPECT_EQ(error.rfind("native dense: ", 0), 0u) << error;
}

TEST_F(NativeDenseTest, OwnBlockRefusedFallsBackAndAFailedMatrixFreesAll) {
  const auto shards = two_shards();
  const auto paths = write_qwen4exp_shards(tree_.path(), shards);
  std::string error;
  {
    pack::DenseTensors dense = canonical(shards);
    NativeDense nd;
    // The count selects which allocation from here on is refused. The first is the single block
    // for the matrices, after which the loader allocates one by one.
    hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);  // the own block
    ASSERT_TRUE(nd.load(paths, dense, error)) << error;
    EXPECT_EQ(nd.allocations.size(), nd.matrices.size());  // one allocation each
    // The refusal was recovered from, so its error must not remain as the thread's last error and
    // be blamed on a later call.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<uint8_t> src = shard_bytes(paths[1], "blk.25.attn_q.weight");
    EXPECT_EQ(device_bytes(dense.entries.at("blk.25.attn_q.weight").alt_address, src.size()), src);
    nd.release();
  }
  // A card too small for the own block (the matrices and 256 KiB of room) but not for each
  // matrix; the third allocation (the second matrix alone) is refused.
  testing_support::ScopedCards card("sm120:1m:reserved=824k");
  // The card above leaves 1024 - 824 = 200 KiB, less than the 256 KiB of room alone, while the
  // matrices need only about 12 KiB.
  pack::DenseTensors dense = canonical(shards);
  size_t free_before = 0, free_after = 0, total = 0;
  cudaMemGetInfo(&free_before, &total);
  NativeDense nd;
  // Allocation 1 is the block, which does not fit anyway, 2 is attn_qkv and 3 is ssm_out, the
  // matrix named in the error.
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 3);
  EXPECT_FALSE(nd.load(paths, dense, error));
  EXPECT_EQ(error, "native dense upload blk.0.ssm_out.weight: no device memory");
  cudaMemGetInfo(&free_after, &total);
  // The first matrix had already been allocated by itself, so it must have been given back.
  EXPECT_EQ(free_after, free_before);
  // No entry is left attached, not even that of the matrix placed before the failure, since its
  // address would point at freed memory.
  for (const auto& [name, e] : dense.entries) EXPECT_EQ(e.alt_form, -1) << name;
}

}  // namespace
}  // namespace trevik::test
