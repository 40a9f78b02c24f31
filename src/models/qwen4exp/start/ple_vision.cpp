/*
 * Readies three things the later start stages borrow: the n-gram table with its PLE tensors bound
 * into the session, the image encoder, and a zeroed device buffer for the top-k parts. Control
 * enters at ple_vision, which keeps the table and the buffers as locals, publishes pointers to
 * them in the Context and the session state, and then calls next_stage from inside the same frame.
 * The borrowed pointers are therefore valid only until that call returns, and are cleared on the
 * way out. A model without the PLE key skips the table and the binding but still gets the encoder
 * object and the parts buffer.
 */
#include <cuda_runtime.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "ngram/ple_table.h"
#include "pack/dense_index.h"
#include "pack/gguf.h"
#include "platform/disk_kind.h"
#include "platform/log.h"
#include "vision/gpu_encoder.h"
#include "vision/vision_host.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr const char* kPleKey = "blk.1.ple_key.weight";
// ple_bind_tensors picks these by index (0 key, 1 value, 2-4 norms, 5 conv1d), so a change of
// order here must be repeated there.
constexpr const char* kPleTensors[6] = {"blk.1.ple_key.weight",        "blk.1.ple_value.weight",
                                        "blk.1.ple_norm_key.weight",   "blk.1.ple_norm_query.weight",
                                        "blk.1.ple_norm_conv.weight",  "blk.1.ple_conv1d.weight"};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns 1 so that a caller can log and leave the stage in a single return statement.
int stage_error(const std::string& text) {
  platform::log_error(kGenerateTag, "%s", text.c_str());
  return 1;
}

const void* data_of(const pack::DenseTensor& t) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(t.address));
}

// Device blocks of the stage, freed when the chain returns.
struct StageBlocks {
  // Holds successful allocations only; take() hands out raw pointers that stay owned by this list.
  std::vector<void*> blocks;
  ~StageBlocks() {
    for (void* p : blocks) cudaFree(p);
  }
  // Null means the allocation failed. The cudaGetLastError call resets the runtime's recorded
  // error, so that a later check does not report this one as its own.
  void* take(uint64_t bytes) {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess) {
      cudaGetLastError();
      return nullptr;
    }
    blocks.push_back(p);
    return p;
  }
};

// Loads the projector into the encoder, stages its weights and encodes one grey picture of the
// largest side through the request path; the borrowed region is released either way.
int stage_image_encoder(const Context& c, vision::GpuEncoder* encoder, int slots) {
  const auto started = std::chrono::steady_clock::now();
  const pack::PackSection& section = c.sections->vision_mmproj;
  std::string error;
  {
    // The projector is closed at the end of this block; everything after it works on the encoder
    // alone.
    vision::ProjectorFile projector;
    bool ok = false;
    if (section.size() == 0)
      error = c.options->model_files.front() + " has no vision/mmproj section";
    else
      ok = projector.open(section, error, "qwen3vl_merger") && vision::gpu_encoder_load(encoder, projector, true, error) &&
           vision::gpu_encoder_init(encoder, error);
    if (!ok) return stage_error("the image encoder: " + error);
  }
  const uint64_t region_bytes = vision::gpu_encoder_region_bytes(encoder, slots);
  void* region = nullptr;
  if (cudaMalloc(&region, region_bytes) != cudaSuccess) {
    cudaGetLastError();
    return stage_error("the image encoder warm-up: out of device memory");
  }
  // The encoder has to let go of the region before the memory is freed. Every return below the
  // allocation goes through this lambda once.
  const auto release = [&] {
    vision::gpu_encoder_release_region(encoder);
    cudaFree(region);
  };
  if (!vision::gpu_encoder_stage(encoder, region, region_bytes, slots, error)) {
    release();
    return stage_error("the image encoder warm-up: " + error);
  }
  const int32_t side = image_warmup_side();
  vision::RgbImage picture;
  picture.width = picture.height = side;
  // Three bytes per pixel at mid-grey (0x80 = 128). The cast comes first so that the product is
  // formed in size_t: a side of 1024 would give 3,145,728 bytes.
  picture.rgb.assign(static_cast<size_t>(side) * side * 3, 0x80);
  vision::PictureGrid grid;
  std::vector<float> rows, out;
  // The comma expression drops the result of picture_patch_rows and yields true, so the chain
  // stops only on a failed grid or a failed encode, and the encode never sees an unfilled grid.
  const bool encoded = vision::picture_grid(side, side, grid, error) &&
                       (vision::picture_patch_rows(picture, grid, rows), true) &&
                       vision::gpu_encoder_encode(encoder, rows, grid.size, out);
  if (!encoded) {
    // gpu_encoder_encode takes no error string, so an empty `error` here means the encode failed
    // and the encoder holds the reason. It is fetched before the region is released.
    const std::string why = error.empty() ? vision::gpu_encoder_last_error(encoder) : error;
    release();
    return stage_error("the image encoder warm-up failed: " + why);
  }
  release();
  platform::log_info("trevik serve",
                     "image encoder staged: %.0f MiB of weights in pinned memory, an image borrows up to %.2f GiB of "
                     "expert-cache slots while it is read (%.1f s)",
                     static_cast<double>(vision::gpu_encoder_weight_bytes(encoder)) / 1048576.0,
                     static_cast<double>(region_bytes) / 1073741824.0, seconds_since(started));
  return 0;
}

}  // namespace

// The forms ple_bind_tensors accepts for the key's native copy; any other alt_form makes it refuse
// the model.
bool ple_key_native_type(int32_t type) {
  return type == 42 || type == 8 || type == 18 || type == 23;
}

// Returns an empty string on success, otherwise the reason. The fields are written as the checks
// pass, so an error can leave `state` partly filled and the caller must not go on with it.
std::string ple_bind_tensors(const pack::DenseTensors& tensors, NativeState& state) {
  const pack::DenseTensor* t[6];
  for (int i = 0; i < 6; ++i)
    if ((t[i] = tensors.find(kPleTensors[i])) == nullptr)
      return "the model has no blk.1.ple_* tensors, so the PLE cannot be wired";
  // The key: its own rows (BF16), or a data range beside the native form the matrices serve.
  const pack::DenseTensor& key = *t[0];
  // Zero code bits: the key's own rows are used as they lie, and the separate table range is
  // cleared so that nothing from an earlier binding remains.
  if (key.code_bits == 0) {
    state.ple_key = data_of(key);
    state.ple_key_type = 30;
    state.ple_key_count = 0;
    state.ple_table_rows = state.ple_table_rows_end = nullptr;
  } else {
    if (key.address != 0) {
      state.ple_table_rows = data_of(key);
      // One past the last byte, so the rows are the half-open range [address, address + bytes).
      state.ple_table_rows_end = reinterpret_cast<const void*>(static_cast<uintptr_t>(key.address + key.bytes));
    }
    // The native copy needs all three: an address, an accepted form and a non-zero value, which
    // becomes ple_key_count below.
    if (key.alt_address == 0 || !ple_key_native_type(key.alt_form) || key.alt_value == 0)
      return "native PLE key is absent or incompatible";
    state.ple_key = reinterpret_cast<const void*>(static_cast<uintptr_t>(key.alt_address));
    state.ple_key_type = key.alt_form;
    state.ple_key_count = static_cast<int64_t>(key.alt_value);
  }
  state.ple_value = data_of(*t[1]);
  state.ple_norm_key = data_of(*t[2]);
  state.ple_norm_query = data_of(*t[3]);
  state.ple_norm_conv = data_of(*t[4]);
  const pack::DenseTensor& conv = *t[5];
  const bool f16_kind = conv.form == 3 || (conv.form == 0 && conv.code_bits == 0);
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned
  // one. F16 takes two bytes per value, so 1000 values must occupy exactly 2000 bytes.
  if (!f16_kind || conv.elements < 0 || conv.bytes != 2 * static_cast<uint64_t>(conv.elements))
    return platform::format_string(
        "blk.1.ple_conv1d.weight is not stored as F16 (index kind %d, %llu B for %lld values); the PLE conv1d kernel "
        "reads F16 - convert the model again with tools/convert/convert.py",
        conv.form, static_cast<unsigned long long>(conv.bytes), static_cast<long long>(conv.elements));
  state.ple_conv1d = data_of(conv);
  return {};
}

int ple_vision(Context& c) {
  Options& o = *c.options;
  const ModelGeometry& g = c.shape;
  const std::string& path = o.model_files.front();
  const pack::DenseTensors& tensors = *c.tensors;
  // May be null at this point; it is checked below only when the model has a PLE to bind.
  NativeState* state = static_cast<NativeState*>(c.native_state);
  const int64_t width = native_geometry_width();
  const bool ram = o.ple_io == "ram";

  // 1. The hash of the table's row keys, read from the model.
  const bool has_ple = tensors.find(kPleKey) != nullptr;
  ngram::PleHash hash = ngram::PleHash::defaults();
  if (has_ple) {
    std::string text;
    // A failure to open the model arrives as an exception and one from read_keys as returned text;
    // both end up in `text`, where empty means success.
    try {
      pack::GgufFile model(path);
      text = ngram::PleTable::read_keys(model, hash);
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (!text.empty()) return stage_error(path + ": " + text);
  }

  // 2.
  ngram::PleTable table;
  std::vector<float> zero_row(static_cast<size_t>(width), 0.0f);
  StageBlocks blocks;
  // The session lets go of the table, the zero row and the buffers when the stage returns, on
  // every path: none of them outlives this frame.
  struct Unbind {
    NativeState* state;
    // Locals are destroyed in reverse order, so this runs before `blocks`, `zero_row` and `table`
    // go, and the session never points at freed memory. Keep `unbind` declared after those three.
    ~Unbind() {
      if (state == nullptr) return;
      state->ple_table = nullptr;
      state->ple_source = nullptr;
      state->ple_row = nullptr;
      state->ple_work = nullptr;
    }
  } unbind{has_ple ? state : nullptr};

  // 3. The table and the session's binding.
  if (has_ple) {
    if (state == nullptr) return stage_error("the PLE has no session state to bind");
    const auto opened = std::chrono::steady_clock::now();
    ngram::PleOpenOptions settings;
    settings.mode = ram ? 1 : 0;
    settings.stage_in_ram = ram;
    settings.max_inflight = o.ple_inflight;
    // Zero or a negative option turns into 0 rows instead of wrapping in the unsigned field.
    settings.cache_rows = o.ple_row_cache > 0 ? static_cast<uint64_t>(o.ple_row_cache) : 0;
    settings.keep_alive_idle_ms = ram ? 0.0 : 40.0;
    settings.keep_alive_window_s = 60.0;
    settings.hash = hash;
    std::string error;
    if (!table.open(path, error, settings)) return fail(error);
    // Sixteen table rows side by side make one hidden vector: a hidden size of 4096 needs rows 256
    // wide. Multiplying instead of dividing also refuses a hidden size that is not a multiple of
    // 16.
    if (static_cast<int64_t>(table.width()) * 16 != g.hidden)
      return stage_error(platform::format_string(
          "%s: the n-gram table's rows are %d wide; the model's hidden size %lld needs %lld", path.c_str(),
          table.width(), static_cast<long long>(g.hidden), static_cast<long long>(g.hidden / 16)));
    if (!ram) {
      std::string disk;
      // Only a definite 1 warns; any other answer passes silently, and the start goes on in both
      // cases.
      if (platform::rotational_disk(path, disk) == 1)
        platform::log_warning(kGenerateTag,
                              "the n-gram table (%s) is on a rotational disk (%s): --ple-io direct reads it at random "
                              "and can stall a prompt for minutes. --ple-io ram (it then needs RAM for the table) or "
                              "the model on an SSD is recommended",
                              path.c_str(), disk.c_str());
    } else {
      platform::log_info(kGenerateTag, "PLE table %s (--ple-io ram) in %.1f s",
                         table.locked() ? "locked in RAM" : "loaded (not locked)", seconds_since(opened));
    }
    if (settings.keep_alive_idle_ms > 0)
      platform::log_info(kGenerateTag,
                         "the SSD is kept awake while rows are read: one page of the table after %.0f ms without a "
                         "read, until %.0f s after the last request ",
                         settings.keep_alive_idle_ms, settings.keep_alive_window_s);
    else if (!ram)
      platform::log_info(kGenerateTag, "SSD keep-alive off: the SSD may fall asleep between reads");
    if (const std::string why = ple_bind_tensors(tensors, *state); !why.empty()) return stage_error(why);
    state->ple_params = hash;
    if (o.ple_delay_us > 0) table.set_delay_us(o.ple_delay_us);
    state->ple_table = &table;
    state->ple_source = zero_row.data();
    // These two point at storage the session itself owns, which is why Unbind leaves them alone.
    state->hist_word_ptr = &state->hist_word;
    state->token_hist_ptr = state->token_hist.data();
    state->ple_row = static_cast<float*>(blocks.take(static_cast<uint64_t>(width) * 4));
    state->ple_work = blocks.take(ple_work_bytes());
    // If just one allocation succeeded, `blocks` still frees it on this return.
    if (state->ple_row == nullptr || state->ple_work == nullptr) return stage_error("the PLE buffers failed");
  }

  // 4-5. The image encoder: created always, loaded for a server that encodes pictures itself.
  vision::GpuEncoderPtr encoder(vision::gpu_encoder_new());
  const int encoder_slots = native_geometry() == 2 ? 16384 : 4096;
  // Without both options the encoder object exists but holds no weights, so a non-null
  // c.image_encoder does not mean that it can encode.
  if (o.vision && o.serve) {
    const int code = stage_image_encoder(c, encoder.get(), encoder_slots);
    if (code != 0) return code;
  }

  // 6. The parts buffer.
  const uint64_t parts_bytes = static_cast<uint64_t>(c.top_k) * static_cast<uint64_t>(g.hidden) * 4;
  auto* parts = static_cast<float*>(parts_bytes > 0 ? blocks.take(parts_bytes) : nullptr);
  if (parts_bytes > 0 && (parts == nullptr || cudaMemset(parts, 0, parts_bytes) != cudaSuccess)) {
    cudaGetLastError();
    return stage_error("the parts buffer failed");
  }

  // 8.
  c.ple_table = &table;
  c.image_encoder = encoder.get();
  c.parts_buffer = parts;
  // The rest of the start runs inside this call, while the locals above are alive; the pointers
  // are cleared before those are destroyed.
  const int code = next_stage(c);
  c.ple_table = nullptr;
  c.image_encoder = nullptr;
  c.parts_buffer = nullptr;
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
