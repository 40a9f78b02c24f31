/*
 * Turns a video into evenly spaced RGB frames of one size by decoding it in order and handing the
 * wanted frames to conversion workers. An attempt opens a VideoDecoder, settles frame rate, length
 * and frame count from stream fields or by a counting pass, picks sample numbers, then pulls
 * frames through next_frame until the samples are filled. FFmpeg structs are read by byte offsets
 * from the loaded library's release record, so several checks test those offsets before the values
 * are relied on. NVDEC devices live in a process-wide cache shared by the decoders. The retrying
 * entry points choose a second, CPU-only attempt by the opening words of the error message.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "platform/cpu_topology.h"
#include "vision/input/video.h"

namespace trevik::vision {

namespace {

constexpr int kAvErrorInvalidData = -1094995529;  // -MKTAG('I', 'N', 'D', 'A')

// The offset is in bytes from the start of the struct. It comes from the release record or a fixed
// constant, so a wrong one yields a plausible number rather than a compile error.
int32_t field_i32(const void* p, uint64_t at) {
  return ffmpeg_field<int32_t>(p, at);
}
int64_t field_i64(const void* p, uint64_t at) {
  return ffmpeg_field<int64_t>(p, at);
}

// Reads an AVRational: numerator first, denominator four bytes later. 30000/1001 gives about
// 29.97; a zero denominator gives 0.0, which the frame-rate fallbacks treat as unknown.
double rational(const void* p, uint64_t at) {
  const int32_t num = field_i32(p, at), den = field_i32(p, at + 4);
  return den != 0 ? static_cast<double>(num) / den : 0.0;
}

// The frame-size limit; sizes that are not positive pass (they fail elsewhere).
bool frame_size_ok(int32_t w, int32_t h, const VideoRequest& request, std::string& error) {
  if (w <= 0 || h <= 0) return true;
  // The product is widened to 64 bits first, since 65536 x 65536 would overflow an int32_t. The
  // message counts a megapixel as 1048576 pixels, so a limit of 33554432 reads as 32.
  if (static_cast<int64_t>(w) * h > request.max_frame_pixels) {
    error = "the video's frames are " + std::to_string(w) + "x" + std::to_string(h) + "; the limit is " +
            std::to_string(request.max_frame_pixels >> 20) + " megapixels a frame";
    return false;
  }
  return true;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

unsigned hardware_threads() { return platform::usable_processor_count(); }

bool decode_attempt(const FfmpegLibrary& f, const std::string& path, const VideoRequest& request,
                    VideoFrames& out, std::string& error);

}  // namespace

// open() can fail halfway, so each pointer is tested on its own. Freeing the codec drops only its
// own reference to the NVDEC device; the cached one remains.
VideoDecoder::~VideoDecoder() {
  if (library == nullptr) return;
  if (frame != nullptr) library->av_frame_free(&frame);
  if (packet != nullptr) library->av_packet_free(&packet);
  if (codec != nullptr) library->avcodec_free_context(&codec);
  if (format != nullptr) library->avformat_close_input(&format);
}

// The lock is held through creation, so two threads asking for the same card cannot both build a
// device. The key is the card number alone: a later call gets the cached device whatever context
// it passes. Failures are not cached, so the next call tries again. The returned pointer belongs
// to the cache; callers take their own reference.
AVBufferRef* nvdec_device(const FfmpegLibrary& f, int32_t gpu, void* cuda_context, std::string& note) {
  static std::mutex cache_lock;
  static std::map<int32_t, AVBufferRef*> cache;
  std::lock_guard<std::mutex> guard(cache_lock);
  if (auto it = cache.find(gpu); it != cache.end()) return it->second;
  AVBufferRef* device = nullptr;
  int code = 0;
  if (cuda_context != nullptr) {
    device = f.av_hwdevice_ctx_alloc(kAvHwDeviceTypeCuda);
    if (device == nullptr) {
      code = kAvErrorEnomem;
    } else {
      void* context_record = ffmpeg_field<void*>(device, kBufferRefData);
      void* hwctx =
          context_record != nullptr ? ffmpeg_field<void*>(context_record, f.release.hwdevice_hwctx) : nullptr;
      if (hwctx == nullptr) {
        // A library whose device record does not have this release's layout: no NVDEC.
        code = kAvErrorEnomem;
        f.av_buffer_unref(&device);
      } else {
        // The CUDA context handle is the first member of FFmpeg's CUDA device record, hence offset
        // 0. It must be stored before av_hwdevice_ctx_init, and the context has to outlive the
        // cached device that now uses it.
        set_ffmpeg_field<void*>(hwctx, 0, cuda_context);
        code = f.av_hwdevice_ctx_init(device);
        // av_buffer_unref also nulls the pointer, which is what sends control to the error message
        // below.
        if (code < 0) f.av_buffer_unref(&device);
      }
    }
  } else {
    code = f.av_hwdevice_ctx_create(&device, kAvHwDeviceTypeCuda, std::to_string(gpu).c_str(), nullptr, 0);
    if (code < 0) device = nullptr;
  }
  if (device == nullptr) {
    note = "FFmpeg cannot open GPU " + std::to_string(gpu) + " for NVDEC: " + ffmpeg_error_text(f, code);
    return nullptr;
  }
  cache[gpu] = device;
  return device;
}

bool VideoDecoder::open(const std::string& path, std::string& error, int32_t gpu, void* cuda_context,
                        int64_t gpu_free_bytes) {
  const FfmpegLibrary& f = *library;
  // Only plain files: a request's path must not reach a network protocol or a playlist's references.
  AVDictionary* options = nullptr;
  f.av_dict_set(&options, "protocol_whitelist", "file", 0);
  int code = f.avformat_open_input(&format, path.c_str(), nullptr, &options);
  // avformat_open_input leaves the entries it did not use in the dictionary, so it is freed on
  // success and failure alike.
  f.av_dict_free(&options);
  if (code < 0) {
    // A failed open has already freed the format context; null keeps the destructor from closing
    // it again.
    format = nullptr;
    error = "FFmpeg cannot open the video: " + ffmpeg_error_text(f, code);
    return false;
  }
  code = f.avformat_find_stream_info(format, nullptr);
  if (code < 0) {
    error = "FFmpeg cannot read the video: " + ffmpeg_error_text(f, code);
    return false;
  }
  const AVCodec* decoder = nullptr;
  const int index = f.av_find_best_stream(format, kAvMediaTypeVideo, -1, -1, &decoder, 0);
  if (index < 0 || decoder == nullptr) {
    error = "the file has no video stream FFmpeg can decode";
    return false;
  }
  const uint32_t nb_streams = ffmpeg_field<uint32_t>(format, kFormatNbStreams);
  AVStream** streams = ffmpeg_field<AVStream**>(format, kFormatStreams);
  stream = static_cast<uint32_t>(index) < nb_streams && streams != nullptr ? streams[index] : nullptr;
  // Doubles as a test of the offsets: a real stream has a positive time base denominator, which
  // sits four bytes into the rational.
  if (stream == nullptr || field_i32(stream, f.release.stream_time_base + 4) <= 0) {
    error = f.description + ": layout check failed";
    return false;
  }
  stream_index = index;
  codec = f.avcodec_alloc_context3(decoder);
  packet = f.av_packet_alloc();
  frame = f.av_frame_alloc();
  if (codec == nullptr || packet == nullptr || frame == nullptr) {
    error = "FFmpeg is out of memory";
    return false;
  }
  const AVCodecParameters* params = ffmpeg_field<const AVCodecParameters*>(stream, f.release.stream_codecpar);
  code = f.avcodec_parameters_to_context(codec, params);
  if (code < 0) {
    error = "FFmpeg cannot set up the decoder: " + ffmpeg_error_text(f, code);
    return false;
  }
  if (gpu >= 0) {
    const int64_t w = field_i32(params, f.release.codecpar_width),
                  h = field_i32(params, f.release.codecpar_height);
    // Estimated NVDEC memory: 1.5 bytes a pixel times 80, plus 64 MiB. For 1920x1080 that is
    // 248832000 + 67108864 = 315940864 bytes, shown as 301 MiB. An unknown frame size gives 0 and
    // passes; a negative gpu_free_bytes skips the comparison.
    const int64_t need = w > 0 && h > 0 ? ((w * h * 3) / 2) * 80 + 67108864 : 0;
    if (gpu_free_bytes < 0 || need <= gpu_free_bytes) {
      // The device must be attached before avcodec_open2. The codec gets a reference of its own,
      // which it releases when freed. With no device, opening carries on with the CPU and
      // nvdec_note keeps the reason.
      if (AVBufferRef* device = nvdec_device(f, gpu, cuda_context, nvdec_note); device != nullptr)
        set_ffmpeg_field<AVBufferRef*>(codec, f.release.codec_hw_device_ctx, f.av_buffer_ref(device));
    } else {
      nvdec_note = "NVDEC needs about " + std::to_string(need >> 20) + " MiB, GPU " + std::to_string(gpu) +
                   " can spare " + std::to_string(gpu_free_bytes >> 20);
    }
  }
  AVDictionary* codec_options = nullptr;
  const unsigned threads = std::min(8u, platform::usable_processor_count());
  f.av_dict_set(&codec_options, "threads", std::to_string(threads).c_str(), 0);
  code = f.avcodec_open2(codec, decoder, &codec_options);
  f.av_dict_free(&codec_options);
  if (code < 0) {
    error = "FFmpeg cannot open the decoder: " + ffmpeg_error_text(f, code);
    return false;
  }
  return true;
}

// Drains the decoder before feeding it, because one packet may yield several frames or none. The
// previous frame's buffers are released first, so a caller that wants to keep a frame must clone
// or copy it before the next call.
int VideoDecoder::next_frame(std::string& error) {
  const FfmpegLibrary& f = *library;
  f.av_frame_unref(frame);
  int r = f.avcodec_receive_frame(codec, frame);
  while (r == kAvErrorEagain) {
    // No more packets can come, so asking again would loop forever.
    if (input_done) return 0;
    if (f.av_read_frame(format, packet) < 0) {
      input_done = true;
      // A null packet switches the decoder to draining: it hands out the frames it still holds and
      // then reports end of file. Any read failure, not just the end of the file, leads here.
      f.avcodec_send_packet(codec, nullptr);
    } else {
      if (ffmpeg_field<int32_t>(packet, kPacketStreamIndex) == stream_index) {
        // A packet the decoder refuses for anything but bad data would be lost
        // and shift every later frame number.
        const int sent = f.avcodec_send_packet(codec, packet);
        if (sent < 0 && sent != kAvErrorInvalidData) {
          f.av_packet_unref(packet);
          // decode_video_frames_with matches the words "FFmpeg cannot decode" to choose the CPU
          // retry, so the wording here and below is part of the logic.
          error = "FFmpeg cannot decode the video: " + ffmpeg_error_text(f, sent);
          return -1;
        }
      }
      f.av_packet_unref(packet);
    }
    r = f.avcodec_receive_frame(codec, frame);
  }
  if (r == kAvErrorEof) return 0;
  if (r < 0) {
    error = "FFmpeg cannot decode the video: " + ffmpeg_error_text(f, r);
    return -1;
  }
  return 1;
}

// Spaces the samples by (n - 1) / (k - 1), so the first and last frames are both included. With n
// = 8 and k = 4 the step is 2.33 and the result 0, 2, 5, 7. For k no larger than n the numbers
// strictly increase, which the decode loop needs, as it moves forward only.
std::vector<int64_t> sample_indices(int64_t n, int64_t k) {
  std::vector<int64_t> indices;
  if (k <= 0) return indices;
  if (k == 1) return {0};
  const double step = static_cast<double>(n - 1) / static_cast<double>(k - 1);
  for (int64_t i = 0; i < k - 1; ++i) indices.push_back(static_cast<int64_t>(std::nearbyint(i * step)));
  // Added exactly rather than computed, so rounding cannot push the last number past n - 1.
  indices.push_back(n - 1);
  return indices;
}

namespace {

// One full attempt with the device the request names. Limits are checked as early as their values
// are known, before the output buffer is allocated. Failures up to the frame count leave `out`
// untouched; later ones can leave it partly filled.
bool decode_attempt(const FfmpegLibrary& f, const std::string& path, const VideoRequest& request,
                    VideoFrames& out, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  VideoDecoder main(&f);
  if (!main.open(path, error, request.gpu, request.cuda_context, request.gpu_free_bytes)) return false;
  const FfmpegRelease& rel = f.release;
  const AVStream* st = main.stream;
  const void* params = ffmpeg_field<const void*>(st, rel.stream_codecpar);
  const int32_t par_w = field_i32(params, rel.codecpar_width), par_h = field_i32(params, rel.codecpar_height);
  if (!frame_size_ok(par_w, par_h, request, error)) return false;
  const double time_base = rational(st, rel.stream_time_base);
  const int64_t stream_duration = field_i64(st, rel.stream_duration);
  const int64_t nb_frames = field_i64(st, rel.stream_nb_frames);
  const int64_t format_duration = field_i64(main.format, rel.format_duration);
  double fps = rational(st, rel.stream_avg_frame_rate);
  if (!(fps > 0.0)) fps = rational(st, rel.stream_r_frame_rate);
  if (!(fps > 0.0)) fps = 24.0;
  double seconds = 0.0;
  // The stream duration counts time base units: 900000 at 1/90000 is 10 s. The container's is in
  // microseconds. FFmpeg marks an unknown duration with a negative value, so the tests for > 0
  // skip it. If nothing is known, seconds stays 0 and the frame count is the limit that applies.
  if (stream_duration > 0)
    seconds = stream_duration * time_base;
  else if (format_duration > 0)
    seconds = format_duration / 1000000.0;
  else if (nb_frames > 0)
    seconds = nb_frames / fps;
  if (seconds > request.max_seconds) {
    error = "the video is " + std::to_string(static_cast<int64_t>(std::ceil(seconds))) +
            " s long; the limit is " + std::to_string(static_cast<int64_t>(request.max_seconds)) + " s";
    return false;
  }
  int64_t n = nb_frames;
  if (n <= 0) n = std::llround(seconds * fps);
  if (n <= 0) {
    // Last resort: decode the whole video once just to count. It needs its own decoder because
    // `main` must still be at the first frame, and it runs on the CPU.
    VideoDecoder counter(&f);
    if (!counter.open(path, error, -1, nullptr, -1)) return false;
    n = 0;
    for (;;) {
      const int got = counter.next_frame(error);
      if (got < 0) return false;
      if (got == 0) break;
      if (!frame_size_ok(field_i32(counter.frame, kFrameWidth), field_i32(counter.frame, kFrameHeight),
                         request, error))
        return false;
      // Stopping at one past the limit is enough for the check below to refuse the video.
      if (++n > request.max_video_frames) break;
    }
  }
  if (n <= 0) {
    error = "the video has no frames";
    return false;
  }
  if (n > request.max_video_frames) {
    error = "the video has more than " + std::to_string(request.max_video_frames) + " frames";
    return false;
  }

  out = VideoFrames{};
  out.frame_count = n;
  out.fps = fps;
  // Duration times the requested rate, raised to min_frames, then capped by max_frames and n. 300
  // frames at 30 fps sampled at 2 fps give 20. The caps win: a 3-frame video with min_frames 4
  // gives 3.
  const int64_t k = std::min({std::max(static_cast<int64_t>(static_cast<double>(n) / fps * request.fps),
                                       static_cast<int64_t>(request.min_frames)),
                              static_cast<int64_t>(request.max_frames), n});
  out.indices = sample_indices(n, k);

  FrameConverter converter(&f, &out, k);
  std::string loop_error;
  int64_t j = 0, i = 0;
  int32_t W = 0, H = 0;
  // `i` is the decode-order number of the frame just received and `j` the next slot to fill. There
  // is no seeking: unwanted frames are decoded and dropped, so the numbering stays exact.
  while (j < k && loop_error.empty()) {
    const int got = main.next_frame(loop_error);
    if (got != 1) break;
    if (i != out.indices[j]) {
      ++i;
      continue;
    }
    AVFrame* fr = main.frame;
    // A second test of the offsets: the first sampled frame must have the size the stream
    // parameters gave. It comes before cropping, which can change the frame's size.
    if (j == 0 && par_w > 0 &&
        (field_i32(fr, kFrameWidth) != par_w || field_i32(fr, kFrameHeight) != par_h)) {
      loop_error = f.description + ": layout check failed";
      break;
    }
    if (!frame_size_ok(field_i32(fr, kFrameWidth), field_i32(fr, kFrameHeight), request, loop_error)) break;
    f.av_frame_apply_cropping(fr, 0);
    const int32_t fw = field_i32(fr, kFrameWidth), fh = field_i32(fr, kFrameHeight);
    if (fw <= 0 || fh <= 0 || field_i32(fr, kFrameFormat) < 0) {
      loop_error = "FFmpeg returned an empty frame";
      break;
    }
    if (!frame_size_ok(fw, fh, request, loop_error)) break;
    const bool cuda = field_i32(fr, kFrameFormat) == rel.pix_fmt_cuda;
    // The first sampled frame settles the decoder label, the source and target sizes and the
    // buffer; later frames are all fitted to the same W and H.
    if (j == 0) {
      out.source_width = fw;
      out.source_height = fh;
      if (cuda)
        out.decoder = "nvdec";
      else if (request.gpu < 0)
        out.decoder = "cpu";
      else
        out.decoder =
            "cpu, " + (!main.nvdec_note.empty() ? main.nvdec_note : std::string("NVDEC refused the stream"));
      out.target_size = video_target_size(static_cast<int32_t>(k), fw, fh, request);
      W = packed_width(out.target_size);
      H = packed_height(out.target_size);
      if (W == 0) {
        loop_error =
            "the video's frames are " + std::to_string(fw) + "x" + std::to_string(fh) + ", too narrow";
        break;
      }
      // k is 64-bit, so the whole product is. 64 samples of 640x352 make 14417920 pixels, or
      // 43253760 bytes of RGB.
      const int64_t pixels = k * W * H;
      if (pixels > request.max_sampled_pixels) {
        loop_error = "the video's sampled frames would hold " + std::to_string(pixels >> 20) +
                     " megapixels; the limit is " + std::to_string(request.max_sampled_pixels >> 20);
        break;
      }
      // Sized in full before the workers start, since they write into slots of this buffer and a
      // later reallocation would pull it from under them.
      out.frames.resize(static_cast<size_t>(pixels) * 3);
      converter.start(hardware_threads());
    }
    ConvertItem item;
    item.slot = j;
    // Colour details are taken from the decoded frame, because av_hwframe_transfer_data copies
    // pixels and not these properties to the host frame.
    item.colorspace = field_i32(fr, rel.frame_colorspace);
    item.color_range = field_i32(fr, rel.frame_color_range);
    if (cuda) {
      const auto t0 = std::chrono::steady_clock::now();
      AVFrame* host = f.av_frame_alloc();
      const int code = host == nullptr ? -1 : f.av_hwframe_transfer_data(host, fr, 0);
      out.gpu_copy_ms += ms_since(t0);
      if (code < 0) {
        if (host != nullptr) f.av_frame_free(&host);
        loop_error = "copying a decoded frame from the GPU failed: " + ffmpeg_error_text(f, code);
        break;
      }
      item.frame = host;
    } else {
      // The clone takes its own references to the pixel buffers, so next_frame can unref
      // main.frame while a worker still reads them.
      item.frame = f.av_frame_clone(fr);
      if (item.frame == nullptr) {
        loop_error = "FFmpeg is out of memory";
        break;
      }
    }
    // Ownership of the frame passes to the converter with the item.
    converter.push(item);
    ++j;
    ++i;
  }
  // Runs however the loop ended, and before the buffer is shortened below. A decoding error is
  // reported ahead of a conversion error.
  const std::string convert_error = converter.stop();
  if (!loop_error.empty()) {
    error = loop_error;
    return false;
  }
  if (!convert_error.empty()) {
    error = convert_error;
    return false;
  }
  if (j == 0) {
    error = "no frame of the video could be decoded";
    return false;
  }
  // The video may end before its declared or estimated count. If 18 of 20 samples arrived, the two
  // empty slots are cut off here, while frame_count keeps the earlier figure.
  out.indices.resize(static_cast<size_t>(j));
  out.frames.resize(static_cast<size_t>(j) * W * H * 3);
  out.total_ms = ms_since(start);
  return true;
}

}  // namespace

bool decode_video_frames_with(const FfmpegLibrary* library, const std::string& off_reason,
                              const std::string& path, const VideoRequest& request, VideoFrames& out,
                              std::string& error) {
  if (library == nullptr) {
    error = "this process cannot read video: " + off_reason;
    return false;
  }
  if (decode_attempt(*library, path, request, out, error)) return true;
  // Only errors met while decoding or copying from the card are retried. Limits, unreadable files
  // and layout failures would not change on the CPU, so they return at once.
  if (request.gpu < 0 ||
      (error.rfind("FFmpeg cannot decode", 0) != 0 && error.rfind("copying a decoded frame", 0) != 0))
    return false;
  // Saved because the second attempt reuses `error`. If that attempt fails too, the caller sees
  // the CPU's message, not this one.
  const std::string first = error;
  VideoRequest cpu = request;
  cpu.gpu = -1;
  cpu.cuda_context = nullptr;
  error.clear();
  if (!decode_attempt(*library, path, cpu, out, error)) return false;
  // Set after the attempt, which resets `out` and writes a plain "cpu" label.
  out.decoder = "cpu, NVDEC failed: " + first;
  return true;
}

// A single attempt with no CPU retry, so an NVDEC failure in mid-stream reaches the caller.
bool decode_video(const std::string& path, const VideoRequest& request, VideoFrames& out,
                  std::string& error) {
  std::string reason;
  const FfmpegLibrary* library = ffmpeg_library(reason);
  if (library == nullptr) {
    error = "this process cannot read video: " + reason;
    return false;
  }
  return decode_attempt(*library, path, request, out, error);
}

bool decode_video_frames(const std::string& path, const VideoRequest& request, VideoFrames& out,
                         std::string& error) {
  std::string reason;
  const FfmpegLibrary* library = ffmpeg_library(reason);
  return decode_video_frames_with(library, reason, path, request, out, error);
}

}  // namespace trevik::vision
