/*
 * Tests how a pack's JSON meta is presented as a GGUF file. register_virtual_gguf() checks the
 * gguf_kv and tensors members against the pack's sections, and a GgufFile opened later with the
 * same path shows the result. The pack must be opened and its meta loaded before it is registered.
 * Registrations go by path, so the tests that make one also remove it. Value conversion is tested
 * on parsed JSON alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pack/gguf_view.h"
#include "pack/pack_file.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

namespace pg = trevik::tools::packgen;
namespace gt = gguf_type;
using testing::TempDir;

// A pack whose meta is given as text, with a "gguf" section of 1000 bytes
// (unless `with_gguf` is false) and an "aux" section of 100 bytes.
std::string pack_with_meta(const TempDir& dir, const std::string& meta, bool with_gguf = true) {
  pg::PackSpec spec;
  if (with_gguf) spec.sections.emplace_back("gguf", std::vector<uint8_t>(1000, 1));
  spec.sections.emplace_back("aux", std::vector<uint8_t>(100, 2));
  // The text goes in as given, so it can disagree with the sections actually written.
  spec.faults.meta_text = meta;
  std::string path = dir.file("v.trevik");
  std::string error;
  // EXPECT is used because gtest's ASSERT macros return without a value and so need a void
  // function.
  EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
  return path;
}

std::string register_error(const std::string& path) {
  PackFile pack;
  std::string error;
  EXPECT_TRUE(pack.open(path, error)) << error;
  EXPECT_TRUE(pack.load_meta(error)) << error;
  if (register_virtual_gguf(pack, error)) return "";
  // Messages begin with the pack's temporary path; cutting it off leaves text that the cases can
  // compare.
  return error.substr(path.size());
}

std::string one_tensor(const std::string& body) {
  return "{\"gguf_kv\":{},\"tensors\":{\"w\":" + body + "}}";
}

struct ViewCase {
  std::string meta;
  std::string error;  // after the path; empty: registered
  bool with_gguf = true;
};

class GgufViewCases : public ::testing::TestWithParam<ViewCase> {};

TEST_P(GgufViewCases, Register) {
  TempDir dir;
  std::string path = pack_with_meta(dir, GetParam().meta, GetParam().with_gguf);
  EXPECT_EQ(register_error(path), GetParam().error) << GetParam().meta;
  // Runs for accepted and refused cases alike, so no case leaves a view behind for the next.
  unregister_virtual_gguf_path(path);
}

// One message covers a type id outside 32 bits, a shape without 1 to 4 dimensions, a missing
// offset and a missing gguf section.
const std::string kMalformed = ": meta.tensors['w'] is malformed (or there is no gguf section)";
const std::string kPastEnd = ": tensor w runs past the end of its section";

// The gguf section has 1000 bytes, so 250 floats fit exactly and 251 make 1004; in aux the bounds
// are 25 and 26. Type id 4294967296 is 2^32 and would turn into the valid 0 if cut to 32 bits. The
// shape 32 x 2^32 x 2^32 has 2^69 elements, which would wrap to 0. In the last case the section is
// a number and counts as absent: its 1000 bytes fit gguf but not aux.
INSTANTIATE_TEST_SUITE_P(
    Cases, GgufViewCases,
    ::testing::Values(
        ViewCase{"{\"gguf_kv\":{}}", ": meta has no gguf_kv / tensors"},
        ViewCase{"{\"gguf_kv\":{},\"tensors\":[]}", ": meta has no gguf_kv / tensors"},
        ViewCase{"{\"gguf_kv\":{},\"tensors\":{}}", "", false},
        ViewCase{one_tensor("{\"type_id\":4294967296,\"shape\":[4],\"offset\":0}"), kMalformed},
        ViewCase{one_tensor("{\"type_id\":-1,\"shape\":[4],\"offset\":0}"), kMalformed},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[],\"offset\":0}"), kMalformed},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[1,1,1,1,1],\"offset\":0}"), kMalformed},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[4]}"), kMalformed},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[4],\"offset\":0}"), kMalformed, false},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[2.0],\"offset\":0}"),
                 ": meta.tensors['w'] has a non-integer or negative dimension"},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[-1],\"offset\":0}"),
                 ": meta.tensors['w'] has a non-integer or negative dimension"},
        // A type without a size at the very end of its section, without "bytes": accepted.
        ViewCase{one_tensor("{\"type_id\":34,\"shape\":[4],\"offset\":1000}"), ""},
        ViewCase{one_tensor("{\"type_id\":34,\"shape\":[4],\"offset\":1000,\"bytes\":1}"), kPastEnd},
        ViewCase{one_tensor("{\"type_id\":34,\"shape\":[4],\"offset\":1001}"), kPastEnd},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[4],\"offset\":0,\"bytes\":-1}"), kPastEnd},
        // The size from type and shape must fit even when "bytes" is absent or smaller.
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[250],\"offset\":0}"), ""},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[251],\"offset\":0}"), kPastEnd},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[251],\"offset\":0,\"bytes\":4}"), kPastEnd},
        ViewCase{one_tensor("{\"type_id\":8,\"shape\":[32,4294967296,4294967296],\"offset\":0}"),
                 ": meta.tensors['w'] has more elements than 64 bits count"},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[25],\"offset\":0,\"section\":\"aux\"}"), ""},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[26],\"offset\":0,\"section\":\"aux\"}"), kPastEnd},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[4],\"offset\":0,\"section\":\"nope\"}"),
                 ": tensor w names a missing section nope"},
        ViewCase{one_tensor("{\"type_id\":0,\"shape\":[250],\"offset\":0,\"section\":7}"), ""}));

TEST(GgufView, ValueConversion) {
  std::string meta =
      "{\"gguf_kv\":{\"general.architecture\":\"qwen4exp\",\"ints\":[" + [] {
        std::string s;
        // Gives 0,1,2 and so on to 199; the first number goes without a comma.
        for (int i = 0; i < 200; ++i) s += testing::numbered(i ? "," : "", i);
        return s;
      }() + "],\"neg\":-5,\"half\":0.5,\"nothing\":null,\"flag\":true,\"empty\":[],\"obj\":{}},\"tensors\":{}}";
  JsonValue v;
  std::string error;
  ASSERT_TRUE(parse_json(meta.data(), meta.size(), v, error)) << error;
  const JsonValue& kv = *v.member("gguf_kv");
  // The GGUF type follows from the JSON value: non-negative integers become UINT64, negative ones
  // INT64 and 0.5 FLOAT64. Just 64 elements are stored, while length keeps the full 200.
  GgufValue ints = gguf_value_from_json(*kv.member("ints"));
  EXPECT_EQ(ints.type, gt::ARRAY);
  EXPECT_EQ(ints.length, 200u);
  EXPECT_EQ(ints.elements.size(), 64u);
  EXPECT_EQ(ints.element_type, gt::UINT64);
  GgufValue neg = gguf_value_from_json(*kv.member("neg"));
  EXPECT_EQ(neg.type, gt::INT64);
  EXPECT_EQ(neg.integer, -5);
  EXPECT_DOUBLE_EQ(neg.floating, -5.0);
  EXPECT_EQ(gguf_value_from_json(*kv.member("half")).type, gt::FLOAT64);
  // Null and the object below give a UINT32 instead of an error.
  GgufValue null = gguf_value_from_json(*kv.member("nothing"));
  EXPECT_EQ(null.type, gt::UINT32);
  EXPECT_EQ(null.integer, 0);
  EXPECT_EQ(gguf_value_from_json(*kv.member("obj")).type, gt::UINT32);
  EXPECT_EQ(gguf_value_from_json(*kv.member("flag")).integer, 1);
  // With no element to take a type from, UINT32 is used.
  EXPECT_EQ(gguf_value_from_json(*kv.member("empty")).element_type, gt::UINT32);
}

TEST(GgufView, OpenedAsGgufFile) {
  TempDir dir;
  std::string path = pack_with_meta(
      dir,
      "{\"gguf_kv\":{\"general.architecture\":\"qwen4exp\"},\"tensors\":{\"a\":{\"type_id\":0,\"shape\":[4],"
      "\"offset\":8},\"b\":{\"type_id\":0,\"shape\":[2],\"offset\":4,\"section\":\"aux\"}}}");
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(path, error));
  ASSERT_TRUE(pack.load_meta(error));
  ASSERT_TRUE(register_virtual_gguf(pack, error)) << error;
  // The path alone leads to the view: it is registered, so the constructor does not parse the
  // pack's bytes as GGUF.
  GgufFile f(path);
  EXPECT_TRUE(f.view);
  EXPECT_EQ(f.version, 3u);
  // Tensor offsets in a view are already positions in the pack file, so data_offset is 0 and an
  // alignment of 1 adds no rounding.
  EXPECT_EQ(f.alignment, 1u);
  EXPECT_EQ(f.data_offset, 0u);
  ASSERT_NE(f.find("general.architecture"), nullptr);
  EXPECT_EQ(f.find("general.architecture")->type, gt::STRING);
  ASSERT_EQ(f.tensors.size(), 2u);
  EXPECT_EQ(f.tensors[0].offset, pack.find_entry("gguf")->offset + 8);
  EXPECT_EQ(f.tensors[1].offset, pack.find_entry("aux")->offset + 4);
  // aux is filled with 2 and gguf with 1, so this byte tells which section was read.
  EXPECT_EQ(*f.tensor_data(f.tensors[1]), 2);
  unregister_virtual_gguf_path(path);
}

}  // namespace
}  // namespace trevik::pack
