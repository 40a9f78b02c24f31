/*
 * Turns control vector files into one steering table for the kernels. The scaled directions of all
 * files are first summed by layer, then the layers of the chosen range are either copied as they
 * are (add) or split into a unit direction and its length (project). The table goes to cvec_set,
 * and only after that succeeds is the state string written.
 */
#include "models/qwen4exp/control_vectors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "kernels/dense/cvec.h"
#include "models/qwen4exp/start_checks.h"
#include "pack/gguf.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr char kPrefix[] = "direction.";
// sizeof counts the closing zero byte, so this is 11 - 1 = 10.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

// Adds one file's scaled directions into the sums; false with the reason.
bool add_file(const ControlVector& cv, int64_t layers, int64_t width, std::vector<float>& sum,
              std::vector<bool>& has, std::string& error) {
  // Opening a file can throw; the catch below turns that into an error line. Rows summed before a
  // failure stay in `sum`, so the caller must drop it.
  try {
    pack::GgufFile file(cv.path);
    const pack::GgufValue* arch = file.find("general.architecture");
    if (arch == nullptr || arch->type != pack::gguf_type::STRING || arch->text != "controlvector") {
      error = cv.path + ": not a control vector GGUF (general.architecture is not 'controlvector')";
      return false;
    }
    const pack::GgufValue* hint = file.find("controlvector.model_hint");
    if (hint != nullptr && hint->text != "qwen4exp")
      platform::log_warning(kGenerateTag, "%s was made for '%s', not qwen4exp", cv.path.c_str(),
                            hint->text.c_str());
    int64_t counted = 0;
    for (const pack::GgufTensor& t : file.tensors) {
      if (t.name.size() <= 9 || t.name.compare(0, kPrefixLength, kPrefix) != 0) continue;
      // A name without a number parses as 0 and is skipped like layer 0. Layers the model does not
      // have are skipped too, without a message.
      const long n = std::strtol(t.name.c_str() + kPrefixLength, nullptr, 10);
      if (n <= 0 || n >= layers) continue;  // layer 0 is never steered
      uint64_t values = 1;
      for (uint64_t d : t.dims) values *= d;
      if (t.type != 0 || values != static_cast<uint64_t>(width)) {
        error = cv.path + ": " + t.name + " must be " + std::to_string(width) + " f32";
        return false;
      }
      const uint8_t* data = file.tensor_data(t);
      if (data < file.data || data + 4 * width > file.data + file.size) {
        error = cv.path + ": " + t.name + " lies past the end of the file";
        return false;
      }
      float* row = sum.data() + static_cast<size_t>(n) * static_cast<size_t>(width);
      for (int64_t i = 0; i < width; ++i) {
        float v = 0;
        std::memcpy(&v, data + 4 * i, 4);
        // Files add up: values 4 and 1 with scales 0.5 and 2 give 2 + 2 = 4.
        row[i] += cv.scale * v;
      }
      has[static_cast<size_t>(n)] = true;
      ++counted;
    }
    // Also reached when the file has directions but none for a layer that can be steered.
    if (counted == 0) {
      error = cv.path + ": no direction.<layer> tensors";
      return false;
    }
  } catch (const std::exception& e) {
    error = cv.path + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace

bool control_vectors(const Options& o, const ModelGeometry& shape, std::string& state, std::string& error) {
  const int64_t W = shape.hidden, N = shape.layers;
  if (W < 1 || N < 1) {
    error = "the model has no layers to steer";
    return false;
  }
  std::vector<float> sum(static_cast<size_t>(N * W), 0.0f);
  std::vector<bool> has(static_cast<size_t>(N), false);
  for (const ControlVector& cv : o.control_vectors)
    if (!add_file(cv, N, W, sum, has, error)) return false;

  // The range is inclusive and starts at 1 or later. With 48 layers, a last layer of 0 or 60
  // becomes 47, and 20 stays 20.
  const int32_t A = std::max(o.cvec_first, 1);
  const int32_t B = o.cvec_last < 1 || o.cvec_last >= N ? static_cast<int32_t>(N - 1) : o.cvec_last;
  const bool project = o.cvec_add == 0;
  const int32_t L = o.cvec_layer;
  // A single direction exists only in project mode; a negative cvec_layer means each layer uses
  // its own. Layer 0 is always refused below, since add_file never marks it.
  const bool single = project && L >= 0;
  if (single && (L >= N || !has[static_cast<size_t>(L)])) {
    error = "--cvec-dir single:" + std::to_string(L) + ": the vector has no direction for that layer";
    return false;
  }
  std::vector<float> out(static_cast<size_t>(N * W), 0.0f);
  std::vector<float> scale(static_cast<size_t>(N), 0.0f);
  int32_t steered = 0;
  for (int64_t n = A; n <= B; ++n) {
    // `s` is the row read and `n` the row written: in single mode every layer of the range gets a
    // copy of row L.
    const int64_t s = single ? L : n;
    if (!has[static_cast<size_t>(s)]) continue;
    const float* src = sum.data() + s * W;
    float* dst = out.data() + n * W;
    if (!project) {
      scale[static_cast<size_t>(n)] = 1.0f;
      std::copy(src, src + W, dst);
    } else {
      // A row of 3 and 4 has the norm 5, so it is stored as 0.6 and 0.8 with scale 5.
      double squares = 0;
      for (int64_t i = 0; i < W; ++i) squares += static_cast<double>(src[i]) * src[i];
      const double norm = std::sqrt(squares);
      // Written this way round so that a NaN norm is skipped as well as zero. Such a layer keeps
      // scale 0 and is not counted as steered.
      if (!(norm > 0)) continue;
      scale[static_cast<size_t>(n)] = static_cast<float>(norm);
      for (int64_t i = 0; i < W; ++i) dst[i] = static_cast<float>(src[i] / norm);
    }
    ++steered;
  }
  // B can lie below A, for example with first 30 and last 20, or in a model of one layer.
  if (B < A || steered == 0) {
    error = "the control vector has no direction in layers " + std::to_string(A) + ".." + std::to_string(B);
    return false;
  }
  if (!kernels::cvec_set(out, scale, project ? 0 : 1, A, B, W, shape.hc_count, error)) return false;
  // Gives for example "add:4-20" or "project:1-47:single12".
  state = std::string(project ? "project" : "add") + ":" + std::to_string(A) + "-" + std::to_string(B) +
          (single ? ":single" + std::to_string(L) : "");
  platform::log_info(kGenerateTag, "control vector mode = %s, dir = %s, layers %d..%d (%d steered)",
                     project ? "project" : "add", single ? "single" : "per-layer", A, B, steered);
  return true;
}

}  // namespace trevik::models::qwen4exp::generate
