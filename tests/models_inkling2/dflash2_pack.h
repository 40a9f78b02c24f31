// The DFlash 2 drafter's tensors and keys on the tiny inkling2 pack, for the drafter's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/inkling2/inkling2_pack.h"

namespace trevik::test {

namespace df2pg = tools::packgen;
constexpr uint64_t kPW = 2304;
constexpr uint64_t kPF = 256;

inline df2pg::TensorSpec df2_tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape,
                                    df2pg::Fill fill = df2pg::Fill::zero) {
  df2pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.fill = fill;
  return t;
}

// The tiny target (6 visits) with a one-layer DFlash 2 drafter of feed-forward 256 and window `window`
// reading visits 1, 3, 4 and the final state; `vocab` tokens; every drafter tensor random, or
// zeros without `random`.
inline Inkling2PackSpec df2_pack(int64_t vocab = 512, bool random = true, int64_t window = 64) {
  Inkling2PackSpec s;
  s.vocab = vocab;
  const auto u = [](int64_t v) { return df2pg::kv_u32(static_cast<uint32_t>(v)); };
  s.keys = {{"dflash2.block_count", u(1)},
            {"dflash2.block_size", u(8)},
            {"dflash2.mask_token_id", u(vocab - 1)},
            {"dflash2.attention.head_count", u(32)},
            {"dflash2.attention.head_count_kv", u(8)},
            {"dflash2.attention.key_length", u(128)},
            {"dflash2.feed_forward_length", u(kPF)},
            {"dflash2.sliding_window", u(window)},
            {"dflash2.conv_kernel", u(2)},
            {"dflash2.conv_group", u(16)},
            {"dflash2.selector_rank", u(256)},
            {"dflash2.selector_top_k", u(16)},
            {"dflash2.target_layers", df2pg::kv_array(4, {u(1), u(3), u(4), u(6)})}};
  const df2pg::Fill r = random ? df2pg::Fill::random : df2pg::Fill::zero;
  const uint64_t V = static_cast<uint64_t>(vocab);
  s.tensors = {df2_tensor("dflash2.fc.weight", 8, {4 * kPW, kPW}, r),
               df2_tensor("dflash2.hidden_norm.weight", 0, {kPW}),
               df2_tensor("dflash2.norm.weight", 0, {kPW}),
               df2_tensor("dflash2.selector.hidden.weight", 30, {kPW, 256}),
               df2_tensor("dflash2.selector.pred", 30, {256, V}, r),
               df2_tensor("dflash2.selector.succ", 30, {256, V}, r)};
  const std::string b = "dflash2.blk.0.";
  for (const df2pg::TensorSpec& t :
       {df2_tensor(b + "attn_q.weight", 8, {kPW, 4096}, r),
        df2_tensor(b + "attn_k.weight", 8, {kPW, 1024}, r),
        df2_tensor(b + "attn_v.weight", 8, {kPW, 1024}, r),
        df2_tensor(b + "attn_output.weight", 8, {4096, kPW}, r),
        df2_tensor(b + "ffn_gate.weight", 8, {kPW, kPF}), df2_tensor(b + "ffn_up.weight", 8, {kPW, kPF}),
        df2_tensor(b + "ffn_down.weight", 8, {kPF, kPW}),
        df2_tensor(b + "attn_conv.weight", 8, {kPW, 576}, r),
        df2_tensor(b + "ffn_conv.weight", 8, {kPW, 576}, r), df2_tensor(b + "attn_conv.base", 0, {4 * kPW}),
        df2_tensor(b + "ffn_conv.base", 0, {4 * kPW}), df2_tensor(b + "attn_norm.weight", 0, {kPW}),
        df2_tensor(b + "post_attention_norm.weight", 0, {kPW}),
        df2_tensor(b + "attn_q_norm.weight", 0, {128}), df2_tensor(b + "attn_k_norm.weight", 0, {128})})
    s.tensors.push_back(t);
  if (random)
    for (df2pg::TensorSpec& t : s.tensors) t.fill = df2pg::Fill::random;
  return s;
}

}  // namespace trevik::test
