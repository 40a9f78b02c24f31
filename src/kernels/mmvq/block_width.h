// Picks the compiled instance for a block width of 32, 64, ..., 256 threads (or lanes).
#pragma once

namespace trevik::kernels {

// Calls f.template operator()<T>() for the block width T (32, 64, ..., 256).
template <class F>
void with_block_width(int threads, F&& f) {
  switch (threads) {
    case 32:
      return f.template operator()<32>();
    case 64:
      return f.template operator()<64>();
    case 96:
      return f.template operator()<96>();
    case 128:
      return f.template operator()<128>();
    case 160:
      return f.template operator()<160>();
    case 192:
      return f.template operator()<192>();
    case 224:
      return f.template operator()<224>();
    default:
      return f.template operator()<256>();
  }
}

}  // namespace trevik::kernels
