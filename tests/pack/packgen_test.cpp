#include <gtest/gtest.h>

#include "pack/gguf.h"
#include "tools/packgen/packgen.h"

namespace trevik::tools::packgen {
namespace {

TEST(Packgen, DescriptionErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (Case c : {Case{"seed 1\nbogus 2\n", "packgen: line 2: unknown entry bogus"},
                 Case{"tensor w NOPE 4\n", "packgen: line 1: unknown type NOPE"},
                 Case{"tensor w F32 4x\n", "packgen: line 1: bad dimension 4x"},
                 Case{"kv k u64 -1\n", "packgen: line 1: bad value for u64"},
                 Case{"experts layers=2\n", "packgen: line 1: experts needs layers= and experts="},
                 Case{"hc8 a 4\n", "packgen: line 1: hc8 NAME ROWS COLS"}}) {
    PackSpec spec;
    std::string error;
    EXPECT_FALSE(parse_description(c.text, spec, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Packgen, DescriptionExpandsLayersAndKeepsStrings) {
  PackSpec spec;
  std::string error;
  ASSERT_TRUE(parse_description("kv general.name str two  words\n"
                                "tensor blk.{L}.a.{L} Q4_K 256 2 layers=3 section=x fill=zero\n"
                                "section t text=a\\nb\n",
                                spec, error))
      << error;
  ASSERT_EQ(spec.gguf_kv.size(), 1u);
  EXPECT_EQ(spec.gguf_kv[0].second.text, "two  words");
  ASSERT_EQ(spec.tensors.size(), 3u);
  EXPECT_EQ(spec.tensors[2].name, "blk.2.a.2");
  EXPECT_EQ(spec.tensors[2].section, "x");
  EXPECT_EQ(spec.tensors[2].fill, Fill::zero);
  EXPECT_EQ(spec.sections[0].second, (std::vector<uint8_t>{'a', '\n', 'b'}));
}

TEST(Packgen, FillIsSeededAndShaped) {
  std::vector<uint8_t> a(340), b(340), c(340);
  fill_tensor(8, tensor_seed(1, "w"), a.data(), a.size());
  fill_tensor(8, tensor_seed(1, "w"), b.data(), b.size());
  fill_tensor(8, tensor_seed(2, "w"), c.data(), c.size());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // F32 weights are finite values in [-1, 1).
  std::vector<float> f(64);
  fill_tensor(0, 7, reinterpret_cast<uint8_t*>(f.data()), f.size() * 4);
  for (float x : f) {
    EXPECT_GE(x, -1.0f);
    EXPECT_LT(x, 1.0f);
  }
}

}  // namespace
}  // namespace trevik::tools::packgen
