// The DSpark drafter's GGUF: the one geometry this build runs, and the check that a GGUF found in
// the pack's "dspark/gguf" section is that drafter, with every tensor its kernels read present,
// of a type they read and of the shape they index.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/gguf.h"

namespace trevik::models::deepseek41 {

inline constexpr int64_t kDsparkWidth = 5120;
inline constexpr int64_t kDsparkUsedExperts = 3;
inline constexpr int64_t kDsparkBlock = 5;
inline constexpr int64_t kDsparkQLatent = 1280;
inline constexpr int64_t kDsparkKvLatent = 512;
inline constexpr int64_t kDsparkHeads = 64;
inline constexpr int64_t kDsparkFfn = 2304;
inline constexpr int64_t kDsparkHcMixes = 24;
inline constexpr int64_t kDsparkMarkovRank = 256;

// The GGUF types of the tables the drafter reads.
inline constexpr uint32_t kDsparkF32 = 0;
inline constexpr uint32_t kDsparkBf16 = 30;
inline constexpr uint32_t kDsparkMxfp4 = 39;

// What the drafter is checked against on the target's side.
struct DsparkTarget {
  int32_t layers = 0;  // the target model's layer count: every target layer lies below it
  int64_t vocab = 0;   // the target's vocabulary: the Markov tables need a row for every token
};

// Empty when the GGUF's metadata and tensor list are the drafter this build runs; else what is
// wrong, in the order the loader would meet it (the caller puts "dspark: " in front).
std::string check_dspark_gguf(const std::map<std::string, pack::GgufValue>& metadata,
                              const std::vector<pack::GgufTensor>& tensors, const DsparkTarget& target);

// "dflash.target_layers" in file order (empty when absent or not an array of integers).
std::vector<int32_t> dspark_target_layers(const std::map<std::string, pack::GgufValue>& metadata);

}  // namespace trevik::models::deepseek41
