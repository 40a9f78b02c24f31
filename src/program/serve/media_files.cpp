// Images of GENI requests (SVE1 embeddings files: reading them, their content
// hashes, and reading their rows into the session with the prompt), and ENC,
// which encodes pictures in the engine and writes such files.
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/session_args.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/process.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"
#include "vision/input/sve1.h"
#include "vision/input/video.h"
#include "vision/input/video_request.h"

namespace trevik::program::serve {

namespace {

// Carries images between SVE1 files and the session in both directions. For a request,
// read_geni_media pairs the placeholder runs of the prompt with the file's records, in order, and
// fills rt.kept.request_media and request_images; read_with_media later walks those images,
// alternating text reads with prefill_embeddings. For an ENC or ENCV line, encode_pictures encodes
// each input into a temporary file, notes it in a shared list, and renames or removes all of them
// at the end. An error text that is not empty stops the remaining steps and becomes the single
// reply.
constexpr std::uint64_t kPictureLimit = 2ull << 30;

// Opens a regular file for reading; null for anything else (a FIFO would
// block the main thread).
std::FILE* open_regular(const std::string& path, std::uint64_t* size) {
  // The path is checked before opening because opening a FIFO can block, and the open descriptor
  // is checked again because the path may name something else by then. The size handed back is the
  // descriptor's.
  std::uint64_t bytes = 0;
  bool regular = false;
  if (!platform::path_state(path, bytes, &regular) || !regular) return nullptr;
  std::FILE* f = platform::file_fopen(path, "rb");
  if (f == nullptr) return nullptr;
  if (!platform::descriptor_state(platform::stream_descriptor(f), bytes, &regular) || !regular) {
    std::fclose(f);
    return nullptr;
  }
  if (size) *size = bytes;
  return f;
}

// FNV-1a steps, xor before multiply. The running value comes in as `h`, so calls can be chained to
// hash several pieces as one sequence.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// A negative pad id means there is none; without that test a negative id in the prompt could match
// it.
bool is_placeholder(const Runtime& rt, std::int64_t id) {
  return (rt.options.image_pad_id >= 0 && id == rt.options.image_pad_id) ||
         (rt.options.video_pad_id >= 0 && id == rt.options.video_pad_id);
}

// Reads the request's images; the first error's text, or empty.
std::string read_images(SessionRequest& r, std::FILE* f, std::uint64_t size) {
  SessionRuntime& rt = *r.session_runtime;
  const std::int64_t width = rt.model->info().hidden;
  std::uint64_t offset = 0;
  std::int64_t i = 0;
  while (i < r.prompt_len) {
    const std::int64_t id = r.ids[static_cast<size_t>(i)];
    if (!is_placeholder(rt, id)) {
      ++i;
      continue;
    }
    vision::Sve1Header h;
    // The width must equal the model's hidden size, since the rows stand in for token embeddings;
    // a hidden size of zero skips that comparison.
    if (std::fread(&h, 1, sizeof h, f) != sizeof h || h.magic != vision::kSve1Magic || h.tokens < 1 ||
        h.width < 1 || (width > 0 && h.width != width))
      return "bad embeddings file";
    offset += sizeof h;
    std::int64_t run = 0;
    while (i + run < r.prompt_len && r.ids[static_cast<size_t>(i + run)] == id) ++run;
    // The run must match the record exactly. A run of 8 equal ids is one image of 8 tokens, not
    // two of 4, so two images with the same id need another token between them.
    if (run != h.tokens) return "the prompt and its images do not match";
    // The rows are checked against the bytes left before any is allocated.
    const std::uint64_t bytes = static_cast<std::uint64_t>(h.tokens) * static_cast<std::uint64_t>(h.width) * 4;
    // Taking the smaller of size and offset keeps the unsigned subtraction from wrapping when the
    // header already ended past the noted size. As an example, 256 tokens of width 1024 need
    // 1,048,576 bytes.
    if (bytes > size - std::min(size, offset)) return "short embeddings file";
    ImageRecord image;
    image.position = i;
    image.tokens = h.tokens;
    image.embeddings.resize(bytes / 4);
    if (std::fread(image.embeddings.data(), 1, bytes, f) != bytes) return "short embeddings file";
    // An infinite or NaN row would carry through every layer and the reply would be noise.
    for (const float v : image.embeddings)
      if (!std::isfinite(v)) return "bad embeddings file: a row holds a value that is not finite";
    offset += bytes;
    // A grid that does not multiply out to the token count is dropped and the image is read
    // without one; the product is taken in 64 bits so it cannot overflow.
    image.has_grid = h.cols > 0 && h.rows > 0 && static_cast<std::int64_t>(h.cols) * h.rows == h.tokens;
    if (image.has_grid) image.grid = {h.cols, h.rows};
    const std::int64_t fields[3] = {h.tokens, h.cols, h.rows};
    // The shape is hashed before the rows, so equal rows in another grid give another hash. This
    // must happen before the image is moved into the list below.
    std::uint64_t hash = fnv(0x14650fb0739d0383ull, fields, sizeof fields);
    hash = fnv(hash, image.embeddings.data(), bytes);
    rt.kept.request_media.push_back({i, hash});
    rt.kept.request_images.push_back(std::move(image));
    i += h.tokens;
  }
  return {};
}

// Writes one SVE1 record; false with errno in `err` when the write fell short.
bool write_record(std::FILE* f, std::int32_t tokens, std::int32_t cols, std::int32_t rows,
                  const std::vector<float>& rows_data) {
  vision::Sve1Header h;
  h.tokens = tokens;
  h.cols = cols;
  h.rows = rows;
  // The width is derived from the data: 8192 floats for 4 tokens give 2048. Zero tokens would
  // divide by zero, so they give width 0.
  h.width = tokens >= 1 ? static_cast<std::int32_t>(rows_data.size() / static_cast<size_t>(tokens)) : 0;
  return std::fwrite(&h, 1, sizeof h, f) == sizeof h &&
         std::fwrite(rows_data.data(), sizeof(float), rows_data.size(), f) == rows_data.size();
}

// The temporary file sits in the output's own folder, so the final rename stays within one file
// system. With process 42 and n at 1, "/out/a.bin" becomes "/out/.a.bin.42-1.tmp".
std::string temporary_name(const std::string& output, int n) {
  const size_t slash = output.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
  return folder + "." + base + "." + std::to_string(platform::process_id()) + "-" + std::to_string(n) + ".tmp";
}

// Opens the output's temporary file for writing and notes it; null with the error.
std::FILE* open_temporary(const std::string& output, std::vector<std::pair<std::string, std::string>>& written,
                          std::string& error) {
  // The number of files already noted makes the name unique within the line, even when two outputs
  // are the same.
  const std::string temporary = temporary_name(output, static_cast<int>(written.size()));
  std::FILE* out = platform::file_fopen(temporary, "wb");
  // errno is taken at once, before building the message can change it.
  const int err = errno;
  if (out == nullptr) {
    error = "cannot write " + output + " (errno " + std::to_string(err) + ")";
    return nullptr;
  }
  // Noted only once it is open, so the clean-up in encode_pictures does not touch files this line
  // did not create.
  written.push_back({temporary, output});
  return out;
}

}  // namespace

// A bad file or prompt ends the request with one ERR line and Flow::done, so the engine keeps
// running.
Flow read_geni_media(SessionRequest& r) {
  Runtime& rt = *r.runtime;
  std::uint64_t size = 0;
  std::FILE* f = open_regular(r.file, &size);
  std::string error;
  if (f == nullptr) {
    error = "cannot open " + r.file;
  } else {
    error = read_images(r, f, size);
    std::fclose(f);
  }
  if (error.empty() && r.prompt_len >= 1 && is_placeholder(rt, r.ids[static_cast<size_t>(r.prompt_len - 1)]))
    error = "the prompt must end with text";
  if (!error.empty()) {
    platform::protocol_printf("ERR %s\n", error.c_str());
    std::fflush(stdout);
    return Flow::done;
  }
  return Flow::next;
}

// Reads text up to each image, then the image, then the remaining text. From 0 to a target of 100
// with 20 tokens of image at 40, it reads text to 40, the image to 60 and text to 100.
Flow read_with_media(SessionRequest& r, int64_t target) {
  Runtime& rt = *r.runtime;
  // Idle conversations make room for a read beside running slots.
  if (rt.any_slot_busy()) park_for_read(*r.session_runtime, r.session_runtime->current_session, r.prompt_len - r.read_pos);
  for (const ImageRecord& image : rt.kept.request_images) {
    // Images before read_pos are already in the session's state, and those at or past the target
    // are left for a later call.
    if (image.position < r.read_pos || image.position >= target) continue;
    if (image.position > r.read_pos) {
      const Flow flow = r.read_to(image.position);
      if (flow != Flow::next) return flow;
    }
    const model::Result result =
        r.session().prefill_embeddings(image.embeddings.data(), image.tokens, image.position, image.grid);
    if (!result.ok()) {
      platform::protocol_printf("ERR %s\n", result.message.c_str());
      // A picture the session refuses (its rows do not suit the model) or has no room for leaves
      // the session as it was before the picture: the request ends and the engine goes on.
      if (result.code == model::Result::kNoFit || result.code == model::Result::kRefused) return Flow::done;
      platform::log_error(kServeTag, "%s", result.message.c_str());
      return Flow::fatal;
    }
    r.read_pos = image.position + image.tokens;
    rt.positions_read = std::max(rt.positions_read, r.read_pos);
    r.progress_line("PP", r.read_pos);
  }
  // An image that starts before the target may end past it, as it is read whole; then no text is
  // left to read.
  if (r.read_pos >= target) return Flow::next;
  return r.read_to(target);
}

namespace {

// ENCV: the video's frames in groups of two, one record per group.
void encode_video_line(SessionRuntime& rt, model::ModelSession& session, const std::string& line, std::string& error,
                       std::vector<std::string>& replies, std::vector<std::pair<std::string, std::string>>& written) {
  const auto start = std::chrono::steady_clock::now();
  if (!session.has_vision()) {
    error = "this model reads no video";
    return;
  }
  vision::VideoRequest request;
  std::string video, output;
  if (!vision::parse_encv(line, video, output, request, error)) return;
  // The decoder takes a path, so the file is opened and closed here just to refuse anything that
  // is not a regular file.
  std::FILE* probe = open_regular(video, nullptr);
  if (probe == nullptr) {
    error = "cannot open " + video;
    return;
  }
  std::fclose(probe);
  vision::VideoFrames frames;
  if (!rt.kept.decode_video(video, request, frames, error)) return;
  const int32_t width = vision::packed_width(frames.target_size);
  const int32_t height = vision::packed_height(frames.target_size);
  const size_t frame_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  // The decoder's buffer holds all frames back to back at three bytes a pixel, so the frame count
  // follows from its size; an empty frame size gives 0 instead of a division by zero.
  const auto count = static_cast<int32_t>(frame_bytes > 0 ? frames.frames.size() / frame_bytes : 0);
  // Rounded up, so 5 frames make 3 groups. The check for zero groups below must come before the
  // patch rows are divided by this number.
  const int32_t groups = (count + 1) / 2;
  // One token covers 32 by 32 pixels: a frame of 640 by 352 gives 20 columns and 11 rows, so 220
  // tokens per group.
  const int32_t cols = width / 32, rows = height / 32;
  if (groups == 0) {
    error = "video has no frames";
    return;
  }
  std::vector<float> patches;
  vision::frames_to_patch_rows(frames.frames, count, frames.target_size, vision::PatchConfig{}, patches);
  std::FILE* out = open_temporary(output, written, error);
  if (out == nullptr) return;
  const size_t share = patches.size() / static_cast<size_t>(groups);
  for (int32_t g = 0; g < groups && error.empty(); ++g) {
    std::vector<float> embeddings;
    model::VideoInput in;
    in.patch_rows = patches.data() + static_cast<size_t>(g) * share;
    in.count = share;
    in.width = width;
    in.height = height;
    in.embeddings = &embeddings;
    const model::Result r = session.encode_video(in);
    if (!r.ok()) {
      error = r.message;
    } else if (!write_record(out, cols * rows, cols, rows, embeddings)) {
      error = "short write to " + output;
    }
  }
  // The file is closed on failure too, and the close is checked because buffered data may fail to
  // reach the disk only then. An earlier error keeps its text.
  if (std::fclose(out) != 0 && error.empty()) error = "short write to " + output;
  if (!error.empty()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The reply waits in the list until the rename has worked. Its time includes decoding the video,
  // while an ENC reply leaves out reading the picture file.
  replies.push_back(platform::format_string("ENC OK %d %d %d %lld %s", groups, cols, rows,
                                            static_cast<long long>(ms.count()),
                                            vision::format_times(vision::group_times(frames.indices, frames.fps)).c_str()));
}

}  // namespace

void encode_pictures(SessionRuntime& rt, const std::string& line) {
  model::ModelSession& session = *rt.sessions[static_cast<size_t>(rt.current_session)];
  std::string error;
  std::vector<std::string> replies;
  std::vector<std::pair<std::string, std::string>> written;  // temporary -> output
  if (line.compare(0, 5, "ENCV ") == 0) {
    encode_video_line(rt, session, line, error, replies, written);
  } else {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      const size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      const size_t end = line.find(' ', start);
      words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      at = end == std::string::npos ? line.size() : end;
    }
    // After the command the words must form pairs: five words make two pictures, four are refused.
    // Words are split at spaces, so a path cannot contain one.
    if (words.size() < 3 || (words.size() - 1) % 2 != 0) error = "expected: ENC <image> <out> ...";
    if (error.empty() && !session.has_vision()) {
      // A session without an encoder refuses before it reads a byte: its own refusal comes back
      // without any file of the line being opened.
      const model::Result refused = session.encode_images(model::ImageBatch{});
      error = refused.ok() ? "this model reads no pictures" : refused.message;
    }
    for (size_t i = 1; error.empty() && i + 1 < words.size(); i += 2) {
      const std::string& picture = words[i];
      const std::string& output = words[i + 1];
      std::uint64_t size = 0;
      std::FILE* f = open_regular(picture, &size);
      if (f != nullptr && size > kPictureLimit) {
        std::fclose(f);
        error = "the image " + picture + " is over 2 GiB";
        break;
      }
      std::vector<std::uint8_t> bytes;
      if (f != nullptr) {
        std::uint8_t piece[16384];
        size_t got = 0;
        while ((got = std::fread(piece, 1, sizeof piece, f)) > 0) bytes.insert(bytes.end(), piece, piece + got);
        std::fclose(f);
      }
      if (bytes.empty()) {
        error = "cannot read the image " + picture;
        break;
      }
      const auto start = std::chrono::steady_clock::now();
      std::vector<float> embeddings;
      int32_t tokens = 0;
      model::ImageGrid grid;
      model::ImageBatch batch;
      batch.bytes = bytes.data();
      batch.size = bytes.size();
      batch.embeddings = &embeddings;
      batch.rows = &tokens;
      batch.grid = &grid;
      const model::Result encoded = session.encode_images(batch);
      if (!encoded.ok()) {
        error = encoded.message;
        break;
      }
      std::FILE* out = open_temporary(output, written, error);
      if (out == nullptr) break;
      const bool ok = write_record(out, tokens, grid.cols, grid.rows, embeddings);
      // The close comes first in the test so that it also runs after a failed write; the other way
      // round the stream would stay open.
      if (std::fclose(out) != 0 || !ok) {
        error = "cannot write " + output;
        break;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      replies.push_back(platform::format_string("ENC OK %d %d %d %lld", tokens, grid.cols, grid.rows,
                                                static_cast<long long>(ms.count())));
    }
  }
  // The outputs appear only when the whole line succeeded.
  for (const auto& [temporary, output] : written) {
    if (error.empty() && !platform::file_rename(temporary, output)) {
      error = "cannot write " + output + " (errno " + std::to_string(errno) + ")";
    }
    if (!error.empty()) platform::file_remove(temporary);
  }
  // The tier is refilled after a failed line as well as a good one, because encoding may have run
  // before the error.
  session.refill_tier();
  // One ENC ERR line replaces the replies of the whole line, including those of pictures that were
  // encoded before the failure.
  if (!error.empty()) {
    platform::protocol_printf("ENC ERR %s\n", error.c_str());
  } else {
    for (const std::string& reply : replies) platform::protocol_printf("%s\n", reply.c_str());
  }
  std::fflush(stdout);
}

}  // namespace trevik::program::serve
