// The metadata and tensor list of the DSpark drafter's GGUF at the geometry the drafter runs,
// for the tests of its check and of its weights' placement.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "pack/gguf.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

// The type tag and the number are set independently, so the same helper serves UINT32, INT32 and
// BOOL entries; a flag is simply 1 or 0 in the integer field.
inline pack::GgufValue int_value(uint32_t type, int64_t v) {
  pack::GgufValue x;
  x.type = type;
  x.integer = v;
  return x;
}

inline pack::GgufValue text_value(const std::string& s) {
  pack::GgufValue x;
  x.type = pack::gguf_type::STRING;
  x.text = s;
  return x;
}

// The length is kept equal to the number of elements, and each element carries its own INT32 tag.
// An empty vector still gives a well-formed array of length 0, which is how a test gets a target
// list that is present but empty.
inline pack::GgufValue int_array(const std::vector<int64_t>& v) {
  pack::GgufValue x;
  x.type = pack::gguf_type::ARRAY;
  x.element_type = pack::gguf_type::INT32;
  x.length = v.size();
  for (int64_t e : v) x.elements.push_back(int_value(pack::gguf_type::INT32, e));
  return x;
}

// The metadata and tensor list of the drafter this build runs (names, types and shapes only),
// reading target layers 0 and 2 of a 3-layer target with a vocabulary of 512.
struct DsparkGguf {
  std::map<std::string, pack::GgufValue> metadata;
  std::vector<pack::GgufTensor> tensors;

  DsparkGguf() {
    metadata["general.architecture"] = text_value("dflash");
    metadata["dflash.block_count"] = int_value(pack::gguf_type::UINT32, 3);
    metadata["dflash.embedding_length"] = int_value(pack::gguf_type::UINT32, 5120);
    metadata["dflash.expert_count"] = int_value(pack::gguf_type::UINT32, 128);
    metadata["dflash.expert_used_count"] = int_value(pack::gguf_type::UINT32, 3);
    metadata["dflash.block_size"] = int_value(pack::gguf_type::UINT32, 5);
    metadata["dflash.hyper_connection.single_pass"] = int_value(pack::gguf_type::BOOL, 1);
    metadata["dflash.target_layers"] = int_array({0, 2});
    metadata["tokenizer.ggml.mask_token_id"] = int_value(pack::gguf_type::UINT32, 511);
    // The input width is one 5120-wide feature per target layer: two layers in the list above give
    // 2 x 5120 = 10240. A target list of another length needs this shape changed with it.
    add("fc.weight", 8, {10240, 5120});
    for (int s = 0; s < 3; ++s) {
      const std::string p = "blk." + std::to_string(s) + ".";
      add(p + "attn_q_a.weight", 8, {5120, 1280});
      add(p + "attn_q_b.weight", 8, {1280, 32768});
      add(p + "attn_kv.weight", 8, {5120, 512});
      add(p + "attn_output_a.weight", 8, {4096, 8192});
      add(p + "attn_output_b.weight", 8, {8192, 5120});
      add(p + "ffn_gate_shexp.weight", 8, {5120, 2304});
      add(p + "ffn_up_shexp.weight", 8, {5120, 2304});
      add(p + "ffn_down_shexp.weight", 8, {2304, 5120});
      // Type 39 is the MXFP4 the check wants for routed experts, and the last dimension has to
      // agree with the expert count of 128 in the metadata.
      add(p + "ffn_gate_exps.weight", 39, {5120, 2304, 128});
      add(p + "ffn_up_exps.weight", 39, {5120, 2304, 128});
      add(p + "ffn_down_exps.weight", 39, {2304, 5120, 128});
      add(p + "attn_q_a_norm.weight", 0, {1280});
      add(p + "attn_kv_a_norm.weight", 0, {512});
      add(p + "attn_sinks.weight", 0, {64});
      add(p + "attn_norm.weight", 0, {5120});
      add(p + "ffn_norm.weight", 0, {5120});
      add(p + "hc_attn_fn.weight", 0, {20480, 24});
      add(p + "hc_attn_scale.weight", 0, {3});
      add(p + "hc_attn_base.weight", 0, {24});
      add(p + "hc_ffn_fn.weight", 0, {20480, 24});
      add(p + "hc_ffn_scale.weight", 0, {3});
      add(p + "hc_ffn_base.weight", 0, {24});
      add(p + "ffn_gate_inp.weight", 0, {5120, 128});
      add(p + "exp_probs_b.bias", 0, {128});
    }
    add("enc.output_norm.weight", 0, {5120});
    add("output_norm.weight", 0, {5120});
    // 5376 is 5120 + 256, the embedding width plus the rank of the Markov tables below.
    add("conf_proj.weight", 0, {5376});
    // Type 30 is bf16. The second dimension is one row per token, so it may not fall below the
    // target's vocabulary of 512.
    add("markov_w1.weight", 30, {256, 512});
    add("markov_w2.weight", 30, {256, 512});
  }
  void add(const std::string& name, uint32_t type, std::vector<uint64_t> dims) {
    tensors.push_back({name, std::move(dims), type, 0});
  }
  // The reference points into the vector, so a later add or drop can invalidate it; edit through
  // it at once. An unknown name marks the test failed but lets it run on with the first tensor, so
  // the list must not be empty.
  pack::GgufTensor& tensor(const std::string& name) {
    for (pack::GgufTensor& t : tensors)
      if (t.name == name) return t;
    ADD_FAILURE() << "no " << name;
    return tensors.front();
  }
  // A name that matches nothing removes nothing and reports nothing, unlike tensor().
  void drop(const std::string& name) {
    std::erase_if(tensors, [&](const pack::GgufTensor& t) { return t.name == name; });
  }
  // The packgen form: every tensor a hole of the sparse file.
  tools::packgen::GgufSpec spec() const {
    // The spec is a copy, so edits to the fixture must come before this call. Metadata comes out
    // in key order because the map is sorted, while tensors keep the order in which they were
    // added.
    tools::packgen::GgufSpec g;
    for (const auto& [key, value] : metadata) g.kv.emplace_back(key, value);
    for (const pack::GgufTensor& t : tensors) {
      tools::packgen::TensorSpec ts;
      ts.name = t.name;
      ts.type = t.type;
      ts.shape = t.dims;
      ts.fill = tools::packgen::Fill::zero;
      g.tensors.push_back(std::move(ts));
    }
    return g;
  }
};

}  // namespace trevik::test
