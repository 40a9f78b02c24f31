// The DFlash 2 drafter's tensors and keys on the tiny inkling2 pack, for the drafter's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/pack_copy.h"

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

// The random tiny target (expert width 32) with every drafter tensor random too, of window 1024
// (rings of 1088 rows), conditioned as the generate tests' pack and its head sharpened the same
// way: two rows a random row times 32 and its negation, so that one of them leads the other
// logits by far at most positions. The target runs its loop once (4 visits) and the drafter reads
// visits 1, 2 and 3 and the final state: the drafter's tests read what the target hands the
// drafter, whose looped second pass the window and generate tests hold to the reference, and a
// second pass would cost every window and read of theirs a third more. Written at `at` (a copy
// of the one this build's first process wrote: the drafter and prompt tests read the same pack);
// false with the reason. With `selector_gain_log2` the selector's two tables are the same random
// values times 2^selector_gain_log2 (exact in BF16), a pack of its own.
inline bool copy_df2_random_pack(const std::string& at, std::string& error, int64_t vocab = 512,
                                 int selector_gain_log2 = 0) {
  df2pg::PackSpec described;
  const std::string gain =
      selector_gain_log2 == 0 ? "" : "-selector-x2e" + std::to_string(selector_gain_log2);
  return pack_copy(
      "inkling2-dflash2-random-ff32-sharp-once-" + std::to_string(vocab) + gain,
      [&]() -> const df2pg::PackSpec& {
        Inkling2PackSpec spec = df2_pack(vocab, true, 1024);
        spec.random_tensors = true;
        spec.expert_ff = 32;
        spec.loop_count = 1;
        for (auto& [key, value] : spec.keys)
          if (key == "dflash2.target_layers")
            value = df2pg::kv_array(4, {df2pg::kv_u32(1), df2pg::kv_u32(2), df2pg::kv_u32(3), df2pg::kv_u32(4)});
        described = inkling2_pack_spec(spec);
        for (df2pg::TensorSpec& t : described.tensors)
          if (t.name.rfind("dflash2.", 0) == 0) t.fill = df2pg::Fill::random;
        condition_random_weights(described);
        condition_attention(described);
        sharpen_head(described);
        if (selector_gain_log2 != 0)
          for (df2pg::TensorSpec& t : described.tensors) {
            if (t.name != "dflash2.selector.pred" && t.name != "dflash2.selector.succ") continue;
            t.bytes.assign(t.shape[0] * t.shape[1] * 2, 0);
            df2pg::fill_tensor(t.type, df2pg::tensor_seed(described.seed, t.name), t.bytes.data(),
                               t.bytes.size());
            for (size_t i = 0; i < t.bytes.size(); i += 2) {
              uint16_t h;
              std::memcpy(&h, t.bytes.data() + i, 2);
              const int e = (h >> 7) & 0xff;
              if (e != 0 && e + selector_gain_log2 < 255)
                h = static_cast<uint16_t>(h + (selector_gain_log2 << 7));
              std::memcpy(t.bytes.data() + i, &h, 2);
            }
          }
        return described;
      },
      at, error);
}

}  // namespace trevik::test
