#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "models/deepseek41/engram_rows.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "platform/gpu/device_query.h"
#include "tools/packgen/packgen.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

using test::Ds41PackSpec;
constexpr uint64_t kGiB = uint64_t{1} << 30;

class Ds41Model : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    std::string error;
    tiny_ = tree_->path("tiny.trevik");
    ASSERT_TRUE(test::write_kept_ds41_pack(Ds41PackSpec{}, tiny_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static std::string write(const Ds41PackSpec& s, const std::string& name) {
    const std::string path = tree_->path(name);
    std::string error;
    EXPECT_TRUE(test::write_kept_ds41_pack(s, path, error)) << error;
    return path;
  }
  static model::LoadRequest request(const std::string& path) {
    model::LoadRequest r;
    r.files = {path};
    r.max_context = 8192;
    return r;
  }
  static uint64_t free_bytes() {
    uint64_t free = 0, total = 0;
    std::string error;
    EXPECT_TRUE(core::device_memory(0, free, total, error)) << error;
    return free;
  }
  static test::TempTree* tree_;
  static std::string tiny_;
};
test::TempTree* Ds41Model::tree_ = nullptr;
std::string Ds41Model::tiny_;

struct Loaded {
  std::unique_ptr<DsModel> model = std::make_unique<DsModel>();
  model::LoadPlan plan;
  model::SessionList sessions;
  model::Result result;
  std::string log;
};

std::unique_ptr<Loaded> load(const model::LoadRequest& r) {
  auto l = std::make_unique<Loaded>();
  testing::internal::CaptureStderr();
  l->result = l->model->plan(r, l->plan, l->sessions);
  l->log = testing::internal::GetCapturedStderr();
  return l;
}

TEST_F(Ds41Model, LoadsOnOneCard) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const uint64_t before = free_bytes();
  auto l = load(request(tiny_));
  ASSERT_EQ(l->result.code, 0) << l->result.message;
  DsModel& m = *l->model;
  EXPECT_EQ(m.info().arch, "deepseek41");
  EXPECT_EQ(m.info().layers, 3);
  EXPECT_EQ(m.info().vocab, 512);
  EXPECT_EQ(m.max_context(), 8192);
  EXPECT_EQ(m.gate_up_types, (std::vector<int32_t>{8, 8, 8}));
  // Every dense tensor but the embedding table on the card with the pack's bytes; the BF16
  // router as F32 of twice its bytes.
  uint64_t on_card = 0;
  for (const auto& [name, t] : m.pack.tensors) {
    const DeviceTensor* d = tensor(m, name);
    if (name == "token_embd.weight") {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr) << name;
    const bool router = name == "blk.0.ffn_gate_inp.weight";
    EXPECT_EQ(d->bytes, static_cast<int64_t>(router ? 2 * t.bytes : t.bytes)) << name;
    EXPECT_EQ(d->type, router ? 0u : t.type) << name;
    EXPECT_EQ(d->device, 0);
    EXPECT_EQ(d->shape, t.shape);
    on_card += static_cast<uint64_t>(d->bytes);
  }
  EXPECT_EQ(m.device_tensors.size(), m.pack.tensors.size() - 1);
  // Beside them the session's expert tier holds all 96 experts on the card.
  const uint64_t experts = 96 * static_cast<uint64_t>(m.pack.layer_experts[0].blob_bytes);
  EXPECT_GE(before - free_bytes(), on_card + experts);
  EXPECT_EQ(l->plan.total_output_bytes(), on_card);
  EXPECT_EQ(l->sessions.size(), 1u);
  // The log lines: the dense tensors, the cache line and the context.
  const std::string full = std::to_string(cache_bytes(8192, {1}, false));
  EXPECT_NE(l->log.find("trevik deepseek41: " + std::to_string(on_card > 0 ? m.device_tensors.size() : 0) +
                        " dense tensors, 0.00 GiB on the GPU\n"),
            std::string::npos)
      << l->log;
  EXPECT_NE(l->log.find("trevik load: kv cuda0 " + std::to_string(cache_bytes(0, {1}, false)) + " 8192 " + full + "\n"),
            std::string::npos)
      << l->log;
  EXPECT_NE(l->log.find("trevik deepseek41: context 8192 tokens (caches of a full context: 0.00 GiB, --kv fp8)\n"),
            std::string::npos)
      << l->log;
  // The KV pool: what is free after the weights and the first session's rows (before its tier
  // opens) less the workspaces of 4096 rows and 1 GiB.
  const uint64_t reserve = geometry(m).workspace_bytes(4096) + kGiB;
  EXPECT_LE(m.kv_pools[0].bytes, before - on_card - reserve);
  EXPECT_GE(m.kv_pools[0].bytes, free_bytes() + experts - reserve);
  EXPECT_EQ(m.kv_pools[1].bytes, 0u);
  EXPECT_EQ(m.loading_plan, nullptr);
  const uint64_t pool = m.kv_pools[0].bytes;
  l.reset();
  EXPECT_EQ(free_bytes(), before);
  model::LoadRequest r = request(tiny_);
  r.vram_reserve_mib = 2048;
  auto reserved = load(r);
  ASSERT_EQ(reserved->result.code, 0) << reserved->result.message;
  EXPECT_EQ(reserved->model->kv_pools[0].bytes, pool - 2 * kGiB);
}

TEST_F(Ds41Model, SessionsRefuseMissingTensorsAndEmptyWindows) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  model::LoadRequest r = request(tiny_);
  r.slots = 3;
  auto l = load(r);
  ASSERT_EQ(l->result.code, 0) << l->result.message;
  ASSERT_EQ(l->sessions.size(), 3u);
  const int32_t ids[2] = {1, 2};
  model::PrefillRequest chunk;
  chunk.ids = ids;
  chunk.count = 2;
  const model::Result p = l->sessions[1]->prefill_chunk(chunk);
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.message, "deepseek41: layer 0 has no hc_attn tensors");  // the tiny pack has none
  EXPECT_EQ(l->sessions[0]->decode_window(model::DecodeRequest{}).message, "deepseek41: empty decode window");
  // Nine rows with every row's pick; a window past the history.
  const int32_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t picks[9] = {};
  model::DecodeRequest w;
  w.tokens = nine;
  w.count = 9;
  w.picks = picks;
  EXPECT_EQ(l->sessions[0]->decode_window(w).message, "deepseek41: the decode window is too long");
  w.count = 2;
  w.position = 4;
  const model::Result past = l->sessions[0]->decode_window(w);
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.message, "positions must be consecutive from 0 (the session keeps one sequence)");
  // The experts of 65 rows are refused before any lookup.
  auto* session = dynamic_cast<Session*>(l->sessions[0].get());
  ASSERT_NE(session, nullptr);
  std::string error;
  EXPECT_FALSE(session->ops().experts_window(0, 65, nullptr, nullptr, nullptr, nullptr, error));
  EXPECT_EQ(error, "deepseek41: decode window exceeds expert lookup capacity");
}

TEST_F(Ds41Model, RefusalsLeaveNoDeviceMemory) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const uint64_t before = free_bytes();
  Ds41PackSpec five;
  five.layers = 6;
  five.compress_ratios = {0, 0, 1, 1, 1, 1};
  five.layout_text = "# experts v7\n0 8 8 0 4177920 8\n1 8 8 0 4177920 8\n2 8 8 0 4177920 8\n3 8 8 0 4177920 8\n"
                     "4 8 8 0 4177920 8\n5 8 30 0 4177920 8\n";
  five.experts_bytes = 32ull * 4177920;
  const std::string bad_down = write(five, "down.trevik");
  Ds41PackSpec narrow;
  narrow.geometry = {{"attention.q_lora_rank", "1536"}};
  const std::string wide_q = write(narrow, "q.trevik");
  const struct {
    const char* what;
    model::LoadRequest request;
    std::string error;
  } cases[] = {
      {"no path", model::LoadRequest{}, "deepseek41: no model path"},
      {"RAM", [&] { auto r = request(tiny_); r.ple_io = "RAM"; return r; }(), "deepseek41: --ple-io RAM: direct or ram"},
      {"a missing pack", request(tree_->path("none.trevik")), ""},
      {"the kernels' query latent", request(wide_q),
       "deepseek41: meta.geometry attention.q_lora_rank is 1536, the kernels take 1280"},
      {"a down type without kernels", request(bad_down),
       "deepseek41: layer 5: no grouped expert kernels for gate/up Q8_0 (8), down BF16 (30)"},
      {"FP8", [&] { auto r = request(tiny_); r.kv = "FP8"; return r; }(), "deepseek41: --kv FP8: fp8 or fp16"},
      {"a context below the least", [&] { auto r = request(tiny_); r.max_context = 1023; return r; }(),
       "deepseek41: --max-context 1023 is below the least DeepSeek context, 1024"},
  };
  for (const auto& c : cases) {
    auto l = load(c.request);
    EXPECT_EQ(l->result.code, 2) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(l->result.message, c.error) << c.what;
    }
    if (std::string(c.what) == "a down type without kernels") {
      EXPECT_EQ(l->model->down_types, (std::vector<int32_t>{8, 8, 8, 8, 8, 30}));
    }
    if (std::string(c.what) == "a missing pack") {
      EXPECT_EQ(l->result.message.rfind("deepseek41: ", 0), 0u) << l->result.message;
    }
    l.reset();
    EXPECT_EQ(free_bytes(), before) << c.what;
  }
}

// The embedding rows read from the pack equal the CPU decoders over the bytes of the file.
TEST_F(Ds41Model, EmbeddingRows) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  for (uint32_t type : {8u, 13u, 14u}) {
    Ds41PackSpec s;
    s.embedding_type = type;
    const std::string path = type == 8 ? tiny_ : write(s, "embd" + std::to_string(type) + ".trevik");
    auto l = load(request(path));
    ASSERT_EQ(l->result.code, 0) << l->result.message;
    const pack::TensorInfo* t = l->model->pack.find_tensor("token_embd.weight");
    ASSERT_NE(t, nullptr);
    const uint64_t row = t->bytes / 512;
    std::ifstream file(path, std::ios::binary);
    for (int32_t id : {0, 7, 511}) {
      std::vector<uint8_t> bytes(row);
      file.seekg(static_cast<std::streamoff>(t->offset + id * row));
      file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(row));
      std::vector<float> want(5120);
      kernels::cpu::block_format(type)->to_float(bytes.data(), want.data(), 5120);
      std::vector<float> got;
      std::string error;
      ASSERT_TRUE(read_embedding_row(*l->model, id, got, error)) << error;
      EXPECT_EQ(got, want) << type << " " << id;
      bool any = false;
      for (float v : got) any = any || v != 0.0f;
      EXPECT_TRUE(any) << type << " " << id;
    }
    std::vector<float> got;
    std::string error;
    EXPECT_FALSE(read_embedding_row(*l->model, 512, got, error));
    EXPECT_EQ(error, "token id out of range");
    EXPECT_FALSE(read_embedding_row(*l->model, -1, got, error));
  }
  Ds41PackSpec q4;
  q4.embedding_type = 12;
  auto l = load(request(write(q4, "embd12.trevik")));
  ASSERT_EQ(l->result.code, 0) << l->result.message;
  std::vector<float> got;
  std::string error;
  EXPECT_FALSE(read_embedding_row(*l->model, 0, got, error));
  EXPECT_EQ(error, "token_embd.weight is missing or not Q5_K, Q6_K or Q8_0");
}

// The Engram table's rows through its reader, read directly from the pack or from RAM; only
// the RAM copy is staged and logged when the load finishes.
TEST_F(Ds41Model, EngramRowsDirectAndInRam) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  for (const char* io : {"direct", "ram"}) {
    model::LoadRequest r = request(tiny_);
    r.ple_io = io;
    auto l = load(r);
    ASSERT_EQ(l->result.code, 0) << l->result.message;
    testing::internal::CaptureStderr();
    EXPECT_EQ(l->model->finish_load(r, l->sessions).code, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("trevik deepseek41: Engram table 0.00 GiB ") != std::string::npos, std::string(io) == "ram")
        << io << ": " << log;
    ngram::PleReader* reader = l->model->engram_reader.get();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->in_ram() || reader->ram_bytes() != 0, std::string(io) == "ram") << io;
    const uint32_t ids[3] = {0, 5, 4095};
    std::vector<uint8_t> rows(3 * 144);
    const uint32_t ticket = reader->gather(ids, 3, rows.data());
    std::string error;
    ASSERT_TRUE(reader->wait(ticket, error)) << error;
    for (int k = 0; k < 3; ++k)
      for (size_t i = 0; i < 144; ++i) {
        const size_t at = ids[k] * 144 + i;
        ASSERT_EQ(rows[k * 144 + i], static_cast<uint8_t>((at * 37 + 11) & 0x7f)) << io << " row " << ids[k];
      }
  }
  Ds41PackSpec none;
  none.engram = false;
  auto l = load(request(write(none, "no-engram.trevik")));
  ASSERT_EQ(l->result.code, 0) << l->result.message;
  EXPECT_EQ(l->model->engram_reader, nullptr);
}

// A session's Engram reads on a pack with Engram layers 2 and 1 (slots 0 and 1; slot 1, the
// lowest layer's, is the first) of bigrams and trigrams with two heads: the rows that land are
// the table rows of the n-gram hash (the pack's token map t x 7 mod 509, pad token 2, 512-row
// head slices, multipliers 1,000,003 + 2i) over the token and the history before it, with pad
// ids from the start of the sequence back. The prefetch of the next row reads for every slot and
// keeps its record; past the end of the history it keeps none. Reads for the first slot only
// leave the other slot's staging as it was.
TEST_F(Ds41Model, EngramReadsAndTheNextRowPrefetch) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  Ds41PackSpec spec;
  spec.engram_layers = {2, 1};
  spec.ngram_size = 3;
  spec.heads_per_ngram = 2;
  model::LoadRequest r = request(write(spec, "engram-slots.trevik"));
  auto l = load(r);
  ASSERT_EQ(l->result.code, 0) << l->result.message;
  testing::internal::CaptureStderr();
  ASSERT_EQ(l->model->finish_load(r, l->sessions).code, 0);
  testing::internal::GetCapturedStderr();
  auto* s = dynamic_cast<Session*>(l->sessions[0].get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->first_engram_slot(), 1);
  EXPECT_EQ(s->engram_slot(2), 0);
  EXPECT_EQ(s->engram_slot(0), -1);
  // The table as written.
  std::vector<uint8_t> table(4096 * 144);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>((i * 37 + 11) & 0x7f);
  // The 4 rows (bigram heads 0, 1; trigram heads 0, 1) of a token with the two before it (-1:
  // before the sequence), decoded.
  const auto want = [&](int slot, int32_t t, int32_t p1, int32_t p2) {
    const auto map = [](int32_t v) { return static_cast<uint64_t>((v * 7) % 509); };
    const uint64_t g[3] = {map(t), p1 < 0 ? map(2) : map(p1), p1 < 0 || p2 < 0 ? map(2) : map(p2)};
    std::vector<float> rows(4 * 256);
    uint64_t hash = g[0] * (1000003u + 2u * 3u * slot);
    for (int n = 1; n < 3; ++n) {
      hash ^= g[n] * (1000003u + 2u * (3u * slot + n));
      for (int h = 0; h < 2; ++h) {
        const uint64_t head = 4u * slot + 2u * (n - 1) + h;
        const uint64_t id = head * 512 + hash % 511;
        dequantize_row(20, 256, table.data() + id * 144, rows.data() + ((n - 1) * 2 + h) * 256);
      }
    }
    return rows;
  };
  const auto landed = [&](int slot, int32_t token_row) {
    std::string error;
    EXPECT_TRUE(s->engram_land_rows(slot, token_row + 1, error)) << error;
    const float* p = s->engram_host_rows(slot) + token_row * 4 * 256;
    return std::vector<float>(p, p + 4 * 256);
  };
  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  const int32_t history[2] = {5, 9};
  ASSERT_EQ(s->set_history(history, 2).code, 0);
  int32_t token = 0;
  int64_t pos = 0;
  s->prefetch_next_row(11, 3);  // past the end of the history
  EXPECT_FALSE(s->next_row_ready(token, pos));
  s->prefetch_next_row(11, 2);
  ASSERT_TRUE(s->next_row_ready(token, pos));
  EXPECT_EQ(token, 11);
  EXPECT_EQ(pos, 2);
  for (int slot = 0; slot < 2; ++slot) EXPECT_TRUE(same(landed(slot, 0), want(slot, 11, 9, 5))) << slot;
  ASSERT_EQ(s->set_history(nullptr, 0).code, 0);
  s->prefetch_next_row(11, 0);  // no context at position 0
  ASSERT_TRUE(s->next_row_ready(token, pos));
  for (int slot = 0; slot < 2; ++slot) EXPECT_TRUE(same(landed(slot, 0), want(slot, 11, -1, -1))) << slot;
  s->engram_drop_reads();
  EXPECT_FALSE(s->next_row_ready(token, pos));
  const int32_t two[2] = {3, 4};
  EXPECT_EQ(s->start_engram_reads(two, 2, 0, 0, 1, true), 2);
  EXPECT_TRUE(same(landed(1, 1), want(1, 4, 3, -1)));
  EXPECT_TRUE(same(landed(0, 0), want(0, 11, -1, -1)));  // slot 0 read nothing new
  EXPECT_EQ(s->start_engram_reads(two, 2, 0, 0, 1, false), 2);
  EXPECT_TRUE(same(landed(0, 1), want(0, 4, 3, -1)));
}

// A window whose Engram table read fails (the table cut short in the file under a reader that
// reads it directly) fails with the reader's text, before the layer's tensors are looked up.
TEST_F(Ds41Model, AFailedEngramReadFailsTheWindow) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  Ds41PackSpec spec;
  spec.engram_layers = {0};
  const std::string path = write(spec, "engram-cut.trevik");
  model::LoadRequest r = request(path);
  r.ple_io = "direct";
  auto l = load(r);
  ASSERT_EQ(l->result.code, 0) << l->result.message;
  testing::internal::CaptureStderr();
  ASSERT_EQ(l->model->finish_load(r, l->sessions).code, 0);
  testing::internal::GetCapturedStderr();
  const EngramSpec& e = l->model->pack.engram;
  std::filesystem::resize_file(path, e.offset);
  const int32_t ids[1] = {1};
  model::DecodeRequest w;
  w.tokens = ids;
  w.count = 1;
  int32_t pick = -1;
  w.last_pick = &pick;
  const model::Result res = l->sessions[0]->decode_window(w);
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.message, "PleReader: short read inside the table");
}

TEST_F(Ds41Model, VisionProjector) {
  DsModel m;
  std::string error;
  ASSERT_TRUE(DsPack::read(tiny_, m.pack, error)) << error;
  vision::ProjectorFile projector;
  EXPECT_FALSE(m.check_vision(projector, error));
  EXPECT_EQ(error, "this pack carries no vision projector (convert with --mmproj)");
  // A section that is not a projector: the projector reader's own refusal.
  Ds41PackSpec s;
  s.sections = {{"vision/mmproj", std::vector<uint8_t>(256, 7)}};
  ASSERT_TRUE(DsPack::read(write(s, "vision.trevik"), m.pack, error)) << error;
  error.clear();
  EXPECT_FALSE(m.check_vision(projector, error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "this pack carries no vision projector (convert with --mmproj)");
  // A projector whose rows are not the model's width is refused; one of the width opens.
  for (const uint32_t dim : {4096u, 5120u}) {
    namespace pg = tools::packgen;
    pg::GgufSpec g;
    g.kv = {{"general.architecture", pg::kv_string("clip")},
            {"clip.projector_type", pg::kv_string("deepseek41v")},
            {"clip.vision.image_size", pg::kv_u32(0)},
            {"clip.vision.patch_size", pg::kv_u32(14)},
            {"clip.vision.embedding_length", pg::kv_u32(1024)},
            {"clip.vision.feed_forward_length", pg::kv_u32(2816)},
            {"clip.vision.block_count", pg::kv_u32(1)},
            {"clip.vision.attention.head_count", pg::kv_u32(16)},
            {"clip.vision.spatial_merge_size", pg::kv_u32(3)},
            {"clip.vision.projection_dim", pg::kv_u32(dim)},
            {"clip.vision.attention.layer_norm_epsilon", pg::kv_f32(1e-6f)},
            {"clip.vision.image_mean",
             pg::kv_array(pack::gguf_type::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.5f), pg::kv_f32(0.5f)})},
            {"clip.vision.image_std",
             pg::kv_array(pack::gguf_type::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.5f), pg::kv_f32(0.5f)})}};
    const std::string path = tree_->path("mmproj" + std::to_string(dim) + ".gguf");
    ASSERT_TRUE(pg::write_gguf(g, path, error)) << error;
    m.pack.vision_section.path = path;
    m.pack.vision_section.offset = 0;
    m.pack.vision_section.recorded_size = std::filesystem::file_size(path);
    m.pack.width = 5120;
    vision::ProjectorFile p;
    error.clear();
    EXPECT_EQ(m.check_vision(p, error), dim == 5120) << dim << ": " << error;
    if (dim != 5120) {
      EXPECT_EQ(error, "unexpected projector hyper-parameters");
    }
  }
}

TEST(Ds41Context, SettlesOnOneCard) {
  testing_support::ScopedCards cards("5090:sm2:1g");
  const std::vector<int32_t> ratios = {1};
  const uint64_t free = [] {
    uint64_t f = 0, t = 0;
    std::string e;
    core::device_memory(0, f, t, e);
    return f;
  }();
  // The caches of a context of c positions with one compressed layer of ratio 1.
  const auto bytes = [](int64_t c) { return cache_bytes(c, {1}, true); };
  int64_t warned = 1024;
  while (bytes(warned * 2) <= free / 2) warned *= 2;
  DsModel m;
  m.pack.layers = 3;
  m.pack.compress_ratios = {0, 0, 1};
  m.pack.context_length = 1 << 30;
  m.kv_fp16 = true;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.settle_context(warned, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.context, warned);
  EXPECT_EQ(m.max_context(), warned);
  EXPECT_NE(log.find(", --kv fp16); --max-context " + std::to_string(warned) + " can take up to"), std::string::npos)
      << log;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.settle_context(warned * 4, error));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.rfind("deepseek41: --max-context " + std::to_string(warned * 4) + " needs ", 0), 0u) << error;
}

TEST(Ds41Context, SettlesOnTwoCards) {
  testing_support::ScopedCards cards("5090:sm2:1g,5090:sm2:600m");
  DsModel m;
  m.pack.layers = 61;
  m.pack.compress_ratios.assign(61, 0);
  m.pack.compress_ratios[2] = 1;
  m.pack.compress_ratios[8] = 1;
  m.pack.context_length = 1 << 30;
  m.kv_fp16 = true;
  m.cut = 8;
  m.second_device = 1;
  // Each card holds one cache layer: 1352 bytes a position, between a quarter and a half of
  // each card's room.
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.settle_context(200000, error)) << error;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.context, 200000);
  EXPECT_NE(log.find("trevik deepseek41: warning: card 0: --max-context 200000 can take up to 257 MiB"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("trevik deepseek41: warning: card 1: --max-context 200000 can take up to 257 MiB"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--kv fp16) (per card where they stand)\n"), std::string::npos) << log;
  // Card 1 is the smaller: it refuses first what card 0 still takes.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.settle_context(300000, error));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.rfind("deepseek41: card 1: --max-context 300000 needs 386 MiB of compressed caches", 0), 0u)
      << error;
  EXPECT_NE(log.find("card 0: --max-context 300000"), std::string::npos) << log;
}

TEST(Ds41Context, CardCachesAndFirstPositions) {
  DsModel m;
  EXPECT_EQ(m.max_context(), 8192);
  m.pack.layers = 61;
  m.pack.compress_ratios.assign(61, 0);
  m.pack.compress_ratios[2] = 1;
  m.pack.compress_ratios[8] = 2;
  m.pack.compress_ratios[3] = 1;  // not a cache layer: no cache
  EXPECT_EQ(DsModel::cache_layer_ratios(61, m.pack.compress_ratios), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(DsModel::cache_layer_ratios(8, m.pack.compress_ratios), (std::vector<int32_t>{1}));
  // 8192 positions while no context is settled.
  EXPECT_EQ(m.card_cache_bytes(0), cache_bytes(8192, {1, 2}, false));
  EXPECT_EQ(m.card_cache_bytes(1), cache_bytes(8192, {}, false));
  m.context = 65536;
  m.cut = 8;
  EXPECT_EQ(m.card_cache_bytes(0), 72u * 65537 + 65537u * 368);
  EXPECT_EQ(m.card_cache_bytes(1), 72u * 65537 + 32769u * 368);
  EXPECT_EQ(m.card_text(0), "layers 0-7");
  EXPECT_EQ(m.card_text(1), "layers 8-60");
  EXPECT_EQ(m.card_text(2), "");
  // The extra compressed rows past 32768 positions: ratio 1 over 131072 positions holds
  // 98304 x 368 bytes (34.5 MiB), short of 256 MiB; fp16 rows of 1280 bytes still short.
  EXPECT_EQ(m.initial_positions(131072, 0), 131072);
  EXPECT_EQ(m.initial_positions(32768, 0), 32768);
  m.kv_fp16 = true;
  EXPECT_EQ(m.initial_positions(1 << 20, 0), 32768);  // (2^20 - 32768) x 1280 bytes
  EXPECT_EQ(m.initial_positions(1 << 20, 1), 32768);
  m.pack.compress_ratios[8] = 0;
  EXPECT_EQ(m.initial_positions(1 << 20, 1), 1 << 20);  // a card without cache layers
  // Exactly 256 MiB of extra rows: 2^28 / 1280 = 209715.2, so 209716 extra positions reach it.
  EXPECT_EQ(m.initial_positions(32768 + 209715, 0), 32768 + 209715);
  EXPECT_EQ(m.initial_positions(32768 + 209716, 0), 32768);
}

TEST(Ds41Geometry, WorkspaceAndSessionBytes) {
  DsGeometry g;
  g.width = 32;
  g.experts_used = 8;
  g.experts = 32;
  g.expert_ffn = 32;
  g.largest_blob = 100;
  // 16 rows: 8192 expert rows (8 x 1024); 4096 rows: 16384 (the most).
  EXPECT_EQ(g.workspace_bytes(16), 2984192u);
  EXPECT_EQ(g.workspace_bytes(4096), 63183104u);
  EXPECT_EQ(session_fixed_bytes(false), 521843328u);
  EXPECT_EQ(session_fixed_bytes(true), 522414720u);
}

}  // namespace
}  // namespace trevik::models::deepseek41
