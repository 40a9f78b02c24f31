/*
 * Turns decoded FFmpeg frames into resized RGB pictures on a small pool of worker threads. push()
 * hands a frame to a bounded queue, run() takes it off on a worker, and convert_frame() writes the
 * pixels into that frame's slot of the shared result. The queue, the flags and the first error are
 * guarded by one mutex, which is released while a frame is being converted. Frames go in after
 * start(), and stop() lets the workers drain the queue, joins them and returns the first error.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "vision/input/video.h"

namespace trevik::vision {

FrameConverter::~FrameConverter() {
  stop();
}

// Uses a quarter of the hardware threads, between 1 and 8: 3 threads give 1 worker, 16 give 4 and
// 64 give 8.
int64_t FrameConverter::worker_count(unsigned hardware_threads) {
  if (hardware_threads <= 3) return 1;
  return std::min<int64_t>(8, hardware_threads / 4);
}

void FrameConverter::start(unsigned hardware_threads) {
  const int64_t t = worker_count(hardware_threads);
  queue_limit = 2 * t;
  const int64_t n = std::min(samples, t);
  // Holding the lock while the threads are created keeps the new workers waiting at the top of
  // run() until the whole pool exists.
  std::lock_guard<std::mutex> guard(lock);
  started = true;
  for (int64_t i = 0; i < n; ++i) workers.emplace_back([this] { run(); });
}

void FrameConverter::run() {
  SwsState state;
  double total_ms = 0.0;
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    // The stop flag is looked at only when the queue is empty, so frames queued before stop() are
    // still converted. Looping around the wait also covers spurious wake-ups and another worker
    // taking the item first.
    while (queue.empty()) {
      if (stopping) {
        guard.unlock();
        if (state.context != nullptr) library->sws_freeContext(state.context);
        guard.lock();
        // Keeps the time of the busiest worker, not the sum: workers that spent 80 ms and 120 ms
        // report 120.
        max_worker_ms = std::max(max_worker_ms, total_ms);
        return;
      }
      not_empty.wait(guard);
    }
    // From here this worker owns the frame and releases it after the conversion, whether or not
    // that succeeded.
    ConvertItem item = queue.front();
    queue.pop_front();
    not_full.notify_one();
    guard.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    std::string error = convert_frame(*this, item, state);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    library->av_frame_free(&item.frame);
    guard.lock();
    if (!error.empty() && first_error.empty()) first_error = error;
  }
}

// Takes ownership of the frame: it is either queued for a worker or freed here when the converter
// is stopping. Blocks while the queue is full, which bounds the number of decoded frames held in
// memory.
void FrameConverter::push(ConvertItem item) {
  std::unique_lock<std::mutex> guard(lock);
  while (static_cast<int64_t>(queue.size()) >= queue_limit) {
    if (stopping) {
      library->av_frame_free(&item.frame);
      return;
    }
    not_full.wait(guard);
  }
  if (stopping) {
    library->av_frame_free(&item.frame);
    return;
  }
  queue.push_back(item);
  not_empty.notify_one();
}

// May be called again, as the destructor does: the worker list and queue are then empty and the
// same error is returned. Once start() has run, every call writes to result, so result must still
// exist when the converter is destroyed.
std::string FrameConverter::stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  not_empty.notify_all();
  not_full.notify_all();
  // Joining happens without the lock because each worker needs it to finish its last item and
  // record its time.
  for (std::thread& t : workers) t.join();
  workers.clear();
  std::lock_guard<std::mutex> guard(lock);
  for (ConvertItem& item : queue) library->av_frame_free(&item.frame);
  queue.clear();
  if (started) result->convert_ms = max_worker_ms;
  return first_error;
}

// Returns an empty string on success, otherwise the reason. The state belongs to one worker and
// carries its scaler context from frame to frame, so no lock is needed for it.
std::string convert_frame(FrameConverter& converter, const ConvertItem& item, SwsState& state) {
  const FfmpegLibrary& f = *converter.library;
  const AVFrame* frame = item.frame;
  const int32_t w = ffmpeg_field<int32_t>(frame, kFrameWidth);
  const int32_t h = ffmpeg_field<int32_t>(frame, kFrameHeight);
  int32_t format = ffmpeg_field<int32_t>(frame, kFrameFormat);
  if (w < 1 || h < 1) return "FFmpeg returned an empty frame";
  const uint8_t* planes[8];
  int strides[8];
  for (int i = 0; i < 8; ++i) {
    planes[i] = ffmpeg_field<const uint8_t*>(frame, kFrameData + 8 * i);
    strides[i] = ffmpeg_field<int32_t>(frame, kFrameLinesize + 4 * i);
  }

  std::vector<uint8_t> repacked;
  // NV12 and P010 keep U and V interleaved in one plane; both are rewritten as three separate
  // planes. Odd sizes round the chroma up: a 5x3 frame has 15 luma samples and two 3x2 chroma
  // planes, 27 samples in all.
  if (format == kPixFmtNv12 || format == f.release.pix_fmt_p010le) {
    if (planes[0] == nullptr || planes[1] == nullptr) return "FFmpeg returned an incomplete frame";
    const bool wide = format != kPixFmtNv12;
    const size_t e = wide ? 2 : 1;
    const size_t cw = (static_cast<size_t>(w) + 1) / 2, ch = (static_cast<size_t>(h) + 1) / 2;
    const size_t luma = static_cast<size_t>(w) * h;
    repacked.assign((luma + cw * ch * 2) * e + 16, 0);
    uint8_t* y = repacked.data();
    uint8_t* u = y + luma * e;
    uint8_t* v = u + cw * ch * e;
    for (int32_t r = 0; r < h; ++r) {
      const uint8_t* src = planes[0] + static_cast<ptrdiff_t>(r) * strides[0];
      if (!wide) {
        std::memcpy(y + static_cast<size_t>(r) * w, src, static_cast<size_t>(w));
      } else {
        for (int32_t x = 0; x < w; ++x) {
          uint16_t s;
          std::memcpy(&s, src + 2 * x, 2);
          // P010 stores its 10 bits at the top of each 16-bit word, while the planar format wants
          // them at the bottom: 0xFFC0 becomes 1023.
          s = static_cast<uint16_t>(s >> 6);
          std::memcpy(y + (static_cast<size_t>(r) * w + x) * 2, &s, 2);
        }
      }
    }
    for (size_t r = 0; r < ch; ++r) {
      const uint8_t* src = planes[1] + static_cast<ptrdiff_t>(r) * strides[1];
      for (size_t x = 0; x < cw; ++x) {
        if (!wide) {
          u[r * cw + x] = src[2 * x];
          v[r * cw + x] = src[2 * x + 1];
        } else {
          uint16_t a, b;
          std::memcpy(&a, src + 4 * x, 2);
          std::memcpy(&b, src + 4 * x + 2, 2);
          a = static_cast<uint16_t>(a >> 6);
          b = static_cast<uint16_t>(b >> 6);
          std::memcpy(u + (r * cw + x) * 2, &a, 2);
          std::memcpy(v + (r * cw + x) * 2, &b, 2);
        }
      }
    }
    for (int i = 0; i < 8; ++i) planes[i] = nullptr, strides[i] = 0;
    planes[0] = y;
    planes[1] = u;
    planes[2] = v;
    strides[0] = static_cast<int>(e * w);
    strides[1] = strides[2] = static_cast<int>(e * cw);
    format = wide ? kPixFmtYuv420p10le : kPixFmtYuv420p;
  }

  // The context is rebuilt only when the size or format changes. After a failed creation it stays
  // null, so the next frame tries again.
  if (state.context == nullptr || state.width != w || state.height != h || state.format != format) {
    if (state.context != nullptr) f.sws_freeContext(state.context);
    state.context =
        f.sws_getContext(w, h, format, w, h, kPixFmtRgb24, kSwsBilinear, nullptr, nullptr, nullptr);
    state.width = w;
    state.height = h;
    state.format = format;
    // Marks the colour settings as not yet applied, since a new context starts with its own
    // defaults.
    state.colorspace = state.color_range = -1;
    if (state.context == nullptr) return "FFmpeg cannot convert the video's pixel format";
  }
  if (item.colorspace != state.colorspace || item.color_range != state.color_range) {
    int* inv_table = nullptr;
    int* table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (f.sws_getColorspaceDetails(state.context, &inv_table, &src_range, &table, &dst_range, &brightness,
                                   &contrast, &saturation) >= 0) {
      // Range 1 is limited and 2 is full; for other values the range reported by the context is
      // kept.
      if (item.color_range == 1) src_range = 0;
      if (item.color_range == 2) src_range = 1;
      f.sws_setColorspaceDetails(state.context, f.sws_getCoefficients(item.colorspace), src_range, table,
                                 dst_range, brightness, contrast, saturation);
    }
    state.colorspace = item.colorspace;
    state.color_range = item.color_range;
  }

  // Pads each row to a multiple of 16 pixels for the scaler: a width of 100 gives 336 bytes a row
  // instead of 300.
  const size_t stride = ((static_cast<size_t>(w) + 15) / 16) * 48;
  RgbImage rgb;
  rgb.width = w;
  rgb.height = h;
  rgb.rgb.resize(stride * h);
  uint8_t* dst[4] = {rgb.rgb.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  // Anything but the full height means rows were left unwritten.
  if (f.sws_scale(state.context, planes, strides, 0, h, dst, dst_stride) != h)
    return "FFmpeg cannot convert the video's pixel format";
  const size_t row = static_cast<size_t>(w) * 3;
  // Closes the padding gaps in place. Rows must move in ascending order so that none is
  // overwritten before it is read, and memmove is needed because a row's old and new places can
  // overlap.
  if (stride != row)
    for (int32_t r = 1; r < h; ++r) std::memmove(rgb.rgb.data() + r * row, rgb.rgb.data() + r * stride, row);
  rgb.rgb.resize(row * h);

  VideoFrames& out = *converter.result;
  const int32_t W = packed_width(out.target_size), H = packed_height(out.target_size);
  const RgbImage sized = resize_image(rgb, W, H);
  const size_t bytes = static_cast<size_t>(W) * H * 3;
  // Each frame goes to the position given by its slot, so the order in which workers finish does
  // not matter. The output buffer must already be large enough for that slot.
  std::memcpy(out.frames.data() + static_cast<size_t>(item.slot) * bytes, sized.rgb.data(), bytes);
  return {};
}

}  // namespace trevik::vision
