// Shared pieces of the qwen35 tests: packs written into a temporary folder, their GGUF views,
// and a product-setup double that records what model creation asks of the products.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dense/product_setup.h"
#include "dense/session.h"
#include "kernels/cpu/scalar_numbers.h"
#include "pack/gguf.h"
#include "tests/support/qwen35/oracle.h"
#include "tests/support/qwen35/qwen35_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

namespace pg = tools::packgen;

// Writes packs into one temporary folder and opens their GGUF views.
class PackFolder {
 public:
  std::string write(const pg::PackSpec& spec, const std::string& name = "model.trevik") {
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(write_qwen35_pack(spec, path, error)) << error;
    return path;
  }
  std::unique_ptr<pack::GgufFile> open(const pg::PackSpec& spec, const std::string& name = "model.trevik") {
    auto gguf = std::make_unique<pack::GgufFile>(write(spec, name));
    gguf->open();
    return gguf;
  }
  std::string path(const std::string& name) const { return tree_.path(name); }

 private:
  TempTree tree_;
};

// Records the set-up calls; tiles are missing for the listed row counts.
class ProductDouble final : public dense::ProductSetup {
 public:
  std::set<int64_t> no_tile_rows;
  std::vector<std::pair<int32_t, int64_t>> prepared;
  int contexts = 0;
  int64_t partials_per_row = 0;  // partial floats answered per output row of a product
  std::vector<dense::WindowGemmShape> asked;

  void* make_context() override {
    ++contexts;
    return new int(0);
  }
  void free_context(void* c) override {
    --contexts;
    delete static_cast<int*>(c);
  }
  bool has_tile(int32_t type, int64_t rows) override { return type == 8 && !no_tile_rows.count(rows); }
  void prepare_type(int32_t type, int64_t rows) override { prepared.emplace_back(type, rows); }
  bool iota(int32_t* out, int64_t n, cudaStream_t stream) override {
    std::vector<int32_t> v(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    return v.empty() ||
           (cudaMemcpyAsync(out, v.data(), v.size() * 4, cudaMemcpyHostToDevice, stream) == cudaSuccess &&
            cudaStreamSynchronize(stream) == cudaSuccess);
  }
  int64_t window_gemm_workspace(const dense::WindowGemmShape& s, int64_t& counters) override {
    asked.push_back(s);
    counters = s.matrices;
    return partials_per_row * (s.rows[0] + s.rows[1] + s.rows[2]);
  }
};

// Installs a product double for the life of a test.
class ProductScope {
 public:
  ProductScope() { previous_ = dense::set_product_setup(&double_); }
  ~ProductScope() { dense::set_product_setup(previous_); }
  ProductDouble& operator*() { return double_; }
  ProductDouble* operator->() { return &double_; }

 private:
  ProductDouble double_;
  dense::ProductSetup* previous_ = nullptr;
};

}  // namespace trevik::test

#include "dense/model.h"
#include "dense/session.h"
#include "model/session_args.h"
#include "models/qwen35/config_reader.h"
#include "models/qwen35/loaded.h"

namespace trevik::test {

// The weights of a pack read onto card 0 (no copies run), ready for dense::create_model.
struct PackWeights {
  PackFolder folder;
  std::unique_ptr<pack::GgufFile> gguf;
  models::qwen35::Loaded loaded;
  dense::Config config;
  dense::Weights weights;
  std::string error;

  // The weight block also holds the drafter's tensors (1 the MTP head, 2 the block drafter).
  explicit PackWeights(const pg::PackSpec& spec, int32_t drafter = 1) {
    gguf = folder.open(spec);
    loaded.read_tensor_table(*gguf);
    config = models::qwen35::read_config(*gguf, error);
    EXPECT_EQ(error, "");
    dense::ModelSettings all;
    all.drafter = drafter;
    EXPECT_TRUE(loaded.reserve_block(*gguf, all, 0, config.n_layer, error)) << error;
    weights.layers.resize(static_cast<size_t>(config.n_layer));
    for (int32_t i = 0; i < config.n_layer; ++i)
      EXPECT_TRUE(loaded.read_layer(*gguf, config, i, weights.layers[static_cast<size_t>(i)], error))
          << error;
    EXPECT_TRUE(loaded.load_linear(*gguf, "output", config.n_vocab, config.n_embd, weights.output, error))
        << error;
  }
};

inline dense::ModelSettings tiny_settings(int64_t context = 4096) {
  dense::ModelSettings s;
  s.max_context = context;
  s.sessions = 1;
  s.name = "qwen35";
  s.kv_pool = 1;
  return s;
}

// A GDN layer then an attention layer, at the width the GDN kernels are built for.
inline Qwen35Shape hybrid_shape() {
  Qwen35Shape s;
  s.layers = 2;
  s.interval = 2;
  s.embd = 2048;
  s.heads = 2;
  return s;
}

// Reads prompt ids into a session from `start`.
inline model::Result prefill(dense::Session& s, const std::vector<int32_t>& ids, int64_t start) {
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.start = start;
  return s.prefill_chunk(r);
}

// A pack of seeded random weights written into a folder, with its description and a prompt of
// ids spread over the vocabulary.
struct RandomPack {
  pg::PackSpec spec;
  std::string path;
  std::vector<int32_t> prompt;
};

inline RandomPack random_pack(PackFolder& folder, const Qwen35Shape& shape, int prompt_tokens) {
  RandomPack r;
  r.spec = qwen35_pack_spec(shape);
  randomize_weights(r.spec, shape);
  r.path = folder.write(r.spec);
  for (int32_t i = 0; i < prompt_tokens; ++i) r.prompt.push_back((37 * i + 11) % shape.vocab);
  return r;
}

// The recurrent state of GDN layer `layer` as a session's card keeps it (S[d][h][e]), into
// `state` in the forward pass's order [h][d][e] (Qwen35Oracle::gdn_state); the copy's result.
inline cudaError_t read_gdn_state(const dense::Model& m, const dense::SessionCard& card, const Qwen35Shape& shape,
                                  int32_t layer, std::vector<float>& state) {
  const size_t H = static_cast<size_t>(shape.dt_rank), D = static_cast<size_t>(shape.d_state);
  std::vector<float> held(H * D * D);
  const int64_t slot = m.gdn_index[static_cast<size_t>(layer)];
  const cudaError_t copied = cudaMemcpy(held.data(), card.rec_state + slot * card.rec_floats,
                                        held.size() * sizeof(float), cudaMemcpyDeviceToHost);
  state.assign(held.size(), 0.0f);
  for (size_t d = 0; d < D; ++d)
    for (size_t h = 0; h < H; ++h)
      for (size_t e = 0; e < D; ++e) state[(h * D + d) * D + e] = held[(d * H + h) * D + e];
  return copied;
}

// The engine's prompt as the forward pass takes its side of near ties: every attention layer's
// fp16 cells of positions 0 .. count - 1 (Qwen35Oracle::engine_cells: K, then V, a position each)
// and every GDN layer's state (Qwen35Oracle::engine_state), read from a session's card once its
// prompt is in.
struct EnginePrompt {
  std::vector<std::pair<int32_t, std::vector<std::vector<float>>>> cells;
  std::vector<std::pair<int32_t, std::vector<float>>> states;
  void cells_to(Qwen35Oracle& o) const {
    for (const auto& [layer, c] : cells) o.engine_cells(layer, c);
  }
  // Before the forward pass reads the prompt call whose close leaves the states.
  void states_to(Qwen35Oracle& o) const {
    for (const auto& [layer, state] : states) o.engine_state(layer, state);
  }
};

// `pooled`: the card's cells are in the pool, whose rows hold a position's cells of every layer
// (the K and V of each, one after the other) a pool row apart; otherwise in the arena, K and V
// planes apart.
inline void read_engine_prompt(const dense::Model& m, const dense::SessionCard& card,
                               const Qwen35Shape& shape, size_t count, bool pooled, EnginePrompt& out) {
  const size_t cell = static_cast<size_t>(shape.kv_heads * shape.head_dim);
  const size_t pitch = pooled ? static_cast<size_t>(card.kv.first_stride) : 2 * cell;
  for (int32_t l = 0; l < shape.layers; ++l) {
    if (m.layer_kinds[static_cast<size_t>(l)] != 1) {
      std::vector<float> state;
      ASSERT_EQ(read_gdn_state(m, card, shape, l, state), cudaSuccess);
      out.states.emplace_back(l, std::move(state));
      continue;
    }
    const size_t slot = static_cast<size_t>(m.kv_index[static_cast<size_t>(l)]);
    std::vector<std::vector<float>> cells(count, std::vector<float>(2 * cell));
    std::vector<uint16_t> row(cell);
    for (size_t q = 0; q < count; ++q)
      for (int plane = 0; plane < 2; ++plane) {
        const void* base = plane == 0 ? card.k_layers[slot] : card.v_layers[slot];
        ASSERT_EQ(cudaMemcpy(row.data(), static_cast<const char*>(base) + q * pitch, cell * 2, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (size_t i = 0; i < cell; ++i) cells[q][plane * cell + i] = kernels::cpu::half_to_float(row[i]);
      }
    out.cells.emplace_back(l, std::move(cells));
  }
}

inline size_t device_free() {
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  return free;
}

}  // namespace trevik::test
