#include <gtest/gtest.h>

#include "native_common.h"
#include "trevik/kernels/tensor_map.h"

namespace {

TEST(TensorMapEncode, FixedPolicyEncoder) {
  native_test::card("5090:sm170");
  native_test::Dev<uint16_t> plane(320 * 320);
  CUtensorMap map;
  // An FP16 plane of 320 rows of 320 values read 4 rows at a time.
  EXPECT_TRUE(trevik::kernels::tensor_map_encode_2d(&map, plane.p, CU_TENSOR_MAP_DATA_TYPE_UINT16, 320, 320,
                                                    640, 40, 4));
  // A null base is refused before the driver is asked; so is a box the driver refuses.
  EXPECT_FALSE(trevik::kernels::tensor_map_encode_2d(&map, nullptr, CU_TENSOR_MAP_DATA_TYPE_UINT16, 320, 320,
                                                     640, 40, 4));
  EXPECT_FALSE(trevik::kernels::tensor_map_encode_2d(&map, plane.p, CU_TENSOR_MAP_DATA_TYPE_UINT16, 320, 320,
                                                     640, 40, 512));
}

}  // namespace
