// How much context a deepseek41 model can take on a card: the size of its caches and the check
// of a requested context against the model's maximum and the card's free memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::models::deepseek41 {

struct ContextChoice {
  int64_t context = 0;  // 0 when refused
  std::string error;
  std::string warning;
};

// The bytes of the caches of n positions: 72 a position, and for every layer whose compress
// ratio r is 1 or more a compressed row of 368 bytes (1280 with fp16 caches) every r positions.
uint64_t cache_bytes(int64_t positions, const std::vector<int32_t>& ratios, bool fp16);

// A requested context against the pack's maximum (8192 when it names none) and half the free
// bytes of the card.
ContextChoice context_check(int64_t requested, int64_t pack_maximum, uint64_t free_bytes,
                            const std::vector<int32_t>& ratios, bool fp16);

}  // namespace trevik::models::deepseek41
