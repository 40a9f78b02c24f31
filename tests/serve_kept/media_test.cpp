// GENI embeddings files and ENC: reading records into the prompt, their
// content hashes (equal pictures continue a conversation), the refusals of
// bad files, and ENC's outputs appearing only when the whole line succeeds.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kept_fixture.h"
#include "vision/input/sve1.h"
#include "vision/input/video.h"

namespace trevik::program::serve {
namespace {

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string record(int32_t tokens, int32_t cols, int32_t rows, int32_t width, const std::vector<float>& values) {
  vision::Sve1Header h;
  h.tokens = tokens;
  h.cols = cols;
  h.rows = rows;
  h.width = width;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  return out;
}

std::vector<int32_t> with_image(int32_t tokens, int32_t tail_first = 40) {
  return join(join(run_ids(1, 10), std::vector<int32_t>(static_cast<size_t>(tokens), 250)), run_ids(tail_first, 8));
}

class KeptMedia : public KeptRuntime {
 public:
  ScratchDir dir;
  // Encodes a picture's bytes through ENC; the record's token count.
  int32_t encode(const std::string& name, const std::string& bytes) {
    write_bytes(dir.file(name + ".png"), bytes);
    const std::string out = request("ENC " + dir.file(name + ".png") + " " + dir.file(name + ".sve"));
    EXPECT_EQ(out.rfind("ENC OK ", 0), 0u) << out;
    return static_cast<int32_t>(std::atoi(out.c_str() + 7));
  }
  std::string geni(const std::string& file, const std::vector<int32_t>& ids, std::string* err = nullptr) {
    return request("GENI 6 temperature=0 " + file + " " + id_list(ids), err);
  }
};

TEST_F(KeptMedia, EncWritesTheEncodersRecord) {
  ASSERT_EQ(make(), 0);
  const std::string picture = "picture one";
  const int32_t tokens = encode("one", picture);
  const test::KeptEncoding e = test::kept_encode(reinterpret_cast<const uint8_t*>(picture.data()), picture.size(), 8);
  EXPECT_EQ(tokens, e.cols * e.rows);
  EXPECT_EQ(read_bytes(dir.file("one.sve")), record(e.cols * e.rows, e.cols, e.rows, 8, e.embeddings));
  // The encoder's borrowed expert slots go back after every line.
  EXPECT_GE(static_cast<test::KeptSession&>(*runtime->sessions[0]).refills, 1);
}

TEST_F(KeptMedia, EncWritesNothingWhenALaterPairFails) {
  ASSERT_EQ(make(), 0);
  write_bytes(dir.file("a.png"), "picture a");
  ::mkfifo(dir.file("fifo.png").c_str(), 0600);
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"ENC " + dir.file("a.png") + " " + dir.file("a.sve") + " " + dir.file("missing.png") + " " + dir.file("b.sve"),
       "ENC ERR cannot read the image " + dir.file("missing.png") + "\n"},
      {"ENC " + dir.file("a.png") + " " + dir.file("a.sve") + " " + dir.file("fifo.png") + " " + dir.file("b.sve"),
       "ENC ERR cannot read the image " + dir.file("fifo.png") + "\n"},
      {"ENC " + dir.file("a.png") + " " + dir.file("no/such/folder.sve"),
       "ENC ERR cannot write " + dir.file("no/such/folder.sve") + " (errno 2)\n"},
      {"ENC " + dir.file("a.png"), "ENC ERR expected: ENC <image> <out> ...\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.line), c.reply);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "fifo.png"})) << c.line;
  }
}

TEST_F(KeptMedia, EqualPicturesContinueAConversationAndOthersDoNot) {
  ASSERT_EQ(make(), 0);
  const int32_t tokens = encode("one", "picture one");
  const std::vector<int32_t> first = with_image(tokens);
  const std::string a = geni(dir.file("one.sve"), first);
  ASSERT_EQ(stream(a).size(), 6u) << a;
  const std::vector<int32_t> history = runtime->live_ids;
  EXPECT_EQ(runtime->live_media.size(), 1u);
  // The same picture encoded again: an equal record, an equal hash.
  ASSERT_EQ(encode("again", "picture one"), tokens);
  const std::vector<int32_t> second = join(history, run_ids(60, 4));
  const std::string b = geni(dir.file("again.sve"), second);
  EXPECT_EQ(field(b, "RESUME"), static_cast<long long>(history.size())) << b;
  // Another picture with as many rows does not continue it.
  std::string other = "picture two";
  for (char c = 'a'; encode("two", other) != tokens; ++c) other += c;
  const std::string c = geni(dir.file("two.sve"), second);
  EXPECT_LT(field(c, "RESUME"), 10 + tokens) << c;
  // Each stream is the cold run's.
  const std::vector<std::string> cold_b = stream(b);
  ASSERT_EQ(make(), 0);
  encode("cold", "picture one");
  EXPECT_EQ(stream(geni(dir.file("cold.sve"), second)), cold_b);
  EXPECT_NE(stream(c), cold_b);
}

// A request with images asks KV room for the session's largest window (its window rows for the
// slots here), a text request for its window rows.
TEST_F(KeptMedia, AnImageRequestBacksTheLargestWindow) {
  config.window_rows_for = 48;
  ASSERT_EQ(make(), 0);
  const int32_t tokens = encode("one", "picture one");
  const std::vector<int32_t> ids = with_image(tokens);
  const std::string a = geni(dir.file("one.sve"), ids);
  ASSERT_EQ(stream(a).size(), 6u) << a;
  model::ModelSession& s = *runtime->sessions[0];
  EXPECT_EQ(s.backed_positions(), static_cast<int64_t>(ids.size()) + 48);
  ASSERT_EQ(make(), 0);
  const std::string b = gen(ids);
  ASSERT_EQ(stream(b).size(), 6u) << b;
  EXPECT_LT(runtime->sessions[0]->backed_positions(), static_cast<int64_t>(ids.size()) + 48);
}

TEST_F(KeptMedia, BadEmbeddingsFilesAreRefused) {
  ASSERT_EQ(make(), 0);
  const std::vector<float> four_rows(4 * 8, 0.25f);
  write_bytes(dir.file("good.sve"), record(4, 2, 2, 8, four_rows));
  write_bytes(dir.file("wide.sve"), record(4, 2, 2, 9, std::vector<float>(4 * 9, 0.25f)));
  // Claims 4000 rows in a file of a few: refused before they are allocated.
  write_bytes(dir.file("huge.sve"), record(4000, 0, 0, 8, four_rows));
  write_bytes(dir.file("short.sve"), record(4, 2, 2, 8, std::vector<float>(3 * 8, 0.25f)));
  write_bytes(dir.file("three.sve"), record(4, 2, 2, 8, four_rows) + record(4, 2, 2, 8, four_rows) +
                                         record(4, 2, 2, 8, four_rows));
  std::vector<float> nan_row = four_rows, inf_row = four_rows;
  nan_row[17] = std::nanf("");
  inf_row[31] = -HUGE_VALF;
  write_bytes(dir.file("nan.sve"), record(4, 2, 2, 8, nan_row));
  write_bytes(dir.file("inf.sve"), record(4, 2, 2, 8, inf_row));
  ::mkfifo(dir.file("fifo.sve").c_str(), 0600);
  const std::vector<int32_t> two = join(with_image(4), join(std::vector<int32_t>(4, 250), run_ids(70, 3)));
  struct Case {
    std::string file;
    std::vector<int32_t> ids;
    std::string first_line;
  };
  const Case cases[] = {
      {"wide.sve", with_image(4), "ERR bad embeddings file"},
      {"good.sve", with_image(5), "ERR the prompt and its images do not match"},
      {"good.sve", with_image(3), "ERR the prompt and its images do not match"},
      {"huge.sve", join(join(run_ids(1, 3), std::vector<int32_t>(4000, 250)), run_ids(9, 2)), "ERR short embeddings file"},
      {"short.sve", with_image(4), "ERR short embeddings file"},
      {"nan.sve", with_image(4), "ERR bad embeddings file: a row holds a value that is not finite"},
      {"inf.sve", with_image(4), "ERR bad embeddings file: a row holds a value that is not finite"},
      {"good.sve", join(run_ids(1, 10), std::vector<int32_t>(4, 250)), "ERR the prompt must end with text"},
      {"fifo.sve", with_image(4), "ERR cannot open " + dir.file("fifo.sve")},
      {"missing.sve", with_image(4), "ERR cannot open " + dir.file("missing.sve")},
      {"three.sve", two, "RESUME 0"},  // the third record is not read
  };
  for (const Case& c : cases) {
    const std::string out = geni(dir.file(c.file), c.ids);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line) << c.file;
  }
}

// A picture whose rows the session refuses ends its request with the session's words; the engine
// goes on and serves the same conversation with a record it takes, twice alike.
TEST_F(KeptMedia, APictureTheSessionRefusesEndsOnlyItsRequest) {
  test::kept_config().grid_needed = true;
  ASSERT_EQ(make(), 0);
  const std::vector<float> four_rows(4 * 8, 0.25f);
  write_bytes(dir.file("gridless.sve"), record(4, 0, 0, 8, four_rows));
  write_bytes(dir.file("crooked.sve"), record(4, 4, 2, 8, four_rows));
  write_bytes(dir.file("good.sve"), record(4, 2, 2, 8, four_rows));
  for (const char* file : {"gridless.sve", "crooked.sve"}) {
    const std::string out = geni(dir.file(file), with_image(4));
    EXPECT_EQ(last_flow, Flow::done) << file;
    EXPECT_TRUE(has(out, "ERR servefam: an image block needs its grid\n")) << file << ": " << out;
    EXPECT_TRUE(stream(out).empty()) << out;
  }
  const std::string out = geni(dir.file("good.sve"), with_image(4));
  EXPECT_EQ(last_flow, Flow::done);
  const std::vector<std::string> served = stream(out);
  ASSERT_EQ(served.size(), 6u) << out;
  const std::string again = geni(dir.file("good.sve"), with_image(4));
  EXPECT_EQ(stream(again), served);
  EXPECT_GE(field(again, "REUSED"), 14) << again;
}

}  // namespace
}  // namespace trevik::program::serve

namespace trevik::program::serve {
namespace {

TEST_F(KeptMedia, EncvWritesOneRecordPerTwoFrames) {
  ASSERT_EQ(make(), 0);
  write_bytes(dir.file("clip.mp4"), "not decoded here");
  int32_t frames_made = 5;
  runtime->kept.decode_video = [&](const std::string&, const vision::VideoRequest&, vision::VideoFrames& out,
                                   std::string& error) {
    if (frames_made < 0) {
      error = "the decoder failed";
      return false;
    }
    out.target_size = static_cast<vision::PackedSize>(64) | (static_cast<vision::PackedSize>(96) << 32);
    out.fps = 8.0;
    out.frames.assign(static_cast<size_t>(frames_made) * 64 * 96 * 3, 0);
    for (size_t i = 0; i < out.frames.size(); ++i) out.frames[i] = static_cast<uint8_t>(i * 7 / 3);
    out.indices.clear();
    for (int32_t f = 0; f < frames_made; ++f) out.indices.push_back(f * 30);
    return true;
  };
  const std::string out = request("ENCV " + dir.file("clip.mp4") + " " + dir.file("clip.sve") + " fps=1");
  ASSERT_EQ(out.rfind("ENC OK 3 2 3 ", 0), 0u) << out;
  // Group times: the mean of the two frames (the last one twice) over the frame rate.
  EXPECT_TRUE(has(out, " 1.875,9.375,15\n")) << out;
  const std::string file = read_bytes(dir.file("clip.sve"));
  ASSERT_EQ(file.size(), 3 * (20 + 6 * 8 * 4));
  for (int g = 0; g < 3; ++g) {
    vision::Sve1Header h;
    std::memcpy(&h, file.data() + g * (20 + 6 * 8 * 4), sizeof h);
    EXPECT_EQ(h.magic, vision::kSve1Magic);
    EXPECT_EQ(h.tokens, 6);
    EXPECT_EQ(h.cols, 2);
    EXPECT_EQ(h.rows, 3);
    EXPECT_EQ(h.width, 8);
  }
  struct Case {
    std::string line;
    int32_t frames;
    std::string reply;
  };
  const Case cases[] = {
      {"ENCV " + dir.file("clip.mp4") + " " + dir.file("none.sve"), 0, "ENC ERR video has no frames\n"},
      {"ENCV " + dir.file("clip.mp4") + " " + dir.file("none.sve"), -1, "ENC ERR the decoder failed\n"},
      {"ENCV " + dir.file("missing.mp4") + " " + dir.file("none.sve"), 5, "ENC ERR cannot open " + dir.file("missing.mp4") + "\n"},
      {"ENCV " + dir.file("clip.mp4"), 5, "ENC ERR expected: ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]\n"},
  };
  for (const Case& c : cases) {
    frames_made = c.frames;
    EXPECT_EQ(request(c.line), c.reply);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.sve")));
  }
}

}  // namespace
}  // namespace trevik::program::serve
