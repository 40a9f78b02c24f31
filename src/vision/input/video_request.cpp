/*
 * Parses one ENCV request line into options and turns sampled frames into encoder input. The
 * limits that parse_encv leaves in the VideoRequest steer video_target_size to one packed size for
 * the sampled frames. frames_to_patch_rows expects frames already of that size and cuts them in
 * groups of two; group_times pairs the frame indices the same way, so times and row groups line
 * up. The functions share no state and report failure as false with an error text, or as size 0.
 */
#include "vision/input/video_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trevik::vision {

// Splits on spaces only, so a path cannot contain one, and a run of spaces counts as one. The
// paths and any options read before a bad one stay written when this returns false; a repeated
// option keeps its last value.
bool parse_encv(const std::string& line, std::string& video, std::string& output, VideoRequest& request,
                std::string& error) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    tokens.push_back(line.substr(at, end - at));
    at = end;
  }
  if (tokens.size() < 3 || tokens[0] != "ENCV") {
    error = "expected: ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]";
    return false;
  }
  video = tokens[1];
  output = tokens[2];
  for (size_t i = 3; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const size_t eq = token.find('=');
    const std::string key = token.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
    char* end = nullptr;
    const double v = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
    // The parse must reach the end of the value: "2x" is refused although strtod reads 2 from it.
    // Writing the test as !(v > 0.0) also refuses NaN.
    if (value.empty() || end != value.c_str() + value.size() || !(v > 0.0)) {
      error = "ENCV: " + token + " is not a positive number";
      return false;
    }
    const bool whole = v == std::floor(v);
    if (key == "fps" && v <= 60.0) {
      request.fps = v;
    } else if (key == "max_frames" && whole && v >= request.min_frames && v <= 768.0) {
      request.max_frames = static_cast<int32_t>(v);
    } else if (key == "max_tokens" && whole && v >= 16.0 && v <= 1048576.0) {
      request.max_tokens = static_cast<int32_t>(v);
    } else {
      error = "ENCV: " + token + " is not a known option in range";
      return false;
    }
  }
  return true;
}

PackedSize video_target_size(int32_t samples, int32_t width, int32_t height, const VideoRequest& request) {
  if (samples <= 0 || width <= 0 || height <= 0 || request.max_tokens <= 0 || request.group_tokens <= 0)
    return 0;
  int64_t w = width, h = height;
  // Scales the shorter side up to 32 and keeps the aspect: 10x100 has s = 3.2 and becomes 32x320.
  if (w < 32 || h < 32) {
    const double s = std::max(32.0 / static_cast<double>(w), 32.0 / static_cast<double>(h));
    w = static_cast<int64_t>(s * static_cast<double>(w));
    h = static_cast<int64_t>(s * static_cast<double>(h));
  }
  if (static_cast<double>(std::max(w, h)) / static_cast<double>(std::min(w, h)) > 200.0) return 0;
  // Groups hold two frames, so an odd count is rounded up: 5 samples cost as much as 6.
  const int64_t T = ((static_cast<int64_t>(samples) + 1) / 2) * 2;
  const double dw = static_cast<double>(w), dh = static_cast<double>(h);
  int64_t W = 32 * static_cast<int64_t>(std::nearbyint(dw * 0.03125));
  int64_t H = 32 * static_cast<int64_t>(std::nearbyint(dh * 0.03125));
  // A token covers 32 x 32 pixels of two frames, which is 2048 pixels.
  const int64_t budget = static_cast<int64_t>(request.max_tokens) * 2048;
  if (W * H * T > budget) {
    // Rounds down to stay within the budget. 16 samples of 1920x1080 with 8192 tokens give beta
    // 1.40625, so H is 768 and W falls from 1365.3 to 1344.
    const double beta = std::sqrt(static_cast<double>(T) * dh * dw / static_cast<double>(budget));
    H = std::max<int64_t>(32, 32 * static_cast<int64_t>(std::floor(dh / beta * 0.03125)));
    W = std::max<int64_t>(32, 32 * static_cast<int64_t>(std::floor(dw / beta * 0.03125)));
  } else if (W * H * T < request.min_pixels) {
    // Rounds up to reach the minimum: 2 samples of 32x32 give beta 1.41, and both sides become 64.
    const double beta =
        std::sqrt(static_cast<double>(request.min_pixels) / (static_cast<double>(T) * dh * dw));
    H = 32 * static_cast<int64_t>(std::ceil(beta * dh * 0.03125));
    W = 32 * static_cast<int64_t>(std::ceil(beta * dw * 0.03125));
  }
  H = std::max<int64_t>(32, H);
  W = std::max<int64_t>(32, W);
  // The whole-video budget does not bound a single group, so short videos can still need shrinking
  // here.
  while ((W / 32) * (H / 32) > request.group_tokens) {
    if (W == 32 && H == 32) break;
    const double beta = std::sqrt(static_cast<double>(W) * static_cast<double>(H) /
                                  (static_cast<double>(request.group_tokens) * 32.0 * 32.0));
    const int64_t H2 =
        std::max<int64_t>(32, 32 * static_cast<int64_t>(std::floor(static_cast<double>(H) / beta * 0.03125)));
    const int64_t W2 =
        std::max<int64_t>(32, 32 * static_cast<int64_t>(std::floor(static_cast<double>(W) / beta * 0.03125)));
    // If rescaling changed nothing, taking one grid step off the longer side still lets the loop
    // end.
    if (H2 == H && W2 == W) {
      if (W >= H)
        W -= 32;
      else
        H -= 32;
    } else {
      W = W2;
      H = H2;
    }
  }
  return pack_size(static_cast<int32_t>(W), static_cast<int32_t>(H));
}

void frames_to_patch_rows(const std::vector<uint8_t>& frames, int32_t count, PackedSize size,
                          const PatchConfig& config, std::vector<float>& out) {
  const int32_t W = packed_width(size), H = packed_height(size);
  const int32_t P = config.patch_size, M = config.merge_size;
  const int32_t cols = W / P, rows = H / P;
  const int64_t patches = static_cast<int64_t>(cols) * rows;
  const int64_t groups = count > 0 ? (static_cast<int64_t>(count) + 1) / 2 : 0;
  // Three colours times two frames times P x P pixels.
  const size_t row_len = static_cast<size_t>(6) * P * P;
  const size_t frame_bytes = static_cast<size_t>(W) * static_cast<size_t>(H) * 3;
  out.resize(static_cast<size_t>(groups * patches) * row_len);
  for (int64_t g = 0; g < groups; ++g) {
    // For 5 frames the last group has 2 * g + 1 = 5, which is clamped to 4, so the last frame
    // fills both halves.
    const uint8_t* pair[2] = {
        frames.data() + static_cast<size_t>(2 * g) * frame_bytes,
        frames.data() + static_cast<size_t>(std::min<int64_t>(2 * g + 1, count - 1)) * frame_bytes};
    for (int64_t k = 0; k < patches; ++k) {
      int32_t x, y;
      merge_group_patch(k, cols, M, x, y);
      float* dst = out.data() + static_cast<size_t>(g * patches + k) * row_len;
      for (int32_t c = 0; c < 3; ++c)
        for (int f = 0; f < 2; ++f)
          for (int32_t r = 0; r < P; ++r) {
            const uint8_t* src =
                pair[f] + (static_cast<size_t>(y * P + r) * W + static_cast<size_t>(x) * P) * 3 + c;
            for (int32_t i = 0; i < P; ++i) *dst++ = normalise_byte(src[i * 3]);
          }
    }
  }
}

std::vector<double> group_times(const std::vector<int64_t>& indices, double fps) {
  // Zero, negative and NaN rates fall back to 24, which keeps the divisions below finite.
  if (!(fps > 0.0)) fps = 24.0;
  std::vector<double> times;
  for (size_t i = 0; i < indices.size(); i += 2) {
    const double a = static_cast<double>(indices[i]);
    const double b = static_cast<double>(i + 1 < indices.size() ? indices[i + 1] : indices[i]);
    // Midpoint of the pair: indices 0, 12, 24 at 24 fps give 0.25, then 1.0 for the unpaired last
    // one.
    times.push_back((b / fps + a / fps) * 0.5);
  }
  return times;
}

std::string format_times(const std::vector<double>& times) {
  std::string out;
  char buf[64];
  for (size_t i = 0; i < times.size(); ++i) {
    // 17 significant digits let a reader recover the exact double.
    std::snprintf(buf, sizeof(buf), "%.17g", times[i]);
    if (i != 0) out += ",";
    out += buf;
  }
  return out;
}

}  // namespace trevik::vision
