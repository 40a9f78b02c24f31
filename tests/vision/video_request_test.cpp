/*
 * Checks the steps from an ENCV request line to encoder input: parsing the options, choosing a
 * frame size within the token budget, turning frames into patch rows, and computing the time of a
 * frame group. Frames are taken in pairs throughout, and an odd last frame is paired with itself.
 * The tests are independent of one another and use small inputs whose results can be worked out by
 * hand.
 */
#include "vision/input/video_request.h"

#include <gtest/gtest.h>

namespace trevik::vision {
namespace {

TEST(ParseEncv, Table) {
  struct Case {
    const char* line;
    const char* error;  // empty: parses
    double fps;
    int max_frames, max_tokens;
  };
  const char* form = "expected: ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]";
  // The rows probe both ends of the ranges: fps above 0 up to 60, max_frames 4 to 768, max_tokens
  // 16 to 1048576. When an option is repeated, the last one wins.
  const Case cases[] = {
      {"ENCV a.mp4 out.bin", "", 2.0, 768, 8192},
      {"ENCV  a.mp4   out.bin ", "", 2.0, 768, 8192},
      {"ENCV a.mp4", form, 0, 0, 0},
      {"encv a.mp4 b", form, 0, 0, 0},
      {"ENCV\ta.mp4 b c", form, 0, 0, 0},  // a tab belongs to the token
      {"ENCV a b fps=60", "", 60.0, 768, 8192},
      {"ENCV a b fps=1e1", "", 10.0, 768, 8192},
      {"ENCV a b fps=61", "ENCV: fps=61 is not a known option in range", 0, 0, 0},
      {"ENCV a b fps=0", "ENCV: fps=0 is not a positive number", 0, 0, 0},
      {"ENCV a b fps=-1", "ENCV: fps=-1 is not a positive number", 0, 0, 0},
      {"ENCV a b fps=abc", "ENCV: fps=abc is not a positive number", 0, 0, 0},
      {"ENCV a b fps=2x", "ENCV: fps=2x is not a positive number", 0, 0, 0},
      {"ENCV a b fps=", "ENCV: fps= is not a positive number", 0, 0, 0},
      {"ENCV a b max_frames=4", "", 2.0, 4, 8192},
      {"ENCV a b max_frames=768 max_frames=5", "", 2.0, 5, 8192},
      {"ENCV a b max_frames=3", "ENCV: max_frames=3 is not a known option in range", 0, 0, 0},
      {"ENCV a b max_frames=769", "ENCV: max_frames=769 is not a known option in range", 0, 0, 0},
      {"ENCV a b max_frames=10.5", "ENCV: max_frames=10.5 is not a known option in range", 0, 0, 0},
      {"ENCV a b max_tokens=16", "", 2.0, 768, 16},
      {"ENCV a b max_tokens=1048576 fps=3", "", 3.0, 768, 1048576},
      {"ENCV a b max_tokens=15", "ENCV: max_tokens=15 is not a known option in range", 0, 0, 0},
      {"ENCV a b size=4", "ENCV: size=4 is not a known option in range", 0, 0, 0},
      {"ENCV a b fps", "ENCV: fps is not a positive number", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A new request per row, so that options not named on the line show their defaults.
    VideoRequest r;
    std::string video, output, error;
    const bool ok = parse_encv(c.line, video, output, r, error);
    EXPECT_EQ(ok, c.error[0] == '\0') << c.line;
    if (!ok) {
      EXPECT_EQ(error, c.error) << c.line;
      // The numbers in a failing row are placeholders and are not compared.
      continue;
    }
    EXPECT_EQ(r.fps, c.fps) << c.line;
    EXPECT_EQ(r.max_frames, c.max_frames) << c.line;
    EXPECT_EQ(r.max_tokens, c.max_tokens) << c.line;
  }
  VideoRequest r;
  std::string video, output, error;
  ASSERT_TRUE(parse_encv("ENCV  in.mp4  out.sve", video, output, r, error));
  EXPECT_EQ(video, "in.mp4");
  EXPECT_EQ(output, "out.sve");
  // A failing token leaves the earlier options applied.
  EXPECT_FALSE(parse_encv("ENCV a b fps=5 max_frames=1", video, output, r, error));
  EXPECT_EQ(r.fps, 5.0);
}

TEST(VideoTargetSize, Table) {
  struct Case {
    int samples, w, h, want_w, want_h;
  };
  // Both sides are multiples of 32, and a 32 x 32 cell is one token. 20 samples make 10 pairs;
  // 1216 x 672 is 38 x 21 = 798 tokens a pair, 7980 in total, which fits the default budget of
  // 8192.
  const Case cases[] = {
      {20, 1920, 1080, 1216, 672}, {768, 1920, 1080, 192, 96}, {4, 1920, 1080, 1920, 1088},
      {4, 16, 16, 32, 32},         {1, 320, 240, 320, 256},    {10000, 10, 10000, 0, 0},
  };
  const VideoRequest r;
  for (const Case& c : cases) {
    const PackedSize s = video_target_size(c.samples, c.w, c.h, r);
    EXPECT_EQ(packed_width(s), c.want_w) << c.samples << " " << c.w << "x" << c.h;
    EXPECT_EQ(packed_height(s), c.want_h) << c.samples << " " << c.w << "x" << c.h;
  }
  // A size of 0 means that no usable size exists, here for a 1000:1 shape and then for no samples.
  EXPECT_EQ(video_target_size(2, 10000, 10, r), 0u);
  EXPECT_EQ(video_target_size(0, 64, 64, r), 0u);
  VideoRequest small = r;
  // Limits a single pair, however much of the total budget is left.
  small.group_tokens = 4;
  const PackedSize s = video_target_size(4, 1920, 1080, small);
  EXPECT_LE((packed_width(s) / 32) * (packed_height(s) / 32), 4);
}

TEST(FramesToPatchRows, PairsAndOddCount) {
  // Three 32 x 32 frames: groups (0, 1) and (2, 2).
  const int W = 32, H = 32;
  std::vector<uint8_t> frames(3 * W * H * 3);
  // A frame has 3072 bytes, and 3072 * 7 is a multiple of 256, so i * 7 alone would repeat the
  // same picture. Adding the frame number makes mixed-up frames visible.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i * 7 + i / 3072);
  const PatchConfig config{16, 2, 64, 4096};
  std::vector<float> rows;
  frames_to_patch_rows(frames, 3, pack_size(W, H), config, rows);
  // Two groups of four patches, with 3 channels x 2 frames x 16 x 16 = 1536 values in a row.
  ASSERT_EQ(rows.size(), 2u * 4 * 1536);
  auto pixel = [&](int f, int x, int y, int c) {
    return normalise_byte(frames[((f * H + y) * W + x) * 3 + c]);
  };
  // Patch positions within the 2 x 2 block: left to right, then top to bottom.
  const int px[4] = {0, 1, 0, 1}, py[4] = {0, 0, 1, 1};
  for (int g = 0; g < 2; ++g)
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 3; ++c)
        for (int half = 0; half < 2; ++half) {
          // The second group has only frame 2, which fills both halves.
          const int f = g == 0 ? half : 2;
          for (int r = 0; r < 16; ++r)
            for (int i = 0; i < 16; ++i)
              ASSERT_EQ(rows[((g * 4 + k) * 1536) + c * 512 + half * 256 + r * 16 + i],
                        pixel(f, px[k] * 16 + i, py[k] * 16 + r, c));
        }
}

TEST(GroupTimes, PairsAndFormat) {
  // A group's time is the mean of its two frame times: frames 0 and 1 at 2 fps give (0 + 0.5) / 2
  // = 0.25, and frame 2 paired with itself gives 1.
  const std::vector<double> t = group_times({0, 1, 2}, 2.0);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], 0.25);
  EXPECT_EQ(t[1], 1.0);
  EXPECT_EQ(group_times({24, 48}, 0.0)[0], 1.5);  // no rate: 24
  EXPECT_EQ(format_times(t), "0.25,1");
  // 17 significant digits let a double be read back exactly.
  EXPECT_EQ(format_times({0.1}), "0.10000000000000001");
  EXPECT_EQ(format_times({}), "");
}

}  // namespace
}  // namespace trevik::vision
