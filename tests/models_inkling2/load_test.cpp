// The inkling2 load through the shared driver on an emulated card: the dense weights where the
// plan put them (the stacks and the head as Q8 planes, the scale planes of each row group, the
// token table in host memory), the expert slabs and tables, the summary lines, the refusals of
// the plan and of the KV pool sizing, the staging runs and the prompt path's workspace.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/blocks.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "pack/load_conversions.h"
#include "platform/file.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;
using test::Inkling2PackSpec;

// Stands in for the family's sessions: it counts its settles and runs nothing.
class CountingSession : public model::ModelSession {
 public:
  explicit CountingSession(int* settles) : settles_(settles) {}
  model::Result decode_window(const model::DecodeRequest&) override { return {2, "test session"}; }
  model::Result prefill_chunk(const model::PrefillRequest&) override { return {2, "test session"}; }
  model::Result settle() override {
    ++*settles_;
    return {};
  }

 private:
  int* settles_;
};

// The tensors whose bytes a test compares are random; every other byte is a hole.
const char* const kRandom[] = {"token_embd.weight", "output.weight", "blk.1.attn_q.weight", "blk.1.attn_v.weight",
                               "blk.1.attn_output.weight", "blk.1.ffn_norm.weight", "blk.2.loop_k_ctrl_gain.weight",
                               "blk.2.loop_k_ctrl_forget.weight", "blk.3.attn_k_conv_proj.weight"};

class Inkling2Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    saved_ = session_factory();
    session_factory() = [this](InklingModel&, std::string&) -> std::unique_ptr<model::ModelSession> {
      return std::make_unique<CountingSession>(&settles_);
    };
  }
  void TearDown() override { session_factory() = saved_; }

  static std::string write(const Inkling2PackSpec& s) {
    const std::string path = tree_->path("p" + std::to_string(count_++) + ".trevik");
    pg::PackSpec spec = test::inkling2_pack_spec(s);
    for (pg::TensorSpec& t : spec.tensors)
      for (const char* name : kRandom)
        if (t.name == name) t.fill = pg::Fill::random;
    spec.experts->random_bytes_per_blob = 4096;
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    return path;
  }
  static const std::string& tiny() {
    static const std::string path = write(Inkling2PackSpec{});
    return path;
  }
  static model::LoadRequest request_for(const std::string& path) { return test::inkling2_request(path, 2); }
  struct Loaded {
    model::LoadedSessions sessions;
    model::Result result;
    std::string log;
    InklingModel* model() { return dynamic_cast<InklingModel*>(sessions.model.get()); }
  };
  static Loaded load(const model::LoadRequest& r) {
    Loaded out;
    out.result = test::inkling2_start(r, out.sessions, out.log);
    return out;
  }

  static test::TempTree* tree_;
  static int count_;
  SessionFactory saved_;
  int settles_ = 0;
};
test::TempTree* Inkling2Load::tree_ = nullptr;
int Inkling2Load::count_ = 0;

std::vector<uint8_t> file_bytes(const std::string& path, const pack::TensorInfo& t) {
  std::vector<uint8_t> out(t.bytes);
  const int fd = platform::file_open_read(path);
  EXPECT_TRUE(platform::file_read_exact_at(fd, out.data(), t.bytes, t.offset));
  platform::file_close(fd);
  return out;
}

std::vector<uint8_t> device_bytes(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return out;
}

// Q8_0 rows (BF16 rows converted first, as the loader does) of `rows` x k.
std::vector<uint8_t> as_q8_0(const std::vector<uint8_t>& pack_bytes, uint32_t type, uint64_t rows, uint64_t k) {
  if (type == 8) return pack_bytes;
  std::vector<uint8_t> out(rows * k / 32 * 34);
  pack::convert_chunk(static_cast<uint8_t>(core::LoadConversion::bf16_to_q8_0), pack_bytes.data(), pack_bytes.size(),
                      out.data());
  return out;
}

// The CPU rewrite of Q8_0 rows into planes: all codes, then the row-major fp16 scales.
std::vector<uint8_t> planes_of(const std::vector<uint8_t>& q8, uint64_t rows, uint64_t k) {
  std::vector<uint8_t> out(q8.size());
  const uint64_t blocks = k / 32;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint8_t* block = q8.data() + (r * blocks + b) * 34;
      std::memcpy(out.data() + r * k + b * 32, block + 2, 32);
      std::memcpy(out.data() + rows * k + (r * blocks + b) * 2, block, 2);
    }
  return out;
}

// The group-major scale plane of rows [first, first + rows) of row-major fp16 scales.
std::vector<uint16_t> scale_plane(const std::vector<uint8_t>& planes, uint64_t all_rows, uint64_t k, uint64_t first,
                                  uint64_t rows) {
  const uint64_t blocks = k / 32, r128 = (rows + 127) / 128 * 128;
  std::vector<uint16_t> out(r128 * blocks, 0);
  const uint8_t* scales = planes.data() + all_rows * k;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t b = 0; b < blocks; ++b) std::memcpy(&out[b * r128 + r], scales + ((first + r) * blocks + b) * 2, 2);
  return out;
}

// Whether two device ranges hold the same bytes.
bool read_back_both(const void* a, const void* b, uint64_t n) { return device_bytes(a, n) == device_bytes(b, n); }

TEST_F(Inkling2Load, TinyPackLoadsWhereThePlanPutsIt) {
  testing_support::ScopedCards cards("5090");
  const std::string& path = tiny();
  Loaded l = load(request_for(path));
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel* m = l.model();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(l.sessions.sessions.size(), 2u);
  EXPECT_EQ(settles_, 2);
  EXPECT_TRUE(m->started);
  EXPECT_EQ(m->max_context(), 8192);
  EXPECT_EQ(m->info().arch, "inkling2");
  EXPECT_EQ(m->info().layers, 4);
  EXPECT_EQ(m->peer_hooks(), nullptr);
  EXPECT_FALSE(m->trunk_bf16);
  EXPECT_EQ(l.log.find("trunk: BF16"), std::string::npos) << l.log;
  for (const char* line : {"trevik inkling2: card plan: ", "trevik inkling2: KV pool: ",
                           " positions across the 2 slots (", "trevik inkling2: weights on the GPU: dense "})
    EXPECT_NE(l.log.find(line), std::string::npos) << line << "\n" << l.log;
  const auto& T = m->pack.geometry.tensors;
  const uint64_t K = 2304;

  // The token table in host memory, byte for byte.
  EXPECT_EQ(std::memcmp(m->embd_host, file_bytes(path, T.at("token_embd.weight")).data(), 512 * K * 2), 0);
  // The head: BF16 to Q8_0, then planes.
  const std::vector<uint8_t> head = as_q8_0(file_bytes(path, T.at("output.weight")), 30, 512, K);
  EXPECT_EQ(device_bytes(m->lm_head_q8, head.size()), planes_of(head, 512, K));
  // Layer 1's stack as planes (q and v random, the rest zero) and its four scale planes.
  {
    const InklingLayer& layer = m->layers[1];
    std::vector<uint8_t> stack(static_cast<size_t>(kStackRows) * K / 32 * 34, 0);
    const std::vector<uint8_t> q = file_bytes(path, T.at("blk.1.attn_q.weight"));
    const std::vector<uint8_t> v = file_bytes(path, T.at("blk.1.attn_v.weight"));
    ASSERT_NE(q, std::vector<uint8_t>(q.size(), 0));  // random, so the comparisons below can fail
    std::memcpy(stack.data(), q.data(), q.size());
    std::memcpy(stack.data() + kStackGroup2 * K / 32 * 34, v.data(), v.size());
    const std::vector<uint8_t> planes = planes_of(stack, kStackRows, K);
    EXPECT_EQ(device_bytes(layer.qkv, planes.size()), planes);
    const uint64_t first[3] = {0, kStackGroup1, kStackGroup2};
    const uint64_t rows[3] = {kStackGroup1, kStackGroup2 - kStackGroup1, kStackRows - kStackGroup2};
    for (int p = 0; p < 3; ++p) {
      const std::vector<uint16_t> want = scale_plane(planes, kStackRows, K, first[p], rows[p]);
      const std::vector<uint8_t> got = device_bytes(layer.scales[p], want.size() * 2);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0) << "plane " << p;
    }
    const std::vector<uint8_t> out = file_bytes(path, T.at("blk.1.attn_output.weight"));
    const std::vector<uint8_t> out_planes = planes_of(out, K, kAttnOutCols);
    EXPECT_EQ(device_bytes(layer.attn_out, out.size()), out_planes);
    const std::vector<uint16_t> want = scale_plane(out_planes, K, kAttnOutCols, 0, K);
    const std::vector<uint8_t> got = device_bytes(layer.scales[3], want.size() * 2);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
    EXPECT_EQ(device_bytes(layer.ffn_norm, K * 4), file_bytes(path, T.at("blk.1.ffn_norm.weight")));
    EXPECT_NE(layer.q_norm, nullptr);  // a full-context layer
    EXPECT_EQ(layer.attn_norm, nullptr);
  }
  // A window layer reads no convolution projection; a full-context layer does, into its rows.
  EXPECT_EQ(m->layers[0].q_norm, nullptr);
  EXPECT_NE(m->layers[0].attn_norm, nullptr);
  EXPECT_EQ(m->layers[0].attn_res_query, nullptr);
  {
    const std::vector<uint8_t> conv = file_bytes(path, T.at("blk.3.attn_k_conv_proj.weight"));
    const std::vector<uint8_t> codes = device_bytes(static_cast<uint8_t*>(m->layers[3].qkv) + 7576 * K, 32 * K);
    for (uint64_t r = 0; r < 32; ++r)
      ASSERT_EQ(std::memcmp(codes.data() + r * K, conv.data() + r * (K / 32 * 34) + 2, 32), 0) << r;
  }
  // Loop controllers: the gain and forget halves of one buffer.
  {
    const uint64_t r = 16 * K;
    const std::vector<uint8_t> got = device_bytes(m->layers[2].ctrl_gain_forget[1], 4 * r);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 2 * r), file_bytes(path, T.at("blk.2.loop_k_ctrl_gain.weight")));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2 * r, got.end()), file_bytes(path, T.at("blk.2.loop_k_ctrl_forget.weight")));
    EXPECT_EQ(m->layers[0].msg_query, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(m->layers[2].msg_query) - static_cast<uint8_t*>(m->layers[1].msg_query),
              static_cast<ptrdiff_t>(4 * K * 4));
  }
  // Every expert on the card: one reserved and backed range a layer, the table pointing into
  // it at the stride, the blobs as in the pack, a zero pad behind them.
  EXPECT_EQ(m->vmm_ranges.size(), 4u);
  EXPECT_EQ(m->pinned_base, nullptr);
  EXPECT_TRUE(m->staging_handles.empty());
  EXPECT_EQ(m->cpu_layer_mask(), 0u);
  EXPECT_EQ(m->copy_shortfall(uint64_t{1} << 40), 0u);
  const pack::PackSection& experts = m->pack.geometry.experts_section;
  const int fd = platform::file_open_read(path);
  for (int N = 0; N < 4; ++N) {
    const InklingLayer& layer = m->layers[N];
    EXPECT_EQ(layer.ram_count, 0);
    EXPECT_EQ(layer.slot_table, nullptr);
    EXPECT_EQ(layer.expert_stride % 34, 0u);
    const std::vector<uint8_t> table = device_bytes(layer.expert_table, 32 * 8);
    for (int e = 0; e < 32; e += 7) {
      uint64_t address = 0;
      std::memcpy(&address, table.data() + e * 8, 8);
      ASSERT_EQ(address, reinterpret_cast<uint64_t>(layer.expert_slab) + e * layer.expert_stride);
      std::vector<uint8_t> blob(4096);
      ASSERT_TRUE(platform::file_read_exact_at(
          fd, blob.data(), blob.size(), experts.offset + m->pack.geometry.expert_layout[N].offset + e * layer.blob_bytes));
      EXPECT_EQ(device_bytes(reinterpret_cast<void*>(address), blob.size()), blob) << N << " " << e;
    }
    EXPECT_EQ(device_bytes(static_cast<uint8_t*>(layer.expert_slab) + 32 * layer.expert_stride, 16),
              std::vector<uint8_t>(16, 0));
  }
  platform::file_close(fd);
  // The pool is what stays beside the shared bytes.
  EXPECT_GT(m->kv_pools[0].bytes, m->pool_bytes(0, 8192, 8192, 2));
  EXPECT_EQ(m->pool_positions(0, 1), 8192);
}

// A BF16 trunk: each stack tensor converted to Q8_0 into the stack and kept as BF16 beside it.
TEST_F(Inkling2Load, Bf16TrunkKeepsBothForms) {
  testing_support::ScopedCards cards("5090");
  Inkling2PackSpec spec;
  spec.trunk_type = 30;
  const std::string path = tree_->path("bf16.trevik");
  {
    pg::PackSpec ps = test::inkling2_pack_spec(spec);
    for (pg::TensorSpec& t : ps.tensors)
      if (t.name == "blk.0.attn_sink.weight") t.fill = pg::Fill::random;
    std::string error;
    ASSERT_TRUE(pg::write_pack(ps, path, error)) << error;
  }
  Loaded l = load(request_for(path));
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel& m = *l.model();
  EXPECT_TRUE(m.trunk_bf16);
  EXPECT_NE(l.log.find("trevik inkling2: trunk: BF16 in the pack, decode reads it as BF16"), std::string::npos);
  const uint64_t K = 2304;
  const std::vector<uint8_t> sink = file_bytes(path, m.pack.geometry.tensors.at("blk.0.attn_sink.weight"));
  ASSERT_EQ(sink.size(), 24 * K * 2);
  EXPECT_EQ(device_bytes(static_cast<uint8_t*>(m.layers[0].qkv_bf16) + 6528 * K * 2, sink.size()), sink);
  // The stack's rows 6528..6551 as planes: codes at row x K, scales after all 8664 rows' codes.
  const std::vector<uint8_t> q8 = as_q8_0(sink, 30, 24, K);
  const std::vector<uint8_t> codes = device_bytes(static_cast<uint8_t*>(m.layers[0].qkv) + 6528 * K, 24 * K);
  const std::vector<uint8_t> scales =
      device_bytes(static_cast<uint8_t*>(m.layers[0].qkv) + kStackRows * K + 6528 * (K / 32) * 2, 24 * (K / 32) * 2);
  for (uint64_t r = 0; r < 24; ++r)
    for (uint64_t b = 0; b < K / 32; ++b) {
      const uint8_t* block = q8.data() + (r * (K / 32) + b) * 34;
      ASSERT_EQ(std::memcmp(codes.data() + r * K + b * 32, block + 2, 32), 0) << r << " " << b;
      ASSERT_EQ(std::memcmp(scales.data() + (r * (K / 32) + b) * 2, block, 2), 0) << r << " " << b;
    }
}

TEST_F(Inkling2Load, PlanRefusals) {
  testing_support::ScopedCards cards("5090");
  const std::string& path = tiny();
  struct Case {
    const char* what;
    std::function<void(model::LoadRequest&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"no path", [](model::LoadRequest& r) { r.files.clear(); }, "inkling2: no model path"},
      {"reserve", [](model::LoadRequest& r) { r.vram_reserve_mib = 255; }, "inkling2: --vram-reserve-mib 255 is below 256 MiB"},
      {"context", [](model::LoadRequest& r) { r.max_context = 1000; }, "inkling2: --max-context 1000 is outside 1,024 .. 32768"},
      {"past trained", [](model::LoadRequest& r) { r.max_context = 40000; },
       "inkling2: --max-context 40000 is outside 1,024 .. 32768"},
      {"vision without a projector", [](model::LoadRequest& r) { r.vision = true; },
       "inkling2: vision: --vision needs the pack's vision/mmproj section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::LoadRequest r = request_for(path);
    c.edit(r);
    Loaded l = load(r);
    EXPECT_EQ(l.result.code, 2);
    EXPECT_EQ(l.result.message, c.message) << l.log;
    EXPECT_EQ(settles_, 0);
  }
  // 256 MiB is accepted; context 0 means 8192; --expert-cache caps the experts on the card and
  // the start then copies none back.
  model::LoadRequest r = request_for(path);
  r.vram_reserve_mib = 256;
  r.max_context = 0;
  r.slots = 1;
  r.expert_cache = 4;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message;
  InklingModel& m = *l.model();
  EXPECT_EQ(m.max_context(), 8192);
  EXPECT_EQ(m.vram_reserve, 256u << 20);
  EXPECT_NE(l.log.find(" positions across the 1 slot ("), std::string::npos) << l.log;
  EXPECT_GE(m.ram_expert_count, 124);
  EXPECT_TRUE(m.copy_list.empty());
  EXPECT_EQ(l.log.find("copied back to the card"), std::string::npos) << l.log;
  EXPECT_EQ(m.cpu_layer_mask(), 0xfu);
  EXPECT_EQ(m.copy_shortfall(1), 0u);
}

int device_of_pointer(const void* p) {
  cudaPointerAttributes a{};
  EXPECT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
  return a.device;
}

TEST_F(Inkling2Load, LayerSplitOverTwoCards) {
  testing_support::ScopedCards cards("5090,5090");
  model::LoadRequest r = request_for(tiny());
  r.gpus.mode = core::kGpuModeSplit;
  r.gpus.cards.resize(2);
  r.gpus.cards[1].cuda = 1;
  r.gpus.diag_cut = 2;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel& m = *l.model();
  EXPECT_EQ(m.split_layer, 2);
  EXPECT_EQ(m.second_device, 1);
  // A split reads its prompts over both cards, never beside the windows.
  {
    std::string error;
    std::unique_ptr<Session> s = Session::make(m, error);
    ASSERT_TRUE(s) << error;
    EXPECT_FALSE(s->read_beside_ok());
    EXPECT_EQ(s->chunk_align(), 0);
  }
  EXPECT_NE(l.log.find("trevik inkling2: layer split: layers 0..1 on CUDA0, 2..3 on CUDA1, " +
                       std::to_string(ForwardBlocks::handoffs(m.pack.geometry, 2)) + " hand-offs a window"),
            std::string::npos)
      << l.log;
  EXPECT_EQ(l.log.find("card plan:"), std::string::npos);  // no slot fitting under a split
  EXPECT_NE(l.log.find("KV pool on CUDA0: "), std::string::npos) << l.log;
  EXPECT_NE(l.log.find("KV pool on CUDA1: "), std::string::npos) << l.log;
  for (int N = 0; N < 4; ++N) {
    const int want = N >= 2 ? 1 : 0;
    EXPECT_EQ(device_of_pointer(m.layers[N].qkv), want) << N;
    if (N >= 2) {
      EXPECT_EQ(device_of_pointer(m.layers[N].expert_slab), 1) << N;  // plain; card 0's are ranges
    }
    EXPECT_EQ(device_of_pointer(m.layers[N].expert_table), want) << N;
  }
  EXPECT_EQ(m.vmm_ranges.size(), 2u);  // the second card's slabs are plain allocations
  // The loop (layers 1 and 2) spans the cut: both cards hold both message queries.
  ASSERT_NE(m.loop_queries[0], nullptr);
  ASSERT_NE(m.loop_queries[1], nullptr);
  EXPECT_EQ(device_of_pointer(m.loop_queries[1]), 1);
  EXPECT_EQ(m.layers[1].msg_query, m.loop_queries[0]);
  EXPECT_EQ(static_cast<uint8_t*>(m.layers[2].msg_query), static_cast<uint8_t*>(m.loop_queries[1]) + 4 * 2304 * 4);
  const uint64_t q = 4 * 2304 * 4;
  EXPECT_EQ(read_back_both(m.loop_queries[0], m.loop_queries[1], 2 * q), true);
  EXPECT_GT(m.kv_pools[1].bytes, 0u);
  const std::string text = m.card_text(1);
  EXPECT_EQ(text.rfind("layers 2-3, with their experts and caches (", 0), 0u) << text;
  EXPECT_EQ(text.find(", head"), std::string::npos);
  EXPECT_NE(m.card_text(0).find(", head"), std::string::npos);
  EXPECT_EQ(m.card_text(-1), "");
  // The split's figures. Layer 1 (full context, visited twice) costs one visit's keys and values
  // (2 x 16 MiB of fp16 positions at 8192) more than layer 3 (once); at 1024 positions and 2
  // slots a visit is charged two granules a cache instead of 2 MiB.
  const uint64_t MiB = 1 << 20;
  model::SplitSpec spec = m.split_spec(r.gpus);
  ASSERT_EQ(spec.layer_bytes.size(), 4u);
  ASSERT_EQ(spec.card_free.size(), 2u);
  EXPECT_GT(spec.card_free[1], 0u);
  EXPECT_EQ(spec.layer_bytes[1] - spec.layer_bytes[3], 2 * 16 * MiB);
  m.request.max_context = 1024;
  spec = m.split_spec(r.gpus);
  EXPECT_EQ(spec.layer_bytes[1] - spec.layer_bytes[3], 2 * 2 * 2 * MiB);
  // Window layers: layer 2 (looped) pays its window rows once more than layer 0.
  EXPECT_EQ(spec.layer_bytes[2] - spec.layer_bytes[0], 256u * (1024 + 16) * 2 * 16);
  // The fixed parts: a second slot adds its per-session bytes, 16 window rows and 384 MiB;
  // past 20 slots the window rows stay at 320.
  const uint64_t t = (32 * 4 + MiB) * 12;
  const auto fixed_at = [&](int slots) {
    m.request.slots = slots;
    return m.split_spec(r.gpus).card_fixed;
  };
  const std::vector<uint64_t> one = fixed_at(1), two = fixed_at(2), twenty = fixed_at(20), more = fixed_at(25);
  EXPECT_EQ(two[0] - one[0], t + 16 * 128 * MiB / 320 + 384 * MiB);
  EXPECT_EQ(two[1] - one[1], t + 16 * 128 * MiB / 320);
  EXPECT_EQ(more[0] - twenty[0], 5 * t);
  m.request.slots = 2;
  m.request.max_context = 8192;
  l.sessions.clear();
  // One card's expert cache does not go with a split.
  r.expert_cache = 4;
  Loaded capped = load(r);
  EXPECT_EQ(capped.result.message,
            "inkling2: --expert-cache takes one card; the layer split keeps every expert on its card");
  // The split planner's refusal passes unchanged.
  r.expert_cache = 0;
  r.gpus.diag_cut = 9;
  Loaded cut = load(r);
  EXPECT_EQ(cut.result.message.rfind("--diag-gpu-cut 9: expected a layer from 1 to ", 0), 0u) << cut.result.message;
}

// A planned model: the KV pool sizing from given free bytes, and the memory the image encoder
// borrows from the experts.
TEST_F(Inkling2Load, KvPoolRefusalAndImageLending) {
  testing_support::ScopedCards cards("5090");
  Loaded l = load(request_for(tiny()));
  ASSERT_EQ(l.result.code, 0) << l.result.message;
  InklingModel& m = *l.model();
  const uint64_t shared = m.shared_bytes(0, 8192, 2), least = m.pool_bytes(0, 8192, 8192, 2);
  ASSERT_EQ(m.size_kv_pool(0, shared + least).code, 0);
  EXPECT_EQ(m.kv_pools[0].bytes, least);
  // Two full-context visits (layers 1 and 3; layer 1 twice in the loop) of fp16 positions.
  const uint64_t per_position = m.kv_bytes(0, 2, 1) - m.kv_bytes(0, 1, 1);
  EXPECT_EQ(per_position, 3u * 2 * 256 * 8);
  const uint64_t left = 100 * kMiB + 5;
  model::Result r = m.size_kv_pool(0, shared + left);
  EXPECT_EQ(r.message, "inkling2: --max-context 8192 with 2 slots needs a KV pool of " + std::to_string(least >> 20) +
                           " MiB on CUDA0; 100 MiB are left beside the weights and the slots' own buffers (about " +
                           std::to_string(left / per_position) + " positions; --kv fp8 halves a position's bytes)");
  m.request.slots = 1;
  m.kv_fp8 = true;
  r = m.size_kv_pool(0, 10);
  EXPECT_EQ(r.message, "inkling2: --max-context 8192 with 1 slot needs a KV pool of " +
                           std::to_string(m.pool_bytes(0, 8192, 8192, 1) >> 20) +
                           " MiB on CUDA0; 0 MiB are left beside the weights and the slots' own buffers (about 0 "
                           "positions)");

  // Without the pool every slot keeps its own positions, windows and per-visit bytes: never less.
  m.kv_fp8 = false;
  for (int32_t slots : {1, 2, 8}) {
    m.request.kv_pool = 1;
    const uint64_t with_pool = m.pool_bytes(0, 8192, 8192, slots) + slots * m.own_bytes(0, 8192);
    m.request.kv_pool = 0;
    const uint64_t without = m.pool_bytes(0, 8192, 8192, slots) + slots * m.own_bytes(0, 8192);
    EXPECT_GE(without, with_pool) << slots;
    EXPECT_EQ(m.pool_fixed(0, 8192), 0u);
  }
  m.request.kv_pool = 1;

  // The image encoder's work memory borrowed from the last layers' card slabs and given back intact.
  m.kv_fp8 = false;
  m.copy_budget = 0;  // the target is then the encoder's bytes and the default reserve
  const std::vector<uint8_t> before3 = device_bytes(m.layers[3].expert_slab, 4096);
  const std::vector<uint8_t> before2 = device_bytes(m.layers[2].expert_slab, 4096);
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  const uint64_t slab = m.vmm_ranges[3].backed;
  std::string error;
  // A little more than one slab beyond what is free: the last two layers lend theirs.
  const uint64_t target = free + slab + slab / 2;
  ASSERT_TRUE(m.lend_to_image_encoder(target - m.vram_reserve_auto, error)) << error;
  ASSERT_EQ(m.image_loans.size(), 2u);
  EXPECT_EQ(m.image_loans[0].range, 3);
  EXPECT_EQ(m.image_loans[1].range, 2);
  size_t lent_free = 0;
  cudaMemGetInfo(&lent_free, &total);
  EXPECT_GE(lent_free, target);
  testing::internal::CaptureStderr();
  m.image_encoder_refill();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("image encoder: borrowed 0 expert copies and 2 layers' experts ("), std::string::npos) << log;
  EXPECT_TRUE(m.image_loans.empty());
  EXPECT_EQ(device_bytes(m.layers[3].expert_slab, 4096), before3);
  EXPECT_EQ(device_bytes(m.layers[2].expert_slab, 4096), before2);
  // More than every slab can give: refused, and everything comes back.
  EXPECT_FALSE(m.lend_to_image_encoder(uint64_t{1} << 50, error));
  EXPECT_EQ(error, "no device memory for the image encoder (" + std::to_string((uint64_t{1} << 50) >> 20) +
                       " MiB) even with the experts' memory lent");
  EXPECT_TRUE(m.image_loans.empty());
  EXPECT_EQ(device_bytes(m.layers[3].expert_slab, 4096), before3);
  // Room enough: nothing is borrowed and no line is printed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.lend_to_image_encoder(1 << 20, error));
  m.image_encoder_refill();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("image encoder: borrowed"), std::string::npos);
}

TEST(Inkling2Images, GridAndCheckerboard) {
  ImageGrid g;
  std::string e;
  ASSERT_TRUE(image_grid(4000, 3000, g, e));
  EXPECT_EQ(g.columns, 100);
  EXPECT_EQ(g.rows, 75);
  EXPECT_EQ(g.resize, 0);
  EXPECT_EQ(g.width, 4000);
  ASSERT_TRUE(image_grid(8000, 6000, g, e));
  EXPECT_EQ(g.resize, 1);
  EXPECT_LE(g.columns * g.rows, kMaxImageTokens);
  EXPECT_EQ(g.width, g.columns * 40);
  EXPECT_EQ(g.height, g.rows * 40);
  ASSERT_TRUE(image_grid(41, 1, g, e));
  EXPECT_EQ(g.columns, 2);
  EXPECT_EQ(g.rows, 1);
  EXPECT_FALSE(image_grid(0, 0, g, e));
  EXPECT_EQ(e, "an empty image");
  // Opaque keeps the pixels; transparent shows the 8-pixel checkerboard of 204 and 153.
  vision::RgbImage p;
  p.width = 16;
  p.height = 9;
  p.rgb.assign(16 * 9 * 3, 0);
  for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(image_grid(16, 9, g, e));
  const std::vector<uint8_t> opaque(16 * 9, 255), clear(16 * 9, 0), half(16 * 9, 128);
  EXPECT_EQ(prepare_picture(p, &opaque, g).rgb, p.rgb);
  EXPECT_EQ(prepare_picture(p, nullptr, g).rgb, p.rgb);
  const vision::RgbImage t = prepare_picture(p, &clear, g);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(t.rgb[(y * 16 + x) * 3 + 1], (x / 8 + y / 8) % 2 ? 153 : 204) << x << " " << y;
  const vision::RgbImage h = prepare_picture(p, &half, g);
  EXPECT_EQ(h.rgb[5 * 3], (128 * p.rgb[5 * 3] + 127 * 204 + 127) / 255);
}

TEST(Inkling2Staging, RunsOfRamSlots) {
  struct Case {
    std::vector<bool> copied;
    std::optional<std::vector<bool>> wanted;
    bool first;
    std::vector<std::array<int, 3>> runs;
  };
  const Case cases[] = {
      {{false, false, false, true}, std::vector<bool>{true, true, false, true}, false, {{0, 0, 2}, {2, 2, 1}, {1, 3, 1}}},
      {{false, false, false}, std::nullopt, false, {{0, 0, 3}}},
      {{false, true, false}, std::nullopt, false, {{0, 0, 1}, {1, 1, 1}, {0, 2, 1}}},
      {{false, false}, std::vector<bool>{false, true}, true, {{2, 0, 1}, {0, 1, 1}}},
      {{false, false, false}, std::vector<bool>{false, false, false}, false, {}},
      {{}, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    const std::vector<StagingRun> got = staging_runs(static_cast<int32_t>(c.copied.size()), c.copied,
                                                     c.wanted ? &*c.wanted : nullptr, c.first);
    ASSERT_EQ(got.size(), c.runs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.runs[i][0]) << i;
      EXPECT_EQ(got[i].first, c.runs[i][1]) << i;
      EXPECT_EQ(got[i].count, c.runs[i][2]) << i;
    }
  }
}

InklingGeometry workspace_geometry(int32_t experts, int32_t used, int32_t ff, int32_t type) {
  InklingGeometry g;
  g.width = 2304;
  g.expert_count = experts;
  g.expert_used = used;
  g.expert_ff = ff;
  g.loop_gate_rank = 16;
  g.expert_layout.assign(2, ExpertLayoutRow{type, type, 0, 0});
  return g;
}

TEST(Inkling2Workspace, CarveAndPromptPathBytes) {
  const InklingGeometry g = workspace_geometry(128, 8, 1152, 40);
  void* slots[PromptWorkspace::kSlots];
  const uint64_t length = PromptWorkspace::carve(nullptr, slots, g, 4096, false);
  EXPECT_EQ(prompt_path_bytes(g, false), length + 33554432u);
  for (void* s : slots) EXPECT_EQ(s, nullptr);
  // The drafter features add exactly slot 42 (2304 x 4096 x 16 bytes, already 256-aligned).
  EXPECT_EQ(prompt_path_bytes(g, true) - prompt_path_bytes(g, false), 2304u * 4096 * 16);
  // From a base: every slot 256-aligned, the stack projections contiguous, the overlay inside.
  // The carve only computes addresses: a base that is never touched.
  auto* b = reinterpret_cast<uint8_t*>(uintptr_t{1} << 40);
  PromptWorkspace::carve(b, slots, g, 4096, true);
  for (int i = 0; i < PromptWorkspace::kSlots; ++i) {
    if (i == 42) continue;
    ASSERT_NE(slots[i], nullptr) << i;
    EXPECT_EQ((static_cast<uint8_t*>(slots[i]) - b) % 256, 0) << i;
  }
  EXPECT_EQ(static_cast<uint8_t*>(slots[14]) - static_cast<uint8_t*>(slots[13]), 4096 * 26208);
  EXPECT_EQ(static_cast<uint8_t*>(slots[15]) - static_cast<uint8_t*>(slots[14]), 4096 * 4224);
  EXPECT_EQ(slots[21], slots[9]);
  EXPECT_EQ(slots[22], slots[21]);
  EXPECT_EQ(slots[30], slots[29]);
  EXPECT_LT(static_cast<uint8_t*>(slots[12]), static_cast<uint8_t*>(slots[13]));
}

// Hundreds of experts with few used outgrow the FP4 planes; only the NVFP4 chain builds them, so
// Q8_0 and MXFP8 experts of that shape plan without a fault, and an NVFP4 layer refuses.
TEST(Inkling2Workspace, Fp4FitCheckedOnlyForTheNvfp4Chain) {
  for (int32_t type : {8, 46}) EXPECT_NO_THROW(prompt_path_bytes(workspace_geometry(512, 2, 1152, type), false)) << type;
  try {
    prompt_path_bytes(workspace_geometry(512, 2, 1152, 40), false);
    ADD_FAILURE() << "no refusal";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "inkling2 prompt: the FP4 planes outgrow xq");
  }
  EXPECT_NO_THROW(prompt_path_bytes(workspace_geometry(128, 8, 1152, 40), false));
}

// The routed experts' product chain: each condition of the two low-precision chains at its edge.
TEST(Inkling2Workspace, ExpertChainByTypesAndShape) {
  struct Case {
    int32_t gate_up, down;
    int64_t width, hidden, experts;
    ExpertChain want;
  };
  const Case cases[] = {
      {40, 40, 2304, 1152, 1024, ExpertChain::nvfp4}, {40, 40, 2304, 1152, 1025, ExpertChain::mmq},
      {40, 40, 2304, 1024, 128, ExpertChain::mmq},    {40, 40, 2048, 1152, 128, ExpertChain::mmq},
      {40, 46, 2304, 1152, 128, ExpertChain::mmq},    {46, 46, 2304, 1152, 1024, ExpertChain::mxfp8},
      {46, 46, 2304, 1152, 1025, ExpertChain::mmq},   {46, 46, 2304, 1088, 128, ExpertChain::mmq},
      {46, 46, 2176, 1024, 128, ExpertChain::mxfp8},  {46, 40, 2304, 1152, 128, ExpertChain::mmq},
      {8, 8, 2304, 1152, 128, ExpertChain::mmq},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prompt_expert_chain(c.gate_up, c.down, c.width, c.hidden, c.experts), c.want)
        << c.gate_up << "/" << c.down << " E " << c.width << " F " << c.hidden << " N " << c.experts;
}

// The lane set-up asks MMQ tiles for every layer but an MXFP8-chain one: 46/46 at 1,025 experts
// needs them, and MMQ has none for type 46.
TEST(Inkling2Workspace, MmqTilesForEveryLayerButTheMxfp8Chain) {
  EXPECT_FALSE(prompt_needs_mmq_tiles(46, 46, 2304, 1152, 1024));
  EXPECT_TRUE(prompt_needs_mmq_tiles(46, 46, 2304, 1152, 1025));
  EXPECT_TRUE(prompt_needs_mmq_tiles(40, 40, 2304, 1152, 128));
  EXPECT_TRUE(prompt_needs_mmq_tiles(8, 8, 2304, 1152, 128));
  std::string error;
  EXPECT_FALSE(check_prompt_mmq_tile(46, 2304, error));
  EXPECT_EQ(error, "the prompt path's MMQ has no tile for type 46 at 2304 rows");
  error.clear();
  EXPECT_TRUE(check_prompt_mmq_tile(8, 2304, error));
  EXPECT_TRUE(error.empty());
}

// A recarve for 20 rows: the pair index counts 0..K x 20 - 1, the sort outputs are zero, and
// the slots between keep their bytes.
TEST(Inkling2Workspace, RecarveFillsThePairIndexAndClearsTheSorts) {
  const InklingGeometry g = workspace_geometry(128, 8, 1152, 8);
  void* slots[PromptWorkspace::kSlots];
  const uint64_t length = PromptWorkspace::carve(nullptr, slots, g, 20, false);
  void* base = nullptr;
  ASSERT_EQ(cudaMalloc(&base, length), cudaSuccess);
  ASSERT_EQ(cudaMemset(base, 0xab, length), cudaSuccess);
  ASSERT_TRUE(PromptWorkspace::recarve(base, slots, g, 20, false, nullptr));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const int M = 8 * 20;
  std::vector<int32_t> index(M), sorts(3 * M);
  uint32_t offsets = 0;
  cudaMemcpy(index.data(), slots[45], M * 4, cudaMemcpyDeviceToHost);
  for (int s = 0; s < 3; ++s) cudaMemcpy(&sorts[s * M], slots[36 + s], M * 4, cudaMemcpyDeviceToHost);
  cudaMemcpy(&offsets, slots[35], 4, cudaMemcpyDeviceToHost);
  for (int i = 0; i < M; ++i) ASSERT_EQ(index[i], i);
  for (int v : sorts) ASSERT_EQ(v, 0);
  EXPECT_EQ(offsets, 0xababababu);  // slot 35 untouched
  cudaFree(base);
}

}  // namespace
}  // namespace trevik::models::inkling2
