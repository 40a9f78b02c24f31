/*
 * Checks that a pack's tensors have the names, types, shapes and byte counts the model's blocks
 * read. One small valid pack is written and read back once, and must pass as it is. Each case then
 * edits a copy of its tensor map and compares the check's verdict and exact message, so a failure
 * can be traced to that one edit. Cases that expect an empty message cover edits the check has to
 * accept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/hy4flash/pack_reader.h"
#include "models/hy4flash/tensor_check.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

// `change` edits the tensor map in place. An empty `error` means the edited map must still pass.
struct CheckCase {
  const char* what;
  std::function<void(pack::TensorMap&)> change;
  std::string error;
};

// Replaces the entry or adds it if the name is new. Nothing ties `bytes` to `shape`, which lets a
// case make the two disagree.
void set(pack::TensorMap& m, const std::string& name, uint32_t type, std::vector<uint64_t> shape, uint64_t bytes) {
  pack::TensorInfo& t = m[name];
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.bytes = bytes;
}

TEST(Hy4TensorCheck, EveryTensorTheBlocksRead) {
  test::TempTree tree;
  const std::string path = tree.path("t.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::Hy4PackSpec{}, path, error)) << error;
  Hy4Pack pack;
  ASSERT_TRUE(read_hy4_pack(path, pack, error)) << error;
  // The untouched pack has to pass first, or the messages expected below could come from the pack
  // and not from the edit.
  ASSERT_TRUE(check_block_tensors(pack.hp, error)) << error;

  // The lambda keeps only the pointer, which is enough for the string literals passed here.
  // Erasing a name the map lacks does nothing.
  const auto drop = [](const char* name) { return [name](pack::TensorMap& m) { m.erase(name); }; };
  // A row of 256 values is 8 such blocks, 272 bytes, so the 256 x 128 query matrix holds 34816
  // bytes. The case with one byte more is refused on size alone.
  const uint64_t q8 = 34;  // bytes of a Q8_0 block of 32
  // Most wrong entries have a byte count that fits their shape, so the rule named in the message
  // is what fails. A norm of 128 values has its right 512 bytes and is refused for length, while
  // 512 values pass because only a minimum is asked. The 128-wide type 12 rows total 9216 bytes,
  // 64 whole blocks of 256 values, yet each row is half a block. The shared expert may widen to
  // 512 if its three tensors agree; changing only the down matrix breaks its 256 rows.
  const std::vector<CheckCase> cases = {
      {"attention", drop("blk.0.attn_q_a.weight"), "pack has no tensor blk.0.attn_q_a.weight"},
      {"layer loop", drop("blk.2.hc_ffn_base.weight"), "pack has no tensor blk.2.hc_ffn_base.weight"},
      {"indexer of an indexed layer", drop("blk.2.indexer.proj.weight"), "pack has no tensor blk.2.indexer.proj.weight"},
      {"dense FFN", drop("blk.0.ffn_down.weight"), "pack has no tensor blk.0.ffn_down.weight"},
      {"router bias", drop("blk.1.exp_probs_b.bias"), "pack has no tensor blk.1.exp_probs_b.bias"},
      {"Engram layer", drop("blk.1.engram_kv.weight"), "pack has no tensor blk.1.engram_kv.weight"},
      {"output head", drop("output.weight"), "pack has no tensor output.weight"},
      {"output mix", drop("output_hc_fn.weight"), "pack has no tensor output_hc_fn.weight"},
      {"a window layer needs no indexer", drop("blk.0.indexer.proj.weight"), ""},
      {"a routed layer needs no dense FFN", drop("blk.1.ffn_gate.weight"), ""},
      {"a layer without Engram needs none", drop("blk.2.engram_kv.weight"), ""},
      {"per-head rows not Q8_0",
       [](pack::TensorMap& m) { set(m, "blk.0.attn_k_b.weight", 12, {256, 4096}, 256 / 256 * 144 * 4096); },
       "tensor blk.0.attn_k_b.weight: type 12 is not Q8_0"},
      {"per-head rows of 256", [&](pack::TensorMap& m) { set(m, "blk.0.attn_k_b.weight", 8, {256, 4096}, 8 * q8 * 4096); },
       "tensor blk.0.attn_k_b.weight: not of shape [192, 4096]"},
      {"a norm in F16", [](pack::TensorMap& m) { set(m, "blk.1.attn_norm.weight", 1, {256}, 512); },
       "tensor blk.1.attn_norm.weight: type 1 is not F32"},
      {"a norm too short", [](pack::TensorMap& m) { set(m, "blk.1.attn_norm.weight", 0, {128}, 512); },
       "tensor blk.1.attn_norm.weight: 128 values, fewer than the 256 the blocks read"},
      {"a norm longer than read", [](pack::TensorMap& m) { set(m, "blk.1.attn_norm.weight", 0, {512}, 2048); }, ""},
      {"a router in Q8_0", [&](pack::TensorMap& m) { set(m, "blk.1.ffn_gate_inp.weight", 8, {256, 32}, 8 * q8 * 32); },
       "tensor blk.1.ffn_gate_inp.weight: type 8 is not F32 or BF16"},
      {"a BF16 router", [](pack::TensorMap& m) { set(m, "blk.1.ffn_gate_inp.weight", 30, {256, 32}, 256 * 32 * 2); }, ""},
      {"a product in F32", [](pack::TensorMap& m) { set(m, "blk.0.attn_gate.weight", 0, {256, 2048}, 256 * 2048 * 4); },
       "tensor blk.0.attn_gate.weight: type 0 is not one the products read"},
      {"a product of other rows", [&](pack::TensorMap& m) { set(m, "blk.0.attn_q_a.weight", 8, {256, 127}, 8 * q8 * 127); },
       "tensor blk.0.attn_q_a.weight: not of shape [256, 128]"},
      {"a product as a vector", [&](pack::TensorMap& m) { set(m, "blk.0.attn_q_a.weight", 8, {256 * 128}, 1024 * q8); },
       "tensor blk.0.attn_q_a.weight: not a matrix of [row width, rows]"},
      {"bytes past the shape", [&](pack::TensorMap& m) { set(m, "blk.0.attn_q_a.weight", 8, {256, 128}, 8 * q8 * 128 + 1); },
       "tensor blk.0.attn_q_a.weight: 34817 bytes, its shape holds 34816"},
      {"rows not whole blocks",
       [](pack::TensorMap& m) { set(m, "blk.2.indexer_compressor_value.weight", 12, {128, 128}, 9216); },
       "tensor blk.2.indexer_compressor_value.weight: its rows are not whole blocks of its type"},
      {"a wider shared expert", [&](pack::TensorMap& m) {
         set(m, "blk.1.ffn_gate_shexp.weight", 8, {256, 512}, 8 * q8 * 512);
         set(m, "blk.1.ffn_up_shexp.weight", 8, {256, 512}, 8 * q8 * 512);
         set(m, "blk.1.ffn_down_shexp.weight", 8, {512, 256}, 16 * q8 * 256);
       },
       ""},
      {"a shared expert of another width", [&](pack::TensorMap& m) { set(m, "blk.1.ffn_down_shexp.weight", 8, {256, 512}, 8 * q8 * 512); },
       "tensor blk.1.ffn_down_shexp.weight: not of shape [any, 256]"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so edits do not pile up and the order of the cases does not
    // matter.
    Hy4Params hp = pack.hp;
    c.change(hp.tensors);
    // Cleared because the string is shared by all cases: a message left from the one before would
    // fail a case that expects none.
    error.clear();
    // The return value and the message must agree: true with an empty message, false with the
    // expected text.
    EXPECT_EQ(check_block_tensors(hp, error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
