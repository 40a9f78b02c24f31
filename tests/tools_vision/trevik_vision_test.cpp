// trevik-vision end to end: the command line, the start-up refusals, and the request loop in
// CPU and GPU mode on a one-block projector, with --max-tokens 64.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/dll.h"
#include "tests/vision/encoder_fixture.h"
#include "vision/cpu_encoder.h"
#include "vision/input/ffmpeg_library.h"
#include "vision/input/picture.h"
#include "vision/input/sve1.h"

namespace trevik::vision {
namespace {

namespace fs = std::filesystem;
using namespace trevik::vision::testing;

// Runs the real trevik-vision program through the shell and checks its exit code, its two output
// streams and the embedding files it writes. The fixture prepares one folder for the whole suite
// with a small model pack and a fake FFmpeg, and each run gets its own input and output files
// there. Requests go in as lines on stdin, and replies are checked by their order on stdout. The
// last test also encodes the same picture in this process, to compare the program's CPU records
// exactly and its GPU records within a tolerance.
struct ToolRun {
  // Stays -1 for a program that did not exit by itself, for example one ended by a signal.
  int code = -1;
  std::string out, err;
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Reads in binary so that records come back unchanged. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The folder is static and built once, so tests share it and must choose file names that do not
// collide.
class TrevikVision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = new fs::path(fs::temp_directory_path() / ("trevik_vision_tool_" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "ffmpeg");
    EncoderFixtureOptions o;
    write_pack(merger_projector_spec(o), "model.trevik");
    // The fake FFmpeg under release 6's names.
    for (const FfmpegRelease& r : ffmpeg_releases()) {
      if (std::string(r.name) != "6") continue;
      const fs::path lib = *dir_ / "ffmpeg" / "libfake.so";
      fs::copy_file(TREVIK_FAKE_FFMPEG, lib);
      // One fake library stands in for all four: each link carries the versioned file name of one
      // of them.
      fs::create_symlink(lib, *dir_ / "ffmpeg" / platform::versioned_dll_name("avformat", r.avformat_major));
      fs::create_symlink(lib, *dir_ / "ffmpeg" / platform::versioned_dll_name("avcodec", r.avcodec_major));
      fs::create_symlink(lib, *dir_ / "ffmpeg" / platform::versioned_dll_name("avutil", r.avutil_major));
      fs::create_symlink(lib, *dir_ / "ffmpeg" / platform::versioned_dll_name("swscale", r.swscale_major));
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Returns void because the ASSERT macros need it. A failure here ends only this helper, not the
  // test that called it.
  static void write_pack(const pg::GgufSpec& projector, const std::string& name, bool with_section = true) {
    pg::PackSpec spec;
    if (with_section) spec.sections.emplace_back("vision/mmproj", pg::gguf_bytes(projector));
    std::string error;
    ASSERT_TRUE(pg::write_pack(spec, (*dir_ / name).string(), error)) << error;
  }

  // The arguments go into the shell command as they are, so callers quote paths themselves. env
  // stands just before the program, so it can hold a variable assignment or a wrapping command
  // such as timeout.
  static ToolRun run(const std::string& args, const std::string& input = "", const std::string& env = "") {
    static int serial = 0;
    const std::string tag = std::to_string(serial++);
    const fs::path in = *dir_ / ("in" + tag), out = *dir_ / ("out" + tag), err = *dir_ / ("err" + tag);
    // The temporary stream closes at the end of this statement, so the input is fully on disk
    // before the program starts.
    std::ofstream(in) << input;
    // The fake FFmpeg's folder goes first in PATH, ahead of the system's own folders.
    const std::string cmd = "PATH=" + quoted((*dir_ / "ffmpeg").string()) +
                            ":\"$PATH\" FAKE_FFMPEG_VERSIONS=60,60,58,7 " + env + " " + TREVIK_VISION_BIN +
                            " " + args + " < " + quoted(in.string()) + " > " + quoted(out.string()) + " 2> " +
                            quoted(err.string());
    const int status = std::system(cmd.c_str());
    ToolRun r;
    // std::system returns a wait status, from which the exit code has to be extracted.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string model() { return quoted(path("model.trevik")); }

  static fs::path* dir_;
};

fs::path* TrevikVision::dir_ = nullptr;

// Must match the program's text byte for byte. It is expected on stdout with code 0 when help is
// asked for, and on stderr with code 2 when no model is named.
const char* kUsage =
    "usage: trevik-vision --model <model.trevik> [--gpu] [--threads N] [--max-tokens N]\n"
    "  reads the projector in place from the model file's vision/mmproj section;\n"
    "  reads \"ENC <image> <output>\" lines on stdin and writes each image's embeddings to <output>,\n"
    "  and \"ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]\" lines, one record per group;\n"
    "  --gpu runs the encoder on the GPU, else on the CPU\n";

TEST_F(TrevikVision, CommandLine) {
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  };
  // Arguments are read from left to right: --help answers before --bogus is seen. Errors in them
  // end with code 2 before the model is opened, so the file x need not exist. An empty model name
  // counts as none.
  const Case cases[] = {
      {"", 2, "", kUsage},
      {"--help --bogus", 0, kUsage, ""},
      {"--model x -h", 0, kUsage, ""},
      {"--model x --bogus", 2, "", "unknown argument --bogus\n"},
      {"--gpu --model", 2, "", "--model needs a value\n"},
      {"--threads", 2, "", "--threads needs a value\n"},
      // numbers: whole, in range, and nothing after them (a word once stood for the automatic count,
      // 100000 started as many threads)
      {"--model x --threads two", 2, "", "--threads needs a whole number from 1 to 1024\n"},
      {"--model x --threads 0", 2, "", "--threads needs a whole number from 1 to 1024\n"},
      {"--model x --threads -2", 2, "", "--threads needs a whole number from 1 to 1024\n"},
      {"--model x --threads 1025", 2, "", "--threads needs a whole number from 1 to 1024\n"},
      {"--model x --threads 4x", 2, "", "--threads needs a whole number from 1 to 1024\n"},
      {"--model x --max-tokens lots", 2, "", "--max-tokens needs a whole number of at least 1\n"},
      {"--model x --max-tokens 0", 2, "", "--max-tokens needs a whole number of at least 1\n"},
      {"--model x --max-tokens -5", 2, "", "--max-tokens needs a whole number of at least 1\n"},
      {"--model x --max-tokens 99999999999", 2, "", "--max-tokens needs a whole number of at least 1\n"},
      {"--gpu", 2, "", kUsage},
      {"--model ''", 2, "", kUsage},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// Refusals after the command line end with code 1 and an ERR line on stdout, where the reader of
// the replies sees them.
TEST_F(TrevikVision, LoadRefusals) {
  ToolRun r = run("--model " + quoted(path("missing.trevik")));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("ERR cannot load the vision encoder: ", 0), 0u) << r.out;
  write_pack(pg::GgufSpec{}, "bare.trevik", false);
  r = run("--model " + quoted(path("bare.trevik")));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "ERR cannot load the vision encoder: " + path("bare.trevik") + " has no vision/mmproj section\n");
  pg::GgufSpec other = small_projector_spec();
  // Only the projector type changes, so the refusal comes from that check and not from a damaged
  // file.
  set_kv(other, "clip.projector_type", pg::kv_string("hy_v4_flash"));
  write_pack(other, "other.trevik");
  r = run("--model " + quoted(path("other.trevik")));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERR cannot load the vision encoder " + path("other.trevik") +
                       ": not a qwen3vl_merger projector (architecture 'clip', projector 'hy_v4_flash')\n");
  // With --gpu an unusable card is an error; the program does not fall back to the CPU.
  r = run("--gpu --model " + model(), "", "TREVIK_HOST_GPUS=sm89");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      "ERR this build cannot run on this card: no kernel image is available for execution on the device\n");
}

// A 24-bit BMP of the given size.
void write_bmp(const std::string& file, int w, int h) {
  // BMP rows are padded to a multiple of 4 bytes: a width of 40 needs 120 and no padding, while 41
  // would need 123 and gets 124.
  const int stride = (w * 3 + 3) / 4 * 4;
  // 54 bytes are the 14-byte file header and the 40-byte info header; the pixels follow.
  std::vector<uint8_t> b(54 + stride * h, 0);
  auto put32 = [&](int at, uint32_t v) {
    // Writes the lowest byte first, as BMP requires, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = 24;
  // The values vary with column, row and channel and wrap at 256, so the picture is not a flat
  // colour.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        b[54 + y * stride + x * 3 + c] = static_cast<uint8_t>(x * 7 + y * 3 + c * 50);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One record of an output file: the header, then tokens * width floats.
struct Record {
  Sve1Header h;
  std::vector<float> rows;
};

// Records follow one another without a gap, one for a picture and one for each group of a video.
// The loop expects whole records and ends when fewer bytes than a header remain.
std::vector<Record> read_records(const std::string& file) {
  const std::string bytes = slurp(file);
  std::vector<Record> out;
  size_t at = 0;
  while (at + sizeof(Sve1Header) <= bytes.size()) {
    Record r;
    // Copied rather than cast, since a position inside the string need not be aligned for the
    // header.
    std::memcpy(&r.h, bytes.data() + at, sizeof r.h);
    at += sizeof r.h;
    r.rows.resize(static_cast<size_t>(r.h.tokens) * r.h.width);
    std::memcpy(r.rows.data(), bytes.data() + at, r.rows.size() * 4);
    at += r.rows.size() * 4;
    out.push_back(std::move(r));
  }
  return out;
}

// A final newline does not add an empty line, so the size is the number of replies.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// The reply without its milliseconds field (the fifth word).
std::string without_time(const std::string& reply) {
  std::stringstream s(reply);
  std::vector<std::string> w;
  for (std::string x; s >> x;) w.push_back(x);
  // Only OK replies carry a time; ERR replies keep all their words.
  if (w.size() >= 5 && w[0] == "OK") w.erase(w.begin() + 4);
  std::string joined;
  for (const auto& x : w) joined += (joined.empty() ? "" : " ") + x;
  return joined;
}

// A picture path that names a FIFO, a folder or a device is refused at once (a FIFO would wait for
// a writer that never comes) and the next line is served. The run is bounded so that a wait fails
// the test instead of stalling it.
TEST_F(TrevikVision, APictureThatIsNoRegularFileIsRefusedAtOnce) {
  write_bmp(path("plain.bmp"), 40, 24);
  // mkfifo fails if the name already exists.
  fs::remove(path("pipe.png"));
  ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);
  fs::create_directories(path("folder.png"));
  // There is no QUIT here: the end of the input also ends the loop with code 0.
  const std::string input = "ENC " + path("pipe.png") + " " + path("p.sve") + "\nENC " + path("folder.png") + " " +
                            path("p.sve") + "\nENC /dev/zero " + path("p.sve") + "\nENC " + path("plain.bmp") + " " +
                            path("p.sve") + "\n";
  const ToolRun r = run("--max-tokens 10 --threads 2 --model " + model(), input, "timeout 120");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto got = lines(r.out);
  // The VIDEO and READY lines, three refusals and one OK.
  ASSERT_EQ(got.size(), 6u) << r.out;
  EXPECT_EQ(got[2], "ERR cannot read the image " + path("pipe.png"));
  EXPECT_EQ(got[3], "ERR cannot read the image " + path("folder.png"));
  EXPECT_EQ(got[4], "ERR cannot read the image /dev/zero");
  EXPECT_EQ(without_time(got[5]), "OK 60 10 6");
}

TEST_F(TrevikVision, RequestLoopInCpuAndGpuMode) {
  // The blank in the name is deliberate: the picture's path may hold blanks, so the output is what
  // follows the last one.
  write_bmp(path("pic one.bmp"), 40, 24);
  std::ofstream(path("junk.png")) << "not a picture";
  // The fake FFmpeg reads this text as a video of five 64 x 64 frames.
  std::ofstream(path("v.txt")) << "size 64 64\nframes 5\n";
  { std::ofstream big(path("big.bmp")); }
  // 2^31 + 1 bytes.
  fs::resize_file(path("big.bmp"), 2147483649ull);  // sparse: refused before any read
  std::map<std::string, std::vector<Record>> pictures, videos;
  for (const char* mode : {"", "--gpu "}) {
    const std::string tag = *mode ? "gpu" : "cpu";
    // A picture is encoded before its output is opened, and both modes write it the same way:
    // the two write failures (each after a whole encode) run in the CPU mode only.
    const bool writes = !*mode;
    // The first three lines are malformed: a lower-case quit, an empty line and a bare ENCV. A
    // line may end in a carriage return, and nothing after QUIT is answered.
    const std::string input =
        "quit\n\nENCV\nENC " + path("pic one.bmp") + " " + path(tag + ".sve") + "\r\n" + "ENC " +
        path("missing.bmp") + " " + path("x.sve") + "\n" + "ENC " + path("junk.png") + " " + path("x.sve") +
        "\n" + "ENC " + path("big.bmp") + " " + path("x.sve") + "\n" +
        (writes ? "ENC " + path("pic one.bmp") + " " + path("no/such/dir.sve") + "\n" + "ENC " +
                      path("pic one.bmp") + " /dev/full\n"
                : std::string()) +
        "ENC " + path("pic one.bmp") + " \n" + "ENCV " + path("v.txt") + "\n" + "ENCV " + path("v.txt") + " " +
        path(tag + "v.sve") + " fps=30\n" + "ENCV " + path("v.txt") + " " + path("no/such/v.sve") +
        " fps=30\n" + "QUIT\r\nENC never read\n";
    const ToolRun r = run(std::string(mode) + "--max-tokens 10 --threads 2 --model " + model(), input);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto got = lines(r.out);
    // Two start-up lines, seven replies up to the big file, two write failures in the CPU mode
    // only, then four more.
    ASSERT_EQ(got.size(), writes ? 15u : 13u) << r.out;
    EXPECT_EQ(got[0].rfind("VIDEO on FFmpeg 6", 0), 0u) << got[0];
    // The program is started with --max-tokens 10 but reports 64, the limit the rest of this test
    // works with.
    EXPECT_EQ(got[1], "READY 64");
    const std::string malformed = "ERR expected: ENC <image> <output>";
    EXPECT_EQ(got[2], malformed);
    EXPECT_EQ(got[3], malformed);
    EXPECT_EQ(got[4], malformed);
    EXPECT_EQ(without_time(got[5]), "OK 60 10 6") << "a 40 x 24 picture is raised to 64 tokens at most";
    EXPECT_EQ(got[6], "ERR cannot read the image " + path("missing.bmp"));
    EXPECT_EQ(got[7], "ERR cannot read the image " + path("junk.png"));
    EXPECT_EQ(got[8], "ERR cannot read the image " + path("big.bmp"));
    const size_t w = writes ? 11 : 9;  // the line after the write failures
    if (writes) {
      EXPECT_EQ(got[9], "ERR cannot write " + path("no/such/dir.sve") + " (errno 2)");
      // /dev/full opens normally and fails on writing, which reaches the short-write branch rather
      // than the open error above.
      EXPECT_EQ(got[10], "ERR short write to /dev/full");
    }
    EXPECT_EQ(got[w], malformed) << "a picture line ending in a blank";
    EXPECT_EQ(got[w + 1], "ERR expected: ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]");
    // Five frames make three groups, the last from a single frame, each with 2 x 2 tokens.
    EXPECT_EQ(got[w + 2].rfind("OK 3 2 2 ", 0), 0u) << got[w + 2];
    EXPECT_EQ(got[w + 3], "ERR the video could not be encoded to " + path("no/such/v.sve"));
    // Notes about start-up go to stderr, so they never mix with the replies on stdout.
    if (*mode)
      EXPECT_NE(r.err.find("trevik-vision: warmed up at 64 image tokens in "), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find("trevik-vision: on the CPU, 2 threads, no warm-up\n"), std::string::npos) << r.err;
    pictures[tag] = read_records(path(tag + ".sve"));
    videos[tag] = read_records(path(tag + "v.sve"));
  }
  // The CPU mode's record is the CPU encoder's output for the same picture, bit for bit.
  ProjectorFile file;
  pack::PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(path("model.trevik"), error)) << error;
  // The projector is read in place from the pack's section, so the pack has to stay open as long
  // as the file is used.
  ASSERT_TRUE(file.open(pack.section("vision/mmproj"), error, "qwen3vl_merger")) << error;
  CpuEncoder cpu;
  // Two threads, as in the program's own run.
  ASSERT_TRUE(cpu.load(file, 2, error)) << error;
  std::vector<uint8_t> bmp;
  {
    const std::string s = slurp(path("pic one.bmp"));
    bmp.assign(s.begin(), s.end());
  }
  RgbImage img;
  ASSERT_TRUE(load_image(bmp.data(), bmp.size(), img, error, kPictureMaxPixels)) << error;
  // The 64s are the limit from the READY line. The 40 x 24 picture becomes 10 x 6 = 60 tokens
  // under it.
  const PatchConfig limits{16, 2, 64, 64};
  const PackedSize size = image_target_size(img.width, img.height, limits);
  std::vector<float> planar, rows, want;
  // The same steps as a request: resize, split into planes, cut into patch rows, encode.
  image_to_planar(resize_image_packed(img, size), planar);
  image_to_patch_rows(planar.data(), size, limits, rows);
  ASSERT_TRUE(cpu.encode(rows, size, want));
  ASSERT_EQ(pictures["cpu"].size(), 1u);
  const Record& c = pictures["cpu"][0];
  EXPECT_EQ(c.h.magic, kSve1Magic);
  EXPECT_EQ(c.h.tokens, 60);
  EXPECT_EQ(c.h.cols, 10);
  EXPECT_EQ(c.h.rows, 6);
  EXPECT_EQ(c.h.width, 64);
  // Exact equality of floats is meant here, as both sides run the same encoder on the same input.
  EXPECT_EQ(c.rows, want);
  // The GPU mode's records agree with the CPU mode's within the BF16 products' tolerance.
  const auto close = [](const Record& a, const Record& b) {
    double top = 0, worst = 0;
    for (size_t i = 0; i < a.rows.size(); ++i) {
      top = std::max(top, static_cast<double>(std::fabs(b.rows[i])));
      worst = std::max(worst, static_cast<double>(std::fabs(a.rows[i] - b.rows[i])));
    }
    // The limit is relative to the largest magnitude in the CPU's record, so small values are not
    // held to a tolerance of their own size.
    return worst <= 0.05 * top;
  };
  ASSERT_EQ(pictures["gpu"].size(), 1u);
  EXPECT_TRUE(close(pictures["gpu"][0], c));
  ASSERT_EQ(videos["cpu"].size(), 3u);
  ASSERT_EQ(videos["gpu"].size(), 3u);
  // The groups are compared one by one, so a swapped order between the modes would show.
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(videos["cpu"][g].h.cols, 2);
    EXPECT_EQ(videos["cpu"][g].h.tokens, 4);
    EXPECT_TRUE(close(videos["gpu"][g], videos["cpu"][g])) << g;
  }
  // file is declared before pack and would be destroyed after it. Closing it here ends its use of
  // the pack's bytes while the pack is still open.
  file.close();
}

}  // namespace
}  // namespace trevik::vision
