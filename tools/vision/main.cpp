// trevik-vision: reads the vision projector of a pack, takes "ENC" and "ENCV" requests on stdin
// and writes each picture's or video's embedding rows to an SVE1 file, one reply line a request.
#include <cuda_runtime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pack/pack_file.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "tools/vision/card_check.h"
#include "vision/cpu_encoder.h"
#include "vision/encoder_cuda.h"
#include "vision/input/ffmpeg_library.h"
#include "vision/input/picture.h"
#include "vision/input/projector_file.h"
#include "vision/input/sve1.h"
#include "vision/input/video.h"
#include "vision/input/video_request.h"

namespace trevik::tools::vision {
namespace {

using namespace trevik::vision;
using Clock = std::chrono::steady_clock;

// Pictures larger than this are refused before they are read.
constexpr uint64_t kMostPictureFileBytes = 2147483648ull;

void usage(FILE* to) {
  std::fputs("usage: trevik-vision --model <model.trevik> [--gpu] [--threads N] [--max-tokens N]\n", to);
  std::fputs("  reads the projector in place from the model file's vision/mmproj section;\n", to);
  std::fputs(
      "  reads \"ENC <image> <output>\" lines on stdin and writes each image's embeddings to <output>,\n",
      to);
  std::fputs(
      "  and \"ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]\" lines, one record per group;\n",
      to);
  std::fputs("  --gpu runs the encoder on the GPU, else on the CPU\n", to);
}

// Zero threads means the option was not given, and start() then picks a count through
// default_threads(). run() raises a smaller max_tokens to 64 before it gets here.
struct Options {
  std::string model;
  bool gpu = false;
  int threads = 0;
  int max_tokens = 4096;
};

// Encoder threads beyond any host's cores only take memory.
constexpr int kMostThreads = 1024;

// `text` is a whole number in [lo, hi] and nothing else.
bool whole_number(const char* text, int lo, int hi, int& out) {
  // The first character must be a digit because strtoll itself would skip leading blanks and take
  // a sign. An empty string also stops here, since its terminator is not a digit.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // errno catches digits too long for a long long, and the end pointer catches a tail such as the
  // x in "8x". On a refusal `out` keeps its earlier value.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Half the hardware threads, so 16 give 8 and 4 give 2. Three or fewer give 1, which also covers
// the 0 that hardware_concurrency returns when it cannot tell.
int default_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 3 ? static_cast<int>(hw / 2) : 1;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Splits at the last blank, so the picture's path may hold blanks but the output path may not:
// "ENC my cat.png out.sve" gives "my cat.png" and "out.sve". A trailing blank leaves the output
// empty and the line is refused.
bool split_enc_line(const std::string& line, std::string& image, std::string& output) {
  if (line.size() <= 3 || line.compare(0, 4, "ENC ") != 0) return false;
  const std::string rest = line.substr(4);
  const size_t blank = rest.rfind(' ');
  if (rest.empty() || blank == std::string::npos || blank == 0) return false;
  image = rest.substr(0, blank);
  output = rest.substr(blank + 1);
  return !image.empty() && !output.empty();
}

// Holds what stays loaded between requests. start() must have returned 0 before loop() is called,
// because the requests use the encoder, limits and row width that it sets.
class Process {
 public:
  explicit Process(const Options& o) : opt_(o) {}

  // Returns 0 once the READY line is out, or 1 after printing one ERR line. Protocol lines go to
  // stdout and progress notes to stderr, so a program reading the replies never has to filter out
  // the notes.
  int start() {
    if (opt_.gpu) {
      std::string error;
      if (!card_can_run(error)) {
        std::printf("ERR this build cannot run on this card: %s\n", error.c_str());
        std::fflush(stdout);
        return 1;
      }
    }
    const Clock::time_point t0 = Clock::now();
    std::string error;
    if (!pack_.open(opt_.model, error)) {
      std::printf("ERR cannot load the vision encoder: %s\n", error.c_str());
      return 1;
    }
    const pack::PackSection section = pack_.section("vision/mmproj");
    if (section.empty() || section.size() == 0) {
      if (error.empty()) error = opt_.model + " has no vision/mmproj section";
      std::printf("ERR cannot load the vision encoder: %s\n", error.c_str());
      return 1;
    }
    if (!projector_.open(section, error, "qwen3vl_merger")) {
      std::printf("ERR cannot load the vision encoder %s: %s\n", opt_.model.c_str(), error.c_str());
      return 1;
    }
    limits_ = PatchConfig{16, 2, 64, opt_.max_tokens};
    threads_ = opt_.threads >= 1 ? opt_.threads : default_threads();
    gpu_.reset(gpu_encoder_new());
    // Just one of the two encoders is loaded with the projector's weights, and run_encoder() makes
    // the same choice from the same flag.
    if (opt_.gpu) {
      if (!prepare_gpu_encoder(error)) {
        std::printf("ERR cannot load the vision encoder: %s\n", error.c_str());
        return 1;
      }
      projector_.close();
    } else if (!cpu_.load(projector_, threads_, error)) {
      std::printf("ERR cannot load the vision encoder: %s\n", error.c_str());
      return 1;
    }
    width_ = projector_.projection_dim;
    std::fprintf(stderr, "trevik-vision: model files loaded in %.1f s\n", ms_since(t0) / 1000.0);
    // The warm-up runs before READY, so its cost does not fall on the first request. If it fails,
    // that is noted on stderr only and startup goes on.
    if (opt_.gpu)
      warm_up();
    else
      std::fprintf(stderr, "trevik-vision: on the CPU, %d threads, no warm-up\n", threads_);
    // The video status line comes before READY, so a caller waiting for READY must read past it.
    // The number after READY is the count of floats in each embedding row.
    std::printf("%s\n", video_status_line().c_str());
    std::printf("READY %d\n", width_);
    std::fflush(stdout);
    return 0;
  }

  // Runs until end of input or QUIT. A failed request prints its ERR line and the loop carries on
  // with the next one.
  void loop() {
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line == "QUIT") break;
      // Anything that is not a video request goes to picture_request(), which answers ERR to an
      // empty or unknown line, so the caller still gets its one reply. A bare "ENCV" takes that
      // path too.
      if (line.size() > 4 && line.compare(0, 5, "ENCV ") == 0)
        video_request(line);
      else
        picture_request(line);
      // Piped stdout is normally block-buffered; without this flush a caller waiting for its reply
      // could wait forever.
      std::fflush(stdout);
    }
  }

 private:
  // Side of the grey warm-up picture.
  static constexpr int warmup_side = 2048;

  // Loads, initialises and then stages the encoder, in that order. A failure after the load drops
  // the host copy of the weights before returning.
  bool prepare_gpu_encoder(std::string& error) {
    GpuEncoder* e = gpu_.get();
    EncoderState& s = *e->s;
    const int m2 = s.merge * s.merge;
    // Keeps max_tokens * m2 within an int. With a merge of 2, m2 is 4 and the largest accepted
    // value is 536870911. Dividing the limit avoids the overflow that multiplying first could
    // cause.
    if (opt_.max_tokens <= 0 || opt_.max_tokens > 2147483647 / m2) {
      error = "invalid max_tokens";
      return false;
    }
    if (s.owned_region) {
      core::DeviceScope scope(s.device);
      gpu_encoder_release_region(e);
      (void)cudaFree(s.owned_region);
      // Cleared so that a later pass does not free the same region again.
      s.owned_region = nullptr;
    }
    if (!gpu_encoder_load(e, projector_, false, error)) return false;
    if (!gpu_encoder_init(e, error)) {
      gpu_encoder_free_host_weights(e);
      return false;
    }
    if (!gpu_encoder_stage_owned(e, opt_.max_tokens, error)) {
      gpu_encoder_free_host_weights(e);
      // An error text from the staging call is kept; the encoder's last error only fills in when
      // there is none.
      if (error.empty()) error = gpu_encoder_last_error(e);
      return false;
    }
    // With a pool set, the host weights stay in memory after loading.
    if (!s.pool) gpu_encoder_free_host_weights(e);
    return true;
  }

  bool run_encoder(const std::vector<float>& rows, PackedSize size, std::vector<float>& out) {
    if (opt_.gpu) return gpu_encoder_encode(gpu_.get(), rows, size, out);
    return cpu_.encode(rows, size, out);
  }

  // Sends a plain grey picture down the same path as a real request. The token count printed comes
  // from the target size, not the source: a target of 2048 by 2048 would give 64 * 64 = 4096.
  void warm_up() {
    const Clock::time_point t = Clock::now();
    RgbImage grey{warmup_side, warmup_side,
                  std::vector<uint8_t>(static_cast<size_t>(warmup_side) * warmup_side * 3, 128)};
    const PackedSize size = image_target_size(grey.width, grey.height, limits_);
    std::vector<float> rows, out;
    make_rows(grey, size, rows);
    const bool ok = run_encoder(rows, size, out);
    const int tokens = (packed_width(size) / 32) * (packed_height(size) / 32);
    std::fprintf(stderr, "trevik-vision: warmed up at %d image tokens%s in %.1f s\n", tokens,
                 ok ? "" : " (failed)", ms_since(t) / 1000.0);
  }

  // The rows are laid out for `size`, so run_encoder() must be given the same `size` as was used
  // here.
  void make_rows(const RgbImage& picture, PackedSize size, std::vector<float>& rows) {
    const RgbImage resized = resize_image_packed(picture, size);
    std::vector<float> planar;
    image_to_planar(resized, planar);
    image_to_patch_rows(planar.data(), size, limits_, rows);
  }

  // Reads a picture file whole; a file over 2 GiB is refused before anything is read, and so is
  // anything but a regular file (opening a FIFO would wait for its writer, and it cannot be sized).
  static bool read_picture(const std::string& path, std::vector<uint8_t>& bytes) {
    uint64_t known = 0;
    bool regular = false;
    if (!platform::path_state(path, known, &regular) || !regular) return false;
    FILE* f = platform::file_fopen(path, "rb");
    if (!f) return false;
    // Checked again on the open stream, because the path may have come to name something else
    // since the first check.
    if (!platform::descriptor_state(platform::stream_descriptor(f), known, &regular) || !regular) {
      std::fclose(f);
      return false;
    }
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    // An empty file is refused, and so is a failed ftell, which gives -1. The sign is tested
    // before the cast, which would turn -1 into a huge number.
    ok = ok && size > 0 && static_cast<uint64_t>(size) <= kMostPictureFileBytes &&
         std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
      bytes.resize(static_cast<size_t>(size));
      // A file that shrank after it was measured gives a short read and fails.
      ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    return ok;
  }

  // Writes one record; false on a short write.
  bool write_record(FILE* f, int cols, int rows, const std::vector<float>& out) {
    Sve1Header h;
    h.tokens = cols * rows;
    h.cols = cols;
    h.rows = rows;
    h.width = width_;
    if (std::fwrite(&h, sizeof h, 1, f) != 1) return false;
    const size_t row_bytes = static_cast<size_t>(width_) * 4;
    // Written in units of whole rows, so a row cut off partway is not counted and shows up as a
    // short write. A 20 by 15 grid must report 300 rows.
    return h.tokens == 0 || std::fwrite(out.data(), row_bytes, static_cast<size_t>(h.tokens), f) ==
                                static_cast<size_t>(h.tokens);
  }

  void picture_request(const std::string& line) {
    std::string image, output;
    if (!split_enc_line(line, image, output)) {
      std::printf("ERR expected: ENC <image> <output>\n");
      return;
    }
    const Clock::time_point t = Clock::now();
    std::vector<uint8_t> bytes;
    RgbImage picture;
    std::string why;
    if (!read_picture(image, bytes) ||
        !load_image(bytes.data(), bytes.size(), picture, why, kPictureMaxPixels)) {
      std::printf("ERR cannot read the image %s\n", image.c_str());
      return;
    }
    // clear() alone keeps the capacity; the shrink asks for the file's bytes to be released before
    // the larger float buffers are built.
    bytes.clear();
    bytes.shrink_to_fit();
    const PackedSize size = image_target_size(picture.width, picture.height, limits_);
    std::vector<float> rows, out;
    make_rows(picture, size, rows);
    if (!run_encoder(rows, size, out)) {
      std::printf("ERR the vision encoder failed\n");
      return;
    }
    // Each token stands for a 32 by 32 pixel square of the resized picture, so 640 by 480 gives 20
    // columns and 15 rows.
    const int cols = packed_width(size) / 32, prow = packed_height(size) / 32;
    // Opened only after encoding has succeeded, so a bad picture or a failed encode leaves an
    // existing output file untouched.
    FILE* f = std::fopen(output.c_str(), "wb");
    if (!f) {
      std::printf("ERR cannot write %s (errno %d)\n", output.c_str(), errno);
      return;
    }
    const bool ok = write_record(f, cols, prow, out);
    // The close is done whether or not the write worked, and its result counts, because buffered
    // data may fail to reach the disk only at this point.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
      std::printf("ERR short write to %s\n", output.c_str());
      return;
    }
    std::printf("OK %d %d %d %.0f\n", cols * prow, cols, prow, ms_since(t));
  }

  void video_request(const std::string& line) {
    const Clock::time_point t = Clock::now();
    VideoRequest request;
    // Set before parse_encv() receives the request; set afterwards, it would overwrite what the
    // line asked for.
    request.group_tokens = opt_.max_tokens;
    if (opt_.gpu) {
      request.gpu = 0;
      request.cuda_context = current_cuda_context();
    }
    std::string video, output, error;
    VideoFrames frames;
    if (!parse_encv(line, video, output, request, error) ||
        !decode_video_frames(video, request, frames, error)) {
      std::printf("ERR %s\n", error.c_str());
      return;
    }
    const int count = static_cast<int>(frames.indices.size());
    std::vector<float> rows;
    frames_to_patch_rows(frames.frames, count, frames.target_size, limits_, rows);
    // Two frames make a group, rounded up: 4 frames give 2 groups and 5 give 3. The loop below
    // takes a full group's floats even when the last has one frame, so `rows` must hold groups *
    // per_group values.
    const int groups = (count + 1) / 2;
    const int cols = packed_width(frames.target_size) / 32, prow = packed_height(frames.target_size) / 32;
    // Floats in one group's input; a 20 by 15 grid gives 1843200. The cast comes first so that the
    // product is worked out in size_t and not in int.
    const size_t per_group = static_cast<size_t>(cols) * prow * 6144;
    FILE* f = std::fopen(output.c_str(), "wb");
    bool ok = f != nullptr;
    std::vector<float> in, out;
    // Groups are encoded one at a time and their records follow each other in the file. The first
    // failure stops the loop, leaving the records already written in place.
    for (int g = 0; ok && g < groups; ++g) {
      in.assign(rows.begin() + g * per_group, rows.begin() + (g + 1) * per_group);
      ok = run_encoder(in, frames.target_size, out) && write_record(f, cols, prow, out);
    }
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::printf("ERR the video could not be encoded to %s\n", output.c_str());
      return;
    }
    // Unlike the picture reply, the first number is the count of groups, not tokens, and the
    // groups' times follow the milliseconds.
    std::printf("OK %d %d %d %.0f %s\n", groups, cols, prow, ms_since(t),
                format_times(group_times(frames.indices, frames.fps)).c_str());
  }

  Options opt_;
  // Declared before the projector and the encoders, so it is destroyed after them; the projector
  // is opened on one of its sections.
  pack::PackFile pack_;
  ProjectorFile projector_;
  PatchConfig limits_;
  int threads_ = 1;
  int width_ = 0;
  GpuEncoderPtr gpu_;
  CpuEncoder cpu_;
};

// Returns 2 for a bad command line, 1 when startup fails, and 0 after help or a finished loop.
int run(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--gpu") {
      o.gpu = true;
      continue;
    }
    if (a == "--model" || a == "--threads" || a == "--max-tokens") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, so "--model --gpu" names a
      // model called "--gpu". A repeated option keeps its last value.
      const char* v = argv[++i];
      if (a == "--model") {
        o.model = v;
      } else if (a == "--threads") {
        if (!whole_number(v, 1, kMostThreads, o.threads)) {
          std::fprintf(stderr, "--threads needs a whole number from 1 to %d\n", kMostThreads);
          return 2;
        }
      } else {
        int n = 0;
        if (!whole_number(v, 1, std::numeric_limits<int>::max(), n)) {
          std::fprintf(stderr, "--max-tokens needs a whole number of at least 1\n");
          return 2;
        }
        // Small values are raised rather than refused: 10 becomes 64.
        o.max_tokens = std::max(n, 64);
      }
      continue;
    }
    std::fprintf(stderr, "unknown argument %s\n", a.c_str());
    return 2;
  }
  if (o.model.empty()) {
    usage(stderr);
    return 2;
  }
  Process p(o);
  const int rc = p.start();
  if (rc != 0) {
    std::fflush(stdout);
    return rc;
  }
  p.loop();
  return 0;
}

}  // namespace
}  // namespace trevik::tools::vision

int main(int argc, char** argv) {
  return trevik::tools::vision::run(argc, argv);
}
